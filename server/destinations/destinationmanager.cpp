// The destination manager's lifecycle, ids, access rule and standard
// failures. Destinations and connections are in
// destinationmanager_destinations.cpp.
#include "server/destinations/destinationmanager.h"

#include "arch/Debug.h"
#include "server/sender/transferdata.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include <mutex>

namespace kz {

DestinationManager::DestinationManager(uint64_t instanceId, DiscoveryManager* discoveryManager,
                                       S3Manager* s3Manager)
    : mInstanceId(instanceId), mDiscoveryManager(discoveryManager), mS3Manager(s3Manager) {}

// Members go in reverse order of declaration: the retired senders, the
// transfer index and records, the keys, the destinations, the address map,
// the connections with their senders, and so on up to the balancer's share.
// The server stops the senders first; should it not have, they are stopped
// here, while the maps their threads may read still stand.
DestinationManager::~DestinationManager() { stop(); }

DestinationManager::ReapingLock::ReapingLock(DestinationManager& manager) : mManager(manager) {
    mManager.mSenderLifetimeMutex.lock();
    mManager.mMutex.lock();
}

DestinationManager::ReapingLock::~ReapingLock() {
    std::vector<std::unique_ptr<Sender>> retired;
    retired.swap(mManager.mRetiredSenders);
    mManager.mMutex.unlock();
    // Each destructor stops and joins its sender's thread, which may be
    // waiting for mMutex itself.
    for (std::unique_ptr<Sender>& sender : retired) mManager.stopAndDeactivate(*sender);
    retired.clear();
    mManager.mSenderLifetimeMutex.unlock();
}

void DestinationManager::setRateBalancer(std::shared_ptr<RateBalancer>& balancer) {
    mRateBalancer = balancer;
    mRateBalancer->setSenderMutex(&mMutex);
    mRateBalancer->setSendRateLimitReset([](DestinationManager& manager) { manager.resetSendRateLimit(); });
}

void DestinationManager::setReleaseManifestFn(const ReleaseManifestFn& fn) {
    std::lock_guard<Mutex> lock(mMutex);
    mReleaseManifestFn = fn;
}

Response DestinationManager::start(const std::string& publicKey, const std::string& privateKey,
                                   SecureSocket::MinCipher minCipher, const boost::filesystem::path& stateDir,
                                   bool persistDestinations, bool persistTransfers, bool disablePortMultiplex,
                                   uint32_t sendBindAddress, const std::vector<uint16_t>& receivePorts,
                                   const NetAddress& receiverRelay, bool receiverRelayMultiplex,
                                   const AddManifestReferenceFn& addManifestReferenceFn) {
    Q7_ASSERT_MSG(mRateBalancer != nullptr, "mRateBalancer");
    mMinCipher = minCipher;
    mPublicKey = publicKey;
    mPrivateKey = privateKey;
    mSendBindAddress = sendBindAddress;
    mDisablePortMultiplex = disablePortMultiplex;
    // Only the first port is ever consulted; an empty list stands for none.
    mReceivePorts = receivePorts.empty() ? std::vector<uint16_t>{0} : receivePorts;
    mReceiverRelay = receiverRelay;
    mReceiverRelayMultiplex = receiverRelayMultiplex;

    // Without a state directory nothing is loaded, and the empty
    // directories mean nothing is ever saved.
    if (stateDir.empty()) return Response();
    if (persistDestinations) mDestinationsDir = stateDir / "destinations";
    if (persistTransfers) mTransfersDir = stateDir / "transfers";
    // Destinations first: restoring a transfer needs its destination's
    // connection. A destinations file that did not load whole is set aside
    // by the loader itself; the caller only learns how the transfers went.
    (void)deserializeDestinations();
    if (!deserializeTransfers(addManifestReferenceFn))
        return Response("Failed to restore every transfer.", OperationFailed);
    return Response();
}

void DestinationManager::stopSends() {
    SenderUseLock lock(*this);
    for (auto& entry : mConnById)
        if (entry.second.sender) entry.second.sender->stopSends();
}

void DestinationManager::stop() {
    // The listed senders stay alive until they are stopped, even when a
    // connection goes meanwhile on another thread.
    std::lock_guard<Mutex> lifetime(mSenderLifetimeMutex);
    std::vector<Sender*> senders;
    {
        std::lock_guard<Mutex> lock(mMutex);
        for (auto& entry : mConnById)
            if (entry.second.sender) senders.push_back(entry.second.sender.get());
        mSendersStopping = true;
    }
    // Outside the lock: a sender thread that is rebalancing or deleting a
    // transfer at the peer's request takes mMutex before it can end.
    for (Sender* sender : senders) stopAndDeactivate(*sender);
    std::lock_guard<Mutex> lock(mMutex);
    mSendersStopping = false;
}

void DestinationManager::stopAndDeactivate(Sender& sender) {
    // A sender that never ran (built by hand in tests) was never given to
    // the balancer by its thread; one already stopped was taken out then.
    if (!sender.running()) return;
    if (mRateBalancer) mRateBalancer->senderDeactivated(&sender);
    sender.stop();
    // A sender that still had transfers queued never told the balancer it
    // went idle; the balancer would go on sharing the limit with it, and
    // reading it, after it is destroyed. Its thread has ended, so nothing
    // activates it again.
    if (mRateBalancer) mRateBalancer->senderDeactivated(&sender);
}

void DestinationManager::clear() {
    ReapingLock lock(*this);
    for (auto& entry : mConnById)
        if (entry.second.sender) mRetiredSenders.push_back(std::move(entry.second.sender));
    mConnById.clear();
    mConnIdsByAddress.clear();
    mDestinations.clear();
    mDestinationKeys.clear();
}

void DestinationManager::resetSendRateLimit() {
    std::lock_guard<Mutex> lock(mMutex);
    // Called under the balancer's mutex, so it cannot wait for stop(); a
    // sender being stopped keeps its limit.
    if (mSendersStopping) return;
    for (auto& entry : mConnById)
        if (entry.second.sender) (void)entry.second.sender->requestSetSendRateLimit(-1);
}

std::string DestinationManager::newTransferId() {
    return makeUID(UIDTagTransfer, mInstanceId, mNextTransferNumber.fetch_add(1), UIDFlagsNone);
}

std::string DestinationManager::newConnectionId() {
    return makeUID(UIDTagConnection, mInstanceId, mNextConnectionNumber.fetch_add(1), UIDFlagsNone);
}

std::string DestinationManager::newDestinationId() {
    return makeUID(UIDTagDestination, mInstanceId, mNextDestinationNumber.fetch_add(1), UIDFlagsNone);
}

bool DestinationManager::supportsMultiplex() const {
    if (mDisablePortMultiplex) return false;
    if (mReceiverRelay.isValid()) return mReceiverRelayMultiplex;
    return true;
}

Response DestinationManager::notAuthorized() {
    return Response("User is not authorized.", NotAuthenticated);
}

Response DestinationManager::wranglerRequired() {
    return Response("Wrangler or user priviledges required.", InsufficientPermissions);
}

Response DestinationManager::destinationNotFound(const std::string& destinationId) {
    return Response("Could not access destination '" + destinationId + "': Destination not found.",
                    DestinationNotFound);
}

Response DestinationManager::connectionNotFound(const std::string& connectionId) {
    return Response("Could not access connection '" + connectionId + "': Connection not found.",
                    ConnectionNotFound);
}

Response DestinationManager::transferNotFound(const std::string& transferId) {
    return Response("Could not access transfer '" + transferId + "': Transfer not found.", TransferNotFound);
}

bool DestinationManager::authenticated(const boost::intrusive_ptr<User>& user) {
    return user && user->isAuthed();
}

Response DestinationManager::checkAccess(const boost::intrusive_ptr<User>& user, const Destination& destination,
                                         Access access) const {
    (void)access;
    if (user->isWrangler()) return Response();
    const DestinationInfo& info = destination.info;
    if (user->getUserId() == info.userId) {
        if (!user->tokenUser()) return Response();
        // Another token session of the same account must not tell this
        // destination from one that does not exist.
        if (user->getTokenSessionId() == info.tokenSessionId) return Response();
    }
    return destinationNotFound(info.destinationId);
}

Sender* DestinationManager::addConnection(const std::string& connectionId, std::unique_ptr<Sender> sender) {
    Sender* added = sender.get();
    added->setDestinationManagerCalls(&mMutex,
                                      [this](const std::string& transferId) { return deleteTransfer(transferId); });
    ReapingLock lock(*this);
    deleteConnection_unlocked(connectionId);
    Connection& connection = mConnById[connectionId];
    mConnIdsByAddress.emplace(added->connectionAddr(), connectionId);
    connection.sender = std::move(sender);
    return added;
}

} // namespace kz
