/*
 * Runs a program as a child process and measures its wall time, exit status, peak memory and
 * output size. It forks either from this process or from a launcher process that startLauncher
 * forks early. When the launcher exists, timedRun serializes the request with writeGroup over a
 * Unix socket pair. The launcher's serve loop reads it back with readGroup, runs it through
 * runHere and writes the ProcessOutcome back as raw bytes. sLauncher is the only shared state:
 * once it is set, every timedRun goes through the launcher, which exits when the socket closes or
 * a request is malformed.
 */
#include "bench/support/ProcessRun.h"

#include "bench/support/BenchSupport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tw::bench {

namespace {

// The launcher's end of the socket pair; -1 while there is none.
int sLauncher = -1;

ProcessOutcome runHere(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& outPath, const std::string& netns) {
    ProcessOutcome outcome;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The namespace file is opened before fork so the child only has to call setns; O_CLOEXEC
    // keeps the descriptor out of the executed program, and an empty netns means no switch.
    const int nsFd = netns.empty() ? -1 : ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 126 marks a failure before exec (namespace, output file or /dev/null) and 127
        // a failed exec, so the caller can tell them apart in outcome.status.
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        // putenv keeps the given pointer, which stays valid here because the strings live in the
        // child's copy of the caller's memory until execvp replaces it.
        for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        if (out < 0 || null < 0) ::_exit(126);
        ::dup2(out, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (nsFd >= 0) ::close(nsFd);
    if (pid < 0) return outcome;
    int status = 0;
    rusage usage{};
    // wait4 is used instead of waitpid to get the child's resource usage; if reaping fails, ms
    // stays -1.
    if (::wait4(pid, &status, 0, &usage) != pid) return outcome;
    outcome.ms = msSince(start);
    // A child killed by SIGKILL (9) reports 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Linux gives ru_maxrss in kilobytes, so 204800 becomes 200 MiB.
    outcome.maxRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    struct stat info{};
    if (::stat(outPath.c_str(), &info) == 0) outcome.outBytes = static_cast<uint64_t>(info.st_size);
    return outcome;
}

// Loops because write may be partial; EINTR is retried, and a zero or failed write ends with
// false.
bool writeAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A read of 0 means the peer closed, so this returns false; serve relies on that to end when the
// parent goes away.
bool readAll(int fd, void* data, size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A request is four groups (argv, env, the output path, the namespace),
// each a count and then every text as its length and its bytes.
bool writeGroup(int fd, const std::vector<std::string>& texts) {
    // Counts and lengths go as host-order uint32, which works because both ends are the same
    // program; ["a","bc"] is sent as 2, 1, "a", 2, "bc".
    const uint32_t count = static_cast<uint32_t>(texts.size());
    if (!writeAll(fd, &count, sizeof count)) return false;
    for (const std::string& text : texts) {
        const uint32_t length = static_cast<uint32_t>(text.size());
        if (!writeAll(fd, &length, sizeof length) || !writeAll(fd, text.data(), text.size())) return false;
    }
    return true;
}

bool readGroup(int fd, std::vector<std::string>* texts) {
    uint32_t count = 0;
    if (!readAll(fd, &count, sizeof count)) return false;
    texts->assign(count, std::string());
    for (std::string& text : *texts) {
        uint32_t length = 0;
        if (!readAll(fd, &length, sizeof length)) return false;
        text.resize(length);
        if (length > 0 && !readAll(fd, text.data(), length)) return false;
    }
    return true;
}

// Handles one request per iteration until the socket fails or closes.
[[noreturn]] void serve(int fd) {
    for (;;) {
        std::vector<std::string> argv, env, outPath, netns;
        // The output path and namespace each come as a one-element group; any other size, or a
        // closed socket, ends the launcher with _exit, which skips the atexit handlers inherited
        // from the parent.
        if (!readGroup(fd, &argv) || !readGroup(fd, &env) || !readGroup(fd, &outPath) || !readGroup(fd, &netns) ||
            outPath.size() != 1 || netns.size() != 1)
            ::_exit(0);
        const ProcessOutcome outcome = runHere(argv, env, outPath[0], netns[0]);
        // The outcome goes as raw bytes, matching readAll in timedRun, since both processes share
        // the struct layout.
        if (!writeAll(fd, &outcome, sizeof outcome)) ::_exit(0);
    }
}

} // namespace

void startLauncher() {
    // Calling it again is a no-op; any failure below leaves sLauncher at -1, so timedRun falls
    // back to forking here.
    if (sLauncher >= 0) return;
    int pair[2];
    // SOCK_CLOEXEC keeps both socket ends out of the programs the launcher executes.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        // serve never returns, so the child never continues into the caller's code.
        serve(pair[1]);
    }
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        return;
    }
    // The launcher ends when this process closes its end (at exit).
    sLauncher = pair[0];
}

ProcessOutcome timedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& outPath, const std::string& netns) {
    if (sLauncher < 0) return runHere(argv, env, outPath, netns);
    ProcessOutcome outcome;
    // Any failed write or read gives the default outcome (ms -1, status -1) while sLauncher stays
    // set.
    if (!writeGroup(sLauncher, argv) || !writeGroup(sLauncher, env) || !writeGroup(sLauncher, {outPath}) ||
        !writeGroup(sLauncher, {netns}) || !readAll(sLauncher, &outcome, sizeof outcome))
        return ProcessOutcome();
    return outcome;
}

} // namespace tw::bench
