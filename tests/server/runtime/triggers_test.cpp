// The trigger service with its real trigger process: programs are shell
// scripts in a temporary trigger directory that record what they received
// (argument count, each argument, standard input, their descriptors) into
// an output directory the test reads once the record appears.
#include "server/runtime/triggermanager.h"
#include "server/runtime/triggerrecord.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <fstream>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

using kz::Trigger;
using kz::TriggerManager;
using tw::test::DebugCapture;
using tw::test::TempDir;
using tw::test::readFile;
using tw::test::waitFor;

constexpr int kRecordWaitMs = 30000;

// What one run of a recording program saw.
struct Record {
    int argc = -1;
    std::vector<std::string> args;
    std::string input;
    std::string fds;   // ls -l of its descriptors
    std::string out;   // where its descriptor 1 points
    std::string err;   // where its descriptor 2 points
};

bool hasLine(const std::vector<std::string>& texts, const std::string& part) {
    for (const auto& text : texts) {
        if (text.find(part) != std::string::npos) return true;
    }
    return false;
}

class TriggersTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(triggerDir());
        fs::create_directories(outDir());
        TriggerManager::init();
        manager()->setStopBoundMs(10000);
    }
    void TearDown() override {
        TriggerManager::term();
        for (pid_t pid : mStrays) ::kill(pid, SIGKILL);
    }

    TriggerManager* manager() { return TriggerManager::get(); }
    fs::path triggerDir() const { return mTemp / "triggers"; }
    fs::path outDir() const { return mTemp / "out"; }

    // A program that records its arguments, input and descriptors into
    // out/<its name>, published with one rename when complete.
    void addRecorder(const std::string& name, const fs::path& dir = fs::path()) {
        const std::string out = outDir().string();
        const std::string script =
            "#!/bin/sh\n"
            "d='" + out + "'/$(basename \"$0\")\n"
            "mkdir \"$d.tmp\"\n"
            "echo $# > \"$d.tmp/argc\"\n"
            "i=1\n"
            "for a in \"$@\"; do printf '%s' \"$a\" > \"$d.tmp/arg$i\"; i=$((i+1)); done\n"
            "cat > \"$d.tmp/stdin\"\n"
            // Read before redirecting: the shell may move its own descriptors
            // while it sets up a redirection.
            "fds=$(ls -l /proc/$$/fd 2>&1); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
            "printf '%s\\n' \"$fds\" > \"$d.tmp/fds\"\n"
            "printf '%s\\n' \"$o\" > \"$d.tmp/fd1\"\n"
            "printf '%s\\n' \"$e\" > \"$d.tmp/fd2\"\n"
            "mv \"$d.tmp\" \"$d\"\n";
        writeProgram(dir.empty() ? triggerDir() / name : dir / name, script);
    }

    static void writeProgram(const fs::path& path, const std::string& script) {
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << script;
        fs::permissions(path, fs::perms(0755));
    }

    bool recorded(const std::string& name) const { return fs::exists(outDir() / name); }

    Record waitForRecord(const std::string& name) {
        Record record;
        if (!waitFor([&] { return recorded(name); }, kRecordWaitMs)) {
            ADD_FAILURE() << "no record from " << name;
            return record;
        }
        const fs::path d = outDir() / name;
        record.argc = std::stoi(readFile(d / "argc"));
        for (int i = 1; i <= record.argc; ++i) record.args.push_back(readFile(d / ("arg" + std::to_string(i))));
        record.input = readFile(d / "stdin");
        record.fds = readFile(d / "fds");
        record.out = readFile(d / "fd1");
        record.err = readFile(d / "fd2");
        return record;
    }

    void queue(const std::string& name, const std::vector<std::string>& args, const std::string& input = "") {
        Trigger* trigger = kz::makeTrigger(name);
        for (const auto& arg : args) trigger->pushArg(arg);
        trigger->setInputStream(input);
        manager()->queueTrigger(trigger);
    }

    TempDir mTemp;
    std::vector<pid_t> mStrays;
};


// What the queue thread writes: the two records the format is defined by.
TEST(TriggerRecordFormat, HeaderGivesInputLengthAndQuotedCommandLine) {
    // An "on." trigger: an empty message quotes to nothing, leaving only its
    // blank, so the program sees the return value as its third argument.
    Trigger api("on.getStatus");
    kz::triggerPushArgs(&api, "{\"a\":1}", "success", "", "{}");
    EXPECT_EQ(kz::formatTriggerRecord(api), "00000000'on.getStatus' '{\"a\":1}' 'success'  '{}'\n");

    Trigger withInput("recv.transferStarted");
    withInput.setInputStream(std::string(300, 'j'));
    const std::string record = kz::formatTriggerRecord(withInput);
    EXPECT_EQ(record, "0000012c'recv.transferStarted'\n" + std::string(300, 'j'));

    EXPECT_EQ(q7::createCommandLine("", {"a", "b"}), "'a' 'b'");
    EXPECT_EQ(q7::createCommandLine("n", {"it's"}), "'n' 'it'\\''s'");
}

// The trigger process's reader over bytes, one table of inputs and the
// results of successive reads.
TEST(TriggerRecordReader, ReadsRecordsAndSkipsWhatIsNotOne) {
    struct Step {
        kz::TriggerRecordResult result;
        std::string command;
        std::string input;
    };
    using R = kz::TriggerRecordResult;
    const std::string longTail = std::string(kz::kTriggerMaxHeaderBytes, 'a') + "00000000x;touch pwned #\n";
    const std::string fullLine = "00000000" + std::string(kz::kTriggerMaxHeaderBytes - 9, 'b') + "\n";
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"input of either case of digits", "0000000A'n' 'a'\n0123456789" "00000000'm'\n",
         {{R::Command, "./'n' 'a'", "0123456789"}, {R::Command, "./'m'", ""}, {R::End, "", ""}}},
        // The input of a bad header is then read as lines of its own.
        {"letter g in the digits", "0000000g'x'\n00000000'y'\n",
         {{R::BadFormat, "", ""}, {R::Command, "./'y'", ""}, {R::End, "", ""}}},
        {"short line", "0000\n\n00000000'z'",
         {{R::BadFormat, "", ""}, {R::BadFormat, "", ""}, {R::Command, "./'z'", ""}, {R::End, "", ""}}},
        {"input cut short", "00000010'x'\nabc", {{R::BadInputSize, "", ""}, {R::End, "", ""}}},
        {"zero byte in a header", std::string("00000000'x\0y'\n00000000'ok'\n", 26),
         {{R::BadFormat, "", ""}, {R::Command, "./'ok'", ""}, {R::End, "", ""}}},
        // Nothing of a line that filled the buffer runs, however it goes on.
        {"over-long line", longTail + "00000000'ok'\n",
         {{R::BadFormat, "", ""}, {R::Command, "./'ok'", ""}, {R::End, "", ""}}},
        {"longest header that fits", fullLine,
         {{R::Command, "./" + fullLine.substr(8, fullLine.size() - 9), ""}, {R::End, "", ""}}},
        {"empty", "", {{R::End, "", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kz::MemoryTriggerRecordSource source(c.bytes.data(), c.bytes.size());
        kz::TriggerRecord record;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(kz::readTriggerRecord(source, record), c.steps[i].result);
            EXPECT_EQ(record.command, c.steps[i].command);
            EXPECT_EQ(record.input, c.steps[i].input);
        }
    }
    kz::MemoryTriggerRecordSource source("00000000'recv.transferComplete' 'id' 'tok'\n", 45);
    kz::TriggerRecord record;
    ASSERT_EQ(kz::readTriggerRecord(source, record), R::Command);
    EXPECT_EQ(record.eventName, "recv.transferComplete");
}

TEST_F(TriggersTest, ProgramGetsArgumentsAndInputWithDevNullOutput) {
    addRecorder("recv.transferComplete");
    addRecorder("on.getStatus");
    // A descriptor the server holds open must not reach the programs.
    const fs::path probe = mTemp / "server-private";
    const int probeFd = ::open(probe.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(probeFd, 0);

    ASSERT_FALSE(manager()->start("", true, false));
    ASSERT_TRUE(manager()->start(triggerDir(), true, false));
    EXPECT_TRUE(manager()->isRunning());
    EXPECT_TRUE(manager()->apiTriggersAllowed());
    EXPECT_EQ(manager()->state(), 2);
    EXPECT_FALSE(manager()->start(triggerDir(), true, false));

    const std::string input = "\"in/a\"\t\"out/a\"\n" + std::string(300, 'j');
    queue("recv.transferComplete", {"id-1", "alice", "token-xyz"}, input);
    queue("on.getStatus", {"{\"a\":1}", "success", "", "{}"});
    const Record complete = waitForRecord("recv.transferComplete");
    EXPECT_EQ(complete.argc, 3);
    EXPECT_EQ(complete.args, (std::vector<std::string>{"id-1", "alice", "token-xyz"}));
    EXPECT_EQ(complete.input, input);
    EXPECT_EQ(complete.out, "/dev/null\n");
    EXPECT_EQ(complete.err, "/dev/null\n");
    EXPECT_EQ(complete.fds.find(probe.string()), std::string::npos) << complete.fds;

    const Record api = waitForRecord("on.getStatus");
    EXPECT_EQ(api.args, (std::vector<std::string>{"{\"a\":1}", "success", "{}"}));
    EXPECT_EQ(api.input, "");

    manager()->stop();
    EXPECT_EQ(manager()->state(), 0);
    EXPECT_FALSE(manager()->isRunning());
    EXPECT_FALSE(manager()->start(triggerDir(), true, false));
    // Queued after the stop: destroyed, never run.
    addRecorder("late");
    queue("late", {});
    EXPECT_FALSE(recorded("late"));
    ::close(probeFd);
}

// Texts from peers and API clients: none of them may run a command, leave
// the trigger directory or split a record. Arguments arrive intact, line
// ends and zero bytes as blanks; what cannot be sent is refused with an
// ERROR line naming the event.
TEST_F(TriggersTest, HostileNamesAndArgumentsRunNothing) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> received; // empty when refused
        std::string error;                 // part of the refusal's ERROR line
    };
    const std::string pwnedArg = "x\n00000000x;touch pwned #";
    const std::vector<Case> cases = {
        {"q1", {"it's \"quoted\""}, {"it's \"quoted\""}, ""},
        {"q2", {"back\\slash\\\\", "\\'"}, {"back\\slash\\\\", "\\'"}, ""},
        {"q3", {"$(touch pwned)", "`touch pwned`", "; touch pwned"}, {"$(touch pwned)", "`touch pwned`", "; touch pwned"}, ""},
        {"q4", {pwnedArg, "y\r\nz"}, {"x 00000000x;touch pwned #", "y  z"}, ""},
        {"q5", {std::string("nul\0byte", 8)}, {"nul byte"}, ""},
        {"q6", {"'; touch pwned; echo '"}, {"'; touch pwned; echo '"}, ""},
        {"big", {std::string(9000, 'A')}, {}, "Trigger big not run"},
        {"../x", {}, {}, "Trigger \"../x\" not run"},
        {"a/b", {}, {}, "Trigger \"a/b\" not run"},
        {"", {}, {}, "Trigger \"\" not run"},
        {".", {}, {}, "Trigger \".\" not run"},
        {"..", {}, {}, "Trigger \"..\" not run"},
        {"n\n00000000x;touch pwned #", {}, {}, "Trigger \"n?00000000x;touch pwned #\" not run"},
        {"$(touch pwned)", {}, {}, "not run"},
    };
    for (const Case& c : cases) {
        if (!c.received.empty() || c.name == "big") addRecorder(c.name);
    }
    addRecorder("x", mTemp.path());  // what "../x" would reach
    addRecorder("b", triggerDir() / "a");
    addRecorder("sentinel");

    DebugCapture capture(q7::Debug::ERROR);
    ASSERT_TRUE(manager()->start(triggerDir(), false, false));
    for (const Case& c : cases) queue(c.name, c.args, "stdin of " + c.name);
    queue("sentinel", {});
    // Programs run one at a time in queue order: once the last has run,
    // every earlier one has ended.
    waitForRecord("sentinel");

    const std::vector<std::string> errors = capture.texts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.received.empty()) {
            EXPECT_TRUE(hasLine(errors, c.error)) << ::testing::PrintToString(errors);
            if (c.name != "." && c.name != ".." && !c.name.empty() && c.name.find('/') == std::string::npos && c.name.find('\n') == std::string::npos) {
                EXPECT_FALSE(recorded(c.name));
            }
            continue;
        }
        const Record record = waitForRecord(c.name);
        EXPECT_EQ(record.args, c.received);
        EXPECT_EQ(record.input, "stdin of " + c.name);
    }
    EXPECT_FALSE(recorded("x"));
    EXPECT_FALSE(recorded("b"));
    for (const fs::path& dir : {mTemp.path(), triggerDir(), outDir()}) {
        EXPECT_FALSE(fs::exists(dir / "pwned")) << dir;
    }
    manager()->stop();
}

// One program at a time, in queue order: each one marks itself running and
// finds no other marked.
TEST_F(TriggersTest, TwentyTriggersRunInOrderWithoutOverlap) {
    const std::string out = outDir().string();
    writeProgram(triggerDir() / "step",
                 "#!/bin/sh\n"
                 "if ! mkdir '" + out + "/running' 2>/dev/null; then echo overlap >> '" + out + "/log'; fi\n"
                 "echo \"start $1\" >> '" + out + "/log'\n"
                 "cat > /dev/null\n"
                 "echo \"end $1\" >> '" + out + "/log'\n"
                 "rmdir '" + out + "/running'\n");
    addRecorder("sentinel");
    ASSERT_TRUE(manager()->start(triggerDir(), false, false));
    constexpr int kCount = 20;
    std::string expected;
    for (int i = 0; i < kCount; ++i) {
        Trigger* trigger = kz::makeTrigger("step");
        kz::triggerPushArgs(trigger, i);
        trigger->setInputStream(std::string(1000 * i, 's'));
        manager()->queueTrigger(trigger);
        expected += "start " + std::to_string(i) + "\nend " + std::to_string(i) + "\n";
    }
    queue("sentinel", {});
    waitForRecord("sentinel");
    EXPECT_EQ(readFile(outDir() / "log"), expected);
    manager()->stop();
}

// A normal stop sends what was queued before it and lets the trigger
// process run it to the end: the last event of a run is "terminate".
TEST_F(TriggersTest, StopRunsWhatWasQueuedBeforeIt) {
    writeProgram(triggerDir() / "slow", "#!/bin/sh\ncat > /dev/null\nsleep 0.3\n");
    addRecorder("terminate");
    ASSERT_TRUE(manager()->start(triggerDir(), false, false));
    queue("slow", {}, std::string(100000, 'w'));
    queue("terminate", {});
    manager()->stop();
    EXPECT_TRUE(recorded("terminate"));
    EXPECT_EQ(manager()->state(), 0);
}

// A program that never ends holds the trigger process; stop gives up at its
// bound, whether "triggers" has sent everything (small inputs) or is stuck
// on a full pipe (inputs larger than the pipes hold).
TEST_F(TriggersTest, NeverEndingProgramCannotHoldStop) {
    for (const size_t inputBytes : {size_t(0), size_t(1) << 20}) {
        SCOPED_TRACE(inputBytes);
        const fs::path pidFile = outDir() / "hang.pid";
        fs::remove(pidFile);
        writeProgram(triggerDir() / "hang", "#!/bin/sh\necho $$ > '" + pidFile.string() + ".tmp'\nmv '" +
                                                pidFile.string() + ".tmp' '" + pidFile.string() + "'\nexec sleep 1000\n");
        TriggerManager::term();
        TriggerManager::init();
        manager()->setStopBoundMs(300);
        ASSERT_TRUE(manager()->start(triggerDir(), false, false));
        queue("hang", {}, std::string(inputBytes, 'h'));
        for (int i = 0; i < 4; ++i) queue("after", {}, std::string(inputBytes, 'a'));
        ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile); }, kRecordWaitMs));
        mStrays.push_back(std::stoi(readFile(pidFile)));

        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            manager()->stop();
            stopped = true;
        });
        const bool returned = waitFor([&] { return stopped.load(); }, 60000);
        EXPECT_TRUE(returned);
        if (!returned) ::kill(mStrays.back(), SIGKILL);
        stopper.join();
        EXPECT_FALSE(manager()->isRunning());
    }
}

// A trigger process that died (here: its directory does not exist) is
// noticed at the next trigger; its exit code becomes the state, later
// triggers are destroyed, and stop still ends the service.
TEST_F(TriggersTest, DeadTriggerProcessIsNoticedAtTheNextTrigger) {
    DebugCapture capture(q7::Debug::ERROR | q7::Debug::INFO);
    ASSERT_TRUE(manager()->start(mTemp / "missing", false, false));
    EXPECT_TRUE(hasLine(capture.texts(), "Trigger manager running on directory " + (mTemp / "missing").string()));
    EXPECT_TRUE(waitFor(
        [&] {
            queue("ping", {});
            return manager()->state() != 2;
        },
        kRecordWaitMs));
    EXPECT_EQ(manager()->state(), 3);
    EXPECT_FALSE(manager()->isRunning());
    EXPECT_TRUE(hasLine(capture.texts(), "Trigger manager exited with code 3"));
    manager()->stop();
    EXPECT_EQ(manager()->state(), 3);
}

// With "trigger-log" on, the trigger process reports on the server's
// output: each launch and exit code, with the directory and the event name
// only (arguments may hold tokens); an event without a program costs one
// shell and nothing more.
TEST_F(TriggersTest, TriggerLogNamesEventsNotArguments) {
    addRecorder("recv.transferComplete");
    const std::string dir = triggerDir().string();
    const tw::test::ChildResult result = tw::test::runInChild([&] {
        TriggerManager::term();
        TriggerManager::init();
        DebugCapture capture(q7::Debug::INFO_DEBUG);
        if (!manager()->start(triggerDir(), false, true)) return 1;
        queue("nosuchprogram", {"secret-arg"});
        queue("recv.transferComplete", {"id-7", "bob", "secret-token"});
        if (!waitFor([&] { return recorded("recv.transferComplete"); }, kRecordWaitMs)) return 2;
        manager()->stop();
        for (const auto& text : capture.texts()) std::printf("captured: %s\n", text.c_str());
        return 0;
    });
    ASSERT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
    for (const std::string& line : std::vector<std::string>{"Launching [" + dir + "] nosuchprogram", "Launching [" + dir + "] recv.transferComplete",
                                    "Finished with exit code 0: recv.transferComplete", "Finished with exit code 127: nosuchprogram",
                                    "captured: Triggering: recv.transferComplete"}) {
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
    }
    EXPECT_EQ(result.output.find("secret"), std::string::npos) << result.output;
}

} // namespace
