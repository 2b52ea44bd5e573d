// The object-storage manager's chunk cache: the page file it is made of, the
// download side (chunks of reading streams fetched by ranged GETs on the
// "S3 comm" pool) and the clean-up that makes room when it is full.
#include "server/s3/s3cache.h"
#include "server/s3/s3client.h"
#include "server/s3/s3manager.h"
#include "server/s3/s3managercache.h"
#include "server/s3/s3upload.h"

#include "server/manifest/manifest.h"
#include "server/transfer/block.h"

#include "arch/Debug.h"
#include "arch/File.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kz {

using RetVal = DataStream::RetVal;

// Builds the new page file completely before touching the old cache, so a failed open, size check
// or mapping returns OperationFailed with the reason and leaves any earlier cache in place. With a
// path, the existing file is mapped read-write over its first cacheSize bytes. Without a path, the
// page file is held in memory.
Response S3Manager::initCache(const std::string& pageFilePath, uint64_t cacheSize) {
    std::unique_ptr<s3::MemPageFile> pageFile;
    if (!pageFilePath.empty()) {
        File file;
        uint64_t fileSize = 0;
        // Never created: the administrator provides (and sizes) the file.
        if (!file.open(pageFilePath, File::kReadWrite, File::kOpenExisting) || !file.size(&fileSize))
            return Response("Failed to open cloud page file " + pageFilePath + ": " + File::getLastErrorMsg(),
                            OperationFailed);
        // A larger file is accepted: a 2 GiB file with a cacheSize of 1 GiB passes, and only its
        // first 1 GiB is mapped below.
        if (fileSize < cacheSize)
            return Response("Cloud page file is too small. Expected at least " + std::to_string(cacheSize) +
                                " bytes.",
                            OperationFailed);
        MemoryMappedFile mapping;
        if (!mapping.mapFile(std::move(file), MemoryMappedFile::kReadWrite, 0, cacheSize))
            return Response("Failed to access cloud page file " + pageFilePath + ": " +
                                MemoryMappedFile::getLastErrorMsg(),
                            OperationFailed);
        // The file was moved into the mapping, and the mapping now moves into the page file, so
        // the mapping lasts as long as the page file does.
        pageFile.reset(new s3::MemPageFile(std::move(mapping), cacheSize));
    } else {
        pageFile.reset(new s3::MemPageFile(cacheSize));
    }
    // The old cache goes as a whole: its entries give their chunks back to
    // its own page file before that one is destroyed.
    mCache.reset();
    // The new cache is assembled under its own deleter and published in mCache only once all three
    // parts exist. Both the download cache and the upload LRU run on the manager's clock.
    std::unique_ptr<Cache, void (*)(Cache*)> cache(new Cache, &S3Manager::destroyCache);
    cache->pageFile = std::move(pageFile);
    cache->downloads.reset(new s3::TLRU(*mClock));
    cache->uploads.reset(new s3::UploadLRU(*mClock));
    mCache = std::move(cache);
    return Response();
}

// Defined where Cache is a complete type, so the header's unique_ptr can delete it through this
// function.
void S3Manager::destroyCache(Cache* cache) {
    delete cache;
}

// mCache stays null until a successful init, which is why these answer 0, 0 and false before it.
uint64_t S3Manager::getCacheSize() const {
    return mCache ? mCache->pageFile->size() : 0;
}

uint64_t S3Manager::getCacheHighWatermark() const {
    return mCache ? mCache->pageFile->highWaterMark() : 0;
}

bool S3Manager::isCacheFull() const {
    return mCache ? mCache->pageFile->isCacheFull() : false;
}

// Does nothing until the page file reports full. freeCacheSpace then picks between download and
// upload entries.
bool S3Manager::cleanupCache() {
    if (!mCache || !mCache->pageFile->isCacheFull()) return false;
    return s3::freeCacheSpace(*mCache->downloads, *mCache->uploads);
}

// Acknowledged ranges are matched against whole chunks of kBlocksPerChunk blocks each.
void S3Manager::downloadBlocksAcked(uint64_t streamId, const BlockRangeList& acknowledged) {
    if (mCache) mCache->downloads->clearCompletedTransferEntries(streamId, s3::kBlocksPerChunk, acknowledged);
}

void S3Manager::flushDownloadCache(uint64_t streamId) {
    if (mCache) mCache->downloads->clearTransferEntries(streamId);
}

namespace s3 {

// Fills length bytes of entry's chunk, starting at chunkOffset, with object bytes offset through
// offset+length-1, using one ranged GET. All checks run before any request: the key must sanitize
// and must not end in "/", and the range must fit both the object and the chunk. For example,
// offset 1000 and length 500 send the inclusive range "bytes=1000-1499".
DataStream::RetVal downloadRange(const SandboxPath& path, uint64_t objectSize, uint64_t offset, uint32_t length,
                                 const TLRU::CacheDataPtr& entry, uint32_t chunkOffset) {
    Outcome<std::string> key = S3Manager::sanitizePath(path);
    if (!key.success()) return RetVal(DataStream::SandboxError, key.message());
    const std::string& text = key.value();
    if (!text.empty() && text.back() == '/') return RetVal(DataStream::SandboxError, "Cannot download directory objects.");
    if (offset + length > objectSize || uint64_t{chunkOffset} + length > CHUNK_SIZE)
        return RetVal(DataStream::OffsetOutOfRange, "");
    // The destination memory comes from the entry's own page file. A missing entry, page file or
    // chunk gives FileIOError, and no request is sent.
    uint8_t* chunk = entry && entry->pageFile() ? entry->pageFile()->chunkIdToMemory(entry->chunkId()) : nullptr;
    if (!chunk) return RetVal(DataStream::FileIOError, "Failed to write to memory page file.");
    // The handle lives until return, so the client stays alive for the whole GET.
    S3Manager::S3ClientPtr client = S3Manager::acquireS3Client(path.sandboxRoot->s3Bucket);
    GetObjectRequest request;
    request.bucket = path.sandboxRoot->s3Bucket.bucketName;
    request.key = text;
    char range[64];
    std::snprintf(range, sizeof range, "bytes=%lu-%lu", static_cast<unsigned long>(offset),
                  static_cast<unsigned long>(offset + length - 1));
    request.range = range;
    auto result = client->getObjectInto(request, reinterpret_cast<char*>(chunk + chunkOffset), length);
    if (!result) return RetVal(DataStream::FileIOError, uploadErrorText(result.error));
    return RetVal();
}

} // namespace s3

namespace {

// Whether the sending stream skips files with errors. The stream tells only
// per file (a skipped file is one with an error bit while skipping is on),
// so a file without a bit is asked with the unreadable bit set; the bit is
// taken back when skipping turns out to be off. Either way the answer for
// the stream is the same as before the probe: without skipping, no bit makes
// a file skipped.
bool markSkippedReadFailure(SenderFileManager* stream, uint64_t fileIndex, const RetVal& status) {
    int32_t before = 0;
    {
        std::lock_guard<Mutex> lock(stream->mutex());
        std::vector<int32_t>& words = stream->fileErrorList();
        // An index past the error list counts as not skipped, and nothing is changed.
        if (fileIndex >= words.size()) return false;
        before = words[fileIndex];
        words[fileIndex] |= FileManager::FileUnreadable;
    }
    // skipFileRead is called after the lock is dropped. It sees the probing bit set.
    if (!stream->skipFileRead(fileIndex)) {
        std::lock_guard<Mutex> lock(stream->mutex());
        std::vector<int32_t>& words = stream->fileErrorList();
        // Only a bit this probe added is taken back. A bit that was set before stays.
        if ((before & FileManager::FileUnreadable) == 0) words[fileIndex] &= ~int32_t{FileManager::FileUnreadable};
        return false;
    }
    std::lock_guard<Mutex> lock(stream->mutex());
    RetVal recorded = status;
    recorded.fileIndex = fileIndex;
    // The failure is recorded as the file's read error, with fileIndex set to the file.
    stream->readErrors().emplace(fileIndex, SenderFileManager::ReadError{recorded, 0});
    return true;
}

} // namespace

// Reserves one chunk and queues the GETs that fill it on the pool, one per file the chunk spans.
// Files the stream skips get no GET. The usual answer is DataNotReady, and the caller later finds
// the chunk through downloadBlock. A full cache also answers DataNotReady, with "Data is
// pending.".
DataStream::RetVal S3Manager::fetchDownloadBlock(uint64_t streamId, const Manifest& manifest,
                                                 const BlockRangeList&, uint32_t block,
                                                 SenderFileManager* fileManager) {
    if (!mCache) return RetVal(DataStream::NoResources, "");
    s3::MemPageFile& pageFile = *mCache->pageFile;
    s3::TLRU& downloads = *mCache->downloads;
    // Blocks are 256 bytes, so block 10 starts at stream byte 2560.
    const uint64_t position = uint64_t{block} * 256;
    uint64_t chunk = s3::MemPageFile::kNoChunk;
    RetVal status = s3::reserveCacheChunk(pageFile, downloads, *mCache->uploads, &chunk);
    if (status.code == DataStream::CacheFileFull) return RetVal(DataStream::DataNotReady, "Data is pending.");
    if (status.code != DataStream::Success) {
        // Other reservation failures are tagged with the file holding the block, when the block
        // lies inside the stream.
        if (position < manifest.size()) status.fileIndex = manifest.fileDataIndexFromPosition(position);
        return status;
    }
    // The entry is keyed by the first block of its chunk, so every block of the chunk finds the
    // same entry.
    const uint32_t startBlock = block / s3::kBlocksPerChunk * s3::kBlocksPerChunk;
    s3::TLRU::CacheDataPtr entry(
        new s3::TLRU::CacheData(&pageFile, chunk, s3::TLRU::CacheKey{startBlock, streamId}, downloads.nowUs()));
    // No piece may complete before the entry is in the map.
    RequestProcessor::Latch latch = mPool.newLatch(1);
    s3::TLRU* tlru = &downloads;
    int64_t pieces = 0;
    // p is the stream position being filled, starting at the chunk's first byte. f is the matching
    // offset inside the chunk.
    uint64_t p = uint64_t{block / s3::kBlocksPerChunk} * s3::CHUNK_SIZE;
    uint64_t f = 0;
    status = RetVal();
    while (p < manifest.size()) {
        const size_t index = manifest.fileDataIndexFromPosition(p);
        const Manifest::FileData& file = manifest.fileDataList()[index];
        if (!file.path.sandboxRoot || file.path.sandboxRoot->type != SandboxMapping::Path::S3) {
            status = RetVal(DataStream::SandboxError, "Invalid sandbox type", index);
            break;
        }
        // Maps the stream position into the object. For a file at stream position 1000 with
        // startOffset 0, p = 1500 reads object byte 500.
        const uint64_t objectOffset = p - file.streamPosition + file.startOffset;
        if (objectOffset >= file.size) {
            status = RetVal(DataStream::OffsetOutOfRange, "", index);
            break;
        }
        // Takes the smallest of the room left in the chunk, the rest of the object and the rest of
        // the stream. With 4096 bytes of room and 1000 left in the object, 1000 bytes are read,
        // and the loop moves on to the next file.
        const uint64_t length =
            std::min({s3::CHUNK_SIZE - f, file.size - objectOffset, manifest.size() - p});
        // Skipped files still advance p and f, but no GET writes their part of the chunk.
        if (!fileManager || !fileManager->skipFileRead(index)) {
            auto piece = [path = file.path, size = file.size, objectOffset, length, f, entry, tlru, index,
                          fileManager]() -> RequestHandlerResult {
                // A piece whose entry is no longer below state 1 sends no request.
                if (entry->state() < 1) return RequestHandlerResult::fail("Download already complete", OperationFailed);
                RetVal result = s3::downloadRange(path, size, objectOffset, static_cast<uint32_t>(length), entry,
                                                  static_cast<uint32_t>(f));
                if (result.code == DataStream::Success) {
                    tlru->cacheEntryReady(entry);
                    return RequestHandlerResult::succeed();
                }
                result.fileIndex = index;
                // Only a FileIOError on a stream with a file manager can become a skipped piece.
                // pieceSkipped runs the marking and zeroing, and on true the piece counts as done.
                if (result.code == DataStream::FileIOError && fileManager &&
                    tlru->pieceSkipped(entry, [&] {
                        if (!markSkippedReadFailure(fileManager, index, result)) return false;
                        // The file travels as zeros: nothing a failed GET left
                        // in its range may reach the peer.
                        uint8_t* memory = entry->pageFile()->chunkIdToMemory(entry->chunkId());
                        if (memory) std::memset(memory + f, 0, static_cast<size_t>(length));
                        return true;
                    }))
                    return RequestHandlerResult::succeed();
                // Every other failure is stored on the entry, and later lookups of the chunk
                // answer with it. The handler itself still reports success.
                tlru->setError(entry, result);
                return RequestHandlerResult::succeed();
            };
            // A refused push, such as on a pool that has not started, ends the loop. GETs already
            // queued still hold their own reference to the entry.
            if (!mPool.pushRequest(RequestData<void>::create(), piece, latch)) {
                status = RetVal(DataStream::NoResources, "");
                break;
            }
            ++pieces;
        }
        f += length;
        p += length;
        // The chunk is full, so the next file belongs to the next chunk.
        if (f >= s3::CHUNK_SIZE) break;
    }
    // A failure marks the entry with its error instead of inserting it. On success the entry
    // enters the map with its piece count before the latch is released.
    if (status.code != DataStream::Success) {
        downloads.setError(entry, status);
    } else {
        downloads.insertCacheEntry(entry, pieces);
        mPool.decrementLatch(latch);
        status = RetVal(DataStream::DataNotReady, "Data is not ready yet");
    }
    mPool.deleteLatch(latch);
    return status;
}

// Finds the chunk by its first block. A lookup error, such as a pending or failed chunk, is
// returned as it is, and a missing entry starts the fetch. Otherwise sizeOfBlock(block) bytes are
// copied from offset (block % kBlocksPerChunk) * 256 in the chunk; the block at index 3 of its
// chunk is read from offset 768.
DataStream::RetVal S3Manager::downloadBlock(uint64_t streamId, const Manifest& manifest, const BlockRangeList& list,
                                            uint32_t block, uint8_t* destination, uint64_t* leadTimeUs,
                                            SenderFileManager* fileManager) {
    if (!mCache) return RetVal(DataStream::NoResources, "");
    s3::TLRU::CacheDataPtr entry;
    RetVal status = mCache->downloads->find(streamId, block / s3::kBlocksPerChunk * s3::kBlocksPerChunk, &entry);
    if (status.code != DataStream::Success) return status;
    if (!entry) return fetchDownloadBlock(streamId, manifest, list, block, fileManager);
    if (leadTimeUs) *leadTimeUs = mCache->downloads->leadTimeUs(entry);
    status = mCache->pageFile->readChunk(entry->chunkId(), (block % s3::kBlocksPerChunk) * 256, manifest.sizeOfBlock(block),
                                  destination);
    // Read failures are tagged with the file holding the block, for the stream's per-file error
    // handling.
    if (status.code != DataStream::Success) {
        const uint64_t position = uint64_t{block} * 256;
        if (position < manifest.size()) status.fileIndex = manifest.fileDataIndexFromPosition(position);
    }
    return status;
}

void S3Manager::waitForDownloadBlock(uint64_t streamId, uint32_t block, uint32_t maxWaitMs) {
    // Without a cache no chunk can settle, so the whole wait is slept on the real clock.
    if (!mCache) {
        Clock::real().sleepMs(maxWaitMs);
        return;
    }
    mCache->downloads->waitWhilePending(streamId, block / s3::kBlocksPerChunk * s3::kBlocksPerChunk, maxWaitMs);
}

// Walks chunk starts from block's chunk to the chunk holding block + window × kBlocksPerChunk,
// capped at the stream's last block. A window of 0 counts as 1. Chunks already cached or pending
// are left alone, and each missing chunk is fetched.
void S3Manager::prefetchDownload(uint64_t streamId, const Manifest& manifest, const BlockRangeList& list,
                                 uint32_t block, uint32_t window, SenderFileManager* fileManager) {
    if (!mCache) return;
    // Rounds up to whole blocks, so a 1000-byte stream has 4 blocks.
    const uint64_t blocks = (manifest.size() + 255) / 256;
    if (blocks == 0) return;
    const uint64_t last =
        std::min<uint64_t>(blocks - 1, uint64_t{block} + uint64_t{std::max<uint32_t>(window, 1)} * s3::kBlocksPerChunk);
    for (uint64_t start = block / s3::kBlocksPerChunk * uint64_t{s3::kBlocksPerChunk}; start <= last;
         start += s3::kBlocksPerChunk) {
        s3::TLRU::CacheDataPtr entry;
        RetVal status = mCache->downloads->find(streamId, static_cast<uint32_t>(start), &entry, false);
        // A pending chunk needs nothing. Any other lookup error ends the prefetch.
        if (status.code == DataStream::DataNotReady) continue;
        if (status.code != DataStream::Success) return;
        if (entry) continue;
        status = fetchDownloadBlock(streamId, manifest, list, static_cast<uint32_t>(start), fileManager);
        // DataNotReady is the normal answer of a started fetch. Any other failure stops further
        // prefetching.
        if (status.code != DataStream::Success && status.code != DataStream::DataNotReady) return;
    }
}

} // namespace kz
