/*
 * Implements the block arithmetic shared by every stream, and the in-memory stream. A stream is
 * cut into blockSize-byte blocks numbered from 0, and the last block may be short; readBlock and
 * writeBlock both find a block with blockOffset and blockLength. A MemoryStream must be set up by
 * one of its init calls first. Loading bytes makes it read-only and complete at once. Sizing it
 * makes it writable, and mReceived and mReceivedCount then track arriving blocks until
 * dataComplete holds.
 */
#include "server/transfer/datastream.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace kz {

std::string DataStream::errorToMesssage(Error code) {
    switch (code) {
    case Success: return "Success";
    case OffsetOutOfRange: return "File offset out of range";
    case Aborted: return "Operation was aborted";
    case FileCreationPending: return "File creation pending";
    case NoValidManifest: return "No valid manifest";
    case ReadOnlyStream: return "Cannot write to read-only stream";
    case NoUserPermissions: return "Could not acquire user permissions";
    case FileChanged: return "File changed during a transfer";
    case FileIOError: return "File I/O error";
    case NoResources: return "Failed to allocate sufficient resources";
    case SandboxError: return "Sandbox error";
    case CacheFileFull: return "Cache file full";
    case DataNotReady: return "Processing data not ready yet";
    }
    // A code from outside (a peer's reply) that no table entry names.
    return "Unknown error";
}

std::string DataStream::makeErrorMessage(const RetVal& status) const {
    // Success gives an empty string even when a message was set.
    if (status.code == Success) return std::string();
    if (!status.message.empty()) return status.message;
    return errorToMesssage(status.code);
}

uint32_t DataStream::blockCount() const {
    const uint64_t bytes = size();
    // Rounds up: with 256-byte blocks, 600 bytes give 2 full blocks plus 1 for the 88 bytes left
    // over, so 3.
    return static_cast<uint32_t>(bytes / mBlockSize + (bytes % mBlockSize != 0));
}

uint32_t DataStream::blockLength(uint32_t block) const {
    const uint32_t count = blockCount();
    if (block >= count) return 0;
    if (block + 1 < count) return mBlockSize;
    const uint32_t rest = static_cast<uint32_t>(size() % mBlockSize);
    // A remainder of 0 means the size is a whole number of blocks, so the last block is full: 512
    // bytes give 256 and 600 bytes give 88.
    return rest ? rest : mBlockSize;
}

bool MemoryStream::initFromBlob(const uint8_t* data, uint64_t size) {
    if (size == 0 || data == nullptr) return false;
    std::vector<uint8_t> bytes;
    // The copy is built in a local vector, so a failed allocation leaves the stream as it was.
    try {
        bytes.reserve(size);
        bytes.assign(data, data + size);
    } catch (const std::exception&) {
        return false;
    }
    mData.swap(bytes);
    // A read-only stream keeps no receive map; dataComplete counts it as complete through
    // mReadOnly.
    std::vector<bool>().swap(mReceived);
    mReceivedCount = 0;
    mReadOnly = true;
    return true;
}

bool MemoryStream::initFromString(const std::string& bytes) {
    return initFromBlob(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool MemoryStream::initFromSize(uint64_t size) {
    if (size == 0) return false;
    // Block numbers are 32-bit and 4294967295 is none: a longer stream could
    // never be completed.
    const uint64_t blocks = size / kBlockSize + (size % kBlockSize != 0);
    // For example, 1000 bytes make 3 full blocks plus one of 232 bytes, which is 4 entries in
    // mReceived.
    if (blocks > UINT32_MAX) return false;
    std::vector<uint8_t> bytes;
    std::vector<bool> received;
    try {
        bytes.resize(size);
        received.resize(blocks);
    } catch (const std::exception&) {
        // The receiver drops a transfer whose manifest it cannot hold.
        return false;
    }
    mData.swap(bytes);
    mReceived.swap(received);
    mReceivedCount = 0;
    mReadOnly = false;
    return true;
}

void MemoryStream::clear() {
    // Swapping with empty vectors releases the storage, not just the elements.
    std::vector<uint8_t>().swap(mData);
    std::vector<bool>().swap(mReceived);
    mReceivedCount = 0;
    mReadOnly = true;
}

bool MemoryStream::dataComplete() const {
    return isValid() && (mReadOnly || static_cast<uint32_t>(mReceivedCount) == blockCount());
}

void MemoryStream::printContents() const {
    for (uint8_t byte : mData) std::printf("%2.2x", byte);
    std::printf("\n");
}

DataStream::RetVal MemoryStream::readBlock(uint32_t block, uint8_t* buffer, uint32_t* length,
                                           const BlockRangeList&, bool) const {
    if (block >= blockCount()) return RetVal(OffsetOutOfRange);
    const uint32_t bytes = blockLength(block);
    std::memcpy(buffer, mData.data() + blockOffset(block), bytes);
    *length = bytes;
    return RetVal();
}

DataStream::RetVal MemoryStream::writeBlock(uint32_t block, const uint8_t* data) {
    if (block >= blockCount()) return RetVal(OffsetOutOfRange);
    if (mReadOnly) return RetVal(ReadOnlyStream);
    // A block already written is kept and reported as success, so mReceivedCount counts each block
    // once and reaches blockCount exactly when all have arrived.
    if (mReceived[block]) return RetVal();
    std::memcpy(mData.data() + blockOffset(block), data, blockLength(block));
    mReceived[block] = true;
    ++mReceivedCount;
    return RetVal();
}

} // namespace kz
