// The trigger process's record reader on arbitrary bytes: every read makes
// progress, no command holds a line end or a zero byte or is longer than the
// line buffer allows, and no input is longer than the bytes that were there.
// Then the same bytes as a trigger argument and input: a record the writer
// makes from a trigger fit to send reads back as exactly that command and
// input, and nothing after it.
#include "server/runtime/triggermanager.h"
#include "server/runtime/triggerrecord.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void readArbitrary(const uint8_t* data, size_t size) {
    kz::MemoryTriggerRecordSource source(data, size);
    kz::TriggerRecord record;
    for (;;) {
        const size_t before = source.consumed();
        const kz::TriggerRecordResult result = kz::readTriggerRecord(source, record);
        if (result == kz::TriggerRecordResult::End) {
            check(source.consumed() == size);
            return;
        }
        check(source.consumed() > before);
        if (result != kz::TriggerRecordResult::Command) continue;
        check(record.command.compare(0, 2, "./") == 0);
        check(record.command.find('\n') == std::string::npos);
        check(record.command.find('\0') == std::string::npos);
        // Eight digits and a line end around the command line.
        check(8 + (record.command.size() - 2) + 1 <= kz::kTriggerMaxHeaderBytes);
        check(record.input.size() <= source.consumed() - before);
    }
}

void roundTrip(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t split = size == 0 ? 0 : data[0] % (size + 1);
    std::string arg = bytes.substr(0, split);
    // What queueTrigger does to arguments before they are sent.
    for (char& c : arg) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    kz::Trigger trigger("on.fuzz");
    trigger.pushArg(arg);
    trigger.pushArg("after");
    trigger.setInputStream(bytes.substr(split));
    const std::string commandLine = q7::createCommandLine(trigger.name(), trigger.getArgs());
    if (8 + commandLine.size() + 1 > kz::kTriggerMaxHeaderBytes) return;

    const std::string record = kz::formatTriggerRecord(trigger);
    kz::MemoryTriggerRecordSource source(record.data(), record.size());
    kz::TriggerRecord read;
    check(kz::readTriggerRecord(source, read) == kz::TriggerRecordResult::Command);
    check(read.command == "./" + commandLine);
    check(read.eventName == "on.fuzz");
    check(read.input == trigger.getInputStream());
    check(kz::readTriggerRecord(source, read) == kz::TriggerRecordResult::End);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readArbitrary(data, size);
    roundTrip(data, size);
    return 0;
}
