// Snapshots of a sending transfer: its times, counters and states. Only the
// fields that the runtime reads exist so far; the rest of the record and its
// JSON forms are added by their owner.
#pragma once

#include <cstdint>
#include <string>

namespace kz {

enum TransferProgressState : uint32_t {
    TransferNotStarted = 0,
    TransferSending = 1,
    TransferComplete = 2,
    TransferError = 3,
};

enum TransferQueueState : uint32_t {
    TransferQueueRequested = 0,
    TransferQueued = 1,
    TransferNotQueued = 2,
};

struct TransferTimes {
    enum ValidTimes : uint32_t {
        Request = 1,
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
    // ValidTimes bits: which of the times are set.
    uint32_t validTimes = 0;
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
};

struct TransferState {
    // Monotonic microseconds when the snapshot was taken.
    uint64_t snapshotTime = 0;
    TransferTimes times;
    TransferQueueState queueState = TransferQueueRequested;
    TransferProgressState progressState = TransferNotStarted;
    uint32_t blockSize = 256;
    uint32_t priority = 100;
    std::string lastError;
    // Bytes per second.
    float transferSendRate = 0;
    float transferDataSendRate = 0;
    float transferThroughputRate = 0;
    float transferFileReadRate = 0;
    float transferNetSendRate = 0;
    TransferStats stats;
};

} // namespace kz
