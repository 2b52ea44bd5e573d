#include "arch/Process.h"

#include "arch/Debug.h"
#include "arch/Thread.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace q7 {

namespace {

// Each stream's pipe end that the child keeps: the read end for its input,
// the write end for its output and error.
constexpr int kChildEnd[Process::Stream_MAX] = {0, 1, 1};
constexpr const char* kParentMode[Process::Stream_MAX] = {"w", "r", "r"};

// How many one-second checks forceTerminate makes after each signal.
constexpr int kTerminateChecks = 5;
constexpr unsigned kTerminateCheckMs = 1000;
// waitForCompletion(ms) checks the child this often.
constexpr unsigned kCompletionPollMs = 500;

// A wait status that reads as "ended by SIGKILL".
constexpr int kKilledStatus = 9;

// Async-signal-safe helpers for the child between fork and exec.
void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void closeFrom(unsigned first, unsigned last, int tableSize) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels before 5.9: one call per descriptor, bounded by the table size.
    unsigned top = tableSize > 0 ? static_cast<unsigned>(tableSize) - 1 : 0;
    if (last > top) last = top;
    for (unsigned fd = last + 1; fd-- > first;) ::close(static_cast<int>(fd));
}

int exitCodeFromStatus(int status) {
    if (WIFEXITED(status)) return static_cast<int8_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return Process::kExitSignalled;
    return (status & 0x80) ? Process::kExitOtherHighBit : Process::kExitOther;
}

} // namespace

// What the child runs after its descriptors are set up. exec is called with
// only prepared data; function is a caller's function start.
struct Process::ChildBody {
    void (*function)(void*) = nullptr;
    void* context = nullptr;
    // Exec starts: path and argument array (null-terminated), failure text.
    const char* path = nullptr;
    char* const* argv = nullptr;
    const char* failure = nullptr;
    size_t failureLength = 0;
};

// ---------------------------------------------------------------------------
// StreamData and Pipe

Process::StreamData::~StreamData() {
    closeStream();
}

void Process::StreamData::closeStream() {
    if (mFile) {
        std::fclose(mFile);
        mFile = nullptr;
    }
}

void Process::StreamData::assignStream(FILE* file) {
    closeStream();
    mFile = file;
}

bool Process::Pipe::create() {
    // Close-on-exec from the start: a thread that forks and execs elsewhere
    // must not inherit these ends (a held write end keeps a reader waiting
    // for end of input). The child re-opens its end on 0-2 with dup2.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    valid = true;
    return true;
}

void Process::Pipe::close() {
    if (!valid) return;
    ::close(fds[0]);
    ::close(fds[1]);
    fds[0] = fds[1] = -1;
    valid = false;
}

// ---------------------------------------------------------------------------
// Process

Process::~Process() {
    if (isRunning()) forceTerminate();
    for (auto& stream : mStreams) stream.closeStream();
}

void Process::setLogCallback(LogCallback callback, void* context) {
    mLogCallback = callback;
    mLogContext = callback ? context : nullptr;
}

void Process::log(const char* format, ...) {
    if (!mLogCallback) return;
    char buffer[8192];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    mLogCallback(mLogContext, buffer);
}

void Process::logSystemError(const char* operation) {
    int code = errno;
    if (!mLogCallback) return;
    log("ERROR: %s: %s", operation, errnoString(code).c_str());
}

bool Process::start(void (*function)(void*), void* context, unsigned flags, const std::set<int>& keep) {
    ChildBody body;
    body.function = function;
    body.context = context;
    return startChild(body, flags, keep);
}

bool Process::start(const char* commandLine, unsigned flags, const std::set<int>& keep) {
    static const char kFailure[] = "Failed launch 'sh'";
    // execv takes char* const*; the strings are only read.
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>(commandLine ? commandLine : ""), nullptr};
    ChildBody body;
    body.path = "/bin/sh";
    body.argv = argv;
    body.failure = kFailure;
    body.failureLength = sizeof kFailure - 1;
    return startChild(body, flags, keep);
}

bool Process::start(const std::vector<std::string>& argv, unsigned flags, const std::set<int>& keep) {
    Q7_ASSERT_MSG(!argv.empty(), "argument vector is empty");
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    std::string failure = "Failed launch " + argv.front();
    ChildBody body;
    body.path = argv.front().c_str();
    body.argv = pointers.data();
    body.failure = failure.c_str();
    body.failureLength = failure.size();
    return startChild(body, flags, keep);
}

bool Process::startChild(const ChildBody& body, unsigned flags, const std::set<int>& keep) {
    if (hasStarted()) {
        log("ERROR: Cannot start new process since a process is still running.");
        return false;
    }

    Pipe pipes[Stream_MAX];
    for (int s = 0; s < Stream_MAX; ++s) {
        if (!(flags & (1u << s))) continue;
        if (!pipes[s].create()) {
            logSystemError("Failed to create pipe");
            for (auto& pipe : pipes) pipe.close();
            return false;
        }
    }

    // Everything the child needs is computed here: after the fork it may
    // only make async-signal-safe calls.
    const int tableSize = ::getdtablesize();
    static const char kDupFailure[] = "ERROR: Could not duplicate pipe";

    // Text buffered in our stdio streams would otherwise be written twice:
    // by us and by a function child that flushes its copy.
    std::fflush(stdout);
    std::fflush(stderr);

    pid_t pid = ::fork();
    if (pid < 0) {
        logSystemError("Could not create sub-process");
        for (auto& pipe : pipes) pipe.close();
        return false;
    }

    if (pid == 0) {
        // Child. Close the parent's ends, then move any of our ends that sits
        // on a standard descriptor other than its own out of the way, so that
        // one dup2 cannot overwrite another pipe's end.
        for (int s = 0; s < Stream_MAX; ++s) {
            if (pipes[s].valid) ::close(pipes[s].fds[1 - kChildEnd[s]]);
        }
        int childFd[Stream_MAX] = {-1, -1, -1};
        for (int s = 0; s < Stream_MAX; ++s) {
            if (!pipes[s].valid) continue;
            childFd[s] = pipes[s].fds[kChildEnd[s]];
            if (childFd[s] < Stream_MAX && childFd[s] != s) {
                childFd[s] = ::fcntl(childFd[s], F_DUPFD_CLOEXEC, Stream_MAX);
                if (childFd[s] < 0) {
                    writeAll(2, kDupFailure, sizeof kDupFailure - 1);
                    ::_exit(255);
                }
            }
        }
        for (int s = 0; s < Stream_MAX; ++s) {
            if (childFd[s] < 0) continue;
            // dup2 clears close-on-exec on the copy; a pipe end that already
            // sits on its descriptor needs it cleared by hand.
            int rc = childFd[s] == s ? ::fcntl(s, F_SETFD, 0) : ::dup2(childFd[s], s);
            if (rc < 0) {
                writeAll(2, kDupFailure, sizeof kDupFailure - 1);
                ::_exit(255);
            }
        }

        // Close everything from 3 up except the kept descriptors, a range
        // per gap: closing one by one costs a system call per slot of the
        // descriptor table, which can hold a million entries.
        unsigned next = Stream_MAX;
        for (int fd : keep) {
            if (fd < Stream_MAX || static_cast<unsigned>(fd) < next) continue;
            if (static_cast<unsigned>(fd) > next) closeFrom(next, static_cast<unsigned>(fd) - 1, tableSize);
            next = static_cast<unsigned>(fd) + 1;
        }
        closeFrom(next, ~0u, tableSize);
        for (int fd : keep) {
            if (fd < 0) continue;
            int fdFlags = ::fcntl(fd, F_GETFD);
            if (fdFlags >= 0 && (fdFlags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fdFlags & ~FD_CLOEXEC);
        }

        if (body.function) {
            // _exit, not exit: the parent's atexit handlers and static
            // destructors belong to the parent.
            try {
                body.function(body.context);
            } catch (...) {
                std::fflush(stdout);
                std::fflush(stderr);
                ::_exit(255);
            }
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(0);
        }
        ::execv(body.path, body.argv);
        writeAll(2, body.failure, body.failureLength);
        ::_exit(255);
    }

    // Parent.
    for (int s = 0; s < Stream_MAX; ++s) {
        if (!pipes[s].valid) continue;
        int parentFd = pipes[s].fds[1 - kChildEnd[s]];
        ::close(pipes[s].fds[kChildEnd[s]]);
        pipes[s].fds[kChildEnd[s]] = -1;
        FILE* file = ::fdopen(parentFd, kParentMode[s]);
        if (!file) {
            logSystemError("Failed to open file descriptor as a FILE");
            ::close(parentFd);
        }
        pipes[s].fds[1 - kChildEnd[s]] = -1;
        pipes[s].valid = false;
        mStreams[s].assignStream(file);
    }
    mExitCode = kExitRunning;
    mChild = pid;
    return true;
}

FILE* Process::getStream(Stream s) const {
    Q7_ASSERT(s < Stream_MAX);
    return mStreams[s].file();
}

void Process::closeStream(Stream s) {
    Q7_ASSERT(s < Stream_MAX);
    mStreams[s].closeStream();
}

bool Process::requestTermination() {
    if (!hasStarted()) return false;
    if (::kill(mChild, SIGTERM) != 0) {
        logSystemError("Failed to send SIGTERM");
        return false;
    }
    return true;
}

int Process::pollChild(int* status) {
    for (;;) {
        pid_t rc = ::waitpid(mChild, status, WNOHANG);
        if (rc == mChild) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

void Process::closeProcess(int status) {
    for (auto& stream : mStreams) stream.closeStream();
    mExitCode = exitCodeFromStatus(status);
    mChild = -1;
}

bool Process::isRunning() {
    if (!hasStarted()) return false;
    int status = 0;
    int rc = pollChild(&status);
    if (rc == 0) return true;
    if (rc == 1) {
        closeProcess(status);
        return false;
    }
    logSystemError("Failed to query child process");
    forceTerminate();
    return false;
}

void Process::waitForCompletion() {
    if (!hasStarted()) return;
    int status = 0;
    for (;;) {
        pid_t rc = ::waitpid(mChild, &status, 0);
        if (rc == mChild) {
            closeProcess(status);
            return;
        }
        if (errno == EINTR) continue;
        logSystemError("Failed to query child process");
        forceTerminate();
        return;
    }
}

void Process::waitForCompletion(unsigned ms) {
    for (;;) {
        if (!isRunning()) return;
        if (ms == 0) return;
        if (ms > kCompletionPollMs) {
            kz::threadSleepMs(kCompletionPollMs);
            ms -= kCompletionPollMs;
        } else {
            kz::threadSleepMs(ms);
            return;
        }
    }
}

void Process::forceTerminate() {
    if (!hasStarted()) return;
    int status = 0;
    // A wait that fails with ECHILD means the child was reaped elsewhere
    // (for example with SIGCHLD ignored): its id may already belong to
    // another process, so it is never signalled after that.
    auto ended = [&]() -> bool {
        int rc = pollChild(&status);
        if (rc == 1) return true;
        if (rc < 0 && errno == ECHILD) {
            status = kKilledStatus;
            return true;
        }
        return false;
    };

    if (ended()) {
        closeProcess(status);
        return;
    }
    if (::kill(mChild, SIGTERM) == 0) {
        for (int i = 0; i < kTerminateChecks; ++i) {
            if (ended()) {
                closeProcess(status);
                return;
            }
            kz::threadSleepMs(kTerminateCheckMs);
        }
    }
    if (ended()) {
        closeProcess(status);
        return;
    }
    status = kKilledStatus;
    ::kill(mChild, SIGKILL);
    for (int i = 0; i < kTerminateChecks; ++i) {
        if (ended()) break;
        if (i + 1 < kTerminateChecks) kz::threadSleepMs(kTerminateCheckMs);
    }
    // A child that survives SIGKILL this long is recorded as killed and
    // forgotten unreaped.
    closeProcess(status);
}

// ---------------------------------------------------------------------------
// Command-line text functions

std::string quoteCommandLineArg(const std::string& arg) {
    if (arg.empty()) return std::string();
    std::string quoted;
    quoted.reserve(arg.size() + 2);
    quoted += '\'';
    for (char c : arg) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string commandLineEscape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\'' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool readStringFromPipe(char* buffer, int size, FILE* stream) {
    for (;;) {
        if (std::fgets(buffer, size, stream)) return true;
        if (std::ferror(stream) && errno == EINTR) {
            std::clearerr(stream);
            kz::threadSleepMs(1);
            continue;
        }
        return false;
    }
}

void trimTrailingWhiteSpaceInplace(char* text) {
    if (!text) return;
    size_t length = std::strlen(text);
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1]))) {
        text[--length] = '\0';
    }
}

std::string sanitizeUnquotedCharacters(const std::string& text) {
    std::string result = text;
    char quote = '\0';
    for (char& c : result) {
        unsigned char u = static_cast<unsigned char>(c);
        if (quote) {
            if (c == quote) {
                quote = '\0';
            } else if (std::iscntrl(u) && !std::isspace(u)) {
                c = ' ';
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (std::isspace(u) || std::iscntrl(u)) {
            c = ' ';
        }
    }
    return result;
}

} // namespace q7
