// Request methods for server-wide settings and probes: bandwidth limits,
// garbage collection, the event log, echo and pings.
#include "apiclient/api.h"

#include "apiclient/jsontext.h"

namespace kz::tidewheel {

namespace {

// A signed integer parameter; the shared writers have only unsigned ones.
void writeKeyInt32(Command& command, const std::string& key, int32_t value) {
    // Once the command reports itself finished, the key and value are both skipped, so nothing
    // more is added to a closed command.
    if (command.finished()) return;
    jsontext::putKey(command, key);
    // The value is written as a signed JSON integer, so a count of -1 goes out as -1 and does not
    // wrap to 4294967295 as it would through an unsigned writer.
    command.Int(value);
}

} // namespace

// Every limit is an optional pointer: a null one leaves its key out of the request, so a call that
// sets only incomingRateLimitKbps sends a single key besides the command name.
bool API::updateBandwidthLimits(const bool* incomingLimitActive, const float* incomingRateLimitKbps,
                                const uint32_t* incomingMaxConnections, const bool* borrowOutgoing,
                                const bool* outgoingLimitActive, const float* outgoingRateLimitKbps,
                                const bool* borrowIncoming, Response* response) {
    Command command("updateBandwidthLimits", mAllowCompression);
    if (incomingLimitActive) writeKeyBool(command, "incomingLimitActive", *incomingLimitActive);
    // The key is "incomingRateLimit"; the Kbps unit appears only in the parameter name, not on the
    // wire.
    if (incomingRateLimitKbps) writeKeyFloat(command, "incomingRateLimit", *incomingRateLimitKbps);
    if (incomingMaxConnections) writeKeyUint32(command, "incomingMaxConnections", *incomingMaxConnections);
    if (borrowOutgoing) writeKeyBool(command, "borrowOutgoing", *borrowOutgoing);
    if (outgoingLimitActive) writeKeyBool(command, "outgoingLimitActive", *outgoingLimitActive);
    if (outgoingRateLimitKbps) writeKeyFloat(command, "outgoingRateLimit", *outgoingRateLimitKbps);
    if (borrowIncoming) writeKeyBool(command, "borrowIncoming", *borrowIncoming);
    // The result and the filled response come straight from sendCommand; this method does not
    // inspect them.
    return sendCommand(command.string(), response);
}

// With force null the request carries no "force" key at all, which is not the same request as
// sending false.
bool API::garbageCollect(const bool* force, Response* response) {
    Command command("garbageCollect", mAllowCompression);
    if (force) writeKeyBool(command, "force", *force);
    return sendCommand(command.string(), response);
}

// Both settings are optional and independent, so either can be changed without resending the
// other.
bool API::updateGarbageCollectSettings(const uint32_t* intervalSeconds, const uint32_t* timeLimitSeconds,
                                       Response* response) {
    Command command("updateGarbageCollectSettings", mAllowCompression);
    if (intervalSeconds) writeKeyUint32(command, "intervalSeconds", *intervalSeconds);
    if (timeLimitSeconds) writeKeyUint32(command, "timeLimitSeconds", *timeLimitSeconds);
    return sendCommand(command.string(), response);
}

// The Us suffix of beforeUs and afterUs marks the unit only in the parameter names; the keys sent
// are plain "before" and "after".
bool API::getEventLog(const std::string* eventName, const uint64_t* beforeUs, const uint64_t* afterUs,
                      const uint32_t* limit, Response* response) {
    Command command("getEventLog", mAllowCompression);
    if (eventName) writeKeyString(command, "eventName", *eventName);
    if (beforeUs) writeKeyUint64(command, "before", *beforeUs);
    if (afterUs) writeKeyUint64(command, "after", *afterUs);
    if (limit) writeKeyUint32(command, "limit", *limit);
    return sendCommand(command.string(), response);
}

bool API::echo(const std::string* text, Response* response) {
    Command command("echo", mAllowCompression);
    // With text null the echo request holds nothing but the command name.
    if (text) writeKeyString(command, "text", *text);
    return sendCommand(command.string(), response);
}

// Unlike the other methods in this file, this goes through sendAsyncCommand, which receives
// requestId by reference.
bool API::schedulePingAsync(const std::string& destinationId, int32_t pingCount, uint64_t& requestId,
                            Response* response) {
    Command command("send.schedulePingAsync", mAllowCompression);
    writeKeyString(command, "destinationId", destinationId);
    // pingCount is signed, which is why this file keeps its own signed writer.
    writeKeyInt32(command, "pingCount", pingCount);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::schedulePing(const std::string& destinationId, int32_t pingCount, Response* response) {
    // The lambda captures the arguments by reference, so it is only valid while this call is
    // running; waitForResult supplies the id slot and the response that the lambda hands on to the
    // asynchronous form.
    return waitForResult(
        [&](uint64_t& id, Response* r) { return schedulePingAsync(destinationId, pingCount, id, r); }, response);
}

} // namespace kz::tidewheel
