// A receiving sub-transfer: the receive side of one sender session. It
// collects the compressed manifest, has it parsed and its user
// authenticated on a "recv proc" worker, then writes the file blocks
// through its receiving file stream while the file-creation task prepares
// the files, acknowledges what it received, confirms flushed checkpoints,
// waits for the file operations and reports the transfer complete. It keeps
// its error state for the dispatch to reply with, and a timer that stops
// silent sessions and expires finished ones.
//
// Beside the transfer, the records kept outside it: TransferInfo, the
// lasting description of an accepted sub-transfer (kept with a completed
// transfer and written to "recvtransfers"), and TransferState, the snapshot
// that the receive-side API returns.
//
// Thread safety: a transfer belongs to the receive thread of its receive
// server. Two things cross threads: the manifest processing, which runs on
// "recv proc" over a manifest it shares with the transfer (the receive
// thread only polls the request until it is ready, and a transfer dropped
// meanwhile never waits for it), and a checkpoint flush, which completes on
// a writer thread and sets the confirmation count and id under
// mCheckpointMutex. The records are plain values; their owners guard them.
//
// JSON: operator<< writes a TransferInfo as the API shows it, credentials
// in clear; writeStoredTransferInfo writes the form kept on disk, where
// "token", a token user's "user" and "senderToken" are sealed with the
// at-rest encryption. The reader takes either: a value that unseals is
// taken as sealed, any other (files written before sealing) as clear.
#pragma once

#include "server/manifest/manifest.h"
#include "server/receiver/receiverrpc.h"
#include "server/runtime/id.h"
#include "server/runtime/response.h"
#include "server/s3/filemanager.h"
#include "server/transfer/block.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/Clock.h"
#include "arch/Event.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "arch/Mutex.h"
#include "arch/Time.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kz {

class CreateFilesSyncManager;
class ReceiverFileWriter;
class ReceiverFileWriterInstance;
class ReceiverLifetimeManager;
class ReceiverSource;
class ReceiverStaging;
class RequestProcessor;
class S3Manager;

// Wakes the receive loop from a worker thread. The receiver attaches its
// loop's wait event only while the loop runs; a wake at any other time does
// nothing. Work queued elsewhere holds it by shared pointer, so it outlives
// both the transfer and the receiver that made it.
class ReceiveLoopWake {
public:
    void attach(Event* event) {
        std::lock_guard<Mutex> lock(mMutex);
        mEvent = event;
    }
    void signal() {
        std::lock_guard<Mutex> lock(mMutex);
        if (mEvent != nullptr) mEvent->signal();
    }

private:
    Mutex mMutex;
    Event* mEvent = nullptr;
};
struct ReceiverTransferTestAccess;

class ReceiverTransfer {
public:
    static constexpr uint64_t kTimeUnset = std::numeric_limits<uint64_t>::max();

    enum State : uint32_t {
        State_Inactive = 0,
        State_Active = 1,
        State_Error = 2,
        State_Complete = 3,
        State_Preempted = 4,
        State_Suspended = 5,
        State_Cancelled = 6,
        State_Deleted = 7,
    };

    enum Mode : uint32_t {
        ManifestMode = 0,
        FileMode = 1,
        WaitFilesMode = 2,
        CompleteMode = 3,
        RPCMode = 5,
    };

    // Answers of validateTransfer.
    enum Validation : int {
        Validate_Process = 0,
        Validate_Ignore = 1,
        Validate_SendError = 2,
        Validate_Replace = 3,
    };

    // Answers of processPacket.
    enum PacketResult : int {
        Packet_Done = 0,
        Packet_Bad = 1,
        Packet_Ignore = 2,
        Packet_SendError = 3,
        Packet_Merge = 4,
        Packet_TransferComplete = 5,
    };

    // The error reply the dispatch is to send.
    struct Error {
        AckError code = AckError_Session;
        std::string message;
        uint64_t fileIndex = AckFileIndex_WholeTransfer;
    };

    // Filled by the manifest worker, read by the receive thread once the
    // request is ready.
    struct ManifestResult {
        bool released = false;
        int result = 1;
        // A resumed file that cannot be reopened in place.
        bool resumeNotSupported = false;
    };

    // The sub-transfer within its transfer; empty until the manifest is
    // accepted.
    struct TransferKey {
        uint32_t setIndex = 0;
        std::string transferId;
        bool empty() const { return transferId.empty(); }
        bool operator==(const TransferKey& other) const = default;
    };

    // The manifest stream as it arrives. Its size is what the peer
    // announces in a datagram that nothing has authenticated yet, so an
    // announcement holds nothing: the bytes are mapped when the first block
    // lands, as pages that stay untouched (and cost no memory) until blocks
    // are written into them, and the blocks taken are kept as ranges, whose
    // size follows what was sent rather than what was announced. Blocks of
    // 256 bytes, each taken once.
    class ManifestStream : public DataStream {
    public:
        ManifestStream() : DataStream(MemoryStream::kBlockSize) {}
        ~ManifestStream() override;
        ManifestStream(const ManifestStream&) = delete;
        ManifestStream& operator=(const ManifestStream&) = delete;
        // False, nothing changed, for 0 or for more blocks than 32-bit
        // numbers address. Allocates nothing.
        bool initFromSize(uint64_t size);
        // Empty; the bytes are released.
        void clear();
        uint64_t size() const override { return mSize; }
        // Null until a block was written.
        const uint8_t* bytes() const { return mData; }
        // Sized and every block written.
        bool dataComplete() const { return mSize != 0 && mReceivedCount == blockCount(); }
        // Bytes of memory the stream holds at most: its mapping and its
        // ranges (0 before the first block).
        size_t heldBytes() const;
        RetVal readBlock(uint32_t block, uint8_t* buffer, uint32_t* length, const BlockRangeList& acknowledged,
                         bool resend) const override;
        RetVal writeBlock(uint32_t block, const uint8_t* data) override;

    private:
        void release();
        uint8_t* mData = nullptr;
        size_t mMapped = 0;
        uint64_t mSize = 0;
        BlockRangeList mReceived;
        uint32_t mReceivedCount = 0;
    };

    using AuthLocal = Manifest::UserPasswordCallback;
    using AuthToken = Manifest::TokenCallback;

    static constexpr uint32_t kCheckpointConfirmations = 5;
    // Silence after which an active transfer stops.
    static constexpr uint64_t kStopAfterMicroseconds = 59'999'999;
    // Silence after which a stopped session that never got past its
    // manifest is removed. A live sender answers within a second (manifest
    // packets, progress checks while the manifest is read), and the same
    // silence already stops an active session; past that, the session is
    // an unauthenticated claim on memory that nobody resumes.
    static constexpr uint64_t kUnacceptedExpireAfterMicroseconds = kStopAfterMicroseconds;
    // Silence after which a finished or failed transfer is removed.
    static constexpr uint64_t kExpireAfterMicroseconds = 299'999'999;
    // The pending ranges are merged at once when they grow this large.
    static constexpr size_t kReconcileRanges = 20'000;
    // Beyond what zlib can reach from the compressed bytes: a manifest
    // claiming a longer text is refused before anything is allocated.
    static constexpr uint64_t kMaxInflateRatio = 1032;
    static constexpr uint64_t kInflateSlack = 1024;
    static constexpr const char* kNotResumable =
        "Transfer cannot be resumed: underlying file system does not allow resuming";
    // Why a transfer ended whose sender gave it up (its CLEANUP).
    static constexpr const char* kCancelledBySender = "transfer cancelled by the sender";

    struct TransferInfo {
        std::string transferId;
        std::string sourceAddr;
        uint16_t sourcePort = 0;
        uint16_t sessionId = 0;
        bool tokenUser = false;
        // For a token user its token session text.
        std::string user;
        // Empty for a token user.
        std::string userId;
        // For a token user its token session text, else empty.
        std::string token;
        std::string receivingUser;
        std::string senderUser;
        std::string senderToken;
        // Wall-clock microseconds since the epoch; all ones until set.
        uint64_t startTime = kTimeUnset;
        uint64_t endTime = kTimeUnset;
        std::string destPath;
        uint32_t subtransferCount = 0;
        uint64_t size = 0;
        // Files with data, then empty files, then empty directories.
        std::vector<std::string> filePaths;
        std::vector<uint64_t> fileSizes;
        std::vector<uint32_t> fileErrors;
        std::vector<uint64_t> fileOverallIndexes;
        std::map<std::string, std::string> userData;
    };

    struct TransferState {
        // 0 stalled, 1 receiving, 2 complete, 3 error, 4 canceled,
        // 5 suspended, 6 deleted.
        uint32_t status = 0;
        double progress = 0;
        // Kilobits per second.
        double rate = 0;
        uint64_t totalSize = 0;
        // Monotonic microseconds.
        uint64_t lastSendTime = 0;
        uint64_t lastRecvTime = 0;
        uint64_t lastErrorTime = 0;
        std::string lastErrorMsg;
        bool includeInfo = false;
        std::shared_ptr<TransferInfo> info;
    };

    // The text of a status; "" for an unknown value.
    static const char* statusToString(uint32_t status);
    // "Recv.Inactive" ... ; "Recv.Unknown" for any other value.
    static const char* StateToStr(uint32_t state);

    ReceiverTransfer(const ReceiverTransferId& id, ReceiverFileWriter* fileWriter, CreateFilesSyncManager* syncManager,
                     RequestProcessor* processor, ReceiverLifetimeManager* lifetimeManager, S3Manager* s3Manager,
                     ReceiverSource* source, ReceiverStaging* staging, ReceiverRPC* rpc, uint64_t instanceId,
                     bool authRequired, AuthLocal authLocal, AuthToken authToken,
                     const Clock& clock = Clock::real());
    ~ReceiverTransfer();
    ReceiverTransfer(const ReceiverTransfer&) = delete;
    ReceiverTransfer& operator=(const ReceiverTransfer&) = delete;

    // Records the announced manifest size; nothing is allocated until the
    // first block arrives. False for a size no stream can have (the
    // dispatch then drops the transfer).
    bool init(uint32_t manifestSize);
    // Memory held for the manifest stream (0 while nothing arrived).
    size_t manifestBytesHeld() const { return mManifestStream.heldBytes(); }

    State state() const { return mState; }
    Mode mode() const { return mMode; }
    ReceiverSource* receiverSource() const { return mSource; }
    const ReceiverTransferId& id() const { return mId; }
    const std::string& idString() const { return mIdString; }
    // The manifest's values; empty until the manifest is accepted.
    const std::string& transferId() const { return mTransferKey.transferId; }
    const TransferKey& transferKey() const { return mTransferKey; }
    std::string cancelToken() const;
    boost::intrusive_ptr<User> transferUser() const;
    std::string senderUser() const;
    std::string senderToken() const;
    uint64_t timestamp() const;
    const TransferInfo& getTransferInfo() const { return mTransferInfo; }
    uint8_t protocolVersion() const { return mVersion; }
    const SecureSocket::CipherData& cipherData() const { return mCipherData; }
    // The secure session: a session belongs to the peer key and cipher of the
    // packet that created it. Cipher "none" checks nothing, so a session
    // made under another cipher must not take packets under it (anyone who
    // can send from the sender's address could forge them), nor packets of
    // a connection with another peer key. On a plaintext socket both are
    // empty and everything matches.
    void bindSecureSession(const std::string& peerKey, uint32_t cipher) {
        mSessionPeerKey = peerKey;
        mSessionCipher = cipher;
    }
    bool acceptsSecurePacket(const std::string& peerKey, uint32_t cipher) const {
        return peerKey == mSessionPeerKey && cipher == mSessionCipher;
    }
    const std::string& sessionPeerKey() const { return mSessionPeerKey; }
    // A session made under cipher "none" that has not got past its manifest
    // may have been made by a forger ahead of the real sender; it gives way
    // to a manifest packet under a cipher that authenticates.
    bool yieldsToSecurePacket(uint32_t cipher) const {
        return mSessionCipher == CipherNone && cipher <= CipherBLAKE2b && cipher != CipherNone &&
               mMode == ManifestMode;
    }
    void setCancelFlag(SimpleCommand command) { mCancelFlag = command; }
    // The sender gave the transfer up: it ends in error at once rather than
    // showing as receiving until it falls silent. A finished, failed,
    // cancelled or deleted transfer stays as it is.
    void endBySender();
    SimpleCommand cancelFlag() const { return mCancelFlag; }
    ReceiverFileManager& fileManager() { return *mFileManager; }

    // Dispatch. header is the packet's first 8 bytes; for a manifest packet
    // manifestSize is the stream size it announces (0 for other packets).
    Validation validateTransfer(const SendHeader& header, uint32_t manifestSize);
    // body and length: the datagram after its 8-byte header.
    PacketResult processPacket(uint64_t now, const SendHeader& header, const uint8_t* body, size_t length,
                               SecureSocket& socket, const SecureSocket::CipherData& cipherData);
    // False when other is to be removed.
    bool preemptMatchingTransfer(ReceiverTransfer& other);
    // False when the transfer went into error.
    bool handleCheckpointRestart();
    // True once after a file list was accepted, until the dispatch has
    // merged the transfer with the older sessions of its receiver. The
    // acceptance may come with a progress check rather than a file packet,
    // and that packet must not skip the take-over and the resume check.
    bool takeMergeDue() { return std::exchange(mMergeDue, false); }
    // The receiver is stopping: a transfer that told its sender it was
    // complete ends as the sender's answer to that would end it, whether or
    // not the answer arrived. Returns Packet_TransferComplete when the
    // transfer's record is due, as for that packet.
    PacketResult completeOnStop(uint64_t now) {
        if (mMode != CompleteMode || mState == State_Complete || mState == State_Error) return Packet_Ignore;
        return processTransferComplete(now);
    }
    // The loop to wake when this transfer's manifest worker has finished.
    // Also woken when the file operations end.
    void setLoopWake(std::shared_ptr<ReceiveLoopWake> wake);
    // True while the manifest worker has finished and its result waits for
    // the receive thread.
    bool manifestProcessed() const;
    // Receive loop: takes a finished manifest worker's result as a packet
    // would (the same checks, modes and errors) without waiting for the
    // sender's next packet. Answers as processManifest does; the dispatch
    // merges the transfer when takeMergeDue says so, then calls
    // answerAcceptedManifest.
    PacketResult acceptProcessedManifest(uint64_t now);
    // Tells the sender at once that its manifest was taken: a file list
    // that still expects blocks is acknowledged, so the sender learns that
    // it may send them instead of asking again a second later.
    void answerAcceptedManifest(SecureSocket& socket);
    // True, with the error when out is not null, when a reply is due.
    bool getLastError(Error* out);

    // Receive loop.
    int64_t update(uint64_t now);
    bool sendReplies(SecureSocket& socket);
    void handleAsyncError();

    // API side.
    void getTransferState(TransferState* state, bool includeInfo) const;

    // The reply writers; each returns the send time, 0 when nothing went.
    uint64_t sendAcks(SecureSocket& socket);
    uint64_t sendAckPacket(SecureSocket& socket);
    uint64_t sendTransferCompletePacket(SecureSocket& socket);
    uint64_t sendWorkingPacket(SecureSocket& socket, uint8_t reason, uint64_t numerator, uint64_t denominator,
                               const char* text);
    uint64_t sendManifestWorkingPacket(SecureSocket& socket);
    uint64_t sendFilesWorkingPacket(SecureSocket& socket);
    uint64_t sendRPCWorkingPacket(const ReceiverRPC::RPCState& rpcState, SecureSocket& socket);
    uint32_t getAckDelay() const;

private:
    friend struct ReceiverTransferTestAccess;
    using ManifestRequest = boost::intrusive_ptr<RequestData<ManifestResult>>;

    uint64_t now() const { return mClock->nowUs(); }
    void setState(State state);
    void setError(AckError code, const std::string& message, uint64_t fileIndex = AckFileIndex_WholeTransfer);
    PacketResult processBlocks(uint64_t now, const SendHeader& header, const uint8_t* data, size_t length,
                               DataStream& stream);
    PacketResult handleWriteErrors(const DataStream::RetVal& retVal);
    PacketResult setTransferComplete(uint64_t now);
    void reconcileAckedBlocks();
    uint32_t fileBlockCount() const;
    // The share of the file data that has arrived, 0 to 1: received, or
    // for a bucket uploaded; 1 once completed.
    double receivedShare() const;
    bool sendDatagram(SecureSocket& socket, const uint8_t* data, size_t length);

    PacketResult processManifestPacket(uint64_t now, const SendHeader& header, const uint8_t* body, size_t length,
                                       SecureSocket& socket);
    PacketResult processFilePacket(uint64_t now, const SendHeader& header, const uint8_t* body, size_t length,
                                   SecureSocket& socket);
    // A packet the current mode does not take: ignored, after reviving an
    // inactive session.
    PacketResult ignoreWhileWaiting(uint64_t now);
    PacketResult processFilesComplete(uint64_t now, SecureSocket& socket);
    PacketResult processCheckProgress(uint64_t now);
    PacketResult processTransferComplete(uint64_t now);
    PacketResult processReadError(uint64_t now, const uint8_t* body, size_t length, SecureSocket& socket);
    PacketResult processWriteErrorAck(uint64_t now, const uint8_t* body, size_t length, SecureSocket& socket);

    // Manifest acceptance.
    PacketResult processManifest(uint64_t now);
    // The manifest worker has written its result (or its request ended).
    bool manifestWorkFinished() const;
    static RequestHandlerResult processManifestAsync(const std::shared_ptr<Manifest>& manifest,
                                                     const std::string& text, ManifestResult* result,
                                                     bool requireAuth, const AuthLocal& authLocal,
                                                     const AuthToken& authToken, ReceiverStaging* staging,
                                                     uint64_t instanceId);
    void initTransferInfo();

    const Clock* mClock;
    uint64_t mInstanceId;
    bool mAuthRequired;
    AuthLocal mAuthLocal;
    AuthToken mAuthToken;
    SimpleCommand mCancelFlag = SimpleCommand_Ping;
    ReceiverTransferId mId;
    std::string mIdString;
    State mState = State_Inactive;
    Mode mMode = ManifestMode;
    ManifestStream mManifestStream;
    ManifestRequest mManifestRequest;
    // Shared with the queued manifest work, and outlives the file stream
    // that points into it.
    std::shared_ptr<Manifest> mManifest;
    std::unique_ptr<ReceiverFileManager> mFileManager;
    uint8_t mVersion = ProtocolVersion_Current;
    TransferKey mTransferKey;
    SecureSocket::CipherData mCipherData;
    std::string mSessionPeerKey;
    uint32_t mSessionCipher = SecureSocket::CipherData().cipher;
    TransferInfo mTransferInfo;
    std::vector<BlockStreamHash> mBlockHashes;
    ReceiverStaging* mStaging;
    ReceiverRPC* mRPC;
    ReceiverRPC::RPCId mRPCId;
    RequestProcessor* mProcessor;
    std::shared_ptr<ReceiveLoopWake> mLoopWake;
    // Set by the manifest worker once it wrote its result, before the
    // request's own state changes; shared, since the work may outlive the
    // transfer.
    std::shared_ptr<std::atomic<bool>> mManifestWorkDone;
    // After a file list was accepted while its first file was not created
    // yet: until when the receive loop checks every few milliseconds
    // whether blocks are welcome, to say so at once; 0 when no such answer
    // is owed. Past the window the periodic acknowledgement says it.
    uint64_t mAnswerReadyUntil = 0;
    static constexpr uint64_t kAnswerReadyWindowMicroseconds = 1'000'000;
    static constexpr int64_t kAnswerReadyPollMs = 5;
    // Waiting for the file operations: their progress count when last
    // looked at, and when.
    uint64_t mLastProgressDone = 0;
    uint64_t mLastProgressCheckTime = 0;
    static constexpr uint64_t kProgressCheckMicroseconds = 20'000;
    // A pass of the receive loop came (a wake for finished file work among
    // the reasons) too soon after the last look: the next look is due when
    // the spacing has passed, not at the next half-second poll.
    bool mProgressCheckOwed = false;
    BlockRangeList mNewRanges;
    LRUBlockRangeList mAckedRanges;
    uint32_t mBlocksReceived = 0;
    uint32_t mTickBlocks = 0;
    uint64_t mTickTime = 0;
    double mRate = 0;
    uint64_t mLastDataTime = 0;
    uint64_t mIgnoredBlocks = 0;
    uint64_t mRepeatedBlocks = 0;
    Mutex mCheckpointMutex;
    uint32_t mCheckpointConfirmations = 0;
    uint32_t mCheckpointId = 0;
    bool mResumeNotSupported = false;
    bool mMergeDue = false;
    // The checkpoint whose flush was last asked for: a request repeated
    // while that flush runs is not flushed again.
    bool mCheckpointRequested = false;
    uint32_t mCheckpointRequestedId = 0;
    // Whether a wait for a remote command or the file operations asks
    // again now, and when it next does.
    bool pollDue(uint64_t t, uint64_t sinceReply);
    uint64_t nextPollTime() const;

    uint64_t mLastReplyTime = 0;
    // While waiting for a remote command or the file operations: when they
    // were last asked, so that the wait polls twice a second instead of at
    // every pass of the receive loop.
    uint64_t mLastPollTime = 0;
    uint64_t mLastPacketTime = 0;
    uint64_t mLastErrorTime = 0;
    AckError mErrorCode = AckError_Session;
    std::string mErrorMessage;
    uint64_t mErrorFileIndex = AckFileIndex_WholeTransfer;
    bool mErrorPending = false;
    ReceiverSource* mSource;

    // Older sessions of this transfer key that this one took over. A
    // same-instance resume starts from blocks they acknowledged, some
    // perhaps still in their write-cache lines: this session completes only
    // once every line they accepted is written and their files flushed.
    struct Predecessor {
        std::shared_ptr<ReceiverFileWriterInstance> writer;
        ReceiverFileWriter* fileWriter = nullptr;
        // The flush asked for once the lines are written; 0: none needed.
        uint64_t flushId = 0;
        bool flushAsked = false;
    };
    std::vector<Predecessor> mPredecessors;
    // A resume that holds every block waits one completion attempt, so that
    // the take-over that follows the manifest's acceptance has named the
    // older sessions first.
    bool mDeferCompletionOnce = false;
    void addPredecessor(const ReceiverTransfer& other);
    // 1: every predecessor settled; 0: still writing; -1: one failed to
    // write (this transfer is then in error 9).
    int settlePredecessors();
};

// A receiving transfer that has finished.
class CompletedReceiverTransfer {
public:
    explicit CompletedReceiverTransfer(ReceiverTransfer::TransferInfo info) : mInfo(std::move(info)) {}

    const ReceiverTransfer::TransferInfo& info() const { return mInfo; }

    // Complete, all received, no rate, a copy of the info; totalSize is
    // left as the caller set it.
    void getTransferState(ReceiverTransfer::TransferState* state, bool includeInfo) const;

private:
    ReceiverTransfer::TransferInfo mInfo;
};

// The 21 keys in their fixed order, credentials in clear.
q7::json::Writer& operator<<(q7::json::Writer& writer, const ReceiverTransfer::TransferInfo& info);
// The same keys with "token", a token user's "user" and "senderToken"
// sealed; empty values stay empty. A value that cannot be sealed is written
// empty, never in clear.
void writeStoredTransferInfo(q7::json::Writer& writer, const ReceiverTransfer::TransferInfo& info);
// Every key is required; either form reads.
void operator>>(const q7::JsonNode& node, ReceiverTransfer::TransferInfo& info);

// Monotonic times are written as wall-clock ones, converted by one
// EpochTime taken when the writer starts. A rate or progress that is not
// finite is written as 0.
q7::json::Writer& operator<<(q7::json::Writer& writer, const ReceiverTransfer::TransferState& state);
// The same with a given conversion.
void writeTransferState(q7::json::Writer& writer, const ReceiverTransfer::TransferState& state,
                        const EpochTime& epoch);

} // namespace kz
