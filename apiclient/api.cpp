#include "apiclient/api.h"

#include "apiclient/apiprotocol.h"
#include "apiclient/jsontext.h"
#include "arch/Debug.h"
#include "arch/JsonReader.h"
#include "server/apitransport/apisecuritycontext.h"

#include <mutex>
#include <sys/socket.h>
#include <utility>

namespace kz::tidewheel {

namespace {

// The operating system's text of the last socket error.
std::string systemText() { return Socket::systemErrorMsg(0); }

// Whether a non-blocking connect that the poll reports writable has made the
// connection: a refused or failed attempt is reported writable as well, with
// its reason pending on the socket.
bool connectionMade(const TCPSocket& socket) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(socket.systemHandle(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return false;
    return pending == 0;
}

} // namespace

void writeKeyString(Command& command, const std::string& key, const std::string& value) {
    if (command.finished()) return;
    jsontext::putKey(command, key);
    jsontext::putString(command, value);
}

void writeKeyUint32(Command& command, const std::string& key, uint32_t value) {
    if (command.finished()) return;
    jsontext::putKey(command, key);
    command.Uint(value);
}

void writeKeyUint64(Command& command, const std::string& key, uint64_t value) {
    if (command.finished()) return;
    jsontext::putKey(command, key);
    command.Uint64(value);
}

void writeKeyFloat(Command& command, const std::string& key, float value) {
    if (command.finished()) return;
    jsontext::putKey(command, key);
    command.Double(static_cast<double>(value));
}

void writeKeyBool(Command& command, const std::string& key, bool value) {
    if (command.finished()) return;
    jsontext::putKey(command, key);
    command.Bool(value);
}

API::API(const char* plainMagic, const char* compressedMagic, bool forceSecure)
    : mPlainMagic(plainMagic), mCompressedMagic(compressedMagic), mForceSecure(forceSecure) {
    // Replies such as large listings may be far beyond what a server lets a
    // client send it.
    mSocket.setMaxPayload(APISocket::kUnlimitedPayload);
}

API::~API() { disconnect(); }

void API::connect(const std::string& host, uint16_t port, const std::string& trustedCerts) {
    connect(host, port, kDefaultRecvTimeoutMs, kDefaultKeepAliveIdleSeconds, kDefaultKeepAliveIntervalSeconds,
            trustedCerts);
}

void API::connect(const std::string& host, uint16_t port, uint32_t recvTimeoutMs, uint32_t keepAliveIdleSeconds,
                  uint32_t keepAliveIntervalSeconds, const std::string& trustedCerts) {
    disconnect();
    NetAddress address;
    std::string lookupError;
    if (!lookupNetAddressByName(host, port, &address, &lookupError, kNetAddressStream))
        error("Failed to resolve host name: " + lookupError);

    TCPSocket socket;
    if (!socket.create()) error("Failed to create API connection socket: " + systemText());
    if (recvTimeoutMs != 0 && !socket.setRecvTimeout(recvTimeoutMs))
        error("Failed to initialize API connection socket: " + systemText());
    if (!socket.setNonBlocking(true)) error("Failed to initialize API connection socket: " + systemText());

    // Non-blocking, so that an address that never answers is given up after
    // our own time-out instead of the system's much longer one.
    if (!socket.connect(address)) {
        const Socket::Error reason = Socket::systemErrorToError(Socket::getLastSystemError());
        if (reason != Socket::kErrorWouldBlock && reason != Socket::kErrorInProgress)
            error("Failed to create API connection: " + systemText());
    }
    unsigned ready;
    do {
        ready = socket.poll(Socket::kPollWrite, kConnectTimeoutMs);
    } while (ready == Socket::kPollInterrupted);
    if (ready == Socket::kPollTimeout) error("Failed to establish network connection: Timed out.");
    if (ready != Socket::kPollWritable || !connectionMade(socket)) error("Failed to establish network connection.");

    if (!socket.setNonBlocking(false)) error("Failed to create API connection socket: " + systemText());
    if (keepAliveIdleSeconds != 0 && keepAliveIntervalSeconds != 0 &&
        !socket.setKeepAlive(true, keepAliveIdleSeconds, keepAliveIntervalSeconds))
        error("Failed to initialize API connection socket: " + systemText());

    connect(std::move(socket), trustedCerts, false);
}

void API::connect(TCPSocket&& socket, const std::string& trustedCerts, bool lockSocket) {
    disconnect();
    // Whatever happens below, the socket handed in is ours now: it closes
    // with this local when it is not passed on.
    TCPSocket taken = std::move(socket);
    const boost::intrusive_ptr<APISecurityContext> context =
        APISecurityContext::create(APISecurityContext::kClient);
    if (!context) error("Failed to initialize security parameters.");
    if (!trustedCerts.empty() && !context->setVerifyCertStore(trustedCerts)) error("Failed to set trusted certs.");
    if (!mSocket.setConnection(std::move(taken), context, mForceSecure))
        error("Failed to establish secure connection.");

    const APISocket::VerifyMode mode = trustedCerts.empty() ? APISocket::NoVerify : APISocket::VerifyPeer;
    std::string establishError;
    if (!mSocket.establish(mPlainMagic, mCompressedMagic, mode, &establishError, true))
        error(establishError.empty() ? std::string("Failed to establish secure connection.") : establishError);
    mLockSocket = lockSocket;
}

void API::disconnect() {
    mSocket.shutdownConnection();
    std::lock_guard<Mutex> lock(mMutex);
    mSocket.closeConnection();
}

void API::error(const std::string& message) {
    disconnect();
    throw APIError(message);
}

bool API::sendCommand(const std::string& request, Response* response) {
    std::string payload;
    {
        std::unique_lock<Mutex> lock(mMutex, std::defer_lock);
        if (mLockSocket) lock.lock();
        APISocket::Option option;
        option.compress = mAllowCompression;
        if (mSocket.send(request, option) != APISocket::Ok) {
            // Closing takes the same mutex.
            if (lock.owns_lock()) lock.unlock();
            error("Failed to send command.");
        }
        for (;;) {
            // An empty packet is a failure, never a heartbeat to skip.
            if (mSocket.recv(&payload, nullptr) != APISocket::Ok) {
                if (lock.owns_lock()) lock.unlock();
                error("Failed to receive response.");
            }
            if (payload != kHeartbeatMessage) break;
        }
    }

    // Parsed without exceptions: a damaged reply is logged and reads as a
    // failure, it does not abort the caller.
    Response reply;
    q7::JsonReader reader(false);
    reader.loadString(payload, q7::JsonReader::Report);
    reader.document() >> reply;
    const bool success = reply.success;
    if (response) *response = std::move(reply);
    return success;
}

bool API::sendAsyncCommand(const std::string& request, uint64_t& requestId, Response* response) {
    Response reply;
    const bool success = sendCommand(request, &reply);
    if (success && reply.returnValue.type() == q7::JsonNode::Mapping && reply.returnValue.find("requestId"))
        reply.returnValue.value("requestId", requestId);
    if (response) *response = std::move(reply);
    return success;
}

std::string API::makeRawCommand(const std::string& request, const std::string& parameters, bool compressResponse) {
    std::string text = "{ \"request\":\"" + request + "\",\"apiVersion\":" + std::to_string(Command::kApiVersion);
    if (compressResponse) text += ",\"compressResponse\":true";
    if (!parameters.empty()) text += ",\"parameters\": {" + parameters + "}";
    text += "}";
    return text;
}

bool API::authAsync(const std::string* userName, const std::string* password, const std::string* token,
                    const std::string* tokenSession, uint64_t& requestId, Response* response) {
    Command command("authAsync", mAllowCompression);
    if (userName) writeKeyString(command, "userName", *userName);
    if (password) writeKeyString(command, "password", *password);
    if (token) writeKeyString(command, "token", *token);
    if (tokenSession) writeKeyString(command, "tokenSession", *tokenSession);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::auth(const std::string& userName, const std::string& password, Response* response) {
    uint64_t requestId = 0;
    const bool accepted = authAsync(&userName, &password, nullptr, nullptr, requestId, response);
    return waitForResult(accepted, requestId, response);
}

bool API::authToken(const std::string& token, const std::string* password, const std::string* tokenSession,
                    Response* response) {
    uint64_t requestId = 0;
    const bool accepted = authAsync(nullptr, password, &token, tokenSession, requestId, response);
    return waitForResult(accepted, requestId, response);
}

bool API::waitForResult(bool accepted, uint64_t requestId, Response* response) {
    if (!accepted) return false;
    return getRequestResult(requestId, response);
}

bool API::getRequestStatus(uint64_t requestId, Response* response) {
    Command command("getRequestStatus", mAllowCompression);
    writeKeyUint64(command, "requestId", requestId);
    return sendCommand(command.string(), response);
}

bool API::getRequestResult(uint64_t requestId, Response* response) {
    Command command("getRequestResult", mAllowCompression);
    writeKeyUint64(command, "requestId", requestId);
    return sendCommand(command.string(), response);
}

bool API::sendPlainRequest(const char* name, Response* response) {
    Command command(name, mAllowCompression);
    return sendCommand(command.string(), response);
}

bool API::getServerInfo(Response* response) { return sendPlainRequest("getServerInfo", response); }

bool API::superuser(Response* response) { return sendPlainRequest("superuser", response); }

bool API::wrangler(Response* response) { return sendPlainRequest("wrangler", response); }

bool API::checkConnection() const { return connected() && mSocket.checkConnection(); }

bool API::isSecured() const { return connected() && mSocket.isSecured(); }

bool API::setTimeouts(uint32_t recvTimeoutMs) { return mSocket.setTimeouts(recvTimeoutMs); }

bool API::setTimeouts(uint32_t recvTimeoutMs, uint32_t keepAlive, uint32_t idleSeconds) {
    return mSocket.setTimeouts(recvTimeoutMs, keepAlive, idleSeconds);
}

void API::cancel() {
    std::lock_guard<Mutex> lock(mMutex);
    mSocket.cancelConnection();
}

} // namespace kz::tidewheel
