#pragma once

// The API listener: one listening TCP socket, an optional connection handed
// over ready-made (the server stops when it ends), outgoing connections to
// configured peers that are made again whenever they end, and one detached
// "api conn" thread per connection. Each thread completes the TLS handshake
// and serves packets until the connection ends. The server also owns the
// API's TLS key material: it loads, generates and saves it when run starts
// and warns while the certificate nears its end. Each packet is turned into
// one request, handed by method name to a registered handler and answered
// with exactly one response envelope (apiserver_dispatch.cpp).
//
// Thread safety: hooks and settings are set before run and read without a
// lock afterwards. run blocks its caller; shutdown may be called from any
// thread and from the termination signal's callback. The connection-list
// mutex guards the list, its counts, every adoption and close of a
// connection's socket and every cancel of one (all at shutdown; one that
// did not log in in time, or that makes room at the bound on connections
// not logged in, from the accept loop), so a socket is never cancelled
// while it is being closed. Nothing joins the
// detached threads: waitForTermination is the way to know they ended.

#include "arch/Clock.h"
#include "arch/Event.h"
#include "arch/JsonWriter.h"
#include "arch/Mutex.h"
#include "arch/NetAddress.h"
#include "arch/Socket.h"
#include "arch/Thread.h"
#include "server/apitransport/apisecuritycontext.h"
#include "server/apitransport/apisocket.h"
#include "server/runtime/response.h"

#include <atomic>
#include <boost/function.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace q7 {
class JsonNode;
}

namespace kz {

// The name the API reports for an error type; empty for a value outside the
// enumeration.
std::string errorTypeToString(ErrorType type);

class APIServer {
public:
    // How a served connection came to be (handed to the on-connect hook).
    enum ConnectionType : uint32_t {
        kPreEstablished = 0,
        kOutgoing = 1,
        kAccepted = 2,
    };

    // Per-connection state of the layer above; the server only stores it and
    // hands it to the hooks.
    class ConnectionData {
    public:
        virtual ~ConnectionData() = default;
    };

    // What a method handler reads: built by the dispatcher per request.
    struct CommandHandlerInputParams {
        ConnectionData* connectionData = nullptr;  // null without an on-connect hook
        bool local = false;                        // the peer is exactly 127.0.0.1
        NetAddress peerAddress;
        uint32_t apiVersion = 0;                   // the request's, else the server's default
        const q7::JsonNode* parameters = nullptr;  // never null: Undefined when absent
    };

    // What a method handler fills. The result writer takes at most one JSON
    // value; it becomes the response's "return" only when it is complete.
    struct CommandHandlerOutputParams {
        std::string message;
        ErrorType errorType = Success;
        q7::json::Writer result;
        // Called after the response was sent, with the connection's socket
        // and the server's terminate event; true ends the connection (never
        // the pre-established one).
        std::function<bool(APISocket*, const Event*)> postResponse;
    };

    // The connection's liveness check for handlers that wait: sends the
    // heartbeat and tells whether the client is still there.
    using IsAliveFn = boost::function<bool()>;
    using CommandHandler =
        boost::function<bool(const CommandHandlerInputParams&, CommandHandlerOutputParams&, const IsAliveFn&)>;

    struct ClientError {
        uint64_t count = 0;
        time_t firstTime = 0;
    };

    // An outgoing peer.
    struct ActiveClient {
        std::string host;
        uint16_t port = 0;
    };

    // Where the key material comes from.
    struct SSLCertParams {
        std::string pemText;        // key and certificate chain in one text
        std::string certPath;
        std::string keyPath;
        bool keyMustBePrivate = false;  // mode 0600, owned by the process user
        bool allowGenerate = false;     // generate when nothing is found
    };

    using OnRunHandler = boost::function<void()>;
    using OnConnectHandler =
        boost::function<std::unique_ptr<ConnectionData>(ConnectionType, const NetAddress&)>;
    using OnWebsocketConnectHandler =
        boost::function<bool(ConnectionData*, const NetAddress&, const std::string& origin)>;
    using OnDisconnectHandler = boost::function<void(ConnectionData*, const NetAddress&)>;
    using OnOutputSetupHandler =
        boost::function<void(const CommandHandlerInputParams&, CommandHandlerOutputParams&)>;
    using OnCommandCompleteHandler = boost::function<void(
        const std::string& method, bool succeeded, const q7::JsonNode& request, const CommandHandlerOutputParams&)>;

    // One connection thread's state. Created by run, destroyed by its own
    // thread when the connection is over.
    struct Connection : boost::intrusive::list_base_hook<> {
        Thread thread;
        bool outgoing = false;
        bool shutdownServerOnEnd = false;
        ConnectionType type = kAccepted;
        NetAddress peerAddress;  // outgoing only: where to connect
        uint16_t localPort = 0;
        APISocket socket;
        APIServer* server = nullptr;
        std::unique_ptr<ConnectionData> data;
        // Counted against the bound on connections not yet logged in, since
        // acceptedUs (the server's clock).
        bool awaitingLogin = false;
        uint64_t acceptedUs = 0;
        // Set (with the socket cancelled) when it is closed for not logging
        // in; read by its own thread.
        std::atomic<bool> dropped{false};
    };

    // The bound on accepted connections that have not logged in yet.
    static constexpr unsigned kDefaultMaxUnauthenticatedConnections = 256;
    // The time an accepted connection has for its handshake and login; a
    // client that needs longer is not one that is being served.
    static constexpr unsigned kDefaultLoginTimeoutMs = 20'000;

    APIServer(uint32_t defaultApiVersion, const char* plainMagic, const char* compressedMagic, bool forceSecure);
    virtual ~APIServer();
    APIServer(const APIServer&) = delete;
    APIServer& operator=(const APIServer&) = delete;

    // Each hook is registered once; false for an empty function or when one
    // is already registered (the first stays).
    bool registerOnRunHandler(const OnRunHandler& handler);
    bool registerOnConnectHandler(const OnConnectHandler& handler);
    bool registerOnWebsocketConnectHandler(const OnWebsocketConnectHandler& handler);
    bool registerOnDisconnectHandler(const OnDisconnectHandler& handler);
    bool registerOnOutputSetup(const OnOutputSetupHandler& handler);
    bool registerOnCommandComplete(const OnCommandCompleteHandler& handler);

    // Methods are registered before run and never change afterwards, so
    // connection threads read the registry without a lock. False for an
    // empty handler or a name already registered (the first stays).
    bool registerAPICommand(const std::string& name, const CommandHandler& handler);
    // Names answered with APIMethodDeprecated; a name that is also a
    // registered method is served as the method.
    void registerDeprecatedAPICommands(const std::vector<std::string>& names);
    bool hasAPICommand(const std::string& name) const { return mCommands.count(name) != 0; }
    // Names in byte order.
    std::vector<std::string> apiCommandNames() const;
    const std::set<std::string>& deprecatedAPICommands() const { return mDeprecated; }

    // One response envelope each: success true with the result, or success
    // false without one. The request may be an Undefined node (answers
    // before a request was read).
    void sendResponse(APISocket& socket, const std::string& message, const q7::JsonNode& request,
                      const q7::json::Writer& result, ErrorType errorType);
    void sendError(APISocket& socket, const std::string& message, const q7::JsonNode& request, ErrorType errorType);
    void sendResponseInternal(APISocket& socket, bool success, const std::string& message,
                              const q7::JsonNode& request, const q7::json::Writer& result, ErrorType errorType);
    // Sent between a request and its response while a handler waits.
    bool sendHeartbeat(APISocket* socket);

    // Listens on the address, then runs as below. When it cannot listen,
    // `listenFailure` (when given) gets the system's reason, and stays as it
    // was for any other failure.
    bool run(const SSLCertParams& certParams, const NetAddress& listenAddress, TCPSocket preEstablished,
             const std::vector<ActiveClient>& activeClients, std::string* listenFailure = nullptr);
    // Blocks until shutdown; true after an orderly stop, false (logged) when
    // starting failed.
    bool run(const SSLCertParams& certParams, TCPSocket listener, TCPSocket preEstablished,
             const std::vector<ActiveClient>& activeClients);

    // Only the first call signals the terminate event; async-signal-safe.
    void shutdown();
    bool isShuttingDown() const { return mShutdown.load(); }
    // Waits (ms; 0 without limit) until every connection thread has ended,
    // then restores the termination callback that was in place before run.
    // True when none is left.
    bool waitForTermination(unsigned timeoutMs);

    const NetAddress& controlAddress() const { return mControlAddress; }
    uint32_t defaultApiVersion() const { return mDefaultApiVersion; }
    // "Server certificate will expire in N days" when fewer than days are
    // left (every time for UINT32_MAX), the expired text when none are, else
    // empty.
    std::string getCertValidationCheckString(uint32_t days) const;

    // "host:port", split at the last colon; the port a signed 32-bit decimal
    // number that, taken as unsigned, is at most 65535.
    static bool addressStringToActiveClient(const std::string& text, ActiveClient* client = nullptr);
    // TCP keep-alive of accepted and outgoing sockets (process-wide).
    static void setKeepAliveSettings(unsigned idleSeconds, unsigned intervalSeconds);

    // The handshake-error limiter: the first failed handshake of a peer is
    // logged in full, the following ones for an hour are only counted.
    void registerClientError(const std::string& ip);
    bool getLastHourErrorCount(const std::string& ip, uint64_t* count);

    // The largest packet a connection accepts (after decompression).
    void setMaxPayload(uint64_t bytes) { mMaxPayload = bytes; }
    // The bound on accepted connections not yet logged in. At the bound a
    // new connection takes the place of the oldest one not logged in, which
    // is closed: silent connections never shut the door on a client. With a
    // bound of 0 every accepted connection is closed at once.
    void setMaxUnauthenticatedConnections(unsigned count) { mMaxUnauthenticated = count; }
    // An accepted connection not logged in this long after its accept is
    // closed (set before run).
    void setLoginTimeoutMs(unsigned ms) { mLoginTimeoutMs = ms; }
    // Called once a connection's login succeeded (with the data its
    // on-connect hook made): it no longer counts against the bound. False
    // when no counted connection holds that data.
    bool markLoggedIn(const ConnectionData* data);

    size_t connectionCount() const;
    size_t unauthenticatedCount() const;
    const boost::intrusive_ptr<APISecurityContext>& securityContext() const { return mSecurityContext; }

    // The clock of the limiter, the accept warning's rate and the waits
    // between outgoing attempts; set before run.
    void setClock(const Clock* clock) { mClock = clock; }

private:
    using ConnectionList = boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

    bool loadKeyMaterial(const SSLCertParams& params);
    bool generateKeys(const SSLCertParams* saveTo);
    void startConnection(Connection* connection);
    static int staticConnectionThreadEntry(Connection* connection);
    int connectionThread(Connection* connection);
    bool connectOutgoing(Connection& connection);
    void connectionThreadEntry(Connection& connection);
    // Serves one packet; false when the connection is to end.
    bool dispatch(Connection& connection, const std::string& payload, const IsAliveFn& isAlive);
    void acceptOne();
    // Under the list mutex: no longer counted, and its socket cancelled so
    // that its thread ends the connection (late: its time to log in is over;
    // otherwise it makes room at the bound).
    void dropNotLoggedIn(Connection& connection, bool late);
    // Closes the connections whose time to log in is over; the ms until the
    // next one's is (-1: none is waiting).
    int closeLateLogins();
    time_t wallSeconds() const;
    static void terminateCallback();

    const uint32_t mDefaultApiVersion;
    const char* const mPlainMagic;
    const char* const mCompressedMagic;
    const bool mForceSecure;

    Event mTerminateEvent;
    std::atomic<bool> mShutdown{false};
    TCPSocket mListener;

    mutable Mutex mListMutex;
    ConnectionList mConnections;
    size_t mConnectionCount = 0;
    size_t mUnauthenticated = 0;
    unsigned mMaxUnauthenticated = kDefaultMaxUnauthenticatedConnections;
    uint64_t mMaxPayload = APISocket::kDefaultMaxPayload;
    unsigned mLoginTimeoutMs = kDefaultLoginTimeoutMs;
    // The warning of a dropped connection is logged at most once a minute.
    uint64_t mLastBoundWarningUs = 0;
    bool mBoundWarned = false;

    Mutex mClientErrorMutex;
    std::map<std::string, ClientError> mClientErrors;

    std::map<std::string, CommandHandler> mCommands;
    std::set<std::string> mDeprecated;

    OnRunHandler mOnRun;
    OnConnectHandler mOnConnect;
    OnWebsocketConnectHandler mOnWebsocketConnect;
    OnDisconnectHandler mOnDisconnect;
    OnOutputSetupHandler mOnOutputSetup;
    OnCommandCompleteHandler mOnCommandComplete;

    boost::intrusive_ptr<APISecurityContext> mSecurityContext;
    time_t mCertEndTime = 0;
    NetAddress mControlAddress;
    const Clock* mClock = &Clock::real();
    bool mCallbackInstalled = false;
};

} // namespace kz
