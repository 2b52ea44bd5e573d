// Process-wide logging and assertion facility.
//
// Every message names exactly one channel. Message sites test the channel
// mask before formatting anything (the Q7_* macros below do this), so a
// disabled channel costs one bit test. The output function formats into two
// fixed stack buffers and hands the text to the configured callback, the
// configured stdio stream and an optional per-call stream.
//
// Thread safety: the configuration is plain process-wide data. It is written
// by main and by command set-up before other threads start logging; after
// that it is only read. output() may run on any number of threads at once.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace q7 {

class Debug {
public:
    enum Channel : uint32_t {
        AUDIT = 1,
        INFO = 2,
        WARNING = 4,
        ERROR = 8,
        INFO_DEBUG = 16,
        ERROR_DEBUG = 32,
        FATAL = 64,
    };

    using OutputCallback = void (*)(void* context, Channel channel, const char* text);

    struct Settings {
        bool abortOnDebugError = false;
        OutputCallback outputCallback = nullptr;
        void* outputContext = nullptr;
        FILE* outputFile = nullptr;
        uint32_t channelMask = 0;
        std::string transferOutputDir;
    };

    static void configure(const Settings& settings);
    static void getConfiguration(Settings* settings);
    static bool isChannelEnabled(Channel channel);

    // The trap flag is decided once before main: set when a debugger is
    // attached. Exposed for tests and for code that wants to know.
    static bool trapFlag();

    struct internal {
        template <int N>
        struct OutputSelector;
        static void analyzerNoReturn();
    };
};

template <>
struct Debug::internal::OutputSelector<2> {
    // Formats and delivers one text. Returns true when the caller (an
    // assertion site) must raise a breakpoint trap instead of aborting.
    static bool output(Debug::Channel channel, const char* file, int line, FILE* extra,
                       const char* assertion, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    static bool outputV(Debug::Channel channel, const char* file, int line, FILE* extra,
                        const char* assertion, const char* format, va_list args)
        __attribute__((format(printf, 6, 0)));
};

enum DebugTimeStampType : int {
    kTimeStampLog = 0,      // "%m-%d-%y %H:%M:%S"
    kTimeStampRfc = 1,      // "%d %b %Y %T %z"
    kTimeStampFileName = 2, // "%Y-%m-%d_%H-%M-%S"
    kTimeStampDate = 3,     // "%Y-%m-%d"
};

// The broken-down time (local time now when tm is null) in the type's
// pattern; unknown types use the log-line pattern.
std::string timeStampString(DebugTimeStampType type, const tm* time);
// "(Error code 0x%x) " followed by the system's message; code 0 means the
// calling thread's current errno.
std::string errnoString(int code);
std::string platformErrorString(int code);
void* allocAligned(size_t alignment, size_t size);
void freeAligned(void* pointer);

// Raises the breakpoint trap used by assertion sites when a debugger is
// attached.
void debugBreak();

} // namespace q7

// Message sites. The channel is tested before the arguments are evaluated.
#define Q7_LOG_CHANNEL(channel, extra, ...)                                                        \
    do {                                                                                           \
        if (::q7::Debug::isChannelEnabled(channel))                                                \
            ::q7::Debug::internal::OutputSelector<2>::output((channel), __FILE__, __LINE__,        \
                                                            (extra), nullptr, __VA_ARGS__);        \
    } while (0)

#define Q7_AUDIT(...) Q7_LOG_CHANNEL(::q7::Debug::AUDIT, nullptr, __VA_ARGS__)
#define Q7_INFO(...) Q7_LOG_CHANNEL(::q7::Debug::INFO, nullptr, __VA_ARGS__)
#define Q7_WARNING(...) Q7_LOG_CHANNEL(::q7::Debug::WARNING, nullptr, __VA_ARGS__)
#define Q7_ERROR(...) Q7_LOG_CHANNEL(::q7::Debug::ERROR, nullptr, __VA_ARGS__)
#define Q7_INFO_DEBUG(...) Q7_LOG_CHANNEL(::q7::Debug::INFO_DEBUG, nullptr, __VA_ARGS__)

// ERROR (DEBUG) messages may be fatal when abortOnDebugError is set.
#define Q7_ERROR_DEBUG(...)                                                                        \
    do {                                                                                           \
        if (::q7::Debug::isChannelEnabled(::q7::Debug::ERROR_DEBUG) &&                             \
            ::q7::Debug::internal::OutputSelector<2>::output(                                      \
                ::q7::Debug::ERROR_DEBUG, __FILE__, __LINE__, nullptr, nullptr, __VA_ARGS__))      \
            ::q7::debugBreak();                                                                    \
    } while (0)

// Fatal assertion: reported on FATAL whatever the mask, then the process
// aborts (or, with a debugger attached, traps and carries on).
// The wrappers stringify the expression themselves: an argument passed on
// through another macro is expanded first, and the report would show NULL
// as __null.
#define Q7_ASSERT_IMPL(channel, expr, text, ...)                                                   \
    do {                                                                                           \
        if (!(expr)) {                                                                             \
            if (::q7::Debug::internal::OutputSelector<2>::output((channel), __FILE__, __LINE__,    \
                                                                nullptr, text, __VA_ARGS__))       \
                ::q7::debugBreak();                                                                \
            ::q7::Debug::internal::analyzerNoReturn();                                             \
        }                                                                                          \
    } while (0)

#define Q7_ASSERT(expr) Q7_ASSERT_IMPL(::q7::Debug::FATAL, expr, #expr, nullptr)
#define Q7_ASSERT_MSG(expr, ...) Q7_ASSERT_IMPL(::q7::Debug::FATAL, expr, #expr, __VA_ARGS__)
// Debug assertion: only written on ERROR (DEBUG) unless abortOnDebugError.
#define Q7_DEBUG_ASSERT(expr) Q7_ASSERT_IMPL(::q7::Debug::ERROR_DEBUG, expr, #expr, nullptr)
#define Q7_DEBUG_ASSERT_MSG(expr, ...)                                                             \
    Q7_ASSERT_IMPL(::q7::Debug::ERROR_DEBUG, expr, #expr, __VA_ARGS__)
