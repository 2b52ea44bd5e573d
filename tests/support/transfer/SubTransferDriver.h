// Drives one sending sub-transfer the way a send engine does, on one thread:
// every tick (about 10 ms) one sendData call with a fixed byte budget over a
// plaintext datagram socket, then every reply of the session's receiver to
// processAck until the next tick; a restart outcome reinitialises the
// sub-transfer and the next tick opens a new session (a new session id).
// Whenever the receiver confirms a checkpoint the driver saves the
// sub-transfer's checkpoint object, as the transfer record would keep it,
// in memory and optionally in a file (replaced atomically), so that a test
// can throw the driver away and rebuild the sub-transfer from it.
//
// ScaledClock runs the sub-transfer's time faster than real time, so that
// its second-based timers (checkpoint frequency, resend time-outs,
// keep-alives) pass within a fast test.
//
// Thread safety: start, stop, wait and the accessors may be called from any
// thread; the sub-transfer itself belongs to the driver's thread until
// stop() or waitFinished() returned.
#pragma once

#include "server/sender/sendertransfer.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/Clock.h"
#include "arch/NetAddress.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    struct Options {
        // Bytes handed to sendData per tick.
        uint32_t budget = 128 * 1024;
        uint32_t tickMs = 10;
        // The round-trip time the sub-transfer is told.
        double roundTripMs = 2.0;
        // The first session id; each restart takes the next.
        uint16_t firstSession = 1;
        // When not empty, every saved checkpoint is also written here.
        std::string checkpointFile;
        // With keys the socket encrypts: the handshake runs first, and every
        // packet names the receiver's public key.
        std::string privateKey;
        std::string publicKey;
        std::string peerPublicKey;
    };

    struct Stats {
        uint64_t ticks = 0;
        uint64_t sessions = 0;
        uint64_t restarts = 0;
        uint64_t checkpointsSaved = 0;
        uint64_t acksProcessed = 0;
        uint64_t acksIgnored = 0;
    };

    // transfer must have been built on `clock`.
    SubTransferDriver(kz::SenderTransfer& transfer, const kz::NetAddress& receiver, const kz::Clock& clock,
                      Options options);
    // Stops.
    ~SubTransferDriver();
    SubTransferDriver(const SubTransferDriver&) = delete;
    SubTransferDriver& operator=(const SubTransferDriver&) = delete;

    bool start();
    // Ends the thread where it is, as a killed process would: nothing more
    // is sent or saved.
    void stop();
    // Until the sub-transfer is complete or failed; false on timeout. The
    // sub-transfer is the caller's from then on; the thread goes on, until
    // stop(), answering the receiver's repeated transfer-complete
    // acknowledgements (the final packet may have been lost).
    bool waitFinished(int timeoutMs);
    // Until at least n checkpoints were saved; false on timeout.
    bool waitCheckpoints(uint64_t n, int timeoutMs);

    // The last saved checkpoint object (JSON text); empty before any.
    std::string checkpoint() const;
    Stats stats() const;
    bool finished() const { return mFinished; }

    // Rebuilds a sub-transfer from a saved checkpoint, as a restarted sender
    // does from its transfer record, and reinitialises it as the send engine
    // does when it queues it; null when the text does not fit it.
    static std::unique_ptr<kz::SenderTransfer> restore(kz::FileMapper* fileMapper,
                                                       const kz::ManifestMaker::ManifestSet& set, uint32_t flags,
                                                       uint32_t checkpointSeconds,
                                                       const boost::intrusive_ptr<kz::User>& user,
                                                       const kz::Clock& clock, const std::string& checkpoint);

private:
    void run();
    // Runs the secure handshake until the socket may send; false on timeout.
    bool connect();
    void saveCheckpoint();

    kz::SenderTransfer& mTransfer;
    kz::NetAddress mReceiver;
    const kz::Clock& mClock;
    Options mOptions;
    kz::SecureSocket mSocket;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFinished{false};
    std::thread mThread;
    mutable std::mutex mMutex;
    std::string mCheckpoint;
    Stats mStats;
};

} // namespace tw::test
