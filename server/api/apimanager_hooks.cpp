// The API server's hooks as the API manager answers them: the connection
// record's start, the WebSocket origin check, the adoption of a finished
// login before each command, the "on." triggers after each command, and the
// end of a connection.

#include "server/api/apimanager.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/runtime/audit.h"
#include "server/runtime/triggermanager.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace kz {

namespace {

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The host of an Origin text ("scheme://host[:port]"), lower-cased; empty
// when the text is not of that form ("null" included).
std::string originHost(const std::string& origin) {
    const size_t schemeEnd = origin.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0) return std::string();
    for (size_t i = 0; i < schemeEnd; ++i) {
        const unsigned char c = static_cast<unsigned char>(origin[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string();
    }
    std::string_view rest(origin);
    rest.remove_prefix(schemeEnd + 3);
    // An origin carries no path, but a "/" ends the host as well.
    rest = rest.substr(0, rest.find('/'));
    // User information would let "keyword@evil.net" pass as the keyword.
    if (rest.find('@') != std::string_view::npos) return std::string();
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::string();
        host = rest.substr(0, close + 1);
        rest.remove_prefix(close + 1);
    } else {
        const size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() == 1) return std::string();
        for (char c : rest.substr(1))
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::string();
    }
    if (host.empty()) return std::string();
    for (char c : host) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return std::string();
    }
    return lowerCase(host);
}

// Members whose values must not reach a trigger's arguments, which any
// local user may read in the process list.
bool isSecretKey(const std::string& key) {
    static const std::array<const char*, 5> kSecrets = {"password", "secretKey", "sessionToken", "proxyPassword",
                                                        "localAuthKey"};
    return std::any_of(kSecrets.begin(), kSecrets.end(), [&](const char* secret) { return key == secret; });
}

std::string withoutLineFeeds(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

} // namespace

bool APIManager::websocketOriginAllowed(const std::string& origin, const std::string& keyword) {
    if (keyword.empty()) return true;
    const std::string host = originHost(origin);
    if (host.empty()) return false;
    const std::string wanted = lowerCase(keyword);
    if (host == wanted) return true;
    return host.size() > wanted.size() + 1 && host.compare(host.size() - wanted.size(), wanted.size(), wanted) == 0 &&
           host[host.size() - wanted.size() - 1] == '.';
}

void APIManager::writeRedacted(q7::json::Writer& writer, const q7::JsonNode& node) {
    switch (node.type()) {
    case q7::JsonNode::Mapping:
        writer.StartObject();
        for (const auto& [key, child] : node.members()) {
            writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
            if (isSecretKey(key))
                writer.String("");
            else
                writeRedacted(writer, *child);
        }
        writer.EndObject();
        break;
    case q7::JsonNode::Sequence:
        writer.StartArray();
        for (const q7::JsonNode* element : node.elements()) writeRedacted(writer, *element);
        writer.EndArray();
        break;
    case q7::JsonNode::ScalarValue:
        writer.writeValue(node);
        break;
    default:
        break;
    }
}

void APIManager::handleOnRun() {}

std::unique_ptr<APIServer::ConnectionData> APIManager::handleOnConnect(ConnectionType type, const NetAddress&) {
    audit::connect();
    auto data = std::make_unique<ConnectionData>(*mRequestClock);
    if (!data->requestProcessor.start(1, "API requests"))
        Q7_ERROR("Failed to start the request thread of an API connection");
    data->requests.start(&data->requestProcessor);
    // Only the connection handed over at start-up is trusted as the server's
    // own account; a peer on the local host still has to log in.
    if (type == kPreEstablished) {
        boost::intrusive_ptr<User> self = User::createAsLocalNoPassword(User::SandboxOverride());
        if (self && self->auth("")) {
            data->user = self;
            data->localAuth = true;
        }
    }
    return data;
}

bool APIManager::handleOnWebsocketConnect(APIServer::ConnectionData* data, const NetAddress&,
                                          const std::string& origin) {
    audit::websocketConnect();
    if (!data) return false;
    if (websocketOriginAllowed(origin, mParams.websocketOriginKeyword)) return true;
    Q7_WARNING("WebSocket connection refused: origin not allowed");
    return false;
}

void APIManager::handleOnDisconnect(APIServer::ConnectionData*, const NetAddress&) { audit::disconnect(); }

void APIManager::handleOnOutputSetup(const InputParams& in, OutputParams& out) {
    auto* data = dynamic_cast<ConnectionData*>(in.connectionData);
    if (!data) return;
    // A finished login is adopted here, on the connection's own thread, so
    // the user never changes while a handler of this connection runs.
    if (data->authRequest && RequestDataBase::isReady(data->authRequest->getState())) {
        if (data->pendingUser && data->pendingUser->isAuthed()) {
            data->user = data->pendingUser;
            markLoggedIn(data);
        }
        data->authRequest.reset();
        data->pendingUser.reset();
    }
    if (data->user && !data->authRequest && data->user->tokenUser()) out.result.setTokenUserFlag(1);
}

void APIManager::handleOnCommandComplete(const std::string& method, bool success, const q7::JsonNode& request,
                                         const OutputParams& out) {
    TriggerManager* triggers = TriggerManager::find();
    if (!triggers || !triggers->isRunning() || !triggers->apiTriggersAllowed()) return;

    q7::json::Writer requestWriter;
    writeRedacted(requestWriter, request);

    // The result as written, its secrets blanked the same way; a result
    // that is not one whole value is handed on as it stands.
    std::string resultText = out.result.string();
    if (out.result.IsComplete() && !resultText.empty()) {
        q7::JsonReader reader(false);
        if (reader.loadString(resultText, q7::JsonReader::Silent)) {
            q7::json::Writer resultWriter;
            writeRedacted(resultWriter, reader.document());
            resultText = resultWriter.string();
        }
    }

    Trigger* trigger = makeTrigger("on." + method);
    triggerPushArgs(trigger, withoutLineFeeds(requestWriter.string()), success ? "success" : "error", out.message,
                    withoutLineFeeds(resultText));
    triggers->queueTrigger(trigger);
}

} // namespace kz
