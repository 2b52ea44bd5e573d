// The registry of shared tokens: download tokens (one manifest for someone
// without an account) and API tokens (part of the creator's permissions,
// confined to one folder of the creator's sandbox). It decides who may read,
// change and delete a token, counts downloads against a token's limit, makes
// and checks token sessions, keeps the process-wide index of shared folders
// and survives restarts in "<state dir>/tokens/tokens.json".
//
// Secrets: passwords are kept only as a salted PBKDF2-HMAC-SHA-256 hash and
// checked in constant time; the session key, token texts and owner sessions
// are sealed at rest in the state file. No log line names a token or a
// session in clear (tokenLogName stands in for a token).
//
// Thread safety: mMutex guards the token table, the owner index, both
// callbacks, mDirty and the change counter; it is held only to read, change
// or copy records, never for a password derivation, a salt or the file
// write. Lock order: mMutex, then sSharedFoldersMutex; the release-manifest
// and delete-sync-folder callbacks run with mMutex held (the second after
// sSharedFoldersMutex is released), so a callback must never call back into
// the registry. The session key, state directory and the two switch-off
// flags are set by init before any other thread uses the registry and never
// change afterwards. Records leave only as copies.
//
// TokenInfo is read by the runtime library below this one (audit records),
// so everything it has stays inline.
#pragma once

#include "server/runtime/id.h"
#include "server/runtime/response.h"

#include "arch/Clock.h"
#include "arch/Mutex.h"
#include "arch/SecArray.h"

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kz {

class User;

class SharedTokenManager {
public:
    enum TokenType : uint32_t {
        Download = 0,
        API = 1,
    };

    // Manage: change, delete, user data and reading an API token. View:
    // reading a download token.
    enum AccessType : uint32_t {
        Manage = 0,
        View = 1,
    };

    // The fixed permission set of every download token: read manifests,
    // destinations, transfers, discovery, event log, echo and ping.
    static constexpr uint64_t kDownloadTokenPermissions = 0x3801fe40ull;
    // API tokens never carry the superuser (63) or wrangler (61) bits.
    static constexpr uint64_t kAPITokenPermissionMask = 0x5fffffffffffffffull;
    // Tokens expired this long ago are collected (30 days).
    static constexpr uint64_t kGarbageCollectAfterUs = 2'592'000'000'000ull;

    struct TokenInfo {
        TokenType type = Download;
        std::string token;
        // The user who created the token.
        std::string owner;
        uint32_t ownerUserId = 0;
        // The creator's token and token session when it was a token user;
        // both empty otherwise.
        SharedTokenSessionId ownerTokenSessionId;
        bool passwordProtected = false;
        // Meaningful only when passwordProtected; wiped on destruction.
        SecArray<32> passwordHash;
        SecArray<32> passwordSalt;
        uint32_t passwordHashMethod = 0;
        // Download token: its manifest; empty for an API token.
        std::string manifestId;
        uint32_t downloadCount = 0;
        // 0: no limit.
        uint32_t downloadLimit = 0;
        // API token: the folder in the creator's words, and the same folder
        // in generic form (the key of the shared-folder index).
        std::string path;
        std::string sharedFolder;
        // API token: whether the creator had sandbox roots when it was made.
        bool sandboxed = false;
        // The permission mask of users who present the token.
        uint64_t permissions = 0;
        // Wall-clock microseconds since the epoch; 0: never expires.
        uint64_t expiryTime = 0;
        uint64_t creationTime = 0;
        std::string description;
        std::map<std::string, std::string> userData;

        bool hasExpired(const Clock& clock = Clock::real()) const {
            return expiryTime != 0 && expiryTime < clock.wallUs();
        }
        bool hasManifest(const std::string& id) const { return manifestId == id; }
    };

    struct SharedTokenManagerParams {
        std::string persistentStateDir;
        bool disableSharedTokens = false;
        bool disableAPITokens = false;
    };

    // The results of loading tokens.json, numbered as the server's private
    // state files number them.
    enum LoadStatus : uint32_t {
        LoadSuccess = 0,
        LoadFileNotFound = 1,
        LoadFileIOError = 2,
        LoadInvalidPermissions = 3,
        LoadInvalidData = 4,
    };
    static const char* loadStatusToString(LoadStatus status);

    using UserPtr = boost::intrusive_ptr<User>;
    using ManifestFn = std::function<void(const std::string&)>;

    // The clock decides expiry, creation times and garbage collection.
    explicit SharedTokenManager(const Clock& clock = Clock::real());
    ~SharedTokenManager();
    SharedTokenManager(const SharedTokenManager&) = delete;
    SharedTokenManager& operator=(const SharedTokenManager&) = delete;

    // --- Registry core ---

    // Success when the user may have that access to the token, otherwise
    // the not-found failure (a foreign token looks like a missing one).
    Response checkAccess(const UserPtr& user, const TokenInfo& token, AccessType access) const;
    // Removes tokens that expired more than 30 days ago, through the same
    // path as an explicit removal (both callbacks run). Returns mDirty.
    bool garbageCollect();
    void setReleaseManifestFn(ManifestFn fn);
    void setDeleteSyncFolderFn(ManifestFn fn);
    // Whether an API token shares exactly this folder (generic form).
    static bool isSharedFolder(const std::string& folder);
    void clear();

    // --- Sessions ---

    bool createSession(const std::string& token, std::string& session) const;
    bool validateSession(const std::string& token, const std::string& session) const;
    // The session text of every API-token login: ten ASCII digits, so never
    // a valid download-token session (those are 56 characters).
    static const std::string& APITokenSession();

    // --- Operations (the out record or list is written only on success) ---

    Response addDownloadToken(const UserPtr& user, const std::string& password, const std::string& manifestId,
                              uint32_t downloadLimit, uint32_t timeLimitSeconds, const std::string& description,
                              TokenInfo& out);
    Response addAPIToken(const UserPtr& user, const std::string& password, const std::string& path,
                         uint32_t timeLimitSeconds, const std::string& description, uint64_t permissions,
                         TokenInfo& out);
    Response findToken(const UserPtr& user, const std::string& token, TokenType type, TokenInfo& out) const;
    // For a login or an incoming transfer that presents a token: checks the
    // password, then the expiry. No user.
    Response findAndValidateToken(const std::string& token, const std::string& password, TokenInfo& out) const;
    // Fills only path and sandboxed of out from the identity's token.
    Response findOwnerToken(const SharedTokenSessionId& identity, TokenInfo& out) const;
    Response getTokens(const UserPtr& user, std::vector<std::string>& ids) const;
    Response updateToken(const UserPtr& user, const std::string& token, TokenType type,
                         const unsigned int* timeLimitSeconds, const std::string* description);
    Response updateDownloadCount(const UserPtr& user, const std::string& manifestId, int32_t delta);
    Response startManifestDownload(const UserPtr& user, const std::string& manifestId);
    Response failManifestDownload(const UserPtr& user, const std::string& manifestId);
    Response updateUserData(const UserPtr& user, const std::string& token, TokenType type, const std::string& key,
                            const std::string& value, TokenInfo& out);
    Response deleteUserData(const UserPtr& user, const std::string& token, TokenType type, const std::string& key,
                            TokenInfo& out);
    Response removeToken(const UserPtr& user, const std::string& token, TokenType type, std::string* manifestId);

    // Registers a ready-made record, hashing a non-empty password with a
    // fresh salt: how components that authenticate presented tokens (the
    // receiver) get tokens in their tests without a logged-in creator. A
    // text already registered fails with "Failed to add token.".
    Response addToken(const TokenInfo& info, const std::string& password);

    // --- State file ---

    // Start-up: stores the options, loads the file (or draws a fresh key).
    // addReference is called once for each download token loaded.
    Response init(const SharedTokenManagerParams& params, const ManifestFn& addReference);
    LoadStatus loadPersistentStateData(const boost::filesystem::path& directory, const ManifestFn& addReference);
    // True when the file is up to date or nothing is persisted; false when
    // writing failed (the registry stays marked for the next attempt).
    bool serializeData();

    // The process-wide index's changes for callers that have no registry
    // (listing tests). Each add is one entry with no token behind it; each
    // remove drops one such entry.
    static void addSharedFolder(const std::string& folder);
    static void removeSharedFolder(const std::string& folder);

private:
    using OwnerIndex = std::multimap<unsigned int, std::pair<std::string, SharedTokenSessionId>>;
    using OwnerRange = std::pair<OwnerIndex::iterator, OwnerIndex::iterator>;

    // With mMutex held.
    bool privAddToken(const TokenInfo& record, bool markChanged);
    bool privRemoveToken(const std::string& token, OwnerRange range);
    // Empties the table and the owner index, and drops the table's API
    // tokens from the shared-folder index.
    void privDropAll();
    void markChanged();
    // Resolves a token of the given kind under mMutex and checks access;
    // null with the failure in result otherwise.
    TokenInfo* privFindForUser(const UserPtr& user, const std::string& token, TokenType type, AccessType access,
                               Response& result);
    bool textTaken(const std::string& token) const;
    Response registerNew(TokenInfo& record, bool (*draw)(std::string&), TokenInfo& out);
    // Fills salt, hash and method; false when the salt or hash fails.
    static bool protect(TokenInfo& record, const std::string& password);
    bool drawSessionKey();
    void moveUnloadedFileAside(const boost::filesystem::path& file) const;

    const Clock& mClock;
    mutable Mutex mMutex;
    ManifestFn mReleaseManifestFn;
    ManifestFn mDeleteSyncFolderFn;
    std::map<std::string, TokenInfo> mTokens;
    OwnerIndex mOwnerIndex;
    SecArray<32> mSessionKey;
    std::string mStateDir;
    bool mDisableSharedTokens = false;
    bool mDisableAPITokens = false;
    bool mDirty = false;
    // Moves with every change, so a save clears mDirty only when nothing
    // changed between its snapshot and the end of the write.
    uint64_t mChangeCount = 0;

    static std::multimap<std::string, std::string> sSharedFolders;
    static Mutex sSharedFoldersMutex;
};

} // namespace kz
