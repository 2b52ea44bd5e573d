// The sending stream over objects in a moto bucket: reads that wait for
// their chunk inside the stream, the prefetch window's growth, shrinking and
// bounds, skipped objects read as zeros, and the chunks that acknowledgement
// and closing give back to a small cache.
#include "server/manifest/manifest.h"
#include "server/s3/filemanager.h"
#include "server/s3/s3manager.h"
#include "server/transfer/block.h"
#include "server/users/sandbox.h"

#include "tests/support/FakeClock.h"
#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kz {
namespace {

using tw::test::MotoServer;

constexpr const char* kBucket = "twstream";
constexpr uint64_t kChunk = 5242880;
constexpr uint32_t kBlocksPerChunk = 20480;
// Long enough for a chunk to arrive from moto. (The cache runs on the test's
// clock, which these waits do not move: no chunk becomes idle meanwhile.)
constexpr int kNoRoomWaitMs = 1000;

std::string pattern(uint64_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 3;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return bytes;
}

class S3SendStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No alarm thread runs here: the client-cache cleaning is not armed.
        S3Manager::AlarmHooks hooks;
        hooks.set = [](unsigned, const std::function<void()>&) { return uint32_t{1}; };
        hooks.cancel = [](uint32_t) { return true; };
        S3Manager::setAlarmHooksForTest(hooks);
        sMoto = new MotoServer();
    }
    static void TearDownTestSuite() {
        delete sMoto;
        sMoto = nullptr;
        S3Manager::setAlarmHooksForTest({});
    }

    void SetUp() override {
        ASSERT_TRUE(sMoto && sMoto->ok()) << "moto did not start";
        ASSERT_TRUE(sMoto->reset());
        ASSERT_TRUE(sMoto->makeBucket(kBucket));
        mRoot.type = SandboxMapping::Path::S3;
        mRoot.s3Bucket.bucketName = kBucket;
        mRoot.s3Bucket.scheme = "http";
        mRoot.s3Bucket.region = MotoServer::kRegion;
        mRoot.s3Bucket.endpointOverride = sMoto->hostPort();
        mRoot.s3Bucket.useVirtualAdressing = false;
        mRoot.s3Bucket.accessKeyId = MotoServer::kAccessKey;
        mRoot.s3Bucket.secretKey = MotoServer::kSecretKey;
        // Waits inside the stream pass on this clock; a short real pause
        // keeps a poll from spinning while moto answers.
        mClock.setSleepHook([](uint32_t) { ::usleep(1000); });
    }

    // Four chunks of cache; a download may prefetch two, and a memory page
    // file holds at most two chunks (the per-upload count).
    void initManager() {
        ASSERT_TRUE(mManager.init("", 4 * kChunk, 2 * kChunk, 2 * kChunk, 4, 1).success());
    }

    // Objects back to back in one stream, put through boto3 unless listed
    // in missing.
    void makeManifest(const std::vector<std::pair<std::string, std::string>>& objects,
                      const std::vector<std::string>& missing = {}) {
        std::string snippet;
        uint64_t position = 0;
        for (size_t n = 0; n < objects.size(); ++n) {
            const auto& [key, bytes] = objects[n];
            if (std::find(missing.begin(), missing.end(), key) == missing.end()) {
                const boost::filesystem::path file = mDir.write("object." + std::to_string(n), bytes);
                snippet += "s3.put_object(Bucket=" + tw::test::pyStr(kBucket) + ", Key=" + tw::test::pyStr(key) +
                           ", Body=open(" + tw::test::pyStr(file.string()) + ", 'rb').read())\n";
            }
            SandboxPath path(boost::filesystem::path(std::string(kBucket) + ":/" + key));
            path.resolvedPath = "/" + key;
            path.sandboxRoot = &mRoot;
            Manifest::FileData data(path, bytes.size(), 0);
            data.streamPosition = position;
            mManifest.appendFileData(data);
            position += bytes.size();
            mExpected += bytes;
        }
        mManifest.setSize(position);
        if (!snippet.empty()) {
            ASSERT_EQ(0, sMoto->python(snippet));
        }
    }

    std::unique_ptr<SenderFileManager> stream(bool skipErrors) {
        auto fileManager = std::make_unique<SenderFileManager>(nullptr, &mManager, skipErrors);
        fileManager->setClock(mClock);
        EXPECT_EQ(DataStream::Success, fileManager->setManifest(&mManifest).code);
        return fileManager;
    }

    // Whether the chunk of block becomes readable for the stream within a
    // bounded wait (asked of the manager directly: the stream itself would
    // wait without limit). The cache's clock stands still meanwhile, so no
    // chunk turns idle and is evicted to make room.
    bool chunkBecomesReady(SenderFileManager& fileManager, uint32_t block, int timeoutMs = 5000) {
        uint8_t buffer[256];
        return tw::test::waitFor(
            [&] {
                return mManager.downloadBlock(fileManager.requesterId(), mManifest, mAcked, block, buffer, nullptr,
                                              &fileManager)
                           .code != DataStream::DataNotReady;
            },
            timeoutMs);
    }

    // Waits until the pool has run everything queued before this call,
    // without reading any chunk (a read would stamp its first read). Needs
    // a one-thread pool, which runs its queue in order.
    void drainPool() {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(mManager.processor().pushRequest(RequestData<void>::create(), [ran]() {
            ran->store(true);
            return RequestHandlerResult::succeed();
        }));
        ASSERT_TRUE(tw::test::waitFor([&] { return ran->load(); }, 60000)) << "the pool did not get through";
    }

    static MotoServer* sMoto;
    tw::test::TempDir mDir;
    tw::test::FakeClock mClock;
    SandboxMapping::Path mRoot;
    // The stream and the chunk cache share the test's clock.
    S3Manager mManager{mClock};
    Manifest mManifest;
    BlockRangeList mAcked;
    std::string mExpected;
};

MotoServer* S3SendStreamTest::sMoto = nullptr;

// The stream waits for chunks itself: every block of objects that span
// chunk boundaries comes back complete, with no "not ready" answer, and
// the first read of each chunk waited on the stream's clock.
TEST_F(S3SendStreamTest, ReadsWaitForTheirChunkAndReturnTheObjectsBytes) {
    initManager();
    makeManifest({{"a", pattern(1000, 1)}, {"dir/b", pattern(kChunk, 2)}, {"c", pattern(3001, 3)}});
    auto fileManager = stream(false);
    std::string all;
    for (uint32_t block = 0; block < fileManager->blockCount(); ++block) {
        uint8_t buffer[256];
        uint32_t length = 0;
        const DataStream::RetVal status = fileManager->readBlock(block, buffer, &length, mAcked, false);
        ASSERT_EQ(DataStream::Success, status.code) << "block " << block << ": " << status.message;
        ASSERT_EQ(fileManager->blockLength(block), length);
        all.append(reinterpret_cast<char*>(buffer), length);
        // Chunks are dropped once read, so that two chunks suffice.
        mAcked.addRange(BlockRange(block, block));
        fileManager->setBlocksRead(mAcked);
    }
    EXPECT_TRUE(all == mExpected);
    EXPECT_GT(mClock.sleeps(), 0u);
}

// The window widens by one chunk after a period in which a read had to
// wait, decides at most once per 1.5 s, never goes beyond the per-download
// count, and stays put after a period whose reads all found their chunk.
TEST_F(S3SendStreamTest, PrefetchWindowGrowsWhenReadsWaitUpToTheDownloadLimit) {
    // Three chunks per download; five chunks may be held in memory.
    ASSERT_TRUE(mManager.init("", 8 * kChunk, 3 * kChunk, 5 * kChunk, 4, 1).success());
    makeManifest({{"big", pattern(5 * kChunk, 4)}});
    auto fileManager = stream(false);
    ASSERT_EQ(1u, fileManager->prefetchWindow());
    uint8_t buffer[256];
    uint32_t length = 0;
    auto readWaiting = [&](uint32_t block) {
        const unsigned sleeps = mClock.sleeps();
        ASSERT_EQ(DataStream::Success, fileManager->readBlock(block, buffer, &length, mAcked, false).code);
        ASSERT_GT(mClock.sleeps(), sleeps) << "block " << block << " was meant to wait";
    };

    readWaiting(0);
    fileManager->prefetchNext(1, mAcked);
    EXPECT_EQ(2u, fileManager->prefetchWindow());

    // A read that waits in the same period (time is held still across its
    // polls): no decision yet; the vote is taken once the period is over.
    const uint64_t held = mClock.nowUs();
    readWaiting(4 * kBlocksPerChunk);
    mClock.setNowUs(held);
    fileManager->prefetchNext(4 * kBlocksPerChunk + 1, mAcked);
    EXPECT_EQ(2u, fileManager->prefetchWindow());
    mClock.advanceUs(SenderFileManager::kWindowPeriodUs + 1);
    fileManager->prefetchNext(4 * kBlocksPerChunk + 1, mAcked);
    EXPECT_EQ(3u, fileManager->prefetchWindow());

    // Waiting again: the per-download count bounds the window.
    readWaiting(3 * kBlocksPerChunk);
    mClock.advanceUs(SenderFileManager::kWindowPeriodUs + 1);
    fileManager->prefetchNext(3 * kBlocksPerChunk + 1, mAcked);
    EXPECT_EQ(3u, fileManager->prefetchWindow());

    // Reads whose chunk was ready: no vote, no change.
    const unsigned sleeps = mClock.sleeps();
    ASSERT_EQ(DataStream::Success, fileManager->readBlock(5, buffer, &length, mAcked, false).code);
    ASSERT_EQ(sleeps, mClock.sleeps());
    mClock.advanceUs(SenderFileManager::kWindowPeriodUs + 1);
    fileManager->prefetchNext(6, mAcked);
    EXPECT_EQ(3u, fileManager->prefetchWindow());
}

// A decision that finds nothing to change does not restart the 1.5 s: the
// first read that waits after a quiet stretch widens the window at the
// next prefetch, and only that change holds the next one back.
TEST_F(S3SendStreamTest, FirstWaitAfterAQuietDecisionWidensTheWindowAtOnce) {
    ASSERT_TRUE(mManager.init("", 8 * kChunk, 3 * kChunk, 5 * kChunk, 4, 1).success());
    makeManifest({{"big", pattern(4 * kChunk, 6)}});
    auto fileManager = stream(false);
    uint8_t buffer[256];
    uint32_t length = 0;

    // Chunk 0 is fetched before its first read, which then finds it ready:
    // the decision at the next prefetch has no vote and changes nothing.
    fileManager->prefetchNext(0, mAcked);
    ASSERT_TRUE(chunkBecomesReady(*fileManager, 0));
    unsigned sleeps = mClock.sleeps();
    ASSERT_EQ(DataStream::Success, fileManager->readBlock(0, buffer, &length, mAcked, false).code);
    ASSERT_EQ(sleeps, mClock.sleeps()) << "the first read was meant to find its chunk";
    fileManager->prefetchNext(1, mAcked);
    ASSERT_EQ(1u, fileManager->prefetchWindow());

    // A read of a chunk not asked for yet waits (time is held still across
    // its polls, which moto's pace would otherwise stretch): the window
    // widens at the next prefetch.
    const uint64_t held = mClock.nowUs();
    sleeps = mClock.sleeps();
    ASSERT_EQ(DataStream::Success, fileManager->readBlock(3 * kBlocksPerChunk, buffer, &length, mAcked, false).code);
    ASSERT_GT(mClock.sleeps(), sleeps) << "the read was meant to wait";
    mClock.setNowUs(held);
    fileManager->prefetchNext(3 * kBlocksPerChunk + 1, mAcked);
    EXPECT_EQ(2u, fileManager->prefetchWindow());

    // That change holds the next one back for 1.5 s, however many reads wait.
    // (Chunk 2 was never asked for: its read waits.)
    sleeps = mClock.sleeps();
    ASSERT_EQ(DataStream::Success, fileManager->readBlock(2 * kBlocksPerChunk, buffer, &length, mAcked, false).code);
    ASSERT_GT(mClock.sleeps(), sleeps) << "the read was meant to wait";
    mClock.setNowUs(held);
    fileManager->prefetchNext(2 * kBlocksPerChunk + 1, mAcked);
    EXPECT_EQ(2u, fileManager->prefetchWindow());
    mClock.advanceUs(SenderFileManager::kWindowPeriodUs + 1);
    ASSERT_EQ(DataStream::Success, fileManager->readBlock(2 * kBlocksPerChunk + 2, buffer, &length, mAcked, false).code);
    fileManager->prefetchNext(2 * kBlocksPerChunk + 3, mAcked);
    EXPECT_EQ(3u, fileManager->prefetchWindow());
}

// Chunks that waited for the stream more than 7 s after arriving vote for a
// smaller window: it shrinks by one per period down to 1, and stays there.
// The stream's look ahead on every pass (prefetchNext) probes those chunks
// while they wait; that is not a read and does not hide the wait.
TEST_F(S3SendStreamTest, PrefetchWindowShrinksWhenChunksWaitForTheStream) {
    // Three chunks per download, one pool thread (drainPool), room for all
    // five chunks of the object.
    ASSERT_TRUE(mManager.init("", 8 * kChunk, 3 * kChunk, 6 * kChunk, 1, 1).success());
    makeManifest({{"big", pattern(5 * kChunk, 10)}});
    auto fileManager = stream(false);
    tw::test::DebugCapture capture;
    uint8_t buffer[256];
    uint32_t length = 0;
    auto read = [&](uint32_t block, bool expectWait) {
        const unsigned sleeps = mClock.sleeps();
        ASSERT_EQ(DataStream::Success, fileManager->readBlock(block, buffer, &length, mAcked, false).code) << block;
        ASSERT_EQ(expectWait, mClock.sleeps() > sleeps) << "block " << block;
    };
    auto decreases = [&] {
        std::vector<std::string> found;
        for (const std::string& text : capture.texts())
            if (text.find("S3 prefetch window decrease") != std::string::npos) found.push_back(text);
        return found;
    };

    // Grow to the per-download count: two periods whose reads waited. The
    // first decision prefetches chunks 1 and 2, which nothing reads yet.
    read(0, true);
    mClock.advanceUs(SenderFileManager::kWindowPeriodUs + 1);
    fileManager->prefetchNext(1, mAcked);
    read(4 * kBlocksPerChunk, true);
    mClock.advanceUs(SenderFileManager::kWindowPeriodUs + 1);
    fileManager->prefetchNext(4 * kBlocksPerChunk + 1, mAcked);
    ASSERT_EQ(3u, fileManager->prefetchWindow());
    EXPECT_TRUE(decreases().empty());

    // Each round: the prefetched chunks arrive, the stream's next pass looks
    // ahead over them, they wait more than 7 s, then a read of one of them
    // (no wait) votes and the next decision narrows the window.
    const std::vector<std::pair<uint32_t, uint32_t>> rounds = {{1, 2}, {2, 1}, {3, 1}};
    for (const auto& [chunk, window] : rounds) {
        const uint32_t block = chunk * kBlocksPerChunk;
        drainPool();
        fileManager->prefetchNext(block, mAcked);
        drainPool();
        mClock.advanceUs(SenderFileManager::kLateLeadTimeUs + 1);
        read(block + 3, false);
        mClock.advanceUs(SenderFileManager::kWindowPeriodUs + 1);
        fileManager->prefetchNext(block + 4, mAcked);
        EXPECT_EQ(window, fileManager->prefetchWindow()) << "after reading chunk " << chunk;
    }
    const std::vector<std::string> logged = decreases();
    ASSERT_EQ(2u, logged.size());
    EXPECT_NE(std::string::npos, logged[0].find("S3 prefetch window decrease: 3->2")) << logged[0];
    EXPECT_NE(std::string::npos, logged[1].find("S3 prefetch window decrease: 2->1")) << logged[1];
}

// Resent blocks do not vote: a stream that only resends keeps its window.
TEST_F(S3SendStreamTest, ResentReadsLeaveTheWindowAlone) {
    initManager();
    makeManifest({{"obj", pattern(kChunk / 2, 5)}});
    auto fileManager = stream(false);
    uint8_t buffer[256];
    uint32_t length = 0;
    ASSERT_EQ(DataStream::Success, fileManager->readBlock(7, buffer, &length, mAcked, true).code);
    EXPECT_GT(mClock.sleeps(), 0u);
    fileManager->prefetchNext(8, mAcked);
    EXPECT_EQ(1u, fileManager->prefetchWindow());
}

// With skipping on, a missing object reads as zeros (whatever the buffer
// held), its word gets the unreadable bit and its first error is kept;
// the blocks it shares with its neighbours keep their bytes. Without
// skipping the read fails with the object's index.
TEST_F(S3SendStreamTest, MissingObjectReadsAsZerosWhenSkippingAndFailsOtherwise) {
    initManager();
    makeManifest({{"left", pattern(300, 6)}, {"gone", pattern(500, 7)}, {"right", pattern(400, 8)}}, {"gone"});
    std::string expected = mExpected;
    std::memset(&expected[300], 0, 500);

    auto skipping = stream(true);
    std::string all;
    for (uint32_t block = 0; block < skipping->blockCount(); ++block) {
        uint8_t buffer[256];
        std::memset(buffer, 0xAA, sizeof buffer);
        uint32_t length = 0;
        ASSERT_EQ(DataStream::Success, skipping->readBlock(block, buffer, &length, mAcked, false).code) << block;
        all.append(reinterpret_cast<char*>(buffer), length);
    }
    EXPECT_TRUE(all == expected);
    {
        std::lock_guard<Mutex> lock(skipping->mutex());
        EXPECT_EQ(0, skipping->fileErrorList()[0]);
        EXPECT_EQ(FileManager::FileUnreadable, skipping->fileErrorList()[1]);
        EXPECT_EQ(0, skipping->fileErrorList()[2]);
        ASSERT_EQ(1u, skipping->readErrors().size());
        EXPECT_EQ(1u, skipping->readErrors().begin()->first);
        EXPECT_EQ(DataStream::FileIOError, skipping->readErrors().begin()->second.status.code);
    }
    skipping->closeResources();

    auto failing = stream(false);
    uint8_t buffer[256];
    uint32_t length = 0;
    const DataStream::RetVal status = failing->readBlock(1, buffer, &length, mAcked, false);
    EXPECT_EQ(DataStream::FileIOError, status.code);
    EXPECT_EQ(1u, status.fileIndex);
}

// The cache holds two chunks here: a third chunk waits until acknowledged
// blocks give one back, and closing a stream gives back all of its chunks
// to the next stream.
TEST_F(S3SendStreamTest, AcknowledgedAndClosedStreamsGiveTheirChunksBack) {
    initManager();
    makeManifest({{"big", pattern(3 * kChunk, 9)}});
    auto first = stream(false);
    ASSERT_TRUE(chunkBecomesReady(*first, 0));
    ASSERT_TRUE(chunkBecomesReady(*first, kBlocksPerChunk));
    EXPECT_FALSE(chunkBecomesReady(*first, 2 * kBlocksPerChunk, kNoRoomWaitMs)) << "a third chunk fitted";

    // Blocks of the first chunk, all but one, acknowledged: nothing freed.
    mAcked.addRange(BlockRange(0, kBlocksPerChunk - 2));
    first->setBlocksRead(mAcked);
    EXPECT_FALSE(chunkBecomesReady(*first, 2 * kBlocksPerChunk, kNoRoomWaitMs));
    mAcked.addRange(BlockRange(kBlocksPerChunk - 1, kBlocksPerChunk - 1));
    first->setBlocksRead(mAcked);
    EXPECT_TRUE(chunkBecomesReady(*first, 2 * kBlocksPerChunk));

    // The first stream still holds two chunks; once it closes, a new stream
    // gets both.
    mAcked = BlockRangeList();
    auto second = stream(false);
    EXPECT_FALSE(chunkBecomesReady(*second, 0, kNoRoomWaitMs));
    first->closeResources();
    EXPECT_TRUE(chunkBecomesReady(*second, 0));
    EXPECT_TRUE(chunkBecomesReady(*second, kBlocksPerChunk));
}

} // namespace
} // namespace kz
