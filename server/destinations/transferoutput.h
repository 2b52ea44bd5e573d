// What the destination manager answers about one sending transfer: its own
// copy of the transfer's description and the sender's snapshot of its
// progress. A plain value, copied freely.
#pragma once

#include "server/transfer/transferinfo.h"
#include "server/transfer/transferstate.h"

namespace kz {

struct TransferOutput {
    TransferInfo info;
    // Stays default when the sender could not give a snapshot (the
    // transfer's destination is gone).
    TransferState state;
};

} // namespace kz
