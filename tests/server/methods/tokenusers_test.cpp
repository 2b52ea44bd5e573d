// What token users may do with destinations, manifests, transfers, the
// connection test, discovery and idle ports, against a real server: the
// download-token user acts inside its token's grant (reads its manifest,
// sends it, steers its own transfers), the API-token user (listing mask
// only) is refused by every gated method, and neither reaches what the
// token's owner made outside the token session.

#include "tests/server/methods/transfersupport.h"

#include <set>
#include <string>
#include <vector>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::TempDir;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twtu"));

const char kUnknownId[] = "00000000000000000000000000000abc";

std::string byKey(const char* key, const std::string& id, const std::string& more = "") {
    return "{" + quoted(key) + ":" + quoted(id) + (more.empty() ? "" : "," + more) + "}";
}

// One server for the suite: the token roles prepared, and the owner's own
// destination (towards a port where nothing listens), a finished manifest
// besides the token's and an unfinished transfer, none of them made in a
// token session.
class TokenUsersTest : public tw::test::ApiServingSuite {
protected:
    static void TearDownTestSuite() {
        sServer.reset();
        sTree.reset();
        tw::test::ApiServingSuite::TearDownTestSuite();
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        if (sServer) return;
        sServer = std::make_unique<MethodServer>();
        ASSERT_TRUE(sServer->start());
        ASSERT_TRUE(sServer->prepareTokenRoles());
        sTree = std::make_unique<TempDir>();
        openToAll(sTree->path());
        writeTree(sTree->path() / "src", {{"a.bin", 3000}});
        auto owner = sServer->connect(Role::Owner);
        ASSERT_TRUE(owner);
        sDestinationId = createDestination(*owner, "127.0.0.3", freeUdpPort());
        sManifestId = createManifest(*owner, (sTree->path() / "src").string(), "/tmp/twtu-nowhere");
        ASSERT_FALSE(sDestinationId.empty());
        ASSERT_FALSE(sManifestId.empty());
        sTransferId = createTransferId(*owner, sDestinationId, sManifestId);
        ASSERT_FALSE(sTransferId.empty());
    }

    // The download count of the suite's download token, as its owner reads
    // it.
    static uint64_t downloadCount() {
        auto owner = sServer->connect(Role::Owner);
        if (!owner) return ~0ull;
        const Answer token = owner->call("send.getSharedToken", byKey("token", sServer->downloadToken()));
        EXPECT_TRUE(token.success) << token.text;
        return token.success ? token.returned()["downloadCount"].uintValue() : ~0ull;
    }

    static inline std::unique_ptr<MethodServer> sServer;
    static inline std::unique_ptr<TempDir> sTree;
    static inline std::string sDestinationId;
    static inline std::string sManifestId;
    static inline std::string sTransferId;
};

// Every method of these groups × the seven roles. The download token's mask
// holds the reading of manifests and the destination, transfer, discovery
// and ping bits, not the creation or deletion of manifests; the API token's
// mask 2 holds none of them.
TEST_F(TokenUsersTest, PermissionTableWithTheTokenRoles) {
    using G = Gate;
    // In the order super, wrangler, owner, other, unauthenticated, download
    // token, API token.
    const std::vector<Gate> tokenGrant = {G::Passes, G::Passes,           G::Passes, G::Passes,
                                          G::NotAuthenticated, G::Passes, G::LacksPermission};
    const std::vector<Gate> noTokens = {G::Passes, G::Passes,           G::Passes,          G::Passes,
                                        G::NotAuthenticated, G::LacksPermission, G::LacksPermission};
    const std::vector<Gate> superOnly = {G::Passes, G::NeedsSuperuser,   G::NeedsSuperuser, G::NeedsSuperuser,
                                         G::NotAuthenticated, G::NeedsSuperuser, G::NeedsSuperuser};
    const std::vector<Gate> open(7, G::Passes);

    auto super = sServer->connect(Role::Superuser);
    ASSERT_TRUE(super);
    const Answer connections = super->call("send.getConnections");
    ASSERT_TRUE(connections.success) << connections.text;
    ASSERT_FALSE(connections.returned().elements().empty()) << connections.text;
    const std::string connectionId = (*connections.returned().elements().front())["connectionId"].text();

    const std::string destination = byKey("destinationId", kUnknownId);
    const std::string transfer = byKey("transferId", kUnknownId);
    const std::string tokenManifest = byKey("manifestId", sServer->tokenManifest());
    const std::string newDestination = R"({"destinationAddress":"127.0.0.3","destinationPort":)" +
                                       std::to_string(freeUdpPort()) + "}";
    struct Row {
        const char* method;
        std::string parameters;
        const std::vector<Gate>& gate;
    };
    const std::vector<Row> rows = {
        // Destinations and connections.
        {"send.createDestination", newDestination, tokenGrant},
        {"send.getDestination", destination, tokenGrant},
        {"send.getDestinations", "", tokenGrant},
        {"send.getConnection", byKey("connectionId", connectionId), superOnly},
        {"send.getConnections", "", superOnly},
        {"send.updateConnectionParamsAsync", byKey("connectionId", connectionId), superOnly},
        {"send.setSendRateMaxAsync", byKey("destinationId", kUnknownId, R"("sendRateMax":-1)"), tokenGrant},
        {"send.setPriorityLanesAsync", byKey("destinationId", kUnknownId, R"("priorityLanes":{"normal":1})"),
         tokenGrant},
        {"send.updateTransferDefaults", destination, tokenGrant},
        {"send.schedulePingAsync", byKey("destinationId", kUnknownId, R"("pingCount":0)"), tokenGrant},
        {"send.deleteDestination", destination, tokenGrant},
        // Manifests.
        {"send.createManifest", R"({"fileMappings":{"/nowhere":"d"}})", noTokens},
        {"send.getManifest", tokenManifest, tokenGrant},
        {"send.getManifests", "{}", tokenGrant},
        {"send.getManifestFiles", tokenManifest, tokenGrant},
        {"send.waitForManifest", tokenManifest, tokenGrant},
        {"send.deleteManifest", byKey("manifestId", "0123"), noTokens},
        // Transfers.
        {"send.createTransfer", byKey("destinationId", kUnknownId, R"("manifestId":")" + sManifestId + "\""),
         tokenGrant},
        {"send.getTransfer", transfer, tokenGrant},
        {"send.getTransfers", "", tokenGrant},
        {"send.waitForTransfer", transfer, tokenGrant},
        {"send.suspendTransferAsync", transfer, tokenGrant},
        {"send.resumeTransferAsync", transfer, tokenGrant},
        {"send.setTransferPriorityAsync", byKey("transferId", kUnknownId, R"("priority":5)"), tokenGrant},
        {"send.setTransferSendRateMaxAsync", byKey("transferId", kUnknownId, R"("sendRateMax":800)"), tokenGrant},
        {"send.failTransfer", byKey("transferId", kUnknownId, R"("message":"stop")"), tokenGrant},
        {"send.deleteTransfer", transfer, tokenGrant},
        // Connection test, discovery and idle ports.
        {"send.testConnection", destination, open},
        {"recvDiscoverPacketAsync", R"({"timeoutSeconds":0})", tokenGrant},
        {"sendDiscoverPacketAsync",
         R"({"destinationAddress":"127.0.0.1","destinationPort":)" + std::to_string(sServer->receivePorts()[0]) +
             R"(,"discoverId":1})",
         tokenGrant},
        {"getIdleReceiverPort", "", open},
        {"getIdleReceiverPortAsync", "", open},
        {"recv.getIdlePortAsync", "", open},
    };
    for (const Row& row : rows) expectGate(*sServer, row.method, row.parameters, row.gate);
}

// The download-token user reads the token's manifest (showing no owner),
// lists only that one, and reaches nothing else of the owner's: each answer
// is the one for an object that does not exist. Its refused deletion leaves
// the manifest in place.
TEST_F(TokenUsersTest, DownloadTokenUserReachesOnlyItsTokensManifest) {
    auto holder = sServer->connect(Role::DownloadToken);
    ASSERT_TRUE(holder);
    const std::string tokenManifest = byKey("manifestId", sServer->tokenManifest());

    for (const char* method : {"send.getManifest", "send.waitForManifest"}) {
        SCOPED_TRACE(method);
        const Answer read = holder->call(method, tokenManifest);
        ASSERT_TRUE(read.success) << read.text;
        EXPECT_EQ(read.returned()["manifestId"].text(), sServer->tokenManifest());
        EXPECT_EQ(read.returned()["status"].text(), "complete");
        EXPECT_EQ(read.returned()["owner"].text(), "") << read.text;
    }
    const Answer files = holder->call("send.getManifestFiles", tokenManifest);
    ASSERT_TRUE(files.success) << files.text;
    EXPECT_NE(files.text.find("file.txt"), std::string::npos) << files.text;

    const Answer list = holder->call("send.getManifests", "{}");
    ASSERT_TRUE(list.success) << list.text;
    std::vector<std::string> listed;
    for (const q7::JsonNode* manifest : list.returned().elements()) listed.push_back((*manifest)["manifestId"].text());
    EXPECT_EQ(listed, std::vector<std::string>{sServer->tokenManifest()}) << list.text;

    // The owner, meanwhile, sees both manifests of its account.
    auto owner = sServer->connect(Role::Owner);
    ASSERT_TRUE(owner);
    const Answer ownerList = owner->call("send.getManifests", "{}");
    ASSERT_TRUE(ownerList.success) << ownerList.text;
    std::set<std::string> ownerListed;
    for (const q7::JsonNode* manifest : ownerList.returned().elements())
        ownerListed.insert((*manifest)["manifestId"].text());
    EXPECT_EQ(ownerListed.count(sServer->tokenManifest()), 1u);
    EXPECT_EQ(ownerListed.count(sManifestId), 1u);

    struct Reach {
        const char* method;
        std::string parameters;
        std::string failure;
    };
    // A download-token user names only its token's manifest; any other id
    // is refused before it is looked up.
    const std::string manifestNotFound = "ManifestNotFound: Could not access manifest.";
    const std::vector<Reach> reaches = {
        {"send.getManifest", byKey("manifestId", sManifestId), manifestNotFound},
        {"send.getManifestFiles", byKey("manifestId", sManifestId), manifestNotFound},
        {"send.waitForManifest", byKey("manifestId", sManifestId), manifestNotFound},
        {"send.getDestination", byKey("destinationId", sDestinationId),
         "DestinationNotFound: Could not access destination '" + sDestinationId + "': Destination not found."},
        {"send.updateTransferDefaults", byKey("destinationId", sDestinationId, R"("priority":7)"),
         "DestinationNotFound: Could not access destination '" + sDestinationId + "': Destination not found."},
        {"send.getTransfer", byKey("transferId", sTransferId), transferNotFound(sTransferId)},
        {"send.failTransfer", byKey("transferId", sTransferId, R"("message":"stop")"), transferNotFound(sTransferId)},
        {"send.deleteTransfer", byKey("transferId", sTransferId), transferNotFound(sTransferId)},
        // The owner's destination is out of reach before the manifest is
        // looked at.
        {"send.createTransfer",
         byKey("destinationId", sDestinationId, R"("manifestId":")" + sServer->tokenManifest() + "\""),
         "DestinationNotFound: Could not access destination '" + sDestinationId + "': Destination not found."},
    };
    for (const Reach& reach : reaches) {
        SCOPED_TRACE(std::string(reach.method) + " " + reach.parameters);
        const Answer answer = holder->call(reach.method, reach.parameters);
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(failureOf(answer), reach.failure) << answer.text;
    }

    const Answer destinations = holder->call("send.getDestinations");
    ASSERT_TRUE(destinations.success) << destinations.text;
    for (const q7::JsonNode* entry : destinations.returned().elements())
        EXPECT_NE((*entry)["destinationId"].text(), sDestinationId);
    const Answer transfers = holder->call("send.getTransfers");
    ASSERT_TRUE(transfers.success) << transfers.text;
    for (const q7::JsonNode* entry : transfers.returned().elements())
        EXPECT_NE((*entry)["transferId"].text(), sTransferId);

    const Answer deleted = holder->call("send.deleteManifest", tokenManifest);
    EXPECT_EQ(failureOf(deleted), std::string("InsufficientPermissions: ") + kLacksPermission);
    const Answer still = owner->call("send.getManifest", tokenManifest);
    EXPECT_TRUE(still.success) << still.text;
}

// The download-token user sends its token's manifest to a destination of
// its own: each transfer counts one download, the transfer shows no owner
// name (neither in the creation's answer nor when read back), while the
// owner reads its own name on it. Another manifest of the owner's is out of
// the token's reach and counts nothing.
TEST_F(TokenUsersTest, DownloadTokenUserSendsItsManifestAndCountsADownloadPerTransfer) {
    auto holder = sServer->connect(Role::DownloadToken);
    ASSERT_TRUE(holder);
    const std::string destinationId = createDestination(*holder, "127.0.0.3", freeUdpPort());
    ASSERT_FALSE(destinationId.empty());

    const uint64_t before = downloadCount();
    const Answer first = createTransfer(*holder, destinationId, sServer->tokenManifest());
    ASSERT_TRUE(first.success) << first.text;
    EXPECT_EQ(first.message, "Transfer created.");
    EXPECT_EQ(first.returned()["owner"].text(), "") << first.text;
    EXPECT_EQ(first.returned()["ownerToken"].text(), sServer->downloadToken()) << first.text;
    EXPECT_EQ(downloadCount(), before + 1);
    const std::string transferId = first.returned()["transferId"].text();

    const Answer second = createTransfer(*holder, destinationId, sServer->tokenManifest());
    ASSERT_TRUE(second.success) << second.text;
    EXPECT_EQ(downloadCount(), before + 2);

    const Answer elsewhere = createTransfer(*holder, destinationId, sManifestId);
    EXPECT_EQ(failureOf(elsewhere), "ManifestNotFound: Could not access manifest.");
    EXPECT_EQ(downloadCount(), before + 2);

    const Answer read = getTransfer(*holder, transferId);
    ASSERT_TRUE(read.success) << read.text;
    EXPECT_EQ(read.returned()["owner"].text(), "") << read.text;
    // Steering its own transfer is within the grant.
    const Answer failed = holder->call("send.failTransfer", byKey("transferId", transferId, R"("message":"stop")"));
    EXPECT_TRUE(failed.success) << failed.text;

    auto owner = sServer->connect(Role::Owner);
    ASSERT_TRUE(owner);
    const Answer ownerRead = getTransfer(*owner, transferId);
    ASSERT_TRUE(ownerRead.success) << ownerRead.text;
    EXPECT_EQ(ownerRead.returned()["owner"].text(), sAccounts.owner.name) << ownerRead.text;
}

} // namespace
