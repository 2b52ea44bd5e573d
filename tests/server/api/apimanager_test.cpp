// The API manager as built: its construction, its method table as the
// dispatcher serves it, and the permission gate.
#include "server/api/apimanager.h"

#include "arch/Alarm.h"
#include "server/users/user.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/EtcSandboxTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>

namespace {

using kz::APIManager;
using kz::APIServer;
using kz::User;

// Registered during static initialisation, so the sandboxed environment, with the user set up,
// exists before the first test of the binary runs.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    kz::initUser("", {}, {});
    return std::string();
}));

// The methods that still answer "not implemented yet". Each method's own
// change removes its name here.
const std::vector<std::string> kNotImplemented = {
    "addWranglerAsync", "deleteWrangler", "getWranglers",
    "duAsync", "lsAsync", "lsListAsync", "lsRootsAsync", "mkdirAsync", "mkFileAsync", "rmAsync",
    "mvAsync", "getSandboxMappings", "setSandboxMapping",
    "updateBandwidthLimits", "deleteSandboxMapping",
    "sendDiscoverPacketAsync", "recvDiscoverPacketAsync",
    "createAPIToken", "getAPIToken", "getAPITokens", "deleteAPIToken", "updateAPIToken", "registerSyncFolder",
    "updateSyncFolder", "unregisterSyncFolder", "validateSyncFolder", "resetSyncFolder", "getIdleReceiverPortAsync",
    "getIdleReceiverPort", "recv.getSourcesAsync", "recv.getTransfersAsync", "recv.addAuthorizedClientAsync",
    "recv.removeAuthorizedClientAsync", "recv.allowOnlyAuthorizedClientsAsync", "recv.getIdlePortAsync",
    "recv.suspendTransferAsync", "recv.resumeTransferAsync", "recv.deleteTransfer", "send.setSendRateMaxAsync",
    "send.setPriorityLanesAsync", "send.createDestination", "send.getDestination", "send.getDestinations",
    "send.deleteDestination", "send.getConnection", "send.getConnections", "send.updateConnectionParamsAsync",
    "send.testConnection", "send.createManifest", "send.getManifest", "send.getManifests", "send.getManifestFiles",
    "send.deleteManifest", "send.waitForManifest", "send.createSharedToken", "send.getSharedToken",
    "send.getSharedTokens", "send.deleteSharedToken", "send.updateSharedToken", "send.updateTransferDefaults",
    "send.createTransfer", "send.getTransfer", "send.getTransfers", "send.suspendTransferAsync",
    "send.resumeTransferAsync", "send.setTransferPriorityAsync", "send.setTransferSendRateMaxAsync",
    "send.deleteTransfer", "send.failTransfer", "send.waitForTransfer", "send.updateObjectUserData",
    "send.deleteObjectUserData", "send.schedulePingAsync"};

// Served without logging in.
const std::set<std::string> kOpen = {"authAsync",        "getServerInfo",       "getThirdPartyLicenses",
                                     "getRequestStatus", "getRequestResult",    "send.testConnection",
                                     "getIdleReceiverPortAsync", "getIdleReceiverPort", "recv.getIdlePortAsync"};

class APIManagerTest : public tw::test::ApiServingSuite {};

// Both encryption choices are checked. Each should build one receiver, arm neither alarm, start
// with GC settings {3600, 172800}, keep the instance id it was given, and report default API
// version 15.
TEST_F(APIManagerTest, ConstructionBuildsOneReceiverAndArmsNothing) {
    for (const auto support : {APIManager::EncryptionAvailable, APIManager::EncryptionNotAvailable}) {
        APIManager manager(support, 0x1234);
        EXPECT_EQ(manager.receiverCount(), 1u);
        EXPECT_EQ(manager.garbageCollectAlarm(), kz::INVALID_ALARM_ID);
        EXPECT_EQ(manager.serializationAlarm(), kz::INVALID_ALARM_ID);
        EXPECT_EQ(manager.garbageCollectSettings(), (APIManager::GarbageCollectSettings{3600, 172800}));
        EXPECT_EQ(manager.encryptionEnabled(), support == APIManager::EncryptionAvailable);
        EXPECT_EQ(manager.instanceId(), 0x1234u);
        EXPECT_EQ(manager.defaultApiVersion(), 15u);
    }
}

// Every entry must have a unique name. Its kind is RequestId exactly when the name ends in
// "Async". Its access is Open exactly when the name is in kOpen. The three kind counts, 29 + 6 +
// 52, add up to the 87 entries, so no entry has any other kind.
TEST_F(APIManagerTest, TheTableRegistersEveryMethodOnceWithItsKind) {
    const auto& table = APIManager::methodTable();
    ASSERT_EQ(table.size(), 87u);
    std::set<std::string> names;
    std::map<APIManager::MethodKind, int> kinds;
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(names.insert(entry.name).second);
        ++kinds[entry.kind];
        // Exactly the names ending in "Async" answer with a request id.
        const std::string name = entry.name;
        // The size check excludes a name that is only "Async". For "lsAsync", whose size is 7, the
        // last five characters are compared starting at index 2.
        const bool async = name.size() > 5 && name.compare(name.size() - 5, 5, "Async") == 0;
        EXPECT_EQ(entry.kind == APIManager::MethodKind::RequestId, async);
        EXPECT_EQ(entry.access == APIManager::MethodAccess::Open, kOpen.count(name) == 1);
    }
    EXPECT_EQ(kinds[APIManager::MethodKind::RequestId], 29);
    EXPECT_EQ(kinds[APIManager::MethodKind::Blocking], 6);
    EXPECT_EQ(kinds[APIManager::MethodKind::AtOnce], 52);

    APIManager manager(APIManager::EncryptionAvailable, 1);
    // Compared against a sorted, duplicate-free std::set, so apiCommandNames must come back sorted
    // and without repeats.
    EXPECT_EQ(manager.apiCommandNames(), std::vector<std::string>(names.begin(), names.end()));
    EXPECT_EQ(manager.deprecatedAPICommands(),
              (std::set<std::string>{"send.getDestinationId", "send.enableRateControlAsync",
                                     "send.setRateControlMethodAsync", "send.setSendRateMinAsync",
                                     "send.setSendRateAsync"}));
    // Compared as a vector, so the order of the not-implemented names matters as well as their
    // contents.
    EXPECT_EQ(APIManager::notImplementedMethodNames(), kNotImplemented);
}

// Installing fails both for a name that is not in the table and for an empty handler. Since the
// not-implemented list is unchanged afterwards, a failed install changes nothing. No successful
// install is tried here.
TEST_F(APIManagerTest, MethodsInstalledFromAboveMustBeInTheTable) {
    const APIManager::MethodHandler handler = [](APIManager&, const APIManager::InputParams&,
                                                 APIManager::OutputParams&, const APIManager::IsAliveFn&) {
        return true;
    };
    EXPECT_FALSE(APIManager::installMethodHandler("no.such.method", handler));
    EXPECT_FALSE(APIManager::installMethodHandler("lsAsync", APIManager::MethodHandler()));
    EXPECT_EQ(APIManager::notImplementedMethodNames(), kNotImplemented);
}

// Served over loopback, a connection that has not logged in reaches the
// not-implemented answer only through the open methods.
TEST_F(APIManagerTest, WithoutALoginOnlyTheOpenMethodsGetPastTheGate) {
    // The manager serves on its own thread, and the client talks to it over loopback.
    APIManager manager(APIManager::EncryptionAvailable, 1);
    APIServer::SSLCertParams params;
    params.allowGenerate = true;
    // Listening before run: the client waits in the backlog until it serves.
    uint16_t port = 0;
    // port starts at 0 and is read back from listenOn for the client to connect to.
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
    std::thread runner(
        [&] { static_cast<APIServer&>(manager).run(params, std::move(listener), kz::TCPSocket(), {}); });

    tw::test::EchoClient client;
    ASSERT_TRUE(client.connect(tw::test::loopbackAddress("127.0.0.1", port)));
    std::vector<std::string> names;
    for (const auto& entry : APIManager::methodTable()) names.push_back(entry.name);
    // This deprecated name is added on top of the table's names. Its answer below is
    // APIMethodDeprecated even without a login, so that check comes before the permission gate.
    names.push_back("send.setSendRateAsync");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string response;
        ASSERT_TRUE(client.exchange(R"({"request":")" + name + R"("})", &response));
        q7::JsonReader reader(false);
        ASSERT_TRUE(reader.loadString(response, q7::JsonReader::Report));
        const q7::JsonNode& root = reader.document();
        // An open method that is built answers for itself (its own tests).
        if (kOpen.count(name) && std::find(kNotImplemented.begin(), kNotImplemented.end(), name) == kNotImplemented.end())
            continue;
        // The three remaining outcomes are: deprecated; an open method that is not implemented
        // yet; or any other method, which is refused as not authenticated.
        EXPECT_FALSE(root["success"].boolValue());
        if (name == "send.setSendRateAsync") {
            EXPECT_EQ(root["errorType"].text(), "APIMethodDeprecated");
        } else if (kOpen.count(name)) {
            EXPECT_EQ(root["errorType"].text(), "APIMethodNotFound");
            EXPECT_EQ(root["message"].text(), "Error: API method not implemented yet: \"" + name + "\"");
        } else {
            EXPECT_EQ(root["errorType"].text(), "NotAuthenticated");
            EXPECT_EQ(root["message"].text(), "You have not authenticated yet.");
        }
    }
    client.close();
    // shutdown comes before join, because the runner thread stays inside run until the server is
    // shut down.
    manager.shutdown();
    runner.join();
    EXPECT_TRUE(manager.waitForTermination(20000));
}

// Builds a user for the process's own account with the given permission bits and a shared-token
// session, then logs it in. It returns null if auth("") fails, which the caller asserts against.
boost::intrusive_ptr<User> loggedIn(uint64_t permissions) {
    const std::string self = kz::processUserName();
    auto user = User::createAsUserWithToken(self, kz::processUserId(), kz::SharedTokenSessionId("T", "S"), {},
                                            permissions);
    return user->auth("") ? user : nullptr;
}

// Without a logged-in user, every mask is refused as not authenticated. Mask 0 lets any logged-in
// user through. Otherwise every bit of the mask is needed: 0x2 passes 0x2 but fails 0x1 and 0x3,
// while 0x3 passes both. kSuperUserOnly has its own refusal. A superuser passes everything,
// including 0x200000000, a bit above 32.
TEST_F(APIManagerTest, TheGateWantsALoginAndEveryBitOfTheMaskUnlessSuperuser) {
    TW_REQUIRE_ETC_SANDBOX();
    auto superuser = User::createAsLocalNoPassword({});
    ASSERT_TRUE(superuser->auth(""));
    ASSERT_TRUE(superuser->setSuperUser());
    const auto reads = loggedIn(0x2);
    const auto readsAndWrites = loggedIn(0x3);
    ASSERT_TRUE(reads && readsAndWrites);
    // Created but never authenticated, so it counts as not logged in, just like a null user.
    const auto notLoggedIn = User::createAsUser(kz::processUserName());

    const std::string notAuthed = "You have not authenticated yet.";
    const std::string notEnough = "You don't have enough permission to use this method.";
    const std::string notSuper = "You must have super user permission to use this method.";
    struct GateCase {
        const char* who;
        boost::intrusive_ptr<User> user;
        uint64_t mask;
        std::string refusal;  // empty: passes
    };
    const std::vector<GateCase> cases = {
        {"nobody", nullptr, 0, notAuthed},
        {"not logged in", notLoggedIn, 0, notAuthed},
        {"0x2", reads, 0, ""},
        {"0x2", reads, 0x2, ""},
        {"0x2", reads, 0x1, notEnough},
        {"0x2", reads, 0x3, notEnough},
        {"0x2", reads, APIManager::kSuperUserOnly, notSuper},
        {"0x3", readsAndWrites, 0x1, ""},
        {"0x3", readsAndWrites, 0x3, ""},
        {"superuser", superuser, 0x1, ""},
        {"superuser", superuser, 0x200000000, ""},
        {"superuser", superuser, APIManager::kSuperUserOnly, ""},
    };
    APIManager manager(APIManager::EncryptionAvailable, 1);
    for (const GateCase& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " " + std::to_string(c.mask));
        // in.connectionData points at this local, which lives only for the current iteration.
        APIManager::ConnectionData data;
        data.user = c.user;
        APIManager::InputParams in;
        in.connectionData = &data;
        APIManager::OutputParams out;
        EXPECT_EQ(manager.checkAuthed(in, out, c.mask), c.refusal.empty());
        EXPECT_EQ(out.message, c.refusal);
        // The error type follows from the message: empty means Success, notAuthed means
        // NotAuthenticated, and both notEnough and notSuper mean InsufficientPermissions.
        const kz::ErrorType expected = c.refusal.empty()   ? kz::Success
                                       : c.refusal == notAuthed ? kz::NotAuthenticated
                                                                : kz::InsufficientPermissions;
        EXPECT_EQ(out.errorType, expected);
    }
}

} // namespace
