// The sub-transfer's checkpoint: writing it as JSON, reading it back into a
// sub-transfer, and testing a stored one without changing anything.
#include "server/sender/sendertransfer.h"

#include "apiclient/jsontext.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"

#include <exception>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kz {

using Written = SenderTransfer::WrittenBlockState;

// ---------------------------------------------------------------------------
// Checkpoint: writing

namespace {

// The order of these names matches the field table in counterField, and the writer, the reader and
// the test all pair the name at index i with the counter at index i. A new counter has to go into
// both lists at the same position.
const char* const kStreamCounterKeys[] = {"resumeCount", "packetsSent", "packetsRecv", "bytesSent",
                                          "bytesRecv",   "blocksSent",  "blocksRetransmitted"};

// Only the complete and error states get their own names. Every other state, including the
// in-progress ones, is written as "init", which stateFromString reads back as State_Init.
const char* stateName(SenderTransfer::State state) {
    switch (state) {
    case SenderTransfer::State_Complete: return "complete";
    case SenderTransfer::State_Error: return "error";
    default: return "init";
    }
}

// Any string other than "error" or "complete" maps to State_Init, so an unknown or misspelled name
// gives the initial state rather than a failure.
SenderTransfer::State stateFromString(const std::string& name) {
    if (name == "error") return SenderTransfer::State_Error;
    if (name == "complete") return SenderTransfer::State_Complete;
    return SenderTransfer::State_Init;
}

// The index must be below the number of keys in kStreamCounterKeys, because the table is not
// bounds-checked. The table's order is what ties each JSON key to its field.
uint64_t* counterField(SenderTransfer::StreamData& data, size_t index) {
    uint64_t* const fields[] = {&data.resumeCount, &data.packetsSent,  &data.packetsRecv,        &data.bytesSent,
                                &data.bytesRecv,   &data.blocksSent,   &data.blocksRetransmitted};
    return fields[index];
}

// The const_cast only lets the read path reuse the same table. The field is read through the
// pointer and never written.
uint64_t counterValue(const SenderTransfer::StreamData& data, size_t index) {
    return *counterField(const_cast<SenderTransfer::StreamData&>(data), index);
}

} // namespace

// The flushed list is written by its own operator<<, nested under "blocksFlushed".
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

// The seven counters are written in key order, then the block state as a nested object.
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

// The reader in this file takes back only state, lastErrorMessage and fileStream. The remaining
// members are written here but are not restored by operator>>.
q7::json::Writer& operator<<(q7::json::Writer& writer, const SenderTransfer& transfer) {
    writer.StartObject();
    writer.Key("state");
    writer.String(stateName(transfer.mState));
    tidewheel::jsontext::putMember(writer, "lastErrorMessage", transfer.mLastErrorMessage);
    writer.Key("fileStream");
    writer << transfer.mFileStreamData;
    writer.Key("fileErrorList");
    writer.StartArray();
    // Each entry of the file error list goes out as a 32-bit unsigned value, and each overall file
    // index as a 64-bit one.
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

// A staging area: values are read into it first and handed to the real block state through
// restore() only once the reads have run.
struct BlockStateValues {
    uint32_t totalBlocks = 0;
    uint32_t currBlock = 0;
    BlockRangeList flushed;
};

// The counters are held by index in the same order as kStreamCounterKeys, so applyStream can copy
// them by position.
struct StreamValues {
    uint64_t counters[std::size(kStreamCounterKeys)] = {};
    BlockStateValues blockState;
};

// False (reported through the node) when node is not an object.
bool requireMapping(const q7::JsonNode& node) {
    // Callers return on false without touching their target, so a non-object node changes nothing.
    if (node.type() == q7::JsonNode::Mapping) return true;
    node.throwException("not a mapping", q7::JsonNode::Runtime);
    return false;
}

// The results of requiredValue are not checked here, so true means only that the node was an
// object. Missing or mistyped keys are reported through the node itself.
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
    // The block state is looked up explicitly so a missing key is reported with its name before
    // any descent into it.
    const q7::JsonNode* blockState = node.find("blockState");
    if (!blockState) {
        node.throwException("Required key not found: blockState", q7::JsonNode::Runtime);
        return false;
    }
    return readBlockState(*blockState, out.blockState);
}

// Only the counters are copied. Callers restore the block state separately, moving the flushed
// list into restore().
void applyStream(StreamValues& values, SenderTransfer::StreamData& data) {
    for (size_t i = 0; i < std::size(kStreamCounterKeys); ++i) *counterField(data, i) = values.counters[i];
}

// The state as the reader takes it: an integer 0..9 names a state, a larger
// one leaves the state as it is; a string names "error", "complete" or
// (anything else) the initial state.
bool readState(const q7::JsonNode& node, SenderTransfer::State& state) {
    // The accepted range is State_Init through State_Error. Strings are mapped by stateFromString.
    return node.enumValue("state", SenderTransfer::State_Init, SenderTransfer::State_Error, state, &stateFromString);
}

// Whether a checkpoint's block state fits a stream of totalBlocks blocks.
bool fitsStream(const BlockStateValues& values, uint32_t totalBlocks) {
    // With totalBlocks 100, the stored count must be exactly 100 and currBlock may be at most 100.
    // The last flushed range must end at block 99 or earlier, so a range ending at 100 fails.
    // Ranges are taken in order, so checking only the last one bounds them all.
    if (values.totalBlocks != totalBlocks || values.currBlock > totalBlocks) return false;
    const BlockRangeList::Ranges& ranges = values.flushed.getRanges();
    return ranges.empty() || ranges.back().endBlock < totalBlocks;
}

// This walks every array element and every member recursively. A single node anywhere below that
// does not throw makes the whole answer false.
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
    // Exceptions of any type, from the conversions or from check itself, turn into false, so the
    // test never throws.
    try {
        if (throwsThroughout(node)) return check(node);
        // The copy is set to throw, while the caller's node keeps its own error mode.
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
    // Missing keys are caught here by the explicit test, so they give false even before any
    // conversion is tried.
    if (!node.requiredKeys({"blockCount", "currBlock", "blocksFlushed"})) return false;
    // Under the throwing mode that testCopy sets up, a value of the wrong type throws here and
    // becomes false.
    node.requiredValue("blockCount", values.totalBlocks);
    node.requiredValue("currBlock", values.currBlock);
    // The list reader reports a bad list and leaves it empty; its own
    // result is the test.
    return values.flushed.deserialize(node["blocksFlushed"]);
}

bool testStream(const q7::JsonNode& node, BlockStateValues& values) {
    if (node.type() != q7::JsonNode::Mapping) return false;
    // The required keys are the seven counters plus "blockState".
    std::vector<std::string> keys(std::begin(kStreamCounterKeys), std::end(kStreamCounterKeys));
    keys.push_back("blockState");
    if (!node.requiredKeys(keys)) return false;
    // The counters are converted only to check their type. Every value lands in the one scratch
    // variable and is thrown away.
    uint64_t scratch = 0;
    for (const char* key : kStreamCounterKeys) node.requiredValue(key, scratch);
    return testBlockState(node["blockState"], values);
}

bool testTransfer(const q7::JsonNode& node, BlockStateValues& values) {
    if (node.type() != q7::JsonNode::Mapping) return false;
    // Only these three keys are required. The other members the writer emits are not checked.
    if (!node.requiredKeys({"fileStream", "state", "lastErrorMessage"})) return false;
    const q7::JsonNode& state = node["state"];
    if (!state.isScalar()) return false;
    // The state passes when it is an integer from 0 to State_Error, of either signedness, or any
    // string. Any other scalar kind fails.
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
    // The message is read only to test that it converts to a string.
    std::string message;
    node.requiredValue("lastErrorMessage", message);
    return testStream(node["fileStream"], values);
}

} // namespace

// On a non-object node the block state is left unchanged.
void operator>>(const q7::JsonNode& node, SenderTransfer::WrittenBlockState& state) {
    BlockStateValues values;
    if (!readBlockState(node, values)) return;
    state.restore(values.totalBlocks, values.currBlock, std::move(values.flushed));
}

// The counters are applied first, then the block state is restored from the staged values.
void operator>>(const q7::JsonNode& node, SenderTransfer::StreamData& data) {
    StreamValues values;
    if (!readStream(node, values)) return;
    applyStream(values, data);
    data.blockState().restore(values.blockState.totalBlocks, values.blockState.currBlock,
                              std::move(values.blockState.flushed));
}

// Everything is read into locals first, and the transfer is changed only after the file stream has
// been read and found to fit. A missing key or a mismatch leaves the transfer as it was.
void operator>>(const q7::JsonNode& node, SenderTransfer& transfer) {
    if (!requireMapping(node)) return;
    // The state starts from the current one, so an integer above the named range leaves the state
    // unchanged, as the comment on readState describes.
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
    // The fit is measured against the block count the transfer already holds, so that count must
    // be set before a checkpoint is read. Example: a stream of 50 blocks rejects a checkpoint
    // stored for 60.
    if (!fitsStream(stream.blockState, transfer.mFileStreamData.blockState().totalBlocks())) {
        node.throwException("Checkpoint does not match the file stream.", q7::JsonNode::Runtime);
        return;
    }

    // Commit point: nothing above this line has modified the transfer.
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

// Same as the one-argument test, but the stored block state must also fit a stream of totalBlocks
// blocks.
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

// Same as the one-argument stream test, with the added fit check against totalBlocks.
bool SenderTransfer::StreamData::deserializeTest(const q7::JsonNode& node, uint32_t totalBlocks) {
    return testCopy(node, [totalBlocks](const q7::JsonNode& copy) {
        BlockStateValues values;
        return testStream(copy, values) && fitsStream(values, totalBlocks);
    });
}

// This checks only the shape and types of a stored transfer, not whether its block count matches
// this transfer.
bool SenderTransfer::deserializeTest(const q7::JsonNode& node) {
    return testCopy(node, [](const q7::JsonNode& copy) {
        BlockStateValues values;
        return testTransfer(copy, values);
    });
}

// testTransfer fills values from the nested block state, which lets fitsStream compare it with
// this transfer's own block count.
bool SenderTransfer::checkpointFits(const q7::JsonNode& node) const {
    const uint32_t totalBlocks = mFileStreamData.blockState().totalBlocks();
    return testCopy(node, [totalBlocks](const q7::JsonNode& copy) {
        BlockStateValues values;
        return testTransfer(copy, values) && fitsStream(values, totalBlocks);
    });
}

} // namespace kz
