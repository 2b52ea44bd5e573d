// api createTransfer and api updateTransferDefaults, run as the real
// executable.
//
// A scripted server on 127.0.0.1 shows each request byte for byte: keys in
// their order, number forms, what is left out, the transfer marked as the
// command's own, and where the destination password comes from. Option
// errors must end the command before it prompts or connects. Under a
// terminal the password is asked once, without echo, before anything
// connects. A real server then applies a destination's defaults to the
// transfers the command creates.

#include "arch/JsonReader.h"
#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/ScriptedApiServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tw::e2e::kApiUser;
using tw::e2e::loginAs;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;
using tw::test::ScriptedApiServer;

using tw::e2e::apiArgs;
using tw::e2e::collapsed;

using tw::e2e::kHeartbeatPacket;

const bool sAccounts = tw::e2e::useApiAccounts();

// This is the server's success reply for createTransfer, whose "return" holds a transfer id and a
// processing flag. expectRequests and the text tests all answer with it.
const std::string kCreated = R"({"success": true, "message": "Transfer created.", "errorType": "Success", )"
                             R"("return": {"transferId": "T-1", "processing": true}})";
// This is what the command prints for kCreated: the "return" object alone, with "processing"
// before "transferId", one blank of indent and a final line end.
const std::string kCreatedPrinted = "{\n \"processing\": true,\n \"transferId\": \"T-1\"\n}\n";
// The reply has no "return" key, so updateTransferDefaults is expected to print nothing; its test
// passes "" as the printed text.
const std::string kUpdated = R"({"success": true, "message": "Transfer defaults updated.", "errorType": "Success"})";

// A command run without a controlling terminal (setsid): a password prompt
// would go to standard error and read the (empty) standard input.
RunResult runDetached(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    RunOptions options;
    // setsid becomes the program that is run, so the executable's own path must lead the argument
    // list built below.
    options.program = "/usr/bin/setsid";
    options.env = env;
    std::vector<std::string> all{tw::e2e::tidewheelPath()};
    all.insert(all.end(), args.begin(), args.end());
    return tw::e2e::run(all, options);
}

// The recorded request, parsed; its parameters object.
struct Parsed {
    // The reader is held by a shared pointer so that copies of Parsed, such as the one parse
    // returns, share one reader and the document that parameters() points into.
    std::shared_ptr<q7::JsonReader> reader = std::make_shared<q7::JsonReader>(false);
    // The returned reference points into the reader's document, so it stays valid only while some
    // Parsed still holds the reader.
    const q7::JsonNode& parameters() const { return reader->document()["parameters"]; }
};

Parsed parse(const std::string& request) {
    Parsed parsed;
    // The check is non-fatal: a request that fails to load is printed, and the test goes on.
    EXPECT_TRUE(parsed.reader->loadString(request, q7::JsonReader::Silent)) << request;
    return parsed;
}

// ---- The request on the wire ----

struct RequestCase {
    const char* name;
    std::vector<std::string> args;
    // These are environment entries such as "TIDEWHEEL_TRANSFER_PASSWORD=pw-1". They are where a
    // case's password comes from, since runDetached leaves no terminal to prompt on.
    std::vector<std::string> env;
    // The expected parameters object (compacted before comparing).
    std::string parameters;
};

// One scripted exchange per case (no login: --no-auth); every case ends in
// success and prints the reply, so nothing but the request differs.
void expectRequests(const char* request, const std::string& reply, const std::string& printed,
                    const std::vector<RequestCase>& cases) {
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The script answers the one request with a heartbeat first and the reply second, so each
        // case also shows the command waiting past a heartbeat.
        ScriptedApiServer server({{kHeartbeatPacket, reply}});
        std::vector<std::string> args{"--no-auth"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // With no terminal, a prompt would land on standard error, which must stay empty below.
        const RunResult result = runDetached(apiArgs(server.port(), args), c.env);
        server.join();
        std::vector<std::string> seen;
        for (const std::string& sent : server.requests()) seen.push_back(tw::test::compactJson(sent));
        // There must be exactly one request, and its compacted text must equal the envelope built
        // from the request name and the case's parameters. Because this is a string comparison,
        // key order counts.
        EXPECT_EQ(std::vector<std::string>{tw::test::apiRequestEnvelope(request, c.parameters)}, seen);
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(printed, result.out);
        EXPECT_EQ("", result.err);
    }
}

TEST(ApiCreateTransfer, OptionsBecomeTheRequestsKeysInTheirOrder) {
    // These are the two required options. Every case builds on them, and with no other option the
    // parameters still carry userData.
    const std::vector<std::string> ids{"createTransfer", "--destinationId", "D-1", "--manifestId", "M-1"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = ids;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Each expected object keeps the same key order whatever order the options came in. Worked
    // values: --transferFlags 33 is binary 100001, whose five low bits give 1. --priority takes
    // 4294967295, which is 2^32-1. The resolution takes 18446744073709551615, which is 2^64-1. And
    // 0.1 read as a single-precision float is sent as 0.10000000149011612.
    const std::vector<RequestCase> cases{
        {"only the ids: the transfer is still marked as the command's own",
         ids,
         {},
         R"({"destinationId": "D-1", "manifestId": "M-1", "userData": {"transferOrigin": "2"}})"},
        {"every option, given in another order than the keys go",
         with({"--transferLog", "true", "--timeoutSeconds", "2.5", "--fileTimeResolutionMicroseconds", "5000000000",
               "--minCipher", "3", "--token", "tok", "--userName", "bob", "--sendRateMax", "1000",
               "--checkpointFrequencySeconds", "60", "--overwriteMode", "5", "--transferFlags", "31",
               "--priorityLane", "fast", "--priority", "4294967295", "--destinationPath", "/in"}),
         {"TIDEWHEEL_TRANSFER_PASSWORD=pw-1"},
         R"({"destinationId": "D-1", "manifestId": "M-1", "destinationPath": "/in", "priority": 4294967295,
             "priorityLane": "fast", "transferFlags": 31, "overwriteMode": 5, "checkpointFrequencySeconds": 60,
             "sendRateMax": 1000.0, "userName": "bob", "token": "tok", "password": "pw-1", "minCipher": 3,
             "fileTimeResolutionMicroseconds": 5000000000, "timeoutSeconds": 2.5,
             "userData": {"transferLog": "1", "transferOrigin": "2"}})"},
        {"flags keep their five low bits",
         with({"--transferFlags", "33"}),
         {},
         R"({"destinationId": "D-1", "manifestId": "M-1", "transferFlags": 1, "userData": {"transferOrigin": "2"}})"},
        {"floats widened from single precision; a zero timeout is a number",
         with({"--sendRateMax", "0.1", "--timeoutSeconds", "0"}),
         {},
         R"({"destinationId": "D-1", "manifestId": "M-1", "sendRateMax": 0.10000000149011612,
             "timeoutSeconds": 0.0, "userData": {"transferOrigin": "2"}})"},
        {"the client checks no ranges: the server judges them",
         with({"--sendRateMax=-1", "--timeoutSeconds=-3", "--overwriteMode", "0", "--minCipher", "99",
               "--priority", "0", "--fileTimeResolutionMicroseconds", "18446744073709551615"}),
         {},
         R"({"destinationId": "D-1", "manifestId": "M-1", "priority": 0, "overwriteMode": 0, "sendRateMax": -1.0,
             "minCipher": 99, "fileTimeResolutionMicroseconds": 18446744073709551615, "timeoutSeconds": -3.0,
             "userData": {"transferOrigin": "2"}})"},
        {"--transferLog false asks for no log",
         with({"--transferLog", "false"}),
         {},
         R"({"destinationId": "D-1", "manifestId": "M-1", "userData": {"transferOrigin": "2"}})"},
        {"--transferLog takes any of the library's words",
         with({"--transferLog=on"}),
         {},
         R"({"destinationId": "D-1", "manifestId": "M-1", "userData": {"transferLog": "1", "transferOrigin": "2"}})"},
        {"a user with the variable set but empty: an empty password, no prompt",
         with({"--userName", "u"}),
         {"TIDEWHEEL_TRANSFER_PASSWORD="},
         R"({"destinationId": "D-1", "manifestId": "M-1", "userName": "u", "password": "",
             "userData": {"transferOrigin": "2"}})"},
        {"a token alone: no password even with the variable set, and no prompt",
         with({"--token", "t"}),
         {"TIDEWHEEL_TRANSFER_PASSWORD=unused"},
         R"({"destinationId": "D-1", "manifestId": "M-1", "token": "t", "userData": {"transferOrigin": "2"}})"},
    };
    // The request travels as "send.createTransfer", while the command word on the command line is
    // createTransfer.
    expectRequests("send.createTransfer", kCreated, kCreatedPrinted, cases);
}

TEST(ApiUpdateTransferDefaults, OptionsBecomeTheRequestsKeysInTheirOrder) {
    // --transferFlags 40 is binary 101000, whose five low bits leave 8. updateTransferDefaults
    // takes no user, token or log options, so the password variable adds no key.
    const std::vector<RequestCase> cases{
        {"only the destination", {"updateTransferDefaults", "--destinationId", "D-1"}, {}, R"({"destinationId": "D-1"})"},
        {"every option, given in another order than the keys go; the password variable changes nothing",
         {"updateTransferDefaults", "--fileTimeResolutionMicroseconds", "5000000000", "--minCipher", "2",
          "--sendRateMax", "0.1", "--checkpointFrequencySeconds", "0", "--overwriteMode", "3", "--transferFlags",
          "40", "--priorityLane", "bulk", "--priority", "4294967295", "--destinationId", "D-1"},
         {"TIDEWHEEL_TRANSFER_PASSWORD=unused"},
         R"({"destinationId": "D-1", "priority": 4294967295, "priorityLane": "bulk", "transferFlags": 8,
             "overwriteMode": 3, "checkpointFrequencySeconds": 0, "sendRateMax": 0.10000000149011612,
             "minCipher": 2, "fileTimeResolutionMicroseconds": 5000000000})"},
    };
    // kUpdated carries no "return", so the command must print nothing at all.
    expectRequests("send.updateTransferDefaults", kUpdated, "", cases);
}

// Texts travel as they were typed, whatever JSON must escape in them; a
// refusal's message is printed escaped for the shell.
TEST(ApiCreateTransfer, TextsArriveIntactAndRefusalsPrintEscaped) {
    // Each path is sent three ways: after "=" as --destinationPath, as the separate argument of
    // --userName, and as the value of the password variable. The "=" form lets "-x" be taken as a
    // value rather than as an option.
    const std::vector<std::pair<const char*, std::string>> paths{
        {"blanks", "/in/a b  c"},
        {"double quotes", "/in/say \"hi\""},
        {"backslash", "/in/back\\slash\\"},
        {"printf escapes", "/in/%n%s%d"},
        {"a leading minus (after =)", "-x"},
        {"a line end", "/in/two\nlines"},
        {"UTF-8 composed", "/in/caf\xc3\xa9"},
        {"UTF-8 decomposed", "/in/cafe\xcc\x81"},
    };
    for (const auto& [name, path] : paths) {
        SCOPED_TRACE(name);
        // The script has one packet and no heartbeat, so the created reply answers the request at
        // once.
        ScriptedApiServer server({{kCreated}});
        const RunResult result = runDetached(
            apiArgs(server.port(), {"--no-auth", "createTransfer", "--destinationId", "D-1", "--manifestId", "M-1",
                                    "--destinationPath=" + path, "--userName", path}),
            {"TIDEWHEEL_TRANSFER_PASSWORD=" + path});
        server.join();
        EXPECT_EQ(0, result.status) << result.err;
        const std::vector<std::string> requests = server.requests();
        // This check is fatal, because requests[0] below needs exactly one recorded request.
        ASSERT_EQ(1u, requests.size());
        const Parsed request = parse(requests[0]);
        // The comparison happens after the JSON is parsed, so whatever escapes the command wrote
        // on the wire are undone first.
        EXPECT_EQ(path, request.parameters()["destinationPath"].text());
        EXPECT_EQ(path, request.parameters()["userName"].text());
        EXPECT_EQ(path, request.parameters()["password"].text());
    }

    // The message holds escaped quotes and a backslash, which the command must decode before
    // printing.
    ScriptedApiServer server(
        {{R"({"success": false, "message": "Bad \"path\" 'x' C:\\dir", "errorType": "InvalidParameter"})"}});
    const RunResult refused = runDetached(
        apiArgs(server.port(), {"--no-auth", "createTransfer", "--destinationId", "D-1", "--manifestId", "M-1"}), {});
    server.join();
    // A refusal from the server ends the command with status 8, unlike the status 1 of option
    // errors.
    EXPECT_EQ(8, refused.status);
    EXPECT_EQ("", refused.out);
    // The decoded message is printed wrapped in double quotes, with its own quotes and backslash
    // as they were before JSON escaping.
    EXPECT_EQ("createTransfer failed: \"Bad \"path\" 'x' C:\\dir\"\n", refused.err);
}

// Every one of them ends with 1 before a prompt or a connection: no
// terminal and no password variable, so a prompt would show on standard
// error, and the listener would see a connection.
TEST(ApiCreateTransfer, OptionErrorsEndTheCommandBeforeItPromptsOrConnects) {
    uint16_t port = 0;
    // The listener is bound but never accepted from, so a connection from any case waits in its
    // queue until the final poll.
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
    // These are createTransfer arguments with a user name, so a password is due. With no variable
    // and no terminal, a command that reached the password step would stop there with its own
    // error, so each expected option error must come first.
    const std::vector<std::string> create{"createTransfer", "--userName", "u", "--destinationId", "D",
                                          "--manifestId", "M"};
    auto createWith = [&](std::vector<std::string> more) {
        std::vector<std::string> args = create;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::vector<std::string> defaults{"updateTransferDefaults", "--destinationId", "D"};
    auto defaultsWith = [&](std::vector<std::string> more) {
        std::vector<std::string> args = defaults;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Worked bounds: 4294967296 is one past 2^32-1. "0x21" is refused, although 33 in decimal is
    // accepted. 1e39 exceeds the largest single-precision float, about 3.4e38. --password is not
    // an option at all, and updateTransferDefaults refuses every option that only a transfer
    // takes.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"createTransfer", "--userName", "u", "--manifestId", "M"},
         "the option '--destinationId' is required but missing"},
        {{"createTransfer", "--userName", "u", "--destinationId", "D"},
         "the option '--manifestId' is required but missing"},
        {createWith({"--priority=-1"}), "the argument ('-1') for option '--priority' is invalid"},
        {createWith({"--priority", "4294967296"}), "the argument ('4294967296') for option '--priority' is invalid"},
        {createWith({"--fileTimeResolutionMicroseconds=-1"}),
         "the argument ('-1') for option '--fileTimeResolutionMicroseconds' is invalid"},
        {createWith({"--transferFlags", "0x21"}), "the argument ('0x21') for option '--transferFlags' is invalid"},
        {createWith({"--transferLog"}), "the required argument for option '--transferLog' is missing"},
        {createWith({"--transferLog", "maybe"}), "the argument ('maybe') for option '--transferLog' is invalid"},
        {createWith({"--sendRateMax", "nan"}), "the argument ('nan') for option '--sendRateMax' is invalid"},
        {createWith({"--timeoutSeconds", "inf"}), "the argument ('inf') for option '--timeoutSeconds' is invalid"},
        {createWith({"--timeoutSeconds", "1e39"}), "the argument ('1e39') for option '--timeoutSeconds' is invalid"},
        {createWith({"--bogus", "x"}), "unrecognised option '--bogus'"},
        {createWith({"--password", "p"}), "unrecognised option '--password'"},
        {{"updateTransferDefaults", "--priority", "1"}, "the option '--destinationId' is required but missing"},
        {defaultsWith({"--transferFlags=-8"}), "the argument ('-8') for option '--transferFlags' is invalid"},
        {defaultsWith({"--sendRateMax", "-inf"}), "the argument ('-inf') for option '--sendRateMax' is invalid"},
        {defaultsWith({"--timeoutSeconds", "1"}), "unrecognised option '--timeoutSeconds'"},
        {defaultsWith({"--userName", "u"}), "unrecognised option '--userName'"},
        {defaultsWith({"--token", "t"}), "unrecognised option '--token'"},
        {defaultsWith({"--transferLog", "true"}), "unrecognised option '--transferLog'"},
    };
    for (const auto& [command, error] : cases) {
        std::vector<std::string> args{"--no-auth"};
        args.insert(args.end(), command.begin(), command.end());
        const RunResult result = runDetached(apiArgs(port, args), {});
        SCOPED_TRACE(result.err);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ("", result.out);
        // The error is looked for within standard error rather than matched exactly, since other
        // output may sit beside the report.
        EXPECT_NE(std::string::npos, result.err.find("TideWheel command error: " + error));
        // A prompt here would mean the command reached the password step before it rejected its
        // options.
        EXPECT_EQ(std::string::npos, result.err.find("Enter destination password"));
    }
    // With a zero timeout, the poll only checks whether any case left a connection waiting.
    EXPECT_FALSE(listener.poll(kz::Socket::kPollRead, 0) & kz::Socket::kPollReadable);
}

TEST(ApiCreateTransfer, HelpShowsTheCaptionAndTheOptionsInOrder) {
    const std::string destinationId =
        "A destination ID. Destination IDs are returned from createDestination, and used in other methods to refer "
        "to a specific destination.";
    const std::string priority =
        "The priority to assign to a transfer. Accepted values are between 0 and 4294967295, inclusive.";
    const std::string lane = "The priority lane to assign to a transfer.";
    const std::string flags =
        "A flag which controls whether to enable writes and reads on the destination. 1 enables reads, 2 enables "
        "writes, 3 enables both reads and writes; 4 preserve modification time; 8 don't overwrite if the "
        "destination file is newer than the source file.";
    const std::string overwrite =
        "How to handle creating files if a file with the same name already exists. 2 = only overwrite files when "
        "they're the same size, or file is zero sized; don't use temporary storage. 3 = never overwrite files. 4 = "
        "always overwrite files. 5 = always overwrite files but keep the previous version.";
    const std::string checkpoint =
        "How frequently to take a checkpoint. A checkpoint is a guarantee that files have been written to storage. "
        "If the receiver of a transfer is terminated and subsequently resumed, the transfer can safely continue from "
        "its last checkpoint. If 0 (zero), checkpoints are disabled.";
    const std::string rate = "Maximum transfer rate in kilobits/second.";
    const std::string cipher = "Minimum desired encryption type.";
    const std::string resolution =
        "Files with modification times within the given number of microseconds are considered equal.";
    using Options = std::vector<std::pair<std::string, std::string>>;
    // This builds the help as collapsed() leaves it: the caption and a colon, then " --name arg
    // text" for each option in the listed order, so option order is checked too.
    auto expected = [](const std::string& caption, const Options& options) {
        std::string text = caption + ":";
        for (const auto& [name, help] : options) text += " --" + name + " arg " + help;
        return text;
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"createTransfer",
         expected("Initiates a new transfer from a manifest, to a given destination. The returned structure provides "
                  "a 'transferId' which may be submitted to getTransfer() in order to track the status of the "
                  "transfer. Also provided is a 'processing' flag that, while True, indicates that it is still in "
                  "progress. The 'processing' flag clears to False once the transfer is completed, if it fails, or "
                  "when it is suspended.",
                  {{"destinationId", destinationId},
                   {"manifestId",
                    "A manifest ID. Manifest IDs are returned from createManifest(), and used in other methods to "
                    "refer to a specific manifest."},
                   {"destinationPath",
                    "Specifies a directory that will be created as the parent for all files in the transfer. The "
                    "manifest paths are respected, and added below this destination path."},
                   {"priority", priority},
                   {"priorityLane", lane},
                   {"transferFlags", flags},
                   {"overwriteMode", overwrite},
                   {"checkpointFrequencySeconds", checkpoint},
                   {"sendRateMax", rate},
                   {"userName", "A user name."},
                   {"token",
                    "A shared token or API token. Tokens are return from createSharedToken() or createAPIToken()."},
                   {"minCipher", cipher},
                   {"fileTimeResolutionMicroseconds", resolution},
                   {"timeoutSeconds",
                    "Fail the transfer if it's disconnected for this many seconds. 0 seconds indicates no timeout."},
                   {"transferLog",
                    "A flag wich enable the creation of individual transfer log data. The server must have enabled "
                    "the option --log-transfer-dir"}})},
        {"updateTransferDefaults",
         expected("Updates the default values for new transfers.",
                  {{"destinationId", destinationId},
                   {"priority", priority},
                   {"priorityLane", lane},
                   {"transferFlags", flags},
                   {"overwriteMode", overwrite},
                   {"checkpointFrequencySeconds", checkpoint},
                   {"sendRateMax", rate},
                   {"minCipher", cipher},
                   {"fileTimeResolutionMicroseconds", resolution}})},
    };
    for (const auto& [command, text] : cases) {
        SCOPED_TRACE(command);
        // Help needs no server, so the command runs with no host or port.
        const RunResult result = tw::e2e::run({"api", "help", command});
        EXPECT_EQ(0, result.status) << result.err;
        // Collapsing the output sets aside where the formatter wrapped lines and how far it
        // indented them.
        EXPECT_EQ(text, collapsed(result.out));
    }
}

// ---- The destination password ----

size_t count(const std::string& text, const std::string& needle) {
    size_t found = 0;
    // Each search starts just past the previous match, so matches never overlap: count("aaaa",
    // "aa") gives 2 and count("aaa", "aa") gives 1.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
    return found;
}

// Without the variable the password is asked once on the terminal, without
// echo, before the command connects; the typed text is what the request
// carries. The test serves the one request itself, only once the prompt
// has been seen, so that a connection made before the answer shows as one
// waiting on the listener.
TEST(ApiCreateTransfer, ThePasswordIsAskedOnceOnTheTerminalBeforeConnecting) {
    // The typed password holds a blank, a double quote and a backslash, so the request must carry
    // it JSON-escaped and still decode to the same text.
    const std::string typed = "typed-Pw \"9\\";
    uint16_t port = 0;
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
    std::string request;
    auto serveOne = [&] {
        // If no connection comes within the wait, request stays empty and the checks on it below
        // fail.
        if (!(listener.poll(kz::Socket::kPollRead, 20000) & kz::Socket::kPollReadable)) return;
        kz::NetAddress peer;
        kz::TCPSocket connection = listener.accept(&peer);
        connection.setRecvTimeout(30000);
        char header[10];
        if (!connection.recvAll(header, sizeof header)) return;
        // The ten-byte header ends in eight hexadecimal digits that give the payload length:
        // "0000002a" in bytes 2 to 9 means 42 bytes to read.
        std::string payload(std::stoul(std::string(header + 2, 8), nullptr, 16), '\0');
        if (!connection.recvAll(payload.data(), payload.size())) return;
        request = payload;
        // packet() frames kCreated in the same way the scripted server frames its replies.
        const std::string reply = ScriptedApiServer::packet(kCreated);
        connection.sendAll(reply.data(), reply.size());
        char end;
        // Reading one more byte blocks until the client closes or the receive timeout ends, so the
        // connection stays open while the client reads the reply.
        connection.recvAll(&end, 1); // until the client has gone
    };
    std::thread serving;
    // There is one entry for each time the prompt was seen, recording whether a connection was
    // already waiting on the listener at that moment.
    std::vector<bool> connectedAtPrompt;
    const std::string prompt = "Enter destination password for \"bob smith\": ";
    // The command runs on a new terminal with no added environment. When the prompt text appears,
    // typed is entered and the callback runs.
    const tw::e2e::PtyRun run = tw::e2e::runOnTerminal(
        apiArgs(port, {"--no-auth", "createTransfer", "--destinationId", "D-1", "--manifestId", "M-1", "--userName",
                       "bob smith"}),
        {}, prompt, typed, [&] {
            connectedAtPrompt.push_back(listener.poll(kz::Socket::kPollRead, 0) & kz::Socket::kPollReadable);
            // Serving starts only after the first prompt, so a connection made earlier would still
            // be waiting unaccepted and would be recorded as true.
            if (!serving.joinable()) serving = std::thread(serveOne);
        });
    // The thread is joinable only if the prompt was seen; otherwise no thread was started.
    if (serving.joinable()) serving.join();
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ(1u, count(run.output, prompt)) << run.output;
    // There must be exactly one prompt callback, and at that moment no connection may be waiting.
    EXPECT_EQ(std::vector<bool>{false}, connectedAtPrompt);
    // The typed text must not be echoed. Only its plain prefix is searched, so the quote and
    // backslash need no escaping here.
    EXPECT_EQ(std::string::npos, run.output.find("typed-Pw")) << run.output;
    const Parsed parsed = parse(request);
    EXPECT_EQ("bob smith", parsed.parameters()["userName"].text());
    // After JSON decoding, the password equals what was typed, quote and backslash included.
    EXPECT_EQ(typed, parsed.parameters()["password"].text());
}

// No terminal and no variable: the command stops before it connects rather
// than send an empty password.
TEST(ApiCreateTransfer, WithoutATerminalOrTheVariableTheCommandStops) {
    uint16_t port = 0;
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
    // There is a user name, no variable and, under setsid, no terminal, so the command has no way
    // to get a password.
    const RunResult result = runDetached(
        apiArgs(port, {"--no-auth", "createTransfer", "--destinationId", "D-1", "--manifestId", "M-1", "--userName",
                       "bob"}),
        {});
    EXPECT_EQ(1, result.status) << result.err;
    EXPECT_EQ("", result.out);
    EXPECT_NE(std::string::npos,
              result.err.find("TideWheel command error: Cannot read the password from the terminal; set "
                              "TIDEWHEEL_TRANSFER_PASSWORD.\n"))
        << result.err;
    // The stop must come before any connection attempt, so nothing may be waiting on the listener.
    EXPECT_FALSE(listener.poll(kz::Socket::kPollRead, 0) & kz::Socket::kPollReadable);
}

// ---- Against a real server ----

// A destination's defaults reach the transfers created to it afterwards;
// an option given to createTransfer wins over the default. The destination
// points at a port where nothing receives: only the settings matter here.
TEST(ApiCreateTransfer, ADestinationsDefaultsApplyToTheTransfersCreatedToIt) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    // On failure, the server's log is printed.
    ASSERT_TRUE(server.start()) << server.log();
    tw::test::TempDir files;
    ::chmod(files.path().c_str(), 0755);
    files.write("one.txt", "one");

    // The test's own client, logged in as the user the commands run as.
    const std::string login = "import json, twapi\n"
                              "with twapi.Client('127.0.0.1', " +
                              std::to_string(server.apiPort()) + ") as api:\n" + "    api.auth('" + kApiUser.name +
                              "', '" + kApiUser.password + "')\n";
    const std::string setup =
        login + "    d = api.call('send.createDestination', {'destinationAddress': '127.0.0.1', 'destinationPort': " +
        std::to_string(tw::test::freePort(SOCK_DGRAM)) +
        "})\n"
        "    m = api.call('send.createManifest', {'fileMappings': {'" +
        (files / "one.txt").string() +
        "': 'one.txt'}})\n"
        "    w = api.call('send.waitForManifest', {'manifestId': m['manifestId']})\n"
        "    print(d['destinationId'], m['manifestId'], w['status'])\n";
    const RunResult made = tw::e2e::python(setup);
    ASSERT_EQ(0, made.status) << made.err;
    std::istringstream words(made.out);
    std::string destinationId, manifestId, manifestStatus;
    // The line is read as three blank-separated words, in the order the script printed them.
    words >> destinationId >> manifestId >> manifestStatus;
    // The transfers below are created from this manifest, which must have reached "complete".
    ASSERT_EQ("complete", manifestStatus) << made.out;

    auto api = [&](std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        // --user goes before the command's own arguments, and loginAs adds to the run options the
        // login of that user.
        args.insert(args.begin(), {"--user", kApiUser.name});
        RunOptions options;
        options.env = env;
        return server.api(args, loginAs(kApiUser, options));
    };
    const RunResult updated =
        api({"updateTransferDefaults", "--destinationId", destinationId, "--priority", "7", "--overwriteMode", "3",
             "--checkpointFrequencySeconds", "45", "--sendRateMax", "8000", "--minCipher", "2",
             "--fileTimeResolutionMicroseconds", "2000000"});
    ASSERT_EQ(0, updated.status) << updated.err;
    // The output may be either nothing or JSON that jq accepts.
    EXPECT_TRUE(updated.out.empty() || tw::e2e::jqAccepts(updated.out)) << updated.out;

    // A remote password seen nowhere but in the request.
    const std::string remotePassword = "Remote-Pw-c34-5517";
    auto create = [&](std::vector<std::string> more) {
        std::vector<std::string> args{"createTransfer", "--destinationId", destinationId, "--manifestId",
                                      manifestId};
        args.insert(args.end(), more.begin(), more.end());
        const RunResult created = api(args, {"TIDEWHEEL_TRANSFER_PASSWORD=" + remotePassword});
        // Neither output stream may show the password the variable supplied.
        EXPECT_EQ(std::string::npos, (created.out + created.err).find(remotePassword));
        EXPECT_EQ(0, created.status) << created.err;
        EXPECT_TRUE(tw::e2e::jqAccepts(created.out, ".transferId | length > 0")) << created.out;
        // jq -r prints the id without quotes but with a line end, which is removed below.
        std::string id = tw::e2e::jq({"-r", ".transferId"}, created.out).out;
        if (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    };
    // With no options, every setting should come from the destination's defaults.
    const std::string plain = create({});
    // Only priority and rate are overridden, so the expected values are priority 3 and rate 100.0,
    // while overwrite mode 3, checkpoints 45, minCipher 2 and resolution 2000000 stay as the
    // defaults. The user name also makes the command send the variable's password.
    const std::string overridden =
        create({"--priority", "3", "--sendRateMax", "100", "--userName", kApiUser.name});

    // The server's view of both, from the test's own client.
    const RunResult transfers = tw::e2e::python(
        login + "    for t in ['" + plain + "', '" + overridden + "']:\n"
        "        r = api.call('send.getTransfer', {'transferId': t})\n"
        "        print(json.dumps({k: r[k] for k in ('priority', 'overwriteMode', 'checkpointFrequencySeconds',"
        " 'sendRateMax', 'minCipher', 'fileTimeResolutionMicroseconds', 'userData')}, sort_keys=True))\n");
    ASSERT_EQ(0, transfers.status) << transfers.err;
    // The first line is the plain transfer with every default. The second differs only in priority
    // 3 and sendRateMax 100.0. Both carry the same userData that the command adds.
    EXPECT_EQ(R"({"checkpointFrequencySeconds": 45, "fileTimeResolutionMicroseconds": 2000000, "minCipher": 2, )"
              R"("overwriteMode": 3, "priority": 7, "sendRateMax": 8000.0, "userData": {"transferOrigin": "2"}})"
              "\n"
              R"({"checkpointFrequencySeconds": 45, "fileTimeResolutionMicroseconds": 2000000, "minCipher": 2, )"
              R"("overwriteMode": 3, "priority": 3, "sendRateMax": 100.0, "userData": {"transferOrigin": "2"}})"
              "\n",
              transfers.out);

    // A manifest the server does not hold: its refusal, as the server says it.
    const RunResult unknown =
        api({"createTransfer", "--destinationId", destinationId, "--manifestId", "no-such-manifest"});
    // The refusal from the server gives status 8, as it does against the scripted server.
    EXPECT_EQ(8, unknown.status);
    EXPECT_EQ("", unknown.out);
    // The server's message is printed as received, wrapped in double quotes after the command
    // name.
    EXPECT_EQ("createTransfer failed: \"Could not access manifest 'no-such-manifest': Manifest not found.\"\n",
              unknown.err);
    // The server's own log must not record the password either.
    EXPECT_EQ(std::string::npos, server.log().find(remotePassword));
}

} // namespace
