/*
 * Encrypts and decrypts byte buffers under a password with AES-GCM, using a 28-byte value from a
 * keyed BLAKE2b hash of the password, split into a 16-byte AES key and a 12-byte nonce. deriveFor
 * hashes with the caller's key text, or with a process-wide default pass phrase when that text is
 * empty; setDefaultPassPhrase replaces the phrase under its mutex. An encrypted buffer holds the
 * 16-byte tag first and the ciphertext after it, and decryption reads the same layout. Both
 * directions build their result in a local vector, swap it into *out only on success, and zero
 * that vector when they return.
 */
#include "arch/PasswordEncrypt.h"

#include "arch/Debug.h"
#include "arch/SecArray.h"

#include <cryptopp/aes.h>
#include <cryptopp/blake2.h>
#include <cryptopp/gcm.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

namespace kz {

// Declared here so that deriveFor, in the unnamed namespace below, can call it.
bool derivePasswordKeyAndNonce(SecArray<28>& keyAndIV, const std::string& password, const unsigned char* key,
                               size_t keyLength);

namespace {

// The tag leads every encrypted buffer, so ciphertext starts at offset 16 and an encrypted text is
// always input size plus 16.
constexpr size_t kTagBytes = 16;
// Key and nonce together fill the 28 derived bytes: bytes 0-15 are the AES-128 key and bytes 16-27
// the GCM nonce.
constexpr size_t kKeyBytes = 16;
constexpr size_t kNonceBytes = 12;
// BLAKE2b takes keys of at most 64 bytes.
constexpr size_t kMaxHashKeyBytes = 64;

// Compiled into every build: texts written under an empty key text by one
// build must open in every other, so these bytes never change.
constexpr unsigned char kBuiltInPassPhrase[10] = {0x82, 0x30, 0x5c, 0x72, 0xf2, 0xb4, 0x64, 0x05, 0x75, 0x97};

// The pass phrase used when the key text is empty: the first length bytes of bytes are used, and
// mutex guards both fields.
struct DefaultPassPhrase {
    std::mutex mutex;
    SecArray<kMaxHashKeyBytes> bytes;
    size_t length = 0;

    DefaultPassPhrase() {
        std::memcpy(bytes.data(), kBuiltInPassPhrase, sizeof kBuiltInPassPhrase);
        length = sizeof kBuiltInPassPhrase;
    }
};

// A function-local static, so that callers running during static
// initialisation of other files still find the built-in phrase in place.
DefaultPassPhrase& defaultPassPhrase() {
    static DefaultPassPhrase phrase;
    return phrase;
}

// Zeroes a buffer's bytes when the scope ends, whatever path leaves it.
class WipeOnExit {
public:
    explicit WipeOnExit(std::vector<unsigned char>& buffer) : mBuffer(buffer) {}
    ~WipeOnExit() { byte_array_detail::zeroMem(mBuffer.data(), mBuffer.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<unsigned char>& mBuffer;
};

// The shared phrase is copied under the lock and hashed after it is released, so a concurrent
// setDefaultPassPhrase cannot change the bytes during the hash.
bool deriveFor(SecArray<28>& keyAndIV, const std::string& password, const std::string& key) {
    if (!key.empty()) {
        return derivePasswordKeyAndNonce(keyAndIV, password, reinterpret_cast<const unsigned char*>(key.data()),
                                         key.size());
    }
    SecArray<kMaxHashKeyBytes> phrase;
    size_t length = 0;
    {
        DefaultPassPhrase& shared = defaultPassPhrase();
        std::lock_guard<std::mutex> lock(shared.mutex);
        phrase = shared.bytes;
        length = shared.length;
    }
    return derivePasswordKeyAndNonce(keyAndIV, password, phrase.data(), length);
}

} // namespace

bool derivePasswordKeyAndNonce(SecArray<28>& keyAndIV, const std::string& password, const unsigned char* key,
                               size_t keyLength) {
    // Zeroed first, so every false return leaves keyAndIV all zero.
    byte_array_detail::zeroMem(keyAndIV.data(), keyAndIV.size());
    if (keyLength == 0 || keyLength > kMaxHashKeyBytes) return false;
    try {
        // The key or phrase is the BLAKE2b key, with no salt or personalisation, and the digest
        // size is set to 28 so that Final writes exactly keyAndIV's bytes.
        CryptoPP::BLAKE2b hashFn(key, keyLength, nullptr, 0, nullptr, 0, false,
                                 static_cast<unsigned int>(keyAndIV.size()));
        Q7_ASSERT(hashFn.DigestSize() == (unsigned int) keyAndIV.size());
        hashFn.Update(reinterpret_cast<const CryptoPP::byte*>(password.data()), password.size());
        hashFn.Final(keyAndIV.data());
        return true;
    } catch (const std::exception&) {
        byte_array_detail::zeroMem(keyAndIV.data(), keyAndIV.size());
        return false;
    }
}

bool encryptWithPassword(std::vector<unsigned char>* out, const unsigned char* data, unsigned long size,
                         const std::string& password, const std::string& key) {
    // Empty input is refused, so every encrypted text is longer than the tag, which
    // decryptWithPassword requires.
    if (out == nullptr || data == nullptr || size == 0) return false;
    if (key.size() > kMaxHashKeyBytes) return false;
    // Keeps size + 16 in the resize below from wrapping: for example, size equal to the maximum
    // minus 15 would otherwise become zero.
    if (size > std::numeric_limits<unsigned long>::max() - kTagBytes) return false;

    SecArray<28> keyAndIV;
    if (!deriveFor(keyAndIV, password, key)) return false;
    std::vector<unsigned char> buffer;
    // After the swap below this wipes what *out held before.
    WipeOnExit wipe(buffer);
    try {
        // Buffer layout: tag in [0, 16), ciphertext in [16, 16 + size); the call below writes the
        // ciphertext at offset 16 and the tag at offset 0, with no associated data.
        buffer.resize(size + kTagBytes);
        CryptoPP::GCM<CryptoPP::AES>::Encryption cipher;
        cipher.SetKeyWithIV(keyAndIV.data(), kKeyBytes, keyAndIV.data() + kKeyBytes, kNonceBytes);
        cipher.EncryptAndAuthenticate(buffer.data() + kTagBytes, buffer.data(), kTagBytes,
                                      keyAndIV.data() + kKeyBytes, kNonceBytes, nullptr, 0, data, size);
    } catch (const std::exception&) {
        return false;
    }
    // After the swap, buffer holds the old contents of *out, which the wipe then zeroes.
    out->swap(buffer);
    return true;
}

bool decryptWithPassword(std::vector<unsigned char>* out, const unsigned char* data, unsigned long size,
                         const std::string& password, const std::string& key) {
    // An input of exactly 16 bytes would hold a tag and no ciphertext; encryption never produces
    // that, so it is refused.
    if (out == nullptr || data == nullptr || size <= kTagBytes) return false;
    if (key.size() > kMaxHashKeyBytes) return false;

    SecArray<28> keyAndIV;
    if (!deriveFor(keyAndIV, password, key)) return false;
    std::vector<unsigned char> buffer;
    // Wipes unverified plaintext on failure, or the old contents of *out
    // after a successful swap.
    WipeOnExit wipe(buffer);
    try {
        buffer.resize(size - kTagBytes);
        CryptoPP::GCM<CryptoPP::AES>::Decryption cipher;
        cipher.SetKeyWithIV(keyAndIV.data(), kKeyBytes, keyAndIV.data() + kKeyBytes, kNonceBytes);
        // On a tag mismatch this returns false; the unverified plaintext left in buffer is then
        // zeroed by the wipe and never reaches *out.
        if (!cipher.DecryptAndVerify(buffer.data(), data, kTagBytes, keyAndIV.data() + kKeyBytes, kNonceBytes,
                                     nullptr, 0, data + kTagBytes, size - kTagBytes)) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    out->swap(buffer);
    return true;
}

// Affects only later calls with an empty key text. The whole 64-byte store is zeroed before the
// copy, so a shorter phrase leaves none of the old bytes behind.
bool setDefaultPassPhrase(const std::string& phrase) {
    if (phrase.empty() || phrase.size() > kMaxHashKeyBytes) return false;
    DefaultPassPhrase& shared = defaultPassPhrase();
    std::lock_guard<std::mutex> lock(shared.mutex);
    byte_array_detail::zeroMem(shared.bytes.data(), shared.bytes.size());
    std::memcpy(shared.bytes.data(), phrase.data(), phrase.size());
    shared.length = phrase.size();
    return true;
}

} // namespace kz
