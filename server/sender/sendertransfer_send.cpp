// Sending: the packets of each state, with the blocks of a pass read straight
// into the socket's send buffer where it has one, and the reports of file
// read errors and acknowledgements of the receiver's write errors.
#include "server/sender/sendertransfer.h"

#include "arch/Debug.h"
#include "server/s3/filemanager.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace kz {

namespace {

// Room for the largest datagram the socket takes.
constexpr size_t kPacketBufferBytes = 1500;

} // namespace

// ---------------------------------------------------------------------------
// Sending

SenderTransfer::SendResult SenderTransfer::sendData(SecureSocket& socket, const std::string& peerPublicKey,
                                                    uint16_t sessionId, uint64_t timeBase, uint32_t budget,
                                                    double roundTripMs, bool shortWait) {
    // Every state handled below works on the current stream, so one must already be set before
    // sendData is called.
    Q7_ASSERT_MSG(nullptr != mCurrentStream, "nullptr != mCurrentStream");
    switch (mState) {
    case State_SendingManifest:
        return sendBlocks(socket, peerPublicKey, sessionId, timeBase, budget, roundTripMs, shortWait);
    case State_WaitSendingManifest:
    // In these wait states nothing but throttled check-progress polls go out.
    case State_WaitRPC: return sendCheckReady(socket, peerPublicKey, sessionId, timeBase, budget);
    case State_SendingFiles:
        // The read-error reports and write-error acknowledgements are sent without checking the
        // budget, and their results are ignored.
        sendReadErrorPackets(socket, peerPublicKey, sessionId, timeBase);
        sendWriteErrorsAck(socket, peerPublicKey, sessionId, timeBase);
        return sendBlocks(socket, peerPublicKey, sessionId, timeBase, budget, roundTripMs, shortWait);
    case State_WaitSendingFiles:
    case State_WaitFinalizing:
        sendReadErrorPackets(socket, peerPublicKey, sessionId, timeBase);
        sendWriteErrorsAck(socket, peerPublicKey, sessionId, timeBase);
        return sendCheckReady(socket, peerPublicKey, sessionId, timeBase, budget);
    case State_Finalizing:
        sendReadErrorPackets(socket, peerPublicKey, sessionId, timeBase);
        sendWriteErrorsAck(socket, peerPublicKey, sessionId, timeBase);
        return sendFinalizing(socket, peerPublicKey, sessionId, timeBase, budget);
    case State_Complete:
    case State_Error:
        // Nothing more to send; a sub-transfer refused at its start gets
        // here from the send engine's next call.
        return {};
    // Any state not listed above is reported through the assertion, then nothing is sent.
    default: Q7_ASSERT_MSG(false, "State_SendingManifest <= mState && State_WaitFinalizing >= mState");
    }
    return {};
}

SenderTransfer::SendResult SenderTransfer::sendBlocks(SecureSocket& socket, const std::string& peerPublicKey,
                                                      uint16_t sessionId, uint64_t timeBase, uint32_t budget,
                                                      double roundTripMs, bool shortWait) {
    SendResult result;
    StreamData& current = *mCurrentStream;
    WrittenBlockState& blocks = current.blockState();
    DataStream* stream = current.stream();
    // A stream whose blocks are all acknowledged is logged as an internal error, and nothing is
    // sent.
    if (blocks.areAllBlocksAcked()) {
        Q7_ERROR_DEBUG("Internal error: tried to send data on a completed stream.");
        return result;
    }
    const bool manifest = mState == State_SendingManifest;
    // Manifest blocks are always read. File blocks are read only when TransferFlag_FileData is
    // set, and are zero-filled otherwise.
    const bool readData = manifest || (mTransferFlags & TransferFlag_FileData) != 0;
    uint64_t t = now();
    // Example: a frequency of 30 needs 30,000,000 microseconds since the last checkpoint. A
    // checkpoint is never due during the manifest, when bit 0 of the read manifest's flags is set,
    // or when the frequency is 0.
    bool checkpointDue = !manifest && (mReadManifest.flags() & 1) == 0 && mCheckpointFrequencySeconds != 0 &&
                         t - mLastCheckpointTime >= uint64_t(mCheckpointFrequencySeconds) * 1'000'000;

    // When new blocks are not allowed, the iterator is asked for short-wait selection and the fill
    // stops at the first block that is not a replay.
    const bool replaysOnly = !mNewBlocksAllowed;
    WrittenBlockState::BlockIterator it = blocks.blocksToSend(t, roundTripMs, shortWait || replaysOnly);
    const size_t maxPacket = socket.maxPacketSize();
    // A packet is kept within both the socket's payload limit and the local buffer, so either
    // buffer can hold it.
    const size_t limit = std::min(packetLimit(maxPacket, socket.sendOverhead()), kPacketBufferBytes);
    // When even one full-size packet exceeds the budget, nothing is sent in this call.
    if (maxPacket > budget) return result;

    // Entries start after the fixed part, which is sized for the packet type.
    const size_t fixedPart = manifest ? ManifestPacket_EntriesOffset : FilePacket_EntriesOffset;
    const uint64_t streamSize = stream->size();
    const uint32_t blockSize = stream->blockSize();
    // Fallback buffer, used when the socket offers no send buffer of its own.
    uint8_t ownPacket[kPacketBufferBytes];
    const BlockRangeList& acked = blocks.ackedBlocks();
    uint64_t bytesSoFar = 0;
    bool first = true;
    // Worked out at the first block hashed.
    uint32_t blocksPerChecksum = 0;
    // One clock reading ends a packet's send and starts the next one's fill,
    // and one ends the fill, stamps the packet and starts its send.
    uint64_t fillStart = now();

    // Each outer pass builds and sends one packet.
    while (!it.done()) {
        // A socket in clear lets the packet be built where it waits to
        // leave: the blocks are read straight into it, with no copy after.
        uint8_t* packet = socket.nextSendBuffer();
        if (packet == nullptr) packet = ownPacket;
        size_t length = fixedPart;
        uint32_t entries = 0;
        uint32_t replays = 0;
        uint32_t dataBytes = 0;
        bool refusedNew = false;
        while (!it.done()) {
            const uint32_t block = *it;
            if (replaysOnly && !it.isReplay()) {
                refusedNew = true;
                break;
            }
            const uint32_t dataLength = blockEntryDataLength(block, streamSize, blockSize);
            // Example: with a limit of 1400 and 1000 bytes already used, an entry needing 500
            // bytes closes the packet. The iterator is not advanced, so that block starts the next
            // packet.
            if (length + BlockEntry_HeaderSize + dataLength > limit) break;
            uint8_t* entry = packet + length;
            // The block number is written into the first four bytes of the entry, least
            // significant byte first.
            for (size_t i = 0; i < 4; ++i) entry[i] = uint8_t(block >> (8 * i));
            uint8_t* data = entry + BlockEntry_HeaderSize;
            if (readData) {
                uint32_t got = dataLength;
                // DataNotReady is accepted alongside Success, and the entry goes out as read.
                const DataStream::RetVal status = stream->readBlock(block, data, &got, acked, it.isReplay());
                if (status.code != DataStream::Success && status.code != DataStream::DataNotReady) {
                    // When this error leaves mState at State_Error, the check after the fill drops
                    // the packet being built.
                    setError(stream->makeErrorMessage(status));
                    break;
                }
            } else {
                // The packet buffer still holds an earlier packet's bytes:
                // unread data goes out as zeros, never as another block's.
                std::memset(data, 0, dataLength);
            }
            // Blocks at or above mNextHashedBlock are new in order and go into their checksum
            // slot's hash once. A lower block is a resend, so it only marks its slot's group in
            // mResentGroups. Example: 64 blocks per checksum puts block 130 in slot 2.
            if (mState == State_SendingFiles && block >= mNextHashedBlock && !mBlockHashes.empty()) {
                // The slot as ackTransferCompleteChecksumIndex() gives it,
                // without working out the slot width again for every block.
                if (blocksPerChecksum == 0)
                    blocksPerChecksum = ackTransferCompleteBlocksPerChecksum(blocks.totalBlocks());
                // A width of 0 puts every block in slot 0 and avoids dividing by zero.
                const uint32_t slot = blocksPerChecksum == 0 ? 0 : block / blocksPerChecksum;
                if (slot < mBlockHashes.size()) mBlockHashes[slot].update(block, data, dataLength);
                mNextHashedBlock = block + 1;
            } else if (mState == State_SendingFiles && !mBlockHashes.empty()) {
                const uint32_t slot = ackTransferCompleteChecksumIndex(block, blocks.totalBlocks());
                if (slot < mResentGroups.size()) mResentGroups.set(slot);
            }
            length += BlockEntry_HeaderSize + dataLength;
            dataBytes += dataLength;
            ++entries;
            if (it.isReplay()) ++replays;
            ++it;
        }
        t = now();
        // Fill time counts as read time only for file blocks whose data is actually read.
        if (!manifest && (mTransferFlags & TransferFlag_FileData)) result.readMicroseconds += t - fillStart;
        if (mState == State_Error) break;

        // An empty packet is sent only as a keep-alive. That needs a replay-only pass that refused
        // a new block on the first packet, with more than kKeepAliveMicroseconds since the last
        // keep-alive.
        if (entries == 0) {
            if (!(refusedNew && first && t - mLastKeepAliveTime > kKeepAliveMicroseconds)) break;
        }
        SendHeader header;
        header.setVersion(mProtocolVersion);
        header.setPacketType(manifest ? SendPacket_Manifest : SendPacket_Files);
        const bool requestCheckpoint = checkpointDue && entries > 0;
        header.setFlag(SendFlag_CheckpointRequest, requestCheckpoint);
        header.setSessionId(sessionId);
        // The timestamp is the offset from timeBase cut to 32 bits.
        header.setTimestamp(static_cast<uint32_t>(t - timeBase));
        std::memcpy(packet, header.data(), SendHeader::kSize);
        if (manifest) {
            // For a manifest, the stream size is written as 32 bits, least significant byte first,
            // starting at byte 8 of the packet. Sizes of 4 GiB or more are truncated.
            const uint32_t size = static_cast<uint32_t>(streamSize);
            for (size_t i = 0; i < 4; ++i) packet[8 + i] = uint8_t(size >> (8 * i));
        }
        const int64_t sent = socket.send(packet, length, peerPublicKey, mMinCipher);
        // This reading closes the send time and starts the next packet's fill time.
        fillStart = now();
        result.sendMicroseconds += fillStart - t;
        if (sent < 0) {
            result.status = sent;
            // errno is kept only for a status of -1.
            if (sent == -1) result.systemError = errno;
            break;
        }
        result.bytesSent += static_cast<uint32_t>(length);
        bytesSoFar += length;
        first = false;
        // A keep-alive records its time and ends the pass.
        if (entries == 0) {
            mLastKeepAliveTime = t;
            break;
        }
        // The pending flush is tied to this packet's timestamp. Clearing checkpointDue limits the
        // request to one per due period.
        if (requestCheckpoint) {
            blocks.setPendingFlush(header.timestamp());
            mLastCheckpointTime = t;
            checkpointDue = false;
            Q7_INFO_DEBUG("Checkpoint requested.");
        }
        current.packetsSent += 1;
        current.bytesSent += length;
        current.blocksSent += entries;
        current.blocksRetransmitted += replays;
        if (mState == State_SendingFiles) result.dataBytesSent += dataBytes;
        // In a replay-only pass, sending stops when no replay is left next.
        if (replaysOnly && (it.done() || !it.isReplay())) break;
        // Example: with a budget of 10000, a maximum packet of 1400 and 8700 bytes sent, 10100 is
        // over the budget, so the pass stops.
        if (maxPacket + bytesSoFar > budget) break;
    }

    if (mState == State_SendingFiles && (mTransferFlags & TransferFlag_FileData) && !blocks.allBlocksSent() &&
        mFileManager) {
        // Prefetch is asked for only while file data is read and unsent blocks remain.
        mFileManager->prefetchNext(blocks.currBlock(), blocks.ackedBlocks());
    }
    return result;
}

SenderTransfer::SendResult SenderTransfer::sendHeaderOnly(SecureSocket& socket, const std::string& peerPublicKey,
                                                          uint16_t sessionId, uint64_t timeBase, uint8_t type) {
    SendResult result;
    SendHeader header;
    header.setVersion(mProtocolVersion);
    header.setPacketType(SendPacketType(type));
    header.setSessionId(sessionId);
    const uint64_t t = now();
    header.setTimestamp(static_cast<uint32_t>(t - timeBase));
    const int64_t sent = socket.send(header.data(), SendHeader::kSize, peerPublicKey, mMinCipher);
    // Send time is measured whether or not the send fails.
    result.sendMicroseconds = now() - t;
    if (sent < 0) {
        result.status = sent;
        if (sent == -1) result.systemError = errno;
        return result;
    }
    result.bytesSent = SendHeader::kSize;
    // The packet counts toward the current stream only when one is set.
    if (mCurrentStream) {
        mCurrentStream->packetsSent += 1;
        mCurrentStream->bytesSent += SendHeader::kSize;
    }
    return result;
}

SenderTransfer::SendResult SenderTransfer::sendCheckReady(SecureSocket& socket, const std::string& peerPublicKey,
                                                          uint16_t sessionId, uint64_t timeBase, uint32_t budget) {
    Q7_ASSERT_MSG(mState == State_WaitSendingManifest || mState == State_WaitSendingFiles ||
                      mState == State_WaitRPC || mState == State_WaitFinalizing,
                  "State_WaitSendingManifest == mState || State_WaitSendingFiles == mState || "
                  "State_WaitRPC == mState || State_WaitFinalizing == mState");
    const uint64_t t = now();
    // At most one poll goes out per kPollMicroseconds, and only when the budget exceeds
    // kHeaderOnlyBudget. The time is recorded only after a successful send, so a failed poll is
    // retried on the next call.
    if (t - mLastCheckProgressTime <= kPollMicroseconds || budget <= kHeaderOnlyBudget) return {};
    SendResult result = sendHeaderOnly(socket, peerPublicKey, sessionId, timeBase, SendPacket_CheckProgress);
    if (result.status >= 0) mLastCheckProgressTime = t;
    return result;
}

SenderTransfer::SendResult SenderTransfer::sendFinalizing(SecureSocket& socket, const std::string& peerPublicKey,
                                                          uint16_t sessionId, uint64_t timeBase, uint32_t budget) {
    Q7_ASSERT_MSG(State_Finalizing == mState, "State_Finalizing == mState");
    // Once the receiver has acknowledged finalizing, one transfer-complete packet ends the
    // transfer, whatever the send status.
    if (mFinalizeAcked) {
        if (budget <= kHeaderOnlyBudget) return {};
        SendResult result = sendHeaderOnly(socket, peerPublicKey, sessionId, timeBase, SendPacket_TransferComplete);
        // The receiver answers a repeated transfer-complete acknowledgement,
        // so a lost packet does not hold the transfer.
        setState(State_Complete);
        return result;
    }
    // The countdown skips calls between files-complete resends.
    if (mFinalizeCountdown > 0) {
        --mFinalizeCountdown;
        return {};
    }
    if (budget <= kHeaderOnlyBudget) return {};
    SendResult result = sendHeaderOnly(socket, peerPublicKey, sessionId, timeBase, SendPacket_FilesComplete);
    if (result.status >= 0) {
        // Each successful send doubles the wait, up to kMaxFinalizeInterval. Example: 4 becomes 8,
        // then 16, and so on.
        mFinalizeInterval = std::min(2 * mFinalizeInterval, kMaxFinalizeInterval);
        mFinalizeCountdown = mFinalizeInterval;
    }
    return result;
}

bool SenderTransfer::sendReadErrorPackets(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                                          uint64_t timeBase) {
    // Errors are reported only with TransferFlag_SkipFileErrors set and a file manager present.
    // The function always returns true.
    if (!(mTransferFlags & TransferFlag_SkipFileErrors) || !mFileManager) return true;
    const uint64_t t = now();
    std::vector<std::pair<uint64_t, DataStream::RetVal>> due;
    {
        // The lock is held only while the due errors are collected, and the packets go out after
        // it is released.
        std::lock_guard<Mutex> lock(mFileManager->mutex());
        for (auto& [index, error] : mFileManager->readErrors()) {
            // Each error is reported again once kPollMicroseconds have passed. The report time is
            // updated before sending, so a failed send waits a full period.
            if (t - error.lastReportUs <= kPollMicroseconds - 1) continue;
            error.lastReportUs = t;
            due.emplace_back(index, error.status);
        }
    }
    const size_t limit = std::min(packetLimit(socket.maxPacketSize(), socket.sendOverhead()), kPacketBufferBytes);
    uint8_t packet[kPacketBufferBytes];
    for (const auto& [index, status] : due) {
        SendHeader header;
        header.setVersion(mProtocolVersion);
        header.setPacketType(SendPacket_ReadError);
        header.setSessionId(sessionId);
        header.setTimestamp(static_cast<uint32_t>(t - timeBase));
        const std::string message = mFileManager->makeErrorMessage(status);
        const size_t length = encodeReadErrorPacket(packet, sizeof(packet), limit, header,
                                                    static_cast<uint32_t>(status.code), index, message.data(),
                                                    message.size());
        // An encoding of length 0 is not sent, and the send result is not checked.
        if (length > 0) socket.send(packet, length, peerPublicKey, mMinCipher);
    }
    return true;
}

bool SenderTransfer::sendWriteErrorsAck(SecureSocket& socket, const std::string& peerPublicKey, uint16_t sessionId,
                                        uint64_t timeBase) {
    if (!(mTransferFlags & TransferFlag_SkipFileErrors) || !mFileManager) return true;
    const uint64_t t = now();
    // Acknowledgements go out at most once per kPollMicroseconds.
    if (t - mLastWriteErrorsAckTime <= kPollMicroseconds - 1) return true;
    std::set<uint64_t> taken;
    {
        std::lock_guard<Mutex> lock(mFileManager->mutex());
        // The swap takes the whole pending set and leaves the manager's set empty. Indexes taken
        // here are not put back after a failed send.
        taken.swap(mFileManager->peerErrorsToAck());
    }
    if (taken.empty()) return true;
    // Coming from a std::set, the indexes are in ascending order without duplicates.
    const std::vector<uint64_t> indexes(taken.begin(), taken.end());
    const size_t limit = std::min(packetLimit(socket.maxPacketSize(), socket.sendOverhead()), kPacketBufferBytes);
    uint8_t packet[kPacketBufferBytes];
    size_t at = 0;
    while (at < indexes.size()) {
        SendHeader header;
        header.setVersion(mProtocolVersion);
        header.setPacketType(SendPacket_WriteErrorAck);
        header.setSessionId(sessionId);
        header.setTimestamp(static_cast<uint32_t>(now() - timeBase));
        size_t count = 0;
        // Each packet holds as many of the remaining indexes as fit within the limit, and count
        // reports how many went in.
        const size_t length = encodeWriteErrorAckPacket(packet, sizeof(packet), limit, header, indexes.data() + at,
                                                        indexes.size() - at, &count);
        // When none fit, the remaining indexes are left unsent.
        if (length == 0 || count == 0) break;
        const int64_t sent = socket.send(packet, length, peerPublicKey, mMinCipher);
        if (sent < 0) {
            Q7_ERROR_DEBUG("Failed to send write error ack packet: %s",
                           SecureSocket::errorString(sent, errno).c_str());
        } else {
            // The throttle time moves only on a successful send.
            mLastWriteErrorsAckTime = now();
        }
        // The position advances even after a failed send, so those indexes are not retried.
        at += count;
    }
    return true;
}

} // namespace kz
