// The relay server, driven over raw TCP and through relay-mode sockets.
//
// Two relays are used: one in this process (run() on a detached thread for
// the life of the test program, its log captured for the whole run) and the
// relay test program as a child process, started on a free port from a
// command line the fixture is given, ready once a TCP connect succeeds and
// stopped with SIGTERM.
#include "server/transport/relayserver.h"

#include "arch/Debug.h"
#include "arch/Process.h"
#include "arch/Socket.h"
#include "arch/Thread.h"
#include "server/transport/qivsocket.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

using tw::test::DebugCapture;
using tw::test::waitFor;
using Bytes = std::vector<uint8_t>;

NetAddress loopback(unsigned short port = 0) {
    return NetAddress(0x7F000001, port, NetAddress::kHostOrder);
}

Bytes pattern(size_t length, uint8_t first) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i * 13);
    return bytes;
}

unsigned short freeTcpPort() {
    TCPSocket probe;
    NetAddress bound;
    if (!probe.create() || !probe.listen(loopback()) || !probe.boundAddress(&bound)) return 0;
    return bound.port();
}

unsigned short freeUdpPort() {
    UDPSocket probe;
    NetAddress bound;
    if (!probe.create(loopback()) || !probe.boundAddress(&bound)) return 0;
    return bound.port();
}

bool acceptsConnections(const NetAddress& address) {
    TCPSocket probe;
    return probe.create() && probe.connect(address);
}

// The relay in this process. Its log goes to a capture that is never
// destroyed, since relay threads may log at any time until the program ends.
struct InProcessRelay {
    NetAddress address;
    DebugCapture* log = nullptr;
    // Held here so that they stay reachable for the life of the program.
    RelayServer* server = nullptr;
    Thread* thread = nullptr;

    static InProcessRelay& instance() {
        static InProcessRelay* relay = new InProcessRelay;
        return *relay;
    }

    std::vector<std::string> texts() const { return log->texts(); }

private:
    InProcessRelay() {
        log = new DebugCapture(q7::Debug::INFO | q7::Debug::WARNING | q7::Debug::ERROR);
        address = loopback(freeTcpPort());
        server = new RelayServer;
        thread = new Thread;
        const NetAddress listen = address;
        RelayServer* relay = server;
        EXPECT_TRUE(thread->run([relay, listen] { return relay->run(listen) ? 0 : 1; }, "relay accept",
                                Thread::kDetached));
        EXPECT_TRUE(waitFor([&] { return acceptsConnections(address); }));
    }
};

// A relay as a child process. The command line is a function of the port,
// so the same fixture can start the test program or the product's own
// relay command.
class RelayProcess {
public:
    using CommandLine = std::function<std::vector<std::string>(unsigned short port)>;

    explicit RelayProcess(const CommandLine& commandLine) {
        const unsigned short port = freeTcpPort();
        mAddress = loopback(port);
        EXPECT_TRUE(mProcess.start(commandLine(port), 0, std::set<int>()));
        EXPECT_TRUE(waitFor([&] { return acceptsConnections(mAddress) || !mProcess.isRunning(); }));
        EXPECT_TRUE(mProcess.isRunning());
    }

    ~RelayProcess() {
        mProcess.requestTermination();
        if (!waitFor([&] { return !mProcess.isRunning(); }, 10000)) mProcess.forceTerminate();
    }

    const NetAddress& address() const { return mAddress; }

private:
    q7::Process mProcess;
    NetAddress mAddress;
};

RelayProcess::CommandLine testProgramCommandLine() {
    return [](unsigned short port) {
        return std::vector<std::string>{tw::test::testProgram("relayserver"), "127.0.0.1", std::to_string(port)};
    };
}

bool anyContains(const std::vector<std::string>& texts, const std::string& needle) {
    for (const auto& text : texts)
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

bool logged(const std::string& needle) {
    return waitFor([&] { return anyContains(InProcessRelay::instance().texts(), needle); }, 5000);
}

// A plain UDP socket on 127.0.0.1.
struct Peer {
    UDPSocket socket;
    NetAddress address;
    Peer() {
        EXPECT_TRUE(socket.create(loopback()));
        EXPECT_TRUE(socket.setNonBlocking(true));
        EXPECT_TRUE(socket.boundAddress(&address));
    }
    // The next datagram within 5 s; false when none came.
    bool receive(Bytes* data, NetAddress* from = nullptr) {
        Bytes buffer(65536);
        ssize_t got = -1;
        if (!waitFor([&] { return (got = socket.recv(buffer.data(), buffer.size(), from)) >= 0; }, 5000))
            return false;
        buffer.resize(static_cast<size_t>(got));
        *data = buffer;
        return true;
    }
};

Bytes frameBytes(uint8_t type, const NetAddress& to, uint16_t length, const Bytes& data) {
    RelayFrameHeader header;
    header.type = type;
    header.netIp = to.isValid() ? to.netIpAddress() : 0;
    header.netPort = to.isValid() ? to.netPort() : 0;
    header.length = length;
    Bytes bytes(kRelayFrameHeaderSize);
    encodeRelayFrameHeader(header, bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// A tunnel opened over raw TCP: the test writes hellos and frames itself.
struct RawTunnel {
    TCPSocket tcp;
    NetAddress localTcp;

    explicit RawTunnel(const NetAddress& relay) {
        EXPECT_TRUE(tcp.create());
        EXPECT_TRUE(tcp.connect(relay));
        EXPECT_TRUE(tcp.boundAddress(&localTcp));
    }

    void hello(const NetAddress& local, const NetAddress& destination = NetAddress(), uint8_t type = 0) {
        RelayHello hello;
        hello.localNetIp = local.netIpAddress();
        hello.localNetPort = local.netPort();
        hello.recvBufferSize = 229376;
        hello.sendBufferSize = 0;
        if (destination.isValid()) {
            hello.destNetIp = destination.netIpAddress();
            hello.destNetPort = destination.netPort();
        }
        uint8_t bytes[kRelayHelloSize];
        encodeRelayHello(hello, bytes);
        bytes[0] = type;
        write(Bytes(bytes, bytes + sizeof bytes));
    }

    void write(const Bytes& bytes) { EXPECT_TRUE(tcp.sendAll(bytes.data(), bytes.size())); }

    // One frame from the relay: header and datagram.
    bool readFrame(RelayFrameHeader* header, Bytes* data) {
        if (tcp.poll(Socket::kPollRead, 5000) != Socket::kPollReadable) return false;
        uint8_t bytes[kRelayFrameHeaderSize];
        if (!tcp.recvAll(bytes, sizeof bytes)) return false;
        if (decodeRelayFrameHeader(bytes, sizeof bytes, header) != RelayDecodeResult::Ok) return false;
        data->resize(header->length);
        return header->length == 0 || tcp.recvAll(data->data(), data->size());
    }

    // The relay closed its end (within 5 s).
    bool closedByRelay() {
        if (tcp.poll(Socket::kPollRead, 5000) == Socket::kPollTimeout) return false;
        uint8_t byte;
        return tcp.recv(&byte, 1) <= 0;
    }
};

// Opens a tunnel bound to 127.0.0.1 with a port of its own and proves it
// forwards by sending one datagram to the peer; returns the tunnel's UDP
// address as the peer saw it.
NetAddress openTunnel(RawTunnel& tunnel, Peer& peer, const NetAddress& destination = NetAddress()) {
    tunnel.hello(loopback(), destination);
    const Bytes ping = {'p'};
    tunnel.write(frameBytes(1, peer.address, 1, ping));
    Bytes got;
    NetAddress from;
    EXPECT_TRUE(peer.receive(&got, &from));
    EXPECT_EQ(ping, got);
    return from;
}

// ---------------------------------------------------------------------------
// Raw TCP against the relay in this process

TEST(RelayServer, RefusesAHelloThatIsNotAHello) {
    RawTunnel tunnel(InProcessRelay::instance().address);
    tunnel.hello(loopback(), NetAddress(), 1);
    EXPECT_TRUE(tunnel.closedByRelay());
    EXPECT_TRUE(logged("Incorrect handshake packet received. Closing control port connection."));

    RawTunnel shortHello(InProcessRelay::instance().address);
    shortHello.write({0, 0, 0});
    shortHello.tcp.shutdown(TCPSocket::kShutdownSend);
    EXPECT_TRUE(shortHello.closedByRelay());
    EXPECT_TRUE(logged("Failed to receive handshake packet. Closing control port connection."));
}

TEST(RelayServer, ForwardsBothWaysAndLogsTheTunnel) {
    Peer peer;
    RawTunnel tunnel(InProcessRelay::instance().address);
    const NetAddress udp = openTunnel(tunnel, peer, peer.address);
    EXPECT_EQ(loopback().ipAddress(), udp.ipAddress());
    EXPECT_TRUE(logged("Server connection established: TCP recv buffer "));
    EXPECT_TRUE(logged("Connection established: tunnel TCP [" + tunnel.localTcp.toString() + "] <-> UDP [" +
                       udp.toString() + "] -> UDP [" + peer.address.toString() + "]"));
    EXPECT_TRUE(logged("    UDP outgoing recv buffer "));
    EXPECT_TRUE(logged("bytes [asked for 229376]; send buffer "));

    // Frame address 0 goes to the hello's destination.
    const Bytes toDestination = pattern(100, 1);
    tunnel.write(frameBytes(1, NetAddress(), 100, toDestination));
    Bytes got;
    ASSERT_TRUE(peer.receive(&got));
    EXPECT_EQ(toDestination, got);

    // A datagram from the network comes back framed with its sender.
    const Bytes reply = pattern(1500, 2);
    ASSERT_EQ(1500, peer.socket.send(reply.data(), reply.size(), udp));
    RelayFrameHeader header;
    ASSERT_TRUE(tunnel.readFrame(&header, &got));
    EXPECT_EQ(peer.address, NetAddress(header.netIp, header.netPort, NetAddress::kNetworkOrder));
    EXPECT_EQ(reply, got);

    // The client leaving ends the tunnel.
    tunnel.tcp.close();
    EXPECT_TRUE(logged("Shutting down due to TCP recv error/disconnect."));
    EXPECT_TRUE(logged("Closing relay connection."));
}

TEST(RelayServer, FrameLengths) {
    const struct {
        uint16_t length;
        bool delivered;
    } cases[] = {{1500, true}, {0, true}, {1, true}, {1501, false}, {0xFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Peer peer;
        RawTunnel tunnel(InProcessRelay::instance().address);
        openTunnel(tunnel, peer);
        const Bytes data = pattern(c.delivered ? c.length : 8, 3);
        tunnel.write(frameBytes(1, peer.address, c.length, data));
        if (c.delivered) {
            Bytes got;
            ASSERT_TRUE(peer.receive(&got));
            EXPECT_EQ(data, got);
        } else {
            EXPECT_TRUE(tunnel.closedByRelay());
            EXPECT_TRUE(logged("Protocol error: data packet too big."));
        }
    }
}

TEST(RelayServer, SecondHelloByteIsSkippedAndUnknownTypesEndTheTunnel) {
    Peer peer;
    RawTunnel tunnel(InProcessRelay::instance().address);
    openTunnel(tunnel, peer);
    // A lone 0: only that byte is taken, the frame after it is read whole.
    Bytes bytes = {0};
    const Bytes after = frameBytes(1, peer.address, 3, {7, 8, 9});
    bytes.insert(bytes.end(), after.begin(), after.end());
    tunnel.write(bytes);
    Bytes got;
    ASSERT_TRUE(peer.receive(&got));
    EXPECT_EQ(Bytes({7, 8, 9}), got);
    EXPECT_TRUE(logged("Handshake message received after the connection was established."));

    tunnel.write({9, 0, 0, 0});
    EXPECT_TRUE(tunnel.closedByRelay());
    EXPECT_TRUE(logged("Unknown message type 9"));
}

TEST(RelayServer, UnconnectedTunnelLosesFramesWithoutAddress) {
    Peer peer;
    RawTunnel tunnel(InProcessRelay::instance().address);
    openTunnel(tunnel, peer); // no destination in the hello
    tunnel.write(frameBytes(1, NetAddress(), 4, {1, 1, 1, 1}));
    tunnel.write(frameBytes(1, peer.address, 4, {2, 2, 2, 2}));
    Bytes got;
    ASSERT_TRUE(peer.receive(&got));
    EXPECT_EQ(Bytes({2, 2, 2, 2}), got) << "the frame without address is lost, the tunnel goes on";
}

TEST(RelayServer, LongNetworkDatagramIsCutTo1500) {
    Peer peer;
    RawTunnel tunnel(InProcessRelay::instance().address);
    const NetAddress udp = openTunnel(tunnel, peer);
    const Bytes big = pattern(2000, 4);
    ASSERT_EQ(2000, peer.socket.send(big.data(), big.size(), udp));
    RelayFrameHeader header;
    Bytes got;
    ASSERT_TRUE(tunnel.readFrame(&header, &got));
    EXPECT_EQ(1500, header.length);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 1500), got);
}

TEST(RelayServer, BadClientLeavesOtherTunnelsWorking) {
    Peer peer;
    RawTunnel good(InProcessRelay::instance().address);
    const NetAddress udp = openTunnel(good, peer);

    const Bytes garbage[] = {{0x55, 1, 2, 3}, frameBytes(1, peer.address, 1501, {}), {1, 0, 0}};
    for (const auto& bytes : garbage) {
        RawTunnel bad(InProcessRelay::instance().address);
        Peer badPeer;
        openTunnel(bad, badPeer);
        bad.write(bytes);
        bad.tcp.close();
    }
    const Bytes out = {5, 6};
    good.write(frameBytes(1, peer.address, 2, out));
    Bytes got;
    ASSERT_TRUE(peer.receive(&got));
    EXPECT_EQ(out, got);
    ASSERT_EQ(3, peer.socket.send("abc", 3, udp));
    RelayFrameHeader header;
    ASSERT_TRUE(good.readFrame(&header, &got));
    EXPECT_EQ(Bytes({'a', 'b', 'c'}), got);
}

// CPU time (user + system, clock ticks) of one thread of this process.
long threadCpuTicks(const std::string& tid) {
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

std::set<std::string> relayThreads() {
    std::set<std::string> tids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return tids;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "relay") tids.insert(entry->d_name);
    }
    closedir(dir);
    return tids;
}

// A tunnel connected to a port where nobody listens gets an ICMP refusal
// for its first datagram; the pending error must not keep the tunnel's
// thread spinning, and the tunnel must go on forwarding.
TEST(RelayServer, RefusalOnTheTunnelSocketDoesNotSpin) {
    const NetAddress closed = loopback(freeUdpPort());
    Peer peer;
    const std::set<std::string> before = relayThreads();
    RawTunnel tunnel(InProcessRelay::instance().address);
    openTunnel(tunnel, peer, closed);
    std::string tid;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& t : relayThreads())
            if (!before.count(t)) tid = t;
        return !tid.empty();
    }));

    // Nothing else is sent until the window is over: a later send would
    // take the pending error off the socket and hide a spinning wait.
    const long startTicks = threadCpuTicks(tid);
    tunnel.write(frameBytes(1, NetAddress(), 10, pattern(10, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // a quiet window, measured
    const long usedTicks = threadCpuTicks(tid) - startTicks;
    EXPECT_LE(usedTicks, 10) << "the relay thread spun on the pending error (ticks of 1/100 s)";

    Bytes got;
    tunnel.write(frameBytes(1, peer.address, 2, {4, 2}));
    ASSERT_TRUE(peer.receive(&got));
    EXPECT_EQ(Bytes({4, 2}), got);
}

TEST(RelayServer, ListeningFailureReturnsFalse) {
    InProcessRelay::instance(); // its capture records this test's log too
    RelayServer second;
    TCPSocket holder;
    ASSERT_TRUE(holder.create());
    ASSERT_TRUE(holder.listen(loopback()));
    NetAddress taken;
    ASSERT_TRUE(holder.boundAddress(&taken));
    // Address reuse lets a listener bind a port in TIME_WAIT, not one that is
    // listening.
    EXPECT_FALSE(second.run(taken));
    EXPECT_TRUE(logged("Failed to create listening socket: "));
}

// ---------------------------------------------------------------------------
// End to end through relay-mode sockets, against both relays

enum class RelayKind { InProcess, ChildProcess };

class RelayEndToEnd : public ::testing::TestWithParam<RelayKind> {
protected:
    void SetUp() override {
        if (GetParam() == RelayKind::InProcess) {
            mRelayAddress = InProcessRelay::instance().address;
        } else {
            mProcess = std::make_unique<RelayProcess>(testProgramCommandLine());
            mRelayAddress = mProcess->address();
        }
    }

    // Sends until the socket takes the datagram (it says would-block while
    // the relay connection comes up).
    static bool sendWhenReady(QivSocket& socket, const Bytes& data, const NetAddress& to = NetAddress()) {
        return waitFor([&] {
            socket.pollRecv(0);
            return socket.send(data.data(), data.size(), to) == static_cast<int64_t>(data.size());
        });
    }

    static bool receive(QivSocket& socket, Bytes* data, NetAddress* from) {
        uint8_t buffer[1500];
        int64_t got = -1;
        if (!waitFor([&] {
                socket.pollRecv(10);
                return (got = socket.recv(buffer, from, nullptr)) > 0;
            }))
            return false;
        data->assign(buffer, buffer + got);
        return true;
    }

    NetAddress mRelayAddress;
    std::unique_ptr<RelayProcess> mProcess;
};

TEST_P(RelayEndToEnd, RestrictedRelaySenderAndDirectReceiver) {
    QivSocket receiver;
    ASSERT_TRUE(receiver.bind(loopback()));
    QivSocket sender;
    sender.setRecvBufferSize(229376);
    sender.setSendBufferSize(5242880);
    sender.restrictDestination(receiver.boundAddress());
    sender.setRelay(mRelayAddress);
    ASSERT_TRUE(sender.bind(NetAddress(0, 0, NetAddress::kHostOrder)));

    const Bytes hello = pattern(1200, 1);
    ASSERT_TRUE(sendWhenReady(sender, hello));
    Bytes got;
    NetAddress tunnel;
    ASSERT_TRUE(receive(receiver, &got, &tunnel));
    EXPECT_EQ(hello, got);
    EXPECT_NE(0, tunnel.port());

    for (uint8_t i = 0; i < 20; ++i) {
        const Bytes reply = pattern(50 + i, i);
        ASSERT_EQ(static_cast<int64_t>(reply.size()), receiver.send(reply.data(), reply.size(), tunnel));
        NetAddress from;
        ASSERT_TRUE(receive(sender, &got, &from));
        EXPECT_EQ(reply, got);
        EXPECT_EQ(receiver.boundAddress(), from);
        ASSERT_TRUE(sendWhenReady(sender, got));
        ASSERT_TRUE(receive(receiver, &got, &from));
        EXPECT_EQ(reply, got);
        EXPECT_EQ(tunnel, from);
    }
}

TEST_P(RelayEndToEnd, DirectSenderAndUnrestrictedRelayReceiver) {
    const NetAddress receivePort = loopback(freeUdpPort());
    QivSocket receiver;
    receiver.setRelay(mRelayAddress);
    ASSERT_TRUE(receiver.bind(receivePort));
    QivSocket sender;
    sender.restrictDestination(receivePort);
    ASSERT_TRUE(sender.bind(loopback()));

    // Until the tunnel is up the port is not bound and datagrams are lost,
    // so the sender repeats.
    const Bytes first = pattern(300, 7);
    Bytes got;
    NetAddress from;
    uint8_t buffer[1500];
    ASSERT_TRUE(waitFor([&] {
        sender.send(first.data(), first.size());
        receiver.pollRecv(5);
        const int64_t n = receiver.recv(buffer, &from, nullptr);
        return n == static_cast<int64_t>(first.size()) && std::memcmp(buffer, first.data(), first.size()) == 0;
    }));
    EXPECT_EQ(sender.boundAddress(), from);

    const Bytes reply = pattern(1200, 8);
    ASSERT_TRUE(sendWhenReady(receiver, reply, from));
    NetAddress replyFrom;
    ASSERT_TRUE(receive(sender, &got, &replyFrom));
    EXPECT_EQ(reply, got);
    EXPECT_EQ(receivePort, replyFrom);
    // Without an address an unrestricted socket has nowhere to send.
    EXPECT_EQ(-5, receiver.send(reply.data(), reply.size()));
}

INSTANTIATE_TEST_SUITE_P(Relays, RelayEndToEnd, ::testing::Values(RelayKind::InProcess, RelayKind::ChildProcess),
                         [](const auto& param) {
                             return param.param == RelayKind::InProcess ? std::string("InProcess")
                                                                       : std::string("ChildProcess");
                         });

} // namespace
} // namespace kz
