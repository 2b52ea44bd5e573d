#include "apiclient/api.h"

#include "apiclient/apiprotocol.h"
#include "apiclient/jsontext.h"
#include "arch/Debug.h"
#include "arch/JsonReader.h"
#include "server/apitransport/apisecuritycontext.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace kz::tidewheel {

namespace {

// The operating system's text of the last socket error.
std::string systemText() { return Socket::systemErrorMsg(0); }

// Whether a non-blocking connect that the poll reports writable has made the
// connection: a refused or failed attempt is reported writable as well, with
// its reason pending on the socket.
// The pending error of a non-blocking connect: 0 when it connected.
int connectResult(const TCPSocket& socket) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(socket.systemHandle(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return errno;
    return pending;
}

// The waiting line of API::setProgress. It is written straight to the
// descriptor (standard error is unbuffered anyway) so that it lands between
// whatever else the process writes there, and only to a terminal: a log or
// a pipe reading standard error gets nothing.
class ProgressLine {
public:
    // A reply later than this gets the line.
    static constexpr std::chrono::milliseconds kShowAfter{2000};

    explicit ProgressLine(const std::string& command)
        : mActive(!command.empty() && ::isatty(STDERR_FILENO) == 1), mCommand(command),
          mStart(std::chrono::steady_clock::now()) {}
    ~ProgressLine() { erase(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // True while the line is wanted but not yet due: *waitMs is then the
    // time left until it is (0 when it is due now).
    bool pending(int* waitMs) const {
        if (!mActive || mWidth != 0) return false;
        // Rounded up: a wait that ends a fraction early would show the line
        // before it is due, with a count below the threshold.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(mStart + kShowAfter - std::chrono::steady_clock::now());
        *waitMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        return true;
    }
    // A heartbeat came: the line is rewritten once it is due.
    void heartbeat() {
        if (mActive && std::chrono::steady_clock::now() - mStart >= kShowAfter) show();
    }
    void show() {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - mStart).count();
        const std::string text = "waiting for " + mCommand + ": " + std::to_string(seconds) + " s";
        // The count only grows, so the new text always covers the old one.
        put("\r" + text);
        mWidth = std::max(mWidth, text.size());
    }
    void erase() {
        if (mWidth == 0) return;
        put("\r" + std::string(mWidth, ' ') + "\r");
        mWidth = 0;
    }

private:
    static void put(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return; // a lost progress line is no failure of the exchange
            done += static_cast<size_t>(written);
        }
    }

    const bool mActive;
    const std::string& mCommand;
    const std::chrono::steady_clock::time_point mStart;
    size_t mWidth = 0; // of the line on screen; 0 when none is shown
};

// A text as a JSON string literal, quotes included.
std::string jsonString(const std::string& text) {
    q7::json::Writer writer;
    jsontext::putString(writer, text);
    // Control characters and zero bytes are escaped, so the text has no
    // zero byte of its own.
    return writer.string();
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
    mConnectFailure.clear();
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
        if (reason != Socket::kErrorWouldBlock && reason != Socket::kErrorInProgress) {
            mConnectFailure = systemText();
            error("Failed to create API connection: " + mConnectFailure);
        }
    }
    unsigned ready;
    do {
        ready = socket.poll(Socket::kPollWrite, kConnectTimeoutMs);
    } while (ready == Socket::kPollInterrupted);
    if (ready == Socket::kPollTimeout) {
        mConnectFailure = "Timed out";
        error("Failed to establish network connection: Timed out.");
    }
    const int result = connectResult(socket);
    if (ready != Socket::kPollWritable || result != 0) {
        mConnectFailure = result != 0 ? std::strerror(result) : "the connection failed";
        error("Failed to establish network connection.");
    }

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
    if (!mSocket.establish(mPlainMagic, mCompressedMagic, mode, &establishError, true)) {
        mConnectFailure = establishError.empty() ? std::string("Failed to establish secure connection.") : establishError;
        error(mConnectFailure);
    }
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
        ProgressLine progress(mProgressCommand);
        for (;;) {
            // Waiting for the line to become due is a poll, not a receive,
            // so the receive time-out still starts with the receive.
            int waitMs = 0;
            while (progress.pending(&waitMs)) {
                if (waitMs == 0) {
                    progress.show();
                    break;
                }
                // A time-out or an interruption: look at the clock again.
                const unsigned ready = mSocket.poll(Socket::kPollRead, waitMs);
                if (ready != Socket::kPollTimeout && ready != Socket::kPollInterrupted) break;
            }
            // An empty packet is a failure, never a heartbeat to skip.
            if (mSocket.recv(&payload, nullptr) != APISocket::Ok) {
                progress.erase();
                if (lock.owns_lock()) lock.unlock();
                error("Failed to receive response.");
            }
            if (payload != kHeartbeatMessage) break;
            progress.heartbeat();
        }
    }

    // Parsed without exceptions: a damaged reply is logged and reads as a
    // failure, it does not abort the caller.
    Response reply;
    const auto reader = std::make_shared<q7::JsonReader>(false);
    reader->loadString(payload, q7::JsonReader::Report);
    std::string().swap(payload);
    takeReply(reader, reply);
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
    // The name is escaped so that no name can end the string early and add
    // members of its own; the parameters are raw by contract.
    std::string text =
        "{ \"request\":" + jsonString(request) + ",\"apiVersion\":" + std::to_string(Command::kApiVersion);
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
    return waitForResult(
        [&](uint64_t& id, Response* reply) { return authAsync(&userName, &password, nullptr, nullptr, id, reply); },
        response);
}

bool API::authToken(const std::string& token, const std::string* password, const std::string* tokenSession,
                    Response* response) {
    return waitForResult(
        [&](uint64_t& id, Response* reply) { return authAsync(nullptr, password, &token, tokenSession, id, reply); },
        response);
}

bool API::waitForResult(const AsyncRequest& request, Response* response) {
    // The reply is read into a record of our own, so that whether it named a
    // request is known even when the caller keeps no record.
    Response reply;
    uint64_t requestId = 0;
    const bool accepted = request(requestId, &reply);
    // Without an id there is nothing to wait for: asking for request 0
    // would fetch some other request's result (on a fresh connection, the
    // login's own) and pass it off as this one's.
    const bool named = reply.returnValue.type() == q7::JsonNode::Mapping && reply.returnValue.find("requestId");
    if (accepted && !named) {
        reply.success = false;
        reply.message = "Reply has no requestId.";
    }
    if (response) *response = std::move(reply);
    if (!accepted || !named) return false;
    return getRequestResult(requestId, response);
}

bool API::getRequestStatus(uint64_t requestId, Response* response) {
    Command command("getRequestStatus", mAllowCompression);
    writeKeyUint64(command, "requestId", requestId);
    return sendCommand(command.string(), response);
}

bool API::waitUntilStarted(uint64_t requestId, Response* response) {
    // The server answers a status at once and a queued request usually
    // starts within milliseconds; a request queued behind long work waits
    // as long as that work, so there is no bound here beyond the
    // connection's own receive time-out on each answer.
    constexpr unsigned kStartPollMs = 10;
    for (;;) {
        Response status;
        if (!getRequestStatus(requestId, &status)) {
            if (response) *response = std::move(status);
            return false;
        }
        const q7::JsonNode* state = status.returnValue.find("status");
        if (!state || state->text() != "init") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStartPollMs));
    }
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

bool API::getPeerCertificate(std::string* pem) const {
    if (!connected()) return false;
    return mSocket.getPeerCertificate(pem);
}

unsigned API::poll(unsigned events, int timeoutMs) const {
    std::unique_lock<Mutex> lock(mMutex, std::defer_lock);
    if (mLockSocket) lock.lock();
    return mSocket.poll(events, timeoutMs);
}

unsigned API::poll(unsigned events, const Event& event, int timeoutMs) const {
    std::unique_lock<Mutex> lock(mMutex, std::defer_lock);
    if (mLockSocket) lock.lock();
    return mSocket.poll(events, event, timeoutMs);
}

bool API::rawSend(const void* data, size_t length) {
    std::unique_lock<Mutex> lock(mMutex, std::defer_lock);
    if (mLockSocket) lock.lock();
    return mSocket.rawSend(data, length);
}

bool API::rawRecv(void* buffer, size_t length) {
    std::unique_lock<Mutex> lock(mMutex, std::defer_lock);
    if (mLockSocket) lock.lock();
    return mSocket.rawRecv(buffer, length);
}

bool API::setTimeouts(uint32_t recvTimeoutMs) { return mSocket.setTimeouts(recvTimeoutMs); }

bool API::setTimeouts(uint32_t recvTimeoutMs, uint32_t keepAlive, uint32_t idleSeconds) {
    return mSocket.setTimeouts(recvTimeoutMs, keepAlive, idleSeconds);
}

void API::cancel() {
    std::lock_guard<Mutex> lock(mMutex);
    mSocket.cancelConnection();
}

} // namespace kz::tidewheel
