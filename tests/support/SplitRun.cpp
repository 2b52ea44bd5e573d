/*
 * Runs a program through startChild with its standard output on a pipe and its standard error on a
 * second pipe or on a raw pseudo-terminal. drain then polls both read ends and appends what
 * arrives to run.out and run.err. Once both ends are closed, waitpid collects the exit status. Any
 * setup failure returns early with status -1.
 */
#include "tests/support/SplitRun.h"

#include "tests/support/MotoServer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tw::test {

namespace {

// Reads both descriptors until the child has closed them (a terminal's
// master reports EIO once its last slave is gone).
void drain(int outFd, int errFd, SplitRun& run) {
    std::vector<pollfd> fds = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        // A minute without data, or a poll error other than EINTR, ends the reading with what was
        // gathered so far.
        if (::poll(fds.data(), fds.size(), 60000) <= 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            // A read of 0 (end of a pipe) or an error such as the master's EIO ends that
            // descriptor. Setting its fd to -1 makes poll ignore the slot.
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            fds[i].fd = -1;
            --open;
        }
    }
}

} // namespace

SplitRun runWithStderrOn(const std::vector<std::string>& argv, bool terminal) {
    SplitRun run;
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
    int errRead = -1;
    int errWrite = -1;
    if (terminal) {
        errRead = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (errRead < 0 || ::grantpt(errRead) != 0 || ::unlockpt(errRead) != 0) return run;
        // The slave becomes the child's standard error. Raw mode stops the terminal from turning
        // "\n" into "\r\n".
        errWrite = ::open(::ptsname(errRead), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (errWrite < 0 || ::tcgetattr(errWrite, &mode) != 0) return run;
        ::cfmakeraw(&mode);
        ::tcsetattr(errWrite, TCSANOW, &mode);
    } else {
        int errPipe[2];
        if (::pipe2(errPipe, O_CLOEXEC) != 0) return run;
        errRead = errPipe[0];
        errWrite = errPipe[1];
    }
    const int pid = startChild(argv, {{1, outPipe[1]}, {2, errWrite}});
    ::close(outPipe[1]);
    ::close(errWrite);
    // The write ends are closed above so that end of file or EIO reaches drain once the child has
    // closed its copies.
    if (pid > 0) {
        drain(outPipe[0], errRead, run);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Death by a signal gives -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(outPipe[0]);
    ::close(errRead);
    return run;
}

} // namespace tw::test
