// The sending side's record of one transfer: the request's identity and
// settings, its sub-transfers (one per manifest set) with the file mapper they
// all read through, the lane, priority and send-rate limit, the times, the
// queue and progress states, the last connection error, the owning user, a
// ring of recent activity from which the transfer's rates are computed, the
// sender's per-transfer pacing window, the transfer's own log file and its
// last published snapshot. It owns the sub-transfer handler that decides
// which sub-transfers it gets, and it is what the transfer record file keeps
// across restarts.
//
// Ownership: reference counted (thread-safe count) and shared by the
// destination's lane queue, the sender thread and the destination manager's
// table of transfers. The record owns the handler, the file mapper, the
// ring, the sub-transfers, the log file and the snapshot; the destination
// and the object-storage manager outlive it.
//
// Thread safety: no lock of its own. Members are changed by the record's
// sender thread or under the destination manager's mutex; only the queue
// state is atomic, because threads that ask the sender to queue, resume or
// report a transfer read and set it without sharing a lock with the sender.
//
// Persistence: every changing operation that really changes something sets
// the changed flag; serialize writes the record only while the flag is set
// and clears it, so the periodic save rewrites only what changed. In the
// file a token user's token and session are sealed with the at-rest
// encryption (see writeStoredTransferInfo below).
#pragma once

#include "apiclient/sendrate.h"
#include "arch/Clock.h"
#include "server/manifest/manifestmaker.h"
#include "server/runtime/id.h"
#include "server/runtime/response.h"
#include "server/transfer/eventlog.h"
#include "server/transfer/filemapper.h"
#include "server/transfer/transferinfo.h"
#include "server/transfer/transferstate.h"
#include "server/transport/secureconnection.h"

#include <boost/circular_buffer.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

class S3Manager;
class SenderDestination;
class SenderTransfer;
class SubTransferHandler;
class User;
struct TransferDataNode;

class TransferData : public boost::intrusive_ref_counter<TransferData, boost::thread_safe_counter> {
public:
    // One entry of the activity ring. The record only opens entries; the
    // sender adds its counters to the newest one.
    struct TransferBytes {
        // Monotonic microseconds; the entry covers start up to end.
        uint64_t startTime = 0;
        uint64_t endTime = 0;
        uint64_t bytesSent = 0;
        uint64_t dataBytesSent = 0;
        uint64_t blocksAcked = 0;
        uint64_t fileReadMicroseconds = 0;
        uint64_t netSendMicroseconds = 0;
    };
    using ActivityRing = boost::circular_buffer<TransferBytes>;

    // Allocated once: addRate runs on every send burst and acknowledgement
    // and must never allocate.
    static constexpr size_t kActivityRingCapacity = 205;
    // The sub-transfers read through one mapper; a few open files suffice
    // because a stream reads its files in order.
    static constexpr uint32_t kMaxCachedFiles = 16;

    // info's transfer id, user data, timeout and transfer configuration
    // (checkpoint frequency, priority, lane, send rate, log file) are taken;
    // the record becomes the only owner of the log file. The send rate is
    // clamped as the destination clamps rates (negative: unlimited; below
    // 3000 B/s: 3000 B/s). minCipher, not the configuration's, goes to every
    // sub-transfer. destination and s3Manager may be null; clock (which
    // converts request times to wall-clock times and is handed to every
    // sub-transfer) must outlive the record.
    TransferData(SenderDestination* destination, const TransferInfo& info,
                 std::unique_ptr<SubTransferHandler>&& handler, SecureMinCipher minCipher, unsigned long fileCount,
                 const boost::intrusive_ptr<User>& user, S3Manager* s3Manager, const Clock& clock = Clock::real());
    // Closes the log file and destroys the sub-transfers before anything
    // else: they read through the record's file mapper.
    ~TransferData();
    TransferData(const TransferData&) = delete;
    TransferData& operator=(const TransferData&) = delete;

    // ---- Identity and settings ----
    const boost::intrusive_ptr<User>& user() const { return mUser; }
    std::string transferId() const { return mTransferId; }
    const std::map<std::string, std::string>& transferUserData() const { return mTransferUserData; }
    std::FILE* getTransferLogFile() const { return mTransferLogFile; }
    void closeTransferLogFile();
    uint64_t timeout() const { return mTimeout; }
    uint64_t fileCount() const { return mFileCount; }
    // The cancel token of the first sub-transfer's read manifest; empty
    // without sub-transfers.
    std::string cancelToken() const;
    uint32_t priority() const { return mPriority; }
    std::string lane() const { return mLane; }
    tidewheel::SendRate sendRateMax() const { return mSendRateMax; }
    uint32_t checkpointFrequencySeconds() const { return mCheckpointFrequencySeconds; }
    SecureMinCipher minCipher() const { return mMinCipher; }
    SenderDestination* destination() const { return mDestination; }
    S3Manager* s3Manager() const { return mS3Manager; }
    FileMapper& fileMapper() { return mFileMapper; }
    SubTransferHandler* subTransferHandler() const { return mSubTransferHandler.get(); }
    const Clock& clock() const { return *mClock; }

    // ---- Sub-transfers ----
    uint64_t size() const { return mTransfers.size(); }
    // The sub-transfers in the order added; the sender drives them through
    // the pointers.
    const std::vector<std::unique_ptr<SenderTransfer>>& transfers() const { return mTransfers; }
    uint64_t completedTransferCount() const { return mCompletedTransferCount; }
    // Builds a sub-transfer from set; one that fails to build is dropped and
    // its message returned (OperationFailed), the record unchanged.
    Response addSubTransfer(const ManifestMaker::ManifestSet& set, unsigned int flags);
    // Room for n sub-transfers (none added or removed). Throws
    // std::length_error beyond the list's maximum size.
    void setSize(unsigned long n);

    // ---- States and times ----
    TransferQueueState queueState(std::memory_order order = std::memory_order_seq_cst) const {
        return mQueueState.load(order);
    }
    TransferProgressState progressState() const { return mProgressState; }
    const TransferTimes& times() const { return mTimes; }
    const std::string& connectionErrorMessage() const { return mConnectionErrorMessage; }
    bool signalOnComplete() const { return mSignalOnComplete; }
    void setSignalOnComplete(bool signal) { mSignalOnComplete = signal; }

    // Setters mark the record changed only when the value really changes.
    void markChanged() { mChanged.store(true, std::memory_order_relaxed); }
    bool changed() const { return mChanged.load(std::memory_order_relaxed); }
    void setPriority(unsigned priority);
    void setSendRateMax(const tidewheel::SendRate& rate);
    void setLane(const std::string& lane);
    void setConnectionErrorMessage(const std::string& message);
    void setProgressState(TransferProgressState state);
    void setCompletedTransferCount(unsigned long count);
    void setQueueState(TransferQueueState state, std::memory_order order = std::memory_order_seq_cst);
    // Sets the times of the ValidTimes bits given (the request time also as
    // wall-clock time of day), adds the bits, and always marks the record
    // changed.
    void setTime(const unsigned long& microseconds, TransferTimes::ValidTimes bits);

    // ---- Activity ring and pacing (sender thread) ----
    // Opens an interval [start, end] with zero counters: an interval with the
    // newest entry's start extends that entry; one that begins inside the
    // newest entry cuts it back to start. The oldest entry goes when the ring
    // is full.
    void addRate(unsigned long start, unsigned long end);
    const ActivityRing& rates() const { return mRates; }
    ActivityRing& rates() { return mRates; }
    // The sender's pacing window for this transfer.
    uint64_t& sendWindowStart() { return mSendWindowStart; }
    uint32_t& sendWindowBytesSent() { return mSendWindowBytesSent; }
    uint32_t& sendWindowAllowance() { return mSendWindowAllowance; }
    uint32_t& sendWindowCarry() { return mSendWindowCarry; }
    // Monotonic microseconds at which the sender last put the transfer on a
    // queue (the queue time of its times is the first one only).
    uint64_t lastQueuedTime() const { return mLastQueuedTime; }
    void setLastQueuedTime(uint64_t microseconds) { mLastQueuedTime = microseconds; }

    // The last snapshot, recomputed in place by the destination.
    TransferState& lastSnapshot() { return mLastSnapshot; }
    const TransferState& lastSnapshot() const { return mLastSnapshot; }

    // ---- The record file ----
    // Writes the record's object into writer: nothing (and true) when the
    // record is unchanged; false, writing nothing, without a destination or
    // when info's destination or transfer id is not the record's. Clears the
    // changed flag when it writes.
    bool serialize(q7::json::Writer& writer, const TransferInfo& info) const;
    // Loads the saved state (completed count, checkpoints, states, settings,
    // times, error) after checking node with deserializeTest and the
    // description's ids against the record's. Reports go through the node
    // (logged, thrown when it uses exceptions); every exception is caught
    // and gives false. A mismatch of the sub-transfer count or a completed
    // count above it always fails, whatever the node's mode.
    bool deserialize(const q7::JsonNode& node);
    // True when node holds a complete, readable record state; changes
    // nothing.
    static bool deserializeTest(const q7::JsonNode& node);

private:
    // Destroyed last: it may still be asked for its completion manifests
    // while the rest goes.
    std::unique_ptr<SubTransferHandler> mSubTransferHandler;
    SenderDestination* mDestination;
    S3Manager* mS3Manager;
    FileMapper mFileMapper;
    ActivityRing mRates;
    uint64_t mSendWindowStart = 0;
    uint32_t mSendWindowBytesSent = 0;
    uint32_t mSendWindowAllowance = 0;
    uint32_t mSendWindowCarry = 0;
    uint64_t mLastQueuedTime = 0;
    bool mSignalOnComplete = false;
    boost::intrusive_ptr<User> mUser;
    std::string mTransferId;
    std::map<std::string, std::string> mTransferUserData;
    uint64_t mTimeout;
    uint64_t mFileCount;
    uint32_t mCheckpointFrequencySeconds;
    uint32_t mPriority;
    std::string mLane;
    tidewheel::SendRate mSendRateMax;
    SecureMinCipher mMinCipher;
    std::FILE* mTransferLogFile;
    std::vector<std::unique_ptr<SenderTransfer>> mTransfers;
    uint64_t mCompletedTransferCount = 0;
    std::atomic<TransferQueueState> mQueueState{TransferNotQueued};
    TransferProgressState mProgressState = TransferNotStarted;
    TransferTimes mTimes;
    std::string mConnectionErrorMessage;
    // Cleared by serialize, which is otherwise constant. Atomic because a
    // queue request sets it from another thread through setQueueState.
    mutable std::atomic<bool> mChanged{true};
    TransferState mLastSnapshot;
    const Clock* mClock;
};

// The destination's queue nodes hold records through these.
void intrusive_ptr_add_ref(TransferData* transfer);
void intrusive_ptr_release(TransferData* transfer);

// Reaches a record's sender destination from code that holds only the
// record. Every function requires a non-null record with a destination.
struct XferHelper {
    // The record's last snapshot, refreshed; with PostEvent a change is
    // recorded in the event log. The caller holds the destination
    // manager's mutex.
    static const TransferState& snapshotTransferUnlocked(const boost::intrusive_ptr<TransferData>& transfer,
                                                         EventLog::Action action);
    static void calcTransferSnapshot(const boost::intrusive_ptr<TransferData>& transfer, TransferState* out);
    static void snapshotDestination(const boost::intrusive_ptr<TransferData>& transfer, unsigned long now);
    static void markTransferDirty(const boost::intrusive_ptr<TransferData>& transfer);
    // The record's node in its lane's queue (null when it is not queued);
    // a failure (OperationFailed) when the record's lane is not one of the
    // destination's.
    static Outcome<TransferDataNode*> findQueuedTransfer(const boost::intrusive_ptr<TransferData>& transfer);
};

// The description as the record file keeps it: the owner's token session
// ("tokenSessionId") sealed with the at-rest encryption. Empty texts stay
// empty; a text that cannot be sealed is written empty, never in clear.
void writeStoredTransferInfo(q7::json::Writer& writer, const TransferInfo& info);
// Reads either form: a token or session that unseals is taken as sealed,
// any other (files written before sealing) as clear.
void readStoredTransferInfo(const q7::JsonNode& node, TransferInfo& info);
// The same for a token session alone ("userTokenSessionId").
void writeStoredTokenSessionId(q7::json::Writer& writer, const SharedTokenSessionId& id);
void readStoredTokenSessionId(const q7::JsonNode& node, SharedTokenSessionId& id);

} // namespace kz
