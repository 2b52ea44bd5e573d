// Glob patterns and texts: the matcher must give 0 or 1, never crash, and
// agree with plain full backtracking wherever that finishes within its step
// budget. The input is the pattern, a NUL byte, then the text.
#include "server/manifest/wildmatch.h"

#include "tests/support/WildmatchReference.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string pattern = input.substr(0, split);
    std::string text = split == std::string::npos ? std::string() : input.substr(split + 1);
    text = text.substr(0, text.find('\0'));

    const int result = wildmatch(pattern.c_str(), text.c_str(), 0);
    if (result != 0 && result != 1) std::abort();

    tw::test::WildmatchReference reference(200000);
    const int expected = reference.match(pattern, text);
    if (expected >= 0 && expected != result) {
        std::fprintf(stderr, "pattern '%s' text '%s': %d, full backtracking %d\n", pattern.c_str(),
                     text.c_str(), result, expected);
        std::abort();
    }
    return 0;
}
