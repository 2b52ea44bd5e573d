// What the `tidewheel api` commands of the sending side cost on large
// replies and in a script's polling loop: a 100,000-file manifest listed
// whole, 1,000 transfers listed whole, and one transfer's state asked for
// again and again, each beside Python's json on the same reply.
//
//   bench_api_transfer_commands_bench [rounds] [files] [transfers]
//       defaults: 40 rounds (getTransfer; the large listings run a fifth as
//       often, at least 3), 100000 files, 1000 transfers.
//
// Rows:
//   exec_tidewheel, exec_python  baselines: `tidewheel --version` and
//                         `python3 -c pass` from fork to exit (medians), ms
//   setup_manifest        making and scanning the large manifest, s
//   setup_transfers       creating the transfers through the API, s
//   manifest_files        entries in the printed file list, count
//   manifest_files_bytes  size of the printed file list, MiB
//   api_manifest_files    exec to exit of `tidewheel api getManifestFiles`
//                         (median of the rounds), s
//   api_manifest_files_rss      peak resident memory of that process, MiB
//   python_manifest_files       the Python test client's same request in a
//                               process of its own, the reply parsed with
//                               json and printed with json.dump (indent 1), s
//   python_manifest_files_rss   its peak resident memory, MiB
//   python_parse_manifest_files json.load of the printed list alone, in a
//                               process of its own (includes its start-up), s
//   python_parse_manifest_files_rss
//   transfers_listed, transfers_bytes, api_transfers, api_transfers_rss,
//   python_transfers, python_transfers_rss, python_parse_transfers,
//   python_parse_transfers_rss   the same for `getTransfers`
//   api_get_transfer_p50, api_get_transfer_p95
//                         exec to exit of `tidewheel api --user U getTransfer`
//                         (PAM login, then the request), ms
//   api_get_transfer_noauth_p50, api_get_transfer_noauth_p95
//                         the same command with --no-auth: connect, one
//                         request (refused for want of a login), print the
//                         refusal, exit; everything but the login, ms
//   login_p50, login_p95  the PAM login alone (authAsync and its result) on
//                         an open connection in this process, ms; the
//                         server looks for a request's result every 100 ms,
//                         so a login that is not done at the first look
//                         costs a whole interval
//   login_share           (p50 with login - p50 without) / p50 with login, %
//
// Needs root: it runs in a private copy of /etc where it makes the login
// account. The transfers aim at a port where nothing listens, so they stay
// queued and their states stay put while they are listed.
// Output: one "name: value unit" line per figure.
#include "bench/support/ApiBenchClient.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/ProcessRun.h"

#include "server/apitransport/apisecuritycontext.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/EtcSandbox.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
using tw::bench::percentile;
using tw::test::ApiServerProcess;
using tw::test::EtcSandbox;

constexpr char kUser[] = "twbenchxfer";
constexpr char kPassword[] = "bench-Xfer-pw1";

using Outcome = tw::bench::ProcessOutcome;
using tw::bench::timedRun;

// Runs argv rounds times; each run must end with wantStatus. The runs'
// times (ms), and the largest peak memory and the last output size in
// last; empty when a run failed.
std::vector<double> repeat(int rounds, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& outPath, int wantStatus, Outcome* last) {
    std::vector<double> times;
    double rss = 0;
    for (int i = 0; i < rounds; ++i) {
        const Outcome outcome = timedRun(argv, env, outPath);
        if (outcome.status != wantStatus) {
            std::fprintf(stderr, "%s ended with %d\n", argv.size() > 6 ? argv[6].c_str() : argv[0].c_str(),
                         outcome.status);
            return {};
        }
        times.push_back(outcome.ms);
        rss = std::max(rss, outcome.maxRssMb);
        *last = outcome;
    }
    last->maxRssMb = rss;
    return times;
}

std::vector<std::string> apiArgs(uint16_t port, std::vector<std::string> rest) {
    std::vector<std::string> argv{tw::test::tidewheelProgram(), "api", "--host", "127.0.0.1", "--api-control-port",
                                  std::to_string(port)};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

// The Python test client's request in a process of its own: login, one
// request with its parameters (a Python literal), the return value parsed
// by json and printed with json.dump as the command prints it.
std::vector<std::string> pythonArgs(uint16_t port, const std::string& request, const std::string& parameters) {
    const std::string script = "import json, os, sys\n"
                               "sys.path.insert(0, '" TW_TEST_SUPPORT_DIR "')\n"
                               "import twapi\n"
                               "with twapi.Client('127.0.0.1', " +
                               std::to_string(port) +
                               ") as api:\n"
                               "    api.auth('" +
                               std::string(kUser) +
                               "', os.environ['TIDEWHEEL_API_PASSWORD'])\n"
                               "    json.dump(api.call('" +
                               request + "', " + parameters +
                               "), sys.stdout, indent=1)\n"
                               "    sys.stdout.write('\\n')\n";
    return {"python3", "-c", script};
}

// json.load of a printed reply, nothing else; prints the top level's length.
std::vector<std::string> pythonParseArgs(const std::string& path) {
    return {"python3", "-c", "import json, sys\nv = json.load(open(sys.argv[1]))\nprint(len(v))\n", path};
}

bool startServer(ApiServerProcess& server, const fs::path& dir) {
    std::vector<std::string> options{"--api-host", "127.0.0.1", "--api-port", "0", "--recv-host", "127.0.0.1",
                                     "--recv-port", "0", "--superuser", kUser, "--persistent-state-dir",
                                     (dir / "state").string(), "--disable-telemetry"};
    fs::create_directories(dir / "state");
    return server.start(options, (dir / "server.log").string()) && server.waitReady();
}

// The text of a string member, or the digits of a number member, of a
// reply; empty when there is none.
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

bool succeeded(const std::string& reply) { return reply.find("\"success\": true") != std::string::npos; }

// A tree of count small files, a thousand to a directory.
void makeTree(const fs::path& root, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const fs::path directory = root / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) fs::create_directories(directory);
        const std::string path = (directory / ("file-" + std::to_string(i) + ".dat")).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        const std::string text = std::to_string(i) + "\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

// A manifest of the mapping, scanned to completion; its id, or empty.
std::string makeManifest(tw::bench::Client& client, const std::string& source, const std::string& target) {
    std::string reply;
    if (!client.exchange(R"({"request":"send.createManifest","parameters":{"fileMappings":{")" + source + R"(":")" +
                             target + R"("}}})",
                         &reply) ||
        !succeeded(reply)) {
        std::fprintf(stderr, "createManifest: %s\n", reply.c_str());
        return "";
    }
    const std::string id = member(reply, "manifestId");
    if (!client.exchange(R"({"request":"send.waitForManifest","parameters":{"manifestId":")" + id + "\"}}",
                         &reply) ||
        member(reply, "status") != "complete") {
        std::fprintf(stderr, "waitForManifest: %.400s\n", reply.c_str());
        return "";
    }
    return id;
}

// count transfers of manifestId to destinationId, spread over a few
// logged-in connections: the server answers one creation at a time per
// connection, looking for its end every 100 ms.
bool makeTransfers(uint16_t port, const std::string& destinationId, const std::string& manifestId, size_t count,
                   std::string* oneId) {
    constexpr size_t kConnections = 8;
    const std::string create = R"({"request":"send.createTransfer","parameters":{"destinationId":")" +
                               destinationId + R"(","manifestId":")" + manifestId +
                               R"(","userData":{"transferOrigin":"2"}}})";
    std::atomic<bool> failed{false};
    std::vector<std::string> ids(kConnections);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < kConnections; ++c)
        threads.emplace_back([&, c] {
            tw::bench::Client client;
            if (!client.connect(tw::bench::ipAddress("127.0.0.1", port), false, true) ||
                !tw::bench::logIn([&](const std::string& q, std::string* a) { return client.exchange(q, a); }, kUser,
                                  kPassword)) {
                failed = true;
                return;
            }
            for (size_t i = c; i < count && !failed; i += kConnections) {
                std::string reply;
                if (!client.exchange(create, &reply) || !succeeded(reply)) {
                    std::fprintf(stderr, "createTransfer: %s\n", reply.c_str());
                    failed = true;
                    return;
                }
                ids[c] = member(reply, "transferId");
            }
        });
    for (std::thread& thread : threads) thread.join();
    *oneId = ids[0];
    return !failed && !oneId->empty();
}

// One large listing: the api command and the Python client each make the
// request rounds times (medians, largest peak memory), then Python's json
// parses the command's printed output alone.
void listing(const char* name, const char* countName, int rounds, uint16_t port, const std::vector<std::string>& args,
             const std::string& request, const std::string& pyParameters, const std::string& countFilter,
             const std::string& out, const std::vector<std::string>& env, int* result) {
    Outcome api, python, parse;
    const std::vector<double> apiTimes = repeat(rounds, apiArgs(port, args), env, out, 0, &api);
    const std::string printed = tw::bench::readWhole(out);
    const std::string jsonPath = out + ".api";
    tw::bench::writeWhole(jsonPath, printed);
    const std::vector<double> parseTimes = repeat(rounds, pythonParseArgs(jsonPath), {}, out + ".n", 0, &parse);
    // What the command printed, counted by the same parser.
    const std::vector<std::string> count = {
        "python3", "-c", "import json, sys\nv = json.load(open(sys.argv[1]))\nprint(len(" + countFilter + "))\n",
        jsonPath};
    (void)timedRun(count, {}, out + ".n");
    const double entries = std::atof(tw::bench::readWhole(out + ".n").c_str());
    const std::vector<double> pyTimes = repeat(rounds, pythonArgs(port, request, pyParameters), env, out, 0, &python);
    if (apiTimes.empty() || pyTimes.empty() || parseTimes.empty()) *result = 1;
    const double mib = 1024.0 * 1024.0;
    const std::string n(name);
    figure(countName, apiTimes.empty() ? -1 : entries, "count");
    figure((n + "_bytes").c_str(), static_cast<double>(api.outBytes) / mib, "MiB");
    figure(("api_" + n).c_str(), apiTimes.empty() ? -1 : median(apiTimes) / 1000.0, "s");
    figure(("api_" + n + "_rss").c_str(), api.maxRssMb, "MiB");
    figure(("python_" + n).c_str(), pyTimes.empty() ? -1 : median(pyTimes) / 1000.0, "s");
    figure(("python_" + n + "_rss").c_str(), python.maxRssMb, "MiB");
    figure(("python_parse_" + n).c_str(), parseTimes.empty() ? -1 : median(parseTimes) / 1000.0, "s");
    figure(("python_parse_" + n + "_rss").c_str(), parse.maxRssMb, "MiB");
}

int run(int rounds, size_t files, size_t transfers) {
    const std::string reason = EtcSandbox::setUp();
    if (!reason.empty()) {
        std::fprintf(stderr, "private /etc: %s\n", reason.c_str());
        return 1;
    }
    EtcSandbox::addUser(kUser, kPassword);
    // Before the benchmark grows: the programs it times are forked from there.
    tw::bench::startLauncher();
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);

    const fs::path dir = fs::temp_directory_path() / fs::unique_path("twxferbench-%%%%%%%%");
    fs::create_directories(dir);
    const std::string out = (dir / "out.json").string();
    const std::vector<std::string> passwordEnv{std::string("TIDEWHEEL_API_PASSWORD=") + kPassword};
    int result = 0;

    ApiServerProcess server;
    if (!startServer(server, dir)) {
        std::fprintf(stderr, "server did not start:\n%s\n", server.log().c_str());
        fs::remove_all(dir);
        return 1;
    }
    const uint16_t port = server.port;

    std::string manifestId, transferId;
    {
        tw::bench::Client client;
        if (!client.connect(tw::bench::ipAddress("127.0.0.1", port), false, true) ||
            !tw::bench::logIn([&](const std::string& q, std::string* a) { return client.exchange(q, a); }, kUser,
                              kPassword)) {
            std::fprintf(stderr, "login failed\n");
            result = 1;
        } else {
            Clock::time_point start = Clock::now();
            makeTree(dir / "tree", files);
            manifestId = makeManifest(client, (dir / "tree").string(), "tree");
            figure("setup_manifest", manifestId.empty() ? -1 : tw::bench::secondsSince(start), "s");

            start = Clock::now();
            tw::bench::writeWhole((dir / "one.txt").string(), "one\n");
            const std::string small = makeManifest(client, (dir / "one.txt").string(), "one.txt");
            std::string reply;
            std::string destinationId;
            if (client.exchange(R"({"request":"send.createDestination","parameters":)"
                                R"({"destinationAddress":"127.0.0.1","destinationPort":9}})",
                                &reply) &&
                succeeded(reply))
                destinationId = member(reply, "destinationId");
            const bool made = !small.empty() && !destinationId.empty() &&
                              makeTransfers(port, destinationId, small, transfers, &transferId);
            figure("setup_transfers", made ? tw::bench::secondsSince(start) : -1, "s");
            if (manifestId.empty() || !made) result = 1;
        }
    }

    if (result == 0) {
        Outcome last;
        const std::vector<double> execTidewheel =
            repeat(rounds, {tw::test::tidewheelProgram(), "--version"}, {}, out, 0, &last);
        const std::vector<double> execPython = repeat(rounds, {"python3", "-c", "pass"}, {}, out, 0, &last);
        figure("exec_tidewheel", execTidewheel.empty() ? -1 : median(execTidewheel), "ms");
        figure("exec_python", execPython.empty() ? -1 : median(execPython), "ms");

        const int largeRounds = std::max(3, rounds / 5);
        listing("manifest_files", "manifest_files", largeRounds, port,
                {"--user", kUser, "getManifestFiles", "--manifestId", manifestId}, "send.getManifestFiles",
                "{'manifestId': '" + manifestId + "'}", "v['fileMappings']", out, passwordEnv, &result);
        listing("transfers", "transfers_listed", largeRounds, port, {"--user", kUser, "getTransfers"},
                "send.getTransfers", "{}", "v", out, passwordEnv, &result);

        const std::vector<double> withLogin =
            repeat(rounds, apiArgs(port, {"--user", kUser, "getTransfer", "--transferId", transferId}), passwordEnv,
                   out, 0, &last);
        const std::vector<double> withoutLogin =
            repeat(rounds, apiArgs(port, {"--no-auth", "getTransfer", "--transferId", transferId}), {}, out, 8,
                   &last);
        std::vector<double> logins;
        for (int i = 0; i < rounds; ++i) {
            tw::bench::Client client;
            if (!client.connect(tw::bench::ipAddress("127.0.0.1", port), false, true)) break;
            const Clock::time_point start = Clock::now();
            if (!tw::bench::logIn([&](const std::string& q, std::string* a) { return client.exchange(q, a); },
                                  kUser, kPassword))
                break;
            logins.push_back(tw::bench::msSince(start));
        }
        if (withLogin.empty() || withoutLogin.empty() || logins.empty()) result = 1;
        const double p50 = withLogin.empty() ? -1 : percentile(withLogin, 0.50);
        const double p50NoAuth = withoutLogin.empty() ? -1 : percentile(withoutLogin, 0.50);
        figure("api_get_transfer_p50", p50, "ms");
        figure("api_get_transfer_p95", withLogin.empty() ? -1 : percentile(withLogin, 0.95), "ms");
        figure("api_get_transfer_noauth_p50", p50NoAuth, "ms");
        figure("api_get_transfer_noauth_p95", withoutLogin.empty() ? -1 : percentile(withoutLogin, 0.95), "ms");
        figure("login_p50", logins.empty() ? -1 : percentile(logins, 0.50), "ms");
        figure("login_p95", logins.empty() ? -1 : percentile(logins, 0.95), "ms");
        figure("login_share", p50 > 0 && p50NoAuth > 0 ? 100.0 * (p50 - p50NoAuth) / p50 : -1, "%");
    }

    server.signal(SIGTERM);
    server.waitExit();
    kz::APISecurityContext::term();
    fs::remove_all(dir);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    const size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const size_t transfers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
    if (rounds < 1 || files < 1 || transfers < 1) {
        std::fprintf(stderr, "usage: %s [rounds] [files] [transfers]\n", argv[0]);
        return 2;
    }
    return run(rounds, files, transfers);
}
