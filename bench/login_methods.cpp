// Logins of a whole server (`tidewheel server`) over plain
// loopback connections from 127.0.0.1:
//   - PAM logins per second on 1 and 8 connections, each connection logging
//     in again and again ("authAsync" and then "getRequestResult"):
//       * pam_miss: every login names an account not logged in before, so
//         each one runs pam_unix (what a first login costs);
//       * cache_hit: the same account again (the server's login cache);
//       * wrong_password: a refused password, never cached (what a client
//         guessing passwords gets);
//     each over the API both waiting in "getRequestResult" (which looks at
//     the work every 100 ms) and polling "getRequestStatus" until the work
//     is done, against the same accounts logged in through the users
//     library in this process (no API, no connection) as the baseline;
//   - the wall time of a first login alone and while another connection
//     keeps sending wrong passwords;
//   - the CPU time of one login with a password-protected download token,
//     spent on the server's "api conn" threads (the key derivation runs on
//     the connection's), read from /proc/<pid>/task/*/stat, with the wall
//     time of the login and the same two figures for a token without
//     password as the baseline (status polled, so no 100 ms steps).
//
//   bench_login_methods [--seconds S] [--accounts N]
//       defaults: 3 s per rate, 300 accounts per PAM-miss run.
//
// Needs root: it runs in a private copy of /etc where it makes the accounts.
// Output: one "name: value unit" line per figure.
#include "bench/support/ApiBenchClient.h"
#include "bench/support/BenchSupport.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "server/users/user.h"
#include "tests/support/ApiServerProcess.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::Exchange;
using tw::bench::secondsSince;
using tw::test::ApiServerProcess;
using tw::test::EtcSandbox;

const char kOwner[] = "twbenchlogin";
const char kPassword[] = "bench-Login-pw1";
const char kTokenPassword[] = "bench-Token-pw1";

std::string request(const std::string& method, const std::string& parameters = "") {
    std::string text = R"({"request":")" + method + "\"";
    if (!parameters.empty()) text += R"(,"parameters":)" + parameters;
    return text + "}";
}

struct Parsed {
    std::shared_ptr<q7::JsonReader> reader = std::make_shared<q7::JsonReader>(false);
    bool ok = false;
    explicit Parsed(const std::string& text) {
        ok = reader->loadString(text, q7::JsonReader::Silent) && reader->document()["success"].boolValue();
    }
    const q7::JsonNode& returned() const { return reader->document()["return"]; }
};

// A plain connection from 127.0.0.1, not logged in.
Exchange plainClient(const kz::NetAddress& server) {
    auto client = std::make_shared<tw::bench::Client>();
    if (!client->connect(server, false, true)) return Exchange();
    return [client](const std::string& text, std::string* answer) { return client->exchange(text, answer); };
}

// One login with the given parameters: whether it was answered at all, and
// whether it succeeded.
struct LoginOutcome {
    bool answered = false;
    bool success = false;
};
// With pollStatus the client asks "getRequestStatus" until the work is done
// before it fetches the result; otherwise "getRequestResult" waits, looking
// at the work every 100 ms.
LoginOutcome login(const Exchange& exchange, const std::string& parameters, bool pollStatus = false) {
    LoginOutcome outcome;
    std::string answer;
    if (!exchange(request("authAsync", parameters), &answer)) return outcome;
    const Parsed queued(answer);
    if (!queued.ok) {
        outcome.answered = true;
        return outcome;
    }
    const uint64_t id = queued.returned()["requestId"].uintValue();
    while (pollStatus) {
        if (!exchange(request("getRequestStatus", "{\"requestId\":" + std::to_string(id) + "}"), &answer))
            return outcome;
        const Parsed status(answer);
        if (!status.ok) return outcome;
        pollStatus = status.returned()["processing"].boolValue();
    }
    if (!exchange(request("getRequestResult", "{\"requestId\":" + std::to_string(id) + "}"), &answer))
        return outcome;
    outcome.answered = true;
    outcome.success = Parsed(answer).ok;
    return outcome;
}
std::string userLogin(const std::string& user, const std::string& password) {
    return R"({"userName":")" + user + R"(","password":")" + password + "\"}";
}

// connections threads, each on its own connection, log in for at most
// seconds: the next login's parameters come from next(thread, i) (empty:
// that thread is done). Logins per second; expectSuccess says what every
// answer must be.
double loginRate(const kz::NetAddress& server, int connections, double seconds,
                 const std::function<std::string(int, int)>& next, bool expectSuccess, bool pollStatus) {
    std::atomic<int> ready{0}, done{0}, wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&, t] {
            const Exchange exchange = plainClient(server);
            ++ready;
            if (!exchange) {
                ++wrong;
                return;
            }
            while (!go.load()) std::this_thread::yield();
            const auto start = Clock::now();
            for (int i = 0; secondsSince(start) < seconds; ++i) {
                const std::string parameters = next(t, i);
                if (parameters.empty()) break;
                const LoginOutcome outcome = login(exchange, parameters, pollStatus);
                if (!outcome.answered || outcome.success != expectSuccess) {
                    ++wrong;
                    return;
                }
                ++done;
            }
        });
    }
    while (ready.load() != connections) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = Clock::now();
    go = true;
    for (auto& thread : threads) thread.join();
    const double elapsed = secondsSince(start);
    if (wrong.load() != 0) std::fprintf(stderr, "%d connections saw an unexpected answer\n", wrong.load());
    return done.load() / elapsed;
}

// The same in this process, through the users library alone.
double inProcessRate(int threads, double seconds, const std::function<std::string(int, int)>& next,
                     const std::string& password, bool expectSuccess) {
    std::atomic<int> done{0}, wrong{0};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; secondsSince(start) < seconds; ++i) {
                const std::string name = next(t, i);
                if (name.empty()) break;
                if (kz::User::createAsUser(name)->auth(password) != expectSuccess) ++wrong;
                ++done;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    if (wrong.load() != 0) std::fprintf(stderr, "%d in-process logins had an unexpected outcome\n", wrong.load());
    return done.load() / secondsSince(start);
}

// Thread id -> CPU seconds (user + system) of the server's threads of that
// name.
std::map<int, double> threadCpu(pid_t pid, const std::string& name) {
    std::map<int, double> cpu;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return cpu;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // A thread may end while it is read: read(2) then fails (ESRCH),
        // and the thread is left out.
        const int fd = ::open((tasks + "/" + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got <= 0) continue;
        const std::string stat(buffer, static_cast<size_t>(got));
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (stat.substr(open + 1, close - open - 1) != name) continue;
        // After ")": state is field 3; utime and stime are fields 14 and 15.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
            if (number == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        cpu[std::atoi(entry->d_name)] = (utime + stime) / tick;
    }
    ::closedir(dir);
    return cpu;
}

struct TokenLoginCost {
    double apiConnCpuMs = -1;
    double wallMs = -1;
};

// One token login on a new connection: the CPU time that the server's
// "api conn" threads spent meanwhile (nothing else talks to the server, so
// that is the login's connection thread), and the login's wall time.
TokenLoginCost tokenLogin(const ApiServerProcess& server, const kz::NetAddress& address, const std::string& token,
                          const std::string& password) {
    TokenLoginCost cost;
    const Exchange exchange = plainClient(address);
    if (!exchange) return cost;
    // The connection's thread is running once the client is answered.
    std::string answer;
    if (!exchange(request("getServerInfo"), &answer)) return cost;
    const std::map<int, double> before = threadCpu(server.pid(), "api conn");
    std::string parameters = R"({"token":")" + token + "\"";
    if (!password.empty()) parameters += R"(,"password":")" + password + "\"";
    const auto began = Clock::now();
    const LoginOutcome outcome = login(exchange, parameters + "}", true);
    cost.wallMs = secondsSince(began) * 1e3;
    if (!outcome.success) {
        std::fprintf(stderr, "token login refused\n");
        return TokenLoginCost();
    }
    double spent = 0;
    for (const auto& [thread, seconds] : threadCpu(server.pid(), "api conn")) {
        const auto earlier = before.find(thread);
        spent += seconds - (earlier != before.end() ? earlier->second : 0.0);
    }
    cost.apiConnCpuMs = spent * 1e3;
    return cost;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// The owner's download token over a one-file manifest, with the password
// when one is given; empty on failure.
std::string makeDownloadToken(const Exchange& owner, const std::string& file, const std::string& password) {
    std::string answer;
    if (!owner(request("send.createManifest", R"({"fileMappings":{")" + file + R"(":"f.txt"}})"), &answer))
        return std::string();
    const Parsed created(answer);
    if (!created.ok) {
        std::fprintf(stderr, "manifest refused: %s\n", answer.c_str());
        return std::string();
    }
    const std::string manifestId = created.returned()["manifestId"].text();
    if (!owner(request("send.waitForManifest", R"({"manifestId":")" + manifestId + "\"}"), &answer) ||
        !Parsed(answer).ok)
        return std::string();
    std::string parameters = R"({"manifestId":")" + manifestId + "\"";
    if (!password.empty()) parameters += R"(,"password":")" + password + "\"";
    if (!owner(request("send.createSharedToken", parameters + "}"), &answer)) return std::string();
    const Parsed token(answer);
    if (!token.ok) {
        std::fprintf(stderr, "token refused: %s\n", answer.c_str());
        return std::string();
    }
    return token.returned()["token"].text();
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int accounts = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--seconds") {
            seconds = std::atof(value.c_str());
        } else if (key == "--accounts") {
            accounts = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--accounts N]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (::geteuid() != 0) {
        std::printf("skipped: needs root\n");
        return 0;
    }
    const std::string reason = EtcSandbox::setUp();
    if (!reason.empty()) {
        std::fprintf(stderr, "no private /etc: %s\n", reason.c_str());
        return 1;
    }
    // Accounts for the PAM-miss runs, each logged in once: six sets (in
    // process, the API waiting for the result and the API polling the
    // status; 1 and 8 connections each).
    EtcSandbox::addUser(kOwner, kPassword);
    std::vector<std::vector<std::string>> fresh(7);
    for (int set = 0; set < 7; ++set) {
        // The last set: a few first logins timed while another client fails.
        for (int i = 0; i < (set == 6 ? 6 : accounts); ++i) {
            const std::string name = "twbl" + std::to_string(set) + "u" + std::to_string(i);
            EtcSandbox::addUser(name, kPassword);
            fresh[set].push_back(name);
        }
    }
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.channelMask = 0;
    q7::Debug::configure(settings);
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    kz::initUser("", {}, {});

    char pattern[] = "/tmp/tw-login-methods-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    ::chmod(dir.c_str(), 0755);
    const fs::path file = dir / "f.txt";
    tw::bench::writeWhole(file.string(), "token file\n");
    ::chmod(file.c_str(), 0644);
    const uint16_t recvPort = tw::test::freePort(SOCK_DGRAM);
    ApiServerProcess server;
    fs::create_directories(dir / "state");
    if (!server.start({"--api-port", "0", "--persistent-state-dir", (dir / "state").string(), "--recv-port",
                       std::to_string(recvPort), "--log-level", "3"},
                      (dir / "server.log").string()) ||
        !server.waitReady(600000)) {
        std::fprintf(stderr, "the server did not start:\n%s\n", server.log().c_str());
        return 1;
    }
    const kz::NetAddress address = tw::bench::ipAddress("127.0.0.1", server.port);

    // Fresh accounts, split over the connections so that none is used twice.
    auto freshFrom = [&](int set, int connections) {
        return [&fresh, set, connections](int thread, int i) {
            const size_t index = static_cast<size_t>(i) * connections + thread;
            return index < fresh[set].size() ? fresh[set][index] : std::string();
        };
    };
    auto asLogin = [](const std::function<std::string(int, int)>& names, const std::string& password) {
        return [names, password](int thread, int i) {
            const std::string name = names(thread, i);
            return name.empty() ? std::string() : userLogin(name, password);
        };
    };
    const auto owner = [](int, int) { return std::string(kOwner); };

    int set = 0;
    for (const int connections : {1, 8}) {
        const std::string suffix = "_" + std::to_string(connections) + (connections == 1 ? "_conn" : "_conns");
        std::printf("pam_miss_in_process%s: %.1f logins/s\n", suffix.c_str(),
                    inProcessRate(connections, seconds, freshFrom(set++, connections), kPassword, true));
        for (const bool pollStatus : {false, true}) {
            std::printf("pam_miss_api%s%s: %.1f logins/s\n", pollStatus ? "_status_poll" : "", suffix.c_str(),
                        loginRate(address, connections, seconds, asLogin(freshFrom(set++, connections), kPassword),
                                  true, pollStatus));
        }
    }
    for (const int connections : {1, 8}) {
        const std::string suffix = "_" + std::to_string(connections) + (connections == 1 ? "_conn" : "_conns");
        std::printf("cache_hit_in_process%s: %.1f logins/s\n", suffix.c_str(),
                    inProcessRate(connections, seconds, owner, kPassword, true));
        for (const bool pollStatus : {false, true}) {
            std::printf("cache_hit_api%s%s: %.1f logins/s\n", pollStatus ? "_status_poll" : "", suffix.c_str(),
                        loginRate(address, connections, seconds, asLogin(owner, kPassword), true, pollStatus));
        }
    }
    for (const int connections : {1, 8}) {
        const std::string suffix = "_" + std::to_string(connections) + (connections == 1 ? "_conn" : "_conns");
        std::printf("wrong_password_in_process%s: %.1f logins/s\n", suffix.c_str(),
                    inProcessRate(connections, seconds, owner, "not-the-password", false));
        std::printf("wrong_password_api_status_poll%s: %.1f logins/s\n", suffix.c_str(),
                    loginRate(address, connections, seconds, asLogin(owner, "not-the-password"), false, true));
    }

    // A first login's wall time alone and while another connection keeps
    // sending wrong passwords.
    for (const bool contended : {false, true}) {
        std::atomic<bool> stop{false};
        std::thread failer;
        if (contended) {
            failer = std::thread([&] {
                const Exchange exchange = plainClient(address);
                while (exchange && !stop.load()) login(exchange, userLogin(kOwner, "not-the-password"), true);
            });
            // Let the failing logins start.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::vector<double> wall;
        for (size_t i = contended ? 3 : 0; i < (contended ? 6u : 3u); ++i) {
            const Exchange exchange = plainClient(address);
            const auto began = Clock::now();
            if (!exchange || !login(exchange, userLogin(fresh[6][i], kPassword), true).success) {
                std::fprintf(stderr, "a first login failed\n");
                continue;
            }
            wall.push_back(secondsSince(began) * 1e3);
        }
        stop = true;
        if (failer.joinable()) failer.join();
        std::printf("pam_miss_api_login_wall_median%s: %.1f ms\n", contended ? "_while_another_fails" : "",
                    median(wall));
    }

    const Exchange ownerClient = plainClient(address);
    if (!ownerClient || !login(ownerClient, userLogin(kOwner, kPassword)).success) {
        std::fprintf(stderr, "the owner cannot log in\n");
        return 1;
    }
    const std::string protectedToken = makeDownloadToken(ownerClient, file.string(), kTokenPassword);
    const std::string plainToken = makeDownloadToken(ownerClient, file.string(), "");
    if (protectedToken.empty() || plainToken.empty()) return 1;
    const int rounds = 5;
    for (const bool withPassword : {false, true}) {
        std::vector<double> cpu, wall;
        for (int i = 0; i < rounds; ++i) {
            const TokenLoginCost cost = withPassword ? tokenLogin(server, address, protectedToken, kTokenPassword)
                                                     : tokenLogin(server, address, plainToken, "");
            if (cost.apiConnCpuMs < 0) return 1;
            cpu.push_back(cost.apiConnCpuMs);
            wall.push_back(cost.wallMs);
        }
        const char* name = withPassword ? "protected_token_login" : "plain_token_login";
        std::printf("%s_api_conn_cpu_median: %.1f ms\n", name, median(cpu));
        std::printf("%s_wall_median: %.1f ms\n", name, median(wall));
    }

    server.signal(SIGTERM);
    (void)server.waitExit(60000);
    fs::remove_all(dir);
    return 0;
}
