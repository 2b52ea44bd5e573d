// The handler of file transfers: one data sub-transfer per manifest set and,
// when they have all completed, one more that carries the transfer's
// completion manifests. With transfer flag 2 (skip files with errors) the
// per-file result flags the data sub-transfers collected are first written
// into the completion manifests' "ff" array, so that the receiver learns
// file by file how the transfer ended.
//
// Thread safety: as SubTransferHandler.
#pragma once

#include "server/sender/subtransferhandler.h"

#include <cstdint>
#include <vector>

namespace kz {

class FileSubTransferHandler : public SubTransferHandler {
public:
    enum State : uint32_t {
        State_Created = 0,
        State_SubTransfersAdded = 1,
        State_CompletionAdded = 2,
        State_Finished = 3,
    };

    FileSubTransferHandler(std::vector<ManifestMaker::ManifestSet>&& sets, ManifestMaker::ManifestSet&& completion,
                           unsigned int flags);

    // Adds one sub-transfer per set with the transfer flags. The first that
    // fails to build fails the transfer and is returned; those added before
    // it stay. On success the sets are released (the sub-transfers hold
    // their own copies).
    Response run() override;
    bool signalOnComplete() const override { return true; }
    // Always 0. The first call after run() adds the completion sub-transfer
    // (without flag 1; after the flag merge when flag 2 is set), or finishes
    // at once when either completion text is empty; the call after that
    // finishes. Any other call fails the transfer.
    int allSubTransfersCompleteSignal() override;
    const ManifestMaker::ManifestSet& completionManifest() const override { return mCompletionManifest; }
    uint32_t transferFlags() const override { return mTransferFlags; }

    State state() const { return mState; }
    const std::vector<ManifestMaker::ManifestSet>& manifestSets() const { return mManifestSets; }

private:
    // Writes the merged per-file flags of the record's sub-transfers into
    // both completion texts; any failure is logged and leaves both texts
    // as they were.
    void updateCompletionManifest();

    std::vector<ManifestMaker::ManifestSet> mManifestSets;
    ManifestMaker::ManifestSet mCompletionManifest;
    uint32_t mTransferFlags;
    State mState = State_Created;
};

} // namespace kz
