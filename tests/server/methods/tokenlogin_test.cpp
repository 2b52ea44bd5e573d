// Logging in with tokens made through the API, against a real server: the
// sessions of download tokens and API tokens, a token whose creator's own
// token is gone, the download limit as transfers use it up, and a password-
// protected token.

#include "tests/server/methods/transfersupport.h"

#include <string>
#include <vector>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::TempDir;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twtl"));

std::string byKey(const char* key, const std::string& value, const std::string& more = "") {
    return "{" + quoted(key) + ":" + quoted(value) + (more.empty() ? "" : "," + more) + "}";
}

// The token session the server gave the connection's token user.
std::string sessionOf(ApiClient& client) {
    const Answer info = client.call("getServerInfo");
    EXPECT_TRUE(info.success) << info.text;
    return info.success ? info.returned()["user"]["tokenSession"].text() : std::string();
}

// One server for the suite, with a small tree the owner makes manifests of.
class TokenLoginTest : public tw::test::ApiServingSuite {
protected:
    static void TearDownTestSuite() {
        sOwner.reset();
        sServer.reset();
        sTree.reset();
        tw::test::ApiServingSuite::TearDownTestSuite();
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        if (sServer) return;
        sServer = std::make_unique<MethodServer>();
        ASSERT_TRUE(sServer->start());
        sTree = std::make_unique<TempDir>();
        openToAll(sTree->path());
        writeTree(sTree->path() / "src", {{"a.bin", 2000}});
        sOwner = sServer->connect(Role::Owner);
        ASSERT_TRUE(sOwner);
        sManifestId = createManifest(*sOwner, (sTree->path() / "src").string(), "/tmp/twtl-nowhere");
        ASSERT_FALSE(sManifestId.empty());
    }

    // A download token of the owner's over manifestId; empty (and a test
    // failure) when refused.
    static std::string downloadToken(const std::string& manifestId, const std::string& more = "") {
        const Answer created = sOwner->call("send.createSharedToken", byKey("manifestId", manifestId, more));
        EXPECT_TRUE(created.success) << created.text;
        return created.success ? created.returned()["token"].text() : std::string();
    }
    static std::string apiToken(const std::string& more = "") {
        const Answer created = sOwner->call("createAPIToken", "{" + more + "}");
        EXPECT_TRUE(created.success) << created.text;
        return created.success ? created.returned()["token"].text() : std::string();
    }
    static uint64_t downloadCount(const std::string& token) {
        const Answer read = sOwner->call("send.getSharedToken", byKey("token", token));
        EXPECT_TRUE(read.success) << read.text;
        return read.success ? read.returned()["downloadCount"].uintValue() : ~0ull;
    }

    static std::unique_ptr<ApiClient> connected() {
        auto client = std::make_unique<ApiClient>();
        EXPECT_TRUE(client->connect(sServer->apiAddress()));
        return client;
    }

    static inline std::unique_ptr<MethodServer> sServer;
    static inline std::unique_ptr<TempDir> sTree;
    static inline std::unique_ptr<ApiClient> sOwner;
    static inline std::string sManifestId;
};

// A download token's first login makes a session; another connection that
// names it works in the same session (it reaches the destination made in
// it), while a fresh login gets a session of its own that reaches nothing
// of the first. A session the server did not make is refused.
TEST_F(TokenLoginTest, DownloadTokenSessionIsMadeOnceAndReusable) {
    const std::string token = downloadToken(sManifestId);
    ASSERT_FALSE(token.empty());

    auto first = sServer->connectWithToken(token);
    ASSERT_TRUE(first);
    const std::string session = sessionOf(*first);
    ASSERT_FALSE(session.empty());
    const std::string destinationId = createDestination(*first, "127.0.0.3", freeUdpPort());
    ASSERT_FALSE(destinationId.empty());

    auto again = sServer->connectWithToken(token, "", session);
    ASSERT_TRUE(again);
    EXPECT_EQ(sessionOf(*again), session);
    const Answer reached = again->call("send.getDestination", byKey("destinationId", destinationId));
    EXPECT_TRUE(reached.success) << reached.text;

    auto fresh = sServer->connectWithToken(token);
    ASSERT_TRUE(fresh);
    const std::string freshSession = sessionOf(*fresh);
    EXPECT_FALSE(freshSession.empty());
    EXPECT_NE(freshSession, session);
    const Answer unreached = fresh->call("send.getDestination", byKey("destinationId", destinationId));
    EXPECT_EQ(failureOf(unreached),
              "DestinationNotFound: Could not access destination '" + destinationId + "': Destination not found.");

    // Neither a made-up session nor one made for another token.
    const std::string otherToken = downloadToken(sManifestId);
    ASSERT_FALSE(otherToken.empty());
    auto other = sServer->connectWithToken(otherToken);
    ASSERT_TRUE(other);
    const std::string otherSession = sessionOf(*other);
    for (const std::string& wrong : {std::string("made-up-session"), otherSession}) {
        SCOPED_TRACE(wrong);
        auto client = connected();
        const Answer login = loginWithToken(*client, token, "", wrong);
        EXPECT_EQ(failureOf(login), "OperationFailed: Failed to auth using token: invalid token session provided.");
        EXPECT_EQ(failureOf(client->call("send.getDestinations")), "NotAuthenticated: You have not authenticated yet.");
    }
}

// Every API-token login lands in the one fixed session, named or not; any
// other session is refused.
TEST_F(TokenLoginTest, ApiTokenHasOnlyTheFixedSession) {
    const std::string token = apiToken(R"("permissions":2,"path":")" + sTree->path().string() + "\"");
    ASSERT_FALSE(token.empty());
    auto first = sServer->connectWithToken(token);
    ASSERT_TRUE(first);
    const std::string session = sessionOf(*first);
    EXPECT_EQ(session.size(), 10u) << session;
    auto second = sServer->connectWithToken(token);
    ASSERT_TRUE(second);
    EXPECT_EQ(sessionOf(*second), session);
    auto named = sServer->connectWithToken(token, "", session);
    ASSERT_TRUE(named);
    EXPECT_EQ(sessionOf(*named), session);

    // A session that a download token's login made is no API-token session.
    const std::string download = downloadToken(sManifestId);
    auto holder = sServer->connectWithToken(download);
    ASSERT_TRUE(holder);
    for (const std::string& wrong : {std::string("0123456789"), sessionOf(*holder)}) {
        SCOPED_TRACE(wrong);
        auto client = connected();
        EXPECT_EQ(failureOf(loginWithToken(*client, token, "", wrong)),
                  "OperationFailed: Failed to auth using token: invalid token session provided.");
    }
}

// A download token made by an API-token user carries the API token's session
// as its creator; once the owner deletes that API token, the download token
// no longer logs in.
TEST_F(TokenLoginTest, TokenOfADeletedApiTokenNoLongerLogsIn) {
    // The listing bit, manifest creation and every bit a download token
    // grants, with the right to grant one.
    const std::string creator = apiToken(R"("permissions":)" + std::to_string(0x3801fe40ull | 0x20000 | 0x20 | 0x2) +
                                         R"(,"path":")" + sTree->path().string() + "\"");
    ASSERT_FALSE(creator.empty());
    auto tokenUser = sServer->connectWithToken(creator);
    ASSERT_TRUE(tokenUser);
    // Its paths are inside its token's folder.
    const std::string manifestId = createManifest(*tokenUser, "/src", "/tmp/twtl-nowhere");
    ASSERT_FALSE(manifestId.empty());
    const Answer made = tokenUser->call("send.createSharedToken", byKey("manifestId", manifestId));
    ASSERT_TRUE(made.success) << made.text;
    const std::string download = made.returned()["token"].text();
    EXPECT_EQ(made.returned()["owner"].text(), "") << made.text;

    EXPECT_TRUE(sServer->connectWithToken(download));

    const Answer deleted = sOwner->call("deleteAPIToken", byKey("token", creator));
    ASSERT_TRUE(deleted.success) << deleted.text;
    auto client = connected();
    EXPECT_EQ(failureOf(loginWithToken(*client, download)),
              "SharedTokenNotFound: Invalid owner token: Could not access token '" + creator + "': Token not found.");
    EXPECT_EQ(failureOf(client->call("send.getDestinations")), "NotAuthenticated: You have not authenticated yet.");
    // The API token itself is gone too.
    EXPECT_EQ(failureOf(loginWithToken(*client, creator)),
              "SharedTokenNotFound: Could not access token '" + creator + "': Token not found.");
}

// With a limit of one download the first transfer uses it up and the second
// is refused, counting nothing. A transfer refused after its download was
// counted gives the download back, so the limit never stops it.
TEST_F(TokenLoginTest, DownloadLimitCountsCreatedTransfersOnly) {
    const std::string limited = downloadToken(sManifestId, R"("downloadLimit":1)");
    ASSERT_FALSE(limited.empty());
    auto holder = sServer->connectWithToken(limited);
    ASSERT_TRUE(holder);
    const std::string destinationId = createDestination(*holder, "127.0.0.3", freeUdpPort());
    ASSERT_FALSE(destinationId.empty());
    const Answer first = createTransfer(*holder, destinationId, sManifestId);
    ASSERT_TRUE(first.success) << first.text;
    EXPECT_EQ(downloadCount(limited), 1u);
    const Answer second = createTransfer(*holder, destinationId, sManifestId);
    EXPECT_EQ(failureOf(second), "OperationFailed: Token download limit reached.");
    EXPECT_EQ(downloadCount(limited), 1u);
    // The limit holds on a new connection too.
    auto later = sServer->connectWithToken(limited);
    ASSERT_TRUE(later);
    const std::string laterDestination = createDestination(*later, "127.0.0.3", freeUdpPort());
    EXPECT_EQ(failureOf(createTransfer(*later, laterDestination, sManifestId)),
              "OperationFailed: Token download limit reached.");

    // The owner deletes the manifest after the token was made over it: the
    // token still names it, so the download is counted before the manifest
    // is found missing, and then given back.
    const std::string goneManifest =
        createManifest(*sOwner, (sTree->path() / "src").string(), "/tmp/twtl-gone");
    ASSERT_FALSE(goneManifest.empty());
    const std::string orphan = downloadToken(goneManifest, R"("downloadLimit":1)");
    ASSERT_FALSE(orphan.empty());
    auto sender = sServer->connectWithToken(orphan);
    ASSERT_TRUE(sender);
    const std::string senderDestination = createDestination(*sender, "127.0.0.3", freeUdpPort());
    const Answer gone = sOwner->call("send.deleteManifest", byKey("manifestId", goneManifest));
    ASSERT_TRUE(gone.success) << gone.text;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(failureOf(createTransfer(*sender, senderDestination, goneManifest)),
                  "ManifestNotFound: Could not access manifest '" + goneManifest + "': Manifest not found.");
        EXPECT_EQ(downloadCount(orphan), 0u);
    }
}

// A password-protected token logs in only with its password; the token's
// form shows that it needs one.
TEST_F(TokenLoginTest, PasswordProtectedTokenNeedsItsPassword) {
    const std::string token = downloadToken(sManifestId, R"("password":"tok-pw-7")");
    ASSERT_FALSE(token.empty());
    const Answer read = sOwner->call("send.getSharedToken", byKey("token", token));
    ASSERT_TRUE(read.success) << read.text;
    EXPECT_TRUE(read.returned()["passwordRequired"].boolValue());

    struct Case {
        std::string password;
        std::string failure; // empty: logs in
    };
    const std::vector<Case> cases = {
        {"", "InvalidCredentials: Incorrect token password."},
        {"tok-pw-8", "InvalidCredentials: Incorrect token password."},
        {"tok-pw-7", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        auto client = connected();
        const Answer login = loginWithToken(*client, token, c.password);
        if (c.failure.empty()) {
            EXPECT_TRUE(login.success) << login.text;
            EXPECT_FALSE(sessionOf(*client).empty());
        } else {
            EXPECT_EQ(failureOf(login), c.failure);
            EXPECT_EQ(failureOf(client->call("send.getDestinations")),
                      "NotAuthenticated: You have not authenticated yet.");
        }
    }
}

} // namespace
