// What a receive server keeps per sending address: the history of bytes
// written for it and the average receive rate that acknowledgements report,
// the sender time stamp that acknowledgements echo, the receive-rate cap of
// the bandwidth balancing, counts of its transfers by state, throttles for
// error replies, and the commands the sender sent about its transfers with
// their acknowledgements and the ping replies.
//
// Times are monotonic microseconds, always passed in by the caller, except
// aveRecvRate, which reads the source's clock.
//
// Thread safety: none. A source belongs to the "receiver" thread of its
// receive server; the write cache's hand-back and the transfers reach it on
// that thread.
#pragma once

#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/Clock.h"
#include "arch/NetAddress.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace kz {

class ReceiverLifetimeManager;

class ReceiverSource {
public:
    // The rate averaging window.
    static constexpr uint64_t kRateWindowMicroseconds = 2'500'000;
    // The open interval is closed once it is older than this.
    static constexpr uint64_t kIntervalMicroseconds = 10'000;
    static constexpr size_t kHistorySize = 500;
    // An echo time stamp older than this is replaced whatever its value.
    static constexpr uint64_t kAckTimeStampMaxAgeMicroseconds = 20'000'000;
    // Version errors, unknown-session errors and command responses: at most
    // one per this interval.
    static constexpr uint64_t kReplyIntervalMicroseconds = 1'000'000;
    static constexpr size_t kCommandResponseSize = 256;
    // How long a CLEANUP's token is remembered, from its latest repeat: as
    // long as a finished session stays known, far beyond the life of
    // datagrams still in flight from the sender's last sessions.
    static constexpr uint64_t kCleanedUpMicroseconds = 300'000'000;
    // At most this many tokens are remembered; the oldest goes first.
    static constexpr size_t kCleanedUpTokens = 1024;
    // Sessions whose unknown-session reply is throttled: entries matter for
    // one reply interval only, and a sender has a handful of sessions, so
    // a full table is pruned and, if still full, the reply left out.
    static constexpr size_t kUnknownSessionEntries = 256;
    // The commands kept for acknowledgement, counted as their text plus
    // this much for each kept string (a map or set node with its string).
    // A response carries under 256 bytes and goes out once a second at
    // most, so 8 KiB is far more than a sender's commands in flight, and
    // every datagram of a flood would otherwise stay in memory.
    static constexpr size_t kPendingAcknowledgementEntryBytes = 64;
    static constexpr size_t kMaxPendingAcknowledgementBytes = 8192;

    struct RecvInterval {
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t bytes = 0;
    };

    struct CancelCommand {
        SimpleCommand command = SimpleCommand_Ping;
        std::set<std::string> transferIds;
    };

    // Bytes of the averaging window. rate = bytes / 2.5 when bytes > 0 and
    // the window covered is longer than 0.3 s, else 0: the divisor is the
    // fixed window, as the sender divides the packed byte count the same way.
    struct Rate {
        Rate() = default;
        Rate(uint64_t bytes, uint64_t micros);
        uint64_t bytes = 0;
        uint64_t micros = 0;
        float rate = 0;
    };

    explicit ReceiverSource(const NetAddress& address, const Clock& clock = Clock::real());
    ReceiverSource(const ReceiverSource&) = delete;
    ReceiverSource& operator=(const ReceiverSource&) = delete;

    const NetAddress& address() const { return mAddress; }

    // Rate history.
    void serviceBytesReceived(uint64_t now);
    // Spreads bytes written for this sender evenly over [since, now]. `now`
    // is when they were written and may lie before the open interval (the
    // receive loop closed intervals after the write and before it took the
    // bytes in): they then go to the closed intervals of that time.
    void bytesReceived(uint64_t bytes, uint64_t now, uint64_t since);
    Rate aveRecvRate() const;
    // What acknowledgements report: the bytes of the 2.5 s up to the arrival
    // of the data whose time stamp they echo. The sender compares them with
    // what it sent in the 2.5 s before that time stamp, so both sides count
    // the same data also when an acknowledgement goes out long after it (a
    // window ending at the acknowledgement's own time would slide over the
    // idle time after a small transfer and report a receiver slower than it
    // is). With data flowing, the echoed data is the latest, and this is
    // aveRecvRate.
    Rate ackRecvRate() const;
    // Diagnostic dump to standard output.
    void printRecvRates() const;

    // Echo time stamp. `now` is when the data carrying it was written, which
    // may be before the time stored with the current stamp.
    void setAckTimeStamp(uint32_t timeStamp, uint64_t now);
    void setTentativeAckTimeStamp(uint32_t timeStamp, uint64_t now);
    uint32_t ackTimeStamp() const { return mAckTimeStamp; }

    // Bytes per second; negative: no cap.
    void setBandwidthCap(float cap) { mBandwidthCap = cap; }
    float bandwidthCap() const { return mBandwidthCap; }

    // Transfer counts by receiving-transfer state (the values of
    // ReceiverTransfer::State).
    void transferAdded(uint32_t state);
    void transferRemoved(uint32_t state);
    void transferStateChanged(uint32_t oldState, uint32_t newState);
    uint32_t activeTransferCount() const { return mActiveTransfers; }
    uint32_t inactiveTransferCount() const { return mInactiveTransfers; }
    uint32_t errorTransferCount() const { return mErrorTransfers; }
    uint32_t completeTransferCount() const { return mCompleteTransfers; }

    // Throttles.
    bool unknownSessionError(uint16_t sessionId);
    void clearUnknownSessionError(uint16_t sessionId);
    bool shouldSendVersionError(uint64_t now);

    // Sender commands: body is what follows the 8-byte header.
    // peerKey: the secure connection's peer key the packet came under (empty
    // on a plaintext socket); remembered with each suspend, cancel and
    // delete so that it reaches only that peer's transfers.
    void setCommandReceived(const uint8_t* body, size_t length, ReceiverLifetimeManager* lifetimeManager,
                            const std::string& peerKey = std::string());
    // Asked first for every cancel token of a CLEANUP: true when the receive
    // server takes the token over (a live transfer of this sender still
    // creates files under it, so the cleanup must wait for that to end);
    // otherwise the lifetime manager cleans up at once.
    using CleanupGate = std::function<bool(const std::string& cancelToken)>;
    void setCleanupGate(CleanupGate gate) { mCleanupGate = std::move(gate); }
    // Whether a CLEANUP of this sender named the cancel token within the
    // last kCleanedUpMicroseconds. A session still reading its manifest has
    // no token to match a CLEANUP against, so the cleanup runs before its
    // files exist; its manifest is refused when it finally arrives instead
    // of creating files nobody will remove (the sender never reuses the
    // token of a transfer it failed or deleted).
    bool cleanedUp(const std::string& cancelToken);
    // The due command response or ping reply, at most once a second.
    void sendCommandResponse(uint64_t now, const std::array<uint8_t, 12>& serverUid, uint64_t instanceId,
                             SecureSocket& socket);
    // A command of the receiving side about one of the sender's transfers.
    void sendCommandResponse(uint64_t now, const std::array<uint8_t, 12>& serverUid, uint64_t instanceId,
                             SecureSocket& socket, SimpleCommand command, const std::string& transferId);
    // -1 none due, 0 due now, else milliseconds until it may go.
    int32_t msUntilNextPingResponse(uint64_t now) const;

    bool commandReceived() const { return mCommandReceived; }
    // The memory the commands kept for acknowledgement are counted as.
    size_t pendingAcknowledgementBytes() const;
    // When the last datagram of this address arrived.
    void packetReceived(uint64_t now) { mLastPacketTime = now; }
    uint64_t lastPacketTime() const { return mLastPacketTime; }
    const std::map<std::string, CancelCommand>& cancelCommands() const { return mCancelCommands; }
    // Applied and emptied by the receive server's loop.
    std::map<std::string, SimpleCommand>& pendingCommands() { return mPendingCommands; }
    // The peer key a pending command came under.
    const std::string& pendingCommandPeerKey(const std::string& transferId) const {
        static const std::string none;
        auto found = mPendingCommandKeys.find(transferId);
        return found == mPendingCommandKeys.end() ? none : found->second;
    }
    // The peer key of the newest session this address made on an encrypted
    // socket: commands under another key speak for someone else.
    void setSessionPeerKey(const std::string& peerKey) {
        mSessionPeerKey = peerKey;
        mHasSessionPeerKey = true;
    }
    bool foreignPeerKey(const std::string& peerKey) const {
        return mHasSessionPeerKey && peerKey != mSessionPeerKey;
    }
    void clearPendingCommands() {
        mPendingCommands.clear();
        mPendingCommandKeys.clear();
    }

private:
    const Clock* mClock;
    NetAddress mAddress;
    // The bytes of the window of kRateWindowMicroseconds that ends at `end`
    // (at most now): aveRecvRate and ackRecvRate.
    Rate recvRateUntil(uint64_t now, uint64_t end) const;
    // bytesReceived for a `now` before the open interval.
    void bytesReceivedInHistory(uint64_t bytes, uint64_t now, uint64_t since);

    uint64_t mPendingBytes = 0;
    uint64_t mIntervalStart = 0;
    // Ring: mHistoryCount intervals, the newest at mHistoryHead - 1.
    std::array<RecvInterval, kHistorySize> mRecvHistory{};
    size_t mHistoryHead = 0;
    size_t mHistoryCount = 0;
    uint32_t mAckTimeStamp = 0;
    uint64_t mAckTimeStampTime = 0;
    float mBandwidthCap = -1.0f;
    uint32_t mActiveTransfers = 0;
    uint32_t mInactiveTransfers = 0;
    uint32_t mErrorTransfers = 0;
    uint32_t mCompleteTransfers = 0;
    std::unordered_map<uint16_t, uint64_t> mUnknownSessionErrors;
    uint64_t mLastVersionErrorTime = 0;
    bool mCommandReceived = false;
    uint64_t mLastPacketTime = 0;
    uint64_t mLastPingResponseTime = 0;
    std::map<std::string, CancelCommand> mCancelCommands;
    std::map<std::string, SimpleCommand> mPendingCommands;
    std::map<std::string, std::string> mPendingCommandKeys;
    std::string mSessionPeerKey;
    bool mHasSessionPeerKey = false;
    CleanupGate mCleanupGate;
    // Cancel tokens of handled CLEANUPs and when they last came.
    std::map<std::string, uint64_t> mCleanedUp;
    void rememberCleanup(const std::string& cancelToken, uint64_t now);
    void forgetOldCleanups(uint64_t now);
};

} // namespace kz
