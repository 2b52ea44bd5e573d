// What a server keeps across a restart (a new process on the same state
// directory): tokens with their user data, wranglers, sandbox mappings, sync
// folders and the receivers' authorized client keys with the
// only-authorized switch, each changed through the API before the stop and
// read back through the API (or the state file) after it.

#include "tests/server/methods/transfersupport.h"

#include "arch/JsonReader.h"

#include <set>
#include <string>
#include <vector>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::TempDir;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twsr"));

std::string byKey(const char* key, const std::string& value, const std::string& more = "") {
    return "{" + quoted(key) + ":" + quoted(value) + (more.empty() ? "" : "," + more) + "}";
}

// How the first process ends: an orderly stop (which saves several stores
// once more on its way out), or SIGKILL once the saves that the changes
// queued are on disk, so that only those saves bring the state back.
enum class Ending { Stop, Kill };

class StateRestartTest : public tw::test::ApiServingSuite, public ::testing::WithParamInterface<Ending> {};

// The asynchronous request's result, failing the test when it was refused.
Answer finished(ApiClient& client, const Answer& queued) {
    EXPECT_TRUE(queued.success) << queued.text;
    if (!queued.success) return queued;
    const Answer result = requestResult(client, queued);
    EXPECT_TRUE(result.success) << result.text;
    return result;
}

// The authorized client keys that the encryption state file holds.
std::set<std::string> authorizedClientsIn(const boost::filesystem::path& file) {
    std::set<std::string> keys;
    q7::JsonReader reader(false);
    if (!reader.loadString(readAll(file), q7::JsonReader::Silent)) {
        ADD_FAILURE() << "unreadable " << file;
        return keys;
    }
    for (const q7::JsonNode* key : reader.document()["authorizedClients"].elements()) keys.insert(key->text());
    return keys;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST_P(StateRestartTest, SettingsAndTokensComeBackInANewProcess) {
    TW_REQUIRE_ETC_SANDBOX();
    TempDir files;
    openToAll(files.path());
    writeTree(files.path() / "src", {{"a.bin", 1000}});
    const boost::filesystem::path sandboxRoot = files.path() / "otherroot";
    const boost::filesystem::path syncDir = files.path() / "sync";
    boost::filesystem::create_directories(sandboxRoot);
    boost::filesystem::create_directories(syncDir / "api");
    ::chmod(sandboxRoot.c_str(), 0777);
    ::chmod(syncDir.c_str(), 0777);
    ::chmod((syncDir / "api").c_str(), 0777);

    MethodServer server;
    ASSERT_TRUE(server.start());
    std::string downloadToken, apiToken, manifestId, clientKey;
    const std::string syncLink =
        R"("remoteUid":"remote-server-1","remoteUserId":"1001","remotePath":"/remote/in")";
    {
        auto owner = server.connect(Role::Owner);
        auto super = server.connect(Role::Superuser);
        ASSERT_TRUE(owner && super);

        // Tokens, each with user data set through the API.
        manifestId = createManifest(*owner, (files.path() / "src").string(), "/tmp/twsr-nowhere");
        ASSERT_FALSE(manifestId.empty());
        const Answer download = owner->call("send.createSharedToken",
                                            byKey("manifestId", manifestId, R"("description":"kept")"));
        ASSERT_TRUE(download.success) << download.text;
        downloadToken = download.returned()["token"].text();
        // Listing, and the sync-folder bits for its own link below.
        const Answer api = owner->call("createAPIToken", R"({"permissions":)" +
                                                             std::to_string(0x2ull | 0x40000000ull | 0x80000000ull) +
                                                             R"(,"path":")" + (syncDir / "api").string() + "\"}");
        ASSERT_TRUE(api.success) << api.text;
        apiToken = api.returned()["token"].text();
        for (const std::string& token : {downloadToken, apiToken}) {
            const Answer set = owner->call("send.updateObjectUserData",
                                           byKey("id", token, R"("key":"colour","value":"teal")"));
            ASSERT_TRUE(set.success) << set.text;
        }

        // A wrangler and a sandbox.
        finished(*super, super->call("addWranglerAsync", byKey("name", sAccounts.other.name)));
        const Answer mapped = super->call(
            "setSandboxMapping", R"({"userName":")" + sAccounts.other.name +
                                     R"(","sandboxRoots":{"data":{"type":"File","path":")" + sandboxRoot.string() +
                                     "\"}}}");
        ASSERT_TRUE(mapped.success) << mapped.text;

        // Sync folders of the owner and of the API-token user.
        const Answer registered =
            owner->call("registerSyncFolder", R"({"localPath":")" + syncDir.string() + "\"," + syncLink +
                                                  R"(,"remoteUser":"far","description":"d","expiryTime":0})");
        ASSERT_TRUE(registered.success) << registered.text;
        auto tokenUser = server.connectWithToken(apiToken);
        ASSERT_TRUE(tokenUser);
        // Its paths lie in its token's folder.
        const Answer tokenRegistered = tokenUser->call(
            "registerSyncFolder", R"({"localPath":"/",)" + syncLink +
                                      R"(,"remoteUser":"far","description":"d","expiryTime":0})");
        ASSERT_TRUE(tokenRegistered.success) << tokenRegistered.text;

        // An authorized client key (the server's own public key has the
        // right form) and the only-authorized switch.
        const Answer info = super->call("getServerInfo");
        ASSERT_TRUE(info.success) << info.text;
        clientKey = info.returned()["publicKey"].text();
        ASSERT_FALSE(clientKey.empty()) << info.text;
        finished(*super, super->call("recv.addAuthorizedClientAsync", byKey("clientPublicKey", clientKey)));
        finished(*super,
                 super->call("recv.allowOnlyAuthorizedClientsAsync", R"({"onlyAuthorizedClientsAllowed":true})"));
    }
    if (GetParam() == Ending::Stop) {
        ASSERT_EQ(server.stop(), 0);
    } else {
        // The queued saves are written by the serializer after the answers:
        // wait until every store shows its change.
        const boost::filesystem::path dir = server.stateDir();
        const bool saved = eventually([&] {
            const std::string serverState = readAll(dir / "server_state.json");
            const std::string encryption = readAll(dir / "encryption_state.json");
            return occurrences(readAll(dir / "tokens" / "tokens.json"), "teal") == 2 &&
                   serverState.find(sAccounts.other.name) != std::string::npos &&
                   serverState.find(sandboxRoot.string()) != std::string::npos &&
                   occurrences(readAll(dir / "syncfolder_state.json"), syncDir.string()) >= 2 &&
                   encryption.find(clientKey) != std::string::npos &&
                   encryption.find("\"onlyAuthorizedClientsAllowed\": true") != std::string::npos;
        });
        ASSERT_TRUE(saved) << "tokens.json:\n"
                           << readAll(dir / "tokens" / "tokens.json") << "\nserver_state.json:\n"
                           << readAll(dir / "server_state.json") << "\nsyncfolder_state.json:\n"
                           << readAll(dir / "syncfolder_state.json") << "\nencryption_state.json:\n"
                           << readAll(dir / "encryption_state.json");
        server.kill9();
    }
    ASSERT_TRUE(server.restart());

    auto owner = server.connect(Role::Owner);
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(owner && super);

    for (const auto& [method, token] : {std::pair<const char*, std::string>{"send.getSharedToken", downloadToken},
                                        {"getAPIToken", apiToken}}) {
        SCOPED_TRACE(method);
        const Answer read = owner->call(method, byKey("token", token));
        ASSERT_TRUE(read.success) << read.text;
        EXPECT_EQ(read.returned()["userData"]["colour"].text(), "teal") << read.text;
    }
    const Answer download = owner->call("send.getSharedToken", byKey("token", downloadToken));
    EXPECT_EQ(download.returned()["description"].text(), "kept");
    EXPECT_EQ(download.returned()["manifestId"].text(), manifestId);
    // The download token still logs in and reaches its manifest, which its
    // reference kept.
    auto holder = server.connectWithToken(downloadToken);
    ASSERT_TRUE(holder);
    const Answer manifest = holder->call("send.getManifest", byKey("manifestId", manifestId));
    EXPECT_TRUE(manifest.success) << manifest.text;

    // The other account is a wrangler now: listed, and raised on request.
    const Answer wranglers = super->call("getWranglers");
    ASSERT_TRUE(wranglers.success) << wranglers.text;
    const q7::JsonNode* entry = wranglers.returned()["users"].find(std::to_string(sAccounts.other.uid));
    ASSERT_TRUE(entry) << wranglers.text;
    bool named = false;
    for (const q7::JsonNode* name : (*entry)["names"].elements()) named = named || name->text() == sAccounts.other.name;
    EXPECT_TRUE(named) << wranglers.text;
    auto other = server.connect(Role::Other);
    ASSERT_TRUE(other);
    const Answer raised = other->call("wrangler");
    EXPECT_TRUE(raised.success) << raised.text;

    const Answer mappings = super->call("getSandboxMappings");
    ASSERT_TRUE(mappings.success) << mappings.text;
    // A plain File root is written as its path.
    EXPECT_EQ(mappings.returned()[sAccounts.other.name]["data"].text(), sandboxRoot.string())
        << mappings.text;

    const Answer ownerLink =
        owner->call("validateSyncFolder", R"({"localPath":")" + syncDir.string() + "\"," + syncLink + "}");
    EXPECT_TRUE(ownerLink.success) << ownerLink.text;
    auto tokenUser = server.connectWithToken(apiToken);
    ASSERT_TRUE(tokenUser);
    const Answer tokenLink =
        tokenUser->call("validateSyncFolder", R"({"localPath":"/",)" + syncLink + "}");
    EXPECT_TRUE(tokenLink.success) << tokenLink.text;
    // Each link belongs to its own local user: the owner has no link on the
    // token's folder.
    const Answer crossed =
        owner->call("validateSyncFolder", R"({"localPath":")" + (syncDir / "api").string() + "\"," + syncLink + "}");
    EXPECT_FALSE(crossed.success) << crossed.text;

    const Answer info = super->call("getServerInfo");
    ASSERT_TRUE(info.success) << info.text;
    EXPECT_NE(info.text.find("\"onlyAuthorizedClientsAllowed\": true"), std::string::npos) << info.text;
    // The key was loaded: turning the switch off saves the whole state
    // again from what the new process holds.
    finished(*super,
             super->call("recv.allowOnlyAuthorizedClientsAsync", R"({"onlyAuthorizedClientsAllowed":false})"));
    const boost::filesystem::path state = server.stateDir() / "encryption_state.json";
    EXPECT_TRUE(eventually([&] {
        return readAll(state).find("\"onlyAuthorizedClientsAllowed\": false") != std::string::npos;
    })) << readAll(state);
    EXPECT_EQ(authorizedClientsIn(state), std::set<std::string>{clientKey});
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, StateRestartTest, ::testing::Values(Ending::Stop, Ending::Kill),
                         [](const ::testing::TestParamInfo<Ending>& param) {
                             return param.param == Ending::Stop ? std::string("Stop") : std::string("Kill");
                         });

} // namespace
