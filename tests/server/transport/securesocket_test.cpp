// The secure socket over real UDP on 127.0.0.1: dispatch, handshakes and
// data per cipher, result codes, a Python client as an independent peer, a
// mangling forwarder for lost, repeated and altered datagrams, the rekey
// limits, loss simulation and the trace.
#include "server/transport/qivsocketsecure.h"
#include "server/transport/relayserver.h"
#include "arch/Thread.h"

#include "arch/Time.h"

#include "tests/support/SecureTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UdpMangler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

using namespace kz;
using tw::test::FakeClock;
using tw::test::UdpMangler;

namespace {

const NetAddress kLoopback(0x7F000001, 0, NetAddress::kHostOrder);

struct Keys {
    std::string priv, pub;
    Keys() { EXPECT_TRUE(SecureSocket::generatePersistentKeys(priv, pub)); }
};
const Keys& serverKeys() {
    static Keys k;
    return k;
}
const Keys& clientKeys() {
    static Keys k;
    return k;
}

bool contains(const std::vector<std::string>& texts, const std::string& needle) {
    for (const auto& t : texts)
        if (t.find(needle) != std::string::npos) return true;
    return false;
}

// One received datagram's outcome, or nothing within the time.
struct Received {
    int64_t result = -1;
    NetAddress from;
    std::vector<uint8_t> payload;
    std::string peerKey;
    SecureSocket::CipherData cipher;
};

bool receiveOne(SecureSocket& socket, Received& out, int timeoutMs = 2000) {
    uint8_t buffer[1500];
    const uint64_t deadline = getTimeMicroseconds() + uint64_t(timeoutMs) * 1000;
    for (;;) {
        out = Received();
        const int64_t n = socket.recv(buffer, &out.from, nullptr, &out.peerKey, &out.cipher);
        if (n != -1 || errno != EAGAIN) {
            out.result = n;
            if (n > 0) out.payload.assign(buffer, buffer + n);
            return true;
        }
        const uint64_t now = getTimeMicroseconds();
        if (now >= deadline) return false;
        socket.pollRecv(int((deadline - now) / 1000) + 1);
    }
}

struct Server {
    SecureSocket socket;
    explicit Server(SecureSocket::MinCipher minCipher = MinCipherEncrypted, const std::set<std::string>& authorised = {},
                    const Clock* clock = nullptr) {
        if (clock) socket.setClockForTesting(*clock);
        EXPECT_TRUE(socket.bind(kLoopback));
        EXPECT_TRUE(socket.setEncryptedReceiver(serverKeys().priv, serverKeys().pub, authorised, minCipher));
    }
    NetAddress address() const { return socket.boundAddress(); }
};

struct Client {
    SecureSocket socket;
    Client(const NetAddress& to, SecureSocket::MinCipher minCipher = MinCipherEncrypted,
           const Clock* clock = nullptr) {
        if (clock) socket.setClockForTesting(*clock);
        socket.restrictDestination(to);
        EXPECT_TRUE(socket.bind(kLoopback));
        EXPECT_TRUE(socket.setEncryptedSender(clientKeys().priv, clientKeys().pub, minCipher));
    }
};

// Runs both ends until the client is connected, an error reaches the client,
// or the deadline passes. Returns the client's last negative result or 0.
// Runs rounds until the client is connected (0), a receive fails (< -1), the
// real-time limit passes or, when maxRounds is set, that many rounds have
// run (1). A test that waits out the protocol's own timers on a fake clock
// bounds the rounds, not real time, so a loaded machine cannot cut it short.
int64_t connect(Client& client, Server& server, int timeoutMs = 5000, const std::function<void()>& tick = {},
                int maxRounds = 0) {
    const uint64_t deadline = getTimeMicroseconds() + uint64_t(timeoutMs) * 1000;
    uint8_t buffer[1500];
    for (int round = 0; getTimeMicroseconds() < deadline && (maxRounds == 0 || round < maxRounds); ++round) {
        client.socket.service(client.socket.destinationAddress());
        server.socket.pollRecv(5);
        while (server.socket.recv(buffer) != -1) {
        }
        client.socket.pollRecv(5);
        int64_t r;
        while ((r = client.socket.recv(buffer)) != -1) {
            if (r < -1) return r;
        }
        if (!client.socket.isSenderDisconnected()) return 0;
        if (tick) tick();
    }
    return 1;
}

} // namespace

TEST(SecureSocket, PlainAndDiscoveryDatagramsPassUnchanged) {
    SecureSocket plain;
    ASSERT_TRUE(plain.bind(kLoopback));
    Server server;
    Client client(server.address());
    SecureSocket sender;
    ASSERT_TRUE(sender.bind(kLoopback));

    const std::vector<uint8_t> clientConnect(436, 0x81);
    const std::vector<uint8_t> discovery = {0x7F, 1, 2, 3};
    Received r;
    // A plain socket hands a 0x81 datagram to its caller as it is ...
    ASSERT_GE(sender.sendRaw(clientConnect.data(), clientConnect.size(), plain.boundAddress()), 0);
    ASSERT_TRUE(receiveOne(plain, r));
    EXPECT_EQ(r.result, 436);
    EXPECT_EQ(r.payload, clientConnect);
    // ... an encrypted server treats it as a ClientConnect.
    ASSERT_GE(sender.sendRaw(clientConnect.data(), clientConnect.size(), server.address()), 0);
    ASSERT_TRUE(receiveOne(server.socket, r));
    EXPECT_EQ(r.result, 0);
    // 0x7F comes through unchanged in both modes.
    for (SecureSocket* s : {&server.socket, &client.socket}) {
        ASSERT_GE(sender.sendRaw(discovery.data(), discovery.size(), s->boundAddress()), 0);
        if (s == &client.socket) {
            // The client's socket only hears its destination: send from there.
            ASSERT_GE(server.socket.sendRaw(discovery.data(), discovery.size(), s->boundAddress()), 0);
        }
        ASSERT_TRUE(receiveOne(*s, r));
        EXPECT_EQ(r.result, 4);
        EXPECT_EQ(r.payload, discovery);
    }
}

TEST(SecureSocket, HandshakeAndEchoPerCipher) {
    Server server(MinCipherAny);
    Client client(server.address(), MinCipherAny);
    EXPECT_TRUE(client.socket.isSenderDisconnected());
    EXPECT_FALSE(client.socket.canSend(server.address()));
    ASSERT_EQ(connect(client, server), 0);
    EXPECT_TRUE(client.socket.canSend(server.address()));
    EXPECT_EQ(client.socket.sendOverhead(), 18u);
    EXPECT_EQ(client.socket.timeSinceLastSenderConnection(), 0u);

    SecureSocket::SecureConnectionDetails details;
    ASSERT_TRUE(client.socket.getSecureConnectionDetails(details));
    EXPECT_EQ(details.state, 2u);
    EXPECT_EQ(details.peerPublicKey, serverKeys().pub);

    // The client's minimum 0 picks "none" first; the server answers each
    // packet with the cipher it came with, which the client then reports.
    const std::vector<uint8_t> payload(1000, 0xC3);
    ASSERT_EQ(client.socket.send(payload.data(), payload.size(), "", MinCipherAny), 1018);
    Received atServer;
    ASSERT_TRUE(receiveOne(server.socket, atServer));
    EXPECT_EQ(atServer.result, 1000);
    EXPECT_EQ(atServer.payload, payload);
    EXPECT_EQ(atServer.peerKey, clientKeys().pub);
    EXPECT_EQ(atServer.cipher.cipher, uint32_t(CipherNone));
    ASSERT_TRUE(server.socket.getSecureConnectionDetails(details, atServer.from));
    EXPECT_EQ(details.state, 2u);
    EXPECT_EQ(details.peerPublicKey, clientKeys().pub);

    for (uint32_t cipher = 0; cipher < 5; ++cipher) {
        SCOPED_TRACE(cipher);
        SecureSocket::CipherData data;
        data.cipher = cipher;
        const std::vector<uint8_t> message(100 + cipher, uint8_t(cipher));
        ASSERT_EQ(server.socket.send(message.data(), message.size(), atServer.from, data), int64_t(message.size() + 18));
        Received atClient;
        ASSERT_TRUE(receiveOne(client.socket, atClient));
        EXPECT_EQ(atClient.payload, message);
        EXPECT_EQ(atClient.cipher.cipher, cipher);
        EXPECT_EQ(atClient.peerKey, serverKeys().pub);
    }
}

TEST(SecureSocket, SendCodes) {
    Server server;
    Client client(server.address());
    client.socket.setMaxPacketSize(1500);
    server.socket.setMaxPacketSize(1500);

    // Not connected yet: would-block, while the handshake starts.
    errno = 0;
    EXPECT_EQ(client.socket.send("x", 1, "", MinCipherEncrypted), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Another address than the restricted destination: -5.
    EXPECT_EQ(client.socket.send("x", 1, NetAddress(0x7F000001, 9, NetAddress::kHostOrder), "", MinCipherEncrypted),
              -5);
    ASSERT_EQ(connect(client, server), 0);

    std::vector<uint8_t> big(1483, 1);
    EXPECT_EQ(client.socket.send(big.data(), big.size(), "", MinCipherEncrypted), -4);
    EXPECT_EQ(client.socket.send(big.data(), 1482, "", MinCipherEncrypted), 1500);
    Received r;
    ASSERT_TRUE(receiveOne(server.socket, r));
    EXPECT_EQ(r.result, 1482);
    // An empty payload sends nothing.
    EXPECT_EQ(client.socket.send(big.data(), 0, "", MinCipherEncrypted), 0);
    // A different expected key: -9, nothing sent.
    EXPECT_EQ(client.socket.send("x", 1, clientKeys().pub, MinCipherEncrypted), -9);
    // No cipher for a minimum above 3.
    EXPECT_EQ(client.socket.send("x", 1, "", static_cast<SecureSocket::MinCipher>(4)), -10);
    EXPECT_FALSE(receiveOne(server.socket, r, 100));

    // The server has no connection for an unknown address.
    errno = 0;
    EXPECT_EQ(server.socket.send("x", 1, NetAddress(0x7F000001, 9, NetAddress::kHostOrder), "", MinCipherEncrypted),
              -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    SecureSocket::SecureConnectionDetails details;
    EXPECT_FALSE(server.socket.getSecureConnectionDetails(details, NetAddress(0x7F000001, 9, NetAddress::kHostOrder)));

    struct Text {
        int64_t code;
        const char* text;
    } texts[] = {{-6, "Secure connection failed: credentials refused."},
                 {-7, "Secure connection failed: unrecognized credentials."},
                 {-8, "Failed to encrypt data."},
                 {-9, "Secure connection failed: unrecognized credentials."},
                 {-10, "Secure connection failed: no compatible ciphers."},
                 {-2, "Unknown error"},
                 {-5, "No destination specified."}};
    for (const Text& t : texts) EXPECT_EQ(SecureSocket::errorString(t.code), t.text) << t.code;
}

TEST(SecureSocket, HandshakeResendIsPacedWhileNegotiating) {
    // A silent "server": a plain socket that counts what arrives.
    SecureSocket silent;
    ASSERT_TRUE(silent.bind(kLoopback));
    FakeClock clock;
    Client client(silent.boundAddress(), MinCipherEncrypted, &clock);
    for (int i = 0; i < 20; ++i) {
        errno = 0;
        EXPECT_EQ(client.socket.send("x", 1, "", MinCipherEncrypted), -1);
        EXPECT_EQ(errno, EAGAIN);
        client.socket.service(NetAddress());
        clock.advanceUs(100'000);  // 2 s in all
    }
    size_t connects = 0;
    Received r;
    while (receiveOne(silent, r, 200)) {
        ASSERT_EQ(r.result, 436);
        EXPECT_EQ(r.payload[0], 0x81);
        ++connects;
    }
    EXPECT_EQ(connects, 2u);  // at 0 s and 1 s
    SecureSocket::SecureConnectionDetails details;
    ASSERT_TRUE(client.socket.getSecureConnectionDetails(details));
    EXPECT_EQ(details.state, 1u);
    EXPECT_EQ(client.socket.unresponsiveHandshakeCount(), 1u);
}

TEST(SecureSocket, PinningAndAuthorisation) {
    Server other;
    // Pinned to a key the server does not have: -7 and no ClientSecured.
    {
        Server server;
        std::atomic<int> secured{0};  // outlives the forwarder's thread, which counts in it
        UdpMangler mangler(0x7F000001, server.address().port());
        mangler.setRule([&](UdpMangler::Direction, std::vector<uint8_t>& d) {
            if (d[0] == 0x84) ++secured;
            return UdpMangler::Action::Forward;
        });
        Client client(NetAddress(0x7F000001, mangler.frontPort(), NetAddress::kHostOrder));
        ASSERT_TRUE(client.socket.restrictDestinationPublicKey(clientKeys().pub));
        tw::test::DebugCapture capture;
        EXPECT_EQ(connect(client, server), -7);
        EXPECT_EQ(secured.load(), 0);
        EXPECT_EQ(SecureSocket::errorString(-7), "Secure connection failed: unrecognized credentials.");
    }
    // Pinned to the right key: connects.
    {
        Server server;
        Client client(server.address());
        ASSERT_TRUE(client.socket.restrictDestinationPublicKey(serverKeys().pub));
        EXPECT_EQ(connect(client, server), 0);
    }
    // Only authorised clients, none authorised: -6 and the server's log line.
    {
        Server server;
        ASSERT_TRUE(server.socket.setAllowOnlyAuthorizedClients(true));
        EXPECT_TRUE(server.socket.onlyAuthorizedClientsAllowed());
        Client client(server.address());
        tw::test::DebugCapture capture;
        EXPECT_EQ(connect(client, server), -6);
        EXPECT_TRUE(contains(capture.texts(), "Connection rejected: unauthorized public key [" + clientKeys().pub + "]"));
        SecureSocket::SecureConnectionDetails details;
        ASSERT_TRUE(server.socket.getSecureConnectionDetails(details, client.socket.boundAddress()));
        EXPECT_EQ(details.state, 0u);
        // Authorised now: the next handshake connects.
        ASSERT_TRUE(server.socket.addAuthorizedClientPublicKey(clientKeys().pub));
        EXPECT_EQ(connect(client, server), 0);
        EXPECT_TRUE(server.socket.removeAuthorizedClientPublicKey(clientKeys().pub));
        EXPECT_FALSE(server.socket.removeAuthorizedClientPublicKey(clientKeys().pub));
    }
    // Client-side calls on a server socket and the reverse are refused.
    EXPECT_FALSE(other.socket.restrictDestinationPublicKey(serverKeys().pub));
    Client client(other.address());
    EXPECT_FALSE(client.socket.addAuthorizedClientPublicKey(clientKeys().pub));
    EXPECT_FALSE(client.socket.setAllowOnlyAuthorizedClients(true));
    // A key text whose point is off the curve is refused with full validation.
    std::string tampered = clientKeys().pub;
    tampered[100] = tampered[100] == 'A' ? 'B' : 'A';
    EXPECT_TRUE(SecureSocket::isValidPublicKey(tampered));
    EXPECT_FALSE(other.socket.addAuthorizedClientPublicKey(tampered));
}

TEST(SecureSocket, FailedSwitchLeavesNoState) {
    SecureSocket socket;
    ASSERT_TRUE(socket.bind(kLoopback));
    tw::test::DebugCapture capture;
    EXPECT_FALSE(socket.setEncryptedReceiver(serverKeys().priv, serverKeys().pub, {clientKeys().pub, "not a key"},
                                             MinCipherEncrypted));
    EXPECT_TRUE(contains(capture.texts(), "Invalid authorized client: not a key"));
    EXPECT_TRUE(socket.encrypted());
    // Every call finds no state: -2, false, nothing.
    EXPECT_EQ(socket.send("x", 1, NetAddress(0x7F000001, 9, NetAddress::kHostOrder), "", MinCipherEncrypted), -2);
    EXPECT_FALSE(socket.canSend(NetAddress(0x7F000001, 9, NetAddress::kHostOrder)));
    EXPECT_FALSE(socket.addAuthorizedClientPublicKey(clientKeys().pub));
    EXPECT_FALSE(socket.setEncryptedSender(clientKeys().priv, clientKeys().pub, MinCipherEncrypted));
    SecureSocket raw;
    ASSERT_TRUE(raw.bind(kLoopback));
    const uint8_t data[20] = {0x86};
    raw.sendRaw(data, sizeof(data), socket.boundAddress());
    Received r;
    ASSERT_TRUE(receiveOne(socket, r));
    EXPECT_EQ(r.result, -2);

    SecureSocket badSender;
    ASSERT_TRUE(badSender.bind(kLoopback));
    EXPECT_FALSE(badSender.setEncryptedSender("bad", clientKeys().pub, MinCipherEncrypted));
    EXPECT_TRUE(badSender.isSenderDisconnected());
    EXPECT_EQ(badSender.unresponsiveHandshakeCount(), 0u);
    badSender.service(NetAddress(0x7F000001, 9, NetAddress::kHostOrder));

    // A socket never made encrypted: always able to send, reported as no
    // connected sender.
    SecureSocket plain;
    ASSERT_TRUE(plain.bind(kLoopback));
    EXPECT_TRUE(plain.canSend(NetAddress()));
    EXPECT_TRUE(plain.isSenderDisconnected());
    EXPECT_EQ(plain.timeSinceLastSenderConnection(), 0u);
    EXPECT_EQ(plain.sendOverhead(), 0u);
}

TEST(SecureSocket, ThroughAManglingForwarder) {
    enum class Fault { DropVerifyCookie, DuplicateCheckedConnect, FlipClientSignature, DropServerSecured };
    struct Case {
        const char* name;
        Fault fault;
    } cases[] = {{"VerifyCookie dropped", Fault::DropVerifyCookie},
                 {"cookie-checked ClientConnect duplicated", Fault::DuplicateCheckedConnect},
                 {"client signature flipped", Fault::FlipClientSignature},
                 {"ServerSecured dropped", Fault::DropServerSecured}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        Server server(MinCipherEncrypted, {}, &clock);
        // Declared before the forwarder, whose thread runs the rule until
        // the forwarder is destroyed: they must outlive it.
        std::mutex mutex;
        std::vector<std::vector<uint8_t>> serverConnects, serverSecureds;
        std::set<uint16_t> handshakeIds;
        int faults = 0;
        UdpMangler mangler(0x7F000001, server.address().port());
        mangler.setRule([&](UdpMangler::Direction dir, std::vector<uint8_t>& d) {
            std::lock_guard<std::mutex> lock(mutex);
            if (d[0] == 0x83) serverConnects.push_back(d);
            if (d[0] == 0x85) serverSecureds.push_back(d);
            if (d[0] == 0x81) handshakeIds.insert(uint16_t(d[4] | d[5] << 8));
            const bool checked = d[0] == 0x81 && std::any_of(d.begin() + 272, d.begin() + 304, [](uint8_t b) { return b; });
            switch (c.fault) {
            case Fault::DropVerifyCookie:
                if (d[0] == 0x82 && faults++ == 0) return UdpMangler::Action::Drop;
                break;
            case Fault::DuplicateCheckedConnect:
                if (checked && faults++ == 0) return UdpMangler::Action::Duplicate;
                break;
            case Fault::FlipClientSignature:
                if (checked) {
                    d[400] ^= 0x10;
                    ++faults;
                }
                break;
            case Fault::DropServerSecured:
                if (d[0] == 0x85 && faults++ == 0) return UdpMangler::Action::Drop;
                break;
            }
            (void)dir;
            return UdpMangler::Action::Forward;
        });
        Client client(NetAddress(0x7F000001, mangler.frontPort(), NetAddress::kHostOrder), MinCipherEncrypted,
                      &clock);
        // The clock moves 100 ms per round, so resends come due.
        const bool slow = c.fault == Fault::FlipClientSignature;  // waits out the 15 s give-up
        // The slow case never connects: it runs 60 rounds (24 s on the fake
        // clock), with real time only as a safety net.
        const int64_t result = connect(client, server, slow ? 60000 : 5000,
                                       [&] { clock.advanceUs(slow ? 400'000 : 100'000); }, slow ? 60 : 0);
        std::lock_guard<std::mutex> lock(mutex);
        switch (c.fault) {
        case Fault::DropVerifyCookie:
            EXPECT_EQ(result, 0);
            EXPECT_GE(mangler.seen(UdpMangler::Direction::ToServer), 4u);  // the ClientConnect went again
            break;
        case Fault::DuplicateCheckedConnect:
            EXPECT_EQ(result, 0);
            ASSERT_EQ(serverConnects.size(), 2u);
            EXPECT_EQ(serverConnects[0], serverConnects[1]);
            break;
        case Fault::FlipClientSignature:
            EXPECT_NE(result, 0);
            EXPECT_TRUE(serverConnects.empty());
            EXPECT_EQ(server.socket.serverStateForTesting()->pendingCount(), 0u);
            // Given up after 15 s of silence; a new handshake then starts.
            EXPECT_GE(handshakeIds.size(), 2u);
            break;
        case Fault::DropServerSecured:
            EXPECT_EQ(result, 0);
            ASSERT_EQ(serverSecureds.size(), 2u);
            EXPECT_EQ(serverSecureds[0], serverSecureds[1]);
            EXPECT_EQ(server.socket.serverStateForTesting()->connectionCount(), 1u);
            break;
        }
    }
}

TEST(SecureSocket, OldKeysAreDroppedAfterASecondHandshake) {
    Server server;
    // Declared before the forwarder, whose thread runs the rule until the
    // forwarder is destroyed.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> dataPackets;
    UdpMangler mangler(0x7F000001, server.address().port());
    mangler.setRule([&](UdpMangler::Direction dir, std::vector<uint8_t>& d) {
        std::lock_guard<std::mutex> lock(mutex);
        if (dir == UdpMangler::Direction::ToServer && d[0] >= 0x86) dataPackets.push_back(d);
        return UdpMangler::Action::Forward;
    });
    const NetAddress front(0x7F000001, mangler.frontPort(), NetAddress::kHostOrder);
    std::vector<uint8_t> oldPacket;
    {
        Client first(front);
        ASSERT_EQ(connect(first, server), 0);
        ASSERT_EQ(first.socket.send("old", 3, "", MinCipherEncrypted), 21);
        Received r;
        ASSERT_TRUE(receiveOne(server.socket, r));
        EXPECT_EQ(r.result, 3);
        std::lock_guard<std::mutex> lock(mutex);
        oldPacket = dataPackets.back();
    }
    // The same address (the forwarder's) completes a new handshake.
    Client second(front);
    ASSERT_EQ(connect(second, server), 0);
    mangler.setRule({});
    // Replay the old packet through the forwarder, then a fresh one.
    SecureSocket replayer;
    replayer.restrictDestination(front);
    ASSERT_TRUE(replayer.bind(kLoopback));
    ASSERT_GE(replayer.sendRaw(oldPacket.data(), oldPacket.size(), NetAddress()), 0);
    Received r;
    ASSERT_TRUE(receiveOne(server.socket, r));
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(second.socket.send("new", 3, "", MinCipherEncrypted), 21);
    ASSERT_TRUE(receiveOne(server.socket, r));
    EXPECT_EQ(r.result, 3);
}

TEST(SecureSocket, TamperedPacketsForceARekeyThenTheStateIsUsedUp) {
    Server server;
    std::atomic<bool> tamper{false};  // outlives the forwarder's thread, which reads it
    UdpMangler mangler(0x7F000001, server.address().port());
    mangler.setRule([&](UdpMangler::Direction dir, std::vector<uint8_t>& d) {
        if (tamper && dir == UdpMangler::Direction::ToServer && d[0] >= 0x86) d[10] ^= 0x01;
        return UdpMangler::Action::Forward;
    });
    Client client(NetAddress(0x7F000001, mangler.frontPort(), NetAddress::kHostOrder));
    ASSERT_EQ(connect(client, server), 0);
    const std::vector<uint8_t> hello = {1, 2, 3};
    ASSERT_GT(client.socket.send(hello.data(), 3, "", MinCipherEncrypted), 0);
    Received r;
    ASSERT_TRUE(receiveOne(server.socket, r));
    const NetAddress clientAtServer = r.from;

    tamper = true;
    tw::test::DebugCapture capture(0);  // 10,000 refusals stay out of the output
    for (int i = 0; i < 10'000; ++i) {
        ASSERT_GT(client.socket.send(hello.data(), 3, "", MinCipherEncrypted), 0) << i;
        ASSERT_TRUE(receiveOne(server.socket, r)) << i;
        ASSERT_EQ(r.result, 0) << i;
    }
    auto* state = server.socket.serverStateForTesting()->findConnection(clientAtServer)->get();
    EXPECT_EQ(state->rejectedPacketCount(), 10'000u);

    // The server's next packet carries 0x7FFFFC00: the client renegotiates.
    SecureSocket::CipherData cipher;
    cipher.cipher = CipherAES128GCM;
    ASSERT_EQ(server.socket.send(hello.data(), 3, clientAtServer, cipher), 21);
    ASSERT_TRUE(receiveOne(client.socket, r));
    EXPECT_EQ(r.result, 3);
    EXPECT_TRUE(client.socket.isSenderDisconnected());
    // 1,023 more fit under the old keys, then they are used up.
    for (int i = 0; i < 1023; ++i) ASSERT_EQ(server.socket.send(hello.data(), 3, clientAtServer, cipher), 21) << i;
    EXPECT_EQ(server.socket.send(hello.data(), 3, clientAtServer, cipher), -8);
}

TEST(SecureSocket, SimulatedLossDropsDataButReportsItSent) {
    SecureSocket::setPacketLossSender(250);
    Server server;
    Client client(server.address());
    SecureSocket::setPacketLossSender(0);
    ASSERT_EQ(connect(client, server), 0);  // handshake messages are never dropped
    for (int i = 0; i < 20; ++i) ASSERT_EQ(client.socket.send("abc", 3, "", MinCipherEncrypted), 21);
    Received r;
    EXPECT_FALSE(receiveOne(server.socket, r, 200));
}

TEST(SecureSocket, TraceKeepsKeysOutOfTheLog) {
    SecureSocket::setHandshakeTrace(true);
    QivSocket::setPacketTrace(true);
    tw::test::DebugCapture capture;
    {
        Server server;
        Client client(server.address());
        ASSERT_EQ(connect(client, server), 0);
        ASSERT_EQ(client.socket.send("hello", 5, "", MinCipherEncrypted), 23);
        Received r;
        ASSERT_TRUE(receiveOne(server.socket, r));
    }
    QivSocket::setPacketTrace(false);
    SecureSocket::setHandshakeTrace(false);
    const auto texts = capture.texts();
    EXPECT_TRUE(contains(texts, "TRACE: client connect: request received."));
    EXPECT_TRUE(contains(texts, "TRACE: Packet sent"));
    for (const std::string* key : {&serverKeys().priv, &clientKeys().priv})
        for (size_t i = 0; i + 24 <= key->size(); i += 24)
            EXPECT_FALSE(contains(texts, key->substr(i, 24))) << "private key text in the log";
}

TEST(SecureSocket, PythonClientAgainstTheServer) {
    Server server(MinCipherAny);
    std::atomic<bool> stop{false};
    // An echo server on its own thread: every data packet goes back with
    // the cipher it came with.
    std::thread echo([&] {
        uint8_t buffer[1500];
        while (!stop) {
            server.socket.pollRecv(20);
            NetAddress from;
            SecureSocket::CipherData cipher;
            const int64_t n = server.socket.recv(buffer, &from, nullptr, nullptr, &cipher);
            if (n > 0) server.socket.send(buffer, size_t(n), from, cipher);
        }
    });
    const std::string command = "/usr/bin/python3 " + tw::test::oraclePath() + " client 127.0.0.1 " +
                                std::to_string(server.address().port()) + " 00112233445566778899";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char chunk[4096];
    while (pipe && fgets(chunk, sizeof(chunk), pipe)) output += chunk;
    const int status = pipe ? pclose(pipe) : -1;
    stop = true;
    echo.join();
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("\"serverSignatureValid\": true"), std::string::npos) << output;
    EXPECT_NE(output.find("\"serverFinishedMatches\": true"), std::string::npos) << output;
    EXPECT_NE(output.find("\"rejected\": 0"), std::string::npos) << output;
    EXPECT_NE(output.find("\"cipherSet\": 31"), std::string::npos) << output;
    EXPECT_NE(output.find("\"serverKey\": \"" + serverKeys().pub + "\""), std::string::npos) << output;
    for (int cipher = 0; cipher < 5; ++cipher)
        EXPECT_NE(output.find("{\"cipher\": " + std::to_string(cipher) + ", \"payload\": \"00112233445566778899\"}"),
                  std::string::npos)
            << cipher << output;
}

namespace {

uint16_t freeTcpPort() {
    TCPSocket probe;
    EXPECT_TRUE(probe.create());
    EXPECT_TRUE(probe.listen(kLoopback));
    NetAddress bound;
    EXPECT_TRUE(probe.boundAddress(&bound));
    return bound.port();
}

uint16_t freeUdpPort() {
    QivSocket probe;
    EXPECT_TRUE(probe.bind(kLoopback));
    return probe.boundAddress().port();
}

// One relay server for the whole process: it accepts for ever.
struct InProcessRelay {
    NetAddress address;
    RelayServer* server = nullptr;
    Thread* thread = nullptr;  // kept so the leak checker sees it in use

    static InProcessRelay& instance() {
        static InProcessRelay* relay = new InProcessRelay;
        return *relay;
    }

    // Tunnels log when they close; a test waits for that before it ends so
    // that no tunnel thread writes a line while the process exits.
    void waitUntilIdle() {
        EXPECT_TRUE(tw::test::waitFor([&] { return server->connectionCount() == 0; }));
    }

private:
    InProcessRelay() {
        address = NetAddress(0x7F000001, freeTcpPort(), NetAddress::kHostOrder);
        server = new RelayServer;
        thread = new Thread;
        const NetAddress listen = address;
        RelayServer* s = server;
        EXPECT_TRUE(thread->run([s, listen] { return s->run(listen) ? 0 : 1; }, "relay accept", Thread::kDetached));
        EXPECT_TRUE(tw::test::waitFor([&] {
            TCPSocket probe;
            return probe.create() && probe.connect(listen);
        }));
        waitUntilIdle();
    }
};

const NetAddress& inProcessRelay() { return InProcessRelay::instance().address; }

} // namespace

TEST(SecureSocket, HandshakeAndExchangeThroughTheRelay) {
    struct Idle {
        ~Idle() { InProcessRelay::instance().waitUntilIdle(); }
    } idle;
    Server server;
    SecureSocket client;
    client.setRelay(inProcessRelay());
    client.restrictDestination(server.address());
    ASSERT_TRUE(client.bind(kLoopback));
    ASSERT_TRUE(client.setEncryptedSender(clientKeys().priv, clientKeys().pub, MinCipherEncrypted));
    const uint64_t deadline = getTimeMicroseconds() + 10'000'000;
    uint8_t buffer[1500];
    while (client.isSenderDisconnected() && getTimeMicroseconds() < deadline) {
        client.service(NetAddress());
        server.socket.pollRecv(5);
        while (server.socket.recv(buffer) != -1) {
        }
        client.pollRecv(5);
        while (client.recv(buffer) != -1) {
        }
    }
    ASSERT_FALSE(client.isSenderDisconnected());
    ASSERT_EQ(client.send("relayed", 7, "", MinCipherEncrypted), 25);
    Received atServer;
    ASSERT_TRUE(receiveOne(server.socket, atServer));
    EXPECT_EQ(atServer.result, 7);
    EXPECT_EQ(atServer.peerKey, clientKeys().pub);
    ASSERT_EQ(server.socket.send("back", 4, atServer.from, atServer.cipher), 22);
    Received atClient;
    ASSERT_TRUE(receiveOne(client, atClient, 5000));
    EXPECT_EQ(atClient.result, 4);
    EXPECT_EQ(std::string(atClient.payload.begin(), atClient.payload.end()), "back");
}

TEST(SecureSocket, RawSendsFromAnotherThreadDuringARelayedStream) {
    // A receive port behind the relay streams replies to a peer while an API
    // thread sends probes through the same socket.
    struct Idle {
        ~Idle() { InProcessRelay::instance().waitUntilIdle(); }
    } idle;
    const uint16_t port = freeUdpPort();
    SecureSocket receiver;
    receiver.setRelay(inProcessRelay());
    ASSERT_TRUE(receiver.bind(NetAddress(0x7F000001, port, NetAddress::kHostOrder)));
    SecureSocket peer;
    ASSERT_TRUE(peer.bind(kLoopback));
    const NetAddress receiverAddress(0x7F000001, port, NetAddress::kHostOrder);

    // Wait until the relay carries datagrams to the receiver.
    uint8_t buffer[1500];
    ASSERT_TRUE(tw::test::waitFor([&] {
        peer.sendRaw("\x01ping", 5, receiverAddress);
        receiver.pollRecv(20);
        return receiver.recv(buffer) > 0;
    }));

    std::atomic<bool> stop{false};
    std::atomic<int> probesSent{0};
    std::thread api([&] {
        const uint8_t probe[16] = {0x7F, 0x69, 0x1B, 0xFA, 0xBA, 0xF2, 0x95, 0xE0, 1};
        while (!stop) {
            if (receiver.sendRaw(probe, sizeof(probe), peer.boundAddress()) == 16) ++probesSent;
            threadSleepMs(1);
        }
    });
    // On a loaded machine the API thread may start late: let it get going so
    // its probes really interleave with the stream.
    if (!tw::test::waitFor([&] { return probesSent.load() > 0; })) {
        stop = true;
        api.join();
        FAIL() << "the probing thread never sent";
    }
    // Lock-step, so the last (UDP) hop never overflows the peer's buffer.
    const int kReplies = 500;
    int receivedReplies = 0, receivedProbes = 0;
    for (int i = 0; i < kReplies; ++i) {
        const uint8_t reply[100] = {0x05, uint8_t(i)};
        int64_t r;
        ASSERT_TRUE(tw::test::waitFor([&] {
            r = receiver.send(reply, sizeof(reply), peer.boundAddress(), "", MinCipherEncrypted);
            return r == 100;
        })) << r;
        bool got = false;
        ASSERT_TRUE(tw::test::waitFor([&] {
            receiver.recv(buffer);
            peer.pollRecv(5);
            NetAddress from;
            while (peer.recv(buffer, &from) > 0) {
                if (buffer[0] == 0x7F) {
                    ++receivedProbes;
                } else if (buffer[1] == uint8_t(i)) {
                    got = true;
                }
            }
            return got;
        })) << i;
        ++receivedReplies;
    }
    // Probes still arriving after the stream are drained until one is seen.
    const bool probeArrived = receivedProbes > 0 || tw::test::waitFor([&] {
        peer.pollRecv(5);
        while (peer.recv(buffer) > 0) {
            if (buffer[0] == 0x7F) ++receivedProbes;
        }
        return receivedProbes > 0;
    });
    stop = true;
    api.join();
    EXPECT_TRUE(probeArrived);
    EXPECT_EQ(receivedReplies, kReplies);
    EXPECT_GT(probesSent.load(), 0);
    EXPECT_GT(receivedProbes, 0);
}

// Two hosts on one address, each with a receive port and a sending socket
// bound to it, sending to each other's receive port. Each sending socket is
// connected to the address the peer's sender sends from, so the system
// gives it the peer sender's handshakes and data as well; it hands them
// over to its receive port, where the receiver reads them as if they had
// arrived there. Both connections come up, and data and replies cross in
// both directions.
TEST(SecureSocket, SendingFromAReceivePortHandsThePeerSendersDatagramsToIt) {
    struct Host {
        SecureSocket receive;
        SecureSocket send;
        std::vector<std::vector<uint8_t>> received;  // by the receive port
        NetAddress receivedFrom;
        SecureSocket::CipherData cipher;
        std::vector<std::vector<uint8_t>> replies;  // by the sending socket
    };
    Host hosts[2];
    for (Host& host : hosts) {
        ASSERT_TRUE(host.receive.bind(kLoopback));
        ASSERT_TRUE(host.receive.setEncryptedReceiver(serverKeys().priv, serverKeys().pub, {}, MinCipherEncrypted));
    }
    for (int i = 0; i < 2; ++i) {
        Host& host = hosts[i];
        host.send.restrictDestination(hosts[1 - i].receive.boundAddress());
        ASSERT_TRUE(host.send.bind(host.receive.boundAddress()));
        ASSERT_TRUE(host.send.setEncryptedSender(clientKeys().priv, clientKeys().pub, MinCipherEncrypted));
        ASSERT_EQ(host.send.boundAddress(), host.receive.boundAddress());
    }
    uint8_t buffer[1500];
    auto pump = [&] {
        for (Host& host : hosts) {
            host.send.service(host.send.destinationAddress());
            host.receive.pollRecv(2);
            NetAddress from;
            SecureSocket::CipherData cipher;
            int64_t n;
            while ((n = host.receive.recv(buffer, &from, nullptr, nullptr, &cipher)) != -1) {
                if (n <= 0) continue;
                host.received.emplace_back(buffer, buffer + n);
                host.receivedFrom = from;
                host.cipher = cipher;
            }
            host.send.pollRecv(2);
            while ((n = host.send.recv(buffer)) != -1) {
                if (n > 0) host.replies.emplace_back(buffer, buffer + n);
            }
        }
    };
    ASSERT_TRUE(tw::test::waitFor([&] {
        pump();
        return !hosts[0].send.isSenderDisconnected() && !hosts[1].send.isSenderDisconnected();
    }, 10000)) << "the sending connections never came up";

    for (int i = 0; i < 2; ++i) {
        const std::vector<uint8_t> data(600, uint8_t(0xA0 + i));
        ASSERT_GT(hosts[i].send.send(data.data(), data.size(), "", MinCipherEncrypted), 0);
    }
    ASSERT_TRUE(tw::test::waitFor([&] {
        pump();
        return !hosts[0].received.empty() && !hosts[1].received.empty();
    }, 10000));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Host& host = hosts[i];
        ASSERT_EQ(host.received.size(), 1u);
        EXPECT_EQ(host.received[0], std::vector<uint8_t>(600, uint8_t(0xA0 + (1 - i))));
        EXPECT_EQ(host.receivedFrom, hosts[1 - i].receive.boundAddress());
        // The reply goes out through the receive port and reaches the peer's
        // sending socket.
        const std::vector<uint8_t> reply(40, uint8_t(0xB0 + i));
        ASSERT_GT(host.receive.send(reply.data(), reply.size(), host.receivedFrom, host.cipher), 0);
    }
    ASSERT_TRUE(tw::test::waitFor([&] {
        pump();
        return !hosts[0].replies.empty() && !hosts[1].replies.empty();
    }, 10000));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(hosts[i].replies.size(), 1u);
        EXPECT_EQ(hosts[i].replies[0], std::vector<uint8_t>(40, uint8_t(0xB0 + (1 - i))));
    }
}
