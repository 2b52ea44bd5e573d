// Drives the sub-transfers of one transfer the way a send engine does, on
// one thread and one datagram socket: the data sub-transfers (one per
// manifest set) side by side, and, once every one of them completed, one
// more sub-transfer carrying the transfer's completion manifests. Every
// tick (about 10 ms) each running sub-transfer gets one sendData call with
// its share of a fixed byte budget; then the receiver's replies are read
// until the next tick and handed to processAck of the sub-transfer whose
// session the reply names (bytes 2-3).
//
// Sessions: a sub-transfer gets a new session id when it first sends and
// again after a restart outcome (reinitTransfer); ids count up from
// Options::firstSession and are never reused within a driver. A session is
// released when its sub-transfer restarts, completes or fails; replies for
// released or unknown sessions are dropped, except that for
// kCompleteAnswerUs after a sub-transfer completed, each repeated
// transfer-complete acknowledgement of its session is answered with
// another transfer-complete packet: the first one may have been lost, and
// the receiver records the transfer only when one arrives.
//
// Whenever the receiver confirms a checkpoint the driver saves that
// sub-transfer's checkpoint object, as the transfer record would keep it,
// in memory and optionally in a file (replaced atomically), so that a test
// can throw the driver away and rebuild the sub-transfers from them.
//
// ScaledClock runs the sub-transfers' time faster than real time, so that
// their second-based timers (checkpoint frequency, resend time-outs,
// keep-alives) pass within a fast test. The answering window is real time.
//
// Thread safety: start, stop, the waits and the accessors may be called
// from any thread; the sub-transfers belong to the driver's thread until
// stop() or waitFinished() returned.
#pragma once

#include "server/manifest/manifestmaker.h"
#include "server/sender/sendertransfer.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/Clock.h"
#include "arch/NetAddress.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kz {
class FileMapper;
class User;
} // namespace kz

namespace tw::test {

// Monotonic time that runs `factor` times as fast as the real clock from
// the moment of construction; wall time is real.
class ScaledClock : public kz::Clock {
public:
    explicit ScaledClock(uint64_t factor);

protected:
    uint64_t readNowUs() const override;

private:
    const uint64_t mFactor;
    const uint64_t mStart;
};

class SubTransferDriver {
public:
    // How long, in real time, a completed sub-transfer's session still
    // answers repeated transfer-complete acknowledgements.
    static constexpr uint64_t kCompleteAnswerUs = 5'000'000;

    struct Options {
        // Bytes handed to sendData per tick, shared by the running
        // sub-transfers.
        uint32_t budget = 128 * 1024;
        uint32_t tickMs = 10;
        // The round-trip time the sub-transfers are told.
        double roundTripMs = 2.0;
        // The first session id; every new session takes the next.
        uint16_t firstSession = 1;
        // When not empty, every saved checkpoint is also written here: the
        // first sub-transfer's to this path, sub-transfer i's to
        // "<path>.<i>".
        std::string checkpointFile;
        // With keys the socket encrypts: the handshake runs first, and every
        // packet names the receiver's public key.
        std::string privateKey;
        std::string publicKey;
        std::string peerPublicKey;
        // The largest datagram the driver sends; 0: the socket's default.
        uint32_t maxPacketSize = 0;
    };

    struct Stats {
        uint64_t ticks = 0;
        uint64_t sessions = 0;
        uint64_t restarts = 0;
        uint64_t checkpointsSaved = 0;
        uint64_t acksProcessed = 0;
        uint64_t acksIgnored = 0;
        // Replies of released or unknown sessions that were not answered.
        uint64_t repliesDropped = 0;
        // Transfer-complete packets sent again for a completed session.
        uint64_t completeResent = 0;
    };

    // What a driver needs to build the sub-transfers of a whole transfer.
    struct Transfer {
        kz::FileMapper* fileMapper = nullptr;
        kz::ManifestMaker::TransferManifest manifests;
        // The data sub-transfers' flags; the completion sub-transfer gets
        // them without TransferFlag_FileData (it carries no file data).
        uint32_t flags = kz::TransferFlag_FileData;
        uint32_t checkpointSeconds = 1;
        boost::intrusive_ptr<kz::User> user;
        // Per set, a saved checkpoint to rebuild its sub-transfer from (as
        // a restarted sender does); missing or empty: from the start.
        std::vector<std::string> checkpoints;
    };

    // One sub-transfer, the caller's; `transfer` must have been built on
    // `clock`.
    SubTransferDriver(kz::SenderTransfer& transfer, const kz::NetAddress& receiver, const kz::Clock& clock,
                      Options options);
    // A whole transfer; the driver builds and owns its sub-transfers. A
    // sub-transfer that cannot be built (or restored) is in State_Error
    // and fails the transfer at once.
    SubTransferDriver(Transfer transfer, const kz::NetAddress& receiver, const kz::Clock& clock, Options options);
    // Stops.
    ~SubTransferDriver();
    SubTransferDriver(const SubTransferDriver&) = delete;
    SubTransferDriver& operator=(const SubTransferDriver&) = delete;

    bool start();
    // Ends the thread where it is, as a killed process would: nothing more
    // is sent or saved.
    void stop();
    // Until every sub-transfer completed or one failed; false on timeout.
    // The sub-transfers are the caller's from then on; the thread goes on
    // answering repeated transfer-complete acknowledgements for
    // kCompleteAnswerUs, then ends by itself.
    bool waitFinished(int timeoutMs);
    // Until the thread ended by itself (the answering windows closed) or
    // was stopped; false on timeout.
    bool waitIdle(int timeoutMs);
    // Until at least n checkpoints (of all sub-transfers) were saved; false
    // on timeout or once finished.
    bool waitCheckpoints(uint64_t n, int timeoutMs);

    // The last saved checkpoint object (JSON text) of sub-transfer `index`;
    // empty before any.
    std::string checkpoint(size_t index = 0) const;
    Stats stats() const;
    bool finished() const { return mFinished; }

    // After waitFinished: the sub-transfers in sending order (the data
    // sub-transfers, then the completion one once it was made), and the
    // overall state: Complete when all completed, Error when one failed.
    size_t subTransferCount() const;
    kz::SenderTransfer& subTransfer(size_t index);
    kz::SenderTransfer::State state() const;
    // The failed sub-transfer's message; empty when none failed.
    std::string lastErrorMessage() const;
    // Every session id the driver opened, in order.
    std::vector<uint16_t> sessionsOpened() const;

    // Rebuilds a sub-transfer from a saved checkpoint, as a restarted sender
    // does from its transfer record, and reinitialises it as the send engine
    // does when it queues it; null when the text does not fit it.
    static std::unique_ptr<kz::SenderTransfer> restore(kz::FileMapper* fileMapper,
                                                       const kz::ManifestMaker::ManifestSet& set, uint32_t flags,
                                                       uint32_t checkpointSeconds,
                                                       const boost::intrusive_ptr<kz::User>& user,
                                                       const kz::Clock& clock, const std::string& checkpoint);

private:
    struct Sub {
        kz::SenderTransfer* transfer = nullptr;
        std::unique_ptr<kz::SenderTransfer> owned;
        // The bound session; -1: none yet (or released after a restart).
        int32_t session = -1;
    };
    // A released session that still answers repeated transfer-complete
    // acknowledgements until `untilUs` (real time).
    struct Answering {
        uint64_t untilUs = 0;
        uint8_t version = 0;
    };

    void run();
    // Runs the secure handshake until the socket may send; false on timeout.
    bool connect();
    void saveCheckpoint(size_t index);
    // One reply, routed by the session it names.
    void handleReply(const uint8_t* data, size_t size);
    // The session is given up; a completed sub-transfer's keeps answering.
    void release(Sub& sub);
    void addCompletion();
    void resendComplete(uint16_t session, const Answering& answering);
    bool allSent() const;
    bool failed() const;

    std::vector<Sub> mSubs;
    // Only with a whole transfer.
    std::unique_ptr<Transfer> mTransferSpec;
    bool mCompletionAdded = false;
    kz::NetAddress mReceiver;
    const kz::Clock& mClock;
    Options mOptions;
    kz::SecureSocket mSocket;
    uint32_t mNextSession = 0;
    uint64_t mTimeBase = 0;
    std::map<uint16_t, size_t> mBound;
    std::map<uint16_t, Answering> mAnswering;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFinished{false};
    std::atomic<bool> mIdle{false};
    std::thread mThread;
    mutable std::mutex mMutex;
    std::vector<std::string> mCheckpoints;
    std::vector<uint16_t> mSessionsOpened;
    Stats mStats;
};

} // namespace tw::test
