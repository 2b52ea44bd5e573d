// The receiving transfer's life on the receive thread: construction, the
// packets of its session, block processing, write results, completion,
// states, errors, the timer and the session take-over.
#include "server/receiver/receivertransfer.h"

#include "server/receiver/createfilestask.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/receiver/receiversource.h"
#include "server/runtime/audit.h"

#include "arch/Debug.h"
#include "arch/LogPrefix.h"

#include <algorithm>
#include <cstring>

namespace kz {

namespace {

uint32_t loadU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t loadU64(const uint8_t* p) {
    return uint64_t(loadU32(p)) | (uint64_t(loadU32(p + 4)) << 32);
}

} // namespace

const char* ReceiverTransfer::StateToStr(uint32_t state) {
    switch (state) {
    case State_Inactive: return "Recv.Inactive";
    case State_Active: return "Recv.Active";
    case State_Error: return "Recv.Error";
    case State_Complete: return "Recv.Complete";
    case State_Preempted: return "Recv.Preempted";
    case State_Suspended: return "Recv.Suspended";
    case State_Cancelled: return "Recv.Cancelled";
    case State_Deleted: return "Recv.Deleted";
    default: return "Recv.Unknown";
    }
}

ReceiverTransfer::ReceiverTransfer(const ReceiverTransferId& id, ReceiverFileWriter* fileWriter,
                                   CreateFilesSyncManager* syncManager, RequestProcessor* processor,
                                   ReceiverLifetimeManager* lifetimeManager, S3Manager* s3Manager,
                                   ReceiverSource* source, ReceiverStaging* staging, ReceiverRPC* rpc,
                                   uint64_t instanceId, bool authRequired, AuthLocal authLocal, AuthToken authToken,
                                   const Clock& clock)
    : mClock(&clock),
      mInstanceId(instanceId),
      mAuthRequired(authRequired),
      mAuthLocal(std::move(authLocal)),
      mAuthToken(std::move(authToken)),
      mId(id),
      mIdString(id.toString()),
      mManifest(std::make_shared<Manifest>()),
      mFileManager(std::make_unique<ReceiverFileManager>(id, fileWriter, syncManager, lifetimeManager, s3Manager)),
      mStaging(staging),
      mRPC(rpc),
      mProcessor(processor),
      mSource(source) {
    Q7_ASSERT_MSG(nullptr != mSource, "nullptr != mSource");
    // A resume reopens in place the files that hold blocks this receiver
    // instance already has.
    mFileManager->createFilesTask()->setReceiverInstanceId(mInstanceId);
    if (fileWriter) mFileManager->setUploadEndedWake([fileWriter] { fileWriter->wakeReceiver(); });
    mSource->clearUnknownSessionError(id.sessionId);
    const uint64_t t = now();
    mLastReplyTime = mLastPacketTime = mLastErrorTime = t;
    mLastDataTime = mTickTime = t;
    mSource->transferAdded(State_Inactive);
}

ReceiverTransfer::~ReceiverTransfer() {
    mSource->transferRemoved(mState);
    // The stream first: its writer may still hold a checkpoint that points
    // at this transfer's mutex and counters.
    mFileManager.reset();
}

bool ReceiverTransfer::init(uint32_t manifestSize) {
    return mManifestStream.initFromSize(manifestSize);
}

std::string ReceiverTransfer::cancelToken() const {
    return mMode == ManifestMode ? std::string() : mManifest->cancelToken();
}

boost::intrusive_ptr<User> ReceiverTransfer::transferUser() const {
    return mMode == ManifestMode ? nullptr : mManifest->getUser();
}

std::string ReceiverTransfer::senderUser() const {
    return mMode == ManifestMode ? std::string() : mManifest->getSenderUser();
}

std::string ReceiverTransfer::senderToken() const {
    return mMode == ManifestMode ? std::string() : mManifest->getSenderToken();
}

uint64_t ReceiverTransfer::timestamp() const {
    return mMode == ManifestMode ? 0 : mManifest->getTimestamp();
}

uint32_t ReceiverTransfer::fileBlockCount() const {
    return mFileManager->blockCount();
}

// ---- Dispatch -------------------------------------------------------------

ReceiverTransfer::Validation ReceiverTransfer::validateTransfer(const SendHeader& header, uint32_t manifestSize) {
    if (mState == State_Error) {
        setError(mErrorCode, mErrorMessage, mErrorFileIndex);
        return Validate_SendError;
    }
    if (mState == State_Complete || mState == State_Preempted) return Validate_Ignore;
    if (header.packetType() != SendPacket_Manifest) return Validate_Process;
    if (mState == State_Active) {
        if (mMode != ManifestMode) return Validate_Ignore;
        if (manifestSize == mManifestStream.size()) return Validate_Process;
        LogPrefix prefix(mIdString);
        Q7_ERROR("Session error: Inconsistent manifest.");
        setError(AckError_Session, "");
        return Validate_SendError;
    }
    if (mState == State_Suspended || mState == State_Cancelled || mState == State_Deleted) {
        Q7_DEBUG_ASSERT(State_Inactive == mState);
    }
    if (mMode != ManifestMode || manifestSize != mManifestStream.size() || mCancelFlag == SimpleCommand_Delete)
        return Validate_Replace;
    return Validate_Process;
}

ReceiverTransfer::PacketResult ReceiverTransfer::processPacket(uint64_t now, const SendHeader& header,
                                                               const uint8_t* body, size_t length,
                                                               SecureSocket& socket,
                                                               const SecureSocket::CipherData& cipherData) {
    LogPrefix prefix(mIdString);
    Q7_DEBUG_ASSERT(State_Error != mState && State_Complete != mState && State_Preempted != mState);
    mVersion = header.version();
    mCipherData = cipherData;
    switch (header.packetType()) {
    case SendPacket_Manifest: return processManifestPacket(now, header, body, length, socket);
    case SendPacket_Files: return processFilePacket(now, header, body, length, socket);
    case SendPacket_FilesComplete: return processFilesComplete(now, socket);
    case SendPacket_TransferComplete: return processTransferComplete(now);
    case SendPacket_CheckProgress: return processCheckProgress(now);
    case SendPacket_ReadError: return processReadError(now, body, length, socket);
    case SendPacket_WriteErrorAck: return processWriteErrorAck(now, body, length, socket);
    case SendPacket_Command:
    default: return Packet_Ignore;
    }
}

ReceiverTransfer::PacketResult ReceiverTransfer::processManifestPacket(uint64_t now, const SendHeader& header,
                                                                       const uint8_t* body, size_t length,
                                                                       SecureSocket& socket) {
    if (mMode != ManifestMode) {
        Q7_ERROR("Session error: Unexpected manifest packet.");
        setError(AckError_Session, "");
        return Packet_SendError;
    }
    // The body opens with the announced stream size, which the dispatch
    // has checked; the entries follow.
    constexpr size_t kSizeField = ManifestPacket_EntriesOffset - SendHeader::kSize;
    if (length < kSizeField) return Packet_Bad;
    const bool wasComplete = mManifestStream.dataComplete();
    const bool firstBlocks = mBlocksReceived == 0;
    const PacketResult result =
        processBlocks(now, header, body + kSizeField, length - kSizeField, mManifestStream);
    // The completed stream is acknowledged at once; so are the first blocks
    // of a session, because its sender's rate controller sends at its
    // start-phase crawl until it first hears from this side, and a manifest
    // of many packets would otherwise wait for the periodic reply a second
    // later.
    if (result == Packet_Done && !wasComplete &&
        (mManifestStream.dataComplete() || (firstBlocks && mBlocksReceived > 0)))
        sendAcks(socket);
    return result;
}

ReceiverTransfer::PacketResult ReceiverTransfer::processBlocks(uint64_t now, const SendHeader& header,
                                                               const uint8_t* data, size_t length,
                                                               DataStream& stream) {
    const bool fileMode = mMode == FileMode && &stream == mFileManager.get();
    const uint32_t flags = fileMode ? mManifest->flags() : 0;
    const bool storeData = !(fileMode && (flags & 0x1));
    const bool checkpoint = fileMode && header.hasFlag(SendFlag_CheckpointRequest) && !(flags & 0x2);
    const bool checksums = fileMode && (flags & 0x4) && !mBlockHashes.empty();
    const uint32_t blockCount = stream.blockCount();
    const uint32_t blocksPerChecksum = checksums ? ackTransferCompleteBlocksPerChecksum(blockCount) : 0;

    DataStream::RetVal last;
    bool hadEntries = false;
    BlockEntryReader reader(data, length, 0, stream.size(), stream.blockSize());
    for (;;) {
        uint32_t block = 0;
        const uint8_t* blockData = nullptr;
        uint32_t blockLength = 0;
        const BlockEntryReader::Status status = reader.next(&block, &blockData, &blockLength);
        if (status == BlockEntryReader::End) break;
        if (status == BlockEntryReader::BadFormat) {
            Q7_ERROR("Badly formatted file block packet.");
            return Packet_Bad;
        }
        if (status == BlockEntryReader::InvalidBlock) {
            Q7_ERROR("Invalid block number %u.", reader.badBlock());
            return Packet_Bad;
        }
        if (status == BlockEntryReader::ShortEntry) {
            Q7_ERROR("Bad packet size; block needs %u bytes, only %u transferred.", reader.needed(),
                     reader.available());
            return Packet_Bad;
        }
        setState(State_Active);
        if (mState == State_Error) return Packet_SendError;
        mLastPacketTime = now;
        hadEntries = true;
        if (mNewRanges.hasBlock(block) || mAckedRanges.hasBlock(block)) {
            ++mRepeatedBlocks;
            continue;
        }
        if (storeData) {
            last = stream.writeBlock(block, blockData);
            if (last.code != DataStream::Success) break;
        }
        if (checksums) {
            // The group size is worked out once per packet; the index is
            // what ackTransferCompleteChecksumIndex gives.
            const uint32_t group = blocksPerChecksum == 0 ? 0 : block / blocksPerChecksum;
            mBlockHashes[group].update(block, blockData, blockLength);
        }
        ++mBlocksReceived;
        mNewRanges.addRange(block, block);
    }
    if (mNewRanges.getRanges().size() >= kReconcileRanges) reconcileAckedBlocks();
    if (length != 0) mLastPacketTime = now;
    mLastDataTime = now;
    // The request belongs to the packet, not to its blocks: the sender puts
    // it on the first packet of a pass, which on a lossy path is mostly
    // resent blocks, and those may all have arrived already. Asked after the
    // packet's blocks are written, so the flush covers them too; a block
    // that is only put off (the sender sends it again) does not stop it.
    const PacketResult result = handleWriteErrors(last);
    if (checkpoint && hadEntries && (result == Packet_Done || result == Packet_Ignore)) {
        const uint32_t id = header.timestamp();
        uint32_t flushed = 0;
        {
            std::lock_guard<Mutex> lock(mCheckpointMutex);
            flushed = mCheckpointId;
        }
        // A request repeated on later packets, while its flush is still
        // running or after it completed, is not flushed again.
        if (flushed != id && !(mCheckpointRequested && mCheckpointRequestedId == id)) {
            Q7_INFO_DEBUG("Flushing checkpoint data.");
            mCheckpointRequested = true;
            mCheckpointRequestedId = id;
            mFileManager->asyncFlushData(id, &mCheckpointMutex, &mCheckpointConfirmations, &mCheckpointId);
        }
    }
    return result;
}

ReceiverTransfer::PacketResult ReceiverTransfer::handleWriteErrors(const DataStream::RetVal& retVal) {
    AckError code = AckError_Internal;
    switch (retVal.code) {
    case DataStream::Success: return Packet_Done;
    case DataStream::FileCreationPending:
    case DataStream::CacheFileFull: ++mIgnoredBlocks; return Packet_Ignore;
    case DataStream::NoUserPermissions: code = AckError_Impersonation; break;
    case DataStream::FileChanged: code = AckError_IncompatibleDestination; break;
    case DataStream::FileIOError: code = AckError_DestinationIO; break;
    case DataStream::NoResources: code = AckError_Resources; break;
    default: code = AckError_Internal; break;
    }
    setError(code, retVal.message.empty() ? DataStream::errorToMesssage(retVal.code) : retVal.message,
             retVal.fileIndex);
    return Packet_SendError;
}

ReceiverTransfer::PacketResult ReceiverTransfer::ignoreWhileWaiting(uint64_t now) {
    // Not wanted now, but it shows the sender is there: a stopped session
    // comes back to life.
    if (mState == State_Inactive) {
        setState(State_Active);
        if (mState == State_Error) return Packet_SendError;
        mLastPacketTime = now;
    }
    return Packet_Ignore;
}

ReceiverTransfer::PacketResult ReceiverTransfer::processFilePacket(uint64_t now, const SendHeader& header,
                                                                   const uint8_t* body, size_t length,
                                                                   SecureSocket& socket) {
    switch (mMode) {
    case WaitFilesMode:
    case CompleteMode:
        return ignoreWhileWaiting(now);
    case ManifestMode: {
        const PacketResult result = processManifest(now);
        if (result != Packet_Done) return result;
        // A resume holding every block waits for the files: it takes over
        // older sessions like any other.
        return mMode == FileMode || mMode == WaitFilesMode ? Packet_Merge : Packet_Done;
    }
    case FileMode: {
        if (length == 0 && mState == State_Inactive && mFileManager->resourcesAvailable()) {
            setState(State_Active);
            if (mState == State_Error) return Packet_SendError;
            mLastPacketTime = now;
        }
        const PacketResult result = processBlocks(now, header, body, length, *mFileManager);
        if (result != Packet_Done) return result;
        if (mBlocksReceived == fileBlockCount()) {
            if (setTransferComplete(now) == Packet_Done) sendAcks(socket);
        }
        return Packet_Done;
    }
    case RPCMode:
    default:
        Q7_ERROR("Session error: Unexpected file block packet.");
        setError(AckError_Session, "");
        return Packet_SendError;
    }
}

ReceiverTransfer::PacketResult ReceiverTransfer::processFilesComplete(uint64_t now, SecureSocket& socket) {
    switch (mMode) {
    case WaitFilesMode:
    case CompleteMode:
        return ignoreWhileWaiting(now);
    case ManifestMode: {
        const PacketResult result = processManifest(now);
        if (result != Packet_Done) return result;
        // Taken into file mode by this packet: merged like a file packet,
        // then handed over again to complete the files.
        return mMode == FileMode || mMode == WaitFilesMode ? Packet_Merge : Packet_Done;
    }
    case FileMode: {
        const PacketResult result = setTransferComplete(now);
        if (result != Packet_Done) return result;
        mLastDataTime = now;
        sendAcks(socket);
        return Packet_Done;
    }
    case RPCMode:
    default:
        Q7_ERROR("Session error: Files complete message received unexpectedly.");
        setError(AckError_Session, "");
        return Packet_SendError;
    }
}

ReceiverTransfer::PacketResult ReceiverTransfer::processCheckProgress(uint64_t now) {
    switch (mMode) {
    case FileMode:
    case CompleteMode:
        return ignoreWhileWaiting(now);
    case ManifestMode: {
        const PacketResult result = processManifest(now);
        if (result != Packet_Done) return result;
        break;
    }
    case WaitFilesMode:
    case RPCMode: break;
    default:
        Q7_ERROR("Session error: Unexpected progress check packet.");
        setError(AckError_Session, "");
        return Packet_SendError;
    }
    setState(State_Active);
    if (mState == State_Error) return Packet_SendError;
    mLastDataTime = mLastPacketTime = now;
    return Packet_Done;
}

ReceiverTransfer::PacketResult ReceiverTransfer::processTransferComplete(uint64_t now) {
    if (mMode != CompleteMode) {
        Q7_ERROR("Session error: Transfer complete message received unexpectedly.");
        setError(AckError_Session, "");
        return Packet_SendError;
    }
    Q7_INFO("Transfer complete.");
    mTransferInfo.endTime = mClock->wallUs() - mClock->nowUs() + now;
    {
        // The record reports the files as they ended: one that could not be
        // put in place carries its error bit, not only what the manifest
        // said at the start.
        std::lock_guard<Mutex> lock(mFileManager->mutex());
        const auto& words = mFileManager->fileErrorList();
        mTransferInfo.fileErrors.assign(words.begin(), words.end());
    }
    setState(State_Complete);
    // The sub-transfer that completes the transfer is the one after which
    // every file is under its final name: with part files that is the
    // completion sub-transfer, which moves them, even for a single set.
    if (mManifest->isFinalTransfer()) {
        Q7_INFO_DEBUG("Last Sub-transfer complete.");
        return Packet_TransferComplete;
    }
    return Packet_Done;
}

ReceiverTransfer::PacketResult ReceiverTransfer::processReadError(uint64_t now, const uint8_t* body, size_t length,
                                                                  SecureSocket& socket) {
    if (!mFileManager->skipFilesWithErrors()) return Packet_Ignore;
    // u32 L, u32 stream error, u64 file index, text; L counts what follows it.
    if (length < 16 || loadU32(body) + uint64_t(4) != length) return Packet_Ignore;
    const uint32_t code = loadU32(body + 4);
    const uint64_t index = loadU64(body + 8);
    {
        std::lock_guard<Mutex> lock(mFileManager->mutex());
        auto& errors = mFileManager->fileErrorList();
        // An index at or past the file count names no file: ignored like a
        // packet of the wrong length.
        if (index >= errors.size()) return Packet_Ignore;
        if (code == DataStream::FileIOError) errors[index] |= FileManager::FileUnreadable;
        if (code == DataStream::FileChanged) errors[index] |= FileManager::FileChangedWhileRead;
        mFileManager->peerErrorsToAck().insert(index);
    }
    if (mMode == CompleteMode) {
        mLastDataTime = now;
        sendTransferCompletePacket(socket);
    }
    return Packet_Ignore;
}

ReceiverTransfer::PacketResult ReceiverTransfer::processWriteErrorAck(uint64_t now, const uint8_t* body,
                                                                      size_t length, SecureSocket& socket) {
    if (!mFileManager->skipFilesWithErrors()) return Packet_Ignore;
    if (length < 4 || loadU32(body) + uint64_t(4) != length) return Packet_Ignore;
    const size_t count = loadU32(body) / 8;
    bool nonePending = false;
    {
        std::lock_guard<Mutex> lock(mFileManager->mutex());
        auto& pending = mFileManager->writeErrors();
        for (size_t i = 0; i < count; ++i) pending.erase(loadU64(body + 4 + 8 * i));
        nonePending = pending.empty();
    }
    if (mMode == WaitFilesMode && nonePending) {
        const PacketResult result = setTransferComplete(now);
        if (result != Packet_Done) return result;
        mLastDataTime = now;
        sendAcks(socket);
    }
    return Packet_Ignore;
}

// ---- Completion -----------------------------------------------------------

ReceiverTransfer::PacketResult ReceiverTransfer::setTransferComplete(uint64_t now) {
    Q7_DEBUG_ASSERT(FileMode == mMode || RPCMode == mMode || WaitFilesMode == mMode);
    mLastPacketTime = now;
    if (mMode == FileMode) {
        mBlocksReceived = fileBlockCount();
        mNewRanges.clearElements();
        mAckedRanges.clear();
        if (mBlocksReceived != 0) mAckedRanges.addRange(0, mBlocksReceived - 1);
    }
    const uint32_t flags = mManifest->flags();
    bool complete = false;
    // Nothing of this transfer moves into place while an older session it
    // took over may still write blocks this one counts as received.
    int settled = 1;
    if (mMode != RPCMode) {
        if (mDeferCompletionOnce) {
            mDeferCompletionOnce = false;
            settled = 0;
        } else {
            settled = settlePredecessors();
            if (settled < 0) return Packet_SendError;
        }
    }
    if (settled == 0) {
        // Waits with the file operations.
    } else if (mMode == RPCMode || (flags & 0x1)) {
        complete = true;
    } else {
        // The stream refuses while lines handed to the write cache are not
        // yet on disk, which is the normal case right after the last block:
        // that is a wait, not a fault, unless a write has failed.
        const bool unlatched = mFileManager->markFilesTransferred();
        if (!unlatched) {
            DataStream::RetVal status;
            mFileManager->getAsyncError(status);
            if (status.code != DataStream::Success) return handleWriteErrors(status);
        }
        const bool finished = mFileManager->isFinished();
        if (!((flags & 0x8) && !finished)) {
            const DataStream::RetVal ended = mFileManager->finish();
            // An upload into a bucket still running: waited for with the
            // file operations, polled, not on this thread.
            if (ended.code != DataStream::FileCreationPending) {
                const PacketResult result = handleWriteErrors(ended);
                if (result != Packet_Done) return result;
                if (mFileManager->skipFilesWithErrors()) {
                    std::lock_guard<Mutex> lock(mFileManager->mutex());
                    complete = mFileManager->writeErrors().empty();
                } else {
                    complete = finished;
                }
            }
        }
    }
    if (complete) {
        Q7_INFO("Transfer complete: %lu repeated blocks. %lu ignored blocks.", (unsigned long)mRepeatedBlocks,
                (unsigned long)mIgnoredBlocks);
        if ((flags & 0x4) && !mBlockHashes.empty() && q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG)) {
            std::string digests;
            char text[16];
            for (const BlockStreamHash& hash : mBlockHashes) {
                std::snprintf(text, sizeof text, "[%8.8x]", hash.digest());
                digests += text;
            }
            Q7_INFO_DEBUG("Transfer checksum: %s", digests.c_str());
        }
        mMode = CompleteMode;
        setState(State_Active);
        return mState == State_Error ? Packet_SendError : Packet_Done;
    }
    if (mMode == WaitFilesMode) return Packet_Done;
    Q7_INFO("Transfer data complete. Waiting for file operations to complete.");
    mMode = WaitFilesMode;
    setState(State_Active);
    return mState == State_Error ? Packet_SendError : Packet_Done;
}

// ---- State, errors, take-over ---------------------------------------------

void ReceiverTransfer::setState(State state) {
    if (state == mState) return;
    mSource->transferStateChanged(mState, state);
    mState = state;
    switch (state) {
    case State_Active:
        mLastReplyTime = now();
        if (!mFileManager->resumeTasks()) setError(AckError_NotResumable, kNotResumable);
        break;
    case State_Error:
    case State_Cancelled:
        audit::recvTransferError(mErrorMessage.empty() ? ackErrorToString(mErrorCode) : mErrorMessage);
        mFileManager->abortTasks();
        break;
    case State_Complete: audit::recvTransferComplete(); break;
    case State_Preempted: mFileManager->closeResources(); break;
    case State_Inactive:
    case State_Suspended:
    case State_Deleted:
        if (!mErrorMessage.empty()) audit::recvTransferError(mErrorMessage);
        mFileManager->suspendTasks();
        break;
    }
}

void ReceiverTransfer::setError(AckError code, const std::string& message, uint64_t fileIndex) {
    const uint64_t t = now();
    mLastPacketTime = t;
    if (mState == State_Error) {
        if (t - mLastErrorTime > 1'000'000) {
            mLastErrorTime = t;
            mErrorPending = true;
        }
        return;
    }
    if (mState == State_Cancelled) return;
    mErrorCode = code;
    mErrorMessage = message;
    mErrorFileIndex = fileIndex;
    mLastErrorTime = t;
    mErrorPending = true;
    setState(State_Error);
}

bool ReceiverTransfer::getLastError(Error* out) {
    if (!mErrorPending) return false;
    mErrorPending = false;
    if (out) {
        out->code = mErrorCode;
        out->message = mErrorMessage;
        out->fileIndex = mErrorFileIndex;
    }
    return true;
}

bool ReceiverTransfer::preemptMatchingTransfer(ReceiverTransfer& other) {
    // Sessions in their data phase: receiving blocks, or holding all of them
    // while the file operations finish.
    auto dataPhase = [](Mode mode) { return mode == FileMode || mode == WaitFilesMode; };
    if (!dataPhase(mMode) || !dataPhase(other.mMode) || mTransferKey.empty() ||
        !(mTransferKey == other.mTransferKey))
        return true;
    // Only a session of the same transfer takes over: every set and resume
    // of a transfer carries its secret cancel token, which a guessed
    // transfer id does not give.
    if (mManifest->cancelToken() != other.mManifest->cancelToken()) return true;
    LogPrefix prefix(mIdString);
    Q7_INFO_DEBUG("Pre-empting existing transfer.");
    addPredecessor(other);
    if (other.mState == State_Active) {
        other.setState(State_Preempted);
        return true;
    }
    // A suspended session is stopped as an inactive one is (both suspended
    // their tasks); kept, it would hold its suspended upload, and with it a
    // multipart upload in the bucket, for as long as the receiver runs.
    if (other.mState == State_Inactive || other.mState == State_Suspended) {
        // Removing it would abort the lines it still holds: it stays,
        // pre-empted, until they are written.
        const auto& writer = other.mFileManager->writerInstance();
        if (writer && writer->pendingLines() != 0) {
            other.setState(State_Preempted);
            return true;
        }
        return false;
    }
    return true;
}

void ReceiverTransfer::addPredecessor(const ReceiverTransfer& other) {
    const auto& writer = other.mFileManager->writerInstance();
    ReceiverFileWriter* fileWriter = other.mFileManager->fileWriter();
    if (!writer || !fileWriter || writer == mFileManager->writerInstance()) return;
    for (const Predecessor& known : mPredecessors)
        if (known.writer == writer) return;
    Predecessor predecessor;
    predecessor.writer = writer;
    predecessor.fileWriter = fileWriter;
    mPredecessors.push_back(std::move(predecessor));
}

int ReceiverTransfer::settlePredecessors() {
    while (!mPredecessors.empty()) {
        Predecessor& p = mPredecessors.back();
        if (p.writer->pendingLines() != 0) return 0;
        FileMapper& mapper = p.fileWriter->fileMapper();
        DataStream::RetVal status = p.writer->lastError();
        // An instance aborted because its session ended in error or was
        // cancelled dropped lines that were never acknowledged as written
        // to it; only a failed write is the older session's write failure.
        if (status.code == DataStream::Aborted) status = DataStream::RetVal();
        if (status.code == DataStream::Success) mapper.getAsyncError(p.writer->id(), status);
        if (status.code == DataStream::Success && !p.flushAsked) {
            p.flushAsked = true;
            p.flushId = mapper.flushAll(p.writer->id());
        }
        if (status.code == DataStream::Success && !mapper.areFlushesComplete(p.writer->id(), p.flushId)) return 0;
        if (status.code == DataStream::Success) mapper.getAsyncError(p.writer->id(), status);
        if (status.code != DataStream::Success) {
            Q7_ERROR("An earlier session of this transfer failed to write: %s",
                     DataStream::errorToMesssage(status.code).c_str());
            setError(AckError_DestinationIO,
                     status.message.empty() ? DataStream::errorToMesssage(status.code) : status.message);
            mPredecessors.clear();
            return -1;
        }
        mPredecessors.pop_back();
    }
    return 1;
}

bool ReceiverTransfer::handleCheckpointRestart() {
    if (!mResumeNotSupported) return true;
    LogPrefix prefix(mIdString);
    setError(AckError_NotResumable, kNotResumable);
    return false;
}

void ReceiverTransfer::handleAsyncError() {
    DataStream::RetVal status;
    mFileManager->getAsyncError(status);
    if (status.code == DataStream::Success) return;
    LogPrefix prefix(mIdString);
    handleWriteErrors(status);
}

// ---- Timer ----------------------------------------------------------------

namespace {

int64_t msUntil(uint64_t now, uint64_t deadline) {
    if (deadline <= now) return 0;
    return int64_t((deadline - now + 999) / 1000);
}

} // namespace

int64_t ReceiverTransfer::update(uint64_t now) {
    int64_t result = -1;
    switch (mState) {
    case State_Active:
    case State_Suspended: {
        LogPrefix prefix(mIdString);
        if (mState == State_Active && mCancelFlag == SimpleCommand_Suspend) setState(State_Suspended);
        const uint64_t silence = now - mLastPacketTime;
        if (silence > kStopAfterMicroseconds) {
            Q7_INFO("Stopping session since no packets were received in %f seconds.", double(silence) / 1e6);
            mFileManager->closeResources();
            if (mCancelFlag == SimpleCommand_Cancel) {
                setState(State_Cancelled);
            } else if (mCancelFlag == SimpleCommand_Delete) {
                setState(State_Deleted);
            } else {
                setState(State_Inactive);
            }
            result = -1;
        } else {
            const bool polling = mMode == RPCMode || mMode == WaitFilesMode;
            result = msUntil(now, polling ? nextPollTime() : mLastReplyTime + 1'000'000);
            if (mAnswerReadyUntil != 0) result = std::min(result, kAnswerReadyPollMs);
        }
        const uint64_t elapsed = now - mTickTime;
        const double milliseconds = double(elapsed) / 1000.0;
        const double bits = double(mBlocksReceived - mTickBlocks) * FileManager::kBlockSize * 8.0;
        // Bits per millisecond are kilobits per second. Over a zero
        // interval the rate is not finite: kept at 0.
        mRate = elapsed == 0 ? 0.0 : bits / milliseconds;
        mTickBlocks = mBlocksReceived;
        mTickTime = now;
        break;
    }
    case State_Error:
    case State_Complete: {
        const uint64_t silence = now - mLastPacketTime;
        mRate = 0;
        if (silence > kExpireAfterMicroseconds) {
            LogPrefix prefix(mIdString);
            Q7_INFO_DEBUG("Removing expired session (timed out in %f seconds).", double(silence) / 1e6);
            result = -2;
        } else {
            result = msUntil(now, mLastPacketTime + kExpireAfterMicroseconds);
        }
        break;
    }
    case State_Preempted: {
        const uint64_t silence = now - mLastPacketTime;
        mRate = 0;
        if (silence > kStopAfterMicroseconds) {
            LogPrefix prefix(mIdString);
            setError(AckError_Session, "");
            // Far beyond any wait of the receive loop, so it never shortens one.
            result = int64_t(1) << 40;
        } else {
            result = msUntil(now, mLastPacketTime + kStopAfterMicroseconds);
        }
        break;
    }
    default: {
        // A session still reading its manifest has shown no user and holds
        // no files: a stopped one is only a claim on memory, and goes. Past
        // its manifest a stopped session stays, to be resumed.
        if (mMode != ManifestMode) return -1;
        const uint64_t silence = now - mLastPacketTime;
        if (silence > kUnacceptedExpireAfterMicroseconds) {
            LogPrefix prefix(mIdString);
            Q7_INFO_DEBUG("Removing session that never got past its manifest (silent for %f seconds).",
                          double(silence) / 1e6);
            return -2;
        }
        return msUntil(now, mLastPacketTime + kUnacceptedExpireAfterMicroseconds);
    }
    }
    return result;
}

double ReceiverTransfer::receivedShare() const {
    // Completed: everything is in place, also when there was nothing to
    // receive but empty files and directories.
    if (mMode == CompleteMode) return 1.0;
    // Nothing to receive and not completed: nothing has arrived yet, and
    // a session that failed or stopped before its end brought nothing.
    const uint64_t size = mFileManager->size();
    if (size == 0) return 0.0;
    // Into a bucket, a block received is only held for its upload: the data
    // has arrived once the bucket took it, and an upload that fails brings
    // only what it had uploaded. The count of blocks received also covers
    // everything as soon as the last one is in (the acknowledgements need
    // that), while the upload may still fail.
    if (mFileManager->uploadsIntoBucket())
        return std::min(1.0, double(mFileManager->uploadedBytes()) / double(size));
    if (mBlocksReceived >= fileBlockCount()) return 1.0;
    // Blocks are counted whole and the last one is usually short, so the
    // count alone may pass the size.
    const double bytes = double(uint64_t(mBlocksReceived) * FileManager::kBlockSize);
    return std::min(1.0, bytes / double(size));
}

// ---- API side -------------------------------------------------------------

void ReceiverTransfer::getTransferState(TransferState* state, bool includeInfo) const {
    switch (mState) {
    case State_Inactive: state->status = 0; break;
    case State_Active:
    case State_Preempted: state->status = 1; break;
    case State_Complete: state->status = 2; break;
    case State_Suspended: state->status = 5; break;
    case State_Cancelled: state->status = 4; break;
    case State_Error:
    case State_Deleted:
    default: state->status = 3; break;
    }
    state->includeInfo = includeInfo;
    if (mMode != ManifestMode) {
        state->rate = mRate;
        state->progress = receivedShare();
        state->info = std::make_shared<TransferInfo>(mTransferInfo);
        state->totalSize = mTransferInfo.size;
    } else {
        state->rate = 0;
        state->progress = 0;
        state->info.reset();
        state->totalSize = 0;
    }
    state->lastSendTime = mLastReplyTime;
    state->lastRecvTime = mLastPacketTime;
    state->lastErrorTime = mLastErrorTime;
    state->lastErrorMsg = mErrorMessage;
}

} // namespace kz
