// The arithmetic of a sending address's receive-rate history and of the
// timestamp its acknowledgements echo, on a test clock: how written bytes
// are spread over the intervals, the ring, the rate window and the echo
// rule. The history is read back through the source's diagnostic dump.
#include "server/receiver/receiversource.h"

#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace kz {
namespace {

using tw::test::FakeClock;

constexpr uint32_t kAckTimeStampMaxAdvance = (1u << 24) - 2;

// The history as printRecvRates shows it: the open interval's bytes, then
// the closed intervals oldest first.
struct History {
    uint64_t pending = 0;
    uint64_t intervalStart = 0;
    std::vector<ReceiverSource::RecvInterval> intervals;
    size_t size() const { return intervals.size(); }
    const ReceiverSource::RecvInterval& at(size_t i) const { return intervals.at(i); }
};

History historyOf(const ReceiverSource& source) {
    std::fflush(stdout);
    FILE* capture = std::tmpfile();
    EXPECT_NE(capture, nullptr);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(capture), STDOUT_FILENO);
    source.printRecvRates();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::rewind(capture);
    History history;
    char line[128];
    std::vector<ReceiverSource::RecvInterval> newestFirst;
    while (std::fgets(line, sizeof(line), capture)) {
        ReceiverSource::RecvInterval interval;
        if (std::sscanf(line, "pending: %" SCNu64 " %" SCNu64, &history.pending, &history.intervalStart) == 2)
            continue;
        if (std::sscanf(line, "%" SCNu64 " [%" SCNu64 "-%" SCNu64 "]", &interval.bytes, &interval.start,
                        &interval.end) == 3)
            newestFirst.push_back(interval);
    }
    std::fclose(capture);
    history.intervals.assign(newestFirst.rbegin(), newestFirst.rend());
    return history;
}

const NetAddress kSender(0x7F000001, 4000, NetAddress::kHostOrder);

class ReceiverSourceTest : public ::testing::Test {
protected:
    FakeClock mClock;
    uint64_t now() const { return mClock.nowUs(); }
};

// Bytes written over a span are spread by overlap: the open interval and
// the closed ones each take their share, an interval wholly before the span
// hands the rest to the open interval.
TEST_F(ReceiverSourceTest, BytesAreSpreadOverTheIntervalsTheSpanCovers) {
    struct Case {
        const char* name;
        uint64_t bytes;
        uint64_t spanUs;
        uint64_t expectOpen;
        uint64_t expectNewest;
        uint64_t expectOlder;
    };
    // History: older [t0, t0+20ms), newest [t0+20ms, t0+40ms), then the
    // open interval from t0+40ms; now = t0+50ms.
    const Case cases[] = {
        // 50 bytes/ms: 10 ms open, 20 ms of the newest.
        {"span of 30 ms", 1500, 30'000, 500, 1000, 0},
        // 25 bytes/ms over 40 ms: open 250, newest 500, the older interval
        // its last 9.999 ms: 249 (the byte lost to rounding is dropped).
        {"span reaching into the older interval", 1000, 40'000, 250, 500, 249},
        // Within the open interval alone.
        {"span of 5 ms", 700, 5'000, 700, 0, 0},
        // 19 bytes/ms (rounded down) over the whole history; what rounding
        // leaves finds no older interval and is dropped.
        {"span of 50 ms with a remainder", 999, 50'000, 190, 380, 379},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ReceiverSource source(kSender, clock);
        clock.advanceUs(20'001);
        source.serviceBytesReceived(clock.nowUs());
        clock.advanceUs(20'001);
        source.serviceBytesReceived(clock.nowUs());
        ASSERT_EQ(historyOf(source).size(), 2u);
        clock.advanceUs(10'000);
        source.bytesReceived(c.bytes, clock.nowUs(), clock.nowUs() - c.spanUs);
        const History history = historyOf(source);
        EXPECT_EQ(history.pending, c.expectOpen);
        EXPECT_EQ(history.at(1).bytes, c.expectNewest);
        EXPECT_EQ(history.at(0).bytes, c.expectOlder);
    }
}

TEST_F(ReceiverSourceTest, IntervalsCloseAfterTenMillisecondsAndTheRingKeepsFiveHundred) {
    ReceiverSource source(kSender, mClock);
    mClock.advanceUs(10'000);
    source.serviceBytesReceived(now());
    EXPECT_EQ(historyOf(source).size(), 0u) << "exactly 10 ms does not close it";
    for (int i = 0; i < 600; ++i) {
        mClock.advanceUs(10'001);
        source.bytesReceived(uint64_t(i), now(), now());
    }
    mClock.advanceUs(10'001);
    source.serviceBytesReceived(now());
    const History history = historyOf(source);
    ASSERT_EQ(history.size(), ReceiverSource::kHistorySize);
    // The newest holds the last bytes; the oldest kept is number 100.
    EXPECT_EQ(history.at(ReceiverSource::kHistorySize - 1).bytes, 599u);
    EXPECT_EQ(history.at(0).bytes, 100u);
    EXPECT_EQ(history.at(0).end, history.at(1).start) << "intervals touch";
}

TEST_F(ReceiverSourceTest, RateCoversTheLastTwoAndAHalfSeconds) {
    {
        ReceiverSource source(kSender, mClock);
        mClock.advanceUs(400'000);
        const ReceiverSource::Rate rate = source.aveRecvRate();
        EXPECT_EQ(rate.bytes, 0u);
        EXPECT_EQ(rate.micros, 400'000u);
        EXPECT_EQ(rate.rate, 0.0f);
        mClock.advanceUs(2'100'001);
        EXPECT_EQ(source.aveRecvRate().micros, 0u) << "no loop for 2.5 s: Rate(0, 0)";
    }
    {
        // 1,000,000 bytes in the first second: the divisor stays 2.5 s.
        ReceiverSource source(kSender, mClock);
        const uint64_t start = now();
        mClock.advanceUs(1'000'000);
        source.bytesReceived(1'000'000, now(), start);
        const ReceiverSource::Rate rate = source.aveRecvRate();
        EXPECT_EQ(rate.bytes, 1'000'000u);
        EXPECT_EQ(rate.micros, 1'000'000u);
        EXPECT_FLOAT_EQ(rate.rate, 400'000.0f);
    }
    {
        // An interval straddling the window's start counts by its share
        // inside: 1 s long, 0.25 s of it inside, 4000 bytes -> 1000.
        ReceiverSource source(kSender, mClock);
        mClock.advanceUs(5'000);
        source.bytesReceived(4000, now(), now() - 5'000);
        EXPECT_EQ(historyOf(source).pending, 4000u);
        mClock.advanceUs(995'000);
        source.serviceBytesReceived(now()); // closes the first second
        mClock.advanceUs(2'250'000);
        source.serviceBytesReceived(now());
        const ReceiverSource::Rate rate = source.aveRecvRate();
        EXPECT_EQ(rate.micros, 2'500'000u);
        EXPECT_EQ(rate.bytes, 1000u);
    }
}

TEST_F(ReceiverSourceTest, EchoedTimestampNeverGoesBackUnlessStale) {
    ReceiverSource source(kSender, mClock);
    source.setAckTimeStamp(5000, now());
    EXPECT_EQ(source.ackTimeStamp(), 5000u) << "the first stamp replaces the initial one";
    source.setAckTimeStamp(4000, now());
    EXPECT_EQ(source.ackTimeStamp(), 5000u) << "older";
    source.setAckTimeStamp(5000 + kAckTimeStampMaxAdvance, now());
    EXPECT_EQ(source.ackTimeStamp(), 5000u + kAckTimeStampMaxAdvance);
    source.setAckTimeStamp(5000, now());
    EXPECT_EQ(source.ackTimeStamp(), 5000u + kAckTimeStampMaxAdvance) << "older";

    // Wrapping past 2^32 is still newer.
    ReceiverSource wrapping(kSender, mClock);
    wrapping.setAckTimeStamp(0xFFFFFF00u, now());
    wrapping.setAckTimeStamp(0x10, now());
    EXPECT_EQ(wrapping.ackTimeStamp(), 0x10u);
    wrapping.setAckTimeStamp(0x10 + kAckTimeStampMaxAdvance + 1, now());
    EXPECT_EQ(wrapping.ackTimeStamp(), 0x10u) << "too far ahead counts as older";
    mClock.advanceUs(20'000'000);
    wrapping.setAckTimeStamp(3, now());
    EXPECT_EQ(wrapping.ackTimeStamp(), 0x10u) << "20 s is not yet stale";
    mClock.advanceUs(1);
    wrapping.setAckTimeStamp(3, now());
    EXPECT_EQ(wrapping.ackTimeStamp(), 3u);
}

} // namespace
} // namespace kz
