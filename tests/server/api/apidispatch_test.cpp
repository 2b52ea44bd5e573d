// Packets in, envelopes out: the dispatcher of kz::APIServer with a few test
// methods, driven over loopback by the client side of kz::APISocket and raw
// WebSocket frames.
#include "server/api/apiserver.h"

#include "arch/Alarm.h"
#include "tests/server/api/apiservertestsupport.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <csignal>
#include <mutex>
#include <optional>

namespace {

using kz::APIServer;
using kz::APISecurityContext;
using In = kz::APIServer::CommandHandlerInputParams;
using Out = kz::APIServer::CommandHandlerOutputParams;
using IsAlive = kz::APIServer::IsAliveFn;
using tw::test::EchoClient;
using tw::test::ServerThread;
using tw::test::waitFor;

// Passes the length explicitly, cast to rapidjson's SizeType, so the writer takes exactly
// text.size() characters and does not stop at the first NUL.
void writeText(q7::json::Writer& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// The server under test: the support's "echoText" plus methods that
// exercise each road through the dispatcher.
void registerTestMethods(APIServer& server) {
    // Reports back what the dispatcher put into In. With no apiVersion in the packet the cases
    // below expect 15, and local shows whether the peer counted as local.
    server.registerAPICommand("version", [](const In& in, Out& out, const IsAlive&) {
        out.result.StartObject();
        out.result.Key("apiVersion");
        out.result.Uint(in.apiVersion);
        out.result.Key("local");
        out.result.Bool(in.local);
        out.result.EndObject();
        return true;
    });
    // Reads path as required and non-empty, and port as optional within 1..60000. For example,
    // port 70000 cannot be stored in an unsigned short, so it fails with "Failed to store value",
    // while port 0 fits but fails the bound check with "Value out of range".
    server.registerAPICommand("readKeys", [](const In& in, Out& out, const IsAlive&) {
        std::string path;
        // This default survives when the packet has no port, which gives the {"path":"p","port":7}
        // answer below.
        unsigned short port = 7;
        in.parameters->requiredValue("path", path, q7::JsonNode::Bounds<std::string>(true));
        in.parameters->value("port", port, q7::JsonNode::Bounds<unsigned short>(1, 60000));
        out.result.StartObject();
        out.result.Key("path");
        writeText(out.result, path);
        out.result.Key("port");
        out.result.Uint(port);
        out.result.EndObject();
        return true;
    });
    // On failure the envelope carries this message and errorType, and no return member, as the
    // "refuse" case expects.
    server.registerAPICommand("refuse", [](const In&, Out& out, const IsAlive&) {
        out.result.Uint(5);  // never sent with a failure
        out.message = "refused here";
        out.errorType = kz::OperationFailed;
        return false;
    });
    // The dispatcher turns the exception into an OperationFailed envelope with the message
    // "Undefined exception: boom". The hooks test shows the completion hook is skipped for it.
    server.registerAPICommand("throwStd", [](const In&, Out&, const IsAlive&) -> bool {
        throw std::runtime_error("boom");
    });
    // Succeeds with a message but writes no result, so its envelope has no return member. It is
    // also listed as deprecated below, yet it is still served.
    server.registerAPICommand("quiet", [](const In&, Out& out, const IsAlive&) {
        out.message = "done";
        return true;
    });
    // Leaves an object open in the result. The cases below expect a plain success with no return
    // member rather than a broken answer.
    server.registerAPICommand("unfinished", [](const In&, Out& out, const IsAlive&) {
        out.result.StartObject();
        out.result.Key("a");
        return true;
    });
    // Builds a string of the requested length that alternates 'b' and 'a'. For example, size 5
    // gives "babab", which matches the browser script's check ("ba" * size)[:size].
    server.registerAPICommand("big", [](const In& in, Out& out, const IsAlive&) {
        unsigned long size = 0;
        in.parameters->requiredValue("size", size);
        std::string text(size, 'a');
        // Even indexes become 'b' and odd ones keep the 'a' they were filled with.
        for (size_t i = 0; i < text.size(); i += 2) text[i] = 'b';
        writeText(out.result, text);
        return true;
    });
    // beats > 0: that many heartbeats, then success. 0: heartbeats until the
    // client is gone, as every waiting method does.
    server.registerAPICommand("wait", [](const In& in, Out& out, const IsAlive& isAlive) {
        // Stays 0 when the packet has no parameters, which selects the wait-until-gone branch.
        unsigned int beats = 0;
        in.parameters->value("beats", beats);
        // Each isAlive() call here shows up as one heartbeat on the wire: with beats 3 the client
        // counts exactly 3 before the success answer.
        if (beats) {
            for (unsigned i = 0; i < beats; ++i)
                if (!isAlive()) return false;
            return true;
        }
        // Polls isAlive for up to 30000 ms. The test below ends the wait early by having the
        // client send another packet.
        const bool gone = waitFor([&] { return !isAlive(); }, 30000);
        out.message = gone ? "API connection unavailable." : "still there";
        // Set on both outcomes, so a wait that times out also reports APIConnectionUnavailable,
        // only with a different message.
        out.errorType = kz::APIConnectionUnavailable;
        return false;
    });
    server.registerAPICommand("bye", [](const In&, Out& out, const IsAlive&) {
        out.message = "bye";
        // Runs after the answer is sent. The two tests below show that a native connection is then
        // closed, while a handed-over connection keeps serving.
        out.postResponse = [](kz::APISocket*, const kz::Event*) { return true; };
        return true;
    });
    // Covers three cases: "old.method" is unregistered and answered with APIMethodDeprecated,
    // "quiet" is registered and served normally, and the repeated "old.method" must be tolerated.
    server.registerDeprecatedAPICommands({"old.method", "quiet", "old.method"});
}

// Holds one parsed answer together with its raw text and the member names in the order they were
// sent, so tests can check both the format and the key order.
struct Envelope {
    std::string text;
    rapidjson::Document doc;
    std::vector<std::string> keys;  // in the order sent

    // The raw text is kept even when parsing fails, so assertion messages can show it. The keys
    // list is rebuilt only for an object.
    bool parse(const std::string& payload) {
        text = payload;
        doc.Parse(payload.c_str());
        if (doc.HasParseError() || !doc.IsObject()) return false;
        keys.clear();
        for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
        return true;
    }
    // These accessors assume the member exists and has that type, which the key-order checks
    // establish first.
    bool success() const { return doc["success"].GetBool(); }
    std::string errorType() const { return doc["errorType"].GetString(); }
    std::string message() const { return doc["message"].GetString(); }
};

class APIDispatchTest : public ::testing::Test {
protected:
    // Ignoring SIGPIPE makes writes to a closed peer return errors instead of killing the test
    // process. This matters for the post-response close and the gone-client cases.
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        // Set up once for the suite before any server starts, and released in TearDownTestSuite.
        APISecurityContext::init(APISecurityContext::kTLS1_2);
        kz::initAlarm();
    }
    static void TearDownTestSuite() { APISecurityContext::term(); }

    // Methods and the WebSocket connect handler must be registered before start. The handler
    // accepts every upgrade, which the raw WebSocket and browser tests rely on.
    void SetUp() override {
        registerTestMethods(*server.server);
        server.server->registerOnWebsocketConnectHandler(
            [](APIServer::ConnectionData*, const kz::NetAddress&, const std::string&) { return true; });
        APIServer::SSLCertParams params;
        params.allowGenerate = true;
        server.start(params);
        ASSERT_TRUE(server.waitReady());
    }
    // Each test starts with a fresh server, and stop must succeed after every test.
    void TearDown() override { EXPECT_TRUE(server.stop()); }

    // Sends one packet on the client and parses the answer.
    static void exchange(EchoClient& client, const std::string& packet, Envelope& envelope,
                         bool* compressed = nullptr, int* heartbeats = nullptr) {
        std::string response;
        // ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
        // end the test itself. compressed and heartbeats pass straight through to the client when
        // given.
        ASSERT_TRUE(client.exchange(packet, &response, compressed, heartbeats)) << packet;
        ASSERT_TRUE(envelope.parse(response)) << response;
    }

    ServerThread server;
};

struct PacketCase {
    std::string packet;
    // The expected value of the envelope's success member.
    bool success;
    std::string errorType;
    std::string message;  // exact, or a prefix when it ends in "..."
    std::optional<std::string> returned;  // the "return" member as compact JSON; none: absent
};

// Serializes without whitespace, so a return member from a pretty-printed answer can be compared
// against the compact literals in the cases.
std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

TEST_F(APIDispatchTest, PacketsBecomeEnvelopesAndOnlyFramingErrorsEndTheConnection) {
    const std::string notMapping =
        "Protocol error: not a valid API request. Payload should be a JSON mapping. You provided: ";
    const std::string badRequest = "Protocol error: not a valid API request. Error: ";
    // Note these cases: a duplicate key is a JSON parsing error, apiVersion 5000000000 cannot be
    // stored, and non-object parameters act like missing ones. For example, parameters 5 reports
    // the required path as not found rather than a format error.
    const std::vector<PacketCase> cases = {
        {R"({"request":"nope"})", false, "APIMethodNotFound", "Error: unrecognized API method: \"nope\"", {}},
        {R"({"request":"old.method"})", false, "APIMethodDeprecated", "Error: deprecated API method: \"old.method\"",
         {}},
        // Deprecated and registered: served as the method.
        {R"({"request":"quiet"})", true, "Success", "done", {}},
        {R"([1,2])", false, "ProtocolError", notMapping + "Sequence.", {}},
        {R"(5)", false, "ProtocolError", notMapping + "ScalarValue. Scalar type: UnsignedInteger", {}},
        {R"("text")", false, "ProtocolError", notMapping + "ScalarValue. Scalar type: String", {}},
        {R"(null)", false, "ProtocolError", notMapping + "ScalarValue. Scalar type: Null", {}},
        {R"({"request":)", false, "ProtocolError", "Protocol error: JSON parsing error: ...", {}},
        {R"({"a":1,"a":2})", false, "ProtocolError", "Protocol error: JSON parsing error: ...", {}},
        {R"({"apiVersion":42})", false, "ProtocolError", badRequest + "Required key not found: request", {}},
        {R"({"request":7})", false, "ProtocolError", badRequest + "Failed to parse key: \"request\": ...", {}},
        {R"({"request":"version","apiVersion":"x"})", false, "ProtocolError",
         badRequest + "Failed to parse key: \"apiVersion\": ...", {}},
        {R"({"request":"version","apiVersion":5000000000})", false, "ProtocolError",
         badRequest + "Failed to parse key: \"apiVersion\": Failed to store value: value out of range.", {}},
        {R"({"request":"version"})", true, "Success", "", R"({"apiVersion":15,"local":true})"},
        {R"({"request":"version","apiVersion":42})", true, "Success", "", R"({"apiVersion":42,"local":true})"},
        // Parameter readers: missing, not an object, wrong kinds, bounds.
        {R"({"request":"readKeys"})", false, "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: path", {}},
        {R"({"request":"readKeys","parameters":5})", false, "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: path", {}},
        {R"({"request":"readKeys","parameters":{"path":null}})", false, "InvalidParameterFormat",
         "Failed to read parameters: Failed to parse key: \"path\": ...", {}},
        {R"({"request":"readKeys","parameters":{"path":{}}})", false, "InvalidParameterFormat",
         "Failed to read parameters: Failed to parse key: \"path\": Cannot store a mapping into a scalar type.", {}},
        {R"({"request":"readKeys","parameters":{"path":""}})", false, "InvalidParameter",
         "Failed to read parameters: String must not be empty.", {}},
        {R"({"request":"readKeys","parameters":{"path":"p","port":70000}})", false, "InvalidParameter",
         "Failed to read parameters: Failed to store value: value out of range.", {}},
        {R"({"request":"readKeys","parameters":{"path":"p","port":0}})", false, "InvalidParameter",
         "Failed to read parameters: Value out of range.", {}},
        {R"({"request":"readKeys","parameters":{"path":"p","port":"7"}})", false, "InvalidParameterFormat",
         "Failed to read parameters: Failed to parse key: \"port\": ...", {}},
        {R"({"request":"readKeys","parameters":{"path":"p"}})", true, "Success", "", R"({"path":"p","port":7})"},
        // Handler results.
        {R"({"request":"refuse"})", false, "OperationFailed", "refused here", {}},
        {R"({"request":"throwStd"})", false, "OperationFailed", "Undefined exception: boom", {}},
        {R"({"request":"unfinished"})", true, "Success", "", {}},
    };

    EchoClient client;
    // A single connection serves every case, which makes the final connection count meaningful.
    ASSERT_TRUE(client.connect(server.address()));
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.packet);
        Envelope envelope;
        ASSERT_NO_FATAL_FAILURE(exchange(client, c.packet, envelope));
        EXPECT_EQ(envelope.success(), c.success);
        EXPECT_EQ(envelope.errorType(), c.errorType);
        // A trailing "..." marks a prefix. The last three characters are dropped from both strings
        // before comparing, so parser wording after "JSON parsing error: " is free. A message of
        // just "..." is compared exactly.
        if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0)
            EXPECT_EQ(envelope.message().substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3))
                << envelope.message();
        else
            EXPECT_EQ(envelope.message(), c.message);
        // Every envelope starts with success, errorType and message in that order. return follows
        // only when the case expects it.
        std::vector<std::string> keys = {"success", "errorType", "message"};
        if (c.returned) keys.push_back("return");
        EXPECT_EQ(envelope.keys, keys);
        // The HasMember guard avoids indexing a missing member; a missing return is already
        // reported by the key comparison.
        if (c.returned && envelope.doc.HasMember("return")) {
            EXPECT_EQ(compact(envelope.doc["return"]), *c.returned);
        }
    }
    // Still the same connection after every one of them.
    EXPECT_TRUE(client.roundTrip("still open"));
    // No malformed packet made the client reconnect or left a second connection behind.
    EXPECT_EQ(server.server->connectionCount(), 1u);
}

TEST_F(APIDispatchTest, OnlyAPeerAtExactly127001IsLocal) {
    for (const char* source : {static_cast<const char*>(nullptr), "127.0.0.2"}) {
        SCOPED_TRACE(source ? source : "127.0.0.1");
        EchoClient client;
        ASSERT_TRUE(client.connect(server.address(), source));
        Envelope envelope;
        ASSERT_NO_FATAL_FAILURE(exchange(client, R"({"request":"version"})", envelope));
        // Only the default-source connection should report local as true.
        EXPECT_EQ(envelope.doc["return"]["local"].GetBool(), source == nullptr);
    }
}

TEST_F(APIDispatchTest, ASuccessEnvelopeIsPrettyPrintedWithItsKeysInOrder) {
    EchoClient client;
    ASSERT_TRUE(client.connect(server.address()));
    Envelope envelope;
    ASSERT_NO_FATAL_FAILURE(exchange(client, R"({"request":"quiet"})", envelope));
    // The exact text pins a one-space indent, a newline after each member, and the key order.
    EXPECT_EQ(envelope.text, "{\n \"success\": true,\n \"errorType\": \"Success\",\n \"message\": \"done\"\n}");
}

TEST_F(APIDispatchTest, EchoRequestRepeatsTheRequestOnlyWhenTrueAndOnlyForMappings) {
    struct EchoCase {
        std::string packet;
        std::vector<std::string> keys;
    };
    // The echoed request appears after message and before return. It is present for error answers
    // too, as long as the packet was a mapping, including one with no request key.
    const std::vector<EchoCase> cases = {
        {R"({"request":"version","echoRequest":true,"parameters":{"z":[1,{"y":null}]}})",
         {"success", "errorType", "message", "request", "return"}},
        // Error answers to a mapping echo it too.
        {R"({"request":"nope","echoRequest":true})", {"success", "errorType", "message", "request"}},
        {R"({"request":"readKeys","echoRequest":true})", {"success", "errorType", "message", "request"}},
        {R"({"echoRequest":true})", {"success", "errorType", "message", "request"}},
        // Anything but true reads as false.
        {R"({"request":"version","echoRequest":false})", {"success", "errorType", "message", "return"}},
        {R"({"request":"version","echoRequest":"yes"})", {"success", "errorType", "message", "return"}},
        {R"({"request":"version","echoRequest":1})", {"success", "errorType", "message", "return"}},
        {R"({"request":"version","echoRequest":{"a":true}})", {"success", "errorType", "message", "return"}},
        // Never for packets that are no mapping.
        {R"([{"echoRequest":true}])", {"success", "errorType", "message"}},
        {R"({"echoRequest":true)", {"success", "errorType", "message"}},
    };
    EchoClient client;
    ASSERT_TRUE(client.connect(server.address()));
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(c.packet);
        Envelope envelope;
        ASSERT_NO_FATAL_FAILURE(exchange(client, c.packet, envelope));
        EXPECT_EQ(envelope.keys, c.keys);
        // rapidjson's == compares the values deeply, so the echoed request must match the sent
        // packet member for member, including the nested array and null.
        if (envelope.doc.HasMember("request")) {
            rapidjson::Document sent;
            sent.Parse(c.packet.c_str());
            EXPECT_TRUE(envelope.doc["request"] == sent);
        }
    }
}

TEST_F(APIDispatchTest, OnlySuccessfulAnswersThatAskForItAreCompressed) {
    EchoClient client;
    ASSERT_TRUE(client.connect(server.address()));
    // This 20000-character method name makes the failure envelope, with its echoed request, far
    // larger than the 2,048-byte threshold, so only success can explain a missing compression.
    const std::string longName(20000, 'n');
    struct CompressCase {
        std::string packet;
        bool compressed;
        bool success;
    };
    const std::vector<CompressCase> cases = {
        {R"({"request":"big","compressResponse":true,"parameters":{"size":100000}})", true, true},
        {R"({"request":"big","parameters":{"size":100000}})", false, true},
        {R"({"request":"big","compressResponse":"true","parameters":{"size":100000}})", false, true},
        // Below 2,048 bytes nothing is compressed.
        {R"({"request":"big","compressResponse":true,"parameters":{"size":1500}})", false, true},
        // A large failure, echoed request and all, never is.
        {R"({"request":")" + longName + R"(","compressResponse":true,"echoRequest":true})", false, false},
    };
    for (const CompressCase& c : cases) {
        SCOPED_TRACE(c.packet.substr(0, 80));
        Envelope envelope;
        // Starts opposite to the expected value, so a client that never writes the flag fails the
        // check instead of passing by chance.
        bool compressed = !c.compressed;
        ASSERT_NO_FATAL_FAILURE(exchange(client, c.packet, envelope, &compressed));
        EXPECT_EQ(compressed, c.compressed);
        EXPECT_EQ(envelope.success(), c.success);
    }
}

TEST_F(APIDispatchTest, WaitingHandlersSendHeartbeatsAndNoticeAClientThatSpeaks) {
    EchoClient client;
    ASSERT_TRUE(client.connect(server.address()));
    Envelope envelope;
    int heartbeats = 0;
    ASSERT_NO_FATAL_FAILURE(exchange(client, R"({"request":"wait","parameters":{"beats":3}})", envelope, nullptr,
                                     &heartbeats));
    // One heartbeat for each of the three isAlive() calls, then the success answer.
    EXPECT_EQ(heartbeats, 3);
    EXPECT_TRUE(envelope.success());

    // A client that sends anything while it waits is taken as gone: the
    // wait ends, and what it sent is then served as the next request.
    kz::APISocket& socket = client.socket();
    // The socket is used directly because this exchange is not one request and one answer: a
    // heartbeat, then two answers, come back.
    ASSERT_EQ(socket.send(R"({"request":"wait"})", kz::APISocket::Option()), kz::APISocket::Ok);
    std::string packet;
    ASSERT_EQ(socket.recv(&packet), kz::APISocket::Ok);
    // Receiving a heartbeat proves the handler is already waiting before the client sends
    // anything.
    EXPECT_EQ(packet, kz::tidewheel::kHeartbeatMessage);
    // Sending while the handler waits makes isAlive() report the client as gone.
    ASSERT_EQ(socket.send(tw::test::echoRequest("next"), kz::APISocket::Option()), kz::APISocket::Ok);
    std::string response;
    // The first answer is the interrupted wait. The second is the reply to the packet that
    // interrupted it.
    ASSERT_TRUE(client.receive(&response));
    ASSERT_TRUE(envelope.parse(response));
    EXPECT_EQ(envelope.errorType(), "APIConnectionUnavailable");
    EXPECT_EQ(envelope.message(), "API connection unavailable.");
    ASSERT_TRUE(client.receive(&response));
    EXPECT_EQ(tw::test::echoedText(response), "next");
}

TEST_F(APIDispatchTest, APostResponseCallbackCanEndTheConnectionAfterTheAnswer) {
    // A plain TCP client with native packet framing, so the test can see the server close the
    // socket itself.
    kz::TCPSocket client = tw::test::rawClient(server.address());
    const std::string packet = tw::test::nativePacket(R"({"request":"bye"})");
    ASSERT_TRUE(client.sendAll(packet.data(), packet.size()));
    std::string magic;
    std::string payload;
    ASSERT_TRUE(tw::test::readNativePacket(client, &magic, &payload));
    Envelope envelope;
    ASSERT_TRUE(envelope.parse(payload));
    EXPECT_EQ(envelope.message(), "bye");
    // The close is what postResponse returning true produces on a normal connection.
    EXPECT_TRUE(tw::test::peerClosed(client));
}

TEST_F(APIDispatchTest, ThePreEstablishedConnectionOutlivesAPostResponseCallback) {
    // The accepted end is handed to the server at start, so it serves a connection it did not
    // accept itself.
    tw::test::TcpPair pair = tw::test::tcpPair();
    ServerThread handedOver;
    registerTestMethods(*handedOver.server);
    APIServer::SSLCertParams params;
    params.allowGenerate = true;
    handedOver.start(params, std::move(pair.accepted));
    ASSERT_TRUE(handedOver.waitReady());
    // The second request succeeding proves the post-response callback of "bye" left this
    // connection open.
    for (const std::string& request : {std::string(R"({"request":"bye"})"), tw::test::echoRequest("after")}) {
        const std::string packet = tw::test::nativePacket(request);
        ASSERT_TRUE(pair.connected.sendAll(packet.data(), packet.size()));
        std::string magic;
        std::string payload;
        ASSERT_TRUE(tw::test::readNativePacket(pair.connected, &magic, &payload));
        Envelope envelope;
        ASSERT_TRUE(envelope.parse(payload));
        EXPECT_TRUE(envelope.success());
    }
    pair.connected.close();
    // Closing the client end is what lets the handed-over server finish.
    EXPECT_TRUE(handedOver.waitFinished());
    EXPECT_TRUE(handedOver.stop());
}

// An answer longer than one frame leaves as one fragmented message: a text
// first frame, continuation frames, FIN on the last, each within the
// limit. Heartbeats are pongs.
TEST_F(APIDispatchTest, WebSocketAnswersBeyondOneFrameAreFragmentedAndHeartbeatsArePongs) {
    // 131072 bytes is the per-frame payload ceiling passed to the frame reader.
    constexpr uint64_t kFrameLimit = 131072;
    kz::TCPSocket client = tw::test::rawClient(server.address());
    ASSERT_TRUE(tw::test::upgradeToWebsocket(client));
    // With the envelope's overhead, 100000 fits one frame, 131072 just exceeds it and needs two
    // frames, and 1000000 needs eight.
    for (const unsigned long size : {100000ul, 131072ul, 1000000ul}) {
        SCOPED_TRACE(size);
        const std::string request =
            R"({"request":"big","echoRequest":true,"parameters":{"size":)" + std::to_string(size) + "}}";
        ASSERT_TRUE(tw::test::sendClientFrame(client, 1, request));
        tw::test::ServerMessage message;
        ASSERT_TRUE(tw::test::readServerMessage(client, &message, kFrameLimit));
        const auto& frames = message.frames;
        // Ceiling division. For example, a payload of 131200 bytes gives (131200 + 131071) /
        // 131072 = 2 frames.
        EXPECT_EQ(frames.size(), (message.payload.size() + kFrameLimit - 1) / kFrameLimit);
        for (size_t i = 0; i < frames.size(); ++i) {
            const bool last = i + 1 == frames.size();
            // The first header byte sets FIN (0x80) only on the last frame and opcode text (0x01)
            // only on the first. A single-frame answer is therefore 0x81, and middle frames are
            // 0x00.
            EXPECT_EQ(frames[i].first, (last ? 0x80 : 0x00) | (i == 0 ? 0x01 : 0x00)) << i;
            // No frame may be empty, so the split never emits a zero-length continuation.
            EXPECT_GE(frames[i].length, 1u) << i;
        }
        Envelope envelope;
        ASSERT_TRUE(envelope.parse(message.payload)) << message.payload.substr(0, 200);
        EXPECT_TRUE(envelope.success()) << envelope.message();
        EXPECT_TRUE(envelope.doc.HasMember("request"));
        ASSERT_TRUE(envelope.doc.HasMember("return"));
        // The whole return string arrived intact across the fragments.
        EXPECT_EQ(envelope.doc["return"].GetStringLength(), size);
    }

    // Over WebSocket, each of the two heartbeats must arrive as a pong frame (opcode 0xA) carrying
    // the heartbeat text, before the answer frame.
    ASSERT_TRUE(tw::test::sendClientFrame(client, 1, R"({"request":"wait","parameters":{"beats":2}})"));
    for (int i = 0; i < 2; ++i) {
        uint8_t opcode = 0;
        std::string beat;
        ASSERT_TRUE(tw::test::readServerFrame(client, &opcode, &beat));
        EXPECT_EQ(opcode, 0xA);
        EXPECT_EQ(beat, kz::tidewheel::kHeartbeatMessage);
    }
    uint8_t opcode = 0;
    std::string answer;
    ASSERT_TRUE(tw::test::readServerFrame(client, &opcode, &answer));
    Envelope envelope;
    ASSERT_TRUE(envelope.parse(answer));
    EXPECT_TRUE(envelope.success());
}

// What a browser's library does with the same server: answers of any size
// arrive whole, an empty keep-alive ping is answered, and a request sent in
// fragments (ended by an empty frame) is served.
const char kBrowserScript[] = R"PY(
import asyncio
import json
import sys

import websockets


async def main():
    uri = "ws://127.0.0.1:%s/" % sys.argv[1]
    async with websockets.connect(uri, origin="http://localhost", ping_interval=None, max_size=None,
                                  open_timeout=10, close_timeout=10) as ws:
        for size in (300000, 131072, 10):
            await ws.send(json.dumps({"request": "big", "parameters": {"size": size}}))
            answer = json.loads(await asyncio.wait_for(ws.recv(), 20))
            text = answer["return"]
            print("big", size, answer["success"], len(text), text == ("ba" * size)[:size])
        pong = await ws.ping(b"")
        await asyncio.wait_for(pong, 10)
        print("empty pong")
        await ws.send(['{"request": "echoText", ', '"parameters": {"text": "in parts"}}'])
        print("parts", json.loads(await asyncio.wait_for(ws.recv(), 10))["return"])


asyncio.run(main())
)PY";

// Runs the Python script above against the fixture's server, passing the port as its only
// argument. Any exception makes the exit code nonzero.
TEST_F(APIDispatchTest, ABrowserClientGetsLargeAnswersWholeAndPongsForEmptyPings) {
    tw::test::TempDir dir;
    const auto script = dir.write("browser.py", kBrowserScript);
    std::string output;
    const int code = tw::test::runShell(std::string(tw::test::systemPython()) + " " + script.string() + " " +
                                            std::to_string(server.address().port()),
                                        &output);
    EXPECT_EQ(code, 0) << output;
    // Each size returns success with the full alternating string. 131072 sits exactly on the frame
    // limit and 10 fits trivially.
    EXPECT_EQ(output, "big 300000 True 300000 True\n"
                      "big 131072 True 131072 True\n"
                      "big 10 True 10 True\n"
                      "empty pong\n"
                      "parts in parts\n");
}

TEST_F(APIDispatchTest, HooksSurroundEachHandlerButNotOneThatThrew) {
    // A second server, for hooks of its own.
    ServerThread hooked;
    registerTestMethods(*hooked.server);
    // Hooks run on the server's thread, so the list is guarded.
    std::mutex mutex;
    std::vector<std::string> events;
    // The setup hook runs before a found handler. "version" keeps its message "from setup", while
    // "refuse" overwrites it with its own.
    hooked.server->registerOnOutputSetup([&](const In&, Out& out) {
        out.message = "from setup";
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("setup");
    });
    hooked.server->registerOnCommandComplete(
        [&](const std::string& method, bool success, const q7::JsonNode& request, const Out& out) {
            std::lock_guard<std::mutex> lock(mutex);
            // Records the method, result, final message and the request's method name, which is
            // enough to show which handler each completion belongs to.
            events.push_back("complete " + method + (success ? " true " : " false ") + out.message + " " +
                             request["request"].text());
        });
    APIServer::SSLCertParams params;
    params.allowGenerate = true;
    hooked.start(params);
    ASSERT_TRUE(hooked.waitReady());
    EchoClient client;
    ASSERT_TRUE(client.connect(hooked.address()));
    for (const char* packet : {R"({"request":"version"})", R"({"request":"refuse"})", R"({"request":"throwStd"})",
                               R"({"request":"nope"})"}) {
        Envelope envelope;
        ASSERT_NO_FATAL_FAILURE(exchange(client, packet, envelope));
    }
    // Stopping first means no hook can run while the list is read.
    EXPECT_TRUE(hooked.stop());
    // "throwStd" gets a setup but no completion, and the unknown "nope" gets neither, so five
    // events come from four packets.
    const std::vector<std::string> expected = {
        "setup", "complete version true from setup version", "setup", "complete refuse false refused here refuse",
        "setup"};
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, expected);
}

class APIDispatchRegistryTest : public ::testing::Test {
protected:
    // This suite needs only the security context, since no server is started here.
    static void SetUpTestSuite() { APISecurityContext::init(APISecurityContext::kTLS1_2); }
    static void TearDownTestSuite() { APISecurityContext::term(); }
};

TEST_F(APIDispatchRegistryTest, RegistrationRefusesEmptyHandlersAndKeepsTheFirst) {
    // Constructed but never started; only its registry is used.
    APIServer server(15, "TW", "TZ", false);
    // An empty handler is refused and does not take the name.
    EXPECT_FALSE(server.registerAPICommand("a", APIServer::CommandHandler()));
    EXPECT_TRUE(server.registerAPICommand("a", [](const In&, Out&, const IsAlive&) { return true; }));
    // A second handler for a taken name is refused, and the first one stays.
    EXPECT_FALSE(server.registerAPICommand("a", [](const In&, Out&, const IsAlive&) { return false; }));
    // Names are case-sensitive, so "A" is a distinct method.
    EXPECT_TRUE(server.registerAPICommand("A", [](const In&, Out&, const IsAlive&) { return true; }));
    // The expected order puts "A" before "a", which is also their byte order.
    EXPECT_EQ(server.apiCommandNames(), (std::vector<std::string>{"A", "a"}));
}

TEST_F(APIDispatchRegistryTest, ErrorTypesHaveTheirAPINamesAndUnknownValuesNone) {
    const std::vector<std::string> names = {
        "Success", "FileSystemError", "FileSystemOperationNotSupported", "InvalidParameter",
        "InvalidParameterFormat", "RequestNotFound", "APIConnectionUnavailable", "APIMethodNotFound",
        "APIMethodDeprecated", "ResourceUnavailable", "OperationFailed", "ProtocolError", "InvalidCredentials",
        "NotAuthenticated", "InsufficientPermissions", "ManifestNotFound", "DestinationNotFound",
        "ConnectionNotFound", "TransferNotFound", "SharedTokenNotFound", "SharedTokenExpired"};
    // Enum values 0 to 20 map in order to these 21 API names.
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(kz::errorTypeToString(static_cast<kz::ErrorType>(i)), names[i]);
    // Values just past the end, and negative ones, give an empty string instead of a name.
    EXPECT_EQ(kz::errorTypeToString(static_cast<kz::ErrorType>(21)), "");
    EXPECT_EQ(kz::errorTypeToString(static_cast<kz::ErrorType>(-1)), "");
}

} // namespace
