#include "server/runtime/atrest.h"

#include "arch/Base64.h"
#include "arch/SecArray.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/hkdf.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

namespace kz {

bool deriveAtRestKey(const uint8_t* header, SecArray<16>& key);

namespace {

// Stored-text layout.
constexpr size_t kIndexOffset = 0;
constexpr size_t kLengthOffset = 4;
constexpr size_t kNonceOffset = 8;
constexpr size_t kNonceBytes = 12;
constexpr size_t kSaltOffset = 20;
constexpr size_t kSaltBytes = 32;
constexpr size_t kTagOffset = 52;
constexpr size_t kTagBytes = 16;
constexpr size_t kHeaderBytes = 68;
// Key index, length, nonce and salt are authenticated with the ciphertext.
constexpr size_t kAuthenticatedBytes = kTagOffset;
constexpr size_t kKeyBytes = 16;
constexpr size_t kSecretBytes = 64;

// HKDF info: public, part of the stored format, never changed.
constexpr char kKeyLabel[] = "TideWheel state v1";
constexpr size_t kKeyLabelBytes = sizeof kKeyLabel - 1;
static_assert(kKeyLabelBytes == 18);

// The compiled-in key constant of index 0: random bytes chosen once. Every
// build that must read another build's state files needs this exact value.
constexpr uint8_t kBuiltInKeyConstant[kSecretBytes] = {
    0x49, 0xaa, 0x08, 0x74, 0xe7, 0xf7, 0xd0, 0x59, 0xe0, 0x98, 0x84, 0x48, 0x80, 0xb2, 0xc8, 0x38,
    0x74, 0xc4, 0xe6, 0x7d, 0xe8, 0x2d, 0xb3, 0x72, 0xfd, 0x4b, 0xf8, 0x5a, 0x5e, 0xc9, 0x94, 0xe0,
    0x79, 0x61, 0x1e, 0x8f, 0xe5, 0x84, 0x70, 0xd1, 0x6c, 0x74, 0xbb, 0x0b, 0x73, 0xc9, 0x7a, 0xe6,
    0x58, 0x3e, 0x39, 0xd2, 0xe5, 0x8c, 0x7f, 0x5e, 0x96, 0x6d, 0xd7, 0x25, 0x9e, 0x6d, 0x43, 0xca,
};

// The process-wide key material. SecArray zeroes the secret when this is
// built and both arrays when the process exits. A function-local static, so
// that it is in place whichever file's static initialisation asks first.
struct AtRestKeys {
    SecArray<kSecretBytes> secret;
    SecArray<kSecretBytes> constant0;

    AtRestKeys() { std::memcpy(constant0.data(), kBuiltInKeyConstant, kSecretBytes); }
};

AtRestKeys& atRestKeys() {
    static AtRestKeys keys;
    return keys;
}

uint32_t readLE32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void writeLE32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Decodes standard base64 of exactly 64 bytes into out.
bool decode64Bytes(const std::string& text, SecArray<kSecretBytes>& out) {
    if (!q7::base64_validate(text) || q7::base64_outputLen(text) != kSecretBytes) return false;
    return q7::base64_decode(text, out.data(), kSecretBytes);
}

// Zeroes a string's bytes when the scope ends, whatever path leaves it.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : mText(text) {}
    ~WipeOnExit() { byte_array_detail::zeroMem(reinterpret_cast<uint8_t*>(mText.data()), mText.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& mText;
};

} // namespace

bool deriveAtRestKey(const uint8_t* header, SecArray<kKeyBytes>& key) {
    byte_array_detail::zeroMem(key.data(), key.size());
    // Only index 0 exists; the index selects the constant so that a later
    // constant can be added without changing the format.
    if (readLE32(header + kIndexOffset) != 0) return false;
    AtRestKeys& keys = atRestKeys();
    SecArray<2 * kSecretBytes> input;
    std::memcpy(input.data(), keys.constant0.data(), kSecretBytes);
    std::memcpy(input.data() + kSecretBytes, keys.secret.data(), kSecretBytes);
    try {
        CryptoPP::HKDF<CryptoPP::SHA512> hkdf;
        hkdf.DeriveKey(key.data(), key.size(), input.data(), input.size(), header + kSaltOffset, kSaltBytes,
                       reinterpret_cast<const CryptoPP::byte*>(kKeyLabel), kKeyLabelBytes);
    } catch (const std::exception&) {
        byte_array_detail::zeroMem(key.data(), key.size());
        return false;
    }
    return true;
}

bool setAtRestSecret(const std::string& base64Secret) {
    SecArray<kSecretBytes> secret;
    if (!decode64Bytes(base64Secret, secret)) return false;
    atRestKeys().secret = secret;
    return true;
}

bool setAtRestKeyConstant(const std::string& base64Constant) {
    SecArray<kSecretBytes> constant;
    if (!decode64Bytes(base64Constant, constant)) return false;
    atRestKeys().constant0 = constant;
    return true;
}

std::string generateAtRestSecret() {
    SecArray<kSecretBytes> raw;
    try {
        CryptoPP::OS_GenerateRandomBlock(false, raw.data(), raw.size());
    } catch (const std::exception&) {
        return std::string();
    }
    std::string text;
    q7::base64_encode(raw.data(), raw.size(), text);
    return text;
}

bool encryptAtRest(const std::string& plaintext, std::string& output) {
    if (plaintext.size() > kMaxAtRestPlaintextBytes) return false;
    std::vector<uint8_t> stored(kHeaderBytes + plaintext.size(), 0);
    uint8_t* header = stored.data();
    SecArray<kKeyBytes> key;
    try {
        CryptoPP::AutoSeededRandomPool pool(false, 32);
        writeLE32(header + kIndexOffset, 0);
        writeLE32(header + kLengthOffset, static_cast<uint32_t>(plaintext.size()));
        pool.GenerateBlock(header + kNonceOffset, kNonceBytes);
        pool.GenerateBlock(header + kSaltOffset, kSaltBytes);
        if (!deriveAtRestKey(header, key)) return false;
        CryptoPP::GCM<CryptoPP::AES>::Encryption cipher;
        cipher.SetKeyWithIV(key.data(), key.size(), header + kNonceOffset, kNonceBytes);
        cipher.EncryptAndAuthenticate(stored.data() + kHeaderBytes, header + kTagOffset, kTagBytes,
                                      header + kNonceOffset, kNonceBytes, header, kAuthenticatedBytes,
                                      reinterpret_cast<const CryptoPP::byte*>(plaintext.data()), plaintext.size());
    } catch (const std::exception&) {
        return false;
    }
    std::string text;
    q7::base64_encode(stored.data(), stored.size(), text);
    output.swap(text);
    return true;
}

bool decryptAtRest(const std::string& text, std::string& output) {
    if (!q7::base64_validate(text)) return false;
    const size_t decodedBytes = q7::base64_outputLen(text);
    if (decodedBytes < kHeaderBytes || decodedBytes > kHeaderBytes + kMaxAtRestPlaintextBytes) return false;
    std::vector<uint8_t> stored(decodedBytes);
    if (!q7::base64_decode(text, stored.data(), stored.size())) return false;
    const uint8_t* header = stored.data();
    const uint32_t length = readLE32(header + kLengthOffset);
    if (readLE32(header + kIndexOffset) != 0 || length > decodedBytes - kHeaderBytes) return false;

    SecArray<kKeyBytes> key;
    if (!deriveAtRestKey(header, key)) return false;
    std::string plaintext;
    // Wipes unverified plaintext on failure, or the old contents of output
    // after a successful swap.
    WipeOnExit wipe(plaintext);
    try {
        plaintext.resize(length);
        CryptoPP::GCM<CryptoPP::AES>::Decryption cipher;
        cipher.SetKeyWithIV(key.data(), key.size(), header + kNonceOffset, kNonceBytes);
        if (!cipher.DecryptAndVerify(reinterpret_cast<CryptoPP::byte*>(plaintext.data()), header + kTagOffset,
                                     kTagBytes, header + kNonceOffset, kNonceBytes, header, kAuthenticatedBytes,
                                     stored.data() + kHeaderBytes, length)) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    output.swap(plaintext);
    return true;
}

} // namespace kz
