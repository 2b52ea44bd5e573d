// LAN discovery: probes between two real sockets with the wait on another
// thread, hellos from a raw UDP client, and the waits and reply pace on an
// injected clock.
#include "server/transport/discovery.h"

#include "arch/Time.h"

#include "server/transport/qivsocketsecure.h"
#include "tests/support/SecureTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace kz;
using tw::test::FakeClock;

namespace {

// Loopback with port 0, so each socket bound to it gets a port of its own, which the tests read
// back through boundAddress() instead of fixing one.
const NetAddress kAny(0x7F000001, 0, NetAddress::kHostOrder);

// Probes are 16 bytes: buildProbe fills the whole vector, and a 17-byte probe is ignored in
// WhatIsRecordedAndWhatIsIgnored.
std::vector<uint8_t> probe(uint64_t id) {
    std::vector<uint8_t> p(16);
    DiscoveryManager::buildProbe(id, p.data());
    return p;
}

// Every byte of the 16-byte value is fill, so bytes 16 and 31 of a reply show which hello's value
// it carries; the hello itself is 32 bytes, and a 33-byte one is ignored.
std::vector<uint8_t> hello(uint8_t fill) {
    ByteArray<16> value;
    std::memset(value.data(), fill, 16);
    std::vector<uint8_t> h(32);
    DiscoveryManager::buildHello(value, h.data());
    return h;
}

// A plain UDP socket on loopback, as any program could use.
struct RawUdp {
    int fd;
    uint16_t port = 0;
    RawUdp() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // A 200 ms receive timeout makes receive() return an empty vector when no reply comes,
        // which is how the tests assert that nothing was sent.
        timeval tv{0, 200'000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawUdp() { close(fd); }
    NetAddress address() const { return NetAddress(0x7F000001, port, NetAddress::kHostOrder); }
    void sendTo(const NetAddress& to, const std::vector<uint8_t>& bytes) {
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.sockAddr()),
               to.sockAddrLen());
    }
    std::vector<uint8_t> receive() {
        std::vector<uint8_t> buffer(2000);
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A timed-out or failed recv returns -1, which this turns into an empty result instead of
        // a huge size_t.
        buffer.resize(n > 0 ? size_t(n) : 0);
        return buffer;
    }
};

// Receives what is waiting on the socket, handing 0x7F datagrams to the
// manager as a receive loop does.
size_t drain(SecureSocket& socket, DiscoveryManager& manager, uint32_t flags) {
    // handled counts datagrams handed to the manager, not ones it records: a 33-byte hello still
    // counts.
    size_t handled = 0;
    uint8_t buffer[1500];
    for (;;) {
        NetAddress from;
        const int64_t n = socket.recv(buffer, &from);
        // Returns once recv gives no datagram, so a drain only takes what has already arrived.
        if (n <= 0) return handled;
        // Datagrams whose first byte is not 0x7F are read and skipped without being counted.
        if (buffer[0] == 0x7F) {
            manager.processDiscoverPacket(from, buffer, n, flags);
            ++handled;
        }
    }
}

} // namespace

TEST(Discovery, ProbeBetweenTwoSocketsWithTheWaitOnAnotherThread) {
    DiscoveryManager receiving;
    DiscoveryManager sending;
    SecureSocket a, b;
    ASSERT_TRUE(a.bind(kAny));
    ASSERT_TRUE(b.bind(kAny));

    const uint64_t id = 0x1122334455667788ull;
    // Starts as a failure, so if the waiter never assigns it the checks below fail.
    Response waited(std::string("not done"), OperationFailed);
    NetAddress found;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        // Waits up to 10 s, counted in microseconds from now; until this call registers the id,
        // probes for it are dropped.
        waited = receiving.doRecvDiscoverPacket(id, getTimeMicroseconds(), 10'000'000, &found);
        done = true;
    });
    // Until the waiter has registered the id, a probe would be ignored: keep
    // probing and draining until the wait returns.
    bool sent = false;
    ASSERT_TRUE(tw::test::waitFor([&] {
        // Each round sends one probe from b to a's address; sent reports whether the datagram left
        // b.
        EXPECT_TRUE(sending.doSendDiscoverPacket(id, a.boundAddress(), b, &sent).success());
        a.pollRecv(10);
        // Only the manager on a's side sees the probe, with probes accepted, and records b's
        // address against the id once the wait has registered it.
        drain(a, receiving, DiscoveryManager::AcceptProbes);
        return done.load();
    }));
    waiter.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(waited.success());
    // The recorded address is the probe's source, the bound address of b.
    EXPECT_EQ(found, b.boundAddress());

    // The id stays with its address: a second wait returns at once.
    NetAddress again;
    // Start time 0 and timeout 0 would end any wait at once, so success here comes only from the
    // address kept for the id.
    EXPECT_TRUE(receiving.doRecvDiscoverPacket(id, 0, 0, &again).success());
    EXPECT_EQ(again, b.boundAddress());
}

TEST(Discovery, ProbeSendFailureIsReported) {
    DiscoveryManager manager;
    SecureSocket unbound;
    bool sent = true;
    // An unbound socket cannot send; sent starts true so the check proves it is written as false
    // on failure.
    const Response r = manager.doSendDiscoverPacket(1, NetAddress(0x7F000001, 9, NetAddress::kHostOrder), unbound, &sent);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.message(), "Failed to send discovery packet");
    EXPECT_EQ(r.errorType(), OperationFailed);
    EXPECT_FALSE(sent);
}

TEST(Discovery, WhatIsRecordedAndWhatIsIgnored) {
    const NetAddress from(0x7F000001, 4000, NetAddress::kHostOrder);
    auto badMagic = probe(5);
    // Flipping one bit of byte 3 breaks the magic, so the manager drops this probe.
    badMagic[3] ^= 1;
    auto longProbe = probe(5);
    longProbe.push_back(0);
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        uint32_t flags;
        bool recorded;
    } cases[] = {
        {"probe", probe(5), DiscoveryManager::AcceptProbes, true},
        {"probe, hellos only", probe(5), DiscoveryManager::AcceptHellos, false},
        {"wrong magic", badMagic, DiscoveryManager::AcceptProbes, false},
        {"17 bytes", longProbe, 3, false},
        {"probe for another id", probe(6), 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The datagram arrives while the wait for id 5 sleeps.
        FakeClock clock;
        // Each case gets its own clock and manager, so no id or record carries over between cases.
        DiscoveryManager manager(clock);
        bool delivered = false;
        // The hook runs on the manager's first sleep inside the wait, so the datagram arrives
        // after id 5 is registered; delivered stops a second delivery.
        clock.setSleepHook([&](uint32_t) {
            if (!delivered) manager.processDiscoverPacket(from, c.datagram.data(), int64_t(c.datagram.size()), c.flags);
            delivered = true;
        });
        NetAddress found;
        // One second on the fake clock: a case that is not recorded runs the wait out and fails.
        const Response r = manager.doRecvDiscoverPacket(5, clock.nowUs(), 1'000'000, &found);
        EXPECT_EQ(r.success(), c.recorded);
        if (c.recorded) {
            EXPECT_EQ(found, from);
        }
    }
}

TEST(Discovery, WaitTimesOutOnTheClock) {
    FakeClock clock;
    // Every sleep of the wait must be 100 ms.
    clock.setSleepHook([](uint32_t ms) { EXPECT_EQ(ms, 100u); });
    DiscoveryManager manager(clock);
    NetAddress found;
    const Response r = manager.doRecvDiscoverPacket(9, clock.nowUs(), 1'500'000, &found);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.message(), "Discover id not received within 1.50 seconds");
    EXPECT_EQ(r.errorType(), OperationFailed);
    // Fifteen sleeps make exactly 1.5 s, not yet past the timeout; the sixteenth brings 1.6 s and
    // ends the wait.
    EXPECT_EQ(clock.sleeps(), 16u);  // gives up once more than 1.5 s have passed
    // The id is gone: a probe arriving now is not recorded.
    const auto p = probe(9);
    // The failed wait removed id 9, so this probe finds no one waiting and is dropped.
    manager.processDiscoverPacket(NetAddress(0x7F000001, 1, NetAddress::kHostOrder), p.data(), 16, 1);
    EXPECT_FALSE(manager.doRecvDiscoverPacket(9, clock.nowUs(), 0, &found).success());

    // A probe that arrives before anyone waits is not recorded either.
    const auto q = probe(10);
    manager.processDiscoverPacket(NetAddress(0x7F000001, 1, NetAddress::kHostOrder), q.data(), 16, 1);
    EXPECT_FALSE(manager.doRecvDiscoverPacket(10, clock.nowUs(), 0, &found).success());
}

// An id handed out before its wait runs keeps a probe that arrives in
// between; a forgotten one does not.
TEST(Discovery, AnExpectedIdKeepsAProbeThatComesBeforeItsWait) {
    FakeClock clock;
    DiscoveryManager manager(clock);
    const NetAddress from(0x7F000001, 4100, NetAddress::kHostOrder);
    // expectDiscoverPacket registers an id ahead of its wait so an early probe is kept;
    // forgetDiscoverPacket takes the registration back.
    manager.expectDiscoverPacket(11);
    manager.expectDiscoverPacket(12);
    manager.forgetDiscoverPacket(12);
    for (uint64_t id : {11, 12}) {
        const auto p = probe(id);
        manager.processDiscoverPacket(from, p.data(), 16, DiscoveryManager::AcceptProbes);
    }
    NetAddress found;
    // Timeout 0 still succeeds because the probe for 11 was already recorded.
    const Response r = manager.doRecvDiscoverPacket(11, clock.nowUs(), 0, &found);
    EXPECT_TRUE(r.success()) << r.message();
    EXPECT_EQ(found, from);
    // No sleep: the recorded address is returned before the wait loop ever sleeps.
    EXPECT_EQ(clock.sleeps(), 0u);
    // 12 was forgotten before its probe came, so that probe was dropped.
    EXPECT_FALSE(manager.doRecvDiscoverPacket(12, clock.nowUs(), 0, &found).success());
}

TEST(Discovery, HellosAreAnsweredOncePerPassWithTheLatestValue) {
    FakeClock clock;
    DiscoveryManager manager(clock);
    SecureSocket port;
    ASSERT_TRUE(port.bind(kAny));
    RawUdp client;

    client.sendTo(port.boundAddress(), hello(0x11));
    client.sendTo(port.boundAddress(), hello(0x22));
    auto shortHello = hello(0x33);
    shortHello.push_back(0);  // 33 bytes: ignored
    client.sendTo(port.boundAddress(), shortHello);
    size_t total = 0;
    // drain counts all three datagrams, the ignored 33-byte one included, since it only checks the
    // first byte.
    ASSERT_TRUE(tw::test::waitFor([&] {
        port.pollRecv(10);
        total += drain(port, manager, DiscoveryManager::AcceptProbes | DiscoveryManager::AcceptHellos);
        return total == 3;
    }));

    // Within 2 s of the last pass (construction counts): nothing.
    clock.advanceUs(1'999'999);
    manager.broadcastReply(port);
    EXPECT_TRUE(client.receive().empty());
    // Exactly 2 s after construction is enough for a pass.
    clock.advanceUs(1);
    manager.broadcastReply(port);
    auto reply = client.receive();
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data()), 16), std::string("\x7FTideWheel Here!", 16));
    // Both hellos came from the same client address, so the later value 0x22 replaced 0x11 and a
    // single reply carries it.
    EXPECT_EQ(reply[16], 0x22);
    EXPECT_EQ(reply[31], 0x22);
    EXPECT_TRUE(client.receive().empty());  // one reply only

    // The next hello waits for the next pass, 2 s after this one.
    client.sendTo(port.boundAddress(), hello(0x44));
    ASSERT_TRUE(tw::test::waitFor([&] {
        port.pollRecv(10);
        return drain(port, manager, 3) == 1;
    }));
    // One second after the last pass is too early, even with a hello waiting.
    clock.advanceUs(1'000'000);
    manager.broadcastReply(port);
    EXPECT_TRUE(client.receive().empty());
    clock.advanceUs(1'000'000);
    manager.broadcastReply(port);
    EXPECT_EQ(client.receive().size(), 32u);
}

TEST(Discovery, HellosNeedTheirFlag) {
    FakeClock clock;
    DiscoveryManager manager(clock);
    SecureSocket port;
    ASSERT_TRUE(port.bind(kAny));
    RawUdp client;
    const auto h = hello(0x55);
    // Only AcceptProbes is passed, so the hello is not kept.
    manager.processDiscoverPacket(client.address(), h.data(), 32, DiscoveryManager::AcceptProbes);
    // Five seconds is well past the 2 s pace, so an empty receive means no hello was listed, not
    // that the pass came too early.
    clock.advanceUs(5'000'000);
    manager.broadcastReply(port);
    EXPECT_TRUE(client.receive().empty());
}

TEST(Discovery, HelloTableTakesAtMost1024AddressesPerPass) {
    FakeClock clock;
    DiscoveryManager manager(clock);
    SecureSocket port;
    ASSERT_TRUE(port.bind(kAny));
    RawUdp listed, late;
    // The listed client is among the first 1,024 addresses.
    const auto first = hello(0x01);
    // Listed goes first, so the table still has room for it.
    manager.processDiscoverPacket(listed.address(), first.data(), 32, 3);
    for (uint32_t i = 1; i < DiscoveryManager::kMaxHellosPerPass + 10; ++i) {
        const auto h = hello(0x02);
        manager.processDiscoverPacket(NetAddress(0x7F000003, uint16_t(1000 + i), NetAddress::kHostOrder), h.data(),
                                      32, 3);
    }
    const auto dropped = hello(0x03);
    // Arrives with the table full, so its address is not added.
    manager.processDiscoverPacket(late.address(), dropped.data(), 32, 3);
    // A listed address still updates its value.
    const auto updated = hello(0x04);
    manager.processDiscoverPacket(listed.address(), updated.data(), 32, 3);
    clock.advanceUs(2'000'000);
    manager.broadcastReply(port);
    auto reply = listed.receive();
    ASSERT_EQ(reply.size(), 32u);
    // The listed address gets the updated value 0x04, not its first one.
    EXPECT_EQ(reply[16], 0x04);
    EXPECT_TRUE(late.receive().empty());
}
