// The api commands for server-wide settings and probes: bandwidth limits,
// garbage collection, the event log, echo and pings. A recording stand-in
// server pins down the exact requests each command line sends and how the
// replies are printed; real servers show that the commands do their work.
#include "apiclient/api.h"
#include "apiclient/command.h"
#include "server/apitransport/apisecuritycontext.h"
#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/ScriptedApiServer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tw::e2e::kApiSuperuser;
using tw::e2e::kApiUser;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;

using tw::e2e::ScriptedCase;

using tw::e2e::kHeartbeatPacket;

const bool sAccounts = tw::e2e::useApiAccounts();

// The envelope every command sends: compressed replies allowed, the
// parameters last.
std::string request(const std::string& name, const std::string& parameters) {
    // Builds the exact request text a command must send, since recorded requests are compared as
    // strings. request("echo", "{}") gives
    // {"request":"echo","apiVersion":42,"compressResponse":true,"parameters":{}}, so key order and
    // the absence of spaces must match what the client writes.
    return R"({"request":")" + name + R"(","apiVersion":42,"compressResponse":true,"parameters":)" + parameters + "}";
}

// The client's printed form of an empty event log: one-space indentation and a final newline.
const std::string kNoEvents = "{\n \"eventLog\": []\n}\n";

RunResult runAgainst(uint16_t port, const std::vector<std::string>& args) {
    std::vector<std::string> all{"api", "--host", "127.0.0.1", "--api-control-port", std::to_string(port),
                                 "--no-auth"};
    all.insert(all.end(), args.begin(), args.end());
    return tw::e2e::run(all);
}


TEST(ApiAdminCommands, SendExactlyTheirRequestsAndPrintTheReply) {
    // A success reply without a "return" value, for which the client prints nothing.
    const std::string ok = R"({"success":true,"message":"Done."})";
    // Worked float example: "0.1" read as a 32-bit float is 0.100000001490116..., which widened to
    // double prints as 0.10000000149011612. "-1" and "50000" are sent as -1.0 and 50000.0, always
    // with a decimal point.
    const std::vector<ScriptedCase> cases = {
        {"bandwidth without options",
         {"updateBandwidthLimits"},
         {{ok}},
         {request("updateBandwidthLimits", "{}")},
         "",
         "",
         0},
        {"bandwidth: only the given keys",
         {"updateBandwidthLimits", "--borrowOutgoing", "true", "--incomingRateLimit", "50000"},
         {{ok}},
         {request("updateBandwidthLimits", R"({"incomingRateLimit":50000.0,"borrowOutgoing":true})")},
         "",
         "",
         0},
        // Given in the reverse order, sent in the request's own: each
        // direction's keys end with the borrowing that feeds it. A rate
        // travels as the 32-bit float the command read.
        {"bandwidth: every key, in the request's order",
         {"updateBandwidthLimits", "--borrowOutgoing", "off", "--borrowIncoming", "1", "--outgoingRateLimit",
          "0.1", "--outgoingLimitActive", "yes", "--incomingMaxConnections", "10", "--incomingRateLimit=-1",
          "--incomingLimitActive", "false"},
         {{ok}},
         {request("updateBandwidthLimits",
                  R"({"incomingLimitActive":false,"incomingRateLimit":-1.0,"incomingMaxConnections":10,)"
                  R"("borrowOutgoing":false,"outgoingLimitActive":true,"outgoingRateLimit":0.10000000149011612,)"
                  R"("borrowIncoming":true})")},
         "",
         "",
         0},
        {"garbage collection: force is always sent",
         {"garbageCollect"},
         {{ok}},
         {request("garbageCollect", R"({"force":false})")},
         "",
         "",
         0},
        // The switch takes no token: the word after it is a stray token.
        {"garbage collection forced",
         {"garbageCollect", "--force", "false"},
         {{ok}},
         {request("garbageCollect", R"({"force":true})")},
         "",
         "",
         0},
        {"garbage collection settings: no range checked here",
         {"updateGarbageCollectSettings", "--timeLimitSeconds", "0", "--intervalSeconds", "30"},
         {{R"({"success":false,"message":"Interval \"30\" is below 60.","errorType":"InvalidParameter"})"}},
         {request("updateGarbageCollectSettings", R"({"intervalSeconds":30,"timeLimitSeconds":0})")},
         "",
         "updateGarbageCollectSettings failed: \"Interval \"30\" is below 60.\"\n",
         8},
        {"garbage collection settings without options",
         {"updateGarbageCollectSettings"},
         {{ok}},
         {request("updateGarbageCollectSettings", "{}")},
         "",
         "",
         0},
        // The log is answered after heartbeats, which are skipped.
        {"event log without filters",
         {"getEventLog"},
         {{kHeartbeatPacket, kHeartbeatPacket,
           R"({"success":true,"message":"","return":{"eventLog":[{"_event":"serverStarted","_timestamp":17}]}})"}},
         {request("getEventLog", "{}")},
         "{\n \"eventLog\": [{\n   \"_event\": \"serverStarted\",\n   \"_timestamp\": 17\n  }]\n}\n",
         "",
         0},
        {"event log: every filter, in the request's order",
         {"getEventLog", "--limit", "10", "--after", "5", "--before", "18446744073709551615", "--eventName",
          "serverStarted"},
         {{R"({"success":true,"message":"","return":{"eventLog":[]}})"}},
         {request("getEventLog",
                  R"({"eventName":"serverStarted","before":18446744073709551615,"after":5,"limit":10})")},
         kNoEvents,
         "",
         0},
        {"event log: before 0 is sent",
         {"getEventLog", "--before", "0"},
         {{R"({"success":true,"message":"","return":{"eventLog":[]}})"}},
         {request("getEventLog", R"({"before":0})")},
         kNoEvents,
         "",
         0},
        {"echo without text",
         {"echo"},
         {{R"({"success":true,"message":"Echo."})"}},
         {request("echo", "{}")},
         "",
         "",
         0},
        {"echo with text",
         {"echo", "--text", "hello \"world\""},
         {{R"({"success":true,"message":"Echo.","return":"hello \"world\""})"}},
         {request("echo", R"({"text":"hello \"world\""})")},
         "\"hello \\\"world\\\"\"\n",
         "",
         0},
        // The waiting form: the result is asked for on the same connection
        // with the id of the acceptance, and that result is printed.
        {"ping, waiting",
         {"schedulePing", "--destinationId", "0123abcd", "--pingCount", "3"},
         {{R"({"success":true,"message":"Ping scheduled.","return":{"requestId":7}})"},
          {kHeartbeatPacket, R"({"success":true,"message":"","return":{"pingCount":3}})"}},
         {request("send.schedulePingAsync", R"({"destinationId":"0123abcd","pingCount":3})"),
          request("getRequestResult", R"({"requestId":7})")},
         "{\n \"pingCount\": 3\n}\n",
         "",
         0},
        // A numeric-looking id stays a string; the largest count fits.
        {"ping, asynchronous",
         {"schedulePing", "--async", "--destinationId", "42", "--pingCount", "65535"},
         {{R"({"success":true,"message":"Ping scheduled.","return":{"requestId":9}})"}},
         {request("send.schedulePingAsync", R"({"destinationId":"42","pingCount":65535})")},
         "{\n \"requestId\": 9\n}\n",
         "",
         0},
        {"ping refused: no result asked for",
         {"schedulePing", "--destinationId", "nope", "--pingCount", "0"},
         {{R"({"success":false,"message":"Destination nope not found.","errorType":"DestinationNotFound"})"}},
         {request("send.schedulePingAsync", R"({"destinationId":"nope","pingCount":0})")},
         "",
         "schedulePing failed: \"Destination nope not found.\"\n",
         8},
        // An acceptance without the id to follow asks for nothing more.
        {"ping accepted without a request id",
         {"schedulePing", "--destinationId", "d", "--pingCount", "2"},
         {{R"({"success":true,"message":"Ping scheduled."})"}},
         {request("send.schedulePingAsync", R"({"destinationId":"d","pingCount":2})")},
         "",
         "schedulePing failed: \"Reply has no requestId.\"\n",
         8},
        {"ping result failed",
         {"schedulePing", "--destinationId", "d", "--pingCount", "1"},
         {{R"({"success":true,"message":"Ping scheduled.","return":{"requestId":3}})"},
          {R"({"success":false,"message":"Stopped.","errorType":"OperationFailed"})"}},
         {request("send.schedulePingAsync", R"({"destinationId":"d","pingCount":1})"),
          request("getRequestResult", R"({"requestId":3})")},
         "",
         "schedulePing failed: \"Stopped.\"\n",
         8},
    };
    tw::e2e::runScriptedCases(cases, {"--no-auth"});
}

// Values that are not what the option holds end the command before it
// connects: a stand-in server that is never reached records nothing.
TEST(ApiAdminCommands, BadOptionsSendNothing) {
    // Each line fails option checking. "nan", "inf", "-inf", "1e39" (beyond the largest float,
    // about 3.4e38) and "fast" are refused as rates, signed values are refused for unsigned
    // fields, and 4294967296 and 65536 are one past the u32 and u16 maximums. Also refused are a
    // repeated option, a switch given "=yes", a missing value, and schedulePing lacking either
    // required option.
    const std::vector<std::vector<std::string>> cases = {
        {"updateBandwidthLimits", "--incomingRateLimit", "nan"},
        {"updateBandwidthLimits", "--outgoingRateLimit", "inf"},
        {"updateBandwidthLimits", "--outgoingRateLimit=-inf"},
        {"updateBandwidthLimits", "--incomingRateLimit", "1e39"},
        {"updateBandwidthLimits", "--incomingRateLimit", "fast"},
        {"updateBandwidthLimits", "--incomingMaxConnections=-1"},
        {"updateBandwidthLimits", "--incomingMaxConnections", "4294967296"},
        {"updateBandwidthLimits", "--incomingLimitActive", "maybe"},
        {"updateBandwidthLimits", "--borrowIncoming", "true", "--borrowIncoming", "false"},
        {"updateBandwidthLimits", "--unknownLimit", "1"},
        {"garbageCollect", "--force=yes"},
        {"updateGarbageCollectSettings", "--intervalSeconds=-1"},
        {"updateGarbageCollectSettings", "--timeLimitSeconds", "1.5"},
        {"getEventLog", "--limit=-1"},
        {"getEventLog", "--before=-5"},
        {"getEventLog", "--after", "yesterday"},
        {"echo", "--text"},
        {"schedulePing", "--destinationId", "d"},
        {"schedulePing", "--pingCount", "3"},
        {"schedulePing", "--destinationId", "d", "--pingCount=-1"},
        {"schedulePing", "--destinationId", "d", "--pingCount", "65536"},
    };
    tw::test::ScriptedApiServer server({});
    for (const std::vector<std::string>& args : cases) {
        // The last word of each line tells the cases apart in failure output.
        SCOPED_TRACE(args.back());
        const RunResult result = runAgainst(server.port(), args);
        // Status 1 is the option-error exit, distinct from the 8 that scripted cases expect for a
        // refused request.
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "");
        // rfind from position 0 matches only at the start, so this checks that the error text
        // begins with the prefix.
        EXPECT_EQ(result.err.rfind("TideWheel command error: ", 0), 0u) << result.err;
    }
    // Release the stand-in, which waits for one client.
    kz::TCPSocket poke;
    ASSERT_TRUE(poke.create());
    ASSERT_TRUE(poke.connect(tw::test::loopbackAddress("127.0.0.1", server.port())));
    poke.close();
    server.join();
    // Zero recorded requests shows that none of the bad command lines connected and sent anything.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ApiAdminCommands, HelpShowsEachCommandsOptions) {
    // Help needs no server; "api help" followed by a command name prints that command's help.
    const RunResult help = tw::e2e::run({"api", "help", "getEventLog"});
    ASSERT_EQ(help.status, 0) << help.err;
    // The run of spaces lies inside the description text, so this pins the exact spacing the help
    // prints.
    EXPECT_NE(help.out.find("Each event item contains two reliable keys:     _event: This is the event"),
              std::string::npos)
        << help.out;
    // The --before description wraps with a trailing space before the newline and continues
    // indented under the description column.
    EXPECT_NE(help.out.find("  --before arg          Filters the results to include only items before this \n"
                            "                        time.\n"),
              std::string::npos)
        << help.out;
    for (const char* name : {"--eventName", "--before", "--after", "--limit"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;

    const RunResult ping = tw::e2e::run({"api", "help", "schedulePing"});
    ASSERT_EQ(ping.status, 0) << ping.err;
    // rfind from position 0 makes this a prefix check: the schedulePing help must begin with its
    // description.
    EXPECT_EQ(ping.out.rfind("Schedules a series of pings to be sent to a destination.", 0), 0u) << ping.out;
    for (const char* name : {"--destinationId", "--pingCount", "--async"})
        EXPECT_NE(ping.out.find(name), std::string::npos) << name;
}

// ---- Real servers ----

RunOptions superuser() { return tw::e2e::loginAs(kApiSuperuser); }

// Puts the superuser's --user option and --superuser before the command word, the same order the
// other calls spell out by hand. The vector is taken by value and returned extended.
std::vector<std::string> asSuperuser(std::vector<std::string> args) {
    args.insert(args.begin(), {"--user", kApiSuperuser.name, "--superuser"});
    return args;
}

// A printed success: one JSON document that jq reads.
void expectPrinted(const RunResult& result) {
    // The status is checked first, so a failure shows the error text rather than only a jq
    // rejection.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(tw::e2e::jqAccepts(result.out)) << result.out;
}

TEST(ApiAdminServer, EchoAndEventLog) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    // A failed start shows the server's log.
    ASSERT_TRUE(server.start()) << server.log();

    // A plain user may echo. The text comes back as a JSON string with its quotes escaped, as the
    // next check shows.
    const RunResult echoed = server.api({"--user", kApiUser.name, "echo", "--text", "ping \"me\""},
                                        tw::e2e::loginAs(kApiUser));
    expectPrinted(echoed);
    EXPECT_EQ(echoed.out, "\"ping \\\"me\\\"\"\n");
    const RunResult silent = server.api({"--user", kApiUser.name, "echo"}, tw::e2e::loginAs(kApiUser));
    EXPECT_EQ(silent.status, 0) << silent.err;
    // Without --text the reply carries nothing to print, so the output is empty.
    EXPECT_EQ(silent.out, "");

    const RunResult all = server.api(asSuperuser({"getEventLog"}), superuser());
    expectPrinted(all);
    // A freshly started server logs serverStarted. The position found is used only to assert that
    // the event exists.
    const size_t started = all.out.find("\"_event\": \"serverStarted\"");
    ASSERT_NE(started, std::string::npos) << all.out;

    // Filters that keep it, and filters that leave it out.
    const RunResult named = server.api(asSuperuser({"getEventLog", "--eventName", "serverStarted", "--limit", "1"}),
                                       superuser());
    // Filtering by that name with a limit of 1 still yields the event.
    expectPrinted(named);
    EXPECT_NE(named.out.find("serverStarted"), std::string::npos) << named.out;
    // A different event name yields exactly the empty log, printed as kNoEvents.
    const RunResult other = server.api(asSuperuser({"getEventLog", "--eventName", "transferUpdated"}), superuser());
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, kNoEvents);
    // before 1 leaves out serverStarted, whose timestamp is later, and after the largest u64
    // leaves out every event.
    const RunResult early = server.api(asSuperuser({"getEventLog", "--before", "1"}), superuser());
    EXPECT_EQ(early.status, 0) << early.err;
    EXPECT_EQ(early.out, kNoEvents);
    const RunResult late = server.api(asSuperuser({"getEventLog", "--after", "18446744073709551615"}), superuser());
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(late.out, kNoEvents);
    // Zero for both bounds still returns serverStarted, so 0 acts as no bound rather than as a
    // time. The scripted case shows that "before":0 is indeed sent.
    const RunResult unbounded = server.api(asSuperuser({"getEventLog", "--before", "0", "--after", "0"}), superuser());
    expectPrinted(unbounded);
    EXPECT_NE(unbounded.out.find("serverStarted"), std::string::npos) << unbounded.out;
}

// A destination of the superuser's, aimed at a port where nothing answers:
// pings can still be scheduled for it.
std::string makeDestination(uint16_t apiPort) {
    // Creates the destination through the client library instead of the command line. The security
    // context is set up first, and Term's destructor calls term on every return path, including
    // the early error returns.
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    struct Term {
        ~Term() { kz::APISecurityContext::term(); }
    } term;
    kz::tidewheel::API api("TW", "TZ", false);
    api.connect("127.0.0.1", apiPort, "");
    kz::tidewheel::Response reply;
    // An error comes back as text starting "login: " or "create: ", which the caller's length
    // check then prints.
    if (!api.auth(kApiSuperuser.name, kApiSuperuser.password, &reply)) return "login: " + reply.message;
    kz::tidewheel::Command command("send.createDestination", false);
    kz::tidewheel::writeKeyString(command, "destinationAddress", "127.0.0.1");
    kz::tidewheel::writeKeyUint32(command, "destinationPort", 9);
    if (!api.sendCommand(command.string(), &reply)) return "create: " + reply.message;
    // The id is read from the reply's return value, and "no id" marks its absence.
    const q7::JsonNode* id = reply.returnValue.find("destinationId");
    return id ? id->text() : std::string("no id");
}

TEST(ApiAdminServer, SchedulePingWaitingAndAsync) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const std::string destination = makeDestination(server.apiPort());
    // A created destination id is 32 characters long; any error text from makeDestination is
    // printed if the length differs.
    ASSERT_EQ(destination.size(), 32u) << destination;

    // Without --async the command waits and prints the ping result, which holds pingCount.
    const RunResult waited = server.api(
        {"--user", kApiSuperuser.name, "schedulePing", "--destinationId", destination, "--pingCount", "3"},
        superuser());
    expectPrinted(waited);
    EXPECT_NE(waited.out.find("\"pingCount\""), std::string::npos) << waited.out;

    // With --async only the acceptance is printed, carrying the requestId.
    const RunResult queued = server.api(
        {"--user", kApiSuperuser.name, "schedulePing", "--destinationId", destination, "--pingCount", "2", "--async"},
        superuser());
    expectPrinted(queued);
    const size_t key = queued.out.find("\"requestId\": ");
    ASSERT_NE(key, std::string::npos) << queued.out;
    // 13 is the length of "\"requestId\": " (quote, nine letters, quote, colon, space). The
    // substring therefore starts at the first digit and ends before the first non-digit.
    const std::string id = queued.out.substr(key + 13, queued.out.find_first_not_of("0123456789", key + 13) - key - 13);
    // An empty id would mean no digits followed the key.
    ASSERT_FALSE(id.empty()) << queued.out;

    // Request ids belong to the connection that made them.
    const RunResult followed =
        server.api({"--user", kApiSuperuser.name, "getRequestStatus", "--requestId", id}, superuser());
    // This second invocation opens a new connection, so the id is unknown there and the server
    // refuses with status 8 and this exact message.
    EXPECT_EQ(followed.status, 8) << followed.out << followed.err;
    EXPECT_EQ(followed.out, "");
    EXPECT_EQ(followed.err, "getRequestStatus failed: \"No request with specified ID. The ID has expired, or has "
                            "never been issued.\"\n");

    // A well-formed 32-character id that was never created is refused by the server with status 8.
    const RunResult unknown = server.api(
        {"--user", kApiSuperuser.name, "schedulePing", "--destinationId", "0123456789abcdef0123456789abcdef",
         "--pingCount", "1"},
        superuser());
    EXPECT_EQ(unknown.status, 8);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err.rfind("schedulePing failed: \"", 0), 0u) << unknown.err;
}

TEST(ApiAdminServer, BandwidthLimitsAndGarbageCollection) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();

    // Rights: a plain user is refused, and nothing changes.
    const RunResult refused = server.api({"--user", kApiUser.name, "updateBandwidthLimits", "--incomingMaxConnections",
                                          "3"},
                                         tw::e2e::loginAs(kApiUser));
    // Status 8 and the failure prefix show the refusal. The later getServerInfo check finds
    // incomingMaxConnections at 7, from the superuser's call, not 3.
    EXPECT_EQ(refused.status, 8);
    EXPECT_EQ(refused.err.rfind("updateBandwidthLimits failed: \"", 0), 0u) << refused.err;
    const RunResult gcRefused = server.api({"--user", kApiUser.name, "garbageCollect"}, tw::e2e::loginAs(kApiUser));
    EXPECT_EQ(gcRefused.status, 8);

    // Four settings covering both directions go in one request, and only these keys are sent.
    const RunResult limited = server.api(
        asSuperuser({"updateBandwidthLimits", "--incomingMaxConnections", "7", "--outgoingLimitActive", "true",
                     "--outgoingRateLimit", "2500", "--borrowIncoming", "yes"}),
        superuser());
    // A success reply with nothing to return prints nothing.
    EXPECT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(limited.out, "");

    const RunResult info = server.api(asSuperuser({"getServerInfo"}), superuser());
    expectPrinted(info);
    // The rate is reported as 2500.0, a float, though it was given as "2500".
    for (const char* expected : {"\"incomingMaxConnections\": 7", "\"outgoingLimitActive\": true",
                                 "\"outgoingRateLimit\": 2500.0", "\"borrowIncoming\": true"})
        EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;

    // --force is the bare switch form here, and a successful forced collection prints nothing.
    const RunResult collected = server.api(asSuperuser({"garbageCollect", "--force"}), superuser());
    EXPECT_EQ(collected.status, 0) << collected.err;
    EXPECT_EQ(collected.out, "");

    const RunResult settings = server.api(
        asSuperuser({"updateGarbageCollectSettings", "--intervalSeconds", "600", "--timeLimitSeconds", "120"}),
        superuser());
    expectPrinted(settings);
    // The settings call returns the applied values, printed with one-space indentation.
    EXPECT_EQ(settings.out, "{\n \"intervalSeconds\": 600,\n \"timeLimitSeconds\": 120\n}\n");
    const RunResult configured = server.api(asSuperuser({"getServerInfo"}), superuser());
    expectPrinted(configured);
    // getServerInfo reports the same values nested under "garbageCollect", indented one level
    // deeper.
    EXPECT_NE(configured.out.find(
                  "\"garbageCollect\": {\n   \"intervalSeconds\": 600,\n   \"timeLimitSeconds\": 120\n  }"),
              std::string::npos)
        << configured.out;
}

} // namespace
