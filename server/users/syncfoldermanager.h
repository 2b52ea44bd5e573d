// The server's registry of sync folders and watch folders: per local user
// key and local path one kz::tidewheel::SyncFolderInfo record, validated,
// changed and removed on request, collected when expired or empty, and kept
// in "syncfolder_state.json" in the persistent-state directory. Beside it, a
// process-wide set of (local path, user key) pairs answers whether a path is
// a registered local folder; listings use it to mark such folders.
//
// The local user key is the decimal text of the owner's uid, or the token
// text of a token user. Token texts are bearer credentials, so in the state
// file every key that is not a decimal uid (member name and record "userId")
// is sealed with kz::encryptAtRest, and no log line names a key.
//
// Thread safety: every operation may run on any thread. mMutex guards
// mFolders, mDirty and mChanges; sWatchedFoldersMutex guards sWatchedFolders.
// Lock order: the shared-token registry's lock (it calls
// removeSyncFolderByLocalUser while holding it), then mMutex, then
// sWatchedFoldersMutex; only removeSyncFolderByLocalUser nests the last two,
// every other operation releases mMutex before it touches the watched set.
// Nothing here calls into the token registry. mSaveMutex, taken before
// mMutex and only by serializeData, keeps two saves from writing the same
// temporary file at once.
#pragma once

#include "server/runtime/response.h"

#include "apiclient/syncfolderinfo.h"
#include "arch/Clock.h"
#include "arch/Mutex.h"

#include <cstdint>
#include <map>
#include <string>

namespace kz {

class SyncFolderManager {
public:
    struct SyncFolderManagerParams {
        std::string persistentStateDir; // empty: nothing is loaded or saved
    };

    // The outcome of reading the state file: the values and texts of
    // kz::PrivateJsonFile's status.
    enum Status : uint32_t {
        Success = 0,
        FileNotFound = 1,
        FileIOError = 2,
        InvalidPermissions = 3, // not a regular file of mode 0600 owned by the process user
        InvalidData = 4,        // unparsable, or not the registry's format
    };
    static const char* errorToString(Status status);

    using Folders = std::map<std::string, std::map<std::string, tidewheel::SyncFolderInfo>>;

    static constexpr const char* kStateFileName = "syncfolder_state.json";

    // Expiry is judged on the clock's wall time; the clock must outlive the
    // registry.
    explicit SyncFolderManager(const Clock& clock = Clock::real());
    SyncFolderManager(const SyncFolderManager&) = delete;
    SyncFolderManager& operator=(const SyncFolderManager&) = delete;

    // Stores the directory and loads the state file; always succeeds. A
    // file that exists but cannot be read is renamed aside (name +
    // ".unloaded-" + UTC time) before anything can be saved over it.
    Response init(const SyncFolderManagerParams& params);
    Status loadPersistentStateData();
    // Writes the state file when there are unsaved changes; false on failure,
    // with the changes kept for the next call.
    bool serializeData();

    // Every operation below returns false only with one of the registry's
    // refusal texts in errorMessage, which is untouched otherwise.
    bool addSyncFolder(const std::string& localUserId, const std::string& localPath, const std::string& localUser,
                       const std::string& remoteUid, const std::string& remoteUserId, const std::string& remoteUser,
                       const std::string& remotePath, const std::string& description, uint64_t expiryTime,
                       bool pull, bool sync, std::string& errorMessage);
    // The last three, when not null, replace the direction (remote watch
    // folders only), description and expiry time.
    bool updateSyncFolder(const std::string& localUserId, const std::string& localPath, const std::string& remoteUid,
                          const std::string& remoteUserId, const std::string& remotePath, bool pull, bool sync,
                          std::string& errorMessage, const int32_t* newDirection = nullptr,
                          const std::string* newDescription = nullptr, const uint64_t* newExpiryTime = nullptr);
    bool removeSyncFolder(const std::string& localUserId, const std::string& localPath, const std::string& remoteUid,
                          const std::string& remoteUserId, const std::string& remotePath, bool sync,
                          std::string& errorMessage);
    // False also when nothing matches (errorMessage untouched then).
    // checkUserWatch: whether the remote endpoint, user and path are paired
    // with the local folder at all, whatever the direction.
    bool findSyncFolder(const std::string& localUserId, const std::string& localPath, const std::string& remoteUid,
                        const std::string& remoteUserId, const std::string& remotePath, bool pull, bool sync,
                        bool checkUserWatch, std::string& errorMessage);
    // The token registry's delete-sync-folder callback; always true.
    bool removeSyncFolderByLocalUser(const std::string& localUserId);
    void resetSyncFolders();
    // Drops expired sync folders and empty watch folders; true when there
    // are changes to save, made now or earlier.
    bool garbageCollect();
    uint32_t syncFoldersCount();

    // Whether some user registered exactly this local path (byte-wise).
    static bool isWatchedFolder(const std::string& path);

    // Marks a path without a registry record (user key ""), for components
    // that are tested without one; removeWatchedFolder drops one such mark.
    static void addWatchedFolder(const std::string& localPath);
    static void removeWatchedFolder(const std::string& localPath);

private:
    friend struct SyncFolderManagerTestAccess;

    void markChangedLocked();
    static void unwatchOne(const std::string& localPath, const std::string& localUserId);
    // Fills mFolders from the parsed document (mMutex held); true when a
    // user key was stored in clear and must be sealed by the next save.
    bool readDocumentLocked(const q7::JsonNode& root);
    bool moveStateFileAside();

    std::string mStateDir;
    Mutex mMutex;
    bool mDirty = false;
    Folders mFolders;

    const Clock& mClock;
    // Bumped by every change, so a save that raced a change keeps mDirty.
    uint64_t mChanges = 0;
    Mutex mSaveMutex;
    // Set when an unreadable state file could not be moved aside: it is
    // never saved over.
    bool mKeepUnreadFile = false;

    static Mutex sWatchedFoldersMutex;
    static std::multimap<std::string, std::string> sWatchedFolders; // local path -> user key
};

} // namespace kz
