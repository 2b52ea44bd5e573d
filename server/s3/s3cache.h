// The download cache: 5 MiB chunks of a reading stream, fetched from S3 by
// one ranged GET per object the chunk overlaps, keyed by (stream id, first
// block of the chunk) and evicted least recently touched first. Also the
// helpers that make room in the shared chunk pool for downloads and uploads.
//
// An entry is pending while pieces are outstanding (readers get
// DataNotReady and poll), ready once the last piece arrived, or failed with
// the first failure of a piece. Pending entries are not in the LRU list, so
// they are never evicted under their pieces.
//
// Thread safety: one mutex guards the map, the LRU list and every entry's
// state, times and error. Dropping an entry under it may give the entry's
// chunk back to the page file, so the order is always: this lock, then the
// page file's lock. Chunk bytes are not locked: pieces write disjoint ranges
// and readers read only ready entries.
#pragma once

#include "server/s3/s3pagefile.h"
#include "server/transfer/datastream.h"
#include "server/users/sandbox.h"

#include "arch/Clock.h"
#include "arch/Mutex.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kz {

class BlockRangeList;

namespace s3 {

class UploadFile;
class UploadLRU;
class UploadTransfer;

// Blocks of 256 bytes in one chunk.
constexpr uint32_t kBlocksPerChunk = 20480;

class TLRU {
public:
    using RetVal = DataStream::RetVal;

    struct CacheKey {
        uint32_t startBlock = 0;
        uint64_t streamId = 0;
        bool operator<(const CacheKey& other) const {
            return streamId != other.streamId ? streamId < other.streamId : startBlock < other.startBlock;
        }
    };

    // One cached chunk. Held by the map, by a reader that found it and by
    // every queued piece; the last holder gives the chunk back.
    class CacheData : public boost::intrusive_ref_counter<CacheData, boost::thread_safe_counter> {
    public:
        CacheData(MemPageFile* pageFile, uint64_t chunkId, const CacheKey& key, uint64_t nowUs);
        ~CacheData();
        CacheData(const CacheData&) = delete;
        CacheData& operator=(const CacheData&) = delete;

        uint64_t chunkId() const { return mChunkId; }
        MemPageFile* pageFile() const { return mPageFile; }
        const CacheKey& key() const { return mKey; }
        // Pending pieces (> 0), ready (0) or failed (-1). Pieces read it
        // without the lock to skip work for an entry already done.
        int64_t state() const { return mState.load(); }

    private:
        friend class TLRU;
        const uint64_t mChunkId;
        MemPageFile* const mPageFile;
        // The fields below only under the TLRU's lock.
        uint64_t mLastTouchUs;
        std::atomic<int64_t> mState{0};
        DataStream::Error mErrorCode = DataStream::Success;
        std::string mErrorMessage;
        uint64_t mErrorFileIndex = DataStream::kNoFile;
        const CacheKey mKey;
        uint64_t mReadyUs = 0;
        uint64_t mFirstReadUs = 0;
    };
    using CacheDataPtr = boost::intrusive_ptr<CacheData>;

    // clock: time of touches and ages; must outlive the cache.
    explicit TLRU(const Clock& clock = Clock::real());
    ~TLRU();
    TLRU(const TLRU&) = delete;
    TLRU& operator=(const TLRU&) = delete;

    // Success with *out empty when absent; DataNotReady while pending; the
    // stored failure of a failed entry; else success with the entry. A
    // probe (read false, the prefetch's look ahead) touches the entry but is
    // not its first read: the stream probes the chunks ahead on every pass,
    // and counting that would hide how long a chunk really waited for the
    // stream (leadTimeUs).
    RetVal find(uint64_t streamId, uint32_t startBlock, CacheDataPtr* out, bool read = true);
    // Registers an entry with pending pieces (an existing key wins).
    void insertCacheEntry(const CacheDataPtr& entry, int64_t pending);
    // One piece of the entry arrived.
    void cacheEntryReady(const CacheDataPtr& entry);
    // A piece failed: while the entry is still pending, skipped() runs under
    // the lock (so a stream that dropped its entries, and may be gone, is
    // never touched) and tells whether the stream skips the file; then the
    // piece counts as done. False when it does not, or when the entry was
    // already done or dropped.
    template <typename Skipped>
    bool pieceSkipped(const CacheDataPtr& entry, Skipped skipped) {
        std::lock_guard<Mutex> lock(mMutex);
        if (entry->mState.load() < 1 || !skipped()) return false;
        cacheEntryReadyUnlocked(entry);
        return true;
    }
    // The first failure wins; a failed entry stays findable.
    void setError(const CacheDataPtr& entry, const RetVal& status);
    // Drops the least recently touched entry when it was idle longer than
    // ageUs; at most one per call.
    bool evictIfOlder(uint64_t ageUs);
    void clearTransferEntries(uint64_t streamId);
    // Drops the stream's chunks whose blocks one acknowledged range covers
    // entirely. A stream's short last chunk never qualifies.
    void clearCompletedTransferEntries(uint64_t streamId, uint32_t blocksPerChunk, const BlockRangeList& acked);

    // Time the chunk waited between becoming ready and its first read.
    uint64_t leadTimeUs(const CacheDataPtr& entry);

    // Blocks while the entry of the key is pending, at most maxWaitMs of
    // real time (whatever the cache's clock): returns at once when the entry
    // is ready or failed, as soon as its last piece arrives, fails or the
    // entry is dropped, and after the whole wait when there is no entry
    // (nothing would signal it). True when the entry settled.
    bool waitWhilePending(uint64_t streamId, uint32_t startBlock, uint32_t maxWaitMs);

    uint64_t nowUs() const { return mClock->nowUs(); }
    const Clock& clock() const { return *mClock; }
    size_t entryCount();
    size_t lruSize();

private:
    struct MapData {
        CacheDataPtr data;
        std::list<CacheKey>::iterator lruPosition;
        bool linked = false;
    };
    using Map = std::map<CacheKey, MapData>;

    void cacheEntryReadyUnlocked(const CacheDataPtr& entry);
    void setErrorUnlocked(CacheData& entry, const RetVal& status);
    void touchLRUUnlocked(MapData& data);
    // Marks the entry aborted, unlinks it and erases it.
    void dropUnlocked(Map::iterator it);

    const Clock* mClock;
    Mutex mMutex;
    // Signalled (under mMutex) whenever an entry stops being pending.
    ConditionVariable mSettled;
    Map mEntries;
    // Front: least recently touched.
    std::list<CacheKey> mLru;
};

// Frees at most one chunk's worth: an idle download chunk, or with many
// long-suspended uploads the oldest of them.
bool freeCacheSpace(TLRU& tlru, UploadLRU& uploads);
// reserveChunk, and once more after making room when the pool is full.
DataStream::RetVal reserveCacheChunk(MemPageFile& pageFile, TLRU& tlru, UploadLRU& uploads, uint64_t* id);
// The chunk of an upload file's chunk index: the one it holds, or at the
// first block of a part every chunk of that part, reserved together.
DataStream::RetVal reservePartChunks(UploadFile& file, UploadTransfer& transfer, MemPageFile& pageFile, TLRU& tlru,
                                     UploadLRU& uploads, uint64_t chunkIndex, uint32_t block, uint64_t* id);

// One piece of a chunk: length bytes of the object at offset, by one ranged
// GET, into the entry's chunk at chunkOffset.
DataStream::RetVal downloadRange(const SandboxPath& path, uint64_t objectSize, uint64_t offset, uint32_t length,
                                 const TLRU::CacheDataPtr& entry, uint32_t chunkOffset);

// Suspended uploads beyond this many, waiting longer than this, may be
// dropped to make room; download chunks idle longer than this go first.
constexpr uint64_t kMaxKeptSuspendedUploads = 64;
constexpr uint64_t kSuspendedUploadMaxAgeUs = 300000000;
constexpr uint64_t kDownloadChunkMaxIdleUs = 7000000;

} // namespace s3
} // namespace kz
