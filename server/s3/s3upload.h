// Uploads of received data into S3.
//
// UploadTransfer is the upload of one receiving sub-transfer: its files, its
// share of the chunk pool, the counting of finished actions (data files,
// empty files, empty directories), failure, and the wait for the end.
// UploadFile is the upload of one data file: it counts received bytes into
// parts, keeps the page-file chunks that hold them and queues the S3
// requests on the "S3 comm" pool, one PutObject for a file of at most 5 MiB,
// else a multipart upload whose order is kept by three pool latches. Request
// bodies read straight from the chunks (ScatterGatherStreamBuf); a part's
// chunks go back to the page file when its work item is released
// (ChunkListRequest). UploadLRU keeps the uploads of suspended transfers so
// that a resumed transfer finds its upload again.
//
// Threads: the receiver thread places blocks (createFile, chunk accounting,
// startUpload, uploadBytes, the chunk map and byte counts of a file belong to
// it); work items run on the pool, several parts of one file at once.
// Lock order: an upload's mutex, then the file stream's mutex, then the
// pool's latch lock; a file's own state mutex is innermost. The store's
// mutex is never held together with an upload's.
#pragma once

#include "server/runtime/requestprocessor.h"
#include "server/runtime/response.h"
#include "server/s3/filemanager.h"
#include "server/s3/s3cache.h"
#include "server/s3/s3manager.h"
#include "server/s3/s3pagefile.h"
#include "server/users/sandbox.h"
#include "server/users/user.h"

#include "arch/Clock.h"
#include "arch/Mutex.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace kz {

class ReceiverFileManager;
class User;

namespace s3 {

struct Error;

// An S3 error as text: code and message joined by ": ", whichever is
// present, or "Failed with error " and the HTTP status.
std::string uploadErrorText(const Error& error);

// Files above 5 TiB, parts above 5 GiB, are refused.
constexpr uint64_t kMaxObjectSize = 5497558138880ull;
constexpr uint64_t kMaxPartSize = 5368709120ull;

// The chunks of one data request; the last reference gives them back to
// the page file, whether the request ran, was dropped by a disarmed latch
// or was never queued.
class ChunkListRequest : public RequestDataBase {
public:
    ChunkListRequest(MemPageFile* pageFile, std::vector<uint64_t> ids);
    ~ChunkListRequest() override;

    const uint64_t* ids() const { return mIds.data(); }
    uint64_t count() const { return mIds.size(); }

private:
    std::vector<uint64_t> mIds;
    MemPageFile* mPageFile;
};

// A read-only input stream over a list of chunks, in list order. The get
// area is always a window on the current chunk, so a request body reads the
// page file without a copy and may be rewound for a retry.
class ScatterGatherStreamBuf : public std::streambuf {
public:
    ScatterGatherStreamBuf(MemPageFile* pageFile, const uint64_t* ids, uint64_t count, uint64_t size);

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override;
    int_type underflow() override;

private:
    bool setChunk(uint64_t chunk, uint64_t offsetInChunk);

    MemPageFile* mPageFile;
    const uint64_t* mIds;
    uint64_t mCount;
    uint64_t mSize;
    uint64_t mCurrent = 0;
};

class UploadTransfer;

class UploadFile : public boost::intrusive_ref_counter<UploadFile, boost::thread_safe_counter> {
public:
    using RetVal = DataStream::RetVal;

    struct ChunksForPart {
        uint64_t firstChunk = 0;
        uint64_t lastChunk = 0;
        uint64_t size = 0;
    };

    // size at least 1: empty files become empty objects without an
    // UploadFile.
    UploadFile(const SandboxPath& path, uint64_t fileKey, const boost::intrusive_ptr<User>& user, uint64_t size,
               MemPageFile* pageFile, RequestProcessor* pool, S3Manager::S3ClientPtr client);
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    // Queues the complete, abort and start requests of a multipart upload;
    // nothing for a single part. self must hold this very object.
    RetVal startUpload(const std::shared_ptr<UploadTransfer>& upload, const boost::intrusive_ptr<UploadFile>& self,
                       uint64_t fileIndex);
    // Counts bytes already copied into the chunks and queues every part
    // they complete. A repeated write at the start or end is ignored.
    RetVal uploadBytes(uint64_t position, uint32_t length, const std::shared_ptr<UploadTransfer>& upload,
                       const boost::intrusive_ptr<UploadFile>& self, uint64_t fileIndex);

    // A write at the start, or reaching the end, that was counted before:
    // uploadBytes ignores it, so it must not be copied into the cache either
    // (its part may have gone to the pool with its chunks, and new chunks
    // reserved for it would never be handed on nor returned to the upload's
    // share).
    bool isRepeatedEndWrite(uint64_t position, uint32_t length) const {
        return (position == 0 && mFirstBytesSeen) || (position + length >= mSize && mLastBytesSeen);
    }

    // Chunk bookkeeping (receiver thread).
    std::pair<uint64_t, uint32_t> chunkPosition(uint64_t position) const;
    bool registerChunkId(uint64_t id, uint64_t chunkIndex);
    uint64_t chunkIdFromIndex(uint64_t chunkIndex) const;
    ChunksForPart getChunksForPart(uint64_t chunkIndex) const;
    uint64_t firstChunkForPart(uint32_t part) const;
    uint64_t partSize(uint32_t part) const;
    uint64_t releaseChunksForPart(const ChunksForPart& range);
    void releaseChunks();

    // Disarms the latches: held requests are dropped with their chunks.
    void setFileComplete();
    // Releases the abort request once the multipart upload exists, then
    // disarms the latches.
    void abortFileUpload();

    // The S3 requests, run by the work items.
    RetVal multipartUploadStart();
    RetVal multipartUploadPart(uint32_t part, uint64_t partBytes, const uint64_t* ids);
    RetVal multipartUploadComplete();
    RetVal multipartUploadAbort();
    RetVal objectUpload(const uint64_t* ids);

    const std::string& key() const { return mKey; }
    uint64_t fileKey() const { return mFileKey; }
    uint64_t size() const { return mSize; }
    uint64_t partBytes() const { return mPartSize; }
    uint32_t partCount() const { return mPartCount; }
    bool uploadStarted() const;
    bool multipartCreated() const;
    size_t reservedChunkCount() const { return mChunkMap.size(); }
    uint64_t fileIndex() const { return mFileIndex; }
    void setFileIndex(uint64_t index) { mFileIndex = index; }

private:
    RetVal queueData(uint32_t part, const std::shared_ptr<UploadTransfer>& upload,
                     const boost::intrusive_ptr<UploadFile>& self, uint64_t fileIndex);
    const std::string& bucket() const;

    const std::string mKey;
    const uint64_t mFileKey;
    const SandboxMapping::Path* mRoot;
    boost::intrusive_ptr<User> mUser;
    MemPageFile* mPageFile;
    RequestProcessor* mPool;
    S3Manager::S3ClientPtr mClient;
    const uint64_t mSize;
    uint64_t mPartSize = 0;
    uint32_t mPartCount = 0;
    std::vector<uint64_t> mBytesPerPart;
    std::map<uint64_t, uint64_t> mChunkMap;
    bool mFirstBytesSeen = false;
    bool mLastBytesSeen = false;
    uint64_t mFileIndex = DataStream::kNoFile;
    // Written by the start request before the start latch opens; read by the
    // parts, the completion and the abort after it.
    std::string mUploadId;
    std::atomic<bool> mUploadStarted{false};
    // ETag of each part, written by its own request only.
    std::vector<std::string> mCompletedParts;
    RequestProcessor::Latch mStartLatch;
    RequestProcessor::Latch mPartsLatch;
    RequestProcessor::Latch mAbortLatch;
    // Set (under mStateMutex) once setFileComplete has let the latches go:
    // no latch is made after that, or the requests it held (each holding
    // this file) would never run nor be released.
    bool mLatchesReleased = false;
    // Guards the two flags below, so that a start that creates the multipart
    // upload and an abort of the file cannot miss each other: whichever comes
    // second makes sure AbortMultipartUpload is sent.
    mutable Mutex mStateMutex;
    bool mCreated = false;
    bool mFileAborted = false;
};

class UploadTransfer {
public:
    using RetVal = DataStream::RetVal;

    UploadTransfer(const boost::intrusive_ptr<User>& user, uint64_t actionCount, uint64_t fileCount,
                   ReceiverFileManager* fileStream);
    ~UploadTransfer();
    UploadTransfer(const UploadTransfer&) = delete;
    UploadTransfer& operator=(const UploadTransfer&) = delete;

    uint64_t getUid() const { return mId; }
    bool isActive() const { return mActiveCount.load() > 0; }
    uint64_t actionCount() const { return mActionCount; }
    // All ones once aborted.
    uint64_t completedCount() const;
    // Data bytes the bucket has taken: whole objects and parts of multipart
    // uploads whose request succeeded.
    uint64_t uploadedBytes() const { return mUploadedBytes.load(std::memory_order_relaxed); }
    void addUploadedBytes(uint64_t bytes) { mUploadedBytes.fetch_add(bytes, std::memory_order_relaxed); }

    // Waits until the upload is no longer active, at most maxWaitMs (< 0:
    // without a limit); true once it is no longer active.
    bool waitForCompletion(int maxWaitMs = -1);
    RetVal lastError();
    bool setUploadFilesComplete();
    void abortUpload(const RetVal& status, uint64_t fileIndex);

    // Finds or makes the file's upload object; empty when no data may be
    // placed (skipped: the data is dropped without an error).
    boost::intrusive_ptr<UploadFile> createFile(const SandboxPath& path, uint64_t fileKey, uint64_t fileSize,
                                                uint64_t fileIndex, MemPageFile* pageFile, RequestProcessor* pool,
                                                bool* created, bool* skipped);

    // Chunk accounting (receiver thread).
    uint32_t chunksAllocated() const { return mChunksAllocated.load(); }
    bool canAllocateFromCache(uint32_t block);
    void setChunksAllocated(uint32_t n);
    void setChunksDeallocated(uint32_t n);
    void setChunkAllocationFailed() { mAllocationFailed.store(true); }
    bool chunkAllocationFailed() const { return mAllocationFailed.load(); }
    bool isCacheFull() const { return mCacheFull.load(); }
    void setMaxAvailBlock(uint32_t block);
    uint32_t maxAvailBlock() const { return mMaxAvailBlock.load(); }

    // Result handlers of the work items.
    RequestHandlerResult handleRequest(const RetVal& status, uint64_t fileIndex);
    RequestHandlerResult handleFileCompleteRequest(const boost::intrusive_ptr<UploadFile>& file,
                                                   const RetVal& status, uint64_t fileIndex);
    RequestHandlerResult handleAbortRequest(const boost::intrusive_ptr<UploadFile>& file, const RetVal& status,
                                            uint64_t fileIndex);

    RetVal uploadEmptyFilesAndDirs(const std::vector<SandboxPath>& files, const std::vector<SandboxPath>& dirs,
                                   uint64_t dataFileCount);
    RetVal uploadEmptyObject(const SandboxMapping::Path& root, const std::string& key);

    // The receiving stream, for its own thread only.
    ReceiverFileManager* fileStream() const { return mFileStream; }
    // Cuts the link to the stream once the upload is aborted: requests
    // still in flight on the pool end after the stream may be gone. Waits
    // for any handler that is using the stream.
    void detachFileStream();
    size_t pendingFileCount();

    static std::atomic<uint64_t> sCounter;

private:
    // Under mMutex: one action ended.
    void countDownUnlocked(bool checkPending);
    // Ends a pending file that can no longer finish: one whose multipart
    // upload started is aborted (the abort's handler removes it and counts
    // it down); any other is removed and counted down here. mMutex is held.
    void endPendingFileUnlocked(std::map<uint64_t, boost::intrusive_ptr<UploadFile>>::iterator it);
    // A failure of a work item: recorded for the file in skip-errors mode
    // (true: the upload goes on), else the whole upload is aborted.
    bool recordFailure(const RetVal& status, uint64_t fileIndex);
    // Whether the stream (still attached) skips files with errors.
    bool streamSkipsFilesWithErrors();
    // Tells the stream (still attached) that the upload stopped running.
    // mMutex is held: the end is told once, where the active count leaves
    // the running range.
    void notifyStreamEnded();

    boost::intrusive_ptr<User> mUser;
    const uint64_t mActionCount;
    const uint64_t mFileCount;
    const uint64_t mId;
    // Pool threads use the stream only under mStreamMutex, which
    // detachFileStream takes to clear it; the stream's own thread reads it
    // freely. Lock order: mMutex, then mStreamMutex, then the stream's mutex
    // (or the stream's wake of the receiver thread).
    Mutex mStreamMutex;
    ReceiverFileManager* mFileStream;
    std::atomic<uint32_t> mChunksAllocated{0};
    std::atomic<bool> mAllocationFailed{false};
    std::atomic<bool> mCacheFull{false};
    std::atomic<uint32_t> mMaxAvailBlock{0};
    boost::dynamic_bitset<> mSeenFiles;
    std::atomic<int64_t> mActiveCount;
    std::atomic<uint64_t> mUploadedBytes{0};
    Mutex mMutex;
    ConditionVariable mCondition;
    std::map<uint64_t, boost::intrusive_ptr<UploadFile>> mPendingFiles;
    uint64_t mFilesStarted = 0;
    // setUploadFilesComplete has counted the data files that never started
    // as ended; it may be asked again while the receiver polls.
    bool mUnstartedFilesEnded = false;
    RetVal mLastError;
};

// The uploads of suspended transfers, by id and in touch order.
class UploadLRU {
public:
    explicit UploadLRU(const Clock& clock = Clock::real());
    ~UploadLRU();
    UploadLRU(const UploadLRU&) = delete;
    UploadLRU& operator=(const UploadLRU&) = delete;

    void touch(const std::shared_ptr<UploadTransfer>& upload);
    std::shared_ptr<UploadTransfer> take(uint64_t id);
    bool erase(const std::shared_ptr<UploadTransfer>& upload);
    // The touch time (monotonic microseconds) and upload of the least
    // recently touched entry; 0 and empty when there is none.
    std::pair<uint64_t, std::shared_ptr<UploadTransfer>> oldest();
    uint64_t size();

private:
    struct Store;
    const Clock* mClock;
    Mutex mMutex;
    std::unique_ptr<Store> mStore;
};

// Multipart uploads whose abort could not reach their bucket (the endpoint
// was gone): left alone they would stay open in the bucket for ever, holding
// their parts. They are sent again at the next contact with that bucket (a
// new file uploaded into it) and by the periodic client-cache cleaning, until
// the bucket takes them or says they are gone. Process-wide and in memory
// only: the bucket settings they need carry the credentials, which no state
// file of this service holds.
void rememberFailedAbort(const SandboxMapping::Path::S3Bucket& bucket, const std::string& key,
                         const std::string& uploadId);
// Whether aborts of this bucket (same name and connection settings) wait.
bool hasFailedAborts(const SandboxMapping::Path::S3Bucket& bucket);
// Sends each waiting abort of the bucket (of every bucket when null) once;
// those that fail again stay. Returns how many aborts still wait in all.
size_t retryFailedAborts(const SandboxMapping::Path::S3Bucket* bucket);
// The aborts that wait, those being sent again included.
size_t failedAbortCount();

// Whether the file stream refuses further writes to a file (skip-errors
// mode and an error already marked), and recording a write failure, through
// the stream's own lock.
bool streamRefusesWrites(ReceiverFileManager* stream, uint64_t fileIndex);
void streamRecordWriteError(ReceiverFileManager* stream, uint64_t fileIndex, int32_t bit,
                            const DataStream::RetVal& status);

} // namespace s3
} // namespace kz
