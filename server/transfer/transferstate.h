// Snapshots of a sending transfer: its times, counters and states, as the
// API reports them and the event log records them.
//
// Plain values without locks: they are filled under their owner's lock (the
// destination manager's mutex for transfer records and snapshots) and then
// handed out as copies.
//
// The server runtime includes this header for the event log, so it declares
// nothing that drags in the transfer library's other headers; the runtime
// only reads fields and calls nothing defined here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

enum TransferProgressState : uint32_t {
    TransferNotStarted = 0,
    TransferSending = 1,
    TransferComplete = 2,
    TransferError = 3,
};

enum TransferQueueState : uint32_t {
    // The sender thread has been asked to put the transfer into its lane.
    TransferQueueRequested = 0,
    TransferQueued = 1,
    // New and not yet requested, suspended, finished, or refused by its queue.
    TransferNotQueued = 2,
};

struct TransferTimes {
    enum ValidTimes : uint32_t {
        Request = 1, // covers requestTime and requestTimeOfDay
        Queue = 2,
        Start = 4,
        End = 8,
    };

    // Wall-clock microseconds since the epoch at the request.
    uint64_t requestTimeOfDay = 0;
    // Monotonic microseconds.
    uint64_t requestTime = 0;
    uint64_t queueTime = 0;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
    // ValidTimes bits: a time means something only when its bit is set.
    uint32_t validTimes = 0;

    bool operator==(const TransferTimes& other) const = default;
};

struct TransferStats {
    uint64_t totalBlocks = 0;
    uint64_t blocksSent = 0;
    uint64_t blocksAcked = 0;
    uint64_t blocksRetransmitted = 0;
    uint64_t totalBytes = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesRecv = 0;
    uint64_t packetsSent = 0;
    uint64_t packetsRecv = 0;

    bool operator==(const TransferStats& other) const = default;
};

// Adds each counter of source to target's, wrapping modulo 2^64. A null
// target is allowed and ignored.
void combineTransferStats(TransferStats* target, const TransferStats& source);

struct TransferState {
    // Monotonic microseconds when the snapshot was taken.
    uint64_t snapshotTime = 0;
    TransferTimes times;
    TransferQueueState queueState = TransferQueueRequested;
    TransferProgressState progressState = TransferNotStarted;
    uint32_t blockSize = 256;
    uint32_t priority = 100;
    // Name of the priority lane.
    std::string lane;
    // Bytes per second; negative means unlimited.
    float sendRateMax = -1.0f;
    uint32_t checkpointFrequencySeconds = 0;
    std::string lastError;
    // Bytes per second.
    float transferSendRate = 0;
    float transferDataSendRate = 0;
    float transferThroughputRate = 0;
    float transferFileReadRate = 0;
    float transferNetSendRate = 0;
    // Summed over the transfer's sub-transfers.
    TransferStats stats;
    // One flags word per file of a completed transfer, when the caller asked
    // for them and the transfer collected them.
    std::vector<uint32_t> transferFileFlags;

    // Tells whether a transfer changed since its last snapshot: every field
    // but snapshotTime and transferFileFlags; rates compare as floats, so a
    // NaN rate always counts as a change.
    bool operator==(const TransferState& other) const;
    bool operator!=(const TransferState& other) const { return !(*this == other); }

    // "pending", "sending", "suspended", "resuming", "complete" or "error".
    std::string getStateString() const;
    // Neither finished nor suspended (queue state 2).
    bool isProcessing() const { return !isFinished() && queueState != TransferNotQueued; }
    bool isFinished() const { return progressState == TransferComplete || progressState == TransferError; }
};

// The times object: all six keys, always, in field order.
q7::json::Writer& operator<<(q7::json::Writer& writer, const TransferTimes& times);
// Resets to zero, then reads each key if present. A node that is not an
// object leaves the zeros without a report.
void operator>>(const q7::JsonNode& node, TransferTimes& times);

} // namespace kz
