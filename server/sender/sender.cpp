/*
 * Builds the sender's state snapshot for other threads: the timed overload gathers rate-controller
 * figures, socket details and the receiver's identity into a local SenderState, copies it into
 * mSenderState under mSenderStateMutex, then updates telemetry. The untimed overload stamps the
 * snapshot with the clock's current time, and the constructor publishes a first one.
 */
#include "server/sender/sender.h"

#include "arch/Time.h"

#include <mutex>

namespace kz {

Sender::Sender() { snapshotSender(); }

void Sender::snapshotSender(uint64_t t) {
    // Everything that needs no lock is read first, so the lock covers only
    // the copy.
    SenderState state;
    // Read before the copy below replaces it, so the telemetry check can tell whether the
    // round-trip time changed.
    const float previousRoundTrip = mSenderState.roundTripTimeMs;
    state.snapshotTime = t;
    state.numTransfersQueued = mQueuedTransferCount;
    state.sendRate = mRateController.sendRate();
    state.sendRateMin = mRateController.sendRateMin();
    state.sendRateMax = mRateController.sendRateMax();
    state.sendRateAverage = mRateController.currentAveSendRate(t).rate;
    // The averaging window in milliseconds, the same as the struct's default.
    state.sendRateAverageWindow = 2500.0f;
    state.roundTripTimeMs = roundTripTimeMs();
    state.lastSendTime = mLastSendTime;
    state.lastRecvTime = mLastRecvTime;
    state.validTimes = mValidTimes;
    state.rateControllerActive = mRateController.enabled();
    state.rateControlMethod = mRateController.getAlgorithm();
    state.connectionError = mConnectionError;
    state.encryptionEnabled = mSocket.encrypted();
    mSocket.getSecureConnectionDetails(state.secureConnection, mDestinationAddress);
    state.hasLastDestinationServerId = mHasDestinationServerId;
    state.lastDestinationServerId = mDestinationServerId;
    state.hasLastDestinationServerUid = mHasDestinationServerUid;
    state.lastDestinationServerUid = mDestinationServerUid;
    {
        std::lock_guard<Mutex> lock(mSenderStateMutex);
        mSenderState = state;
    }
    // Telemetry hears of the round-trip time only when it is known and moved.
    if (state.roundTripTimeMs >= 0 && state.roundTripTimeMs != previousRoundTrip) {
        mTelemetry.updateRTT(state.roundTripTimeMs);
    }
    // Runs on every snapshot, whether or not the round-trip time was reported.
    mTelemetry.update();
}

void Sender::snapshotSender() { snapshotSender(mClock->nowUs()); }

} // namespace kz
