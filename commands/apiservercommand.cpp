#include "commands/apiservercommand.h"

#include "commands/buildinfo.h"
#include "commands/commandlineerror.h"
#include "commands/servernames.h"
#include "commands/testseams.h"

#include "arch/CrashLog.h"
#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/NetAddress.h"
#include "arch/Socket.h"
#include "arch/Thread.h"
#include "arch/Time.h"
#include "server/api/apiserver.h"
#include "server/apitransport/apisecuritycontext.h"
#include "server/methods/apimethods.h"
#include "server/runtime/auditlog.h"
#include "server/runtime/id.h"
#include "server/runtime/logoutput.h"
#include "server/runtime/productinfo.h"
#include "server/runtime/telemetrymanager.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/eventlog.h"
#include "server/transfer/filemapper.h"
#include "server/transport/qivsocket.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/user.h"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tw::commands::serverTestSeams;

// A SIGINT, SIGHUP or SIGTERM that arrives before the API server installs its
// own handling. Start-up looks at it between its long steps, so a stop asked
// for during the network wait is not lost (only a lock-free store happens in
// the handler).
std::atomic<bool> sStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The API manager from the moment it runs until its server takes the signals
// over: restoring stored transfers before that can take seconds, and a stop
// asked for then must reach it.
std::atomic<kz::APIManager*> sRunningManager{nullptr};
static_assert(std::atomic<kz::APIManager*>::is_always_lock_free);

void rememberStopRequest() {
    sStopRequested.store(true, std::memory_order_relaxed);
    if (kz::APIManager* manager = sRunningManager.load()) manager->shutdown();
}

bool stopRequested() {
    return sStopRequested.load(std::memory_order_relaxed);
}

// The network wait: one probe a second for at most 90 s.
constexpr uint64_t kNetworkWaitUs = 90'000'000;
constexpr unsigned kNetworkWaitPassMs = 1000;
constexpr uint16_t kNetworkProbePort = 8888;
constexpr unsigned kStopCheckMs = 50;

// What start-up has brought up, so that every way out of it (a refusal, a
// stop request, the end of the run) takes down exactly that, in the
// shutdown order: event log, triggers (and their process), telemetry, TLS.
class StartedServices {
public:
    StartedServices() = default;
    StartedServices(const StartedServices&) = delete;
    StartedServices& operator=(const StartedServices&) = delete;
    ~StartedServices() { stopAll(); }

    void tlsStarted() { mTls = true; }
    void telemetryStarted() { mTelemetry = true; }
    void triggersStarted() { mTriggers = true; }
    void eventLogStarted() { mEventLog = true; }

    // The first half of the shutdown: the services stop, the objects stay.
    void stopServices() {
        if (mEventLog && !mServicesStopped) {
            kz::EventLog::get()->stop();
        }
        if (mTriggers && !mServicesStopped) kz::TriggerManager::get()->stop();
        if (mTelemetry && !mServicesStopped) {
            if (kz::TelemetryManager* telemetry = kz::TelemetryManager::get()) telemetry->stop();
        }
        mServicesStopped = true;
    }

    // The second half: the objects go.
    void termServices() {
        stopServices();
        if (mEventLog) kz::EventLog::term();
        if (mTriggers) kz::TriggerManager::term();
        if (mTelemetry && kz::TelemetryManager::get()) kz::TelemetryManager::term();
        mEventLog = mTriggers = mTelemetry = false;
    }

    void termTls() {
        if (mTls) kz::APISecurityContext::term();
        mTls = false;
    }

    void stopAll() {
        termServices();
        termTls();
    }

private:
    bool mTls = false;
    bool mTelemetry = false;
    bool mTriggers = false;
    bool mEventLog = false;
    bool mServicesStopped = false;
};

// A refusal after services started: they are taken down first so that no
// thread or trigger process runs on into the process teardown.
[[noreturn]] void refuse(StartedServices& services, const std::string& message, int status) {
    services.stopAll();
    throw CommandLineError(message, status);
}

// The directory's canonical path; when it is not a usable directory,
// `failure` gets the system's reason ("No such file or directory", "Not a
// directory", "Permission denied") and stays empty otherwise.
std::string canonicalDirectory(const std::string& path, std::string* failure) {
    boost::system::error_code error;
    const boost::filesystem::path canonical = boost::filesystem::canonical(path, error);
    if (error) {
        // The library reports a path through a file as missing; the system
        // says what is wrong with it.
        struct stat info {};
        *failure = ::stat(path.c_str(), &info) != 0 ? std::strerror(errno) : error.message();
    } else if (!boost::filesystem::is_directory(canonical, error) || error) {
        *failure = std::strerror(error ? error.value() : ENOTDIR);
    } else {
        failure->clear();
    }
    return canonical.string();
}

// A directory option that is not usable: the refusal's own text, then the
// system's reason, so that a missing directory, a file and one out of reach
// read apart.
std::string invalidDirectory(const char* what, const std::string& given, const std::string& reason) {
    return std::string(what) + " '" + given + "' is not valid. (" + reason + ")";
}

// Takes the state directory (canonical) for this server, or refuses to
// start with a text that names the directory as given and, when the system
// tells, the process holding it.
void lockStateDirectory(tw::commands::StateDirectoryLock& lock, const std::string& canonical,
                        const std::string& given) {
    using Result = tw::commands::StateDirectoryLock::Result;
    pid_t holder = 0;
    std::string failure;
    switch (lock.lock(canonical, &holder, &failure)) {
    case Result::Locked:
        return;
    case Result::InUse:
        throw CommandLineError("Persistent state directory '" + given + "' is in use by another server" +
                                   (holder > 0 ? " (process " + std::to_string(holder) + ")." : std::string(".")),
                               1);
    case Result::NotOpened:
        throw CommandLineError(invalidDirectory("Persistent state directory", given, failure), 1);
    case Result::NotLocked:
        // Without the lock nothing would keep a second server off the
        // directory (some network file systems refuse it).
        throw CommandLineError("Persistent state directory '" + given + "' could not be locked. (" + failure + ")",
                               1);
    }
}

void addressStringsToActiveClients(const std::vector<std::string>& texts,
                                   std::vector<kz::APIServer::ActiveClient>* clients) {
    for (const std::string& text : texts) {
        kz::APIServer::ActiveClient client;
        if (!kz::APIServer::addressStringToActiveClient(text, &client)) {
            throw CommandLineError("\"" + text +
                                       "\" is not a valid address. Expected address of the form "
                                       "\"<address>:<port>\"",
                                   1);
        }
        clients->push_back(client);
    }
}

// One pass of the network wait: whether a route to the probe address exists.
// Connecting a UDP socket only selects a route; nothing is sent.
bool networkAvailable(const kz::NetAddress& probe) {
    kz::UDPSocket socket;
    if (!socket.create(kz::NetAddress(0, 0, kz::NetAddress::kHostOrder))) return false;
    return socket.restrictDestination(probe);
}

kz::TCPSocket adoptSocket(int fd, bool given, const char* refusal, StartedServices& services) {
    kz::TCPSocket socket;
    if (given && !socket.create(fd)) refuse(services, refusal, 7);
    return socket;
}

void installHoldMethod(const std::string& method, unsigned holdMs, StartedServices& services) {
    const bool installed = kz::APIManager::installMethodHandler(
        method, [holdMs](kz::APIManager&, const kz::APIManager::InputParams&, kz::APIManager::OutputParams& out,
                         const kz::APIManager::IsAliveFn&) {
            std::fprintf(stderr, "holding the connection thread\n");
            std::fflush(stderr);
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            out.message = "held";
            return true;
        });
    if (!installed) refuse(services, "Not a method of the table: " + method, 1);
}

} // namespace

void APIServerCommand::prepare(int argc, char** argv) {
    if (mPrepared) return;
    // Steps 1-3: the options, a response file, notify.
    mResponseTokens = parse(argc, argv);
    mPrepared = true;

    // The trigger process is forked before any other thread starts (the log
    // writer, the alarms, telemetry ...): a fork copies only the forking
    // thread, and a lock another thread held at that moment would stay held
    // in the copy for ever. Its directory is resolved here already; one
    // that is not valid is refused by main in its turn among the other
    // options, and a refusal takes the process down again.
    if (!mTriggerDir.empty()) mTriggerDirCanonical = canonicalDirectory(mTriggerDir, &mTriggerDirFailure);
    kz::TriggerManager::init();
    mTriggersFailed = !mTriggerDirCanonical.empty() && mTriggerDirFailure.empty() &&
                      !kz::TriggerManager::get()->forkProcess(mTriggerDirCanonical, mTriggerLog);
}

void APIServerCommand::main(int argc, char** argv) {
    // Whatever start-up brought up is taken down on every way out.
    StartedServices services;
    prepare(argc, argv);
    services.triggersStarted();
    const std::vector<std::string>& responseTokens = mResponseTokens;

    if (mValues.count("api-control-port")) mApiParams.apiPort = mApiControlPort;

    // Stop requests are remembered until the API server handles them itself.
    sStopRequested.store(false);
    q7::crashLog_setTerminateEvent(&rememberStopRequest);

    // The state directory is taken before anything is written, the log
    // included (it may lie in the directory): a server refused because
    // another one holds the directory leaves it exactly as it found it. A
    // path that is not a usable directory is refused further down, in its
    // turn among the other options.
    std::string stateDir;
    std::string stateDirFailure;
    if (!mPersistentStateDir.empty()) {
        stateDir = canonicalDirectory(mPersistentStateDir, &stateDirFailure);
        if (stateDirFailure.empty()) lockStateDirectory(mStateDirLock, stateDir, mPersistentStateDir);
    }

    if (!mLog.empty()) {
        kz::File file;
        // A log may hold what users did: a new one is private to the
        // server's account; an existing one keeps the mode its owner chose.
        if (!file.open(mLog, kz::File::kWrite, kz::File::kOpenOrCreate, 0, 0600))
            throw CommandLineError("Failed to open log file " + mLog, 6);
        // A pipe, named pipe or terminal (a supervisor's standard output, a
        // log shipper) has no end to append to: it is written as it is.
        if (!file.seek(0, kz::File::kFromEnd) && errno != ESPIPE)
            throw CommandLineError("Failed to open log file " + mLog, 6);
        FILE* stream = file.toStdFile();
        if (!stream) throw CommandLineError("Failed to open log file " + mLog, 6);
        kz::logSetOutputFile(stream);
        q7::crashLog_setFileHandle(stream);
    }

    kz::logSetChannels(mLogLevel);
    kz::logSetFileCreate(mLogFileCreates);
    {
        std::string line;
        for (const std::string& token : responseTokens) line += token + " ";
        for (int i = 2; i < argc; ++i) line += std::string(argv[i]) + " ";
        Q7_INFO_DEBUG("Command-line options: %s", line.c_str());
    }

    if (mDebugTracePackets) kz::QivSocket::setPacketTrace(true);
    if (mDebugTraceHandshake) kz::SecureSocket::setHandshakeTrace(true);
    if (mDebugSimulatePacketLossSender != 0) kz::SecureSocket::setPacketLossSender(mDebugSimulatePacketLossSender);
    if (mDebugSimulatePacketLossReceiver != 0) {
        kz::SecureSocket::setPacketLossReceiver(mDebugSimulatePacketLossReceiver);
    }

    if (mApiParams.maxBlocksPerTransfer >= 1 && mApiParams.maxBlocksPerTransfer <= 9) {
        throw CommandLineError("Max blocks per transfer must be at least 10.", 1);
    }

    mApiParams.revision = tw::build::kRevision;
    mApiParams.buildDate = q7::BuildDate;

    mApiParams.stateDir = stateDir;
    if (!stateDirFailure.empty())
        throw CommandLineError(invalidDirectory("Persistent state directory", mPersistentStateDir, stateDirFailure), 1);
    mApiParams.triggerDir = mTriggerDirCanonical;
    if (!mTriggerDirFailure.empty())
        throw CommandLineError(invalidDirectory("Trigger directory", mTriggerDir, mTriggerDirFailure), 1);
    if (mApiParams.persistentTransfers && !mApiParams.persistentDestinations) {
        throw CommandLineError("Cannot persist transfers without also persisting destinations.", 1);
    }

    kz::initUser(mSandboxDir, mSuperusers, mSupergroups);

    {
        std::optional<kz::APISecurityContext::MinSSLVersion> tls;
        for (const tw::commands::TlsName& entry : tw::commands::kTlsNames) {
            if (mApiMinSslVersion == entry.name) tls = entry.value;
        }
        if (!tls) throw CommandLineError("Invalid SSL protocol version: " + mApiMinSslVersion + ".", 1);
        kz::APISecurityContext::init(*tls);
        services.tlsStarted();
    }

    // The network wait: a route to an address outside the local network must
    // exist before the server binds and announces itself. No traffic: the
    // probe socket is only connected.
    {
        in_addr probeIp{};
        if (inet_pton(AF_INET, mDebugNetworkProbeAddress.c_str(), &probeIp) != 1) {
            refuse(services, "Invalid network probe address: " + mDebugNetworkProbeAddress + ".", 1);
        }
        const kz::NetAddress probe(probeIp.s_addr, kNetworkProbePort, kz::NetAddress::kNetworkOrder);
        const uint64_t startUs = kz::getTimeMicroseconds();
        for (;;) {
            if (stopRequested()) {
                services.stopAll();
                return;
            }
            if (networkAvailable(probe)) break;
            Q7_INFO("Waiting for network to be available...");
            // Slept in slices so that a stop request ends the wait at once.
            for (unsigned slept = 0; slept < kNetworkWaitPassMs && !stopRequested(); slept += kStopCheckMs) {
                kz::threadSleepMs(kStopCheckMs);
            }
            if (kz::getTimeMicroseconds() - startUs >= kNetworkWaitUs) break;
        }
    }

    // Telemetry keeps a reference: it lives as long as this frame.
    const kz::ProductInfo productInfo = tw::commands::serverProductInfo();

    mApiParams.activeClients.clear();
    try {
        addressStringsToActiveClients(mApiConnect, &mApiParams.activeClients);
    } catch (...) {
        services.stopAll();
        throw;
    }

    if (!mApiParams.certFile.empty() && mApiParams.certKeyFile.empty()) {
        refuse(services, "Cannot specify --api-ssl-cert without also specifying --api-ssl-cert-key", 1);
    }
    if (mApiParams.certFile.empty() && !mApiParams.certKeyFile.empty()) {
        refuse(services, "Cannot specify --api-ssl-cert-key without also specifying --api-ssl-cert", 1);
    }

    // The cache must hold at least 1 GiB; the shares are checked after the
    // upload share is fitted into what the download share leaves.
    if (mApiParams.cloudUploadCacheSize > mApiParams.cloudCacheSize - mApiParams.cloudDownloadCacheSize) {
        mApiParams.cloudUploadCacheSize = mApiParams.cloudCacheSize - mApiParams.cloudDownloadCacheSize;
    }
    if (mApiParams.cloudCacheSize < 1073741824ull) {
        refuse(services, "Cannot specify a maximum value of cloud cache less than 1073741824 bytes", 1);
    }
    if (mApiParams.cloudDownloadCacheSize < 10485760ull) {
        refuse(services, "Cannot specify a maximum value of cloud download cache less than 10485760 bytes", 1);
    }
    if (mApiParams.cloudUploadCacheSize < 10485760ull) {
        refuse(services, "Cannot specify a maximum value of cloud upload cache less than 10485760 bytes", 1);
    }
    if (mApiParams.cloudCacheSize < std::max(mApiParams.cloudDownloadCacheSize, mApiParams.cloudUploadCacheSize)) {
        refuse(services, "Maximum value of file cache must be larger than the max download and max upload cache sizes",
               1);
    }
    if (mApiParams.cloudConnections == 0) refuse(services, "At least 1 cloud connection is required", 1);

    {
        bool found = false;
        for (const tw::commands::CipherName& entry : tw::commands::kCipherNames) {
            if (mTransferMinCipher != entry.name) continue;
            mApiParams.minCipher = entry.value;
            mRecvParams.minCipher = entry.value;
            found = true;
        }
        if (!found) refuse(services, "Invalid cipher: " + mTransferMinCipher + ".", 1);
    }

    if (!mDefaultFileDriver.empty()) {
        if (mDefaultFileDriverRead.empty()) mDefaultFileDriverRead = mDefaultFileDriver;
        if (mDefaultFileDriverWrite.empty()) mDefaultFileDriverWrite = mDefaultFileDriver;
    }
    if (!mDefaultFileDriverRead.empty() &&
        !kz::FileMapper::nameToDriver(mDefaultFileDriverRead, &mApiParams.defaultReadDriver)) {
        refuse(services, "Invalid file driver: " + mDefaultFileDriverRead + ".", 1);
    }
    if (!mDefaultFileDriverWrite.empty() &&
        !kz::FileMapper::nameToDriver(mDefaultFileDriverWrite, &mApiParams.defaultWriteDriver)) {
        refuse(services, "Invalid file driver: " + mDefaultFileDriverWrite + ".", 1);
    }

    if (!mLogTransferDir.empty()) {
        if (!kz::ensureDirectoryExists(mLogTransferDir)) {
            refuse(services, "Can't create or access to the log directory: " + mLogTransferDir, 6);
        }
        Q7_INFO("Using %s as individual log transfer dir", mLogTransferDir.c_str());
        kz::logSetTransferOutputDir(mLogTransferDir);
    }

    if (!mDisableTelemetry) {
        // An empty host names no collector: the manager then sends nothing.
        kz::TelemetryManager::init(mDebugTelemetryHost, mDebugTelemetryPort, productInfo, kz::InstanceTypeServer);
        services.telemetryStarted();
        kz::TelemetryManager::get()->setImmediate(mDebugTelemetryImmediate);
    }

    if (!mApiParams.triggerDir.empty() &&
        (mTriggersFailed || !kz::TriggerManager::get()->start(mApiParams.triggerDir, mTriggerOnApi, mTriggerLog))) {
        refuse(services, "Failed to start trigger service.", 1);
    }

    kz::EventLog::init();
    services.eventLogStarted();
    if (!kz::EventLog::get()->start()) refuse(services, "Failed to start event logging service.", 7);
    kz::EventLog::get()->serverStarted();

    kz::TCPSocket listener = adoptSocket(mPreEstablishedListener, mValues.count("pre-established-listener") != 0,
                                         "Invalid pre-established listen socket.", services);
    kz::TCPSocket connection =
        adoptSocket(mPreEstablishedConnection, mValues.count("pre-established-connection") != 0,
                    "Invalid pre-established connection socket.", services);

    {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        for (int i = 0; i < 2; ++i) {
            Q7_INFO("Current mask value (umask) for application is in decimal :- %u and in octal :- %04o",
                    unsigned(mask), unsigned(mask));
        }
    }

    // The product's method library fills the API manager's method table.
    if (!kz::installApiMethods()) refuse(services, "Failed to install the API methods.", 7);

    const tw::commands::ServerTestSeams& seams = serverTestSeams();
    if (!seams.receiversEncrypt) mRecvParams.receiversEncrypt = false;
    if (!seams.holdMethod.empty()) installHoldMethod(seams.holdMethod, seams.holdMs, services);

    // The last point where a stop asked for during start-up is honoured
    // here; from run on, the API server handles the signals itself.
    if (stopRequested()) {
        services.stopAll();
        return;
    }

    int result = 0;
    std::string startFailure;
    {
        kz::APIManager manager(
            seams.encryptionAvailable ? kz::APIManager::EncryptionAvailable : kz::APIManager::EncryptionNotAvailable,
            kz::makeInstanceId(kz::InstanceTypeServer));
        sRunningManager.store(&manager);
        // A stop asked for since the last look above.
        if (stopRequested()) manager.shutdown();
        if (seams.stopBeforeRun) ::raise(SIGTERM);
        result = manager.run(mApiParams, mRecvParams, std::move(listener), std::move(connection));
        sRunningManager.store(nullptr);
        if (seams.forcedRunResult >= 0) result = seams.forcedRunResult;
        startFailure = manager.startFailure();

        kz::EventLog::get()->serverStopped();
        services.stopServices();

        if (result == 2) {
            // API connection threads still use the manager and the static
            // data: nothing may be destroyed under them. What is queued for
            // the log is written out first, then the process ends at once.
            kz::audit::stop();
            // The bounded stop never joins; a writer that got to the end is
            // joined so that its thread is not left behind unjoined.
            if (kz::AuditLog* writer = kz::AuditLog::get(); writer && writer->exitReached()) writer->stop();
            std::fflush(nullptr);
            ::_exit(0);
        }
        services.termServices();
    }
    listener = kz::TCPSocket();
    connection = kz::TCPSocket();
    services.termTls();

    // A port that could not be bound is named, with the system's reason,
    // after the usual text.
    if (result == 1)
        throw CommandLineError(startFailure.empty() ? std::string("Could not start server")
                                                    : "Could not start server (" + startFailure + ")",
                               7);
}
