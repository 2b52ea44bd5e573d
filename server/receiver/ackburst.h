// One acknowledgement burst of a receiving transfer: the acknowledged ranges
// in LRU order, split into datagrams after a fixed part that every datagram
// repeats. Ranges that have been acknowledged before (level 2) ride only in
// the first datagram, so a long-held set costs at most one datagram per
// burst while new ranges go out at once.
#pragma once

#include "server/transfer/block.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kz {

struct AckBurstResult {
    uint32_t rangesWritten = 0;
    uint32_t datagrams = 0;       // datagrams handed to send
    uint32_t datagramsFailed = 0; // of those, the ones send refused
};

// Sends the burst: fixedPart (its length below limit) then 8-byte ranges.
// A datagram is sent once its length reaches `limit`; at most 100 datagrams;
// with nothing to acknowledge, the fixed part alone. send(data, length)
// returns false on failure, which does not stop the walk. Afterwards every
// written range has had one touchLRUHead(). limit is the socket's
// maxPacketSize() - sendOverhead() - 9.
AckBurstResult sendAckBurst(LRUBlockRangeList& ranges, const uint8_t* fixedPart, size_t fixedLength,
                            size_t limit, const std::function<bool(const uint8_t*, size_t)>& send);

} // namespace kz
