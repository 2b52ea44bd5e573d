// The sender thread: set-up, the pass loop with its waits, the once-a-second
// snapshot and progress lines, and the hold after a connection error.
//
// One pass aims at about 11 ms: sending first, then receiving replies for
// the rest of the 11 ms. With nothing to send the thread sleeps up to a
// second, woken by a datagram, a queued request or a due ping.
#include "server/sender/sender.h"

#include "arch/Debug.h"
#include "arch/LogPrefix.h"
#include "server/sender/transferdata.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kz {

namespace {

// 229376 bytes is 224 KiB for the socket's receive buffer; the send buffer below is 5 MiB.
constexpr int kRecvBufferBytes = 229376;
constexpr int kSendBufferBytes = 5242880;
// Sending pauses this long after a connection error, then tries again.
constexpr uint64_t kConnectionErrorHoldUs = 5000000;
// The target length of one pass.
constexpr uint64_t kPassUs = 10999;

} // namespace

// The rate controller gets the same clock as the sender. A snapshot is published before run so
// readers see the sender's state from the start.
Sender::Sender(uint64_t serverId, const std::string& connectionId, const NetAddress& destination,
               const NetAddress& bindAddress, DiscoveryManager* discoveryManager,
               std::shared_ptr<RateBalancer>& rateBalancer, S3Manager* s3Manager,
               DestinationManager* destinationManager, const Clock& clock)
    : mServerId(serverId),
      mConnectionId(connectionId),
      mDestinationAddress(destination),
      mBindAddress(bindAddress),
      mRateBalancer(rateBalancer),
      mDiscoveryManager(discoveryManager),
      mS3Manager(s3Manager),
      mDestinationManager(destinationManager),
      mClock(&clock),
      mTelemetry(destination) {
    mRateController.setClock(clock);
    snapshotSender();
}

// stop does nothing unless run succeeded; otherwise it joins the thread before the members go
// away.
Sender::~Sender() { stop(); }

// The order matters here. The wait event comes first because waitForWork polls on it. Buffer
// sizes, the destination restriction and the relay are set before bind, and security is set up
// before the socket is bound. mRunning is set only after the thread starts, so stop does nothing
// after a failed run.
Response Sender::run(const EncryptionParams& params, const NetAddress& relay) {
    Q7_ASSERT(!mRunning);
    Q7_ASSERT(mRateBalancer);

    if (!mRequestQueue.createWaitEvent()) return Response("Failed to create event.", ErrorType::OperationFailed);

    mSocket.setRecvBufferSize(kRecvBufferBytes);
    mSocket.setSendBufferSize(kSendBufferBytes);
    mSocket.restrictDestination(mDestinationAddress);
    mSocket.setRelay(relay);

    // Every failure below releases what was set up, so a later run starts
    // from scratch.
    auto fail = [this](const char* message) {
        mSocket.clearEncryption();
        mRequestQueue.destroyWaitEvent();
        return Response(message, ErrorType::OperationFailed);
    };
    if (params.encrypt) {
        if (!mSocket.setEncryptedSender(params.privateKey, params.publicKey, params.minCipher))
            return fail("Failed to setup security parameters.");
        if (params.restrictDestinationKey && !mSocket.restrictDestinationPublicKey(params.destinationPublicKey))
            return fail("Invalid destination public key.");
    }

    if (!mSocket.bind(mBindAddress)) {
        // errno is saved at once, because the cleanup calls below may overwrite it.
        const int error = errno;
        mSocket.clearEncryption();
        mRequestQueue.destroyWaitEvent();
        mSocket.close();
        return Response(std::string("Failed to create socket: ") + std::strerror(error), ErrorType::OperationFailed);
    }
    // The bound address is kept because the thread rebinds to the same port if the socket comes
    // unbound. It is then published.
    mSenderAddress = mSocket.boundAddress();
    snapshotSender();

    if (!mThread.run(
            [this] {
                entry();
                return 0;
            },
            "sender")) {
        mSocket.clearEncryption();
        mRequestQueue.destroyWaitEvent();
        mSocket.close();
        return Response("Failed to create thread.", ErrorType::OperationFailed);
    }
    mRunning = true;
    return Response();
}

void Sender::stop() {
    if (!mRunning) return;
    // The empty request goes in before the join; the thread leaves its loop only when
    // processRequests returns false.
    mRequestQueue.pushRequest(Request());
    mThread.join();
    // Requests left in the queue are failed only after the join, once the thread can no longer
    // take them.
    failDroppedRequests();
    mRequestQueue.destroyWaitEvent();
    mSocket.close();
    // A later run sets the security up again from its own parameters.
    mSocket.clearEncryption();
    mRunning = false;
}

// Sending needs queued transfers and a socket that can reach the destination. After a connection
// error sending is held for 5 s, and the error is cleared once that hold passes. Example: with an
// error at 10 s, this returns false at 14 s, and at 15.000001 s it clears the error and returns
// true.
bool Sender::canSend() {
    if (mQueuedTransferCount == 0 || !mSocket.canSend(mDestinationAddress)) return false;
    if (mConnectionError == SenderDestination::None) return true;
    if (mClock->nowUs() - mConnectionErrorTime > kConnectionErrorHoldUs) {
        mConnectionError = SenderDestination::None;
        return true;
    }
    return false;
}

float Sender::roundTripTimeMs() const {
    if (mRoundTripSamples.empty()) return -1.0f;
    // The samples are summed as integers and converted to floating point once, for the average.
    uint64_t sum = 0;
    for (const RoundTripSample& sample : mRoundTripSamples) sum += sample.roundTripMicroseconds;
    return float(double(sum) / double(mRoundTripSamples.size()) / 1000.0);
}

// An unbound socket, or a connection not in state 2, counts as validated. For times up to now, the
// test is true exactly when the connection's timestamp is later than the destination's creation.
// Example: created at 100, connected at 150, now 200 gives 100 > 50, so the key is validated.
bool Sender::validateDestinationPubKey(const boost::intrusive_ptr<SenderDestination>& destination, uint64_t now) {
    if (!mSocket.isBound()) return true;
    SecureSocket::SecureConnectionDetails details;
    mSocket.getSecureConnectionDetails(details, mDestinationAddress);
    if (details.state != 2) return true;
    // Only a secure connection made after the destination was added vouches
    // for the destination's key.
    return (now - destination->creationTime()) > (now - details.timestamp);
}

// True only when an established (state 2) secure connection already existed before the transfer
// was last queued.
bool Sender::secureConnectionPredates(const TransferData& transfer) const {
    SecureSocket::SecureConnectionDetails details;
    if (!mSocket.getSecureConnectionDetails(details, mDestinationAddress) || details.state != 2) return false;
    return details.timestamp < transfer.lastQueuedTime();
}

std::string Sender::transferPrefixString(const boost::intrusive_ptr<TransferData>& transfer, int lane,
                                         long subTransferIndex, int sessionId) const {
    char buffer[256];
    const std::string transferId = transfer->transferId();
    const SenderDestination* destination = transfer->destination();
    const char* destinationId = destination != nullptr ? destination->destinationId().c_str() : "";
    // A negative sub-transfer index gives the short form with no lane or session; updateProgress
    // passes -1 for this.
    if (subTransferIndex < 0) {
        std::snprintf(buffer, sizeof(buffer), "[%d] %s xfer:%s@%s", int(mDestinationAddress.port()),
                      mConnectionId.c_str(), transferId.c_str(), destinationId);
    } else {
        std::snprintf(buffer, sizeof(buffer), "[%d] %s xfer:%s@%s[%u@%li](%d)", int(mDestinationAddress.port()),
                      mConnectionId.c_str(), transferId.c_str(), destinationId, unsigned(lane), subTransferIndex,
                      sessionId);
    }
    return buffer;
}

// Returns at once when there is data to send. Otherwise it sleeps on the socket and the request
// event, for up to 1 s. While pings are pending the timeout shrinks to the time left until 500999
// us after the last ping. Example: a ping 200 ms ago gives (500999 - 200000) / 1000 = 300 ms, and
// more than 499999 us gives 0.
void Sender::waitForWork() {
    if (mSendEnabled && mSocket.isBound()) {
        if (canSend()) return;
        int timeoutMs = 1000;
        if (mPendingPings > 0 && mSocket.canSend(mDestinationAddress)) {
            const uint64_t now = mClock->nowUs();
            timeoutMs = now - mLastPingTime > 499999
                            ? 0
                            : int(std::min<uint64_t>(1000, (mLastPingTime + 500999 - now) / 1000));
        }
        mSocket.pollRecv(mRequestQueue.waitEvent(), timeoutMs);
    } else {
        // With sending disabled or no socket bound, only a request can end the 1 s wait.
        mRequestQueue.waitEvent().wait(1000);
    }
}

// A queue result of 2 stops the thread, and a result of 0 publishes a new snapshot. Changes to the
// maximum rate are gathered and cause one rebalance per pass.
bool Sender::processRequests() {
    const int result = processRequestQueue(mRequestQueue, nullptr);
    if (result == 2) return false;
    if (result == 0) snapshotSender();
    if (mSendRateMaxChanged) {
        if (mRateBalancer) mRateBalancer->rebalance();
        mSendRateMaxChanged = false;
    }
    return true;
}

void Sender::entry() {
    mSenderThreadId.store(std::this_thread::get_id());
    User::allowDowngrade();
    LogPrefix threadPrefix("[%d] %s", int(mDestinationAddress.port()), mConnectionId.c_str());
    const uint32_t maxPacket = mSocket.maxPacketSize();

    uint64_t now = mClock->nowUs();
    mStartTime = now;
    // Backdating by one interval makes the progress check due as soon as any time passes. The ping
    // backdate of 500000 us exceeds 499999, so the first ping wait has no timeout.
    mLastProgressTime = now - mProgressInterval;
    mLastPingTime = now - 500000;
    mRateController.start(now);
    mBudget.reset(mStartTime);

    for (;;) {
        waitForWork();
        if (!processRequests()) break;
        if (mSendEnabled) {
            now = mClock->nowUs();
            if (!mSocket.isBound()) {
                // Rebinds on any local address but on the same port as before; a successful bind
                // resets the unresponsive-handshake count.
                if (mSocket.bind(NetAddress(0, mSenderAddress.port(), NetAddress::kHostOrder))) {
                    mSocket.resetUnresponsiveHandshakeCount();
                }
            }
            if (mSocket.isSenderDisconnected()) {
                purgeTimedoutTransfers(now - mStartTime, mSocket.timeSinceLastSenderConnection());
            }
            purgeReleasedSessions(now);
            const float rtt = roundTripTimeMs();
            mBudget.startPass(now, mRateController.sendRate());

            uint32_t sent = 0;
            const bool bound = mSocket.isBound();
            if (bound) {
                for (auto& [id, entry] : mDestinationData) {
                    SenderDestination& destination = *entry.senderDestination;
                    // Each destination key is checked until it is validated once. A failed check
                    // asks for one ping, so a reply can confirm the key.
                    if (destination.destinationPublicKeyValidated()) continue;
                    if (validateDestinationPubKey(entry.senderDestination, now)) {
                        destination.setDestinationPublicKeyValidated();
                    } else if (mPendingPings == 0) {
                        mPendingPings = 1;
                    }
                }
                const int64_t commands = sendCancelsAndPings(now, mBudget.budget);
                sent = commands > 0 ? uint32_t(commands) : 0;
                if (canSend()) {
                    // Block sending gets only the part of the pass budget the command packets
                    // left, and the check keeps the subtraction from wrapping below zero.
                    sent += sendBlocks(now, mBudget.budget > sent ? mBudget.budget - sent : 0, maxPacket, rtt);
                } else if (!mSocket.canSend(mDestinationAddress)) {
                    mSocket.service(mDestinationAddress);
                }
            }

            const uint64_t end = mClock->nowUs();
            mRateController.bytesSent(now, end, sent);
            // Destinations that sent in this pass get their intervals closed at end; the list is
            // then emptied for the next pass.
            for (const auto& destination : mRateUpdateDestinations) destination->updateRates(now, end);
            mRateUpdateDestinations.clear();

            if (bound) {
                const uint64_t spent = end - now;
                // Replies are read for whatever is left of the 11 ms pass. Example: sending took
                // 4000 us, so (10999 - 4000) / 1000 gives 6 ms. If sending took over 9999 us, the
                // wait is 0.
                recvAcks(now, spent > 9999 ? 0 : int((now + kPassUs - end) / 1000));
            } else {
                // Without a socket the pass sleeps 10 ms instead, so the loop does not spin.
                mClock->sleepMs(10);
            }

            // The budget and last send time move only in passes that sent something; bit 0 of
            // mValidTimes marks mLastSendTime as set.
            if (sent > 0) {
                mBudget.endPass(now, sent);
                mValidTimes |= 1;
                mLastSendTime = now;
            }
            if (mHasDestinationServerId) mRateController.setInstanceId(mDestinationServerId);
            mRateController.updateSendRate(canSend());
        }
        updateProgress(false);
    }

    // The flat lane list and the queued count are reset once the loop ends.
    mLanes.clear();
    mQueuedTransferCount = 0;
}

void Sender::updateProgress(bool force) {
    const uint64_t now = mClock->nowUs();
    // Unless forced, this runs at most once per progress interval.
    if (!force && now - mLastProgressTime <= mProgressInterval) return;
    mLastProgressTime = now;
    snapshotSender(now);
    for (auto& [id, entry] : mDestinationData) {
        entry.senderDestination->snapshotDestination(now);
        entry.senderDestination->snapshotTransfers(now);
    }
    // Progress lines are printed only while transfers are queued. The snapshots above are taken
    // either way.
    if (mQueuedTransferCount == 0) return;
    {
        std::lock_guard<Mutex> lock(mSenderStateMutex);
        // No progress lines while an encrypted connection is still being
        // negotiated: nothing moves yet.
        if (mSenderState.encryptionEnabled && mSenderState.secureConnection.state != 2) return;
    }
    // Each lane prints progress for the first transfer in its queue only, under that transfer's
    // prefix.
    for (Lane& lane : mLanes) {
        SenderDestination& destination = *lane.destination->senderDestination;
        SenderDestination::Lane& source = destination.getLane(uint64_t(lane.laneNumber));
        if (source.queue.empty()) continue;
        TransferDataNode& head = *source.queue.begin();
        LogPrefix prefix(transferPrefixString(head.data, -1, -1, -1));
        destination.printTransferProgress(&head);
    }
}

} // namespace kz
