// The receive side's usage statistics: one connection record, made without
// an address; the receive server gives it its uid when it starts (the hash
// of its bound address text), counts the transfers it starts, completes and
// fails into it, and lets it report itself on every snapshot.
//
// Thread safety: none; the "receiver" thread of its receive server alone
// uses it.
#pragma once

#include "server/runtime/telemetry.h"

#include <cstdint>

namespace kz {

class ReceiverTelemetry {
public:
    ReceiverTelemetry();

    void setUid(uint32_t uid) { mRecord.setUid(uid); }
    void startTransfer() { mRecord.startTransfer(); }
    void completeTransfer() { mRecord.completeTransfer(); }
    void failTransfer() { mRecord.failTransfer(); }
    // The receive server's snapshot step.
    void update() { mRecord.update(); }

    const SenderTelemetry& record() const { return mRecord; }

private:
    SenderTelemetry mRecord;
};

} // namespace kz
