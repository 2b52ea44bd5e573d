/*
 * Tests for MemPageFile, a pool of fixed-size chunks backed either by process memory or by a
 * read-write memory-mapped file. Each test sets the process-wide sUploadChunkLimit, then reserves
 * chunk ids, writes and reads through them and releases them. Together they check how far the pool
 * may grow, the order and zeroing of reused chunks, bounds checks on copies, short stream writes
 * and the reports on bad releases. The fixture saves the limit before each test and restores it
 * afterwards, so one test's setting never reaches the next.
 */
#include "server/s3/s3pagefile.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace kz::s3 {
namespace {

// 5 MiB; pool sizes and file sizes are given as multiples of it, and the mapped test expects chunk
// n to start at byte n * kChunk of the file.
constexpr uint64_t kChunk = 5242880;

// The per-upload chunk count is process-wide; each test sets its own.
class PageFileTest : public ::testing::Test {
protected:
    // Runs before the test body changes the limit, so TearDown can put back whatever value was
    // there before.
    void SetUp() override { mSavedLimit = sUploadChunkLimit; }
    void TearDown() override { sUploadChunkLimit = mSavedLimit; }

    uint32_t mSavedLimit = 0;
};

// Byte-by-byte scan; a zero length counts as all zero.
bool allZero(const uint8_t* bytes, uint64_t length) {
    for (uint64_t n = 0; n < length; ++n)
        if (bytes[n] != 0) return false;
    return true;
}

// In memory the pool grows only up to the per-upload count, not to its
// capacity, and reports full from there on.
TEST_F(PageFileTest, MemoryPoolStopsAtThePerUploadCount) {
    // Capacity is four chunks but the limit is two, so only ids 0 and 1 are handed out even though
    // size() reports the full 4 * kChunk.
    sUploadChunkLimit = 2;
    MemPageFile pageFile(4 * kChunk);
    EXPECT_EQ(pageFile.size(), 4 * kChunk);
    EXPECT_FALSE(pageFile.isMapped());

    uint64_t first = MemPageFile::kNoChunk;
    uint64_t second = MemPageFile::kNoChunk;
    ASSERT_EQ(pageFile.reserveChunk(&first).code, DataStream::Success);
    EXPECT_FALSE(pageFile.isCacheFull());
    ASSERT_EQ(pageFile.reserveChunk(&second).code, DataStream::Success);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);
    EXPECT_TRUE(pageFile.isCacheFull());

    // Preset to a recognisable value so the check below can show that a failed reserve leaves the
    // output untouched.
    uint64_t third = 77;
    const DataStream::RetVal full = pageFile.reserveChunk(&third);
    EXPECT_EQ(full.code, DataStream::CacheFileFull);
    EXPECT_EQ(full.message, "File cache is full.");
    EXPECT_EQ(third, 77u) << "no id on failure";
    // Two chunks available, matching the limit; the mark is in bytes, 2 * 5242880 = 10485760.
    EXPECT_EQ(pageFile.chunksAvailable(), 2u);
    EXPECT_EQ(pageFile.highWaterMark(), 2 * kChunk);

    pageFile.releaseChunk(first);
    EXPECT_FALSE(pageFile.isCacheFull());
    EXPECT_EQ(pageFile.highWaterMark(), 2 * kChunk) << "the mark keeps the peak";
}

// A chunk handed out again must not carry its previous owner's bytes, in
// either mode; the chunk released last is the one reused first.
TEST_F(PageFileTest, ReusedChunksComeBackZeroedMostRecentFirst) {
    sUploadChunkLimit = 4;
    tw::test::TempDir dir;
    // The empty file is grown to four chunks so that mapping 4 * kChunk bytes from offset 0
    // succeeds.
    const boost::filesystem::path path = dir.write("cache", "");
    boost::filesystem::resize_file(path, 4 * kChunk);

    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "memory");
        std::unique_ptr<MemPageFile> pageFile;
        if (mapped) {
            File file;
            ASSERT_TRUE(file.open(path, File::kReadWrite, File::kOpenExisting));
            MemoryMappedFile mapping;
            ASSERT_TRUE(mapping.mapFile(std::move(file), MemoryMappedFile::kReadWrite, 0, 4 * kChunk));
            pageFile.reset(new MemPageFile(std::move(mapping), 4 * kChunk));
        } else {
            pageFile.reset(new MemPageFile(4 * kChunk));
        }
        std::vector<uint64_t> ids(3);
        for (uint64_t& id : ids) ASSERT_EQ(pageFile->reserveChunk(&id).code, DataStream::Success);
        EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2}));
        // Every chunk is filled with 0xA5, so zeros seen after reuse can only come from clearing
        // on reserve.
        const std::vector<uint8_t> pattern(kChunk, 0xA5);
        for (uint64_t id : ids)
            ASSERT_EQ(pageFile->writeChunk(id, 0, static_cast<uint32_t>(kChunk), pattern.data()).code,
                      DataStream::Success);
        // Released in the order 0 then 2; the reserves below must return 2 first, then 0.
        pageFile->releaseChunk(0);
        pageFile->releaseChunk(2);

        uint64_t reused = MemPageFile::kNoChunk;
        ASSERT_EQ(pageFile->reserveChunk(&reused).code, DataStream::Success);
        EXPECT_EQ(reused, 2u);
        EXPECT_TRUE(allZero(pageFile->getChunkReadPtr(reused), kChunk));
        ASSERT_EQ(pageFile->reserveChunk(&reused).code, DataStream::Success);
        EXPECT_EQ(reused, 0u);
        EXPECT_TRUE(allZero(pageFile->getChunkReadPtr(reused), kChunk));
        // Chunk 1 was never released, plus the two reused chunks, gives three in use.
        EXPECT_EQ(pageFile->chunksInUse(), 3u);
    }
}

// The mapped pool has every chunk from the start and is full only when all
// of them are in use; its chunks are the file's bytes.
TEST_F(PageFileTest, MappedPoolUsesTheWholeFile) {
    // A limit of one chunk, yet all three mapped chunks are available and reservable: the limit
    // does not cap the mapped pool.
    sUploadChunkLimit = 1;
    tw::test::TempDir dir;
    const boost::filesystem::path path = dir.write("cache", "");
    boost::filesystem::resize_file(path, 3 * kChunk);
    File file;
    ASSERT_TRUE(file.open(path, File::kReadWrite, File::kOpenExisting));
    MemoryMappedFile mapping;
    ASSERT_TRUE(mapping.mapFile(std::move(file), MemoryMappedFile::kReadWrite, 0, 3 * kChunk));
    MemPageFile pageFile(std::move(mapping), 3 * kChunk);
    EXPECT_TRUE(pageFile.isMapped());
    EXPECT_EQ(pageFile.chunksAvailable(), 3u);

    uint64_t id = 0;
    for (int n = 0; n < 3; ++n) ASSERT_EQ(pageFile.reserveChunk(&id).code, DataStream::Success) << n;
    EXPECT_EQ(pageFile.reserveChunk(&id).code, DataStream::CacheFileFull);

    const std::string text = "written through the mapping";
    // Offset 100 in chunk 1 must show up at file byte 5242880 + 100 = 5242980, proving chunks are
    // views into the file.
    ASSERT_EQ(pageFile.writeChunk(1, 100, static_cast<uint32_t>(text.size()), text.data()).code, DataStream::Success);
    ASSERT_TRUE(pageFile.chunkIdToMemory(0) != nullptr);
    const std::string onDisk = tw::test::readFile(path);
    EXPECT_EQ(onDisk.substr(kChunk + 100, text.size()), text);
}

TEST_F(PageFileTest, CopiesCheckTheirBounds) {
    sUploadChunkLimit = 2;
    MemPageFile pageFile(4 * kChunk);
    uint64_t id = 0;
    ASSERT_EQ(pageFile.reserveChunk(&id).code, DataStream::Success);
    std::vector<uint8_t> buffer(512, 1);

    struct Case {
        const char* name;
        uint64_t id;
        uint32_t offset;
        uint32_t length;
        DataStream::Error code;
    };
    // kChunk - 256 plus 256 ends exactly at the chunk's end; kChunk - 255 plus 256 reaches one
    // byte past it. Id 1 is within the limit but was never reserved, and id 9 lies beyond the
    // four-chunk capacity.
    const std::vector<Case> cases = {
        {"whole chunk", id, 0, 256, DataStream::Success},
        {"ends at the chunk's end", id, static_cast<uint32_t>(kChunk - 256), 256, DataStream::Success},
        {"one byte past the end", id, static_cast<uint32_t>(kChunk - 255), 256, DataStream::OffsetOutOfRange},
        {"chunk never allocated", 1, 0, 16, DataStream::OffsetOutOfRange},
        {"beyond the pool", 9, 0, 16, DataStream::OffsetOutOfRange},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pageFile.writeChunk(c.id, c.offset, c.length, buffer.data()).code, c.code) << c.name;
        const DataStream::RetVal read = pageFile.readChunk(c.id, c.offset, c.length, buffer.data());
        EXPECT_EQ(read.code, c.code) << c.name;
        // Out-of-range copies carry no message; only the code tells them apart.
        if (c.code == DataStream::OffsetOutOfRange) {
            EXPECT_EQ(read.message, "") << c.name;
        }
    }
}

// A body that ends early must not pass as a complete piece.
TEST_F(PageFileTest, StreamWriteNeedsEveryByte) {
    sUploadChunkLimit = 2;
    MemPageFile pageFile(4 * kChunk);
    uint64_t id = 0;
    ASSERT_EQ(pageFile.reserveChunk(&id).code, DataStream::Success);

    // A stream with exactly the 300 bytes requested, written at offset 10 and read back unchanged.
    std::istringstream whole(std::string(300, 'x'));
    EXPECT_EQ(pageFile.writeChunk(id, 10, 300, whole).code, DataStream::Success);
    std::vector<uint8_t> back(300);
    ASSERT_EQ(pageFile.readChunk(id, 10, 300, back.data()).code, DataStream::Success);
    EXPECT_EQ(std::string(back.begin(), back.end()), std::string(300, 'x'));

    // One byte short of the requested 300, so the write must report FileIOError instead of
    // success.
    std::istringstream shortBody(std::string(299, 'y'));
    const DataStream::RetVal status = pageFile.writeChunk(id, 10, 300, shortBody);
    EXPECT_EQ(status.code, DataStream::FileIOError);
    EXPECT_EQ(status.message, "Failed to write to memory page file.");
}

// Releasing what is not in use changes nothing (and is reported).
TEST_F(PageFileTest, BadReleasesAreIgnored) {
    sUploadChunkLimit = 2;
    // Captures error-level debug output so the two reports can be checked at the end.
    tw::test::DebugCapture capture(q7::Debug::ERROR_DEBUG);
    MemPageFile pageFile(4 * kChunk);
    uint64_t id = 0;
    ASSERT_EQ(pageFile.reserveChunk(&id).code, DataStream::Success);
    // Id 5 was never reserved: the count stays at 1 and the first report is logged.
    pageFile.releaseChunk(5);
    EXPECT_EQ(pageFile.chunksInUse(), 1u);
    pageFile.releaseChunk(id);
    // The second release of the same id is ignored and produces the second report.
    pageFile.releaseChunk(id);
    EXPECT_EQ(pageFile.chunksInUse(), 0u);
    uint64_t a = 0;
    uint64_t b = 0;
    ASSERT_EQ(pageFile.reserveChunk(&a).code, DataStream::Success);
    ASSERT_EQ(pageFile.reserveChunk(&b).code, DataStream::Success);
    // After the double release, two reserves must still yield two different chunks.
    EXPECT_NE(a, b) << "a double release must not hand one chunk out twice";
    const std::vector<std::string> texts = capture.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("page file has wrong number of chunks"), std::string::npos);
    EXPECT_NE(texts[1].find("Trying to release already released memory page file chunk."), std::string::npos);
}

} // namespace
} // namespace kz::s3
