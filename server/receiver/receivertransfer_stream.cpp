/*
 * Keeps a manifest that arrives block by block in an anonymous memory mapping made on the first
 * write, with a range list of the blocks received. initFromSize checks and sets the size and
 * resets what was received. writeBlock maps memory lazily and copies in each block only once.
 * readBlock serves blocks from the mapping, or zeros before anything has been written.
 */
#include "server/receiver/receivertransfer.h"

#include <sys/mman.h>

#include <cstring>

namespace kz {

ReceiverTransfer::ManifestStream::~ManifestStream() { release(); }

void ReceiverTransfer::ManifestStream::release() {
    if (mData != nullptr) ::munmap(mData, mMapped);
    mData = nullptr;
    mMapped = 0;
}

bool ReceiverTransfer::ManifestStream::initFromSize(uint64_t size) {
    if (size == 0) return false;
    // Rounds up, so a size of two and a half blocks needs 3 blocks, the last one partial.
    const uint64_t blocks = size / MemoryStream::kBlockSize + (size % MemoryStream::kBlockSize != 0);
    // 4294967295 is no block: a longer stream could never be completed.
    if (blocks > UINT32_MAX || size > SIZE_MAX / 2) return false;
    // The old mapping has the old size's length, so it is dropped before the new size is set.
    release();
    mSize = size;
    mReceived.clear();
    mReceivedCount = 0;
    return true;
}

void ReceiverTransfer::ManifestStream::clear() {
    release();
    mSize = 0;
    mReceived.clear();
    mReceivedCount = 0;
}

size_t ReceiverTransfer::ManifestStream::heldBytes() const {
    // Counts the whole mapping plus the range list's reserved capacity, not only the blocks
    // received.
    return mMapped + mReceived.getRanges().capacity() * sizeof(BlockRange);
}

DataStream::RetVal ReceiverTransfer::ManifestStream::readBlock(uint32_t block, uint8_t* buffer, uint32_t* length,
                                                               const BlockRangeList&, bool) const {
    if (block >= blockCount()) return RetVal(OffsetOutOfRange);
    const uint32_t bytes = blockLength(block);
    if (mData != nullptr)
        std::memcpy(buffer, mData + blockOffset(block), bytes);
    else
        std::memset(buffer, 0, bytes);
    *length = bytes;
    return RetVal();
}

DataStream::RetVal ReceiverTransfer::ManifestStream::writeBlock(uint32_t block, const uint8_t* data) {
    if (block >= blockCount()) return RetVal(OffsetOutOfRange);
    // A repeated block is ignored, so mReceivedCount counts distinct blocks.
    if (mReceived.hasBlock(block)) return RetVal();
    if (mData == nullptr) {
        // Anonymous pages read as zeros and take memory only once written.
        void* mapped = ::mmap(nullptr, size_t(mSize), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                              -1, 0);
        if (mapped == MAP_FAILED) return RetVal(NoResources);
        mData = static_cast<uint8_t*>(mapped);
        // mMapped keeps the mapping's own length for munmap, even after mSize changes.
        mMapped = size_t(mSize);
    }
    std::memcpy(mData + blockOffset(block), data, blockLength(block));
    mReceived.addRange(block, block);
    ++mReceivedCount;
    return RetVal();
}

} // namespace kz
