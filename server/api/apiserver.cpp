/*
 * Runs an API server: it loads or generates TLS key material, listens on a socket, and gives each
 * accepted, pre-established or outgoing connection its own detached thread. The loop in run polls
 * the listener and accepts one connection per readable event. Between polls it closes connections
 * that have not logged in within the login timeout, and it wakes early when shutdown signals the
 * terminate event. mListMutex guards the intrusive connection list and its counters, which the
 * accept loop, the connection threads and markLoggedIn all update. Each connection thread frees
 * its own Connection, and waitForTermination polls until the count reaches zero.
 */
#include "server/api/apiserver.h"

#include "arch/Alarm.h"
#include "arch/CrashLog.h"
#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/LogPrefix.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kz {

namespace {

// Keep-alive idle and interval seconds are read each time a socket is accepted or connected, so
// setKeepAliveSettings affects only sockets set up after it. They are atomic so they can change
// while connection threads read them.
std::atomic<unsigned> sKeepAliveIdleSeconds{300};
std::atomic<unsigned> sKeepAliveIntervalSeconds{10};

// The server the termination signal stops, and the callback that was in
// place before it was installed.
std::atomic<APIServer*> sTerminateServer{nullptr};
// waitForTermination restores this callback, on the server that set its own mCallbackInstalled
// flag.
q7::TerminateCallback sPreviousTerminateCallback = nullptr;

constexpr unsigned kCertCheckPeriodMs = 14'400'000;  // 4 hours
constexpr unsigned kRetryWaitMs = 100;
// Sixty seconds: dropNotLoggedIn logs at most one warning per interval, however many connections
// it closes.
constexpr uint64_t kBoundWarningIntervalUs = 60'000'000;
// One hour, counted from a client IP's first handshake error; until it passes, later failures from
// that IP are counted instead of logged.
constexpr time_t kErrorWindowSeconds = 3600;

// Overwrites a secret before its memory is released.
void wipe(std::string& text) {
    // Every character is overwritten in place before the clear, so the string's own buffer no
    // longer holds the key text.
    for (auto& c : text) c = '*';
    text.clear();
}

// These codes mean the process or system has run short of descriptors, buffers or memory, rather
// than that one connection failed.
bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

// Only a server-mode security context is created here; keys are loaded and sockets opened in run.
APIServer::APIServer(uint32_t defaultApiVersion, const char* plainMagic, const char* compressedMagic,
                     bool forceSecure)
    : mDefaultApiVersion(defaultApiVersion),
      mPlainMagic(plainMagic),
      mCompressedMagic(compressedMagic),
      mForceSecure(forceSecure),
      mSecurityContext(APISecurityContext::create(APISecurityContext::kServer)) {}

// Stops the loop, then waits with no time limit until every connection thread has ended. The
// global pointer is cleared only if it still names this server, so a later server's registration
// survives.
APIServer::~APIServer() {
    shutdown();
    waitForTermination(0);
    APIServer* self = this;
    sTerminateServer.compare_exchange_strong(self, nullptr);
}

// --- hooks ------------------------------------------------------------------

namespace {
template <typename F>
bool registerOnce(F& slot, const F& handler) {
    // Only the first non-empty handler is stored; an empty handler or a second registration
    // returns false and leaves the slot as it was.
    if (handler.empty() || !slot.empty()) return false;
    slot = handler;
    return true;
}
} // namespace

bool APIServer::registerOnRunHandler(const OnRunHandler& handler) {
    return registerOnce(mOnRun, handler);
}
bool APIServer::registerOnConnectHandler(const OnConnectHandler& handler) {
    return registerOnce(mOnConnect, handler);
}
bool APIServer::registerOnWebsocketConnectHandler(const OnWebsocketConnectHandler& handler) {
    return registerOnce(mOnWebsocketConnect, handler);
}
bool APIServer::registerOnDisconnectHandler(const OnDisconnectHandler& handler) {
    return registerOnce(mOnDisconnect, handler);
}
bool APIServer::registerOnOutputSetup(const OnOutputSetupHandler& handler) {
    return registerOnce(mOnOutputSetup, handler);
}
bool APIServer::registerOnCommandComplete(const OnCommandCompleteHandler& handler) {
    return registerOnce(mOnCommandComplete, handler);
}

// --- run --------------------------------------------------------------------

bool APIServer::run(const SSLCertParams& certParams, const NetAddress& listenAddress, TCPSocket preEstablished,
                    const std::vector<ActiveClient>& activeClients, std::string* listenFailure) {
    TCPSocket listener;
    if (!listener.create() || !listener.listen(listenAddress)) {
        const int error = Socket::getLastSystemError();
        Q7_ERROR("Failed to create listening socket: %s", Socket::systemErrorMsg(error).c_str());
        // Filled only on failure, with the system text for the error that creating or listening
        // reported.
        if (listenFailure != nullptr) *listenFailure = std::strerror(error);
        return false;
    }
    return run(certParams, std::move(listener), std::move(preEstablished), activeClients);
}

// With saveTo null the pair exists only in memory. The method returns false only when generation
// itself fails; writing the files is best effort.
bool APIServer::generateKeys(const SSLCertParams* saveTo) {
    Q7_INFO("Generating API security keys.");
    if (!mSecurityContext || !mSecurityContext->generateKeyAndCert()) {
        Q7_ERROR("Failed to generate SSL key and certificate.");
        return false;
    }
    if (!saveTo) return true;

    // Each file is reported when it cannot be written; a lone written file
    // is removed, since a key without its certificate (or the reverse)
    // would stop the next start instead of generating a fresh pair.
    bool keySaved = false;
    {
        std::string keyText = mSecurityContext->privateKeyCert();
        File file;
        // The private key goes through openPrivateFile, while the certificate is created with mode
        // 0666. An empty key text counts as a failed save.
        keySaved = openPrivateFile(&file, saveTo->keyPath, File::kWrite, File::kCreateTruncate) ==
                       kPrivateFileOpen &&
                   !keyText.empty() && file.write(keyText) && file.close();
        wipe(keyText);
        if (!keySaved) Q7_ERROR("Failed to save API security key to \"%s\".", saveTo->keyPath.c_str());
    }
    bool certSaved = false;
    {
        const std::string certText = mSecurityContext->publicKeyCert();
        File file;
        certSaved = file.open(saveTo->certPath, File::kWrite, File::kCreateTruncate, 0, 0666) &&
                    !certText.empty() && file.write(certText) && file.close();
        if (!certSaved)
            Q7_ERROR("Failed to save API security certificate to \"%s\".", saveTo->certPath.c_str());
    }
    if (keySaved && certSaved) {
        Q7_INFO("New API security keys saved to \"%s\" and \"%s\".", saveTo->certPath.c_str(),
                saveTo->keyPath.c_str());
    } else if (keySaved) {
        deleteFile(saveTo->keyPath);
    } else if (certSaved) {
        deleteFile(saveTo->certPath);
    }
    // The server runs with the generated pair either way.
    return true;
}

bool APIServer::loadKeyMaterial(const SSLCertParams& params) {
    // Inline PEM text takes priority over the paths, and the same text is given as both key and
    // certificate.
    if (!params.pemText.empty()) {
        if (!mSecurityContext || !mSecurityContext->setKeysFromCerts(params.pemText, params.pemText)) {
            Q7_ERROR("Failed to set SSL keys.");
            return false;
        }
        Q7_INFO("API security keys loaded.");
        return true;
    }
    // Exactly one path set is an error. Both empty falls through to generating a pair that is not
    // saved.
    if (params.keyPath.empty() != params.certPath.empty()) {
        Q7_ERROR("Failed to load SSL keys: must specify either both SSL key and certificate.");
        return false;
    }
    if (params.keyPath.empty()) {
        if (params.allowGenerate) return generateKeys(nullptr);
        Q7_ERROR("Failed to load SSL keys: no files specified.");
        return false;
    }

    File keyFile;
    bool keyPermissionFailed = false;
    bool keyOpen;
    // openPrivateFile reports a distinct status when the file exists but its permissions are
    // wrong; keeping that apart from not-found gives it its own message and stops it from
    // triggering generation.
    if (params.keyMustBePrivate) {
        const int status = openPrivateFile(&keyFile, params.keyPath, File::kRead, File::kOpenExisting);
        keyOpen = status == kPrivateFileOpen;
        keyPermissionFailed = status == kPrivateFileNotPrivate;
    } else {
        keyOpen = keyFile.open(params.keyPath, File::kRead, File::kOpenExisting, 0, 0666);
    }
    // The key counts as missing only when the open failed with not-found, never when permissions
    // were refused.
    const bool keyMissing = !keyOpen && !keyPermissionFailed && keyFile.openStatus() == File::kNotFound;
    File certFile;
    const bool certOpen = certFile.open(params.certPath, File::kRead, File::kOpenExisting, 0, 0666);
    const bool certMissing = !certOpen && certFile.openStatus() == File::kNotFound;

    if (keyOpen && certOpen) {
        std::string keyText;
        std::string certText;
        bool ok = true;
        if (!keyFile.read(&keyText) || !certFile.read(&certText)) {
            Q7_ERROR("Failed to read SSL keys.");
            ok = false;
        } else if (!mSecurityContext || !mSecurityContext->setKeysFromCerts(keyText, certText)) {
            Q7_ERROR("Failed to set SSL keys.");
            ok = false;
        } else {
            Q7_INFO("API security keys loaded from \"%s\" and \"%s\".", params.certPath.c_str(),
                    params.keyPath.c_str());
        }
        wipe(keyText);
        return ok;
    }
    // A pair is generated only when both files are absent, and it is then saved to those paths so
    // the next start loads it. A partial set, such as a key with no certificate, is an error.
    if (keyMissing && certMissing) {
        if (params.allowGenerate) return generateKeys(&params);
        Q7_ERROR("Failed to load SSL keys: SSL key and certificate files not found.");
        return false;
    }
    // Only the first matching cause is named, then the general failure line follows.
    if (keyPermissionFailed) {
        Q7_ERROR("Incorrect permissions on private key file: \"%s\"", params.keyPath.c_str());
    } else if (keyMissing) {
        Q7_ERROR("Failed to load SSL key file: file not found.");
    } else if (certMissing) {
        Q7_ERROR("Failed to load SSL certificate file: file not found.");
    }
    Q7_ERROR("Failed to load SSL keys.");
    return false;
}

// Registered with the crash log as a static function, it reaches whichever server sTerminateServer
// holds and asks it to stop.
void APIServer::terminateCallback() {
    if (APIServer* server = sTerminateServer.load()) server->shutdown();
}

bool APIServer::run(const SSLCertParams& certParams, TCPSocket listener, TCPSocket preEstablished,
                    const std::vector<ActiveClient>& activeClients) {
    if (!listener.isValid()) {
        Q7_ERROR("Failed to establish listening socket.");
        return false;
    }
    // Keys are loaded before the event, listener and terminate callback are set up, so a key
    // failure returns with none of them installed.
    if (!loadKeyMaterial(certParams)) return false;
    if (!mTerminateEvent.construct()) {
        Q7_ERROR("Failed to initialize wait event.");
        return false;
    }
    mListener = std::move(listener);

    // The most recent server to run receives termination. Each server installs the callback once
    // and keeps the previous one for waitForTermination to restore.
    sTerminateServer.store(this);
    if (!mCallbackInstalled) {
        sPreviousTerminateCallback = q7::crashLog_setTerminateEvent(&APIServer::terminateCallback);
        mCallbackInstalled = true;
    }

    if (!mListener.boundAddress(&mControlAddress)) {
        Q7_ERROR("Failed to establish listening socket.");
        return false;
    }

    // When this pre-established connection ends, the whole server shuts down; if the socket cannot
    // be adopted, run returns false.
    if (preEstablished.isValid()) {
        auto* connection = new Connection;
        connection->shutdownServerOnEnd = true;
        connection->type = kPreEstablished;
        connection->socket.setMaxPayload(mMaxPayload);
        NetAddress local;
        if (preEstablished.boundAddress(&local)) connection->localPort = local.port();
        if (!connection->socket.setConnection(std::move(preEstablished), mSecurityContext, mForceSecure)) {
            delete connection;
            return false;
        }
        startConnection(connection);
    }

    // Hosts whose lookup fails are skipped with an error. Each remaining host gets a connection
    // whose thread connects, and reconnects, by itself until shutdown.
    for (const ActiveClient& client : activeClients) {
        NetAddress address;
        std::string error;
        if (!lookupNetAddressByName(client.host, client.port, &address, &error, kNetAddressStream)) {
            Q7_ERROR("Failed to lookup host %s: %s", client.host.c_str(), error.c_str());
            continue;
        }
        auto* connection = new Connection;
        connection->outgoing = true;
        connection->type = kOutgoing;
        connection->peerAddress = address;
        connection->socket.setMaxPayload(mMaxPayload);
        startConnection(connection);
    }

    Q7_INFO("Listening for API connections on %s", mControlAddress.toString().c_str());

    const uint64_t secondsLeft = mSecurityContext ? mSecurityContext->getServerCertificateValidationSecsRemaining() : 0;
    // Zero when no validity remains; getCertValidationCheckString then sees a negative difference
    // and reports the certificate expired.
    mCertEndTime = secondsLeft ? wallSeconds() + static_cast<time_t>(secondsLeft) : 0;

    // Checked every four hours and once right away, warning under 30 days. Example: 20 days left
    // is 1,728,000 s, below 30 × 86,400 = 2,592,000, so it warns "will expire in 20 days".
    const uint32_t alarmId = setPeriodicAlarm(kCertCheckPeriodMs, [this] {
        const std::string check = getCertValidationCheckString(30);
        if (!check.empty()) Q7_WARNING("%s", check.c_str());
    });
    {
        const std::string check = getCertValidationCheckString(30);
        if (!check.empty()) Q7_WARNING("%s", check.c_str());
    }

    Q7_INFO("Server ready.");
    if (!mOnRun.empty()) mOnRun();

    while (!mShutdown.load()) {
        if (mListener.isValid()) {
            // The poll timeout is closeLateLogins's milliseconds to the next login deadline, or -1
            // when none is pending. A kPollEvent wake means the terminate event fired, so the loop
            // rechecks mShutdown before accepting.
            const unsigned ready = mListener.poll(Socket::kPollRead, mTerminateEvent, closeLateLogins());
            if (ready & Socket::kPollEvent) continue;
            if (ready & Socket::kPollReadable) acceptOne();
        } else {
            // Without a listener, the thread just blocks until the terminate event is signalled.
            mTerminateEvent.wait(-1);
        }
    }

    cancelPeriodicAlarm(alarmId);
    Q7_INFO("Closing all API connections");
    mListener.close();
    mShutdown.store(true);
    std::lock_guard<Mutex> lock(mListMutex);
    // Each connection is cancelled under the list mutex so its thread ends; run does not wait for
    // them, waitForTermination does.
    for (Connection& connection : mConnections) connection.socket.cancelConnection();
    return true;
}

void APIServer::acceptOne() {
    NetAddress peer;
    TCPSocket socket = mListener.accept(&peer);
    if (!socket.isValid()) {
        // The socket stays readable while the connection waits in the queue:
        // without descriptors or memory, retrying at once would spin.
        if (outOfDescriptors(errno)) mTerminateEvent.wait(kRetryWaitMs);
        return;
    }
    {
        std::lock_guard<Mutex> lock(mListMutex);
        // Connections not yet logged in are capped at mMaxUnauthenticated by evicting one to admit
        // the new one.
        if (mUnauthenticated >= mMaxUnauthenticated) {
            // The oldest connection not logged in makes room: a flood of
            // silent connections can only push each other out.
            Connection* oldest = nullptr;
            // startConnection appends at the back, so the first awaiting entry is the earliest
            // started one still waiting.
            for (Connection& connection : mConnections) {
                if (connection.awaitingLogin) {
                    oldest = &connection;
                    break;
                }
            }
            if (!oldest) {
                socket.close();
                return;
            }
            // Called with mListMutex held, as dropNotLoggedIn requires.
            dropNotLoggedIn(*oldest, false);
        }
    }
    socket.setKeepAlive(true, sKeepAliveIdleSeconds.load(), sKeepAliveIntervalSeconds.load());
    auto* connection = new Connection;
    connection->type = kAccepted;
    connection->localPort = mControlAddress.port();
    connection->awaitingLogin = true;
    // This is the start of the login deadline that closeLateLogins measures.
    connection->acceptedUs = mClock->nowUs();
    connection->socket.setMaxPayload(mMaxPayload);
    if (!connection->socket.setConnection(std::move(socket), mSecurityContext, mForceSecure)) {
        // The socket was left with us: it closes as it goes out of scope.
        delete connection;
        return;
    }
    startConnection(connection);
}

// The caller must hold mListMutex and the connection must still be awaitingLogin, since the
// counter is decremented without a check. The first warning is always logged, later ones at most
// once per kBoundWarningIntervalUs.
void APIServer::dropNotLoggedIn(Connection& connection, bool late) {
    const uint64_t now = mClock->nowUs();
    if (!mBoundWarned || now - mLastBoundWarningUs >= kBoundWarningIntervalUs) {
        mBoundWarned = true;
        mLastBoundWarningUs = now;
        const std::string peer = connection.socket.address().toString();
        if (late) {
            Q7_WARNING("Closing API connection from %s: not logged in within %u seconds.", peer.c_str(),
                       mLoginTimeoutMs / 1000);
        } else {
            Q7_WARNING("Closing API connection from %s: %zu connections are not logged in yet.", peer.c_str(),
                       mUnauthenticated);
        }
    }
    // Clearing the flag first makes later scans and markLoggedIn skip this connection, so it is
    // counted off once only.
    connection.awaitingLogin = false;
    --mUnauthenticated;
    connection.dropped.store(true);
    // Its thread, blocked in the handshake or waiting for a request, sees
    // the end of the connection and closes it.
    connection.socket.cancelConnection();
}

// Returns the poll timeout in ms. Example: a 10,000 ms timeout with 2,500,500 µs waited leaves
// 7,499,500 µs, and (7,499,500 + 999) / 1000 = 7,500 ms. Longer waits are clamped to INT_MAX.
int APIServer::closeLateLogins() {
    std::lock_guard<Mutex> lock(mListMutex);
    if (mUnauthenticated == 0) return -1;
    const uint64_t now = mClock->nowUs();
    const uint64_t timeoutUs = uint64_t(mLoginTimeoutMs) * 1000;
    uint64_t nextUs = UINT64_MAX;
    for (Connection& connection : mConnections) {
        if (!connection.awaitingLogin) continue;
        // A clock reading earlier than acceptedUs counts as no wait instead of wrapping to a huge
        // value.
        const uint64_t waitedUs = now >= connection.acceptedUs ? now - connection.acceptedUs : 0;
        if (waitedUs >= timeoutUs) {
            dropNotLoggedIn(connection, true);
        } else {
            nextUs = std::min(nextUs, timeoutUs - waitedUs);
        }
    }
    if (nextUs == UINT64_MAX) return -1;
    // Rounded up, so that the wait does not end just before the deadline.
    return int(std::min<uint64_t>((nextUs + 999) / 1000, INT_MAX));
}

// --- connections --------------------------------------------------------------

void APIServer::startConnection(Connection* connection) {
    // The list mutex is held while the thread starts: the thread takes it
    // before anything else, so it cannot end and free the connection while
    // the thread object inside it is still being filled.
    std::lock_guard<Mutex> lock(mListMutex);
    // The intrusive list links the object itself. On success the thread owns the connection and
    // unlinks it before deleting it.
    mConnections.push_back(*connection);
    ++mConnectionCount;
    if (connection->awaitingLogin) ++mUnauthenticated;
    connection->server = this;
    if (connection->thread.run([connection] { return staticConnectionThreadEntry(connection); }, "api conn",
                               Thread::kDetached))
        return;
    // The list entry and counters are undone in the same order they were added, then the
    // connection is closed and freed here.
    Q7_ERROR("Failed to create thread");
    mConnections.erase(mConnections.iterator_to(*connection));
    --mConnectionCount;
    if (connection->awaitingLogin) --mUnauthenticated;
    connection->socket.closeConnection();
    delete connection;
}

// Matches by data pointer and returns true only for the first transition out of awaiting login. It
// returns false for an unknown record, an already logged-in connection or a dropped one.
bool APIServer::markLoggedIn(const ConnectionData* data) {
    if (!data) return false;
    std::lock_guard<Mutex> lock(mListMutex);
    for (Connection& connection : mConnections) {
        if (connection.data.get() != data) continue;
        if (!connection.awaitingLogin) return false;
        connection.awaitingLogin = false;
        --mUnauthenticated;
        return true;
    }
    return false;
}

size_t APIServer::connectionCount() const {
    std::lock_guard<Mutex> lock(mListMutex);
    return mConnectionCount;
}

size_t APIServer::unauthenticatedCount() const {
    std::lock_guard<Mutex> lock(mListMutex);
    return mUnauthenticated;
}

int APIServer::staticConnectionThreadEntry(Connection* connection) {
    return connection->server->connectionThread(connection);
}

bool APIServer::connectOutgoing(Connection& connection) {
    TCPSocket socket;
    // A fresh socket is built on every attempt, and the connect waits on the terminate event so
    // shutdown can cut it short.
    if (!socket.create() || !socket.connect(connection.peerAddress, mTerminateEvent)) return false;
    socket.setKeepAlive(true, sKeepAliveIdleSeconds.load(), sKeepAliveIntervalSeconds.load());
    NetAddress local;
    if (socket.boundAddress(&local)) connection.localPort = local.port();
    std::lock_guard<Mutex> lock(mListMutex);
    // A socket adopted after shutdown cancelled the others would be missed.
    if (mShutdown.load()) return false;
    return connection.socket.setConnection(std::move(socket), mSecurityContext, mForceSecure);
}

int APIServer::connectionThread(Connection* connection) {
    { std::lock_guard<Mutex> started(mListMutex); }
    // Accepted and pre-established connections run once; outgoing ones loop until shutdown. A
    // continue jumps to the while condition, so a failed connect retries after the pause.
    do {
        if (connection->outgoing && !connectOutgoing(*connection)) {
            if (!mShutdown.load()) mClock->sleepMs(kRetryWaitMs);
            continue;
        }
        const std::string ip = connection->socket.address().ipString();
        uint64_t count = 0;
        // False while within the hour after this IP's first error, so the failure goes unlogged.
        // Once the window has passed, the count is reported once and the entry reset.
        const bool logFailure = getLastHourErrorCount(ip, &count);
        if (logFailure && count)
            Q7_ERROR("%" PRIu64 " SSL handshake error logs ignored from %s since last hour/error", count,
                     ip.c_str());
        if (connection->socket.establish(mPlainMagic, mCompressedMagic, APISocket::NoVerify, nullptr, logFailure)) {
            connectionThreadEntry(*connection);
        } else {
            registerClientError(ip);
            // A peer that refuses TLS would otherwise be retried in a hot loop.
            if (connection->outgoing && !mShutdown.load()) mClock->sleepMs(kRetryWaitMs);
        }
        // Closed under the list mutex so it cannot interleave with run's cancel loop or
        // dropNotLoggedIn, which use the socket under the same lock.
        connection->socket.shutdownConnection();
        std::lock_guard<Mutex> lock(mListMutex);
        connection->socket.closeConnection();
    } while (connection->outgoing && !mShutdown.load());

    if (connection->shutdownServerOnEnd) shutdown();
    // The layer above's record may own threads of its own: it is destroyed
    // while the connection still counts, so that waitForTermination does
    // not return while they run. Taken out under the mutex, which other
    // connections' threads hold while they read it.
    std::unique_ptr<ConnectionData> data;
    {
        std::lock_guard<Mutex> lock(mListMutex);
        data.swap(connection->data);
    }
    data.reset();
    {
        std::lock_guard<Mutex> lock(mListMutex);
        // awaitingLogin still set here means the connection ended before logging in without being
        // dropped, so its slot is returned.
        mConnections.erase(mConnections.iterator_to(*connection));
        --mConnectionCount;
        if (connection->awaitingLogin) --mUnauthenticated;
    }
    // The thread object is detached: destroying it does not end this thread.
    delete connection;
    return 0;
}

// --- shutdown -----------------------------------------------------------------

void APIServer::shutdown() {
    bool expected = false;
    // The compare-exchange lets only the first call signal. The validity check covers a server
    // that never reached run, such as one being destroyed unused.
    if (mShutdown.compare_exchange_strong(expected, true) && mTerminateEvent.isValid()) mTerminateEvent.signal();
}

// A timeout of 0 waits without limit. It polls every 100 ms on the real clock rather than mClock,
// restores the terminate callback either way, and returns whether every connection ended.
bool APIServer::waitForTermination(unsigned timeoutMs) {
    const uint64_t start = Clock::real().nowUs();
    for (;;) {
        {
            std::lock_guard<Mutex> lock(mListMutex);
            if (mConnectionCount == 0) break;
        }
        if (timeoutMs && Clock::real().nowUs() - start > uint64_t(timeoutMs) * 1000) break;
        threadSleepMs(100);
    }
    mTerminateEvent.clear();
    if (mCallbackInstalled) {
        q7::crashLog_setTerminateEvent(sPreviousTerminateCallback);
        sPreviousTerminateCallback = nullptr;
        mCallbackInstalled = false;
    }
    std::lock_guard<Mutex> lock(mListMutex);
    return mConnectionCount == 0;
}

// --- limiter and certificate check ------------------------------------------------

time_t APIServer::wallSeconds() const {
    // Wall time comes from mClock, so tests that swap the clock also move the error window and
    // certificate checks.
    return static_cast<time_t>(mClock->wallUs() / 1'000'000);
}

void APIServer::registerClientError(const std::string& ip) {
    std::lock_guard<Mutex> lock(mClientErrorMutex);
    auto found = mClientErrors.find(ip);
    // The first error fixes the window start and later errors only add to the count, so the window
    // runs from the first error, not the latest.
    if (found == mClientErrors.end()) found = mClientErrors.emplace(ip, ClientError{0, wallSeconds()}).first;
    ++found->second.count;
}

bool APIServer::getLastHourErrorCount(const std::string& ip, uint64_t* count) {
    std::lock_guard<Mutex> lock(mClientErrorMutex);
    const auto found = mClientErrors.find(ip);
    if (found == mClientErrors.end()) {
        *count = 0;
        return true;
    }
    *count = found->second.count;
    // Inside the window the entry is kept and false suppresses logging of the next failure.
    if (wallSeconds() - found->second.firstTime <= kErrorWindowSeconds) return false;
    // Past the window the entry is erased, so the next error opens a new window.
    mClientErrors.erase(found);
    return true;
}

std::string APIServer::getCertValidationCheckString(uint32_t days) const {
    const double secondsLeft = difftime(mCertEndTime, wallSeconds());
    // A zero mCertEndTime, set when no validity remained, always lands here.
    if (secondsLeft <= 0) return "Server certificate is expired or not yet valid";
    // days equal to UINT32_MAX reports the remaining time whatever it is.
    if (days == UINT32_MAX || secondsLeft < double(days) * 86400.0) {
        char text[96];
        snprintf(text, sizeof text, "Server certificate will expire in %lu days",
                 static_cast<unsigned long>(secondsLeft / 86400.0));
        return text;
    }
    return std::string();
}

// --- statics --------------------------------------------------------------------

bool APIServer::addressStringToActiveClient(const std::string& text, ActiveClient* client) {
    // Splits at the last colon, so "::1:443" gives host "::1" and port 443. client may be null to
    // validate only.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string portText = text.substr(colon + 1);
    if (portText.empty()) return false;
    size_t i = 0;
    if (portText[0] == '+' || portText[0] == '-') i = 1;
    if (i == portText.size()) return false;
    // After an optional sign only digits are allowed, so "80x" and an empty or bare-sign port are
    // rejected.
    for (size_t j = i; j < portText.size(); ++j)
        if (portText[j] < '0' || portText[j] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(portText.c_str(), &end, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    // A negative value wraps through int32 to a large unsigned one: "-1" becomes 4294967295 and
    // fails the 65535 check, while "+80" passes.
    const uint32_t asUnsigned = static_cast<uint32_t>(static_cast<int32_t>(value));
    if (asUnsigned > 65535) return false;
    if (client) {
        client->host = text.substr(0, colon);
        client->port = static_cast<uint16_t>(asUnsigned);
    }
    return true;
}

void APIServer::setKeepAliveSettings(unsigned idleSeconds, unsigned intervalSeconds) {
    // Sockets already set up keep their keep-alive values; only later accepts and outgoing
    // connects read these.
    sKeepAliveIdleSeconds.store(idleSeconds);
    sKeepAliveIntervalSeconds.store(intervalSeconds);
}

} // namespace kz
