// The object-storage manager's upload entry points, called by the receiving
// file stream on the receiver thread: start, block placement into page-file
// chunks, completion, suspension into the store and abort.
#include "server/s3/s3manager.h"
#include "server/s3/s3managercache.h"
#include "server/s3/s3upload.h"

#include "server/manifest/manifest.h"

#include "arch/Debug.h"

#include <algorithm>

namespace kz {

using RetVal = DataStream::RetVal;

namespace {

// True only for a path mapped to an object-storage root; a path without a sandbox root counts as
// not S3.
bool isS3Path(const SandboxPath& path) {
    return path.sandboxRoot && path.sandboxRoot->type == SandboxMapping::Path::S3;
}

// Where a file offset falls in the file's chunk sequence: the chunk number, and the byte offset
// inside that chunk.
struct ChunkPos {
    uint64_t index;
    uint32_t pos;
};

} // namespace

// Counts the S3 data files, and separately every S3 action (data files plus empty files and empty
// directories), so the transfer knows how many completions to wait for. Example: 3 data files, 1
// empty file and 2 empty directories give fileCount 3 and actionCount 6. *upload is set only when
// the method returns success.
DataStream::RetVal S3Manager::uploadStart(const Manifest& manifest, std::shared_ptr<s3::UploadTransfer>* upload,
                                          ReceiverFileManager* fileManager) {
    uint64_t fileCount = 0;
    for (const Manifest::FileData& file : manifest.fileDataList())
        if (isS3Path(file.path)) ++fileCount;
    uint64_t actionCount = fileCount;
    for (const SandboxPath& path : manifest.emptyFileList())
        if (isS3Path(path)) ++actionCount;
    for (const SandboxPath& path : manifest.emptyDirList())
        if (isS3Path(path)) ++actionCount;

    auto created = std::make_shared<s3::UploadTransfer>(manifest.getUser(), actionCount, fileCount, fileManager);
    // Empty objects never receive blocks, so when any exist, one pool request creates all of them
    // up front.
    if (actionCount > fileCount) {
        // The lambda copies both lists and holds its own reference to the transfer, so it stays
        // valid after the manifest or the caller's pointer are gone.
        auto emptyObjects = [transfer = created, files = manifest.emptyFileList(), dirs = manifest.emptyDirList(),
                             dataFiles = uint64_t{manifest.fileDataList().size()}]() -> RequestHandlerResult {
            return transfer->handleRequest(transfer->uploadEmptyFilesAndDirs(files, dirs, dataFiles),
                                           DataStream::kNoFile);
        };
        if (!mPool.pushRequest(RequestData<void>::create(), emptyObjects)) return RetVal(DataStream::NoResources, "");
    }
    *upload = std::move(created);
    return RetVal();
}

// Copies one received block into the file's page-file chunks, then counts its bytes toward the
// part they belong to; a part whose bytes are all counted gets queued for sending. A block is at
// most one chunk long, so it spans at most two chunks.
DataStream::RetVal S3Manager::uploadBlock(const std::shared_ptr<s3::UploadTransfer>& upload,
                                          const SandboxPath& path, uint64_t fileKey, uint64_t fileSize,
                                          uint64_t position, uint32_t size, const uint8_t* data, uint64_t fileIndex,
                                          uint32_t block) {
    Q7_DEBUG_ASSERT(size <= s3::CHUNK_SIZE);
    if (!upload) return RetVal(DataStream::SandboxError, "Unknown transfer.");
    // Once the transfer has ended, each further block returns the error that ended it.
    if (!upload->isActive()) return upload->lastError();
    if (fileSize > s3::kMaxObjectSize) return RetVal(DataStream::SandboxError, "File is too big.");
    if (!mCache) return RetVal(DataStream::NoResources, "");
    s3::MemPageFile& pageFile = *mCache->pageFile;

    bool created = false;
    bool skipped = false;
    boost::intrusive_ptr<s3::UploadFile> file =
        upload->createFile(path, fileKey, fileSize, fileIndex, &pageFile, &mPool, &created, &skipped);
    // A null file with skipped set means the file was refused (seen before, or marked bad by the
    // stream), and the block is dropped as success. A null file without skipped set means the file
    // could not be prepared.
    if (!file) return skipped ? RetVal() : RetVal(DataStream::NoResources, "Failed to prepare file storage.");
    // Only a file's first block checks the part layout and queues the multipart start, complete
    // and abort requests.
    if (created) {
        if (file->partBytes() > s3::kMaxPartSize || file->partCount() > s3::MAX_PARTS)
            return RetVal(DataStream::SandboxError, "File is too big.");
        RetVal status = file->startUpload(upload, file, fileIndex);
        if (status.code != DataStream::Success) return status;
        // The bucket is reachable again, it seems: send the aborts that
        // could not reach it before.
        if (path.sandboxRoot && s3::hasFailedAborts(path.sandboxRoot->s3Bucket)) {
            mPool.pushRequest(RequestData<void>::create(), [bucket = path.sandboxRoot->s3Bucket] {
                s3::retryFailedAborts(&bucket);
                return RequestHandlerResult::succeed();
            });
        }
    }

    // The clamp keeps the head/tail split below inside two chunks even when the debug assert above
    // is not compiled in.
    size = std::min<uint32_t>(size, static_cast<uint32_t>(s3::CHUNK_SIZE));
    if (file->isRepeatedEndWrite(position, size)) return RetVal();
    // The file offset is split by the chunk size. Example: with chunk size C, offset C+10 is chunk
    // 1 at position 10.
    const auto first = file->chunkPosition(position);
    const ChunkPos pos0{first.first, first.second};
    uint64_t chunk = s3::MemPageFile::kNoChunk;
    // On success, chunk names the page-file chunk that holds pos0.index. Any failure is tagged
    // with the file index so the stream can tell which file it belongs to.
    RetVal status =
        s3::reservePartChunks(*file, *upload, pageFile, *mCache->downloads, *mCache->uploads, pos0.index, block, &chunk);
    if (status.code != DataStream::Success) {
        status.fileIndex = fileIndex;
        return status;
    }
    // head is the number of bytes that fit in the first chunk. Example: with chunk size C,
    // pos0.pos = C-100 and size 300, head is 100 and the other 200 bytes go to offset 0 of the
    // next chunk.
    const uint32_t head = std::min<uint32_t>(size, static_cast<uint32_t>(s3::CHUNK_SIZE - pos0.pos));
    status = pageFile.writeChunk(chunk, pos0.pos, head, data);
    if (status.code == DataStream::Success && head < size) {
        const auto second = file->chunkPosition(position + head);
        const ChunkPos pos1{second.first, second.second};
        // Because size is at most one chunk, the remainder always starts the next chunk at offset
        // 0.
        Q7_ASSERT(pos1.index == pos0.index + 1 && 0 == pos1.pos);
        status = s3::reservePartChunks(*file, *upload, pageFile, *mCache->downloads, *mCache->uploads, pos1.index, block,
                                       &chunk);
        if (status.code != DataStream::Success) {
            status.fileIndex = fileIndex;
            return status;
        }
        status = pageFile.writeChunk(chunk, 0, size - head, data + head);
    }
    // A write failure ends the call unless it is a FileIOError and the stream skips files with
    // errors. In that case the file is only marked as changed while written, and the code goes on.
    if (status.code != DataStream::Success) {
        status.fileIndex = fileIndex;
        ReceiverFileManager* stream = upload->fileStream();
        if (status.code != DataStream::FileIOError || !stream || !stream->skipFilesWithErrors()) return status;
        s3::streamRecordWriteError(stream, fileIndex, FileManager::FileChangedWhileWritten, status);
    }
    // This is also reached after a skipped write error, so the part's byte count still advances.
    status = file->uploadBytes(position, size, upload, file, fileIndex);
    if (status.code != DataStream::Success) status.fileIndex = fileIndex;
    return status;
}

bool S3Manager::setUploadFilesComplete(const std::shared_ptr<s3::UploadTransfer>& upload) {
    // A null upload means no S3 transfer is in progress, and it reports complete.
    return upload ? upload->setUploadFilesComplete() : true;
}

DataStream::RetVal S3Manager::finishUpload(const std::shared_ptr<s3::UploadTransfer>& upload, int maxWaitMs) {
    if (!upload) return RetVal();
    // FileCreationPending means the transfer is still running after maxWaitMs and the caller may
    // poll again. Otherwise the result is the error stored when the transfer ended.
    if (upload->isActive() && !upload->waitForCompletion(maxWaitMs)) return RetVal(DataStream::FileCreationPending);
    return upload->lastError();
}

uint64_t S3Manager::suspendUpload(const std::shared_ptr<s3::UploadTransfer>& upload) {
    // 0 means nothing was stored. Transfer uids start at 1, so resumeUpload can treat 0 as nothing
    // to resume.
    if (!upload || !mCache) return 0;
    mCache->uploads->touch(upload);
    return upload->getUid();
}

bool S3Manager::resumeUpload(uint64_t id, std::shared_ptr<s3::UploadTransfer>* upload) {
    if (id == 0) return true;
    // take removes the entry, so a suspended transfer can be resumed only once.
    std::shared_ptr<s3::UploadTransfer> found = mCache ? mCache->uploads->take(id) : nullptr;
    if (!found) return false;
    *upload = std::move(found);
    return true;
}

void S3Manager::abortUpload(const std::shared_ptr<s3::UploadTransfer>& upload) {
    if (!upload) return;
    // The abort comes first, so pending files are ended and their latches released while the
    // stream is still attached to receive the end notice.
    upload->abortUpload(RetVal(DataStream::Aborted, "", DataStream::kNoFile), DataStream::kNoFile);
    // The stream aborts before it goes away; the requests still in flight
    // must not reach it afterwards.
    upload->detachFileStream();
    // After this the store no longer keeps the transfer alive.
    if (mCache) mCache->uploads->erase(upload);
}

uint64_t S3Manager::actionCount(const std::shared_ptr<s3::UploadTransfer>& upload) {
    return upload ? upload->actionCount() : 0;
}

uint64_t S3Manager::completedCount(const std::shared_ptr<s3::UploadTransfer>& upload) {
    return upload ? upload->completedCount() : 0;
}

uint64_t S3Manager::uploadedBytes(const std::shared_ptr<s3::UploadTransfer>& upload) const {
    return upload ? upload->uploadedBytes() : 0;
}

bool S3Manager::isUploadCacheFull(const std::shared_ptr<s3::UploadTransfer>& upload) const {
    // Without a transfer, the answer is for the manager's cache as a whole. With one, it is full
    // when its last chunk allocation failed or its own cache is marked full.
    if (!upload) return isCacheFull();
    return upload->chunkAllocationFailed() || upload->isCacheFull();
}

} // namespace kz
