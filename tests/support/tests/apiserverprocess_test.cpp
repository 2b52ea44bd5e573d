// The command line a test server runs: the server command with its quiet
// defaults unless the test names them, the seams program when a test asks
// for a seam (the seams, with their values, before the mode word), and an
// explicit program run with the options untouched.
#include "tests/support/ApiServerProcess.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tw::test::ApiServerProcess;
using Args = std::vector<std::string>;

TEST(ApiServerProcessTest, CommandLines) {
    const std::string tidewheel = tw::test::tidewheelProgram();
    const std::string seams = tw::test::testProgram("tidewheel_seams");
    const Args quiet{"--disable-telemetry", "--debug-network-probe-address", "127.0.0.1", "--log-level", "6"};
    auto with = [](Args head, const Args& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        Args options;
        Args expected;
    };
    const Case cases[] = {
        {"no option", {}, with({tidewheel, "server"}, quiet)},
        {"server options follow the defaults",
         {"--api-port", "0", "--superuser", "a"},
         with(with({tidewheel, "server"}, quiet), {"--api-port", "0", "--superuser", "a"})},
        {"a named default is left out with its value",
         {"--log-level", "3", "--disable-telemetry"},
         {tidewheel, "server", "--debug-network-probe-address", "127.0.0.1", "--log-level", "3",
          "--disable-telemetry"}},
        {"seams go before the mode word, values included",
         {"--api-port", "0", "--seam-hold-method", "echo", "--seam-recv-no-encryption", "--seam-hold-ms", "40",
          "--name", "n"},
         with(with({seams, "--seam-hold-method", "echo", "--seam-recv-no-encryption", "--seam-hold-ms", "40",
                    "server"},
                   quiet),
              {"--api-port", "0", "--name", "n"})},
        {"a forced result", {"--seam-force-result", "2"}, with({seams, "--seam-force-result", "2", "server"}, quiet)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiServerProcess process;
        EXPECT_EQ(process.commandLine(c.options), c.expected);
    }

    ApiServerProcess explicitProgram;
    explicitProgram.program = "/bin/prog";
    EXPECT_EQ(explicitProgram.commandLine({"server", "--seam-no-encryption", "--x"}),
              (Args{"/bin/prog", "server", "--seam-no-encryption", "--x"}));
}

} // namespace
