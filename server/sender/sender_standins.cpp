// Stand-ins for the replies, session ids and transfer queue, so the sender
// links before they land. Deleted once they do.
#include "server/sender/sender.h"
#include "server/sender/transferdata.h"

namespace kz {

Sender::TransferIndex Sender::updateTransferStateAndIncr(const TransferIndex& position, bool skipRest) {
    return nextTransfer(position, skipRest);
}
int32_t Sender::getOrAssignSessionId(const TransferIndex&) { return -1; }
void Sender::setConnectionError(SenderDestination::ConnectionError) {}
void Sender::setConnectionError(SenderDestination::ConnectionError, const boost::intrusive_ptr<SenderDestination>&) {}
void Sender::recvAcks(uint64_t, int) {}
void Sender::purgeReleasedSessions(uint64_t) {}
void SenderDestination::snapshotTransfers(uint64_t) {}
void SenderDestination::printTransferProgress(TransferDataNode*) {}

} // namespace kz
