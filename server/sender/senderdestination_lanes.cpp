// How a pass's budget is split over destinations and their lanes, the flat
// lane table the block sender walks, and the order in which a lane's
// transfers and sub-transfers are served.
//
// Sender thread only; no lock. The split allocates nothing: it walks the
// destination map and the lane vector a few times.
#include "server/sender/sender.h"

#include "arch/Debug.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kz {

bool Sender::TransferIndex::valid() const { return node != nullptr && subTransferIndex < node->data->size(); }

void Sender::splitPassBytes(std::map<std::string, DestinationData>& destinations, std::vector<Lane>& lanes,
                            uint64_t now, uint32_t totalBytesToSend, uint32_t maxBytesPerPacket) {
    // Destination caps: a capped destination may send what its rate earned
    // since it last sent, an uncapped one the whole budget.
    size_t eligible = 0;
    for (auto& [id, entry] : destinations) {
        entry.bytesToSend = 0;
        entry.maxBytesToSend = 0;
        entry.sendFailed = false;
        if (!entry.passEligible) continue;
        ++eligible;
        if (entry.passRateMaxBps < 0) {
            entry.maxBytesToSend = totalBytesToSend;
        } else {
            const uint64_t elapsed = now - entry.lastLaneSendTime;
            const float product = float(elapsed) * entry.passRateMaxBps;
            const double cap = std::round(double(product) / 1000000.0);
            entry.maxBytesToSend = cap >= double(totalBytesToSend) ? totalBytesToSend : uint32_t(cap);
        }
    }

    // Water filling: equal shares, what a saturated destination cannot take
    // goes round again to the others. A remainder smaller than the number
    // of hungry destinations waits for the next pass.
    uint64_t allocated = 0;
    size_t hungry = eligible;
    while (hungry > 0 && totalBytesToSend - allocated >= hungry) {
        const uint64_t share = (totalBytesToSend - allocated) / hungry;
        hungry = 0;
        for (auto& [id, entry] : destinations) {
            if (!entry.passHasQueued || entry.bytesToSend >= entry.maxBytesToSend) continue;
            if (entry.bytesToSend + share > entry.maxBytesToSend) {
                allocated += entry.maxBytesToSend - entry.bytesToSend;
                entry.bytesToSend = entry.maxBytesToSend;
            } else {
                entry.bytesToSend += uint32_t(share);
                allocated += share;
                if (entry.bytesToSend < entry.maxBytesToSend) ++hungry;
            }
        }
    }

    // Lane shares.
    size_t currLaneIndex = 0;
    for (auto& [id, entry] : destinations) {
        const size_t laneCount = entry.passLaneCount;
        Q7_ASSERT(&entry == lanes[currLaneIndex].destination && 0 == lanes[currLaneIndex].laneNumber);
        Q7_ASSERT(lanes.size() >= currLaneIndex + laneCount);
        Lane* const destLanes = &lanes[currLaneIndex];
        currLaneIndex += laneCount;

        auto clearLanes = [&] {
            for (size_t i = 0; i < laneCount; ++i) {
                destLanes[i].bytesToSend = 0;
                destLanes[i].carryBytes = 0;
            }
        };
        if (!entry.passHasQueued) {
            clearLanes();
            continue;
        }

        float total = 0;
        size_t first = laneCount;
        for (size_t i = 0; i < laneCount; ++i) {
            if (destLanes[i].passHasWork && destLanes[i].passShare > 0) {
                total += destLanes[i].passShare;
                if (first == laneCount) first = i;
            }
        }

        if (total == 0) {
            // Only the idle lane (share 0, always last) may have work: it
            // gets everything, but only while no other lane wants anything.
            clearLanes();
            Lane& idle = destLanes[laneCount - 1];
            if (idle.passShare == 0 && idle.passHasWork) idle.bytesToSend = entry.bytesToSend;
            entry.startLane = 0;
            continue;
        }

        uint32_t pool = entry.bytesToSend;
        uint64_t counted = 0;
        uint32_t best = 0;
        const size_t startLane = entry.startLane % laneCount;
        entry.startLane = 0;
        for (size_t j = 0; j < laneCount; ++j) {
            const size_t laneIndex = (startLane + j) % laneCount;
            Lane& lane = destLanes[laneIndex];
            if (!lane.passHasWork || lane.passShare <= 0) {
                lane.bytesToSend = 0;
                lane.carryBytes = 0;
                continue;
            }
            // Single precision, with the pool as it stands after earlier grants.
            const float share = lane.passShare / total * float(pool);
            const uint32_t v = share >= float(std::numeric_limits<uint32_t>::max())
                                   ? std::numeric_limits<uint32_t>::max()
                                   : uint32_t(std::floor(share));
            if (v >= maxBytesPerPacket) {
                lane.bytesToSend = v;
                lane.carryBytes = 0;
                counted += v;
            } else if (std::min(lane.carryBytes, pool) >= maxBytesPerPacket) {
                // A small lane's carry has grown to a packet: it sends one now,
                // out of the pool the lanes after it share.
                lane.bytesToSend = maxBytesPerPacket;
                lane.carryBytes = 0;
                pool -= maxBytesPerPacket;
                counted += maxBytesPerPacket;
            } else {
                lane.carryBytes = uint32_t(std::min<uint64_t>(uint64_t(lane.carryBytes) + v,
                                                              std::numeric_limits<uint32_t>::max()));
                lane.bytesToSend = 0;
                counted += v;
                if (lane.carryBytes > best && lane.carryBytes >= maxBytesPerPacket) {
                    // The next pass starts with the largest carry worth a packet.
                    best = lane.carryBytes;
                    entry.startLane = laneIndex;
                }
            }
        }

        if (counted <= entry.bytesToSend) {
            destLanes[first].bytesToSend += uint32_t(entry.bytesToSend - counted);
        } else {
            // Two or more carry grants in one pass can promise more than the
            // destination has; take the excess back from lane first, then
            // from the lanes after it, never below zero.
            uint64_t excess = counted - entry.bytesToSend;
            for (size_t i = first; i < laneCount && excess > 0; ++i) {
                const uint32_t taken = uint32_t(std::min<uint64_t>(destLanes[i].bytesToSend, excess));
                destLanes[i].bytesToSend -= taken;
                excess -= taken;
            }
        }
    }
}

void Sender::calcBytesToSendPerLane(uint64_t now, uint32_t totalBytesToSend, uint32_t maxBytesPerPacket) {
    Q7_ASSERT(mLanes.size() > 0);
    Q7_ASSERT(totalBytesToSend >= maxBytesPerPacket);
    for (auto& [id, entry] : mDestinationData) {
        const SenderDestination& destination = *entry.senderDestination;
        entry.passHasQueued = destination.queuedTransferCount() > 0;
        entry.passEligible = entry.passHasQueued && destination.destinationPublicKeyValidated();
        entry.passRateMaxBps = destination.sendRateMaxBps();
        entry.passLaneCount = destination.lanes().size();
    }
    for (Lane& lane : mLanes) {
        const SenderDestination::Lane& source = lane.destination->senderDestination->lanes()[size_t(lane.laneNumber)];
        lane.passShare = source.rate;
        lane.passHasWork = !source.queue.empty();
    }
    splitPassBytes(mDestinationData, mLanes, now, totalBytesToSend, maxBytesPerPacket);
}

size_t Sender::nextSubTransfer(const std::vector<std::unique_ptr<SenderTransfer>>& transfers, size_t from) {
    for (size_t i = from; i < transfers.size(); ++i) {
        if (!transfers[i]->isFinished()) return i;
    }
    return transfers.size();
}

Sender::TransferIndex Sender::firstTransfer(Lane* lane) {
    SenderDestination::Lane& source = lane->destination->senderDestination->getLane(uint64_t(lane->laneNumber));
    if (source.queue.empty()) return TransferIndex();
    TransferDataNode& node = *source.queue.begin();
    return TransferIndex{&node, nextSubTransfer(node.data->transfers(), 0)};
}

Sender::TransferIndex Sender::nextTransfer(const TransferIndex& index, bool skipRest) {
    if (index.node == nullptr || index.subTransferIndex >= index.node->data->size()) return TransferIndex();
    const auto& transfers = index.node->data->transfers();
    if (!skipRest) {
        const size_t next = nextSubTransfer(transfers, index.subTransferIndex + 1);
        if (next < transfers.size()) return TransferIndex{index.node, next};
    }
    SenderDestination::Queue& queue = SenderDestination::Queue::container_from_iterator(
        SenderDestination::Queue::s_iterator_to(*index.node));
    auto it = SenderDestination::Queue::s_iterator_to(*index.node);
    ++it;
    if (it == queue.end()) return TransferIndex();
    return TransferIndex{&*it, nextSubTransfer(it->data->transfers(), 0)};
}

bool Sender::isLastTransfer(const TransferIndex& index) {
    if (index.node == nullptr) return false;
    const TransferData& transfer = *index.node->data;
    if (transfer.completedTransferCount() + 1 != transfer.size()) return false;
    SenderDestination::Queue& queue = SenderDestination::Queue::container_from_iterator(
        SenderDestination::Queue::s_iterator_to(*index.node));
    auto it = SenderDestination::Queue::s_iterator_to(*index.node);
    return ++it == queue.end();
}

void Sender::rebuildLanes() {
    size_t count = 0;
    for (const auto& [id, entry] : mDestinationData) count += entry.senderDestination->lanes().size();
    mLanes.clear();
    mLanes.reserve(count);
    for (auto& [id, entry] : mDestinationData) {
        const size_t laneCount = entry.senderDestination->lanes().size();
        for (size_t n = 0; n < laneCount; ++n) mLanes.emplace_back(&entry, int32_t(n));
    }
}

RequestHandlerResult Sender::doSetLanes(const boost::intrusive_ptr<SenderDestination>& destination,
                                        const std::vector<PriorityLane>& lanes,
                                        std::shared_ptr<const SenderDestination::LaneList>* out) {
    Response response = destination->setLanes(lanes, out);
    if (!response.success()) return RequestHandlerResult::fail(response.message(), response.errorType());
    rebuildLanes();
    return RequestHandlerResult::succeed();
}

} // namespace kz
