#include "server/s3/s3cache.h"
#include "server/s3/s3upload.h"
#include "server/transfer/block.h"

#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kz::s3 {
namespace {

constexpr uint64_t kChunk = 5242880;
constexpr uint64_t kSecondUs = 1000000;

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        mSavedLimit = sUploadChunkLimit;
        sUploadChunkLimit = 4;
    }
    void TearDown() override { sUploadChunkLimit = mSavedLimit; }

    // An entry holding a fresh chunk of the pool.
    TLRU::CacheDataPtr entry(uint64_t stream, uint32_t startBlock) {
        uint64_t id = MemPageFile::kNoChunk;
        EXPECT_EQ(mPageFile.reserveChunk(&id).code, DataStream::Success);
        return TLRU::CacheDataPtr(new TLRU::CacheData(&mPageFile, id, TLRU::CacheKey{startBlock, stream}, mClock.nowUs()));
    }
    TLRU::CacheDataPtr readyEntry(uint64_t stream, uint32_t startBlock) {
        TLRU::CacheDataPtr data = entry(stream, startBlock);
        mTlru.insertCacheEntry(data, 0);
        return data;
    }
    DataStream::Error findCode(uint64_t stream, uint32_t startBlock, TLRU::CacheDataPtr* out = nullptr) {
        TLRU::CacheDataPtr found;
        const DataStream::Error code = mTlru.find(stream, startBlock, &found).code;
        if (out) *out = found;
        return code;
    }
    bool present(uint64_t stream, uint32_t startBlock) {
        TLRU::CacheDataPtr found;
        const DataStream::RetVal status = mTlru.find(stream, startBlock, &found);
        return status.code != DataStream::Success || found;
    }

    uint32_t mSavedLimit = 0;
    tw::test::FakeClock mClock;
    MemPageFile mPageFile{4 * kChunk};
    TLRU mTlru{mClock};
    UploadLRU mUploads{mClock};
};

// A chunk over three objects is ready only after its third piece; readers
// meanwhile hear "not ready".
TEST_F(CacheTest, EntryIsReadyAfterItsLastPiece) {
    TLRU::CacheDataPtr data = entry(7, 0);
    mTlru.insertCacheEntry(data, 3);
    for (int piece = 0; piece < 3; ++piece) {
        const DataStream::RetVal status = mTlru.find(7, 0, nullptr);
        EXPECT_EQ(status.code, DataStream::DataNotReady) << piece;
        EXPECT_EQ(status.message, "Data is not ready yet");
        mTlru.cacheEntryReady(data);
    }
    TLRU::CacheDataPtr found;
    EXPECT_EQ(findCode(7, 0, &found), DataStream::Success);
    EXPECT_EQ(found, data);
    EXPECT_EQ(findCode(7, kBlocksPerChunk, &found), DataStream::Success);
    EXPECT_FALSE(found) << "another chunk of the stream is absent";
    EXPECT_FALSE(present(8, 0)) << "another stream's chunk is absent";
}

// A reader's wait for a pending chunk ends when the chunk settles (its last
// piece arrives, or a piece fails), not after the whole wait; a chunk that
// is already settled ends it at once; one that never settles, or is not
// there, lets the whole (short) wait pass. The long bound only keeps a
// broken wait from hanging the test.
TEST_F(CacheTest, WaitForAPendingChunkEndsWhenItSettles) {
    struct Case {
        const char* name;
        std::function<void(TLRU&, const TLRU::CacheDataPtr&)> settle;
    };
    const std::vector<Case> cases = {
        {"last piece arrives", [](TLRU& tlru, const TLRU::CacheDataPtr& data) { tlru.cacheEntryReady(data); }},
        {"a piece fails",
         [](TLRU& tlru, const TLRU::CacheDataPtr& data) {
             tlru.setError(data, DataStream::RetVal(DataStream::FileIOError, "gone", 0));
         }},
    };
    uint32_t startBlock = 0;
    for (const Case& c : cases) {
        TLRU::CacheDataPtr data = entry(3, startBlock);
        mTlru.insertCacheEntry(data, 2);
        mTlru.cacheEntryReady(data);
        std::atomic<bool> settled{false};
        std::thread waiter([&] { settled = mTlru.waitWhilePending(3, startBlock, 60000); });
        c.settle(mTlru, data);
        waiter.join();
        EXPECT_TRUE(settled.load()) << c.name;
        EXPECT_NE(findCode(3, startBlock), DataStream::DataNotReady) << c.name;
        startBlock += kBlocksPerChunk;
    }

    EXPECT_TRUE(mTlru.waitWhilePending(3, 0, 60000)) << "a ready chunk";
    EXPECT_TRUE(mTlru.waitWhilePending(3, kBlocksPerChunk, 60000)) << "a failed chunk";
    TLRU::CacheDataPtr pending = entry(4, 0);
    mTlru.insertCacheEntry(pending, 1);
    EXPECT_FALSE(mTlru.waitWhilePending(4, 0, 20)) << "a chunk still pending";
    EXPECT_FALSE(mTlru.waitWhilePending(5, 0, 20)) << "no chunk";
}

// The lead time is how long a chunk waited between arriving and being read;
// the prefetch's probes of a waiting chunk are not reads.
TEST_F(CacheTest, LeadTimeIsTheWaitBeforeTheFirstRead) {
    TLRU::CacheDataPtr data = entry(1, 0);
    mTlru.insertCacheEntry(data, 1);
    mTlru.cacheEntryReady(data);
    mClock.advanceUs(1 * kSecondUs);
    TLRU::CacheDataPtr found;
    ASSERT_EQ(mTlru.find(1, 0, &found, false).code, DataStream::Success);
    ASSERT_EQ(found, data);
    mClock.advanceUs(2 * kSecondUs);
    ASSERT_EQ(findCode(1, 0, &found), DataStream::Success);
    EXPECT_EQ(mTlru.leadTimeUs(found), 3 * kSecondUs);
    mClock.advanceUs(5 * kSecondUs);
    ASSERT_EQ(findCode(1, 0, &found), DataStream::Success);
    EXPECT_EQ(mTlru.leadTimeUs(found), 3 * kSecondUs) << "later reads keep the first one's time";
}

// The first failure wins, stays readable until eviction, and a failed entry
// is evictable (it joins the LRU list); a pending one never is.
TEST_F(CacheTest, FailuresStickUntilEviction) {
    TLRU::CacheDataPtr failed = entry(1, 0);
    mTlru.insertCacheEntry(failed, 2);
    TLRU::CacheDataPtr pending = entry(1, kBlocksPerChunk);
    mTlru.insertCacheEntry(pending, 1);
    mTlru.setError(failed, DataStream::RetVal(DataStream::FileIOError, "NoSuchKey: gone", 4));
    mTlru.setError(failed, DataStream::RetVal(DataStream::SandboxError, "later", 5));
    mTlru.cacheEntryReady(failed);

    for (int read = 0; read < 2; ++read) {
        const DataStream::RetVal status = mTlru.find(1, 0, nullptr);
        EXPECT_EQ(status.code, DataStream::FileIOError);
        EXPECT_EQ(status.message, "NoSuchKey: gone");
        EXPECT_EQ(status.fileIndex, 4u);
    }
    mClock.advanceUs(8 * kSecondUs);
    EXPECT_TRUE(mTlru.evictIfOlder(kDownloadChunkMaxIdleUs));
    EXPECT_FALSE(present(1, 0)) << "a new read fetches the chunk again";
    EXPECT_FALSE(mTlru.evictIfOlder(0)) << "the pending entry is not in the LRU list";
    EXPECT_TRUE(present(1, kBlocksPerChunk));
}

// Only the least recently touched entry is a candidate, one per call, and
// reading an entry makes it the most recent.
TEST_F(CacheTest, EvictionTakesTheLeastRecentlyTouched) {
    readyEntry(1, 0);
    mClock.advanceUs(1 * kSecondUs);
    readyEntry(1, kBlocksPerChunk);
    mClock.advanceUs(1 * kSecondUs);
    readyEntry(2, 0);
    mClock.advanceUs(6 * kSecondUs + 500000);
    // Ages now 8.5 s, 7.5 s, 6.5 s; a read makes the oldest the newest.
    ASSERT_EQ(findCode(1, 0), DataStream::Success);

    EXPECT_TRUE(mTlru.evictIfOlder(kDownloadChunkMaxIdleUs));
    EXPECT_FALSE(present(1, kBlocksPerChunk));
    EXPECT_FALSE(mTlru.evictIfOlder(kDownloadChunkMaxIdleUs)) << "stream 2's chunk is 6.5 s idle";
    EXPECT_TRUE(present(1, 0));
    EXPECT_TRUE(present(2, 0));
    EXPECT_EQ(mPageFile.chunksInUse(), 2u) << "the evicted entry's chunk went back";
}

// A reader that holds a dropped entry keeps its chunk until it lets go;
// pieces still queued for it see it done.
TEST_F(CacheTest, DroppedEntryKeepsItsChunkWhileHeld) {
    TLRU::CacheDataPtr held = entry(3, 0);
    mTlru.insertCacheEntry(held, 2);
    readyEntry(3, kBlocksPerChunk);
    readyEntry(4, 0);
    EXPECT_EQ(mPageFile.chunksInUse(), 3u);

    mTlru.clearTransferEntries(3);
    EXPECT_FALSE(present(3, 0));
    EXPECT_FALSE(present(3, kBlocksPerChunk));
    EXPECT_TRUE(present(4, 0));
    EXPECT_LT(held->state(), 1) << "queued pieces skip a dropped entry";
    EXPECT_EQ(mPageFile.chunksInUse(), 2u);
    held.reset();
    EXPECT_EQ(mPageFile.chunksInUse(), 1u);
}

// A chunk goes once one acknowledged range covers all its blocks; a short
// last chunk, or one covered only in part, stays.
TEST_F(CacheTest, AcknowledgedChunksAreDropped) {
    struct Case {
        const char* name;
        std::vector<BlockRange> acked;
        bool firstKept;
        bool secondKept;
    };
    const uint32_t c = kBlocksPerChunk;
    const std::vector<Case> cases = {
        {"nothing acknowledged", {}, true, true},
        {"first chunk exactly", {{0, c - 1}}, false, true},
        {"first chunk but its last block", {{0, c - 2}}, true, true},
        {"from inside the first chunk", {{1, 2 * c - 1}}, true, false},
        {"both chunks", {{0, 3 * c}}, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TLRU tlru(mClock);
        for (uint32_t start : {0u, c}) {
            uint64_t id = 0;
            ASSERT_EQ(mPageFile.reserveChunk(&id).code, DataStream::Success);
            tlru.insertCacheEntry(
                TLRU::CacheDataPtr(new TLRU::CacheData(&mPageFile, id, TLRU::CacheKey{start, 9}, mClock.nowUs())), 0);
        }
        BlockRangeList acked;
        for (const BlockRange& range : test.acked) acked.addRange(range);
        tlru.clearCompletedTransferEntries(9, kBlocksPerChunk, acked);
        TLRU::CacheDataPtr found;
        EXPECT_EQ(tlru.find(9, 0, &found).code, DataStream::Success);
        EXPECT_EQ(bool(found), test.firstKept);
        EXPECT_EQ(tlru.find(9, c, &found).code, DataStream::Success);
        EXPECT_EQ(bool(found), test.secondKept);
        found.reset();
        tlru.clearTransferEntries(9);
    }
    EXPECT_EQ(mPageFile.chunksInUse(), 0u);
}

// Making room: with many long-suspended uploads the oldest goes (aborted);
// otherwise only a download chunk idle for 7 s.
TEST_F(CacheTest, FreeingSpaceDropsTheOldestSuspendedUploadOnlyWhenMany) {
    struct Case {
        const char* name;
        int uploads;
        uint64_t oldestWaitUs;
        uint64_t chunkIdleUs; // 0: no download chunk
        bool freed;
        bool uploadAborted;
        bool chunkEvicted;
    };
    const std::vector<Case> cases = {
        {"65 uploads, oldest 301 s, no chunk", 65, 301 * kSecondUs, 0, true, true, false},
        {"64 uploads: the 7 s rule, nothing idle", 64, 301 * kSecondUs, 0, false, false, false},
        {"64 uploads: the 7 s rule evicts", 64, 301 * kSecondUs, 8 * kSecondUs, true, false, true},
        {"65 uploads, oldest 300 s exactly", 65, 300 * kSecondUs, 0, false, false, false},
        {"a chunk idle longer than the upload goes first", 65, 301 * kSecondUs, 302 * kSecondUs, true, false, true},
        {"a chunk idle 8 s does not save the upload", 65, 301 * kSecondUs, 8 * kSecondUs, true, true, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        tw::test::FakeClock clock;
        TLRU tlru(clock);
        UploadLRU uploads(clock);
        const uint64_t start = clock.nowUs();
        const uint64_t horizon = std::max(test.oldestWaitUs, test.chunkIdleUs);
        clock.setNowUs(start);
        std::vector<std::shared_ptr<UploadTransfer>> held;
        // The chunk and the oldest upload are touched at their own times
        // before now = start + horizon.
        if (test.chunkIdleUs != 0) {
            clock.setNowUs(start + horizon - test.chunkIdleUs);
            uint64_t id = 0;
            ASSERT_EQ(mPageFile.reserveChunk(&id).code, DataStream::Success);
            tlru.insertCacheEntry(
                TLRU::CacheDataPtr(new TLRU::CacheData(&mPageFile, id, TLRU::CacheKey{0, 1}, clock.nowUs())), 0);
        }
        for (int n = 0; n < test.uploads; ++n) {
            clock.setNowUs(n == 0 ? start + horizon - test.oldestWaitUs : start + horizon - 1000);
            held.push_back(std::make_shared<UploadTransfer>(nullptr, 1, 1, nullptr));
            uploads.touch(held.back());
        }
        clock.setNowUs(start + horizon);

        EXPECT_EQ(freeCacheSpace(tlru, uploads), test.freed);
        const bool aborted = held.front()->completedCount() == UINT64_MAX;
        EXPECT_EQ(aborted, test.uploadAborted);
        EXPECT_EQ(uploads.size(), uint64_t(test.uploads) - (test.uploadAborted ? 1 : 0));
        if (aborted) {
            const DataStream::RetVal error = held.front()->lastError();
            EXPECT_EQ(error.code, DataStream::Aborted);
            EXPECT_EQ(error.message, "");
            EXPECT_EQ(error.fileIndex, DataStream::kNoFile);
        }
        if (test.chunkIdleUs != 0) {
            EXPECT_EQ(tlru.entryCount(), test.chunkEvicted ? 0u : 1u);
        }
        tlru.clearTransferEntries(1);
    }
}

// A full pool makes room once and tries again.
TEST_F(CacheTest, ReservationEvictsAnIdleChunkWhenFull) {
    sUploadChunkLimit = 2;
    readyEntry(1, 0);
    mClock.advanceUs(8 * kSecondUs);
    readyEntry(1, kBlocksPerChunk);
    uint64_t id = MemPageFile::kNoChunk;
    EXPECT_EQ(reserveCacheChunk(mPageFile, mTlru, mUploads, &id).code, DataStream::Success);
    EXPECT_EQ(id, 0u) << "the evicted chunk is reused";
    EXPECT_FALSE(present(1, 0));

    uint64_t none = 99;
    const DataStream::RetVal full = reserveCacheChunk(mPageFile, mTlru, mUploads, &none);
    EXPECT_EQ(full.code, DataStream::CacheFileFull) << "nothing is idle for 7 s";
    EXPECT_EQ(none, 99u);
    mPageFile.releaseChunk(id);
}

} // namespace
} // namespace kz::s3
