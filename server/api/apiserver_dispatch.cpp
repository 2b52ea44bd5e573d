// Serving one API connection: packets become requests, requests reach their
// registered handler, and every request gets exactly one response envelope.
// Everything here runs on the connection's own "api conn" thread.

#include "server/api/apiserver.h"

#include "apiclient/apiprotocol.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/LogPrefix.h"
#include "server/apitransport/websocket.h"

#include <stdexcept>

namespace kz {

namespace {

void writeText(q7::json::Writer& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// A member that is not a boolean reads as false: a client's odd flag must
// neither end the connection nor switch anything on.
bool boolMember(const q7::JsonNode& request, const char* key) {
    if (request.type() != q7::JsonNode::Mapping) return false;
    const q7::JsonNode* member = request.find(key);
    return member && member->type() == q7::JsonNode::ScalarValue && member->scalarTag() == q7::JsonNode::Bool &&
           member->boolValue();
}

std::string buildEnvelope(bool success, const std::string& message, const q7::JsonNode& request,
                          const q7::json::Writer& result, ErrorType errorType, bool echo) {
    q7::json::Writer writer;
    writer.StartObject();
    writer.Key("success");
    writer.Bool(success);
    writer.Key("errorType");
    writeText(writer, errorTypeToString(errorType));
    writer.Key("message");
    writeText(writer, message);
    if (echo) {
        writer.Key("request");
        writer.write(request);
    }
    // Only one whole value is inserted: a handler that left a container
    // open (or wrote nothing) must not corrupt the envelope.
    if (result.IsComplete() && result.string()[0] != '\0') {
        writer.Key("return");
        writer.write(result);
    }
    writer.EndObject();
    return writer.string();
}

// Tells a browser whose upgrade the on-WebSocket-connect hook refused why
// the connection ends: close 1008 (policy violation). Nothing more can be
// done when it cannot be written; the connection ends either way.
void refuseWebsocket(APISocket& socket) {
    APISocket::Option option;
    option.frameType = APISocket::Close;
    socket.send(websocket::makeClosePacket(1008, "origin not allowed"), option);
}

const char* const kErrorTypeNames[] = {
    "Success",
    "FileSystemError",
    "FileSystemOperationNotSupported",
    "InvalidParameter",
    "InvalidParameterFormat",
    "RequestNotFound",
    "APIConnectionUnavailable",
    "APIMethodNotFound",
    "APIMethodDeprecated",
    "ResourceUnavailable",
    "OperationFailed",
    "ProtocolError",
    "InvalidCredentials",
    "NotAuthenticated",
    "InsufficientPermissions",
    "ManifestNotFound",
    "DestinationNotFound",
    "ConnectionNotFound",
    "TransferNotFound",
    "SharedTokenNotFound",
    "SharedTokenExpired",
};

} // namespace

std::string errorTypeToString(ErrorType type) {
    const auto index = static_cast<int64_t>(type);
    if (index < 0 || index >= static_cast<int64_t>(std::size(kErrorTypeNames))) return std::string();
    return kErrorTypeNames[index];
}

bool APIServer::registerAPICommand(const std::string& name, const CommandHandler& handler) {
    if (handler.empty()) return false;
    return mCommands.emplace(name, handler).second;
}

void APIServer::registerDeprecatedAPICommands(const std::vector<std::string>& names) {
    mDeprecated.insert(names.begin(), names.end());
}

std::vector<std::string> APIServer::apiCommandNames() const {
    std::vector<std::string> names;
    names.reserve(mCommands.size());
    for (const auto& entry : mCommands) names.push_back(entry.first);
    return names;
}

void APIServer::connectionThreadEntry(Connection& connection) {
    APISocket& socket = connection.socket;
    if (!socket.isValid()) {
        Q7_ERROR_DEBUG("Serving a connection whose socket is not open");
        return;
    }
    const NetAddress peer = socket.address();
    LogPrefix prefix("[%d] %s [%s]", static_cast<int>(connection.localPort), peer.toString().c_str(),
                     socket.isSecured() ? "secure" : "insecure");
    if (!mOnConnect.empty()) {
        std::unique_ptr<ConnectionData> data = mOnConnect(connection.type, peer);
        {
            // Read under the list mutex by markLoggedIn.
            std::lock_guard<Mutex> lock(mListMutex);
            connection.data.swap(data);
        }
        // The previous data of a reconnected outgoing peer goes here.
    }

    const IsAliveFn isAlive = [this, &socket] { return sendHeartbeat(&socket); };
    const q7::JsonNode noRequest;
    bool serving = true;
    while (serving) {
        std::string payload;
        const auto received = socket.recv(&payload);
        // A connection closed for not logging in serves nothing more, not
        // even a request that reached it before the close did.
        if (connection.dropped.load()) break;
        switch (received) {
        case APISocket::Ok:
            serving = dispatch(connection, payload, isAlive);
            break;
        case APISocket::PingAnswered:
            break;
        case APISocket::WebsocketOpened:
            // Without a hook nobody accepts browsers: the connection just
            // ends. A refusal by the hook is told to the client, which has
            // already seen the upgrade succeed and would otherwise report an
            // abnormal close without a reason.
            if (mOnWebsocketConnect.empty()) {
                serving = false;
            } else if (!mOnWebsocketConnect(connection.data.get(), peer, socket.websocketClientOrigin())) {
                refuseWebsocket(socket);
                serving = false;
            }
            break;
        // Framing errors leave the stream at an unknown place: answered,
        // then the connection ends.
        case APISocket::InvalidHeader:
            sendError(socket, "Protocol error: invalid header.", noRequest, ProtocolError);
            serving = false;
            break;
        case APISocket::MaxPayload:
            sendError(socket, "Protocol error: max payload.", noRequest, ProtocolError);
            serving = false;
            break;
        case APISocket::EmptyPayload:
            sendError(socket, "Protocol error: empty payload.", noRequest, ProtocolError);
            serving = false;
            break;
        default:
            serving = false;
            break;
        }
    }
    if (!mOnDisconnect.empty()) mOnDisconnect(connection.data.get(), peer);
}

bool APIServer::dispatch(Connection& connection, const std::string& payload, const IsAliveFn& isAlive) {
    APISocket& socket = connection.socket;
    const q7::JsonNode noRequest;

    q7::JsonReader reader(true);
    try {
        if (!reader.loadString(payload, q7::JsonReader::Report)) {
            sendError(socket, "Protocol error: not a JSON packet.", noRequest, ProtocolError);
            return true;
        }
    } catch (const std::exception& error) {
        sendError(socket, std::string("Protocol error: JSON parsing error: ") + error.what(), noRequest,
                  ProtocolError);
        return true;
    }
    const q7::JsonNode& request = reader.document();

    if (request.type() != q7::JsonNode::Mapping) {
        std::string message =
            "Protocol error: not a valid API request. Payload should be a JSON mapping. You provided: ";
        message += q7::JsonNode::typeName(request.type());
        message += ".";
        if (request.type() == q7::JsonNode::ScalarValue) {
            message += " Scalar type: ";
            message += q7::JsonNode::scalarTagName(request.scalarTag());
        }
        sendError(socket, message, request, ProtocolError);
        return true;
    }

    std::string name;
    uint32_t apiVersion = mDefaultApiVersion;
    try {
        request.requiredValue("request", name);
        try {
            request.value("apiVersion", apiVersion);
        } catch (const q7::JsonOutOfBoundsError& error) {
            // The range error of the conversion names no key; say which.
            throw std::runtime_error(std::string("Failed to parse key: \"apiVersion\": ") + error.what());
        }
    } catch (const std::exception& error) {
        sendError(socket, std::string("Protocol error: not a valid API request. Error: ") + error.what(), request,
                  ProtocolError);
        return true;
    }

    const auto found = mCommands.find(name);
    if (found == mCommands.end()) {
        if (mDeprecated.count(name))
            sendError(socket, "Error: deprecated API method: \"" + name + "\"", request, APIMethodDeprecated);
        else
            sendError(socket, "Error: unrecognized API method: \"" + name + "\"", request, APIMethodNotFound);
        return true;
    }

    try {
        CommandHandlerInputParams in;
        in.connectionData = connection.data.get();
        in.peerAddress = socket.address();
        in.local = in.peerAddress.isLocalHost();
        in.apiVersion = apiVersion;
        const q7::JsonNode* parameters = request.find("parameters");
        in.parameters = parameters ? parameters : &request.emptyNode();
        CommandHandlerOutputParams out;

        if (!mOnOutputSetup.empty()) mOnOutputSetup(in, out);
        const bool succeeded = found->second(in, out, isAlive);
        if (!mOnCommandComplete.empty()) mOnCommandComplete(name, succeeded, request, out);
        if (succeeded)
            sendResponse(socket, out.message, request, out.result, out.errorType);
        else
            sendError(socket, out.message, request, out.errorType);
        if (out.postResponse && out.postResponse(&socket, &mTerminateEvent) &&
            connection.type != kPreEstablished)
            return false;
    } catch (const q7::JsonOutOfBoundsError& error) {
        sendError(socket, std::string("Failed to read parameters: ") + error.what(), request, InvalidParameter);
    } catch (const q7::JsonRuntimeError& error) {
        sendError(socket, std::string("Failed to read parameters: ") + error.what(), request,
                  InvalidParameterFormat);
    } catch (const std::exception& error) {
        sendError(socket, std::string("Undefined exception: ") + error.what(), request, OperationFailed);
    }
    return true;
}

void APIServer::sendResponse(APISocket& socket, const std::string& message, const q7::JsonNode& request,
                             const q7::json::Writer& result, ErrorType errorType) {
    sendResponseInternal(socket, true, message, request, result, errorType);
}

void APIServer::sendError(APISocket& socket, const std::string& message, const q7::JsonNode& request,
                          ErrorType errorType) {
    const q7::json::Writer none;
    sendResponseInternal(socket, false, message, request, none, errorType);
}

void APIServer::sendResponseInternal(APISocket& socket, bool success, const std::string& message,
                                     const q7::JsonNode& request, const q7::json::Writer& result,
                                     ErrorType errorType) {
    const bool hasRequest = request.type() != q7::JsonNode::Undefined;
    const bool echo = hasRequest && boolMember(request, "echoRequest");
    const bool compress = hasRequest && boolMember(request, "compressResponse");

    // Over WebSocket an answer longer than one frame leaves as a fragmented
    // message (the socket splits it).
    const std::string text = buildEnvelope(success, message, request, result, errorType, echo);
    APISocket::Option option;
    option.compress = success && compress;
    if (socket.send(text, option) != APISocket::Ok) Q7_ERROR("Failed to send response packet.");
}

bool APIServer::sendHeartbeat(APISocket* socket) {
    unsigned ready;
    do {
        ready = socket->poll(Socket::kPollRead, 0);
    } while (ready == Socket::kPollInterrupted);
    // A client waiting for its answer sends nothing: anything readable means
    // it went away or broke the protocol.
    if (ready & (Socket::kPollReadable | Socket::kPollError)) return false;
    APISocket::Option option;
    option.frameType = socket->isWebsocket() ? APISocket::Pong : APISocket::Text;
    return socket->send(tidewheel::kHeartbeatMessage, option) == APISocket::Ok && !mShutdown.load();
}

} // namespace kz
