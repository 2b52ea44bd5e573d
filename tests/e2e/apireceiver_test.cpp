// The api commands for the receiving side of a server: the senders
// connected to it, the transfers it receives and their control, idle
// receive ports, and the restriction to authorized sending servers.
//
// A scripted server on 127.0.0.1 pins down each command's exact requests
// (the asynchronous request and its result on the same connection, or the
// one synchronous delete) and how replies are printed; option errors must
// not even connect. Two real servers (A sends, B receives) then show the
// commands at work on B while A sends to it.
#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/e2e/twoservers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::e2e::acceptedReply;
using tw::e2e::collapsed;
using tw::e2e::Json;
using tw::e2e::kApiUser;
using tw::e2e::kHeartbeatPacket;
using tw::e2e::okReply;
using tw::e2e::refusedReply;
using tw::e2e::resultRequest;
using tw::e2e::RunResult;
using tw::e2e::ScriptedCase;
using tw::test::apiRequestEnvelope;

const bool sAccounts = tw::e2e::useApiAccounts();

// ---- Against a scripted server ----

TEST(ApiReceiverCommands, EachCommandSendsItsRequestsAndPrintsTheResult) {
    // The expected outputs show how a return value is printed: indented by one space per level and
    // ended with a newline. For example, {"transfers": []} prints as "{\n \"transfers\": []\n}\n".
    // These pairs are shared by several cases below.
    const std::string noTransfers = okReply(R"({"transfers": []})");
    const std::string noTransfersOut = "{\n \"transfers\": []\n}\n";
    const std::string idlePort = okReply(R"({"idle_recv_port": 9001})");
    const std::string idlePortOut = "{\n \"idle_recv_port\": 9001\n}\n";
    const std::string steered = okReply(R"({"transferId": "T1"})");
    const std::string steeredOut = "{\n \"transferId\": \"T1\"\n}\n";
    // Built once because the successful suspend and the not-found suspend must send the identical
    // request.
    const std::string suspend = apiRequestEnvelope("recv.suspendTransferAsync", R"({"transferId":"T1"})");
    // Shared by both recvGetSources cases, because options the command does not know must leave
    // its request unchanged.
    const std::string sources = apiRequestEnvelope("recv.getSourcesAsync");
    // Used by all three recvGetIdlePort cases: with or without --query, and whether --query is
    // true or false, the request is the same.
    const std::string getIdlePort = apiRequestEnvelope("getIdleReceiverPortAsync");
    tw::e2e::runScriptedCases(
        {
            {"recvAllowOnlyAuthorizedClients false",
             {"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed", "false"},
             {{acceptedReply(3)}, {kHeartbeatPacket, okReply(R"({"onlyAuthorizedClientsAllowed": [false, false]})")}},
             {apiRequestEnvelope("recv.allowOnlyAuthorizedClientsAsync", R"({"onlyAuthorizedClientsAllowed":false})"),
              resultRequest(3)},
             "{\n \"onlyAuthorizedClientsAllowed\": [false, false]\n}\n",
             "",
             0},
            // Any Boolean word of the option library.
            {"recvAllowOnlyAuthorizedClients on",
             {"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed=on"},
             {{acceptedReply(18446744073709551615ull)}, {okReply(R"({"onlyAuthorizedClientsAllowed": [true]})")}},
             {apiRequestEnvelope("recv.allowOnlyAuthorizedClientsAsync", R"({"onlyAuthorizedClientsAllowed":true})"),
              resultRequest(18446744073709551615ull)},
             "{\n \"onlyAuthorizedClientsAllowed\": [true]\n}\n",
             "",
             0},
            // A key is sent as typed: base64's "+", "/" and "=", a quote and
            // a backslash.
            {"recvAddAuthorizedClient",
             {"recvAddAuthorizedClient", "--clientPublicKey", "AA+b/c=\"\\"},
             {{acceptedReply(4)}, {okReply(R"({"clientPublicKey": ["AA+b/c="]})")}},
             {apiRequestEnvelope("recv.addAuthorizedClientAsync", R"({"clientPublicKey":"AA+b/c=\"\\"})"),
              resultRequest(4)},
             "{\n \"clientPublicKey\": [\"AA+b/c=\"]\n}\n",
             "",
             0},
            {"recvRemoveAuthorizedClient: the work failed",
             {"recvRemoveAuthorizedClient", "--clientPublicKey", "K"},
             {{acceptedReply(5)}, {refusedReply("Failed to remove authorized client.")}},
             {apiRequestEnvelope("recv.removeAuthorizedClientAsync", R"({"clientPublicKey":"K"})"), resultRequest(5)},
             "",
             "recvRemoveAuthorizedClient failed: \"Failed to remove authorized client.\"\n",
             8},
            // Refused at once: no result is asked for.
            {"recvRemoveAuthorizedClient refused",
             {"recvRemoveAuthorizedClient", "--clientPublicKey", "K"},
             {{refusedReply("You must have super user permission to use this method.", "InsufficientPermissions")}},
             {apiRequestEnvelope("recv.removeAuthorizedClientAsync", R"({"clientPublicKey":"K"})")},
             "",
             "recvRemoveAuthorizedClient failed: \"You must have super user permission to use this method.\"\n",
             8},
            {"recvGetSources",
             {"recvGetSources"},
             {{acceptedReply(6)}, {okReply(R"({"sources": [{"sourceIP": "127.0.0.1", "sourcePort": 1}]})")}},
             {sources, resultRequest(6)},
             "{\n \"sources\": [{\n   \"sourceIP\": \"127.0.0.1\",\n   \"sourcePort\": 1\n  }]\n}\n",
             "",
             0},
            // It reads none of its arguments.
            {"recvGetSources with options it does not know",
             {"recvGetSources", "--getTransferInfo", "maybe", "--unknown"},
             {{acceptedReply(7)}, {okReply(R"({"sources": []})")}},
             {sources, resultRequest(7)},
             "{\n \"sources\": []\n}\n",
             "",
             0},
            {"recvGetTransfers: empty parameters",
             {"recvGetTransfers"},
             {{acceptedReply(8)}, {noTransfers}},
             {apiRequestEnvelope("recv.getTransfersAsync"), resultRequest(8)},
             noTransfersOut,
             "",
             0},
            {"recvGetTransfers --getTransferInfo true",
             {"recvGetTransfers", "--getTransferInfo", "true"},
             {{acceptedReply(9)}, {noTransfers}},
             {apiRequestEnvelope("recv.getTransfersAsync", R"({"getTransferInfo":true})"), resultRequest(9)},
             noTransfersOut,
             "",
             0},
            // Given false is given: the key goes out.
            {"recvGetTransfers --getTransferInfo 0",
             {"recvGetTransfers", "--getTransferInfo", "0"},
             {{acceptedReply(10)}, {noTransfers}},
             {apiRequestEnvelope("recv.getTransfersAsync", R"({"getTransferInfo":false})"), resultRequest(10)},
             noTransfersOut,
             "",
             0},
            {"recvGetIdlePort",
             {"recvGetIdlePort"},
             {{acceptedReply(11)}, {idlePort}},
             {getIdlePort, resultRequest(11)},
             idlePortOut,
             "",
             0},
            // The request has no parameter to carry --query.
            {"recvGetIdlePort --query true",
             {"recvGetIdlePort", "--query", "true"},
             {{acceptedReply(12)}, {idlePort}},
             {getIdlePort, resultRequest(12)},
             idlePortOut,
             "",
             0},
            {"recvGetIdlePort refused",
             {"recvGetIdlePort", "--query", "false"},
             {{refusedReply(R"(No \"idle\" port \\ here.)", "ResourceUnavailable")}},
             {getIdlePort},
             "",
             "recvGetIdlePort failed: \"No \"idle\" port \\ here.\"\n",
             8},
            {"recvSuspendTransfer",
             {"recvSuspendTransfer", "--transferId", "T1"},
             {{acceptedReply(13)}, {kHeartbeatPacket, kHeartbeatPacket, steered}},
             {suspend, resultRequest(13)},
             steeredOut,
             "",
             0},
            {"recvSuspendTransfer: not found",
             {"recvSuspendTransfer", "--transferId", "T1"},
             {{acceptedReply(14)}, {refusedReply("could not find the transfer to be suspended.")}},
             {suspend, resultRequest(14)},
             "",
             "recvSuspendTransfer failed: \"could not find the transfer to be suspended.\"\n",
             8},
            {"recvResumeTransfer",
             {"recvResumeTransfer", "--transferId", "T1"},
             {{acceptedReply(15)}, {steered}},
             {apiRequestEnvelope("recv.resumeTransferAsync", R"({"transferId":"T1"})"), resultRequest(15)},
             steeredOut,
             "",
             0},
            // One synchronous request; a reply without a return value prints
            // nothing.
            {"recvDeleteTransfer",
             {"recvDeleteTransfer", "--transferId", "T1"},
             {{R"({"success": true, "message": "Transfer deleted."})"}},
             {apiRequestEnvelope("recv.deleteTransfer", R"({"transferId":"T1"})")},
             "",
             "",
             0},
            {"recvDeleteTransfer refused",
             {"recvDeleteTransfer", "--transferId", "T'2"},
             {{refusedReply("Could not access transfer 'T'2': Transfer not found.", "TransferNotFound")}},
             {apiRequestEnvelope("recv.deleteTransfer", R"({"transferId":"T'2"})")},
             "",
             "recvDeleteTransfer failed: \"Could not access transfer 'T'2': Transfer not found.\"\n",
             8},
        },
        {"--no-auth"});
}

// The request follows a login, on the same connection; a refused login
// sends nothing more.
TEST(ApiReceiverCommands, TheRequestFollowsTheLogin) {
    // These are the options shared by both cases, in place of --no-auth, so each run starts with a
    // login.
    const std::vector<std::string> login = {"--user", "twlogin"};
    // The password reaches the command only through the environment, never the command line, yet
    // it appears in the authAsync request body.
    const std::vector<std::string> env = {"TIDEWHEEL_API_PASSWORD=login-pw"};
    // The expected login request: the user name comes from --user and the password from the
    // environment variable above.
    const std::string auth = apiRequestEnvelope("authAsync", R"({"userName":"twlogin","password":"login-pw"})");
    // Four exchanges take place on one connection. The login is accepted as request 1 and its
    // result is fetched, then the command is accepted as request 2 and its result is fetched. Only
    // the command's return value reaches stdout, so the login's empty result prints nothing.
    ScriptedCase accepted{"logged in",
                          {"recvGetIdlePort"},
                          {{acceptedReply(1)}, {okReply()}, {acceptedReply(2)}, {okReply(R"({"idle_recv_port": 7})")}},
                          {auth, resultRequest(1), apiRequestEnvelope("getIdleReceiverPortAsync"), resultRequest(2)},
                          "{\n \"idle_recv_port\": 7\n}\n",
                          "",
                          0,
                          env};
    // A refused login ends the run. Its message is reported as the command's failure with exit
    // status 8, and the delete request is never sent.
    ScriptedCase refused{"login refused",
                         {"recvDeleteTransfer", "--transferId", "T1"},
                         {{refusedReply("Authentication failed.")}},
                         {auth},
                         "",
                         "recvDeleteTransfer failed: \"Authentication failed.\"\n",
                         8,
                         env};
    // Both cases run with the login options; the password comes from each case's own env field.
    tw::e2e::runScriptedCases({accepted, refused}, login);
}

TEST(ApiReceiverCommands, OptionErrorsEndTheCommandBeforeItConnects) {
    // This is the tail of every invalid-Boolean error. It lists the word pairs the option parser
    // takes, which is why "on" and "0" pass in the scripted cases above.
    const std::string boolChoices = ". Valid choices are 'on|off', 'yes|no', '1|0' and 'true|false'";
    // Each entry pairs a command line with its exact error text. The entries cover required
    // options left out, options given without a value, invalid Boolean values, repeated options
    // and unknown options. Unknown options are rejected here for every command except
    // recvGetSources, which the scripted cases show ignores them.
    tw::e2e::expectOptionErrorsBeforeConnecting(
        {
            {{"recvAllowOnlyAuthorizedClients"}, "the option '--onlyAuthorizedClientsAllowed' is required but missing"},
            {{"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed"},
             "the required argument for option '--onlyAuthorizedClientsAllowed' is missing"},
            {{"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed", "maybe"},
             "the argument ('maybe') for option '--onlyAuthorizedClientsAllowed' is invalid" + boolChoices},
            {{"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed", "true",
              "--onlyAuthorizedClientsAllowed", "false"},
             "option '--onlyAuthorizedClientsAllowed' cannot be specified more than once"},
            {{"recvAddAuthorizedClient"}, "the option '--clientPublicKey' is required but missing"},
            {{"recvAddAuthorizedClient", "--clientPublicKey"},
             "the required argument for option '--clientPublicKey' is missing"},
            {{"recvRemoveAuthorizedClient", "--clientPublicKey", "K", "--clientPublicKey", "L"},
             "option '--clientPublicKey' cannot be specified more than once"},
            {{"recvRemoveAuthorizedClient", "--clientPublicKey", "K", "--force"}, "unrecognised option '--force'"},
            {{"recvGetTransfers", "--getTransferInfo"},
             "the required argument for option '--getTransferInfo' is missing"},
            {{"recvGetTransfers", "--getTransferInfo", "2"},
             "the argument ('2') for option '--getTransferInfo' is invalid" + boolChoices},
            {{"recvGetTransfers", "--transferId", "T1"}, "unrecognised option '--transferId'"},
            {{"recvGetIdlePort", "--query"}, "the required argument for option '--query' is missing"},
            {{"recvGetIdlePort", "--query", "perhaps"},
             "the argument ('perhaps') for option '--query' is invalid" + boolChoices},
            {{"recvGetIdlePort", "--port", "1"}, "unrecognised option '--port'"},
            {{"recvSuspendTransfer"}, "the option '--transferId' is required but missing"},
            {{"recvResumeTransfer", "--transferId"}, "the required argument for option '--transferId' is missing"},
            {{"recvDeleteTransfer"}, "the option '--transferId' is required but missing"},
            {{"recvDeleteTransfer", "--transferId", "T1", "--transferId", "T2"},
             "option '--transferId' cannot be specified more than once"},
            {{"recvSuspendTransfer", "--transferId", "T1", "--async"}, "unrecognised option '--async'"},
        },
        tw::e2e::ErrorMatch::Exact);
}

// The expected texts are written on one line with single spaces, the form that collapsed() output
// is compared in. Each text is the caption, a colon, then each option's name, "arg" and its
// description, in declaration order.
TEST(ApiReceiverCommands, HelpShowsTheCaptionAndTheOptionsInOrder) {
    // This option line is shared by recvSuspendTransfer, recvResumeTransfer and
    // recvDeleteTransfer, and is appended right after their captions' colon.
    const std::string transferId =
        " --transferId arg A transfer ID. Transfer IDs are returned from createTransfer(), and used in other methods "
        "to refer to a specific transfer.";
    // This note is shared by the add and remove captions. Its final ':' closes the caption before
    // the option list.
    const std::string keyNote =
        "If a TideWheel server was launched with the --persistent-state-dir flag, its list of authorized clients "
        "will be saved, and restored if the server is restarted. If a TideWheel server is launched without this "
        "flag, its list of authorized clients must be configured again.:";
    // This option text is shared by recvAddAuthorizedClient and recvRemoveAuthorizedClient.
    const std::string clientPublicKey =
        " --clientPublicKey arg The public key of a trusted TideWheel Sender server that is authorized to connect to "
        "a Receiver server.";
    // A command without options, such as recvGetSources, has help that ends right after the
    // caption's colon.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"recvAllowOnlyAuthorizedClients",
         "Enables or disables the restriction to allow only authorized clients to connect to this server. When "
         "enabled, only incoming connections from trusted clients will be accepted. Trusted clients can be added "
         "using addAuthorizedClient and removed using removeAuthorizedClient.: --onlyAuthorizedClientsAllowed arg "
         "True restricts connections to allow only clients authorized with addAuthorizedClientAsync. False allows "
         "connections from any client."},
        {"recvAddAuthorizedClient",
         "Adds a public key to the list of authorized clients. If allowOnlyAuthorizedClientsAsync() is used to "
         "restrict incoming connections, a Receiver server will allow incoming connections only from trusted "
         "clients. Adding a client's public key will permit it to connect. " +
             keyNote + clientPublicKey},
        {"recvRemoveAuthorizedClient",
         "Removes a public key from the list of authorized clients. If allowOnlyAuthorizedClientsAsync() is used to "
         "restrict incoming connections, a Receiver server will allow incoming connections only from trusted "
         "clients. Removing a client's public key will result in its connections being refused. " +
             keyNote + clientPublicKey},
        {"recvGetSources",
         "Returns a structure describing the sources that have established a connection with this Receiver. A "
         "\"source\" is a TideWheel Sender, from the viewpoint of a Receiver.:"},
        {"recvGetTransfers",
         "Returns the transfers that are known to a Receiver.: --getTransferInfo arg Include each receiving "
         "transfer's content information (file paths and sizes)."},
        {"recvGetIdlePort",
         "Returns an idle receiving port available for transfer.: --query arg Returns current idle receiving ports "
         "with current transfer count."},
        {"recvSuspendTransfer",
         "Suspending a receiving transfer removes it from the server's processing queue, and it will stop sending "
         "data to its destination. The transfer is kept is its current (incomplete) state until it is resumed, or "
         "deleted. Only active transfers can be suspended. If a transfer is already complete, or has failed, this "
         "request will fail.:" +
             transferId},
        {"recvResumeTransfer",
         "Resumes a receiving transfer that has been suspended. Resuming a transfer will restore it to the server's "
         "processing queue, and it will resume sending data to its destination. Only suspended transfers can be "
         "resumed. If a transfer is already complete, or has failed, this request will fail.:" +
             transferId},
        {"recvDeleteTransfer",
         "Deletes a incoming (receiving) transfer. A transfer may not be deleted while it is active. If necessary, "
         "suspend it first.:" +
             transferId},
    };
    // SCOPED_TRACE names the command in any failure. Help must exit with 0, leave stderr empty and
    // match the expected text exactly.
    for (const auto& [command, expected] : cases) {
        SCOPED_TRACE(command);
        const RunResult result = tw::e2e::run({"api", "help", command});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("", result.err);
        EXPECT_EQ(expected, collapsed(result.out));
    }
}

// ---- Two real servers: A sends, B receives ----

// Files with data, an empty file and an empty directory; about 4 MB, which
// keeps a transfer at 2000 kbit/s busy for sixteen seconds.
const std::map<std::string, long>& sentTree() {
    // The values are sizes in bytes, and -1 marks a directory rather than a file. The quoted,
    // spaced name under sub/ tests path handling, and also needs a parent directory created first.
    static const std::map<std::string, long> entries = {
        {"big.bin", 4000000},
        {"sub/small \"quoted\".txt", 5},
        {"empty.dat", 0},
        {"empty dir", -1},
    };
    return entries;
}

// This fixture builds the sent tree under mDir/source before each test. Its helpers drive server A
// through api() and server B through apiOn(mB, ...), and check replies with ok() and refused().
// The transfer helpers chain together: destinationTo and treeManifest supply the ids that
// transfer() needs, and awaitTransfer or expectCompleted then follow the transfer on A.
class ApiReceiverServers : public tw::e2e::TwoServerTest {
protected:
    // The base setup runs first. If it skipped the test or failed fatally, no tree is built.
    void SetUp() override {
        TwoServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mSource = mDir / "source";
        fs::create_directories(mSource);
        // A negative size creates the directory and skips the file writing. Otherwise the parent
        // directories are made and the file is filled with size 'r' bytes, so a size of 0 gives an
        // empty file.
        for (const auto& [relative, size] : sentTree()) {
            const fs::path path = mSource / relative;
            if (size < 0) {
                fs::create_directories(path);
                continue;
            }
            fs::create_directories(path.parent_path());
            std::ofstream(path.string(), std::ios::binary) << std::string(static_cast<size_t>(size), 'r');
        }
        // Modes are set explicitly so that they don't depend on the process umask. The recursive
        // iterator does not visit its starting directory, so the root gets its 0755 separately
        // below.
        for (fs::recursive_directory_iterator it(mSource), end; it != end; ++it)
            ::chmod(it->path().c_str(), fs::is_directory(it->path()) ? 0755 : 0644);
        ::chmod(mSource.c_str(), 0755);
    }

    // A destination on A to B's receive port; when senderPort is not 0, on
    // a connection of its own from that port (so B sees a new handshake).
    std::string destinationTo(uint16_t port, uint16_t senderPort = 0) {
        std::vector<std::string> args{"createDestination", "--destinationAddress", "127.0.0.1", "--destinationPort",
                                      std::to_string(port)};
        // A senderPort of 0 adds no option, which leaves the choice of sending port to A.
        if (senderPort != 0) args.insert(args.end(), {"--senderPort", std::to_string(senderPort)});
        // The check is non-fatal, so a failure still returns, possibly an empty id, and the caller
        // decides whether to stop.
        const std::string id = ok(api(args), "createDestination")["destinationId"].text();
        EXPECT_FALSE(id.empty());
        return id;
    }

    // The tree as a manifest on A, scanned to the end.
    std::string treeManifest() {
        // The mapping name "tree" becomes the first path component of every entry on B, which is
        // why the content test expects "tree/" prefixes.
        const std::string id =
            ok(api({"createManifest", "--mappings", "tree:" + mSource.string()}), "createManifest")["manifestId"]
                .text();
        // The scan must be complete before the id is returned, so that any transfer built on it
        // carries the whole tree.
        EXPECT_EQ(ok(api({"waitForManifest", "--manifestId", id}), "waitForManifest")["status"].text(), "complete");
        return id;
    }

    // A transfer from A into a new directory on B, received as the account.
    std::string transfer(const std::string& destination, const std::string& manifest, const std::string& into,
                         const std::vector<std::string>& more = {}) {
        // receiveDir(into) names the directory on B. For into == "received" it equals
        // mDir/"received", as the destinationPath check in the first test shows.
        std::vector<std::string> args{"createTransfer", "--destinationId", destination, "--manifestId", manifest,
                                      "--destinationPath", receiveDir(into), "--userName", mUser};
        args.insert(args.end(), more.begin(), more.end());
        // The transfer password goes through the environment, so it never appears in the
        // arguments.
        const std::string id =
            ok(api(args, {"TIDEWHEEL_TRANSFER_PASSWORD=" + mPassword}), "createTransfer")["transferId"].text();
        EXPECT_FALSE(id.empty());
        return id;
    }

    Json getTransfer(const std::string& id) { return ok(api({"getTransfer", "--transferId", id}), "getTransfer"); }

    // A's description of the transfer once done(it) holds; a failure when
    // it does not within the deadline.
    Json awaitTransfer(const std::string& id, const std::function<bool(const Json&)>& done, const std::string& what) {
        // Polling runs every 200 ms for up to 60 seconds. On timeout it records a non-fatal
        // failure that includes the last status and error message. It still returns that last
        // description, so callers can go on to inspect it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            Json transfer = getTransfer(id);
            if (done(transfer)) return transfer;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "transfer " << id << " never " << what << "; status "
                              << transfer["status"].text() << ": " << transfer["errorMessage"].text();
                return transfer;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    static bool inStatus(const Json& transfer, const std::string& status) {
        return transfer["status"].text() == status;
    }

    // The entries of this id in a printed `recvGetTransfers` list (owned
    // by listed), in its order.
    static std::vector<const q7::JsonNode*> receivingAll(const Json& listed, const std::string& id) {
        // If the list has no "transfers" key, the function returns an empty vector after the
        // non-fatal expectation. The pointers point into listed, so they stay valid only as long
        // as that Json does.
        std::vector<const q7::JsonNode*> found;
        const q7::JsonNode* transfers = listed.find("transfers");
        EXPECT_NE(transfers, nullptr) << "no \"transfers\"";
        if (!transfers) return found;
        for (const q7::JsonNode* entry : transfers->elements())
            if ((*entry)["transferId"].text() == id) found.push_back(entry);
        return found;
    }
    // The first of them; null when it is not listed.
    static const q7::JsonNode* receiving(const Json& listed, const std::string& id) {
        // The first entry is chosen when B lists the same id more than once.
        const std::vector<const q7::JsonNode*> found = receivingAll(listed, id);
        return found.empty() ? nullptr : found.front();
    }

    // A transfer B refuses at the handshake: A fails it.
    void expectRefusedByB(const std::string& id) {
        // A refusal at B's handshake shows on A as status "error" with exactly this message.
        const Json failed = awaitTransfer(id, [](const Json& t) { return inStatus(t, "error"); }, "failed");
        EXPECT_EQ(failed["errorMessage"].text(), "Connection error: server public key rejected by destination");
    }
    void expectCompleted(const std::string& id) {
        // waitForTransfer on A is asked once. The status must be "complete", and the error message
        // is printed otherwise.
        const Json done = ok(api({"waitForTransfer", "--transferId", id}), "waitForTransfer");
        EXPECT_EQ(done["status"].text(), "complete") << done["errorMessage"].text();
    }

    // The idle ports B hands out, asked n times.
    std::vector<uint64_t> idlePorts(int n) {
        // Even values of i ask without options and odd values ask with --query true. With n = 4
        // that gives plain, query, plain, query, so the rotation is checked across both forms.
        std::vector<uint64_t> ports;
        for (int i = 0; i < n; ++i) {
            const std::vector<std::string> query =
                i % 2 ? std::vector<std::string>{"recvGetIdlePort", "--query", "true"}
                      : std::vector<std::string>{"recvGetIdlePort"};
            // The port is read as an unsigned value so it can be compared with sets of uint64_t.
            ports.push_back(ok(apiOn(mB, query), "recvGetIdlePort")["idle_recv_port"].uintValue());
        }
        return ports;
    }

    // This is the root of the sent tree, created in SetUp under mDir.
    fs::path mSource;
};

TEST_F(ApiReceiverServers, ATransferListedSteeredAndDeletedOnTheReceivingSide) {
    // The fixture's own settings are used, so B receives on the single port mReceivePort.
    ASSERT_NO_FATAL_FAILURE(startServers());
    // This is A's public key, which B must later report for its source.
    const std::string publicKeyA = ok(superuser({"getServerInfo"}), "getServerInfo")["publicKey"].text();
    ASSERT_FALSE(publicKeyA.empty());
    // Before A sends anything, B lists an empty "sources" array.
    const Json none = ok(apiOn(mB, {"recvGetSources"}), "recvGetSources");
    ASSERT_NE(none.find("sources"), nullptr);
    EXPECT_TRUE(none["sources"].elements().empty());

    const std::string destination = destinationTo(mReceivePort);
    const std::string manifest = treeManifest();
    // The rate cap keeps the transfer active while the source, listing, suspend and resume steps
    // run on B.
    const std::string id = transfer(destination, manifest, "received", {"--sendRateMax", "2000"});
    ASSERT_FALSE(id.empty());
    // Waiting for bytesSent > 0 ensures A has a session with B before B is asked about it.
    const Json sending = awaitTransfer(
        id, [](const Json& t) { return inStatus(t, "sending") && t["bytesSent"].uintValue() > 0; }, "sending");
    ASSERT_EQ(sending["status"].text(), "sending");

    // ---- Sources: A, from the port and with the key A sends with ----
    const Json described = ok(api({"getDestination", "--destinationId", destination}), "getDestination");
    const Json sources = ok(apiOn(mB, {"recvGetSources"}), "recvGetSources");
    ASSERT_EQ(sources["sources"].elements().size(), 1u);
    const q7::JsonNode& source = *sources["sources"].elements().front();
    EXPECT_EQ(source["sourceIP"].text(), "127.0.0.1");
    EXPECT_EQ(source["sourcePort"].uintValue(), described["senderPort"].uintValue());
    // B reports the sender's key under destinationPublicKey, and it must be A's key.
    EXPECT_EQ(source["destinationPublicKey"].text(), publicKeyA);
    EXPECT_EQ(source["activeTransferCount"].uintValue(), 1u);

    // ---- Transfers: the one from A; its content only when asked ----
    const Json listed = ok(apiOn(mB, {"recvGetTransfers"}), "recvGetTransfers");
    const q7::JsonNode* entry = receiving(listed, id);
    ASSERT_NE(entry, nullptr) << "B does not list " << id;
    EXPECT_EQ((*entry)["status"].text(), "receiving");
    EXPECT_EQ((*entry)["destinationPath"].text(), (mDir / "received").string());
    EXPECT_EQ((*entry)["totalSize"].uintValue(), sending["totalBytes"].uintValue());
    EXPECT_EQ(entry->find("info"), nullptr);

    // With --getTransferInfo true, info carries two parallel arrays, filePaths and fileSizes. They
    // must be equally long and are zipped into a path-to-size map.
    const Json detailed = ok(apiOn(mB, {"recvGetTransfers", "--getTransferInfo", "true"}), "recvGetTransfers info");
    entry = receiving(detailed, id);
    ASSERT_NE(entry, nullptr);
    const q7::JsonNode* info = entry->find("info");
    ASSERT_NE(info, nullptr) << "no content information";
    std::map<std::string, long> content;
    const auto paths = (*info)["filePaths"].elements();
    const auto sizes = (*info)["fileSizes"].elements();
    ASSERT_EQ(paths.size(), sizes.size());
    for (size_t i = 0; i < paths.size(); ++i)
        content[paths[i]->text()] = static_cast<long>(sizes[i]->uintValue());
    std::map<std::string, long> expected;
    // Each sent entry appears under "tree/", and a directory counts as size 0. For example, "empty
    // dir" with -1 is expected as "tree/empty dir" with 0.
    for (const auto& [relative, size] : sentTree()) expected["tree/" + relative] = size < 0 ? 0 : size;
    EXPECT_EQ(content, expected);

    // Another user neither sees nor steers it.
    const RunResult otherList = keep(mB.api({"--user", kApiUser.name, "recvGetTransfers"}, tw::e2e::loginAs(kApiUser)));
    EXPECT_EQ(receiving(ok(otherList, "recvGetTransfers (other user)"), id), nullptr);
    refused(keep(mB.api({"--user", kApiUser.name, "recvSuspendTransfer", "--transferId", id},
                        tw::e2e::loginAs(kApiUser))),
            "recvSuspendTransfer", "could not find the transfer to be suspended.");

    // ---- Suspended and resumed on B; A sees both ----
    EXPECT_EQ(ok(apiOn(mB, {"recvSuspendTransfer", "--transferId", id}), "recvSuspendTransfer")["transferId"].text(),
              id);
    const Json suspended = awaitTransfer(id, [](const Json& t) { return inStatus(t, "suspended"); }, "suspended");
    const Json whileSuspended = ok(apiOn(mB, {"recvGetTransfers"}), "recvGetTransfers");
    const q7::JsonNode* held = receiving(whileSuspended, id);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ((*held)["status"].text(), "suspended");

    EXPECT_EQ(ok(apiOn(mB, {"recvResumeTransfer", "--transferId", id}), "recvResumeTransfer")["transferId"].text(),
              id);
    // The wait accepts either "complete" or more bytes sent than at suspension, since the resumed
    // transfer may finish before the next poll.
    awaitTransfer(
        id,
        [&](const Json& t) {
            return inStatus(t, "complete") ||
                   (inStatus(t, "sending") && t["bytesSent"].uintValue() > suspended["bytesSent"].uintValue());
        },
        "sent on");
    // An unknown id is refused with the resume-specific message.
    refused(apiOn(mB, {"recvResumeTransfer", "--transferId", "no-such-transfer"}), "recvResumeTransfer",
            "could not find the transfer to be resumed.");

    // ---- Finished, then deleted on B ----
    ok(api({"setTransferSendRateMax", "--transferId", id, "--sendRateMax", "-1"}), "setTransferSendRateMax");
    expectCompleted(id);
    // B records the transfer once A's last packet is in: until then the
    // session that finishes it is still receiving.
    Json afterwards;
    // B is polled for up to 20 seconds until every entry for the id is complete. The loop also
    // stops when the deadline passes and leaves the final checks to report it. Asking with info
    // makes info.size available below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        afterwards = ok(apiOn(mB, {"recvGetTransfers", "--getTransferInfo", "true"}), "recvGetTransfers");
        const auto entries = receivingAll(afterwards, id);
        const bool settled = !entries.empty() && std::all_of(entries.begin(), entries.end(), [](const auto* e) {
            return (*e)["status"].text() == "complete";
        });
        if (settled || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Once, as complete, with the whole size; no progress past the whole.
    const auto entries = receivingAll(afterwards, id);
    // B must list the finished transfer exactly once, even if the polling saw more entries
    // earlier.
    ASSERT_EQ(entries.size(), 1u) << "B lists the finished transfer " << entries.size() << " times";
    const q7::JsonNode* completed = entries.front();
    EXPECT_EQ((*completed)["status"].text(), "complete");
    EXPECT_EQ((*completed)["progress"].doubleValue(), 1.0);
    EXPECT_EQ((*completed)["totalSize"].uintValue(), sending["totalBytes"].uintValue());
    EXPECT_EQ((*completed)["info"]["size"].uintValue(), sending["totalBytes"].uintValue());
    // Every listed transfer is checked here, not just this one, so no entry's progress may exceed
    // 1.0.
    for (const q7::JsonNode* one : afterwards["transfers"].elements())
        EXPECT_LE((*one)["progress"].doubleValue(), 1.0) << (*one)["transferId"].text();

    // Sessions of the account's tokens on B have the account's user id but
    // reach none of its finished transfers: a download token's session
    // (which may delete receiving transfers but not list them) cannot
    // delete this one, an API token's session allowed both neither lists
    // nor deletes it, and the account still lists it.
    const std::string sharedManifest =
        ok(apiOn(mB, {"createManifest", "--mappings", "tree:" + mSource.string()}), "createManifest on B")["manifestId"]
            .text();
    EXPECT_EQ(ok(apiOn(mB, {"waitForManifest", "--manifestId", sharedManifest}), "waitForManifest on B")["status"]
                  .text(),
              "complete");
    // This password protects both tokens and is later required to appear nowhere.
    const std::string tokenPassword = "recv-Token-pw7";
    const std::vector<std::string> tokenPasswordEnv{"TIDEWHEEL_TOKEN_PASSWORD=" + tokenPassword};
    const std::string downloadToken =
        ok(apiOn(mB, {"createSharedToken", "--manifestId", sharedManifest}, tokenPasswordEnv), "createSharedToken")
            ["token"]
                .text();
    // Reading and deleting receiving transfers.
    const std::string apiToken = ok(apiOn(mB,
                                          {"createAPIToken", "--path", (mDir / "received").string(), "--permissions",
                                           std::to_string(0x4000000 | 0x10000)},
                                          tokenPasswordEnv),
                                    "createAPIToken")["token"]
                                     .text();
    ASSERT_FALSE(downloadToken.empty());
    ASSERT_FALSE(apiToken.empty());
    // A token session is reached with an empty --user plus --authToken, and the token password is
    // given through TIDEWHEEL_API_PASSWORD.
    const auto asToken = [&](const std::string& token, const std::vector<std::string>& args) {
        std::vector<std::string> all{"--user", "", "--authToken", token};
        all.insert(all.end(), args.begin(), args.end());
        tw::e2e::RunOptions options;
        options.env.push_back("TIDEWHEEL_API_PASSWORD=" + tokenPassword);
        return keep(mB.api(all, options));
    };
    // The API token's session, though it may list receiving transfers, does not see this one.
    EXPECT_EQ(receiving(ok(asToken(apiToken, {"recvGetTransfers"}), "recvGetTransfers (API token)"), id), nullptr);
    // Both token sessions get the not-found text when they try to delete it.
    for (const std::string& token : {downloadToken, apiToken}) {
        refused(asToken(token, {"recvDeleteTransfer", "--transferId", id}), "recvDeleteTransfer",
                "Could not access transfer '" + id + "': Transfer not found.");
    }
    // The account itself still lists it, so the refusals above were not caused by the transfer
    // being gone.
    EXPECT_NE(receiving(ok(apiOn(mB, {"recvGetTransfers"}), "recvGetTransfers"), id), nullptr);

    // The owner's delete succeeds. The transfer then disappears from the list, and a second delete
    // gets the not-found text.
    ok(apiOn(mB, {"recvDeleteTransfer", "--transferId", id}), "recvDeleteTransfer");
    EXPECT_EQ(receiving(ok(apiOn(mB, {"recvGetTransfers"}), "recvGetTransfers"), id), nullptr);
    refused(apiOn(mB, {"recvDeleteTransfer", "--transferId", id}), "recvDeleteTransfer",
            "Could not access transfer '" + id + "': Transfer not found.");

    // Both the transfer password and the token password are checked once every command in the test
    // has run.
    expectSecretNowhere(mPassword);
    expectSecretNowhere(tokenPassword);
}

// B receives on two ports. Only A's key opens B once the restriction is
// on; the restriction and the key list outlast a restart of B.
TEST_F(ApiReceiverServers, IdlePortsAndAuthorizedClientsOutlastARestart) {
    // This is a free datagram port for B's second receive port; 0 means none was found.
    const uint16_t fixedPort = tw::test::freePort(SOCK_DGRAM);
    ASSERT_NE(fixedPort, 0);
    // With the fixture's own (any free port), B receives on two.
    ASSERT_NO_FATAL_FAILURE(startServers({}, {"--recv-port", std::to_string(fixedPort)}));
    // The set must hold two members, proving the fixed port differs from the fixture's own port.
    const std::set<uint64_t> ports{mReceivePort, fixedPort};
    ASSERT_EQ(ports.size(), 2u);
    // Four queries must cover both ports and alternate between them: the first differs from the
    // second, the third repeats the first and the fourth repeats the second. The --query true
    // calls do not break the rotation.
    const std::vector<uint64_t> handedOut = idlePorts(4);
    EXPECT_EQ(std::set<uint64_t>(handedOut.begin(), handedOut.end()), ports);
    EXPECT_NE(handedOut[0], handedOut[1]);
    EXPECT_EQ(handedOut[0], handedOut[2]);
    EXPECT_EQ(handedOut[1], handedOut[3]);

    const std::string publicKeyA = ok(superuser({"getServerInfo"}), "getServerInfo")["publicKey"].text();
    ASSERT_FALSE(publicKeyA.empty());
    const std::string manifest = treeManifest();

    // Only a superuser switches the restriction.
    refused(apiOn(mB, {"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed", "true"}),
            "recvAllowOnlyAuthorizedClients", "You must have super user permission to use this method.");
    const Json restricted = ok(superuserOn(mB, {"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed",
                                                "true"}),
                               "recvAllowOnlyAuthorizedClients");
    // The reply holds one state per receive port, 2 here, and each must be true.
    ASSERT_EQ(restricted["onlyAuthorizedClientsAllowed"].elements().size(), 2u) << "one answer per receive port";
    for (const q7::JsonNode* state : restricted["onlyAuthorizedClientsAllowed"].elements())
        EXPECT_TRUE(state->boolValue());

    // Every phase sends over a new connection (a sender port of its own),
    // so that B judges a new handshake.
    const std::string refusedFirst = destinationTo(fixedPort, tw::test::freePort(SOCK_DGRAM));
    expectRefusedByB(transfer(refusedFirst, manifest, "refused-first"));

    const Json added =
        ok(superuserOn(mB, {"recvAddAuthorizedClient", "--clientPublicKey", publicKeyA}), "recvAddAuthorizedClient");
    // The add reply repeats the key once per receive port.
    ASSERT_EQ(added["clientPublicKey"].elements().size(), 2u);
    for (const q7::JsonNode* key : added["clientPublicKey"].elements()) EXPECT_EQ(key->text(), publicKeyA);
    // With A's key added, a transfer on a new connection completes.
    expectCompleted(transfer(destinationTo(fixedPort, tw::test::freePort(SOCK_DGRAM)), manifest, "authorized"));
    // Text that is not a key is refused with the add failure message.
    refused(superuserOn(mB, {"recvAddAuthorizedClient", "--clientPublicKey", "not a key"}), "recvAddAuthorizedClient",
            "Failed to add authorized client.");

    // ---- Restarted: still restricted, A's key still held ----
    ASSERT_NO_FATAL_FAILURE(restartB());
    const Json infoB = ok(superuserOn(mB, {"getServerInfo"}), "getServerInfo (B)");
    // B's server info still reports the restriction after the restart.
    EXPECT_TRUE(infoB["receiver"]["onlyAuthorizedClientsAllowed"].boolValue());
    // Both receive ports are still handed out after the restart.
    const std::vector<uint64_t> afterRestart = idlePorts(2);
    EXPECT_EQ(std::set<uint64_t>(afterRestart.begin(), afterRestart.end()),
              (std::set<uint64_t>{mReceivePort, fixedPort}));
    // Completing this transfer shows that A's key survived the restart.
    expectCompleted(
        transfer(destinationTo(fixedPort, tw::test::freePort(SOCK_DGRAM)), manifest, "authorized-after-restart"));

    // ---- Removed: refused again, before and after a restart ----
    const Json removed = ok(superuserOn(mB, {"recvRemoveAuthorizedClient", "--clientPublicKey", publicKeyA}),
                            "recvRemoveAuthorizedClient");
    for (const q7::JsonNode* key : removed["clientPublicKey"].elements()) EXPECT_EQ(key->text(), publicKeyA);
    // A second removal of the same key fails because it is no longer held.
    refused(superuserOn(mB, {"recvRemoveAuthorizedClient", "--clientPublicKey", publicKeyA}),
            "recvRemoveAuthorizedClient", "Failed to remove authorized client.");
    // Without the key, B refuses again. After a restart it still refuses, so the removal persisted
    // too.
    expectRefusedByB(transfer(destinationTo(fixedPort, tw::test::freePort(SOCK_DGRAM)), manifest, "removed"));
    ASSERT_NO_FATAL_FAILURE(restartB());
    // This destination is kept so that it can be reused once the restriction is lifted.
    const std::string lastDestination = destinationTo(fixedPort, tw::test::freePort(SOCK_DGRAM));
    expectRefusedByB(transfer(lastDestination, manifest, "removed-after-restart"));

    // ---- Unrestricted: anyone may send again ----
    const Json open = ok(superuserOn(mB, {"recvAllowOnlyAuthorizedClients", "--onlyAuthorizedClientsAllowed", "0"}),
                         "recvAllowOnlyAuthorizedClients");
    for (const q7::JsonNode* state : open["onlyAuthorizedClientsAllowed"].elements()) EXPECT_FALSE(state->boolValue());
    // The same destination that was refused just before now completes a transfer.
    expectCompleted(transfer(lastDestination, manifest, "open"));

    expectSecretNowhere(mPassword);
}

} // namespace
