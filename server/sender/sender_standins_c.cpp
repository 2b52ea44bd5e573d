// STAND-INS, deleted when the transfer record and the sender thread are
// merged: the least of them that the queue, session and reply code links
// and tests against.
#include "server/sender/sender.h"

#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"

#include <cstdio>

namespace kz {

// Valid only when the index has a node and the sub-transfer index is below that node's data size.
bool Sender::TransferIndex::valid() const { return node != nullptr && subTransferIndex < node->data->size(); }

// The bind address and destination manager are ignored. The start time is taken from the given
// clock, and a sender snapshot is published straight away so readers have a state before anything
// runs.
Sender::Sender(uint64_t serverId, const std::string& connectionId, const NetAddress& destination,
               const NetAddress& /*bindAddress*/, DiscoveryManager* discovery,
               std::shared_ptr<RateBalancer>& rateBalancer, S3Manager* s3Manager, void* /*destinationManager*/,
               const Clock& clock)
    : mClock(&clock),
      mServerId(serverId),
      mConnectionId(connectionId),
      mDestinationAddress(destination),
      mDiscoveryManager(discovery),
      mS3Manager(s3Manager),
      mRateBalancer(rateBalancer) {
    mStartTime = mClock->nowUs();
    snapshotSender();
}

Sender::~Sender() = default;

// Returns the first index at or after from whose transfer is not finished. When there is none it
// returns transfers.size(), the "none" value. Example: from 2 with transfer 2 finished and
// transfer 3 not, the result is 3.
size_t Sender::nextSubTransfer(const std::vector<std::unique_ptr<SenderTransfer>>& transfers, size_t from) const {
    for (size_t i = from; i < transfers.size(); ++i) {
        if (!transfers[i]->isFinished()) return i;
    }
    return transfers.size();
}

// Looks only inside the same node, starting after the current sub-transfer. It returns a
// default-constructed index when the node is null or nothing unfinished is left; skipRest is
// ignored.
Sender::TransferIndex Sender::nextTransfer(const TransferIndex& position, bool /*skipRest*/) {
    if (position.node == nullptr) return TransferIndex();
    const size_t next = nextSubTransfer(position.node->data->transfers(), position.subTransferIndex + 1);
    if (next < position.node->data->size()) return TransferIndex{position.node, next};
    return TransferIndex();
}

// Flattens every lane of every destination into mLanes, in map order, with both counters zeroed.
void Sender::rebuildLanes() {
    mLanes.clear();
    for (auto& entry : mDestinationData) {
        for (size_t i = 0; i < entry.second.senderDestination->lanes().size(); ++i) {
            mLanes.push_back(Lane{&entry.second, int32_t(i), 0, 0});
        }
    }
}

RequestHandlerResult Sender::doSetLanes(const boost::intrusive_ptr<SenderDestination>& destination,
                                        const std::vector<PriorityLane>& lanes,
                                        std::shared_ptr<const SenderDestination::LaneList>* out) {
    const Response r = destination->setLanes(lanes, out);
    // The lanes are rebuilt only after a successful change, so mLanes keeps matching each
    // destination's lane count.
    if (r.success()) rebuildLanes();
    return RequestHandlerResult(r, false);
}

void Sender::updateProgress(bool /*force*/) {}

std::string Sender::transferPrefixString(const boost::intrusive_ptr<TransferData>& transfer, int lane,
                                         long subTransferIndex, int sessionId) {
    char buffer[256];
    // snprintf cuts the text at 255 characters, so a long transfer id cannot overrun the buffer.
    std::snprintf(buffer, sizeof buffer, "xfer:%s[%d@%ld](%d)", transfer->transferId().c_str(), lane,
                  subTransferIndex, sessionId);
    return buffer;
}

float Sender::roundTripTimeMs() const {
    if (mRoundTripSamples.empty()) return -1;
    double sum = 0;
    for (const auto& sample : mRoundTripSamples) sum += sample.roundTripMicroseconds;
    // The average in microseconds becomes milliseconds. Example: samples of 1000 and 3000
    // microseconds give 2.0; no samples gives -1.
    return float(sum / double(mRoundTripSamples.size()) / 1000.0);
}

// Commands to the receiver are not built yet: these do nothing until then.
void Sender::failUnscheduledTransfer(const boost::intrusive_ptr<TransferData>&, SimpleCommand) {}
// Reports that no command packets were sent.
int64_t Sender::sendPendingCommandTransfers(uint64_t, uint32_t, SimpleCommand) { return 0; }

} // namespace kz
