// The receive server of one UDP listen address.
//
// Only its first pieces exist so far: the bandwidth limit that the rate
// balancer hands over and the request queue through which it arrives. The
// receive thread, its sources and transfers are added here as the receiver
// is built.
//
// Thread safety: mBandwidthLimit belongs to the receive thread and is changed
// only by requests run there; any thread may push to mRequests.
#pragma once

#include "server/runtime/requestqueue.h"

#include <atomic>
#include <cstdint>

namespace kz {

class Receiver {
public:
    // The receive-side share of the server's incoming limit.
    struct BandwidthLimit {
        bool active = false;         // a limit is in force
        float bytesPerSecond = -1.0f; // shared out among the active sources; < 0: no rate cap
        uint32_t maxSources = 0xFFFFFFFF; // sources beyond it get a cap of 0
    };

    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // On the receive thread: stores the limit.
    void setBandwidthLimit(const BandwidthLimit& limit) { mBandwidthLimit = limit; }

    // Puts a request that stores the limit at the front of the queue and
    // returns at once; callers may hold the balancer's and the receivers-list
    // mutex, also on the receive thread itself. Limits queued before the
    // receive thread runs reach it newest first; an older one never
    // overwrites a newer one. Defined here because the rate balancer calls
    // it from the transport library, which must not link the receiver's.
    void requestSetBandwidthLimit(const BandwidthLimit& limit) {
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

    RequestQueue<Request> mRequests;
    BandwidthLimit mBandwidthLimit;

private:
    std::atomic<uint64_t> mBandwidthLimitQueued{0};
    uint64_t mBandwidthLimitApplied = 0; // receive thread only
};

} // namespace kz
