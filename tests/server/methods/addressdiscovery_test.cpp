// External-address discovery: two API clients, one to the server that
// listens for a discovery packet and one to the server that sends it.
// Against real servers on loopback for the road itself, against scripted
// servers for the replies a healthy pair never gives (refusals, lost
// packets, missing keys, a peer that goes away).

#include "server/methods/connectionapitest.h"

#include "tests/server/methods/methodserver.h"
#include "tests/support/ScriptedApiServer.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace tw::test::methods;
using tw::test::ScriptedApiServer;
using Result = ConnectionApiTest::DiscoveryResult;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twdx"));

std::string ok(const std::string& returnJson) {
    return R"({"success": true, "message": "ok", "return": )" + returnJson + "}";
}
const std::string kRefused = R"({"success": false, "message": "No.", "errorType": "OperationFailed"})";
const std::string kPending = ok(R"({"status": "pending", "processing": true, "errorMessage": ""})");
const std::string kComplete = ok(R"({"status": "complete", "processing": false, "errorMessage": ""})");
const std::string kListening = ok(R"({"requestId": 7, "discoverId": 99})");
const std::string kSendQueued = ok(R"({"requestId": 5})");
const std::string kSent = ok(R"({"discoverPacketSent": true})");
const std::string kNotSent = ok(R"({"discoverPacketSent": false})");
const std::string kFound = ok(R"({"address": "10.1.2.3", "port": 5555})");

kz::tidewheel::API& connected(std::unique_ptr<kz::tidewheel::API>& api, const std::string& host, uint16_t port) {
    api = std::make_unique<kz::tidewheel::API>("TW", "TZ", false);
    api->connect(host, port, "");
    return *api;
}

// One suite: the process-wide set-up of an API-serving test runs once per
// program. Its real servers start on first use and serve every test.
class AddressDiscoveryTest : public tw::test::ApiServingSuite {
protected:
    static void TearDownTestSuite() {
        for (auto* server : {&sListening, &sSending})
            if (*server) (*server)->stop();
        sListening.reset();
        sSending.reset();
        ApiServingSuite::TearDownTestSuite();
    }
    static MethodServer& server(std::unique_ptr<MethodServer>& slot) {
        if (!slot) {
            slot = std::make_unique<MethodServer>();
            if (!slot->start()) ADD_FAILURE() << "server did not start";
        }
        return *slot;
    }
    // A client of the server logged in as the account.
    static std::unique_ptr<kz::tidewheel::API> loggedIn(const MethodServer& on, const Account& account) {
        std::unique_ptr<kz::tidewheel::API> api;
        connected(api, "127.0.0.1", on.apiPort());
        kz::tidewheel::Response reply;
        EXPECT_TRUE(api->auth(account.name, account.password, &reply)) << reply.message;
        return api;
    }

    static inline std::unique_ptr<MethodServer> sListening, sSending;
};

// The listening and the sending side as scripted servers; the requests each
// received are read once both clients are gone.
struct ScriptedPair {
    ScriptedPair(std::vector<std::vector<std::string>> listeningScript,
                 std::vector<std::vector<std::string>> sendingScript)
        : listeningServer(std::move(listeningScript)), sendingServer(std::move(sendingScript)) {
        connected(listening, "127.0.0.1", listeningServer.port());
        connected(sending, "127.0.0.1", sendingServer.port());
    }
    // The requests, after both connections are closed.
    void finish() {
        listening.reset();
        sending.reset();
        listeningServer.join();
        sendingServer.join();
    }

    ScriptedApiServer listeningServer;
    ScriptedApiServer sendingServer;
    std::unique_ptr<kz::tidewheel::API> listening;
    std::unique_ptr<kz::tidewheel::API> sending;
};

bool has(const std::string& request, const std::string& text) { return request.find(text) != std::string::npos; }

// The whole road on scripted servers: the listening server's receive port
// asked for when none is given, the packet aimed at it with the id the
// listening server named, the source read from its result.
TEST_F(AddressDiscoveryTest, ScriptedRoadReadsTheSourceTheListenerSaw) {
    ScriptedPair pair({{ok(R"({"apiVersion": 42, "receiver": {"receiverPort": 4242}})")},
                       {kListening},
                       {kComplete},
                       {kFound}},
                      {{kSendQueued}, {kSent}});
    std::string log = "> ";
    const Result r = testDiscovery(pair.listening.get(), "lab.example", 0, pair.sending.get(), log, "probe");
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.message, "10.1.2.3:5555 for lab.example:4242");
    EXPECT_EQ(r.address, "10.1.2.3");
    EXPECT_EQ(r.port, 5555);
    EXPECT_EQ(r.receiverPort, 4242);
    EXPECT_EQ(r.discoverId, 99u);
    EXPECT_EQ(r.attempts, 1u);
    EXPECT_EQ(r.packetsSent, 1u);
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(> probe [0-9]+\.[0-9]{6} ms, 1/1)"))) << log;

    pair.finish();
    const std::vector<std::string> heard = pair.listeningServer.requests();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_TRUE(has(heard[0], R"("request": "getServerInfo")")) << heard[0];
    EXPECT_TRUE(has(heard[1], R"("request": "recvDiscoverPacketAsync")")) << heard[1];
    EXPECT_TRUE(has(heard[1], R"("timeoutSeconds": 10.0)")) << heard[1];
    EXPECT_TRUE(has(heard[2], R"("request": "getRequestStatus")") && has(heard[2], R"("requestId": 7)")) << heard[2];
    EXPECT_TRUE(has(heard[3], R"("request": "getRequestResult")") && has(heard[3], R"("requestId": 7)")) << heard[3];
    const std::vector<std::string> sent = pair.sendingServer.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::regex_search(sent[0], std::regex(R"("parameters": \{\s*"discoverId": 99,\s*)"
                                                      R"("destinationAddress": "lab.example",\s*)"
                                                      R"("destinationPort": 4242\s*\})")))
        << sent[0];
    EXPECT_TRUE(has(sent[1], R"("request": "getRequestResult")") && has(sent[1], R"("requestId": 5)")) << sent[1];
}

// Every way the road can end early, with the text it reports; a cycle whose
// first status poll is "pending" polls once more before it sends again.
TEST_F(AddressDiscoveryTest, FailuresAreReportedWithTheirTexts) {
    const std::string info = ok(R"({"apiVersion": 42})"); // no receiver object
    const std::string statusError =
        ok(R"({"status": "error", "processing": false, "errorMessage": "Discover id not received"})");
    struct Case {
        const char* name;
        uint16_t port;
        std::vector<std::vector<std::string>> listening;
        std::vector<std::vector<std::string>> sending;
        std::string message;
        uint32_t attempts;
        uint32_t packetsSent;
    };
    const std::vector<Case> cases = {
        {"server information refused", 0, {{kRefused}}, {}, "Could not get server info from sender: No.", 0, 0},
        {"listening refused", 9, {{kRefused}}, {}, "Request to listen for discovery failed: No.", 0, 0},
        {"listening reply without discoverId", 9, {{ok(R"({"requestId": 7})")}}, {},
         "failed: Required key not found: discoverId", 0, 0},
        {"sending refused", 9, {{kListening}}, {{kRefused}}, "Could not send discovery packet: No.", 1, 0},
        {"send result refused", 9, {{kListening}}, {{kSendQueued}, {kRefused}},
         "Could not send discovery packet: No.", 1, 0},
        {"send result without discoverPacketSent", 9, {{kListening}}, {{kSendQueued}, {ok("{}")}},
         "failed: Required key not found: discoverPacketSent", 1, 0},
        {"status refused", 9, {{kListening}, {kRefused}}, {{kSendQueued}, {kSent}},
         "Send discovery packet status request failed: No.", 1, 1},
        {"no packet sent in two cycles", 9,
         {{kListening}, {kPending}, {kPending}, {statusError}},
         {{kSendQueued}, {kNotSent}, {kSendQueued}, {kNotSent}},
         "Unable to discover external network route (tried 2 times)", 2, 0},
        {"listening ended in error after a packet", 9, {{kListening}, {statusError}}, {{kSendQueued}, {kSent}},
         "Send discovery packets failed: Discover id not received", 1, 1},
        {"result refused", 9, {{kListening}, {kComplete}, {kRefused}}, {{kSendQueued}, {kSent}},
         "Could not receive discovery packet result: No.", 1, 1},
        {"result without port", 9, {{kListening}, {kComplete}, {ok(R"({"address": "10.1.2.3"})")}},
         {{kSendQueued}, {kSent}}, "failed: Required key not found: port", 1, 1},
        {"listening server gone", 9, {{kListening}, {""}}, {{kSendQueued}, {kSent}},
         "failed: Failed to receive response.", 1, 1},
        {"no receiver object: packets go to port 0", 0, {{info}, {kListening}, {statusError}},
         {{kSendQueued}, {kSent}}, "Send discovery packets failed: Discover id not received", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPair pair(c.listening, c.sending);
        std::string log;
        const Result r = testDiscovery(pair.listening.get(), "127.0.0.1", c.port, pair.sending.get(), log, "probe");
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.attempts, c.attempts);
        EXPECT_EQ(r.packetsSent, c.packetsSent);
        EXPECT_EQ(r.port, 0);
        const std::string tail = "Could not discover external address: " + c.message + ":0";
        EXPECT_TRUE(log.size() > tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0)
            << log;
        pair.finish();
        if (c.port == 0 && !c.sending.empty()) {
            const std::vector<std::string> sent = pair.sendingServer.requests();
            ASSERT_FALSE(sent.empty());
            EXPECT_TRUE(has(sent[0], R"("destinationPort": 0)")) << sent[0];
        }
    }
}

// A listening request that never leaves the queue ("init") never reaches
// its own time-out, which is what ends the sending loop otherwise: the
// loop gives up after as many cycles as that whole wait, and says why.
TEST_F(AddressDiscoveryTest, AListeningRequestThatNeverStartsEndsTheLoop) {
    const std::string queued = ok(R"({"status": "init", "processing": false, "errorMessage": ""})");
    constexpr uint32_t kCycles = 20;
    std::vector<std::vector<std::string>> listening = {{kListening}};
    std::vector<std::vector<std::string>> sending;
    for (uint32_t i = 0; i < kCycles; ++i) {
        listening.push_back({queued});
        listening.push_back({queued});
        sending.push_back({kSendQueued});
        sending.push_back({kSent});
    }
    ScriptedPair pair(listening, sending);
    std::string log;
    const Result r = testDiscovery(pair.listening.get(), "127.0.0.1", 9, pair.sending.get(), log, "probe");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Request to listen for discovery did not start (tried 20 times)");
    EXPECT_EQ(r.attempts, kCycles);
    EXPECT_EQ(r.packetsSent, kCycles);
    pair.finish();
    // Nothing asked for after the last status.
    EXPECT_EQ(pair.listeningServer.requests().size(), 1 + 2 * kCycles);
}

// A time-out with no JSON form is refused by the client itself: nothing
// goes out, and the record says why.
TEST_F(AddressDiscoveryTest, NonFiniteListeningTimeOutIsNotSent) {
    ScriptedApiServer server({{kListening}});
    {
        kz::tidewheel::API api("TW", "TZ", false);
        api.connect("127.0.0.1", server.port(), "");
        for (const float seconds : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity()}) {
            SCOPED_TRACE(seconds);
            uint64_t requestId = 17;
            kz::tidewheel::Response reply;
            reply.success = true;
            EXPECT_FALSE(api.recvDiscoverPacketAsync(seconds, requestId, &reply));
            EXPECT_FALSE(reply.success);
            EXPECT_FALSE(reply.message.empty());
            EXPECT_EQ(requestId, 17u);
            EXPECT_TRUE(api.connected());
        }
        uint64_t requestId = 0;
        EXPECT_TRUE(api.recvDiscoverPacketAsync(0.5f, requestId, nullptr));
        EXPECT_EQ(requestId, 7u);
    }
    server.join();
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(has(requests[0], R"("timeoutSeconds": 0.5)")) << requests[0];
}

// The request forms on the wire: the port only when given, as a number; the
// waiting form asks for the result of the id the server named, and not at
// all when the request is refused.
TEST_F(AddressDiscoveryTest, SendRequestsCarryTheirKeysInOrder) {
    ScriptedApiServer server({{kSendQueued}, {kSendQueued}, {kSent}, {kRefused}});
    {
        kz::tidewheel::API api("TW", "TZ", false);
        api.connect("127.0.0.1", server.port(), "");
        uint64_t requestId = 0;
        EXPECT_TRUE(api.sendDiscoverPacketAsync(1234567890123ull, "10.0.0.9", requestId, nullptr, nullptr));
        EXPECT_EQ(requestId, 5u);
        const uint16_t port = 8886;
        kz::tidewheel::Response reply;
        EXPECT_TRUE(api.sendDiscoverPacket(3, "host.example", &port, &reply));
        EXPECT_TRUE(reply.returnValue["discoverPacketSent"].boolValue());
        EXPECT_FALSE(api.sendDiscoverPacket(4, "host.example", &port, &reply));
        EXPECT_EQ(reply.message, "No.");
    }
    server.join();
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(std::regex_search(requests[0], std::regex(R"("parameters": \{\s*"discoverId": 1234567890123,\s*)"
                                                          R"("destinationAddress": "10.0.0.9"\s*\})")))
        << requests[0];
    EXPECT_TRUE(has(requests[1], R"("destinationPort": 8886)")) << requests[1];
    EXPECT_TRUE(has(requests[2], R"("request": "getRequestResult")") && has(requests[2], R"("requestId": 5)"))
        << requests[2];
    EXPECT_TRUE(has(requests[3], R"("request": "sendDiscoverPacketAsync")")) << requests[3];
}

// The connection-test request with every parameter given: the keys in
// their order, the user data as an object of strings.
TEST_F(AddressDiscoveryTest, TestConnectionRequestWritesEveryGivenKeyInOrder) {
    ScriptedApiServer server({{ok(R"({"log": ""})")}, {kRefused}});
    {
        kz::tidewheel::API api("TW", "TZ", false);
        api.connect("127.0.0.1", server.port(), "");
        const std::string user = "bob", token = "T0k", password = "pw";
        const std::map<std::string, std::string> userData = {{"b", "2"}, {"a", "1"}};
        kz::tidewheel::Response reply;
        EXPECT_TRUE(api.testConnection("D-1", &user, &token, &password, &userData, &reply));
        EXPECT_EQ(reply.message, "ok");
        EXPECT_FALSE(api.testConnection("D-2", nullptr, nullptr, nullptr, nullptr, &reply));
        EXPECT_EQ(reply.message, "No.");
    }
    server.join();
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(std::regex_search(
        requests[0], std::regex(R"("request": "send\.testConnection"[^]*"parameters": \{\s*"destinationId": "D-1",)"
                                R"(\s*"userName": "bob",\s*"token": "T0k",\s*"password": "pw",)"
                                R"(\s*"userData": \{\s*"a": "1",\s*"b": "2"\s*\}\s*\})")))
        << requests[0];
    EXPECT_TRUE(std::regex_search(requests[1], std::regex(R"("parameters": \{\s*"destinationId": "D-2"\s*\})")))
        << requests[1];
}

// The permission step of the connection test, by remote API version and
// permission mask.
TEST_F(AddressDiscoveryTest, DiscoveryStepIsSkippedOnlyWithoutThePermissionOnNewerServers) {
    struct Case {
        int32_t apiVersion;
        uint64_t permissions;
        bool skipped;
    };
    for (const Case& c : std::vector<Case>{{31, 0x2, true},
                                           {42, 0xFFFFFFFF & ~0x8000000ull, true},
                                           {42, 0x8000000, false},
                                           {30, 0, false},
                                           {0, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.apiVersion) + " " + std::to_string(c.permissions));
        ConnectionApiTest test;
        test.mRemoteInfo.apiVersion = c.apiVersion;
        test.mPermissions = c.permissions;
        EXPECT_EQ(test.testAddressDiscovery(), c.skipped);
        const ConnectionApiTest::ConnectionResult& step = test.mResults.at("discovery");
        EXPECT_EQ(step.success, c.skipped);
        EXPECT_EQ(step.message, c.skipped ? "Skipped. Not permitted to run discovery." : "");
        q7::json::Writer writer;
        test.exportJSON(&writer);
        EXPECT_NE(std::string(writer.string()).find("\"discovery\""), std::string::npos);
    }
}

// ---- Real servers ----

// Datagrams of the sending server reach the listening one from 127.0.0.1
// and the sending server's receive port (its packets leave by its receive
// socket); the listening server names its own receive port when asked.
TEST_F(AddressDiscoveryTest, FindsTheSendersLoopbackAddressAndPort) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer& listeningServer = server(sListening);
    MethodServer& sendingServer = server(sSending);
    auto listening = loggedIn(listeningServer, sAccounts.owner);
    auto sending = loggedIn(sendingServer, sAccounts.other);

    std::string log;
    const Result r = testDiscovery(listening.get(), "127.0.0.1", 0, sending.get(), log, "loopback");
    ASSERT_TRUE(r.success) << r.message << "\n" << log;
    EXPECT_EQ(r.address, "127.0.0.1");
    EXPECT_EQ(r.port, sendingServer.receivePorts().at(0));
    EXPECT_EQ(r.receiverPort, listeningServer.receivePorts().at(0));
    EXPECT_NE(r.discoverId, 0u);
    EXPECT_GE(r.packetsSent, 1u);
    EXPECT_EQ(r.message, "127.0.0.1:" + std::to_string(r.port) + " for 127.0.0.1:" +
                             std::to_string(r.receiverPort));
    EXPECT_EQ(log.rfind("loopback ", 0), 0u) << log;
}

// Packets aimed at a port nothing listens on never arrive: the listening
// request's own time-out ends the sending.
TEST_F(AddressDiscoveryTest, APacketThatNeverArrivesEndsWithTheListenersTimeOut) {
    TW_REQUIRE_ETC_SANDBOX();
    auto listening = loggedIn(server(sListening), sAccounts.owner);
    auto sending = loggedIn(server(sSending), sAccounts.other);
    const uint16_t silent = freeUdpPort();
    const Result r = discoverExternalAddress(listening.get(), "127.0.0.1", silent, sending.get());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.receiverPort, silent);
    EXPECT_GE(r.attempts, 2u);
    EXPECT_EQ(r.message, "Send discovery packets failed: Discover id not received within 10.00 seconds") << r.message;
}

// The connection test's discovery step after a real login: an API token
// without the discovery permission is skipped; a plain user, who has it,
// gets the failure with an empty message.
TEST_F(AddressDiscoveryTest, DiscoveryStepFollowsTheRemoteLoginsPermissions) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer& remote = server(sListening);
    static bool tokensMade = false;
    if (!tokensMade) tokensMade = remote.prepareTokenRoles();
    ASSERT_TRUE(tokensMade);
    struct Case {
        const char* name;
        std::string token;
        std::string userName;
        std::string password;
        bool skipped;
    };
    for (const Case& c : std::vector<Case>{
             {"API token with mask 2", remote.apiToken(), "", "", true},
             {"plain user", "", sAccounts.owner.name, sAccounts.owner.password, false},
         }) {
        SCOPED_TRACE(c.name);
        ConnectionApiTest test;
        test.mDestination.destinationAddress = tw::test::loopbackAddress("127.0.0.1", remote.apiPort());
        test.mToken = c.token;
        test.mUserName = c.userName;
        test.mPassword = c.password;
        ASSERT_TRUE(test.testConnection());
        ASSERT_TRUE(test.gatherRemoteServerInfo());
        ASSERT_TRUE(test.testAuth()) << test.mResults["credentials"].message;
        EXPECT_GE(test.mRemoteInfo.apiVersion, 31);
        EXPECT_EQ(test.testAddressDiscovery(), c.skipped);
        EXPECT_EQ(test.mResults["discovery"].message, c.skipped ? "Skipped. Not permitted to run discovery." : "");
    }
}

} // namespace
