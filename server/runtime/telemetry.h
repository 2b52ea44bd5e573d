// Usage statistics of one connection: how many transfers were queued,
// started, completed, failed and are suspended. A sender keeps one for its
// destination; a receive server keeps one inside its receive telemetry.
//
// So far the record only counts: there is no telemetry transport yet, so
// update() has nothing to send to and sends nothing. The size and origin
// histograms and the round-trip and rate samples come with that transport.
//
// Thread safety: none. The owner's own thread (the "sender" thread, or the
// "receiver" thread for the receive side) is the only one that uses it.
#pragma once

#include "arch/NetAddress.h"

#include <cstdint>
#include <map>
#include <string>

namespace kz {

class SenderTelemetry {
public:
    // The uid starts as the 32-bit FNV-1a hash of the address text, so that
    // statistics of one peer can be matched across reports without naming it.
    explicit SenderTelemetry(const NetAddress& address);

    void setUid(uint32_t uid) { mUid = uid; }
    uint32_t uid() const { return mUid; }

    // A transfer was queued (the sender counts it once, when it queues it).
    void addTransferStart();
    void startTransfer();
    void completeTransfer();
    void failTransfer();
    // Suspended counts the transfers suspended now: resume takes one away.
    void suspendTransfer();
    void resumeTransfer();

    // The record of one queued transfer: its start, each of its
    // sub-transfers, then its end. Only the number of sub-transfers is kept
    // (the runtime knows nothing of what a sub-transfer holds).
    template <class SubTransfer>
    void addSubTransfer(const SubTransfer&) {
        ++mSubTransfers;
        mDirty = true;
    }
    void addTransferEnd() { mDirty = true; }
    // Where a completed transfer came from: a client's text, or an index
    // (0: unknown).
    void addTransferOrigin(const std::string& origin);
    void addTransferOrigin(uint32_t index);
    void updateTransferStats(uint64_t totalBytes, uint64_t bytesSent, uint64_t durationMicroseconds);
    void updateRTT(float milliseconds);

    // Sends the statistics once their report period has passed. Nothing to
    // send to yet: the counts stay for when a transport exists.
    void update() {}

    uint64_t transfersQueued() const { return mQueued; }
    uint64_t transfersStarted() const { return mStarted; }
    uint64_t transfersCompleted() const { return mCompleted; }
    uint64_t transfersFailed() const { return mFailed; }
    uint64_t transfersSuspended() const { return mSuspended; }
    uint64_t subTransfers() const { return mSubTransfers; }
    const std::map<std::string, uint64_t>& transferOrigins() const { return mOrigins; }
    uint64_t totalBytes() const { return mTotalBytes; }
    uint64_t bytesSent() const { return mBytesSent; }
    uint64_t transferMicroseconds() const { return mTransferMicroseconds; }
    float lastRoundTripMs() const { return mRoundTripMs; }
    // Set by every change; a transport clears it when it sends.
    bool dirty() const { return mDirty; }

private:
    uint32_t mUid;
    bool mDirty = false;
    uint64_t mQueued = 0;
    uint64_t mStarted = 0;
    uint64_t mCompleted = 0;
    uint64_t mFailed = 0;
    uint64_t mSuspended = 0;
    uint64_t mSubTransfers = 0;
    std::map<std::string, uint64_t> mOrigins;
    uint64_t mTotalBytes = 0;
    uint64_t mBytesSent = 0;
    uint64_t mTransferMicroseconds = 0;
    float mRoundTripMs = -1;
};

} // namespace kz
