// Manifest acceptance: the compressed manifest is inflated on the receive
// thread, parsed and its user authenticated on a "recv proc" worker, and
// the result decides whether the transfer receives files, runs a remote
// command or fails.
#include "server/receiver/receivertransfer.h"

#include "server/receiver/receiversource.h"
#include "server/runtime/requestprocessor.h"
#include "server/users/sandboxmapping.h"
#include "server/users/user.h"
#include "server/users/useraudit.h"

#include "arch/Debug.h"
#include "arch/Environment.h"
#include "arch/LogPrefix.h"

#include <sys/stat.h>

#include <zlib.h>

#include <algorithm>

namespace kz {

namespace {

const char kCancelledBySender[] = "transfer cancelled by the sender";

uint32_t loadU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool isBucket(const SandboxPath& path) {
    return path.sandboxRoot && path.sandboxRoot->type == SandboxMapping::Path::S3;
}

bool hasBucketDestination(const Manifest& manifest) {
    for (const Manifest::FileData& file : manifest.fileDataList())
        if (isBucket(file.path)) return true;
    return false;
}

// A data file that holds blocks the resume counts as received.
bool touchedBy(const Manifest& manifest, const Manifest::FileData& file, const BlockRangeList& ranges) {
    const uint64_t first = file.streamPosition;
    const uint64_t end = std::min(file.streamPosition + (file.size - file.startOffset), manifest.size());
    if (end <= first) return false;
    const uint64_t firstBlock = first / FileManager::kBlockSize;
    const uint64_t lastBlock = (end - 1) / FileManager::kBlockSize;
    for (const BlockRange& range : ranges.getRanges())
        if (range.startBlock <= lastBlock && range.endBlock >= firstBlock) return true;
    return false;
}

// Whether every local file that holds resumed blocks can be reopened in
// place: a regular file of exactly its expected size (the part file, or
// the destination without part files). Looked at as the transfer's user,
// so that a path the user cannot see does not count as there.
bool canResumeInPlace(const Manifest& manifest, const BlockRangeList& ranges) {
    const boost::intrusive_ptr<User> user = manifest.getUser();
    bool downgraded = false;
    if (user && isRoot()) {
        if (!user->downgradePrivilege()) {
            User::upgradeThread();
            return false;
        }
        downgraded = true;
    }
    bool ok = true;
    for (const Manifest::FileData& file : manifest.fileDataList()) {
        if (isBucket(file.path) || !touchedBy(manifest, file, ranges)) continue;
        struct stat status {};
        if (::stat(file.writePath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            static_cast<uint64_t>(status.st_size) != file.size) {
            Q7_INFO("Resumed file %s cannot be reopened in place.", file.writePath.c_str());
            ok = false;
            break;
        }
    }
    if (downgraded && !User::upgradeThread()) ok = false;
    return ok;
}

} // namespace

ReceiverTransfer::PacketResult ReceiverTransfer::processManifest(uint64_t now) {
    if (!mManifestRequest) {
        if (mMode != ManifestMode) {
            Q7_ERROR("Session error: Incorrect mode.");
            setError(AckError_Session, "");
            return Packet_SendError;
        }
        if (!mManifestStream.dataComplete()) {
            Q7_ERROR("Session error: Incomplete manifest.");
            setError(AckError_Session, "");
            return Packet_SendError;
        }
        const uint8_t* bytes = mManifestStream.bytes();
        if (mManifestStream.size() <= 3) {
            Q7_ERROR("Session error: Manifest has an invalid size.");
            setError(AckError_Session, "");
            return Packet_SendError;
        }
        // The stream: u32 text length, then zlib's output.
        const uint64_t length = loadU32(bytes);
        const uint64_t compressed = mManifestStream.size() - 4;
        // zlib cannot inflate beyond about 1032 times its input: a longer
        // claim is refused before anything is allocated.
        if (length > kMaxInflateRatio * compressed + kInflateSlack) {
            Q7_ERROR("Session error: Manifest failed to decompress: %d.", 0);
            setError(AckError_Session, "");
            return Packet_SendError;
        }
        // One spare byte, so that an empty text inflates into a real buffer.
        std::string text(length + 1, '\0');
        uLongf inflated = static_cast<uLongf>(length);
        const int z = ::uncompress(reinterpret_cast<Bytef*>(text.data()), &inflated, bytes + 4,
                                   static_cast<uLong>(compressed));
        if (z != Z_OK || inflated != length) {
            Q7_ERROR("Session error: Manifest failed to decompress: %d.", z == Z_OK ? 0 : z);
            setError(AckError_Session, "");
            return Packet_SendError;
        }
        text.resize(length);
        if (text.empty()) {
            setError(AckError_Session, "");
            return Packet_SendError;
        }

        ManifestRequest request = RequestData<ManifestResult>::create();
        ManifestResult* result = &request->value();
        // The work shares the manifest, not the transfer: a transfer removed
        // meanwhile never waits for it.
        // The worker says it is done, and wakes the receive loop, as soon as
        // its result is written: the receive thread takes the manifest then,
        // not when the sender next asks.
        auto done = std::make_shared<std::atomic<bool>>(false);
        Request::Function work = [manifest = mManifest, text = std::move(text), result,
                                  requireAuth = mAuthRequired || isRoot(), authLocal = mAuthLocal,
                                  authToken = mAuthToken, staging = mStaging, instanceId = mInstanceId, done,
                                  wake = mLoopWake] {
            RequestHandlerResult answer = processManifestAsync(manifest, text, result, requireAuth, authLocal,
                                                               authToken, staging, instanceId);
            done->store(true, std::memory_order_release);
            if (wake) wake->signal();
            return answer;
        };
        if (!mProcessor || !mProcessor->pushRequest(Request(std::move(work), request))) {
            setError(AckError_Resources, "");
            return Packet_SendError;
        }
        mManifestRequest = request;
        mManifestWorkDone = std::move(done);
        mLastPacketTime = now;
        return Packet_Ignore;
    }

    if (!manifestWorkFinished()) {
        setState(State_Active);
        if (mState == State_Error) return Packet_SendError;
        mLastPacketTime = now;
        return Packet_Ignore;
    }
    const ManifestResult outcome = mManifestRequest->value();
    if (RequestDataBase::isError(mManifestRequest->getState()) || !outcome.released) {
        setError(AckError_Impersonation, "");
        return Packet_SendError;
    }
    if (!User::upgradeThread()) {
        Q7_ERROR("Auth perm error: Failed to release user priviledges.");
        setError(AckError_Impersonation, "");
        return Packet_SendError;
    }
    Manifest& manifest = *mManifest;
    const boost::intrusive_ptr<User> user = manifest.getUser();
    const char* userName = user ? user->getUserName().c_str() : "<no user>";
    switch (outcome.result) {
    case Manifest::Malformed:
        setError(AckError_InvalidManifest, manifest.lastErrorMessage());
        return Packet_SendError;
    case Manifest::UnknownVersion:
        setError(AckError_UnsupportedManifestVersion, manifest.lastErrorMessage());
        return Packet_SendError;
    case Manifest::PathFailure:
        setError(AckError_Path, manifest.lastErrorMessage());
        return Packet_SendError;
    case Manifest::AuthFailure:
        Q7_ERROR("Auth error: Failed to authenticate user: %s.", userName);
        audit::fail("auth transfer", user);
        setError(AckError_InvalidCredentials, "");
        return Packet_SendError;
    case Manifest::ImpersonationFailure:
        setError(AckError_Impersonation, manifest.lastErrorMessage());
        return Packet_SendError;
    default: break;
    }
    if (!manifest.isValid()) {
        setError(AckError_InvalidManifest, "");
        return Packet_SendError;
    }

    mTransferKey.setIndex = manifest.getSetIndex();
    mTransferKey.transferId = manifest.transferId();
    mIdString += "[xfer: " + manifest.transferId() + "]";
    LogPrefix prefix(mIdString);

    const bool mustBeAuthed = mAuthRequired || isRoot();
    if (!user || (mustBeAuthed && !user->isAuthed())) {
        Q7_ERROR("Auth error: Failed to authenticate user: %s.", userName);
        audit::fail("auth transfer", user);
        setError(AckError_InvalidCredentials, "");
        return Packet_SendError;
    }
    if (!user->hasPermissions(User::PermReceive)) {
        Q7_ERROR("Permission error: user: %s does not have permission to receive files.", userName);
        audit::fail("auth transfer", user);
        setError(AckError_InvalidCredentials, "user does not have permissions to receive files");
        return Packet_SendError;
    }
    // The sender already ended this transfer and its CLEANUP has run: files
    // created now would never be removed. A session error would only make
    // a sender that still holds the transfer (one restored from a record
    // saved before it failed) start again and again, so the transfer fails.
    if (mSource != nullptr && mSource->cleanedUp(manifest.cancelToken())) {
        Q7_INFO("Manifest refused: the sender has cancelled and cleaned up this transfer.");
        setError(AckError_Internal, kCancelledBySender);
        return Packet_SendError;
    }

    if (manifest.type() == Manifest::RPC) {
        Q7_INFO("Manifest complete. Running RPC command %s. %lu repeated blocks.",
                manifest.rpcCommand().command.c_str(), (unsigned long)mRepeatedBlocks);
        mMode = RPCMode;
        std::string message;
        if (!mRPC || !mRPC->processCommand(&mRPCId, manifest.rpcCommand(), user, &message)) {
            Q7_ERROR("Failed to run RPC command: %s", message.c_str());
            setError(AckError_RemoteCommandFailed, message);
            return Packet_SendError;
        }
    } else if (manifest.type() == Manifest::FileList) {
        Q7_INFO("Manifest (%s) complete . Switching to receiving files. %lu repeated blocks.",
                (manifest.flags() & Manifest::Flag_Completion) ? "completion" : "regular",
                (unsigned long)mRepeatedBlocks);
        mMode = FileMode;
        if (handleWriteErrors(mFileManager->setManifest(&manifest)) == Packet_SendError) return Packet_SendError;
        initTransferInfo();
    } else {
        setError(AckError_InvalidManifest, "");
        return Packet_SendError;
    }

    // The data phase starts from nothing, or from what a resume says this
    // receiver instance holds already.
    mManifestStream.clear();
    mNewRanges.clear();
    mAckedRanges.clear();
    mBlocksReceived = mTickBlocks = 0;
    mIgnoredBlocks = mRepeatedBlocks = 0;
    mBlockHashes.assign(ackTransferCompleteChecksumCount(fileBlockCount()), BlockStreamHash());
    mLastReplyTime = now;
    if (manifest.type() == Manifest::FileList && manifest.hasInitialBlockRanges()) {
        const BlockRangeList& ranges = manifest.initialBlockRanges(mInstanceId);
        if (!ranges.empty()) {
            if (hasBucketDestination(manifest) || outcome.resumeNotSupported) {
                mResumeNotSupported = true;
            } else {
                mAckedRanges.assignFromRangeList(ranges, 2);
                mBlocksReceived = mTickBlocks = ranges.calculateBlockCount();
            }
        }
    }
    mManifestRequest.reset();
    mManifestWorkDone.reset();
    mMergeDue = mMode == FileMode;

    if (mMode == RPCMode || mBlocksReceived < fileBlockCount()) {
        setState(State_Active);
        if (mState == State_Error) return Packet_SendError;
        mLastPacketTime = now;
        return Packet_Done;
    }
    mDeferCompletionOnce = true;
    return setTransferComplete(now);
}

void ReceiverTransfer::setLoopWake(std::shared_ptr<ReceiveLoopWake> wake) {
    mLoopWake = std::move(wake);
    if (mLoopWake) mFileManager->setCreationEndWake([wake = mLoopWake] { wake->signal(); });
}

bool ReceiverTransfer::manifestWorkFinished() const {
    if (!mManifestRequest) return false;
    // The flag comes first: the request's state changes only after the work
    // has returned.
    if (mManifestWorkDone && mManifestWorkDone->load(std::memory_order_acquire)) return true;
    return RequestDataBase::isReady(mManifestRequest->getState());
}

bool ReceiverTransfer::manifestProcessed() const {
    return mState == State_Active && mMode == ManifestMode && manifestWorkFinished();
}

ReceiverTransfer::PacketResult ReceiverTransfer::acceptProcessedManifest(uint64_t now) {
    if (!manifestProcessed()) return Packet_Ignore;
    LogPrefix prefix(mIdString);
    return processManifest(now);
}

void ReceiverTransfer::answerAcceptedManifest(SecureSocket& socket) {
    if (mState != State_Active || mMode != FileMode) return;
    LogPrefix prefix(mIdString);
    // Blocks are welcome once the first file to write exists; until then
    // the receive loop looks again shortly, for a while.
    if (mFileManager->resourcesAvailable()) {
        mAnswerReadyUntil = 0;
        sendAckPacket(socket);
    } else {
        mAnswerReadyUntil = now() + kAnswerReadyWindowMicroseconds;
    }
}

RequestHandlerResult ReceiverTransfer::processManifestAsync(const std::shared_ptr<Manifest>& manifest,
                                                            const std::string& text, ManifestResult* result,
                                                            bool requireAuth, const AuthLocal& authLocal,
                                                            const AuthToken& authToken, ReceiverStaging* staging,
                                                            uint64_t instanceId) {
    if (!User::upgradeThread()) {
        Q7_ERROR("Auth perm error: Failed to release user privileges.");
        result->released = false;
        return RequestHandlerResult::fail("Failed to release user privileges.", OperationFailed);
    }
    result->released = true;
    result->result = static_cast<int>(manifest->initAndAuth(text, requireAuth, authLocal, authToken, staging));
    if (result->result == 0 && manifest->type() == Manifest::FileList && manifest->hasInitialBlockRanges()) {
        const BlockRangeList& ranges = manifest->initialBlockRanges(instanceId);
        if (!ranges.empty()) result->resumeNotSupported = !canResumeInPlace(*manifest, ranges);
    }
    return RequestHandlerResult::succeed();
}

void ReceiverTransfer::initTransferInfo() {
    if (mMode == ManifestMode) return;
    const Manifest& manifest = *mManifest;
    TransferInfo& info = mTransferInfo;
    info.transferId = manifest.transferId();
    info.sourceAddr = mId.senderAddress.ipString();
    info.sourcePort = mId.senderAddress.port();
    info.sessionId = mId.sessionId;
    const boost::intrusive_ptr<User> user = manifest.getUser();
    if (user) {
        info.tokenUser = user->tokenUser();
        if (info.tokenUser) {
            info.token = user->getTokenSessionId().token;
            info.user = info.token;
            info.userId.clear();
        } else {
            info.user = user->getUserName();
            info.userId = q7::userIdToString(user->getUserId());
            info.token.clear();
        }
        info.receivingUser = q7::userIdToString(user->getUserId());
    }
    info.senderUser = manifest.getSenderUser();
    info.senderToken = manifest.getSenderToken();
    info.startTime = manifest.getTimestamp();
    info.destPath = manifest.rootDir();
    info.subtransferCount = manifest.getSetSize();
    info.size = manifest.size();
    info.filePaths.clear();
    info.fileSizes.clear();
    // The completion manifest carries no data of its own but lists every
    // file of the transfer; its record is the one kept for the whole
    // transfer, so it gives the size of all of them.
    const bool completion = (manifest.flags() & Manifest::Flag_Completion) != 0;
    if (completion) info.size = 0;
    for (const Manifest::FileData& file : manifest.fileDataList()) {
        info.filePaths.push_back(file.path.userPath.string());
        info.fileSizes.push_back(file.size);
        if (completion) info.size += file.size;
    }
    for (const SandboxPath& path : manifest.emptyFileList()) {
        info.filePaths.push_back(path.userPath.string());
        info.fileSizes.push_back(0);
    }
    for (const SandboxPath& path : manifest.emptyDirList()) {
        info.filePaths.push_back(path.userPath.string());
        info.fileSizes.push_back(0);
    }
    {
        std::lock_guard<Mutex> lock(mFileManager->mutex());
        const auto& errors = mFileManager->fileErrorList();
        info.fileErrors.assign(errors.begin(), errors.end());
    }
    info.fileOverallIndexes = mFileManager->fileOverallIndexes();
    info.userData = manifest.transferUserData();
}

} // namespace kz
