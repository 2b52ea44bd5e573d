/*
 * Turns receiver transfer records into JSON and back. writeInfo writes every TransferInfo key in
 * one fixed order, and its Form picks whether the three credential keys go in clear for the API or
 * sealed through encryptAtRest for disk. operator>> reads the same keys and sends only those
 * credentials through readCredential, so output of either form reads back. writeTransferState
 * builds the API snapshot from a TransferState, converting monotonic times through an EpochTime
 * and writing 0 for any non-finite double.
 */
#include "server/receiver/receivertransfer.h"

#include "apiclient/jsontext.h"
#include "server/runtime/atrest.h"

#include <cmath>

namespace kz {

using tidewheel::jsontext::putKey;
using tidewheel::jsontext::putMember;
using tidewheel::jsontext::putString;

namespace {

enum class Form { Clear, Stored };

// A credential as it goes to disk: sealed, or empty when it is empty or
// cannot be sealed (never in clear).
std::string sealed(const std::string& value) {
    // A failed encryptAtRest returns a fresh empty string rather than out, so whatever was left in
    // out is dropped.
    std::string out;
    if (value.empty() || !encryptAtRest(value, out)) return std::string();
    return out;
}

// A credential as read: sealed text is opened, anything else is taken as
// the clear value of an older file.
void readCredential(const q7::JsonNode& node, const char* key, std::string& out) {
    std::string text;
    // A missing or unreadable key leaves out with its previous value.
    if (!node.requiredValue(key, text)) return;
    std::string plain;
    // Text that decryptAtRest cannot open, such as a clear credential from an older file, is kept
    // exactly as read.
    out = decryptAtRest(text, plain) ? std::move(plain) : std::move(text);
}

template <typename T>
void putUintArray(q7::json::Writer& writer, const char* key, const std::vector<T>& values) {
    writer.Key(key);
    writer.StartArray();
    // Every element is written as a 64-bit unsigned value, whatever T is (fileErrors holds
    // uint32_t).
    for (T value : values) writer.Uint64(value);
    writer.EndArray();
}

void writeInfo(q7::json::Writer& writer, const ReceiverTransfer::TransferInfo& info, Form form) {
    // Only Form::Stored seals; the API form writes every value as held.
    const bool seal = form == Form::Stored;
    writer.StartObject();
    putMember(writer, "transferId", info.transferId);
    putMember(writer, "sourceAddr", info.sourceAddr);
    writer.Key("sourcePort");
    writer.Uint(info.sourcePort);
    writer.Key("sessionId");
    writer.Uint(info.sessionId);
    writer.Key("tokenUser");
    writer.Bool(info.tokenUser);
    // A token user's name is its token session text.
    putMember(writer, "user", seal && info.tokenUser ? sealed(info.user) : info.user);
    putMember(writer, "userId", info.userId);
    // Sealed whenever it is stored, token user or not.
    putMember(writer, "token", seal ? sealed(info.token) : info.token);
    // Neither user name is ever sealed; only senderToken among the sender's values is.
    putMember(writer, "receivingUser", info.receivingUser);
    putMember(writer, "senderUser", info.senderUser);
    putMember(writer, "senderToken", seal ? sealed(info.senderToken) : info.senderToken);
    writer.Key("startTime");
    // Written as held, so an unset time goes out as kTimeUnset (all ones).
    writer.Uint64(info.startTime);
    writer.Key("endTime");
    writer.Uint64(info.endTime);
    putMember(writer, "destPath", info.destPath);
    writer.Key("subtransferCount");
    writer.Uint(info.subtransferCount);
    writer.Key("size");
    writer.Uint64(info.size);
    writer.Key("filePaths");
    writer.StartArray();
    // Paths are plain strings in the same order as the three per-file arrays that follow.
    for (const std::string& path : info.filePaths) putString(writer, path);
    writer.EndArray();
    putUintArray(writer, "fileSizes", info.fileSizes);
    putUintArray(writer, "fileErrors", info.fileErrors);
    putUintArray(writer, "fileOverallIndexes", info.fileOverallIndexes);
    writer.Key("userData");
    writer.StartObject();
    // std::map iterates in sorted key order, so userData keys come out sorted rather than in
    // insertion order.
    for (const auto& [key, value] : info.userData) {
        putKey(writer, key);
        putString(writer, value);
    }
    writer.EndObject();
    writer.EndObject();
}

// JSON has no NaN or infinity.
double finiteOrZero(double value) {
    // For example, a rate of NaN or infinity is written as 0.0.
    return std::isfinite(value) ? value : 0.0;
}

} // namespace

// These are TransferState status numbers, not the State enum: State_Complete is 3, but status 3
// here is "error".
const char* ReceiverTransfer::statusToString(uint32_t status) {
    switch (status) {
    case 0: return "stalled";
    case 1: return "receiving";
    case 2: return "complete";
    case 3: return "error";
    case 4: return "canceled";
    case 5: return "suspended";
    case 6: return "deleted";
    default: return "";
    }
}

void CompletedReceiverTransfer::getTransferState(ReceiverTransfer::TransferState* state, bool includeInfo) const {
    // Status 2 makes writeTransferState write recvStartTime and recvEndTime instead of the
    // monotonic last-event times.
    state->status = 2;
    state->progress = 1.0;
    state->rate = 0.0;
    // The snapshot gets its own copy, so it does not alias mInfo.
    state->info = std::make_shared<ReceiverTransfer::TransferInfo>(mInfo);
    state->lastSendTime = 0;
    state->lastRecvTime = 0;
    state->lastErrorTime = 0;
    state->lastErrorMsg.clear();
    state->includeInfo = includeInfo;
}

// Clear form, as the API shows it.
q7::json::Writer& operator<<(q7::json::Writer& writer, const ReceiverTransfer::TransferInfo& info) {
    writeInfo(writer, info, Form::Clear);
    return writer;
}

// Sealed form, for what is written to disk.
void writeStoredTransferInfo(q7::json::Writer& writer, const ReceiverTransfer::TransferInfo& info) {
    writeInfo(writer, info, Form::Stored);
}

void operator>>(const q7::JsonNode& node, ReceiverTransfer::TransferInfo& info) {
    node.requiredValue("transferId", info.transferId);
    node.requiredValue("sourceAddr", info.sourceAddr);
    node.requiredValue("sourcePort", info.sourcePort);
    node.requiredValue("sessionId", info.sessionId);
    node.requiredValue("tokenUser", info.tokenUser);
    // Only user, token and senderToken go through readCredential; every other key reads its value
    // directly.
    readCredential(node, "user", info.user);
    node.requiredValue("userId", info.userId);
    readCredential(node, "token", info.token);
    node.requiredValue("receivingUser", info.receivingUser);
    node.requiredValue("senderUser", info.senderUser);
    readCredential(node, "senderToken", info.senderToken);
    node.requiredValue("startTime", info.startTime);
    node.requiredValue("endTime", info.endTime);
    node.requiredValue("destPath", info.destPath);
    node.requiredValue("subtransferCount", info.subtransferCount);
    node.requiredValue("size", info.size);
    node.requiredValue("filePaths", info.filePaths);
    node.requiredValue("fileSizes", info.fileSizes);
    node.requiredValue("fileErrors", info.fileErrors);
    node.requiredValue("fileOverallIndexes", info.fileOverallIndexes);
    node.requiredValue("userData", info.userData);
}

void writeTransferState(q7::json::Writer& writer, const ReceiverTransfer::TransferState& state,
                        const EpochTime& epoch) {
    writer.StartObject();
    // The API names differ from writeInfo's: sourceAddr becomes sourceIP, destPath becomes
    // destinationPath, and size becomes totalSize (taken from info, not from state.totalSize).
    if (state.info) {
        const ReceiverTransfer::TransferInfo& info = *state.info;
        putMember(writer, "transferId", info.transferId);
        putMember(writer, "sourceIP", info.sourceAddr);
        writer.Key("sourcePort");
        writer.Uint(info.sourcePort);
        putMember(writer, "destinationPath", info.destPath);
        writer.Key("totalSize");
        writer.Uint64(info.size);
        if (state.includeInfo) {
            writer.Key("info");
            // The nested info always uses the clear form through operator<<.
            writer << info;
        }
    } else {
        // Without info the same keys are written empty or zero, so the object keeps one shape.
        putMember(writer, "transferId", std::string());
        putMember(writer, "sourceIP", std::string());
        writer.Key("sourcePort");
        writer.Uint(0);
        putMember(writer, "destinationPath", std::string());
        writer.Key("totalSize");
        writer.Uint64(0);
    }
    writer.Key("status");
    // An unknown status writes an empty string.
    writer.String(ReceiverTransfer::statusToString(state.status));
    writer.Key("progress");
    writer.Double(finiteOrZero(state.progress));
    writer.Key("rate");
    writer.Double(finiteOrZero(state.rate));
    if (state.status == 2) {
        // A complete state without info writes no time keys at all.
        if (state.info) {
            writer.Key("recvStartTime");
            writer.Uint64(state.info->startTime);
            writer.Key("recvEndTime");
            writer.Uint64(state.info->endTime);
        }
    } else {
        writer.Key("lastSendTime");
        // The last-event times are monotonic microseconds, so they pass through epoch before being
        // written.
        writer.Uint64(epoch.toEpochTime(state.lastSendTime));
        writer.Key("lastRecvTime");
        writer.Uint64(epoch.toEpochTime(state.lastRecvTime));
        writer.Key("lastErrorTime");
        writer.Uint64(epoch.toEpochTime(state.lastErrorTime));
        putMember(writer, "lastErrorMsg", state.lastErrorMsg);
    }
    writer.EndObject();
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const ReceiverTransfer::TransferState& state) {
    // Each call builds its own EpochTime; writeTransferState lets several states share one
    // conversion.
    writeTransferState(writer, state, EpochTime());
    return writer;
}

} // namespace kz
