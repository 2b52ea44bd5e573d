// std::regex trips a false maybe-uninitialized warning inside libstdc++
// under the sanitizer flags (GCC 12); the pragma must precede every include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "arch/CrashLog.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;
using tw::test::TempDir;

// The throwaway users go into a private copy of /etc (see EtcSandbox),
// entered before any test can start a thread; why it failed, if it did.
std::string sEtcSkipReason;
// Global gtest environments are set up once, before the first test runs, so the sandbox is entered
// while the process has no other threads. An empty reason means success; tests read it through
// REQUIRE_PRIVATE_ETC or ThrowawayUser.
class PrivateEtc : public ::testing::Environment {
public:
    void SetUp() override { sEtcSkipReason = EtcSandbox::setUp(); }
};
// Registers the environment during static initialization. gtest takes ownership of it, and the
// pointer is kept only so the call can stand at namespace scope.
const auto* const sPrivateEtc = ::testing::AddGlobalTestEnvironment(new PrivateEtc);

// As root a failed set-up is a failure, not a skip.
#define REQUIRE_PRIVATE_ETC()                                                     \
    do {                                                                          \
        if (!sEtcSkipReason.empty() && geteuid() == 0) FAIL() << sEtcSkipReason;  \
        if (!sEtcSkipReason.empty()) GTEST_SKIP() << sEtcSkipReason;              \
    } while (0)

// Holds the raw waitpid status and both captured streams. The two helpers decode the status, so a
// normal exit and a death by signal are never taken for each other.
struct CrashRun {
    int status = 0;
    std::string out;
    std::string err;
    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

// Starts the crash program with only descriptors 0-2 open (stdin from
// /dev/null, stdout and stderr captured apart), optionally under another
// real and effective user through setpriv, and reaps it.
CrashRun runCrasher(const std::vector<std::string>& args, int uid = -1, int gid = -1) {
    // When a uid is given, setpriv comes first and then runs the crasher. The gid is only used
    // together with the uid.
    std::vector<std::string> argv;
    if (uid >= 0) {
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                "--clear-groups"};
    }
    argv.push_back(tw::test::testProgram("crasher"));
    argv.insert(argv.end(), args.begin(), args.end());
    // The raw pointers point into argv's own buffers, so argv must stay alive and unchanged until
    // execv.
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC closes the original pipe ends at exec. Copies made by dup2 do not carry the flag,
    // so descriptors 1 and 2 survive into the crasher.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // In the child, /dev/null becomes stdin. close_range then shuts every descriptor from 3
        // upward, including the pipe originals and /dev/null's own descriptor, so the crasher
        // starts with 0-2 only.
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        syscall(SYS_close_range, 3u, ~0u, 0u);
#if defined(__SANITIZE_THREAD__)
        // The report writer allocates while it symbolises the stack, by
        // design (a watchdog alarm bounds a hang); do not let the thread
        // sanitizer's signal-safety report mix into the captured output.
        setenv("TSAN_OPTIONS", "report_signal_unsafe=0", 1);
#endif
        // execv returns only on failure. _exit(127), the shell's code for a command that could not
        // run, leaves the forked copy without running exit handlers or flushing buffers inherited
        // from the test process.
        execv(raw[0], raw.data());
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    CrashRun run;
    // Both pipes are drained together so neither can fill up and block the crasher. One 60-second
    // deadline covers the whole run, not each poll.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open > 0) {
        // The remaining time is recomputed on every pass. Once it runs out, the child is killed
        // and the loop stops; the waitpid below then reaps it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "crash program did not finish";
            break;
        }
        // An interrupted poll just goes round again. Any other poll error abandons reading, and
        // the descriptors still open are closed below.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A finished pipe is set to -1, which poll ignores and reports with no events.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            // A hang-up with no data left makes read return 0. That, like an error (-1), closes
            // the pipe and counts it as done.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    // Blocks until the child ends. After a timeout, SIGKILL makes this return promptly.
    waitpid(pid, &run.status, 0);
    return run;
}

// Returns the text after the first occurrence of the heading. If the heading is missing it returns
// an empty string, so callers then find no lines.
std::string afterHeading(const std::string& report, const std::string& heading) {
    size_t at = report.find(heading);
    return at == std::string::npos ? std::string() : report.substr(at + heading.size());
}

// The report's frame lines, up to the end of the stack section.
std::vector<std::string> stackLines(const std::string& report) {
    // The section runs to the TTY heading if there is one, otherwise to the end. Every line must
    // end in a line feed: "a\nb\n" yields {"a","b"}, while a trailing "c" with no line feed is
    // reported and dropped.
    std::string stack = afterHeading(report, "\nStack trace:\n");
    size_t tty = stack.find("\nTTY (last TTY_LINES lines):\n");
    if (tty != std::string::npos) stack.resize(tty);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < stack.size()) {
        size_t end = stack.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "stack line without line end: " << stack.substr(start);
            break;
        }
        lines.push_back(stack.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A frame line is a bracketed address of exactly 16 lowercase hex digits, a space, some text, two
// spaces, then a parenthesised part that ends the line.
const std::regex kFrameLine(R"(^\[0x[0-9a-f]{16}\] .+  \(.*\)$)");
// Matches the file-name time stamp form, year-month-day_hour-minute-second with hyphens, as used
// in report file names and callback output.
const char kStampPattern[] = R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)";

// The buffer is zero-filled and one byte is held back, so the result stays terminated even if
// gethostname truncates the name.
std::string hostName() {
    char buffer[256] = {};
    gethostname(buffer, sizeof buffer - 1);
    return buffer;
}

// With --stream the report is appended to that file and nothing reaches stdout or stderr. The
// process still dies by the fault's own signal.
TEST(CrashReport, LayoutOfAReportOnAStream) {
    TempDir dir;
    fs::path log = dir.write("server.log", "an earlier log line\n");
    CrashRun run = runCrasher({"--app", "tidewheel", "--description", "Version: 2.9.5\nRevision: 7", "--stream",
                               log.string(), "--stream-note", "buffered line\n", "--last-error", "disk full",
                               "--tty", "first output\n", "--tty", "second output\n", "segv"});
    EXPECT_TRUE(run.killedBy(SIGSEGV)) << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    std::string file = tw::test::readFile(log);
    // Appended, after what the program had left in the stream's buffer.
    const std::string earlier = "an earlier log line\nbuffered line\n";
    // rfind with position 0 can only match at the start, so this is a prefix check.
    ASSERT_EQ(file.rfind(earlier, 0), 0u) << file;
    std::string report = file.substr(earlier.size());

    const std::string program = tw::test::testProgram("crasher");
    // Each argument is followed by a space and arguments holding white space are quoted, hence the
    // space before the line feed. The user line is fixed to root, and the description text is
    // copied in as it stands.
    std::string header =
        "Pell Harbor Exception Log\n\n"
        "Application: tidewheel\n"
        "Version: 2.9.5\nRevision: 7\n"
        "Command Line: " + program + " --app tidewheel --description \"Version: 2.9.5\nRevision: 7\" --stream " +
        log.string() + " --stream-note \"buffered line\n\" --last-error \"disk full\" --tty \"first output\n\" --tty \"second output\n\" segv \n"
        "\n"
        "User: root\n"
        "Host: " + hostName() + "\n";
    ASSERT_EQ(report.substr(0, header.size()), header);
    std::string rest = report.substr(header.size());
    // The date uses the log stamp form (two-digit month, day and year). At least one frame line
    // must come before the TTY heading, and the two TTY entries follow in the order they were
    // added.
    std::regex tail(R"(Date & time: \d\d-\d\d-\d\d \d\d:\d\d:\d\d
Signal caught: segmentation fault
Last error: disk full
Address of crashLog_initialize: 0x[0-9a-f]+

Stack trace:
(\[0x[0-9a-f]{16}\] [^\n]+\n)+
TTY \(last TTY_LINES lines\):
first output
second output
)");
    EXPECT_TRUE(std::regex_match(rest, tail)) << rest;

    // The faulting function stands first: the crash machinery's own frames
    // are left out.
    std::vector<std::string> frames = stackLines(report);
    ASSERT_FALSE(frames.empty());
    ASSERT_GE(frames.size(), 2u);
    // The two spaces before the parenthesis match the frame layout in kFrameLine.
    EXPECT_NE(frames[0].find("] crasherSegv  ("), std::string::npos) << frames[0];
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer calls handlers through a frame of its own, so the
    // fixed skip leaves the signal return and the faulting frame once more.
    ASSERT_GE(frames.size(), 4u);
    EXPECT_NE(frames[3].find("] main  ("), std::string::npos) << frames[3];
#else
    EXPECT_NE(frames[1].find("] main  ("), std::string::npos) << frames[1];
#endif
    for (const std::string& frame : frames) EXPECT_TRUE(std::regex_match(frame, kFrameLine)) << frame;
}

// Each case names the fault argument, the expected signal, the text after "Signal caught:" and,
// optionally, the first frame to expect.
TEST(CrashReport, EachCrashKindIsNamedAndEndsTheProcessItsWay) {
    struct Case {
        const char* fault;
        int signal;        // 0: exits with status 255
        const char* name;
        const char* firstFrame;  // the faulting function, when it is ours
    };
    const Case cases[] = {
        {"segv", SIGSEGV, "segmentation fault", "crasherSegv"},
        {"abort", 0, "abort", nullptr},
        {"trap", SIGILL, "illegal instruction", "crasherTrap"},
        {"bus", SIGBUS, "bus error", "crasherBus"},
    };
    // Each case uses its own directory and log. --pre and --post make the crasher print both
    // callbacks to stderr; the post callback shows alreadyReported=0 and the report's time stamp.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        fs::path log = dir / "log";
        CrashRun run = runCrasher({"--stream", log.string(), "--pre", "--post", c.fault});
        if (c.signal) {
            EXPECT_TRUE(run.killedBy(c.signal)) << run.status;
        } else {
            EXPECT_TRUE(run.exitedWith(255)) << run.status;
        }
        EXPECT_EQ(run.out, "");
        // regex_match needs the whole of stderr to be exactly these two lines, in this order.
        std::regex callbacks(std::string("pre-crash\npost-crash alreadyReported=0 timeStamp=") + kStampPattern + "\n");
        EXPECT_TRUE(std::regex_match(run.err, callbacks)) << run.err;

        std::string report = tw::test::readFile(log);
        EXPECT_EQ(report.rfind("Pell Harbor Exception Log\n\nApplication: crasher\n", 0), 0u) << report;
        EXPECT_NE(report.find(std::string("\nSignal caught: ") + c.name + "\n"), std::string::npos) << report;
        // Nothing was added to the TTY ring: the report ends with the stack.
        EXPECT_EQ(report.find("TTY"), std::string::npos);
        std::vector<std::string> frames = stackLines(report);
        ASSERT_FALSE(frames.empty()) << report;
        if (c.firstFrame) {
            EXPECT_NE(frames[0].find(std::string("] ") + c.firstFrame + "  ("), std::string::npos) << frames[0];
        }
    }
}

// --catch-debug feeds debug output into the TTY ring instead of stdout. The assertion text appears
// both under "Last error" and in the ring, followed by the abort line, and the process exits with
// 255 as a plain abort does.
TEST(CrashReport, FatalAssertionShowsUnderLastError) {
    TempDir dir;
    fs::path log = dir / "log";
    CrashRun run = runCrasher({"--stream", log.string(), "--catch-debug", "assert"});
    EXPECT_TRUE(run.exitedWith(255)) << run.status;
    EXPECT_EQ(run.out, "");  // debug output went to the TTY ring only

    std::string report = tw::test::readFile(log);
    std::regex lastError(R"(\nSignal caught: abort\nLast error: ASSERTION FAILED \(crasher\.cpp, line \d+\): )"
                         R"(answer == 42\. the answer was 41\n\nAddress of crashLog_initialize: 0x)");
    EXPECT_TRUE(std::regex_search(report, lastError)) << report;
    std::string tty = afterHeading(report, "\nTTY (last TTY_LINES lines):\n");
    EXPECT_NE(tty.find("ASSERTION FAILED (crasher.cpp"), std::string::npos) << report;
    EXPECT_NE(tty.find("Debug: Aborting due to error\n"), std::string::npos) << report;
}

// A simulated crash writes a full report with the signal shown as "user abort" and the last error
// replaced. It then returns to the caller, so the callbacks run, "returned" is printed and the
// exit status is 0.
TEST(CrashReport, SimulatedCrashReportsAndReturns) {
    TempDir dir;
    fs::path log = dir / "log";
    CrashRun run = runCrasher({"--stream", log.string(), "--last-error", "replaced", "--pre", "--post", "simulate"});
    EXPECT_TRUE(run.exitedWith(0)) << run.status;
    std::regex err(std::string("pre-crash\npost-crash alreadyReported=0 timeStamp=") + kStampPattern + "\nreturned\n");
    EXPECT_TRUE(std::regex_match(run.err, err)) << run.err;
    std::string report = tw::test::readFile(log);
    EXPECT_NE(report.find("\nSignal caught: user abort\nLast error: Simulated crash\n"), std::string::npos) << report;
    EXPECT_FALSE(stackLines(report).empty());
}

// The bus-error callback stands in for the file mapper: it long-jumps out of
// faults taken while errno holds -1. Two bus errors in a row only work when
// the jump restored the signal mask; a segmentation fault is guarded too.
// The final fault, with an ordinary errno, is a crash again.
TEST(CrashReport, GuardedFaultsGoToTheBusErrorCallback) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer overwrites errno before it calls a signal handler, so the "
                    "guard's marker cannot be seen";
#endif
    TempDir dir;
    fs::path log = dir / "log";
    // The crasher prints how many guarded faults were caught. The following unguarded fault kills
    // it with SIGBUS.
    CrashRun run = runCrasher({"--stream", log.string(), "guarded"});
    EXPECT_EQ(run.out, "caught 3 of 3, callback ran 3 times\n");
    EXPECT_TRUE(run.killedBy(SIGBUS)) << run.status;
    std::string report = tw::test::readFile(log);
    EXPECT_EQ(report.rfind("Pell Harbor Exception Log\n", 0), 0u);
    // Searching from position 1 skips the first heading, so any hit would mean a second report.
    EXPECT_EQ(report.find("Pell Harbor", 1), std::string::npos) << "one report only";
    EXPECT_NE(report.find("\nSignal caught: bus error\n"), std::string::npos);
}

// A throwaway user with a home directory of its own. The account lives in
// the private copy of /etc, so it goes with the process however the test
// ends; the crash program, started from here, sees the same copy.
class ThrowawayUser {
public:
    // Leaves ok() false when the sandbox is unavailable or chown fails. The name, built from the
    // pid and a per-process counter, stays unique across users created in one process.
    ThrowawayUser() {
        if (!sEtcSkipReason.empty()) return;
        static std::atomic<int> counter{0};
        mName = "twcr" + std::to_string(getpid()) + "x" + std::to_string(counter++);
        mBase = std::make_unique<TempDir>();
        ::chmod(mBase->path().c_str(), 0755);
        mHome = mBase->path() / "home";
        EtcSandbox::AccountOptions options;
        options.home = mHome.string();
        const EtcSandbox::Account account = EtcSandbox::addUser(mName, "unused-Pw", options);
        ::mkdir(mHome.c_str(), 0700);
        if (::chown(mHome.c_str(), account.uid, account.gid) != 0) return;
        mUid = static_cast<int>(account.uid);
        mGid = static_cast<int>(account.gid);
    }
    // True only once chown has succeeded, the last step of construction.
    bool ok() const { return mUid >= 0; }
    const std::string& name() const { return mName; }
    int uid() const { return mUid; }
    int gid() const { return mGid; }
    const fs::path& home() const { return mHome; }

private:
    std::string mName;
    // Held by pointer so that a constructor returning early, without a sandbox, creates no
    // directory.
    std::unique_ptr<TempDir> mBase;
    fs::path mHome;
    int mUid = -1;
    int mGid = -1;
};

// Without --stream, the report goes to a file in a dot directory named after --app, under the home
// from the passwd entry. The file's path is announced on stdout.
TEST(CrashReportFile, WrittenPrivatelyUnderTheHomeDirectory) {
    REQUIRE_PRIVATE_ETC();
    ThrowawayUser user;
    ASSERT_TRUE(user.ok());
    CrashRun run = runCrasher({"--app", "tidewheel", "segv"}, user.uid(), user.gid());
    EXPECT_TRUE(run.killedBy(SIGSEGV)) << run.status;
    EXPECT_EQ(run.err, "");

    fs::path directory = user.home() / ".tidewheel";
    std::smatch match;
    // The file name is the app name, an underscore, the time stamp and ".txt"; the group captures
    // it to find the file.
    std::regex logged("Crash logged to " + directory.string() + "/(tidewheel_" + kStampPattern + "\\.txt)\n");
    ASSERT_TRUE(std::regex_match(run.out, match, logged)) << run.out;
    fs::path file = directory / match[1].str();

    struct stat status {};
    ASSERT_EQ(::stat(directory.c_str(), &status), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so the check also
    // proves they are clear.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(static_cast<int>(status.st_uid), user.uid());
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<int>(status.st_uid), user.uid());

    std::string report = tw::test::readFile(file);
    EXPECT_EQ(report.rfind("Pell Harbor Exception Log\n\nApplication: tidewheel\n", 0), 0u) << report;
    EXPECT_NE(report.find("\nUser: " + user.name() + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nSignal caught: segmentation fault\n"), std::string::npos);
}

// With --job, the file name gets "__" and the job name. A second crash for the same job writes no
// file; it sends the report to stderr and tells the post callback alreadyReported=1.
TEST(CrashReportFile, OneReportPerJobThenStandardError) {
    REQUIRE_PRIVATE_ETC();
    ThrowawayUser user;
    ASSERT_TRUE(user.ok());
    std::vector<std::string> args = {"--app", "tidewheel", "--job", "job42", "--post", "abort"};

    CrashRun first = runCrasher(args, user.uid(), user.gid());
    EXPECT_TRUE(first.exitedWith(255)) << first.status;
    fs::path directory = user.home() / ".tidewheel";
    std::smatch match;
    std::regex logged("Crash logged to " + directory.string() + "/(tidewheel_" + kStampPattern + "__job42\\.txt)\n");
    ASSERT_TRUE(std::regex_match(first.out, match, logged)) << first.out;
    EXPECT_NE(first.err.find("post-crash alreadyReported=0 "), std::string::npos) << first.err;
    EXPECT_EQ(tw::test::readFile(directory / match[1].str()).rfind("Pell Harbor Exception Log\n", 0), 0u);

    CrashRun second = runCrasher(args, user.uid(), user.gid());
    EXPECT_TRUE(second.exitedWith(255)) << second.status;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err.rfind("Pell Harbor Exception Log\n\nApplication: tidewheel\n", 0), 0u) << second.err;
    EXPECT_NE(second.err.find("post-crash alreadyReported=1 "), std::string::npos) << second.err;
    // Counts every entry in the directory, so exactly one file proves the second run added nothing
    // there.
    int files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

// Searches upward from 61000 for a uid with no passwd entry. Crashing under it leaves the user
// line empty and sends the report to stderr.
TEST(CrashReportFile, WithoutAPasswordEntryTheReportGoesToStandardError) {
    int uid = 61000;
    while (getpwuid(static_cast<uid_t>(uid))) ++uid;
    CrashRun run = runCrasher({"--app", "tidewheel", "segv"}, uid, uid);
    EXPECT_TRUE(run.killedBy(SIGSEGV)) << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("Pell Harbor Exception Log\n\nApplication: tidewheel\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\nUser: \nHost: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("] crasherSegv  ("), std::string::npos) << run.err;
}

// Each argument is followed by a space. Arguments holding a space, tab or line feed are quoted; an
// empty one adds only its space, which gives the double space at the end of the third case. No
// arguments give an empty string.
TEST(CrashLogState, CommandLineQuotesArgumentsWithWhiteSpace) {
    struct Case {
        std::vector<const char*> args;
        const char* expected;
    };
    const Case cases[] = {
        {{"tidewheel", "server", "/srv/my files"}, "tidewheel server \"/srv/my files\" "},
        {{}, ""},
        {{"a\tb", "c\nd", ""}, "\"a\tb\" \"c\nd\"  "},
    };
    for (const Case& c : cases) {
        q7::crashLog_setCommandLine(static_cast<int>(c.args.size()), const_cast<const char**>(c.args.data()));
        EXPECT_EQ(q7::crashLog_getCommandLine(), c.expected);
    }
}

TEST(CrashLogState, TtyRingKeepsTheLastHundredLines) {
    tw::test::ChildResult result = tw::test::runInChild([] {
        if (!q7::crashLog_TTYstring().empty()) return 1;
        for (int i = 1; i <= 101; ++i) q7::crashLog_addTTY(("line " + std::to_string(i) + "\n").c_str());
        std::string expected;
        for (int i = 2; i <= 101; ++i) expected += "line " + std::to_string(i) + "\n";
        if (q7::crashLog_TTYstring() != expected) return 2;

        // Writers on several threads while a reader takes snapshots: every
        // snapshot holds whole lines, never more than a hundred.
        std::atomic<bool> bad{false};
        std::vector<std::thread> writers;
        // Four writers add 8000 lines in all through the debug-output callback. That is far more
        // than a hundred, so no "line" entry should survive to the final snapshot.
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < 2000; ++i) {
                    q7::Debug::Channel channel = q7::Debug::INFO;
                    q7::crashLog_catchDebugOutput(nullptr, channel,
                                                  ("thread " + std::to_string(t) + "\n").c_str());
                }
            });
        }
        for (int i = 0; i < 200; ++i) {
            std::string text = q7::crashLog_TTYstring();
            size_t lines = 0;
            for (char c : text) lines += c == '\n';
            // A snapshot fails if it holds more than a hundred lines or ends partway through a
            // line.
            if (lines > 100 || (!text.empty() && text.back() != '\n')) bad = true;
        }
        for (std::thread& writer : writers) writer.join();
        std::string final = q7::crashLog_TTYstring();
        if (bad || final.find("line") != std::string::npos) return 3;
        return 0;
    });
    EXPECT_TRUE(result.exited()) << result.status << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

// Counts calls made by the terminate callback installed below; it is read inside the child only.
int gTerminateCalls = 0;
void countTerminate() {
    ++gTerminateCalls;
}
void otherTerminate() {}

// Passing a null new action makes sigaction only report the current handler.
sighandler_t currentHandler(int signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler;
}

// Setting a callback returns the one it replaces and routes SIGTERM, SIGINT and SIGHUP to it;
// raise delivers each before returning, so the count is 3 at once. Removing it restores SIG_DFL on
// all three. A removal with nothing installed returns null and leaves SIG_IGN in place.
TEST(CrashLogState, TerminateEventInstallsAndRestoresHandlers) {
    tw::test::ChildResult result = tw::test::runInChild([] {
        if (q7::crashLog_setTerminateEvent(&countTerminate) != nullptr) return 1;
        raise(SIGTERM);
        raise(SIGINT);
        raise(SIGHUP);
        if (gTerminateCalls != 3) return 2;
        if (q7::crashLog_setTerminateEvent(&otherTerminate) != &countTerminate) return 3;
        if (q7::crashLog_setTerminateEvent(nullptr) != &otherTerminate) return 4;
        for (int signal : {SIGINT, SIGHUP, SIGTERM})
            if (currentHandler(signal) != SIG_DFL) return 5;
        // A second removal leaves whatever handling is in place.
        std::signal(SIGTERM, SIG_IGN);
        if (q7::crashLog_setTerminateEvent(nullptr) != nullptr) return 6;
        if (currentHandler(SIGTERM) != SIG_IGN) return 7;
        return 0;
    });
    EXPECT_TRUE(result.exited()) << result.status << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

// After initialization, all four crash signals must use siginfo handlers with SA_RESTART and
// without an alternate stack. Shutdown must put back SIG_DFL on all four.
TEST(CrashLogState, InitializeInstallsAndShutdownRestoresCrashHandlers) {
    tw::test::ChildResult result = tw::test::runInChild([] {
        q7::crashLog_initialize("tidewheel");
        for (int signal : {SIGABRT, SIGSEGV, SIGILL, SIGBUS}) {
            struct sigaction action {};
            sigaction(signal, nullptr, &action);
            if (!(action.sa_flags & SA_SIGINFO) || !(action.sa_flags & SA_RESTART) || (action.sa_flags & SA_ONSTACK))
                return 1;
        }
        q7::crashLog_shutdown();
        for (int signal : {SIGABRT, SIGSEGV, SIGILL, SIGBUS})
            if (currentHandler(signal) != SIG_DFL) return 2;
        return 0;
    });
    EXPECT_TRUE(result.exited()) << result.status << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

} // namespace
