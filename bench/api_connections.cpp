// The cost of idle logged-in API connections: threads and resident memory
// per 1,000 connections that logged in with a PAM user (private copy of
// /etc in this process's own mount namespace; needs root), against the
// same number of idle connections to a bare API server measured in the same
// run. Each case runs in its own child process, so memory freed by one
// cannot hide the next one's growth.
#include "server/api/apimanager.h"

#include "arch/Alarm.h"
#include "arch/Debug.h"
#include "arch/Time.h"
#include "server/users/user.h"
#include "tests/server/api/apiconnsupport.h"
#include "tests/support/EtcSandbox.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using tw::test::ApiClient;

const char kPassword[] = "bench-Conn-pw1";
constexpr int kConnections = 1000;

long statusField(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

void setUpProcess() {
    signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    kz::initAlarm();
}

struct Figures {
    long threads = 0;
    long rssKb = 0;
    double seconds = 0;
    int failed = 0;
};

// Opens the connections (logging each in when asked) and measures what
// they added once all are idle.
Figures openIdle(const kz::NetAddress& address, bool login, std::vector<std::unique_ptr<ApiClient>>& clients) {
    Figures figures;
    const long threadsBefore = statusField("Threads");
    const long rssBefore = statusField("VmRSS");
    kz::Timer timer;
    for (int i = 0; i < kConnections; ++i) {
        auto client = std::make_unique<ApiClient>();
        if (!client->connect(address)) {
            ++figures.failed;
            continue;
        }
        if (login) {
            if (!client->login("twbenchconn", kPassword).success) ++figures.failed;
            // The login is adopted by the connection's next command.
            client->call("getRequestStatus");
        } else {
            client->call("echoText", R"({"text":"x"})");
        }
        clients.push_back(std::move(client));
    }
    figures.seconds = timer.seconds();
    figures.threads = statusField("Threads") - threadsBefore;
    figures.rssKb = statusField("VmRSS") - rssBefore;
    return figures;
}

int bareServer() {
    setUpProcess();
    tw::test::ServerThread server;
    server.server->setMaxUnauthenticatedConnections(kConnections * 2);
    kz::APIServer::SSLCertParams params;
    params.allowGenerate = true;
    server.start(params);
    if (!server.waitReady()) return 1;
    std::vector<std::unique_ptr<ApiClient>> clients;
    const Figures figures = openIdle(server.address(), false, clients);
    std::printf("bare_server_threads_per_1000_connections: %ld threads\n", figures.threads);
    std::printf("bare_server_rss_per_1000_connections: %.1f MB\n", figures.rssKb / 1024.0);
    if (figures.failed) std::fprintf(stderr, "%d connections failed\n", figures.failed);
    for (auto& client : clients) client->close();
    server.stop();
    return 0;
}

int loggedInManager() {
    setUpProcess();
    kz::initUser("", {}, {});
    kz::APIManager manager(kz::APIManager::EncryptionAvailable, 1);
    tw::test::ManagerServer server(manager);
    {
        // One login first, so the figures hold cache hits only: the PAM
        // cost per login is measured by the users benchmark.
        ApiClient warm;
        if (!warm.connect(server.address()) || !warm.login("twbenchconn", kPassword).success) {
            std::fprintf(stderr, "login failed\n");
            return 1;
        }
        warm.close();
    }
    tw::test::waitFor([&] { return manager.connectionCount() == 0; });
    std::vector<std::unique_ptr<ApiClient>> clients;
    const Figures figures = openIdle(server.address(), true, clients);
    std::printf("logged_in_threads_per_1000_connections: %ld threads\n", figures.threads);
    std::printf("logged_in_rss_per_1000_connections: %.1f MB\n", figures.rssKb / 1024.0);
    std::printf("logged_in_connect_and_login_rate: %.0f connections/s\n", kConnections / figures.seconds);
    std::printf("logged_in_unauthenticated_count_after: %zu connections\n", manager.unauthenticatedCount());
    if (figures.failed) std::fprintf(stderr, "%d connections or logins failed\n", figures.failed);
    for (auto& client : clients) client->close();
    server.stop();
    return 0;
}

int inChild(int (*body)()) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int code = body();
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main() {
    const std::string reason = tw::test::EtcSandbox::setUp();
    if (!reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 0;
    }
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.channelMask = 0;
    q7::Debug::configure(settings);
    tw::test::EtcSandbox::addUser("twbenchconn", kPassword);
    int result = inChild(bareServer);
    result |= inChild(loggedInManager);
    return result;
}
