// The connection test, discovery probes and the idle receive ports.

#include "server/methods/apimethods.h"

#include "arch/Clock.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "arch/NetAddress.h"
#include "server/methods/connectionapitest.h"
#include "server/methods/methodsupport.h"
#include "server/runtime/id.h"
#include "server/users/user.h"
#include "server/users/useraudit.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace kz::methods {

namespace {

using In = APIManager::InputParams;
using Out = APIManager::OutputParams;
using IsAlive = APIManager::IsAliveFn;

// The permission of the discovery methods.
constexpr uint64_t kDiscoveryPermission = 0x8000000;
constexpr uint16_t kDefaultDiscoveryPort = 8886;
constexpr double kDefaultDiscoveryTimeoutSeconds = 10;
// The largest wait whose milliseconds fit 32 bits.
constexpr double kMaxDiscoveryTimeoutSeconds = 4294967.295;
// The test's work is looked at this often while the client waits for it.
constexpr uint32_t kTestConnectionPollMs = 500;

} // namespace

// ---- Connection test ----

// Runs on the connection's "API requests" thread: the test's requests block
// that thread, not the connection's own, which keeps the client alive.
RequestHandlerResult doTestConnection(APIManager& manager, const UserPtr& user,
                                      const ConnectionApiTest::ConnectionInfo& info, q7::json::Writer& writer) {
    // The test acts as the server towards the peer, whatever identity the
    // worker last took on.
    User::upgradeThread();
    // The test and its API client are created for this call and dropped when it returns, so no
    // connection outlives the request.
    ConnectionApiTest test;
    // The destination is read again on this thread with the same user; a failure here ends the
    // request with an error and no report.
    const Outcome<DestinationManager::DestinationState> destination =
        manager.destinationManager().getDestination(user, info.destinationId);
    if (!destination.success()) return RequestHandlerResult::fail("Can't get destination info", OperationFailed);
    // The steps read these public fields, so every one is filled in before the first step runs.
    test.mDestination = destination.value().destinationInfo;
    test.mDestinationId = info.destinationId;
    test.mUserName = info.userName;
    test.mPassword = info.password;
    test.mToken = info.token;

    try {
        // The && chain runs a step only when the one before it succeeded; a step that never runs
        // keeps its "pending" result. testAuth's return value is not needed, because its result is
        // already in the report.
        if (test.gatherClientInfo() && test.testConnection() && test.gatherRemoteServerInfo()) test.testAuth();
    } catch (const std::exception& error) {
        // An exception from a step, such as the requests that follow a successful login, is only
        // logged; the partly filled report is still exported below.
        Q7_INFO("Error %s", error.what());
    }
    // The report is written whether the steps passed or failed, because the test's outcome travels
    // inside it. The request itself always succeeds once the destination was found.
    test.exportJSON(&writer);
    return RequestHandlerResult::succeed();
}

// Reads the test parameters and checks that the caller can see the destination. It then queues the
// test on the connection's request processor and waits for it here. Finally it copies the finished
// report into the answer.
bool handleSendTestConnection(APIManager& manager, const In& in, Out& out, const IsAlive& isAlive) {
    ConnectionApiTest::ConnectionInfo info;
    std::map<std::string, std::string> userData; // accepted for the callers that send it; not used
    in.parameters->requiredValue("destinationId", info.destinationId, q7::JsonNode::Bounds<std::string>(true));
    in.parameters->value("userData", userData);
    in.parameters->value("userName", info.userName);
    in.parameters->value("token", info.token);
    in.parameters->value("password", info.password);

    // There is no permission check here: access rests on getDestination being called with this
    // connection's user.
    APIManager::ConnectionData& connection = manager.connectionData(in);
    const UserPtr user = connection.user;
    const Outcome<DestinationManager::DestinationState> destination =
        manager.destinationManager().getDestination(user, info.destinationId);
    // An unknown or hidden destination is audited as a failed test and answered with the lookup's
    // own error.
    if (!destination.success()) {
        audit::fail("test connection", user);
        return answerFailure(out, destination);
    }

    // The queued closure holds its own reference to data and copies of user and info, so the work
    // outlives nothing it uses.
    auto data = RequestData<q7::json::Writer>::create();
    APIManager* const owner = &manager;
    // The closure runs doTestConnection on the request thread and writes the report into
    // data->value(). A refused push is answered at once as a resource error.
    if (!connection.requestProcessor.pushRequest(data, [owner, user, info, data] {
            return doTestConnection(*owner, user, info, data->value());
        }))
        return answerFailure(out, "Request cannot be processed: resource error.", ResourceUnavailable);

    // Polls every kTestConnectionPollMs (500 ms) until the request is ready, and asks isAlive
    // between polls. On false, blockUntil has been given out and this handler adds nothing.
    if (!blockUntil([&data] { return RequestDataBase::isReady(data->getState()); }, isAlive, kTestConnectionPollMs,
                    out))
        return false;
    // A request that ended in error yields no report, only this failure.
    if (RequestDataBase::isError(data->getState()))
        return answerFailure(out, "Failed to retrieve event log from test connection.", OperationFailed);
    out.result.write(data->value());
    out.message = "Test Connection.";
    return true;
}

// ---- Discovery ----

// Through the first receiver that can send it; sent stays false when none
// can.
RequestHandlerResult doSendDiscoverPacket(APIManager& manager, uint64_t discoverId, const NetAddress& address,
                                          bool* sent) {
    // The receivers mutex is held for the whole loop, so the list cannot change while a packet is
    // being sent.
    std::lock_guard<Mutex> lock(manager.receiversMutex());
    // The first success stops the loop. For example, with three receivers where the first fails
    // and the second sends, one failure is logged and the third is never tried.
    for (Receiver* receiver : manager.receivers()) {
        *sent = receiver->doSendDiscoverPacket(discoverId, address).success();
        if (*sent) break;
        Q7_INFO("Failed to send discovery packets by the Receiver receiving at Port -> %u ",
                static_cast<unsigned>(receiver->boundPort()));
    }
    // The result is always success; whether a packet left is reported only through *sent.
    return RequestHandlerResult::succeed();
}

// Needs the discovery permission. Reads the target host, port and a non-zero discoverId, resolves
// the host for datagrams and queues the send.
bool handleSendDiscoverPacketAsync(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, kDiscoveryPermission)) return false;
    std::string host;
    uint16_t port = kDefaultDiscoveryPort;
    uint64_t discoverId = 0;
    in.parameters->requiredValue("destinationAddress", host, q7::JsonNode::Bounds<std::string>(true));
    in.parameters->value("destinationPort", port, q7::JsonNode::Bounds<uint16_t>(1, 65535));
    // A lower bound of 1 rejects discoverId 0.
    in.parameters->requiredValue("discoverId", discoverId,
                                 q7::JsonNode::Bounds<uint64_t>(1, std::numeric_limits<uint64_t>::max()));

    NetAddress address;
    std::string lookupError;
    // A name that fails to resolve is answered with the resolver's own error text.
    if (!lookupNetAddressByName(host, port, &address, &lookupError, kNetAddressDatagram))
        return answerFailure(out, lookupError, OperationFailed);
    if (!address.isValid())
        return answerFailure(out, "Destination " + host + " is not a valid address.", OperationFailed);

    // The worker writes the send outcome into data; the client reads it back under the key
    // "discoverPacketSent".
    auto data = RequestData<bool>::create();
    APIManager* const owner = &manager;
    return queueRequest<bool>(
        manager, in, out, data,
        [owner, discoverId, address, data] { return doSendDiscoverPacket(*owner, discoverId, address, &data->value()); },
        "discoverPacketSent", "Sending discover packet requested.");
}

// Needs the discovery permission. Registers a fresh id, queues a wait for a packet carrying it,
// and answers at once with the request id and the discoverId.
bool handleRecvDiscoverPacketAsync(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, kDiscoveryPermission)) return false;
    double timeoutSeconds = kDefaultDiscoveryTimeoutSeconds;
    in.parameters->value("timeoutSeconds", timeoutSeconds,
                         q7::JsonNode::Bounds<double>(0, kMaxDiscoveryTimeoutSeconds));

    // The id is made here, not by the client, and goes back in the answer so that the client can
    // hand it to the sending server.
    const uint64_t discoverId = makeUniqueId64();
    // startUs is taken before queuing and passed in with the timeout, so the worker is told when
    // the request arrived, not when it starts.
    const uint64_t startUs = Clock::real().nowUs();
    // Whole milliseconds, rounded up, so that the shortest wait asked for
    // is still a wait.
    const uint64_t timeoutUs = static_cast<uint64_t>(std::ceil(timeoutSeconds * 1000.0)) * 1000;

    // timeoutUs above, worked through: 2.5 s gives ceil(2500) = 2500 ms, that is 2,500,000 µs;
    // 0.0001 s gives ceil(0.1) = 1 ms, that is 1000 µs; 0 stays 0.
    auto data = RequestData<NetAddress>::create();
    APIManager* const owner = &manager;
    unsigned long id = 0;
    // The client may have the other server probe as soon as it reads the
    // answer, before the wait below first runs on the request thread.
    manager.discoveryManager().expectDiscoverPacket(discoverId);
    // The three closures are, in order, the wait itself, the status writer and the writer that
    // reports the address and port that were seen.
    if (!manager.queueAsyncRequest(
            in, out, data,
            [owner, discoverId, startUs, timeoutUs, data] {
                return RequestHandlerResult(
                    owner->discoveryManager().doRecvDiscoverPacket(discoverId, startUs, timeoutUs, &data->value()),
                    false);
            },
            [owner, data](q7::json::Writer& writer) { owner->emitStatus(data, writer); },
            [owner, data](q7::json::Writer& writer) { owner->emitAddressResult(data, writer, "address", "port"); },
            &id)) {
        // When the request is refused, the expectation registered above is withdrawn, so no id is
        // left waiting.
        manager.discoveryManager().forgetDiscoverPacket(discoverId);
        return false;
    }
    // requestId lets the client poll this wait; discoverId is the value the sending server must
    // put in its packets.
    out.result.StartObject();
    out.result.Key("requestId");
    out.result.Uint64(id);
    out.result.Key("discoverId");
    out.result.Uint64(discoverId);
    out.result.EndObject();
    out.message = "Wait for discover packet requested.";
    return true;
}

// ---- Idle receive ports: one rotation for both forms ----

RequestHandlerResult doRecvGetIdlePort(APIManager& manager, unsigned short* port) {
    *port = manager.nextIdleReceiverPort();
    // Nothing here can fail; the port comes from the manager's rotation.
    return RequestHandlerResult::succeed();
}

// The queued form: the worker takes the next port from the same rotation, and the client fetches
// it under "idle_recv_port".
bool handleGetIdleReceiverPortAsync(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    auto data = RequestData<unsigned short>::create();
    APIManager* const owner = &manager;
    return queueRequest<unsigned short>(
        manager, in, out, data, [owner, data] { return doRecvGetIdlePort(*owner, &data->value()); },
        "idle_recv_port", "Idle receiver port requested.");
}

// The immediate form answers from the same rotation, so both forms advance one shared sequence.
bool handleGetIdleReceiverPort(APIManager& manager, const In&, Out& out, const IsAlive&) {
    out.result.StartObject();
    out.result.Key("idle_recv_port");
    out.result.Uint(manager.nextIdleReceiverPort());
    out.result.EndObject();
    out.message = "Idle receiver port provided.";
    return true;
}

// Each method name maps to its handler; assigning again replaces an earlier entry with the same
// name.
void addConnectionTestMethods(Handlers& handlers) {
    handlers["send.testConnection"] = handleSendTestConnection;
    handlers["sendDiscoverPacketAsync"] = handleSendDiscoverPacketAsync;
    handlers["recvDiscoverPacketAsync"] = handleRecvDiscoverPacketAsync;
    // Also serves its second name, "recv.getIdlePortAsync".
    handlers["getIdleReceiverPortAsync"] = handleGetIdleReceiverPortAsync;
    handlers["getIdleReceiverPort"] = handleGetIdleReceiverPort;
}

} // namespace kz::methods
