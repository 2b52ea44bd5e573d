// Listing the caller's file space through the API: "lsAsync",
// "lsListAsync", "lsRootsAsync" and "duAsync" against one real server whose
// owner is sandboxed in two directories and two moto buckets.

#include "tests/server/methods/sandboxfixture.h"
#include "tests/server/methods/transfersupport.h"

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::MotoServer;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twfl"));

class FileListingTest : public tw::test::ApiServingSuite {
protected:
    static void SetUpTestSuite() {
        tw::test::ApiServingSuite::SetUpTestSuite();
        sMoto = std::make_unique<MotoServer>();
    }
    static void TearDownTestSuite() {
        sServer.reset();
        sSandbox.reset();
        sMoto.reset();
        tw::test::ApiServingSuite::TearDownTestSuite();
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        ASSERT_TRUE(sMoto && sMoto->ok()) << "moto did not start";
        if (!sServer) {
            sSandbox = std::make_unique<SandboxFixture>(*sMoto, sAccounts.owner);
            ASSERT_TRUE(sSandbox->setUp());
            MethodServer::Options options;
            options.extraServerState = sSandbox->serverState();
            sServer = std::make_unique<MethodServer>();
            ASSERT_TRUE(sServer->start(options));
        }
    }

    static const SandboxFixture& sandbox() { return *sSandbox; }
    static MethodServer& server() { return *sServer; }

    static inline std::unique_ptr<MotoServer> sMoto;
    static inline std::unique_ptr<SandboxFixture> sSandbox;
    static inline std::unique_ptr<MethodServer> sServer;
};

// The fixture's roots reach the server: a manifest of each File root and
// each bucket lists what was put there, named by the root.
TEST_F(FileListingTest, SandboxFixtureRootsAreTheOwners) {
    writeTree(sandbox().data(), {{"d/one.txt", 3}});
    writeTree(sandbox().more(), {{"two.txt", 4}});
    ASSERT_TRUE(sMoto->putObject(sandbox().bucketA(), "dir/three.txt", "abc"));
    ASSERT_TRUE(sMoto->putObject(sandbox().bucketB(), "four.txt", "abcd"));
    std::string out;
    ASSERT_EQ(sandbox().boto3("print(len(s3.list_objects_v2(Bucket='" + sandbox().bucketB() + "')['Contents']))", &out), 0);
    EXPECT_EQ(out, "1\n");

    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    struct Row {
        const char* source;
        const char* expected;
    };
    for (const Row row : {Row{"data:/d", "data:/d/one.txt"}, Row{"more:/", "more:/two.txt"},
                          Row{"s3:/dir", "s3:/dir/three.txt"}, Row{"s3b:/", "s3b:/four.txt"}}) {
        SCOPED_TRACE(row.source);
        const std::string manifestId = createManifest(*owner, row.source, "x");
        ASSERT_FALSE(manifestId.empty()) << server().log();
        const Answer files = owner->call("send.getManifestFiles", R"({"manifestId":")" + manifestId + "\"}");
        ASSERT_TRUE(files.success) << files.text;
        EXPECT_NE(files.text.find(row.expected), std::string::npos) << files.text;
    }
    // The link out of "data" leads nowhere for the sandboxed owner.
    const Answer escaped = owner->call("send.createManifest", R"({"fileMappings":{"data:/l/secret":"x"}})");
    EXPECT_FALSE(escaped.success && escaped.text.find("canary") != std::string::npos) << escaped.text;
}

} // namespace
