// The public token operations: adding, reading, validating, listing,
// updating, counting and removing. Each checks its caller, works on the
// registry under mMutex and copies records out only on success; salts and
// password derivations always run outside mMutex.
#include "server/users/sharedtokenmanager.h"
#include "server/users/sharedtokenmanager_internal.h"

#include "server/users/sandbox.h"
#include "server/users/user.h"

#include <mutex>

namespace kz {

namespace {

// Each helper below builds one fixed failure Response, so every operation reports the same text
// and status for the same refusal.
Response notAuthorized() { return Response("User is not authorized.", NotAuthenticated); }

// A null user is treated like an unauthenticated one, so every operation that begins with this
// check may dereference user afterwards.
bool authed(const SharedTokenManager::UserPtr& user) { return user && user->isAuthed(); }

Response notFound(const std::string& token) {
    return Response("Could not access token '" + token + "': Token not found.", SharedTokenNotFound);
}

Response expired() { return Response("Token has expired.", SharedTokenExpired); }

Response badPassword() { return Response("Incorrect token password.", InvalidCredentials); }

Response passwordFailure() { return Response("Failed to process password.", OperationFailed); }

// Times are microseconds of wall time, and a limit of 0 yields an expiry of 0 rather than
// creationTime. Example: creation 5,000,000 with a 60-second limit gives 5,000,000 + 60 ×
// 1,000,000 = 65,000,000. Widening to uint64_t before multiplying keeps the largest limit,
// 4,294,967,295 seconds, from wrapping in 32 bits.
uint64_t expiryFrom(uint64_t creationTime, uint32_t timeLimitSeconds) {
    return timeLimitSeconds == 0 ? 0 : creationTime + uint64_t(timeLimitSeconds) * 1'000'000u;
}

// An empty text from the generator counts as failure, which makes registerNew give up instead of
// looping; drawAPIText below follows the same rule.
bool drawDownloadText(std::string& text) {
    text = newSharedDownloadToken();
    return !text.empty();
}

bool drawAPIText(std::string& text) {
    text = newSharedAPIToken();
    return !text.empty();
}

} // namespace

// Takes and releases mMutex itself, so callers must not hold it; the answer can be stale by the
// time it is used.
bool SharedTokenManager::textTaken(const std::string& token) const {
    std::lock_guard<Mutex> lock(mMutex);
    return mTokens.count(token) != 0;
}

// Draws texts until one is free, then registers the record under mMutex. Each draw overwrites
// record.token, and out is written only after privAddToken succeeds, so on failure out is
// untouched.
Response SharedTokenManager::registerNew(TokenInfo& record, bool (*draw)(std::string&), TokenInfo& out) {
    // The look-up takes a brief hold of its own; a text another thread
    // registers before ours is caught by privAddToken below.
    do {
        if (!draw(record.token)) return Response("Failed to add token.", OperationFailed);
    } while (textTaken(record.token));
    {
        std::lock_guard<Mutex> lock(mMutex);
        // This insertion, not the earlier look-up, decides; a false here is reported as a plain
        // failure with no retry.
        if (!privAddToken(record, true)) return Response("Failed to add token.", OperationFailed);
    }
    out = record;
    return Response();
}

Response SharedTokenManager::addDownloadToken(const UserPtr& user, const std::string& password,
                                              const std::string& manifestId, uint32_t downloadLimit,
                                              uint32_t timeLimitSeconds, const std::string& description,
                                              TokenInfo& out) {
    if (!authed(user)) return notAuthorized();
    if (mDisableSharedTokens) return Response("This type of token is not supported by server.", OperationFailed);
    // The user must hold all bits of kDownloadTokenPermissions, and holding only some of them is
    // refused. The token is then granted exactly that set, whatever else the user holds.
    if ((user->getUserPermissions() & kDownloadTokenPermissions) != kDownloadTokenPermissions)
        return Response("User does not have sufficient permissions to grant a download token.",
                        InsufficientPermissions);
    TokenInfo record;
    record.type = Download;
    record.manifestId = manifestId;
    record.downloadLimit = downloadLimit;
    record.description = description;
    record.permissions = kDownloadTokenPermissions;
    record.creationTime = mClock.wallUs();
    record.expiryTime = expiryFrom(record.creationTime, timeLimitSeconds);
    record.owner = user->getUserName();
    record.ownerUserId = user->getUserId();
    // A token user's grant records its own session, which getTokens uses to show such a user only
    // the tokens that session created.
    if (user->tokenUser()) record.ownerTokenSessionId = user->getTokenSessionId();
    // The password is hashed before the token text is drawn and before any lock is taken; an empty
    // password leaves the token unprotected.
    if (!password.empty() && !protect(record, password)) return passwordFailure();
    return registerNew(record, drawDownloadText, out);
}

Response SharedTokenManager::addAPIToken(const UserPtr& user, const std::string& password, const std::string& path,
                                         uint32_t timeLimitSeconds, const std::string& description,
                                         uint64_t permissions, TokenInfo& out) {
    if (!authed(user)) return notAuthorized();
    if (mDisableAPITokens) return Response("This type of token is not supported by server.", OperationFailed);
    if (user->tokenUser()) return Response("Operation not supported by token users.", InsufficientPermissions);
    SandboxPath folder{boost::filesystem::path(path)};
    std::string error;
    // The path goes through the user's sandboxPath with MustExist. On refusal that error text is
    // passed on; on success the resolved folder is what the record keeps as sharedFolder.
    if (!user->sandboxPath(&folder, &error, nullptr, User::MustExist, 1))
        return Response("Failed to add token: " + error, OperationFailed);
    TokenInfo record;
    record.type = API;
    // The grant is the intersection of what was asked, what the user holds and the API mask.
    // Example: asked 0b111, user 0b101 and mask 0b011 give 0b001, so asking for more never widens
    // the token.
    record.permissions = permissions & user->getUserPermissions() & kAPITokenPermissionMask;
    record.path = path;
    record.sharedFolder = folder.genericOutputString();
    record.sandboxed = user->isSandboxed();
    record.creationTime = mClock.wallUs();
    record.expiryTime = expiryFrom(record.creationTime, timeLimitSeconds);
    record.owner = user->getUserName();
    record.ownerUserId = user->getUserId();
    record.description = description;
    if (!password.empty() && !protect(record, password)) return passwordFailure();
    return registerNew(record, drawAPIText, out);
}

// Stores a record given by the caller as it is, token text included, with no user check and no
// draw. Any password state in info is wiped first, so only password decides whether the stored
// record is protected.
Response SharedTokenManager::addToken(const TokenInfo& info, const std::string& password) {
    TokenInfo record = info;
    record.passwordProtected = false;
    record.passwordHash = SecArray<32>();
    record.passwordSalt = SecArray<32>();
    record.passwordHashMethod = 0;
    if (!password.empty() && !protect(record, password)) return passwordFailure();
    std::lock_guard<Mutex> lock(mMutex);
    if (!privAddToken(record, true)) return Response("Failed to add token.", OperationFailed);
    return Response();
}

Response SharedTokenManager::findToken(const UserPtr& user, const std::string& token, TokenType type,
                                       TokenInfo& out) const {
    if (!authed(user)) return notAuthorized();
    std::lock_guard<Mutex> lock(mMutex);
    const auto found = mTokens.find(token);
    // A token of the other type is reported exactly like a missing one, so the caller cannot tell
    // the two apart.
    if (found == mTokens.end() || found->second.type != type) return notFound(token);
    // Download tokens need only View access to be read; every other type needs Manage.
    const Response access = checkAccess(user, found->second, type == Download ? View : Manage);
    if (!access.success()) return access;
    out = found->second;
    return Response();
}

Response SharedTokenManager::findAndValidateToken(const std::string& token, const std::string& password,
                                                  TokenInfo& out) const {
    TokenInfo found;
    {
        std::lock_guard<Mutex> lock(mMutex);
        const auto it = mTokens.find(token);
        if (it == mTokens.end()) return notFound(token);
        found = it->second;
    }
    // The slow derivation runs on the copy, outside the lock, so one login
    // does not hold up every other token operation.
    if (found.passwordProtected == password.empty()) return badPassword();
    // The check just above has already refused a protected token given no password and an open
    // token given one. Here the salt and method stored with the record rebuild the hash for
    // comparison. A derivation failure is reported as a processing error, not as a wrong password.
    if (found.passwordProtected) {
        SecArray<32> presented;
        if (!shared_token_detail::hashTokenPassword(password, found.passwordHashMethod, found.passwordSalt,
                                                    presented))
            return passwordFailure();
        // Constant-time equality; presented is wiped when it goes.
        if (!(presented == found.passwordHash)) return badPassword();
    }
    // Judged after the password, so a wrong guess learns nothing about it.
    if (found.hasExpired(mClock)) return expired();
    out = found;
    return Response();
}

// Looks the token up by the identity's token text alone. If it exists and has not expired, copies
// only its path and sandboxed flag into out; every other field of out keeps what the caller had.
Response SharedTokenManager::findOwnerToken(const SharedTokenSessionId& identity, TokenInfo& out) const {
    TokenInfo found;
    {
        std::lock_guard<Mutex> lock(mMutex);
        const auto it = mTokens.find(identity.token);
        if (it == mTokens.end()) return notFound(identity.token);
        found = it->second;
    }
    if (found.hasExpired(mClock)) return expired();
    out.path = found.path;
    out.sandboxed = found.sandboxed;
    return Response();
}

Response SharedTokenManager::getTokens(const UserPtr& user, std::vector<std::string>& ids) const {
    if (!authed(user)) return notAuthorized();
    std::lock_guard<Mutex> lock(mMutex);
    // Wranglers walk the whole owner index, and everyone else only the entries under their own
    // user id. Token users are narrowed further to entries whose stored session equals theirs. ids
    // is appended to and never cleared.
    auto first = mOwnerIndex.begin();
    auto last = mOwnerIndex.end();
    if (!user->isWrangler()) std::tie(first, last) = mOwnerIndex.equal_range(user->getUserId());
    for (auto it = first; it != last; ++it) {
        if (user->tokenUser() && it->second.second != user->getTokenSessionId()) continue;
        ids.push_back(it->second.first);
    }
    return Response();
}

Response SharedTokenManager::updateToken(const UserPtr& user, const std::string& token, TokenType type,
                                         const unsigned int* timeLimitSeconds, const std::string* description) {
    if (!authed(user)) return notAuthorized();
    std::lock_guard<Mutex> lock(mMutex);
    Response result;
    // privFindForUser returns null, with the refusal in result, when the token is missing, of
    // another type or not manageable by user. The pointer is used only while mMutex is held.
    TokenInfo* record = privFindForUser(user, token, type, Manage, result);
    if (record == nullptr) return result;
    // The limit counts from creation, not from the update.
    if (timeLimitSeconds != nullptr) record->expiryTime = expiryFrom(record->creationTime, *timeLimitSeconds);
    if (description != nullptr) record->description = *description;
    // Marked like every other change, so an update reported as done is in
    // the file by the next save.
    markChanged();
    return Response();
}

Response SharedTokenManager::updateDownloadCount(const UserPtr& user, const std::string& manifestId, int32_t delta) {
    // Only token users may count downloads, and only against the token they logged in with, whose
    // text is the session's token.
    if (!authed(user) || !user->tokenUser()) return notAuthorized();
    const std::string& login = user->getTokenSessionId().token;
    std::lock_guard<Mutex> lock(mMutex);
    const auto found = mTokens.find(login);
    if (found == mTokens.end()) return notFound(login);
    TokenInfo& record = found->second;
    if (record.type != Download) return Response("Operation requires a download token.", OperationFailed);
    // The checks run in this order: type, manifest, then expiry. An expired token is refused even
    // for a decrement.
    if (!record.hasManifest(manifestId)) return Response("Token cannot access manifest.", ManifestNotFound);
    if (record.hasExpired(mClock)) return expired();
    if (delta < 0) {
        // Negating in 64 bits keeps INT32_MIN representable. Example: count 2 and delta -5 give a
        // decrease of 5 ≥ 2, so the count floors at 0 instead of wrapping.
        const uint64_t decrease = uint64_t(-int64_t(delta));
        record.downloadCount = decrease >= record.downloadCount ? 0 : uint32_t(record.downloadCount - decrease);
    } else {
        const uint64_t counted = uint64_t(record.downloadCount) + uint64_t(delta);
        // A limit of 0 means no limit. Example: with limit 3 and count 3, delta 1 gives 4 > 3,
        // which is refused with the count unchanged; a count of 2 would become 3.
        if (record.downloadLimit != 0 && counted > record.downloadLimit)
            return Response("Token download limit reached.", OperationFailed);
        // Without a limit the count stops at the largest value it can hold.
        record.downloadCount = counted > UINT32_MAX ? UINT32_MAX : uint32_t(counted);
    }
    markChanged();
    return Response();
}

Response SharedTokenManager::startManifestDownload(const UserPtr& user, const std::string& manifestId) {
    return updateDownloadCount(user, manifestId, 1);
}

Response SharedTokenManager::failManifestDownload(const UserPtr& user, const std::string& manifestId) {
    return updateDownloadCount(user, manifestId, -1);
}

Response SharedTokenManager::updateUserData(const UserPtr& user, const std::string& token, TokenType type,
                                            const std::string& key, const std::string& value, TokenInfo& out) {
    if (!authed(user)) return notAuthorized();
    std::lock_guard<Mutex> lock(mMutex);
    Response result;
    TokenInfo* record = privFindForUser(user, token, type, Manage, result);
    if (record == nullptr) return result;
    // An existing key is overwritten, and out receives the whole record after the change.
    record->userData[key] = value;
    markChanged();
    out = *record;
    return Response();
}

Response SharedTokenManager::deleteUserData(const UserPtr& user, const std::string& token, TokenType type,
                                            const std::string& key, TokenInfo& out) {
    if (!authed(user)) return notAuthorized();
    std::lock_guard<Mutex> lock(mMutex);
    Response result;
    TokenInfo* record = privFindForUser(user, token, type, Manage, result);
    if (record == nullptr) return result;
    // Erasing a key that is absent changes nothing, but the call still marks the registry changed
    // and still succeeds.
    record->userData.erase(key);
    markChanged();
    out = *record;
    return Response();
}

Response SharedTokenManager::removeToken(const UserPtr& user, const std::string& token, TokenType type,
                                         std::string* manifestId) {
    if (!authed(user)) return notAuthorized();
    std::lock_guard<Mutex> lock(mMutex);
    Response result;
    TokenInfo* record = privFindForUser(user, token, type, Manage, result);
    if (record == nullptr) return result;
    // Wranglers may remove from the whole owner index, and others only within their own user id's
    // entries; this range is what privRemoveToken is given.
    OwnerRange range{mOwnerIndex.begin(), mOwnerIndex.end()};
    if (!user->isWrangler()) range = mOwnerIndex.equal_range(user->getUserId());
    // Read before removal, because record points into the registry and is not used after
    // privRemoveToken.
    if (manifestId != nullptr) *manifestId = record->manifestId;
    privRemoveToken(token, range);
    markChanged();
    return Response();
}

} // namespace kz
