/*
 * Carries out the handler's actions on the record it is attached to: adding a sub-transfer and
 * returning its index, reserving room for more, and marking the transfer failed. Each action first
 * asserts that setTransfer gave it a record.
 */
#include "server/sender/subtransferhandler.h"

#include "server/sender/transferdata.h"

#include "arch/Debug.h"

namespace kz {

Outcome<unsigned long> SubTransferHandler::addSubTransfer(const ManifestMaker::ManifestSet& set, unsigned int flags) {
    Q7_ASSERT(nullptr != mTransfer);
    Response added = mTransfer->addSubTransfer(set, flags);
    if (!added.success()) return Outcome<unsigned long>(std::move(added));
    // The record appends on success, so the new entry is the last one: with two sub-transfers
    // already present, the index returned is 2.
    return Outcome<unsigned long>(static_cast<unsigned long>(mTransfer->size() - 1));
}

void SubTransferHandler::reserveSubTransfers(unsigned long n) {
    Q7_ASSERT(nullptr != mTransfer);
    mTransfer->setSize(mTransfer->size() + n);
}

void SubTransferHandler::failTransfer(const std::string& message) {
    Q7_ASSERT(nullptr != mTransfer);
    mTransfer->setProgressState(TransferError);
    mTransfer->setConnectionErrorMessage(message);
}

} // namespace kz
