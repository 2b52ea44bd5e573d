// What a client can send the API dispatcher. A served API server with a few
// methods that read typed parameters gets the input over a loopback TCP
// connection: an even first byte sends the rest as one plain packet (so
// that most inputs reach the JSON and method layers), an odd one sends the
// rest as the raw byte stream (framing included). The client then half
// closes and reads every answer: each must be one JSON mapping that starts
// with "success", "errorType" and "message", and the server must survive.
#include "apiclient/apiprotocol.h"
#include "arch/Alarm.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/NetAddress.h"
#include "arch/Socket.h"
#include "server/api/apiserver.h"
#include "server/apitransport/apisecuritycontext.h"

#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using In = kz::APIServer::CommandHandlerInputParams;
using Out = kz::APIServer::CommandHandlerOutputParams;
using IsAlive = kz::APIServer::IsAliveFn;

kz::APIServer* startServer() {
    signal(SIGPIPE, SIG_IGN);
    q7::Debug::Settings quiet;
    quiet.channelMask = 0;
    quiet.outputFile = nullptr;
    q7::Debug::configure(quiet);
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    kz::initAlarm();

    auto* server = new kz::APIServer(15, "TW", "TZ", false);
    server->setMaxPayload(1 << 20);
    server->registerAPICommand("read", [](const In& in, Out& out, const IsAlive&) {
        std::string text;
        unsigned short port = 0;
        unsigned long size = 0;
        double ratio = 0;
        std::vector<std::string> names;
        std::map<std::string, std::string> userData;
        in.parameters->requiredValue("text", text, q7::JsonNode::Bounds<std::string>(true));
        in.parameters->value("port", port, q7::JsonNode::Bounds<unsigned short>(1, 60000));
        in.parameters->value("size", size);
        in.parameters->value("ratio", ratio, q7::JsonNode::Bounds<double>(0, 1));
        in.parameters->value("names", names);
        in.parameters->value("userData", userData);
        out.result.StartObject();
        out.result.Key("text");
        out.result.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        out.result.Key("names");
        out.result.Uint64(names.size() + userData.size());
        out.result.EndObject();
        return true;
    });
    server->registerAPICommand("fail", [](const In&, Out& out, const IsAlive&) {
        out.message = "failed";
        out.errorType = kz::OperationFailed;
        return false;
    });
    server->registerAPICommand("beat", [](const In&, Out&, const IsAlive& isAlive) { return isAlive() || true; });
    server->registerDeprecatedAPICommands({"old"});

    kz::APIServer::SSLCertParams params;
    params.allowGenerate = true;
    static std::atomic<bool> ready{false};
    server->registerOnRunHandler([] { ready = true; });
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    const kz::NetAddress listen(ntohl(loopback.s_addr), 0, kz::NetAddress::kHostOrder);
    std::thread([server, params, listen] { server->run(params, listen, kz::TCPSocket(), {}); }).detach();
    while (!ready.load()) usleep(1000);
    return server;
}

// Checks one answer packet; aborts on anything but a well-formed envelope.
void checkEnvelope(const std::string& payload) {
    if (payload == kz::tidewheel::kHeartbeatMessage) return;
    rapidjson::Document doc;
    doc.Parse(payload.c_str(), payload.size());
    if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() < 3) std::abort();
    auto it = doc.MemberBegin();
    if (std::string(it->name.GetString()) != "success" || !it->value.IsBool()) std::abort();
    ++it;
    if (std::string(it->name.GetString()) != "errorType" || !it->value.IsString()) std::abort();
    ++it;
    if (std::string(it->name.GetString()) != "message" || !it->value.IsString()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kz::APIServer* server = startServer();
    if (size == 0 || size > 200000) return 0;

    std::string stream;
    if (data[0] % 2 == 0) {
        char header[11];
        snprintf(header, sizeof header, "TW%8.8zx", size - 1);
        stream.assign(header, 10);
    }
    stream.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    kz::TCPSocket client;
    if (!client.create() || !client.connect(server->controlAddress())) std::abort();
    if (!stream.empty() && !client.sendAll(stream.data(), stream.size())) return 0;
    client.shutdown(kz::TCPSocket::kShutdownSend);

    if (data[0] % 2 != 0) {
        // A raw stream may have switched to WebSocket: only drain it.
        char buffer[4096];
        while (client.recv(buffer, sizeof buffer) > 0) {
        }
        return 0;
    }
    // Answers come as native packets; the peer then ends the connection.
    for (;;) {
        char header[10];
        if (!client.recvAll(header, sizeof header)) break;
        if (header[0] != 'T' || (header[1] != 'W' && header[1] != 'Z')) std::abort();
        const unsigned long length = std::stoul(std::string(header + 2, 8), nullptr, 16);
        std::string payload(length, '\0');
        if (length && !client.recvAll(payload.data(), length)) std::abort();
        // Compressed answers are the transport's to check.
        if (header[1] == 'W') checkEnvelope(payload);
    }
    return 0;
}
