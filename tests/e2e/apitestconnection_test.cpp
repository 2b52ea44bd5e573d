// api testConnection against real servers: server A runs the test towards a
// destination aimed at server B, whose API port is its receive port (the
// test connects to the number of the destination's transfer port). The
// remote credentials come from the command line's userName (password from
// the environment or the terminal) or token (password from --password or
// the environment). A scripted server shows the exact request; a network
// namespace gives the test a peer that is reached over TLS.

#include "tests/e2e/apie2e.h"

#include "apiclient/api.h"
#include "arch/JsonReader.h"
#include "server/runtime/id.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/ScriptedApiServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tw::e2e::ApiTestServer;
using tw::e2e::kApiSuperuser;
using tw::e2e::kApiUser;
using tw::e2e::RunOptions;
using tw::e2e::RunResult;

const bool sAccounts = tw::e2e::useApiAccounts();

const char kWarning[] = "Warning: a password given on the command line can be read by other local users; set "
                        "TIDEWHEEL_TOKEN_PASSWORD instead.";

// The printed report, parsed; every printed success must also be what jq
// reads as JSON.
struct Report {
    std::shared_ptr<q7::JsonReader> reader = std::make_shared<q7::JsonReader>(false);
    const q7::JsonNode& step(const char* name) const { return reader->document()[name]; }
    std::string message(const char* name) const { return step(name)["message"].text(); }
    bool success(const char* name) const { return step(name)["sucess"].boolValue(); }
    std::vector<std::string> keys() const {
        std::vector<std::string> names;
        for (const auto& [key, value] : reader->document().members()) names.push_back(key);
        return names;
    }
};

Report report(const RunResult& result) {
    Report parsed;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(tw::e2e::jqAccepts(result.out)) << result.out;
    EXPECT_TRUE(parsed.reader->loadString(result.out, q7::JsonReader::Silent)) << result.out;
    return parsed;
}

const std::vector<std::string> kAllKeys = {"connectivity", "credentials", "download", "log",
                                           "ping",         "serverInfo",  "upload"};

// Runs fn on a thread of its own that has entered the network namespace
// (empty: this one), so the client sockets it makes live there.
void inNamespace(const std::string& netns, const std::function<void()>& fn) {
    std::thread worker([&] {
        if (!netns.empty()) {
            const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            if (!entered) {
                ADD_FAILURE() << "cannot enter " << netns;
                return;
            }
        }
        fn();
    });
    worker.join();
}

// One request of the test's own (plain on 127.0.0.1, TLS elsewhere, never
// verified) as account; the return value, or a failure and an empty node.
q7::JsonNode call(const std::string& host, uint16_t port, const tw::e2e::ApiAccount& account,
                  const std::function<std::string(bool compress)>& request, const std::string& netns = "") {
    q7::JsonNode value;
    inNamespace(netns, [&] {
        try {
            kz::tidewheel::API api("TW", "TZ", false);
            api.connect(host, port, "");
            kz::tidewheel::Response reply;
            if (!api.auth(account.name, account.password, &reply) || !api.sendCommand(request(true), &reply)) {
                ADD_FAILURE() << "refused: " << reply.message;
                return;
            }
            value = reply.returnValue;
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    });
    return value;
}

// A destination of account on the server towards address:port; its id.
std::string createDestination(const std::string& host, uint16_t apiPort, const std::string& address, uint16_t port,
                              const std::string& publicKey = "", const std::string& netns = "") {
    const q7::JsonNode created = call(
        host, apiPort, kApiUser,
        [&](bool compress) {
            kz::tidewheel::Command command("send.createDestination", compress);
            kz::tidewheel::writeKeyString(command, "destinationAddress", address);
            kz::tidewheel::writeKeyUint32(command, "destinationPort", port);
            if (!publicKey.empty()) kz::tidewheel::writeKeyString(command, "destinationPublicKey", publicKey);
            return command.string();
        },
        netns);
    return created["destinationId"].text();
}

// A port free for TCP and UDP on 127.0.0.1 at the time of the call.
uint16_t freeStreamAndDatagramPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16_t port = tw::test::freePort(SOCK_STREAM);
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in raw{};
        raw.sin_family = AF_INET;
        raw.sin_port = htons(port);
        raw.sin_addr.s_addr = htonl(0x7F000001);
        const bool free = udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&raw), sizeof raw) == 0;
        if (udp >= 0) ::close(udp);
        if (port != 0 && free) return port;
    }
    return 0;
}

// `tidewheel server` with the fixture's superuser and the options; false
// when it does not become ready (with its log in the test's output unless
// the caller means to try again).
bool startServer(tw::test::ApiServerProcess& process, const tw::test::TempDir& dir,
                 const std::vector<std::string>& options, bool lastTry = true) {
    std::vector<std::string> all = tw::e2e::quietServerOptions();
    all.insert(all.end(), {"--superuser", kApiSuperuser.name});
    all.insert(all.end(), options.begin(), options.end());
    if (tw::e2e::startServer(process, all, (dir / "server.log").string()) && process.waitReady()) return true;
    if (lastTry) ADD_FAILURE() << process.log();
    process.kill();
    return false;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
    return found;
}

// Servers A and B are shared by the suite; each test makes the destinations
// and tokens it needs.
class ApiTestConnection : public tw::test::ApiServingSuite {
protected:
    static void SetUpTestSuite() {
        ApiServingSuite::SetUpTestSuite();
        sA = new ApiTestServer;
        sB = new tw::test::ApiServerProcess;
        sBDir = new tw::test::TempDir;
    }
    static void TearDownTestSuite() {
        delete sA;
        delete sB;
        delete sBDir;
        ApiServingSuite::TearDownTestSuite();
    }
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        if (sA->apiPort() == 0) {
            ASSERT_TRUE(sA->start()) << sA->log();
        }
        // The port may be taken between its pick and the start: try again.
        for (int attempt = 0; sBPort == 0 && attempt < 5; ++attempt) {
            const uint16_t port = freeStreamAndDatagramPort();
            const std::string text = std::to_string(port);
            if (startServer(*sB, *sBDir,
                            {"--api-host", "127.0.0.1", "--api-port", text, "--recv-host", "127.0.0.1", "--recv-port",
                             text},
                            attempt == 4))
                sBPort = port;
        }
        ASSERT_NE(sBPort, 0);
    }

    static std::string destinationToB() { return createDestination("127.0.0.1", sA->apiPort(), "127.0.0.1", sBPort); }
    static RunResult testConnection(const std::vector<std::string>& options, RunOptions run = {}) {
        std::vector<std::string> args{"--user", kApiUser.name, "testConnection"};
        args.insert(args.end(), options.begin(), options.end());
        return sA->api(args, tw::e2e::loginAs(kApiUser, run));
    }

    static inline ApiTestServer* sA = nullptr;
    static inline tw::test::ApiServerProcess* sB = nullptr;
    static inline tw::test::TempDir* sBDir = nullptr;
    static inline uint16_t sBPort = 0;
};

// A remote user: the password from TIDEWHEEL_TRANSFER_PASSWORD, right or
// wrong; a failed remote login is part of the report, not of the status.
TEST_F(ApiTestConnection, UserNameWithThePasswordFromTheEnvironment) {
    const std::string id = destinationToB();
    ASSERT_FALSE(id.empty());
    for (const auto& [password, loggedIn] :
         std::vector<std::pair<std::string, bool>>{{kApiUser.password, true}, {"not-it", false}}) {
        SCOPED_TRACE(password);
        RunOptions run;
        run.env = {"TIDEWHEEL_TRANSFER_PASSWORD=" + password};
        const RunResult result = testConnection({"--destinationId", id, "--userName", kApiUser.name}, run);
        const Report r = report(result);
        EXPECT_EQ(r.keys(), kAllKeys);
        EXPECT_TRUE(r.success("connectivity"));
        EXPECT_TRUE(r.success("serverInfo"));
        EXPECT_EQ(r.step("serverInfo")["result"]["receiver"]["receiverPort"].uintValue(), sBPort);
        EXPECT_EQ(r.success("credentials"), loggedIn);
        if (loggedIn) {
            EXPECT_EQ(r.message("credentials"), std::string("Successful login with user: ") + kApiUser.name);
            EXPECT_EQ(r.step("credentials")["result"]["superuser"].text(), "no");
        } else {
            EXPECT_NE(r.message("credentials"), "pending");
        }
        EXPECT_EQ(r.message("ping"), "pending");
        EXPECT_EQ(result.err.find(kWarning), std::string::npos) << result.err;
    }
}

// Without the variable the password is asked once on the terminal, without
// echo, and the answer is what logs in remotely.
TEST_F(ApiTestConnection, UserNameWithThePasswordFromTheTerminal) {
    const std::string id = destinationToB();
    ASSERT_FALSE(id.empty());
    const std::string prompt = std::string("Enter destination password for \"") + kApiUser.name + "\": ";
    const tw::e2e::PtyRun run = tw::e2e::runOnTerminal(
        {"api", "--host", "127.0.0.1", "--api-control-port", std::to_string(sA->apiPort()), "--user", kApiUser.name,
         "testConnection", "--destinationId", id, "--userName", kApiUser.name},
        {std::string("TIDEWHEEL_API_PASSWORD=") + kApiUser.password}, prompt, kApiUser.password);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(count(run.output, prompt), 1u) << run.output;
    EXPECT_EQ(run.output.find(kApiUser.password), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(std::string("Successful login with user: ") + kApiUser.name), std::string::npos)
        << run.output;
}

// Without a terminal the password is read from standard input; when that
// holds nothing the command stops before it connects (a connection attempt
// to the dead port would end with 255). setsid: no controlling terminal.
TEST_F(ApiTestConnection, WithoutATerminalThePasswordIsReadFromStandardInput) {
    const std::string id = destinationToB();
    ASSERT_FALSE(id.empty());
    auto detached = [&](uint16_t port, const std::string& input) {
        RunOptions run = tw::e2e::loginAs(kApiUser);
        run.program = "/usr/bin/setsid";
        run.input = input;
        return tw::e2e::run({tw::e2e::tidewheelPath(), "api", "--host", "127.0.0.1", "--api-control-port",
                             std::to_string(port), "--user", kApiUser.name, "testConnection", "--destinationId", id,
                             "--userName", kApiUser.name},
                            run);
    };
    const RunResult none = detached(tw::test::freePort(SOCK_STREAM), "");
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_NE(none.err.find("Cannot read the password from the terminal; set TIDEWHEEL_TRANSFER_PASSWORD."),
              std::string::npos)
        << none.err;
    EXPECT_EQ(none.out, "");

    const Report piped = report(detached(sA->apiPort(), std::string(kApiUser.password) + "\n"));
    EXPECT_EQ(piped.message("credentials"), std::string("Successful login with user: ") + kApiUser.name);
}

// A token of the remote server with a password: the password travels from
// --password (with a warning) or from TIDEWHEEL_TOKEN_PASSWORD; without
// either the remote login is refused.
TEST_F(ApiTestConnection, TokenWithItsPassword) {
    const std::string id = destinationToB();
    ASSERT_FALSE(id.empty());
    tw::test::TempDir tokenDir;
    ::chmod(tokenDir.path().c_str(), 0777);
    const std::string tokenPassword = "tok-Pw-7";
    const q7::JsonNode created = call("127.0.0.1", sBPort, kApiUser, [&](bool compress) {
        kz::tidewheel::Command command("createAPIToken", compress);
        kz::tidewheel::writeKeyString(command, "path", tokenDir.path().string());
        kz::tidewheel::writeKeyString(command, "password", tokenPassword);
        return command.string();
    });
    const std::string token = created["token"].text();
    ASSERT_FALSE(token.empty());

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> env;
        bool loggedIn;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"--password", {"--password", tokenPassword}, {}, true, true},
        {"TIDEWHEEL_TOKEN_PASSWORD", {}, {"TIDEWHEEL_TOKEN_PASSWORD=" + tokenPassword}, true, false},
        {"--password wins over the variable", {"--password", tokenPassword}, {"TIDEWHEEL_TOKEN_PASSWORD=wrong"},
         true, true},
        {"no password", {}, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--destinationId", id, "--token", token};
        options.insert(options.end(), c.options.begin(), c.options.end());
        RunOptions run;
        run.env = c.env;
        const RunResult result = testConnection(options, run);
        const Report r = report(result);
        EXPECT_TRUE(r.success("serverInfo"));
        EXPECT_EQ(r.success("credentials"), c.loggedIn) << r.message("credentials");
        if (c.loggedIn) {
            EXPECT_EQ(r.message("credentials"), "Successful login with token " + kz::tokenLogName(token));
        } else {
            EXPECT_EQ(r.message("credentials").rfind("Failed ", 0), 0u) << r.message("credentials");
        }
        EXPECT_EQ(result.err.find(kWarning) != std::string::npos, c.warned) << result.err;
        EXPECT_EQ(result.out.find(tokenPassword), std::string::npos);
    }
}

// Neither a user nor a token: the remote login is still tried, with empty
// texts, and refused.
TEST_F(ApiTestConnection, NoCredentialsAreRefusedRemotely) {
    const std::string id = destinationToB();
    ASSERT_FALSE(id.empty());
    const Report r = report(testConnection({"--destinationId", id}));
    EXPECT_TRUE(r.success("serverInfo"));
    EXPECT_FALSE(r.success("credentials"));
    EXPECT_NE(r.message("credentials"), "pending");
}

// A destination whose address answers nothing: the first step fails, the
// others stay pending, and the report still has every key.
TEST_F(ApiTestConnection, ADestinationNothingAnswersStopsAtConnectivity) {
    const uint16_t silent = tw::test::freePort(SOCK_STREAM);
    const std::string id = createDestination("127.0.0.1", sA->apiPort(), "127.0.0.1", silent);
    ASSERT_FALSE(id.empty());
    const Report r = report(testConnection({"--destinationId", id}));
    EXPECT_EQ(r.keys(), kAllKeys);
    EXPECT_FALSE(r.success("connectivity"));
    EXPECT_EQ(r.message("connectivity").rfind("Failed to ", 0), 0u) << r.message("connectivity");
    EXPECT_EQ(r.step("connectivity")["log"].text(), "Establish connection to 127.0.0.1:" + std::to_string(silent));
    for (const char* step : {"serverInfo", "credentials", "ping", "upload", "download"}) {
        EXPECT_FALSE(r.success(step)) << step;
        EXPECT_EQ(r.message(step), "pending") << step;
        EXPECT_TRUE(r.step(step)["result"].isNull()) << step;
    }
    const std::string log = r.reader->document()["log"].text();
    EXPECT_EQ(log.rfind("System Overview\n", 0), 0u) << log;
    EXPECT_NE(log.find("\nClient App\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("success!"), std::string::npos) << log;
}

// An unknown destination is the server's refusal: the failure line and 8.
TEST_F(ApiTestConnection, UnknownDestinationIsRefused) {
    const RunResult result = testConnection({"--destinationId", "no-such-destination"});
    EXPECT_EQ(result.status, 8) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("testConnection failed: \"", 0), 0u) << result.err;
}

// ---- The request on the wire ----

// The parameter keys of a request, in the order they stand.
std::vector<std::string> parameterKeys(const std::string& request) {
    std::vector<std::string> keys;
    const size_t parameters = request.find("\"parameters\"");
    if (parameters == std::string::npos) return keys;
    const std::string tail = request.substr(parameters + 12);
    const std::regex key(R"re("([A-Za-z]+)": )re");
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), key); it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    return keys;
}

std::string valueOf(const std::string& request, const std::string& key) {
    std::smatch found;
    if (!std::regex_search(request, found, std::regex("\"" + key + R"re(": "([^"]*)")re"))) return "<absent>";
    return found[1];
}

// argv -> the one request the command sends -> output and status, on a
// scripted server (no login: --no-auth).
TEST(ApiTestConnectionRequest, KeysFollowTheOptionsAndTheEnvironment) {
    const std::string answer = R"({"success": true, "message": "Test Connection.", "return": {"log": "x"}})";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> env;
        std::vector<std::string> keys;
        std::string password; // "<absent>" when not sent
        bool warned;
    };
    const std::vector<Case> cases = {
        {"only the destination", {}, {}, {"destinationId"}, "<absent>", false},
        {"user with the variable", {"--userName", "bob"}, {"TIDEWHEEL_TRANSFER_PASSWORD=pw1"},
         {"destinationId", "userName", "password"}, "pw1", false},
        {"user with the variable empty", {"--userName", "bob"}, {"TIDEWHEEL_TRANSFER_PASSWORD="},
         {"destinationId", "userName", "password"}, "", false},
        {"token alone", {"--token", "T0k"}, {}, {"destinationId", "token"}, "<absent>", false},
        {"token with --password", {"--token", "T0k", "--password", "tp"}, {},
         {"destinationId", "token", "password"}, "tp", true},
        {"token with its variable", {"--token", "T0k"}, {"TIDEWHEEL_TOKEN_PASSWORD=tv"},
         {"destinationId", "token", "password"}, "tv", false},
        {"token and user: the user's password", {"--token", "T0k", "--userName", "bob", "--password", "tp"},
         {"TIDEWHEEL_TRANSFER_PASSWORD=pw1", "TIDEWHEEL_TOKEN_PASSWORD=tv"},
         {"destinationId", "userName", "token", "password"}, "pw1", false},
        {"a password without a token is not sent", {"--password", "tp"}, {"TIDEWHEEL_TOKEN_PASSWORD=tv"},
         {"destinationId"}, "<absent>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::ScriptedApiServer server({{answer}});
        std::vector<std::string> args{"api",           "--host", "127.0.0.1", "--api-control-port",
                                      std::to_string(server.port()), "--no-auth", "testConnection",
                                      "--destinationId", "D-1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunOptions run;
        run.env = c.env;
        const RunResult result = tw::e2e::run(args, run);
        server.join();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "{\n \"log\": \"x\"\n}\n");
        EXPECT_EQ(result.err.find(kWarning) != std::string::npos, c.warned) << result.err;
        const std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].find(R"("request": "send.testConnection")"), std::string::npos) << requests[0];
        EXPECT_EQ(parameterKeys(requests[0]), c.keys) << requests[0];
        EXPECT_EQ(valueOf(requests[0], "destinationId"), "D-1");
        EXPECT_EQ(valueOf(requests[0], "password"), c.password) << requests[0];
    }
}

// A refusal prints the failure line; option errors end with 1 before any
// connection (the port is dead: a connection attempt would end with 255).
TEST(ApiTestConnectionRequest, RefusalsAndOptionErrors) {
    {
        tw::test::ScriptedApiServer server(
            {{R"({"success": false, "message": "No \"such\" destination.", "errorType": "InvalidParameter"})"}});
        const RunResult refused = tw::e2e::run({"api", "--host", "127.0.0.1", "--api-control-port",
                                                std::to_string(server.port()), "--no-auth", "testConnection",
                                                "--destinationId", "D-1"});
        server.join();
        EXPECT_EQ(refused.status, 8);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("testConnection failed: \"No \"such\" destination.\"\n"), std::string::npos)
            << refused.err;
    }
    const std::string dead = std::to_string(tw::test::freePort(SOCK_STREAM));
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{}, {"--userName"}, {"--destinationId", "D", "--unknown", "x"}}) {
        std::vector<std::string> args{"api", "--host", "127.0.0.1", "--api-control-port", dead, "--no-auth",
                                      "testConnection"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult result = tw::e2e::run(args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// ---- TLS ----

// A destination in a network namespace, on an extra address of lo, is
// reached over TLS. Its transport public key names no certificate: given
// as the trusted certificates it verifies nothing, so the connection is
// refused; without a key the server is reached unverified. (In the
// suite for its process-wide TLS set-up; A and B are not used.)
TEST_F(ApiTestConnection, APublicKeyDestinationFailsVerificationOverTls) {
    tw::e2e::NetNamespace ns("twtc");
    ASSERT_TRUE(ns.ok());
    const std::string peer = "10.213.0.2";
    ASSERT_EQ(ns.exec("ip addr add " + peer + "/32 dev lo"), 0);
    const uint16_t peerPort = 18886;

    tw::test::TempDir dirA, dirC;
    tw::test::ApiServerProcess a, c;
    a.netns = ns.name();
    c.netns = ns.name();
    ASSERT_TRUE(startServer(a, dirA, {"--api-host", "127.0.0.1", "--api-port", "0", "--recv-host", "127.0.0.1",
                                      "--recv-port", "0"}));
    ASSERT_TRUE(startServer(c, dirC,
                            {"--api-host", peer, "--api-port", std::to_string(peerPort), "--recv-host", peer,
                             "--recv-port", std::to_string(peerPort), "--api-allow-remote-control"}));

    const q7::JsonNode info = call(
        peer, peerPort, kApiUser,
        [](bool compress) { return kz::tidewheel::Command("getServerInfo", compress).string(); }, ns.name());
    const std::string publicKey = info["publicKey"].text();
    ASSERT_FALSE(publicKey.empty());
    const std::string pinned = createDestination("127.0.0.1", a.port, peer, peerPort, publicKey, ns.name());
    ASSERT_FALSE(pinned.empty());

    auto runIn = [&](const std::string& id) {
        RunOptions run = tw::e2e::loginAs(kApiUser);
        run.netns = ns.name();
        run.env.push_back(std::string("TIDEWHEEL_TRANSFER_PASSWORD=") + kApiUser.password);
        return report(tw::e2e::run({"api", "--host", "127.0.0.1", "--api-control-port", std::to_string(a.port),
                                    "--user", kApiUser.name, "testConnection", "--destinationId", id,
                                    "--userName", kApiUser.name},
                                   run));
    };
    const Report refused = runIn(pinned);
    EXPECT_FALSE(refused.success("connectivity"));
    EXPECT_TRUE(std::regex_match(
        refused.message("connectivity"),
        std::regex(R"(Certificate verification failed: server identity not recognized\.\[Error No: [0-9]+\])")))
        << refused.message("connectivity");
    EXPECT_EQ(refused.message("serverInfo"), "pending");

    // The same address makes the same destination: the pinned one goes
    // first.
    call(
        "127.0.0.1", a.port, kApiUser,
        [&](bool compress) {
            kz::tidewheel::Command command("send.deleteDestination", compress);
            kz::tidewheel::writeKeyString(command, "destinationId", pinned);
            return command.string();
        },
        ns.name());
    const std::string open = createDestination("127.0.0.1", a.port, peer, peerPort, "", ns.name());
    ASSERT_FALSE(open.empty());
    const Report reached = runIn(open);
    EXPECT_TRUE(reached.success("connectivity")) << reached.message("connectivity");
    EXPECT_TRUE(reached.success("credentials")) << reached.message("credentials");
}

} // namespace
