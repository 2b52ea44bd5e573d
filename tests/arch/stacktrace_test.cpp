// std::regex trips a false maybe-uninitialized warning inside libstdc++
// under the sanitizer flags (GCC 12); the pragma must precede every include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "arch/Debug.h"
#include "arch/StackTrace.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <bits/functexcept.h>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>
#include <vector>

// Named, exported functions whose names must show up in printed stacks.
// They live outside an anonymous namespace so that the dynamic symbol table
// (and so the symboliser) knows them.
extern "C" __attribute__((noinline)) int twExportedCFunction(int x) {
    return x + 1;
}
extern "C" __attribute__((noinline)) int twExportedCFunction2(int x) {
    return x + 2;
}

namespace twtest {

__attribute__((noinline)) int exportedCppFunction(int x) {
    return x * 3;
}

__attribute__((noinline)) void throwFromNamedSite() {
    throw std::runtime_error("named site");
}

__attribute__((noinline)) void throwFromThreadA(int i) {
    throw std::runtime_error("A" + std::to_string(i));
}

__attribute__((noinline)) void throwFromThreadB(int i) {
    throw std::logic_error("B" + std::to_string(i));
}

// Each index calls one libstdc++ throw helper in the same order as the table in
// EveryLibraryThrowFunctionIsWrapped, whose counter `which` walks both together, so reordering
// either side pairs a case with the wrong helper. Any other index falls to default and returns
// normally.
__attribute__((noinline)) void callLibraryThrow(int which) {
    switch (which) {
    case 0: std::__throw_bad_exception();
    case 1: std::__throw_bad_alloc();
    case 2: std::__throw_bad_cast();
    case 3: std::__throw_bad_typeid();
    case 4: std::__throw_logic_error("logic");
    case 5: std::__throw_domain_error("domain");
    case 6: std::__throw_invalid_argument("argument");
    case 7: std::__throw_length_error("length");
    case 8: std::__throw_out_of_range("range");
    case 9: std::__throw_runtime_error("runtime");
    case 10: std::__throw_range_error("range error");
    case 11: std::__throw_overflow_error("overflow");
    case 12: std::__throw_underflow_error("underflow");
    default: break;
    }
    asm volatile("");  // keeps this frame: no tail call
}

// firstFrame is passed straight to q7::stackTrace. With 0 the first line is stackTrace's own frame
// and the second is this function, which is what FrameZeroIsTheCaptureAndFirstFrameSkips checks.
__attribute__((noinline)) void captureHere(std::vector<std::string>& lines, int firstFrame) {
    q7::stackTrace(lines, nullptr, firstFrame);
    asm volatile("");  // keeps this frame: no tail call
}

} // namespace twtest

namespace {

namespace fs = boost::filesystem;
using tw::test::TempDir;

static __attribute__((noinline)) int hiddenFunction(int x) {
    return x - 1;
}

// Casts a function pointer to a data pointer, the form in which frame arrays and the replacement
// argument hold addresses.
void* address(int (*function)(int)) {
    return reinterpret_cast<void*>(function);
}

// What a capture holds: an address inside the function, past a call.
void* returnAddressIn(int (*function)(int)) {
    // One byte past the entry lies inside the body, as a real return address would. The expected
    // address text is built from this same value, so the test never depends on where the function
    // sits.
    return static_cast<char*>(address(function)) + 1;
}

// Builds the prefix every frame line must start with: "[0x", 16 zero-padded lowercase hex digits
// and "] ". For example 0x1234 gives "[0x0000000000001234] ", which is 21 characters plus the
// terminator and fits in 32.
std::string addressText(void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "[0x%016lx] ", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// Group 1 is the frame name (at least one character), then two spaces, then the module in
// parentheses (group 2, may be empty). Because `.+` is greedy, a name that itself contains "  ("
// still matches, split at the last such point.
const std::regex kFrameLine(R"(^\[0x[0-9a-f]{16}\] (.+)  \((.*)\)$)");

// Returns group 1. A line that does not match comes back as "<malformed: line>", so any name
// comparison fails and shows the whole line.
std::string frameName(const std::string& line) {
    std::smatch match;
    if (!std::regex_match(line, match, kFrameLine)) return "<malformed: " + line + ">";
    return match[1];
}

// The frame lines printed by printLastExceptionCallstack on this thread.
std::vector<std::string> printedCallstack() {
    // INFO output is captured while the last exception's stack is printed. The first text must be
    // the header, and each later text must be one frame line ending in a newline, which is
    // stripped here. Returns empty, after recording a failure, when nothing was printed.
    tw::test::DebugCapture capture(q7::Debug::INFO);
    q7::printLastExceptionCallstack();
    std::vector<std::string> texts = capture.texts();
    EXPECT_FALSE(texts.empty());
    if (texts.empty()) return {};
    EXPECT_EQ(texts[0], "Exception callstack:\n");
    std::vector<std::string> lines;
    for (size_t i = 1; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        lines.push_back(text.substr(0, text.size() - 1));
    }
    return lines;
}

// Searches only the name group of each line, so a module path containing the text never counts.
bool anyFrameNamed(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (frameName(line).find(part) != std::string::npos) return true;
    return false;
}

// The table shows the formatter's rules: listing starts at firstFrame, but a firstFrame at or past
// the count lists every frame. A replacement takes the first listed slot's address and name. A
// count of 0 lists nothing even with a replacement. For count 3, firstFrame 1 and a replacement,
// the output is the replacement and then frames[2].
TEST(FrameFormatter, ListsFramesFromTheFirstFrameWithTheReplacementFirst) {
    void* frames[3] = {returnAddressIn(&twExportedCFunction), returnAddressIn(&twtest::exportedCppFunction),
                       returnAddressIn(&hiddenFunction)};
    // The raw entry address, not one past it, so the expected address text for the replaced slot
    // is exactly this value.
    void* replacement = address(&twExportedCFunction2);
    struct Case {
        const char* what;
        int count;
        void* replacement;
        int firstFrame;
        std::vector<std::string> names;
        std::vector<void*> addresses;
    };
    const Case cases[] = {
        {"first frame past the count lists all", 3, nullptr, 4,
         {"twExportedCFunction", "twtest::exportedCppFunction(int)", "??"}, {frames[0], frames[1], frames[2]}},
        {"replacement stands at frame 0 then", 3, replacement, 4,
         {"twExportedCFunction2", "twtest::exportedCppFunction(int)", "??"}, {replacement, frames[1], frames[2]}},
        {"first frame inside the count", 3, replacement, 1, {"twExportedCFunction2", "??"}, {replacement, frames[2]}},
        {"first frame 0 without replacement", 2, nullptr, 0,
         {"twExportedCFunction", "twtest::exportedCppFunction(int)"}, {frames[0], frames[1]}},
        {"no frames", 0, replacement, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Pre-filled so the test proves the formatter appends after existing lines instead of
        // clearing them.
        std::vector<std::string> lines{"kept"};
        q7::formatStackFrames(frames, c.count, c.replacement, c.firstFrame, lines);
        ASSERT_EQ(lines.size(), c.names.size() + 1);
        EXPECT_EQ(lines[0], "kept");
        for (size_t i = 0; i < c.names.size(); ++i) {
            const std::string& line = lines[i + 1];
            EXPECT_TRUE(std::regex_match(line, kFrameLine)) << line;
            // rfind with position 0 is a starts-with check: 0 only when the address prefix opens
            // the line.
            EXPECT_EQ(line.rfind(addressText(c.addresses[i]), 0), 0u) << line;
            EXPECT_EQ(frameName(line), c.names[i]) << line;
            // An empty module group would print as "  ()", so every frame, the static one
            // included, must name its module.
            EXPECT_EQ(line.find("  ()"), std::string::npos) << "module missing: " << line;
        }
    }
    // The caller's array is left alone.
    EXPECT_EQ(frames[0], returnAddressIn(&twExportedCFunction));
}

TEST(StackTrace, FrameZeroIsTheCaptureAndFirstFrameSkips) {
    std::vector<std::string> all;
    // firstFrame 0 keeps q7::stackTrace's own frame as line zero.
    twtest::captureHere(all, 0);
    // At least stackTrace, captureHere and the test body must appear.
    ASSERT_GE(all.size(), 3u);
    std::string joined;
    for (const std::string& line : all) joined += line + "\n";
    SCOPED_TRACE(joined);
    // Only a prefix is checked because stackTrace's parameter list is not pinned down here.
    EXPECT_EQ(frameName(all[0]).rfind("q7::stackTrace(", 0), 0u) << all[0];
    // The full demangled signature, including libstdc++'s __cxx11 ABI namespace, shows that names
    // are demangled rather than printed raw.
    EXPECT_EQ(frameName(all[1]), "twtest::captureHere(std::vector<std::__cxx11::basic_string<char, "
                                 "std::char_traits<char>, std::allocator<char> >, "
                                 "std::allocator<std::__cxx11::basic_string<char, std::char_traits<char>, "
                                 "std::allocator<char> > > >&, int)");
    for (const std::string& line : all) EXPECT_TRUE(std::regex_match(line, kFrameLine)) << line;

    std::vector<std::string> skipped;
    twtest::captureHere(skipped, 1);
    // Skipping one frame must drop exactly one line and shift the rest up by one.
    ASSERT_EQ(skipped.size(), all.size() - 1);
    EXPECT_EQ(frameName(skipped[0]), frameName(all[1]));
}

// The stack is recorded when the exception is thrown and is still printable after the catch. Frame
// 0 is the throw wrapper, whose __wrap_ prefix follows the GNU linker's --wrap naming, and frame 1
// is the throwing function.
TEST(ThrowRecord, ThrowExpressionRecordsTheThrower) {
    try {
        twtest::throwFromNamedSite();
        FAIL() << "no throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "named site");
    }
    std::vector<std::string> lines = printedCallstack();
    // Wrapper, thrower and test body make three.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(frameName(lines[0]), "__wrap___cxa_throw");
    EXPECT_EQ(frameName(lines[1]), "twtest::throwFromNamedSite()");
}

TEST(ThrowRecord, EveryLibraryThrowFunctionIsWrapped) {
    struct Case {
        const char* mangled;
        const std::type_info& type;
        const char* what;  // null: the library's own text
    };
    // Each library throw helper must have its own wrapper, named __wrap_ plus the mangled helper
    // name, so the recorded stack starts at that wrapper.
    const Case cases[] = {
        {"_ZSt21__throw_bad_exceptionv", typeid(std::bad_exception), nullptr},
        {"_ZSt17__throw_bad_allocv", typeid(std::bad_alloc), nullptr},
        {"_ZSt16__throw_bad_castv", typeid(std::bad_cast), nullptr},
        {"_ZSt18__throw_bad_typeidv", typeid(std::bad_typeid), nullptr},
        {"_ZSt19__throw_logic_errorPKc", typeid(std::logic_error), "logic"},
        {"_ZSt20__throw_domain_errorPKc", typeid(std::domain_error), "domain"},
        {"_ZSt24__throw_invalid_argumentPKc", typeid(std::invalid_argument), "argument"},
        {"_ZSt20__throw_length_errorPKc", typeid(std::length_error), "length"},
        {"_ZSt20__throw_out_of_rangePKc", typeid(std::out_of_range), "range"},
        {"_ZSt21__throw_runtime_errorPKc", typeid(std::runtime_error), "runtime"},
        {"_ZSt19__throw_range_errorPKc", typeid(std::range_error), "range error"},
        {"_ZSt22__throw_overflow_errorPKc", typeid(std::overflow_error), "overflow"},
        {"_ZSt23__throw_underflow_errorPKc", typeid(std::underflow_error), "underflow"},
    };
    // Indexes callLibraryThrow's switch in table order and is advanced once per case.
    int which = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mangled);
        // A throw expression first, so that each case must replace the record.
        try {
            twtest::throwFromNamedSite();
        } catch (const std::exception&) {
        }
        try {
            twtest::callLibraryThrow(which);
            ADD_FAILURE() << "no throw";
        } catch (const std::exception& error) {
            // typeid on a polymorphic reference gives the dynamic type, so a derived or base type
            // fails the exact comparison.
            EXPECT_TRUE(typeid(error) == c.type) << typeid(error).name();
            // The four bad_* types carry a library-chosen what() text, so they have no expected
            // text.
            if (c.what) {
                EXPECT_STREQ(error.what(), c.what);
            }
        }
        ++which;
        std::vector<std::string> lines = printedCallstack();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(frameName(lines[0]), std::string("__wrap_") + c.mangled);
        EXPECT_EQ(frameName(lines[1]), "twtest::callLibraryThrow(int)");
        // The earlier throw from throwFromNamedSite must be replaced, not appended to.
        EXPECT_FALSE(anyFrameNamed(lines, "throwFromNamedSite"));
    }
}

// Each thread prints its own last throw, never a mixture with the other's.
thread_local std::string tPrinted;
// Appends every printed text to the calling thread's own thread_local buffer, so each thread sees
// only what it printed itself.
void collectPrinted(void*, q7::Debug::Channel, const char* text) {
    tPrinted += text;
}

// Both threads throw and print in a tight loop. A round counts as mixed when a thread's printout
// lacks its own thrower or names the other thread's.
TEST(ThrowRecord, ConcurrentThrowsNeverMix) {
    // The current settings are saved and restored after the joins, so later tests get their
    // original output routing.
    q7::Debug::Settings saved;
    q7::Debug::getConfiguration(&saved);
    q7::Debug::Settings settings = saved;
    settings.outputCallback = &collectPrinted;
    settings.outputContext = nullptr;
    // A null output file and the callback send all output to per-thread buffers, and the mask
    // limits it to INFO.
    settings.outputFile = nullptr;
    settings.channelMask = q7::Debug::INFO;
    q7::Debug::configure(settings);

    constexpr int kRounds = 200;
    auto run = [](bool first, int* mixed) {
        const char* own = first ? "twtest::throwFromThreadA" : "twtest::throwFromThreadB";
        const char* other = first ? "twtest::throwFromThreadB" : "twtest::throwFromThreadA";
        for (int i = 0; i < kRounds; ++i) {
            try {
                if (first)
                    twtest::throwFromThreadA(i);
                else
                    twtest::throwFromThreadB(i);
            } catch (const std::exception&) {
            }
            // Cleared before printing, so only this round's text is inspected.
            tPrinted.clear();
            q7::printLastExceptionCallstack();
            if (tPrinted.find(own) == std::string::npos || tPrinted.find(other) != std::string::npos)
                ++*mixed;
        }
    };
    int mixedA = 0;
    int mixedB = 0;
    // Each thread gets its own counter, so the counts need no synchronisation.
    std::thread a(run, true, &mixedA);
    std::thread b(run, false, &mixedB);
    a.join();
    b.join();
    q7::Debug::configure(saved);
    EXPECT_EQ(mixedA, 0);
    EXPECT_EQ(mixedB, 0);
}

// Entry i holds i*7 truncated to a byte. The cases show ", " after every entry except the last and
// a line break after each 16 entries, leaving ", " before the break. For 17 bytes: sixteen
// entries, ", \n", then 0x70 (16*7 = 112) and "\n". Zero bytes give just "\n".
TEST(HexDump, SixteenEntriesPerLine) {
    std::vector<unsigned char> bytes(40);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    struct Case {
        size_t size;
        const char* expected;
    };
    const Case cases[] = {
        {0, "\n"},
        {1, "0x00\n"},
        {16, "0x00, 0x07, 0x0e, 0x15, 0x1c, 0x23, 0x2a, 0x31, 0x38, 0x3f, 0x46, 0x4d, 0x54, 0x5b, 0x62, 0x69\n"},
        {17, "0x00, 0x07, 0x0e, 0x15, 0x1c, 0x23, 0x2a, 0x31, 0x38, 0x3f, 0x46, 0x4d, 0x54, 0x5b, 0x62, 0x69, \n"
             "0x70\n"},
        {33, "0x00, 0x07, 0x0e, 0x15, 0x1c, 0x23, 0x2a, 0x31, 0x38, 0x3f, 0x46, 0x4d, 0x54, 0x5b, 0x62, 0x69, \n"
             "0x70, 0x77, 0x7e, 0x85, 0x8c, 0x93, 0x9a, 0xa1, 0xa8, 0xaf, 0xb6, 0xbd, 0xc4, 0xcb, 0xd2, 0xd9, \n"
             "0xe0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(q7::debugPrintHex2String(bytes.data(), c.size), c.expected);
    }
}

TEST(HexDump, PrintersWriteToStandardOutput) {
    const unsigned char bytes[] = {0x00, 0xff, 0x7f, 0x10};
    // Run in a child so its standard output can be captured. debugPrintBytes writes the bytes as
    // bare lowercase hex pairs, and debugPrintHex uses the comma format above, here for the first
    // two bytes.
    tw::test::ChildResult result = tw::test::runInChild([&] {
        q7::debugPrintBytes(bytes, sizeof bytes);
        q7::debugPrintHex(bytes, 2);
        return 0;
    });
    ASSERT_TRUE(result.exited());
    EXPECT_EQ(result.output, "00ff7f10\n0x00, 0xff\n");
}

TEST(FileStatus, SummaryOfAFileAndErrorForAMissingOne) {
    tw::test::TempDir dir;
    // Mode 0640 on a regular file prints as octal 100640, the file-type bits plus the permissions.
    boost::filesystem::path path = dir.write("five", "12345", 0640);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);

    bool ok = false;
    std::string text = q7::fileStatusToString(path.string(), ok);
    EXPECT_TRUE(ok);
    const std::string stamp = R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d)";
    // The user and group fields expect the test to run as root. Each timestamp is six two-digit
    // fields.
    std::regex expected("inode: \\(" + std::to_string(status.st_ino) +
                        "\\), mode: 100640, user: root \\(0\\), group: root \\(0\\), size: \\(5\\), "
                        "last access: " + stamp + ", last modified: " + stamp + ", last status: " + stamp);
    EXPECT_TRUE(std::regex_match(text, expected)) << text;

    // Preset to true so that the failing call must set it to false.
    ok = true;
    text = q7::fileStatusToString((dir / "missing").string(), ok);
    EXPECT_FALSE(ok);
    // errno 2 is printed as a hex error code followed by the system's text.
    EXPECT_EQ(text, "errno: (Error code 0x2) No such file or directory");
}

TEST(ProcessStats, MemoryAndDescriptors) {
    q7::MemoryStats memory;
    ASSERT_TRUE(q7::getMemoryStats(&memory));
    long page = sysconf(_SC_PAGESIZE);
    EXPECT_GT(memory.residentBytes, 0u);
    // Resident memory is expected as whole pages, so it is a multiple of the page size.
    EXPECT_EQ(memory.residentBytes % static_cast<uint64_t>(page), 0u);
    EXPECT_GT(memory.peakResidentBytes, 0u);

    q7::FileStats before;
    ASSERT_TRUE(q7::getFileStats(&before));
    EXPECT_EQ(before.descriptorTableSize, static_cast<uint64_t>(getdtablesize()));
    int fds[3];
    // Three descriptors opened between the two snapshots and closed only after the second must
    // raise the open count by exactly 3.
    for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    q7::FileStats after;
    ASSERT_TRUE(q7::getFileStats(&after));
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(after.openDescriptors, before.openDescriptors + 3);
}

} // namespace

namespace {

// Splits on '\n' without an empty final element for a trailing newline: "a\nb\n" gives {"a","b"},
// "a\n\nb" gives {"a","","b"}, and "" gives {}.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(HostInfo, FiveLinesFromThisHost) {
    // The stale content must be replaced: left-over text would break the five-line count and the
    // "OS: " first line.
    std::string info = "left over";
    ASSERT_TRUE(q7::getHostInfo(&info));
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back(), '\n');
    std::vector<std::string> lines = splitLines(info);
    ASSERT_EQ(lines.size(), 5u) << info;

    // The OS line is the first line of /proc/version.
    std::string version = splitLines(tw::test::readFile("/proc/version"))[0];
    EXPECT_EQ(lines[0], "OS: " + version);
    EXPECT_EQ(lines[1], "Page Size: " + std::to_string(sysconf(_SC_PAGESIZE)));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Total Memory \(kB\): \d+ kB)"))) << lines[2];
    EXPECT_EQ(lines[3], "Max Open Files: " + std::to_string(getdtablesize()));
    // Processors is either empty or comma-separated "name (xN)" groups.
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(Processors: ([^,]+ \(x\d+\)(, [^,]+ \(x\d+\))*)?)")))
        << lines[4];
}

// The /proc sources are replaced inside a private mount namespace of a
// child, so the parsing can be shown on chosen contents and on none.
TEST(HostInfo, ParsesChosenSourcesAndFallsBackWithout) {
    TempDir dir;
    fs::path version = dir.write("version", "Linux version 9.9-test (builder)\nsecond line\n");
    // The decoy MemFree line, the extra ":" after MemTotal and a second MemTotal line check the
    // parsing: the expected value 123456 comes from the first MemTotal line.
    fs::path meminfo = dir.write("meminfo", "MemFree:  1 kB\nMemTotal:\t: 123456 kB\nMemTotal: 7 kB\n");
    // Three processors, two named Zeta, plus an extra "model name:Zeta CPU" line. The expected
    // "Alpha CPU (x1), Zeta CPU (x3)" shows that names are sorted and every model-name line is
    // counted, the extra one included.
    fs::path cpuinfo = dir.write("cpuinfo",
                                 "processor\t: 0\nmodel name\t: Zeta CPU\n\nprocessor\t: 1\nmodel name\t: Alpha CPU\n"
                                 "\nprocessor\t: 2\nmodel name\t: Zeta CPU\nmodel name:Zeta CPU\n");
    tw::test::ChildResult chosen = tw::test::runInChild([&] {
        // Each setup step returns its own code from 10 to 14, so a failure names the step. Making
        // / recursively private keeps the bind mounts from reaching the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0) return 10;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (mount(version.c_str(), "/proc/version", nullptr, MS_BIND, nullptr) != 0) return 12;
        if (mount(meminfo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) return 13;
        if (mount(cpuinfo.c_str(), "/proc/cpuinfo", nullptr, MS_BIND, nullptr) != 0) return 14;
        std::string info;
        q7::getHostInfo(&info);
        std::fputs(info.c_str(), stdout);
        return 0;
    });
    ASSERT_TRUE(chosen.exited()) << chosen.status;
    ASSERT_EQ(chosen.exitCode(), 0) << chosen.output;
    std::vector<std::string> lines = splitLines(chosen.output);
    ASSERT_EQ(lines.size(), 5u) << chosen.output;
    EXPECT_EQ(lines[0], "OS: Linux version 9.9-test (builder)");
    EXPECT_EQ(lines[2], "Total Memory (kB): 123456 kB");
    EXPECT_EQ(lines[4], "Processors: Alpha CPU (x1), Zeta CPU (x3)");

    tw::test::ChildResult none = tw::test::runInChild([&] {
        if (unshare(CLONE_NEWNS) != 0) return 10;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        // An empty tmpfs over /proc hides every source, so each field must fall back.
        if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 12;
        std::string info;
        q7::getHostInfo(&info);
        std::fputs(info.c_str(), stdout);
        return 0;
    });
    ASSERT_TRUE(none.exited()) << none.status;
    ASSERT_EQ(none.exitCode(), 0) << none.output;
    lines = splitLines(none.output);
    ASSERT_EQ(lines.size(), 5u) << none.output;
    // The fallbacks still keep five lines: "Unknown Linux", "Unknown" memory and an empty
    // processor list.
    EXPECT_EQ(lines[0], "OS: Unknown Linux");
    EXPECT_EQ(lines[2], "Total Memory (kB): Unknown");
    EXPECT_EQ(lines[4], "Processors: ");
}

} // namespace
