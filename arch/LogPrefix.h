// Per-thread log prefix: a short text written after the level name of each
// line a thread logs. A kz::LogPrefix sets it for the length of a scope and
// restores the previous prefix when the scope ends.
//
// Thread safety: each thread has its own prefix; a LogPrefix object is made
// and destroyed on one thread's stack.
#pragma once

#include <cstdarg>
#include <string>

namespace kz {

// Longest prefix stored; longer texts are cut.
constexpr size_t kMaxLogPrefixLength = 255;

void logSetPrefix(const std::string& prefix);
std::string logGetPrefix();

class LogPrefix {
public:
    explicit LogPrefix(const std::string& prefix);
    // printf-style; the formatted text is cut to 1023 characters first.
    explicit LogPrefix(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~LogPrefix();

    LogPrefix(const LogPrefix&) = delete;
    LogPrefix& operator=(const LogPrefix&) = delete;

protected:
    // For scopes that compute their text first (kz::LogPrefixAppended).
    LogPrefix() = default;
    // Saves the current prefix, then sets the given one.
    void initialize(const std::string& prefix);
    // printf-style into at most 1023 characters.
    static std::string formatText(const char* format, va_list args);

private:
    // The prefix to restore, kept in place: a scope is opened per datagram
    // on the receive path, where a heap copy per scope showed. Only the
    // first mSavedLength bytes are ever read, so the array is not cleared
    // (clearing it was most of a scope's cost).
    char mSaved[kMaxLogPrefixLength + 1];
    size_t mSavedLength = 0;
};

} // namespace kz
