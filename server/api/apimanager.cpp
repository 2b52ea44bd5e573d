/*
 * Builds the API's method registry and owns the managers behind it. A static table lists every
 * public method with its access rule, permission mask, kind and handler name; handlers come from
 * the manager's own add functions and from a process-wide registry that higher libraries fill with
 * installMethodHandler. The constructor creates the first receiver, hooks the server's connection
 * and command events, registers deprecated names and then every table row, and links the
 * destination, token, manifest and sync-folder managers through callbacks. Handlers are read from
 * the registry only during registerMethods, so an install must come before the manager is
 * constructed to reach it.
 */
#include "server/api/apimanager.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/transfer/filemapper.h"
#include "server/users/useraudit.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <mutex>

namespace kz {

namespace {

// Handlers installed by the libraries above this one, by method name.
struct InstalledHandlers {
    // Guards handlers; every reader and writer of the map, including installMethodHandler,
    // notImplementedMethodNames and registerMethods, takes it.
    Mutex mutex;
    std::map<std::string, APIManager::MethodHandler> handlers;
};

// Allocated once on first use and never deleted in this file, so the registry stays usable from
// any thread until the process ends, even while other statics are being destroyed.
InstalledHandlers& installed() {
    static InstalledHandlers* registry = new InstalledHandlers();
    return *registry;
}

} // namespace

// One row per public method: the name it is called by, how access is checked (Open skips
// authentication, Mask checks the row's permission mask, ByObjectKind is left to the handler), the
// mask, the method kind and the name of the handler serving it. Rows are registered in this order.
// A row may name another row's handler: "recv.getIdlePortAsync" is served by
// "getIdleReceiverPortAsync". Built once on first call and never changed, so pointers to its rows
// stay valid.
const std::vector<APIManager::MethodEntry>& APIManager::methodTable() {
    using A = MethodAccess;
    using K = MethodKind;
    static const std::vector<MethodEntry> table = {
        {"authAsync", A::Open, 0, K::RequestId, "authAsync"},
        {"superuser", A::Mask, 0, K::AtOnce, "superuser"},
        {"wrangler", A::Mask, 0, K::AtOnce, "wrangler"},
        {"addWranglerAsync", A::Mask, kSuperUserOnly, K::RequestId, "addWranglerAsync"},
        {"deleteWrangler", A::Mask, kSuperUserOnly, K::AtOnce, "deleteWrangler"},
        {"getWranglers", A::Mask, kSuperUserOnly, K::AtOnce, "getWranglers"},
        {"getServerInfo", A::Open, 0, K::AtOnce, "getServerInfo"},
        {"getEventLog", A::Mask, 0x10000000, K::Blocking, "getEventLog"},
        {"duAsync", A::Mask, 0x2, K::RequestId, "duAsync"},
        {"lsAsync", A::Mask, 0x2, K::RequestId, "lsAsync"},
        {"lsListAsync", A::Mask, 0x2, K::RequestId, "lsListAsync"},
        {"lsRootsAsync", A::Mask, 0x2, K::RequestId, "lsRootsAsync"},
        {"mkdirAsync", A::Mask, 0x1, K::RequestId, "mkdirAsync"},
        {"mkFileAsync", A::Mask, 0x1, K::RequestId, "mkFileAsync"},
        {"rmAsync", A::Mask, 0x10, K::RequestId, "rmAsync"},
        {"mvAsync", A::Mask, 0x8, K::RequestId, "mvAsync"},
        {"echo", A::Mask, 0x20000000, K::AtOnce, "echo"},
        {"sleep", A::Mask, kSuperUserOnly, K::AtOnce, "sleep"},
        {"terminate", A::Mask, kSuperUserOnly, K::AtOnce, "terminate"},
        {"getSandboxMappings", A::Mask, kSuperUserOnly, K::AtOnce, "getSandboxMappings"},
        {"setExternalAddress", A::Mask, kSuperUserOnly, K::AtOnce, "setExternalAddress"},
        {"setSandboxMapping", A::Mask, kSuperUserOnly, K::AtOnce, "setSandboxMapping"},
        {"updateBandwidthLimits", A::Mask, kSuperUserOnly, K::AtOnce, "updateBandwidthLimits"},
        {"updateGarbageCollectSettings", A::Mask, kSuperUserOnly, K::AtOnce, "updateGarbageCollectSettings"},
        {"deleteSandboxMapping", A::Mask, kSuperUserOnly, K::AtOnce, "deleteSandboxMapping"},
        {"getThirdPartyLicenses", A::Open, 0, K::AtOnce, "getThirdPartyLicenses"},
        {"garbageCollect", A::Mask, kSuperUserOnly, K::AtOnce, "garbageCollect"},
        {"sendDiscoverPacketAsync", A::Mask, 0x8000000, K::RequestId, "sendDiscoverPacketAsync"},
        {"recvDiscoverPacketAsync", A::Mask, 0x8000000, K::RequestId, "recvDiscoverPacketAsync"},
        {"getRequestStatus", A::Open, 0, K::AtOnce, "getRequestStatus"},
        {"getRequestResult", A::Open, 0, K::Blocking, "getRequestResult"},
        {"createAPIToken", A::Mask, 0x200000, K::AtOnce, "createAPIToken"},
        {"getAPIToken", A::Mask, 0x400000, K::AtOnce, "getAPIToken"},
        {"getAPITokens", A::Mask, 0x400000, K::AtOnce, "getAPITokens"},
        {"deleteAPIToken", A::Mask, 0x1000000, K::AtOnce, "deleteAPIToken"},
        {"updateAPIToken", A::Mask, 0x800000, K::AtOnce, "updateAPIToken"},
        {"registerSyncFolder", A::Mask, 0x40000000, K::AtOnce, "registerSyncFolder"},
        {"updateSyncFolder", A::Mask, 0x100000000, K::AtOnce, "updateSyncFolder"},
        {"unregisterSyncFolder", A::Mask, 0x200000000, K::AtOnce, "unregisterSyncFolder"},
        {"validateSyncFolder", A::Mask, 0x80000000, K::AtOnce, "validateSyncFolder"},
        {"resetSyncFolder", A::Mask, kSuperUserOnly, K::AtOnce, "resetSyncFolder"},
        {"getIdleReceiverPortAsync", A::Open, 0, K::RequestId, "getIdleReceiverPortAsync"},
        {"getIdleReceiverPort", A::Open, 0, K::AtOnce, "getIdleReceiverPort"},
        {"recv.getSourcesAsync", A::Mask, 0x2000000, K::RequestId, "recv.getSourcesAsync"},
        {"recv.getTransfersAsync", A::Mask, 0x4000000, K::RequestId, "recv.getTransfersAsync"},
        {"recv.addAuthorizedClientAsync", A::Mask, kSuperUserOnly, K::RequestId, "recv.addAuthorizedClientAsync"},
        {"recv.removeAuthorizedClientAsync", A::Mask, kSuperUserOnly, K::RequestId, "recv.removeAuthorizedClientAsync"},
        {"recv.allowOnlyAuthorizedClientsAsync", A::Mask, kSuperUserOnly, K::RequestId, "recv.allowOnlyAuthorizedClientsAsync"},
        {"recv.getIdlePortAsync", A::Open, 0, K::RequestId, "getIdleReceiverPortAsync"},
        {"recv.suspendTransferAsync", A::Mask, 0x8000, K::RequestId, "recv.suspendTransferAsync"},
        {"recv.resumeTransferAsync", A::Mask, 0x8000, K::RequestId, "recv.resumeTransferAsync"},
        {"recv.deleteTransfer", A::Mask, 0x10000, K::AtOnce, "recv.deleteTransfer"},
        {"send.setSendRateMaxAsync", A::Mask, 0x800, K::RequestId, "send.setSendRateMaxAsync"},
        {"send.setPriorityLanesAsync", A::Mask, 0x800, K::RequestId, "send.setPriorityLanesAsync"},
        {"send.createDestination", A::Mask, 0x200, K::AtOnce, "send.createDestination"},
        {"send.getDestination", A::Mask, 0x400, K::AtOnce, "send.getDestination"},
        {"send.getDestinations", A::Mask, 0x400, K::AtOnce, "send.getDestinations"},
        {"send.deleteDestination", A::Mask, 0x1000, K::AtOnce, "send.deleteDestination"},
        {"send.getConnection", A::Mask, kSuperUserOnly, K::AtOnce, "send.getConnection"},
        {"send.getConnections", A::Mask, kSuperUserOnly, K::AtOnce, "send.getConnections"},
        {"send.updateConnectionParamsAsync", A::Mask, kSuperUserOnly, K::RequestId, "send.updateConnectionParamsAsync"},
        {"send.testConnection", A::Open, 0, K::Blocking, "send.testConnection"},
        {"send.createManifest", A::Mask, 0x20, K::AtOnce, "send.createManifest"},
        {"send.getManifest", A::Mask, 0x40, K::AtOnce, "send.getManifest"},
        {"send.getManifests", A::Mask, 0x40, K::AtOnce, "send.getManifests"},
        {"send.getManifestFiles", A::Mask, 0x40, K::AtOnce, "send.getManifestFiles"},
        {"send.deleteManifest", A::Mask, 0x100, K::AtOnce, "send.deleteManifest"},
        {"send.waitForManifest", A::Mask, 0x40, K::Blocking, "send.waitForManifest"},
        {"send.createSharedToken", A::Mask, 0x20000, K::AtOnce, "send.createSharedToken"},
        {"send.getSharedToken", A::Mask, 0x40000, K::AtOnce, "send.getSharedToken"},
        {"send.getSharedTokens", A::Mask, 0x40000, K::AtOnce, "send.getSharedTokens"},
        {"send.deleteSharedToken", A::Mask, 0x100000, K::AtOnce, "send.deleteSharedToken"},
        {"send.updateSharedToken", A::Mask, 0x80000, K::AtOnce, "send.updateSharedToken"},
        {"send.updateTransferDefaults", A::Mask, 0x8000, K::AtOnce, "send.updateTransferDefaults"},
        {"send.createTransfer", A::Mask, 0x2000, K::Blocking, "send.createTransfer"},
        {"send.getTransfer", A::Mask, 0x4000, K::AtOnce, "send.getTransfer"},
        {"send.getTransfers", A::Mask, 0x4000, K::AtOnce, "send.getTransfers"},
        {"send.suspendTransferAsync", A::Mask, 0x8000, K::RequestId, "send.suspendTransferAsync"},
        {"send.resumeTransferAsync", A::Mask, 0x8000, K::RequestId, "send.resumeTransferAsync"},
        {"send.setTransferPriorityAsync", A::Mask, 0x8000, K::RequestId, "send.setTransferPriorityAsync"},
        {"send.setTransferSendRateMaxAsync", A::Mask, 0x8000, K::RequestId, "send.setTransferSendRateMaxAsync"},
        {"send.deleteTransfer", A::Mask, 0x10000, K::AtOnce, "send.deleteTransfer"},
        {"send.failTransfer", A::Mask, 0x8000, K::AtOnce, "send.failTransfer"},
        {"send.waitForTransfer", A::Mask, 0x4000, K::Blocking, "send.waitForTransfer"},
        {"send.updateObjectUserData", A::ByObjectKind, 0, K::AtOnce, "send.updateObjectUserData"},
        {"send.deleteObjectUserData", A::ByObjectKind, 0, K::AtOnce, "send.deleteObjectUserData"},
        {"send.schedulePingAsync", A::Mask, 0x20000000, K::RequestId, "send.schedulePingAsync"},
    };
    return table;
}

// Handed to registerDeprecatedAPICommands before the table rows are registered; none of these
// names appears in the table.
const std::vector<std::string>& APIManager::deprecatedMethodNames() {
    static const std::vector<std::string> names = {
        "send.getDestinationId",        "send.enableRateControlAsync", "send.setRateControlMethodAsync",
        "send.setSendRateMinAsync",     "send.setSendRateAsync",
    };
    return names;
}

// Accepts only a non-empty handler whose name is both a row's method name and that row's handler
// name. For example, "recv.getIdlePortAsync" is refused because its row names
// "getIdleReceiverPortAsync", and installing under "getIdleReceiverPortAsync" then serves both
// rows. A second install under the same name replaces the first. Returns false on refusal and
// leaves the registry unchanged.
bool APIManager::installMethodHandler(const std::string& name, const MethodHandler& handler) {
    if (!handler) return false;
    const auto& table = methodTable();
    if (std::none_of(table.begin(), table.end(),
                     [&](const MethodEntry& e) { return name == e.name && name == e.handlerOf; }))
        return false;
    InstalledHandlers& registry = installed();
    std::lock_guard<Mutex> lock(registry.mutex);
    registry.handlers[name] = handler;
    return true;
}

// Lists table names, aliases included, whose handler name is neither among the manager's own
// handlers nor installed. The own map is built before the lock is taken, so the registry mutex is
// held only for the lookups.
std::vector<std::string> APIManager::notImplementedMethodNames() {
    const std::map<std::string, MethodHandler> own = ownMethodHandlers();
    InstalledHandlers& registry = installed();
    std::lock_guard<Mutex> lock(registry.mutex);
    std::vector<std::string> names;
    for (const MethodEntry& entry : methodTable())
        if (!own.count(entry.handlerOf) && !registry.handlers.count(entry.handlerOf)) names.emplace_back(entry.name);
    return names;
}

// A fresh map on every call, filled by the four add functions in turn; it does not depend on any
// manager instance.
std::map<std::string, APIManager::MethodHandler> APIManager::ownMethodHandlers() {
    std::map<std::string, MethodHandler> handlers;
    addRunMethodHandlers(handlers);
    addStateMethodHandlers(handlers);
    addConnectionMethodHandlers(handlers);
    addInfoMethodHandlers(handlers);
    return handlers;
}

// Encryption is enabled only for EncryptionAvailable; any other value leaves it off.
APIManager::APIManager(EncryptionSupport encryptionSupport, uint64_t instanceId)
    : APIServer(15, "TW", "TZ", false),
      mInstanceId(instanceId),
      mSerializer(RequestProcessor::kNoDowngrade),
      mEncryptionEnabled(encryptionSupport == EncryptionAvailable),
      mDestinationManager(instanceId, &mDiscoveryManager, &mS3Manager),
      mManifestManager(instanceId) {
    {
        // Held in a unique_ptr until it is in the list, so a throwing push_back frees it; after
        // release the list owns it and the destructor deletes it.
        auto first = std::make_unique<Receiver>(&mReceiverStaging, &mDestinationManager);
        std::lock_guard<Mutex> lock(mReceiversMutex);
        mReceivers.push_back(first.get());
        first.release();
    }
    // Paired with termMmapHandler in the destructor, which runs only after the connection threads
    // have ended.
    FileMapper::initMmapHandler();

    // Each hook captures this, which is why the destructor must stop the connection threads before
    // members go away.
    registerOnRunHandler([this] { handleOnRun(); });
    registerOnConnectHandler(
        [this](ConnectionType type, const NetAddress& peer) { return handleOnConnect(type, peer); });
    registerOnWebsocketConnectHandler(
        [this](APIServer::ConnectionData* data, const NetAddress& peer, const std::string& origin) {
            return handleOnWebsocketConnect(data, peer, origin);
        });
    registerOnDisconnectHandler(
        [this](APIServer::ConnectionData* data, const NetAddress& peer) { handleOnDisconnect(data, peer); });
    registerOnOutputSetup([this](const InputParams& in, OutputParams& out) { handleOnOutputSetup(in, out); });
    registerOnCommandComplete(
        [this](const std::string& method, bool success, const q7::JsonNode& request, const OutputParams& out) {
            handleOnCommandComplete(method, success, request, out);
        });

    // Deprecated names are registered before the table, in the same constructor, so both sets
    // exist before the server runs.
    registerDeprecatedAPICommands(deprecatedMethodNames());
    registerMethods();

    // One callback shared by the destination and shared-token managers: when either drops a
    // manifest it holds, the manifest manager's reference for that id is removed.
    const DestinationManager::ReleaseManifestFn releaseManifest = [this](const std::string& manifestId) {
        mManifestManager.removeReference(manifestId);
    };
    mDestinationManager.setReleaseManifestFn(releaseManifest);
    mSharedTokenManager.setReleaseManifestFn(releaseManifest);
    // When the shared-token manager asks, the sync folders of the given local user are removed
    // from the sync-folder manager.
    mSharedTokenManager.setDeleteSyncFolderFn(
        [this](const std::string& localUser) { mSyncFolderManager.removeSyncFolderByLocalUser(localUser); });
}

APIManager::~APIManager() {
    shutdown();
    // The connection threads end here, not in the base destructor: their
    // disconnect hook runs this class's handlers on its members.
    waitForTermination(0);
    // After the threads stop, so no request can still be mapping files.
    FileMapper::termMmapHandler();
    // Taken to match receiverCount; the receivers were created with new and are deleted one by
    // one, then the list is emptied.
    std::lock_guard<Mutex> lock(mReceiversMutex);
    for (Receiver* receiver : mReceivers) delete receiver;
    mReceivers.clear();
}

void APIManager::registerMethods() {
    // The manager's own handlers win over installed ones of the same name.
    std::map<std::string, MethodHandler> handlers = ownMethodHandlers();
    {
        InstalledHandlers& registry = installed();
        std::lock_guard<Mutex> lock(registry.mutex);
        // std::map::insert skips keys already present, which is how the own handlers win over
        // installed handlers of the same name.
        handlers.insert(registry.handlers.begin(), registry.handlers.end());
    }
    // Every row is registered, with a handler or with the not-implemented reply, so no table name
    // is left unknown to the server.
    for (const MethodEntry& entry : methodTable()) {
        const auto found = handlers.find(entry.handlerOf);
        if (found != handlers.end()) {
            // Copied into the lambda, so later changes to the registry do not affect this manager.
            const MethodHandler handler = found->second;
            registerAPICommand(entry.name, [this, handler](const InputParams& in, OutputParams& out,
                                                           const IsAliveFn& isAlive) {
                return handler(*this, in, out, isAlive);
            });
        } else {
            // Points into the static table, which outlives the manager, so the lambda may keep the
            // address.
            const MethodEntry* row = &entry;
            registerAPICommand(entry.name, [this, row](const InputParams& in, OutputParams& out, const IsAliveFn&) {
                return handleNotImplemented(*row, in, out);
            });
        }
    }
}

// Open rows skip the authentication check; Mask rows use their mask; ByObjectKind rows check with
// mask 0. Otherwise the reply is always a failure, e.g. Error: API method not implemented yet:
// "send.getTransfer", with errorType APIMethodNotFound.
bool APIManager::handleNotImplemented(const MethodEntry& entry, const InputParams& in, OutputParams& out) {
    // The object user-data methods pick their mask from the parameters; until
    // they are built, any authenticated caller gets this far.
    if (entry.access != MethodAccess::Open &&
        !checkAuthed(in, out, entry.access == MethodAccess::Mask ? entry.permissions : 0))
        return false;
    out.message = std::string("Error: API method not implemented yet: \"") + entry.name + "\"";
    out.errorType = APIMethodNotFound;
    return false;
}

// Under the lock because the receiver list is shared with the constructor and destructor; right
// after construction it is 1.
size_t APIManager::receiverCount() const {
    std::lock_guard<Mutex> lock(mReceiversMutex);
    return mReceivers.size();
}

// Precondition: the server gives each request this class's ConnectionData; the cast and the assert
// check that rather than converting blindly.
APIManager::ConnectionData& APIManager::connectionData(const InputParams& in) {
    auto* data = dynamic_cast<ConnectionData*>(in.connectionData);
    Q7_ASSERT(nullptr != data);
    return *data;
}

const APIManager::ConnectionData& APIManager::connectionData(const InputParams& in) const {
    const auto* data = dynamic_cast<const ConnectionData*>(in.connectionData);
    Q7_ASSERT(nullptr != data);
    return *data;
}

// Returns true only for an authenticated user whose hasPermissions accepts the mask. Otherwise it
// writes the message and error type into out, records the failure with audit::fail and returns
// false.
bool APIManager::checkAuthed(const InputParams& in, OutputParams& out, uint64_t permissions) {
    ConnectionData& data = connectionData(in);
    const boost::intrusive_ptr<User>& user = data.user;
    // Checking the channel first means the name lookup and the casts for the format are done only
    // when the info debug channel is on.
    if (user && q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG)) {
        Q7_INFO_DEBUG("APIManager::checkAuthed start -- UserName :- [%s], userId :- [%u] userPermission :- [%lu ] "
                      "requiredPermission :- [%lu ]",
                      user->getUserName().c_str(), static_cast<unsigned>(user->getUserId()),
                      static_cast<unsigned long>(user->getUserPermissions()),
                      static_cast<unsigned long>(permissions));
    }
    if (user && user->isAuthed()) {
        if (user->hasPermissions(permissions)) return true;
        // The super-user text is chosen when the required mask includes the PermSuperUser bit,
        // even if other bits are set as well.
        out.message = (permissions & User::PermSuperUser) ? "You must have super user permission to use this method."
                                                          : "You don't have enough permission to use this method.";
        out.errorType = InsufficientPermissions;
        audit::fail("API access with insufficient permission", user);
        return false;
    }
    // Reached both when no user is attached to the connection and when its user has not
    // authenticated, so audit::fail may receive a null user.
    out.message = "You have not authenticated yet.";
    out.errorType = NotAuthenticated;
    audit::fail("Not authenticated", user);
    return false;
}

} // namespace kz
