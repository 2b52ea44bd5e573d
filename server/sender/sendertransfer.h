// One sending sub-transfer: the manifest stream and the file stream it sends
// to one receiver, how acknowledgements move them, its finalisation with the
// integrity check, its block bookkeeping and its checkpoint.
//
// A sub-transfer first sends its write manifest (u32 little-endian length,
// then the zlib-compressed text) as a stream of 256-byte blocks, then the
// blocks of its files, then asks the receiver to complete. The send engine
// gives it a session, a byte budget per call and every acknowledgement of
// that session; the sub-transfer never reads the socket and reads time only
// through its clock.
//
// WrittenBlockState records, for one stream, which blocks were sent at least
// once (everything below mCurrBlock), which the receiver acknowledged, which
// are still in flight and which the receiver confirmed as flushed at the last
// checkpoint. Its BlockIterator yields, for one sending pass, first the
// blocks whose copies are presumed lost, then blocks never sent before.
//
// The checkpoint is the JSON object a transfer record keeps per sub-transfer:
// the state, the last error and the file stream's counters and block state.
// Only blocks the receiver flushed survive a restart: they become the
// acknowledged set of the restored sub-transfer.
//
// Times are microseconds of the monotonic clock, always passed in by the
// caller so that the bookkeeping never reads a clock itself.
//
// Thread safety: none. A sub-transfer, its block states and iterators belong
// to the "sender" thread of its connection; checkpoints are written and read
// on that thread too.
#pragma once

#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/s3/filemanager.h"
#include "server/transfer/block.h"
#include "server/transfer/transferstate.h"
#include "server/transport/protocol.h"
#include "server/transport/secureconnection.h"

#include "arch/Clock.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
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

class FileMapper;
class S3Manager;
class SecureSocket;
class User;
struct SenderTransferTestAccess;

// The transfer flags of a sub-transfer.
enum TransferFlags : uint32_t {
    // Read the files' data (and parse the read manifest with the user's
    // checks); without it blocks go out unread, zero-filled.
    TransferFlag_FileData = 1,
    // Per-file read and write errors are reported per file instead of
    // failing the sub-transfer.
    TransferFlag_SkipFileErrors = 2,
};

class SenderTransfer {
public:
    enum State : uint32_t {
        State_Init = 0,
        State_SendingManifest = 1,
        State_WaitSendingManifest = 2,
        State_SendingFiles = 3,
        State_WaitSendingFiles = 4,
        State_WaitRPC = 5,
        State_Finalizing = 6,
        State_WaitFinalizing = 7,
        State_Complete = 8,
        State_Error = 9,
    };

    enum WriteManifestState : int {
        WriteManifest_Initial = 0,
        WriteManifest_Acknowledged = 1,
        WriteManifest_Resumed = 2,
    };

    class StreamData;

    enum AckOutcome : uint32_t {
        AckOutcome_Working = 0,
        AckOutcome_Processed = 1,
        AckOutcome_Ignored = 2,
        AckOutcome_Failed = 3,
        AckOutcome_Restart = 4,
    };

    enum StatsStream : uint32_t {
        StatsStream_Manifest = 0,
        StatsStream_Files = 1,
        StatsStream_Current = 2,
    };

    struct SendResult {
        int64_t status = 0;
        int32_t systemError = 0;
        uint32_t bytesSent = 0;
        uint32_t dataBytesSent = 0;
        uint64_t readMicroseconds = 0;
        uint64_t sendMicroseconds = 0;
    };

    struct AckResult {
        AckOutcome outcome = AckOutcome_Ignored;
        uint64_t blocksAcked = 0;
        bool checkpointConfirmed = false;
    };

    // An empty file packet goes out at most this often while the receiver
    // refuses new blocks, so that it keeps answering.
    static constexpr uint64_t kKeepAliveMicroseconds = 5'000'000;
    // Check-progress, write-error acknowledgements and each read error are
    // sent at most this often.
    static constexpr uint64_t kPollMicroseconds = 1'000'000;
    // Files-complete packets: the gap (in calls) doubles up to this.
    static constexpr uint32_t kMaxFinalizeInterval = 100;
    // A header-only packet needs more than this much budget.
    static constexpr uint32_t kHeaderOnlyBudget = 7;
    static constexpr uint8_t kInitialProtocolVersion = 6;

    class WrittenBlockState {
    public:
        // Sends within this long of an entry's opening join that entry.
        static constexpr uint64_t kHistoryGroupMicroseconds = 300'000;
        static constexpr uint64_t kMaxBaseTimeoutMicroseconds = 2'000'000;
        static constexpr uint64_t kNewBlocksExtraMicroseconds = 5'000'000;
        static constexpr uint64_t kTailShortExtraMicroseconds = 500'000;
        static constexpr uint64_t kTailLongExtraMicroseconds = 1'500'000;
        static constexpr uint64_t kForcedTimeoutMicroseconds = 2'000'000;
        static constexpr uint64_t kUnknownRoundTripMicroseconds = 2'000'000;
        // Checkpoint requests kept while their confirmations are awaited. A
        // receiver whose flush takes longer than the checkpoint interval
        // confirms a request only after the next one went out; keeping a
        // few lets that confirmation still count instead of no checkpoint
        // ever being confirmed. Beyond this the oldest is given up.
        static constexpr size_t kMaxPendingFlushes = 4;

        struct HistoryEntry {
            uint64_t time = 0;
            BlockRangeList blocks;
        };

        // One outstanding checkpoint request: its id (the packet timestamp)
        // and a copy of the acknowledged set when it was sent.
        struct PendingFlush {
            uint32_t timestamp = 0;
            BlockRangeList blocks;
        };

        class BlockIterator {
        public:
            uint32_t operator*() const { return mCurrBlock; }
            // Consumes the current block (records it as sent at mNow) and
            // moves to the next block to send.
            BlockIterator& operator++();
            bool isReplay() const { return mReplay; }
            bool done() const { return mDone; }

        private:
            friend class WrittenBlockState;
            BlockIterator(WrittenBlockState* state, uint64_t now, uint32_t currBlock, bool replay, bool done)
                : mState(state), mNow(now), mCurrBlock(currBlock), mReplay(replay), mDone(done) {}
            // Moves to the first block at or after start that is neither
            // acknowledged nor in flight; false when none is below the
            // state's mCurrBlock. With compaction, the acknowledged run
            // between the block just replayed and the found one is merged
            // into the in-flight ranges.
            bool findReplay(uint32_t start, bool compact, uint32_t consumed);
            void moveToNewBlocks();

            WrittenBlockState* mState;
            uint64_t mNow;
            uint32_t mCurrBlock;
            bool mReplay;
            bool mDone;
        };

        WrittenBlockState() = default;
        WrittenBlockState(const WrittenBlockState&) = delete;
        WrittenBlockState& operator=(const WrittenBlockState&) = delete;

        uint32_t totalBlocks() const { return mTotalBlocks; }
        uint32_t currBlock() const { return mCurrBlock; }
        const BlockRangeList& ackedBlocks() const { return mAckedBlocks; }
        uint32_t ackedBlockCount() const { return mAckedBlockCount; }
        const BlockRangeList& flushedBlocks() const { return mFlushedBlocks; }
        const BlockRangeList& blocksInFlight() const { return mBlocksInFlight; }
        const std::list<HistoryEntry>& history() const { return mHistory; }
        // Whether a checkpoint request is outstanding, and the id of the
        // newest one (0 when none is).
        bool pendingFlush() const { return !mPendingFlushes.empty(); }
        uint32_t pendingFlushTimestamp() const {
            return mPendingFlushes.empty() ? 0 : mPendingFlushes.back().timestamp;
        }
        size_t pendingFlushCount() const { return mPendingFlushes.size(); }
        bool allBlocksSent() const { return mCurrBlock >= mTotalBlocks; }
        bool areAllBlocksAcked() const { return mAckedBlockCount == mTotalBlocks; }

        void clear(uint32_t totalBlocks);
        void clearInFlightData();
        void setBlockRangeAcked(const BlockRange& range);
        void setAllBlocksAcked();
        void setAllBlocksFlushed();
        // Records a checkpoint request: the acknowledged set as it is now,
        // under the request's packet timestamp.
        void setPendingFlush(uint32_t timestamp);
        // A receiver's confirmation: true when timestamp names an
        // outstanding request, whose snapshot becomes the flushed set; that
        // request and every older one are then settled. Any other id (stale,
        // older than one confirmed, unknown) changes nothing.
        bool setPendingFlushConfirmed(uint32_t timestamp);
        void rewindAckedBlocksToLastFlush();
        void markRangeSent(uint64_t now, const BlockRange& range);
        void releaseRangesInFlight(uint64_t now, uint64_t roundTripMicroseconds, bool shortWait, bool force);
        // Releases everything sent more than two seconds before now, whatever
        // the round-trip time and whether new blocks remain.
        void forceReplays(uint64_t now);
        // roundTripMs < 0: unknown (taken as two seconds).
        BlockIterator blocksToSend(uint64_t now, double roundTripMs, bool shortWait);

        // Whether node is a readable block-state object.
        static bool deserializeTest(const q7::JsonNode& node);
        // The same, and it fits a stream of totalBlocks blocks: "blockCount"
        // equal to it, "currBlock" not above it, no flushed block at or
        // beyond it. A stored count that differs from the rebuilt stream
        // would end the transfer early or yield blocks that do not exist.
        static bool deserializeTest(const q7::JsonNode& node, uint32_t totalBlocks);

    private:
        friend class BlockIterator;
        friend struct SenderTransferTestAccess;
        friend void operator>>(const q7::JsonNode& node, WrittenBlockState& state);
        friend void operator>>(const q7::JsonNode& node, StreamData& data);
        friend q7::json::Writer& operator<<(q7::json::Writer& writer, const WrittenBlockState& state);
        friend void operator>>(const q7::JsonNode& node, SenderTransfer& transfer);

        // Takes a checkpoint's values; the acknowledged set becomes the
        // flushed one and everything in flight is forgotten.
        void restore(uint32_t totalBlocks, uint32_t currBlock, BlockRangeList flushed);

        uint32_t mTotalBlocks = 0;
        BlockRangeList mAckedBlocks;
        uint32_t mAckedBlockCount = 0;
        BlockRangeList mBlocksInFlight;
        BlockRangeList mFlushedBlocks;
        // Outstanding checkpoint requests, oldest first, at most
        // kMaxPendingFlushes.
        std::deque<PendingFlush> mPendingFlushes;
        std::list<HistoryEntry> mHistory;
        uint32_t mCurrBlock = 0;
    };

    class StreamData {
    public:
        StreamData() = default;
        StreamData(const StreamData&) = delete;
        StreamData& operator=(const StreamData&) = delete;

        // Detaches the stream, sizes the block state to 0 blocks, zeroes the
        // counters.
        void clear();
        // stream must not be null: clears, attaches it and sizes the block
        // state to its block count.
        void initStream(DataStream* stream);

        DataStream* stream() const { return mStream; }
        WrittenBlockState& blockState() { return mBlockState; }
        const WrittenBlockState& blockState() const { return mBlockState; }

        static bool deserializeTest(const q7::JsonNode& node);
        // As above, and the block state fits a stream of totalBlocks blocks.
        static bool deserializeTest(const q7::JsonNode& node, uint32_t totalBlocks);

        uint64_t resumeCount = 0;
        uint64_t packetsSent = 0;
        uint64_t packetsRecv = 0;
        uint64_t bytesSent = 0;
        uint64_t bytesRecv = 0;
        uint64_t blocksSent = 0;
        uint64_t blocksRetransmitted = 0;

    private:
        DataStream* mStream = nullptr;
        WrittenBlockState mBlockState;
    };

    // An empty sub-transfer (no manifests, no streams) for the bookkeeping
    // alone.
    SenderTransfer() = default;
    // Builds the manifests, the manifest stream and the file stream; on
    // failure the sub-transfer is in State_Error with the reason. fileMapper,
    // s3Manager and clock must outlive it.
    SenderTransfer(FileMapper* fileMapper, S3Manager* s3Manager, const ManifestMaker::ManifestSet& manifestSet,
                   uint32_t transferFlags, uint32_t checkpointFrequencySeconds, SecureMinCipher minCipher,
                   const boost::intrusive_ptr<User>& user, const Clock& clock = Clock::real());
    ~SenderTransfer();
    SenderTransfer(const SenderTransfer&) = delete;
    SenderTransfer& operator=(const SenderTransfer&) = delete;

    // Begins a session's sending (State_Init only). A sub-transfer that
    // holds acknowledged blocks but was not reinitialised since (a restored
    // checkpoint) is failed instead: its manifest would not tell the
    // receiver about the blocks it will not send.
    void startTransfer();
    // Sends what the state calls for, never more than budget bytes; nothing
    // once complete or failed. roundTripMs < 0: unknown.
    SendResult sendData(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                        uint64_t timeBase, uint32_t budget, double roundTripMs, bool shortWait);
    SendResult sendCheckReady(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                              uint64_t timeBase, uint32_t budget);
    SendResult sendFinalizing(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                              uint64_t timeBase, uint32_t budget);
    bool sendReadErrorPackets(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                              uint64_t timeBase);
    bool sendWriteErrorsAck(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                            uint64_t timeBase);
    // One datagram of the receiver for this session, header included.
    AckResult processAck(const uint8_t* data, size_t size);
    AckOutcome setErrorFromPacket(const uint8_t* data, size_t size);
    // Prepares a new session; nothing once complete or failed.
    void reinitTransfer();
    void setState(State state);
    void setFinalizing();
    void setError(const std::string& message);
    bool setupManifestStream(const std::string& text);
    // The manifest stream's bytes for a write manifest: its length (4 bytes,
    // little-endian), then zlib's one-shot compression of it at the default
    // level. False, blob unchanged, when zlib fails or the text is 4 GiB or
    // more.
    static bool encodeManifestStream(const std::string& text, std::vector<uint8_t>* blob);
    void releaseResources();
    void getStats(TransferStats* stats, StatsStream which) const;

    State getState() const { return mState; }
    bool isFinished() const { return mState == State_Complete || mState == State_Error; }
    bool hasError() const { return mState == State_Error; }
    const std::string& lastErrorMessage() const { return mLastErrorMessage; }
    uint32_t transferFlags() const { return mTransferFlags; }
    uint32_t checkpointFrequencySeconds() const { return mCheckpointFrequencySeconds; }
    uint64_t recvInstanceId() const { return mRecvInstanceId; }
    int writeManifestState() const { return mWriteManifestState; }
    void setCheckpointFrequencySeconds(uint32_t seconds) { mCheckpointFrequencySeconds = seconds; }
    const StreamData& fileStreamData() const { return mFileStreamData; }
    const StreamData& manifestStreamData() const { return mManifestStreamData; }
    uint8_t protocolVersion() const { return mProtocolVersion; }
    bool newBlocksAllowed() const { return mNewBlocksAllowed; }
    const ManifestMaker::ManifestSet& originalManifest() const { return mManifestSet; }
    const Manifest& getReadManifest() const { return mReadManifest; }
    const Manifest& getWriteManifest() const { return mWriteManifest; }
    SenderFileManager* fileManager() { return mFileManager.get(); }
    // The file manager's per-file error words and the read manifest's
    // overall file indexes; empty for a sub-transfer built without
    // manifests.
    std::vector<uint32_t> fileErrorList() const;
    std::vector<uint64_t> fileOverallIndexes() const;

    // Whether node is a readable checkpoint object.
    static bool deserializeTest(const q7::JsonNode& node);
    // As above, and its block state fits this sub-transfer's file stream.
    bool checkpointFits(const q7::JsonNode& node) const;

private:
    friend struct SenderTransferTestAccess;
    friend q7::json::Writer& operator<<(q7::json::Writer& writer, const SenderTransfer& transfer);
    friend void operator>>(const q7::JsonNode& node, SenderTransfer& transfer);

    uint64_t now() const { return mClock->nowUs(); }
    bool readErrorsRecorded() const;
    // Whether a file that is skipped for an error (read, changed, write)
    // has bytes in blocks first to last of the file stream.
    bool blocksHoldSkippedFile(uint64_t first, uint64_t last) const;
    SendResult sendBlocks(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                          uint64_t timeBase, uint32_t budget, double roundTripMs, bool shortWait);
    // One header-only packet of type; counts it on the current stream.
    SendResult sendHeaderOnly(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                              uint64_t timeBase, uint8_t type);
    AckResult processBlockAck(const uint8_t* data, size_t size, size_t headerSize, uint8_t type);
    AckResult processTransferComplete(const uint8_t* data, size_t size, size_t headerSize);
    // False: the session must restart.
    bool checkReceiverInstance(uint64_t instanceId);

    const Clock* mClock = &Clock::real();
    Manifest mReadManifest;
    Manifest mWriteManifest;
    uint32_t mTransferFlags = 0;
    SecureMinCipher mMinCipher = MinCipherEncrypted;
    State mState = State_Init;
    std::string mLastErrorMessage;
    uint64_t mRecvInstanceId = 0;
    uint32_t mCheckpointFrequencySeconds = 0;
    uint64_t mLastCheckpointTime = 0;
    bool mFinalizeAcked = false;
    ManifestMaker::ManifestSet mManifestSet;
    StreamData mFileStreamData;
    uint8_t mProtocolVersion = kInitialProtocolVersion;
    StreamData mManifestStreamData;
    StreamData* mCurrentStream = nullptr;
    MemoryStream mManifestStream;
    // Set once the manifest stream holds a compressed write manifest.
    bool mManifestStreamReady = false;
    std::unique_ptr<SenderFileManager> mFileManager;
    int mWriteManifestState = WriteManifest_Initial;
    bool mNewBlocksAllowed = true;
    uint64_t mLastKeepAliveTime = 0;
    uint64_t mLastCheckProgressTime = 0;
    uint64_t mLastWriteErrorsAckTime = 0;
    uint32_t mNextHashedBlock = 0;
    std::vector<BlockStreamHash> mBlockHashes;
    // Groups whose digest a transfer-complete acknowledgement in parts has
    // matched; the acknowledgement counts once every group has come.
    std::bitset<AckTransferComplete_MaxChecksums> mChecksumGroupsMatched;
    // Groups with a block sent again after its checksum was taken from its
    // first copy. A later copy of a skipped file's block is zeros, and one
    // read after a change holds the new bytes, while the receiver keeps
    // whichever copy reached it first: such a group may differ with
    // nothing wrong in what is delivered.
    std::bitset<AckTransferComplete_MaxChecksums> mResentGroups;
    uint32_t mFinalizeInterval = 1;
    uint32_t mFinalizeCountdown = 0;
};

q7::json::Writer& operator<<(q7::json::Writer& writer, const SenderTransfer::WrittenBlockState& state);
q7::json::Writer& operator<<(q7::json::Writer& writer, const SenderTransfer::StreamData& data);
q7::json::Writer& operator<<(q7::json::Writer& writer, const SenderTransfer& transfer);

// Failures are reported through the node ("Required key not found: ",
// "Failed to parse key: ", "not a mapping"). The values are read first and
// taken only at the end, so a read that throws changes nothing. A
// checkpoint that does not fit the sub-transfer's file stream is refused
// whole.
void operator>>(const q7::JsonNode& node, SenderTransfer::WrittenBlockState& state);
void operator>>(const q7::JsonNode& node, SenderTransfer::StreamData& data);
void operator>>(const q7::JsonNode& node, SenderTransfer& transfer);

} // namespace kz
