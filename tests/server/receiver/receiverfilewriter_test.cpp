// The receive write cache on real files and real writer threads: how data is
// cut into lines and runs, the cache's size and pressure signals, aborts,
// when bytes are credited, and when checkpoints and finished writes are
// reported.
#include "server/receiver/receiverfilewriter.h"
#include "server/users/user.h"

#include "arch/Event.h"

#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace kz {
namespace {

namespace fs = boost::filesystem;
using RetVal = DataStream::RetVal;
using tw::test::TempDir;
using tw::test::waitFor;

constexpr uint64_t kLine = ReceiverFileWriter::kLineSize;

// Holds line writes on the writer threads until the test lets them through,
// one permit per line.
class Gate {
public:
    void enter() {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mWaiting;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mOpen || mPermits > 0; });
        if (!mOpen) --mPermits;
        --mWaiting;
    }
    void allow(int n) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPermits += n;
        mChanged.notify_all();
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    int waiting() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWaiting;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mPermits = 0;
    int mWaiting = 0;
    bool mOpen = false;
};

struct Credit {
    ReceiverSource* source;
    uint64_t bytes;
    uint32_t ackTimeStamp;
};

class WriteCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        FileMapper::initMmapHandler();
        FileMapper::setDefaultWriteDriver(MappedFile::Raw);
    }
    void TearDown() override {
        FileMapper::setDefaultWriteDriver(MappedFile::Raw);
        MappedFile::setSyncFunction(nullptr);
        // Let any held writer go before the writer (and its threads) ends.
        mGate.open();
    }

    // A file of size bytes, all fill.
    fs::path makeFile(const std::string& name, uint64_t size, char fill = 'x') {
        return mDir.write(name, std::string(size, fill));
    }

    static uint64_t keyOf(const fs::path& path) { return std::hash<std::string>()(path.string()); }

    ReceiverFileWriter::Instance newInstance(ReceiverFileWriter& writer, uint64_t id) {
        return writer.newWriter(id, nullptr, ReceiverTransferId(NetAddress(0x7f000001u, 4000, NetAddress::kHostOrder), 7000, static_cast<uint16_t>(id)),
                                nullptr);
    }

    RetVal write(ReceiverFileWriter& writer, const ReceiverFileWriter::Instance& instance, const fs::path& path,
                 uint64_t offset, const std::string& bytes, uint64_t index = 0) {
        return writer.queueWrite(instance, index, path, keyOf(path), fs::file_size(path), offset, bytes.size(),
                                 reinterpret_cast<const unsigned char*>(bytes.data()));
    }

    // Runs receive cycles until the instance's writes are done.
    static bool settle(ReceiverFileWriter& writer, const ReceiverFileWriter::Instance& instance) {
        return waitFor([&] {
            writer.processQueuedWrites();
            writer.finalizeWrites();
            return writer.areWritesFinished(instance);
        });
    }

    void holdLines(ReceiverFileWriter& writer) {
        writer.setLineWriteHook([this](uint64_t, uint64_t, uint64_t) { mGate.enter(); });
    }

    void collectCredits(ReceiverFileWriter& writer) {
        writer.setProcessedBytesSink([this](ReceiverSource* source, uint64_t bytes, uint32_t stamp, uint64_t,
                                            uint64_t) { mCredits.push_back(Credit{source, bytes, stamp}); });
    }

    TempDir mDir;
    Gate mGate;
    std::vector<Credit> mCredits;
};

ReceiverSource* fakeSource(uintptr_t n) {
    // Only an identity to the writer: never dereferenced.
    return reinterpret_cast<ReceiverSource*>(n * 64);
}

// Each maximal run of filled bytes is one write, in ascending order.
TEST(WriteCacheRuns, FilledRunsOfALine) {
    using Runs = std::vector<std::pair<size_t, size_t>>;
    struct Case {
        Runs fills;
        Runs runs;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{{0, 100}, {200, 100}}, {{0, 100}, {200, 100}}},
        {{{10, 5}, {15, 5}}, {{10, 10}}},
        {{{0, kLine}}, {{0, kLine}}},
        {{{kLine - 1, 1}}, {{kLine - 1, 1}}},
        {{{0, 1}, {63, 2}, {kLine - 64, 64}}, {{0, 1}, {63, 2}, {kLine - 64, 64}}},
    };
    for (const Case& c : cases) {
        ReceiverFileWriter::FillMap filled;
        for (const auto& fill : c.fills) filled.setRange(fill.first, fill.second);
        Runs runs;
        ReceiverFileWriter::forEachFilledRun(filled, [&](size_t start, size_t length) {
            runs.emplace_back(start, length);
            return true;
        });
        EXPECT_EQ(c.runs, runs);
    }
}

// Pieces are cut at line boundaries, gaps inside a line keep the file's
// bytes, and the later copy of twice-written bytes wins.
TEST_F(WriteCacheTest, PiecesLinesAndGaps) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, std::string>> writes;
        uint64_t lines;
    };
    const std::vector<Case> cases = {
        {"across a line boundary", {{65530, std::string(20, 'a')}}, 2},
        {"two runs in one line", {{0, std::string(100, 'b')}, {200, std::string(100, 'c')}}, 1},
        {"rewritten bytes", {{1000, std::string(50, 'd')}, {1020, std::string(10, 'e')}}, 1},
        {"last byte of the file", {{3 * kLine - 1, "z"}}, 1},
        {"zero length", {{500, ""}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverFileWriter writer;
        ASSERT_EQ(DataStream::Success, writer.start().code);
        auto instance = newInstance(writer, 1);
        const fs::path path = makeFile("f", 3 * kLine);
        std::string expected(3 * kLine, 'x');
        const uint64_t freeBefore = writer.cachePoolSize();
        for (const auto& w : c.writes) {
            ASSERT_EQ(DataStream::Success, write(writer, instance, path, w.first, w.second).code);
            expected.replace(w.first, w.second.size(), w.second);
        }
        EXPECT_EQ(c.lines, instance->pendingLines());
        EXPECT_EQ(freeBefore - c.lines, writer.cachePoolSize());
        ASSERT_TRUE(settle(writer, instance));
        EXPECT_EQ(freeBefore, writer.cachePoolSize());
        EXPECT_TRUE(tw::test::readFile(path) == expected);
        ASSERT_EQ(DataStream::Success, writer.finishWrites(instance).code);
        writer.releaseWriter(instance);
    }
}

TEST_F(WriteCacheTest, CacheSize) {
    struct Case {
        uint64_t maxBytes;
        uint64_t lines;
    };
    for (const Case& c : {Case{0, 256}, Case{104857600, 1601}, Case{4294967296ull, 65537}, Case{65535, 256}}) {
        ReceiverFileWriter writer;
        EXPECT_EQ(256u, writer.maxCacheLines());
        writer.init(4, c.maxBytes);
        EXPECT_EQ(c.lines, writer.maxCacheLines()) << c.maxBytes;
        // Never lowered again.
        writer.init(4, 0);
        EXPECT_EQ(c.lines, writer.maxCacheLines());
    }
    ReceiverFileWriter writer;
    EXPECT_EQ(0u, writer.allocatedCacheLines());
    ASSERT_EQ(DataStream::Success, writer.start().code);
    EXPECT_EQ(100u, writer.allocatedCacheLines()) << "the first batch";
    EXPECT_EQ(100u, writer.cachePoolSize());
    ASSERT_EQ(DataStream::Success, writer.start().code);
    EXPECT_EQ(100u, writer.allocatedCacheLines()) << "a second start allocates nothing";
}

// Idle lines, shared by every transfer, are released when a transfer
// finishes its writes only if no other transfer is still writing: the last
// one to finish releases them, and one that failed or finished earlier
// holds nothing back.
TEST_F(WriteCacheTest, IdleLinesReleasedWhenTheLastWriterFinishes) {
    enum Other { StillWriting, Aborted, FinishedBefore };
    for (Other other : {StillWriting, Aborted, FinishedBefore}) {
        SCOPED_TRACE(other);
        ReceiverFileWriter writer;
        ASSERT_EQ(DataStream::Success, writer.start().code);
        auto first = newInstance(writer, 1);
        auto second = newInstance(writer, 2);
        const fs::path a = makeFile("a" + std::to_string(other), 2 * kLine);
        const fs::path b = makeFile("b" + std::to_string(other), 2 * kLine);
        ASSERT_EQ(DataStream::Success, write(writer, first, a, 0, "one").code);
        ASSERT_EQ(DataStream::Success, write(writer, second, b, kLine, "two").code);
        ASSERT_TRUE(settle(writer, first));
        ASSERT_TRUE(settle(writer, second));
        const uint64_t allocated = writer.allocatedCacheLines();
        ASSERT_GT(allocated, 0u);
        if (other == Aborted) writer.abort(second);
        if (other == FinishedBefore) {
            ASSERT_EQ(DataStream::Success, writer.finishWrites(second).code);
            EXPECT_EQ(allocated, writer.allocatedCacheLines()) << "kept while the first still writes";
        }

        ASSERT_EQ(DataStream::Success, writer.finishWrites(first).code);
        if (other == StillWriting) {
            EXPECT_EQ(allocated, writer.allocatedCacheLines()) << "kept for the transfer still writing";
            EXPECT_EQ(allocated, writer.cachePoolSize());
            ASSERT_EQ(DataStream::Success, write(writer, second, b, 0, "again").code);
            ASSERT_EQ(DataStream::Success, writer.finishWrites(second).code);
        }
        EXPECT_EQ(0u, writer.allocatedCacheLines()) << "released once nobody writes";
        EXPECT_EQ(0u, writer.cachePoolSize());
        writer.releaseWriter(first);
        writer.releaseWriter(second);
    }
}

// With all 256 lines made, the red line turns on below 25 free lines and
// off again at 51; with none left the cache is full until a line returns.
TEST_F(WriteCacheTest, RedLineAndFullCache) {
    ReceiverFileWriter writer;
    holdLines(writer);
    ASSERT_EQ(DataStream::Success, writer.start().code);
    auto instance = newInstance(writer, 1);
    const fs::path path = makeFile("f", 300 * kLine);
    uint64_t next = 0;
    auto takeLine = [&] { return write(writer, instance, path, next++ * kLine, "q"); };

    while (next < 231) {
        ASSERT_EQ(DataStream::Success, takeLine().code);
        if (writer.allocatedCacheLines() < 256) {
            EXPECT_FALSE(writer.writesRedLine());
        }
    }
    EXPECT_EQ(256u, writer.allocatedCacheLines());
    EXPECT_EQ(25u, writer.cachePoolSize());
    EXPECT_FALSE(writer.writesRedLine());
    ASSERT_EQ(DataStream::Success, takeLine().code);
    EXPECT_EQ(24u, writer.cachePoolSize());
    EXPECT_TRUE(writer.writesRedLine());

    // Lines come back one at a time.
    writer.processQueuedWrites();
    for (uint64_t free = 25; free <= 51; ++free) {
        mGate.allow(1);
        ASSERT_TRUE(waitFor([&] { return writer.cachePoolSize() == free; }));
        EXPECT_EQ(free < 51, writer.writesRedLine()) << free << " free";
    }

    // Take every free line: the next one is refused.
    const uint64_t free = writer.cachePoolSize();
    for (uint64_t i = 0; i < free; ++i) ASSERT_EQ(DataStream::Success, takeLine().code);
    EXPECT_FALSE(writer.writesAvailable());
    RetVal full = takeLine();
    EXPECT_EQ(DataStream::CacheFileFull, full.code);
    EXPECT_EQ("Cache file full", DataStream::errorToMesssage(full.code));
    EXPECT_TRUE(writer.cacheFull());
    EXPECT_TRUE(writer.writesRedLine());
    const uint64_t refused = next - 1;
    const uint64_t lastOpen = next - 2;
    // Writes into a line already open still land.
    EXPECT_EQ(DataStream::Success, write(writer, instance, path, lastOpen * kLine + 1, "r").code);

    mGate.allow(1);
    ASSERT_TRUE(waitFor([&] { return writer.writesAvailable(); }));
    EXPECT_EQ(DataStream::Success, takeLine().code);
    EXPECT_FALSE(writer.cacheFull());

    mGate.open();
    ASSERT_EQ(DataStream::Success, writer.finishWrites(instance).code);
    const std::string bytes = tw::test::readFile(path);
    EXPECT_EQ('q', bytes[0]);
    EXPECT_EQ('q', bytes[(next - 1) * kLine]);
    EXPECT_EQ('r', bytes[lastOpen * kLine + 1]);
    EXPECT_EQ('x', bytes[refused * kLine]) << "the refused write was never cached";
    EXPECT_EQ(next - 1, static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), 'q')));
}

// After an abort nothing more is taken, the writes count as finished at
// once, and the lines still queued or open are dropped unwritten.
TEST_F(WriteCacheTest, AbortDropsQueuedLines) {
    ReceiverFileWriter writer;
    holdLines(writer);
    ASSERT_EQ(DataStream::Success, writer.start().code);
    auto instance = newInstance(writer, 1);
    const fs::path path = makeFile("f", 4 * kLine);
    for (uint64_t line = 0; line < 3; ++line)
        ASSERT_EQ(DataStream::Success, write(writer, instance, path, line * kLine, "aa").code);
    writer.processQueuedWrites();
    ASSERT_TRUE(waitFor([&] { return mGate.waiting() == 1; })) << "one line held on the writer thread";
    ASSERT_EQ(DataStream::Success, write(writer, instance, path, 3 * kLine, "bb").code);
    EXPECT_FALSE(writer.areWritesFinished(instance));

    writer.abort(instance);
    EXPECT_TRUE(writer.areWritesFinished(instance));
    RetVal status = write(writer, instance, path, 0, "cc");
    EXPECT_EQ(DataStream::Aborted, status.code);
    EXPECT_EQ(DataStream::Aborted, writer.finishWrites(instance).code);

    mGate.open();
    ASSERT_TRUE(waitFor([&] {
        writer.processQueuedWrites();
        writer.finalizeWrites();
        return instance->pendingLines() == 0;
    }));
    EXPECT_EQ(std::string(4 * kLine, 'x'), tw::test::readFile(path));
    EXPECT_EQ(writer.allocatedCacheLines(), writer.cachePoolSize()) << "every line back in the pool";
}

// A packet's bytes ride on the last line it filled and reach the sink only
// once that line is written; packets without a line are credited at the
// next cycle; a null source credits nothing.
TEST_F(WriteCacheTest, BytesCreditedOnlyAfterTheirLineIsWritten) {
    ReceiverFileWriter writer;
    holdLines(writer);
    collectCredits(writer);
    ASSERT_EQ(DataStream::Success, writer.start().code);
    auto instance = newInstance(writer, 1);
    const fs::path path = makeFile("f", 2 * kLine);

    // A cycle with no line: credited as soon as a writer thread takes it.
    writer.endPacket(fakeSource(1), 40, 3);
    writer.endPacket(nullptr, 1000, 9);
    writer.processQueuedWrites();
    ASSERT_TRUE(waitFor([&] {
        writer.finalizeWrites();
        return !mCredits.empty();
    }));
    ASSERT_EQ(1u, mCredits.size());
    EXPECT_EQ(fakeSource(1), mCredits[0].source);
    EXPECT_EQ(40u, mCredits[0].bytes);
    EXPECT_EQ(3u, mCredits[0].ackTimeStamp);
    mCredits.clear();

    ASSERT_EQ(DataStream::Success, write(writer, instance, path, 0, std::string(1000, 'a')).code);
    writer.endPacket(fakeSource(1), 1024, 7);
    ASSERT_EQ(DataStream::Success, write(writer, instance, path, 1000, std::string(500, 'b')).code);
    writer.endPacket(fakeSource(1), 524, 8);
    writer.endPacket(fakeSource(2), 24, 1);
    writer.endPacket(nullptr, 0, 0);
    writer.processQueuedWrites();
    ASSERT_TRUE(waitFor([&] { return mGate.waiting() == 1; }));
    writer.finalizeWrites();
    EXPECT_TRUE(mCredits.empty()) << "the line is not written yet";

    mGate.open();
    ASSERT_TRUE(waitFor([&] {
        writer.finalizeWrites();
        return mCredits.size() == 2;
    }));
    std::sort(mCredits.begin(), mCredits.end(),
              [](const Credit& a, const Credit& b) { return a.source < b.source; });
    EXPECT_EQ(fakeSource(1), mCredits[0].source);
    EXPECT_EQ(1548u, mCredits[0].bytes);
    EXPECT_EQ(8u, mCredits[0].ackTimeStamp) << "the latest packet's stamp";
    EXPECT_EQ(24u, mCredits[1].bytes);
    EXPECT_EQ(std::string(1000, 'a') + std::string(500, 'b'), tw::test::readFile(path).substr(0, 1500));
    ASSERT_EQ(DataStream::Success, writer.finishWrites(instance).code);
}

// Arms the hand-back wake, and disarms it again, until arming finds the wake
// signalled; a wake that was signalled while disarmed fails the test.
bool wokenOnlyOnceArmed(ReceiverFileWriter& writer, Event& wake) {
    return waitFor([&] {
        EXPECT_FALSE(wake.wait(0)) << "signalled while disarmed";
        writer.armHandBackWake(true);
        if (wake.wait(0)) return true;
        writer.armHandBackWake(false);
        return false;
    });
}

// Written bytes are credited with the times a writer thread took and
// finished them, not the time the receive thread takes them in: that thread
// may be busy for a good part of a second after a burst, and the sender's
// rate must not read that as data arriving late.
TEST_F(WriteCacheTest, BytesAreCreditedAtTheTimeTheyWereWritten) {
    tw::test::FakeClock clock;
    ReceiverFileWriter writer(clock);
    std::vector<std::pair<uint64_t, uint64_t>> times; // written, taken
    writer.setProcessedBytesSink([&](ReceiverSource*, uint64_t, uint32_t, uint64_t written, uint64_t taken) {
        times.emplace_back(written, taken);
    });
    Event wake;
    ASSERT_TRUE(wake.construct());
    writer.setHandBackWake(&wake);
    ASSERT_EQ(DataStream::Success, writer.start().code);
    writer.armHandBackWake(true);

    const uint64_t writtenAt = clock.nowUs();
    writer.endPacket(fakeSource(1), 40, 3);
    writer.processQueuedWrites();
    ASSERT_TRUE(waitFor([&] { return wake.wait(0); }));
    clock.advanceMs(400);
    writer.finalizeWrites();
    ASSERT_EQ(1u, times.size());
    EXPECT_EQ(writtenAt, times[0].first);
    EXPECT_EQ(writtenAt, times[0].second);
    writer.setHandBackWake(nullptr);
}

// Handed-back bytes wake the receive thread only while it has armed the
// wake; arming with bytes already waiting wakes it at once, so no hand-back
// is left for a wait that nothing ends.
TEST_F(WriteCacheTest, HandBackWakesOnlyWhileArmed) {
    ReceiverFileWriter writer;
    collectCredits(writer);
    Event wake;
    ASSERT_TRUE(wake.construct());
    writer.setHandBackWake(&wake);
    ASSERT_EQ(DataStream::Success, writer.start().code);

    writer.armHandBackWake(false);
    writer.endPacket(fakeSource(1), 40, 3);
    writer.processQueuedWrites();
    // Until the bytes are back, arming finds nothing to wake for; a writer
    // that signalled while disarmed shows up before an arming.
    ASSERT_TRUE(wokenOnlyOnceArmed(writer, wake));
    writer.finalizeWrites();
    ASSERT_EQ(1u, mCredits.size());
    EXPECT_EQ(40u, mCredits[0].bytes);

    // Armed: the hand-back itself wakes.
    wake.clear();
    writer.endPacket(fakeSource(1), 24, 4);
    writer.processQueuedWrites();
    ASSERT_TRUE(waitFor([&] { return wake.wait(0); }));
    writer.finalizeWrites();
    ASSERT_EQ(2u, mCredits.size());
    EXPECT_EQ(24u, mCredits[1].bytes);
    writer.setHandBackWake(nullptr);
}

// A flush that ends hands its results back like written bytes: it wakes the
// receive thread while the wake is armed, and arming with results already
// waiting wakes it at once. A transfer waiting for its files to be on disk
// would otherwise complete only at its next timer.
TEST_F(WriteCacheTest, EndedFlushWakesTheReceiveThread) {
    ReceiverFileWriter writer;
    Event wake;
    ASSERT_TRUE(wake.construct());
    writer.setHandBackWake(&wake);
    ASSERT_EQ(DataStream::Success, writer.start().code);
    auto instance = newInstance(writer, 1);
    const fs::path path = makeFile("f", 2 * kLine);
    Mutex mutex;
    unsigned reportCount = 0, flushed = 0;
    const auto checkpointFlushed = [&](unsigned checkpoint) {
        std::lock_guard<Mutex> lock(mutex);
        return flushed == checkpoint;
    };

    for (const bool armed : {true, false}) {
        SCOPED_TRACE(armed ? "armed" : "armed only after the flush");
        const unsigned checkpoint = armed ? 1 : 2;
        ASSERT_EQ(DataStream::Success, write(writer, instance, path, 0, armed ? "abc" : "def").code);
        ASSERT_TRUE(waitFor([&] {
            writer.processQueuedWrites();
            writer.finalizeWrites();
            return instance->pendingLines() == 0;
        }));
        writer.armHandBackWake(armed);
        wake.clear();
        // Every line is written: this issues the flush.
        writer.asyncFlushFiles(1, checkpoint, &mutex, &reportCount, &flushed);
        ASSERT_FALSE(checkpointFlushed(checkpoint));
        if (armed) {
            ASSERT_TRUE(waitFor([&] { return wake.wait(0); })) << "the flush ended without a wake";
        } else {
            ASSERT_TRUE(wokenOnlyOnceArmed(writer, wake));
        }
        // The wake came with the results there to take in.
        writer.finalizeWrites();
        EXPECT_TRUE(checkpointFlushed(checkpoint));
    }
    EXPECT_EQ("def", tw::test::readFile(path).substr(0, 3));
    ASSERT_EQ(DataStream::Success, writer.finishWrites(instance).code);
    writer.setHandBackWake(nullptr);
}

// A checkpoint is confirmed only once the lines filled before it are
// written and the files flushed, without blocking the caller; with nothing
// to write or flush it is confirmed at once.
TEST_F(WriteCacheTest, CheckpointWaitsForItsLines) {
    ReceiverFileWriter writer;
    holdLines(writer);
    ASSERT_EQ(DataStream::Success, writer.start().code);
    auto instance = newInstance(writer, 1);
    const fs::path path = makeFile("f", 2 * kLine);
    Mutex mutex;
    unsigned reportCount = 0, flushed = 0;

    writer.asyncFlushFiles(1, 11, &mutex, &reportCount, &flushed);
    EXPECT_EQ(5u, reportCount) << "nothing written: confirmed at once";
    EXPECT_EQ(11u, flushed);
    reportCount = 0;

    ASSERT_EQ(DataStream::Success, write(writer, instance, path, 0, "abc").code);
    writer.asyncFlushFiles(1, 12, &mutex, &reportCount, &flushed);
    // The checkpoint's own cycle ends, and its line is held on the disk side.
    ASSERT_EQ(DataStream::Success, write(writer, instance, path, kLine, "later").code);
    writer.processQueuedWrites();
    ASSERT_TRUE(waitFor([&] { return mGate.waiting() >= 1; }));
    for (int cycle = 0; cycle < 5; ++cycle) {
        writer.processQueuedWrites();
        writer.finalizeWrites();
    }
    EXPECT_EQ(0u, reportCount);
    EXPECT_EQ(1u, writer.pendingCheckpoints());

    mGate.open();
    ASSERT_TRUE(waitFor([&] {
        writer.processQueuedWrites();
        writer.finalizeWrites();
        std::lock_guard<Mutex> lock(mutex);
        return reportCount == 5;
    }));
    EXPECT_EQ(12u, flushed);
    EXPECT_EQ("abc", tw::test::readFile(path).substr(0, 3));
    EXPECT_EQ(0u, writer.pendingCheckpoints());
    ASSERT_EQ(DataStream::Success, writer.finishWrites(instance).code);
}

int failingSync(void*, size_t, int) {
    errno = EIO;
    return -1;
}

// A checkpoint whose data cannot be stored is never confirmed: a failed
// flush, a failed line write.
TEST_F(WriteCacheTest, FailuresNeverConfirmACheckpoint) {
    struct Case {
        const char* name;
        bool failFlush;
        DataStream::Error finished;
    };
    for (const Case& c : {Case{"flush fails", true, DataStream::FileIOError},
                          Case{"write fails", false, DataStream::FileIOError}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ReceiverFileWriter writer;
        ASSERT_EQ(DataStream::Success, writer.start().code);
        auto instance = newInstance(writer, 1);
        const fs::path path = dir.write("f", std::string(kLine, 'x'));
        if (c.failFlush) {
            FileMapper::setDefaultWriteDriver(MappedFile::MemMap);
            MappedFile::setSyncFunction(&failingSync);
        } else {
            // The file the manifest named is gone; a directory stands there.
            fs::remove(path);
            fs::create_directory(path);
        }
        const uint64_t size = kLine;
        const std::string data = "abc";
        ASSERT_EQ(DataStream::Success,
                  writer.queueWrite(instance, 0, path, keyOf(path), size, 0, data.size(),
                                    reinterpret_cast<const unsigned char*>(data.data()))
                      .code);
        Mutex mutex;
        unsigned reportCount = 0, flushed = 0;
        writer.asyncFlushFiles(1, 21, &mutex, &reportCount, &flushed);
        ASSERT_TRUE(waitFor([&] {
            writer.processQueuedWrites();
            writer.finalizeWrites();
            return writer.pendingCheckpoints() == 0;
        }));
        EXPECT_EQ(0u, reportCount);
        EXPECT_EQ(0u, flushed);
        RetVal error;
        writer.getAsyncError(1, error);
        EXPECT_EQ(c.finished, error.code);
        EXPECT_EQ(c.finished, writer.finishWrites(instance).code);
        // Later checkpoints of the transfer are refused too.
        writer.asyncFlushFiles(1, 22, &mutex, &reportCount, &flushed);
        EXPECT_EQ(0u, reportCount);
        EXPECT_EQ(0u, writer.pendingCheckpoints());
        FileMapper::setDefaultWriteDriver(MappedFile::Raw);
        MappedFile::setSyncFunction(nullptr);
        writer.releaseWriter(instance);
    }
}

// Each transfer waits for its own clear's flush: another transfer's clear
// (with nothing to flush) must not end the wait early and lose the error.
TEST_F(WriteCacheTest, EachTransferWaitsForItsOwnClear) {
    FileMapper::setDefaultWriteDriver(MappedFile::MemMap);
    MappedFile::setSyncFunction(&failingSync);
    ReceiverFileWriter writer;
    ASSERT_EQ(DataStream::Success, writer.start().code);
    auto a = newInstance(writer, 1);
    auto b = newInstance(writer, 2);
    const fs::path path = makeFile("a", kLine);
    ASSERT_EQ(DataStream::Success, write(writer, a, path, 0, "data").code);
    ASSERT_TRUE(settle(writer, a)) << "the line is written";

    writer.clearCachedFiles(a);
    writer.clearCachedFiles(b);
    EXPECT_FALSE(writer.areWritesFinished(a)) << "a's flush has not run";
    EXPECT_TRUE(writer.areWritesFinished(b));
    EXPECT_EQ(DataStream::FileIOError, writer.finishWrites(a).code);
    EXPECT_EQ(DataStream::Success, writer.finishWrites(b).code);
}

// A session that takes over a file another session of the same transfer
// still has cached, and writes to it after its own clear: the file stays
// cached for the other session, so nothing flushes it by itself. The wait
// for this session's writes must still end, with the bytes on disk.
TEST_F(WriteCacheTest, LateLineToASharedFileEndsTheWait) {
    ReceiverFileWriter writer;
    ASSERT_EQ(DataStream::Success, writer.start().code);
    auto older = newInstance(writer, 1);
    auto newer = newInstance(writer, 2);
    const fs::path shared = makeFile("shared", 2 * kLine);
    const fs::path own = makeFile("own", kLine);
    ASSERT_EQ(DataStream::Success, write(writer, older, shared, 0, "older").code);
    ASSERT_EQ(DataStream::Success, write(writer, newer, shared, 16, "newer").code);
    ASSERT_TRUE(settle(writer, newer));
    // The older session's flush leaves the shared file clean, so the newer
    // session's clear flushes only its own file.
    writer.clearCachedFiles(older);
    ASSERT_TRUE(settle(writer, older));
    ASSERT_EQ(DataStream::Success, write(writer, newer, own, 0, "own").code);
    writer.clearCachedFiles(newer);
    ASSERT_EQ(DataStream::Success, write(writer, newer, shared, kLine + 3, "late").code);

    EXPECT_TRUE(settle(writer, newer)) << "the late line's flush never came";
    const std::string bytes = tw::test::readFile(shared);
    EXPECT_EQ("newer", bytes.substr(16, 5));
    EXPECT_EQ("late", bytes.substr(kLine + 3, 4));
    EXPECT_EQ(DataStream::Success, writer.finishWrites(newer).code);
}

// Finishing mid-cycle hands the cycle's lines over itself instead of
// waiting for a cycle end that never comes.
TEST_F(WriteCacheTest, FinishWritesHandsOverOpenLines) {
    ReceiverFileWriter writer;
    ASSERT_EQ(DataStream::Success, writer.start().code);
    auto instance = newInstance(writer, 1);
    const fs::path path = makeFile("f", 3 * kLine);
    ASSERT_EQ(DataStream::Success, write(writer, instance, path, kLine - 2, "open line").code);
    writer.clearCachedFiles(instance);
    ASSERT_EQ(DataStream::Success, writer.finishWrites(instance).code);
    EXPECT_EQ("open line", tw::test::readFile(path).substr(kLine - 2, 9));
    EXPECT_EQ(0u, writer.cachePoolSize()) << "free lines released at the end of a transfer";
    EXPECT_EQ(0u, writer.allocatedCacheLines());
    // Later writes make lines again, and finishing flushes them even
    // without another clear.
    ASSERT_EQ(DataStream::Success, write(writer, instance, path, 0, "again").code);
    ASSERT_EQ(DataStream::Success, writer.finishWrites(instance).code);
    EXPECT_EQ("again", tw::test::readFile(path).substr(0, 5));
}

// A receive cycle over more small files (one line each) than the cache has
// lines: the lines go to the writers as they fill, so the cycle never holds
// more than a share of the cache and its blocks find lines. With the
// writers stalled and every line taken, what is open goes over at once, and
// only then are blocks refused.
TEST_F(WriteCacheTest, ACycleOverManySmallFilesHandsItsLinesOverAsTheyFill) {
    {
        ReceiverFileWriter writer;
        writer.init(2, 0);
        ASSERT_EQ(DataStream::Success, writer.start().code);
        auto instance = newInstance(writer, 1);
        ASSERT_EQ(64u, writer.handOverLines()) << "a quarter of the 256 lines";
        constexpr int kFiles = 3 * 256;
        std::vector<fs::path> paths;
        for (int i = 0; i < kFiles; ++i) paths.push_back(makeFile("small" + std::to_string(i), 1000 + i));
        uint64_t mostOpen = 0;
        for (int i = 0; i < kFiles; ++i) {
            const std::string bytes(1000 + i, char('a' + i % 26));
            RetVal status = write(writer, instance, paths[i], 0, bytes, i);
            if (status.code == DataStream::CacheFileFull) {
                // Writers descheduled on a loaded machine: the sender would
                // send the block again once a line is free.
                ASSERT_TRUE(waitFor([&] { return writer.writesAvailable(); }));
                status = write(writer, instance, paths[i], 0, bytes, i);
            }
            ASSERT_EQ(DataStream::Success, status.code) << i;
            writer.handOverIfDue();
            mostOpen = std::max(mostOpen, writer.openLines());
        }
        EXPECT_LT(mostOpen, writer.handOverLines());
        ASSERT_EQ(DataStream::Success, writer.finishWrites(instance).code);
        for (int i = 0; i < kFiles; ++i)
            ASSERT_EQ(std::string(1000 + i, char('a' + i % 26)), tw::test::readFile(paths[i])) << i;
    }
    {
        ReceiverFileWriter writer;
        holdLines(writer);
        ASSERT_EQ(DataStream::Success, writer.start().code);
        auto instance = newInstance(writer, 1);
        const fs::path path = makeFile("f", 300 * kLine);
        uint64_t line = 0;
        while (writer.writesAvailable()) {
            ASSERT_EQ(DataStream::Success, write(writer, instance, path, line++ * kLine, "q").code);
            const uint64_t open = writer.openLines();
            EXPECT_EQ(open == writer.handOverLines() || !writer.writesAvailable(), writer.handOverIfDue()) << line;
        }
        EXPECT_EQ(256u, line);
        EXPECT_EQ(0u, writer.openLines()) << "the last free line taken sends the open ones over";
        EXPECT_FALSE(writer.handOverIfDue()) << "nothing open, nothing to do";
        EXPECT_EQ(DataStream::CacheFileFull, write(writer, instance, path, line * kLine, "q").code);
        mGate.open();
        ASSERT_TRUE(waitFor([&] { return writer.writesAvailable(); }));
        ASSERT_EQ(DataStream::Success, write(writer, instance, path, line * kLine, "q").code);
        ASSERT_EQ(DataStream::Success, writer.finishWrites(instance).code);
        const std::string bytes = tw::test::readFile(path);
        EXPECT_EQ(257, std::count(bytes.begin(), bytes.end(), 'q'));
    }
}

// Several transfers, files and writer threads at once, pieces in random
// order with checkpoints between cycles: every byte lands, every credited
// byte is counted once. Run under tsan.
TEST_F(WriteCacheTest, ConcurrentTransfersEndByteIdentical) {
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        ReceiverFileWriter writer;
        writer.init(threads, 40 * kLine);
        collectCredits(writer);
        mCredits.clear();
        ASSERT_EQ(DataStream::Success, writer.start().code);
        std::mt19937 random(threads);
        struct File {
            fs::path path;
            std::string content;
            uint64_t instance;
        };
        std::vector<File> files;
        std::vector<ReceiverFileWriter::Instance> instances = {newInstance(writer, 1), newInstance(writer, 2),
                                                               newInstance(writer, 3)};
        for (int i = 0; i < 12; ++i) {
            const uint64_t size = 1 + random() % (5 * kLine);
            std::string content(size, '\0');
            for (char& ch : content) ch = static_cast<char>(random());
            files.push_back({dir.write("f" + std::to_string(i), std::string(size, '\0')), content,
                             static_cast<uint64_t>(i % 3)});
        }
        struct Piece {
            size_t file;
            uint64_t offset;
            uint64_t length;
        };
        std::vector<Piece> pieces;
        for (size_t f = 0; f < files.size(); ++f) {
            for (uint64_t offset = 0; offset < files[f].content.size(); offset += 1400) {
                pieces.push_back({f, offset, std::min<uint64_t>(1400, files[f].content.size() - offset)});
            }
        }
        std::shuffle(pieces.begin(), pieces.end(), random);
        Mutex mutex;
        unsigned reportCount[3] = {0, 0, 0}, flushed[3] = {0, 0, 0};
        uint64_t sent = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const Piece& p = pieces[i];
            const File& file = files[p.file];
            RetVal status;
            do {
                status = writer.queueWrite(instances[file.instance], p.file, file.path, keyOf(file.path),
                                           file.content.size(), p.offset, p.length,
                                           reinterpret_cast<const unsigned char*>(file.content.data()) + p.offset);
                if (status.code == DataStream::CacheFileFull) {
                    writer.processQueuedWrites();
                    writer.finalizeWrites();
                }
            } while (status.code == DataStream::CacheFileFull);
            ASSERT_EQ(DataStream::Success, status.code) << status.message;
            writer.endPacket(fakeSource(1 + file.instance), p.length, static_cast<uint32_t>(i));
            sent += p.length;
            if (i % 37 == 0) {
                writer.processQueuedWrites();
                writer.finalizeWrites();
            }
            if (i % 101 == 0) {
                const uint64_t t = (i / 101) % 3;
                writer.asyncFlushFiles(instances[t]->id(), static_cast<unsigned>(i), &mutex, &reportCount[t],
                                       &flushed[t]);
            }
        }
        for (auto& instance : instances) writer.clearCachedFiles(instance);
        for (auto& instance : instances) ASSERT_EQ(DataStream::Success, writer.finishWrites(instance).code);
        ASSERT_TRUE(waitFor([&] {
            writer.finalizeWrites();
            uint64_t credited = 0;
            for (const Credit& credit : mCredits) credited += credit.bytes;
            return credited == sent && writer.pendingCheckpoints() == 0;
        }));
        for (int t = 0; t < 3; ++t) EXPECT_EQ(5u, reportCount[t]);
        for (const File& file : files) EXPECT_TRUE(tw::test::readFile(file.path) == file.content) << file.path;
        for (auto& instance : instances) writer.releaseWriter(instance);
    }
}

} // namespace
} // namespace kz
