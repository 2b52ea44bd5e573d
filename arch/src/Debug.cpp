/*
 * Routes formatted debug and assertion messages to a configured callback, an output file and an
 * optional extra stream, and ends the process on fatal messages unless a debugger is attached.
 * Settings are published as an immutable snapshot behind an atomic pointer, with the channel mask
 * copied into its own atomic so the enabled test is one load; a static object installs the
 * defaults during static initialisation. outputV formats the text, prefixes file and line for some
 * channels, delivers it, then on a fatal outcome records it as the crash log's last error and
 * calls std::abort. Small helpers for time stamps, errno text and aligned allocation follow, and
 * Boost's assertion hooks feed into the same fatal path.
 */
#include "arch/Debug.h"

#include "arch/CrashLog.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <string>

#include <boost/assert.hpp>

namespace q7 {
namespace {

// The configuration is published as an immutable snapshot behind an atomic
// pointer so that the six fields always change together, even if someone
// reconfigures while other threads log. Snapshots are never freed: configure
// runs a handful of times per process, and a logging thread may still hold
// the previous one. Not even at exit: detached threads may still log while
// static objects are being destroyed.
std::mutex sConfigureMutex;
std::list<Debug::Settings>& snapshots() {
    // Leaked on purpose so it outlives static destruction; a std::list keeps each element's
    // address fixed when later snapshots are pushed, which the published pointer depends on.
    static auto* list = new std::list<Debug::Settings>;
    return *list;
}

// Null until the first configure; deliver then writes nothing and getConfiguration leaves its
// argument untouched.
std::atomic<const Debug::Settings*> sSettings{nullptr};
// Kept apart from the snapshot so that the mask test is one relaxed load.
std::atomic<uint32_t> sChannelMask{Debug::AUDIT | Debug::INFO};

// A debugger is attached when the kernel reports a tracer for this process.
bool decideTrapFlag() {
    // A missing file or a missing TracerPid line both yield false.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            // "TracerPid:" is 10 characters, so atol starts at the value and skips the tab;
            // "TracerPid:\t1234" gives 1234 and so true, "TracerPid:\t0" gives false.
            return std::atol(line.c_str() + 10) != 0;
        }
    }
    return false;
}

bool sTrapFlag = false;

// Before main: standard output, AUDIT and INFO, no callback.
struct DefaultConfiguration {
    // Runs while this file's statics are initialised; the order against other files' initialisers
    // is unspecified, so a message logged earlier finds no settings and is dropped.
    DefaultConfiguration() {
        sTrapFlag = decideTrapFlag();
        Debug::Settings settings;
        settings.outputFile = stdout;
        settings.channelMask = Debug::AUDIT | Debug::INFO;
        Debug::configure(settings);
    }
};
DefaultConfiguration sDefaultConfiguration;

const Debug::Settings* currentSettings() {
    return sSettings.load(std::memory_order_acquire);
}

const char* baseName(const char* file) {
    if (!file) return "";
    const char* slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
}

void deliver(const Debug::Settings* settings, Debug::Channel channel, const char* text, FILE* extra) {
    if (!settings) return;
    if (settings->outputCallback) settings->outputCallback(settings->outputContext, channel, text);
    if (settings->outputFile) {
        std::fputs(text, settings->outputFile);
        std::fflush(settings->outputFile);
    }
    if (extra) {
        std::fputs(text, extra);
        std::fflush(extra);
    }
}

} // namespace

// The mutex serialises pushes into the list. The snapshot is pushed before its address is
// published with release, so an acquiring reader sees it fully built; the mask is stored first, so
// for a moment it can be ahead of the visible snapshot.
void Debug::configure(const Settings& settings) {
    std::lock_guard<std::mutex> lock(sConfigureMutex);
    snapshots().push_back(settings);
    sChannelMask.store(settings.channelMask, std::memory_order_relaxed);
    sSettings.store(&snapshots().back(), std::memory_order_release);
}

void Debug::getConfiguration(Settings* settings) {
    if (!settings) return;
    if (const Settings* current = currentSettings()) *settings = *current;
}

bool Debug::isChannelEnabled(Channel channel) {
    return (sChannelMask.load(std::memory_order_relaxed) & channel) != 0;
}

bool Debug::trapFlag() {
    return sTrapFlag;
}

void Debug::internal::analyzerNoReturn() {}

bool Debug::internal::OutputSelector<2>::output(Debug::Channel channel, const char* file, int line,
                                                FILE* extra, const char* assertion,
                                                const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool trap = outputV(channel, file, line, extra, assertion, format, args);
    va_end(args);
    return trap;
}

bool Debug::internal::OutputSelector<2>::outputV(Debug::Channel channel, const char* file, int line,
                                                 FILE* extra, const char* assertion,
                                                 const char* format, va_list args) {
    const char* base = baseName(file);

    char message[8192];
    message[0] = '\0';
    if (format) {
        // Output longer than 8191 characters is cut; an encoding error (negative result) leaves
        // the message empty.
        int n = std::vsnprintf(message, sizeof message, format, args);
        if (n < 0) message[0] = '\0';
    }
    size_t messageLength = std::strlen(message);
    // Adds a newline only when the message lacks one, so "done\n" and "done" both end in exactly
    // one newline; an empty message becomes "\n".
    const char* lineEnd = (messageLength > 0 && message[messageLength - 1] == '\n') ? "" : "\n";

    char text[10240];
    text[0] = '\0';
    if (assertion) {
        std::snprintf(text, sizeof text, "ASSERTION FAILED (%s, line %d): %s. %s%s", base, line,
                      assertion, message, lineEnd);
    } else {
        switch (channel) {
        case AUDIT:
        case INFO:
        case WARNING:
        case ERROR:
        case INFO_DEBUG:
            std::snprintf(text, sizeof text, "%s%s", message, lineEnd);
            break;
        case ERROR_DEBUG:
        case FATAL:
            std::snprintf(text, sizeof text, "(%s, line %d): %s%s", base, line, message, lineEnd);
            break;
        // Channels not listed leave the text empty, and an empty string is still delivered.
        default:
            break;
        }
    }

    const Settings* settings = currentSettings();
    deliver(settings, channel, text, extra);

    bool fatal = channel == FATAL ||
                 (channel == ERROR_DEBUG && settings && settings->abortOnDebugError);
    if (!fatal) return false;
    // With a debugger attached, fatal messages do not abort: true goes back to the caller, which
    // can break into the debugger instead.
    if (sTrapFlag) return true;

    static const char kAborting[] = "Debug: Aborting due to error\n";
    if (settings) {
        if (settings->outputCallback) settings->outputCallback(settings->outputContext, channel, kAborting);
        if (settings->outputFile) {
            std::fputs(kAborting, settings->outputFile);
            std::fflush(settings->outputFile);
        }
    }
    // Stored so that a crash report written for the abort shows this text on its "Last error"
    // line.
    crashLog_setLastError(text);
    std::abort();
}

std::string timeStampString(DebugTimeStampType type, const tm* time) {
    const char* pattern;
    switch (type) {
    case kTimeStampRfc: pattern = "%d %b %Y %T %z"; break;
    case kTimeStampFileName: pattern = "%Y-%m-%d_%H-%M-%S"; break;
    case kTimeStampDate: pattern = "%Y-%m-%d"; break;
    default: pattern = "%m-%d-%y %H:%M:%S"; break;
    }
    tm now{};
    if (!time) {
        time_t t = ::time(nullptr);
        localtime_r(&t, &now);
        time = &now;
    }
    char buffer[64];
    // strftime returns 0 when the result does not fit in 64 bytes, giving an empty string.
    size_t n = std::strftime(buffer, sizeof buffer, pattern, time);
    return std::string(buffer, n);
}

std::string errnoString(int code) {
    // Zero means the current errno; for code 2 the prefix reads "(Error code 0x2) ".
    if (code == 0) code = errno;
    char buffer[512];
    // GNU strerror_r returns the message, which may or may not be our buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "(Error code 0x%x) ", static_cast<unsigned>(code));
    return std::string(prefix) + (message ? message : "");
}

std::string platformErrorString(int code) {
    return errnoString(code);
}

void* allocAligned(size_t alignment, size_t size) {
    // Refuse what the system would refuse, without asking it.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0) return nullptr;
    void* pointer = nullptr;
    if (posix_memalign(&pointer, alignment, size) != 0) return nullptr;
    return pointer;
}

void freeAligned(void* pointer) {
    std::free(pointer);
}

void debugBreak() {
    std::raise(SIGTRAP);
}

} // namespace q7

// Boost's assertion failures take the same road as our own fatal assertions.
namespace boost {
void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
    if (q7::Debug::internal::OutputSelector<2>::output(q7::Debug::FATAL, file, static_cast<int>(line),
                                                       nullptr, expr,
                                                       "Boost assert in function \"%s\": %s",
                                                       function, msg ? msg : ""))
        q7::debugBreak();
    // Reached only when output returned true and debugBreak came back; without a debugger output
    // has already aborted.
    std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    if (q7::Debug::internal::OutputSelector<2>::output(q7::Debug::FATAL, file, static_cast<int>(line),
                                                       nullptr, expr,
                                                       "Boost assert in function \"%s\"", function))
        q7::debugBreak();
    std::abort();
}
} // namespace boost
