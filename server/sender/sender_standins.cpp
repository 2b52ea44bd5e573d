// Stand-ins for the replies, session ids and transfer queue, so the sender
// links before they land. Deleted once they do.
#include "server/sender/sender.h"
#include "server/sender/transferdata.h"

namespace kz {

// Passes straight to nextTransfer with the same arguments, so advancing changes no transfer state.
Sender::TransferIndex Sender::updateTransferStateAndIncr(const TransferIndex& position, bool skipRest) {
    return nextTransfer(position, skipRest);
}
// Draws from one counter shared by all senders and masked to 16 bits; a sub-transfer keeps its id
// once assigned, e.g. the first two calls for new sub-transfers give 1 and 2.
int32_t Sender::getOrAssignSessionId(const TransferIndex& index) {
    static int32_t next = 1;
    int32_t& id = index.node->sessionIds[index.subTransferIndex];
    if (id < 0) id = next++ & 0xFFFF;
    return id;
}
// These bodies do nothing, so every call returns with no effect.
void Sender::setConnectionError(SenderDestination::ConnectionError) {}
void Sender::setConnectionError(SenderDestination::ConnectionError, const boost::intrusive_ptr<SenderDestination>&) {}
void Sender::recvAcks(uint64_t, int) {}
void Sender::purgeReleasedSessions(uint64_t) {}
void SenderDestination::snapshotTransfers(uint64_t) {}
void SenderDestination::printTransferProgress(TransferDataNode*) {}

// Orders by priority, lower value first, then by request time of day; two nodes equal on both
// count as duplicates for insert_unique.
bool TransferDataNode::keyCompare(const TransferDataNode& a, const TransferDataNode& b) {
    if (a.data->priority() != b.data->priority()) return a.data->priority() < b.data->priority();
    return a.data->times().requestTimeOfDay < b.data->times().requestTimeOfDay;
}

// An unknown lane fails before anything is allocated; a new node gets one session id slot per
// sub-transfer, each -1 (unassigned), and a rejected insert deletes the node.
Response SenderDestination::queueTransfer(const boost::intrusive_ptr<TransferData>& transfer) {
    const int lane = laneNameToNumber(transfer->lane());
    if (lane < 0) return Response("Transfer cannot be queued: invalid priority lane " + transfer->lane() + ".",
                                  ErrorType::OperationFailed);
    auto* node = new TransferDataNode;
    node->data = transfer;
    node->sessionIds.assign(transfer->size(), -1);
    node->lane = lane;
    if (!mLanes[size_t(lane)].queue.insert_unique(*node).second) {
        delete node;
        return Response("Internal error. Failed to add transfer to queue.", ErrorType::OperationFailed);
    }
    ++mQueuedTransferCount;
    return Response();
}

} // namespace kz
