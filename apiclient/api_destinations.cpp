// Client requests: destinations and the connections they share, a
// connection's rate parameters, a destination's maximum send rate and its
// priority lanes.
#include "apiclient/api.h"

#include "apiclient/jsontext.h"

#include <cmath>

namespace kz::tidewheel {

namespace {

// How a SendRate is laid out in the request is decided by the Command's operator<< for SendRate;
// this helper only adds the key and the finished() guard.
void writeKeyRate(Command& command, const std::string& key, const SendRate& rate) {
    if (command.finished()) return;
    jsontext::putKey(command, key);
    command << rate;
}

// The same helper exists in the admin file; each copy sits in an anonymous namespace, so the two
// do not collide at link time.
void writeKeyInt32(Command& command, const std::string& key, int32_t value) {
    if (command.finished()) return;
    jsontext::putKey(command, key);
    command.Int(value);
}

} // namespace

// Only destinationAddress is required; each of the nine pointer parameters is written only when it
// is not null.
bool API::createDestination(const std::string& destinationAddress, const SendRate* sendRateMax,
                            const uint16_t* destinationPort, const bool* authenticateDestination,
                            const std::string* destinationPublicKey, const std::string* relayAddress,
                            const uint16_t* relayPort, const int32_t* senderPort, const bool* exclusive,
                            const bool* permanent, Response* response) {
    Command command("send.createDestination", mAllowCompression);
    writeKeyString(command, "destinationAddress", destinationAddress);
    if (sendRateMax) writeKeyRate(command, "sendRateMax", *sendRateMax);
    // The 16-bit port is widened for the 32-bit writer without any change, so 65535 is still sent
    // as 65535.
    if (destinationPort) writeKeyUint32(command, "destinationPort", *destinationPort);
    if (authenticateDestination) writeKeyBool(command, "authenticateDestination", *authenticateDestination);
    if (destinationPublicKey) writeKeyString(command, "destinationPublicKey", *destinationPublicKey);
    if (relayAddress) writeKeyString(command, "relayAddress", *relayAddress);
    if (relayPort) writeKeyUint32(command, "relayPort", *relayPort);
    // senderPort is signed, unlike the two 16-bit ports, so it goes through the signed writer and
    // a negative value is sent as it is.
    if (senderPort) writeKeyInt32(command, "senderPort", *senderPort);
    if (exclusive) writeKeyBool(command, "exclusive", *exclusive);
    if (permanent) writeKeyBool(command, "permanent", *permanent);
    return sendCommand(command.string(), response);
}

bool API::getDestination(const std::string& destinationId, Response* response) {
    Command command("send.getDestination", mAllowCompression);
    writeKeyString(command, "destinationId", destinationId);
    return sendCommand(command.string(), response);
}

// A null limit sends no "limit" key; a limit of zero is still sent as 0.
bool API::getDestinations(const uint32_t* limit, Response* response) {
    Command command("send.getDestinations", mAllowCompression);
    if (limit) writeKeyUint32(command, "limit", *limit);
    return sendCommand(command.string(), response);
}

bool API::deleteDestination(const std::string& destinationId, Response* response) {
    Command command("send.deleteDestination", mAllowCompression);
    writeKeyString(command, "destinationId", destinationId);
    return sendCommand(command.string(), response);
}

bool API::getConnection(const std::string& connectionId, Response* response) {
    Command command("send.getConnection", mAllowCompression);
    writeKeyString(command, "connectionId", connectionId);
    return sendCommand(command.string(), response);
}

bool API::getConnections(const uint32_t* limit, Response* response) {
    Command command("send.getConnections", mAllowCompression);
    if (limit) writeKeyUint32(command, "limit", *limit);
    return sendCommand(command.string(), response);
}

// connectionId is always written, and each of the five pointers is written only when set;
// requestId is passed by reference to sendAsyncCommand.
bool API::updateConnectionParamsAsync(const std::string& connectionId, const SendRate* sendRateMin,
                                      const SendRate* sendRateMax, const SendRate* sendRate,
                                      const bool* rateControlEnabled, const uint32_t* rateControlMethod,
                                      uint64_t& requestId, Response* response) {
    Command command("send.updateConnectionParamsAsync", mAllowCompression);
    writeKeyString(command, "connectionId", connectionId);
    // The three rates are independent, so any one can be sent without the others, each through the
    // SendRate writer.
    if (sendRateMin) writeKeyRate(command, "sendRateMin", *sendRateMin);
    if (sendRateMax) writeKeyRate(command, "sendRateMax", *sendRateMax);
    if (sendRate) writeKeyRate(command, "sendRate", *sendRate);
    if (rateControlEnabled) writeKeyBool(command, "rateControlEnabled", *rateControlEnabled);
    if (rateControlMethod) writeKeyUint32(command, "rateControlMethod", *rateControlMethod);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::updateConnectionParams(const std::string& connectionId, const SendRate* sendRateMin,
                                 const SendRate* sendRateMax, const SendRate* sendRate,
                                 const bool* rateControlEnabled, const uint32_t* rateControlMethod,
                                 Response* response) {
    // The synchronous form wraps the asynchronous one in a lambda that captures every argument by
    // reference and is used only during this call.
    return waitForResult(
        [&](uint64_t& id, Response* r) {
            return updateConnectionParamsAsync(connectionId, sendRateMin, sendRateMax, sendRate, rateControlEnabled,
                                               rateControlMethod, id, r);
        },
        response);
}

// Here the maximum rate is a required reference, whereas createDestination takes it as an optional
// pointer.
bool API::setSendRateMaxAsync(const std::string& destinationId, const SendRate& sendRateMax, uint64_t& requestId,
                              Response* response) {
    Command command("send.setSendRateMaxAsync", mAllowCompression);
    writeKeyString(command, "destinationId", destinationId);
    writeKeyRate(command, "sendRateMax", sendRateMax);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::setSendRateMax(const std::string& destinationId, const SendRate& sendRateMax, Response* response) {
    return waitForResult(
        [&](uint64_t& id, Response* r) { return setSendRateMaxAsync(destinationId, sendRateMax, id, r); }, response);
}

bool API::setPriorityLanesAsync(const std::string& destinationId, const std::map<std::string, float>& lanes,
                                uint64_t& requestId, Response* response) {
    // JSON has no form for NaN or infinity: the request would be unreadable,
    // so it is not sent.
    for (const auto& [lane, share] : lanes) {
        // Every share is checked before any part of the request is built. std::map visits lanes in
        // key order, so with {"bulk": NaN, "video": inf} the error names "bulk".
        if (std::isfinite(share)) continue;
        if (response) {
            *response = Response();
            response->message = "Invalid priority lane share: " + lane;
            response->errorType = "InvalidParameter";
        }
        // The method returns before a Command exists, so nothing is sent and requestId is left as
        // the caller passed it.
        return false;
    }
    Command command("send.setPriorityLanesAsync", mAllowCompression);
    writeKeyString(command, "destinationId", destinationId);
    // The lanes form a nested JSON object holding one key per lane, written in the map's sorted
    // key order.
    jsontext::putKey(command, "priorityLanes");
    command.StartObject();
    for (const auto& [lane, share] : lanes) {
        jsontext::putKey(command, lane);
        // Widening float to double is exact, so 0.1f is sent as the double it really holds,
        // 0.100000001490116…, not as 0.1.
        command.Double(static_cast<double>(share));
    }
    command.EndObject();
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::setPriorityLanes(const std::string& destinationId, const std::map<std::string, float>& lanes,
                           Response* response) {
    // The synchronous wrapper adds no checking of its own; a non-finite share fails inside the
    // asynchronous call.
    return waitForResult(
        [&](uint64_t& id, Response* r) { return setPriorityLanesAsync(destinationId, lanes, id, r); }, response);
}

} // namespace kz::tidewheel
