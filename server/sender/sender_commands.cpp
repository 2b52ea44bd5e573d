// Commands to the receiver and pings; suspending, failing and deleting
// transfers; deleting destinations; failing transfers whose connection
// stayed down too long.
//
// The receiver hears of a transfer that ends or changes through the
// destination's pending commands: CLEANUP (keyed by cancel token) repeats
// every command round until the receiver confirms it, SUSPEND, CANCEL and
// DELETE (keyed by transfer id) go out once, as soon as they are added.
//
// Thread affinity: see the block "Commands, pings and time-outs" in
// sender.h. Everything that touches the socket, the pending commands or the
// telemetry runs on the sender thread.
#include "server/sender/sender.h"

#include "server/runtime/audit.h"
#include "server/runtime/triggermanager.h"
#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/subtransferhandler.h"
#include "server/sender/transferdata.h"
#include "server/transfer/eventlog.h"

#include "arch/Debug.h"
#include "arch/Socket.h"

#include <algorithm>
#include <vector>

namespace kz {

namespace {

// Command rounds and pings are at least this far apart.
constexpr uint64_t kCommandRoundUs = 500000;
// SUSPEND, CANCEL and DELETE go out at once with this budget, outside the
// pass budget.
constexpr uint32_t kImmediateCommandBudget = 1000;
// A command packet is counted at this size plus the socket's send overhead when checking that it
// fits a budget; with an overhead of 40 bytes, a budget of at least 296 is needed.
constexpr uint32_t kCommandPacketBytes = 256;
// A ping is a send header with no body. It is counted at this size plus the send overhead, so it
// can go out when a CLEANUP packet would not fit.
constexpr uint32_t kPingBytes = 8;

// The system error is read only when the status is -1. Any other status carries no system error to
// look up, so 0 is returned.
int lastSystemError(int64_t status) { return status == -1 ? Socket::getLastSystemError() : 0; }

// Fails a request's data once, if its work never ran, and releases the
// latch a caller may be waiting on. Shared by every copy of the request's
// work function, so it acts when the last copy goes.
class DropGuard {
public:
    // The latch may be null. The data may be null too, and the destructor checks both before using
    // them.
    DropGuard(boost::intrusive_ptr<RequestDataBase> data, CountdownLatch* latch)
        : mData(std::move(data)), mLatch(latch) {}
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    // Runs when the shared pointer's last copy goes. If the work ran, nothing happens. Otherwise
    // the data is failed only if it is not already ready, so a result set elsewhere is kept, and
    // the latch is counted down once.
    ~DropGuard() {
        if (mRan.load()) return;
        if (mData && !RequestDataBase::isReady(mData->getState())) mData->setError("Sender stopped.", OperationFailed);
        if (mLatch) mLatch->countDown(1);
    }
    // Set before the work is called, so a request whose work started is never reported as "Sender
    // stopped.", whatever the work does with the data.
    void ran() { mRan.store(true); }

private:
    boost::intrusive_ptr<RequestDataBase> mData;
    CountdownLatch* mLatch;
    // Atomic because the flag is set where the request runs and read wherever the guard is
    // destroyed.
    std::atomic<bool> mRan{false};
};

// The keys of one command in the pending set, in key order.
std::vector<std::string> pendingKeys(const SenderDestination& destination, SimpleCommand command) {
    std::vector<std::string> keys;
    for (const auto& entry : destination.pendingCancels())
        if (entry.command == command) keys.push_back(entry.transferKey);
    return keys;
}

} // namespace

// ---- Thread hand-over ----

Request Sender::makeStoppableRequest(std::function<RequestHandlerResult()> work,
                                     const boost::intrusive_ptr<RequestDataBase>& data, CountdownLatch* latch) {
    // One guard is shared through a shared pointer. DropGuard cannot be copied, and every copy of
    // the lambda must see the same flag and fire at most once.
    auto guard = std::make_shared<DropGuard>(data, latch);
    return Request(
        [work = std::move(work), guard]() {
            // Marked first, so the guard stays quiet from here on even if the work leaves the data
            // unset.
            guard->ran();
            return work();
        },
        data);
}

void Sender::failDroppedRequests() {
    // The queue's whole list is spliced out between waitAndPopStart and waitAndPopEnd. The
    // requests are then destroyed outside that bracket, and their guards run there.
    std::list<Request> dropped;
    mRequestQueue.waitAndPopStart();
    dropped.splice(dropped.end(), mRequestQueue.list());
    mRequestQueue.waitAndPopEnd();
    // Destroying them lets their guards report "Sender stopped.".
    dropped.clear();
}

void Sender::runOnSenderThread(std::function<void()> work) {
    // Runs inline when the sender is not running, where a queued request would not be run, and
    // when already on the sender thread, which needs no hand-over.
    if (!mRunning.load() || onSenderThread()) {
        work();
        return;
    }
    // Created only to carry the guard. It is not returned, so no caller can wait on its outcome.
    auto data = RequestData<void>::create();
    mRequestQueue.pushRequest(makeStoppableRequest(
        [work = std::move(work)]() {
            work();
            return RequestHandlerResult::succeed();
        },
        data));
}

// Only stores what it is given. The mutex pointer is kept as is and is not owned here.
void Sender::setDestinationManagerCalls(Mutex* registryMutex, DeleteTransferCall deleteTransfer) {
    mRegistryMutex = registryMutex;
    mDeleteTransferCall = std::move(deleteTransfer);
}

// ---- Command packets and pings ----

void Sender::clearAcknowledgedCleanups(const std::string& destinationId, SenderDestination& destination) {
    // mCleanupRoundKeys holds, for each destination, the keys carried by the last CLEANUP round
    // that went out. Once the receiver acknowledges, each of those keys still pending as CLEANUP
    // is completed.
    auto round = mCleanupRoundKeys.find(destinationId);
    if (round == mCleanupRoundKeys.end()) return;
    for (const std::string& key : round->second) {
        auto it = destination.pendingCancels().find(SenderDestination::PendingCancelInfo{key, SimpleCommand_Cleanup});
        if (it != destination.pendingCancels().end() && it->command == SimpleCommand_Cleanup) {
            destination.cancelTransferComplete(key);
        }
    }
    // The round is erased even if none of its keys were still pending, so one acknowledgement
    // completes one round only.
    mCleanupRoundKeys.erase(round);
}

// Command packets and pings belong to no session: session id 0, stamped
// with the connection's clock like every packet.
SendHeader Sender::commandHeader(uint64_t now) const {
    SendHeader header;
    header.setVersion(mProtocolVersion);
    header.setPacketType(SendPacket_Command);
    header.setSessionId(0);
    // Microseconds since mStartTime, cut to 32 bits. The stamp wraps after 2^32 µs, about 71.6
    // minutes of connection time.
    header.setTimestamp(uint32_t(now - mStartTime));
    return header;
}

int64_t Sender::sendCancelsAndPings(uint64_t now, uint32_t budget) {
    // At most one round every 500 ms. If only 300,000 µs have passed since mLastPingTime, nothing
    // is sent and 0 is returned.
    if (!mSocket.canSend(mDestinationAddress) || now - mLastPingTime < kCommandRoundUs) return 0;
    const uint32_t overhead = mSocket.sendOverhead();
    int64_t r = 0;
    bool sentPacket = false;
    if (uint64_t(overhead) + kCommandPacketBytes <= budget && !mDestinationData.empty()) {
        // Read once before the loop, so the acknowledgement is applied to every destination in
        // this round before the flag is cleared below.
        const bool acked = mCleanupAcked;
        std::map<std::string, std::vector<std::string>> roundKeys;
        for (auto& [id, entry] : mDestinationData) {
            SenderDestination& destination = *entry.senderDestination;
            // Confirmed keys are cleared before encoding, so they are not sent again in this same
            // packet.
            if (acked) clearAcknowledgedCleanups(id, destination);
            // The packet is sent under the destination's public key. A destination whose key is
            // not yet validated waits for a later round.
            if (!destination.destinationPublicKeyValidated()) continue;
            const std::vector<std::string> keys = pendingKeys(destination, SimpleCommand_Cleanup);
            if (keys.empty()) continue;
            const SendHeader header = commandHeader(now);
            uint8_t packet[CommandPacket_BufferSize];
            size_t taken = 0;
            const size_t length =
                encodeCommandPacket(packet, sizeof packet, header, SimpleCommand_Cleanup, id, keys, &taken);
            // A zero length means nothing could be encoded. That destination is skipped without
            // touching r.
            if (length == 0) continue;
            // r keeps only the latest send's result. That result decides, after the loop, whether
            // the round counts as sent and whether the round keys are kept.
            r = mSocket.send(packet, length, destination.destinationPublicKey(), SecureSocket::MinCipher(2));
            if (r < 0) {
                logSocketError(r, lastSystemError(r));
            } else if (r > 0) {
                // taken is how many keys fit in the packet, and only those are recorded for this
                // round. With 5 keys of which 3 fit, the other 2 stay pending and go out in a
                // later round.
                roundKeys[id].assign(keys.begin(), keys.begin() + long(taken));
            }
        }
        // Every destination has already used the acknowledgement above, so it is cleared whether
        // or not anything went out.
        mCleanupAcked = false;
        if (r > 0) {
            mCleanupSent = true;
            // Replaces the previous round for every destination. A destination not sent to this
            // round then has no keys waiting for an acknowledgement.
            mCleanupRoundKeys = std::move(roundKeys);
            sentPacket = true;
        }
    } else {
        // Without room or destinations, the acknowledgement is dropped unused. The last round's
        // keys stay pending and are sent again in a later round.
        mCleanupAcked = false;
    }

    if (!sentPacket) {
        // With no ping wanted or no room for one, a failed CLEANUP send still stamps
        // mLastPingTime, so the retry waits a full round.
        if (mPendingPings == 0 || budget < uint64_t(overhead) + kPingBytes) {
            if (r < 0) {
                mLastPingTime = now;
                return r;
            }
            return 0;
        }
        const SendHeader header = commandHeader(now);
        // The ping is the header alone, sent with an empty key string.
        r = mSocket.send(header.data(), SendHeader::kSize, std::string(), SecureSocket::MinCipher(2));
        if (r < 0) {
            logSocketError(r, lastSystemError(r));
            mLastPingTime = now;
            return r;
        }
        // Nothing went out. No ping is consumed and mLastPingTime is left alone, so the next pass
        // tries again at once.
        if (r == 0) return 0;
    }
    // A CLEANUP packet answers for a ping as well.
    if (mPendingPings > 0) {
        Q7_INFO("Ping sent to %s", mDestinationAddress.toString().c_str());
        // One pending ping is consumed per round, whether the round sent a ping or a CLEANUP
        // packet.
        --mPendingPings;
    }
    mLastPingTime = now;
    return r;
}

int64_t Sender::sendPendingCommandTransfers(uint64_t now, uint32_t budget, SimpleCommand command) {
    // Callers outside the pass pass kImmediateCommandBudget, so 1000 must cover the overhead plus
    // the 256-byte packet.
    if (!mSocket.canSend(mDestinationAddress) || budget < uint64_t(mSocket.sendOverhead()) + kCommandPacketBytes) {
        return 0;
    }
    int64_t r = 0;
    for (auto& [id, entry] : mDestinationData) {
        SenderDestination& destination = *entry.senderDestination;
        // Reads mCleanupAcked but does not clear it. Clearing is left to sendCancelsAndPings.
        if (mCleanupAcked) clearAcknowledgedCleanups(id, destination);
        if (!destination.destinationPublicKeyValidated()) continue;
        const std::vector<std::string> keys = pendingKeys(destination, command);
        if (keys.empty()) continue;
        const SendHeader header = commandHeader(now);
        uint8_t packet[CommandPacket_BufferSize];
        size_t taken = 0;
        const size_t length = encodeCommandPacket(packet, sizeof packet, header, command, id, keys, &taken);
        if (length == 0) continue;
        const std::string to = mDestinationAddress.toString();
        Q7_INFO_DEBUG("Sender :- Sending Pending Transfer simple command [%s] to %s", CommandToStr(command),
                      to.c_str());
        r = mSocket.send(packet, length, destination.destinationPublicKey(), SecureSocket::MinCipher(2));
        if (r < 0) {
            Q7_INFO("Failed to send command [%s] to %s", CommandToStr(command), to.c_str());
            logSocketError(r, lastSystemError(r));
            continue;
        }
        // Only the keys that fit in the packet are completed. These commands go out once, so the
        // rest stay pending for the next call. After a failed send, every key stays pending.
        for (size_t i = 0; i < taken; ++i) destination.cancelTransferComplete(keys[i]);
    }
    // Like sendCancelsAndPings, this returns only the last destination's send result.
    return r;
}

AsyncResponse<uint16_t> Sender::requestSchedulePing(uint16_t count) {
    auto data = RequestData<uint16_t>::create();
    uint16_t* out = &data->value();
    mRequestQueue.pushRequest(makeStoppableRequest(
        [this, count, out]() {
            // Adds with saturation at 65535. For example, 65000 pending plus a request for 1000
            // gives 65535. The count is written into the request's own data, which the request
            // keeps alive.
            mPendingPings = uint16_t(std::min<uint32_t>(uint32_t(mPendingPings) + count, 65535u));
            *out = mPendingPings;
            return RequestHandlerResult::succeed();
        },
        data));
    return AsyncResponse<uint16_t>(data);
}

// ---- Suspending ----

AsyncResponse<std::string> Sender::requestUnscheduleTransfer(const std::string& destinationId,
                                                             const std::string& transferId) {
    const auto found = findTransfer(destinationId, transferId);
    // A failed lookup becomes a failed response at once, without queuing anything.
    if (!found.success()) return AsyncResponse<std::string>(static_cast<const Response&>(found));
    return requestUnscheduleTransfer(found.value());
}

AsyncResponse<std::string> Sender::requestUnscheduleTransfer(const boost::intrusive_ptr<TransferData>& transfer) {
    auto data = RequestData<std::string>::create();
    std::string* out = &data->value();
    mRequestQueue.pushRequest(makeStoppableRequest(
        [this, transfer, out]() { return RequestHandlerResult(doUnscheduleTransfer(transfer, out), false); }, data));
    return AsyncResponse<std::string>(data);
}

Response Sender::doUnscheduleTransfer(const boost::intrusive_ptr<TransferData>& transfer, std::string* out) {
    // A transfer that is not queued already counts as unscheduled and succeeds with its id. Any
    // state other than queued is refused.
    switch (transfer->queueState(std::memory_order_relaxed)) {
    case TransferNotQueued:
        if (out) *out = transfer->transferId();
        return Response();
    case TransferQueued: {
        const auto node = transfer->destination()->findQueuedTransfer(transfer);
        if (!node.success()) return node;
        // A null node means the destination does not hold the transfer in its queue.
        if (node.value() == nullptr) return Response("Transfer is not eligible for unscheduling", OperationFailed);
        (void)unqueueTransfer(node.value(), SimpleCommand_Suspend);
        if (EventLog* log = EventLog::get()) {
            log->transferSuspended(transfer->transferId(), transfer->times(), transfer->user());
        }
        updateProgress(true);
        if (out) *out = transfer->transferId();
        return Response();
    }
    default: return Response("Transfer is not eligible for unscheduling", OperationFailed);
    }
}

// ---- Failing ----

Response Sender::doFailTransfer(const boost::intrusive_ptr<TransferData>& transfer, const std::string& message,
                                std::string* out) {
    // Needs the transfer to still be in its destination's queue. The error state and message are
    // set before it is unqueued with CANCEL.
    const auto node = transfer->destination()->findQueuedTransfer(transfer);
    if (!node.success()) return node;
    if (node.value() == nullptr) {
        return Response("Could not fail transfer: transfer no longer scheduled.", OperationFailed);
    }
    transfer->setProgressState(TransferError);
    transfer->setConnectionErrorMessage("Transfer failed: " + message);
    (void)unqueueTransfer(node.value(), SimpleCommand_Cancel);
    if (out) *out = transfer->transferId();
    return Response();
}

void Sender::failUnscheduledTransfer(const boost::intrusive_ptr<TransferData>& transfer, SimpleCommand command) {
    failUnscheduledTransfer(transfer, command, nullptr);
}

void Sender::failUnscheduledTransfer(const boost::intrusive_ptr<TransferData>& transfer, SimpleCommand command,
                                     const std::string* connectionErrorMessage) {
    // Held in its own pointer so the destination outlives the lambda queued below.
    const boost::intrusive_ptr<SenderDestination> destination(transfer->destination());
    TransferState state;
    {
        // The sender thread may still snapshot the record (it may be among
        // its dirty transfers); this mutex keeps both apart.
        std::lock_guard<Mutex> lock(destination->transferSnapshotMutex());
        if (connectionErrorMessage) transfer->setConnectionErrorMessage(*connectionErrorMessage);
        transfer->setProgressState(TransferError);
        transfer->setTime(mClock->nowUs(), TransferTimes::End);
        SubTransferHandler* handler = transfer->subTransferHandler();
        if (handler && handler->signalOnFail()) handler->transferFailedSignal();
        state = destination->snapshotTransferUnlocked(transfer, EventLog::PostEvent);
    }
    audit::sendTransferError(state.lastError);
    Q7_LOG_CHANNEL(q7::Debug::INFO, transfer->getTransferLogFile(), "Transfer %s error: %s",
                   transfer->transferId().c_str(), state.lastError.c_str());

    // A transfer that never started has nothing at the receiver.
    const bool started = (transfer->times().validTimes & TransferTimes::Start) != 0;
    // A transfer with no start time has no cancel token worth sending, so an empty one is captured
    // and never used.
    const std::string cancelToken = started ? transfer->cancelToken() : std::string();
    const std::string transferId = transfer->transferId();
    // Captures copies of the token and id, not the transfer record itself.
    runOnSenderThread([this, destination, command, started, cancelToken, transferId]() {
        mTelemetry.failTransfer();
        // The failure is counted in telemetry even for a transfer that never started.
        if (!started) return;
        // A started transfer always gets a CLEANUP by cancel token. Any other command is added by
        // transfer id and sent at once, outside the pass budget.
        destination->cancelTransfer(cancelToken);
        if (command != SimpleCommand_Cleanup) {
            destination->cancelTransfer(transferId, command);
            sendPendingCommandTransfers(mClock->nowUs(), kImmediateCommandBudget, command);
        }
    });
}

AsyncResponse<std::string> Sender::requestFailTransfer(const std::string& destinationId,
                                                       const std::string& transferId, const std::string& message) {
    const auto found = findTransfer(destinationId, transferId);
    if (!found.success()) return AsyncResponse<std::string>(static_cast<const Response&>(found));
    const boost::intrusive_ptr<TransferData> transfer = found.value();
    // A transfer that is not queued is failed here on the caller's thread. A queued one goes
    // through doFailTransfer on the sender thread.
    if (transfer->queueState(std::memory_order_acquire) == TransferNotQueued) {
        const TransferProgressState progress = transfer->progressState();
        if (progress == TransferComplete || progress == TransferError) {
            return AsyncResponse<std::string>::fail("Cannot fail a transfer that has completed.", OperationFailed);
        }
        const std::string errorMessage = "Transfer failed: " + message;
        failUnscheduledTransfer(transfer, SimpleCommand_Cancel, &errorMessage);
        auto data = RequestData<std::string>::create();
        data->value() = transfer->transferId();
        // The response is complete before returning. The commands to the receiver still run later
        // on the sender thread.
        data->setState(RequestDataBase::State_Complete, *mClock);
        return AsyncResponse<std::string>(data);
    }
    auto data = RequestData<std::string>::create();
    std::string* out = &data->value();
    mRequestQueue.pushRequest(makeStoppableRequest(
        [this, transfer, message, out]() {
            return RequestHandlerResult(doFailTransfer(transfer, message, out), false);
        },
        data));
    return AsyncResponse<std::string>(data);
}

// ---- Deleting ----

Outcome<bool> Sender::deleteTransfer(const std::string& destinationId, const std::string& transferId,
                                     bool garbageCollect, uint64_t nowSinceEpoch, uint64_t graceMicroseconds) {
    const auto found = findTransfer(destinationId, transferId);
    if (!found.success()) return Outcome<bool>(static_cast<const Response&>(found));
    const boost::intrusive_ptr<TransferData> transfer = found.value();
    // A queued transfer cannot be deleted. Deletion only handles transfers the sender no longer
    // holds.
    if (transfer->queueState(std::memory_order_acquire) != TransferNotQueued) {
        return Outcome<bool>::fail("Transfer still in use.", OperationFailed);
    }
    const TransferProgressState progress = transfer->progressState();
    const bool finished = progress == TransferComplete || progress == TransferError;
    if (garbageCollect) {
        TransferTimes times;
        {
            std::lock_guard<Mutex> lock(transfer->destination()->transferSnapshotMutex());
            times = transfer->times();
        }
        // Both the request time (for the wall-clock offset) and the end time
        // are needed to tell how long ago the transfer ended.
        const uint32_t needed = TransferTimes::Request | TransferTimes::End;
        // Garbage collection only removes finished transfers that have both times. Otherwise it
        // reports false and does not delete.
        if (!finished || (times.validTimes & needed) != needed) return Outcome<bool>(false);
        // Moves now onto the clock of requestTime, then subtracts endTime. For example, 5,010,000
        // + 1,000 − 5,000,000 − 3,000 gives 8,000 µs since the end.
        const uint64_t sinceEnd = nowSinceEpoch + times.requestTime - times.requestTimeOfDay - times.endTime;
        if (sinceEnd <= graceMicroseconds) return Outcome<bool>(false);
    }
    // An unfinished transfer is failed with DELETE, so the receiver gets a CLEANUP and a DELETE. A
    // finished one only gets the DELETE.
    if (!finished) {
        const std::string errorMessage = "Transfer failed: cancelled by user.";
        failUnscheduledTransfer(transfer, SimpleCommand_Delete, &errorMessage);
    } else {
        const boost::intrusive_ptr<SenderDestination> destination(transfer->destination());
        runOnSenderThread([this, destination, transferId]() {
            destination->cancelTransfer(transferId, SimpleCommand_Delete);
            sendPendingCommandTransfers(mClock->nowUs(), kImmediateCommandBudget, SimpleCommand_Delete);
        });
    }
    // The record is removed from its destination at once, while the commands to the receiver run
    // later on the sender thread.
    if (!transfer->destination()->deleteTransfer(transferId)) {
        return Outcome<bool>::fail("Transfer not found.", OperationFailed);
    }
    return Outcome<bool>(true);
}

Response Sender::deleteDestination(const std::string& destinationId) {
    const boost::intrusive_ptr<SenderDestination> destination = findUserDestination(destinationId);
    if (!destination) return Response("Destination " + destinationId + " not found.", OperationFailed);
    auto data = RequestData<void>::create();
    mRequestQueue.pushRequest(makeStoppableRequest(
        [this, destination]() { return RequestHandlerResult(doDeleteDestination(destination), false); }, data));
    // The user's view loses the destination right away. Its data is removed later, when the queued
    // request runs.
    mUserDestinations.erase(destinationId);
    return Response();
}

Response Sender::doDeleteDestination(const boost::intrusive_ptr<SenderDestination>& destination) {
    const std::string destinationId = destination->destinationId();
    // Runs on the sender thread. It drops the destination from rate updates, its data and its
    // pending cleanup round, then rebuilds the lanes so sendBlocks no longer walks the
    // destination.
    mRateUpdateDestinations.erase(destination);
    mDestinationData.erase(destinationId);
    mCleanupRoundKeys.erase(destinationId);
    rebuildLanes();
    // With no trigger manager, no trigger is raised.
    if (TriggerManager* triggers = TriggerManager::get()) {
        Trigger* trigger = makeTrigger("send.destinationDeleted");
        triggerPushArgs(trigger, destinationId, mDestinationAddress.toString(), mSenderAddress.toString());
        triggers->queueTrigger(trigger);
    }
    return Response();
}

// ---- Time-outs ----

void Sender::purgeTimedoutTransfers(uint64_t sendStartTime, uint64_t disconnectedTime) {
    auto& byQueueTime = QueuedTransfersByQueueTime.get<0>();
    // The loop stops at the first entry later than sendStartTime, so index 0 must be ordered by
    // time. Entries moved here are re-keyed by the transfer's own timeout.
    while (!byQueueTime.empty() && byQueueTime.begin()->time <= sendStartTime) {
        const boost::intrusive_ptr<TransferData> transfer = byQueueTime.begin()->transfer;
        Q7_INFO_DEBUG("Moving transfer :- %s from QueuedTransfersByQueueTime to QueuedTransfersByTimeout",
                      transfer->transferId().c_str());
        QueuedTransfersByTimeout.insert(TimeoutEntry{transfer->timeout(), transfer});
        byQueueTime.erase(byQueueTime.begin());
    }
    auto& byTimeout = QueuedTransfersByTimeout.get<0>();
    while (!byTimeout.empty() && byTimeout.begin()->time <= disconnectedTime) {
        const boost::intrusive_ptr<TransferData> transfer = byTimeout.begin()->transfer;
        const uint64_t timeout = byTimeout.begin()->time;
        Q7_INFO("Transfer timed-out: Id :- %s, sendStartTime(getTimeMicroseconds() - mStartTime) :- %lu "
                ",disconnectedTime :- %lu , timeout Time :- %lu ",
                transfer->transferId().c_str(), (unsigned long)sendStartTime, (unsigned long)disconnectedTime,
                (unsigned long)timeout);
        // Erased before failing, so the loop never meets the same entry again.
        byTimeout.erase(byTimeout.begin());
        std::string ignored;
        (void)doFailTransfer(transfer, "Transfer timed-out: destination was disconnected for too long.", &ignored);
    }
}

} // namespace kz
