// The sending stream's reads: local files through the transfer record's file
// mapper, objects through the object-storage download cache. Defined here,
// above the object-storage library, because the S3 path calls the manager's
// download cache; the class is declared with the other streams in
// server/transfer/filemanager.h.
#include "server/transfer/filemanager.h"

#include "server/manifest/manifest.h"
#include "server/s3/s3manager.h"
#include "server/transfer/filemapper.h"
#include "server/users/user.h"

#include "arch/Debug.h"

#include <cstring>
#include <mutex>

namespace kz {

SenderFileManager::SenderFileManager(FileMapper* fileMapper, S3Manager* s3Manager, bool skipFilesWithErrors)
    : FileManager(s3Manager), mFileMapper(fileMapper), mSkipFilesWithErrors(skipFilesWithErrors) {}

SenderFileManager::~SenderFileManager() {
    closeResources();
}

DataStream::RetVal SenderFileManager::readBlock(uint32_t block, uint8_t* buffer, uint32_t* length,
                                                const BlockRangeList& acknowledged, bool resend) const {
    if (block >= blockCount()) return RetVal(OffsetOutOfRange);
    if (!isValid()) return RetVal(NoValidManifest);
    const uint32_t blockBytes = blockLength(block);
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
            mClock->sleepMs(kDataPollMs);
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
    uint64_t position = blockOffset(block);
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
            RetVal status = mFileMapper->read(mRequesterId, file.path.resolvedPath, file.pathHash, file.size,
                                              chunk.fileIndex, chunk.fileOffset, chunk.length, out);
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
    if (!mReadSinceDecision || now - mLastWindowDecisionUs <= kWindowPeriodUs) return;
    const uint32_t before = mPrefetchWindow;
    if (mPrefetchVote < 0 && mPrefetchWindow > 1) {
        --mPrefetchWindow;
        Q7_INFO_DEBUG("S3 prefetch window decrease: %u->%u", before, mPrefetchWindow);
    } else if (mPrefetchVote > 0 && mPrefetchWindow < mS3Manager->maxPrefetchChunks()) {
        ++mPrefetchWindow;
        Q7_INFO_DEBUG("S3 prefetch window increase: %u->%u", before, mPrefetchWindow);
    }
    // Every decision starts a new period, changed or not: the vote always
    // covers at least 1.5 s of reads.
    mLastWindowDecisionUs = now;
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
