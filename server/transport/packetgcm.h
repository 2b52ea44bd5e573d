// AES-GCM for the datagram path on OpenSSL's EVP interface.
//
// Every data packet is sealed or opened under the connection's keys with a
// fresh 12-byte IV. OpenSSL's GCM runs the counter-mode AES and the tag's
// carry-less multiplications in one interleaved pass over the packet, where
// Crypto++ makes two; the bytes are those of any standard AES-GCM (a tag cut
// short is the leading bytes of the full tag).
//
// One object serves one direction under one key: it is keyed once and each
// packet only supplies its IV, so a packet costs no allocation and no key
// schedule. The context is freed, and its key schedule wiped, with the
// object.
//
// Thread safety: none; an object belongs to one connection state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kz {

class PacketGcm {
public:
    enum Direction { Seal, Open };
    enum class Result { Ok, Mismatch, Failed };

    static constexpr size_t kIVSize = 12;
    static constexpr size_t kMaxTagSize = 16;

    PacketGcm() = default;
    ~PacketGcm();
    PacketGcm(const PacketGcm&) = delete;
    PacketGcm& operator=(const PacketGcm&) = delete;

    // Keys the context: a 16-byte key selects AES-128, a 32-byte key
    // AES-256. False on any other length or a library failure (see
    // lastError()). May be called again to change the key.
    bool setKey(Direction direction, const uint8_t* key, size_t keyLength);
    bool keyed() const { return mCtx != nullptr && mKeyed; }

    // Authenticated encryption: out receives length bytes of ciphertext
    // (out may equal in) and tag the first tagLength (1..16) bytes of the
    // tag over aad and the ciphertext. Seal direction only.
    bool seal(const uint8_t* iv, const uint8_t* aad, size_t aadLength, const uint8_t* in, uint8_t* out,
              size_t length, uint8_t* tag, size_t tagLength);

    // Authenticated decryption; out may equal in. Mismatch when the tag does
    // not verify (compared in constant time); out then holds unverified
    // plaintext that must not be used. Open direction only.
    Result open(const uint8_t* iv, const uint8_t* aad, size_t aadLength, const uint8_t* in, uint8_t* out,
                size_t length, const uint8_t* tag, size_t tagLength);

    // The text of the library's last failure on this thread (and clears the
    // thread's error queue), for a log line.
    static std::string lastError();

private:
    bool start(const uint8_t* iv);
    bool addAad(const uint8_t* data, size_t length);
    bool finishSeal(uint8_t* tag, size_t tagLength);
    Result finishOpen(const uint8_t* tag, size_t tagLength);

    EVP_CIPHER* mCipher = nullptr;
    EVP_CIPHER_CTX* mCtx = nullptr;
    bool mKeyed = false;
    bool mSeal = true;
};

} // namespace kz
