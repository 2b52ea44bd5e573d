// The send engine of one connection.
//
// Only its first pieces exist so far: the connection's rate controller, the
// state snapshot that other threads read, and the request queue through
// which they reach the sender thread. The thread, the socket and the
// transfers are added here as the sender is built.
//
// Thread safety: mRateController belongs to the sender thread and is changed
// only by requests run there; mSenderState is read and written under
// mSenderStateMutex; any thread may push to mRequestQueue.
#pragma once

#include "arch/Mutex.h"
#include "server/transport/ratecontroller.h"
#include "server/runtime/requestqueue.h"
#include "server/runtime/response.h"

#include <cstdint>
#include <mutex>

namespace kz {

class Sender {
public:
    // The snapshot other threads read through getSenderState.
    struct SenderState {
        uint64_t snapshotTime = 0;
        uint64_t numTransfersQueued = 0;
        float sendRate = 0;    // bytes/s
        float sendRateMin = 0; // bytes/s
        float sendRateMax = 0; // bytes/s
    };

    // Takes a first snapshot; nothing is opened or started.
    Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Publishes the rate controller's figures; on the sender thread.
    void snapshotSender(uint64_t t);
    void snapshotSender();

    // Copies the latest snapshot; always succeeds. Defined here, like
    // requestSetSendRateLimit, because the rate balancer calls both from the
    // transport library, which must not link the sender's.
    Response getSenderState(SenderState* out) {
        std::lock_guard<Mutex> lock(mSenderStateMutex);
        *out = mSenderState;
        return Response();
    }

    // Queues the balancer's share for the rate controller (negative: none).
    AsyncResponse<void> requestSetSendRateLimit(float bytesPerSecond) {
        auto data = RequestData<void>::create();
        mRequestQueue.pushRequest(Request([this, bytesPerSecond] { return doSetSendRateLimit(bytesPerSecond); }, data));
        return AsyncResponse<void>(data);
    }

    // ---- The thread, the send budget, block sending and lane shares ----

    // ---- Replies, session ids, the transfer queue, records and requests ----

    RequestQueue<Request> mRequestQueue;
    SenderState mSenderState;
    Mutex mSenderStateMutex;
    RateController mRateController;

private:
    RequestHandlerResult doSetSendRateLimit(float bytesPerSecond) {
        mRateController.setSendRateLimit(bytesPerSecond);
        return RequestHandlerResult::succeed();
    }
};

} // namespace kz
