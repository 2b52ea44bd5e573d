// The api commands for destinations, connections, connection parameters
// and a destination's maximum send rate, run as the real executable.
//
// A scripted server on 127.0.0.1 shows each command's requests byte for
// byte (keys, order, number forms, what is left out), the two exchanges of
// the waiting commands and how replies are printed; option errors must not
// even connect. A real server then shows that the commands and the server
// agree.

#include "apiclient/api.h"
#include "server/apitransport/apisecuritycontext.h"
#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/ScriptedApiServer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using tw::e2e::kApiSuperuser;
using tw::e2e::kApiUser;
using tw::e2e::loginAs;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;
using tw::test::apiRequestEnvelope;
using tw::test::ScriptedApiServer;

using tw::e2e::collapsed;
using tw::e2e::ScriptedCase;

using tw::e2e::kHeartbeatPacket;
using tw::e2e::acceptedReply;
using tw::e2e::okReply;

// Evaluated during static initialization, so useApiAccounts runs once when the test binary loads,
// before any test body runs.
const bool sAccounts = tw::e2e::useApiAccounts();


// Builds a failed reply around a message that must already be a JSON value, quotes included, since
// it is pasted in verbatim: refused(R"("Connection not found.")") yields {"success": false,
// "message": "Connection not found.", "errorType": "OperationFailed"}. Every case scripted with it
// expects exit status 8, nothing on stdout, and the message re-printed as JSON after "<command>
// failed: ".
std::string refused(const std::string& messageJson) {
    return R"({"success": false, "message": )" + messageJson + R"(, "errorType": "OperationFailed"})";
}


// ---- Against a scripted server ----

TEST(ApiDestinationCommands, SendExactlyTheirRequestsAndPrintTheReply) {
    // The reply lists destinationId before connectionId, so createdOut, which has them the other
    // way round, checks that printing re-sorts members rather than echoing the server's text.
    const std::string created = R"({"destinationId": "d1", "connectionId": "c1"})";
    // Printed with the members in name order, whatever order they came in.
    const std::string createdOut = "{\n \"connectionId\": \"c1\",\n \"destinationId\": \"d1\"\n}\n";
    // Each case gives a name, the arguments after "api", the packets the server answers with for
    // each request in turn, the exact requests it must receive, and the expected stdout, stderr
    // and exit status. The request keys follow a fixed order of their own, not the order of the
    // arguments. For example, "0.1" read as a 32-bit float and widened prints as
    // 0.10000000149011612, while "800" prints as 800.0.
    const std::vector<ScriptedCase> cases = {
        // Nothing is invented: no port, rate or flag beyond what was given.
        {"createDestination with the address alone",
         {"createDestination", "--destinationAddress", "127.0.0.1"},
         {{okReply(created)}},
         {apiRequestEnvelope("send.createDestination", R"({"destinationAddress":"127.0.0.1"})")},
         createdOut,
         "",
         0},
        // Given in the reverse order, sent in the request's own; the rate is
        // the 32-bit float widened, a negative sender port keeps its sign,
        // false is sent as false.
        {"createDestination with every option",
         {"createDestination", "--permanent", "yes", "--exclusive", "false", "--senderPort=-1", "--relayPort", "1",
          "--relayAddress", "relay.test", "--destinationPublicKey", "k\"ey", "--authenticateDestination", "off",
          "--destinationPort", "65535", "--sendRateMax", "0.1", "--destinationAddress", "host.test"},
         {{okReply(created)}},
         {apiRequestEnvelope("send.createDestination",
                             R"({"destinationAddress":"host.test","sendRateMax":0.10000000149011612,)"
                             R"("destinationPort":65535,"authenticateDestination":false,)"
                             R"("destinationPublicKey":"k\"ey","relayAddress":"relay.test","relayPort":1,)"
                             R"("senderPort":-1,"exclusive":false,"permanent":true})")},
         createdOut,
         "",
         0},
        // A whole rate is still a floating-point number; zero ports go out as
        // given, the server judges them.
        {"createDestination: whole rate, zero ports",
         {"createDestination", "--destinationAddress", "h", "--sendRateMax", "1500", "--senderPort", "0",
          "--destinationPort", "0"},
         {{okReply(created)}},
         {apiRequestEnvelope("send.createDestination",
                             R"({"destinationAddress":"h","sendRateMax":1500.0,"destinationPort":0,"senderPort":0})")},
         createdOut,
         "",
         0},
        // An address that begins with a dash, given after "=", and text the
        // JSON writer must escape.
        {"createDestination refused, message escaped",
         {"createDestination", "--destinationAddress=-x \\ y"},
         {{refused(R"("No address \"-x \\ y\".")")}},
         {apiRequestEnvelope("send.createDestination", R"({"destinationAddress":"-x \\ y"})")},
         "",
         "createDestination failed: \"No address \"-x \\ y\".\"\n",
         8},
        // Line ends, printf directives and both Unicode forms of "é" (one
        // code point, and e with a combining accent) arrive as given.
        {"createDestination: texts arrive intact",
         {"createDestination", "--destinationAddress", "a b\n%n%s\xc3\xa9", "--relayAddress", "e\xcc\x81::1",
          "--destinationPublicKey", "'\t'"},
         {{okReply(created)}},
         {apiRequestEnvelope("send.createDestination",
                             "{\"destinationAddress\":\"a b\\n%n%s\xc3\xa9\",\"destinationPublicKey\":\"'\\t'\","
                             "\"relayAddress\":\"e\xcc\x81::1\"}")},
         createdOut,
         "",
         0},
        {"getDestination",
         {"getDestination", "--destinationId", "0123"},
         {{okReply(created)}},
         {apiRequestEnvelope("send.getDestination", R"({"destinationId":"0123"})")},
         createdOut,
         "",
         0},
        {"getDestinations without a limit",
         {"getDestinations"},
         {{okReply("[]")}},
         {apiRequestEnvelope("send.getDestinations", "{}")},
         "[]\n",
         "",
         0},
        {"getDestinations with limit 0",
         {"getDestinations", "--limit", "0"},
         {{okReply("[]")}},
         {apiRequestEnvelope("send.getDestinations", R"({"limit":0})")},
         "[]\n",
         "",
         0},
        // A reply without a return value prints nothing.
        {"deleteDestination",
         {"deleteDestination", "--destinationId", "d1"},
         {{okReply()}},
         {apiRequestEnvelope("send.deleteDestination", R"({"destinationId":"d1"})")},
         "",
         "",
         0},
        {"deleteDestination refused",
         {"deleteDestination", "--destinationId", "d1"},
         {{refused(R"("Cannot delete destination while transfers are in progress.")")}},
         {apiRequestEnvelope("send.deleteDestination", R"({"destinationId":"d1"})")},
         "",
         "deleteDestination failed: \"Cannot delete destination while transfers are in progress.\"\n",
         8},
        {"getConnection",
         {"getConnection", "--connectionId", "c1"},
         {{okReply(R"({"connectionId": "c1"})")}},
         {apiRequestEnvelope("send.getConnection", R"({"connectionId":"c1"})")},
         "{\n \"connectionId\": \"c1\"\n}\n",
         "",
         0},
        {"getConnections without a limit",
         {"getConnections"},
         {{okReply("[]")}},
         {apiRequestEnvelope("send.getConnections", "{}")},
         "[]\n",
         "",
         0},
        {"getConnections with the largest limit",
         {"getConnections", "--limit", "4294967295"},
         {{okReply("[]")}},
         {apiRequestEnvelope("send.getConnections", R"({"limit":4294967295})")},
         "[]\n",
         "",
         0},
        // The waiting form: the result is asked for on the same connection
        // with the acceptance's id; heartbeats before it are skipped, and
        // the result is what is printed.
        {"updateConnectionParams with the id alone",
         {"updateConnectionParams", "--connectionId", "c1"},
         {{acceptedReply(7)}, {kHeartbeatPacket, okReply(R"({"connectionId": "c1"})")}},
         {apiRequestEnvelope("send.updateConnectionParamsAsync", R"({"connectionId":"c1"})"),
          apiRequestEnvelope("getRequestResult", R"({"requestId":7})")},
         "{\n \"connectionId\": \"c1\"\n}\n",
         "",
         0},
        {"updateConnectionParams with every option",
         {"updateConnectionParams", "--rateControlMethod", "4294967295", "--rateControlEnabled", "false",
          "--sendRate=-1", "--sendRateMax", "1500", "--sendRateMin", "0.1", "--connectionId", "c1"},
         {{acceptedReply(9)}, {okReply()}},
         {apiRequestEnvelope("send.updateConnectionParamsAsync",
                             R"({"connectionId":"c1","sendRateMin":0.10000000149011612,"sendRateMax":1500.0,)"
                             R"("sendRate":-1.0,"rateControlEnabled":false,"rateControlMethod":4294967295})"),
          apiRequestEnvelope("getRequestResult", R"({"requestId":9})")},
         "",
         "",
         0},
        // A refused Async request ends the command: no result is asked for.
        {"updateConnectionParams refused",
         {"updateConnectionParams", "--connectionId", "nope", "--rateControlEnabled", "1"},
         {{refused(R"("Connection not found.")")}},
         {apiRequestEnvelope("send.updateConnectionParamsAsync",
                             R"({"connectionId":"nope","rateControlEnabled":true})")},
         "",
         "updateConnectionParams failed: \"Connection not found.\"\n",
         8},
        {"setSendRateMax",
         {"setSendRateMax", "--sendRateMax", "800", "--destinationId", "d1"},
         {{acceptedReply(3)}, {kHeartbeatPacket, kHeartbeatPacket, okReply(R"({"sendRateMax": 800.0})")}},
         {apiRequestEnvelope("send.setSendRateMaxAsync", R"({"destinationId":"d1","sendRateMax":800.0})"),
          apiRequestEnvelope("getRequestResult", R"({"requestId":3})")},
         "{\n \"sendRateMax\": 800.0\n}\n",
         "",
         0},
        // A request id as large as the server may hand out is sent whole.
        {"setSendRateMax: no maximum, 64-bit request id",
         {"setSendRateMax", "--destinationId", "d1", "--sendRateMax=-1"},
         {{okReply(R"({"requestId": 18446744073709551615})")}, {okReply()}},
         {apiRequestEnvelope("send.setSendRateMaxAsync", R"({"destinationId":"d1","sendRateMax":-1.0})"),
          apiRequestEnvelope("getRequestResult", R"({"requestId":18446744073709551615})")},
         "",
         "",
         0},
        {"setSendRateMax refused",
         {"setSendRateMax", "--destinationId", "d1", "--sendRateMax", "0.1"},
         {{refused(R"("Destination not found.")")}},
         {apiRequestEnvelope("send.setSendRateMaxAsync",
                             R"({"destinationId":"d1","sendRateMax":0.10000000149011612})")},
         "",
         "setSendRateMax failed: \"Destination not found.\"\n",
         8},
        // Accepted, then failed: the result's failure is the one reported.
        {"setSendRateMax: the change fails",
         {"setSendRateMax", "--destinationId", "d1", "--sendRateMax", "5"},
         {{acceptedReply(4)}, {refused(R"("Rate change failed.")")}},
         {apiRequestEnvelope("send.setSendRateMaxAsync", R"({"destinationId":"d1","sendRateMax":5.0})"),
          apiRequestEnvelope("getRequestResult", R"({"requestId":4})")},
         "",
         "setSendRateMax failed: \"Rate change failed.\"\n",
         8},
    };
    // The extra arguments apply to every case. With --no-auth, each expected request list starts
    // with the command's own request and has no login step ahead of it.
    tw::e2e::runScriptedCases(cases, {"--no-auth"});
}

// Each case pairs a command line with error text that must appear in the command's error output.
// The helper also checks that the command ends before it connects, so no server needs to be
// running for these cases.
TEST(ApiDestinationCommands, OptionErrorsEndTheCommandBeforeItConnects) {
    // Appended to the boolean cases, so the whole text, including the list of accepted spellings,
    // is checked. The scripted cases above show "yes", "off", "1" and "false" being accepted.
    const std::string badBool = " is invalid. Valid choices are 'on|off', 'yes|no', '1|0' and 'true|false'";
    // Taken together with the accepted values above, these cases pin down the ranges.
    // destinationPort runs from 0 to 65535, so 65536 and -1 fail. senderPort is signed 32-bit, so
    // -1 passes and 2147483648 fails. limit is unsigned 32-bit, so 4294967295 passes while -1,
    // 4294967296 and 1.5 fail. Rates must be finite values that fit a float, so nan, inf, -inf and
    // 1e39 are all refused.
    const std::vector<tw::e2e::OptionErrorCase> cases{
        {{"createDestination"}, "the option '--destinationAddress' is required but missing"},
        {{"createDestination", "--sendRateMax", "100"}, "the option '--destinationAddress' is required but missing"},
        {{"createDestination", "--destinationAddress", "h", "--destinationPort", "65536"},
         "the argument ('65536') for option '--destinationPort' is invalid"},
        {{"createDestination", "--destinationAddress", "h", "--destinationPort=-1"},
         "the argument ('-1') for option '--destinationPort' is invalid"},
        {{"createDestination", "--destinationAddress", "h", "--relayPort", "port"},
         "the argument ('port') for option '--relayPort' is invalid"},
        {{"createDestination", "--destinationAddress", "h", "--senderPort", "2147483648"},
         "the argument ('2147483648') for option '--senderPort' is invalid"},
        {{"createDestination", "--destinationAddress", "h", "--sendRateMax", "nan"},
         "the argument ('nan') for option '--sendRateMax' is invalid"},
        {{"createDestination", "--destinationAddress", "h", "--sendRateMax", "inf"},
         "the argument ('inf') for option '--sendRateMax' is invalid"},
        {{"createDestination", "--destinationAddress", "h", "--exclusive", "maybe"},
         "the argument ('maybe') for option '--exclusive'" + badBool},
        {{"createDestination", "--destinationAddress", "h", "--permanent"},
         "the required argument for option '--permanent' is missing"},
        {{"createDestination", "--destinationAddress", "h", "--tag", "x"}, "unrecognised option '--tag'"},
        {{"createDestination", "--destinationAddress", "a", "--destinationAddress", "b"},
         "option '--destinationAddress' cannot be specified more than once"},
        {{"getDestination"}, "the option '--destinationId' is required but missing"},
        {{"deleteDestination", "--connectionId", "c"}, "unrecognised option '--connectionId'"},
        {{"deleteDestination"}, "the option '--destinationId' is required but missing"},
        {{"getDestinations", "--limit=-1"}, "the argument ('-1') for option '--limit' is invalid"},
        {{"getDestinations", "--limit", "4294967296"}, "the argument ('4294967296') for option '--limit' is invalid"},
        {{"getConnection"}, "the option '--connectionId' is required but missing"},
        {{"getConnections", "--limit", "1.5"}, "the argument ('1.5') for option '--limit' is invalid"},
        {{"updateConnectionParams", "--sendRate", "1"}, "the option '--connectionId' is required but missing"},
        {{"updateConnectionParams", "--connectionId", "c", "--sendRateMin", "-inf"},
         "the argument ('-inf') for option '--sendRateMin' is invalid"},
        {{"updateConnectionParams", "--connectionId", "c", "--sendRate", "fast"},
         "the argument ('fast') for option '--sendRate' is invalid"},
        {{"updateConnectionParams", "--connectionId", "c", "--rateControlEnabled", "enabled"},
         "the argument ('enabled') for option '--rateControlEnabled'" + badBool},
        {{"updateConnectionParams", "--connectionId", "c", "--rateControlMethod=-1"},
         "the argument ('-1') for option '--rateControlMethod' is invalid"},
        {{"setSendRateMax", "--destinationId", "d"}, "the option '--sendRateMax' is required but missing"},
        {{"setSendRateMax", "--sendRateMax", "800"}, "the option '--destinationId' is required but missing"},
        {{"setSendRateMax", "--destinationId", "d", "--sendRateMax", "nan"},
         "the argument ('nan') for option '--sendRateMax' is invalid"},
        {{"setSendRateMax", "--destinationId", "d", "--sendRateMax", "1e39"},
         "the argument ('1e39') for option '--sendRateMax' is invalid"},
    };
    // Within means each expected text only has to occur somewhere in the error output, not match
    // all of it.
    tw::e2e::expectOptionErrorsBeforeConnecting(cases, tw::e2e::ErrorMatch::Within);
}

// The help text for each command is compared whole after collapsing: the caption, a colon, then
// each option as "--name arg description". The options are listed in the same order the scripted
// requests above send their keys.
TEST(ApiDestinationCommands, HelpShowsEachCommandsCaptionAndOptions) {
    // Shared option descriptions are kept in one place so that each command using the option is
    // checked against identical text.
    const std::string destinationId =
        " --destinationId arg A destination ID. Destination IDs are returned from createDestination, and used in "
        "other methods to refer to a specific destination.";
    // This shared text is reused by getConnection and updateConnectionParams.
    const std::string connectionId =
        " --connectionId arg A connection ID. Connection IDs are returned from createDestination and getDestination, "
        "and used in other methods to refer to a specific connection.";
    // This shared text is reused by createDestination, updateConnectionParams and setSendRateMax,
    // each time in that command's own option position.
    const std::string sendRateMax =
        " --sendRateMax arg The maximum send rate allowed for this server, in kilobits-per-second. The Rate "
        "Controller will not allow the send rate to exceed this value.";
    // This shared text is reused by both list commands, getDestinations and getConnections.
    const std::string limit = " --limit arg The maximum number of results to retrieve.";
    // Captions are compared character for character, spelling included, so any change to a
    // command's help text must be mirrored here.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"createDestination",
         "Adds a new destination to the TideWheel server. A destination represents a TideWheel Receiver server, and "
         "is identified by its host name (or IP) and its receiver port. Only a single destination may be created "
         "for each combination of host name and receiver port unless a tag is added to disambiguate the "
         "destinations. An error is raised if the sender port is already in use.: --destinationAddress arg The "
         "address (host name or IP) through which to connect to the destination." +
             sendRateMax +
             " --destinationPort arg The UDP port for a TideWheel Receiver server that is the destination for a "
             "transfer. --authenticateDestination arg Only allow connections to a destination with the public key "
             "specified by `destinationPublicKey. --destinationPublicKey arg The public key of the destination to "
             "use for authentication. --relayAddress arg The address (host name or IP) for the relay server, if "
             "using a relay. Otherwise unspecified. --relayPort arg The port for the relay server, if using a relay. "
             "Otherwise unspecified. --senderPort arg The UDP port used to communicate with the destination. "
             "Automatically chosen when unspecified. --exclusive arg If set (true), create a new destination even "
             "there is an existing one with matching parameters. If not set (false), use a matching destination if "
             "it has been previously created. Default is false (not set). --permanent arg If set (true), the "
             "destination will not be garbage collected if unused for long enough."},
        {"getDestination",
         "Returns the configuration for a specified destination. A destination represents a TideWheel Receiver "
         "server, and is identified by its host name (or IP) and its receiver port.:" +
             destinationId},
        {"getDestinations", "Returns the current configurations for all known destinations.:" + limit},
        {"deleteDestination",
         "Deletes a destination. This deletes all manifests and all transfers associated with the destination. If "
         "the destination is recreated, any manifests and transfers will need to be recreated, as well. A "
         "destination may not be deleted while any transfers are active. You must delete, or at least suspend, any "
         "active transfers first.:" +
             destinationId},
        {"getConnection",
         "Returns the configuration for a specified connection. A connection describes amalgamate configuration "
         "information and performance statistics shared by destinations which connect to the same server. "
         "Connection IDs are returned from createDestination and getDestination.:" +
             connectionId},
        {"getConnections", "Returns the current configurations for all connections.:" + limit},
        {"updateConnectionParams",
         "Updates the configuration for a given connection.:" + connectionId +
             " --sendRateMin arg The minimum send rate allowed for this server, in kilobits-per-second. The Rate "
             "Controller will maintain the send rate at or above this value." +
             sendRateMax +
             " --sendRate arg The configured send rate for the server, in kilobits-per-second. --rateControlEnabled "
             "arg If True, the TideWheel Rate Controller is used to dynamically adjust the transfer rates for "
             "optimal performance. --rateControlMethod arg An integer representing the algorithm used to control "
             "send rate."},
        {"setSendRateMax",
         "Submits a request to adjust the maximum send rate for the specified destination. When the maximum send "
         "rate is adjusted, the minimum send rate and actual send rate will also be adjusted, if necessary, so as "
         "not to exceed the maximum rate.:" +
             destinationId + sendRateMax},
    };
    for (const auto& [command, expected] : cases) {
        // Tags any failure inside the loop with the command it came from, since all eight cases
        // share the same two assertions.
        SCOPED_TRACE(command);
        // Runs the real executable with no server. Help must exit 0, and stderr is printed if it
        // does not.
        const RunResult result = tw::e2e::run({"api", "help", command});
        EXPECT_EQ(0, result.status) << result.err;
        // Collapsing the output turns line wrapping and indentation into single spaces, which is
        // why the expected strings are written as one line each.
        EXPECT_EQ(expected, collapsed(result.out));
    }
}

// ---- Against a real server ----

// A printed success must be one JSON document that jq accepts.
void expectJson(const RunResult& result) {
    // The exit status is checked first, with stderr attached, so that a failure explains why the
    // jq check below also fails.
    EXPECT_EQ(0, result.status) << result.err;
    // The output is passed to jq unchanged, so a stray second document or a trailing non-JSON line
    // would make it fail.
    EXPECT_TRUE(tw::e2e::jqAccepts(result.out)) << result.out;
}

// jq's compact answer for one filter over a printed reply.
std::string pick(const std::string& filter, const std::string& json) {
    // Compact jq output keeps its newline, which is why callers compare against values such as
    // "800\n".
    return tw::e2e::jq({"-c", filter}, json).out;
}

// jq's raw text for a filter, without its line end.
std::string text(const std::string& filter, const std::string& json) {
    // Raw output prints strings without quotes, so an id comes back bare and can be reused
    // directly as an argument.
    std::string value = tw::e2e::jq({"-r", filter}, json).out;
    // Only one trailing newline is removed. For example, "d1\n" becomes "d1", and empty output
    // stays empty.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

TEST(ApiDestinationServer, DestinationsAndConnectionsThroughTheirCommands) {
    // The server started below relies on the sandbox this macro requires, so the check comes
    // before anything is started.
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    // A server that fails to start ends the test here, and its log is shown.
    ASSERT_TRUE(server.start()) << server.log();
    // These login options are passed to every run for the matching account.
    const RunOptions user = loginAs(kApiUser);
    const RunOptions super = loginAs(kApiSuperuser);
    // The arguments are taken by value, so prepending "--user <name>" never changes the caller's
    // vector. The lambda sends the command to the real server as the ordinary account.
    auto asUser = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--user", kApiUser.name});
        return server.api(args, user);
    };
    // This lambda is the same as asUser, but for the superuser account, and it also adds
    // --superuser. Only the connection commands and the unknown-connection check use it.
    auto asSuper = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--user", kApiSuperuser.name, "--superuser"});
        return server.api(args, super);
    };

    // Nothing listens on the destination's port: a destination is only a
    // record until something is sent.
    const RunResult created = asUser({"createDestination", "--destinationAddress", "127.0.0.1", "--destinationPort",
                                      "9", "--sendRateMax", "1500", "--exclusive", "true", "--permanent", "false"});
    // Every later step depends on the ids in this reply, so the command must succeed and print
    // JSON before anything else runs.
    expectJson(created);
    const std::string destinationId = text(".destinationId", created.out);
    const std::string connectionId = text(".connectionId", created.out);
    // Only the destination id's length is checked. The connection id just has to be present.
    ASSERT_EQ(32u, destinationId.size()) << created.out;
    ASSERT_FALSE(connectionId.empty()) << created.out;
    // "--permanent false" must come back as the JSON value false, which raw jq prints as the word
    // false.
    EXPECT_EQ("false", text(".permanent", created.out));

    // This confirms that the values given to createDestination were stored, not just accepted.
    const RunResult got = asUser({"getDestination", "--destinationId", destinationId});
    expectJson(got);
    // tojson under -r gives compact JSON text, so the 1500 sent as 1500.0 appears here as 1500.
    EXPECT_EQ("[\"127.0.0.1\",9,1500]",
              text("[.destinationAddress, .destinationPort, .sendRateMax] | tojson", got.out))
        << got.out;

    const RunResult all = asUser({"getDestinations"});
    expectJson(all);
    // The test created exactly one destination, so the list must hold only its id, in jq's compact
    // array form.
    EXPECT_EQ("[\"" + destinationId + "\"]\n", pick("[.[].destinationId]", all.out));
    const RunResult limited = asUser({"getDestinations", "--limit", "1"});
    expectJson(limited);
    // With one destination, limit 1 can only show that the limit is accepted. It cannot show any
    // truncation.
    EXPECT_EQ("1", text("length", limited.out));

    // Connections are the superuser's to see and to change.
    const RunResult notMine = asUser({"getConnection", "--connectionId", connectionId});
    // The ordinary account is refused with exit 8, and nothing is printed on stdout.
    EXPECT_EQ(8, notMine.status);
    EXPECT_EQ("", notMine.out);
    // rfind with position 0 returns 0 only when err starts with the prefix, so the server's
    // wording after the prefix is left free.
    EXPECT_EQ(0u, notMine.err.rfind("getConnection failed: \"", 0)) << notMine.err;
    const RunResult connection = asSuper({"getConnection", "--connectionId", connectionId});
    expectJson(connection);
    EXPECT_EQ(connectionId, text(".connectionId", connection.out));
    // Here "--limit 0" still lists the one existing connection, so on this server 0 does not mean
    // "no results".
    const RunResult connections = asSuper({"getConnections", "--limit", "0"});
    expectJson(connections);
    EXPECT_EQ("[\"" + connectionId + "\"]\n", pick("[.[].connectionId]", connections.out));

    // updateConnectionParams waits for its result, so the change is already applied when the
    // command returns, and the getConnection just below can check it at once.
    const RunResult updated = asSuper({"updateConnectionParams", "--connectionId", connectionId, "--sendRateMax",
                                       "2000", "--rateControlEnabled", "false"});
    expectJson(updated);
    // The waiting command prints the result of the second exchange, which holds only the
    // connection id.
    EXPECT_EQ("{\n \"connectionId\": \"" + connectionId + "\"\n}\n", updated.out);
    const RunResult afterUpdate = asSuper({"getConnection", "--connectionId", connectionId});
    expectJson(afterUpdate);
    // The rate sent as 2000 reads back as 2000, and "--rateControlEnabled false" shows up as
    // rateControllerActive being false.
    EXPECT_EQ("[2000,false]", text("[.sendRateMax, .rateControllerActive] | tojson", afterUpdate.out))
        << afterUpdate.out;

    // The destination's report is a snapshot that the sender refreshes on
    // its own; a change the server has accepted shows there soon after.
    auto eventually = [&](const std::string& filter, const std::string& expected) {
        // This keeps the last value seen, so that on timeout the EXPECT_EQ at the call site prints
        // what the server actually reported.
        std::string seen;
        // There are 150 attempts with a 200 ms pause between them, so the wait is at most about 30
        // seconds plus the time the commands take. Each attempt is also checked for JSON, so a
        // failing poll records its own failure.
        for (int attempt = 0; attempt < 150; ++attempt) {
            const RunResult now = asUser({"getDestination", "--destinationId", destinationId});
            expectJson(now);
            seen = pick(filter, now.out);
            // The loop stops at the first match, so a prompt refresh costs only one poll.
            if (seen == expected) break;
            ::usleep(200000);
        }
        return seen;
    };

    // setSendRateMax also waits for its result before it returns, but the destination's report may
    // still show the old rate for a while, hence the polling below.
    const RunResult rate = asUser({"setSendRateMax", "--destinationId", destinationId, "--sendRateMax", "800"});
    expectJson(rate);
    // The result is printed as 800.0. jq's compact form of the same number below is 800.
    EXPECT_EQ("{\n \"sendRateMax\": 800.0\n}\n", rate.out);
    EXPECT_EQ("800\n", eventually(".sendRateMax", "800\n"));

    // Lanes have no command; the client class sets them.
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    {
        kz::tidewheel::API api("TW", "TZ", false);
        // The client connects to the port the test server is listening on.
        api.connect("127.0.0.1", server.apiPort(), "");
        kz::tidewheel::Response reply;
        // A failed login stops the test, because every later call in this block needs an
        // authenticated connection. The server's message is shown on failure.
        ASSERT_TRUE(api.auth(kApiUser.name, kApiUser.password, &reply)) << reply.message;
        // 0.75 and 0.25 are exact as floats, so the report can be compared to those digits with no
        // rounding tail.
        EXPECT_TRUE(api.setPriorityLanes(destinationId, {{"fast", 0.75f}, {"bulk", 0.25f}}, &reply))
            << reply.message;
        // An empty lane list is refused, and reply carries the server's message. The earlier lanes
        // are left as they were, which the poll below relies on.
        EXPECT_FALSE(api.setPriorityLanes(destinationId, {}, &reply));
        EXPECT_EQ("No priority lanes provided.", reply.message);
    }
    // This runs after the block has closed, so the client is already gone when the context ends.
    kz::APISecurityContext::term();
    // The polling waits until the destination's report carries the two lanes set through the
    // client, in jq's compact object form.
    EXPECT_EQ("{\"bulk\":0.25,\"fast\":0.75}\n", eventually(".priorityLanes", "{\"bulk\":0.25,\"fast\":0.75}\n"));

    const RunResult deleted = asUser({"deleteDestination", "--destinationId", destinationId});
    // A successful delete has no return value, so it prints nothing and exits 0.
    EXPECT_EQ(0, deleted.status) << deleted.err;
    EXPECT_EQ("", deleted.out);
    const RunResult none = asUser({"getDestinations"});
    expectJson(none);
    // Once its only destination is deleted, the list prints as an empty array.
    EXPECT_EQ("[]\n", none.out);

    // Unknown ids: the server's message, exit 8, nothing on stdout. The
    // failure line escapes the message's quotes.
    const std::string notFound =
        " failed: \"Could not access destination '" + destinationId + "': Destination not found.\"\n";
    // Once the destination is gone, both commands get the same message and exit with status 8.
    for (const char* command : {"getDestination", "deleteDestination"}) {
        const RunResult gone = asUser({command, "--destinationId", destinationId});
        EXPECT_EQ(8, gone.status);
        EXPECT_EQ("", gone.out);
        EXPECT_EQ(std::string(command) + notFound, gone.err);
    }
    // setSendRateMax fails at the Async request itself, with the same message as the plain
    // commands.
    const RunResult noRate = asUser({"setSendRateMax", "--destinationId", destinationId, "--sendRateMax", "1"});
    EXPECT_EQ(8, noRate.status);
    EXPECT_EQ("setSendRateMax" + notFound, noRate.err);
    // Even for the superuser, an unknown connection id exits 8 with nothing on stdout. Only the
    // "getConnection failed:" prefix of the message is fixed here.
    const RunResult noConnection = asSuper({"getConnection", "--connectionId", "0123456789abcdef"});
    EXPECT_EQ(8, noConnection.status);
    EXPECT_EQ("", noConnection.out);
    EXPECT_EQ(0u, noConnection.err.rfind("getConnection failed: \"", 0)) << noConnection.err;
}

} // namespace
