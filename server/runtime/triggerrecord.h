// The records that carry triggers from the "triggers" thread to the trigger
// process through its standard input, one per trigger:
//
//   a header line: eight hexadecimal digits giving the length of the input
//   (written "%8.8x", read in either case), the command line, "\n";
//   then exactly that many bytes of input, with no separator after them.
//
// The writing side is formatTriggerRecord. The reading side is a function
// over a byte source, so the trigger process (reading its standard input)
// and the fuzz target (reading a buffer) run the same code.
//
// Thread safety: plain functions and single-owner objects; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kz {

class Trigger;

// The trigger process's line buffer, terminating zero included: a header
// line, with its digits and line end, must fit in one byte less.
constexpr size_t kTriggerLineBufferSize = 8192;
constexpr size_t kTriggerMaxHeaderBytes = kTriggerLineBufferSize - 1;
// The eight digits cannot say more.
constexpr uint64_t kTriggerMaxInputBytes = 0xFFFFFFFFull;

// The whole record for one trigger: header line and input bytes. The
// trigger must already be fit to send (see TriggerManager::queueTrigger).
std::string formatTriggerRecord(const Trigger& trigger);

// Where the reader takes its bytes from.
class TriggerRecordSource {
public:
    virtual ~TriggerRecordSource() = default;
    // The next byte (0-255), or -1 at the end of input or on an error.
    virtual int getByte() = 0;
    // Up to size bytes into out; fewer only at the end of input or on an
    // error.
    virtual size_t read(char* out, size_t size) = 0;
};

// A stdio stream; interrupted reads are retried.
class FileTriggerRecordSource : public TriggerRecordSource {
public:
    explicit FileTriggerRecordSource(FILE* file) : mFile(file) {}
    int getByte() override;
    size_t read(char* out, size_t size) override;

private:
    FILE* mFile;
};

// A buffer in memory (not copied: it must outlive the source).
class MemoryTriggerRecordSource : public TriggerRecordSource {
public:
    MemoryTriggerRecordSource(const void* data, size_t size)
        : mData(static_cast<const unsigned char*>(data)), mSize(size) {}
    int getByte() override;
    size_t read(char* out, size_t size) override;
    size_t consumed() const { return mOffset; }

private:
    const unsigned char* mData;
    size_t mSize;
    size_t mOffset = 0;
};

struct TriggerRecord {
    // "./" and the command line, for "/bin/sh -c".
    std::string command;
    // The program's name as the command line gives it (unquoted), for log
    // lines that must not show the arguments.
    std::string eventName;
    std::string input;
};

enum class TriggerRecordResult {
    Command,      // record holds a command to run
    BadFormat,    // the line was skipped: no eight hex digits, a zero
                  // byte, or too long for the line buffer
    BadInputSize, // the input ended before the length the header gave
    End,          // nothing more to read
};

// Reads one line and, when it is a valid header, its input. A line that
// fills the line buffer without a line end is skipped up to and including
// its line end, so none of its rest is ever read as a header. After
// BadFormat the next call reads the line after the bad one; the input
// bytes that belonged to a bad header are read as lines of their own.
TriggerRecordResult readTriggerRecord(TriggerRecordSource& source, TriggerRecord& record);

} // namespace kz
