// The api commands for shared tokens and API tokens, run as the real
// executable.
//
// A scripted server on 127.0.0.1 shows each command's request byte for byte
// (keys in their fixed order whatever the command line's, what is left out,
// where the token password comes from) and how replies are printed; option
// errors, and the API-token requests that have no command, must not even
// connect. Two real servers then show a shared token carrying one download
// of a manifest from A to B behind its password, and an API token whose
// login sees only its own directory; neither password shows up anywhere.

#include "apiclient/api.h"
#include "server/apitransport/apisecuritycontext.h"
#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/e2e/twoservers.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::e2e::acceptedReply;
using tw::e2e::ApiTestServer;
using tw::e2e::collapsed;
using tw::e2e::Json;
using tw::e2e::kApiUser;
using tw::e2e::okReply;
using tw::e2e::refusedReply;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;
using tw::e2e::ScriptedCase;
using tw::e2e::uniqueSecret;
using tw::test::apiRequestEnvelope;

const bool sAccounts = tw::e2e::useApiAccounts();

// Printed to stderr whenever --password is on the command line. The cases expect exactly this text
// there, and an empty stderr when the same password comes from TIDEWHEEL_TOKEN_PASSWORD instead.
const std::string kWarning =
    "Warning: a password given on the command line can be read by other local users; set "
    "TIDEWHEEL_TOKEN_PASSWORD instead.\n";

// ---- Against a scripted server ----

TEST(ApiTokenCommands, EachCommandSendsItsRequestAndPrintsTheReply) {
    // A canned reply with its keys in one order. The printed form below shows the client sorting
    // keys and indenting by one space, so manifestId, passwordRequired and token come out in that
    // order whatever the reply's order.
    const std::string shared = R"({"token": "S1", "manifestId": "m1", "passwordRequired": true})";
    const std::string sharedPrinted =
        "{\n \"manifestId\": \"m1\",\n \"passwordRequired\": true,\n \"token\": \"S1\"\n}\n";
    // The same for an API token: permissions sorts before token when printed.
    const std::string apiToken = R"({"token": "A1", "permissions": 2})";
    const std::string apiPrinted = "{\n \"permissions\": 2,\n \"token\": \"A1\"\n}\n";
    // Wraps the parameters in the request envelope for send.createSharedToken, giving the exact
    // bytes the scripted server must receive.
    auto create = [](const std::string& parameters) {
        return apiRequestEnvelope("send.createSharedToken", parameters);
    };
    // Two cases share this request to prove it is byte for byte the same whether the password
    // comes from the command line or from the environment. Its keys follow the fixed request
    // order: manifestId, password, downloadLimit, timeLimitSeconds, description.
    const std::string withPassword =
        create(R"({"manifestId": "m1", "password": "pw \"1\"", "downloadLimit": 0, "timeLimitSeconds": 60,
                   "description": "for ops"})");
    // Each case gives a name, the command's arguments, the scripted replies, the requests expected
    // byte for byte, the expected stdout, stderr and exit status, and optionally an environment;
    // every refused reply ends in status 8 with a line naming the command. --no-auth is common to
    // all, so no login request precedes the command. 4294967295 (2^32-1) still passes as a
    // downloadLimit, while permissions carry 4294967296 and 18446744073709551615 (2^64-1)
    // unchanged.
    tw::e2e::runScriptedCases(
        {
            {"createSharedToken: the manifest alone",
             {"createSharedToken", "--manifestId", "m1"},
             {{okReply(shared)}},
             {create(R"({"manifestId": "m1"})")},
             sharedPrinted,
             "",
             0},
            // The request's order, not the command line's; a limit of 0 goes
            // out as 0.
            {"createSharedToken: every option, the password on the command line",
             {"createSharedToken", "--description", "for ops", "--password", "pw \"1\"", "--timeLimitSeconds", "60",
              "--downloadLimit", "0", "--manifestId", "m1"},
             {{okReply(shared)}},
             {withPassword},
             sharedPrinted,
             kWarning,
             0},
            {"createSharedToken: the password from the environment, the same request without a warning",
             {"createSharedToken", "--manifestId", "m1", "--downloadLimit", "0", "--timeLimitSeconds", "60",
              "--description", "for ops"},
             {{okReply(shared)}},
             {withPassword},
             sharedPrinted,
             "",
             0,
             {"TIDEWHEEL_TOKEN_PASSWORD=pw \"1\""}},
            {"createSharedToken: the command line's password wins over the environment's",
             {"createSharedToken", "--manifestId", "m1", "--password", "given"},
             {{okReply(shared)}},
             {create(R"({"manifestId": "m1", "password": "given"})")},
             sharedPrinted,
             kWarning,
             0,
             {"TIDEWHEEL_TOKEN_PASSWORD=ignored"}},
            // Present but empty is still sent: the server judges it.
            {"createSharedToken: an empty password from the environment",
             {"createSharedToken", "--manifestId", "m1"},
             {{refusedReply("Failed to read parameters: String must not be empty.", "InvalidParameter")}},
             {create(R"({"manifestId": "m1", "password": ""})")},
             "",
             "createSharedToken failed: \"Failed to read parameters: String must not be empty.\"\n",
             8,
             {"TIDEWHEEL_TOKEN_PASSWORD="}},
            {"createSharedToken: a description and no password, a 32-bit limit at its top",
             {"createSharedToken", "--manifestId", "m1", "--description", "d", "--downloadLimit", "4294967295"},
             {{okReply(shared)}},
             {create(R"({"manifestId": "m1", "downloadLimit": 4294967295, "description": "d"})")},
             sharedPrinted,
             "",
             0},
            {"createSharedToken refused: the password in no output",
             {"createSharedToken", "--manifestId", "m1"},
             {{refusedReply(R"(Manifest m1 has not been successfully processed.)")}},
             {create(R"({"manifestId": "m1", "password": "s3cret-env"})")},
             "",
             "createSharedToken failed: \"Manifest m1 has not been successfully processed.\"\n",
             8,
             {"TIDEWHEEL_TOKEN_PASSWORD=s3cret-env"}},
            {"getSharedToken",
             {"getSharedToken", "--token", "S1"},
             {{okReply(shared)}},
             {apiRequestEnvelope("send.getSharedToken", R"({"token": "S1"})")},
             sharedPrinted,
             "",
             0},
            {"getSharedToken refused",
             {"getSharedToken", "--token", "nope"},
             {{refusedReply(R"(Could not access token 'nope': Token not found.)", "SharedTokenNotFound")}},
             {apiRequestEnvelope("send.getSharedToken", R"({"token": "nope"})")},
             "",
             "getSharedToken failed: \"Could not access token 'nope': Token not found.\"\n",
             8},
            {"getSharedTokens without a limit: empty parameters",
             {"getSharedTokens"},
             {{okReply("[]")}},
             {apiRequestEnvelope("send.getSharedTokens")},
             "[]\n",
             "",
             0},
            {"getSharedTokens with a limit of 0",
             {"getSharedTokens", "--limit", "0"},
             {{okReply("[" + shared + "]")}},
             {apiRequestEnvelope("send.getSharedTokens", R"({"limit": 0})")},
             "[{\n  \"manifestId\": \"m1\",\n  \"passwordRequired\": true,\n  \"token\": \"S1\"\n }]\n",
             "",
             0},
            {"deleteSharedToken",
             {"deleteSharedToken", "--token", "S1"},
             {{okReply()}},
             {apiRequestEnvelope("send.deleteSharedToken", R"({"token": "S1"})")},
             "",
             "",
             0},
            {"updateSharedToken: the token alone",
             {"updateSharedToken", "--token", "S1"},
             {{okReply()}},
             {apiRequestEnvelope("send.updateSharedToken", R"({"token": "S1"})")},
             "",
             "",
             0},
            {"updateSharedToken: both changes, in the request's order",
             {"updateSharedToken", "--description", "", "--timeLimitSeconds", "0", "--token", "S1"},
             {{okReply()}},
             {apiRequestEnvelope("send.updateSharedToken", R"({"token": "S1", "timeLimitSeconds": 0,
                                                               "description": ""})")},
             "",
             "",
             0},
            {"createAPIToken without options: empty parameters",
             {"createAPIToken"},
             {{okReply(apiToken)}},
             {apiRequestEnvelope("createAPIToken")},
             apiPrinted,
             "",
             0},
            {"createAPIToken: every option, in the request's order, permissions beyond 32 bits whole",
             {"createAPIToken", "--permissions", "18446744073709551615", "--description", "d\\e", "--password", "p",
              "--timeLimitSeconds", "4294967295", "--path", "/srv/a b"},
             {{okReply(apiToken)}},
             {apiRequestEnvelope("createAPIToken", R"({"path": "/srv/a b", "password": "p",
                                                       "timeLimitSeconds": 4294967295, "description": "d\\e",
                                                       "permissions": 18446744073709551615})")},
             apiPrinted,
             kWarning,
             0},
            {"createAPIToken: the password from the environment, permissions just beyond 32 bits",
             {"createAPIToken", "--path", "/srv", "--permissions", "4294967296"},
             {{okReply(apiToken)}},
             {apiRequestEnvelope("createAPIToken", R"({"path": "/srv", "password": "from env",
                                                       "permissions": 4294967296})")},
             apiPrinted,
             "",
             0,
             {"TIDEWHEEL_TOKEN_PASSWORD=from env"}},
            {"createAPIToken: a description and no password",
             {"createAPIToken", "--description", "d"},
             {{okReply(apiToken)}},
             {apiRequestEnvelope("createAPIToken", R"({"description": "d"})")},
             apiPrinted,
             "",
             0},
            {"createAPIToken refused by a server without API tokens",
             {"createAPIToken", "--path", "/srv"},
             {{refusedReply("Server does not support api tokens.")}},
             {apiRequestEnvelope("createAPIToken", R"({"path": "/srv"})")},
             "",
             "createAPIToken failed: \"Server does not support api tokens.\"\n",
             8},
            {"updateAPIToken: the token alone",
             {"updateAPIToken", "--token", "A1"},
             {{okReply()}},
             {apiRequestEnvelope("updateAPIToken", R"({"token": "A1"})")},
             "",
             "",
             0},
            {"updateAPIToken: both changes",
             {"updateAPIToken", "--token", "A1", "--description", "new", "--timeLimitSeconds", "5"},
             {{okReply()}},
             {apiRequestEnvelope("updateAPIToken", R"({"token": "A1", "timeLimitSeconds": 5,
                                                       "description": "new"})")},
             "",
             "",
             0},
        },
        {"--no-auth"});
}

// The request goes out only after the login succeeded, on the same
// connection; a refused login sends nothing more, and the failure line
// names the command.
TEST(ApiTokenCommands, SentOnlyAfterALogin) {
    // The login goes out first as authAsync. acceptedReply(3) hands back request id 3, which the
    // client then fetches with getRequestResult, so the two ids must match.
    const std::string login = apiRequestEnvelope("authAsync", R"({"userName": "u", "password": "pw"})");
    const std::string result = apiRequestEnvelope("getRequestResult", R"({"requestId": 3})");
    // The first case needs three replies (accepted, login result, command) and sends the command
    // on the same connection. The second stops after two: it sends no createSharedToken request
    // even though a token password is set, yet its failure line still names createSharedToken.
    tw::e2e::runScriptedCases(
        {
            {"logged in",
             {"--user", "u", "updateAPIToken", "--token", "A1"},
             {{acceptedReply(3)}, {okReply()}, {okReply()}},
             {login, result, apiRequestEnvelope("updateAPIToken", R"({"token": "A1"})")},
             "",
             "",
             0,
             {"TIDEWHEEL_API_PASSWORD=pw"}},
            {"login refused",
             {"--user", "u", "createSharedToken", "--manifestId", "m1"},
             {{acceptedReply(3)}, {refusedReply("User name and/or password invalid.", "InvalidCredentials")}},
             {login, result},
             "",
             "createSharedToken failed: \"User name and/or password invalid.\"\n",
             8,
             {"TIDEWHEEL_API_PASSWORD=pw", "TIDEWHEEL_TOKEN_PASSWORD=tok"}},
        },
        {});
}

TEST(ApiTokenCommands, OptionErrorsStopBeforeConnecting) {
    // Builds the message for a value the option's type rejects: invalid("-1", "limit") gives "the
    // argument ('-1') for option '--limit' is invalid".
    auto invalid = [](const std::string& value, const std::string& option) {
        return "the argument ('" + value + "') for option '--" + option + "' is invalid";
    };
    // The cases cover missing required options, non-numbers and negatives. They cover values past
    // each type's range: 4294967296 for timeLimitSeconds, and 18446744073709551616 (2^64) for
    // permissions. They also cover repeated options, a missing value, and options that belong to
    // another command; the last three names are requests with no command.
    const std::vector<tw::e2e::OptionErrorCase> cases = {
        {{"createSharedToken"}, "the option '--manifestId' is required but missing"},
        {{"createSharedToken", "--password", "p", "--description", "d"},
         "the option '--manifestId' is required but missing"},
        {{"createSharedToken", "--manifestId", "m", "--downloadLimit", "abc"}, invalid("abc", "downloadLimit")},
        {{"createSharedToken", "--manifestId", "m", "--downloadLimit=-1"}, invalid("-1", "downloadLimit")},
        {{"createSharedToken", "--manifestId", "m", "--timeLimitSeconds", "4294967296"},
         invalid("4294967296", "timeLimitSeconds")},
        {{"createSharedToken", "--manifestId", "m", "--password", "a", "--password", "b"},
         "option '--password' cannot be specified more than once"},
        {{"createSharedToken", "--manifestId", "m", "--manifestId", "n"},
         "option '--manifestId' cannot be specified more than once"},
        {{"createSharedToken", "--manifestId", "m", "--password"},
         "the required argument for option '--password' is missing"},
        {{"createSharedToken", "--manifestId", "m", "--path", "/p"}, "unrecognised option '--path'"},
        {{"getSharedToken"}, "the option '--token' is required but missing"},
        {{"getSharedToken", "--token", "a", "--token", "b"}, "option '--token' cannot be specified more than once"},
        {{"getSharedTokens", "--limit=-1"}, invalid("-1", "limit")},
        {{"getSharedTokens", "--limit", "ten"}, invalid("ten", "limit")},
        {{"deleteSharedToken"}, "the option '--token' is required but missing"},
        {{"updateSharedToken", "--description", "d"}, "the option '--token' is required but missing"},
        {{"updateSharedToken", "--token", "t", "--timeLimitSeconds=-5"}, invalid("-5", "timeLimitSeconds")},
        {{"updateSharedToken", "--token", "t", "--downloadLimit", "1"}, "unrecognised option '--downloadLimit'"},
        {{"createAPIToken", "--permissions", "abc"}, invalid("abc", "permissions")},
        {{"createAPIToken", "--permissions=-1"}, invalid("-1", "permissions")},
        {{"createAPIToken", "--permissions", "18446744073709551616"}, invalid("18446744073709551616", "permissions")},
        {{"createAPIToken", "--path", "/a", "--path", "/b"}, "option '--path' cannot be specified more than once"},
        {{"createAPIToken", "--token", "t"}, "unrecognised option '--token'"},
        {{"updateAPIToken"}, "the option '--token' is required but missing"},
        {{"updateAPIToken", "--token", "t", "--permissions", "2"}, "unrecognised option '--permissions'"},
        // Reached only through the client class.
        {{"getAPIToken", "--token", "t"}, "Unrecognized API command: getAPIToken"},
        {{"getAPITokens"}, "Unrecognized API command: getAPITokens"},
        {{"deleteAPIToken", "--token", "t"}, "Unrecognized API command: deleteAPIToken"},
    };
    tw::e2e::expectOptionErrorsBeforeConnecting(cases, tw::e2e::ErrorMatch::Exact);
}

// Runs api help for each command and compares stdout, after collapsed(), with one-line strings, so
// the caption, its colon and the options' order and text must all match.
TEST(ApiTokenCommands, HelpShowsTheCaptionAndTheOptionsInOrder) {
    // Option lines shared by several commands. Each starts with a space so it can be appended
    // after the caption's colon or after another option.
    const std::string token =
        " --token arg A shared token or API token. Tokens are return from createSharedToken() or createAPIToken().";
    const std::string timeLimit =
        " --timeLimitSeconds arg Number of seconds from now before the shared or API token is no longer valid.";
    const std::string password = " --password arg Optional password required for validating a shared or API token.";
    const std::string description = " --description arg Optional description of the shared or API token.";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"createSharedToken",
         "Creates a shared token that can be used for easy downloads of a manifest.: --manifestId arg A manifest ID. "
         "Manifest IDs are returned from createManifest(), and used in other methods to refer to a specific "
         "manifest. --downloadLimit arg Number of times a transfer can be initiated with the shared token." +
             timeLimit + password + description},
        {"getSharedToken", "Returns a structure describing the current state of a shared token.:" + token},
        {"getSharedTokens",
         "Returns a list of structures describing the current state of all shared tokens.: --limit arg The maximum "
         "number of results to retrieve."},
        {"deleteSharedToken",
         "Deletes a shared token. A shared token may be deleted at any time, even if there are active transfers "
         "using the token.:" +
             token},
        {"updateSharedToken", "Updates a shared token.:" + token + timeLimit + description},
        {"createAPIToken",
         "Creates an API token that can be used for file transfers as an inferior login method other than regular "
         "user/password login.: --path arg A path used for scoping a desired filesystem view of an API token." +
             timeLimit + password + description +
             " --permissions arg Defines API permission when authenticating with this token."},
        {"updateAPIToken", "Updates an API token.:" + token + timeLimit + description},
    };
    // For every command, help must exit with 0 and leave stderr empty.
    for (const auto& [command, expected] : cases) {
        SCOPED_TRACE(command);
        const RunResult result = tw::e2e::run({"api", "help", command});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("", result.err);
        EXPECT_EQ(expected, collapsed(result.out));
    }
}

// ---- Against real servers ----

void writeFile(const fs::path& path, const std::string& content) {
    // Creates the parent directories first. The stream is a temporary, so it is flushed and closed
    // at the end of its statement, before the mode is set to 0644.
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << content;
    ::chmod(path.c_str(), 0644);
}

// A two-server fixture with helpers for token logins and for a finished manifest; each test starts
// the servers itself with startServers().
class ApiTokens : public tw::e2e::TwoServerTest {
protected:
    // `api --authToken <token> [--authTokenSession <session>] <args>` against
    // A, the token's password in TIDEWHEEL_API_PASSWORD.
    RunResult asToken(const std::string& token, const std::string& password, const std::string& session,
                      const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        // Builds --authToken <token>, adds --authTokenSession only when a session is given, then
        // appends the command's arguments. The token password goes after any caller environment,
        // so TIDEWHEEL_API_PASSWORD is always set, to an empty value when password is empty.
        std::vector<std::string> all{"--authToken", token};
        if (!session.empty()) all.insert(all.end(), {"--authTokenSession", session});
        all.insert(all.end(), args.begin(), args.end());
        RunOptions options;
        options.env = env;
        options.env.push_back("TIDEWHEEL_API_PASSWORD=" + password);
        return keep(mA->api(all, options));
    }

    // A complete manifest of a small tree anyone may read; its id.
    std::string completeManifest(const fs::path& source) {
        // Two files, one of them 70000 bytes, under 0755 directories. The mapping names the tree
        // "tree", so a transfer lands under <destination>/tree.
        writeFile(source / "a.txt", "first file\n");
        writeFile(source / "sub" / "b.bin", std::string(70000, 'b'));
        for (const fs::path& dir : {source, source / "sub"}) ::chmod(dir.c_str(), 0755);
        const std::string id =
            ok(api({"createManifest", "--mappings", "tree:" + source.string()}), "createManifest")["manifestId"]
                .text();
        // The wait is only an EXPECT, so an incomplete manifest still returns its id; callers then
        // check only that the id is not empty.
        EXPECT_EQ(ok(api({"waitForManifest", "--manifestId", id}), "waitForManifest")["status"].text(), "complete");
        return id;
    }
};

// A shared token with a download limit of 1 and a password from the environment. It is described
// and listed, refused at login without the right password, used for one transfer to B and refused
// for a second, then updated and deleted; finally its passwords must appear in no output.
TEST_F(ApiTokens, ASharedTokenCarriesOneDownloadBehindItsPassword) {
    ASSERT_NO_FATAL_FAILURE(startServers());
    const fs::path source = mDir / "source";
    const std::string manifestId = completeManifest(source);
    ASSERT_FALSE(manifestId.empty());

    // A unique secret, so the closing search for it matches nothing else.
    const std::string tokenPassword = uniqueSecret("tok-pw-");
    const RunResult created = api({"createSharedToken", "--manifestId", manifestId, "--downloadLimit", "1",
                                   "--description", "one copy for B"},
                                  {"TIDEWHEEL_TOKEN_PASSWORD=" + tokenPassword});
    EXPECT_EQ(created.err, "") << "no warning without --password";
    const Json token = ok(created, "createSharedToken");
    const std::string text = token["token"].text();
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(token["passwordRequired"].boolValue());

    // An empty password from the environment is sent, and the server
    // refuses it rather than making a token without one.
    refused(api({"createSharedToken", "--manifestId", manifestId}, {"TIDEWHEEL_TOKEN_PASSWORD="}),
            "createSharedToken", "Failed to read parameters: String must not be empty.");

    const Json described = ok(api({"getSharedToken", "--token", text}), "getSharedToken");
    EXPECT_EQ(described["token"].text(), text);
    EXPECT_EQ(described["manifestId"].text(), manifestId);
    // A fresh token: limit 1, no downloads yet, and no expiry because no time limit was given.
    EXPECT_EQ(described["downloadLimit"].uintValue(), 1u);
    EXPECT_EQ(described["downloadCount"].uintValue(), 0u);
    EXPECT_EQ(described["description"].text(), "one copy for B");
    EXPECT_TRUE(described["passwordRequired"].boolValue());
    EXPECT_TRUE(described["expiryTime"].isNull());
    const Json listed = ok(api({"getSharedTokens"}), "getSharedTokens");
    // The list may hold other tokens, so it is scanned for this one, with its password flag set.
    bool found = false;
    for (const q7::JsonNode* entry : listed.document().elements())
        found = found || ((*entry)["token"].text() == text && (*entry)["passwordRequired"].boolValue());
    EXPECT_TRUE(found) << "getSharedTokens misses " << text;

    // A wrong password, and none at all, are refused at the login.
    const std::string wrongPassword = uniqueSecret("tok-wrong-");
    // Both a wrong password and an empty one fail at the login with the same message.
    refused(asToken(text, wrongPassword, "", {"getServerInfo"}), "getServerInfo", "Incorrect token password.");
    refused(asToken(text, "", "", {"getServerInfo"}), "getServerInfo", "Incorrect token password.");

    // The token's login opens a session of its own; what it makes (the
    // destination) belongs to that session, so the later commands name it.
    const Json info = ok(asToken(text, tokenPassword, "", {"getServerInfo"}), "getServerInfo (token)");
    // The token session id comes from the login's user record. An empty id aborts the test, with
    // the user node's type printed.
    const std::string session = info["user"]["tokenSession"].text();
    ASSERT_FALSE(session.empty()) << info["user"].type();
    EXPECT_EQ(info["user"]["token"].text(), text);
    // The destination is created in that session and points at B's receive port; later calls pass
    // the session so that this destination is theirs to use.
    const Json destination =
        ok(asToken(text, tokenPassword, session,
                   {"createDestination", "--destinationAddress", "127.0.0.1", "--destinationPort",
                    std::to_string(mReceivePort)}),
           "createDestination (token)");
    const std::string destinationId = destination["destinationId"].text();
    ASSERT_FALSE(destinationId.empty());

    const std::string into = receiveDir("received");
    // The token logs in, but the transfer still names the account user, whose password travels in
    // TIDEWHEEL_TRANSFER_PASSWORD.
    const std::vector<std::string> transfer{"createTransfer", "--destinationId", destinationId, "--manifestId",
                                            manifestId, "--destinationPath", into, "--userName", mUser};
    const std::vector<std::string> transferPassword{"TIDEWHEEL_TRANSFER_PASSWORD=" + mPassword};
    const Json first = ok(asToken(text, tokenPassword, session, transfer, transferPassword), "createTransfer");
    const std::string transferId = first["transferId"].text();
    ASSERT_FALSE(transferId.empty());
    const Json done = ok(asToken(text, tokenPassword, session, {"waitForTransfer", "--transferId", transferId}),
                         "waitForTransfer (token)");
    EXPECT_EQ(done["status"].text(), "complete");
    // B's copy under tree must match the source tree, and after it the token's download count is
    // 1.
    EXPECT_EQ(tw::e2e::treeContents(fs::path(into) / "tree"), tw::e2e::treeContents(source));
    EXPECT_EQ(ok(api({"getSharedToken", "--token", text}), "getSharedToken")["downloadCount"].uintValue(), 1u);

    // With the single download used, the same transfer is refused.
    refused(asToken(text, tokenPassword, session, transfer, transferPassword), "createTransfer",
            "Token download limit reached.");

    // Changes show in the token's description; the time limit counts from
    // the token's creation.
    ok(api({"updateSharedToken", "--token", text, "--timeLimitSeconds", "86400", "--description", "changed"}),
       "updateSharedToken");
    const Json updated = ok(api({"getSharedToken", "--token", text}), "getSharedToken (updated)");
    EXPECT_EQ(updated["description"].text(), "changed");
    // Expiry is creation plus the limit: 86400 s × 1000000 = 86400000000, so these times are
    // microseconds counted from creation, not from the update.
    EXPECT_EQ(updated["expiryTime"].uintValue(), updated["creationTime"].uintValue() + 86400000000u);
    EXPECT_TRUE(updated["passwordRequired"].boolValue());

    // After deletion, both the account's lookup and the token's login report the token not found.
    ok(api({"deleteSharedToken", "--token", text}), "deleteSharedToken");
    refused(api({"getSharedToken", "--token", text}), "getSharedToken",
            "Could not access token '" + text + "': Token not found.");
    refused(asToken(text, tokenPassword, "", {"getServerInfo"}), "getServerInfo",
            "Could not access token '" + text + "': Token not found.");

    expectSecretNowhere(tokenPassword);
    expectSecretNowhere(wrongPassword);
    expectSecretNowhere(mPassword);
}

// The client's own requests for API tokens (no command reaches them),
// logged in as the account.
class AccountClient {
public:
    AccountClient(uint16_t port, const std::string& user, const std::string& password) {
        kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
        mApi.connect("127.0.0.1", port, "");
        mLoggedIn = mApi.auth(user, password, &mReply);
    }
    // Disconnects before terminating the security context, the reverse of construction.
    ~AccountClient() {
        mApi.disconnect();
        kz::APISecurityContext::term();
    }
    bool loggedIn() const { return mLoggedIn; }
    kz::tidewheel::API& api() { return mApi; }

private:
    kz::tidewheel::API mApi{"TW", "TZ", false};
    kz::tidewheel::Response mReply;
    // Stays false when the login fails; the test asserts it before making any request.
    bool mLoggedIn = false;
};

// Lists TW_PATH as the API token TW_TOKEN (its password in
// TIDEWHEEL_TOKEN_PASSWORD, none when unset) and prints one JSON document:
// {"names": [the entries' names, sorted]} or {"error": "..."}. Through the
// test client, since the listing commands are not this file's.
const char kListAsToken[] = R"(
import json, os, twapi
env = os.environ
with twapi.Client("127.0.0.1", int(env["TW_PORT"])) as api:
    try:
        login = {"token": env["TW_TOKEN"]}
        if "TIDEWHEEL_TOKEN_PASSWORD" in env:
            login["password"] = env["TIDEWHEEL_TOKEN_PASSWORD"]
        api.call_waiting("auth", login)
        listing = api.call_waiting("ls", {"path": env["TW_PATH"]})["ls"]
        print(json.dumps({"names": sorted(entry["name"] for entry in listing["files"])}))
    except twapi.ApiError as error:
        print(json.dumps({"error": str(error)}))
)";

// The names in a directory, sorted, as the listing above prints them.
std::string namesIn(const fs::path& dir) {
    // Builds the same text the Python script prints with json.dumps, with the same ", " separators
    // and trailing newline: inside.txt and deeper give {"names": ["deeper", "inside.txt"]} and a
    // newline.
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text = R"({"names": [)";
    // The first name gets no leading comma.
    for (size_t i = 0; i < names.size(); ++i) text += (i ? R"(, ")" : R"(")") + names[i] + R"(")";
    return text + "]}\n";
}

// An API token scoped to one directory with permissions 2. Its logins see that directory as /,
// cannot list outside it and cannot create a destination. The client's own get, list and delete
// requests follow, and then a token behind a password.
TEST_F(ApiTokens, AnAPITokenLoginSeesOnlyItsPath) {
    ASSERT_NO_FATAL_FAILURE(startServers());
    const fs::path scoped = mDir / "scoped";
    writeFile(scoped / "inside.txt", "in");
    writeFile(scoped / "deeper" / "more.txt", "more");
    const fs::path outside = mDir / "outside";
    writeFile(outside / "secret.txt", "out");
    for (const fs::path& dir : {scoped, scoped / "deeper", outside}) ::chmod(dir.c_str(), 0755);

    // Created by the account from the command line. With no password there is no warning, and
    // passwordRequired is false.
    const RunResult creation = api({"createAPIToken", "--path", scoped.string(), "--permissions", "2",
                                    "--description", "listing only"});
    const Json created = ok(creation, "createAPIToken");
    EXPECT_EQ(creation.err, "");
    const std::string text = created["token"].text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(created["path"].text(), scoped.string());
    EXPECT_EQ(created["permissions"].uintValue(), 2u);
    EXPECT_FALSE(created["passwordRequired"].boolValue());

    // Runs the Python listing against A as the given token, with port, token and path put into the
    // environment after any extra variables. The run must exit 0 and print valid JSON, and its
    // stdout is returned for exact comparison.
    auto listAs = [&](const std::string& token, const std::string& path, const std::vector<std::string>& env = {}) {
        RunOptions options;
        options.env = env;
        options.env.insert(options.env.end(), {"TW_PORT=" + std::to_string(mA->apiPort()), "TW_TOKEN=" + token,
                                               "TW_PATH=" + path});
        const RunResult listed = keep(tw::e2e::python(kListAsToken, options));
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_TRUE(tw::e2e::jqAccepts(listed.out)) << listed.out;
        return listed.out;
    };
    // The token's path is the root of its login's view.
    EXPECT_EQ(listAs(text, "/"), namesIn(scoped));
    EXPECT_EQ(listAs(text, "/deeper"), namesIn(scoped / "deeper"));
    const std::string listingFailed =
        R"({"error": "getRequestResult failed: FileSystemError: Unable to retrieve file system listing: )";
    // Climbing out with .. is refused by the root check.
    EXPECT_EQ(listAs(text, "/../outside"),
              listingFailed + R"(Input path /../outside is located outside of the root directory."})" + "\n");
    // A host path is resolved inside the token's root, where it does not exist, so only the start
    // of the message is checked.
    EXPECT_EQ(listAs(text, outside.string()).rfind(listingFailed + "Failed to resolve path: No such file", 0), 0u);
    // Listing is all it may do.
    RunOptions noPassword;
    // An empty API password logs in with the password-less token; permissions 2 allow the listing
    // above but not createDestination.
    noPassword.env = {"TIDEWHEEL_API_PASSWORD="};
    const RunResult destination = keep(mA->api({"--authToken", text, "createDestination", "--destinationAddress",
                                                "127.0.0.1", "--destinationPort", std::to_string(mReceivePort)},
                                               noPassword));
    refused(destination, "createDestination", "You don't have enough permission to use this method.");

    ok(api({"updateAPIToken", "--token", text, "--description", "changed"}), "updateAPIToken");

    // Reading, listing and deleting an API token: the client's requests
    // alone, no command.
    {
        // Scoped so the client disconnects and ends its security context before the listing that
        // follows the deletion.
        AccountClient account(mA->apiPort(), mUser, mPassword);
        ASSERT_TRUE(account.loggedIn());
        kz::tidewheel::Response reply;
        ASSERT_TRUE(account.api().getAPIToken(text, &reply)) << reply.message;
        EXPECT_EQ(reply.returnValue["description"].text(), "changed");
        EXPECT_EQ(reply.returnValue["path"].text(), scoped.string());
        const uint32_t one = 1;
        // With a limit of one, the reply must hold exactly one entry, expected to be this token.
        ASSERT_TRUE(account.api().getAPITokens(&one, &reply)) << reply.message;
        ASSERT_EQ(reply.returnValue.elements().size(), 1u);
        EXPECT_EQ((*reply.returnValue.elements().front())["token"].text(), text);
        ASSERT_TRUE(account.api().deleteAPIToken(text, &reply)) << reply.message;
        // Once the token is deleted, getAPIToken fails and reply.message carries the not-found
        // text.
        EXPECT_FALSE(account.api().getAPIToken(text, &reply));
        EXPECT_EQ(reply.message, "Could not access token '" + text + "': Token not found.");
    }
    // The deleted token's login now fails at authAsync.
    EXPECT_EQ(listAs(text, "/"),
              R"({"error": "authAsync failed: SharedTokenNotFound: Could not access token ')" + text +
                  R"(': Token not found."})" + "\n");

    // A token behind a password given on the command line: the warning,
    // and the password nowhere.
    const std::string tokenPassword = uniqueSecret("api-tok-pw-");
    // With the password on the command line, the warning appears; the token then lists only when
    // its password is in the environment, and fails with InvalidCredentials without it.
    const RunResult guarded = api({"createAPIToken", "--path", scoped.string(), "--password", tokenPassword});
    EXPECT_EQ(guarded.err, kWarning);
    const std::string guardedText = ok(guarded, "createAPIToken (password)")["token"].text();
    ASSERT_FALSE(guardedText.empty());
    EXPECT_EQ(listAs(guardedText, "/", {"TIDEWHEEL_TOKEN_PASSWORD=" + tokenPassword}), namesIn(scoped));
    EXPECT_EQ(listAs(guardedText, "/"),
              R"({"error": "authAsync failed: InvalidCredentials: Incorrect token password."})" "\n");

    expectSecretNowhere(tokenPassword);
    expectSecretNowhere(mPassword);
}

// A server started with API tokens disabled refuses both token commands, with or without options,
// to a logged-in user: status 8, no stdout, and a line naming the command.
TEST(ApiTokenServer, AServerWithoutAPITokensRefusesThem) {
    TW_REQUIRE_ETC_SANDBOX();
    ApiTestServer server;
    ASSERT_TRUE(server.start({"--api-disable-api-tokens"})) << server.log();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"createAPIToken"}, {"createAPIToken", "--path", "/", "--permissions", "2"},
          {"updateAPIToken", "--token", "A1", "--description", "d"}}) {
        std::vector<std::string> all{"--user", kApiUser.name};
        all.insert(all.end(), args.begin(), args.end());
        const RunResult result = server.api(all, tw::e2e::loginAs(kApiUser));
        // The last argument labels each case: createAPIToken, 2 or d.
        SCOPED_TRACE(args.back());
        EXPECT_EQ(result.status, 8);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, args.front() + " failed: \"Server does not support api tokens.\"\n");
    }
}

} // namespace
