// Sending from the receive port with real server processes: through the
// receivers' relay on loopback, and directly between two network
// namespaces joined by a veth pair (a peer on this very host can never share
// the receive port, so direct sharing needs a peer that is not this host).
// While one server sends from its receive port, the other sends to that
// same port; both trees must arrive byte for byte.
#include "server/transfer/transferstate.h"
#include "server/transport/qivsocketsecure.h"
#include "server/runtime/atrest.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TransferServerProcess.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;

constexpr const char* kPassword = "Mux-Xfer-Pw-5";
EtcSandbox::Account sAccount;
std::string sPrivateKey, sPublicKey;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    sAccount = EtcSandbox::addUser("twxmux", kPassword);
    if (!kz::SecureSocket::generatePersistentKeys(sPrivateKey, sPublicKey)) return std::string("no key pair");
    return std::string();
}));

// A child process with its standard output and error appended to a log
// file (the relay server).
class Child {
public:
    ~Child() { kill(); }

    bool start(const std::vector<std::string>& argv, const fs::path& log) {
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        mPid = ::fork();
        if (mPid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (out >= 0) {
                ::dup2(out, STDERR_FILENO);
                ::dup2(out, STDOUT_FILENO);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return mPid > 0;
    }

    bool running() { return mPid > 0 && ::waitpid(mPid, nullptr, WNOHANG) == 0; }

    void kill() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        mPid = -1;
    }

private:
    pid_t mPid = -1;
};

using Server = tw::test::TransferServerProcess;

// Two network namespaces joined by a veth pair; deleted again at the end,
// with whatever still runs in them killed first by the caller.
class NamespacePair {
public:
    static constexpr const char* kAddressA = "10.201.0.1";
    static constexpr const char* kAddressB = "10.201.0.2";

    NamespacePair() {
        removeLeftovers();
        static std::atomic<int> counter{0};
        const std::string base = "twmux-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (!run("ip netns add " + base + "-a")) return;
        a = base + "-a";
        if (!run("ip netns add " + base + "-b")) return;
        b = base + "-b";
        for (const std::string& command : {
                 "ip -n " + a + " link add va type veth peer name vb netns " + b,
                 "ip -n " + a + " addr add " + std::string(kAddressA) + "/24 dev va",
                 "ip -n " + b + " addr add " + std::string(kAddressB) + "/24 dev vb",
                 "ip -n " + a + " link set lo up",
                 "ip -n " + b + " link set lo up",
                 "ip -n " + a + " link set va up",
                 "ip -n " + b + " link set vb up",
             })
            if (!run(command)) return;
        mReady = true;
    }
    ~NamespacePair() {
        for (const std::string& ns : {a, b})
            if (!ns.empty()) run("ip netns del " + ns);
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    bool ready() const { return mReady; }

    std::string a, b;

private:
    // Pairs of a test process that no longer runs (killed before its
    // destructors ran) would otherwise stay for ever.
    static void removeLeftovers() {
        boost::system::error_code error;
        for (fs::directory_iterator it("/var/run/netns", error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("twmux-", 0) != 0) continue;
            const std::string pid = name.substr(6, name.find('-', 6) - 6);
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (!fs::exists("/proc/" + pid)) run("ip netns del " + name);
        }
    }

    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    bool mReady = false;
};

void writeContent(const fs::path& path, size_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    std::ofstream(path.string(), std::ios::binary) << bytes;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every regular file under src is in dst with the same bytes; the first
// difference otherwise.
std::string compareTrees(const fs::path& src, const fs::path& dst) {
    size_t files = 0;
    for (fs::recursive_directory_iterator it(src), end; it != end; ++it) {
        if (!fs::is_regular_file(it->path())) continue;
        ++files;
        const fs::path relative = it->path().lexically_relative(src);
        if (!fs::exists(dst / relative)) return relative.string() + " missing";
        if (readAll(it->path()) != readAll(dst / relative)) return relative.string() + " differs";
    }
    return files == 0 ? "no files" : std::string();
}

using tw::test::Listed;
using tw::test::parseList;

bool ended(const Listed& entry) {
    return entry.progress == unsigned(kz::TransferComplete) || entry.progress == unsigned(kz::TransferError);
}

class Multiplex : public ::testing::Test {
protected:
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        mSecret = kz::generateAtRestSecret();
        ASSERT_EQ(0, ::chmod(mDir.path().c_str(), 0755));
        mDir.write("private.key", sPrivateKey, 0600);
        mDir.write("public.key", sPublicKey, 0600);
    }

    // A server's config; extra is more JSON members, each with a leading
    // comma.
    fs::path config(const std::string& name, const std::string& host, uint16_t port,
                    const std::string& extra = std::string()) {
        const std::string text = "{\"stateDir\":\"" + (mDir / name).string() + "\",\"host\":\"" + host +
                                 "\",\"port\":" + std::to_string(port) + ",\"atRestSecret\":\"" + mSecret +
                                 "\",\"privateKeyFile\":\"" + (mDir / "private.key").string() +
                                 "\",\"publicKeyFile\":\"" + (mDir / "public.key").string() + "\",\"user\":\"" +
                                 sAccount.name + "\",\"password\":\"" + kPassword + "\"" + extra + "}";
        return mDir.write(name + ".json", text, 0600);
    }

    // A tree to send (a few blocks' worth and two small files) and an
    // empty target the receiving account owns.
    void makeTrees(const std::string& name, unsigned seed) {
        writeContent(mDir / ("src-" + name) / "big.bin", 2u << 20, seed);
        writeContent(mDir / ("src-" + name) / "d" / "small.txt", 1000, seed + 1);
        writeContent(mDir / ("src-" + name) / "d" / "e" / "one", 1, seed + 2);
        const fs::path target = mDir / ("dst-" + name);
        fs::create_directories(target);
        ASSERT_EQ(0, ::chown(target.c_str(), sAccount.uid, sAccount.gid));
    }

    // Sends the tree of `from` into the target of the same name.
    std::string send(Server& server, const std::string& destinationId, const std::string& name) {
        const std::string created = server.ask("create " + destinationId + " " + (mDir / ("src-" + name)).string() +
                                               " " + (mDir / ("dst-" + name)).string());
        return created.rfind("ok ", 0) == 0 ? std::string() : created;
    }

    // Waits until every transfer of every server has ended; their lists.
    std::vector<std::vector<Listed>> waitForTransfers(const std::vector<Server*>& servers, int timeoutMs) {
        std::vector<std::vector<Listed>> lists(servers.size());
        tw::test::waitFor(
            [&] {
                bool all = true;
                for (size_t i = 0; i < servers.size(); ++i) {
                    lists[i] = parseList(servers[i]->ask("list"));
                    all = all && !lists[i].empty() && std::all_of(lists[i].begin(), lists[i].end(), ended);
                }
                return all;
            },
            timeoutMs);
        return lists;
    }

    std::string logOf(const std::string& name) { return readAll(mDir / (name + ".log")); }
    std::string logTail(const std::string& name) {
        const std::string all = logOf(name);
        return name + ".log:\n" + all.substr(all.size() > 3000 ? all.size() - 3000 : 0) + "\n";
    }

    tw::test::TempDir mDir;
    std::string mSecret;
};

std::string summary(const std::vector<Listed>& list) {
    std::string out;
    for (const Listed& entry : list)
        out += entry.transferId + " progress " + std::to_string(entry.progress) + " acked " +
               std::to_string(entry.acked) + "/" + std::to_string(entry.blocks) + "; ";
    return out;
}

// A's receiver listens through the relay; A sends to B through that same
// relay while B sends to A's receive port. With the relay's multiplexing on,
// A's automatic port is its receive port (the relay binds the tunnel there,
// restricted to B); with it off, the automatic choice is a free port and
// naming the receive port is refused. Either way both trees arrive.
TEST_F(Multiplex, ThroughTheReceiversRelayBothWays) {
    for (const bool multiplex : {true, false}) {
        SCOPED_TRACE(multiplex ? "relay multiplexing on" : "relay multiplexing off");
        const std::string round = multiplex ? "on" : "off";
        const uint16_t relayPort = tw::test::freePort(SOCK_STREAM);
        const uint16_t receivePortA = tw::test::freePort(SOCK_DGRAM);
        ASSERT_NE(0, relayPort);
        ASSERT_NE(0, receivePortA);
        const std::string relay = "127.0.0.1:" + std::to_string(relayPort);

        Child relayServer;
        ASSERT_TRUE(relayServer.start({tw::test::testProgram("relayserver"), "127.0.0.1", std::to_string(relayPort)},
                                      mDir / ("relay-" + round + ".log")));
        ASSERT_TRUE(tw::test::waitFor([&] {
            return logOf("relay-" + round).find("Listening for server connections") != std::string::npos ||
                   !relayServer.running();
        }));
        ASSERT_TRUE(relayServer.running()) << logTail("relay-" + round);

        const std::string nameA = "a-" + round, nameB = "b-" + round;
        Server a, b;
        ASSERT_TRUE(a.start(config(nameA, "127.0.0.1", receivePortA,
                                   ",\"recvRelayHost\":\"127.0.0.1\",\"recvRelayPort\":" + std::to_string(relayPort) +
                                       ",\"recvRelayMultiplex\":" + (multiplex ? "true" : "false")),
                            mDir / (nameA + ".log")))
            << logTail(nameA);
        ASSERT_EQ(receivePortA, a.port);
        ASSERT_TRUE(b.start(config(nameB, "127.0.0.1", 0), mDir / (nameB + ".log"))) << logTail(nameB);

        const std::string toB = "destination 127.0.0.1 " + std::to_string(b.port) + " -1 ";
        if (!multiplex) {
            EXPECT_EQ("error Sender port already in use as the receiver port",
                      a.ask(toB + std::to_string(receivePortA) + " " + relay));
        }
        const std::string fromA = a.ask(toB + "-1 " + relay);
        ASSERT_EQ(0u, fromA.rfind("ok ", 0)) << fromA << "\n" << logTail(nameA);
        const std::string fromB = b.ask("destination 127.0.0.1 " + std::to_string(receivePortA));
        ASSERT_EQ(0u, fromB.rfind("ok ", 0)) << fromB << "\n" << logTail(nameB);

        makeTrees(nameA, 11);
        makeTrees(nameB, 23);
        ASSERT_EQ("", send(a, fromA.substr(3), nameA));
        ASSERT_EQ("", send(b, fromB.substr(3), nameB));
        const auto lists = waitForTransfers({&a, &b}, 90000);
        const std::string logs = logTail(nameA) + logTail(nameB) + logTail("relay-" + round);
        for (const auto& list : lists) {
            ASSERT_EQ(1u, list.size()) << logs;
            EXPECT_EQ(unsigned(kz::TransferComplete), list[0].progress) << summary(list) << "\n" << logs;
        }
        EXPECT_EQ("", compareTrees(mDir / ("src-" + nameA), mDir / ("dst-" + nameA)));
        EXPECT_EQ("", compareTrees(mDir / ("src-" + nameB), mDir / ("dst-" + nameB)));

        // Where the relay bound A's sending tunnel: its UDP socket is
        // restricted to B.
        const std::string tunnelTail = "] -> UDP [127.0.0.1:" + std::to_string(b.port) + "]";
        const std::string relayLog = logOf("relay-" + round);
        const size_t tunnel = relayLog.find(tunnelTail);
        ASSERT_NE(std::string::npos, tunnel) << relayLog;
        const size_t open = relayLog.rfind('[', tunnel);
        const std::string boundText = relayLog.substr(open + 1, tunnel - open - 1);
        const uint16_t tunnelPort = uint16_t(std::stoul(boundText.substr(boundText.rfind(':') + 1)));
        if (multiplex)
            EXPECT_EQ(receivePortA, tunnelPort) << boundText;
        else
            EXPECT_NE(receivePortA, tunnelPort) << boundText;

        EXPECT_TRUE(a.terminate());
        EXPECT_TRUE(b.terminate());
    }
}

// The two servers in namespaces of their own, each with a receiver on its
// veth address.
class NamespacedServers : public Multiplex {
protected:
    void SetUp() override {
        Multiplex::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        mNamespaces = std::make_unique<NamespacePair>();
        if (!mNamespaces->ready()) GTEST_SKIP() << "ip netns is not permitted here";
        ASSERT_TRUE(a.start(config("a", NamespacePair::kAddressA, 0), mDir / "a.log", mNamespaces->a))
            << logTail("a");
        ASSERT_TRUE(b.start(config("b", NamespacePair::kAddressB, 0), mDir / "b.log", mNamespaces->b))
            << logTail("b");
    }

    void TearDown() override {
        // The servers go before their namespaces.
        if (mNamespaces) {
            a.terminate();
            b.terminate();
        }
        mNamespaces.reset();
    }

    // A destination of `from` to the other server's receiver.
    std::string destination(Server& from, const char* peerAddress, uint16_t peerPort, int32_t senderPort) {
        return from.ask("destination " + std::string(peerAddress) + " " + std::to_string(peerPort) + " -1 " +
                        std::to_string(senderPort));
    }

    // The local port of the connection to peer, as its INFO line gives
    // it (the socket's address once connected); 0 when there is none.
    uint16_t connectionSourcePort(const std::string& name, const char* peerAddress, uint16_t peerPort) {
        const std::string log = logOf(name);
        const size_t arrow = log.find(" -> " + std::string(peerAddress) + ":" + std::to_string(peerPort) + "]");
        if (arrow == std::string::npos) return 0;
        const size_t colon = log.rfind(':', arrow);
        return uint16_t(std::stoul(log.substr(colon + 1, arrow - colon - 1)));
    }

    std::unique_ptr<NamespacePair> mNamespaces;
    Server a, b;
};

// A sends from its receive port (the automatic choice, B is not this host)
// while B sends to that very port from a port of its own: a connected
// sender socket on the receive port takes only its peer's datagrams, so
// both flows keep apart.
TEST_F(NamespacedServers, DirectSendingFromTheReceivePortWhileThePeerSendsToIt) {
    const std::string fromA = destination(a, NamespacePair::kAddressB, b.port, -1);
    ASSERT_EQ(0u, fromA.rfind("ok ", 0)) << fromA << "\n" << logTail("a");
    const std::string fromB = destination(b, NamespacePair::kAddressA, a.port, 0);
    ASSERT_EQ(0u, fromB.rfind("ok ", 0)) << fromB << "\n" << logTail("b");
    EXPECT_EQ(a.port, connectionSourcePort("a", NamespacePair::kAddressB, b.port)) << logTail("a");

    makeTrees("a", 31);
    makeTrees("b", 47);
    ASSERT_EQ("", send(a, fromA.substr(3), "a"));
    ASSERT_EQ("", send(b, fromB.substr(3), "b"));
    const auto lists = waitForTransfers({&a, &b}, 90000);
    for (const auto& list : lists) {
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(unsigned(kz::TransferComplete), list[0].progress)
            << summary(list) << "\n" << logTail("a") << logTail("b");
    }
    EXPECT_EQ("", compareTrees(mDir / "src-a", mDir / "dst-a"));
    EXPECT_EQ("", compareTrees(mDir / "src-b", mDir / "dst-b"));
}

// Both servers send from their receive ports to each other at once. Each
// sender's socket is connected to the other's receive port, the very
// address the other's sender sends from, so the system gives that socket
// the peer sender's datagrams too; it hands them over to its own receive
// port, and both trees arrive.
TEST_F(NamespacedServers, BothSendingFromTheirReceivePortsToEachOtherDeliverBothTrees) {
    const std::string fromA = destination(a, NamespacePair::kAddressB, b.port, -1);
    ASSERT_EQ(0u, fromA.rfind("ok ", 0)) << fromA;
    const std::string fromB = destination(b, NamespacePair::kAddressA, a.port, -1);
    ASSERT_EQ(0u, fromB.rfind("ok ", 0)) << fromB;
    EXPECT_EQ(a.port, connectionSourcePort("a", NamespacePair::kAddressB, b.port));
    EXPECT_EQ(b.port, connectionSourcePort("b", NamespacePair::kAddressA, a.port));

    makeTrees("a", 53);
    makeTrees("b", 59);
    ASSERT_EQ("", send(a, fromA.substr(3), "a"));
    ASSERT_EQ("", send(b, fromB.substr(3), "b"));
    const auto lists = waitForTransfers({&a, &b}, 90000);
    for (const auto& list : lists) {
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(unsigned(kz::TransferComplete), list[0].progress)
            << summary(list) << "\n" << logTail("a") << logTail("b");
    }
    EXPECT_EQ("", compareTrees(mDir / "src-a", mDir / "dst-a"));
    EXPECT_EQ("", compareTrees(mDir / "src-b", mDir / "dst-b"));
}

} // namespace
