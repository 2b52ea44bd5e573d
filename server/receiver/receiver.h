// The receive server of one UDP listen address.
//
// What exists so far: the bandwidth limit that the rate balancer hands over
// and the active-source list it is shared out over, the per-address sources
// with their snapshots, local authentication, the authorized sender keys of
// the socket, the request queue through which other threads reach the
// receive thread, and the set of completed transfers with its files in
// "recvtransfers". Starting the receive thread, the packet dispatch and the
// receiving transfers come later.
//
// Thread safety: mSources, mActiveSources, mReportedActiveSources,
// mBandwidthLimit and the socket belong to the receive thread; other threads
// reach them through the request forms, which only push onto mRequests. The
// completed set and its changed flag are guarded by mCompletedMutex and may
// be read, collected and written from any thread. mLocalAuth and the state
// directory are set before the receive thread runs and never change after.
#pragma once

#include "server/receiver/receiversource.h"
#include "server/receiver/receivertransfer.h"
#include "server/runtime/requestqueue.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/Clock.h"
#include "arch/Mutex.h"
#include "arch/NetAddress.h"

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
#include <vector>

namespace kz {

class RateBalancer;

class Receiver {
public:
    // The receive-side share of the server's incoming limit.
    struct BandwidthLimit {
        bool active = false;         // a limit is in force
        float bytesPerSecond = -1.0f; // shared out among the active sources; < 0: no rate cap
        uint32_t maxSources = 0xFFFFFFFF; // sources beyond it get a cap of 0
    };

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

    struct AddressHasher {
        size_t operator()(const NetAddress& address) const { return static_cast<size_t>(address.hash()); }
    };

    // The clock gives the wall-clock time of garbage collection and the
    // sources' time.
    explicit Receiver(const Clock& clock = Clock::real());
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
    // every listed source's cap. Inline for the same reason as
    // requestSetBandwidthLimit, whose request calls it.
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

    // Empties the sources, the active list and the completed set.
    void clear();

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
    AsyncResponse<bool> requestAllowOnlyAuthorizedClients(bool only);
    AsyncResponse<std::string> requestAddAuthorizedClient(const std::string& key);
    AsyncResponse<std::string> requestRemoveAuthorizedClient(const std::string& key);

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
    // overwrites a newer one. Defined here because the rate balancer calls
    // it from the transport library, which must not link the receiver's.
    void requestSetBandwidthLimit(const BandwidthLimit& limit) {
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

    // The receive port, for log lines.
    unsigned port() const { return mSocket.boundAddress().port(); }
    // The file of a record in mRecvTransfersDir.
    boost::filesystem::path recordPath(const std::string& transferId) const;
    // Marks a removed record's file for deletion; the caller holds
    // mCompletedMutex.
    void recordRemoved_locked(const std::string& transferId);

    template <typename T, typename Work>
    AsyncResponse<T> queueRequest(Work work);

    const Clock* mClock;
    // The persistent-state directory followed by "recvtransfers"; empty when
    // nothing is persisted.
    boost::filesystem::path mRecvTransfersDir;
    std::array<uint8_t, 12> mServerUid{};
    uint64_t mInstanceId = 0;
    LocalAuthParams mLocalAuth;
    SecureSocket mSocket;
    // Never shrinks while the receiver runs: mActiveSources points into it.
    SourceMap mSources;

    // Finished transfers by transfer id; with mCompletedChanged guarded by
    // mCompletedMutex.
    std::map<std::string, CompletedReceiverTransfer> mCompletedTransfers;
    bool mCompletedChanged = false;
    // Ids of removed records whose files are still to be deleted by the
    // next write, so that they are not loaded again at the next start.
    std::set<std::string> mRemovedRecords;
    Mutex mCompletedMutex;

    // Sending sources in the order they became active.
    std::vector<ReceiverSource*> mActiveSources;
    size_t mReportedActiveSources = 0;
    std::shared_ptr<RateBalancer> mRateBalancer;

    std::atomic<uint64_t> mBandwidthLimitQueued{0};
    uint64_t mBandwidthLimitApplied = 0; // receive thread only
};

} // namespace kz
