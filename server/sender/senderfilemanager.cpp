// The sending stream's reads: local files through the transfer record's file
// mapper, objects through the object-storage download cache. Defined here,
// above the object-storage library, because the S3 path calls the manager's
// download cache; the class is declared with the other streams in
// server/s3/filemanager.h.
#include "server/s3/filemanager.h"

#include "server/manifest/manifest.h"
#include "server/s3/s3manager.h"
#include "server/transfer/filemapper.h"
#include "server/users/user.h"

#include "arch/Debug.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kz {

namespace {

uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Which file it is and when it was last modified; never 0, which marks a
// file not read yet. The size is compared with the manifest's on its own.
uint64_t stampOf(const FileIdentity& identity) {
    const uint64_t stamp = mix(mix(mix(identity.mtimeNs) ^ identity.inode) ^ identity.device);
    return stamp == 0 ? 1 : stamp;
}

} // namespace

SenderFileManager::SenderFileManager(FileMapper* fileMapper, S3Manager* s3Manager, bool skipFilesWithErrors)
    : FileManager(s3Manager), mFileMapper(fileMapper), mSkipFilesWithErrors(skipFilesWithErrors) {}

SenderFileManager::~SenderFileManager() {
    closeResources();
}

DataStream::RetVal SenderFileManager::setManifest(const Manifest* manifest) {
    RetVal status = FileManager::setManifest(manifest);
    const size_t files = status.code == Success && mManifest ? mManifest->fileDataList().size() : 0;
    mSourceStamps.assign(files, 0);
    mSourceEndRead.assign(files, false);
    mMatchedFileIndex = UINT64_MAX;
    mMatchedEntry = 0;
    return status;
}

DataStream::RetVal SenderFileManager::checkSourceUnchanged(uint64_t index, bool fileEnd, bool resend,
                                                           const BlockRangeList& acknowledged) const {
    const Manifest::FileData& file = mManifest->fileDataList()[index];
    if (!fileEnd) {
        // Before its end a file is looked at only when one of its blocks
        // goes again after its end went (the copy now read must still be
        // the one whose end was checked): resends are rare, ends once.
        if (!resend) return RetVal();
        bool endGone = mSourceEndRead[index];
        if (!endGone) {
            const uint64_t end = std::min(file.streamPosition + (file.size - file.startOffset), size());
            endGone = end > 0 && acknowledged.hasBlock(static_cast<uint32_t>((end - 1) / blockSize()));
        }
        if (!endGone) return RetVal();
    }
    mSourceEndRead[index] = true;
    FileIdentity now;
    RetVal status = mFileMapper->currentIdentity(mRequesterId, file.path.resolvedPath, file.pathHash, file.size,
                                                 index, &now);
    if (status.code != Success) return status;
    // A rewrite in place keeps the size and moves the time; a replacement
    // (read again after the mapper closed the old file) is another inode.
    if (now.size != file.size || stampOf(now) != mSourceStamps[index])
        return RetVal(FileChanged, kChangedWhileSent, index);
    return RetVal();
}

DataStream::RetVal SenderFileManager::readBlock(uint32_t block, uint8_t* buffer, uint32_t* length,
                                                const BlockRangeList& acknowledged, bool resend) const {
    // The stream's size once: blockCount() and blockLength() would each
    // recheck the manifest and divide again, for every block sent.
    const uint64_t streamBytes = size();
    const uint64_t offset = blockOffset(block);
    if (offset >= streamBytes) return RetVal(OffsetOutOfRange);
    if (!isValid()) return RetVal(NoValidManifest);
    const uint32_t blockBytes = static_cast<uint32_t>(std::min<uint64_t>(blockSize(), streamBytes - offset));
    if (expectsS3Root()) {
        if (!mS3Manager) return RetVal(NoResources, "Failed to start cloud thread pool");
        // The download cache marks skipped files in this stream's words and
        // records their errors, under the stream's mutex.
        SenderFileManager* self = const_cast<SenderFileManager*>(this);
        uint64_t leadTimeUs = 0;
        bool waited = false;
        RetVal status;
        for (;;) {
            status = mS3Manager->downloadBlock(mRequesterId, *mManifest, acknowledged, block, buffer, &leadTimeUs,
                                               self);
            if (status.code != DataNotReady) break;
            waited = true;
            // The real clock waits for the chunk itself (at most a poll
            // interval): with small objects a transfer waits for chunk
            // after chunk, and a blind 100 ms sleep added half of that to
            // each. A test's clock moves on by its own sleep.
            if (mClock->isReal()) {
                mS3Manager->waitForDownloadBlock(mRequesterId, block, kDataPollMs);
            } else {
                mClock->sleepMs(kDataPollMs);
            }
        }
        if (status.code != Success) {
            if (!mSkipFilesWithErrors || status.code != FileIOError) return status;
            // Nothing of the failed chunk was copied: the block travels as
            // zeros rather than whatever the buffer held before.
            std::memset(buffer, 0, blockBytes);
            std::lock_guard<Mutex> lock(mMutex);
            if (status.fileIndex < mFileErrorList.size()) {
                markFile(status.fileIndex, FileUnreadable);
                mReadErrors.emplace(status.fileIndex, ReadError{status, 0});
            }
        } else if (!resend) {
            mReadSinceDecision = true;
            if (waited) ++mPrefetchVote;
            if (leadTimeUs > kLateLeadTimeUs) --mPrefetchVote;
        }
        *length = blockBytes;
        return RetVal();
    }
    if (!mUser || !mUser->downgradePrivilege()) return RetVal(NoUserPermissions);

    const auto& files = mManifest->fileDataList();
    uint64_t position = offset;
    uint64_t remaining = blockBytes;
    uint8_t* out = buffer;
    while (remaining > 0) {
        const Chunk chunk = chunkAt(position, remaining);
        const Manifest::FileData& file = files[chunk.fileIndex];
        if (file.path.sandboxRoot && file.path.sandboxRoot->type != SandboxMapping::Path::File)
            return RetVal(SandboxError, "Invalid sandbox type", chunk.fileIndex);
        if (skipFileRead(chunk.fileIndex)) {
            std::memset(out, 0, static_cast<size_t>(chunk.length));
        } else {
            FileIdentity opened;
            if (chunk.fileIndex != mMatchedFileIndex) {
                mMatchedFileIndex = chunk.fileIndex;
                mMatchedEntry = 0;
            }
            RetVal status = mFileMapper->read(mRequesterId, file.path.resolvedPath, file.pathHash, file.size,
                                              chunk.fileIndex, chunk.fileOffset, chunk.length, out, &opened,
                                              &mMatchedEntry);
            if (status.code == Success) {
                // The first file this stream read is the version whose
                // bytes it sends: the mapper may close and reopen it, a
                // later session may reopen it, the stamp stays.
                uint64_t& stamp = mSourceStamps[chunk.fileIndex];
                if (stamp == 0) stamp = stampOf(opened);
                const bool fileEnd =
                    chunk.fileOffset + chunk.length == file.size || position + chunk.length == streamBytes;
                // The check answers at once for any other block.
                if (fileEnd || resend) status = checkSourceUnchanged(chunk.fileIndex, fileEnd, resend, acknowledged);
            }
            if (status.code != Success) {
                status.fileIndex = chunk.fileIndex;
                if (!mSkipFilesWithErrors || (status.code != FileChanged && status.code != FileIOError))
                    return status;
                std::memset(out, 0, static_cast<size_t>(chunk.length));
                std::lock_guard<Mutex> lock(mMutex);
                markFile(chunk.fileIndex, status.code == FileIOError ? FileUnreadable : FileChangedWhileRead);
                mReadErrors.emplace(chunk.fileIndex, ReadError{status, 0});
            }
        }
        position += chunk.length;
        out += chunk.length;
        remaining -= chunk.length;
    }
    *length = blockBytes;
    return RetVal();
}

DataStream::RetVal SenderFileManager::writeBlock(uint32_t, const uint8_t*) {
    return RetVal(ReadOnlyStream);
}

void SenderFileManager::adaptPrefetchWindow() {
    const uint64_t now = mClock->nowUs();
    if (!mReadSinceDecision || now - mLastWindowChangeUs <= kWindowPeriodUs) return;
    const uint32_t before = mPrefetchWindow;
    if (mPrefetchVote < 0 && mPrefetchWindow > 1) {
        --mPrefetchWindow;
        Q7_INFO_DEBUG("S3 prefetch window decrease: %u->%u", before, mPrefetchWindow);
    } else if (mPrefetchVote > 0 && mPrefetchWindow < mS3Manager->maxPrefetchChunks()) {
        ++mPrefetchWindow;
        Q7_INFO_DEBUG("S3 prefetch window increase: %u->%u", before, mPrefetchWindow);
    }
    // Only a change restarts the spacing: a decision that changed nothing
    // (no read waited yet) must not hold back the widening that the first
    // wait calls for by another 1.5 s.
    if (mPrefetchWindow != before) mLastWindowChangeUs = now;
    mPrefetchVote = 0;
    mReadSinceDecision = false;
}

void SenderFileManager::prefetchNext(uint32_t block, const BlockRangeList& acknowledged) {
    // Only object-storage downloads read ahead.
    if (!isValid() || block >= blockCount() || !expectsS3Root() || !mS3Manager) return;
    adaptPrefetchWindow();
    mS3Manager->prefetchDownload(mRequesterId, *mManifest, acknowledged, block, mPrefetchWindow, this);
}

void SenderFileManager::setBlocksRead(const BlockRangeList& acknowledged) {
    if (!isValid() || !expectsS3Root() || !mS3Manager) return;
    mS3Manager->downloadBlocksAcked(mRequesterId, acknowledged);
}

void SenderFileManager::closeResources() {
    if (mFileMapper) mFileMapper->clearCachedFiles(mRequesterId);
    if (isValid() && expectsS3Root() && mS3Manager) mS3Manager->flushDownloadCache(mRequesterId);
}

} // namespace kz
