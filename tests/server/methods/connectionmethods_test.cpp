// The connection test, discovery probes and the idle receive ports, against
// real servers (their APIs on 127.0.0.1, where the fixture's clients speak
// plain TCP):
//   A  receivers on 127.0.0.2, two receive ports
//   B  receiver on 127.0.0.3
//   C  on 127.0.0.1 with its API port equal to its receive port, so that a
//      destination of A aimed at C's transfer port reaches C's API

#include "tests/server/methods/methodserver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;

// Registers the environment built by accountsEnvironment with gtest before any test runs. The
// constant exists only so the call happens during static initialization.
const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twcn"));

// Quotes a text for the hand-built JSON below and escapes nothing, so callers pass only texts
// without quotes or backslashes.
std::string q(const std::string& text) { return "\"" + text + "\""; }

// The outcome of an asynchronous request on the connection that asked.
Answer resultOf(ApiClient& client, const Answer& queued) {
    // EXPECT rather than ASSERT, because the function returns a value. A queue refusal is handed
    // back as it is, so the caller still sees its message and error type.
    EXPECT_TRUE(queued.success) << queued.text;
    if (!queued.success) return queued;
    // The result is fetched on the same client that queued the request, using the requestId from
    // the queued answer.
    return client.call("getRequestResult", "{\"requestId\": " + std::to_string(queued.requestId()) + "}");
}

// A port that is free for UDP and TCP on 127.0.0.1 at the time of the call.
uint16_t freeUdpAndTcpPort() {
    // Tries up to 50 times. After that it returns 0, which serverC would then use as both its
    // receive port and its API port.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16_t port = freeUdpPort();
        kz::TCPSocket probe;
        if (port != 0 && probe.create() && probe.listen(tw::test::loopbackAddress("127.0.0.1", port))) return port;
    }
    return 0;
}

// Three servers are shared by the whole suite and started lazily. Each test reads them and only
// adds destinations of its own.
class ConnectionMethodsTest : public tw::test::ApiServingSuite {
protected:
    // Stops each server that was started, then drops all three, and runs the base suite teardown
    // last.
    static void TearDownTestSuite() {
        // A server that was never used is still null, so it is skipped.
        for (auto* server : {&sA, &sB, &sC})
            if (*server) (*server)->stop();
        sA.reset();
        sB.reset();
        sC.reset();
        ApiServingSuite::TearDownTestSuite();
    }

    // Started on first use and shared by the suite: the tests only read
    // these servers, except for the destinations each test makes for
    // itself.
    static MethodServer& serverA() {
        // A has exactly two receive ports on 127.0.0.2. The rotation test relies on that count,
        // and the probe test aims at the second port.
        return start(sA, [] {
            MethodServer::Options options;
            options.recvHost = "127.0.0.2";
            options.recvPorts = {freeUdpPort(), freeUdpPort()};
            return options;
        });
    }
    static MethodServer& serverB() {
        // B keeps the fixture's default ports. Only its receive host differs, so a probe from B is
        // recognizable by the address 127.0.0.3.
        return start(sB, [] {
            MethodServer::Options options;
            options.recvHost = "127.0.0.3";
            return options;
        });
    }
    static MethodServer& serverC() {
        return start(sC, [] {
            // C's receive port doubles as its API port. A destination of A aimed at C's receive
            // port therefore reaches C's API, and testConnection can log in there.
            const uint16_t port = freeUdpAndTcpPort();
            MethodServer::Options options;
            options.recvPorts = {port};
            // Replaces the fixture's "--api-port 0".
            options.extra = {"--api-port", std::to_string(port)};
            return options;
        });
    }

    // A destination of the account on A towards C's receive port (or the
    // given port); its id.
    static std::string destinationToC(ApiClient& client, uint16_t port = 0) {
        // With no port given, this uses C's first receive port, which also starts C if no test has
        // used it yet.
        if (port == 0) port = serverC().receivePorts().at(0);
        const Answer created = client.call(
            "send.createDestination", R"({"destinationAddress": "127.0.0.1", "destinationPort": )" +
                                          std::to_string(port) + "}");
        EXPECT_TRUE(created.success) << created.text;
        // An empty id stands for a failed creation; every caller asserts that the id is not empty.
        return created.success ? created.returned()["destinationId"].text() : std::string();
    }

private:
    template <typename MakeOptions>
    static MethodServer& start(std::unique_ptr<MethodServer>& server, MakeOptions makeOptions) {
        // A server is created and started only once. If the start fails, the object stays, so
        // later calls neither retry nor report the failure again.
        if (!server) {
            server = std::make_unique<MethodServer>();
            const MethodServer::Options options = makeOptions();
            if (!server->start(options)) ADD_FAILURE() << "server did not start";
        }
        return *server;
    }

    // Inline static members, so no out-of-class definitions are needed; they live until
    // TearDownTestSuite resets them.
    static inline std::unique_ptr<MethodServer> sA, sB, sC;
};

// ---- Discovery ----

TEST_F(ConnectionMethodsTest, AProbeFromBReportsTheAddressAndPortItCameFrom) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer& a = serverA();
    MethodServer& b = serverB();
    auto onA = a.connect(Role::Owner);
    auto onB = b.connect(Role::Other);
    ASSERT_TRUE(onA && onB);

    // A waits up to 30 seconds, long enough for B's probe to be queued and sent.
    const Answer waiting = onA->call("recvDiscoverPacketAsync", R"({"timeoutSeconds": 30})");
    ASSERT_TRUE(waiting.success) << waiting.text;
    EXPECT_EQ(waiting.message, "Wait for discover packet requested.");
    // The discoverId is the value B's probe must carry for A's wait to match it. A zero id would
    // be refused as out of range, as the malformed-request cases show.
    const uint64_t discoverId = waiting.returned()["discoverId"].uintValue();
    EXPECT_NE(discoverId, 0u);

    // B aims at A's second receive port on 127.0.0.2. This shows that A listens on every receive
    // port, not only the first.
    const Answer sending = onB->call(
        "sendDiscoverPacketAsync", R"({"destinationAddress": "127.0.0.2", "destinationPort": )" +
                                       std::to_string(a.receivePorts()[1]) +
                                       R"(, "discoverId": )" + std::to_string(discoverId) + "}");
    ASSERT_TRUE(sending.success) << sending.text;
    EXPECT_EQ(sending.message, "Sending discover packet requested.");
    // B's own result confirms that the packet left before A's result is read.
    const Answer sent = resultOf(*onB, sending);
    ASSERT_TRUE(sent.success) << sent.text;
    EXPECT_TRUE(sent.returned()["discoverPacketSent"].boolValue()) << sent.text;

    // A reports where the probe came from: B's receive host and B's first receive port, not an
    // arbitrary outgoing port.
    const Answer seen = resultOf(*onA, waiting);
    ASSERT_TRUE(seen.success) << seen.text;
    EXPECT_EQ(seen.returned()["address"].text(), "127.0.0.3") << seen.text;
    EXPECT_EQ(seen.returned()["port"].uintValue(), b.receivePorts()[0]) << seen.text;
}

// The wait is whole milliseconds rounded up: 0.0044 s waits 5 ms, which
// the message shows as 0.01 seconds.
TEST_F(ConnectionMethodsTest, AWaitWithoutAProbeFailsWithItsTimeOut) {
    TW_REQUIRE_ETC_SANDBOX();
    auto client = serverA().connect(Role::Owner);
    ASSERT_TRUE(client);
    // Each case is the time sent, then the time shown with two decimals. 0.0001 s rounds up to 1
    // ms and shows as 0.00; 0.0044 s becomes 5 ms and shows as 0.01; 0 waits nothing and shows as
    // 0.00.
    for (const auto& [seconds, shown] : std::vector<std::pair<std::string, std::string>>{
             {"0.0001", "0.00"}, {"0.0044", "0.01"}, {"0", "0.00"}}) {
        SCOPED_TRACE(seconds);
        const Answer result = resultOf(*client, client->call("recvDiscoverPacketAsync",
                                                             "{\"timeoutSeconds\": " + seconds + "}"));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.errorType, "OperationFailed");
        EXPECT_EQ(result.message, "Discover id not received within " + shown + " seconds");
    }
}

// ---- Idle receive ports ----

TEST_F(ConnectionMethodsTest, IdleReceivePortsRotateOverBothFormsAsOne) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer& a = serverA();
    // An unauthenticated client is enough, since the gate test shows that the idle port methods
    // are open to every role.
    auto client = a.connect(Role::Unauthenticated);
    ASSERT_TRUE(client);
    // Asks for an idle port with the synchronous method, which answers with the port at once.
    auto atOnce = [&client] {
        const Answer answer = client->call("getIdleReceiverPort");
        EXPECT_TRUE(answer.success) << answer.text;
        EXPECT_EQ(answer.message, "Idle receiver port provided.");
        return answer.returned()["idle_recv_port"].uintValue();
    };
    // Asks through one of the asynchronous names, which only queue the request; the port is read
    // from the request's result.
    auto queued = [&client](const char* method) {
        const Answer request = client->call(method);
        EXPECT_EQ(request.message, "Idle receiver port requested.") << method;
        const Answer result = resultOf(*client, request);
        EXPECT_TRUE(result.success) << result.text;
        return result.returned()["idle_recv_port"].uintValue();
    };

    const uint64_t first = atOnce();
    // A is shared by the suite, and the gate test also draws idle ports from it, so the rotation
    // may start at either port.
    ASSERT_TRUE(first == a.receivePorts()[0] || first == a.receivePorts()[1]) << first;
    const uint64_t second = first == a.receivePorts()[0] ? a.receivePorts()[1] : a.receivePorts()[0];
    // With two ports, the answers alternate p, q, p, q. Traced here: first, second, first, second;
    // the async call gives first, the sync call second, the other async name first, then sync
    // second. The synchronous form and both asynchronous names therefore advance one shared
    // counter.
    EXPECT_EQ(atOnce(), second);
    EXPECT_EQ(atOnce(), first);
    EXPECT_EQ(atOnce(), second);
    EXPECT_EQ(queued("getIdleReceiverPortAsync"), first);
    EXPECT_EQ(atOnce(), second);
    EXPECT_EQ(queued("recv.getIdlePortAsync"), first);
    EXPECT_EQ(atOnce(), second);
}

// ---- Permissions and malformed requests ----

TEST_F(ConnectionMethodsTest, IdlePortMethodsAreOpenAndDiscoveryNeedsALogin) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer& a = serverA();
    // Five gate expectations, one per role in the order expectGate checks them, and every one of
    // them passes.
    const std::vector<Gate> open(5, Gate::Passes);
    for (const char* method : {"getIdleReceiverPort", "getIdleReceiverPortAsync", "recv.getIdlePortAsync"})
        expectGate(a, method, "", open);
    // The discovery methods pass for the first four roles; only the fifth is refused as not
    // authenticated.
    const std::vector<Gate> loggedIn = {Gate::Passes, Gate::Passes, Gate::Passes, Gate::Passes,
                                        Gate::NotAuthenticated};
    // A zero timeout lets a passing request return at once instead of holding the gate check.
    expectGate(a, "recvDiscoverPacketAsync", R"({"timeoutSeconds": 0})", loggedIn);
    expectGate(a, "sendDiscoverPacketAsync",
               R"({"destinationAddress": "127.0.0.2", "destinationPort": )" +
                   std::to_string(a.receivePorts()[0]) + R"(, "discoverId": 1})",
               loggedIn);
}

TEST_F(ConnectionMethodsTest, MalformedRequestsAreRefusedByTheFirstFailingKey) {
    TW_REQUIRE_ETC_SANDBOX();
    auto client = serverA().connect(Role::Owner);
    ASSERT_TRUE(client);
    // The expected texts all share the "Failed to read parameters: " prefix. A missing key is
    // reported by name with error type InvalidParameterFormat, while bad values are
    // InvalidParameter.
    const std::string missing = "Failed to read parameters: Required key not found: ";
    const std::string range = "Failed to read parameters: Value out of range.";
    const std::string empty = "Failed to read parameters: String must not be empty.";
    struct Case {
        const char* method;
        std::string parameters;
        std::string message;
        const char* errorType;
    };
    // Port 0, discoverId 0 and negative timeouts fail the range check. Port 65536 does not fit the
    // port type, so the conversion reports it before any range check runs. A timeout of
    // 4294967.296 seconds times 1000 is 2^32 milliseconds, so it is out of range as well. With
    // port 0 and no discoverId, the range error wins, which shows that destinationPort is read
    // before discoverId.
    const std::vector<Case> cases = {
        {"sendDiscoverPacketAsync", R"({"discoverId": 5})", missing + "destinationAddress", "InvalidParameterFormat"},
        {"sendDiscoverPacketAsync", R"({"destinationAddress": "", "discoverId": 5})", empty, "InvalidParameter"},
        {"sendDiscoverPacketAsync", R"({"destinationAddress": "127.0.0.3", "destinationPort": 0, "discoverId": 5})",
         range, "InvalidParameter"},
        // Beyond the type itself: the conversion refuses it.
        {"sendDiscoverPacketAsync", R"({"destinationAddress": "127.0.0.3", "destinationPort": 65536, "discoverId": 5})",
         "Failed to read parameters: Failed to store value: value out of range.", "InvalidParameter"},
        {"sendDiscoverPacketAsync", R"({"destinationAddress": "127.0.0.3", "discoverId": 0})", range,
         "InvalidParameter"},
        // The first failing key decides.
        {"sendDiscoverPacketAsync", R"({"destinationAddress": "127.0.0.3", "destinationPort": 0})", range,
         "InvalidParameter"},
        {"sendDiscoverPacketAsync", R"({"destinationAddress": "127.0.0.3"})", missing + "discoverId",
         "InvalidParameterFormat"},
        {"recvDiscoverPacketAsync", R"({"timeoutSeconds": -0.5})", range, "InvalidParameter"},
        {"recvDiscoverPacketAsync", R"({"timeoutSeconds": 4294967.296})", range, "InvalidParameter"},
        {"send.testConnection", R"({"userName": "x"})", missing + "destinationId", "InvalidParameterFormat"},
        {"send.testConnection", R"({"destinationId": ""})", empty, "InvalidParameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.parameters);
        const Answer answer = client->call(c.method, c.parameters);
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.message, c.message);
        EXPECT_EQ(answer.errorType, c.errorType);
        // A refused request never carries a mapping as its return value.
        EXPECT_FALSE(answer.hasReturn() && answer.returned().type() == q7::JsonNode::Mapping) << answer.text;
    }
    // Values of the wrong JSON type are refused as parameters too.
    for (const auto& [method, parameters] : std::vector<std::pair<std::string, std::string>>{
             {"sendDiscoverPacketAsync", R"({"destinationAddress": 7, "discoverId": 5})"},
             {"sendDiscoverPacketAsync", R"({"destinationAddress": "127.0.0.3", "discoverId": "5"})"},
             {"recvDiscoverPacketAsync", R"({"timeoutSeconds": "soon"})"},
             {"send.testConnection", R"({"destinationId": "x", "userName": 5})"},
             {"send.testConnection", R"({"destinationId": "x", "userData": "not an object"})"}}) {
        SCOPED_TRACE(method + " " + parameters);
        const Answer answer = client->call(method, parameters);
        EXPECT_FALSE(answer.success);
        // Wrong JSON types are checked only for the common prefix and one of the two parameter
        // error types. The exact text depends on which conversion trips first.
        EXPECT_EQ(answer.message.rfind("Failed to read parameters: ", 0), 0u) << answer.text;
        EXPECT_TRUE(answer.errorType == "InvalidParameter" || answer.errorType == "InvalidParameterFormat")
            << answer.text;
    }
}

// ---- The connection test ----

// The whole report of a run that reached the login: six step keys and the
// test-wide log, each step with its four members.
TEST_F(ConnectionMethodsTest, TestConnectionLogsInAtTheDestinationsServer) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer& a = serverA();
    MethodServer& c = serverC();
    auto client = a.connect(Role::Owner);
    ASSERT_TRUE(client);
    // The destination points A's test at C's API through C's receive port. The assertion on
    // apiPort below guards that equality.
    const std::string id = destinationToC(*client);
    ASSERT_FALSE(id.empty());
    const uint16_t cPort = c.receivePorts()[0];
    ASSERT_EQ(c.apiPort(), cPort);

    struct Case {
        const char* name;
        const Account* account;
        std::string password;
        bool loggedIn;
        const char* superuser; // the credentials step's "superuser" after a login
    };
    // The owner and the superuser log in at C with their real passwords. A wrong password must
    // fail only the credentials step.
    const std::vector<Case> cases = {
        {"owner", &sAccounts.owner, sAccounts.owner.password, true, "no"},
        {"superuser", &sAccounts.super, sAccounts.super.password, true, "yes"},
        {"wrong password", &sAccounts.owner, "Wrong-Pw-31", false, nullptr},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        const Answer answer = client->call(
            "send.testConnection", "{\"destinationId\": " + q(id) + ", \"userName\": " + q(t.account->name) +
                                       ", \"password\": " + q(t.password) + R"(, "userData": {"k": "v"}})");
        ASSERT_TRUE(answer.success) << answer.text;
        EXPECT_EQ(answer.message, "Test Connection.");
        const q7::JsonNode& report = answer.returned();
        std::vector<std::string> keys;
        // The report's keys, in the order the reader gives them, must be exactly the six steps and
        // the test-wide log.
        for (const auto& [key, value] : report.members()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"connectivity", "credentials", "download", "log", "ping",
                                                  "serverInfo", "upload"}));
        for (const char* step : {"connectivity", "credentials", "download", "ping", "serverInfo", "upload"}) {
            std::vector<std::string> members;
            for (const auto& [key, value] : report[step].members()) members.push_back(key);
            // Each step carries exactly log, message, result and sucess, in that order.
            EXPECT_EQ(members, (std::vector<std::string>{"log", "message", "result", "sucess"})) << step;
        }

        const q7::JsonNode& connectivity = report["connectivity"];
        EXPECT_TRUE(connectivity["sucess"].boolValue());
        EXPECT_EQ(connectivity["message"].text(), "success!");
        // The connectivity log names the address and port actually dialed, which is C's receive
        // port.
        EXPECT_EQ(connectivity["log"].text(), "Establish connection to 127.0.0.1:" + std::to_string(cPort));
        EXPECT_TRUE(connectivity["result"].isNull());

        const q7::JsonNode& serverInfo = report["serverInfo"];
        EXPECT_TRUE(serverInfo["sucess"].boolValue());
        EXPECT_EQ(serverInfo["message"].text(), "success!");
        // C's own information: its receive port is the one connected to.
        EXPECT_EQ(serverInfo["result"]["receiver"]["receiverPort"].uintValue(), cPort) << answer.text;
        // The remote API version decides the permissions key: only above version 30 does the
        // credentials result include it.
        const int64_t remoteVersion = serverInfo["result"]["apiVersion"].intValue();

        const q7::JsonNode& credentials = report["credentials"];
        EXPECT_EQ(credentials["sucess"].boolValue(), t.loggedIn);
        if (t.loggedIn) {
            EXPECT_EQ(credentials["message"].text(), "Successful login with user: " + t.account->name);
            EXPECT_EQ(credentials["result"]["superuser"].text(), t.superuser) << answer.text;
            EXPECT_EQ(credentials["result"].find("permissions") != nullptr, remoteVersion > 30) << answer.text;
        } else {
            EXPECT_EQ(credentials["message"].text(), "User name and/or password invalid.");
            EXPECT_TRUE(credentials["result"].isNull());
        }
        // The run stops after the login, so ping, upload and download stay pending with a null
        // result whether or not the login succeeded.
        for (const char* step : {"ping", "upload", "download"}) {
            EXPECT_FALSE(report[step]["sucess"].boolValue()) << step;
            EXPECT_EQ(report[step]["message"].text(), "pending") << step;
            EXPECT_TRUE(report[step]["result"].isNull()) << step;
        }
        const std::string log = report["log"].text();
        // The log opens with the System Overview section and ends with the Client App section
        // marked success!.
        EXPECT_EQ(log.rfind("System Overview\n", 0), 0u) << log;
        const std::string tail = "\nClient App\nsuccess!\n";
        EXPECT_TRUE(log.size() > tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0)
            << log;
    }
    // The remote passwords reach neither server's log.
    for (const Case& t : cases) {
        // Passwords are searched in both the calling server's log and the remote server's log.
        EXPECT_EQ(a.log().find(t.password), std::string::npos) << t.name;
        EXPECT_EQ(c.log().find(t.password), std::string::npos) << t.name;
    }
}

TEST_F(ConnectionMethodsTest, TestConnectionToAPortWhereNothingListensStopsAfterConnectivity) {
    TW_REQUIRE_ETC_SANDBOX();
    uint16_t closedPort = 0;
    { kz::TCPSocket closed = tw::test::listenOn("127.0.0.1", &closedPort); }
    auto client = serverA().connect(Role::Owner);
    ASSERT_TRUE(client);
    const std::string id = destinationToC(*client, closedPort);
    ASSERT_FALSE(id.empty());

    const Answer answer = client->call("send.testConnection", "{\"destinationId\": " + q(id) + "}");
    ASSERT_TRUE(answer.success) << answer.text;
    EXPECT_EQ(answer.message, "Test Connection.");
    const q7::JsonNode& report = answer.returned();
    const q7::JsonNode& connectivity = report["connectivity"];
    EXPECT_FALSE(connectivity["sucess"].boolValue());
    const std::string reason = connectivity["message"].text();
    // Either refusal text is accepted, depending on whether the failure is met when creating the
    // API connection or when opening the network connection.
    EXPECT_TRUE(reason.rfind("Failed to create API connection: ", 0) == 0 ||
                reason == "Failed to establish network connection.")
        << reason;
    EXPECT_EQ(connectivity["log"].text(), "Establish connection to 127.0.0.1:" + std::to_string(closedPort));
    // When connectivity fails, every later step remains pending.
    for (const char* step : {"serverInfo", "credentials", "ping", "upload", "download"}) {
        EXPECT_FALSE(report[step]["sucess"].boolValue()) << step;
        EXPECT_EQ(report[step]["message"].text(), "pending") << step;
    }
    // The Client App section is still written, but with no success! anywhere in the log.
    EXPECT_EQ(report["log"].text().find("success!"), std::string::npos);
    EXPECT_NE(report["log"].text().find("Client App\n"), std::string::npos);
}

// Who may test a destination: its owner and the wranglers (a superuser
// holds the wrangler's rights too); anyone else
// meets the not-found answer, and a client that has not logged in the
// destination manager's refusal (not the permission gate's text).
TEST_F(ConnectionMethodsTest, TestConnectionReachesOnlyDestinationsTheCallerMaySee) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer& a = serverA();
    auto owner = a.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string id = destinationToC(*owner);
    ASSERT_FALSE(id.empty());
    const std::string parameters = "{\"destinationId\": " + q(id) + "}";
    // This is the same text an unknown id receives, so a caller who may not see the destination
    // cannot tell it from one that does not exist.
    const std::string notFound = "Could not access destination '" + id + "': Destination not found.";

    struct Case {
        Role role;
        bool reaches;
        std::string message;
        const char* errorType;
    };
    const std::vector<Case> cases = {
        {Role::Superuser, true, "Test Connection.", ""},
        {Role::Wrangler, true, "Test Connection.", ""},
        {Role::Owner, true, "Test Connection.", ""},
        {Role::Other, false, notFound, "DestinationNotFound"},
        {Role::Unauthenticated, false, "User is not authorized.", "NotAuthenticated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(roleName(c.role));
        // Each role gets a fresh connection, so one role's login never carries over to the next
        // case.
        auto client = a.connect(c.role);
        ASSERT_TRUE(client);
        const Answer answer = client->call("send.testConnection", parameters);
        EXPECT_EQ(answer.success, c.reaches) << answer.text;
        EXPECT_EQ(answer.message, c.message);
        if (!c.reaches) {
            EXPECT_EQ(answer.errorType, c.errorType);
        }
    }
    // A truly unknown id gets the same not-found form as a hidden one.
    const Answer unknown = owner->call("send.testConnection", R"({"destinationId": "nope"})");
    EXPECT_FALSE(unknown.success);
    EXPECT_EQ(unknown.message, "Could not access destination 'nope': Destination not found.");
    // Each refusal is audited.
    EXPECT_TRUE(tw::test::waitFor([&a] { return a.log().find("test connection fail") != std::string::npos; }))
        << a.log();
}

} // namespace
