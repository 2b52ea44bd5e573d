#include "arch/LogPrefix.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kz {
namespace {
thread_local char tPrefix[kMaxLogPrefixLength + 1] = {0};
} // namespace

void logSetPrefix(const std::string& prefix) {
    size_t n = prefix.size() < kMaxLogPrefixLength ? prefix.size() : kMaxLogPrefixLength;
    std::memcpy(tPrefix, prefix.data(), n);
    tPrefix[n] = '\0';
}

std::string logGetPrefix() {
    return std::string(tPrefix);
}

LogPrefix::LogPrefix(const std::string& prefix) {
    initialize(prefix);
}

LogPrefix::LogPrefix(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatText(format, args);
    va_end(args);
    initialize(text);
}

std::string LogPrefix::formatText(const char* format, va_list args) {
    char buffer[1024];
    buffer[0] = '\0';
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
    return buffer;
}

LogPrefix::~LogPrefix() {
    logSetPrefix(mSaved);
}

void LogPrefix::initialize(const std::string& prefix) {
    mSaved = logGetPrefix();
    logSetPrefix(prefix);
}

} // namespace kz
