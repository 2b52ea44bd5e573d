// The receiving manifest stream (declared with the other streams in
// server/s3/filemanager.h). It lives here because it owns the
// file-creation task and drives the file writer, both of this library,
// which the object-storage library below must not call.
#include "server/manifest/manifest.h"
#include "server/receiver/createfilestask.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/s3/filemanager.h"
#include "server/s3/s3manager.h"

#include <algorithm>
#include <mutex>

namespace kz {

namespace {

using RetVal = DataStream::RetVal;

// Manifest flag: skip files with errors (the transfer request's read-write
// flag 16, carried by the manifest).
constexpr uint32_t kManifestSkipFilesWithErrors = 0x100;

} // namespace

ReceiverFileManager::ReceiverFileManager(const ReceiverTransferId& transferId, ReceiverFileWriter* fileWriter,
                                         CreateFilesSyncManager* syncManager,
                                         ReceiverLifetimeManager* lifetimeManager, S3Manager* s3Manager)
    : FileManager(s3Manager),
      mCreateFilesTask(std::make_unique<CreateFilesTask>(syncManager, lifetimeManager)),
      mTransferId(transferId),
      mFileWriter(fileWriter) {}

ReceiverFileManager::~ReceiverFileManager() {
    abortTasks();
    (void)finish();
    if (mFileWriter && mWriter) mFileWriter->releaseWriter(mWriter);
    mWriter.reset();
    mUpload.reset();
    mCreateFilesTask.reset();
}

DataStream::RetVal ReceiverFileManager::setManifest(const Manifest* manifest) {
    RetVal status = FileManager::setManifest(manifest);
    if (status.code != Success) return status;
    if (!isValid()) return RetVal(NoValidManifest);
    mCreatedCount = 0;
    mAwaitedFileIndex = 0;
    mSkipFilesWithErrors = (manifest->flags() & kManifestSkipFilesWithErrors) != 0;

    if (!mCreateFilesTask->start(manifest, this)) {
        clear();
        return RetVal(NoResources, "Failed to start file creation process.");
    }
    if (manifest->flags() & Manifest::Flag_Completion) return RetVal();
    if (hasFileRoot() && !manifest->fileDataList().empty() && manifest->size() != 0) {
        if (!mFileWriter) return RetVal(NoResources);
        RetVal started = mFileWriter->start();
        if (started.code != Success) return started;
        if (mWriter) mFileWriter->releaseWriter(mWriter);
        mWriter = mFileWriter->newWriter(mRequesterId, mUser, mTransferId, this);
    }
    if (hasS3Root()) {
        // The base setManifest started the manager, so it exists here. An
        // upload of an earlier manifest would never complete: it is ended
        // rather than left holding multipart uploads in the bucket.
        if (mUpload) mS3Manager->abortUpload(mUpload);
        mUpload.reset();
        mUploadedBeforeSuspension = 0;
        RetVal started = mS3Manager->uploadStart(*manifest, &mUpload, this);
        if (started.code != Success) return started;
    }
    return RetVal();
}

DataStream::RetVal ReceiverFileManager::writeBlock(uint32_t block, const uint8_t* data) {
    // Range and length from the block's offset: the same answers as the
    // block count and length, without their two 64-bit divisions per block.
    const uint64_t streamSize = size();
    uint64_t position = blockOffset(block);
    if (position >= streamSize) return RetVal(OffsetOutOfRange);
    if (!isValid()) return RetVal(NoValidManifest);
    const auto& files = mManifest->fileDataList();
    uint64_t remaining = std::min<uint64_t>(blockSize(), streamSize - position);
    const uint8_t* in = data;
    while (remaining > 0) {
        const Chunk chunk = chunkAt(position, remaining);
        const int64_t created = mCreateFilesTask->completedCount();
        if (created < 0) return mCreateFilesTask->lastError();
        mCreatedCount = static_cast<uint64_t>(created);
        if (chunk.fileIndex >= mCreatedCount) {
            // The receiver keeps the block and offers it again later.
            mAwaitedFileIndex = chunk.fileIndex;
            return RetVal(FileCreationPending);
        }
        mResourcesClosed = false;
        const Manifest::FileData& file = files[chunk.fileIndex];
        RetVal status;
        if (file.path.sandboxRoot && file.path.sandboxRoot->type == SandboxMapping::Path::S3) {
            // A chunk is at most one block, far below the upload's chunk
            // size.
            status = mS3Manager ? mS3Manager->uploadBlock(mUpload, file.path, file.pathHash, file.size,
                                                          chunk.fileOffset, static_cast<uint32_t>(chunk.length), in,
                                                          chunk.fileIndex, block)
                                : RetVal(NoResources, "Failed to start cloud thread pool", chunk.fileIndex);
        } else if (!mFileWriter || !mWriter) {
            status = RetVal(NoResources, std::string(), chunk.fileIndex);
        } else {
            // Part files and backups are written under their own path.
            const std::string& writePath = file.writePath.empty() ? file.path.resolvedPath.native() : file.writePath;
            const uint64_t key = file.writePath.empty() ? file.pathHash : file.writePathHash;
            status = mFileWriter->queueWrite(mWriter, chunk.fileIndex, writePath, key, file.size, chunk.fileOffset,
                                             chunk.length, in);
        }
        if (status.code != Success) {
            if (!mSkipFilesWithErrors || status.code != FileIOError) return status;
            status.fileIndex = chunk.fileIndex;
            recordWriteError(chunk.fileIndex, FileUnwritable, status);
        }
        position += chunk.length;
        in += chunk.length;
        remaining -= chunk.length;
    }
    return RetVal();
}

DataStream::RetVal ReceiverFileManager::readBlock(uint32_t, uint8_t*, uint32_t*, const BlockRangeList&,
                                                  bool) const {
    return RetVal(ReadOnlyStream);
}

bool ReceiverFileManager::skipFileWrite(uint64_t index) const {
    return skipFile(index, mSkipFilesWithErrors);
}

void ReceiverFileManager::recordWriteError(uint64_t index, int32_t bit, const RetVal& status) {
    std::lock_guard<Mutex> lock(mMutex);
    markFile(index, bit);
    RetVal recorded = status;
    recorded.fileIndex = index;
    mWriteErrors.emplace(index, WriteError{recorded, 0});
}

void ReceiverFileManager::asyncFlushData(uint32_t tag, Mutex* mutex, uint32_t* state, uint32_t* flushedTag) {
    if (mFileWriter) mFileWriter->asyncFlushFiles(mRequesterId, tag, mutex, state, flushedTag);
}

void ReceiverFileManager::getAsyncError(RetVal& status) const {
    status = RetVal();
    if (mFileWriter) mFileWriter->getAsyncError(mRequesterId, status);
}

void ReceiverFileManager::closeResources() {
    if (!mWriter || mResourcesClosed) return;
    if (mFileWriter) mFileWriter->clearCachedFiles(mWriter);
    mResourcesClosed = true;
}

void ReceiverFileManager::suspendTasks() {
    mCreateFilesTask->suspend();
    // A second suspension (inactive, then suspended) must not replace the
    // kept id with the 0 of an empty pointer: the upload would be lost.
    if (mUpload && mS3Manager) {
        mUploadedBeforeSuspension = mS3Manager->uploadedBytes(mUpload);
        mSuspendedUploadId = mS3Manager->suspendUpload(mUpload);
        mUpload.reset();
    }
}

bool ReceiverFileManager::resumeTasks() {
    mCreateFilesTask->resume();
    if (!mS3Manager) return true;
    const bool resumed = mS3Manager->resumeUpload(mSuspendedUploadId, &mUpload);
    // The store gave the upload back (or dropped it): the id is spent.
    mSuspendedUploadId = 0;
    return resumed;
}

void ReceiverFileManager::abortTasks() {
    if (mFileWriter && mWriter) mFileWriter->abort(mWriter);
    closeResources();
    mCreateFilesTask->abort();
    if (!mS3Manager) return;
    // An upload aborted while suspended is taken back from the store first,
    // so that its multipart uploads are aborted now and not when the store
    // happens to drop it.
    if (!mUpload && mSuspendedUploadId != 0) (void)mS3Manager->resumeUpload(mSuspendedUploadId, &mUpload);
    mSuspendedUploadId = 0;
    mS3Manager->abortUpload(mUpload);
}

bool ReceiverFileManager::markFilesTransferred() {
    // Part files move and the completion trigger runs only once every byte
    // handed to the writer is on disk: the task waits for this latch. The
    // receiving transfer polls again while it waits for the files.
    closeResources();
    if (mFileWriter && mWriter) {
        if (!mFileWriter->areWritesFinished(mWriter)) return false;
        // A write that failed leaves the part files where they are.
        RetVal error;
        getAsyncError(error);
        if (error.code != Success) return false;
    }
    mCreateFilesTask->unlatchTransfer();
    return !mS3Manager || mS3Manager->setUploadFilesComplete(mUpload);
}

bool ReceiverFileManager::isFinished() const {
    const int64_t created = mCreateFilesTask->completedCount();
    if (created < 0) return true;
    const uint64_t uploaded = mS3Manager ? mS3Manager->completedCount(mUpload) : 0;
    if (uploaded == UINT64_MAX) return true;
    const uint64_t actions = mCreateFilesTask->actionCount() + (mS3Manager ? mS3Manager->actionCount(mUpload) : 0);
    const bool written = !mWriter || !mFileWriter || mFileWriter->areWritesFinished(mWriter);
    return static_cast<uint64_t>(created) + uploaded == actions && written;
}

uint64_t ReceiverFileManager::uploadedBytes() const {
    if (mUpload && mS3Manager) return mS3Manager->uploadedBytes(mUpload);
    return mUploadedBeforeSuspension;
}

void ReceiverFileManager::getProgress(uint64_t* numerator, uint64_t* denominator) const {
    const int64_t created = mCreateFilesTask->completedCount();
    const uint64_t uploaded = mS3Manager ? mS3Manager->completedCount(mUpload) : 0;
    if (created < 0 || uploaded == UINT64_MAX) {
        *numerator = 0;
        *denominator = 0;
        return;
    }
    uint64_t done = static_cast<uint64_t>(created) + uploaded;
    uint64_t total = mCreateFilesTask->actionCount() + (mS3Manager ? mS3Manager->actionCount(mUpload) : 0);
    if (mWriter) {
        total += 1;
        if (!mFileWriter || mFileWriter->areWritesFinished(mWriter)) done += 1;
    }
    *numerator = done;
    *denominator = total;
}

DataStream::RetVal ReceiverFileManager::finish() {
    // Writes first, then the latch, then the task: the task moves part
    // files and raises the completion trigger only after the data is
    // written, and a failed write never releases it (the task is aborted
    // instead, so that the join cannot wait for ever).
    RetVal writes;
    if (mFileWriter && mWriter) {
        closeResources();
        writes = mFileWriter->finishWrites(mWriter);
    }
    if (writes.code == Success) {
        mCreateFilesTask->unlatchTransfer();
    } else {
        mCreateFilesTask->abort();
    }
    mCreateFilesTask->join();
    // Every upload action must have ended (the objects are in the bucket, or
    // the upload failed) before the transfer may be reported complete. The
    // receive thread does not wait for S3 here: while the upload runs the
    // answer is FileCreationPending and the caller asks again later.
    const RetVal uploaded = mS3Manager ? mS3Manager->finishUpload(mUpload, 0) : RetVal();
    const RetVal task = mCreateFilesTask->lastError();
    if (task.code != Success) return task;
    if (writes.code != Success) return writes;
    return uploaded;
}

void ReceiverFileManager::setCreationEndWake(std::function<void()> wake) {
    mCreateFilesTask->setEndWake(std::move(wake));
}

bool ReceiverFileManager::resourcesAvailable() {
    if (mUpload && mS3Manager && mS3Manager->isUploadCacheFull(mUpload)) return false;
    if (!mWriter) return true;
    if (mAwaitedFileIndex >= mCreatedCount) {
        const int64_t created = mCreateFilesTask->completedCount();
        // A failed task lets the next write report its error.
        if (created < 0) return true;
        mCreatedCount = static_cast<uint64_t>(created);
        if (mAwaitedFileIndex >= mCreatedCount) return false;
    }
    return !mFileWriter || !mFileWriter->writesRedLine();
}

} // namespace kz
