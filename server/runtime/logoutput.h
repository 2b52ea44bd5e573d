// The program's log: the q7::Debug output callback that stamps each text
// with the time, level and thread prefix and hands the line to the audit log
// writer, plus the log set-up the commands perform.
//
// Thread safety: logCallback runs on whatever thread logs; its repeat state
// is thread-local. The set-up functions change process-wide configuration
// and are called by the commands during start-up, before service threads
// start logging.
#pragma once

#include "arch/Debug.h"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "arch/LogPrefix.h"

namespace kz {

// The log sink, installed as q7::Debug's output callback; context is unused.
// An ERROR text equal to the last text this thread logged (on any channel)
// is written as a lone "." so a repeating failure does not flood the log.
void logCallback(void* context, q7::Debug::Channel channel, const char* text);

// Appends "<time> - <LEVEL>: " and, when the thread has a prefix, the prefix
// and one blank.
void logTimestampedBanner(std::stringstream& stream, q7::Debug::Channel channel);

// "AUDIT", "INFO", ... for a single channel; "" for any other value.
const char* logLevelText(q7::Debug::Channel channel);

// The channel mask a log level selects: 0 none, 1 ERROR, 2 +WARNING,
// 3 +INFO, 4 +AUDIT, 5 +ERROR (DEBUG), 6 and above everything but FATAL.
uint32_t logChannelMask(unsigned level);

// Replaces only the channel mask of the q7::Debug configuration.
void logSetChannels(unsigned level);
// Starts a new audit log writer on stream; the previous writer first writes
// out what it has queued.
void logSetOutputFile(FILE* stream);
// Waits, for a few seconds at most, until the log lines queued before the
// call (by this thread, or by threads it has since synchronised with) have
// been written. False when they may not all have been.
bool logDrain();
// Writes text to standard error in one write, after the log lines queued
// before it (as logDrain): where the log goes to standard error too, a
// message then follows the lines that explain it and no log line lands
// inside it. Returns whether the whole text was written.
bool logWriteStandardError(const std::string& text);
// Replaces only the transfer-log directory of the q7::Debug configuration.
void logSetTransferOutputDir(const std::string& directory);

// Whether the receiving side logs every file it creates.
void logSetFileCreate(bool enabled);
bool logFileCreate();

// Appends a suffix to the thread's log prefix for the length of a scope and
// restores the previous prefix at its end. Nests with kz::LogPrefix.
class LogPrefixAppended : public LogPrefix {
public:
    explicit LogPrefixAppended(const std::string& suffix);
    // printf-style; the formatted suffix is cut to 1023 characters.
    explicit LogPrefixAppended(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

} // namespace kz
