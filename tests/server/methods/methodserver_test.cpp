// The method tests' server fixture itself: every role logs in as it should,
// and the method library is installed in the driver.

#include "tests/server/methods/methodserver.h"

namespace {

using namespace tw::test::methods;
using tw::test::Answer;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twms"));

class MethodServerTest : public tw::test::ApiServingSuite {};

TEST_F(MethodServerTest, EveryRoleLogsInWithTheRightsItIsMeantToHave) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    for (const Role role : allRoles()) {
        SCOPED_TRACE(roleName(role));
        auto client = server.connect(role);
        ASSERT_TRUE(client);
        const Answer info = client->call("getServerInfo");
        ASSERT_TRUE(info.success) << info.text;
        const q7::JsonNode& user = info.returned()["user"];
        if (role == Role::Unauthenticated) continue;
        EXPECT_EQ(user["superuser"].boolValue(), role == Role::Superuser) << info.text;
        // A superuser holds every permission, the wrangler's included.
        EXPECT_EQ(user["wrangler"].boolValue(), role == Role::Wrangler || role == Role::Superuser) << info.text;
    }
    // A method of the library answers (the gate first), not "not
    // implemented yet".
    expectGate(server, "getIdleReceiverPort", "", {Gate::Passes, Gate::Passes, Gate::Passes, Gate::Passes, Gate::Passes});
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
