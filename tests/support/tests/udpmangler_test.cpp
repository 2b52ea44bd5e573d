// The forwarder's random faults over real loopback sockets: the seed alone
// decides which datagrams are dropped, duplicated and held back, in both
// directions, and a failing test names its seed.
#include "tests/support/UdpMangler.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using tw::test::UdpMangler;
using Direction = UdpMangler::Direction;
using Action = UdpMangler::Action;

class Socket {
public:
    Socket() {
        mFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        EXPECT_EQ(bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        int size = 4 << 20;
        setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~Socket() { close(mFd); }
    uint16_t port() const { return mPort; }

    void sendTo(uint16_t port, uint32_t id) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7F000001);
        to.sin_port = htons(port);
        sendto(mFd, &id, sizeof(id), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // Every datagram until the line has been quiet for quietMs.
    std::vector<uint32_t> receiveUntilQuiet(int quietMs = 300, uint16_t* fromPort = nullptr) {
        std::vector<uint32_t> ids;
        for (;;) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) return ids;
            uint32_t id = 0;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            if (recvfrom(mFd, &id, sizeof(id), 0, reinterpret_cast<sockaddr*>(&from), &len) == sizeof(id)) {
                ids.push_back(id);
                if (fromPort) *fromPort = ntohs(from.sin_port);
            }
        }
    }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

// The actions a rule takes for count datagrams of one direction.
std::vector<Action> decisions(UdpMangler::Rule rule, Direction direction, int count) {
    std::vector<Action> out;
    std::vector<uint8_t> datagram(4);
    for (int i = 0; i < count; ++i) out.push_back(rule(direction, datagram));
    return out;
}

TEST(UdpManglerRandom, TheSeedAloneDecides) {
    const UdpMangler::Faults faults{0.2, 0.2, 0.2};
    const uint64_t seed = UdpMangler::chooseSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto a = UdpMangler::randomRule(seed, faults, faults);
    auto b = UdpMangler::randomRule(seed, faults, faults);
    // However the directions interleave, each direction's n-th decision is
    // the same.
    std::vector<Action> aUp, aDown;
    std::vector<uint8_t> datagram(4);
    for (int i = 0; i < 300; ++i) {
        aUp.push_back(a(Direction::ToServer, datagram));
        if (i % 3 == 0) aDown.push_back(a(Direction::ToClient, datagram));
    }
    EXPECT_EQ(decisions(b, Direction::ToClient, int(aDown.size())), aDown);
    EXPECT_EQ(decisions(b, Direction::ToServer, 300), aUp);
    EXPECT_NE(decisions(UdpMangler::randomRule(seed + 1, faults, faults), Direction::ToServer, 300), aUp);
    // Every kind of decision turns up at these rates; none at rate 0.
    for (Action action : {Action::Forward, Action::Drop, Action::Duplicate, Action::Hold})
        EXPECT_NE(std::count(aUp.begin(), aUp.end(), action), 0);
    const auto clean = decisions(UdpMangler::randomRule(seed, {}, {}), Direction::ToServer, 300);
    EXPECT_EQ(std::count(clean.begin(), clean.end(), Action::Forward), 300);
}

// Numbered datagrams both ways through the forwarder: what arrives is what
// the seed's decisions say, in a changed order.
TEST(UdpManglerRandom, FaultsBothWaysOverLoopback) {
    const uint64_t seed = UdpMangler::chooseSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const UdpMangler::Faults up{0.1, 0.1, 0.3};
    const UdpMangler::Faults down{0.2, 0.1, 0.0};
    Socket server, client;
    UdpMangler mangler(0x7F000001, server.port());
    mangler.setRandomFaults(seed, up, down);
    EXPECT_EQ(mangler.seed(), seed);

    constexpr int kCount = 200;
    for (uint32_t id = 0; id < kCount; ++id) client.sendTo(mangler.frontPort(), id);
    uint16_t replyTo = 0;
    const std::vector<uint32_t> atServer = server.receiveUntilQuiet(300, &replyTo);

    // The replica rule replays the forwarder's decisions.
    auto replica = UdpMangler::randomRule(seed, up, down);
    const auto upDecisions = decisions(replica, Direction::ToServer, kCount);
    std::map<uint32_t, int> expected, got;
    for (uint32_t id = 0; id < kCount; ++id) {
        const Action a = upDecisions[id];
        expected[id] = a == Action::Drop ? 0 : a == Action::Duplicate ? 2 : 1;
    }
    for (uint32_t id : atServer) ++got[id];
    for (uint32_t id = 0; id < kCount; ++id) EXPECT_EQ(got[id], expected[id]) << id;
    EXPECT_EQ(mangler.seen(Direction::ToServer), size_t(kCount));
    EXPECT_EQ(mangler.dropped(Direction::ToServer),
              size_t(std::count(upDecisions.begin(), upDecisions.end(), Action::Drop)));
    EXPECT_GT(mangler.held(Direction::ToServer), 0u);
    EXPECT_FALSE(std::is_sorted(atServer.begin(), atServer.end()));

    // The answers: the server echoes each id it got once, back to the client.
    std::vector<uint32_t> echoed;
    for (uint32_t id = 0; id < kCount; ++id) {
        if (got[id] == 0) continue;
        server.sendTo(replyTo, id);
        echoed.push_back(id);
    }
    const std::vector<uint32_t> atClient = client.receiveUntilQuiet();
    const auto downDecisions = decisions(replica, Direction::ToClient, int(echoed.size()));
    std::vector<uint32_t> expectedAtClient;
    for (size_t i = 0; i < echoed.size(); ++i) {
        if (downDecisions[i] == Action::Drop) continue;
        expectedAtClient.push_back(echoed[i]);
        if (downDecisions[i] == Action::Duplicate) expectedAtClient.push_back(echoed[i]);
    }
    // No reordering this way: the order is kept.
    EXPECT_EQ(atClient, expectedAtClient);
}

// The last datagram held back is not stuck: it goes out once the line is
// quiet.
TEST(UdpManglerRandom, HeldDatagramGoesOutWhenTheLineIsQuiet) {
    Socket server, client;
    UdpMangler mangler(0x7F000001, server.port());
    mangler.setRule([](Direction, std::vector<uint8_t>& d) {
        uint32_t id = 0;
        std::memcpy(&id, d.data(), sizeof(id));
        return id == 1 ? Action::Hold : Action::Forward;
    });
    client.sendTo(mangler.frontPort(), 1);
    client.sendTo(mangler.frontPort(), 2);
    client.sendTo(mangler.frontPort(), 3);
    EXPECT_EQ(server.receiveUntilQuiet(), (std::vector<uint32_t>{2, 1, 3}));
    client.sendTo(mangler.frontPort(), 1);
    EXPECT_EQ(server.receiveUntilQuiet(), (std::vector<uint32_t>{1}));
}

TEST(UdpManglerRandom, AFailingTestNamesItsSeed) {
    const tw::test::ChildResult result = tw::test::runInChild([] {
        Socket server;
        {
            UdpMangler mangler(0x7F000001, server.port());
            mangler.setRandomFaults(424242, {0.5, 0, 0}, {});
            ADD_FAILURE() << "a failure inside the child";
        }
        {
            UdpMangler plain(0x7F000001, server.port());
            plain.setRule({});
        }
        return 0;
    });
    EXPECT_NE(result.output.find("random faults seed 424242 (TW_MANGLER_SEED=424242 repeats them)"),
              std::string::npos)
        << result.output;
    // Only the mangler that used random faults says anything.
    EXPECT_EQ(result.output.find("UdpMangler"), result.output.rfind("UdpMangler")) << result.output;
}

} // namespace
