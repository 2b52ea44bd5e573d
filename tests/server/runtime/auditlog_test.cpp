#include "server/runtime/auditlog.h"

#include "arch/CrashLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kz::AuditLog;

using tw::test::threadNames;

int countThreadsNamed(const std::string& name) {
    auto names = threadNames();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

class AuditLogTest : public ::testing::Test {
protected:
    void TearDown() override { kz::audit::term(); }

    FILE* openFile(const std::string& name) {
        FILE* stream = std::fopen((mDir / name).c_str(), "a");
        EXPECT_NE(stream, nullptr);
        return stream;
    }
    std::string read(const std::string& name) { return tw::test::readFile(mDir / name); }

    tw::test::TempDir mDir;
};

TEST_F(AuditLogTest, ExitLineIsTheTwentyCharacterText) {
    EXPECT_STREQ(kz::kAuditLogExitLine, "===exit audit log===");
    EXPECT_EQ(std::strlen(kz::kAuditLogExitLine), 20u);
}

TEST_F(AuditLogTest, LinesAreWrittenInOrderExactlyAsPosted) {
    kz::audit::post("before init is lost\n");
    kz::audit::init(openFile("log"));
    ASSERT_NE(AuditLog::get(), nullptr);
    EXPECT_TRUE(tw::test::waitFor([] { return countThreadsNamed("audit log") == 1; }));

    const std::string withNul("x\0hidden", 8);
    for (const std::string& line : {std::string("a"), std::string("b\n"), std::string(),
                                    std::string("c\r\n"), withNul,
                                    std::string(kz::kAuditLogExitLine) + "\n", std::string(".")}) {
        kz::audit::post(line);
    }
    kz::audit::term();
    EXPECT_EQ(AuditLog::get(), nullptr);
    kz::audit::post("after term is lost\n");

    // No line end is added; fputs stops at a NUL; a line that merely
    // contains the exit text is an ordinary line.
    EXPECT_EQ(read("log"), "ab\nc\r\nx===exit audit log===\n.");
    EXPECT_TRUE(tw::test::waitFor([] { return countThreadsNamed("audit log") == 0; }));
}

TEST_F(AuditLogTest, StopWritesTheQueueOnceAndLaterPostsAreNeverWritten) {
    kz::audit::init(openFile("log"));
    kz::audit::post("one\n");
    kz::audit::post("two\n");
    EXPECT_TRUE(AuditLog::flush());
    EXPECT_FALSE(AuditLog::get()->isRunning());
    EXPECT_EQ(read("log"), "one\ntwo\n");

    EXPECT_FALSE(AuditLog::flush()); // does not block either
    kz::audit::post("after stop\n");
    kz::audit::stop(); // the crash path finds nothing to do
    kz::audit::term(); // discards the late line without blocking
    EXPECT_EQ(read("log"), "one\ntwo\n");
}

TEST_F(AuditLogTest, PostedExitLineEndsTheWriter) {
    AuditLog log(openFile("log"));
    log.post("kept\n");
    log.post(kz::kAuditLogExitLine);
    log.post("never written\n");
    // stop's own exit line goes behind "never written", so that line shows up
    // unless the posted exit line already ended the writer.
    EXPECT_TRUE(log.stop());
    EXPECT_FALSE(log.isRunning());
    EXPECT_EQ(read("log"), "kept\n");
}

TEST_F(AuditLogTest, NullStreamDropsLines) {
    AuditLog log(nullptr);
    log.post("nowhere\n");
    EXPECT_TRUE(log.stop());
}

// The old writer is blocked on a pipe nobody reads yet, so the lines behind
// it are provably pending when the output moves. All of them must reach the
// old stream, which is then closed; none reach the new one.
TEST_F(AuditLogTest, MovingTheOutputDrainsPendingLinesIntoTheOldStream) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    FILE* old = fdopen(fds[1], "w");
    ASSERT_NE(old, nullptr);
    kz::audit::init(old);

    std::string expected(256 * 1024, 'x');
    expected += "\n";
    kz::audit::post(expected); // far more than the pipe holds
    for (int i = 0; i < 200; ++i) {
        std::string line = "pending " + std::to_string(i) + "\n";
        kz::audit::post(line);
        expected += line;
    }

    std::atomic<bool> moved{false};
    std::thread mover([&] {
        kz::audit::init(openFile("new"));
        moved = true;
        kz::audit::post("after the move\n");
    });

    std::string got;
    bool eof = false;
    while (!eof) {
        pollfd p{fds[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1) << "the old stream was never closed";
        char buffer[65536];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        if (n == 0) eof = true; else got.append(buffer, static_cast<size_t>(n));
    }
    mover.join();
    ::close(fds[0]);
    EXPECT_TRUE(moved.load());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    kz::audit::term();
    EXPECT_EQ(read("new"), "after the move\n");
}

TEST_F(AuditLogTest, StandardStreamsAreNeverClosed) {
    auto result = tw::test::runInChild([] {
        kz::audit::init(stdout);
        kz::audit::post("to stdout\n");
        kz::audit::init(stderr);
        kz::audit::post("to stderr\n");
        kz::audit::term();
        if (fcntl(1, F_GETFD) < 0 || fcntl(2, F_GETFD) < 0) return 1;
        std::fputs("still open\n", stdout);
        return 0;
    });
    EXPECT_TRUE(result.exited());
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(result.output, "to stdout\nto stderr\nstill open\n");
}

// Posters never touch a writer being destroyed; every line a writer wrote is
// whole, and each thread's lines keep their order across the switches.
TEST_F(AuditLogTest, PostersRaceRepeatedInitAndTerm) {
    constexpr int kThreads = 8;
    std::atomic<bool> done{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t, &done] {
            for (long i = 0; !done.load(std::memory_order_relaxed); ++i)
                kz::audit::post("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
        });
    }
    std::vector<std::string> files;
    for (int round = 0; round < 60; ++round) {
        files.push_back("log" + std::to_string(round));
        kz::audit::init(openFile(files.back()));
        if (round % 3 == 0) kz::audit::term(); // also switch through "no writer"
    }
    done = true;
    for (auto& poster : posters) poster.join();
    kz::audit::term();

    std::vector<long> last(kThreads, -1);
    size_t lines = 0;
    for (const std::string& name : files) {
        std::istringstream in(read(name));
        std::string line;
        while (std::getline(in, line)) {
            int t = -1;
            long i = -1;
            char tail = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "t%d %ld%c", &t, &i, &tail), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_GT(i, last[static_cast<size_t>(t)]) << line;
            last[static_cast<size_t>(t)] = i;
            ++lines;
        }
    }
    EXPECT_GT(lines, 0u);
}

TEST_F(AuditLogTest, BoundedStopClaimsTheStopAndAnOrdinaryStopStillJoins) {
    AuditLog log(openFile("log"));
    log.post("a\n");
    EXPECT_TRUE(log.stopBeforeCrash(1000, 10000));
    EXPECT_EQ(read("log"), "a\n");
    EXPECT_FALSE(log.stopBeforeCrash(1000, 10000));
    EXPECT_FALSE(log.stop()); // lost the claim, but joins the thread
    EXPECT_FALSE(log.isRunning());
}

// A stream that keeps what it is given and holds every write until the
// gate opens, so that lines are provably still queued when a test starts to
// wait for them. A write of "drain" asks for a drain from the writer thread
// itself and records what it answered.
struct HeldStream {
    static std::mutex sMutex;
    static std::condition_variable sGateCondition;
    static bool sGateOpen;
    static std::string sText;

    static void reset() {
        std::lock_guard<std::mutex> lock(sMutex);
        sGateOpen = false;
        sText.clear();
    }
    static void open() {
        {
            std::lock_guard<std::mutex> lock(sMutex);
            sGateOpen = true;
        }
        sGateCondition.notify_all();
    }
    static std::string text() {
        std::lock_guard<std::mutex> lock(sMutex);
        return sText;
    }
    static ssize_t write(void*, const char* buffer, size_t size) {
        std::string piece(buffer, size);
        if (piece == "drain") piece = kz::audit::drain(60000) ? "[drained]" : "[refused]";
        std::unique_lock<std::mutex> lock(sMutex);
        sGateCondition.wait(lock, [] { return sGateOpen; });
        sText += piece;
        return static_cast<ssize_t>(size);
    }
    static FILE* make() {
        reset();
        cookie_io_functions_t functions{};
        functions.write = write;
        return fopencookie(nullptr, "w", functions);
    }
};
std::mutex HeldStream::sMutex;
std::condition_variable HeldStream::sGateCondition;
bool HeldStream::sGateOpen = false;
std::string HeldStream::sText;

// A drain ends only after every line posted before it is on the stream,
// from this thread and from threads joined before it.
TEST_F(AuditLogTest, DrainReturnsOnceEveryEarlierLineIsWritten) {
    kz::audit::init(HeldStream::make());
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        kz::audit::post(line);
        expected += line;
    }
    std::thread other([] { kz::audit::post("from another thread\n"); });
    other.join();
    expected += "from another thread\n";

    std::thread opener([] { HeldStream::open(); });
    EXPECT_TRUE(kz::audit::drain(60000));
    EXPECT_EQ(HeldStream::text(), expected);
    opener.join();

    // Nothing pending: at once, again and again.
    EXPECT_TRUE(kz::audit::drain(60000));
    kz::audit::post("more\n");
    EXPECT_TRUE(kz::audit::drain(60000));
    EXPECT_EQ(HeldStream::text(), expected + "more\n");
}

// Where the lines can never come, a drain gives up instead of waiting out
// its time (the waits below are far longer than the test may run).
TEST_F(AuditLogTest, DrainDoesNotWaitForLinesThatCannotCome) {
    {
        SCOPED_TRACE("no writer: nothing is pending");
        kz::audit::post("dropped\n");
        EXPECT_TRUE(kz::audit::drain(60000));
    }
    {
        SCOPED_TRACE("the writer ended at an exit line before the drained lines");
        AuditLog log(openFile("exit"));
        log.post("kept\n");
        log.post(kz::kAuditLogExitLine);
        log.post("never written\n");
        EXPECT_FALSE(log.drain(60000));
        log.stop();
        EXPECT_EQ(read("exit"), "kept\n");
    }
    {
        SCOPED_TRACE("the writer was stopped");
        kz::audit::init(openFile("stopped"));
        EXPECT_TRUE(AuditLog::flush());
        kz::audit::post("after the stop\n");
        EXPECT_FALSE(kz::audit::drain(60000));
        kz::audit::term();
    }
    {
        SCOPED_TRACE("asked on the writer thread, which would wait for itself");
        kz::audit::init(HeldStream::make());
        HeldStream::open();
        kz::audit::post("a\n");
        kz::audit::post("drain");
        kz::audit::post("b\n");
        EXPECT_TRUE(kz::audit::drain(60000));
        EXPECT_EQ(HeldStream::text(), "a\n[refused]b\n");
        kz::audit::term();
    }
    {
        SCOPED_TRACE("a stream that does not drain: the wait is bounded");
        kz::audit::init(HeldStream::make());
        kz::audit::post("held\n");
        EXPECT_FALSE(kz::audit::drain(50));
        HeldStream::open();
        kz::audit::term();
        EXPECT_EQ(HeldStream::text(), "held\n");
    }
}

// ---- The pre-crash stop, in children that really crash ----

// Set before each child forks; read by the signal handler and the stream.
int gReportFd = -1;
std::atomic<bool> gGateOpen{false};
std::atomic<bool> gOpenGateOnCrash{false};

void crashHandler(int signal) {
    if (gOpenGateOnCrash.load()) gGateOpen.store(true);
    kz::audit::stop();
    static const char kReport[] = "CRASH REPORT\n";
    ssize_t ignored = ::write(gReportFd, kReport, sizeof kReport - 1);
    (void)ignored;
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void installCrashHandler() {
    struct sigaction action {};
    action.sa_handler = crashHandler;
    sigaction(SIGSEGV, &action, nullptr);
}

// A stream whose writes wait until the gate opens and crash on "boom".
ssize_t gatedWrite(void*, const char* buffer, size_t size) {
    if (size >= 4 && std::memcmp(buffer, "boom", 4) == 0) ::raise(SIGSEGV);
    while (!gGateOpen.load()) sched_yield();
    size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(gReportFd, buffer + written, size - written);
        if (n <= 0) return -1;
        written += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

FILE* gatedStream() {
    cookie_io_functions_t functions{};
    functions.write = gatedWrite;
    return fopencookie(nullptr, "w", functions);
}

class PreCrashStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        gReportFd = ::open((mDir / "out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(gReportFd, 0);
        gGateOpen = false;
        gOpenGateOnCrash = false;
    }
    void TearDown() override { ::close(gReportFd); }

    // The child must die by the signal it raised; a child still alive after
    // 30 s is killed (SIGKILL) and fails here.
    void expectCrashed(const tw::test::ChildResult& result) {
        ASSERT_TRUE(result.signalled()) << result.output;
        EXPECT_EQ(result.signal(), SIGSEGV) << "child hung or died otherwise: " << result.output;
    }
    std::string out() { return tw::test::readFile(mDir / "out"); }

    tw::test::TempDir mDir;
};

TEST_F(PreCrashStopTest, CrashOnAnotherThreadWritesQueuedLinesFirst) {
    gOpenGateOnCrash = true;
    auto result = tw::test::runInChild([] {
        installCrashHandler();
        kz::audit::init(gatedStream());
        for (int i = 0; i < 100; ++i) kz::audit::post("line " + std::to_string(i) + "\n");
        std::thread crasher([] { ::raise(SIGSEGV); });
        crasher.join();
        return 0;
    });
    expectCrashed(result);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(out(), expected + "CRASH REPORT\n");
}

TEST_F(PreCrashStopTest, CrashOnTheWriterThreadDoesNotHang) {
    gGateOpen = true;
    auto result = tw::test::runInChild([] {
        installCrashHandler();
        kz::audit::init(gatedStream());
        kz::audit::post("written\n");
        kz::audit::post("boom\n");
        kz::audit::post("lost\n");
        for (;;) pause(); // the writer crashes the process
        return 0;
    });
    expectCrashed(result);
    EXPECT_EQ(out(), "written\nCRASH REPORT\n");
}

TEST_F(PreCrashStopTest, CrashWhileHoldingTheQueueMutexDoesNotHang) {
    gGateOpen = true;
    auto result = tw::test::runInChild([] {
        installCrashHandler();
        kz::audit::init(gatedStream());
        kz::AuditLog::get()->queue().mutex().lock();
        ::raise(SIGSEGV);
        return 0;
    });
    expectCrashed(result);
    EXPECT_EQ(out(), "CRASH REPORT\n");
}

// A stream that never drains (standard output into a pipe nobody reads):
// the crash report is delayed by the bounded wait only.
TEST_F(PreCrashStopTest, CrashWithAStreamThatNeverDrainsDoesNotHang) {
    auto result = tw::test::runInChild([] {
        installCrashHandler();
        kz::audit::init(gatedStream());
        kz::audit::post("stuck\n");
        kz::audit::post("behind\n");
        ::raise(SIGSEGV);
        return 0;
    });
    expectCrashed(result);
    EXPECT_EQ(out(), "CRASH REPORT\n");
}

// The way main wires it: the crash log's pre-crash callback stops the
// writer, so the report follows every line queued before the crash.
TEST_F(PreCrashStopTest, CrashReportFollowsTheQueuedLines) {
    auto result = tw::test::runInChild([] {
        q7::crashLog_initialize("tidewheel");
        q7::crashLog_setFileHandle(fdopen(dup(gReportFd), "a"));
        q7::crashLog_setPreCrashCallback(
            [](void*) {
                gGateOpen.store(true);
                kz::audit::stop();
            },
            nullptr);
        kz::audit::init(gatedStream());
        for (int i = 0; i < 50; ++i) kz::audit::post("queued " + std::to_string(i) + "\n");
        std::thread crasher([] { ::raise(SIGSEGV); });
        crasher.join();
        return 0;
    });
    expectCrashed(result);
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += "queued " + std::to_string(i) + "\n";
    const std::string written = out();
    ASSERT_EQ(written.substr(0, expected.size()), expected) << written;
    EXPECT_NE(written.find("Signal caught: segmentation fault", expected.size()), std::string::npos)
        << written;
}

} // namespace
