// One receiver that a sender sends to over its connection: the peer's
// identity and expected public key, its send-rate limit, its priority lanes
// with their transfer queues, the commands still owed to the receiver, a
// short history of the bytes sent to it, and the snapshot of all this that
// other threads read.
//
// Thread safety: mState is written by snapshotDestination and copied by
// getStateSnapshot under mStateMutex; every other member belongs to the
// sender thread (or to the destination manager's mutex, as its callers
// state). Lanes and pending commands reach other threads only as immutable
// shared copies inside a State, so a reader never sees a live list change.
#pragma once

#include "arch/Clock.h"

#include "arch/Mutex.h"
#include "server/transfer/eventlog.h"
#include "server/runtime/response.h"
#include "server/sender/transferdata.h"
#include "server/transfer/transferstate.h"
#include "server/transfer/transferinfo.h"
#include "server/transport/protocol.h"

#include <boost/circular_buffer.hpp>
#include <boost/intrusive/set.hpp>
#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

namespace kz {

class TransferData;

// One queued transfer in one lane. The lane owns its nodes.
struct TransferDataNode {
    using Hook = boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

    // True when a is served before b: lower priority value first, then the
    // earlier request time of day. Defined with the queue operations.
    static bool keyCompare(const TransferDataNode& a, const TransferDataNode& b);

    struct KeyLess {
        bool operator()(const TransferDataNode& a, const TransferDataNode& b) const { return keyCompare(a, b); }
    };

    Hook hook;
    boost::intrusive_ptr<TransferData> data;
    // One session id per sub-transfer, -1 for none.
    std::vector<int32_t> sessionIds;
    // The lane holding the node; -1 once taken out.
    int32_t lane = -1;
};

class SenderDestination {
public:
    enum ConnectionError : int32_t {
        None = 0,
        IncompatibleProtocolVersion = 1,
        IncompatibleEncryptionSettings = 2,
        PublicKeyRejected = 3,
        UnexpectedPublicKey = 4,
        NoCompatibleCiphers = 5,
        ClientToClient = 6,
    };

    // A command still to be delivered to the receiver for one transfer. The
    // set orders by key alone, so it holds one command per key.
    struct PendingCancelInfo {
        std::string transferKey;
        SimpleCommand command = SimpleCommand_Cleanup;
        bool operator<(const PendingCancelInfo& other) const { return transferKey < other.transferKey; }
    };
    using PendingCancels = std::set<PendingCancelInfo>;

    // One send interval, monotonic microseconds.
    struct SentBytes {
        uint64_t startTime = 0;
        uint64_t endTime = 0;
        uint64_t bytes = 0;
    };
    using SentBytesRing = boost::circular_buffer<SentBytes>;
    static constexpr size_t kSentBytesCapacity = 2009;

    using LaneList = std::vector<PriorityLane>;

    // The published snapshot; copying it keeps its lane list and pending
    // commands alive and unchanged.
    struct State {
        uint64_t snapshotTime = 0;
        uint64_t queuedTransferCount = 0;
        std::shared_ptr<const LaneList> lanes;
        float sendRateAveBps = 0;
        float sendRateMaxBps = 0;
        ConnectionError connectionError = None;
        uint64_t lastSendTime = 0;
        uint64_t lastRecvTime = 0;
        uint32_t flags = 0; // bit 0: lastSendTime set; bit 1: lastRecvTime set
        std::shared_ptr<const PendingCancels> pendingCancels;
    };

    using Queue = boost::intrusive::set<TransferDataNode,
                                        boost::intrusive::member_hook<TransferDataNode, TransferDataNode::Hook,
                                                                      &TransferDataNode::hook>,
                                        boost::intrusive::compare<TransferDataNode::KeyLess>,
                                        boost::intrusive::constant_time_size<true>>;

    struct Lane {
        Lane(std::string laneName, float laneRate) : name(std::move(laneName)), rate(laneRate) {}
        Lane(const Lane&) = delete;
        Lane& operator=(const Lane&) = delete;
        Lane(Lane&& other) noexcept = default;
        Lane& operator=(Lane&&) = delete;
        // Destroys every node still queued.
        ~Lane();

        std::string name;
        float rate;
        Queue queue;
    };

    struct LaneNameIndex {
        std::string name;
        int32_t number;
    };

    static boost::intrusive_ptr<SenderDestination> create(const std::string& destinationId, float sendRateMaxBps,
                                                          const std::string& destinationPublicKey,
                                                          const PendingCancels& pendingCancels,
                                                          const Clock& clock = Clock::real());

    // Times come from clock's monotonic time; it must outlive the destination.
    SenderDestination(const std::string& destinationId, float sendRateMaxBps,
                      const std::string& destinationPublicKey, const PendingCancels& pendingCancels,
                      const Clock& clock = Clock::real());
    SenderDestination(const SenderDestination&) = delete;
    SenderDestination& operator=(const SenderDestination&) = delete;

    const std::string& destinationId() const { return mDestinationId; }
    const std::string& destinationPublicKey() const { return mDestinationPublicKey; }
    uint64_t creationTime() const { return mCreationTime; }
    bool destinationPublicKeyValidated() const { return mDestinationPublicKeyValidated; }
    void setDestinationPublicKeyValidated() { mDestinationPublicKeyValidated = true; }
    const std::vector<Lane>& lanes() const { return mLanes; }
    Lane& getLane(uint64_t index);
    float sendRateMaxBps() const { return mSendRateMaxBps; }
    void setSendRateMaxBps(float rate) { mSendRateMaxBps = clampSendRateBps(rate); }
    uint64_t queuedTransferCount() const { return mQueuedTransferCount; }
    const PendingCancels& pendingCancels() const { return mPendingCancels; }
    // The recent send intervals, oldest first.
    const SentBytesRing& sentBytes() const { return mSentBytes; }

    // Below 0: -1 (unlimited); otherwise at least 3000 bytes per second.
    static float clampSendRateBps(float rate);
    static const char* connectionErrorToString(ConnectionError error);
    // True when the state carries a connection error; the texts are set
    // either way when their pointers are not null.
    static bool lastStateError(const State& state, std::string* errorType, std::string* errorMessage);

    // Send engine thread: bytes went out in [startTime, endTime].
    void addBytesSent(uint64_t startTime, uint64_t endTime, uint64_t bytes);
    // Moves the end of the newest interval when it began at startTime.
    void updateRates(uint64_t startTime, uint64_t endTime);
    void bytesRecved(uint64_t time);
    // Like bytesRecved, but a connection error stays.
    void pingRecved(uint64_t time);
    // Bytes per second over the last two seconds before now, measured from
    // the start of the oldest interval counted (or the window's edge).
    static float calcSendRateAveBps(const SentBytesRing& ring, uint64_t now);

    void setConnectionError(ConnectionError error);

    // An existing command for the key stays in place.
    void cancelTransfer(const std::string& transferKey, SimpleCommand command);
    void cancelTransfer(const std::string& transferKey);
    void suspendTransfer(const std::string& transferKey);
    void cancelTransferComplete(const std::string& transferKey);
    uint32_t pendingCancelsCount(SimpleCommand command) const;
    void clearPendingCancels(SimpleCommand command);

    // Validates and installs a lane list (sorted by rate, highest first);
    // on failure nothing changes. applied, when not null, receives the
    // installed list.
    Response setLanes(const LaneList& lanes, std::shared_ptr<const LaneList>* applied);
    // The lane's number, -1 when there is none of that name.
    int laneNameToNumber(const std::string& name) const;

    void snapshotDestination(uint64_t now);
    void getStateSnapshot(State* out);

    // Lane shares and transfer rotation.

    // Transfer records: the table, dirty records, per-transfer rates.

    // The five rates of a transfer's snapshot, bytes per second.
    struct TransferRates {
        float sendRate = 0;
        float dataSendRate = 0;
        float throughputRate = 0;
        float fileReadRate = 0;
        float netSendRate = 0;
    };

    // Registration (under the destination manager's mutex): creates the
    // record, runs its handler and enters it in the table.
    Outcome<boost::intrusive_ptr<TransferData>> newTransfer(const TransferInfo& info,
                                                            std::unique_ptr<SubTransferHandler> handler,
                                                            uint64_t fileCount,
                                                            const boost::intrusive_ptr<User>& user,
                                                            S3Manager* objectStorage);
    Outcome<boost::intrusive_ptr<TransferData>> getTransfer(const std::string& transferId) const;
    // Drops the record (not its queue node); false when unknown.
    bool deleteTransfer(const std::string& transferId);
    uint64_t transferCount() const { return mTransfers.size(); }

    // The queues, on the sender thread.
    Response queueTransfer(const boost::intrusive_ptr<TransferData>& transfer);
    Response rescheduleTransfer(const boost::intrusive_ptr<TransferData>& transferData, bool setPriority,
                                uint32_t priority, bool setLane, const std::string& laneName);
    // Destroys the node; returns the node that followed it in its lane.
    TransferDataNode* unqueueTransfer(TransferDataNode* node);
    Outcome<TransferDataNode*> findQueuedTransfer(const boost::intrusive_ptr<TransferData>& transfer);

    // Snapshots of the transfers.
    void markTransferDirty(const boost::intrusive_ptr<TransferData>& transfer);
    TransferRates calcTransferRates(const TransferData::ActivityRing& ring, uint64_t now) const;
    void calcTransferSnapshot(const boost::intrusive_ptr<TransferData>& transfer, TransferState* state) const;
    // The caller holds mTransferSnapshotMutex or is alone with the transfer.
    const TransferState& snapshotTransferUnlocked(const boost::intrusive_ptr<TransferData>& transfer,
                                                  EventLog::Action action);
    void snapshotTransfers(uint64_t now);
    void getTransferStateSnapshot(const boost::intrusive_ptr<TransferData>& transfer, TransferState* state);
    void printTransferProgress(TransferDataNode* node);
    // The per-transfer half of updateRates: the activity rings of the dirty
    // transfers.
    void updateTransferRates(uint64_t startTime, uint64_t endTime);
    Mutex& transferSnapshotMutex() { return mTransferSnapshotMutex; }

private:
    struct TransferPtrHash {
        size_t operator()(const boost::intrusive_ptr<TransferData>& transfer) const {
            return std::hash<const TransferData*>()(transfer.get());
        }
    };
    std::map<std::string, boost::intrusive_ptr<TransferData>> mTransfers;
    std::unordered_set<boost::intrusive_ptr<TransferData>, TransferPtrHash> mDirtyTransfers;

public:

    friend void intrusive_ptr_add_ref(SenderDestination* destination) {
        destination->mRefCount.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(SenderDestination* destination) {
        if (destination->mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete destination;
    }

private:
    ~SenderDestination() = default;

    std::atomic<uint32_t> mRefCount{0};
    std::string mDestinationId;
    float mSendRateMaxBps;
    std::string mDestinationPublicKey;
    uint64_t mCreationTime = 0;
    bool mDestinationPublicKeyValidated = false;
    PendingCancels mPendingCancels;
    std::shared_ptr<const PendingCancels> mPendingCancelsSnapshot;
    std::shared_ptr<const LaneList> mLanesSnapshot;
    ConnectionError mConnectionError = None;
    std::vector<Lane> mLanes;
    uint64_t mQueuedTransferCount = 0;
    std::vector<LaneNameIndex> mLaneNameIndex;
    uint64_t mLastSendTime = 0;
    uint64_t mLastRecvTime = 0;
    uint32_t mFlags = 0;
    SentBytesRing mSentBytes{kSentBytesCapacity};
    State mState;
    Mutex mStateMutex;
    Mutex mTransferSnapshotMutex;
    const Clock* mClock;
};

} // namespace kz
