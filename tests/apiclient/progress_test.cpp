// The client's progress line: a small program runs one request with the
// line switched on against the recording fake server, its standard error
// on a pseudo-terminal (the line's only audience) or on a pipe, its
// standard output on a pipe of its own.

#include "tests/support/FakeApiServer.h"
#include "tests/support/SplitRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs apiprogress with standard error on a terminal or on a pipe.
tw::test::SplitRun runProgram(const std::vector<std::string>& args, bool terminal) {
    std::vector<std::string> argv = {tw::test::testProgram("apiprogress")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tw::test::runWithStderrOn(argv, terminal);
}

const std::string kLine = "waiting for echo: 2 s";
const std::string kErase = "\r" + std::string(kLine.size(), ' ') + "\r";

// The count of every line shown must have reached the 2 s threshold; a
// starved process may show a larger one, so counts are compared as 2 and
// each erasure as wide as the line it erases.
std::string normalised(const std::string& err) {
    static const std::string kPrefix = "waiting for echo: ";
    std::string out;
    size_t at = 0;
    for (size_t found; (found = err.find(kPrefix, at)) != std::string::npos;) {
        out += err.substr(at, found - at);
        size_t digits = found + kPrefix.size();
        while (digits < err.size() && err[digits] >= '0' && err[digits] <= '9') ++digits;
        const size_t count = digits - (found + kPrefix.size());
        if (count == 0 || err.compare(digits, 2, " s") != 0) {
            out += kPrefix;
            at = found + kPrefix.size();
            continue;
        }
        const size_t end = digits + 2;
        const bool due = std::stoul(err.substr(found + kPrefix.size(), count)) >= 2;
        out += due ? kLine : err.substr(found, end - found);
        at = end;
        // Its erasure, when it follows at once.
        const std::string erase = "\r" + std::string(end - found, ' ') + "\r";
        if (err.compare(at, erase.size(), erase) == 0) {
            out += kErase;
            at += erase.size();
        }
    }
    return out + err.substr(at);
}

TEST(ApiClientProgress, ALateReplyShowsTheLineOnATerminalAndErasesItBeforeReturning) {
    struct Case {
        const char* name;
        const char* script;
        const char* timeoutMs;
        std::string err; // exactly, on the terminal
        int status;
    };
    const std::vector<Case> cases = {
        // Silence: the line comes at 2 s, with nothing to update it.
        {"silence, then the reply", R"([[{"sleep": 3}, {"json": {"success": true, "message": "late"}}]])", "15000",
         "\r" + kLine + kErase, 0},
        // The receive time-out ends the wait: the line goes before the
        // failure is reported.
        {"silence until the time-out", R"([["silence"]])", "3000",
         "\r" + kLine + kErase + "error: Failed to receive response.\n", 2},
        {"a reply in time", R"([["heartbeat", {"json": {"success": true, "message": "soon"}}]])", "15000", "", 0},
        {"a failure in time", R"([["empty"]])", "15000", "error: Failed to receive response.\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::FakeApiServer server(c.script);
        ASSERT_TRUE(server.ok());
        const tw::test::SplitRun run = runProgram({std::to_string(server.port()), "echo", c.timeoutMs}, true);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(normalised(run.err), c.err) << run.err;
        EXPECT_EQ(run.out.find("waiting"), std::string::npos) << run.out;
    }
}

TEST(ApiClientProgress, HeartbeatsRewriteTheLineInPlace) {
    tw::test::FakeApiServer server(
        R"([[{"heartbeats": 6, "interval": 0.6}, {"json": {"success": true, "message": "done"}}]])");
    ASSERT_TRUE(server.ok());
    const tw::test::SplitRun run = runProgram({std::to_string(server.port()), "echo"}, true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "success: true\nmessage: done\n");
    // Shown when due (2 s), rewritten by the heartbeats after that (at 2.4,
    // 3.0 and 3.6 s), every time from the start of the line, then erased.
    ASSERT_EQ(normalised(run.err).rfind("\r" + kLine, 0), 0u) << run.err;
    size_t rewrites = 0;
    for (size_t at = 0; (at = run.err.find("\rwaiting for echo: ", at)) != std::string::npos; ++at) ++rewrites;
    EXPECT_GE(rewrites, 3u) << run.err;
    // Never before it is due, however the heartbeats fall.
    for (const char* early : {"echo: 0 s", "echo: 1 s"}) EXPECT_EQ(run.err.find(early), std::string::npos) << run.err;
    const std::string last = run.err.substr(run.err.rfind("\rwaiting for echo: "));
    ASSERT_GT(last.size(), kErase.size());
    const std::string text = last.substr(1, last.size() - 1 - kErase.size());
    EXPECT_EQ(last.substr(1 + text.size()), "\r" + std::string(text.size(), ' ') + "\r") << run.err;
    EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
}

TEST(ApiClientProgress, NothingWhenStandardErrorIsNoTerminal) {
    tw::test::FakeApiServer server(
        R"([[{"heartbeats": 4, "interval": 0.7}, {"json": {"success": false, "message": "no"}}]])");
    ASSERT_TRUE(server.ok());
    const tw::test::SplitRun run = runProgram({std::to_string(server.port()), "echo"}, false);
    EXPECT_EQ(run.status, 8);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "success: false\nmessage: no\n");
}

} // namespace
