// The registry and cache of the local files that transfers read and write.
//
// A FileMapper hands out shared MappedFile objects, one per distinct file,
// keyed by the 64-bit hash of the file's path that the manifest computed. It
// keeps a bounded number of recently used files open, remembers which
// requester (one data stream) uses which file at which index of its
// manifest, and in write mode collects files that need flushing into
// numbered flush lists and keeps the asynchronous write and flush errors of
// each receiving transfer.
//
// A MappedFile opens its file on first use (one attempt) and moves bytes
// through one of two drivers: "mem_map", a shared mapping of the whole file
// copied with a fault-safe copy, and "raw", positioned reads and writes
// with a 64 KiB read window for read-only files. A read-only file smaller
// than kMapMinimumSize is read through the raw driver whatever its driver
// says: its mapping would cost more than its reads (see doOpen).
//
// Thread safety: a FileMapper has no lock; every operation runs on its
// owner's thread. MappedFile objects are shared with worker threads: the
// reference count and the opened and flushed flags are atomic, the open and
// every write hold the file's own mutex, reads and flushes take no lock. The
// raw read window of a read-only file belongs to the one thread that reads
// it.
#pragma once

#include "server/runtime/id.h"
#include "server/transfer/datastream.h"

#include "arch/File.h"
#include "arch/Mutex.h"

#include <boost/filesystem/path.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kz {

// What a sender compares to tell whether a file it reads was changed or
// replaced meanwhile: its size, modification time and which file it is.
struct FileIdentity {
    uint64_t size = 0;
    uint64_t mtimeNs = 0;
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

class MappedFile : public boost::intrusive_ref_counter<MappedFile, boost::thread_safe_counter> {
public:
    enum Driver : uint32_t { MemMap = 0, Raw = 1 };

    static constexpr uint64_t kReadWindowSize = 65536;
    static constexpr uint64_t kReadWindowAlign = 0x4000;
    // Read-only files below this size are never mapped.
    static constexpr uint64_t kMapMinimumSize = 1024 * 1024;

    // Opens nothing.
    MappedFile(const boost::filesystem::path& path, uint64_t expectedSize, bool readOnly, Driver driver);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    DataStream::RetVal read(uint64_t offset, uint64_t length, void* destination);
    // The identity the file had when it was opened (taken by the open's own
    // size check); meaningful once an open succeeded.
    const FileIdentity& openedIdentity() const { return mOpenedIdentity; }
    // The open file's identity now (opening it first): one fstat.
    DataStream::RetVal currentIdentity(FileIdentity* identity);
    DataStream::RetVal write(uint64_t offset, uint64_t length, const void* source);
    // Synchronises a mapping to disk; the raw driver only marks the file
    // clean (its positioned writes are already with the kernel). The file
    // counts as flushed afterwards even when this fails.
    DataStream::RetVal flush();
    bool isFlushed() const { return mFlushed.load(std::memory_order_acquire); }

    const boost::filesystem::path& path() const { return mPath; }
    uint64_t expectedSize() const { return mExpectedSize; }
    bool readOnly() const { return mReadOnly; }
    // Becomes Raw when the mapping fails at open, and at the open of a
    // read-only file below kMapMinimumSize.
    Driver driver() const { return mDriver; }
    bool isOpened() const { return mOpened.load(std::memory_order_acquire); }

    // Test seam: the function that synchronises a mapping (msync by default).
    using SyncFunction = int (*)(void* address, size_t length, int flags);
    static void setSyncFunction(SyncFunction function);

private:
    DataStream::RetVal open();
    DataStream::RetVal doOpen();
    DataStream::RetVal readRaw(uint64_t offset, uint64_t length, uint8_t* destination);
    // The open file's size check, keeping its identity.
    DataStream::RetVal checkOpenedSize();

    const bool mReadOnly;
    Driver mDriver;
    const boost::filesystem::path mPath;
    const uint64_t mExpectedSize;
    File mFile;
    MemoryMappedFile mMap;
    int64_t mWindowStart = -1;
    std::unique_ptr<uint8_t[]> mWindow;
    std::atomic<bool> mOpened{false};
    Mutex mMutex;
    std::atomic<bool> mFlushed{false};
    // Written under the mutex before mOpened is set: whether the open
    // succeeded, and its failure for later users of a file that never opened.
    bool mOpenSucceeded = false;
    DataStream::RetVal mOpenFailure;
    FileIdentity mOpenedIdentity;
};

class FileMapper {
public:
    enum Mode : uint32_t { Read = 0, Write = 1 };

    struct FlushFile {
        boost::intrusive_ptr<MappedFile> file;
        uint64_t key = 0;
        // Requester id -> the file's index in that requester's manifest,
        // copied when the flush was queued.
        std::unordered_map<uint64_t, uint64_t> requesters;
        DataStream::RetVal result;
    };

    struct FilesToFlushList {
        uint64_t flushId = 0;
        std::vector<FlushFile> files;
    };

    using FileResult = std::pair<DataStream::RetVal, boost::intrusive_ptr<MappedFile>>;

    // Registers the jump target of the fault-safe copy with the crash log
    // and saves the calling thread's signal mask as the one restored after a
    // fault. Call once, before any transfer thread starts.
    static int initMmapHandler();
    static void termMmapHandler();
    static void setDefaultReadDriver(MappedFile::Driver driver);
    static void setDefaultWriteDriver(MappedFile::Driver driver);
    static MappedFile::Driver defaultReadDriver();
    static MappedFile::Driver defaultWriteDriver();
    static const char* driverToName(MappedFile::Driver driver);
    static bool nameToDriver(const std::string& name, MappedFile::Driver* driver);

    FileMapper(Mode mode, uint32_t maxCachedFiles);
    ~FileMapper();
    FileMapper(const FileMapper&) = delete;
    FileMapper& operator=(const FileMapper&) = delete;

    // Every successful hand-out is matched by one returnMappedFile(key).
    FileResult getFileForRead(uint64_t requester, const boost::filesystem::path& path, uint64_t key,
                              uint64_t expectedSize, uint64_t fileIndex);
    FileResult getFileForWrite(uint64_t requester, const boost::filesystem::path& path, uint64_t key,
                               uint64_t expectedSize, uint64_t fileIndex);
    // The whole read of the sending side: hand-out, read, return. After a
    // successful read, opened (when given) receives the identity the file
    // had when it was opened.
    // matched (when given) lets a caller that reads the same file block
    // after block skip comparing the path text each time: in, the value it
    // received from an earlier read of this same path and size (0: none);
    // out, a value naming the entry just read from (0 after a failure).
    // Values are never reused for another entry of this mapper.
    DataStream::RetVal read(uint64_t requester, const boost::filesystem::path& path, uint64_t key,
                            uint64_t expectedSize, uint64_t fileIndex, uint64_t offset, uint64_t length,
                            void* destination, FileIdentity* opened = nullptr, uint64_t* matched = nullptr);
    // The sending side's look at a file it reads: hand-out, the open file's
    // identity now, return.
    DataStream::RetVal currentIdentity(uint64_t requester, const boost::filesystem::path& path, uint64_t key,
                                       uint64_t expectedSize, uint64_t fileIndex, FileIdentity* identity);
    void returnMappedFile(uint64_t key);

    void registerRequester(uint64_t requester, const ReceiverTransferId& transfer);
    void unregisterRequester(uint64_t requester);

    uint64_t flushAll(uint64_t requester);
    uint64_t clearCachedFiles(uint64_t requester);
    void getFilesToFlush(FilesToFlushList* list);
    void returnFlushedFiles(const FilesToFlushList& list);
    bool areFlushesComplete(uint64_t requester, uint64_t flushId) const;

    DataStream::RetVal checkAsyncErrors(uint64_t requester) const;
    void getAsyncError(uint64_t requester, DataStream::RetVal& status) const;

    // Introspection for tests and diagnostics.
    bool readOnly() const { return mReadOnly; }
    uint32_t maxCachedFiles() const { return mMaxCachedFiles; }
    size_t cachedCount() const { return mCachedCount; }
    size_t entryCount() const { return mEntries.size(); }
    // Keys of the cached entries, most recently used first.
    std::vector<uint64_t> cachedKeys() const;
    // -1 when the key has no entry.
    int32_t useCount(uint64_t key) const;
    uint64_t flushedId(uint64_t key) const;
    uint64_t currentFlushId() const { return mFlushId; }
    size_t pendingFlushCount() const { return mPendingFlush.size(); }

private:
    struct MappedFileData {
        boost::intrusive::list_member_hook<> hook;
        uint64_t key = 0;
        boost::intrusive_ptr<MappedFile> file;
        std::unordered_map<uint64_t, uint64_t> requesters;
        int32_t useCount = 0;
        bool cached = false;
        uint64_t flushedId = 0;
        // Unique within this mapper: what read() hands out as matched.
        uint64_t serial = 0;
    };
    using CacheList = boost::intrusive::list<
        MappedFileData, boost::intrusive::member_hook<MappedFileData, boost::intrusive::list_member_hook<>,
                                                      &MappedFileData::hook>,
        boost::intrusive::constant_time_size<false>>;

    FileResult getMappedFile(uint64_t requester, const boost::filesystem::path& path, uint64_t key,
                             uint64_t expectedSize, uint64_t fileIndex);
    void addRequester(MappedFileData& entry, uint64_t requester, uint64_t fileIndex);
    void makeRoomInCache();
    CacheList::iterator closeCachedFile(CacheList::iterator position, bool allowFlush);
    void queueFlush(MappedFileData& entry);
    void eraseEntry(uint64_t key);

    const bool mReadOnly;
    const uint32_t mMaxCachedFiles;
    uint64_t mLastSerial = 0;
    std::unordered_map<uint64_t, ReceiverTransferId> mRequesters;
    std::unordered_map<ReceiverTransferId, DataStream::RetVal, ReceiverTransferId::IdHasher> mAsyncErrors;
    std::unordered_map<uint64_t, MappedFileData> mEntries;
    CacheList mCacheList;
    size_t mCachedCount = 0;
    std::vector<FlushFile> mPendingFlush;
    uint64_t mFlushId = 1;
};

} // namespace kz
