// The receiver's replies: acknowledgements and working replies for the
// sessions, error replies, command responses and the receiver's identity.
//
// parseReply only reads bytes, so every length check lives in one place that
// the fuzzer drives; handleReply acts on what it found. Everything here runs
// on the sender thread.
#include "server/sender/sender.h"

#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"
#include "server/runtime/id.h"
#include "server/transport/discovery.h"

#include "arch/Debug.h"
#include "arch/LogPrefix.h"
#include "arch/Socket.h"

#include <cstring>
#include <mutex>

namespace kz {

namespace {

constexpr uint8_t kDiscoveryByte = 0x7F;
constexpr uint8_t kFirstSealedVersion = 0x80;
constexpr size_t kReplyMaxBytes = 1500;
// Error replies and command responses carry the instance id at 16-23.
constexpr size_t kIdentityReplyBytes = 24;
constexpr size_t kCommandByteOffset = 24;
constexpr size_t kCommandTextOffset = 25;
// Receive failures in a row before a receive call gives up for this pass.
constexpr unsigned kMaxReceiveFailures = 64;
// Why a transfer the receiver deleted while it ran ended.
const char* const kDeletedByReceiver = "deleted by the receiver.";

uint32_t loadU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t loadU64(const uint8_t* p) { return uint64_t(loadU32(p)) | (uint64_t(loadU32(p + 4)) << 32); }

} // namespace

Sender::Reply Sender::parseReply(const uint8_t* data, size_t length) {
    Reply reply;
    if (data == nullptr || length == 0) return reply;
    reply.version = data[0];
    if (reply.version == kDiscoveryByte) {
        reply.kind = Reply::Kind_Discovery;
        return reply;
    }
    if (reply.version >= kFirstSealedVersion) {
        reply.kind = Reply::Kind_BadEncryption;
        return reply;
    }
    if (reply.version != ProtocolVersion_Previous && reply.version != ProtocolVersion_Current) {
        reply.kind = Reply::Kind_BadVersion;
        return reply;
    }
    if (length <= 3) return reply; // Kind_BadSize
    reply.type = AckPacketType(data[1] & AckFlag_TypeMask);
    reply.sessionId = uint16_t(data[2] | (uint16_t(data[3]) << 8));
    // The cap field exists only from version 6 on.
    const bool hasCap = reply.version > ProtocolVersion_Previous && (data[1] & AckFlag_BandwidthCap) != 0;
    AckBlockHeader header;
    if (AckBlockHeader::decode(data, length, &header)) {
        reply.echoedTimestamp = header.echoedTimestamp();
        reply.delayMs = header.delayMs();
        if (hasCap && length >= 16) {
            float cap;
            std::memcpy(&cap, data + 12, sizeof cap); // little-endian hosts only, as the wire
            reply.cap = cap;
        }
    }
    switch (reply.type) {
    case AckPacket_Error:
        if (length < kIdentityReplyBytes) return reply;
        reply.hasInstanceId = true;
        reply.instanceId = loadU64(data + 16);
        reply.kind = data[4] == AckError_UnsupportedVersion ? Reply::Kind_AllSessions : Reply::Kind_Session;
        return reply;
    case AckPacket_ManifestBlocks: {
        const size_t idOffset = hasCap ? 16 : 12;
        if (length >= idOffset + 8) {
            reply.hasInstanceId = true;
            reply.instanceId = loadU64(data + idOffset);
        }
        reply.kind = Reply::Kind_Session;
        return reply;
    }
    case AckPacket_CommandResponse: {
        if (length < kIdentityReplyBytes) return reply;
        reply.kind = Reply::Kind_CommandResponse;
        std::memcpy(reply.serverUid.data(), data + 4, reply.serverUid.size());
        reply.instanceId = loadU64(data + 16);
        reply.hasInstanceId = true;
        if (length > kCommandByteOffset) {
            reply.hasCommand = true;
            reply.command = data[kCommandByteOffset];
        }
        size_t pos = kCommandTextOffset;
        while (pos < length) {
            const void* nul = std::memchr(data + pos, 0, length - pos);
            const size_t end = nul ? size_t(static_cast<const uint8_t*>(nul) - data) : length;
            reply.strings.emplace_back(reinterpret_cast<const char*>(data + pos), end - pos);
            pos = end + 1;
        }
        return reply;
    }
    default:
        reply.kind = Reply::Kind_Session;
        return reply;
    }
}

void Sender::recvAcks(uint64_t now, int waitMs) {
    (void)now;
    ReplyPass pass;
    pass.start = mClock->nowUs();
    pass.waitMs = waitMs;
    const uint64_t windowEnd = pass.start + uint64_t(waitMs > 0 ? waitMs : 0) * 1000;
    uint8_t buffer[kReplyMaxBytes];
    unsigned failures = 0;
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        NetAddress from;
        std::string peerKey;
        SecureSocket::CipherData cipher;
        const int64_t n = mSocket.recv(buffer, &from, nullptr, &peerKey, &cipher);
        if (n > 0) {
            failures = 0;
            handleReply(buffer, size_t(n), from, peerKey, pass,
                        mSocket.encrypted() ? cipher.cipher : kNoReplyCipher);
            continue;
        }
        bool drained = false;
        switch (n) {
        case 0: break; // the secure layer's own packet
        case -10: setConnectionError(SenderDestination::NoCompatibleCiphers); break;
        case -7: setConnectionError(SenderDestination::UnexpectedPublicKey); break;
        case -6: setConnectionError(SenderDestination::PublicKeyRejected); break;
        case -1: {
            const Socket::Error error = Socket::systemErrorToError(Socket::getLastSystemError());
            drained = error == Socket::kErrorWouldBlock || error == Socket::kErrorConnectionReset ||
                      error == Socket::kErrorConnectionRefused;
            break;
        }
        default: Q7_ERROR("Failed to recv from socket: %s", SecureSocket::errorString(n).c_str()); break;
        }
        // Any other failure is retried, but never past the window's end nor
        // endlessly, so a socket stuck on one error cannot hold the thread.
        if (!drained && n != 0) ++failures;
        if (!drained && failures < kMaxReceiveFailures && mClock->nowUs() <= windowEnd) continue;
        failures = 0;
        finishReplyPass(pass);
        const uint64_t elapsedMs = (mClock->nowUs() - pass.start) / 1000;
        if (waitMs > 0 && uint64_t(waitMs) > elapsedMs && (mSocket.pollRecv(int(uint64_t(waitMs) - elapsedMs)) & 1u) != 0) {
            pass.gotData = false;
            pass.pingReplySeen = false;
            continue;
        }
        return;
    }
}

void Sender::finishReplyPass(const ReplyPass& pass) {
    if (pass.gotData) {
        mValidTimes |= 2;
        mLastRecvTime = pass.start;
    }
    if (pass.pingReplySeen) {
        for (auto& entry : mDestinationData) entry.second.senderDestination->pingRecved(pass.start);
    }
    mRateUpdateDestinations.clear();
}

void Sender::addRoundTripSample(uint32_t echoedTimestamp, uint32_t delayMs) {
    if (delayMs == AckDelay_MaxMs) return;
    // Duplicated acknowledgements echo the same timestamp; only the oldest
    // sample is compared, as a cheap guard against a burst of them.
    if (!mRoundTripSamples.empty() && mRoundTripSamples.front().echoedTimestamp == echoedTimestamp) return;
    const uint32_t sentAt = uint32_t(mStartTime + echoedTimestamp);
    const uint32_t rtt = uint32_t(mClock->nowUs()) - sentAt; // modulo 2^32
    const uint64_t delayUs = uint64_t(delayMs) * 1000;
    if (rtt <= delayUs) return;
    mRoundTripSamples.push_back(RoundTripSample{echoedTimestamp, uint32_t(rtt - delayUs)});
}

void Sender::resendTransferComplete(uint16_t sessionId, const SessionData& session) {
    SendHeader header;
    header.setVersion(session.protocolVersion);
    header.setPacketType(SendPacket_TransferComplete);
    header.setSessionId(sessionId);
    header.setTimestamp(uint32_t(mClock->nowUs() - mStartTime));
    const int64_t sent = mSocket.send(header.data(), SendHeader::kSize, session.peerPublicKey, session.minCipher);
    if (sent < 0) logSocketError(sent, sent == -1 ? Socket::getLastSystemError() : 0);
}

bool Sender::cipherAllowedForMinimum(uint32_t cipher, SecureMinCipher minimum) {
    if (cipher == kNoReplyCipher) return true;
    if (cipher > CipherBLAKE2b) return false;
    return (cipherSetForMinCipher(uint32_t(minimum)) & (1u << cipher)) != 0;
}

void Sender::handleReply(const uint8_t* data, size_t length, const NetAddress& from, const std::string& peerKey,
                         ReplyPass& pass, uint32_t cipher) {
    if (length == 0 || !(from == mDestinationAddress)) return;
    const Reply reply = parseReply(data, length);
    if (reply.kind == Reply::Kind_Discovery) {
        if (mDiscoveryManager) mDiscoveryManager->processDiscoverPacket(from, data, int64_t(length), 1);
        return;
    }
    // What only speaks for one session is checked against that session's
    // minimum on delivery; everything else needs an authenticating cipher.
    const bool forConnection = cipherSpeaksForConnection(cipher);
    if (!forConnection && reply.kind != Reply::Kind_Session && reply.kind != Reply::Kind_BadSize) return;
    pass.gotData = true;
    switch (reply.kind) {
    case Reply::Kind_BadEncryption: setConnectionError(SenderDestination::IncompatibleEncryptionSettings); return;
    case Reply::Kind_BadVersion: setConnectionError(SenderDestination::IncompatibleProtocolVersion); return;
    default: break;
    }
    if (forConnection) mProtocolVersion = reply.version;
    if (reply.kind == Reply::Kind_BadSize) {
        Q7_ERROR("Bad packet size: %d", int(length));
        return;
    }
    if (forConnection && reply.kind != Reply::Kind_CommandResponse && reply.hasInstanceId) {
        if (mHasDestinationServerId && mDestinationServerId != reply.instanceId) mHasDestinationServerUid = false;
        mDestinationServerId = reply.instanceId;
        mHasDestinationServerId = true;
        if (reply.type == AckPacket_ManifestBlocks && instanceIdType(mServerId) == InstanceType(1) &&
            instanceIdType(reply.instanceId) == InstanceType(1) && mServerId != reply.instanceId) {
            setConnectionError(SenderDestination::ClientToClient);
            return;
        }
    }

    auto deliver = [&](uint16_t sessionId) {
        auto it = findSessionIterator(sessionId);
        if (it == mSessions.end()) return;
        const TransferIndex position = it->second.index;
        if (!position.valid()) {
            // A released id: late replies are normal. The one that matters
            // is the acknowledgement of a completion whose final packet was
            // lost; the receiver waits for that packet to record the transfer.
            if (it->second.completed && reply.type == AckPacket_TransferComplete &&
                cipherAllowedForMinimum(cipher, it->second.minCipher)) {
                resendTransferComplete(sessionId, it->second);
            }
            return;
        }
        const boost::intrusive_ptr<TransferData> transfer = position.node->data;
        if (!cipherAllowedForMinimum(cipher, transfer->minCipher())) return;
        SenderDestination* destination = transfer->destination();
        if (!destination->destinationPublicKey().empty() && destination->destinationPublicKey() != peerKey) {
            setConnectionError(SenderDestination::UnexpectedPublicKey,
                               boost::intrusive_ptr<SenderDestination>(destination));
            return;
        }
        LogPrefix prefix("%s", transferPrefixString(transfer, position.node->lane, long(position.subTransferIndex),
                                                    int(sessionId))
                                   .c_str());
        SenderTransfer& sub = *transfer->transfers()[position.subTransferIndex];
        const SenderTransfer::AckResult result = sub.processAck(data, length);
        switch (result.outcome) {
        case SenderTransfer::AckOutcome_Working: mRateController.keepAliveAckRecv(pass.start); break;
        case SenderTransfer::AckOutcome_Processed: {
            addRoundTripSample(reply.echoedTimestamp, reply.delayMs);
            transfer->addRate(pass.start, pass.start + uint64_t(pass.waitMs > 0 ? pass.waitMs : 0) * 1000);
            if (!transfer->rates().empty()) transfer->rates().back().blocksAcked += result.blocksAcked;
            AckBlockHeader header;
            float rate = 0;
            if (AckBlockHeader::decode(data, length, &header)) rate = unpackAckRecvRate(header);
            mRateController.ackRecv(pass.start, reply.echoedTimestamp, rate, reply.cap);
            break;
        }
        case SenderTransfer::AckOutcome_Restart:
            releaseSession(position);
            sub.reinitTransfer();
            break;
        default: break;
        }
        destination->bytesRecved(pass.start);
        mRateUpdateDestinations.insert(boost::intrusive_ptr<SenderDestination>(destination));
        if (result.checkpointConfirmed) transfer->markChanged();
        destination->markTransferDirty(transfer);
        updateTransferStateAndIncr(position, false);
    };

    switch (reply.kind) {
    case Reply::Kind_Session: deliver(reply.sessionId); return;
    case Reply::Kind_AllSessions: {
        // Copy the ids first: delivery may release or take sessions.
        std::vector<uint16_t> ids;
        ids.reserve(mSessions.size());
        for (const auto& entry : mSessions) ids.push_back(entry.first);
        for (uint16_t id : ids) deliver(id);
        return;
    }
    case Reply::Kind_CommandResponse: break;
    default: return;
    }

    // A command response: the receiver's identity, then the command.
    mHasDestinationServerId = true;
    mHasDestinationServerUid = true;
    mDestinationServerId = reply.instanceId;
    mDestinationServerUid = reply.serverUid;
    Q7_INFO("Received ping response from %s", mDestinationAddress.toString().c_str());
    pass.pingReplySeen = true;
    if (!reply.hasCommand) {
        if (mCleanupSent) {
            mCleanupSent = false;
            mCleanupAcked = true;
        }
        return;
    }
    const auto command = SimpleCommand(reply.command);
    switch (command) {
    case SimpleCommand_Suspend:
    case SimpleCommand_Delete:
    case SimpleCommand_Resume: {
        Q7_INFO_DEBUG("Sender :- Received simple command [%s] response from %s", CommandToStr(command),
                      mDestinationAddress.toString().c_str());
        // Only the receiver's own request names a transfer: the id runs to
        // the end of the datagram without a terminator. The answer to our
        // SUSPEND or DELETE starts with our destination id and its NUL and
        // must not be taken for a request about a transfer of that name.
        const bool receiverStarted = length > kCommandTextOffset &&
                                     std::memchr(data + kCommandTextOffset, 0, length - kCommandTextOffset) == nullptr;
        if (!receiverStarted) break;
        const std::string transferId(reinterpret_cast<const char*>(data + kCommandTextOffset),
                                     length - kCommandTextOffset);
        bool deleteIt = false;
        {
            // The destinations' transfer tables belong to the destination
            // manager's mutex; the sender thread holds no other lock here.
            std::unique_lock<Mutex> registry;
            if (mRegistryMutex) registry = std::unique_lock<Mutex>(*mRegistryMutex);
            for (auto& entry : mDestinationData) {
                SenderDestination& destination = *entry.second.senderDestination;
                const auto found = destination.getTransfer(transferId);
                if (!found.success()) continue;
                // A destination bound to a key hears only from that key.
                if (!destination.destinationPublicKey().empty() && destination.destinationPublicKey() != peerKey) {
                    break;
                }
                if (command == SimpleCommand_Resume) {
                    (void)requestRescheduleTransfer(found.value(), true);
                } else if (command == SimpleCommand_Suspend) {
                    (void)requestUnscheduleTransfer(found.value());
                } else if (found.value()->queueState(std::memory_order_acquire) != TransferNotQueued) {
                    // A running transfer cannot be deleted here ("Transfer
                    // still in use."), and left alone it would go on
                    // sending to a receiver that dropped it and start it
                    // again there: it ends in error with the receiver's
                    // reason, at this thread's next pass.
                    const boost::intrusive_ptr<TransferData> transfer = found.value();
                    auto request = RequestData<std::string>::create();
                    mRequestQueue.pushRequest(makeStoppableRequest(
                        [this, transfer]() {
                            std::string ignored;
                            return RequestHandlerResult(doFailTransfer(transfer, kDeletedByReceiver, &ignored),
                                                        false);
                        },
                        request));
                } else {
                    deleteIt = true;
                }
                break;
            }
        }
        // The destination manager takes its mutex itself and calls
        // deleteTransfer back on this thread; a transfer still queued is
        // refused there ("Transfer still in use.").
        if (deleteIt && mDeleteTransferCall) {
            const Response deleted = mDeleteTransferCall(transferId);
            if (!deleted.success()) {
                Q7_INFO_DEBUG("Sender :- Receiver's DELETE of %s refused: %s", transferId.c_str(),
                              deleted.message().c_str());
            }
        }
        break;
    }
    case SimpleCommand_Cleanup: {
        if (reply.strings.empty()) break;
        auto it = mDestinationData.find(reply.strings.front());
        if (it == mDestinationData.end()) break;
        for (size_t i = 1; i < reply.strings.size(); ++i) {
            it->second.senderDestination->cancelTransferComplete(reply.strings[i]);
        }
        break;
    }
    default: break;
    }
    mCleanupSent = false;
    mCleanupAcked = false;
}

} // namespace kz
