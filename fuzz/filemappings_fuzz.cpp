// Mapping tokens of the createManifest command line: the parser must either
// fill the map or refuse the token with a command-line error (status 1, one
// of its own texts), never crash or throw anything else. Splitting must give
// back the text when the pieces are joined again.
//
// Input: one byte of settings (bit 0 the order, bits 1 and 2 the source and
// destination sandbox names), then the tokens, separated by NUL bytes.
#include "apiclient/filesrcdata.h"
#include "commands/commandlineerror.h"
#include "commands/filemappings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void checkSplit(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    const size_t count = splitOnDelimiter(text, delimiter, pieces);
    check(count == pieces.size() && count >= 1, "piece count");
    std::string joined = pieces[0];
    for (size_t i = 1; i < pieces.size(); ++i) joined += delimiter + pieces[i];
    check(joined == text, "pieces do not join to the text");
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t settings = data[0];
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> tokens;
    splitOnDelimiter(input, std::string(1, '\0'), tokens);
    for (const std::string& token : tokens) {
        checkSplit(token, "::");
        checkSplit(token, ":");
    }

    const MappingOrder order = (settings & 1) ? MappingOrder::SourceFirst : MappingOrder::TargetFirst;
    const std::string sourceSandbox = (settings & 2) ? "src" : "";
    const std::string destinationSandbox = (settings & 4) ? "dst" : "";
    kz::tidewheel::FileMappings map;
    try {
        parseFileMappings(map, tokens, order, sourceSandbox, destinationSandbox);
    } catch (const CommandLineError& error) {
        const std::string message = error.what();
        check(error.status() == 1, "status");
        check(startsWith(message, "No source specified: ") || message == "Empty token in mapping" ||
                  startsWith(message, "Invalid size in mapping: ") ||
                  startsWith(message, "Duplicate target in mapping: "),
              "unknown message");
        return 0;
    }
    check(map.size() <= tokens.size(), "more entries than tokens");
    for (const auto& [target, record] : map) {
        check(record.flags == 0 || record.flags == 4, "flags");
        check(record.size <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "size");
        check(record.access >= 0 && record.access <= 7, "access");
        check(sourceSandbox.empty() || startsWith(record.src, "src:"), "source prefix");
        check(destinationSandbox.empty() || startsWith(target.string(), "dst:"), "target prefix");
    }
    return 0;
}
