#include "server/runtime/telemetry.h"

#include "arch/Strings.h"

namespace kz {

SenderTelemetry::SenderTelemetry(const NetAddress& address)
    : mUid(stringHash32(address.toString(), kStringHash32Seed)) {}

void SenderTelemetry::addTransferStart() {
    ++mQueued;
    mDirty = true;
}

void SenderTelemetry::startTransfer() {
    ++mStarted;
    mDirty = true;
}

void SenderTelemetry::completeTransfer() {
    ++mCompleted;
    mDirty = true;
}

void SenderTelemetry::failTransfer() {
    ++mFailed;
    mDirty = true;
}

void SenderTelemetry::suspendTransfer() {
    ++mSuspended;
    mDirty = true;
}

void SenderTelemetry::resumeTransfer() {
    // A resume without a matching suspend (a transfer suspended before a
    // restart) must not wrap the count to 2^64 - 1.
    if (mSuspended > 0) --mSuspended;
    mDirty = true;
}

void SenderTelemetry::addTransferOrigin(const std::string& origin) {
    ++mOrigins[origin];
    mDirty = true;
}

void SenderTelemetry::addTransferOrigin(uint32_t index) { addTransferOrigin(std::to_string(index)); }

void SenderTelemetry::updateTransferStats(uint64_t totalBytes, uint64_t bytesSent, uint64_t durationMicroseconds) {
    mTotalBytes += totalBytes;
    mBytesSent += bytesSent;
    mTransferMicroseconds += durationMicroseconds;
    mDirty = true;
}

void SenderTelemetry::updateRTT(float milliseconds) {
    mRoundTripMs = milliseconds;
    mDirty = true;
}

} // namespace kz
