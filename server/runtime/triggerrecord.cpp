#include "server/runtime/triggerrecord.h"

#include "server/runtime/triggermanager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kz {

namespace {

// Input is read in steps of this size, so a header that promises far more
// than arrives never makes the trigger process allocate it all up front.
constexpr size_t kInputStep = 64 * 1024;

int hexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The program name at the start of a command line: the first quoted word
// (names are never empty and never hold a quote), else the first word.
std::string eventNameOf(const std::string& commandLine) {
    if (!commandLine.empty() && commandLine[0] == '\'') {
        const size_t end = commandLine.find('\'', 1);
        return commandLine.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return commandLine.substr(0, commandLine.find(' '));
}

} // namespace

std::string formatTriggerRecord(const Trigger& trigger) {
    const std::string commandLine = q7::createCommandLine(trigger.name(), trigger.getArgs());
    const std::string& input = trigger.getInputStream();
    char digits[16];
    std::snprintf(digits, sizeof digits, "%8.8x", static_cast<unsigned>(input.size()));
    std::string record;
    record.reserve(8 + commandLine.size() + 1 + input.size());
    record += digits;
    record += commandLine;
    record += '\n';
    record += input;
    return record;
}

int FileTriggerRecordSource::getByte() {
    for (;;) {
        const int c = std::getc(mFile);
        if (c != EOF) return c;
        if (std::ferror(mFile) && errno == EINTR) {
            std::clearerr(mFile);
            continue;
        }
        return -1;
    }
}

size_t FileTriggerRecordSource::read(char* out, size_t size) {
    size_t total = 0;
    while (total < size) {
        const size_t n = std::fread(out + total, 1, size - total, mFile);
        total += n;
        if (total == size) break;
        if (std::ferror(mFile) && errno == EINTR) {
            std::clearerr(mFile);
            continue;
        }
        break;
    }
    return total;
}

int MemoryTriggerRecordSource::getByte() {
    if (mOffset >= mSize) return -1;
    return mData[mOffset++];
}

size_t MemoryTriggerRecordSource::read(char* out, size_t size) {
    const size_t n = std::min(size, mSize - mOffset);
    if (n > 0) std::memcpy(out, mData + mOffset, n);
    mOffset += n;
    return n;
}

TriggerRecordResult readTriggerRecord(TriggerRecordSource& source, TriggerRecord& record) {
    record.command.clear();
    record.eventName.clear();
    record.input.clear();

    // One line, as a line buffer of kTriggerLineBufferSize would hold it.
    std::string line;
    bool ended = false;
    while (line.size() < kTriggerMaxHeaderBytes) {
        const int c = source.getByte();
        if (c < 0) break;
        line += static_cast<char>(c);
        if (c == '\n') {
            ended = true;
            break;
        }
    }
    if (line.empty()) return TriggerRecordResult::End;
    if (!ended && line.size() == kTriggerMaxHeaderBytes) {
        // The rest of an over-long line must never be taken for a header of
        // its own: it could be any text an argument carried.
        for (;;) {
            const int c = source.getByte();
            if (c < 0 || c == '\n') break;
        }
        return TriggerRecordResult::BadFormat;
    }
    if (ended) line.pop_back();
    // A zero byte would cut the command short where the shell sees it.
    if (line.find('\0') != std::string::npos) return TriggerRecordResult::BadFormat;

    uint64_t length = 0;
    for (size_t i = 0; i < 8; ++i) {
        const int digit = i < line.size() ? hexValue(static_cast<unsigned char>(line[i])) : -1;
        if (digit < 0) return TriggerRecordResult::BadFormat;
        length = length * 16 + static_cast<unsigned>(digit);
    }

    while (record.input.size() < length) {
        const size_t want = std::min<uint64_t>(kInputStep, length - record.input.size());
        const size_t before = record.input.size();
        record.input.resize(before + want);
        const size_t got = source.read(&record.input[before], want);
        record.input.resize(before + got);
        if (got < want) {
            record.input.clear();
            return TriggerRecordResult::BadInputSize;
        }
    }

    const std::string commandLine = line.substr(8);
    record.command = "./" + commandLine;
    record.eventName = eventNameOf(commandLine);
    return TriggerRecordResult::Command;
}

} // namespace kz

namespace q7 {

std::string createCommandLine(const std::string& name, const std::vector<std::string>& args) {
    std::string line = quoteCommandLineArg(name);
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0 || !line.empty()) line += ' ';
        line += quoteCommandLineArg(args[i]);
    }
    return line;
}

} // namespace q7
