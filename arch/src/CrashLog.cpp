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
#include <execinfo.h>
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

std::string currentUser(std::string* home) {
    const Prepared& ready = prepared();
    if (ready.ready && ready.uid == getuid()) {
        *home = ready.home;
        return ready.user;
    }
    *home = homeDirectory();
    return username();
}

std::string currentHost() {
    const Prepared& ready = prepared();
    return ready.ready ? ready.host : hostname();
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The hidden directory named after the program under home, made private
// when it is created here (reports carry the command line, which may hold
// credentials); empty when it neither exists nor can be made.
std::string crashDirectory(const std::string& home) {
    if (home.empty()) return std::string();
    std::string path = home + "/." + crashEnv().appName;
    if (isDirectory(path)) return path;
    // Create missing parents too, as the home-directory helper does.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (!isDirectory(parent)) ::mkdir(parent.c_str(), 0700);
    }
    ::mkdir(path.c_str(), 0700);
    return isDirectory(path) ? path : std::string();
}

bool directoryHasEntryEndingWith(const std::string& directory, const std::string& suffix) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        size_t length = std::strlen(entry->d_name);
        if (length >= suffix.size() &&
            std::memcmp(entry->d_name + length - suffix.size(), suffix.data(), suffix.size()) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Where a report goes: the configured stdio stream, or a descriptor written
// directly (no stdio buffer or lock in between).
struct ReportSink {
    FILE* stream = nullptr;
    int fd = -1;

    void write(const std::string& text) const {
        if (stream)
            std::fwrite(text.data(), 1, text.size(), stream);
        else
            writeAll(fd, text);
    }
    void flush() const {
        if (stream) std::fflush(stream);
    }
};

ReportSink openReportSink(CrashLogInfo& info, const std::string& home) {
    ReportSink sink;
    sink.stream = sReportStream.load(std::memory_order_acquire);
    if (sink.stream) return sink;

    sink.fd = STDERR_FILENO;
    std::string directory = crashDirectory(home);
    if (directory.empty()) return sink;

    const CrashEnv& env = crashEnv();
    std::string path;
    if (env.currentJobID.empty()) {
        path = directory + "/" + env.appName + "_" + sCrashTimeStamp + ".txt";
    } else {
        std::string suffix = "_" + env.currentJobID + ".txt";
        if (directoryHasEntryEndingWith(directory, suffix)) {
            info.alreadyReported = true;
            return sink;
        }
        path = directory + "/" + env.appName + "_" + sCrashTimeStamp + "_" + suffix;
    }
    // The path is never cut: a name the system refuses sends the report to
    // standard error rather than to a wrong file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return sink;
    writeAll(STDOUT_FILENO, "Crash logged to " + path + "\n");
    sink.fd = fd;  // left open: the process is about to end
    return sink;
}

// Reads the TTY ring without its lock; only the crash handler does this,
// and the texts it takes are never given back.
std::string takeTtyWithoutLock() {
    std::string text;
    int next = sTtyNext.load(std::memory_order_acquire);
    for (int i = 0; i < kTtyLines; ++i) {
        char* line = sTty[(next + i) % kTtyLines].exchange(nullptr, std::memory_order_acq_rel);
        if (line) text += line;
    }
    return text;
}

// Not inlined, and called directly by the handler and by simulateCrash: the
// stack text skips exactly the frames of stackTrace, this function, its
// caller and the signal return.
__attribute__((noinline)) void writeReport(const char* signal, void* faultAddress, bool inHandler,
                                           CrashLogInfo& info) {
    std::vector<std::string> frames;
    stackTrace(frames, faultAddress, 4);
    std::string stackText;
    for (const std::string& frame : frames) stackText += frame + "\n";

    time_t now = ::time(nullptr);
    tm crashTime{};
    localtime_r(&now, &crashTime);
    if (std::strftime(sCrashTimeStamp, sizeof sCrashTimeStamp, "%Y-%m-%d_%H-%M-%S", &crashTime) == 0)
        sCrashTimeStamp[0] = '\0';
    char date[64];
    if (std::strftime(date, sizeof date, "%m-%d-%y %H:%M:%S", &crashTime) == 0) date[0] = '\0';

    std::string home;
    std::string user = currentUser(&home);
    ReportSink sink = openReportSink(info, home);

    const CrashEnv& env = crashEnv();
    char initAddress[32];
    std::snprintf(initAddress, sizeof initAddress, "0x%lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&crashLog_initialize)));
    std::string header;
    header += "Application: " + env.appName + "\n";
    header += env.appDescription + "\n";
    header += "Command Line: " + env.commandLine + "\n";
    header += "\n";
    header += "User: " + user + "\n";
    header += "Host: " + currentHost() + "\n";
    header += std::string("Date & time: ") + date + "\n";
    header += std::string("Signal caught: ") + signal + "\n";
    header += "Last error: " + env.lastError + "\n";
    header += std::string("Address of crashLog_initialize: ") + initAddress + "\n";

    std::string tty = inHandler ? takeTtyWithoutLock() : crashLog_TTYstring();

    info.header = header;
    info.stackTrace = stackText;
    info.tty = tty;
    info.lastError = env.lastError;

    sink.write("Pell Harbor Exception Log\n\n");
    sink.write(header);
    sink.flush();
    sink.write("\nStack trace:\n");
    sink.write(stackText);
    sink.flush();
    if (!tty.empty()) {
        sink.write("\nTTY (last TTY_LINES lines):\n");
        sink.write(tty);
        sink.flush();
    }
}

void callPostCrash(CrashLogInfo& info) {
    info.timeStamp = sCrashTimeStamp;
    if (PostCrashCallback post = sPostCrash.load(std::memory_order_acquire))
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
    // The first capture loads the unwinder; do it now rather than in a
    // signal handler.
    void* frames[4];
    backtrace(frames, 4);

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
