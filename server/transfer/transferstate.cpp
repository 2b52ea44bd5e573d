#include "server/transfer/transferstate.h"

namespace kz {

void combineTransferStats(TransferStats* target, const TransferStats& source) {
    if (!target) return;
    target->totalBlocks += source.totalBlocks;
    target->blocksSent += source.blocksSent;
    target->blocksAcked += source.blocksAcked;
    target->blocksRetransmitted += source.blocksRetransmitted;
    target->totalBytes += source.totalBytes;
    target->bytesSent += source.bytesSent;
    target->bytesRecv += source.bytesRecv;
    target->packetsSent += source.packetsSent;
    target->packetsRecv += source.packetsRecv;
}

bool TransferState::operator==(const TransferState& other) const {
    return times == other.times && queueState == other.queueState && progressState == other.progressState &&
           blockSize == other.blockSize && priority == other.priority && lane == other.lane &&
           sendRateMax == other.sendRateMax && checkpointFrequencySeconds == other.checkpointFrequencySeconds &&
           lastError == other.lastError && transferSendRate == other.transferSendRate &&
           transferDataSendRate == other.transferDataSendRate &&
           transferThroughputRate == other.transferThroughputRate &&
           transferFileReadRate == other.transferFileReadRate &&
           transferNetSendRate == other.transferNetSendRate && stats == other.stats;
}

std::string TransferState::getStateString() const {
    // The progress state decides first; the queue state only tells apart
    // the ways a transfer that has not finished can stand.
    switch (progressState) {
    case TransferNotStarted:
        return queueState == TransferNotQueued ? "suspended" : "pending";
    case TransferSending:
        switch (queueState) {
        case TransferNotQueued: return "suspended";
        // Taken out of its lane queue to be queued again (a resume or a
        // reschedule).
        case TransferQueueRequested: return "resuming";
        default: return "sending";
        }
    case TransferComplete:
        return "complete";
    default:
        return "error";
    }
}

} // namespace kz
