/*
 * Checks the end-to-end api fixture: a started test server answers getServerInfo for the superuser
 * logged in through loginAs, while a wrong password given in the environment is refused.
 */
#include "tests/e2e/apie2e.h"
#include "tests/support/EtcSandboxTest.h"

#include <gtest/gtest.h>

namespace {

using tw::e2e::kApiSuperuser;

const bool sAccounts = tw::e2e::useApiAccounts();

// The fixture itself: a server that a logged-in api command reaches, and a
// wrong password refused.
TEST(ApiGround, ServerAnswersTheApiCommand) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::e2e::ApiTestServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const tw::e2e::RunResult ok =
        server.api({"--user", kApiSuperuser.name, "getServerInfo"}, tw::e2e::loginAs(kApiSuperuser));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("\"version\": \"2.9.5\""), std::string::npos) << ok.out;

    tw::e2e::RunOptions wrong;
    wrong.env = {"TIDEWHEEL_API_PASSWORD=not-it"};
    const tw::e2e::RunResult refused = server.api({"--user", kApiSuperuser.name, "getServerInfo"}, wrong);
    // A refused login exits with status 8 and prints nothing on stdout.
    EXPECT_EQ(refused.status, 8) << refused.err;
    EXPECT_EQ(refused.out, "");
}

} // namespace
