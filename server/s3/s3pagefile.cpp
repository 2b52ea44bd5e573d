/*
 * Implements the chunk pool. reserveChunk hands out zeroed chunk ids, either from the free list
 * or, in memory mode, by allocating one more block up to the per-upload chunk limit. Releases push
 * ids back onto the free list. The counts and the list change only under mMutex. readChunk and
 * writeChunk copy bytes without the lock, checking the id against the atomic count of chunks that
 * exist. A batch release takes the lock once: releaseChunkStart, then several releaseChunkUnlocked
 * calls, then releaseChunkEnd.
 */
#include "server/s3/s3pagefile.h"

#include "arch/Debug.h"

#include <cstring>
#include <mutex>
#include <new>

namespace kz {
namespace s3 {

// Memory mode starts with no chunks and an empty free list. If size is less than one chunk,
// mChunkCount is 0 and every reserveChunk returns CacheFileFull.
MemPageFile::MemPageFile(uint64_t size) : mChunkCount(size / kChunkBytes), mMapped(false) {
    mBlocks.reset(new std::unique_ptr<uint8_t[]>[static_cast<size_t>(mChunkCount)]);
    mFree.reserve(static_cast<size_t>(mChunkCount));
}

// Every chunk of the mapping exists from the start, so the available count equals the chunk count.
MemPageFile::MemPageFile(MemoryMappedFile&& mapping, uint64_t size)
    : mChunkCount(size / kChunkBytes), mChunksAvailable(mChunkCount), mMapped(true), mMapping(std::move(mapping)) {
    mFree.reserve(static_cast<size_t>(mChunkCount));
    // Pushed last to first so that chunk 0 is handed out first.
    for (uint64_t id = mChunkCount; id > 0; --id) mFree.push_back(id - 1);
}

MemPageFile::~MemPageFile() = default;

DataStream::RetVal MemPageFile::reserveChunk(uint64_t* id) {
    std::lock_guard<Mutex> lock(mMutex);
    uint64_t chunk = kNoChunk;
    // The free list is used only when some existing chunk is unused; otherwise the pool tries to
    // grow.
    if (mChunksInUse < mChunksAvailable) {
        // The counts say a chunk is free but the list is empty, so the two disagree.
        if (mFree.empty()) {
            Q7_ERROR_DEBUG("Internal error: failed to find available file cache chunk.");
            return RetVal(DataStream::OffsetOutOfRange, "Failed to find available cloud cache memory.");
        }
        chunk = mFree.back();
        mFree.pop_back();
        // A reused chunk still holds an earlier owner's bytes: no stale data
        // may reach a peer or an object through a range nobody wrote.
        std::memset(chunkIdToMemory(chunk), 0, kChunkBytes);
    } else if (mMapped || mChunksAvailable >= sUploadChunkLimit || mChunksAvailable >= mChunkCount) {
        return RetVal(DataStream::CacheFileFull, "File cache is full.");
    } else {
        // Value-initialised: a fresh chunk is zeroed like a reused one.
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kChunkBytes]());
        if (!block) {
            Q7_INFO_DEBUG("Failed to allocate chunk, out of memory.");
            return RetVal(DataStream::CacheFileFull, "Failed to allocate cache.");
        }
        // The new chunk takes the next slot. The count is stored only after the slot is filled, so
        // a lock-free reader that sees the new count also finds the block.
        chunk = mChunksAvailable.load();
        mBlocks[static_cast<size_t>(chunk)] = std::move(block);
        mChunksAvailable.store(chunk + 1);
        Q7_INFO_DEBUG("File cache increased to %lu bytes.", static_cast<unsigned long>((chunk + 1) * kChunkBytes));
    }
    ++mChunksInUse;
    // Tracks the most chunk bytes ever in use at once; the value only grows.
    if (mChunksInUse * kChunkBytes > mHighWaterMark) {
        mHighWaterMark = mChunksInUse * kChunkBytes;
        Q7_INFO_DEBUG("File cache high water mark %lu bytes.", static_cast<unsigned long>(mHighWaterMark));
    }
    if (id) *id = chunk;
    return RetVal();
}

void MemPageFile::releaseChunk(uint64_t id) {
    std::lock_guard<Mutex> lock(mMutex);
    releaseChunkUnlocked(id);
}

void MemPageFile::releaseChunkStart() {
    mMutex.lock();
}

void MemPageFile::releaseChunkEnd() {
    mMutex.unlock();
}

void MemPageFile::releaseChunkUnlocked(uint64_t id) {
    // An id that was never created is logged and ignored, leaving the counts unchanged.
    if (id >= mChunksAvailable) {
        Q7_ERROR_DEBUG("Internal error: page file has wrong number of chunks. chunk index: %lu, total number of "
                       "chunks %lu. ",
                       static_cast<unsigned long>(id), static_cast<unsigned long>(mChunksAvailable.load()));
        return;
    }
    // When nothing is in use, or every existing chunk is already listed as free, the release is
    // logged and ignored.
    if (mChunksInUse == 0 || mFree.size() >= mChunkCount) {
        Q7_ERROR_DEBUG("Trying to release already released memory page file chunk.");
        return;
    }
    --mChunksInUse;
    mFree.push_back(id);
}

uint8_t* MemPageFile::chunkIdToMemory(uint64_t id) const {
    // Mapped chunks sit at fixed offsets in the mapping. Memory chunks are the slot's block, null
    // for an id not yet created.
    if (mMapped) {
        if (id >= mChunkCount || !mMapping.address()) return nullptr;
        return static_cast<uint8_t*>(mMapping.address()) + id * kChunkBytes;
    }
    if (id >= mChunksAvailable.load()) return nullptr;
    return mBlocks[static_cast<size_t>(id)].get();
}

bool MemPageFile::memoryCopy(void* destination, uint64_t offset, const void* source, uint64_t length) {
    // A null pointer is reported as failure, which the callers turn into FileIOError.
    if (!destination || !source) return false;
    std::memcpy(static_cast<uint8_t*>(destination) + offset, source, static_cast<size_t>(length));
    return true;
}

DataStream::RetVal MemPageFile::readChunk(uint64_t id, uint32_t offset, uint32_t length, void* destination) const {
    // The sum is checked in 64 bits so it cannot wrap. Example: offset 4294967295 with length 2
    // would wrap to 1 in 32 bits.
    if (id >= chunksAvailable() || uint64_t{offset} + length > kChunkBytes)
        return RetVal(DataStream::OffsetOutOfRange, "");
    const uint8_t* chunk = chunkIdToMemory(id);
    if (!chunk || !memoryCopy(destination, 0, chunk + offset, length))
        return RetVal(DataStream::FileIOError, "Failed to read local page file: ");
    return RetVal();
}

DataStream::RetVal MemPageFile::writeChunk(uint64_t id, uint32_t offset, uint32_t length, const void* source) {
    if (id >= chunksAvailable() || uint64_t{offset} + length > kChunkBytes)
        return RetVal(DataStream::OffsetOutOfRange, "");
    uint8_t* chunk = chunkIdToMemory(id);
    if (!chunk || !memoryCopy(chunk, offset, source, length))
        return RetVal(DataStream::FileIOError, "Failed to write to memory page file.");
    return RetVal();
}

DataStream::RetVal MemPageFile::writeChunk(uint64_t id, uint32_t offset, uint32_t length, std::istream& in) {
    if (id >= chunksAvailable() || uint64_t{offset} + length > kChunkBytes)
        return RetVal(DataStream::OffsetOutOfRange, "");
    uint8_t* chunk = chunkIdToMemory(id);
    if (!chunk) return RetVal(DataStream::FileIOError, "Failed to write to memory page file.");
    in.read(reinterpret_cast<char*>(chunk + offset), static_cast<std::streamsize>(length));
    // A short read at end of stream sets fail and eof together, so it is caught by the gcount
    // check instead. Bytes already read stay in the chunk.
    const bool failed = in.bad() || (in.fail() && !in.eof());
    if (failed || in.gcount() != static_cast<std::streamsize>(length))
        return RetVal(DataStream::FileIOError, "Failed to write to memory page file.");
    return RetVal();
}

uint64_t MemPageFile::highWaterMark() const {
    std::lock_guard<Mutex> lock(mMutex);
    return mHighWaterMark;
}

bool MemPageFile::isCacheFull() const {
    std::lock_guard<Mutex> lock(mMutex);
    // The count is compared with the per-upload limit, not with the capacity.
    return mChunksInUse >= sUploadChunkLimit;
}

uint64_t MemPageFile::chunksInUse() const {
    std::lock_guard<Mutex> lock(mMutex);
    return mChunksInUse;
}

uint64_t MemPageFile::chunksAvailable() const {
    return mChunksAvailable.load();
}

} // namespace s3
} // namespace kz
