#include "server/transport/packetgcm.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>

namespace kz {

PacketGcm::~PacketGcm() {
    // Frees the provider's context, which wipes the key schedule.
    EVP_CIPHER_CTX_free(mCtx);
    EVP_CIPHER_free(mCipher);
}

bool PacketGcm::setKey(Direction direction, const uint8_t* key, size_t keyLength) {
    mKeyed = false;
    const char* name = keyLength == 16 ? "AES-128-GCM" : keyLength == 32 ? "AES-256-GCM" : nullptr;
    if (!name) return false;
    // Fetched here, once per key, so that no init looks the cipher up again.
    EVP_CIPHER_free(mCipher);
    mCipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!mCipher) return false;
    if (!mCtx) {
        mCtx = EVP_CIPHER_CTX_new();
        if (!mCtx) return false;
    }
    mSeal = direction == Seal;
    // The IV length is the cipher's default of 12 bytes; every packet
    // supplies its own IV through start().
    if (EVP_CipherInit_ex2(mCtx, mCipher, key, nullptr, mSeal ? 1 : 0, nullptr) != 1) return false;
    mKeyed = true;
    return true;
}

bool PacketGcm::start(const uint8_t* iv) {
    // Only the IV changes: the key schedule and the hash key stay, and no
    // parameter list goes with it (each one is parsed on every init).
    return mKeyed && EVP_CipherInit_ex2(mCtx, nullptr, nullptr, iv, mSeal ? 1 : 0, nullptr) == 1;
}

bool PacketGcm::addAad(const uint8_t* data, size_t length) {
    if (length == 0) return true;
    if (length > size_t(INT_MAX)) return false;
    int outLength = 0;
    return EVP_CipherUpdate(mCtx, nullptr, &outLength, data, int(length)) == 1;
}

bool PacketGcm::finishSeal(uint8_t* tag, size_t tagLength) {
    // GCM holds back nothing, so the final call writes no bytes.
    uint8_t none[16];
    int outLength = 0;
    if (EVP_EncryptFinal_ex(mCtx, none, &outLength) != 1) return false;
    // The tag through a one-entry parameter list straight to the provider:
    // the control call builds the same list and costs more on every packet.
    OSSL_PARAM params[] = {OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tagLength), OSSL_PARAM_END};
    return EVP_CIPHER_CTX_get_params(mCtx, params) == 1;
}

PacketGcm::Result PacketGcm::finishOpen(const uint8_t* tag, size_t tagLength) {
    // OpenSSL compares the tag in constant time, over the given length. It
    // only reads the tag, whatever the list's non-const pointer says.
    OSSL_PARAM params[] = {
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag), tagLength), OSSL_PARAM_END};
    if (EVP_CIPHER_CTX_set_params(mCtx, params) != 1) return Result::Failed;
    uint8_t none[16];
    int outLength = 0;
    if (EVP_DecryptFinal_ex(mCtx, none, &outLength) != 1) {
        // A forged packet is the peer's doing: leave nothing on the thread's
        // error queue for an unrelated TLS call to find.
        ERR_clear_error();
        return Result::Mismatch;
    }
    return Result::Ok;
}

bool PacketGcm::seal(const uint8_t* iv, const uint8_t* aad, size_t aadLength, const uint8_t* in, uint8_t* out,
                     size_t length, uint8_t* tag, size_t tagLength) {
    if (!mSeal || tagLength == 0 || tagLength > kMaxTagSize || length > size_t(INT_MAX)) return false;
    if (!start(iv) || !addAad(aad, aadLength)) return false;
    if (length > 0) {
        int outLength = 0;
        if (EVP_EncryptUpdate(mCtx, out, &outLength, in, int(length)) != 1 || size_t(outLength) != length)
            return false;
    }
    return finishSeal(tag, tagLength);
}

PacketGcm::Result PacketGcm::open(const uint8_t* iv, const uint8_t* aad, size_t aadLength, const uint8_t* in,
                                  uint8_t* out, size_t length, const uint8_t* tag, size_t tagLength) {
    if (mSeal || tagLength == 0 || tagLength > kMaxTagSize || length > size_t(INT_MAX)) return Result::Failed;
    if (!start(iv) || !addAad(aad, aadLength)) return Result::Failed;
    if (length > 0) {
        int outLength = 0;
        if (EVP_DecryptUpdate(mCtx, out, &outLength, in, int(length)) != 1 || size_t(outLength) != length)
            return Result::Failed;
    }
    return finishOpen(tag, tagLength);
}

std::string PacketGcm::lastError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "cipher library failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

} // namespace kz
