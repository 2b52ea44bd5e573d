// The api command over TLS: a server that is not on 127.0.0.1 (in a network
// namespace of the test's own, on an extra address of its loopback) is
// spoken to over TLS; its certificate is checked only when the command is
// given certificates to trust, and a login without that check warns.
#include "tests/e2e/apie2e.h"
#include "tests/support/EtcSandboxTest.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

using tw::e2e::kApiSuperuser;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;

const bool sAccounts = tw::e2e::useApiAccounts();

const char* const kAddress = "10.213.77.1";
// The tests compare this with the whole of stderr, or with its first bytes, so it must match to
// the character, the newline included.
const std::string kWarning =
    "Warning: the server's certificate is not verified; set --api-trusted-cert to verify it.\n";

namespace fs = boost::filesystem;

// A scratch directory with a random suffix. It is created at once and removed with its contents
// when the test ends; removal errors are dropped so the destructor cannot throw.
struct TempDir {
    TempDir() : path(fs::temp_directory_path() / fs::unique_path("twapitls-%%%%%%%%")) { fs::create_directories(path); }
    ~TempDir() {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

TEST(ApiTls, TrustedCertificateVerifiesTheServer) {
    TW_REQUIRE_ETC_SANDBOX();
    // The server runs in a network namespace of its own. The address must be added inside that
    // namespace, with exit status 0, before the server can bind to it.
    tw::e2e::NetNamespace ns("twapitls");
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(ns.exec(std::string("ip addr add ") + kAddress + "/32 dev lo"), 0);

    TempDir dir;
    const fs::path state = dir.path / "state";
    fs::create_directories(state);
    tw::e2e::ApiTestServer server;
    // The persistent state directory is where the server leaves api.crt, which the next check
    // needs; the server's log is printed if the start fails.
    ASSERT_TRUE(server.start({"--api-allow-remote-control", "--persistent-state-dir", state.string()}, kAddress,
                             ns.name()))
        << server.log();
    const fs::path serverCert = state / "api.crt";
    ASSERT_TRUE(fs::exists(serverCert)) << server.log();

    // A certificate the server does not hold.
    const fs::path otherCert = dir.path / "other.crt";
    // A fresh self-signed certificate with its own key, so verification against it must fail.
    // openssl's stderr is discarded and only its exit status is checked.
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout " +
                             (dir.path / "other.key").string() + " -out " + otherCert.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);

    const RunOptions super = tw::e2e::loginAs(kApiSuperuser);
    const std::vector<std::string> login{"--user", kApiSuperuser.name, "--superuser", "getServerInfo"};
    // Returns a with b appended, so the certificate option comes before the login:
    // {--api-trusted-cert, crt} + {--user, name, --superuser, getServerInfo}.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    {
        SCOPED_TRACE("verified: no warning");
        const RunResult result = server.api(with({"--api-trusted-cert", serverCert.string()}, login), super);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(tw::e2e::jqAccepts(result.out, ".user.superuser == true")) << result.out;
    }
    {
        SCOPED_TRACE("another certificate: refused before anything is sent");
        const RunResult result = server.api(with({"--api-trusted-cert", otherCert.string()}, login), super);
        // The refusal gives status 255 and no stdout. The pattern leaves the error number, the
        // host and the port free.
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(std::regex_match(result.err,
                                     std::regex("TideWheel command error: Certificate verification failed: server "
                                                "identity not recognized\\.\\[Error No: [0-9]+\\] "
                                                "\\([^ ]+ port [0-9]+\\)\n\n")))
            << result.err;
    }
    {
        SCOPED_TRACE("not verified: the login warns once");
        const RunResult result = server.api(login, super);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, kWarning);
        EXPECT_TRUE(tw::e2e::jqAccepts(result.out, ".user.superuser == true")) << result.out;
    }
    {
        SCOPED_TRACE("not verified, a token login warns too");
        RunOptions options;
        options.env = {"TIDEWHEEL_API_PASSWORD=whatever"};
        // An empty user with a token that does not exist, so the login is refused with status 8.
        // The warning still comes first, and a search starting at offset 1 finds no second copy.
        const RunResult result = server.api({"--user", "", "--authToken", "no-such-token", "getServerInfo"}, options);
        EXPECT_EQ(result.status, 8);
        EXPECT_TRUE(result.err.compare(0, kWarning.size(), kWarning) == 0) << result.err;
        EXPECT_EQ(result.err.find(kWarning, 1), std::string::npos) << result.err;
    }
    {
        SCOPED_TRACE("not verified, no login: nothing to warn about");
        // With --no-auth nothing logs in, so there is no warning and the reply has no user.
        const RunResult result = server.api({"--no-auth", "getServerInfo"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(tw::e2e::jqAccepts(result.out, "has(\"user\") | not")) << result.out;
    }
}

} // namespace
