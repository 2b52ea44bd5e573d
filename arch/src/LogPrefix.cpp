/*
 * Keeps a log prefix for each thread in a thread_local buffer, cut to kMaxLogPrefixLength bytes. A
 * LogPrefix object saves the thread's current prefix when built and restores it when destroyed, so
 * nested guards on one thread unwind in reverse order.
 */
#include "arch/LogPrefix.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kz {
namespace {
thread_local char tPrefix[kMaxLogPrefixLength + 1] = {0};
thread_local size_t tPrefixLength = 0;

void setPrefix(const char* text, size_t length) {
    const size_t n = length < kMaxLogPrefixLength ? length : kMaxLogPrefixLength;
    std::memcpy(tPrefix, text, n);
    tPrefix[n] = '\0';
    tPrefixLength = n;
}
} // namespace

void logSetPrefix(const std::string& prefix) {
    setPrefix(prefix.data(), prefix.size());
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
    // vsnprintf cuts the text to 1023 characters, and an encoding error yields an empty prefix.
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
    return buffer;
}

LogPrefix::~LogPrefix() {
    setPrefix(mSaved, mSavedLength);
}

void LogPrefix::initialize(const std::string& prefix) {
    mSavedLength = tPrefixLength;
    // The copy takes mSavedLength + 1 bytes so the terminator is saved too.
    std::memcpy(mSaved, tPrefix, mSavedLength + 1);
    setPrefix(prefix.data(), prefix.size());
}

} // namespace kz
