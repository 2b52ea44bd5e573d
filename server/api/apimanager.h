#pragma once

// The server's API method layer and the owner of every manager of a running
// server. It is the API server itself (the listener and dispatcher it
// derives from), plus the method table, the hooks and the managers the
// methods act on.
//
// Thread safety: constructed and destroyed on the main thread, where nothing
// else of it runs yet or any more. Hooks, deprecated names and methods are
// registered by the constructor, before any connection thread exists, and
// read without a lock afterwards. The members that API, serializer and alarm
// threads share carry their own mutexes (external address, encryption
// state, receivers list, receive ports); the lock order is the rate
// balancer's, then the receivers list, then the destination manager's, and
// the receivers list before the encryption state.
//
// Where the handlers live: the handlers of the API manager's own methods
// are members defined in server/api/ files. The handlers of the methods
// built in server/methods/ (tw_methods, a library above this one) reach the
// table through installMethodHandler, which that library calls before the
// API manager is constructed: tw_api never names a tw_methods symbol, so
// the libraries link downwards only. A table entry without an installed or
// own handler passes the permission gate with its mask, then answers that
// it is not implemented yet.

#include "server/api/apiserver.h"

#include "arch/Alarm.h"
#include "arch/Mutex.h"
#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifestmanager.h"
#include "server/receiver/receiver.h"
#include "server/receiver/receiverstaging.h"
#include "server/runtime/privatejsonfile.h"
#include "server/runtime/requestmanager.h"
#include "server/runtime/requestprocessor.h"
#include "server/runtime/response.h"
#include "server/s3/s3manager.h"
#include "server/transfer/filemapper.h"
#include "server/transport/discovery.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/syncfoldermanager.h"
#include "server/users/user.h"

#include <array>
#include <atomic>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

class RateBalancer;

class APIManager : public APIServer {
public:
    enum EncryptionSupport : uint32_t {
        EncryptionAvailable = 0,
        EncryptionNotAvailable = 1,
    };

    // How a method answers.
    enum class MethodKind : uint32_t {
        AtOnce = 0,    // on the "api conn" thread
        RequestId = 1, // queued on the connection's "API requests" thread
        Blocking = 2,  // waits on the "api conn" thread with heartbeats
    };

    // Who may call a method.
    enum class MethodAccess : uint32_t {
        Open = 0,         // no permission check
        Mask = 1,         // authenticated and holding every bit of the mask
        ByObjectKind = 2, // the mask depends on the object named in the parameters
    };

    struct MethodEntry {
        const char* name;
        MethodAccess access;
        uint64_t permissions; // Mask: the bits; 0 is any authenticated caller
        MethodKind kind;
        // The method whose handler serves this name: itself, except for a
        // second name of another method's handler.
        const char* handlerOf;
    };

    static constexpr uint64_t kSuperUserOnly = User::PermSuperUser;

    // The registered methods in registration order; "recv.getIdlePortAsync"
    // is a second name of "getIdleReceiverPortAsync"'s handler.
    static const std::vector<MethodEntry>& methodTable();
    // Answered with APIMethodDeprecated, in registration order.
    static const std::vector<std::string>& deprecatedMethodNames();

    using IsAliveFn = APIServer::IsAliveFn;
    using InputParams = APIServer::CommandHandlerInputParams;
    using OutputParams = APIServer::CommandHandlerOutputParams;
    using MethodHandler = std::function<bool(APIManager&, const InputParams&, OutputParams&, const IsAliveFn&)>;

    // Installs the handler of a method built in a library above this one;
    // a second name of the method is served by it too. Process-wide; only
    // before an API manager is constructed (the constructor copies what is
    // installed). False for an empty handler, a name not in the table or a
    // second name.
    static bool installMethodHandler(const std::string& name, const MethodHandler& handler);
    // The methods that still answer "not implemented yet", in table order,
    // for the handlers known when this is called.
    static std::vector<std::string> notImplementedMethodNames();

    // The per-connection record, made by the connect hook and destroyed by
    // the API server when the connection ends. Used by the connection's own
    // "api conn" thread.
    class ConnectionData : public APIServer::ConnectionData {
    public:
        using TerminateFlag = std::atomic<bool>;

        // requestClock: the registry's clock (tests drive expiry with a fake).
        explicit ConnectionData(const Clock& requestClock = Clock::real());
        ~ConnectionData() override;
        ConnectionData(const ConnectionData&) = delete;
        ConnectionData& operator=(const ConnectionData&) = delete;

        boost::intrusive_ptr<User> user;          // the authenticated caller, or empty
        bool localAuth = false;                   // logged in as the server's own account
        boost::intrusive_ptr<RequestDataBase> authRequest;  // an authentication in progress
        boost::intrusive_ptr<User> pendingUser;   // the user that authentication is for
        // The connection's own worker ("API requests") and its asynchronous
        // requests by id (0, 1, 2 ... per connection).
        RequestProcessor requestProcessor{RequestProcessor::kDowngrade};
        RequestManager requests;
        // Set first when the record goes, so that work still running for
        // this connection stops at its next step.
        TerminateFlag terminateFlag{false};
    };

    struct GarbageCollectSettings {
        uint32_t intervalSeconds = 3600;
        uint32_t timeLimitSeconds = 172800;
        bool operator==(const GarbageCollectSettings& other) const {
            return intervalSeconds == other.intervalSeconds && timeLimitSeconds == other.timeLimitSeconds;
        }
        bool operator!=(const GarbageCollectSettings& other) const { return !(*this == other); }
    };
    // The alarm's period is bounded so that it fits the alarm's milliseconds.
    static constexpr uint32_t kMinGarbageCollectIntervalSeconds = 60;
    static constexpr uint32_t kMaxGarbageCollectIntervalSeconds = 4294967;

    struct PersistentEncryptionState {
        std::string privateKey;
        std::string publicKey;
        std::string atRestPrivateKey;
        std::set<std::string> authorizedClients;
        bool onlyAuthorizedClientsAllowed = false;
        bool changed = true;
    };

    // The start-up parameters, filled by the server command from its
    // options (defaults as the options have them).
    struct APIParams {
        uint32_t revision = 0;
        std::string buildDate;
        std::string apiHost;
        uint16_t apiPort = 8886;
        bool allowRemoteControl = false;
        std::string certFile;
        std::string certKeyFile;
        std::vector<APIServer::ActiveClient> activeClients;
        std::string stateDir;   // canonical; empty: nothing is persisted
        std::string triggerDir; // canonical
        std::string serverName;
        std::string externalAddress;
        MappedFile::Driver defaultReadDriver = MappedFile::MemMap;
        MappedFile::Driver defaultWriteDriver = MappedFile::Raw;
        std::string websocketOriginKeyword = "localhost";
        bool persistentDestinations = true;
        bool persistentTransfers = true;
        bool disableSharedTokens = false;
        bool disableApiTokens = false;
        bool disablePortMultiplex = false;
        std::string sendHost;
        std::string defaultRelayHost;
        uint16_t defaultRelayPort = 8887;
        float incomingRateLimit = -1; // kbit/s; < 0: none
        float outgoingRateLimit = -1; // kbit/s; < 0: none
        bool borrowIncomingRate = false;
        bool borrowOutgoingRate = false;
        SecureSocket::MinCipher minCipher = static_cast<SecureSocket::MinCipher>(0);
        uint32_t maxBlocksPerTransfer = 0;
        uint32_t cloudConnections = 16;
        uint32_t cloudRetries = 6;
        std::string cloudCacheFile;
        uint64_t cloudCacheSize = 4294967296ull;
        uint64_t cloudDownloadCacheSize = 52428800ull;
        uint64_t cloudUploadCacheSize = 4242538496ull;
        uint32_t fileWriteThreads = 4;
        uint64_t fileWriteCacheSize = 4294967296ull;
    };
    struct RecvParams {
        std::string recvHost;
        std::vector<uint16_t> recvPorts{8886};
        bool natTraversal = false;
        bool receiversEncrypt = true;
        SecureSocket::MinCipher minCipher = static_cast<SecureSocket::MinCipher>(0);
        bool authRequired = true;
        bool preEstablishedRecvToken = false;
        std::string relayHost;
        uint16_t relayPort = 8887;
        bool relayMultiplex = true;
        bool allowDiscovery = true;
        // Handed on to each receiver: remove part files when it stops
        // (false for the server command).
        bool cleanupAtStop = false;
    };

    APIManager(EncryptionSupport encryptionSupport, uint64_t instanceId);
    ~APIManager() override;
    APIManager(const APIManager&) = delete;
    APIManager& operator=(const APIManager&) = delete;

    // The record of the call; a call without one is a programming error.
    ConnectionData& connectionData(const InputParams& in);
    const ConnectionData& connectionData(const InputParams& in) const;
    // The permission gate every method that is not open calls first: true
    // when the caller is authenticated and holds every bit of permissions
    // (a superuser holds all); otherwise out carries the refusal.
    bool checkAuthed(const InputParams& in, OutputParams& out, uint64_t permissions);

    // Result emitters of asynchronous requests: each writes exactly one JSON
    // value, run only for a request that completed.
    void emitStatus(const boost::intrusive_ptr<RequestDataBase>& data, q7::json::Writer& writer);
    void emitResultVoid(const boost::intrusive_ptr<RequestData<void>>& data, q7::json::Writer& writer);
    template <typename T>
    void emitResult(const boost::intrusive_ptr<RequestData<T>>& data, q7::json::Writer& writer,
                    const std::string& key);
    void emitAddressResult(const boost::intrusive_ptr<RequestData<NetAddress>>& data, q7::json::Writer& writer,
                           const std::string& addressKey, const std::string& portKey);
    void emitSendRateResult(const boost::intrusive_ptr<RequestData<float>>& data, q7::json::Writer& writer,
                            const std::string& key);

    // ---- Server run (apimanager_run.cpp) ----
    // The body of the server mode: starts everything, serves the API until
    // shutdown, stops everything. 0: clean stop; 1: a start-up step failed
    // or the API server could not run; 2: connection threads did not end in
    // time. Either socket may be invalid.
    int run(const APIParams& apiParams, const RecvParams& recvParams, TCPSocket&& preEstablishedListener,
            TCPSocket&& preEstablishedConnection);
    // After a run that could not start because the API or a receive port
    // could not be bound: which port and the system's reason ("API port
    // 8886: Address already in use"); empty otherwise.
    const std::string& startFailure() const { return mStartFailure; }
    const APIParams& params() const { return mParams; }

    // ---- Server state and periodic jobs (apimanager_state.cpp) ----
    // Save jobs: queued on the "serializer" or called directly.
    RequestHandlerResult serializeTransfers();
    RequestHandlerResult serializeRecvTransfers();
    RequestHandlerResult serializeDestinations();
    RequestHandlerResult serializeManifests();
    RequestHandlerResult serializeSharedTokens();
    RequestHandlerResult serializeSyncFolders();
    RequestHandlerResult serializeServerState();
    RequestHandlerResult serializeEncryptionState();
    // Both files of the state directory; 1 at once without one.
    PrivateJsonFile::Status loadServerState();
    PrivateJsonFile::Status saveServerState();
    PrivateJsonFile::Status loadEncryptionState();
    PrivateJsonFile::Status saveEncryptionState();
    Response garbageCollect(bool force);
    void updateGarbageCollectSettings(const GarbageCollectSettings& settings);
    void startSerialization();
    void stopSerialization();
    void startGarbageCollection();
    void stopGarbageCollection();
    void setExternalAddress(const std::string& address);
    std::string getExternalAddress() const;
    void authorizedClientChanged(bool added, const std::string& key);
    void allowOnlyAuthorizedClientsPolicyChanged(bool onlyAuthorized);

    // ---- Connections and asynchronous requests (apimanager_connections.cpp) ----
    // Pushes work onto the connection's "API requests" worker and registers
    // it; false (out carries the refusal) when it cannot be queued.
    bool queueAsyncRequest(const InputParams& in, OutputParams& out, const boost::intrusive_ptr<RequestDataBase>& data,
                           const std::function<RequestHandlerResult()>& work,
                           const std::function<void(q7::json::Writer&)>& statusEmitter,
                           const std::function<void(q7::json::Writer&)>& resultEmitter, unsigned long* requestId);
    // The clock of the request registries of connections made from now on
    // (the real one unless a test sets its own); set before run.
    void setRequestClock(const Clock* clock) { mRequestClock = clock ? clock : &Clock::real(); }
    // Whether a WebSocket handshake's Origin text is acceptable under the
    // keyword: its host is the keyword or a subdomain of it; an empty
    // keyword accepts everything.
    static bool websocketOriginAllowed(const std::string& origin, const std::string& keyword);
    // Writes node as JSON with the value of every secret member, at any
    // depth, replaced by "": the texts handed to "on." triggers.
    static void writeRedacted(q7::json::Writer& writer, const q7::JsonNode& node);

    // ---- Server information (apimanager_info.cpp) ----
    // Which events of the event log a caller of "getEventLog" sees: a
    // wrangler every event, anyone else only the events it caused (a token
    // user only those of its own token and session); then those of the name
    // (empty: any) strictly between the time bounds (0: no bound).
    struct EventFilter {
        boost::intrusive_ptr<User> user;
        std::string eventName;
        uint64_t before = 0;
        uint64_t after = 0;
        bool operator()(unsigned long timestamp, const std::string& name, bool hasOwner, const unsigned int& ownerId,
                        SharedTokenSessionId ownerSession) const;
    };

    // ---- For the method library (server/methods) ----
    // The managers the methods act on; each guards itself.
    DestinationManager& destinationManager() { return mDestinationManager; }
    ManifestManager& manifestManager() { return mManifestManager; }
    SharedTokenManager& sharedTokenManager() { return mSharedTokenManager; }
    DiscoveryManager& discoveryManager() { return mDiscoveryManager; }
    S3Manager& s3Manager() { return mS3Manager; }
    SyncFolderManager& syncFolderManager() { return mSyncFolderManager; }
    // The receivers in list order, read only under receiversMutex().
    Mutex& receiversMutex() const { return mReceiversMutex; }
    const std::vector<Receiver*>& receivers() const { return mReceivers; }
    // The idle-port rotation: the receive port at the front of the queue,
    // moved to the back, under the receive-port mutex (a leaf lock).
    unsigned short nextIdleReceiverPort();
    // The bandwidth limits of every sender and receiver.
    RateBalancer& rateBalancer() { return *mRateBalancer; }
    // Queues one save job on the "serializer"; false when it is not running.
    bool queueSave(RequestHandlerResult (APIManager::*job)());

    // Read-only views for the layers above and for tests.
    const GarbageCollectSettings& garbageCollectSettings() const { return mGarbageCollectSettings; }
    uint32_t garbageCollectAlarm() const { return mGarbageCollectAlarm; }
    uint32_t serializationAlarm() const { return mSerializationAlarm; }
    size_t receiverCount() const;
    bool encryptionEnabled() const { return mEncryptionEnabled; }
    uint64_t instanceId() const { return mInstanceId; }

protected:
    // Hooks of the API server, bound by the constructor.
    void handleOnRun();
    std::unique_ptr<APIServer::ConnectionData> handleOnConnect(ConnectionType type, const NetAddress& peer);
    bool handleOnWebsocketConnect(APIServer::ConnectionData* data, const NetAddress& peer,
                                  const std::string& origin);
    void handleOnDisconnect(APIServer::ConnectionData* data, const NetAddress& peer);
    void handleOnOutputSetup(const InputParams& in, OutputParams& out);
    void handleOnCommandComplete(const std::string& method, bool success, const q7::JsonNode& request,
                                 const OutputParams& out);

private:
    // The handlers of the manager's own methods, by name; each group adds
    // its own (defined beside its handlers).
    static std::map<std::string, MethodHandler> ownMethodHandlers();
    static void addRunMethodHandlers(std::map<std::string, MethodHandler>& handlers);
    static void addStateMethodHandlers(std::map<std::string, MethodHandler>& handlers);
    static void addConnectionMethodHandlers(std::map<std::string, MethodHandler>& handlers);
    static void addInfoMethodHandlers(std::map<std::string, MethodHandler>& handlers);

    // ---- conn handlers ----
    bool handleGetRequestStatus(const InputParams& in, OutputParams& out, const IsAliveFn& isAlive);
    bool handleGetRequestResult(const InputParams& in, OutputParams& out, const IsAliveFn& isAlive);
    bool handleAuthAsync(const InputParams& in, OutputParams& out, const IsAliveFn& isAlive);
    bool handleSuperuser(const InputParams& in, OutputParams& out, const IsAliveFn& isAlive);
    bool handleWrangler(const InputParams& in, OutputParams& out, const IsAliveFn& isAlive);
    // Runs on the connection's "API requests" thread: PAM never runs on the
    // connection's own thread.
    RequestHandlerResult doAuth(const boost::intrusive_ptr<User>& user, const std::string& password);
    boost::intrusive_ptr<User> prepareTokenUser(const InputParams& in, OutputParams& out);
    const Clock* mRequestClock = &Clock::real();

    void registerMethods();
    // ---- run handlers ----
    struct RunProgress;
    bool handleTerminate(const InputParams& in, OutputParams& out, const IsAliveFn& isAlive);
    // Loads or makes the key pair and the at-rest key; false when the start
    // must fail (logged).
    bool startEncryption(const RecvParams& recvParams);
    // Stops, in shutdown order, what start-up brought up, saving the stores
    // once they were loaded; false when connection threads outlived the
    // wait for them.
    bool stopStarted(const RunProgress& progress);

protected:
    // ---- Server information handlers ----
    bool handleGetServerInfo(const InputParams& in, OutputParams& out);
    bool handleGetThirdPartyLicenses(const InputParams& in, OutputParams& out);
    bool handleGetEventLog(const InputParams& in, OutputParams& out, const IsAliveFn& isAlive);
    bool handleEcho(const InputParams& in, OutputParams& out);
    bool handleSleep(const InputParams& in, OutputParams& out);

private:
    // The answer of a table entry whose handler is not built yet.
    bool handleNotImplemented(const MethodEntry& entry, const InputParams& in, OutputParams& out);

    // ---- state handlers (apimanager_state.cpp) ----
protected:
    bool handleGarbageCollect(const InputParams& in, OutputParams& out);
    bool handleUpdateGarbageCollectSettings(const InputParams& in, OutputParams& out);
    bool handleSetExternalAddress(const InputParams& in, OutputParams& out);
    // What each alarm's firing does on the "alarms" thread: queue work on
    // the "serializer". Callable directly, so that a test need not wait for
    // a period to pass.
    void onSerializationAlarm();
    void onGarbageCollectAlarm();
    // The current settings, read under their lock.
    GarbageCollectSettings currentGarbageCollectSettings() const;
    // How the alarms are armed and cancelled: the process-wide alarm thread,
    // unless a test puts a recorder in place before arming anything.
    std::function<uint32_t(unsigned ms, const std::function<void()>& callback)> mSetPeriodicAlarm =
        [](unsigned ms, const std::function<void()>& callback) { return kz::setPeriodicAlarm(ms, callback); };
    std::function<bool(uint32_t id)> mCancelPeriodicAlarm = [](uint32_t id) { return kz::cancelPeriodicAlarm(id); };
    // One save lock per store, held for the whole of the store's save: a
    // garbage collection saves on the calling thread while the "serializer"
    // may be saving the same store, and two writers of one file would share
    // its temporary file.
    Mutex mTransfersSaveMutex;
    Mutex mRecvTransfersSaveMutex;
    Mutex mDestinationsSaveMutex;
    Mutex mManifestsSaveMutex;
    Mutex mSharedTokensSaveMutex;
    Mutex mSyncFoldersSaveMutex;
    Mutex mServerStateSaveMutex;
    Mutex mEncryptionStateSaveMutex;
    // Arming and cancelling both alarms, and settings changes (which re-arm
    // the collection alarm); taken before the settings lock.
    Mutex mAlarmMutex;
    // A leaf lock over mGarbageCollectSettings.
    mutable Mutex mGarbageCollectSettingsMutex;

protected:
    // The members, in construction order. Protected so that tests can set
    // up a manager's state the way a run leaves it.
    // 1. External address.
    mutable Mutex mExternalAddressMutex;
    std::string mExternalAddress;
    bool mExternalAddressSetByApi = false;
    // 2-6.
    DiscoveryManager mDiscoveryManager;
    std::array<unsigned char, 12> mServerUID{};
    const uint64_t mInstanceId;
    RequestProcessor mSerializer;
    bool mEncryptionEnabled;
    // 7-8.
    APIParams mParams;
    std::string mStartFailure;
    std::string mLocalAuthUser;
    std::string mLocalAuthKey;
    // 9-10. The encryption-state mutex guards the state.
    PersistentEncryptionState mEncryptionState;
    Mutex mEncryptionStateMutex;
    // 11. Owning; the mutex also serves as the receivers' mutex.
    mutable Mutex mReceiversMutex;
    std::vector<Receiver*> mReceivers;
    // 12. A leaf lock.
    Mutex mRecvPortMutex;
    std::deque<unsigned short> mRecvPorts;
    // 13-19. The destination manager is given the addresses of the discovery
    // and S3 managers; the S3 manager is constructed after it, but only its
    // address is taken here.
    DestinationManager mDestinationManager;
    ManifestManager mManifestManager;
    SharedTokenManager mSharedTokenManager;
    ReceiverStaging mReceiverStaging;
    std::shared_ptr<RateBalancer> mRateBalancer;
    S3Manager mS3Manager;
    SyncFolderManager mSyncFolderManager;
    // 20-21.
    GarbageCollectSettings mGarbageCollectSettings;
    uint32_t mGarbageCollectAlarm = INVALID_ALARM_ID;
    uint32_t mSerializationAlarm = INVALID_ALARM_ID;
};

// The JSON form {"intervalSeconds", "timeLimitSeconds"}.
void writeGarbageCollectSettings(q7::json::Writer& writer, const APIManager::GarbageCollectSettings& settings);
// Reads the members present into settings (an absent one keeps its value);
// the interval must lie within the alarm's bounds. Throws as the key readers
// do when the node uses exceptions.
void readGarbageCollectSettings(const q7::JsonNode& node, APIManager::GarbageCollectSettings& settings);

} // namespace kz
