// File I/O: a move-only owner of one descriptor with explicit access, open
// mode and permissions, sequential and positioned reads and writes; a file
// with one shared memory mapping; private-file opens for state and key
// files; renames with distinct replace and backup rules; path helpers.
//
// Thread safety: a File holds no lock. Positioned reads and writes leave the
// file offset alone, so several threads may use one open File at different
// positions; sequential reads and writes, seek, tell and size share the
// offset and need one user at a time.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kz {

class File {
public:
    enum Access : int { kRead = 1, kWrite = 2, kReadWrite = 3 };
    enum OpenMode : int {
        kCreateNew = 0,       // fails when the file exists
        kCreateTruncate = 1,  // refused with read access
        kOpenExisting = 2,    // fails when the file is missing
        kOpenOrCreate = 3,
    };
    enum OpenStatus : int {
        kOpen = 0,
        kNotFound = 1,
        kExists = 2,
        kAccessDenied = 3,
        kInvalidRequest = 4,
        kOtherError = 5,
        kNotOpened = 6,
    };
    enum SeekMode : int { kFromStart = 0, kFromCurrent = 1, kFromEnd = 2 };
    enum StdStream : int { kStdIn = 0, kStdOut = 1, kStdErr = 2 };
    // Open flags: this bit asks for unbuffered, synchronous I/O.
    static constexpr unsigned kDirectSync = 2;

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Closes whatever was held, then opens. permissions apply only when the
    // file is created and are subject to the umask.
    bool open(const boost::filesystem::path& path, Access access, OpenMode mode, unsigned flags = 0,
              int permissions = 0666);
    // Wraps a standard stream without taking ownership.
    bool open(StdStream stream);
    bool close();

    bool isOpen() const { return mFd != -1; }
    int handle() const { return mFd; }
    int openStatus() const { return mOpenStatus; }
    bool wasLastReadEOF() const { return mLastReadEOF; }
    Access access() const { return mAccess; }

    // One system call each; count receives the bytes moved.
    bool read(void* buffer, unsigned size, unsigned* count);
    bool write(const void* data, unsigned size, unsigned* count);
    // Whole-buffer: loops until length bytes moved; a read that hits the end
    // early fails with wasLastReadEOF() set.
    bool read(void* buffer, size_t length);
    bool write(const void* data, size_t length);
    // Reads from the current offset to the end of the file.
    bool read(std::string* text);
    bool write(const std::string& text);

    bool readAtPosition(uint64_t offset, void* buffer, unsigned size, unsigned* count);
    bool writeAtPosition(uint64_t offset, const void* data, unsigned size, unsigned* count);

    bool size(uint64_t* size);
    bool seek(int64_t offset, SeekMode mode);
    bool tell(uint64_t* offset);
    bool resizeFile(uint64_t length);
    bool flush();

    // Hands the descriptor to a stdio stream; the File is closed afterwards.
    FILE* toStdFile();
    FILE* closeAndConvert(int fd, Access access);

    static std::string getLastErrorMsg();
    static bool setModifiedTimeUsec(const boost::filesystem::path& path, uint64_t usec);
    static bool getModifiedTimeUsec(const boost::filesystem::path& path, uint64_t* usec);

private:
    friend int openPrivateFile(File* file, const boost::filesystem::path& path, Access access,
                               OpenMode mode, unsigned flags);
    void resetClosed();
    // Opens without following a final symbolic link, creating with 0600.
    bool openPrivate(const boost::filesystem::path& path, Access access, int creation, unsigned flags);
    int lastOpenErrno() const { return mLastOpenErrno; }

    int mFd = -1;
    int mLastOpenErrno = 0;
    bool mStdStream = false;
    Access mAccess = kRead;
    int mOpenStatus = kNotOpened;
    bool mLastReadEOF = false;
};

// Results of openPrivateFile.
enum PrivateFileStatus : int {
    kPrivateFileOpen = 0,
    kPrivateFileCannotOpen = 2,
    kPrivateFileNotPrivate = 3,
};

// Opens a state or key file and accepts it only when it is a regular file of
// mode exactly 0600 owned by the process's real user. Symbolic links are not
// followed, and nothing is truncated or read until the check has passed.
int openPrivateFile(File* file, const boost::filesystem::path& path, File::Access access,
                    File::OpenMode mode, unsigned flags = 1);

bool ensureDirectoryExists(const boost::filesystem::path& path);
bool deleteFile(const boost::filesystem::path& path);
bool deleteDirectory(const boost::filesystem::path& path);

// Atomic rename over an existing target.
bool renameAndReplaceFile(const boost::filesystem::path& from, const boost::filesystem::path& to,
                          std::string& error);
// Never overwrites: fails when the target exists.
bool safeRenameFile(const boost::filesystem::path& from, const boost::filesystem::path& to,
                    std::string& error);
// Moves an existing target to backup first.
bool safeRenameAndBackupFile(const boost::filesystem::path& from, const boost::filesystem::path& to,
                             const boost::filesystem::path& backup, std::string& error);

int fileStat(const boost::filesystem::path& path, struct stat* status);
int fileAccess(const boost::filesystem::path& path, int mode);
std::vector<boost::filesystem::path> rootPaths();
void setFilesystemPathUTF8();
// The system page size, read once while the program loads (4096 when the
// system reports none). Mappings align their offsets and lengths with it.
long pageSize();
// The canonical path of a program found the way a shell finds a command.
boost::filesystem::path executablePath(const std::string& name);

// A File with one shared mapping of part of it. Empty, or holding both an
// open file and a mapping.
class MemoryMappedFile {
public:
    enum Mode : int { kReadOnly = 0, kReadWrite = 1 };

    MemoryMappedFile() = default;
    ~MemoryMappedFile();
    MemoryMappedFile(MemoryMappedFile&& other) noexcept;
    MemoryMappedFile& operator=(MemoryMappedFile&& other) noexcept;
    MemoryMappedFile(const MemoryMappedFile&) = delete;
    MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;

    // Takes over file and maps size bytes (rounded up to whole pages) from
    // offset, a multiple of the page size.
    bool mapFile(File&& file, Mode mode, uint64_t offset, uint64_t size);
    bool flush(void* address, size_t length);
    bool flush();
    bool close();

    void* address() const { return mAddress; }
    uint64_t length() const { return mLength; }
    File& file() { return mFile; }

    static std::string getLastErrorMsg();

private:
    File mFile;
    uint64_t mLength = 0;
    void* mAddress = nullptr;
};

} // namespace kz
