/*
 * Builds the JSON texts a scripted server sends and the requests it is expected to receive, builds
 * the argument list of an api command aimed at a local port, and runs case tables against either a
 * server or a bare listener. runScriptedCases starts a fresh server for each case, runs the
 * command, joins the server and only then reads what it recorded.
 * expectOptionErrorsBeforeConnecting keeps one listener that never accepts, so a connection
 * attempt from any case would stay queued and show up at the final poll.
 */
#include "tests/e2e/apicommandcases.h"

#include "arch/Socket.h"
#include "tests/e2e/apie2e.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/ScriptedApiServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>


namespace tw::e2e {

std::string okReply(const std::string& returnJson) {
    std::string text = R"({"success": true, "message": "done", "errorType": "Success")";
    // With an empty returnJson the object has no "return" key, so okReply() gives {"success":
    // true, "message": "done", "errorType": "Success"}.
    if (!returnJson.empty()) text += R"(, "return": )" + returnJson;
    return text + "}";
}

std::string acceptedReply(uint64_t requestId) {
    // For example, acceptedReply(7) gives okReply's object with "return": {"requestId": 7}
    // appended.
    return okReply(R"({"requestId": )" + std::to_string(requestId) + "}");
}

std::string refusedReply(const std::string& messageJson, const std::string& errorType) {
    // Both texts are put between the quotes without escaping, so a quote or backslash in them must
    // already be escaped by the caller.
    return R"({"success": false, "message": ")" + messageJson + R"(", "errorType": ")" + errorType + R"("})";
}

std::string resultRequest(uint64_t requestId) {
    return tw::test::apiRequestEnvelope("getRequestResult", R"({"requestId": )" + std::to_string(requestId) + "}");
}

std::string statusRequest(uint64_t requestId) {
    return tw::test::apiRequestEnvelope("getRequestStatus", R"({"requestId": )" + std::to_string(requestId) + "}");
}

std::string statusReply(const std::string& state) {
    return okReply(R"({"status": ")" + state + R"(", "processing": false, "errorMessage": ""})");
}

std::vector<std::string> apiArgs(uint16_t port, const std::vector<std::string>& args) {
    // The host and port come first, so a table's global arguments and the case's own arguments
    // follow them.
    std::vector<std::string> all{"api", "--host", "127.0.0.1", "--api-control-port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

void runScriptedCases(const std::vector<ScriptedCase>& cases, const std::vector<std::string>& globals) {
    for (const ScriptedCase& c : cases) {
        SCOPED_TRACE(c.label);
        tw::test::ScriptedApiServer server(c.script);
        std::vector<std::string> args = globals;
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.env = c.env;
        const RunResult result = run(apiArgs(server.port(), args), options);
        // The server is joined first so that its whole script has been played and every request
        // recorded before requests() is read.
        server.join();
        std::vector<std::string> seen;
        // Compacting each payload makes the comparison ignore the whitespace the command put in
        // its JSON.
        for (const std::string& payload : server.requests()) seen.push_back(tw::test::compactJson(payload));
        EXPECT_EQ(c.requests, seen);
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.status, result.status) << result.err;
        // Only non-empty output is checked with jq, since a command may print nothing on success.
        if (!c.out.empty()) {
            EXPECT_TRUE(jqAccepts(c.out)) << c.out;
        }
    }
}

void expectOptionErrorsBeforeConnecting(const std::vector<OptionErrorCase>& cases, ErrorMatch match) {
    uint16_t port = 0;
    // Port 0 goes in and listenOn writes back the port it bound; the socket is never accepted
    // from.
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
    for (const OptionErrorCase& c : cases) {
        std::vector<std::string> args{"--no-auth"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = run(apiArgs(port, args));
        SCOPED_TRACE(c.args.front() + ": " + result.err);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ("", result.out);
        // The report ends with two line ends, for example "TideWheel command error: X\n\n".
        const std::string report = "TideWheel command error: " + c.error + "\n\n";
        if (match == ErrorMatch::Exact) {
            EXPECT_EQ(report, result.err);
        } else {
            EXPECT_NE(std::string::npos, result.err.find(report));
        }
    }
    // Not one of them came to the door.
    EXPECT_FALSE(listener.poll(kz::Socket::kPollRead, 0) & kz::Socket::kPollReadable);
}

std::string collapsed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n';
        // Only ' ' and '\n' count as blanks, so tabs are kept. Leading blanks are dropped because
        // out is still empty. Tracing "a  b\n c ": the first blank after 'a' is kept, the second
        // is skipped, the '\n' before 'c' becomes a blank, and its following blank is skipped.
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    // A trailing blank is removed at the end, so the traced example gives "a b c".
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

SplitRun runWithStderrOn(const std::vector<std::string>& args, bool terminal) {
    // The executable's path leads the argument list, because the support runner takes a complete
    // argv.
    std::vector<std::string> argv{tidewheelPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return tw::test::runWithStderrOn(argv, terminal);
}

} // namespace tw::e2e
