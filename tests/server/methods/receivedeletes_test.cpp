// A delete on the receiving side sticks, between two real servers: the
// sender A (127.0.0.2) sends to the receiver B (127.0.0.3), and B's
// wrangler deletes through "recv.deleteTransfer". A transfer deleted while
// it runs ends at A in error with B's reason and is not received again; a
// finished transfer's record deleted at B stays deleted when B is killed
// with SIGKILL right after and started again.

#include "tests/server/methods/transfersupport.h"

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::TempDir;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twrx"));

// Whether B's listing (as its wrangler) holds the transfer.
bool listedAt(ApiClient& wrangler, const std::string& transferId) {
    const Answer queued = wrangler.call("recv.getTransfersAsync");
    EXPECT_TRUE(queued.success) << queued.text;
    const Answer listed = requestResult(wrangler, queued);
    EXPECT_TRUE(listed.success) << listed.text;
    for (const q7::JsonNode* entry : listed.returned()["transfers"].elements())
        if ((*entry)["transferId"].text() == transferId) return true;
    return false;
}

// B's wrangler, raised.
std::unique_ptr<ApiClient> wranglerOf(const MethodServer& server) {
    auto client = connectOver(server, sAccounts.wrangler);
    if (!client) return nullptr;
    const Answer raised = client->call("wrangler");
    EXPECT_TRUE(raised.success) << raised.text;
    return raised.success ? std::move(client) : nullptr;
}

class ReceiveDeletesTest : public tw::test::ApiServingSuite {
protected:
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        openToAll(mDir.path());
        mB = std::make_unique<MethodServer>();
        ASSERT_TRUE(mB->start(roadReceiverOptions({})));
        mA = std::make_unique<MethodServer>();
        ASSERT_TRUE(mA->start(roadSenderOptions()));
        mOwner = connectOver(*mA, sAccounts.owner);
        ASSERT_TRUE(mOwner);
        const std::string key = publicKeyOf(*mB, sAccounts.owner);
        ASSERT_FALSE(key.empty());
        mDestinationId = createDestination(*mOwner, mB->host(), mB->receivePorts().front(),
                                           R"("destinationPublicKey":")" + key +
                                               R"(","authenticateDestination":true)");
        ASSERT_FALSE(mDestinationId.empty());
    }

    // A transfer of a tree written under name into a directory of the
    // receiving user; extra: further transfer parameters.
    std::string send(const std::string& name, const std::vector<TreeFile>& files, const std::string& extra = "") {
        const boost::filesystem::path root = mDir.path() / name;
        writeTree(root, files);
        const std::string manifestId = createManifest(*mOwner, root.string(), "tree");
        const boost::filesystem::path into = mDir.path() / (name + "-in");
        boost::filesystem::create_directories(into);
        EXPECT_EQ(::chown(into.c_str(), sAccounts.recv.uid, static_cast<gid_t>(-1)), 0);
        std::string parameters = R"("userName":")" + sAccounts.recv.name + R"(","password":")" +
                                 sAccounts.recv.password + R"(","destinationPath":")" + into.string() + "\"";
        if (!extra.empty()) parameters += "," + extra;
        return createTransferId(*mOwner, mDestinationId, manifestId, parameters);
    }

    TempDir mDir;
    std::unique_ptr<MethodServer> mA;
    std::unique_ptr<MethodServer> mB;
    std::unique_ptr<ApiClient> mOwner;
    std::string mDestinationId;
};

TEST_F(ReceiveDeletesTest, ARunningTransferDeletedByTheReceiverEndsAtTheSenderWithItsReason) {
    const std::string id = send("running", slowTree(), R"("sendRateMax":2000)");
    ASSERT_FALSE(id.empty());
    const Answer sending = pollCall(*mOwner, "send.getTransfer", withId(id), [](const Answer& answer) {
        return answer.success && answer.returned()["blocksAcked"].uintValue() > 0;
    });
    ASSERT_GT(sending.returned()["blocksAcked"].uintValue(), 0u) << sending.text;

    auto wrangler = wranglerOf(*mB);
    ASSERT_TRUE(wrangler);
    ASSERT_TRUE(eventually([&] { return listedAt(*wrangler, id); })) << "B never listed the transfer";
    const Answer deleted = wrangler->call("recv.deleteTransfer", withId(id));
    ASSERT_TRUE(deleted.success) << deleted.text;
    EXPECT_EQ(deleted.message, "Transfer deleted.");

    const Answer ended = waitForTransfer(*mOwner, id);
    ASSERT_TRUE(ended.success) << ended.text;
    EXPECT_EQ(statusOf(ended), "error") << ended.text << "\n" << mA->log();
    EXPECT_NE(ended.text.find("deleted by the receiver"), std::string::npos) << ended.text;
    // Ended at A, nothing brings it back at B.
    EXPECT_FALSE(listedAt(*wrangler, id)) << "received again";
}

TEST_F(ReceiveDeletesTest, ADeletedRecordStaysDeletedWhenTheReceiverIsKilled) {
    const std::string id = send("done", {{"done/one.bin", 5000}, {"done/two.bin", 300}});
    ASSERT_FALSE(id.empty());
    const Answer done = waitForTransfer(*mOwner, id);
    ASSERT_TRUE(done.success) << done.text;
    ASSERT_EQ(statusOf(done), "complete") << done.text;

    // Written to B's state directory (a stop writes every record), read
    // back by a new B; then deleted, and B killed before it writes anything
    // more.
    auto wrangler = wranglerOf(*mB);
    ASSERT_TRUE(wrangler);
    ASSERT_TRUE(eventually([&] { return listedAt(*wrangler, id); })) << "B never recorded the transfer";
    wrangler.reset();
    ASSERT_EQ(mB->stop(), 0);
    ASSERT_TRUE(boost::filesystem::exists(mB->stateDir() / "recvtransfers" / (id + ".json")));
    ASSERT_TRUE(mB->restart());
    wrangler = wranglerOf(*mB);
    ASSERT_TRUE(wrangler);
    ASSERT_TRUE(listedAt(*wrangler, id));
    const Answer deleted = wrangler->call("recv.deleteTransfer", withId(id));
    ASSERT_TRUE(deleted.success) << deleted.text;
    wrangler.reset();
    mB->kill9();

    ASSERT_TRUE(mB->restart());
    wrangler = wranglerOf(*mB);
    ASSERT_TRUE(wrangler);
    EXPECT_FALSE(listedAt(*wrangler, id)) << "the deleted record came back";
    EXPECT_EQ(mB->stop(), 0);
}

} // namespace
