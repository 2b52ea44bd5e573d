// The server's run: start-up in a fixed order, serving, and shutdown.

#include "server/api/apimanager.h"

#include "arch/Debug.h"
#include "arch/Environment.h"
#include "arch/StackTrace.h"
#include "server/runtime/atrest.h"
#include "server/runtime/auditlog.h"
#include "server/runtime/id.h"
#include "server/runtime/telemetrymanager.h"
#include "server/runtime/triggermanager.h"
#include "server/transport/qivsocketsecure.h"
#include "server/transport/ratebalancer.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#ifndef TW_VERSION_MAJOR
#define TW_VERSION_MAJOR 0
#define TW_VERSION_MINOR 0
#define TW_VERSION_PATCH 0
#endif

namespace kz {

namespace {

// How long shutdown waits for the API connection threads before giving up
// on them.
constexpr unsigned kConnectionThreadWaitMs = 20000;

// Looks up host and port as the given address type. Failures are logged with one of the two
// formats the caller passes: lookupFailed gets the lookup's error text, and invalid gets the host
// name when the lookup succeeded but returned an address that is not valid. Returns false in
// either case, and every caller then ends the start.
bool resolve(const std::string& host, uint16_t port, NetAddressType type, NetAddress* address,
             const char* lookupFailed, const char* invalid) {
    std::string error;
    if (!lookupNetAddressByName(host, port, address, &error, type)) {
        Q7_ERROR(lookupFailed, error.c_str());
        return false;
    }
    if (!address->isValid()) {
        Q7_ERROR(invalid, host.c_str());
        return false;
    }
    return true;
}

// "API port 8886: Address already in use": which of the server's ports
// could not be bound and why, with the address when one was asked for (an
// address of no interface is then what is wrong, not the port).
std::string portFailure(const char* which, const NetAddress& address, bool hostGiven, const std::string& reason) {
    // Example: which "receive", port 9000 and no host give "receive port 9000: <reason>". When a
    // host was given, " on " and the IP of the address follow the port number.
    std::string text = std::string(which) + " port " + std::to_string(address.port());
    if (hostGiven) text += " on " + address.ipString();
    return text + ": " + reason;
}

} // namespace

// What start-up has brought up so far, so that a failure stops exactly that
// and nothing that never ran.
struct APIManager::RunProgress {
    // stopStarted undoes only the steps whose flag is set. A flag left false means that step is
    // skipped at shutdown, even if run returns after it.
    bool receiversStarted = false;
    bool destinationsStarted = false;
    bool serializerStarted = false;
    bool alarmsArmed = false;
};

int APIManager::run(const APIParams& apiParams, const RecvParams& recvParams, TCPSocket&& preEstablishedListener,
                    TCPSocket&& preEstablishedConnection) {
    // 1. The main thread later runs the accept loop and the start-up and
    // shutdown saves; it must be able to take on a user's identity.
    User::allowDowngrade();
    // Only a receive port or the API port that cannot be bound sets a reason below. Clearing it
    // here means a reason from an earlier run is never reported for this one.
    mStartFailure.clear();

    // 2.
    mParams = apiParams;
    FileMapper::setDefaultReadDriver(mParams.defaultReadDriver);
    FileMapper::setDefaultWriteDriver(mParams.defaultWriteDriver);
    {
        // Set from the command line, not through the API: the server state
        // does not carry it as the administrator's choice.
        std::lock_guard<Mutex> lock(mExternalAddressMutex);
        // This address holds only until step 16. A stored address in the server state replaces it
        // through setExternalAddress, which also marks it as set through the API.
        mExternalAddress = mParams.externalAddress;
        mExternalAddressSetByApi = false;
    }

    // 3-5.
    Q7_INFO("Starting TideWheel Server %d.%d.%d (revision %u; built %s)", TW_VERSION_MAJOR, TW_VERSION_MINOR,
            TW_VERSION_PATCH, mParams.revision, mParams.buildDate.c_str());
    {
        uint32_t uid = 0;
        q7::getProcessUserId(&uid);
        std::string hostInfo;
        q7::getHostInfo(&hostInfo);
        Q7_INFO("Running as user %s [id: %s] on %s (home dir: %s):\n\n%s\n", q7::username().c_str(),
                q7::userIdToString(uid).c_str(), q7::hostname().c_str(), q7::homeDirectory().c_str(),
                hostInfo.c_str());
    }
    if (!mParams.stateDir.empty()) Q7_INFO_DEBUG("State saved persistently to %s", mParams.stateDir.c_str());

    // 6.
    if (mEncryptionEnabled && !startEncryption(recvParams)) return 1;

    // 7.
    {
        // A failure here, like every early return before RunProgress exists, ends run with 1
        // without stopping anything, because nothing has been started yet.
        const Response s3 = mS3Manager.init(mParams.cloudCacheFile, mParams.cloudCacheSize,
                                            mParams.cloudDownloadCacheSize, mParams.cloudUploadCacheSize,
                                            mParams.cloudConnections, mParams.cloudRetries);
        if (!s3.success()) {
            Q7_ERROR("Failed to initialize AWS S3 support: %s", s3.message().c_str());
            return 1;
        }
    }

    // 8. Senders bind to any address unless told otherwise.
    uint32_t sendBindAddress = 0;
    // Only the IP part of the resolved address is kept. The port given to the lookup plays no
    // further part for the senders.
    if (!mParams.sendHost.empty()) {
        NetAddress address;
        if (!resolve(mParams.sendHost, 8886, kNetAddressDatagram, &address, "Failed to lookup bind address: %s",
                     "Bind address %s is not a valid address."))
            return 1;
        sendBindAddress = address.ipAddress();
    }

    // 9.
    NetAddress relayAddress;
    // With no relay host, relayAddress stays default-constructed and is passed that way to every
    // receiver and to the destination manager.
    if (!recvParams.relayHost.empty() &&
        !resolve(recvParams.relayHost, recvParams.relayPort, kNetAddressStream, &relayAddress,
                 "Failed to lookup relay server: %s", "Relay server %s is not a valid address."))
        return 1;

    // 10. Only a local peer that was told the key can log in as the
    // server's own account; the key is new at every start.
    if (preEstablishedConnection.isValid() || recvParams.preEstablishedRecvToken) {
        // The user name and the fresh key reach every receiver through localAuth in step 17.
        // Without a pre-established connection or a receive token, both stay empty and local auth
        // is off.
        mLocalAuthUser = processUserName();
        mLocalAuthKey = serverUIDToString(newServerUID());
    }

    // 11-13.
    {
        // The manifest store is initialized first. The shared-token manager is handed a callback
        // that adds references to that store, so the store must be ready before the tokens are set
        // up.
        const Response manifests = mManifestManager.init(mParams.stateDir);
        if (!manifests.success()) {
            Q7_ERROR("Failed to initialize manifests: %s", manifests.message().c_str());
            return 1;
        }
        const Response tokens = mSharedTokenManager.init(
            {mParams.stateDir, mParams.disableSharedTokens, mParams.disableApiTokens},
            [this](const std::string& manifestId) { (void)mManifestManager.addReference(manifestId); });
        if (!tokens.success()) {
            Q7_ERROR("Failed to initialize shared tokens: %s", tokens.message().c_str());
            return 1;
        }
        const Response folders = mSyncFolderManager.init({mParams.stateDir});
        if (!folders.success()) {
            Q7_ERROR("Failed to initialize sync folders: %s", folders.message().c_str());
            return 1;
        }
    }

    // 14.
    const std::vector<uint16_t>& ports = recvParams.recvPorts;
    // Only a server instance splits the write cache and threads among its receivers. Example: 3
    // ports, a cache of 300 and 8 threads give each receiver 100 and 2 (8/3 truncated). With 16
    // ports and 8 threads the division gives 0, which is raised to 1. Other instances, and a
    // server with no ports, divide by 1.
    const uint64_t shareCount = instanceIdType(mInstanceId) == InstanceTypeServer ? std::max<size_t>(ports.size(), 1) : 1;
    const uint64_t cachePerReceiver = mParams.fileWriteCacheSize / shareCount;
    const uint32_t threadsPerReceiver = std::max<uint32_t>(1, uint32_t(mParams.fileWriteThreads / shareCount));
    // Port -> (receiver, bind address), ascending. A port listed again is
    // served by the receiver of its first entry: a second receiver for it
    // could never bind, yet would sit in the list for the periodic jobs and
    // the server information.
    std::map<uint16_t, std::pair<Receiver*, NetAddress>> byPort;
    {
        std::lock_guard<Mutex> lock(mReceiversMutex);
        // Index 0 reuses the receiver already at the head of mReceivers, and each later new port
        // gets a new Receiver appended to the list. The unique_ptr frees the receiver if push_back
        // throws. After release, only the raw pointers in the list and in byPort remain.
        for (size_t i = 0; i < ports.size(); ++i) {
            if (byPort.count(ports[i])) continue;
            Receiver* receiver = nullptr;
            if (i == 0) {
                receiver = mReceivers.front();
            } else {
                auto made = std::make_unique<Receiver>(&mReceiverStaging, &mDestinationManager);
                mReceivers.push_back(made.get());
                receiver = made.release();
            }
            byPort[ports[i]] = {receiver, NetAddress()};
        }
    }
    for (auto& entry : byPort) {
        NetAddress& bind = entry.second.second;
        if (recvParams.recvHost.empty()) {
            // Without a receive host, each receiver binds address 0, meaning every interface, on
            // its own port. With a host, each port is looked up separately against that host.
            bind = NetAddress(0, entry.first, NetAddress::kHostOrder);
        } else {
            std::string error;
            if (!lookupNetAddressByName(recvParams.recvHost, entry.first, &bind, &error, kNetAddressDatagram)) {
                Q7_ERROR("Failed to lookup bind address: %s", error.c_str());
                return 1;
            }
            if (!bind.isValid()) {
                Q7_ERROR("Bind address %s is not a valid address.", recvParams.recvHost.c_str());
                return 1;
            }
        }
    }

    // 15. The lock order balancer -> receivers list -> destination manager
    // is fixed here.
    {
        std::lock_guard<Mutex> lock(mReceiversMutex);
        // The balancer is built from the list as it stands, so every receiver made in step 14 must
        // already be in it. The same balancer is handed to the destination manager next and to
        // each receiver in step 17.
        mRateBalancer = std::make_shared<RateBalancer>(mReceivers);
    }
    mRateBalancer->setReceiverMutex(&mReceiversMutex);
    mDestinationManager.setRateBalancer(mRateBalancer);

    // 16.
    switch (loadServerState()) {
    // Loading needs the balancer from step 15, because stored bandwidth limits are applied only
    // when it exists. A state that loads successfully is written back at once.
    case PrivateJsonFile::Success:
        (void)saveServerState();
        break;
    // This status is also returned when no state directory is set. Each such start then gets a new
    // UID, and the save that follows writes nothing.
    case PrivateJsonFile::FileNotFound:
        Q7_INFO("Generating server UID...");
        mServerUID = newServerUID();
        (void)saveServerState();
        break;
    case PrivateJsonFile::InvalidPermissions:
        Q7_ERROR("Failed to load server state file: incorrect file permissions.");
        return 1;
    // Any other status ends the start. That includes an unreadable serverUID, a sandbox mapping
    // that could not be set, and an exception while reading the file.
    default:
        Q7_ERROR("Failed to load server state file.");
        return 1;
    }

    // From here on a failure stops what has been started before returning.
    RunProgress progress;

    // 17.
    {
        // Receivers get a copy of the keys taken under the encryption-state lock. When receivers
        // do not encrypt, the key and client fields are left at their defaults.
        Receiver::EncryptionParams encryption;
        encryption.encrypted = recvParams.receiversEncrypt;
        if (encryption.encrypted) {
            encryption.minCipher = recvParams.minCipher;
            std::lock_guard<Mutex> lock(mEncryptionStateMutex);
            encryption.privateKey = mEncryptionState.privateKey;
            encryption.publicKey = mEncryptionState.publicKey;
            encryption.authorizedClients = mEncryptionState.authorizedClients;
            encryption.onlyAuthorizedClientsAllowed = mEncryptionState.onlyAuthorizedClientsAllowed;
        }
        Receiver::LocalAuthParams localAuth;
        // Local auth is enabled only when step 10 made a key.
        localAuth.enabled = !mLocalAuthKey.empty();
        localAuth.userName = mLocalAuthUser;
        localAuth.token = mLocalAuthKey;

        std::vector<uint16_t> boundPorts;
        // The flag is set before the loop, so a receiver that fails part way through still makes
        // stopStarted stop every receiver in the list.
        progress.receiversStarted = true;
        for (auto& entry : byPort) {
            Receiver* receiver = entry.second.first;
            receiver->setRateBalancer(mRateBalancer);
            // The last argument is false only for the receiver of the first listed port and true
            // for every other receiver.
            if (!receiver->start(mParams.stateDir, mServerUID, mInstanceId, recvParams.authRequired,
                                 entry.second.second, recvParams.natTraversal, recvParams.allowDiscovery, encryption,
                                 relayAddress, localAuth, recvParams.cleanupAtStop, threadsPerReceiver,
                                 cachePerReceiver, &mDiscoveryManager, &mReceiverStaging, &mS3Manager,
                                 &mSharedTokenManager, !ports.empty() && entry.first != ports.front())) {
                // An empty bindFailure means the start failed for some other reason. In that case
                // mStartFailure stays empty and only the exit code shows the failure.
                if (!receiver->bindFailure().empty()) {
                    mStartFailure = portFailure("receive", entry.second.second, !recvParams.recvHost.empty(),
                                                receiver->bindFailure());
                    Q7_ERROR("Could not start server (%s)", mStartFailure.c_str());
                }
                stopStarted(progress);
                return 1;
            }
            Receiver::SocketState state;
            receiver->getSocketState(&state);
            // The port actually bound is recorded twice: in boundPorts for the destination manager
            // in step 20, and in mRecvPorts, which nextIdleReceiverPort rotates through.
            boundPorts.push_back(state.boundAddress.port());
            std::lock_guard<Mutex> lock(mRecvPortMutex);
            mRecvPorts.push_back(state.boundAddress.port());
        }

        // 18.
        if (mParams.incomingRateLimit >= 0 || mParams.outgoingRateLimit >= 0) {
            RateBalancer::BandwidthParams limits;
            limits.outgoingRateLimited = mParams.outgoingRateLimit >= 0;
            limits.incomingRateLimited = mParams.incomingRateLimit >= 0;
            limits.outgoingRateLimit = mParams.outgoingRateLimit * 1000.0f / 8.0f;
            limits.incomingRateLimit =
                mParams.incomingRateLimit * 1000.0f / 8.0f / static_cast<float>(std::max<size_t>(receiverCount(), 1));
            // The largest 32-bit unsigned value.
            limits.incomingConnectionLimit = 4294967295u;
            limits.borrowIncoming = mParams.borrowIncomingRate;
            limits.borrowOutgoing = mParams.borrowOutgoingRate;
            std::string reason;
            if (!mRateBalancer->setBandwidthParams(limits, &mDestinationManager, &reason)) {
                Q7_ERROR("Failed to set bandwidth limits: %s", reason.c_str());
                stopStarted(progress);
                return 1;
            }
            // The limits are locked once the command-line values are set. From then on
            // saveServerState stores no limits and loadServerState applies none, so these limits
            // hold for the whole run.
            mRateBalancer->lockChanges();
        }

        // 19.
        if (TelemetryManager* telemetry = TelemetryManager::get()) {
            if (!telemetry->start(mServerUID)) {
                stopStarted(progress);
                return 1;
            }
        }

        // 20.
        std::string publicKey, privateKey;
        {
            std::lock_guard<Mutex> lock(mEncryptionStateMutex);
            publicKey = mEncryptionState.publicKey;
            privateKey = mEncryptionState.privateKey;
        }
        // The flag is set before start, and the start's result is ignored. From here on,
        // stopStarted also stops sends and writes every store.
        progress.destinationsStarted = true;
        (void)mDestinationManager.start(
            publicKey, privateKey, mParams.minCipher, mParams.stateDir, mParams.persistentDestinations,
            mParams.persistentTransfers, mParams.disablePortMultiplex, sendBindAddress, boundPorts, relayAddress,
            recvParams.relayMultiplex,
            [this](const std::string& manifestId) { return mManifestManager.addReference(manifestId); });
    }

    // 21-23.
    (void)garbageCollect(false);
    // One collection has just run on this thread, before any job could be queued. The serializer
    // must run before the alarms are armed, because each alarm callback only queues work on it.
    if (!mSerializer.start(1, "serializer")) {
        Q7_ERROR("Failed to start serialization service.");
        stopStarted(progress);
        return 1;
    }
    progress.serializerStarted = true;
    startGarbageCollection();
    startSerialization();
    progress.alarmsArmed = true;

    // 24.
    SSLCertParams certParams;
    // If either certificate path is given, both are used as given, even if one is empty.
    // Otherwise, with a state directory, api.crt and api.key there are used; the key must be
    // private and both may be generated. With neither, generation is the only option.
    if (!mParams.certFile.empty() || !mParams.certKeyFile.empty()) {
        certParams.certPath = mParams.certFile;
        certParams.keyPath = mParams.certKeyFile;
    } else if (!mParams.stateDir.empty()) {
        certParams.certPath = (boost::filesystem::path(mParams.stateDir) / "api.crt").string();
        certParams.keyPath = (boost::filesystem::path(mParams.stateDir) / "api.key").string();
        certParams.keyMustBePrivate = true;
        certParams.allowGenerate = true;
    } else {
        certParams.allowGenerate = true;
    }

    // 25.
    Q7_INFO_DEBUG("API server started with server uid %s; instance id %s", serverUIDToString(mServerUID).c_str(),
                  instanceIdToString(mInstanceId).c_str());

    // 26.
    bool ran = false;
    // A pre-established listener is used as it is. No API port is bound, so no listen failure can
    // be recorded on this path.
    if (preEstablishedListener.isValid()) {
        ran = APIServer::run(certParams, std::move(preEstablishedListener), std::move(preEstablishedConnection),
                             mParams.activeClients);
    } else {
        NetAddress listenAddress(mParams.allowRemoteControl ? 0u : 0x7F000001u, mParams.apiPort,
                                 NetAddress::kHostOrder);
        if (!mParams.apiHost.empty() &&
            !resolve(mParams.apiHost, mParams.apiPort, kNetAddressStream, &listenAddress,
                     "Failed to lookup api host address: %s", "API host address %s is not a valid address.")) {
            stopStarted(progress);
            return 1;
        }
        std::string listenFailure;
        // This call blocks while the API is served. It returns once the accept loop ends, for
        // instance after handleTerminate calls shutdown.
        ran = APIServer::run(certParams, listenAddress, std::move(preEstablishedConnection), mParams.activeClients,
                             &listenFailure);
        if (!listenFailure.empty()) {
            mStartFailure = portFailure("API", listenAddress, !mParams.apiHost.empty(), listenFailure);
            Q7_ERROR("Could not start server (%s)", mStartFailure.c_str());
        }
    }

    // Shutdown.
    Q7_INFO("API server stopped.");
    // Exit codes: 0 after a normal run, 1 when serving failed, 2 when connection threads were
    // still running after kConnectionThreadWaitMs. The terminate trigger is queued in each of
    // these cases whenever a trigger manager exists.
    const bool threadsEnded = stopStarted(progress);
    if (TriggerManager* triggers = TriggerManager::find()) triggers->queueTrigger(makeTrigger("terminate"));
    if (threadsEnded) return ran ? 0 : 1;
    Q7_INFO_DEBUG("Forcibly exiting server since not all API threads shutdown in time.");
    audit::term();
    return 2;
}

// Loads the key pair, or makes one when no file exists, then makes sure an at-rest secret exists
// and writes the state back. Wrong permissions or bad content stop the start. When no key pair can
// be made, encryption is turned off, unless receivers must encrypt, in which case the start fails.
bool APIManager::startEncryption(const RecvParams& recvParams) {
    const PrivateJsonFile::Status status = loadEncryptionState();
    if (status == PrivateJsonFile::InvalidPermissions) {
        Q7_ERROR("Failed to load encryption state file: incorrect file permissions.");
        return false;
    }
    if (status != PrivateJsonFile::Success && status != PrivateJsonFile::FileNotFound) {
        Q7_ERROR("Failed to load encryption state file.");
        return false;
    }
    std::string publicKey;
    {
        std::lock_guard<Mutex> lock(mEncryptionStateMutex);
        if (status == PrivateJsonFile::FileNotFound) {
            Q7_INFO("Generating public/private key pair...");
            // Newly generated keys set changed, so the save below writes them to the file.
            if (SecureSocket::generatePersistentKeys(mEncryptionState.privateKey, mEncryptionState.publicKey)) {
                mEncryptionState.changed = true;
            } else {
                Q7_ERROR("Failed to generate public/private key pair. Encryption is not available.");
                if (recvParams.receiversEncrypt) return false;
                mEncryptionEnabled = false;
            }
        }
        // A file without an at-rest key gets a new one here, and it is saved with the rest.
        if (mEncryptionState.atRestPrivateKey.empty()) {
            mEncryptionState.atRestPrivateKey = generateAtRestSecret();
            mEncryptionState.changed = true;
        }
        // Failing to install the secret is fatal only when a state directory is set.
        if (!setAtRestSecret(mEncryptionState.atRestPrivateKey) && !mParams.stateDir.empty()) {
            Q7_ERROR("Failed to load encryption key.");
            return false;
        }
        publicKey = mEncryptionState.publicKey;
    }
    (void)saveEncryptionState();
    if (mEncryptionEnabled) Q7_INFO("Public key: %s", publicKey.c_str());
    return true;
}

// Stops only what progress shows as started. The alarms go first so that no new job reaches the
// serializer, then the serializer itself. Returns whether the API connection threads ended within
// kConnectionThreadWaitMs. When the destinations never started, it returns true without waiting.
bool APIManager::stopStarted(const RunProgress& progress) {
    if (progress.alarmsArmed) {
        stopSerialization();
        stopGarbageCollection();
    }
    // Saves still queued are dropped; the full saves below replace them.
    if (progress.serializerStarted) mSerializer.stop();
    if (progress.receiversStarted) {
        // Each receiver writes its completed set as it stops.
        std::lock_guard<Mutex> lock(mReceiversMutex);
        for (Receiver* receiver : mReceivers) receiver->stop();
    }
    if (!progress.destinationsStarted) return true;
    mDestinationManager.stopSends();
    // Only once the stores were loaded: a save before that would replace
    // what the previous run left with nothing.
    (void)serializeTransfers();
    (void)serializeDestinations();
    (void)serializeEncryptionState();
    (void)serializeManifests();
    (void)serializeSharedTokens();
    (void)serializeSyncFolders();
    // The server state too: an external address or a setting changed just
    // before the stop would otherwise wait for a periodic save that never
    // comes.
    (void)serializeServerState();
    mDestinationManager.stop();
    // The destination manager is cleared whether or not the wait ended in time.
    const bool threadsEnded = waitForTermination(kConnectionThreadWaitMs);
    mDestinationManager.clear();
    return threadsEnded;
}

// Queues a "launch" trigger carrying the control port. Nothing happens when no trigger manager
// exists.
void APIManager::handleOnRun() {
    TriggerManager* triggers = TriggerManager::find();
    if (!triggers) return;
    Trigger* trigger = makeTrigger("launch");
    triggerPushArgs(trigger, unsigned(controlAddress().port()));
    triggers->queueTrigger(trigger);
}

bool APIManager::handleTerminate(const InputParams& in, OutputParams& out, const IsAliveFn&) {
    // Only superusers may stop the server.
    if (!checkAuthed(in, out, kSuperUserOnly)) return false;
    // Only signals: the answer still goes out on this connection while the
    // accept loop ends and shutdown begins.
    shutdown();
    out.message = "Server scheduled to terminate";
    return true;
}

void APIManager::addRunMethodHandlers(std::map<std::string, MethodHandler>& handlers) {
    // Maps the method name "terminate" to handleTerminate, which receives isAlive but does not use
    // it.
    handlers["terminate"] = [](APIManager& m, const InputParams& in, OutputParams& out, const IsAliveFn& isAlive) {
        return m.handleTerminate(in, out, isAlive);
    };
}

} // namespace kz
