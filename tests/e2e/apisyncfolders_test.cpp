// The api commands for sync folders (register, unregister, validate), run
// as the real executable, and the client's two requests that have no
// command (update, reset).
//
// A scripted server shows each command's request byte for byte: every text
// key always present, the optional words only when given, the options that
// are read nowhere changing nothing; option errors must not even connect.
// A real server then links a folder, validates the link in both of its
// senses, refuses what it must, changes and drops it, the changes and the
// reset going through the client class.

#include "apiclient/api.h"
#include "server/apitransport/apisecuritycontext.h"
#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/e2e/twoservers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using tw::e2e::apiArgs;
using tw::e2e::collapsed;
using tw::e2e::kApiSuperuser;
using tw::e2e::okReply;
using tw::e2e::refusedReply;
using tw::e2e::RunResult;
using tw::e2e::ScriptedCase;
using tw::test::apiRequestEnvelope;

// The initialiser runs once, during static initialisation, so useApiAccounts is called before any
// test in this file starts.
const bool sAccounts = tw::e2e::useApiAccounts();

// ---- Against a scripted server ----

void runScripted(const std::vector<ScriptedCase>& cases) { tw::e2e::runScriptedCases(cases, {"--no-auth"}); }

// What the register cases share: every required option.
std::vector<std::string> registerArgs(std::vector<std::string> more = {}) {
    // These are the options registerSyncFolder requires, and each value matches kRegisterBare; the
    // expiry of 1700000000000000 goes out as a JSON number, not a string.
    std::vector<std::string> args{"registerSyncFolder", "--localPath",   "/srv/out", "--remoteUid",
                                  "UID-B",              "--remoteUser",  "bob",      "--remotePath",
                                  "/in",                "--description", "nightly",  "--expiryTime",
                                  "1700000000000000"};
    // Extra arguments come after the required ones, so passing a required option again (such as
    // --localPath) makes a second occurrence; the option-error cases rely on this to trigger the
    // "more than once" messages.
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// This is the exact request for registerArgs() with nothing optional. The text keys that were not
// given (localUserId, localUser, remoteUserId) are present but empty, and there is no pull, sync
// or mirror key. Several cases expect this same string, whatever else their arguments hold.
const std::string kRegisterBare = apiRequestEnvelope(
    "registerSyncFolder", R"({"localUserId": "", "localUser": "", "localPath": "/srv/out", "remoteUid": "UID-B",
                              "remoteUserId": "", "remoteUser": "bob", "remotePath": "/in",
                              "description": "nightly", "expiryTime": 1700000000000000})");

// Each case reads as a name, the arguments, the scripted replies, the requests expected in order,
// then the expected standard output, standard error and exit status; a refused reply gives status
// 8 and a line on standard error.
TEST(ApiSyncFolderCommands, EachCommandSendsItsRequestAndPrintsTheReply) {
    runScripted({
        {"register: the texts not given go out empty, neither pull nor sync",
         registerArgs(),
         {{okReply()}},
         {kRegisterBare},
         "",
         "",
         0},
        {"register: mirror changes nothing, whichever its word",
         registerArgs({"--mirror", "true"}),
         {{okReply()}},
         {kRegisterBare},
         "",
         "",
         0},
        {"register: everything, given in another order, goes out in the request's",
         {"registerSyncFolder", "--sync", "yes", "--remoteUserId", "2001", "--expiryTime", "18446744073709551615",
          "--pull", "off", "--localUser", "alice", "--mirror", "0", "--description", "", "--remotePath", "/in",
          "--remoteUser", "bob", "--remoteUid", "UID-B", "--localUserId", "1000", "--localPath", "/srv/out"},
         {{okReply()}},
         {apiRequestEnvelope("registerSyncFolder",
                             R"({"localUserId": "1000", "localUser": "alice", "localPath": "/srv/out",
                                 "remoteUid": "UID-B", "remoteUserId": "2001", "remoteUser": "bob",
                                 "remotePath": "/in", "description": "", "expiryTime": 18446744073709551615,
                                 "pull": false, "sync": true})")},
         "",
         "",
         0},
        {"register refused: the message escaped in the failure line",
         registerArgs({"--remoteUserId", "2001"}),
         {{refusedReply(R"(Unable to register this sync folder: \"x\" \\ y)")}},
         {apiRequestEnvelope("registerSyncFolder",
                             R"({"localUserId": "", "localUser": "", "localPath": "/srv/out", "remoteUid": "UID-B",
                                 "remoteUserId": "2001", "remoteUser": "bob", "remotePath": "/in",
                                 "description": "nightly", "expiryTime": 1700000000000000})")},
         "",
         "registerSyncFolder failed: \"Unable to register this sync folder: \"x\" \\ y\"\n",
         8},
        {"unregister: remoteUser and pull are not sent, the added texts go out empty",
         {"unregisterSyncFolder", "--localPath", "/srv/out", "--remoteUid", "UID-B", "--remoteUser", "bob", "--pull",
          "true"},
         {{okReply()}},
         {apiRequestEnvelope("unregisterSyncFolder",
                             R"({"localUserId": "", "localPath": "/srv/out", "remoteUid": "UID-B",
                                 "remoteUserId": "", "remotePath": ""})")},
         "",
         "",
         0},
        {"unregister: sync and the added texts",
         {"unregisterSyncFolder", "--remotePath", "/in", "--sync", "false", "--localPath", "/srv/out", "--remoteUid",
          "UID-B", "--remoteUser", "bob", "--remoteUserId", "2001", "--localUserId", "1000"},
         {{okReply()}},
         {apiRequestEnvelope("unregisterSyncFolder",
                             R"({"localUserId": "1000", "localPath": "/srv/out", "remoteUid": "UID-B",
                                 "remoteUserId": "2001", "remotePath": "/in", "sync": false})")},
         "",
         "",
         0},
        {"validate: remoteUser not sent, nothing optional",
         {"validateSyncFolder", "--localPath", "/srv/out", "--remoteUid", "UID-B", "--remoteUser", "bob",
          "--remotePath", "/in"},
         {{okReply()}},
         {apiRequestEnvelope("validateSyncFolder",
                             R"({"localUserId": "", "localPath": "/srv/out", "remoteUid": "UID-B",
                                 "remoteUserId": "", "remotePath": "/in"})")},
         "",
         "",
         0},
        {"validate: checkUserWatch false is sent, words read as booleans, a returned value printed",
         {"validateSyncFolder", "--checkUserWatch", "false", "--sync", "off", "--pull", "1", "--localPath",
          "/srv/out", "--remoteUid", "UID-B", "--remoteUser", "bob", "--remotePath", "/in", "--remoteUserId",
          "2001"},
         {{okReply(R"({"valid": true})")}},
         {apiRequestEnvelope("validateSyncFolder",
                             R"({"localUserId": "", "localPath": "/srv/out", "remoteUid": "UID-B",
                                 "remoteUserId": "2001", "remotePath": "/in", "pull": true, "sync": false,
                                 "checkUserWatch": false})")},
         "{\n \"valid\": true\n}\n",
         "",
         0},
        {"validate refused: the failure names validateSyncFolder",
         {"validateSyncFolder", "--localPath", "/srv/out", "--remoteUid", "UID-B", "--remoteUser", "bob",
          "--remotePath", "/in", "--remoteUserId", "2001", "--checkUserWatch", "true"},
         {{refusedReply("Remote user has already watched this folder.")}},
         {apiRequestEnvelope("validateSyncFolder",
                             R"({"localUserId": "", "localPath": "/srv/out", "remoteUid": "UID-B",
                                 "remoteUserId": "2001", "remotePath": "/in", "checkUserWatch": true})")},
         "",
         "validateSyncFolder failed: \"Remote user has already watched this folder.\"\n",
         8},
    });
}

// Paths and names are sent as they are: only JSON's own escapes, no
// normalisation.
TEST(ApiSyncFolderCommands, TextsArriveIntact) {
    // This is the same visible name as nfd but with different bytes; the test expects each form to
    // arrive byte for byte, so neither is converted to the other.
    const std::string nfc = "/caf\xC3\xA9";   // é as one code point
    const std::string nfd = "/cafe\xCC\x81";  // e and a combining accent
    // Worked escapes: the argument a"b'c arrives as a\"b'c, back\slash arrives as back\\slash, and
    // the real line break in /line\nend arrives as JSON's \n. The single quote and %n%s are left
    // as they are. The --localPath=-x dir form lets a value start with a dash. An explicitly empty
    // --localUserId produces the same empty key as leaving it out.
    runScripted({
        {"blanks, quotes, backslash, %n, a line end, a leading dash, UTF-8 in both forms",
         {"registerSyncFolder", "--localPath=-x dir", "--remoteUid", "a\"b'c", "--remoteUser", "back\\slash",
          "--remotePath", "/line\nend", "--description", "%n%s", "--expiryTime", "0", "--localUser", nfc,
          "--remoteUserId", nfd, "--localUserId", ""},
         {{okReply()}},
         {apiRequestEnvelope("registerSyncFolder",
                             R"({"localUserId": "", "localUser": ")" + nfc + R"(", "localPath": "-x dir",
                                 "remoteUid": "a\"b'c", "remoteUserId": ")" + nfd + R"(",
                                 "remoteUser": "back\\slash", "remotePath": "/line\nend", "description": "%n%s",
                                 "expiryTime": 0})")},
         "",
         "",
         0},
    });
}

TEST(ApiSyncFolderCommands, ArgumentErrorsEndTheCommandBeforeItConnects) {
    // These are validateSyncFolder's four required options; every validate error case adds to this
    // list.
    const std::vector<std::string> validate{"validateSyncFolder", "--localPath", "/l", "--remoteUid", "U",
                                            "--remoteUser", "bob", "--remotePath", "/r"};
    // The lambda takes a copy of validate, so cases never share or change the base list.
    auto validateWith = [&](std::vector<std::string> more) {
        std::vector<std::string> args = validate;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Every invalid-boolean message ends with this suffix. It starts with a space, and each case
    // adds the full stop before it.
    const std::string kBoolWords = " Valid choices are 'on|off', 'yes|no', '1|0' and 'true|false'";
    // Each entry pairs the arguments with the one message expected. The first case gives no
    // options, yet expects --description to be reported, which fixes which missing option the
    // parser names first. --expiryTime=-1 uses the = form so the value is not read as an option.
    // 18446744073709551616 is one more than the largest value accepted in the scripted test.
    // --checkUserWatch is unknown to register, and --mirror is unknown to validate. --sync
    // followed by --mirror takes "--mirror" as its word rather than treating --sync as a switch.
    const std::vector<tw::e2e::OptionErrorCase> cases{
        {{"registerSyncFolder"}, "the option '--description' is required but missing"},
        {{"registerSyncFolder", "--localPath", "/l", "--remoteUid", "U", "--remoteUser", "bob", "--remotePath", "/r",
          "--description", "d"},
         "the option '--expiryTime' is required but missing"},
        {registerArgs({"--expiryTime", "5"}), "option '--expiryTime' cannot be specified more than once"},
        {{"registerSyncFolder", "--localPath", "/l", "--remoteUid", "U", "--remoteUser", "bob", "--remotePath", "/r",
          "--description", "d", "--expiryTime", "abc"},
         "the argument ('abc') for option '--expiryTime' is invalid"},
        {{"registerSyncFolder", "--localPath", "/l", "--remoteUid", "U", "--remoteUser", "bob", "--remotePath", "/r",
          "--description", "d", "--expiryTime=-1"},
         "the argument ('-1') for option '--expiryTime' is invalid"},
        {{"registerSyncFolder", "--localPath", "/l", "--remoteUid", "U", "--remoteUser", "bob", "--remotePath", "/r",
          "--description", "d", "--expiryTime", "18446744073709551616"},
         "the argument ('18446744073709551616') for option '--expiryTime' is invalid"},
        {registerArgs({"--pull"}), "the required argument for option '--pull' is missing"},
        // A boolean never passes for a switch: the next token is its word.
        {registerArgs({"--sync", "--mirror", "true"}),
         "the argument ('--mirror') for option '--sync' is invalid." + kBoolWords},
        {registerArgs({"--mirror", "maybe"}), "the argument ('maybe') for option '--mirror' is invalid." + kBoolWords},
        {registerArgs({"--checkUserWatch", "true"}), "unrecognised option '--checkUserWatch'"},
        {registerArgs({"--localPath", "/other"}), "option '--localPath' cannot be specified more than once"},
        {registerArgs({"--pull", "true", "--pull", "true"}), "option '--pull' cannot be specified more than once"},
        {{"unregisterSyncFolder", "--localPath", "/l", "--remoteUid", "U"},
         "the option '--remoteUser' is required but missing"},
        {{"unregisterSyncFolder", "--localPath", "/l", "--remoteUid", "U", "--remoteUser", "bob", "--description",
          "d"},
         "unrecognised option '--description'"},
        {{"unregisterSyncFolder", "--localPath", "/l", "--remoteUid", "U", "--remoteUser", "bob", "--remotePath"},
         "the required argument for option '--remotePath' is missing"},
        {{"validateSyncFolder", "--localPath", "/l", "--remoteUid", "U", "--remoteUser", "bob"},
         "the option '--remotePath' is required but missing"},
        {validateWith({"--checkUserWatch"}), "the required argument for option '--checkUserWatch' is missing"},
        {validateWith({"--checkUserWatch", "sometimes"}),
         "the argument ('sometimes') for option '--checkUserWatch' is invalid." + kBoolWords},
        {validateWith({"--mirror", "true"}), "unrecognised option '--mirror'"},
        {validateWith({"--remoteUserId", "1", "--remoteUserId", "2"}),
         "option '--remoteUserId' cannot be specified more than once"},
    };
    // With ErrorMatch::Exact each message is compared whole, so the full stop before kBoolWords
    // and the wording of every message must match exactly.
    tw::e2e::expectOptionErrorsBeforeConnecting(cases, tw::e2e::ErrorMatch::Exact);
}

TEST(ApiSyncFolderCommands, HelpShowsTheCaptionAndTheOptionsInOrder) {
    // Each help fragment starts with one space, so the pieces join into the single line compared
    // against collapsed(result.out).
    const std::string localPath = " --localPath arg The local connected folder path for watch folder pair.";
    const std::string remoteUid = " --remoteUid arg The UID of remote endpoint for watch folder pair.";
    const std::string remoteUser = " --remoteUser arg The username of remote endpoint for watch folder pair.";
    const std::string remotePath = " --remotePath arg The remote watch folder path for watch folder pair.";
    const std::string pull =
        " --pull arg Indicate whether the remote watch folder is pulling from or pushing to this endpoint.";
    // The adjacent literals join into one fragment; the break within the sentence is only in the
    // source.
    const std::string sync = " --sync arg Indicate whether this watch folder pair is for bidirection file "
                             "synchronization.";
    // This note follows both --localUserId and --localUser in register's help, but appears only
    // after --localUserId for unregister and validate, which have no --localUser.
    const std::string notRead = " Sent but not read by the server, which takes the local user from the login.";
    const std::string localUserId =
        " --localUserId arg The user ID of local endpoint for watch folder pair." + notRead;
    // Unlike localUserId, this fragment has no notRead note.
    const std::string remoteUserId = " --remoteUserId arg The user ID of remote endpoint for watch folder pair.";
    // The fragments are joined in the order the help must print them. For unregister, remotePath
    // comes last, after remoteUserId, because it is optional there. For register and validate,
    // remotePath follows remoteUser among the required options. Each caption ends with a colon
    // that runs straight into the first option.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"registerSyncFolder",
         "Add a link between local folder and remote folder for syncing purpose.:" + localPath + remoteUid +
             remoteUser + remotePath +
             " --description arg A description for the watch folder pair. --expiryTime arg A micosecond timestamp "
             "for the watch folder pair to expire." +
             pull + sync +
             " --mirror arg Indicate whether this watch folder pair should mirror all file changes including "
             "deletion." +
             localUserId + " --localUser arg The username of local endpoint for watch folder pair." + notRead +
             remoteUserId},
        {"unregisterSyncFolder",
         "Remove an existing link between local folder and remote folder.:" + localPath + remoteUid + remoteUser +
             pull + sync + localUserId + remoteUserId + remotePath},
        {"validateSyncFolder",
         "Validate whether a link between local folder and remote folder is still active on this server.:" +
             localPath + remoteUid + remoteUser + remotePath + pull + sync +
             " --checkUserWatch arg Check whether the user has already watched this folder." + localUserId +
             remoteUserId},
    };
    // Each command runs as its own process, and no server is started for help.
    for (const auto& [command, expected] : cases) {
        // Failures inside the loop are labelled with the command, since the three cases share
        // these expectations.
        SCOPED_TRACE(command);
        const RunResult result = tw::e2e::run({"api", "help", command});
        // On failure, standard error is printed with the status to show why help failed.
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("", result.err);
        // Standard output must equal the caption and options exactly once collapsed; any option
        // added or reordered breaks this.
        EXPECT_EQ(expected, collapsed(result.out));
    }
}

// ---- Against a real server ----

class ApiSyncFolderServer : public tw::e2e::TwoServerTest {
protected:
    // The order matters. The base SetUp may skip or fail, and then no servers are started. The
    // security context is set up only after the servers are up, so that each API client the test
    // builds can connect with TLS 1.2.
    void SetUp() override {
        TwoServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startServers();
        if (HasFatalFailure()) return;
        kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
        // This records that init ran, so TearDown calls term only in that case and not after an
        // early return.
        mContext = true;
        // This directory is the local side of the link; every command built by link() passes it as
        // --localPath.
        mLocal = receiveDir("linked folder");
    }
    // The security context is terminated before the base TearDown, reversing the order of SetUp.
    void TearDown() override {
        if (mContext) kz::APISecurityContext::term();
        TwoServerTest::TearDown();
    }

    // A command naming the link every step uses (the account's folder on A
    // and a folder of a remote user on another endpoint), then more.
    std::vector<std::string> link(const char* command, const std::vector<std::string>& more = {}) const {
        // --remoteUser is left out here so callers can give any name, or none. The unregister step
        // passes a different name and still matches, because the command does not send remoteUser.
        std::vector<std::string> args{command, "--localPath", mLocal, "--remoteUid", kRemoteUid, "--remotePath",
                                      kRemotePath, "--remoteUserId", kRemoteUserId};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The same with the remote user's name, which the server does not look
    // at when it finds a link.
    std::vector<std::string> named(const char* command, const std::vector<std::string>& more = {}) const {
        // The remote user's name goes right after the link options and before the caller's extra
        // options.
        std::vector<std::string> args = link(command, {"--remoteUser", kRemoteUser});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::vector<std::string> registration(const std::vector<std::string>& more = {}) const {
        // This builds a full registration with every option register requires. The expiry is a day
        // ahead so the link does not lapse during the test.
        std::vector<std::string> args =
            named("registerSyncFolder", {"--description", "to B", "--expiryTime", std::to_string(inADayUs())});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // This is now plus 24 hours in microseconds since the epoch, i.e. 86,400,000,000 µs later than
    // the current time, matching --expiryTime's microsecond unit.
    static uint64_t inADayUs() {
        const auto then = std::chrono::system_clock::now() + std::chrono::hours(24);
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(then.time_since_epoch()).count());
    }

    // A client of A logged in as user; false (and a failure) when the login
    // is refused.
    bool logIn(kz::tidewheel::API& api, const std::string& user, const std::string& password) {
        // The client connects to server A's API port; the third argument is empty.
        api.connect(mA->apiHost(), mA->apiPort(), "");
        kz::tidewheel::Response reply;
        // auth reports success as a bool; on refusal the reason is in reply.message, which the
        // failure message shows.
        if (api.auth(user, password, &reply)) return true;
        ADD_FAILURE() << "login of " << user << ": " << reply.message;
        return false;
    }

    // The remote endpoint's UID. No second server is reached through this value, so it only needs
    // to match between steps.
    static constexpr const char* kRemoteUid = "endpoint-B";
    static constexpr const char* kRemoteUser = "bob";
    // The user ID is sent as text, matching remoteUserId's string form in the requests.
    static constexpr const char* kRemoteUserId = "2001";
    // The space inside the path exercises a remote path that is not a single word.
    static constexpr const char* kRemotePath = "/incoming/from A";
    // This is set in SetUp and stays fixed, so every step names the same link.
    std::string mLocal;
    // This stays false until init succeeds in SetUp.
    bool mContext = false;
};

TEST_F(ApiSyncFolderServer, RegisterValidateUnregisterUpdateAndReset) {
    // This is the expected message for each validation that finds no matching link.
    const char* const notFound = "Failed to validate sync folder: ";

    // Refused before anything is linked: the empty remote user id that goes
    // out without its option, and a local folder that does not exist.
    refused(api({"registerSyncFolder", "--localPath", mLocal, "--remoteUid", kRemoteUid, "--remoteUser", kRemoteUser,
                 "--remotePath", kRemotePath, "--description", "d", "--expiryTime", "0"}),
            "registerSyncFolder", "Failed to read parameters: String must not be empty.");
    // --remoteUserId is given here, so the only remaining fault is the folder path, which does not
    // exist.
    refused(api({"registerSyncFolder", "--localPath", mLocal + "/missing", "--remoteUid", kRemoteUid, "--remoteUser",
                 kRemoteUser, "--remotePath", kRemotePath, "--remoteUserId", kRemoteUserId, "--description", "d",
                 "--expiryTime", "0"}),
            "registerSyncFolder", "Local folder path is invalid.");
    // With nothing linked, no remote user watches the folder, so even the watch check passes.
    ok(api(link("validateSyncFolder", {"--remoteUser", kRemoteUser, "--checkUserWatch", "true"})),
       "validateSyncFolder");

    // A link on which the remote folder pushes to this one.
    ok(api(registration({"--pull", "false", "--mirror", "true", "--localUser", mUser})), "registerSyncFolder");
    // The link was registered with pull false, so validating with pull false matches it.
    ok(api(named("validateSyncFolder", {"--pull", "false"})), "validateSyncFolder");
    // Asked in the other direction the link is not there ...
    refused(api(named("validateSyncFolder")), "validateSyncFolder", notFound);
    // ... but the remote user watches the folder whatever the direction.
    refused(api(named("validateSyncFolder", {"--checkUserWatch", "true"})), "validateSyncFolder",
            "Remote user has already watched this folder.");
    // A second registration with no --pull differs in direction, yet it is refused. The server
    // treats the remote folder as already connected to this folder for bob, whatever the
    // direction.
    refused(api(registration()), "registerSyncFolder",
            "Unable to register this sync folder: Remote folder has already connected to this watch folder on "
            "user: bob");

    // The link registered with pull false is removed even though this names another user and pull
    // true. Unregister sends neither remoteUser nor pull, so the server matches only on the keys
    // it does send.
    ok(api(link("unregisterSyncFolder", {"--remoteUser", "someone else", "--pull", "true"})),
       "unregisterSyncFolder");
    // Once unregistered, the direction the link had is no longer found.
    refused(api(named("validateSyncFolder", {"--pull", "false"})), "validateSyncFolder", notFound);
    // The watch check passes again, because removing the link also ended the watch.
    ok(api(named("validateSyncFolder", {"--checkUserWatch", "true"})), "validateSyncFolder");

    // Linked again, pulling; the client turns it round to pushing (1).
    ok(api(registration()), "registerSyncFolder");
    {
        // This is a separate client rather than the command-line executable, since update and
        // reset have no command.
        kz::tidewheel::API client("TW", "TZ", false);
        // ASSERT_TRUE ends the test here if the login fails, so no update is tried without a
        // session.
        ASSERT_TRUE(logIn(client, mUser, mPassword));
        // In the client's terms, 1 means pushing, so the link registered as pulling is turned
        // round.
        const int32_t push = 1;
        const std::string description = "turned round";
        kz::tidewheel::Response reply;
        // Values to change are passed by address: the direction and description here. The empty
        // local user ID and the link's own keys pick the link.
        EXPECT_TRUE(client.updateSyncFolder("", mLocal, kRemoteUid, kRemoteUserId, kRemotePath, nullptr, nullptr,
                                            &push, &description, nullptr, &reply))
            << reply.message;
        // A link the server does not hold is not changed.
        EXPECT_FALSE(client.updateSyncFolder("", mLocal, kRemoteUid, kRemoteUserId, "/elsewhere", nullptr, nullptr,
                                             &push, nullptr, nullptr, &reply));
        // The whole refusal text is compared, which shows the server looked up /elsewhere and
        // found nothing.
        EXPECT_EQ(reply.message, "Unable to update sync folder: Cannot find the matching sync folder to update.");
        // Dropping every link is a superuser's alone.
        EXPECT_FALSE(client.resetSyncFolder(&reply));
        EXPECT_FALSE(reply.message.empty());
        // The session ends before the command-line steps below use the server again.
        client.disconnect();
    }
    // The update took effect: the link now validates as pull false ...
    ok(api(named("validateSyncFolder", {"--pull", "false"})), "validateSyncFolder");
    // ... and the pulling direction it was registered with is no longer found.
    refused(api(named("validateSyncFolder", {"--pull", "true"})), "validateSyncFolder", notFound);

    {
        kz::tidewheel::API client("TW", "TZ", false);
        // The superuser's own login; the reset below also needs the superuser() step.
        ASSERT_TRUE(logIn(client, kApiSuperuser.name, kApiSuperuser.password));
        kz::tidewheel::Response reply;
        // The session is raised to superuser before the reset, and the reset is not tried if this
        // is refused.
        ASSERT_TRUE(client.superuser(&reply)) << reply.message;
        // The reset drops every link the server holds, including the updated one.
        EXPECT_TRUE(client.resetSyncFolder(&reply)) << reply.message;
        client.disconnect();
    }
    // After the reset the updated link is gone in its current direction too.
    refused(api(named("validateSyncFolder", {"--pull", "false"})), "validateSyncFolder", notFound);
    // No watch is left either, so the watch check passes as it did before any link existed.
    ok(api(named("validateSyncFolder", {"--checkUserWatch", "true"})), "validateSyncFolder");

    // The password was used in the client logins above, so this checks that expectSecretNowhere
    // finds it in none of the places it inspects.
    expectSecretNowhere(mPassword);
}

} // namespace
