// The shared download-token and API-token methods against a real server:
// tokens made through the API and used from a second connection, who
// reaches which token, the manifest reference a download token holds, the
// kinds' switches, and what reaches tokens.json.

#include "tests/server/methods/transfersupport.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;

// Registered at static initialisation, so Google Test runs this environment's setup before any
// test in the binary; the pointer is kept only so the call is made.
const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twtk"));

// The mask the tests expect of every download token. A download-token user holds it, and
// send.createSharedToken reports it as the new token's permissions. Other masks below are built by
// OR-ing bits onto it.
constexpr uint64_t kDownloadMask = 0x3801fe40ull;
// Bit 63. The API-token test expects a granted mask never to keep it, whatever the creator holds
// or asks for.
constexpr uint64_t kSuperuserBit = 1ull << 63;
// Bit 61. A granted API-token mask is stripped of it just as of the superuser bit.
constexpr uint64_t kWranglerBit = 1ull << 61;

// The prefix that every parameter-reading failure message below starts with; the malformed-request
// rows build their expected texts on it.
const char kRead[] = "Failed to read parameters: ";

// Builds the token methods' parameter object with the token text inserted as it is. For example,
// tokenParams("T", R"("description":"d")") gives {"token":"T","description":"d"}, and an empty
// extra gives {"token":"T"}.
std::string tokenParams(const std::string& token, const std::string& extra = "") {
    return R"({"token":")" + token + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// The single failure text expected for a token out of reach. The tests use it alike for a deleted
// token, a token of another user, a token of the other kind and a made-up text, so a caller cannot
// tell these cases apart.
std::string notFound(const std::string& token) {
    return "SharedTokenNotFound: Could not access token '" + token + "': Token not found.";
}

// The permission mask the client's user holds.
uint64_t permissionsOf(ApiClient& client) {
    const Answer info = client.call("getServerInfo");
    EXPECT_TRUE(info.success) << info.text;
    // Read as an unsigned 64-bit value so that the high bits compare exactly with the granted
    // masks in the API-token test.
    return info.returned()["user"]["permissions"].uintValue();
}

// A finished manifest of the token roles' file, made by the client. An
// API-token user names it inside its token's folder, which is its root.
std::string tokenRolesManifest(ApiClient& client, const MethodServer& server, bool apiTokenUser = false) {
    // An API-token user's root is its token's folder, so it names the file as "/file.txt". Every
    // other user gives the absolute path under tokenRolesDir. The second argument is "file.txt"
    // both ways.
    return createManifest(client, apiTokenUser ? "/file.txt" : (server.tokenRolesDir() / "file.txt").string(),
                          "file.txt");
}

// Creates a token; its JSON answer (a test failure when refused).
Answer createToken(ApiClient& client, const char* method, const std::string& parameters) {
    // The answer is handed back rather than asserted, so each caller picks ASSERT or EXPECT on
    // success. The EXPECT here still marks the test failed and names the method and parameters.
    const Answer answer = client.call(method, parameters);
    EXPECT_TRUE(answer.success) << method << " " << parameters << ": " << answer.text;
    return answer;
}
std::string createDownloadToken(ApiClient& client, const std::string& manifestId, const std::string& extra = "") {
    const Answer answer = createToken(client, "send.createSharedToken",
                                      R"({"manifestId":")" + manifestId + "\"" + (extra.empty() ? "" : "," + extra) + "}");
    // An empty text stands for a refused creation, which is why callers assert on empty() next.
    return answer.success ? answer.returned()["token"].text() : std::string();
}
std::string createApiToken(ApiClient& client, const std::string& parameters) {
    const Answer answer = createToken(client, "createAPIToken", parameters);
    return answer.success ? answer.returned()["token"].text() : std::string();
}

// The default "{}" passes no limit. The result keeps the server's order, which matters where whole
// vectors are compared rather than sets.
std::vector<std::string> listed(ApiClient& client, const char* method, const std::string& parameters = "{}") {
    const Answer answer = client.call(method, parameters);
    EXPECT_TRUE(answer.success) << method << ": " << answer.text;
    std::vector<std::string> tokens;
    // On a failed call the list comes back empty after the test failure is recorded, so a later
    // comparison does not also read a missing "returned" node.
    if (!answer.success) return tokens;
    // Each element of the returned array is one token object; only its "token" text is kept.
    for (const q7::JsonNode* token : answer.returned().elements()) tokens.push_back((*token)["token"].text());
    return tokens;
}

// Uses a fresh connection each time, so a refused login leaves no half-authenticated client
// behind. A failed connect also gives false, so false alone does not tell a refused login from an
// unreachable server.
bool canLogIn(const MethodServer& server, const std::string& token, const std::string& password = "") {
    ApiClient client;
    if (!client.connect(server.apiAddress())) return false;
    return loginWithToken(client, token, password).success;
}

// Whether the superuser's forced garbage collection removed the manifest:
// it removes only manifests that nothing references.
bool collectedManifest(const MethodServer& server, const std::string& manifestId) {
    // Two separate connections: the collection needs the superuser, and the manifest is read back
    // as the owner.
    auto super = server.connect(Role::Superuser);
    auto owner = server.connect(Role::Owner);
    if (!super || !owner) return false;
    // force:true makes the collection run now. The caller then reads the result at once without
    // waiting.
    const Answer collected = super->call("garbageCollect", R"({"force":true})");
    EXPECT_TRUE(collected.success) << collected.text;
    const Answer manifest = owner->call("send.getManifest", R"({"manifestId":")" + manifestId + "\"}");
    // Any failure to read the manifest back counts as collected, not only a not-found answer.
    return !manifest.success;
}

// The file once no save changes it any more for a moment (a save queued by
// an earlier call may still be on its way).
std::string settledFile(const boost::filesystem::path& path) {
    // Returns only after five reads in a row, 100 ms apart, match the previous read, so at least
    // half a second without change. A change at any read resets the count; for example, a change
    // at the third read needs five more quiet reads after it.
    std::string last = readAll(path);
    for (int quiet = 0; quiet < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string now = readAll(path);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

// The suite's tests share one server. Its static prepare only reports whether prepareTokenRoles
// succeeded on the server it is given, and the tests rely on the download token, API token,
// manifest and folder that this sets up.
class TokenMethodsTest : public SharedServerSuite<TokenMethodsTest> {
public:
    static bool prepare(MethodServer& server) { return server.prepareTokenRoles(); }

protected:
    // The saved token store. The restart test builds the same path for its own server.
    boost::filesystem::path tokensFile() const { return server().stateDir() / "tokens" / "tokens.json"; }

};

TEST_F(TokenMethodsTest, TokenRolesLogInWithTheirTokensMasks) {
    struct Row {
        Role role;
        const std::string& token;
        uint64_t permissions;
    };
    // Expected masks: the download-token role holds kDownloadMask, and the API-token role holds 2,
    // the listing bit it was given.
    for (const Row& row : {Row{Role::DownloadToken, server().downloadToken(), kDownloadMask},
                           Row{Role::ApiToken, server().apiToken(), 2}}) {
        SCOPED_TRACE(roleName(row.role));
        auto client = server().connect(row.role);
        ASSERT_TRUE(client);
        const Answer info = client->call("getServerInfo");
        ASSERT_TRUE(info.success) << info.text;
        const q7::JsonNode& user = info.returned()["user"];
        // The login reports the very token text it used, and neither role is marked wrangler or
        // superuser.
        EXPECT_EQ(user["token"].text(), row.token);
        EXPECT_EQ(user["permissions"].uintValue(), row.permissions);
        EXPECT_FALSE(user["wrangler"].boolValue());
        EXPECT_FALSE(user["superuser"].boolValue());
    }
    // The download-token user reads the manifest its token names.
    auto download = server().connect(Role::DownloadToken);
    ASSERT_TRUE(download);
    // The manifest named by the role's own token is readable with that token's mask alone.
    const Answer manifest =
        download->call("send.getManifest", R"({"manifestId":")" + server().tokenManifest() + "\"}");
    EXPECT_TRUE(manifest.success) << manifest.text;
}

// Each method is called by every role, and the seven outcomes are checked in expectGate's role
// order. The parameters are chosen to fail once past the gate; for example, "{}" to
// send.createSharedToken lacks manifestId, which the malformed-request test shows is an
// InvalidParameterFormat refusal.
TEST_F(TokenMethodsTest, EveryTokenMethodIsGatedByItsOwnBit) {
    // Parameters that fail after the gate, so that no role changes anything.
    const std::vector<std::pair<std::string, std::string>> methods = {
        {"send.createSharedToken", "{}"},         {"send.getSharedToken", R"({"token":""})"},
        {"send.getSharedTokens", R"({"limit":"x"})"}, {"send.updateSharedToken", R"({"token":""})"},
        {"send.deleteSharedToken", R"({"token":""})"}, {"createAPIToken", R"({"permissions":"x"})"},
        {"getAPIToken", R"({"token":""})"},          {"getAPITokens", R"({"limit":"x"})"},
        {"updateAPIToken", R"({"token":""})"},       {"deleteAPIToken", R"({"token":""})"},
    };
    // Neither token role holds a token bit: a download token's fixed mask
    // has none, the API token was given only the listing bit.
    for (const auto& [method, parameters] : methods)
        expectGate(server(), method, parameters,
                   {Gate::Passes, Gate::Passes, Gate::Passes, Gate::Passes, Gate::NotAuthenticated,
                    Gate::LacksPermission, Gate::LacksPermission});
}

TEST_F(TokenMethodsTest, DownloadTokenMadeThroughTheApiLetsASecondConnectionReadItsManifest) {
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string manifestId = tokenRolesManifest(*owner, server());
    ASSERT_FALSE(manifestId.empty());
    // Asks for every optional setting at once, so that each one shows up in the created token's
    // answer below.
    const Answer created =
        createToken(*owner, "send.createSharedToken",
                    R"({"manifestId":")" + manifestId +
                        R"(","downloadLimit":3,"timeLimitSeconds":3600,"password":"pw-twtk","description":"for B"})");
    ASSERT_TRUE(created.success);
    EXPECT_EQ(created.message, "Shared token created successfully.");
    const q7::JsonNode& token = created.returned();
    const std::string text = token["token"].text();
    // An account that creates a token directly gets its name as owner and an empty ownerToken;
    // only a token user's creations carry its API token there.
    EXPECT_EQ(token["owner"].text(), sAccounts.owner.name);
    EXPECT_EQ(token["ownerToken"].text(), "");
    EXPECT_EQ(token["manifestId"].text(), manifestId);
    EXPECT_EQ(token["downloadLimit"].uintValue(), 3u);
    EXPECT_EQ(token["downloadCount"].uintValue(), 0u);
    // Times are in microseconds. A limit of 3600 seconds adds 3,600,000,000 to creationTime, and
    // the expiry is counted from creation.
    EXPECT_EQ(token["expiryTime"].uintValue(), token["creationTime"].uintValue() + 3600ull * 1000000ull);
    EXPECT_TRUE(token["passwordRequired"].boolValue());
    EXPECT_EQ(token["description"].text(), "for B");
    // A download token always gets the fixed download mask. It also has no "path", unlike an API
    // token.
    EXPECT_EQ(token["permissions"].uintValue(), kDownloadMask);
    EXPECT_EQ(token.find("path"), nullptr) << created.text;

    // What the creator reads back is what it was given.
    const Answer read = owner->call("send.getSharedToken", tokenParams(text));
    ASSERT_TRUE(read.success) << read.text;
    EXPECT_EQ(read.message, "Shared token state read.");
    EXPECT_EQ(read.returned()["description"].text(), "for B");
    // A read repeats the stored creationTime rather than stamping a new one.
    EXPECT_EQ(read.returned()["creationTime"].uintValue(), token["creationTime"].uintValue());

    // The password is required; with it the token user reads the manifest
    // and only that one.
    EXPECT_FALSE(canLogIn(server(), text));
    EXPECT_FALSE(canLogIn(server(), text, "pw-wrong"));
    auto user = server().connectWithToken(text, "pw-twtk");
    ASSERT_TRUE(user);
    const Answer manifest = user->call("send.getManifest", R"({"manifestId":")" + manifestId + "\"}");
    EXPECT_TRUE(manifest.success) << manifest.text;
    // A token user sees no owner name on the manifest it reaches.
    EXPECT_EQ(manifest.returned()["owner"].text(), "") << manifest.text;
    // The token reaches only its own manifest, not the token roles' manifest that another token
    // names.
    EXPECT_FALSE(user->call("send.getManifest", R"({"manifestId":")" + server().tokenManifest() + "\"}").success);
}

// For each creator the expected mask is computed from that creator's own permissions, so the same
// rule is checked for owner, wrangler and superuser.
TEST_F(TokenMethodsTest, ApiTokenMaskStaysWithinTheCreatorsWithoutSuperuserOrWranglerBits) {
    const uint64_t all = ~0ull;
    struct Row {
        Role creator;
        std::string parameters;
        bool allRequested;
    };
    // Every row uses the same folder, which the created token reports back as its path.
    const std::string path = R"("path":")" + server().tokenRolesDir().string() + "\"";
    const std::vector<Row> rows = {
        {Role::Owner, "{" + path + "}", false},
        {Role::Owner, "{" + path + R"(,"permissions":18446744073709551615})", true},
        {Role::Wrangler, "{" + path + R"(,"permissions":18446744073709551615})", true},
        {Role::Superuser, "{" + path + R"(,"permissions":18446744073709551615})", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(roleName(row.creator)) + " " + row.parameters);
        auto creator = server().connect(row.creator);
        ASSERT_TRUE(creator);
        // Read before creating, so that the expected mask is the creator's mask at creation time.
        const uint64_t own = permissionsOf(*creator);
        const Answer created = createToken(*creator, "createAPIToken", row.parameters);
        ASSERT_TRUE(created.success);
        // API-token creation answers with this message for every creator here.
        EXPECT_EQ(created.message, "Upload token created successfully.");
        const uint64_t granted = created.returned()["permissions"].uintValue();
        // Without "permissions" the token may only list.
        const uint64_t expected = row.allRequested ? own & all & ~kSuperuserBit & ~kWranglerBit : 2;
        EXPECT_EQ(granted, expected);
        EXPECT_EQ(created.returned()["path"].text(), server().tokenRolesDir().string());
        EXPECT_EQ(created.returned().find("manifestId"), nullptr) << created.text;
        // An API token created without timeLimitSeconds has a null expiry rather than a number.
        EXPECT_TRUE(created.returned()["expiryTime"].isNull()) << created.text;

        // The token user holds exactly that mask, and cannot raise itself.
        auto user = server().connectWithToken(created.returned()["token"].text());
        ASSERT_TRUE(user);
        const Answer info = user->call("getServerInfo");
        ASSERT_TRUE(info.success) << info.text;
        // The logged-in token user holds exactly the granted mask and is marked neither superuser
        // nor wrangler.
        EXPECT_EQ(info.returned()["user"]["permissions"].uintValue(), granted);
        EXPECT_FALSE(info.returned()["user"]["superuser"].boolValue());
        EXPECT_FALSE(info.returned()["user"]["wrangler"].boolValue());
    }
}

TEST_F(TokenMethodsTest, TokenUserSeesNoOwnerAndReachesOnlyItsOwnSessionsTokens) {
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    // An API token that may make manifests and download tokens, and asks
    // for API tokens too.
    const uint64_t mask = kDownloadMask | 0x20 | 0x20000 | 0x40000 | 0x100000 | 0x200000 | 0x400000;
    // The API token is rooted at the token roles' folder, so its user's manifest names start at
    // "/".
    const std::string apiToken = createApiToken(
        *owner, R"({"path":")" + server().tokenRolesDir().string() + R"(","permissions":)" + std::to_string(mask) + "}");
    ASSERT_FALSE(apiToken.empty());
    // A token of the owner's own, used to check that the token user cannot reach the account's
    // tokens.
    const std::string ownersToken = createDownloadToken(*owner, server().tokenManifest());
    ASSERT_FALSE(ownersToken.empty());

    auto user = server().connectWithToken(apiToken);
    ASSERT_TRUE(user);
    const std::string manifestId = tokenRolesManifest(*user, server(), true);
    ASSERT_FALSE(manifestId.empty());
    const Answer created = createToken(*user, "send.createSharedToken", R"({"manifestId":")" + manifestId + "\"}");
    ASSERT_TRUE(created.success);
    const std::string text = created.returned()["token"].text();
    EXPECT_EQ(created.returned()["owner"].text(), "") << created.text;
    // A download token made by a token user records that API token as ownerToken and shows it no
    // owner name.
    EXPECT_EQ(created.returned()["ownerToken"].text(), apiToken) << created.text;

    // The token user lists only what its own session made; the account's
    // own tokens are out of its reach.
    EXPECT_EQ(listed(*user, "send.getSharedTokens"), std::vector<std::string>{text});
    const Answer foreign = user->call("send.getSharedToken", tokenParams(ownersToken));
    // A foreign token is answered exactly like a missing one.
    EXPECT_EQ(failureOf(foreign), notFound(ownersToken));
    const Answer own = user->call("send.getSharedToken", tokenParams(text));
    ASSERT_TRUE(own.success) << own.text;
    EXPECT_EQ(own.returned()["owner"].text(), "") << own.text;
    // A manifest of the account itself is not the token user's to lend.
    const Answer lend = user->call("send.createSharedToken", R"({"manifestId":")" + server().tokenManifest() + "\"}");
    EXPECT_FALSE(lend.success) << lend.text;
    // The token user cannot lend the account's manifest; it is told the manifest is not found, as
    // if it did not exist.
    EXPECT_EQ(lend.errorType, "ManifestNotFound") << lend.text;
    // Token users make no API tokens, whatever their mask.
    const Answer nested = user->call("createAPIToken", "{}");
    // This refusal holds even though the mask asks for API-token bits.
    EXPECT_EQ(failureOf(nested), "InsufficientPermissions: Operation not supported by token users.");

    // The account sees the owner's name and which token made it.
    const Answer seen = owner->call("send.getSharedToken", tokenParams(text));
    ASSERT_TRUE(seen.success) << seen.text;
    // Read by the account, the same token shows the owner's name and the API token that made it.
    EXPECT_EQ(seen.returned()["owner"].text(), sAccounts.owner.name);
    EXPECT_EQ(seen.returned()["ownerToken"].text(), apiToken);

    // The token user deletes its own token; its account's stays.
    EXPECT_EQ(failureOf(user->call("send.deleteSharedToken", tokenParams(ownersToken))), notFound(ownersToken));
    EXPECT_TRUE(owner->call("send.getSharedToken", tokenParams(ownersToken)).success);
    const Answer deleted = user->call("send.deleteSharedToken", tokenParams(text));
    EXPECT_TRUE(deleted.success) << deleted.text;
    EXPECT_EQ(deleted.message, "Shared token deleted.");
    // The token user's deletion removes the token for the account too.
    EXPECT_EQ(failureOf(owner->call("send.getSharedToken", tokenParams(text))), notFound(text));
    // Both tokens are removed so that the shared server's lists are as they were for later tests.
    EXPECT_TRUE(owner->call("deleteAPIToken", tokenParams(apiToken)).success);
    EXPECT_TRUE(owner->call("send.deleteSharedToken", tokenParams(ownersToken)).success);
}

TEST_F(TokenMethodsTest, ListsAndReadsKeepToTheKindAndTheCallersReach) {
    // "other" makes tokens of both kinds here and nowhere else.
    auto other = server().connect(Role::Other);
    auto owner = server().connect(Role::Owner);
    auto wrangler = server().connect(Role::Wrangler);
    ASSERT_TRUE(other && owner && wrangler);
    const std::string manifestId = tokenRolesManifest(*other, server());
    ASSERT_FALSE(manifestId.empty());
    // Sets, so the sizes checked below prove that each creation returned a distinct token.
    std::set<std::string> downloads, apis;
    for (int i = 0; i < 3; ++i) downloads.insert(createDownloadToken(*other, manifestId));
    const std::string path = R"({"path":")" + server().tokenRolesDir().string() + "\"}";
    // An API token needs only a path here; with no permissions given it gets the listing bit.
    for (int i = 0; i < 2; ++i) apis.insert(createApiToken(*other, path));
    ASSERT_EQ(downloads.size(), 3u);
    ASSERT_EQ(apis.size(), 2u);
    auto asSet = [](const std::vector<std::string>& tokens) { return std::set<std::string>(tokens.begin(), tokens.end()); };

    // Called once directly to check the message, which listed does not return.
    const Answer all = other->call("send.getSharedTokens");
    EXPECT_EQ(all.message, "Shared tokens read.");
    EXPECT_EQ(asSet(listed(*other, "send.getSharedTokens")), downloads);
    EXPECT_EQ(asSet(listed(*other, "getAPITokens")), apis);
    EXPECT_EQ(other->call("getAPITokens").message, "API tokens read.");
    // The limit counts written tokens: the other kind's are skipped, not
    // counted, so a limit of 2 still gives 2 download tokens.
    for (const auto& [method, limit, total] :
         std::vector<std::tuple<const char*, int, size_t>>{{"send.getSharedTokens", 2, 3},
                                                           {"send.getSharedTokens", 3, 3},
                                                           {"send.getSharedTokens", 5, 3},
                                                           {"getAPITokens", 1, 2},
                                                           {"getAPITokens", 0, 2}}) {
        SCOPED_TRACE(std::string(method) + " limit " + std::to_string(limit));
        const std::vector<std::string> some = listed(*other, method, "{\"limit\":" + std::to_string(limit) + "}");
        EXPECT_EQ(some.size(), limit == 0 ? total : std::min<size_t>(size_t(limit), total));
        const std::set<std::string>& kind = std::string(method) == "getAPITokens" ? apis : downloads;
        // Every token a limited list returns belongs to the kind that was asked for.
        for (const std::string& token : some) EXPECT_EQ(kind.count(token), 1u) << token;
    }

    // Another user sees none of them, a wrangler all.
    for (const std::string& token : listed(*owner, "send.getSharedTokens")) EXPECT_EQ(downloads.count(token), 0u);
    for (const std::string& token : listed(*owner, "getAPITokens")) EXPECT_EQ(apis.count(token), 0u);
    const std::set<std::string> wranglerSees = asSet(listed(*wrangler, "send.getSharedTokens"));
    for (const std::string& token : downloads) EXPECT_EQ(wranglerSees.count(token), 1u) << token;

    // Sets are ordered, so this is simply the smallest text; any member of the kind would do.
    const std::string download = *downloads.begin();
    const std::string api = *apis.begin();
    struct Row {
        Role role;
        const char* method;
        std::string token;
        bool found;
    };
    // The expected owner on a found read is other's name even when a wrangler reads, since the
    // token keeps its creator.
    for (const Row& row : std::vector<Row>{
             {Role::Other, "send.getSharedToken", download, true},
             {Role::Other, "getAPIToken", api, true},
             // The other kind's text is not found.
             {Role::Other, "getAPIToken", download, false},
             {Role::Other, "send.getSharedToken", api, false},
             {Role::Owner, "send.getSharedToken", download, false},
             {Role::Owner, "getAPIToken", api, false},
             {Role::Wrangler, "send.getSharedToken", download, true},
             {Role::Wrangler, "getAPIToken", api, true},
             {Role::Other, "getAPIToken", "NOSUCHTOK-ENS-TOKENX", false},
         }) {
        SCOPED_TRACE(std::string(roleName(row.role)) + " " + row.method + " " + row.token);
        auto client = server().connect(row.role);
        ASSERT_TRUE(client);
        const Answer answer = client->call(row.method, tokenParams(row.token));
        if (row.found) {
            ASSERT_TRUE(answer.success) << answer.text;
            EXPECT_EQ(answer.returned()["token"].text(), row.token);
            EXPECT_EQ(answer.returned()["owner"].text(), sAccounts.other.name);
        } else {
            // A token of the wrong kind, a token of another user and a made-up text all get the
            // same not-found text.
            EXPECT_EQ(failureOf(answer), notFound(row.token));
        }
    }

    // Another user can neither change nor delete them.
    for (const auto& [method, token] : std::vector<std::pair<const char*, std::string>>{
             {"send.updateSharedToken", download}, {"updateAPIToken", api},
             {"send.deleteSharedToken", download}, {"deleteAPIToken", api}}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(failureOf(owner->call(method, tokenParams(token, R"("description":"taken")"))), notFound(token));
    }
    EXPECT_EQ(asSet(listed(*other, "send.getSharedTokens")), downloads);
    EXPECT_EQ(asSet(listed(*other, "getAPITokens")), apis);
    // The descriptions are still empty, so no refused update changed anything.
    for (const std::string& token : downloads)
        EXPECT_EQ(other->call("send.getSharedToken", tokenParams(token)).returned()["description"].text(), "");

    // Cleans up after the test, since the server is shared.
    for (const std::string& token : downloads) EXPECT_TRUE(other->call("send.deleteSharedToken", tokenParams(token)).success);
    for (const std::string& token : apis) {
        const Answer deleted = other->call("deleteAPIToken", tokenParams(token));
        EXPECT_TRUE(deleted.success) << deleted.text;
        EXPECT_EQ(deleted.message, "API token deleted.");
        // A deleted API token no longer logs in.
        EXPECT_FALSE(canLogIn(server(), token));
        // Gone is gone: a second deletion finds nothing.
        EXPECT_EQ(failureOf(other->call("deleteAPIToken", tokenParams(token))), notFound(token));
    }
    // Other's lists are empty again after its own deletions.
    EXPECT_TRUE(listed(*other, "send.getSharedTokens").empty());
    EXPECT_TRUE(listed(*other, "getAPITokens").empty());
}

TEST_F(TokenMethodsTest, UpdatesCountFromCreationAndChangeOnlyTheKeysGiven) {
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    // A 600-second limit and a description, so later updates can show which of the two each one
    // leaves alone.
    const Answer created = createToken(
        *owner, "createAPIToken",
        R"({"path":")" + server().tokenRolesDir().string() + R"(","timeLimitSeconds":600,"description":"first"})");
    ASSERT_TRUE(created.success);
    const std::string token = created.returned()["token"].text();
    // Every expiry below is counted from this creation time, in microseconds.
    const uint64_t creation = created.returned()["creationTime"].uintValue();
    ASSERT_TRUE(canLogIn(server(), token));

    // Reads the token back and checks the read message on each use.
    auto state = [&] {
        const Answer read = owner->call("getAPIToken", tokenParams(token));
        EXPECT_TRUE(read.success) << read.text;
        EXPECT_EQ(read.message, "API token state read.");
        return read;
    };
    struct Row {
        std::string change;
        // 0: never expires.
        uint64_t expiry;
        std::string description;
    };
    // The rows run in order, each starting from the state the previous row left. The first keeps
    // expiry creation + 600,000,000. The second moves it to creation + 3,600,000,000 and keeps
    // "second". The third clears both. The empty change leaves them cleared.
    const std::vector<Row> rows = {
        // Only the description: the expiry stays.
        {R"("description":"second")", creation + 600ull * 1000000, "second"},
        // Only the limit, counted from creation: the description stays.
        {R"("timeLimitSeconds":3600)", creation + 3600ull * 1000000, "second"},
        {R"("timeLimitSeconds":0,"description":"")", 0, ""},
        {"", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        const Answer updated = owner->call("updateAPIToken", tokenParams(token, row.change));
        ASSERT_TRUE(updated.success) << updated.text;
        EXPECT_EQ(updated.message, "API token updated.");
        const Answer read = state();
        // A limit of 0 shows as a null expiryTime, not as the number 0.
        if (row.expiry == 0) {
            EXPECT_TRUE(read.returned()["expiryTime"].isNull()) << read.text;
        } else {
            EXPECT_EQ(read.returned()["expiryTime"].uintValue(), row.expiry);
        }
        EXPECT_EQ(read.returned()["description"].text(), row.description);
        // No update moves creationTime.
        EXPECT_EQ(read.returned()["creationTime"].uintValue(), creation);
    }

    // One second from creation has already passed, or soon will: the token
    // stops working, and a limit of 0 brings it back.
    ASSERT_TRUE(owner->call("updateAPIToken", tokenParams(token, R"("timeLimitSeconds":1)")).success);
    ASSERT_TRUE(eventually([&] {
        ApiClient client;
        return client.connect(server().apiAddress()) &&
               failureOf(loginWithToken(client, token)) == "SharedTokenExpired: Token has expired.";
    }));
    // Setting the limit back to 0 removes the expiry, and the token logs in again.
    ASSERT_TRUE(owner->call("updateAPIToken", tokenParams(token, R"("timeLimitSeconds":0)")).success);
    EXPECT_TRUE(canLogIn(server(), token));

    // The download kind answers with its own texts.
    const std::string download = createDownloadToken(*owner, server().tokenManifest());
    const Answer updated = owner->call("send.updateSharedToken", tokenParams(download, R"("description":"d")"));
    EXPECT_TRUE(updated.success) << updated.text;
    EXPECT_EQ(updated.message, "Shared token updated.");
    EXPECT_EQ(owner->call("send.getSharedToken", tokenParams(download)).returned()["description"].text(), "d");
    // Each kind's update finds only its own kind.
    EXPECT_EQ(failureOf(owner->call("updateAPIToken", tokenParams(download, R"("description":"x")"))),
              notFound(download));
    EXPECT_EQ(failureOf(owner->call("send.updateSharedToken", tokenParams(token, R"("description":"x")"))),
              notFound(token));
    EXPECT_EQ(owner->call("send.getSharedToken", tokenParams(download)).returned()["description"].text(), "d");
    EXPECT_TRUE(owner->call("send.deleteSharedToken", tokenParams(download)).success);
    EXPECT_TRUE(owner->call("deleteAPIToken", tokenParams(token)).success);
}

// Creation, deletion and a refused deletion leave audit records, none of
// which names a token in clear.
TEST_F(TokenMethodsTest, AuditRecordsNameNoTokenInClear) {
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string download = createDownloadToken(*owner, server().tokenManifest());
    const std::string api = createApiToken(*owner, R"({"path":")" + server().tokenRolesDir().string() + "\"}");
    ASSERT_FALSE(download.empty() || api.empty());
    EXPECT_TRUE(owner->call("send.deleteSharedToken", tokenParams(download)).success);
    EXPECT_TRUE(owner->call("deleteAPIToken", tokenParams(api)).success);
    EXPECT_FALSE(owner->call("send.deleteSharedToken", tokenParams(download)).success);
    EXPECT_FALSE(owner->call("deleteAPIToken", tokenParams(api)).success);
    // The surrounding spaces and the "(" or " fail" endings tell a successful deletion's record
    // from a refused one's. The refused ones come from the second deletions just above.
    for (const std::string& record : {std::string(" createSharedToken "), std::string(" createAPIToken "),
                                      std::string(" deleteSharedToken ("), std::string(" deleteSharedToken fail"),
                                      std::string(" deleteAPIToken fail")}) {
        SCOPED_TRACE(record);
        EXPECT_TRUE(eventually([&] { return server().log().find(record) != std::string::npos; }, 10));
    }
    // Taken after every record is present. Neither token text may appear anywhere in it.
    const std::string log = server().log();
    EXPECT_EQ(log.find(download), std::string::npos);
    EXPECT_EQ(log.find(api), std::string::npos);
}

TEST_F(TokenMethodsTest, MalformedRequestsChangeNoToken) {
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string manifestId = server().tokenManifest();
    const std::string token = server().apiToken();
    // Settled first, so that a save still queued from earlier calls is not taken as a change made
    // by the refused requests.
    const std::string before = settledFile(tokensFile());
    ASSERT_FALSE(before.empty());
    const std::vector<std::string> downloadsBefore = listed(*owner, "send.getSharedTokens");
    const std::vector<std::string> apisBefore = listed(*owner, "getAPITokens");

    const std::string read = kRead;
    // Message prefixes: a missing key's text ends with the key name; the overflow text comes from
    // values such as -1 or 4294967296 (2^32).
    const std::string missing = read + "Required key not found: ";
    const std::string empty = read + "String must not be empty.";
    const std::string overflow = read + "Failed to store value: value out of range.";
    // The key is quoted, and the reader's own reason follows the ": ", so rows built with it are
    // checked as prefixes.
    auto parse = [&read](const char* key) { return read + "Failed to parse key: \"" + key + "\": "; };
    const std::string byManifest = R"("manifestId":")" + manifestId + "\"";
    struct Row {
        const char* method;
        std::string parameters;
        std::string message;
        const char* type;
    };
    // Each row is an exact expected errorType plus a message that is matched whole or as a prefix.
    const std::vector<Row> rows = {
        {"send.createSharedToken", "{}", missing + "manifestId", "InvalidParameterFormat"},
        {"send.createSharedToken", R"({"manifestId":""})", empty, "InvalidParameter"},
        {"send.createSharedToken", R"({"manifestId":5})", parse("manifestId"), "InvalidParameterFormat"},
        {"send.createSharedToken", R"({"manifestId":"00000000000000001000000000000000"})", "",
         "ManifestNotFound"},
        {"send.createSharedToken", "{" + byManifest + R"(,"downloadLimit":"x"})", parse("downloadLimit"),
         "InvalidParameterFormat"},
        {"send.createSharedToken", "{" + byManifest + R"(,"downloadLimit":-1})", overflow, "InvalidParameter"},
        {"send.createSharedToken", "{" + byManifest + R"(,"timeLimitSeconds":4294967296})", overflow,
         "InvalidParameter"},
        {"send.createSharedToken", "{" + byManifest + R"(,"password":""})", empty, "InvalidParameter"},
        {"send.createSharedToken", "{" + byManifest + R"(,"description":7})", parse("description"),
         "InvalidParameterFormat"},
        {"createAPIToken", R"({"path":""})", empty, "InvalidParameter"},
        {"createAPIToken", R"({"permissions":"all"})", parse("permissions"), "InvalidParameterFormat"},
        {"createAPIToken", R"({"timeLimitSeconds":-5})", overflow, "InvalidParameter"},
        {"createAPIToken", R"({"password":""})", empty, "InvalidParameter"},
        {"createAPIToken", R"({"description":[]})", parse("description"), "InvalidParameterFormat"},
        {"send.getSharedToken", "{}", missing + "token", "InvalidParameterFormat"},
        {"getAPIToken", R"({"token":""})", empty, "InvalidParameter"},
        {"send.getSharedTokens", R"({"limit":"x"})", parse("limit"), "InvalidParameterFormat"},
        {"getAPITokens", R"({"limit":-1})", overflow, "InvalidParameter"},
        {"send.updateSharedToken", "{}", missing + "token", "InvalidParameterFormat"},
        {"updateAPIToken", tokenParams(token, R"("timeLimitSeconds":"soon")"), parse("timeLimitSeconds"),
         "InvalidParameterFormat"},
        // A bad later key stops the update before anything changes.
        {"updateAPIToken", tokenParams(token, R"("timeLimitSeconds":1,"description":false)"),
         parse("description"), "InvalidParameterFormat"},
        {"send.deleteSharedToken", R"({"token":7})", parse("token"), "InvalidParameterFormat"},
        {"deleteAPIToken", "{}", missing + "token", "InvalidParameterFormat"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        const Answer answer = owner->call(row.method, row.parameters);
        // A reply must arrive, so a dropped connection is not counted as a refusal.
        ASSERT_TRUE(answer.received);
        EXPECT_FALSE(answer.success) << answer.text;
        EXPECT_EQ(answer.errorType, row.type) << answer.text;
        // A text ending in ": " is a prefix followed by the reader's reason.
        if (row.message.empty() || row.message.back() == ' ') {
            EXPECT_EQ(answer.message.rfind(row.message, 0), 0u) << answer.text;
        } else {
            EXPECT_EQ(answer.message, row.message);
        }
    }
    EXPECT_EQ(listed(*owner, "send.getSharedTokens"), downloadsBefore);
    EXPECT_EQ(listed(*owner, "getAPITokens"), apisBefore);
    const Answer api = owner->call("getAPIToken", tokenParams(token));
    // The row with "timeLimitSeconds":1 and a bad description left the expiry null, so a bad later
    // key stops the whole update.
    EXPECT_TRUE(api.returned()["expiryTime"].isNull()) << api.text;
    // The saved file must match byte for byte, so no refused request reached tokens.json either.
    EXPECT_EQ(settledFile(tokensFile()), before);
}

// A download token holds one reference on its manifest from its creation
// until it goes; a creation that fails after taking the reference gives it
// back. The superuser's forced garbage collection shows which: it removes
// exactly the manifests nothing references. On a server of its own, so the
// collection touches no other test's objects.
TEST_F(TokenMethodsTest, ManifestReferenceIsHeldWhileTheTokenLivesAndGivenBackOnEveryFailedCreation) {
    // A private server, so its forced collections touch no other test's manifests.
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.prepareTokenRoles());
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(owner);

    // An API-token user that may make manifests and ask for download tokens
    // but lacks the rest of a download token's mask.
    const std::string lacking = createApiToken(
        *owner, R"({"path":")" + server.tokenRolesDir().string() + R"(","permissions":)" +
                    std::to_string(0x20 | 0x40 | 0x20000) + "}");
    ASSERT_FALSE(lacking.empty());
    auto tokenUser = server.connectWithToken(lacking);
    ASSERT_TRUE(tokenUser);

    struct Row {
        const char* what;
        bool byTokenUser;
        // The manifest's source: a missing file makes a manifest that
        // failed.
        bool missingSource;
        std::string extra;
        std::string failure;
    };
    // Each row makes a fresh manifest and is refused for a different reason. The expected failures
    // are prefixes; "%s" stands for the row's manifest ID.
    const std::vector<Row> rows = {
        {"manifest not complete", false, true, "", "OperationFailed: Manifest %s has not been successfully processed."},
        {"password empty", false, false, R"(,"password":"")",
         "InvalidParameter: Failed to read parameters: String must not be empty."},
        {"bad limit", false, false, R"(,"downloadLimit":"x")",
         "InvalidParameterFormat: Failed to read parameters: Failed to parse key: \"downloadLimit\": "},
        {"creator lacks the download bits", true, false, "",
         "InsufficientPermissions: User does not have sufficient permissions to grant a download token."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ApiClient& client = row.byTokenUser ? *tokenUser : *owner;
        std::string manifestId;
        if (row.missingSource) {
            // A mapping to a file that does not exist. Creating the manifest succeeds, but its
            // processing does not complete.
            const Answer made = client.call("send.createManifest",
                                            R"({"fileMappings":{")" + (server.tokenRolesDir() / "missing").string() +
                                                R"(":"missing"}})");
            ASSERT_TRUE(made.success) << made.text;
            manifestId = made.returned()["manifestId"].text();
            const Answer done = client.call("send.waitForManifest", R"({"manifestId":")" + manifestId + "\"}");
            // The token creation is meant to be refused because the manifest is not complete, so a
            // completed manifest would make the row meaningless.
            ASSERT_NE(done.returned()["status"].text(), "complete") << done.text;
        } else {
            manifestId = tokenRolesManifest(client, server, row.byTokenUser);
        }
        ASSERT_FALSE(manifestId.empty());
        const Answer refused =
            client.call("send.createSharedToken", R"({"manifestId":")" + manifestId + "\"" + row.extra + "}");
        EXPECT_FALSE(refused.success) << refused.text;
        std::string failure = row.failure;
        // The manifest ID is put into the expected text at its "%s".
        if (const size_t at = failure.find("%s"); at != std::string::npos) failure.replace(at, 2, manifestId);
        // Matched as a prefix, since the bad-limit text ends in ": " and the reader's reason
        // follows it.
        EXPECT_EQ(failureOf(refused).rfind(failure, 0), 0u) << refused.text;
        // Each refused creation must leave the manifest unreferenced, so the forced collection
        // removes it.
        EXPECT_TRUE(collectedManifest(server, manifestId)) << "the refused creation kept a reference";
    }

    // A token made: the manifest stays through a collection until the token
    // is deleted.
    const std::string manifestId = tokenRolesManifest(*owner, server);
    const std::string token = createDownloadToken(*owner, manifestId);
    ASSERT_FALSE(token.empty());
    // While the token lives, the collection keeps its manifest, and the token still logs in.
    EXPECT_FALSE(collectedManifest(server, manifestId));
    EXPECT_TRUE(canLogIn(server, token));
    const Answer deleted = owner->call("send.deleteSharedToken", tokenParams(token));
    ASSERT_TRUE(deleted.success) << deleted.text;
    EXPECT_FALSE(canLogIn(server, token));
    // Deleting the token releases the reference, and the next collection removes the manifest.
    EXPECT_TRUE(collectedManifest(server, manifestId));
    // The token roles' manifest is still held by its token.
    EXPECT_FALSE(collectedManifest(server, server.tokenManifest()));
    // A stop status of 0 is required from this private server.
    EXPECT_EQ(server.stop(), 0);
}

// An update is saved at once like a creation: a server killed right after
// it comes back with the change.
TEST_F(TokenMethodsTest, UpdatesReachTokensJsonBeforeAnyLaterSave) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.prepareTokenRoles());
    // The same tokens.json path as the suite's tokensFile, built for this private server.
    const boost::filesystem::path file = server.stateDir() / "tokens" / "tokens.json";
    const std::string download = server.downloadToken();
    const std::string api = server.apiToken();
    {
        auto owner = server.connect(Role::Owner);
        ASSERT_TRUE(owner);
        struct Row {
            const char* method;
            std::string token;
        };
        for (const Row& row : {Row{"send.updateSharedToken", download}, Row{"updateAPIToken", api}}) {
            SCOPED_TRACE(row.method);
            // Settled before each update, so any later change to the file is this update's save.
            const std::string saved = settledFile(file);
            const Answer updated =
                owner->call(row.method, tokenParams(row.token, R"("timeLimitSeconds":7200,"description":"kept")"));
            ASSERT_TRUE(updated.success) << updated.text;
            // The file must change after the update itself, before the kill below gives the server
            // any chance of a further save.
            EXPECT_TRUE(eventually([&] { return readAll(file) != saved; })) << "the update was not saved";
        }
    }
    // Killed without an orderly shutdown, so only what was already written survives.
    server.kill9();
    ASSERT_TRUE(server.restart());
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(owner);
    for (const auto& [method, token] :
         std::vector<std::pair<const char*, std::string>>{{"send.getSharedToken", download}, {"getAPIToken", api}}) {
        SCOPED_TRACE(method);
        const Answer read = owner->call(method, tokenParams(token));
        ASSERT_TRUE(read.success) << read.text;
        EXPECT_EQ(read.returned()["description"].text(), "kept");
        // The restarted server keeps both changes. The expiry is creation + 7,200,000,000
        // microseconds.
        EXPECT_EQ(read.returned()["expiryTime"].uintValue(),
                  read.returned()["creationTime"].uintValue() + 7200ull * 1000000);
    }
    EXPECT_EQ(server.stop(), 0);
}

// With a kind switched off, every method of that kind says so right after
// the gate, before its parameters; the other kind works.
TEST_F(TokenMethodsTest, ASwitchedOffKindAnswersEveryMethodOfItAfterTheGate) {
    TW_REQUIRE_ETC_SANDBOX();
    struct Kind {
        const char* option;
        std::vector<const char*> methods;
        std::string refusal;
        const char* otherCreate;
    };
    // Each kind is checked on a server of its own, started with only that kind's disabling option.
    const std::vector<Kind> kinds = {
        {"--api-disable-shared-tokens",
         {"send.createSharedToken", "send.getSharedToken", "send.getSharedTokens", "send.updateSharedToken",
          "send.deleteSharedToken"},
         "OperationFailed: Server does not support shared tokens.",
         "createAPIToken"},
        {"--api-disable-api-tokens",
         {"createAPIToken", "getAPIToken", "getAPITokens", "updateAPIToken", "deleteAPIToken"},
         "OperationFailed: Server does not support api tokens.",
         "send.createSharedToken"},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.option);
        MethodServer server;
        MethodServer::Options options;
        options.extra = {kind.option};
        ASSERT_TRUE(server.start(options));
        auto owner = server.connect(Role::Owner);
        auto anonymous = server.connect(Role::Unauthenticated);
        ASSERT_TRUE(owner && anonymous);
        for (const char* method : kind.methods) {
            SCOPED_TRACE(method);
            // Malformed parameters: the switch answers first.
            EXPECT_EQ(failureOf(owner->call(method, R"({"token":"","manifestId":"","limit":"x","path":""})")),
                      kind.refusal);
            // An unauthenticated caller still gets NotAuthenticated, so the gate runs before the
            // switch.
            EXPECT_EQ(failureOf(anonymous->call(method, "{}")), "NotAuthenticated: " + std::string(kNotAuthenticated));
        }
        // The other kind is still made.
        tw::test::TempDir dir;
        openToAll(dir.path());
        const std::string source = dir.write("file.txt", "switch\n").string();
        const std::string otherParams = std::string(kind.otherCreate) == "createAPIToken"
                                            ? R"({"path":")" + dir.path().string() + "\"}"
                                            : R"({"manifestId":")" + createManifest(*owner, source, "f") + "\"}";
        const Answer other = owner->call(kind.otherCreate, otherParams);
        // The kind left on still creates its tokens on the same server.
        EXPECT_TRUE(other.success) << other.text;
        EXPECT_EQ(server.stop(), 0);
    }
}

} // namespace
