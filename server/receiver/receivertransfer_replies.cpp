// The receiving transfer's replies: block acknowledgement bursts, the
// transfer-complete acknowledgement, working replies, and the choice of
// reply by mode and time.
#include "server/receiver/receivertransfer.h"

#include "server/receiver/ackburst.h"
#include "server/receiver/receiversource.h"

#include "arch/Debug.h"
#include "arch/LogPrefix.h"
#include "arch/Socket.h"

#include <algorithm>
#include <cerrno>

namespace kz {

namespace {

// Both constants are microseconds, the unit of now() and of the differences taken against
// mLastDataTime, mLastReplyTime and mLastPollTime below.
constexpr uint64_t kHalfSecond = 500'000;
constexpr uint64_t kOneSecond = 1'000'000;

} // namespace

// Sends one datagram to the sender's address with this transfer's cipher data. errno is read
// straight after the send so the error-string and logging calls cannot overwrite it. A transient
// failure is logged only at debug level, any other failure as an error, and false tells the caller
// nothing went out.
bool ReceiverTransfer::sendDatagram(SecureSocket& socket, const uint8_t* data, size_t length) {
    const int64_t sent = socket.send(data, length, mId.senderAddress, mCipherData);
    if (sent >= 0) return true;
    const int systemError = errno;
    const bool transient = SecureSocket::isTransientError(sent, systemError);
    const std::string text = SecureSocket::errorString(sent, systemError);
    if (transient) {
        Q7_INFO_DEBUG("Failed to send ack: %s", text.c_str());
    } else {
        Q7_ERROR("Failed to send ack: %s", text.c_str());
    }
    return false;
}

// Folds the blocks received since the last ack into the running acknowledged set, then empties the
// new list so the same ranges are not merged again; nothing is done when no new ranges arrived.
void ReceiverTransfer::reconcileAckedBlocks() {
    if (mNewRanges.empty()) return;
    mAckedRanges.mergeRangeList(mNewRanges);
    mNewRanges.clearElements();
}

// The delay depends only on the time since the last data packet; ackDelayMs does the mapping.
uint32_t ReceiverTransfer::getAckDelay() const {
    return ackDelayMs(now() - mLastDataTime);
}

// Encodes the fixed header once, and sendAckBurst spreads mAckedRanges over as many datagrams as
// the size limit needs, each with that header. Returns the send time, or 0 when encoding fails or
// the socket took no datagram; then mLastReplyTime stays put, so sendReplies tries again on a
// later pass.
uint64_t ReceiverTransfer::sendAckPacket(SecureSocket& socket) {
    // Merging first makes the burst cover every block received up to this moment.
    reconcileAckedBlocks();
    const uint64_t t = now();
    const ReceiverSource::Rate rate = mSource->ackRecvRate();
    AckFields fields;
    fields.version = mVersion;
    fields.type = mMode == ManifestMode ? AckPacket_ManifestBlocks : AckPacket_FileBlocks;
    fields.sessionId = mId.sessionId;
    fields.echoedTimestamp = mSource->ackTimeStamp();
    fields.elapsedMicros = t - mLastDataTime;
    fields.recvByteCount = rate.bytes;
    // Manifest acks always report resources as available; only file-block acks ask the file
    // manager.
    fields.resourcesAvailable = fields.type == AckPacket_ManifestBlocks || mFileManager->resourcesAvailable();
    fields.bandwidthCap = mSource->bandwidthCap();
    fields.instanceId = mInstanceId;
    // Each file ack carries the checkpoint id once per pending confirmation: with a count of 3,
    // the next three acks confirm it and the fourth does not. The count is changed under
    // mCheckpointMutex.
    if (fields.type == AckPacket_FileBlocks && mMode == FileMode) {
        std::lock_guard<Mutex> lock(mCheckpointMutex);
        if (mCheckpointConfirmations > 0) {
            --mCheckpointConfirmations;
            fields.confirmCheckpoint = true;
            fields.checkpointId = mCheckpointId;
        }
    }
    uint8_t fixed[64];
    const size_t fixedLength = encodeAckFixedPart(fixed, sizeof fixed, fields);
    if (fixedLength == 0) return 0;
    const size_t socketLimit = packetLimit(socket.maxPacketSize(), socket.sendOverhead());
    // A margin is kept below the socket's packet limit; a limit not larger than the margin becomes
    // 0.
    const size_t limit = socketLimit > AckBurst_LimitMargin ? socketLimit - AckBurst_LimitMargin : 0;

    // Counts datagrams the socket accepted, unlike burst.datagrams, which counts those handed to
    // the send callback.
    uint32_t sentOk = 0;
    const AckBurstResult burst =
        sendAckBurst(mAckedRanges, fixed, fixedLength, limit, [&](const uint8_t* data, size_t length) {
            const bool ok = sendDatagram(socket, data, length);
            if (ok) ++sentOk;
            return ok;
        });
    if (burst.datagrams > 0 && q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG)) {
        Q7_INFO_DEBUG("Send ack; %u/%lu ranges (%u pkts); %lu repeated blks; %lu ignored blks; recv rate: %.2f Mbit "
                      "(%lu bytes over %u ms); Timestamp %8.8x.",
                      burst.rangesWritten, (unsigned long)mAckedRanges.getRanges().size(), burst.datagrams,
                      (unsigned long)mRepeatedBlocks, (unsigned long)mIgnoredBlocks,
                      double(rate.rate) * 8.0 / 1'000'000.0, (unsigned long)rate.bytes, 2500u,
                      fields.echoedTimestamp);
    }
    // One accepted datagram is enough for the ack to count as a reply.
    if (sentOk == 0) return 0;
    mLastReplyTime = t;
    return t;
}

// Sends the transfer-complete ack. Outside RPC mode, when the manifest flag is set, it adds one
// digest per block stream hash, in mBlockHashes order.
uint64_t ReceiverTransfer::sendTransferCompletePacket(SecureSocket& socket) {
    const uint64_t t = now();
    AckFields fields;
    fields.version = mVersion;
    fields.type = AckPacket_TransferComplete;
    fields.sessionId = mId.sessionId;
    fields.echoedTimestamp = mSource->ackTimeStamp();
    fields.elapsedMicros = t - mLastDataTime;
    fields.recvByteCount = mSource->ackRecvRate().bytes;
    fields.bandwidthCap = mSource->bandwidthCap();
    const bool withChecksums = mMode != RPCMode && (mManifest->flags() & 0x4) != 0;
    std::vector<uint32_t> digests;
    if (withChecksums) {
        digests.reserve(mBlockHashes.size());
        for (const BlockStreamHash& hash : mBlockHashes) digests.push_back(hash.digest());
    }
    // The buffer has room for a fixed part, one byte and four bytes per digest, up to
    // AckTransferComplete_MaxChecksums digests.
    uint8_t buffer[16 + 1 + 4 * AckTransferComplete_MaxChecksums];
    const size_t length =
        encodeTransferCompleteAck(buffer, sizeof buffer, fields, withChecksums, digests.data(), digests.size());
    if (length == 0) return 0;
    const size_t limit = packetLimit(socket.maxPacketSize(), socket.sendOverhead());
    if (length <= limit) {
        if (!sendDatagram(socket, buffer, length)) return 0;
        mLastReplyTime = t;
        return t;
    }
    // The whole form does not fit this path's datagrams: the digests go in
    // parts, all of them every time, so that a lost part comes again with
    // the next reply.
    const size_t fixedLength = length - 1 - 4 * digests.size();
    const size_t perPart = transferCompleteAckDigestsPerPart(limit, fixedLength);
    // Zero means not even one digest fits beside the fixed part, so nothing is sent and 0 is
    // returned.
    if (perPart == 0) return 0;
    bool sent = false;
    // For example, 250 digests at 100 per part give parts starting at 0, 100 and 200, the last
    // holding 50; each part carries its starting index.
    for (size_t first = 0; first < digests.size(); first += perPart) {
        const size_t count = std::min(perPart, digests.size() - first);
        const size_t partLength = encodeTransferCompleteAckPart(buffer, sizeof buffer, fields, uint32_t(first),
                                                                digests.data() + first, count);
        // One delivered part is enough for the reply to count as sent; a failed part is not
        // retried in this call.
        if (partLength != 0 && sendDatagram(socket, buffer, partLength)) sent = true;
    }
    if (!sent) return 0;
    mLastReplyTime = t;
    return t;
}

// Shared by the three working replies. The reason and the progress pair are encoded as given, and
// text is only logged.
uint64_t ReceiverTransfer::sendWorkingPacket(SecureSocket& socket, uint8_t reason, uint64_t numerator,
                                             uint64_t denominator, const char* text) {
    const uint64_t t = now();
    uint8_t buffer[WorkingReply_Size];
    const size_t length =
        encodeWorkingReply(buffer, sizeof buffer, mVersion, mId.sessionId, reason, numerator, denominator);
    Q7_INFO_DEBUG("Send ack: busy: %s", text);
    if (length == 0 || !sendDatagram(socket, buffer, length)) return 0;
    mLastReplyTime = t;
    return t;
}

uint64_t ReceiverTransfer::sendManifestWorkingPacket(SecureSocket& socket) {
    return sendWorkingPacket(socket, 0, 0, 0, "process manifest");
}

uint64_t ReceiverTransfer::sendFilesWorkingPacket(SecureSocket& socket) {
    uint64_t numerator = 0;
    uint64_t denominator = 0;
    // Carries the file manager's file-creation progress as the numerator and denominator.
    mFileManager->getProgress(&numerator, &denominator);
    return sendWorkingPacket(socket, 0, numerator, denominator, "file creation");
}

uint64_t ReceiverTransfer::sendRPCWorkingPacket(const ReceiverRPC::RPCState& rpcState, SecureSocket& socket) {
    return sendWorkingPacket(socket, rpcState.reason, rpcState.numerator, rpcState.denominator, "RPC");
}

// Picks the reply for the current mode. RPC mode and any unknown mode send nothing and return 0.
uint64_t ReceiverTransfer::sendAcks(SecureSocket& socket) {
    switch (mMode) {
    // While a manifest request is pending, a working reply goes out instead of block acks.
    case ManifestMode: return mManifestRequest ? sendManifestWorkingPacket(socket) : sendAckPacket(socket);
    case FileMode: return sendAckPacket(socket);
    case WaitFilesMode: return sendFilesWorkingPacket(socket);
    case CompleteMode: return sendTransferCompletePacket(socket);
    case RPCMode:
    default: return 0;
    }
}

// A transfer that has already ended keeps its end state; any other is set to an error with the
// sender-cancelled text.
void ReceiverTransfer::endBySender() {
    if (mState == State_Complete || mState == State_Error || mState == State_Cancelled || mState == State_Deleted)
        return;
    LogPrefix prefix(mIdString);
    Q7_INFO("Transfer ended by the sender.");
    setError(AckError_Internal, kCancelledBySender);
}

// Nothing before half a second since the last reply. Between half a second and a second, only if
// the last poll is half a second old. From one second on, every call passes. Example: reply at 0
// and a poll at 0.6 s; a call at 0.9 s fails, one at 1.1 s passes.
bool ReceiverTransfer::pollDue(uint64_t t, uint64_t sinceReply) {
    if (sinceReply < kHalfSecond) return false;
    if (sinceReply < kOneSecond && t - mLastPollTime < kHalfSecond) return false;
    mLastPollTime = t;
    return true;
}

uint64_t ReceiverTransfer::nextPollTime() const {
    // Mirrors pollDue to say when the loop should wake. Example: reply at 0 and last poll at 0.6 s
    // give min(1.1 s, 1.0 s) = 1.0 s.
    const uint64_t due = mLastReplyTime + kHalfSecond;
    const uint64_t poll =
        mLastPollTime < due ? due : std::min(mLastPollTime + kHalfSecond, mLastReplyTime + kOneSecond);
    // A progress look deferred by sendReplies moves the wake to no later than the time that look
    // is allowed.
    if (mMode == WaitFilesMode && mProgressCheckOwed)
        return std::min(poll, mLastProgressCheckTime + kProgressCheckMicroseconds);
    return poll;
}

// Returns false only when this pass ends the transfer in error; a transfer that is not active
// returns true and sends nothing.
bool ReceiverTransfer::sendReplies(SecureSocket& socket) {
    if (mState != State_Active) return true;
    LogPrefix prefix(mIdString);
    const uint64_t t = now();
    const uint64_t since = t - mLastReplyTime;
    switch (mMode) {
    case RPCMode: {
        if (!pollDue(t, since)) return true;
        ReceiverRPC::RPCState state;
        std::string message;
        // A missing RPC object or a failed state query ends the transfer with the query's message.
        if (!mRPC || !mRPC->getCommandState(mRPCId, &state, &message)) {
            setError(AckError_RemoteCommandFailed, message);
            return false;
        }
        if (state.state == ReceiverRPC::RPCState::Complete) {
            // sendAcks runs after setTransferComplete, so it picks its reply from the mode that
            // call leaves.
            if (setTransferComplete(t) != Packet_SendError) sendAcks(socket);
        } else if (state.state == ReceiverRPC::RPCState::Failed) {
            setError(AckError(state.errorCode), state.errorText);
            return false;
        } else if (since >= kOneSecond) {
            sendRPCWorkingPacket(state, socket);
        }
        return true;
    }
    case WaitFilesMode: {
        // Progress of the file operations is acted on at once (the writer's
        // hand-backs and flushes and the end of the file-creation task wake
        // the receive loop): the transfer completes as soon as they end, not
        // at the wait's next ask. Looked at no more often than every 20 ms:
        // each retry closes and checks the transfer's files again. A wake
        // sooner than that is not lost: the look it was owed is made once
        // the 20 ms have passed. An upload into a bucket that has just ended
        // is looked at now too: the next look could be half a second away,
        // added to every transfer into a bucket.
        bool progressed = false;
        // When the last look is too recent, this pass skips the look and nextPollTime schedules
        // one for later.
        mProgressCheckOwed = t - mLastProgressCheckTime < kProgressCheckMicroseconds;
        if (!mProgressCheckOwed) {
            mLastProgressCheckTime = t;
            uint64_t done = 0;
            uint64_t total = 0;
            mFileManager->getProgress(&done, &total);
            // Only a change in the done count counts as progress; the total is not compared.
            progressed = done != mLastProgressDone;
            mLastProgressDone = done;
        }
        const bool uploadEnded = mFileManager->takeUploadEnded();
        if (progressed) {
            // Progress counts as a poll, so pollDue's half-second spacing restarts from now.
            mLastPollTime = t;
        } else if (!uploadEnded && !pollDue(t, since)) {
            return true;
        }
        // A retry of this side's own is no packet of the sender: a sender
        // that went away must still let the transfer fall silent, or it
        // shows as receiving for ever. An error keeps its own time.
        const uint64_t lastPacketTime = mLastPacketTime;
        if (setTransferComplete(t) == Packet_SendError) return false;
        if (mState == State_Active) mLastPacketTime = lastPacketTime;
        // While still waiting, a working reply goes out only after a full second without a reply.
        // If the mode changed, sendAcks answers in the new mode at once.
        if (mMode == WaitFilesMode && since < kOneSecond) return true;
        sendAcks(socket);
        return true;
    }
    default:
        // While mAnswerReadyUntil is set, a file-mode transfer acks as soon as the file manager
        // has resources. The deadline is cleared when that ack goes out, when it passes, or when
        // the mode is no longer file mode.
        if (mAnswerReadyUntil != 0) {
            if (mMode == FileMode && mFileManager->resourcesAvailable()) {
                mAnswerReadyUntil = 0;
                sendAcks(socket);
                return true;
            }
            if (mMode != FileMode || t >= mAnswerReadyUntil) mAnswerReadyUntil = 0;
        }
        // Otherwise each mode's reply is repeated once a second since the last reply.
        if (since >= kOneSecond) sendAcks(socket);
        return true;
    }
}

} // namespace kz
