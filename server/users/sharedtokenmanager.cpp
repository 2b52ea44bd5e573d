#include "server/users/sharedtokenmanager.h"

#include "arch/Debug.h"

#include <crypto++/osrng.h>
#include <crypto++/pwdbased.h>
#include <crypto++/sha.h>

#include <mutex>
#include <set>

namespace kz {

namespace {

struct SharedFolders {
    Mutex mutex;
    std::set<std::string> paths;
};

SharedFolders& sharedFolders() {
    static SharedFolders folders;
    return folders;
}

// The only hash method (0): PBKDF2 with HMAC-SHA-256 over the password's
// bytes as they stand, the 32-byte salt and 1,000,000 iterations, so that a
// leaked table does not give the passwords away cheaply.
constexpr uint32_t kPasswordHashIterations = 1'000'000;

bool hashTokenPassword(const std::string& password, uint32_t method, const SecArray<32>& salt,
                       SecArray<32>& hash) {
    if (method != 0) return false;
    try {
        CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> derivation;
        derivation.DeriveKey(hash.data(), hash.size(), 0, reinterpret_cast<const CryptoPP::byte*>(password.data()),
                             password.size(), salt.data(), salt.size(), kPasswordHashIterations);
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

// The table's key: the SHA-256 of the token text. A lookup then compares
// digests, so how long a search takes tells nothing about how much of a
// guessed token matches a real one.
std::string tableKey(const std::string& token) {
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                       reinterpret_cast<const CryptoPP::byte*>(token.data()), token.size());
    return digest;
}

} // namespace

SharedTokenManager::SharedTokenManager(const Clock& clock) : mClock(clock) {}

Response SharedTokenManager::addToken(const TokenInfo& info, const std::string& password) {
    TokenInfo stored = info;
    stored.passwordProtected = !password.empty();
    stored.passwordHash = SecArray<32>();
    stored.passwordSalt = SecArray<32>();
    stored.passwordHashMethod = 0;
    if (stored.passwordProtected) {
        try {
            CryptoPP::AutoSeededRandomPool random;
            random.GenerateBlock(stored.passwordSalt.data(), stored.passwordSalt.size());
        } catch (const CryptoPP::Exception&) {
            return Response("Failed to process password.", OperationFailed);
        }
        if (!hashTokenPassword(password, 0, stored.passwordSalt, stored.passwordHash))
            return Response("Failed to process password.", OperationFailed);
    }
    std::lock_guard<Mutex> lock(mMutex);
    mTokens[tableKey(stored.token)] = stored;
    return Response();
}

Response SharedTokenManager::findAndValidateToken(const std::string& token, const std::string& password,
                                                  TokenInfo& info) const {
    TokenInfo found;
    {
        std::lock_guard<Mutex> lock(mMutex);
        const auto it = mTokens.find(tableKey(token));
        if (it == mTokens.end())
            return Response("Could not access token '" + tokenLogName(token) + "': Token not found.",
                            SharedTokenNotFound);
        found = it->second;
    }
    // The slow derivation runs on the copy, outside the lock, so one login
    // does not hold every other lookup for its duration.
    if (found.passwordProtected == password.empty()) return Response("Incorrect token password.", InvalidCredentials);
    if (found.passwordProtected) {
        SecArray<32> presented;
        if (!hashTokenPassword(password, found.passwordHashMethod, found.passwordSalt, presented))
            return Response("Failed to process password.", OperationFailed);
        // SecArray equality is constant-time; presented is wiped when it
        // goes out of scope.
        if (!(presented == found.passwordHash)) return Response("Incorrect token password.", InvalidCredentials);
    }
    if (found.expiryTime != 0 && found.expiryTime < mClock.wallUs())
        return Response("Token has expired.", SharedTokenExpired);
    info = found;
    return Response();
}

const std::string& SharedTokenManager::APITokenSession() {
    // Fixed for the life of the process and the same for every API-token
    // login; its value only has to differ from every download-token session.
    static const std::string session = "7304915826";
    return session;
}

bool SharedTokenManager::isSharedFolder(const std::string& localPath) {
    SharedFolders& folders = sharedFolders();
    std::lock_guard<Mutex> lock(folders.mutex);
    return folders.paths.count(localPath) != 0;
}

void SharedTokenManager::addSharedFolder(const std::string& localPath) {
    SharedFolders& folders = sharedFolders();
    std::lock_guard<Mutex> lock(folders.mutex);
    folders.paths.insert(localPath);
}

void SharedTokenManager::removeSharedFolder(const std::string& localPath) {
    SharedFolders& folders = sharedFolders();
    std::lock_guard<Mutex> lock(folders.mutex);
    folders.paths.erase(localPath);
}

} // namespace kz
