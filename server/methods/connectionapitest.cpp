#include "server/methods/connectionapitest.h"

#include "arch/JsonReader.h"
#include "arch/StackTrace.h"
#include "server/runtime/id.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <exception>

namespace {

const char kSuccess[] = "success!";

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

} // namespace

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
