// The executable's entry: mode words, version and usage texts, errors on
// standard error and the exit statuses.
#include "tests/e2e/e2esupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using tw::e2e::run;
using tw::e2e::RunResult;

// Every usage text begins with this line, so the tests recognise the usage by this prefix.
const std::string kUsageStart = "tidewheel --version -- print version information\n\n";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(Entry, ModeWordsVersionAndHelp) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        bool usage;       // stdout is the usage
        bool version;     // stdout is the version text
        std::string err;  // stderr exactly
    };
    // No argument exits 255 with the usage and an empty stderr; an unknown or wrongly cased mode
    // word exits 1 with the error plus a blank line and then the usage; the version and help flags
    // match without regard to case and exit 0, and a help flag wins over the words after it.
    const Case cases[] = {
        {"no argument", {}, 255, true, false, ""},
        {"mode words are compared exactly", {"SERVER"}, 1, true, false,
         "TideWheel command error: SERVER is not a valid command.\n\n"},
        {"unknown word", {"relay"}, 1, true, false, "TideWheel command error: relay is not a valid command.\n\n"},
        {"--version", {"--version"}, 0, false, true, ""},
        {"--VERSION without regard to case", {"--VERSION"}, 0, false, true, ""},
        {"-h", {"-h"}, 0, true, false, ""},
        {"-H without regard to case", {"-H"}, 0, true, false, ""},
        {"--help", {"--help"}, 0, true, false, ""},
        {"--Help, later arguments ignored", {"--Help", "server"}, 0, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Default options: the build's executable, empty input, a 60-second limit.
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        if (c.usage) {
            EXPECT_TRUE(startsWith(result.out, kUsageStart)) << result.out;
        }
        if (c.version) {
            // The version line ends with a space before its newline, and that space is checked as
            // well.
            EXPECT_TRUE(startsWith(result.out, "TideWheel version: 2.9.5 \n")) << result.out;
        }
    }
}

TEST(Entry, VersionText) {
    const RunResult result = run({"--version"});
    ASSERT_EQ(result.status, 0);
    // regex_match must cover the whole output, so no extra line may follow; only the build date
    // varies, as a three-letter month, a space-padded day, a four-digit year and a time.
    const std::regex expected("TideWheel version: 2\\.9\\.5 \n"
                              "\n"
                              "Build Info:\n"
                              "        API version:   42\n"
                              "        Revision:      119566\n"
                              "        Configuration: Release\n"
                              "        Architecture:  x86_64-redhat-linux \\(el9\\.3\\)\n"
                              "        Date:          [A-Z][a-z]{2} [ 0-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n");
    EXPECT_TRUE(std::regex_match(result.out, expected)) << result.out;
}

TEST(Entry, UsageListsTheThreeModes) {
    const RunResult result = run({"--help"});
    ASSERT_EQ(result.status, 0);
    const std::string& out = result.out;
    const size_t server = out.find("tidewheel server [options] -- start server:\n");
    const size_t relay = out.find("tidewheel relay_server [options] -- start relay server:\n");
    const size_t api = out.find("tidewheel api help [cmd] -- print help\ntidewheel api cmd [options] -- execute API command:\n");
    ASSERT_NE(server, std::string::npos) << out;
    ASSERT_NE(relay, std::string::npos) << out;
    ASSERT_NE(api, std::string::npos) << out;
    EXPECT_LT(server, relay);
    EXPECT_LT(relay, api);
    // Equal to the prefix length only if the server section starts immediately after the first
    // usage line.
    EXPECT_EQ(server, kUsageStart.size());

    // The api mode's global options: defaults shown except the login name,
    // switches without a value placeholder.
    const std::string apiPart = out.substr(api);
    for (const std::regex& line :
         {std::regex("\n  --host arg \\(=localhost\\) +Address of TideWheel server to control\n"),
          std::regex("\n  --api-control-port arg \\(=8886\\) +Default API port\n"),
          std::regex("\n  --user arg +User name for API authentication"),
          std::regex("\n  --authToken arg +Token for API authentication"),
          std::regex("\n  --authTokenSession arg +Token session for sharing transfers"),
          std::regex("\n  --superuser +Run the API command as a superuser\\.\n"),
          std::regex("\n  --wrangler +Run the API command as a wrangler\\.\n"),
          std::regex("\n  --no-auth +Skip API authentication\\. If used, the 'user', 'authToken', "),
          std::regex("\n  --api-trusted-cert arg +PEM file of certificates")}) {
        EXPECT_TRUE(std::regex_search(apiPart, line)) << apiPart;
    }
    // The hidden server options never show.
    EXPECT_FALSE(contains(out, "debug-network-probe-address")) << out;
}

// The usage of the server part comes from the server's option descriptions.
TEST(Entry, UsageShowsServerOptionsAsTheParserKnowsThem) {
    const RunResult result = run({"--help"});
    ASSERT_EQ(result.status, 0);
    const size_t server = result.out.find("tidewheel server [options] -- start server:\n");
    const size_t relay = result.out.find("tidewheel relay_server [options]");
    ASSERT_NE(server, std::string::npos);
    ASSERT_NE(relay, std::string::npos);
    // The length relay - server is meaningful only because both headers were asserted present; the
    // section ends at the relay header.
    const std::string serverPart = result.out.substr(server, relay - server);
    // The default is printed with a space inside the parentheses, and it is matched literally.
    EXPECT_TRUE(contains(serverPart, "--recv-port arg (=8886 )")) << serverPart;
    EXPECT_TRUE(std::regex_search(serverPart, std::regex("\n  --disable-telemetry +[A-Z]"))) << serverPart;
    // Hidden: the debugging options, inherited sockets and the old port alias.
    for (const char* hidden : {"--debug-", "--pre-established-", "--api-control-port"}) {
        EXPECT_FALSE(contains(serverPart, hidden)) << hidden << "\n" << serverPart;
    }
    // Switches take no value, so they show no placeholder.
    EXPECT_TRUE(std::regex_search(serverPart, std::regex("\n  --api-allow-remote-control +Allow"))) << serverPart;
}

TEST(Entry, ApiRefusesUnknownCommandsAfterItsGlobalOptions) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string name;
    };
    const Case cases[] = {
        {"a command", {"api", "anything"}, "anything"},
        {"global options before and after", {"api", "--host", "h", "--superuser", "ping", "--no-auth"}, "ping"},
        {"global option abbreviated", {"api", "--api-control", "1", "ping"}, "ping"},
        {"unknown option first", {"api", "--bogus", "x"}, "--bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tw::e2e::RunOptions options;
        // Every case gets the same environment, so the cases differ only in their arguments.
        options.env = {"TIDEWHEEL_API_PASSWORD=secret"};
        const RunResult result = run(c.args, options);
        EXPECT_EQ(result.status, 1);
        // The reported name is the first word the global option parser does not consume: known,
        // abbreviated and trailing options are passed over, while an unknown option is itself
        // reported.
        EXPECT_EQ(result.err, "TideWheel command error: Unrecognized API command: " + c.name + "\n\n");
        EXPECT_FALSE(contains(result.out, kUsageStart)) << result.out;
    }
}

TEST(Entry, OptionsErrorsEndWithStatusOneWithoutUsage) {
    // An out-of-range port, a non-numeric port, an option lacking its value at the end, and an
    // option given twice.
    const std::vector<std::vector<std::string>> cases = {
        {"api", "--api-control-port", "65536", "echo"},
        {"api", "--api-control-port", "port", "echo"},
        {"api", "echo", "--host"},
        {"api", "--host", "a", "--host", "b", "echo"},
    };
    for (const std::vector<std::string>& args : cases) {
        // Every case has at least three words, so args[2] exists.
        SCOPED_TRACE(args[1] + " " + args[2]);
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(startsWith(result.err, "TideWheel command error: ")) << result.err;
        // These must fail as option errors, not as a failed command lookup.
        EXPECT_FALSE(contains(result.err, "Unrecognized API command")) << result.err;
        // The size check keeps compare in range before requiring the trailing blank line.
        EXPECT_TRUE(result.err.size() > 2 && result.err.compare(result.err.size() - 2, 2, "\n\n") == 0) << result.err;
        EXPECT_FALSE(contains(result.out, kUsageStart)) << result.out;
    }
}

// Errors of the options library that escape a command's main are printed
// with its own text (only its start is ours), without the usage.
TEST(Entry, ServerOptionsErrorsEndWithStatusOneWithoutUsage) {
    // An unknown option, a stray positional word, and an option missing its value.
    const std::vector<std::vector<std::string>> cases = {
        {"server", "--bogus"},
        {"server", "stray"},
        {"server", "--api-port"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[1]);
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(startsWith(result.err, "TideWheel command error: ")) << result.err;
        EXPECT_TRUE(result.err.size() > 2 && result.err.compare(result.err.size() - 2, 2, "\n\n") == 0) << result.err;
        EXPECT_FALSE(contains(result.out, kUsageStart)) << result.out;
    }
}

} // namespace
