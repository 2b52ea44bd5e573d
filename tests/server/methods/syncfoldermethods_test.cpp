// Sync-folder methods against real servers: who may call them, how a local
// path is resolved in the caller's sandbox (and every way out refused with
// nothing registered), whose links they are, what syncfolder_state.json
// keeps, and what comes back after a restart.

#include "tests/server/methods/methodserver.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twsf"));

std::string fileText(const fs::path& path) { return fs::exists(path) ? tw::test::readFile(path) : std::string(); }

std::shared_ptr<q7::JsonReader> readJson(const fs::path& path) {
    auto reader = std::make_shared<q7::JsonReader>(false);
    reader->loadString(fileText(path), q7::JsonReader::Silent);
    return reader;
}

fs::path syncFolderFile(const MethodServer& server) { return server.stateDir() / "syncfolder_state.json"; }

// The registry as saved: user key -> local paths.
std::map<std::string, std::set<std::string>> savedLinks(const MethodServer& server) {
    std::map<std::string, std::set<std::string>> links;
    const auto reader = readJson(syncFolderFile(server));
    for (const auto& [user, paths] : reader->document()["watchFolder"].members())
        for (const auto& [path, record] : paths->members()) links[user].insert(path);
    return links;
}

bool waitForLinks(const MethodServer& server, const std::map<std::string, std::set<std::string>>& expected) {
    return tw::test::waitFor([&] { return savedLinks(server) == expected; }, 30000);
}

// The four keys of one link; the remote side is the same in every test.
std::string linkKeys(const std::string& localPath) {
    return R"("localPath":")" + localPath + R"(","remoteUid":"uid-remote","remoteUserId":"42","remotePath":"/far")";
}
std::string registerParams(const std::string& localPath, const std::string& more = "") {
    return "{" + linkKeys(localPath) + R"(,"remoteUser":"far-user","description":"d","expiryTime":0)" +
           (more.empty() ? "" : "," + more) + "}";
}
std::string linkParams(const std::string& localPath, const std::string& more = "") {
    return "{" + linkKeys(localPath) + (more.empty() ? "" : "," + more) + "}";
}

std::string canonicalText(const fs::path& path) { return fs::canonical(path).string(); }

// A server whose "other" account is sandboxed: a File root "data" and an S3
// root "bkt" (never contacted: sync folders are not linked in buckets).
// Beside the root, a canary directory that no link may reach, and inside it
// a link "l" pointing at the canary.
class SandboxedServer {
public:
    bool start() {
        fs::create_directories(dataDir() / "sub");
        fs::create_directories(canaryDir());
        std::ofstream((canaryDir() / "secret").string()) << "canary\n";
        fs::create_symlink(canaryDir(), dataDir() / "l");
        for (const fs::path& dir : {mDir.path(), dataDir(), dataDir() / "sub", canaryDir()})
            ::chmod(dir.c_str(), 0755);
        MethodServer::Options options;
        options.extraServerState = R"("sandboxMappings": {")" + sAccounts.other.name + R"(": {"data": ")" +
                                   dataDir().string() +
                                   R"(", "bkt": {"type": "S3", "bucketName": "twsf-bucket", "region": "us-east-1",)"
                                   R"( "endpointOverride": "127.0.0.1:9", "accessKeyId": "a", "secretKey": "s"}}})";
        return mServer.start(options);
    }
    MethodServer& server() { return mServer; }
    fs::path dataDir() const { return mDir.path() / "data"; }
    fs::path canaryDir() const { return mDir.path() / "canary"; }

private:
    tw::test::TempDir mDir;
    MethodServer mServer;
};

class SyncFolderMethodsTest : public tw::test::ApiServingSuite {};

// Each link method has its own permission bit, which neither token role
// holds; clearing every link needs a superuser.
TEST_F(SyncFolderMethodsTest, EachMethodHasItsGate) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.prepareTokenRoles());
    const std::string path = server.tokenRolesDir().string();
    const std::vector<Gate> linkGate = {Gate::Passes,           Gate::Passes,          Gate::Passes,
                                        Gate::Passes,           Gate::NotAuthenticated, Gate::LacksPermission,
                                        Gate::LacksPermission};
    expectGate(server, "registerSyncFolder", registerParams(path), linkGate);
    expectGate(server, "updateSyncFolder", linkParams(path), linkGate);
    expectGate(server, "validateSyncFolder", linkParams(path), linkGate);
    expectGate(server, "unregisterSyncFolder", linkParams(path), linkGate);
    expectGate(server, "resetSyncFolder", "{}",
               {Gate::Passes, Gate::NeedsSuperuser, Gate::NeedsSuperuser, Gate::NeedsSuperuser,
                Gate::NotAuthenticated, Gate::NeedsSuperuser, Gate::NeedsSuperuser});
}

// One link through its life: registered (pulling unless told otherwise)
// under the caller's uid and resolved path, validated, changed, refused when
// registered twice, unregistered; another user's identical call reaches
// none of it; it survives a restart; a superuser clears every link.
TEST_F(SyncFolderMethodsTest, ALinkIsRegisteredValidatedUpdatedAndRemoved) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir local;
    ASSERT_EQ(::chmod(local.path().c_str(), 0755), 0);
    MethodServer server;
    ASSERT_TRUE(server.start());
    auto owner = server.connect(Role::Owner);
    auto other = server.connect(Role::Other);
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(owner && other && super);
    const std::string path = local.path().string();
    const std::string ownerKey = std::to_string(sAccounts.owner.uid);

    const Answer registered = owner->call("registerSyncFolder", registerParams(path));
    ASSERT_TRUE(registered.success) << registered.text;
    EXPECT_EQ(registered.message, "");
    ASSERT_TRUE(waitForLinks(server, {{ownerKey, {canonicalText(local.path())}}})) << fileText(syncFolderFile(server));
    {
        const auto saved = readJson(syncFolderFile(server));
        const q7::JsonNode& record = saved->document()["watchFolder"][ownerKey][canonicalText(local.path())];
        EXPECT_EQ(record["username"].text(), sAccounts.owner.name);
        ASSERT_EQ(record["watchFolders"].size(), 1u) << fileText(syncFolderFile(server));
        const q7::JsonNode& remote = *record["watchFolders"].members().begin()->second;
        EXPECT_EQ(remote["direction"].intValue(), 0) << "pulling by default";
        EXPECT_EQ(remote["username"].text(), "far-user");
    }

    struct Row {
        ApiClient* client;
        const char* method;
        std::string parameters;
        std::string message; // empty: success
    };
    const std::vector<Row> rows = {
        {owner.get(), "validateSyncFolder", linkParams(path), ""},
        {owner.get(), "validateSyncFolder", linkParams(path, R"("checkUserWatch":true)"),
         "Remote user has already watched this folder."},
        {owner.get(), "registerSyncFolder", registerParams(path),
         "Unable to register this sync folder: Remote folder has already connected to this watch folder on user: "
         "far-user"},
        // Another user's links are its own: the same call finds nothing.
        {other.get(), "validateSyncFolder", linkParams(path), "Failed to validate sync folder: "},
        {other.get(), "validateSyncFolder", linkParams(path, R"("checkUserWatch":true)"), ""},
        // Removing a link that is not there succeeds and removes nothing.
        {other.get(), "unregisterSyncFolder", linkParams(path), ""},
        {owner.get(), "validateSyncFolder", linkParams(path), ""},
        {other.get(), "updateSyncFolder", linkParams(path, R"("newDescription":"x")"),
         "Unable to update sync folder: "},
        {owner.get(), "updateSyncFolder", linkParams(path, R"("newDescription":"changed","newExpiryTime":0)"), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        const Answer answer = row.client->call(row.method, row.parameters);
        if (row.message.empty()) {
            EXPECT_TRUE(answer.success) << answer.text;
        } else {
            EXPECT_FALSE(answer.success) << answer.text;
            EXPECT_EQ(answer.message.substr(0, row.message.size()), row.message) << answer.text;
            EXPECT_EQ(answer.errorType, "OperationFailed") << answer.text;
        }
    }
    ASSERT_TRUE(tw::test::waitFor([&] { return fileText(syncFolderFile(server)).find("changed") != std::string::npos; },
                                  30000))
        << fileText(syncFolderFile(server));

    // Restored after a restart.
    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(server.restart());
    owner = server.connect(Role::Owner);
    super = server.connect(Role::Superuser);
    ASSERT_TRUE(owner && super);
    EXPECT_TRUE(owner->call("validateSyncFolder", linkParams(path)).success);

    const Answer removed = owner->call("unregisterSyncFolder", linkParams(path));
    EXPECT_TRUE(removed.success) << removed.text;
    const Answer gone = owner->call("validateSyncFolder", linkParams(path));
    EXPECT_FALSE(gone.success);
    EXPECT_EQ(gone.message.rfind("Failed to validate sync folder: ", 0), 0u) << gone.text;
    ASSERT_TRUE(waitForLinks(server, {})) << fileText(syncFolderFile(server));

    // Two links, one reset.
    tw::test::TempDir second;
    ASSERT_TRUE(owner->call("registerSyncFolder", registerParams(path)).success);
    ASSERT_TRUE(owner->call("registerSyncFolder", registerParams(second.path().string(), R"("sync":true)")).success);
    ASSERT_TRUE(waitForLinks(server, {{ownerKey, {canonicalText(local.path()), canonicalText(second.path())}}}))
        << fileText(syncFolderFile(server));
    EXPECT_TRUE(super->call("resetSyncFolder").success);
    EXPECT_FALSE(owner->call("validateSyncFolder", linkParams(path)).success);
    EXPECT_FALSE(owner->call("validateSyncFolder", linkParams(second.path().string(), R"("sync":true)")).success);
    ASSERT_TRUE(waitForLinks(server, {})) << fileText(syncFolderFile(server));
}

// Every way out of the caller's sandbox is refused with the one message,
// and nothing is registered; a path in an S3 root succeeds and registers
// nothing; a path inside a File root is registered by its resolved path.
TEST_F(SyncFolderMethodsTest, LocalPathsStayInsideTheCallersSandbox) {
    TW_REQUIRE_ETC_SANDBOX();
    SandboxedServer sandboxed;
    ASSERT_TRUE(sandboxed.start());
    MethodServer& server = sandboxed.server();
    auto other = server.connect(Role::Other);
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(other && owner);

    struct Row {
        ApiClient* client;
        std::string localPath;
    };
    const std::vector<Row> rows = {
        {other.get(), "data:../x"},
        {other.get(), "data:/a/../../x"},
        {other.get(), "data:/sub/../../canary"},
        {other.get(), sandboxed.canaryDir().string()}, // no root name
        {other.get(), "nosuch:/x"},
        {other.get(), "data:/l"},          // a link inside the root, pointing outside
        {other.get(), "data:/l/"},
        {other.get(), "data:/new/../l/secret"},
        {other.get(), "data:/missing"},    // must exist
        {owner.get(), "relative/path"},    // a user without sandbox: absolute paths only
        {owner.get(), "/twsf-does-not-exist"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.localPath);
        for (const char* method : {"registerSyncFolder", "updateSyncFolder", "unregisterSyncFolder",
                                   "validateSyncFolder"}) {
            SCOPED_TRACE(method);
            const std::string parameters = std::string(method) == "registerSyncFolder" ? registerParams(row.localPath)
                                                                                        : linkParams(row.localPath);
            const Answer answer = row.client->call(method, parameters);
            EXPECT_FALSE(answer.success) << answer.text;
            EXPECT_EQ(answer.message, "Local folder path is invalid.");
            EXPECT_EQ(answer.errorType, "OperationFailed");
        }
    }
    // An empty path never reaches the resolver.
    const Answer empty = other->call("registerSyncFolder", registerParams(""));
    EXPECT_EQ(empty.message, "Failed to read parameters: String must not be empty.");
    EXPECT_EQ(empty.errorType, "InvalidParameter");
    EXPECT_EQ(fileText(sandboxed.canaryDir() / "secret"), "canary\n");

    // A bucket: success, nothing linked (nothing to validate afterwards).
    for (const char* method : {"registerSyncFolder", "updateSyncFolder", "unregisterSyncFolder",
                               "validateSyncFolder"}) {
        const std::string parameters =
            std::string(method) == "registerSyncFolder" ? registerParams("bkt:/folder") : linkParams("bkt:/folder");
        const Answer answer = other->call(method, parameters);
        EXPECT_TRUE(answer.success) << method << ": " << answer.text;
    }

    // Inside the File root: linked under the resolved path, and found again
    // by the root-relative one.
    const Answer inside = other->call("registerSyncFolder", registerParams("data:/sub"));
    ASSERT_TRUE(inside.success) << inside.text;
    EXPECT_TRUE(other->call("validateSyncFolder", linkParams("data:/sub")).success);
    ASSERT_TRUE(waitForLinks(server,
                             {{std::to_string(sAccounts.other.uid), {canonicalText(sandboxed.dataDir() / "sub")}}}))
        << fileText(syncFolderFile(server));
}

// A token user's links belong to its token: kept under the token (never in
// clear in the file), out of reach of the owner's own login, confined to
// the token's path, and removed with the token.
TEST_F(SyncFolderMethodsTest, AnApiTokensLinksAreItsOwnAndGoWithIt) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir area;
    fs::create_directories(area.path() / "token" / "inside");
    fs::create_directories(area.path() / "outside");
    for (const fs::path& dir : {area.path(), area.path() / "token", area.path() / "token" / "inside",
                                area.path() / "outside"})
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    MethodServer server;
    ASSERT_TRUE(server.start());
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const Answer created = owner->call("createAPIToken", R"({"permissions":16106127360,"path":")" +
                                                             (area.path() / "token").string() + "\"}");
    ASSERT_TRUE(created.success) << created.text;
    const std::string token = created.returned()["token"].text();
    auto tokenUser = server.connectWithToken(token);
    ASSERT_TRUE(tokenUser);

    // Leaving the token's path, however written.
    for (const std::string& localPath :
         {std::string("/../outside"), std::string("/inside/../../outside"), (area.path() / "outside").string()}) {
        const Answer refused = tokenUser->call("registerSyncFolder", registerParams(localPath));
        EXPECT_EQ(refused.message, "Local folder path is invalid.") << localPath << ": " << refused.text;
    }
    const Answer registered = tokenUser->call("registerSyncFolder", registerParams("/inside"));
    ASSERT_TRUE(registered.success) << registered.text;
    const Answer ownLink = owner->call("registerSyncFolder", registerParams((area.path() / "outside").string()));
    ASSERT_TRUE(ownLink.success) << ownLink.text;
    EXPECT_TRUE(tokenUser->call("validateSyncFolder", linkParams("/inside")).success);
    // The owner's own login is another principal.
    EXPECT_FALSE(owner->call("validateSyncFolder", linkParams((area.path() / "token" / "inside").string())).success);

    const std::string ownerKey = std::to_string(sAccounts.owner.uid);
    ASSERT_TRUE(tw::test::waitFor([&] { return savedLinks(server).size() == 2; }, 30000))
        << fileText(syncFolderFile(server));
    EXPECT_EQ(fileText(syncFolderFile(server)).find(token), std::string::npos);

    const Answer deleted = owner->call("deleteAPIToken", R"({"token":")" + token + "\"}");
    ASSERT_TRUE(deleted.success) << deleted.text;
    ASSERT_TRUE(waitForLinks(server, {{ownerKey, {canonicalText(area.path() / "outside")}}}))
        << fileText(syncFolderFile(server));
}

// Paths are checked with the caller's own rights, not the server's: in a
// directory of another account that the caller may not enter, a name that
// is there and one that is not get the same refusal, so the answers tell
// nothing of what the directory holds, and nothing is linked or shared
// there. The API token's shared folder is checked the same way.
TEST_F(SyncFolderMethodsTest, PathsAreCheckedWithTheCallersRights) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir area;
    const fs::path closed = area.path() / "closed";
    fs::create_directories(closed / "present");
    ASSERT_EQ(::chmod(area.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((closed / "present").c_str(), 0777), 0);
    ASSERT_EQ(::chown(closed.c_str(), sAccounts.other.uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    MethodServer server;
    ASSERT_TRUE(server.start());
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(owner);

    struct Row {
        const char* method;
        std::string (*parameters)(const std::string& path);
    };
    const std::vector<Row> rows = {
        {"registerSyncFolder", [](const std::string& path) { return registerParams(path); }},
        {"validateSyncFolder", [](const std::string& path) { return linkParams(path); }},
        {"validateSyncFolder", [](const std::string& path) { return linkParams(path, R"("checkUserWatch":true)"); }},
        {"updateSyncFolder", [](const std::string& path) { return linkParams(path, R"("newDescription":"x")"); }},
        {"unregisterSyncFolder", [](const std::string& path) { return linkParams(path); }},
        {"createAPIToken", [](const std::string& path) { return R"({"path":")" + path + R"("})"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        const Answer present = owner->call(row.method, row.parameters((closed / "present").string()));
        const Answer absent = owner->call(row.method, row.parameters((closed / "absent").string()));
        EXPECT_FALSE(present.success) << present.text;
        EXPECT_FALSE(absent.success) << absent.text;
        EXPECT_EQ(present.errorType, absent.errorType);
        // The same refusal, but for the name itself where it is quoted.
        std::string presentMessage = present.message;
        for (size_t at = presentMessage.find("present"); at != std::string::npos;
             at = presentMessage.find("present", at))
            presentMessage.replace(at, 7, "absent");
        EXPECT_EQ(presentMessage, absent.message);
    }
    EXPECT_TRUE(savedLinks(server).empty()) << fileText(syncFolderFile(server));
}

} // namespace
