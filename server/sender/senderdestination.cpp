/*
 * Keeps one receiver's lanes, pending commands and send history for the sender thread, and
 * publishes them to other threads. setLanes validates a list and installs it, either by replacing
 * the lanes or, while transfers are queued, by updating them in place. addBytesSent and
 * updateRates record send intervals in a ring, and calcSendRateAveBps turns the ring into a
 * two-second average. Pending commands and the lane list are published as shared immutable copies;
 * a command change drops the copy so the next snapshotDestination makes a fresh one.
 * getStateSnapshot copies the published State under the same mutex that snapshotDestination writes
 * it under.
 */
#include "server/sender/senderdestination.h"

#include "arch/Debug.h"
#include "arch/Time.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kz {

namespace {

// The average rate looks back over 2 s of send intervals.
constexpr uint64_t kRateWindowMicroseconds = 2000000;

// Orders lanes by rate, highest first; a NaN rate sorts last so the order
// stays a strict weak one (the sum check refuses the list afterwards).
float sortRate(float rate) {
    return std::isnan(rate) ? -INFINITY : rate;
}

} // namespace

SenderDestination::Lane::~Lane() {
    // Each node's lane is set to -1 before it is deleted. clear_and_dispose unlinks every node
    // first, as the safe-link hooks require.
    queue.clear_and_dispose([](TransferDataNode* node) {
        node->lane = -1;
        delete node;
    });
}

boost::intrusive_ptr<SenderDestination> SenderDestination::create(const std::string& destinationId,
                                                                  float sendRateMaxBps,
                                                                  const std::string& destinationPublicKey,
                                                                  const PendingCancels& pendingCancels,
                                                                  const Clock& clock) {
    // The destructor is private, so destinations live only on the heap. The count starts at 0, and
    // this first pointer takes it to 1.
    return boost::intrusive_ptr<SenderDestination>(
        new SenderDestination(destinationId, sendRateMaxBps, destinationPublicKey, pendingCancels, clock));
}

SenderDestination::SenderDestination(const std::string& destinationId, float sendRateMaxBps,
                                     const std::string& destinationPublicKey,
                                     const PendingCancels& pendingCancels, const Clock& clock)
    : mDestinationId(destinationId),
      mSendRateMaxBps(clampSendRateBps(sendRateMaxBps)),
      mDestinationPublicKey(destinationPublicKey),
      mPendingCancels(pendingCancels),
      mClock(&clock) {
    // The default list always passes.
    (void)setLanes({{"high", 0.7f}, {"normal", 0.25f}, {"low", 0.05f}, {"idle", 0.0f}}, nullptr);
    // The creation time is read after the default lanes are set. validateDestinationPubKey
    // compares it with the secure connection's timestamp.
    mCreationTime = mClock->nowUs();
    snapshotDestination(mCreationTime);
}

SenderDestination::Lane& SenderDestination::getLane(uint64_t index) {
    Q7_ASSERT(index < mLanes.size());
    return mLanes[index];
}

float SenderDestination::clampSendRateBps(float rate) {
    // Example: -5 gives -1 (unlimited), 100 gives 3000, and 5000 stays 5000.
    if (rate < 0) return -1.0f;
    return std::max(rate, 3000.0f);
}

const char* SenderDestination::connectionErrorToString(ConnectionError error) {
    switch (error) {
    case None: return "";
    case IncompatibleProtocolVersion: return "Connection error: incompatible protocol version";
    case IncompatibleEncryptionSettings: return "Connection error: incompatible encryption settings";
    case PublicKeyRejected: return "Connection error: server public key rejected by destination";
    case UnexpectedPublicKey: return "Connection error: destination has unexpected public key";
    case NoCompatibleCiphers: return "Connection error: no compatible encryption ciphers";
    case ClientToClient: return "Connection error: cannot transfer data between two clients";
    }
    // Values outside the enum give an empty text.
    return "";
}

bool SenderDestination::lastStateError(const State& state, std::string* errorType, std::string* errorMessage) {
    const bool hasError = state.connectionError != None;
    if (errorType) *errorType = hasError ? "connection error" : "";
    if (errorMessage) *errorMessage = connectionErrorToString(state.connectionError);
    return hasError;
}

void SenderDestination::addBytesSent(uint64_t startTime, uint64_t endTime, uint64_t bytes) {
    // Any bytes sent clear a connection error.
    mConnectionError = None;
    if (mSentBytes.empty()) {
        mSentBytes.push_back(SentBytes{startTime, endTime, 0});
    } else {
        SentBytes& newest = mSentBytes.back();
        // A second call for the same start only lengthens the interval. Example: the newest
        // interval is [100, 150] and a call arrives for 120 to 170. Since 120 - 100 = 20 is below
        // 50, the old interval is cut to [100, 120] and [120, 170] is added. A full ring drops its
        // oldest interval.
        if (newest.startTime == startTime) {
            if (newest.endTime - startTime < endTime - startTime) newest.endTime = endTime;
        } else {
            // A new interval that begins inside the newest one ends it there.
            if (startTime - newest.startTime < newest.endTime - newest.startTime) newest.endTime = startTime;
            mSentBytes.push_back(SentBytes{startTime, endTime, 0});
        }
    }
    mSentBytes.back().bytes += bytes;
    mFlags |= 1u;
    mLastSendTime = startTime;
}

void SenderDestination::updateRates(uint64_t startTime, uint64_t endTime) {
    // Only the newest interval is stretched, and only if it began at startTime.
    if (!mSentBytes.empty() && mSentBytes.back().startTime == startTime) mSentBytes.back().endTime = endTime;
    updateTransferRates(startTime, endTime);
}

void SenderDestination::bytesRecved(uint64_t time) {
    // Receiving data clears the error, which pingRecved alone leaves in place.
    mConnectionError = None;
    pingRecved(time);
}

void SenderDestination::pingRecved(uint64_t time) {
    // Any reply from the receiver counts as proof of its key; bit 1 marks mLastRecvTime as set.
    setDestinationPublicKeyValidated();
    mLastRecvTime = time;
    mFlags |= 2u;
}

float SenderDestination::calcSendRateAveBps(const SentBytesRing& ring, uint64_t now) {
    if (ring.empty()) return 0;
    uint64_t sum = 0;
    uint64_t windowStart = 0;
    // Walks from newest to oldest and stops at the first interval that ended before the window.
    // The interval that straddles the edge counts only its share inside the window. Example: now
    // 3,000,000 and [500000, 1500000] with 1000 bytes gives an edge of 1,000,000 and a share of
    // 0.5. That is 500 bytes over 2 s, or 250 bytes per second.
    for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
        const SentBytes& entry = *it;
        if (now - entry.endTime > kRateWindowMicroseconds) break;
        if (now - entry.startTime > kRateWindowMicroseconds) {
            const uint64_t edge = now - kRateWindowMicroseconds;
            const double share =
                static_cast<double>(entry.endTime - edge) / static_cast<double>(entry.endTime - entry.startTime);
            sum += static_cast<uint64_t>(std::llround(share * static_cast<double>(entry.bytes)));
            windowStart = edge;
            break;
        }
        sum += entry.bytes;
        windowStart = entry.startTime;
    }
    if (sum == 0) return 0;
    // Bytes counted up to now with no time passed have no rate yet.
    if (now == windowStart) return 0;
    return static_cast<float>(static_cast<double>(sum) / (static_cast<double>(now - windowStart) / 1000000.0));
}

void SenderDestination::setConnectionError(ConnectionError error) {
    // Connection errors are expected only while nothing is queued. The error is published at once.
    Q7_DEBUG_ASSERT(0 == mQueuedTransferCount);
    mConnectionError = error;
    snapshotDestination(mClock->nowUs());
}

void SenderDestination::cancelTransfer(const std::string& transferKey, SimpleCommand command) {
    // The cached copy is dropped so that the next snapshot publishes the changed set.
    mPendingCancels.insert(PendingCancelInfo{transferKey, command});
    mPendingCancelsSnapshot.reset();
}

void SenderDestination::cancelTransfer(const std::string& transferKey) {
    if (transferKey.empty()) return;
    cancelTransfer(transferKey, SimpleCommand_Cleanup);
}

void SenderDestination::suspendTransfer(const std::string& transferKey) {
    cancelTransfer(transferKey, SimpleCommand_Suspend);
}

void SenderDestination::cancelTransferComplete(const std::string& transferKey) {
    if (transferKey.empty()) return;
    // The set compares keys alone, so this removes the key's command whatever it is, suspend
    // included.
    mPendingCancels.erase(PendingCancelInfo{transferKey, SimpleCommand_Cleanup});
    mPendingCancelsSnapshot.reset();
}

uint32_t SenderDestination::pendingCancelsCount(SimpleCommand command) const {
    return static_cast<uint32_t>(std::count_if(mPendingCancels.begin(), mPendingCancels.end(),
                                               [command](const PendingCancelInfo& p) { return p.command == command; }));
}

void SenderDestination::clearPendingCancels(SimpleCommand command) {
    // Only commands of this kind are removed; the others stay pending.
    std::erase_if(mPendingCancels, [command](const PendingCancelInfo& p) { return p.command == command; });
    mPendingCancelsSnapshot.reset();
}

Response SenderDestination::setLanes(const LaneList& lanes, std::shared_ptr<const LaneList>* applied) {
    auto fail = [](const char* message) { return Response::fail(message, OperationFailed); };
    // Everything is checked before any member changes, so a failed call leaves the lanes as they
    // were.
    if (lanes.empty()) return fail("At least one priority lane is required.");

    auto sorted = std::make_shared<LaneList>(lanes);
    // The stable sort keeps the input order of lanes with equal rates, and so their numbers.
    std::stable_sort(sorted->begin(), sorted->end(), [](const PriorityLane& a, const PriorityLane& b) {
        return sortRate(a.rate) > sortRate(b.rate);
    });

    float sum = 0;
    bool idleSeen = false;
    std::vector<LaneNameIndex> nameIndex;
    nameIndex.reserve(sorted->size());
    for (size_t i = 0; i < sorted->size(); ++i) {
        const PriorityLane& lane = (*sorted)[i];
        // The sum also takes in rates that are then refused. Example: the default list adds to 0.7
        // + 0.25 + 0.05 + 0 = 1, within the 0.00001 tolerance.
        sum += lane.rate;
        if (lane.name.empty()) return fail("Priority lane names must not be empty.");
        if (lane.rate < 0) return fail("Priority lanes must have non-negative rates.");
        if (lane.rate == 0) {
            if (idleSeen) return fail("At most one idle priority lane can be provided.");
            idleSeen = true;
        }
        nameIndex.push_back(LaneNameIndex{lane.name, static_cast<int32_t>(i)});
    }
    // Written so that a NaN sum fails too.
    const float difference = std::fabs(sum - 1.0f);
    if (!(static_cast<double>(difference) <= 0.00001)) return fail("Priority lane rates must sum to 1.");

    // Sorting by name makes duplicates neighbours for the check below, and makes the index ready
    // for laneNameToNumber's binary search.
    std::sort(nameIndex.begin(), nameIndex.end(),
              [](const LaneNameIndex& a, const LaneNameIndex& b) { return a.name < b.name; });
    for (size_t i = 1; i < nameIndex.size(); ++i) {
        if (nameIndex[i - 1].name == nameIndex[i].name) return fail("Priority lane names must be unique.");
    }

    // While transfers are queued, lane numbers stored in nodes must stay meaningful. So the count
    // cannot change, and only lanes with empty queues may be renamed.
    if (mQueuedTransferCount != 0) {
        if (sorted->size() != mLanes.size())
            return fail("Cannot add or remove priority lanes while transfers are in progress.");
        for (size_t i = 0; i < mLanes.size(); ++i) {
            if (mLanes[i].name != (*sorted)[i].name && !mLanes[i].queue.empty())
                return fail("Cannot change lane names while transfers are in progress within that lane.");
        }
        // In place: queued nodes never move.
        for (size_t i = 0; i < mLanes.size(); ++i) {
            mLanes[i].name = (*sorted)[i].name;
            mLanes[i].rate = (*sorted)[i].rate;
        }
    } else {
        // With nothing queued, the lanes are rebuilt from scratch. Each Lane destructor disposes
        // of any nodes left in its queue.
        mLanes.clear();
        mLanes.reserve(sorted->size());
        for (const PriorityLane& lane : *sorted) mLanes.emplace_back(lane.name, lane.rate);
    }

    mLaneNameIndex = std::move(nameIndex);
    mLanesSnapshot = sorted;
    // The caller gets the same shared list that snapshots publish.
    if (applied) *applied = mLanesSnapshot;
    return Response();
}

int SenderDestination::laneNameToNumber(const std::string& name) const {
    // Binary search over the name-sorted index. A missing name, an empty name included, gives -1.
    auto it = std::lower_bound(mLaneNameIndex.begin(), mLaneNameIndex.end(), name,
                               [](const LaneNameIndex& entry, const std::string& key) { return entry.name < key; });
    if (it != mLaneNameIndex.end() && it->name == name) return it->number;
    return -1;
}

void SenderDestination::snapshotDestination(uint64_t now) {
    // The rate is computed before taking the lock and is 0 while nothing is queued, so an idle
    // destination shows no rate.
    const float average = mQueuedTransferCount != 0 ? calcSendRateAveBps(mSentBytes, now) : 0.0f;
    std::lock_guard<Mutex> lock(mStateMutex);
    mState.snapshotTime = now;
    mState.queuedTransferCount = mQueuedTransferCount;
    mState.lanes = mLanesSnapshot;
    mState.sendRateAveBps = average;
    mState.sendRateMaxBps = mSendRateMaxBps;
    mState.connectionError = mConnectionError;
    mState.lastSendTime = mLastSendTime;
    mState.lastRecvTime = mLastRecvTime;
    mState.flags = mFlags;
    // The pending commands are copied only when a change has dropped the cached copy; otherwise
    // states share one copy.
    if (!mPendingCancelsSnapshot) mPendingCancelsSnapshot = std::make_shared<const PendingCancels>(mPendingCancels);
    mState.pendingCancels = mPendingCancelsSnapshot;
}

void SenderDestination::getStateSnapshot(State* out) {
    // Readers copy the whole State under the lock, so they never see one half-written by
    // snapshotDestination.
    std::lock_guard<Mutex> lock(mStateMutex);
    *out = mState;
}

} // namespace kz
