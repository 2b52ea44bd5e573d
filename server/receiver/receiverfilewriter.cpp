/*
 * Buffers received file data in a shared pool of fixed-size cache lines and writes it to mapped
 * files on a pool of writer threads. On the receiver thread, queueWrite splits data at line
 * boundaries and cacheWrite fills open requests, keyed by writer id, file key and line offset.
 * processQueuedWrites batches those requests with a flush request and pushes them to the threads,
 * which write each line, put it back in the pool and queue its file key, processed bytes and
 * flushed files under mPoolMutex. finalizeWrites takes these lists back on the receiver thread,
 * returns the mapped files and advances checkpoints, which are confirmed only once their lines are
 * written and the flushes sent before them have come back.
 */
#include "server/receiver/receiverfilewriter.h"

#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/Event.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace kz {

using RetVal = DataStream::RetVal;

// ---- instance ---------------------------------------------------------------

ReceiverFileWriterInstance::ReceiverFileWriterInstance(uint64_t id, const boost::intrusive_ptr<User>& user,
                                                       ReceiverFileManager* fileManager)
    : mId(id), mUser(user), mFileManager(fileManager) {}

ReceiverFileWriterInstance::~ReceiverFileWriterInstance() = default;

// Locked because writer threads set the error through failLocked while the receiver thread reads
// it.
DataStream::RetVal ReceiverFileWriterInstance::lastError() const {
    std::lock_guard<Mutex> lock(mMutex);
    return mLastError;
}

// Read without the instance mutex; it only turns false, in failLocked, which runs under that
// mutex.
bool ReceiverFileWriterInstance::active() const { return mActive.load(std::memory_order_acquire); }

uint64_t ReceiverFileWriterInstance::pendingLines() const {
    std::lock_guard<Mutex> lock(mMutex);
    return mPendingLines;
}

// The caller holds mMutex. Only the first failure is kept: an Aborted that arrives after a
// FileIOError leaves FileIOError as the error reported.
void ReceiverFileWriterInstance::failLocked(const DataStream::RetVal& status) {
    if (!mActive) return;
    mActive = false;
    mLastError = status;
}

// ---- lines ------------------------------------------------------------------

void ReceiverFileWriter::LineList::pushBack(CacheLine* line) {
    // Clears any link left from the line's previous list, so appending never chains stale lines
    // behind it.
    line->mNext = nullptr;
    if (tail) {
        tail->mNext = line;
    } else {
        // On an empty list the line becomes both head and tail.
        head = line;
    }
    tail = line;
    ++count;
}

// Returns nullptr on an empty list. Removing the last line also clears tail, so the next pushBack
// starts a fresh list.
ReceiverFileWriter::CacheLine* ReceiverFileWriter::LineList::popFront() {
    CacheLine* line = head;
    if (!line) return nullptr;
    head = line->mNext;
    if (!head) tail = nullptr;
    line->mNext = nullptr;
    --count;
    return line;
}

// The request owns its line. A line still attached when the request dies, because it was dropped
// or never taken by a thread, is deleted with it. handleWriteRequest detaches the line before
// pooling it, so pooled lines are never deleted here.
ReceiverFileWriter::FileWriteRequest::~FileWriteRequest() {
    delete mLine;
}

// Combines the writer id, file key and line offset, with the offset shifted right by 16 bits
// before it is mixed in.
size_t ReceiverFileWriter::CacheKeyHash::operator()(const CacheKey& key) const {
    // 64-bit mix of the three keys (the file key is already a path hash).
    uint64_t h = key.id * 0x9E3779B97F4A7C15ull;
    h ^= key.fileKey + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= (key.lineOffset >> 16) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
}

// ---- construction -----------------------------------------------------------

ReceiverFileWriter::ReceiverFileWriter(const Clock& clock)
    : mFileMapper(FileMapper::Write, kMaxCachedFiles),
      mClock(&clock),
      mWriteProcessor(RequestProcessor::kDowngrade) {}

// The processor is stopped before the pool is freed, so no writer thread can still push or pop
// lines.
ReceiverFileWriter::~ReceiverFileWriter() {
    // Requests no thread has taken are dropped with their lines.
    if (mWriteProcessor.isRunning()) mWriteProcessor.stop();
    freePoolLines();
    mCheckpoints.clear();
    mWriters.clear();
    mProcessedBytesItems.clear();
    mReturnedFileKeys.clear();
    mFlushedFiles.clear();
    mOpenRequests.clear();
    mCurrentRequest.reset();
    mProcessBytesRequest.reset();
}

// A thread count of zero becomes one. The line count is maxBytes / kLineSize + 1, always at least
// one: a maxBytes of exactly four lines gives five. The maximum only grows across calls.
void ReceiverFileWriter::init(unsigned threadCount, unsigned long maxBytes) {
    mThreadCount = threadCount == 0 ? 1 : threadCount;
    const uint64_t lines = (static_cast<uint64_t>(maxBytes) + kLineSize) / kLineSize;
    mMaxCacheLines = std::max(mMaxCacheLines, lines);
    freePoolLines();
    mAllocatedCacheLines = 0;
    Q7_INFO("File write cache create with max size of %lu bytes; %u threads", maxBytes, threadCount);
}

// Calling this again while the threads run does nothing. The first batch of lines is allocated
// only once the threads have started.
DataStream::RetVal ReceiverFileWriter::start() {
    if (mWriteProcessor.isRunning()) return RetVal();
    if (!mWriteProcessor.start(mThreadCount, "recv writer"))
        return RetVal(DataStream::NoResources, "Failed to start file writer thread pool");
    allocCache();
    return RetVal();
}

void ReceiverFileWriter::freePoolLines() {
    std::lock_guard<Mutex> lock(mPoolMutex);
    while (CacheLine* line = mCachePool.popFront()) delete line;
}

uint64_t ReceiverFileWriter::cachePoolSize() const {
    std::lock_guard<Mutex> lock(mPoolMutex);
    return mCachePool.count;
}

// Allocates at most kAllocBatch lines and never beyond mMaxCacheLines. It stops at the first
// failed allocation, and only lines that reached the pool are counted. The pool lock is taken per
// line, so threads returning lines are not held up for a whole batch.
void ReceiverFileWriter::allocCache() {
    if (mAllocatedCacheLines >= mMaxCacheLines) return;
    const uint64_t n = std::min<uint64_t>(kAllocBatch, mMaxCacheLines - mAllocatedCacheLines);
    uint64_t made = 0;
    for (; made < n; ++made) {
        CacheLine* line = new (std::nothrow) CacheLine;
        if (line) {
            line->mData.reset(new (std::nothrow) uint8_t[kLineSize]);
            line->mFilled.reset(new (std::nothrow) FillMap());
        }
        if (!line || !line->mData || !line->mFilled) {
            delete line;
            Q7_INFO_DEBUG("%s", "Failed to allocate cacheline, out of memory.");
            break;
        }
        std::lock_guard<Mutex> lock(mPoolMutex);
        mCachePool.pushBack(line);
    }
    mAllocatedCacheLines += made;
}

// A new batch is allocated only when the pool holds fewer than n free lines.
bool ReceiverFileWriter::reserveCacheLines(uint64_t n) {
    if (cachePoolSize() >= n) return true;
    allocCache();
    return cachePoolSize() >= n;
}

// True while more lines may still be allocated or a free line waits in the pool.
bool ReceiverFileWriter::writesAvailable() const {
    if (mAllocatedCacheLines < mMaxCacheLines) return true;
    return cachePoolSize() > 0;
}

// Stays red after cacheWrite reports the cache full, until a later cacheWrite reserves a line.
// With 1000 lines it turns on below 100 free and off at 200 or more.
bool ReceiverFileWriter::writesRedLine() {
    if (mCacheFull) return true;
    if (mAllocatedCacheLines < mMaxCacheLines) return false;
    const uint64_t free = cachePoolSize();
    // Hysteresis: on below a tenth free, off again at a fifth.
    mRedLine = mRedLine ? free < mMaxCacheLines / 5 : free < mMaxCacheLines / 10;
    return mRedLine;
}

// ---- instances --------------------------------------------------------------

ReceiverFileWriter::Instance ReceiverFileWriter::newWriter(unsigned long id, const boost::intrusive_ptr<User>& user,
                                                           const ReceiverTransferId& transferId,
                                                           ReceiverFileManager* fileManager) {
    // emplace leaves an existing entry for the same id in place, so a second writer with that id
    // is not found by id lookups.
    auto instance = std::make_shared<ReceiverFileWriterInstance>(id, user, fileManager);
    mWriters.emplace(id, instance);
    mFileMapper.registerRequester(id, transferId);
    return instance;
}

// Clearing the back pointer under the instance mutex stops writer threads, which read mFileManager
// under that mutex, from calling into a manager being torn down.
void ReceiverFileWriter::releaseWriter(const Instance& instance) {
    if (!instance) return;
    {
        std::lock_guard<Mutex> lock(instance->mMutex);
        instance->mFileManager = nullptr;
    }
    mFileMapper.unregisterRequester(instance->mId);
    auto found = mWriters.find(instance->mId);
    // Erased only when the map entry is this very instance.
    if (found != mWriters.end() && found->second == instance) mWriters.erase(found);
    // A checkpoint of a released transfer is never confirmed.
    mCheckpoints.erase(std::remove_if(mCheckpoints.begin(), mCheckpoints.end(),
                                      [&](const PendingCheckpoint& cp) { return cp.id == instance->mId; }),
                       mCheckpoints.end());
}

// Marks the instance failed with Aborted unless it failed before. Its queued lines are then not
// written, because writeData checks active(), but they still return to the pool.
void ReceiverFileWriter::abort(const Instance& instance) {
    if (!instance) return;
    std::lock_guard<Mutex> lock(instance->mMutex);
    instance->failLocked(RetVal(DataStream::Aborted));
}

// Keeps the mapper's flush id, which areWritesFinished waits on.
void ReceiverFileWriter::clearCachedFiles(const Instance& instance) {
    if (!instance) return;
    instance->mClearFlushId = mFileMapper.clearCachedFiles(instance->mId);
}

// A failed instance counts as finished. Otherwise it is finished only when no line is pending and
// the mapper's flushes up to mClearFlushId are complete.
bool ReceiverFileWriter::areWritesFinished(const Instance& instance) {
    if (!instance) return true;
    {
        std::lock_guard<Mutex> lock(instance->mMutex);
        if (!instance->mActive) return true;
        if (instance->mPendingLines != 0) return false;
    }
    if (mFileMapper.areFlushesComplete(instance->mId, instance->mClearFlushId)) return true;
    // A file written again after the clear and still cached (another
    // session of the transfer holds it too) is never queued for flushing by
    // itself: once nothing else is on its way, flush the transfer's files
    // again and wait for that instead, or the wait never ends.
    if (mFlushesInFlight.empty() && mFileMapper.pendingFlushCount() == 0) {
        const uint64_t flushId = mFileMapper.flushAll(instance->mId);
        // A returned id of 0 means nothing was flushed, so the earlier id stays the one waited on.
        if (flushId != 0) instance->mClearFlushId = flushId;
    }
    return false;
}

// Instances that have finished or failed do not count as writing.
bool ReceiverFileWriter::othersWriting(const Instance& instance) const {
    for (const auto& [id, other] : mWriters) {
        if (other == instance || other->mWritesFinished) continue;
        if (other->active()) return true;
    }
    return false;
}

// Runs on the caller's thread and polls every millisecond until this instance's lines are written
// and flushed, or it has failed.
DataStream::RetVal ReceiverFileWriter::finishWrites(const Instance& instance) {
    if (!instance) return RetVal();
    // The lines of the current cycle, and a clear's flush, are only handed
    // over here when the caller finishes mid-cycle: hand them over on every
    // pass, or the wait never ends.
    for (;;) {
        processQueuedWrites();
        finalizeWrites();
        if (areWritesFinished(instance)) break;
        mClock->sleepMs(1);
    }
    instance->mWritesFinished = true;
    // Idle lines go back to the system only once no other transfer is
    // writing: the pool is shared, so releasing it under a running transfer
    // only has that transfer allocate (and fault in) fresh lines at once,
    // and the heap trim stalls this thread for tens to hundreds of
    // milliseconds on a loaded machine, once per completed transfer.
    if (!othersWriting(instance)) {
        uint64_t freed = 0;
        {
            std::lock_guard<Mutex> lock(mPoolMutex);
            while (CacheLine* line = mCachePool.popFront()) {
                delete line;
                ++freed;
            }
        }
        // min keeps the count from wrapping below zero if it was reset by init while lines were
        // still out.
        mAllocatedCacheLines -= std::min(freed, mAllocatedCacheLines);
        Q7_INFO_DEBUG("File writer: (%lu) unused cachelines released, (%lu) allocated cachelines still in use.",
                      static_cast<unsigned long>(freed), static_cast<unsigned long>(mAllocatedCacheLines));
        // Asks the C library to give freed heap memory back to the system.
        malloc_trim(0);
    }
    {
        std::lock_guard<Mutex> lock(instance->mMutex);
        // A failure of the instance itself is reported ahead of any error the mapper holds.
        if (!instance->mActive) return instance->mLastError;
    }
    return mFileMapper.checkAsyncErrors(instance->mId);
}

// The instance's own error comes first; the mapper's error for the id is consulted only when that
// is Success or the id is unknown.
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

// ---- data path (receiver thread) --------------------------------------------

ReceiverFileWriter::CacheLine* ReceiverFileWriter::newCacheLineFromPool(const Instance& instance,
                                                                        const boost::intrusive_ptr<MappedFile>& file,
                                                                        uint64_t fileIndex, uint64_t fileKey,
                                                                        uint64_t lineOffset) {
    // Returns nullptr on an empty pool. The fill map is cleared so that ranges from the line's
    // previous use are never written again.
    CacheLine* line = nullptr;
    {
        std::lock_guard<Mutex> lock(mPoolMutex);
        line = mCachePool.popFront();
    }
    if (!line) return nullptr;
    line->mWriter = instance;
    line->mMappedFile = file;
    line->mFileIndex = fileIndex;
    line->mFileKey = fileKey;
    line->mLineOffset = lineOffset;
    line->mFilled->clear();
    return line;
}

// Three paths: the current request when the same line is hit again, an open request of this cycle,
// or a fresh line. offsetInLine plus length stays within one line because queueWrite splits at
// line boundaries.
DataStream::RetVal ReceiverFileWriter::cacheWrite(const Instance& instance, uint64_t fileIndex,
                                                  const std::string& path, uint64_t fileKey,
                                                  uint64_t fileSize, uint64_t lineOffset, uint64_t offsetInLine,
                                                  uint64_t length, const unsigned char* data) {
    auto fill = [&](CacheLine* line) {
        std::memcpy(line->mData.get() + offsetInLine, data, length);
        line->mFilled->setRange(offsetInLine, length);
    };
    // Fast path: consecutive datagrams for the same line skip the hash lookup.
    if (mCurrentRequest && mCurrentRequest->mLine) {
        CacheLine* line = mCurrentRequest->mLine;
        if (line->mFileKey == fileKey && line->mLineOffset == lineOffset && line->mWriter == instance) {
            fill(line);
            return RetVal();
        }
    }
    const CacheKey key{instance->mId, fileKey, lineOffset};
    auto found = mOpenRequests.find(key);
    if (found != mOpenRequests.end()) {
        fill(found->second->mLine);
        mCurrentRequest = found->second;
        return RetVal();
    }

    // A line is reserved before the file is taken, so a full cache does not hold a mapped-file
    // reference. mCacheFull feeds writesRedLine.
    if (!reserveCacheLines(1)) {
        mCacheFull = true;
        return RetVal(DataStream::CacheFileFull);
    }
    mCacheFull = false;
    FileMapper::FileResult handed =
        mFileMapper.getFileForWrite(instance->mId, boost::filesystem::path(path), fileKey, fileSize, fileIndex);
    if (handed.first.code != DataStream::Success) {
        handed.first.fileIndex = fileIndex;
        return handed.first;
    }
    CacheLine* line = newCacheLineFromPool(instance, handed.second, fileIndex, fileKey, lineOffset);
    if (!line) {
        // Gives back the reference getFileForWrite took, since no line will hold it.
        mFileMapper.returnMappedFile(fileKey);
        mCacheFull = true;
        return RetVal(DataStream::CacheFileFull);
    }
    // Increases per instance; checkpoints compare these numbers with their line mark.
    line->mSeq = instance->mNextLineSeq++;
    boost::intrusive_ptr<FileWriteRequest> request(new FileWriteRequest);
    request->mLine = line;
    {
        std::lock_guard<Mutex> lock(instance->mMutex);
        // Counted before the line can reach a writer thread, which counts it down after pooling
        // it.
        ++instance->mPendingLines;
        instance->mOutstandingLines.insert(line->mSeq);
    }
    mOpenRequests.emplace(key, request);
    fill(line);
    mCurrentRequest = request;
    return RetVal();
}

// With line size L, an offset of L-10 and length 30 give two pieces: 10 bytes at offset L-10 of
// the line at 0, then 20 bytes at offset 0 of the line at L. The mask assumes kLineSize is a power
// of two.
DataStream::RetVal ReceiverFileWriter::queueWrite(const Instance& instance, unsigned long fileIndex,
                                                  const std::string& filePath, unsigned long fileKey,
                                                  unsigned long fileSize, unsigned long offset,
                                                  unsigned long length, const unsigned char* data) {
    Q7_ASSERT_MSG(nullptr != instance, "nullptr != writer");
    // Empty writes succeed even for a failed instance.
    if (length == 0) return RetVal();
    if (!instance->active()) return instance->lastError();
    ReceiverFileManager* stream = instance->mFileManager;
    // Data for a file already marked skipped is consumed without being written.
    if (stream && stream->skipFileWrite(fileIndex)) return RetVal();

    uint64_t position = offset;
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    const unsigned char* in = data;
    while (position < end) {
        const uint64_t lineOffset = position & ~(kLineSize - 1);
        const uint64_t piece = std::min(end, lineOffset + kLineSize) - position;
        RetVal status =
            cacheWrite(instance, fileIndex, filePath, fileKey, fileSize, lineOffset, position - lineOffset, piece, in);
        if (status.code != DataStream::Success) {
            // In skip mode a FileChanged is recorded against the file and the next piece is still
            // written; any other error ends the call with that piece unwritten.
            if (status.code == DataStream::FileChanged && stream && stream->skipFilesWithErrors()) {
                status.fileIndex = fileIndex;
                stream->recordWriteError(fileIndex, FileManager::FileChangedWhileWritten, status);
            } else {
                return status;
            }
        }
        position += piece;
        in += piece;
    }
    return RetVal();
}

// Byte counts ride on the current request so they are reported only after that line is written.
// With no line open they go on a request without a line. Counts add up per source, and the latest
// ack timestamp wins.
void ReceiverFileWriter::endPacket(ReceiverSource* source, unsigned long bytes, unsigned int ackTimeStamp) {
    if (!source) return;
    if (!mCurrentRequest) {
        Q7_ASSERT_MSG(!mProcessBytesRequest, "!mProcessBytesRequest");
        mProcessBytesRequest.reset(new FileWriteRequest);
        mCurrentRequest = mProcessBytesRequest;
    }
    auto [entry, inserted] = mCurrentRequest->mProcessedBytes.try_emplace(source, ProcessedBytes{bytes, ackTimeStamp});
    if (!inserted) {
        entry->second.byteCount += bytes;
        entry->second.ackTimeStamp = ackTimeStamp;
    }
}

// The lambda holds a raw pointer; the batch stays alive as the request's data pushed alongside it.
void ReceiverFileWriter::queueWriteBatch(std::list<Request>& list, const boost::intrusive_ptr<FileWriteBatch>& batch) {
    FileWriteBatch* raw = batch.get();
    list.emplace_back([this, raw]() -> RequestHandlerResult {
        for (const boost::intrusive_ptr<FileWriteRequest>& request : raw->mRequests) handleWriteRequest(request.get());
        return RequestHandlerResult::succeed();
    }, batch);
}

// Groups the cycle's open requests into batches of kLinesPerBatch, with the remainder in a last,
// partial batch. Clearing the map afterwards makes the next writes start new lines.
void ReceiverFileWriter::queueCurrentRequests(std::list<Request>& list) {
    boost::intrusive_ptr<FileWriteBatch> batch;
    for (auto& open : mOpenRequests) {
        if (!batch) batch.reset(new FileWriteBatch);
        batch->mRequests.push_back(open.second);
        if (batch->mRequests.size() == kLinesPerBatch) {
            queueWriteBatch(list, batch);
            batch.reset();
        }
    }
    // Bytes of datagrams that filled no line go with the cycle's last lines.
    if (mProcessBytesRequest) {
        if (!batch) batch.reset(new FileWriteBatch);
        batch->mRequests.push_back(mProcessBytesRequest);
    }
    if (batch) queueWriteBatch(list, batch);
    mProcessBytesRequest.reset();
    mCurrentRequest.reset();
    mOpenRequests.clear();
}

// Returns 0 when no file waits for a flush, otherwise the new request's sequence. The instances
// are captured by shared pointer so the thread can reach them even after releaseWriter.
uint64_t ReceiverFileWriter::queueFlushRequest(std::list<Request>& list) {
    if (mFileMapper.pendingFlushCount() == 0) return 0;
    boost::intrusive_ptr<FileFlushRequest> request(new FileFlushRequest);
    mFileMapper.getFilesToFlush(&request->mFiles);
    for (const FileMapper::FlushFile& file : request->mFiles.files) {
        for (const auto& requester : file.requesters) {
            auto found = mWriters.find(requester.first);
            if (found != mWriters.end()) request->mInstances.emplace(requester.first, found->second);
        }
    }
    request->mSeq = ++mNextFlushSeq;
    mFlushesInFlight.insert(request->mSeq);
    FileFlushRequest* raw = request.get();
    list.emplace_back([this, raw]() -> RequestHandlerResult {
        handleFlushRequest(raw);
        return RequestHandlerResult::succeed();
    }, request);
    return request->mSeq;
}

// On a failed push every request is dropped here: flush sequences leave the in-flight set, and
// each line's writer is failed with the message given.
bool ReceiverFileWriter::pushRequests(std::list<Request>& list, const char* failure) {
    if (list.empty()) return true;
    if (mWriteProcessor.pushRequests(list)) return true;
    Q7_ERROR("%s", failure);
    // Dropped: their lines are freed with them. A dropped flush never comes
    // back, so nothing may wait for it; the checkpoints that would have are
    // failed by the caller.
    for (Request& request : list) {
        auto* flush = dynamic_cast<FileFlushRequest*>(request.requestData().get());
        if (flush) mFlushesInFlight.erase(flush->mSeq);
        auto* batch = dynamic_cast<FileWriteBatch*>(request.requestData().get());
        if (batch) {
            for (const boost::intrusive_ptr<FileWriteRequest>& write : batch->mRequests)
                dropWriteRequest(write.get(), failure);
        }
    }
    list.clear();
    return false;
}

// Hands the cycle over once its open lines reach handOverLines(), or earlier when no further line
// can be had.
bool ReceiverFileWriter::handOverIfDue() {
    if (mOpenRequests.empty()) return false;
    if (mOpenRequests.size() < handOverLines() && writesAvailable()) return false;
    processQueuedWrites();
    finalizeWrites();
    return true;
}

// The line stays on the request and is deleted with it, so it leaves the allocated count here
// rather than returning to the pool.
void ReceiverFileWriter::dropWriteRequest(FileWriteRequest* write, const char* failure) {
    if (!write->mLine) return;
    CacheLine* line = write->mLine;
    if (line->mWriter) {
        std::lock_guard<Mutex> lock(line->mWriter->mMutex);
        --line->mWriter->mPendingLines;
        line->mWriter->mOutstandingLines.erase(line->mSeq);
        line->mWriter->failLocked(RetVal(DataStream::NoResources, failure));
    }
    --mAllocatedCacheLines;
    line->mMappedFile.reset();
    mFileMapper.returnMappedFile(line->mFileKey);
}

// Builds a single list holding the cycle's write batches and, if any file waits, one flush
// request, and pushes it in one call.
void ReceiverFileWriter::processQueuedWrites() {
    std::list<Request> list;
    queueCurrentRequests(list);
    queueFlushRequest(list);
    pushRequests(list, "Failed to push write requests.");
}

// ---- writer threads ---------------------------------------------------------

void ReceiverFileWriter::handleWriteRequest(FileWriteRequest* request) {
    // Runs on a writer thread. The time taken is kept for the processed-bytes report.
    const uint64_t taken = mClock->nowUs();
    CacheLine* line = request->mLine;
    Instance writer;
    uint64_t seq = 0;
    if (line && line->mWriter) {
        if (mLineWriteHook) mLineWriteHook(line->mWriter->mId, line->mFileKey, line->mLineOffset);
        writeData(line);
        // Moved out so the pooled line no longer keeps the instance alive.
        writer = std::move(line->mWriter);
        seq = line->mSeq;
        finishWithWrite(line);
    }
    if (line) {
        request->mLine = nullptr;
        std::lock_guard<Mutex> lock(mPoolMutex);
        // The key goes back to the receiver thread, which returns the mapped-file reference in
        // finalizeWrites.
        mReturnedFileKeys.push_back(line->mFileKey);
        line->mFileIndex = 0;
        line->mFileKey = 0;
        mCachePool.pushBack(line);
    }
    // Counted down only once the line is back in the pool, so that finished
    // writes also mean every line of the instance is free again.
    if (writer) {
        std::lock_guard<Mutex> lock(writer->mMutex);
        --writer->mPendingLines;
        writer->mOutstandingLines.erase(seq);
    }
    if (!request->mProcessedBytes.empty()) {
        ReturnProcessedBytesItem item;
        item.takenTime = taken;
        item.writtenTime = mClock->nowUs();
        item.bytes = std::move(request->mProcessedBytes);
        request->mProcessedBytes.clear();
        std::lock_guard<Mutex> lock(mPoolMutex);
        // Under the lock: the event may be unset and destroyed right after.
        if (mProcessedBytesItems.empty() && mHandBackArmed && mHandBackWake != nullptr) mHandBackWake->signal();
        mProcessedBytesItems.push_back(std::move(item));
    }
}

void ReceiverFileWriter::finishWithWrite(CacheLine* line) {
    line->mMappedFile.reset();
    line->mFilled->clear();
    line->mLineOffset = 0;
}

// Lines of a failed instance are discarded unwritten.
void ReceiverFileWriter::writeData(CacheLine* line) {
    ReceiverFileWriterInstance& instance = *line->mWriter;
    if (!instance.active()) return;
    // A stream without a user belongs to the server itself (as for the
    // file-creation task): write with the server's identity, never with the
    // identity a previous request left on this thread.
    const bool identity = instance.mUser ? instance.mUser->downgradePrivilege() : User::upgradeThread();
    if (!identity) {
        std::lock_guard<Mutex> lock(instance.mMutex);
        instance.failLocked(RetVal(DataStream::NoUserPermissions));
        return;
    }
    // A failed write of one filled run stops the line; the runs after it are not written.
    RetVal status = writeCacheLine(line);
    if (status.code == DataStream::Success) return;
    status.fileIndex = line->mFileIndex;
    std::lock_guard<Mutex> lock(instance.mMutex);
    ReceiverFileManager* stream = instance.mFileManager;
    // In skip mode, FileChanged and FileIOError are recorded against the file and the instance
    // stays active; any other error fails the instance.
    const bool continued = stream && stream->skipFilesWithErrors() &&
                           (status.code == DataStream::FileChanged || status.code == DataStream::FileIOError);
    if (continued) {
        stream->recordWriteError(line->mFileIndex,
                                 status.code == DataStream::FileChanged ? FileManager::FileChangedWhileWritten
                                                                        : FileManager::FileUnwritable,
                                 status);
        return;
    }
    instance.failLocked(status);
}

// Writes only the filled runs of the line, at the line offset plus each run's start; gaps between
// them are left untouched on the file.
DataStream::RetVal ReceiverFileWriter::writeCacheLine(CacheLine* line) {
    RetVal status;
    forEachFilledRun(*line->mFilled, [&](size_t start, size_t length) {
        status = line->mMappedFile->write(line->mLineOffset + start, length, line->mData.get() + start);
        return status.code == DataStream::Success;
    });
    return status;
}

void ReceiverFileWriter::handleFlushRequest(FileFlushRequest* request) {
    // An optional delay before the flush, read without ordering guarantees.
    if (const uint32_t delayMs = mFlushDelayMs.load(std::memory_order_relaxed)) mClock->sleepMs(delayMs);
    for (FileMapper::FlushFile& file : request->mFiles.files) {
        file.result = file.file->flush();
        if (file.result.code == DataStream::Success) continue;
        // Each requester in skip mode records the failure against its own file index, and the
        // file's result is then cleared.
        for (const auto& requester : file.requesters) {
            auto found = request->mInstances.find(requester.first);
            if (found == request->mInstances.end()) continue;
            ReceiverFileWriterInstance& instance = *found->second;
            std::lock_guard<Mutex> lock(instance.mMutex);
            ReceiverFileManager* stream = instance.mFileManager;
            if (!stream || !stream->skipFilesWithErrors()) continue;
            RetVal status = file.result;
            status.fileIndex = requester.second;
            stream->recordWriteError(requester.second, FileManager::FileUnwritable, status);
            file.result = RetVal();
        }
        if (file.result.code != DataStream::Success) {
            // Against the file's index of its first known requester.
            for (const auto& requester : file.requesters) {
                file.result.fileIndex = requester.second;
                break;
            }
        }
    }
    // Drops the instance references on the writer thread, before the files are handed back.
    request->mInstances.clear();
    std::lock_guard<Mutex> lock(mPoolMutex);
    // A transfer waiting for its files to be on disk completes once this
    // list is taken in: wake the receiver thread for it, as for written
    // bytes, or it waits for its next timer (up to half a second).
    if (mFlushedFiles.empty() && mHandBackArmed && mHandBackWake != nullptr) mHandBackWake->signal();
    // Taken in by finalizeWrites, which then drops these sequences from the in-flight set.
    mFlushedFiles.push_back(std::move(request->mFiles));
    mFlushedSeqs.push_back(request->mSeq);
}

// ---- hand-back (receiver thread) --------------------------------------------

void ReceiverFileWriter::setHandBackWake(Event* event) {
    std::lock_guard<Mutex> lock(mPoolMutex);
    mHandBackWake = event;
}

void ReceiverFileWriter::armHandBackWake(bool armed) {
    std::lock_guard<Mutex> lock(mPoolMutex);
    // Arming while items already wait signals at once, so nothing queued before arming is left
    // waiting for the next timer.
    if (armed && !mHandBackArmed && (!mProcessedBytesItems.empty() || !mFlushedFiles.empty()) &&
        mHandBackWake != nullptr)
        mHandBackWake->signal();
    mHandBackArmed = armed;
}

void ReceiverFileWriter::wakeReceiver() {
    std::lock_guard<Mutex> lock(mPoolMutex);
    if (mHandBackWake != nullptr) mHandBackWake->signal();
}

// Receiver thread only. The shared lists are swapped out under the lock and processed without it,
// so writer threads are never held up by the mapper.
void ReceiverFileWriter::finalizeWrites() {
    std::list<ReturnProcessedBytesItem> items;
    std::vector<uint64_t> keys;
    std::list<FileMapper::FilesToFlushList> flushed;
    std::vector<uint64_t> flushedSeqs;
    {
        std::lock_guard<Mutex> lock(mPoolMutex);
        items.swap(mProcessedBytesItems);
        keys.swap(mReturnedFileKeys);
        flushed.swap(mFlushedFiles);
        flushedSeqs.swap(mFlushedSeqs);
    }
    for (const ReturnProcessedBytesItem& item : items) {
        // Without a sink the byte reports are dropped.
        if (!mProcessedBytesSink) break;
        for (const auto& source : item.bytes)
            mProcessedBytesSink(source.first, source.second.byteCount, source.second.ackTimeStamp, item.writtenTime,
                                item.takenTime);
    }
    for (uint64_t key : keys) mFileMapper.returnMappedFile(key);
    for (const FileMapper::FilesToFlushList& list : flushed) mFileMapper.returnFlushedFiles(list);
    // Removing these sequences lets flushesBackUpTo advance for waiting checkpoints.
    for (uint64_t seq : flushedSeqs) mFlushesInFlight.erase(seq);
    advanceCheckpoints();
}

// ---- checkpoints ------------------------------------------------------------

bool ReceiverFileWriter::instanceHealthy(uint64_t id) const {
    // An instance no longer registered counts as healthy unless the mapper holds an error for its
    // id.
    auto found = mWriters.find(id);
    if (found != mWriters.end() && found->second->lastError().code != DataStream::Success) return false;
    return mFileMapper.checkAsyncErrors(id).code == DataStream::Success;
}

// Outstanding sequences are ordered, so the check looks at the lowest. With a mark of 10, {10, 12}
// passes and {7, 12} does not. An unknown id passes.
bool ReceiverFileWriter::linesWrittenBelow(uint64_t id, uint64_t mark) const {
    auto found = mWriters.find(id);
    if (found == mWriters.end()) return true;
    std::lock_guard<Mutex> lock(found->second->mMutex);
    const auto& outstanding = found->second->mOutstandingLines;
    return outstanding.empty() || *outstanding.begin() >= mark;
}

bool ReceiverFileWriter::flushesBackUpTo(uint64_t seq) const {
    // True when every flush up to and including seq has come back.
    return mFlushesInFlight.empty() || *mFlushesInFlight.begin() > seq;
}

void ReceiverFileWriter::asyncFlushFiles(unsigned long id, unsigned int checkpoint, Mutex* mutex,
                                         unsigned int* reportCount, unsigned int* flushedCheckpoint) {
    PendingCheckpoint cp;
    cp.id = id;
    cp.checkpoint = checkpoint;
    cp.mutex = mutex;
    cp.reportCount = reportCount;
    cp.flushedCheckpoint = flushedCheckpoint;
    auto found = mWriters.find(id);
    // The mark is the next sequence at call time, so lines cached afterwards never hold this
    // checkpoint back.
    if (found != mWriters.end()) cp.lineMark = found->second->mNextLineSeq;
    mCheckpoints.push_back(cp);
    // Completes here only when nothing is left to write or flush.
    advanceCheckpoints();
}

// Each checkpoint passes three stages: its instance must be healthy, its lines below the mark
// written, then a flush issued and every flush up to it returned. Unhealthy checkpoints are
// dropped unconfirmed.
void ReceiverFileWriter::advanceCheckpoints() {
    for (size_t i = 0; i < mCheckpoints.size();) {
        PendingCheckpoint& cp = mCheckpoints[i];
        if (!instanceHealthy(cp.id)) {
            Q7_INFO_DEBUG("Checkpoint %u of writer %lu dropped: its data could not be stored.", cp.checkpoint,
                          static_cast<unsigned long>(cp.id));
            mCheckpoints.erase(mCheckpoints.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (!cp.flushIssued) {
            if (!linesWrittenBelow(cp.id, cp.lineMark)) {
                ++i;
                continue;
            }
            // Every line of the checkpoint is on the file: flush the files
            // now, together with whatever else waits for a flush, and wait
            // for every flush sent before as well (one of them may carry
            // this transfer's failure).
            mFileMapper.flushAll(cp.id);
            std::list<Request> list;
            const uint64_t seq = queueFlushRequest(list);
            // A flush that could not be pushed never returns, so the checkpoint is dropped rather
            // than waiting for ever.
            if (!pushRequests(list, "Failed to push flush requests.")) {
                mCheckpoints.erase(mCheckpoints.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            cp.flushIssued = true;
            // When nothing was left to flush, it waits for the latest flush already sent.
            cp.flushSeq = seq != 0 ? seq : mNextFlushSeq;
        }
        if (!flushesBackUpTo(cp.flushSeq)) {
            ++i;
            continue;
        }
        {
            std::lock_guard<Mutex> lock(*cp.mutex);
            if (cp.reportCount) *cp.reportCount = 5;
            if (cp.flushedCheckpoint) *cp.flushedCheckpoint = cp.checkpoint;
        }
        // Earlier requests of the same transfer are covered by this one.
        const uint64_t id = cp.id;
        // With [A1, B1, A2] and A2 done at index 2: A2 is erased, then A1 at 0, so i becomes 1,
        // which is past the end of [B1].
        const size_t before = i;
        mCheckpoints.erase(mCheckpoints.begin() + static_cast<std::ptrdiff_t>(i));
        size_t removed = 0;
        for (size_t j = 0; j < before - removed;) {
            if (mCheckpoints[j].id == id) {
                mCheckpoints.erase(mCheckpoints.begin() + static_cast<std::ptrdiff_t>(j));
                ++removed;
            } else {
                ++j;
            }
        }
        i -= removed;
    }
}

} // namespace kz
