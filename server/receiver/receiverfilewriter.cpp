#include "server/receiver/receiverfilewriter.h"

#include "server/users/user.h"

#include "arch/Debug.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace kz {

using RetVal = DataStream::RetVal;

ReceiverFileWriterInstance::ReceiverFileWriterInstance(uint64_t id, const boost::intrusive_ptr<User>& user,
                                                       ReceiverFileManager* fileManager)
    : mId(id), mUser(user), mFileManager(fileManager) {}

ReceiverFileWriterInstance::~ReceiverFileWriterInstance() = default;

DataStream::RetVal ReceiverFileWriterInstance::lastError() const {
    std::lock_guard<Mutex> lock(mMutex);
    return mLastError;
}

bool ReceiverFileWriterInstance::active() const {
    std::lock_guard<Mutex> lock(mMutex);
    return mActive;
}

ReceiverFileWriter::ReceiverFileWriter() : mFileMapper(FileMapper::Write, kMaxCachedFiles) {}

ReceiverFileWriter::~ReceiverFileWriter() {
    mWriters.clear();
}

DataStream::RetVal ReceiverFileWriter::start() {
    return RetVal();
}

ReceiverFileWriter::Instance ReceiverFileWriter::newWriter(unsigned long id, const boost::intrusive_ptr<User>& user,
                                                           const ReceiverTransferId& transferId,
                                                           ReceiverFileManager* fileManager) {
    auto instance = std::make_shared<ReceiverFileWriterInstance>(id, user, fileManager);
    mWriters.emplace(id, instance);
    mFileMapper.registerRequester(id, transferId);
    return instance;
}

void ReceiverFileWriter::releaseWriter(const Instance& instance) {
    if (!instance) return;
    mFileMapper.unregisterRequester(instance->mId);
    auto found = mWriters.find(instance->mId);
    if (found != mWriters.end() && found->second == instance) mWriters.erase(found);
}

void ReceiverFileWriter::abort(const Instance& instance) {
    if (!instance) return;
    std::lock_guard<Mutex> lock(instance->mMutex);
    if (!instance->mActive) return;
    instance->mActive = false;
    instance->mLastError = RetVal(DataStream::Aborted);
}

void ReceiverFileWriter::clearCachedFiles(const Instance& instance) {
    if (!instance) return;
    mClearFlushId = mFileMapper.clearCachedFiles(instance->mId);
    processQueuedWrites();
}

bool ReceiverFileWriter::areWritesFinished(const Instance& instance) const {
    if (!instance) return true;
    {
        std::lock_guard<Mutex> lock(instance->mMutex);
        if (!instance->mActive) return true;
        if (instance->mPendingLines != 0) return false;
    }
    return mFileMapper.areFlushesComplete(instance->mId, mClearFlushId);
}

DataStream::RetVal ReceiverFileWriter::finishWrites(const Instance& instance) {
    if (!instance) return RetVal();
    for (;;) {
        processQueuedWrites();
        if (areWritesFinished(instance)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<Mutex> lock(instance->mMutex);
        if (!instance->mActive) return instance->mLastError;
    }
    return mFileMapper.checkAsyncErrors(instance->mId);
}

void ReceiverFileWriter::getAsyncError(unsigned long id, DataStream::RetVal& out) const {
    auto found = mWriters.find(id);
    if (found != mWriters.end()) {
        RetVal error = found->second->lastError();
        if (error.code != DataStream::Success) {
            out = error;
            return;
        }
    }
    mFileMapper.getAsyncError(id, out);
}

DataStream::RetVal ReceiverFileWriter::queueWrite(const Instance& instance, unsigned long fileIndex,
                                                  const boost::filesystem::path& filePath, unsigned long fileKey,
                                                  unsigned long fileSize, unsigned long offset,
                                                  unsigned long length, const unsigned char* data) {
    Q7_ASSERT_MSG(nullptr != instance, "nullptr != writer");
    if (length == 0) return RetVal();
    if (!instance->active()) return instance->lastError();
    ReceiverFileManager* stream = instance->mFileManager;
    if (stream && stream->skipFileWrite(fileIndex)) return RetVal();

    FileMapper::FileResult handed = mFileMapper.getFileForWrite(instance->mId, filePath, fileKey, fileSize, fileIndex);
    if (handed.first.code != DataStream::Success) {
        handed.first.fileIndex = fileIndex;
        return handed.first;
    }
    RetVal status = handed.second->write(offset, length, data);
    handed.second.reset();
    mFileMapper.returnMappedFile(fileKey);
    processQueuedWrites();
    if (status.code == DataStream::Success) return status;
    status.fileIndex = fileIndex;
    if (status.code == DataStream::FileChanged && stream && stream->skipFilesWithErrors()) {
        stream->recordWriteError(fileIndex, FileManager::FileChangedWhileWritten, status);
        return RetVal();
    }
    return status;
}

void ReceiverFileWriter::processQueuedWrites() {
    if (mFileMapper.pendingFlushCount() == 0) return;
    FileMapper::FilesToFlushList list;
    mFileMapper.getFilesToFlush(&list);
    for (FileMapper::FlushFile& flush : list.files) {
        flush.result = flush.file->flush();
        // The file's index as its first known writer's manifest has it.
        for (const auto& requester : flush.requesters) {
            if (mWriters.count(requester.first) == 0) continue;
            flush.result.fileIndex = requester.second;
            break;
        }
    }
    mFileMapper.returnFlushedFiles(list);
}

void ReceiverFileWriter::asyncFlushFiles(unsigned long id, unsigned int checkpoint, Mutex* mutex,
                                         unsigned int* reportCount, unsigned int* flushedCheckpoint) {
    mFileMapper.flushAll(id);
    processQueuedWrites();
    std::lock_guard<Mutex> lock(*mutex);
    if (reportCount) *reportCount = 5;
    if (flushedCheckpoint) *flushedCheckpoint = checkpoint;
}

} // namespace kz
