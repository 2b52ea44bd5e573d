// The transfer record file: the record's object as the destination manager
// saves it and reads it back at start-up.
//
// Keys are written in a fixed order (people read these files too); readers
// look them up by name. A transfer that was sending is written as not
// started: after a restart its first send sets the sending state and the
// start time again.
#include "server/sender/transferdata.h"

#include "server/runtime/atrest.h"
#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/subtransferhandler.h"
#include "server/users/user.h"

#include "apiclient/jsontext.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace kz {

using tidewheel::jsontext::putMember;

namespace {

// A token or session as it goes to disk: sealed, or empty when it is empty
// or cannot be sealed (never in clear).
std::string sealed(const std::string& text) {
    std::string out;
    if (text.empty() || !encryptAtRest(text, out)) return std::string();
    return out;
}

// A value that opens as a sealed text is one; anything else was written in
// clear by an older server.
std::string unsealed(const std::string& text) {
    std::string out;
    if (!text.empty() && decryptAtRest(text, out)) return out;
    return text;
}

SharedTokenSessionId sealedSession(const SharedTokenSessionId& id) {
    return SharedTokenSessionId(sealed(id.token), sealed(id.session));
}

void unsealSession(SharedTokenSessionId& id) {
    id.token = unsealed(id.token);
    id.session = unsealed(id.session);
}

const char* const kRequiredKeys[] = {"transfers", "completedTransferCount", "progressState",
                                     "checkpointFrequencySeconds", "priority", "lane", "sendRateMax"};

// Reads child into a T through a free-standing copy that throws on every
// report, so that the test fails on a value that cannot be stored whatever
// the caller's node does.
template <typename T>
bool readsAs(const q7::JsonNode& child) {
    q7::JsonNode copy(child);
    copy.setUseExceptions(true);
    T value{};
    copy >> value;
    return true;
}

// An enumeration value as the node's enum reader takes it: an integer whose
// low 32 bits, signed, lie in [0, 3].
bool isProgressState(const q7::JsonNode& child) {
    if (child.type() != q7::JsonNode::ScalarValue) return false;
    if (child.scalarTag() != q7::JsonNode::Integer && child.scalarTag() != q7::JsonNode::UnsignedInteger)
        return false;
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(child.uintValue()));
    return value >= 0 && value <= 3;
}

bool testValues(const q7::JsonNode& node) {
    if (!node.requiredKeys(std::vector<std::string>(std::begin(kRequiredKeys), std::end(kRequiredKeys))))
        return false;
    const q7::JsonNode& rate = node["sendRateMax"];
    return isProgressState(node["progressState"]) && readsAs<uint64_t>(node["completedTransferCount"]) &&
           readsAs<uint32_t>(node["checkpointFrequencySeconds"]) && readsAs<uint32_t>(node["priority"]) &&
           node["lane"].type() == q7::JsonNode::ScalarValue &&
           node["lane"].scalarTag() == q7::JsonNode::String && rate.isScalar() &&
           readsAs<tidewheel::SendRate>(rate);
}

// The checkpoints are tested even when the values failed, so that every
// problem of a file is reported at once.
bool testTransfers(const q7::JsonNode& node) {
    const q7::JsonNode* transfers = node.type() == q7::JsonNode::Mapping ? node.find("transfers") : nullptr;
    if (transfers == nullptr || transfers->type() != q7::JsonNode::Sequence) return false;
    bool ok = true;
    for (const q7::JsonNode* element : transfers->elements())
        if (!SenderTransfer::deserializeTest(*element)) ok = false;
    return ok;
}

} // namespace

void writeStoredTransferInfo(q7::json::Writer& writer, const TransferInfo& info) {
    TransferInfo stored = info;
    stored.tokenSessionId = sealedSession(info.tokenSessionId);
    writer << stored;
}

void readStoredTransferInfo(const q7::JsonNode& node, TransferInfo& info) {
    node >> info;
    unsealSession(info.tokenSessionId);
}

void writeStoredTokenSessionId(q7::json::Writer& writer, const SharedTokenSessionId& id) {
    writer << sealedSession(id);
}

void readStoredTokenSessionId(const q7::JsonNode& node, SharedTokenSessionId& id) {
    node >> id;
    unsealSession(id);
}

bool TransferData::serialize(q7::json::Writer& writer, const TransferInfo& info) const {
    if (!changed()) return true;
    if (mDestination == nullptr) return false;
    if (info.destinationId != mDestination->destinationId() || info.transferId != mTransferId) return false;
    // Cleared before the state is read, so that a change made meanwhile by
    // another thread (a queue request) is still owed to the next save.
    mChanged.store(false, std::memory_order_relaxed);

    writer.StartObject();
    writer.Key("transferInfo");
    writeStoredTransferInfo(writer, info);
    writer.Key("completedTransferCount");
    writer.Uint64(mCompletedTransferCount);
    writer.Key("checkpointFrequencySeconds");
    writer.Uint(mCheckpointFrequencySeconds);
    writer.Key("priority");
    writer.Uint(mPriority);
    putMember(writer, "lane", mLane);
    writer.Key("sendRateMax");
    writer << mSendRateMax;
    writer.Key("minCipher");
    writer.Uint(static_cast<uint32_t>(mMinCipher));
    writer.Key("timeout");
    writer.Uint64(mTimeout);
    writer.Key("fileCount");
    writer.Uint64(mFileCount);
    writer.Key("manifests");
    writer.StartArray();
    for (const std::unique_ptr<SenderTransfer>& transfer : mTransfers) writer << transfer->originalManifest();
    writer.EndArray();
    if (mSubTransferHandler) {
        writer.Key("completionManifest");
        writer << mSubTransferHandler->completionManifest();
    }
    if (!mTransfers.empty()) {
        writer.Key("transfers");
        writer.StartArray();
        for (const std::unique_ptr<SenderTransfer>& transfer : mTransfers) writer << *transfer;
        writer.EndArray();
    }
    if (mUser) {
        putMember(writer, "userName", mUser->getUserName());
        writer.Key("userId");
        writer.Uint(mUser->getUserId());
        if (mUser->tokenUser()) {
            writer.Key("userTokenSessionId");
            writeStoredTokenSessionId(writer, mUser->getTokenSessionId());
        }
    }
    writer.Key("progressState");
    writer.Int(mProgressState == TransferSending ? static_cast<int>(TransferNotStarted)
                                                 : static_cast<int>(mProgressState));
    writer.Key("times");
    writer << mTimes;
    putMember(writer, "connectionErrorMessage", mConnectionErrorMessage);
    writer.EndObject();
    return true;
}

bool TransferData::deserializeTest(const q7::JsonNode& node) {
    bool valuesOk = false;
    try {
        valuesOk = testValues(node);
    } catch (...) {
        valuesOk = false;
    }
    bool transfersOk = false;
    try {
        transfersOk = testTransfers(node);
    } catch (...) {
        transfersOk = false;
    }
    return valuesOk && transfersOk;
}

bool TransferData::deserialize(const q7::JsonNode& node) {
    if (mDestination == nullptr) return false;
    if (!deserializeTest(node)) return false;
    try {
        // Only the ids are compared. The caller has read the description
        // from this node already; reading all of it again would unseal the
        // transfer's user name a second time for nothing.
        if (!node.requiredKeys({"transferInfo"})) return false;
        const q7::JsonNode& stored = node["transferInfo"];
        std::string destinationId;
        std::string transferId;
        stored.value("destinationId", destinationId);
        stored.value("transferId", transferId);
        if (destinationId != mDestination->destinationId()) throw std::runtime_error("destinationId mismatch");
        if (transferId != mTransferId) throw std::runtime_error("transferId mismatch");

        // A count that does not match would pair checkpoints with the wrong
        // sub-transfers or let the completed count pass the sub-transfers:
        // the load ends here in either mode of the node.
        const q7::JsonNode::Elements& checkpoints = node["transfers"].elements();
        if (checkpoints.size() != mTransfers.size()) {
            node.throwException("transfers size mismatch", q7::JsonNode::Runtime);
            return false;
        }
        uint64_t completed = 0;
        node.requiredValue("completedTransferCount", completed);
        if (completed > mTransfers.size()) {
            node.throwException("completed transfer count mismatch", q7::JsonNode::Runtime);
            return false;
        }
        for (size_t i = 0; i < checkpoints.size(); ++i) {
            const bool fits = mTransfers[i]->checkpointFits(*checkpoints[i]);
            // The reader reports (or throws) why it refuses.
            *checkpoints[i] >> *mTransfers[i];
            if (!fits) return false;
        }
        mCompletedTransferCount = completed;
        node.enumValue("progressState", TransferNotStarted, TransferError, mProgressState);
        node.requiredValue("checkpointFrequencySeconds", mCheckpointFrequencySeconds);
        node.requiredValue("priority", mPriority);
        node.requiredValue("lane", mLane);
        // As saved: the clamp applies to requests, not to what was stored.
        node.requiredValue("sendRateMax", mSendRateMax);
        uint32_t minCipher = MinCipherEncrypted;
        node.value("minCipher", minCipher);
        if (minCipher <= MinCipherAES256) mMinCipher = static_cast<SecureMinCipher>(minCipher);
        node.value("timeout", mTimeout);
        node.value("fileCount", mFileCount);
        if (!node.value("times", mTimes)) mTimes = TransferTimes();
        if (!node.value("connectionErrorMessage", mConnectionErrorMessage)) mConnectionErrorMessage.clear();
        mChanged.store(false, std::memory_order_relaxed);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace kz
