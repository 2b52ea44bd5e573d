// Decides which sub-transfers a transfer record gets, and is told when they
// have all completed or when the transfer failed.
//
// The record owns its handler; the sender destination attaches the handler
// to the record (setTransfer) before calling anything on it, runs it once
// when the transfer is created, and the sender calls the signals.
//
// Thread safety: none. run() is called on the thread that creates the
// transfer, the signals on the record's sender thread.
#pragma once

#include "server/manifest/manifestmaker.h"
#include "server/runtime/response.h"

#include <cstdint>
#include <string>

namespace kz {

class TransferData;

class SubTransferHandler {
public:
    SubTransferHandler() = default;
    virtual ~SubTransferHandler() = default;
    SubTransferHandler(const SubTransferHandler&) = delete;
    SubTransferHandler& operator=(const SubTransferHandler&) = delete;

    // Adds the record's sub-transfers.
    virtual Response run() = 0;
    // True asks the sender to call allSubTransfersCompleteSignal whenever
    // every sub-transfer has completed, before the transfer is complete.
    virtual bool signalOnComplete() const { return false; }
    // Non-zero holds the completion back even with nothing outstanding.
    virtual int allSubTransfersCompleteSignal() { return 0; }
    // True asks the sender to call transferFailedSignal when the transfer
    // fails.
    virtual bool signalOnFail() const { return false; }
    virtual void transferFailedSignal() {}
    virtual const ManifestMaker::ManifestSet& completionManifest() const = 0;
    virtual uint32_t transferFlags() const = 0;

    // Not owned: the record owns the handler.
    void setTransfer(TransferData* transfer) { mTransfer = transfer; }
    TransferData* transfer() const { return mTransfer; }

    // The three below require an attached record (a fatal assertion
    // otherwise).
    // The new sub-transfer's index, or the record's failure.
    Outcome<unsigned long> addSubTransfer(const ManifestMaker::ManifestSet& set, unsigned int flags);
    // Room for n more sub-transfers.
    void reserveSubTransfers(unsigned long n);
    // Progress state 3 with message as the connection error.
    void failTransfer(const std::string& message);

protected:
    TransferData* mTransfer = nullptr;
};

} // namespace kz
