/*
 * Tests Process, which starts a child from a shell command line, an argument vector or a function,
 * with optional pipes to its standard streams. It also tests the helpers that quote, escape, trim,
 * sanitize and read text. The exit code is 0x80000000 before any start and 0x80000001 while a
 * child is held. Once the child ends, it is the exit status read as a signed byte, or 0x80000002
 * after a signal or a lost child. Tests that change process-wide state, such as descriptors,
 * SIGCHLD, mounts, limits or atexit, run through runInChild and report by exit code and output.
 */
#include "arch/Process.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using q7::Process;
using tw::test::runInChild;
using tw::test::testProgram;

// Reads until fread returns 0, at end of file or on error, so on a pipe it returns only after
// every writer has closed its end.
std::string readAll(FILE* file) {
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

// The printer's output split at its NUL separators.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // A trailing part without a NUL is kept, and a final NUL adds no empty part.
    if (start < text.size()) parts.push_back(text.substr(start));
    return parts;
}

struct LogLines {
    std::vector<std::string> lines;
    // A static callback for setLogCallback; the context is the LogLines object passed in attach.
    static void callback(void* context, const char* text) {
        static_cast<LogLines*>(context)->lines.push_back(text);
    }
    void attach(Process& process) { process.setLogCallback(&LogLines::callback, this); }
};

// True when some child of this process has ended and waits to be reaped
// (the child itself is left for the caller).
bool zombieChildExists() {
    siginfo_t info{};
    // With WNOHANG, waitid returns 0 and leaves si_pid at 0 when children exist but none has
    // ended. That is why info starts zeroed and si_pid is tested as well.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

bool noChildLeft() {
    siginfo_t info{};
    // ECHILD means this process has no children at all, neither running nor ended and unreaped.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

TEST(ProcessText, QuoteAndEscape) {
    struct Case {
        std::string in, quoted, escaped;
    };
    const Case cases[] = {
        {"", "", ""},
        {"a b", "'a b'", "a b"},
        {"it's", "'it'\\''s'", "it\\'s"},
        {"say \"hi\"", "'say \"hi\"'", "say \\\"hi\\\""},
        {"back\\slash", "'back\\slash'", "back\\\\slash"},
        {"''", "''\\'''\\'''", "\\'\\'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(q7::quoteCommandLineArg(c.in), c.quoted) << c.in;
        EXPECT_EQ(q7::commandLineEscape(c.in), c.escaped) << c.in;
    }
}

// Every argument must reach the started program unchanged through a real
// /bin/sh, whatever shell syntax it holds.
TEST(ProcessText, QuotedArgumentsSurviveTheShell) {
    tw::test::TempDir dir;
    const boost::filesystem::path pwned = dir / "pwned";
    // Each argument holds something the shell would otherwise act on: expansion, command
    // substitution, a newline, a glob, an option-like word, or an attempt to close the quote and
    // run touch, which must create no file.
    const std::vector<std::string> args = {
        "a b",   "it's", "say \"hi\"", "back\\slash", "$HOME", "`id`", "line\nend",
        "';touch " + pwned.string() + "'", "tab\there", "*", "-n", "\\'\"",
    };
    std::string commandLine = q7::quoteCommandLineArg(testProgram("argvprinter"));
    for (const auto& arg : args) commandLine += " " + q7::quoteCommandLineArg(arg);

    Process process;
    ASSERT_TRUE(process.start(commandLine.c_str(), Process::Flag_StdOut, {}));
    std::string output = readAll(process.getStream(Process::Stream_StdOut));
    process.waitForCompletion();
    EXPECT_EQ(process.getExitCode(), 0);
    EXPECT_EQ(splitNul(output), args);
    EXPECT_FALSE(boost::filesystem::exists(pwned));
}

// An empty argument quotes to nothing: the program sees one argument fewer.
TEST(ProcessText, EmptyArgumentLeavesOnlyItsBlank) {
    std::string commandLine = q7::quoteCommandLineArg(testProgram("argvprinter")) + " " +
                              q7::quoteCommandLineArg("x") + " " + q7::quoteCommandLineArg("") + " " +
                              q7::quoteCommandLineArg("y");
    Process process;
    ASSERT_TRUE(process.start(commandLine.c_str(), Process::Flag_StdOut, {}));
    std::string output = readAll(process.getStream(Process::Stream_StdOut));
    process.waitForCompletion();
    // The empty argument adds only a blank, so the shell sees two blanks in a row and passes no
    // argument for it.
    EXPECT_EQ(splitNul(output), (std::vector<std::string>{"x", "y"}));
}

TEST(ProcessText, TrimAndSanitize) {
    struct TrimCase {
        std::string in, out;
    };
    // Only trailing blanks, tabs and line ends are cut. Leading ones stay, and an all-blank string
    // becomes empty.
    for (const TrimCase& c : {TrimCase{"  \n", ""}, TrimCase{"a b \t\r\n", "a b"}, TrimCase{"", ""},
                              TrimCase{" keep", " keep"}}) {
        std::string buffer = c.in;
        q7::trimTrailingWhiteSpaceInplace(buffer.data());
        EXPECT_EQ(std::string(buffer.c_str()), c.out) << c.in;
    }
    // A null pointer is accepted and ignored.
    q7::trimTrailingWhiteSpaceInplace(nullptr);

    struct SanitizeCase {
        std::string in, out;
    };
    // Outside quotes every control character becomes a space. Inside single or double quotes, tabs
    // and newlines stay, but other control characters such as \x01 and \x7f still become spaces. A
    // quote left open keeps its newline.
    const SanitizeCase cases[] = {
        {"a\tb\nc", "a b c"},
        {"'a\tb\x01'\x02", "'a\tb '"
                           " "},
        {"\"x\ny\" 'q\"\x7f'", "\"x\ny\" 'q\" '"},
        {"'open\x01\n", "'open \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(q7::sanitizeUnquotedCharacters(c.in), c.out) << c.in;
}

TEST(ProcessText, ReadStringFromPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const char text[] = "first line\nabcdefghij\nlast";
    ASSERT_EQ(::write(fds[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    ::close(fds[1]);
    FILE* stream = ::fdopen(fds[0], "r");
    ASSERT_NE(stream, nullptr);

    // An 8-byte buffer takes at most 7 characters per call, and a read stops after a newline,
    // which it keeps. So "first line\n" comes back as "first l", then "ine\n".
    char buffer[8];
    std::vector<std::string> lines;
    while (q7::readStringFromPipe(buffer, sizeof buffer, stream)) lines.push_back(buffer);
    std::fclose(stream);
    // At most size - 1 characters per read; line ends kept.
    EXPECT_EQ(lines, (std::vector<std::string>{"first l", "ine\n", "abcdefg", "hij\n", "last"}));
}

TEST(Process, NewObjectHoldsNothing) {
    Process process;
    EXPECT_FALSE(process.hasStarted());
    // On a never-started object, waits and forced termination do nothing, requestTermination
    // returns false and every stream is null.
    EXPECT_EQ(process.getExitCode(), static_cast<int>(0x80000000u));
    EXPECT_FALSE(process.isRunning());
    EXPECT_FALSE(process.requestTermination());
    process.waitForCompletion();
    process.waitForCompletion(100);
    process.forceTerminate();
    EXPECT_EQ(process.getExitCode(), static_cast<int>(0x80000000u));
    for (int s = 0; s < Process::Stream_MAX; ++s) EXPECT_EQ(process.getStream(Process::Stream(s)), nullptr);
}

TEST(Process, ExitCodes) {
    struct Case {
        const char* commandLine;
        int exitCode;
    };
    // Statuses are read as a signed byte: 0 to 127 stay as they are, 128 becomes -128 and 255
    // becomes -1. Death by KILL or TERM gives 0x80000002.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 127", 127},
        {"exit 128", -128},
        {"exit 255", -1},
        {"kill -9 $$", static_cast<int>(0x80000002u)},
        {"kill -TERM $$", static_cast<int>(0x80000002u)},
    };
    for (const auto& c : cases) {
        Process process;
        ASSERT_TRUE(process.start(c.commandLine, 0, {})) << c.commandLine;
        EXPECT_TRUE(process.hasStarted());
        // A child that has started but has not been waited for reports 0x80000001.
        EXPECT_EQ(process.getExitCode(), static_cast<int>(0x80000001u));
        process.waitForCompletion();
        EXPECT_EQ(process.getExitCode(), c.exitCode) << c.commandLine;
        // hasStarted turns false once the wait has collected the child.
        EXPECT_FALSE(process.hasStarted());
    }
}

TEST(Process, ReturningFunctionExitsWithZero) {
    Process process;
    // A function that returns normally gives exit code 0.
    ASSERT_TRUE(process.start([](void*) {}, nullptr, 0, {}));
    process.waitForCompletion();
    EXPECT_EQ(process.getExitCode(), 0);
}

TEST(Process, FunctionGetsContextAndStreams) {
    Process process;
    static const char kText[] = "from the function";
    ASSERT_TRUE(process.start(
        [](void* context) { std::fputs(static_cast<const char*>(context), stdout); },
        const_cast<char*>(kText), Process::Flag_StdOut, {}));
    EXPECT_EQ(readAll(process.getStream(Process::Stream_StdOut)), kText);
    process.waitForCompletion();
    EXPECT_EQ(process.getExitCode(), 0);
}

TEST(Process, MissingProgramFailsInTheChild) {
    Process process;
    // With an argument vector, the exec fails after the fork, so start succeeds. The child writes
    // the failure to its stderr and exits with -1, the same code exit 255 gives.
    ASSERT_TRUE(process.start(std::vector<std::string>{"/no/such"}, Process::Flag_StdErr, {}));
    EXPECT_EQ(readAll(process.getStream(Process::Stream_StdErr)), "Failed launch /no/such");
    process.waitForCompletion();
    EXPECT_EQ(process.getExitCode(), -1);
}

// The shell itself cannot be run: a non-executable file is mounted over it
// in a private mount namespace of a forked child.
TEST(Process, MissingShellFailsInTheChild) {
    tw::test::TempDir dir;
    boost::filesystem::path fake = dir.write("notashell", "", 0644);
    // 77 marks a skip when namespaces or mounts are not permitted, and is distinct from the
    // failure codes 1 to 3.
    constexpr int kSkip = 77;
    auto result = runInChild([&]() -> int {
        if (::unshare(CLONE_NEWNS) != 0) return kSkip;
        // Mounts are made private first, so the bind mount over /bin/sh stays inside this
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkip;
        if (::mount(fake.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) != 0) return kSkip;
        Process process;
        if (!process.start("exit 0", Process::Flag_StdErr, {})) return 1;
        std::string text = readAll(process.getStream(Process::Stream_StdErr));
        process.waitForCompletion();
        // Command lines run through sh, so the failure text names 'sh' in quotes.
        if (text != "Failed launch 'sh'") return 2;
        return process.getExitCode() == -1 ? 0 : 3;
    });
    if (result.exited() && result.exitCode() == kSkip) GTEST_SKIP() << "no mount namespace here";
    ASSERT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

TEST(Process, PipesToAllThreeStreams) {
    Process process;
    ASSERT_TRUE(process.start(std::vector<std::string>{testProgram("argvprinter"), "--stdin", "arg"},
                              Process::Flag_StdIn | Process::Flag_StdOut | Process::Flag_StdErr, {}));
    FILE* input = process.getStream(Process::Stream_StdIn);
    ASSERT_NE(input, nullptr);
    std::fputs("one line\n", input);
    // Closing stdin sends end of file, which the printer needs before it prints and exits.
    // getStream then returns null for the closed stream.
    process.closeStream(Process::Stream_StdIn);
    EXPECT_EQ(process.getStream(Process::Stream_StdIn), nullptr);
    // 21 bytes: "arg", NUL, "<stdin>", NUL and the line read from input. The explicit length keeps
    // the NULs in the expected string.
    EXPECT_EQ(readAll(process.getStream(Process::Stream_StdOut)), std::string("arg\0<stdin>\0one line\n", 21));
    EXPECT_EQ(readAll(process.getStream(Process::Stream_StdErr)), "");
    process.waitForCompletion();
    EXPECT_EQ(process.getExitCode(), 0);
    // After waitForCompletion every stream reads as null.
    for (int s = 0; s < Process::Stream_MAX; ++s) EXPECT_EQ(process.getStream(Process::Stream(s)), nullptr);

    // The same object starts again after the wait, and only the requested stream is piped.
    ASSERT_TRUE(process.start("echo err >&2", Process::Flag_StdErr, {}));
    EXPECT_EQ(process.getStream(Process::Stream_StdOut), nullptr);
    EXPECT_EQ(readAll(process.getStream(Process::Stream_StdErr)), "err\n");
    process.waitForCompletion();
}

// A parent whose own standard input is closed gets a pipe end on descriptor
// 0; the child must still see it as an inheritable standard input.
TEST(Process, PipeEndAlreadyOnItsStandardDescriptor) {
    auto result = runInChild([]() -> int {
        ::close(0);
        Process process;
        if (!process.start(std::vector<std::string>{testProgram("argvprinter"), "--stdin"},
                           Process::Flag_StdIn | Process::Flag_StdOut, {}))
            return 1;
        std::fputs("abc", process.getStream(Process::Stream_StdIn));
        process.closeStream(Process::Stream_StdIn);
        std::string output = readAll(process.getStream(Process::Stream_StdOut));
        process.waitForCompletion();
        return output == std::string("<stdin>\0abc", 11) && process.getExitCode() == 0 ? 0 : 2;
    });
    ASSERT_TRUE(result.exited());
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

TEST(Process, KeepSetDecidesWhichDescriptorsSurvive) {
    int keptPipe[2];
    // Both pipe ends start close-on-exec, so the kept descriptors can survive into the child only
    // if start clears that flag there.
    ASSERT_EQ(::pipe2(keptPipe, O_CLOEXEC), 0);
    // Not close-on-exec and not kept: the child must close it itself.
    int inheritable = ::dup(keptPipe[0]);
    ASSERT_GE(inheritable, 0);
    // Kept, far above the others, with gaps on both sides.
    int high = ::fcntl(keptPipe[1], F_DUPFD_CLOEXEC, 300);
    ASSERT_GE(high, 300);

    // The shell exits 1 if a kept descriptor is missing, 2 if the inheritable dup leaked and 3 if
    // the unkept close-on-exec end is present. $$ is the shell's own id, so /proc shows the
    // child's descriptor table.
    std::string commandLine = "for fd in " + std::to_string(keptPipe[0]) + " " + std::to_string(high) +
                              "; do test -e /proc/$$/fd/$fd || exit 1; done; test -e /proc/$$/fd/" +
                              std::to_string(inheritable) + " && exit 2; test -e /proc/$$/fd/" +
                              std::to_string(keptPipe[1]) + " && exit 3; exit 0";
    Process process;
    ASSERT_TRUE(process.start(commandLine.c_str(), 0, {keptPipe[0], high}));
    process.waitForCompletion();
    EXPECT_EQ(process.getExitCode(), 0);

    // Our own descriptors are unchanged (still close-on-exec).
    EXPECT_EQ(::fcntl(keptPipe[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    for (int fd : {keptPipe[0], keptPipe[1], inheritable, high}) ::close(fd);
}

TEST(Process, StartWhileHeldIsRefused) {
    Process process;
    LogLines log;
    log.attach(process);
    ASSERT_TRUE(process.start("cat >/dev/null", Process::Flag_StdIn, {}));
    // Both start forms are refused while a child is held, and each refusal logs the same line.
    EXPECT_FALSE(process.start("exit 5", 0, {}));
    EXPECT_FALSE(process.start([](void*) {}, nullptr, 0, {}));
    EXPECT_EQ(log.lines, (std::vector<std::string>(2, "ERROR: Cannot start new process since a process is still running.")));
    EXPECT_TRUE(process.isRunning());
    EXPECT_NE(process.getStream(Process::Stream_StdIn), nullptr);
    process.closeStream(Process::Stream_StdIn);
    process.waitForCompletion();
    // cat exits 0 once its stdin reaches end of file.
    EXPECT_EQ(process.getExitCode(), 0);
    // Startable again once the first child has ended.
    ASSERT_TRUE(process.start("exit 5", 0, {}));
    process.waitForCompletion();
    EXPECT_EQ(process.getExitCode(), 5);
}

TEST(Process, TimedWaitsAndIsRunning) {
    Process process;
    ASSERT_TRUE(process.start("cat >/dev/null; exit 4", Process::Flag_StdIn, {}));
    // Timed waits on a child still blocked on stdin return without collecting it, so the code
    // stays 0x80000001.
    process.waitForCompletion(0);
    EXPECT_TRUE(process.hasStarted());
    process.waitForCompletion(1200);
    EXPECT_TRUE(process.hasStarted());
    EXPECT_EQ(process.getExitCode(), static_cast<int>(0x80000001u));

    process.closeStream(Process::Stream_StdIn);
    // isRunning reports the end once and records it.
    ASSERT_TRUE(tw::test::waitFor([&] { return !process.isRunning(); }));
    EXPECT_EQ(process.getExitCode(), 4);
    EXPECT_FALSE(process.hasStarted());
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(process.getExitCode(), 4);

    ASSERT_TRUE(process.start("exit 6", 0, {}));
    process.waitForCompletion(30000);
    EXPECT_EQ(process.getExitCode(), 6);
}

TEST(Process, RequestTermination) {
    Process process;
    ASSERT_TRUE(process.start("cat >/dev/null", Process::Flag_StdIn, {}));
    // The request ends cat by a signal, giving 0x80000002. A second request fails because no child
    // is held any more.
    EXPECT_TRUE(process.requestTermination());
    process.waitForCompletion();
    EXPECT_EQ(process.getExitCode(), static_cast<int>(0x80000002u));
    EXPECT_FALSE(process.requestTermination());
}

TEST(Process, ForceTerminateEscalatesToKill) {
    Process process;
    ASSERT_TRUE(process.start(std::vector<std::string>{testProgram("termtrapper")}, Process::Flag_StdOut, {}));
    char line[16] = {};
    // Reading "ready" first ensures the child is up before termination begins.
    ASSERT_TRUE(q7::readStringFromPipe(line, sizeof line, process.getStream(Process::Stream_StdOut)));
    ASSERT_STREQ(line, "ready\n");
    process.forceTerminate();
    EXPECT_EQ(process.getExitCode(), static_cast<int>(0x80000002u));
    EXPECT_FALSE(process.hasStarted());
    // No child remains, so forceTerminate also reaped the one it killed.
    EXPECT_TRUE(noChildLeft());
}

TEST(Process, ForceTerminateOfAnEndedChildKeepsItsStatus) {
    Process process;
    ASSERT_TRUE(process.start("exit 7", 0, {}));
    // Waiting for the zombie ensures forceTerminate meets a child that has already ended, so its
    // real status 7 stays instead of the signal value.
    ASSERT_TRUE(tw::test::waitFor(zombieChildExists));
    process.forceTerminate();
    EXPECT_EQ(process.getExitCode(), 7);
}

// With SIGCHLD ignored the kernel reaps the child itself: the wait fails,
// is logged, and the child is recorded as ended without being signalled
// (its id may already belong to another process).
TEST(Process, ChildReapedElsewhere) {
    auto result = runInChild([]() -> int {
        std::signal(SIGCHLD, SIG_IGN);
        Process process;
        LogLines log;
        log.attach(process);
        if (!process.start("exit 3", 0, {})) return 1;
        process.waitForCompletion();
        for (const auto& line : log.lines) std::printf("%s\n", line.c_str());
        if (process.hasStarted()) return 2;
        // A child that cannot be queried is recorded as 0x80000002, since its real status is lost.
        return process.getExitCode() == static_cast<int>(0x80000002u) ? 0 : 3;
    });
    ASSERT_TRUE(result.exited());
    EXPECT_EQ(result.exitCode(), 0) << result.output;
    // Exactly one log line, the failed query, is expected.
    EXPECT_EQ(result.output, "ERROR: Failed to query child process: (Error code 0xa) No child processes\n");
}

TEST(Process, DestructionStopsARunningChild) {
    {
        Process process;
        ASSERT_TRUE(process.start("cat >/dev/null", Process::Flag_StdIn, {}));
    }
    // The destructor must end and reap the child, because an unreaped child would still count
    // here.
    EXPECT_TRUE(noChildLeft());
}

// The child ends with _exit: the parent's atexit handlers do not run in it,
// and stdio text the parent had buffered is written once, not once more by
// the child's copy of the buffer.
TEST(Process, FunctionChildLeavesParentExitStateAlone) {
    auto result = runInChild([]() -> int {
        std::atexit([] {
            // Uses write rather than stdio, so this text would appear whatever state the stdio
            // buffers are in.
            if (::write(1, "atexit ran\n", 11) < 0) std::abort();
        });
        static char buffer[4096];
        // Full buffering keeps the parent's line unwritten at the fork, the case in which a copied
        // buffer could be written twice.
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        std::fputs("buffered by the parent\n", stdout);
        Process process;
        if (!process.start([](void*) { std::fputs("written by the child\n", stdout); }, nullptr, 0, {}))
            return 1;
        process.waitForCompletion();
        return process.getExitCode();
    });
    ASSERT_TRUE(result.exited());
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(result.output, "buffered by the parent\nwritten by the child\n");
}

TEST(Process, FailedPipeCreationIsLoggedAndLeaksNothing) {
    auto result = runInChild([]() -> int {
        // A 64-descriptor limit plus opening /dev/null until it fails fills the descriptor table.
        rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
        std::vector<int> fds;
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds.push_back(fd);
        }
        // Room for exactly one pipe: the second of three fails.
        ::close(fds.back());
        fds.pop_back();
        ::close(fds.back());
        fds.pop_back();

        Process process;
        LogLines log;
        log.attach(process);
        if (process.start("exit 0", Process::Flag_StdIn | Process::Flag_StdOut, {})) return 2;
        if (process.hasStarted()) return 3;
        std::printf("%s\n", log.lines.empty() ? "" : log.lines.front().c_str());
        // The first pipe was closed again: both descriptors are free.
        int a = ::open("/dev/null", O_RDONLY), b = ::open("/dev/null", O_RDONLY);
        // Two opens succeed only if both descriptors of the first pipe were closed after the
        // second pipe failed.
        return a >= 0 && b >= 0 ? 0 : 4;
    });
    ASSERT_TRUE(result.exited());
    EXPECT_EQ(result.exitCode(), 0) << result.output;
    EXPECT_EQ(result.output, "ERROR: Failed to create pipe: (Error code 0x18) Too many open files\n");
}

TEST(Process, StreamIndexOutOfRangeIsFatal) {
    auto result = runInChild([]() -> int {
        Process process;
        // Stream_MAX is one past the last stream. The range check aborts, as the SIGABRT and the
        // checked message show.
        process.getStream(Process::Stream_MAX);
        return 0;
    });
    ASSERT_TRUE(result.signalled());
    EXPECT_EQ(result.signal(), SIGABRT);
    EXPECT_NE(result.output.find("s < Stream_MAX"), std::string::npos) << result.output;
}

} // namespace
