// The pass budget, the per-transfer send windows and block sending.
//
// Everything here runs on the sender thread and takes no lock. No clock is
// read per packet: a send is booked as [now, now + 10 ms) and the pass's real
// end is set by the thread afterwards.
#include "server/sender/sender.h"

#include "arch/Debug.h"
#include "arch/LogPrefix.h"
#include "arch/Socket.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

namespace kz {

namespace {

// Rounds half away from zero and clamps into 32 bits: a minute of a fast
// rate does not fit, and a wrapped allowance would let a capped transfer
// burst.
uint32_t roundToU32(double value) {
    if (!(value > 0)) return 0;
    const double rounded = std::round(value);
    if (rounded >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return uint32_t(rounded);
}

constexpr uint64_t kSecondUs = 1000000;
// A send opens an activity interval this long; updateRates closes it at the
// pass's real end.
constexpr uint64_t kSendIntervalUs = 10000;

// What the rest of a lane's walk needs of one send.
struct SendTransferResult {
    int64_t status = 0;
    int32_t systemError = 0;
    uint32_t bytesSent = 0;
    bool skipRest = false;
};

void storeSendWindow(TransferData& transfer, const Sender::SendWindow& window) {
    transfer.sendWindowStart() = window.start;
    transfer.sendWindowBytesSent() = window.bytesSent;
    transfer.sendWindowAllowance() = window.allowance;
    transfer.sendWindowCarry() = window.carry;
}

} // namespace

void Sender::SendBudget::reset(uint64_t threadStart) {
    budget = 0;
    fresh = 0;
    carry = 0;
    periodStart = threadStart - 60 * kSecondUs;
}

void Sender::SendBudget::startPass(uint64_t now, float rateBytesPerSec) {
    const uint64_t elapsed = now > periodStart ? now - periodStart : 0;
    const double seconds = double(std::min<uint64_t>(elapsed, kMaxElapsedUs)) / double(kSecondUs);
    fresh = std::min<uint32_t>(roundToU32(seconds * double(rateBytesPerSec)), kMaxBytes);
    if (elapsed > kSecondUs - 1) {
        // A second or more without a pass that sent: what was left before is
        // stale, and the fresh budget already covers the gap.
        budget = fresh;
        carry = 0;
    } else {
        budget = uint32_t(std::min<uint64_t>(uint64_t(fresh) + carry, kMaxBytes));
    }
}

void Sender::SendBudget::endPass(uint64_t now, uint32_t sent) {
    if (sent == 0) return;
    carry = sent >= budget ? 0 : std::min(budget - sent, fresh);
    periodStart = now;
}

bool Sender::refillSendWindow(SendWindow& window, uint64_t now, float rateBytesPerSec, bool started,
                              uint32_t maxPacket, uint32_t* left) {
    uint64_t leftover = 0;
    if (window.bytesSent < window.carry) {
        leftover = window.allowance > window.carry ? window.allowance - window.carry : 0;
    } else if (window.bytesSent < window.allowance) {
        leftover = window.allowance - window.bytesSent;
    }
    const uint64_t sinceStart = now > window.start ? now - window.start : 0;
    // In doubles: a minute of a fast rate overflows 32 bits.
    const uint32_t earned = started ? roundToU32(double(sinceStart) / double(kSecondUs) * double(rateBytesPerSec))
                                    : roundToU32(double(rateBytesPerSec) * 60.0);
    const uint64_t available = sinceStart >= kSecondUs ? uint64_t(earned) : uint64_t(earned) + leftover;
    if (available < maxPacket) return false;

    window.bytesSent = 0;
    window.allowance = uint32_t(std::min<uint64_t>(available, *left));
    window.carry = earned < window.allowance ? window.allowance - earned : 0;
    window.start = now;
    *left = std::min(*left, window.allowance);
    return true;
}

bool Sender::continueSendWindow(const SendWindow& window, uint32_t maxPacket, uint32_t* left) {
    // Only what the transfer's earlier sub-transfers left of this pass's
    // window: giving each sub-transfer the whole allowance again would let a
    // transfer split into sets send a multiple of its cap.
    const uint32_t remaining = window.allowance > window.bytesSent ? window.allowance - window.bytesSent : 0;
    if (remaining < maxPacket) return false;
    *left = std::min(*left, remaining);
    return true;
}

uint32_t Sender::sendBlocks(uint64_t now, uint32_t budget, uint32_t maxPacket, float rtt) {
    // The pass's datagrams leave a batch at a time, in one system call each;
    // a pass with nothing to send still sends what an earlier one left.
    mSocket.beginSendBatch();
    const auto endBatch = [this] {
        if (mSocket.endSendBatch() < 0) logSendFailure(-1, errno);
    };
    if (budget < maxPacket || mLanes.empty()) {
        endBatch();
        return 0;
    }
    const uint64_t start = mLaneStart;
    calcBytesToSendPerLane(now, budget, maxPacket);
    const size_t n = mLanes.size();
    uint32_t total = 0;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        k = (start + i) % n;
        Lane& lane = mLanes[k];
        DestinationData& entry = *lane.destination;
        if (lane.bytesToSend < maxPacket || entry.sendFailed) continue;
        const boost::intrusive_ptr<SenderDestination>& destination = entry.senderDestination;

        uint32_t laneSent = 0;
        TransferData* previous = nullptr;
        TransferIndex position = firstTransfer(&lane);
        while (position.node != nullptr) {
            boost::intrusive_ptr<TransferData> transfer = position.node->data;
            if (position.subTransferIndex >= transfer->size()) {
                position = updateTransferStateAndIncr(position, false);
                continue;
            }
            SenderTransfer& sub = *transfer->transfers()[position.subTransferIndex];
            const int32_t session = getOrAssignSessionId(position);
            if (session < 0) {
                position = updateTransferStateAndIncr(position, false);
                continue;
            }

            SendTransferResult result;
            {
                LogPrefix prefix(
                    transferPrefixString(transfer, position.node->lane, long(position.subTransferIndex), session));
                mRateUpdateDestinations.insert(destination);
                XferHelper::markTransferDirty(transfer);

                uint32_t left = lane.bytesToSend - laneSent;
                const float rate = float(transfer->sendRateMax().as(tidewheel::SendRate::BytesPerSec));
                const bool limited = rate >= 0;
                SendWindow window{transfer->sendWindowStart(), transfer->sendWindowBytesSent(),
                                  transfer->sendWindowAllowance(), transfer->sendWindowCarry()};
                bool waits = false;
                if (transfer.get() == previous) {
                    if (limited) waits = !continueSendWindow(window, maxPacket, &left);
                } else if (!limited) {
                    window = SendWindow();
                    window.start = now;
                } else {
                    waits = !refillSendWindow(window, now, rate, transfer->progressState() != TransferNotStarted,
                                              maxPacket, &left);
                }
                storeSendWindow(*transfer, window);
                if (waits) {
                    previous = transfer.get();
                    position = updateTransferStateAndIncr(position, true);
                    continue;
                }

                if (transfer->progressState() == TransferNotStarted) {
                    transfer->setProgressState(TransferSending);
                    transfer->setTime(now, TransferTimes::Start);
                    mTelemetry.startTransfer();
                }
                if (sub.getState() == SenderTransfer::State_Init) sub.startTransfer();

                const bool last = isLastTransfer(position);
                const SenderTransfer::SendResult sent =
                    sub.sendData(mSocket, destination->destinationPublicKey(), uint16_t(session), mStartTime, left,
                                 rtt, last);
                result.status = sent.status;
                result.systemError = sent.systemError;
                result.bytesSent = uint32_t(sent.bytesSent);

                laneSent += result.bytesSent;
                bool skipRest = false;
                if (limited) {
                    window.bytesSent += result.bytesSent;
                    skipRest = uint64_t(window.allowance) < uint64_t(window.bytesSent) + maxPacket;
                    storeSendWindow(*transfer, window);
                }
                result.skipRest = skipRest;

                transfer->addRate(now, now + kSendIntervalUs);
                TransferData::TransferBytes& newest = transfer->rates().back();
                newest.bytesSent += sent.bytesSent;
                newest.dataBytesSent += sent.dataBytesSent;
                newest.fileReadMicroseconds += sent.readMicroseconds;
                newest.netSendMicroseconds += sent.sendMicroseconds;

                if (sent.status < 0) logSendFailure(sent.status, sent.systemError);
            }

            if (result.status < 0) {
                if (laneSent > 0) {
                    entry.lastLaneSendTime = now;
                    destination->addBytesSent(now, now + kSendIntervalUs, laneSent);
                    total += laneSent;
                    laneSent = 0;
                }
                if (result.status == SecureSocket::kPeerKeyMismatch && secureConnectionPredates(*transfer)) {
                    // The peer at the address may have changed since this
                    // connection was made (the destination's own receiver
                    // back after another stood in for it), and a connection
                    // on which every send is refused would never be
                    // replaced. A fresh handshake decides; the transfer
                    // waits for it, so each queueing costs one handshake at
                    // most, however many packets were refused.
                    Q7_INFO("Secure connection with %s ended: its peer key is not the one destination %s expects; "
                            "connecting again.",
                            mDestinationAddress.toString().c_str(), destination->destinationId().c_str());
                    mSocket.disconnectSender();
                } else if (result.status == SecureSocket::kPeerKeyMismatch ||
                           result.status == SecureSocket::kNoCompatibleCiphers) {
                    // The peer's credentials or ciphers: this destination
                    // cannot be served, the others can.
                    setConnectionError(result.status == SecureSocket::kPeerKeyMismatch
                                           ? SenderDestination::UnexpectedPublicKey
                                           : SenderDestination::NoCompatibleCiphers,
                                       destination);
                    entry.sendFailed = true;
                    break;
                }
                mLaneStart = (k + 1) % n;
                endBatch();
                return total;
            }

            previous = transfer.get();
            position = updateTransferStateAndIncr(position, result.skipRest);
            if (uint64_t(laneSent) + maxPacket > lane.bytesToSend) break;
        }
        if (laneSent > 0) {
            entry.lastLaneSendTime = now;
            destination->addBytesSent(now, now + kSendIntervalUs, laneSent);
            total += laneSent;
        }
    }
    mLaneStart = (k + 1) % n;
    endBatch();
    return total;
}

void Sender::logSendFailure(int64_t status, int32_t systemError) {
    if (status == -1) {
        // Transient conditions of a datagram socket under load; the next
        // pass tries again.
        switch (Socket::systemErrorToError(systemError)) {
        case Socket::kErrorWouldBlock:
        case Socket::kErrorConnectionReset:
        case Socket::kErrorNoBuffers:
        case Socket::kErrorConnectionRefused:
            return;
        default:
            break;
        }
    }
    Q7_ERROR("Socket error: %s", SecureSocket::errorString(status, systemError).c_str());
}

} // namespace kz
