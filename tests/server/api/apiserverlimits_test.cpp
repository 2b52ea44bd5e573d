// The server under process-wide conditions, each in a forked child so the
// test process keeps its own limits and signal handling: the descriptor
// limit and the termination signal.
#include "server/api/apiserver.h"

#include "arch/Alarm.h"
#include "tests/server/api/apiservertestsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using kz::APIServer;
using kz::APISecurityContext;
using tw::test::EchoClient;
using tw::test::ServerThread;
using tw::test::waitFor;

// Child-side set-up: what main does before the server runs.
APIServer::SSLCertParams prepareChild() {
    signal(SIGPIPE, SIG_IGN);
    APISecurityContext::init(APISecurityContext::kTLS1_2);
    kz::initAlarm();
    APIServer::SSLCertParams params;
    params.allowGenerate = true;  // generated, nothing saved
    return params;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(APIServerLimitsTest, AcceptAtTheDescriptorLimitWaitsAndServesTheQueueOnceDescriptorsFree) {
    const tw::test::ChildResult result = tw::test::runInChild(
        [] {
            rlimit limit{256, 256};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
            const APIServer::SSLCertParams params = prepareChild();
            ServerThread server;
            server.start(params);
            if (!server.waitReady()) return 11;

            // Every descriptor taken (the clients' sockets made first), then
            // the clients connect: they wait in the listen backlog while
            // accept fails for lack of descriptors.
            constexpr int kClients = 20;
            std::vector<int> clientFds;
            for (int i = 0; i < kClients; ++i) clientFds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            std::vector<int> fillers;
            for (;;) {
                const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0) break;
                fillers.push_back(fd);
            }
            std::vector<kz::TCPSocket> clients;
            const kz::NetAddress address = server.address();
            for (int fd : clientFds) {
                if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address.sockAddr()), sizeof(sockaddr_in)) != 0)
                    return 16;
                clients.emplace_back();
                clients.back().create(fd);
                clients.back().setRecvTimeout(20000);
            }
            const double before = cpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            waitFor([&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(1); }, 5000);
            const double spent = cpuSeconds() - before;
            printf("cpu while out of descriptors: %.3f s of 1 s\n", spent);
            // A spinning accept burns what it gets of a core (over half of
            // one on a loaded machine); the waits cost well under a tenth.
            if (spent > 0.25) return 12;
            if (server.server->connectionCount() != 0) return 17;  // nothing could be accepted

            for (int fd : fillers) ::close(fd);
            // Every queued client is served once descriptors are back.
            for (auto& client : clients) {
                const std::string packet = tw::test::nativePacket(tw::test::echoRequest("q"));
                if (!client.sendAll(packet.data(), packet.size())) return 13;
                std::string magic;
                std::string payload;
                if (!tw::test::readNativePacket(client, &magic, &payload) || tw::test::echoedText(payload) != "q")
                    return 14;
            }
            clients.clear();
            return server.stop() ? 0 : 15;
        },
        60000);
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

TEST(APIServerLimitsTest, TheTerminationSignalStopsTheServer) {
    const tw::test::ChildResult result = tw::test::runInChild(
        [] {
            const APIServer::SSLCertParams params = prepareChild();
            ServerThread server;
            server.start(params);
            if (!server.waitReady()) return 11;
            EchoClient client;
            if (!client.connect(server.address()) || !client.roundTrip("{}")) return 12;
            ::kill(::getpid(), SIGTERM);
            if (!server.waitFinished(10000)) return 13;
            if (!server.join()) return 14;
            client.close();
            if (!server.server->waitForTermination(10000)) return 15;
            // The handler in place before run is back: the default one.
            struct sigaction action {};
            sigaction(SIGTERM, nullptr, &action);
            return action.sa_handler == SIG_DFL ? 0 : 16;
        },
        60000);
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

} // namespace
