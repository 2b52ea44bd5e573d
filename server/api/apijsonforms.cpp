/*
 * Writes the server's API reply objects as JSON through a q7::json::Writer: transfers, manifests,
 * tokens, connections and destinations. Small put helpers each emit one key and its value, and
 * choose null where a value is unset, unmeasured, zero or marked invalid, so most forms keep the
 * same keys whatever the state. Owner fields go through ownerView and visibleOwnerTokenSession, so
 * a token user sees only its own token session, and the writer's token-user flag hides user names.
 * Rates kept in bytes per second become kbit/s through kbps. Each public writer emits one whole
 * object, so a caller nesting one writes the key first.
 */
#include "server/api/apijsonforms.h"

#include "apiclient/filesrcdata.h"
#include "apiclient/sendrate.h"
#include "server/sender/sender.h"
#include "server/sender/senderdestination.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/JsonWriter.h"
#include "arch/NetAddress.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace kz {

namespace {

using q7::json::Writer;

// Every keyed helper starts here, because inside an object the writer needs a key before each
// value.
void putKey(Writer& writer, const char* key) { writer.Key(key); }

void putString(Writer& writer, const std::string& value) {
    // The length is passed explicitly, so the value is written with all its bytes, including any
    // zero bytes, and no strlen is needed.
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void putString(Writer& writer, const char* key, const std::string& value) {
    putKey(writer, key);
    putString(writer, value);
}

// The key is still written, with null, so a reader finds the key whether or not the value is
// known.
void putNull(Writer& writer, const char* key) {
    putKey(writer, key);
    writer.Null();
}

void putUint(Writer& writer, const char* key, uint32_t value) {
    putKey(writer, key);
    writer.Uint(value);
}

void putUint64(Writer& writer, const char* key, uint64_t value) {
    putKey(writer, key);
    writer.Uint64(value);
}

void putBool(Writer& writer, const char* key, bool value) {
    putKey(writer, key);
    writer.Bool(value);
}

// The writer turns a number without a JSON form (NaN, infinity) into null.
void putNumber(Writer& writer, const char* key, double value) {
    putKey(writer, key);
    writer.Double(value);
}

// Single-precision arithmetic, as the rates are kept.
float kbps(float bytesPerSecond) { return bytesPerSecond * 8.0f / 1000.0f; }

// Worked example: 125000 bytes/s gives 125000 * 8 / 1000 = 1000 kbit/s.
void putKbps(Writer& writer, const char* key, float bytesPerSecond) { putNumber(writer, key, kbps(bytesPerSecond)); }

// A negative rate means "no limit"; NaN fails the test and is null too.
void putKbpsLimit(Writer& writer, const char* key, float bytesPerSecond) {
    // Zero is a real limit and writes 0. Only negative values and NaN give null, since any
    // comparison with NaN is false.
    if (bytesPerSecond >= 0.0f) {
        putKbps(writer, key, bytesPerSecond);
    } else {
        putNull(writer, key);
    }
}

// Below 0: not measured.
void putRoundTrip(Writer& writer, float roundTripTimeMs) {
    // A measured 0 ms is written as 0. Only negative values and NaN become null.
    if (roundTripTimeMs >= 0.0f) {
        putNumber(writer, "roundTripTimeMs", roundTripTimeMs);
    } else {
        putNull(writer, "roundTripTimeMs");
    }
}

// For example, 30 writes 30 and 0 writes null. This serves the checkpoint frequency and the
// download limit, where 0 is written as no value.
void putUintOrNullWhenZero(Writer& writer, const char* key, uint32_t value) {
    if (value != 0) {
        putUint(writer, key, value);
    } else {
        putNull(writer, key);
    }
}

// Callers compute epochTime even when it is not valid. The value is then ignored and null is
// written.
void putTime(Writer& writer, const char* key, bool valid, uint64_t epochTime) {
    if (valid) {
        putUint64(writer, key, epochTime);
    } else {
        putNull(writer, key);
    }
}

// Under the token-user view nobody's user name is shown.
std::string ownerView(const Writer& writer, const std::string& userName) {
    // An empty string rather than null, so "owner" is always a string.
    return writer.tokenUserFlag() != 0 ? std::string() : userName;
}

// Writes the three owner keys shared by the manifest, token and destination forms.
void putOwner(Writer& writer, const std::string& userName, const SharedTokenSessionId& tokenSessionId,
              const boost::intrusive_ptr<User>& user) {
    putString(writer, "owner", ownerView(writer, userName));
    const SharedTokenSessionId visible = visibleOwnerTokenSession(tokenSessionId, user);
    putString(writer, "ownerToken", visible.token);
    putString(writer, "ownerTokenSession", visible.session);
}

// The address becomes two keys: its text form and its port as an unsigned number.
void putAddress(Writer& writer, const char* ipKey, const char* portKey, const NetAddress& address) {
    putString(writer, ipKey, address.ipString());
    putUint(writer, portKey, address.port());
}

// The peer server's identity as the last handshake told it.
void putDestinationServer(Writer& writer, const Sender::SenderState& sender) {
    // Each identity is written only when its has-flag is set. Otherwise the key is null, not a
    // converted default value.
    if (sender.hasLastDestinationServerId) {
        putString(writer, "lastDestinationServerId", instanceIdToString(sender.lastDestinationServerId));
    } else {
        putNull(writer, "lastDestinationServerId");
    }
    if (sender.hasLastDestinationServerUid) {
        putString(writer, "lastDestinationServerUid", serverUIDToString(sender.lastDestinationServerUid));
    } else {
        putNull(writer, "lastDestinationServerUid");
    }
}

// "connectionId" to "socketRecvBufferSize": what the connection and the
// destination forms share.
void putConnectionInfo(Writer& writer, const DestinationManager::ConnectionInfo& info) {
    // Shared by writeConnectionState and writeDestinationState, so both forms carry these keys in
    // the same order.
    putString(writer, "connectionId", info.connectionId);
    putAddress(writer, "destinationIP", "destinationPort", info.connectionAddr);
    putAddress(writer, "senderIP", "senderPort", info.senderAddr);
    // Without a valid relay, both relay keys are null rather than an empty address and port 0.
    if (info.relayAddr.isValid()) {
        putAddress(writer, "relayIP", "relayPort", info.relayAddr);
    } else {
        putNull(writer, "relayIP");
        putNull(writer, "relayPort");
    }
    putUint(writer, "socketSendBufferSize", info.socketBufferSizes.sendSize);
    putUint(writer, "socketRecvBufferSize", info.socketBufferSizes.recvSize);
}

// Emits a nested object, so the caller must write the "transferDefaults" key first, as
// writeDestinationState does.
void putTransferDefaults(Writer& writer, const TransferDefaults& defaults) {
    writer.StartObject();
    putUint(writer, "transferFlags", defaults.manifest.readWriteFlags);
    putUint(writer, "overwriteMode", defaults.manifest.overwriteMode);
    putUint64(writer, "fileTimeResolutionMicroseconds", defaults.manifest.fileTimeResolutionMicroseconds);
    putUintOrNullWhenZero(writer, "checkpointFrequencySeconds", defaults.transfer.checkpointFrequencySeconds);
    // Kept as a SendRate in kbit/s already; NaN fails the test and is null.
    const double limitKbps = defaults.transfer.sendRateMax.as(tidewheel::SendRate::KbitPerSec);
    // A negative limit means no limit and is written as null, like putKbpsLimit. No kbps
    // conversion is done here.
    if (limitKbps >= 0.0) {
        putNumber(writer, "sendRateMax", limitKbps);
    } else {
        putNull(writer, "sendRateMax");
    }
    putUint(writer, "priority", defaults.transfer.priority);
    putString(writer, "priorityLane", defaults.transfer.lane);
    putUint(writer, "minCipher", defaults.transfer.minCipher);
    writer.EndObject();
}

} // namespace

// Decides which token session pair a viewer may see. A user who is not a token user sees the pair
// unchanged. A token user sees it only when both the token and the session equal its own, for
// example its own pair (T, S) against a stored (T, S2) gives an empty pair.
SharedTokenSessionId visibleOwnerTokenSession(const SharedTokenSessionId& tokenSessionId,
                                              const boost::intrusive_ptr<User>& user) {
    Q7_ASSERT(user);
    // Carrying on past the assertion under a debugger shows nothing.
    if (!user) return SharedTokenSessionId();
    if (!user->tokenUser()) return tokenSessionId;
    const SharedTokenSessionId& own = user->getTokenSessionId();
    // Token and session are compared field by field. Matching on the token alone would expose
    // another session of the same token.
    if (tokenSessionId.token == own.token && tokenSessionId.session == own.session) return tokenSessionId;
    return SharedTokenSessionId();
}

// The map is written as a JSON object through tidewheel's stream operator, the same form every
// reply uses for userData.
void writeUserData(Writer& writer, const std::map<std::string, std::string>& userData) {
    tidewheel::operator<<(writer, userData);
}

// Builds the transfer form from the transfer's info and state snapshot. The owner name, the remote
// user name and the token pair are each filtered for the viewing user before writing.
void writeTransferOutput(Writer& writer, const TransferOutput& transfer, const boost::intrusive_ptr<User>& user) {
    const TransferInfo& info = transfer.info;
    const TransferState& state = transfer.state;
    const std::string owner = ownerView(writer, info.userName);
    const SharedTokenSessionId visible = visibleOwnerTokenSession(info.tokenSessionId, user);
    // The remote user name goes to the transfer's owner: the same account
    // (when owner names are shown at all) or the same token session. An
    // ordinary user's pair is empty, so it matches every transfer that an
    // ordinary user created.
    const bool ownsTransfer =
        user && ((!owner.empty() && user->getUserId() == info.userId) || user->getTokenSessionId() == info.tokenSessionId);
    // Anyone who does not own the transfer gets an empty string, not null.
    const std::string transferOwner = ownsTransfer ? info.transferUserName : std::string();

    const TransferTimes& times = state.times;
    // The Request bit gates every time. Without it, queue, start and end are null even when their
    // own bits are set, and so is snapshotTime.
    const bool requestValid = (times.validTimes & TransferTimes::Request) != 0;
    // The transfer's own pair: its request's monotonic and wall-clock times.
    const EpochTime epoch(times.requestTime, times.requestTimeOfDay);
    auto validWithRequest = [&](uint32_t bit) { return requestValid && (times.validTimes & bit) != 0; };

    writer.StartObject();
    putString(writer, "transferId", info.transferId);
    putString(writer, "destinationId", info.destinationId);
    putString(writer, "manifestId", info.manifestId);
    putString(writer, "destinationPath", info.destinationPath);
    // Kept in a local because the same string later decides whether the file flags are written.
    const std::string status = state.getStateString();
    putString(writer, "status", status);
    putString(writer, "errorMessage", state.lastError);
    putBool(writer, "processing", state.isProcessing());
    putKey(writer, "userData");
    writeUserData(writer, info.userData);
    putUint(writer, "priority", state.priority);
    putString(writer, "priorityLane", state.lane);
    putUint(writer, "overwriteMode", info.manifestConfiguration.overwriteMode);
    putUint64(writer, "fileTimeResolutionMicroseconds", info.manifestConfiguration.fileTimeResolutionMicroseconds);
    // The timeout is divided by 1000000 into seconds, for example 30000000 becomes 30.0.
    putNumber(writer, "timeoutSeconds", static_cast<double>(info.timeout) / 1000000.0);
    putUint(writer, "minCipher", info.transferConfiguration.minCipher);
    putString(writer, "owner", owner);
    putString(writer, "transferOwner", transferOwner);
    putString(writer, "ownerToken", visible.token);
    putString(writer, "ownerTokenSession", visible.session);
    putKbpsLimit(writer, "sendRateMax", state.sendRateMax);
    putUintOrNullWhenZero(writer, "checkpointFrequencySeconds", state.checkpointFrequencySeconds);
    // requestTime is written as the stored time of day itself. The other times pass through epoch.
    putTime(writer, "requestTime", requestValid, times.requestTimeOfDay);
    putTime(writer, "snapshotTime", requestValid, epoch(state.snapshotTime));
    putTime(writer, "queueTime", validWithRequest(TransferTimes::Queue), epoch(times.queueTime));
    putTime(writer, "startTime", validWithRequest(TransferTimes::Start), epoch(times.startTime));
    putTime(writer, "endTime", validWithRequest(TransferTimes::End), epoch(times.endTime));
    putUint(writer, "blockSize", state.blockSize);
    const TransferStats& stats = state.stats;
    putUint64(writer, "blocksAcked", stats.blocksAcked);
    putUint64(writer, "blocksRetransmitted", stats.blocksRetransmitted);
    putUint64(writer, "blocksSent", stats.blocksSent);
    putUint64(writer, "bytesRecv", stats.bytesRecv);
    putUint64(writer, "bytesSent", stats.bytesSent);
    putUint64(writer, "packetsRecv", stats.packetsRecv);
    putUint64(writer, "packetsSent", stats.packetsSent);
    putUint64(writer, "totalBlocks", stats.totalBlocks);
    putUint64(writer, "totalBytes", stats.totalBytes);
    putKbps(writer, "transferSendRate", state.transferSendRate);
    putKbps(writer, "transferDataSendRate", state.transferDataSendRate);
    putKbps(writer, "transferThroughputRate", state.transferThroughputRate);
    putKbps(writer, "transferFileReadRate", state.transferFileReadRate);
    putKbps(writer, "transferNetSendRate", state.transferNetSendRate);
    // Unlike the other keys, this one is left out entirely unless the transfer is complete and has
    // flags. It is not written as null.
    if (status == "complete" && !state.transferFileFlags.empty()) {
        putKey(writer, "transferFileFlags");
        writer << state.transferFileFlags;
    }
    writer.EndObject();
}

void writeManifestData(Writer& writer, const ManifestManager::ManifestData& manifest,
                       const boost::intrusive_ptr<User>& user) {
    // Uses the manifest's own userData. The other overload lets a caller supply a different map.
    writeManifestData(writer, manifest, user, manifest.userData());
}

void writeManifestData(Writer& writer, const ManifestManager::ManifestData& manifest,
                       const boost::intrusive_ptr<User>& user, const std::map<std::string, std::string>& userData) {
    // The state is read once: the scan may finish while this writes.
    using ManifestData = ManifestManager::ManifestData;
    const ManifestData::State state = manifest.state();
    // A Pending manifest is not asked for its data, so its errorMessage is written as an empty
    // string.
    const ManifestData::Data* data = state != ManifestData::Pending ? manifest.data() : nullptr;

    writer.StartObject();
    putString(writer, "manifestId", manifest.manifestId());
    putOwner(writer, manifest.userName(), manifest.tokenSessionId(), user);
    putString(writer, "status", ManifestData::getStateString(state));
    putString(writer, "errorMessage", data ? data->error : std::string());
    // Totals are written only for a Complete manifest. Pending and any other state give null for
    // both.
    if (state == ManifestData::Complete) {
        putUint64(writer, "totalFiles", manifest.totalFiles());
        putUint64(writer, "totalSize", manifest.totalSize());
    } else {
        putNull(writer, "totalFiles");
        putNull(writer, "totalSize");
    }
    // Reports true only while the scan is Pending, based on the same single read of the state.
    putBool(writer, "processing", state == ManifestData::Pending);
    putKey(writer, "userData");
    writeUserData(writer, userData);
    writer.EndObject();
}

void writeTokenInfo(Writer& writer, const SharedTokenManager::TokenInfo& token, const boost::intrusive_ptr<User>& user) {
    writer.StartObject();
    putString(writer, "token", token.token);
    putOwner(writer, token.owner, token.ownerTokenSessionId, user);
    // Download tokens add the manifest fields and API tokens add the path. A token of any other
    // type writes neither block.
    if (token.type == SharedTokenManager::Download) {
        putString(writer, "manifestId", token.manifestId);
        putUintOrNullWhenZero(writer, "downloadLimit", token.downloadLimit);
        putUint(writer, "downloadCount", token.downloadCount);
    } else if (token.type == SharedTokenManager::API) {
        putString(writer, "path", token.path);
    }
    // An expiry time of 0 is written as null.
    if (token.expiryTime != 0) {
        putUint64(writer, "expiryTime", token.expiryTime);
    } else {
        putNull(writer, "expiryTime");
    }
    putBool(writer, "passwordRequired", token.passwordProtected);
    putString(writer, "description", token.description);
    putKey(writer, "userData");
    writeUserData(writer, token.userData);
    putUint64(writer, "creationTime", token.creationTime);
    putUint64(writer, "permissions", token.permissions);
    writer.EndObject();
}

void writeEncryptedConnectionState(Writer& writer, const SecureSocket::SecureConnectionDetails& details) {
    // State 2 writes "connected" with the peer's key. State 1 and every other value fall through,
    // so destinationPublicKey is null for them.
    switch (details.state) {
    case 2:
        putString(writer, "encryptedConnectionState", "connected");
        putString(writer, "destinationPublicKey", details.peerPublicKey);
        return;
    case 1: putString(writer, "encryptedConnectionState", "negotiating"); break;
    default: putString(writer, "encryptedConnectionState", "disconnected"); break;
    }
    putNull(writer, "destinationPublicKey");
}

void writeConnectionState(Writer& writer, const DestinationManager::ConnectionState& connection) {
    writeConnectionState(writer, connection, EpochTime());
}

void writeConnectionState(Writer& writer, const DestinationManager::ConnectionState& connection,
                          const EpochTime& now) {
    const Sender::SenderState& sender = connection.senderState;
    // The average means something only while transfers are queued.
    const bool queued = sender.numTransfersQueued != 0;
    std::string lastError, lastErrorMessage;
    // Fills both strings from the sender state, for use as the error keys below.
    Sender::lastSenderStateError(sender, &lastError, &lastErrorMessage);

    writer.StartObject();
    putConnectionInfo(writer, connection.connectionInfo);
    putKbps(writer, "sendRate", sender.sendRate);
    putKbps(writer, "sendRateMin", sender.sendRateMin);
    putKbps(writer, "sendRateMax", sender.sendRateMax);
    putNumber(writer, "sendRateAverage", queued ? kbps(sender.sendRateAverage) : 0.0f);
    putNumber(writer, "sendRateAverageWindow", queued ? sender.sendRateAverageWindow : 0.0f);
    putBool(writer, "rateControllerActive", sender.rateControllerActive);
    putUint(writer, "rateControlMethod", sender.rateControlMethod);
    putUint64(writer, "numTransfersQueued", sender.numTransfersQueued);
    putString(writer, "lastError", lastError);
    putString(writer, "lastErrorMessage", lastErrorMessage);
    putRoundTrip(writer, sender.roundTripTimeMs);
    putUint64(writer, "snapshotTime", now(sender.snapshotTime));
    // Bit 1 marks the last send time as valid and bit 2 the last receive time. An unset bit gives
    // null.
    putTime(writer, "lastSendTime", (sender.validTimes & 1u) != 0, now(sender.lastSendTime));
    putTime(writer, "lastRecvTime", (sender.validTimes & 2u) != 0, now(sender.lastRecvTime));
    putDestinationServer(writer, sender);
    putBool(writer, "encryptionEnabled", sender.encryptionEnabled);
    writeEncryptedConnectionState(writer, sender.secureConnection);
    writer.EndObject();
}

// Writes the lanes as one object keyed by lane name, with each rate written as stored, not
// converted to kbit/s. A null pointer gives an empty object.
void writePriorityLanes(Writer& writer, const std::shared_ptr<const std::vector<PriorityLane>>& lanes) {
    writer.StartObject();
    if (lanes) {
        for (const PriorityLane& lane : *lanes) {
            writer.Key(lane.name.data(), static_cast<rapidjson::SizeType>(lane.name.size()));
            writer.Double(lane.rate);
        }
    }
    writer.EndObject();
}

void writeDestinationState(Writer& writer, const DestinationManager::DestinationState& destination,
                           const boost::intrusive_ptr<User>& user) {
    writeDestinationState(writer, destination, user, EpochTime());
}

void writeDestinationState(Writer& writer, const DestinationManager::DestinationState& destination,
                           const boost::intrusive_ptr<User>& user, const EpochTime& now) {
    const DestinationManager::DestinationInfo& info = destination.destinationInfo;
    const SenderDestination::State& state = destination.destinationState;
    const Sender::SenderState& sender = destination.senderState;
    // The destination's own error first; without one, the connection's.
    std::string lastError, lastErrorMessage;
    // Falls back to the connection's error only when lastStateError returns false.
    if (!SenderDestination::lastStateError(state, &lastError, &lastErrorMessage))
        Sender::lastSenderStateError(sender, &lastError, &lastErrorMessage);

    writer.StartObject();
    putString(writer, "destinationId", info.destinationId);
    putString(writer, "destinationAddress", info.destinationAddressName);
    putOwner(writer, info.userName, info.tokenSessionId, user);
    if (info.authenticateDestination) {
        putString(writer, "permittedDestinationPublicKey", info.destinationPublicKey);
    } else {
        putNull(writer, "permittedDestinationPublicKey");
    }
    putConnectionInfo(writer, destination.connectionInfo);
    putUint64(writer, "numTransfersQueued", state.queuedTransferCount);
    putKey(writer, "priorityLanes");
    writePriorityLanes(writer, state.lanes);
    putKbps(writer, "sendRateAverage", state.sendRateAveBps);
    putKbpsLimit(writer, "sendRateMax", state.sendRateMaxBps);
    // An empty error code is null here, whereas writeConnectionState writes the empty string.
    if (!lastError.empty()) {
        putString(writer, "lastError", lastError);
    } else {
        putNull(writer, "lastError");
    }
    putString(writer, "lastErrorMessage", lastErrorMessage);
    putRoundTrip(writer, sender.roundTripTimeMs);
    putUint64(writer, "snapshotTime", now(state.snapshotTime));
    putTime(writer, "lastSendTime", (state.flags & 1u) != 0, now(state.lastSendTime));
    putTime(writer, "lastRecvTime", (state.flags & 2u) != 0, now(state.lastRecvTime));
    putDestinationServer(writer, sender);
    putBool(writer, "encryptionEnabled", sender.encryptionEnabled);
    writeEncryptedConnectionState(writer, sender.secureConnection);
    // Written as the opposite of allowGarbageCollection: a destination that may not be collected
    // is reported as permanent.
    putBool(writer, "permanent", !info.allowGarbageCollection);
    putKey(writer, "transferDefaults");
    putTransferDefaults(writer, info.transferDefaults);
    putKey(writer, "userData");
    writeUserData(writer, info.userData);
    writer.EndObject();
}

} // namespace kz
