// The send rate that a connection's controller sets from the receive rates
// the receiving side's acknowledgements report: the sending address's
// receive history on the receiving side and the sender's rate controller,
// driven together on one test clock, with the acknowledgement's packed byte
// count between them. Datagrams arrive at once, nothing is lost.
#include "server/receiver/receiversource.h"
#include "server/transport/protocol.h"
#include "server/transport/ratecontroller.h"

#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kz {
namespace {

using tw::test::FakeClock;

const NetAddress kSender(0x7F000001, 4000, NetAddress::kHostOrder);

constexpr uint64_t kPassUs = 10000;
// The receiver counts whole datagrams: a header and the cipher's bytes
// more than the sender's count of what it sent.
constexpr uint32_t kWireOverhead = 28;

class Link {
public:
    explicit Link(float startRate) : mSource(kSender, mClock) {
        mRate.setClock(mClock);
        mRate.setSendRate(startRate);
        mRate.start(mClock.nowUs());
    }

    RateController& rate() { return mRate; }
    ReceiverSource& source() { return mSource; }

    // One pass of the send loop that sends `bytes` (a datagram, or several
    // at once) and ends kPassUs later; the receiver takes in the share
    // `delivered` of them at once.
    void send(uint32_t bytes, double delivered = 1.0) {
        const uint64_t start = mClock.nowUs();
        const uint32_t stamp = uint32_t(start - mRate.mStartTime);
        mClock.advanceUs(100);
        const uint64_t arrived = mClock.nowUs();
        mSource.bytesReceived(uint64_t(double(bytes + kWireOverhead) * delivered), arrived, start);
        mSource.setAckTimeStamp(stamp, arrived);
        mClock.setNowUs(start + kPassUs);
        mRate.bytesSent(start, start + kPassUs, bytes);
        mRate.updateSendRate(true);
        mSource.serviceBytesReceived(mClock.nowUs());
    }

    // The receiver acknowledges now; the acknowledgement arrives at once.
    void ack() {
        AckBlockHeader header;
        packAckRecvRate(&header, mSource.ackRecvRate().bytes);
        mRate.ackRecv(mClock.nowUs(), mSource.ackTimeStamp(), unpackAckRecvRate(header), -1.0f);
    }

    // Passes that send nothing for `us`.
    void idle(uint64_t us) {
        for (uint64_t end = mClock.nowUs() + us; mClock.nowUs() < end;) {
            const uint64_t start = mClock.nowUs();
            mClock.advanceUs(kPassUs);
            mRate.bytesSent(start, start + kPassUs, 0);
            mRate.updateSendRate(false);
            // The receive server's loop.
            mSource.serviceBytesReceived(mClock.nowUs());
        }
    }

    // One small transfer as a sender and a receiver exchange it: its
    // manifest, answered at once; a progress check that the receiver answers
    // only a second later; its one block of data, answered half a second
    // later; then the time the client takes to see it complete and create
    // the next one.
    void smallTransfer() {
        send(340);
        ack();
        idle(2000000);
        send(8);
        idle(1000000);
        ack();
        send(1048);
        idle(500000);
        ack();
        idle(1000000);
    }

private:
    FakeClock mClock;
    RateController mRate;
    ReceiverSource mSource;
};

TEST(AcknowledgedRate, BackToBackSmallTransfersKeepTheRateTheyStartWith) {
    // 10 Mbit/s, what a destination starts with.
    Link link(1250000.0f);
    link.smallTransfer();
    const float before = link.rate().sendRate();
    ASSERT_GT(before, 1000000.0f);
    for (int i = 0; i < 200; ++i) link.smallTransfer();
    EXPECT_GE(link.rate().sendRate(), before / 2) << "before " << before;
}

TEST(AcknowledgedRate, AReceiverThatTakesInLessStillSlowsTheSenderDown) {
    // A steady stream of which the receiver counts only 80 %: the reports
    // are prompt, and a receiver that falls behind must still be seen.
    Link link(1250000.0f);
    link.send(12000);
    link.ack();
    link.idle(kPassUs);
    const float before = link.rate().sendRate();
    for (int pass = 0; pass < 1000; ++pass) {
        const uint32_t bytes = uint32_t(link.rate().sendRate() * kPassUs / 1000000);
        link.send(bytes, 0.8);
        if (pass % 5 == 0) link.ack();
    }
    EXPECT_LT(link.rate().sendRate(), before);
}

// The window an acknowledgement reports ends where the data it echoes
// arrived: later bytes are not in it, earlier ones stay in it however late
// the acknowledgement goes out, and with the echoed data the latest it is the
// plain average receive rate.
TEST(AcknowledgedRate, TheReportedWindowEndsAtTheArrivalOfTheEchoedData) {
    FakeClock clock;
    ReceiverSource source(kSender, clock);
    const uint64_t t0 = clock.nowUs();
    // Bytes written at `at` with their echo, and the receive server's loop
    // 11 ms later.
    auto write = [&](uint64_t at, uint64_t bytes, uint32_t stamp) {
        clock.setNowUs(at);
        source.bytesReceived(bytes, at, at - 100);
        source.setAckTimeStamp(stamp, at);
        clock.advanceUs(11000);
        source.serviceBytesReceived(clock.nowUs());
    };
    write(t0 + 100000, 1000, 5000);
    write(t0 + 200000, 3000, 6000);
    EXPECT_EQ(4000u, source.ackRecvRate().bytes);
    EXPECT_EQ(source.aveRecvRate().bytes, source.ackRecvRate().bytes);

    // A second later, with nothing new, the report covers the same data.
    clock.setNowUs(t0 + 1200000);
    source.serviceBytesReceived(clock.nowUs());
    EXPECT_EQ(4000u, source.ackRecvRate().bytes);

    // 2.42 s after the echoed data the plain window has lost the first
    // thousand bytes; the report has not.
    clock.setNowUs(t0 + 2620000);
    source.serviceBytesReceived(clock.nowUs());
    EXPECT_EQ(3000u, source.aveRecvRate().bytes);
    EXPECT_EQ(4000u, source.ackRecvRate().bytes);

    // Bytes whose echo is refused (older than the one stored) arrive after
    // the echoed data and are not in its window.
    write(t0 + 2640000, 500, 4000);
    EXPECT_EQ(6000u, source.ackTimeStamp());
    EXPECT_EQ(4000u, source.ackRecvRate().bytes);
    EXPECT_EQ(3500u, source.aveRecvRate().bytes);
}

// The receive server's loop closes the open interval only when it wakes: the
// bytes that set the echo may sit in an interval that stays open well past
// them. They came at its start, and count whole.
TEST(AcknowledgedRate, TheEchoedBytesCountWholeInAnIntervalLeftOpenAfterThem) {
    FakeClock clock;
    ReceiverSource source(kSender, clock);
    clock.advanceUs(2000000);
    source.serviceBytesReceived(clock.nowUs());
    clock.advanceUs(5000);
    source.bytesReceived(1066, clock.nowUs(), clock.nowUs() - 100);
    source.setAckTimeStamp(7000, clock.nowUs());
    clock.advanceUs(500000);
    source.serviceBytesReceived(clock.nowUs());
    EXPECT_EQ(1066u, source.ackRecvRate().bytes);
}


// Written bytes may reach the source after its loop has closed intervals
// past the time they were written (writer threads finish in any order, and
// the receive thread takes them in when it is free). They count where they
// were written, so a report whose echoed data was written then holds them;
// and a stamp older than the one stored stays refused however early its data
// was written.
TEST(AcknowledgedRate, BytesTakenInLateCountWhereTheyWereWritten) {
    FakeClock clock;
    ReceiverSource source(kSender, clock);
    const uint64_t t0 = clock.nowUs();
    clock.setNowUs(t0 + 100000);
    source.serviceBytesReceived(clock.nowUs());
    source.bytesReceived(1000, t0 + 100000, t0 + 99900);
    source.setAckTimeStamp(5000, t0 + 100000);
    for (uint64_t at : {111000u, 200000u, 300000u}) {
        clock.setNowUs(t0 + at);
        source.serviceBytesReceived(clock.nowUs());
    }
    // Written at 150 ms, taken in at 300 ms.
    source.bytesReceived(3000, t0 + 150000, t0 + 149900);
    source.setAckTimeStamp(6000, t0 + 150000);
    EXPECT_EQ(6000u, source.ackTimeStamp());
    EXPECT_EQ(4000u, source.ackRecvRate().bytes);
    EXPECT_EQ(4000u, source.aveRecvRate().bytes);
    // Bytes written before the window's end, taken in later still, count in
    // the report too; a stamp older than the stored one is refused.
    source.bytesReceived(500, t0 + 120000, t0 + 119900);
    source.setAckTimeStamp(5500, t0 + 120000);
    EXPECT_EQ(6000u, source.ackTimeStamp());
    EXPECT_EQ(4500u, source.ackRecvRate().bytes);
    // Bytes spread over a span reaching before the history are kept whole
    // in the interval of their write.
    source.bytesReceived(700, t0 + 250000, t0 - 5000000);
    EXPECT_EQ(5200u, source.aveRecvRate().bytes);
}

// A receive loop that is busy for 400 ms of every second (many sessions
// starting and completing at once): meanwhile datagrams wait in the socket,
// and the bytes written just before the busy spell reach the source only
// after it, each with the time it was written; then the loop reads the
// waiting datagrams and acknowledges (each session at most every 300 ms, so
// every one of them answers right after the busy spell). Nothing is lost and
// the loop catches up at once, so the sender must keep its rate and grow it.
class BusyLoopLink {
public:
    BusyLoopLink() : mSource(kSender, mClock) {
        mRate.setClock(mClock);
        mRate.start(mClock.nowUs());
    }

    // Runs the link for `us`; the rate's lowest value once acknowledgements
    // have come.
    float run(uint64_t us) {
        float lowest = -1;
        for (uint64_t end = mClock.nowUs() + us; mClock.nowUs() < end;) {
            const uint64_t start = mClock.nowUs();
            const uint32_t bytes = uint32_t(mRate.sendRate() * kPassUs / 1000000);
            mSocket.push_back(Datagrams{uint32_t(start - mRate.mStartTime), 0, bytes + kWireOverhead});
            mClock.setNowUs(start + kPassUs);
            mRate.bytesSent(start, start + kPassUs, bytes);
            const uint64_t now = mClock.nowUs();
            if ((now - mRate.mStartTime) % 1000000 < 600000) receiveLoop(now);
            mRate.updateSendRate(true);
            if (mAcked) lowest = lowest < 0 ? mRate.sendRate() : std::min(lowest, mRate.sendRate());
        }
        return lowest;
    }

    RateController& rate() { return mRate; }

private:
    struct Datagrams {
        uint32_t stamp;
        uint64_t writtenAt;
        uint32_t bytes;
    };

    void receiveLoop(uint64_t now) {
        // The writes of the previous pass are handed back...
        for (const Datagrams& d : mWritten) {
            mSource.bytesReceived(d.bytes, d.writtenAt, d.writtenAt - 50);
            mSource.setAckTimeStamp(d.stamp, d.writtenAt);
        }
        mWritten.clear();
        // ...then the waiting datagrams are read and written at once.
        for (Datagrams& d : mSocket) {
            d.writtenAt = now + 100;
            mWritten.push_back(d);
        }
        mSocket.clear();
        mSource.serviceBytesReceived(now);
        if (now - mLastAck < 300000 || mSource.ackRecvRate().bytes == 0) return;
        mLastAck = now;
        AckBlockHeader header;
        packAckRecvRate(&header, mSource.ackRecvRate().bytes);
        mRate.ackRecv(now, mSource.ackTimeStamp(), unpackAckRecvRate(header), -1.0f);
        mAcked = true;
    }

    FakeClock mClock;
    RateController mRate;
    ReceiverSource mSource;
    std::vector<Datagrams> mSocket;
    std::vector<Datagrams> mWritten;
    uint64_t mLastAck = 0;
    bool mAcked = false;
};

TEST(AcknowledgedRate, AReceiveLoopBusyBetweenBatchesDoesNotSlowTheSender) {
    BusyLoopLink link;
    // The rate a connection resumes with once the first acknowledgement is
    // in: 10 Mbit/s.
    const float resumed = 1250000.0f;
    const float lowest = link.run(20000000);
    EXPECT_GE(lowest, resumed) << "cut below the rate it resumed with";
    EXPECT_GT(link.rate().sendRate(), 8 * resumed);
}

} // namespace
} // namespace kz
