/*
 * Checks DataStream's error texts and RetVal values, and how MemoryStream splits its bytes into
 * 256-byte blocks. A stream sized by initFromSize takes blocks by writeBlock in any order and
 * counts each block once. A stream loaded from a string or blob is complete and read-only from the
 * start. Reads and writes past the last block are refused, and a failed initialisation leaves the
 * stream as it was. Tests that lower resource limits or capture printed output run in a child
 * process through runInChild, so the limit or the output stays out of the runner.
 */
#include "server/transfer/datastream.h"

#include "server/transfer/block.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kz {
namespace {

using RetVal = DataStream::RetVal;

TEST(DataStream, ErrorTextsAndMessages) {
    const std::vector<std::string> texts = {
        "Success",
        "File offset out of range",
        "Operation was aborted",
        "File creation pending",
        "No valid manifest",
        "Cannot write to read-only stream",
        "Could not acquire user permissions",
        "File changed during a transfer",
        "File I/O error",
        "Failed to allocate sufficient resources",
        "Sandbox error",
        "Cache file full",
        "Processing data not ready yet",
    };
    // Each code from 0 to 12 is looked up at the same index, so the table must follow the enum's
    // numbering.
    for (int32_t code = 0; code < static_cast<int32_t>(texts.size()); ++code)
        EXPECT_EQ(DataStream::errorToMesssage(static_cast<DataStream::Error>(code)), texts[code]) << code;
    // A code a peer might send that names nothing.
    EXPECT_EQ(DataStream::errorToMesssage(static_cast<DataStream::Error>(13)), "Unknown error");
    EXPECT_EQ(DataStream::errorToMesssage(static_cast<DataStream::Error>(-1)), "Unknown error");

    // An explicit message wins over the code's text, Success gives an empty message even when text
    // was supplied, and an empty message falls back to the code's text, as the DataNotReady case
    // shows.
    const MemoryStream stream;
    struct Case {
        RetVal status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {RetVal(DataStream::FileIOError, "Disk quota exceeded"), "Disk quota exceeded"},
        {RetVal(DataStream::FileIOError), "File I/O error"},
        {RetVal(DataStream::Success, "ignored"), ""},
        {RetVal(), ""},
        {RetVal(DataStream::DataNotReady, "", 4), "Processing data not ready yet"},
    };
    for (const Case& c : cases) EXPECT_EQ(stream.makeErrorMessage(c.status), c.message);
}

// A fileIndex of UINT64_MAX marks a status tied to no file, and only the three-argument
// constructor replaces it.
TEST(DataStream, RetValConcernsNoFileUnlessGivenOne) {
    const RetVal none;
    EXPECT_EQ(none.code, DataStream::Success);
    EXPECT_TRUE(none.message.empty());
    EXPECT_EQ(none.fileIndex, UINT64_MAX);

    const RetVal coded = DataStream::Aborted;
    EXPECT_EQ(coded.code, DataStream::Aborted);
    EXPECT_EQ(coded.fileIndex, UINT64_MAX);
    const RetVal texted(DataStream::SandboxError, "outside");
    EXPECT_EQ(texted.message, "outside");
    EXPECT_EQ(texted.fileIndex, UINT64_MAX);
    const RetVal indexed(DataStream::FileChanged, "size changed", 17);
    // FileChanged is 7, its place in the text table of the previous test.
    EXPECT_EQ(indexed.code, 7);
    EXPECT_EQ(indexed.fileIndex, 17u);
}

// The 256-byte buffer holds any block. It is cut to the returned length on success and emptied on
// failure, and length and status are handed back through the out-parameters.
std::vector<uint8_t> readAll(const MemoryStream& stream, uint32_t block, uint32_t* length, RetVal* status) {
    std::vector<uint8_t> buffer(256, 0xEE);
    *status = stream.readBlock(block, buffer.data(), length, BlockRangeList(), false);
    buffer.resize(status->code == DataStream::Success ? *length : 0);
    return buffer;
}

TEST(MemoryStream, BlockLayout) {
    struct Case {
        uint64_t size;
        uint32_t blocks;
        uint32_t lastLength;
    };
    // Blocks are size divided by 256, rounded up, and the last length is what remains. For
    // example, 1000 gives 4 blocks and 1000 - 3*256 = 232.
    const std::vector<Case> cases = {{1, 1, 1}, {255, 1, 255}, {256, 1, 256}, {257, 2, 1}, {512, 2, 256}, {1000, 4, 232}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        MemoryStream stream;
        ASSERT_TRUE(stream.initFromSize(c.size));
        EXPECT_EQ(stream.size(), c.size);
        EXPECT_EQ(stream.blockSize(), 256u);
        EXPECT_EQ(stream.blockCount(), c.blocks);
        for (uint32_t b = 0; b + 1 < c.blocks; ++b) EXPECT_EQ(stream.blockLength(b), 256u);
        EXPECT_EQ(stream.blockLength(c.blocks - 1), c.lastLength);
        // An index equal to the block count gives length 0 rather than an error.
        EXPECT_EQ(stream.blockLength(c.blocks), 0u);
        EXPECT_EQ(stream.blockOffset(c.blocks - 1), uint64_t{c.blocks - 1} * 256);
    }
    EXPECT_EQ(MemoryStream().blockCount(), 0u);
    // blockOffset is index*256 in 64 bits with no range check, even on a stream with no blocks.
    EXPECT_EQ(MemoryStream().blockOffset(UINT32_MAX), uint64_t{UINT32_MAX} * 256);
}

TEST(MemoryStream, ReceivesEachBlockOnceInAnyOrder) {
    std::vector<uint8_t> source(1000);
    // The fixed seed keeps the source bytes the same on every run.
    std::mt19937 gen(1);
    for (auto& byte : source) byte = static_cast<uint8_t>(gen());

    // Starting from sorted order, next_permutation visits all 24 orders of the four blocks.
    std::vector<uint32_t> order = {0, 1, 2, 3};
    do {
        MemoryStream stream;
        ASSERT_TRUE(stream.initFromSize(1000));
        EXPECT_FALSE(stream.dataComplete());
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_FALSE(stream.dataComplete());
            // For block 3 the pointer at offset 768 has only 232 bytes behind it, which matches
            // that block's length.
            EXPECT_EQ(stream.writeBlock(order[i], source.data() + order[i] * 256).code, DataStream::Success);
            // A repeated block neither counts again nor changes the bytes.
            std::vector<uint8_t> other(256, 0x55);
            EXPECT_EQ(stream.writeBlock(order[i], other.data()).code, DataStream::Success);
        }
        EXPECT_TRUE(stream.dataComplete());
        EXPECT_EQ(stream.data(), source);
    } while (std::next_permutation(order.begin(), order.end()));

    // Blocks 0, 1, 2 and 2 again are three blocks, not complete.
    MemoryStream stream;
    ASSERT_TRUE(stream.initFromSize(1000));
    for (uint32_t block : {0u, 1u, 2u, 2u}) stream.writeBlock(block, source.data() + block * 256);
    EXPECT_FALSE(stream.dataComplete());
    // Unwritten blocks read as zeros, the last one short.
    uint32_t length = 0;
    RetVal status;
    // Block 3 was never written, so it reads as 232 zero bytes.
    EXPECT_EQ(readAll(stream, 3, &length, &status), std::vector<uint8_t>(232, 0));
    EXPECT_EQ(length, 232u);
    EXPECT_EQ(readAll(stream, 1, &length, &status), std::vector<uint8_t>(source.begin() + 256, source.begin() + 512));
    EXPECT_EQ(length, 256u);
    stream.writeBlock(3, source.data() + 768);
    EXPECT_TRUE(stream.dataComplete());
}

TEST(MemoryStream, OutOfRangeAndReadOnlyRefusals) {
    const std::string bytes(1000, 'x');
    MemoryStream loaded;
    // Loading from a string makes the stream complete and read-only at once.
    ASSERT_TRUE(loaded.initFromString(bytes));
    EXPECT_TRUE(loaded.isValid());
    EXPECT_TRUE(loaded.dataComplete());

    // The sentinel shows that a refused read leaves the length as it was.
    uint32_t length = 12345;
    RetVal status;
    readAll(loaded, 4, &length, &status);
    EXPECT_EQ(status.code, DataStream::OffsetOutOfRange);
    EXPECT_TRUE(status.message.empty());
    EXPECT_EQ(length, 12345u); // untouched
    readAll(loaded, UINT32_MAX, &length, &status);
    EXPECT_EQ(status.code, DataStream::OffsetOutOfRange);
    EXPECT_EQ(readAll(loaded, 3, &length, &status), std::vector<uint8_t>(232, 'x'));

    const uint8_t block[256] = {};
    EXPECT_EQ(loaded.writeBlock(0, block).code, DataStream::ReadOnlyStream);
    EXPECT_EQ(loaded.writeBlock(4, block).code, DataStream::OffsetOutOfRange); // range first
    EXPECT_EQ(loaded.data(), std::vector<uint8_t>(bytes.begin(), bytes.end()));

    // A default stream has no blocks, so even block 0 is out of range for reads and writes.
    MemoryStream empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_FALSE(empty.dataComplete());
    readAll(empty, 0, &length, &status);
    EXPECT_EQ(status.code, DataStream::OffsetOutOfRange);
    EXPECT_EQ(empty.writeBlock(0, block).code, DataStream::OffsetOutOfRange);
}

TEST(MemoryStream, FailedInitialisationKeepsTheStream) {
    MemoryStream stream;
    ASSERT_TRUE(stream.initFromSize(300));
    const uint8_t block[256] = {7};
    stream.writeBlock(0, block);

    const uint8_t one = 1;
    // A zero length, a null pointer, an empty string and a zero size are all refused.
    EXPECT_FALSE(stream.initFromBlob(&one, 0));
    EXPECT_FALSE(stream.initFromBlob(nullptr, 5));
    EXPECT_FALSE(stream.initFromString(""));
    EXPECT_FALSE(stream.initFromSize(0));
    // More blocks than 32-bit numbers address: refused without allocating.
    EXPECT_FALSE(stream.initFromSize(uint64_t{UINT32_MAX} * 256 + 1));
    EXPECT_FALSE(stream.initFromSize(UINT64_MAX));

    EXPECT_EQ(stream.size(), 300u);
    EXPECT_EQ(stream.data()[0], 7);
    EXPECT_FALSE(stream.dataComplete());
    // 300 bytes make two blocks (256 + 44), so writing block 1 completes the stream.
    EXPECT_EQ(stream.writeBlock(1, block).code, DataStream::Success);
    EXPECT_TRUE(stream.dataComplete());

    // A successful initialisation starts again whatever came before.
    ASSERT_TRUE(stream.initFromString("abc"));
    EXPECT_TRUE(stream.dataComplete());
    // Streams loaded from a string refuse writes, while streams sized by initFromSize accept them.
    EXPECT_EQ(stream.writeBlock(0, block).code, DataStream::ReadOnlyStream);
    ASSERT_TRUE(stream.initFromSize(3));
    EXPECT_FALSE(stream.dataComplete());
    EXPECT_EQ(stream.data(), std::vector<uint8_t>(3, 0));
    EXPECT_EQ(stream.writeBlock(0, block).code, DataStream::Success);
    EXPECT_TRUE(stream.dataComplete());
}

// The receiver sizes a stream from the length a peer announces and drops
// the transfer when that fails: a failed allocation must return false with
// the stream unchanged, not throw.
TEST(MemoryStream, InitFromSizeSurvivesAFailedAllocation) {
#ifdef TW_SANITIZED_BUILD
    GTEST_SKIP() << "an address-space limit breaks the sanitizer's own mappings";
#else
    // The address-space limit applies only inside the child. Each return code from 10 to 15 names
    // the step that failed.
    const auto result = tw::test::runInChild([] {
        MemoryStream stream;
        if (!stream.initFromString("abc")) return 10;
        // With a 512 MiB cap, requests of 2 GiB and 3 GiB cannot be met.
        const rlimit limit{512u << 20, 512u << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
        if (stream.initFromSize(uint64_t{2} << 30)) return 12;
        // A small initialisation after the failed one shows that the stream can still be used.
        if (stream.initFromBlob(reinterpret_cast<const uint8_t*>("x"), 1) != true) return 13;
        if (stream.initFromSize(uint64_t{3} << 30)) return 14;
        if (stream.size() != 1 || stream.data()[0] != 'x' || !stream.dataComplete()) return 15;
        return 0;
    });
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
#endif
}

TEST(MemoryStream, ClearReleasesTheBytes) {
    MemoryStream stream;
    ASSERT_TRUE(stream.initFromSize(100000));
    stream.clear();
    EXPECT_EQ(stream.size(), 0u);
    // clear gives the memory back, not only the size.
    EXPECT_EQ(stream.data().capacity(), 0u);
    EXPECT_FALSE(stream.isValid());
    EXPECT_FALSE(stream.dataComplete());
    const uint8_t block[256] = {};
    EXPECT_EQ(stream.writeBlock(0, block).code, DataStream::OffsetOutOfRange);

    ASSERT_TRUE(stream.initFromBlob(reinterpret_cast<const uint8_t*>("\x00\xff\x10"), 3));
    // The output is captured in a child. Each byte prints as two lowercase hex digits, followed by
    // one newline at the end.
    const auto printed = tw::test::runInChild([&] {
        stream.printContents();
        return 0;
    });
    EXPECT_EQ(printed.output, "00ff10\n");
}

} // namespace
} // namespace kz
