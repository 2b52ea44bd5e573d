#include "server/receiver/receivertransfer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kz {

void ReceiverTransfer::ManifestStream::Free::operator()(uint8_t* p) const {
    std::free(p);
}

bool ReceiverTransfer::ManifestStream::initFromSize(uint64_t size) {
    if (size == 0) return false;
    const uint64_t blocks = size / MemoryStream::kBlockSize + (size % MemoryStream::kBlockSize != 0);
    // 4294967295 is no block: a longer stream could never be completed.
    if (blocks > UINT32_MAX || size > SIZE_MAX) return false;
    std::unique_ptr<uint8_t, Free> data(static_cast<uint8_t*>(std::calloc(size_t(size), 1)));
    if (!data) return false;
    std::vector<bool> received;
    try {
        received.resize(blocks);
    } catch (const std::bad_alloc&) {
        return false;
    }
    mData = std::move(data);
    mSize = size;
    mReceived.swap(received);
    mReceivedCount = 0;
    return true;
}

void ReceiverTransfer::ManifestStream::clear() {
    mData.reset();
    mSize = 0;
    std::vector<bool>().swap(mReceived);
    mReceivedCount = 0;
}

DataStream::RetVal ReceiverTransfer::ManifestStream::readBlock(uint32_t block, uint8_t* buffer, uint32_t* length,
                                                               const BlockRangeList&, bool) const {
    if (block >= blockCount()) return RetVal(OffsetOutOfRange);
    const uint32_t bytes = blockLength(block);
    std::memcpy(buffer, mData.get() + blockOffset(block), bytes);
    *length = bytes;
    return RetVal();
}

DataStream::RetVal ReceiverTransfer::ManifestStream::writeBlock(uint32_t block, const uint8_t* data) {
    if (block >= blockCount()) return RetVal(OffsetOutOfRange);
    if (mReceived[block]) return RetVal();
    std::memcpy(mData.get() + blockOffset(block), data, blockLength(block));
    mReceived[block] = true;
    ++mReceivedCount;
    return RetVal();
}

} // namespace kz
