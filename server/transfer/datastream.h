// Block streams: the interface through which the sender reads and the
// receiver writes a transfer's numbered blocks, the status every block, file
// and object-storage operation returns, and the in-memory stream that carries
// a sub-transfer's packed manifest.
//
// Thread safety: a stream has no lock and is used by one thread at a time
// (the sending or receiving thread that owns its transfer). RetVal is plain
// data, copied freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kz {

class BlockRangeList;

class DataStream {
public:
    enum Error : int32_t {
        Success = 0,
        OffsetOutOfRange = 1,
        Aborted = 2,
        FileCreationPending = 3,
        NoValidManifest = 4,
        ReadOnlyStream = 5,
        NoUserPermissions = 6,
        FileChanged = 7,
        FileIOError = 8,
        NoResources = 9,
        SandboxError = 10,
        CacheFileFull = 11,
        DataNotReady = 12,
    };

    static constexpr uint64_t kNoFile = UINT64_MAX;

    struct RetVal {
        RetVal() = default;
        // Implicit: a code alone is a status that concerns no file.
        RetVal(Error errorCode) : code(errorCode) {}
        RetVal(Error errorCode, std::string text) : code(errorCode), message(std::move(text)) {}
        RetVal(Error errorCode, std::string text, uint64_t index)
            : code(errorCode), message(std::move(text)), fileIndex(index) {}

        Error code = Success;
        // When not empty it replaces the code's text in messages.
        std::string message;
        // Index in the manifest's file list of the file concerned; kNoFile
        // when none is.
        uint64_t fileIndex = kNoFile;
    };

    explicit DataStream(uint32_t blockSize) : mBlockSize(blockSize) {}
    virtual ~DataStream() = default;

    // Length of the stream in bytes.
    virtual uint64_t size() const = 0;
    // Empty for success; else the status's message, or the code's text.
    virtual std::string makeErrorMessage(const RetVal& status) const;
    // Copies block's bytes to buffer (room for one block) and their count to
    // length. acknowledged (blocks the peer holds) and resend serve streams
    // that read ahead; others ignore them.
    virtual RetVal readBlock(uint32_t block, uint8_t* buffer, uint32_t* length, const BlockRangeList& acknowledged,
                             bool resend) const = 0;
    // data holds exactly blockLength(block) bytes.
    virtual RetVal writeBlock(uint32_t block, const uint8_t* data) = 0;
    virtual void flushData() {}

    // The text of a code ("Unknown error" outside the table).
    static std::string errorToMesssage(Error code);

    uint32_t blockSize() const { return mBlockSize; }
    // ceil(size / block size), as a 32-bit number.
    uint32_t blockCount() const;
    // 0 past the end; the block size, or what is left for the last block.
    uint32_t blockLength(uint32_t block) const;
    uint64_t blockOffset(uint32_t block) const { return uint64_t{block} * mBlockSize; }

private:
    uint32_t mBlockSize;
};

// A whole stream held in memory: read-only once loaded from bytes, or sized
// for receiving and filled once per block (a repeated block is ignored, so a
// retransmitted packet cannot change bytes already received).
class MemoryStream : public DataStream {
public:
    static constexpr uint32_t kBlockSize = 256;

    MemoryStream() : DataStream(kBlockSize) {}

    // False, nothing changed, for no bytes, a null pointer or when the memory
    // cannot be had; otherwise a complete read-only stream of a copy.
    bool initFromBlob(const uint8_t* data, uint64_t size);
    bool initFromString(const std::string& bytes);
    // False, nothing changed, for 0, for more blocks than 32-bit numbers
    // address, or when the memory cannot be had; otherwise size zero bytes,
    // writable, with no block received yet.
    bool initFromSize(uint64_t size);
    // Empty and read-only; the bytes are released.
    void clear();

    uint64_t size() const override { return mData.size(); }
    const std::vector<uint8_t>& data() const { return mData; }
    bool isValid() const { return !mData.empty(); }
    // Valid and either read-only or with every block written.
    bool dataComplete() const;
    // Debugging aid: the bytes as "%2.2x", then a line end, on standard output.
    void printContents() const;

    RetVal readBlock(uint32_t block, uint8_t* buffer, uint32_t* length, const BlockRangeList& acknowledged,
                     bool resend) const override;
    RetVal writeBlock(uint32_t block, const uint8_t* data) override;

private:
    std::vector<uint8_t> mData;
    bool mReadOnly = true;
    std::vector<bool> mReceived;
    int32_t mReceivedCount = 0;
};

} // namespace kz
