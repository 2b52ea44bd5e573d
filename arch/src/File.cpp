/*
 * Wraps POSIX descriptors in File, which opens paths or the standard streams, reads and writes
 * whole buffers in bounded chunks, positions, sizes and syncs, and can hand its descriptor to a
 * stdio FILE. openPrivateFile builds on File::openPrivate to obtain a regular file owned by the
 * real user with mode exactly 0600, checking on the open descriptor. MemoryMappedFile takes over a
 * File, maps it shared and unmaps before closing it. Free functions cover directories, deletion,
 * link-based renames with backups, executable lookup along PATH and the cached page size. Failures
 * are reported as false or status codes, with errno left for the caller.
 */
#include "arch/File.h"

#include "arch/Debug.h"
#include "arch/Environment.h"

#include <boost/filesystem.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <locale>
#include <sys/mman.h>
#include <unistd.h>

namespace kz {
namespace {

// Largest count a single read or write system call is given.
constexpr size_t kMaxIoChunk = 2147483647u;

// 4096 is used when sysconf cannot report the page size.
long readPageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? size : 4096;
}

// Forces the read at load, so that later callers (a crash handler among
// them) only ever read a stored value.
[[maybe_unused]] const long sPageSizeAtLoad = pageSize();

// Any value other than kWrite or kReadWrite opens read-only.
int accessFlags(File::Access access) {
    switch (access) {
    case File::kWrite: return O_WRONLY;
    case File::kReadWrite: return O_RDWR;
    default: return O_RDONLY;
    }
}

// kOpenExisting and unknown modes add no creation flag, so a missing file fails with ENOENT.
int creationFlags(File::OpenMode mode) {
    switch (mode) {
    case File::kCreateNew: return O_CREAT | O_EXCL;
    case File::kCreateTruncate: return O_CREAT | O_TRUNC;
    case File::kOpenOrCreate: return O_CREAT;
    default: return 0;
    }
}

// Codes without their own status collapse to kOtherError; the raw errno is kept in mLastOpenErrno
// by the callers.
int statusFromErrno(int error) {
    switch (error) {
    case EACCES: return File::kAccessDenied;
    case EEXIST: return File::kExists;
    case ENOENT: return File::kNotFound;
    default: return File::kOtherError;
    }
}

// An open interrupted by a signal is retried; any other failure returns -1 with errno intact.
int openRetrying(const char* path, int flags, int permissions) {
    int fd;
    do {
        fd = ::open(path, flags, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

File::~File() {
    close();
}

File::File(File&& other) noexcept
    : mFd(other.mFd), mStdStream(other.mStdStream), mAccess(other.mAccess),
      mOpenStatus(other.mOpenStatus), mLastReadEOF(other.mLastReadEOF) {
    // The source is left closed with descriptor -1, so its destructor closes nothing.
    other.resetClosed();
}

File& File::operator=(File&& other) noexcept {
    if (this == &other) return *this;
    // This object's own descriptor is closed before the other's is taken.
    close();
    mFd = other.mFd;
    mStdStream = other.mStdStream;
    mAccess = other.mAccess;
    mOpenStatus = other.mOpenStatus;
    mLastReadEOF = other.mLastReadEOF;
    other.resetClosed();
    return *this;
}

// mLastReadEOF and mLastOpenErrno are left as they were.
void File::resetClosed() {
    mFd = -1;
    mStdStream = false;
    mAccess = kRead;
    mOpenStatus = kNotOpened;
}

bool File::open(const boost::filesystem::path& path, Access access, OpenMode mode, unsigned flags,
                int permissions) {
    close();
    // Out-of-range modes fall back to kOpenExisting.
    if (mode < kCreateNew || mode > kOpenOrCreate) mode = kOpenExisting;
    // Truncating a file that will not be written is refused before any system call.
    if (mode == kCreateTruncate && access != kWrite && access != kReadWrite) {
        mOpenStatus = kInvalidRequest;
        return false;
    }
    int osFlags = accessFlags(access) | creationFlags(mode) | O_CLOEXEC;
    // O_DIRECT bypasses the page cache and usually requires aligned buffers, offsets and sizes;
    // O_SYNC makes each write wait for the device.
    if (flags & kDirectSync) osFlags |= O_DIRECT | O_SYNC;
    // permissions apply only when the file is created and are reduced by the umask.
    int fd = openRetrying(path.c_str(), osFlags, permissions);
    if (fd < 0) {
        mLastOpenErrno = errno;
        mOpenStatus = statusFromErrno(errno);
        return false;
    }
    mFd = fd;
    mAccess = (access == kWrite || access == kReadWrite) ? access : kRead;
    mOpenStatus = kOpen;
    return true;
}

// creation carries raw O_CREAT/O_EXCL bits chosen by openPrivateFile; the 0600 mode is still
// reduced by the umask, which openPrivateFile undoes with fchmod.
bool File::openPrivate(const boost::filesystem::path& path, Access access, int creation,
                       unsigned flags) {
    close();
    // Never waits in the open: a named pipe at the path would block it until
    // a writer came, and a device may act on being opened. Anything that is
    // not a regular file is refused once opened (openPrivateFile).
    int osFlags = accessFlags(access) | creation | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (flags & kDirectSync) osFlags |= O_DIRECT | O_SYNC;
    int fd = openRetrying(path.c_str(), osFlags, 0600);
    if (fd < 0) {
        mLastOpenErrno = errno;
        mOpenStatus = statusFromErrno(errno);
        return false;
    }
    // Cleared on success so a later ELOOP test only sees a fresh failure.
    mLastOpenErrno = 0;
    mFd = fd;
    mAccess = (access == kWrite || access == kReadWrite) ? access : kRead;
    mOpenStatus = kOpen;
    return true;
}

bool File::open(StdStream stream) {
    close();
    switch (stream) {
    case kStdOut: mFd = 1; mAccess = kWrite; break;
    case kStdErr: mFd = 2; mAccess = kWrite; break;
    default: mFd = 0; mAccess = kRead; break;
    }
    // Standard descriptors are borrowed: this flag keeps close from closing 0, 1 or 2.
    mStdStream = true;
    mOpenStatus = kOpen;
    return true;
}

bool File::close() {
    bool ok = true;
    // Closing an already closed File reports success.
    if (mFd != -1 && !mStdStream) ok = ::close(mFd) == 0;
    // The object is reset even when close fails.
    resetClosed();
    return ok;
}

bool File::read(void* buffer, unsigned size, unsigned* count) {
    ssize_t n;
    do {
        // A single call that may return fewer bytes than asked; a count of 0 means end of file.
        n = ::read(mFd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (count) *count = static_cast<unsigned>(n);
    return true;
}

bool File::write(const void* data, unsigned size, unsigned* count) {
    ssize_t n;
    do {
        n = ::write(mFd, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (count) *count = static_cast<unsigned>(n);
    return true;
}

bool File::read(void* buffer, size_t length) {
    mLastReadEOF = false;
    auto* out = static_cast<char*>(buffer);
    while (length > 0) {
        // Chunks stay within what unsigned and ssize_t hold; a 3 GiB request is read as 2147483647
        // bytes and then the rest.
        unsigned chunk = static_cast<unsigned>(length < kMaxIoChunk ? length : kMaxIoChunk);
        unsigned got = 0;
        if (!read(out, chunk, &got)) return false;
        if (got == 0) {
            // Bytes read before end of file stay in buffer, but the call still fails.
            mLastReadEOF = true;
            return false;
        }
        out += got;
        length -= got;
    }
    return true;
}

bool File::write(const void* data, size_t length) {
    const auto* in = static_cast<const char*>(data);
    while (length > 0) {
        unsigned chunk = static_cast<unsigned>(length < kMaxIoChunk ? length : kMaxIoChunk);
        unsigned put = 0;
        // Short writes are resumed from where the last one stopped.
        if (!write(in, chunk, &put)) return false;
        in += put;
        length -= put;
    }
    return true;
}

bool File::read(std::string* text) {
    if (!text) return false;
    uint64_t total = 0;
    if (!size(&total)) return false;
    text->clear();
    // The whole file's length is read from the current position, so from any position but the
    // start the read meets end of file and fails.
    text->resize(static_cast<size_t>(total));
    return read(text->data(), text->size());
}

bool File::write(const std::string& text) {
    return write(text.data(), text.size());
}

bool File::readAtPosition(uint64_t offset, void* buffer, unsigned size, unsigned* count) {
    ssize_t n;
    do {
        // pread leaves the file position unchanged.
        n = ::pread(mFd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (count) *count = static_cast<unsigned>(n);
    return true;
}

bool File::writeAtPosition(uint64_t offset, const void* data, unsigned size, unsigned* count) {
    ssize_t n;
    do {
        n = ::pwrite(mFd, data, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (count) *count = static_cast<unsigned>(n);
    return true;
}

bool File::size(uint64_t* size) {
    off_t current = ::lseek(mFd, 0, SEEK_CUR);
    if (current < 0) return false;
    off_t end = ::lseek(mFd, 0, SEEK_END);
    if (end < 0) return false;
    // The length is found by seeking to the end, then the original position is restored.
    if (::lseek(mFd, current, SEEK_SET) < 0) return false;
    if (size) *size = static_cast<uint64_t>(end);
    return true;
}

bool File::seek(int64_t offset, SeekMode mode) {
    // Any mode other than current or end counts from the start.
    int whence = mode == kFromCurrent ? SEEK_CUR : mode == kFromEnd ? SEEK_END : SEEK_SET;
    return ::lseek(mFd, static_cast<off_t>(offset), whence) >= 0;
}

bool File::tell(uint64_t* offset) {
    off_t current = ::lseek(mFd, 0, SEEK_CUR);
    if (current < 0) return false;
    if (offset) *offset = static_cast<uint64_t>(current);
    return true;
}

bool File::resizeFile(uint64_t length) {
    // ftruncate shrinks the file or extends it with bytes that read as zero.
    return ::ftruncate(mFd, static_cast<off_t>(length)) == 0;
}

bool File::flush() {
    // fsync pushes data and metadata to the device; it cannot reach data still buffered in a FILE
    // from toStdFile.
    return ::fsync(mFd) == 0;
}

FILE* File::toStdFile() {
    if (mFd == -1) return nullptr;
    // Afterwards this File is closed and the caller owns the FILE, which it must fclose.
    return closeAndConvert(mFd, mAccess);
}

FILE* File::closeAndConvert(int fd, Access access) {
    // The descriptor now belongs to the stream (or, on failure, is closed
    // here): the File forgets it without closing.
    resetClosed();
    if (fd < 0) return nullptr;
    // fdopen with "wb" does not truncate, so existing contents survive.
    const char* mode = access == kWrite ? "wb" : access == kReadWrite ? "rb+" : "rb";
    FILE* stream = ::fdopen(fd, mode);
    if (!stream) {
        // errno from fdopen is restored after close, so the caller sees why the conversion failed.
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return stream;
}

std::string File::getLastErrorMsg() {
    return q7::platformErrorString(0);
}

bool File::setModifiedTimeUsec(const boost::filesystem::path& path, uint64_t usec) {
    // Set on the path rather than through a descriptor opened for writing,
    // which would block on a FIFO and fail on a read-only file we own.
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(usec / 1000000u);
    // Both access and modification times are set; 1500000 microseconds gives 1 second and
    // 500000000 nanoseconds.
    times[0].tv_nsec = static_cast<long>(usec % 1000000u) * 1000L;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool File::getModifiedTimeUsec(const boost::filesystem::path& path, uint64_t* usec) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    if (usec) {
        *usec = static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000u +
                static_cast<uint64_t>(status.st_mtim.tv_nsec) / 1000u;
    }
    return true;
}

int openPrivateFile(File* file, const boost::filesystem::path& path, File::Access access,
                    File::OpenMode mode, unsigned flags) {
    Q7_ASSERT(nullptr != file);
    // A null file is reported as cannot-open.
    if (!file) return kPrivateFileCannotOpen;

    // Symbolic links are never followed, a file is created with exactly 0600
    // whatever the umask, and ownership and mode are checked on the open
    // descriptor before anything is truncated or read.
    if (mode == File::kCreateTruncate) {
        if (access != File::kWrite && access != File::kReadWrite) {
            // File::open refuses this combination with kInvalidRequest, so the result is
            // kPrivateFileCannotOpen.
            return file->open(path, access, mode, flags, 0600) ? kPrivateFileOpen
                                                               : kPrivateFileCannotOpen;
        }
        // A save's temporary file: drop any stale one (or a planted link)
        // and create the file afresh, exclusively.
        // A failure to remove shows up as the exclusive create's failure.
        ::unlink(path.c_str());
        // From here on a truncating save follows the exclusive-create path.
        mode = File::kCreateNew;
    }

    bool created = false;
    bool opened = false;
    if (mode == File::kCreateNew || mode == File::kOpenOrCreate) {
        opened = file->openPrivate(path, access, O_CREAT | O_EXCL, flags);
        // O_CREAT with O_EXCL fails on any existing path, a symbolic link included, so created is
        // true only when this call made the file.
        created = opened;
        if (!opened && mode == File::kOpenOrCreate && file->openStatus() == File::kExists)
            opened = file->openPrivate(path, access, 0, flags);
    } else {
        opened = file->openPrivate(path, access, 0, flags);
    }
    if (!opened) {
        // O_NOFOLLOW reports a symbolic link as ELOOP: the path exists but is
        // not a private regular file.
        return file->lastOpenErrno() == ELOOP ? kPrivateFileNotPrivate : kPrivateFileCannotOpen;
    }

    // fchmod restores any bits the umask removed at creation.
    if (created && ::fchmod(file->handle(), 0600) != 0) {
        file->close();
        return kPrivateFileNotPrivate;
    }
    struct stat status {};
    // The whole st_mode is compared, so 0640, 0700 or a setuid bit all fail the check.
    if (::fstat(file->handle(), &status) != 0 || status.st_mode != (S_IFREG | 0600) ||
        status.st_uid != ::getuid()) {
        file->close();
        return kPrivateFileNotPrivate;
    }
    // A regular file ignores the flag; it is cleared all the same so the
    // descriptor behaves like any other file's.
    const int statusFlags = ::fcntl(file->handle(), F_GETFL);
    // Clearing O_NONBLOCK makes later reads and writes block like any file's.
    if (statusFlags < 0 || ::fcntl(file->handle(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        file->close();
        return kPrivateFileCannotOpen;
    }
    return kPrivateFileOpen;
}

bool ensureDirectoryExists(const boost::filesystem::path& path) {
    boost::system::error_code error;
    boost::filesystem::create_directories(path, error);
    // Succeeds when the directory exists or was made; an existing non-directory at the path fails.
    if (error && !boost::filesystem::is_directory(path)) {
        Q7_ERROR("Could not create directory: %s.", path.c_str());
        return false;
    }
    return true;
}

bool deleteFile(const boost::filesystem::path& path) {
    return ::unlink(path.c_str()) == 0;
}

bool deleteDirectory(const boost::filesystem::path& path) {
    return ::rmdir(path.c_str()) == 0;
}

bool renameAndReplaceFile(const boost::filesystem::path& from, const boost::filesystem::path& to,
                          std::string& error) {
    // rename replaces an existing target in one step within a filesystem and fails with EXDEV
    // across filesystems.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = q7::errnoString(errno);
    return false;
}

bool safeRenameFile(const boost::filesystem::path& from, const boost::filesystem::path& to,
                    std::string& error) {
    // link fails with EEXIST instead of replacing an existing target; a failed unlink of the
    // source leaves both names.
    if (::link(from.c_str(), to.c_str()) != 0) {
        error = q7::errnoString(errno);
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

bool safeRenameAndBackupFile(const boost::filesystem::path& from, const boost::filesystem::path& to,
                             const boost::filesystem::path& backup, std::string& error) {
    // Each round moves the current target aside; the receiver always names a
    // backup distinct from the target, so a second round only happens when
    // someone recreated the target meanwhile. Bounded so that it cannot spin.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Example: the target exists, link fails with EEXIST, the target is renamed over the
        // backup, and the next round links.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        if (errno != EEXIST) {
            error = q7::errnoString(errno);
            return false;
        }
        if (::rename(to.c_str(), backup.c_str()) != 0) {
            error = q7::errnoString(errno);
            return false;
        }
    }
    error = q7::errnoString(EEXIST);
    return false;
}

int fileStat(const boost::filesystem::path& path, struct stat* status) {
    return ::stat(path.c_str(), status);
}

int fileAccess(const boost::filesystem::path& path, int mode) {
    // eaccess checks with the effective ids instead of the real ones.
    return ::eaccess(path.c_str(), mode);
}

std::vector<boost::filesystem::path> rootPaths() {
    return {boost::filesystem::path("/")};
}

void setFilesystemPathUTF8() {
    try {
        // Path encoding follows the environment's locale settings.
        boost::filesystem::path::imbue(std::locale(""));
    } catch (const std::exception&) {
        // An environment naming a missing locale keeps the default.
    }
}

long pageSize() {
    // A function-local static is initialised once, even with concurrent first callers.
    static const long size = readPageSize();
    return size;
}

// Resolves a name as a shell would: absolute as given, a bare name along PATH, a relative path
// with a slash against the working directory; returns the canonical path, or empty when nothing is
// found.
boost::filesystem::path executablePath(const std::string& name) {
    namespace fs = boost::filesystem;
    if (name.empty()) return fs::path();
    try {
        boost::system::error_code error;
        fs::path found;
        if (name[0] == '/') {
            // symlink_status lets a dangling link count as found; canonical then fails and the
            // result is empty.
            if (fs::exists(fs::symlink_status(name, error)) || fs::exists(name, error)) found = name;
        } else if (name.find('/') == std::string::npos) {
            std::string searchPath;
            if (!q7::envValue("PATH", &searchPath)) return fs::path();
            size_t start = 0;
            for (;;) {
                size_t colon = searchPath.find(':', start);
                std::string entry = searchPath.substr(start, colon == std::string::npos ? std::string::npos
                                                                                        : colon - start);
                // An empty PATH entry means the working directory: "/bin::/usr/bin" searches /bin,
                // then it, then /usr/bin. Existence alone picks the first match.
                fs::path candidate = entry.empty() ? fs::current_path() / name : fs::path(entry) / name;
                if (fs::exists(candidate, error)) {
                    found = candidate;
                    break;
                }
                if (colon == std::string::npos) break;
                start = colon + 1;
            }
        } else {
            fs::path candidate = fs::absolute(name);
            if (fs::exists(candidate, error)) found = candidate;
        }
        if (found.empty()) return fs::path();
        fs::path canonical = fs::canonical(found, error);
        return error ? fs::path() : canonical;
    } catch (const fs::filesystem_error&) {
        return fs::path();
    }
}

MemoryMappedFile::~MemoryMappedFile() {
    close();
}

MemoryMappedFile::MemoryMappedFile(MemoryMappedFile&& other) noexcept
    : mFile(std::move(other.mFile)), mLength(other.mLength), mAddress(other.mAddress) {
    // The source loses its mapping, so its destructor unmaps nothing.
    other.mLength = 0;
    other.mAddress = nullptr;
}

MemoryMappedFile& MemoryMappedFile::operator=(MemoryMappedFile&& other) noexcept {
    if (this == &other) return *this;
    close();
    mFile = std::move(other.mFile);
    mLength = other.mLength;
    mAddress = other.mAddress;
    other.mLength = 0;
    other.mAddress = nullptr;
    return *this;
}

bool MemoryMappedFile::mapFile(File&& file, Mode mode, uint64_t offset, uint64_t size) {
    close();
    // The File is owned from here on and closed even if mapping fails.
    mFile = std::move(file);
    const uint64_t page = static_cast<uint64_t>(pageSize());
    // mmap covers whole pages: with 4096-byte pages a size of 5000 maps 8192 bytes while mLength
    // stays 5000. offset must be page-aligned for mmap.
    const uint64_t rounded = (size + page - 1) / page * page;
    int protection = mode == kReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void* address = ::mmap(nullptr, static_cast<size_t>(rounded), protection, MAP_SHARED, mFile.handle(),
                           static_cast<off_t>(offset));
    if (address == MAP_FAILED) {
        int saved = errno;
        mFile.close();
        errno = saved;
        return false;
    }
    mAddress = address;
    mLength = size;
    return true;
}

bool MemoryMappedFile::flush(void* address, size_t length) {
    if (!mAddress) return false;
    auto* start = static_cast<char*>(address);
    auto* mapStart = static_cast<char*>(mAddress);
    // The range must lie within the first mLength bytes; msync also needs a page-aligned address.
    if (start < mapStart || start + length > mapStart + mLength) return false;
    return ::msync(address, length, MS_SYNC) == 0;
}

bool MemoryMappedFile::flush() {
    return flush(mAddress, static_cast<size_t>(mLength));
}

bool MemoryMappedFile::close() {
    bool ok = true;
    if (mAddress) {
        const uint64_t page = static_cast<uint64_t>(pageSize());
        // Same rounding as mapFile so munmap releases exactly the mapped pages.
        const uint64_t rounded = (mLength + page - 1) / page * page;
        ok = ::munmap(mAddress, static_cast<size_t>(rounded)) == 0;
    }
    mAddress = nullptr;
    mLength = 0;
    // The file is closed even when munmap fails.
    if (!mFile.close()) ok = false;
    return ok;
}

std::string MemoryMappedFile::getLastErrorMsg() {
    return File::getLastErrorMsg();
}

} // namespace kz
