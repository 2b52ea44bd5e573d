/*
 * Divides the configured outgoing and incoming bandwidth between the active senders and the
 * receivers. setBandwidthParams, sender activation and deactivation, and receiver source-count
 * changes all take mMutex and call rebalance_unlocked. For each receiver, rebalance_unlocked
 * snapshots the senders' maximum rates under the sender mutex, runs computeShares and pushes the
 * resulting limits to the senders and to that receiver. computeShares reserves room per source and
 * per sender, water-fills the outgoing pool and gives the receiver what remains.
 */
#include "server/transport/ratebalancer.h"

#include "apiclient/sendrate.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace kz {

namespace {

// The largest uint32_t, as a double, so that the clamp compares values of one type.
constexpr double kMaxConnections = 4294967295.0;

// Counts are computed in double and clamped before they become integers, so
// that even the largest float limit gives a defined count.
uint32_t connectionCount(double value) {
    // NaN fails this test, so NaN, zero and negatives all give 0; 2.7 gives 2, and 1e12 gives
    // 4294967295.
    if (!(value > 0)) return 0;
    return static_cast<uint32_t>(std::min(std::floor(value), kMaxConnections));
}

// Negative and non-finite limits mean none; a limit that is set must carry
// at least 18,000 bytes/s.
bool checkLimit(float* limit, const char* direction, std::string* error) {
    // Infinity is folded into -1 as well, so it too means no limit.
    if (!std::isfinite(*limit) || *limit < 0) {
        *limit = -1.0f;
        return true;
    }
    // A limit of exactly 0 is finite and below the minimum, so it is rejected rather than taken as
    // none.
    if (*limit >= RateBalancer::kMinLimitBytesPerSec) return true;
    if (error) {
        // The API speaks kilobits per second.
        using tidewheel::SendRate;
        auto kbps = [](double bytesPerSec) {
            return SendRate(bytesPerSec, SendRate::BytesPerSec).as(SendRate::KbitPerSec);
        };
        // snprintf cuts longer text at 159 characters.
        char text[160];
        std::snprintf(text, sizeof text, "%s rate limit %f is too small; must be at least %f", direction,
                      kbps(*limit), kbps(RateBalancer::kMinLimitBytesPerSec));
        *error = text;
    }
    // On failure the limit is left as given.
    return false;
}

// Water-filling: every sender starts with an equal share; what a sender
// cannot use (above its own maximum) is spread over the others until nothing
// is left or everyone is satisfied. Returns the part of the pool not handed
// out.
double waterFill(double pool, const std::vector<float>& demands, std::vector<float>* limits) {
    // demands must not be empty, because the even share divides by the count. Example: pool 300
    // with demands 50, 200, 200. The first pass adds nothing to the even 100 each; sender 0 is
    // capped at 50, leaving a surplus of 50. The next pass adds 25 to each of the other two,
    // giving 125 and 125 with surplus 0, and nothing is returned. With demands 50, 60, 70 all
    // three are capped in the first pass and 120 is returned.
    const size_t count = demands.size();
    std::vector<double> limit(count, pool / static_cast<double>(count));
    std::vector<bool> satisfied(count, false);
    double surplus = 0;
    size_t unsatisfied = count;
    // Surplus collected in one pass is spread only in the next pass, over the senders still
    // unsatisfied then.
    do {
        const double increment = surplus / static_cast<double>(unsatisfied);
        surplus = 0;
        for (size_t i = 0; i < count; ++i) {
            if (satisfied[i]) continue;
            limit[i] += increment;
            if (limit[i] >= demands[i]) {
                satisfied[i] = true;
                --unsatisfied;
                surplus += limit[i] - demands[i];
                limit[i] = demands[i];
            }
        }
    } while (surplus > 0 && unsatisfied > 0);
    double total = 0;
    limits->resize(count);
    for (size_t i = 0; i < count; ++i) {
        (*limits)[i] = static_cast<float>(limit[i]);
        total += limit[i];
    }
    // Rounding can make the sum exceed the pool slightly; the result never goes below 0.
    return pool - total > 0 ? pool - total : 0;
}

} // namespace

RateBalancer::BandwidthParams RateBalancer::getBandwidthParams() {
    // Returns a copy taken under mMutex.
    std::lock_guard<Mutex> lock(mMutex);
    return mParams;
}

RateBalancer::Shares RateBalancer::computeShares(const BandwidthParams& params, const std::vector<float>& demands,
                                                 uint64_t sourceCount) {
    Shares shares;
    const double senders = static_cast<double>(demands.size());
    const bool incomingActive = params.incomingActive();
    bool receiverShare = false; // the receiver's share is computed below
    bool lent = false;          // the incoming limit went to the senders
    double leftover = 0;
    bool haveConnectionCap = false;
    uint32_t connectionCap = 0;

    auto shareOut = [&](double pool) {
        shares.sendersTold = true;
        return waterFill(pool, demands, &shares.senderLimits);
    };
    auto tellReceiver = [&](float rate, uint32_t connections) {
        shares.receiverTold = true;
        shares.receiverLimit = BalancedReceiver::BandwidthLimit{true, rate, connections};
    };

    if (params.outgoingActive()) {
        double pool = params.outgoingRateLimit;
        // With no sources yet, the incoming limit is lent to the senders, and the receiver's
        // budget below then starts from 0.
        if (incomingActive && params.borrowIncoming && sourceCount == 0) {
            pool += params.incomingRateLimit;
            lent = true;
        }
        // The sources the receivers will let in.
        double admitted = params.incomingRateLimit >= 0 ? std::floor(params.incomingRateLimit / kMinSenderRate)
                                                        : std::numeric_limits<double>::infinity();
        // Admitted sources are the incoming limit over kMinSenderRate (unbounded without a rate),
        // capped by the connection limit, raised to 1, then capped by sourceCount, so the count is
        // 0 when there are no sources. Example: a limit of 5.5×kMinSenderRate, a connection limit
        // of 3 and 10 sources give 3.
        admitted = std::min(admitted, static_cast<double>(params.incomingConnectionLimit));
        admitted = std::max(admitted, 1.0);
        admitted = std::min(admitted, static_cast<double>(sourceCount));
        const double reserveIn = admitted * kReservePerPeer;
        const double reserveOut = senders * kMinSenderRate;
        // There is room for every sender's minimum and every admitted source's reserve, so the
        // source reserve is held back and the rest is water-filled; with no senders the whole pool
        // is leftover.
        if (pool > reserveOut + reserveIn) {
            if (sourceCount != 0) pool -= reserveIn;
            leftover = demands.empty() ? pool : shareOut(pool);
            receiverShare = incomingActive;
        } else if (demands.empty()) {
            // With no senders and too little room, the pool only caps connections, at one per
            // kReservePerPeer.
            const uint32_t cap = connectionCount(pool / kReservePerPeer);
            if (incomingActive) {
                receiverShare = true;
                haveConnectionCap = true;
                connectionCap = cap;
            } else {
                // Without an incoming limit the receiver gets no rate (-1), only the connection
                // cap.
                tellReceiver(-1.0f, cap);
            }
        } else {
            // Too small for everyone: room for one source, the rest to the
            // senders.
            if (pool > kReservePerPeer) pool -= kReservePerPeer;
            // The senders share what is left after one source's reserve, if the pool covers it,
            // and the receiver is held to one connection.
            leftover = shareOut(pool);
            if (incomingActive) {
                receiverShare = true;
                haveConnectionCap = true;
                connectionCap = 1;
            } else {
                tellReceiver(-1.0f, 1);
            }
        }
    } else if (incomingActive) {
        receiverShare = true;
    }

    if (receiverShare) {
        // The receiver's budget is the incoming limit unless it was lent, plus the senders' unused
        // leftover when borrowOutgoing is set, minus a reserve per sender. At or below
        // kMinSenderRate the receiver gets that minimum with one connection; 3.5×kMinSenderRate
        // gives that rate and 3 connections, if the connection limit allows.
        double in = lent ? 0 : params.incomingRateLimit;
        if (params.borrowOutgoing) in += leftover;
        in -= senders * kReservePerPeer;
        float rate = static_cast<float>(kMinSenderRate);
        uint32_t connections = 1;
        if (in > kMinSenderRate) {
            rate = static_cast<float>(in);
            connections = std::max<uint32_t>(
                std::min(connectionCount(in / kMinSenderRate), params.incomingConnectionLimit), 1);
        }
        // A cap set by a tight outgoing pool wins over the count derived from the rate.
        if (haveConnectionCap) connections = std::min(connections, connectionCap);
        tellReceiver(rate, connections);
    }
    return shares;
}

void RateBalancer::tellReceivers(const BalancedReceiver::BandwidthLimit& limit) {
    for (BalancedReceiver* receiver : mReceivers) {
        // Each receiver's request is made under the receiver mutex, taken once per receiver.
        std::lock_guard<Mutex> lock(*mReceiverMutex);
        receiver->requestSetBandwidthLimit(limit);
    }
}

bool RateBalancer::setBandwidthParams(const BandwidthParams& params, DestinationManager* destinationManager,
                                      std::string* error) {
    Q7_ASSERT(mSenderMutex);
    Q7_ASSERT(mReceiverMutex);
    // The checks run on a copy, incoming first, so a refused call leaves mParams untouched and
    // reports the first bad limit.
    BandwidthParams checked = params;
    if (!checkLimit(&checked.incomingRateLimit, "Incoming", error)) return false;
    if (!checkLimit(&checked.outgoingRateLimit, "Outgoing", error)) return false;

    std::lock_guard<Mutex> lock(mMutex);
    if (changesLocked()) {
        if (error) *error = "Bandwidth limit locked from further changes.";
        return false;
    }
    // The flag is read before the change: a switch from limited to inactive runs the reset
    // callback, which must then be set, with the given destination manager.
    const bool outgoingWasLimited = mParams.outgoingRateLimited;
    mParams = checked;
    if (outgoingWasLimited && !mParams.outgoingActive() && destinationManager) {
        Q7_ASSERT(mSendRateLimitReset);
        mSendRateLimitReset(*destinationManager);
    }

    // Receivers whose limit has no rate are told directly, either as unlimited with the all-ones
    // connection count or as no rate with just the connection limit; computeShares may tell them
    // again.
    if (!mParams.incomingRateLimited)
        tellReceivers(BalancedReceiver::BandwidthLimit{false, -1.0f, 0xFFFFFFFF});
    else if (mParams.incomingRateLimit < 0)
        tellReceivers(BalancedReceiver::BandwidthLimit{true, -1.0f, mParams.incomingConnectionLimit});

    rebalance_unlocked();
    return true;
}

void RateBalancer::rebalance() {
    std::lock_guard<Mutex> lock(mMutex);
    rebalance_unlocked();
}

// The caller holds mMutex. With outgoing inactive or no active senders, the share is still
// computed, using zero demands sized to the sender count, because each sender's reserve comes off
// the receiver's budget.
void RateBalancer::rebalance_unlocked() {
    Q7_ASSERT(mSenderMutex);
    Q7_ASSERT(mReceiverMutex);
    // Every receiver gets the same values; the senders are asked again for
    // each receiver.
    for (BalancedReceiver* receiver : mReceivers) {
        Shares shares;
        if (mParams.outgoingActive() && !mActiveSenders.empty()) {
            std::lock_guard<Mutex> lock(*mSenderMutex);
            mDemands.clear();
            for (BalancedSender* sender : mActiveSenders) mDemands.push_back(sender->snapshotSendRateMax());
            shares = computeShares(mParams, mDemands, mReceiverSourceCount);
            // Limits are handed out in the same set order in which the demands were read, and both
            // outgoing branches reachable with senders water-fill, so senderLimits has one entry
            // per active sender.
            size_t i = 0;
            for (BalancedSender* sender : mActiveSenders) {
                const AsyncResponse<void> r = sender->requestSetSendRateLimit(shares.senderLimits[i++]);
                // A failed request only trips a debug assert; the loop goes on.
                Q7_ASSERT_IMPL(::q7::Debug::ERROR_DEBUG, r.success(), "r.success", nullptr);
            }
        } else {
            mDemands.assign(mActiveSenders.size(), 0.0f);
            shares = computeShares(mParams, mDemands, mReceiverSourceCount);
        }
        if (shares.receiverTold) {
            std::lock_guard<Mutex> lock(*mReceiverMutex);
            receiver->requestSetBandwidthLimit(shares.receiverLimit);
        }
    }
}

void RateBalancer::senderActivated(BalancedSender* sender) {
    std::lock_guard<Mutex> lock(mMutex);
    mActiveSenders.insert(sender);
    rebalance_unlocked();
}

void RateBalancer::senderDeactivated(BalancedSender* sender) {
    std::lock_guard<Mutex> lock(mMutex);
    mActiveSenders.erase(sender);
    rebalance_unlocked();
}

void RateBalancer::receiverSourceCountChanged(const BalancedReceiver* receiver, uint64_t count) {
    std::lock_guard<Mutex> lock(mMutex);
    const auto found = mReceiverSourceCounts.find(receiver);
    const uint64_t previous = found == mReceiverSourceCounts.end() ? 0 : found->second;
    // An unchanged count does no rebalance. A missing entry counts as 0, so a zero count only
    // reaches the erase with an entry that was found.
    if (count == previous) return;
    if (count == 0)
        mReceiverSourceCounts.erase(found);
    else
        mReceiverSourceCounts[receiver] = count;
    // The total changes by the difference: a total of 7 with one receiver going from 3 to 5
    // becomes 9. It cannot underflow, because the total includes the previous count.
    mReceiverSourceCount = mReceiverSourceCount - previous + count;
    rebalance_unlocked();
}

// Writes every field under its own name; the reader below uses the same keys.
q7::json::Writer& operator<<(q7::json::Writer& writer, const RateBalancer::BandwidthParams& params) {
    writer.StartObject();
    writer.Key("outgoingRateLimited");
    writer.Bool(params.outgoingRateLimited);
    writer.Key("outgoingRateLimit");
    writer.Double(params.outgoingRateLimit);
    writer.Key("incomingRateLimited");
    writer.Bool(params.incomingRateLimited);
    writer.Key("incomingRateLimit");
    writer.Double(params.incomingRateLimit);
    writer.Key("incomingConnectionLimit");
    writer.Uint(params.incomingConnectionLimit);
    writer.Key("borrowIncoming");
    writer.Bool(params.borrowIncoming);
    writer.Key("borrowOutgoing");
    writer.Bool(params.borrowOutgoing);
    writer.EndObject();
    return writer;
}

// Starts from default params, then reads each field under the key the writer uses for it.
void operator>>(const q7::JsonNode& node, RateBalancer::BandwidthParams& params) {
    params = RateBalancer::BandwidthParams();
    node.value("outgoingRateLimited", params.outgoingRateLimited);
    node.value("outgoingRateLimit", params.outgoingRateLimit);
    node.value("incomingRateLimited", params.incomingRateLimited);
    node.value("incomingRateLimit", params.incomingRateLimit);
    node.value("incomingConnectionLimit", params.incomingConnectionLimit);
    node.value("borrowIncoming", params.borrowIncoming);
    node.value("borrowOutgoing", params.borrowOutgoing);
}

} // namespace kz
