// The sender's face to the rest of the server: queries answered on the
// calling thread and requests queued to the sender thread.
//
// A request checks what it can on the calling thread (which holds the
// destination manager's mutex), then queues a worker that runs between two
// send passes; the worker writes its value straight into the request data.
#include "server/sender/sender.h"

#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/subtransferhandler.h"
#include "server/sender/transferdata.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/Debug.h"
#include "arch/Socket.h"

namespace kz {

namespace {

// Bit tested in the sub-transfer handler's transfer flags; getTransferState copies per-file error
// codes only when it is set.
constexpr uint32_t kHandlerFileErrorsFlag = 2;

// Shared failure text for every lookup by destination id that misses; callers pair it with
// OperationFailed.
std::string destinationNotFound(const std::string& destinationId) {
    return "Destination " + destinationId + " not found.";
}

// Queues work whose value lands in the request data; a request that the
// sender's stop drops ends in error.
template <typename T, typename Work>
AsyncResponse<T> queueWork(Sender& sender, Work work) {
    // The worker gets a raw pointer into the request data rather than the data itself, so it
    // writes its result where the AsyncResponse built from the same data reads it.
    auto data = RequestData<T>::create();
    T* value = &data->value();
    sender.mRequestQueue.pushRequest(
        sender.makeStoppableRequest([work = std::move(work), value]() { return work(value); }, data));
    return AsyncResponse<T>(data);
}

} // namespace

// Returns a reference, so a miss needs a static null pointer to refer to; callers test the result
// with !destination and copy it before capturing it in a queued worker.
const boost::intrusive_ptr<SenderDestination>& Sender::findUserDestination(const std::string& destinationId) const {
    static const boost::intrusive_ptr<SenderDestination> none;
    auto it = mUserDestinations.find(destinationId);
    return it == mUserDestinations.end() ? none : it->second;
}

// Fails with the not-found message when the destination is unknown; otherwise passes on the
// destination's own transfer lookup, including its failure.
Outcome<boost::intrusive_ptr<TransferData>> Sender::findTransfer(const std::string& destinationId,
                                                                 const std::string& transferId) const {
    const auto& destination = findUserDestination(destinationId);
    if (!destination) {
        return Outcome<boost::intrusive_ptr<TransferData>>::fail(destinationNotFound(destinationId), OperationFailed);
    }
    return destination->getTransfer(transferId);
}

// Snapshots a suspended transfer directly on the calling thread, and reads a queued one from the
// snapshot the destination keeps; per-file error flags are added only on the suspended path.
Response Sender::getTransferState(const std::string& destinationId, const std::string& transferId,
                                  TransferState* out, bool withFileErrors) {
    const auto found = findTransfer(destinationId, transferId);
    // The failed Outcome is returned as a Response, keeping its message and error type.
    if (!found.success()) return found;
    // With a null out the call only checks that the transfer exists.
    if (out == nullptr) return Response();
    const boost::intrusive_ptr<TransferData>& transfer = found.value();
    SenderDestination* destination = transfer->destination();
    // The acquire load pairs with the release store in requestRescheduleTransfer, so a transfer
    // seen as not queued has not yet been handed to the sender thread's queue.
    if (transfer->queueState(std::memory_order_acquire) == TransferNotQueued) {
        // Not on the sender thread's queue; the sender thread may still
        // snapshot it as a dirty transfer, so under the snapshot mutex.
        {
            std::lock_guard<Mutex> lock(destination->transferSnapshotMutex());
            *out = destination->snapshotTransferUnlocked(transfer, EventLog::PostEvent);
        }
        // Tracks whether file flags were copied; when they were not, the flags are cleared so none
        // from the snapshot remain.
        bool filled = false;
        // All of these must hold: flags wanted, transfer complete, at least one file, a handler
        // with the file-errors bit set, and at least one sub-transfer, which keeps back() below
        // valid.
        if (withFileErrors && out->progressState == TransferComplete && transfer->fileCount() > 0 &&
            transfer->subTransferHandler() && (transfer->subTransferHandler()->transferFlags() & kHandlerFileErrorsFlag) != 0 &&
            transfer->size() > 0) {
            // The last sub-transfer is the completion sub-transfer and carries one error code per
            // file of the whole transfer.
            std::vector<uint32_t> errors = transfer->transfers().back()->fileErrorList();
            // Copied only on an exact count match: a transfer of 3 files needs a list of 3
            // entries.
            if (errors.size() == transfer->fileCount()) {
                out->transferFileFlags = std::move(errors);
                filled = true;
            } else {
                // On a mismatch the call logs, returns success, and leaves the snapshot already
                // written into out.
                Q7_ERROR_DEBUG("Completion sub-transfer file count does not match overall file count.");
                return Response();
            }
        }
        if (!filled) out->transferFileFlags.clear();
    } else {
        // A queued transfer belongs to the sender thread, so the destination fills out from its
        // own copy instead of reading the live transfer.
        destination->getTransferStateSnapshot(transfer, out);
    }
    return Response();
}

// The only failure is an unknown id; otherwise the destination fills out from its state snapshot.
Response Sender::getDestinationState(const std::string& destinationId, SenderDestination::State* out) {
    const auto& destination = findUserDestination(destinationId);
    if (!destination) return Response(destinationNotFound(destinationId), OperationFailed);
    destination->getStateSnapshot(out);
    return Response();
}

// Reports the destination's transfer count, or fails for an unknown id.
Outcome<uint64_t> Sender::getDestinationTransferCount(const std::string& destinationId) {
    const auto& destination = findUserDestination(destinationId);
    if (!destination) return Outcome<uint64_t>::fail(destinationNotFound(destinationId), OperationFailed);
    return Outcome<uint64_t>(destination->transferCount());
}

// Builds a transfer on the calling thread and leaves it suspended: it is stamped with a request
// time, restored from saved JSON when given, and snapshotted, but never queued here.
Response Sender::createTransfer(const TransferInfo& info, std::unique_ptr<SubTransferHandler>&& handler,
                                const boost::intrusive_ptr<User>& user, uint64_t fileCount,
                                const q7::JsonNode* saved) {
    const auto& destination = findUserDestination(info.destinationId);
    if (!destination) return Response(destinationNotFound(info.destinationId), OperationFailed);
    // The handler's ownership moves into newTransfer; if creation fails, its failure is returned
    // unchanged.
    auto created = destination->newTransfer(info, std::move(handler), fileCount, user, mS3Manager);
    if (!created.success()) return created;
    const boost::intrusive_ptr<TransferData>& transfer = created.value();
    // The request time comes from the sender clock, in microseconds.
    transfer->setTime(mClock->nowUs(), TransferTimes::Request);
    // saved is optional; a null pointer creates a fresh transfer.
    if (saved) transfer->deserialize(*saved);
    // It stays suspended: the destination manager queues it afterwards.
    (void)destination->snapshotTransferUnlocked(transfer, EventLog::NoEvent);
    return Response();
}

// Returns whether the state holds a connection error. message is the fixed text "connection error"
// or empty, errorName is set even when there is no error, and either pointer may be null.
bool Sender::lastSenderStateError(const SenderState& state, std::string* message, std::string* errorName) {
    const bool hasError = state.connectionError != SenderDestination::None;
    if (message) *message = hasError ? "connection error" : "";
    if (errorName) *errorName = SenderDestination::connectionErrorToString(state.connectionError);
    return hasError;
}

AsyncResponse<std::string> Sender::requestUpdateParams(const SenderParams& params) {
    // Rates are checked on the calling thread, so a negative rate fails at once and nothing is
    // queued; a field that is not set is skipped, and the first failing check wins: min -1 with
    // rate -5 gives "Invalid min send rate."
    if (params.sendRateMin && *params.sendRateMin < 0) return AsyncResponse<std::string>::fail("Invalid min send rate.", OperationFailed);
    if (params.sendRateMax && *params.sendRateMax < 0) return AsyncResponse<std::string>::fail("Invalid max send rate.", OperationFailed);
    if (params.sendRate && *params.sendRate < 0) return AsyncResponse<std::string>::fail("Invalid send rate.", OperationFailed);
    // params is copied into the worker because the worker runs later, on the sender thread.
    return queueWork<std::string>(*this, [this, params](std::string* out) { return doUpdateParams(params, out); });
}

// Applies each given field in turn, and on success answers with the connection id. An unknown rate
// control method fails only after the earlier fields have already been applied.
RequestHandlerResult Sender::doUpdateParams(const SenderParams& params, std::string* out) {
    RateController& rc = mRateController;
    if (params.rateControlEnabled) {
        const bool was = rc.enabled();
        rc.setEnabled(*params.rateControlEnabled);
        // Logs only when the enabled state actually flips.
        if (was != rc.enabled()) Q7_INFO_DEBUG("Rate controller: %s", rc.enabled() ? "enabling" : "disabling");
    }
    if (params.sendRateMin) {
        const float old = rc.sendRateMin();
        rc.setSendRateMin(*params.sendRateMin);
        // Logs the value read back after the setter, which can differ from the one requested.
        Q7_INFO_DEBUG("Min rate change: %.2f->%.2f bytes/sec", double(old), double(rc.sendRateMin()));
    }
    if (params.sendRateMax) {
        const float old = rc.sendRateMax();
        rc.setSendRateMax(*params.sendRateMax);
        Q7_INFO_DEBUG("Max rate change: %.2f->%.2f bytes/sec", double(old), double(rc.sendRateMax()));
        // Raised whenever a max is given, even when it equals the old value.
        mSendRateMaxChanged = true;
    }
    if (params.sendRate) {
        const float old = rc.sendRate();
        rc.setSendRate(*params.sendRate);
        // Logs the requested rate next to the one the controller kept, which shows any clamping.
        Q7_INFO_DEBUG("Rate change: user defined: %.2f->%.2f [clamped from %.2f] bytes/sec", double(old),
                      double(rc.sendRate()), double(*params.sendRate));
    }
    if (params.rateControlMethod) {
        // setAlgorithm reports an unknown method; changes made before this point stay in place.
        if (!rc.setAlgorithm(*params.rateControlMethod)) {
            return RequestHandlerResult::fail("Given rate control method does not exist.", OperationFailed);
        }
        Q7_INFO_DEBUG("Setting rate control algorithm to: %u", *params.rateControlMethod);
    }
    *out = mConnectionId;
    return RequestHandlerResult::succeed();
}

AsyncResponse<std::string> Sender::requestRescheduleTransfer(const std::string& destinationId,
                                                             const std::string& transferId, bool resume) {
    const auto found = findTransfer(destinationId, transferId);
    // The lookup failure is turned into a failed AsyncResponse carrying the same message.
    if (!found.success()) return AsyncResponse<std::string>(static_cast<const Response&>(found));
    return requestRescheduleTransfer(found.value(), resume);
}

AsyncResponse<std::string> Sender::requestRescheduleTransfer(const boost::intrusive_ptr<TransferData>& transfer,
                                                             bool resume) {
    // Only a suspended transfer can be queued again; a queued one is refused before any state
    // changes.
    if (transfer->queueState(std::memory_order_acquire) != TransferNotQueued) {
        return AsyncResponse<std::string>::fail("Transfer not suspended.", OperationFailed);
    }
    const uint32_t progress = transfer->progressState();
    // Both completed and failed transfers are refused, with the same message.
    if (progress == TransferComplete || progress == TransferError) {
        return AsyncResponse<std::string>::fail("Cannot resume a transfer that has completed.", OperationFailed);
    }
    // Waiting to be queued (0), the only state the queueing accepts.
    transfer->setQueueState(TransferQueueRequested, std::memory_order_release);
    {
        // The snapshot is refreshed under the mutex that getTransferState takes for transfers that
        // are not queued, so neither reads the transfer half-written.
        std::lock_guard<Mutex> lock(transfer->destination()->transferSnapshotMutex());
        (void)transfer->destination()->snapshotTransferUnlocked(transfer, EventLog::NoEvent);
    }
    return queueWork<std::string>(*this, [this, transfer, resume](std::string* out) {
        // doQueueTransfer returns a Response, which is wrapped into the handler result the queue
        // expects.
        return RequestHandlerResult(doQueueTransfer(transfer, out, resume), false);
    });
}

AsyncResponse<float> Sender::requestSetTransferSendRateMax(const std::string& destinationId,
                                                           const std::string& transferId, float bytesPerSecond) {
    const auto found = findTransfer(destinationId, transferId);
    if (!found.success()) return AsyncResponse<float>(static_cast<const Response&>(found));
    // The intrusive pointer copied into the worker keeps the transfer alive until the worker runs.
    auto transfer = found.value();
    return queueWork<float>(*this, [this, transfer, bytesPerSecond](float* out) {
        return doSetTransferSendRateMax(transfer, bytesPerSecond, out);
    });
}

RequestHandlerResult Sender::doSetTransferSendRateMax(const boost::intrusive_ptr<TransferData>& transfer, float value,
                                                      float* out) {
    // The rate is clamped before it is stored, and out reads back the stored rate, so the caller
    // sees the value that actually took effect.
    const float clamped = SenderDestination::clampSendRateBps(value);
    {
        // A suspended transfer is snapshotted by API threads directly, under
        // this mutex; the field must not change under them.
        std::lock_guard<Mutex> lock(transfer->destination()->transferSnapshotMutex());
        transfer->setSendRateMax(tidewheel::SendRate(clamped, tidewheel::SendRate::BytesPerSec));
    }
    // Marking the transfer dirty lets the sender thread include its new rate in the next snapshot.
    transfer->destination()->markTransferDirty(transfer);
    updateProgress(true);
    *out = float(transfer->sendRateMax().as(tidewheel::SendRate::BytesPerSec));
    return RequestHandlerResult::succeed();
}

// Fire and forget: the request data is not returned, so the caller cannot wait for the change or
// see its result.
Response Sender::requestMarkTransferChanged(const std::string& destinationId, const std::string& transferId) {
    const auto found = findTransfer(destinationId, transferId);
    if (!found.success()) return found;
    auto transfer = found.value();
    auto data = RequestData<void>::create();
    mRequestQueue.pushRequest(Request(
        [transfer]() {
            transfer->markChanged();
            return RequestHandlerResult::succeed();
        },
        data));
    return Response();
}

AsyncResponse<std::string> Sender::requestSetTransferPriority(const std::string& destinationId,
                                                              const std::string& transferId, bool setPriority,
                                                              uint32_t priority, bool setLane,
                                                              const std::string& lane) {
    const auto found = findTransfer(destinationId, transferId);
    if (!found.success()) return AsyncResponse<std::string>(static_cast<const Response&>(found));
    auto transfer = found.value();
    // [=] copies every parameter, the lane string included, because the worker runs after this
    // call returns.
    return queueWork<std::string>(*this, [=, this](std::string* out) {
        return doSetTransferPriority(transfer, setPriority, priority, setLane, lane, out);
    });
}

RequestHandlerResult Sender::doSetTransferPriority(const boost::intrusive_ptr<TransferData>& transfer,
                                                   bool setPriority, uint32_t priority, bool setLane,
                                                   const std::string& lane, std::string* out) {
    // The destination applies the priority, the lane or both, according to the two set flags; its
    // failure is passed through.
    const Response moved = transfer->destination()->rescheduleTransfer(transfer, setPriority, priority, setLane, lane);
    if (!moved.success()) return RequestHandlerResult(moved, false);
    updateProgress(true);
    *out = transfer->transferId();
    return RequestHandlerResult::succeed();
}

// writer and latch are used later, on the sender thread, so both must stay valid until the worker
// counts the latch down or the request is dropped.
Response Sender::requestSerializeTransfer(const TransferInfo& info, q7::json::Writer* writer, CountdownLatch* latch) {
    const auto found = findTransfer(info.destinationId, info.transferId);
    if (!found.success()) return Response(found.message(), OperationFailed);
    auto transfer = found.value();
    auto data = RequestData<void>::create();
    mRequestQueue.pushRequest(makeStoppableRequest(
        [this, transfer, info, writer, latch]() { return doSerializeTransfer(transfer, info, writer, latch); }, data,
        latch));
    return Response();
}

// Writes the transfer into the caller's JSON writer on the sender thread, between two send passes.
RequestHandlerResult Sender::doSerializeTransfer(const boost::intrusive_ptr<TransferData>& transfer,
                                                 const TransferInfo& info, q7::json::Writer* writer,
                                                 CountdownLatch* latch) {
    const bool written = transfer->serialize(*writer, info);
    // Counted down before the result is checked, so a waiter is released even when serialization
    // fails.
    if (latch) latch->countDown(1);
    if (!written) return RequestHandlerResult::fail("Failed to serialize transfer data", OperationFailed);
    return RequestHandlerResult::succeed();
}

// Fails on a duplicate id; otherwise the destination is added to the user map at once, so lookups
// succeed right away, and the sender thread's own entry follows through the queued request.
Response Sender::addDestination(const std::string& destinationId, float sendRateMaxBps,
                                const std::string& destinationPublicKey,
                                const std::set<SenderDestination::PendingCancelInfo>& pendingCancels) {
    if (mUserDestinations.count(destinationId) != 0) {
        return Response("Destination " + destinationId + " already exists.", OperationFailed);
    }
    auto destination =
        SenderDestination::create(destinationId, sendRateMaxBps, destinationPublicKey, pendingCancels, *mClock);
    mUserDestinations.emplace(destinationId, destination);
    auto data = RequestData<void>::create();
    mRequestQueue.pushRequest(Request([this, destination]() { return doAddDestination(destination); }, data));
    return Response();
}

// emplace leaves an existing entry for the same id unchanged; lanes are rebuilt afterwards so the
// new destination takes part in them.
RequestHandlerResult Sender::doAddDestination(const boost::intrusive_ptr<SenderDestination>& destination) {
    (void)mDestinationData.emplace(destination->destinationId(),
                                   DestinationData(destination, mStartTime - 30'000'000));
    rebuildLanes();
    // The key counts as validated at once when none is given or the socket is not encrypted;
    // otherwise validation is left for later.
    if (destination->destinationPublicKey().empty() || !mSocket.encrypted()) {
        destination->setDestinationPublicKeyValidated();
    }
    return RequestHandlerResult::succeed();
}

AsyncResponse<float> Sender::requestSetDestinationSendRateMax(const std::string& destinationId, float bytesPerSecond) {
    const auto& destination = findUserDestination(destinationId);
    if (!destination) return AsyncResponse<float>::fail(destinationNotFound(destinationId), OperationFailed);
    // Copied because destination refers into the map; the copy keeps the destination alive inside
    // the worker.
    auto target = destination;
    return queueWork<float>(*this, [this, target, bytesPerSecond](float* out) {
        return doSetDestinationSendRateMax(target, bytesPerSecond, out);
    });
}

RequestHandlerResult Sender::doSetDestinationSendRateMax(const boost::intrusive_ptr<SenderDestination>& destination,
                                                         float value, float* out) {
    // out reads back the stored rate, which may differ from the one requested.
    destination->setSendRateMaxBps(value);
    *out = destination->sendRateMaxBps();
    return RequestHandlerResult::succeed();
}

AsyncResponse<std::shared_ptr<const SenderDestination::LaneList>> Sender::requestSetDestinationLanes(
    const std::string& destinationId, const std::vector<PriorityLane>& lanes) {
    using LanesPtr = std::shared_ptr<const SenderDestination::LaneList>;
    const auto& destination = findUserDestination(destinationId);
    if (!destination) return AsyncResponse<LanesPtr>::fail(destinationNotFound(destinationId), OperationFailed);
    // The lanes are copied into the worker, and its answer is a shared pointer to a const lane
    // list.
    auto target = destination;
    return queueWork<LanesPtr>(*this,
                               [this, target, lanes](LanesPtr* out) { return doSetLanes(target, lanes, out); });
}

void Sender::stopSends() {
    // Does nothing unless the sender is running; otherwise sending is switched off on the sender
    // thread, and the call returns without waiting.
    if (!mRunning) return;
    auto data = RequestData<void>::create();
    mRequestQueue.pushRequest(Request(
        [this]() {
            mSendEnabled = false;
            return RequestHandlerResult::succeed();
        },
        data));
}

void Sender::logSocketError(int64_t status, int systemError) {
    // A status of 0 means no error and logs nothing.
    if (status == 0) return;
    if (status == -1) {
        // With status -1, would-block, connection reset, no buffers and connection refused are
        // dropped quietly; every other status is logged, e.g. -1 with a system error outside that
        // set.
        switch (Socket::systemErrorToError(systemError)) {
        case Socket::kErrorWouldBlock:
        case Socket::kErrorConnectionReset:
        case Socket::kErrorNoBuffers:
        case Socket::kErrorConnectionRefused: return;
        default: break;
        }
    }
    Q7_ERROR("Socket error: %s", SecureSocket::errorString(status, systemError).c_str());
}

} // namespace kz
