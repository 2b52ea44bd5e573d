// The api commands for the file space a server reaches for the user
// (du, ls, lsList, lsRoots, mkdir, mkFile, mv, rm), run as the real
// executable against a scripted server on 127.0.0.1: each command line's
// requests byte for byte (keys, order, what is always sent and what never
// is, the wait for the result or the lone acceptance with --async) and how
// replies and refusals are printed. Option errors must not even connect;
// the help of each command shows its caption and options in order.

#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using tw::e2e::acceptedReply;
using tw::e2e::collapsed;
using tw::e2e::kHeartbeatPacket;
using tw::e2e::okReply;
using tw::e2e::refusedReply;
using tw::e2e::RunResult;
using tw::e2e::ScriptedCase;
using tw::test::apiRequestEnvelope;

const bool sAccounts = tw::e2e::useApiAccounts();

std::string resultOf(uint64_t requestId) {
    return apiRequestEnvelope("getRequestResult", R"({"requestId": )" + std::to_string(requestId) + "}");
}

// A listing as the server returns it, and as the command prints it (keys
// sorted, one blank per level, arrays on one line).
const std::string kListing =
    R"({"path": "/data", "supportedHashType": ["md5", "s3"], "error": "",)"
    R"( "files": [{"name": "a b", "type": 4, "feature": 0, "size": 3, "mtime": 1700000000,)"
    R"( "mtimeus": 1700000000000000, "access": 420}]})";
const std::string kListingOut =
    "{\n"
    " \"error\": \"\",\n"
    " \"files\": [{\n"
    "   \"access\": 420,\n"
    "   \"feature\": 0,\n"
    "   \"mtime\": 1700000000,\n"
    "   \"mtimeus\": 1700000000000000,\n"
    "   \"name\": \"a b\",\n"
    "   \"size\": 3,\n"
    "   \"type\": 4\n"
    "  }],\n"
    " \"path\": \"/data\",\n"
    " \"supportedHashType\": [\"md5\", \"s3\"]\n"
    "}\n";
const std::string kAcceptedOut = "{\n \"requestId\": 9\n}\n";

TEST(ApiFileSystemCommands, ListingCommandsSendTheirRequestsAndPrintTheResult) {
    const std::string batch = R"([)" + kListing + R"(, {"path": "", "supportedHashType": [], "error": "gone",)"
                              R"( "files": []}])";
    const std::string twoPaths = R"({"pathList": ["/a", "/b"], "statOnly": false})";
    const std::string batchOut = "[{\n  \"error\": \"\",\n  \"files\": [{\n    \"access\": 420,\n"
                                 "    \"feature\": 0,\n    \"mtime\": 1700000000,\n"
                                 "    \"mtimeus\": 1700000000000000,\n    \"name\": \"a b\",\n"
                                 "    \"size\": 3,\n    \"type\": 4\n   }],\n  \"path\": \"/data\",\n"
                                 "  \"supportedHashType\": [\"md5\", \"s3\"]\n }, {\n  \"error\": \"gone\",\n"
                                 "  \"files\": [],\n  \"path\": \"\",\n  \"supportedHashType\": []\n }]\n";
    const std::vector<ScriptedCase> cases = {
        // The flag always goes out; neither the hash type nor "resultAs"
        // unless asked for (the latter never by a command).
        {"ls defaults",
         {"ls", "--path", "/data"},
         {{acceptedReply(7)}, {kHeartbeatPacket, okReply(kListing)}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/data", "directory": false})"), resultOf(7)},
         kListingOut, "", 0},
        {"ls of the directory itself with md5 hashes",
         {"ls", "--calculateHashType", "md5", "--directory", "--path", "/data"},
         {{acceptedReply(7)}, {okReply(kListing)}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/data", "directory": true, "calculateHashType": "md5"})"),
          resultOf(7)},
         kListingOut, "", 0},
        {"ls --async prints the acceptance and asks for nothing more",
         {"ls", "--path", "/data", "--async"},
         {{acceptedReply(9)}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/data", "directory": false})")},
         kAcceptedOut, "", 0},
        {"ls refused at once: one failure line, no result asked for",
         {"ls", "--path", "/data"},
         {{refusedReply("Permission denied.", "PermissionDenied")}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/data", "directory": false})")},
         "", "ls failed: \"Permission denied.\"\n", 8},
        {"ls whose work failed",
         {"ls", "--path", "/nope"},
         {{acceptedReply(7)}, {refusedReply("Unable to retrieve file system listing: \\\"/nope\\\" isn't there")}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/nope", "directory": false})"), resultOf(7)},
         "", "ls failed: \"Unable to retrieve file system listing: \\\"/nope\\\" isn\\'t there\"\n", 8},
        // Repeats add up, in command-line order; the switch's false goes out
        // although the server would assume true.
        {"lsList with two paths after one option",
         {"lsList", "--pathList", "/a", "/b"},
         {{acceptedReply(7)}, {okReply(batch)}},
         {apiRequestEnvelope("lsListAsync", twoPaths), resultOf(7)},
         batchOut, "", 0},
        {"lsList with the option twice",
         {"lsList", "--pathList", "/a", "--pathList", "/b"},
         {{acceptedReply(7)}, {okReply(batch)}},
         {apiRequestEnvelope("lsListAsync", twoPaths), resultOf(7)},
         batchOut, "", 0},
        {"lsList: repeats keep their order, duplicates included",
         {"lsList", "--pathList", "/b", "/a", "--statOnly", "--pathList", "/b", "--calculateHashType", "md5",
          "--async"},
         {{acceptedReply(9)}},
         {apiRequestEnvelope("lsListAsync",
                             R"({"pathList": ["/b", "/a", "/b"], "statOnly": true, "calculateHashType": "md5"})")},
         kAcceptedOut, "", 0},
        {"lsList refused at once",
         {"lsList", "--pathList", "/a"},
         {{refusedReply("Path cannot be an empty list.", "InvalidParameter")}},
         {apiRequestEnvelope("lsListAsync", R"({"pathList": ["/a"], "statOnly": false})")},
         "", "lsList failed: \"Path cannot be an empty list.\"\n", 8},
        {"lsRoots sends an empty parameters object",
         {"lsRoots"},
         {{acceptedReply(7)},
          {okReply(R"({"path": "", "supportedHashType": [], "error": "", "files": []})")}},
         {apiRequestEnvelope("lsRootsAsync"), resultOf(7)},
         "{\n \"error\": \"\",\n \"files\": [],\n \"path\": \"\",\n \"supportedHashType\": []\n}\n", "", 0},
        {"lsRoots --async",
         {"lsRoots", "--async"},
         {{acceptedReply(9)}},
         {apiRequestEnvelope("lsRootsAsync")},
         kAcceptedOut, "", 0},
        // The total is a bare number: still one JSON document.
        {"du prints the total",
         {"du", "--path", "/data"},
         {{acceptedReply(18446744073709551615ull)}, {kHeartbeatPacket, kHeartbeatPacket, okReply("123456789")}},
         {apiRequestEnvelope("duAsync", R"({"path": "/data"})"), resultOf(18446744073709551615ull)},
         "123456789\n", "", 0},
        {"du --async",
         {"du", "--async", "--path", "/data"},
         {{acceptedReply(9)}},
         {apiRequestEnvelope("duAsync", R"({"path": "/data"})")},
         kAcceptedOut, "", 0},
        {"du refused at once",
         {"du", "--path", "/data"},
         {{refusedReply("Not authenticated.", "NotAuthenticated")}},
         {apiRequestEnvelope("duAsync", R"({"path": "/data"})")},
         "", "du failed: \"Not authenticated.\"\n", 8},
    };
    tw::e2e::runScriptedCases(cases, {"--no-auth"});
}

TEST(ApiFileSystemCommands, ChangeCommandsSendTheirRequestsAndWait) {
    // Every character a shell or a format string cares about goes out as
    // typed, a leading dash too (written with "=").
    const std::string odd = "-x \"d\" 'q' \\ %n %s\nline";
    const std::string oddJson = R"(-x \"d\" 'q' \\ %n %s\nline)";
    const std::vector<ScriptedCase> cases = {
        {"mkdir: one key",
         {"mkdir", "--path", "/a"},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mkdirAsync", R"({"path": "/a"})"), resultOf(7)},
         "", "", 0},
        {"mkdir --async",
         {"mkdir", "--path", "/a", "--async"},
         {{acceptedReply(9)}},
         {apiRequestEnvelope("mkdirAsync", R"({"path": "/a"})")},
         kAcceptedOut, "", 0},
        {"mkdir whose work failed",
         {"mkdir", "--path", "/a"},
         {{acceptedReply(7)}, {refusedReply("Unable to create directory: directory already exists.")}},
         {apiRequestEnvelope("mkdirAsync", R"({"path": "/a"})"), resultOf(7)},
         "", "mkdir failed: \"Unable to create directory: directory already exists.\"\n", 8},
        {"rm: one key",
         {"rm", "--path", "/a"},
         {{acceptedReply(7)}, {kHeartbeatPacket, okReply()}},
         {apiRequestEnvelope("rmAsync", R"({"path": "/a"})"), resultOf(7)},
         "", "", 0},
        {"rm --async",
         {"rm", "--async", "--path=" + odd},
         {{acceptedReply(9)}},
         {apiRequestEnvelope("rmAsync", R"({"path": ")" + oddJson + R"("})")},
         kAcceptedOut, "", 0},
        {"rm refused at once",
         {"rm", "--path", "/a"},
         {{refusedReply("Permission denied.", "PermissionDenied")}},
         {apiRequestEnvelope("rmAsync", R"({"path": "/a"})")},
         "", "rm failed: \"Permission denied.\"\n", 8},
        {"mv: both paths, in the request's order",
         {"mv", "--newPath", "/b", "--path=" + odd},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mvAsync", R"({"path": ")" + oddJson + R"(", "newPath": "/b"})"), resultOf(7)},
         "", "", 0},
        {"mv --async",
         {"mv", "--path", "/a", "--newPath", "/b", "--async"},
         {{acceptedReply(9)}},
         {apiRequestEnvelope("mvAsync", R"({"path": "/a", "newPath": "/b"})")},
         kAcceptedOut, "", 0},
        // Neither Boolean is sent unless given; overwriteExisting travels
        // as "modifyExisting". mkFile always waits.
        {"mkFile of size 0",
         {"mkFile", "--path", "/data/f", "--size", "0"},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mkFileAsync", R"({"path": "/data/f", "size": 0})"), resultOf(7)},
         "", "", 0},
        {"mkFile with both Booleans",
         {"mkFile", "--overwriteExisting", "false", "--fillRandom", "true", "--size", "1048576", "--path",
          "/data/f"},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mkFileAsync",
                             R"({"path": "/data/f", "size": 1048576, "fillRandom": true, "modifyExisting": false})"),
          resultOf(7)},
         "", "", 0},
        {"mkFile: overwrite alone, the largest size, other Boolean words",
         {"mkFile", "--path", "/data/f", "--size", "18446744073709551615", "--overwriteExisting", "yes"},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mkFileAsync",
                             R"({"path": "/data/f", "size": 18446744073709551615, "modifyExisting": true})"),
          resultOf(7)},
         "", "", 0},
        {"mkFile: fill-random off",
         {"mkFile", "--path", "/data/f", "--size", "+5", "--fillRandom", "0"},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mkFileAsync", R"({"path": "/data/f", "size": 5, "fillRandom": false})"), resultOf(7)},
         "", "", 0},
        {"mkFile refused at once",
         {"mkFile", "--path", "/data/f", "--size", "1"},
         {{refusedReply("Not authenticated.", "NotAuthenticated")}},
         {apiRequestEnvelope("mkFileAsync", R"({"path": "/data/f", "size": 1})")},
         "", "mkFile failed: \"Not authenticated.\"\n", 8},
        {"mkFile whose work failed",
         {"mkFile", "--path", "/data/f", "--size", "1"},
         {{acceptedReply(7)}, {refusedReply("Unable to make file: file population is not supported on S3 storage")}},
         {apiRequestEnvelope("mkFileAsync", R"({"path": "/data/f", "size": 1})"), resultOf(7)},
         "", "mkFile failed: \"Unable to make file: file population is not supported on S3 storage\"\n", 8},
    };
    tw::e2e::runScriptedCases(cases, {"--no-auth"});
}

// With a login, the request goes out only after it, on the same connection.
TEST(ApiFileSystemCommands, LoggedInTheRequestFollowsTheLogin) {
    const std::vector<ScriptedCase> cases = {
        {"mv --async after a login",
         {"--user", "twfs", "mv", "--path", "/a", "--newPath", "/b", "--async"},
         {{acceptedReply(1)}, {okReply()}, {acceptedReply(9)}},
         {apiRequestEnvelope("authAsync", R"({"userName": "twfs", "password": "fs-pw"})"), resultOf(1),
          apiRequestEnvelope("mvAsync", R"({"path": "/a", "newPath": "/b"})")},
         kAcceptedOut, "", 0, {"TIDEWHEEL_API_PASSWORD=fs-pw"}},
        {"a refused login sends nothing else",
         {"--user", "twfs", "lsRoots"},
         {{acceptedReply(1)}, {refusedReply("Authentication failed.")}},
         {apiRequestEnvelope("authAsync", R"({"userName": "twfs", "password": "fs-pw"})"), resultOf(1)},
         "", "lsRoots failed: \"Authentication failed.\"\n", 8, {"TIDEWHEEL_API_PASSWORD=fs-pw"}},
    };
    tw::e2e::runScriptedCases(cases, {});
}

TEST(ApiFileSystemCommands, BadOptionsSendNothing) {
    const std::string badWord = "Valid choices are 'on|off', 'yes|no', '1|0' and 'true|false'";
    const std::vector<tw::e2e::OptionErrorCase> cases = {
        {{"du"}, "the option '--path' is required but missing"},
        {{"du", "--path", "/d", "--directory"}, "unrecognised option '--directory'"},
        {{"du", "--path", "/d", "--async", "--async"}, "option '--async' cannot be specified more than once"},
        {{"ls", "--directory"}, "the option '--path' is required but missing"},
        {{"ls", "--path"}, "the required argument for option '--path' is missing"},
        {{"ls", "--path", "/a", "--path", "/b"}, "option '--path' cannot be specified more than once"},
        {{"ls", "--path", "/a", "--directory", "--directory"},
         "option '--directory' cannot be specified more than once"},
        {{"ls", "--path", "/a", "--directory=true"}, "option '--directory' does not take any arguments"},
        {{"ls", "--path", "/a", "--calculateHashType"},
         "the required argument for option '--calculateHashType' is missing"},
        {{"ls", "--path", "/a", "--calculateHashType", "md5", "--calculateHashType", "s3"},
         "option '--calculateHashType' cannot be specified more than once"},
        {{"ls", "--path", "/a", "--statOnly"}, "unrecognised option '--statOnly'"},
        {{"lsList"}, "the option '--pathList' is required but missing"},
        {{"lsList", "--statOnly"}, "the option '--pathList' is required but missing"},
        {{"lsList", "--pathList"}, "the required argument for option '--pathList' is missing"},
        {{"lsList", "--pathList", "/a", "--statOnly", "--statOnly"},
         "option '--statOnly' cannot be specified more than once"},
        {{"lsList", "--pathList", "/a", "--directory"}, "unrecognised option '--directory'"},
        {{"lsRoots", "--path", "/"}, "unrecognised option '--path'"},
        {{"lsRoots", "--async", "--async"}, "option '--async' cannot be specified more than once"},
        {{"mkdir"}, "the option '--path' is required but missing"},
        {{"mkdir", "--path", "/a", "--parents"}, "unrecognised option '--parents'"},
        {{"mkFile", "--size", "1"}, "the option '--path' is required but missing"},
        {{"mkFile", "--path", "/f"}, "the option '--size' is required but missing"},
        {{"mkFile", "--path", "/f", "--size", "10", "--async"}, "unrecognised option '--async'"},
        {{"mkFile", "--path", "/f", "--size=-1"}, "the argument ('-1') for option '--size' is invalid"},
        {{"mkFile", "--path", "/f", "--size", "-1"}, "the argument ('-1') for option '--size' is invalid"},
        {{"mkFile", "--path", "/f", "--size", "18446744073709551616"},
         "the argument ('18446744073709551616') for option '--size' is invalid"},
        {{"mkFile", "--path", "/f", "--size", "1.5"}, "the argument ('1.5') for option '--size' is invalid"},
        {{"mkFile", "--path", "/f", "--size", "ten"}, "the argument ('ten') for option '--size' is invalid"},
        {{"mkFile", "--path", "/f", "--size", "1", "--size", "2"},
         "option '--size' cannot be specified more than once"},
        {{"mkFile", "--path", "/f", "--size", "1", "--fillRandom"},
         "the required argument for option '--fillRandom' is missing"},
        {{"mkFile", "--path", "/f", "--size", "1", "--fillRandom", "maybe"},
         "the argument ('maybe') for option '--fillRandom' is invalid. " + badWord},
        {{"mkFile", "--path", "/f", "--size", "1", "--overwriteExisting", "2"},
         "the argument ('2') for option '--overwriteExisting' is invalid. " + badWord},
        {{"mkFile", "--path", "/f", "--size", "1", "--overwriteExisting"},
         "the required argument for option '--overwriteExisting' is missing"},
        {{"mv", "--path", "/a"}, "the option '--newPath' is required but missing"},
        {{"mv", "--newPath", "/b"}, "the option '--path' is required but missing"},
        {{"mv", "--path", "/a", "--newPath", "/b", "--newPath", "/c"},
         "option '--newPath' cannot be specified more than once"},
        {{"rm"}, "the option '--path' is required but missing"},
        {{"rm", "--path", "/a", "--recursive"}, "unrecognised option '--recursive'"},
    };
    tw::e2e::expectOptionErrorsBeforeConnecting(cases, tw::e2e::ErrorMatch::Exact);
}

TEST(ApiFileSystemCommands, HelpShowsEachCommandsCaptionAndOptions) {
    const std::string async =
        " --async A switch that enables asynchronous mode. If enabled, a command will return a RequestId. Use "
        "getRequestStatus() and getRequestResult() to monitor the status of a request.";
    const std::string listPath = " --path arg The remote path to list on the connected server.";
    const std::string hash = " --calculateHashType arg A string specifying the file hash method to be used in listing.";
    const std::string directoryHelp = " List directories themselves, not their contents.";
    const std::string listing = "Returns a list of remote files, as visible to the connected server.:";
    const std::string createPath = " --path arg The remote path to create on the connected server.";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"du", "Returns the disk usage, in bytes, of a remote path, as visible to the connected server.:" + listPath +
                   async},
        {"ls", listing + listPath + " --directory" + directoryHelp + hash + async},
        {"lsList",
         "Returns a list of file stats listings, as visible to the connected server (as a batch version of \"ls\").: "
         "--pathList arg A list of multiple remote pathes to list on the connected server. --statOnly" +
             directoryHelp + hash + async},
        {"lsRoots", listing + async},
        {"mkdir", "Submits a request to create a new directory on the server.:" + createPath + async},
        {"mkFile",
         "Submits a request to create a file of a given size on the server.:" + createPath +
             " --size arg The size, in bytes, of a source file in filesystem or in a manifest or transfer. "
             "--fillRandom arg Fill the file content with random data. --overwriteExisting arg If set, replace any "
             "existing file with the same name, otherwise return success."},
        {"mv",
         "Submits a request to move or rename a path on the server.: --path arg The remote path to move or rename on "
         "the connected server. --newPath arg The new name for the path." +
             async},
        {"rm",
         "Submits a request to remove a path, with everything below it, on the server.: --path arg The remote path "
         "to remove on the connected server." +
             async},
    };
    for (const auto& [command, expected] : cases) {
        SCOPED_TRACE(command);
        const RunResult result = tw::e2e::run({"api", "help", command});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("", result.err);
        EXPECT_EQ(expected, collapsed(result.out));
    }
}

} // namespace
