// The api commands for request status and result, server information,
// the external address, sandbox mappings and wranglers, run as the real
// executable.
//
// A scripted server on 127.0.0.1 shows each command's requests byte for
// byte (keys, order, types, what is left out) and how the replies are
// printed; option errors must not even connect. Real servers then show
// that the commands and the server agree: the server's answers as the
// commands print them, the rights each request needs, and the shutdown
// asked for through the client class.

#include "apiclient/api.h"
#include "arch/JsonReader.h"
#include "server/apitransport/apisecuritycontext.h"
#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/ScriptedApiServer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <string>
#include <vector>

namespace {

using tw::e2e::kApiSuperuser;
using tw::e2e::kApiUser;
using tw::e2e::kApiWrangler;
using tw::e2e::kApiWranglerGroup;
using tw::e2e::loginAs;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;
using tw::test::ScriptedApiServer;

using tw::e2e::apiArgs;
using tw::e2e::collapsed;
using tw::e2e::ScriptedCase;

using tw::e2e::kHeartbeatPacket;
using tw::e2e::okReply;
using tw::e2e::refusedReply;

// Initialised during static initialisation, so this call runs once, before main and before any
// test body.
const bool sAccounts = tw::e2e::useApiAccounts();


// A printed success must be one JSON document that jq accepts.
void expectJson(const RunResult& result) {
    // The command's exit status comes first; its standard error is shown only when that check
    // fails.
    EXPECT_EQ(0, result.status) << result.err;
    // jq with -e exits non-zero when the text does not parse or the last value is null or false,
    // so a printed "null" also fails here.
    const RunResult checked = tw::e2e::jq({"-e", "."}, result.out);
    EXPECT_EQ(0, checked.status) << result.out << checked.err;
}

// One value picked out of a printed result, compactly (-c).
std::string pick(const std::string& filter, const std::string& printed) {
    // jq's output keeps its trailing newline, which is why every expected value below ends in
    // "\n", for example "\"2.9.5\"\n" for .version.
    const RunResult picked = tw::e2e::jq({"-c", filter}, printed);
    // A failed jq run returns text starting "jq failed: ", which never equals an expected value,
    // so the comparison fails and shows jq's error.
    return picked.status == 0 ? picked.out : "jq failed: " + picked.err;
}

// ---- Against a scripted server ----

TEST(ApiRequestCommands, EachCommandSendsItsRequestsAndPrintsTheReply) {
    // The keys are given out of order on purpose: the expected print-out has errorMessage,
    // processing, status in that order with one-space indents, so the command sorts keys and
    // re-indents rather than echoing the reply.
    const std::string state = R"({"status": "pending", "processing": true, "errorMessage": ""})";
    // Each case reads: a description, the command line, the packets that answer each request in
    // turn, the exact request envelopes the server must receive, the expected standard output, the
    // expected standard error, the exit status and, optionally, environment entries. A refusal
    // exits 8 with "<command> failed: " and the server's message quoted. Heartbeat packets ahead
    // of a reply are skipped and nothing is printed for them. 18446744073709551615 is 2^64-1 and
    // must reach the server as that JSON number. addWrangler sends addWranglerAsync and then
    // getRequestResult with the returned requestId, on the same connection.
    const std::vector<ScriptedCase> cases{
        {"getRequestStatus",
         {"--no-auth", "getRequestStatus", "--requestId", "42"},
         {{okReply(state)}},
         {tw::test::apiRequestEnvelope("getRequestStatus", R"({"requestId": 42})")},
         "{\n \"errorMessage\": \"\",\n \"processing\": true,\n \"status\": \"pending\"\n}\n",
         "",
         0},
        {"getRequestResult, the largest id, a refusal with a quote in it",
         {"getRequestResult", "--requestId=18446744073709551615", "--no-auth"},
         {{kHeartbeatPacket, refusedReply(R"(No \"such\" request)")}},
         {tw::test::apiRequestEnvelope("getRequestResult", R"({"requestId": 18446744073709551615})")},
         "",
         "getRequestResult failed: \"No \"such\" request\"\n",
         8},
        {"getServerInfo ignores what follows it",
         {"--no-auth", "getServerInfo", "--bogus", "word"},
         {{okReply(R"({"version": "2.9.5"})")}},
         {tw::test::apiRequestEnvelope("getServerInfo")},
         "{\n \"version\": \"2.9.5\"\n}\n",
         "",
         0},
        {"getThirdPartyLicenses ignores what follows it; no return prints nothing",
         {"--no-auth", "getThirdPartyLicenses", "extra", "words"},
         {{okReply()}},
         {tw::test::apiRequestEnvelope("getThirdPartyLicenses")},
         "",
         "",
         0},
        {"setExternalAddress sends an empty text as it is",
         {"--no-auth", "setExternalAddress", "--externalAddress", ""},
         {{okReply()}},
         {tw::test::apiRequestEnvelope("setExternalAddress", R"({"externalAddress": ""})")},
         "",
         "",
         0},
        {"getSandboxMappings ignores what follows it",
         {"--no-auth", "getSandboxMappings", "--userName", "x"},
         {{okReply(R"({"alice": {"data": "/srv"}})")}},
         {tw::test::apiRequestEnvelope("getSandboxMappings")},
         "{\n \"alice\": {\n  \"data\": \"/srv\"\n }\n}\n",
         "",
         0},
        {"setSandboxMapping sends the roots in name order",
         {"--no-auth", "setSandboxMapping", "--userName", "alice", "--sandboxRoots", R"({"b": "/y", "a": "/x"})"},
         {{okReply()}},
         {tw::test::apiRequestEnvelope("setSandboxMapping", R"({"userName": "alice", "sandboxRoots": {"a": "/x", "b": "/y"}})")},
         "",
         "",
         0},
        {"setSandboxMapping with no roots",
         {"--no-auth", "setSandboxMapping", "--sandboxRoots", "{}", "--userName", "alice"},
         {{refusedReply("Failed.")}},
         {tw::test::apiRequestEnvelope("setSandboxMapping", R"({"userName": "alice", "sandboxRoots": {}})")},
         "",
         "setSandboxMapping failed: \"Failed.\"\n",
         8},
        {"deleteSandboxMapping sends an empty user name as it is",
         {"--no-auth", "deleteSandboxMapping", "--userName", ""},
         {{okReply()}},
         {tw::test::apiRequestEnvelope("deleteSandboxMapping", R"({"userName": ""})")},
         "",
         "",
         0},
        {"addWrangler waits for its result on the same connection",
         {"--no-auth", "addWrangler", "--name", "alice"},
         {{okReply(R"({"requestId": 3})")}, {kHeartbeatPacket, kHeartbeatPacket, okReply(R"({"name": "alice"})")}},
         {tw::test::apiRequestEnvelope("addWranglerAsync", R"({"name": "alice"})"), tw::test::apiRequestEnvelope("getRequestResult", R"({"requestId": 3})")},
         "{\n \"name\": \"alice\"\n}\n",
         "",
         0},
        {"addWrangler isGroup no",
         {"--no-auth", "addWrangler", "--name", "staff", "--isGroup", "no"},
         {{okReply(R"({"requestId": 9})")}, {okReply()}},
         {tw::test::apiRequestEnvelope("addWranglerAsync", R"({"name": "staff", "isGroup": false})"),
          tw::test::apiRequestEnvelope("getRequestResult", R"({"requestId": 9})")},
         "",
         "",
         0},
        {"addWrangler refused asks for no result",
         {"--no-auth", "addWrangler", "--name", "staff", "--isGroup", "on"},
         {{refusedReply("Insufficient permissions.")}},
         {tw::test::apiRequestEnvelope("addWranglerAsync", R"({"name": "staff", "isGroup": true})")},
         "",
         "addWrangler failed: \"Insufficient permissions.\"\n",
         8},
        {"deleteWrangler sends the id as a text and no isGroup",
         {"--no-auth", "deleteWrangler", "--id", "500"},
         {{okReply()}},
         {tw::test::apiRequestEnvelope("deleteWrangler", R"({"id": "500"})")},
         "",
         "",
         0},
        {"deleteWrangler isGroup true",
         {"--no-auth", "deleteWrangler", "--isGroup", "true", "--id", "500"},
         {{okReply()}},
         {tw::test::apiRequestEnvelope("deleteWrangler", R"({"id": "500", "isGroup": true})")},
         "",
         "",
         0},
        {"getWranglers ignores what follows it",
         {"--no-auth", "getWranglers", "--name"},
         {{okReply(R"({"groups": {}, "users": {}})")}},
         {tw::test::apiRequestEnvelope("getWranglers")},
         "{\n \"groups\": {},\n \"users\": {}\n}\n",
         "",
         0},
        {"a refused superuser request: the command's request is not sent",
         {"--user", "alice", "--superuser", "setExternalAddress", "--externalAddress", "x.example"},
         {{okReply(R"({"requestId": 1})")}, {okReply()}, {refusedReply("Superuser privileges denied.")}},
         {tw::test::apiRequestEnvelope("authAsync", R"({"userName": "alice", "password": "pw"})"),
          tw::test::apiRequestEnvelope("getRequestResult", R"({"requestId": 1})"), tw::test::apiRequestEnvelope("superuser")},
         "",
         "setExternalAddress failed: \"Superuser privileges denied.\"\n",
         8,
         {"TIDEWHEEL_API_PASSWORD=pw"}},
    };
    // In the last case the password comes from TIDEWHEEL_API_PASSWORD and shows up in the
    // authAsync envelope. The login is authAsync plus getRequestResult, then superuser; once
    // superuser is refused, setExternalAddress is never sent.
    tw::e2e::runScriptedCases(cases, {});
}

TEST(ApiRequestCommands, OptionErrorsEndTheCommandBeforeItConnects) {
    // One message covers every sandboxRoots text that is not a JSON object whose values are all
    // strings: a number, null or object value, an array, a bare string, key=value text, empty
    // text, or words after the object.
    const std::string invalidRoots = "Invalid sandbox roots.";
    // The JSON layer may log its own reason for a bad sandboxRoots text on
    // the same stream, before or after the error.
    const std::vector<tw::e2e::OptionErrorCase> cases{
        {{"getRequestStatus"}, "the option '--requestId' is required but missing"},
        {{"getRequestResult", "--requestId", "-1"}, "the argument ('-1') for option '--requestId' is invalid"},
        {{"getRequestStatus", "--requestId", "4x"}, "the argument ('4x') for option '--requestId' is invalid"},
        {{"getRequestStatus", "--requestId", "1", "--requestId", "2"},
         "option '--requestId' cannot be specified more than once"},
        {{"getRequestResult", "--requestId", "1", "--bogus"}, "unrecognised option '--bogus'"},
        {{"setExternalAddress"}, "the option '--externalAddress' is required but missing"},
        {{"setSandboxMapping", "--userName", "a"}, "the option '--sandboxRoots' is required but missing"},
        {{"setSandboxMapping", "--userName", "a", "--sandboxRoots", R"({"a": 1})"}, invalidRoots},
        {{"setSandboxMapping", "--userName", "a", "--sandboxRoots", R"({"a": "/x", "b": null})"}, invalidRoots},
        {{"setSandboxMapping", "--userName", "a", "--sandboxRoots", R"({"a": {"type": "File"}})"}, invalidRoots},
        {{"setSandboxMapping", "--userName", "a", "--sandboxRoots", R"(["/x"])"}, invalidRoots},
        {{"setSandboxMapping", "--userName", "a", "--sandboxRoots", R"("/x")"}, invalidRoots},
        {{"setSandboxMapping", "--userName", "a", "--sandboxRoots", "a=/x"}, invalidRoots},
        {{"setSandboxMapping", "--userName", "a", "--sandboxRoots", ""}, invalidRoots},
        {{"setSandboxMapping", "--userName", "a", "--sandboxRoots", R"({"a": "/x"} trailing)"}, invalidRoots},
        {{"deleteSandboxMapping"}, "the option '--userName' is required but missing"},
        {{"addWrangler", "--isGroup", "true"}, "the option '--name' is required but missing"},
        {{"addWrangler", "--name", "a", "--isGroup", "maybe"},
         "the argument ('maybe') for option '--isGroup' is invalid. Valid choices are 'on|off', 'yes|no', '1|0' and "
         "'true|false'"},
        {{"deleteWrangler", "--isGroup", "false"}, "the option '--id' is required but missing"},
    };
    // With Within, the expected text only has to occur somewhere in standard error, which leaves
    // room for the JSON layer's extra line described above.
    tw::e2e::expectOptionErrorsBeforeConnecting(cases, tw::e2e::ErrorMatch::Within);
}

TEST(ApiRequestCommands, HelpShowsEachCommandsCaptionAndOptions) {
    // The same option text follows both request commands' captions. Help output puts the caption,
    // a colon, then each option with its description.
    const std::string requestId =
        " --requestId arg A request ID. Request IDs are returned for asynchronous commands. Provide a request ID to "
        "getRequestStatus() and getRequestResult() to monitor the status of a request. See How To Use A Request ID.";
    // This text is shared by addWrangler and deleteWrangler and follows their own option line.
    const std::string isGroup = " --isGroup arg Does the name represent a user name or a group name.";
    // Each expected string is the help for one command as collapsed() leaves it: a single line,
    // with the caption's colon directly before the options. A command without options ends at the
    // colon.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"getRequestStatus",
         "Returns the status for an asynchronous request, identified by its RequestId. When an asynchronous request "
         "is complete, its result is available to getRequestResult.:" +
             requestId},
        {"getRequestResult",
         "Returns the result for an asynchronous request, identified by its RequestId. This blocks until the result "
         "is available. If a request fails, this will yield no result. Use getRequestStatus to determine the cause "
         "of the failure.:" +
             requestId},
        {"getServerInfo", "Returns information about the connected server, including its name and API version.:"},
        {"getThirdPartyLicenses",
         "Returns the licenses for third-party software components used by Up:TideWheel.:"},
        {"setExternalAddress",
         "Sets the server's external address.It can be either a full qualified domain name or IP address.: "
         "--externalAddress arg A string represents the server's domain name or external IP address."},
        {"getSandboxMappings",
         "Gets the sandbox mappings for all users. Sandbox mappings can only be accessed by a superuser.:"},
        {"setSandboxMapping",
         "Sets the sandbox mappings for a user. Sandbox mappings can only be accessed by a superuser.: --userName arg "
         "A user name. --sandboxRoots arg A JSON string containing a dictionary that maps from sandbox root names to "
         "paths."},
        {"deleteSandboxMapping",
         "Deletes the sandbox mappings for a user. Sandbox mappings can only be accessed by a superuser.: "
         "--userName arg A user name."},
        {"addWrangler",
         "Gives a user or a group wrangler permissions.: --name arg A user name or group name." + isGroup},
        {"deleteWrangler",
         "Delete wrangler permissions from a user or a group.: --id arg User ID or group ID." + isGroup},
        {"getWranglers", "Gets the list of wrangler user and groups.:"},
    };
    for (const auto& [command, expected] : cases) {
        // Tags any failure inside this iteration with the command name, since the loop body is the
        // same for all eleven commands.
        SCOPED_TRACE(command);
        const RunResult result = tw::e2e::run({"api", "help", command});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(expected, collapsed(result.out));
    }
}

// ---- Against a real server ----

TEST(ApiRequestCommands, ServerInformationLicencesAndExternalAddress) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();
    // One set of login options is reused for every plain-user call below. Each server.api call is
    // its own process and connection.
    const RunOptions login = loginAs(kApiUser);

    // Without --superuser the connection runs with plain rights, which .user.superuser reports as
    // false.
    const RunResult info = server.api({"--user", kApiUser.name, "getServerInfo"}, login);
    expectJson(info);
    EXPECT_EQ("\"2.9.5\"\n", pick(".version", info.out));
    EXPECT_EQ("\"linux\"\n", pick(".serverPlatform", info.out));
    // Only the port's sign is checked, because the receiver port is chosen when the server starts.
    EXPECT_EQ("true\n", pick(".receiver.receiverPort > 0", info.out));
    EXPECT_EQ("false\n", pick(".user.superuser", info.out));

    // The trailing "extra" is ignored, as in the scripted case.
    const RunResult licenses = server.api({"--user", kApiUser.name, "getThirdPartyLicenses", "extra"}, login);
    expectJson(licenses);
    // keys_unsorted keeps the order the command printed, so this checks the sorted order of the
    // names as well as the names themselves.
    EXPECT_EQ(R"x(["Amazon Web Services (AWS)","Boost","Crypto++","Date","JSON","Libnatpmp","MiniUPnPc","OpenSSL",)x"
              R"x("RapidJSON","Win32-OpenSSH","Zlib"])x"
              "\n",
              pick(".licenses | keys_unsorted", licenses.out));
    // jq's all yields true only if every license text is a non-empty string. It is also true for
    // an empty list, which the key check above rules out.
    EXPECT_EQ("true\n", pick("[.licenses[] | type == \"string\" and length > 0] | all", licenses.out));

    // The external address: refused to a plain user, set by a superuser and
    // then reported by the server.
    const RunResult refusedSet =
        server.api({"--user", kApiUser.name, "setExternalAddress", "--externalAddress", "tw.example.test"}, login);
    EXPECT_EQ(8, refusedSet.status);
    // rfind(prefix, 0) == 0 is a starts-with test: the command's prefix is fixed, while the
    // server's refusal text is left open.
    EXPECT_EQ(0u, refusedSet.err.rfind("setExternalAddress failed: \"", 0)) << refusedSet.err;
    // Setting the address needs a superuser login with --superuser. Without them the call is
    // refused, as just shown.
    const RunResult set =
        server.api({"--user", kApiSuperuser.name, "--superuser", "setExternalAddress", "--externalAddress",
                    "tw.example.test"},
                   loginAs(kApiSuperuser));
    EXPECT_EQ(0, set.status) << set.err;
    // A new plain-user connection reads the address back, so the change outlives the connection
    // that made it.
    const RunResult after = server.api({"--user", kApiUser.name, "getServerInfo"}, login);
    expectJson(after);
    EXPECT_EQ("\"tw.example.test\"\n", pick(".serverExternalAddress", after.out));
}

TEST(ApiRequestCommands, ARequestIdOfAnotherConnectionIsUnknown) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();
    // Request ids belong to the connection that was issued them. Each run opens a fresh connection
    // that has issued none, so id 42 is unknown to both commands, nothing is printed on standard
    // output, and the same message comes back.
    for (const char* command : {"getRequestStatus", "getRequestResult"}) {
        const RunResult result =
            server.api({"--user", kApiUser.name, command, "--requestId", "42"}, loginAs(kApiUser));
        EXPECT_EQ(8, result.status);
        EXPECT_EQ("", result.out);
        EXPECT_EQ(std::string(command) +
                      " failed: \"No request with specified ID. The ID has expired, or has never been issued.\"\n",
                  result.err);
    }
}

TEST(ApiRequestCommands, SandboxMappingsSetGetDeleteAsSuperuser) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const RunOptions super = loginAs(kApiSuperuser);
    const std::vector<std::string> asSuper{"--user", kApiSuperuser.name, "--superuser"};
    // The arguments are taken by value, so the superuser prefix is put in front of a copy and the
    // caller's list stays unchanged.
    auto api = [&](std::vector<std::string> args, const RunOptions& options) {
        args.insert(args.begin(), asSuper.begin(), asSuper.end());
        return server.api(args, options);
    };

    // Without superuser rights the server refuses; the command prints it.
    const RunResult plain = server.api(
        {"--user", kApiUser.name, "setSandboxMapping", "--userName", kApiUser.name, "--sandboxRoots", "{}"},
        loginAs(kApiUser));
    // The refusal is checked only by the command's prefix. The server's wording for a missing
    // right is not pinned here.
    EXPECT_EQ(8, plain.status);
    EXPECT_EQ(0u, plain.err.rfind("setSandboxMapping failed: \"", 0)) << plain.err;

    // The roots are given as tmp then data. The check below expects data then tmp, which shows
    // they are stored or printed in name order.
    const RunResult set = api({"setSandboxMapping", "--userName", kApiUser.name, "--sandboxRoots",
                               R"({"tmp": "/tmp", "data": "/var/tmp"})"},
                              super);
    EXPECT_EQ(0, set.status) << set.err << server.log();

    // "extra" after getSandboxMappings is ignored, as the scripted case also shows.
    const RunResult got = api({"getSandboxMappings", "extra"}, super);
    expectJson(got);
    // The filter is written as .["name"] so that a user name with any characters still selects a
    // single key.
    const std::string user = std::string(".[\"") + kApiUser.name + "\"]";
    EXPECT_EQ(R"({"data":"/var/tmp","tmp":"/tmp"})"
              "\n",
              pick(user, got.out))
        << got.out;

    const RunResult deleted = api({"deleteSandboxMapping", "--userName", kApiUser.name}, super);
    EXPECT_EQ(0, deleted.status) << deleted.err;
    const RunResult after = api({"getSandboxMappings"}, super);
    expectJson(after);
    // jq gives null for a missing key, so "null" means the user's mapping is gone, not that it is
    // empty.
    EXPECT_EQ("null\n", pick(user, after.out)) << after.out;

    // A second delete has nothing to remove: the server refuses it with an exact message and exit
    // status 8.
    const RunResult again = api({"deleteSandboxMapping", "--userName", kApiUser.name}, super);
    EXPECT_EQ(8, again.status);
    EXPECT_EQ("deleteSandboxMapping failed: \"User sandbox not found.\"\n", again.err);
}

TEST(ApiRequestCommands, WranglersAddGetDeleteAndTheWranglerSwitch) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const RunOptions super = loginAs(kApiSuperuser);
    // The superuser prefix is put in front of each call's arguments, and the superuser's login
    // options are taken by reference.
    auto asSuper = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--user", kApiSuperuser.name, "--superuser"});
        return server.api(args, super);
    };
    // What the wrangler account's connection is, as the server reports it.
    auto wranglerFlag = [&] {
        const RunResult info =
            server.api({"--user", kApiWrangler.name, "--wrangler", "getServerInfo"}, loginAs(kApiWrangler));
        expectJson(info);
        return pick(".user.wrangler", info.out);
    };

    // Before any grant, the request for wrangler rights is not honoured.
    EXPECT_EQ("false\n", wranglerFlag());

    // A plain user may not grant wrangler rights, even to itself.
    const RunResult plain = server.api({"--user", kApiUser.name, "addWrangler", "--name", kApiUser.name},
                                       loginAs(kApiUser));
    EXPECT_EQ(8, plain.status);
    EXPECT_EQ(0u, plain.err.rfind("addWrangler failed: \"", 0)) << plain.err;

    const RunResult user = asSuper({"addWrangler", "--name", kApiUser.name});
    EXPECT_EQ(0, user.status) << user.err;
    // "yes" is one of the accepted spellings for --isGroup and is sent as true. The group is
    // named, not given by id.
    const RunResult byGroup = asSuper({"addWrangler", "--name", kApiWranglerGroup, "--isGroup", "yes"});
    EXPECT_EQ(0, byGroup.status) << byGroup.err;

    // getWranglers keys groups by numeric gid written as text, so the gid is looked up locally to
    // build the .groups["<gid>"] filter.
    const struct group* entry = ::getgrnam(kApiWranglerGroup);
    ASSERT_NE(nullptr, entry);
    const std::string gid = std::to_string(entry->gr_gid);
    // "--name" after getWranglers is ignored, as the scripted case shows.
    const RunResult listed = asSuper({"getWranglers", "--name"});
    expectJson(listed);
    EXPECT_EQ("[\"" + std::string(kApiWranglerGroup) + "\"]\n", pick(".groups[\"" + gid + "\"].names", listed.out))
        << listed.out;
    // Exactly one user entry must carry the plain user's name, and that entry's superuser flag
    // must be false.
    EXPECT_EQ("[false]\n", pick("[.users[] | select(.names == [\"" + std::string(kApiUser.name) + "\"]) | .superuser]",
                                listed.out))
        << listed.out;

    // A member of a wrangler group gets wrangler rights when it asks.
    EXPECT_EQ("true\n", wranglerFlag());

    // Deletion takes ids, not names: the gid with --isGroup true for the group, and the uid from
    // getpwnam for the user, with no isGroup.
    const RunResult deleted = asSuper({"deleteWrangler", "--id", gid, "--isGroup", "true"});
    EXPECT_EQ(0, deleted.status) << deleted.err;
    const struct passwd* account = ::getpwnam(kApiUser.name);
    ASSERT_NE(nullptr, account);
    const RunResult userDeleted = asSuper({"deleteWrangler", "--id", std::to_string(account->pw_uid)});
    EXPECT_EQ(0, userDeleted.status) << userDeleted.err;
    // With both grants gone, .groups is an empty object and no user entry names the plain user.
    // The wrangler account loses its rights again, since they only ever came through the group.
    const RunResult after = asSuper({"getWranglers"});
    expectJson(after);
    EXPECT_EQ("{}\n", pick(".groups", after.out)) << after.out;
    EXPECT_EQ("[]\n", pick("[.users[] | select(.names == [\"" + std::string(kApiUser.name) + "\"])]", after.out))
        << after.out;
    EXPECT_EQ("false\n", wranglerFlag());
}

TEST(ApiRequestCommands, TerminateThroughTheClientEndsTheServer) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();
    // The security context is set up before any API object is built. It is torn down only after
    // both scoped clients are destroyed.
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    // One response object is shared by all the calls below. Its message is shown whenever a call
    // fails.
    kz::tidewheel::Response response;
    {
        // A user without superuser rights is refused, and the server stays.
        kz::tidewheel::API api("TW", "TZ", false);
        // The port comes from the running test server. The connection's result is not checked
        // here; auth below fails if it did not succeed.
        api.connect("127.0.0.1", server.apiPort(), "");
        ASSERT_TRUE(api.auth(kApiUser.name, kApiUser.password, &response)) << response.message;
        // terminate is refused to a plain user, and checkConnection shows that the server and this
        // connection are both still up.
        EXPECT_FALSE(api.terminate(&response));
        EXPECT_TRUE(api.checkConnection());
    }
    {
        kz::tidewheel::API api("TW", "TZ", false);
        api.connect("127.0.0.1", server.apiPort(), "");
        ASSERT_TRUE(api.auth(kApiSuperuser.name, kApiSuperuser.password, &response)) << response.message;
        // terminate needs superuser rights granted on the connection, so superuser is asked for
        // after auth and before terminate.
        ASSERT_TRUE(api.superuser(&response)) << response.message;
        EXPECT_TRUE(api.terminate(&response)) << response.message;
        EXPECT_EQ("Server scheduled to terminate", response.message);
    }
    kz::APISecurityContext::term();
    // The shutdown was only scheduled, so this waits, up to the given limit, for the server
    // process to exit with status 0.
    EXPECT_EQ(std::optional<int>(0), server.process().waitExit(60000)) << server.log();
}

} // namespace
