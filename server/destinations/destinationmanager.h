// The sending side's registry: every destination (a peer receiver as one
// user defined it), every connection (one kz::Sender with its own UDP
// socket and "sender" thread) and every sending transfer record. The API,
// the serializer and the alarms reach the senders only through it.
//
// Thread safety: mMutex guards every member from mPendingTransferFileRemovals
// on (and mRetiredSenders); operations named *_unlocked, checkAccess,
// populateConnectionInfo and resolveSenderPort expect the caller to hold it.
// The id counters are atomic, so newTransferId and supportsMultiplex need no
// lock; start runs before any other thread uses the manager.
//
// Lock order: the rate balancer's mutex, then the receivers-list mutex, then
// mMutex. mMutex is lent to the balancer as its sender mutex and sender
// threads take it themselves (rebalancing, receiver-requested deletions), so
// nothing that holds mMutex calls into the balancer, waits for a sender
// request, or stops or joins a sender: a connection removed under the lock
// is set aside in mRetiredSenders and destroyed by ReapingLock after the
// unlock; stop() lists the senders under the lock and stops them outside it.
// mSenderLifetimeMutex orders stop() against everything else that reaches
// a sender: stop() holds it while it stops the senders it listed (outside
// mMutex), and every operation that may queue a request on a sender, read
// its socket, or destroy a retired one takes it before mMutex (SenderUseLock,
// ReapingLock), so that no sender is used or destroyed while it is being
// stopped. It is never taken with mMutex held; sender threads and the rate
// balancer's callbacks (deleteTransfer(transferId), resetSendRateLimit)
// never take it, so stop() can join a sender thread that waits for mMutex.
#pragma once

#include "arch/Mutex.h"
#include "arch/NetAddress.h"
#include "arch/Socket.h"
#include "server/destinations/transferoutput.h"
#include "server/manifest/manifestmaker.h"
#include "server/runtime/id.h"
#include "server/runtime/response.h"
#include "server/sender/sender.h"
#include "server/sender/senderdestination.h"
#include "server/transfer/transferinfo.h"
#include "server/transport/qivsocketsecure.h"

#include <boost/filesystem/path.hpp>
#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

class DiscoveryManager;
class RateBalancer;
class S3Manager;
class User;
struct StoredTransferFile;

// The filter of the destination, connection and transfer lists.
struct APIFilter {
    // The most entries to return; 0: no limit.
    uint64_t limit = 0;
    // When not empty, only ids that compare byte-wise less than it.
    std::string before;
    // When not empty, only ids that compare byte-wise greater than it.
    std::string after;
    // When not empty, only transfers of this destination (transfer lists).
    std::string destinationId;
};

class DestinationManager {
public:
    // A destination's persisted definition, copied by value.
    struct DestinationInfo {
        // The host as the client named it (name or dotted address).
        std::string destinationAddressName;
        // The peer receiver's resolved address and port.
        NetAddress destinationAddress;
        // Negative: the automatic choice; 0: any free port.
        int32_t senderPort = 0;
        // The TCP relay to send through; invalid: direct.
        NetAddress relayAddress;
        bool authenticateDestination = false;
        std::string destinationPublicKey;
        bool exclusive = false;
        bool allowGarbageCollection = false;
        std::string destinationId;
        std::string userName;
        uint32_t userId = 0;
        bool tokenUser = false;
        SharedTokenSessionId tokenSessionId;
        uint64_t hash = 0;
        TransferDefaults transferDefaults;
        std::map<std::string, std::string> userData;
        // Wall-clock microseconds since the epoch.
        uint64_t creationTime = 0;
        uint64_t lastUsedTime = 0;
    };

    struct Connection {
        std::unique_ptr<Sender> sender;
        // How many destinations use this connection.
        uint64_t destinationCount = 0;
    };

    struct Destination {
        DestinationInfo info;
        // Into mConnById, whose nodes never move; never null while the
        // destination exists.
        Connection* connection = nullptr;
    };

    // Ordered by userId, then kind, then hash, so one user's keys are
    // adjacent.
    struct DestinationKey {
        uint64_t hash = 0;
        int32_t kind = 1;
        uint32_t userId = 0;

        DestinationKey() = default;
        DestinationKey(uint64_t hashIn, int32_t kindIn, uint32_t userIdIn)
            : hash(hashIn), kind(kindIn), userId(userIdIn) {}
        bool operator<(const DestinationKey& other) const {
            if (userId != other.userId) return userId < other.userId;
            if (kind != other.kind) return kind < other.kind;
            return hash < other.hash;
        }
        bool operator==(const DestinationKey& other) const {
            return hash == other.hash && kind == other.kind && userId == other.userId;
        }
    };

    struct DestinationIdAndToken {
        std::string destinationId;
        // The owner's pair for a token user; both empty otherwise.
        SharedTokenSessionId tokenSessionId;
    };

    struct ConnectionInfo {
        std::string connectionId;
        NetAddress connectionAddr;
        NetAddress senderAddr;
        // Invalid when the connection sends directly.
        NetAddress relayAddr;
        Socket::BufferSizes socketBufferSizes;
    };

    struct ConnectionState {
        ConnectionInfo connectionInfo;
        Sender::SenderState senderState;
    };

    struct DestinationState {
        DestinationInfo destinationInfo;
        SenderDestination::State destinationState;
        ConnectionInfo connectionInfo;
        Sender::SenderState senderState;
    };

    // Deleting a destination, or any other operation; both admit the same
    // users.
    enum Access : int32_t {
        Access_Delete = 0,
        Access_Other = 1,
    };

    // Drops one reference of a manifest; its result is not looked at.
    using ReleaseManifestFn = std::function<void(const std::string& manifestId)>;
    using AddManifestReferenceFn = std::function<Response(const std::string& manifestId)>;

    // Stores the arguments; starts nothing. The defaults serve the lower
    // layers' tests, which build their senders by hand.
    explicit DestinationManager(uint64_t instanceId = 0, DiscoveryManager* discoveryManager = nullptr,
                                S3Manager* s3Manager = nullptr);
    // Normally runs after stop(); stops any sender still running first.
    ~DestinationManager();
    DestinationManager(const DestinationManager&) = delete;
    DestinationManager& operator=(const DestinationManager&) = delete;

    // ---- Lifecycle ----

    // Keeps the shared balancer and lends it mMutex as its sender mutex.
    void setRateBalancer(std::shared_ptr<RateBalancer>& balancer);
    void setReleaseManifestFn(const ReleaseManifestFn& fn);

    // Stores the settings, then, with a state directory, loads destinations
    // and transfers; returns the transfers' load status. Before any other
    // thread uses the manager. A missing balancer is fatal.
    Response start(const std::string& publicKey, const std::string& privateKey, SecureSocket::MinCipher minCipher,
                   const boost::filesystem::path& stateDir, bool persistDestinations, bool persistTransfers,
                   bool disablePortMultiplex, uint32_t sendBindAddress, const std::vector<uint16_t>& receivePorts,
                   const NetAddress& receiverRelay, bool receiverRelayMultiplex,
                   const AddManifestReferenceFn& addManifestReferenceFn);
    // Asks every sender to stop sending; under mMutex.
    void stopSends();
    // Stops every sender and joins its thread, outside mMutex.
    void stop();
    // Deletes every connection and destination; transfer records stay.
    void clear();

    // Under mMutex, asks every sender to drop its rate limit; the responses
    // are not awaited. The caller must not hold mMutex.
    void resetSendRateLimit();

    // Lock-free.
    std::string newTransferId();
    bool supportsMultiplex() const;

    // Registers a sender built by hand (not started by the manager) as a
    // connection and lends it mMutex and deleteTransfer, which its thread
    // uses when the receiver asks for a deletion. Returns the sender, now
    // owned here. Takes mMutex. The send engine's tests use it.
    Sender* addConnection(const std::string& connectionId, std::unique_ptr<Sender> sender);

    // ---- Destinations and connections ----

    Outcome<DestinationState> createDestination(const boost::intrusive_ptr<User>& user, const DestinationInfo& info,
                                                tidewheel::SendRate sendRateMax);
    Outcome<DestinationState> getDestination(const boost::intrusive_ptr<User>& user,
                                             const std::string& destinationId);
    Outcome<std::vector<DestinationState>> getDestinations(const boost::intrusive_ptr<User>& user,
                                                           const APIFilter& filter);
    Response deleteDestination(const boost::intrusive_ptr<User>& user, const std::string& destinationId);
    Outcome<ConnectionState> getConnection(const boost::intrusive_ptr<User>& user, const std::string& connectionId);
    Outcome<std::vector<ConnectionState>> getConnections(const boost::intrusive_ptr<User>& user,
                                                         const APIFilter& filter);
    AsyncResponse<std::string> updateConnectionParamsAsync(const boost::intrusive_ptr<User>& user,
                                                           const std::string& connectionId,
                                                           const Sender::SenderParams& params);
    AsyncResponse<uint16_t> schedulePingAsync(const boost::intrusive_ptr<User>& user,
                                              const std::string& destinationId, uint16_t count);
    Response setTransferDefaults(const boost::intrusive_ptr<User>& user, const std::string& destinationId,
                                 const TransferDefaults& defaults);
    AsyncResponse<std::shared_ptr<const std::vector<PriorityLane>>> setPriorityLanesAsync(
        const boost::intrusive_ptr<User>& user, const std::string& destinationId,
        const std::vector<PriorityLane>& lanes);
    AsyncResponse<float> setDestinationSendRateMaxAsync(const boost::intrusive_ptr<User>& user,
                                                        const std::string& destinationId,
                                                        tidewheel::SendRate rate);
    Outcome<DestinationState> updateDestinationUserData(const boost::intrusive_ptr<User>& user,
                                                        const std::string& destinationId, const std::string& key,
                                                        const std::string& value);
    Outcome<DestinationState> deleteDestinationUserData(const boost::intrusive_ptr<User>& user,
                                                        const std::string& destinationId, const std::string& key);

    // The standard failures.
    static Response notAuthorized();
    static Response wranglerRequired();
    static Response destinationNotFound(const std::string& destinationId);
    static Response connectionNotFound(const std::string& connectionId);
    static Response transferNotFound(const std::string& transferId);

    // The blocks below belong to the sending transfers and to persistence;
    // each keeps its own declarations.




    // Sending transfers
    //
    // One record per sending transfer (mTransfers, with one entry in the
    // per-user index mUserTransfers), created or restored here once the
    // destination's sender has accepted the transfer and removed only by
    // deleteTransfer or garbage collection. Changes of a transfer are
    // requests queued on its connection's sender; creation, snapshots and
    // deletion call the sender directly under mMutex.

    // Gives the transfer an id when it has none, opens its log file when its
    // user data has "transferLog" (before any check, so the file also tells
    // of a creation that fails), hands it to the destination's sender and
    // queues it. The manifest reference taken by the caller is released when
    // the record goes.
    Outcome<TransferOutput> createTransfer(const boost::intrusive_ptr<User>& user, TransferInfo& info,
                                           ManifestMaker::TransferManifest&& manifest, uint64_t fileCount);
    // createTransfer without the authentication check.
    Outcome<TransferOutput> privCreateTransfer(const boost::intrusive_ptr<User>& user, TransferInfo& info,
                                               ManifestMaker::TransferManifest&& manifest, uint64_t fileCount);
    // Re-creates a saved transfer on its destination's sender and queues it
    // again unless it had finished. No event, no log file; the caller takes
    // the manifest reference afterwards.
    Response restoreTransfer(const boost::intrusive_ptr<User>& user, const TransferInfo& info,
                             ManifestMaker::TransferManifest&& manifest, const q7::JsonNode& saved);

    Outcome<TransferOutput> getTransfer(const boost::intrusive_ptr<User>& user, const std::string& transferId,
                                        bool completionFlags);
    Outcome<TransferOutput> getTransfer_unlocked(const boost::intrusive_ptr<User>& user,
                                                 const std::string& transferId, bool completionFlags);
    // The sender's snapshot; left default when the destination is gone or
    // the sender has none.
    void getTransferState_unlocked(const TransferInfo& info, TransferState* state, bool completionFlags);
    // A wrangler walks every user's transfers, anyone else their own; a
    // token user (a wrangler too) lists only its own token session's.
    Outcome<std::vector<TransferOutput>> getTransfers(const boost::intrusive_ptr<User>& user,
                                                      const APIFilter& filter);

    // Control, forwarded to the transfer's sender without waiting for it.
    AsyncResponse<std::string> setTransferPriorityAsync(const boost::intrusive_ptr<User>& user,
                                                        const std::string& transferId, bool setPriority,
                                                        uint32_t priority, bool setLane, const std::string& lane);
    // The sender answers the new maximum in bytes per second.
    AsyncResponse<float> setTransferSendRateMaxAsync(const boost::intrusive_ptr<User>& user,
                                                     const std::string& transferId, tidewheel::SendRate rate);
    AsyncResponse<std::string> suspendTransferAsync(const boost::intrusive_ptr<User>& user,
                                                    const std::string& transferId);
    AsyncResponse<std::string> resumeTransferAsync(const boost::intrusive_ptr<User>& user,
                                                   const std::string& transferId);
    AsyncResponse<std::string> failTransfer(const boost::intrusive_ptr<User>& user, const std::string& transferId,
                                            const std::string& message);

    // Checks access under mMutex, releases it, then deletes as below.
    Response deleteTransfer(const boost::intrusive_ptr<User>& user, const std::string& transferId);
    // Removes the transfer from its sender (which refuses one still queued
    // with "Transfer still in use." and fails an unfinished suspended one
    // first) and then its record. Takes mMutex; the sender thread calls it
    // when the receiver asks for a deletion.
    Response deleteTransfer(const std::string& transferId);

    using TransferMap = std::map<std::string, TransferInfo>;
    // Erases the record and its index entry, gives its manifest reference
    // back and queues its saved file for removal (when transfers are
    // saved). Returns the next record. mMutex held.
    TransferMap::iterator removeTransferReleaseRef(TransferMap::iterator record);

    Outcome<TransferOutput> updateTransferUserData(const boost::intrusive_ptr<User>& user,
                                                   const std::string& transferId, const std::string& key,
                                                   const std::string& value);
    Outcome<TransferOutput> deleteTransferUserData(const boost::intrusive_ptr<User>& user,
                                                   const std::string& transferId, const std::string& key);

    // A wrangler, or the owner (a token owner only from the same token
    // session); anyone else gets the not-found answer. mMutex held.
    Response checkAccess(const boost::intrusive_ptr<User>& user, const TransferInfo& info) const;

private:
    // The checks every control request shares, then the request itself.
    template <typename T>
    AsyncResponse<T> forwardToSender(
        const boost::intrusive_ptr<User>& user, const std::string& transferId,
        const std::function<AsyncResponse<T>(Sender& sender, const std::string& destinationId)>& request);
    Outcome<TransferOutput> changeTransferUserData(
        const boost::intrusive_ptr<User>& user, const std::string& transferId,
        const std::function<void(std::map<std::string, std::string>& userData)>& change);

public:
    // End of sending transfers




    // Persistence
    //
    // destinations.json and one file per transfer in the state directory,
    // and garbage collection. Each store has a save lock of its own, taken
    // before mMutex for the whole save; mMutex is held only while documents
    // are built or queued on the senders, never for disk work. The loads run
    // from start, before any other thread uses the manager.

    // True when written, or when destinations are not persisted.
    bool serializeDestinations();
    // True when the file was read to its end, or when destinations are not
    // persisted.
    bool deserializeDestinations();
    // Writes the files of the transfers that changed since their last save,
    // after the pending removals. The sender threads must be able to run
    // their queues (a stopped sender answers at once). True when every file
    // was written, or when transfers are not persisted.
    bool serializeTransfers();
    void removeOldTransferFiles();
    // True when every file in the directory restored, or when transfers are
    // not persisted. addManifestReference takes one reference on the
    // manifest of every restored transfer.
    bool deserializeTransfers(const AddManifestReferenceFn& addManifestReference);
    // (transfers removed, destinations removed). An age limit of 0 when
    // ignoreAge is set. Holds mMutex throughout.
    std::pair<uint64_t, uint64_t> garbageCollect(uint32_t maxAgeSeconds, bool ignoreAge);

private:
    // The transfers' save lock is held.
    void removeOldTransferFilesSaveLocked();
    // One file of the transfers directory, read ahead by a helper thread;
    // failure is set to why it did not restore (without the common prefix),
    // left empty on success.
    void restoreTransferFile(StoredTransferFile& file, const AddManifestReferenceFn& addManifestReference,
                             std::string& failure);

    Mutex mDestinationsSaveMutex;
    Mutex mTransfersSaveMutex;

public:
    // End of persistence




private:
    friend class DestinationManagerTestPeer;

    // mSenderLifetimeMutex, then mMutex, for an operation that may queue
    // requests on a sender or read its socket.
    class SenderUseLock {
    public:
        explicit SenderUseLock(DestinationManager& manager)
            : mLifetime(manager.mSenderLifetimeMutex), mLock(manager.mMutex) {}

    private:
        std::lock_guard<Mutex> mLifetime;
        std::lock_guard<Mutex> mLock;
    };

    // Holds mSenderLifetimeMutex and mMutex; on destruction takes the
    // senders retired meanwhile, unlocks mMutex, and only then destroys them
    // (stopping and joining their threads), so no sender thread is joined
    // under mMutex.
    class ReapingLock {
    public:
        explicit ReapingLock(DestinationManager& manager);
        ~ReapingLock();
        ReapingLock(const ReapingLock&) = delete;
        ReapingLock& operator=(const ReapingLock&) = delete;

    private:
        DestinationManager& mManager;
    };

    // The access rule; the user is present and authenticated.
    Response checkAccess(const boost::intrusive_ptr<User>& user, const Destination& destination,
                         Access access) const;
    // Present, authenticated, known id, access rule.
    Outcome<std::map<std::string, Destination>::iterator> checkDestination_unlocked(
        const boost::intrusive_ptr<User>& user, const std::string& destinationId, Access access);
    static void populateConnectionInfo(Sender& sender, ConnectionInfo& info);
    // Stops the sender (joining its thread) and takes it out of the rate
    // balancer's active senders. Neither mMutex nor the balancer's mutex
    // may be held.
    void stopAndDeactivate(Sender& sender);
    static bool authenticated(const boost::intrusive_ptr<User>& user);

    std::string newConnectionId();
    std::string newDestinationId();

    Outcome<std::string> createDestination_unlocked(const DestinationInfo& info, tidewheel::SendRate sendRateMax,
                                                    const std::set<SenderDestination::PendingCancelInfo>& pendingCancels);
    Outcome<uint16_t> resolveSenderPort(const DestinationInfo& info) const;
    Outcome<DestinationState> getDestination_unlocked(const boost::intrusive_ptr<User>& user,
                                                      const std::string& destinationId);
    Outcome<std::map<std::string, Destination>::iterator> deleteDestination_unlocked(
        std::map<std::string, Destination>::iterator destination);
    void removeDestinationRef(Connection& connection);
    void deleteConnection_unlocked(const std::string& connectionId);
    Outcome<ConnectionState> getConnection_unlocked(const std::string& connectionId);

    // Members, in order. mMutex guards everything from
    // mPendingTransferFileRemovals on.
    Mutex mMutex;
    uint64_t mInstanceId = 0;
    DiscoveryManager* mDiscoveryManager = nullptr;
    std::shared_ptr<RateBalancer> mRateBalancer;
    ReleaseManifestFn mReleaseManifestFn;
    S3Manager* mS3Manager = nullptr;
    SecureSocket::MinCipher mMinCipher = SecureSocket::MinCipher(0);
    std::string mPublicKey;
    std::string mPrivateKey;
    std::atomic<uint64_t> mNextConnectionNumber{0};
    std::atomic<uint64_t> mNextDestinationNumber{0};
    std::atomic<uint64_t> mNextTransferNumber{0};
    boost::filesystem::path mDestinationsDir;
    boost::filesystem::path mTransfersDir;
    std::set<std::string> mPendingTransferFileRemovals;
    uint32_t mSendBindAddress = 0;
    bool mDisablePortMultiplex = false;
    std::vector<uint16_t> mReceivePorts{0};
    NetAddress mReceiverRelay;
    bool mReceiverRelayMultiplex = true;
    std::map<std::string, Connection> mConnById;
    std::multimap<NetAddress, std::string> mConnIdsByAddress;
    std::map<std::string, Destination> mDestinations;
    std::multimap<DestinationKey, DestinationIdAndToken> mDestinationKeys;
    std::map<std::string, TransferInfo> mTransfers;
    std::multimap<uint32_t, std::pair<std::string, SharedTokenSessionId>> mUserTransfers;

    // Senders of connections removed under mMutex, destroyed by ReapingLock
    // once it is released.
    std::vector<std::unique_ptr<Sender>> mRetiredSenders;
    // See the lock order above.
    Mutex mSenderLifetimeMutex;
    // While stop() stops the senders: the balancer's rate-limit resets
    // leave them alone.
    bool mSendersStopping = false;
};

} // namespace kz
