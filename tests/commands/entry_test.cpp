// The process entry's in-process pieces: the command line the crash log
// keeps, the build stamp, the product description, and glibc's assertion
// entry points as the executable defines them.
#undef NDEBUG
#include "commands/assertentry.inc"

#include "arch/CrashLog.h"
#include "commands/buildinfo.h"
#include "commands/secretargs.h"
#include "commands/tidewheelmain.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cassert>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

namespace {

using tw::commands::maskSecretArguments;

// Builds a C-string argv from the strings; the pointers stay valid because args outlives the call.
std::vector<std::string> mask(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return maskSecretArguments(int(argv.size()), argv.data());
}

TEST(SecretArguments, CredentialValuesAreMasked) {
    struct Case {
        const char* what;
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // Credential option names match case-sensitively, and so do their abbreviations such as
    // --pass, --tok and --authTokenS. A value is masked whether it follows '=' or comes as the
    // next token. A credential option as the next token is not taken as the value. A trailing
    // option with no value is kept. Single-dash words are left alone, and nothing after a lone
    // "--" is masked.
    const Case cases[] = {
        {"value as next token", {"tw", "api", "echo", "--password", "s3cret", "--host", "h"},
         {"tw", "api", "echo", "--password", "***", "--host", "h"}},
        {"value after equals", {"tw", "api", "echo", "--password=s3cret"}, {"tw", "api", "echo", "--password=***"}},
        {"empty value after equals", {"tw", "api", "x", "--token="}, {"tw", "api", "x", "--token=***"}},
        {"value containing equals", {"tw", "api", "x", "--token=a=b"}, {"tw", "api", "x", "--token=***"}},
        {"every credential option",
         {"tw", "api", "x", "--authToken", "T1", "--authTokenSession", "S1", "--token", "T2", "--password", "P"},
         {"tw", "api", "x", "--authToken", "***", "--authTokenSession", "***", "--token", "***", "--password", "***"}},
        {"abbreviations", {"tw", "api", "x", "--pass", "P", "--tok=T", "--authTokenS", "S"},
         {"tw", "api", "x", "--pass", "***", "--tok=***", "--authTokenS", "***"}},
        {"a value with blanks or a leading dash", {"tw", "api", "x", "--password", "two words", "--token", "-dash"},
         {"tw", "api", "x", "--password", "***", "--token", "***"}},
        // The parser would read the following option as an option, not as
        // the value; its own value is still masked.
        {"next token is another credential option", {"tw", "api", "x", "--password", "--token", "T"},
         {"tw", "api", "x", "--password", "--token", "***"}},
        {"credential option last", {"tw", "api", "x", "--password"}, {"tw", "api", "x", "--password"}},
        {"other options and values kept", {"tw", "server", "--passive", "p", "--tokens-dir", "d", "--user", "u"},
         {"tw", "server", "--passive", "p", "--tokens-dir", "d", "--user", "u"}},
        {"case matters", {"tw", "api", "x", "--Password", "p", "--authtoken", "t"},
         {"tw", "api", "x", "--Password", "p", "--authtoken", "t"}},
        {"single dash and bare words kept", {"tw", "api", "password", "-password", "token"},
         {"tw", "api", "password", "-password", "token"}},
        {"after a lone double dash all is positional", {"tw", "api", "x", "--", "--password", "p"},
         {"tw", "api", "x", "--", "--password", "p"}},
        {"program name only", {"tw"}, {"tw"}},
    };
    // SCOPED_TRACE labels any failure with the case's description.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mask(c.in), c.out);
    }
}

// The entry hands the crash log the masked copy, never argv itself.
TEST(SecretArguments, TheCrashLogKeepsTheMaskedCommandLine) {
    // Runs the entry point in a child process, so the crash log state it sets does not leak into
    // the test process.
    const tw::test::ChildResult result = tw::test::runInChild([] {
        std::vector<std::string> args{"tidewheel", "api", "--user", "ann", "--password", "hunter2", "echo",
                                      "--authToken=tok123"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int status = tw::commands::tidewheelMain(int(args.size()), argv.data());
        // The test requires only status 1, then prints the command line the crash log kept so the
        // parent can search the output.
        std::printf("\nstatus %d\ncommand line [%s]\n", status, q7::crashLog_getCommandLine().c_str());
        return 0;
    });
    ASSERT_TRUE(result.exited()) << result.output;
    EXPECT_NE(result.output.find("status 1\n"), std::string::npos) << result.output;
    // Each argument is followed by one blank, including the last one, which is why a blank comes
    // before the closing bracket.
    EXPECT_NE(result.output.find("command line [tidewheel api --user ann --password *** echo --authToken=*** ]"),
              std::string::npos)
        << result.output;
    // The search starts at the printed command line, so earlier output in the child cannot hide a
    // leaked secret there.
    EXPECT_EQ(result.output.find("hunter2", result.output.find("command line")), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("tok123", result.output.find("command line")), std::string::npos) << result.output;
}

TEST(SecretArguments, NoArguments) {
    // Zero arguments with a null argv give an empty result.
    EXPECT_TRUE(maskSecretArguments(0, nullptr).empty());
}

TEST(BuildInfo, TimestampIsTheInstantOfTheBuildDate) {
    tm parsed{};
    // The build date must parse in full with this format; end pointing at the terminator means no
    // characters are left over.
    const char* end = strptime(q7::BuildDate, "%b %d %Y %H:%M:%S", &parsed);
    ASSERT_NE(end, nullptr) << q7::BuildDate;
    EXPECT_EQ(*end, '\0') << q7::BuildDate;
    // timegm reads the parsed fields as UTC, so the timestamp is the build date taken as a UTC
    // instant.
    EXPECT_EQ(q7::BuildTimestamp, uint64_t(timegm(&parsed))) << q7::BuildDate;
}

TEST(BuildInfo, ServerProductInfo) {
    const kz::ProductInfo info = tw::commands::serverProductInfo();
    EXPECT_EQ(info.product, "tidewheel");
    EXPECT_EQ(info.platform, "linux");
    EXPECT_EQ(info.edition, "");
    EXPECT_EQ(info.revision, 119566u);
    EXPECT_EQ(info.architecture, "x86_64-redhat-linux (el9.3)");
    EXPECT_EQ(info.buildTime, q7::BuildTimestamp);
    EXPECT_EQ(info.versionMajor, 2u);
    EXPECT_EQ(info.versionMinor, 9u);
    EXPECT_EQ(info.versionPatch, 5u);
    // versionText joins major, minor and patch with dots.
    EXPECT_EQ(info.versionText(), "2.9.5");
}

// A failing assertion anywhere in the image reaches the FATAL channel with
// its text, function, file and line, and the process aborts.
TEST(AssertionEntryPoints, RouteIntoTheFatalChannelAndAbort) {
    // Under a debugger the entry points trap instead of aborting, so the expected abort cannot be
    // observed.
    if (q7::Debug::trapFlag()) GTEST_SKIP() << "a debugger is attached: the entry points trap instead";
    struct Case {
        const char* what;
        void (*fire)();
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"assert()",
         [] {
             // 41 is not 42, so the assertion fires; NDEBUG is undefined at the top so assert
             // stays active.
             const int answer = 41;
             assert(answer == 42);
             (void)answer;
         },
         {"ASSERTION FAILED (", "entry_test.cpp, line ", "answer == 42", "STD assert in function \"",
          "TestBody()"}},
        {"assert_perror()", [] { __assert_perror_fail(2, "perror.cpp", 7, "caller"); },
         {"ASSERTION FAILED (perror.cpp, line 7): perror failure. STD assert in function \"caller\""}},
        {"__assert()", [] { __assert("x > 0", "plain.cpp", 9); },
         {"ASSERTION FAILED (plain.cpp, line 9): x > 0. STD assert"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tw::test::ChildResult result = tw::test::runInChild([&c] {
            q7::Debug::Settings settings;
            settings.outputFile = stdout;
            // Output goes to stdout so the parent captures it. The FATAL text is still expected
            // although the mask names only AUDIT and INFO.
            settings.channelMask = q7::Debug::AUDIT | q7::Debug::INFO;
            q7::Debug::configure(settings);
            c.fire();
            return 0;
        });
        // The child must die from a signal, specifically SIGABRT, rather than exit normally.
        ASSERT_TRUE(result.signalled()) << result.output;
        EXPECT_EQ(result.signal(), SIGABRT);
        // Each expected fragment must appear somewhere. The assert() case checks only fragments
        // because its file path and function signature vary.
        for (const std::string& text : c.expected) EXPECT_NE(result.output.find(text), std::string::npos) << text << "\n" << result.output;
        EXPECT_NE(result.output.find("Aborting due to error"), std::string::npos) << result.output;
    }
}

} // namespace
