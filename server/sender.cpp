/*
 * Keeps a snapshot of the rate controller's figures for readers and queues rate-limit changes on
 * the request queue. snapshotSender fills the new state outside the lock and swaps it in under
 * mSenderStateMutex. getSenderState copies it out under the same lock.
 */
#include "server/sender.h"

#include "arch/Time.h"

#include <mutex>

namespace kz {

Sender::Sender() { snapshotSender(); }

void Sender::snapshotSender(uint64_t t) {
    SenderState state;
    state.snapshotTime = t;
    state.sendRate = mRateController.sendRate();
    state.sendRateMin = mRateController.sendRateMin();
    state.sendRateMax = mRateController.sendRateMax();
    std::lock_guard<Mutex> lock(mSenderStateMutex);
    // The queued-transfer count does not come from the rate controller, so it is carried over from
    // the previous snapshot.
    state.numTransfersQueued = mSenderState.numTransfersQueued;
    mSenderState = state;
}

void Sender::snapshotSender() { snapshotSender(getTimeMicroseconds()); }

Response Sender::getSenderState(SenderState* out) {
    std::lock_guard<Mutex> lock(mSenderStateMutex);
    *out = mSenderState;
    return Response();
}

AsyncResponse<void> Sender::requestSetSendRateLimit(float bytesPerSecond) {
    auto data = RequestData<void>::create();
    // The handler runs later, when the queue processes it, and captures this, so the Sender must
    // outlive the request.
    mRequestQueue.pushRequest(Request([this, bytesPerSecond] { return doSetSendRateLimit(bytesPerSecond); }, data));
    return AsyncResponse<void>(data);
}

RequestHandlerResult Sender::doSetSendRateLimit(float bytesPerSecond) {
    mRateController.setSendRateLimit(bytesPerSecond);
    return RequestHandlerResult::succeed();
}

} // namespace kz
