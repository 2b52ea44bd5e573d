// The api commands for the file space a server reaches for the user
// (du, ls, lsList, lsRoots, mkdir, mkFile, mv, rm), run as the real
// executable.
//
// A scripted server on 127.0.0.1 shows each command line's requests byte
// for byte (keys, order, what is always sent and what never is, the wait
// for the result or the lone acceptance with --async) and how replies and
// refusals are printed. Option errors must not even connect; the help of
// each command shows its caption and options in order. A real server then
// shows the commands changing and reading the disk as the logged-in user:
// one user confined to a File root, one without a sandbox.

#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/e2e/twoservers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = boost::filesystem;

using tw::e2e::acceptedReply;
using tw::e2e::ApiTestServer;
using tw::e2e::Json;
using tw::e2e::collapsed;
using tw::e2e::kHeartbeatPacket;
using tw::e2e::okReply;
using tw::e2e::refusedReply;
using tw::e2e::resultRequest;
using tw::e2e::statusReply;
using tw::e2e::statusRequest;
using tw::e2e::RunResult;
using tw::e2e::ScriptedCase;
using tw::test::apiRequestEnvelope;

const bool sAccounts = tw::e2e::useApiAccounts();

// A listing as the server returns it (under the request's name), and as
// the command prints it: keys sorted, one blank per level, arrays on one
// line.
const std::string kListing =
    R"({"path": "/data", "supportedHashType": ["md5", "s3"], "error": "",)"
    R"( "files": [{"name": "a b", "type": 4, "feature": 0, "size": 3, "mtime": 1700000000,)"
    R"( "mtimeus": 1700000000000000, "access": 6}]})";
const std::string kListingOut =
    "{\n"
    " \"ls\": {\n"
    "  \"error\": \"\",\n"
    "  \"files\": [{\n"
    "    \"access\": 6,\n"
    "    \"feature\": 0,\n"
    "    \"mtime\": 1700000000,\n"
    "    \"mtimeus\": 1700000000000000,\n"
    "    \"name\": \"a b\",\n"
    "    \"size\": 3,\n"
    "    \"type\": 4\n"
    "   }],\n"
    "  \"path\": \"/data\",\n"
    "  \"supportedHashType\": [\"md5\", \"s3\"]\n"
    " }\n"
    "}\n";
const std::string kAcceptedOut = "{\n \"requestId\": 9\n}\n";
const char kNoRequest[] = "No request with specified ID. The ID has expired, or has never been issued.";

TEST(ApiFileSystemCommands, ListingCommandsSendTheirRequestsAndPrintTheResult) {
    // A path that could not be listed has a listing of its own holding the
    // error; the batch still succeeds.
    const std::string batch = R"({"lsList": [)" + kListing +
                              R"(, {"path": "", "supportedHashType": [], "error": "gone", "files": []}]})";
    const std::string twoPaths = R"({"pathList": ["/a", "/b"], "statOnly": false})";
    const std::string batchOut =
        "{\n \"lsList\": [{\n   \"error\": \"\",\n   \"files\": [{\n     \"access\": 6,\n"
        "     \"feature\": 0,\n     \"mtime\": 1700000000,\n     \"mtimeus\": 1700000000000000,\n"
        "     \"name\": \"a b\",\n     \"size\": 3,\n     \"type\": 4\n    }],\n   \"path\": \"/data\",\n"
        "   \"supportedHashType\": [\"md5\", \"s3\"]\n  }, {\n   \"error\": \"gone\",\n   \"files\": [],\n"
        "   \"path\": \"\",\n   \"supportedHashType\": []\n  }]\n}\n";
    const std::vector<ScriptedCase> cases = {
        // The flag always goes out; neither the hash type nor "resultAs"
        // unless asked for (the latter never by a command).
        {"ls defaults",
         {"ls", "--path", "/data"},
         {{acceptedReply(7)}, {kHeartbeatPacket, okReply(R"({"ls": )" + kListing + "}")}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/data", "directory": false})"), resultRequest(7)},
         kListingOut, "", 0},
        {"ls of the directory itself with md5 hashes",
         {"ls", "--calculateHashType", "md5", "--directory", "--path", "/data"},
         {{acceptedReply(7)}, {okReply(R"({"ls": )" + kListing + "}")}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/data", "directory": true, "calculateHashType": "md5"})"),
          resultRequest(7)},
         kListingOut, "", 0},
        // The acceptance is printed once the server has begun the request,
        // and no result is asked for.
        {"ls --async prints the acceptance once the request has begun",
         {"ls", "--path", "/data", "--async"},
         {{acceptedReply(9)}, {statusReply("init")}, {statusReply("init")}, {statusReply("pending")}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/data", "directory": false})"), statusRequest(9),
          statusRequest(9), statusRequest(9)},
         kAcceptedOut, "", 0},
        {"ls --async whose status is refused: the refusal, not the acceptance",
         {"ls", "--path", "/data", "--async"},
         {{acceptedReply(9)}, {refusedReply(kNoRequest, "RequestNotFound")}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/data", "directory": false})"), statusRequest(9)},
         "", std::string("ls failed: \"") + kNoRequest + "\"\n", 8},
        {"ls refused at once: one failure line, no result asked for",
         {"ls", "--path", "/data"},
         {{refusedReply("Permission denied.", "PermissionDenied")}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/data", "directory": false})")},
         "", "ls failed: \"Permission denied.\"\n", 8},
        {"ls whose work failed",
         {"ls", "--path", "/nope"},
         {{acceptedReply(7)}, {refusedReply("Unable to retrieve file system listing: \\\"/nope\\\" isn't there")}},
         {apiRequestEnvelope("lsAsync", R"({"path": "/nope", "directory": false})"), resultRequest(7)},
         "", "ls failed: \"Unable to retrieve file system listing: \"/nope\" isn't there\"\n", 8},
        // Repeats add up, in command-line order; the switch's false goes out
        // although the server would assume true.
        {"lsList with two paths after one option",
         {"lsList", "--pathList", "/a", "/b"},
         {{acceptedReply(7)}, {okReply(batch)}},
         {apiRequestEnvelope("lsListAsync", twoPaths), resultRequest(7)},
         batchOut, "", 0},
        {"lsList with the option twice",
         {"lsList", "--pathList", "/a", "--pathList", "/b"},
         {{acceptedReply(7)}, {okReply(batch)}},
         {apiRequestEnvelope("lsListAsync", twoPaths), resultRequest(7)},
         batchOut, "", 0},
        {"lsList: repeats keep their order, duplicates included",
         {"lsList", "--pathList", "/b", "/a", "--statOnly", "--pathList", "/b", "--calculateHashType", "md5",
          "--async"},
         {{acceptedReply(9)}, {statusReply("complete")}},
         {apiRequestEnvelope("lsListAsync",
                             R"({"pathList": ["/b", "/a", "/b"], "statOnly": true, "calculateHashType": "md5"})"),
          statusRequest(9)},
         kAcceptedOut, "", 0},
        {"lsList refused at once",
         {"lsList", "--pathList", "/a"},
         {{refusedReply("Path cannot be an empty list.", "InvalidParameter")}},
         {apiRequestEnvelope("lsListAsync", R"({"pathList": ["/a"], "statOnly": false})")},
         "", "lsList failed: \"Path cannot be an empty list.\"\n", 8},
        {"lsRoots sends an empty parameters object",
         {"lsRoots"},
         {{acceptedReply(7)},
          {okReply(R"({"lsRoots": {"path": "", "supportedHashType": [], "error": "", "files": []}})")}},
         {apiRequestEnvelope("lsRootsAsync"), resultRequest(7)},
         "{\n \"lsRoots\": {\n  \"error\": \"\",\n  \"files\": [],\n  \"path\": \"\",\n"
         "  \"supportedHashType\": []\n }\n}\n",
         "", 0},
        {"lsRoots --async",
         {"lsRoots", "--async"},
         {{acceptedReply(9)}, {statusReply("pending")}},
         {apiRequestEnvelope("lsRootsAsync"), statusRequest(9)},
         kAcceptedOut, "", 0},
        {"du prints the total",
         {"du", "--path", "/data"},
         {{acceptedReply(18446744073709551615ull)},
          {kHeartbeatPacket, kHeartbeatPacket, okReply(R"({"du": 123456789})")}},
         {apiRequestEnvelope("duAsync", R"({"path": "/data"})"), resultRequest(18446744073709551615ull)},
         "{\n \"du\": 123456789\n}\n", "", 0},
        {"du --async",
         {"du", "--async", "--path", "/data"},
         {{acceptedReply(9)}, {statusReply("pending")}},
         {apiRequestEnvelope("duAsync", R"({"path": "/data"})"), statusRequest(9)},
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
         {apiRequestEnvelope("mkdirAsync", R"({"path": "/a"})"), resultRequest(7)},
         "", "", 0},
        {"mkdir --async",
         {"mkdir", "--path", "/a", "--async"},
         {{acceptedReply(9)}, {statusReply("init")}, {statusReply("complete")}},
         {apiRequestEnvelope("mkdirAsync", R"({"path": "/a"})"), statusRequest(9), statusRequest(9)},
         kAcceptedOut, "", 0},
        {"mkdir whose work failed",
         {"mkdir", "--path", "/a"},
         {{acceptedReply(7)}, {refusedReply("Unable to create directory: directory already exists.")}},
         {apiRequestEnvelope("mkdirAsync", R"({"path": "/a"})"), resultRequest(7)},
         "", "mkdir failed: \"Unable to create directory: directory already exists.\"\n", 8},
        {"rm: one key",
         {"rm", "--path", "/a"},
         {{acceptedReply(7)}, {kHeartbeatPacket, okReply()}},
         {apiRequestEnvelope("rmAsync", R"({"path": "/a"})"), resultRequest(7)},
         "", "", 0},
        {"rm --async",
         {"rm", "--async", "--path=" + odd},
         {{acceptedReply(9)}, {statusReply("error")}},
         {apiRequestEnvelope("rmAsync", R"({"path": ")" + oddJson + R"("})"), statusRequest(9)},
         kAcceptedOut, "", 0},
        {"rm refused at once",
         {"rm", "--path", "/a"},
         {{refusedReply("Permission denied.", "PermissionDenied")}},
         {apiRequestEnvelope("rmAsync", R"({"path": "/a"})")},
         "", "rm failed: \"Permission denied.\"\n", 8},
        {"mv: both paths, in the request's order",
         {"mv", "--newPath", "/b", "--path=" + odd},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mvAsync", R"({"path": ")" + oddJson + R"(", "newPath": "/b"})"), resultRequest(7)},
         "", "", 0},
        {"mv --async",
         {"mv", "--path", "/a", "--newPath", "/b", "--async"},
         {{acceptedReply(9)}, {statusReply("pending")}},
         {apiRequestEnvelope("mvAsync", R"({"path": "/a", "newPath": "/b"})"), statusRequest(9)},
         kAcceptedOut, "", 0},
        // Neither Boolean is sent unless given; overwriteExisting travels
        // as "modifyExisting". mkFile always waits.
        {"mkFile of size 0",
         {"mkFile", "--path", "/data/f", "--size", "0"},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mkFileAsync", R"({"path": "/data/f", "size": 0})"), resultRequest(7)},
         "", "", 0},
        {"mkFile with both Booleans",
         {"mkFile", "--overwriteExisting", "false", "--fillRandom", "true", "--size", "1048576", "--path",
          "/data/f"},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mkFileAsync",
                             R"({"path": "/data/f", "size": 1048576, "fillRandom": true, "modifyExisting": false})"),
          resultRequest(7)},
         "", "", 0},
        {"mkFile: overwrite alone, the largest size, other Boolean words",
         {"mkFile", "--path", "/data/f", "--size", "18446744073709551615", "--overwriteExisting", "yes"},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mkFileAsync",
                             R"({"path": "/data/f", "size": 18446744073709551615, "modifyExisting": true})"),
          resultRequest(7)},
         "", "", 0},
        {"mkFile: fill-random off",
         {"mkFile", "--path", "/data/f", "--size", "+5", "--fillRandom", "0"},
         {{acceptedReply(7)}, {okReply()}},
         {apiRequestEnvelope("mkFileAsync", R"({"path": "/data/f", "size": 5, "fillRandom": false})"), resultRequest(7)},
         "", "", 0},
        {"mkFile refused at once",
         {"mkFile", "--path", "/data/f", "--size", "1"},
         {{refusedReply("Not authenticated.", "NotAuthenticated")}},
         {apiRequestEnvelope("mkFileAsync", R"({"path": "/data/f", "size": 1})")},
         "", "mkFile failed: \"Not authenticated.\"\n", 8},
        {"mkFile whose work failed",
         {"mkFile", "--path", "/data/f", "--size", "1"},
         {{acceptedReply(7)}, {refusedReply("Unable to make file: file population is not supported on S3 storage")}},
         {apiRequestEnvelope("mkFileAsync", R"({"path": "/data/f", "size": 1})"), resultRequest(7)},
         "", "mkFile failed: \"Unable to make file: file population is not supported on S3 storage\"\n", 8},
    };
    tw::e2e::runScriptedCases(cases, {"--no-auth"});
}

// With a login, the request goes out only after it, on the same connection.
TEST(ApiFileSystemCommands, LoggedInTheRequestFollowsTheLogin) {
    const std::vector<ScriptedCase> cases = {
        {"mv --async after a login",
         {"--user", "twfs", "mv", "--path", "/a", "--newPath", "/b", "--async"},
         {{acceptedReply(1)}, {okReply()}, {acceptedReply(9)}, {statusReply("pending")}},
         {apiRequestEnvelope("authAsync", R"({"userName": "twfs", "password": "fs-pw"})"), resultRequest(1),
          apiRequestEnvelope("mvAsync", R"({"path": "/a", "newPath": "/b"})"), statusRequest(9)},
         kAcceptedOut, "", 0, {"TIDEWHEEL_API_PASSWORD=fs-pw"}},
        {"a refused login sends nothing else",
         {"--user", "twfs", "lsRoots"},
         {{acceptedReply(1)}, {refusedReply("Authentication failed.")}},
         {apiRequestEnvelope("authAsync", R"({"userName": "twfs", "password": "fs-pw"})"), resultRequest(1)},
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

// ---- Against a real server ----

// Compares a listing the commands printed with the disk, as Python sees it:
// the same names as os.listdir (no more, no fewer, none normalised), and
// for each entry its kind (2 directory, 4 file, plus 1 for a link), its
// size (0 for a directory), its modification second, the owner's access
// bits (the user owns everything it made) and, when asked for, the md5 of
// a file. The reply is read as bytes: a name that is not UTF-8 comes back
// as the same escaped text os.listdir gives.
const char kListingCheck[] = R"(
import hashlib, json, os, stat, sys
reply = json.loads(sys.stdin.buffer.read().decode('utf-8', 'surrogateescape'))
problems = []
def check(listing, directory, hashed=False):
    if listing['error'] != '':
        problems.append('error: ' + listing['error'])
    names = sorted(entry['name'] for entry in listing['files'])
    if names != sorted(os.listdir(directory)):
        problems.append('names %r, on disk %r' % (names, sorted(os.listdir(directory))))
    for entry in listing['files']:
        path = os.path.join(directory, entry['name'])
        if not os.path.lexists(path):
            continue
        st = os.stat(path)
        kind = (2 if stat.S_ISDIR(st.st_mode) else 4) | (1 if os.path.islink(path) else 0)
        size = 0 if stat.S_ISDIR(st.st_mode) else st.st_size
        expected = {'type': kind, 'size': size, 'mtime': int(st.st_mtime), 'mtimeus': int(st.st_mtime) * 1000000,
                    'access': (st.st_mode >> 6) & 7, 'feature': 0}
        for key, value in expected.items():
            if entry[key] != value:
                problems.append('%r %s: %r, on disk %r' % (entry['name'], key, entry[key], value))
        if hashed and kind == 4:
            with open(path, 'rb') as f:
                digest = 'md5:' + hashlib.md5(f.read()).hexdigest()
            if entry.get('hash') != digest:
                problems.append('%r hash %r, on disk %r' % (entry['name'], entry.get('hash'), digest))
def total(directory):
    return sum(os.path.getsize(os.path.join(top, name)) for top, _, files in os.walk(directory) for name in files)
)";

// A user confined to one File root, "data", in a directory it owns; the
// server runs alone (no receiving server is needed here).
class ApiFileSystemOnServer : public tw::e2e::TwoServerTest {
protected:
    void SetUp() override {
        TwoServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mA = std::make_unique<ApiTestServer>();
        ASSERT_TRUE(mA->start(stateOptionsA())) << mA->log();
        mRoot = receiveDir("root");
        ok(superuser({"setSandboxMapping", "--userName", mUser, "--sandboxRoots",
                      R"({"data": ")" + mRoot.string() + R"("})"}),
           "setSandboxMapping");
    }

    // The check's code, then the test's own lines, over the printed reply;
    // the check fails the test with every problem it found.
    void expectOnDisk(const RunResult& printed, const std::string& lines, const std::string& what) {
        ok(printed, what);
        tw::e2e::RunOptions options;
        options.input = printed.out;
        const RunResult checked = tw::e2e::python(
            std::string(kListingCheck) + lines + "\nprint('\\n'.join(problems))\nsys.exit(1 if problems else 0)\n",
            options);
        EXPECT_EQ(checked.status, 0) << what << ":\n" << checked.out << checked.err << "\nprinted:\n" << printed.out;
    }

    // As the account without a sandbox, logged in through
    // TIDEWHEEL_API_PASSWORD; kept for the secrets check.
    RunResult asPlainUser(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--user", tw::e2e::kApiUser.name};
        all.insert(all.end(), args.begin(), args.end());
        return keep(mA->api(all, tw::e2e::loginAs(tw::e2e::kApiUser)));
    }

    fs::path mRoot;
};

// A one-shot --async command reports the acceptance only for work that
// will be done: the server drops the work of a connection that has ended
// unless it has begun it. Many commands at once, beside listings that keep
// the server busy, and every change still happens: each directory made,
// then each moved, then each removed.
TEST_F(ApiFileSystemOnServer, EveryAsyncChangeHappensUnderLoad) {
    if (IsSkipped()) return;
    constexpr int kCommands = 16;
    constexpr int kListings = 4;
    for (int i = 0; i < 2000; ++i) std::ofstream((mRoot / ("f" + std::to_string(i))).string()) << i;
    const auto name = [](const char* stem, int i) { return std::string(stem) + std::to_string(i); };
    // kCommands commands built by command(i), all at once with the
    // listings, each of which must succeed; then every change must show.
    const auto atOnce = [&](const std::function<std::vector<std::string>(int)>& command, const char* what) {
        std::vector<std::vector<std::string>> all;
        for (int i = 0; i < kCommands; ++i) all.push_back(command(i));
        for (int i = 0; i < kListings; ++i) all.push_back({"ls", "--path", "data:/"});
        std::vector<RunResult> results(all.size());
        std::vector<std::thread> threads;
        tw::e2e::RunOptions options;
        options.env.push_back("TIDEWHEEL_API_PASSWORD=" + mPassword);
        for (size_t i = 0; i < all.size(); ++i) {
            std::vector<std::string> args{"--user", mUser};
            args.insert(args.end(), all[i].begin(), all[i].end());
            threads.emplace_back([&, i, args] { results[i] = mA->api(args, options); });
        }
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < results.size(); ++i) ok(keep(results[i]), what);
    };
    const auto allShow = [&](const std::function<bool(int)>& done) {
        return tw::test::waitFor(
            [&] {
                for (int i = 0; i < kCommands; ++i)
                    if (!done(i)) return false;
                return true;
            },
            30000);
    };

    atOnce([&](int i) { return std::vector<std::string>{"mkdir", "--path", "data:/" + name("made", i), "--async"}; },
           "mkdir --async");
    EXPECT_TRUE(allShow([&](int i) { return fs::is_directory(mRoot / name("made", i)); }));
    atOnce(
        [&](int i) {
            return std::vector<std::string>{"mv", "--path", "data:/" + name("made", i), "--newPath",
                                            "data:/" + name("moved", i), "--async"};
        },
        "mv --async");
    EXPECT_TRUE(allShow([&](int i) { return fs::is_directory(mRoot / name("moved", i)); }));
    atOnce([&](int i) { return std::vector<std::string>{"rm", "--path", "data:/" + name("moved", i), "--async"}; },
           "rm --async");
    EXPECT_TRUE(allShow([&](int i) {
        return !fs::exists(mRoot / name("moved", i)) && !fs::exists(mRoot / name("made", i));
    }));
    expectSecretNowhere(mPassword);
}

TEST_F(ApiFileSystemOnServer, ChangesAndListingsInsideAFileRoot) {
    if (IsSkipped()) return;
    const Json roots = ok(api({"lsRoots"}), "lsRoots");
    ASSERT_EQ(roots["lsRoots"]["files"].elements().size(), 1u) << roots.document().type();
    EXPECT_EQ((*roots["lsRoots"]["files"].elements()[0])["name"].text(), "data:/");
    EXPECT_EQ((*roots["lsRoots"]["files"].elements()[0])["type"].uintValue(), 10u);

    // A tree made through the commands, each step seen on disk, owned by
    // the user.
    ok(api({"mkdir", "--path", "data:/tree/sub/deeper"}), "mkdir");
    ASSERT_TRUE(fs::is_directory(mRoot / "tree/sub/deeper"));
    struct stat owner {};
    ASSERT_EQ(::stat((mRoot / "tree/sub/deeper").c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, mUid);
    refused(api({"mkdir", "--path", "data:/tree/sub"}), "mkdir",
            "Unable to create directory: directory already exists.");
    ok(api({"mkFile", "--path", "data:/tree/empty", "--size", "0"}), "mkFile empty");
    EXPECT_EQ(fs::file_size(mRoot / "tree/empty"), 0u);
    ok(api({"mkFile", "--path", "data:/tree/sub/random", "--size", "65536", "--fillRandom", "true"}),
       "mkFile random");
    const std::string random = tw::test::readFile(mRoot / "tree/sub/random");
    ASSERT_EQ(random.size(), 65536u);
    EXPECT_NE(random, std::string(65536, '\0'));
    // Without overwriting an existing file is left as it was, and that
    // counts as success; with it the file is made again (zeros now).
    ok(api({"mkFile", "--path", "data:/tree/sub/random", "--size", "10"}), "mkFile existing");
    ok(api({"mkFile", "--path", "data:/tree/sub/random", "--size", "10", "--overwriteExisting", "false"}),
       "mkFile existing, overwrite false");
    EXPECT_EQ(tw::test::readFile(mRoot / "tree/sub/random"), random);
    ok(api({"mkFile", "--path", "data:/tree/sub/random", "--size", "10", "--overwriteExisting", "true"}),
       "mkFile overwrite");
    EXPECT_EQ(tw::test::readFile(mRoot / "tree/sub/random"), std::string(10, '\0'));
    ok(api({"mkFile", "--path", "data:/tree/sub/deeper/more", "--size", "4097", "--fillRandom", "true",
            "--overwriteExisting", "true"}),
       "mkFile new, both Booleans");
    EXPECT_EQ(fs::file_size(mRoot / "tree/sub/deeper/more"), 4097u);

    // Listings against the disk.
    const std::string tree = "'" + (mRoot / "tree").string() + "'";
    const std::string sub = "'" + (mRoot / "tree/sub").string() + "'";
    expectOnDisk(api({"ls", "--path", "data:/tree"}), "check(reply['ls'], " + tree + ")", "ls");
    expectOnDisk(api({"ls", "--path", "data:/tree/sub", "--calculateHashType", "md5"}),
                 "check(reply['ls'], " + sub + ", hashed=True)", "ls with md5");
    // The directory itself: one entry, its own.
    const Json itself = ok(api({"ls", "--path", "data:/tree/sub", "--directory"}), "ls --directory");
    ASSERT_EQ(itself["ls"]["files"].elements().size(), 1u);
    EXPECT_EQ((*itself["ls"]["files"].elements()[0])["name"].text(), "sub");
    EXPECT_EQ((*itself["ls"]["files"].elements()[0])["type"].uintValue(), 2u);
    // A batch: a missing path does not spoil it; its own listing holds the
    // error.
    expectOnDisk(api({"lsList", "--pathList", "data:/tree", "data:/missing", "--pathList", "data:/tree/sub"}),
                 "lists = reply['lsList']\n"
                 "assert len(lists) == 3, lists\n"
                 "check(lists[0], " + tree + ")\n"
                 "check(lists[2], " + sub + ")\n"
                 "assert lists[1]['error'].startswith('Unable to retrieve file system listing: '), lists[1]\n"
                 "assert lists[1]['files'] == [], lists[1]\n",
                 "lsList");
    expectOnDisk(api({"du", "--path", "data:/tree"}),
                 "assert reply['du'] == total(" + tree + ") == 10 + 4097, reply", "du");

    // Moved and removed, with everything below.
    const auto moving = tw::e2e::treeContents(mRoot / "tree/sub");
    ok(api({"mv", "--path", "data:/tree/sub", "--newPath", "data:/tree/moved"}), "mv");
    EXPECT_FALSE(fs::exists(mRoot / "tree/sub"));
    EXPECT_EQ(tw::e2e::treeContents(mRoot / "tree/moved"), moving);
    refused(api({"mv", "--path", "data:/tree/sub", "--newPath", "data:/tree/again"}), "mv",
            "Failed to resolve path: No such file or directory: \"data:/tree/sub\" ('data:/tree/sub')");

    // With --async the acceptance is printed once the server has begun the
    // request, which it then finishes after the command has gone.
    const Json acceptedMkdir = ok(api({"mkdir", "--path", "data:/later", "--async"}), "mkdir --async");
    EXPECT_NE(acceptedMkdir.find("requestId"), nullptr);
    EXPECT_TRUE(tw::test::waitFor([&] { return fs::is_directory(mRoot / "later"); }, 30000));
    ok(api({"rm", "--path", "data:/tree"}), "rm");
    EXPECT_FALSE(fs::exists(mRoot / "tree"));
    EXPECT_TRUE(fs::exists(mRoot));
    refused(api({"rm", "--path", "data:/tree"}), "rm",
            "Failed to resolve path: No such file or directory: \"data:/tree\"");

    // Nothing outside the root: not by a path the mapping does not name,
    // not through a link that leads out.
    ASSERT_EQ(::symlink("/etc", (mRoot / "out").c_str()), 0);
    refused(api({"ls", "--path", "/etc"}), "ls", "Unable to retrieve file system listing: No such root path: ");
    refused(api({"ls", "--path", "data:/out"}), "ls",
            "Unable to retrieve file system listing: Input path data:/out is located outside of the root directory.");
    refused(api({"mkdir", "--path", "data:/out/x"}), "mkdir",
            "Unable to create directory: Input path data:/out/x is located outside of the root directory.");
    refused(api({"du", "--path", "data:/out"}), "du",
            "Unable to retrieve file system listing: Input path data:/out is located outside of the root directory.");
    EXPECT_FALSE(fs::exists("/etc/x"));

    expectSecretNowhere(mPassword);
}

// A user without a sandbox sees the whole system and acts with its own
// rights: the server does the work as that user, not as itself.
TEST_F(ApiFileSystemOnServer, AUserWithoutASandboxWorksWithItsOwnRights) {
    if (IsSkipped()) return;
    const passwd* account = ::getpwnam(tw::e2e::kApiUser.name);
    ASSERT_NE(account, nullptr);
    const fs::path home = mDir / "plain";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), account->pw_uid, account->pw_gid), 0);

    const Json roots = ok(asPlainUser({"lsRoots"}), "lsRoots");
    ASSERT_EQ(roots["lsRoots"]["files"].elements().size(), 1u);
    EXPECT_EQ((*roots["lsRoots"]["files"].elements()[0])["name"].text(), "/");

    ok(asPlainUser({"mkdir", "--path", (home / "d").string()}), "mkdir");
    ok(asPlainUser({"mkFile", "--path", (home / "d/f").string(), "--size", "300", "--fillRandom", "true"}),
       "mkFile");
    ok(asPlainUser({"mkFile", "--path", (home / "zero").string(), "--size", "1"}), "mkFile");
    struct stat made {};
    ASSERT_EQ(::stat((home / "d/f").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, account->pw_uid);
    expectOnDisk(asPlainUser({"ls", "--path", home.string(), "--calculateHashType", "md5"}),
                 "check(reply['ls'], '" + home.string() + "', hashed=True)", "ls");
    expectOnDisk(asPlainUser({"du", "--path", home.string()}),
                 "assert reply['du'] == total('" + home.string() + "') == 301, reply", "du");
    // The other user's root means nothing to this one, and this one's
    // paths nothing to the confined user.
    refused(asPlainUser({"ls", "--path", "data:/"}), "ls",
            "Unable to retrieve file system listing: Path data:/ must be absolute.");
    refused(api({"ls", "--path", home.string()}), "ls",
            "Unable to retrieve file system listing: No such root path: ");
    // A directory only root may write to.
    const fs::path closed = mDir / "closed";
    fs::create_directories(closed);
    ::chmod(closed.c_str(), 0755);
    refused(asPlainUser({"mkdir", "--path", (closed / "x").string()}), "mkdir",
            "Unable to create directory: Failed to make directory: Permission denied: \"" + (closed / "x").string() +
                "\"");
    refused(asPlainUser({"mkFile", "--path", (closed / "f").string(), "--size", "1"}), "mkFile",
            "Unable to make file: (Error code 0xd) Permission denied");
    ok(asPlainUser({"rm", "--path", (home / "d").string()}), "rm");
    EXPECT_FALSE(fs::exists(home / "d"));
    EXPECT_TRUE(fs::exists(home / "zero"));
}

// Names that a shell, a format string, a JSON writer or a Unicode
// normaliser could change go through every command intact: made as a
// directory, made as a file and moved, listed alone and in a batch, and
// removed, each step compared with the disk byte for byte. A name that is
// not UTF-8 travels as its bytes both ways (the listing is then JSON in all
// but its encoding, as the disk's name is).
TEST_F(ApiFileSystemOnServer, AwkwardNamesGoThroughEveryCommandIntact) {
    if (IsSkipped()) return;
    std::string longest;
    for (int i = 0; i < 127; ++i) longest += "\xc3\xa9";
    longest += "x";
    ASSERT_EQ(longest.size(), 255u);
    struct Name {
        const char* label;
        std::string text;
    };
    const std::vector<Name> names = {
        {"blanks", " two  blanks "},
        {"both quotes", "say \"hi\" it's"},
        {"backslashes", "back\\slash\\"},
        {"format directives", "%n%s%x%%"},
        {"leading dash", "-x"},
        {"line end and tab", "line\nend\ttab"},
        {"control character", "bell\x07"},
        {"UTF-8 composed", "caf\xc3\xa9"},
        {"UTF-8 decomposed", "cafe\xcc\x81"},
        {"255 bytes", longest},
        {"colons after the root's prefix", "a:b:"},
        {"bytes that are not UTF-8", "raw\xff\xfe\xc3"},
    };
    for (const char* dir : {"data:/esc/dirs", "data:/esc/files", "data:/esc/moved"})
        ok(api({"mkdir", "--path", dir}), dir);
    const fs::path esc = mRoot / "esc";
    std::vector<std::string> batch{"lsList", "--statOnly"};
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i].text;
        SCOPED_TRACE(names[i].label);
        ok(api({"mkdir", "--path=data:/esc/dirs/" + name}), "mkdir");
        EXPECT_TRUE(fs::is_directory(esc / "dirs" / name));
        ok(api({"mkFile", "--path=data:/esc/files/" + name, "--size", std::to_string(i + 1)}), "mkFile");
        EXPECT_TRUE(fs::is_regular_file(esc / "files" / name));
        ok(api({"mv", "--path=data:/esc/files/" + name, "--newPath=data:/esc/moved/" + name}), "mv");
        EXPECT_FALSE(fs::exists(esc / "files" / name));
        ASSERT_TRUE(fs::is_regular_file(esc / "moved" / name));
        EXPECT_EQ(fs::file_size(esc / "moved" / name), i + 1);
        batch.push_back("--pathList=data:/esc/dirs/" + name);
        batch.push_back("--pathList=data:/esc/moved/" + name);
    }
    // Every name listed as the disk has it, and nothing else.
    const std::string counted = "\nassert len(reply['ls']['files']) == " + std::to_string(names.size());
    expectOnDisk(api({"ls", "--path", "data:/esc/dirs"}),
                 "check(reply['ls'], '" + (esc / "dirs").string() + "')" + counted, "ls of the directories");
    expectOnDisk(api({"ls", "--path", "data:/esc/moved", "--calculateHashType", "md5"}),
                 "check(reply['ls'], '" + (esc / "moved").string() + "', hashed=True)" + counted, "ls of the files");
    // Each path of the batch, by position: its own entry, named as given.
    const Json listed = ok(api(batch), "lsList");
    const auto& lists = listed["lsList"].elements();
    ASSERT_EQ(lists.size(), 2 * names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].label);
        for (size_t j : {2 * i, 2 * i + 1}) {
            EXPECT_EQ((*lists[j])["error"].text(), "");
            ASSERT_EQ((*lists[j])["files"].elements().size(), 1u);
            EXPECT_EQ((*(*lists[j])["files"].elements()[0])["name"].text(), names[i].text);
        }
    }
    for (const Name& name : names) {
        SCOPED_TRACE(name.label);
        ok(api({"rm", "--path=data:/esc/dirs/" + name.text}), "rm directory");
        EXPECT_FALSE(fs::exists(esc / "dirs" / name.text));
        ok(api({"rm", "--path=data:/esc/moved/" + name.text}), "rm file");
        EXPECT_FALSE(fs::exists(esc / "moved" / name.text));
    }
    EXPECT_TRUE(fs::is_empty(esc / "dirs"));
    EXPECT_TRUE(fs::is_empty(esc / "moved"));
    // A path that is nothing but a leading dash reaches the server as a
    // path (none of this user's roots is unnamed), not as an option.
    refused(api({"ls", "--path=-x"}), "ls", "Unable to retrieve file system listing: No such root path: ");
    // The server is still answering.
    ok(api({"lsRoots"}), "lsRoots");
    expectSecretNowhere(mPassword);
}

} // namespace
