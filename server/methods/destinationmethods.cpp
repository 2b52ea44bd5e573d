// Destinations and connections: create, read, list and delete destinations; read connections and change their parameters, send rate, priority lanes, transfer defaults and pings.

#include "server/methods/apimethods.h"

#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "arch/NetAddress.h"
#include "server/api/apijsonforms.h"
#include "server/methods/methodsupport.h"
#include "server/runtime/eventlog.h"
#include "server/runtime/triggermanager.h"
#include "server/transport/qivsocketsecure.h"

#include <cstdint>
#include <limits>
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
constexpr uint16_t kDefaultDestinationPort = 8886;

// Rate keys that reach the sender as bytes per second: kbit/s × 1000 / 8.
constexpr float kBytesPerSecondPerKbps = 125.0f;

const UserPtr& callerOf(APIManager& manager, const APIManager::InputParams& in) {
    return manager.connectionData(in).user;
}

void writeRequestId(APIManager::OutputParams& out, uint64_t requestId) {
    out.result.StartObject();
    out.result.Key("requestId");
    out.result.Uint64(requestId);
    out.result.EndObject();
}

// Registers the request a manager call queued on a sender thread with the
// connection, so that the client can fetch its status and result; answers
// the request id. A refused call is answered at once and registers nothing.
template <typename T>
bool answerQueued(APIManager& manager, const APIManager::InputParams& in, APIManager::OutputParams& out,
                  const AsyncResponse<T>& response,
                  const std::function<void(const boost::intrusive_ptr<RequestData<T>>&, q7::json::Writer&)>& emitResult,
                  const char* message) {
    if (!response.success()) return answerFailure(out, response);
    const boost::intrusive_ptr<RequestData<T>> data = response.requestData();
    if (!data) return answerFailure(out, "Request cannot be processed: resource error.", ResourceUnavailable);
    const uint64_t requestId = manager.connectionData(in).requests.insert(
        data, [&manager, data](q7::json::Writer& writer) { manager.emitStatus(data, writer); },
        [emitResult, data](q7::json::Writer& writer) { emitResult(data, writer); });
    writeRequestId(out, requestId);
    out.message = message;
    return true;
}

void queueDestinationCreatedTrigger(const DestinationState& state) {
    TriggerManager* triggers = TriggerManager::find();
    if (!triggers) return;
    Trigger* trigger = makeTrigger("send.destinationCreated");
    triggerPushArgs(trigger, state.destinationInfo.destinationId, state.connectionInfo.connectionAddr.toString(),
                    state.connectionInfo.senderAddr.toString());
    triggers->queueTrigger(trigger);
}

} // namespace

bool handleSendCreateDestination(APIManager& manager, const APIManager::InputParams& in,
                                 APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x200)) return false;
    const q7::JsonNode& params = *in.parameters;

    std::string addressText;
    params.requiredValue("destinationAddress", addressText);
    uint16_t destinationPort = kDefaultDestinationPort;
    params.value("destinationPort", destinationPort, q7::JsonNode::Bounds<uint16_t>(1, 65535));
    double sendRateMaxKbps = -1.0;
    params.value("sendRateMax", sendRateMaxKbps,
                 q7::JsonNode::Bounds<double>(0.0, std::numeric_limits<double>::max()));

    DestinationInfo info;
    if (params.value("destinationPublicKey", info.destinationPublicKey) &&
        !SecureSocket::isValidPublicKey(info.destinationPublicKey))
        return answerFailure(out, "Invalid destination public key.", InvalidParameter);
    params.value("authenticateDestination", info.authenticateDestination);
    if (info.authenticateDestination && info.destinationPublicKey.empty())
        return answerFailure(out, "The destination's public key is required to authenticate the destination.",
                             InvalidParameter);

    info.senderPort = in.apiVersion < kFirstVersionWithAnySenderPort ? -1 : 0;
    params.value("senderPort", info.senderPort, q7::JsonNode::Bounds<int32_t>(-1, 65535));
    std::string relayText = manager.params().defaultRelayHost;
    params.value("relayAddress", relayText);
    uint16_t relayPort = manager.params().defaultRelayPort;
    params.value("relayPort", relayPort, q7::JsonNode::Bounds<uint16_t>(1, 65535));
    params.value("exclusive", info.exclusive);
    bool permanent = true;
    params.value("permanent", permanent);

    std::string error;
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

    info.destinationAddressName = addressText;
    info.allowGarbageCollection = !permanent;

    const UserPtr& user = callerOf(manager, in);
    const Outcome<DestinationState> created = manager.destinationManager().createDestination(
        user, info, tidewheel::SendRate(sendRateMaxKbps, tidewheel::SendRate::KbitPerSec));
    if (!created.success()) return answerFailure(out, created);

    // An identical destination the user already had comes back the same way
    // as a new one, and is announced again.
    const DestinationState& state = created.value();
    queueDestinationCreatedTrigger(state);
    writeDestinationState(out.result, state, user);
    out.message = "Destination " + state.destinationInfo.destinationId + " registered.";
    manager.queueSave(&APIManager::serializeDestinations);
    return true;
}

bool handleSendGetDestination(APIManager& manager, const APIManager::InputParams& in,
                              APIManager::OutputParams& out, const APIManager::IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x400)) return false;
    std::string destinationId;
    in.parameters->requiredValue("destinationId", destinationId);
    const UserPtr& user = callerOf(manager, in);
    const Outcome<DestinationState> state = manager.destinationManager().getDestination(user, destinationId);
    if (!state.success()) return answerFailure(out, state);
    writeDestinationState(out.result, state.value(), user);
    out.message = "Destination state read.";
    return true;
}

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

void addDestinationMethods(Handlers& handlers) {
    handlers["send.createDestination"] = handleSendCreateDestination;
    handlers["send.getDestination"] = handleSendGetDestination;
    handlers["send.getDestinations"] = handleSendGetDestinations;
}

} // namespace kz::methods
