// Destinations and connections: create, read, list and delete destinations;
// read connections and change their parameters, send rate, priority lanes,
// transfer defaults and pings.

#include "server/methods/apimethods.h"

#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "arch/NetAddress.h"
#include "server/api/apijsonforms.h"
#include "server/methods/methodsupport.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/eventlog.h"
#include "server/transport/qivsocketsecure.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kz::methods {

namespace {

using DestinationInfo = DestinationManager::DestinationInfo;
using DestinationState = DestinationManager::DestinationState;

// The first request version whose clients expect a destination without a
// given sender port to bind any free port; older clients expect the
// automatic choice, which may share a receive port.
constexpr uint32_t kFirstVersionWithAnySenderPort = 16;
// Used when "destinationPort" is absent; a given port must lie in 1..65535.
constexpr uint16_t kDefaultDestinationPort = 8886;

// Rate keys that reach the sender as bytes per second: kbit/s × 1000 / 8.
constexpr float kBytesPerSecondPerKbps = 125.0f;

// Registers the request a manager call queued on a sender thread with the
// connection, so that the client can fetch its status and result; answers
// the request id. A refused call is answered at once and registers nothing.
template <typename T>
bool answerQueued(APIManager& manager, const APIManager::InputParams& in, APIManager::OutputParams& out,
                  const AsyncResponse<T>& response,
                  const std::function<void(const boost::intrusive_ptr<RequestData<T>>&, q7::json::Writer&)>& emitResult,
                  const char* message) {
    // A call the manager refused is answered with that response's own error, and nothing is
    // registered.
    if (!response.success()) return answerFailure(out, response);
    const boost::intrusive_ptr<RequestData<T>> data = response.requestData();
    // An accepted call that carries no request data cannot be polled, so it is answered as a
    // resource error.
    if (!data) return answerFailure(out, "Request cannot be processed: resource error.", ResourceUnavailable);
    // The emit closure captures emitResult and data by value, so the result can still be written
    // after this handler has returned.
    writeRequestId(out, registerRequest(manager, in, data,
                                        [emitResult, data](q7::json::Writer& writer) { emitResult(data, writer); }));
    out.message = message;
    return true;
}

// Announces a created destination with its id, connection address and sender address. It does
// nothing when there is no TriggerManager.
void queueDestinationCreatedTrigger(const DestinationState& state) {
    TriggerManager* triggers = TriggerManager::find();
    if (!triggers) return;
    Trigger* trigger = makeTrigger("send.destinationCreated");
    triggerPushArgs(trigger, state.destinationInfo.destinationId, state.connectionInfo.connectionAddr.toString(),
                    state.connectionInfo.senderAddr.toString());
    triggers->queueTrigger(trigger);
}

} // namespace

// Reads and checks the parameters and resolves the destination and the optional relay. It then
// creates the destination, announces it, answers its state and queues a save of all destinations.
bool handleSendCreateDestination(APIManager& manager, const APIManager::InputParams& in,
                                 APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x200)) return false;
    const q7::JsonNode& params = *in.parameters;

    std::string addressText;
    params.requiredValue("destinationAddress", addressText);
    uint16_t destinationPort = kDefaultDestinationPort;
    params.value("destinationPort", destinationPort, q7::JsonNode::Bounds<uint16_t>(1, 65535));
    // Stays -1 only when the key is absent, because a given value must be at least 0; that -1 is
    // what SendRate receives.
    double sendRateMaxKbps = -1.0;
    params.value("sendRateMax", sendRateMaxKbps,
                 q7::JsonNode::Bounds<double>(0.0, std::numeric_limits<double>::max()));

    DestinationInfo info;
    // The key is checked only when it was given; an invalid key stops creation before any lookup.
    if (params.value("destinationPublicKey", info.destinationPublicKey) &&
        !SecureSocket::isValidPublicKey(info.destinationPublicKey))
        return answerFailure(out, "Invalid destination public key.", InvalidParameter);
    params.value("authenticateDestination", info.authenticateDestination);
    // Authentication needs a key to check against, so asking for it without a key is a parameter
    // error.
    if (info.authenticateDestination && info.destinationPublicKey.empty())
        return answerFailure(out, "The destination's public key is required to authenticate the destination.",
                             InvalidParameter);

    // The default depends on the client's request version: apiVersion 15 gets -1 (the automatic
    // choice), 16 or later gets 0 (any free port). An explicit "senderPort" in -1..65535 overrides
    // either.
    info.senderPort = in.apiVersion < kFirstVersionWithAnySenderPort ? -1 : 0;
    params.value("senderPort", info.senderPort, q7::JsonNode::Bounds<int32_t>(-1, 65535));
    // The relay host and port default to the server's settings. An empty host, whether given or
    // defaulted, means no relay is looked up.
    std::string relayText = manager.params().defaultRelayHost;
    params.value("relayAddress", relayText);
    uint16_t relayPort = manager.params().defaultRelayPort;
    params.value("relayPort", relayPort, q7::JsonNode::Bounds<uint16_t>(1, 65535));
    params.value("exclusive", info.exclusive);
    bool permanent = true;
    params.value("permanent", permanent);

    std::string error;
    // The destination is resolved for datagrams and the relay for streams; either failure ends the
    // request before anything is created.
    if (!lookupNetAddressByName(addressText, destinationPort, &info.destinationAddress, &error, kNetAddressDatagram))
        return answerFailure(out, error, OperationFailed);
    if (!info.destinationAddress.isValid())
        return answerFailure(out, "Destination " + addressText + " is not a valid address.", OperationFailed);
    if (!relayText.empty()) {
        if (!lookupNetAddressByName(relayText, relayPort, &info.relayAddress, &error, kNetAddressStream))
            return answerFailure(out, "Failed to lookup relay server: " + error, OperationFailed);
        if (!info.relayAddress.isValid())
            return answerFailure(out, "Relay server " + relayText + " is not a valid address.", OperationFailed);
    }

    // The name as the caller typed it is kept next to the resolved address.
    info.destinationAddressName = addressText;
    // The default of permanent=true leaves allowGarbageCollection false; only "permanent": false
    // makes the destination collectable.
    info.allowGarbageCollection = !permanent;

    const UserPtr& user = callerOf(manager, in);
    const Outcome<DestinationState> created = manager.destinationManager().createDestination(
        user, info, tidewheel::SendRate(sendRateMaxKbps, tidewheel::SendRate::KbitPerSec));
    // Creation errors are answered as the manager reports them, and neither the trigger nor the
    // save happens.
    if (!created.success()) return answerFailure(out, created);

    // An identical destination the user already had comes back the same way
    // as a new one, and is announced again.
    const DestinationState& state = created.value();
    queueDestinationCreatedTrigger(state);
    // The state is written as the caller sees it, because the user is passed to the writer.
    writeDestinationState(out.result, state, user);
    out.message = "Destination " + state.destinationInfo.destinationId + " registered.";
    // The save is queued only after a successful creation.
    manager.queueSave(&APIManager::serializeDestinations);
    return true;
}

// Needs permission 0x400 and answers one destination's state as this user may see it.
bool handleSendGetDestination(APIManager& manager, const APIManager::InputParams& in,
                              APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x400)) return false;
    std::string destinationId;
    in.parameters->requiredValue("destinationId", destinationId);
    const UserPtr& user = callerOf(manager, in);
    const Outcome<DestinationState> state = manager.destinationManager().getDestination(user, destinationId);
    // An unknown id, or one this user may not see, is answered with the manager's error.
    if (!state.success()) return answerFailure(out, state);
    writeDestinationState(out.result, state.value(), user);
    out.message = "Destination state read.";
    return true;
}

// "limit" defaults to 0 and goes to the manager inside the filter; the state of each listed
// destination is written as one array element.
bool handleSendGetDestinations(APIManager& manager, const APIManager::InputParams& in,
                               APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x400)) return false;
    uint32_t limit = 0;
    in.parameters->value("limit", limit);
    APIFilter filter;
    filter.limit = limit;
    const UserPtr& user = callerOf(manager, in);
    const Outcome<std::vector<DestinationState>> list = manager.destinationManager().getDestinations(user, filter);
    if (!list.success()) return answerFailure(out, list);
    // One time pair for the whole list, so that its entries compare.
    const EpochTime now;
    out.result.StartArray();
    for (const DestinationState& state : list.value()) writeDestinationState(out.result, state, user, now);
    out.result.EndArray();
    out.message = "Destinations enumerated.";
    return true;
}

// Needs permission 0x1000. The event log and the save are reached only after the manager has
// deleted the destination.
bool handleSendDeleteDestination(APIManager& manager, const APIManager::InputParams& in,
                                 APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x1000)) return false;
    std::string destinationId;
    in.parameters->requiredValue("destinationId", destinationId);
    const UserPtr& user = callerOf(manager, in);
    const Response deleted = manager.destinationManager().deleteDestination(user, destinationId);
    if (!deleted.success()) return answerFailure(out, deleted);
    out.message = "Destination " + destinationId + " deleted.";
    // The event is logged only when an EventLog exists; its absence does not fail the deletion.
    if (EventLog* eventLog = EventLog::find()) eventLog->destinationDeleted(destinationId, user);
    manager.queueSave(&APIManager::serializeDestinations);
    return true;
}

// Super users only; the connection is looked up on behalf of the caller.
bool handleSendGetConnection(APIManager& manager, const APIManager::InputParams& in,
                             APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    std::string connectionId;
    in.parameters->requiredValue("connectionId", connectionId);
    const Outcome<DestinationManager::ConnectionState> state =
        manager.destinationManager().getConnection(callerOf(manager, in), connectionId);
    if (!state.success()) return answerFailure(out, state);
    writeConnectionState(out.result, state.value());
    out.message = "Connection state read.";
    return true;
}

// Super users only; like the destination list, it takes an optional "limit" and uses one time pair
// for all entries.
bool handleSendGetConnections(APIManager& manager, const APIManager::InputParams& in,
                              APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    uint32_t limit = 0;
    in.parameters->value("limit", limit);
    APIFilter filter;
    filter.limit = limit;
    const Outcome<std::vector<DestinationManager::ConnectionState>> list =
        manager.destinationManager().getConnections(callerOf(manager, in), filter);
    if (!list.success()) return answerFailure(out, list);
    const EpochTime now;
    out.result.StartArray();
    for (const DestinationManager::ConnectionState& state : list.value()) writeConnectionState(out.result, state, now);
    out.result.EndArray();
    out.message = "Connections enumerated.";
    return true;
}

// Each rate key is converted only when present. For example, "sendRate": 8000 kbit/s becomes 8000
// × 125 = 1,000,000 bytes/s. Absent keys leave the SenderParams fields as constructed.
bool handleSendUpdateConnectionParamsAsync(APIManager& manager, const APIManager::InputParams& in,
                                           APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    const q7::JsonNode& params = *in.parameters;
    const q7::JsonNode::Bounds<float> rateBounds(0.0f, std::numeric_limits<float>::max());

    std::string connectionId;
    params.requiredValue("connectionId", connectionId);
    Sender::SenderParams senderParams;
    float rateKbps = 0;
    // rateKbps is reused for all three keys; it is overwritten before each use, so no value
    // carries over.
    if (params.value("sendRateMin", rateKbps, rateBounds)) senderParams.sendRateMin = rateKbps * kBytesPerSecondPerKbps;
    if (params.value("sendRateMax", rateKbps, rateBounds)) senderParams.sendRateMax = rateKbps * kBytesPerSecondPerKbps;
    if (params.value("sendRate", rateKbps, rateBounds)) senderParams.sendRate = rateKbps * kBytesPerSecondPerKbps;
    bool enabled = false;
    // The enabled flag and the control method are copied only when given, the same way as the
    // rates.
    if (params.value("rateControlEnabled", enabled)) senderParams.rateControlEnabled = enabled;
    uint32_t method = 0;
    if (params.value("rateControlMethod", method)) senderParams.rateControlMethod = method;

    const AsyncResponse<std::string> queued =
        manager.destinationManager().updateConnectionParamsAsync(callerOf(manager, in), connectionId, senderParams);
    // Once the sender thread has finished, the result is reported under "connectionId".
    return answerQueued<std::string>(
        manager, in, out, queued,
        [&manager](const boost::intrusive_ptr<RequestData<std::string>>& data, q7::json::Writer& writer) {
            manager.emitResult(data, writer, "connectionId");
        },
        "Connection parameters update requested.");
}

// Needs permission 0x800. The new maximum is applied on a sender thread, and the result is
// reported under "sendRateMax".
bool handleSendSetSendRateMaxAsync(APIManager& manager, const APIManager::InputParams& in,
                                   APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x800)) return false;
    std::string destinationId;
    in.parameters->requiredValue("destinationId", destinationId);
    // Negative: no maximum.
    tidewheel::SendRate rate;
    // SendRate reads itself from the JSON node, and the key is required.
    in.parameters->requiredValue("sendRateMax", rate);

    const AsyncResponse<float> queued =
        manager.destinationManager().setDestinationSendRateMaxAsync(callerOf(manager, in), destinationId, rate);
    return answerQueued<float>(
        manager, in, out, queued,
        [&manager](const boost::intrusive_ptr<RequestData<float>>& data, q7::json::Writer& writer) {
            manager.emitSendRateResult(data, writer, "sendRateMax");
        },
        "Destination max send rate change requested.");
}

// Needs permission 0x800. Turns a name-to-share object into lanes and queues the change, whose
// result is reported under "priorityLanes".
bool handleSendSetPriorityLanesAsync(APIManager& manager, const APIManager::InputParams& in,
                                     APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x800)) return false;
    std::string destinationId;
    in.parameters->requiredValue("destinationId", destinationId);
    // Byte-wise order of the names, as the map keeps them.
    std::map<std::string, float> shares;
    // Byte-wise order example: {"b": 1, "a": 2} becomes lanes a (2) and then b (1).
    in.parameters->requiredValue("priorityLanes", shares);
    // An empty list is a bad parameter, not a success that did nothing.
    if (shares.empty()) return answerFailure(out, "No priority lanes provided.", InvalidParameter);
    // Reserving the map's size means the loop below never reallocates.
    std::vector<PriorityLane> lanes;
    lanes.reserve(shares.size());
    for (const auto& [name, share] : shares) lanes.push_back(PriorityLane{name, share});

    using LaneList = std::shared_ptr<const std::vector<PriorityLane>>;
    // The result is a shared, read-only lane list, so emitting it does not copy the lanes.
    const AsyncResponse<LaneList> queued =
        manager.destinationManager().setPriorityLanesAsync(callerOf(manager, in), destinationId, lanes);
    return answerQueued<LaneList>(
        manager, in, out, queued,
        [&manager](const boost::intrusive_ptr<RequestData<LaneList>>& data, q7::json::Writer& writer) {
            manager.emitResult(data, writer, "priorityLanes");
        },
        "Priority lane change requested.");
}

// Needs permission 0x8000. Reads each optional default within its bounds, then replaces only the
// given fields in the destination's stored defaults and saves them back.
bool handleSendUpdateTransferDefaults(APIManager& manager, const APIManager::InputParams& in,
                                      APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x8000)) return false;
    const q7::JsonNode& params = *in.parameters;

    std::string destinationId;
    params.requiredValue("destinationId", destinationId);
    std::optional<uint32_t> transferFlags, overwriteMode, checkpointSeconds, priority, minCipher;
    std::optional<uint64_t> fileTimeResolution;
    std::optional<std::string> lane;
    std::optional<tidewheel::SendRate> sendRateMax;
    // Each field stays empty unless its key is present and within bounds. For example,
    // "overwriteMode": 3 sets overwriteMode to 3, while a missing "minCipher" stays nullopt.
    auto readOptional = [&params](const char* key, auto& field, const auto& bounds) {
        typename std::decay_t<decltype(field)>::value_type value{};
        if (params.value(key, value, bounds)) field = value;
    };
    using U32 = q7::JsonNode::Bounds<uint32_t>;
    // The ranges are enforced here: transferFlags 0..31, overwriteMode 0..5, minCipher 0..3;
    // checkpoint seconds may use the whole 32-bit range.
    readOptional("transferFlags", transferFlags, U32(0, 31));
    readOptional("overwriteMode", overwriteMode, U32(0, 5));
    readOptional("fileTimeResolutionMicroseconds", fileTimeResolution, q7::JsonNode::Bounds<uint64_t>());
    readOptional("checkpointFrequencySeconds", checkpointSeconds, U32(0, 4294967295u));
    readOptional("priority", priority, U32());
    readOptional("priorityLane", lane, q7::JsonNode::Bounds<std::string>());
    readOptional("sendRateMax", sendRateMax, q7::JsonNode::Bounds<tidewheel::SendRate>());
    readOptional("minCipher", minCipher, U32(0, 3));

    // The message is set before the early return, so a request that changes nothing still reads
    // "Transfer defaults updated.".
    out.message = "Transfer defaults updated.";
    // Nothing asked, nothing to change: the destination is not looked up.
    if (!transferFlags && !overwriteMode && !fileTimeResolution && !checkpointSeconds && !priority && !lane &&
        !sendRateMax && !minCipher)
        return true;

    const UserPtr& user = callerOf(manager, in);
    DestinationManager& destinations = manager.destinationManager();
    // The stored defaults are the starting point, so every field not given keeps its stored value.
    const Outcome<DestinationState> current = destinations.getDestination(user, destinationId);
    if (!current.success()) return answerFailure(out, current);
    TransferDefaults defaults = current.value().destinationInfo.transferDefaults;
    if (transferFlags) defaults.manifest.readWriteFlags = *transferFlags;
    if (overwriteMode) defaults.manifest.overwriteMode = *overwriteMode;
    if (fileTimeResolution) defaults.manifest.fileTimeResolutionMicroseconds = *fileTimeResolution;
    if (checkpointSeconds) defaults.transfer.checkpointFrequencySeconds = *checkpointSeconds;
    if (priority) defaults.transfer.priority = *priority;
    if (lane) defaults.transfer.lane = *lane;
    if (sendRateMax) defaults.transfer.sendRateMax = *sendRateMax;
    if (minCipher) defaults.transfer.minCipher = *minCipher;
    // The whole defaults object is written back in one call; on failure the manager's error is
    // answered.
    const Response set = destinations.setTransferDefaults(user, destinationId, defaults);
    if (!set.success()) return answerFailure(out, set);
    return true;
}

// Needs permission 0x20000000. Queues pingCount pings to the destination, and the result is
// reported under "pingCount".
bool handleSendSchedulePingAsync(APIManager& manager, const APIManager::InputParams& in,
                                 APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x20000000)) return false;
    std::string destinationId;
    in.parameters->requiredValue("destinationId", destinationId);
    uint16_t pingCount = 0;
    // pingCount is required and must fit 16 bits.
    in.parameters->requiredValue("pingCount", pingCount);

    const AsyncResponse<uint16_t> queued =
        manager.destinationManager().schedulePingAsync(callerOf(manager, in), destinationId, pingCount);
    return answerQueued<uint16_t>(
        manager, in, out, queued,
        [&manager](const boost::intrusive_ptr<RequestData<uint16_t>>& data, q7::json::Writer& writer) {
            manager.emitResult(data, writer, "pingCount");
        },
        "Ping scheduled.");
}

// Registers every destination and connection method; a name that is already present gets its
// handler replaced.
void addDestinationMethods(Handlers& handlers) {
    handlers["send.createDestination"] = handleSendCreateDestination;
    handlers["send.getDestination"] = handleSendGetDestination;
    handlers["send.getDestinations"] = handleSendGetDestinations;
    handlers["send.deleteDestination"] = handleSendDeleteDestination;
    handlers["send.getConnection"] = handleSendGetConnection;
    handlers["send.getConnections"] = handleSendGetConnections;
    handlers["send.updateConnectionParamsAsync"] = handleSendUpdateConnectionParamsAsync;
    handlers["send.setSendRateMaxAsync"] = handleSendSetSendRateMaxAsync;
    handlers["send.setPriorityLanesAsync"] = handleSendSetPriorityLanesAsync;
    handlers["send.updateTransferDefaults"] = handleSendUpdateTransferDefaults;
    handlers["send.schedulePingAsync"] = handleSendSchedulePingAsync;
}

} // namespace kz::methods
