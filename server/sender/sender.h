// The send engine of one connection: its "sender" thread turns the rate
// into a byte budget every pass of about 11 ms, splits it over
// destinations, lanes and transfers, reads every reply, and decides when a
// transfer ends. Other threads reach it through its request queue and read
// the state snapshot it publishes.
//
// Thread safety: mRateController belongs to the sender thread and is changed
// only by requests run there; mSenderState is read and written under
// mSenderStateMutex; any thread may push to mRequestQueue.
#pragma once

#include "arch/Clock.h"
#include "arch/Mutex.h"
#include "arch/NetAddress.h"
#include "arch/Thread.h"
#include "server/runtime/requestqueue.h"
#include "server/runtime/response.h"
#include "server/runtime/telemetry.h"
#include "server/sender/senderdestination.h"
#include "server/transfer/eventlog.h"
#include "server/transfer/transferinfo.h"
#include "server/transfer/transferstate.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"
#include "server/transport/ratebalancer.h"
#include "server/transport/ratecontroller.h"

#include <boost/circular_buffer.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

class DestinationManager;
class DiscoveryManager;
class S3Manager;
class SenderTransfer;
class SubTransferHandler;
class TransferData;
class User;

// Hashes an intrusive pointer by the object it points at.
struct IntrusivePtrHash {
    template <typename T>
    size_t operator()(const boost::intrusive_ptr<T>& pointer) const {
        return std::hash<T*>()(pointer.get());
    }
};

class Sender : public BalancedSender {
public:
    // The snapshot other threads read through getSenderState.
    struct SenderState {
        uint64_t snapshotTime = 0;
        uint64_t numTransfersQueued = 0;
        float sendRate = 0;    // bytes/s
        float sendRateMin = 0; // bytes/s
        float sendRateMax = 0; // bytes/s
        float sendRateAverage = 0;          // bytes/s
        float sendRateAverageWindow = 2500; // ms
        float roundTripTimeMs = -1;         // -1: unknown
        uint64_t lastSendTime = 0;
        uint64_t lastRecvTime = 0;
        uint32_t validTimes = 0; // bit 0: lastSendTime set; bit 1: lastRecvTime set
        bool rateControllerActive = false;
        uint32_t rateControlMethod = 0;
        SenderDestination::ConnectionError connectionError = SenderDestination::None;
        bool encryptionEnabled = false;
        SecureSocket::SecureConnectionDetails secureConnection;
        bool hasLastDestinationServerId = false;
        uint64_t lastDestinationServerId = 0;
        bool hasLastDestinationServerUid = false;
        std::array<uint8_t, 12> lastDestinationServerUid{};
    };

    // Takes a first snapshot; nothing is opened or started.
    Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Publishes the rate controller's figures; on the sender thread.
    void snapshotSender(uint64_t t);
    void snapshotSender();

    // Copies the latest snapshot; always succeeds.
    Response getSenderState(SenderState* out) {
        std::lock_guard<Mutex> lock(mSenderStateMutex);
        *out = mSenderState;
        return Response();
    }

    // The rate balancer's view: the snapshot's maximum rate.
    float snapshotSendRateMax() override {
        std::lock_guard<Mutex> lock(mSenderStateMutex);
        return mSenderState.sendRateMax;
    }

    // Queues the balancer's share for the rate controller (negative: none).
    AsyncResponse<void> requestSetSendRateLimit(float bytesPerSecond) override {
        auto data = RequestData<void>::create();
        mRequestQueue.pushRequest(Request([this, bytesPerSecond] { return doSetSendRateLimit(bytesPerSecond); }, data));
        return AsyncResponse<void>(data);
    }

    // The thread, the send budget, block sending and lane shares.

    // The sender thread's own entry for one destination. Entries live in
    // mDestinationData, a map whose entries never move, so lanes point at
    // them.
    struct DestinationData {
        DestinationData() = default;
        DestinationData(boost::intrusive_ptr<SenderDestination> destination, uint64_t lastLaneSendTimeIn)
            : senderDestination(std::move(destination)), lastLaneSendTime(lastLaneSendTimeIn) {}

        boost::intrusive_ptr<SenderDestination> senderDestination;
        // When a lane of this destination last sent bytes (the cap's base).
        uint64_t lastLaneSendTime = 0;
        uint32_t bytesToSend = 0;
        uint32_t maxBytesToSend = 0;
        // Where the next pass's lane split starts; taken modulo the lane count.
        size_t startLane = 0;
        bool sendFailed = false;

        // What the current pass's split reads of the destination, copied at
        // its start so the arithmetic runs on plain values.
        bool passEligible = false;  // key validated and transfers queued
        bool passHasQueued = false; // transfers queued
        float passRateMaxBps = -1;  // negative: unlimited
        size_t passLaneCount = 0;
    };

    // One lane of one destination in the flat table the block sender walks.
    struct Lane {
        Lane(DestinationData* destinationIn, int32_t laneNumberIn)
            : destination(destinationIn), laneNumber(laneNumberIn) {}

        DestinationData* destination;
        int32_t laneNumber;
        uint32_t bytesToSend = 0;
        // Share bytes of earlier passes that were less than one packet.
        uint32_t carryBytes = 0;

        // The lane's rate share and whether its queue holds a transfer, copied
        // at the start of every pass.
        float passShare = 0;
        bool passHasWork = false;
    };

    // One sub-transfer: its transfer's queue node and its index.
    struct TransferIndex {
        TransferDataNode* node = nullptr;
        size_t subTransferIndex = 0;
        bool valid() const;
    };

    struct EncryptionParams {
        bool encrypt = false;
        SecureSocket::MinCipher minCipher = SecureSocket::MinCipher(0);
        std::string privateKey;
        std::string publicKey;
        bool restrictDestinationKey = false;
        std::string destinationPublicKey;
    };

    struct RoundTripSample {
        uint32_t echoedTimestamp = 0;
        uint32_t roundTripMicroseconds = 0;
    };

    // The byte budget of one pass of the sender thread, commands included.
    // A pass earns the send rate times the time since the last pass that
    // sent; unspent bytes carry into the next pass, never more than one
    // pass's earnings, so an idle spell cannot turn into a burst.
    struct SendBudget {
        // At most 5 MiB a pass, and at most 2.5 s of the rate.
        static constexpr uint32_t kMaxBytes = 5242880;
        static constexpr uint64_t kMaxElapsedUs = 2500000;

        uint32_t budget = 0;
        uint32_t fresh = 0;
        uint32_t carry = 0;
        uint64_t periodStart = 0;

        // The first pass counts from a minute before the thread started, so
        // it gets the full 2.5 s allowance.
        void reset(uint64_t threadStart);
        void startPass(uint64_t now, float rateBytesPerSec);
        // Only a pass that sent something moves the period on.
        void endPass(uint64_t now, uint32_t sent);
    };

    // A transfer's own rate limit, as four counters kept with the transfer.
    struct SendWindow {
        uint64_t start = 0;
        uint32_t bytesSent = 0;
        uint32_t allowance = 0;
        uint32_t carry = 0;
    };
    // Refills the window of a transfer limited to rateBytesPerSec (>= 0) at
    // the first sub-transfer served in a pass, and narrows *left to it. False
    // when the transfer has less than one packet to send and must wait.
    static bool refillSendWindow(SendWindow& window, uint64_t now, float rateBytesPerSec, bool started,
                                 uint32_t maxPacket, uint32_t* left);
    // A later sub-transfer of the same transfer in the same pass gets only
    // what the first left of the window. False when less than one packet is
    // left.
    static bool continueSendWindow(const SendWindow& window, uint32_t maxPacket, uint32_t* left);

    // The three steps of a pass's split on the copied per-pass values:
    // destination caps, water filling over destinations, lane shares.
    static void splitPassBytes(std::map<std::string, DestinationData>& destinations, std::vector<Lane>& lanes,
                               uint64_t now, uint32_t totalBytesToSend, uint32_t maxBytesPerPacket);

    Sender(uint64_t serverId, const std::string& connectionId, const NetAddress& destination,
           const NetAddress& bindAddress, DiscoveryManager* discoveryManager,
           std::shared_ptr<RateBalancer>& rateBalancer, S3Manager* s3Manager,
           DestinationManager* destinationManager, const Clock& clock = Clock::real());
    ~Sender();

    // Sets up the socket and starts the sender thread; called once.
    Response run(const EncryptionParams& params, const NetAddress& relay);

    // The connection's socket: a benchmark sets its datagram size before
    // `run` (a server keeps the default) and reads its limits.
    SecureSocket& socket() { return mSocket; }

    // Encrypted connection. Cipher "none" checks nothing, so anyone who can
    // send from the receiver's address can forge a reply under it: a reply
    // counts for a session only under a cipher its minimum allows, and what
    // concerns the whole connection (the receiver's identity and version,
    // error replies for every session, command responses) needs a cipher
    // that authenticates. A plaintext socket has no cipher to check.
    static constexpr uint32_t kNoReplyCipher = 0xFFFFFFFFu;
    static bool cipherAllowedForMinimum(uint32_t cipher, SecureMinCipher minimum);
    static bool cipherSpeaksForConnection(uint32_t cipher) { return cipher != CipherNone; }
    bool running() const { return mRunning; }
    const NetAddress& senderAddr() const { return mSenderAddress; }
    const NetAddress& connectionAddr() const { return mDestinationAddress; }

    // Sender thread only.
    bool canSend();
    float roundTripTimeMs() const;
    bool validateDestinationPubKey(const boost::intrusive_ptr<SenderDestination>& destination, uint64_t now);
    // True when the secure connection was made before the transfer was last
    // queued: it has not yet shown whose key is at the destination now.
    bool secureConnectionPredates(const TransferData& transfer) const;
    std::string transferPrefixString(const boost::intrusive_ptr<TransferData>& transfer, int lane,
                                     long subTransferIndex, int sessionId) const;

    void calcBytesToSendPerLane(uint64_t now, uint32_t totalBytesToSend, uint32_t maxBytesPerPacket);
    static size_t nextSubTransfer(const std::vector<std::unique_ptr<SenderTransfer>>& transfers, size_t from);
    TransferIndex firstTransfer(Lane* lane);
    TransferIndex nextTransfer(const TransferIndex& index, bool skipRest);
    bool isLastTransfer(const TransferIndex& index);
    void rebuildLanes();
    RequestHandlerResult doSetLanes(const boost::intrusive_ptr<SenderDestination>& destination,
                                    const std::vector<PriorityLane>& lanes,
                                    std::shared_ptr<const SenderDestination::LaneList>* out);
    uint32_t sendBlocks(uint64_t now, uint32_t budget, uint32_t maxPacket, float rtt);

    // Queues the terminate request and joins the thread; nothing when not
    // running. Never call it while holding a lock the thread may take.
    void stop();

    // Commands, pings and time-outs
    //
    // The socket, the destinations' pending commands, the telemetry and
    // mDestinationData belong to the sender thread: two threads sealing
    // packets on one connection could reuse a nonce. Operations that the
    // destination manager calls on its own thread (requestFailTransfer,
    // deleteTransfer, deleteDestination) change the transfer record there,
    // under the destination's snapshot mutex, and hand the rest to the
    // sender thread through runOnSenderThread; they never wait for it.

    // The command round of a pass (CLEANUP packets and pings, at most every
    // 0.5 s), charged to the pass budget; sender thread.
    int64_t sendCancelsAndPings(uint64_t now, uint32_t budget);
    SendHeader commandHeader(uint64_t now) const;
    // Sends the pending commands of one kind (SUSPEND, CANCEL, DELETE) at
    // once; sender thread.
    int64_t sendPendingCommandTransfers(uint64_t now, uint32_t budget, SimpleCommand command);
    // Fails queued transfers whose connection stayed down past their
    // time-out; sender thread, while the secure connection is down.
    void purgeTimedoutTransfers(uint64_t sendStartTime, uint64_t disconnectedTime);
    // Fails a transfer that is on no queue; any thread that owns the
    // record (the sender thread or the destination manager's mutex holder).
    void failUnscheduledTransfer(const boost::intrusive_ptr<TransferData>& transfer, SimpleCommand command);

    // Requests (calling thread, under the destination manager's mutex).
    AsyncResponse<uint16_t> requestSchedulePing(uint16_t count);
    AsyncResponse<std::string> requestUnscheduleTransfer(const std::string& destinationId,
                                                         const std::string& transferId);
    AsyncResponse<std::string> requestFailTransfer(const std::string& destinationId, const std::string& transferId,
                                                   const std::string& message);
    Outcome<bool> deleteTransfer(const std::string& destinationId, const std::string& transferId,
                                 bool garbageCollect, uint64_t nowSinceEpoch, uint64_t graceMicroseconds);
    Response deleteDestination(const std::string& destinationId);

    // Their sender-thread halves.
    Response doUnscheduleTransfer(const boost::intrusive_ptr<TransferData>& transfer, std::string* out);
    Response doFailTransfer(const boost::intrusive_ptr<TransferData>& transfer, const std::string& message,
                            std::string* out);
    Response doDeleteDestination(const boost::intrusive_ptr<SenderDestination>& destination);

    // What the sender asks of the destination manager, which lives in a
    // higher library: its mutex (the owner of mUserDestinations and of the
    // destinations' transfer tables) and its deleteTransfer. Set once,
    // before run.
    using DeleteTransferCall = std::function<Response(const std::string& transferId)>;
    void setDestinationManagerCalls(Mutex* registryMutex, DeleteTransferCall deleteTransfer);

    // Runs work on the sender thread: inline when called there or when no
    // thread runs, otherwise as a request at its next pass. Never waits.
    void runOnSenderThread(std::function<void()> work);
    bool onSenderThread() const { return mSenderThreadId.load() == std::this_thread::get_id(); }
    // Requests that stop() drops (or that arrive after it) end in error
    // "Sender stopped." and count down their latch, so nobody waits on them
    // for ever.
    Request makeStoppableRequest(std::function<RequestHandlerResult()> work,
                                 const boost::intrusive_ptr<RequestDataBase>& data, CountdownLatch* latch = nullptr);
    void failDroppedRequests();

    std::atomic<std::thread::id> mSenderThreadId{};
    Mutex* mRegistryMutex = nullptr;
    DeleteTransferCall mDeleteTransferCall;
    // The cancel tokens each destination's CLEANUP packet of the last round
    // carried: a bare command response acknowledges those, not entries
    // added since.
    std::map<std::string, std::vector<std::string>> mCleanupRoundKeys;

private:
    void failUnscheduledTransfer(const boost::intrusive_ptr<TransferData>& transfer, SimpleCommand command,
                                 const std::string* connectionErrorMessage);
    void clearAcknowledgedCleanups(const std::string& destinationId, SenderDestination& destination);
    AsyncResponse<std::string> requestUnscheduleTransfer(const boost::intrusive_ptr<TransferData>& transfer);

public:
private:
    void entry();
    void waitForWork();
    bool processRequests();
    void updateProgress(bool force);
    void logSendFailure(int64_t status, int32_t systemError);

public:
    uint64_t mServerId = 0;
    std::string mConnectionId;
    NetAddress mDestinationAddress;
    NetAddress mBindAddress;
    NetAddress mSenderAddress;
    SecureSocket mSocket;
    uint64_t mProgressInterval = 1000000;
    Thread mThread;
    std::atomic<bool> mRunning{false};
    std::map<std::string, DestinationData> mDestinationData;
    std::shared_ptr<RateBalancer> mRateBalancer;
    uint8_t mProtocolVersion = 6;
    DiscoveryManager* mDiscoveryManager = nullptr;
    S3Manager* mS3Manager = nullptr;
    DestinationManager* mDestinationManager = nullptr;
    uint64_t mStartTime = 0;
    uint64_t mLastSendTime = 0;
    uint64_t mLastRecvTime = 0;
    uint32_t mValidTimes = 0; // bit 0: mLastSendTime set; bit 1: mLastRecvTime set
    boost::circular_buffer<RoundTripSample> mRoundTripSamples{12};
    SenderDestination::ConnectionError mConnectionError = SenderDestination::None;
    uint64_t mConnectionErrorTime = 0;
    uint16_t mPendingPings = 0;
    uint64_t mLastPingTime = 0;
    uint64_t mLastProgressTime = 0;
    SendBudget mBudget;
    std::unordered_set<boost::intrusive_ptr<SenderDestination>, IntrusivePtrHash> mRateUpdateDestinations;
    std::vector<Lane> mLanes;
    uint64_t mLaneStart = 0;
    const Clock* mClock = &Clock::real();


    // Replies, session ids, the transfer queue, records and requests.

public:
    // ---- Replies (on the sender thread) ----

    // What one datagram from the receiver says, read without acting on it.
    // Every field is checked against the datagram's length before it is
    // read, so any bytes give a value.
    struct Reply {
        enum Kind : uint8_t {
            Kind_Discovery,       // 0x7F: a LAN discovery packet
            Kind_BadEncryption,   // version 0x80 and up: sealed, not opened
            Kind_BadVersion,      // any version but 5 and 6
            Kind_BadSize,         // too short for its type
            Kind_Session,         // for the sub-transfer of sessionId
            Kind_AllSessions,     // error "unsupported version": every session
            Kind_CommandResponse, // receiver identity and command bookkeeping
        };
        Kind kind = Kind_BadSize;
        uint8_t version = 0;
        AckPacketType type = AckPacket_Error;
        uint16_t sessionId = 0;
        // Error and manifest-blocks replies name the receiver's instance.
        bool hasInstanceId = false;
        uint64_t instanceId = 0;
        // The acknowledgement header (zero when the reply is shorter).
        uint32_t echoedTimestamp = 0;
        uint32_t delayMs = AckDelay_MaxMs;
        // Bytes per second; -1 when the reply carries no cap.
        float cap = -1;
        // Command responses: the receiver's UID, the command byte (absent in
        // the 24-byte answer to CLEANUP) and the NUL-separated texts from
        // byte 25; an unterminated last text runs to the datagram's end.
        std::array<uint8_t, 12> serverUid{};
        bool hasCommand = false;
        uint8_t command = 0;
        std::vector<std::string> strings;
    };
    static Reply parseReply(const uint8_t* data, size_t length);

    // One receive call's bookkeeping, shared by the datagrams it reads.
    struct ReplyPass {
        uint64_t start = 0;
        int waitMs = 0;
        bool gotData = false;
        bool pingReplySeen = false;
    };
    // Reads every waiting datagram, then waits up to waitMs for more.
    void recvAcks(uint64_t now, int waitMs);
    // Acts on one datagram that arrived from `from`; peerKey is the key the
    // secure layer reported for it (empty on a plaintext socket) and cipher
    // the cipher it came under (kNoReplyCipher on a plaintext socket).
    void handleReply(const uint8_t* data, size_t length, const NetAddress& from, const std::string& peerKey,
                     ReplyPass& pass, uint32_t cipher = kNoReplyCipher);
    // The end of a receive call: receive times, ping replies, the rate set.
    void finishReplyPass(const ReplyPass& pass);

    // The receiver's identity as its replies reported it.
    bool mHasDestinationServerId = false;
    uint64_t mDestinationServerId = 0;
    bool mHasDestinationServerUid = false;
    std::array<uint8_t, 12> mDestinationServerUid{};
    // CLEANUP bookkeeping with the command round.
    bool mCleanupSent = false;
    bool mCleanupAcked = false;

    // ---- Session ids (on the sender thread) ----

    struct SessionData {
        uint64_t lastUseTime = 0;
        TransferIndex index;
        // Released because its sub-transfer completed: a late
        // transfer-complete acknowledgement is answered with one more final
        // packet, which needs these.
        bool completed = false;
        uint8_t protocolVersion = 0;
        SecureMinCipher minCipher = MinCipherAny;
        std::string peerPublicKey;
    };
    using SessionMap = std::map<uint16_t, SessionData>;
    // A released id stays out of use until it has gone this long unlooked-up.
    static constexpr uint64_t kSessionReserveMicroseconds = 90'000'000;

    int32_t getOrAssignSessionId(const TransferIndex& index);
    SessionMap::iterator findSessionIterator(uint16_t id);
    TransferIndex findSession(uint16_t id);
    void releaseSession(const TransferIndex& index);
    void purgeReleasedSessions(uint64_t now);
    // The first candidate for the next new id. A new sender starts at a
    // random value, so that a restarted sender on the same port does not
    // meet its previous life's sessions at the receiver; tests set it.
    void setNextSessionId(uint16_t id) { mNextSessionId = id; }
    static uint16_t randomSessionId();

    uint16_t mNextSessionId = randomSessionId();
    SessionMap mSessions;
    std::list<uint16_t> mReleasedSessions;

    // ---- The transfer queue (on the sender thread) ----

    Response doQueueTransfer(const boost::intrusive_ptr<TransferData>& transfer, std::string* out, bool resumed);
    // command: SUSPEND or CANCEL tell the receiver; 0 and CLEANUP send
    // nothing from here.
    TransferIndex unqueueTransfer(TransferDataNode* node, SimpleCommand command);
    TransferIndex updateTransferStateAndIncr(const TransferIndex& position, bool skipRest);
    void setConnectionError(SenderDestination::ConnectionError error);
    void setConnectionError(SenderDestination::ConnectionError error,
                            const boost::intrusive_ptr<SenderDestination>& destination);

    // A transfer's time-out entry: {time, transfer}, ordered by time, at
    // most one per transfer.
    struct TimeoutEntry {
        uint64_t time;
        boost::intrusive_ptr<TransferData> transfer;
    };
    using TimeoutSet = boost::multi_index_container<
        TimeoutEntry,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_non_unique<boost::multi_index::member<TimeoutEntry, uint64_t, &TimeoutEntry::time>>,
            boost::multi_index::hashed_unique<boost::multi_index::member<
                TimeoutEntry, boost::intrusive_ptr<TransferData>, &TimeoutEntry::transfer>>>>;
    TimeoutSet QueuedTransfersByQueueTime;
    TimeoutSet QueuedTransfersByTimeout;
    uint64_t mQueuedTransferCount = 0;
    SenderTelemetry mTelemetry{NetAddress()};

    // ---- Requests and queries (other threads; see each) ----

    struct SenderParams {
        std::optional<float> sendRateMin;  // bytes/s
        std::optional<float> sendRateMax;  // bytes/s
        std::optional<float> sendRate;     // bytes/s
        std::optional<bool> rateControlEnabled;
        std::optional<uint32_t> rateControlMethod;
    };

    const std::string& connectionId() const { return mConnectionId; }
    // Under the destination manager's mutex.
    const boost::intrusive_ptr<SenderDestination>& findUserDestination(const std::string& destinationId) const;
    Outcome<boost::intrusive_ptr<TransferData>> findTransfer(const std::string& destinationId,
                                                             const std::string& transferId) const;
    Response getTransferState(const std::string& destinationId, const std::string& transferId,
                              TransferState* out, bool withFileErrors);
    Response getDestinationState(const std::string& destinationId, SenderDestination::State* out);
    Outcome<uint64_t> getDestinationTransferCount(const std::string& destinationId);
    Response createTransfer(const TransferInfo& info, std::unique_ptr<SubTransferHandler>&& handler,
                            const boost::intrusive_ptr<User>& user, uint64_t fileCount, const q7::JsonNode* saved);

    // True when the snapshot carries a connection error; the texts are set
    // either way when their pointers are not null.
    static bool lastSenderStateError(const SenderState& state, std::string* message, std::string* errorName);

    AsyncResponse<std::string> requestUpdateParams(const SenderParams& params);
    AsyncResponse<std::string> requestRescheduleTransfer(const std::string& destinationId,
                                                         const std::string& transferId, bool resume);
    AsyncResponse<float> requestSetTransferSendRateMax(const std::string& destinationId,
                                                       const std::string& transferId, float bytesPerSecond);
    Response requestMarkTransferChanged(const std::string& destinationId, const std::string& transferId);
    AsyncResponse<std::string> requestSetTransferPriority(const std::string& destinationId,
                                                          const std::string& transferId, bool setPriority,
                                                          uint32_t priority, bool setLane, const std::string& lane);
    Response requestSerializeTransfer(const TransferInfo& info, q7::json::Writer* writer, CountdownLatch* latch);
    Response addDestination(const std::string& destinationId, float sendRateMaxBps,
                            const std::string& destinationPublicKey,
                            const std::set<SenderDestination::PendingCancelInfo>& pendingCancels);
    AsyncResponse<float> requestSetDestinationSendRateMax(const std::string& destinationId, float bytesPerSecond);
    AsyncResponse<std::shared_ptr<const SenderDestination::LaneList>> requestSetDestinationLanes(
        const std::string& destinationId, const std::vector<PriorityLane>& lanes);
    void stopSends();
    void logSocketError(int64_t status, int systemError);

    std::map<std::string, boost::intrusive_ptr<SenderDestination>> mUserDestinations;
    bool mSendEnabled = true;
    bool mSendRateMaxChanged = false;


private:
    RequestHandlerResult doUpdateParams(const SenderParams& params, std::string* out);
    RequestHandlerResult doSetTransferSendRateMax(const boost::intrusive_ptr<TransferData>& transfer, float value,
                                                  float* out);
    RequestHandlerResult doSetTransferPriority(const boost::intrusive_ptr<TransferData>& transfer, bool setPriority,
                                               uint32_t priority, bool setLane, const std::string& lane,
                                               std::string* out);
    RequestHandlerResult doSetDestinationSendRateMax(const boost::intrusive_ptr<SenderDestination>& destination,
                                                     float value, float* out);
    RequestHandlerResult doSerializeTransfer(const boost::intrusive_ptr<TransferData>& transfer,
                                             const TransferInfo& info, q7::json::Writer* writer,
                                             CountdownLatch* latch);
    RequestHandlerResult doAddDestination(const boost::intrusive_ptr<SenderDestination>& destination);
    // The checks and queueing of requestRescheduleTransfer once the
    // transfer is found; the sender thread resolves it through its own
    // destinations.
    AsyncResponse<std::string> requestRescheduleTransfer(const boost::intrusive_ptr<TransferData>& transfer,
                                                         bool resume);
    // Answers a late transfer-complete acknowledgement of a completed
    // sub-transfer whose final packet was lost.
    void resendTransferComplete(uint16_t sessionId, const SessionData& session);

public:
    // Round-trip sample of one processed acknowledgement.
    void addRoundTripSample(uint32_t echoedTimestamp, uint32_t delayMs);

    RequestQueue<Request> mRequestQueue;
    SenderState mSenderState;
    Mutex mSenderStateMutex;
    RateController mRateController;

private:
    RequestHandlerResult doSetSendRateLimit(float bytesPerSecond) {
        mRateController.setSendRateLimit(bytesPerSecond);
        return RequestHandlerResult::succeed();
    }
};

} // namespace kz
