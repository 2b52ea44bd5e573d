// Connection state: key schedule and data packets against the Python
// reference, cipher choice, the replay guard on a fake clock, tampering,
// and the rekey and used-up limits.
#include "server/transport/secureconnection.h"

#include "server/transport/securekeys.h"
#include "tests/support/SecureTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace kz;
using namespace kz::secure;
using tw::test::FakeClock;
using tw::test::fromHex;
using tw::test::toHex;

namespace {

// Both ends of one data connection, built from fixed inputs that the reference run also receives:
// ephemeral keys from seeds 3 and 11 and a 64-byte handshake hash. The clock is declared first, so
// it is constructed before the two states that are given it, and both sides read the same fake
// time.
struct Pair {
    FakeClock clock;
    SecArray<66> clientPriv, serverPriv;
    PublicKey clientPub, serverPub;
    ByteArray<64> hash;
    std::unique_ptr<EncryptedConnectionState> client, server;

    // Defaults are protocol version 2, cipher set 31 and session id 0x5A. 0x5A is 90, the
    // "session" value handed to the reference, and it is the byte found at offset 1 of every
    // sealed packet.
    explicit Pair(uint16_t version = 2, uint8_t ciphers = 31, uint8_t session = 0x5A) {
        tw::test::fixedEphemeralKey(3, clientPriv, clientPub);
        tw::test::fixedEphemeralKey(11, serverPriv, serverPub);
        // The hash bytes run 0xA0, 0xA1, ... up to 0xDF at i = 63. The reference is given the same
        // bytes through toHex.
        for (size_t i = 0; i < 64; ++i) hash[i] = uint8_t(0xA0 + i);
        // The static keys only label the peer; the ephemeral points serve.
        client = std::make_unique<EncryptedConnectionState>(EncryptedConnectionState::Client, session, serverPub,
                                                            version, ciphers, clock);
        server = std::make_unique<EncryptedConnectionState>(EncryptedConnectionState::Server, session, clientPub,
                                                            version, ciphers, clock);
        // Each side combines its own ephemeral private key with the other side's ephemeral public
        // key over the same hash, so both derive matching key material. EXPECT rather than ASSERT
        // reports a failed key schedule but still lets the fixture finish building.
        EXPECT_TRUE(client->init(clientPriv, serverPub, hash));
        EXPECT_TRUE(server->init(serverPriv, clientPub, hash));
    }
};

// Seals into a fresh 1500-byte buffer and trims it to the returned length. Zero or a negative
// error code gives an empty vector, so a caller that needs the code asks for it through result.
std::vector<uint8_t> seal(EncryptedConnectionState& state, const std::vector<uint8_t>& payload, uint32_t minCipher,
                          const SecureCipherData* cipher = nullptr, int64_t* result = nullptr) {
    std::vector<uint8_t> packet(1500);
    const int64_t n = sealDataPacket(state, payload.data(), payload.size(), packet.data(), 1500, "", minCipher, cipher);
    if (result) *result = n;
    packet.resize(n > 0 ? size_t(n) : 0);
    return packet;
}

// Only the cipher field is set; every other field keeps SecureCipherData's defaults.
SecureCipherData cipherData(uint32_t id) {
    SecureCipherData d;
    d.cipher = id;
    return d;
}

// The plaintext is read back from the start of the same buffer that openDataPacket worked on. That
// is why the packet is taken by value: the caller's copy stays as sent and can be opened again.
// plain is filled only when the result is non-negative. The sequence goes to a local when the
// caller does not ask for it.
int64_t open(EncryptedConnectionState& state, std::vector<uint8_t> packet, std::vector<uint8_t>* plain = nullptr,
             uint64_t* sequence = nullptr, SecureCipherData* cipher = nullptr) {
    uint64_t seq = 0;
    const int64_t n = openDataPacket(state, packet.data(), packet.size(), sequence ? sequence : &seq, cipher);
    if (plain && n >= 0) plain->assign(packet.begin(), packet.begin() + n);
    return n;
}

} // namespace

// Checks the finish hashes and the sealed packets of all five ciphers, in both directions, against
// the Python reference.
TEST(SecureConnection, PacketsMatchTheReferenceByteForByte) {
    const std::vector<uint8_t> payload = {0x06, 0x01, 0x34, 0x12, 0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3, 4, 5, 6, 7,
                                          8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    Pair ref;
    // The same 82 bytes go to calculateServerFinishHash below and to the reference.
    const std::vector<uint8_t> serverFinishedData(82, 0x42);
    auto out = tw::test::runOracle({{"clientEphemeralPrivate", toHex(ref.clientPriv)},
                                    {"serverEphemeralPrivate", toHex(ref.serverPriv)},
                                    {"handshakeHash", toHex(ref.hash)},
                                    {"serverFinishedData", toHex(serverFinishedData.data(), 82)},
                                    {"payload", toHex(payload.data(), payload.size())},
                                    {"session", "90"},
                                    {"sequence", "1"},
                                    {"signedMessage", "00"}});
    // The reference derives the public points from the private keys. Equal values show that
    // fixedEphemeralKey yields consistent pairs before anything else depends on them.
    EXPECT_EQ(out["clientEphemeralPublic"], toHex(ref.clientPub));
    EXPECT_EQ(out["serverEphemeralPublic"], toHex(ref.serverPub));

    ByteArray<64> finished;
    ASSERT_TRUE(ref.client->calculateClientFinishHash(finished, ref.hash));
    EXPECT_EQ(toHex(finished), out["clientFinished"]);
    ASSERT_TRUE(ref.server->calculateServerFinishHash(finished, ref.hash, serverFinishedData.data(), 82));
    EXPECT_EQ(toHex(finished), out["serverFinished"]);

    for (uint32_t cipher = 0; cipher < 5; ++cipher) {
        SCOPED_TRACE(cipher);
        // Each side does one throw-away seal with cipher 0, so the packet under test is each
        // side's second packet and carries sequence 1, the "sequence" given to the reference.
        Pair p;  // fresh states: the packet under test carries sequence 1
        const auto warmUp = cipherData(0);
        seal(*p.client, {1}, MinCipherAny, &warmUp);
        seal(*p.server, {1}, MinCipherAny, &warmUp);
        const auto want = cipherData(cipher);
        const auto fromClient = seal(*p.client, payload, MinCipherAny, &want);
        const auto fromServer = seal(*p.server, payload, MinCipherAny, &want);
        EXPECT_EQ(toHex(fromClient.data(), fromClient.size()), out["clientPackets." + std::to_string(cipher)]);
        EXPECT_EQ(toHex(fromServer.data(), fromServer.size()), out["serverPackets." + std::to_string(cipher)]);

        // And the reference's packets open on the other side.
        std::vector<uint8_t> plain;
        SecureCipherData got;
        // The reference's client packet must open on this server, return all 29 payload bytes and
        // report the cipher it was sealed with.
        EXPECT_EQ(open(*p.server, fromHex(out["clientPackets." + std::to_string(cipher)]), &plain, nullptr, &got),
                  int64_t(payload.size()));
        EXPECT_EQ(plain, payload);
        EXPECT_EQ(got.cipher, cipher);
        // The reverse direction opens on the client, so the keys of both directions match the
        // reference.
        EXPECT_EQ(open(*p.client, fromHex(out["serverPackets." + std::to_string(cipher)]), &plain),
                  int64_t(payload.size()));
    }
}

// The cipher set is a bitmask. With all bits set, the table shows that the cheapest cipher meeting
// the minimum is picked: MinCipherAny gives CipherNone, MinCipherAuthenticated gives CipherGMAC
// and MinCipherEncrypted gives AES-128-GCM. Clearing bits moves the choice along, so 27 gives
// GMAC, 3 gives AES-128-GCM and 2 gives AES-256-GCM.
TEST(SecureConnection, CipherChoice) {
    struct Case {
        uint16_t version;
        uint8_t set;
        uint32_t minCipher;
        int requested;  // -1: none
        // Either a cipher id or a negative code such as kNoCipher.
        int64_t expected;
    } cases[] = {
        {2, 31, MinCipherAny, -1, CipherNone},
        {2, 27, MinCipherAny, -1, CipherGMAC},
        {2, 3, MinCipherAny, -1, CipherAES128GCM},
        {2, 2, MinCipherAny, -1, CipherAES256GCM},
        {2, 31, MinCipherAuthenticated, -1, CipherGMAC},
        {2, 16, MinCipherAuthenticated, -1, CipherBLAKE2b},
        {2, 31, MinCipherEncrypted, -1, CipherAES128GCM},
        {2, 31, MinCipherAES256, -1, CipherAES256GCM},
        {2, 1, MinCipherAES256, -1, kNoCipher},
        {2, 4, MinCipherEncrypted, -1, kNoCipher},
        {2, 31, 4, -1, kNoCipher},
        {2, 31, MinCipherAES256, CipherBLAKE2b, CipherBLAKE2b},  // a reply keeps its packet's cipher
        {2, 31, MinCipherAny, 5, CipherNone},                    // above 4: no cipher recorded
        {1, 31, MinCipherAny, -1, CipherAES128GCM},              // version 1 keeps only bit 0
        {1, 31, MinCipherAES256, -1, kNoCipher},                 // and never AES-256-GCM
        {1, 31, MinCipherAny, CipherGMAC, kNoCipher},
        {1, 31, MinCipherAny, CipherAES128GCM, CipherAES128GCM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "v" << c.version << " set " << int(c.set) << " min " << c.minCipher
                                        << " req " << c.requested);
        Pair p(c.version, c.set);
        // For requested = -1 this holds uint32_t(-1), but it is never passed, because a null
        // pointer goes in instead.
        const SecureCipherData requested = cipherData(uint32_t(c.requested));
        EXPECT_EQ(chooseCipher(*p.client, c.minCipher, c.requested < 0 ? nullptr : &requested), c.expected);
        // Only a case that chose a cipher is sealed and opened.
        if (c.expected >= 0) {
            const auto packet = seal(*p.client, {1, 2, 3}, c.minCipher, c.requested < 0 ? nullptr : &requested);
            // 21 = a 6-byte header (type, session, four sequence bytes) + a 12-byte tag + 3
            // payload bytes.
            ASSERT_EQ(packet.size(), 21u);
            // Version 2 writes the cipher into the type byte as 0x86 plus its id, so cipher 2
            // gives 0x88. Version 1 always writes 0x86.
            EXPECT_EQ(packet[0], c.version == 1 ? 0x86 : 0x86 + c.expected);
            EXPECT_EQ(packet[1], 0x5A);
            EXPECT_EQ(open(*p.server, packet), 3);
        }
    }
    // Version 1 narrows the requested set 31 down to bit 0 alone.
    Pair v1(1, 31);
    EXPECT_EQ(v1.client->supportedCiphers(), 1);
}

// 1482 payload bytes + 18 bytes of header and tag fill the 1500-byte buffer exactly; one byte more
// gives kTooLarge.
TEST(SecureConnection, SizesAndEmptyPayloads) {
    Pair p;
    int64_t result = 0;
    seal(*p.client, std::vector<uint8_t>(1482, 7), MinCipherEncrypted, nullptr, &result);
    EXPECT_EQ(result, 1500);
    seal(*p.client, std::vector<uint8_t>(1483, 7), MinCipherEncrypted, nullptr, &result);
    EXPECT_EQ(result, kTooLarge);
    // An empty payload puts nothing on the wire.
    seal(*p.client, {}, MinCipherEncrypted, nullptr, &result);
    EXPECT_EQ(result, 0);

    // A datagram of exactly the header that authenticates yields no payload.
    uint8_t packet[18];
    ByteArray<12> tag;
    ByteArray<4> sequence;
    uint64_t number = p.client->invocationCount();
    // Type 0x86 under version 2 selects cipher 0. Only the low sequence byte is filled, from
    // invocationCount read before encrypt, so it matches the number that call consumes as long as
    // the count stays below 256.
    uint8_t header[6] = {0x86, 0x5A, uint8_t(number), 0, 0, 0};
    // Encrypts zero bytes, with the six header bytes passed alongside as authenticated data. The
    // tag comes back through the tag output.
    ASSERT_TRUE(p.client->encrypt(packet + 18, 0, tag, sequence, header, 6, packet + 18, 0));
    std::memcpy(packet, header, 6);
    std::memcpy(packet + 6, tag.data(), 12);
    // A header-only packet authenticates, yields zero bytes and does not count as a rejection.
    EXPECT_EQ(open(*p.server, std::vector<uint8_t>(packet, packet + 18)), 0);
    EXPECT_EQ(p.server->rejectedPacketCount(), 0u);
    // One byte short of header plus tag also yields 0.
    EXPECT_EQ(open(*p.server, std::vector<uint8_t>(packet, packet + 17)), 0);
}

// A wrong expected key text fails before any sequence number is used, so invocationCount stays 0.
// The matching text then seals the full 21 bytes.
TEST(SecureConnection, KeyMismatchIsRefusedBeforeEncrypting) {
    Pair p;
    std::vector<uint8_t> packet(100);
    const uint8_t payload[3] = {1, 2, 3};
    EXPECT_EQ(sealDataPacket(*p.client, payload, 3, packet.data(), 1500, "some other key", MinCipherAny, nullptr),
              kKeyMismatch);
    EXPECT_EQ(p.client->invocationCount(), 0u);
    EXPECT_EQ(sealDataPacket(*p.client, payload, 3, packet.data(), 1500, p.client->peerPublicKey(), MinCipherAny,
                             nullptr),
              21);
}

TEST(SecureConnection, TamperedPacketsAreDroppedPerCipher) {
    const std::vector<uint8_t> payload(40, 0x33);
    // Offset 10 lies in the tag (bytes 6..17), offset 3 is a sequence byte, offset 30 is in the
    // payload (from byte 18), and offset 1 is the session id.
    struct Tamper {
        const char* name;
        size_t offset;
        bool countsAsRejected;  // authentication failure vs early drop
    } tampers[] = {
        {"tag", 10, true},
        {"sequence byte in the header", 3, true},
        {"payload", 30, true},
        {"session id", 1, false},
    };
    for (uint32_t cipher = 0; cipher < 5; ++cipher) {
        for (const Tamper& t : tampers) {
            SCOPED_TRACE(testing::Message() << "cipher " << cipher << ", " << t.name);
            // A fresh pair for each tamper, so the rejection count starts at zero.
            Pair p;
            const auto want = cipherData(cipher);
            auto packet = seal(*p.client, payload, MinCipherAny, &want);
            packet[t.offset] ^= 0x01;
            const int64_t n = open(*p.server, packet);
            // Under CipherNone, the only change still caught is the session id. The other three
            // open with the full 40 bytes.
            if (cipher == CipherNone && t.countsAsRejected) {
                // Nothing is checked without protection, by design.
                EXPECT_EQ(n, int64_t(payload.size()));
            } else {
                EXPECT_EQ(n, 0);
                // A session mismatch drops the packet without counting it. The three authenticated
                // changes count exactly one rejection each.
                EXPECT_EQ(p.server->rejectedPacketCount(), t.countsAsRejected ? 1u : 0u);
            }
        }
        // A packet of one's own direction does not authenticate under the
        // ciphers whose tag covers the IV, whose implicit part differs by
        // direction. The keyed BLAKE2b tag covers header and payload only,
        // so it does not bind the direction.
        Pair p;
        const auto want = cipherData(cipher);
        const auto own = seal(*p.client, payload, MinCipherAny, &want);
        if (cipher != CipherNone && cipher != CipherBLAKE2b) {
            EXPECT_EQ(open(*p.client, own), 0) << cipher;
        }
    }
}

TEST(SecureConnection, AuthenticationFailuresAreLogged) {
    tw::test::DebugCapture capture;
    Pair p;
    auto packet = seal(*p.client, {1, 2, 3}, MinCipherEncrypted);
    // Byte 7 lies inside the tag.
    packet[7] ^= 0x80;
    EXPECT_EQ(open(*p.server, packet), 0);
    const auto texts = capture.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find("Failed to authenticate packet."), std::string::npos);
}

TEST(SecureConnection, SequenceNumberLimits) {
    // Sequence bytes FF FF FF 7F are in range; 00 00 00 80 is dropped before
    // any key is used (and is no authentication failure).
    for (auto [b3, accepted] : {std::pair{uint8_t(0x7F), true}, std::pair{uint8_t(0x80), false}}) {
        // Set 31 with MinCipherAny picks CipherNone, so the rewritten sequence needs no new tag.
        Pair p(2, 31);
        auto packet = seal(*p.client, {9, 9}, MinCipherAny);  // cipher 2: nothing to forge
        // Sequence bytes 2..5 are little-endian: FF FF FF 7F reads as 0x7FFFFFFF, and FF FF FF 80
        // reads as 0x80FFFFFF.
        packet[2] = packet[3] = packet[4] = 0xFF;
        packet[5] = b3;
        uint64_t seq = 0;
        EXPECT_EQ(open(*p.server, packet, nullptr, &seq), accepted ? 2 : 0);
        // seq reports the parsed number even when the packet is dropped.
        EXPECT_EQ(seq, accepted ? 0x7FFFFFFFull : 0x80FFFFFFull);
        // The out-of-range packet is not counted as an authentication failure.
        EXPECT_EQ(p.server->rejectedPacketCount(), 0u);
    }
}

// All times are in microseconds.
TEST(SecureConnection, ReplayGuardOnTheClock) {
    ReplayTracker guard;
    const uint64_t t0 = 5'000'000;
    // An empty guard accepts sequence 0, and received(0) leaves it empty.
    EXPECT_TRUE(guard.isValid(0, t0));  // nothing recorded yet
    guard.received(0, t0);              // records nothing
    EXPECT_TRUE(guard.isValid(0, t0));

    // Steady traffic: one packet every 100 ms for 70 s, sequence 1, 2, ...
    uint64_t seq = 1;
    uint64_t now = t0;
    std::vector<std::pair<uint64_t, uint64_t>> arrivals;  // (time, seq)
    // Sends 700 packets with sequences 1..700. The loop ends with now = t0 + 70 s and seq = 701.
    for (; now < t0 + 70'000'000; now += 100'000, ++seq) {
        ASSERT_TRUE(guard.isValid(seq, now)) << seq;
        guard.received(seq, now);
        arrivals.emplace_back(now, seq);
    }
    EXPECT_FALSE(guard.isValid(0, now));
    // Repeated a second after its first arrival: passes (a stated effect).
    EXPECT_TRUE(guard.isValid(seq - 10, now));
    // Replayed 61 seconds after its first arrival: refused.
    const auto old = arrivals[arrivals.size() - 610];
    ASSERT_GE(now - old.first, 61'000'000u);
    EXPECT_FALSE(guard.isValid(old.second, now));

    // During the first 60 s after the first packet everything above 0 passes.
    ReplayTracker fresh;
    fresh.received(1000, t0);
    for (uint64_t dt : {0ull, 1'000'000ull, 59'000'000ull}) {
        // The recorded sequence grows with time: 1000 again at 0 s, 2000 at 1 s and 60000 at 59 s.
        // Sequence 1 is still accepted at each of these times, but it is refused at 61 s.
        fresh.received(1000 + dt / 1000, t0 + dt);
        EXPECT_TRUE(fresh.isValid(1, t0 + dt)) << dt;
    }
    EXPECT_FALSE(fresh.isValid(1, t0 + 61'000'000));
}

TEST(SecureConnection, ReplayedPacketsThroughTheStateFollowTheClock) {
    Pair p;
    std::vector<std::vector<uint8_t>> sent;
    // 200 packets half a second apart cover 100 s of traffic.
    for (int i = 0; i < 200; ++i) {
        sent.push_back(seal(*p.client, {uint8_t(i)}, MinCipherEncrypted));
        ASSERT_EQ(open(*p.server, sent.back()), 1);
        p.clock.advanceUs(500'000);
    }
    // 100 s of traffic: the first packet is long out of the window.
    EXPECT_EQ(open(*p.server, sent.front()), 0);
    // The last one, a moment later, still passes the guard.
    EXPECT_EQ(open(*p.server, sent.back()), 1);
    // Refusals by the replay guard leave the authentication-failure count at zero.
    EXPECT_EQ(p.server->rejectedPacketCount(), 0u);
}

TEST(SecureConnection, UnprotectedPacketsNeverMoveTheGuard) {
    Pair p(2, 31);
    // The guard is fed only by authenticated packets. A forged CipherNone packet with the highest
    // allowed sequence opens, yet it does not block the genuine low sequences that follow, 1 s
    // apart and again after 61 s more.
    auto forged = seal(*p.client, {1}, MinCipherAny);  // cipher 2
    ASSERT_EQ(forged[0], 0x88);
    forged[2] = forged[3] = forged[4] = 0xFF;
    forged[5] = 0x7F;
    EXPECT_EQ(open(*p.server, forged), 1);
    // Well past the sampling interval, genuine protected traffic still flows.
    for (int i = 0; i < 5; ++i) {
        p.clock.advanceUs(1'000'000);
        EXPECT_EQ(open(*p.server, seal(*p.client, {2}, MinCipherEncrypted)), 1) << i;
    }
    p.clock.advanceUs(61'000'000);
    EXPECT_EQ(open(*p.server, seal(*p.client, {3}, MinCipherEncrypted)), 1);
}

TEST(SecureConnection, RejectsLeadToRekeyThenUsedUp) {
    Pair p;
    tw::test::DebugCapture capture;  // keeps 10,000 log lines off the output
    auto good = seal(*p.server, {1, 2, 3}, MinCipherEncrypted);
    // Each copy flips tag byte 6 + i % 12, one of bytes 6..17, with a mask of 1 + i % 255. The
    // mask is never zero, so every copy differs from the good packet and fails authentication.
    for (int i = 0; i < 10'000; ++i) {
        auto bad = good;
        bad[6 + i % 12] ^= uint8_t(1 + i % 255);
        ASSERT_EQ(open(*p.client, bad), 0);
    }
    EXPECT_EQ(p.client->rejectedPacketCount(), 10'000u);
    auto bad = good;
    bad[10] ^= 1;
    open(*p.client, bad);
    // The count stops at 10,000. After that, the next packet this side seals jumps to
    // kRekeySequence.
    EXPECT_EQ(p.client->rejectedPacketCount(), 10'000u);  // stays

    // The next packet this side sends carries 0x7FFFFC00 ...
    uint64_t seq = 0;
    EXPECT_EQ(open(*p.server, seal(*p.client, {4}, MinCipherEncrypted), nullptr, &seq), 1);
    EXPECT_EQ(seq, kRekeySequence);
    // ... and 1,023 more fit before the state is used up.
    for (int i = 0; i < 1023; ++i) {
        int64_t r = 0;
        seal(*p.client, {5}, MinCipherEncrypted, nullptr, &r);
        ASSERT_EQ(r, 19) << i;
    }
    // 0x7FFFFC00 + 1024 seals = 0x80000000. Each of those packets was 19 bytes (1 payload + 18),
    // and the next seal fails with kEncryptFailed.
    EXPECT_EQ(p.client->invocationCount(), 0x80000000ull);
    int64_t r = 0;
    seal(*p.client, {6}, MinCipherEncrypted, nullptr, &r);
    EXPECT_EQ(r, kEncryptFailed);
}

TEST(SecureConnection, BadPeerPointFailsTheKeySchedule) {
    Pair p;
    PublicKey bad = p.serverPub;
    // Flipping byte 70 makes the peer point unusable, so init returns false and logs nothing.
    bad[70] ^= 1;
    // Built without a clock argument and never keyed successfully.
    EncryptedConnectionState state(EncryptedConnectionState::Client, 1, p.serverPub, 2, 31);
    tw::test::DebugCapture capture;
    EXPECT_FALSE(state.init(p.clientPriv, bad, p.hash));
    EXPECT_TRUE(capture.texts().empty());
    // An unkeyed state refuses to encrypt.
    ByteArray<12> tag;
    ByteArray<4> seq;
    uint8_t buf[4] = {};
    // A state whose init failed refuses to encrypt.
    EXPECT_FALSE(state.encrypt(buf, 4, tag, seq, nullptr, 0, buf, 0));
}

TEST(SecureConnection, KeyTextOfThePeer) {
    Pair p;
    EXPECT_EQ(p.client->peerPublicKey(), publicKeyText(p.serverPub));
    // The peer's key text is publicKeyText of the server's static key, 180 characters long. The
    // fake clock has not moved since construction, so the state's timestamp equals its current
    // reading.
    EXPECT_EQ(p.client->peerPublicKey().size(), 180u);
    EXPECT_EQ(p.client->timestamp(), p.clock.nowUs());
}
