// Session ids on a fake clock: lazy allocation, the 90 s reservation of a
// released id and its refresh by lookups, the walk past used ids, the wrap,
// the take-over when every id is held, and the random first id.
#include "tests/server/sender/sender_fixture.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using kz::Sender;
using tw::test::SenderFixture;

constexpr uint64_t kReserveUs = 90'000'000;

class SessionIds : public SenderFixture {
protected:
    // Fills every id not yet held with a released, reserved entry last
    // used at `lastUse`, so that all 65,536 ids are held.
    void holdEveryOtherId(uint64_t lastUse) {
        for (uint32_t id = 0; id < 65536; ++id) {
            if (mSender->mSessions.count(uint16_t(id))) continue;
            Sender::SessionData released;
            released.lastUseTime = lastUse;
            mSender->mSessions.emplace(uint16_t(id), released);
            mSender->mReleasedSessions.push_back(uint16_t(id));
        }
    }
};

TEST_F(SessionIds, AllocatedInOrderOnceAndKeptBySubTransfer) {
    auto record = makeTransfer(3);
    auto* node = enqueue(record);
    ASSERT_EQ(record->size(), 3u);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 0}), 0);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 1}), 1);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 2}), 2);
    EXPECT_EQ(node->sessionIds, (std::vector<int32_t>{0, 1, 2}));

    // Asking again gives the same id and refreshes it.
    mClock.advanceUs(5'000'000);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 1}), 1);
    EXPECT_EQ(mSender->mSessions.at(1).lastUseTime, mClock.nowUs());
    EXPECT_EQ(mSender->mNextSessionId, 3);

    // The lookup names the bound sub-transfer; unknown ids name nothing.
    const Sender::TransferIndex found = mSender->findSession(2);
    EXPECT_EQ(found.node, node);
    EXPECT_EQ(found.subTransferIndex, 2u);
    EXPECT_EQ(mSender->findSession(3).node, nullptr);
}

TEST_F(SessionIds, ReleasedIdReservedUntilUnusedFor90Seconds) {
    auto record = makeTransfer(2);
    auto* node = enqueue(record);
    ASSERT_EQ(mSender->getOrAssignSessionId({node, 0}), 0);
    mSender->releaseSession({node, 0});
    EXPECT_EQ(node->sessionIds[0], -1);
    // Releasing a sub-transfer without an id changes nothing.
    mSender->releaseSession({node, 1});
    EXPECT_EQ(mSender->mReleasedSessions.size(), 1u);

    // While reserved the lookup finds no sub-transfer but keeps the id.
    mClock.advanceUs(kReserveUs - 1);
    EXPECT_EQ(mSender->findSession(0).node, nullptr);
    // That lookup extended the reservation by another 90 s.
    mClock.advanceUs(kReserveUs);
    mSender->purgeReleasedSessions(mClock.nowUs());
    EXPECT_EQ(mSender->mSessions.count(0), 1u);
    mClock.advanceUs(2);
    mSender->purgeReleasedSessions(mClock.nowUs());
    EXPECT_EQ(mSender->mSessions.count(0), 0u);
    EXPECT_TRUE(mSender->mReleasedSessions.empty());
}

TEST_F(SessionIds, CandidateInUseWalksOnAndStaysFirstChoice) {
    auto record = makeTransfer(4);
    auto* node = enqueue(record);
    mSender->setNextSessionId(5);
    ASSERT_EQ(mSender->getOrAssignSessionId({node, 0}), 5);
    mSender->setNextSessionId(5);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 1}), 6);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 2}), 7);
    EXPECT_EQ(mSender->mNextSessionId, 5);

    // Once 5 is released and purged it is the next id again.
    mSender->releaseSession({node, 0});
    mClock.advanceUs(kReserveUs + 1);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 3}), 5);
    EXPECT_EQ(mSender->mNextSessionId, 6);
}

TEST_F(SessionIds, WrapsFromTheLastIdToZero) {
    auto record = makeTransfer(3);
    auto* node = enqueue(record);
    mSender->setNextSessionId(65535);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 0}), 65535);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 1}), 0);
    // The walk past a used candidate wraps too.
    mSender->setNextSessionId(65535);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 2}), 1);
}

TEST_F(SessionIds, AllHeldAndNoneIdleGivesNoIdAndNoLog) {
    auto record = makeTransfer(2);
    auto* node = enqueue(record);
    ASSERT_EQ(mSender->getOrAssignSessionId({node, 0}), 0);
    holdEveryOtherId(mClock.nowUs());
    tw::test::DebugCapture capture;
    mClock.advanceUs(kReserveUs); // exactly 90 s: not yet idle long enough
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 1}), -1);
    EXPECT_EQ(node->sessionIds[1], -1);
    EXPECT_TRUE(capture.texts().empty());
}

TEST_F(SessionIds, TakeOverOfTheLongestIdleBoundIdRestartsItsSubTransfer) {
    auto a = makeTransfer(1);
    auto b = makeTransfer(1);
    auto* nodeA = enqueue(a);
    auto* nodeB = enqueue(b);
    mSender->setNextSessionId(7);
    ASSERT_EQ(mSender->getOrAssignSessionId({nodeA, 0}), 7);
    a->transfers()[0]->startTransfer();
    ASSERT_NE(a->transfers()[0]->getState(), kz::SenderTransfer::State_Init);
    // Every other id is younger; 7 is idle for longer than 90 s.
    mClock.advanceUs(10'000'000);
    holdEveryOtherId(mClock.nowUs());
    mClock.advanceUs(kReserveUs - 5'000'000);

    EXPECT_EQ(mSender->getOrAssignSessionId({nodeB, 0}), 7);
    EXPECT_EQ(nodeB->sessionIds[0], 7);
    EXPECT_EQ(nodeA->sessionIds[0], -1);
    EXPECT_EQ(a->transfers()[0]->getState(), kz::SenderTransfer::State_Init);
    EXPECT_EQ(mSender->findSession(7).node, nodeB);
}

TEST_F(SessionIds, OldReleasedIdBehindAYoungOneIsFreedNotFollowed) {
    auto a = makeTransfer(3);
    auto* node = enqueue(a);
    ASSERT_EQ(mSender->getOrAssignSessionId({node, 0}), 0);
    ASSERT_EQ(mSender->getOrAssignSessionId({node, 1}), 1);
    // 0 then 1 are released; a late reply for 0 makes it young again, so
    // the purge stops at 0 and the older 1 stays behind it.
    mSender->releaseSession({node, 0});
    mSender->releaseSession({node, 1});
    mClock.advanceUs(kReserveUs - 1);
    EXPECT_NE(mSender->findSessionIterator(0), mSender->mSessions.end());
    mClock.advanceUs(10);
    mSender->purgeReleasedSessions(mClock.nowUs());
    EXPECT_EQ(mSender->mSessions.count(1), 1u);

    // With every id held, 1 is the longest idle: it is simply free again
    // (its empty position is never followed) and leaves the release list.
    holdEveryOtherId(mClock.nowUs());
    mSender->setNextSessionId(0);
    EXPECT_EQ(mSender->getOrAssignSessionId({node, 2}), 1);
    EXPECT_EQ(mSender->findSession(1).node, node);
    for (uint16_t id : mSender->mReleasedSessions) EXPECT_NE(id, 1);
    // The bound sub-transfers were left alone.
    EXPECT_EQ(node->sessionIds, (std::vector<int32_t>{-1, -1, 1}));
}

TEST_F(SessionIds, NewSendersStartAtDifferentIds) {
    std::set<uint16_t> starts;
    for (int i = 0; i < 8; ++i) {
        kz::Sender sender(0, "c", mReceiverAddress, mReceiverAddress, nullptr, mBalancer, nullptr, nullptr, mClock);
        starts.insert(sender.mNextSessionId);
    }
    // Eight draws of 16 bits all equal has odds of 2^-112.
    EXPECT_GT(starts.size(), 1u);
}

} // namespace
