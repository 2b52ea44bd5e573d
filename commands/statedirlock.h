// The exclusive hold a server keeps on its state directory for its whole
// life: two servers saving into one directory would each overwrite what the
// other saved.
//
// The lock is flock(2) on the directory itself, so taking it, or failing to,
// creates no file and changes nothing in the directory. The kernel drops it
// when the process ends however it ends (a crash or SIGKILL leaves no stale
// lock). The descriptor is close-on-exec, and child processes forked
// without exec close every inherited descriptor (q7::Process), so no child
// keeps the lock past its server. Not thread-safe; owned by the server
// command on the main thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace tw::commands {

class StateDirectoryLock {
public:
    enum class Result {
        Locked,
        // Another open of the directory holds the lock.
        InUse,
        // The directory could not be opened (for example no read access).
        NotOpened,
        // The file system refused the lock itself.
        NotLocked,
    };

    StateDirectoryLock() = default;
    ~StateDirectoryLock();
    StateDirectoryLock(const StateDirectoryLock&) = delete;
    StateDirectoryLock& operator=(const StateDirectoryLock&) = delete;

    // Takes the lock on directory without waiting; holds nothing unless
    // the result is Locked. On InUse, holder gets the process that holds
    // it when the system tells (0 when not); on NotOpened and NotLocked,
    // failure gets the system's reason.
    Result lock(const std::string& directory, pid_t* holder, std::string* failure);

private:
    int mFd = -1;
};

} // namespace tw::commands
