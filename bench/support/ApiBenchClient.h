// Clients of the API server for the API benchmarks: native packets over a
// kz::APISocket (plain TCP from 127.0.0.1, TLS from 127.0.0.2, which the
// server treats as a remote peer) and WebSocket text frames over plain TCP;
// and the percentiles of a set of round-trip times. Header-only, so that
// each benchmark links only the libraries its own includes name.
#pragma once

#include "apiclient/apiprotocol.h"
#include "bench/support/BenchSupport.h"
#include "arch/NetAddress.h"
#include "arch/Socket.h"
#include "server/apitransport/apisecuritycontext.h"
#include "server/apitransport/apisocket.h"
#include "tests/support/ApiTransportTestSupport.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::bench {

inline kz::NetAddress ipAddress(const char* ip, uint16_t port) {
    in_addr address{};
    inet_pton(AF_INET, ip, &address);
    return kz::NetAddress(ntohl(address.s_addr), port, kz::NetAddress::kHostOrder);
}

// A TCP connection to server, bound first to source when one is given,
// with Nagle's algorithm off when asked; closed (invalid) on failure.
inline kz::TCPSocket connectTcp(const kz::NetAddress& server, const char* source = nullptr, bool noDelay = false) {
    kz::TCPSocket tcp;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tcp;
    if (source) {
        const kz::NetAddress from = ipAddress(source, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from.sockAddr()), sizeof(sockaddr_in)) != 0) {
            ::close(fd);
            return tcp;
        }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server.sockAddr()), sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return tcp;
    }
    if (noDelay)
        tcp.setTcpSocket(fd);
    else
        tcp.create(fd);
    return tcp;
}

// A native-protocol client: plain from 127.0.0.1, TLS from 127.0.0.2.
struct Client {
    boost::intrusive_ptr<kz::APISecurityContext> context =
        kz::APISecurityContext::create(kz::APISecurityContext::kClient);
    kz::APISocket socket;

    bool connect(const kz::NetAddress& server, bool tls, bool noDelay = false) {
        kz::TCPSocket tcp = connectTcp(server, tls ? "127.0.0.2" : nullptr, noDelay);
        socket.setMaxPayload(kz::APISocket::kUnlimitedPayload);
        return socket.setConnection(std::move(tcp), context, tls) &&
               socket.establish("TW", "TZ", kz::APISocket::NoVerify);
    }
    // One request and its answer; heartbeats are skipped.
    bool exchange(const std::string& request, std::string* response) {
        if (socket.send(request, kz::APISocket::Option()) != kz::APISocket::Ok) return false;
        do {
            if (socket.recv(response, nullptr) != kz::APISocket::Ok) return false;
        } while (*response == kz::tidewheel::kHeartbeatMessage);
        return true;
    }
};

// A WebSocket client over plain TCP from 127.0.0.1: masked text frames out,
// unmasked frames back.
struct WebSocketClient {
    kz::TCPSocket socket;

    bool connect(const kz::NetAddress& server, const std::string& origin, bool noDelay = false) {
        socket = connectTcp(server, nullptr, noDelay);
        if (!socket.isValid()) return false;
        const std::string upgrade =
            "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: " + origin +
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
    // Answers longer than one frame arrive as fragmented messages.
    bool exchange(const std::string& request, std::string* response) {
        if (!tw::test::sendClientFrame(socket, 0x1, request)) return false;
        tw::test::ServerMessage message;
        do {
            if (!tw::test::readServerMessage(socket, &message)) return false;
        } while (message.payload == kz::tidewheel::kHeartbeatMessage);
        response->swap(message.payload);
        return true;
    }
};

// The value below which the given share of the samples lie (nearest rank).
inline double percentile(std::vector<double> samples, double share) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(share * samples.size() + 0.5);
    rank = std::clamp<size_t>(rank, 1, samples.size());
    return samples[rank - 1];
}


// One logged-in connection of some kind: exchange sends one request and
// reads its answer.
using Exchange = std::function<bool(const std::string&, std::string*)>;

// Logs the connection in and waits for the login's outcome.
inline bool logIn(const Exchange& exchange, const std::string& user, const std::string& password) {
    std::string answer;
    if (!exchange(R"({"request":"authAsync","parameters":{"userName":")" + user + R"(","password":")" + password +
                      "\"}}",
                  &answer))
        return false;
    const size_t at = answer.find("\"requestId\":");
    if (at == std::string::npos) return false;
    const unsigned long id = std::stoul(answer.substr(at + 12));
    if (!exchange(R"({"request":"getRequestResult","parameters":{"requestId":)" + std::to_string(id) + "}}",
                  &answer))
        return false;
    return answer.find("\"success\": true") != std::string::npos;
}

struct Figures {
    double perSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    bool ok = true;
};

// connections threads, each with its own connection made by open, send
// request for runSeconds and time each round trip; every answer must
// contain mustContain.
inline Figures measureRoundTrips(int connections, const std::function<Exchange()>& open, const std::string& request,
                                 const std::string& mustContain, double runSeconds) {
    std::vector<std::vector<double>> samples(connections);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            const Exchange exchange = open();
            ++ready;
            if (!exchange) {
                failed = true;
                return;
            }
            while (!go.load()) std::this_thread::yield();
            std::string answer;
            while (!stop.load()) {
                const auto start = Clock::now();
                if (!exchange(request, &answer) || answer.find(mustContain) == std::string::npos) {
                    failed = true;
                    return;
                }
                samples[i].push_back(secondsSince(start) * 1e6);
            }
        });
    }
    while (ready.load() != connections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(runSeconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    const double seconds = secondsSince(start);
    std::vector<double> all;
    for (const auto& own : samples) all.insert(all.end(), own.begin(), own.end());
    Figures figures;
    figures.ok = !failed.load();
    figures.perSecond = all.size() / seconds;
    figures.p50Us = percentile(all, 0.50);
    figures.p99Us = percentile(all, 0.99);
    return figures;
}

inline void print(const std::string& name, const Figures& figures) {
    if (!figures.ok) std::fprintf(stderr, "%s: a connection failed\n", name.c_str());
    std::printf("%s_round_trips: %.0f round trips/s\n", name.c_str(), figures.perSecond);
    std::printf("%s_p50: %.1f us\n", name.c_str(), figures.p50Us);
    std::printf("%s_p99: %.1f us\n", name.c_str(), figures.p99Us);
}

} // namespace tw::bench
