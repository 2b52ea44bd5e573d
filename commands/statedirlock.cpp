#include "commands/statedirlock.h"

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

namespace {

// The process holding a flock on the file (device, inode), from
// /proc/locks; 0 when there is none or it is not visible from here.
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
    // passed over, like every other kind of lock.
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
        if (major == ::major(device) && minor == ::minor(device)) return pid_t(pid);
    }
    return 0;
}

} // namespace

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


} // namespace tw::commands
