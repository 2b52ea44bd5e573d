// Tables that the api command tests share: commands run against a scripted
// stand-in server (exact requests, printed output, exit status), option
// errors that must stop a command before it connects, the help of a
// command, and a command whose standard error is a terminal.
#pragma once

#include "tests/e2e/e2esupport.h"
#include "tests/support/SplitRun.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tw::e2e {

// `api --host 127.0.0.1 --api-control-port <port> <args>`.
std::vector<std::string> apiArgs(uint16_t port, const std::vector<std::string>& args);

// Packets a scripted server answers with. The heartbeat the server sends
// while a request runs:
inline const std::string kHeartbeatPacket = R"({"_heartbeat": true})";
// A success, with returnJson (JSON text) as its "return" when not empty.
std::string okReply(const std::string& returnJson = "");
// The acceptance of an asynchronous request, naming its "requestId".
std::string acceptedReply(uint64_t requestId);
// A refusal; messageJson stands between the quotes as it is (escape
// quotes and backslashes yourself).
std::string refusedReply(const std::string& messageJson, const std::string& errorType = "OperationFailed");

// The request that asks for the result of the request with this id.
std::string resultRequest(uint64_t requestId);
// "getRequestStatus" of requestId, and a reply giving the request's state.
std::string statusRequest(uint64_t requestId);
std::string statusReply(const std::string& state);

// One command against a scripted server.
struct ScriptedCase {
    const char* label;
    // After the host and port (and the table's global arguments).
    std::vector<std::string> args;
    // The n-th request is answered with the n-th list of packets.
    std::vector<std::vector<std::string>> script;
    // Every request the server saw, as compact JSON.
    std::vector<std::string> requests;
    std::string out;
    std::string err;
    int status;
    // Entries ("NAME=value") added to the command's environment.
    std::vector<std::string> env = {};
};

// Runs each case against a fresh scripted server, globals before the
// case's own arguments; a printed success must be JSON that jq accepts.
void runScriptedCases(const std::vector<ScriptedCase>& cases, const std::vector<std::string>& globals);

struct OptionErrorCase {
    std::vector<std::string> args;
    // The error's text, as "TideWheel command error: " reports it.
    std::string error;
};

enum class ErrorMatch {
    // The report is the whole of standard error.
    Exact,
    // The report stands somewhere in it (other layers may log beside it).
    Within,
};

// Each case with --no-auth against a listener that must never see a
// connection: status 1, nothing on standard output, the error reported.
void expectOptionErrorsBeforeConnecting(const std::vector<OptionErrorCase>& cases, ErrorMatch match);

// Blanks and line ends collapsed to one blank, none at the ends: the help
// formatter's wrapping set aside.
std::string collapsed(const std::string& text);

using SplitRun = tw::test::SplitRun;

// `tidewheel <args>` with standard output on a pipe and standard error on
// a new terminal (raw, so that what arrives is what was written) or on a
// pipe of its own.
SplitRun runWithStderrOn(const std::vector<std::string>& args, bool terminal);

} // namespace tw::e2e
