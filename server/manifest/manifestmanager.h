// The store of created manifests: owners, references, user data, access
// checks, garbage collection and persistence in the state directory.
//
// Thread safety: one mutex guards both maps and every ManifestData's
// references, last access, dirty mark and user data. The scan writes the
// maker, the totals and the data record first and publishes the state last
// (release); readers use data() and the totals only after seeing a finished
// state. serializeData and loadPersistentStateData run on one thread at a
// time (the "serializer" thread, or start-up before it runs): they alone
// touch the saved ids. Files are written and ManifestData objects released
// after the mutex is dropped.
#pragma once

#include "arch/Clock.h"

#include "arch/Mutex.h"
#include "server/manifest/manifestmaker.h"
#include "server/runtime/id.h"
#include "server/runtime/response.h"
#include "server/transfer/filesystem.h"

#include <boost/atomic.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kz {

class Request;
class User;

class ManifestManager {
public:
    // One stored manifest. Shared by the store, transfers and tokens.
    class ManifestData : public boost::intrusive_ref_counter<ManifestData, boost::thread_safe_counter> {
    public:
        enum State : uint32_t {
            Pending = 0,
            Complete = 1,
            Error = 2,
        };

        // The result of the manifest's scan.
        struct Data {
            State state = Pending;
            std::string error;
            ManifestMaker maker;
        };

        ManifestData(const std::string& userName, uint32_t userId, const SharedTokenSessionId& tokenSession,
                     const std::string& manifestId, uint64_t now = 0);

        // "pending", "complete" or "error"; "unknown" for any other value.
        static const char* getStateString(State state);

        State state() const { return mState.load(boost::memory_order_acquire); }
        bool isProcessing() const { return state() == Pending; }
        bool isFinished() const { return state() != Pending; }

        // Null while the scan has no result.
        const Data* data() const { return isFinished() ? mData.get() : nullptr; }
        // Installs the scan's result, then publishes its state as the
        // manifest's state.
        void setData(std::unique_ptr<Data> data);

        uint64_t totalSize() const { return mTotalSize; }
        void setTotalSize(uint64_t bytes) { mTotalSize = bytes; }
        uint64_t totalFiles() const { return mTotalFiles; }
        void setTotalFiles(uint64_t files) { mTotalFiles = files; }

        const std::string& manifestId() const { return mManifestId; }
        const std::string& userName() const { return mUserName; }
        uint32_t userId() const { return mUserId; }
        const SharedTokenSessionId& tokenSession() const { return mTokenSession; }
        const SharedTokenSessionId& tokenSessionId() const { return mTokenSession; }

        // The fields below are guarded by the store's mutex; these readers
        // are for callers that hold it or own the only reference.
        const std::map<std::string, std::string>& userData() const { return mUserData; }
        uint32_t references() const { return mReferences; }
        uint64_t lastAccess() const { return mLastAccess; }
        bool dirty() const { return mDirty; }

    private:
        friend class ManifestManager;

        std::map<std::string, std::string> mUserData;
        std::string mUserName;
        uint32_t mUserId;
        SharedTokenSessionId mTokenSession;
        std::string mManifestId;
        boost::atomic<State> mState{Pending};
        std::unique_ptr<Data> mData;
        uint64_t mTotalSize = 0;
        uint64_t mTotalFiles = 0;
        uint32_t mReferences = 0;
        uint64_t mLastAccess = 0;
        bool mDirty = true;
        // Bumped on every change that makes the manifest dirty, so a save
        // clears the mark only when nothing changed while it wrote.
        uint64_t mVersion = 0;
    };

    using ManifestDataPtr = boost::intrusive_ptr<ManifestData>;

    enum ManifestPermission : uint32_t {
        PermissionDefault = 0,
        // A token user whose shared download token names the manifest.
        PermissionSharedToken = 1,
    };

    explicit ManifestManager(uint64_t instanceId, const Clock& clock = Clock::real());
    ~ManifestManager();
    ManifestManager(const ManifestManager&) = delete;
    ManifestManager& operator=(const ManifestManager&) = delete;

    // Sets the state directory to stateDirectory/"manifests" and loads it;
    // an empty path disables persistence. Always succeeds.
    Response init(const boost::filesystem::path& stateDirectory);

    // Registers a pending manifest and, when request is given, makes the
    // request's work its scan (processManifestRequest with copies of the
    // mappings and records); the caller queues it on the connection's
    // worker.
    Response createManifest(const boost::intrusive_ptr<User>& user,
                            const std::vector<ManifestMaker::FileMapping>& mappings,
                            const std::vector<ManifestMaker::FileData>& fileData, uint32_t symlinkOptions,
                            std::string* outId, uint32_t manifestFlags, Request* request);
    // The scan, on the worker thread: takes on the user's identity, fills
    // the manifest's maker from the mappings and then the records, and
    // returns the thread to the server's identity.
    Response processManifestRequest(const boost::intrusive_ptr<User>& user,
                                    const std::vector<ManifestMaker::FileMapping>& mappings,
                                    const std::vector<ManifestMaker::FileData>& fileData, uint32_t symlinkOptions,
                                    const ManifestDataPtr& data, uint32_t manifestFlags);

    Response getManifest(const boost::intrusive_ptr<User>& user, const std::string& id, ManifestDataPtr& out,
                         ManifestPermission permission);
    Response getManifestAddRef(const boost::intrusive_ptr<User>& user, const std::string& id,
                               ManifestDataPtr& out, ManifestPermission permission);
    Response addReference(const std::string& id);
    Response removeReference(const std::string& id);
    Response deleteManifest(const boost::intrusive_ptr<User>& user, const std::string& id);
    // A copy of the manifest's user data, taken under the store's lock, for
    // writing it while other connections may change it.
    std::map<std::string, std::string> userDataOf(const ManifestDataPtr& data);
    Response updateUserData(const boost::intrusive_ptr<User>& user, const std::string& id, const std::string& key,
                            const std::string& value, ManifestDataPtr& out);
    Response deleteUserData(const boost::intrusive_ptr<User>& user, const std::string& id, const std::string& key,
                            ManifestDataPtr& out);
    Response getManifestIds(const boost::intrusive_ptr<User>& user, std::vector<std::string>& out);
    static Response checkAccess(const boost::intrusive_ptr<User>& user, const ManifestDataPtr& data,
                                ManifestPermission permission);

    // True when at least one manifest was deleted.
    bool garbageCollect(uint32_t ageSeconds, bool force);
    // True on success or when nothing had to be written.
    bool serializeData();
    PrivateJsonFile::Status loadPersistentStateData(const boost::filesystem::path& directory);
    static PrivateJsonFile::Status loadManifestMakerData(const boost::filesystem::path& directory,
                                                         const std::string& id, ManifestMaker* maker);

    const boost::filesystem::path& stateDirectory() const { return mStateDirectory; }

private:
    using OwnerMap = std::multimap<uint32_t, std::pair<std::string, SharedTokenSessionId>>;

    uint64_t now() const;
    bool privAddManifest(const ManifestDataPtr& data);
    void privRemoveOwnerEntry(const std::string& id, const boost::intrusive_ptr<User>* user);
    void privAddReference(ManifestData& data);
    Response privRemoveReference(const std::string& id);
    void privMarkDirty(ManifestData& data);
    Response privFindChecked(const boost::intrusive_ptr<User>& user, const std::string& id,
                             ManifestPermission permission, ManifestDataPtr& out);

    const uint64_t mInstanceId;
    boost::atomic<uint64_t> mIdCounter{0};
    std::map<std::string, ManifestDataPtr> mManifests;
    OwnerMap mOwners;
    Mutex mMutex;
    boost::filesystem::path mStateDirectory;
    std::set<std::string> mSavedIds;
    const Clock* mClock;
};

} // namespace kz
