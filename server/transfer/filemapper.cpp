#include "server/transfer/filemapper.h"

#include "arch/CrashLog.h"
#include "arch/Debug.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <string>

namespace kz {

namespace {

using RetVal = DataStream::RetVal;

std::atomic<uint32_t> sDefaultReadDriver{MappedFile::MemMap};
std::atomic<uint32_t> sDefaultWriteDriver{MappedFile::Raw};
std::atomic<MappedFile::SyncFunction> sSyncFunction{&::msync};

// The signal mask restored after a fault, saved once by initMmapHandler.
sigjmp_buf sMaskTemplate;

// Each thread's jump target of the fault-safe copy. Trivial and without a
// constructor, and in the initial-exec model, so the signal handler reaches
// it without any lazy setup or allocation.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf tFaultJump;

void onMappingFault(void*) {
    siglongjmp(tFaultJump, 1);
}

// Copies n bytes where one side lies in a mapping. A page that cannot be
// read or written (the file shrank, the disk failed) raises SIGBUS or
// SIGSEGV; the crash log's handler sees errno -1, the marker of this
// region, and calls onMappingFault, which jumps back here with the saved
// mask restored. Nothing with a destructor lives across the jump, and no
// system call is made on either path.
__attribute__((noinline)) bool faultSafeCopy(void* destination, const void* source, size_t n) {
    if (sigsetjmp(tFaultJump, 0) != 0) {
        errno = 0;
        return false;
    }
    // sigsetjmp(…, 0) saves no mask (that would be a system call per copy):
    // complete the buffer with the template so that the jump restores it
    // and a second fault on this thread is delivered again.
    tFaultJump[0].__mask_was_saved = 1;
    tFaultJump[0].__saved_mask = sMaskTemplate[0].__saved_mask;
    errno = -1;
    // Keep the compiler from moving the copy across the marker.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    __asm__ __volatile__("" ::: "memory");
    std::memcpy(destination, source, n);
    __asm__ __volatile__("" ::: "memory");
    std::atomic_signal_fence(std::memory_order_seq_cst);
    errno = 0;
    return true;
}

std::string systemError(int code) {
    return q7::platformErrorString(code);
}

bool identityOf(int fd, FileIdentity* identity) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    if (S_ISREG(status.st_mode)) {
        identity->size = static_cast<uint64_t>(status.st_size);
    } else {
        // A device reports no size in its status; its end says it.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) return false;
        identity->size = static_cast<uint64_t>(end);
    }
    identity->mtimeNs =
        static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(status.st_mtim.tv_nsec);
    identity->device = static_cast<uint64_t>(status.st_dev);
    identity->inode = static_cast<uint64_t>(status.st_ino);
    return true;
}

} // namespace

// ---- MappedFile ----------------------------------------------------------

MappedFile::MappedFile(const boost::filesystem::path& path, uint64_t expectedSize, bool readOnly, Driver driver)
    : mReadOnly(readOnly), mDriver(driver), mPath(path), mExpectedSize(expectedSize) {}

MappedFile::~MappedFile() {
    Q7_INFO_DEBUG("Closing file %s", mPath.string().c_str());
    mMap.close();
    mFile.close();
}

void MappedFile::setSyncFunction(SyncFunction function) {
    sSyncFunction.store(function ? function : &::msync, std::memory_order_release);
}

RetVal MappedFile::open() {
    if (mOpened.load(std::memory_order_acquire)) {
        if (mOpenSucceeded) return RetVal();
        // One attempt per object: later users see an I/O error without
        // touching a descriptor or a mapping.
        return RetVal(DataStream::FileIOError, mOpenFailure.message);
    }
    std::lock_guard<Mutex> lock(mMutex);
    if (mOpened.load(std::memory_order_relaxed)) {
        if (mOpenSucceeded) return RetVal();
        return RetVal(DataStream::FileIOError, mOpenFailure.message);
    }
    Q7_INFO_DEBUG("Opening file %s", mPath.string().c_str());
    RetVal status = doOpen();
    mOpenSucceeded = status.code == DataStream::Success;
    if (!mOpenSucceeded) {
        mOpenFailure = status;
        mMap.close();
        mFile.close();
    }
    mOpened.store(true, std::memory_order_release);
    return status;
}

RetVal MappedFile::doOpen() {
    const File::Access access = mReadOnly ? File::kRead : File::kReadWrite;
    if (!mFile.open(mPath, access, File::kOpenExisting, 0, 0666)) {
        const int error = errno;
        if (error == ENOENT) return RetVal(DataStream::FileChanged, systemError(error));
        return RetVal(DataStream::FileIOError, "Failed to open file " + systemError(error));
    }
    RetVal sized = checkOpenedSize();
    if (sized.code != DataStream::Success) return sized;
    // A small file is read in one or a few windows. Its mapping would cost
    // an mmap, a fault per page and an munmap that interrupts every CPU
    // this process runs on to flush their TLBs: with many small files the
    // sender can spend most of its time there. The bytes read are the same.
    // An empty file still takes the mapping's path (which fails and falls
    // back, as it always did).
    if (mDriver == MemMap && mReadOnly && mExpectedSize > 0 && mExpectedSize < kMapMinimumSize) mDriver = Raw;
    if (mDriver == MemMap) {
        const MemoryMappedFile::Mode mode = mReadOnly ? MemoryMappedFile::kReadOnly : MemoryMappedFile::kReadWrite;
        if (!mMap.mapFile(std::move(mFile), mode, 0, mExpectedSize)) {
            const int error = errno;
            Q7_ERROR_DEBUG("Memory mapping failed [%s]: falling back to pread/pwrite: %s.",
                           systemError(error).c_str(), mPath.string().c_str());
            mDriver = Raw;
            // The mapping owner closes the descriptor it was given when the
            // mapping fails; open the same file again for the raw driver.
            if (!mFile.open(mPath, access, File::kOpenExisting, 0, 0666)) {
                const int reopenError = errno;
                if (reopenError == ENOENT) return RetVal(DataStream::FileChanged, systemError(reopenError));
                return RetVal(DataStream::FileIOError, "Failed to open file " + systemError(reopenError));
            }
            sized = checkOpenedSize();
            if (sized.code != DataStream::Success) return sized;
        }
    }
    if (mDriver == Raw && mReadOnly) {
        // A window never holds more than the file.
        mWindow.reset(new uint8_t[std::max<uint64_t>(1, std::min(kReadWindowSize, mExpectedSize))]);
        mWindowStart = -1;
    }
    return RetVal();
}

RetVal MappedFile::checkOpenedSize() {
    FileIdentity found;
    if (!identityOf(mFile.handle(), &found) || found.size != mExpectedSize) {
        return RetVal(DataStream::FileChanged, "File size changed [prev=" + std::to_string(mExpectedSize) +
                                                   ", read=" + std::to_string(found.size) + "] ");
    }
    mOpenedIdentity = found;
    return RetVal();
}

RetVal MappedFile::currentIdentity(FileIdentity* identity) {
    RetVal status = open();
    if (status.code != DataStream::Success) return status;
    // The mapping owns the descriptor once the file is mapped.
    const int fd = mDriver == MemMap ? mMap.file().handle() : mFile.handle();
    if (!identityOf(fd, identity)) return RetVal(DataStream::FileIOError, "Failed to query file: " + systemError(errno));
    return RetVal();
}

RetVal MappedFile::read(uint64_t offset, uint64_t length, void* destination) {
    RetVal status = open();
    if (status.code != DataStream::Success) return status;
    if (mExpectedSize < offset || mExpectedSize - offset < length) return RetVal(DataStream::OffsetOutOfRange);
    if (mDriver == MemMap) {
        const auto* source = static_cast<const uint8_t*>(mMap.address()) + offset;
        if (!faultSafeCopy(destination, source, static_cast<size_t>(length)))
            return RetVal(DataStream::FileIOError, "memory mapped file read IO error");
        return RetVal();
    }
    return readRaw(offset, length, static_cast<uint8_t*>(destination));
}

RetVal MappedFile::readRaw(uint64_t offset, uint64_t length, uint8_t* destination) {
    auto fill = [this](uint64_t start, uint64_t count, uint8_t* buffer) -> RetVal {
        uint64_t done = 0;
        while (done < count) {
            unsigned got = 0;
            const uint64_t chunk = std::min<uint64_t>(count - done, 0x40000000u);
            if (!mFile.readAtPosition(start + done, buffer + done, static_cast<unsigned>(chunk), &got))
                return RetVal(DataStream::FileIOError, "Failed to read from file: " + systemError(errno));
            if (got == 0) return RetVal(DataStream::FileIOError, "Failed to read from file: file size changed.");
            done += got;
        }
        return RetVal();
    };
    if (!mWindow) return fill(offset, length, destination);

    while (length > 0) {
        if (mWindowStart < 0) {
            const uint64_t start = offset & ~(kReadWindowAlign - 1);
            const uint64_t end = std::min(mExpectedSize, start + kReadWindowSize);
            RetVal status = fill(start, end - start, mWindow.get());
            if (status.code != DataStream::Success) return status;
            mWindowStart = static_cast<int64_t>(start);
        }
        const uint64_t start = static_cast<uint64_t>(mWindowStart);
        const uint64_t end = std::min(mExpectedSize, start + kReadWindowSize);
        if (offset >= start && offset < end) {
            const uint64_t n = std::min(length, end - offset);
            std::memcpy(destination, mWindow.get() + (offset - start), static_cast<size_t>(n));
            destination += n;
            offset += n;
            length -= n;
        } else {
            mWindowStart = -1;
        }
    }
    return RetVal();
}

RetVal MappedFile::write(uint64_t offset, uint64_t length, const void* source) {
    RetVal status = open();
    if (status.code != DataStream::Success) return status;
    if (mExpectedSize < offset || mExpectedSize - offset < length) return RetVal(DataStream::OffsetOutOfRange);
    mFlushed.store(false, std::memory_order_release);
    std::lock_guard<Mutex> lock(mMutex);
    if (mDriver == MemMap) {
        auto* target = static_cast<uint8_t*>(mMap.address()) + offset;
        if (!faultSafeCopy(target, source, static_cast<size_t>(length)))
            return RetVal(DataStream::FileIOError, "memory mapped file write IO error");
        return RetVal();
    }
    const auto* bytes = static_cast<const uint8_t*>(source);
    uint64_t done = 0;
    while (done < length) {
        unsigned wrote = 0;
        const uint64_t chunk = std::min<uint64_t>(length - done, 0x40000000u);
        if (!mFile.writeAtPosition(offset + done, bytes + done, static_cast<unsigned>(chunk), &wrote))
            return RetVal(DataStream::FileIOError, "Failed to write to file: " + systemError(errno));
        if (wrote == 0) return RetVal(DataStream::FileIOError, "Failed to write to file: " + systemError(ENOSPC));
        done += wrote;
    }
    return RetVal();
}

RetVal MappedFile::flush() {
    RetVal status;
    if (mOpened.load(std::memory_order_acquire) && mOpenSucceeded) {
        Q7_INFO_DEBUG("Flushing file %s", mPath.string().c_str());
        if (mDriver == MemMap && mMap.address()) {
            const SyncFunction sync = sSyncFunction.load(std::memory_order_acquire);
            if (sync(mMap.address(), static_cast<size_t>(mMap.length()), MS_SYNC) != 0) {
                status = RetVal(DataStream::FileIOError, "memory mapped file flush IO error: " + systemError(errno));
            }
        }
    }
    mFlushed.store(true, std::memory_order_release);
    return status;
}

// ---- FileMapper: process-wide --------------------------------------------

int FileMapper::initMmapHandler() {
    q7::crashLog_setSigBusCallback(&onMappingFault, nullptr);
    return sigsetjmp(sMaskTemplate, 1);
}

void FileMapper::termMmapHandler() {
    q7::crashLog_setSigBusCallback(nullptr, nullptr);
}

void FileMapper::setDefaultReadDriver(MappedFile::Driver driver) {
    sDefaultReadDriver.store(driver, std::memory_order_relaxed);
    Q7_INFO_DEBUG("Default file read driver set to: %s", driverToName(driver));
}

void FileMapper::setDefaultWriteDriver(MappedFile::Driver driver) {
    sDefaultWriteDriver.store(driver, std::memory_order_relaxed);
    Q7_INFO_DEBUG("Default file write driver set to: %s", driverToName(driver));
}

MappedFile::Driver FileMapper::defaultReadDriver() {
    return static_cast<MappedFile::Driver>(sDefaultReadDriver.load(std::memory_order_relaxed));
}

MappedFile::Driver FileMapper::defaultWriteDriver() {
    return static_cast<MappedFile::Driver>(sDefaultWriteDriver.load(std::memory_order_relaxed));
}

const char* FileMapper::driverToName(MappedFile::Driver driver) {
    return driver == MappedFile::Raw ? "raw" : "mem_map";
}

bool FileMapper::nameToDriver(const std::string& name, MappedFile::Driver* driver) {
    MappedFile::Driver found;
    if (name == "mem_map") {
        found = MappedFile::MemMap;
    } else if (name == "raw") {
        found = MappedFile::Raw;
    } else {
        return false;
    }
    if (driver) *driver = found;
    return true;
}

// ---- FileMapper ------------------------------------------------------------

FileMapper::FileMapper(Mode mode, uint32_t maxCachedFiles)
    : mReadOnly(mode == Read), mMaxCachedFiles(maxCachedFiles) {}

FileMapper::~FileMapper() {
    mPendingFlush.clear();
    mCacheList.clear();
    mCachedCount = 0;
    mEntries.clear();
    mRequesters.clear();
    mAsyncErrors.clear();
}

FileMapper::FileResult FileMapper::getFileForRead(uint64_t requester, const boost::filesystem::path& path,
                                                  uint64_t key, uint64_t expectedSize, uint64_t fileIndex) {
    return getMappedFile(requester, path, key, expectedSize, fileIndex);
}

FileMapper::FileResult FileMapper::getFileForWrite(uint64_t requester, const boost::filesystem::path& path,
                                                   uint64_t key, uint64_t expectedSize, uint64_t fileIndex) {
    if (mReadOnly) return {RetVal(DataStream::ReadOnlyStream), nullptr};
    return getMappedFile(requester, path, key, expectedSize, fileIndex);
}

FileMapper::FileResult FileMapper::getMappedFile(uint64_t requester, const boost::filesystem::path& path,
                                                 uint64_t key, uint64_t expectedSize, uint64_t fileIndex) {
    // Keys are path hashes that a peer can forge, and a receiver's mapper
    // serves every sender: a hand-out under a held key must name the same
    // file, or one user's data would land in another's open file. So every
    // hand-out, the shortcut included, compares size and path.
    auto refuse = [&](const MappedFileData& entry) -> FileResult {
        if (entry.file->expectedSize() != expectedSize)
            return {RetVal(DataStream::FileChanged, "File size changed"), nullptr};
        Q7_ERROR("File mapper hash collision between %s and %s.", entry.file->path().string().c_str(),
                 path.string().c_str());
        return {RetVal(DataStream::FileIOError, "File mapper hash collision."), nullptr};
    };
    auto matches = [&](const MappedFileData& entry) {
        // The texts, not path::compare, which walks the elements: this runs
        // for every block.
        return entry.file->expectedSize() == expectedSize && entry.file->path().native() == path.native();
    };

    if (!mCacheList.empty() && mCacheList.front().key == key) {
        MappedFileData& entry = mCacheList.front();
        if (!matches(entry)) return refuse(entry);
        ++entry.useCount;
        addRequester(entry, requester, fileIndex);
        return {RetVal(), entry.file};
    }

    auto found = mEntries.find(key);
    if (found != mEntries.end()) {
        MappedFileData& entry = found->second;
        if (!matches(entry)) return refuse(entry);
        if (entry.cached) {
            mCacheList.erase(mCacheList.iterator_to(entry));
        } else {
            makeRoomInCache();
            ++mCachedCount;
        }
        mCacheList.push_front(entry);
        ++entry.useCount;
        entry.cached = true;
        addRequester(entry, requester, fileIndex);
        return {RetVal(), entry.file};
    }

    makeRoomInCache();
    const MappedFile::Driver driver = mReadOnly ? defaultReadDriver() : defaultWriteDriver();
    MappedFileData& entry = mEntries[key];
    entry.key = key;
    entry.file = new MappedFile(path, expectedSize, mReadOnly, driver);
    entry.useCount = 1;
    entry.cached = true;
    entry.flushedId = 0;
    entry.serial = ++mLastSerial;
    mCacheList.push_front(entry);
    ++mCachedCount;
    addRequester(entry, requester, fileIndex);
    return {RetVal(), entry.file};
}

void FileMapper::addRequester(MappedFileData& entry, uint64_t requester, uint64_t fileIndex) {
    // Runs for every block: try_emplace allocates only for a new requester.
    entry.requesters.try_emplace(requester, fileIndex);
    if (!mReadOnly && entry.requesters.size() >= 2)
        Q7_WARNING("File %s opened simultaneously by more than one transfer.", entry.file->path().string().c_str());
}

void FileMapper::makeRoomInCache() {
    if (mCachedCount < mMaxCachedFiles || mCacheList.empty()) return;
    auto last = mCacheList.end();
    --last;
    closeCachedFile(last, true);
}

void FileMapper::queueFlush(MappedFileData& entry) {
    ++entry.useCount;
    FlushFile flush;
    flush.file = entry.file;
    flush.key = entry.key;
    flush.requesters = entry.requesters;
    mPendingFlush.push_back(std::move(flush));
}

void FileMapper::eraseEntry(uint64_t key) {
    mEntries.erase(key);
}

FileMapper::CacheList::iterator FileMapper::closeCachedFile(CacheList::iterator position, bool allowFlush) {
    MappedFileData& entry = *position;
    Q7_DEBUG_ASSERT(entry.cached);
    entry.cached = false;
    --mCachedCount;
    auto next = mCacheList.erase(position);
    if (mReadOnly) {
        if (entry.useCount == 0) eraseEntry(entry.key);
        return next;
    }
    if (entry.useCount == 0 && entry.file->isFlushed()) {
        eraseEntry(entry.key);
    } else if (allowFlush) {
        queueFlush(entry);
    }
    return next;
}

DataStream::RetVal FileMapper::read(uint64_t requester, const boost::filesystem::path& path, uint64_t key,
                                    uint64_t expectedSize, uint64_t fileIndex, uint64_t offset, uint64_t length,
                                    void* destination, FileIdentity* opened, uint64_t* matched) {
    const uint64_t matchedBefore = matched ? *matched : 0;
    if (matched) *matched = 0;
    if (expectedSize < offset || expectedSize - offset < length) return RetVal(DataStream::OffsetOutOfRange);
    // Consecutive blocks nearly always come from the most recent file: read
    // through its entry in place. The hand-out and its return would only
    // raise and lower the use and reference counts around the read, and
    // nothing else runs on this thread meanwhile to see them. An entry the
    // caller already matched against this path needs no second look at
    // the path's text.
    if (!mCacheList.empty() && mCacheList.front().key == key) {
        MappedFileData& entry = mCacheList.front();
        MappedFile& file = *entry.file;
        if (file.expectedSize() == expectedSize &&
            ((matchedBefore != 0 && matchedBefore == entry.serial) || file.path().native() == path.native())) {
            addRequester(entry, requester, fileIndex);
            RetVal status = file.read(offset, length, destination);
            if (status.code != DataStream::Success) return status;
            if (opened) *opened = file.openedIdentity();
            if (matched) *matched = entry.serial;
            return status;
        }
    }
    FileResult handed = getFileForRead(requester, path, key, expectedSize, fileIndex);
    if (handed.first.code != DataStream::Success) return handed.first;
    RetVal status = handed.second->read(offset, length, destination);
    if (opened && status.code == DataStream::Success) *opened = handed.second->openedIdentity();
    handed.second.reset();
    returnMappedFile(key);
    // A successful hand-out puts its entry at the front of the cache; it
    // is still there unless it was not kept.
    if (matched && status.code == DataStream::Success && !mCacheList.empty() && mCacheList.front().key == key)
        *matched = mCacheList.front().serial;
    return status;
}

DataStream::RetVal FileMapper::currentIdentity(uint64_t requester, const boost::filesystem::path& path, uint64_t key,
                                               uint64_t expectedSize, uint64_t fileIndex, FileIdentity* identity) {
    FileResult handed = getFileForRead(requester, path, key, expectedSize, fileIndex);
    if (handed.first.code != DataStream::Success) return handed.first;
    RetVal status = handed.second->currentIdentity(identity);
    handed.second.reset();
    returnMappedFile(key);
    return status;
}

void FileMapper::returnMappedFile(uint64_t key) {
    auto found = mEntries.find(key);
    if (found == mEntries.end()) {
        Q7_ERROR("Internal error: return mapped file: entry missing.");
        return;
    }
    MappedFileData& entry = found->second;
    if (entry.useCount == 0) {
        Q7_ERROR("Internal error: return mapped file: invalid use count.");
    } else {
        --entry.useCount;
    }
    if (entry.useCount > 0 || entry.cached) return;
    if (!mReadOnly && !entry.file->isFlushed()) {
        queueFlush(entry);
        return;
    }
    mEntries.erase(found);
}

void FileMapper::registerRequester(uint64_t requester, const ReceiverTransferId& transfer) {
    if (mReadOnly) return;
    mRequesters.emplace(requester, transfer);
}

void FileMapper::unregisterRequester(uint64_t requester) {
    if (mReadOnly) return;
    mRequesters.erase(requester);
    for (auto& item : mEntries) item.second.requesters.erase(requester);
}

uint64_t FileMapper::flushAll(uint64_t requester) {
    if (mReadOnly) return 0;
    bool queued = false;
    for (auto& item : mEntries) {
        MappedFileData& entry = item.second;
        if (entry.requesters.count(requester) == 0 || entry.file->isFlushed()) continue;
        queueFlush(entry);
        queued = true;
    }
    if (!queued) return 0;
    return ++mFlushId;
}

uint64_t FileMapper::clearCachedFiles(uint64_t requester) {
    const uint64_t id = flushAll(requester);
    for (auto it = mCacheList.begin(); it != mCacheList.end();) {
        auto found = it->requesters.find(requester);
        if (found == it->requesters.end()) {
            ++it;
            continue;
        }
        const size_t before = it->requesters.size();
        if (mReadOnly) it->requesters.erase(found);
        if (before == 1) {
            it = closeCachedFile(it, false);
        } else {
            ++it;
        }
    }
    return mReadOnly ? 0 : id;
}

void FileMapper::getFilesToFlush(FilesToFlushList* list) {
    if (!list) return;
    list->flushId = mFlushId;
    list->files = std::move(mPendingFlush);
    mPendingFlush.clear();
}

void FileMapper::returnFlushedFiles(const FilesToFlushList& list) {
    if (mReadOnly) return;
    for (const FlushFile& flushed : list.files) {
        auto found = mEntries.find(flushed.key);
        if (found != mEntries.end()) {
            MappedFileData& entry = found->second;
            if (flushed.result.code == DataStream::Success) {
                entry.flushedId = std::max(entry.flushedId, list.flushId);
            } else {
                entry.flushedId = UINT64_MAX;
                for (const auto& user : entry.requesters) {
                    auto registered = mRequesters.find(user.first);
                    if (registered == mRequesters.end()) continue;
                    mAsyncErrors.emplace(registered->second, flushed.result);
                }
            }
        }
        returnMappedFile(flushed.key);
    }
}

bool FileMapper::areFlushesComplete(uint64_t requester, uint64_t flushId) const {
    if (flushId == 0 || mReadOnly) return true;
    for (const auto& item : mEntries) {
        const MappedFileData& entry = item.second;
        if (entry.requesters.count(requester) == 0 || entry.flushedId >= flushId) continue;
        // A clean file with no hand-out and no queued flush is never queued
        // again under a newer id (it may stay cached for another
        // requester): it must not hold completion back.
        if (entry.useCount == 0 && entry.file->isFlushed()) continue;
        return false;
    }
    return true;
}

DataStream::RetVal FileMapper::checkAsyncErrors(uint64_t requester) const {
    RetVal status;
    getAsyncError(requester, status);
    return status;
}

void FileMapper::getAsyncError(uint64_t requester, DataStream::RetVal& status) const {
    status = RetVal();
    if (mReadOnly) return;
    auto registered = mRequesters.find(requester);
    if (registered == mRequesters.end()) return;
    auto error = mAsyncErrors.find(registered->second);
    if (error != mAsyncErrors.end()) status = error->second;
}

std::vector<uint64_t> FileMapper::cachedKeys() const {
    std::vector<uint64_t> keys;
    for (const MappedFileData& entry : mCacheList) keys.push_back(entry.key);
    return keys;
}

int32_t FileMapper::useCount(uint64_t key) const {
    auto found = mEntries.find(key);
    return found == mEntries.end() ? -1 : found->second.useCount;
}

uint64_t FileMapper::flushedId(uint64_t key) const {
    auto found = mEntries.find(key);
    return found == mEntries.end() ? 0 : found->second.flushedId;
}

} // namespace kz
