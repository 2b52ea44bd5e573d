// The handshake state machines, driven in memory through a recording
// datagram sink and a fake clock: agreement, pinning, authorisation,
// cookies, resends and give-up, and forged or repeated messages.
#include "server/transport/securehandshake.h"

#include "tests/support/SecureTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <deque>

using namespace kz;
using namespace kz::secure;
using tw::test::FakeClock;

namespace {

// One message in flight, with the address it left from and the address it is going to.
struct Datagram {
    NetAddress from;
    NetAddress to;
    std::vector<uint8_t> bytes;
};

// The handshake I/O kept in memory. Each send is logged in sent for inspection and appended to the
// shared wire that Harness drains, and the full length is reported as sent.
struct Endpoint : SecureHandshakeIO {
    NetAddress self;
    NetAddress peer;
    std::deque<Datagram>* wire = nullptr;
    std::vector<Datagram> sent;
    SeededRandomPool rng;

    int64_t sendDatagram(const uint8_t* data, size_t length, const NetAddress& to) override {
        // An invalid destination falls back to the configured peer.
        Datagram d{self, to.isValid() ? to : peer, std::vector<uint8_t>(data, data + length)};
        sent.push_back(d);
        wire->push_back(d);
        return int64_t(length);
    }
    CryptoPP::RandomNumberGenerator& random() override { return rng; }
    NetAddress destination() const override { return peer; }

    // Counts by the first byte, which holds the message type.
    size_t countSent(uint8_t type) const {
        size_t n = 0;
        for (const auto& d : sent) n += d.bytes[0] == type;
        return n;
    }
};

// A static key pair drawn from a SeededRandomPool. A failure is reported through EXPECT.
struct Identity {
    StaticPrivateKey priv;
    PublicKey pub;
    Identity() {
        SeededRandomPool rng;
        EXPECT_TRUE(generateStaticKeyPair(priv, pub, rng));
    }
};

// Function-local statics: each identity is generated once, on first use, and shared by every test,
// so key texts agree across tests.
const Identity& clientIdentity() {
    static Identity id;
    return id;
}
const Identity& serverIdentity() {
    static Identity id;
    return id;
}

// Two addresses on the same host that differ only by port. deliver routes each datagram by its
// destination.
const NetAddress kClientAddr(0x7F000001, 40001, NetAddress::kHostOrder);
const NetAddress kServerAddr(0x7F000001, 40002, NetAddress::kHostOrder);

// The clock is declared before client and server, so it exists when they are constructed with it.
struct Harness {
    FakeClock clock;
    std::deque<Datagram> wire;
    Endpoint clientIO, serverIO;
    SecureClientState client;
    SecureServerState server;
    bool dropNext = false;  // lose the next datagram on the wire

    Harness(uint32_t clientMin = MinCipherEncrypted, uint32_t serverMin = MinCipherEncrypted,
            const Identity& clientId = clientIdentity())
        : client(clientId.priv, clientId.pub, clientMin, clock),
          server(serverIdentity().priv, serverIdentity().pub, serverMin, clock) {
        clientIO.self = kClientAddr;
        clientIO.peer = kServerAddr;
        clientIO.wire = &wire;
        serverIO.self = kServerAddr;
        serverIO.peer = kClientAddr;
        serverIO.wire = &wire;
    }

    // Delivers datagrams until the wire is empty; the client's last result.
    int64_t pump() {
        // Server deliveries return 0 and overwrite result, so a finished exchange reads as 0. The
        // loop stops at the first negative client result and leaves later datagrams queued.
        // dropNext discards exactly one datagram, the next one to come up.
        int64_t result = 0;
        while (!wire.empty()) {
            Datagram d = wire.front();
            wire.pop_front();
            if (dropNext) {
                dropNext = false;
                continue;
            }
            result = deliver(d);
            if (result < 0) break;
        }
        return result;
    }

    int64_t deliver(const Datagram& d) {
        if (d.to == kServerAddr) {
            server.recvHandshake(d.bytes[0], d.bytes.data(), d.bytes.size(), d.from, serverIO);
            return 0;
        }
        // The socket hands handshake messages to the client only while it
        // negotiates.
        if (client.connectionState() != SecureClientState::Negotiating) return 0;
        return client.recvHandshake(d.bytes[0], d.bytes.data(), d.bytes.size(), d.from, clientIO);
    }

    // Starts the handshake and runs it to quiescence, returning 0 or the client's negative code.
    int64_t connect(uint16_t version = 2) {
        client.sendHandshake(kServerAddr, version, clientIO);
        return pump();
    }
};

// Seals with the same conventions as the connection tests: a 1500-byte buffer, trimmed, and empty
// on error.
std::vector<uint8_t> sealPayload(EncryptedConnectionState& s, std::vector<uint8_t> payload, uint32_t minCipher) {
    std::vector<uint8_t> packet(1500);
    const int64_t n = sealDataPacket(s, payload.data(), payload.size(), packet.data(), 1500, "", minCipher, nullptr);
    packet.resize(n > 0 ? size_t(n) : 0);
    return packet;
}

int64_t openPacket(EncryptedConnectionState& s, std::vector<uint8_t> packet) {
    uint64_t seq = 0;
    return openDataPacket(s, packet.data(), packet.size(), &seq, nullptr);
}

bool contains(const std::vector<std::string>& texts, const std::string& needle) {
    for (const auto& t : texts)
        if (t.find(needle) != std::string::npos) return true;
    return false;
}

// Enables handshake tracing for one scope, so "TRACE:" lines reach the capture, and disables it on
// exit so later tests are unaffected.
struct TraceOn {
    TraceOn() { setHandshakeTrace(true); }
    ~TraceOn() { setHandshakeTrace(false); }
};

} // namespace

TEST(SecureHandshake, FullExchangeInMemory) {
    Harness h;
    EXPECT_EQ(h.connect(), 0);
    ASSERT_EQ(h.client.connectionState(), SecureClientState::Connected);
    // Message sizes on the wire, in order.
    std::vector<size_t> sizes;
    std::vector<uint8_t> types;
    for (const auto* io : {&h.clientIO, &h.serverIO})
        for (const auto& d : io->sent) sizes.push_back(d.bytes.size()), types.push_back(d.bytes[0]);
    // The vectors list the client's sends, then the server's, not wire order. The client sends two
    // 436-byte ClientConnects (without and then with a cookie) and an 82-byte ClientSecured. The
    // server sends a 38-byte VerifyCookie, a 406-byte ServerConnect and an 84-byte ServerSecured.
    EXPECT_EQ(sizes, (std::vector<size_t>{436, 436, 82, 38, 406, 84}));
    EXPECT_EQ(types, (std::vector<uint8_t>{0x81, 0x81, 0x84, 0x82, 0x83, 0x85}));

    auto* serverConn = h.server.findConnection(kClientAddr);
    ASSERT_NE(serverConn, nullptr);
    EncryptedConnectionState* clientConn = h.client.encryptedConnection();
    ASSERT_NE(clientConn, nullptr);
    EXPECT_EQ(clientConn->peerPublicKey(), publicKeyText(serverIdentity().pub));
    EXPECT_EQ((*serverConn)->peerPublicKey(), publicKeyText(clientIdentity().pub));
    // Both sides agree on the same session id.
    EXPECT_EQ(clientConn->sessionId(), (*serverConn)->sessionId());
    // The secured messages took sequence 0: data starts at 1, both ways.
    EXPECT_EQ(clientConn->invocationCount(), 1u);
    EXPECT_EQ((*serverConn)->invocationCount(), 1u);
    EXPECT_EQ(openPacket(**serverConn, sealPayload(*clientConn, {1, 2, 3}, MinCipherEncrypted)), 3);
    EXPECT_EQ(openPacket(*clientConn, sealPayload(**serverConn, {4, 5}, MinCipherEncrypted)), 2);
    // Starting the handshake counted it as unanswered, and completing it did not lower the count.
    EXPECT_EQ(h.client.unresponsiveHandshakeCount(), 1u);
}

// The agreed set is narrowed by whichever side's minimum is stricter: MinCipherAuthenticated
// leaves 27, MinCipherEncrypted leaves 3 and MinCipherAES256 leaves 2. Version 1 agrees only set
// 1. A client demanding AES-256 on version 1 fails on its own side with kNoCipher, while a
// demanding server answers kRejected. Minimum 7 fails at the client.
TEST(SecureHandshake, CipherAgreement) {
    struct Case {
        uint32_t clientMin;
        uint32_t serverMin;
        uint16_t version;
        int64_t result;
        uint8_t agreed;  // when connected
    } cases[] = {
        {MinCipherAny, MinCipherAny, 2, 0, 31},
        {MinCipherAuthenticated, MinCipherAny, 2, 0, 27},
        {MinCipherEncrypted, MinCipherAny, 2, 0, 3},
        {MinCipherAES256, MinCipherEncrypted, 2, 0, 2},
        {MinCipherAny, MinCipherAES256, 2, 0, 2},
        {MinCipherAny, MinCipherAuthenticated, 2, 0, 27},
        {MinCipherAny, MinCipherAny, 1, 0, 1},
        {MinCipherEncrypted, MinCipherEncrypted, 1, 0, 1},
        {MinCipherAES256, MinCipherAny, 1, kNoCipher, 0},
        {MinCipherAny, MinCipherAES256, 1, kRejected, 0},  // a server demanding AES-256 refuses version 1
        {7, MinCipherAny, 2, kNoCipher, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "client " << c.clientMin << " server " << c.serverMin << " v" << c.version);
        Harness h(c.clientMin, c.serverMin);
        EXPECT_EQ(h.connect(c.version), c.result);
        if (c.result == 0) {
            ASSERT_EQ(h.client.connectionState(), SecureClientState::Connected);
            EXPECT_EQ(h.client.encryptedConnection()->supportedCiphers(), c.agreed);
            EXPECT_EQ(h.client.encryptedConnection()->protocolVersion(), c.version);
        } else {
            EXPECT_EQ(h.client.connectionState(), SecureClientState::Disconnected);
        }
    }
}

TEST(SecureHandshake, PinnedServerKey) {
    // Pinned to our own server key: connects.
    {
        Harness h;
        h.client.setAuthenticateServer(true);
        h.client.setServerPublicKey(serverIdentity().pub);
        EXPECT_EQ(h.connect(), 0);
        EXPECT_EQ(h.client.connectionState(), SecureClientState::Connected);
    }
    // Pinned to another key: -7, and no ClientSecured leaves.
    Harness h;
    h.client.setAuthenticateServer(true);
    // Pinned to the other identity's key, the client stops with kUntrustedServer before sending
    // its ClientSecured.
    h.client.setServerPublicKey(clientIdentity().pub);
    tw::test::DebugCapture capture;
    EXPECT_EQ(h.connect(), kUntrustedServer);
    EXPECT_EQ(h.clientIO.countSent(kClientSecured), 0u);
    EXPECT_EQ(h.client.connectionState(), SecureClientState::Disconnected);
    EXPECT_TRUE(contains(capture.texts(), "server is untrusted since it has an unexpected public key"));
}

TEST(SecureHandshake, OnlyAuthorisedClients) {
    Harness h;
    // With the flag on and nothing authorised, every client key is refused.
    h.server.setAllowOnlyAuthorizedClients(true);
    {
        tw::test::DebugCapture capture;
        EXPECT_EQ(h.connect(), kRejected);
        EXPECT_TRUE(contains(capture.texts(),
                             "Connection rejected: unauthorized public key [" + publicKeyText(clientIdentity().pub) +
                                 "]"));
    }
    // A rejected handshake leaves no connection behind.
    EXPECT_EQ(h.server.findConnection(kClientAddr), nullptr);
    // A repeated ClientSecured gets the same rejection.
    const auto lastSecured = h.clientIO.sent.back();
    ASSERT_EQ(lastSecured.bytes[0], kClientSecured);
    // The verdict already sent; a replay of the same ClientSecured must produce the same bytes.
    const auto firstVerdict = h.serverIO.sent.back().bytes;
    h.server.recvHandshake(kClientSecured, lastSecured.bytes.data(), lastSecured.bytes.size(), kClientAddr, h.serverIO);
    EXPECT_EQ(h.serverIO.sent.back().bytes, firstVerdict);
    h.wire.clear();

    // Authorising the key lets the next handshake through.
    EXPECT_TRUE(h.server.addAuthorizedClient(clientIdentity().pub));
    // Adding a key that is already present still returns true.
    EXPECT_TRUE(h.server.addAuthorizedClient(clientIdentity().pub));
    h.clock.advanceUs(1);
    EXPECT_EQ(h.connect(), 0);
    EXPECT_EQ(h.client.connectionState(), SecureClientState::Connected);

    // Switching the flag off also does; removing the key does not matter then.
    Harness other;
    other.server.setAllowOnlyAuthorizedClients(true);
    // Removing a key that was never added returns false.
    EXPECT_FALSE(other.server.removeAuthorizedClient(clientIdentity().pub));
    other.server.setAllowOnlyAuthorizedClients(false);
    EXPECT_EQ(other.connect(), 0);
}

TEST(SecureHandshake, CookieIsBoundToTheSenderAddress) {
    TraceOn trace;
    Harness h;
    // Steps the exchange by hand: the cookie-less ClientConnect reaches the server, the
    // VerifyCookie reaches the client, and the client's cookie-bearing ClientConnect is left
    // queued.
    h.client.sendHandshake(kServerAddr, 2, h.clientIO);
    // Let the server answer the cookie-less ClientConnect, then have the
    // client's signed answer arrive from another address.
    h.deliver(h.wire.front());
    h.wire.pop_front();
    h.deliver(h.wire.front());  // VerifyCookie to the client
    h.wire.pop_front();
    ASSERT_EQ(h.wire.size(), 1u);
    Datagram spoofed = h.wire.front();
    h.wire.pop_front();
    // Same port on a different host.
    spoofed.from = NetAddress(0x7F000002, 40001, NetAddress::kHostOrder);
    tw::test::DebugCapture capture;
    h.deliver(spoofed);
    EXPECT_TRUE(contains(capture.texts(), "TRACE: client connect: ignored: bad cookie."));
    // The bad cookie is dropped before any pending entry or ServerConnect exists.
    EXPECT_EQ(h.server.pendingCount(), 0u);
    EXPECT_EQ(h.serverIO.countSent(kServerConnect), 0u);
    // From the real address the same message is accepted.
    spoofed.from = kClientAddr;
    h.deliver(spoofed);
    EXPECT_EQ(h.server.pendingCount(), 1u);
}

TEST(SecureHandshake, CookieSecretLifetime) {
    TraceOn trace;
    struct Case {
        uint64_t ageUs;  // age of the secret the cookie was made under
        bool accepted;
    } cases[] = {{19'000'000, true}, {20'000'000, true}, {20'000'001, false}, {25'000'000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ageUs);
        Harness h;
        h.client.sendHandshake(kServerAddr, 2, h.clientIO);
        h.deliver(h.wire.front());
        h.wire.pop_front();
        const Datagram verify = h.wire.front();
        h.wire.pop_front();
        // Other clients keep renewing secrets meanwhile (every 2 s).
        for (uint64_t t = 2'100'000; t < c.ageUs; t += 2'100'000) {
            h.clock.advanceUs(2'100'000);
            std::vector<uint8_t> other = h.clientIO.sent.front().bytes;
            other[4] ^= 0xFF;  // another handshake id
            h.server.recvHandshake(kClientConnect, other.data(), other.size(),
                                   NetAddress(0x7F000001, 41000, NetAddress::kHostOrder), h.serverIO);
        }
        h.wire.clear();
        // Sets the clock to exactly the case's age past the fake clock's start, where the cookie's
        // secret was made.
        h.clock.setNowUs(FakeClock::kStartUs + c.ageUs);
        // The VerifyCookie goes straight to the client, which queues its cookie-bearing
        // ClientConnect for the pump to deliver.
        h.client.recvHandshake(kVerifyCookie, verify.bytes.data(), verify.bytes.size(), kServerAddr, h.clientIO);
        tw::test::DebugCapture capture;
        h.pump();
        EXPECT_EQ(h.serverIO.countSent(kServerConnect), c.accepted ? 1u : 0u);
        EXPECT_EQ(contains(capture.texts(), "ignored: bad cookie."), !c.accepted);
    }
}

TEST(SecureHandshake, VersionsInClientConnect) {
    TraceOn trace;
    Harness h;
    h.client.sendHandshake(kServerAddr, 2, h.clientIO);
    std::vector<uint8_t> message = h.wire.front().bytes;
    h.wire.clear();
    // Version 7 at offset 2. The server still answers the cookie-less message with a VerifyCookie
    // that names version 2 at the same offset.
    putU16(message.data() + 2, 7);
    h.server.recvHandshake(kClientConnect, message.data(), message.size(), kClientAddr, h.serverIO);
    ASSERT_EQ(h.serverIO.sent.size(), 1u);
    const auto& verify = h.serverIO.sent.back().bytes;
    ASSERT_EQ(verify.size(), kVerifyCookieSize);
    EXPECT_EQ(getU16(verify.data() + 2), 2);
    // The same message with a cookie is a bad header.
    std::memcpy(message.data() + kCCCookie, verify.data() + 6, kCookieSize);
    tw::test::DebugCapture capture;
    h.server.recvHandshake(kClientConnect, message.data(), message.size(), kClientAddr, h.serverIO);
    EXPECT_TRUE(contains(capture.texts(), "TRACE: client connect: ignored: bad header."));
    // Wrong sizes are dropped before anything else.
    h.server.recvHandshake(kClientConnect, message.data(), 435, kClientAddr, h.serverIO);
    EXPECT_TRUE(contains(capture.texts(), "TRACE: client connect: ignored: bad packet size."));
    // Neither malformed message produced a reply.
    EXPECT_EQ(h.serverIO.sent.size(), 1u);
}

TEST(SecureHandshake, VerifyCookieVersionFromServer) {
    Harness h;
    h.client.sendHandshake(kServerAddr, 2, h.clientIO);
    const uint16_t firstId = h.client.handshake()->handshakeId;
    h.wire.clear();
    // A hand-built VerifyCookie: the type byte, version 1 and the current handshake id, with zeros
    // everywhere else.
    uint8_t verify[kVerifyCookieSize] = {kVerifyCookie, 0};
    putU16(verify + 2, 1);
    putU16(verify + 4, firstId);
    EXPECT_EQ(h.client.recvHandshake(kVerifyCookie, verify, sizeof(verify), kServerAddr, h.clientIO), 0);
    ASSERT_NE(h.client.handshake(), nullptr);
    EXPECT_EQ(h.client.handshake()->protocolVersion, 1);
    // The client restarts at step 0 in version 1 under a new handshake id, sending a second
    // ClientConnect.
    EXPECT_EQ(h.client.handshake()->step, 0u);
    const auto& restarted = h.clientIO.sent.back().bytes;
    EXPECT_EQ(getU16(restarted.data() + 2), 1);
    EXPECT_EQ(getU16(restarted.data() + 4), h.client.handshake()->handshakeId);
    EXPECT_EQ(h.clientIO.countSent(kClientConnect), 2u);
    // And the restarted handshake completes in version 1.
    h.wire.clear();
    // The restarted message is queued again, because the wire was cleared above.
    h.wire.push_back(h.clientIO.sent.back());
    EXPECT_EQ(h.pump(), 0);
    EXPECT_EQ(h.client.encryptedConnection()->protocolVersion(), 1);

    Harness bad;
    bad.client.sendHandshake(kServerAddr, 2, bad.clientIO);
    putU16(verify + 2, 3);
    putU16(verify + 4, bad.client.handshake()->handshakeId);
    tw::test::DebugCapture capture;
    // Version 3 is neither supported nor a downgrade, so the client disconnects and logs both
    // versions.
    bad.client.recvHandshake(kVerifyCookie, verify, sizeof(verify), kServerAddr, bad.clientIO);
    EXPECT_EQ(bad.client.connectionState(), SecureClientState::Disconnected);
    EXPECT_TRUE(contains(capture.texts(), "Incompatible security protocol version: got 3, expected 2."));
}

TEST(SecureHandshake, RepeatedMessagesGetIdenticalAnswers) {
    Harness h;
    h.client.sendHandshake(kServerAddr, 2, h.clientIO);
    h.deliver(h.wire.front());
    h.wire.pop_front();
    h.deliver(h.wire.front());  // VerifyCookie -> cookie-checked ClientConnect
    h.wire.pop_front();
    const Datagram checked = h.wire.front();
    h.wire.pop_front();
    h.deliver(checked);
    // Delivered twice, the message still leaves one pending entry. The two ServerConnects, sent[1]
    // and sent[2] after the VerifyCookie at sent[0], are byte-identical.
    h.deliver(checked);
    EXPECT_EQ(h.server.pendingCount(), 1u);
    ASSERT_EQ(h.serverIO.countSent(kServerConnect), 2u);
    EXPECT_EQ(h.serverIO.sent[1].bytes, h.serverIO.sent[2].bytes);
    // Both ServerConnects are queued; dropping one lets the pump finish with the other.
    h.wire.pop_front();  // the duplicate ServerConnect
    EXPECT_EQ(h.pump(), 0);
    ASSERT_EQ(h.client.connectionState(), SecureClientState::Connected);

    // A repeated ClientSecured after acceptance: byte-identical answer,
    // installed connection kept.
    auto* installed = h.server.findConnection(kClientAddr)->get();
    const Datagram secured = h.clientIO.sent.back();
    ASSERT_EQ(secured.bytes[0], kClientSecured);
    const auto firstAnswer = h.serverIO.sent.back().bytes;
    h.deliver(secured);
    EXPECT_EQ(h.serverIO.sent.back().bytes, firstAnswer);
    EXPECT_EQ(h.server.findConnection(kClientAddr)->get(), installed);
    // The old ClientConnect replayed on the installed connection is ignored.
    const size_t before = h.serverIO.sent.size();
    // A cookie-checked ClientConnect arriving for an address that already has a connection gets no
    // reply.
    h.deliver(checked);
    EXPECT_EQ(h.serverIO.sent.size(), before);
}

TEST(SecureHandshake, ForgedAndMisdirectedMessagesAreIgnored) {
    TraceOn trace;
    struct Case {
        const char* name;
        uint8_t type;          // message to tamper with
        size_t offset;         // byte to flip
        const char* expected;  // trace line
    } cases[] = {
        {"client signature", kClientConnect, 350, "client connect: ignored: bad signature."},
        {"client static key", kClientConnect, 200, "client connect: ignored: bad cookie."},
        {"server signature", kServerConnect, 300, "server connect: ignored: bad signature."},
        {"server ephemeral key", kServerConnect, 50, "server connect: ignored: bad signature."},
        {"server handshake id", kServerConnect, 4, "server connect: ignored: bad header."},
        {"client secured tag", kClientSecured, 8, "client connect: ignored: failed to decrypt payload."},
        {"client secured handshake id", kClientSecured, 5, "no such pending connection."},
        {"server secured payload", kServerSecured, 40, "server secured: ignored: failed to decrypt."},
        {"server secured version", kServerSecured, 2, "server secured: ignored: bad header."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.client.sendHandshake(kServerAddr, 2, h.clientIO);
        tw::test::DebugCapture capture;
        bool tampered = false;
        while (!h.wire.empty()) {
            Datagram d = h.wire.front();
            h.wire.pop_front();
            // Only the second ClientConnect carries the cookie.
            const bool target = d.bytes[0] == c.type && !tampered &&
                                (c.type != kClientConnect || !h.server.isEmptyCookie(d.bytes.data() + kCCCookie));
            if (target) {
                d.bytes[c.offset] ^= 0x01;
                tampered = true;
            }
            h.deliver(d);
            // Stops right after the tampered delivery, so no resend or later message can mask the
            // result.
            if (target) break;
        }
        EXPECT_TRUE(tampered);
        EXPECT_TRUE(contains(capture.texts(), c.expected));
        EXPECT_NE(h.client.connectionState(), SecureClientState::Connected);
        // The server installs the connection before its verdict travels.
        if (c.type != kServerSecured) {
            EXPECT_EQ(h.server.findConnection(kClientAddr), nullptr);
        }
    }
}

TEST(SecureHandshake, ForgedServerConnectFromAScriptedPeer) {
    TraceOn trace;
    // A ServerConnect signed correctly but offering no AES-256-GCM.
    Harness h;
    h.client.sendHandshake(kServerAddr, 2, h.clientIO);
    // Three deliveries: the first ClientConnect to the server, the VerifyCookie to the client, and
    // the cookie-checked ClientConnect to the server. The front of the wire is then the genuine
    // ServerConnect.
    h.deliver(h.wire.front());
    h.wire.pop_front();
    h.deliver(h.wire.front());
    h.wire.pop_front();
    h.deliver(h.wire.front());
    h.wire.pop_front();
    std::vector<uint8_t> sc = h.wire.front().bytes;
    h.wire.clear();
    ASSERT_EQ(sc[0], kServerConnect);
    // The cipher set is rewritten to 1, and the message is re-signed with the server's key over
    // every byte before kSCSignature, so only the cipher check can refuse it.
    sc[kSCCiphers] = 1;
    Signature signature;
    ASSERT_TRUE(signMessage(signature, serverIdentity().priv, sc.data(), kSCSignature, h.serverIO.rng));
    std::memcpy(sc.data() + kSCSignature, signature.data(), kSignatureSize);
    tw::test::DebugCapture capture;
    EXPECT_EQ(h.client.recvHandshake(kServerConnect, sc.data(), sc.size(), kServerAddr, h.clientIO), 0);
    EXPECT_TRUE(contains(capture.texts(), "TRACE: server connect: ignored: bad ciphers."));
    // Step 1 means the client is still waiting for an acceptable ServerConnect.
    EXPECT_EQ(h.client.handshake()->step, 1u);
    // Signed by a key that is not the one it carries.
    sc[kSCCiphers] = 31;
    ASSERT_TRUE(signMessage(signature, clientIdentity().priv, sc.data(), kSCSignature, h.serverIO.rng));
    std::memcpy(sc.data() + kSCSignature, signature.data(), kSignatureSize);
    h.client.recvHandshake(kServerConnect, sc.data(), sc.size(), kServerAddr, h.clientIO);
    EXPECT_TRUE(contains(capture.texts(), "TRACE: server connect: ignored: bad signature."));
    EXPECT_EQ(h.client.handshake()->step, 1u);
    // Carrying an invalid point as its static key.
    std::vector<uint8_t> badKey = sc;
    badKey[kSCStatic + 100] ^= 1;
    h.client.recvHandshake(kServerConnect, badKey.data(), badKey.size(), kServerAddr, h.clientIO);
    EXPECT_EQ(h.client.handshake()->step, 1u);
    // None of the three forged messages drew a ClientSecured.
    EXPECT_EQ(h.clientIO.countSent(kClientSecured), 0u);
}

TEST(SecureHandshake, ResendsAndGiveUpOnTheClock) {
    Harness h;
    // The server stays silent: resends at 1 s, 2 s, ... until 15 s.
    h.client.sendHandshake(kServerAddr, 2, h.clientIO);
    const uint64_t start = h.clock.nowUs();
    // Polls every 100 ms up to 16 s.
    for (uint64_t t = 0; t <= 16'000'000; t += 100'000) {
        h.clock.setNowUs(start + t);
        if (h.client.connectionState() == SecureClientState::Negotiating)
            h.client.sendHandshake(kServerAddr, 2, h.clientIO);
    }
    std::vector<uint64_t> sendTimes;
    // Resends happen at each whole second from 0 to 14 s, 15 sends in all, and at 15 s the client
    // gives up.
    EXPECT_EQ(h.clientIO.countSent(kClientConnect), 15u);  // 0 s .. 14 s
    EXPECT_EQ(h.client.connectionState(), SecureClientState::Disconnected);
    EXPECT_EQ(h.client.unresponsiveHandshakeCount(), 1u);
    // Each new handshake counts as one more unanswered one.
    h.client.sendHandshake(kServerAddr, 2, h.clientIO);
    EXPECT_EQ(h.client.unresponsiveHandshakeCount(), 2u);
    h.client.resetUnresponsiveHandshakeCount();
    EXPECT_EQ(h.client.unresponsiveHandshakeCount(), 0u);

    // A lost VerifyCookie: the ClientConnect goes out again after 1 s and
    // the handshake completes.
    Harness lossy;
    lossy.client.sendHandshake(kServerAddr, 2, lossy.clientIO);
    // The server answers the first ClientConnect, and the wire is then cleared so the client never
    // sees the reply.
    lossy.deliver(lossy.wire.front());
    lossy.wire.clear();  // the VerifyCookie is lost
    lossy.clock.advanceUs(999'999);
    // At 1 µs short of a second nothing is resent and 0 is returned. At exactly 1 s the
    // ClientConnect goes out again, at full size.
    EXPECT_EQ(lossy.client.sendHandshake(kServerAddr, 2, lossy.clientIO), 0);
    lossy.clock.advanceUs(1);
    EXPECT_EQ(lossy.client.sendHandshake(kServerAddr, 2, lossy.clientIO), int64_t(kClientConnectSize));
    EXPECT_EQ(lossy.pump(), 0);
    EXPECT_EQ(lossy.client.connectionState(), SecureClientState::Connected);
}

TEST(SecureHandshake, LostServerSecuredIsAnsweredAgain) {
    Harness h;
    h.client.sendHandshake(kServerAddr, 2, h.clientIO);
    while (!h.wire.empty()) {
        Datagram d = h.wire.front();
        h.wire.pop_front();
        // Drops the ServerSecured: the server has installed the connection, but the client is
        // still negotiating.
        if (d.bytes[0] == kServerSecured) continue;  // lost
        h.deliver(d);
    }
    ASSERT_EQ(h.client.connectionState(), SecureClientState::Negotiating);
    ASSERT_NE(h.server.findConnection(kClientAddr), nullptr);
    auto* installed = h.server.findConnection(kClientAddr)->get();
    h.clock.advanceUs(1'000'000);
    // After 1 s the client resends its ClientSecured.
    EXPECT_EQ(h.client.sendHandshake(kServerAddr, 2, h.clientIO), int64_t(kClientSecuredSize));
    EXPECT_EQ(h.pump(), 0);
    EXPECT_EQ(h.client.connectionState(), SecureClientState::Connected);
    EXPECT_EQ(h.server.findConnection(kClientAddr)->get(), installed);
    // The server kept its connection and answered with a byte-identical ServerSecured.
    EXPECT_EQ(h.serverIO.sent[h.serverIO.sent.size() - 1].bytes, h.serverIO.sent[h.serverIO.sent.size() - 2].bytes);
}

TEST(SecureHandshake, SecondHandshakeReplacesTheOldKeys) {
    Harness h;
    ASSERT_EQ(h.connect(), 0);
    auto oldPacket = sealPayload(*h.client.encryptedConnection(), {7, 7}, MinCipherEncrypted);
    h.client.disconnect();
    h.clock.advanceUs(5'000'000);
    ASSERT_EQ(h.connect(), 0);
    auto& fresh = **h.server.findConnection(kClientAddr);
    // The fresh connection for the same address rejects a packet sealed under the old keys and
    // accepts one sealed under the new keys.
    EXPECT_EQ(openPacket(fresh, oldPacket), 0);
    EXPECT_EQ(openPacket(fresh, sealPayload(*h.client.encryptedConnection(), {8}, MinCipherEncrypted)), 1);
}

TEST(SecureHandshake, ConfirmationErasesThePendingEntry) {
    Harness h;
    ASSERT_EQ(h.connect(), 0);
    // The pending entry outlives the finished handshake until the first authenticated data packet
    // is reported. That report erases the entry, marks the connection confirmed and logs it.
    EXPECT_EQ(h.server.pendingCount(), 1u);
    tw::test::DebugCapture capture;
    h.server.dataPacketAuthenticated(kClientAddr, *h.server.findConnectionEntry(kClientAddr), h.clock.nowUs());
    EXPECT_EQ(h.server.pendingCount(), 0u);
    EXPECT_TRUE(h.server.findConnectionEntry(kClientAddr)->confirmed);
    EXPECT_TRUE(contains(capture.texts(), "Secure server connection with " + kClientAddr.toString() + " confirmed."));
}

TEST(SecureHandshake, PendingEntriesExpire) {
    TraceOn trace;
    Harness h;
    h.client.sendHandshake(kServerAddr, 2, h.clientIO);
    // Delivers messages until the ServerConnect reaches the front, and leaves it queued.
    while (!h.wire.empty() && h.wire.front().bytes[0] != kServerConnect) {
        Datagram d = h.wire.front();
        h.wire.pop_front();
        h.deliver(d);
    }
    ASSERT_EQ(h.server.pendingCount(), 1u);
    // Just over 60 s, so the pending entry has expired by the time the ClientSecured arrives.
    h.clock.advanceUs(60'000'001);
    tw::test::DebugCapture capture;
    h.pump();  // the ServerConnect arrives late; the ClientSecured finds nothing
    EXPECT_TRUE(contains(capture.texts(), "no such pending connection."));
    EXPECT_EQ(h.server.pendingCount(), 0u);
}

TEST(SecureHandshake, ConnectionTableIsCapped) {
    SecureServerState server(serverIdentity().priv, serverIdentity().pub, MinCipherEncrypted);
    // Fills the table, giving address 1000 + i an activity time of 1000 + i, so address 1000
    // starts as the least recently active.
    for (uint32_t i = 0; i < kMaxConnections; ++i) {
        NetAddress a(0x7F000001, uint16_t(1000 + i), NetAddress::kHostOrder);
        server.newConnection(a,
                             std::make_unique<EncryptedConnectionState>(EncryptedConnectionState::Server, 1,
                                                                        clientIdentity().pub, 2, 3),
                             1, 1000 + i);
    }
    // Address 1000 is the longest idle unless it was active lately.
    server.findConnectionEntry(NetAddress(0x7F000001, 1000, NetAddress::kHostOrder))->lastActiveUs = 999'999;
    // One entry past the cap evicts the least recently active, address 1001, and the count stays
    // at kMaxConnections.
    server.newConnection(NetAddress(0x7F000002, 1, NetAddress::kHostOrder),
                         std::make_unique<EncryptedConnectionState>(EncryptedConnectionState::Server, 1,
                                                                    clientIdentity().pub, 2, 3),
                         1, 999'999);
    EXPECT_EQ(server.connectionCount(), kMaxConnections);
    EXPECT_NE(server.findConnection(NetAddress(0x7F000001, 1000, NetAddress::kHostOrder)), nullptr);
    EXPECT_EQ(server.findConnection(NetAddress(0x7F000001, 1001, NetAddress::kHostOrder)), nullptr);
}

TEST(SecureHandshake, SendTimeoutWithoutReceptions) {
    Harness h;
    ASSERT_EQ(h.connect(), 0);
    tw::test::DebugCapture capture;
    // Ten packets over 25 s with nothing received ...
    for (int i = 0; i < 10; ++i) {
        h.client.connectedPacketSent();
        h.clock.advanceUs(2'500'000);
        ASSERT_EQ(h.client.connectionState(), SecureClientState::Connected) << i;
    }
    // ... the eleventh still goes out, and the client disconnects after it.
    h.client.connectedPacketSent();
    EXPECT_EQ(h.client.connectionState(), SecureClientState::Disconnected);
    EXPECT_TRUE(contains(capture.texts(), "Disconnecting secure connection: timeout."));
    // The time since the last connection is measured from the moment of the disconnect.
    EXPECT_EQ(h.client.timeSinceLastConnection(), 0u);
    h.clock.advanceUs(3'000'000);
    EXPECT_EQ(h.client.timeSinceLastConnection(), 3'000'000u);

    // A reception in between restarts the count.
    Harness g;
    ASSERT_EQ(g.connect(), 0);
    // A reception every fifth send, once per 12.5 s, keeps 30 sends over 75 s connected.
    for (int i = 0; i < 30; ++i) {
        g.client.connectedPacketSent();
        if (i % 5 == 0) g.client.connectedPacketReceived();
        g.clock.advanceUs(2'500'000);
    }
    EXPECT_EQ(g.client.connectionState(), SecureClientState::Connected);
}
