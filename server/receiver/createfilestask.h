// The per-transfer task that makes a receiving sub-transfer's files before
// data may be written into them, on its own "create files" thread: the data
// files first, in manifest order and at their full size (so a data file
// whose index is below completedCount() exists), then the empty files, then
// the empty directories. It then waits until the transfer is unlatched (all
// data has arrived) or aborted.
//
// So far the least form: no part-file renames, triggers or post-transfer
// actions, and no coordination between transfers through the
// synchronisation manager.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the state shared with the task's thread.
#pragma once

#include "server/transfer/filemanager.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kz {

class Manifest;
class ReceiverFileManager;
class ReceiverLifetimeManager;

// Serialises file creation between the transfers of one receiver. Nothing
// to coordinate yet.
class CreateFilesSyncManager {};

class CreateFilesTask {
public:
    using SyncManager = CreateFilesSyncManager;

    // Neither pointer is owned; both may be null.
    CreateFilesTask(SyncManager* syncManager, ReceiverLifetimeManager* lifetimeManager);
    // Aborts and joins.
    ~CreateFilesTask();
    CreateFilesTask(const CreateFilesTask&) = delete;
    CreateFilesTask& operator=(const CreateFilesTask&) = delete;

    // Starts the thread for manifest (not owned; outlives the task's work).
    // False when a previous start still runs or the thread cannot start.
    bool start(const Manifest* manifest, ReceiverFileManager* fileManager);
    // Actions completed so far; -1 after a failure.
    int64_t completedCount() const;
    // Data files, empty files and directories.
    uint64_t actionCount() const;
    DataStream::RetVal lastError() const;
    void suspend();
    void resume();
    void abort();
    void unlatchTransfer();
    void join();

    // A gate for tests: the thread completes at most limit actions, then
    // waits until the limit is raised; -1 (the default) means no limit.
    void setActionLimit(int64_t limit);

private:
    void run();
    // Waits while suspended or held at the gate; false when aborted.
    bool waitToAct(std::unique_lock<std::mutex>& lock);
    DataStream::RetVal createDataFile(uint64_t index);
    DataStream::RetVal createEmptyFile(uint64_t index);
    DataStream::RetVal createDirectory(uint64_t index);
    void fail(const DataStream::RetVal& status);

    SyncManager* mSyncManager;
    ReceiverLifetimeManager* mLifetimeManager;
    const Manifest* mManifest = nullptr;
    ReceiverFileManager* mFileManager = nullptr;

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::thread mThread;
    int64_t mCompleted = 0;
    uint64_t mActions = 0;
    DataStream::RetVal mLastError;
    bool mSuspended = false;
    bool mAborted = false;
    bool mUnlatched = false;
    int64_t mActionLimit = -1;
};

} // namespace kz
