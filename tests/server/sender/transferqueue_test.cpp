// The lane queues and the end of a transfer: queue order and its failure
// texts, moves between lanes, queueing through the sender with its reports,
// completion (with the completion stage), failure and connection errors
// that empty the lanes, and the snapshots and rates of the records.
#include "tests/server/sender/sender_fixture.h"

#include "arch/JsonWriter.h"
#include "server/sender/subtransferhandler.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kz {
// Writes a sub-transfer's private state, and for errors its last message, directly, so the tests
// can drive the sender's state handling without running a real transfer.
struct SenderTransferTestAccess {
    static void setState(SenderTransfer& t, SenderTransfer::State state) { t.mState = state; }
    // The stored message is what a later snapshot of the whole transfer reports as its last error,
    // as SubTransferErrorFailsTheTransfer checks.
    static void setError(SenderTransfer& t, const std::string& message) {
        t.mState = SenderTransfer::State_Error;
        t.mLastErrorMessage = message;
    }
};
} // namespace kz

namespace {

using kz::Sender;
using kz::SenderTransferTestAccess;
using tw::test::SenderFixture;

// Fixture for these tests: mDestination owns the lanes and records, and mSender queues, updates
// and releases them against the fixture's clock.
class TransferQueue : public SenderFixture {
protected:
    // The transfer ids of a lane's queue, in queue order.
    std::vector<std::string> laneOrder(size_t lane) {
        // Walks the lane's queue nodes in their stored order, so the result shows the order the
        // lane keeps, not the order of insertion.
        std::vector<std::string> ids;
        for (const auto& node : mDestination->getLane(lane).queue) ids.push_back(node.data->transferId());
        return ids;
    }

    // Queues through the sender as a resume request would, on this thread.
    kz::Response queueThroughSender(const boost::intrusive_ptr<kz::TransferData>& record) {
        // doQueueTransfer refuses any record not in the requested queue state, so the state is set
        // first; the id it writes back is not used here.
        record->setQueueState(kz::TransferQueueRequested);
        std::string id;
        return mSender->doQueueTransfer(record, &id, false);
    }

    // The names of the events the log holds, in order.
    std::vector<std::string> eventNames() {
        // The log is stopped while it is read and started again afterwards; the restart is checked
        // so that a failure shows in the calling test.
        kz::EventLog::get()->stop();
        q7::json::Writer writer;
        std::vector<std::string> names;
        kz::EventLog::get()->emit(
            writer,
            [&names](unsigned long, const std::string& name, bool, const unsigned int&, kz::SharedTokenSessionId) {
                // Every event is collected, whatever its other fields hold.
                names.push_back(name);
                return true;
            },
            0);
        EXPECT_TRUE(kz::EventLog::get()->start());
        return names;
    }
};

// Lane order is checked through the key each record gets when it is queued.
TEST_F(TransferQueue, OrderIsPriorityThenRequestTimeOfDay) {
    auto a = makeTransfer(1, "normal", 5);
    auto b = makeTransfer(1, "normal", 1);
    auto c = makeTransfer(1, "normal", 5);
    // Request times of day 300, 100 and 200.
    for (auto& [record, wall] : std::vector<std::pair<boost::intrusive_ptr<kz::TransferData>, uint64_t>>{
             {a, 300}, {b, 100}, {c, 200}}) {
        // times() only gives a const reference, so the request time is written through a cast,
        // before queueing, because the order is checked right after.
        const_cast<kz::TransferTimes&>(record->times()).requestTimeOfDay = wall;
    }
    for (const auto& record : {a, b, c}) ASSERT_TRUE(mDestination->queueTransfer(record).success());
    // b has priority 1 and comes first; a and c share priority 5, so c's earlier time 200 puts it
    // before a's 300.
    EXPECT_EQ(laneOrder(1), (std::vector<std::string>{b->transferId(), c->transferId(), a->transferId()}));

    // Found by key; a registered transfer that is not queued gives no node.
    auto found = mDestination->findQueuedTransfer(c);
    ASSERT_TRUE(found.success());
    ASSERT_NE(found.value(), nullptr);
    EXPECT_EQ(found.value()->data, c);
    auto d = makeTransfer(1, "normal", 5);
    // d is registered but never queued: the lookup still succeeds, with a null node rather than an
    // error.
    auto none = mDestination->findQueuedTransfer(d);
    ASSERT_TRUE(none.success());
    EXPECT_EQ(none.value(), nullptr);

    // Unqueueing gives the node that followed, null after the last.
    EXPECT_EQ(mDestination->unqueueTransfer(mDestination->findQueuedTransfer(b).value())->data, c);
    EXPECT_EQ(mDestination->unqueueTransfer(mDestination->findQueuedTransfer(a).value()), nullptr);
    EXPECT_EQ(mDestination->queuedTransferCount(), 1u);
}

TEST_F(TransferQueue, FailureTexts) {
    auto record = makeTransfer(1);
    ASSERT_TRUE(mDestination->queueTransfer(record).success());
    // Queueing a record that already holds a node is refused with OperationFailed, and the count
    // stays at one.
    const kz::Response twice = mDestination->queueTransfer(record);
    EXPECT_EQ(twice.message(), "Internal error. Failed to add transfer to queue.");
    EXPECT_EQ(twice.errorType(), kz::OperationFailed);
    EXPECT_EQ(mDestination->queuedTransferCount(), 1u);

    auto urgent = makeTransfer(1, "urgent");
    // Lane names are checked against the destination's lanes; "urgent" is not among them.
    EXPECT_EQ(mDestination->queueTransfer(urgent).message(),
              "Transfer cannot be queued: invalid priority lane urgent.");
    EXPECT_EQ(mDestination->findQueuedTransfer(urgent).message(), "Transfer not found: unknown priority lane.");
    // A reschedule to an unknown lane fails before anything changes, so the record keeps its
    // "normal" lane.
    EXPECT_EQ(mDestination->rescheduleTransfer(record, false, 0, true, "nowhere").message(),
              "Transfer priority could not be changed: unknown lane nowhere.");
    EXPECT_EQ(record->lane(), "normal");

    // Unknown ids fail both lookup and deletion.
    auto created = mDestination->getTransfer("no-such-transfer");
    EXPECT_EQ(created.message(), "Transfer not found.");
    EXPECT_FALSE(mDestination->deleteTransfer("no-such-transfer"));

    // The same id registered twice.
    auto manifests = makeManifests({{"again/f", 10}});
    kz::TransferInfo info = makeInfo();
    info.transferId = record->transferId();
    // Copies of the manifest sets, moved into the new handler so that manifests stays whole.
    auto sets = manifests.sets;
    auto completion = manifests.completion;
    auto again = mDestination->newTransfer(
        info, std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion), 1), 1, mUser,
        nullptr);
    // Registering a second transfer under an id already in use fails, even with a valid handler.
    EXPECT_EQ(again.message(), "Failed to create transfer.");
    // Without a handler and with no sub-transfers there is nothing to register.
    EXPECT_EQ(mDestination->newTransfer(info, nullptr, 0, mUser, nullptr).message(), "Nothing to transfer.");
}

TEST_F(TransferQueue, RescheduleMovesTheNodeAndRefusesAnEqualKey) {
    // Two sub-transfers in the "normal" lane, index 1.
    auto record = makeTransfer(2);
    auto* node = enqueue(record);
    // Session ids are set on the node to check that a move between lanes keeps them.
    node->sessionIds = {4, 9};
    // Moving to "low" re-queues the same node in lane 2 and empties lane 1; the count of queued
    // transfers stays one.
    ASSERT_TRUE(mDestination->rescheduleTransfer(record, false, 0, true, "low").success());
    EXPECT_EQ(node->lane, 2);
    EXPECT_EQ(laneOrder(2), std::vector<std::string>{record->transferId()});
    EXPECT_TRUE(laneOrder(1).empty());
    EXPECT_EQ(node->sessionIds, (std::vector<int32_t>{4, 9}));
    EXPECT_EQ(mDestination->queuedTransferCount(), 1u);

    // Onto a key another transfer of the target lane holds: refused, and
    // the node stays where it was with its old fields.
    auto other = makeTransfer(1, "high", 100);
    // other sits in "high", lane 0, with record's request time, so its key matches the one record
    // would take there.
    const_cast<kz::TransferTimes&>(other->times()).requestTimeOfDay = record->times().requestTimeOfDay;
    ASSERT_TRUE(mDestination->queueTransfer(other).success());
    // The clash is reported with the same text as a duplicate queueing, and the record keeps its
    // lane, its node and the node's lane index.
    const kz::Response clash = mDestination->rescheduleTransfer(record, false, 0, true, "high");
    EXPECT_EQ(clash.message(), "Internal error. Failed to add transfer to queue.");
    EXPECT_EQ(record->lane(), "low");
    EXPECT_EQ(node->lane, 2);
    EXPECT_EQ(laneOrder(2), std::vector<std::string>{record->transferId()});
    EXPECT_EQ(laneOrder(0), std::vector<std::string>{other->transferId()});

    // A registered transfer that is not queued only has its fields changed.
    auto idle = makeTransfer(1);
    // With the priority flag on and no lane named, only the priority changes, to 7; idle holds no
    // node, so no lane gains one.
    ASSERT_TRUE(mDestination->rescheduleTransfer(idle, true, 7, false, "").success());
    EXPECT_EQ(idle->priority(), 7u);
    EXPECT_TRUE(laneOrder(1).empty());
}

TEST_F(TransferQueue, QueueingThroughTheSender) {
    auto record = makeTransfer(2);
    // Only a transfer waiting to be queued is eligible.
    std::string id;
    // record was never marked as requested, so the sender refuses it.
    EXPECT_EQ(mSender->doQueueTransfer(record, &id, false).message(), "Transfer is not eligible for scheduling.");

    // A queued record gets a queue time, counts once in the sender's queued total and in
    // telemetry, and adds its two sub-transfers to the sub-transfer tally.
    ASSERT_TRUE(queueThroughSender(record).success());
    EXPECT_EQ(record->queueState(), kz::TransferQueued);
    EXPECT_EQ(mSender->mQueuedTransferCount, 1u);
    EXPECT_TRUE(record->times().validTimes & kz::TransferTimes::Queue);
    EXPECT_EQ(mSender->mTelemetry.transfersQueued(), 1u);
    EXPECT_EQ(mSender->mTelemetry.subTransfers(), 2u);

    // A finished transfer is not eligible either.
    auto done = makeTransfer(1);
    // Even in the requested queue state, a record whose progress is complete is refused.
    done->setProgressState(kz::TransferComplete);
    done->setQueueState(kz::TransferQueueRequested);
    EXPECT_EQ(mSender->doQueueTransfer(done, &id, false).message(), "Transfer is not eligible for scheduling.");
}

TEST_F(TransferQueue, CompletionReportsAndReleasesEverything) {
    auto record = makeTransfer(2);
    ASSERT_TRUE(queueThroughSender(record).success());
    auto* node = mDestination->findQueuedTransfer(record).value();
    // Both sub-transfers get sessions, so the test can watch each one being released.
    ASSERT_GE(mSender->getOrAssignSessionId({node, 0}), 0);
    ASSERT_GE(mSender->getOrAssignSessionId({node, 1}), 0);
    // The start time is set and the clock moved 3 s, which later shows as 3,000,000 µs of transfer
    // time.
    record->setTime(mClock.nowUs(), kz::TransferTimes::Start);
    mClock.advanceUs(3'000'000);

    // The first sub-transfer completes: its session goes, the transfer stays.
    SenderTransferTestAccess::setState(*record->transfers()[0], kz::SenderTransfer::State_Complete);
    // A sub-transfer that completes gives back its session, marked -1, while the transfer stays
    // queued for the rest.
    mSender->updateTransferStateAndIncr({node, 0}, false);
    EXPECT_EQ(node->sessionIds[0], -1);
    EXPECT_EQ(record->queueState(), kz::TransferQueued);

    // The rest (the file handler's completion stage among them) complete
    // the transfer.
    Sender::TransferIndex next{node, 1};
    // size() is read on each pass because completion can add the handler's completion stage; the
    // loop stops once the transfer has left the queue.
    for (size_t i = 1; i < record->size() && record->queueState() == kz::TransferQueued; ++i) {
        SenderTransferTestAccess::setState(*record->transfers()[i], kz::SenderTransfer::State_Complete);
        next = mSender->updateTransferStateAndIncr({node, i}, false);
    }
    // With the transfer done, there is no next index to go on to.
    EXPECT_EQ(next.node, nullptr);
    EXPECT_EQ(record->progressState(), kz::TransferComplete);
    EXPECT_EQ(record->queueState(), kz::TransferNotQueued);
    EXPECT_TRUE(record->times().validTimes & kz::TransferTimes::End);
    // The end time is the clock's time when the last sub-transfer completed.
    EXPECT_EQ(record->times().endTime, mClock.nowUs());
    EXPECT_EQ(mSender->mQueuedTransferCount, 0u);
    EXPECT_EQ(mDestination->queuedTransferCount(), 0u);
    EXPECT_EQ(mSender->mReleasedSessions.size(), 2u); // the stage never sent
    EXPECT_EQ(mSender->mTelemetry.transfersCompleted(), 1u);
    EXPECT_EQ(mSender->mTelemetry.transferMicroseconds(), 3'000'000u);
    EXPECT_EQ(mSender->mTelemetry.transferOrigins().at("0"), 1u);
    // The event log must hold both an update and a resume event after the completion.
    const auto names = eventNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "transferUpdated"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "transferResumed"), names.end());
}

TEST_F(TransferQueue, SubTransferErrorFailsTheTransfer) {
    auto record = makeTransfer(1);
    ASSERT_TRUE(queueThroughSender(record).success());
    auto* node = mDestination->findQueuedTransfer(record).value();
    // One failed sub-transfer is enough to fail the whole transfer and take it out of the queue.
    SenderTransferTestAccess::setError(*record->transfers()[0], "disk on fire");
    mSender->updateTransferStateAndIncr({node, 0}, false);
    EXPECT_EQ(record->progressState(), kz::TransferError);
    EXPECT_EQ(record->queueState(), kz::TransferNotQueued);
    EXPECT_EQ(mSender->mTelemetry.transfersFailed(), 1u);
    kz::TransferState state;
    // The snapshot carries the sub-transfer's own message as the last error.
    mDestination->calcTransferSnapshot(record, &state);
    EXPECT_EQ(state.lastError, "disk on fire");
}

// A handler that adds one more sub-transfer the first time it hears that
// all are complete, as the file handler adds its completion stage.
class StagedHandler : public kz::SubTransferHandler {
public:
    StagedHandler(kz::ManifestMaker::ManifestSet first, kz::ManifestMaker::ManifestSet stage)
        : mFirst(std::move(first)), mStage(std::move(stage)) {}
    // Running the handler registers only the first set.
    kz::Response run() override { return addSubTransfer(mFirst, kz::TransferFlag_FileData); }
    bool signalOnComplete() const override { return true; }
    // The stage is added only on the first signal; the second signal, once the stage too has
    // completed, adds nothing, which lets the transfer complete.
    int allSubTransfersCompleteSignal() override {
        ++signals;
        if (signals == 1) (void)addSubTransfer(mStage, kz::TransferFlag_FileData);
        return 0;
    }
    const kz::ManifestMaker::ManifestSet& completionManifest() const override { return mStage; }
    uint32_t transferFlags() const override { return 0; }
    // Public so the test can count how often the sender signals.
    int signals = 0;

private:
    kz::ManifestMaker::ManifestSet mFirst;
    kz::ManifestMaker::ManifestSet mStage;
};

TEST_F(TransferQueue, CompletionStageIsSentBeforeTheTransferCompletes) {
    // At least two manifest sets are needed: the first to send, the second as the stage.
    auto manifests = makeManifests({{"staged/a", 10}, {"staged/b", 10}}, 10);
    ASSERT_GE(manifests.sets.size(), 2u);
    kz::TransferInfo info = makeInfo();
    info.transferId = "staged";
    auto handler = std::make_unique<StagedHandler>(manifests.sets[0], manifests.sets[1]);
    // Raw pointer kept before the handler is moved into the transfer, so the test can read its
    // signal count.
    StagedHandler* raw = handler.get();
    auto created = mDestination->newTransfer(info, std::move(handler), 1, mUser, nullptr);
    ASSERT_TRUE(created.success()) << created.message();
    auto record = created.value();
    ASSERT_TRUE(record->signalOnComplete());
    ASSERT_TRUE(queueThroughSender(record).success());
    auto* node = mDestination->findQueuedTransfer(record).value();

    SenderTransferTestAccess::setState(*record->transfers()[0], kz::SenderTransfer::State_Complete);
    // The first sub-transfer completing triggers the signal; the stage is added as a second
    // sub-transfer and gets a session slot, and the transfer stays queued and unfinished.
    mSender->updateTransferStateAndIncr({node, 0}, false);
    EXPECT_EQ(raw->signals, 1);
    ASSERT_EQ(record->size(), 2u);
    EXPECT_EQ(node->sessionIds.size(), 2u);
    EXPECT_EQ(record->queueState(), kz::TransferQueued);
    EXPECT_NE(record->progressState(), kz::TransferComplete);

    SenderTransferTestAccess::setState(*record->transfers()[1], kz::SenderTransfer::State_Complete);
    // The stage completing brings a second signal and completes the transfer; it then no longer
    // asks to be signalled.
    mSender->updateTransferStateAndIncr({node, 1}, false);
    EXPECT_EQ(raw->signals, 2);
    EXPECT_EQ(record->progressState(), kz::TransferComplete);
    EXPECT_EQ(record->queueState(), kz::TransferNotQueued);
    EXPECT_FALSE(record->signalOnComplete());
}

TEST_F(TransferQueue, ConnectionErrorsEmptyTheLanes) {
    // A second destination is registered and the lanes rebuilt, so the sender serves two
    // destinations.
    auto other = kz::SenderDestination::create("dest-0002", -1.0f, "", {}, mClock);
    mSender->mDestinationData.emplace("dest-0002", kz::Sender::DestinationData(other, 0));
    mSender->rebuildLanes();
    auto a = makeTransfer(1, "high");
    auto b = makeTransfer(1, "low");
    // Both transfers belong to mDestination, one in "high" and one in "low".
    ASSERT_TRUE(queueThroughSender(a).success());
    ASSERT_TRUE(queueThroughSender(b).success());

    // One destination's error empties only its lanes.
    mSender->setConnectionError(kz::SenderDestination::UnexpectedPublicKey, other);
    EXPECT_EQ(mSender->mQueuedTransferCount, 2u);
    EXPECT_EQ(mSender->mConnectionError, kz::SenderDestination::None);

    // An error on mDestination fails every transfer it holds in any lane and drops the queued
    // count to zero.
    mSender->setConnectionError(kz::SenderDestination::PublicKeyRejected, mDestination);
    EXPECT_EQ(mSender->mQueuedTransferCount, 0u);
    for (const auto& record : {a, b}) {
        EXPECT_EQ(record->progressState(), kz::TransferError);
        EXPECT_EQ(record->connectionErrorMessage(), "Connection error: server public key rejected by destination");
    }
    kz::SenderDestination::State state;
    // The destination's snapshot records which error it met.
    mDestination->getStateSnapshot(&state);
    EXPECT_EQ(state.connectionError, kz::SenderDestination::PublicKeyRejected);
}

TEST_F(TransferQueue, RatesOverTheLastTwoSeconds) {
    auto record = makeTransfer(1);
    // A ring of capacity 4 holding one entry of activity from 9 s to 10 s.
    kz::TransferData::ActivityRing ring(4);
    kz::TransferData::TransferBytes entry;
    entry.startTime = 9'000'000;
    entry.endTime = 10'000'000;
    entry.bytesSent = 1'000'000;
    entry.dataBytesSent = 900'000;
    entry.blocksAcked = 3'000;
    entry.fileReadMicroseconds = 250'000;
    entry.netSendMicroseconds = 500'000;
    ring.push_back(entry);
    // Measured from 10 s: 1,000,000 bytes between 9 s and 10 s give 1,000,000 per second;
    // 1,000,000 bytes over 250,000 µs of file reads give 4,000,000, and over 500,000 µs of network
    // sends, 2,000,000.
    const auto rates = mDestination->calcTransferRates(ring, 10'000'000);
    EXPECT_FLOAT_EQ(rates.sendRate, 1'000'000);
    EXPECT_FLOAT_EQ(rates.dataSendRate, 900'000);
    EXPECT_FLOAT_EQ(rates.throughputRate, 768'000);
    EXPECT_FLOAT_EQ(rates.fileReadRate, 4'000'000);
    EXPECT_FLOAT_EQ(rates.netSendRate, 2'000'000);

    // Straddling the window's edge counts the share inside it.
    ring.clear();
    entry.startTime = 7'000'000;
    entry.endTime = 9'000'000;
    ring.push_back(entry);
    // Only the half after 8 s, 500,000 bytes, counts, spread over the two seconds from 8 s to 10
    // s: 250,000 per second.
    EXPECT_FLOAT_EQ(mDestination->calcTransferRates(ring, 10'000'000).sendRate, 250'000);

    // Not queued: no rates whatever the ring holds; a failed transfer
    // without any message says "internal error".
    record->rates().push_back(entry);
    // A failed transfer with no message from any sub-transfer still gets an error text.
    record->setProgressState(kz::TransferError);
    kz::TransferState state;
    mDestination->calcTransferSnapshot(record, &state);
    EXPECT_EQ(state.transferSendRate, 0.0f);
    EXPECT_EQ(state.lastError, "internal error");
}

TEST_F(TransferQueue, ProgressLine) {
    auto record = makeTransfer(1);
    auto* node = enqueue(record);
    // The printed line is built from the record's last snapshot, filled in here.
    kz::TransferState& snapshot = record->lastSnapshot();
    snapshot.stats.totalBlocks = 200;
    snapshot.stats.blocksAcked = 50;
    snapshot.stats.blocksSent = 60;
    snapshot.stats.blocksRetransmitted = 3;
    snapshot.transferSendRate = 1'250'000;
    // Collects the debug texts printed while it lives, so the single progress line can be read.
    tw::test::DebugCapture capture(0x02);
    mDestination->printTransferProgress(node);
    ASSERT_EQ(capture.texts().size(), 1u);
    // 50 of 200 blocks acked is 25.00%, 3 retransmitted of 60 sent is 5.00%, and 1,250,000 bytes
    // per second times 8 bits is 10.00 Mbit.
    EXPECT_NE(capture.texts()[0].find("normal: 25.00% complete; 50/200 blocks written; 60 blocks sent; 3 blocks "
                                      "(5.00%) retrans. Send rate: 10.00 Mbit."),
              std::string::npos)
        << capture.texts()[0];
}

} // namespace
