// How long the whole server takes to come up and to go down: `tidewheel
// server` on a state directory, empty and then holding stored sending
// transfers.
// Needs root (the server account is a superuser by name).
//
//   bench_api_run [stored transfers] [rounds]
//       defaults: 10000 transfers, 5 rounds.
//
// Rows (medians over the rounds; "first" is the very first start, which
// also makes the keys and the server UID):
//   baseline_exec          the program started with a bad option: process
//                          creation, loading and exit, ms
//   ready_first_empty      start until "Server ready." on a new directory, ms
//   ready_empty            start until "Server ready." again, ms
//   terminate_empty        "terminate" sent until the process ended, ms
//   ready_stored           the same with the stored transfers, ms
//   terminate_stored       the same with the stored transfers, ms
//   stored_transfers       transfer files in the state directory, count
//
// The stored transfers are made by a destination manager in this process on
// the server's state directory, sealed with the at-rest key the first start
// saved, one destination to a UDP port nobody reads.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "bench/support/StoredTransfers.h"

#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifestmaker.h"
#include "server/runtime/atrest.h"
#include "server/runtime/id.h"
#include "server/runtime/privatejsonfile.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/eventlog.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/Mutex.h"
#include "arch/Socket.h"

#include "server/apitransport/apisecuritycontext.h"
#include "server/apitransport/apisocket.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::SinkPort;
using tw::bench::storeTransfers;
using tw::test::ApiServerProcess;

using tw::bench::figure;
using tw::bench::median;
using tw::bench::msSince;

struct Round {
    double readyMs = -1;
    double terminateMs = -1;
};

// One start on the directory: until "Server ready.", then "terminate" over
// the connection handed over at start-up (the server account, a superuser)
// until the process ended.
Round oneRound(const fs::path& dir, const fs::path& state, uint16_t recvPort) {
    Round round;
    // The connection handed over is a TCP socket connected on loopback.
    uint16_t listenPort = 0;
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &listenPort);
    kz::TCPSocket ours = tw::test::connectFrom(nullptr, tw::test::loopbackAddress("127.0.0.1", listenPort));
    kz::NetAddress peer;
    kz::TCPSocket theirs = listener.accept(&peer);
    listener.close();
    const int fd = theirs.systemHandle();

    ApiServerProcess server;
    const std::string log = (dir / "server.log").string();
    const Clock::time_point start = Clock::now();
    fs::create_directories(state);
    const bool started = server.start({"--api-port", "0", "--persistent-state-dir", state.string(), "--recv-port",
                                       std::to_string(recvPort), "--superuser", "root", "--log-level", "3",
                                       "--pre-established-connection", std::to_string(fd)},
                                      log, {fd});
    theirs.close();
    if (!started || !server.waitReady(600000)) {
        std::fprintf(stderr, "the server did not start:\n%s\n", server.log().c_str());
        return round;
    }
    round.readyMs = msSince(start);

    auto context = kz::APISecurityContext::create(kz::APISecurityContext::kClient);
    kz::APISocket client;
    std::string answer;
    kz::APISocket::Option option;
    if (!client.setConnection(std::move(ours), context, false) ||
        !client.establish("TW", "TZ", kz::APISocket::NoVerify) ||
        client.send(R"({"request":"superuser"})", kz::APISocket::Option()) != kz::APISocket::Ok ||
        client.recv(&answer, &option) != kz::APISocket::Ok || answer.find("\"success\": true") == std::string::npos) {
        std::fprintf(stderr, "could not become superuser: %s\n", answer.c_str());
        return round;
    }
    const Clock::time_point stopping = Clock::now();
    if (client.send(R"({"request":"terminate"})", kz::APISocket::Option()) != kz::APISocket::Ok) return round;
    const std::optional<int> status = server.waitExit(600000);
    round.terminateMs = msSince(stopping);
    if (status != 0) {
        std::fprintf(stderr, "the server ended with %d:\n%s\n", status.value_or(-1), server.log().c_str());
        round.terminateMs = -1;
    }
    return round;
}

size_t filesIn(const fs::path& dir) {
    boost::system::error_code error;
    if (!fs::is_directory(dir, error)) return 0;
    size_t count = 0;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++count;
    return count;
}

} // namespace

int main(int argc, char** argv) {
    const int transfers = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    ::signal(SIGPIPE, SIG_IGN);
    if (::geteuid() != 0) {
        std::printf("skipped: needs root\n");
        return 0;
    }
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.channelMask = 0;
    q7::Debug::configure(settings);
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);

    char pattern[] = "/tmp/tw-api-run-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    const fs::path state = dir / "state";
    SinkPort recvPort; // reserved for the server's receiver, closed below
    const uint16_t port = recvPort.port;
    ::close(recvPort.fd);
    recvPort.fd = -1;

    // Baseline: the same program, started and ended by a bad option.
    {
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            ApiServerProcess server;
            const Clock::time_point start = Clock::now();
            if (!server.start({"--no-such-option", "x"}, (dir / "baseline.log").string())) return 1;
            (void)server.waitExit(60000);
            times.push_back(msSince(start));
        }
        figure("baseline_exec", median(times), "ms");
    }

    auto measure = [&](const char* readyName, const char* terminateName) {
        std::vector<double> ready, terminate;
        for (int i = 0; i < rounds; ++i) {
            const Round round = oneRound(dir, state, port);
            if (round.readyMs < 0 || round.terminateMs < 0) return false;
            ready.push_back(round.readyMs);
            terminate.push_back(round.terminateMs);
        }
        figure(readyName, median(ready), "ms");
        figure(terminateName, median(terminate), "ms");
        return true;
    };

    {
        const Round first = oneRound(dir, state, port);
        if (first.readyMs < 0 || first.terminateMs < 0) return 1;
        figure("ready_first_empty", first.readyMs, "ms");
    }
    if (!measure("ready_empty", "terminate_empty")) return 1;

    kz::initUser("", {}, {});
    kz::TriggerManager::init();
    kz::EventLog::init();
    kz::EventLog::get()->start();
    SinkPort sink;
    if (!storeTransfers(dir, state, transfers, sink)) return 1;
    figure("stored_transfers", double(filesIn(state / "transfers")), "count");
    if (!measure("ready_stored", "terminate_stored")) return 1;
    figure("stored_transfers_after", double(filesIn(state / "transfers")), "count");

    kz::EventLog::get()->stop();
    kz::EventLog::term();
    kz::TriggerManager::term();
    boost::system::error_code error;
    fs::remove_all(dir, error);
    return 0;
}
