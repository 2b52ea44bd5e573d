// Administration methods against real servers: the wrangler registry, users'
// sandbox mappings and the bandwidth limits; who may call them, what they
// save in server_state.json, what comes back after a restart, and that a
// malformed request changes nothing.

#include "tests/server/methods/methodserver.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"

#include <boost/filesystem.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twad"));

// A missing file reads as the empty string rather than failing, so the before/after comparisons
// and the JSON parse below also work before the first save; a missing file and an empty one
// compare equal.
std::string fileText(const fs::path& path) { return fs::exists(path) ? tw::test::readFile(path) : std::string(); }

// A parsed copy of a JSON file (an Undefined document when it is missing
// or unreadable).
std::shared_ptr<q7::JsonReader> readJson(const fs::path& path) {
    auto reader = std::make_shared<q7::JsonReader>(false);
    reader->loadString(fileText(path), q7::JsonReader::Silent);
    // The reader is returned as a shared pointer so a caller can hold it while keeping a reference
    // into its document(), as the bandwidth test does with `state` and `saved`; dropping the
    // pointer first would leave that reference dangling.
    return reader;
}

// Returns 0 when stat fails, so a missing file has inode 0.
ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    // A save that replaces the file gives it a new inode even when its text is unchanged, which
    // lets the last test see that a save ran without relying on the content.
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

fs::path serverStateFile(const MethodServer& server) { return server.stateDir() / "server_state.json"; }
fs::path syncFolderFile(const MethodServer& server) { return server.stateDir() / "syncfolder_state.json"; }

// Waits until server_state.json satisfies the check (saves are queued, not
// waited for by the answer).
bool waitForServerState(const MethodServer& server, const std::function<bool(const q7::JsonNode&)>& check) {
    // Each poll re-reads and re-parses the file, so the check always sees the latest save; it is
    // given up after 30000 of waitFor's units.
    return tw::test::waitFor([&] { return check(readJson(serverStateFile(server))->document()); }, 30000);
}

// An async method first answers only that the request was queued; its real outcome, success and
// message, comes from getRequestResult with the returned requestId.
Answer resultOf(ApiClient& client, const Answer& queued) {
    return client.call("getRequestResult", "{\"requestId\":" + std::to_string(queued.requestId()) + "}");
}

// "getWranglers" as a map: id -> (superuser, names).
struct WranglerEntry {
    bool superuser = false;
    std::set<std::string> names;
    bool operator==(const WranglerEntry& other) const {
        return superuser == other.superuser && names == other.names;
    }
};
// Lets gtest print an entry readably when an EXPECT_EQ on these maps fails.
void PrintTo(const WranglerEntry& entry, std::ostream* out) {
    *out << (entry.superuser ? "superuser" : "added") << " {";
    for (const std::string& name : entry.names) *out << " " << name;
    *out << " }";
}
// Takes the "users" or the "groups" member of a getWranglers answer (or of a state file) and keys
// each entry by the member name; an id given twice keeps only the last entry.
std::map<std::string, WranglerEntry> wranglerEntries(const q7::JsonNode& map) {
    std::map<std::string, WranglerEntry> entries;
    for (const auto& [id, node] : map.members()) {
        WranglerEntry entry;
        entry.superuser = (*node)["superuser"].boolValue();
        for (const q7::JsonNode* name : (*node)["names"].elements()) entry.names.insert(name->text());
        entries[id] = entry;
    }
    return entries;
}

// Wrangler ids are the decimal text of the uid, as getWranglers and deleteWrangler use them.
std::string uidText(const Account& account) { return std::to_string(account.uid); }

// A mapping with one File root and one S3 root whose credentials are the
// texts a test looks for.
const char kSecretKey[] = "twad-SECRET-key-0042";
const char kSessionToken[] = "twad-SESSION-token-0042";
std::string mappingParams(const std::string& userName, const std::string& dir, const std::string& secretKey,
                          const std::string& sessionToken) {
    // Parts are pasted into the JSON unescaped, so the user name, directory and credentials must
    // not contain quotes or backslashes.
    return R"({"userName":")" + userName + R"(","sandboxRoots":{"data":")" + dir +
           R"(","bkt":{"type":"S3","bucketName":"twad-bucket","region":"us-east-1",)"
           R"("endpointOverride":"127.0.0.1:9","accessKeyId":"AKIDTWAD","secretKey":")" +
           secretKey + R"(","sessionToken":")" + sessionToken + R"("}}})";
}

class AdminMethodsTest : public tw::test::ApiServingSuite {};

// Every administration method needs a superuser; a token user, even the
// owner's, is never one.
TEST_F(AdminMethodsTest, EveryMethodNeedsASuperuser) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.prepareTokenRoles());
    // The gate expected for each role expectGate tries, in that helper's order: one passes, one is
    // not authenticated and the rest need a superuser.
    const std::vector<Gate> superOnly = {Gate::Passes,           Gate::NeedsSuperuser, Gate::NeedsSuperuser,
                                         Gate::NeedsSuperuser,   Gate::NotAuthenticated, Gate::NeedsSuperuser,
                                         Gate::NeedsSuperuser};
    // Even where the gate passes, none of these can leave a saved change: the added name does not
    // exist, the deleted id is no wrangler, and "a b" is an invalid sandbox name (refused as shown
    // further down).
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"getWranglers", "{}"},
        {"addWranglerAsync", R"({"name":"twad-nobody"})"},
        {"deleteWrangler", R"({"id":"4000000000"})"},
        {"getSandboxMappings", "{}"},
        {"setSandboxMapping", R"({"userName":"twad-nobody","sandboxRoots":{"a b":"/x"}})"},
        {"deleteSandboxMapping", R"({"userName":"twad-nobody"})"},
        {"updateBandwidthLimits", "{}"},
    };
    for (const auto& [method, parameters] : calls) expectGate(server, method, parameters, superOnly);
    // Nothing the superuser did in those rows is a change worth saving.
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(super);
    // An empty list proves that the passing setSandboxMapping row was refused by its own check
    // rather than stored.
    const Answer mappings = super->call("getSandboxMappings");
    ASSERT_TRUE(mappings.success) << mappings.text;
    EXPECT_EQ(mappings.returned().size(), 0u) << mappings.text;
}

// The registry as the superuser sees and changes it: entries from the
// launch's superuser list cannot go, one id added under two names is one
// entry with both, and what was added is saved and comes back after a
// restart.
TEST_F(AdminMethodsTest, WranglersAreListedAddedDeletedAndKept) {
    TW_REQUIRE_ETC_SANDBOX();
    // A second name for the "other" account.
    tw::test::EtcSandbox::AccountOptions alias;
    // The alias shares the uid of the "other" account, so the server sees one id with two names.
    alias.alias = true;
    alias.aliasOf = sAccounts.other.uid;
    const std::string aliasName = "twadalias";
    tw::test::EtcSandbox::addUser(aliasName, "twad-alias-Pw-9", alias);
    const std::string groupName = "twadgroup";
    // The group has the owner as its one member; its gid is the id getWranglers reports for it.
    const gid_t gid = tw::test::EtcSandbox::addGroup(groupName, {sAccounts.owner.name});

    MethodServer server;
    ASSERT_TRUE(server.start());
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(super);

    const Answer listed = super->call("getWranglers");
    ASSERT_TRUE(listed.success) << listed.text;
    EXPECT_EQ(listed.message, "Wranglers enumerated.");
    // Before any addition only the launch's entries are listed: the plain wrangler, the configured
    // superuser and the account the server runs as.
    std::map<std::string, WranglerEntry> expectedUsers = {
        {uidText(sAccounts.wrangler), {false, {sAccounts.wrangler.name}}},
        {uidText(sAccounts.super), {true, {sAccounts.super.name}}},
        // The account the server runs as is always a superuser.
        {std::to_string(geteuid()), {true, {getpwuid(geteuid())->pw_name}}},
    };
    EXPECT_EQ(wranglerEntries(listed.returned()["users"]), expectedUsers) << listed.text;
    // The groups member must be present as an empty mapping, not just absent; the type check tells
    // the two apart.
    EXPECT_EQ(listed.returned()["groups"].type(), q7::JsonNode::Mapping) << listed.text;
    EXPECT_EQ(listed.returned()["groups"].size(), 0u) << listed.text;

    // Added twice, under its two names; a group; an unknown name of each kind.
    for (const std::string& name : {sAccounts.other.name, aliasName}) {
        const Answer queued = super->call("addWranglerAsync", R"({"name":")" + name + "\"}");
        ASSERT_TRUE(queued.success) << queued.text;
        EXPECT_EQ(queued.message, "Adding wrangler requested.");
        // The queued answer only confirms the request; whether the name resolved is in its result.
        const Answer done = resultOf(*super, queued);
        EXPECT_TRUE(done.success) << done.text;
    }
    const Answer group =
        resultOf(*super, super->call("addWranglerAsync", R"({"name":")" + groupName + R"(","isGroup":true})"));
    EXPECT_TRUE(group.success) << group.text;
    // Unknown names, the empty one included, pass the parameter parsing and are refused only when
    // the queued request runs, so they come back as OperationFailed in the result.
    const std::vector<std::tuple<std::string, std::string>> unknown = {
        {R"({"name":"twad-nobody"})", "No such user"},
        {R"({"name":"twad-nogroup","isGroup":true})", "No such group"},
        {R"({"name":""})", "No such user"},
    };
    for (const auto& [parameters, message] : unknown) {
        const Answer refused = resultOf(*super, super->call("addWranglerAsync", parameters));
        EXPECT_FALSE(refused.success) << parameters;
        EXPECT_EQ(refused.message, message) << refused.text;
        EXPECT_EQ(refused.errorType, "OperationFailed") << refused.text;
    }

    // Both names were added for the same uid, so they merge into one entry rather than two.
    expectedUsers[uidText(sAccounts.other)] = {false, {sAccounts.other.name, aliasName}};
    const std::map<std::string, WranglerEntry> expectedGroups = {{std::to_string(gid), {false, {groupName}}}};
    const Answer after = super->call("getWranglers");
    EXPECT_EQ(wranglerEntries(after.returned()["users"]), expectedUsers) << after.text;
    EXPECT_EQ(wranglerEntries(after.returned()["groups"]), expectedGroups) << after.text;
    // The listing already shows the change, but the state file is written later by a queued save,
    // hence the wait before counting its entries.
    ASSERT_TRUE(waitForServerState(server, [&](const q7::JsonNode& state) {
        return state["wranglerUsers"].size() == 3 && state["wranglerGroups"].size() == 1;
    })) << fileText(serverStateFile(server));

    // Deleting: the superuser entry stays, a missing one is refused, a text
    // that is no number fails in the dispatcher.
    struct Row {
        // The request, whether it should succeed, and the exact message expected.
        std::string parameters;
        bool success;
        std::string message;
    };
    // Order matters: "other" is deleted once with success and then refused on the next row, and
    // the owner was never added so it is refused too; messages are compared exactly as the server
    // sends them.
    const std::vector<Row> rows = {
        {R"({"id":")" + uidText(sAccounts.super) + "\"}", false,
         "Cannot remove wrangler permissions from a superuser."},
        {R"({"id":"4000000000"})", false, "User is not a wrangler"},
        {R"({"id":"4000000000","isGroup":true})", false, "Group is not a wrangler"},
        {R"({"id":")" + uidText(sAccounts.owner) + "\"}", false, "User is not a wrangler"},
        {R"({"id":")" + uidText(sAccounts.other) + "\"}", true, "Wranger deleted."},
        {R"({"id":")" + uidText(sAccounts.other) + "\"}", false, "User is not a wrangler"},
        {R"({"id":")" + std::to_string(gid) + R"(","isGroup":true})", true, "Wranger deleted."},
    };
    for (const Row& row : rows) {
        const Answer answer = super->call("deleteWrangler", row.parameters);
        EXPECT_EQ(answer.success, row.success) << row.parameters << " " << answer.text;
        EXPECT_EQ(answer.message, row.message) << row.parameters;
        // Only refusals carry an errorType worth checking.
        if (!row.success) {
            EXPECT_EQ(answer.errorType, "OperationFailed") << row.parameters;
        }
    }
    expectedUsers.erase(uidText(sAccounts.other));
    ASSERT_TRUE(waitForServerState(server, [&](const q7::JsonNode& state) {
        // Once the last group is gone the state file drops the wranglerGroups key entirely instead
        // of saving an empty one.
        return state["wranglerUsers"].size() == 1 && state.find("wranglerGroups") == nullptr;
    })) << fileText(serverStateFile(server));

    // Add again, then restart: the addition was saved and is restored.
    EXPECT_TRUE(resultOf(*super, super->call("addWranglerAsync", R"({"name":")" + aliasName + "\"}")).success);
    expectedUsers[uidText(sAccounts.other)] = {false, {aliasName}};
    // The wait ensures the re-addition is on disk before the server is stopped, otherwise the
    // restart would restore the older state.
    ASSERT_TRUE(waitForServerState(server,
                                   [&](const q7::JsonNode& state) { return state["wranglerUsers"].size() == 2; }))
        << fileText(serverStateFile(server));
    // A clean stop must exit with status 0 before the restart reads the saved state.
    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(server.restart());
    // The earlier client belonged to the stopped process, so every role must reconnect after a
    // restart.
    super = server.connect(Role::Superuser);
    ASSERT_TRUE(super);
    const Answer restored = super->call("getWranglers");
    EXPECT_EQ(wranglerEntries(restored.returned()["users"]), expectedUsers) << restored.text;
    // The restored wrangler may take the role.
    auto other = server.connectAs(sAccounts.other);
    ASSERT_TRUE(other);
    // Calling "wrangler" as that account shows the restored entry is enforced, not only listed.
    EXPECT_TRUE(other->call("wrangler").success);
}

// A mapping set by the superuser is kept sealed in server_state.json, read
// back without its credentials, refused when written back without them,
// and restored after a restart; the audit line names no credential.
TEST_F(AdminMethodsTest, SandboxMappingsAreKeptWithoutShowingCredentials) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir root;
    MethodServer server;
    ASSERT_TRUE(server.start());
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(super);
    const std::string user = sAccounts.other.name;

    // One File root at the temporary directory and one S3 root carrying the marker credentials.
    const Answer set =
        super->call("setSandboxMapping", mappingParams(user, root.path().string(), kSecretKey, kSessionToken));
    ASSERT_TRUE(set.success) << set.text;
    EXPECT_EQ(set.message, "Sandbox mapping updated.");
    // Waits until the mapping is in the saved file before inspecting its raw text.
    ASSERT_TRUE(waitForServerState(server, [&](const q7::JsonNode& state) {
        return state["sandboxMappings"].find(user) != nullptr;
    })) << fileText(serverStateFile(server));
    const std::string stored = fileText(serverStateFile(server));
    // Neither marker appears in the file's plain text, though the mapping is there.
    EXPECT_EQ(stored.find(kSecretKey), std::string::npos) << stored;
    EXPECT_EQ(stored.find(kSessionToken), std::string::npos) << stored;

    const Answer read = super->call("getSandboxMappings");
    ASSERT_TRUE(read.success) << read.text;
    EXPECT_EQ(read.message, "Sandbox mappings enumerated.");
    // A reference into the answer `read`, which must outlive every use of `roots` below.
    const q7::JsonNode& roots = read.returned()[user];
    EXPECT_EQ(roots["data"].text(), root.path().string()) << read.text;
    const q7::JsonNode& bucket = roots["bkt"];
    EXPECT_EQ(bucket["bucketName"].text(), "twad-bucket") << read.text;
    EXPECT_EQ(bucket["accessKeyId"].text(), "AKIDTWAD") << read.text;
    // Every member is there, the secrets empty.
    ASSERT_NE(bucket.find("secretKey"), nullptr) << read.text;
    EXPECT_EQ(bucket["secretKey"].text(), "");
    EXPECT_EQ(bucket["sessionToken"].text(), "");
    EXPECT_EQ(read.text.find(kSecretKey), std::string::npos);

    // Writing back what was read loses nothing silently: it is refused, and
    // the stored mapping keeps its credentials.
    std::string writeBack = "{\"userName\":\"" + user + "\",\"sandboxRoots\":";
    {
        q7::json::Writer writer;
        writer.write(roots);
        writeBack += std::string(writer.string()) + "}";
    }
    const Answer refused = super->call("setSandboxMapping", writeBack);
    EXPECT_FALSE(refused.success) << refused.text;
    EXPECT_EQ(refused.message, "Cannot add sandbox mapping: S3 credentials required.");
    EXPECT_EQ(refused.errorType, "OperationFailed");
    // Byte-for-byte equal: the refusal queued no save that changed the stored mapping.
    EXPECT_EQ(fileText(serverStateFile(server)), stored);

    // Refusals of the mapping's own checks leave the previous one in force.
    const Answer relative =
        super->call("setSandboxMapping", R"({"userName":")" + user + R"(","sandboxRoots":{"bkt":{"type":"S3",)"
                                         R"("bucketName":"b","accessKeyId":"a","secretKey":"s","path":"x/y"}}})");
    EXPECT_EQ(relative.message, "Sandbox directory must be an absolute path.") << relative.text;
    const Answer badName =
        super->call("setSandboxMapping", R"({"userName":")" + user + R"(","sandboxRoots":{"a b":"/tmp"}})");
    // The name "a b" holds a space, which the name check refuses.
    EXPECT_EQ(badName.message, "Cannot set sandbox mapping: sandbox name can only contain letters, numbers, - or _");
    EXPECT_EQ(badName.errorType, "OperationFailed");
    // After both refusals the file still holds the first mapping with its credentials.
    EXPECT_EQ(fileText(serverStateFile(server)), stored);

    // The audit line of the change names the roots, never a credential.
    EXPECT_TRUE(tw::test::waitFor(
        [&] { return server.log().find("setSandboxMapping ('" + user + "'") != std::string::npos; }, 30000))
        << server.log();
    EXPECT_EQ(server.log().find(kSecretKey), std::string::npos);
    EXPECT_EQ(server.log().find(kSessionToken), std::string::npos);

    // Restored after a restart, credentials included (a write-back with
    // them is accepted as the same mapping).
    ASSERT_EQ(server.stop(), 0);
    // The server restarts on the same state directory, so the mapping is read back from
    // server_state.json.
    ASSERT_TRUE(server.restart());
    super = server.connect(Role::Superuser);
    ASSERT_TRUE(super);
    const Answer restored = super->call("getSandboxMappings");
    EXPECT_EQ(restored.returned()[user]["bkt"]["bucketName"].text(), "twad-bucket") << restored.text;
    EXPECT_EQ(restored.returned()[user]["data"].text(), root.path().string()) << restored.text;
    const std::string restoredState = fileText(serverStateFile(server));
    // The restarted server's state file still keeps the secret out of its plain text.
    EXPECT_EQ(restoredState.find(kSecretKey), std::string::npos);

    const Answer deleted = super->call("deleteSandboxMapping", R"({"userName":")" + user + "\"}");
    EXPECT_TRUE(deleted.success) << deleted.text;
    EXPECT_EQ(deleted.message, "Sandbox mapping deleted.");
    // With no mapping left the sandboxMappings key disappears from the file altogether.
    ASSERT_TRUE(waitForServerState(
        server, [&](const q7::JsonNode& state) { return state.find("sandboxMappings") == nullptr; }))
        << fileText(serverStateFile(server));
    // A second delete of the same user is refused, not treated as a no-op.
    const Answer again = super->call("deleteSandboxMapping", R"({"userName":")" + user + "\"}");
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.message, "User sandbox not found.");
    EXPECT_EQ(again.errorType, "OperationFailed");
    EXPECT_EQ(super->call("getSandboxMappings").returned().size(), 0u);
}

// A mapping set through the API confines the user's next login.
TEST_F(AdminMethodsTest, ASetMappingConfinesTheUsersNextLogin) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    tw::test::TempDir root;
    // Opens the directory to every user so that the confined account is able to reach it.
    ASSERT_EQ(::chmod(root.path().c_str(), 0777), 0);
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(super);
    const Answer set = super->call("setSandboxMapping", R"({"userName":")" + sAccounts.other.name +
                                                           R"(","sandboxRoots":{"data":")" + root.path().string() +
                                                           "\"}}");
    ASSERT_TRUE(set.success) << set.text;
    auto other = server.connect(Role::Other);
    ASSERT_TRUE(other);
    // /tmp lies outside the only root the mapping allows, so the path is refused as invalid.
    const Answer outside = other->call(
        "registerSyncFolder", R"({"localPath":"/tmp","remoteUid":"u","remoteUserId":"1","remotePath":"/r",)"
                              R"("remoteUser":"","description":"","expiryTime":0})");
    EXPECT_EQ(outside.message, "Local folder path is invalid.") << outside.text;
    // The local path names the mapped root "data" and a path inside it, which the confined login
    // may use.
    const Answer inside = other->call(
        "registerSyncFolder", R"({"localPath":"data:/","remoteUid":"u","remoteUserId":"1","remotePath":"/r",)"
                              R"("remoteUser":"","description":"","expiryTime":0})");
    EXPECT_TRUE(inside.success) << inside.text;
}

// Limits in kbit/s become bytes per second, the incoming one shared by the
// receivers; a negative value removes a limit; keys left out keep their
// values; a limit below the balancer's minimum is refused.
TEST_F(AdminMethodsTest, BandwidthLimitsAreConvertedSharedAndSaved) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    MethodServer::Options options;
    // Two receive ports mean two receivers, so the incoming limit is divided between them.
    options.recvPorts = {freeUdpPort(), freeUdpPort()};
    ASSERT_TRUE(server.start(options));
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(super);
    // Each call re-reads the saved file; see readJson for why the pointer is returned.
    auto limits = [&] { return readJson(serverStateFile(server)); };

    // 8000 kbit/s is 8000 × 1000 / 8 = 1,000,000 bytes per second, the value the save must show.
    const Answer outgoing =
        super->call("updateBandwidthLimits", R"({"outgoingRateLimit":8000,"outgoingLimitActive":true})");
    ASSERT_TRUE(outgoing.success) << outgoing.text;
    EXPECT_EQ(outgoing.message, "Bandwidth limits updated.");
    ASSERT_TRUE(waitForServerState(server, [](const q7::JsonNode& state) {
        return state["bandwidthLimits"]["outgoingRateLimit"].doubleValue() == 1000000.0;
    })) << fileText(serverStateFile(server));
    {
        const auto state = limits();
        const q7::JsonNode& saved = state->document()["bandwidthLimits"];
        // Only the outgoing side was set; the incoming side stays unlimited, stored as -1.
        EXPECT_TRUE(saved["outgoingRateLimited"].boolValue());
        EXPECT_FALSE(saved["incomingRateLimited"].boolValue());
        EXPECT_EQ(saved["incomingRateLimit"].doubleValue(), -1.0);
    }

    // Two receive ports: each receiver gets half of the incoming limit.
    const Answer incoming = super->call(
        "updateBandwidthLimits", R"({"incomingRateLimit":8000,"incomingLimitActive":true,"incomingMaxConnections":7,)"
                                 R"("borrowIncoming":true})");
    ASSERT_TRUE(incoming.success) << incoming.text;
    ASSERT_TRUE(waitForServerState(server, [](const q7::JsonNode& state) {
        return state["bandwidthLimits"]["incomingRateLimit"].doubleValue() == 500000.0;
    })) << fileText(serverStateFile(server));
    {
        const auto state = limits();
        const q7::JsonNode& saved = state->document()["bandwidthLimits"];
        EXPECT_TRUE(saved["incomingRateLimited"].boolValue());
        // The request's incomingMaxConnections is saved under the name incomingConnectionLimit.
        EXPECT_EQ(saved["incomingConnectionLimit"].uintValue(), 7u);
        EXPECT_TRUE(saved["borrowIncoming"].boolValue());
        EXPECT_FALSE(saved["borrowOutgoing"].boolValue());
        // The outgoing limit was left as it was.
        EXPECT_EQ(saved["outgoingRateLimit"].doubleValue(), 1000000.0);
    }

    // 8 kbit/s is 1000 bytes per second, below the balancer's minimum; rfind at position 0 checks
    // that the message begins with the prefix.
    const Answer tooLow = super->call("updateBandwidthLimits", R"({"outgoingRateLimit":8})");
    EXPECT_FALSE(tooLow.success);
    EXPECT_EQ(tooLow.message.rfind("Failed to set bandwidth limits: ", 0), 0u) << tooLow.text;
    EXPECT_EQ(tooLow.errorType, "OperationFailed");

    // Any negative value removes the limit; -5 is saved as -1 like a limit never set.
    const Answer removed = super->call("updateBandwidthLimits", R"({"incomingRateLimit":-5})");
    ASSERT_TRUE(removed.success) << removed.text;
    ASSERT_TRUE(waitForServerState(server, [](const q7::JsonNode& state) {
        return state["bandwidthLimits"]["incomingRateLimit"].doubleValue() == -1.0;
    })) << fileText(serverStateFile(server));
    // The outgoing limit survives both later updates because they left its key out.
    EXPECT_EQ(limits()->document()["bandwidthLimits"]["outgoingRateLimit"].doubleValue(), 1000000.0);

    // Kept across a restart.
    ASSERT_EQ(server.stop(), 0);
    // The file text before the restart is kept only to print it if the restored value is wrong.
    const std::string before = fileText(serverStateFile(server));
    ASSERT_TRUE(server.restart());
    super = server.connect(Role::Superuser);
    ASSERT_TRUE(super);
    // An empty update changes no limit but asks the restarted server for a save, so the file that
    // follows is written by it.
    ASSERT_TRUE(super->call("updateBandwidthLimits", "{}").success);
    ASSERT_TRUE(tw::test::waitFor([&] { return fs::exists(serverStateFile(server)); }, 30000));
    EXPECT_EQ(readJson(serverStateFile(server))->document()["bandwidthLimits"]["outgoingRateLimit"].doubleValue(),
              1000000.0)
        << before;
}

// Limits given on the command line cannot be changed through the API.
TEST_F(AdminMethodsTest, BandwidthLimitsFromTheCommandLineAreLocked) {
    TW_REQUIRE_ETC_SANDBOX();
    // Each option gets its own server so the lock of one side is tested without the other.
    for (const char* option : {"--incoming-rate-limit", "--outgoing-rate-limit"}) {
        SCOPED_TRACE(option);
        MethodServer server;
        MethodServer::Options options;
        options.extra = {option, "10000"};
        ASSERT_TRUE(server.start(options));
        auto super = server.connect(Role::Superuser);
        ASSERT_TRUE(super);
        // Every update is refused once a limit came from the command line, even the empty one that
        // otherwise succeeds.
        for (const char* parameters : {"{}", R"({"outgoingRateLimit":-1})", R"({"incomingRateLimit":20000})"}) {
            const Answer answer = super->call("updateBandwidthLimits", parameters);
            EXPECT_FALSE(answer.success) << parameters;
            EXPECT_EQ(answer.message, "Cannot modify bandwidth limits: limits specified at startup cannot be changed.");
            EXPECT_EQ(answer.errorType, "OperationFailed");
        }
    }
}

// One table of malformed requests for the administration and sync-folder
// methods: the exact answer, and neither state file changes.
TEST_F(AdminMethodsTest, MalformedRequestsAnswerExactlyAndChangeNothing) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir local;
    // The folder is made readable by others so the owner's sync folder can be registered on it.
    ASSERT_EQ(::chmod(local.path().c_str(), 0755), 0);
    MethodServer server;
    ASSERT_TRUE(server.start());
    auto super = server.connect(Role::Superuser);
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(super && owner);
    // Something in both files to keep.
    ASSERT_TRUE(super->call("setSandboxMapping", R"({"userName":"twad-nobody","sandboxRoots":{"data":"/nonexistent"}})")
                    .success);
    // The four keys that identify the registered sync folder, reused by the rows and the final
    // validation.
    const std::string link = R"("localPath":")" + local.path().string() +
                             R"(","remoteUid":"uid-1","remoteUserId":"7","remotePath":"/remote")";
    const Answer registered =
        owner->call("registerSyncFolder", "{" + link + R"(,"remoteUser":"r","description":"d","expiryTime":0})");
    ASSERT_TRUE(registered.success) << registered.text;
    // Both files must hold their first save before the snapshots are taken, otherwise a late save
    // would look like a change made by a row.
    ASSERT_TRUE(tw::test::waitFor([&] { return !fileText(syncFolderFile(server)).empty(); }, 30000));
    ASSERT_TRUE(waitForServerState(server, [](const q7::JsonNode& state) { return state.find("sandboxMappings"); }));
    const std::string stateBefore = fileText(serverStateFile(server));
    const std::string foldersBefore = fileText(syncFolderFile(server));

    // Message prefixes shared by the rows; each row's message need only start the answer's
    // message.
    const std::string read = "Failed to read parameters: ";
    const std::string missing = read + "Required key not found: ";
    const std::string empty = read + "String must not be empty.";
    auto parse = [&](const std::string& key) { return read + "Failed to parse key: \"" + key + "\": "; };
    struct Row {
        const char* method;
        std::string parameters;
        std::string message; // a prefix of the answer's message
        const char* type;
        // Rows default to the superuser's client; the sync-folder rows set this false to run as
        // the owner.
        bool super = true;
    };
    const std::string syncKeys =
        R"("remoteUid":"uid-1","remoteUserId":"7","remotePath":"/remote","remoteUser":"r","description":"d")";
    const std::vector<Row> rows = {
        {"addWranglerAsync", "{}", missing + "name", "InvalidParameterFormat"},
        {"addWranglerAsync", R"({"name":5})", parse("name"), "InvalidParameterFormat"},
        {"addWranglerAsync", R"({"name":"x","isGroup":"yes"})", parse("isGroup"), "InvalidParameterFormat"},
        {"deleteWrangler", "{}", missing + "id", "InvalidParameterFormat"},
        {"deleteWrangler", R"({"id":"abc"})", "Undefined exception: ", "OperationFailed"},
        {"deleteWrangler", R"({"id":""})", "Undefined exception: ", "OperationFailed"},
        {"deleteWrangler", R"({"id":7})", parse("id"), "InvalidParameterFormat"},
        {"setSandboxMapping", "{}", missing + "userName", "InvalidParameterFormat"},
        {"setSandboxMapping", R"({"userName":"twad-nobody"})", missing + "sandboxRoots", "InvalidParameterFormat"},
        {"setSandboxMapping", R"({"userName":"twad-nobody","sandboxRoots":5})",
         read + "Key must be a mapping or false: sandboxRoots", "InvalidParameterFormat"},
        {"setSandboxMapping", R"({"userName":"twad-nobody","sandboxRoots":{}})",
         read + "Key must not be an empty mapping: sandboxRoots", "InvalidParameterFormat"},
        {"setSandboxMapping", R"({"userName":["twad-nobody"],"sandboxRoots":{"a":"/x"}})", parse("userName"),
         "InvalidParameterFormat"},
        {"setSandboxMapping", R"({"userName":"twad-nobody","sandboxRoots":{"a":5}})", read, "InvalidParameterFormat"},
        {"setSandboxMapping",
         R"({"userName":"twad-nobody","sandboxRoots":{"a":{"type":"S3","bucketName":"b","accessKeyId":"a",)"
         R"("secretKey":""}}})",
         "Cannot add sandbox mapping: S3 credentials required.", "OperationFailed"},
        {"deleteSandboxMapping", "{}", missing + "userName", "InvalidParameterFormat"},
        {"deleteSandboxMapping", R"({"userName":"twad-none"})", "User sandbox not found.", "OperationFailed"},
        {"updateBandwidthLimits", R"({"incomingRateLimit":"x"})", parse("incomingRateLimit"), "InvalidParameterFormat"},
        {"updateBandwidthLimits", R"({"incomingMaxConnections":-1})", read, "InvalidParameter"},
        {"updateBandwidthLimits", R"({"outgoingLimitActive":"on","outgoingRateLimit":8000})",
         parse("outgoingLimitActive"),
         "InvalidParameterFormat"},
        // Sync folders, as the owner.
        {"registerSyncFolder", "{" + link + R"(,"remoteUser":"r","description":"d"})", missing + "expiryTime",
         "InvalidParameterFormat", false},
        {"registerSyncFolder", R"({"localPath":"","remoteUid":"u","remoteUserId":"1","remotePath":"/r"})", empty,
         "InvalidParameter", false},
        {"registerSyncFolder", R"({"localPath":"/tmp"})", missing + "remoteUid", "InvalidParameterFormat", false},
        {"registerSyncFolder", "{" + link + R"(,"remoteUser":"r","description":"d","expiryTime":-1})", read,
         "InvalidParameter", false},
        {"registerSyncFolder", "{" + link + R"(,"remoteUser":"r","description":"d","expiryTime":0,"pull":"x"})",
         parse("pull"), "InvalidParameterFormat", false},
        {"registerSyncFolder", R"({"localPath":"relative/path",)" + syncKeys + R"(,"expiryTime":0})",
         "Local folder path is invalid.", "OperationFailed", false},
        {"updateSyncFolder", "{" + link + R"(,"newDirection":"x"})", parse("newDirection"), "InvalidParameterFormat",
         false},
        {"updateSyncFolder", "{" + link + R"(,"newExpiryTime":"x"})", parse("newExpiryTime"), "InvalidParameterFormat",
         false},
        {"unregisterSyncFolder", R"({"localPath":"/tmp","remoteUid":"u","remoteUserId":"","remotePath":"/r"})", empty,
         "InvalidParameter", false},
        {"unregisterSyncFolder", "{" + link + R"(,"sync":"yes"})", parse("sync"), "InvalidParameterFormat", false},
        {"validateSyncFolder", R"({"localPath":"/tmp","remoteUid":"u","remoteUserId":"1"})", missing + "remotePath",
         "InvalidParameterFormat", false},
        {"validateSyncFolder", "{" + link + R"(,"checkUserWatch":"x"})", parse("checkUserWatch"),
         "InvalidParameterFormat", false},
    };
    // Each row is traced with its method and parameters so a failing row is easy to find.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        ApiClient& client = row.super ? *super : *owner;
        Answer answer = client.call(row.method, row.parameters);
        ASSERT_TRUE(answer.received);
        // A queued request fails in its result.
        if (answer.success && answer.hasReturn() && answer.returned().find("requestId"))
            answer = resultOf(client, answer);
        EXPECT_FALSE(answer.success) << answer.text;
        // Only the prefix is compared, so messages that end with parser detail still match.
        EXPECT_EQ(answer.message.substr(0, row.message.size()), row.message) << answer.text;
        EXPECT_EQ(answer.errorType, row.type) << answer.text;
    }
    // Saves run one at a time on one thread: once a save queued after the
    // rows has replaced the file, any save a row queued has run too, and
    // the file shows the registries as the rows left them.
    EXPECT_TRUE(owner->call("validateSyncFolder", "{" + link + "}").success);
    const ino_t inodeBefore = inodeOf(serverStateFile(server));
    // The empty update queues one more save, which writes the registries as the rows left them.
    ASSERT_TRUE(super->call("updateBandwidthLimits", "{}").success);
    ASSERT_TRUE(tw::test::waitFor([&] { return inodeOf(serverStateFile(server)) != inodeBefore; }, 30000));
    // The text matches the snapshot, so no row changed a saved mapping, wrangler or limit.
    EXPECT_EQ(fileText(serverStateFile(server)), stateBefore);
    // The sync-folder file must also match its snapshot, showing the owner's malformed rows
    // registered or removed nothing.
    EXPECT_EQ(fileText(syncFolderFile(server)), foldersBefore);
}

} // namespace
