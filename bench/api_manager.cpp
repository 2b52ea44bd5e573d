// The API manager's "echo" over loopback, with real logins: round trips per
// second and the 50th and 99th percentile of one round trip, over plain TCP,
// TLS and WebSocket, with 1 and 16 connections; against a raw TCP
// ping-pong of the same bytes (the request's packet out, the answer's
// packet back) between the same kind of threads. Prints "name: value unit".
//
// Runs in a private copy of /etc (needs root) where it makes the account
// its clients log in as.
#include "bench/support/ApiBenchClient.h"
#include "bench/support/BenchSupport.h"
#include "arch/Alarm.h"
#include "arch/Debug.h"
#include "arch/Thread.h"
#include "server/api/apimanager.h"
#include "server/users/user.h"
#include "tests/support/EtcSandbox.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using tw::bench::Clock;
using tw::bench::Exchange;
using tw::bench::Figures;
using tw::bench::print;
using tw::bench::ipAddress;
using tw::bench::secondsSince;

const char kUser[] = "twbenchecho";
const char kPassword[] = "bench-Echo-pw1";
// Each run lasts this long; long enough for a stable 99th percentile at a
// few thousand round trips per second.
constexpr double kRunSeconds = 2.0;

const std::string kEchoRequest = R"({"request":"echo","apiVersion":42,"parameters":{"text":"ping 0123456789"}})";

bool logIn(const Exchange& exchange) { return tw::bench::logIn(exchange, kUser, kPassword); }

Figures measure(int connections, const std::function<Exchange()>& open, const std::string& request,
                const std::string& mustContain) {
    return tw::bench::measureRoundTrips(connections, open, request, mustContain, kRunSeconds);
}

// The baseline: a thread per connection that reads the request's bytes and
// writes the answer's bytes, framed as the API frames them.
class PingPongServer {
public:
    PingPongServer(size_t requestBytes, size_t answerBytes) : mRequestBytes(requestBytes), mAnswer(answerBytes, 'x') {
        mListener.create();
        mListener.listen(ipAddress("127.0.0.1", 0));
        mListener.boundAddress(&mAddress);
        mThread = std::thread([this] { acceptLoop(); });
    }
    ~PingPongServer() {
        mStop = true;
        // Wakes the accept with one last connection.
        tw::bench::connectTcp(mAddress);
        mThread.join();
        for (auto& thread : mServing) thread.join();
    }
    const kz::NetAddress& address() const { return mAddress; }

private:
    void acceptLoop() {
        while (!mStop.load()) {
            kz::NetAddress peer;
            kz::TCPSocket connection = mListener.accept(&peer);
            if (!connection.isValid() || mStop.load()) break;
            mServing.emplace_back([this, socket = std::move(connection)]() mutable {
                std::string request(mRequestBytes, '\0');
                while (socket.recvAll(request.data(), request.size()) &&
                       socket.sendAll(mAnswer.data(), mAnswer.size())) {
                }
            });
        }
    }

    const size_t mRequestBytes;
    const std::string mAnswer;
    kz::TCPSocket mListener;
    kz::NetAddress mAddress;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::vector<std::thread> mServing;
};

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const std::string reason = tw::test::EtcSandbox::setUp();
    if (!reason.empty()) {
        fprintf(stderr, "api_manager: %s\n", reason.c_str());
        return 1;
    }
    tw::test::EtcSandbox::addUser(kUser, kPassword);
    q7::Debug::Settings quiet;
    quiet.channelMask = 0;
    quiet.outputFile = nullptr;
    q7::Debug::configure(quiet);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    kz::initUser("", {}, {});
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    kz::initAlarm();

    auto manager = std::make_unique<kz::APIManager>(kz::APIManager::EncryptionAvailable, 1);
    kz::TCPSocket listener;
    kz::NetAddress address;
    if (!listener.create() || !listener.listen(ipAddress("127.0.0.1", 0)) || !listener.boundAddress(&address)) {
        fprintf(stderr, "api_manager: cannot listen\n");
        return 1;
    }
    kz::APIServer::SSLCertParams params;
    params.allowGenerate = true;
    std::thread runner([&] {
        static_cast<kz::APIServer&>(*manager).run(params, std::move(listener), kz::TCPSocket(), {});
    });

    const auto nativeClient = [&](bool tls) {
        return [&, tls]() -> Exchange {
            auto client = std::make_shared<tw::bench::Client>();
            if (!client->connect(address, tls, true)) return Exchange();
            Exchange exchange = [client](const std::string& request, std::string* answer) {
                return client->exchange(request, answer);
            };
            return logIn(exchange) ? exchange : Exchange();
        };
    };
    const auto websocketClient = [&]() -> Exchange {
        auto client = std::make_shared<tw::bench::WebSocketClient>();
        if (!client->connect(address, "http://localhost", true)) return Exchange();
        Exchange exchange = [client](const std::string& request, std::string* answer) {
            return client->exchange(request, answer);
        };
        return logIn(exchange) ? exchange : Exchange();
    };

    // The sizes of one echo exchange as the native protocol frames it: a
    // 10-byte header and the JSON text.
    std::string sampleAnswer;
    {
        const Exchange exchange = nativeClient(false)();
        if (!exchange || !exchange(kEchoRequest, &sampleAnswer) ||
            sampleAnswer.find("\"success\": true") == std::string::npos) {
            fprintf(stderr, "api_manager: echo failed: %s\n", sampleAnswer.c_str());
            manager->shutdown();
            runner.join();
            return 1;
        }
    }
    const size_t requestBytes = 10 + kEchoRequest.size();
    const size_t answerBytes = 10 + sampleAnswer.size();
    printf("echo_request_size: %zu bytes\n", requestBytes);
    printf("echo_answer_size: %zu bytes\n", answerBytes);

    for (const int connections : {1, 16}) {
        const std::string suffix = "_" + std::to_string(connections) + "c";
        print("echo_plain" + suffix, measure(connections, nativeClient(false), kEchoRequest, "\"success\": true"));
        print("echo_tls" + suffix, measure(connections, nativeClient(true), kEchoRequest, "\"success\": true"));
        print("echo_websocket" + suffix, measure(connections, websocketClient, kEchoRequest, "\"success\": true"));
    }

    manager->shutdown();
    runner.join();
    manager->waitForTermination(20000);

    {
        PingPongServer pingPong(requestBytes, answerBytes);
        const std::string request(requestBytes, 'r');
        const auto rawClient = [&]() -> Exchange {
            auto socket = std::make_shared<kz::TCPSocket>(tw::bench::connectTcp(pingPong.address(), nullptr, true));
            if (!socket->isValid()) return Exchange();
            return [socket, answerBytes](const std::string& bytes, std::string* answer) {
                answer->assign(answerBytes, '\0');
                return socket->sendAll(bytes.data(), bytes.size()) &&
                       socket->recvAll(answer->data(), answer->size());
            };
        };
        for (const int connections : {1, 16})
            print("raw_tcp_pingpong_" + std::to_string(connections) + "c",
                  measure(connections, rawClient, request, "x"));
    }

    manager.reset();
    kz::APISecurityContext::term();
    return 0;
}
