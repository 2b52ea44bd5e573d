#include "server/sender/sender.h"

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
    state.numTransfersQueued = mSenderState.numTransfersQueued;
    mSenderState = state;
}

void Sender::snapshotSender() { snapshotSender(getTimeMicroseconds()); }

} // namespace kz
