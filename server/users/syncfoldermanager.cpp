/*
 * Keeps, under mMutex, a two-level map from local user key to local path to one folder record. A
 * sync-type record holds a single remote in syncFolder, and a watch-type record holds its remotes
 * in watchFolders keyed by their hash. Add, update, find and remove requests build a remote from
 * their arguments, match it against the stored record, and refuse when the request's kind differs
 * from the record's. Every change goes through markChangedLocked, and garbageCollect reports the
 * resulting dirty flag to whoever saves. A static multimap of (path, user key) marks, under its
 * own mutex, gains one mark per created record and loses it when the record goes; apart from the
 * case where a whole user is dropped, the multimap is touched only after mMutex is released.
 */
#include "server/users/syncfoldermanager.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kz {

using tidewheel::SyncFolderInfo;
using RemoteFolder = SyncFolderInfo::RemoteFolder;

// Static, so every registry instance in the process shares one set of marks and one mutex for it.
Mutex SyncFolderManager::sWatchedFoldersMutex;
std::multimap<std::string, std::string> SyncFolderManager::sWatchedFolders;

namespace {

// These two are compared with SyncFolderInfo::type; the three below are values of
// RemoteFolder::direction.
constexpr int32_t kWatchFolder = 0;
constexpr int32_t kSyncFolder = 1;

constexpr int32_t kPull = 0;
constexpr int32_t kPush = 1;
constexpr int32_t kTwoWay = 2;

// sync overrides pull: (pull, sync) = (true, true) gives kTwoWay, (true, false) gives kPull, and
// (false, false) gives kPush.
int32_t requestDirection(bool pull, bool sync) {
    if (sync) return kTwoWay;
    return pull ? kPull : kPush;
}

// Only the direction and the hash of a probe are ever looked at.
RemoteFolder probe(int32_t direction, const std::string& uid, const std::string& userId, const std::string& path) {
    RemoteFolder folder;
    folder.direction = direction;
    folder.uid = uid;
    folder.userId = userId;
    folder.path = path;
    return folder;
}

} // namespace

SyncFolderManager::SyncFolderManager(const Clock& clock) : mClock(clock) {}

// The caller must hold mMutex; every change to mFolders in this file is followed by a call here.
void SyncFolderManager::markChangedLocked() {
    mDirty = true;
    ++mChanges;
}

// Erases at most one mark, the first with this user key, so a pair marked twice stays marked once;
// no match leaves the set unchanged.
void SyncFolderManager::unwatchOne(const std::string& localPath, const std::string& localUserId) {
    std::lock_guard<Mutex> lock(sWatchedFoldersMutex);
    auto [first, last] = sWatchedFolders.equal_range(localPath);
    for (auto it = first; it != last; ++it) {
        if (it->second == localUserId) {
            sWatchedFolders.erase(it);
            return;
        }
    }
}

bool SyncFolderManager::addSyncFolder(const std::string& localUserId, const std::string& localPath,
                                      const std::string& localUser, const std::string& remoteUid,
                                      const std::string& remoteUserId, const std::string& remoteUser,
                                      const std::string& remotePath, const std::string& description,
                                      uint64_t expiryTime, bool pull, bool sync, std::string& errorMessage) {
    RemoteFolder remote;
    remote.direction = requestDirection(pull, sync);
    remote.uid = remoteUid;
    remote.userId = remoteUserId;
    remote.username = remoteUser;
    remote.path = remotePath;
    remote.description = description;
    remote.expiryTime = expiryTime;
    // The key is computed before locking. Within one watch folder it is the identity of a remote,
    // so two requests whose hashes match count as the same remote.
    const uint64_t key = remote.hash();

    {
        std::lock_guard<Mutex> lock(mMutex);
        auto user = mFolders.find(localUserId);
        SyncFolderInfo* existing = nullptr;
        if (user != mFolders.end()) {
            auto entry = user->second.find(localPath);
            if (entry != user->second.end()) existing = &entry->second;
        }

        if (existing != nullptr) {
            // A sync folder accepts nothing further, and a watch folder accepts no sync remote;
            // the request's pull flag plays no part in these refusals.
            if (existing->type == kSyncFolder) {
                errorMessage = sync ? "Cannot add remote sync folder to an existing sync folder."
                                    : "Cannot add remote watch folder to an existing sync folder.";
                return false;
            }
            if (sync) {
                errorMessage = existing->type == kWatchFolder
                                   ? "Cannot add remote sync folder to an existing watch folder."
                                   : "Cannot add remote sync folder to an existing sync folder.";
                return false;
            }
            auto connected = existing->watchFolders.find(key);
            if (connected != existing->watchFolders.end()) {
                errorMessage = "Remote folder has already connected to this watch folder on user: " +
                               connected->second.username;
                return false;
            }
            // Gaining a remote returns here, before the watched set is touched, so a path keeps
            // one mark per record however many remotes it has.
            existing->watchFolders.emplace(key, std::move(remote));
            markChangedLocked();
            return true;
        }

        SyncFolderInfo record;
        record.userId = localUserId;
        record.username = localUser;
        record.localPath = localPath;
        if (sync) {
            record.type = kSyncFolder;
            record.syncFolder = std::move(remote);
        } else {
            record.type = kWatchFolder;
            record.watchFolders.emplace(key, std::move(remote));
        }
        // operator[] creates the user's inner map on first use. emplace does not replace a record,
        // but the record was just found absent under the same lock.
        mFolders[localUserId].emplace(localPath, std::move(record));
        markChangedLocked();
    }

    // Outside mMutex: listings may answer "not watched" for a moment after
    // the record exists, which costs nothing and keeps the locks apart.
    std::lock_guard<Mutex> lock(sWatchedFoldersMutex);
    sWatchedFolders.emplace(localPath, localUserId);
    return true;
}

bool SyncFolderManager::updateSyncFolder(const std::string& localUserId, const std::string& localPath,
                                         const std::string& remoteUid, const std::string& remoteUserId,
                                         const std::string& remotePath, bool pull, bool sync,
                                         std::string& errorMessage, const int32_t* newDirection,
                                         const std::string* newDescription, const uint64_t* newExpiryTime) {
    // The request's direction travels in the probe. For watch folders it must equal the stored
    // remote's, so an update with the wrong pull flag reports not found.
    const RemoteFolder wanted = probe(requestDirection(pull, sync), remoteUid, remoteUserId, remotePath);
    static const char* const kNotFound = "Cannot find the matching sync folder to update.";

    std::lock_guard<Mutex> lock(mMutex);
    auto user = mFolders.find(localUserId);
    if (user == mFolders.end()) {
        errorMessage = kNotFound;
        return false;
    }
    auto entry = user->second.find(localPath);
    if (entry == user->second.end()) {
        errorMessage = kNotFound;
        return false;
    }
    SyncFolderInfo& record = entry->second;

    RemoteFolder* target = nullptr;
    if (sync) {
        // Sync folders are matched with RemoteFolder's operator==, and watch folders by hash plus
        // direction below.
        if (!(record.syncFolder == wanted)) {
            errorMessage = kNotFound;
            return false;
        }
        target = &record.syncFolder;
        // The remote folder of a sync folder is always two-way.
        newDirection = nullptr;
    } else {
        auto remote = record.watchFolders.find(wanted.hash());
        if (remote == record.watchFolders.end() || remote->second.direction != wanted.direction) {
            errorMessage = kNotFound;
            return false;
        }
        target = &remote->second;
    }

    // Each supplied field marks the registry changed; with all three null the call succeeds and
    // changes nothing.
    if (newDirection != nullptr) {
        target->direction = *newDirection;
        markChangedLocked();
    }
    if (newDescription != nullptr) {
        target->description = *newDescription;
        markChangedLocked();
    }
    if (newExpiryTime != nullptr) {
        target->expiryTime = *newExpiryTime;
        markChangedLocked();
    }
    return true;
}

bool SyncFolderManager::removeSyncFolder(const std::string& localUserId, const std::string& localPath,
                                         const std::string& remoteUid, const std::string& remoteUserId,
                                         const std::string& remotePath, bool sync, std::string& errorMessage) {
    // For a watch folder only wanted.hash() is used below, and a sync removal does not consult
    // wanted at all.
    const RemoteFolder wanted = probe(sync ? kTwoWay : kPull, remoteUid, remoteUserId, remotePath);
    bool recordRemoved = false;
    {
        std::lock_guard<Mutex> lock(mMutex);
        auto user = mFolders.find(localUserId);
        // Nothing registered for this user or path counts as success, with errorMessage untouched.
        if (user == mFolders.end()) return true;
        auto& paths = user->second;
        auto entry = paths.find(localPath);
        if (entry == paths.end()) {
            // A user key left with an empty inner map is pruned here too, as a side effect of a
            // miss.
            if (paths.empty()) {
                mFolders.erase(user);
                markChangedLocked();
            }
            return true;
        }

        SyncFolderInfo& record = entry->second;
        if (record.type == kSyncFolder && !sync) {
            errorMessage = "Cannot remove remote watch folder from an existing sync folder.";
            return false;
        }
        if (record.type == kWatchFolder && sync) {
            errorMessage = "Cannot remove remote sync folder from an existing watch folder.";
            return false;
        }

        if (sync) {
            // The one remote folder goes with its record, whatever the
            // request names.
            recordRemoved = true;
        } else {
            if (record.watchFolders.erase(wanted.hash()) != 0) markChangedLocked();
            // The record goes with its last remote. Example: a watch folder with one remote loses
            // it, becomes empty and is removed, while one with two remotes stays.
            recordRemoved = record.watchFolders.empty();
        }
        if (recordRemoved) {
            paths.erase(entry);
            markChangedLocked();
            if (paths.empty()) mFolders.erase(user);
        }
    }

    // Only a removed record gives up its mark, and only after mMutex is released.
    if (recordRemoved) unwatchOne(localPath, localUserId);
    return true;
}

bool SyncFolderManager::findSyncFolder(const std::string& localUserId, const std::string& localPath,
                                       const std::string& remoteUid, const std::string& remoteUserId,
                                       const std::string& remotePath, bool pull, bool sync, bool checkUserWatch,
                                       std::string& errorMessage) {
    const RemoteFolder wanted = probe(requestDirection(pull, sync), remoteUid, remoteUserId, remotePath);

    std::lock_guard<Mutex> lock(mMutex);
    auto user = mFolders.find(localUserId);
    // A miss returns false with errorMessage untouched, unlike a kind mismatch below.
    if (user == mFolders.end()) return false;
    auto entry = user->second.find(localPath);
    if (entry == user->second.end()) return false;
    const SyncFolderInfo& record = entry->second;

    if (record.type == kSyncFolder && !sync) {
        errorMessage = "Cannot validate remote watch folder from an existing sync folder.";
        return false;
    }
    if (record.type == kWatchFolder && sync) {
        errorMessage = "Cannot validate remote sync folder from an existing watch folder.";
        return false;
    }

    // With checkUserWatch only the hashes must agree; otherwise the whole remote must compare
    // equal.
    if (sync) return checkUserWatch ? record.syncFolder.hash() == wanted.hash() : record.syncFolder == wanted;

    auto remote = record.watchFolders.find(wanted.hash());
    if (remote == record.watchFolders.end()) return false;
    // checkUserWatch accepts any stored direction; otherwise a pull request does not find a push
    // remote.
    return checkUserWatch || remote->second.direction == wanted.direction;
}

bool SyncFolderManager::removeSyncFolderByLocalUser(const std::string& localUserId) {
    std::lock_guard<Mutex> lock(mMutex);
    auto user = mFolders.find(localUserId);
    if (user == mFolders.end()) return true;
    mFolders.erase(user);
    markChangedLocked();

    // Nested, unlike the other operations, so that no listing sees a mark of
    // a user key whose records are already gone.
    std::lock_guard<Mutex> watchedLock(sWatchedFoldersMutex);
    // Every mark carrying this user key goes, whatever its path; erase returns the next iterator,
    // so the walk goes on from there.
    for (auto it = sWatchedFolders.begin(); it != sWatchedFolders.end();) {
        if (it->second == localUserId) {
            it = sWatchedFolders.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

void SyncFolderManager::resetSyncFolders() {
    {
        std::lock_guard<Mutex> lock(mMutex);
        mFolders.clear();
        // Marked even when the map was already empty, so the next save writes the cleared state.
        markChangedLocked();
    }
    std::lock_guard<Mutex> lock(sWatchedFoldersMutex);
    sWatchedFolders.clear();
}

bool SyncFolderManager::garbageCollect() {
    // Expiry is judged against one time read before locking, so every record in a pass is measured
    // against the same instant.
    const uint64_t nowUs = mClock.wallUs();
    std::vector<std::pair<std::string, std::string>> removed;
    bool dirty = false;
    {
        std::lock_guard<Mutex> lock(mMutex);
        for (auto user = mFolders.begin(); user != mFolders.end();) {
            auto& paths = user->second;
            for (auto entry = paths.begin(); entry != paths.end();) {
                const SyncFolderInfo& record = entry->second;
                // A watch folder goes only once it has no remote folder at
                // all; its remote folders are not expired one by one.
                const bool drop = (record.type == kSyncFolder && record.syncFolder.hasExpired(nowUs)) ||
                                  (record.type == kWatchFolder && record.watchFolders.empty());
                if (drop) {
                    // Pairs are collected as (path, user key) so that the marks can be dropped
                    // after mMutex is released.
                    removed.emplace_back(entry->first, user->first);
                    entry = paths.erase(entry);
                } else {
                    ++entry;
                }
            }
            // A user key emptied by this pass, or already empty, is erased as well.
            if (paths.empty()) {
                user = mFolders.erase(user);
                markChangedLocked();
            } else {
                ++user;
            }
        }
        if (!removed.empty()) markChangedLocked();
        // Read under the lock; it also reflects changes made before this pass that are not yet
        // saved.
        dirty = mDirty;
    }
    // A collected folder is no longer watched: drop one mark per record, as
    // an unregistration does, so listings stop showing it at once.
    for (const auto& [path, userKey] : removed) unwatchOne(path, userKey);
    return dirty;
}

uint32_t SyncFolderManager::syncFoldersCount() {
    std::lock_guard<Mutex> lock(mMutex);
    uint64_t count = 0;
    // Counts records, one per local path, not remote folders: a watch folder with three remotes
    // counts once.
    for (const auto& [user, paths] : mFolders) count += paths.size();
    return static_cast<uint32_t>(count);
}

bool SyncFolderManager::isWatchedFolder(const std::string& path) {
    std::lock_guard<Mutex> lock(sWatchedFoldersMutex);
    // Any mark counts, including the marks without a user key that addWatchedFolder adds.
    return sWatchedFolders.count(path) != 0;
}

void SyncFolderManager::addWatchedFolder(const std::string& localPath) {
    std::lock_guard<Mutex> lock(sWatchedFoldersMutex);
    // Each call adds another mark. After two calls for a path, one removeWatchedFolder leaves it
    // watched and a second one unwatches it.
    sWatchedFolders.emplace(localPath, std::string());
}

void SyncFolderManager::removeWatchedFolder(const std::string& localPath) { unwatchOne(localPath, std::string()); }

} // namespace kz
