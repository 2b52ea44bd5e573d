// The receiving side through the API, on real servers: what B lists, and
// who may steer, after a transfer from A (127.0.0.2) to B (127.0.0.3); the
// authorized client keys and the only-authorized switch on every receive
// port, saved in encryption_state.json and back after a restart; servers
// whose receivers do not encrypt; the permission gate and malformed
// requests.

#include "tests/server/methods/transfersupport.h"

#include "arch/JsonReader.h"

#include <set>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::TempDir;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twrv"));

// Calls an asynchronous method and fetches its result.
Answer callAsync(ApiClient& client, const std::string& method, const std::string& parameters = "{}") {
    const Answer queued = client.call(method, parameters);
    if (!queued.success) return queued;
    return requestResult(client, queued);
}

// The ids of the transfers that "recv.getTransfersAsync" gives the client.
std::set<std::string> receivedIds(ApiClient& client) {
    const Answer listed = callAsync(client, "recv.getTransfersAsync");
    EXPECT_TRUE(listed.success) << listed.text;
    std::set<std::string> ids;
    if (!listed.success) return ids;
    for (const q7::JsonNode* entry : listed.returned()["transfers"].elements()) ids.insert((*entry)["transferId"].text());
    return ids;
}

// Whether B lists the transfer as complete for the client. A finished
// transfer may be listed more than once: besides its record, a session that
// a resumed one took over from stays listed as "receiving" until a minute
// of silence ends it, so any entry of the id counts, not the first.
bool listedComplete(ApiClient& client, const std::string& id) {
    const Answer listed = callAsync(client, "recv.getTransfersAsync");
    if (!listed.success) return false;
    for (const q7::JsonNode* entry : listed.returned()["transfers"].elements())
        if ((*entry)["transferId"].text() == id && (*entry)["status"].text() == "complete") return true;
    return false;
}

// The saved encryption state, parsed; the reader owns the document.
struct SavedEncryptionState {
    std::set<std::string> keys;
    std::vector<std::string> keyList;
    bool onlyAuthorized = false;
    bool present = false;
};

SavedEncryptionState savedEncryptionState(const MethodServer& server) {
    SavedEncryptionState state;
    const boost::filesystem::path file = server.stateDir() / "encryption_state.json";
    if (!boost::filesystem::exists(file)) return state;
    q7::JsonReader reader(false);
    if (!reader.loadString(readAll(file), q7::JsonReader::Silent)) return state;
    state.present = true;
    const q7::JsonNode& root = reader.document();
    if (const q7::JsonNode* keys = root.find("authorizedClients")) {
        for (const q7::JsonNode* key : keys->elements()) {
            state.keys.insert(key->text());
            state.keyList.push_back(key->text());
        }
    }
    if (const q7::JsonNode* only = root.find("onlyAuthorizedClientsAllowed")) state.onlyAuthorized = only->boolValue();
    return state;
}

std::string encryptionStateText(const MethodServer& server) {
    const boost::filesystem::path file = server.stateDir() / "encryption_state.json";
    return boost::filesystem::exists(file) ? readAll(file) : std::string("(absent)");
}

std::vector<std::string> texts(const q7::JsonNode& list) {
    std::vector<std::string> out;
    for (const q7::JsonNode* element : list.elements()) out.push_back(element->text());
    return out;
}

std::vector<bool> bools(const q7::JsonNode& list) {
    std::vector<bool> out;
    for (const q7::JsonNode* element : list.elements()) out.push_back(element->boolValue());
    return out;
}

// ---- After a transfer A -> B ----

// A client of a road server (over TLS, see connectOver) logged in as the
// account and raised to the role ("wrangler", "superuser") when one is
// given.
std::unique_ptr<ApiClient> overAs(const MethodServer& server, const Account& account, const char* raise = nullptr) {
    auto client = connectOver(server, account);
    if (client && raise) {
        const Answer raised = client->call(raise);
        if (!raised.success) {
            ADD_FAILURE() << raise << " refused: " << raised.text;
            return nullptr;
        }
    }
    return client;
}

// One suite (the test process sets up its alarms once): the road's
// servers A and B, and a server with the token roles for the gate, each
// started by the first test that needs it.
class ReceiveMethodsTest : public tw::test::ApiServingSuite {
protected:
    static void TearDownTestSuite() {
        sA.reset();
        sB.reset();
        sGate.reset();
        tw::test::ApiServingSuite::TearDownTestSuite();
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        openToAll(mDir.path());
    }

    void startRoad() {
        if (sA) return;
        // B listens on two ports, so that every walk over its receivers
        // meets one without the transfer.
        MethodServer::Options receiver = roadReceiverOptions();
        receiver.recvPorts = {freeUdpPort(), freeUdpPort()};
        sB = std::make_unique<MethodServer>();
        if (!sB->start(receiver)) sB.reset();
        sA = std::make_unique<MethodServer>();
        if (!sA->start(roadSenderOptions())) sA.reset();
        ASSERT_TRUE(sA && sB);
    }

    void startGate() {
        if (sGate) return;
        sGate = std::make_unique<MethodServer>();
        if (!sGate->start() || !sGate->prepareTokenRoles()) sGate.reset();
        ASSERT_TRUE(sGate);
    }

    // A key that the secure socket accepts: another server's public key.
    static std::string clientKey() {
        MethodServer keySource;
        if (!keySource.start()) return std::string();
        auto client = keySource.connect(Role::Owner);
        if (!client) return std::string();
        const Answer info = client->call("getServerInfo");
        EXPECT_TRUE(info.success) << info.text;
        keySource.stop();
        return info.returned()["publicKey"].text();
    }

    boost::filesystem::path receiveDir(const std::string& name) {
        const boost::filesystem::path dir = mDir.path() / name;
        boost::filesystem::create_directories(dir);
        EXPECT_EQ(::chown(dir.c_str(), sAccounts.recv.uid, static_cast<gid_t>(-1)), 0);
        return dir;
    }

    // The owner on A starts a transfer of a slow tree to B's receive port
    // (by index), received by B's receiving user; its id.
    std::string startSlowTransfer(ApiClient& owner, size_t port, const std::string& name) {
        const boost::filesystem::path source = mDir.path() / ("src-" + name);
        writeTree(source, slowTree());
        const std::string manifestId = createManifest(owner, source.string(), "tree");
        const std::string key = publicKeyOf(*sB, sAccounts.owner);
        const std::string destinationId =
            createDestination(owner, sB->host(), sB->receivePorts().at(port),
                              R"("exclusive":true,"destinationPublicKey":")" + key +
                                  R"(","authenticateDestination":true)");
        if (manifestId.empty() || destinationId.empty()) return std::string();
        const boost::filesystem::path into = receiveDir(name);
        return createTransferId(owner, destinationId, manifestId,
                                R"("userName":")" + sAccounts.recv.name + R"(","password":")" +
                                    sAccounts.recv.password + R"(","destinationPath":")" + into.string() +
                                    R"(","sendRateMax":2000)");
    }

    TempDir mDir;

    static inline std::unique_ptr<MethodServer> sA;
    static inline std::unique_ptr<MethodServer> sB;
    static inline std::unique_ptr<MethodServer> sGate;
};

// B's receiving user and a wrangler see the incoming transfer, another user
// does not and cannot steer or delete it; the receiving user suspends and
// resumes it and A follows; once finished, its deletion survives B's
// restart.
TEST_F(ReceiveMethodsTest, IncomingTransferIsSeenAndSteeredOnlyByItsUserAndWranglers) {
    ASSERT_NO_FATAL_FAILURE(startRoad());
    auto owner = connectOver(*sA, sAccounts.owner);
    ASSERT_TRUE(owner);
    const std::string id = startSlowTransfer(*owner, 0, "steered");
    ASSERT_FALSE(id.empty());

    auto receiving = overAs(*sB, sAccounts.recv);
    auto wrangler = overAs(*sB, sAccounts.wrangler, "wrangler");
    auto other = overAs(*sB, sAccounts.other);
    ASSERT_TRUE(receiving && wrangler && other);

    // Listed once B knows the transfer's manifest.
    ASSERT_TRUE(eventually([&] { return receivedIds(*receiving).count(id) == 1; })) << sB->log();
    EXPECT_EQ(receivedIds(*wrangler).count(id), 1u);
    EXPECT_EQ(receivedIds(*other).count(id), 0u);
    {
        // The description only when asked for.
        const Answer plain = callAsync(*receiving, "recv.getTransfersAsync");
        const Answer described = callAsync(*receiving, "recv.getTransfersAsync", R"({"getTransferInfo":true})");
        ASSERT_TRUE(plain.success && described.success) << plain.text << described.text;
        ASSERT_EQ(plain.returned()["transfers"].elements().size(), 1u) << plain.text;
        ASSERT_EQ(described.returned()["transfers"].elements().size(), 1u) << described.text;
        EXPECT_EQ(plain.returned()["transfers"].elements()[0]->find("info"), nullptr) << plain.text;
        EXPECT_NE(described.returned()["transfers"].elements()[0]->find("info"), nullptr) << described.text;
    }

    // Another user's id is answered as an unknown one, and the transfer
    // goes on untouched.
    const std::string unknown = "00000000000000000000000000000bad";
    const Answer suspendUnknown = callAsync(*other, "recv.suspendTransferAsync", withId(unknown));
    const Answer resumeUnknown = callAsync(*other, "recv.resumeTransferAsync", withId(unknown));
    EXPECT_EQ(failureOf(suspendUnknown), "OperationFailed: could not find the transfer to be suspended.");
    EXPECT_EQ(failureOf(resumeUnknown), "OperationFailed: could not find the transfer to be resumed.");
    EXPECT_EQ(failureOf(other->call("recv.deleteTransfer", withId(unknown))), transferNotFound(unknown));
    EXPECT_EQ(failureOf(callAsync(*other, "recv.suspendTransferAsync", withId(id))), failureOf(suspendUnknown));
    EXPECT_EQ(failureOf(callAsync(*other, "recv.resumeTransferAsync", withId(id))), failureOf(resumeUnknown));
    EXPECT_EQ(failureOf(other->call("recv.deleteTransfer", withId(id))), transferNotFound(id));
    EXPECT_EQ(receivedIds(*receiving).count(id), 1u);
    EXPECT_TRUE(getTransfer(*owner, id).returned()["processing"].boolValue());

    // The receiving user suspends it: the sender on A suspends it.
    const Answer suspend = receiving->call("recv.suspendTransferAsync", withId(id));
    ASSERT_TRUE(suspend.success) << suspend.text;
    EXPECT_EQ(suspend.message, "RecvTransfer unschedule requested.");
    const Answer suspended = requestResult(*receiving, suspend);
    ASSERT_TRUE(suspended.success) << suspended.text;
    EXPECT_EQ(suspended.returned()["transferId"].text(), id);
    const Answer onA = awaitStatus(*owner, id, "suspended");
    ASSERT_EQ(statusOf(onA), "suspended") << onA.text << "\n" << sA->log();

    // Resumed from B, without A's limit, it completes.
    const Answer unlimited = owner->call("send.setTransferSendRateMaxAsync", withId(id, R"("sendRateMax":-1)"));
    ASSERT_TRUE(unlimited.success) << unlimited.text;
    ASSERT_TRUE(requestResult(*owner, unlimited).success);
    const Answer resume = receiving->call("recv.resumeTransferAsync", withId(id));
    ASSERT_TRUE(resume.success) << resume.text;
    EXPECT_EQ(resume.message, "RecvTransfer reschedule requested.");
    const Answer resumed = requestResult(*receiving, resume);
    ASSERT_TRUE(resumed.success) << resumed.text;
    EXPECT_EQ(resumed.returned()["transferId"].text(), id);
    // B's answer means B sent A the request, not that A acted on it: a wait
    // begun while A still has it suspended would end at once.
    const Answer rescheduled = pollCall(*owner, "send.getTransfer", withId(id), [](const Answer& answer) {
        return answer.success && statusOf(answer) != "suspended";
    });
    ASSERT_NE(statusOf(rescheduled), "suspended") << rescheduled.text << "\n" << sA->log();
    const Answer done = waitForTransfer(*owner, id);
    ASSERT_EQ(statusOf(done), "complete") << done.text << "\n" << sA->log();

    // Finished: still listed for its user, still beyond another's reach.
    ASSERT_TRUE(eventually([&] { return listedComplete(*receiving, id); }))
        << callAsync(*receiving, "recv.getTransfersAsync").text;
    EXPECT_EQ(receivedIds(*other).count(id), 0u);
    EXPECT_EQ(failureOf(other->call("recv.deleteTransfer", withId(id))), transferNotFound(id));
    EXPECT_EQ(receivedIds(*wrangler).count(id), 1u);

    // Deleted by its user: gone from every listing, and a second deletion
    // finds nothing.
    const Answer deleted = receiving->call("recv.deleteTransfer", withId(id));
    ASSERT_TRUE(deleted.success) << deleted.text;
    EXPECT_EQ(deleted.message, "Transfer deleted.");
    EXPECT_EQ(receivedIds(*receiving).count(id), 0u);
    EXPECT_EQ(receivedIds(*wrangler).count(id), 0u);
    EXPECT_EQ(failureOf(receiving->call("recv.deleteTransfer", withId(id))), transferNotFound(id));

    // Still gone after B restarts.
    receiving.reset();
    wrangler.reset();
    other.reset();
    ASSERT_EQ(sB->stop(), 0) << sB->log();
    ASSERT_TRUE(sB->restart());
    auto again = overAs(*sB, sAccounts.wrangler, "wrangler");
    ASSERT_TRUE(again);
    EXPECT_EQ(receivedIds(*again).count(id), 0u) << sB->log();
}

// A wrangler deletes another user's finished transfer; the record stays
// gone after a restart of B, while a finished transfer nobody deleted comes
// back.
TEST_F(ReceiveMethodsTest, WranglerDeletesAnyFinishedTransfer) {
    ASSERT_NO_FATAL_FAILURE(startRoad());
    auto owner = connectOver(*sA, sAccounts.owner);
    ASSERT_TRUE(owner);
    const std::string kept = startSlowTransfer(*owner, 0, "kept");
    const std::string dropped = startSlowTransfer(*owner, 1, "dropped");
    ASSERT_FALSE(kept.empty() || dropped.empty());
    for (const std::string& id : {kept, dropped}) {
        const Answer unlimited = owner->call("send.setTransferSendRateMaxAsync", withId(id, R"("sendRateMax":-1)"));
        ASSERT_TRUE(unlimited.success) << unlimited.text;
        const Answer done = waitForTransfer(*owner, id);
        ASSERT_EQ(statusOf(done), "complete") << done.text;
    }
    auto wrangler = overAs(*sB, sAccounts.wrangler, "wrangler");
    ASSERT_TRUE(wrangler);
    ASSERT_TRUE(eventually([&] {
        return listedComplete(*wrangler, kept) && listedComplete(*wrangler, dropped);
    }));
    const Answer deleted = wrangler->call("recv.deleteTransfer", withId(dropped));
    ASSERT_TRUE(deleted.success) << deleted.text;

    wrangler.reset();
    ASSERT_EQ(sB->stop(), 0) << sB->log();
    ASSERT_TRUE(sB->restart());
    auto receiving = overAs(*sB, sAccounts.recv);
    ASSERT_TRUE(receiving);
    const std::set<std::string> ids = receivedIds(*receiving);
    EXPECT_EQ(ids.count(kept), 1u) << sB->log();
    EXPECT_EQ(ids.count(dropped), 0u);
}

// One sender on each of B's two ports: two sources, one per receiver.
TEST_F(ReceiveMethodsTest, SourcesOfEveryReceivePort) {
    ASSERT_NO_FATAL_FAILURE(startRoad());
    auto superuser = overAs(*sB, sAccounts.super, "superuser");
    ASSERT_TRUE(superuser);
    auto owner = connectOver(*sA, sAccounts.owner);
    ASSERT_TRUE(owner);
    const std::string first = startSlowTransfer(*owner, 0, "first");
    const std::string second = startSlowTransfer(*owner, 1, "second");
    ASSERT_FALSE(first.empty() || second.empty());

    Answer sources;
    ASSERT_TRUE(eventually([&] {
        sources = callAsync(*superuser, "recv.getSourcesAsync");
        return sources.success && sources.returned()["sources"].elements().size() >= 2;
    })) << sources.text;
    const auto& entries = sources.returned()["sources"].elements();
    ASSERT_EQ(entries.size(), 2u) << sources.text;
    std::set<uint64_t> ports;
    for (const q7::JsonNode* entry : entries) {
        // One transfer on each port: each receiver counts its own.
        EXPECT_EQ((*entry)["activeTransferCount"].uintValue(), 1u) << sources.text;
        EXPECT_TRUE((*entry)["encryptionEnabled"].boolValue()) << sources.text;
        ports.insert((*entry)["sourcePort"].uintValue());
    }
    EXPECT_EQ(ports.size(), 2u) << "two senders, two addresses: " << sources.text;

    for (const std::string& id : {first, second}) {
        const Answer unlimited = owner->call("send.setTransferSendRateMaxAsync", withId(id, R"("sendRateMax":-1)"));
        ASSERT_TRUE(unlimited.success) << unlimited.text;
        EXPECT_EQ(statusOf(waitForTransfer(*owner, id)), "complete");
    }
}

// ---- Authorized client keys and the only-authorized switch ----

TEST_F(ReceiveMethodsTest, KeysAndSwitchReachEveryPortAreSavedOnceAndComeBack) {
    const std::string key = clientKey();
    ASSERT_FALSE(key.empty());

    MethodServer server;
    MethodServer::Options options;
    options.recvPorts = {freeUdpPort(), freeUdpPort(), freeUdpPort()};
    ASSERT_TRUE(server.start(options));
    auto superuser = server.connect(Role::Superuser);
    ASSERT_TRUE(superuser);
    const std::string withKey = R"({"clientPublicKey":")" + key + "\"}";

    // Added twice: every port holds it, the saved state once.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Answer queued = superuser->call("recv.addAuthorizedClientAsync", withKey);
        ASSERT_TRUE(queued.success) << queued.text;
        EXPECT_EQ(queued.message, "Add authorized client requested.");
        const Answer added = requestResult(*superuser, queued);
        ASSERT_TRUE(added.success) << added.text;
        EXPECT_EQ(texts(added.returned()["clientPublicKey"]), std::vector<std::string>(3, key));
    }
    ASSERT_TRUE(eventually([&] { return savedEncryptionState(server).keys.count(key) == 1; }))
        << encryptionStateText(server);
    EXPECT_EQ(savedEncryptionState(server).keyList, std::vector<std::string>{key});

    // Only authorized clients, on all three ports, saved.
    const Answer queued = superuser->call("recv.allowOnlyAuthorizedClientsAsync", R"({"onlyAuthorizedClientsAllowed":true})");
    ASSERT_TRUE(queued.success) << queued.text;
    EXPECT_EQ(queued.message, "Only authorized connections change requested.");
    const Answer only = requestResult(*superuser, queued);
    ASSERT_TRUE(only.success) << only.text;
    EXPECT_EQ(bools(only.returned()["onlyAuthorizedClientsAllowed"]), std::vector<bool>(3, true));
    ASSERT_TRUE(eventually([&] { return savedEncryptionState(server).onlyAuthorized; }))
        << encryptionStateText(server);

    // A text that is no key: refused by the first port, nothing saved.
    const std::string before = encryptionStateText(server);
    const Answer bad = callAsync(*superuser, "recv.addAuthorizedClientAsync", R"({"clientPublicKey":"not a key"})");
    EXPECT_EQ(failureOf(bad), "OperationFailed: Failed to add authorized client.");
    EXPECT_EQ(encryptionStateText(server), before);

    // After a restart the ports hold the key again (removing it succeeds on
    // each) and the switch is still on.
    superuser.reset();
    ASSERT_EQ(server.stop(), 0) << server.log();
    ASSERT_TRUE(server.restart());
    superuser = server.connect(Role::Superuser);
    ASSERT_TRUE(superuser);
    EXPECT_TRUE(savedEncryptionState(server).onlyAuthorized);
    const Answer removeQueued = superuser->call("recv.removeAuthorizedClientAsync", withKey);
    ASSERT_TRUE(removeQueued.success) << removeQueued.text;
    EXPECT_EQ(removeQueued.message, "Remove authorized client requested.");
    const Answer removed = requestResult(*superuser, removeQueued);
    ASSERT_TRUE(removed.success) << removed.text << "\n" << server.log();
    EXPECT_EQ(texts(removed.returned()["clientPublicKey"]), std::vector<std::string>(3, key));
    ASSERT_TRUE(eventually([&] { return savedEncryptionState(server).keys.empty(); })) << encryptionStateText(server);
    // Gone now: a second removal is refused.
    EXPECT_EQ(failureOf(callAsync(*superuser, "recv.removeAuthorizedClientAsync", withKey)),
              "OperationFailed: Failed to remove authorized client.");

    // Switched off again.
    const Answer all = callAsync(*superuser, "recv.allowOnlyAuthorizedClientsAsync",
                                 R"({"onlyAuthorizedClientsAllowed":false})");
    ASSERT_TRUE(all.success) << all.text;
    EXPECT_EQ(bools(all.returned()["onlyAuthorizedClientsAllowed"]), std::vector<bool>(3, false));
    ASSERT_TRUE(eventually([&] { return !savedEncryptionState(server).onlyAuthorized; }))
        << encryptionStateText(server);
}

// Receivers that do not encrypt take no keys and no switch; the saved key
// list stays as it was.
TEST_F(ReceiveMethodsTest, ReceiversWithoutEncryptionRefuseKeysAndSwitch) {
    const std::string key = clientKey();
    ASSERT_FALSE(key.empty());

    MethodServer server;
    MethodServer::Options options;
    options.recvPorts = {freeUdpPort(), freeUdpPort()};
    options.extra = {"--seam-recv-no-encryption"};
    ASSERT_TRUE(server.start(options));
    auto superuser = server.connect(Role::Superuser);
    ASSERT_TRUE(superuser);
    const std::string before = encryptionStateText(server);
    const std::string withKey = R"({"clientPublicKey":")" + key + "\"}";

    EXPECT_EQ(failureOf(callAsync(*superuser, "recv.addAuthorizedClientAsync", withKey)),
              "OperationFailed: Encryption is not enabled on this server.");
    EXPECT_EQ(failureOf(callAsync(*superuser, "recv.removeAuthorizedClientAsync", withKey)),
              "OperationFailed: Encryption is not enabled on this server.");
    EXPECT_EQ(failureOf(callAsync(*superuser, "recv.allowOnlyAuthorizedClientsAsync",
                                  R"({"onlyAuthorizedClientsAllowed":true})")),
              "OperationFailed: Encryption is not enabled on this receive server.");
    // A save queued by mistake would have run by the time a later request
    // on the same server answers.
    EXPECT_TRUE(callAsync(*superuser, "recv.getSourcesAsync").success);
    EXPECT_EQ(encryptionStateText(server), before);

    // Sources of two idle ports: none.
    const Answer sources = callAsync(*superuser, "recv.getSourcesAsync");
    ASSERT_TRUE(sources.success) << sources.text;
    EXPECT_EQ(sources.returned()["sources"].elements().size(), 0u) << sources.text;
}

// ---- Gate and malformed requests ----

// Listing needs its own bits, steering and deleting theirs (which a
// download token holds, an API token with mask 2 does not); the keys and
// the switch are the superuser's. Whoever passes the gate but reaches no
// transfer gets the unknown-id answer.
TEST_F(ReceiveMethodsTest, EveryMethodAsEveryRole) {
    ASSERT_NO_FATAL_FAILURE(startGate());
    using G = Gate;
    const std::string key = R"({"clientPublicKey":"not a key"})";
    const std::string id = withId("00000000000000000000000000000bad");
    struct Row {
        const char* method;
        std::string parameters;
        std::vector<Gate> gate;
    };
    const std::vector<Gate> superOnly = {G::Passes,         G::NeedsSuperuser,   G::NeedsSuperuser, G::NeedsSuperuser,
                                         G::NotAuthenticated, G::NeedsSuperuser, G::NeedsSuperuser};
    const std::vector<Row> rows = {
        {"recv.getSourcesAsync", "{}",
         {G::Passes, G::Passes, G::Passes, G::Passes, G::NotAuthenticated, G::LacksPermission, G::LacksPermission}},
        {"recv.getTransfersAsync", "{}",
         {G::Passes, G::Passes, G::Passes, G::Passes, G::NotAuthenticated, G::LacksPermission, G::LacksPermission}},
        {"recv.suspendTransferAsync", id,
         {G::Passes, G::Passes, G::Passes, G::Passes, G::NotAuthenticated, G::Passes, G::LacksPermission}},
        {"recv.resumeTransferAsync", id,
         {G::Passes, G::Passes, G::Passes, G::Passes, G::NotAuthenticated, G::Passes, G::LacksPermission}},
        {"recv.deleteTransfer", id,
         {G::Passes, G::Passes, G::Passes, G::Passes, G::NotAuthenticated, G::Passes, G::LacksPermission}},
        {"recv.addAuthorizedClientAsync", key, superOnly},
        {"recv.removeAuthorizedClientAsync", key, superOnly},
        {"recv.allowOnlyAuthorizedClientsAsync", R"({"onlyAuthorizedClientsAllowed":false})", superOnly},
    };
    for (const Row& row : rows) expectGate(*sGate, row.method, row.parameters, row.gate);

    // Past the gate, an id nobody has: the unknown answers, for a token
    // user as for anyone.
    auto download = sGate->connect(Role::DownloadToken);
    ASSERT_TRUE(download);
    EXPECT_EQ(failureOf(callAsync(*download, "recv.suspendTransferAsync", id)),
              "OperationFailed: could not find the transfer to be suspended.");
    EXPECT_EQ(failureOf(download->call("recv.deleteTransfer", id)),
              transferNotFound("00000000000000000000000000000bad"));
}

// Each bad request is refused with the reader's reason, changes nothing
// on disk and queues nothing.
TEST_F(ReceiveMethodsTest, MalformedRequestsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(startGate());
    auto superuser = sGate->connect(Role::Superuser);
    ASSERT_TRUE(superuser);
    const std::string before = encryptionStateText(*sGate);
    struct Row {
        const char* method;
        const char* parameters;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"recv.suspendTransferAsync", "{}", "Failed to read parameters: Required key not found: transferId"},
        {"recv.resumeTransferAsync", "{}", "Failed to read parameters: Required key not found: transferId"},
        {"recv.deleteTransfer", "{}", "Failed to read parameters: Required key not found: transferId"},
        {"recv.suspendTransferAsync", R"({"transferId":7})", nullptr},
        {"recv.deleteTransfer", R"({"transferId":["x"]})", nullptr},
        {"recv.getTransfersAsync", R"({"getTransferInfo":"yes"})", nullptr},
        {"recv.addAuthorizedClientAsync", "{}", "Failed to read parameters: Required key not found: clientPublicKey"},
        {"recv.removeAuthorizedClientAsync", "{}",
         "Failed to read parameters: Required key not found: clientPublicKey"},
        {"recv.addAuthorizedClientAsync", R"({"clientPublicKey":false})", nullptr},
        {"recv.allowOnlyAuthorizedClientsAsync", "{}",
         "Failed to read parameters: Required key not found: onlyAuthorizedClientsAllowed"},
        {"recv.allowOnlyAuthorizedClientsAsync", R"({"onlyAuthorizedClientsAllowed":"true"})", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        const Answer answer = superuser->call(row.method, row.parameters);
        ASSERT_TRUE(answer.received);
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.errorType, "InvalidParameterFormat") << answer.text;
        if (row.message)
            EXPECT_EQ(answer.message, row.message);
        else
            EXPECT_EQ(answer.message.rfind("Failed to read parameters: ", 0), 0u) << answer.text;
        EXPECT_FALSE(answer.hasReturn() && answer.returned().find("requestId")) << answer.text;
    }
    // Anything queued by mistake would have run by now.
    EXPECT_TRUE(callAsync(*superuser, "recv.getSourcesAsync").success);
    EXPECT_EQ(encryptionStateText(*sGate), before);
}

} // namespace
