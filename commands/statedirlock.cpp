#include "commands/statedirlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace tw::commands {

StateDirectoryLock::~StateDirectoryLock() {
    if (mFd >= 0) ::close(mFd);
}

StateDirectoryLock::Result StateDirectoryLock::lock(const std::string& directory, pid_t* holder,
                                                    std::string* failure) {
    *holder = 0;
    failure->clear();
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *failure = std::strerror(errno);
        return Result::NotOpened;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        mFd = fd;
        return Result::Locked;
    }
    const int error = errno;
    Result result = Result::NotLocked;
    if (error == EWOULDBLOCK) {
        result = Result::InUse;
        struct stat info {};
        if (::fstat(fd, &info) == 0) *holder = flockHolder(info.st_dev, info.st_ino);
    } else {
        *failure = std::strerror(error);
    }
    ::close(fd);
    return result;
}

namespace {

// Whether process pid has a descriptor open on the file (device, inode).
bool holdsOpen(pid_t pid, dev_t device, ino_t inode) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat info {};
        if (::stat((fds + "/" + entry->d_name).c_str(), &info) == 0 && info.st_dev == device &&
            info.st_ino == inode) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

pid_t flockHolder(dev_t device, ino_t inode) {
    const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    char buffer[8192];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
    ::close(fd);

    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF": the process that
    // took the lock, then the device (major:minor, in hex) and the inode.
    // Lines of processes waiting for a lock read "1: -> FLOCK ..." and are
    // passed over, like every other kind of lock. Some file systems (btrfs
    // subvolumes) report another device to stat than the table shows: an
    // entry for the inode on another device is taken when its process has
    // the file open.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, kind, type, access, file;
        long pid = 0;
        if (!(fields >> number >> kind >> type >> access >> pid >> file) || kind != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        uintmax_t fileInode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%" SCNuMAX, &major, &minor, &fileInode) != 3) continue;
        if (fileInode != uintmax_t(inode) || pid <= 0) continue;
        if ((major == ::major(device) && minor == ::minor(device)) || holdsOpen(pid_t(pid), device, inode)) {
            return pid_t(pid);
        }
    }
    return 0;
}

} // namespace tw::commands
