// Shared download tokens and API tokens. So far: the token record that the
// runtime reads, the set of folders that download tokens share, which
// listings consult to mark a shared directory, and the lookup that checks a
// presented token (its password and expiry) over an in-memory table. The
// registry that creates, stores and lists the tokens, and fills the folder
// set from them, is added by its owner.
//
// Passwords are kept only as a salted PBKDF2-HMAC-SHA-256 hash and checked
// by comparing hashes in constant time.
//
// Thread safety: the shared-folder set has one process-wide lock, held for
// one lookup or one change. A manager's token table has the manager's own
// mutex; any thread may look tokens up (the receiver's "recv proc" threads
// do) and the password derivation runs outside it.
#pragma once

#include "server/runtime/id.h"
#include "server/runtime/response.h"

#include "arch/Clock.h"
#include "arch/Mutex.h"
#include "arch/SecArray.h"

#include <cstdint>
#include <map>
#include <string>

namespace kz {

class SharedTokenManager {
public:
    enum TokenType : uint32_t {
        Download = 0,
        API = 1,
    };

    struct TokenInfo {
        TokenType type = Download;
        std::string token;
        // The user who created the token.
        std::string owner;
        uint32_t ownerUserId = 0;
        bool passwordProtected = false;
        // Meaningful only when passwordProtected.
        SecArray<32> passwordHash;
        SecArray<32> passwordSalt;
        uint32_t passwordHashMethod = 0;
        // 0: no limit.
        uint32_t downloadLimit = 0;
        // API token: the folder it is scoped to, in the creator's words, and
        // whether the creator had sandbox roots when it was made.
        std::string path;
        bool sandboxed = false;
        // The permission mask of users who present the token.
        uint64_t permissions = 0;
        // Microseconds since the epoch; 0: no expiry.
        uint64_t expiryTime = 0;
    };

    // The clock decides token expiry (wall-clock time).
    explicit SharedTokenManager(const Clock& clock = Clock::real());
    SharedTokenManager(const SharedTokenManager&) = delete;
    SharedTokenManager& operator=(const SharedTokenManager&) = delete;

    // Adds a token to the table, or replaces the one with the same text. A
    // non-empty password protects it: a fresh salt is drawn and only the
    // hash is kept (the info's password fields are filled here); an empty
    // one leaves it unprotected. Until the registry exists this is how
    // tokens get in. Fails when the salt or the hash cannot be made.
    Response addToken(const TokenInfo& info, const std::string& password);

    // Looks a presented token up and checks it: unknown ("Could not access
    // token '<log name>': Token not found.", SharedTokenNotFound); a
    // password given for a token without one, missing for a token with one,
    // or not matching ("Incorrect token password.", InvalidCredentials);
    // expired ("Token has expired.", SharedTokenExpired). The password is
    // judged before the expiry. On success copies the record into info.
    Response findAndValidateToken(const std::string& token, const std::string& password, TokenInfo& info) const;

    // The session text of every API-token login: ten ASCII digits, so never
    // a valid download-token session (those are longer).
    static const std::string& APITokenSession();

    // True when a download token shares exactly this local path text.
    static bool isSharedFolder(const std::string& localPath);

    // The set's changes; until the token registry exists, tests fill it.
    static void addSharedFolder(const std::string& localPath);
    static void removeSharedFolder(const std::string& localPath);

private:
    const Clock& mClock;
    mutable Mutex mMutex;
    // By the SHA-256 of the token text.
    std::map<std::string, TokenInfo> mTokens;
};

} // namespace kz
