// A kz::APIServer running on a thread of the test with one method,
// "echoText", that answers its "text" parameter back; small clients of it:
// native packets over plain TCP, a TLS client made of a client-side
// kz::APISocket, and raw sockets for the states a hostile client leaves.
#pragma once

#include "server/api/apiserver.h"

#include "apiclient/apiprotocol.h"
#include "arch/Alarm.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

// The base of a suite that serves the API in process: a peer that goes
// away must not kill the test with SIGPIPE, and the TLS context and the
// alarm thread are process-wide, set up once.
class ApiServingSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
        kz::initAlarm();
    }
    static void TearDownTestSuite() { kz::APISecurityContext::term(); }
};

inline std::string hex8(uint64_t value) {
    char text[16];
    snprintf(text, sizeof text, "%8.8llx", static_cast<unsigned long long>(value));
    return text;
}

inline std::string nativePacket(const std::string& payload) {
    return "TW" + hex8(payload.size()) + payload;
}

// Reads one native packet; false on a short read or a bad header.
inline bool readNativePacket(const kz::TCPSocket& socket, std::string* magic, std::string* payload) {
    char header[10];
    if (!socket.recvAll(header, sizeof header)) return false;
    *magic = std::string(header, 2);
    const unsigned long length = std::stoul(std::string(header + 2, 8), nullptr, 16);
    payload->assign(length, '\0');
    return length == 0 || socket.recvAll(payload->data(), length);
}

// Upgrades a raw connection to WebSocket and reads the reply's head.
inline bool upgradeToWebsocket(const kz::TCPSocket& socket, const std::string& origin = "http://example.com") {
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: " +
                                origin +
                                "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!socket.sendAll(upgrade.data(), upgrade.size())) return false;
    std::string reply;
    while (reply.find("\r\n\r\n") == std::string::npos) {
        char byte;
        if (socket.recv(&byte, 1) != 1) return false;
        reply += byte;
    }
    return reply.compare(0, 12, "HTTP/1.1 101") == 0;
}

// A plain client from 127.0.0.1 (or TLS from another loopback source).
inline kz::TCPSocket rawClient(const kz::NetAddress& server, const char* source = nullptr) {
    kz::TCPSocket socket = connectFrom(source, server);
    socket.setRecvTimeout(20000);
    return socket;
}

// True when the peer closed the socket (EOF or reset) within the time.
inline bool peerClosed(const kz::TCPSocket& socket, int timeoutMs = 10000) {
    if (!(socket.poll(kz::Socket::kPollRead, timeoutMs) & (kz::Socket::kPollReadable | kz::Socket::kPollError)))
        return false;
    char byte;
    return socket.recv(&byte, 1) <= 0;
}

// The request of the test method "echoText".
inline std::string echoRequest(const std::string& text, bool compress = false) {
    q7::json::Writer writer;
    writer.StartObject();
    writer.Key("request");
    writer.String("echoText");
    if (compress) {
        writer.Key("compressResponse");
        writer.Bool(true);
    }
    writer.Key("parameters");
    writer.StartObject();
    writer.Key("text");
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    writer.EndObject();
    writer.EndObject();
    return writer.string();
}

// The "return" text of a successful "echoText" answer; empty otherwise.
inline std::string echoedText(const std::string& response) {
    q7::JsonReader reader(false);
    if (!reader.loadString(response, q7::JsonReader::Silent)) return std::string();
    const q7::JsonNode& root = reader.document();
    if (!root["success"].boolValue() || root["return"].scalarTag() != q7::JsonNode::String) return std::string();
    return root["return"].text();
}

// A native-protocol client on a kz::APISocket: plain from 127.0.0.1, TLS
// when the source is another loopback address.
class EchoClient {
public:
    bool connect(const kz::NetAddress& server, const char* source = nullptr) {
        mContext = kz::APISecurityContext::create(kz::APISecurityContext::kClient);
        kz::TCPSocket socket = connectFrom(source, server);
        socket.setRecvTimeout(20000);
        mSocket.setMaxPayload(kz::APISocket::kUnlimitedPayload);
        if (!mSocket.setConnection(std::move(socket), mContext, source != nullptr)) return false;
        return mSocket.establish("TW", "TZ", kz::APISocket::NoVerify);
    }
    // Asks "echoText" for the payload and checks that it came back.
    bool roundTrip(const std::string& payload, bool compress = false, bool* cameCompressed = nullptr) {
        std::string response;
        if (!exchange(echoRequest(payload, compress), &response, cameCompressed)) return false;
        return echoedText(response) == payload;
    }
    // Sends one packet as it is and reads the answer, skipping heartbeats
    // (counted in heartbeats when given).
    bool exchange(const std::string& packet, std::string* response, bool* cameCompressed = nullptr,
                  int* heartbeats = nullptr) {
        if (mSocket.send(packet, kz::APISocket::Option()) != kz::APISocket::Ok) return false;
        return receive(response, cameCompressed, heartbeats);
    }
    bool receive(std::string* response, bool* cameCompressed = nullptr, int* heartbeats = nullptr) {
        for (;;) {
            kz::APISocket::Option got;
            if (mSocket.recv(response, &got) != kz::APISocket::Ok) return false;
            if (*response == kz::tidewheel::kHeartbeatMessage) {
                if (heartbeats) ++*heartbeats;
                continue;
            }
            if (cameCompressed) *cameCompressed = got.compress;
            return true;
        }
    }
    kz::APISocket& socket() { return mSocket; }
    void close() { mSocket.closeConnection(); }

private:
    boost::intrusive_ptr<kz::APISecurityContext> mContext;
    kz::APISocket mSocket;
};

// Runs the server on its own thread; the on-run hook says when it is ready.
class ServerThread {
public:
    ServerThread(bool forceSecure = false) : server(std::make_unique<kz::APIServer>(15, "TW", "TZ", forceSecure)) {
        server->registerOnRunHandler([this] { mReady = true; });
        server->registerAPICommand("echoText", [](const kz::APIServer::CommandHandlerInputParams& in,
                                                  kz::APIServer::CommandHandlerOutputParams& out,
                                                  const kz::APIServer::IsAliveFn&) {
            std::string text;
            in.parameters->requiredValue("text", text);
            out.result.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
            return true;
        });
    }
    ~ServerThread() {
        if (mThread.joinable()) stop();
    }

    void start(const kz::APIServer::SSLCertParams& params, kz::TCPSocket preEstablished = kz::TCPSocket(),
               std::vector<kz::APIServer::ActiveClient> clients = {},
               kz::NetAddress listen = loopbackAddress("127.0.0.1", 0)) {
        mThread = std::thread([this, params, listen, clients, socket = std::move(preEstablished)]() mutable {
            mResult = server->run(params, listen, std::move(socket), clients);
            mFinished = true;
        });
    }
    // Ready, or false when run returned first.
    bool waitReady() {
        waitFor([this] { return mReady.load() || mFinished.load(); }, 30000);
        return mReady.load();
    }
    bool waitFinished(int timeoutMs = 10000) {
        return waitFor([this] { return mFinished.load(); }, timeoutMs);
    }
    // The result of run once it returned.
    bool join() {
        if (mThread.joinable()) mThread.join();
        return mResult;
    }
    // Shuts down, joins run and waits for the connection threads.
    bool stop(unsigned waitMs = 20000) {
        server->shutdown();
        join();
        return server->waitForTermination(waitMs);
    }
    kz::NetAddress address() const { return server->controlAddress(); }

    std::unique_ptr<kz::APIServer> server;

private:
    std::thread mThread;
    std::atomic<bool> mReady{false};
    std::atomic<bool> mFinished{false};
    bool mResult = false;
};

// Threads of this process named "api conn".
inline int apiConnThreads() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "api conn") ++count;
    }
    closedir(dir);
    return count;
}

inline size_t countContaining(const DebugCapture& capture, const std::string& text) {
    size_t count = 0;
    for (const auto& line : capture.texts())
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

inline bool hasLine(const DebugCapture& capture, q7::Debug::Channel channel, const std::string& text) {
    for (const auto& entry : capture.entries())
        if (entry.channel == channel && entry.text.find(text) != std::string::npos) return true;
    return false;
}

} // namespace tw::test
