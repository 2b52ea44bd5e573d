/*
 * Creates a received transfer's destination files on a worker thread, then places its part files
 * as the transfer allows and queues its start and completion triggers. entry runs the phases in
 * item order (data files, empty files, empty directories, part files, completion trigger), and
 * each finished action adds one to mCompletedCount; fail stores the error for lastError and
 * replaces the count with kFailed. suspend, resume and abort change mState, which checkAlerts
 * reads before each action, while unlatchTransfer raises mUnlatchedIndex, which the part-file
 * phase and the completion trigger wait on. CreateFilesSyncManager gives the sets of one transfer
 * a shared lock per transfer and a record of the shared files already made. start needs a task
 * that is not running, and join clears the manifest and file manager afterwards.
 */
#include "server/receiver/createfilestask.h"

#include "server/manifest/manifest.h"
#include "server/manifest/manifestaudit.h"
#include "server/receiver/receiverlifetimemanager.h"
#include "server/runtime/logoutput.h"
#include "server/runtime/triggermanager.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/JsonWriter.h"
#include "arch/LogPrefix.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace kz {

namespace {

using RetVal = DataStream::RetVal;
namespace fs = boost::filesystem;

// Bits of the manifest's flags() as this file tests them: no data skips all file work in entry,
// and completion event skips creation, the start trigger and picks which part files move.
constexpr uint32_t kFlagNoData = 0x1;
constexpr uint32_t kFlagCompletionEvent = 0x10;
// Completion rule makes every part file move. Preserve mtime stamps part files, and sends empty
// files through part files. Keep newer drops incoming files older than the target.
constexpr uint32_t kFlagCompletionRule = 0x20;
constexpr uint32_t kFlagPreserveMtime = 0x40;
constexpr uint32_t kFlagKeepNewer = 0x80;
// "No index yet" for latch positions: handleTransferCompleteTrigger waits while mUnlatchedIndex
// still equals it, and handlePartFiles starts lastSeen at it.
constexpr uint64_t kUnset = UINT64_MAX;
// backupPathOf appends this and the transfer id, so "a.txt" of transfer "T1" is backed up as
// "a.txt.qivbak_T1".
constexpr const char* kBackupInfix = ".qivbak_";
// removeEmptyPartDirectory only removes a parent directory whose name contains this.
constexpr const char* kPartInfix = ".qivpart_";

// When nonzero, preallocateFile acts as if fallocate failed with this errno. sFtruncateFault does
// the same for the ftruncate fallback. Both are set through setPreallocateFaults.
std::atomic<int> sFallocateFault{0};
// Negative means no limit. setActionLimitForAllTasks does not notify, so checkAlerts polls this
// every 5 ms.
std::atomic<int64_t> sActionLimitForAllTasks{-1};
std::atomic<int> sFtruncateFault{0};
// The hook is copied under this mutex before each call, so it can be replaced while tasks are
// running.
Mutex sEndHookMutex;
std::function<void()> sEndHook;

bool isS3(const SandboxPath& path) {
    // A path with no sandbox root counts as local.
    return path.sandboxRoot && path.sandboxRoot->type == SandboxMapping::Path::S3;
}

// The file's full size reserved up front, so block writes never extend it.
// A file system without fallocate gets ftruncate instead.
bool preallocateFile(int fd, uint64_t size, std::string* reason) {
    // Nothing to reserve for an empty file, and fallocate rejects a zero length.
    if (size == 0) return true;
    int result;
    // Retried while interrupted by a signal (EINTR). Any other failure falls through to ftruncate.
    do {
        const int fault = sFallocateFault.load();
        if (fault != 0) {
            errno = fault;
            result = -1;
        } else {
            result = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
        }
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    do {
        const int fault = sFtruncateFault.load();
        if (fault != 0) {
            errno = fault;
            result = -1;
        } else {
            result = ::ftruncate(fd, static_cast<off_t>(size));
        }
    } while (result != 0 && errno == EINTR);
    // The reason reported is the errno of the ftruncate attempt, not of fallocate.
    if (result == 0) return true;
    *reason = q7::errnoString(errno);
    return false;
}

RetVal createDirectoryTree(const fs::path& path) {
    // A file at the top of a relative path has an empty parent, and there is nothing to create.
    if (path.empty()) return RetVal();
    try {
        boost::system::error_code code;
        fs::create_directories(path, code);
        if (code) return RetVal(DataStream::FileIOError, "Failed to create directory: " + code.message());
        // Also fails when the path exists but is not a directory.
        if (!fs::is_directory(path, code)) return RetVal(DataStream::FileIOError, "Failed to create directory");
    } catch (...) {
        return RetVal(DataStream::FileIOError, "Failed to create directory");
    }
    return RetVal();
}

std::string partPathOf(const fs::path& destination, const std::string& suffix) {
    // The part directory sits beside the destination: "/d/a.txt" with suffix "S" gives
    // "/d/S/a.txt".
    return destination.parent_path().string() + "/" + suffix + "/" + destination.filename().string();
}

std::string backupPathOf(const std::string& destination, const std::string& transferId) {
    return destination + kBackupInfix + transferId;
}

bool pathExists(const std::string& path) {
    struct stat status {};
    // lstat, so a dangling symlink still counts as existing.
    return ::lstat(path.c_str(), &status) == 0;
}

// The inputs every trigger reports: the items' user-visible and resolved
// paths in item order (data files, empty files, empty directories).
struct TriggerItems {
    std::vector<std::string> input;
    std::vector<std::string> output;
};

// Built in item order, which matches the item indices used elsewhere (data files from 0, empty
// files from dataFileCount()).
TriggerItems triggerItems(const Manifest& manifest) {
    TriggerItems items;
    auto add = [&items](const SandboxPath& path) {
        items.input.push_back(path.userPath.string());
        items.output.push_back(path.resolvedPath.string());
    };
    for (const Manifest::FileData& file : manifest.fileDataList()) add(file.path);
    for (const SandboxPath& path : manifest.emptyFileList()) add(path);
    for (const SandboxPath& path : manifest.emptyDirList()) add(path);
    return items;
}

// A null resumed leaves out the "resumed" key. The start trigger passes it, and the completion
// JSON does not.
std::string triggerJson(const Manifest& manifest, const TriggerItems& items, const bool* resumed) {
    q7::json::Writer writer;
    writer.StartObject();
    writer.Key("inputFiles");
    writer.StartArray();
    // Lengths are passed explicitly, so a path is written whole even with embedded NUL bytes.
    for (const std::string& path : items.input) writer.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
    writer.EndArray();
    writer.Key("outputFiles");
    writer.StartArray();
    for (const std::string& path : items.output)
        writer.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
    writer.EndArray();
    writer.Key("userData");
    writer.StartObject();
    for (const auto& [key, value] : manifest.transferUserData()) {
        writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
        writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    if (resumed) {
        writer.Key("resumed");
        writer.Bool(*resumed);
    }
    writer.EndObject();
    return writer.string();
}

} // namespace

// ---- SyncManager ------------------------------------------------------

Mutex& CreateFilesSyncManager::getTransferOpLock(const std::string& transferId) {
    std::lock_guard<Mutex> lock(mMutex);
    // operator[] creates the entry on first use. count is the number of callers holding the mutex
    // reference, and the unique_ptr keeps that reference valid until the last of them
    // relinquishes.
    std::unique_ptr<Data>& data = mLocks[transferId];
    if (!data) data = std::make_unique<Data>();
    ++data->count;
    return data->mutex;
}

// Must follow each getTransferOpLock, after unlocking. An unknown id is ignored, and the entry is
// erased when its last holder leaves.
void CreateFilesSyncManager::relinquishTransferOpLock(const std::string& transferId) {
    std::lock_guard<Mutex> lock(mMutex);
    auto found = mLocks.find(transferId);
    if (found == mLocks.end()) return;
    if (--found->second->count <= 0) mLocks.erase(found);
}

size_t CreateFilesSyncManager::size() const {
    std::lock_guard<Mutex> lock(mMutex);
    return mLocks.size();
}

// Records that a set of this transfer made the shared file at path. The record lasts until
// forgetCreated.
void CreateFilesSyncManager::markCreated(const std::string& transferId, const std::string& path) {
    std::lock_guard<Mutex> lock(mMutex);
    mCreated[transferId].insert(path);
}

bool CreateFilesSyncManager::wasCreated(const std::string& transferId, const std::string& path) const {
    std::lock_guard<Mutex> lock(mMutex);
    auto found = mCreated.find(transferId);
    return found != mCreated.end() && found->second.count(path) != 0;
}

// entry calls this once the final transfer has succeeded.
void CreateFilesSyncManager::forgetCreated(const std::string& transferId) {
    std::lock_guard<Mutex> lock(mMutex);
    mCreated.erase(transferId);
}

size_t CreateFilesSyncManager::createdTransferCount() const {
    std::lock_guard<Mutex> lock(mMutex);
    return mCreated.size();
}

// ---- Task -------------------------------------------------------------

void CreateFilesTask::setActionLimitForAllTasks(int64_t limit) { sActionLimitForAllTasks.store(limit); }

// Runs on each task's thread after entry returns and before mEnded is set.
void CreateFilesTask::setEndHookForAllTasks(std::function<void()> hook) {
    std::lock_guard<Mutex> lock(sEndHookMutex);
    sEndHook = std::move(hook);
}

// Zero restores real behaviour. A nonzero errno makes that step of preallocateFile fail.
void CreateFilesTask::setPreallocateFaults(int fallocateErrno, int ftruncateErrno) {
    sFallocateFault = fallocateErrno;
    sFtruncateFault = ftruncateErrno;
}

// Whether triggers fire is fixed when the task is built, by whether the trigger manager runs then.
CreateFilesTask::CreateFilesTask(SyncManager* syncManager, ReceiverLifetimeManager* lifetimeManager,
                                 const Clock& clock)
    : mSyncManager(syncManager),
      mLifetimeManager(lifetimeManager),
      mClock(&clock),
      mTriggersEnabled(TriggerManager::get()->isRunning()) {}

CreateFilesTask::~CreateFilesTask() {
    // Abort wakes every wait, so join returns and the thread never outlives this object.
    abort();
    join();
}

bool CreateFilesTask::start(const Manifest* manifest, ReceiverFileManager* fileManager) {
    // Precondition: no task thread is running yet.
    Q7_ASSERT(!mCreateFilesTask.isValid());
    // A null manifest is refused before any state changes.
    if (!manifest) return false;
    {
        std::lock_guard<Mutex> lock(mErrorMutex);
        mLastError = RetVal();
    }
    mManifest = manifest;
    mFileManager = fileManager;
    // Snapshot taken so actionCount can still answer after join clears mManifest.
    mLastActionCount = actionCount();
    // The caller's log prefix is captured here and applied again on the worker thread in entry.
    const std::string prefix = logGetPrefix();
    mEnded.store(false);
    mStarted.store(true);
    if (!mCreateFilesTask.run(
            [this, prefix] {
                const int result = entry(prefix);
                std::function<void()> hook;
                {
                    std::lock_guard<Mutex> lock(sEndHookMutex);
                    hook = sEndHook;
                }
                if (hook) hook();
                // mEnded turns true only after the hook has run, and mEndWake is called after
                // that.
                mEnded.store(true);
                if (mEndWake) mEndWake();
                return result;
            },
            "create files")) {
        // The thread did not start: the task returns to its unstarted state.
        mStarted.store(false);
        mManifest = nullptr;
        mFileManager = nullptr;
        return false;
    }
    return true;
}

void CreateFilesTask::suspend() {
    {
        // Flag and state change under one lock, so checkAlerts never sees Suspended without the
        // flag. From any state but Running, the request is dropped.
        std::lock_guard<Mutex> lock(mSuspendMutex);
        mSuspendRequested = true;
        int32_t running = Running;
        if (!mState.compare_exchange_strong(running, Suspended)) mSuspendRequested = false;
    }
    // A thread waiting in a latch slice wakes, reaches checkAlerts and parks there.
    std::lock_guard<Mutex> lock(mLatchMutex);
    mLatchCondition.notifyOne();
}

void CreateFilesTask::resume() {
    int32_t suspended = Suspended;
    // Only a suspended task resumes; an aborted one stays aborted.
    if (!mState.compare_exchange_strong(suspended, Running)) return;
    std::lock_guard<Mutex> lock(mSuspendMutex);
    if (mSuspendRequested) {
        mSuspendRequested = false;
        mSuspendCondition.notifyAll();
    }
}

void CreateFilesTask::abort() {
    // Aborted before the suspended thread is let go: woken while the state
    // still said running, it would create one more file for a transfer
    // that is being abandoned.
    mState.store(Aborted);
    {
        // Also wakes a thread held at the test gate.
        std::lock_guard<Mutex> lock(mSuspendMutex);
        // Releases a thread parked in checkAlerts, which then reads Aborted.
        mSuspendRequested = false;
        mSuspendCondition.notifyAll();
    }
    // Cuts short a latch wait, so handlePartFiles and handleTransferCompleteTrigger notice the
    // abort.
    std::lock_guard<Mutex> lock(mLatchMutex);
    mLatchCondition.notifyOne();
}

void CreateFilesTask::join() {
    // Never started, or already joined: nothing to wait for.
    if (!mCreateFilesTask.isValid()) return;
    // A suspended thread would never finish, so it is released first. Without an earlier abort,
    // the task runs on to the end.
    resume();
    mCreateFilesTask.join();
    // From here on actionCount falls back to mLastActionCount.
    mManifest = nullptr;
    mFileManager = nullptr;
}

void CreateFilesTask::unlatchTransfer() {
    if (!mManifest) return;
    // Releases every post-transfer action at once. With 3 part files and triggers enabled, actions
    // is 4 and the index becomes 3. handlePartFiles clips that to 2, and the completion trigger
    // needs at least 3.
    const uint64_t actions = postTransferActionCount();
    if (actions == 0) return;
    std::lock_guard<Mutex> lock(mLatchMutex);
    mUnlatchedIndex = actions - 1;
    mLatchCondition.notifyOne();
}

// Negative turns the limit off. The waiters in checkAlerts are woken to reread it.
void CreateFilesTask::setActionLimit(int64_t limit) {
    std::lock_guard<Mutex> lock(mSuspendMutex);
    mActionLimit = limit;
    mSuspendCondition.notifyAll();
}

uint64_t CreateFilesTask::dataFileCount() const {
    Q7_ASSERT(mManifest);
    return mManifest->fileDataList().size();
}

uint64_t CreateFilesTask::emptyFileCount() const {
    Q7_ASSERT(mManifest);
    return mManifest->emptyFileList().size();
}

uint64_t CreateFilesTask::fileCount() const {
    Q7_ASSERT(mManifest);
    return dataFileCount() + emptyFileCount() + mManifest->emptyDirList().size();
}

// Only data files have part files, and only when the manifest handles them.
uint64_t CreateFilesTask::partFileCount() const {
    Q7_ASSERT(mManifest);
    return mManifest->shouldHandlePartFiles() ? dataFileCount() : 0;
}

uint64_t CreateFilesTask::postTransferActionCount() const {
    // The extra action is the completion trigger.
    return partFileCount() + (mTriggersEnabled ? 1 : 0);
}

uint64_t CreateFilesTask::actionCount() const {
    // Still known after join, for the stream's final progress.
    if (!mManifest) return mLastActionCount;
    // For example, 2 data files, 1 empty file, 1 directory, part files and triggers give 4 + 2 + 1
    // = 7.
    return fileCount() + postTransferActionCount();
}

DataStream::RetVal CreateFilesTask::lastError() const {
    (void)mCompletedCount.load();
    std::lock_guard<Mutex> lock(mErrorMutex);
    return mLastError;
}

// Gates each action: it parks while suspended, then while the per-task limit and then the global
// limit say the completed count has reached them. It returns Aborted if the state turns aborted,
// and Running otherwise.
int32_t CreateFilesTask::checkAlerts() {
    int32_t state = mState.load();
    while (state == Suspended) {
        {
            std::unique_lock<Mutex> lock(mSuspendMutex);
            while (mSuspendRequested) mSuspendCondition.wait(mSuspendMutex, -1);
        }
        state = mState.load();
    }
    if (state != Aborted && mActionLimit.load() >= 0) {
        std::unique_lock<Mutex> lock(mSuspendMutex);
        // With mActionLimit 2 and 2 actions done, this blocks until setActionLimit raises or
        // disables the limit, or the task is aborted.
        while (mActionLimit >= 0 && static_cast<int64_t>(mCompletedCount.load()) >= mActionLimit &&
               mState.load() != Aborted)
            mSuspendCondition.wait(mSuspendMutex, -1);
        state = mState.load();
    }
    if (state != Aborted && sActionLimitForAllTasks.load() >= 0) {
        std::unique_lock<Mutex> lock(mSuspendMutex);
        for (;;) {
            const int64_t limit = sActionLimitForAllTasks.load();
            if (limit < 0 || static_cast<int64_t>(mCompletedCount.load()) < limit || mState.load() == Aborted) break;
            // Short timed waits, because a change to the global limit sends no notification.
            mSuspendCondition.wait(mSuspendMutex, 5);
        }
        state = mState.load();
    }
    return state == Aborted ? Aborted : Running;
}

bool CreateFilesTask::hasLocalRoot() const {
    // True as soon as any item is outside S3. With none, entry skips all file work.
    for (const Manifest::FileData& file : mManifest->fileDataList())
        if (!isS3(file.path)) return true;
    for (const SandboxPath& path : mManifest->emptyFileList())
        if (!isS3(path)) return true;
    for (const SandboxPath& path : mManifest->emptyDirList())
        if (!isS3(path)) return true;
    return false;
}

// The file's bytes in the transfer stream run from streamPosition for size - startOffset bytes,
// cut at the manifest size. This checks whether any already-received (inclusive) block range
// covers them, in which case the file must be reopened rather than recreated.
bool CreateFilesTask::holdsInitialBlocks(uint64_t index) const {
    if (!mManifest->hasInitialBlockRanges()) return false;
    const Manifest::FileData& file = mManifest->fileDataList()[index];
    const uint64_t first = file.streamPosition;
    const uint64_t end = std::min(file.streamPosition + (file.size - file.startOffset), mManifest->size());
    // No bytes in this stream, so no blocks to hold.
    if (end <= first) return false;
    const uint64_t firstBlock = first / FileManager::kBlockSize;
    // Were the block size 4, a 6-byte file at stream position 10 would cover bytes 10..15, so
    // blocks 2..3.
    const uint64_t lastBlock = (end - 1) / FileManager::kBlockSize;
    for (const BlockRange& range : mManifest->initialBlockRanges(mReceiverInstanceId).getRanges()) {
        if (range.startBlock <= lastBlock && range.endBlock >= firstBlock) return true;
    }
    return false;
}

bool CreateFilesTask::continueAfter(RetVal& status, uint64_t index, bool onlyIoErrors) {
    // Skipping only happens when the file manager allows it. The error is then recorded against
    // the item's index, and the caller moves on.
    if (!mFileManager || !mFileManager->skipFilesWithErrors()) return false;
    const bool io = status.code == DataStream::FileIOError;
    const bool changed = status.code == DataStream::FileChanged;
    // I/O errors always qualify. A changed file qualifies unless onlyIoErrors is set.
    if (!io && !(changed && !onlyIoErrors)) return false;
    status.fileIndex = index;
    mFileManager->recordWriteError(index, io ? FileManager::FileUnwritable : FileManager::FileChangedWhileWritten,
                                   status);
    return true;
}

// The count at failure is the failing action's index. In the part-file phase that count includes
// every item, so it is reduced to a data-file index: with 5 items, part file 2 fails at count 7,
// giving 2.
void CreateFilesTask::fail(RetVal status) {
    uint64_t detail = mCompletedCount.load();
    const uint64_t files = fileCount();
    if (partFileCount() != 0 && detail >= files) detail -= files;
    status.fileIndex = detail;
    {
        std::lock_guard<Mutex> lock(mErrorMutex);
        mLastError = status;
    }
    // The error is stored before the count turns to kFailed, so a reader that sees kFailed finds
    // the error.
    mCompletedCount.store(static_cast<uint64_t>(kFailed));
}

int CreateFilesTask::entry(const std::string& logPrefix) {
    LogPrefix prefix(logPrefix);
    audit::recvTransferStarted(*mManifest);
    handleTransferStartedTrigger();

    const uint32_t flags = mManifest->flags();
    // Nothing to write locally: creation and part-file actions count as done, and only the
    // completion trigger remains.
    if ((flags & kFlagNoData) || !hasLocalRoot()) {
        mCompletedCount.store(fileCount() + partFileCount());
        if (!handleTransferCompleteTrigger()) fail(RetVal(DataStream::Aborted));
        // Always returns 0. The outcome is read through lastError and the completed count.
        return 0;
    }

    RetVal status;
    const boost::intrusive_ptr<User> user = mManifest->getUser();
    // A manifest without a user only comes from callers that build one by
    // hand; those files are made with the server's identity.
    if (user) {
        // The thread takes on the transfer user's privileges. If that fails, every file phase is
        // skipped and the task fails with NoUserPermissions.
        User::allowDowngrade();
        if (!user->downgradePrivilege()) status = RetVal(DataStream::NoUserPermissions);
    }
    if (status.code == DataStream::Success) {
        if (flags & kFlagCompletionEvent) {
            // Under a completion event no files are created here: those actions only count as
            // done, and the part-file phase decides what moves.
            mCompletedCount.store(fileCount());
        } else {
            // Local part files are registered under the cancel token before any is created.
            // handlePartFiles completes them once all are placed.
            if ((mManifest->partFileFlags() & 1) && !mManifest->cancelToken().empty() && mLifetimeManager) {
                std::vector<std::string> paths;
                for (const Manifest::FileData& file : mManifest->fileDataList())
                    if (!isS3(file.path)) paths.push_back(file.writePath);
                if (!paths.empty())
                    mLifetimeManager->addPendingFiles(mManifest->cancelToken(), user, mManifest->transferId(),
                                                      std::move(paths));
            }
            status = createFiles();
            if (status.code == DataStream::Success) status = createEmptyFiles();
            if (status.code == DataStream::Success) status = createEmptyDirs();
        }
    }
    // Part files are handled only after every creation phase has succeeded.
    if (status.code == DataStream::Success) status = handlePartFiles();
    if (status.code == DataStream::Success && !handleTransferCompleteTrigger()) status = RetVal(DataStream::Aborted);
    if (status.code != DataStream::Success) fail(status);
    // The transfer has ended: no set of it opens its shared files again.
    if (status.code == DataStream::Success && mSyncManager && mManifest->isFinalTransfer())
        mSyncManager->forgetCreated(mManifest->transferId());
    // Undoes the downgrade done for this user.
    if (user) User::upgradeThread();
    return 0;
}

DataStream::RetVal CreateFilesTask::createFiles() {
    const auto& files = mManifest->fileDataList();
    const bool partFiles = (mManifest->partFileFlags() & 1) != 0;
    for (uint64_t index = 0; index < files.size(); ++index) {
        if (checkAlerts() == Aborted) return RetVal(DataStream::Aborted);
        const Manifest::FileData& file = files[index];
        if (!isS3(file.path)) {
            // A file is shared when this is a set of a transfer and the file starts before this
            // set's data or runs past this set's stream. Its creation is then serialized with the
            // other sets of the same transfer.
            const bool shared = mManifest->getSetSize() != 0 &&
                                (file.startOffset != 0 || file.streamPosition + file.size > mManifest->size());
            Mutex* opLock = nullptr;
            if (shared && mSyncManager) {
                opLock = &mSyncManager->getTransferOpLock(mManifest->transferId());
                opLock->lock();
            }
            RetVal status = createDataFile(index, partFiles, opLock != nullptr);
            if (opLock) {
                opLock->unlock();
                mSyncManager->relinquishTransferOpLock(mManifest->transferId());
            }
            // An error ends the phase unless continueAfter records it and lets the walk go on.
            if (status.code != DataStream::Success && !continueAfter(status, index, false)) return status;
        }
        // Counted for S3 items and recorded errors too, so the count stays equal to the next
        // item's index.
        mCompletedCount.fetch_add(1);
    }
    return RetVal();
}

DataStream::RetVal CreateFilesTask::createDataFile(uint64_t index, bool partFiles, bool shared) {
    const Manifest::FileData& file = mManifest->fileDataList()[index];
    // Some of this file's blocks have already been received (a resume), so it must exist with its
    // size and is never truncated.
    if (holdsInitialBlocks(index)) {
        RetVal status = openInPlace(file.writePath, file.size, partFiles);
        if (shared && status.code == DataStream::Success)
            mSyncManager->markCreated(mManifest->transferId(), file.writePath);
        return status;
    }
    const uint32_t mode = mManifest->overwriteMode();
    if (shared && !partFiles) {
        // Another set of this transfer made the file and may have written
        // its share already: truncating it would lose that share, creating
        // it exclusively would refuse it. (A part file of the right size is
        // kept by createFile anyway.)
        if (mSyncManager->wasCreated(mManifest->transferId(), file.writePath))
            return openInPlace(file.writePath, file.size, false);
        // Under "always overwrite" a file of exactly this size is kept as it
        // is: every byte of it is written by the transfer's sets, and it may
        // hold the shares of sets that ended before a restart.
        struct stat existing {};
        if (mode == Manifest::OverwriteAlways && ::stat(file.writePath.c_str(), &existing) == 0 &&
            S_ISREG(existing.st_mode) && static_cast<uint64_t>(existing.st_size) == file.size) {
            RetVal status = openInPlace(file.writePath, file.size, false);
            if (status.code == DataStream::Success) mSyncManager->markCreated(mManifest->transferId(), file.writePath);
            return status;
        }
    }
    // The usual path: created according to the overwrite mode. A shared file is marked, so later
    // sets reopen it.
    RetVal status = createFile(file.writePath, file.size, partFiles, mode, mManifest->fileFlagsFromIndex(index));
    if (shared && status.code == DataStream::Success) mSyncManager->markCreated(mManifest->transferId(), file.writePath);
    return status;
}

DataStream::RetVal CreateFilesTask::openInPlace(const std::string& path, uint64_t size, bool partFile) {
    const char* unexpected = partFile ? "Part file has unexpected size." : "File has unexpected size.";
    File file;
    // A file that cannot be reopened is reported as changed, like one of the wrong size.
    if (!file.open(path, File::kWrite, File::kOpenExisting)) {
        Q7_ERROR("%s %s cannot be reopened in place: %s", partFile ? "Part file" : "File", path.c_str(),
                 File::getLastErrorMsg().c_str());
        return RetVal(DataStream::FileChanged, unexpected);
    }
    struct stat status {};
    if (::fstat(file.handle(), &status) != 0)
        return RetVal(DataStream::FileIOError, "Failed to access file: " + File::getLastErrorMsg());
    // Anything but a regular file of exactly the expected size counts as changed.
    if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != size) {
        Q7_ERROR("%s %s exists but has an incorrect size. Expected size %lu; actual size %lu",
                 partFile ? "Part file" : "File", path.c_str(), static_cast<unsigned long>(size),
                 static_cast<unsigned long>(status.st_size));
        return RetVal(DataStream::FileChanged, unexpected);
    }
    if (logFileCreate()) Q7_INFO("Reopened file %s in place; size %lu", path.c_str(), static_cast<unsigned long>(size));
    return RetVal();
}

DataStream::RetVal CreateFilesTask::createFile(const std::string& path, uint64_t size, bool partFile,
                                               uint32_t overwriteMode, uint32_t fileFlags) {
    if (logFileCreate())
        Q7_INFO("Trying to create file '%s'; size %lu", path.c_str(), static_cast<unsigned long>(size));
    // Executable files are requested as 0777 and others as 0666. The process umask still applies.
    const int permissions = (fileFlags & Manifest::FileFlags_Executable) ? 0777 : 0666;
    std::string reason;
    File file;

    // Part files live under the part directory, which is created first. An existing part file of
    // the right size is kept as it is, for a resume.
    if (partFile) {
        RetVal made = createDirectoryTree(fs::path(path).parent_path());
        if (made.code != DataStream::Success) return made;
        if (!file.open(path, File::kWrite, File::kOpenOrCreate, 0, permissions))
            return RetVal(DataStream::FileIOError, "Failed to open file: " + File::getLastErrorMsg());
        uint64_t existing = 0;
        if (!file.size(&existing))
            return RetVal(DataStream::FileIOError, "Failed to access file: " + File::getLastErrorMsg());
        // An existing empty part file falls through to preallocation, which does nothing when the
        // size is zero.
        if (existing != 0 && existing == size) return RetVal();
        if (existing != 0) {
            Q7_ERROR("Part file %s exists but has an incorrect size. Expected size %lu; actual size %lu", path.c_str(),
                     static_cast<unsigned long>(size), static_cast<unsigned long>(existing));
            return RetVal(DataStream::FileChanged, "Part file has unexpected size.");
        }
        if (!preallocateFile(file.handle(), size, &reason)) {
            file.close();
            // A part file that cannot be reserved is removed, even one that existed empty.
            deleteFile(path);
            return RetVal(DataStream::FileIOError, "Failed to preallocate file: " + reason);
        }
        return RetVal();
    }

    // Always truncates an existing file. Every other mode creates a new file and fails if one
    // exists, which the branches below handle.
    const File::OpenMode openMode =
        overwriteMode == Manifest::OverwriteAlways ? File::kCreateTruncate : File::kCreateNew;
    // Only a missing parent directory is retried, once, after the directory tree is created.
    if (!file.open(path, File::kWrite, openMode, 0, permissions) && file.openStatus() == File::kNotFound) {
        RetVal made = createDirectoryTree(fs::path(path).parent_path());
        if (made.code != DataStream::Success) return made;
        file.close();
        file.open(path, File::kWrite, openMode, 0, permissions);
    }
    bool reopenedExisting = false;
    // Same-size mode reopens the existing file without truncating it, and its size is checked
    // below.
    if (!file.isOpen() && overwriteMode == Manifest::OverwriteSameSize && file.openStatus() == File::kExists) {
        reopenedExisting = file.open(path, File::kWrite, File::kOpenExisting);
    } else if (!file.isOpen() && overwriteMode == Manifest::OverwriteBackup) {
        const std::string backup = backupPathOf(path, mManifest->transferId());
        if (pathExists(backup)) {
            // A backup under this transfer's id holds the user's previous
            // version, kept by an earlier attempt: the destination is this
            // transfer's own output and is rewritten, never moved over it.
            if (file.openStatus() == File::kExists)
                file.open(path, File::kWrite, File::kCreateTruncate, 0, permissions);
        } else if (file.openStatus() == File::kExists || file.openStatus() == File::kAccessDenied) {
            // Once only: a second round would move whatever reappeared over
            // the backup just made.
            std::string error;
            if (!renameAndReplaceFile(path, backup, error))
                return RetVal(DataStream::FileIOError, "Failed to backup existing file: " + error);
            // The old file has been moved aside, so the destination is created fresh.
            file.open(path, File::kWrite, File::kCreateNew, 0, permissions);
        }
    }
    // Any case still unopened fails here, such as "never overwrite" meeting an existing file.
    if (!file.isOpen()) return RetVal(DataStream::FileIOError, "Failed to create file: " + File::getLastErrorMsg());

    if (reopenedExisting) {
        uint64_t existing = 0;
        if (!file.size(&existing))
            return RetVal(DataStream::FileIOError, "Failed to access file: " + File::getLastErrorMsg());
        // An existing file of the right size is kept and not preallocated.
        if (existing == size) {
            if (logFileCreate())
                Q7_INFO("Created file %s; size %lu; File already exists and will be overwritten.", path.c_str(),
                        static_cast<unsigned long>(size));
            return RetVal();
        }
        // An existing empty file goes on to be preallocated to the full size. Any other size
        // counts as changed.
        if (existing != 0) {
            Q7_ERROR("File %s exists but has an incorrect size. Expected size %lu; actual size %lu", path.c_str(),
                     static_cast<unsigned long>(size), static_cast<unsigned long>(existing));
            return RetVal(DataStream::FileChanged, "File has unexpected size.");
        }
    }
    if (!preallocateFile(file.handle(), size, &reason)) {
        file.close();
        // A file reopened in same-size mode belongs to the user and is not deleted.
        if (!reopenedExisting) deleteFile(path);
        return RetVal(DataStream::FileIOError, "Failed to preallocate file: " + reason);
    }
    if (logFileCreate()) {
        if (reopenedExisting) {
            Q7_INFO("Created file %s; size %lu; File already exists and will be overwritten.", path.c_str(),
                    static_cast<unsigned long>(size));
        } else {
            Q7_INFO("Created file %s; size %lu", path.c_str(), static_cast<unsigned long>(size));
        }
    }
    return RetVal();
}

DataStream::RetVal CreateFilesTask::createEmptyFiles() {
    const auto& files = mManifest->emptyFileList();
    const auto& times = mManifest->emptyFileMtimeList();
    // Empty files take item indices right after the data files.
    const uint64_t first = dataFileCount();
    const bool partFiles = (mManifest->partFileFlags() & 1) != 0;
    const uint32_t mode = mManifest->overwriteMode();
    for (uint64_t i = 0; i < files.size(); ++i) {
        const uint64_t index = first + i;
        if (checkAlerts() == Aborted) return RetVal(DataStream::Aborted);
        const SandboxPath& path = files[i];
        if (!isS3(path)) {
            const uint32_t fileFlags = mManifest->fileFlagsFromIndex(index);
            RetVal status;
            // With part files and preserve mtime, an empty file is made as a part file and placed
            // at once, so it gets its time. A missing time entry counts as 0.
            if (partFiles && (mManifest->flags() & kFlagPreserveMtime)) {
                const std::string partPath = partPathOf(path.resolvedPath, mManifest->partFileSuffix());
                status = createFile(partPath, 0, true, mode, fileFlags);
                if (status.code == DataStream::Success)
                    status = handlePartFile(partPath, path, 0, i < times.size() ? times[i] : 0);
            } else {
                // "Never overwrite" becomes same-size here, so an existing empty file is accepted
                // while a non-empty one counts as changed.
                status = createFile(path.resolvedPath.string(), 0, false,
                                    mode == Manifest::OverwriteNever ? Manifest::OverwriteSameSize : mode, fileFlags);
            }
            if (status.code != DataStream::Success && !continueAfter(status, index, false)) return status;
        }
        mCompletedCount.fetch_add(1);
    }
    return RetVal();
}

DataStream::RetVal CreateFilesTask::createEmptyDirs() {
    const auto& dirs = mManifest->emptyDirList();
    // Directories take item indices after all files.
    const uint64_t first = dataFileCount() + emptyFileCount();
    for (uint64_t i = 0; i < dirs.size(); ++i) {
        const uint64_t index = first + i;
        if (checkAlerts() == Aborted) return RetVal(DataStream::Aborted);
        const SandboxPath& path = dirs[i];
        if (!isS3(path)) {
            RetVal status;
            struct stat existing {};
            // An existing non-directory is an I/O error and is never replaced.
            if (::stat(path.resolvedPath.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode)) {
                status = RetVal(DataStream::FileIOError,
                                "Failed to create directory: path already exists as non-directory");
            } else {
                boost::system::error_code code;
                fs::create_directories(path.resolvedPath, code);
                // create_directories can succeed without leaving a directory, so that case is
                // turned into ENOTDIR.
                if (!code && !fs::is_directory(path.resolvedPath, code) && !code)
                    code = boost::system::error_code(ENOTDIR, boost::system::system_category());
                if (code) status = RetVal(DataStream::FileIOError, "Failed to create directory: " + code.message());
            }
            // onlyIoErrors: for directories, only I/O errors may be skipped.
            if (status.code != DataStream::Success && !continueAfter(status, index, true)) return status;
        }
        mCompletedCount.fetch_add(1);
    }
    return RetVal();
}

// Waits one latch slice with the lock held on entry and on return. Notifications from
// unlatchTransfer, suspend and abort end the wait early. Always returns true.
bool CreateFilesTask::waitLatchSlice(std::unique_lock<Mutex>& lock) {
    if (mClock->isReal()) {
        mLatchCondition.wait(mLatchMutex, static_cast<int>(kLatchSliceMs));
    } else {
        // A substituted clock measures the slice; a short real wait keeps a
        // notification prompt without spinning.
        mLatchCondition.wait(mLatchMutex, 1);
        // The lock is released while the substituted clock sleeps, so unlatchTransfer and abort
        // can take it.
        lock.unlock();
        mClock->sleepMs(kLatchSliceMs);
        lock.lock();
    }
    return true;
}

// Places part files in index order, only as far as the latch allows. It waits a slice whenever
// mUnlatchedIndex has not changed since it was last read, then works up to min(mUnlatchedIndex, n
// - 1).
DataStream::RetVal CreateFilesTask::handlePartFiles() {
    const auto& files = mManifest->fileDataList();
    if (!mManifest->shouldHandlePartFiles() || files.empty()) return RetVal();
    const uint64_t n = files.size();
    const uint32_t flags = mManifest->flags();
    uint64_t lastSeen = kUnset;
    uint64_t index = 0;
    while (index < n) {
        uint64_t limit = 0;
        {
            std::unique_lock<Mutex> lock(mLatchMutex);
            // No new release: wait a slice, then check alerts without the latch lock, because
            // checkAlerts may block.
            if (mUnlatchedIndex == lastSeen) {
                waitLatchSlice(lock);
                lock.unlock();
                if (checkAlerts() == Aborted) return RetVal(DataStream::Aborted);
                continue;
            }
            lastSeen = mUnlatchedIndex;
            // With 3 files and an index of 3 (the trigger's action), the limit is 2, the last
            // file.
            limit = std::min(mUnlatchedIndex, n - 1);
        }
        for (; index <= limit; ++index) {
            if (checkAlerts() == Aborted) return RetVal(DataStream::Aborted);
            // Files the file manager skips are only counted.
            if (mFileManager && mFileManager->skipFileWrite(index)) {
                mCompletedCount.fetch_add(1);
                continue;
            }
            bool move;
            // Completion rule: every part file moves. Otherwise a file moves when its split flag
            // matches the completion-event flag, so plain files move in a normal transfer and
            // split files only in a completion-event transfer.
            if (flags & kFlagCompletionRule) {
                if (!(flags & kFlagCompletionEvent)) Q7_ERROR_DEBUG("Assertion failed: mManifest->completionEvent()");
                move = true;
            } else {
                const bool split = (mManifest->fileFlagsFromIndex(index) & Manifest::FileFlags_MultipartSplit) != 0;
                move = split == ((flags & kFlagCompletionEvent) != 0);
            }
            if (move) {
                const Manifest::FileData& file = files[index];
                // S3 files have no local part file to move.
                RetVal status = isS3(file.path) ? RetVal()
                                                : handlePartFile(file.writePath, file.path, file.size, file.mtime);
                if (status.code != DataStream::Success && !continueAfter(status, index, false)) return status;
            }
            mCompletedCount.fetch_add(1);
        }
    }
    // Every part file is now placed or recorded, so the pending files under the cancel token are
    // completed.
    if (!mManifest->cancelToken().empty() && mLifetimeManager)
        mLifetimeManager->completePendingFiles(mManifest->cancelToken());
    return RetVal();
}

namespace {

// The hidden part directory goes with its last part file, whatever the
// overwrite mode: rmdir leaves it while other part files (one that could not
// be placed, say) still need it, and an empty one would otherwise stay in the
// user's tree for good.
void removeEmptyPartDirectory(const std::string& partPath) {
    // rmdir only removes an empty directory, so a failure here leaves a directory that still holds
    // files. The result is ignored.
    const fs::path parent = fs::path(partPath).parent_path();
    if (parent.filename().string().find(kPartInfix) != std::string::npos) (void)::rmdir(parent.c_str());
}

} // namespace

DataStream::RetVal CreateFilesTask::handlePartFile(const std::string& partPath, const SandboxPath& destination,
                                                   uint64_t size, uint64_t mtime) {
    // An S3 destination has no part file to place.
    if (isS3(destination)) return RetVal();
    const uint32_t flags = mManifest->flags();
    const std::string target = destination.resolvedPath.string();
    // The part file is stamped before the move, so the placed file carries the time.
    if (flags & kFlagPreserveMtime) (void)File::setModifiedTimeUsec(partPath, mtime);
    // The incoming file is dropped unless it is at least one time resolution newer than the
    // target. With the target at 1000 µs and a resolution of 2000, any mtime below 3000 is
    // dropped.
    if (flags & kFlagKeepNewer) {
        uint64_t targetTime = 0;
        if (File::getModifiedTimeUsec(target, &targetTime) &&
            mtime < targetTime + mManifest->fileTimeResolutionMicroseconds()) {
            deleteFile(partPath);
            removeEmptyPartDirectory(partPath);
            Q7_INFO_DEBUG("Ignoring file [%s] since it has a newer timestamp.", target.c_str());
            return RetVal();
        }
    }
    const uint32_t mode = mManifest->overwriteMode();
    std::string error;
    bool moved = true;
    switch (mode) {
    case Manifest::OverwriteNever:
        moved = safeRenameFile(partPath, target, error);
        break;
    case Manifest::OverwriteBackup: {
        const std::string backup = backupPathOf(target, mManifest->transferId());
        if (pathExists(backup)) {
            // Never over a backup this transfer already made: the file in
            // place is then this transfer's own output.
            moved = renameAndReplaceFile(partPath, target, error);
        } else {
            moved = safeRenameAndBackupFile(partPath, target, backup, error);
        }
        break;
    }
    case Manifest::OverwriteAlways:
        moved = renameAndReplaceFile(partPath, target, error);
        break;
    case Manifest::OverwriteSameSize:
        // This mode has no meaning for part files, so the error counts as a changed file.
        return RetVal(DataStream::FileChanged, "Part files cannot be used with same sized file overwrite mode.");
    default:
        // Any other mode leaves the part file where it is.
        return RetVal();
    }
    // A failed move is still accepted when the part file is gone and the target is a regular file
    // of the expected size, as after a move that had already completed.
    if (!moved) {
        struct stat part {};
        struct stat placed {};
        const bool partGone = ::stat(partPath.c_str(), &part) != 0 && errno == ENOENT;
        if (!(partGone && ::stat(target.c_str(), &placed) == 0 && S_ISREG(placed.st_mode) &&
              static_cast<uint64_t>(placed.st_size) == size))
            return RetVal(DataStream::FileIOError, "Failed to move part file: " + error);
    }
    removeEmptyPartDirectory(partPath);
    return RetVal();
}

void CreateFilesTask::handleTransferStartedTrigger() {
    // Completion-event transfers send no start trigger.
    if (!mTriggersEnabled || (mManifest->flags() & kFlagCompletionEvent)) return;
    const TriggerItems items = triggerItems(*mManifest);
    // The transfer counts as resumed when the manifest holds already-received block ranges.
    const bool resumed = mManifest->hasInitialBlockRanges();
    const boost::intrusive_ptr<User> user = mManifest->getUser();
    Trigger* trigger = makeTrigger("recv.transferStarted");
    triggerPushArgs(trigger, mManifest->transferId(), user ? user->getUserName() : std::string());
    trigger->setInputStream(triggerJson(*mManifest, items, &resumed));
    TriggerManager::get()->queueTrigger(trigger);
}

bool CreateFilesTask::handleTransferCompleteTrigger() {
    if (!mTriggersEnabled) return true;
    // Only the final transfer fires the completion triggers. Other transfers count the action and
    // go on.
    if (!mManifest->isFinalTransfer()) {
        mCompletedCount.fetch_add(1);
        return true;
    }
    // The trigger is the last post-transfer action, so it waits until unlatchTransfer has released
    // that index.
    const uint64_t needed = postTransferActionCount() - 1;
    {
        std::unique_lock<Mutex> lock(mLatchMutex);
        while (mUnlatchedIndex == kUnset || mUnlatchedIndex < needed) {
            waitLatchSlice(lock);
            // An abort ends the wait, and entry then fails the task with Aborted.
            if (mState.load() == Aborted) return false;
        }
    }
    const TriggerItems items = triggerItems(*mManifest);
    const boost::intrusive_ptr<User> user = mManifest->getUser();
    const std::string userName = user ? user->getUserName() : std::string();
    // A session token is passed only for token users, and an empty string otherwise.
    const std::string token = user && user->tokenUser() ? user->getTokenSessionId().token : std::string();

    size_t length = 0;
    // Six characters per line besides the two paths: four quotes, a tab and a newline, as in
    // "in"\t"out"\n.
    for (size_t i = 0; i < items.input.size(); ++i) length += items.input[i].size() + items.output[i].size() + 6;
    std::string listing;
    listing.reserve(length);
    for (size_t i = 0; i < items.input.size(); ++i) {
        listing += '"';
        listing += items.input[i];
        listing += "\"\t\"";
        listing += items.output[i];
        listing += "\"\n";
    }
    // Two completion triggers go out with the same arguments, one with a tab-separated listing and
    // one with JSON.
    Trigger* complete = makeTrigger("recv.transferComplete");
    triggerPushArgs(complete, mManifest->transferId(), userName, token);
    complete->setInputStream(listing);
    TriggerManager::get()->queueTrigger(complete);

    Trigger* json = makeTrigger("recv.transferComplete.json");
    triggerPushArgs(json, mManifest->transferId(), userName, token);
    json->setInputStream(triggerJson(*mManifest, items, nullptr));
    TriggerManager::get()->queueTrigger(json);
    // Counted only after both triggers are queued.
    mCompletedCount.fetch_add(1);
    return true;
}

} // namespace kz
