// Upload bookkeeping that needs no S3 server: the stream over chunks, part
// and chunk arithmetic, byte counting, the upload's accounting and the store
// of suspended uploads.
#include "server/s3/s3upload.h"

#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace kz::s3 {
namespace {

// 5 MiB (5 × 1048576 bytes), the chunk size every expected offset, part size and chunk index below
// is worked out from.
constexpr uint64_t kChunk = 5242880;

// Each test runs with the global sUploadChunkLimit at 10, and the accounting test's thresholds are
// derived from that value.
class UploadPartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved first so that TearDown can put back whatever value the rest of the suite expects.
        mSavedLimit = sUploadChunkLimit;
        sUploadChunkLimit = 10;
    }
    void TearDown() override { sUploadChunkLimit = mSavedLimit; }

    // Builds an UploadFile for "/dir/object" of the given size and hands it straight to an
    // intrusive_ptr, so dropping that pointer destroys the file; the page file and pool are
    // optional because the pure arithmetic tests need neither.
    boost::intrusive_ptr<UploadFile> file(uint64_t size, MemPageFile* pageFile = nullptr,
                                          RequestProcessor* pool = nullptr) {
        SandboxPath path;
        path.resolvedPath = "/dir/object";
        return boost::intrusive_ptr<UploadFile>(new UploadFile(path, 42, nullptr, size, pageFile, pool, {}));
    }

    uint32_t mSavedLimit = 0;
};

// Three chunks, listed out of id order, read as one stream: the bytes come
// in list order without a gap at the chunk boundaries, and seeks land where
// they should.
TEST_F(UploadPartsTest, StreamOverChunksReadsAndSeeksAcrossBoundaries) {
    // Room for four chunks, of which three are reserved below.
    MemPageFile pageFile(4 * kChunk);
    std::vector<uint64_t> reserved(3);
    for (uint64_t& id : reserved) ASSERT_EQ(pageFile.reserveChunk(&id).code, DataStream::Success);
    // The ids are listed out of reservation order, so a stream that followed id order instead of
    // list order would produce the wrong bytes.
    const std::vector<uint64_t> ids = {reserved[2], reserved[0], reserved[1]};
    // Two full chunks plus 10 bytes, so the last chunk is only partly used and the stream must
    // stop at the size, not at the chunk's end.
    const uint64_t size = 2 * kChunk + 10;
    std::string expected;
    expected.reserve(size);
    for (size_t n = 0; n < ids.size(); ++n) {
        const uint64_t length = n < 2 ? kChunk : 10;
        std::string bytes(length, '\0');
        // The letter depends on both the chunk index and the offset, so data from the wrong chunk
        // or a shifted boundary shows up; for example, byte 0 of chunk 1 is 'h' and byte 0 of
        // chunk 0 is 'a'.
        for (uint64_t b = 0; b < length; ++b) bytes[b] = static_cast<char>('a' + (n * 7 + b) % 26);
        ASSERT_EQ(pageFile.writeChunk(ids[n], 0, static_cast<uint32_t>(length), bytes.data()).code,
                  DataStream::Success);
        expected += bytes;
    }

    ScatterGatherStreamBuf buffer(&pageFile, ids.data(), ids.size(), size);
    std::istream in(&buffer);
    // Reads everything through the buffer until it reports the end.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(all == expected) << "read " << all.size() << " of " << expected.size();

    // Resets the stream state before seeking; seekg does nothing on a stream whose failbit is set.
    in.clear();
    // Two bytes before the first boundary, so the four bytes read next are the last two of chunk 0
    // and the first two of chunk 1.
    in.seekg(kChunk - 2);
    char two[4] = {};
    ASSERT_TRUE(in.read(two, 4));
    EXPECT_EQ(std::string(two, 4), expected.substr(kChunk - 2, 4));
    EXPECT_EQ(static_cast<uint64_t>(in.tellg()), kChunk + 2) << "relative seek of 0 after crossing";

    // size − 3 is 2 × kChunk + 7, which lies inside the 10-byte third chunk.
    in.seekg(-3, std::ios_base::end);
    char tail[3] = {};
    ASSERT_TRUE(in.read(tail, 3));
    EXPECT_EQ(std::string(tail, 3), expected.substr(size - 3));

    in.clear();
    in.seekg(static_cast<std::streamoff>(size));
    EXPECT_TRUE(in.fail()) << "a position equal to the size is refused";
    // The refused seek set failbit, and without this clear the rewind to 0 would be ignored.
    in.clear();
    in.seekg(0);
    EXPECT_EQ(in.get(), expected[0]) << "rewinding serves a retry";
    // The buffer only reads, so a seek asked for the output side alone must fail with −1.
    EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur, std::ios_base::out), std::streampos(std::streamoff(-1)))
        << "write-only seeks are refused";
}

TEST_F(UploadPartsTest, PartArithmetic) {
    struct Case {
        uint64_t size;
        uint64_t partSize;
        uint32_t partCount;
        uint64_t lastPart;
    };
    // For 12 MiB + 1 byte, two full 5 MiB parts leave 2 MiB + 1 for the third; one byte more than
    // 10000 five-MiB parts doubles the part size, giving 5000 full parts and a 1-byte last part;
    // at kMaxObjectSize the part size is 105 chunks and the last part 46 chunks.
    const std::vector<Case> cases = {
        {1, kChunk, 1, 1},
        {kChunk, kChunk, 1, kChunk},
        {kChunk + 1, kChunk, 2, 1},
        {12 * 1048576 + 1, kChunk, 3, 12 * 1048576 + 1 - 2 * kChunk},
        {10000 * kChunk, kChunk, 10000, kChunk},
        {10000 * kChunk + 1, 2 * kChunk, 5001, 1},
        {kMaxObjectSize, 550502400, 9987, 241172480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        boost::intrusive_ptr<UploadFile> upload = file(c.size);
        EXPECT_EQ(upload->partBytes(), c.partSize);
        EXPECT_EQ(upload->partCount(), c.partCount);
        // partSize takes a part index, so partCount − 1 selects the last part.
        EXPECT_EQ(upload->partSize(c.partCount - 1), c.lastPart);
        // A single part is also the last one, whose size has already been checked.
        if (c.partCount > 1) {
            EXPECT_EQ(upload->partSize(0), c.partSize);
        }

        // Every part starts on a chunk boundary and covers whole chunks but
        // the last.
        const uint64_t lastChunk = (c.size - 1) / kChunk;
        const UploadFile::ChunksForPart first = upload->getChunksForPart(0);
        EXPECT_EQ(first.firstChunk, 0u);
        EXPECT_EQ(first.size, upload->partSize(0));
        // getChunksForPart is passed a chunk index, here the last chunk, and returns the range of
        // the part that holds it.
        const UploadFile::ChunksForPart last = upload->getChunksForPart(lastChunk);
        EXPECT_EQ(last.lastChunk, lastChunk);
        // firstChunkForPart, by contrast, takes a part index.
        EXPECT_EQ(last.firstChunk, upload->firstChunkForPart(c.partCount - 1));
        EXPECT_EQ(last.size, c.lastPart);
        // chunkPosition maps a byte offset to its chunk and its offset within that chunk; with
        // size kChunk + 1, the last byte maps to (1, 0).
        EXPECT_EQ(upload->chunkPosition(c.size - 1), std::make_pair(lastChunk, uint32_t((c.size - 1) % kChunk)));
    }
    // A chunk in the middle of a 105-chunk part maps to that part's range.
    boost::intrusive_ptr<UploadFile> big = file(kMaxObjectSize);
    // With 105 chunks per part, chunk 150 falls in part 1, which covers chunks 105 through 209.
    const UploadFile::ChunksForPart middle = big->getChunksForPart(150);
    EXPECT_EQ(middle.firstChunk, 105u);
    EXPECT_EQ(middle.lastChunk, 209u);
}

TEST_F(UploadPartsTest, ChunkRegistrationAndPartRelease) {
    MemPageFile pageFile(10 * kChunk);
    // Three parts of one chunk each.
    boost::intrusive_ptr<UploadFile> upload = file(3 * kChunk, &pageFile);
    std::vector<uint64_t> ids(3);
    for (uint64_t& id : ids) ASSERT_EQ(pageFile.reserveChunk(&id).code, DataStream::Success);
    // Registration returns false when the index already holds a chunk, and the first id stays in
    // place.
    EXPECT_TRUE(upload->registerChunkId(ids[0], 0));
    EXPECT_FALSE(upload->registerChunkId(ids[1], 0)) << "an index holds one chunk";
    EXPECT_EQ(upload->chunkIdFromIndex(0), ids[0]);
    EXPECT_EQ(upload->chunkIdFromIndex(1), MemPageFile::kNoChunk);
    EXPECT_TRUE(upload->registerChunkId(ids[1], 1));
    EXPECT_TRUE(upload->registerChunkId(ids[2], 2));

    // Parts of 5 MiB: one chunk each. A range is released only from its
    // first index.
    EXPECT_EQ(upload->releaseChunksForPart(UploadFile::ChunksForPart{5, 5, kChunk}), 0u);
    // Releasing the range that holds chunk 1 frees exactly that one chunk and clears its index.
    EXPECT_EQ(upload->releaseChunksForPart(upload->getChunksForPart(1)), 1u);
    EXPECT_EQ(upload->chunkIdFromIndex(1), MemPageFile::kNoChunk);
    // ids[0] and ids[2] are still held.
    EXPECT_EQ(pageFile.chunksInUse(), 2u);
    // Dropping the only reference destroys the file.
    upload.reset();
    EXPECT_EQ(pageFile.chunksInUse(), 0u) << "a destroyed file gives its chunks back";
}

// A repeated write at either end of the file is ignored; a part that would
// take more bytes than it holds is refused; a complete part whose chunks are
// missing is refused too.
TEST_F(UploadPartsTest, ByteCountingRefusesImpossibleParts) {
    MemPageFile pageFile(10 * kChunk);
    RequestProcessor pool(RequestProcessor::kNoDowngrade);
    boost::intrusive_ptr<UploadFile> upload = file(3 * kChunk, &pageFile, &pool);
    auto transfer = std::make_shared<UploadTransfer>(nullptr, 1, 1, nullptr);

    // Writes at the start of part 0; the repeat on the next line covers the same bytes.
    EXPECT_EQ(upload->uploadBytes(0, 100, transfer, upload, 0).code, DataStream::Success);
    EXPECT_EQ(upload->uploadBytes(0, 100, transfer, upload, 0).code, DataStream::Success) << "ignored";
    // A write inside part 1 that is counted toward that part.
    EXPECT_EQ(upload->uploadBytes(kChunk + 7, 50, transfer, upload, 0).code, DataStream::Success);
    // Together with the first 100 bytes this fills part 0 to exactly kChunk, but no chunk was ever
    // registered for it.
    const DataStream::RetVal missing = upload->uploadBytes(100, static_cast<uint32_t>(kChunk - 100), transfer,
                                                           upload, 0);
    EXPECT_EQ(missing.code, DataStream::SandboxError);
    EXPECT_EQ(missing.message, "Could not upload data: data not found.");

    // Part 1 has already counted 50 bytes, so kChunk more would exceed its kChunk size.
    const DataStream::RetVal over = upload->uploadBytes(kChunk, static_cast<uint32_t>(kChunk), transfer, upload, 0);
    EXPECT_EQ(over.code, DataStream::NoResources);
    EXPECT_EQ(over.message, "Internal error processing upload to bucket.");
}

TEST_F(UploadPartsTest, AccountingStopsNewPartsAtFourFifths) {
    UploadTransfer upload(nullptr, 1, 1, nullptr);
    // Per-upload count 10: new parts only below 8 chunks.
    upload.setChunksAllocated(7);
    // 7 is below 8, four fifths of the limit of 10.
    EXPECT_TRUE(upload.canAllocateFromCache(0));
    EXPECT_FALSE(upload.isCacheFull());
    // The count now runs 8, then 9, then 8 again; isCacheFull is true at the first 8 but false at
    // the second, so its answer depends on more than the current count.
    upload.setChunksAllocated(1);
    EXPECT_FALSE(upload.canAllocateFromCache(0));
    EXPECT_TRUE(upload.isCacheFull());
    upload.setChunkAllocationFailed();
    EXPECT_TRUE(upload.chunkAllocationFailed());
    upload.setChunksAllocated(1);
    EXPECT_FALSE(upload.chunkAllocationFailed()) << "a successful reservation clears the failure";
    upload.setChunksDeallocated(1);
    EXPECT_FALSE(upload.isCacheFull()) << "below the whole count again";
    // Deallocating more than is held leaves the count at zero.
    upload.setChunksDeallocated(100);
    EXPECT_EQ(upload.chunksAllocated(), 0u) << "never below zero";
    // Only a larger value replaces the stored maximum, so 9 survives the later 3.
    upload.setMaxAvailBlock(9);
    upload.setMaxAvailBlock(3);
    EXPECT_EQ(upload.maxAvailBlock(), 9u);
}

TEST_F(UploadPartsTest, UploadLifecycle) {
    auto first = std::make_shared<UploadTransfer>(nullptr, 3, 2, nullptr);
    auto second = std::make_shared<UploadTransfer>(nullptr, 0, 0, nullptr);
    // Each new transfer gets the next uid, and the first is above zero.
    EXPECT_GT(first->getUid(), 0u);
    EXPECT_EQ(second->getUid(), first->getUid() + 1);
    EXPECT_TRUE(first->isActive());
    EXPECT_FALSE(second->isActive()) << "an upload without actions starts finished";
    EXPECT_EQ(first->completedCount(), 0u);

    // No data file started: the two files are dropped, the third action
    // (an empty object) is still open.
    EXPECT_TRUE(first->setUploadFilesComplete());
    // completedCount is 2 once the files are marked complete.
    EXPECT_EQ(first->completedCount(), 2u);
    EXPECT_TRUE(first->isActive());

    // Only the first abort's error and file index are kept, and the second is ignored; from then
    // on completedCount reads UINT64_MAX.
    first->abortUpload(DataStream::RetVal(DataStream::FileIOError, "first"), 1);
    first->abortUpload(DataStream::RetVal(DataStream::Aborted, "second"), 2);
    EXPECT_EQ(first->completedCount(), UINT64_MAX);
    const DataStream::RetVal error = first->lastError();
    EXPECT_EQ(error.code, DataStream::FileIOError);
    EXPECT_EQ(error.message, "first");
    EXPECT_EQ(error.fileIndex, 1u);
    first->waitForCompletion(); // returns at once once aborted

    // A finished upload aborted afterwards still reports success.
    second->abortUpload(DataStream::RetVal(DataStream::Aborted, ""), DataStream::kNoFile);
    // A transfer with nothing to do has already finished, so a later abort leaves its Success
    // result unchanged.
    EXPECT_EQ(second->lastError().code, DataStream::Success);
    EXPECT_EQ(second->completedCount(), UINT64_MAX);
}

TEST_F(UploadPartsTest, StoreKeepsTouchOrder) {
    tw::test::FakeClock clock;
    // The store reads its timestamps from the fake clock, so ages are exact.
    UploadLRU store(clock);
    auto a = std::make_shared<UploadTransfer>(nullptr, 1, 1, nullptr);
    auto b = std::make_shared<UploadTransfer>(nullptr, 1, 1, nullptr);
    // An empty store reports a time of 0 and no upload.
    EXPECT_EQ(store.oldest().first, 0u);
    EXPECT_FALSE(store.oldest().second);

    store.touch(a);
    clock.advanceMs(10);
    store.touch(b);
    EXPECT_EQ(store.oldest().second, a);
    clock.advanceMs(10);
    store.touch(a);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(store.oldest().second, b) << "a touch moves an upload to the recent end";
    // a is touched at t and b at t + 10 ms, then a again at t + 20 ms; b becomes the oldest,
    // stamped 10000 µs before now.
    EXPECT_EQ(store.oldest().first, clock.nowUs() - 10000);

    // take removes the upload with that uid and returns it, and a second take finds nothing.
    EXPECT_EQ(store.take(b->getUid()), b);
    EXPECT_FALSE(store.take(b->getUid()));
    // erase reports whether the upload was still present.
    EXPECT_TRUE(store.erase(a));
    EXPECT_FALSE(store.erase(a));
    EXPECT_EQ(store.size(), 0u);
}

} // namespace
} // namespace kz::s3
