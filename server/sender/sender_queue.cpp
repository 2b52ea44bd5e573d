// Putting transfers on their lane queues and taking them off: queueing,
// the end of a transfer (complete, failed or suspended) with its reports,
// the step after each send or acknowledgement, and connection errors that
// empty the queues. Everything here runs on the sender thread.
#include "server/sender/sender.h"

#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/subtransferhandler.h"
#include "server/sender/transferdata.h"
#include "server/runtime/audit.h"
#include "server/transfer/eventlog.h"
#include "server/transport/ratebalancer.h"

#include "arch/Debug.h"

namespace kz {

// Queues a transfer only if its queue state is TransferQueueRequested and it has not already
// completed or failed. Each sub-transfer is re-initialised, the transfer is handed to its
// destination, and its times, timeout entry and reports are recorded. On success the transfer id
// goes to out if out is given.
Response Sender::doQueueTransfer(const boost::intrusive_ptr<TransferData>& transfer, std::string* out,
                                 bool resumed) {
    const uint32_t progress = transfer->progressState();
    if (transfer->queueState(std::memory_order_relaxed) != TransferQueueRequested ||
        progress == TransferComplete || progress == TransferError) {
        return Response("Transfer is not eligible for scheduling.", OperationFailed);
    }
    // Clears any earlier connection error so a stale message is not reported for this attempt.
    transfer->setConnectionErrorMessage("");
    // A sub-transfer that still reports an error after reinitTransfer fails the whole transfer
    // with Cleanup before it reaches any queue.
    for (const auto& sub : transfer->transfers()) {
        sub->reinitTransfer();
        if (sub->hasError()) {
            failUnscheduledTransfer(transfer, SimpleCommand_Cleanup);
            return Response("Transfer failed to resume.", OperationFailed);
        }
    }
    SenderDestination* destination = transfer->destination();
    const Response queued = destination->queueTransfer(transfer);
    // On refusal the destination's message becomes the transfer's error, the transfer is failed,
    // its queue state is set back to TransferNotQueued, and the destination's Response is returned
    // unchanged.
    if (!queued.success()) {
        transfer->setConnectionErrorMessage(queued.message());
        failUnscheduledTransfer(transfer, SimpleCommand_Cleanup);
        transfer->setQueueState(TransferNotQueued, std::memory_order_release);
        return queued;
    }

    const uint64_t now = mClock->nowUs();
    transfer->setLastQueuedTime(now);
    // The Queue time and the telemetry start, sub-transfer and end records are written only on the
    // first queueing. A transfer resumed after an earlier queueing already has the Queue bit and
    // skips them.
    if ((transfer->times().validTimes & TransferTimes::Queue) == 0) {
        transfer->setTime(now, TransferTimes::Queue);
        mTelemetry.addTransferStart();
        for (const auto& sub : transfer->transfers()) mTelemetry.addSubTransfer(*sub);
        mTelemetry.addTransferEnd();
    }
    // Published with release ordering after the time fields are set, so a reader using acquire
    // sees those fields.
    transfer->setQueueState(TransferQueued, std::memory_order_release);
    ++mQueuedTransferCount;
    if (transfer->timeout() != 0) {
        // The deadline is kept relative to mStartTime. For example, a transfer queued 5,000,000 us
        // after start with a timeout of 30,000,000 gets the key 35,000,000. A zero timeout adds no
        // entry.
        QueuedTransfersByQueueTime.insert(TimeoutEntry{(now - mStartTime) + transfer->timeout(), transfer});
    }
    // The balancer is told on every queueing; unqueueTransfer deactivates it only when the count
    // returns to zero.
    if (mRateBalancer) mRateBalancer->senderActivated(this);
    updateProgress(true);
    if (EventLog* log = EventLog::get()) log->transferResumed(transfer->transferId(), transfer->times(), transfer->user());
    if (resumed) mTelemetry.resumeTransfer();
    if (out) *out = transfer->transferId();
    return Response();
}

// Takes a transfer off its lane and returns the first pending sub-transfer of the next node in
// that lane, or an empty index if there is none. The order is fixed: resources are released and
// the timeout indexes are erased first, then the node is removed from the destination, and only
// then is the snapshot taken, so the snapshot reflects the removal.
Sender::TransferIndex Sender::unqueueTransfer(TransferDataNode* node, SimpleCommand command) {
    Q7_ASSERT(nullptr != node);
    // The local reference keeps the transfer alive after the destination drops the node.
    const boost::intrusive_ptr<TransferData> transfer = node->data;
    SenderDestination* destination = transfer->destination();
    const uint64_t now = mClock->nowUs();
    const uint32_t progress = transfer->progressState();
    const bool complete = progress == TransferComplete;
    const bool failed = progress == TransferError;

    // Only a complete or failed transfer gets an End time; a suspended or cancelled one does not.
    if (complete || failed) transfer->setTime(now, TransferTimes::End);
    if (failed && transfer->subTransferHandler() && transfer->subTransferHandler()->signalOnFail()) transfer->subTransferHandler()->transferFailedSignal();
    for (size_t i = 0; i < node->sessionIds.size(); ++i) releaseSession(TransferIndex{node, i});
    for (const auto& sub : transfer->transfers()) sub->releaseResources();
    --mQueuedTransferCount;
    // Erasing by key through index 1 also covers a transfer that never had a timeout entry.
    QueuedTransfersByTimeout.get<1>().erase(transfer);
    QueuedTransfersByQueueTime.get<1>().erase(transfer);

    TransferDataNode* next = destination->unqueueTransfer(node);
    destination->snapshotDestination(now);
    TransferState state;
    // This state snapshot feeds every report below and the event log.
    destination->calcTransferSnapshot(transfer, &state);

    // Only Cancel and Suspend notify the destination and send pending commands; Cleanup and
    // command 0 do neither here.
    if (command == SimpleCommand_Cancel) {
        destination->cancelTransfer(transfer->transferId(), SimpleCommand_Cancel);
        sendPendingCommandTransfers(now, 1000, SimpleCommand_Cancel);
    } else if (command == SimpleCommand_Suspend) {
        destination->suspendTransfer(transfer->transferId());
        mTelemetry.suspendTransfer();
        sendPendingCommandTransfers(now, 1000, SimpleCommand_Suspend);
    }

    if (complete) {
        audit::sendTransferComplete();
        Q7_LOG_CHANNEL(q7::Debug::INFO, transfer->getTransferLogFile(), "%s", "Transfer complete");
        transfer->closeTransferLogFile();
        mTelemetry.completeTransfer();
        const auto& userData = transfer->transferUserData();
        // Without a transferOrigin entry in the user data, origin 0 is recorded.
        auto origin = userData.find("transferOrigin");
        if (origin != userData.end()) {
            mTelemetry.addTransferOrigin(origin->second);
        } else {
            mTelemetry.addTransferOrigin(0);
        }
        const TransferTimes& times = transfer->times();
        // The duration is endTime minus startTime, and endTime was set just above.
        mTelemetry.updateTransferStats(state.stats.totalBytes, state.stats.bytesSent,
                                       times.endTime - times.startTime);
    } else if (failed) {
        audit::sendTransferError(state.lastError);
        Q7_LOG_CHANNEL(q7::Debug::ERROR, transfer->getTransferLogFile(), "Transfer %s error: %s",
                       transfer->transferId().c_str(), state.lastError.c_str());
        mTelemetry.failTransfer();
        // A failed transfer is also cancelled at the destination through its cancel token.
        destination->cancelTransfer(transfer->cancelToken());
    }

    if (EventLog* log = EventLog::get()) {
        log->transferUpdated(transfer->transferId(), destination->destinationId(), state, transfer->user());
    }
    transfer->setQueueState(TransferNotQueued, std::memory_order_release);
    // Deactivates the balancer only when the last queued transfer leaves.
    if (mQueuedTransferCount == 0 && mRateBalancer) mRateBalancer->senderDeactivated(this);

    if (next == nullptr) return TransferIndex();
    return TransferIndex{next, nextSubTransfer(next->data->transfers(), 0)};
}

// Called after each send or acknowledgement at position. It reads that sub-transfer's state: a
// completion is counted, an error fails the whole transfer, and any other state advances through
// nextTransfer with skipRest. It returns the position to work on next.
Sender::TransferIndex Sender::updateTransferStateAndIncr(const TransferIndex& position, bool skipRest) {
    if (position.node == nullptr) return TransferIndex();
    TransferDataNode* node = position.node;
    const boost::intrusive_ptr<TransferData> transfer = node->data;
    const size_t i = position.subTransferIndex;
    TransferIndex result;
    bool unqueued = false;

    // An index past the end happens only once every sub-transfer is done and the handler is still
    // due its completion signal, as the assertion states.
    if (i < transfer->size()) {
        switch (transfer->transfers()[i]->getState()) {
        case SenderTransfer::State_Complete:
            transfer->setCompletedTransferCount(transfer->completedTransferCount() + 1);
            // With 3 sub-transfers, the third completion makes the count 3; the transfer then ends
            // here unless signalOnComplete defers it to the handler below.
            if (transfer->completedTransferCount() >= transfer->size() && !transfer->signalOnComplete()) {
                transfer->setProgressState(TransferComplete);
                result = unqueueTransfer(node, SimpleCommand(0));
                unqueued = true;
            } else {
                // A finished sub-transfer that does not end the transfer gives up its session.
                releaseSession(position);
                result = nextTransfer(position, skipRest);
            }
            break;
        case SenderTransfer::State_Error:
            // One failed sub-transfer fails the whole transfer, with Cleanup.
            transfer->setProgressState(TransferError);
            result = unqueueTransfer(node, SimpleCommand_Cleanup);
            unqueued = true;
            break;
        default: result = nextTransfer(position, skipRest); break;
        }
    } else {
        Q7_DEBUG_ASSERT_MSG(transfer->completedTransferCount() == transfer->size() && transfer->signalOnComplete(),
                            "transferData->completedTransferCount() == transferData->size() && "
                            "transferData->signalOnComplete");
    }

    // Every sub-transfer is done and the handler wants to hear it: it may add
    // the completion stage, or fail the transfer.
    if (!unqueued && transfer->progressState() != TransferError &&
        transfer->completedTransferCount() == transfer->size() && transfer->signalOnComplete()) {
        // The handler returns how many sub-transfers it added, and it may set the transfer to
        // TransferError.
        const int added = transfer->subTransferHandler()->allSubTransfersCompleteSignal();
        if (transfer->progressState() == TransferError) {
            (void)unqueueTransfer(node, SimpleCommand_Cleanup);
        } else {
            // New sub-transfers get session slots of -1, meaning they have no session yet.
            if (node->sessionIds.size() < transfer->size()) node->sessionIds.resize(transfer->size(), -1);
            // The transfer ends only if the handler added nothing and the count still equals the
            // size; the signal is cleared so it is not raised again.
            if (added == 0 && transfer->completedTransferCount() == transfer->size()) {
                transfer->setSignalOnComplete(false);
                transfer->setProgressState(TransferComplete);
                result = unqueueTransfer(node, SimpleCommand(0));
            }
        }
    }

    const uint32_t progress = transfer->progressState();
    // The sender snapshot is refreshed whenever the transfer ended in either state.
    if (progress == TransferComplete || progress == TransferError) snapshotSender();
    return result;
}

// Stores the error for the whole sender; None only stores it. Otherwise every lane's queue is
// emptied by failing its front node with the error's text, then the sender is snapshotted and the
// time recorded.
void Sender::setConnectionError(SenderDestination::ConnectionError error) {
    mConnectionError = error;
    if (error == SenderDestination::None) return;
    for (Lane& lane : mLanes) {
        SenderDestination& destination = *lane.destination->senderDestination;
        auto& queue = destination.getLane(size_t(lane.laneNumber)).queue;
        while (!queue.empty()) {
            // Always takes the front node, because unqueueTransfer removes it from this queue;
            // that removal is what ends the loop.
            TransferDataNode& node = *queue.begin();
            node.data->setProgressState(TransferError);
            node.data->setConnectionErrorMessage(SenderDestination::connectionErrorToString(error));
            (void)unqueueTransfer(&node, SimpleCommand(0));
        }
    }
    snapshotSender();
    mConnectionErrorTime = mClock->nowUs();
}

// Empties only this destination's lanes, then records the error on the destination itself;
// mConnectionError and its time stay unchanged.
void Sender::setConnectionError(SenderDestination::ConnectionError error,
                                const boost::intrusive_ptr<SenderDestination>& destination) {
    if (error == SenderDestination::None) return;
    for (size_t l = 0; l < destination->lanes().size(); ++l) {
        auto& queue = destination->getLane(l).queue;
        while (!queue.empty()) {
            TransferDataNode& node = *queue.begin();
            node.data->setProgressState(TransferError);
            node.data->setConnectionErrorMessage(SenderDestination::connectionErrorToString(error));
            (void)unqueueTransfer(&node, SimpleCommand(0));
        }
    }
    destination->setConnectionError(error);
    snapshotSender();
}

} // namespace kz
