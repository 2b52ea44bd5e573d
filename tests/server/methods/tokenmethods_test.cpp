// The shared download-token and API-token methods against a real server:
// tokens made through the API and used from a second connection, who
// reaches which token, the kinds' switches, and what reaches tokens.json.

#include "tests/server/methods/methodserver.h"

#include <fstream>
#include <sstream>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twtk"));

class TokenMethodsTest : public tw::test::ApiServingSuite {};

TEST_F(TokenMethodsTest, TokenRolesLogInWithTheirTokensMasks) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.prepareTokenRoles());
    struct Row {
        Role role;
        const std::string& token;
        uint64_t permissions;
    };
    for (const Row& row : {Row{Role::DownloadToken, server.downloadToken(), 0x3801fe40ull},
                           Row{Role::ApiToken, server.apiToken(), 2}}) {
        SCOPED_TRACE(roleName(row.role));
        auto client = server.connect(row.role);
        ASSERT_TRUE(client);
        const Answer info = client->call("getServerInfo");
        ASSERT_TRUE(info.success) << info.text;
        const q7::JsonNode& user = info.returned()["user"];
        EXPECT_EQ(user["token"].text(), row.token);
        EXPECT_EQ(user["permissions"].uintValue(), row.permissions);
        EXPECT_FALSE(user["wrangler"].boolValue());
        EXPECT_FALSE(user["superuser"].boolValue());
    }
    // The download-token user reads the manifest its token names.
    auto download = server.connect(Role::DownloadToken);
    ASSERT_TRUE(download);
    const Answer manifest = download->call("send.getManifest", R"({"manifestId":")" + server.tokenManifest() + "\"}");
    EXPECT_TRUE(manifest.success) << manifest.text;
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
