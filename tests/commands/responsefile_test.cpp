// Response files of the server command: how the file is found, read and
// split, and how its options merge with the command line's.
#include "commands/apiservercommand.h"
#include "commands/commandlineerror.h"
#include "commands/responsefile.h"
#include "tests/commands/commandargv.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

using Argv = tw::test::ServerArgv;

// Writes the response file, then parses the command line with "@file"
// replaced by "@" + its path.
std::vector<std::string> parseWith(APIServerCommand& cmd, const tw::test::TempDir& dir, const std::string& content,
                                   std::vector<std::string> args) {
    // Writes the response file into the temporary directory. "@file" becomes "@" plus the path,
    // and "FILE" becomes the bare path for the --response-file spelling.
    const std::string path = dir.write("args.rsp", content).string();
    for (std::string& arg : args) {
        if (arg == "@file") arg = "@" + path;
        if (arg == "FILE") arg = path;
    }
    // Argv prepends the program and command names and keeps the strings alive while parse reads
    // the pointers.
    Argv argv(args);
    // parse returns the tokens read from the response file, or an empty list when there are none.
    return cmd.parse(argv.argc(), argv.argv());
}

} // namespace

TEST(ResponseFile, AtTokenNamesTheFile) {
    // A leading '@' becomes the pair ("response-file", rest of the token). Any other token gives
    // an empty pair so ordinary parsing handles it, and "@" alone gives an empty file name.
    EXPECT_EQ(at_option_parser("@/a b"), std::make_pair(std::string("response-file"), std::string("/a b")));
    EXPECT_EQ(at_option_parser("@").first, "response-file");
    EXPECT_EQ(at_option_parser("--log"), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(at_option_parser("x@y"), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(at_option_parser(""), std::make_pair(std::string(), std::string()));
}

TEST(ResponseFile, FileIsSplitAndMerged) {
    using C = const APIServerCommand&;
    const struct {
        const char* what;
        std::string content;
        std::vector<std::string> args;
        std::vector<std::string> tokens;
        // Receives the parsed command so each case can inspect the fields it set.
        std::function<void(C)> check;
    } cases[] = {
        {"double quotes keep a blank in a path",
         "--log \"/var/my logs/x.log\"\n",
         {"@file"},
         {"--log", "/var/my logs/x.log"},
         [](C c) { EXPECT_EQ(c.mLog, "/var/my logs/x.log"); }},
        {"a backslash does not escape a blank or a quote",
         "--name 'a b\"c  --sandbox-dir x\\y\\\"z \"",
         {"@file"},
         {"--name", "a bc", "--sandbox-dir", "x\\y\\z "},
         [](C c) {
             EXPECT_EQ(c.mApiParams.serverName, "a bc");
             EXPECT_EQ(c.mSandboxDir, "x\\y\\z ");
         }},
        {"quotes join with their neighbours; empty quotes and separator runs give no token",
         "--name a'b c'd \"\" '' \t\t --log=/l",
         {"@file"},
         {"--name", "ab cd", "--log=/l"},
         [](C c) {
             EXPECT_EQ(c.mApiParams.serverName, "ab cd");
             EXPECT_EQ(c.mLog, "/l");
         }},
        {"a quote never closed runs to the end", "--name \"a b", {"@file"}, {"--name", "a b"},
         [](C c) { EXPECT_EQ(c.mApiParams.serverName, "a b"); }},
        {"CRLF line ends", "--api-port 9000\r\n--name srv\r\n--recv-port\r\n1\r\n2\r\n", {"@file"},
         {"--api-port", "9000", "--name", "srv", "--recv-port", "1", "2"},
         [](C c) {
             EXPECT_EQ(c.mApiParams.apiPort, 9000);
             EXPECT_EQ(c.mApiParams.serverName, "srv");
             EXPECT_EQ(c.mRecvParams.recvPorts, (std::vector<uint16_t>{1, 2}));
         }},
        {"a byte-order mark is dropped", "\xEF\xBB\xBF--api-port 9000", {"@file"}, {"--api-port", "9000"},
         [](C c) { EXPECT_EQ(c.mApiParams.apiPort, 9000); }},
        {"a file of only the mark gives no tokens", "\xEF\xBB\xBF", {"@file", "--api-port", "7000"}, {},
         [](C c) { EXPECT_EQ(c.mApiParams.apiPort, 7000); }},
        {"an empty file: the command line and the defaults apply", "", {"--name", "n", "@file"}, {},
         [](C c) {
             EXPECT_EQ(c.mApiParams.serverName, "n");
             // With nothing given for the API port, it keeps its default of 8886.
             EXPECT_EQ(c.mApiParams.apiPort, 8886);
         }},
        {"the file wins over the command line; what only the command line gives stays",
         "--api-port 9000 --api-allow-remote-control",
         {"--api-port", "8000", "--api-host", "127.0.0.5", "@file"},
         {"--api-port", "9000", "--api-allow-remote-control"},
         [](C c) {
             EXPECT_EQ(c.mApiParams.apiPort, 9000);
             EXPECT_EQ(c.mApiParams.apiHost, "127.0.0.5");
             EXPECT_TRUE(c.mApiParams.allowRemoteControl);
             // The stored option values reflect the file's value too, not only the parsed fields.
             EXPECT_EQ(c.mValues["api-port"].as<uint16_t>(), 9000);
         }},
        {"a list in the file replaces the command line's list",
         "--superuser x --recv-port 9100",
         {"--superuser", "a", "b", "--recv-port", "9000", "9001", "@file"},
         {"--superuser", "x", "--recv-port", "9100"},
         [](C c) {
             // The file's list replaces the command line's list rather than adding to it: a and b
             // are gone.
             EXPECT_EQ(c.mSuperusers, std::vector<std::string>{"x"});
             EXPECT_EQ(c.mRecvParams.recvPorts, std::vector<uint16_t>{9100});
         }},
        {"the option spelling names the file too", "--api-port 9000", {"--response-file", "FILE"},
         {"--api-port", "9000"}, [](C c) { EXPECT_EQ(c.mApiParams.apiPort, 9000); }},
        {"response-file inside the file is stored, not read",
         "--response-file /nonexistent/other --name n",
         {"@file"},
         {"--response-file", "/nonexistent/other", "--name", "n"},
         [](C c) {
             EXPECT_EQ(c.mApiParams.serverName, "n");
             // The file's --response-file value is only stored; the nonexistent path is never
             // opened.
             EXPECT_EQ(c.mValues["response-file"].as<std::string>(), "/nonexistent/other");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tw::test::TempDir dir;
        APIServerCommand cmd;
        std::vector<std::string> tokens;
        // ASSERT_NO_THROW stops this case before its checks if parsing fails.
        ASSERT_NO_THROW(tokens = parseWith(cmd, dir, c.content, c.args));
        EXPECT_EQ(tokens, c.tokens);
        c.check(cmd);
    }
}

// Problems inside the file surface as program_options errors, not as CommandLineError.
TEST(ResponseFile, ErrorsInsideTheFileAreOptionErrors) {
    const struct {
        std::string content;
        const char* messagePart;
    } cases[] = {
        // "@" is only recognised on the command line: inside, a stray token.
        {"--api-port 1 @/nonexistent/other", "too many positional options"},
        {"stray", "too many positional options"},
        {"--bogus 1", "unrecognised option '--bogus'"},
        {"--api-port 1 --api-port 2", "'--api-port' cannot be specified more than once"},
        {"--api-port 70000", "'--api-port' is invalid"},
        {"--persistent-destinations", "is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        tw::test::TempDir dir;
        APIServerCommand cmd;
        try {
            parseWith(cmd, dir, c.content, {"@file"});
            ADD_FAILURE() << "accepted";
        } catch (const po::error& e) {
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
        }
    }
}

TEST(ResponseFile, FilesThatCannotBeOpenedOrRead) {
    tw::test::TempDir dir;
    const std::string missing = (dir / "missing.rsp").string();
    const std::string directory = dir.path().string();
    const struct {
        std::vector<std::string> args;
        std::string message;
        int status;
    } cases[] = {
        {{"@" + missing}, "Failed to open response file " + missing, 4},
        {{"--response-file=" + missing}, "Failed to open response file " + missing, 4},
        // "@" alone names a file with an empty name.
        {{"@"}, "Failed to open response file ", 4},
        // A directory opens but cannot be read.
        {{"@" + directory}, "Failed to read response file " + directory, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        APIServerCommand cmd;
        Argv argv(c.args);
        try {
            cmd.parse(argv.argc(), argv.argv());
            ADD_FAILURE() << "accepted";
        } catch (const CommandLineError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.status(), c.status);
        }
    }
}

TEST(ResponseFile, ReadsWhatTheSizePromises) {
    // A file bigger than one read: every token arrives, none split.
    std::string content = "--superuser";
    std::vector<std::string> expected;
    // Builds "--superuser user0 user1 …" until the content reaches 200000 characters, recording
    // each user name in expected.
    for (int i = 0; content.size() < 200000; ++i) {
        expected.push_back("user" + std::to_string(i));
        content += " " + expected.back();
    }
    tw::test::TempDir dir;
    APIServerCommand big;
    ASSERT_NO_THROW(parseWith(big, dir, content, {"@file"}));
    EXPECT_EQ(big.mSuperusers, expected);

    // A device of size 0 is not read (it would never end).
    APIServerCommand device;
    Argv argv({"@/dev/zero", "--api-port", "7000"});
    // No tokens come from the file, yet the command-line option after it is still applied.
    EXPECT_TRUE(device.parse(argv.argc(), argv.argv()).empty());
    EXPECT_EQ(device.mApiParams.apiPort, 7000);
}
