/*
 * Tests the log writer and its sink. kz::audit::init gives the writer a FILE stream, and
 * kz::logCallback turns each message into a stamped banner with a level label, the thread's prefix
 * and the text. kz::audit::term ends the writer so the file can be read back. The fixture saves
 * the debug configuration and starts a writer on a fresh file, then restores and ends both. Actors
 * runs each step on a chosen thread, one at a time, so per-thread ERROR collapsing and prefixes
 * are checked in a fixed order. The other tests cover level masks, setters, standard-error writes,
 * assertions at level zero and prefix scopes.
 */
#include "server/runtime/logoutput.h"

#include "arch/LogPrefix.h"
#include "server/runtime/auditlog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Channel = q7::Debug::Channel;
// Short names for the debug channels, so the case tables below read as level names.
constexpr Channel AUDIT = q7::Debug::AUDIT;
constexpr Channel INFO = q7::Debug::INFO;
constexpr Channel WARNING = q7::Debug::WARNING;
constexpr Channel ERROR = q7::Debug::ERROR;
constexpr Channel INFO_DEBUG = q7::Debug::INFO_DEBUG;
constexpr Channel ERROR_DEBUG = q7::Debug::ERROR_DEBUG;
constexpr Channel FATAL = q7::Debug::FATAL;

// Threads that each run one step at a time when told, so a sequence across
// threads is deterministic and every thread starts with fresh thread-local
// state.
class Actors {
public:
    // Each Slot sits behind a unique_ptr, so the raw pointer a thread captures stays valid. The
    // threads start only after every slot exists.
    explicit Actors(int count) : mSlots(static_cast<size_t>(count)) {
        for (auto& slot : mSlots) slot = std::make_unique<Slot>();
        for (auto& slot : mSlots) mThreads.emplace_back([s = slot.get()] { s->loop(); });
    }
    // Posting an empty function sets quit, so each loop returns. The joins must happen here,
    // because destroying a joinable std::thread terminates the program.
    ~Actors() {
        for (auto& slot : mSlots) slot->post(nullptr);
        for (auto& thread : mThreads) thread.join();
    }
    // Blocks until the task has run on that actor's thread, so steps on different threads happen
    // strictly one after another. actor must lie in 0..count-1; nothing checks it.
    void run(int actor, const std::function<void()>& fn) {
        mSlots[static_cast<size_t>(actor)]->post(fn);
        mSlots[static_cast<size_t>(actor)]->waitDone();
    }

private:
    // One handshake per thread: pending is true from post until loop has finished the task.
    // Because run always waits, at most one task is outstanding.
    struct Slot {
        std::mutex mutex;
        std::condition_variable cond;
        std::function<void()> task;
        bool pending = false;
        bool quit = false;

        // An empty fn is the stop signal; any other fn replaces the task.
        void post(const std::function<void()>& fn) {
            std::lock_guard<std::mutex> lock(mutex);
            if (fn) task = fn; else quit = true;
            pending = true;
            cond.notify_all();
        }
        // Waits for loop to clear pending after the task. cond.wait releases the mutex meanwhile,
        // so loop can take it.
        void waitDone() {
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait(lock, [this] { return !pending; });
        }
        // Holds the mutex except while waiting, so each task runs under the slot's lock while the
        // poster sleeps in waitDone. On quit it returns and leaves pending set.
        void loop() {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                cond.wait(lock, [this] { return pending; });
                if (quit) return;
                task();
                pending = false;
                cond.notify_all();
            }
        }
    };
    std::vector<std::unique_ptr<Slot>> mSlots;
    std::vector<std::thread> mThreads;
};

// True when text holds "MM-DD-YY HH:MM:SS - " at position at.
bool stampAt(const std::string& text, size_t at) {
    // A '0' in the shape stands for any digit; every other character must match exactly. kLength
    // is 20, the array size less its terminator.
    static const char kShape[] = "00-00-00 00:00:00 - ";
    constexpr size_t kLength = sizeof kShape - 1;
    // Callers pass at below text.size(), so the subtraction cannot wrap. For example, size 25 at
    // 10 leaves 15, which is shorter than 20, so the result is false.
    if (text.size() - at < kLength) return false;
    for (size_t i = 0; i < kLength; ++i) {
        const char c = text[at + i];
        if (kShape[i] == '0' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
}

// Drops the "<time> - " of each banner so expectations read as level + text.
std::string withoutStamps(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (stampAt(text, i)) {
            // 20 is the shape's length. "01-02-03 04:05:06 - INFO: a\n" becomes "INFO: a\n".
            i += 20;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// Starts a writer on a fresh file and saves the debug configuration; the
// writer is ended and the configuration restored at the end.
class LogOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before any test changes the configuration; TearDown puts it back.
        q7::Debug::getConfiguration(&mSaved);
        startWriter("log.txt");
    }
    void TearDown() override {
        // finish also calls term, so tests that read the file end the writer twice.
        kz::audit::term();
        q7::Debug::configure(mSaved);
    }
    void startWriter(const std::string& name) {
        // Opens the file in append mode and hands the stream to the writer. A failed ASSERT here
        // returns only from startWriter.
        mPath = mDir / name;
        FILE* stream = std::fopen(mPath.c_str(), "a");
        ASSERT_NE(stream, nullptr);
        kz::audit::init(stream);
    }
    // Ends the writer (its queue is written out) and returns the file.
    std::string finish() {
        kz::audit::term();
        return tw::test::readFile(mPath);
    }

    // mPath is the file finish reads; startWriter and the output-file test change it.
    tw::test::TempDir mDir;
    boost::filesystem::path mPath;
    q7::Debug::Settings mSaved;
};

// thread indexes the Actors (0 or 1); prefix is set on that thread just before text goes to
// logCallback.
struct Step {
    int thread;
    Channel channel;
    std::string text;
    std::string prefix;
};

struct SinkCase {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
};

TEST_F(LogOutputTest, SinkSequencesGiveExactBytes) {
    const std::string len255(254, 'x');        // + "\n": stored whole
    const std::string len256(255, 'y');        // + "\n": one byte too long to store
    const std::string len300(299, 'z');
    // Trace of the first case: the first "a" prints "ERROR: a\n", and each of the two repeats adds
    // ".". The different ERROR "b" first ends the dots with "\n". In the fourth case INFO ends the
    // dots without a line feed and becomes the last text, so the next ERROR "b" is a dot. len255
    // plus "\n" is 255 bytes and still collapses; len256 plus "\n" is 256 and never does. In the
    // per-thread case, thread 1 had no dots, so its "b" follows thread 0's dot directly.
    const std::vector<SinkCase> cases = {
        {"repeated ERROR becomes dots, a line feed before the next ERROR",
         {{0, ERROR, "a\n", ""}, {0, ERROR, "a\n", ""}, {0, ERROR, "a\n", ""}, {0, ERROR, "b\n", ""}},
         "ERROR: a\n..\nERROR: b\n"},
        {"an INFO text followed by the same ERROR text",
         {{0, INFO, "a\n", ""}, {0, ERROR, "a\n", ""}},
         "INFO: a\n."},
        {"only ERROR collapses",
         {{0, WARNING, "w\n", ""}, {0, WARNING, "w\n", ""}, {0, ERROR_DEBUG, "d\n", ""},
          {0, ERROR_DEBUG, "d\n", ""}},
         "WARNING: w\nWARNING: w\nERROR (DEBUG): d\nERROR (DEBUG): d\n"},
        {"another channel ends the dots without a line feed and becomes the last text",
         {{0, ERROR, "a\n", ""}, {0, ERROR, "a\n", ""}, {0, INFO, "b\n", ""}, {0, ERROR, "b\n", ""},
          {0, ERROR, "c\n", ""}},
         "ERROR: a\n.INFO: b\n.\nERROR: c\n"},
        {"runs of dots for alternating texts",
         {{0, ERROR, "a\n", ""}, {0, ERROR, "a\n", ""}, {0, ERROR, "b\n", ""}, {0, ERROR, "b\n", ""},
          {0, ERROR, "a\n", ""}},
         "ERROR: a\n.\nERROR: b\n.\nERROR: a\n"},
        {"the repeat state is per thread",
         {{0, ERROR, "a\n", ""}, {1, ERROR, "a\n", ""}, {0, ERROR, "a\n", ""}, {1, ERROR, "b\n", ""},
          {0, INFO, "i\n", ""}},
         "ERROR: a\nERROR: a\n.ERROR: b\nINFO: i\n"},
        {"texts longer than the stored copy never collapse",
         {{0, ERROR, len255 + "\n", ""}, {0, ERROR, len255 + "\n", ""},
          {0, ERROR, len256 + "\n", ""}, {0, ERROR, len256 + "\n", ""},
          {0, ERROR, len300 + "\n", ""}, {0, ERROR, len300 + "\n", ""}},
         "ERROR: " + len255 + "\n.\nERROR: " + len256 + "\nERROR: " + len256 + "\nERROR: " + len300 +
             "\nERROR: " + len300 + "\n"},
        {"the thread prefix and one blank stand before the text",
         {{0, INFO, "plain\n", ""}, {0, INFO, "text\n", "conn 7"}, {1, WARNING, "w\n", "p"}},
         "INFO: plain\nINFO: conn 7 text\nWARNING: p w\n"},
        {"every level text, and none for other values",
         {{0, AUDIT, "1\n", ""}, {0, INFO, "2\n", ""}, {0, WARNING, "3\n", ""}, {0, ERROR, "4\n", ""},
          {0, INFO_DEBUG, "5\n", ""}, {0, ERROR_DEBUG, "6\n", ""}, {0, FATAL, "7\n", ""},
          {0, static_cast<Channel>(128), "8\n", ""}, {0, static_cast<Channel>(3), "9\n", ""}},
         "AUDIT: 1\nINFO: 2\nWARNING: 3\nERROR: 4\nINFO (DEBUG): 5\nERROR (DEBUG): 6\nFATAL: 7\n: 8\n: 9\n"},
        {"outside text passes unchanged, line ends included",
         {{0, INFO, "a\nb\r\n\x01\t\xff\n", ""}, {0, INFO, "no line end", ""}, {0, INFO, "x\n", ""}},
         "INFO: a\nb\r\n\x01\t\xff\nINFO: no line endINFO: x\n"},
    };

    for (const SinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, "case-0", "case-1" and so on; the index is the element's
        // offset in cases.
        startWriter(std::string("case-") + std::to_string(&c - cases.data()));
        {
            // New threads per case, so no thread-local repeat state or prefix carries over. The
            // block ends, and the threads are joined, before finish reads the file.
            Actors actors(2);
            for (const Step& step : c.steps) {
                // Capturing step by reference holds, because run returns only after the lambda has
                // finished.
                actors.run(step.thread, [&step] {
                    // An empty prefix adds nothing, not even the blank, as the "plain" case
                    // expects.
                    kz::logSetPrefix(step.prefix);
                    kz::logCallback(nullptr, step.channel, step.text.c_str());
                });
            }
        }
        // finish ends the writer first, so every queued line is in the file when it is read.
        EXPECT_EQ(withoutStamps(finish()), c.expected);
    }
}

TEST_F(LogOutputTest, BannerStampsTheLocalTimeAndThePrefix) {
    // before and after bracket every call, so a 17-character "MM-DD-YY HH:MM:SS" stamp must equal
    // one of them unless a second boundary was crossed twice.
    const std::string before = q7::timeStampString(q7::kTimeStampLog, nullptr);
    std::stringstream plain;
    kz::logTimestampedBanner(plain, WARNING);
    std::stringstream prefixed;
    {
        // Inside this scope the banner ends with "job 3 ", and the callback line through the
        // writer carries the same prefix.
        kz::LogPrefix prefix("job 3");
        kz::logTimestampedBanner(prefixed, ERROR_DEBUG);
        kz::logCallback(nullptr, INFO, "hello\n");
    }
    const std::string after = q7::timeStampString(q7::kTimeStampLog, nullptr);

    auto stampOk = [&](const std::string& text) {
        std::string stamp = text.substr(0, 17);
        return stamp == before || stamp == after;
    };
    EXPECT_TRUE(stampOk(plain.str())) << plain.str();
    EXPECT_EQ(plain.str().substr(17), " - WARNING: ");
    EXPECT_EQ(prefixed.str().substr(17), " - ERROR (DEBUG): job 3 ");

    // The one callback line is the whole file.
    std::string line = finish();
    EXPECT_TRUE(stampOk(line)) << line;
    EXPECT_EQ(line.substr(17), " - INFO: job 3 hello\n");
}

TEST_F(LogOutputTest, MessageSitesReachTheFileThroughTheCallback) {
    q7::Debug::Settings settings = mSaved;
    // Message sites now go to logCallback, and so to the writer, instead of to a file.
    settings.outputCallback = &kz::logCallback;
    settings.outputContext = nullptr;
    settings.outputFile = nullptr;
    q7::Debug::configure(settings);
    // Level 3 leaves out AUDIT and INFO_DEBUG, so those two sites print nothing. The repeated
    // "disk full" becomes "." and the WARNING follows it without a line feed.
    kz::logSetChannels(3);

    Q7_INFO("started %d workers", 4);
    Q7_AUDIT("not at level 3");
    Q7_INFO_DEBUG("not at level 3");
    Q7_ERROR("disk full");
    Q7_ERROR("disk full");
    Q7_WARNING("low space");
    // Level 4 adds AUDIT, so the last site reaches the file.
    kz::logSetChannels(4);
    Q7_AUDIT("user %s logged in", "ann");

    EXPECT_EQ(withoutStamps(finish()),
              "INFO: started 4 workers\nERROR: disk full\n.WARNING: low space\n"
              "AUDIT: user ann logged in\n");
}

TEST_F(LogOutputTest, SettingTheOutputFileMovesLaterLinesOnly) {
    kz::logCallback(nullptr, INFO, "first\n");
    const boost::filesystem::path firstPath = mPath;
    mPath = mDir / "second.txt";
    FILE* second = std::fopen(mPath.c_str(), "a");
    ASSERT_NE(second, nullptr);
    // Only lines logged after the switch go to the second file; "first" stays in the file it was
    // written to.
    kz::logSetOutputFile(second);
    kz::logCallback(nullptr, INFO, "second\n");

    EXPECT_EQ(withoutStamps(finish()), "INFO: second\n");
    EXPECT_EQ(withoutStamps(tw::test::readFile(firstPath)), "INFO: first\n");
}

// Where the log goes to standard error, a message written there follows the
// lines logged before it, even while the writer lags behind: here it is
// held until another thread lets it go.
std::atomic<bool> gWriterGate{false};

// Cookie write function: it spins until the gate opens, then passes the bytes to the real standard
// error.
ssize_t gatedStandardError(void*, const char* buffer, size_t size) {
    while (!gWriterGate.load()) sched_yield();
    return ::write(STDERR_FILENO, buffer, size);
}

TEST(LogWriteStandardErrorTest, MessageFollowsTheLinesLoggedBeforeIt) {
    // Runs in a child process whose output is captured, so the writer's standard-error stream and
    // the signal-free exit code are isolated from the test runner.
    const tw::test::ChildResult result = tw::test::runInChild([] {
        cookie_io_functions_t functions{};
        functions.write = gatedStandardError;
        // The writer's stream is the gated cookie, so the two ERROR lines cannot leave the writer
        // until the gate opens.
        kz::audit::init(fopencookie(nullptr, "w", functions));
        kz::logCallback(nullptr, ERROR, "parse failed\n");
        kz::logCallback(nullptr, ERROR, "key missing\n");
        // The gate is opened from another thread while logWriteStandardError may still be waiting.
        // The message must still come after both ERROR lines and before "after".
        std::thread opener([] { gWriterGate = true; });
        const bool written = kz::logWriteStandardError("command failed: \n");
        opener.join();
        kz::logCallback(nullptr, INFO, "after\n");
        kz::audit::term();
        // The child's exit code carries logWriteStandardError's result: 0 when it wrote.
        return written ? 0 : 1;
    });
    ASSERT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(withoutStamps(result.output),
              "ERROR: parse failed\nERROR: key missing\ncommand failed: \nINFO: after\n");
}

TEST(LogLevelTest, LevelsSelectChannelMasks) {
    // Levels 1–4 build up 8, 12, 14 and 15. Level 5 adds 32, giving 47, and level 6 adds 16,
    // giving 63. Every higher level, UINT_MAX included, stays at 63.
    const std::pair<unsigned, uint32_t> cases[] = {
        {0, 0}, {1, 8}, {2, 12}, {3, 14}, {4, 15}, {5, 47}, {6, 63}, {7, 63}, {9, 63}, {UINT_MAX, 63},
    };
    for (auto [level, mask] : cases) EXPECT_EQ(kz::logChannelMask(level), mask) << "level " << level;
    // No level from 0 to 19 ever includes FATAL.
    for (unsigned level = 0; level < 20; ++level)
        EXPECT_EQ(kz::logChannelMask(level) & q7::Debug::FATAL, 0u) << "level " << level;
}

TEST(LogLevelTest, SettersChangeOnlyTheirOwnField) {
    q7::Debug::Settings saved;
    q7::Debug::getConfiguration(&saved);

    q7::Debug::Settings settings;
    settings.outputCallback = &kz::logCallback;
    int context = 0;
    settings.outputContext = &context;
    settings.outputFile = stderr;
    settings.channelMask = 1;
    settings.transferOutputDir = "/var/tmp/transfers";
    q7::Debug::configure(settings);

    // Level 9 caps at 63 like level 6 and leaves every other field as configured.
    kz::logSetChannels(9);
    q7::Debug::Settings now;
    q7::Debug::getConfiguration(&now);
    EXPECT_EQ(now.channelMask, 63u);
    EXPECT_EQ(now.outputCallback, &kz::logCallback);
    EXPECT_EQ(now.outputContext, &context);
    EXPECT_EQ(now.outputFile, stderr);
    EXPECT_EQ(now.transferOutputDir, "/var/tmp/transfers");
    EXPECT_TRUE(q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG));

    // Changes only the transfer directory; the mask and the output file keep their values.
    kz::logSetTransferOutputDir("/srv/logs");
    q7::Debug::getConfiguration(&now);
    EXPECT_EQ(now.transferOutputDir, "/srv/logs");
    EXPECT_EQ(now.channelMask, 63u);
    EXPECT_EQ(now.outputFile, stderr);

    kz::logSetChannels(0);
    EXPECT_FALSE(q7::Debug::isChannelEnabled(q7::Debug::ERROR));

    // There is no fixture here, so the saved configuration is restored by hand.
    q7::Debug::configure(saved);
}

// Level 0 silences every message site, but an assertion still reaches the
// log: its line is queued before the abort and written by the pre-crash stop.
TEST(LogLevelTest, LevelZeroSilencesMessagesButNotAssertions) {
    // Runs in a child because the assertion aborts the process.
    auto result = tw::test::runInChild([] {
        kz::audit::init(stdout);
        q7::Debug::Settings settings;
        settings.outputCallback = &kz::logCallback;
        q7::Debug::configure(settings);
        kz::logSetChannels(0);
        struct sigaction action {};
        // On SIGABRT the handler stops the writer, so the queued FATAL line is written first. When
        // the handler returns, abort still ends the process by the signal.
        action.sa_handler = [](int) { kz::audit::stop(); };
        sigaction(SIGABRT, &action, nullptr);
        Q7_ERROR("hidden error");
        Q7_WARNING("hidden warning");
        // The assertion line shows up although level 0 hides ERROR and WARNING and no level's mask
        // contains FATAL.
        Q7_ASSERT_MSG(1 + 1 == 3, "arithmetic is broken");
        return 0;
    });
    EXPECT_TRUE(result.signalled());
    EXPECT_EQ(result.output.find("hidden"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("FATAL: ASSERTION FAILED"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("arithmetic is broken"), std::string::npos) << result.output;
}

TEST(LogPrefixAppendedTest, AppendsForAScopeAndNestsWithLogPrefix) {
    // Clears any prefix this thread kept from earlier tests.
    kz::logSetPrefix("");
    {
        kz::LogPrefix outer("conn 4");
        {
            // The appended text is formatted printf-style and joined to the current prefix with no
            // blank added.
            kz::LogPrefixAppended handshake(" [secure server handshake with %s]", "127.0.0.1:9000");
            EXPECT_EQ(kz::logGetPrefix(), "conn 4 [secure server handshake with 127.0.0.1:9000]");
            {
                // LogPrefix replaces the whole prefix, and the next append builds on the
                // replacement. Each scope's end restores the prefix it found.
                kz::LogPrefix replaced("job");
                kz::LogPrefixAppended more(std::string("/x"));
                EXPECT_EQ(kz::logGetPrefix(), "job/x");
            }
            EXPECT_EQ(kz::logGetPrefix(), "conn 4 [secure server handshake with 127.0.0.1:9000]");
        }
        EXPECT_EQ(kz::logGetPrefix(), "conn 4");
    }
    EXPECT_EQ(kz::logGetPrefix(), "");
}

TEST(LogFileCreateTest, FlagIsOffUntilSet) {
    // Expects the flag off at the start, and the test turns it off again before it ends.
    EXPECT_FALSE(kz::logFileCreate());
    kz::logSetFileCreate(true);
    EXPECT_TRUE(kz::logFileCreate());
    kz::logSetFileCreate(false);
    EXPECT_FALSE(kz::logFileCreate());
}

} // namespace
