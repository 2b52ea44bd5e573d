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

} // namespace kz
