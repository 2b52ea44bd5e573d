// The receiver's write cache: every block of file data that a receive server
// accepts reaches the disk through here. It owns the receiver's file mapper
// (write mode, 64 cached files) and hands each receiving stream a writer
// instance.
//
// The receiver thread copies each piece of data into a 64 KiB cache line
// (one 64 KiB-aligned window of one file) and marks the bytes it filled; at
// the end of every receive cycle, and within one whenever the lines it holds
// reach a share of the cache, it hands the lines it touched to the
// "recv writer" pool, which writes each filled run of a line with one
// positioned write under the transfer user's identity, flushes files, and
// hands back the lines (to the free pool), the file uses and flush results
// (to the mapper) and the bytes of each sender now on disk (to the
// processed-bytes sink, which feeds the source's acknowledgements).
//
// A checkpoint is confirmed only once every line its transfer filled before
// the request is written and the transfer's files are then flushed without
// error; a failure drops it unconfirmed. The receiver thread never waits
// for that: each finalizeWrites moves pending checkpoints on.
//
// Thread safety: the receiver thread alone calls every public operation
// (init and the first start run before its loop). The writer threads touch
// only the line they were given, its instance (under the instance's mutex)
// and the pool and hand-back lists (under mPoolMutex, held only for list
// operations). Lock order: instance mutex, then the stream's mutex.
#pragma once

#include "server/runtime/id.h"
#include "server/runtime/requestprocessor.h"
#include "server/runtime/response.h"
#include "server/s3/filemanager.h"
#include "server/transfer/filemapper.h"

#include "arch/BitRanges.h"
#include "arch/Clock.h"
#include "arch/Mutex.h"

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

namespace kz {

class Event;
class ReceiverFileManager;
class ReceiverSource;
class User;

class ReceiverFileWriterInstance {
public:
    ReceiverFileWriterInstance(uint64_t id, const boost::intrusive_ptr<User>& user, ReceiverFileManager* fileManager);
    ~ReceiverFileWriterInstance();

    uint64_t id() const { return mId; }
    ReceiverFileManager* fileManager() const { return mFileManager; }
    // A copy of the first fatal error, taken under the mutex.
    DataStream::RetVal lastError() const;
    bool active() const;
    // Lines taken for this instance and not yet written or dropped.
    uint64_t pendingLines() const;

private:
    friend class ReceiverFileWriter;

    // Under mMutex: the first fatal error makes the instance inactive.
    void failLocked(const DataStream::RetVal& status);

    const uint64_t mId;
    boost::intrusive_ptr<User> mUser;
    // Cleared (under mMutex) when the stream releases its writer, so that a
    // writer thread still holding the instance never reaches a stream that
    // is gone.
    ReceiverFileManager* mFileManager;
    mutable Mutex mMutex;
    uint64_t mPendingLines = 0;
    DataStream::RetVal mLastError;
    // Changed only under mMutex, read without it: the receive thread asks
    // for every block it caches, and a writer thread that fails the
    // instance between that read and the caching drops the line anyway.
    std::atomic<bool> mActive{true};
    // Under mMutex: sequence numbers of the lines taken and not yet written
    // or dropped; a checkpoint waits until none below its mark is left.
    std::set<uint64_t> mOutstandingLines;

    // Receiver thread only.
    uint64_t mNextLineSeq = 0;
    // The flush id of this instance's own clearCachedFiles: one per instance,
    // so that another transfer's clear cannot end this one's wait early.
    uint64_t mClearFlushId = 0;
    // Set by finishWrites: a finished instance no longer keeps the idle
    // lines of the pool for itself.
    bool mWritesFinished = false;
};

class ReceiverFileWriter {
public:
    using Instance = std::shared_ptr<ReceiverFileWriterInstance>;

    static constexpr uint32_t kMaxCachedFiles = 64;
    static constexpr uint64_t kLineSize = 65536;
    static constexpr uint64_t kDefaultMaxCacheLines = 256;
    // Lines are made in batches so that a burst does not allocate the whole
    // cache at once.
    static constexpr uint64_t kAllocBatch = 100;

    using FillMap = BitRanges<kLineSize>;

    struct ProcessedBytes {
        uint64_t byteCount = 0;
        uint32_t ackTimeStamp = 0;
    };
    using ProcessedBytesMap = std::unordered_map<ReceiverSource*, ProcessedBytes>;

    // Receives, on the receiver thread in finalizeWrites, the bytes of one
    // sender that are now written: (source, bytes, ackTimeStamp, writtenUs,
    // takenTimeUs), the times at which a writer thread took the request and
    // finished it. The receive server wires it to the source's bytesReceived
    // and setAckTimeStamp. The bytes count from when they were written, not
    // from when the receiver thread gets round to taking them in: that
    // thread may be busy for a good part of a second (many sessions starting
    // or completing at once) while the data has long been taken in.
    using ProcessedBytesSink =
        std::function<void(ReceiverSource*, uint64_t, uint32_t, uint64_t, uint64_t)>;
    // Test seam, run on a writer thread before a line is written: (instance
    // id, file key, line offset). A test holds a line write by blocking here.
    using LineWriteHook = std::function<void(uint64_t, uint64_t, uint64_t)>;

    explicit ReceiverFileWriter(const Clock& clock = Clock::real());
    ~ReceiverFileWriter();
    ReceiverFileWriter(const ReceiverFileWriter&) = delete;
    ReceiverFileWriter& operator=(const ReceiverFileWriter&) = delete;

    // Thread count and cache size: (maxBytes + 64 KiB) / 64 KiB lines, never
    // fewer than before. Frees every free line.
    void init(unsigned threadCount, unsigned long maxBytes);
    // Starts the writer threads and makes the first batch of lines; success
    // at once when the threads already run.
    DataStream::RetVal start();

    Instance newWriter(unsigned long id, const boost::intrusive_ptr<User>& user, const ReceiverTransferId& transferId,
                       ReceiverFileManager* fileManager);
    void releaseWriter(const Instance& instance);
    void abort(const Instance& instance);
    void clearCachedFiles(const Instance& instance);
    // Receiver thread. True once every line of the instance is written and
    // flushed; queues a new flush of its files when one was dirtied after
    // its clear and nothing else is on its way.
    bool areWritesFinished(const Instance& instance);
    DataStream::RetVal finishWrites(const Instance& instance);
    void getAsyncError(unsigned long id, DataStream::RetVal& out) const;

    DataStream::RetVal queueWrite(const Instance& instance, unsigned long fileIndex,
                                  const boost::filesystem::path& filePath, unsigned long fileKey,
                                  unsigned long fileSize, unsigned long offset, unsigned long length,
                                  const unsigned char* data) {
        return queueWrite(instance, fileIndex, filePath.native(), fileKey, fileSize, offset, length, data);
    }
    // The same with the path as text: the block stream holds its files'
    // paths as text, and a path object made per block would cost a heap
    // allocation per block; one is made only when a line opens its file.
    DataStream::RetVal queueWrite(const Instance& instance, unsigned long fileIndex, const std::string& filePath,
                                  unsigned long fileKey, unsigned long fileSize, unsigned long offset,
                                  unsigned long length, const unsigned char* data);
    void startPacket() {}
    void endPacket(ReceiverSource* source, unsigned long bytes, unsigned int ackTimeStamp);
    // Receiver thread, after each datagram of a receive cycle: hands the
    // lines filled so far to the writers, and takes in what they handed
    // back, once the open lines reach handOverLines() or no free line is
    // left. Each small file takes a line of its own: held until the cycle
    // ends, the lines of a burst over many small files would use up the
    // cache, and the blocks that found no line would be refused and sent
    // again. True when it handed lines over.
    bool handOverIfDue();
    // Lines filled in this cycle and not yet handed to the writers.
    uint64_t openLines() const { return mOpenRequests.size(); }
    // A quarter of the cache, at most one allocation batch: small enough
    // that the writers always have lines to return, large enough that a
    // hand-over (a lock and a wake of the pool) is rare beside the copies.
    uint64_t handOverLines() const {
        return std::max<uint64_t>(1, std::min<uint64_t>(kAllocBatch, mMaxCacheLines / 4));
    }
    void processQueuedWrites();
    void finalizeWrites();
    bool writesAvailable() const;
    bool writesRedLine();
    void asyncFlushFiles(unsigned long id, unsigned int checkpoint, Mutex* mutex, unsigned int* reportCount,
                         unsigned int* flushedCheckpoint);

    void setProcessedBytesSink(ProcessedBytesSink sink) { mProcessedBytesSink = std::move(sink); }
    // Signalled by a writer thread when it hands back written bytes (or the
    // results of a flush) to an empty hand-back list: the receiver thread,
    // which may be waiting for its next datagram, takes them in
    // (finalizeWrites) at once instead of a wait later. The times of the
    // receive history and of the echoed time stamp are those of the
    // hand-back, so a late one would place the bytes after data that
    // arrived later and report the sender's rate wrongly; a late flush
    // result holds up a transfer waiting for its files to be on disk.
    // Null: no wake. Once this returns, the event previously set is no longer
    // signalled.
    void setHandBackWake(Event* event);
    // Disarmed, a hand-back signals nothing: the receiver thread disarms the
    // wake while datagrams keep it waking anyway (a signal per hand-back
    // would cut every wait short and cost a wake-up per pass) and then
    // bounds its wait itself. Arming signals at once when bytes are already
    // waiting. Armed from the start.
    void armHandBackWake(bool armed);
    // Wakes the receiver thread's wait now (through the hand-back wake,
    // armed or not), for work finished on another thread that the loop
    // should take up at once. Any thread; nothing while no wake is set.
    void wakeReceiver();
    void setLineWriteHook(LineWriteHook hook) { mLineWriteHook = std::move(hook); }
    // Test seam: each flush request waits this long on its writer thread
    // before flushing, as on a disk slow to write back many dirty pages.
    // 0, the default: no wait. May be set while the writers run.
    void setFlushDelayMs(uint32_t ms) { mFlushDelayMs.store(ms, std::memory_order_relaxed); }

    FileMapper& fileMapper() { return mFileMapper; }
    uint64_t maxCacheLines() const { return mMaxCacheLines; }
    uint64_t allocatedCacheLines() const { return mAllocatedCacheLines; }
    bool cacheFull() const { return mCacheFull; }
    // Free lines in the pool.
    uint64_t cachePoolSize() const;
    // Checkpoint requests not yet confirmed or dropped.
    size_t pendingCheckpoints() const { return mCheckpoints.size(); }

    // Calls fn(start, length) for each maximal run of set bits, in ascending
    // order: each run is one write.
    template <typename Fn>
    static void forEachFilledRun(const FillMap& filled, Fn&& fn) {
        size_t position = 0;
        while (position < kLineSize) {
            const size_t start = filled.findFirstSet(position);
            if (start >= kLineSize) return;
            const size_t end = start + 1 < kLineSize ? filled.findFirstZero(start + 1) : kLineSize;
            if (!fn(start, end - start)) return;
            position = end;
        }
    }

private:
    // Receiver thread: another live instance has not finished its writes.
    bool othersWriting(const Instance& instance) const;

    struct CacheLine {
        CacheLine* mNext = nullptr;
        Instance mWriter;
        boost::intrusive_ptr<MappedFile> mMappedFile;
        uint64_t mFileIndex = 0;
        uint64_t mFileKey = 0;
        uint64_t mLineOffset = 0;
        uint64_t mSeq = 0;
        std::unique_ptr<uint8_t[]> mData;
        std::unique_ptr<FillMap> mFilled;
    };

    // Free lines, taken from the head and returned to the tail.
    struct LineList {
        CacheLine* head = nullptr;
        CacheLine* tail = nullptr;
        uint64_t count = 0;
        void pushBack(CacheLine* line);
        CacheLine* popFront();
    };

    class FileWriteRequest : public RequestDataBase {
    public:
        ~FileWriteRequest() override;
        // Owned while queued: a request dropped unrun frees its line.
        CacheLine* mLine = nullptr;
        ProcessedBytesMap mProcessedBytes;
    };

    // The lines of one cycle go to the writers in a few requests rather
    // than one each: on a lossy link a cycle touches a line per resent
    // block, and a request per line cost a writer wake-up (two context
    // switches) per few kilobytes. Up to kLinesPerBatch lines per request
    // keep the pool writing a fast link's full lines side by side.
    static constexpr size_t kLinesPerBatch = 8;
    class FileWriteBatch : public RequestDataBase {
    public:
        std::vector<boost::intrusive_ptr<FileWriteRequest>> mRequests;
    };

    class FileFlushRequest : public RequestDataBase {
    public:
        FileMapper::FilesToFlushList mFiles;
        uint64_t mSeq = 0;
        // The instances of the files' requesters, looked up when queued, so
        // that the writer thread never reads mWriters.
        std::unordered_map<uint64_t, Instance> mInstances;
    };

    struct ReturnProcessedBytesItem {
        uint64_t takenTime = 0;
        uint64_t writtenTime = 0;
        ProcessedBytesMap bytes;
    };

    struct CacheKey {
        uint64_t id;
        uint64_t fileKey;
        uint64_t lineOffset;
        bool operator==(const CacheKey& other) const {
            return id == other.id && fileKey == other.fileKey && lineOffset == other.lineOffset;
        }
    };
    struct CacheKeyHash {
        size_t operator()(const CacheKey& key) const;
    };

    struct PendingCheckpoint {
        uint64_t id = 0;
        uint32_t checkpoint = 0;
        Mutex* mutex = nullptr;
        unsigned int* reportCount = nullptr;
        unsigned int* flushedCheckpoint = nullptr;
        // Lines of the instance numbered below this must be written first.
        uint64_t lineMark = 0;
        bool flushIssued = false;
        // Every flush request up to this one must have come back.
        uint64_t flushSeq = 0;
    };

    void freePoolLines();
    void allocCache();
    bool reserveCacheLines(uint64_t n);
    CacheLine* newCacheLineFromPool(const Instance& instance, const boost::intrusive_ptr<MappedFile>& file,
                                    uint64_t fileIndex, uint64_t fileKey, uint64_t lineOffset);
    DataStream::RetVal cacheWrite(const Instance& instance, uint64_t fileIndex, const std::string& path,
                                  uint64_t fileKey, uint64_t fileSize, uint64_t lineOffset, uint64_t offsetInLine,
                                  uint64_t length, const unsigned char* data);
    void queueCurrentRequests(std::list<Request>& list);
    void queueWriteBatch(std::list<Request>& list, const boost::intrusive_ptr<FileWriteBatch>& batch);
    // A write request dropped unrun: its line is counted out of its
    // instance, which fails, and out of the cache.
    void dropWriteRequest(FileWriteRequest* request, const char* failure);
    // Queues the mapper's pending flushes; returns the request's sequence
    // number, 0 when nothing was pending.
    uint64_t queueFlushRequest(std::list<Request>& list);
    bool pushRequests(std::list<Request>& list, const char* failure);
    void handleWriteRequest(FileWriteRequest* request);
    void handleFlushRequest(FileFlushRequest* request);
    void writeData(CacheLine* line);
    DataStream::RetVal writeCacheLine(CacheLine* line);
    void finishWithWrite(CacheLine* line);
    // Moves pending checkpoints on: issues the flush of each whose lines are
    // written, confirms each whose flushes came back clean, drops failures.
    void advanceCheckpoints();
    bool instanceHealthy(uint64_t id) const;
    bool linesWrittenBelow(uint64_t id, uint64_t mark) const;
    bool flushesBackUpTo(uint64_t seq) const;

    // Declared first: destroyed last, after every line and request that
    // holds one of its files.
    FileMapper mFileMapper;
    const Clock* mClock;
    RequestProcessor mWriteProcessor;
    unsigned mThreadCount = 1;
    uint64_t mMaxCacheLines = kDefaultMaxCacheLines;
    uint64_t mAllocatedCacheLines = 0;
    bool mCacheFull = false;
    bool mRedLine = false;
    LineList mCachePool;
    std::unordered_map<CacheKey, boost::intrusive_ptr<FileWriteRequest>, CacheKeyHash> mOpenRequests;
    boost::intrusive_ptr<FileWriteRequest> mProcessBytesRequest;
    boost::intrusive_ptr<FileWriteRequest> mCurrentRequest;
    mutable Mutex mPoolMutex;
    std::list<ReturnProcessedBytesItem> mProcessedBytesItems;
    std::vector<uint64_t> mReturnedFileKeys;
    std::list<FileMapper::FilesToFlushList> mFlushedFiles;
    // Sequence numbers of the flush lists whose results came back (under
    // mPoolMutex with mFlushedFiles).
    std::vector<uint64_t> mFlushedSeqs;
    std::unordered_map<uint64_t, Instance> mWriters;

    // Receiver thread only.
    uint64_t mNextFlushSeq = 0;
    std::set<uint64_t> mFlushesInFlight;
    std::vector<PendingCheckpoint> mCheckpoints;
    ProcessedBytesSink mProcessedBytesSink;
    Event* mHandBackWake = nullptr; // guarded by mPoolMutex
    bool mHandBackArmed = true;     // guarded by mPoolMutex
    LineWriteHook mLineWriteHook;
    std::atomic<uint32_t> mFlushDelayMs{0};
};

} // namespace kz
