// A destination's transfer records and queues: registration, the lane queues
// in priority order, the dirty set and the transfers' stored snapshots.
//
// The table (mTransfers) is changed under the destination manager's mutex;
// the queues and the dirty set belong to the sender thread; the stored
// snapshots are written and copied under mTransferSnapshotMutex.
#include "server/sender/senderdestination.h"

#include "server/sender/sendertransfer.h"
#include "server/sender/subtransferhandler.h"
#include "server/sender/transferdata.h"

#include "arch/Debug.h"

#include <cmath>
#include <mutex>

namespace kz {

namespace {

// Two seconds in microseconds, the span calcTransferRates looks back over; ring entries that ended
// earlier than this before now are not counted.
constexpr uint64_t kRateWindowUs = 2000000;
// Every snapshot reports this as its block size, and calcTransferRates multiplies acked block
// counts by it to get the throughput in bytes.
constexpr uint32_t kSnapshotBlockSize = 256;

// Lower priority values sort first, and equal priorities sort by request time. Two transfers with
// the same priority and request time compare equal, so insert_unique refuses the second one, in
// both queueTransfer and rescheduleTransfer.
bool keyLess(const TransferData& a, const TransferData& b) {
    if (a.priority() != b.priority()) return a.priority() < b.priority();
    return a.times().requestTimeOfDay < b.times().requestTimeOfDay;
}

// Compares a node with a transfer's key, for lookups without a node.
struct NodeKeyLess {
    // Both argument orders are needed because find and lower_bound compare the key against a node
    // from either side.
    bool operator()(const TransferDataNode& node, const TransferData& key) const { return keyLess(*node.data, key); }
    bool operator()(const TransferData& key, const TransferDataNode& node) const { return keyLess(key, *node.data); }
};

Response failed(const std::string& message) { return Response(message, OperationFailed); }

} // namespace

// Gives node-to-node comparisons the same order as NodeKeyLess, so lookups by a bare TransferData
// land where nodes were inserted.
bool TransferDataNode::keyCompare(const TransferDataNode& a, const TransferDataNode& b) {
    return keyLess(*a.data, *b.data);
}

// The steps must run in this order: build the transfer, attach the handler, run it, check the
// resulting sub-transfers, and only then register the id. Any failure before the emplace leaves
// mTransfers untouched.
Outcome<boost::intrusive_ptr<TransferData>> SenderDestination::newTransfer(const TransferInfo& info,
                                                                          std::unique_ptr<SubTransferHandler> handler,
                                                                          uint64_t fileCount,
                                                                          const boost::intrusive_ptr<User>& user,
                                                                          S3Manager* objectStorage) {
    using Result = Outcome<boost::intrusive_ptr<TransferData>>;
    if (!handler) return Result::fail("Nothing to transfer.", OperationFailed);
    // Ciphers above the strongest known level fall back to it.
    const uint32_t minCipher = info.transferConfiguration.minCipher >= 4 ? 2 : info.transferConfiguration.minCipher;
    // The raw pointer is taken before the unique_ptr is moved into TransferData, which then owns
    // the handler; handlerPtr stays usable only as long as the transfer lives.
    SubTransferHandler* handlerPtr = handler.get();
    boost::intrusive_ptr<TransferData> transfer(new TransferData(this, info, std::move(handler),
                                                                 SecureMinCipher(minCipher), fileCount, user,
                                                                 objectStorage, *mClock));
    // The back pointer is set before run(), so the handler already has its transfer while it runs.
    handlerPtr->setTransfer(transfer.get());
    const Response run = handlerPtr->run();
    if (!run.success()) return Result::fail(run.message(), OperationFailed);
    transfer->setSignalOnComplete(handlerPtr->signalOnComplete());
    // A handler that ran successfully but produced no sub-transfers is refused, just like a
    // missing handler.
    if (transfer->size() == 0) return Result::fail("Nothing to transfer.", OperationFailed);
    for (const auto& sub : transfer->transfers()) {
        // The first sub-transfer that is not in State_Init decides the error text, using that
        // sub-transfer's own last error.
        if (sub->getState() != SenderTransfer::State_Init) {
            return Result::fail("Failed to initialize transfer: " + sub->lastErrorMessage(), OperationFailed);
        }
    }
    // emplace never overwrites an entry: a duplicate transferId fails and leaves the registered
    // transfer in place.
    if (!mTransfers.emplace(info.transferId, transfer).second) {
        return Result::fail("Failed to create transfer.", OperationFailed);
    }
    return Result(transfer);
}

Outcome<boost::intrusive_ptr<TransferData>> SenderDestination::getTransfer(const std::string& transferId) const {
    auto it = mTransfers.find(transferId);
    if (it == mTransfers.end()) {
        return Outcome<boost::intrusive_ptr<TransferData>>::fail("Transfer not found.", OperationFailed);
    }
    return Outcome<boost::intrusive_ptr<TransferData>>(it->second);
}

// The delete is logged before the erase, while the entry and its user are still reachable; an
// unknown id returns false without logging. The lane queues are not touched here.
bool SenderDestination::deleteTransfer(const std::string& transferId) {
    auto it = mTransfers.find(transferId);
    if (it == mTransfers.end()) return false;
    if (EventLog* log = EventLog::get()) log->transferDeleted(transferId, it->second->user());
    mTransfers.erase(it);
    return true;
}

// The node carries one session id per sub-transfer, all starting at -1. If insert_unique finds an
// equal key (same priority and request time), the unique_ptr frees the node and the count stays
// unchanged.
Response SenderDestination::queueTransfer(const boost::intrusive_ptr<TransferData>& transfer) {
    const std::string laneName = transfer->lane();
    const int lane = laneNameToNumber(laneName);
    if (lane < 0) return failed("Transfer cannot be queued: invalid priority lane " + laneName + ".");
    auto node = std::make_unique<TransferDataNode>();
    node->data = transfer;
    node->sessionIds.assign(transfer->size(), -1);
    node->lane = lane;
    auto inserted = mLanes[size_t(lane)].queue.insert_unique(*node);
    if (!inserted.second) {
        node->lane = -1;
        return failed("Internal error. Failed to add transfer to queue.");
    }
    (void)node.release();
    ++mQueuedTransferCount;
    mDirtyTransfers.insert(transfer);
    return Response();
}

Response SenderDestination::rescheduleTransfer(const boost::intrusive_ptr<TransferData>& transferData,
                                               bool setPriority, uint32_t priority, bool setLane,
                                               const std::string& laneName) {
    // With neither flag set this returns success without touching anything. An unknown target lane
    // fails before any field changes.
    if (!setPriority && !setLane) return Response();
    const std::string oldLaneName = transferData->lane();
    const int oldLane = laneNameToNumber(oldLaneName);
    int newLane = oldLane;
    if (setLane) {
        newLane = laneNameToNumber(laneName);
        if (newLane < 0) return failed("Transfer priority could not be changed: unknown lane " + laneName + ".");
    }
    const uint32_t oldPriority = transferData->priority();
    // API threads snapshot a suspended transfer's fields directly, under the
    // snapshot mutex; every field written below is written under it too.
    std::lock_guard<Mutex> snapshotLock(mTransferSnapshotMutex);
    TransferDataNode* node = nullptr;
    if (oldLane >= 0) {
        auto& queue = mLanes[size_t(oldLane)].queue;
        // The lookup must run before setPriority, because the search key is the transfer's current
        // priority and request time; changing the priority first would make find miss the node.
        auto it = queue.find(*transferData, NodeKeyLess());
        if (it != queue.end()) node = &*it;
    }
    if (setLane) transferData->setLane(laneName);
    // A transfer whose old lane is unknown, or that is not queued, only has its fields updated,
    // though it is still marked dirty.
    if (node == nullptr) {
        // Not queued: only the fields change.
        if (setPriority) transferData->setPriority(priority);
        mDirtyTransfers.insert(transferData);
        return Response();
    }
    Q7_ASSERT(node->data->transferId() == transferData->transferId());
    auto& oldQueue = mLanes[size_t(oldLane)].queue;
    // The node leaves the old queue before its priority changes, so the tree never holds a node
    // whose key disagrees with its position.
    oldQueue.erase(oldQueue.iterator_to(*node));
    if (setPriority) transferData->setPriority(priority);
    auto inserted = mLanes[size_t(newLane)].queue.insert_unique(*node);
    if (!inserted.second) {
        // Another transfer of the target lane holds the same key: put the
        // node back where it was, with its old fields, and refuse.
        transferData->setPriority(oldPriority);
        if (setLane) transferData->setLane(oldLaneName);
        (void)oldQueue.insert_unique(*node);
        return failed("Internal error. Failed to add transfer to queue.");
    }
    // node->lane is updated only after a successful insert, because unqueueTransfer uses it to
    // pick the queue to erase from.
    node->lane = newLane;
    mDirtyTransfers.insert(transferData);
    return Response();
}

// Requires a node that is currently queued in its lane. Returns the next node of the same lane, or
// null, so a caller can keep walking the queue while removing nodes. The transfer also leaves the
// dirty set, so the next snapshotTransfers pass skips it.
TransferDataNode* SenderDestination::unqueueTransfer(TransferDataNode* node) {
    Q7_ASSERT(nullptr != node);
    auto& queue = mLanes[size_t(node->lane)].queue;
    auto it = queue.iterator_to(*node);
    auto nextIt = queue.erase(it);
    TransferDataNode* next = nextIt == queue.end() ? nullptr : &*nextIt;
    node->lane = -1;
    --mQueuedTransferCount;
    mDirtyTransfers.erase(node->data);
    delete node;
    return next;
}

Outcome<TransferDataNode*> SenderDestination::findQueuedTransfer(const boost::intrusive_ptr<TransferData>& transfer) {
    const int lane = laneNameToNumber(transfer->lane());
    if (lane < 0) return Outcome<TransferDataNode*>::fail("Transfer not found: unknown priority lane.", OperationFailed);
    auto& queue = mLanes[size_t(lane)].queue;
    auto it = queue.lower_bound(*transfer, NodeKeyLess());
    // lower_bound gives the first node not less than the key; if the key is not less than that
    // node either, the keys are equal. A success carrying nullptr means not queued, as opposed to
    // a failure for an unknown lane.
    if (it != queue.end() && !keyLess(*transfer, *it->data)) return Outcome<TransferDataNode*>(&*it);
    return Outcome<TransferDataNode*>(nullptr);
}

void SenderDestination::markTransferDirty(const boost::intrusive_ptr<TransferData>& transfer) {
    mDirtyTransfers.insert(transfer);
}

// Walks the ring from newest to oldest and stops at the first entry that ended before the window.
// An entry straddling the window edge adds only its inside fraction. Example: now=10,000,000, so
// the edge is 8,000,000; an entry from 7,000,000 to 9,000,000 gives share 0.5, so 1000 bytes sent
// count as 500. Such an entry always has endTime > startTime, so the division is never by zero.
SenderDestination::TransferRates SenderDestination::calcTransferRates(const TransferData::ActivityRing& ring,
                                                                      uint64_t now) const {
    TransferRates rates;
    if (ring.empty()) return rates;
    uint64_t sent = 0, dataSent = 0, acked = 0, fileBytes = 0, readTime = 0, sendTime = 0;
    uint64_t windowStart = 0;
    for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
        const TransferData::TransferBytes& entry = *it;
        if (now - entry.endTime > kRateWindowUs) break;
        // File bytes and read and send times are added in full, even for a straddling entry.
        fileBytes += entry.bytesSent;
        readTime += entry.fileReadMicroseconds;
        sendTime += entry.netSendMicroseconds;
        if (now - entry.startTime > kRateWindowUs) {
            const uint64_t edge = now - kRateWindowUs;
            const double share = double(entry.endTime - edge) / double(entry.endTime - entry.startTime);
            sent += uint64_t(std::llround(share * double(entry.bytesSent)));
            dataSent += uint64_t(std::llround(share * double(entry.dataBytesSent)));
            acked += uint64_t(std::llround(share * double(entry.blocksAcked)));
            windowStart = edge;
            break;
        }
        sent += entry.bytesSent;
        dataSent += entry.dataBytesSent;
        acked += entry.blocksAcked;
        windowStart = entry.startTime;
    }
    // With no bytes sent, or an empty window, the rates are returned default-constructed.
    if (sent == 0 || now == windowStart) return rates;
    // The divisor is the span from windowStart to now, including any idle gap since the newest
    // entry. In the example above, 500 bytes over 2 s gives 250 B/s.
    const double seconds = double(now - windowStart) / 1000000.0;
    rates.sendRate = float(double(sent) / seconds);
    rates.dataSendRate = float(double(dataSent) / seconds);
    rates.throughputRate = float(double(acked) * kSnapshotBlockSize / seconds);
    // These two rates divide file bytes by the time actually spent reading or sending, not by the
    // window; a zero time gives 0.
    rates.fileReadRate = readTime ? float(double(fileBytes) / (double(readTime) / 1000000.0)) : 0.0f;
    rates.netSendRate = sendTime ? float(double(fileBytes) / (double(sendTime) / 1000000.0)) : 0.0f;
    return rates;
}

// The first sub-transfer's stats are copied and the rest are combined into them. lastError prefers
// the connection error, then the first sub-transfer that reports one. The rate fields are filled
// only while the transfer is queued; otherwise they keep their reset values.
void SenderDestination::calcTransferSnapshot(const boost::intrusive_ptr<TransferData>& transfer,
                                             TransferState* state) const {
    *state = TransferState();
    state->snapshotTime = mClock->nowUs();
    state->lastError = transfer->connectionErrorMessage();
    bool first = true;
    for (const auto& sub : transfer->transfers()) {
        TransferStats stats;
        sub->getStats(&stats, SenderTransfer::StatsStream_Files);
        if (first) {
            state->stats = stats;
            first = false;
        } else {
            combineTransferStats(&state->stats, stats);
        }
        if (sub->hasError() && state->lastError.empty()) state->lastError = sub->lastErrorMessage();
    }
    state->times = transfer->times();
    state->queueState = transfer->queueState(std::memory_order_relaxed);
    state->progressState = transfer->progressState();
    state->blockSize = kSnapshotBlockSize;
    state->priority = transfer->priority();
    state->lane = transfer->lane();
    state->sendRateMax = float(transfer->sendRateMax().as(tidewheel::SendRate::BytesPerSec));
    state->checkpointFrequencySeconds = transfer->checkpointFrequencySeconds();
    if (state->queueState == TransferQueued) {
        const TransferRates rates = calcTransferRates(transfer->rates(), state->snapshotTime);
        state->transferSendRate = rates.sendRate;
        state->transferDataSendRate = rates.dataSendRate;
        state->transferThroughputRate = rates.throughputRate;
        state->transferFileReadRate = rates.fileReadRate;
        state->transferNetSendRate = rates.netSendRate;
    }
    if (state->progressState == TransferError && state->lastError.empty()) {
        state->lastError = "internal error";
    }
}

// The caller must hold mTransferSnapshotMutex, as snapshotTransfers does. The previous snapshot is
// copied so that an event is posted only for PostEvent when the new snapshot differs.
const TransferState& SenderDestination::snapshotTransferUnlocked(const boost::intrusive_ptr<TransferData>& transfer,
                                                                 EventLog::Action action) {
    TransferState& stored = transfer->lastSnapshot();
    const TransferState previous = stored;
    calcTransferSnapshot(transfer, &stored);
    if (action == EventLog::PostEvent && !(stored == previous)) {
        if (EventLog* log = EventLog::get()) {
            log->transferUpdated(transfer->transferId(), mDestinationId, stored, transfer->user());
        }
    }
    return stored;
}

// Every dirty transfer is snapshotted under the one lock, then the set is emptied, so a transfer
// posts again only after it is marked dirty again.
void SenderDestination::snapshotTransfers(uint64_t /*now*/) {
    std::lock_guard<Mutex> lock(mTransferSnapshotMutex);
    for (const auto& transfer : mDirtyTransfers) (void)snapshotTransferUnlocked(transfer, EventLog::PostEvent);
    mDirtyTransfers.clear();
}

// Copies the stored snapshot under the mutex, so a reader never sees one half-written; it is only
// as fresh as the last snapshotTransfers pass.
void SenderDestination::getTransferStateSnapshot(const boost::intrusive_ptr<TransferData>& transfer,
                                                 TransferState* state) {
    std::lock_guard<Mutex> lock(mTransferSnapshotMutex);
    *state = transfer->lastSnapshot();
}

// Reads the last stored snapshot without taking the mutex. Example: 50 of 200 blocks acked gives
// 25.00%, and a send rate of 2,500,000 B/s prints as 20.00 Mbit; zero total blocks prints 100%.
void SenderDestination::printTransferProgress(TransferDataNode* node) {
    if (!q7::Debug::isChannelEnabled(q7::Debug::INFO)) return;
    const TransferData& transfer = *node->data;
    const TransferState& state = transfer.lastSnapshot();
    const TransferStats& stats = state.stats;
    const double percent = stats.totalBlocks ? double(stats.blocksAcked) / double(stats.totalBlocks) * 100.0 : 100.0;
    const double retransPercent =
        stats.blocksSent ? double(stats.blocksRetransmitted) / double(stats.blocksSent) * 100.0 : 0.0;
    const float megabits = state.transferSendRate / 1000000.0f * 8.0f;
    Q7_LOG_CHANNEL(q7::Debug::INFO, transfer.getTransferLogFile(),
                   "%s: %.2f%% complete; %lu/%lu blocks written; %lu blocks sent; %lu blocks (%.2f%%) retrans. Send "
                   "rate: %.2f Mbit.",
                   transfer.lane().c_str(), percent, (unsigned long)stats.blocksAcked,
                   (unsigned long)stats.totalBlocks, (unsigned long)stats.blocksSent,
                   (unsigned long)stats.blocksRetransmitted, retransPercent, double(megabits));
}

// Only dirty transfers are touched, and only when their newest ring entry started at startTime;
// that entry's end time is moved to endTime, so the span it covers grows without a new entry being
// added.
void SenderDestination::updateTransferRates(uint64_t startTime, uint64_t endTime) {
    for (const auto& transfer : mDirtyTransfers) {
        auto& ring = transfer->rates();
        if (!ring.empty() && ring.back().startTime == startTime) ring.back().endTime = endTime;
    }
}

} // namespace kz
