// What every api command shares, seen from outside: the usage and help, the
// password step, the login with its privilege requests, and how a reply is
// printed. A recording stand-in server shows exactly what was sent; the
// logins are then checked against a real server.
#include "tests/e2e/apie2e.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/ScriptedApiServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tw::e2e::RunOptions;
using tw::e2e::RunResult;

const bool sAccounts = tw::e2e::useApiAccounts();

// Accepts connections on 127.0.0.1 one after another until stopped, records
// every request and answers the n-th request (counted over all
// connections) with the n-th list of payloads; once the lists are used up
// it records without answering.
class RecordingServer {
public:
    // The listener is bound, and mPort filled in through the pointer, before the thread starts.
    // This order lets serve() poll a valid socket and lets port() be read right after
    // construction.
    explicit RecordingServer(std::vector<std::vector<std::string>> script) : mScript(std::move(script)) {
        mListener = tw::test::listenOn("127.0.0.1", &mPort);
        mThread = std::thread([this] { serve(); });
    }
    // Stopping here joins the thread even when a test never called stop(). A second call is
    // harmless because the thread is no longer joinable after the first join.
    ~RecordingServer() { stop(); }
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    uint16_t port() const { return mPort; }
    // Ends the server once its current connection has ended; the requests.
    std::vector<std::string> stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    // Counts accepted sockets, including those that sent nothing. It is atomic, so it can be read
    // from the test thread without the mutex.
    int connections() const { return mConnections; }

private:
    // A packet is a 10-byte header followed by the payload. The first two header bytes are skipped
    // and the next eight are read as hexadecimal length; for example "0000001a" gives a 26-byte
    // payload. A zero length returns true without a second read. Any short read returns false,
    // which ends the connection's loop in serve().
    static bool readPacket(const kz::TCPSocket& socket, std::string* payload) {
        char header[10];
        if (!socket.recvAll(header, sizeof header)) return false;
        const unsigned long length = std::stoul(std::string(header + 2, 8), nullptr, 16);
        payload->assign(length, '\0');
        return length == 0 || socket.recvAll(payload->data(), length);
    }

    // index is kept across connections. The script is therefore consumed in the order requests
    // arrive overall, not per connection.
    void serve() {
        size_t index = 0;
        while (!mStop) {
            // The 50 ms poll keeps the loop coming back to the mStop check while no client is
            // connecting.
            if (!(mListener.poll(kz::Socket::kPollRead, 50) & kz::Socket::kPollReadable)) continue;
            kz::NetAddress peer;
            kz::TCPSocket connection = mListener.accept(&peer);
            // A failed accept is skipped and the loop polls again rather than ending the server.
            if (!connection.isValid()) continue;
            ++mConnections;
            // Bounds how long a client that stays connected but silent can keep readPacket, and
            // with it stop(), waiting.
            connection.setRecvTimeout(60000);
            std::string payload;
            while (readPacket(connection, &payload)) {
                {
                    // The lock is needed because stop() copies mRequests from the test thread.
                    std::lock_guard<std::mutex> lock(mMutex);
                    mRequests.push_back(payload);
                }
                // Past the end of the script, requests are still recorded but get no answer. The
                // silent-server test relies on this to make the client time out.
                if (index >= mScript.size()) continue;
                // One request can be answered with several packets, sent in list order. A failed
                // send drops the rest of that list, but index still moves on to the next list.
                for (const std::string& reply : mScript[index]) {
                    const std::string bytes = tw::test::ScriptedApiServer::packet(reply);
                    if (!connection.sendAll(bytes.data(), bytes.size())) break;
                }
                ++index;
            }
        }
    }

    // Entry n lists the payloads sent back for the n-th request counted over all connections; an
    // empty entry answers nothing.
    std::vector<std::vector<std::string>> mScript;
    kz::TCPSocket mListener;
    uint16_t mPort = 0;
    std::thread mThread;
    // Set by stop() and read by the serving thread, hence atomic.
    std::atomic<bool> mStop{false};
    std::atomic<int> mConnections{0};
    // Guards mRequests only; the other fields are either atomic or fixed before the thread starts.
    std::mutex mMutex;
    std::vector<std::string> mRequests;
};

// Gives the name the password prompt is expected to show when no --user is given. It is empty when
// the uid has no passwd entry.
std::string loginName() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "";
}

// When text is shorter than prefix, compare() sees a shorter substring and returns nonzero, so no
// size check is needed. An empty prefix always matches.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The size check comes first, since text.size() - suffix.size() would wrap around for a longer
// suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The api command without a controlling terminal (setsid), so that a
// password prompt reads the empty standard input instead of waiting on
// whatever terminal runs the tests. "@PORT" in args becomes port.
RunResult runApi(const std::vector<std::string>& args, uint16_t port, std::vector<std::string> env,
                 const std::string& input) {
    // These arguments go to setsid. Its -w option makes setsid wait for the command and return
    // that command's exit status, so the status checked is the api command's own.
    std::vector<std::string> all{"-w", tw::e2e::tidewheelPath(), "api"};
    // Only an argument that is exactly "@PORT" is replaced; text that merely contains it is passed
    // on unchanged.
    for (const std::string& arg : args) all.push_back(arg == "@PORT" ? std::to_string(port) : arg);
    RunOptions options;
    options.program = "/usr/bin/setsid";
    options.env = std::move(env);
    options.input = input;
    // A ceiling on the whole run, well above the client's own 15 s receive time-out exercised by
    // the silent-server test.
    options.timeoutMs = 60000;
    return tw::e2e::run(all, options);
}

// Replies of the stand-in server.
std::string reply(bool success, const std::string& message, const std::string& returnValue = "") {
    // message is pasted in without escaping, so callers must pass text that is already valid
    // inside a JSON string. A row's escaped failure message depends on this. For example,
    // reply(true, "ok") gives {"success": true, "message": "ok"}, and returnValue "null" adds ,
    // "return": null.
    std::string text = std::string("{\"success\": ") + (success ? "true" : "false") + ", \"message\": \"" + message +
                       "\"";
    // An empty returnValue leaves the "return" key out entirely. This is how the absent-return row
    // differs from kDone's explicit null.
    if (!returnValue.empty()) text += ", \"return\": " + returnValue;
    return text + "}";
}
// The requestId 7 here is what makes the client's next request kResult7.
const std::string kAuthQueued = reply(true, "Auth requested.", "{\"requestId\": 7}");
// A success with a null return. It answers getRequestResult after a queued login and answers each
// granted privilege request.
const std::string kDone = reply(true, "", "null");
// The keys are deliberately unsorted and mix an empty object, an array and a nested object, so the
// printed form below shows ordering and layout.
const std::string kInfo =
    reply(true, "Server info.", R"({"name": "fake", "list": [1, 2, {"a": true}], "empty": {}, "version": "2.9.5"})");
// The expected print of kInfo's return. Keys come out sorted and top-level members are indented
// one space. The array stays on one line, and an object inside it opens on that line, with its
// member at three spaces and its closing brace at two.
const std::string kInfoPrinted = "{\n"
                                 " \"empty\": {},\n"
                                 " \"list\": [1, 2, {\n"
                                 "   \"a\": true\n"
                                 "  }],\n"
                                 " \"name\": \"fake\",\n"
                                 " \"version\": \"2.9.5\"\n"
                                 "}\n";

// Requests exactly as the client writes them: the parameters as key and
// JSON text, in their order.
using Parameters = std::vector<std::pair<std::string, std::string>>;
// Rebuilds the client's exact bytes, since the recorded requests are compared as whole strings,
// spacing included. Every request carries apiVersion 42 and compressResponse true. With no
// parameters the block is "{}" on one line. Otherwise each pair goes on its own line indented two
// spaces, joined by commas and closed by "\n }".
std::string request(const std::string& name, const Parameters& parameters = {}) {
    std::string text = "{\n \"request\": \"" + name + "\",\n \"apiVersion\": 42,\n \"compressResponse\": true,\n";
    text += " \"parameters\": {";
    for (size_t i = 0; i < parameters.size(); ++i)
        text += (i ? ",\n  \"" : "\n  \"") + parameters[i].first + "\": " + parameters[i].second;
    text += parameters.empty() ? "}" : "\n }";
    return text + "\n}";
}
// Adds quotes without escaping; it is only used with user names, passwords and tokens that need
// none.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }
// userName must come before password, because parameter order is part of the compared text.
std::string login(const std::string& user, const std::string& password) {
    return request("authAsync", {{"userName", quoted(user)}, {"password", quoted(password)}});
}
// A token login sends no userName, only the password, token and tokenSession, in that order.
std::string tokenLogin(const std::string& password, const std::string& token, const std::string& session) {
    return request("authAsync", {{"password", quoted(password)}, {"token", quoted(token)},
                                 {"tokenSession", quoted(session)}});
}
// The requestId is the bare number 7, matching kAuthQueued's return.
const std::string kResult7 = request("getRequestResult", {{"requestId", "7"}});
const std::string kGetServerInfo = request("getServerInfo");

// The fixed tail of the usage text. It holds the password hint, the help pointer, and every
// command indented three spaces in the client's own order, ending in a blank line. Adding or
// reordering a command in the client means changing this list.
std::string usageEnd() {
    std::string text = "An API authentication password can be provided with the \"TIDEWHEEL_API_PASSWORD\" "
                       "environment variable.\nOtherwise an interactive prompt will be provided.\n\n"
                       "For more advanced help: tidewheel api help [command]\n\nList of commands:\n";
    // Match::Usage checks only kUsageStart and this tail, so the option text printed between them
    // is not pinned down.
    for (const char* name :
         {"help", "addWrangler", "createDestination", "createManifest", "createSharedToken", "createAPIToken",
          "createTransfer", "deleteDestination", "deleteManifest", "deleteObjectUserData", "deleteSandboxMapping",
          "deleteSharedToken", "deleteTransfer", "deleteWrangler", "updateSharedToken", "updateAPIToken", "echo",
          "failTransfer", "getConnection", "getConnections", "garbageCollect", "getDestination", "getDestinations",
          "getEventLog", "getManifest", "getManifestFiles", "getManifests", "getSandboxMappings", "getSharedToken",
          "getSharedTokens", "getRequestResult", "getRequestStatus", "getServerInfo", "getThirdPartyLicenses",
          "getTransfer", "getTransfers", "getWranglers", "du", "ls", "lsList", "lsRoots", "mkdir", "mkFile", "mv",
          "resumeTransfer", "rm", "schedulePing", "updateBandwidthLimits", "setExternalAddress", "setSandboxMapping",
          "setSendRateMax", "setTransferPriority", "setTransferSendRateMax", "suspendTransfer", "testConnection",
          "updateConnectionParams", "updateGarbageCollectSettings", "updateObjectUserData", "updateTransferDefaults",
          "waitForManifest", "waitForTransfer", "registerSyncFolder", "unregisterSyncFolder", "validateSyncFolder",
          "recvAllowOnlyAuthorizedClients", "recvAddAuthorizedClient", "recvRemoveAuthorizedClient", "recvGetSources",
          "recvGetTransfers", "recvGetIdlePort", "recvSuspendTransfer", "recvResumeTransfer", "recvDeleteTransfer"})
        text += std::string("   ") + name + "\n";
    return text + "\n";
}

const std::string kUsageStart =
    "tidewheel api help [cmd] -- print help\ntidewheel api cmd [options] -- execute API command:\n";

// Usage ignores a row's expected string and checks against kUsageStart and usageEnd() instead.
enum class Match { Exact, Prefix, Suffix, Contains, Usage };

// One invocation of the command. script is handed to a fresh RecordingServer, and requests must
// equal what that server recorded, in order. out and err are checked according to their Match, and
// status is the exit status.
struct Row {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::vector<std::string>> script;
    std::vector<std::string> requests;
    std::string out;
    Match outMatch;
    std::string err;
    Match errMatch;
    int status;
    // Standard input of the command (empty: it ends at once).
    std::string input = {};
};

// stream names which output failed in the assertion message. Every case but Exact also prints the
// whole actual text.
void expectMatch(const std::string& actual, const std::string& expected, Match match, const char* stream) {
    switch (match) {
    case Match::Exact:
        EXPECT_EQ(actual, expected) << stream;
        break;
    case Match::Prefix:
        EXPECT_TRUE(startsWith(actual, expected)) << stream << ":\n" << actual;
        break;
    case Match::Suffix:
        EXPECT_TRUE(endsWith(actual, expected)) << stream << ":\n" << actual;
        break;
    case Match::Contains:
        EXPECT_NE(actual.find(expected), std::string::npos) << stream << ":\n" << actual;
        break;
    case Match::Usage:
        EXPECT_TRUE(startsWith(actual, kUsageStart) && endsWith(actual, usageEnd())) << stream << ":\n" << actual;
        break;
    }
}

// Each row gets its own server, so the script index and the recorded requests start from zero per
// row.
void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RecordingServer server(row.script);
        const RunResult result = runApi(row.args, server.port(), row.env, row.input);
        // stop() comes after the command has exited, so its connection is already closed and the
        // join returns promptly with every request recorded.
        const std::vector<std::string> requests = server.stop();
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(requests, row.requests);
        // When nothing is expected, the command must not even open a connection, not just send
        // nothing.
        if (row.requests.empty()) {
            EXPECT_EQ(server.connections(), 0);
        }
        expectMatch(result.out, row.out, row.outMatch, "stdout");
        expectMatch(result.err, row.err, row.errMatch, "stderr");
    }
}

// The leading global options of most rows.
std::vector<std::string> at(std::vector<std::string> args) {
    // "@PORT" is swapped for the row's server port later, in runApi.
    args.insert(args.begin(), {"--host", "127.0.0.1", "--api-control-port", "@PORT"});
    return args;
}

// With the variable set, the password is taken from it and no prompt appears.
const std::vector<std::string> kPassword{"TIDEWHEEL_API_PASSWORD=pw"};
// Without the variable, a login prompts. Under setsid there is no terminal, so the prompt reads
// the empty standard input.
const std::vector<std::string> kNoPassword{};

TEST(ApiFramework, UsageHelpAndCommandsRefusedBeforeAnythingIsSent) {
    // Printed right after the prompt text, because the read from the empty standard input fails.
    const std::string noTerminal = "TideWheel command error: Cannot read the password from the terminal; set "
                                   "TIDEWHEEL_API_PASSWORD.\n\n";
    // Every row here expects no request, so the command must fail or finish before connecting. The
    // unknown command row with the variable set reports straight away, while the one without the
    // variable shows the prompt first, so the password step comes before the command is looked up.
    // A help lookup of an unknown command exits 8, and the other refusals exit 1. Port values
    // "-1", "-0" and "65536" are rejected before any connection.
    const std::vector<Row> rows = {
        {"no command", at({}), kNoPassword, {}, {}, "", Match::Usage, "", Match::Exact, 0},
        {"help alone, global options around it", at({"help", "--superuser"}), kNoPassword, {}, {}, "", Match::Usage,
         "", Match::Exact, 0},
        {"help for a command: its options, no password asked", at({"help", "getServerInfo"}), kNoPassword, {}, {},
         "Returns information about the connected server, including its name and API version.:\n\n", Match::Exact,
         "", Match::Exact, 0},
        {"help reads no certificates", at({"--api-trusted-cert", "/nonexistent/ca.pem", "help", "getServerInfo"}),
         kNoPassword, {}, {},
         "Returns information about the connected server, including its name and API version.:\n\n", Match::Exact,
         "", Match::Exact, 0},
        {"help for an unknown command, later tokens ignored", at({"help", "nosuch", "--bogus", "x"}), kNoPassword,
         {}, {}, "Invalid command: nosuch\n\n", Match::Exact, "", Match::Exact, 8},
        {"unknown command", at({"nosuch"}), kPassword, {}, {}, "", Match::Exact,
         "TideWheel command error: Unrecognized API command: nosuch\n\n", Match::Exact, 1},
        {"unknown command: the password is asked first", at({"--user", "alice", "nosuch"}), kNoPassword, {}, {}, "",
         Match::Exact, "Enter password for \"alice\"@127.0.0.1: " + noTerminal, Match::Exact, 1},
        {"a token login asks in the login name's name", at({"--authToken", "tok", "getServerInfo"}), kNoPassword,
         {}, {}, "", Match::Exact, "Enter password for \"" + loginName() + "\"@127.0.0.1: " + noTerminal,
         Match::Exact, 1},
        {"negative port", {"--host", "127.0.0.1", "--api-control-port", "-1", "--no-auth", "getServerInfo"},
         kPassword, {}, {}, "", Match::Exact, "TideWheel command error: ", Match::Prefix, 1},
        {"signed zero port", {"--api-control-port", "-0", "--no-auth", "getServerInfo"}, kPassword, {}, {}, "",
         Match::Exact, "TideWheel command error: ", Match::Prefix, 1},
        {"port out of range", {"--api-control-port", "65536", "--no-auth", "getServerInfo"}, kPassword, {}, {}, "",
         Match::Exact, "TideWheel command error: ", Match::Prefix, 1},
        {"global option without its value", at({"getServerInfo", "--no-auth", "--user"}), kPassword, {}, {}, "",
         Match::Exact, "TideWheel command error: ", Match::Prefix, 1},
        {"trusted certificates that cannot be read", at({"--no-auth", "--api-trusted-cert", "/nonexistent/ca.pem",
                                                         "getServerInfo"}),
         kPassword, {}, {}, "", Match::Exact,
         "TideWheel command error: Cannot read the trusted certificates in /nonexistent/ca.pem.\n\n", Match::Exact,
         1},
    };
    runRows(rows);
}

TEST(ApiFramework, LoginsPrivilegesAndPrintedReplies) {
    // A user login to the row's server; with() appends the command and its options after these.
    const std::vector<std::string> alice = at({"--user", "alice"});
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = alice;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Privilege requests carry no parameters, so their text is fixed.
    const std::string superuser = request("superuser");
    const std::string wrangler = request("wrangler");
    const std::string superDenied = reply(false, "Superuser privileges denied.");
    // The rows expect this exact text on stderr, so both have to change together.
    const std::string wranglerDenied = reply(false, "Wranger privileges denied.");
    // A user login is traced as follows. The client sends login("alice", "pw"), gets kAuthQueued,
    // asks kResult7, gets kDone, and only then sends getServerInfo, whose reply kInfo prints as
    // kInfoPrinted. A refused superuser request ends the command with status 8, while a refused
    // wrangler request alone is ignored. When superuser is granted, no wrangler request is sent,
    // whatever the option order. A failure prints the message in quotes, unless it is empty, and
    // exits 8.
    const std::vector<Row> rows = {
        {"no login", at({"--no-auth", "getServerInfo"}), kPassword, {{kInfo}}, {kGetServerInfo}, kInfoPrinted,
         Match::Exact, "", Match::Exact, 0},
        {"global options after the command", {"getServerInfo", "--host", "127.0.0.1", "--no-auth",
                                              "--api-control-port", "@PORT"},
         kPassword, {{kInfo}}, {kGetServerInfo}, kInfoPrinted, Match::Exact, "", Match::Exact, 0},
        {"extra tokens after a command without options", at({"--no-auth", "getServerInfo", "--bogus", "x"}),
         kPassword, {{kInfo}}, {kGetServerInfo}, kInfoPrinted, Match::Exact, "", Match::Exact, 0},
        {"user login", with({"getServerInfo"}), kPassword, {{kAuthQueued}, {kDone}, {kInfo}},
         {login("alice", "pw"), kResult7, kGetServerInfo}, kInfoPrinted, Match::Exact, "", Match::Exact, 0},
        {"empty password from the variable", with({"getServerInfo"}), {"TIDEWHEEL_API_PASSWORD="},
         {{kAuthQueued}, {kDone}, {kInfo}}, {login("alice", ""), kResult7, kGetServerInfo}, kInfoPrinted,
         Match::Exact, "", Match::Exact, 0},
        {"login refused", with({"getServerInfo"}), kPassword,
         {{kAuthQueued}, {reply(false, "Authentication failed.")}}, {login("alice", "pw"), kResult7}, "",
         Match::Exact, "getServerInfo failed: \"Authentication failed.\"\n", Match::Exact, 8},
        {"login not even queued", with({"getServerInfo"}), kPassword, {{reply(false, "Bad request.")}},
         {login("alice", "pw")}, "", Match::Exact, "getServerInfo failed: \"Bad request.\"\n", Match::Exact, 8},
        {"empty user: nothing asked, no login", at({"--user", "", "getServerInfo"}), kNoPassword,
         {{reply(false, "Not authenticated")}}, {kGetServerInfo}, "", Match::Exact,
         "getServerInfo failed: \"Not authenticated\"\n", Match::Exact, 8},
        {"no terminal: a password piped on standard input", with({"getServerInfo"}), kNoPassword,
         {{kAuthQueued}, {kDone}, {kInfo}}, {login("alice", "piped-pw"), kResult7, kGetServerInfo}, kInfoPrinted,
         Match::Exact, "Enter password for \"alice\"@127.0.0.1: ", Match::Exact, 0, "piped-pw\n"},
        {"no terminal: an empty line is an empty password", with({"getServerInfo"}), kNoPassword,
         {{kAuthQueued}, {kDone}, {kInfo}}, {login("alice", ""), kResult7, kGetServerInfo}, kInfoPrinted,
         Match::Exact, "Enter password for \"alice\"@127.0.0.1: ", Match::Exact, 0, "\n"},
        {"token login with the variable as its password", at({"--authToken", "tok", "--authTokenSession", "s1",
                                                              "getServerInfo"}),
         kPassword, {{kAuthQueued}, {kDone}, {kInfo}},
         {tokenLogin("pw", "tok", "s1"), kResult7,
          kGetServerInfo},
         kInfoPrinted, Match::Exact, "", Match::Exact, 0},
        {"token login without user or variable: empty password and session sent",
         at({"--user", "", "--authToken", "tok", "getServerInfo"}), kNoPassword, {{kAuthQueued}, {kDone}, {kInfo}},
         {tokenLogin("", "tok", ""), kResult7, kGetServerInfo},
         kInfoPrinted, Match::Exact, "", Match::Exact, 0},
        {"superuser granted", with({"--superuser", "getServerInfo"}), kPassword,
         {{kAuthQueued}, {kDone}, {kDone}, {kInfo}}, {login("alice", "pw"), kResult7, superuser, kGetServerInfo},
         kInfoPrinted, Match::Exact, "", Match::Exact, 0},
        {"superuser refused", with({"--superuser", "getServerInfo"}), kPassword,
         {{kAuthQueued}, {kDone}, {superDenied}}, {login("alice", "pw"), kResult7, superuser}, "", Match::Exact,
         "getServerInfo failed: \"Superuser privileges denied.\"\n", Match::Exact, 8},
        {"wrangler refused: not checked", with({"--wrangler", "getServerInfo"}), kPassword,
         {{kAuthQueued}, {kDone}, {wranglerDenied}, {kInfo}},
         {login("alice", "pw"), kResult7, wrangler, kGetServerInfo}, kInfoPrinted, Match::Exact, "", Match::Exact, 0},
        {"superuser refused, wrangler granted: the command goes on", with({"--superuser", "--wrangler",
                                                                           "getServerInfo"}),
         kPassword, {{kAuthQueued}, {kDone}, {superDenied}, {kDone}, {kInfo}},
         {login("alice", "pw"), kResult7, superuser, wrangler, kGetServerInfo}, kInfoPrinted, Match::Exact, "",
         Match::Exact, 0},
        {"superuser and wrangler refused: the wrangler's refusal is printed", with({"--superuser", "--wrangler",
                                                                                    "getServerInfo"}),
         kPassword, {{kAuthQueued}, {kDone}, {superDenied}, {wranglerDenied}},
         {login("alice", "pw"), kResult7, superuser, wrangler}, "", Match::Exact,
         "getServerInfo failed: \"Wranger privileges denied.\"\n", Match::Exact, 8},
        {"superuser granted, wrangler not asked", with({"--wrangler", "--superuser", "getServerInfo"}), kPassword,
         {{kAuthQueued}, {kDone}, {kDone}, {kInfo}}, {login("alice", "pw"), kResult7, superuser, kGetServerInfo},
         kInfoPrinted, Match::Exact, "", Match::Exact, 0},
        {"no-auth ignores the login options", at({"--authToken", "tok", "--superuser", "--no-auth", "getServerInfo"}),
         kNoPassword, {{kInfo}}, {kGetServerInfo}, kInfoPrinted, Match::Exact, "", Match::Exact, 0},
        {"null return prints nothing", at({"--no-auth", "getServerInfo"}), kPassword, {{kDone}}, {kGetServerInfo},
         "", Match::Exact, "", Match::Exact, 0},
        {"absent return prints nothing", at({"--no-auth", "getServerInfo"}), kPassword, {{reply(true, "ok")}},
         {kGetServerInfo}, "", Match::Exact, "", Match::Exact, 0},
        {"scalars and arrays at the top", at({"--no-auth", "getServerInfo"}), kPassword,
         {{reply(true, "ok", R"([[], "x", {}, 1.5, [{"k": null}]])")}}, {kGetServerInfo},
         "[[], \"x\", {}, 1.5, [{\n   \"k\": null\n  }]]\n", Match::Exact, "", Match::Exact, 0},
        {"failure with an empty message: no quotes", at({"--no-auth", "getServerInfo"}), kPassword,
         {{reply(false, "")}}, {kGetServerInfo}, "", Match::Exact, "getServerInfo failed: \n", Match::Exact, 8},
        {"failure message escaped for a command line", at({"--no-auth", "getServerInfo"}), kPassword,
         {{reply(false, R"(say \"hi\" it's a\\b)")}}, {kGetServerInfo}, "", Match::Exact,
         "getServerInfo failed: \"say \"hi\" it's a\\b\"\n", Match::Exact, 8},
        // The log lines the reply caused come first, the failure line last
        // and whole.
        {"a reply that is not JSON is a failure; logs stay off standard output", at({"--no-auth", "getServerInfo"}),
         kPassword, {{"not json"}}, {kGetServerInfo}, "", Match::Exact,
         " - ERROR: Required key not found: message\ngetServerInfo failed: \n", Match::Suffix, 8},
    };
    runRows(rows);
}

// A server that cannot be reached: the client's own text, then the host,
// the port and the system's reason, status 255, nothing on standard output.
TEST(ApiFramework, UnreachableServerIsNamedWithTheReason) {
    // A port taken from freePort, which no one is expected to listen on, so the connection is
    // refused.
    const uint16_t closedPort = tw::test::freePort(SOCK_STREAM);
    const std::string closed = std::to_string(closedPort);
    // In a namespace of the test's own, with no interface but loopback,
    // any other address has no route; nothing leaves the namespace.
    tw::e2e::NetNamespace ns("twunr");
    // Without the namespace, the unreachable case cannot be run.
    ASSERT_TRUE(ns.ok());
    // An empty netns runs that case in the test's own network namespace; the other runs inside ns.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string netns;
        std::string err;
    } cases[] = {
        {"nothing listens on the port",
         {"api", "--host", "127.0.0.1", "--api-control-port", closed, "--no-auth", "getServerInfo"}, "",
         "TideWheel command error: Failed to establish network connection. (127.0.0.1 port " + closed +
             ": Connection refused)\n\n"},
        {"no route to the host",
         {"api", "--host", "10.77.250.1", "--api-control-port", "8886", "--no-auth", "getServerInfo"}, ns.name(),
         "TideWheel command error: Failed to create API connection: (Error code 0x65) Network is unreachable "
         "(10.77.250.1 port "
         "8886)\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.netns = c.netns;
        // Unlike runApi, no program is set here, so each case's arguments name the api subcommand
        // themselves.
        const RunResult result = tw::e2e::run(c.args, options);
        // Both connection failures share status 255, unlike the refused logins and commands, which
        // exit 8 or 1.
        EXPECT_EQ(result.status, 255) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

// The client's own 15 s receive time-out, against a server that never
// answers.
TEST(ApiFramework, SilentServerEndsWithReceiveFailure) {
    // The empty script makes the server record getServerInfo and never reply, so the client's
    // receive time-out is what ends the command.
    runRows({{"silent server", at({"--no-auth", "getServerInfo"}), kPassword, {}, {kGetServerInfo}, "",
              Match::Exact, "TideWheel command error: Failed to receive response.\n\n", Match::Exact, 255}});
}

} // namespace

namespace {

// Runs the api command on a new pseudo-terminal, answers its password
// prompt with answer (when one comes) and records the terminal's whole
// transcript: the transcript on stdout, the command's status as its own.
RunResult runOnTerminal(const std::vector<std::string>& args, const std::string& answer,
                        const std::vector<std::string>& env) {
    // The Python script forks the command onto a pseudo-terminal and reads everything it writes,
    // stdout and stderr alike, for up to 30 s. The first time the transcript ends in ": ", which
    // is the prompt's ending, it writes the answer and a newline, once only. Echoed input would
    // show up in the transcript, which lets the tests check that the password is not echoed. The
    // exit status is the command's, cut to a byte.
    static const char* const kScript = R"(
import os, pty, select, sys, time
answer = sys.argv[1].encode()
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
transcript = b""
answered = False
deadline = time.time() + 30
while time.time() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.2)
    if not ready:
        continue
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    transcript += chunk
    if not answered and transcript.endswith(b": "):
        os.write(fd, answer + b"\n")
        answered = True
_, status = os.waitpid(pid, 0)
sys.stdout.write(transcript.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status) & 255)
)";
    // In the script, the answer becomes sys.argv[1] and the binary path becomes sys.argv[2]. The
    // binary is then exec'd with "api" and args after it.
    std::vector<std::string> all{"-c", kScript, answer, tw::e2e::tidewheelPath(), "api"};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions options;
    options.program = "/usr/bin/python3";
    options.env = env;
    return tw::e2e::run(all, options);
}

// Each search resumes one character after the last hit, so overlapping hits count: count("aaa",
// "aa") is 2.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The prompt is asked once on the terminal, without echo, and its answer is
// the password sent; the variable, even empty, keeps it from being asked.
TEST(ApiFramework, PasswordPromptOnTheTerminal) {
    {
        // One login, its result and the info reply, as for a user login with the variable set.
        RecordingServer server({{kAuthQueued}, {kDone}, {kInfo}});
        const RunResult result = runOnTerminal(
            {"--host", "127.0.0.1", "--api-control-port", std::to_string(server.port()), "--user", "alice",
             "getServerInfo"},
            "typed-pw", {});
        const std::vector<std::string> requests = server.stop();
        EXPECT_EQ(result.status, 0) << result.out;
        // The prompt must appear exactly once, so a second prompt or a reprint would fail this
        // check.
        EXPECT_EQ(count(result.out, "Enter password for \"alice\"@127.0.0.1: "), 1u) << result.out;
        // The typed answer must not be echoed back into the terminal transcript.
        EXPECT_EQ(result.out.find("typed-pw"), std::string::npos) << result.out;
        EXPECT_EQ(requests, (std::vector<std::string>{login("alice", "typed-pw"), kResult7, kGetServerInfo}));
    }
    // Even an empty variable suppresses the prompt. The answer is still offered, but it is never
    // written because no ": " ending appears.
    for (const char* value : {"TIDEWHEEL_API_PASSWORD=", "TIDEWHEEL_API_PASSWORD=from-env"}) {
        SCOPED_TRACE(value);
        RecordingServer server({{kAuthQueued}, {kDone}, {kInfo}});
        const RunResult result = runOnTerminal(
            {"--host", "127.0.0.1", "--api-control-port", std::to_string(server.port()), "--user", "alice",
             "getServerInfo"},
            "typed-pw", {value});
        const std::vector<std::string> requests = server.stop();
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out.find("Enter password"), std::string::npos) << result.out;
        // The password expected on the wire is whatever follows "=", here "" or "from-env".
        const std::string password = std::string(value).substr(std::string("TIDEWHEEL_API_PASSWORD=").size());
        EXPECT_EQ(requests, (std::vector<std::string>{login("alice", password), kResult7, kGetServerInfo}));
    }
}

using tw::e2e::kApiSuperuser;
using tw::e2e::kApiUser;
using tw::e2e::kApiWrangler;

// Logins and privilege requests against a real server; the server's own
// information tells who the connection ended up as.
TEST(ApiLogin, RealServerLoginsAndPrivileges) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    // The server log is printed only when start() fails.
    ASSERT_TRUE(server.start()) << server.log();

    // The wrangler group becomes one, and an API token with a password is
    // made, through the test client as the superuser.
    const std::string setup = "import twapi\n"
                              "with twapi.Client('127.0.0.1', " + std::to_string(server.apiPort()) + ") as c:\n"
                              "    c.auth('" + kApiSuperuser.name + "', '" + kApiSuperuser.password + "')\n"
                              "    c.call('superuser')\n"
                              "    c.call_waiting('addWrangler', {'name': '" + std::string(tw::e2e::kApiWranglerGroup) +
                              "', 'isGroup': True})\n"
                              "    print(c.call('createAPIToken', {'path': '/tmp', 'password': 'token-pw'})['token'], end='')\n";
    // The token is printed with end='', so stdout is exactly the token, with no newline to strip.
    const RunResult made = tw::e2e::python(setup);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string token = made.out;
    ASSERT_FALSE(token.empty());

    // A user login with that account's name; its password comes from each case's env.
    auto as = [](const tw::e2e::ApiAccount& account) { return std::vector<std::string>{"--user", account.name}; };
    // A case succeeds when status is 0, and jq then checks stdout; for any other status, err must
    // be a prefix of stderr.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string jq;   // a success: jq -e accepts stdout with this filter
        std::string err;  // a failure: stderr begins with this
    };
    const std::string plain = std::string("TIDEWHEEL_API_PASSWORD=") + kApiUser.password;
    const std::string super = std::string("TIDEWHEEL_API_PASSWORD=") + kApiSuperuser.password;
    const std::string wrangler = std::string("TIDEWHEEL_API_PASSWORD=") + kApiWrangler.password;
    auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The jq filters name "twapiuser" literally, so they must match kApiUser's name. The token
    // cases log in with the token made above and "token-pw", and the empty --user keeps the first
    // of them from being a user login. A wrangler refused superuser still gets wrangler rights and
    // exits 0. A plain user refused both privileges gets the wrangler refusal printed.
    const std::vector<Case> cases = {
        {"right password", plus(as(kApiUser), {"getServerInfo"}), {plain}, 0,
         ".user.userName == \"twapiuser\" and .user.superuser == false", ""},
        {"wrong password", plus(as(kApiUser), {"getServerInfo"}), {"TIDEWHEEL_API_PASSWORD=wrong"}, 8, "",
         "getServerInfo failed: \""},
        {"empty password", plus(as(kApiUser), {"getServerInfo"}), {"TIDEWHEEL_API_PASSWORD="}, 8, "",
         "getServerInfo failed: \""},
        {"no-auth: no login", plus(as(kApiUser), {"--no-auth", "getServerInfo"}), {}, 0, "has(\"user\") | not", ""},
        {"empty user: no login, nothing asked", {"--user", "", "getServerInfo"}, {}, 0, "has(\"user\") | not", ""},
        {"token with its password", {"--user", "", "--authToken", token, "getServerInfo"},
         {"TIDEWHEEL_API_PASSWORD=token-pw"}, 0, ".user.token == \"" + token + "\"", ""},
        {"token with a wrong password", {"--authToken", token, "getServerInfo"}, {"TIDEWHEEL_API_PASSWORD=nope"}, 8,
         "", "getServerInfo failed: \""},
        {"superuser", plus(as(kApiSuperuser), {"--superuser", "getServerInfo"}), {super}, 0,
         ".user.superuser == true and has(\"configuration\")", ""},
        {"plain user refused superuser", plus(as(kApiUser), {"--superuser", "getServerInfo"}), {plain}, 8, "",
         "getServerInfo failed: \""},
        {"wrangler", plus(as(kApiWrangler), {"--wrangler", "getServerInfo"}), {wrangler}, 0,
         ".user.wrangler == true and .user.superuser == false", ""},
        {"wrangler refused superuser falls back to wrangler",
         plus(as(kApiWrangler), {"--superuser", "--wrangler", "getServerInfo"}), {wrangler}, 0,
         ".user.wrangler == true and .user.superuser == false", ""},
        {"plain user refused both", plus(as(kApiUser), {"--superuser", "--wrangler", "getServerInfo"}), {plain}, 8,
         "", "getServerInfo failed: \"Wranger privileges denied.\"\n"},
        {"superuser with wrangler too", plus(as(kApiSuperuser), {"--wrangler", "--superuser", "getServerInfo"}),
         {super}, 0, ".user.superuser == true", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.env = c.env;
        // server.api runs the command against this server's API port with the case's environment.
        const RunResult result = server.api(c.args, options);
        EXPECT_EQ(result.status, c.status) << result.err;
        // On success, stderr must be empty as well, so a warning printed alongside a good result
        // fails the case.
        if (c.status == 0) {
            EXPECT_TRUE(tw::e2e::jqAccepts(result.out, c.jq)) << c.jq << "\n" << result.out;
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(startsWith(result.err, c.err)) << result.err;
        }
    }

    // The password typed at the prompt logs in.
    const RunResult typed = runOnTerminal({"--host", "127.0.0.1", "--api-control-port",
                                           std::to_string(server.apiPort()), "--user", kApiUser.name,
                                           "getServerInfo"},
                                          kApiUser.password, {});
    EXPECT_EQ(typed.status, 0) << typed.out;
    // The prompt text names the account literally, so it has to match kApiUser's name.
    EXPECT_EQ(count(typed.out, "Enter password for \"twapiuser\"@127.0.0.1: "), 1u) << typed.out;
    EXPECT_EQ(typed.out.find(kApiUser.password), std::string::npos) << typed.out;
    // The reply is printed with a space after each colon, which this search relies on.
    EXPECT_NE(typed.out.find("\"userName\": \"twapiuser\""), std::string::npos) << typed.out;
}

// A browser's library against the real server: a listing of 2,000 files
// (far more than one WebSocket frame holds) arrives whole as one message,
// and a page from an origin the server does not accept is told why with the
// close code and reason.
TEST(ApiBrowser, ALargeListingArrivesWholeAndARefusedOriginIsTold) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();
    tw::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // 2,000 one-byte files make the listing reply large enough to need more than one frame.
    for (int i = 0; i < 2000; ++i) dir.write("file-" + std::to_string(i), "x");

    // Both connections disable ping traffic and lift the library's message size limit
    // (max_size=None), so a large reply is not cut off. Logins and listings are asynchronous, so
    // each goes through getRequestResult using the returned requestId. The listing line prints the
    // file count and whether the reply's encoded size exceeds 131072 bytes, plus the message when
    // no files came back. The second origin is expected to be closed on, and its close code and
    // reason are printed.
    const std::string script = R"PY(
import asyncio
import json
import sys

import websockets

port, user, password, path = sys.argv[1:5]
uri = "ws://127.0.0.1:%s/" % port
options = dict(ping_interval=None, max_size=None, open_timeout=10, close_timeout=10)


async def call(ws, request, parameters):
    await ws.send(json.dumps({"request": request, "parameters": parameters}))
    text = await asyncio.wait_for(ws.recv(), 30)
    return len(text.encode()), json.loads(text)


async def result(ws, request, parameters):
    size, answer = await call(ws, request, parameters)
    assert answer["success"], answer
    return await call(ws, "getRequestResult", {"requestId": answer["return"]["requestId"]})


async def main():
    async with websockets.connect(uri, origin="http://localhost", **options) as ws:
        size, login = await result(ws, "authAsync", {"userName": user, "password": password})
        print("login", login["success"])
        size, listing = await result(ws, "lsAsync", {"path": path})
        files = listing.get("return", {}).get("ls", {}).get("files", [])
        print("listing", listing["success"], len(files), size > 131072, *([] if files else [listing["message"]]))
    async with websockets.connect(uri, origin="http://elsewhere.example", **options) as ws:
        try:
            await asyncio.wait_for(ws.recv(), 10)
        except websockets.exceptions.ConnectionClosed as closed:
            print("refused", closed.rcvd.code if closed.rcvd else None, closed.rcvd.reason if closed.rcvd else None)


asyncio.run(main())
)PY";
    RunOptions options;
    // The script runs under tw::test::systemPython() rather than /usr/bin/python3.
    options.program = tw::test::systemPython();
    const RunResult ran = tw::e2e::run({"-c", script, std::to_string(server.apiPort()), kApiUser.name,
                                        kApiUser.password, dir.path().string()},
                                       options);
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The refusal must be the WebSocket policy-violation code 1008, with the reason "origin not
    // allowed".
    EXPECT_EQ(ran.out, "login True\nlisting True 2000 True\nrefused 1008 origin not allowed\n") << ran.err;
}

} // namespace
