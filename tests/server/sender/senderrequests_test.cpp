// The sender's requests and queries: the checks made on the calling thread
// with their texts, and what the queued workers leave behind once the
// sender thread (here: the test, running the queue) has run them.
#include "tests/server/sender/sender_fixture.h"

#include "server/runtime/requestqueue.h"

#include <gtest/gtest.h>

namespace {

using tw::test::SenderFixture;

class SenderRequests : public SenderFixture {
protected:
    void runQueue() { kz::processRequestQueue(mSender->mRequestQueue, nullptr); }
};

TEST_F(SenderRequests, UpdateParamsChecksThenAppliesInOrder) {
    kz::Sender::SenderParams bad;
    bad.sendRateMax = -1;
    EXPECT_EQ(mSender->requestUpdateParams(bad).message(), "Invalid max send rate.");
    bad = {};
    bad.sendRateMin = -1;
    bad.sendRate = -1;
    EXPECT_EQ(mSender->requestUpdateParams(bad).message(), "Invalid min send rate.");
    // Nothing was queued by the refused requests.
    EXPECT_EQ(kz::processRequestQueue(mSender->mRequestQueue, nullptr), 1);

    kz::Sender::SenderParams params;
    params.sendRateMax = 2'000'000;
    params.rateControlMethod = 9999;
    auto response = mSender->requestUpdateParams(params);
    ASSERT_TRUE(response.success());
    runQueue();
    EXPECT_EQ(response.requestData()->getState(), kz::RequestDataBase::State_Error);
    EXPECT_EQ(response.requestData()->getError(), "Given rate control method does not exist.");
    // What came before the failing step stays applied.
    EXPECT_FLOAT_EQ(mSender->mRateController.sendRateMax(), 2'000'000);
    EXPECT_TRUE(mSender->mSendRateMaxChanged);
}

TEST_F(SenderRequests, RescheduleChecksAndQueues) {
    auto record = makeTransfer(1);
    EXPECT_EQ(mSender->requestRescheduleTransfer("nowhere", record->transferId(), false).message(),
              "Destination nowhere not found.");
    EXPECT_EQ(mSender->requestRescheduleTransfer(kDestinationId, "no-such", false).message(), "Transfer not found.");

    // The state it queues the transfer from is the one the queueing takes.
    auto response = mSender->requestRescheduleTransfer(kDestinationId, record->transferId(), false);
    ASSERT_TRUE(response.success());
    EXPECT_EQ(record->queueState(), kz::TransferQueueRequested);
    runQueue();
    EXPECT_EQ(response.requestData()->getState(), kz::RequestDataBase::State_Complete);
    EXPECT_EQ(response.requestData()->value(), record->transferId());
    EXPECT_EQ(record->queueState(), kz::TransferQueued);

    EXPECT_EQ(mSender->requestRescheduleTransfer(kDestinationId, record->transferId(), true).message(),
              "Transfer not suspended.");
    auto done = makeTransfer(1);
    done->setProgressState(kz::TransferComplete);
    EXPECT_EQ(mSender->requestRescheduleTransfer(kDestinationId, done->transferId(), true).message(),
              "Cannot resume a transfer that has completed.");
}

TEST_F(SenderRequests, TransferRateLimitIsClamped) {
    auto record = makeTransfer(1);
    struct Case {
        float asked;
        float applied;
    };
    for (const Case c : {Case{100, 3000}, Case{-5, -1}, Case{1e6f, 1e6f}}) {
        auto response = mSender->requestSetTransferSendRateMax(kDestinationId, record->transferId(), c.asked);
        ASSERT_TRUE(response.success());
        runQueue();
        EXPECT_FLOAT_EQ(response.requestData()->value(), c.applied) << c.asked;
    }
}

TEST_F(SenderRequests, DestinationsAndQueries) {
    EXPECT_EQ(mSender->addDestination(kDestinationId, -1, "", {}).message(),
              std::string("Destination ") + kDestinationId + " already exists.");
    ASSERT_TRUE(mSender->addDestination("dest-0002", 100, "", {}).success());
    runQueue();
    ASSERT_EQ(mSender->mDestinationData.count("dest-0002"), 1u);
    const auto& added = mSender->mDestinationData.at("dest-0002").senderDestination;
    EXPECT_TRUE(added->destinationPublicKeyValidated());
    EXPECT_FLOAT_EQ(added->sendRateMaxBps(), 3000);

    auto record = makeTransfer(1);
    EXPECT_TRUE(mSender->getTransferState(kDestinationId, record->transferId(), nullptr, false).success());
    EXPECT_EQ(mSender->getTransferState(kDestinationId, "nope", nullptr, false).message(), "Transfer not found.");
    kz::TransferState state;
    ASSERT_TRUE(mSender->getTransferState(kDestinationId, record->transferId(), &state, true).success());
    EXPECT_EQ(state.queueState, kz::TransferNotQueued);
    EXPECT_EQ(mSender->getDestinationTransferCount(kDestinationId).value(), 1u);
    EXPECT_EQ(mSender->getDestinationTransferCount("x").message(), "Destination x not found.");

    kz::Sender::SenderState senderState;
    senderState.connectionError = kz::SenderDestination::ClientToClient;
    std::string message, name;
    EXPECT_TRUE(kz::Sender::lastSenderStateError(senderState, &message, &name));
    EXPECT_EQ(message, "connection error");
    EXPECT_EQ(name, "Connection error: cannot transfer data between two clients");
}

} // namespace

#include "server/destinations/destinationmanager.h"
#include "tests/server/destinations/adoptedrecords.h"
#include "tests/server/destinations/destinationmanager_testpeer.h"

namespace {

TEST_F(SenderRequests, DestinationManagerDeletesOnlyUnqueuedRecords) {
    kz::DestinationManager manager;
    auto record = makeTransfer(1);
    auto queued = makeTransfer(1);
    (void)enqueue(queued);
    (void)manager.addConnection("conn-1", std::move(mSender));
    tw::test::adoptDestination(manager, "conn-1", kDestinationId);
    tw::test::adoptTransfer(manager, kDestinationId, record->transferId());
    tw::test::adoptTransfer(manager, kDestinationId, queued->transferId());
    EXPECT_EQ(manager.deleteTransfer(queued->transferId()).message(), "Transfer still in use.");
    EXPECT_EQ(manager.deleteTransfer("no-such").message(),
              "Could not access transfer 'no-such': Transfer not found.");
    EXPECT_TRUE(manager.deleteTransfer(record->transferId()).success());
    EXPECT_FALSE(mDestination->getTransfer(record->transferId()).success());
    EXPECT_TRUE(mDestination->getTransfer(queued->transferId()).success());
    // Only the deleted transfer's record went.
    EXPECT_EQ(kz::DestinationManagerTestPeer::transfers(manager).count(record->transferId()), 0u);
    EXPECT_EQ(kz::DestinationManagerTestPeer::transfers(manager).count(queued->transferId()), 1u);
    mSender = kz::DestinationManagerTestPeer::takeSender(manager, "conn-1");
}

} // namespace
