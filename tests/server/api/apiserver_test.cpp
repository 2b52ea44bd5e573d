/*
 * Tests the API server against a real instance run on a ServerThread: loading, generating and
 * saving keys, parsing address strings, registering hooks, the per-address error limiter, native
 * packets and WebSockets over plain and TLS sockets, pre-established and outgoing connections,
 * certificate expiry warnings, shutdown, and the bound and time limit on connections not logged
 * in. Most tests register hooks on server.server and inject a FakeClock through setClock before
 * start, so hour and minute windows can be stepped without waiting. A DebugCapture made before the
 * server collects the log lines the assertions search. The fixture makes one key and certificate
 * pair per suite, which pemParams hands to most tests.
 */
#include "server/api/apiserver.h"

#include "arch/Alarm.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <sys/stat.h>

namespace {

using kz::APIServer;
using kz::APISecurityContext;
using tw::test::DebugCapture;
using tw::test::EchoClient;
using tw::test::FakeClock;
using tw::test::ServerThread;
using tw::test::ShellChild;
using tw::test::TempDir;
using tw::test::countContaining;
using tw::test::hasLine;
using tw::test::loopbackAddress;
using tw::test::waitFor;

// Shared fixture: the suite's TLS setup and one key and certificate pair that every test reuses
// through pemParams or the raw PEM strings.
class APIServerTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so all tests share one generated pair and pay for
    // key generation once.
    static void SetUpTestSuite() {
        // OpenSSL writes with plain write(); a closed peer must not kill us.
        signal(SIGPIPE, SIG_IGN);
        // The security context must be initialised before APISecurityContext::create is called
        // below, and TearDownTestSuite ends it with term.
        APISecurityContext::init(APISecurityContext::kTLS1_2);
        // sAlarmStarted is static and is never reset, so initAlarm is called again only until one
        // call has returned true, even across repeated suite setups.
        if (!sAlarmStarted) sAlarmStarted = kz::initAlarm();
        auto context = APISecurityContext::create(APISecurityContext::kServer);
        // The server-role context generates the pair once; only its PEM texts are kept, and the
        // context object itself is dropped at the end of this function.
        ASSERT_TRUE(context->generateKeyAndCert());
        // Heap strings held by static pointers; TearDownTestSuite deletes both before ending the
        // security context.
        sKeyPem = new std::string(context->privateKeyCert());
        sCertPem = new std::string(context->publicKeyCert());
    }
    // Runs once after the suite's last test: frees both PEM strings, then calls term to pair with
    // the init call above.
    static void TearDownTestSuite() {
        delete sKeyPem;
        delete sCertPem;
        APISecurityContext::term();
    }

    // Builds parameters that carry the key and the certificate as one PEM text, key first, with no
    // file paths; the "pem text" key case shows that this form loads.
    static APIServer::SSLCertParams pemParams() {
        APIServer::SSLCertParams params;
        params.pemText = *sKeyPem + *sCertPem;
        return params;
    }

    // True once initAlarm has succeeded.
    static bool sAlarmStarted;
    // PEM text of the suite's private key, set in SetUpTestSuite.
    static std::string* sKeyPem;
    // PEM text of the suite's certificate, the counterpart of sKeyPem.
    static std::string* sCertPem;
};
bool APIServerTest::sAlarmStarted = false;
std::string* APIServerTest::sKeyPem = nullptr;
std::string* APIServerTest::sCertPem = nullptr;

// --- key material -----------------------------------------------------------------

struct KeyCase {
    // Shown through SCOPED_TRACE; one case is also picked out by this name for an extra check
    // after the loop.
    const char* name;
    // Builds the case's parameters from a fresh TempDir and the suite's key and certificate texts,
    // writing files into the directory where the case needs them.
    std::function<APIServer::SSLCertParams(const TempDir&, const std::string& key, const std::string& cert)> params;
    // Whether waitReady is expected to report a running server.
    bool runs;
    // Log lines, each with its channel, that must appear during the case.
    std::vector<std::pair<q7::Debug::Channel, std::string>> lines;
    // Substrings that must appear in no captured line.
    std::vector<std::string> absent;
};

// Table-driven: each case starts a server with its own parameters and checks both whether it ran
// and the exact log lines of the branch it took.
TEST_F(APIServerTest, KeyMaterialBranchesLogTheirLinesAndDecideWhetherTheServerRuns) {
    using q7::Debug;
    // Every case runs in its own TempDir, capture and server, so files and log lines never carry
    // over from one case to the next.
    const std::vector<KeyCase> cases = {
        {"pem text",
         [](const TempDir&, const std::string& k, const std::string& c) {
             APIServer::SSLCertParams p;
             p.pemText = k + c;
             return p;
         },
         true, {{Debug::INFO, "API security keys loaded."}}, {}},
        {"damaged pem text",
         [](const TempDir&, const std::string& k, const std::string&) {
             APIServer::SSLCertParams p;
             // Keeps only the first 200 characters of the key, so the header survives but the body
             // is cut; loading fails when the keys are set, not when the input is read.
             p.pemText = k.substr(0, 200);
             return p;
         },
         false, {{Debug::ERROR, "Failed to set SSL keys."}}, {}},
        {"one path",
         [](const TempDir& d, const std::string&, const std::string&) {
             APIServer::SSLCertParams p;
             // Only the certificate path is set, which fails the check that both paths are given
             // together.
             p.certPath = (d / "api.crt").string();
             return p;
         },
         false, {{Debug::ERROR, "Failed to load SSL keys: must specify either both SSL key and certificate."}}, {}},
        {"no paths",
         [](const TempDir&, const std::string&, const std::string&) { return APIServer::SSLCertParams(); }, false,
         {{Debug::ERROR, "Failed to load SSL keys: no files specified."}}, {}},
        {"no paths, generation allowed: nothing saved",
         [](const TempDir&, const std::string&, const std::string&) {
             APIServer::SSLCertParams p;
             // With no paths but generation allowed, the server runs with a generated pair, and
             // nothing can be saved because there is nowhere to save it, hence "saved" in absent.
             p.allowGenerate = true;
             return p;
         },
         true, {{Debug::INFO, "Generating API security keys."}}, {"saved"}},
        {"both files missing, no generation",
         [](const TempDir& d, const std::string&, const std::string&) {
             APIServer::SSLCertParams p;
             p.certPath = (d / "api.crt").string();
             p.keyPath = (d / "api.key").string();
             return p;
         },
         false, {{Debug::ERROR, "Failed to load SSL keys: SSL key and certificate files not found."}}, {}},
        {"key file missing",
         [](const TempDir& d, const std::string&, const std::string& c) {
             APIServer::SSLCertParams p;
             // The certificate file exists while the key path names no file, so the key loader
             // reports first and the general failure line follows.
             p.certPath = d.write("api.crt", c).string();
             p.keyPath = (d / "api.key").string();
             return p;
         },
         false,
         {{Debug::ERROR, "Failed to load SSL key file: file not found."}, {Debug::ERROR, "Failed to load SSL keys."}},
         {}},
        {"certificate file missing",
         [](const TempDir& d, const std::string& k, const std::string&) {
             APIServer::SSLCertParams p;
             // Key written with mode 0600 while the certificate path is left missing.
             p.keyPath = d.write("api.key", k, 0600).string();
             p.certPath = (d / "api.crt").string();
             return p;
         },
         false,
         {{Debug::ERROR, "Failed to load SSL certificate file: file not found."},
          {Debug::ERROR, "Failed to load SSL keys."}},
         {}},
        {"key 0644 with the private check",
         [](const TempDir& d, const std::string& k, const std::string& c) {
             APIServer::SSLCertParams p;
             // A 0644 key combined with keyMustBePrivate fails; the error line also names the key
             // path, which the check after the loop confirms.
             p.keyPath = d.write("api.key", k, 0644).string();
             p.certPath = d.write("api.crt", c).string();
             p.keyMustBePrivate = true;
             return p;
         },
         false,
         {{Debug::ERROR, "Incorrect permissions on private key file: \""},
          {Debug::ERROR, "Failed to load SSL keys."}},
         {}},
        {"key 0644 without the private check",
         [](const TempDir& d, const std::string& k, const std::string& c) {
             APIServer::SSLCertParams p;
             // The same 0644 key loads when keyMustBePrivate is left unset.
             p.keyPath = d.write("api.key", k, 0644).string();
             p.certPath = d.write("api.crt", c).string();
             return p;
         },
         true, {{Debug::INFO, "API security keys loaded from \""}}, {}},
        {"damaged key file",
         [](const TempDir& d, const std::string& k, const std::string& c) {
             APIServer::SSLCertParams p;
             // Cut in the middle of its base64 body.
             const std::string damaged = k.substr(0, k.size() / 2) + "\n-----END PRIVATE KEY-----\n";
             // Written with 0600, so any failure comes from the cut content and not from the
             // file's mode; "loaded" in absent shows that no success line is logged before the
             // failure.
             p.keyPath = d.write("api.key", damaged, 0600).string();
             p.certPath = d.write("api.crt", c).string();
             return p;
         },
         false, {{Debug::ERROR, "Failed to set SSL keys."}}, {"loaded"}},
    };
    // The TempDir is declared before the capture and the server, so it is destroyed after them and
    // its files outlive the server that reads them.
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const APIServer::SSLCertParams params = c.params(dir, *sKeyPem, *sCertPem);
        DebugCapture capture;
        ServerThread server;
        server.start(params);
        // waitReady returns true once the server is serving and false when start fails, and that
        // result is compared to runs.
        const bool ran = server.waitReady();
        EXPECT_EQ(ran, c.runs);
        if (ran) {
            // A running server must be stopped; a server that never got ready has already ended
            // its run, so it is joined instead, and join reports false for it.
            EXPECT_TRUE(server.stop());
        } else {
            EXPECT_FALSE(server.join());
        }
        // hasLine matches a line on the given channel by its text; several expected texts end in a
        // quote because the path that follows differs from case to case.
        for (const auto& [channel, text] : c.lines) EXPECT_TRUE(hasLine(capture, channel, text)) << text;
        for (const auto& text : c.absent) EXPECT_EQ(countContaining(capture, text), 0u) << text;
        // Only this case checks that its error line also names the key file's path.
        if (std::string(c.name) == "key 0644 with the private check") {
            EXPECT_TRUE(hasLine(capture, q7::Debug::ERROR, params.keyPath));
        }
    }
}

// Both paths are set but neither file exists, so the first start generates and saves a pair, and
// the second start must load exactly that pair instead of generating another.
TEST_F(APIServerTest, GeneratedKeysAreSavedPrivatelyAndReloadedByTheNextStart) {
    TempDir dir;
    APIServer::SSLCertParams params;
    params.certPath = (dir / "api.crt").string();
    params.keyPath = (dir / "api.key").string();
    params.keyMustBePrivate = true;
    params.allowGenerate = true;

    std::string firstCert;
    {
        DebugCapture capture;
        ServerThread server;
        server.start(params);
        ASSERT_TRUE(server.waitReady());
        // The certificate actually served, used to prove that the saved file and the reloaded pair
        // match it.
        firstCert = server.server->securityContext()->publicKeyCert();
        EXPECT_TRUE(server.stop());
        EXPECT_TRUE(hasLine(capture, q7::Debug::INFO, "Generating API security keys."));
        EXPECT_TRUE(hasLine(capture, q7::Debug::INFO,
                            "New API security keys saved to \"" + params.certPath + "\" and \"" + params.keyPath +
                                "\"."));
    }
    // keyMustBePrivate is set, so the saved key must carry mode 0600 for the next start to accept
    // it.
    struct stat status {};
    ASSERT_EQ(stat(params.keyPath.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(tw::test::readFile(params.certPath), firstCert);

    // The second start uses the same parameters; it must log the load line and never a line
    // containing "Generating".
    DebugCapture capture;
    ServerThread server;
    server.start(params);
    ASSERT_TRUE(server.waitReady());
    EXPECT_EQ(server.server->securityContext()->publicKeyCert(), firstCert);
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(hasLine(capture, q7::Debug::INFO,
                        "API security keys loaded from \"" + params.certPath + "\" and \"" + params.keyPath + "\"."));
    EXPECT_EQ(countContaining(capture, "Generating"), 0u);
}

// The key path sits in a directory that does not exist, so saving the key fails while the
// certificate path is writable.
TEST_F(APIServerTest, AFailedSaveIsReportedPerFileAndLeavesNoLoneFile) {
    TempDir dir;
    APIServer::SSLCertParams params;
    params.certPath = (dir / "api.crt").string();
    params.keyPath = (dir / "missing-dir" / "api.key").string();  // cannot be written
    params.allowGenerate = true;

    DebugCapture capture;
    ServerThread server;
    server.start(params);
    // A failed save does not stop the server, which keeps serving the pair it generated.
    ASSERT_TRUE(server.waitReady());  // the server runs with the generated pair
    EXPECT_TRUE(server.stop());
    // The error names the file that failed, in quotes.
    EXPECT_TRUE(hasLine(capture, q7::Debug::ERROR, "\"" + params.keyPath + "\""));
    EXPECT_EQ(countContaining(capture, "saved to"), 0u);
    // No certificate file is left behind on its own, so the next start cannot find a certificate
    // without its key.
    EXPECT_FALSE(boost::filesystem::exists(params.certPath));
}

// --- static helpers and hooks -------------------------------------------------------

TEST_F(APIServerTest, AddressStringsSplitAtTheLastColon) {
    // One input with the expected result, and the host and port expected when it parses.
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // The split is at the last colon: "a:b:65535" gives host "a:b", "[::1]:80" keeps its brackets,
    // and ":0" gives an empty host with port 0. The port must be digits with an optional leading
    // plus, at most 65535: "70000", "-1", "", "8o", " 80", the overflowing number and a lone "+"
    // are all rejected.
    const Case cases[] = {
        {"host:8886", true, "host", 8886},  {"[::1]:80", true, "[::1]", 80},  {"host:+80", true, "host", 80},
        {"a:b:65535", true, "a:b", 65535},   {":0", true, "", 0},              {"host", false, "", 0},
        {"host:70000", false, "", 0},       {"host:-1", false, "", 0},       {"host:", false, "", 0},
        {"host:8o", false, "", 0},          {"host: 80", false, "", 0},      {"host:99999999999", false, "", 0},
        {"host:+", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        APIServer::ActiveClient client;
        // Both overloads must agree on validity; the one without an output only checks the string.
        EXPECT_EQ(APIServer::addressStringToActiveClient(c.text, &client), c.ok);
        EXPECT_EQ(APIServer::addressStringToActiveClient(c.text), c.ok);
        // Host and port are compared only for inputs that parse, since a rejected input may leave
        // the client unset.
        if (c.ok) {
            EXPECT_EQ(client.host, c.host);
            EXPECT_EQ(client.port, c.port);
        }
    }
}

TEST_F(APIServerTest, EachHookIsRegisteredOnceAndNeverEmpty) {
    // Only hook registration is tested here, so the server is never started.
    APIServer server(15, "TW", "TZ", false);
    // An empty function is refused without registering anything, so the real handler on the next
    // line still succeeds; a second real handler is refused because one is already set.
    EXPECT_FALSE(server.registerOnRunHandler(APIServer::OnRunHandler()));
    EXPECT_TRUE(server.registerOnRunHandler([] {}));
    EXPECT_FALSE(server.registerOnRunHandler([] {}));
    EXPECT_FALSE(server.registerOnConnectHandler(APIServer::OnConnectHandler()));
    EXPECT_TRUE(server.registerOnConnectHandler([](APIServer::ConnectionType, const kz::NetAddress&) {
        return std::unique_ptr<APIServer::ConnectionData>();
    }));
    EXPECT_FALSE(server.registerOnConnectHandler([](APIServer::ConnectionType, const kz::NetAddress&) {
        return std::unique_ptr<APIServer::ConnectionData>();
    }));
    EXPECT_TRUE(server.registerOnWebsocketConnectHandler(
        [](APIServer::ConnectionData*, const kz::NetAddress&, const std::string&) { return true; }));
    EXPECT_FALSE(server.registerOnWebsocketConnectHandler(
        [](APIServer::ConnectionData*, const kz::NetAddress&, const std::string&) { return true; }));
    EXPECT_TRUE(server.registerOnDisconnectHandler([](APIServer::ConnectionData*, const kz::NetAddress&) {}));
    EXPECT_FALSE(server.registerOnDisconnectHandler([](APIServer::ConnectionData*, const kz::NetAddress&) {}));
    EXPECT_TRUE(server.registerOnOutputSetup(
        [](const APIServer::CommandHandlerInputParams&, APIServer::CommandHandlerOutputParams&) {}));
    // Once a setup hook is registered, an empty one is refused as well.
    EXPECT_FALSE(server.registerOnOutputSetup(APIServer::OnOutputSetupHandler()));
    EXPECT_TRUE(server.registerOnCommandComplete([](const std::string&, bool, const q7::JsonNode&,
                                                    const APIServer::CommandHandlerOutputParams&) {}));
    EXPECT_FALSE(server.registerOnCommandComplete([](const std::string&, bool, const q7::JsonNode&,
                                                     const APIServer::CommandHandlerOutputParams&) {}));
}

// Fifty errors arrive a minute apart, but the entry is dated by its first error, so the window
// closes one hour after minute 0, not after minute 49.
TEST_F(APIServerTest, TheLimiterLogsTheFirstFailureAndCountsTheHourAfterIt) {
    FakeClock clock;
    APIServer server(15, "TW", "TZ", false);
    // The limiter reads the time from this fake clock, so the hour can be crossed at once.
    server.setClock(&clock);
    uint64_t count = 99;
    // An address with no entry reports true and a count of 0; count starts at 99 so the reset to 0
    // is visible.
    EXPECT_TRUE(server.getLastHourErrorCount("10.0.0.1", &count));
    EXPECT_EQ(count, 0u);
    for (int i = 0; i < 50; ++i) {
        server.registerClientError("10.0.0.1");
        clock.advanceMs(60'000);  // the entry keeps the time of its first error
    }
    // Exactly one hour after the first error still falls inside the window, so the call returns
    // false with all 50 errors counted.
    clock.setNowUs(FakeClock::kStartUs + 3600ull * 1'000'000);
    EXPECT_FALSE(server.getLastHourErrorCount("10.0.0.1", &count));
    EXPECT_EQ(count, 50u);
    EXPECT_TRUE(server.getLastHourErrorCount("10.0.0.2", &count));  // per address
    // One second past the hour: the first call returns true yet still reports 50, the count of the
    // entry that just expired.
    clock.advanceUs(1'000'000);
    EXPECT_TRUE(server.getLastHourErrorCount("10.0.0.1", &count));
    EXPECT_EQ(count, 50u);
    // That call dropped the entry, so the next one starts from zero.
    EXPECT_TRUE(server.getLastHourErrorCount("10.0.0.1", &count));  // the entry is gone
    EXPECT_EQ(count, 0u);
}

// --- serving ----------------------------------------------------------------------

TEST_F(APIServerTest, PlainAndTlsClientsGetTheirPacketsEchoedWithHooksAroundThem) {
    // Own subclass, so the disconnect hook can tell that it gets back the very object the connect
    // hook made.
    struct Data : APIServer::ConnectionData {};
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> accepted{0};
    DebugCapture capture;
    ServerThread server;
    // Counts every connection and, separately, those of type kAccepted.
    server.server->registerOnConnectHandler([&](APIServer::ConnectionType type, const kz::NetAddress&) {
        ++connects;
        if (type == APIServer::kAccepted) ++accepted;
        return std::unique_ptr<APIServer::ConnectionData>(new Data);
    });
    server.server->registerOnDisconnectHandler([&](APIServer::ConnectionData* data, const kz::NetAddress&) {
        // dynamic_cast yields null for any other ConnectionData, so only connections created by
        // this hook are counted.
        if (dynamic_cast<Data*>(data)) ++disconnects;
    });
    server.start(pemParams());
    ASSERT_TRUE(server.waitReady());
    EXPECT_TRUE(hasLine(capture, q7::Debug::INFO,
                        "Listening for API connections on " + server.address().toString()));
    EXPECT_TRUE(hasLine(capture, q7::Debug::INFO, "Server ready."));

    // 100,000 bytes, large enough that asking for compression gives a compressed answer.
    std::string big(100'000, 'x');
    for (const char* source : {static_cast<const char*>(nullptr), "127.0.0.2"}) {
        SCOPED_TRACE(source ? source : "127.0.0.1");
        EchoClient client;
        ASSERT_TRUE(client.connect(server.address(), source));
        EXPECT_EQ(client.socket().isSecured(), source != nullptr);
        EXPECT_TRUE(client.roundTrip("{\"request\":\"x\"}"));
        bool compressed = false;
        // The second argument asks for compression and compressed reports whether the echo came
        // back compressed; it must follow the request either way.
        EXPECT_TRUE(client.roundTrip(big, true, &compressed));
        EXPECT_TRUE(compressed);
        EXPECT_TRUE(client.roundTrip(big, false, &compressed));
        EXPECT_FALSE(compressed);
        client.close();
    }
    // The disconnect hook runs on the server's side after the client closes, so the count is
    // polled instead of read at once.
    EXPECT_TRUE(waitFor([&] { return disconnects.load() == 2; }));
    // Both clients reached the server as accepted connections.
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(hasLine(capture, q7::Debug::INFO, "Closing all API connections"));
}

// Each case opens a raw connection, sends one opening, and checks the answer and that the server
// then closes.
TEST_F(APIServerTest, FramingErrorsAndRefusedWebSocketsEndTheConnection) {
    ServerThread server;
    server.start(pemParams());
    ASSERT_TRUE(server.waitReady());
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Origin: http://example.com\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // Bad magic, an empty payload, a plain length above the cap: answered,
    // then closed. A WebSocket upgrade without a hook to accept it: closed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"XX00000002{}", "Protocol error: invalid header."},
        {"TW00000000", "Protocol error: empty payload."},
        {"TWffffffff", "Protocol error: max payload."},
        {upgrade, ""},
    };
    // Each opening gets a fresh socket, since every case ends with the server closing it.
    for (const auto& [opening, answer] : cases) {
        SCOPED_TRACE(opening.substr(0, 12));
        kz::TCPSocket client = tw::test::rawClient(server.address());
        ASSERT_TRUE(client.sendAll(opening.data(), opening.size()));
        // No WebSocket hook is registered here, so the upgrade is answered with 101 and the
        // connection is then closed.
        if (opening == upgrade) {
            char reply[4096];
            ASSERT_GT(client.recv(reply, sizeof reply), 0);
            EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 101");
        } else {
            std::string magic;
            std::string payload;
            // Protocol errors are answered with a native packet carrying the "TW" magic, whatever
            // magic the client sent.
            ASSERT_TRUE(tw::test::readNativePacket(client, &magic, &payload));
            EXPECT_EQ(magic, "TW");
            // The error JSON holds the message and the ProtocolError type, and no "request" field,
            // because no request was parsed.
            EXPECT_NE(payload.find("\"message\": \"" + answer + "\""), std::string::npos) << payload;
            EXPECT_NE(payload.find("\"errorType\": \"ProtocolError\""), std::string::npos) << payload;
            EXPECT_EQ(payload.find("\"request\""), std::string::npos) << payload;
        }
        // After the answer the server closes, which peerClosed detects.
        EXPECT_TRUE(tw::test::peerClosed(client));
    }
    EXPECT_TRUE(server.stop());
}

// Both text and binary request frames are accepted, and every answer comes back as a text frame.
TEST_F(APIServerTest, WebSocketRequestsInTextAndBinaryFramesAreAnsweredInTextFrames) {
    ServerThread server;
    std::atomic<int> opened{0};
    std::string origin;
    // Accepting in the hook lets the upgrade go ahead; the hook also records the Origin header it
    // is handed.
    server.server->registerOnWebsocketConnectHandler(
        [&](APIServer::ConnectionData*, const kz::NetAddress&, const std::string& from) {
            origin = from;
            ++opened;
            return true;
        });
    server.start(pemParams());
    ASSERT_TRUE(server.waitReady());
    kz::TCPSocket client = tw::test::rawClient(server.address());
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Origin: http://example.com\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_TRUE(client.sendAll(upgrade.data(), upgrade.size()));
    std::string reply;
    // Reads one byte at a time up to the blank line after the headers, so no frame bytes are taken
    // from the socket along with the reply.
    while (reply.find("\r\n\r\n") == std::string::npos) {
        char byte;
        ASSERT_EQ(client.recv(&byte, 1), 1);
        reply += byte;
    }
    // The reply must carry the accept value that belongs to the Sec-WebSocket-Key sent above.
    EXPECT_NE(reply.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return opened.load() == 1; }));
    EXPECT_EQ(origin, "http://example.com");
    // In WebSocket framing, opcode 1 is a text frame and 2 a binary frame.
    for (const uint8_t opcode : {uint8_t(1), uint8_t(2)}) {
        SCOPED_TRACE(int(opcode));
        const std::string text = "frame " + std::to_string(opcode);
        ASSERT_TRUE(tw::test::sendClientFrame(client, opcode, tw::test::echoRequest(text)));
        uint8_t answerOpcode = 0;
        std::string answer;
        ASSERT_TRUE(tw::test::readServerFrame(client, &answerOpcode, &answer));
        EXPECT_EQ(answerOpcode, 1);  // answers are text
        EXPECT_EQ(tw::test::echoedText(answer), text) << answer;
    }
    EXPECT_TRUE(server.stop());
}

// The server is handed one end of a connected socket pair at start, and the end of that connection
// ends the server's run.
TEST_F(APIServerTest, TheEndOfThePreEstablishedConnectionStopsTheServer) {
    std::atomic<int> preEstablished{0};
    // pair.accepted goes to the server, while pair.connected plays the client.
    tw::test::TcpPair pair = tw::test::tcpPair();
    ServerThread server;
    server.server->registerOnConnectHandler([&](APIServer::ConnectionType type, const kz::NetAddress&) {
        if (type == APIServer::kPreEstablished) ++preEstablished;
        // Returning no data is allowed; the connection is served anyway.
        return std::unique_ptr<APIServer::ConnectionData>();
    });
    // Passing the accepted end makes it a kPreEstablished connection, which the hook counts.
    server.start(pemParams(), std::move(pair.accepted));
    ASSERT_TRUE(server.waitReady());

    const std::string packet = tw::test::nativePacket(tw::test::echoRequest("a"));
    ASSERT_TRUE(pair.connected.sendAll(packet.data(), packet.size()));
    std::string magic;
    std::string payload;
    ASSERT_TRUE(tw::test::readNativePacket(pair.connected, &magic, &payload));
    EXPECT_EQ(tw::test::echoedText(payload), "a");
    EXPECT_EQ(preEstablished.load(), 1);

    // Closing the client end finishes the server's run on its own, without a stop call, and its
    // threads then end.
    pair.connected.close();
    EXPECT_TRUE(server.waitFinished());
    EXPECT_TRUE(server.join());
    EXPECT_TRUE(server.server->waitForTermination(10000));
}

// The server connects out to a TLS peer that serves one request per connection; when the peer ends
// a connection it is made again, and while the peer is gone connecting is retried after 100 ms
// waits.
TEST_F(APIServerTest, OutgoingPeersAreReconnectedAfterTheyEndAndRetriedWhileGone) {
    // A free port on 127.0.0.2 for the peer.
    uint16_t port = 0;
    { kz::TCPSocket probe = tw::test::listenOn("127.0.0.2", &port); }
    // The peer takes the TLS client role and skips certificate checks. For each connection it
    // sends an echoText request framed as TW plus eight hex length digits, reads the framed
    // answer, prints "echo <n> <return value>" and closes.
    const std::string script =
        "import json, socket, ssl, sys\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
        "ctx.check_hostname = False\n"
        "ctx.verify_mode = ssl.CERT_NONE\n"
        "l = socket.socket()\n"
        "l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "l.bind(('127.0.0.2', " + std::to_string(port) + "))\n"
        "l.listen(8)\n"
        "print('listening', flush=True)\n"
        "n = 0\n"
        "while True:\n"
        "    c, _ = l.accept()\n"
        "    s = ctx.wrap_socket(c)\n"
        "    req = b'{\"request\":\"echoText\",\"parameters\":{\"text\":\"hello\"}}'\n"
        "    s.sendall(b'TW%08x' % len(req) + req)\n"
        "    data = b''\n"
        "    while len(data) < 10 or len(data) < 10 + int(data[2:10], 16):\n"
        "        d = s.recv(4096)\n"
        "        if not d: break\n"
        "        data += d\n"
        "    n += 1\n"
        "    answer = json.loads(data[10:]) if len(data) > 10 else {}\n"
        "    print('echo %d %s' % (n, answer.get('return')), flush=True)\n"
        "    s.close()\n";
    TempDir dir;
    const std::string scriptPath = dir.write("peer.py", script).string();
    // Runs the script with the system Python.
    const std::string command = std::string(tw::test::systemPython()) + " " + scriptPath;

    FakeClock clock;
    std::atomic<unsigned> retryWaits{0};
    // The server's waits go through the fake clock; waits of 100 ms are counted as retries, and
    // each is replaced by a real 2 ms pause.
    clock.setSleepHook([&](uint32_t ms) {
        if (ms == 100) ++retryWaits;
        kz::threadSleepMs(2);  // keep the retry loop from spinning in the test
    });
    std::atomic<int> outgoing{0};
    // The peer is started first, and the test waits until it listens, so the server's first
    // outgoing connection can succeed.
    auto peer = std::make_unique<ShellChild>(command);
    ASSERT_TRUE(peer->waitForOutput("listening"));

    ServerThread server;
    server.server->setClock(&clock);
    server.server->registerOnConnectHandler([&](APIServer::ConnectionType type, const kz::NetAddress&) {
        if (type == APIServer::kOutgoing) ++outgoing;
        return std::unique_ptr<APIServer::ConnectionData>();
    });
    server.start(pemParams(), kz::TCPSocket(), {{"127.0.0.2", port}});
    ASSERT_TRUE(server.waitReady());
    // Each served connection is made again at once when the peer ends it.
    ASSERT_TRUE(peer->waitForOutput("echo 3 hello", 20000)) << peer->output();
    // At least three outgoing connections were made, one for each echo.
    EXPECT_GE(outgoing.load(), 3);

    peer.reset();  // killed: connecting fails and is retried every 100 ms
    // Retries are counted from this point on, so earlier 100 ms waits do not count toward the
    // three.
    const unsigned before = retryWaits.load();
    EXPECT_TRUE(waitFor([&] { return retryWaits.load() >= before + 3; }));

    // A new peer counts from 1 again, so "echo 1" shows the server reconnected to it.
    peer = std::make_unique<ShellChild>(command);
    ASSERT_TRUE(peer->waitForOutput("echo 1 hello", 20000)) << peer->output();
    EXPECT_TRUE(server.stop());
    // A thread leaves the list just before it returns.
    EXPECT_TRUE(waitFor([] { return tw::test::apiConnThreads() == 0; }));
}

// The peer accepts each TCP connection and closes it before any TLS, and every such failure is
// followed by one 100 ms wait before the next attempt.
TEST_F(APIServerTest, AnOutgoingPeerThatRefusesTlsIsRetriedAfterAWait) {
    uint16_t port = 0;
    // Bound and listening but never serving TLS, so the test itself accepts and closes each
    // attempt.
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.2", &port);
    FakeClock clock;
    std::atomic<unsigned> retryWaits{0};
    // Only counts the 100 ms waits, with no real sleep.
    clock.setSleepHook([&](uint32_t ms) {
        if (ms == 100) ++retryWaits;
    });
    DebugCapture capture;
    ServerThread server;
    server.server->setClock(&clock);
    // The second peer cannot be resolved; its lookup error is logged while the first peer is still
    // served.
    server.start(pemParams(), kz::TCPSocket(), {{"127.0.0.2", port}, {"no-such-host.invalid", 1}});
    ASSERT_TRUE(server.waitReady());
    EXPECT_TRUE(hasLine(capture, q7::Debug::ERROR, "Failed to lookup host no-such-host.invalid: "));
    // Each connection is accepted and closed before any TLS: one wait each.
    for (unsigned i = 1; i <= 3; ++i) {
        // Each accept takes the server's next attempt, and closing it must be followed by one more
        // retry wait.
        kz::TCPSocket accepted = listener.accept(nullptr);
        ASSERT_TRUE(accepted.isValid());
        accepted.close();
        EXPECT_TRUE(waitFor([&] { return retryWaits.load() >= i; }));
    }
    // At most one wait beyond the three closed attempts, which allows the wait after the last
    // close.
    EXPECT_LE(retryWaits.load(), 4u);
    EXPECT_TRUE(server.stop());
}

// Fifty failed handshakes from one peer log one error; once the hour has passed, the next failure
// logs a summary of what was held back together with a new error line.
TEST_F(APIServerTest, FailedHandshakesAreLoggedOncePerHourPerPeer) {
    FakeClock clock;
    DebugCapture capture;
    ServerThread server;
    server.server->setClock(&clock);
    server.start(pemParams());
    ASSERT_TRUE(server.waitReady());
    auto failOneHandshake = [&] {
        kz::TCPSocket client = tw::test::rawClient(server.address(), "127.0.0.2");
        const char junk[] = "this is no TLS client hello\r\n\r\n";
        client.sendAll(junk, sizeof junk - 1);
        return tw::test::peerClosed(client);
    };
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(failOneHandshake());
    EXPECT_EQ(countContaining(capture, "Failed to initiate SSL handshake with 127.0.0.2"), 1u);
    // No summary is logged while the hour is still running.
    EXPECT_EQ(countContaining(capture, "SSL handshake error logs ignored"), 0u);

    // Moves past the hour that began with the first failure, so the next failure is logged again.
    clock.advanceUs(3601ull * 1'000'000);
    ASSERT_TRUE(failOneHandshake());
    // The summary counts the 50 failures of the hour that ended.
    EXPECT_TRUE(hasLine(capture, q7::Debug::ERROR,
                        "50 SSL handshake error logs ignored from 127.0.0.2 since last hour/error"));
    EXPECT_EQ(countContaining(capture, "Failed to initiate SSL handshake with 127.0.0.2"), 2u);
    EXPECT_TRUE(server.stop());
}

// An 11-day certificate is reported in whole days rounded down, and getCertValidationCheckString
// gives the warning only when fewer days are left than the threshold it is given.
TEST_F(APIServerTest, ACertificateNearItsEndIsReportedInWholeDays) {
    TempDir dir;
    const std::string key = (dir / "api.key").string();
    const std::string cert = (dir / "api.crt").string();
    // Makes a key and an 11-day self-signed certificate with the openssl command-line tool.
    ASSERT_EQ(tw::test::runShell("openssl req -x509 -newkey rsa:2048 -nodes -days 11 -subj /CN=tw -keyout " + key +
                                 " -out " + cert),
              0);
    // The certificate begins no later than openssl's return (key generation
    // may take seconds on a loaded machine, so a time taken before the
    // command proves nothing). A second after that, less than 11 whole days
    // are left.
    const time_t generated = time(nullptr);
    // One second later, less than 11 whole days remain.
    ASSERT_TRUE(waitFor([&] { return time(nullptr) >= generated + 1; }));
    FakeClock clock;
    DebugCapture capture;
    ServerThread server;
    server.server->setClock(&clock);
    APIServer::SSLCertParams params;
    params.keyPath = key;
    params.certPath = cert;
    server.start(params);
    ASSERT_TRUE(server.waitReady());
    // 11 days less over a second, rounded down, gives 10 days, and the warning is logged at start.
    EXPECT_TRUE(hasLine(capture, q7::Debug::WARNING, "Server certificate will expire in 10 days"));
    // Ten days left against a threshold of 10 is not below it, so the result is empty; the largest
    // threshold always gives the message.
    EXPECT_EQ(server.server->getCertValidationCheckString(10), "");
    EXPECT_EQ(server.server->getCertValidationCheckString(UINT32_MAX), "Server certificate will expire in 10 days");
    // Ten days on, less than one day is left, which rounds down to 0.
    clock.advanceUs(10ull * 86400 * 1'000'000);
    EXPECT_EQ(server.server->getCertValidationCheckString(30), "Server certificate will expire in 0 days");
    // One more day is past the end of the certificate.
    clock.advanceUs(1ull * 86400 * 1'000'000);
    EXPECT_EQ(server.server->getCertValidationCheckString(30), "Server certificate is expired or not yet valid");
    EXPECT_TRUE(server.stop());

    // A long-lived certificate says nothing at start.
    DebugCapture quiet;
    ServerThread other;
    // The suite's generated certificate lasts long enough that nothing is warned about at a
    // threshold of 30 days.
    other.start(pemParams());
    ASSERT_TRUE(other.waitReady());
    EXPECT_EQ(other.server->getCertValidationCheckString(30), "");
    EXPECT_EQ(countContaining(quiet, "Server certificate"), 0u);
    EXPECT_TRUE(other.stop());
}

// --- shutdown -----------------------------------------------------------------------

TEST_F(APIServerTest, ShutdownEndsConnectionsInEveryState) {
    // Accepts the server's outgoing connection but never speaks TLS, so that connection is held
    // mid-handshake.
    uint16_t holdPort = 0;
    kz::TCPSocket holder = tw::test::listenOn("127.0.0.2", &holdPort);  // accepts, never speaks TLS
    uint16_t closedPort = 0;
    { kz::TCPSocket probe = tw::test::listenOn("127.0.0.2", &closedPort); }  // nobody listens
    // Supplies the pre-established connection that also has to be ended.
    tw::test::TcpPair pair = tw::test::tcpPair();

    ServerThread server;
    std::atomic<int> websockets{0};
    server.server->registerOnWebsocketConnectHandler(
        [&](APIServer::ConnectionData*, const kz::NetAddress&, const std::string&) {
            ++websockets;
            return true;
        });
    // One pre-established connection and two outgoing peers: one that hangs and one that refuses.
    server.start(pemParams(), std::move(pair.accepted), {{"127.0.0.2", holdPort}, {"127.0.0.2", closedPort}});
    ASSERT_TRUE(server.waitReady());
    // Taking the server's outgoing connection shows it was made.
    kz::TCPSocket heldOutgoing = holder.accept(nullptr);
    ASSERT_TRUE(heldOutgoing.isValid());

    // Five accepted clients, each left in a different state: idle plain, idle TLS, mid-handshake
    // with nothing sent, two bytes of an unfinished request line, and an open WebSocket.
    EchoClient idlePlain;
    ASSERT_TRUE(idlePlain.connect(server.address()));
    ASSERT_TRUE(idlePlain.roundTrip("{}"));
    EchoClient idleTls;
    ASSERT_TRUE(idleTls.connect(server.address(), "127.0.0.2"));
    ASSERT_TRUE(idleTls.roundTrip("{}"));
    kz::TCPSocket midHandshake = tw::test::rawClient(server.address(), "127.0.0.2");
    kz::TCPSocket sentGE = tw::test::rawClient(server.address());
    // "GE" alone cannot yet be told apart from the start of an HTTP request, so that connection
    // waits for more bytes.
    ASSERT_TRUE(sentGE.sendAll("GE", 2));
    kz::TCPSocket websocket = tw::test::rawClient(server.address());
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Origin: http://example.com\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_TRUE(websocket.sendAll(upgrade.data(), upgrade.size()));
    char reply[1024];
    // Reading the upgrade reply shows the WebSocket has been opened.
    ASSERT_GT(websocket.recv(reply, sizeof reply), 0);
    EXPECT_TRUE(waitFor([&] { return websockets.load() == 1; }));
    // Pre-established, two outgoing, five accepted.
    EXPECT_TRUE(waitFor([&] { return server.server->connectionCount() == 8; }));
    // One connection thread per connection.
    EXPECT_TRUE(waitFor([] { return tw::test::apiConnThreads() == 8; }));
    // Only the accepted ones count against the bound on connections not
    // logged in.
    EXPECT_EQ(server.server->unauthenticatedCount(), 5u);

    // Stop gets 20 s to end every connection in every one of these states.
    EXPECT_TRUE(server.stop(20000));
    EXPECT_EQ(server.server->connectionCount(), 0u);
    // A thread leaves the list just before it returns.
    EXPECT_TRUE(waitFor([] { return tw::test::apiConnThreads() == 0; }));
}

// A connection thread blocked writing to a client that does not read holds off the server's
// termination past a short wait, and the thread ends once the client closes.
TEST_F(APIServerTest, AClientNotReadingALargeEchoKeepsItsThreadPastTheWait) {
    ServerThread server;
    // This client never logs in, and on a loaded machine sending the 48 MiB
    // request alone can outlast the login bound, which would drop the
    // connection before the echo is written: the bound is not what this
    // test is about.
    server.server->setLoginTimeoutMs(3'600'000);
    server.start(pemParams());
    ASSERT_TRUE(server.waitReady());
    kz::TCPSocket client = tw::test::rawClient(server.address());
    std::mt19937 engine(3);
    // 48 MiB, 50,331,648 bytes, of letters from a fixed seed, so every run sends the same request.
    std::string payload(48u << 20, '\0');
    for (auto& c : payload) c = static_cast<char>('a' + engine() % 26);
    const std::string packet = tw::test::nativePacket(tw::test::echoRequest(payload));
    ASSERT_TRUE(client.sendAll(packet.data(), packet.size()));
    // The echo fills the socket buffers and blocks its writer. The request
    // is parsed and its answer built first, which takes a while under the
    // sanitizers.
    EXPECT_TRUE(waitFor(
        [&] {
            char probe[1];
            return client.peek(probe, 1) == 1;
        },
        90000));
    // Shutdown ends the run, which join waits for, but the connection thread is still blocked
    // writing the echo, so termination is not reached within 500 ms.
    server.server->shutdown();
    server.join();
    EXPECT_FALSE(server.server->waitForTermination(500));
    // Closing the client ends the blocked write and lets the thread finish.
    client.close();
    EXPECT_TRUE(server.server->waitForTermination(20000));
}

// Six client threads connect and echo without pause while the server stops, and no connection
// thread may be left afterwards.
TEST_F(APIServerTest, ClientsComingAndGoingDuringShutdownLeaveNoThread) {
    ServerThread server;
    server.start(pemParams());
    ASSERT_TRUE(server.waitReady());
    const kz::NetAddress address = server.address();
    std::atomic<bool> stop{false};
    std::atomic<int> echoes{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back([&, i] {
            while (!stop.load()) {
                try {
                    EchoClient client;
                    // A connection that fails is simply tried again while stop is false.
                    if (!client.connect(address, i % 2 ? "127.0.0.2" : nullptr)) continue;
                    if (client.roundTrip("{\"n\":1}")) ++echoes;
                } catch (const std::exception&) {
                    kz::threadSleepMs(1);  // the listener is gone
                }
            }
        });
    }
    // At least 30 echoes show that the clients are really running before the server is stopped.
    EXPECT_TRUE(waitFor([&] { return echoes.load() >= 30; }, 30000));
    EXPECT_TRUE(server.stop(20000));
    // Set only after the server has stopped, so clients keep arriving during the whole shutdown.
    stop = true;
    for (auto& thread : clients) thread.join();
    // A thread leaves the list just before it returns.
    EXPECT_TRUE(waitFor([] { return tw::test::apiConnThreads() == 0; }));
}

// --- bounds -------------------------------------------------------------------------

// At the bound on connections not logged in, a new connection takes the
// place of the oldest one that has not logged in: connections that never
// say anything cannot keep a client out.
TEST_F(APIServerTest, AtTheBoundTheOldestConnectionNotLoggedInMakesRoom) {
    // Its own subclass, so the hook can hand out one object per connection.
    struct Data : APIServer::ConnectionData {};
    FakeClock clock;
    DebugCapture capture;
    ServerThread server;
    server.server->setClock(&clock);
    // Bound of 8 connections not logged in.
    server.server->setMaxUnauthenticatedConnections(8);
    // Far beyond the minute the clock is moved on below: the connections
    // go only to make room, never as late logins (whose warning would take
    // the minute's one warning before the bound's could).
    server.server->setLoginTimeoutMs(3'600'000);
    std::mutex dataMutex;
    std::map<std::string, APIServer::ConnectionData*> bySource;  // by the peer's IP
    server.server->registerOnConnectHandler([&](APIServer::ConnectionType, const kz::NetAddress& peer) {
        auto data = std::make_unique<Data>();
        std::lock_guard<std::mutex> lock(dataMutex);
        bySource[peer.ipString()] = data.get();
        return std::unique_ptr<APIServer::ConnectionData>(std::move(data));
    });
    server.start(pemParams());
    ASSERT_TRUE(server.waitReady());

    // Accepted one after the other, so their order is the accept order.
    std::vector<kz::TCPSocket> silent;
    // Each accept is awaited before the next connect, so the order of silent matches the server's
    // accept order.
    for (int i = 0; i < 8; ++i) {
        silent.push_back(tw::test::rawClient(server.address()));
        ASSERT_TRUE(waitFor([&] { return server.server->unauthenticatedCount() == size_t(i + 1); }));
    }

    // A client at the bound is served; the oldest silent connection went.
    EchoClient next;
    // The ninth connection makes room by closing silent[0] and is served; the count stays at 8.
    ASSERT_TRUE(next.connect(server.address(), "127.0.0.2"));
    EXPECT_TRUE(next.roundTrip("{}"));
    EXPECT_TRUE(tw::test::peerClosed(silent[0]));
    EXPECT_EQ(server.server->unauthenticatedCount(), 8u);
    EchoClient another;
    // The tenth closes silent[1] in the same way; the warning line has already been logged within
    // this minute.
    ASSERT_TRUE(another.connect(server.address()));
    EXPECT_TRUE(another.roundTrip("{}"));
    EXPECT_TRUE(tw::test::peerClosed(silent[1]));
    EXPECT_EQ(countContaining(capture, "connections are not logged in yet"), 1u);  // at most once a minute

    // A connection that logged in no longer counts and is never pushed out.
    APIServer::ConnectionData* nextData = nullptr;
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        nextData = bySource["127.0.0.2"];
    }
    // Marking the connection as logged in takes it out of the count; a second mark returns false.
    EXPECT_TRUE(server.server->markLoggedIn(nextData));
    EXPECT_FALSE(server.server->markLoggedIn(nextData));
    EXPECT_EQ(server.server->unauthenticatedCount(), 7u);
    // This fills the slot freed by the login, without closing anyone.
    kz::TCPSocket fits = tw::test::rawClient(server.address());
    ASSERT_TRUE(waitFor([&] { return server.server->unauthenticatedCount() == 8u; }));
    // Each new connection closes the oldest silent connection that is left, silent[2] through
    // silent[7] in turn.
    for (size_t i = 2; i < 8; ++i) {
        kz::TCPSocket pushing = tw::test::rawClient(server.address());
        EXPECT_TRUE(tw::test::peerClosed(silent[i])) << i;
        silent.push_back(std::move(pushing));
    }
    // The first silent ones are gone; "another" is the oldest now.
    kz::TCPSocket last = tw::test::rawClient(server.address());
    std::string response;
    EXPECT_FALSE(another.receive(&response));
    // The logged-in connection is never chosen to make room.
    EXPECT_TRUE(next.roundTrip("still here"));

    // A minute has passed, so the next connection at the bound logs the warning again; it closes
    // fits, which is now the oldest.
    clock.advanceMs(61'000);
    kz::TCPSocket again = tw::test::rawClient(server.address());
    EXPECT_TRUE(tw::test::peerClosed(fits));
    EXPECT_EQ(countContaining(capture, "connections are not logged in yet"), 2u);
    EXPECT_TRUE(server.stop());
}

// A connection that has not logged in within its time is closed, whether
// its handshake is done or not; one that logged in stays.
TEST_F(APIServerTest, AConnectionNotLoggedInInTimeIsClosed) {
    // Its own subclass, so each connection's data can be passed to markLoggedIn.
    struct Data : APIServer::ConnectionData {};
    FakeClock clock;
    DebugCapture capture;
    ServerThread server;
    server.server->setClock(&clock);
    std::mutex dataMutex;
    std::vector<APIServer::ConnectionData*> connected;
    server.server->registerOnConnectHandler([&](APIServer::ConnectionType, const kz::NetAddress&) {
        auto data = std::make_unique<Data>();
        std::lock_guard<std::mutex> lock(dataMutex);
        connected.push_back(data.get());
        return std::unique_ptr<APIServer::ConnectionData>(std::move(data));
    });
    server.start(pemParams());
    ASSERT_TRUE(server.waitReady());

    EchoClient loggedIn;
    ASSERT_TRUE(loggedIn.connect(server.address()));
    ASSERT_TRUE(loggedIn.roundTrip("{}"));
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        ASSERT_EQ(connected.size(), 1u);
        // The first connection is the plain client above, which is marked as logged in.
        EXPECT_TRUE(server.server->markLoggedIn(connected[0]));
    }
    EchoClient handshaken;  // TLS done, no login
    ASSERT_TRUE(handshaken.connect(server.address(), "127.0.0.2"));
    kz::TCPSocket silent = tw::test::rawClient(server.address());  // nothing at all
    // Two connections count as not logged in: one with its TLS handshake done and one that sent
    // nothing.
    ASSERT_TRUE(waitFor([&] { return server.server->unauthenticatedCount() == 2u; }));

    // One millisecond short of the login limit, so nothing is closed yet.
    clock.advanceMs(APIServer::kDefaultLoginTimeoutMs - 1);
    // The accept loop looks again when the next connection comes.
    kz::TCPSocket early = tw::test::rawClient(server.address());
    ASSERT_TRUE(waitFor([&] { return server.server->unauthenticatedCount() == 3u; }));
    std::string response;
    EXPECT_TRUE(handshaken.exchange(tw::test::echoRequest("x"), &response));

    // The first two now reach the limit, and the next connection triggers the check that closes
    // them.
    clock.advanceMs(1);
    kz::TCPSocket waker = tw::test::rawClient(server.address());
    EXPECT_TRUE(tw::test::peerClosed(silent));
    EXPECT_FALSE(handshaken.receive(&response));
    // The two that came later have their time still.
    EXPECT_TRUE(waitFor([&] { return server.server->unauthenticatedCount() == 2u; }));
    EXPECT_TRUE(loggedIn.roundTrip("still here"));
    // The warning names the limit in seconds and is logged at most once a minute.
    EXPECT_EQ(countContaining(capture, "not logged in within 20 seconds"), 1u);  // at most once a minute
    EXPECT_TRUE(server.stop());
}

} // namespace
