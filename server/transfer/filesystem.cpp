/*
 * Maps hash-type names to bit flags and back, tags a hash with its type name, and computes a
 * file's MD5 or S3-style hash. computeFileHash opens the file, returns a fixed value for an empty
 * file, and otherwise streams it through hashFileBytes in chunks, stopping on a read error or
 * cancellation. Failures come back as message text in place of the hash, so the result is either a
 * prefixed hash or an error message.
 */
#include "server/transfer/filesystem.h"

#include "server/transfer/filesystem_internal.h"
#include "server/transfer/multipart.h"

#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"

// Crypto++ declares MD5 only inside its Weak namespace, which this macro enables.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <cstring>
#include <locale>

namespace kz {

namespace {

constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Each byte becomes two lowercase hex digits, high nibble first: 0x3a gives "3a".
std::string toHex(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(count * 2, '0');
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return text;
}

std::string finalHex(CryptoPP::HashTransformation& hash) {
    uint8_t digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    hash.Final(digest);
    return toHex(digest, sizeof digest);
}

} // namespace

// Names match case-insensitively; unknown names are skipped and repeats set the same bit.
// {"MD5","s3","crc"} gives MD5|S3, and an empty list gives 0.
uint32_t FileHashType::stringsToHashType(const std::vector<std::string>& names) {
    const std::locale locale;
    uint32_t mask = 0;
    for (const std::string& name : names) {
        std::string lower(name);
        for (char& c : lower) c = std::tolower(c, locale);
        if (lower == "md5") mask |= MD5;
        else if (lower == "sha1") mask |= SHA1;
        else if (lower == "s3") mask |= S3;
    }
    return mask;
}

// The output order is always md5, sha1, s3, and bits outside these three are dropped.
std::vector<std::string> FileHashType::hashTypeToStrings(uint32_t mask) {
    std::vector<std::string> names;
    if (mask & MD5) names.emplace_back("md5");
    if (mask & SHA1) names.emplace_back("sha1");
    if (mask & S3) names.emplace_back("s3");
    return names;
}

// Expects exactly one flag: a combined or unknown value has no name, so the result starts with
// ":".
std::string FileHashType::prefixHash(uint32_t type, const std::string& hash) {
    const char* name = "";
    switch (type) {
    case MD5: name = "md5"; break;
    case SHA1: name = "sha1"; break;
    case S3: name = "s3"; break;
    default: break;
    }
    return std::string(name) + ":" + hash;
}

// Consumes exactly count bytes from the file's current position. The buffer must hold one full
// chunk.
Response hashFileBytes(File& file, uint64_t count, const std::atomic<bool>& cancel,
                       std::vector<uint8_t>& buffer, CryptoPP::HashTransformation& hash) {
    Q7_ASSERT(buffer.size() >= kHashChunkBytes);
    while (count > 0) {
        const size_t chunk = static_cast<size_t>(std::min(count, kHashChunkBytes));
        if (!file.read(buffer.data(), chunk))
            return Response::fail("Failed to read file: " + File::getLastErrorMsg(), OperationFailed);
        hash.Update(buffer.data(), chunk);
        count -= chunk;
        // Tested after the chunk, so a cancelled hash still reads one chunk.
        if (cancel.load(std::memory_order_relaxed))
            return Response::fail("Failed to read file: connection aborted", OperationFailed);
    }
    return Response();
}

std::string computeFileHash(const boost::filesystem::path& path, uint32_t mask,
                            const std::atomic<bool>& cancel, std::vector<uint8_t>& buffer) {
    uint32_t type;
    // MD5 wins when both MD5 and S3 are set; a mask with only SHA1 yields an empty string.
    if (mask & FileHashType::MD5) type = FileHashType::MD5;
    else if (mask & FileHashType::S3) type = FileHashType::S3;
    else return std::string();

    File file;
    if (!file.open(path, File::kRead, File::kOpenExisting))
        return "Failed to open file: " + File::getLastErrorMsg();
    uint64_t size = 0;
    if (!file.size(&size)) return "Failed to read from file: " + File::getLastErrorMsg();
    // A zero-byte file gets the constant without being read, for MD5 and S3 alike.
    if (size == 0) return FileHashType::prefixHash(type, kEmptyMd5);

    CryptoPP::Weak::MD5 outer;
    if (type == FileHashType::MD5) {
        Response read = hashFileBytes(file, size, cancel, buffer, outer);
        if (!read.success()) return read.message();
        return FileHashType::prefixHash(type, finalHex(outer));
    }

    const auto [partSize, partCount] = s3::calculatePartSize(size);
    // A single-part S3 hash is the plain MD5 of the file, with no part-count suffix.
    if (partCount == 1) {
        Response read = hashFileBytes(file, size, cancel, buffer, outer);
        if (!read.success()) return read.message();
        return FileHashType::prefixHash(type, finalHex(outer));
    }
    // For multiple parts, each part's 16-byte digest feeds the outer MD5. Three parts give the MD5
    // of 48 bytes followed by "-3"; the last part takes whatever remains.
    uint64_t remaining = size;
    for (uint32_t part = 0; part < partCount; ++part) {
        const uint64_t bytes = std::min(remaining, partSize);
        CryptoPP::Weak::MD5 inner;
        Response read = hashFileBytes(file, bytes, cancel, buffer, inner);
        if (!read.success()) return read.message();
        uint8_t digest[CryptoPP::Weak::MD5::DIGESTSIZE];
        inner.Final(digest);
        outer.Update(digest, sizeof digest);
        remaining -= bytes;
    }
    return FileHashType::prefixHash(type, finalHex(outer) + "-" + std::to_string(partCount));
}

} // namespace kz
