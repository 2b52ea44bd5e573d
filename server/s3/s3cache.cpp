/*
 * Keeps object-storage chunks in a cache keyed by stream id and start block; each entry holds a
 * page-file chunk that its destructor gives back. An entry's state counts pending fills above 0,
 * is 0 once ready and -1 once failed. Only settled or failed entries are linked into the LRU list,
 * whose front is the least recently touched. Waiters on a key wake through mSettled. The free
 * functions reserve page-file chunks for downloads and upload parts, freeing room by evicting an
 * idle chunk or aborting the oldest suspended upload.
 */
#include "server/s3/s3cache.h"

#include "server/s3/s3upload.h"
#include "server/transfer/block.h"

#include "arch/Debug.h"
#include "arch/Time.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kz {
namespace s3 {

TLRU::CacheData::CacheData(MemPageFile* pageFile, uint64_t chunkId, const CacheKey& key, uint64_t nowUs)
    : mChunkId(chunkId), mPageFile(pageFile), mLastTouchUs(nowUs), mKey(key) {}

TLRU::CacheData::~CacheData() {
    if (mChunkId != MemPageFile::kNoChunk && mPageFile) mPageFile->releaseChunk(mChunkId);
}

TLRU::TLRU(const Clock& clock) : mClock(&clock) {}

TLRU::~TLRU() = default;

// A missing key returns success with out left empty, so callers tell a miss from a hit by out. A
// pending entry only has its touch time renewed and stays out of the LRU order.
DataStream::RetVal TLRU::find(uint64_t streamId, uint32_t startBlock, CacheDataPtr* out, bool read) {
    if (out) out->reset();
    std::lock_guard<Mutex> lock(mMutex);
    auto it = mEntries.find(CacheKey{startBlock, streamId});
    if (it == mEntries.end()) return RetVal();
    CacheData& entry = *it->second.data;
    const int64_t state = entry.mState.load();
    if (state > 0) {
        entry.mLastTouchUs = nowUs();
        return RetVal(DataStream::DataNotReady, "Data is not ready yet");
    }
    if (state < 0) return RetVal(entry.mErrorCode, entry.mErrorMessage, entry.mErrorFileIndex);
    if (out) *out = it->second.data;
    // mFirstReadUs equals mReadyUs until the first read. Only that read, and only when read is
    // set, records its time, so leadTimeUs gives how long a ready chunk waited for a reader.
    const bool unread = entry.mFirstReadUs == entry.mReadyUs;
    touchLRUUnlocked(it->second);
    if (unread && read) entry.mFirstReadUs = entry.mLastTouchUs;
    return RetVal();
}

void TLRU::insertCacheEntry(const CacheDataPtr& entry, int64_t pending) {
    std::lock_guard<Mutex> lock(mMutex);
    entry->mState.store(pending);
    // An existing key is kept and the new entry is not stored, though its state is still set. A
    // pending entry stays unlinked until its last cacheEntryReady.
    auto [it, inserted] = mEntries.emplace(entry->mKey, MapData{entry, mLru.end(), false});
    if (inserted && pending == 0) {
        touchLRUUnlocked(it->second);
        mSettled.notifyAll();
    }
}

void TLRU::cacheEntryReady(const CacheDataPtr& entry) {
    std::lock_guard<Mutex> lock(mMutex);
    cacheEntryReadyUnlocked(entry);
}

void TLRU::cacheEntryReadyUnlocked(const CacheDataPtr& entry) {
    const uint64_t now = nowUs();
    const int64_t state = entry->mState.load();
    // Pending 3 takes three calls: 3 to 2 and 2 to 1 only stamp the times, then 1 to 0 wakes the
    // waiters and links the entry.
    if (state > 1) {
        entry->mState.store(state - 1);
        entry->mLastTouchUs = entry->mReadyUs = entry->mFirstReadUs = now;
        return;
    }
    if (state == 1) {
        entry->mState.store(0);
        mSettled.notifyAll();
    }
    // Linking stamps mLastTouchUs, and ready and first-read take that same value, which marks the
    // chunk ready but unread. An entry gone from the map, or replaced, is only stamped.
    auto it = mEntries.find(entry->mKey);
    if (it != mEntries.end() && it->second.data == entry) {
        touchLRUUnlocked(it->second);
        entry->mReadyUs = entry->mFirstReadUs = entry->mLastTouchUs;
    } else {
        entry->mLastTouchUs = entry->mReadyUs = entry->mFirstReadUs = now;
    }
}

void TLRU::setError(const CacheDataPtr& entry, const RetVal& status) {
    if (status.code == DataStream::Success) return;
    std::lock_guard<Mutex> lock(mMutex);
    setErrorUnlocked(*entry, status);
    auto it = mEntries.find(entry->mKey);
    if (it != mEntries.end()) touchLRUUnlocked(it->second);
}

void TLRU::setErrorUnlocked(CacheData& entry, const RetVal& status) {
    // The first error wins: a second call on a failed entry changes nothing and wakes no one.
    if (entry.mState.exchange(-1) < 0) return;
    entry.mErrorCode = status.code;
    entry.mErrorMessage = status.message;
    entry.mErrorFileIndex = status.fileIndex;
    mSettled.notifyAll();
}

bool TLRU::waitWhilePending(uint64_t streamId, uint32_t startBlock, uint32_t maxWaitMs) {
    // Real time: the wait is a real one even under a test's clock.
    const uint64_t deadlineUs = getTimeMicroseconds() + uint64_t{maxWaitMs} * 1000;
    std::lock_guard<Mutex> lock(mMutex);
    // Held, so that an entry dropped meanwhile (marked failed, then erased)
    // still tells that it settled.
    CacheDataPtr entry;
    // The key is looked up until it appears, so an entry inserted during the wait is picked up; a
    // key that never appears runs to the deadline.
    for (;;) {
        if (!entry) {
            auto it = mEntries.find(CacheKey{startBlock, streamId});
            if (it != mEntries.end()) entry = it->second.data;
        }
        if (entry && entry->mState.load() <= 0) return true;
        const uint64_t now = getTimeMicroseconds();
        if (now >= deadlineUs) return false;
        // At least 1 ms: a wait of 0 ms would return at once and spin.
        const uint64_t leftMs = std::max<uint64_t>(1, (deadlineUs - now + 999) / 1000);
        mSettled.wait(mMutex, static_cast<int>(leftMs));
    }
}

void TLRU::touchLRUUnlocked(MapData& data) {
    if (data.linked) mLru.erase(data.lruPosition);
    data.lruPosition = mLru.insert(mLru.end(), data.data->mKey);
    data.linked = true;
    data.data->mLastTouchUs = nowUs();
}

void TLRU::dropUnlocked(Map::iterator it) {
    // Marked aborted, unless it already failed, before the erase, so holders of its pointer see a
    // settled failure; its page chunk goes back when the last holder lets go.
    setErrorUnlocked(*it->second.data, RetVal(DataStream::Aborted, ""));
    if (it->second.linked) mLru.erase(it->second.lruPosition);
    mEntries.erase(it);
}

bool TLRU::evictIfOlder(uint64_t ageUs) {
    std::lock_guard<Mutex> lock(mMutex);
    if (mLru.empty()) return false;
    auto it = mEntries.find(mLru.front());
    if (it == mEntries.end()) {
        // Cannot happen while every linked key is in the map; heal the list.
        mLru.pop_front();
        return false;
    }
    const uint64_t now = nowUs();
    const uint64_t last = it->second.data->mLastTouchUs;
    // Only the front is tested and at most one entry goes; an idle time equal to ageUs, or a clock
    // that went back, keeps it.
    if (now <= last || now - last <= ageUs) return false;
    dropUnlocked(it);
    return true;
}

void TLRU::clearTransferEntries(uint64_t streamId) {
    std::lock_guard<Mutex> lock(mMutex);
    // Starts at block 0 of the stream and stops at the first key of another stream, so it needs
    // the key order to keep a stream's entries together. The post-increment moves on before the
    // erase.
    auto it = mEntries.lower_bound(CacheKey{0, streamId});
    while (it != mEntries.end() && it->first.streamId == streamId) dropUnlocked(it++);
}

void TLRU::clearCompletedTransferEntries(uint64_t streamId, uint32_t blocksPerChunk, const BlockRangeList& acked) {
    if (acked.empty() || blocksPerChunk == 0) return;
    std::lock_guard<Mutex> lock(mMutex);
    auto it = mEntries.lower_bound(CacheKey{0, streamId});
    while (it != mEntries.end() && it->first.streamId == streamId) {
        const uint64_t start = it->first.startBlock;
        BlockRange range;
        // With 4 blocks per chunk and start 8, a range found for block 8 that ends at 11 or later
        // drops the entry; one ending at 10 keeps it.
        if (acked.findBlockRange(it->first.startBlock, &range) && range.endBlock >= start + blocksPerChunk - 1) {
            dropUnlocked(it++);
        } else {
            ++it;
        }
    }
}

uint64_t TLRU::leadTimeUs(const CacheDataPtr& entry) {
    std::lock_guard<Mutex> lock(mMutex);
    return entry->mFirstReadUs - entry->mReadyUs;
}

size_t TLRU::entryCount() {
    std::lock_guard<Mutex> lock(mMutex);
    return mEntries.size();
}

size_t TLRU::lruSize() {
    std::lock_guard<Mutex> lock(mMutex);
    return mLru.size();
}

bool freeCacheSpace(TLRU& tlru, UploadLRU& uploads) {
    const auto [suspendedUs, oldest] = uploads.oldest();
    const uint64_t now = tlru.nowUs();
    const uint64_t waitedUs = now > suspendedUs ? now - suspendedUs : 0;
    // Unless an upload has both waited past its age limit and is beyond the kept count, only a
    // download chunk idle past its own limit is freed.
    if (!oldest || waitedUs <= kSuspendedUploadMaxAgeUs || uploads.size() <= kMaxKeptSuspendedUploads)
        return tlru.evictIfOlder(kDownloadChunkMaxIdleUs);
    // A download chunk idle for longer than the oldest upload has waited
    // goes before that upload.
    if (tlru.evictIfOlder(waitedUs)) return true;
    // When the upload has already left the list, erase fails and the fallback eviction runs.
    if (uploads.erase(oldest)) {
        oldest->abortUpload(DataStream::RetVal(DataStream::Aborted, "", DataStream::kNoFile), DataStream::kNoFile);
        // Its transfer no longer finds it, so nothing would cut the link when
        // that transfer (and its stream) goes; requests of the upload still
        // in flight must not reach the stream afterwards.
        oldest->detachFileStream();
        return true;
    }
    return tlru.evictIfOlder(kDownloadChunkMaxIdleUs);
}

DataStream::RetVal reserveCacheChunk(MemPageFile& pageFile, TLRU& tlru, UploadLRU& uploads, uint64_t* id) {
    uint64_t chunk = MemPageFile::kNoChunk;
    DataStream::RetVal status = pageFile.reserveChunk(&chunk);
    // One retry, after freeing at most one item; id is written only on success.
    if (status.code == DataStream::CacheFileFull && freeCacheSpace(tlru, uploads))
        status = pageFile.reserveChunk(&chunk);
    if (status.code == DataStream::Success && id) *id = chunk;
    return status;
}

DataStream::RetVal reservePartChunks(UploadFile& file, UploadTransfer& transfer, MemPageFile& pageFile, TLRU& tlru,
                                     UploadLRU& uploads, uint64_t chunkIndex, uint32_t block, uint64_t* id) {
    const uint64_t existing = file.chunkIdFromIndex(chunkIndex);
    // A chunk already reserved for this index is reused without touching the cache.
    if (existing != MemPageFile::kNoChunk) {
        if (id) *id = existing;
        return DataStream::RetVal();
    }
    if (!transfer.canAllocateFromCache(block))
        return DataStream::RetVal(DataStream::CacheFileFull, "Upload cache is full.");
    const UploadFile::ChunksForPart part = file.getChunksForPart(chunkIndex);
    // Reserves every chunk of the part holding chunkIndex; a failed reservation gives back the
    // part's registered chunks and reports them to the transfer.
    for (uint64_t index = part.firstChunk; index <= part.lastChunk; ++index) {
        uint64_t chunk = MemPageFile::kNoChunk;
        DataStream::RetVal status = reserveCacheChunk(pageFile, tlru, uploads, &chunk);
        if (status.code != DataStream::Success) {
            const uint64_t released = file.releaseChunksForPart(part);
            transfer.setChunksDeallocated(static_cast<uint32_t>(released));
            transfer.setChunkAllocationFailed();
            return status;
        }
        if (!file.registerChunkId(chunk, index)) {
            // Only the chunk just reserved goes back; chunks of the part registered before it
            // stay.
            pageFile.releaseChunk(chunk);
            return DataStream::RetVal(DataStream::NoResources, "Failed to prepare block cache.");
        }
        transfer.setChunksAllocated(1);
    }
    const uint64_t reserved = file.chunkIdFromIndex(chunkIndex);
    if (reserved == MemPageFile::kNoChunk)
        return DataStream::RetVal(DataStream::NoResources, "Failed to prepare block cache: block not initialized.");
    transfer.setMaxAvailBlock(block);
    if (id) *id = reserved;
    return DataStream::RetVal();
}

} // namespace s3
} // namespace kz
