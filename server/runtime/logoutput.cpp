#include "server/runtime/logoutput.h"

#include "arch/LogPrefix.h"
#include "server/runtime/auditlog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace kz {
namespace {

// Longest text kept for the repeat test; longer texts never compare equal
// to the stored copy, so they are always written in full.
constexpr size_t kLastTextSize = 256;

// How long a message to standard error waits for the log lines before it.
// The writer normally needs far less; the bound only keeps a stalled log
// from holding the message back for good.
constexpr int kDrainWaitMs = 5000;

thread_local char tLastText[kLastTextSize] = {0};
thread_local bool tRepeat = false;

std::atomic<bool> sFileCreate{false};

// Formatting the local time takes the time-zone lock; a thread logging many
// lines in one second reuses the text it made for that second.
struct StampCache {
    time_t second = -1;
    char text[32] = {0};
    size_t length = 0;
};
thread_local StampCache tStamp;

void appendBanner(std::string& out, q7::Debug::Channel channel) {
    const time_t now = ::time(nullptr);
    if (now != tStamp.second) {
        tm local{};
        localtime_r(&now, &local);
        tStamp.length = std::strftime(tStamp.text, sizeof tStamp.text, "%m-%d-%y %H:%M:%S", &local);
        tStamp.second = now;
    }
    out.append(tStamp.text, tStamp.length);
    out.append(" - ");
    out.append(logLevelText(channel));
    out.append(": ");
    std::string prefix = logGetPrefix();
    if (!prefix.empty()) {
        out.append(prefix);
        out.push_back(' ');
    }
}

void storeLastText(const char* text) {
    size_t n = strnlen(text, kLastTextSize - 1);
    std::memcpy(tLastText, text, n);
    tLastText[n] = '\0';
}

} // namespace

const char* logLevelText(q7::Debug::Channel channel) {
    switch (channel) {
    case q7::Debug::AUDIT: return "AUDIT";
    case q7::Debug::INFO: return "INFO";
    case q7::Debug::WARNING: return "WARNING";
    case q7::Debug::ERROR: return "ERROR";
    case q7::Debug::INFO_DEBUG: return "INFO (DEBUG)";
    case q7::Debug::ERROR_DEBUG: return "ERROR (DEBUG)";
    case q7::Debug::FATAL: return "FATAL";
    }
    return "";
}

void logTimestampedBanner(std::stringstream& stream, q7::Debug::Channel channel) {
    std::string banner;
    appendBanner(banner, channel);
    stream << banner;
}

void logCallback(void*, q7::Debug::Channel channel, const char* text) {
    if (!text) return;
    if (channel == q7::Debug::ERROR) {
        if (std::strcmp(text, tLastText) == 0) {
            tRepeat = true;
            audit::post(".");
            return;
        }
        if (tRepeat) audit::post("\n");
    }
    storeLastText(text);
    tRepeat = false;

    std::string line;
    line.reserve(64 + std::strlen(text));
    appendBanner(line, channel);
    line.append(text);
    audit::post(line);
}

uint32_t logChannelMask(unsigned level) {
    static const uint32_t kMasks[] = {
        0,
        q7::Debug::ERROR,
        q7::Debug::ERROR | q7::Debug::WARNING,
        q7::Debug::ERROR | q7::Debug::WARNING | q7::Debug::INFO,
        q7::Debug::ERROR | q7::Debug::WARNING | q7::Debug::INFO | q7::Debug::AUDIT,
        q7::Debug::ERROR | q7::Debug::WARNING | q7::Debug::INFO | q7::Debug::AUDIT |
            q7::Debug::ERROR_DEBUG,
        q7::Debug::ERROR | q7::Debug::WARNING | q7::Debug::INFO | q7::Debug::AUDIT |
            q7::Debug::ERROR_DEBUG | q7::Debug::INFO_DEBUG,
    };
    constexpr unsigned kLast = sizeof kMasks / sizeof kMasks[0] - 1;
    return kMasks[level < kLast ? level : kLast];
}

void logSetChannels(unsigned level) {
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.channelMask = logChannelMask(level);
    q7::Debug::configure(settings);
}

void logSetOutputFile(FILE* stream) {
    audit::init(stream);
}

bool logDrain() {
    return audit::drain(kDrainWaitMs);
}

bool logWriteStandardError(const std::string& text) {
    logDrain();
    // Standard error is unbuffered: stdio would hand a text over in pieces,
    // and a line another thread logs now could land between them.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void logSetTransferOutputDir(const std::string& directory) {
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.transferOutputDir = directory;
    q7::Debug::configure(settings);
}

void logSetFileCreate(bool enabled) {
    sFileCreate.store(enabled, std::memory_order_relaxed);
}

bool logFileCreate() {
    return sFileCreate.load(std::memory_order_relaxed);
}

LogPrefixAppended::LogPrefixAppended(const std::string& suffix) {
    initialize(logGetPrefix() + suffix);
}

LogPrefixAppended::LogPrefixAppended(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string suffix = formatText(format, args);
    va_end(args);
    initialize(logGetPrefix() + suffix);
}

} // namespace kz
