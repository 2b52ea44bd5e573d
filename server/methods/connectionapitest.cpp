#include "server/methods/connectionapitest.h"

#include "arch/JsonReader.h"
#include "arch/StackTrace.h"
#include "arch/Thread.h"
#include "arch/Time.h"
#include "server/runtime/id.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <exception>

namespace {

const char kSuccess[] = "success!";

// The permission a server of API version 31 or later checks before it takes
// part in a discovery.
constexpr uint64_t kDiscoveryPermission = 0x8000000;
constexpr int32_t kFirstVersionWithDiscoveryPermission = 31;
// How long the listening server waits for a packet: this bounds the whole
// discovery, which sends until that wait ends.
constexpr float kDiscoveryWaitSeconds = 10;
// The pause between the two status polls of one sending cycle.
constexpr unsigned kStatusPollPauseMs = 500;
// The listening request's own time-out ends the sending loop, but only
// once the request has begun; while it is still queued ("init") nothing
// ends it. It is the only work of its connection and begins at once, so
// one that has not begun after as many cycles as its whole wait would
// take belongs to a server that will not run it.
constexpr uint32_t kMaxCyclesBeforeListening =
    static_cast<uint32_t>(kDiscoveryWaitSeconds * 1000) / kStatusPollPauseMs;

std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// A member of a mapping, or the empty node (without the complaint that
// indexing anything else logs): a reply may lack the object.
const q7::JsonNode& memberOf(const q7::JsonNode& node, const char* key) {
    return node.type() == q7::JsonNode::Mapping ? node[key] : node.emptyNode();
}

// The node of a JSON text, owned by the caller.
q7::JsonNode parsed(const std::string& text) {
    q7::JsonReader reader(false);
    reader.loadString(text, q7::JsonReader::Report);
    return reader.document();
}

// A reply's return value read strictly: a missing required key or a value of
// the wrong type throws, and the discovery reports it as its failure.
q7::JsonNode strict(const kz::tidewheel::Response& reply) {
    q7::JsonNode node(reply.returnValue);
    node.setUseExceptions(true);
    return node;
}

// The discovery's requests in order; returns where it finished, with the
// failure (if any) in result.message. Exceptions pass to the caller.
void runDiscovery(kz::tidewheel::API& listening, const std::string& host, kz::tidewheel::API& sending,
                  ConnectionApiTest::DiscoveryResult& result) {
    using kz::tidewheel::Response;
    if (result.receiverPort == 0) {
        Response reply;
        if (!listening.getServerInfo(&reply)) {
            result.message = "Could not get server info from sender: " + reply.message;
            return;
        }
        const q7::JsonNode info = strict(reply);
        memberOf(info, "receiver").value("receiverPort", result.receiverPort);
    }

    uint64_t listenId = 0;
    {
        Response reply;
        if (!listening.recvDiscoverPacketAsync(kDiscoveryWaitSeconds, listenId, &reply)) {
            result.message = "Request to listen for discovery failed: " + reply.message;
            return;
        }
        strict(reply).requiredValue("discoverId", result.discoverId);
    }

    // Send, then look at the listening request up to twice, until it is no
    // longer waiting: its own time-out ends the loop.
    q7::JsonNode status;
    std::string state;
    uint32_t cyclesBeforeListening = 0;
    for (;;) {
        ++result.attempts;
        Response sent;
        const uint16_t destinationPort = result.receiverPort;
        if (!sending.sendDiscoverPacket(result.discoverId, host, &destinationPort, &sent)) {
            result.message = "Could not send discovery packet: " + sent.message;
            return;
        }
        bool packetSent = false;
        strict(sent).requiredValue("discoverPacketSent", packetSent);
        if (packetSent) ++result.packetsSent;

        bool waiting = false;
        for (int poll = 0; poll < 2; ++poll) {
            Response reply;
            if (!listening.getRequestStatus(listenId, &reply)) {
                result.message = "Send discovery packet status request failed: " + reply.message;
                return;
            }
            status = strict(reply);
            status.requiredValue("status", state);
            // A request still queued behind other work ("init") has not
            // begun to wait yet, let alone ended.
            waiting = state == "pending" || state == "init";
            if (!waiting) break;
            if (poll == 0) kz::threadSleepMs(kStatusPollPauseMs);
        }
        if (!waiting) break;
        if (state == "init" && ++cyclesBeforeListening >= kMaxCyclesBeforeListening) {
            result.message = "Request to listen for discovery did not start (tried " +
                             std::to_string(result.attempts) + " times)";
            return;
        }
    }

    std::string errorMessage;
    status.value("errorMessage", errorMessage);
    if (result.packetsSent == 0) {
        result.message =
            "Unable to discover external network route (tried " + std::to_string(result.attempts) + " times)";
        return;
    }
    if (state == "error") {
        result.message = "Send discovery packets failed: " + errorMessage;
        return;
    }
    Response found;
    if (!listening.getRequestResult(listenId, &found)) {
        result.message = "Could not receive discovery packet result: " + found.message;
        return;
    }
    const q7::JsonNode source = strict(found);
    source.requiredValue("address", result.address);
    source.requiredValue("port", result.port);
    result.success = true;
}

} // namespace

ConnectionApiTest::DiscoveryResult discoverExternalAddress(kz::tidewheel::API* listening, const std::string& host,
                                                           uint16_t port, kz::tidewheel::API* sending) {
    kz::Timer timer;
    ConnectionApiTest::DiscoveryResult result;
    result.receiverPort = port;
    try {
        runDiscovery(*listening, host, *sending, result);
    } catch (const std::exception& error) {
        result.success = false;
        result.message = std::string("failed: ") + error.what();
    }
    result.elapsedMs = timer.milliseconds();
    return result;
}

ConnectionApiTest::DiscoveryResult testDiscovery(kz::tidewheel::API* listening, const std::string& host,
                                                 uint16_t port, kz::tidewheel::API* sending, std::string& log,
                                                 const std::string& label) {
    ConnectionApiTest::DiscoveryResult result = discoverExternalAddress(listening, host, port, sending);
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%f", result.elapsedMs);
    log += label + " " + elapsed + " ms, " + std::to_string(result.packetsSent) + "/" +
           std::to_string(result.attempts);
    if (result.success) {
        result.message = result.address + ":" + std::to_string(result.port) + " for " + host + ":" +
                         std::to_string(result.receiverPort);
    } else {
        log += "Could not discover external address: " + result.message + ":" + std::to_string(result.port);
    }
    return result;
}

ConnectionApiTest::ServerInfo::ServerInfo(const kz::tidewheel::Response& reply) {
    // The reply was read leniently; here a key of the wrong type must be an
    // error the step reports, so read a copy that throws.
    q7::JsonNode info(reply.returnValue);
    info.setUseExceptions(true);
    info.value("apiVersion", apiVersion);
    info.value("apiControlPort", apiControlPort);
    memberOf(info, "user").value("permissions", permissions);
    info.value("serverId", serverId);
    info.value("serverName", serverName);
    info.value("version", version);
    info.value("revision", revision);
    info.value("serverPlatform", serverPlatform);
    info.value("multiplexAvailable", multiplexAvailable);
    info.value("sharedTokensAvailable", sharedTokensAvailable);
    info.value("APITokensAvailable", APITokensAvailable);
    const q7::JsonNode& receiver = memberOf(info, "receiver");
    receiver.value("receiverPort", receiverPort);
    receiver.value("authRequired", authRequired);
    receiver.value("encryptionEnabled", encryptionEnabled);
    receiver.value("socketSendBufferSize", socketSendBufferSize);
    receiver.value("socketRecvBufferSize", socketRecvBufferSize);
}

ConnectionApiTest::ConnectionApiTest() : mApi("TW", "TZ", false) {
    for (const char* step : {"connectivity", "serverInfo", "credentials", "ping", "upload", "download"})
        mResults[step] = ConnectionResult();
}

bool ConnectionApiTest::gatherClientInfo() {
    mLog += "System Overview\n";
    std::string host;
    q7::getHostInfo(&host);
    mLog += trimmed(host);
    mLog += "\n";
    mLog += "Client App\n";
    return true;
}

bool ConnectionApiTest::testConnection() {
    ConnectionResult& step = result("connectivity");
    step.log = "Establish connection to " + mDestination.destinationAddress.toString();
    try {
        // The API is reached on the number of the destination's transfer
        // port. The destination's pinned key is handed over as the trusted
        // certificates: over TLS a server it does not vouch for is refused
        // rather than trusted unverified.
        mApi.connect(mDestination.destinationAddress.ipString(), mDestination.destinationAddress.port(),
                     kz::tidewheel::API::kDefaultRecvTimeoutMs, kz::tidewheel::API::kDefaultKeepAliveIdleSeconds,
                     kz::tidewheel::API::kDefaultKeepAliveIntervalSeconds, mDestination.destinationPublicKey);
    } catch (const std::exception& error) {
        step.success = false;
        step.message = error.what();
        return false;
    }
    mLog += kSuccess;
    mLog += "\n";
    step.success = true;
    step.message = kSuccess;
    return true;
}

bool ConnectionApiTest::gatherRemoteServerInfo() {
    ConnectionResult& step = result("serverInfo");
    try {
        kz::tidewheel::Response reply;
        if (!mApi.getServerInfo(&reply)) {
            step.success = false;
            step.message = "Could not get server info. Message: " + reply.message;
            return false;
        }
        mRemoteInfo = ServerInfo(reply);
        mPermissions = mRemoteInfo.permissions;
        step.success = true;
        step.message = kSuccess;
        step.result = reply.returnValue;
        return true;
    } catch (const std::exception& error) {
        step.success = false;
        step.message = error.what();
        return false;
    }
}

bool ConnectionApiTest::testAuth() {
    ConnectionResult& step = result("credentials");
    try {
        kz::tidewheel::Response reply;
        if (!mToken.empty()) {
            if (!mApi.authToken(mToken, mPassword.empty() ? nullptr : &mPassword, nullptr, &reply)) {
                step.success = false;
                step.message = "Failed " + reply.message;
                return false;
            }
            step.success = true;
            // A token is a bearer credential: the report names it the way
            // the logs do, never in clear.
            step.message = "Successful login with token " + kz::tokenLogName(mToken);
        } else {
            if (!mApi.auth(mUserName, mPassword, &reply)) {
                step.message = reply.message;
                return false;
            }
            step.success = true;
            step.message = "Successful login with user: " + mUserName;
        }
    } catch (const std::exception& error) {
        step.success = false;
        step.message = error.what();
        return false;
    }

    // What the login may do there: outside the step's own failure handling,
    // these two leave success and message as they are.
    kz::tidewheel::Response ignored;
    mApi.superuser(&ignored);
    kz::tidewheel::Response info;
    if (mApi.getServerInfo(&info)) {
        const q7::JsonNode& user = memberOf(info.returnValue, "user");
        bool superuser = false;
        user.value("superuser", superuser);
        q7::json::Writer writer;
        writer.StartObject();
        writer.Key("superuser");
        writer.String(superuser ? "yes" : "no");
        if (mRemoteInfo.apiVersion > 30) {
            user.value("permissions", mPermissions);
            char hex[17];
            std::snprintf(hex, sizeof hex, "%" PRIx64, mPermissions);
            writer.Key("permissions");
            writer.String(hex);
        }
        writer.EndObject();
        step.result = parsed(writer.string());
    }
    return true;
}

bool ConnectionApiTest::testAddressDiscovery() {
    ConnectionResult& step = result("discovery");
    if (mRemoteInfo.apiVersion >= kFirstVersionWithDiscoveryPermission && !(mPermissions & kDiscoveryPermission)) {
        step.success = true;
        step.message = "Skipped. Not permitted to run discovery.";
        return true;
    }
    step.success = false;
    step.message.clear();
    return false;
}

void ConnectionApiTest::exportJSON(q7::json::Writer* writer) const {
    writer->StartObject();
    for (const auto& [name, step] : mResults) {
        writer->Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        writer->StartObject();
        // The key's spelling is what callers read.
        writer->Key("sucess");
        writer->Bool(step.success);
        writer->Key("message");
        writer->String(step.message.data(), static_cast<rapidjson::SizeType>(step.message.size()));
        writer->Key("result");
        if (step.result.type() == q7::JsonNode::Undefined)
            writer->Null();
        else
            writer->write(step.result);
        writer->Key("log");
        writer->String(step.log.data(), static_cast<rapidjson::SizeType>(step.log.size()));
        writer->EndObject();
    }
    writer->Key("log");
    writer->String(mLog.data(), static_cast<rapidjson::SizeType>(mLog.size()));
    writer->EndObject();
}
