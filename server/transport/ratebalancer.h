// The server-wide division of bandwidth limits.
//
// The balancer holds the server's outgoing and incoming limits and turns them
// into per-party limits whenever something changes: the outgoing limit is
// divided over the active senders by water-filling against each sender's
// maximum rate; the incoming limit goes to every receiver as a rate and a
// number of sources that may send at once. Each direction sets aside 7800
// bytes/s for every peer of the other direction, a sender or source needs at
// least 3000 bytes/s (the rate controller's minimum), and optionally one
// direction lends what it does not use to the other. All rates are bytes per
// second.
//
// Thread safety and lock order: mMutex is taken first and held for the whole
// of every operation. Inside it the sender mutex (the destination manager's,
// under which senders' state mutexes are taken) and the receiver mutex (the
// receivers list's) are each taken and released alone, never one inside the
// other; no caller may hold either when it calls the balancer. The limits
// reach senders and receivers as requests queued to their threads.
//
// The balancer sees senders and receivers only through the two small
// interfaces below, which kz::Sender and kz::Receiver implement: it is called
// by both and sits beneath them, so it must not depend on their code. The
// interfaces are used once per party per balancing pass, never per packet.
#pragma once

#include "arch/Mutex.h"
#include "server/runtime/response.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

class DestinationManager;

// What the balancer needs of a sender. Both calls are made with the sender
// mutex held.
class BalancedSender {
public:
    virtual ~BalancedSender() = default;
    // The sender's maximum rate as of its latest published snapshot, bytes/s.
    virtual float snapshotSendRateMax() = 0;
    // Queues the sender's share (bytes/s; negative: none) to its thread.
    virtual AsyncResponse<void> requestSetSendRateLimit(float bytesPerSecond) = 0;
};

// What the balancer needs of a receiver: somewhere to queue its share of the
// incoming limit. Called with the receiver mutex held.
class BalancedReceiver {
public:
    // The receive-side share of the server's incoming limit.
    struct BandwidthLimit {
        bool active = false;         // a limit is in force
        float bytesPerSecond = -1.0f; // shared out among the active sources; < 0: no rate cap
        uint32_t maxSources = 0xFFFFFFFF; // sources beyond it get a cap of 0
    };

    virtual ~BalancedReceiver() = default;
    // Returns at once; the limit takes effect on the receiver's thread.
    virtual void requestSetBandwidthLimit(const BandwidthLimit& limit) = 0;
};

class RateBalancer {
public:
    struct BandwidthParams {
        bool outgoingRateLimited = false;
        float outgoingRateLimit = -1.0f; // total, bytes/s; < 0: none
        bool incomingRateLimited = false;
        float incomingRateLimit = -1.0f; // per receiver, bytes/s; < 0: none
        uint32_t incomingConnectionLimit = 0xFFFFFFFF;
        bool borrowIncoming = false; // while nothing is received, senders may use the incoming limit
        bool borrowOutgoing = false; // receivers may use what senders leave of the outgoing limit

        bool outgoingActive() const { return outgoingRateLimited && outgoingRateLimit >= 0; }
        bool incomingActive() const { return incomingRateLimited && incomingRateLimit >= 0; }
    };

    // What one rebalance hands out, computed from plain values.
    struct Shares {
        bool sendersTold = false;       // the senders get senderLimits
        std::vector<float> senderLimits; // in the order of the demands
        bool receiverTold = false;      // the receivers get receiverLimit
        BalancedReceiver::BandwidthLimit receiverLimit;
    };

    static constexpr float kMinLimitBytesPerSec = 18000.0f;
    static constexpr double kMinSenderRate = 3000.0;
    static constexpr double kReservePerPeer = 7800.0;

    // The receivers, in the order given; fixed for the balancer's life. A
    // template so that the server's std::vector<kz::Receiver*> converts
    // element by element (a braced list gives the default).
    template <typename ReceiverType = BalancedReceiver>
    explicit RateBalancer(const std::vector<ReceiverType*>& receivers)
        : mReceivers(receivers.begin(), receivers.end()) {}
    RateBalancer(const RateBalancer&) = delete;
    RateBalancer& operator=(const RateBalancer&) = delete;

    void setSenderMutex(Mutex* mutex) { mSenderMutex = mutex; }
    // How setBandwidthParams makes a destination manager's senders drop their
    // limits (kz::DestinationManager::resetSendRateLimit). The destination
    // manager lends it together with its mutex: the balancer sits in a lower
    // library than the destinations and never links their code.
    using SendRateLimitReset = void (*)(DestinationManager& destinationManager);
    void setSendRateLimitReset(SendRateLimitReset reset) { mSendRateLimitReset = reset; }
    void setReceiverMutex(Mutex* mutex) { mReceiverMutex = mutex; }

    BandwidthParams getBandwidthParams();
    bool changesLocked() const { return mChangesLocked.load(std::memory_order_relaxed); }
    // Called once at start-up, after the command line's limits were applied.
    void lockChanges() { mChangesLocked.store(true, std::memory_order_relaxed); }

    // Validates, stores, informs the receivers and rebalances; false with the
    // reason in *error (when given).
    bool setBandwidthParams(const BandwidthParams& params, DestinationManager* destinationManager,
                            std::string* error = nullptr);

    void rebalance();
    // The caller holds mMutex.
    void rebalance_unlocked();
    void senderActivated(BalancedSender* sender);
    void senderDeactivated(BalancedSender* sender);
    // A receiver's count of sources that are sending. Each receiver's count
    // is kept apart and the limits follow their sum, so that one receiver's
    // report does not overwrite another's.
    void receiverSourceCountChanged(const BalancedReceiver* receiver, uint64_t count);

    // The arithmetic of one rebalance: demands are the active senders'
    // maximum rates in mActiveSenders order, sourceCount the sum of the
    // receivers' source counts.
    static Shares computeShares(const BandwidthParams& params, const std::vector<float>& demands,
                                uint64_t sourceCount);

private:
    void tellReceivers(const BalancedReceiver::BandwidthLimit& limit);

    Mutex mMutex;
    Mutex* mSenderMutex = nullptr;
    SendRateLimitReset mSendRateLimitReset = nullptr;
    Mutex* mReceiverMutex = nullptr;
    BandwidthParams mParams;
    // A plain flag in meaning, read without mMutex; atomic so that a late
    // reader on another thread is still well defined.
    std::atomic<bool> mChangesLocked{false};
    // The last count each receiver reported (none: 0) and their sum.
    std::map<const BalancedReceiver*, uint64_t> mReceiverSourceCounts;
    uint64_t mReceiverSourceCount = 0;
    const std::vector<BalancedReceiver*> mReceivers;
    std::set<BalancedSender*> mActiveSenders;
    // Reused by every rebalance.
    std::vector<float> mDemands;
};

// "bandwidthLimits": all seven keys, in declaration order.
q7::json::Writer& operator<<(q7::json::Writer& writer, const RateBalancer::BandwidthParams& params);
// Resets to the defaults, then reads each key that is present.
void operator>>(const q7::JsonNode& node, RateBalancer::BandwidthParams& params);

} // namespace kz
