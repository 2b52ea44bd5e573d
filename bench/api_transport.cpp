// The API server's echo over loopback: requests per second and the mean
// time of one request, plain and TLS, 1, 8 and 64 clients, 200 B and 64 KiB;
// TLS handshakes per second; resident memory, threads and descriptors per
// idle connection at 1,000 connections. Prints "name: value unit".
#include "bench/support/ApiBenchClient.h"
#include "bench/support/BenchSupport.h"
#include "arch/Alarm.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "server/api/apiserver.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kz::APISecurityContext;
using kz::APISocket;
using tw::bench::Clock;
using tw::bench::secondsSince;

using tw::bench::ipAddress;

// A client of the echo: plain from 127.0.0.1, TLS from 127.0.0.2.
struct Client : tw::bench::Client {
    // One "echoText" request carrying the text; its answer carries it back.
    bool roundTrip(const std::string& text) {
        const std::string request = R"({"request":"echoText","parameters":{"text":")" + text + R"("}})";
        std::string echo;
        return exchange(request, &echo) && echo.size() > text.size() &&
               echo.find("\"success\": true") != std::string::npos;
    }
};

// Returns the number after the first line of /proc/self/status that starts with key. For example,
// "VmRSS:    51200 kB" gives 51200, because stol skips the leading blanks and stops at " kB".
// Returns -1 when no line matches or the file can't be read.
long statusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// Counts the names that don't begin with a dot, which leaves out "." and "..". Returns -1 when the
// directory can't be opened. The descriptor opendir holds is listed in /proc/self/fd at both
// readings, so it cancels out of the differences taken below.
int countEntries(const char* path) {
    int count = 0;
    DIR* dir = opendir(path);
    if (!dir) return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// Each client thread keeps one request in flight on its own connection until stop is set. A client
// that fails to connect or gets a bad answer just quits, and the requests it finished still count.
void echoRun(const kz::NetAddress& address, bool tls, int clients, size_t size) {
    const std::string payload(size, 'x');
    std::atomic<uint64_t> requests{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        // The lambda captures payload, address, tls, stop and requests by reference. That holds
        // because every thread is joined before this function returns.
        threads.emplace_back([&] {
            Client client;
            if (!client.connect(address, tls)) return;
            while (!stop.load() && client.roundTrip(payload)) ++requests;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stop = true;
    for (auto& thread : threads) thread.join();
    // The time is read after the joins, so the window is the one-second sleep plus the finishing
    // of the last requests in flight.
    const double seconds = secondsSince(start);
    const double perSecond = requests.load() / seconds;
    // For example, TLS with 8 clients and 65536 bytes gives "echo_tls_8c_64KiB", and plain with 1
    // client and 200 bytes gives "echo_plain_1c_200B".
    const std::string name = std::string("echo_") + (tls ? "tls" : "plain") + "_" + std::to_string(clients) +
                             "c_" + (size < 1024 ? std::to_string(size) + "B" : std::to_string(size / 1024) + "KiB");
    printf("%s_requests: %.0f requests/s\n", name.c_str(), perSecond);
    // With exactly one request in flight per client, mean latency is clients divided by rate: 8
    // clients at 40,000 requests/s gives 8e6 / 40000 = 200 us. The zero branch covers a run where
    // no request completed.
    printf("%s_latency: %.1f us\n", name.c_str(), perSecond > 0 ? clients * 1e6 / perSecond : 0.0);
}

} // namespace

int main() {
    // Without this, writing to a socket the peer has closed would kill the process instead of
    // returning an error.
    signal(SIGPIPE, SIG_IGN);
    // Turns off every debug channel so that stdout carries only the result lines.
    q7::Debug::Settings quiet;
    quiet.channelMask = 0;
    quiet.outputFile = nullptr;
    q7::Debug::configure(quiet);
    // The idle test keeps 1,000 connections whose client and server ends are both in this process,
    // about 2,000 descriptors, so the soft limit is raised to the hard one.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    APISecurityContext::init(APISecurityContext::kTLS1_2);
    kz::initAlarm();

    kz::APIServer server(15, "TW", "TZ", false);
    server.setMaxUnauthenticatedConnections(5000);
    kz::APIServer::SSLCertParams params;
    params.allowGenerate = true;
    std::atomic<bool> ready{false};
    // The handler sets ready once the server runs. Main polls it every 10 ms before reading
    // controlAddress, because port 0 only has a real port after binding.
    server.registerOnRunHandler([&] { ready = true; });
    // Reads the required "text" parameter and returns it as the result string, giving the length
    // explicitly.
    server.registerAPICommand("echoText", [](const kz::APIServer::CommandHandlerInputParams& in,
                                             kz::APIServer::CommandHandlerOutputParams& out,
                                             const kz::APIServer::IsAliveFn&) {
        std::string text;
        in.parameters->requiredValue("text", text);
        out.result.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        return true;
    });
    std::thread runner([&] { server.run(params, ipAddress("127.0.0.1", 0), kz::TCPSocket(), {}); });
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const kz::NetAddress address = server.controlAddress();

    // 2 modes × 3 client counts × 2 sizes gives 12 runs of about one second each.
    for (bool tls : {false, true})
        for (int clients : {1, 8, 64})
            for (size_t size : {size_t(200), size_t(65536)}) echoRun(address, tls, clients, size);

    {
        uint64_t handshakes = 0;
        const auto start = Clock::now();
        while (secondsSince(start) < 1.0) {
            // Each loop opens a fresh TLS connection and drops it at the end of scope. Only
            // successful connects are counted, but failed attempts still take time in the window.
            Client client;
            if (client.connect(address, true)) ++handshakes;
        }
        printf("tls_handshakes: %.0f handshakes/s\n", handshakes / secondsSince(start));
    }

    {
        while (server.connectionCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The baselines are read only after the server reports no connections, so clients left
        // over from earlier tests are not counted.
        const long rssBefore = statusKb("VmRSS:");
        const int threadsBefore = countEntries("/proc/self/task");
        const int fdsBefore = countEntries("/proc/self/fd");
        constexpr int kIdle = 1000;
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < kIdle; ++i) {
            idle.push_back(std::make_unique<Client>());
            // The connect result isn't checked here. The wait below holds until the server counts
            // all 1,000 connections.
            idle.back()->connect(address, false);
        }
        while (server.connectionCount() != kIdle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Both ends live in this process: the client's own descriptor is taken off.
        printf("idle_rss_per_connection: %.1f KiB\n", double(statusKb("VmRSS:") - rssBefore) / kIdle);
        printf("idle_threads_per_connection: %.2f threads\n",
               double(countEntries("/proc/self/task") - threadsBefore) / kIdle);
        // For example, 20 descriptors before and 2020 after gives (2020 - 20 - 1000) / 1000 = 1.00
        // per connection.
        printf("idle_server_fds_per_connection: %.2f descriptors\n",
               double(countEntries("/proc/self/fd") - fdsBefore - kIdle) / kIdle);
        idle.clear();
    }

    // Shutdown makes run return so the runner can be joined. TLS is torn down last, once no socket
    // uses it.
    server.shutdown();
    runner.join();
    server.waitForTermination(20000);
    APISecurityContext::term();
    return 0;
}
