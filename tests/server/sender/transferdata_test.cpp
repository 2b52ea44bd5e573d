// The transfer record: what it takes from the request, its changed flag, the
// activity ring, sub-transfers built from real manifests, its log file and
// reference count, and the helpers that reach its destination.
#include "server/sender/transferdata.h"

#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/subtransferhandler.h"

#include "arch/JsonWriter.h"
#include "tests/server/sender/transferdata_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::TransferData;
using kz::TransferInfo;
using kz::tidewheel::SendRate;
using Record = boost::intrusive_ptr<TransferData>;

// Adds to the shared fixture a way to build a record directly through the constructor, plus a save
// step, so each test can start from a record whose changed flag is already cleared.
class TransferDataTest : public tw::test::TransferRecordFixture {
protected:
    // A record without sub-transfers or handler.
    Record bare(const TransferInfo& info = makeInfo(), uint64_t fileCount = 3) {
        // The handler is null and the minimum cipher is fixed at AES-256, so any cipher the
        // request asks for is ignored. fileCount defaults to 3 because these records never count
        // files from manifests.
        return Record(new TransferData(mDestination.get(), info, nullptr, kz::MinCipherAES256, fileCount, mUser,
                                       nullptr, mClock));
    }

    // Saving is the only way the flag clears in service.
    void save(const Record& record) {
        q7::json::Writer writer;
        // serialize is written with a fresh request info and must succeed. The assertion that
        // follows proves that a successful serialize is what clears the changed flag.
        ASSERT_TRUE(record->serialize(writer, makeInfo()));
        ASSERT_FALSE(record->changed());
    }
};

// A record copies its identity, timeouts, user data and configuration from the TransferInfo. It
// starts unqueued, not started, with empty times and no sub-transfers, and with changed set, so
// that it is written at least once.
TEST_F(TransferDataTest, TakesTheRequestAndStartsNotQueuedNotStartedAndChanged) {
    TransferInfo info = makeInfo();
    info.timeout = 7'000'000;
    info.userData = {{"a", "1"}, {"b", "2"}};
    info.transferConfiguration.checkpointFrequencySeconds = 30;
    info.transferConfiguration.priority = 5;
    info.transferConfiguration.lane = "high";
    info.transferConfiguration.minCipher = 0;
    Record record = bare(info, 42);

    EXPECT_EQ(record->transferId(), info.transferId);
    EXPECT_EQ(record->transferUserData(), info.userData);
    EXPECT_EQ(record->timeout(), 7'000'000u);
    EXPECT_EQ(record->fileCount(), 42u);
    EXPECT_EQ(record->checkpointFrequencySeconds(), 30u);
    EXPECT_EQ(record->priority(), 5u);
    EXPECT_EQ(record->lane(), "high");
    // The argument, not the configuration's value.
    EXPECT_EQ(record->minCipher(), kz::MinCipherAES256);
    EXPECT_EQ(record->queueState(), kz::TransferNotQueued);
    EXPECT_EQ(record->progressState(), kz::TransferNotStarted);
    EXPECT_EQ(record->times(), kz::TransferTimes());
    EXPECT_TRUE(record->connectionErrorMessage().empty());
    EXPECT_TRUE(record->changed());
    EXPECT_EQ(record->size(), 0u);
    EXPECT_EQ(record->cancelToken(), "");
    EXPECT_TRUE(record->rates().empty());
    // The activity ring is empty, yet its capacity already equals kActivityRingCapacity. Storage
    // is therefore reserved at construction rather than grown by addRate.
    EXPECT_EQ(record->rates().capacity(), TransferData::kActivityRingCapacity);
    EXPECT_EQ(record->user(), mUser);
}

// Rates are compared after conversion to bytes per second. Any negative request stays negative,
// meaning unlimited. Zero and small rates rise to a floor of 3000 B/s. Larger rates convert
// exactly: 100 kbit/s is 100000/8 = 12500 B/s, and 2 Gbit/s is 2e9/8 = 250000000 B/s.
TEST_F(TransferDataTest, RequestedSendRateIsClampedInBytesPerSecond) {
    struct Case {
        SendRate requested;
        double expectedBps; // negative: unlimited
    };
    const Case cases[] = {
        {SendRate(-5, SendRate::KbitPerSec), -1},
        {SendRate(-1, SendRate::KbitPerSec), -1},
        {SendRate(0, SendRate::KbitPerSec), 3000},
        {SendRate(2999, SendRate::BytesPerSec), 3000},
        {SendRate(3000, SendRate::BytesPerSec), 3000},
        {SendRate(100, SendRate::KbitPerSec), 12500},
        {SendRate(2, SendRate::GbitPerSec), 250'000'000},
    };
    for (const Case& c : cases) {
        TransferInfo info = makeInfo();
        info.transferConfiguration.sendRateMax = c.requested;
        const double got = bare(info)->sendRateMax().as(SendRate::BytesPerSec);
        if (c.expectedBps < 0) {
            EXPECT_LT(got, 0) << c.requested.mKbps;
        } else {
            // The tolerance is relative (one part per million), so the 250000000 case may differ
            // by up to 250 B/s from floating-point conversion. mKbps is printed to show which case
            // failed.
            EXPECT_NEAR(got, c.expectedBps, c.expectedBps * 1e-6) << c.requested.mKbps;
        }
    }
}

// Each setter is called first with the value the record already holds, then with a new one. Only
// the second may set changed. The "same" values show that a record built from makeInfo starts at
// priority 100 and lane "normal".
TEST_F(TransferDataTest, SettersMarkChangedOnlyWhenTheValueChanges) {
    struct Case {
        const char* name;
        std::function<void(TransferData&)> same;
        std::function<void(TransferData&)> different;
    };
    const Case cases[] = {
        {"priority", [](TransferData& r) { r.setPriority(100); }, [](TransferData& r) { r.setPriority(7); }},
        {"lane", [](TransferData& r) { r.setLane("normal"); }, [](TransferData& r) { r.setLane("low"); }},
        {"sendRateMax", [](TransferData& r) { r.setSendRateMax(r.sendRateMax()); },
         [](TransferData& r) { r.setSendRateMax(SendRate(500, SendRate::KbitPerSec)); }},
        {"connectionErrorMessage", [](TransferData& r) { r.setConnectionErrorMessage(""); },
         [](TransferData& r) { r.setConnectionErrorMessage("down"); }},
        {"progressState", [](TransferData& r) { r.setProgressState(kz::TransferNotStarted); },
         [](TransferData& r) { r.setProgressState(kz::TransferSending); }},
        {"completedTransferCount", [](TransferData& r) { r.setCompletedTransferCount(0); },
         [](TransferData& r) { r.setCompletedTransferCount(1); }},
        {"queueState", [](TransferData& r) { r.setQueueState(kz::TransferNotQueued); },
         [](TransferData& r) { r.setQueueState(kz::TransferQueueRequested); }},
        {"size", [](TransferData& r) { r.setSize(r.size()); }, [](TransferData& r) { r.setSize(4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh, saved record so a mark left by an earlier case cannot hide a
        // missing one.
        Record record = bare();
        save(record);
        c.same(*record);
        EXPECT_FALSE(record->changed());
        c.different(*record);
        EXPECT_TRUE(record->changed());
    }
    // markChanged and setTime always mark, even with no time bits.
    Record record = bare();
    save(record);
    record->markChanged();
    EXPECT_TRUE(record->changed());
    save(record);
    // With no bits set, setTime stores nothing: times still equals a default TransferTimes. The
    // flag is set all the same.
    record->setTime(5, kz::TransferTimes::ValidTimes(0));
    EXPECT_TRUE(record->changed());
    EXPECT_EQ(record->times(), kz::TransferTimes());
}

TEST_F(TransferDataTest, SetTimeStoresTheTimesOfItsBitsAndTheRequestTimeOfDay) {
    Record record = bare();
    // The time lies in the past on the monotonic clock, so the test can check how it maps to
    // wall-clock time of day.
    const uint64_t t = mClock.nowUs() - 2'000'000;
    record->setTime(t, kz::TransferTimes::Request);
    EXPECT_EQ(record->times().requestTime, t);
    // The fake wall clock runs at a fixed offset from its monotonic clock.
    EXPECT_EQ(record->times().requestTimeOfDay, t + (mClock.wallUs() - mClock.nowUs()));
    EXPECT_EQ(record->times().validTimes, uint32_t(kz::TransferTimes::Request));

    // Only the times whose bits are given are written, and earlier ones are kept. validTimes
    // accumulates by OR: Request alone, then Queue and Start, gives 7, and End brings it to 15.
    record->setTime(t + 10, kz::TransferTimes::ValidTimes(kz::TransferTimes::Queue | kz::TransferTimes::Start));
    EXPECT_EQ(record->times().queueTime, t + 10);
    EXPECT_EQ(record->times().startTime, t + 10);
    EXPECT_EQ(record->times().endTime, 0u);
    EXPECT_EQ(record->times().requestTime, t);
    EXPECT_EQ(record->times().validTimes, 7u);

    record->setTime(t + 20, kz::TransferTimes::End);
    EXPECT_EQ(record->times().endTime, t + 20);
    EXPECT_EQ(record->times().validTimes, 15u);
}

// Only the newest ring entry is compared with a new interval. The same start keeps the longer end.
// A start inside that entry cuts it at the new start and appends. A start at or after its end
// appends unchanged.
TEST_F(TransferDataTest, AddRateExtendsCutsAndAppendsIntervals) {
    using Interval = std::pair<uint64_t, uint64_t>;
    struct Case {
        const char* name;
        std::vector<Interval> calls;
        std::vector<Interval> ring;
    };
    const Case cases[] = {
        {"same start, shorter: unchanged", {{100, 200}, {100, 150}}, {{100, 200}}},
        {"same start, longer: extended", {{100, 200}, {100, 150}, {100, 250}}, {{100, 250}}},
        {"starts inside: cut, appended", {{100, 200}, {150, 300}}, {{100, 150}, {150, 300}}},
        {"starts after: appended", {{100, 200}, {150, 300}, {400, 500}}, {{100, 150}, {150, 300}, {400, 500}}},
        {"starts at the end: not cut", {{100, 200}, {200, 260}}, {{100, 200}, {200, 260}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record record = bare();
        save(record);
        for (const auto& [start, end] : c.calls) record->addRate(start, end);
        std::vector<Interval> got;
        for (const TransferData::TransferBytes& e : record->rates()) {
            got.emplace_back(e.startTime, e.endTime);
            // New and cut entries have every counter at zero. addRate only records time spans.
            EXPECT_EQ(e.bytesSent + e.dataBytesSent + e.blocksAcked + e.fileReadMicroseconds + e.netSendMicroseconds,
                      0u);
        }
        EXPECT_EQ(got, c.ring);
        // Ring updates never set changed. Activity is not part of what a save must persist.
        EXPECT_FALSE(record->changed());
    }
}

TEST_F(TransferDataTest, AddRateKeepsTheCountersOfAnExtendedEntryAndDropsTheOldestWhenFull) {
    Record record = bare();
    record->addRate(100, 200);
    // rates() returns a mutable ring, which lets the test plant a counter and check that extending
    // the entry keeps it.
    record->rates().back().bytesSent = 1400;
    record->addRate(100, 300);
    ASSERT_EQ(record->rates().size(), 1u);
    EXPECT_EQ(record->rates().back().bytesSent, 1400u);
    EXPECT_EQ(record->rates().back().endTime, 300u);

    // After the single extended entry, capacity more appends make one too many. The oldest (start
    // 100) is dropped, and the front becomes the first appended interval.
    for (uint64_t i = 1; i <= TransferData::kActivityRingCapacity; ++i) record->addRate(1000 * i, 1000 * i + 10);
    ASSERT_EQ(record->rates().size(), TransferData::kActivityRingCapacity);
    // 206 intervals in all: the first went.
    EXPECT_EQ(record->rates().front().startTime, 1000u);
    EXPECT_EQ(record->rates().back().startTime, 1000u * TransferData::kActivityRingCapacity);
}

// The manifests are made from real files, so the sub-transfer parses a real read manifest.
TEST_F(TransferDataTest, SubTransfersComeFromManifestSetsAndAFailedOneLeavesTheRecordAsItWas) {
    const auto manifests = makeManifests({{"a.bin", 300}, {"b.bin", 700}});
    Record record = bare();
    save(record);

    const kz::Response added = record->addSubTransfer(manifests.sets.at(0), kz::TransferFlag_FileData);
    ASSERT_TRUE(added.success()) << added.message();
    EXPECT_EQ(record->size(), 1u);
    EXPECT_TRUE(record->changed());
    EXPECT_EQ(record->transfers()[0]->transferFlags(), uint32_t(kz::TransferFlag_FileData));
    EXPECT_EQ(record->transfers()[0]->checkpointFrequencySeconds(), record->checkpointFrequencySeconds());
    EXPECT_FALSE(record->cancelToken().empty());
    // The record's cancel token is taken from the read manifest of the sub-transfer it added.
    EXPECT_EQ(record->cancelToken(), record->transfers()[0]->getReadManifest().cancelToken());

    save(record);
    // A set whose manifest texts are not manifests must fail with OperationFailed and a message.
    // The record keeps its single sub-transfer and its cleared flag.
    const kz::Response failed = record->addSubTransfer({"not a manifest", "neither"}, kz::TransferFlag_FileData);
    EXPECT_FALSE(failed.success());
    EXPECT_EQ(failed.errorType(), kz::OperationFailed);
    EXPECT_FALSE(failed.message().empty());
    EXPECT_EQ(record->size(), 1u);
    EXPECT_FALSE(record->changed());
}

TEST_F(TransferDataTest, SetSizeReservesWithoutAddingAndRefusesAnImpossibleCount) {
    Record record = bare();
    // setSize only reserves room for sub-transfers. size() counts transfers actually added, so it
    // stays 0.
    record->setSize(8);
    EXPECT_EQ(record->size(), 0u);
    EXPECT_GE(record->transfers().capacity(), 8u);
    save(record);
    // Reserving an impossible count throws std::length_error from the vector. The record is left
    // empty and still unchanged.
    EXPECT_THROW(record->setSize(std::numeric_limits<unsigned long>::max()), std::length_error);
    EXPECT_EQ(record->size(), 0u);
    EXPECT_FALSE(record->changed());
}

TEST_F(TransferDataTest, TheRecordOwnsAndClosesTheLogFileAndIsFreedWithItsLastReference) {
    int fds[2];
    // The log goes to a pipe so the test can observe exactly when the buffered line reaches the
    // other end.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::FILE* log = fdopen(fds[1], "w");
    ASSERT_NE(log, nullptr);
    TransferInfo info = makeInfo();
    info.transferConfiguration.transferLogFile = log;
    Record record = bare(info);
    ASSERT_EQ(record->getTransferLogFile(), log);
    std::fputs("line\n", record->getTransferLogFile());

    // A queue node holds the record like the lane does.
    auto node = std::make_unique<kz::TransferDataNode>();
    node->data = record;
    // The node now holds the only reference, so the record must stay alive.
    record.reset();
    char buffer[16];
    // The pipe's writer is still open: nothing flushed yet and no end.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // The read is non-blocking and returns -1: the line is still in the FILE's buffer, and the
    // write end is open.
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), -1);
    // Dropping the node releases the last reference. Freeing the record closes its log FILE, which
    // flushes "line\n" (5 bytes) and closes the write end.
    node.reset();
    // Closing flushed the line, then the end of the pipe.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, 0), 0);
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 5);
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 0);
    close(fds[0]);
}

// One thread flips the queue state with acq_rel ordering while this thread saves 200 times. Each
// save must succeed whatever state it reads.
TEST_F(TransferDataTest, QueueRequestsFromAnotherThreadMeetTheSaveOfTheSenderThread) {
    Record record = bare();
    std::atomic<bool> stop{false};
    std::thread requester([&] {
        for (int i = 0; !stop.load(); ++i)
            record->setQueueState(i % 2 ? kz::TransferQueueRequested : kz::TransferNotQueued,
                                  std::memory_order_acq_rel);
    });
    for (int i = 0; i < 200; ++i) {
        q7::json::Writer writer;
        EXPECT_TRUE(record->serialize(writer, makeInfo()));
    }
    stop = true;
    requester.join();
    // The last change after the last save is still owed to the file.
    record->setQueueState(kz::TransferQueued);
    EXPECT_TRUE(record->changed());
    EXPECT_EQ(record->queueState(std::memory_order_acquire), kz::TransferQueued);
}

// The request carried no log file, so closing finds none, and the getter stays null.
TEST_F(TransferDataTest, CloseTransferLogFileIsSafeWithoutOne) {
    Record record = bare();
    record->closeTransferLogFile();
    EXPECT_EQ(record->getTransferLogFile(), nullptr);
}

TEST_F(TransferDataTest, HelpersReachTheRecordsDestination) {
    Record record = bare();
    mClock.advanceUs(123);
    // snapshotDestination passes the given time to the record's destination. The snapshot time
    // read back shows the helper reached mDestination.
    kz::XferHelper::snapshotDestination(record, mClock.nowUs());
    kz::SenderDestination::State state;
    mDestination->getStateSnapshot(&state);
    EXPECT_EQ(state.snapshotTime, mClock.nowUs());

    // A lane of the destination with no node of the record: found nowhere.
    auto found = kz::XferHelper::findQueuedTransfer(record);
    ASSERT_TRUE(found.success()) << found.message();
    EXPECT_EQ(found.value(), nullptr);

    record->setLane("no such lane");
    // An unknown lane turns the search into an OperationFailed response rather than a null result.
    found = kz::XferHelper::findQueuedTransfer(record);
    EXPECT_FALSE(found.success());
    EXPECT_EQ(found.errorType(), kz::OperationFailed);
}

} // namespace
