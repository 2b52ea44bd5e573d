// What one `tidewheel api` command costs from exec to exit, beside the
// Python test client (tests/support/twapi.py) making the same request in a
// process of its own, and what printing a large event log costs it.
//
//   bench_api_command_bench [rounds] [events]
//       defaults: 20 rounds per row, 100000 events.
//
// Rows (times are medians over the rounds, each from fork to the reaped
// exit of one process that connects, sends, prints and ends):
//   exec_tidewheel, exec_python              baselines: `tidewheel
//                                            --version` and `python3 -c
//                                            pass`, ms
//   api_noauth_plain, python_noauth_plain    getServerInfo without a login,
//                                            plain TCP on 127.0.0.1, ms
//   api_login_plain, python_login_plain      the same after a PAM login
//                                            (auth, then its result), ms
//   api_noauth_tls, python_noauth_tls        getServerInfo without a login
//                                            over TLS, the server on an
//                                            extra address of lo in a
//                                            network namespace, ms
//   eventlog_events       events the server returned, count
//   eventlog_bytes        size of the printed log, MiB
//   api_eventlog          exec to exit of `tidewheel api getEventLog`
//                         (superuser, all events), s
//   api_eventlog_rate     printed MiB per second of that
//   api_eventlog_rss      peak resident memory of the api process, MiB
//   python_eventlog, python_eventlog_rate, python_eventlog_rss
//                         the Python client's same request, printing the
//                         return value with json.dump (indent 1)
//   server_eventlog       the same request answered to a client in this
//                         process that neither parses nor prints the reply
//                         (the server's and the transport's share), s
//   fill_rate             events made per second while filling the log
//                         (manifests created and deleted: one event each)
//
// Needs root: it runs in a private copy of /etc where it makes the login
// account, and it makes (and removes) a network namespace.
// Output: one "name: value unit" line per figure.
#include "bench/support/ApiBenchClient.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/ProcessRun.h"

#include "arch/Debug.h"
#include "server/apitransport/apisecuritycontext.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/EtcSandbox.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::figure;
using tw::bench::median;
using tw::test::ApiServerProcess;
using tw::test::EtcSandbox;

constexpr char kUser[] = "twbenchapi";
constexpr char kPassword[] = "bench-Api-pw1";
// The namespace's extra address of lo: a peer that is not 127.0.0.1, so
// the server and the client speak TLS.
constexpr char kRemoteIp[] = "10.211.37.1";

using Outcome = tw::bench::ProcessOutcome;
using tw::bench::timedRun;

// The median of rounds runs; -1 when any of them failed.
double medianMs(int rounds, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& outPath, const std::string& netns = "") {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const Outcome outcome = timedRun(argv, env, outPath, netns);
        if (outcome.status != 0) {
            std::fprintf(stderr, "%s ... ended with %d\n", argv.size() > 5 ? argv[5].c_str() : argv[0].c_str(),
                         outcome.status);
            return -1;
        }
        times.push_back(outcome.ms);
    }
    return median(times);
}

std::vector<std::string> apiArgs(const std::string& host, uint16_t port, std::vector<std::string> rest) {
    std::vector<std::string> argv{tw::test::tidewheelProgram(), "api", "--host", host, "--api-control-port",
                                  std::to_string(port)};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

enum class Login { None, User, Superuser };

// The Python client's request in a process of its own: login when asked,
// then one request whose return value is printed as JSON.
std::vector<std::string> pythonArgs(const std::string& host, uint16_t port, Login login, const std::string& request) {
    std::string script = "import json, os, sys\n"
                         "sys.path.insert(0, '" TW_TEST_SUPPORT_DIR "')\n"
                         "import twapi\n"
                         "with twapi.Client('" + host + "', " + std::to_string(port) + ") as api:\n";
    if (login != Login::None)
        script += "    api.auth('" + std::string(kUser) + "', os.environ['TIDEWHEEL_API_PASSWORD'])\n";
    if (login == Login::Superuser) script += "    api.call('superuser')\n";
    script += "    json.dump(api.call('" + request + "'), sys.stdout, indent=1)\n"
              "    sys.stdout.write('\\n')\n";
    return {"python3", "-c", script};
}

bool startServer(ApiServerProcess& server, const fs::path& dir, const std::string& host,
                 const std::vector<std::string>& extra) {
    std::vector<std::string> options{"--api-host", host, "--api-port", "0", "--recv-host", host, "--recv-port", "0",
                                     "--superuser", kUser, "--persistent-state-dir", (dir / "state").string()};
    options.insert(options.end(), extra.begin(), extra.end());
    fs::create_directories(dir / "state");
    return server.start(options, (dir / "server.log").string()) && server.waitReady();
}

// The value of "requestId" or "manifestId" in a reply's text; empty when
// there is none.
std::string member(const std::string& reply, const std::string& key) {
    const std::string marker = "\"" + key + "\": ";
    size_t at = reply.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    if (reply[at] == '"') {
        const size_t end = reply.find('"', at + 1);
        return end == std::string::npos ? "" : reply.substr(at + 1, end - at - 1);
    }
    const size_t end = reply.find_first_not_of("0123456789", at);
    return reply.substr(at, end - at);
}

bool login(tw::bench::Client& client) {
    std::string reply;
    if (!client.exchange(std::string(R"({"request":"authAsync","parameters":{"userName":")") + kUser +
                             R"(","password":")" + kPassword + R"("}})",
                         &reply))
        return false;
    const std::string id = member(reply, "requestId");
    if (id.empty()) return false;
    if (!client.exchange(R"({"request":"getRequestResult","parameters":{"requestId":)" + id + "}}", &reply))
        return false;
    return reply.find("\"success\": true") != std::string::npos;
}

// Fills the server's event log with at least count events: manifests of
// one small file, created and deleted in pipelined batches over a few
// connections. The events per second, or -1 on failure.
double fillEventLog(uint16_t port, const std::string& file, size_t count) {
    constexpr int kConnections = 4;
    constexpr size_t kBatch = 200;
    const size_t perConnection = (count / 2 + kConnections - 1) / kConnections;
    std::atomic<bool> failed{false};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c)
        threads.emplace_back([&, c] {
            tw::bench::Client client;
            if (!client.connect(tw::bench::ipAddress("127.0.0.1", port), false, true) || !login(client)) {
                failed = true;
                return;
            }
            const std::string create = R"({"request":"send.createManifest","parameters":{"fileMappings":{")" +
                                       file + R"(":"bench-)" + std::to_string(c) + R"("}}})";
            for (size_t done = 0; done < perConnection && !failed;) {
                const size_t n = std::min(kBatch, perConnection - done);
                for (size_t i = 0; i < n; ++i)
                    if (client.socket.send(create, kz::APISocket::Option()) != kz::APISocket::Ok) failed = true;
                std::vector<std::string> ids;
                for (size_t i = 0; i < n && !failed; ++i) {
                    std::string reply;
                    if (client.socket.recv(&reply, nullptr) != kz::APISocket::Ok) failed = true;
                    if (reply == kz::tidewheel::kHeartbeatMessage) {
                        --i;
                        continue;
                    }
                    const std::string id = member(reply, "manifestId");
                    if (id.empty()) {
                        std::fprintf(stderr, "createManifest: %s\n", reply.c_str());
                        failed = true;
                    }
                    ids.push_back(id);
                }
                for (const std::string& id : ids)
                    if (client.socket.send(R"({"request":"send.deleteManifest","parameters":{"manifestId":")" + id +
                                               "\"}}",
                                           kz::APISocket::Option()) != kz::APISocket::Ok)
                        failed = true;
                for (size_t i = 0; i < ids.size() && !failed; ++i) {
                    std::string reply;
                    if (client.socket.recv(&reply, nullptr) != kz::APISocket::Ok) failed = true;
                    if (reply == kz::tidewheel::kHeartbeatMessage) {
                        --i;
                        continue;
                    }
                    if (reply.find("\"success\": true") == std::string::npos) {
                        std::fprintf(stderr, "deleteManifest: %s\n", reply.c_str());
                        failed = true;
                    }
                }
                done += n;
            }
        });
    for (std::thread& thread : threads) thread.join();
    if (failed) return -1;
    return static_cast<double>(perConnection * kConnections * 2) / tw::bench::secondsSince(start);
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

int run(int rounds, size_t events) {
    const std::string reason = EtcSandbox::setUp();
    if (!reason.empty()) {
        std::fprintf(stderr, "private /etc: %s\n", reason.c_str());
        return 1;
    }
    EtcSandbox::addUser(kUser, kPassword);
    // Before the benchmark grows: the programs it times are forked from there.
    tw::bench::startLauncher();
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);

    const fs::path dir = fs::temp_directory_path() / fs::unique_path("twapicmdbench-%%%%%%%%");
    fs::create_directories(dir);
    const std::string out = (dir / "out.json").string();
    const std::vector<std::string> noEnv;
    const std::vector<std::string> passwordEnv{std::string("TIDEWHEEL_API_PASSWORD=") + kPassword};
    int result = 0;

    {
        ApiServerProcess server;
        if (!startServer(server, dir / "plain", "127.0.0.1", {})) {
            std::fprintf(stderr, "server did not start:\n%s\n", server.log().c_str());
            return 1;
        }
        const uint16_t port = server.port;
        figure("exec_tidewheel", medianMs(rounds, {tw::test::tidewheelProgram(), "--version"}, noEnv, out), "ms");
        figure("exec_python", medianMs(rounds, {"python3", "-c", "pass"}, noEnv, out), "ms");
        figure("api_noauth_plain", medianMs(rounds, apiArgs("127.0.0.1", port, {"--no-auth", "getServerInfo"}),
                                            noEnv, out),
               "ms");
        figure("python_noauth_plain",
               medianMs(rounds, pythonArgs("127.0.0.1", port, Login::None, "getServerInfo"), noEnv, out), "ms");
        figure("api_login_plain",
               medianMs(rounds, apiArgs("127.0.0.1", port, {"--user", kUser, "getServerInfo"}), passwordEnv, out),
               "ms");
        figure("python_login_plain",
               medianMs(rounds, pythonArgs("127.0.0.1", port, Login::User, "getServerInfo"), passwordEnv, out), "ms");

        // The event log: filled through the API, read back whole by each
        // client as the superuser.
        const std::string file = (dir / "small.txt").string();
        tw::bench::writeWhole(file, "bench\n");
        const double fillRate = fillEventLog(port, file, events);
        if (fillRate < 0) {
            std::fprintf(stderr, "filling the event log failed\n%s\n", server.log().c_str());
            result = 1;
        } else {
            const Outcome api = timedRun(
                apiArgs("127.0.0.1", port, {"--user", kUser, "--superuser", "getEventLog"}), passwordEnv, out);
            const size_t returned = countOf(tw::bench::readWhole(out), "\"_event\"");
            double rawSeconds = -1;
            {
                tw::bench::Client raw;
                std::string reply;
                if (raw.connect(tw::bench::ipAddress("127.0.0.1", port), false, true) && login(raw) &&
                    raw.exchange(R"({"request":"superuser"})", &reply)) {
                    const Clock::time_point start = Clock::now();
                    if (raw.exchange(R"({"request":"getEventLog","compressResponse":true})", &reply))
                        rawSeconds = tw::bench::secondsSince(start);
                }
            }
            const Outcome python =
                timedRun(pythonArgs("127.0.0.1", port, Login::Superuser, "getEventLog"), passwordEnv, out);
            if (api.status != 0 || python.status != 0) {
                std::fprintf(stderr, "getEventLog ended with %d (api) and %d (python)\n", api.status,
                             python.status);
                result = 1;
            }
            const double mib = 1024.0 * 1024.0;
            figure("eventlog_events", static_cast<double>(returned), "count");
            figure("eventlog_bytes", static_cast<double>(api.outBytes) / mib, "MiB");
            figure("api_eventlog", api.ms / 1000.0, "s");
            figure("api_eventlog_rate", static_cast<double>(api.outBytes) / mib / (api.ms / 1000.0), "MiB/s");
            figure("api_eventlog_rss", api.maxRssMb, "MiB");
            figure("server_eventlog", rawSeconds, "s");
            figure("python_eventlog", python.ms / 1000.0, "s");
            figure("python_eventlog_rate", static_cast<double>(python.outBytes) / mib / (python.ms / 1000.0),
                   "MiB/s");
            figure("python_eventlog_rss", python.maxRssMb, "MiB");
            figure("fill_rate", fillRate, "events/s");
        }
        server.signal(SIGTERM);
        server.waitExit();
    }

    // TLS: the server on an extra address of lo in a namespace of its own;
    // the clients run there too and reach it from that address.
    const std::string netns = "twapibench-" + std::to_string(::getpid());
    if (std::system(("ip netns add " + netns + " && ip -n " + netns + " link set lo up && ip -n " + netns +
                     " addr add " + kRemoteIp + "/32 dev lo")
                        .c_str()) != 0) {
        std::fprintf(stderr, "cannot make the network namespace %s\n", netns.c_str());
        result = 1;
    } else {
        ApiServerProcess server;
        server.netns = netns;
        if (!startServer(server, dir / "tls", kRemoteIp, {"--api-allow-remote-control"})) {
            std::fprintf(stderr, "server did not start in the namespace:\n%s\n", server.log().c_str());
            result = 1;
        } else {
            const uint16_t port = server.port;
            figure("api_noauth_tls",
                   medianMs(rounds, apiArgs(kRemoteIp, port, {"--no-auth", "getServerInfo"}), noEnv, out, netns),
                   "ms");
            figure("python_noauth_tls",
                   medianMs(rounds, pythonArgs(kRemoteIp, port, Login::None, "getServerInfo"), noEnv, out, netns),
                   "ms");
            server.signal(SIGTERM);
            server.waitExit();
        }
        std::system(("ip netns delete " + netns).c_str());
    }

    kz::APISecurityContext::term();
    fs::remove_all(dir);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const size_t events = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    if (rounds < 1 || events < 2) {
        std::fprintf(stderr, "usage: %s [rounds] [events]\n", argv[0]);
        return 2;
    }
    return run(rounds, events);
}
