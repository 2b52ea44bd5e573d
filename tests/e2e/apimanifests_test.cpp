// The api commands for manifests (create, get, list, files, delete, wait),
// run as the real executable.
//
// A scripted server on 127.0.0.1 shows each command's request byte for byte
// (keys, order, types, what is left out, how paths are escaped) and how the
// replies are printed; mapping and option errors must not even connect. A
// real server then shows a manifest of a small tree made, waited for, read,
// listed and deleted through the commands alone.

#include "tests/e2e/apicommandcases.h"
#include "tests/e2e/apie2e.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/FakeApiServer.h"
#include "tests/support/MotoServer.h"
#include "tests/support/ScriptedApiServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using tw::e2e::kApiUser;
using tw::e2e::loginAs;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;
using tw::test::apiRequestEnvelope;
using tw::test::ScriptedApiServer;

using tw::e2e::apiArgs;
using tw::e2e::collapsed;
using tw::e2e::ScriptedCase;

using tw::e2e::kHeartbeatPacket;
using tw::e2e::okReply;
using tw::e2e::refusedReply;

// Runs during static initialisation, so its work is done before the first test of this file
// starts.
const bool sAccounts = tw::e2e::useApiAccounts();


// A printed success must be one JSON document that jq accepts.
void expectJson(const RunResult& result) {
    // The status is checked first with stderr attached, so a failed command shows why before the
    // JSON check on stdout.
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_TRUE(tw::e2e::jqAccepts(result.out)) << result.out;
}

// One value picked out of a printed result, compactly (-c, -r for texts).
std::string pick(const std::string& filter, const std::string& printed) {
    // jq ends its output with a newline even under -r, so a picked text such as m1 comes back as
    // "m1\n"; callers keep that newline in their expected values or strip it.
    const RunResult picked = tw::e2e::jq({"-c", "-r", filter}, printed);
    // A failed jq run returns its error text with a prefix, which will not match the expected
    // values here and so shows up in the failure message.
    return picked.status == 0 ? picked.out : "jq failed: " + picked.err;
}

// Builds the exact request text the scripted server must receive for createManifest, given the
// parameters object as JSON.
std::string createManifest(const std::string& parameters) {
    return apiRequestEnvelope("send.createManifest", parameters);
}

// ---- Against a scripted server ----

void runScripted(const std::vector<ScriptedCase>& cases) { tw::e2e::runScriptedCases(cases, {"--no-auth"}); }

// runScripted passes --no-auth to runScriptedCases for every case; each case runs the command
// against a scripted server that sends the listed replies, then checks the requests it got and the
// command's stdout, stderr and exit status.
TEST(ApiManifestCommands, EachCommandSendsItsRequestAndPrintsTheReply) {
    // Other rules the cases pin: a refused reply prints "<command> failed: " and the server's
    // message in quotes, its own quotes and backslashes unescaped, to stderr and exits 8; a size
    // up to 9223372036854775807 and a symlinkOptions up to 4294967295 go out as plain JSON
    // numbers; getManifests parameters go in the order before, after, limit whatever the command
    // line's order; heartbeats before waitForManifest's reply print nothing.
    const std::string manifest = R"({"manifestId": "m1", "status": "pending"})";
    // Printed form: one space per nesting level, members on their own lines, and a final newline.
    const std::string printed = "{\n \"manifestId\": \"m1\",\n \"status\": \"pending\"\n}\n";
    // --mappings pairs are target:source and --fileMappings pairs source:target; a bare pair stays
    // a string, while one with a size or access becomes an object with flags 4, where rw gives
    // access 6 and none 0. Entries are keyed by target in byte order, e.g. "/dst" before
    // "/out/b.txt". A fileMappings directory with a trailing slash maps to ".", a file to its base
    // name, each prefixed by its sandbox name. The same target and source in both options merge
    // into one entry carrying the size of one and the access of the other.
    runScripted({
        {"createManifest: entries in path order, a bare source and an explicit entry",
         {"createManifest", "--mappings", "/out/b.txt:/in/a.txt", "/dst:/src:1024:rw"},
         {{okReply(manifest)}},
         {createManifest(R"({"mappings": {"/dst": {"src": "/src", "flags": 4, "size": 1024, "access": 6,
                                                   "mtimeus": 0},
                                          "/out/b.txt": "/in/a.txt"}})")},
         printed,
         "",
         0},
        {"createManifest: derived targets, sandbox prefixes, a symlinkOptions of 0 is sent",
         {"createManifest", "--fileMappings", "/data/dir/", "/in/r.pdf", "--symlinkOptions", "0",
          "--sourceSandboxName", "home", "--destinationSandboxName", "out"},
         {{okReply(manifest)}},
         {createManifest(R"({"mappings": {"out:.": "home:/data/dir/", "out:r.pdf": "home:/in/r.pdf"},
                             "symlinkOptions": 0})")},
         printed,
         "",
         0},
        {"createManifest: both options into one map, the pieces of both on the one entry",
         {"createManifest", "--fileMappings", "/in/a:/out/a:rw", "/in/c::/c::2", "--mappings", "/out/a:/in/a:5",
          "--symlinkOptions", "4294967295"},
         {{refusedReply(R"(No \"such\" file \\ here)")}},
         {createManifest(R"({"mappings": {"/c": {"src": "/in/c", "flags": 4, "size": 2, "access": 0, "mtimeus": 0},
                                          "/out/a": {"src": "/in/a", "flags": 4, "size": 5, "access": 6,
                                                     "mtimeus": 0}},
                             "symlinkOptions": 4294967295})")},
         "",
         "createManifest failed: \"No \"such\" file \\ here\"\n",
         8},
        {"createManifest: a size beyond 32 bits",
         {"createManifest", "--mappings", "/d:/s:9223372036854775807"},
         {{okReply()}},
         {createManifest(R"({"mappings": {"/d": {"src": "/s", "flags": 4, "size": 9223372036854775807, "access": 0,
                                                 "mtimeus": 0}}})")},
         "",
         "",
         0},
        {"getManifest",
         {"getManifest", "--manifestId", "m1"},
         {{okReply(manifest)}},
         {apiRequestEnvelope("send.getManifest", R"({"manifestId": "m1"})")},
         printed,
         "",
         0},
        {"getManifest refused",
         {"getManifest", "--manifestId", "nope"},
         {{refusedReply("Manifest not found.")}},
         {apiRequestEnvelope("send.getManifest", R"({"manifestId": "nope"})")},
         "",
         "getManifest failed: \"Manifest not found.\"\n",
         8},
        {"getManifests without options: empty parameters",
         {"getManifests"},
         {{okReply("[]")}},
         {apiRequestEnvelope("send.getManifests")},
         "[]\n",
         "",
         0},
        {"getManifests before and limit, in the request's order whatever the command line's",
         {"getManifests", "--limit", "4294967295", "--before", "m9"},
         {{okReply("[]")}},
         {apiRequestEnvelope("send.getManifests", R"({"before": "m9", "limit": 4294967295})")},
         "[]\n",
         "",
         0},
        {"getManifests all three, a limit of 0 sent",
         {"getManifests", "--limit", "0", "--after", "a", "--before", "b"},
         {{okReply("[]")}},
         {apiRequestEnvelope("send.getManifests", R"({"before": "b", "after": "a", "limit": 0})")},
         "[]\n",
         "",
         0},
        {"getManifestFiles with a 64-bit limit",
         {"getManifestFiles", "--limit", "5000000000", "--manifestId", "m1"},
         {{okReply(R"({"manifestId": "m1", "fileMappings": []})")}},
         {apiRequestEnvelope("send.getManifestFiles", R"({"manifestId": "m1", "limit": 5000000000})")},
         // Printed with the members in name order.
         "{\n \"fileMappings\": [],\n \"manifestId\": \"m1\"\n}\n",
         "",
         0},
        {"getManifestFiles without a limit",
         {"getManifestFiles", "--manifestId", "m1"},
         {{okReply()}},
         {apiRequestEnvelope("send.getManifestFiles", R"({"manifestId": "m1"})")},
         "",
         "",
         0},
        {"deleteManifest",
         {"deleteManifest", "--manifestId", "m1"},
         {{okReply()}},
         {apiRequestEnvelope("send.deleteManifest", R"({"manifestId": "m1"})")},
         "",
         "",
         0},
        {"waitForManifest: heartbeats skipped, one reply printed",
         {"waitForManifest", "--manifestId", "m1"},
         {{kHeartbeatPacket, kHeartbeatPacket, kHeartbeatPacket, okReply(R"({"manifestId": "m1", "status": "complete"})")}},
         {apiRequestEnvelope("send.waitForManifest", R"({"manifestId": "m1"})")},
         "{\n \"manifestId\": \"m1\",\n \"status\": \"complete\"\n}\n",
         "",
         0},
        {"waitForManifest refused after heartbeats",
         {"waitForManifest", "--manifestId", "m1"},
         {{kHeartbeatPacket, refusedReply("Manifest failed.")}},
         {apiRequestEnvelope("send.waitForManifest", R"({"manifestId": "m1"})")},
         "",
         "waitForManifest failed: \"Manifest failed.\"\n",
         8},
    });
}

// Paths are sent as they are: only JSON's own escapes, no normalisation, no
// splitting beyond the mapping syntax.
TEST(ApiManifestCommands, PathsArriveIntact) {
    const std::string nfc = "/caf\xC3\xA9";   // é as one code point
    const std::string nfd = "/cafe\xCC\x81";  // e and a combining accent
    // Expected keys are in byte order: nfd's 'e' (0x65) sorts before nfc's lead byte 0xC3, so nfd
    // comes first, and both sort between "/back" and "/line". In the second case "::" separates
    // the two paths, so "c:/a::/d:st" maps source "c:/a" to target "/d:st", and '=' lets a value
    // start with a dash.
    runScripted({
        {"blanks, quotes, backslash, %n, a line end, UTF-8 in both forms",
         {"createManifest", "--mappings", "/a b:/s \"q\"", "/back\\slash:/p%n%s", "/line\nend:/x", nfc + ":" + nfc,
          nfd + ":" + nfd},
         {{okReply()}},
         {createManifest(std::string(R"({"mappings": {"/a b": "/s \"q\"", "/back\\slash": "/p%n%s", )") +
                         "\"" + nfd + "\": \"" + nfd + "\", \"" + nfc + "\": \"" + nfc + "\", " +
                         R"("/line\nend": "/x"}})")},
         "",
         "",
         0},
        {"a leading dash after '='; \"::\" keeps single colons in the paths",
         {"createManifest", "--mappings=-x:/src", "--fileMappings", "c:/a::/d:st"},
         {{okReply()}},
         {createManifest(R"({"mappings": {"-x": "/src", "/d:st": "c:/a"}})")},
         "",
         "",
         0},
        {"ids with blanks and quotes",
         {"getManifests", "--before", "a \"b\"", "--after=-c"},
         {{okReply("[]")}},
         {apiRequestEnvelope("send.getManifests", R"({"before": "a \"b\"", "after": "-c"})")},
         "[]\n",
         "",
         0},
    });
}

TEST(ApiManifestCommands, ArgumentErrorsEndTheCommandBeforeItConnects) {
    // Bounds shown: a size may reach 2^63-1, but 9223372036854775808 (2^63) is refused;
    // symlinkOptions and getManifests --limit accept up to 4294967295, so 4294967296 and
    // 5000000000 fail, while getManifestFiles --limit takes 5000000000 and fails only at 2^64 or
    // below zero. "a::b::::c" fails because "::::" leaves an empty token between two separators,
    // and two fileMappings sources with one base name derive the same target f.txt.
    const std::vector<tw::e2e::OptionErrorCase> cases{
        {{"createManifest"}, "One of '--mappings' or '--fileMappings' must be specified."},
        {{"createManifest", "--symlinkOptions", "1", "--sourceSandboxName", "s"},
         "One of '--mappings' or '--fileMappings' must be specified."},
        {{"createManifest", "--mappings", "/data/report.pdf"}, "No source specified: /data/report.pdf"},
        {{"createManifest", "--mappings", "/a:/b", "--fileMappings", "a:b:"}, "Empty token in mapping"},
        {{"createManifest", "--mappings", "a::b::::c"}, "Empty token in mapping"},
        {{"createManifest", "--mappings", "/d:/s:9223372036854775808"},
         "Invalid size in mapping: 9223372036854775808"},
        {{"createManifest", "--mappings", "/d:/a", "--fileMappings", "/b:/d"}, "Duplicate target in mapping: /d"},
        {{"createManifest", "--fileMappings", "/x/f.txt", "/y/f.txt"}, "Duplicate target in mapping: f.txt"},
        {{"createManifest", "--mappings"}, "the required argument for option '--mappings' is missing"},
        {{"createManifest", "--mappings", "/a:/b", "--symlinkOptions=-1"},
         "the argument ('-1') for option '--symlinkOptions' is invalid"},
        {{"createManifest", "--mappings", "/a:/b", "--symlinkOptions", "4294967296"},
         "the argument ('4294967296') for option '--symlinkOptions' is invalid"},
        {{"createManifest", "--mappings", "/a:/b", "--manifestFlags", "1"}, "unrecognised option '--manifestFlags'"},
        {{"getManifest"}, "the option '--manifestId' is required but missing"},
        {{"getManifest", "--manifestId", "m", "--bogus"}, "unrecognised option '--bogus'"},
        {{"getManifests", "--limit", "5000000000"}, "the argument ('5000000000') for option '--limit' is invalid"},
        {{"getManifests", "--limit=-1"}, "the argument ('-1') for option '--limit' is invalid"},
        {{"getManifests", "--limit", "ten"}, "the argument ('ten') for option '--limit' is invalid"},
        {{"getManifestFiles", "--limit", "5"}, "the option '--manifestId' is required but missing"},
        {{"getManifestFiles", "--manifestId", "m", "--limit=-5000000000"},
         "the argument ('-5000000000') for option '--limit' is invalid"},
        {{"getManifestFiles", "--manifestId", "m", "--limit", "18446744073709551616"},
         "the argument ('18446744073709551616') for option '--limit' is invalid"},
        {{"deleteManifest"}, "the option '--manifestId' is required but missing"},
        {{"waitForManifest"}, "the option '--manifestId' is required but missing"},
        {{"waitForManifest", "--manifestId", "a", "--manifestId", "b"},
         "option '--manifestId' cannot be specified more than once"},
    };
    tw::e2e::expectOptionErrorsBeforeConnecting(cases, tw::e2e::ErrorMatch::Exact);
}

TEST(ApiManifestCommands, HelpShowsEachCommandsCaptionAndOptions) {
    // Shared by several expected texts: each option appears as its name, "arg", then its
    // description, led by a space so it follows the caption's colon.
    const std::string manifestId =
        " --manifestId arg A manifest ID. Manifest IDs are returned from createManifest(), and used in other methods "
        "to refer to a specific manifest.";
    const std::string limit = " --limit arg The maximum number of results to retrieve.";
    // Each expected text is the caption, a colon, then the options in the order the help lists
    // them, compared against the output after collapsed().
    const std::vector<std::pair<std::string, std::string>> cases{
        {"createManifest",
         "Creates a manifest for the provided file mapping. The file mapping is a dictionary that pairs a source path "
         "with its desired location on the destination.: --fileMappings arg (Deprecated) A list of source paths, "
         "each mapped to its target path at the destination, specified as <src>:<target> pairs with each pair "
         "separated by a colon. Example: \"/original.txt:/copy.txt\", where \"/original.txt\" is the source path and "
         "\"/copy.txt\" is the target path. Each source path may be a file or directory. Symlinks are allowed. "
         "--mappings arg A list of destination paths, each mapped to its source path, specified as <target>:<src> "
         "pairs with each pair separated by a colon. Example: \"/copy.txt:/original.txt\", where \"/original.txt\" "
         "is the source path and \"/copy.txt\" is the target path. Each source path may be a file or directory. "
         "Symlinks are allowed. --symlinkOptions arg A bitflag specifying how and whether to follow and copy links "
         "during a transfer. (1<<0) follows links and copies the referred directory/file. If 0 (zero), links are not "
         "copied nor followed. The default is to follow links and copy the referred directory/file. "
         "--sourceSandboxName arg SandboxName to be ussed with the source path. --destinationSandboxName arg "
         "SandboxName to be ussed with the destination path."},
        {"getManifest",
         "Returns a structure describing the current state of a manifest. A manifest is identified by its "
         "manifestId.:" +
             manifestId},
        {"getManifests",
         "Returns a list of structures describing the current state of all manifests.: --before arg Filters the "
         "results to include only items before this manifest ID. --after arg Filters the results to include only "
         "items after this manifest ID." +
             limit},
        {"getManifestFiles", "Returns the file mappings for a manifest.:" + manifestId + limit},
        {"deleteManifest",
         "Deletes a manifest. A manifest may be deleted at any time, even if it has been used to initiate a transfer "
         "which is currently active.:" +
             manifestId},
        {"waitForManifest",
         "Waits for the server to finish processing a manifest. This will block until the manifest is complete.:" +
             manifestId},
    };
    // No server is started: "api help <command>" alone produces the text, and SCOPED_TRACE names
    // the command in any failure.
    for (const auto& [command, expected] : cases) {
        SCOPED_TRACE(command);
        const RunResult result = tw::e2e::run({"api", "help", command});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(expected, collapsed(result.out));
    }
}

// ---- The progress line of a wait ----

TEST(ApiManifestCommands, AWaitShowsItsProgressOnlyOnATerminal) {
    // With five heartbeats at an interval of 0.6 s the wait lasts about 3 s before the final
    // reply, past the 2 s at which the progress line is due.
    const char* script =
        R"([[{"heartbeats": 5, "interval": 0.6}, {"json": {"success": true, "message": "done", "return": {"status": "complete"}}}]])";
    const std::string reply = "{\n \"status\": \"complete\"\n}\n";
    // Each progress update starts with a carriage return, rewriting the same terminal line.
    const std::string prefix = "\rwaiting for waitForManifest: ";
    // The same run with stderr on a terminal and on a pipe; only the terminal gets the progress
    // line.
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        tw::test::FakeApiServer server(script);
        ASSERT_TRUE(server.ok());
        const tw::e2e::SplitRun run = tw::e2e::runWithStderrOn(
            apiArgs(server.port(), {"--no-auth", "waitForManifest", "--manifestId", "m1"}), terminal);
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ(reply, run.out);
        // On a pipe the progress line is never written, so stderr stays empty.
        if (!terminal) {
            EXPECT_EQ("", run.err);
            continue;
        }
        // Shown once due (2 s in), then erased: the terminal ends blank.
        ASSERT_EQ(0u, run.err.find(prefix)) << run.err;
        // Worked example: if the last update reads "\rwaiting for waitForManifest: 2 s", shown is
        // the 32 characters after its '\r' up to and including " s", and the rest of stderr must
        // be '\r', 32 blanks, '\r', which overwrite it.
        const size_t last = run.err.rfind(prefix);
        const size_t shown = run.err.find(" s", last) + 2 - (last + 1);
        EXPECT_EQ("\r" + std::string(shown, ' ') + "\r", run.err.substr(last + 1 + shown)) << run.err;
        // No newline anywhere: the line is only ever rewritten in place.
        EXPECT_EQ(std::string::npos, run.err.find('\n')) << run.err;
    }
}

// ---- Against a real server ----

// A small tree: files, an empty file, an empty directory, a nested one.
boost::filesystem::path makeTree(const tw::test::TempDir& dir) {
    const boost::filesystem::path root = dir / "tree";
    boost::filesystem::create_directories(root / "sub" / "deeper");
    boost::filesystem::create_directories(root / "empty dir");
    // These contents fix the sizes the getManifest check below expects.
    dir.write("tree/a.txt", "alpha\n");
    dir.write("tree/empty", "");
    dir.write("tree/sub/b.bin", std::string(70000, 'b'));
    // A name with a blank and quotes, which must come back unchanged as a destPath in
    // getManifestFiles.
    dir.write("tree/sub/deeper/c \"q\".txt", "gamma");
    // The server reads the sources as the logged-in user.
    for (const boost::filesystem::path& path : {dir.path(), root, root / "sub", root / "sub" / "deeper",
                                                root / "empty dir"})
        ::chmod(path.c_str(), 0755);
    return root;
}

TEST(ApiManifestCommands, AManifestOfATreeIsMadeWaitedForReadListedAndDeleted) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir dir;
    const boost::filesystem::path tree = makeTree(dir);
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const RunOptions user = loginAs(kApiUser);
    // Every call runs as kApiUser: --user goes before the command's own arguments, and loginAs
    // supplies the login in the run options.
    auto api = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--user", kApiUser.name});
        return server.api(args, user);
    };

    const RunResult created = api({"createManifest", "--mappings", "/copy:" + tree.string()});
    expectJson(created);
    const std::string id = pick(".manifestId", created.out);
    ASSERT_FALSE(id.empty());
    // Drops jq's trailing newline, leaving the bare id for the later arguments.
    const std::string manifestId = id.substr(0, id.size() - 1);

    // waitForManifest blocks until processing ends, so the status read after it is final.
    const RunResult waited = api({"waitForManifest", "--manifestId", manifestId});
    expectJson(waited);
    EXPECT_EQ("complete\n", pick(".status", waited.out)) << waited.out << server.log();

    const RunResult got = api({"getManifest", "--manifestId", manifestId});
    expectJson(got);
    EXPECT_EQ("complete\n", pick(".status", got.out)) << got.out;
    // 70011 is 6 + 0 + 70000 + 5 bytes; 5 counts the four files and the empty directory.
    EXPECT_EQ("70011 5\n", pick(R"jq("\(.totalSize) \(.totalFiles)")jq", got.out)) << got.out;

    const RunResult listed = api({"getManifests"});
    expectJson(listed);
    // Only one manifest exists on this server, started for this test, so the joined list is
    // exactly its id.
    EXPECT_EQ(manifestId + "\n", pick("[.[] | .manifestId] | join(\",\")", listed.out)) << listed.out;
    // Nothing precedes the only manifest, so a limit of 1 before it returns an empty list.
    const RunResult limited = api({"getManifests", "--limit", "1", "--before", manifestId});
    expectJson(limited);
    EXPECT_EQ("0\n", pick("length", limited.out)) << limited.out;

    // The mappings are sorted inside the jq filter below, so the check does not depend on the
    // order the server returns them in.
    const RunResult files = api({"getManifestFiles", "--manifestId", manifestId});
    expectJson(files);
    EXPECT_EQ(manifestId + "\n", pick(".manifestId", files.out)) << files.out;
    // Every file, the empty one included, and the empty directory.
    EXPECT_EQ("/copy/a.txt 6 false|/copy/empty 0 false|/copy/empty dir 0 true|/copy/sub/b.bin 70000 false|"
              "/copy/sub/deeper/c \"q\".txt 5 false\n",
              pick(R"jq([.fileMappings[] | "\(.destPath) \(.fileSize) \(.isEmptyDir)"] | sort | join("|"))jq", files.out))
        << files.out;
    // A limit of 1 trims the list to one mapping; a limit above 32 bits is accepted here and
    // returns as many mappings as no limit at all.
    const RunResult one = api({"getManifestFiles", "--manifestId", manifestId, "--limit", "1"});
    expectJson(one);
    EXPECT_EQ("1\n", pick(".fileMappings | length", one.out)) << one.out;
    const RunResult many = api({"getManifestFiles", "--manifestId", manifestId, "--limit", "5000000000"});
    expectJson(many);
    EXPECT_EQ(pick(".fileMappings | length", files.out), pick(".fileMappings | length", many.out));

    const RunResult deleted = api({"deleteManifest", "--manifestId", manifestId});
    EXPECT_EQ(0, deleted.status) << deleted.err;
    // Either nothing is printed, or the output passes jqAccepts with "true".
    EXPECT_TRUE(deleted.out.empty() || tw::e2e::jqAccepts(deleted.out, "true")) << deleted.out;

    // Once deleted, the id is refused: status 8, nothing on stdout, and stderr starting with the
    // command's failure prefix, since rfind at position 0 tests a prefix.
    const RunResult gone = api({"getManifest", "--manifestId", manifestId});
    EXPECT_EQ(8, gone.status);
    EXPECT_EQ("", gone.out);
    EXPECT_EQ(0u, gone.err.rfind("getManifest failed: \"", 0)) << gone.err;
}

// A source the server cannot find is found missing while the manifest is
// processed: the wait ends with the manifest in error, and its files are
// refused.
TEST(ApiManifestCommands, AMissingSourceEndsTheWaitInError) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const RunOptions user = loginAs(kApiUser);
    auto api = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--user", kApiUser.name});
        return server.api(args, user);
    };
    // The source names an entry never created in the temporary directory.
    const RunResult created = api({"createManifest", "--mappings", "/x:" + (dir / "missing").string()});
    expectJson(created);
    std::string manifestId = pick(".manifestId", created.out);
    ASSERT_FALSE(manifestId.empty());
    // Drops jq's trailing newline.
    manifestId.pop_back();

    // The wait still succeeds as a command: the error is carried in the manifest's status, not in
    // the exit status.
    const RunResult waited = api({"waitForManifest", "--manifestId", manifestId});
    expectJson(waited);
    EXPECT_EQ("error\n", pick(".status", waited.out)) << waited.out << server.log();
    // With -r an empty errorMessage prints as a lone newline, so this rejects an empty message.
    EXPECT_NE("\n", pick(".errorMessage", waited.out)) << waited.out;

    // Files of a manifest in error are refused with exit status 8 and this exact message.
    const RunResult files = api({"getManifestFiles", "--manifestId", manifestId});
    EXPECT_EQ(8, files.status);
    EXPECT_EQ("", files.out);
    EXPECT_EQ("getManifestFiles failed: \"Manifest " + manifestId + " has not been successfully processed.\"\n",
              files.err);
}

} // namespace
