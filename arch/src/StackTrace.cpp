#include "arch/StackTrace.h"

#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/Process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>
#include <unwind.h>

namespace q7 {
namespace {

// The last throw recorded on this thread. Kept per thread so that a throw on
// one thread can never overwrite half of another's record; constant
// initialisation keeps the access in the throw path a plain TLS load.
struct ThrowRecord {
    void* object;
    int count;
    void* frames[kMaxStackFrames];
};
thread_local ThrowRecord tThrowRecord{};

struct CaptureState {
    void** frames;
    int count;
    int capacity;
};

_Unwind_Reason_Code captureFrame(_Unwind_Context* context, void* argument) {
    auto* state = static_cast<CaptureState*>(argument);
    if (state->count >= state->capacity) return _URC_END_OF_STACK;
    uintptr_t address = _Unwind_GetIP(context);
    if (address == 0) return _URC_END_OF_STACK;
    state->frames[state->count++] = reinterpret_cast<void*>(address);
    return _URC_NO_REASON;
}

// The unwinder is called directly rather than through backtrace(), which
// sanitizers intercept with a frame of their own; inlined so that frame 0 is
// the caller's own frame.
__attribute__((always_inline)) inline int captureStack(void** frames, int capacity) {
    CaptureState state{frames, 0, capacity};
    _Unwind_Backtrace(&captureFrame, &state);
    return state.count;
}

// The symboliser's text is "module(function+offset) [address]".
std::string frameName(const char* symbol, std::string* module) {
    const char* open = std::strchr(symbol, '(');
    if (!open) {
        *module = symbol;
        return "??";
    }
    module->assign(symbol, static_cast<size_t>(open - symbol));
    const char* begin = open + 1;
    const char* end = begin;
    while (*end && *end != '+' && *end != ')') ++end;
    std::string function(begin, static_cast<size_t>(end - begin));
    if (function.empty()) return "??";

    int status = 0;
    char* demangled = abi::__cxa_demangle(function.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        std::string name(demangled);
        std::free(demangled);
        return name;
    }
    std::free(demangled);
    return function;
}

std::string localTimeStamp(time_t seconds) {
    tm broken{};
    localtime_r(&seconds, &broken);
    return timeStampString(kTimeStampLog, &broken);
}

// The value of a "key: value" line of /proc: the rest after the key, with
// leading blanks, tabs and colons skipped and the line end removed.
std::string procValue(const char* line, size_t keyLength) {
    const char* value = line + keyLength;
    while (*value == ' ' || *value == '\t' || *value == ':') ++value;
    std::string text(value);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

} // namespace

void formatStackFrames(void* const* addresses, int count, void* replacement, int firstFrame,
                       std::vector<std::string>& lines) {
    if (count <= 0 || !addresses) return;
    if (count > kMaxStackFrames) count = kMaxStackFrames;
    void* frames[kMaxStackFrames];
    std::memcpy(frames, addresses, sizeof(void*) * static_cast<size_t>(count));

    int first = 0;
    if (firstFrame >= 0 && firstFrame < count) first = firstFrame;
    if (replacement) frames[first] = replacement;

    // Captured addresses are return addresses: the instruction after a call.
    // After a call that never returns (every throw) that is already the next
    // function, so names are looked up one byte back. A replacement is an
    // exact instruction address (a faulting one may be a function's first
    // byte) and is looked up as it is.
    void* lookup[kMaxStackFrames];
    for (int i = 0; i < count; ++i) {
        auto value = reinterpret_cast<uintptr_t>(frames[i]);
        bool exact = replacement && i == first;
        lookup[i] = reinterpret_cast<void*>(exact || value == 0 ? value : value - 1);
    }
    char** symbols = backtrace_symbols(lookup, count);
    for (int i = first; i < count; ++i) {
        std::string module;
        std::string name = symbols ? frameName(symbols[i], &module) : std::string("??");
        char address[32];
        std::snprintf(address, sizeof address, "[0x%016lx] ",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frames[i])));
        lines.push_back(std::string(address) + name + "  (" + module + ")");
    }
    std::free(symbols);
}

// Not inlined: callers rely on frame 0 being their own frame (the crash
// report skips a fixed number of frames of its own machinery).
__attribute__((noinline)) void stackTrace(std::vector<std::string>& lines, void* replacement,
                                          int firstFrame) {
    void* frames[kMaxStackFrames];
    int count = captureStack(frames, kMaxStackFrames);
    formatStackFrames(frames, count, replacement, firstFrame, lines);
}

void printLastExceptionCallstack() {
    if (Debug::isChannelEnabled(Debug::INFO)) Q7_INFO("%s", "Exception callstack:\n");
    ThrowRecord record = tThrowRecord;
    std::vector<std::string> lines;
    formatStackFrames(record.frames, record.count, nullptr, 0, lines);
    for (const std::string& line : lines) Q7_INFO("%s\n", line.c_str());
}

std::string fileStatusToString(const std::string& path, bool& ok) {
    struct stat status {};
    if (kz::fileStat(path, &status) != 0) {
        ok = false;
        return "errno: " + platformErrorString(errno);
    }
    ok = true;

    std::string user;
    {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* result = nullptr;
        if (getpwuid_r(status.st_uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
            entry.pw_name)
            user = entry.pw_name;
    }
    std::string groupName;
    {
        std::vector<char> buffer(16384);
        group entry{};
        group* result = nullptr;
        if (getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
            entry.gr_name)
            groupName = entry.gr_name;
    }

    char text[1024];
    std::snprintf(text, sizeof text,
                  "inode: (%lu), mode: %0o, user: %s (%d), group: %s (%d), size: (%ld), last access: %s, "
                  "last modified: %s, last status: %s",
                  static_cast<unsigned long>(status.st_ino), static_cast<unsigned>(status.st_mode),
                  user.c_str(), static_cast<int>(status.st_uid), groupName.c_str(),
                  static_cast<int>(status.st_gid), static_cast<long>(status.st_size),
                  localTimeStamp(status.st_atime).c_str(), localTimeStamp(status.st_mtime).c_str(),
                  localTimeStamp(status.st_ctime).c_str());
    return text;
}

bool getHostInfo(std::string* info) {
    if (!info) return false;
    info->clear();
    char line[512];

    std::string os = "Unknown Linux";
    if (FILE* file = std::fopen("/proc/version", "re")) {
        if (readStringFromPipe(line, sizeof line, file)) {
            os = line;
            while (!os.empty() && (os.back() == '\n' || os.back() == '\r')) os.pop_back();
        }
        std::fclose(file);
    }

    const long page = kz::pageSize();

    std::string totalMemory = "Unknown";
    if (FILE* file = std::fopen("/proc/meminfo", "re")) {
        static const char kKey[] = "MemTotal";
        while (readStringFromPipe(line, sizeof line, file)) {
            if (std::strncmp(line, kKey, sizeof kKey - 1) == 0) {
                totalMemory = procValue(line, sizeof kKey - 1);
                break;
            }
        }
        std::fclose(file);
    }

    std::map<std::string, int> processors;
    if (FILE* file = std::fopen("/proc/cpuinfo", "re")) {
        static const char kKey[] = "model name";
        while (readStringFromPipe(line, sizeof line, file)) {
            if (std::strncmp(line, kKey, sizeof kKey - 1) == 0) ++processors[procValue(line, sizeof kKey - 1)];
        }
        std::fclose(file);
    }
    std::string processorText;
    for (const auto& [model, count] : processors) {
        if (!processorText.empty()) processorText += ", ";
        processorText += model + " (x" + std::to_string(count) + ")";
    }

    *info += "OS: " + os + "\n";
    *info += "Page Size: " + std::to_string(page) + "\n";
    *info += "Total Memory (kB): " + totalMemory + "\n";
    *info += "Max Open Files: " + std::to_string(getdtablesize()) + "\n";
    *info += "Processors: " + processorText + "\n";
    return true;
}

bool getMemoryStats(MemoryStats* stats) {
    if (!stats) return false;
    *stats = MemoryStats{};

    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(getpid()));
    FILE* file = std::fopen(path, "re");
    if (!file) return false;
    unsigned long values[6] = {};
    int read = std::fscanf(file, "%lu %lu %lu %lu %lu %lu", &values[0], &values[1], &values[2],
                           &values[3], &values[4], &values[5]);
    std::fclose(file);
    if (read != 6) return false;
    stats->residentBytes = static_cast<uint64_t>(values[1]) * static_cast<uint64_t>(kz::pageSize());

    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
    stats->peakResidentBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    stats->majorPageFaults = static_cast<uint64_t>(usage.ru_majflt);
    return true;
}

bool getFileStats(FileStats* stats) {
    if (!stats) return false;
    int size = getdtablesize();
    uint64_t open = 0;
    for (int fd = 0; fd < size; ++fd) {
        if (fcntl(fd, F_GETFL) != -1) ++open;
    }
    stats->descriptorTableSize = static_cast<uint64_t>(size > 0 ? size : 0);
    stats->openDescriptors = open;
    return true;
}

void debugPrintBytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(size * 2 + 1);
    for (size_t i = 0; i < size; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%2.2x", bytes[i]);
        text += digits;
    }
    text += '\n';
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

std::string debugPrintHex2String(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(size * 6 + size / 16 + 1);
    for (size_t i = 0; i < size; ++i) {
        char entry[8];
        std::snprintf(entry, sizeof entry, "0x%2.2x", bytes[i]);
        text += entry;
        if (i + 1 < size) {
            text += ", ";
            if ((i + 1) % 16 == 0) text += '\n';
        }
    }
    text += '\n';
    return text;
}

void debugPrintHex(const void* data, size_t size) {
    std::string text = debugPrintHex2String(data, size);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace q7

// Throw hooks. Every executable is linked with --wrap for these symbols, so
// calls from our code reach the wrappers, which record the thrower's stack
// and then call the real function. The wrapped names are the mangled ones.
extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));
[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));
}

// Records a throw of object: a throw whose object lies at the address last
// recorded keeps the existing record.
extern "C" void __wrap___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
    q7::ThrowRecord& record = q7::tThrowRecord;
    if (object != record.object) {
        record.object = object;
        record.count = q7::captureStack(record.frames, q7::kMaxStackFrames);
    }
    __real___cxa_throw(object, type, destructor);
}

namespace {
// The library's throw functions always record and forget the recorded
// object, whose address may be reused by the exception they create. Inlined
// so that frame 0 of the record is the wrapper itself.
__attribute__((always_inline)) inline void recordLibraryThrow() {
    q7::ThrowRecord& record = q7::tThrowRecord;
    record.object = nullptr;
    record.count = q7::captureStack(record.frames, q7::kMaxStackFrames);
}
} // namespace

#define TW_WRAP_THROW_VOID(mangled)                                                                \
    extern "C" [[noreturn]] void __real_##mangled();                                               \
    extern "C" [[noreturn]] void __wrap_##mangled();                                               \
    extern "C" void __wrap_##mangled() {                                                           \
        recordLibraryThrow();                                                                      \
        __real_##mangled();                                                                        \
    }

#define TW_WRAP_THROW_TEXT(mangled)                                                                \
    extern "C" [[noreturn]] void __real_##mangled(const char* text);                               \
    extern "C" [[noreturn]] void __wrap_##mangled(const char* text);                               \
    extern "C" void __wrap_##mangled(const char* text) {                                           \
        recordLibraryThrow();                                                                      \
        __real_##mangled(text);                                                                    \
    }

TW_WRAP_THROW_VOID(_ZSt21__throw_bad_exceptionv)
TW_WRAP_THROW_VOID(_ZSt17__throw_bad_allocv)
TW_WRAP_THROW_VOID(_ZSt16__throw_bad_castv)
TW_WRAP_THROW_VOID(_ZSt18__throw_bad_typeidv)
TW_WRAP_THROW_TEXT(_ZSt19__throw_logic_errorPKc)
TW_WRAP_THROW_TEXT(_ZSt20__throw_domain_errorPKc)
TW_WRAP_THROW_TEXT(_ZSt24__throw_invalid_argumentPKc)
TW_WRAP_THROW_TEXT(_ZSt20__throw_length_errorPKc)
TW_WRAP_THROW_TEXT(_ZSt20__throw_out_of_rangePKc)
TW_WRAP_THROW_TEXT(_ZSt21__throw_runtime_errorPKc)
TW_WRAP_THROW_TEXT(_ZSt19__throw_range_errorPKc)
TW_WRAP_THROW_TEXT(_ZSt22__throw_overflow_errorPKc)
TW_WRAP_THROW_TEXT(_ZSt23__throw_underflow_errorPKc)
