// The chunk pool behind every S3 download and upload: fixed 5 MiB chunks,
// either allocated in memory on demand (and then kept: the pool never
// shrinks) or laid out in a pre-sized shared mapping of the cloud cache file.
//
// Ownership: a reserved chunk belongs to exactly one owner (a download cache
// entry or an upload file) until it is released; the owner reads and writes
// its bytes without a lock.
//
// Thread safety: the counts and the free list are guarded by one mutex.
// Callers that hold the download cache's lock may release chunks (lock order:
// download cache, then page file); reserveChunk never calls out while
// holding the page file's lock.
#pragma once

#include "server/transfer/datastream.h"

#include "arch/File.h"
#include "arch/Mutex.h"

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <vector>

namespace kz {
namespace s3 {

// The per-upload chunk count (the per-upload cache size / 5 MiB). A memory
// page file grows only up to it, and the cache counts as full from it on.
// Written once by S3Manager::init before any transfer runs.
extern uint32_t sUploadChunkLimit;

class MemPageFile {
public:
    using RetVal = DataStream::RetVal;
    static constexpr uint64_t kNoChunk = UINT64_MAX;

    // In memory: size / 5 MiB chunks, none allocated yet.
    explicit MemPageFile(uint64_t size);
    // Over a shared mapping of at least size bytes: every chunk exists.
    MemPageFile(MemoryMappedFile&& mapping, uint64_t size);
    ~MemPageFile();
    MemPageFile(const MemPageFile&) = delete;
    MemPageFile& operator=(const MemPageFile&) = delete;

    // Takes a chunk, cleared to zero; its id goes to *id when id is not null.
    // CacheFileFull when none is left (or, in memory, when the pool has
    // grown to the per-upload chunk count).
    RetVal reserveChunk(uint64_t* id);
    void releaseChunk(uint64_t id);
    // Lock and unlock around a batch of releaseChunkUnlocked calls.
    void releaseChunkStart();
    void releaseChunkEnd();
    void releaseChunkUnlocked(uint64_t id);

    RetVal readChunk(uint64_t id, uint32_t offset, uint32_t length, void* destination) const;
    RetVal writeChunk(uint64_t id, uint32_t offset, uint32_t length, const void* source);
    // Reads exactly length bytes from in.
    RetVal writeChunk(uint64_t id, uint32_t offset, uint32_t length, std::istream& in);

    const uint8_t* getChunkReadPtr(uint64_t id) const { return chunkIdToMemory(id); }
    // Null for an id that does not exist.
    uint8_t* chunkIdToMemory(uint64_t id) const;
    static bool memoryCopy(void* destination, uint64_t offset, const void* source, uint64_t length);

    // Capacity in bytes: chunk count x 5 MiB.
    uint64_t size() const { return mChunkCount * kChunkBytes; }
    uint64_t highWaterMark() const;
    // Fullness against the per-upload chunk count, which is what a single
    // upload may hold, not against the capacity.
    bool isCacheFull() const;
    uint64_t chunksInUse() const;
    uint64_t chunksAvailable() const;
    bool isMapped() const { return mMapped; }

private:
    static constexpr uint64_t kChunkBytes = 5242880;

    mutable Mutex mMutex;
    const uint64_t mChunkCount;
    uint64_t mChunksInUse = 0;
    uint64_t mHighWaterMark = 0;
    // Written under the mutex; read without it by the chunk copies, whose
    // callers own the chunk they name.
    std::atomic<uint64_t> mChunksAvailable{0};
    const bool mMapped;
    // Memory mode: one slot per chunk, filled once when the chunk is first
    // allocated and never moved, so an owner reads its slot without a lock.
    std::unique_ptr<std::unique_ptr<uint8_t[]>[]> mBlocks;
    MemoryMappedFile mMapping;
    // Ids of existing chunks not in use; the back is taken first, and a
    // released id is pushed there, so the chunk released last is reused
    // first (its pages are the most likely to be resident). Reserved to the
    // chunk count, so no push allocates.
    std::vector<uint64_t> mFree;
};

} // namespace s3
} // namespace kz
