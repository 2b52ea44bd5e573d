#include "server/receiver/createfilestask.h"

#include "server/manifest/manifest.h"
#include "server/users/user.h"

#include "arch/Debug.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kz {

namespace {

using RetVal = DataStream::RetVal;

std::string systemError(int code) {
    return q7::platformErrorString(code);
}

// Makes the parent directory of path when it is missing (a part-file
// directory beside the destination).
bool ensureParent(const boost::filesystem::path& path, int* error) {
    const boost::filesystem::path parent = path.parent_path();
    if (parent.empty()) return true;
    boost::system::error_code code;
    boost::filesystem::create_directories(parent, code);
    if (code) {
        *error = code.value();
        return false;
    }
    return true;
}

} // namespace

CreateFilesTask::CreateFilesTask(SyncManager* syncManager, ReceiverLifetimeManager* lifetimeManager)
    : mSyncManager(syncManager), mLifetimeManager(lifetimeManager) {}

CreateFilesTask::~CreateFilesTask() {
    abort();
    join();
}

bool CreateFilesTask::start(const Manifest* manifest, ReceiverFileManager* fileManager) {
    if (!manifest) return false;
    std::unique_lock<std::mutex> lock(mMutex);
    if (mThread.joinable()) {
        // A finished earlier run is collected; a running one refuses.
        if (!mUnlatched && !mAborted) return false;
        lock.unlock();
        mThread.join();
        lock.lock();
    }
    mManifest = manifest;
    mFileManager = fileManager;
    mCompleted = 0;
    mActions = manifest->fileDataList().size() + manifest->emptyFileList().size() + manifest->emptyDirList().size();
    mLastError = RetVal();
    mSuspended = false;
    mAborted = false;
    mUnlatched = false;
    try {
        mThread = std::thread([this] { run(); });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

int64_t CreateFilesTask::completedCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCompleted;
}

uint64_t CreateFilesTask::actionCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mActions;
}

DataStream::RetVal CreateFilesTask::lastError() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastError;
}

void CreateFilesTask::suspend() {
    std::lock_guard<std::mutex> lock(mMutex);
    mSuspended = true;
}

void CreateFilesTask::resume() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSuspended = false;
    }
    mChanged.notify_all();
}

void CreateFilesTask::abort() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAborted = true;
    }
    mChanged.notify_all();
}

void CreateFilesTask::unlatchTransfer() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mUnlatched = true;
    }
    mChanged.notify_all();
}

void CreateFilesTask::join() {
    if (mThread.joinable()) mThread.join();
}

void CreateFilesTask::setActionLimit(int64_t limit) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mActionLimit = limit;
    }
    mChanged.notify_all();
}

bool CreateFilesTask::waitToAct(std::unique_lock<std::mutex>& lock) {
    mChanged.wait(lock, [this] {
        return mAborted || (!mSuspended && (mActionLimit < 0 || mCompleted < mActionLimit));
    });
    return !mAborted;
}

void CreateFilesTask::fail(const RetVal& status) {
    if (mFileManager && status.fileIndex != DataStream::kNoFile)
        mFileManager->recordWriteError(status.fileIndex, FileManager::FileUnwritable, status);
    std::lock_guard<std::mutex> lock(mMutex);
    mLastError = status;
    mCompleted = -1;
}

void CreateFilesTask::run() {
    pthread_setname_np(pthread_self(), "create files");
    const boost::intrusive_ptr<User> user = mManifest->getUser();
    if (user) {
        User::allowDowngrade();
        if (!user->downgradePrivilege()) {
            fail(RetVal(DataStream::NoUserPermissions));
            return;
        }
    }
    const uint64_t dataFiles = mManifest->fileDataList().size();
    const uint64_t emptyFiles = mManifest->emptyFileList().size();
    for (uint64_t index = 0;; ++index) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (index >= mActions) break;
            if (!waitToAct(lock)) {
                mLastError = RetVal(DataStream::Aborted);
                break;
            }
        }
        RetVal status;
        if (index < dataFiles) {
            status = createDataFile(index);
        } else if (index < dataFiles + emptyFiles) {
            status = createEmptyFile(index);
        } else {
            status = createDirectory(index);
        }
        if (status.code != DataStream::Success) {
            status.fileIndex = index;
            fail(status);
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCompleted;
        }
    }
    if (user) User::upgradeThread();
    // A failure ends the task at once: the stream reports it as finished
    // and joins without unlatching.
    std::unique_lock<std::mutex> lock(mMutex);
    if (mCompleted < 0) return;
    mChanged.wait(lock, [this] { return mUnlatched || mAborted; });
}

DataStream::RetVal CreateFilesTask::createDataFile(uint64_t index) {
    const Manifest::FileData& file = mManifest->fileDataList()[index];
    const boost::filesystem::path path =
        file.writePath.empty() ? file.path.resolvedPath : boost::filesystem::path(file.writePath);
    int error = 0;
    if (!ensureParent(path, &error))
        return RetVal(DataStream::FileIOError, "Failed to create file: " + systemError(error));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return RetVal(DataStream::FileIOError, "Failed to create file: " + systemError(errno));
    struct stat status {};
    RetVal result;
    if (::fstat(fd, &status) != 0) {
        result = RetVal(DataStream::FileIOError, "Failed to create file: " + systemError(errno));
    } else if (static_cast<uint64_t>(status.st_size) != file.size &&
               ::ftruncate(fd, static_cast<off_t>(file.size)) != 0) {
        result = RetVal(DataStream::FileIOError, "Failed to create file: " + systemError(errno));
    }
    ::close(fd);
    return result;
}

DataStream::RetVal CreateFilesTask::createEmptyFile(uint64_t index) {
    const SandboxPath& entry = mManifest->emptyFileList()[index - mManifest->fileDataList().size()];
    int error = 0;
    if (!ensureParent(entry.resolvedPath, &error))
        return RetVal(DataStream::FileIOError, "Failed to create file: " + systemError(error));
    const int fd = ::open(entry.resolvedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return RetVal(DataStream::FileIOError, "Failed to create file: " + systemError(errno));
    ::close(fd);
    return RetVal();
}

DataStream::RetVal CreateFilesTask::createDirectory(uint64_t index) {
    const uint64_t first = mManifest->fileDataList().size() + mManifest->emptyFileList().size();
    const SandboxPath& entry = mManifest->emptyDirList()[index - first];
    boost::system::error_code code;
    boost::filesystem::create_directories(entry.resolvedPath, code);
    if (code) return RetVal(DataStream::FileIOError, "Failed to create directory: " + code.message());
    return RetVal();
}

} // namespace kz
