#include "server/receiver/ackburst.h"

#include "server/transport/protocol.h"

#include <cstring>
#include <vector>

namespace kz {

AckBurstResult sendAckBurst(LRUBlockRangeList& ranges, const uint8_t* fixedPart, size_t fixedLength,
                            size_t limit, const std::function<bool(const uint8_t*, size_t)>& send) {
    AckBurstResult result;
    // Room for one range past the limit: a datagram is sent once it reaches
    // the limit, so its last range may end up to 7 bytes beyond it.
    std::vector<uint8_t> buffer(fixedLength + (limit > fixedLength ? limit - fixedLength : 0) + 8);
    std::memcpy(buffer.data(), fixedPart, fixedLength);

    auto flush = [&](size_t length) {
        ++result.datagrams;
        if (!send(buffer.data(), length)) ++result.datagramsFailed;
    };

    size_t length = fixedLength;
    uint32_t started = 0;
    for (auto it = ranges.LRUBegin(); it != ranges.LRUEnd(); ++it) {
        // Ranges acknowledged often (level 2) ride in the first datagram
        // only: one met later ends the walk, even within a datagram.
        if (started > 1 && it.level() == 2) break;
        if (length == fixedLength) {
            // First range of a new datagram.
            if (started == AckBurst_MaxDatagrams) break;
            if (started > 0 && it.level() == 2) break;
            ++started;
        }
        length = appendAckRange(buffer.data(), buffer.size(), length, it->startBlock, it->endBlock);
        ++result.rangesWritten;
        if (length >= limit) {
            flush(length);
            length = fixedLength;
        }
    }
    if (length > fixedLength || result.rangesWritten == 0) flush(length);

    for (uint32_t i = 0; i < result.rangesWritten; ++i) ranges.touchLRUHead();
    return result;
}

} // namespace kz
