// The sub-transfer's construction, its state machine and what it reports:
// the manifest stream it sends first, the moves between states, the start
// and restart of a session, the file errors and the counters.
#include "server/sender/sendertransfer.h"

#include "arch/Debug.h"
#include "server/s3/filemanager.h"
#include "server/users/user.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace kz {

// ---------------------------------------------------------------------------
// The sub-transfer: construction and state

SenderTransfer::SenderTransfer(FileMapper* fileMapper, S3Manager* s3Manager,
                               const ManifestMaker::ManifestSet& manifestSet, uint32_t transferFlags,
                               uint32_t checkpointFrequencySeconds, SecureMinCipher minCipher,
                               const boost::intrusive_ptr<User>& user, const Clock& clock)
    : mClock(&clock),
      mTransferFlags(transferFlags),
      mMinCipher(MinCipherEncrypted),
      mCheckpointFrequencySeconds(checkpointFrequencySeconds),
      mManifestSet(manifestSet) {
    const uint32_t readStatus = (transferFlags & TransferFlag_FileData)
                                    ? mReadManifest.initWithUser(manifestSet.readManifest, user)
                                    : mReadManifest.initNoChecks(manifestSet.readManifest, user);
    if (readStatus != 0) {
        setError(mReadManifest.lastErrorMessage());
        return;
    }
    if (mWriteManifest.initNoChecks(manifestSet.writeManifest, nullptr) != 0) {
        setError(mWriteManifest.lastErrorMessage());
        return;
    }
    // The manifest stream is compressed when a session first needs it
    // (startTransfer, reinitTransfer), not here: a restored record that is
    // finished never sends it, and every queued one makes it again for its
    // session.
    mFileManager = std::make_unique<SenderFileManager>(fileMapper, s3Manager,
                                                       (transferFlags & TransferFlag_SkipFileErrors) != 0);
    const DataStream::RetVal status = mFileManager->setManifest(&mReadManifest);
    if (status.code != DataStream::Success) {
        setError(DataStream::errorToMesssage(status.code));
        return;
    }
    mFileStreamData.initStream(mFileManager.get());
    mMinCipher = minCipher;
}

SenderTransfer::~SenderTransfer() {
    // The streams only point at the manifest stream and the file manager.
    mCurrentStream = nullptr;
}

namespace {

// One deflate state per thread, reset between manifests: setting one up
// allocates and clears about 270 KB, which dominated building a sub-transfer
// (a start-up restoring thousands of records builds one each). A reset
// stream with the same parameters as compress() writes the same bytes.
class ManifestDeflater {
public:
    ManifestDeflater() { mReady = deflateInit(&mStream, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~ManifestDeflater() {
        if (mReady) deflateEnd(&mStream);
    }
    ManifestDeflater(const ManifestDeflater&) = delete;
    ManifestDeflater& operator=(const ManifestDeflater&) = delete;

    // Compresses size bytes into out (capacity *outSize, at least
    // compressBound(size)); *outSize becomes the compressed length. Fed in
    // the pieces compress() uses, since one call takes at most 4 GiB.
    bool compress(const uint8_t* data, uLong size, uint8_t* out, uLongf* outSize) {
        if (!mReady || deflateReset(&mStream) != Z_OK) return false;
        constexpr uInt kMaxPiece = std::numeric_limits<uInt>::max();
        uLong inLeft = size;
        uLong outLeft = *outSize;
        mStream.next_in = const_cast<Bytef*>(data);
        mStream.avail_in = 0;
        mStream.next_out = out;
        mStream.avail_out = 0;
        int status = Z_OK;
        do {
            if (mStream.avail_out == 0) {
                mStream.avail_out = outLeft > kMaxPiece ? kMaxPiece : static_cast<uInt>(outLeft);
                outLeft -= mStream.avail_out;
            }
            if (mStream.avail_in == 0) {
                mStream.avail_in = inLeft > kMaxPiece ? kMaxPiece : static_cast<uInt>(inLeft);
                inLeft -= mStream.avail_in;
            }
            status = deflate(&mStream, inLeft != 0 ? Z_NO_FLUSH : Z_FINISH);
        } while (status == Z_OK);
        if (status != Z_STREAM_END) return false;
        *outSize = mStream.total_out;
        return true;
    }

private:
    z_stream mStream{};
    bool mReady = false;
};

} // namespace

bool SenderTransfer::encodeManifestStream(const std::string& text, std::vector<uint8_t>* blob) {
    if (text.size() > std::numeric_limits<uint32_t>::max()) return false;
    uLongf compressedLength = compressBound(static_cast<uLong>(text.size()));
    std::vector<uint8_t> out(compressedLength + 4);
    const uint32_t length = static_cast<uint32_t>(text.size());
    for (size_t i = 0; i < 4; ++i) out[i] = uint8_t(length >> (8 * i));
    thread_local ManifestDeflater deflater;
    if (!deflater.compress(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uLong>(text.size()),
                           out.data() + 4, &compressedLength))
        return false;
    out.resize(compressedLength + 4);
    blob->swap(out);
    return true;
}

bool SenderTransfer::setupManifestStream(const std::string& text) {
    std::vector<uint8_t> blob;
    if (!encodeManifestStream(text, &blob) || !mManifestStream.initFromBlob(blob.data(), blob.size())) {
        setError("Failed to create write manifest.");
        return false;
    }
    mManifestStreamReady = true;
    return true;
}

void SenderTransfer::releaseResources() {
    if (mFileManager) mFileManager->closeResources();
}

void SenderTransfer::setError(const std::string& message) {
    mLastErrorMessage = message;
    releaseResources();
    setState(State_Error);
}

void SenderTransfer::setState(State state) {
    if (state == mState) return;
    const State from = mState;
    switch (state) {
    case State_Init:
        if (from == State_Error || from == State_Complete)
            Q7_ERROR_DEBUG("%s", "State_Error != mState && State_Complete != mState");
        break;
    case State_SendingManifest:
        if (from != State_Init && from != State_WaitSendingManifest)
            Q7_ERROR_DEBUG("%s", "State_Init == mState || State_WaitSendingManifest == mState");
        if (from != State_WaitSendingManifest) Q7_INFO_DEBUG("Switching to sending manifest state.");
        break;
    case State_WaitSendingManifest:
        if (from != State_SendingManifest) Q7_ERROR_DEBUG("%s", "State_SendingManifest == mState");
        break;
    case State_SendingFiles:
        if (from != State_SendingManifest && from != State_WaitSendingFiles)
            Q7_ERROR_DEBUG("%s", "State_SendingManifest == mState || State_WaitSendingFiles == mState");
        if (from != State_WaitSendingFiles) {
            if (&mFileStreamData != mCurrentStream) Q7_ERROR_DEBUG("%s", "&mFileStreamData == mCurrentStream");
            mManifestStreamData.blockState().clearInFlightData();
            Q7_INFO_DEBUG("Switching to sending files state.");
        }
        break;
    case State_WaitSendingFiles:
        if (from != State_SendingFiles) Q7_ERROR_DEBUG("%s", "State_SendingFiles == mState");
        break;
    case State_WaitRPC:
        if (from != State_SendingManifest) Q7_ERROR_DEBUG("%s", "State_SendingManifest == mState");
        Q7_INFO_DEBUG("Switching to waiting for RPC completion state.");
        break;
    case State_Finalizing:
        if (from != State_SendingFiles && from != State_WaitRPC && from != State_WaitFinalizing)
            Q7_ERROR_DEBUG("%s",
                           "State_SendingFiles == mState || State_WaitRPC == mState || State_WaitFinalizing == mState");
        if (from != State_WaitFinalizing) Q7_INFO_DEBUG("Switching to finalizing state.");
        break;
    case State_WaitFinalizing:
        if (from != State_Finalizing) Q7_ERROR_DEBUG("%s", "State_Finalizing == mState");
        break;
    case State_Complete:
        if (from != State_Finalizing) Q7_ERROR_DEBUG("%s", "State_Finalizing == mState");
        mFileStreamData.blockState().clearInFlightData();
        Q7_INFO_DEBUG("Switching to completed state.");
        break;
    case State_Error:
        mFileStreamData.blockState().clearInFlightData();
        mManifestStreamData.blockState().clearInFlightData();
        Q7_INFO_DEBUG("Switching to error state.");
        break;
    }
    mState = state;
}

void SenderTransfer::setFinalizing() {
    if (mState == State_Finalizing) return;
    releaseResources();
    mFinalizeAcked = false;
    mChecksumGroupsMatched.reset();
    mFinalizeInterval = 1;
    mFinalizeCountdown = 0;
    setState(State_Finalizing);
}

void SenderTransfer::startTransfer() {
    Q7_ASSERT_MSG(State_Init == mState, "State_Init == mState");
    mCurrentStream = &mManifestStreamData;
    // Blocks held as acknowledged (a restored checkpoint's flushed blocks)
    // are never sent again, so the manifest of this session must name them;
    // only reinitTransfer writes that manifest. Sent as first made, the
    // receiver would start the files afresh and keep zeros where those
    // blocks belong, and the transfer would end complete all the same.
    const WrittenBlockState& files = mFileStreamData.blockState();
    if (mWriteManifestState == WriteManifest_Initial &&
        (!files.ackedBlocks().empty() || !files.flushedBlocks().empty())) {
        setError("Internal error: a restored transfer was started without being reinitialised.");
        return;
    }
    if (!mManifestStreamReady) {
        if (!setupManifestStream(mManifestSet.writeManifest)) return;
        mManifestStreamData.initStream(&mManifestStream);
    }
    setState(State_SendingManifest);
    mNewBlocksAllowed = true;
    const uint64_t t = now();
    mLastCheckpointTime = t;
    mLastKeepAliveTime = t;
    mLastCheckProgressTime = t;
}

void SenderTransfer::reinitTransfer() {
    if (mState == State_Complete || mState == State_Error) return;
    mNewBlocksAllowed = true;
    releaseResources();
    mManifestStreamData.blockState().clearInFlightData();
    mFileStreamData.blockState().clearInFlightData();
    mNextHashedBlock = 0;
    mLastCheckpointTime = now();
    mBlockHashes.clear();
    mChecksumGroupsMatched.reset();
    mResentGroups.reset();

    // Whenever the receiver may hold blocks of this sub-transfer (it
    // acknowledged them, or a restored checkpoint says they were flushed),
    // the write manifest tells it which, whatever this session's own
    // history: sent unchanged, a restored sub-transfer would count its
    // flushed blocks as delivered while a receiver that re-creates the files
    // never gets them again.
    const WrittenBlockState& files = mFileStreamData.blockState();
    if (files.ackedBlocks().empty() && files.flushedBlocks().empty()) {
        if (!setupManifestStream(mManifestSet.writeManifest)) return;
        mWriteManifestState = WriteManifest_Initial;
    } else {
        std::string text;
        if (!ManifestMaker::addInitialBlockRanges(&text, mManifestSet.writeManifest, mRecvInstanceId,
                                                  files.ackedBlocks(), files.flushedBlocks())) {
            setError("Failed to create write manifest.");
            return;
        }
        if (!setupManifestStream(text)) return;
        mWriteManifestState = WriteManifest_Resumed;
    }
    mLastErrorMessage.clear();
    mCurrentStream = nullptr;
    mManifestStreamData.initStream(&mManifestStream);
    setState(State_Init);
}

std::vector<uint32_t> SenderTransfer::fileErrorList() const {
    if (!mFileManager) return {};
    std::lock_guard<Mutex> lock(mFileManager->mutex());
    const std::vector<int32_t>& words = mFileManager->fileErrorList();
    return std::vector<uint32_t>(words.begin(), words.end());
}

std::vector<uint64_t> SenderTransfer::fileOverallIndexes() const {
    if (!mFileManager) return {};
    return mReadManifest.fileOverallIndexes();
}

bool SenderTransfer::readErrorsRecorded() const {
    if (!mFileManager) return false;
    std::lock_guard<Mutex> lock(mFileManager->mutex());
    return !mFileManager->readErrors().empty();
}

bool SenderTransfer::blocksHoldSkippedFile(uint64_t first, uint64_t last) const {
    if (!mFileManager || !(mTransferFlags & TransferFlag_SkipFileErrors)) return false;
    const auto& files = mReadManifest.fileDataList();
    const uint64_t blockSize = mFileManager->blockSize();
    const uint64_t streamSize = mFileManager->size();
    std::lock_guard<Mutex> lock(mFileManager->mutex());
    const std::vector<int32_t>& words = mFileManager->fileErrorList();
    for (size_t k = 0; k < words.size() && k < files.size(); ++k) {
        if ((words[k] & FileManager::FileErrorMask) == 0) continue;
        const Manifest::FileData& file = files[k];
        const uint64_t begin = file.streamPosition;
        const uint64_t end = std::min(file.streamPosition + (file.size - file.startOffset), streamSize);
        if (end > begin && begin / blockSize <= last && (end - 1) / blockSize >= first) return true;
    }
    return false;
}

void SenderTransfer::getStats(TransferStats* stats, StatsStream which) const {
    if (stats == nullptr) return;
    const StreamData* data = &mFileStreamData;
    if (which == StatsStream_Manifest) data = &mManifestStreamData;
    else if (which == StatsStream_Current && mCurrentStream != nullptr) data = mCurrentStream;
    if (const DataStream* stream = data->stream()) {
        stats->totalBlocks = stream->blockCount();
        stats->totalBytes = stream->size();
    }
    stats->blocksSent = data->blocksSent;
    stats->blocksAcked = data->blockState().ackedBlockCount();
    stats->blocksRetransmitted = data->blocksRetransmitted;
    stats->bytesSent = data->bytesSent;
    stats->bytesRecv = data->bytesRecv;
    stats->packetsSent = data->packetsSent;
    stats->packetsRecv = data->packetsRecv;
}

} // namespace kz
