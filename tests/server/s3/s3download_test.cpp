// Downloads through the chunk cache against moto: chunks over several
// objects, skipped and failed files, acknowledgement, flushing, prefetching
// and a full cache.
#include "tests/server/s3/S3BucketFixture.h"

#include "server/manifest/manifest.h"
#include "server/s3/filemanager.h"
#include "server/s3/s3cache.h"
#include "server/s3/s3manager.h"
#include "server/transfer/block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kz::test {
namespace {

constexpr uint64_t kChunk = 5242880;
constexpr uint64_t kMiB = 1048576;

std::string pattern(uint64_t size, char seed) {
    std::string bytes(size, '\0');
    for (uint64_t n = 0; n < size; ++n) bytes[n] = static_cast<char>(seed + (n * 31 + n / 7) % 61);
    return bytes;
}

class S3DownloadTest : public S3CacheTestBase {
protected:
    void SetUp() override {
        S3CacheTestBase::SetUp();
        // 4 chunks in memory, a per-upload count of 2.
        ASSERT_TRUE(mCache.init("", 4 * kChunk, 2 * kChunk, 2 * kChunk, 4, 1).success());
        ASSERT_EQ(mCache.start().code, DataStream::Success);
    }

    // Objects back to back in one stream; each entry is (key, bytes, stored):
    // an object not stored is listed in the manifest but missing.
    void makeManifest(const std::vector<std::pair<std::string, std::string>>& objects,
                      const std::vector<bool>& stored = {}) {
        uint64_t position = 0;
        mExpected.clear();
        std::vector<std::pair<std::string, std::string>> toStore;
        for (size_t n = 0; n < objects.size(); ++n)
            if (stored.empty() || stored[n]) toStore.push_back(objects[n]);
        ASSERT_TRUE(putObjects(toStore));
        for (size_t n = 0; n < objects.size(); ++n) {
            Manifest::FileData file(path("/" + objects[n].first), objects[n].second.size(), 0);
            file.streamPosition = position;
            mManifest.appendFileData(file);
            position += objects[n].second.size();
            mExpected += objects[n].second;
        }
        mManifest.setSize(position);
    }

    std::unique_ptr<SenderFileManager> stream(bool skipErrors) {
        auto fileManager = std::make_unique<SenderFileManager>(nullptr, &mCache, skipErrors);
        fileManager->fileErrorList().assign(mManifest.fileDataList().size(), 0);
        return fileManager;
    }

    // Reads a block as the sending stream does: polls while the chunk is
    // not ready.
    DataStream::RetVal readBlock(SenderFileManager& fileManager, uint32_t block, std::string* out) {
        uint8_t buffer[256] = {};
        DataStream::RetVal status;
        EXPECT_TRUE(tw::test::waitFor([&] {
            status = mCache.downloadBlock(fileManager.requesterId(), mManifest, mAcked, block, buffer, nullptr,
                                          &fileManager);
            return status.code != DataStream::DataNotReady;
        })) << "block " << block << " never became ready";
        if (out) out->assign(reinterpret_cast<char*>(buffer), mManifest.sizeOfBlock(block));
        return status;
    }

    std::string readAll(SenderFileManager& fileManager, DataStream::RetVal* failure = nullptr) {
        std::string all;
        const uint32_t blocks = static_cast<uint32_t>((mManifest.size() + 255) / 256);
        for (uint32_t block = 0; block < blocks; ++block) {
            std::string bytes;
            const DataStream::RetVal status = readBlock(fileManager, block, &bytes);
            if (status.code != DataStream::Success) {
                if (failure) {
                    *failure = status;
                } else {
                    ADD_FAILURE() << "block " << block << ": " << status.code << " " << status.message;
                }
                return all;
            }
            all += bytes;
        }
        return all;
    }

    S3Manager mCache;
    Manifest mManifest;
    BlockRangeList mAcked;
    std::string mExpected;
};

// One chunk over three objects takes one ranged GET per object, and the
// stream reads back exactly the objects' bytes, the last block short.
TEST_F(S3DownloadTest, ChunkOverThreeObjects) {
    makeManifest({{"a", pattern(1000, 'a')}, {"dir/b", pattern(2000, 'b')}, {"c", pattern(3001, 'c')}});
    auto fileManager = stream(false);
    EXPECT_TRUE(readAll(*fileManager) == mExpected);
    EXPECT_EQ(requests("GET /" + std::string(kBucket) + "/").size(), 3u);
    EXPECT_EQ(mCache.getCacheHighWatermark(), kChunk);
}

// Objects larger than a chunk: pieces start mid-object, and chunk
// boundaries fall inside objects.
TEST_F(S3DownloadTest, ObjectsSpanningChunks) {
    makeManifest({{"big", pattern(kChunk + 300, 'x')}, {"small", pattern(700, 'y')}, {"tail", pattern(kChunk, 'z')}});
    auto fileManager = stream(false);
    const std::string all = readAll(*fileManager);
    ASSERT_EQ(all.size(), mExpected.size());
    EXPECT_TRUE(all == mExpected);
}

// A file already marked failed is not fetched and reads as zeros; a file
// whose GET fails is marked, its first error kept, its bytes zeros, and the
// others arrive intact.
TEST_F(S3DownloadTest, SkippedAndFailedFilesReadAsZeros) {
    struct Case {
        const char* name;
        bool markedBefore; // b marked failed before the read
        bool stored;       // b exists in the bucket
        size_t gets;
    };
    const std::vector<Case> cases = {
        {"already marked", true, true, 2},
        {"missing object", false, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetBucket();
        mManifest.clear();
        makeManifest({{"a", pattern(1000, 'a')}, {"b", pattern(2000, 'b')}, {"c", pattern(3000, 'c')}},
                     {true, c.stored, true});
        clearLog();
        auto fileManager = stream(true);
        if (c.markedBefore) fileManager->fileErrorList()[1] = FileManager::FileUnreadable;

        std::string want = mExpected;
        std::fill(want.begin() + 1000, want.begin() + 3000, '\0');
        EXPECT_TRUE(readAll(*fileManager) == want);
        EXPECT_EQ(requests("GET /").size(), c.gets);
        {
            // The stream's lock comes after the cache's (a failed piece
            // marks the stream under the cache's lock): released before
            // the flush below takes the cache's.
            std::lock_guard<Mutex> lock(fileManager->mutex());
            EXPECT_EQ(fileManager->fileErrorList()[1] & FileManager::FileUnreadable, FileManager::FileUnreadable);
            EXPECT_EQ(fileManager->fileErrorList()[0], 0);
            EXPECT_EQ(fileManager->fileErrorList()[2], 0);
            if (!c.markedBefore) {
                ASSERT_EQ(fileManager->readErrors().count(1), 1u);
                EXPECT_EQ(fileManager->readErrors()[1].status.code, DataStream::FileIOError);
                EXPECT_NE(fileManager->readErrors()[1].status.message.find("NoSuchKey"), std::string::npos);
            }
        }
        mCache.flushDownloadCache(fileManager->requesterId());
    }
}

// Without skipping, a failed piece fails the whole chunk for every block of
// it, with the failed file's index, until the entry goes.
TEST_F(S3DownloadTest, FailedPieceFailsTheChunk) {
    makeManifest({{"a", pattern(1000, 'a')}, {"b", pattern(2000, 'b')}}, {true, false});
    auto fileManager = stream(false);
    for (uint32_t block : {0u, 5u, 0u}) {
        const DataStream::RetVal status = readBlock(*fileManager, block, nullptr);
        EXPECT_EQ(status.code, DataStream::FileIOError) << block;
        EXPECT_EQ(status.fileIndex, 1u) << block;
    }
    EXPECT_EQ(requests("GET /").size(), 2u) << "no piece is retried";
    {
        std::lock_guard<Mutex> lock(fileManager->mutex());
        EXPECT_EQ(fileManager->fileErrorList()[1], 0) << "nothing marked without skipping";
    }
    // Once dropped, the chunk is fetched again.
    mCache.flushDownloadCache(fileManager->requesterId());
    ASSERT_TRUE(putObject("b", pattern(2000, 'b')));
    EXPECT_TRUE(readAll(*fileManager) == mExpected);
}

// A fully acknowledged chunk goes; the short last chunk stays until the
// stream flushes its chunks.
TEST_F(S3DownloadTest, AcknowledgedChunksGoTheLastStaysUntilFlushed) {
    makeManifest({{"o", pattern(kChunk + 1000, 'o')}});
    auto fileManager = stream(false);
    ASSERT_TRUE(readAll(*fileManager) == mExpected);
    EXPECT_EQ(mCache.getCacheHighWatermark(), 2 * kChunk);
    clearLog();

    BlockRangeList acked;
    acked.addRange(0, static_cast<uint32_t>((mManifest.size() + 255) / 256 - 1));
    mCache.downloadBlocksAcked(fileManager->requesterId(), acked);
    uint8_t buffer[256];
    const uint32_t lastBlock = static_cast<uint32_t>((mManifest.size() - 1) / 256);
    EXPECT_EQ(mCache.downloadBlock(fileManager->requesterId(), mManifest, mAcked, lastBlock, buffer, nullptr,
                                   fileManager.get())
                  .code,
              DataStream::Success)
        << "the last chunk is still cached";
    EXPECT_EQ(requests("GET /").size(), 0u);

    mCache.flushDownloadCache(fileManager->requesterId());
    EXPECT_EQ(mCache.downloadBlock(fileManager->requesterId(), mManifest, mAcked, lastBlock, buffer, nullptr,
                                   fileManager.get())
                  .code,
              DataStream::DataNotReady)
        << "flushed: fetched again";
    mCache.flushDownloadCache(fileManager->requesterId());
}

// Prefetching never asks beyond the stream's last block, even when the
// stream ends on a chunk boundary.
TEST_F(S3DownloadTest, PrefetchStopsAtTheLastBlock) {
    makeManifest({{"o", pattern(2 * kChunk, 'p')}});
    auto fileManager = stream(false);
    mCache.prefetchDownload(fileManager->requesterId(), mManifest, mAcked, s3::kBlocksPerChunk, 3, fileManager.get());
    std::string bytes;
    ASSERT_EQ(readBlock(*fileManager, 2 * s3::kBlocksPerChunk - 1, &bytes).code, DataStream::Success);
    EXPECT_TRUE(bytes == mExpected.substr(2 * kChunk - 256));
    EXPECT_EQ(requests("GET /").size(), 1u);
    EXPECT_EQ(mCache.getCacheHighWatermark(), kChunk);

    // From block 0 with a window of 1: this chunk and the next, no more.
    mCache.prefetchDownload(fileManager->requesterId(), mManifest, mAcked, 0, 1, fileManager.get());
    ASSERT_EQ(readBlock(*fileManager, 0, nullptr).code, DataStream::Success);
    EXPECT_EQ(requests("GET /").size(), 2u);
    mCache.flushDownloadCache(fileManager->requesterId());
}

// In memory with a per-upload count of 2 (and 4 chunks of capacity), a
// third chunk in use cannot be had while the first two are fresh.
TEST_F(S3DownloadTest, FullCacheLeavesTheThirdChunkPending) {
    makeManifest({{"o", pattern(3 * kChunk, 'f')}});
    auto fileManager = stream(false);
    ASSERT_EQ(readBlock(*fileManager, 0, nullptr).code, DataStream::Success);
    EXPECT_FALSE(mCache.isCacheFull());
    ASSERT_EQ(readBlock(*fileManager, s3::kBlocksPerChunk, nullptr).code, DataStream::Success);
    EXPECT_TRUE(mCache.isCacheFull());
    EXPECT_FALSE(mCache.cleanupCache()) << "nothing idle for 7 s";

    uint8_t buffer[256];
    const DataStream::RetVal status = mCache.downloadBlock(fileManager->requesterId(), mManifest, mAcked,
                                                           2 * s3::kBlocksPerChunk, buffer, nullptr,
                                                           fileManager.get());
    EXPECT_EQ(status.code, DataStream::DataNotReady);
    EXPECT_EQ(status.message, "Data is pending.");
    EXPECT_EQ(mCache.getCacheHighWatermark(), 2 * kChunk);

    // Acknowledging the first chunk makes room.
    BlockRangeList acked;
    acked.addRange(0, s3::kBlocksPerChunk - 1);
    mCache.downloadBlocksAcked(fileManager->requesterId(), acked);
    std::string bytes;
    ASSERT_EQ(readBlock(*fileManager, 2 * s3::kBlocksPerChunk, &bytes).code, DataStream::Success);
    EXPECT_TRUE(bytes == mExpected.substr(2 * kChunk, 256));
    mCache.flushDownloadCache(fileManager->requesterId());
}

TEST_F(S3DownloadTest, DirectoryKeysAndOtherRootsAreRefused) {
    SandboxMapping::Path fileRoot("/tmp");
    Manifest::FileData local(path("/x"), 10, 0);
    local.path.sandboxRoot = &fileRoot;
    mManifest.appendFileData(local);
    mManifest.setSize(10);
    auto fileManager = stream(false);
    uint8_t buffer[256];
    const DataStream::RetVal status =
        mCache.downloadBlock(fileManager->requesterId(), mManifest, mAcked, 0, buffer, nullptr, fileManager.get());
    EXPECT_EQ(status.code, DataStream::SandboxError);
    EXPECT_EQ(status.message, "Invalid sandbox type");
    EXPECT_EQ(mCache.getCacheHighWatermark(), kChunk);

    const DataStream::RetVal dir = s3::downloadRange(path("/dir/"), 10, 0, 10, nullptr, 0);
    EXPECT_EQ(dir.code, DataStream::SandboxError);
    EXPECT_EQ(dir.message, "Cannot download directory objects.");
}

} // namespace
} // namespace kz::test
