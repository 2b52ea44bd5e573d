// The per-sub-transfer task that prepares a receiving transfer's files on
// its own "create files" thread. It creates every data file at its full size
// before the data arrives (or, with part files, the part file in the hidden
// ".qivpart_<id>" directory beside the destination), then the empty files
// and the empty directories, in manifest order, publishing the number of
// finished steps in completedCount(): the receiving stream writes into data
// file n only while that count is above n. It then waits for the latch (all
// data written), moves the part files into place and raises the
// transfer-complete triggers.
//
// A resumed sub-transfer (the manifest carries block ranges this receiver
// already holds) reopens the data files that hold such blocks in place:
// never truncated, preallocated or moved aside, so that blocks counted as
// received are never lost.
//
// Thread safety: the counts, lastError, suspend, resume, abort and
// unlatchTransfer may be called from any thread; start and join belong to
// the owning stream's thread. mState and mCompletedCount are atomics;
// mLastError is written before the counter turns to -1 and read after it.
// The suspend mutex and the latch mutex are never held together.
#pragma once

#include "server/s3/filemanager.h"

#include "arch/Clock.h"
#include "arch/Mutex.h"
#include "arch/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kz {

class Manifest;
class ReceiverFileManager;
class ReceiverLifetimeManager;
struct SandboxPath;

// One per receive server, shared by the tasks of all its sub-transfers:
// one operation mutex per transfer id, so that the sub-transfers of one
// transfer never create a shared (split) file at the same time, and the
// shared files each transfer has created, so that the sets after the first
// write their share into the file in place instead of truncating it or
// refusing it as an existing file.
class CreateFilesSyncManager {
public:
    CreateFilesSyncManager() = default;
    CreateFilesSyncManager(const CreateFilesSyncManager&) = delete;
    CreateFilesSyncManager& operator=(const CreateFilesSyncManager&) = delete;

    // The transfer's mutex (made on first use), owned by the manager; every
    // call is matched by one relinquishTransferOpLock.
    Mutex& getTransferOpLock(const std::string& transferId);
    // The last reference destroys the mutex; an unknown id is ignored.
    void relinquishTransferOpLock(const std::string& transferId);
    // Entries held (for tests).
    size_t size() const;

    // A shared file this transfer has created (called under the transfer's
    // operation mutex).
    void markCreated(const std::string& transferId, const std::string& path);
    bool wasCreated(const std::string& transferId, const std::string& path) const;
    // The transfer has ended: its shared files are forgotten.
    void forgetCreated(const std::string& transferId);
    // Transfers with shared files remembered (for tests).
    size_t createdTransferCount() const;

private:
    struct Data {
        Mutex mutex;
        int32_t count = 0;
    };
    std::map<std::string, std::unique_ptr<Data>> mLocks;
    // Kept apart from mLocks: the sets of a transfer need not overlap in
    // time, and the lock entry goes with the last set that holds it.
    std::map<std::string, std::set<std::string>> mCreated;
    mutable Mutex mMutex;
};

class CreateFilesTask {
public:
    using SyncManager = CreateFilesSyncManager;
    using RetVal = DataStream::RetVal;

    enum State : int32_t { Running = 0, Suspended = 1, Aborted = 2 };

    // The count of a failed task.
    static constexpr int64_t kFailed = -1;
    // How long one wait for the latch lasts before the abort state is read
    // again: bounds how late an abort is seen while data is still arriving.
    static constexpr uint32_t kLatchSliceMs = 300;

    // Neither pointer is owned; the lifetime manager may be null (no
    // part-file registrations). The clock paces the latch waits.
    CreateFilesTask(SyncManager* syncManager, ReceiverLifetimeManager* lifetimeManager,
                    const Clock& clock = Clock::real());
    // Aborts and joins.
    ~CreateFilesTask();
    CreateFilesTask(const CreateFilesTask&) = delete;
    CreateFilesTask& operator=(const CreateFilesTask&) = delete;

    // The receiver instance whose initial block ranges apply to this
    // receiver (set before start; 0 until the receive server says).
    void setReceiverInstanceId(uint64_t instanceId) { mReceiverInstanceId = instanceId; }

    // Starts "create files" for manifest (not owned; outlives the task's
    // run). A second start while a thread exists is a fatal assertion.
    bool start(const Manifest* manifest, ReceiverFileManager* fileManager);
    void suspend();
    void resume();
    void abort();
    // Resumes and joins; does not abort: unlatch or abort first.
    void join();
    // All data of the sub-transfer has been written.
    void unlatchTransfer();

    uint64_t dataFileCount() const;
    uint64_t emptyFileCount() const;
    uint64_t fileCount() const;
    uint64_t partFileCount() const;
    uint64_t postTransferActionCount() const;
    uint64_t actionCount() const;
    // Finished steps; kFailed after a failure.
    int64_t completedCount() const { return static_cast<int64_t>(mCompletedCount.load()); }
    RetVal lastError() const;
    bool triggersEnabled() const { return mTriggersEnabled; }
    // Between a successful start and the end of the thread's work: files
    // may still be created and registered as pending.
    bool running() const { return mStarted.load() && !mEnded.load(); }
    // Called on the task's thread once its work has ended, so that the
    // owner acts on the end at once instead of at its next poll. Set before
    // start.
    void setEndWake(std::function<void()> wake) { mEndWake = std::move(wake); }

    static void initializeFileRights() {}

    // A gate for tests: the thread finishes at most limit creation steps,
    // then waits until the limit is raised; -1 (the default) means none.
    void setActionLimit(int64_t limit);
    // The same gate for every task of the process (tasks the test cannot
    // reach, inside a receive server); -1 lifts it. A held task looks at it
    // again every few milliseconds.
    static void setActionLimitForAllTasks(int64_t limit);
    // For tests, process-wide: called on every task's thread after its work
    // has ended (also after an abort), while running() still answers true;
    // an empty function removes it.
    static void setEndHookForAllTasks(std::function<void()> hook);
    // Fault injection under preallocation, process-wide, for tests: a
    // non-zero errno makes that call fail with it instead of running.
    static void setPreallocateFaults(int fallocateErrno, int ftruncateErrno);

private:
    int entry(const std::string& logPrefix);
    int32_t checkAlerts();
    RetVal createFiles();
    RetVal createEmptyFiles();
    RetVal createEmptyDirs();
    RetVal handlePartFiles();
    RetVal createFile(const std::string& path, uint64_t size, bool partFile, uint32_t overwriteMode,
                      uint32_t fileFlags);
    // A data file of a resumed sub-transfer that holds received blocks, or
    // a shared file another set of the transfer has created.
    RetVal openInPlace(const std::string& path, uint64_t size, bool partFile);
    // Creates or reopens data file index, a file shared with other sets when
    // shared is set (the caller holds the transfer's operation mutex).
    RetVal createDataFile(uint64_t index, bool partFiles, bool shared);
    RetVal handlePartFile(const std::string& partPath, const SandboxPath& destination, uint64_t size,
                          uint64_t mtime);
    void handleTransferStartedTrigger();
    // False when an abort ended the wait for the latch.
    bool handleTransferCompleteTrigger();

    bool holdsInitialBlocks(uint64_t index) const;
    bool hasLocalRoot() const;
    bool waitLatchSlice(std::unique_lock<Mutex>& lock);
    // With continue-on-error, codes 7 and 8 (only 8 when onlyIoErrors) are
    // recorded against the file and swallowed.
    bool continueAfter(RetVal& status, uint64_t index, bool onlyIoErrors);
    void fail(RetVal status);

    SyncManager* mSyncManager;
    ReceiverLifetimeManager* mLifetimeManager;
    const Clock* mClock;
    const Manifest* mManifest = nullptr;
    ReceiverFileManager* mFileManager = nullptr;
    Thread mCreateFilesTask;
    std::atomic<int32_t> mState{Running};
    ConditionVariable mSuspendCondition;
    Mutex mSuspendMutex;
    bool mSuspendRequested = false;
    std::atomic<int64_t> mActionLimit{-1};
    std::atomic<uint64_t> mCompletedCount{0};
    mutable Mutex mErrorMutex;
    RetVal mLastError;
    uint64_t mUnlatchedIndex = UINT64_MAX;
    ConditionVariable mLatchCondition;
    Mutex mLatchMutex;
    bool mTriggersEnabled = false;
    uint64_t mReceiverInstanceId = 0;
    uint64_t mLastActionCount = 0;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mEnded{false};
    std::function<void()> mEndWake;
};

} // namespace kz
