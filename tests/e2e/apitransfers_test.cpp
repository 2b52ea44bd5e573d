// The api commands for sending transfers that exist: their state, the wait
// for their end, their scheduling, failing and deleting them, and the user
// data of objects. A recording stand-in server pins down the exact requests
// each command line sends and how the replies are printed; a real server
// shows that the commands do their work.
#include "apiclient/api.h"
#include "apiclient/command.h"
#include "server/apitransport/apisecuritycontext.h"
#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/FakeApiServer.h"
#include "tests/support/MotoServer.h"
#include "tests/support/ScriptedApiServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using tw::e2e::kApiUser;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;

using tw::e2e::collapsed;

using tw::e2e::kHeartbeatPacket;

// Runs the api client's transfer and user-data commands end to end in three ways. Table rows in
// ScriptedCase are widened by runCases into the shared scripted form, which pins each command
// line's exact JSON requests, printed output, error text and exit status against a recording
// server that replays canned reply packets; rows that log in get a fixed two-exchange login placed
// ahead of their own. Option-error and help checks run the client alone, with helpOptions
// splitting the formatter's output into entries. A progress check watches the terminal wait line,
// and the ApiTransferServer fixture builds one shared destination and manifest on a real server,
// creates transfers per test and reads their effects back through getTransfer and jq.
const bool sAccounts = tw::e2e::useApiAccounts();

// Builds the expected text of one request from a method name and its parameters. Recorded requests
// are compared with it after compactJson, so parameters must be written compact and with their
// keys in the order the client sends them.
std::string request(const std::string& name, const std::string& parameters) {
    return tw::test::apiRequestEnvelope(name, parameters);
}

// A success with no return value: the login's second reply and the result of accepted scheduling
// requests, where the client prints nothing to standard output.
const std::string kDone = R"({"success":true,"message":"Done."})";

// The reply to an asynchronous request. The id is spliced in unquoted, so it must be a number's
// digits; accepted("7") gives requestId 7, which the client must send back in its getRequestResult
// request.
std::string accepted(const std::string& requestId) {
    return R"({"success":true,"message":"Request accepted.","return":{"requestId":)" + requestId + "}}";
}

// A failed reply. The message goes into a JSON string as is, so callers write any escaping
// themselves; the rows below expect it on standard error as '<command> failed: "<message>"' with
// status 8.
std::string refusal(const std::string& message) {
    return R"({"success":false,"message":")" + message + R"(","errorType":"InvalidParameter"})";
}

// The user every logged-in case names, and the two exchanges of its login.
constexpr char kLoginUser[] = "twlogin";
// Given to the client through TIDEWHEEL_API_PASSWORD, never on the command line; it must match the
// password inside the first entry of kLoginRequests.
constexpr char kLoginPassword[] = "login-pw";
// The login as the client sends it: an asynchronous auth, then the result asked for with the id 1
// that the first reply of kLoginScript hands out.
const std::vector<std::string> kLoginRequests = {
    request("authAsync", R"({"userName":"twlogin","password":"login-pw"})"),
    request("getRequestResult", R"({"requestId":1})")};
// Replies that answer kLoginRequests one for one: the acceptance carrying id 1, then kDone.
// Logged-in rows get these two slots ahead of their own script.
const std::vector<std::vector<std::string>> kLoginScript = {{accepted("1")}, {kDone}};

// Runs the client once against the server on the loopback port at the given port. With login it
// names kLoginUser and puts the password in the environment; without it adds --no-auth so the
// server sees only the command's own requests.
RunResult runAgainst(uint16_t port, const std::vector<std::string>& args, bool login) {
    std::vector<std::string> all{"api", "--host", "127.0.0.1", "--api-control-port", std::to_string(port)};
    RunOptions options;
    if (login) {
        all.insert(all.end(), {"--user", kLoginUser});
        options.env = {std::string("TIDEWHEEL_API_PASSWORD=") + kLoginPassword};
    } else {
        all.push_back("--no-auth");
    }
    // The command and its options come after all connection and login options.
    all.insert(all.end(), args.begin(), args.end());
    return tw::e2e::run(all, options);
}

// One row of a table: the command line after the connection options, the reply slots, the requests
// expected in order, the expected standard output and error, and the exit status. Rows are filled
// positionally, so login, defaulting to false, is last and may be left off.
struct ScriptedCase {
    const char* label;
    std::vector<std::string> args;
    // The n-th request of the command is answered with the n-th list of
    // packets (after the login's, when it logs in).
    std::vector<std::vector<std::string>> script;
    // Only the command's own requests; a logged-in row's two login requests are added by runCases.
    std::vector<std::string> requests;
    std::string out;
    std::string err;
    // Every refusal row below expects 8; every successful row expects 0.
    int status;
    bool login = false;
};

// Turns each row into the shared tw::e2e::ScriptedCase and runs the whole set. A logged-in row
// starts from the login arguments, environment, script and requests, and its own are appended
// after them, so its n-th slot still answers its own n-th request, after the two login exchanges.
void runCases(const std::vector<ScriptedCase>& cases) {
    std::vector<tw::e2e::ScriptedCase> all;
    for (const ScriptedCase& c : cases) {
        // Starts from the expected output, error and status; the empty lists are filled below
        // according to login.
        tw::e2e::ScriptedCase shared{c.label, {}, {}, {}, c.out, c.err, c.status};
        if (c.login) {
            shared.args = {"--user", kLoginUser};
            shared.env = {std::string("TIDEWHEEL_API_PASSWORD=") + kLoginPassword};
            shared.script = kLoginScript;
            shared.requests = kLoginRequests;
        } else {
            shared.args = {"--no-auth"};
        }
        // Appending rather than assigning keeps the login prefix ahead of the row's own entries in
        // all three lists.
        shared.args.insert(shared.args.end(), c.args.begin(), c.args.end());
        shared.script.insert(shared.script.end(), c.script.begin(), c.script.end());
        shared.requests.insert(shared.requests.end(), c.requests.begin(), c.requests.end());
        all.push_back(std::move(shared));
    }
    tw::e2e::runScriptedCases(all, {});
}

// Covers the reading commands: getTransfer's switch, getTransfers' optional filters, and the
// wait's handling of heartbeats and refusals, once without and once with a login.
TEST(ApiTransferCommands, QueryAndWaitSendTheirRequestsAndPrintTheReply) {
    // bytesSent is the largest unsigned 64-bit value; sendingOut expects all its digits back,
    // which a pass through a double could not give, since a double cannot hold
    // 18446744073709551615 exactly.
    const std::string sending =
        R"({"success":true,"message":"","return":)"
        R"({"transferId":"T1","status":"sending","bytesSent":18446744073709551615}})";
    // The printed form: one space of indent per level, a newline after the closing brace, and keys
    // in alphabetical order (bytesSent, status, transferId), though the reply lists them the other
    // way round. The success message is not printed, only the return value.
    const std::string sendingOut =
        "{\n \"bytesSent\": 18446744073709551615,\n \"status\": \"sending\",\n \"transferId\": \"T1\"\n}\n";
    // An empty list, used for every getTransfers row since only the request differs between them.
    const std::string noTransfers = R"({"success":true,"message":"","return":{"transfers":[]}})";
    const std::string noTransfersOut = "{\n \"transfers\": []\n}\n";
    runCases({
        // The switch always has a value, so the key always goes out.
        {"getTransfer: the flags key is sent false",
         {"getTransfer", "--transferId", "T1"},
         {{sending}},
         {request("send.getTransfer", R"({"transferId":"T1","getCompleteFlags":false})")},
         sendingOut,
         "",
         0},
        {"getTransfer with the switch",
         {"getTransfer", "--getCompleteFlags", "--transferId", "T1"},
         {{sending}},
         {request("send.getTransfer", R"({"transferId":"T1","getCompleteFlags":true})")},
         sendingOut,
         "",
         0},
        {"getTransfer refused",
         {"getTransfer", "--transferId", "gone"},
         {{refusal("Could not access transfer 'gone': Transfer not found.")}},
         {request("send.getTransfer", R"({"transferId":"gone","getCompleteFlags":false})")},
         "",
         "getTransfer failed: \"Could not access transfer 'gone': Transfer not found.\"\n",
         8},
        {"getTransfers without filters",
         {"getTransfers"},
         {{noTransfers}},
         {request("send.getTransfers", "{}")},
         noTransfersOut,
         "",
         0},
        // Zero means nothing of its own to the client.
        {"getTransfers with limit 0",
         {"getTransfers", "--limit", "0"},
         {{noTransfers}},
         {request("send.getTransfers", R"({"limit":0})")},
         noTransfersOut,
         "",
         0},
        {"getTransfers: each filter its own value",
         {"getTransfers", "--before", "B", "--after", "A"},
         {{noTransfers}},
         {request("send.getTransfers", R"({"before":"B","after":"A"})")},
         noTransfersOut,
         "",
         0},
        // Given in the reverse order, sent in the request's own.
        {"getTransfers: every filter, in the request's order",
         {"getTransfers", "--limit", "4294967295", "--after", "A", "--before", "B", "--destinationId", "D"},
         {{noTransfers}},
         {request("send.getTransfers", R"({"destinationId":"D","before":"B","after":"A","limit":4294967295})")},
         noTransfersOut,
         "",
         0},
        // However many heartbeats come first, one reply is printed.
        {"waitForTransfer skips heartbeats",
         {"waitForTransfer", "--transferId", "T1"},
         {{kHeartbeatPacket, kHeartbeatPacket, kHeartbeatPacket,
           R"({"success":true,"message":"","return":{"transferId":"T1","status":"complete"}})"}},
         {request("send.waitForTransfer", R"({"transferId":"T1"})")},
         "{\n \"status\": \"complete\",\n \"transferId\": \"T1\"\n}\n",
         "",
         0},
        {"waitForTransfer of a failed transfer",
         {"waitForTransfer", "--transferId", "T1"},
         {{kHeartbeatPacket, refusal("Transfer failed: disk \\\"full\\\" \\\\ no space.")}},
         {request("send.waitForTransfer", R"({"transferId":"T1"})")},
         "",
         "waitForTransfer failed: \"Transfer failed: disk \"full\" \\ no space.\"\n",
         8},
        // The same commands with a login first.
        {"getTransfers logged in",
         {"getTransfers", "--destinationId", "D"},
         {{noTransfers}},
         {request("send.getTransfers", R"({"destinationId":"D"})")},
         noTransfersOut,
         "",
         0,
         true},
        {"waitForTransfer refused, logged in",
         {"waitForTransfer", "--transferId", "T9"},
         {{refusal("Could not access transfer 'T9': Transfer not found.")}},
         {request("send.waitForTransfer", R"({"transferId":"T9"})")},
         "",
         "waitForTransfer failed: \"Could not access transfer 'T9': Transfer not found.\"\n",
         8,
         true},
    });
}

// The four scheduling commands: the asynchronous request, then its result
// asked for on the same connection with the id the acceptance gave.
TEST(ApiTransferCommands, SchedulingCommandsWaitForTheirResult) {
    // Printed only once getRequestResult is answered; the acceptance itself is never printed.
    const std::string result = R"({"success":true,"message":"","return":{"transferId":"T1","status":"suspended"}})";
    const std::string resultOut = "{\n \"status\": \"suspended\",\n \"transferId\": \"T1\"\n}\n";
    // Each successful row needs two slots: the acceptance of the Async request, then the answer to
    // getRequestResult, which may come after heartbeats. A refusal in the first slot ends the
    // command, so such rows list one request. In the 0.1 row the float nearest 0.1 is about
    // 0.1000000014901161, printed as 0.10000000149011612; whole rates such as 2500000 gain a .0.
    runCases({
        // The largest request id goes back digit for digit.
        {"suspendTransfer",
         {"suspendTransfer", "--transferId", "T1"},
         {{accepted("18446744073709551615")}, {kHeartbeatPacket, result}},
         {request("send.suspendTransferAsync", R"({"transferId":"T1"})"),
          request("getRequestResult", R"({"requestId":18446744073709551615})")},
         resultOut,
         "",
         0},
        {"suspendTransfer refused: no result asked for",
         {"suspendTransfer", "--transferId", "T1"},
         {{refusal("Transfer is not active.")}},
         {request("send.suspendTransferAsync", R"({"transferId":"T1"})")},
         "",
         "suspendTransfer failed: \"Transfer is not active.\"\n",
         8},
        {"suspendTransfer: the work failed",
         {"suspendTransfer", "--transferId", "T1"},
         {{accepted("5")}, {refusal("Transfer already complete.")}},
         {request("send.suspendTransferAsync", R"({"transferId":"T1"})"),
          request("getRequestResult", R"({"requestId":5})")},
         "",
         "suspendTransfer failed: \"Transfer already complete.\"\n",
         8},
        {"resumeTransfer",
         {"resumeTransfer", "--transferId", "T1"},
         {{accepted("7")}, {result}},
         {request("send.resumeTransferAsync", R"({"transferId":"T1"})"),
          request("getRequestResult", R"({"requestId":7})")},
         resultOut,
         "",
         0},
        {"resumeTransfer refused",
         {"resumeTransfer", "--transferId", "T1"},
         {{refusal("Transfer is not suspended.")}},
         {request("send.resumeTransferAsync", R"({"transferId":"T1"})")},
         "",
         "resumeTransfer failed: \"Transfer is not suspended.\"\n",
         8},
        {"setTransferPriority with the id alone",
         {"setTransferPriority", "--transferId", "T1"},
         {{accepted("8")}, {kDone}},
         {request("send.setTransferPriorityAsync", R"({"transferId":"T1"})"),
          request("getRequestResult", R"({"requestId":8})")},
         "",
         "",
         0},
        {"setTransferPriority: both keys, in the request's order",
         {"setTransferPriority", "--priorityLane", "bulk", "--priority", "4294967295", "--transferId", "T1"},
         {{accepted("9")}, {kDone}},
         {request("send.setTransferPriorityAsync",
                  R"({"transferId":"T1","priority":4294967295,"priorityLane":"bulk"})"),
          request("getRequestResult", R"({"requestId":9})")},
         "",
         "",
         0},
        {"setTransferPriority 0",
         {"setTransferPriority", "--transferId", "T1", "--priority", "0"},
         {{accepted("10")}, {kDone}},
         {request("send.setTransferPriorityAsync", R"({"transferId":"T1","priority":0})"),
          request("getRequestResult", R"({"requestId":10})")},
         "",
         "",
         0},
        {"setTransferPriority refused",
         {"setTransferPriority", "--transferId", "T1", "--priorityLane", "nope"},
         {{refusal("Unknown priority lane.")}},
         {request("send.setTransferPriorityAsync", R"({"transferId":"T1","priorityLane":"nope"})")},
         "",
         "setTransferPriority failed: \"Unknown priority lane.\"\n",
         8},
        // A rate is always a JSON number with a fraction: -1 (no maximum)
        // included; a float's own value is widened, not rounded.
        {"setTransferSendRateMax -1",
         {"setTransferSendRateMax", "--transferId", "T1", "--sendRateMax", "-1"},
         {{accepted("11")}, {kDone}},
         {request("send.setTransferSendRateMaxAsync", R"({"transferId":"T1","sendRateMax":-1.0})"),
          request("getRequestResult", R"({"requestId":11})")},
         "",
         "",
         0},
        {"setTransferSendRateMax 2500000",
         {"setTransferSendRateMax", "--sendRateMax", "2500000", "--transferId", "T1"},
         {{accepted("12")}, {kDone}},
         {request("send.setTransferSendRateMaxAsync", R"({"transferId":"T1","sendRateMax":2500000.0})"),
          request("getRequestResult", R"({"requestId":12})")},
         "",
         "",
         0},
        {"setTransferSendRateMax 0.1",
         {"setTransferSendRateMax", "--transferId", "T1", "--sendRateMax=0.1"},
         {{accepted("13")}, {kDone}},
         {request("send.setTransferSendRateMaxAsync",
                  R"({"transferId":"T1","sendRateMax":0.10000000149011612})"),
          request("getRequestResult", R"({"requestId":13})")},
         "",
         "",
         0},
        {"setTransferSendRateMax refused",
         {"setTransferSendRateMax", "--transferId", "T1", "--sendRateMax", "8000"},
         {{refusal("Transfer not found.")}},
         {request("send.setTransferSendRateMaxAsync", R"({"transferId":"T1","sendRateMax":8000.0})")},
         "",
         "setTransferSendRateMax failed: \"Transfer not found.\"\n",
         8},
        {"suspendTransfer logged in",
         {"suspendTransfer", "--transferId", "T1"},
         {{accepted("2")}, {result}},
         {request("send.suspendTransferAsync", R"({"transferId":"T1"})"),
          request("getRequestResult", R"({"requestId":2})")},
         resultOut,
         "",
         0,
         true},
        {"resumeTransfer refused, logged in",
         {"resumeTransfer", "--transferId", "T1"},
         {{refusal("Permission denied.")}},
         {request("send.resumeTransferAsync", R"({"transferId":"T1"})")},
         "",
         "resumeTransfer failed: \"Permission denied.\"\n",
         8,
         true},
    });
}

// failTransfer, deleteTransfer and the two user-data commands each take one request and one reply:
// no Async variant and no getRequestResult.
TEST(ApiTransferCommands, FailDeleteAndUserDataAreOneExchange) {
    // A success whose message is not printed; only the return value reaches standard output, as
    // failedOut shows.
    const std::string failed =
        R"({"success":true,"message":"Transfer failed.","return":{"transferId":"T1","status":"error"}})";
    const std::string failedOut = "{\n \"status\": \"error\",\n \"transferId\": \"T1\"\n}\n";
    const std::string updated =
        R"({"success":true,"message":"Meta data updated.","return":{"transferId":"T1","userData":{"k":""}}})";
    // The nested object is indented one space further per level: two spaces before "k".
    const std::string updatedOut = "{\n \"transferId\": \"T1\",\n \"userData\": {\n  \"k\": \"\"\n }\n}\n";
    runCases({
        {"failTransfer without a message",
         {"failTransfer", "--transferId", "T1"},
         {{failed}},
         {request("send.failTransfer", R"({"transferId":"T1"})")},
         failedOut,
         "",
         0},
        // The text goes out as typed: quotes, backslash, a line break, a
        // leading dash, a format directive.
        {"failTransfer with a message",
         {"failTransfer", "--transferId", "T1", "--message=-disk \"full\" \\ %n\nsee log"},
         {{failed}},
         {request("send.failTransfer",
                  R"({"transferId":"T1","message":"-disk \"full\" \\ %n\nsee log"})")},
         failedOut,
         "",
         0},
        {"failTransfer with an empty message",
         {"failTransfer", "--transferId", "T1", "--message", ""},
         {{failed}},
         {request("send.failTransfer", R"({"transferId":"T1","message":""})")},
         failedOut,
         "",
         0},
        {"failTransfer refused",
         {"failTransfer", "--transferId", "T1"},
         {{refusal("Transfer is not active.")}},
         {request("send.failTransfer", R"({"transferId":"T1"})")},
         "",
         "failTransfer failed: \"Transfer is not active.\"\n",
         8},
        // Synchronous: no asynchronous variant and no result asked for.
        {"deleteTransfer",
         {"deleteTransfer", "--transferId", "T1"},
         {{R"({"success":true,"message":"Transfer deleted."})"}},
         {request("send.deleteTransfer", R"({"transferId":"T1"})")},
         "",
         "",
         0},
        {"deleteTransfer refused",
         {"deleteTransfer", "--transferId", "T1"},
         {{refusal("Transfer still in use.")}},
         {request("send.deleteTransfer", R"({"transferId":"T1"})")},
         "",
         "deleteTransfer failed: \"Transfer still in use.\"\n",
         8},
        {"updateObjectUserData without a value",
         {"updateObjectUserData", "--id", "T1", "--key", "k"},
         {{updated}},
         {request("send.updateObjectUserData", R"({"id":"T1","key":"k"})")},
         updatedOut,
         "",
         0},
        // An empty value is a value.
        {"updateObjectUserData with an empty value",
         {"updateObjectUserData", "--value", "", "--key", "k", "--id", "T1"},
         {{updated}},
         {request("send.updateObjectUserData", R"({"id":"T1","key":"k","value":""})")},
         updatedOut,
         "",
         0},
        {"updateObjectUserData with a value",
         {"updateObjectUserData", "--id", "T1", "--key", "note \"1\"", "--value", "caf\xc3\xa9 \\ x"},
         {{updated}},
         {request("send.updateObjectUserData",
                  "{\"id\":\"T1\",\"key\":\"note \\\"1\\\"\",\"value\":\"caf\xc3\xa9 \\\\ x\"}")},
         updatedOut,
         "",
         0},
        {"updateObjectUserData refused",
         {"updateObjectUserData", "--id", "x", "--key", "k", "--value", "v"},
         {{refusal("Unknown id type.")}},
         {request("send.updateObjectUserData", R"({"id":"x","key":"k","value":"v"})")},
         "",
         "updateObjectUserData failed: \"Unknown id type.\"\n",
         8},
        // Accepted without a return value: nothing printed.
        {"deleteObjectUserData",
         {"deleteObjectUserData", "--id", "T1", "--key", "k"},
         {{R"({"success":true,"message":"Meta data deleted."})"}},
         {request("send.deleteObjectUserData", R"({"id":"T1","key":"k"})")},
         "",
         "",
         0},
        {"deleteObjectUserData refused",
         {"deleteObjectUserData", "--id", "T1", "--key", "k"},
         {{refusal("Permission denied.")}},
         {request("send.deleteObjectUserData", R"({"id":"T1","key":"k"})")},
         "",
         "deleteObjectUserData failed: \"Permission denied.\"\n",
         8},
        {"updateObjectUserData logged in",
         {"updateObjectUserData", "--id", "T1", "--key", "k", "--value", ""},
         {{updated}},
         {request("send.updateObjectUserData", R"({"id":"T1","key":"k","value":""})")},
         updatedOut,
         "",
         0,
         true},
        {"deleteObjectUserData refused, logged in",
         {"deleteObjectUserData", "--id", "x", "--key", "k"},
         {{refusal("Unknown id type.")}},
         {request("send.deleteObjectUserData", R"({"id":"x","key":"k"})")},
         "",
         "deleteObjectUserData failed: \"Unknown id type.\"\n",
         8,
         true},
        {"failTransfer refused, logged in",
         {"failTransfer", "--transferId", "T1", "--message", "m"},
         {{refusal("Transfer is not active.")}},
         {request("send.failTransfer", R"({"transferId":"T1","message":"m"})")},
         "",
         "failTransfer failed: \"Transfer is not active.\"\n",
         8,
         true},
    });
}

// A refused login ends the command before its request.
TEST(ApiTransferCommands, RefusedLoginSendsNoRequest) {
    // One slot only: the refusal of the auth, so any further request would find no reply.
    tw::test::ScriptedApiServer server({{refusal("Authentication failed.")}});
    // Logs in, so the first request sent is the auth of kLoginRequests.
    const RunResult result = runAgainst(server.port(), {"deleteTransfer", "--transferId", "T1"}, true);
    // Joined before its recorded requests are read.
    server.join();
    // Only the auth arrives: neither the login's getRequestResult nor deleteTransfer follows a
    // refused login.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(tw::test::compactJson(server.requests()[0]), kLoginRequests[0]);
    EXPECT_EQ(result.out, "");
    // The login's refusal is reported under the command's own name, with the same status 8 as a
    // refused command.
    EXPECT_EQ(result.err, "deleteTransfer failed: \"Authentication failed.\"\n");
    EXPECT_EQ(result.status, 8);
}

// Values that are not what an option holds end the command before it
// connects: a stand-in server that is never reached records nothing.
TEST(ApiTransferCommands, BadOptionsSendNothing) {
    // The numeric limits mirror the accepted rows: --limit and --priority hold unsigned 32-bit
    // values, so 4294967295 passes but 4294967296, -1 and 1.5 fail. --sendRateMax takes a float:
    // nan, -inf and 1e39 (beyond the largest float, about 3.4e38) fail, while -1 passes. Option
    // names are matched exactly, so --destination-id is unknown.
    const std::vector<tw::e2e::OptionErrorCase> cases = {
        {{"getTransfer"}, "the option '--transferId' is required but missing"},
        {{"getTransfer", "--transferId", "T", "--getCompleteFlags=true"},
         "option '--getCompleteFlags' does not take any arguments"},
        {{"getTransfer", "--transferId", "T", "--transferId", "U"},
         "option '--transferId' cannot be specified more than once"},
        {{"getTransfers", "--limit", "4294967296"},
         "the argument ('4294967296') for option '--limit' is invalid"},
        {{"getTransfers", "--limit=-1"}, "the argument ('-1') for option '--limit' is invalid"},
        {{"getTransfers", "--limit", "ten"}, "the argument ('ten') for option '--limit' is invalid"},
        {{"getTransfers", "--destination-id", "D"}, "unrecognised option '--destination-id'"},
        {{"waitForTransfer"}, "the option '--transferId' is required but missing"},
        {{"waitForTransfer", "--transferId"}, "the required argument for option '--transferId' is missing"},
        {{"suspendTransfer"}, "the option '--transferId' is required but missing"},
        {{"resumeTransfer", "--transferId", "T", "--force"}, "unrecognised option '--force'"},
        {{"setTransferPriority", "--priority", "1"}, "the option '--transferId' is required but missing"},
        {{"setTransferPriority", "--transferId", "T", "--priority=-1"},
         "the argument ('-1') for option '--priority' is invalid"},
        {{"setTransferPriority", "--transferId", "T", "--priority", "4294967296"},
         "the argument ('4294967296') for option '--priority' is invalid"},
        {{"setTransferPriority", "--transferId", "T", "--priority", "1.5"},
         "the argument ('1.5') for option '--priority' is invalid"},
        {{"setTransferSendRateMax", "--transferId", "T"}, "the option '--sendRateMax' is required but missing"},
        {{"setTransferSendRateMax", "--sendRateMax", "1"}, "the option '--transferId' is required but missing"},
        {{"setTransferSendRateMax", "--transferId", "T", "--sendRateMax", "nan"},
         "the argument ('nan') for option '--sendRateMax' is invalid"},
        {{"setTransferSendRateMax", "--transferId", "T", "--sendRateMax=-inf"},
         "the argument ('-inf') for option '--sendRateMax' is invalid"},
        {{"setTransferSendRateMax", "--transferId", "T", "--sendRateMax", "1e39"},
         "the argument ('1e39') for option '--sendRateMax' is invalid"},
        {{"setTransferSendRateMax", "--transferId", "T", "--sendRateMax", "fast"},
         "the argument ('fast') for option '--sendRateMax' is invalid"},
        {{"failTransfer", "--message", "m"}, "the option '--transferId' is required but missing"},
        {{"failTransfer", "--transferId", "T", "--message"},
         "the required argument for option '--message' is missing"},
        {{"deleteTransfer"}, "the option '--transferId' is required but missing"},
        {{"updateObjectUserData", "--key", "k"}, "the option '--id' is required but missing"},
        {{"updateObjectUserData", "--id", "i"}, "the option '--key' is required but missing"},
        {{"deleteObjectUserData", "--id", "i"}, "the option '--key' is required but missing"},
        {{"deleteObjectUserData", "--id", "i", "--key", "k", "--value", "v"}, "unrecognised option '--value'"},
    };
    tw::e2e::expectOptionErrorsBeforeConnecting(cases, tw::e2e::ErrorMatch::Exact);
}

// One option entry of a help output, as helpOptions splits it.
struct HelpOption {
    // As the formatter shows it: "--name arg", or "--name" for a switch.
    std::string shown;
    // The description, with its wrapped lines and leading gap collapsed so it compares equal to
    // the one-line text the cases give.
    std::string help;
};

// The option entries of a help output, in their order.
std::vector<HelpOption> helpOptions(const std::string& out) {
    std::vector<HelpOption> options;
    // The option entries start after the first ':\n', which ends the caption; output without that
    // marker yields no entries.
    size_t at = out.find(":\n");
    if (at == std::string::npos) return options;
    at += 2;
    // Walks the rest line by line; lines before the first option entry are dropped because options
    // is still empty.
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // The last line may lack a newline; it then runs to the end of the output.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        // A line opening with two spaces and -- starts a new entry; any other line continues the
        // description of the entry before it.
        if (line.rfind("  --", 0) == 0) {
            const std::string entry = line.substr(2);
            // The first double space splits the shown form from the description: '--limit arg
            // The maximum...' gives shown '--limit arg'. A switch with no description gives npos,
            // so substr takes the whole entry and help stays empty.
            const size_t gap = entry.find("  ");
            // The help keeps the spaces of the gap; collapsed removes them below.
            options.push_back({entry.substr(0, gap), gap == std::string::npos ? "" : entry.substr(gap)});
        } else if (!options.empty()) {
            // Continuation lines are joined with a newline, blank lines included; all such
            // whitespace is evened out after the loop.
            options.back().help += "\n" + line;
        }
    }
    for (HelpOption& option : options) option.help = collapsed(option.help);
    return options;
}

// For each command, api help must exit 0 with nothing on standard error, begin with the caption
// followed by ':\n', and list exactly the expected options in order.
TEST(ApiTransferCommands, HelpShowsTheCaptionAndTheOptionsInOrder) {
    // The transferId entry shared by every command that takes one.
    const HelpOption transferId{"--transferId arg",
                                "A transfer ID. Transfer IDs are returned from createTransfer(), and used in other "
                                "methods to refer to a specific transfer."};
    struct Case {
        const char* command;
        std::string caption;
        std::vector<HelpOption> options;
    };
    const std::vector<Case> cases = {
        {"getTransfer",
         "Returns a structure describing the current state of a transfer.",
         {transferId, {"--getCompleteFlags", "Request the transfer complete file flags."}}},
        {"getTransfers",
         "Returns a list of structures describing the state of all transfers. The ``destinationId`` parameter is "
         "optional. If not specified, this returns a list of all known transfers for all destinations. You can "
         "specify the destinationId to limit the results to show only the transfers for a given destination.",
         {{"--destinationId arg",
           "A destination ID. Destination IDs are returned from createDestination, and used in other methods to "
           "refer to a specific destination."},
          {"--before arg", "Filters the results to include only items before this transfer ID."},
          {"--after arg", "Filters the results to include only items after this transfer ID."},
          {"--limit arg", "The maximum number of results to retrieve."}}},
        {"waitForTransfer",
         "Waits for a transfer to finish sending all data. After a transfer is created, it may take some time to "
         "send its files to the destination. This may be used to wait until a transfer has finished sending all "
         "files. This will block until the manifest is complete.",
         {transferId}},
        {"suspendTransfer",
         "Suspending a transfer removes it from the server's processing queue, and it will stop sending data to its "
         "destination. The transfer is kept is its current (incomplete) state until it is resumed, or deleted. Only "
         "active transfers can be suspended. If a transfer is already complete, or has failed, this request will "
         "fail.",
         {transferId}},
        {"resumeTransfer",
         "Resumes a transfer that has been suspended. Resuming a transfer will restore it to the server's "
         "processing queue, and it will resume sending data to its destination. Only suspended transfers can be "
         "resumed. If a transfer is already complete, or has failed, this request will fail.",
         {transferId}},
        {"setTransferPriority",
         "Adjusts the priority of an active transfer. Priority is specified as an unsigned integer from 0 to "
         "4294967295. Lower values are considered higher priority; i.e. priority 1 takes precedence over priority "
         "2. The default is 100. The priority of a transfer may be adjusted at any time while a transfer is being "
         "processed; if a transfer has completed, or if it has failed, attempting to adjust its priority will fail.",
         {transferId,
          {"--priority arg",
           "The priority to assign to a transfer. Accepted values are between 0 and 4294967295, inclusive."},
          {"--priorityLane arg", "The priority lane to assign to a transfer."}}},
        {"setTransferSendRateMax",
         "Adjusts the maximum send rate of a transfer. A rate of -1 turns off rate throttling for this transfer.",
         {transferId, {"--sendRateMax arg", "Maximum transfer rate in kilobits/second."}}},
        {"failTransfer", "Fails an active transfer.", {transferId, {"--message arg", "Reason the transfer failed."}}},
        {"deleteTransfer",
         "Deletes a transfer. A transfer may not be deleted while it is active. If necessary, suspend it first.",
         {transferId}},
        {"updateObjectUserData",
         "Updates or adds user data from a transfer, manifest or shared token.",
         {{"--id arg", "A transfer id, manifest id or shared token."},
          {"--key arg", "User data key or tag."},
          {"--value arg", "Optional value associated with a user data key."}}},
        {"deleteObjectUserData",
         "Deletes user data from a transfer, manifest or shared token.",
         {{"--id arg", "A transfer id, manifest id or shared token."}, {"--key arg", "User data key or tag."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult help = tw::e2e::run({"api", "help", c.command});
        ASSERT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.err, "");
        // rfind with position 0 only matches at the start, so this is a starts-with check on the
        // caption.
        EXPECT_EQ(help.out.rfind(c.caption + ":\n", 0), 0u) << help.out;
        const std::vector<HelpOption> shown = helpOptions(help.out);
        // Counts must match before the entries are compared by index.
        ASSERT_EQ(shown.size(), c.options.size()) << help.out;
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i].shown, c.options[i].shown);
            EXPECT_EQ(shown[i].help, c.options[i].help);
        }
    }
}


// ---- The wait's progress line ----

const char kLinePrefix[] = "\rwaiting for waitForTransfer: ";

// Counts non-overlapping matches by resuming the search past each whole match: "aaaa" holds "aa"
// twice, not three times.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
    return found;
}

// A long wait shows one line on the terminal, rewritten as heartbeats come
// and erased before the reply is printed; standard output holds only the
// reply, and nothing at all appears when standard error is no terminal.
TEST(ApiTransferProgress, LineOnTheTerminalOnlyAndErasedBeforeTheReply) {
    // Six heartbeats spaced by an interval of 0.6, then the reply, so the wait lasts long enough
    // for the progress line to be drawn and rewritten.
    const std::string script =
        R"([[{"heartbeats": 6, "interval": 0.6},)"
        R"( {"json": {"success": true, "message": "", "return": {"transferId": "T1", "status": "complete"}}}]])";
    const std::string reply = "{\n \"status\": \"complete\",\n \"transferId\": \"T1\"\n}\n";
    // Runs the same wait twice: once with standard error on a terminal, once on a pipe.
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        tw::test::FakeApiServer server(script);
        ASSERT_TRUE(server.ok());
        const tw::e2e::SplitRun run = tw::e2e::runWithStderrOn(
            tw::e2e::apiArgs(server.port(), {"--no-auth", "waitForTransfer", "--transferId", "T1"}), terminal);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, reply);
        // Exactly one request: heartbeats do not make the client send anything again.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(tw::test::compactJson(server.requests()[0]),
                  request("send.waitForTransfer", R"({"transferId":"T1"})"));
        if (!terminal) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        // Shown from the start of the line, rewritten by later heartbeats,
        // never a line end of its own, and the last one blanked out.
        ASSERT_EQ(run.err.rfind(kLinePrefix, 0), 0u) << run.err;
        // At least two prefixes prove the line was redrawn as later heartbeats came.
        EXPECT_GE(occurrences(run.err, kLinePrefix), 2u) << run.err;
        EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
        // The last drawing runs from the last prefix to the next carriage return; the search
        // starts at 1 to skip the one at index 0.
        const std::string last = run.err.substr(run.err.rfind(kLinePrefix));
        const size_t shownEnd = last.find('\r', 1);
        ASSERT_NE(shownEnd, std::string::npos) << run.err;
        // The blanking covers exactly what was shown: if shownEnd is 40, the text after the
        // leading carriage return is 39 characters, so 39 spaces between two carriage returns
        // overwrite it.
        EXPECT_EQ(last.substr(shownEnd), "\r" + std::string(shownEnd - 1, ' ') + "\r") << run.err;
    }
}

// ---- A real server ----

// One request of the test's own set-up on a logged-in client; the reply's
// return value, or a failure naming the request.
q7::JsonNode setupCall(kz::tidewheel::API& api, kz::tidewheel::Command& command, const char* what) {
    // Sends a set-up request through the library client rather than the command line. On refusal
    // it records a non-fatal failure and returns an empty node, so textOf gives an empty string
    // and the caller's check on it stops the set-up.
    kz::tidewheel::Response reply;
    if (!api.sendCommand(command.string(), &reply)) {
        ADD_FAILURE() << what << ": " << reply.message;
        return q7::JsonNode();
    }
    return reply.returnValue;
}

// An empty string when the key is missing, which callers treat as a failed set-up.
std::string textOf(const q7::JsonNode& node, const char* key) {
    const q7::JsonNode* found = node.find(key);
    return found ? found->text() : std::string();
}

// What the commands act on: a destination where nothing answers (so its
// transfers stay active), a one-file manifest scanned to the end, and
// transfers of it, all the plain user's.
struct TransferGround {
    std::string destinationId;
    std::string manifestId;
};

// The server and the temporary directory live for the whole suite; the server is started on the
// first SetUp and the ground is built by the first test to run. Each test gets its own logged-in
// library connection, closed in TearDown.
class ApiTransferServer : public ::testing::Test {
protected:
    // Only allocated here; starting the server waits for SetUp, after TW_REQUIRE_ETC_SANDBOX.
    static void SetUpTestSuite() {
        sServer = new tw::e2e::ApiTestServer;
        sFiles = new tw::test::TempDir;
    }
    // Pointers are reset after deletion so the static state no longer refers to freed objects.
    static void TearDownTestSuite() {
        delete sServer;
        delete sFiles;
        sServer = nullptr;
        sFiles = nullptr;
    }
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        // A port of 0 marks a server not yet started; later tests reuse the running one.
        if (sServer->apiPort() == 0) {
            ASSERT_TRUE(sServer->start()) << sServer->log();
        }
        // Initialised before connecting and terminated in TearDown, so each test has one init and
        // one term.
        kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
        mApi.connect("127.0.0.1", sServer->apiPort(), "");
        kz::tidewheel::Response login;
        ASSERT_TRUE(mApi.auth(kApiUser.name, kApiUser.password, &login)) << login.message;
        // sGround is static, so the ground is built once and shared by all tests of the suite.
        if (sGround.manifestId.empty()) makeGround();
        // Stops the test if building the ground failed, since every test needs the manifest.
        ASSERT_FALSE(sGround.manifestId.empty());
    }
    void TearDown() override {
        mApi.disconnect();
        kz::APISecurityContext::term();
    }

    void makeGround() {
        ::chmod(sFiles->path().c_str(), 0755);
        // A 4096-byte file of one repeated byte, the single file of the manifest.
        const std::string file = sFiles->write("payload.bin", std::string(4096, 'x')).string();
        kz::tidewheel::Command destination("send.createDestination", false);
        kz::tidewheel::writeKeyString(destination, "destinationAddress", "127.0.0.1");
        kz::tidewheel::writeKeyUint32(destination, "destinationPort", 9);
        const std::string destinationId = textOf(setupCall(mApi, destination, "createDestination"), "destinationId");
        ASSERT_FALSE(destinationId.empty());

        kz::tidewheel::Command manifest("send.createManifest", false);
        // fileMappings maps the local path of the file to the name payload.bin.
        manifest.Key("fileMappings");
        manifest.StartObject();
        manifest.Key(file.c_str());
        manifest.String("payload.bin");
        manifest.EndObject();
        const std::string manifestId = textOf(setupCall(mApi, manifest, "createManifest"), "manifestId");
        ASSERT_FALSE(manifestId.empty());
        // Waits for the manifest scan to reach complete before any transfer is made from it.
        kz::tidewheel::Command scanned("send.waitForManifest", false);
        kz::tidewheel::writeKeyString(scanned, "manifestId", manifestId);
        ASSERT_EQ(textOf(setupCall(mApi, scanned, "waitForManifest"), "status"), "complete");
        // Stored only once all three steps succeeded; a failed step returns early, leaves
        // manifestId empty, and lets the next SetUp try again.
        sGround = {destinationId, manifestId};
    }

    // A fresh transfer of the shared manifest to the shared destination; an empty id if creation
    // was refused.
    std::string newTransfer() {
        kz::tidewheel::Command command("send.createTransfer", false);
        kz::tidewheel::writeKeyString(command, "destinationId", sGround.destinationId);
        kz::tidewheel::writeKeyString(command, "manifestId", sGround.manifestId);
        return textOf(setupCall(mApi, command, "createTransfer"), "transferId");
    }

    // Runs the client as the plain user, with --user put ahead of the command and the credentials
    // given by loginAs.
    static RunResult api(std::vector<std::string> args) {
        args.insert(args.begin(), {"--user", kApiUser.name});
        return sServer->api(args, tw::e2e::loginAs(kApiUser));
    }

    // A field of a printed reply, through jq; the reply must parse whole.
    static std::string field(const RunResult& result, const std::string& filter) {
        EXPECT_TRUE(tw::e2e::jqAccepts(result.out)) << result.out << result.err;
        std::string value = tw::e2e::jq({"-r", filter}, result.out).out;
        if (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }

    kz::tidewheel::API mApi{"TW", "TZ", false};
    static inline tw::e2e::ApiTestServer* sServer = nullptr;
    static inline tw::test::TempDir* sFiles = nullptr;
    // Empty until makeGround succeeds; SetUp tests manifestId to decide whether to build it.
    static inline TransferGround sGround;
};

TEST_F(ApiTransferServer, QueryScheduleFailAndDelete) {
    const std::string id = newTransfer();
    ASSERT_FALSE(id.empty());

    // The printed transfer names the manifest it was made from.
    const RunResult one = api({"getTransfer", "--transferId", id});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(field(one, ".transferId"), id);
    EXPECT_EQ(field(one, ".manifestId"), sGround.manifestId);
    const RunResult flagged = api({"getTransfer", "--transferId", id, "--getCompleteFlags"});
    ASSERT_EQ(flagged.status, 0) << flagged.err;
    EXPECT_EQ(field(flagged, ".transferId"), id);

    const RunResult all = api({"getTransfers"});
    ASSERT_EQ(all.status, 0) << all.err;
    // getTransfers prints an array; the filter counts the entries carrying this id, which must be
    // exactly one.
    EXPECT_EQ(field(all, "[.[] | select(.transferId == \"" + id + "\")] | length"), "1") << all.out;
    const RunResult filtered = api({"getTransfers", "--destinationId", sGround.destinationId, "--limit", "1"});
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    // With --limit 1 the list of the shared destination holds one entry.
    EXPECT_EQ(field(filtered, "length"), "1") << filtered.out;
    EXPECT_EQ(field(filtered, ".[0].destinationId"), sGround.destinationId);

    // Scheduling: each change is carried out and shows in the transfer.
    const RunResult priority = api({"setTransferPriority", "--transferId", id, "--priority", "7"});
    EXPECT_EQ(priority.status, 0) << priority.err;
    EXPECT_EQ(field(api({"getTransfer", "--transferId", id}), ".priority"), "7");
    const RunResult rate = api({"setTransferSendRateMax", "--transferId", id, "--sendRateMax", "8000"});
    EXPECT_EQ(rate.status, 0) << rate.err;
    EXPECT_EQ(field(api({"getTransfer", "--transferId", id}), ".sendRateMax"), "8000");
    const RunResult unlimited = api({"setTransferSendRateMax", "--transferId", id, "--sendRateMax", "-1"});
    EXPECT_EQ(unlimited.status, 0) << unlimited.err;
    // Setting -1 leaves no maximum, which the transfer shows as null.
    EXPECT_EQ(field(api({"getTransfer", "--transferId", id}), ".sendRateMax"), "null");
    const RunResult suspended = api({"suspendTransfer", "--transferId", id});
    EXPECT_EQ(suspended.status, 0) << suspended.err;
    EXPECT_EQ(field(api({"getTransfer", "--transferId", id}), ".status"), "suspended");
    // A suspended transfer sends nothing more: the wait answers at once.
    const RunResult waited = api({"waitForTransfer", "--transferId", id});
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(field(waited, ".status"), "suspended");
    const RunResult resumed = api({"resumeTransfer", "--transferId", id});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    // After resuming, the status only has to differ from suspended.
    EXPECT_NE(field(api({"getTransfer", "--transferId", id}), ".status"), "suspended");

    // An active transfer is not deleted; a failed one is.
    const RunResult busy = api({"deleteTransfer", "--transferId", id});
    // The transfer is still active after resuming, so deleting it is refused.
    EXPECT_EQ(busy.status, 8);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err, "deleteTransfer failed: \"Transfer still in use.\"\n");

    const RunResult failed = api({"failTransfer", "--transferId", id, "--message", "stopped by \"test\""});
    EXPECT_EQ(failed.status, 0) << failed.err;
    const RunResult after = api({"getTransfer", "--transferId", id});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(field(after, ".status"), "error");
    // The server words the failure around the reason given.
    EXPECT_EQ(field(after, ".errorMessage"), "Transfer failed: stopped by \"test\"");

    // The wait of a failed transfer ends at once with its description.
    const RunResult waitedFailed = api({"waitForTransfer", "--transferId", id});
    EXPECT_EQ(waitedFailed.status, 0) << waitedFailed.err;
    EXPECT_EQ(field(waitedFailed, ".status"), "error");
    const RunResult deleted = api({"deleteTransfer", "--transferId", id});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    const RunResult gone = api({"getTransfer", "--transferId", id});
    // Once deleted, the id is unknown to reading and scheduling commands alike.
    EXPECT_EQ(gone.status, 8);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, "getTransfer failed: \"Could not access transfer '" + id + "': Transfer not found.\"\n");
    const RunResult unknown = api({"suspendTransfer", "--transferId", id});
    EXPECT_EQ(unknown.status, 8);
    EXPECT_EQ(unknown.out, "");
}

// The server tells the object's kind by its id: a transfer's, a manifest's
// and a destination's user data change alike; an id of no known form is
// refused.
TEST_F(ApiTransferServer, UserDataOfEachKindOfObject) {
    const std::string transferId = newTransfer();
    ASSERT_FALSE(transferId.empty());
    // The same three steps for a transfer, a manifest and a destination id.
    for (const std::string& id : {transferId, sGround.manifestId, sGround.destinationId}) {
        SCOPED_TRACE(id);
        const RunResult set =
            api({"updateObjectUserData", "--id", id, "--key", "note", "--value", "caf\xc3\xa9 \"1\""});
        ASSERT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(field(set, ".userData.note"), "caf\xc3\xa9 \"1\"") << set.out;
        // Without --value the key is still stored, with an empty string.
        const RunResult bare = api({"updateObjectUserData", "--id", id, "--key", "tag"});
        ASSERT_EQ(bare.status, 0) << bare.err;
        EXPECT_EQ(field(bare, ".userData.tag"), "") << bare.out;
        const RunResult removed = api({"deleteObjectUserData", "--id", id, "--key", "note"});
        ASSERT_EQ(removed.status, 0) << removed.err;
        // Removing one key leaves the other in place.
        EXPECT_EQ(field(removed, ".userData | has(\"note\")"), "false") << removed.out;
        EXPECT_EQ(field(removed, ".userData | has(\"tag\")"), "true") << removed.out;
    }
    // An id of no known form is refused by both commands with the same message.
    for (const char* command : {"updateObjectUserData", "deleteObjectUserData"}) {
        const RunResult refused = api({command, "--id", "not-an-id", "--key", "note"});
        EXPECT_EQ(refused.status, 8);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, std::string(command) + " failed: \"Unknown id type.\"\n");
    }
    // Fails the transfer first, since an active transfer cannot be deleted, then deletes it.
    const RunResult failed = api({"failTransfer", "--transferId", transferId});
    EXPECT_EQ(failed.status, 0) << failed.err;
    EXPECT_EQ(api({"deleteTransfer", "--transferId", transferId}).status, 0);
}

} // namespace
