#include "server/sender/sendertransfer.h"

#include "apiclient/jsontext.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/s3/filemanager.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/user.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

namespace kz {

using Written = SenderTransfer::WrittenBlockState;

// ---------------------------------------------------------------------------
// Block bookkeeping

void Written::clear(uint32_t totalBlocks) {
    clearInFlightData();
    mAckedBlocks.clear();
    mFlushedBlocks.clear();
    mTotalBlocks = totalBlocks;
    mAckedBlockCount = 0;
    mCurrBlock = 0;
}

void Written::clearInFlightData() {
    mHistory.clear();
    mBlocksInFlight.clear();
    mPendingFlushes.clear();
}

void Written::setBlockRangeAcked(const BlockRange& range) {
    mAckedBlockCount += mAckedBlocks.addRange(range);
}

void Written::setAllBlocksAcked() {
    if (mTotalBlocks > 0) mAckedBlocks.addRange(0, mTotalBlocks - 1);
    mAckedBlockCount = mTotalBlocks;
}

void Written::setAllBlocksFlushed() {
    if (mTotalBlocks > 0) mFlushedBlocks.addRange(0, mTotalBlocks - 1);
    mPendingFlushes.clear();
}

void Written::setPendingFlush(uint32_t timestamp) {
    // The receiver flushes an id once: a request repeating an outstanding
    // id keeps that request's (smaller) snapshot, which is all the flush
    // can be known to cover.
    for (const PendingFlush& pending : mPendingFlushes) {
        if (pending.timestamp == timestamp) return;
    }
    if (mPendingFlushes.size() >= kMaxPendingFlushes) mPendingFlushes.pop_front();
    PendingFlush& pending = mPendingFlushes.emplace_back();
    pending.timestamp = timestamp;
    pending.blocks = mAckedBlocks;
}

bool Written::setPendingFlushConfirmed(uint32_t timestamp) {
    // Matched by position in the list, never by comparing ids: timestamps
    // wrap every 71 minutes, so a larger id need not be a newer request.
    auto found = std::find_if(mPendingFlushes.begin(), mPendingFlushes.end(),
                              [timestamp](const PendingFlush& pending) { return pending.timestamp == timestamp; });
    if (found == mPendingFlushes.end()) return false;
    mFlushedBlocks.swap(found->blocks);
    // The receiver confirms in request order, so older requests can no
    // longer be confirmed (and would only move the checkpoint back).
    mPendingFlushes.erase(mPendingFlushes.begin(), found + 1);
    Q7_INFO_DEBUG("Checkpoint confirmed.");
    return true;
}

void Written::rewindAckedBlocksToLastFlush() {
    clearInFlightData();
    mAckedBlocks.swap(mFlushedBlocks);
    mFlushedBlocks.clear();
    mAckedBlockCount = mAckedBlocks.calculateBlockCount();
}

void Written::markRangeSent(uint64_t now, const BlockRange& range) {
    Q7_ASSERT_MSG(range.startBlock <= range.endBlock, "range.startBlock <= range.endBlock");
    // A time before the newest entry's (a caller's clock read earlier) is
    // taken as belonging to that entry rather than opening an older one
    // behind it, which would break the oldest-first order of the history.
    if (!mHistory.empty() && (now <= mHistory.back().time || now - mHistory.back().time <= kHistoryGroupMicroseconds)) {
        mHistory.back().blocks.addRange(range);
    } else {
        HistoryEntry& entry = mHistory.emplace_back();
        entry.time = now;
        entry.blocks.addRange(range);
    }
    mBlocksInFlight.addRange(range);
}

void Written::releaseRangesInFlight(uint64_t now, uint64_t roundTripMicroseconds, bool shortWait, bool force) {
    uint64_t timeout = kForcedTimeoutMicroseconds;
    if (!force) {
        // Clamped first so that rtt + rtt / 2 cannot wrap; the cap is reached
        // long before the clamp matters.
        const uint64_t rtt = std::min(roundTripMicroseconds, kMaxBaseTimeoutMicroseconds);
        const uint64_t base = std::min(rtt + rtt / 2, kMaxBaseTimeoutMicroseconds);
        if (mCurrBlock < mTotalBlocks) timeout = base + kNewBlocksExtraMicroseconds;
        else timeout = base + (shortWait ? kTailShortExtraMicroseconds : kTailLongExtraMicroseconds);
    }
    while (!mHistory.empty()) {
        const HistoryEntry& oldest = mHistory.front();
        if (now <= oldest.time || now - oldest.time <= timeout) break;
        for (const BlockRange& range : oldest.blocks.getRanges()) mBlocksInFlight.removeRange(range);
        mHistory.pop_front();
    }
}

void Written::forceReplays(uint64_t now) {
    releaseRangesInFlight(now, 0, false, true);
}

Written::BlockIterator Written::blocksToSend(uint64_t now, double roundTripMs, bool shortWait) {
    uint64_t roundTrip = kUnknownRoundTripMicroseconds;
    // NaN counts as unknown; anything above the cap gives the same timeout.
    if (roundTripMs >= 0) {
        const double micros = roundTripMs * 1000.0;
        roundTrip = micros >= static_cast<double>(kMaxBaseTimeoutMicroseconds)
                        ? kMaxBaseTimeoutMicroseconds
                        : static_cast<uint64_t>(std::llround(micros));
    }
    releaseRangesInFlight(now, roundTrip, shortWait, false);
    BlockIterator it(this, now, mTotalBlocks, true, false);
    ++it;
    return it;
}

void Written::restore(uint32_t totalBlocks, uint32_t currBlock, BlockRangeList flushed) {
    clearInFlightData();
    mTotalBlocks = totalBlocks;
    mCurrBlock = currBlock;
    mFlushedBlocks.swap(flushed);
    mAckedBlocks = mFlushedBlocks;
    mAckedBlockCount = mAckedBlocks.calculateBlockCount();
}

void Written::BlockIterator::moveToNewBlocks() {
    mReplay = false;
    mCurrBlock = mState->mCurrBlock;
    mDone = mCurrBlock >= mState->mTotalBlocks;
}

bool Written::BlockIterator::findReplay(uint32_t start, bool compact, uint32_t consumed) {
    const uint32_t limit = mState->mCurrBlock;
    bool firstProbe = true;
    uint32_t s = start;
    while (s < limit) {
        const uint32_t r = mState->mAckedBlocks.nextMissingBlock(s);
        if (r >= limit) return false;
        const uint32_t e = mState->mBlocksInFlight.nextMissingBlock(r);
        if (e == r) {
            // Everything between the block just replayed and r is
            // acknowledged: marking the whole run as sent merges the
            // in-flight ranges around it instead of leaving a gap per
            // acknowledged run.
            if (compact && firstProbe && consumed != r - 1) mState->markRangeSent(mNow, BlockRange(consumed, r - 1));
            mCurrBlock = r;
            mReplay = true;
            return true;
        }
        s = e;
        firstProbe = false;
    }
    return false;
}

Written::BlockIterator& Written::BlockIterator::operator++() {
    if (mDone) return *this;
    const uint32_t total = mState->mTotalBlocks;
    if (mCurrBlock < total) {
        const uint32_t block = mCurrBlock;
        mState->markRangeSent(mNow, BlockRange(block, block));
        if (!mReplay) {
            Q7_ASSERT_MSG(mState->mCurrBlock == mCurrBlock, "mState->mCurrBlock == mCurrBlock");
            mState->mCurrBlock = block + 1;
            moveToNewBlocks();
            return *this;
        }
        if (!findReplay(block + 1, true, block)) moveToNewBlocks();
        return *this;
    }
    if (mReplay && findReplay(0, false, 0)) return *this;
    moveToNewBlocks();
    return *this;
}

// ---------------------------------------------------------------------------
// Streams

void SenderTransfer::StreamData::clear() {
    mStream = nullptr;
    mBlockState.clear(0);
    resumeCount = 0;
    packetsSent = 0;
    packetsRecv = 0;
    bytesSent = 0;
    bytesRecv = 0;
    blocksSent = 0;
    blocksRetransmitted = 0;
}

void SenderTransfer::StreamData::initStream(DataStream* inStream) {
    Q7_ASSERT_MSG(nullptr != inStream, "nullptr != inStream");
    clear();
    mStream = inStream;
    const uint64_t blockSize = inStream->blockSize();
    Q7_ASSERT(blockSize > 0);
    const uint64_t blocks = inStream->size() / blockSize + (inStream->size() % blockSize != 0 ? 1 : 0);
    Q7_ASSERT(blocks <= std::numeric_limits<uint32_t>::max());
    mBlockState.clear(static_cast<uint32_t>(blocks));
}

// ---------------------------------------------------------------------------
// Checkpoint: writing

namespace {

const char* const kStreamCounterKeys[] = {"resumeCount", "packetsSent", "packetsRecv", "bytesSent",
                                          "bytesRecv",   "blocksSent",  "blocksRetransmitted"};

const char* stateName(SenderTransfer::State state) {
    switch (state) {
    case SenderTransfer::State_Complete: return "complete";
    case SenderTransfer::State_Error: return "error";
    default: return "init";
    }
}

SenderTransfer::State stateFromString(const std::string& name) {
    if (name == "error") return SenderTransfer::State_Error;
    if (name == "complete") return SenderTransfer::State_Complete;
    return SenderTransfer::State_Init;
}

uint64_t* counterField(SenderTransfer::StreamData& data, size_t index) {
    uint64_t* const fields[] = {&data.resumeCount, &data.packetsSent,  &data.packetsRecv,        &data.bytesSent,
                                &data.bytesRecv,   &data.blocksSent,   &data.blocksRetransmitted};
    return fields[index];
}

uint64_t counterValue(const SenderTransfer::StreamData& data, size_t index) {
    return *counterField(const_cast<SenderTransfer::StreamData&>(data), index);
}

} // namespace

q7::json::Writer& operator<<(q7::json::Writer& writer, const SenderTransfer::WrittenBlockState& state) {
    writer.StartObject();
    writer.Key("blockCount");
    writer.Uint(state.mTotalBlocks);
    writer.Key("currBlock");
    writer.Uint(state.mCurrBlock);
    writer.Key("blocksFlushed");
    writer << state.mFlushedBlocks;
    writer.EndObject();
    return writer;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const SenderTransfer::StreamData& data) {
    writer.StartObject();
    for (size_t i = 0; i < std::size(kStreamCounterKeys); ++i) {
        writer.Key(kStreamCounterKeys[i]);
        writer.Uint64(counterValue(data, i));
    }
    writer.Key("blockState");
    writer << data.blockState();
    writer.EndObject();
    return writer;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const SenderTransfer& transfer) {
    writer.StartObject();
    writer.Key("state");
    writer.String(stateName(transfer.mState));
    tidewheel::jsontext::putMember(writer, "lastErrorMessage", transfer.mLastErrorMessage);
    writer.Key("fileStream");
    writer << transfer.mFileStreamData;
    writer.Key("fileErrorList");
    writer.StartArray();
    for (uint32_t word : transfer.fileErrorList()) writer.Uint(word);
    writer.EndArray();
    writer.Key("fileIndexList");
    writer.StartArray();
    for (uint64_t index : transfer.fileOverallIndexes()) writer.Uint64(index);
    writer.EndArray();
    writer.Key("transferFlags");
    writer.Uint(transfer.mTransferFlags);
    writer.Key("minCipher");
    writer.Uint(static_cast<uint32_t>(transfer.mMinCipher));
    writer.Key("checkpointFrequencySeconds");
    writer.Uint(transfer.mCheckpointFrequencySeconds);
    writer.Key("finalizeAcked");
    writer.Bool(transfer.mFinalizeAcked);
    writer.Key("recvInstanceId");
    writer.Uint64(transfer.mRecvInstanceId);
    writer.EndObject();
    return writer;
}

// ---------------------------------------------------------------------------
// Checkpoint: reading

namespace {

struct BlockStateValues {
    uint32_t totalBlocks = 0;
    uint32_t currBlock = 0;
    BlockRangeList flushed;
};

struct StreamValues {
    uint64_t counters[std::size(kStreamCounterKeys)] = {};
    BlockStateValues blockState;
};

// False (reported through the node) when node is not an object.
bool requireMapping(const q7::JsonNode& node) {
    if (node.type() == q7::JsonNode::Mapping) return true;
    node.throwException("not a mapping", q7::JsonNode::Runtime);
    return false;
}

bool readBlockState(const q7::JsonNode& node, BlockStateValues& out) {
    if (!requireMapping(node)) return false;
    node.requiredValue("blockCount", out.totalBlocks);
    node.requiredValue("currBlock", out.currBlock);
    node.requiredValue("blocksFlushed", out.flushed);
    return true;
}

bool readStream(const q7::JsonNode& node, StreamValues& out) {
    if (!requireMapping(node)) return false;
    for (size_t i = 0; i < std::size(kStreamCounterKeys); ++i) node.requiredValue(kStreamCounterKeys[i], out.counters[i]);
    const q7::JsonNode* blockState = node.find("blockState");
    if (!blockState) {
        node.throwException("Required key not found: blockState", q7::JsonNode::Runtime);
        return false;
    }
    return readBlockState(*blockState, out.blockState);
}

void applyStream(StreamValues& values, SenderTransfer::StreamData& data) {
    for (size_t i = 0; i < std::size(kStreamCounterKeys); ++i) *counterField(data, i) = values.counters[i];
}

// The state as the reader takes it: an integer 0..9 names a state, a larger
// one leaves the state as it is; a string names "error", "complete" or
// (anything else) the initial state.
bool readState(const q7::JsonNode& node, SenderTransfer::State& state) {
    return node.enumValue("state", SenderTransfer::State_Init, SenderTransfer::State_Error, state, &stateFromString);
}

// Whether a checkpoint's block state fits a stream of totalBlocks blocks.
bool fitsStream(const BlockStateValues& values, uint32_t totalBlocks) {
    if (values.totalBlocks != totalBlocks || values.currBlock > totalBlocks) return false;
    const BlockRangeList::Ranges& ranges = values.flushed.getRanges();
    return ranges.empty() || ranges.back().endBlock < totalBlocks;
}

bool throwsThroughout(const q7::JsonNode& node) {
    if (!node.useExceptions()) return false;
    for (const q7::JsonNode* element : node.elements())
        if (!throwsThroughout(*element)) return false;
    for (const auto& member : node.members())
        if (!throwsThroughout(*member.second)) return false;
    return true;
}

// Runs check over node when all of it throws on every error, else over a
// free-standing copy that does, so that whatever the caller's mode a failed
// conversion gives false. A file read at start-up throws throughout: its
// checkpoints are tested in place, without a copy of each.
template <typename Check>
bool testCopy(const q7::JsonNode& node, Check check) {
    try {
        if (throwsThroughout(node)) return check(node);
        q7::JsonNode copy(node);
        copy.setUseExceptions(true);
        return check(copy);
    } catch (const std::exception&) {
        return false;
    } catch (...) {
        return false;
    }
}

bool testBlockState(const q7::JsonNode& node, BlockStateValues& values) {
    if (node.type() != q7::JsonNode::Mapping) return false;
    if (!node.requiredKeys({"blockCount", "currBlock", "blocksFlushed"})) return false;
    node.requiredValue("blockCount", values.totalBlocks);
    node.requiredValue("currBlock", values.currBlock);
    // The list reader reports a bad list and leaves it empty; its own
    // result is the test.
    return values.flushed.deserialize(node["blocksFlushed"]);
}

bool testStream(const q7::JsonNode& node, BlockStateValues& values) {
    if (node.type() != q7::JsonNode::Mapping) return false;
    std::vector<std::string> keys(std::begin(kStreamCounterKeys), std::end(kStreamCounterKeys));
    keys.push_back("blockState");
    if (!node.requiredKeys(keys)) return false;
    uint64_t scratch = 0;
    for (const char* key : kStreamCounterKeys) node.requiredValue(key, scratch);
    return testBlockState(node["blockState"], values);
}

bool testTransfer(const q7::JsonNode& node, BlockStateValues& values) {
    if (node.type() != q7::JsonNode::Mapping) return false;
    if (!node.requiredKeys({"fileStream", "state", "lastErrorMessage"})) return false;
    const q7::JsonNode& state = node["state"];
    if (!state.isScalar()) return false;
    switch (state.scalarTag()) {
    case q7::JsonNode::Integer:
        // A negative number names no state either.
        if (state.intValue() < 0 || state.intValue() > SenderTransfer::State_Error) return false;
        break;
    case q7::JsonNode::UnsignedInteger:
        if (state.uintValue() > SenderTransfer::State_Error) return false;
        break;
    case q7::JsonNode::String: break;
    default: return false;
    }
    std::string message;
    node.requiredValue("lastErrorMessage", message);
    return testStream(node["fileStream"], values);
}

} // namespace

void operator>>(const q7::JsonNode& node, SenderTransfer::WrittenBlockState& state) {
    BlockStateValues values;
    if (!readBlockState(node, values)) return;
    state.restore(values.totalBlocks, values.currBlock, std::move(values.flushed));
}

void operator>>(const q7::JsonNode& node, SenderTransfer::StreamData& data) {
    StreamValues values;
    if (!readStream(node, values)) return;
    applyStream(values, data);
    data.blockState().restore(values.blockState.totalBlocks, values.blockState.currBlock,
                              std::move(values.blockState.flushed));
}

void operator>>(const q7::JsonNode& node, SenderTransfer& transfer) {
    if (!requireMapping(node)) return;
    SenderTransfer::State state = transfer.mState;
    readState(node, state);
    std::string message;
    node.requiredValue("lastErrorMessage", message);
    const q7::JsonNode* fileStream = node.find("fileStream");
    if (!fileStream) {
        node.throwException("Required key not found: fileStream", q7::JsonNode::Runtime);
        return;
    }
    StreamValues stream;
    if (!readStream(*fileStream, stream)) return;
    if (!fitsStream(stream.blockState, transfer.mFileStreamData.blockState().totalBlocks())) {
        node.throwException("Checkpoint does not match the file stream.", q7::JsonNode::Runtime);
        return;
    }

    transfer.mState = state;
    transfer.mLastErrorMessage = std::move(message);
    applyStream(stream, transfer.mFileStreamData);
    transfer.mFileStreamData.blockState().restore(stream.blockState.totalBlocks, stream.blockState.currBlock,
                                                  std::move(stream.blockState.flushed));
    // The next session starts over with the receiver: the write manifest is
    // sent as it was first made, and no receiver instance is known yet.
    transfer.mWriteManifestState = SenderTransfer::WriteManifest_Initial;
    transfer.mRecvInstanceId = 0;
}

bool Written::deserializeTest(const q7::JsonNode& node) {
    return testCopy(node, [](const q7::JsonNode& copy) {
        BlockStateValues values;
        return testBlockState(copy, values);
    });
}

bool Written::deserializeTest(const q7::JsonNode& node, uint32_t totalBlocks) {
    return testCopy(node, [totalBlocks](const q7::JsonNode& copy) {
        BlockStateValues values;
        return testBlockState(copy, values) && fitsStream(values, totalBlocks);
    });
}

bool SenderTransfer::StreamData::deserializeTest(const q7::JsonNode& node) {
    return testCopy(node, [](const q7::JsonNode& copy) {
        BlockStateValues values;
        return testStream(copy, values);
    });
}

bool SenderTransfer::StreamData::deserializeTest(const q7::JsonNode& node, uint32_t totalBlocks) {
    return testCopy(node, [totalBlocks](const q7::JsonNode& copy) {
        BlockStateValues values;
        return testStream(copy, values) && fitsStream(values, totalBlocks);
    });
}

bool SenderTransfer::deserializeTest(const q7::JsonNode& node) {
    return testCopy(node, [](const q7::JsonNode& copy) {
        BlockStateValues values;
        return testTransfer(copy, values);
    });
}

bool SenderTransfer::checkpointFits(const q7::JsonNode& node) const {
    const uint32_t totalBlocks = mFileStreamData.blockState().totalBlocks();
    return testCopy(node, [totalBlocks](const q7::JsonNode& copy) {
        BlockStateValues values;
        return testTransfer(copy, values) && fitsStream(values, totalBlocks);
    });
}


// ---------------------------------------------------------------------------
// The sub-transfer: construction and state

namespace {

uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t load16(const uint8_t* p) {
    return uint16_t(p[0] | (uint16_t(p[1]) << 8));
}

uint64_t load64(const uint8_t* p) {
    return uint64_t(load32(p)) | (uint64_t(load32(p + 4)) << 32);
}

// Room for the largest datagram the socket takes.
constexpr size_t kPacketBufferBytes = 1500;

void logUnknownResponse(int row, int type) {
    switch (row) {
    case 0: Q7_ERROR("Unknown response to a manifest command [%d]. Closing session.", type); break;
    case 1: Q7_ERROR("Unknown response to a file command [%d]. Closing session.", type); break;
    case 2: Q7_ERROR("Unknown response to an RPC command [%d]. Closing session.", type); break;
    default: Q7_ERROR("Unknown response to a finalize command [%d]. Closing session.", type); break;
    }
}

} // namespace

SenderTransfer::SenderTransfer(FileMapper* fileMapper, S3Manager* s3Manager,
                               const ManifestMaker::ManifestSet& manifestSet, uint32_t transferFlags,
                               uint32_t checkpointFrequencySeconds, SecureMinCipher minCipher,
                               const boost::intrusive_ptr<User>& user, const Clock& clock)
    : mClock(&clock),
      mTransferFlags(transferFlags),
      mMinCipher(MinCipherEncrypted),
      mCheckpointFrequencySeconds(checkpointFrequencySeconds),
      mManifestSet(manifestSet) {
    const uint32_t readStatus = (transferFlags & TransferFlag_FileData)
                                    ? mReadManifest.initWithUser(manifestSet.readManifest, user)
                                    : mReadManifest.initNoChecks(manifestSet.readManifest, user);
    if (readStatus != 0) {
        setError(mReadManifest.lastErrorMessage());
        return;
    }
    if (mWriteManifest.initNoChecks(manifestSet.writeManifest, nullptr) != 0) {
        setError(mWriteManifest.lastErrorMessage());
        return;
    }
    // The manifest stream is compressed when a session first needs it
    // (startTransfer, reinitTransfer), not here: a restored record that is
    // finished never sends it, and every queued one makes it again for its
    // session.
    mFileManager = std::make_unique<SenderFileManager>(fileMapper, s3Manager,
                                                       (transferFlags & TransferFlag_SkipFileErrors) != 0);
    const DataStream::RetVal status = mFileManager->setManifest(&mReadManifest);
    if (status.code != DataStream::Success) {
        setError(DataStream::errorToMesssage(status.code));
        return;
    }
    mFileStreamData.initStream(mFileManager.get());
    mMinCipher = minCipher;
}

SenderTransfer::~SenderTransfer() {
    // The streams only point at the manifest stream and the file manager.
    mCurrentStream = nullptr;
}

namespace {

// One deflate state per thread, reset between manifests: setting one up
// allocates and clears about 270 KB, which dominated building a sub-transfer
// (a start-up restoring thousands of records builds one each). A reset
// stream with the same parameters as compress() writes the same bytes.
class ManifestDeflater {
public:
    ManifestDeflater() { mReady = deflateInit(&mStream, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~ManifestDeflater() {
        if (mReady) deflateEnd(&mStream);
    }
    ManifestDeflater(const ManifestDeflater&) = delete;
    ManifestDeflater& operator=(const ManifestDeflater&) = delete;

    // Compresses size bytes into out (capacity *outSize, at least
    // compressBound(size)); *outSize becomes the compressed length. Fed in
    // the pieces compress() uses, since one call takes at most 4 GiB.
    bool compress(const uint8_t* data, uLong size, uint8_t* out, uLongf* outSize) {
        if (!mReady || deflateReset(&mStream) != Z_OK) return false;
        constexpr uInt kMaxPiece = std::numeric_limits<uInt>::max();
        uLong inLeft = size;
        uLong outLeft = *outSize;
        mStream.next_in = const_cast<Bytef*>(data);
        mStream.avail_in = 0;
        mStream.next_out = out;
        mStream.avail_out = 0;
        int status = Z_OK;
        do {
            if (mStream.avail_out == 0) {
                mStream.avail_out = outLeft > kMaxPiece ? kMaxPiece : static_cast<uInt>(outLeft);
                outLeft -= mStream.avail_out;
            }
            if (mStream.avail_in == 0) {
                mStream.avail_in = inLeft > kMaxPiece ? kMaxPiece : static_cast<uInt>(inLeft);
                inLeft -= mStream.avail_in;
            }
            status = deflate(&mStream, inLeft != 0 ? Z_NO_FLUSH : Z_FINISH);
        } while (status == Z_OK);
        if (status != Z_STREAM_END) return false;
        *outSize = mStream.total_out;
        return true;
    }

private:
    z_stream mStream{};
    bool mReady = false;
};

} // namespace

bool SenderTransfer::encodeManifestStream(const std::string& text, std::vector<uint8_t>* blob) {
    if (text.size() > std::numeric_limits<uint32_t>::max()) return false;
    uLongf compressedLength = compressBound(static_cast<uLong>(text.size()));
    std::vector<uint8_t> out(compressedLength + 4);
    const uint32_t length = static_cast<uint32_t>(text.size());
    for (size_t i = 0; i < 4; ++i) out[i] = uint8_t(length >> (8 * i));
    thread_local ManifestDeflater deflater;
    if (!deflater.compress(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uLong>(text.size()),
                           out.data() + 4, &compressedLength))
        return false;
    out.resize(compressedLength + 4);
    blob->swap(out);
    return true;
}

bool SenderTransfer::setupManifestStream(const std::string& text) {
    std::vector<uint8_t> blob;
    if (!encodeManifestStream(text, &blob) || !mManifestStream.initFromBlob(blob.data(), blob.size())) {
        setError("Failed to create write manifest.");
        return false;
    }
    mManifestStreamReady = true;
    return true;
}

void SenderTransfer::releaseResources() {
    if (mFileManager) mFileManager->closeResources();
}

void SenderTransfer::setError(const std::string& message) {
    mLastErrorMessage = message;
    releaseResources();
    setState(State_Error);
}

void SenderTransfer::setState(State state) {
    if (state == mState) return;
    const State from = mState;
    switch (state) {
    case State_Init:
        if (from == State_Error || from == State_Complete)
            Q7_ERROR_DEBUG("%s", "State_Error != mState && State_Complete != mState");
        break;
    case State_SendingManifest:
        if (from != State_Init && from != State_WaitSendingManifest)
            Q7_ERROR_DEBUG("%s", "State_Init == mState || State_WaitSendingManifest == mState");
        if (from != State_WaitSendingManifest) Q7_INFO_DEBUG("Switching to sending manifest state.");
        break;
    case State_WaitSendingManifest:
        if (from != State_SendingManifest) Q7_ERROR_DEBUG("%s", "State_SendingManifest == mState");
        break;
    case State_SendingFiles:
        if (from != State_SendingManifest && from != State_WaitSendingFiles)
            Q7_ERROR_DEBUG("%s", "State_SendingManifest == mState || State_WaitSendingFiles == mState");
        if (from != State_WaitSendingFiles) {
            if (&mFileStreamData != mCurrentStream) Q7_ERROR_DEBUG("%s", "&mFileStreamData == mCurrentStream");
            mManifestStreamData.blockState().clearInFlightData();
            Q7_INFO_DEBUG("Switching to sending files state.");
        }
        break;
    case State_WaitSendingFiles:
        if (from != State_SendingFiles) Q7_ERROR_DEBUG("%s", "State_SendingFiles == mState");
        break;
    case State_WaitRPC:
        if (from != State_SendingManifest) Q7_ERROR_DEBUG("%s", "State_SendingManifest == mState");
        Q7_INFO_DEBUG("Switching to waiting for RPC completion state.");
        break;
    case State_Finalizing:
        if (from != State_SendingFiles && from != State_WaitRPC && from != State_WaitFinalizing)
            Q7_ERROR_DEBUG("%s",
                           "State_SendingFiles == mState || State_WaitRPC == mState || State_WaitFinalizing == mState");
        if (from != State_WaitFinalizing) Q7_INFO_DEBUG("Switching to finalizing state.");
        break;
    case State_WaitFinalizing:
        if (from != State_Finalizing) Q7_ERROR_DEBUG("%s", "State_Finalizing == mState");
        break;
    case State_Complete:
        if (from != State_Finalizing) Q7_ERROR_DEBUG("%s", "State_Finalizing == mState");
        mFileStreamData.blockState().clearInFlightData();
        Q7_INFO_DEBUG("Switching to completed state.");
        break;
    case State_Error:
        mFileStreamData.blockState().clearInFlightData();
        mManifestStreamData.blockState().clearInFlightData();
        Q7_INFO_DEBUG("Switching to error state.");
        break;
    }
    mState = state;
}

void SenderTransfer::setFinalizing() {
    if (mState == State_Finalizing) return;
    releaseResources();
    mFinalizeAcked = false;
    mChecksumGroupsMatched.reset();
    mFinalizeInterval = 1;
    mFinalizeCountdown = 0;
    setState(State_Finalizing);
}

void SenderTransfer::startTransfer() {
    Q7_ASSERT_MSG(State_Init == mState, "State_Init == mState");
    mCurrentStream = &mManifestStreamData;
    // Blocks held as acknowledged (a restored checkpoint's flushed blocks)
    // are never sent again, so the manifest of this session must name them;
    // only reinitTransfer writes that manifest. Sent as first made, the
    // receiver would start the files afresh and keep zeros where those
    // blocks belong, and the transfer would end complete all the same.
    const WrittenBlockState& files = mFileStreamData.blockState();
    if (mWriteManifestState == WriteManifest_Initial &&
        (!files.ackedBlocks().empty() || !files.flushedBlocks().empty())) {
        setError("Internal error: a restored transfer was started without being reinitialised.");
        return;
    }
    if (!mManifestStreamReady) {
        if (!setupManifestStream(mManifestSet.writeManifest)) return;
        mManifestStreamData.initStream(&mManifestStream);
    }
    setState(State_SendingManifest);
    mNewBlocksAllowed = true;
    const uint64_t t = now();
    mLastCheckpointTime = t;
    mLastKeepAliveTime = t;
    mLastCheckProgressTime = t;
}

void SenderTransfer::reinitTransfer() {
    if (mState == State_Complete || mState == State_Error) return;
    mNewBlocksAllowed = true;
    releaseResources();
    mManifestStreamData.blockState().clearInFlightData();
    mFileStreamData.blockState().clearInFlightData();
    mNextHashedBlock = 0;
    mLastCheckpointTime = now();
    mBlockHashes.clear();
    mChecksumGroupsMatched.reset();
    mResentGroups.reset();

    // Whenever the receiver may hold blocks of this sub-transfer (it
    // acknowledged them, or a restored checkpoint says they were flushed),
    // the write manifest tells it which, whatever this session's own
    // history: sent unchanged, a restored sub-transfer would count its
    // flushed blocks as delivered while a receiver that re-creates the files
    // never gets them again.
    const WrittenBlockState& files = mFileStreamData.blockState();
    if (files.ackedBlocks().empty() && files.flushedBlocks().empty()) {
        if (!setupManifestStream(mManifestSet.writeManifest)) return;
        mWriteManifestState = WriteManifest_Initial;
    } else {
        std::string text;
        if (!ManifestMaker::addInitialBlockRanges(&text, mManifestSet.writeManifest, mRecvInstanceId,
                                                  files.ackedBlocks(), files.flushedBlocks())) {
            setError("Failed to create write manifest.");
            return;
        }
        if (!setupManifestStream(text)) return;
        mWriteManifestState = WriteManifest_Resumed;
    }
    mLastErrorMessage.clear();
    mCurrentStream = nullptr;
    mManifestStreamData.initStream(&mManifestStream);
    setState(State_Init);
}

std::vector<uint32_t> SenderTransfer::fileErrorList() const {
    if (!mFileManager) return {};
    std::lock_guard<Mutex> lock(mFileManager->mutex());
    const std::vector<int32_t>& words = mFileManager->fileErrorList();
    return std::vector<uint32_t>(words.begin(), words.end());
}

std::vector<uint64_t> SenderTransfer::fileOverallIndexes() const {
    if (!mFileManager) return {};
    return mReadManifest.fileOverallIndexes();
}

bool SenderTransfer::readErrorsRecorded() const {
    if (!mFileManager) return false;
    std::lock_guard<Mutex> lock(mFileManager->mutex());
    return !mFileManager->readErrors().empty();
}

bool SenderTransfer::blocksHoldSkippedFile(uint64_t first, uint64_t last) const {
    if (!mFileManager || !(mTransferFlags & TransferFlag_SkipFileErrors)) return false;
    const auto& files = mReadManifest.fileDataList();
    const uint64_t blockSize = mFileManager->blockSize();
    const uint64_t streamSize = mFileManager->size();
    std::lock_guard<Mutex> lock(mFileManager->mutex());
    const std::vector<int32_t>& words = mFileManager->fileErrorList();
    for (size_t k = 0; k < words.size() && k < files.size(); ++k) {
        if ((words[k] & FileManager::FileErrorMask) == 0) continue;
        const Manifest::FileData& file = files[k];
        const uint64_t begin = file.streamPosition;
        const uint64_t end = std::min(file.streamPosition + (file.size - file.startOffset), streamSize);
        if (end > begin && begin / blockSize <= last && (end - 1) / blockSize >= first) return true;
    }
    return false;
}

void SenderTransfer::getStats(TransferStats* stats, StatsStream which) const {
    if (stats == nullptr) return;
    const StreamData* data = &mFileStreamData;
    if (which == StatsStream_Manifest) data = &mManifestStreamData;
    else if (which == StatsStream_Current && mCurrentStream != nullptr) data = mCurrentStream;
    if (const DataStream* stream = data->stream()) {
        stats->totalBlocks = stream->blockCount();
        stats->totalBytes = stream->size();
    }
    stats->blocksSent = data->blocksSent;
    stats->blocksAcked = data->blockState().ackedBlockCount();
    stats->blocksRetransmitted = data->blocksRetransmitted;
    stats->bytesSent = data->bytesSent;
    stats->bytesRecv = data->bytesRecv;
    stats->packetsSent = data->packetsSent;
    stats->packetsRecv = data->packetsRecv;
}

// ---------------------------------------------------------------------------
// Sending

SenderTransfer::SendResult SenderTransfer::sendData(SecureSocket& socket, const std::string& peerPublicKey,
                                                    uint16_t sessionId, uint64_t timeBase, uint32_t budget,
                                                    double roundTripMs, bool shortWait) {
    Q7_ASSERT_MSG(nullptr != mCurrentStream, "nullptr != mCurrentStream");
    switch (mState) {
    case State_SendingManifest:
        return sendBlocks(socket, peerPublicKey, sessionId, timeBase, budget, roundTripMs, shortWait);
    case State_WaitSendingManifest:
    case State_WaitRPC: return sendCheckReady(socket, peerPublicKey, sessionId, timeBase, budget);
    case State_SendingFiles:
        sendReadErrorPackets(socket, peerPublicKey, sessionId, timeBase);
        sendWriteErrorsAck(socket, peerPublicKey, sessionId, timeBase);
        return sendBlocks(socket, peerPublicKey, sessionId, timeBase, budget, roundTripMs, shortWait);
    case State_WaitSendingFiles:
    case State_WaitFinalizing:
        sendReadErrorPackets(socket, peerPublicKey, sessionId, timeBase);
        sendWriteErrorsAck(socket, peerPublicKey, sessionId, timeBase);
        return sendCheckReady(socket, peerPublicKey, sessionId, timeBase, budget);
    case State_Finalizing:
        sendReadErrorPackets(socket, peerPublicKey, sessionId, timeBase);
        sendWriteErrorsAck(socket, peerPublicKey, sessionId, timeBase);
        return sendFinalizing(socket, peerPublicKey, sessionId, timeBase, budget);
    case State_Complete:
    case State_Error:
        // Nothing more to send; a sub-transfer refused at its start gets
        // here from the send engine's next call.
        return {};
    default: Q7_ASSERT_MSG(false, "State_SendingManifest <= mState && State_WaitFinalizing >= mState");
    }
    return {};
}

SenderTransfer::SendResult SenderTransfer::sendBlocks(SecureSocket& socket, const std::string& peerPublicKey,
                                                      uint16_t sessionId, uint64_t timeBase, uint32_t budget,
                                                      double roundTripMs, bool shortWait) {
    SendResult result;
    StreamData& current = *mCurrentStream;
    WrittenBlockState& blocks = current.blockState();
    DataStream* stream = current.stream();
    if (blocks.areAllBlocksAcked()) {
        Q7_ERROR_DEBUG("Internal error: tried to send data on a completed stream.");
        return result;
    }
    const bool manifest = mState == State_SendingManifest;
    const bool readData = manifest || (mTransferFlags & TransferFlag_FileData) != 0;
    uint64_t t = now();
    bool checkpointDue = !manifest && (mReadManifest.flags() & 1) == 0 && mCheckpointFrequencySeconds != 0 &&
                         t - mLastCheckpointTime >= uint64_t(mCheckpointFrequencySeconds) * 1'000'000;

    const bool replaysOnly = !mNewBlocksAllowed;
    WrittenBlockState::BlockIterator it = blocks.blocksToSend(t, roundTripMs, shortWait || replaysOnly);
    const size_t maxPacket = socket.maxPacketSize();
    const size_t limit = std::min(packetLimit(maxPacket, socket.sendOverhead()), kPacketBufferBytes);
    if (maxPacket > budget) return result;

    const size_t fixedPart = manifest ? ManifestPacket_EntriesOffset : FilePacket_EntriesOffset;
    const uint64_t streamSize = stream->size();
    const uint32_t blockSize = stream->blockSize();
    uint8_t ownPacket[kPacketBufferBytes];
    const BlockRangeList& acked = blocks.ackedBlocks();
    uint64_t bytesSoFar = 0;
    bool first = true;
    // Worked out at the first block hashed.
    uint32_t blocksPerChecksum = 0;
    // One clock reading ends a packet's send and starts the next one's fill,
    // and one ends the fill, stamps the packet and starts its send.
    uint64_t fillStart = now();

    while (!it.done()) {
        // A socket in clear lets the packet be built where it waits to
        // leave: the blocks are read straight into it, with no copy after.
        uint8_t* packet = socket.nextSendBuffer();
        if (packet == nullptr) packet = ownPacket;
        size_t length = fixedPart;
        uint32_t entries = 0;
        uint32_t replays = 0;
        uint32_t dataBytes = 0;
        bool refusedNew = false;
        while (!it.done()) {
            const uint32_t block = *it;
            if (replaysOnly && !it.isReplay()) {
                refusedNew = true;
                break;
            }
            const uint32_t dataLength = blockEntryDataLength(block, streamSize, blockSize);
            if (length + BlockEntry_HeaderSize + dataLength > limit) break;
            uint8_t* entry = packet + length;
            for (size_t i = 0; i < 4; ++i) entry[i] = uint8_t(block >> (8 * i));
            uint8_t* data = entry + BlockEntry_HeaderSize;
            if (readData) {
                uint32_t got = dataLength;
                const DataStream::RetVal status = stream->readBlock(block, data, &got, acked, it.isReplay());
                if (status.code != DataStream::Success && status.code != DataStream::DataNotReady) {
                    setError(stream->makeErrorMessage(status));
                    break;
                }
            } else {
                // The packet buffer still holds an earlier packet's bytes:
                // unread data goes out as zeros, never as another block's.
                std::memset(data, 0, dataLength);
            }
            if (mState == State_SendingFiles && block >= mNextHashedBlock && !mBlockHashes.empty()) {
                // The slot as ackTransferCompleteChecksumIndex() gives it,
                // without working out the slot width again for every block.
                if (blocksPerChecksum == 0)
                    blocksPerChecksum = ackTransferCompleteBlocksPerChecksum(blocks.totalBlocks());
                const uint32_t slot = blocksPerChecksum == 0 ? 0 : block / blocksPerChecksum;
                if (slot < mBlockHashes.size()) mBlockHashes[slot].update(block, data, dataLength);
                mNextHashedBlock = block + 1;
            } else if (mState == State_SendingFiles && !mBlockHashes.empty()) {
                const uint32_t slot = ackTransferCompleteChecksumIndex(block, blocks.totalBlocks());
                if (slot < mResentGroups.size()) mResentGroups.set(slot);
            }
            length += BlockEntry_HeaderSize + dataLength;
            dataBytes += dataLength;
            ++entries;
            if (it.isReplay()) ++replays;
            ++it;
        }
        t = now();
        if (!manifest && (mTransferFlags & TransferFlag_FileData)) result.readMicroseconds += t - fillStart;
        if (mState == State_Error) break;

        if (entries == 0) {
            if (!(refusedNew && first && t - mLastKeepAliveTime > kKeepAliveMicroseconds)) break;
        }
        SendHeader header;
        header.setVersion(mProtocolVersion);
        header.setPacketType(manifest ? SendPacket_Manifest : SendPacket_Files);
        const bool requestCheckpoint = checkpointDue && entries > 0;
        header.setFlag(SendFlag_CheckpointRequest, requestCheckpoint);
        header.setSessionId(sessionId);
        header.setTimestamp(static_cast<uint32_t>(t - timeBase));
        std::memcpy(packet, header.data(), SendHeader::kSize);
        if (manifest) {
            const uint32_t size = static_cast<uint32_t>(streamSize);
            for (size_t i = 0; i < 4; ++i) packet[8 + i] = uint8_t(size >> (8 * i));
        }
        const int64_t sent = socket.send(packet, length, peerPublicKey, mMinCipher);
        fillStart = now();
        result.sendMicroseconds += fillStart - t;
        if (sent < 0) {
            result.status = sent;
            if (sent == -1) result.systemError = errno;
            break;
        }
        result.bytesSent += static_cast<uint32_t>(length);
        bytesSoFar += length;
        first = false;
        if (entries == 0) {
            mLastKeepAliveTime = t;
            break;
        }
        if (requestCheckpoint) {
            blocks.setPendingFlush(header.timestamp());
            mLastCheckpointTime = t;
            checkpointDue = false;
            Q7_INFO_DEBUG("Checkpoint requested.");
        }
        current.packetsSent += 1;
        current.bytesSent += length;
        current.blocksSent += entries;
        current.blocksRetransmitted += replays;
        if (mState == State_SendingFiles) result.dataBytesSent += dataBytes;
        if (replaysOnly && (it.done() || !it.isReplay())) break;
        if (maxPacket + bytesSoFar > budget) break;
    }

    if (mState == State_SendingFiles && (mTransferFlags & TransferFlag_FileData) && !blocks.allBlocksSent() &&
        mFileManager) {
        mFileManager->prefetchNext(blocks.currBlock(), blocks.ackedBlocks());
    }
    return result;
}

SenderTransfer::SendResult SenderTransfer::sendHeaderOnly(SecureSocket& socket, const std::string& peerPublicKey,
                                                          uint16_t sessionId, uint64_t timeBase, uint8_t type) {
    SendResult result;
    SendHeader header;
    header.setVersion(mProtocolVersion);
    header.setPacketType(SendPacketType(type));
    header.setSessionId(sessionId);
    const uint64_t t = now();
    header.setTimestamp(static_cast<uint32_t>(t - timeBase));
    const int64_t sent = socket.send(header.data(), SendHeader::kSize, peerPublicKey, mMinCipher);
    result.sendMicroseconds = now() - t;
    if (sent < 0) {
        result.status = sent;
        if (sent == -1) result.systemError = errno;
        return result;
    }
    result.bytesSent = SendHeader::kSize;
    if (mCurrentStream) {
        mCurrentStream->packetsSent += 1;
        mCurrentStream->bytesSent += SendHeader::kSize;
    }
    return result;
}

SenderTransfer::SendResult SenderTransfer::sendCheckReady(SecureSocket& socket, const std::string& peerPublicKey,
                                                          uint16_t sessionId, uint64_t timeBase, uint32_t budget) {
    Q7_ASSERT_MSG(mState == State_WaitSendingManifest || mState == State_WaitSendingFiles ||
                      mState == State_WaitRPC || mState == State_WaitFinalizing,
                  "State_WaitSendingManifest == mState || State_WaitSendingFiles == mState || "
                  "State_WaitRPC == mState || State_WaitFinalizing == mState");
    const uint64_t t = now();
    if (t - mLastCheckProgressTime <= kPollMicroseconds || budget <= kHeaderOnlyBudget) return {};
    SendResult result = sendHeaderOnly(socket, peerPublicKey, sessionId, timeBase, SendPacket_CheckProgress);
    if (result.status >= 0) mLastCheckProgressTime = t;
    return result;
}

SenderTransfer::SendResult SenderTransfer::sendFinalizing(SecureSocket& socket, const std::string& peerPublicKey,
                                                          uint16_t sessionId, uint64_t timeBase, uint32_t budget) {
    Q7_ASSERT_MSG(State_Finalizing == mState, "State_Finalizing == mState");
    if (mFinalizeAcked) {
        if (budget <= kHeaderOnlyBudget) return {};
        SendResult result = sendHeaderOnly(socket, peerPublicKey, sessionId, timeBase, SendPacket_TransferComplete);
        // The receiver answers a repeated transfer-complete acknowledgement,
        // so a lost packet does not hold the transfer.
        setState(State_Complete);
        return result;
    }
    if (mFinalizeCountdown > 0) {
        --mFinalizeCountdown;
        return {};
    }
    if (budget <= kHeaderOnlyBudget) return {};
    SendResult result = sendHeaderOnly(socket, peerPublicKey, sessionId, timeBase, SendPacket_FilesComplete);
    if (result.status >= 0) {
        mFinalizeInterval = std::min(2 * mFinalizeInterval, kMaxFinalizeInterval);
        mFinalizeCountdown = mFinalizeInterval;
    }
    return result;
}

bool SenderTransfer::sendReadErrorPackets(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                                          uint64_t timeBase) {
    if (!(mTransferFlags & TransferFlag_SkipFileErrors) || !mFileManager) return true;
    const uint64_t t = now();
    std::vector<std::pair<uint64_t, DataStream::RetVal>> due;
    {
        std::lock_guard<Mutex> lock(mFileManager->mutex());
        for (auto& [index, error] : mFileManager->readErrors()) {
            if (t - error.lastReportUs <= kPollMicroseconds - 1) continue;
            error.lastReportUs = t;
            due.emplace_back(index, error.status);
        }
    }
    const size_t limit = std::min(packetLimit(socket.maxPacketSize(), socket.sendOverhead()), kPacketBufferBytes);
    uint8_t packet[kPacketBufferBytes];
    for (const auto& [index, status] : due) {
        SendHeader header;
        header.setVersion(mProtocolVersion);
        header.setPacketType(SendPacket_ReadError);
        header.setSessionId(sessionId);
        header.setTimestamp(static_cast<uint32_t>(t - timeBase));
        const std::string message = mFileManager->makeErrorMessage(status);
        const size_t length = encodeReadErrorPacket(packet, sizeof(packet), limit, header,
                                                    static_cast<uint32_t>(status.code), index, message.data(),
                                                    message.size());
        if (length > 0) socket.send(packet, length, peerPublicKey, mMinCipher);
    }
    return true;
}

bool SenderTransfer::sendWriteErrorsAck(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                                        uint64_t timeBase) {
    if (!(mTransferFlags & TransferFlag_SkipFileErrors) || !mFileManager) return true;
    const uint64_t t = now();
    if (t - mLastWriteErrorsAckTime <= kPollMicroseconds - 1) return true;
    std::set<uint64_t> taken;
    {
        std::lock_guard<Mutex> lock(mFileManager->mutex());
        taken.swap(mFileManager->peerErrorsToAck());
    }
    if (taken.empty()) return true;
    const std::vector<uint64_t> indexes(taken.begin(), taken.end());
    const size_t limit = std::min(packetLimit(socket.maxPacketSize(), socket.sendOverhead()), kPacketBufferBytes);
    uint8_t packet[kPacketBufferBytes];
    size_t at = 0;
    while (at < indexes.size()) {
        SendHeader header;
        header.setVersion(mProtocolVersion);
        header.setPacketType(SendPacket_WriteErrorAck);
        header.setSessionId(sessionId);
        header.setTimestamp(static_cast<uint32_t>(now() - timeBase));
        size_t count = 0;
        const size_t length = encodeWriteErrorAckPacket(packet, sizeof(packet), limit, header, indexes.data() + at,
                                                        indexes.size() - at, &count);
        if (length == 0 || count == 0) break;
        const int64_t sent = socket.send(packet, length, peerPublicKey, mMinCipher);
        if (sent < 0) {
            Q7_ERROR_DEBUG("Failed to send write error ack packet: %s",
                           SecureSocket::errorString(sent, errno).c_str());
        } else {
            mLastWriteErrorsAckTime = now();
        }
        at += count;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Acknowledgements

SenderTransfer::AckResult SenderTransfer::processAck(const uint8_t* data, size_t size) {
    Q7_ASSERT_MSG(nullptr != mCurrentStream, "nullptr != mCurrentStream");
    AckResult result;
    if (data == nullptr || size < 2) {
        Q7_ERROR("Bad packet size: %d", static_cast<int>(size));
        return result;
    }
    const uint8_t version = data[0];
    if (version != mProtocolVersion && (version == ProtocolVersion_Previous || version == ProtocolVersion_Current)) {
        mProtocolVersion = version;
        Q7_WARNING("Unexpected protocol version: restarting using version %u", unsigned(version));
        result.outcome = AckOutcome_Restart;
        return result;
    }
    const uint8_t flags = data[1];
    const uint8_t type = flags & AckFlag_TypeMask;
    if (type == AckPacket_CommandResponse || type == 6 || type == 7) {
        setError("Unexpected packet type.");
        result.outcome = AckOutcome_Failed;
        return result;
    }
    if (type == AckPacket_Error) {
        result.outcome = setErrorFromPacket(data, size);
        return result;
    }

    // Accepted and ignored types per state.
    int row = -1;
    bool accepted = false;
    bool ignored = false;
    switch (mState) {
    case State_SendingManifest:
    case State_WaitSendingManifest:
        row = 0;
        accepted = type == AckPacket_ManifestBlocks || type == AckPacket_Working;
        break;
    case State_SendingFiles:
    case State_WaitSendingFiles:
        row = 1;
        accepted = type == AckPacket_FileBlocks || type == AckPacket_TransferComplete || type == AckPacket_Working;
        ignored = type == AckPacket_ManifestBlocks;
        break;
    case State_WaitRPC:
        row = 2;
        accepted = type == AckPacket_TransferComplete || type == AckPacket_Working;
        ignored = type == AckPacket_ManifestBlocks;
        break;
    case State_Finalizing:
    case State_WaitFinalizing:
        row = 3;
        accepted = type == AckPacket_TransferComplete || type == AckPacket_Working;
        ignored = type == AckPacket_ManifestBlocks || type == AckPacket_FileBlocks;
        break;
    default:
        setError("Internal error: processAck called from an invalid state.");
        result.outcome = AckOutcome_Failed;
        return result;
    }
    if (ignored) return result;
    if (!accepted) {
        logUnknownResponse(row, int(type));
        result.outcome = AckOutcome_Restart;
        return result;
    }

    if (type == AckPacket_Working) {
        if (mState == State_SendingManifest || mState == State_SendingFiles || mState == State_Finalizing) {
            mLastCheckProgressTime = now();
            setState(State(mState + 1));
        }
        mCurrentStream->packetsRecv += 1;
        mCurrentStream->bytesRecv += size;
        result.outcome = AckOutcome_Working;
        return result;
    }

    if (mState == State_WaitSendingManifest || mState == State_WaitSendingFiles || mState == State_WaitFinalizing)
        setState(State(mState - 1));
    const size_t headerSize = (version >= 6 && (flags & AckFlag_BandwidthCap)) ? 16 : 12;
    if (size < headerSize) {
        Q7_ERROR("Bad packet size: %d", static_cast<int>(size));
        return result;
    }
    if (type == AckPacket_TransferComplete) return processTransferComplete(data, size, headerSize);
    return processBlockAck(data, size, headerSize, type);
}

bool SenderTransfer::checkReceiverInstance(uint64_t instanceId) {
    switch (mWriteManifestState) {
    case WriteManifest_Initial:
        mRecvInstanceId = instanceId;
        mWriteManifestState = WriteManifest_Acknowledged;
        return true;
    case WriteManifest_Acknowledged:
        if (instanceId == mRecvInstanceId) return true;
        Q7_ERROR("New receiver detected [%lu]->[%lu]. Closing session.", static_cast<unsigned long>(mRecvInstanceId),
                 static_cast<unsigned long>(instanceId));
        return false;
    default:
        if (instanceId == mRecvInstanceId) {
            Q7_INFO("Resuming transfer.");
            mFileStreamData.resumeCount += 1;
        } else {
            mFileStreamData.blockState().rewindAckedBlocksToLastFlush();
            mRecvInstanceId = instanceId;
            if (!mFileStreamData.blockState().ackedBlocks().empty()) {
                Q7_WARNING("Rewinding transfer to last checkpoint: new receiver detected.");
                mFileStreamData.resumeCount += 1;
            } else {
                Q7_WARNING("Restarting transfer: new receiver detected.");
            }
        }
        mWriteManifestState = WriteManifest_Acknowledged;
        return true;
    }
}

SenderTransfer::AckResult SenderTransfer::processBlockAck(const uint8_t* data, size_t size, size_t headerSize,
                                                          uint8_t type) {
    AckResult result;
    const uint8_t flags = data[1];
    size_t at = headerSize;
    if (type == AckPacket_ManifestBlocks) {
        if (size < at + 8) {
            Q7_ERROR("Bad packet size: %d", static_cast<int>(size));
            return result;
        }
        const uint64_t instanceId = load64(data + at);
        at += 8;
        if ((size - at) % 8 != 0) {
            Q7_ERROR("Wrong packet size for an ack: %d", static_cast<int>(size));
            return result;
        }
        if (!checkReceiverInstance(instanceId)) {
            result.outcome = AckOutcome_Restart;
            return result;
        }
    } else if (flags & AckFlag_CheckpointConfirm) {
        if (size < at + 4) {
            Q7_ERROR("Bad packet size: %d", static_cast<int>(size));
            return result;
        }
        if ((size - at - 4) % 8 != 0) {
            Q7_ERROR("Wrong packet size for an ack: %d", static_cast<int>(size));
            return result;
        }
        result.checkpointConfirmed = mCurrentStream->blockState().setPendingFlushConfirmed(load32(data + at));
        at += 4;
    } else if ((size - at) % 8 != 0) {
        Q7_ERROR("Wrong packet size for an ack: %d", static_cast<int>(size));
        return result;
    }

    StreamData& current = *mCurrentStream;
    WrittenBlockState& blocks = current.blockState();
    const bool allowed = (flags & AckFlag_ResourcesAvailable) != 0;
    if (mNewBlocksAllowed && !allowed) {
        mLastKeepAliveTime = now();
        blocks.forceReplays(now());
    }
    mNewBlocksAllowed = allowed;
    current.packetsRecv += 1;
    current.bytesRecv += size;
    const uint32_t n = blocks.totalBlocks();
    const uint32_t before = blocks.ackedBlockCount();
    for (; at + 8 <= size; at += 8) {
        const uint32_t first = load32(data + at);
        const uint32_t last = load32(data + at + 4);
        if (first < n && last >= first && last < n) {
            blocks.setBlockRangeAcked(BlockRange(first, last));
        } else {
            Q7_ERROR("Got bad ack [%u,%u]", first, last);
        }
    }
    const uint32_t newlyAcked = blocks.ackedBlockCount() - before;

    if (mState == State_SendingFiles) {
        result.blocksAcked = newlyAcked;
        if (newlyAcked > 0 && mFileManager) mFileManager->setBlocksRead(blocks.ackedBlocks());
    } else if (mState == State_SendingManifest && blocks.areAllBlocksAcked()) {
        mNextHashedBlock = 0;
        mCurrentStream = &mFileStreamData;
        mChecksumGroupsMatched.reset();
        mResentGroups.reset();
        mBlockHashes.assign(ackTransferCompleteChecksumCount(mFileStreamData.blockState().totalBlocks()),
                            BlockStreamHash());
        if (mReadManifest.type() == 1) {
            mLastCheckProgressTime = now() - kPollMicroseconds;
            setState(State_WaitRPC);
        } else {
            mNewBlocksAllowed = mReadManifest.fileDataList().empty() || mReadManifest.size() == 0;
            mLastKeepAliveTime = now() - kKeepAliveMicroseconds;
            setState(State_SendingFiles);
        }
    }
    if (mState == State_SendingFiles && mFileStreamData.blockState().areAllBlocksAcked() &&
        (!(mTransferFlags & TransferFlag_SkipFileErrors) || !readErrorsRecorded())) {
        setFinalizing();
    }
    result.outcome = AckOutcome_Processed;
    return result;
}

SenderTransfer::AckResult SenderTransfer::processTransferComplete(const uint8_t* data, size_t size,
                                                                  size_t headerSize) {
    AckResult result;
    StreamData& current = *mCurrentStream;
    WrittenBlockState& blocks = current.blockState();
    const uint32_t n = blocks.totalBlocks();
    current.packetsRecv += 1;
    current.bytesRecv += size;
    const bool senderInitiated = mState == State_Finalizing;
    if (senderInitiated) {
        blocks.setAllBlocksFlushed();
    } else {
        if (current.blocksSent < n || !blocks.allBlocksSent()) {
            Q7_ERROR("Unsolicited transfer complete message received before transfer was fully sent.");
            result.outcome = AckOutcome_Restart;
            return result;
        }
        if ((mTransferFlags & TransferFlag_SkipFileErrors) && readErrorsRecorded()) return result;
        const uint32_t before = blocks.ackedBlockCount();
        blocks.setAllBlocksAcked();
        setFinalizing();
        blocks.setAllBlocksFlushed();
        result.blocksAcked = n - before;
    }

    const char* suffix = ": integrity check passed";
    if ((mReadManifest.flags() & 4) && size >= headerSize + 1 && data[headerSize] == 0) {
        const size_t m = mBlockHashes.size();
        Q7_ASSERT_MSG(mBlockHashes.size() <= AckTransferComplete_MaxChecksums,
                      "mBlockHashes.size() <= AckTransferComplete_MaxChecksums");
        // The acknowledgement in parts, for paths too narrow for the whole
        // form: the group index, then digests from that group on.
        const size_t partBytes = size >= headerSize + 2 ? size - headerSize - 2 : 0;
        const size_t firstGroup = size >= headerSize + 2 ? data[headerSize + 1] : 0;
        const bool part = size != headerSize + 1 + 4 * m && partBytes >= 4 && partBytes % 4 == 0 &&
                          firstGroup + partBytes / 4 <= m;
        // Compares count digests of the reply, from group first on, with the
        // blocks' own and names every range that differs; the groups of a
        // part that match are remembered until every part has come.
        auto digestsMatch = [&](const uint8_t* digests, size_t first, size_t count, bool remember) {
            const uint32_t b = ackTransferCompleteBlocksPerChecksum(n);
            bool corrupted = false;
            for (size_t i = first; i < first + count; ++i) {
                const uint64_t firstBlock = uint64_t(i) * b;
                const uint64_t lastBlock = std::min<uint64_t>((uint64_t(i) + 1) * b - 1, n == 0 ? 0 : n - 1);
                bool matched = load32(digests + 4 * (i - first)) == mBlockHashes[i].digest();
                if (!matched && mResentGroups.test(i) && blocksHoldSkippedFile(firstBlock, lastBlock)) {
                    Q7_INFO_DEBUG("Integrity check: block range [%u-%u] not compared: blocks of a skipped file in it "
                                  "were sent again.",
                                  static_cast<unsigned>(firstBlock), static_cast<unsigned>(lastBlock));
                    matched = true;
                }
                if (matched) {
                    if (remember) mChecksumGroupsMatched.set(i);
                    continue;
                }
                Q7_ERROR("Integrity check failure: block range [%u-%u] has an incorrect checksum.",
                         static_cast<unsigned>(firstBlock), static_cast<unsigned>(lastBlock));
                corrupted = true;
            }
            if (corrupted) setError("Transfer data was corrupted.");
            return !corrupted;
        };
        if (part) {
            if (!digestsMatch(data + headerSize + 2, firstGroup, partBytes / 4, true)) {
                result.outcome = AckOutcome_Failed;
                return result;
            }
            // The other parts come in the same reply, or with the next one.
            if (mChecksumGroupsMatched.count() < m) {
                result.outcome = AckOutcome_Processed;
                return result;
            }
            if (current.resumeCount != 0)
                suffix = ": integrity check passed (partial checksum since the transfer was resumed)";
        } else if (size == headerSize + 1 + 4 * m) {
            if (!digestsMatch(data + headerSize + 1, 0, m, false)) {
                result.outcome = AckOutcome_Failed;
                return result;
            }
            if (current.resumeCount != 0)
                suffix = ": integrity check passed (partial checksum since the transfer was resumed)";
        } else {
            suffix = ": ignoring integrity checksums since incompatible data was received";
        }
    }
    mFinalizeAcked = true;
    Q7_INFO_DEBUG("Transfer complete %s%s", senderInitiated ? "(sender initiated)" : "(receiver initiated)", suffix);
    result.outcome = AckOutcome_Processed;
    return result;
}

SenderTransfer::AckOutcome SenderTransfer::setErrorFromPacket(const uint8_t* data, size_t size) {
    if (data == nullptr || size < ErrorReply_TextOffset) {
        Q7_ERROR("Bad packet size: %d", static_cast<int>(size));
        return AckOutcome_Ignored;
    }
    const uint8_t code = data[4];
    const uint8_t errorFlags = data[5];
    const uint16_t length = load16(data + 6);
    const uint64_t fileIndex = load64(data + 8);
    if (code == AckError_Session) return AckOutcome_Restart;
    if (code == AckError_NotResumable) {
        Q7_WARNING("Resetting transfer since resuming is not supported.");
        mFileStreamData.blockState().clear(mFileStreamData.blockState().totalBlocks());
        return AckOutcome_Restart;
    }
    if (code == AckError_UnsupportedVersion && data[0] == mProtocolVersion) {
        Q7_WARNING("Ack header version error. Ignore.");
        return AckOutcome_Ignored;
    }
    if (size != ErrorReply_TextOffset + size_t(length)) {
        Q7_WARNING("Ack message size error. Ignore.");
        return AckOutcome_Ignored;
    }
    const uint8_t* body = data + ErrorReply_TextOffset;
    const std::string message(reinterpret_cast<const char*>(body), length);
    std::string text = ackErrorToString(code);
    const bool skipping = (mTransferFlags & TransferFlag_SkipFileErrors) != 0;

    if (fileIndex == AckFileIndex_WholeTransfer) {
        if (skipping && errorFlags == AckErrorFlag_ReadErrorAck) {
            if (mFileManager) {
                std::lock_guard<Mutex> lock(mFileManager->mutex());
                for (size_t i = 0; i + 8 <= length; i += 8) mFileManager->readErrors().erase(load64(body + i));
            }
            return AckOutcome_Ignored;
        }
        if (!message.empty()) text += ": " + message;
        setError(text);
        return AckOutcome_Failed;
    }

    if (skipping && errorFlags == AckErrorFlag_FileWriteError) {
        if (mFileManager) {
            std::lock_guard<Mutex> lock(mFileManager->mutex());
            std::vector<int32_t>& words = mFileManager->fileErrorList();
            // An index from the network that names no file of this
            // sub-transfer would write outside the list: it is dropped.
            if (fileIndex < words.size()) {
                if (code == AckError_DestinationIO) words[fileIndex] |= FileManager::FileUnwritable;
                else if (code == AckError_IncompatibleDestination) words[fileIndex] |= FileManager::FileChangedWhileWritten;
                mFileManager->peerErrorsToAck().insert(fileIndex);
            }
        }
        return AckOutcome_Ignored;
    }
    if (!message.empty()) text += ": " + message;
    if (const SandboxPath* path = mWriteManifest.pathFromIndex(fileIndex)) {
        text += " (file: ";
        if (data[1] & 0x08) text += "<prefix>";
        text += path->userPath.string() + ")";
    }
    setError(text);
    return AckOutcome_Failed;
}

} // namespace kz
