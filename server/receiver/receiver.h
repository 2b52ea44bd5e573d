// The receive server of one UDP listen address.
//
// One thread, "receiver", owns the port: it reads every datagram, answers
// LAN discovery, hands transfer packets to the dispatch, drives the
// receiving transfers' timers and replies, the sources' command responses
// and the receive-side bandwidth shares. Around it the receiver owns its
// worker pools: "recv proc" (manifest parsing and authentication), the RPC
// processor, the part-file lifetime manager and the write cache's writers.
// It keeps the per-address sources, the receiving transfers and the set of
// completed transfers with its files in "recvtransfers".
//
// Thread safety: mSources, mTransfers, mActiveSources, mReportedActiveSources,
// mBandwidthLimit and the socket belong to the receive thread; other threads
// reach them through the request forms, which only push onto mRequests. The
// completed set and its changed flag are guarded by mCompletedMutex and may
// be read, collected and written from any thread. mLocalAuth and the state
// directory are set before the receive thread runs and never change after.
#pragma once

#include "server/receiver/createfilestask.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/receiver/receiverlifetimemanager.h"
#include "server/receiver/receiverrpc.h"
#include "server/receiver/receiversource.h"
#include "server/receiver/receivertelemetry.h"
#include "server/receiver/receivertransfer.h"
#include "server/runtime/id.h"
#include "server/runtime/igdp.h"
#include "server/runtime/requestprocessor.h"
#include "server/runtime/requestqueue.h"
#include "server/transport/qivsocketsecure.h"
#include "server/transport/ratebalancer.h"

#include "arch/Clock.h"
#include "arch/Mutex.h"
#include "arch/NetAddress.h"
#include "arch/Socket.h"
#include "arch/Thread.h"

#include <boost/filesystem/path.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kz {

class DestinationManager;
class DiscoveryManager;
class ReceiverStaging;
class S3Manager;
class SharedTokenManager;
class User;

// BandwidthLimit, the receive-side share of the server's incoming limit,
// comes with BalancedReceiver.
class Receiver : public BalancedReceiver {
public:
    // A sender that presents exactly this pair is the server's own user.
    struct LocalAuthParams {
        bool enabled = false;
        std::string userName;
        std::string token;
    };

    // The snapshot of one source.
    struct SourceState {
        NetAddress address;
        uint32_t activeTransferCount = 0;
        uint32_t inactiveTransferCount = 0; // inactive, suspended, cancelled and deleted
        uint32_t errorTransferCount = 0;
        uint32_t completeTransferCount = 0;
        float aveRecvRate = 0;           // bytes per second
        float aveRecvRateWindow = 2500.0f; // milliseconds
        bool encryptionEnabled = false;
        SecureSocket::SecureConnectionDetails connectionDetails;
    };

    // The socket's security, from the server's encryption state.
    struct EncryptionParams {
        bool encrypted = false;
        SecureSocket::MinCipher minCipher = MinCipherEncrypted;
        bool onlyAuthorizedClientsAllowed = false;
        std::string privateKey;
        std::string publicKey;
        std::set<std::string> authorizedClients;
    };

    struct SocketState {
        NetAddress boundAddress;
        // Invalid when no relay is in use.
        NetAddress relayAddress;
        Socket::BufferSizes bufferSizes;
        bool encrypted = false;
    };

    static constexpr int kRecvBufferSize = 5'242'880;
    static constexpr int kSendBufferSize = 229'376;
    // Datagrams are taken in bursts of at most this long between the timer,
    // reply and command work.
    static constexpr uint64_t kBurstMicroseconds = 200'000;
    static constexpr size_t kDatagramSize = 1500;
    // A paced sender's datagrams arrive one by one, so a loop that wakes for
    // each runs its whole pass (timers, replies, the writers' hand-off) per
    // datagram. After a pass that took a trickle (at least kGatherFrom and
    // fewer than kGatherBelow datagrams), the wait lets datagrams gather for
    // at most kGatherMicroseconds, less where the granted receive buffer
    // could not hold what the fastest link brings in that time. Requests
    // still wake it at once.
    static constexpr uint64_t kGatherMicroseconds = 500;
    static constexpr size_t kGatherFrom = 2;
    static constexpr size_t kGatherBelow = 128;
    // The longest wait after a pass that took datagrams: written bytes
    // handed back meanwhile are taken in by then.
    static constexpr int kHandBackWaitMs = 1;
    // Sessions that have not got past their manifest were made by a datagram
    // nothing has authenticated. They hold little, but each is an object
    // with a file manager: their number is bounded per sending host (any
    // port) and in all. One sending server starts a session for every
    // sub-transfer it has under way, all from its one address, and a
    // refused session ends its transfer in error: the bound per host stays
    // well above what a busy sender runs at once (dozens to hundreds).
    static constexpr size_t kUnacceptedSessionsPerHost = 512;
    static constexpr size_t kUnacceptedSessions = 4096;
    // Sources, one per sending address and port, each with a rate history of
    // about 12 KiB. A datagram from a new address makes one, so they are
    // bounded per host (ports are free to vary) and in all; a datagram
    // that would make one past the bound is dropped. A source with no
    // transfer, nothing to answer and no datagram for this long goes.
    static constexpr size_t kSourcesPerHost = 256;
    static constexpr size_t kMaxSources = 4096;
    static constexpr uint64_t kSourceIdleMicroseconds = 300'000'000;
    static constexpr uint64_t kSourceSweepMicroseconds = 1'000'000;

    struct AddressHasher {
        size_t operator()(const NetAddress& address) const { return static_cast<size_t>(address.hash()); }
    };

    // Builds everything, starts no thread. staging and destinations must
    // outlive the receiver (its RPC component keeps them). The clock gives
    // the monotonic time of the receive thread, the transfers and sources,
    // and the wall-clock time of garbage collection.
    Receiver(ReceiverStaging* staging, DestinationManager* destinations, const Clock& clock = Clock::real());
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Must be set before start; shared by the whole server.
    void setRateBalancer(std::shared_ptr<RateBalancer> balancer);

    // True only while local authentication is enabled and both texts equal
    // the stored pair byte for byte; the comparison takes the same time
    // wherever the texts differ. Any thread.
    bool authLocal(const std::string& user, const std::string& token) const;

    // Runs the queued requests; those that asked to run later are kept in
    // again and run first next time. False once a terminate request was met.
    bool processRequests(std::list<Request>* again);

    // Receive thread: drops sources without active transfers from the active
    // list and reports a changed length to the rate balancer.
    void updateActiveSources();
    // Receive thread: stores the limit; switching an active limit off lifts
    // every listed source's cap.
    void setBandwidthLimit(const BandwidthLimit& limit) {
        if (mBandwidthLimit.active && !limit.active) {
            for (ReceiverSource* source : mActiveSources) source->setBandwidthCap(-1.0f);
        }
        mBandwidthLimit = limit;
    }
    // Receive thread: shares the limit's rate equally over the first
    // maxSources active sources in the order they became active; the others
    // get a cap of 0. Nothing while the limit is inactive.
    void updateBandwidthLimits();

    // Starts the receive server: its pools, its socket and its thread. The
    // arguments, in order: state directory (empty: nothing persisted),
    // server UID, instance id, auth required (forced on as root), bind
    // address, NAT traversal, answer discovery, socket security, TCP relay
    // (invalid: none), local auth, clean part files at stop, write threads,
    // write cache bytes, discovery, staging, object storage (never null),
    // shared tokens, and whether this is a further receive port.
    bool start(const boost::filesystem::path& stateDir, const std::array<uint8_t, 12>& serverUid,
               uint64_t instanceId, bool authRequired, const NetAddress& bindAddress, bool natTraversal,
               bool allowDiscovery, const EncryptionParams& encryption, const NetAddress& relay,
               const LocalAuthParams& localAuth, bool cleanupAtStop, uint32_t writeThreads, uint64_t cacheSize,
               DiscoveryManager* discoveryManager, ReceiverStaging* staging, S3Manager* s3Manager,
               SharedTokenManager* sharedTokenManager, bool concurrent);
    // Why the last start could not bind its socket to the bind address, in
    // the system's words ("Address already in use"); empty when the bind
    // did not fail (a start that failed for another reason included).
    const std::string& bindFailure() const { return mBindFailure; }
    // Ends the thread and the pools; runs the CLEANUPs still waiting for
    // their transfers' file creation, which the sender will not repeat.
    // A receiver that ran then writes its completed set (serializeTransfers)
    // before emptying it.
    void stop();
    // Destroys every receiving transfer, then empties the sources, the
    // active list and the completed set.
    void clear();
    bool authRequired() const { return mAuthRequired; }
    void getSocketState(SocketState* state) const;
    RequestHandlerResult doSendDiscoverPacket(uint64_t id, const NetAddress& address);
    void snapshotReceiver();

    // Receive thread: operations on receiving transfers. Suspend and resume
    // ask the sender; delete also drops the transfer, or else the completed
    // record of the id.
    RequestHandlerResult doSuspendTransfer(const std::string& transferId);
    RequestHandlerResult doResumeTransfer(const std::string& transferId);
    Response deleteTransfer(const std::string& transferId);
    // What the user may see: wranglers everything, others their own
    // transfers and records.
    RequestHandlerResult doGetTransfers(const boost::intrusive_ptr<User>& user, bool getTransferInfo,
                                        std::vector<ReceiverTransfer::TransferState>* states);
    void getActiveTransfers(std::vector<ReceiverTransfer::TransferState>* states);

    // Token authentication of incoming transfers ("recv proc" threads): only
    // a valid API token is accepted; its user goes into tokenData.
    bool authToken(const std::string& token, const std::string& password, Manifest::TokenData* tokenData);
    // The port the socket is bound to; 0 before start.
    // Tests: the largest datagram the socket sends (500 to 1500; the server
    // keeps the default). Before start.
    void setMaxPacketSizeForTesting(uint32_t size) { mSocket.setMaxPacketSize(size); }
    uint16_t boundPort() const { return mPort; }

    // Authorized sender keys; receive thread.
    RequestHandlerResult doAddAuthorizedClient(const std::string& key, std::string* added);
    RequestHandlerResult doRemoveAuthorizedClient(const std::string& key, std::string* removed);
    RequestHandlerResult doAllowOnlyAuthorizedClients(bool only, bool* setting);
    // One record per source; receive thread.
    RequestHandlerResult doGetSources(std::vector<SourceState>* states);

    // From any thread: queue the do-form on the receive thread and return at
    // once. The authorized-client forms fail at once, queuing nothing, when
    // the socket is not encrypted.
    AsyncResponse<std::vector<SourceState>> requestSources();
    AsyncResponse<std::vector<ReceiverTransfer::TransferState>> requestTransfers(
        const boost::intrusive_ptr<User>& user, bool getTransferInfo);
    AsyncResponse<bool> requestAllowOnlyAuthorizedClients(bool only);
    AsyncResponse<std::string> requestAddAuthorizedClient(const std::string& key);
    AsyncResponse<std::string> requestRemoveAuthorizedClient(const std::string& key);
    // From any thread, acting for a user: suspend, resume or delete queued on
    // the receive thread, limited to a transfer that doGetTransfers lists for
    // that user; any other id gets the answer of an unknown one. Suspend and
    // resume give the id back.
    AsyncResponse<std::string> requestSuspendTransfer(const boost::intrusive_ptr<User>& user,
                                                      const std::string& transferId);
    AsyncResponse<std::string> requestResumeTransfer(const boost::intrusive_ptr<User>& user,
                                                     const std::string& transferId);
    AsyncResponse<bool> requestDeleteTransfer(const boost::intrusive_ptr<User>& user, const std::string& transferId);

    // The completed set; any thread.
    //
    // Removes every record that ended more than maxAgeSeconds ago (one
    // without an end time, or ending in the future, counts as very old).
    // Returns whether the set now differs from what was last written.
    bool garbageCollect(uint32_t maxAgeSeconds);
    // Whether a record of that id was removed.
    bool deletePersistenTransfer(const std::string& transferId);
    // Writes every record to its file and deletes the files of removed
    // records, when the set changed since the last full write. False when
    // anything could not be written; the set then stays marked.
    bool serializeTransfers();
    // Loads every readable record file; false when any could not be read.
    bool deserializeTransfers();

    // Puts a request that stores the limit at the front of the queue and
    // returns at once; callers may hold the balancer's and the receivers-list
    // mutex, also on the receive thread itself. Limits queued before the
    // receive thread runs reach it newest first; an older one never
    // overwrites a newer one.
    void requestSetBandwidthLimit(const BandwidthLimit& limit) override {
        // Pushed at the front, so a burst of limits runs newest first: each
        // carries its place in the order of requests and only a newer one applies.
        const uint64_t sequence = mBandwidthLimitQueued.fetch_add(1, std::memory_order_relaxed) + 1;
        auto data = RequestData<void>::create();
        mRequests.pushFrontRequest(Request(
            [this, limit, sequence] {
                if (sequence > mBandwidthLimitApplied) {
                    mBandwidthLimitApplied = sequence;
                    setBandwidthLimit(limit);
                }
                return RequestHandlerResult::succeed();
            },
            data));
    }

    RequestQueue<Request> mRequests;
    BandwidthLimit mBandwidthLimit;

private:
    friend class ReceiverTestAccess;

    using SourceMap = std::unordered_map<NetAddress, ReceiverSource, AddressHasher>;

    // The receive port, for log lines: the bound one, or before binding
    // the one asked for.
    unsigned port() const {
        const unsigned bound = mSocket.boundAddress().port();
        return bound != 0 ? bound : mPort;
    }

    // The receive thread.
    int entry();
    void waitForNextPacket();
    // The datagrams taken.
    size_t receiveBurst();
    // The longest gather the receive buffer allows; 0 for none.
    uint64_t gatherLimitMicroseconds() const;
    // After a burst: each source's rate history, command response and
    // sender commands.
    void serviceSources(uint64_t now);
    // After a burst: each transfer's replies and errors.
    void serviceTransfers();
    // Takes the manifests whose workers finished since the last pass, merges
    // each accepted transfer with the older sessions of its key as a packet
    // that carried the acceptance would, and answers its sender at once.
    void acceptProcessedManifests();
    // Keeps the record of a transfer that completed, and lets it go.
    void recordCompleted(ReceiverTransfer* transfer);

    // Packet dispatch.
    Outcome<uint32_t> processPacket(ReceiverSource* source, uint64_t now, const NetAddress& from,
                                    const uint8_t* data, size_t length, const SecureSocket::CipherData& cipher,
                                    const std::string& peerKey = std::string());
    // Null when the source bounds leave no room for a new address.
    ReceiverSource* findOrCreateSource(const NetAddress& address);
    // Removes the sources that have been idle for kSourceIdleMicroseconds.
    void removeIdleSources(uint64_t now);
    // Removes the transfers whose time is up; the milliseconds until the
    // next transfer needs its reply (at most timeout).
    int expireTransfers(uint64_t now, int timeout);
    // The sessions of the host that have not got past their manifest, and
    // of every host.
    void countUnacceptedSessions(const NetAddress& host, size_t* ofHost, size_t* total) const;
    ReceiverTransfer* findTransfer(const ReceiverTransferId& id);
    ReceiverTransfer* newTransfer(const ReceiverTransferId& id, uint32_t manifestSize);
    bool mergeTransfer(ReceiverTransfer* transfer);
    void sendErrorPacket(const ReceiverTransferId& id, uint8_t version, const SecureSocket::CipherData& cipher,
                         uint8_t error, const std::string& message, uint64_t fileIndex, uint8_t flags);
    void sendError(ReceiverTransfer* transfer, uint8_t version, const SecureSocket::CipherData& cipher);
    void sendUnknownSessionError(ReceiverSource* source, uint8_t version, const SecureSocket::CipherData& cipher,
                                 const ReceiverTransferId& id);
    void sendReadErrorAckPackets(const ReceiverTransferId& id, uint8_t version,
                                 const SecureSocket::CipherData& cipher, const std::set<uint64_t>& indexes);
    void sendFileErrorsAndAcks(ReceiverTransfer* transfer, uint8_t version, const SecureSocket::CipherData& cipher);
    // The limit of one reply datagram: P - O.
    size_t replyLimit() const;
    // CLEANUP of a transfer that still creates files: the transfer is
    // cancelled at once, its pending files are removed once its
    // file-creation task has ended (runDeferredCleanups, every loop).
    bool takeOverCleanup(const NetAddress& sourceAddress, const std::string& cancelToken);
    void runDeferredCleanups();
    // Keeps a transfer deleted on this side until its lines are written,
    // destroying it at once when none is pending.
    void retireDeletedTransfer(std::unique_ptr<ReceiverTransfer> transfer);
    // Destroys the deleted transfers whose lines are all written; every
    // loop.
    void releaseDeletedTransfers();
    struct DeferredCleanup {
        std::string cancelToken;
        ReceiverTransferId transferId;
    };
    std::vector<DeferredCleanup> mDeferredCleanups;
    // At stop, after the receive thread ended: the cleanups still waiting
    // were confirmed to their sender, which never sends them again, so they
    // run now. Ends the waiting transfers (and their file-creation tasks),
    // queues their cleanups and returns the last one queued.
    ReceiverLifetimeManager::Queued runWaitingCleanupsAtStop();
    // Receive thread: whether doGetTransfers lists for the user what an
    // operation on the id acts on: the first receiving transfer of the id,
    // or else its completed record.
    bool userSeesTransfer(const boost::intrusive_ptr<User>& user, const std::string& transferId);
    // Receive thread: suspend, resume (command) or delete for a user, as
    // userSeesTransfer allows.
    RequestHandlerResult steerTransferFor(const boost::intrusive_ptr<User>& user, const std::string& transferId,
                                          SimpleCommand command);
    Response deleteTransferFor(const boost::intrusive_ptr<User>& user, const std::string& transferId);
    // Sends the sender a command about the first transfer of the id.
    RequestHandlerResult askSender(const std::string& transferId, SimpleCommand command, const char* notFound,
                                   const char* noSource);
    // The file of a record in mRecvTransfersDir.
    boost::filesystem::path recordPath(const std::string& transferId) const;
    // Deletes a removed record's file at once, or marks it for the next
    // write when that fails; the caller holds mCompletedMutex.
    void recordRemoved_locked(const std::string& transferId);

    template <typename T, typename Work>
    AsyncResponse<T> queueRequest(Work work);

    const Clock* mClock;
    // The persistent-state directory followed by "recvtransfers"; empty when
    // nothing is persisted.
    boost::filesystem::path mRecvTransfersDir;
    ReceiverTelemetry mTelemetry;
    ReceiverRPC mRPC;
    ReceiverLifetimeManager mLifetimeManager;
    RequestProcessor mProcessor;
    // Manifest workers on mProcessor wake the receive loop through it.
    std::shared_ptr<ReceiveLoopWake> mLoopWake = std::make_shared<ReceiveLoopWake>();
    std::array<uint8_t, 12> mServerUid{};
    uint64_t mInstanceId = 0;
    bool mConcurrent = false;
    bool mAllowDiscovery = false;
    bool mAuthRequired = true;
    LocalAuthParams mLocalAuth;
    Thread mThread;
    SecureSocket mSocket;
    uint16_t mPort = 0;
    std::string mBindFailure;
    // A source goes only when no transfer and no entry of mActiveSources
    // points to it (removeIdleSources). The write cache hands written bytes
    // back by source pointer, possibly later: mLiveSources tells which
    // pointers still name a source.
    SourceMap mSources;
    std::unordered_set<const ReceiverSource*> mLiveSources;
    uint64_t mLastSourceSweep = 0;
    // Receive thread: the datagrams the last burst took, and the longest
    // gather before the next (set when the thread starts).
    size_t mLastBurst = 0;
    uint64_t mGatherLimitUs = 0;
    // Destroyed before the sources, which each transfer reports to.
    std::map<ReceiverTransferId, std::unique_ptr<ReceiverTransfer>> mTransfers;
    // Transfers deleted here whose write-cache lines still wait for the
    // disk. Their sender was told that those blocks arrived, and a later
    // session of the transfer resumes without them; destroying the transfer
    // would drop the lines unwritten. Each goes once its lines are written
    // (releaseDeletedTransfers). Receive thread; destroyed before mTransfers.
    std::vector<std::unique_ptr<ReceiverTransfer>> mDeletedTransfers;

    // Finished transfers by transfer id; with mCompletedChanged guarded by
    // mCompletedMutex.
    std::map<std::string, CompletedReceiverTransfer> mCompletedTransfers;
    bool mCompletedChanged = false;
    // The secure peer key each transfer completed here came from (under
    // mCompletedMutex): a sender's DELETE of a finished record must come
    // from that peer. Records loaded at start have none.
    std::map<std::string, std::string> mCompletedPeerKeys;
    // Ids of removed records whose files could not be deleted at once and
    // are to be deleted by the next write, so that they are not loaded
    // again at the next start.
    std::set<std::string> mRemovedRecords;
    Mutex mCompletedMutex;

    // Sending sources in the order they became active.
    std::vector<ReceiverSource*> mActiveSources;
    size_t mReportedActiveSources = 0;
    std::shared_ptr<RateBalancer> mRateBalancer;
    ReceiverFileWriter mFileWriter;
    CreateFilesTask::SyncManager mSyncManager;
    S3Manager* mS3Manager = nullptr;
    DiscoveryManager* mDiscoveryManager = nullptr;
    ReceiverStaging* mStaging = nullptr;
    SharedTokenManager* mSharedTokenManager = nullptr;
    IGDP mIgdp;

    std::atomic<uint64_t> mBandwidthLimitQueued{0};
    uint64_t mBandwidthLimitApplied = 0; // receive thread only
};

} // namespace kz
