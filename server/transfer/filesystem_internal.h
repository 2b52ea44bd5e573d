// File hashing behind the listings. Not part of the transfer library's
// interface: the listing code and the tests include it.
#pragma once

#include "server/runtime/response.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace CryptoPP {
class HashTransformation;
}

namespace kz {

class File;

// Bytes read per chunk, and the least size of a hashing work buffer.
constexpr uint64_t kHashChunkBytes = 5242880;

// The hash text of a local file: MD5 when the mask holds md5 (also when it
// holds s3 as well), else the S3 entity tag when it holds s3, else "" without
// opening the file. A failure gives its message in place of the hash. The
// cancel flag is only read, after each chunk. buffer must hold at least
// kHashChunkBytes; it is the caller's so that a listing reuses one buffer.
std::string computeFileHash(const boost::filesystem::path& path, uint32_t mask,
                            const std::atomic<bool>& cancel, std::vector<uint8_t>& buffer);

// Feeds count bytes from the file's current position into hash, one chunk at
// a time, and leaves the file after them. Fails with OperationFailed on a
// read error, at the end of the file, or when cancel is set after a chunk.
Response hashFileBytes(File& file, uint64_t count, const std::atomic<bool>& cancel,
                       std::vector<uint8_t>& buffer, CryptoPP::HashTransformation& hash);

} // namespace kz
