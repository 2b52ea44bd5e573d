// The registry's core: the access rule, registering and unregistering, the
// shared-folder index and garbage collection.
#include "server/users/sharedtokenmanager.h"

#include "server/users/user.h"

#include <mutex>

namespace kz {

// Process-wide index from a shared folder to the tokens sharing it; an empty token marks a folder
// added by addSharedFolder. It is guarded by sSharedFoldersMutex, not by any instance mutex.
std::multimap<std::string, std::string> SharedTokenManager::sSharedFolders;
Mutex SharedTokenManager::sSharedFoldersMutex;

namespace {

Response notFound(const std::string& token) {
    return Response("Could not access token '" + token + "': Token not found.", SharedTokenNotFound);
}

} // namespace

SharedTokenManager::SharedTokenManager(const Clock& clock) : mClock(clock) {}

// The index is process-wide: a registry that goes takes its folders along.
SharedTokenManager::~SharedTokenManager() { clear(); }

Response SharedTokenManager::checkAccess(const UserPtr& user, const TokenInfo& token, AccessType access) const {
    // Wranglers pass everything. A token of another owner looks missing rather than forbidden.
    // Plain users pass for their own tokens. Token users must be the owning token session, or hold
    // the download token and only view it.
    if (user->isWrangler()) return Response();
    if (token.ownerUserId != user->getUserId()) return notFound(token.token);
    if (!user->tokenUser()) return Response();
    const SharedTokenSessionId& identity = user->getTokenSessionId();
    // The holder of a download token may read it, never change or delete it.
    if (token.type == Download && identity.token == token.token && access == View) return Response();
    if (identity == token.ownerTokenSessionId) return Response();
    return notFound(token.token);
}

void SharedTokenManager::markChanged() {
    mDirty = true;
    // Nothing in this file clears mDirty, so garbageCollect keeps reporting a change until other
    // code does.
    ++mChangeCount;
}

bool SharedTokenManager::privAddToken(const TokenInfo& record, bool markAsChanged) {
    // A duplicate token text is refused before any index is touched.
    if (!mTokens.emplace(record.token, record).second) return false;
    if (record.type == API) {
        std::lock_guard<Mutex> lock(sSharedFoldersMutex);
        sSharedFolders.emplace(record.sharedFolder, record.token);
    }
    // Every token, API or not, gets an owner index entry, which privRemoveToken erases.
    mOwnerIndex.emplace(record.ownerUserId, std::make_pair(record.token, record.ownerTokenSessionId));
    if (markAsChanged) markChanged();
    return true;
}

bool SharedTokenManager::privRemoveToken(const std::string& token, OwnerRange range) {
    const auto found = mTokens.find(token);
    if (found == mTokens.end()) return false;
    // Only the entry for this token inside range is erased, so callers must pass a range that
    // holds it; garbageCollect passes the whole index.
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.first == token) {
            mOwnerIndex.erase(it);
            break;
        }
    }
    const TokenInfo& record = found->second;
    // The callback runs before the erase, while record is still valid.
    if (mReleaseManifestFn) mReleaseManifestFn(record.manifestId);
    if (record.type == API) {
        {
            std::lock_guard<Mutex> lock(sSharedFoldersMutex);
            // Only the entry pairing this folder with this token goes, so other tokens sharing the
            // folder, and an addSharedFolder marker, keep it listed.
            const auto folders = sSharedFolders.equal_range(record.sharedFolder);
            for (auto it = folders.first; it != folders.second; ++it) {
                if (it->second == token) {
                    sSharedFolders.erase(it);
                    break;
                }
            }
        }
        // This runs after the folder lock is released.
        if (mDeleteSyncFolderFn) mDeleteSyncFolderFn(token);
    }
    mTokens.erase(found);
    return true;
}

bool SharedTokenManager::garbageCollect() {
    std::lock_guard<Mutex> lock(mMutex);
    const uint64_t now = mClock.wallUs();
    std::vector<std::string> expired;
    // Texts are gathered first because privRemoveToken erases from mTokens, which would invalidate
    // this loop.
    for (const auto& [text, record] : mTokens) {
        // A token is collected only once expired and a further kGarbageCollectAfterUs past expiry.
        // With expiry 1000 and a grace of 500, it stays while now is 1500 or less.
        if (record.hasExpired(mClock) && record.expiryTime + kGarbageCollectAfterUs < now) expired.push_back(text);
    }
    for (const std::string& text : expired) privRemoveToken(text, {mOwnerIndex.begin(), mOwnerIndex.end()});
    if (!expired.empty()) markChanged();
    // Returns mDirty, which also covers changes made before this call.
    return mDirty;
}

void SharedTokenManager::setReleaseManifestFn(ManifestFn fn) {
    std::lock_guard<Mutex> lock(mMutex);
    mReleaseManifestFn = std::move(fn);
}

void SharedTokenManager::setDeleteSyncFolderFn(ManifestFn fn) {
    std::lock_guard<Mutex> lock(mMutex);
    mDeleteSyncFolderFn = std::move(fn);
}

bool SharedTokenManager::isSharedFolder(const std::string& folder) {
    std::lock_guard<Mutex> lock(sSharedFoldersMutex);
    return sSharedFolders.count(folder) != 0;
}

void SharedTokenManager::addSharedFolder(const std::string& folder) {
    std::lock_guard<Mutex> lock(sSharedFoldersMutex);
    sSharedFolders.emplace(folder, std::string());
}

void SharedTokenManager::removeSharedFolder(const std::string& folder) {
    std::lock_guard<Mutex> lock(sSharedFoldersMutex);
    const auto folders = sSharedFolders.equal_range(folder);
    for (auto it = folders.first; it != folders.second; ++it) {
        // Only an empty-token marker is removed, one per call; token entries for the folder stay.
        if (it->second.empty()) {
            sSharedFolders.erase(it);
            return;
        }
    }
}

void SharedTokenManager::clear() {
    std::lock_guard<Mutex> lock(mMutex);
    // Unlike privRemoveToken, privDropAll calls neither the release nor the delete callback.
    privDropAll();
}

void SharedTokenManager::privDropAll() {
    // The folders of the dropped API tokens go too, so that no listing
    // marks a folder that no token shares any more.
    {
        // When called from clear, mMutex is already held as this takes sSharedFoldersMutex.
        std::lock_guard<Mutex> folderLock(sSharedFoldersMutex);
        for (const auto& [text, record] : mTokens) {
            if (record.type != API) continue;
            const auto folders = sSharedFolders.equal_range(record.sharedFolder);
            for (auto it = folders.first; it != folders.second; ++it) {
                if (it->second == text) {
                    sSharedFolders.erase(it);
                    break;
                }
            }
        }
    }
    mTokens.clear();
    mOwnerIndex.clear();
}

SharedTokenManager::TokenInfo* SharedTokenManager::privFindForUser(const UserPtr& user, const std::string& token,
                                                                   TokenType type, AccessType access,
                                                                   Response& result) {
    const auto found = mTokens.find(token);
    // A token of another type is reported as not found, just like a missing one.
    if (found == mTokens.end() || found->second.type != type) {
        result = notFound(token);
        return nullptr;
    }
    result = checkAccess(user, found->second, access);
    // result carries the access outcome; the pointer is null whenever that outcome is a failure.
    return result.success() ? &found->second : nullptr;
}

} // namespace kz
