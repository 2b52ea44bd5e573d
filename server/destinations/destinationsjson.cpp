/*
 * Turns a destination's record into JSON and back, and wraps the record with the sender's lanes,
 * maximum rate and pending cleanups to form one stored destination. Before the writer emits any
 * key, it seals the token and the session through the at-rest encryption. The reader unseals them,
 * and keeps the stored text when decryption fails. writeStoredDestination nests the record under
 * "destination" and readStoredDestination reads that key back, so the key names of each writer and
 * reader pair must stay in step.
 */
#include "server/destinations/destinationsjson.h"

#include "server/runtime/atrest.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "arch/NetAddress.h"

#include <cstdint>
#include <limits>
#include <string>

namespace kz {

namespace {

// Passes the string with an explicit length instead of a C string, so the whole value is written
// even if it holds NUL bytes.
void putString(q7::json::Writer& writer, const char* key, const std::string& value) {
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Empty stays empty: there is nothing to hide, and an empty text reads
// back as empty whichever way it was written.
std::string sealed(const std::string& plain) {
    if (plain.empty()) return plain;
    std::string stored;
    if (!encryptAtRest(plain, stored)) throw SealFailure("Cannot seal the token session of a destination.");
    return stored;
}

// Returns the decrypted text only when the stored value is non-empty and decrypts. Otherwise it
// returns the stored value unchanged, so an empty or never-sealed value loads as it stands.
std::string unsealed(const std::string& stored) {
    std::string plain;
    if (!stored.empty() && decryptAtRest(stored, plain)) return plain;
    return stored;
}

} // namespace

// Only a token user has its credentials sealed and written. For any other user, token and session
// stay empty and "tokenSessionId" is left out. A SealFailure thrown by sealed() escapes before
// StartObject, so the writer gets nothing for this destination.
q7::json::Writer& operator<<(q7::json::Writer& writer, const DestinationManager::DestinationInfo& info) {
    // Sealed first, so that a failure leaves nothing half written.
    std::string token, session;
    if (info.tokenUser) {
        token = sealed(info.tokenSessionId.token);
        session = sealed(info.tokenSessionId.session);
    }
    writer.StartObject();
    putString(writer, "destinationAddressName", info.destinationAddressName);
    writer.Key("destinationAddress");
    writer << info.destinationAddress;
    writer.Key("senderPort");
    writer.Int(info.senderPort);
    writer.Key("relayAddress");
    writer << info.relayAddress;
    writer.Key("authenticateDestination");
    writer.Bool(info.authenticateDestination);
    putString(writer, "destinationPublicKey", info.destinationPublicKey);
    writer.Key("exclusive");
    writer.Bool(info.exclusive);
    putString(writer, "destinationId", info.destinationId);
    putString(writer, "userName", info.userName);
    writer.Key("userId");
    writer.Uint(info.userId);
    writer.Key("tokenUser");
    writer.Bool(info.tokenUser);
    writer.Key("hash");
    writer.Uint64(info.hash);
    writer.Key("transferDefaults");
    writer << info.transferDefaults;
    writer.Key("userData");
    writer.StartObject();
    // userData becomes a nested object with one string member per map entry, keyed by the entry's
    // own key.
    for (const auto& [key, value] : info.userData) putString(writer, key.c_str(), value);
    writer.EndObject();
    writer.Key("creationTime");
    writer.Uint64(info.creationTime);
    writer.Key("lastUsedTime");
    writer.Uint64(info.lastUsedTime);
    writer.Key("allowGarbageCollection");
    writer.Bool(info.allowGarbageCollection);
    if (info.tokenUser) {
        writer.Key("tokenSessionId");
        writer.StartObject();
        putString(writer, "token", token);
        putString(writer, "session", session);
        writer.EndObject();
    }
    writer.EndObject();
    return writer;
}

// Resets info first, so a key the node lacks keeps the default rather than a value left over from
// an earlier record. A node that is not a mapping returns right after that reset. Required keys go
// through requiredValue; the rest go through value, and its result is ignored.
void operator>>(const q7::JsonNode& node, DestinationManager::DestinationInfo& info) {
    info = DestinationManager::DestinationInfo();
    if (node.type() != q7::JsonNode::Mapping) return;
    node.requiredValue("destinationAddressName", info.destinationAddressName);
    node.requiredValue("destinationAddress", info.destinationAddress);
    // Read wide and bounded, so that a number outside the field's type
    // fails with the range error instead of a conversion error.
    long senderPort = 0;
    node.requiredValue("senderPort", senderPort,
                       q7::JsonNode::Bounds<long>(std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
    // The cast cannot truncate, because the bounds above keep senderPort within int32_t.
    info.senderPort = static_cast<int32_t>(senderPort);
    node.requiredValue("relayAddress", info.relayAddress);
    node.requiredValue("authenticateDestination", info.authenticateDestination);
    node.requiredValue("destinationPublicKey", info.destinationPublicKey);
    node.requiredValue("exclusive", info.exclusive);
    node.requiredValue("destinationId", info.destinationId);
    // Older files named the owner "owner".
    if (!node.value("userName", info.userName) && !node.value("owner", info.userName))
        node.throwException("Required key not found: userName", q7::JsonNode::Runtime);
    unsigned long userId = 0;
    // The same wide, bounded read as senderPort, capped here at the uint32_t maximum so the cast
    // below keeps the value.
    node.requiredValue("userId", userId,
                       q7::JsonNode::Bounds<unsigned long>(0, std::numeric_limits<uint32_t>::max()));
    info.userId = static_cast<uint32_t>(userId);
    node.value("tokenUser", info.tokenUser);
    node.value("hash", info.hash);
    node.value("transferDefaults", info.transferDefaults);
    node.value("userData", info.userData);
    node.value("creationTime", info.creationTime);
    node.value("lastUsedTime", info.lastUsedTime);
    node.value("allowGarbageCollection", info.allowGarbageCollection);
    // Only when a tokenSessionId object was read do both texts go through unsealed. A text that
    // does not decrypt stays exactly as read.
    if (node.value("tokenSessionId", info.tokenSessionId)) {
        info.tokenSessionId.token = unsealed(info.tokenSessionId.token);
        info.tokenSessionId.session = unsealed(info.tokenSessionId.session);
    }
}

void writeStoredDestination(q7::json::Writer& writer, const DestinationManager::DestinationInfo& info,
                            const SenderDestination::State& state) {
    writer.StartObject();
    writer.Key("destination");
    writer << info;
    writer.Key("lanes");
    // A snapshot without lanes writes an empty lane list instead of leaving the key out.
    writer << (state.lanes ? *state.lanes : SenderDestination::LaneList());
    writer.Key("sendRateMax");
    // Any negative rate means no maximum; stored as the usual -1.
    writer << (state.sendRateMaxBps < 0 ? tidewheel::SendRate(-1.0, tidewheel::SendRate::KbitPerSec)
                                        : tidewheel::SendRate(state.sendRateMaxBps, tidewheel::SendRate::BytesPerSec));
    // The key appears only when the snapshot carries a pending set. If that set holds no cleanup,
    // the key holds an empty array.
    if (state.pendingCancels) {
        writer.Key("pendingCancels");
        writer.StartArray();
        for (const SenderDestination::PendingCancelInfo& pending : *state.pendingCancels) {
            // Only a cleanup must survive a restart: the other commands
            // concern transfers that the restart ends anyway.
            if (pending.command != SimpleCommand_Cleanup) continue;
            // Each kept cleanup is stored as its transfer key alone; the command is implied by the
            // array it sits in.
            writer.String(pending.transferKey.data(), static_cast<rapidjson::SizeType>(pending.transferKey.size()));
        }
        writer.EndArray();
    }
    writer.EndObject();
}

void readStoredDestination(const q7::JsonNode& node, StoredDestination& out) {
    DestinationManager::DestinationInfo& info = out.info;
    tidewheel::SendRate& sendRateMax = out.sendRateMax;
    std::vector<PriorityLane>& lanes = out.lanes;
    // The checks name the reads as they stand here.
    Q7_DEBUG_ASSERT(node.value("destination", info));
    Q7_DEBUG_ASSERT(node.value("sendRateMax", sendRateMax));
    Q7_DEBUG_ASSERT(node.value("lanes", lanes));
    std::vector<std::string> keys;
    // The file holds only keys, so every restored entry gets SimpleCommand_Cleanup as its command.
    if (node.value("pendingCancels", keys)) {
        for (const std::string& key : keys) {
            SenderDestination::PendingCancelInfo pending;
            pending.transferKey = key;
            pending.command = SimpleCommand_Cleanup;
            out.pendingCancels.insert(pending);
        }
    }
}

} // namespace kz
