// Token sessions and token passwords.
//
// A session is 10 random bytes R and HMAC-SHA-256(session key, token || R),
// in base64 (56 characters): the server keeps no list of sessions, and a
// session is good for exactly one token as long as the key is unchanged.
#include "server/users/sharedtokenmanager.h"
#include "server/users/sharedtokenmanager_internal.h"

#include "arch/Base64.h"
#include "arch/Debug.h"

#include <crypto++/hmac.h>
#include <crypto++/osrng.h>
#include <crypto++/pwdbased.h>
#include <crypto++/sha.h>

#include <cstring>

namespace kz {

namespace {

constexpr size_t kSessionRandomBytes = 10;
constexpr size_t kSessionBytes = kSessionRandomBytes + CryptoPP::SHA256::DIGESTSIZE;

// The only hash method (0): PBKDF2 with HMAC-SHA-256 over the password's
// bytes as they stand, the 32-byte salt and 1,000,000 iterations, so that a
// leaked state file does not give the passwords away cheaply.
constexpr unsigned kPasswordHashIterations = 1'000'000;

const CryptoPP::byte* bytesOf(const std::string& text) {
    return reinterpret_cast<const CryptoPP::byte*>(text.data());
}

} // namespace

namespace shared_token_detail {

bool hashTokenPassword(const std::string& password, uint32_t method, const SecArray<32>& salt, SecArray<32>& hash) {
    if (method != 0) return false;
    try {
        CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> derivation;
        derivation.DeriveKey(hash.data(), hash.size(), 0, bytesOf(password), password.size(), salt.data(),
                             salt.size(), kPasswordHashIterations);
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

} // namespace shared_token_detail

bool SharedTokenManager::protect(TokenInfo& record, const std::string& password) {
    try {
        CryptoPP::AutoSeededRandomPool random;
        random.Reseed(false, 32);
        random.GenerateBlock(record.passwordSalt.data(), record.passwordSalt.size());
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    if (!shared_token_detail::hashTokenPassword(password, 0, record.passwordSalt, record.passwordHash)) return false;
    record.passwordHashMethod = 0;
    record.passwordProtected = true;
    return true;
}

bool SharedTokenManager::drawSessionKey() {
    try {
        CryptoPP::OS_GenerateRandomBlock(false, mSessionKey.data(), mSessionKey.size());
        return true;
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to generate token session key: %s", e.what());
        return false;
    }
}

bool SharedTokenManager::createSession(const std::string& token, std::string& session) const {
    try {
        SecArray<kSessionBytes> bytes;
        CryptoPP::OS_GenerateRandomBlock(false, bytes.data(), kSessionRandomBytes);
        CryptoPP::HMAC<CryptoPP::SHA256> mac(mSessionKey.data(), mSessionKey.size());
        mac.Update(bytesOf(token), token.size());
        mac.Update(bytes.data(), kSessionRandomBytes);
        mac.Final(bytes.data() + kSessionRandomBytes);
        q7::base64_encode(bytes.data(), bytes.size(), session);
        return true;
    } catch (const CryptoPP::Exception& e) {
        Q7_ERROR("Failed to generate token session: %s", e.what());
        return false;
    }
}

bool SharedTokenManager::validateSession(const std::string& token, const std::string& session) const {
    if (session.empty()) return false;
    if (!q7::base64_validate(session)) return false;
    if (q7::base64_outputLen(session) != kSessionBytes) return false;
    SecArray<kSessionBytes> bytes;
    if (!q7::base64_decode(session, bytes.data(), bytes.size())) return false;
    try {
        CryptoPP::HMAC<CryptoPP::SHA256> mac(mSessionKey.data(), mSessionKey.size());
        mac.Update(bytesOf(token), token.size());
        mac.Update(bytes.data(), kSessionRandomBytes);
        return mac.TruncatedVerify(bytes.data() + kSessionRandomBytes, CryptoPP::SHA256::DIGESTSIZE);
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

const std::string& SharedTokenManager::APITokenSession() {
    // Fixed for the life of the process and the same for every API-token
    // login; its value only has to differ from every download-token session.
    static const std::string session = "7304915826";
    return session;
}

} // namespace kz
