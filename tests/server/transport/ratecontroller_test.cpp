#include "server/transport/ratecontroller.h"

#include "tests/support/FakeClock.h"
#include "tests/support/LinkSimulator.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Counts every allocation of the test program, so a test can show that the
// controller's packet-loop calls allocate nothing.
namespace {
std::atomic<uint64_t> gAllocations{0};
}

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// GCC pairs the replaced operator new with free() and warns; the pair is ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kz {
namespace {

using tw::test::DebugCapture;
using tw::test::FakeClock;

// A controller on a fake clock, with helpers that act as its sender does.
class Harness {
public:
    explicit Harness(uint64_t t0 = 500000000) : clock(t0) {
        rc.setClock(clock);
        rc.start(t0);
    }

    void advance(uint64_t us) { clock.advanceUs(us); }
    // One pass that sent bytes over the last us microseconds.
    void pass(uint64_t us, uint32_t bytes) {
        const uint64_t start = clock.nowUs();
        advance(us);
        rc.bytesSent(start, clock.nowUs(), bytes);
    }
    // Passes of 10 ms at a steady rate for the given time.
    void sendFor(uint64_t us, float rate) {
        for (uint64_t done = 0; done < us; done += 10000) pass(10000, static_cast<uint32_t>(rate / 100));
    }
    // A rate acknowledgement for data sent ageUs ago.
    void ack(float recv, float cap = -1, uint64_t ageUs = 50000) {
        rc.ackRecv(clock.nowUs(), static_cast<uint32_t>(clock.nowUs() - ageUs - rc.mStartTime), recv, cap);
    }
    // Ends the start phase with one acknowledgement.
    void leaveStartPhase(float cap = -1) {
        ack(100000, cap);
        rc.updateSendRate(true);
        ASSERT_FALSE(rc.mStarting);
    }

    FakeClock clock;
    RateController rc;
};

std::vector<std::string> linesWith(const DebugCapture& capture, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& text : capture.texts())
        if (text.find(part) != std::string::npos) out.push_back(text);
    return out;
}

TEST(RateControllerBounds, SettersKeepMinimumAndMaximumApart) {
    RateController rc;
    rc.setSendRateMin(1000);
    EXPECT_EQ(3000.0f, rc.sendRateMin());
    rc.setSendRateMin(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(3000.0f, rc.sendRateMin());

    rc.setSendRate(1e6f); // in the start phase: only the resume rate
    rc.mStarting = false;
    rc.setSendRate(1e6f);
    rc.setSendRateMin(20000);
    rc.setSendRateMax(10000);
    EXPECT_EQ(10000.0f, rc.sendRateMax());
    EXPECT_EQ(10000.0f, rc.sendRateMin());
    EXPECT_EQ(10000.0f, rc.sendRate());

    rc.setSendRateMax(1000);
    EXPECT_EQ(3000.0f, rc.sendRateMax());
    rc.setSendRateMin(50000);
    EXPECT_EQ(50000.0f, rc.sendRateMax());
    EXPECT_EQ(50000.0f, rc.sendRate());
}

TEST(RateControllerBounds, LimitAndCapWinOverTheMinimum) {
    struct Case {
        float limit;
        float cap;
        float proposed;
        float expected;
    };
    const Case cases[] = {
        {-1, -1, 1000, 3000},      // the minimum
        {-1, -1, 5e9f, 2.5e9f},    // the maximum
        {1000, -1, 1e6f, 1000},    // a limit below the minimum
        {-1, 1000, 1e6f, 1000},    // a cap below the minimum
        {50000, 20000, 1e6f, 20000},
        {20000, 50000, 1e6f, 20000},
        {-1, 0, 1e6f, 0},
        {-1, -1, std::numeric_limits<float>::quiet_NaN(), 3000},
        {-1, std::numeric_limits<float>::infinity(), 1e6f, 1e6f},
    };
    for (const Case& c : cases) {
        RateController rc;
        rc.setSendRateLimit(c.limit);
        rc.mBandwidthCap = c.cap;
        rc.setSendRateInternal(c.proposed);
        EXPECT_EQ(c.expected, rc.sendRate()) << c.limit << " " << c.cap << " " << c.proposed;
    }
}

TEST(RateControllerBounds, DisabledControlIgnoresLimitAndCap) {
    Harness h;
    h.leaveStartPhase(5000);
    h.rc.setEnabled(false);
    h.rc.setSendRateLimit(4000);
    h.rc.setSendRate(500000);
    EXPECT_EQ(500000.0f, h.rc.sendRate());
    h.rc.setSendRate(1);
    EXPECT_EQ(3000.0f, h.rc.sendRate());
    h.rc.setSendRate(500000);

    DebugCapture capture(q7::Debug::INFO);
    for (int i = 0; i < 10; ++i) {
        h.advance(500000);
        h.ack(1000, 1000);
        h.rc.updateSendRate(true);
    }
    EXPECT_EQ(500000.0f, h.rc.sendRate());
    // Logged at most once per 800 ms.
    EXPECT_EQ(5u, linesWith(capture, "Rate controller disabled: target send: 4.00; recv: 0.01").size());
}

TEST(RateControllerStartPhase, ResumesAtTheRecordedRateAfterTheFirstAcknowledgement) {
    struct Case {
        const char* name;
        uint64_t t0;       // below one minute the restart times wrap
        float setRate;     // < 0: none
        float cap;
        float rate;
        float stepFactor;
        const char* log;
    };
    const Case cases[] = {
        {"set rate above the start rate", 500000000, 2e6f, -1, 2e6f, 0.01f,
         "Resetting send rate based on new bandwidth cap: -1.00\n"},
        {"clock below a minute", 1000, 2e6f, -1, 2e6f, 0.01f,
         "Resetting send rate based on new bandwidth cap: -1.00\n"},
        {"start rate", 500000000, -1, -1, 1250000, 0.16f, "Resetting send rate based on new bandwidth cap: -1.00\n"},
        {"acknowledged cap", 500000000, 2e6f, 1e6f, 1e6f, 0.01f,
         "Resetting send rate based on new bandwidth cap: 8.00\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.t0);
        EXPECT_EQ(3000.0f, h.rc.sendRate());
        if (c.setRate >= 0) h.rc.setSendRate(c.setRate);
        EXPECT_EQ(3000.0f, h.rc.sendRate());
        // Without a rate acknowledgement the start phase holds.
        h.advance(2000000);
        h.rc.keepAliveAckRecv(h.clock.nowUs());
        h.rc.updateSendRate(true);
        EXPECT_TRUE(h.rc.mStarting);
        EXPECT_EQ(3000.0f, h.rc.sendRate());

        DebugCapture capture(q7::Debug::INFO);
        h.ack(50000, c.cap);
        h.rc.updateSendRate(true);
        EXPECT_FALSE(h.rc.mStarting);
        EXPECT_EQ(c.rate, h.rc.sendRate());
        EXPECT_EQ(c.stepFactor, h.rc.mStepFactor);
        EXPECT_EQ(std::vector<std::string>{c.log}, capture.texts());

        // The first evaluation is due at once; the clock wrap must not
        // delay it or fire the one-minute time-out.
        h.sendFor(1000000, c.rate);
        h.ack(c.rate);
        h.rc.updateSendRate(true);
        EXPECT_FALSE(h.rc.mStarting);
        EXPECT_EQ(0u, h.rc.mAcksSinceUpdate);
        EXPECT_EQ(h.clock.nowUs(), h.rc.mLastUpdateTime);
    }
}

TEST(RateControllerStartPhase, LimitBelowTheStartRateHoldsDuringTheStartPhase) {
    RateController rc;
    rc.setSendRateLimit(1000);
    rc.start(100);
    EXPECT_EQ(1000.0f, rc.sendRate());
}

TEST(RateControllerEvaluation, TwoCallsHalfASecondApartEvaluateOnceButBothApplyTheCap) {
    Harness h;
    h.rc.setSendRate(1e6f);
    h.leaveStartPhase();
    h.sendFor(1000000, 1e6f);
    h.ack(1e6f);

    DebugCapture capture(q7::Debug::INFO);
    h.rc.updateSendRate(true);
    const float evaluated = h.rc.sendRate();
    EXPECT_EQ(1u, capture.texts().size());

    h.sendFor(500000, evaluated);
    h.ack(1e6f, 200000);
    h.rc.updateSendRate(true);
    EXPECT_EQ(1u, capture.texts().size()); // no second evaluation
    EXPECT_EQ(200000.0f, h.rc.sendRate()); // but the cap applies at once
}

TEST(RateControllerEvaluation, EvaluationLogShowsReasonRatesAndTimes) {
    Harness h;
    h.rc.setSendRate(1e6f);
    h.leaveStartPhase();
    h.sendFor(2500000, 1e6f);
    h.ack(1e6f, -1, 0);
    DebugCapture capture(q7::Debug::INFO);
    h.rc.updateSendRate(true);
    ASSERT_EQ(1u, capture.texts().size());
    // No decrease was ever made, so the first evaluation after the start
    // phase may not grow exponentially (its decrease and update times are the
    // same minute-old moment); the probe applies: 1.005 x 1e6, then the 1.2
    // step limit does not bind.
    char expected[512];
    snprintf(expected, sizeof expected,
             "Rate change (Mbit): probe increase: 8.00->8.04; curr send: 8.00; hist send: 8.00; recv: 8.00; "
             "max: 20000.00; limit: -0.00; cap: -0.00; time: %8.8x [%8.8x]\n",
             static_cast<unsigned>(h.clock.nowUs() - h.rc.mStartTime), static_cast<unsigned>(h.rc.mAckSendTime));
    EXPECT_EQ(expected, capture.texts()[0]);
    EXPECT_EQ(1005000.0f, h.rc.sendRate());

    // Second evaluation: the exponential increase with s = 0.16 (the resumed
    // rate was below the start rate); algorithm 4 lets s grow to 0.25.
    h.sendFor(1000000, 1005000);
    h.ack(1005000, -1, 0);
    capture.clear();
    h.rc.updateSendRate(true);
    ASSERT_EQ(1u, linesWith(capture, ": exp increase: 8.04->9.33;").size());
    EXPECT_EQ(0.25f, h.rc.mStepFactor);
    EXPECT_NEAR(1165800, h.rc.sendRate(), 1);
}

TEST(RateControllerAcknowledgements, SilenceHalvesTheRateOnlyWhileSending) {
    Harness h;
    h.rc.setSendRate(800000);
    h.leaveStartPhase();
    EXPECT_EQ(800000.0f, h.rc.sendRate());

    DebugCapture capture(q7::Debug::INFO);
    // Not sending: silence changes nothing until the one-minute restart.
    for (int i = 0; i < 59; ++i) {
        h.advance(1000000);
        h.rc.updateSendRate(false);
    }
    EXPECT_EQ(800000.0f, h.rc.sendRate());
    EXPECT_TRUE(capture.texts().empty());
    h.advance(1000001);
    h.rc.updateSendRate(false);
    EXPECT_EQ(std::vector<std::string>{"Bandwidth cap timeout. Resetting send rate.\n"}, capture.texts());
    EXPECT_TRUE(h.rc.mStarting);
    EXPECT_EQ(3000.0f, h.rc.sendRate());
    EXPECT_EQ(800000.0f, h.rc.mResumeSendRate);

    // Sending: after 4 s the rate halves at every evaluation, down to 3000.
    h.leaveStartPhase();
    capture.clear();
    std::vector<float> rates;
    for (int i = 0; i < 20; ++i) {
        h.advance(900000);
        h.rc.updateSendRate(true);
        rates.push_back(h.rc.sendRate());
    }
    EXPECT_EQ(800000.0f, rates[3]); // 3.6 s
    EXPECT_EQ(400000.0f, rates[4]); // 4.5 s
    EXPECT_EQ(200000.0f, rates[5]);
    EXPECT_EQ(3000.0f, rates.back());
    EXPECT_EQ(0.01f, h.rc.mStepFactor);
    EXPECT_EQ(16u, h.rc.mNoAckUpdates);
    EXPECT_EQ("Rate change (Mbit): no acks in 4.50 seconds: 6.40->3.20; curr send: 0.00\n", capture.texts().at(0));
}

TEST(RateControllerAcknowledgements, IdleSenderHoldsTheNoAcknowledgementClock) {
    Harness h;
    h.rc.setSendRate(800000);
    h.leaveStartPhase();
    // Empty passes for 10 s: no acknowledgement is expected, so no halving.
    for (int i = 0; i < 1000; ++i) {
        h.pass(10000, 0);
        h.rc.updateSendRate(true);
    }
    EXPECT_EQ(800000.0f, h.rc.sendRate());
}

TEST(RateControllerAcknowledgements, ReceiverRestartRestartsOnce) {
    Harness h;
    h.rc.setSendRate(2e6f);
    DebugCapture capture(q7::Debug::INFO);
    h.rc.setInstanceId(7);
    h.leaveStartPhase();
    for (int i = 0; i < 5; ++i) {
        h.rc.setInstanceId(7);
        h.advance(10000);
        h.rc.updateSendRate(true);
    }
    EXPECT_FALSE(h.rc.mStarting);
    EXPECT_TRUE(linesWith(capture, "restarted").empty());

    h.rc.setSendRate(4e6f);
    h.rc.setInstanceId(8);
    h.rc.updateSendRate(true);
    EXPECT_EQ(1u, linesWith(capture, "Destination server restarted. Resetting send rate.\n").size());
    EXPECT_TRUE(h.rc.mStarting);
    EXPECT_EQ(3000.0f, h.rc.sendRate());
    EXPECT_EQ(h.rc.mStartSendRate, h.rc.mResumeSendRate);
    // The first id after the restart is only recorded.
    h.rc.setInstanceId(8);
    h.rc.updateSendRate(true);
    h.rc.setInstanceId(8);
    h.rc.updateSendRate(true);
    EXPECT_EQ(1u, linesWith(capture, "restarted").size());
}

TEST(RateControllerAcknowledgements, CapOfZeroStopsAndAPositiveCapRestartsSending) {
    Harness h;
    h.rc.setSendRate(1e6f);
    h.leaveStartPhase();
    h.advance(10000);
    h.ack(0, 0);
    h.rc.updateSendRate(true);
    EXPECT_EQ(0.0f, h.rc.sendRate());
    // Nothing is sent at rate 0, so nothing evaluates; acknowledgements keep
    // coming from the receiver.
    for (int i = 0; i < 5; ++i) {
        h.pass(10000, 0);
        h.advance(1000000);
        h.ack(0, 0);
        h.rc.updateSendRate(true);
        EXPECT_EQ(0.0f, h.rc.sendRate());
    }
    h.advance(10000);
    h.ack(0, 50000);
    h.rc.updateSendRate(true);
    EXPECT_EQ(3000.0f, h.rc.sendRate());

    // A peer's cap that is not a number is no cap.
    h.ack(0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(-1.0f, h.rc.mBandwidthCap);
}

TEST(RateControllerAcknowledgements, LimitBelowTheMinimumBoundsTheRate) {
    Harness h;
    h.rc.setSendRate(1e6f);
    h.leaveStartPhase();
    h.rc.setSendRateLimit(1000);
    h.sendFor(1000000, 1e6f);
    h.ack(1e6f);
    h.rc.updateSendRate(true);
    EXPECT_EQ(1000.0f, h.rc.sendRate());
    // Raising the limit lifts a rate stuck below the minimum at once.
    h.rc.setSendRateLimit(1e6f);
    h.advance(10000);
    h.rc.updateSendRate(true);
    EXPECT_EQ(3000.0f, h.rc.sendRate());
}

TEST(RateControllerAverages, CurrentAverage) {
    Harness h;
    // Within 300 ms of the first entry the rate is 0 even though bytes left.
    h.pass(100000, 100000);
    h.advance(100000);
    EXPECT_EQ(0.0f, h.rc.currentAveSendRate().rate);
    EXPECT_EQ(100000u, h.rc.currentAveSendRate().bytes);

    // 1,000,000 bytes within the last second: 400,000 bytes/s.
    Harness g;
    for (int i = 0; i < 10; ++i) g.pass(100000, 100000);
    auto ave = g.rc.currentAveSendRate();
    EXPECT_EQ(1000000u, ave.bytes);
    EXPECT_EQ(1000000u, ave.duration);
    EXPECT_EQ(400000.0f, ave.rate);

    // A pass that straddles the window start counts with its part inside.
    Harness s;
    s.pass(1000000, 1000000); // [0, 1 s]
    s.pass(2000000, 2000000); // [1 s, 3 s]
    ave = s.rc.currentAveSendRate(); // window [0.5 s, 3 s]
    EXPECT_EQ(2500000u, ave.bytes);
    EXPECT_EQ(2500000u, ave.duration);
    EXPECT_EQ(1000000.0f, ave.rate);
}

TEST(RateControllerAverages, HistoricalAverageAtEchoedTimes) {
    Harness h;
    const uint32_t base = static_cast<uint32_t>(h.clock.nowUs() - h.rc.mStartTime);
    EXPECT_EQ(0u, h.rc.histAveSendRate(base).bytes); // empty history
    h.pass(1000000, 1000000); // [0, 1 s]
    h.pass(0, 5000);          // zero-length pass at 1 s
    h.pass(2000000, 2000000); // [1 s, 3 s]
    struct Case {
        int64_t atUs; // relative to the first pass's start
        uint64_t bytes;
        uint32_t duration;
    };
    const Case cases[] = {
        {-1, 0, 0},                        // before the history
        {0, 0, 0},                         // the first pass started here: nothing of it yet
        {500000, 500000, 500000},          // half the first pass
        {1000000, 1005000, 1000000},       // the first pass and the zero-length one
        {2000000, 2005000, 2000000},       // half the last pass
        {3000000, 2505000, 2500000},       // straddling: half the first pass
        {4000000, 1500000, 2500000},       // last pass only, partly
        {100000000, 0, 2500000},           // long after: no overlap, nothing negative
        {-100000000, 0, 0},                // long before
    };
    for (const Case& c : cases) {
        const auto ave = h.rc.histAveSendRate(static_cast<uint32_t>(base + c.atUs));
        EXPECT_EQ(c.bytes, ave.bytes) << c.atUs;
        EXPECT_EQ(c.duration, ave.duration) << c.atUs;
        EXPECT_TRUE(std::isfinite(ave.rate) && ave.rate >= 0) << c.atUs;
    }
}

TEST(RateControllerAverages, EveryEchoedTimestampGivesAFiniteNonNegativeAverage) {
    Harness h;
    for (int i = 0; i < 400; ++i) {
        h.pass(i % 7 == 0 ? 0 : 9000, static_cast<uint32_t>(i * 37));
        h.advance(i % 5 == 0 ? 3000 : 0);
    }
    uint32_t t = 0;
    for (int i = 0; i < 200000; ++i) {
        t = t * 1664525u + 1013904223u;
        const auto ave = h.rc.histAveSendRate(t);
        ASSERT_TRUE(std::isfinite(ave.rate) && ave.rate >= 0 && ave.duration <= 2500000) << t;
    }
}

TEST(RateControllerAverages, HistoryNeverSpansHalfAWrap) {
    Harness h;
    h.pass(10000, 1000);
    h.advance(uint64_t{1} << 31);
    h.pass(10000, 2000);
    ASSERT_EQ(1u, h.rc.mSendHistory.size());
    EXPECT_EQ(2000u, h.rc.mSendHistory.back().bytes);
    // After a full 2^32 us wrap the newest pass is found again.
    Harness w;
    w.advance((uint64_t{1} << 32) - 1000000);
    for (int i = 0; i < 300; ++i) w.pass(10000, 10000);
    const uint32_t t = static_cast<uint32_t>(w.clock.nowUs() - w.rc.mStartTime);
    EXPECT_EQ(1000000.0f, w.rc.histAveSendRate(t).rate);
    EXPECT_EQ(1000000.0f, w.rc.currentAveSendRate().rate);
}

TEST(RateControllerMaxRateBuffer, SlotsFollowTheSecondOfSending) {
    Harness h;
    h.sendFor(3000000, 1e6f);
    h.rc.updateMaxRateBuffer(h.clock.nowUs());
    const size_t slots = h.rc.mMaxRateBuffer.size();
    ASSERT_GE(slots, 3u);

    h.ack(900000, -1, 1500000); // data of the second before last
    const uint64_t sentSecond = (h.clock.nowUs() - 1500000) / 1000000;
    const size_t index = h.rc.mMaxRateSecond - sentSecond;
    EXPECT_EQ(900000.0f, h.rc.mMaxRateBuffer[index].recvRate);
    // The send rate of the 2.5 s before the data left: 1.5 s of history.
    EXPECT_EQ(600000.0f, h.rc.mMaxRateBuffer[index].sendRate);

    h.ack(800000, -1, 1500000); // lower: no change
    EXPECT_EQ(900000.0f, h.rc.mMaxRateBuffer[index].recvRate);

    // Older than the ring: nothing changes.
    std::vector<float> before;
    for (const auto& slot : h.rc.mMaxRateBuffer) before.push_back(slot.recvRate);
    h.ack(5e6f, -1, 20000000);
    std::vector<float> after;
    for (const auto& slot : h.rc.mMaxRateBuffer) after.push_back(slot.recvRate);
    EXPECT_EQ(before, after);

    // 2^32 us after the start, reports still land in the current second.
    Harness w;
    w.advance((uint64_t{1} << 32) + 10000000);
    w.sendFor(1000000, 1e6f);
    w.ack(700000, -1, 100000);
    w.rc.updateMaxRateBuffer(w.clock.nowUs());
    const uint64_t second = (w.clock.nowUs() - 100000) / 1000000;
    ASSERT_LE(w.rc.mMaxRateSecond - second, 1u);
    EXPECT_EQ(700000.0f, w.rc.mMaxRateBuffer[w.rc.mMaxRateSecond - second].recvRate);
}

TEST(RateControllerMaxRateBuffer, TrendNeedsFiveSlotsAndFourQualifyingSamples) {
    RateController rc;
    rc.mMaxRateBuffer.clear();
    const float mb = 1000000.0f;
    rc.mMaxRateBuffer.push_back({4 * mb, 3.9f * mb});
    rc.mMaxRateBuffer.push_back({3 * mb, 2.9f * mb});
    rc.mMaxRateBuffer.push_back({2 * mb, 1.9f * mb});
    rc.mMaxRateBuffer.push_back({1 * mb, 0.9f * mb});
    RateController::HistoryData data{};
    EXPECT_FALSE(rc.collectHistoryData(&data)); // four slots only
    rc.mMaxRateBuffer.push_back({0, 0});
    ASSERT_TRUE(rc.collectHistoryData(&data));
    EXPECT_NEAR(1e6, data.recvSlope, 1);
    EXPECT_NEAR(1e6, data.sendSlope, 1);
    EXPECT_EQ(3.9f * mb, data.recvMax);
    EXPECT_EQ(0.9f * mb, data.recvMin);
    EXPECT_EQ(4 * mb, data.sendMax);
    EXPECT_EQ(1 * mb, data.sendMin);

    // A slot whose receiver reports more than was sent never counts.
    rc.mMaxRateBuffer[1].recvRate = 3.5f * mb;
    EXPECT_FALSE(rc.collectHistoryData(&data));
}

// A controller poised for one evaluation: the algorithms read these members.
struct AlgorithmCase {
    const char* name;
    float rate;
    float s;
    bool recentDecrease;   // a decrease less than 2.5 s ago
    bool decreasedLastTime; // the previous evaluation decreased
    int trend;             // 0 none, 1 rising offset, 2 rising with a swinging send rate
    bool reinit;
    float hist, cur, recv;
    // Expectations per algorithm 0..4.
    float proposed[5];
    const char* reason[5];
    float sAfter[5];
};

void prepare(RateController& rc, const AlgorithmCase& c, uint64_t now) {
    rc.mStarting = false;
    rc.mSendRate = c.rate;
    rc.mStepFactor = c.s;
    // The previous evaluation was 1 s ago; a decrease was made within 2.5 s,
    // at the previous evaluation (3 s ago), or long ago.
    rc.mLastUpdateTime = now - 1000000;
    rc.mLastDecreaseTime = now - 10000000;
    if (c.recentDecrease) rc.mLastDecreaseTime = now - 1000000 + 1;
    if (c.decreasedLastTime) {
        rc.mLastUpdateTime = now - 3000000;
        rc.mLastDecreaseTime = rc.mLastUpdateTime;
    }
    rc.mNoAckUpdates = c.reinit ? 3 : 0;
    rc.mLastAckUpdateTime = c.reinit ? now - 61000000 : now - 1000000;
    rc.mMaxRateBuffer.clear();
    const float mb = 1000000.0f;
    if (c.trend == 1) {
        rc.mMaxRateBuffer.push_back({4 * mb, 3.9f * mb});
        rc.mMaxRateBuffer.push_back({3 * mb, 2.9f * mb});
        rc.mMaxRateBuffer.push_back({2 * mb, 1.9f * mb});
        rc.mMaxRateBuffer.push_back({1 * mb, 0.9f * mb});
        rc.mMaxRateBuffer.push_back({0, 0});
    } else if (c.trend == 2) {
        rc.mMaxRateBuffer.push_back({4 * mb, 2.0f * mb});
        rc.mMaxRateBuffer.push_back({3 * mb, 1.9f * mb});
        rc.mMaxRateBuffer.push_back({2 * mb, 1.8f * mb});
        rc.mMaxRateBuffer.push_back({1 * mb, 0.9f * mb});
        rc.mMaxRateBuffer.push_back({0, 0});
    } else {
        rc.mMaxRateBuffer.push_back({0, 0});
    }
}

TEST(RateControllerAlgorithms, ProposalsReasonsAndStepFactors) {
    const char* none = "none";
    const char* slow = "recv slow";
    const char* exp = "exp increase";
    const char* probe = "probe increase";
    const char* fast = "offset exp increase (fast)";
    const AlgorithmCase cases[] = {
        {"6 % gap is a slow receiver", 1200, 0.16f, true, false, 0, false, 1000, 1000, 940,
         {985, 985, 985, 985, 985}, {slow, slow, slow, slow, slow}, {0.01f, 0.01f, 0.01f, 0.01f, 0.01f}},
        {"exactly 5 % is not slow", 1200, 0.01f, false, false, 0, false, 1000, 1000, 950,
         {2700, 2700, 2700, 2700, 2700}, {exp, exp, exp, exp, exp}, {0.02f, 0.02f, 0.02f, 0.02f, 0.02f}},
        {"rate below recv keeps the rate", 1000, 0.16f, false, false, 0, false, 3000, 3000, 2000,
         {1000, 1000, 1000, 1000, 1000}, {none, none, none, none, none}, {0.01f, 0.01f, 0.01f, 0.01f, 0.01f}},
        {"decrease at the previous evaluation blocks exp", 1200000, 0.16f, false, true, 0, false, 1e6f, 1e6f,
         990000, {1201500, 1201500, 1201500, 1201500, 1201500}, {probe, probe, probe, probe, probe},
         {0.16f, 0.16f, 0.16f, 0.16f, 0.16f}},
        {"small rate: the 1500 floor", 10000, 0.01f, false, false, 0, false, 10000, 10000, 10000,
         {11500, 11500, 11500, 11500, 11500}, {exp, exp, exp, exp, exp}, {0.02f, 0.02f, 0.02f, 0.02f, 0.02f}},
        {"exp uses s from before the step", 1e7f, 0.16f, false, false, 0, false, 1e7f, 1e7f, 1e7f,
         {11600000, 11600000, 11600000, 11600000, 11600000}, {exp, exp, exp, exp, exp},
         {0.16f, 0.16f, 0.16f, 0.16f, 0.25f}},
        {"probe within 2.5 s of a decrease", 1200000, 0.16f, true, false, 0, false, 1e6f, 1e6f, 990000,
         {1201500, 1201500, 1201500, 1201500, 1201500}, {probe, probe, probe, probe, probe},
         {0.16f, 0.16f, 0.16f, 0.16f, 0.16f}},
        {"trend at s = 0.16: algorithm 4 slows down", 2.5e6f, 0.16f, true, false, 1, false, 2e6f, 2e6f, 1.8e6f,
         {1.95e6f, 2.9e6f, 2.9e6f, 2.9e6f, 1.95e6f}, {slow, "offset exp increase", fast, fast, slow},
         {0.01f, 0.16f, 0.16f, 0.16f, 0.01f}},
        {"trend at s = 0.08", 2.5e6f, 0.08f, true, false, 1, false, 2e6f, 2e6f, 1.8e6f,
         {1.95e6f, 2.7e6f, 2.7e6f, 2.7e6f, 2.7e6f}, {slow, "offset exp increase", fast, fast, fast},
         {0.01f, 0.144f, 0.16f, 0.16f, 0.12f}},
        {"send rate swung more than what arrived", 2.5e6f, 0.08f, true, false, 2, false, 2e6f, 2e6f, 1.8e6f,
         {1.95e6f, 2.7e6f, 2512500, 2512500, 2512500},
         {slow, "offset exp increase", "offset exp increase (slow)", "offset exp increase (slow)",
          "offset exp increase (slow)"},
         {0.01f, 0.144f, 0.01f, 0.01f, 0.01f}},
        {"re-initialisation raises to the start rate", 100000, 0.01f, true, false, 0, true, 100000, 100000, 200000,
         {1250000, 1250000, 1250000, 1250000, 1250000}, {"reinit", "reinit", "reinit", "reinit", "reinit"},
         {0.16f, 0.16f, 0.16f, 0.16f, 0.16f}},
    };
    const uint64_t now = 900000000;
    for (const AlgorithmCase& c : cases) {
        for (uint32_t algorithm = 0; algorithm <= 4; ++algorithm) {
            SCOPED_TRACE(std::string(c.name) + ", algorithm " + std::to_string(algorithm));
            RateController rc;
            rc.setAlgorithm(algorithm);
            prepare(rc, c, now);
            const char* reason = RateController::kReasonNone;
            const float proposed = rc.calculateNewSendRate(c.hist, c.cur, c.recv, now, &reason);
            EXPECT_FLOAT_EQ(c.proposed[algorithm], proposed);
            EXPECT_STREQ(c.reason[algorithm], reason);
            EXPECT_FLOAT_EQ(c.sAfter[algorithm], rc.mStepFactor);
        }
    }
    RateController rc;
    EXPECT_FALSE(rc.setAlgorithm(5));
    EXPECT_EQ(4u, rc.getAlgorithm());
}

using tw::test::LinkSimulator;

double secondsAverage(const LinkSimulator& sim, size_t from, size_t to,
                      double (*value)(const LinkSimulator::SecondStats&)) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += value(sim.perSecond().at(i));
    return sum / static_cast<double>(to - from);
}

TEST(RateControllerSimulator, FixedRateBelowCapacityQueuesOnlyWithinABurst) {
    DebugCapture quiet(0);
    LinkSimulator::Config config;
    config.controlEnabled = false;
    config.fixedRate = 62.5e6f; // 500 Mbit/s into 1 Gbit/s
    // The first pass sends 5 MiB at once (2.5 s of rate, capped), which
    // overflows the queue; the hand-worked figures start after it.
    config.steadyFromSec = 1;
    LinkSimulator sim(config);
    sim.runFor(10);
    EXPECT_GT(sim.perSecond().at(0).tailDrops, 0u);
    for (size_t i = 1; i < 10; ++i) EXPECT_EQ(0u, sim.perSecond().at(i).tailDrops) << i;
    EXPECT_EQ(0u, sim.randomDrops());
    const double delivered = secondsAverage(sim, 2, 9, [](const auto& s) { return double(s.deliveredBytes); });
    EXPECT_NEAR(62.5e6, delivered, 62.5e6 * 0.005);
    // A pass of 11 ms leaves as one 687.5 kB burst at 10 Gbit/s; its last
    // datagram waits while the 1 Gbit/s link drains the 572 before it:
    // 572 x (9.6 - 0.96) us = 4.94 ms. The queue is empty between passes.
    EXPECT_NEAR(4.94, sim.maxQueueDelayNs() / 1e6, 0.02);
    EXPECT_NEAR(4.94 / 2, sim.meanQueueDelayMs(), 0.05);
}

TEST(RateControllerSimulator, FixedRateAboveCapacityRunsAtTheLinkRateAndTailDrops) {
    DebugCapture quiet(0);
    LinkSimulator::Config config;
    config.controlEnabled = false;
    config.fixedRate = 187.5e6f; // 1.5 Gbit/s into 1 Gbit/s
    config.rttMs = 20;           // queue limit 20 ms
    config.steadyFromSec = 1;
    LinkSimulator sim(config);
    sim.runFor(10);
    const double delivered = secondsAverage(sim, 2, 9, [](const auto& s) { return double(s.deliveredBytes); });
    EXPECT_NEAR(125e6, delivered, 125e6 * 0.005);
    const double dropped = secondsAverage(sim, 2, 9, [](const auto& s) {
        return double(s.tailDrops) / double(s.sentPackets);
    });
    EXPECT_NEAR(1.0 / 3.0, dropped, 0.01);
    EXPECT_NEAR(20.0, sim.maxQueueDelayNs() / 1e6, 0.05);
    EXPECT_EQ(0u, sim.randomDrops());

    // Random loss is applied to what the queue admits, in both directions.
    LinkSimulator::Config lossy = config;
    lossy.fixedRate = 1e6f;
    lossy.lossPct = 10;
    LinkSimulator lossySim(lossy);
    lossySim.runFor(400);
    EXPECT_NEAR(0.1, double(lossySim.randomDrops()) / double(lossySim.sentPackets()), 0.005);
    EXPECT_EQ(400u, lossySim.acksSent()); // one a second
    EXPECT_NEAR(0.9, double(lossySim.acksDelivered()) / double(lossySim.acksSent()), 0.05);
}

// Checks every pass: the rate is a number within its bounds and evaluations
// are more than 800 ms apart (a restart may start over at once).
class PassChecker {
public:
    void operator()(const RateController& rc, uint64_t nowUs) {
        ++passes;
        const float rate = rc.sendRate();
        if (!std::isfinite(rate) || rate < 0 || rate > rc.sendRateMax()) ++badRate;
        if (rc.mBandwidthCap >= 0 && rate > rc.mBandwidthCap) ++aboveCap;
        if (rc.mStarting) {
            mLastEvaluation = 0;
            return;
        }
        if (rc.mLastUpdateTime == nowUs && nowUs != mLastEvaluation) {
            if (mLastEvaluation != 0 && nowUs - mLastEvaluation <= 800000) ++closeEvaluations;
            mLastEvaluation = nowUs;
            ++evaluations;
        }
        minRate = std::min(minRate, rate);
    }

    uint64_t passes = 0;
    uint64_t badRate = 0;
    uint64_t aboveCap = 0;
    uint64_t closeEvaluations = 0;
    uint64_t evaluations = 0;
    float minRate = 1e30f;

private:
    uint64_t mLastEvaluation = 0;
};

TEST(RateControllerSimulator, EveryAlgorithmKeepsItsBoundsOnEveryPath) {
    DebugCapture quiet(0);
    struct Path {
        double mbit;
        double rttMs;
        double lossPct;
        uint64_t clockStartUs;
        bool scripted;
    };
    const Path paths[] = {
        {200, 1, 0, 5000000, false},
        {200, 100, 1, 1000, false}, // a clock that starts below one minute
        {100, 300, 3, 5000000, false},
        {100, 20, 0, 5000000, true},
    };
    for (const Path& path : paths) {
        for (uint32_t algorithm = 0; algorithm <= 4; ++algorithm) {
            SCOPED_TRACE("path " + std::to_string(path.mbit) + " Mbit/s, " + std::to_string(path.rttMs) + " ms, " +
                         std::to_string(path.lossPct) + " %, algorithm " + std::to_string(algorithm));
            LinkSimulator::Config config;
            config.linkBitsPerSec = path.mbit * 1e6;
            config.rttMs = path.rttMs;
            config.lossPct = path.lossPct;
            config.clockStartUs = path.clockStartUs;
            config.algorithm = algorithm;
            config.seed = 17 + algorithm;
            config.sendRateMax = 40e6f;
            LinkSimulator sim(config);
            PassChecker checker;
            float rateUnderZeroCap = -1;
            float rateAfterZeroCap = -1;
            double secondsRun = 60;
            if (path.scripted) {
                sim.addCap(10, 5e6f);
                sim.addCap(20, 0);
                sim.addCap(25, 2e6f);
                sim.addCap(30, -1);
                sim.addInstanceChange(35, 0x2002);
                sim.addSilence(40, 50);  // halving while acknowledgements stay away
                sim.addSilence(60, 125); // the one-minute restart
                secondsRun = 150;
            }
            sim.setPassObserver([&](const RateController& rc, uint64_t nowUs) {
                checker(rc, nowUs);
                const uint64_t t = nowUs - config.clockStartUs;
                if (t > 24000000 && t < 25000000) rateUnderZeroCap = rc.sendRate();
                if (t > 29000000 && t < 30000000) rateAfterZeroCap = rc.sendRate();
            });
            sim.runFor(secondsRun);
            EXPECT_EQ(0u, checker.badRate);
            EXPECT_EQ(0u, checker.aboveCap);
            EXPECT_EQ(0u, checker.closeEvaluations);
            EXPECT_GT(checker.evaluations, static_cast<uint64_t>(secondsRun / 2));
            if (path.scripted) {
                EXPECT_EQ(0.0f, rateUnderZeroCap);
                EXPECT_GE(rateAfterZeroCap, 3000.0f);
                EXPECT_LE(rateAfterZeroCap, 2e6f);
            }
        }
    }
}

TEST(RateControllerSimulator, SameSeedGivesTheSameTrace) {
    DebugCapture quiet(0);
    auto trace = [](uint64_t seed) {
        LinkSimulator::Config config;
        config.linkBitsPerSec = 300e6;
        config.rttMs = 50;
        config.lossPct = 1;
        config.seed = seed;
        LinkSimulator sim(config);
        std::vector<float> out;
        sim.setPassObserver([&](const RateController& rc, uint64_t) {
            out.push_back(rc.sendRate());
            out.push_back(rc.mStepFactor);
        });
        sim.runFor(30);
        out.push_back(static_cast<float>(sim.tailDrops()));
        out.push_back(static_cast<float>(sim.randomDrops()));
        return out;
    };
    const auto first = trace(5);
    EXPECT_EQ(first, trace(5));
    EXPECT_NE(first, trace(6));
}

TEST(RateControllerAllocation, PacketLoopCallsDoNotAllocate) {
    DebugCapture quiet(0);
    Harness h;
    h.rc.setSendRate(1e6f);
    const uint64_t before = gAllocations.load();
    for (int second = 0; second < 30; ++second) {
        for (int i = 0; i < 100; ++i) {
            h.pass(10000, 10000);
            h.rc.setInstanceId(second < 20 ? 1 : 2);
            h.rc.updateSendRate(true);
        }
        h.ack(second % 3 == 0 ? 0 : 900000, second == 10 ? 0 : -1);
        h.rc.keepAliveAckRecv(h.clock.nowUs());
        (void)h.rc.currentAveSendRate();
    }
    EXPECT_EQ(before, gAllocations.load());
}

} // namespace
} // namespace kz
