// What `tidewheel server` costs at its edges: from exec to the first
// answered "getServerInfo", on a new state directory and on one holding
// stored transfers and manifests; from SIGTERM to the end of the process,
// with and without idle API connections; and the resident memory and
// threads of a started server that serves nobody.
// Needs root (the stored transfers and manifests belong to root).
//
//   bench_server_startup [stored] [rounds] [connections] [keep]
//       defaults: 1000 stored transfers and 1000 stored manifests, 5
//       rounds, 100 idle connections. Given keep, a copy of the state
//       directory with the stored transfers and manifests is left there,
//       for profiling a start on it by hand.
//
// Rows (times are medians over the rounds):
//   exec_version          `tidewheel --version` from exec to exit: loading,
//                         the process-wide set-up and teardown (baseline), ms
//   answer_fresh          exec until getServerInfo is answered, each round
//                         on a new empty state directory (keys made), ms
//   answer_restart        the same on the directory a clean stop left, ms
//   stored_transfers      transfer files in the state directory, count
//   stored_manifests      manifests listed in the state directory, count
//   answer_stored_transfers, answer_stored_manifests, answer_stored
//                         exec until getServerInfo is answered on a copy of
//                         the directory with the stored transfers only, the
//                         stored manifests only, and both, ms
//   stored_manifests_kept manifests still listed after a start and stop on
//                         the stored manifests, count (they are held only by
//                         the reference made here, which a start does not
//                         restore, so the server lets them go: every round
//                         starts again from a fresh copy)
//   stop_idle             SIGTERM until the process ended (status 0), no
//                         API connection open, ms
//   stop_connections      the same with the idle connections open, ms
//   idle_rss, idle_threads                resident memory (MiB) and threads
//                         of a started server nobody is connected to
//   connections_rss, connections_threads  the same with the idle
//                         connections open
//
// The first answer is awaited by connecting again and again to the API port
// given on the command line (1 ms apart), so the figure includes no reading
// of the server's log.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/ApiBenchClient.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/StoredTransfers.h"

// The libraries of the stored transfers (StoredTransfers.h is header-only).
#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifestmaker.h"
#include "server/manifest/manifestmanager.h"
#include "server/runtime/atrest.h"
#include "server/runtime/id.h"
#include "server/runtime/privatejsonfile.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/eventlog.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "server/apitransport/apisecuritycontext.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::test::ApiServerProcess;

using tw::bench::figure;
using tw::bench::median;
using tw::bench::msSince;

// One started server on a fixed API port.
struct Server {
    ApiServerProcess process;
    uint16_t apiPort = 0;
};

// Starts the server on the state directory and returns the milliseconds from
// exec until a getServerInfo on a new connection was answered; -1 on failure.
double startAndAnswer(Server& server, const fs::path& dir, const fs::path& state, uint16_t recvPort) {
    server.apiPort = tw::test::freePort(SOCK_STREAM);
    if (server.apiPort == 0) return -1;
    fs::create_directories(state);
    const Clock::time_point start = Clock::now();
    if (!server.process.start({"--api-port", std::to_string(server.apiPort), "--persistent-state-dir", state.string(),
                               "--recv-port", std::to_string(recvPort), "--log-level", "3"},
                              (dir / "server.log").string()))
        return -1;
    const kz::NetAddress address = tw::bench::ipAddress("127.0.0.1", server.apiPort);
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    for (int attempt = 0; Clock::now() < deadline; ++attempt) {
        tw::bench::Client client;
        std::string answer;
        if (client.connect(address, false, true) &&
            client.exchange(R"({"request":"getServerInfo"})", &answer)) {
            const double ms = msSince(start);
            if (answer.find("\"success\": true") == std::string::npos) {
                std::fprintf(stderr, "getServerInfo refused: %s\n", answer.c_str());
                return -1;
            }
            return ms;
        }
        if (attempt % 100 == 99 && server.process.waitExit(0)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stderr, "the server never answered:\n%s\n", server.process.log().c_str());
    return -1;
}

// SIGTERM until the process ended with status 0; milliseconds, -1 otherwise.
double stop(Server& server) {
    const Clock::time_point start = Clock::now();
    server.process.signal(SIGTERM);
    const std::optional<int> status = server.process.waitExit(600000);
    const double ms = msSince(start);
    if (status != 0) {
        std::fprintf(stderr, "the server ended with %d:\n%s\n", status.value_or(-1), server.process.log().c_str());
        return -1;
    }
    return ms;
}

// VmRSS (MiB) and Threads of a process, from /proc.
std::pair<double, double> residentAndThreads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double rssKb = -1, threads = -1;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rssKb = std::atof(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) threads = std::atof(line.c_str() + 8);
    }
    return {rssKb / 1024.0, threads};
}

size_t filesIn(const fs::path& dir) {
    boost::system::error_code error;
    if (!fs::is_directory(dir, error)) return 0;
    size_t count = 0;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++count;
    return count;
}

// Stores that many complete manifests of one small file, each held by a
// reference (as a transfer or a download token holds it), owned by root.
// Needs the at-rest key set (storeTransfers sets it).
bool storeManifests(const fs::path& dir, const fs::path& state, int manifests) {
    auto user = kz::User::createAsUserNoPassword("root", 0);
    if (!user || !user->auth("")) return false;
    const fs::path source = dir / "src" / "manifested.bin";
    fs::create_directories(source.parent_path());
    tw::bench::writeWhole(source.string(), std::string(3000, 'm'));
    const std::vector<kz::ManifestMaker::FileData> files{
        {source.string(), "manifested.bin", 3000, 1700000000000000ull, false, 0}};
    kz::ManifestManager manager(kz::makeInstanceId(kz::InstanceTypeServer));
    (void)manager.init(state);
    for (int i = 0; i < manifests; ++i) {
        std::string id;
        const kz::Response created = manager.createManifest(user, {}, files, 0, &id, 0, nullptr);
        kz::ManifestManager::ManifestDataPtr data;
        if (!created.success() ||
            !manager.getManifest(user, id, data, kz::ManifestManager::PermissionDefault).success() ||
            !manager.processManifestRequest(user, {}, files, 0, data, 0).success() ||
            !manager.addReference(id).success()) {
            std::fprintf(stderr, "manifest %d could not be stored: %s\n", i, created.message().c_str());
            return false;
        }
    }
    return manager.serializeData();
}

size_t manifestsListed(const fs::path& state) {
    const std::string list = tw::bench::readWhole((state / "manifests" / "manifests.json").string());
    size_t count = 0;
    for (size_t at = list.find("\"manifestId\""); at != std::string::npos; at = list.find("\"manifestId\"", at + 1))
        ++count;
    return count;
}

} // namespace

int main(int argc, char** argv) {
    const int stored = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    const int connections = argc > 3 ? std::atoi(argv[3]) : 100;
    const std::string keep = argc > 4 ? argv[4] : "";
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

    char pattern[] = "/tmp/tw-server-startup-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    const fs::path state = dir / "state";
    const uint16_t recvPort = tw::test::freePort(SOCK_DGRAM);
    int status = 1;
    do {
        {
            std::vector<double> times;
            for (int i = 0; i < rounds; ++i) {
                const Clock::time_point start = Clock::now();
                const pid_t pid = ::fork();
                if (pid == 0) {
                    const int null = ::open("/dev/null", O_WRONLY);
                    ::dup2(null, STDOUT_FILENO);
                    const std::string program = tw::test::tidewheelProgram();
                    ::execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                int exitStatus = 0;
                if (pid < 0 || ::waitpid(pid, &exitStatus, 0) != pid || exitStatus != 0) break;
                times.push_back(msSince(start));
            }
            if (times.size() != size_t(rounds)) break;
            figure("exec_version", median(times), "ms");
        }

        // A new directory every round, then the same directory again.
        bool failed = false;
        std::vector<double> fresh, restart, stopIdle;
        for (int i = 0; i < rounds && !failed; ++i) {
            const fs::path own = dir / ("fresh" + std::to_string(i));
            for (std::vector<double>* times : {&fresh, &restart}) {
                Server server;
                const double answered = startAndAnswer(server, dir, own, recvPort);
                const double stopped = answered < 0 ? -1 : stop(server);
                failed = answered < 0 || stopped < 0;
                if (failed) break;
                times->push_back(answered);
                stopIdle.push_back(stopped);
            }
        }
        if (failed) break;
        figure("answer_fresh", median(fresh), "ms");
        figure("answer_restart", median(restart), "ms");

        // The state directory the stored figures use, made by a first start
        // (its at-rest key seals what is stored), then copied three times.
        {
            Server first;
            if (startAndAnswer(first, dir, state, recvPort) < 0 || stop(first) < 0) break;
        }
        const fs::path withTransfers = dir / "stored-transfers", withManifests = dir / "stored-manifests",
                       withBoth = dir / "stored-both";
        auto copyOf = [](const fs::path& from, const fs::path& to) {
            return std::system(("rm -rf '" + to.string() + "' && cp -a '" + from.string() + "' '" + to.string() +
                                "'")
                                   .c_str()) == 0;
        };
        if (!copyOf(state, withTransfers) || !copyOf(state, withManifests)) break;
        kz::initUser("", {}, {});
        kz::TriggerManager::init();
        kz::EventLog::init();
        kz::EventLog::get()->start();
        tw::bench::SinkPort sink;
        if (!tw::bench::storeTransfers(dir, withTransfers, stored, sink) ||
            !storeManifests(dir, withManifests, stored) || !copyOf(withTransfers, withBoth) ||
            !storeManifests(dir, withBoth, stored))
            break;
        if (!keep.empty() && !copyOf(withBoth, keep)) break;
        figure("stored_transfers", double(filesIn(withBoth / "transfers")), "count");
        figure("stored_manifests", double(manifestsListed(withBoth)), "count");
        const fs::path running = dir / "stored-running";
        auto answerOn = [&](const fs::path& stateCopy, const char* name) {
            std::vector<double> times;
            for (int i = 0; i < rounds && !failed; ++i) {
                failed = !copyOf(stateCopy, running);
                if (failed) break;
                Server server;
                const double answered = startAndAnswer(server, dir, running, recvPort);
                failed = answered < 0 || stop(server) < 0;
                times.push_back(answered);
            }
            if (!failed) figure(name, median(times), "ms");
        };
        answerOn(withTransfers, "answer_stored_transfers");
        answerOn(withManifests, "answer_stored_manifests");
        answerOn(withBoth, "answer_stored");
        if (failed) break;
        figure("stored_transfers_kept", double(filesIn(running / "transfers")), "count");
        figure("stored_manifests_kept", double(manifestsListed(running)), "count");

        // Idle figures and the stop with connections, on a new directory.
        figure("stop_idle", median(stopIdle), "ms");
        std::vector<double> stopConnections;
        std::pair<double, double> idle, busy;
        for (int i = 0; i < rounds && !failed; ++i) {
            Server server;
            failed = startAndAnswer(server, dir, dir / ("idle" + std::to_string(i)), recvPort) < 0;
            if (failed) break;
            // Settled: the start-up's own work (key making, first saves) is
            // over before memory and threads are read.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            if (i == 0) idle = residentAndThreads(server.process.pid());
            std::vector<std::unique_ptr<tw::bench::Client>> open;
            const kz::NetAddress address = tw::bench::ipAddress("127.0.0.1", server.apiPort);
            for (int c = 0; c < connections && !failed; ++c) {
                auto client = std::make_unique<tw::bench::Client>();
                std::string answer;
                // One answered request: the connection has its thread.
                failed = !client->connect(address, false, true) ||
                         !client->exchange(R"({"request":"getServerInfo"})", &answer);
                open.push_back(std::move(client));
            }
            if (failed) {
                std::fprintf(stderr, "connection %zu was not served\n", open.size());
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (i == 0) busy = residentAndThreads(server.process.pid());
            const double stopped = stop(server);
            failed = stopped < 0;
            stopConnections.push_back(stopped);
        }
        if (failed) break;
        figure("stop_connections", median(stopConnections), "ms");
        figure("connections", double(connections), "count");
        figure("idle_rss", idle.first, "MiB");
        figure("idle_threads", idle.second, "count");
        figure("connections_rss", busy.first, "MiB");
        figure("connections_threads", busy.second, "count");
        status = 0;
    } while (false);

    if (kz::EventLog* log = kz::EventLog::find()) {
        log->stop();
        kz::EventLog::term();
        kz::TriggerManager::term();
    }
    boost::system::error_code error;
    fs::remove_all(dir, error);
    return status;
}
