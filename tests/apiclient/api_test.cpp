// The API client: connecting, the exchange of one request and its reply,
// the asynchronous form, the logins and the parameter writers.
//
// Most tests talk to a scripted server on 127.0.0.1 that records each
// request and sends back exactly the packets the test gives it, so what
// the client does with heartbeats, damaged replies and silence can be
// driven byte for byte. TLS runs against the real API server of the
// transport tests.

#include "apiclient/api.h"

#include "apiclient/apiprotocol.h"
#include "apiclient/command.h"
#include "arch/JsonReader.h"
#include "arch/Event.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/FakeApiServer.h"
#include "tests/support/ScriptedApiServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kz::tidewheel::API;
using kz::tidewheel::APIError;
using kz::tidewheel::Command;
using kz::tidewheel::Response;
using tw::test::listenOn;

const std::string kHeartbeat = kz::tidewheel::kHeartbeatMessage;

using ScriptedServer = tw::test::ScriptedApiServer;

std::string okReply(const std::string& returnJson = "") {
    std::string text = R"({"success": true, "message": "done", "errorType": "Success")";
    if (!returnJson.empty()) text += R"(, "return": )" + returnJson;
    return text + "}";
}

// A request as the server saw it.
struct SeenRequest {
    std::shared_ptr<q7::JsonReader> reader;
    std::string name() const { return reader->document()["request"].text(); }
    const q7::JsonNode& parameters() const { return reader->document()["parameters"]; }
    std::vector<std::string> keys() const {
        std::vector<std::string> keys;
        for (const auto& [key, value] : parameters().members()) keys.push_back(key);
        return keys;
    }
};

SeenRequest seen(const std::string& text) {
    SeenRequest request{std::make_shared<q7::JsonReader>(false)};
    EXPECT_TRUE(request.reader->loadString(text, q7::JsonReader::Silent)) << text;
    return request;
}

// A client connected to the scripted server with a short receive time-out,
// so that silence is noticed quickly.
void connectShort(API& api, uint16_t port, uint32_t recvTimeoutMs = 400) {
    api.connect("127.0.0.1", port, recvTimeoutMs, 20, 1, "");
}

class ApiClientTest : public tw::test::ApiServingSuite {};

TEST_F(ApiClientTest, HeartbeatsBeforeTheReplyAreDroppedHoweverManyThereAre) {
    ScriptedServer server({{kHeartbeat, kHeartbeat, kHeartbeat, kHeartbeat, okReply(R"({"answer": 42})")}});
    API api("TW", "TZ", false);
    connectShort(api, server.port());
    EXPECT_TRUE(api.connected());
    EXPECT_FALSE(api.isSecured()); // 127.0.0.1 stays plain
    EXPECT_EQ(api.address().toString(), "127.0.0.1:" + std::to_string(server.port()));

    Response reply;
    ASSERT_TRUE(api.getServerInfo(&reply));
    EXPECT_EQ(reply.message, "done");
    EXPECT_EQ(reply.errorType, "Success");
    EXPECT_EQ(reply.returnValue["answer"].uintValue(), 42u);
    // A request without parameters still carries an empty object.
    const SeenRequest request = seen(server.requests().at(0));
    EXPECT_EQ(request.name(), "getServerInfo");
    EXPECT_EQ(request.parameters().type(), q7::JsonNode::Mapping);
    EXPECT_TRUE(request.keys().empty());
    EXPECT_TRUE(api.checkConnection());
}

// Replies that are no success: each is taken as the reply (nothing thrown,
// the connection stays), read as far as it goes.
TEST_F(ApiClientTest, DamagedRepliesAreOrdinaryFailuresAndNoHeartbeatLookAlikeIsSkipped) {
    struct Case {
        const char* name;
        std::string payload;
        bool success;
        std::string message;
    };
    const std::vector<Case> cases = {
        // One byte from the heartbeat: the reply, which lacks "success".
        {"heartbeat without the blank", R"({"_heartbeat":true})", false, ""},
        {"heartbeat with a trailing blank", kHeartbeat + " ", false, ""},
        {"not JSON", "<html>", false, ""},
        {"no success", R"({"message": "hello"})", false, "hello"},
        {"no message", R"({"success": true})", true, ""},
        {"refusal", R"({"success": false, "message": "No.", "errorType": "OperationFailed"})", false, "No."},
    };
    std::vector<std::vector<std::string>> script;
    for (const Case& c : cases) script.push_back({c.payload});
    ScriptedServer server(script);
    API api("TW", "TZ", false);
    connectShort(api, server.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response reply;
        reply.message = "left over";
        EXPECT_EQ(api.sendCommand(API::makeRawCommand("echo", "", false), &reply), c.success);
        EXPECT_EQ(reply.message, c.message);
        EXPECT_TRUE(api.connected());
    }
}

// Transport failures close the connection and throw with their text.
TEST_F(ApiClientTest, ReceiveFailuresThrowAndLeaveTheClientDisconnected) {
    struct Case {
        const char* name;
        std::vector<std::string> packets;
    };
    const std::vector<Case> cases = {
        {"empty packet after heartbeats", {kHeartbeat, ""}},
        {"accepts but never answers", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.packets});
        API api("TW", "TZ", false);
        connectShort(api, server.port());
        Response reply;
        try {
            api.sendCommand(API::makeRawCommand("echo", "", false), &reply);
            ADD_FAILURE() << "no exception";
        } catch (const APIError& error) {
            EXPECT_STREQ(error.what(), "Failed to receive response.");
        }
        EXPECT_FALSE(api.connected());
        EXPECT_FALSE(api.checkConnection());
        EXPECT_FALSE(api.isSecured());
        server.join();
    }
}

TEST_F(ApiClientTest, NothingListeningFailsTheConnectWithTheSystemsReason) {
    uint16_t port = 0;
    { kz::TCPSocket closed = listenOn("127.0.0.1", &port); }
    API api("TW", "TZ", false);
    try {
        api.connect("127.0.0.1", port, "");
        ADD_FAILURE() << "connected to a closed port";
    } catch (const APIError& error) {
        const std::string text = error.what();
        // Refused at once or reported by the wait: both are the refusal.
        const bool atOnce = text.rfind("Failed to create API connection: ", 0) == 0 && text.size() > 33;
        EXPECT_TRUE(atOnce || text == "Failed to establish network connection.") << text;
    }
    EXPECT_FALSE(api.connected());
}

TEST_F(ApiClientTest, CancelWakesAnExchangeBlockedInItsReceive) {
    ScriptedServer server(std::vector<std::vector<std::string>>{{}});
    API api("TW", "TZ", false);
    api.connect("127.0.0.1", server.port(), ""); // the standard 15 s receive time-out
    std::thread canceller([&] {
        ASSERT_TRUE(tw::test::waitFor([&] { return server.requestCount() == 1; }, 20000));
        api.cancel();
    });
    EXPECT_THROW(
        {
            try {
                api.sendCommand(API::makeRawCommand("echo", "", false), nullptr);
            } catch (const APIError& error) {
                EXPECT_STREQ(error.what(), "Failed to receive response.");
                throw;
            }
        },
        APIError);
    canceller.join();
    EXPECT_FALSE(api.connected());
}

// The waiting form asks for the result of the request the server named,
// and for nothing when it named none: request 0 would be someone else's.
TEST_F(ApiClientTest, TheWaitingFormFetchesTheNamedRequestAndRefusesAReplyThatNamesNone) {
    struct Case {
        const char* name;
        std::string accepted; // the reply to authAsync
    };
    const std::vector<Case> unnamed = {
        {"no return", okReply()},
        {"return without the key", okReply(R"({"requestid": 7})")},
        {"return not a mapping", okReply("7")},
    };
    std::vector<std::vector<std::string>> script = {{okReply(R"({"requestId": 7})")}, {kHeartbeat, okReply("\"result\"")}};
    for (const Case& c : unnamed) script.push_back({c.accepted});
    script.push_back({okReply()});
    ScriptedServer server(script);
    API api("TW", "TZ", false);
    connectShort(api, server.port());

    Response reply;
    ASSERT_TRUE(api.auth("alice", "pa\"ss", &reply));
    EXPECT_EQ(reply.returnValue.text(), "result");
    for (const Case& c : unnamed) {
        SCOPED_TRACE(c.name);
        Response refused;
        EXPECT_FALSE(api.auth("alice", "pa\"ss", &refused));
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.message, "Reply has no requestId.");
        EXPECT_EQ(refused.errorType, "Success"); // the rest as the reply had it
        EXPECT_TRUE(api.connected());
    }
    // Without a record of the caller's the reply is still looked at.
    EXPECT_FALSE(api.authToken("T", nullptr, nullptr, nullptr));
    api.disconnect();
    server.join();

    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u + unnamed.size()); // no "getRequestResult" after the first
    const SeenRequest login = seen(requests[0]);
    EXPECT_EQ(login.name(), "authAsync");
    EXPECT_EQ(login.parameters()["userName"].text(), "alice");
    EXPECT_EQ(login.parameters()["password"].text(), "pa\"ss");
    EXPECT_EQ(login.keys(), (std::vector<std::string>{"password", "userName"}));
    const SeenRequest result = seen(requests[1]);
    EXPECT_EQ(result.name(), "getRequestResult");
    EXPECT_EQ(result.parameters()["requestId"].uintValue(), 7u);
    for (size_t i = 2; i < requests.size(); ++i) EXPECT_EQ(seen(requests[i]).name(), "authAsync") << i;
}

TEST_F(ApiClientTest, RefusedLoginSendsNoResultRequestAndKeepsTheRefusal) {
    ScriptedServer server(
        {{R"({"success": false, "message": "Auth already in progress.", "errorType": "OperationFailed"})"}});
    {
        API api("TW", "TZ", false);
        connectShort(api, server.port());
        Response reply;
        EXPECT_FALSE(api.auth("alice", "secret", &reply));
        EXPECT_EQ(reply.message, "Auth already in progress.");
        EXPECT_EQ(reply.errorType, "OperationFailed");
        EXPECT_TRUE(api.connected());
    }
    server.join();
    EXPECT_EQ(server.requests().size(), 1u);
}

// What a token login sends: the token always, password and session only
// when given, never a user name.
TEST_F(ApiClientTest, TokenLoginSendsOnlyTheGivenValues) {
    ScriptedServer server({{okReply(R"({"requestId": 1})")}, {okReply()}, {okReply(R"({"requestId": 2})")},
                           {okReply()}});
    API api("TW", "TZ", false);
    connectShort(api, server.port());
    const std::string password = "tokpw";
    const std::string session = "s1";
    Response reply;
    ASSERT_TRUE(api.authToken("T0K", nullptr, nullptr, &reply));
    ASSERT_TRUE(api.authToken("T0K", &password, &session, &reply));
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(seen(requests[0]).keys(), (std::vector<std::string>{"token"}));
    const SeenRequest full = seen(requests[2]);
    EXPECT_EQ(full.keys(), (std::vector<std::string>{"password", "token", "tokenSession"}));
    EXPECT_EQ(full.parameters()["password"].text(), "tokpw");
    EXPECT_EQ(full.parameters()["tokenSession"].text(), "s1");
    // The member order of the request text is the writers' order.
    EXPECT_LT(requests[2].find("\"password\""), requests[2].find("\"token\""));
    EXPECT_LT(requests[2].find("\"token\""), requests[2].find("\"tokenSession\""));
}

TEST_F(ApiClientTest, RequestStatusAndResultNameTheirRequest) {
    ScriptedServer server({{okReply(R"({"state": "pending"})")}, {okReply()}, {okReply()}});
    API api("TW", "TZ", false);
    connectShort(api, server.port());
    api.setAllowCompression(false);
    const uint64_t big = std::numeric_limits<uint64_t>::max();
    Response reply;
    EXPECT_TRUE(api.getRequestStatus(big, &reply));
    EXPECT_EQ(reply.returnValue["state"].text(), "pending");
    EXPECT_TRUE(api.getRequestResult(3, nullptr));
    EXPECT_TRUE(api.superuser(nullptr));
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(seen(requests[0]).name(), "getRequestStatus");
    EXPECT_EQ(seen(requests[0]).parameters()["requestId"].uintValue(), big);
    EXPECT_EQ(seen(requests[1]).name(), "getRequestResult");
    EXPECT_EQ(seen(requests[2]).name(), "superuser");
    // Without compression no compressed replies are asked for.
    for (const std::string& text : requests) EXPECT_EQ(text.find("compressResponse"), std::string::npos) << text;
}

// A client connected over an open socket with the lock flag is shared by
// several threads: each exchange (send and its reply) is whole.
TEST_F(ApiClientTest, ALockedClientSerialisesTheExchangesOfSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::vector<std::string>> script;
    for (int i = 0; i < kThreads * kEach; ++i) script.push_back({kHeartbeat, okReply(std::to_string(i))});
    ScriptedServer server(script);
    API api("TW", "TZ", false);
    api.connect(tw::test::connectFrom(nullptr, tw::test::loopbackAddress("127.0.0.1", server.port())), "", true);
    ASSERT_TRUE(api.connected());

    std::vector<std::thread> threads;
    std::vector<std::vector<uint64_t>> answers(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&api, &answers, t] {
            for (int i = 0; i < kEach; ++i) {
                Response reply;
                if (!api.sendCommand(API::makeRawCommand("echo", "", false), &reply)) return;
                answers[t].push_back(reply.returnValue.uintValue());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Every reply reached exactly one exchange, and each thread saw its
    // replies in the server's order.
    std::vector<bool> seen(kThreads * kEach, false);
    for (const auto& list : answers) {
        EXPECT_EQ(list.size(), size_t(kEach));
        for (size_t i = 0; i < list.size(); ++i) {
            ASSERT_LT(list[i], seen.size());
            EXPECT_FALSE(seen[list[i]]) << list[i];
            seen[list[i]] = true;
            if (i > 0) {
                EXPECT_LT(list[i - 1], list[i]);
            }
        }
    }
}

TEST(ApiClientWriters, EachWritesItsValueAndNothingAfterTheCommandIsClosed) {
    Command command("probe", false);
    kz::tidewheel::writeKeyString(command, "s", "q\"b\\c\x01 é");
    kz::tidewheel::writeKeyUint32(command, "u32", 4294967295u);
    kz::tidewheel::writeKeyUint64(command, "u64", 18446744073709551615ull);
    kz::tidewheel::writeKeyFloat(command, "f", 0.1f);
    kz::tidewheel::writeKeyBool(command, "b", false);
    const std::string text = command.string();
    for (const char* expected : {R"("s": "q\"b\\c\u0001 é")", R"("u32": 4294967295)", R"("u64": 18446744073709551615)",
                                 R"("f": 0.10000000149011612)", R"("b": false)"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;

    kz::tidewheel::writeKeyString(command, "late", "x");
    kz::tidewheel::writeKeyUint32(command, "late", 1);
    kz::tidewheel::writeKeyUint64(command, "late", 1);
    kz::tidewheel::writeKeyFloat(command, "late", 1);
    kz::tidewheel::writeKeyBool(command, "late", true);
    EXPECT_EQ(command.string(), text);
    q7::JsonReader reader(false);
    EXPECT_TRUE(reader.loadString(text, q7::JsonReader::Silent)) << text;
}

TEST(ApiClientWriters, AFloatWithoutJsonFormLeavesAParseableRequest) {
    for (const float value : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(value);
        Command command("probe", false);
        kz::tidewheel::writeKeyFloat(command, "rate", value);
        kz::tidewheel::writeKeyBool(command, "after", true);
        q7::JsonReader reader(false);
        EXPECT_TRUE(reader.loadString(command.string(), q7::JsonReader::Silent)) << command.string();
        EXPECT_TRUE(reader.document()["parameters"]["rate"].isNull());
        EXPECT_TRUE(reader.document()["parameters"]["after"].boolValue());
    }
}

TEST(ApiClientRawCommand, IsBuiltByConcatenationWithTheNameEscaped) {
    EXPECT_EQ(API::makeRawCommand("echo", "", false), R"({ "request":"echo","apiVersion":42})");
    EXPECT_EQ(API::makeRawCommand("echoText", R"("text":"hi","n":1)", true),
              R"({ "request":"echoText","apiVersion":42,"compressResponse":true,"parameters": {"text":"hi","n":1}})");
    // A name cannot close its string and smuggle in members of its own.
    const std::string sneaky = API::makeRawCommand(R"(echo","apiVersion":1,"x":"\)", "", false);
    EXPECT_EQ(sneaky, R"({ "request":"echo\",\"apiVersion\":1,\"x\":\"\\","apiVersion":42})");
    q7::JsonReader reader(false);
    ASSERT_TRUE(reader.loadString(sneaky, q7::JsonReader::Silent)) << sneaky;
    EXPECT_EQ(reader.document()["request"].text(), R"(echo","apiVersion":1,"x":"\)");
    EXPECT_EQ(reader.document()["apiVersion"].uintValue(), 42u);
    EXPECT_EQ(API::makeRawCommand(std::string("a\nb\0c", 5), "", false),
              R"({ "request":"a\nb\u0000c","apiVersion":42})");
}

// TLS towards any address but 127.0.0.1 (the server forces TLS too, since
// it sees the client as 127.0.0.1), and the trusted certificates that
// decide whether the server is believed.
TEST_F(ApiClientTest, AnotherLoopbackAddressSpeaksTlsAndVerifiesOnlyWithTrustedCerts) {
    tw::test::ServerThread server(true);
    kz::APIServer::SSLCertParams params;
    params.allowGenerate = true;
    server.start(params, kz::TCPSocket(), {}, tw::test::loopbackAddress("127.0.0.2", 0));
    ASSERT_TRUE(server.waitReady());
    const uint16_t port = server.address().port();
    {
        API api("TW", "TZ", false);
        api.connect("127.0.0.2", port, "");
        EXPECT_TRUE(api.isSecured());
        Response reply;
        ASSERT_TRUE(api.sendCommand(API::makeRawCommand("echoText", R"("text":"over tls")", true), &reply));
        EXPECT_EQ(reply.returnValue.text(), "over tls");
    }

    const auto stranger = kz::APISecurityContext::create(kz::APISecurityContext::kServer);
    ASSERT_TRUE(stranger && stranger->generateKeyAndCert());
    API api("TW", "TZ", false);
    try {
        api.connect("127.0.0.2", port, stranger->publicKeyCert());
        ADD_FAILURE() << "a server the certificates do not vouch for was accepted";
    } catch (const APIError& error) {
        const std::string text = error.what();
        const std::string prefix = "Certificate verification failed: server identity not recognized.[Error No: ";
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_EQ(text.back(), ']') << text;
    }
    EXPECT_FALSE(api.connected());
    EXPECT_TRUE(server.stop());

    // The local host stays plain whatever certificates are given: nothing
    // is verified there.
    ScriptedServer local({{okReply()}});
    API plain("TW", "TZ", false);
    plain.connect("localhost", local.port(), stranger->publicKeyCert());
    EXPECT_FALSE(plain.isSecured());
    EXPECT_TRUE(plain.sendCommand(API::makeRawCommand("echo", "", false), nullptr));
}

// Each step of connecting that can fail, with its text: the address is
// given by a network namespace of the test's own (a child process), where
// routes refuse at once and a neighbour that never answers is silent.
TEST(ApiClientConnect, FailuresOfEachStepCloseAndThrowWithTheirText) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    const tw::test::ChildResult result = tw::test::runInChild([] {
        if (::unshare(CLONE_NEWNET) != 0) return 10;
        // Both ends of the pair live in the namespace and go with it. The
        // static neighbour entry sends the SYN to an end that drops it.
        const char* setup =
            "ip link set lo up && ip link add twav0 type veth peer name twav1 && ip link set twav0 up && "
            "ip link set twav1 up && ip addr add 10.77.200.1/24 dev twav0 && "
            "ip neigh add 10.77.200.2 lladdr 02:00:00:00:00:02 dev twav0 && "
            "ip route add blackhole 10.77.201.1 && ip route add unreachable 10.77.202.1";
        if (std::system(setup) != 0) return 11;
        kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
        for (const char* host : {"no-such-host.invalid", "10.77.201.1", "10.77.202.1", "10.77.200.2"}) {
            API api("TW", "TZ", false);
            try {
                api.connect(host, 8886, "");
                std::printf("%s|connected\n", host);
            } catch (const APIError& error) {
                std::printf("%s|%s|%d\n", host, error.what(), api.connected() ? 1 : 0);
            }
        }
        return 0;
    });
    ASSERT_TRUE(result.exited()) << result.output;
    ASSERT_EQ(result.exitCode(), 0) << result.output;
    const std::vector<std::string> expected = {
        // No name server is reachable from the namespace.
        "no-such-host.invalid|Failed to resolve host name: ",
        "10.77.201.1|Failed to create API connection: " + kz::Socket::systemErrorMsg(EINVAL) + "|0",
        "10.77.202.1|Failed to create API connection: " + kz::Socket::systemErrorMsg(EHOSTUNREACH) + "|0",
        "10.77.200.2|Failed to establish network connection: Timed out.|0",
    };
    for (const std::string& line : expected) EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
}

TEST_F(ApiClientTest, AnExchangeOnAClosedConnectionFailsToSend) {
    ScriptedServer server({{okReply()}});
    API api("TW", "TZ", false);
    connectShort(api, server.port());
    api.disconnect();
    api.disconnect(); // harmless twice
    try {
        api.sendCommand(API::makeRawCommand("echo", "", false), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const APIError& error) {
        EXPECT_STREQ(error.what(), "Failed to send command.");
    }
    EXPECT_FALSE(api.connected());
}

// A locked client closes after a failed exchange, which takes the mutex the
// exchange held: a client that kept it would hang here. Its failures are
// the same as those of an unlocked one, and another thread's cancel waits
// for a running exchange instead of cutting it.
TEST_F(ApiClientTest, ALockedClientReleasesItsMutexBeforeAFailedExchangeCloses) {
    struct Case {
        const char* name;
        std::vector<std::string> packets;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty packet", {kHeartbeat, ""}, "Failed to receive response."},
        {"silence", {}, "Failed to receive response."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.packets});
        API api("TW", "TZ", false);
        api.connect(tw::test::connectFrom(nullptr, tw::test::loopbackAddress("127.0.0.1", server.port())), "", true);
        ASSERT_TRUE(api.setTimeouts(500));
        std::atomic<bool> cancelled{false};
        std::thread canceller([&] {
            ASSERT_TRUE(tw::test::waitFor([&] { return server.requestCount() == 1; }, 20000));
            api.cancel();
            cancelled = true;
        });
        try {
            api.sendCommand(API::makeRawCommand("echo", "", false), nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const APIError& error) {
            EXPECT_EQ(error.what(), c.text);
        }
        canceller.join();
        EXPECT_TRUE(cancelled);
        EXPECT_FALSE(api.connected());
        // Every other operation that takes the mutex still gets it.
        EXPECT_FALSE(api.rawSend("x", 1));
        api.disconnect();
    }
}

TEST_F(ApiClientTest, UnframedBytesAndReadinessGoThroughTheConnection) {
    ScriptedServer server({{okReply(R"({"n": 1})")}});
    API api("TW", "TZ", false);
    char byte = 0;
    EXPECT_FALSE(api.rawSend("x", 1)); // not connected
    EXPECT_FALSE(api.rawRecv(&byte, 1));
    std::string pem = "left over";
    EXPECT_FALSE(api.getPeerCertificate(&pem));

    connectShort(api, server.port(), 5000);
    // A plain connection has no certificate to show, and that is no failure.
    EXPECT_TRUE(api.getPeerCertificate(&pem));
    EXPECT_EQ(pem, "");
    EXPECT_TRUE(api.getPeerCertificate(nullptr));

    kz::Event event;
    ASSERT_TRUE(event.construct());
    EXPECT_EQ(api.poll(kz::Socket::kPollRead, 0), unsigned(kz::Socket::kPollTimeout));
    event.signal();
    EXPECT_EQ(api.poll(kz::Socket::kPollRead, event, 5000), unsigned(kz::Socket::kPollEvent));
    event.clear();

    // A request framed by hand; the reply read back byte for byte.
    const std::string request = tw::test::ScriptedApiServer::packet(API::makeRawCommand("echo", "", false));
    ASSERT_TRUE(api.rawSend(request.data(), request.size()));
    EXPECT_EQ(api.poll(kz::Socket::kPollRead, event, 5000), unsigned(kz::Socket::kPollReadable));
    const std::string expected = tw::test::ScriptedApiServer::packet(okReply(R"({"n": 1})"));
    std::string reply(expected.size(), '\0');
    ASSERT_TRUE(api.rawRecv(reply.data(), reply.size()));
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(server.requests(), std::vector<std::string>{API::makeRawCommand("echo", "", false)});
}

// The force-secure flag makes even 127.0.0.1 speak TLS; the peer's
// certificate is then the server's, and the exchange works as on plain TCP.
TEST_F(ApiClientTest, AForcedTlsConnectionShowsThePeersCertificate) {
    const auto identity = kz::APISecurityContext::create(kz::APISecurityContext::kServer);
    ASSERT_TRUE(identity && identity->generateKeyAndCert());
    char dir[] = "/tmp/tw-apitls-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string cert = std::string(dir) + "/api.crt";
    const std::string key = std::string(dir) + "/api.key";
    std::ofstream(cert) << identity->publicKeyCert();
    std::ofstream(key) << identity->privateKeyCert();
    {
        tw::test::FakeApiServer::Options options;
        options.tlsCert = cert;
        options.tlsKey = key;
        tw::test::FakeApiServer server(R"([[{"async": 9}], ["heartbeat", {"json": {"success": true, "message": "in"}}]])",
                                       options);
        ASSERT_TRUE(server.ok());
        API api("TW", "TZ", true);
        api.connect("127.0.0.1", server.port(), 5000, 20, 1, identity->publicKeyCert());
        EXPECT_TRUE(api.isSecured());
        std::string pem;
        ASSERT_TRUE(api.getPeerCertificate(&pem));
        EXPECT_EQ(pem, identity->publicKeyCert());
        Response reply;
        EXPECT_TRUE(api.auth("alice", "secret", &reply));
        EXPECT_EQ(reply.message, "in");
        const std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(seen(requests[0]).parameters()["userName"].text(), "alice");
        EXPECT_EQ(seen(requests[1]).parameters()["requestId"].uintValue(), 9u);
    }
    std::remove(cert.c_str());
    std::remove(key.c_str());
    ::rmdir(dir);
}

// The recording fake server's answers, as the client takes them: one
// server, one connection after another (the script runs on across them).
TEST_F(ApiClientTest, TheFakeServersAnswersReadAsTheirNamesSay) {
    tw::test::FakeApiServer::Options options;
    options.then = "ok"; // beyond the script
    tw::test::FakeApiServer server(R"([
        ["heartbeat-noblank"],
        ["async-no-id"],
        [{"heartbeats": 3, "interval": 0}, "empty"],
        ["bad-header"],
        ["close"],
        [{"sleep": 0.1}, {"reply": "{\"success\": true, \"message\": \"pla\\\"in\"}"}]
    ])",
                                   options);
    ASSERT_TRUE(server.ok());
    API api("TW", "TZ", false);
    connectShort(api, server.port(), 5000);
    Response reply;
    EXPECT_FALSE(api.sendCommand(API::makeRawCommand("first", "", false), &reply));
    EXPECT_FALSE(api.auth("alice", "secret", &reply));
    EXPECT_EQ(reply.message, "Reply has no requestId.");
    for (const char* name : {"third", "fourth", "fifth"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(api.sendCommand(API::makeRawCommand(name, "", false), &reply), APIError);
        EXPECT_FALSE(api.connected());
        connectShort(api, server.port(), 5000);
    }
    ASSERT_TRUE(api.sendCommand(API::makeRawCommand("sixth", "", false), &reply));
    EXPECT_EQ(reply.message, "pla\"in");
    EXPECT_TRUE(api.sendCommand(API::makeRawCommand("seventh", "", false), &reply));
    EXPECT_EQ(reply.errorType, "Success");

    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[0], API::makeRawCommand("first", "", false));
    EXPECT_EQ(seen(requests[1]).name(), "authAsync");
    EXPECT_EQ(seen(requests[5]).name(), "sixth");
}

// The asynchronous form itself: the id comes back by reference when the
// reply names one and is left as the caller set it otherwise; the record
// holds the reply as it came.
TEST_F(ApiClientTest, TheAsynchronousFormHandsBackTheNamedIdOnly) {
    ScriptedServer server({{kHeartbeat, okReply(R"({"requestId": 18446744073709551615})")},
                           {okReply()},
                           {R"({"success": false, "message": "busy", "return": {"requestId": 5}})"}});
    API api("TW", "TZ", false);
    connectShort(api, server.port());
    const std::string user = "bob";
    struct Case {
        const char* name;
        bool success;
        uint64_t id; // starting at 77
    };
    const std::vector<Case> cases = {
        {"named", true, std::numeric_limits<uint64_t>::max()},
        {"none named", true, 77},
        {"refused, though it names one", false, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t id = 77;
        Response reply;
        EXPECT_EQ(api.authAsync(&user, nullptr, nullptr, nullptr, id, &reply), c.success);
        EXPECT_EQ(reply.success, c.success);
        EXPECT_EQ(id, c.id);
    }
    EXPECT_EQ(server.requestCount(), 3u); // no result asked for
    EXPECT_EQ(seen(server.requests()[0]).keys(), std::vector<std::string>{"userName"});
}

} // namespace
