// The file-listing methods of a whole server (`tidewheel server`), over a
// plain local connection with a real login, against the system's own tools
// on the same data:
//   - "lsAsync" of a directory of 100,000 entries, as "files" and as
//     "binary": time until the result is read, its bytes and the bytes per
//     entry, over the native protocol and over a real WebSocket connection
//     (where the answer arrives as a fragmented message); `ls -f` of the
//     same directory as the baseline;
//   - "duAsync" of a tree of 1,000,000 files against `du -s`, and how soon
//     the connection's worker thread leaves after its client goes in the
//     middle of such a sum;
//   - "lsListAsync" of 1,000 paths in one request against 1,000 "lsAsync"
//     one after another.
//
//   bench_fs_methods [--entries N] [--du-files N] [--paths N]
//       defaults: 100000 entries, 1000000 files, 1000 paths.
//
// The data is made once under /tmp and removed at the end. Needs root: it
// runs in a private copy of /etc where it makes its account.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/ApiBenchClient.h"
#include "bench/support/BenchSupport.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "server/api/apiserver.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/EtcSandbox.h"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::Exchange;
using tw::bench::secondsSince;
using tw::test::ApiServerProcess;

const char kUser[] = "twbenchfsm";
const char kPassword[] = "bench-Fsm-pw1";

std::string request(const std::string& method, const std::string& parameters) {
    return R"({"request":")" + method + R"(","parameters":)" + parameters + "}";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A plain connection from 127.0.0.1, logged in.
Exchange localClient(const kz::NetAddress& server, std::shared_ptr<tw::bench::Client>* keep = nullptr) {
    auto client = std::make_shared<tw::bench::Client>();
    if (!client->connect(server, false, true)) return Exchange();
    if (keep) *keep = client;
    Exchange exchange = [client](const std::string& text, std::string* answer) {
        return client->exchange(text, answer);
    };
    return tw::bench::logIn(exchange, kUser, kPassword) ? exchange : Exchange();
}

// Queues the method and waits for its result; the result's text, empty on
// any failure (reported on stderr).
std::string runAsync(const Exchange& exchange, const std::string& method, const std::string& parameters,
                     bool quiet = false) {
    std::string answer;
    if (!exchange(request(method, parameters), &answer)) return std::string();
    const size_t at = answer.find("\"requestId\":");
    if (at == std::string::npos) {
        std::fprintf(stderr, "%s refused: %s\n", method.c_str(), answer.c_str());
        return std::string();
    }
    const unsigned long id = std::stoul(answer.substr(at + 12));
    // The status is asked for in a loop: "getRequestResult" itself looks at
    // the work only every 100 ms, which would round every figure up.
    do {
        if (!exchange(request("getRequestStatus", "{\"requestId\":" + std::to_string(id) + "}"), &answer)) return {};
    } while (answer.find("\"processing\": false") == std::string::npos);
    if (!exchange(request("getRequestResult", "{\"requestId\":" + std::to_string(id) + "}"), &answer)) return {};
    if (answer.find("\"success\": true") == std::string::npos) {
        if (quiet) return std::string();
        std::fprintf(stderr, "%s failed: %s\n", method.c_str(), answer.substr(0, 500).c_str());
        return std::string();
    }
    return answer;
}

double timeCommand(const std::string& command) { return tw::bench::timedShell(command) * 1e3; }

// The bytes a command writes on its standard output.
size_t outputBytes(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    size_t total = 0;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) total += n;
    ::pclose(pipe);
    return total;
}

// Makes count empty files in one directory.
bool makeFlatDir(const fs::path& dir, int count) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        const int fd = ::open((dir / ("entry-" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// count one-byte files, 1,000 per directory, readable by everyone.
bool makeDuTree(const fs::path& root, int count) {
    const int perDir = 1000;
    for (int i = 0; i < count; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i / perDir));
        if (i % perDir == 0) fs::create_directories(dir);
        const int fd = ::open((dir / ("f" + std::to_string(i % perDir))).c_str(),
                              O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool ok = ::write(fd, "x", 1) == 1;
        ::close(fd);
        if (!ok) return false;
    }
    return true;
}

// A UDP port free at the time of the call, for the server's receiver.
uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// A WebSocket connection from 127.0.0.1, logged in.
Exchange webSocketClient(const kz::NetAddress& server) {
    auto client = std::make_shared<tw::bench::WebSocketClient>();
    if (!client->connect(server, "http://localhost", true)) return Exchange();
    Exchange exchange = [client](const std::string& text, std::string* answer) {
        return client->exchange(text, answer);
    };
    return tw::bench::logIn(exchange, kUser, kPassword) ? exchange : Exchange();
}

// Threads of the process named "API requests": one per connection.
size_t requestThreads(pid_t pid) {
    size_t count = 0;
    boost::system::error_code error;
    for (fs::directory_iterator it(fs::path("/proc/" + std::to_string(pid) + "/task"), error), end;
         !error && it != end; it.increment(error)) {
        std::ifstream comm((it->path() / "comm").string());
        std::string name;
        std::getline(comm, name);
        if (name == "API requests") ++count;
    }
    return count;
}

} // namespace

int main(int argc, char** argv) {
    int entries = 100000;
    int duFiles = 1000000;
    int paths = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (key == "--entries") {
            entries = value;
        } else if (key == "--du-files") {
            duFiles = value;
        } else if (key == "--paths") {
            paths = value;
        } else {
            std::fprintf(stderr, "usage: %s [--entries N] [--du-files N] [--paths N]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (::geteuid() != 0) {
        std::printf("skipped: needs root\n");
        return 0;
    }
    const std::string reason = tw::test::EtcSandbox::setUp();
    if (!reason.empty()) {
        std::fprintf(stderr, "no private /etc: %s\n", reason.c_str());
        return 1;
    }
    tw::test::EtcSandbox::addUser(kUser, kPassword);
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.channelMask = 0;
    q7::Debug::configure(settings);
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);

    char pattern[] = "/tmp/tw-fs-methods-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    ::chmod(dir.c_str(), 0755);
    int status = 1;
    do {
        const fs::path flat = dir / "flat";
        const fs::path empty = dir / "empty";
        const fs::path tree = dir / "tree";
        fs::create_directories(empty);
        if (!makeFlatDir(flat, entries)) {
            std::fprintf(stderr, "cannot make %s\n", flat.c_str());
            break;
        }
        const uint16_t recvPort = freeUdpPort();
        ApiServerProcess server;
        fs::create_directories(dir / "state");
        if (!server.start({"--api-port", "0", "--persistent-state-dir", (dir / "state").string(), "--recv-port",
                           std::to_string(recvPort), "--log-level", "3"},
                          (dir / "server.log").string()) ||
            !server.waitReady(600000)) {
            std::fprintf(stderr, "the server did not start:\n%s\n", server.log().c_str());
            break;
        }
        const kz::NetAddress address = tw::bench::ipAddress(server.host.c_str(), server.port);
        const Exchange client = localClient(address);
        if (!client) {
            std::fprintf(stderr, "no login\n");
            break;
        }

        // ---- One large directory ----
        std::printf("ls_entries: %d count\n", entries);
        const std::string none = runAsync(client, "lsAsync", R"({"path":")" + empty.string() + "\"}");
        bool failed = none.empty();
        for (const bool binary : {false, true}) {
            if (failed) break;
            const std::string form = binary ? R"(,"resultAs":"binary")" : "";
            const std::string emptyAnswer =
                runAsync(client, "lsAsync", R"({"path":")" + empty.string() + "\"" + form + "}");
            std::vector<double> ms;
            std::string answer;
            for (int i = 0; i < 3 && !failed; ++i) {
                const auto start = Clock::now();
                answer = runAsync(client, "lsAsync", R"({"path":")" + flat.string() + "\"" + form + "}");
                ms.push_back(secondsSince(start) * 1e3);
                failed = answer.empty() || emptyAnswer.empty();
            }
            if (failed) break;
            const char* name = binary ? "ls_binary" : "ls_files";
            const double perEntry = double(answer.size() - emptyAnswer.size()) / entries;
            std::printf("%s: %.1f ms\n", name, median(ms));
            std::printf("%s_bytes: %zu bytes\n", name, answer.size());
            std::printf("%s_bytes_per_entry: %.1f bytes\n", name, perEntry);
        }
        if (failed) break;
        {
            const Exchange webSocket = webSocketClient(address);
            if (!webSocket) {
                std::fprintf(stderr, "no WebSocket login\n");
                break;
            }
            for (const bool binary : {false, true}) {
                const std::string form = binary ? R"(,"resultAs":"binary")" : "";
                std::vector<double> ms;
                for (int i = 0; i < 3 && !failed; ++i) {
                    const auto start = Clock::now();
                    failed = runAsync(webSocket, "lsAsync", R"({"path":")" + flat.string() + "\"" + form + "}")
                                 .empty();
                    ms.push_back(secondsSince(start) * 1e3);
                }
                if (failed) break;
                std::printf("%s_websocket: %.1f ms\n", binary ? "ls_binary" : "ls_files", median(ms));
            }
            if (failed) break;
        }
        {
            std::vector<double> ms;
            for (int i = 0; i < 3; ++i) ms.push_back(timeCommand("ls -f '" + flat.string() + "' > /dev/null"));
            std::printf("ls_f_baseline: %.1f ms\n", median(ms));
            std::printf("ls_f_baseline_bytes: %zu bytes\n", outputBytes("ls -f '" + flat.string() + "'"));
        }

        // ---- Batch against single listings ----
        {
            std::string list;
            for (int i = 0; i < paths; ++i)
                list += (i ? ",\"" : "\"") + (flat / ("entry-" + std::to_string(i))).string() + "\"";
            std::vector<double> batchMs;
            for (int i = 0; i < 3 && !failed; ++i) {
                const auto start = Clock::now();
                failed = runAsync(client, "lsListAsync", "{\"pathList\":[" + list + "]}").empty();
                batchMs.push_back(secondsSince(start) * 1e3);
            }
            const auto start = Clock::now();
            for (int i = 0; i < paths && !failed; ++i)
                failed = runAsync(client, "lsAsync",
                                  R"({"statOnly":true,"path":")" + (flat / ("entry-" + std::to_string(i))).string() +
                                      "\"}")
                             .empty();
            const double singleMs = secondsSince(start) * 1e3;
            if (failed) break;
            std::printf("lsList_paths: %d count\n", paths);
            std::printf("lsList_one_request: %.1f ms\n", median(batchMs));
            std::printf("ls_one_by_one: %.1f ms\n", singleMs);
        }

        // ---- A large tree ----
        {
            const auto start = Clock::now();
            if (!makeDuTree(tree, duFiles)) {
                std::fprintf(stderr, "cannot make %s\n", tree.c_str());
                break;
            }
            std::printf("du_files: %d count\n", duFiles);
            std::printf("du_tree_made_in: %.1f s\n", secondsSince(start));
        }
        std::vector<double> duMs, baseMs;
        std::string total;
        for (int i = 0; i < 3 && !failed; ++i) {
            const auto start = Clock::now();
            total = runAsync(client, "duAsync", R"({"path":")" + tree.string() + "\"}");
            duMs.push_back(secondsSince(start) * 1e3);
            failed = total.empty();
            baseMs.push_back(timeCommand("du -s '" + tree.string() + "' > /dev/null"));
        }
        if (failed) break;
        {
            const size_t at = total.find("\"du\":");
            std::printf("du_total: %s bytes\n",
                        at == std::string::npos ? "?" : std::to_string(std::stoull(total.substr(at + 5))).c_str());
        }
        std::printf("duAsync: %.1f ms\n", median(duMs));
        std::printf("du_s_baseline: %.1f ms\n", median(baseMs));

        // The sum's client goes 50 ms into the walk: how long until its
        // worker has left.
        {
            std::shared_ptr<tw::bench::Client> raw;
            const Exchange doomed = localClient(address, &raw);
            if (!doomed) break;
            const size_t withClient = requestThreads(server.pid());
            std::string answer;
            if (!doomed(request("duAsync", R"({"path":")" + tree.string() + "\"}"), &answer)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto start = Clock::now();
            raw->socket.closeConnection();
            raw.reset();
            while (requestThreads(server.pid()) >= withClient && secondsSince(start) < 120)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::printf("du_worker_gone_after_disconnect: %.1f ms\n", secondsSince(start) * 1e3);
        }
        server.signal(SIGTERM);
        (void)server.waitExit(60000);
        status = 0;
    } while (false);
    boost::system::error_code error;
    fs::remove_all(dir, error);
    return status;
}
