/*
 * Drives the upload of received files into object storage. UploadTransfer holds one transfer's
 * pending files by file key and counts its outstanding actions in mActiveCount. When the count
 * reaches zero, or is set to -1 by an abort, it wakes waiters and tells the stream. Each
 * UploadFile maps chunk indexes to page-file chunks and counts bytes per part. When a part is
 * full, its chunks move into a ChunkListRequest queued on the pool. Multipart files hold their
 * part, complete and abort requests behind pool latches. ScatterGatherStreamBuf reads a list of
 * chunks as one stream. UploadLRU keeps suspended transfers by uid in the order they were last
 * touched.
 */
#include "server/s3/s3upload.h"

#include "server/users/user.h"

#include "arch/Debug.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kz {
namespace s3 {

namespace {

constexpr uint64_t kChunk = CHUNK_SIZE;

uint64_t chunksFor(uint64_t bytes) {
    // Ceiling division. Example: with chunk size C, 2C+1 bytes need 3 chunks; 0 bytes need 0.
    return bytes / kChunk + (bytes % kChunk != 0 ? 1 : 0);
}

} // namespace

// ---- The file stream's per-file error records ------------------------------

bool streamRefusesWrites(ReceiverFileManager* stream, uint64_t fileIndex) {
    // Only a stream that skips files with errors ever refuses writes. The per-file error word is
    // read under the stream's mutex.
    if (!stream || !stream->skipFilesWithErrors()) return false;
    std::lock_guard<Mutex> lock(stream->mutex());
    const std::vector<int32_t>& words = stream->fileErrorList();
    return fileIndex < words.size() && (words[fileIndex] & FileManager::FileErrorMask) != 0;
}

void streamRecordWriteError(ReceiverFileManager* stream, uint64_t fileIndex, int32_t bit,
                            const DataStream::RetVal& status) {
    if (!stream) return;
    std::lock_guard<Mutex> lock(stream->mutex());
    std::vector<int32_t>& words = stream->fileErrorList();
    // A file index past the list sets no bit, but the error is still recorded.
    if (fileIndex < words.size()) words[fileIndex] |= bit;
    DataStream::RetVal recorded = status;
    recorded.fileIndex = fileIndex;
    stream->writeErrors().emplace(fileIndex, ReceiverFileManager::WriteError{recorded, 0});
}

// ---- ChunkListRequest --------------------------------------------------------

ChunkListRequest::ChunkListRequest(MemPageFile* pageFile, std::vector<uint64_t> ids)
    : mIds(std::move(ids)), mPageFile(pageFile) {}

ChunkListRequest::~ChunkListRequest() {
    // This runs when the last reference to the request goes, so the chunks stay reserved while any
    // queued handler still holds the list. They are released in one locked batch.
    if (!mPageFile || mIds.empty()) return;
    mPageFile->releaseChunkStart();
    for (uint64_t id : mIds) mPageFile->releaseChunkUnlocked(id);
    mPageFile->releaseChunkEnd();
}

// ---- ScatterGatherStreamBuf --------------------------------------------------

ScatterGatherStreamBuf::ScatterGatherStreamBuf(MemPageFile* pageFile, const uint64_t* ids, uint64_t count,
                                               uint64_t size)
    : mPageFile(pageFile), mIds(ids), mCount(count), mSize(size) {
    // With no chunks, or a size of 0, the get area is empty and the first read sees end of stream.
    setChunk(0, 0);
}

bool ScatterGatherStreamBuf::setChunk(uint64_t chunk, uint64_t offsetInChunk) {
    // A chunk past the list, or one starting at or beyond size, ends the stream.
    if (chunk >= mCount || chunk * kChunk >= mSize) {
        setg(nullptr, nullptr, nullptr);
        return false;
    }
    char* base = reinterpret_cast<char*>(const_cast<uint8_t*>(mPageFile->getChunkReadPtr(mIds[chunk])));
    if (!base) {
        setg(nullptr, nullptr, nullptr);
        return false;
    }
    // The last chunk exposes only the bytes that remain. Example: size 2C+300 gives chunk 2 a
    // length of 300.
    const uint64_t length = std::min<uint64_t>(mSize - chunk * kChunk, kChunk);
    mCurrent = chunk;
    setg(base, base + offsetInChunk, base + length);
    return true;
}

ScatterGatherStreamBuf::pos_type ScatterGatherStreamBuf::seekpos(pos_type pos, std::ios_base::openmode mode) {
    const pos_type failed = pos_type(off_type(-1));
    const off_type offset = off_type(pos);
    // Only input positions in [0, size) are valid, so seeking exactly to size fails.
    if (!(mode & std::ios_base::in) || offset < 0 || static_cast<uint64_t>(offset) >= mSize) return failed;
    const uint64_t position = static_cast<uint64_t>(offset);
    if (!setChunk(position / kChunk, position % kChunk)) return failed;
    return pos;
}

ScatterGatherStreamBuf::pos_type ScatterGatherStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                                 std::ios_base::openmode mode) {
    const pos_type failed = pos_type(off_type(-1));
    if (!(mode & std::ios_base::in)) return failed;
    if (dir == std::ios_base::beg) return seekpos(pos_type(off), mode);
    if (dir == std::ios_base::end) return seekpos(pos_type(off_type(mSize) + off), mode);
    const char* chunkPtr = eback();
    const char* getPtr = gptr();
    Q7_DEBUG_ASSERT((const uint8_t*) getPtr >= (const uint8_t*) chunkPtr &&
                    (const uint8_t*) getPtr < (const uint8_t*) chunkPtr + CHUNK_SIZE);
    // The absolute position is the current chunk's start plus how far the get pointer has moved
    // inside it.
    const off_type current = off_type(mCurrent * kChunk) + (getPtr - chunkPtr);
    return seekpos(pos_type(current + off), mode);
}

ScatterGatherStreamBuf::int_type ScatterGatherStreamBuf::underflow() {
    if (gptr() && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // The current chunk is used up, so the next read starts at the next chunk's first byte; a
    // start at or past size is end of stream.
    const uint64_t next = (mCurrent + 1) * kChunk;
    if (next >= mSize) return traits_type::eof();
    if (seekpos(pos_type(off_type(next)), std::ios_base::in | std::ios_base::out) == pos_type(off_type(-1)))
        return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}

// ---- UploadFile: bookkeeping -----------------------------------------------

UploadFile::UploadFile(const SandboxPath& path, uint64_t fileKey, const boost::intrusive_ptr<User>& user,
                       uint64_t size, MemPageFile* pageFile, RequestProcessor* pool, S3Manager::S3ClientPtr client)
    : mKey(path.resolvedPath.string()), mFileKey(fileKey), mRoot(path.sandboxRoot), mUser(user),
      mPageFile(pageFile), mPool(pool), mClient(std::move(client)), mSize(size) {
    // The completed-parts list is kept only for a multipart file (two or more parts).
    const auto [partSize, partCount] = s3::calculatePartSize(size);
    mPartSize = partSize;
    mPartCount = partCount;
    mBytesPerPart.assign(partCount, 0);
    if (partCount >= 2) mCompletedParts.resize(partCount);
}

UploadFile::~UploadFile() {
    // Releasing the latches first lets any held requests run or be dropped; then the chunks still
    // mapped go back to the page file.
    setFileComplete();
    releaseChunks();
}

const std::string& UploadFile::bucket() const {
    static const std::string none;
    return mRoot ? mRoot->s3Bucket.bucketName : none;
}

std::pair<uint64_t, uint32_t> UploadFile::chunkPosition(uint64_t position) const {
    return {position / kChunk, static_cast<uint32_t>(position % kChunk)};
}

bool UploadFile::registerChunkId(uint64_t id, uint64_t chunkIndex) {
    return mChunkMap.emplace(chunkIndex, id).second;
}

uint64_t UploadFile::chunkIdFromIndex(uint64_t chunkIndex) const {
    auto it = mChunkMap.find(chunkIndex);
    return it == mChunkMap.end() ? MemPageFile::kNoChunk : it->second;
}

uint64_t UploadFile::partSize(uint32_t part) const {
    if (mPartCount == 0) return 0;
    // The last part takes what remains. Example: part size P, 3 parts and size 2P+7 give a last
    // part of 7.
    return part == mPartCount - 1 ? mSize - uint64_t{mPartCount - 1} * mPartSize : mPartSize;
}

UploadFile::ChunksForPart UploadFile::getChunksForPart(uint64_t chunkIndex) const {
    // The part comes from the chunk's first byte offset. Example: chunk size C, part size 2C,
    // chunk 3 starts at 3C, which is part 1.
    const uint32_t part = static_cast<uint32_t>(chunkIndex * kChunk / mPartSize);
    const uint64_t bytes = partSize(part);
    const uint64_t start = uint64_t{part} * mPartSize;
    // With part size 2C, a full part 1 starts at 2C, so it covers chunks 2 through 3.
    return ChunksForPart{start / kChunk, (start + bytes - 1) / kChunk, bytes};
}

uint64_t UploadFile::firstChunkForPart(uint32_t part) const {
    // A single-part file starts at chunk 0; a part of a multipart file starts at its first byte
    // divided by the chunk size.
    return mPartCount > 1 ? uint64_t{part} * mPartSize / kChunk : 0;
}

uint64_t UploadFile::releaseChunksForPart(const ChunksForPart& range) {
    auto it = mChunkMap.find(range.firstChunk);
    // Releases mapped chunks from firstChunk up to lastChunk in map order, skipping gaps. If
    // firstChunk itself is not mapped, nothing is released.
    if (it == mChunkMap.end()) return 0;
    uint64_t released = 0;
    mPageFile->releaseChunkStart();
    while (it != mChunkMap.end() && it->first <= range.lastChunk) {
        mPageFile->releaseChunkUnlocked(it->second);
        it = mChunkMap.erase(it);
        ++released;
    }
    mPageFile->releaseChunkEnd();
    return released;
}

void UploadFile::releaseChunks() {
    if (!mChunkMap.empty() && mPageFile) {
        mPageFile->releaseChunkStart();
        for (const auto& entry : mChunkMap) mPageFile->releaseChunkUnlocked(entry.second);
        mPageFile->releaseChunkEnd();
    }
    mChunkMap.clear();
    mBytesPerPart.clear();
}

bool UploadFile::multipartCreated() const {
    std::lock_guard<Mutex> lock(mStateMutex);
    return mCreated;
}

// ---- UploadFile: queueing ----------------------------------------------------

DataStream::RetVal UploadFile::startUpload(const std::shared_ptr<UploadTransfer>& upload,
                                           const boost::intrusive_ptr<UploadFile>& self, uint64_t fileIndex) {
    Q7_ASSERT(this == self.get());
    // A file sent as one object needs no start, complete or abort requests.
    if (mPartCount < 2) return RetVal();

    // The latches are set under the state lock: once the file is pending, a
    // pool thread that aborts the whole upload may release them meanwhile.
    {
        std::lock_guard<Mutex> lock(mStateMutex);
        // The complete request waits behind a latch sized to the part count.
        if (!mLatchesReleased) mPartsLatch = mPool->newLatch(mPartCount);
    }
    auto complete = [file = self, upload, fileIndex]() -> RequestHandlerResult {
        if (!upload->isActive()) return RequestHandlerResult::fail("Invalid upload", OperationFailed);
        return upload->handleFileCompleteRequest(file, file->multipartUploadComplete(), fileIndex);
    };
    if (!mPool->pushRequest(RequestData<void>::create(), complete, mPartsLatch)) return RetVal(DataStream::NoResources, "");

    {
        std::lock_guard<Mutex> lock(mStateMutex);
        // The abort request waits behind a latch of two; abortFileUpload supplies one count-down.
        if (!mLatchesReleased) mAbortLatch = mPool->newLatch(2);
    }
    auto abort = [file = self, upload, fileIndex]() -> RequestHandlerResult {
        // Sent even once the whole upload has ended: a multipart upload left
        // open in the bucket keeps its parts (and their cost) for ever.
        const RetVal status = file->multipartUploadAbort();
        if (!upload->isActive()) return RequestHandlerResult::fail("Invalid upload", OperationFailed);
        return upload->handleAbortRequest(file, status, fileIndex);
    };
    if (!mPool->pushRequest(RequestData<void>::create(), abort, mAbortLatch)) return RetVal(DataStream::NoResources, "");

    {
        std::lock_guard<Mutex> lock(mStateMutex);
        if (!mLatchesReleased) mStartLatch = mPool->newLatch(1);
    }
    auto start = [file = self, upload, fileIndex]() -> RequestHandlerResult {
        if (!upload->isActive()) return RequestHandlerResult::fail("Invalid upload", OperationFailed);
        return upload->handleRequest(file->multipartUploadStart(), fileIndex);
    };
    // The start goes in without a latch, so it can run ahead of the parts that wait behind
    // mStartLatch.
    if (!mPool->pushRequest(RequestData<void>::create(), start)) return RetVal(DataStream::NoResources, "");
    // An upload that ended while this file was being set up never gets
    // its start through, so nothing would open the latches: let them go.
    if (!upload->isActive()) setFileComplete();
    return RetVal();
}

DataStream::RetVal UploadFile::uploadBytes(uint64_t position, uint32_t length,
                                           const std::shared_ptr<UploadTransfer>& upload,
                                           const boost::intrusive_ptr<UploadFile>& self, uint64_t fileIndex) {
    Q7_ASSERT(this == self.get());
    // A repeated first block or a repeated final block is ignored through these flags, so its
    // bytes are not counted twice.
    if (position == 0) {
        if (mFirstBytesSeen) return RetVal();
        mFirstBytesSeen = true;
    }
    if (position + length >= mSize) {
        if (mLastBytesSeen) return RetVal();
        mLastBytesSeen = true;
    }
    uint64_t remaining = length;
    // A write can cross part boundaries. Example: part size P, position P-10 and length 30 count
    // 10 bytes to part 0 and 20 to part 1.
    while (remaining > 0) {
        const uint32_t part = static_cast<uint32_t>(position / mPartSize);
        const uint64_t bytes = std::min<uint64_t>(remaining, (uint64_t{part} + 1) * mPartSize - position);
        uint64_t& counted = mBytesPerPart.at(part);
        counted += bytes;
        // A part counting more bytes than it holds means a range arrived twice; this fails the
        // block.
        if (counted > partSize(part)) {
            Q7_ERROR("S3 upload bytes failed. File: %s; file size: %lu", mKey.c_str(),
                     static_cast<unsigned long>(mSize));
            Q7_ERROR("   file pos: %lu; write size: %u; part size: %lu; part count: %u; part index: %u; part bytes: "
                     "%u; bytesPerPart: %lu; fullPartSize: %lu",
                     static_cast<unsigned long>(position), static_cast<unsigned>(remaining),
                     static_cast<unsigned long>(mPartSize), mPartCount, part, static_cast<unsigned>(bytes),
                     static_cast<unsigned long>(counted), static_cast<unsigned long>(partSize(part)));
            return RetVal(DataStream::NoResources, "Internal error processing upload to bucket.");
        }
        // A part is queued at the moment its count first equals its size.
        if (counted == partSize(part)) {
            RetVal status = queueData(part, upload, self, fileIndex);
            if (status.code != DataStream::Success) return status;
        }
        position += bytes;
        remaining -= bytes;
    }
    return RetVal();
}

DataStream::RetVal UploadFile::queueData(uint32_t part, const std::shared_ptr<UploadTransfer>& upload,
                                         const boost::intrusive_ptr<UploadFile>& self, uint64_t fileIndex) {
    const uint64_t bytes = partSize(part);
    const uint64_t wanted = chunksFor(bytes);
    // The map is ordered by chunk index, so a part's chunks are the first wanted entries from its
    // first chunk.
    auto it = mChunkMap.find(firstChunkForPart(part));
    std::vector<uint64_t> ids;
    ids.reserve(static_cast<size_t>(wanted));
    for (auto scan = it; scan != mChunkMap.end() && ids.size() < wanted; ++scan) ids.push_back(scan->second);
    // Fewer mapped chunks than the part needs means its data is not all present.
    if (it == mChunkMap.end() || ids.size() < wanted)
        return RetVal(DataStream::SandboxError, "Could not upload data: data not found.");
    boost::intrusive_ptr<ChunkListRequest> chunks(new ChunkListRequest(mPageFile, std::move(ids)));
    // The ids are erased from the map because the request now owns them and releases them, so
    // releaseChunks will not release them again.
    for (uint64_t n = 0; n < wanted; ++n) it = mChunkMap.erase(it);
    upload->setChunksDeallocated(static_cast<uint32_t>(wanted));

    bool queued = false;
    if (mPartCount < 2) {
        // A single-part file is one object upload, and its success completes the file directly.
        auto object = [file = self, upload, fileIndex, chunks, bytes]() -> RequestHandlerResult {
            if (!upload->isActive()) return RequestHandlerResult::fail("Invalid upload", OperationFailed);
            const RetVal status = file->objectUpload(chunks->ids());
            if (status.code == DataStream::Success) upload->addUploadedBytes(bytes);
            return upload->handleFileCompleteRequest(file, status, fileIndex);
        };
        queued = mPool->pushRequest(chunks, object);
        if (queued) mUploadStarted.store(true);
    } else {
        auto sendPart = [file = self, upload, fileIndex, chunks, part, bytes]() -> RequestHandlerResult {
            if (!upload->isActive()) return RequestHandlerResult::fail("Invalid upload", OperationFailed);
            const RetVal status = file->multipartUploadPart(part, bytes, chunks->ids());
            if (status.code == DataStream::Success) upload->addUploadedBytes(bytes);
            return upload->handleRequest(status, fileIndex);
        };
        // Each part request waits behind the start latch.
        queued = mPool->pushRequest(chunks, sendPart, mStartLatch);
    }
    return queued ? RetVal() : RetVal(DataStream::NoResources, "");
}

void UploadFile::setFileComplete() {
    // Only multipart files have latches.
    if (mPartCount < 2 || !mPool) return;
    // Released outside the lock: the requests they drop may hold the last
    // references to this file's upload.
    RequestProcessor::Latch start, parts, abort;
    {
        std::lock_guard<Mutex> lock(mStateMutex);
        // The flag is set under the lock, so startUpload creates no new latch once this has run.
        mLatchesReleased = true;
        start = mStartLatch;
        parts = mPartsLatch;
        abort = mAbortLatch;
    }
    mPool->deleteLatch(start);
    mPool->deleteLatch(parts);
    mPool->deleteLatch(abort);
}

void UploadFile::abortFileUpload() {
    if (mPartCount >= 2 && mPool) {
        std::lock_guard<Mutex> lock(mStateMutex);
        mFileAborted = true;
        // This is one of the abort latch's two count-downs.
        mPool->decrementLatch(mAbortLatch);
    }
    setFileComplete();
}

// ---- UploadTransfer ----------------------------------------------------------

std::atomic<uint64_t> UploadTransfer::sCounter{1};

// sCounter starts at 1, so no transfer has uid 0. mActiveCount starts at actionCount and counts
// down once per finished action.
UploadTransfer::UploadTransfer(const boost::intrusive_ptr<User>& user, uint64_t actionCount, uint64_t fileCount,
                               ReceiverFileManager* fileStream)
    : mUser(user), mActionCount(actionCount), mFileCount(fileCount), mId(sCounter.fetch_add(1)),
      mFileStream(fileStream), mSeenFiles(static_cast<size_t>(fileCount)),
      mActiveCount(static_cast<int64_t>(actionCount)) {}

UploadTransfer::~UploadTransfer() {
    // abortUpload records an error only when the count was still positive, so a finished
    // transfer's result is kept.
    abortUpload(RetVal(DataStream::Aborted, "", DataStream::kNoFile), DataStream::kNoFile);
}

uint64_t UploadTransfer::completedCount() const {
    const int64_t active = mActiveCount.load();
    // -1 marks an aborted transfer, which is reported as the largest possible count.
    if (active < 0) return UINT64_MAX;
    return mActionCount - static_cast<uint64_t>(active);
}

bool UploadTransfer::waitForCompletion(int maxWaitMs) {
    std::lock_guard<Mutex> lock(mMutex);
    // A negative maxWaitMs waits with no limit.
    if (maxWaitMs < 0) {
        while (isActive()) mCondition.wait(mMutex, -1);
        return true;
    }
    // The deadline is fixed once, so wake-ups that find the transfer still active do not extend
    // the total wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxWaitMs);
    while (isActive()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        mCondition.wait(mMutex, static_cast<int>(left));
    }
    return true;
}

DataStream::RetVal UploadTransfer::lastError() {
    std::lock_guard<Mutex> lock(mMutex);
    return mLastError;
}

bool UploadTransfer::setUploadFilesComplete() {
    std::lock_guard<Mutex> lock(mMutex);
    // When no file was started, no data file will ever arrive, so their share is dropped at once.
    // Example: 6 actions and 3 files leave 3 for the empty objects. This happens only once.
    if (mFilesStarted == 0) {
        if (mUnstartedFilesEnded) return true;
        mUnstartedFilesEnded = true;
        int64_t active = mActiveCount.load();
        if (active > 0) {
            active = std::max<int64_t>(0, active - static_cast<int64_t>(mFileCount));
            mActiveCount.store(active);
            if (active == 0) {
                mCondition.notifyAll();
                notifyStreamEnded();
            }
        }
        return true;
    }
    // Once some files have started, the transfer is complete only when every data file has
    // started.
    return mFilesStarted == mFileCount;
}

void UploadTransfer::abortUpload(const RetVal& status, uint64_t fileIndex) {
    // The pending files are swapped out under the lock, so later lookups find none.
    std::map<uint64_t, boost::intrusive_ptr<UploadFile>> files;
    {
        std::lock_guard<Mutex> lock(mMutex);
        files.swap(mPendingFiles);
        for (auto& entry : files) entry.second->abortFileUpload();
        // exchange makes only the first abort of an active transfer store its error and notify;
        // later aborts leave that error in place.
        const int64_t previous = mActiveCount.exchange(-1);
        if (previous > 0) {
            mLastError = RetVal(status.code, status.message, fileIndex);
            notifyStreamEnded();
        }
        mCondition.notifyAll();
    }
    // The files (and with them chunks) are let go outside the lock.
    files.clear();
}

void UploadTransfer::endPendingFileUnlocked(std::map<uint64_t, boost::intrusive_ptr<UploadFile>>::iterator it) {
    boost::intrusive_ptr<UploadFile> file = it->second;
    // A file whose upload has started stays pending.
    if (file->uploadStarted()) {
        // The abort request's handler removes it and counts it down.
        file->abortFileUpload();
        return;
    }
    mPendingFiles.erase(it);
    // A start request already on its way sees the abort and takes back
    // what it creates.
    file->abortFileUpload();
    countDownUnlocked(true);
}

void UploadTransfer::countDownUnlocked(bool checkPending) {
    int64_t active = mActiveCount.load();
    // The count never drops below zero here, and an aborted -1 is left as it is.
    if (active <= 0) return;
    mActiveCount.store(--active);
    if (active == 0) {
        if (checkPending) Q7_DEBUG_ASSERT(mPendingFiles.empty());
        mCondition.notifyAll();
        notifyStreamEnded();
    }
}

void UploadTransfer::notifyStreamEnded() {
    std::lock_guard<Mutex> lock(mStreamMutex);
    if (mFileStream) mFileStream->uploadEnded();
}

boost::intrusive_ptr<UploadFile> UploadTransfer::createFile(const SandboxPath& path, uint64_t fileKey,
                                                            uint64_t fileSize, uint64_t fileIndex,
                                                            MemPageFile* pageFile, RequestProcessor* pool,
                                                            bool* created, bool* skipped) {
    std::lock_guard<Mutex> lock(mMutex);
    auto it = mPendingFiles.find(fileKey);
    // A known key keeps receiving blocks unless the stream has marked the file bad, which ends it.
    if (it != mPendingFiles.end()) {
        *created = false;
        *skipped = false;
        if (!streamRefusesWrites(mFileStream, fileIndex)) return it->second;
        endPendingFileUnlocked(it);
        *skipped = true;
        return {};
    }
    *created = false;
    *skipped = true;
    // A file index already seen, whose entry is gone, is skipped for every later block.
    if (fileIndex < mSeenFiles.size() && mSeenFiles.test(static_cast<size_t>(fileIndex))) return {};
    ++mFilesStarted;
    if (fileIndex < mSeenFiles.size()) mSeenFiles.set(static_cast<size_t>(fileIndex));
    // A file refused at its first block counts as started and is ended at once.
    if (streamRefusesWrites(mFileStream, fileIndex)) {
        countDownUnlocked(true);
        return {};
    }
    S3Manager::S3ClientPtr client;
    if (path.sandboxRoot) client = S3Manager::acquireS3Client(path.sandboxRoot->s3Bucket);
    boost::intrusive_ptr<UploadFile> file(
        new UploadFile(path, fileKey, mUser, fileSize, pageFile, pool, std::move(client)));
    // Set before the file is visible to the pool's handlers, which look
    // files up by index.
    file->setFileIndex(fileIndex);
    mPendingFiles.emplace(fileKey, file);
    *created = true;
    *skipped = false;
    return file;
}

bool UploadTransfer::canAllocateFromCache(uint32_t) {
    // Allocation is allowed below four fifths of the per-upload limit. Example: limit 10 allows 7
    // chunks allocated but not 8; refusing also marks the cache full.
    if (mChunksAllocated.load() < (4 * uint64_t{sUploadChunkLimit}) / 5) return true;
    mCacheFull.store(true);
    return false;
}

void UploadTransfer::setChunksAllocated(uint32_t n) {
    mChunksAllocated.fetch_add(n);
    mAllocationFailed.store(false);
}

void UploadTransfer::setChunksDeallocated(uint32_t n) {
    const uint32_t count = mChunksAllocated.load();
    // The count is clamped at zero. The full mark clears once the count is below the whole limit,
    // not below the four-fifths mark.
    const uint32_t left = n > count ? 0 : count - n;
    mChunksAllocated.store(left);
    if (mCacheFull.load() && left < sUploadChunkLimit) mCacheFull.store(false);
}

void UploadTransfer::setMaxAvailBlock(uint32_t block) {
    // The value only grows.
    if (block > mMaxAvailBlock.load()) mMaxAvailBlock.store(block);
}

size_t UploadTransfer::pendingFileCount() {
    std::lock_guard<Mutex> lock(mMutex);
    return mPendingFiles.size();
}

bool UploadTransfer::recordFailure(const RetVal& status, uint64_t fileIndex) {
    {
        std::lock_guard<Mutex> lock(mStreamMutex);
        // A file error on a valid index, while the stream skips failed files, only marks that file
        // and returns true. Any other failure aborts the whole transfer and returns false.
        if (status.code == DataStream::FileIOError && mFileStream && mFileStream->skipFilesWithErrors() &&
            fileIndex < mFileCount) {
            streamRecordWriteError(mFileStream, fileIndex, FileManager::FileUnwritable, status);
            return true;
        }
    }
    abortUpload(status, fileIndex);
    return false;
}

bool UploadTransfer::streamSkipsFilesWithErrors() {
    std::lock_guard<Mutex> lock(mStreamMutex);
    return mFileStream && mFileStream->skipFilesWithErrors();
}

void UploadTransfer::detachFileStream() {
    std::lock_guard<Mutex> lock(mStreamMutex);
    mFileStream = nullptr;
}

RequestHandlerResult UploadTransfer::handleRequest(const RetVal& status, uint64_t fileIndex) {
    if (status.code == DataStream::Success) return RequestHandlerResult::succeed();
    // false means the whole transfer was aborted, which ends every file, so there is nothing more
    // to do.
    if (!recordFailure(status, fileIndex)) return RequestHandlerResult::succeed();
    // A failed start or part leaves the file unable to finish. Its next
    // block would end it; end it now, since no further block may come and
    // finishUpload would wait for it for ever.
    std::lock_guard<Mutex> lock(mMutex);
    for (auto it = mPendingFiles.begin(); it != mPendingFiles.end(); ++it) {
        if (it->second->fileIndex() != fileIndex) continue;
        endPendingFileUnlocked(it);
        break;
    }
    return RequestHandlerResult::succeed();
}

RequestHandlerResult UploadTransfer::handleFileCompleteRequest(const boost::intrusive_ptr<UploadFile>& file,
                                                               const RetVal& status, uint64_t fileIndex) {
    // Success, or a failure limited to the file, completes the file. The pending entry is removed
    // only if it is still this same file object.
    if (status.code != DataStream::Success && !recordFailure(status, fileIndex))
        return RequestHandlerResult::succeed();
    std::lock_guard<Mutex> lock(mMutex);
    file->setFileComplete();
    auto it = mPendingFiles.find(file->fileKey());
    if (it != mPendingFiles.end() && it->second == file) {
        mPendingFiles.erase(it);
        countDownUnlocked(true);
    }
    return RequestHandlerResult::succeed();
}

RequestHandlerResult UploadTransfer::handleAbortRequest(const boost::intrusive_ptr<UploadFile>& file,
                                                        const RetVal& status, uint64_t fileIndex) {
    if (status.code != DataStream::Success && !recordFailure(status, fileIndex))
        return RequestHandlerResult::succeed();
    // A file's abort removes it and counts it down only in skip mode.
    if (!streamSkipsFilesWithErrors()) return RequestHandlerResult::succeed();
    std::lock_guard<Mutex> lock(mMutex);
    auto it = mPendingFiles.find(file->fileKey());
    if (it != mPendingFiles.end() && it->second == file) {
        mPendingFiles.erase(it);
        countDownUnlocked(true);
    }
    return RequestHandlerResult::succeed();
}

DataStream::RetVal UploadTransfer::uploadEmptyFilesAndDirs(const std::vector<SandboxPath>& files,
                                                           const std::vector<SandboxPath>& dirs, uint64_t) {
    // Stops at the first failure and returns it; paths that are not S3 are passed over.
    for (const SandboxPath& path : files) {
        if (!path.sandboxRoot || path.sandboxRoot->type != SandboxMapping::Path::S3) continue;
        RetVal status = uploadEmptyObject(*path.sandboxRoot, path.resolvedPath.string());
        if (status.code != DataStream::Success) return status;
    }
    for (const SandboxPath& path : dirs) {
        if (!path.sandboxRoot || path.sandboxRoot->type != SandboxMapping::Path::S3) continue;
        // A directory is stored as an empty object whose key ends in "/".
        RetVal status = uploadEmptyObject(*path.sandboxRoot, path.resolvedPath.string() + "/");
        if (status.code != DataStream::Success) return status;
    }
    return RetVal();
}

// ---- UploadLRU -----------------------------------------------------------------

namespace {

// One suspended transfer: its uid, the time it was last touched in microseconds, and the reference
// that keeps it alive.
struct StoreEntry {
    uint64_t id;
    uint64_t touchUs;
    std::shared_ptr<UploadTransfer> upload;
};

namespace bmi = boost::multi_index;
using StoreContainer = bmi::multi_index_container<
    StoreEntry, bmi::indexed_by<bmi::hashed_unique<bmi::member<StoreEntry, uint64_t, &StoreEntry::id>>,
                                bmi::sequenced<>>>;

} // namespace

// Index 0 finds entries by uid; index 1 keeps them in touch order, least recent first.
struct UploadLRU::Store {
    StoreContainer entries;
};

UploadLRU::UploadLRU(const Clock& clock) : mClock(&clock), mStore(new Store) {}

UploadLRU::~UploadLRU() {
    // Uploads let go here may abort and take their own locks: not under
    // the store's mutex.
    StoreContainer entries;
    {
        std::lock_guard<Mutex> lock(mMutex);
        // Swapped out under the lock, so the transfers are destroyed after the mutex is released.
        entries.swap(mStore->entries);
    }
}

void UploadLRU::touch(const std::shared_ptr<UploadTransfer>& upload) {
    if (!upload) return;
    std::lock_guard<Mutex> lock(mMutex);
    auto& byId = mStore->entries.get<0>();
    auto& byTouch = mStore->entries.get<1>();
    const uint64_t now = mClock->nowUs();
    auto it = byId.find(upload->getUid());
    if (it != byId.end()) {
        byId.modify(it, [now](StoreEntry& entry) { entry.touchUs = now; });
        // Touching again moves the entry to the back, so the front is always the least recently
        // touched entry.
        byTouch.relocate(byTouch.end(), mStore->entries.project<1>(it));
    } else {
        byTouch.push_back(StoreEntry{upload->getUid(), now, upload});
    }
}

std::shared_ptr<UploadTransfer> UploadLRU::take(uint64_t id) {
    std::lock_guard<Mutex> lock(mMutex);
    auto& byId = mStore->entries.get<0>();
    auto it = byId.find(id);
    if (it == byId.end()) return {};
    std::shared_ptr<UploadTransfer> upload = it->upload;
    // Erasing the entry removes it from both indexes.
    byId.erase(it);
    return upload;
}

bool UploadLRU::erase(const std::shared_ptr<UploadTransfer>& upload) {
    if (!upload) return false;
    std::lock_guard<Mutex> lock(mMutex);
    auto& byId = mStore->entries.get<0>();
    auto it = byId.find(upload->getUid());
    if (it == byId.end()) return false;
    byId.erase(it);
    return true;
}

std::pair<uint64_t, std::shared_ptr<UploadTransfer>> UploadLRU::oldest() {
    std::lock_guard<Mutex> lock(mMutex);
    auto& byTouch = mStore->entries.get<1>();
    // {0, null} stands for an empty store.
    if (byTouch.empty()) return {0, {}};
    return {byTouch.front().touchUs, byTouch.front().upload};
}

uint64_t UploadLRU::size() {
    std::lock_guard<Mutex> lock(mMutex);
    return mStore->entries.size();
}

} // namespace s3
} // namespace kz
