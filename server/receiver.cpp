#include "server/receiver.h"

namespace kz {

void Receiver::setBandwidthLimit(const BandwidthLimit& limit) { mBandwidthLimit = limit; }

void Receiver::requestSetBandwidthLimit(const BandwidthLimit& limit) {
    // Pushed at the front, so a burst of limits runs newest first: each
    // carries its place in the order of requests and only a newer one applies.
    const uint64_t sequence = mBandwidthLimitQueued.fetch_add(1, std::memory_order_relaxed) + 1;
    auto data = RequestData<void>::create();
    mRequests.pushFrontRequest(Request(
        [this, limit, sequence] {
            if (sequence > mBandwidthLimitApplied) {
                mBandwidthLimitApplied = sequence;
                setBandwidthLimit(limit);
            }
            return RequestHandlerResult::succeed();
        },
        data));
}

} // namespace kz
