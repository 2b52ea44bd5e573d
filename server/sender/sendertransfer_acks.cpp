// Acknowledgements: the receiver's replies as each state accepts them, block
// acknowledgements, the completion reply with its integrity digests, and the
// receiver's error replies.
#include "server/sender/sendertransfer.h"

#include "arch/Debug.h"
#include "server/s3/filemanager.h"
#include "server/transport/protocol.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace kz {

namespace {

// Reads four bytes as a little-endian value, lowest byte first: the bytes 01 02 03 04 give
// 0x04030201.
uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Little-endian like load32: the bytes 34 12 give 0x1234.
uint16_t load16(const uint8_t* p) {
    return uint16_t(p[0] | (uint16_t(p[1]) << 8));
}

// The low 32-bit half comes first in the buffer and the high half follows, matching load32's byte
// order.
uint64_t load64(const uint8_t* p) {
    return uint64_t(load32(p)) | (uint64_t(load32(p + 4)) << 32);
}

// The row comes from processAck's state table: 0 for the manifest states, 1 for the file states, 2
// for the RPC wait; any other value logs the finalize message.
void logUnknownResponse(int row, int type) {
    switch (row) {
    case 0: Q7_ERROR("Unknown response to a manifest command [%d]. Closing session.", type); break;
    case 1: Q7_ERROR("Unknown response to a file command [%d]. Closing session.", type); break;
    case 2: Q7_ERROR("Unknown response to an RPC command [%d]. Closing session.", type); break;
    default: Q7_ERROR("Unknown response to a finalize command [%d]. Closing session.", type); break;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Acknowledgements

SenderTransfer::AckResult SenderTransfer::processAck(const uint8_t* data, size_t size) {
    // The Working and block-acknowledgement paths below update counters through this pointer, so a
    // stream must be chosen before any reply is read.
    Q7_ASSERT_MSG(nullptr != mCurrentStream, "nullptr != mCurrentStream");
    AckResult result;
    // Without the version and flags bytes nothing can be classified; the default-constructed
    // result is returned.
    if (data == nullptr || size < 2) {
        Q7_ERROR("Bad packet size: %d", static_cast<int>(size));
        return result;
    }
    const uint8_t version = data[0];
    // The version is switched only when it differs and is one of the two known versions; any other
    // version byte is not rejected here and goes on to normal handling.
    if (version != mProtocolVersion && (version == ProtocolVersion_Previous || version == ProtocolVersion_Current)) {
        mProtocolVersion = version;
        Q7_WARNING("Unexpected protocol version: restarting using version %u", unsigned(version));
        result.outcome = AckOutcome_Restart;
        return result;
    }
    const uint8_t flags = data[1];
    const uint8_t type = flags & AckFlag_TypeMask;
    // These types end the transfer in every state with Failed, unlike the state table below, which
    // answers an unexpected type with Restart.
    if (type == AckPacket_CommandResponse || type == 6 || type == 7) {
        setError("Unexpected packet type.");
        result.outcome = AckOutcome_Failed;
        return result;
    }
    // Error replies are handled here, before the per-state table, so they are taken in any state.
    if (type == AckPacket_Error) {
        result.outcome = setErrorFromPacket(data, size);
        return result;
    }

    // Accepted and ignored types per state.
    int row = -1;
    bool accepted = false;
    bool ignored = false;
    // Each state group sets the log row, the types that proceed and the types that are dropped;
    // any other type falls through to the log-and-restart path below.
    switch (mState) {
    case State_SendingManifest:
    case State_WaitSendingManifest:
        row = 0;
        accepted = type == AckPacket_ManifestBlocks || type == AckPacket_Working;
        break;
    case State_SendingFiles:
    case State_WaitSendingFiles:
        row = 1;
        accepted = type == AckPacket_FileBlocks || type == AckPacket_TransferComplete || type == AckPacket_Working;
        ignored = type == AckPacket_ManifestBlocks;
        break;
    case State_WaitRPC:
        row = 2;
        accepted = type == AckPacket_TransferComplete || type == AckPacket_Working;
        ignored = type == AckPacket_ManifestBlocks;
        break;
    case State_Finalizing:
    case State_WaitFinalizing:
        row = 3;
        accepted = type == AckPacket_TransferComplete || type == AckPacket_Working;
        ignored = type == AckPacket_ManifestBlocks || type == AckPacket_FileBlocks;
        break;
    default:
        setError("Internal error: processAck called from an invalid state.");
        result.outcome = AckOutcome_Failed;
        return result;
    }
    // A dropped type, such as a late manifest acknowledgement while files are being sent, returns
    // the default result without touching the packet counters or the state.
    if (ignored) return result;
    if (!accepted) {
        logUnknownResponse(row, int(type));
        result.outcome = AckOutcome_Restart;
        return result;
    }

    // State(mState + 1) relies on each wait state's value directly following its active state, so
    // a Working reply parks SendingFiles in WaitSendingFiles and resets the progress clock.
    if (type == AckPacket_Working) {
        if (mState == State_SendingManifest || mState == State_SendingFiles || mState == State_Finalizing) {
            mLastCheckProgressTime = now();
            setState(State(mState + 1));
        }
        mCurrentStream->packetsRecv += 1;
        mCurrentStream->bytesRecv += size;
        result.outcome = AckOutcome_Working;
        return result;
    }

    // Any other accepted reply wakes a wait state back to its active state. This happens before
    // the size check below, so even a reply that is then rejected as too short wakes the state.
    if (mState == State_WaitSendingManifest || mState == State_WaitSendingFiles || mState == State_WaitFinalizing)
        setState(State(mState - 1));
    // The 16-byte header needs both a version of 6 or more and the bandwidth-cap flag: version 5
    // with the flag set still uses 12 bytes.
    const size_t headerSize = (version >= 6 && (flags & AckFlag_BandwidthCap)) ? 16 : 12;
    if (size < headerSize) {
        Q7_ERROR("Bad packet size: %d", static_cast<int>(size));
        return result;
    }
    if (type == AckPacket_TransferComplete) return processTransferComplete(data, size, headerSize);
    return processBlockAck(data, size, headerSize, type);
}

// The first manifest acknowledgement records the receiver's instance id. Once that is recorded, a
// different id is fatal. In any other manifest state, the same id resumes the transfer and a new
// id rewinds it.
bool SenderTransfer::checkReceiverInstance(uint64_t instanceId) {
    switch (mWriteManifestState) {
    case WriteManifest_Initial:
        mRecvInstanceId = instanceId;
        mWriteManifestState = WriteManifest_Acknowledged;
        return true;
    case WriteManifest_Acknowledged:
        if (instanceId == mRecvInstanceId) return true;
        Q7_ERROR("New receiver detected [%lu]->[%lu]. Closing session.", static_cast<unsigned long>(mRecvInstanceId),
                 static_cast<unsigned long>(instanceId));
        return false;
    default:
        if (instanceId == mRecvInstanceId) {
            Q7_INFO("Resuming transfer.");
            mFileStreamData.resumeCount += 1;
        } else {
            // A new receiver: the acknowledged set is replaced by the last confirmed flush. It
            // counts as a resume only if that checkpoint held blocks; otherwise the transfer
            // starts over.
            mFileStreamData.blockState().rewindAckedBlocksToLastFlush();
            mRecvInstanceId = instanceId;
            if (!mFileStreamData.blockState().ackedBlocks().empty()) {
                Q7_WARNING("Rewinding transfer to last checkpoint: new receiver detected.");
                mFileStreamData.resumeCount += 1;
            } else {
                Q7_WARNING("Restarting transfer: new receiver detected.");
            }
        }
        // Every path here ends acknowledged, so a later change of receiver id within the same
        // state is rejected by the case above.
        mWriteManifestState = WriteManifest_Acknowledged;
        return true;
    }
}

// After the header, a manifest acknowledgement carries an 8-byte receiver instance id. A file
// acknowledgement with the checkpoint flag carries a 4-byte flush id. Then both carry pairs of
// 32-bit first and last block numbers.
SenderTransfer::AckResult SenderTransfer::processBlockAck(const uint8_t* data, size_t size, size_t headerSize,
                                                          uint8_t type) {
    AckResult result;
    const uint8_t flags = data[1];
    size_t at = headerSize;
    if (type == AckPacket_ManifestBlocks) {
        if (size < at + 8) {
            Q7_ERROR("Bad packet size: %d", static_cast<int>(size));
            return result;
        }
        const uint64_t instanceId = load64(data + at);
        at += 8;
        // Only whole range pairs are allowed: with a 12-byte header, 12 + 8 + 16 = 36 bytes holds
        // two ranges, while 37 bytes is rejected.
        if ((size - at) % 8 != 0) {
            Q7_ERROR("Wrong packet size for an ack: %d", static_cast<int>(size));
            return result;
        }
        if (!checkReceiverInstance(instanceId)) {
            result.outcome = AckOutcome_Restart;
            return result;
        }
    } else if (flags & AckFlag_CheckpointConfirm) {
        if (size < at + 4) {
            Q7_ERROR("Bad packet size: %d", static_cast<int>(size));
            return result;
        }
        if ((size - at - 4) % 8 != 0) {
            Q7_ERROR("Wrong packet size for an ack: %d", static_cast<int>(size));
            return result;
        }
        // This is true only if the id matches an outstanding flush request, whose
        // acknowledged-block snapshot then becomes the flushed set.
        result.checkpointConfirmed = mCurrentStream->blockState().setPendingFlushConfirmed(load32(data + at));
        at += 4;
    } else if ((size - at) % 8 != 0) {
        Q7_ERROR("Wrong packet size for an ack: %d", static_cast<int>(size));
        return result;
    }

    StreamData& current = *mCurrentStream;
    WrittenBlockState& blocks = current.blockState();
    // When the receiver withdraws the resources flag, in-flight ranges older than the forced
    // timeout are released, so they are picked again as replays on the next pass.
    const bool allowed = (flags & AckFlag_ResourcesAvailable) != 0;
    if (mNewBlocksAllowed && !allowed) {
        mLastKeepAliveTime = now();
        blocks.forceReplays(now());
    }
    mNewBlocksAllowed = allowed;
    current.packetsRecv += 1;
    current.bytesRecv += size;
    const uint32_t n = blocks.totalBlocks();
    const uint32_t before = blocks.ackedBlockCount();
    for (; at + 8 <= size; at += 8) {
        const uint32_t first = load32(data + at);
        const uint32_t last = load32(data + at + 4);
        // Each range is checked on its own. With n = 10, [3,9] is applied, while [8,10] or [5,4]
        // is logged and skipped; the other ranges of the packet are still applied.
        if (first < n && last >= first && last < n) {
            blocks.setBlockRangeAcked(BlockRange(first, last));
        } else {
            Q7_ERROR("Got bad ack [%u,%u]", first, last);
        }
    }
    const uint32_t newlyAcked = blocks.ackedBlockCount() - before;

    // Only while files are sent are newly acknowledged blocks reported to the caller and passed on
    // to the file manager.
    if (mState == State_SendingFiles) {
        result.blocksAcked = newlyAcked;
        if (newlyAcked > 0 && mFileManager) mFileManager->setBlocksRead(blocks.ackedBlocks());
    } else if (mState == State_SendingManifest && blocks.areAllBlocksAcked()) {
        mNextHashedBlock = 0;
        mCurrentStream = &mFileStreamData;
        mChecksumGroupsMatched.reset();
        mResentGroups.reset();
        mBlockHashes.assign(ackTransferCompleteChecksumCount(mFileStreamData.blockState().totalBlocks()),
                            BlockStreamHash());
        if (mReadManifest.type() == 1) {
            // The progress clock is set back by one poll interval.
            mLastCheckProgressTime = now() - kPollMicroseconds;
            setState(State_WaitRPC);
        } else {
            // New blocks may be sent at once only when there is no file data or the total size is
            // zero. The keep-alive clock is set back by a full interval.
            mNewBlocksAllowed = mReadManifest.fileDataList().empty() || mReadManifest.size() == 0;
            mLastKeepAliveTime = now() - kKeepAliveMicroseconds;
            setState(State_SendingFiles);
        }
    }
    // Finalizing starts once every file block is acknowledged, unless file errors are being
    // skipped and read errors are still recorded.
    if (mState == State_SendingFiles && mFileStreamData.blockState().areAllBlocksAcked() &&
        (!(mTransferFlags & TransferFlag_SkipFileErrors) || !readErrorsRecorded())) {
        setFinalizing();
    }
    result.outcome = AckOutcome_Processed;
    return result;
}

SenderTransfer::AckResult SenderTransfer::processTransferComplete(const uint8_t* data, size_t size,
                                                                  size_t headerSize) {
    AckResult result;
    StreamData& current = *mCurrentStream;
    WrittenBlockState& blocks = current.blockState();
    const uint32_t n = blocks.totalBlocks();
    current.packetsRecv += 1;
    current.bytesRecv += size;
    // processAck has already turned WaitFinalizing back into Finalizing, so a reply in either
    // finalize state counts as sender initiated. A reply in SendingFiles or WaitRPC counts as
    // receiver initiated.
    const bool senderInitiated = mState == State_Finalizing;
    if (senderInitiated) {
        blocks.setAllBlocksFlushed();
    } else {
        // A receiver may declare completion only after every block has gone out at least once.
        if (current.blocksSent < n || !blocks.allBlocksSent()) {
            Q7_ERROR("Unsolicited transfer complete message received before transfer was fully sent.");
            result.outcome = AckOutcome_Restart;
            return result;
        }
        // Completion is held back while skipped read errors are still unacknowledged; the default
        // result is returned.
        if ((mTransferFlags & TransferFlag_SkipFileErrors) && readErrorsRecorded()) return result;
        const uint32_t before = blocks.ackedBlockCount();
        blocks.setAllBlocksAcked();
        setFinalizing();
        blocks.setAllBlocksFlushed();
        // This is the count of blocks this reply newly covers: with n = 100 and 90 already
        // acknowledged, it reports 10.
        result.blocksAcked = n - before;
    }

    const char* suffix = ": integrity check passed";
    if ((mReadManifest.flags() & 4) && size >= headerSize + 1 && data[headerSize] == 0) {
        const size_t m = mBlockHashes.size();
        Q7_ASSERT_MSG(mBlockHashes.size() <= AckTransferComplete_MaxChecksums,
                      "mBlockHashes.size() <= AckTransferComplete_MaxChecksums");
        // The acknowledgement in parts, for paths too narrow for the whole
        // form: the group index, then digests from that group on.
        const size_t partBytes = size >= headerSize + 2 ? size - headerSize - 2 : 0;
        const size_t firstGroup = size >= headerSize + 2 ? data[headerSize + 1] : 0;
        // There are two forms. The whole form has one flag byte followed by m 4-byte digests. A
        // part form has a flag byte, a group index byte, and digests from that group on. With m =
        // 8 and a 12-byte header, the whole form is 45 bytes; 26 bytes starting at group 5 carries
        // three digests and is a valid part, since 5 + 3 <= 8.
        const bool part = size != headerSize + 1 + 4 * m && partBytes >= 4 && partBytes % 4 == 0 &&
                          firstGroup + partBytes / 4 <= m;
        // Compares count digests of the reply, from group first on, with the
        // blocks' own and names every range that differs; the groups of a
        // part that match are remembered until every part has come.
        auto digestsMatch = [&](const uint8_t* digests, size_t first, size_t count, bool remember) {
            // Group i covers blocks i*b to (i+1)*b - 1, clipped to the last block: with n = 10 and
            // b = 4, group 2 covers blocks 8 and 9.
            const uint32_t b = ackTransferCompleteBlocksPerChecksum(n);
            bool corrupted = false;
            for (size_t i = first; i < first + count; ++i) {
                const uint64_t firstBlock = uint64_t(i) * b;
                const uint64_t lastBlock = std::min<uint64_t>((uint64_t(i) + 1) * b - 1, n == 0 ? 0 : n - 1);
                bool matched = load32(digests + 4 * (i - first)) == mBlockHashes[i].digest();
                // A mismatch is accepted only for a group that was sent again and that holds
                // blocks of a skipped file.
                if (!matched && mResentGroups.test(i) && blocksHoldSkippedFile(firstBlock, lastBlock)) {
                    Q7_INFO_DEBUG("Integrity check: block range [%u-%u] not compared: blocks of a skipped file in it "
                                  "were sent again.",
                                  static_cast<unsigned>(firstBlock), static_cast<unsigned>(lastBlock));
                    matched = true;
                }
                if (matched) {
                    if (remember) mChecksumGroupsMatched.set(i);
                    continue;
                }
                Q7_ERROR("Integrity check failure: block range [%u-%u] has an incorrect checksum.",
                         static_cast<unsigned>(firstBlock), static_cast<unsigned>(lastBlock));
                corrupted = true;
            }
            // Every differing group is logged before the transfer fails, not just the first one.
            if (corrupted) setError("Transfer data was corrupted.");
            return !corrupted;
        };
        if (part) {
            if (!digestsMatch(data + headerSize + 2, firstGroup, partBytes / 4, true)) {
                result.outcome = AckOutcome_Failed;
                return result;
            }
            // The other parts come in the same reply, or with the next one.
            if (mChecksumGroupsMatched.count() < m) {
                result.outcome = AckOutcome_Processed;
                return result;
            }
            if (current.resumeCount != 0)
                suffix = ": integrity check passed (partial checksum since the transfer was resumed)";
        } else if (size == headerSize + 1 + 4 * m) {
            if (!digestsMatch(data + headerSize + 1, 0, m, false)) {
                result.outcome = AckOutcome_Failed;
                return result;
            }
            if (current.resumeCount != 0)
                suffix = ": integrity check passed (partial checksum since the transfer was resumed)";
        } else {
            // A size that fits neither form skips the digest check, but the transfer is still
            // marked complete.
            suffix = ": ignoring integrity checksums since incompatible data was received";
        }
    }
    // The transfer is marked as acknowledged complete, whether it passed the digest check or never
    // ran it.
    mFinalizeAcked = true;
    Q7_INFO_DEBUG("Transfer complete %s%s", senderInitiated ? "(sender initiated)" : "(receiver initiated)", suffix);
    result.outcome = AckOutcome_Processed;
    return result;
}

// The layout is: code at byte 4, flags at byte 5, a 16-bit text length at byte 6, a 64-bit file
// index at byte 8, then the text.
SenderTransfer::AckOutcome SenderTransfer::setErrorFromPacket(const uint8_t* data, size_t size) {
    if (data == nullptr || size < ErrorReply_TextOffset) {
        Q7_ERROR("Bad packet size: %d", static_cast<int>(size));
        return AckOutcome_Ignored;
    }
    const uint8_t code = data[4];
    const uint8_t errorFlags = data[5];
    const uint16_t length = load16(data + 6);
    const uint64_t fileIndex = load64(data + 8);
    // A session error restarts at once, before the length is checked.
    if (code == AckError_Session) return AckOutcome_Restart;
    if (code == AckError_NotResumable) {
        Q7_WARNING("Resetting transfer since resuming is not supported.");
        // Resume state is dropped but the block count is kept, so the restarted transfer sends
        // every block again.
        mFileStreamData.blockState().clear(mFileStreamData.blockState().totalBlocks());
        return AckOutcome_Restart;
    }
    if (code == AckError_UnsupportedVersion && data[0] == mProtocolVersion) {
        Q7_WARNING("Ack header version error. Ignore.");
        return AckOutcome_Ignored;
    }
    // The length must account for every byte: a length of 20 needs exactly ErrorReply_TextOffset +
    // 20 bytes.
    if (size != ErrorReply_TextOffset + size_t(length)) {
        Q7_WARNING("Ack message size error. Ignore.");
        return AckOutcome_Ignored;
    }
    const uint8_t* body = data + ErrorReply_TextOffset;
    const std::string message(reinterpret_cast<const char*>(body), length);
    std::string text = ackErrorToString(code);
    const bool skipping = (mTransferFlags & TransferFlag_SkipFileErrors) != 0;

    if (fileIndex == AckFileIndex_WholeTransfer) {
        // When skipping, the body is a list of 64-bit ids, each removed from the recorded read
        // errors under the file manager's lock. With a length of 20, two ids are read and the last
        // 4 bytes are ignored.
        if (skipping && errorFlags == AckErrorFlag_ReadErrorAck) {
            if (mFileManager) {
                std::lock_guard<Mutex> lock(mFileManager->mutex());
                for (size_t i = 0; i + 8 <= length; i += 8) mFileManager->readErrors().erase(load64(body + i));
            }
            return AckOutcome_Ignored;
        }
        if (!message.empty()) text += ": " + message;
        setError(text);
        return AckOutcome_Failed;
    }

    // When skipping file errors, a write error on one file marks that file's error word and queues
    // it for acknowledgement, and the transfer goes on.
    if (skipping && errorFlags == AckErrorFlag_FileWriteError) {
        if (mFileManager) {
            std::lock_guard<Mutex> lock(mFileManager->mutex());
            std::vector<int32_t>& words = mFileManager->fileErrorList();
            // An index from the network that names no file of this
            // sub-transfer would write outside the list: it is dropped.
            if (fileIndex < words.size()) {
                if (code == AckError_DestinationIO) words[fileIndex] |= FileManager::FileUnwritable;
                else if (code == AckError_IncompatibleDestination) words[fileIndex] |= FileManager::FileChangedWhileWritten;
                mFileManager->peerErrorsToAck().insert(fileIndex);
            }
        }
        return AckOutcome_Ignored;
    }
    if (!message.empty()) text += ": " + message;
    // The file's user path is added to the message only when the index names a file in the write
    // manifest.
    if (const SandboxPath* path = mWriteManifest.pathFromIndex(fileIndex)) {
        text += " (file: ";
        if (data[1] & 0x08) text += "<prefix>";
        text += path->userPath.string() + ")";
    }
    setError(text);
    return AckOutcome_Failed;
}

} // namespace kz
