#include "arch/CrashLog.h"

#include "arch/Environment.h"
#include "arch/StackTrace.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace q7 {
namespace {

constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGILL, SIGBUS};
constexpr int kTerminateSignals[] = {SIGINT, SIGHUP, SIGTERM};
constexpr int kTtyLines = 100;
// Long enough for any honest report, short enough that a report stuck on a
// lock held by the faulting code does not leave a hung process behind.
constexpr unsigned kReportWatchdogSeconds = 60;

// Function-local so that the texts are usable from static initialisers of
// other files (a fatal assertion may fire before main).
CrashEnv& crashEnv() {
    static CrashEnv env;
    return env;
}

std::atomic<FILE*> sReportStream{nullptr};

std::atomic<CrashCallback> sPreCrash{nullptr};
std::atomic<void*> sPreCrashContext{nullptr};
std::atomic<PostCrashCallback> sPostCrash{nullptr};
std::atomic<void*> sPostCrashContext{nullptr};
std::atomic<CrashCallback> sSigBus{nullptr};
std::atomic<void*> sSigBusContext{nullptr};
std::atomic<TerminateCallback> sTerminate{nullptr};

// The TTY ring. Writers serialise on the mutex and swap their own copy into
// a slot; the crash handler never takes the mutex: it takes each slot's text
// with an exchange, so a writer racing with it frees only what the handler
// did not take.
std::atomic<char*> sTty[kTtyLines];
std::atomic<int> sTtyNext{0};
std::mutex sTtyMutex;

// Prepared when the crash log is initialised, so that the handler needs no
// database lookups for the usual case of an unchanged user.
struct Prepared {
    bool ready = false;
    uid_t uid = 0;
    std::string user;
    std::string home;
    std::string host;
};
Prepared& prepared() {
    static Prepared value;
    return value;
}

// The crash time stamp of the last report.
char sCrashTimeStamp[64];

const char* signalName(int signal) {
    switch (signal) {
    case SIGBUS: return "bus error";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "abort";
    case SIGSEGV: return "segmentation fault";
    default: return "unknown";
    }
}

void setDefaultHandling(const int* signals, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signals[i], &action, nullptr);
    }
}

void restoreCrashDefaults() {
    setDefaultHandling(kCrashSignals, sizeof kCrashSignals / sizeof kCrashSignals[0]);
}

// Ends the process with SIGALRM if the report cannot finish, whatever the
// program did with that signal and whatever this thread blocks.
void armWatchdog() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(kReportWatchdogSeconds);
}

// Fixed-size text assembled without allocating; a text that does not fit is
// cut (callers check fits() where cutting would be wrong).
template <size_t N>
struct FixedText {
    char data[N];
    size_t length = 0;
    bool overflow = false;

    void clear() {
        length = 0;
        overflow = false;
        data[0] = '\0';
    }
    void append(const char* text, size_t size) {
        size_t room = N - 1 - length;
        if (size > room) {
            size = room;
            overflow = true;
        }
        std::memcpy(data + length, text, size);
        length += size;
        data[length] = '\0';
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    void append(const std::string& text) { append(text.data(), text.size()); }
    bool fits() const { return !overflow; }
};

// Report state. Only one report is written per process (the handler
// restores the default handling first), so plain statics will do.
FixedText<8192> sReportPath;
FixedText<8192> sDirectoryPath;
FixedText<65536> sHeader;

const char* currentUser(const char** home, std::string* lookedUpUser, std::string* lookedUpHome) {
    const Prepared& ready = prepared();
    if (ready.ready && ready.uid == getuid()) {
        *home = ready.home.c_str();
        return ready.user.c_str();
    }
    // The process changed its user since it was prepared: look up again.
    *lookedUpHome = homeDirectory();
    *lookedUpUser = username();
    *home = lookedUpHome->c_str();
    return lookedUpUser->c_str();
}

const char* currentHost(std::string* lookedUp) {
    const Prepared& ready = prepared();
    if (ready.ready) return ready.host.c_str();
    *lookedUp = hostname();
    return lookedUp->c_str();
}

bool isDirectory(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// The hidden directory named after the program under home, made private
// when it is created here (reports carry the command line, which may hold
// credentials); null when it neither exists nor can be made.
const char* crashDirectory(const char* home) {
    if (!home || !*home) return nullptr;
    FixedText<8192>& path = sDirectoryPath;
    path.clear();
    path.append(home);
    path.append("/.");
    path.append(crashEnv().appName);
    if (!path.fits()) return nullptr;
    if (isDirectory(path.data)) return path.data;
    // Missing parents are created too, as the home-directory helper does.
    for (size_t i = 1; i < path.length; ++i) {
        if (path.data[i] != '/') continue;
        path.data[i] = '\0';
        if (!isDirectory(path.data)) ::mkdir(path.data, 0700);
        path.data[i] = '/';
    }
    ::mkdir(path.data, 0700);
    return isDirectory(path.data) ? path.data : nullptr;
}

bool directoryHasEntryEndingWith(const char* directory, const char* suffix) {
    int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t suffixLength = std::strlen(suffix);
    bool found = false;
    alignas(dirent64) char buffer[8192];
    while (!found) {
        ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t offset = 0; offset < n && !found;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            size_t length = std::strlen(entry->d_name);
            found = length >= suffixLength &&
                    std::memcmp(entry->d_name + length - suffixLength, suffix, suffixLength) == 0;
            offset += entry->d_reclen;
        }
    }
    ::close(fd);
    return found;
}

void writeAll(int fd, const char* text, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Where a report goes. Writes go straight to the descriptor: a stream set
// with crashLog_setFileHandle is flushed once and then bypassed, so that
// the report needs neither its buffer nor its lock.
struct ReportSink {
    FILE* stream = nullptr;
    int fd = -1;

    void write(const char* text, size_t size) const {
        if (fd >= 0)
            writeAll(fd, text, size);
        else if (stream)
            std::fwrite(text, 1, size, stream);
    }
    void write(const char* text) const { write(text, std::strlen(text)); }
    void write(const std::string& text) const { write(text.data(), text.size()); }
    void flush() const {
        if (fd < 0 && stream) std::fflush(stream);
    }
};

ReportSink openReportSink(CrashLogInfo& info, const char* home) {
    ReportSink sink;
    if (FILE* stream = sReportStream.load(std::memory_order_acquire)) {
        std::fflush(stream);
        sink.stream = stream;
        sink.fd = ::fileno(stream);  // -1 for streams without a descriptor
        return sink;
    }

    sink.fd = STDERR_FILENO;
    const char* directory = crashDirectory(home);
    if (!directory) return sink;

    const CrashEnv& env = crashEnv();
    FixedText<8192>& path = sReportPath;
    path.clear();
    path.append(directory);
    path.append("/");
    path.append(env.appName);
    path.append("_");
    path.append(sCrashTimeStamp);
    if (env.currentJobID.empty()) {
        path.append(".txt");
    } else {
        FixedText<1024> suffix;
        suffix.clear();
        suffix.append("_");
        suffix.append(env.currentJobID);
        suffix.append(".txt");
        if (!suffix.fits()) return sink;
        if (directoryHasEntryEndingWith(directory, suffix.data)) {
            info.alreadyReported = true;
            return sink;
        }
        path.append("_");
        path.append(suffix.data, suffix.length);
    }
    // Never cut: a path that does not fit sends the report to standard
    // error rather than to a file of the wrong name.
    if (!path.fits()) return sink;
    int fd = ::open(path.data, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return sink;
    static const char kLogged[] = "Crash logged to ";
    writeAll(STDOUT_FILENO, kLogged, sizeof kLogged - 1);
    writeAll(STDOUT_FILENO, path.data, path.length);
    writeAll(STDOUT_FILENO, "\n", 1);
    sink.fd = fd;  // left open: the process is about to end
    return sink;
}

// Takes the TTY ring's lines without its lock; only the crash handler does
// this, and the lines it takes are never given back.
int takeTtyWithoutLock(char* (&lines)[kTtyLines]) {
    int count = 0;
    int next = sTtyNext.load(std::memory_order_acquire);
    for (int i = 0; i < kTtyLines; ++i) {
        char* line = sTty[(next + i) % kTtyLines].exchange(nullptr, std::memory_order_acq_rel);
        if (line) lines[count++] = line;
    }
    return count;
}

// Not inlined, and called directly by the handler and by simulateCrash: the
// stack text skips exactly the frames of stackTrace, this function, its
// caller and the signal return.
//
// The header is assembled in fixed buffers and written before anything
// that allocates: when the fault happened inside the allocator, the stack
// capture may hang (until the watchdog ends it), but the header is out.
__attribute__((noinline)) void writeReport(const char* signal, void* faultAddress, bool inHandler,
                                           CrashLogInfo& info) {
    time_t now = ::time(nullptr);
    tm crashTime{};
    localtime_r(&now, &crashTime);
    if (std::strftime(sCrashTimeStamp, sizeof sCrashTimeStamp, "%Y-%m-%d_%H-%M-%S", &crashTime) == 0)
        sCrashTimeStamp[0] = '\0';
    char date[64];
    if (std::strftime(date, sizeof date, "%m-%d-%y %H:%M:%S", &crashTime) == 0) date[0] = '\0';

    std::string lookedUpUser;
    std::string lookedUpHome;
    std::string lookedUpHost;
    const char* home = nullptr;
    const char* user = currentUser(&home, &lookedUpUser, &lookedUpHome);
    ReportSink sink = openReportSink(info, home);

    const CrashEnv& env = crashEnv();
    char initAddress[32];
    std::snprintf(initAddress, sizeof initAddress, "0x%lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&crashLog_initialize)));
    FixedText<65536>& header = sHeader;
    header.clear();
    header.append("Application: ");
    header.append(env.appName);
    header.append("\n");
    header.append(env.appDescription);
    header.append("\nCommand Line: ");
    header.append(env.commandLine);
    header.append("\n\nUser: ");
    header.append(user);
    header.append("\nHost: ");
    header.append(currentHost(&lookedUpHost));
    header.append("\nDate & time: ");
    header.append(date);
    header.append("\nSignal caught: ");
    header.append(signal);
    header.append("\nLast error: ");
    header.append(env.lastError);
    header.append("\nAddress of crashLog_initialize: ");
    header.append(initAddress);
    header.append("\n");

    sink.write("Pell Harbor Exception Log\n\n");
    sink.write(header.data, header.length);
    sink.flush();

    std::vector<std::string> frames;
    stackTrace(frames, faultAddress, 4);
    sink.write("\nStack trace:\n");
    for (const std::string& frame : frames) {
        sink.write(frame);
        sink.write("\n", 1);
    }
    sink.flush();

    char* ttyLines[kTtyLines];
    int ttyCount = 0;
    std::string ttyText;
    if (!inHandler) {
        ttyText = crashLog_TTYstring();
        if (!ttyText.empty()) ttyLines[ttyCount++] = ttyText.data();
    } else {
        ttyCount = takeTtyWithoutLock(ttyLines);
    }
    bool anyTty = false;
    for (int i = 0; i < ttyCount && !anyTty; ++i) anyTty = ttyLines[i][0] != '\0';
    if (anyTty) {
        sink.write("\nTTY (last TTY_LINES lines):\n");
        for (int i = 0; i < ttyCount; ++i) sink.write(ttyLines[i]);
        sink.flush();
    }

    // The information record is only built for a post-crash callback.
    if (sPostCrash.load(std::memory_order_acquire)) {
        info.header.assign(header.data, header.length);
        for (const std::string& frame : frames) info.stackTrace += frame + "\n";
        for (int i = 0; i < ttyCount; ++i) info.tty += ttyLines[i];
        info.lastError = env.lastError;
    }
}

void callPostCrash(CrashLogInfo& info) {
    PostCrashCallback post = sPostCrash.load(std::memory_order_acquire);
    if (!post) return;
    info.timeStamp = sCrashTimeStamp;
    post(sPostCrashContext.load(std::memory_order_acquire), info);
}

void crashHandler(int signal, siginfo_t*, void* context) {
    int savedErrno = errno;
    if ((signal == SIGBUS || signal == SIGSEGV) && savedErrno == -1) {
        if (CrashCallback busCallback = sSigBus.load(std::memory_order_acquire)) {
            busCallback(sSigBusContext.load(std::memory_order_acquire));
            errno = savedErrno;
            return;
        }
    }
    armWatchdog();

    void* faultAddress = nullptr;
    if (context) {
        const auto* user = static_cast<const ucontext_t*>(context);
        faultAddress = reinterpret_cast<void*>(user->uc_mcontext.gregs[REG_RIP]);
    }
    // A fault while reporting ends the process by the default action.
    restoreCrashDefaults();

    if (CrashCallback pre = sPreCrash.load(std::memory_order_acquire))
        pre(sPreCrashContext.load(std::memory_order_acquire));

    CrashLogInfo info;
    writeReport(signalName(signal), faultAddress, true, info);
    callPostCrash(info);

    if (signal == SIGABRT) _exit(255);
    // Pending while this handler runs; the default action ends the process
    // as soon as the handler returns.
    ::kill(::getpid(), signal);
}

void terminateHandler(int) {
    int savedErrno = errno;
    if (TerminateCallback callback = sTerminate.load(std::memory_order_acquire)) callback();
    errno = savedErrno;
}

} // namespace

void crashLog_initialize(const char* appName) {
    crashEnv().appName = appName ? appName : "";

    Prepared& ready = prepared();
    ready.uid = getuid();
    ready.user = username();
    ready.home = homeDirectory();
    ready.host = hostname();
    ready.ready = true;
    // The first capture and lookup set up the unwinder's and the symbol
    // lookup's caches; do that now rather than in a signal handler.
    std::vector<std::string> warmUp;
    stackTrace(warmUp, nullptr, 0);
    // Likewise the first local-time conversion reads the time-zone data.
    time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);

    for (int signal : kCrashSignals) {
        struct sigaction action {};
        action.sa_sigaction = &crashHandler;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

void crashLog_shutdown() {
    static constexpr int kOrder[] = {SIGABRT, SIGBUS, SIGILL, SIGSEGV};
    setDefaultHandling(kOrder, sizeof kOrder / sizeof kOrder[0]);
}

void crashLog_setCommandLine(int argc, const char** argv) {
    std::string line;
    for (int i = 0; i < argc && argv; ++i) {
        const char* argument = argv[i] ? argv[i] : "";
        bool hasSpace = false;
        for (const char* c = argument; *c; ++c) {
            if (std::isspace(static_cast<unsigned char>(*c))) {
                hasSpace = true;
                break;
            }
        }
        if (hasSpace) {
            line += '"';
            line += argument;
            line += "\" ";
        } else {
            line += argument;
            line += ' ';
        }
    }
    crashEnv().commandLine = line;
}

std::string crashLog_getCommandLine() {
    return crashEnv().commandLine;
}

void crashLog_setAppDescription(const char* text) {
    crashEnv().appDescription = text ? text : "";
}

void crashLog_setLastError(const char* text) {
    crashEnv().lastError = text ? text : "";
}

std::string crashLog_lastError() {
    return crashEnv().lastError;
}

void crashLog_setCurrentShot(const char* text) {
    crashEnv().currentShot = text ? text : "";
}

void crashLog_setCurrentJobID(const char* text) {
    crashEnv().currentJobID = text ? text : "";
}

void crashLog_setFileHandle(FILE* stream) {
    sReportStream.store(stream, std::memory_order_release);
}

void crashLog_setPreCrashCallback(CrashCallback callback, void* context) {
    sPreCrashContext.store(context, std::memory_order_release);
    sPreCrash.store(callback, std::memory_order_release);
}

void crashLog_setPostCrashCallback(PostCrashCallback callback, void* context) {
    sPostCrashContext.store(context, std::memory_order_release);
    sPostCrash.store(callback, std::memory_order_release);
}

void crashLog_setSigBusCallback(CrashCallback callback, void* context) {
    sSigBusContext.store(context, std::memory_order_release);
    sSigBus.store(callback, std::memory_order_release);
}

TerminateCallback crashLog_setTerminateEvent(TerminateCallback callback) {
    TerminateCallback previous = sTerminate.exchange(callback, std::memory_order_acq_rel);
    if (callback) {
        for (int signal : kTerminateSignals) {
            struct sigaction action {};
            action.sa_handler = &terminateHandler;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
    } else if (previous) {
        setDefaultHandling(kTerminateSignals, sizeof kTerminateSignals / sizeof kTerminateSignals[0]);
    }
    return previous;
}

void crashLog_addTTY(const char* line) {
    char* copy = ::strdup(line ? line : "");
    if (!copy) return;
    char* old;
    {
        std::lock_guard<std::mutex> lock(sTtyMutex);
        int next = sTtyNext.load(std::memory_order_relaxed);
        old = sTty[next].exchange(copy, std::memory_order_acq_rel);
        sTtyNext.store((next + 1) % kTtyLines, std::memory_order_release);
    }
    std::free(old);
}

std::string crashLog_TTYstring() {
    std::lock_guard<std::mutex> lock(sTtyMutex);
    std::string text;
    int next = sTtyNext.load(std::memory_order_relaxed);
    for (int i = 0; i < kTtyLines; ++i) {
        if (const char* line = sTty[(next + i) % kTtyLines].load(std::memory_order_acquire)) text += line;
    }
    return text;
}

void crashLog_catchDebugOutput(void*, Debug::Channel, const char* text) {
    crashLog_addTTY(text);
}

void crashLog_simulateCrash() {
    crashLog_setLastError("Simulated crash");
    if (CrashCallback pre = sPreCrash.load(std::memory_order_acquire))
        pre(sPreCrashContext.load(std::memory_order_acquire));
    CrashLogInfo info;
    writeReport("user abort", nullptr, false, info);
    callPostCrash(info);
}

} // namespace q7
