// The pass budget of the sender thread and the per-transfer send windows:
// what a pass may send, what it carries into the next, and how a transfer's
// own rate limit narrows a lane's share.
#include "server/receiver/receiver.h"
#include "server/sender/sender.h"
#include "server/sender/sendertransfer.h"
#include "server/transport/ratebalancer.h"

#include "tests/server/sender/transferdata_fixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace {

using Budget = kz::Sender::SendBudget;
using Window = kz::Sender::SendWindow;

constexpr uint64_t kStart = 1'000'000'000;
constexpr uint64_t kPass = 11'000; // 11 ms

Budget freshBudget() {
    Budget budget;
    budget.reset(kStart);
    return budget;
}

TEST(SendBudget, SteadyPassesCarryOnlyWhatWasLeftUpToOnePassOfRate) {
    Budget budget = freshBudget();
    // The first pass counts from a minute before the start: 2.5 s of rate.
    budget.startPass(kStart, 1'000'000);
    EXPECT_EQ(budget.fresh, 2'500'000u);
    EXPECT_EQ(budget.budget, 2'500'000u);
    EXPECT_EQ(budget.carry, 0u);
    budget.endPass(kStart, 2'500'000);

    uint64_t now = kStart + kPass;
    budget.startPass(now, 1'000'000);
    EXPECT_EQ(budget.budget, 11'000u);
    budget.endPass(now, 4'000);
    EXPECT_EQ(budget.carry, 7'000u);

    now += kPass;
    budget.startPass(now, 1'000'000);
    EXPECT_EQ(budget.fresh, 11'000u);
    EXPECT_EQ(budget.budget, 18'000u);
    // Almost nothing sent: the carry is the unspent part, but never more
    // than one pass's fresh budget.
    budget.endPass(now, 1'000);
    EXPECT_EQ(budget.carry, 11'000u);

    now += kPass;
    budget.startPass(now, 1'000'000);
    EXPECT_EQ(budget.budget, 22'000u);
    // Commands and blocks together may overshoot: no carry, no wrap.
    budget.endPass(now, 23'000);
    EXPECT_EQ(budget.carry, 0u);
}

TEST(SendBudget, IdlePassesLetTheFreshBudgetGrowAndDropTheCarryAfterASecond) {
    struct Case {
        const char* name;
        uint64_t gapUs; // since the last pass that sent
        uint32_t budget;
        uint32_t carry;
    };
    // The previous pass left a carry of 7 000 at 1 000 000 B/s.
    const Case cases[] = {
        {"one pass later", 11'000, 18'000, 7'000},
        {"just under a second keeps the carry", 999'999, 999'999 + 7'000, 7'000},
        {"a second drops it", 1'000'000, 1'000'000, 0},
        {"a 3 s pause gives 2.5 s of rate", 3'000'000, 2'500'000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Budget budget = freshBudget();
        budget.startPass(kStart, 1'000'000);
        budget.endPass(kStart, 2'500'000);
        budget.startPass(kStart + kPass, 1'000'000);
        budget.endPass(kStart + kPass, 4'000);
        ASSERT_EQ(budget.carry, 7'000u);

        const uint64_t last = kStart + kPass;
        // Passes that send nothing in between leave period and carry alone.
        budget.startPass(last + c.gapUs / 2, 1'000'000);
        budget.endPass(last + c.gapUs / 2, 0);
        budget.startPass(last + c.gapUs, 1'000'000);
        EXPECT_EQ(budget.budget, c.budget);
        EXPECT_EQ(budget.carry, c.carry);
    }
}

TEST(SendBudget, APassNeverExceedsFiveMebibytes) {
    Budget budget = freshBudget();
    budget.startPass(kStart, 3e9f);
    EXPECT_EQ(budget.fresh, 5'242'880u);
    EXPECT_EQ(budget.budget, 5'242'880u);
    budget.endPass(kStart, 1);
    // A full carry plus a full fresh budget is still capped.
    budget.startPass(kStart + 900'000, 3e9f);
    EXPECT_EQ(budget.budget, 5'242'880u);
    // A rate the controller never gives must not turn into a budget.
    budget.startPass(kStart + 1'900'000, -5.0f);
    EXPECT_EQ(budget.budget, 0u);
}

TEST(SendBudget, FreshBudgetRoundsHalvesAwayFromZero) {
    struct Case {
        uint64_t elapsedUs;
        float rate;
        uint32_t fresh;
    };
    const Case cases[] = {
        {11'000, 50, 1},  // 0.55
        {250'000, 2, 1},  // exactly 0.5
        {9'000, 50, 0},   // 0.45
        {250'000, 6, 2},  // exactly 1.5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsedUs);
        Budget budget = freshBudget();
        budget.startPass(kStart, 1'000'000);
        budget.endPass(kStart, 2'500'000);
        budget.startPass(kStart + c.elapsedUs, c.rate);
        EXPECT_EQ(budget.fresh, c.fresh);
    }
}

constexpr uint32_t kPacket = 1'500;

TEST(SendWindow, AnUnstartedTransferGetsAMinuteOfItsRateButNoMoreThanTheLaneShare) {
    struct Case {
        const char* name;
        float rate;
        uint32_t left;
        uint32_t allowance;
    };
    const Case cases[] = {
        {"a minute of 8000 B/s", 8'000, 10'000'000, 480'000},
        {"the lane's share is smaller", 8'000, 11'000, 11'000},
        // 60 s of 1 GB/s does not fit 32 bits: it must clamp, not wrap.
        {"a fast rate", 1e9f, 5'242'880, 5'242'880},
        {"a minute of 20 B/s is less than a packet", 20, 10'000'000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window window;
        uint32_t left = c.left;
        const bool sends = kz::Sender::refillSendWindow(window, kStart, c.rate, false, kPacket, &left);
        EXPECT_EQ(sends, c.allowance > 0);
        EXPECT_EQ(window.allowance, c.allowance);
        if (sends) {
            EXPECT_EQ(left, c.allowance);
            EXPECT_EQ(window.start, kStart);
            EXPECT_EQ(window.bytesSent, 0u);
            EXPECT_EQ(window.carry, 0u);
        } else {
            EXPECT_EQ(left, c.left);
        }
    }
}

TEST(SendWindow, AStartedTransferEarnsItsRateAndCarriesWhatItLeftOnce) {
    Window window;
    window.start = kStart;
    window.allowance = 11'000;
    window.bytesSent = 4'000;
    uint32_t left = 100'000;
    // 11 ms at 1 000 000 B/s earns 11 000; 7 000 were left of the last window.
    ASSERT_TRUE(kz::Sender::refillSendWindow(window, kStart + kPass, 1e6f, true, kPacket, &left));
    EXPECT_EQ(window.allowance, 18'000u);
    EXPECT_EQ(window.carry, 7'000u);
    EXPECT_EQ(left, 18'000u);

    // Only 3 000 of it went out, less than the carried part: what is left
    // over is the earned part, the carry is not carried a second time.
    window.bytesSent = 3'000;
    left = 100'000;
    ASSERT_TRUE(kz::Sender::refillSendWindow(window, kStart + 2 * kPass, 1e6f, true, kPacket, &left));
    EXPECT_EQ(window.allowance, 22'000u);
    EXPECT_EQ(window.carry, 11'000u);

    // After a second or more the leftover is dropped.
    window.bytesSent = 0;
    left = 10'000'000;
    ASSERT_TRUE(kz::Sender::refillSendWindow(window, kStart + 2 * kPass + 1'000'000, 1e6f, true, kPacket, &left));
    EXPECT_EQ(window.allowance, 1'000'000u);
    EXPECT_EQ(window.carry, 0u);

    // A long idle spell at a fast rate clamps instead of wrapping.
    left = 5'242'880;
    ASSERT_TRUE(kz::Sender::refillSendWindow(window, kStart + 100'000'000, 1e9f, true, kPacket, &left));
    EXPECT_EQ(window.allowance, 5'242'880u);
}

TEST(SendWindow, LessThanAPacketEarnedWaitsAndLeavesTheWindowAlone) {
    Window window;
    window.start = kStart;
    window.allowance = 5'000;
    window.bytesSent = 5'000;
    const Window before = window;
    uint32_t left = 100'000;
    // 1 ms at 1 000 000 B/s is 1 000 bytes.
    EXPECT_FALSE(kz::Sender::refillSendWindow(window, kStart + 1'000, 1e6f, true, kPacket, &left));
    EXPECT_EQ(window.start, before.start);
    EXPECT_EQ(window.allowance, before.allowance);
    EXPECT_EQ(window.bytesSent, before.bytesSent);
    EXPECT_EQ(left, 100'000u);
}

TEST(SendWindow, LaterSubTransfersOfOneTransferShareTheWindow) {
    // One capped transfer split into sub-transfers: the first refill gives
    // 20 000 bytes; each later sub-transfer in the same pass gets what the
    // earlier ones left, so the transfer as a whole stays within its cap.
    Window window;
    uint32_t left = 30'000;
    ASSERT_TRUE(kz::Sender::refillSendWindow(window, kStart, 20'000.0f / 60, false, kPacket, &left));
    ASSERT_EQ(window.allowance, 20'000u);

    struct Case {
        uint32_t sentBefore;
        uint32_t left;
        bool sends;
        uint32_t leftAfter;
    };
    const Case cases[] = {
        {15'000, 30'000, true, 5'000},
        {15'000, 2'000, true, 2'000},
        {18'500, 30'000, true, 1'500},
        {19'000, 30'000, false, 30'000},
        {20'000, 30'000, false, 30'000},
        {25'000, 30'000, false, 30'000}, // overshoot: never below zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentBefore);
        window.bytesSent = c.sentBefore;
        uint32_t leftNow = c.left;
        EXPECT_EQ(kz::Sender::continueSendWindow(window, kPacket, &leftNow), c.sends);
        EXPECT_EQ(leftNow, c.leftAfter);
    }
}

// Block sending on a real sender socket, real transfer records and their
// real sub-transfers; the receiver is a plain socket that only counts.
class BlockSending : public tw::test::TransferRecordFixture {
protected:
    void SetUp() override {
        TransferRecordFixture::SetUp();
        mCatcher = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::bind(mCatcher, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        socklen_t length = sizeof(address);
        ::getsockname(mCatcher, reinterpret_cast<sockaddr*>(&address), &length);
        const kz::NetAddress to(0x7f000001u, ntohs(address.sin_port), kz::NetAddress::kHostOrder);
        const kz::NetAddress local(0x7f000001u, 0, kz::NetAddress::kHostOrder);
        mSender = std::make_unique<kz::Sender>(1, "conn-b", to, local, nullptr, mBalancer, nullptr, nullptr, mClock);
        mSender->mSocket.setSendBufferSize(5242880);
        mSender->mSocket.restrictDestination(to);
        ASSERT_TRUE(mSender->mSocket.bind(local));
        mSender->mStartTime = mClock.nowUs();
        mDestination->setDestinationPublicKeyValidated();
        mSender->mDestinationData.emplace(kDestinationId,
                                          kz::Sender::DestinationData(mDestination, mClock.nowUs() - 30'000'000));
        mSender->rebuildLanes();
    }

    void TearDown() override {
        mSender.reset();
        if (mCatcher >= 0) ::close(mCatcher);
        TransferRecordFixture::TearDown();
    }

    void queue(const boost::intrusive_ptr<kz::TransferData>& record) {
        ASSERT_TRUE(mDestination->queueTransfer(record).success());
        ++mSender->mQueuedTransferCount;
    }

    // Bytes that reached the receiving socket so far.
    uint64_t caught() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(mCatcher, buffer, sizeof(buffer), 0);
            if (n < 0) break;
            mCaught += uint64_t(n);
        }
        return mCaught;
    }

    uint32_t maxPacket() const { return mSender->mSocket.maxPacketSize(); }

    // Files with names that do not compress away (about 15 bytes of
    // manifest each on the wire).
    std::vector<std::pair<std::string, size_t>> files(const std::string& dir, int count) {
        std::vector<std::pair<std::string, size_t>> out;
        uint64_t x = 88172645463325252ull + uint64_t(count);
        for (int i = 0; i < count; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            out.push_back({dir + "/" + std::to_string(x) + ".bin", 10});
        }
        return out;
    }

    // Two sub-transfers: a first one with about 4.7 KB of manifest to send,
    // a second one with about 25 KB.
    kz::ManifestMaker::TransferManifest smallThenLargeSet() {
        auto small = makeManifests(files("small", 300));
        auto large = makeManifests(files("large", 1700));
        EXPECT_EQ(small.sets.size(), 1u);
        EXPECT_EQ(large.sets.size(), 1u);
        kz::ManifestMaker::TransferManifest both;
        both.sets = {small.sets.at(0), large.sets.at(0)};
        return both;
    }

    std::shared_ptr<kz::RateBalancer> mBalancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
    std::unique_ptr<kz::Sender> mSender;
    int mCatcher = -1;
    uint64_t mCaught = 0;
};

TEST_F(BlockSending, APassBooksWhatItSentOnTransferDestinationAndConnection) {
    auto record = makeRecord(smallThenLargeSet());
    queue(record);
    const uint64_t now = mClock.nowUs();
    const uint32_t sent = mSender->sendBlocks(now, 40'000, maxPacket(), -1);
    ASSERT_GT(sent, 0u);
    EXPECT_LE(sent, 40'000u);
    EXPECT_EQ(caught(), sent);
    EXPECT_GT(sent, 20'000u);

    // The transfer started now.
    EXPECT_EQ(record->progressState(), kz::TransferSending);
    EXPECT_EQ(record->times().startTime, now);
    EXPECT_TRUE(record->times().validTimes & kz::TransferTimes::Start);
    EXPECT_EQ(mSender->mTelemetry.transfersStarted(), 1u);
    // One activity interval of 10 ms from the pass time, holding the bytes.
    ASSERT_EQ(record->rates().size(), 1u);
    EXPECT_EQ(record->rates().back().startTime, now);
    EXPECT_EQ(record->rates().back().endTime, now + 10'000);
    EXPECT_EQ(record->rates().back().bytesSent, sent);
    // The destination: its send time, its bytes and the pass's rate update.
    EXPECT_EQ(mSender->mDestinationData.at(kDestinationId).lastLaneSendTime, now);
    ASSERT_FALSE(mDestination->sentBytes().empty());
    EXPECT_EQ(mDestination->sentBytes().back().bytes, sent);
    EXPECT_EQ(mSender->mRateUpdateDestinations.count(mDestination), 1u);
    EXPECT_EQ(mSender->mLaneStart, 0u);
}

TEST_F(BlockSending, LessThanOnePacketSendsNothing) {
    queue(makeRecord(smallThenLargeSet()));
    EXPECT_EQ(mSender->sendBlocks(mClock.nowUs(), maxPacket() - 1, maxPacket(), -1), 0u);
    EXPECT_EQ(caught(), 0u);
}

TEST_F(BlockSending, ACappedTransferSplitIntoSetsStaysWithinOneAllowance) {
    kz::TransferInfo info = makeInfo();
    info.transferConfiguration.sendRateMax = kz::tidewheel::SendRate(10'000, kz::tidewheel::SendRate::BytesPerSec);
    auto record = makeRecord(smallThenLargeSet(), kz::TransferFlag_FileData, 0, info);
    ASSERT_EQ(record->size(), 2u);
    queue(record);
    // Started, its window refilled a second ago: 10 000 bytes earned.
    record->setProgressState(kz::TransferSending);
    const uint64_t now = mClock.nowUs();
    record->sendWindowStart() = now - 1'000'000;

    const uint32_t sent = mSender->sendBlocks(now, 100'000, maxPacket(), -1);
    EXPECT_LE(sent, 10'000u) << "each sub-transfer got the whole allowance";
    EXPECT_GT(sent, 10'000u - maxPacket());
    EXPECT_EQ(record->sendWindowAllowance(), 10'000u);
    EXPECT_EQ(record->sendWindowBytesSent(), sent);
    EXPECT_EQ(caught(), sent);
    // The first sub-transfer sent its whole manifest, well under the cap;
    // the second had its turn with what was left of the one window.
    EXPECT_NE(record->transfers()[1]->getState(), kz::SenderTransfer::State_Init);
}

TEST_F(BlockSending, AFailedSendEndsThePassAndTheNextPassStartsAfterTheFailingLane) {
    kz::TransferInfo info = makeInfo();
    info.transferConfiguration.lane = "high";
    auto high = makeRecord(smallThenLargeSet(), kz::TransferFlag_FileData, 0, info);
    info.transferConfiguration.lane = "normal";
    info.transferId = "fedcba9876543210fedcba9876543210";
    auto normal = makeRecord(smallThenLargeSet(), kz::TransferFlag_FileData, 0, info);
    queue(high);
    queue(normal);

    // Every send now fails with a system error that is worth a log line.
    mSender->mSocket.close();
    tw::test::DebugCapture capture;
    EXPECT_EQ(mSender->sendBlocks(mClock.nowUs(), 40'000, maxPacket(), -1), 0u);
    EXPECT_EQ(mSender->mLaneStart, 1u);
    EXPECT_EQ(high->rates().size(), 1u);
    EXPECT_EQ(normal->rates().size(), 0u) << "the pass went on after a failed send";
    bool logged = false;
    for (const auto& entry : capture.entries())
        logged = logged || (entry.channel == q7::Debug::ERROR && entry.text.find("Socket error: ") != std::string::npos);
    EXPECT_TRUE(logged);

    mClock.advanceUs(11'000);
    EXPECT_EQ(mSender->sendBlocks(mClock.nowUs(), 40'000, maxPacket(), -1), 0u);
    EXPECT_EQ(normal->rates().size(), 1u) << "the next pass begins with the following lane";
    EXPECT_EQ(high->rates().size(), 1u);
    EXPECT_EQ(mSender->mLaneStart, 2u);
}

} // namespace
