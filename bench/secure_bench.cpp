// Cost of the encrypted transport.
//
// - Per cipher: protecting and opening 1,200-byte datagrams (1,182 payload
//   bytes + 18 header), replay guard included, against memcpy; and the bare
//   packet ciphers (AES-128/256-GCM, GMAC), Crypto++ against OpenSSL's EVP
//   on the same buffers, with the ratio.
// - The public-key steps of a handshake, per side, and a whole handshake in
//   memory; the server's cost of a cookie-less against a cookie-checked
//   ClientConnect.
// - With a datagram socket available: packets/s through two secure sockets
//   on 127.0.0.1 against plain datagram sockets, and handshakes over
//   loopback (median and p95).
//
// Prints one figure per line as "name: value unit".
#include "server/transport/securehandshake.h"

#include "arch/Debug.h"

#include "server/transport/packetgcm.h"

#include <crypto++/aes.h>
#include <crypto++/gcm.h>
#include <crypto++/misc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#if __has_include("server/transport/qivsocketsecure.h")
#include "server/transport/qivsocketsecure.h"
// Defined only when the socket header exists, and it gates the two loopback benchmarks below.
#define TW_BENCH_SOCKETS 1
#endif

using namespace kz;
using namespace kz::secure;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename T>
void keep(const T& value) {
    // The empty asm takes the value's address and clobbers memory, so the compiler must assume the
    // buffer is read and cannot drop the memcpy calls being timed.
    asm volatile("" : : "g"(&value) : "memory");
}

constexpr size_t kPayload = 1182;
constexpr size_t kDatagram = kPayload + kDataHeaderSize;

// Builds a matched client and server connection state; each side is initialised with its own
// ephemeral private key, the other side's public key and the same hash value, so what a seals b
// can open.
struct Pair {
    std::unique_ptr<EncryptedConnectionState> a, b;
    Pair() {
        SeededRandomPool rng;
        SecArray<kPrivateKeySize> pa, pb;
        PublicKey qa, qb;
        generateEphemeralKeyPair(pa, qa, rng);
        generateEphemeralKeyPair(pb, qb, rng);
        ByteArray<kHashSize> hash;
        a = std::make_unique<EncryptedConnectionState>(EncryptedConnectionState::Client, 1, qb, 2, 31);
        b = std::make_unique<EncryptedConnectionState>(EncryptedConnectionState::Server, 1, qa, 2, 31);
        a->init(pa, qb, hash);
        b->init(pb, qa, hash);
    }
};

// Treats one MB as 1e6 bytes; for example, 200,000 packets of 1,200 bytes in 1 s print 240.0 MB/s
// and 200000 packets/s.
void report(const char* name, double bytes, double packets, double secs) {
    std::printf("%s_MBps: %.1f MB/s\n", name, bytes / secs / 1e6);
    std::printf("%s_pps: %.0f packets/s\n", name, packets / secs);
}

// One variant of rawPacketCiphers: runs a packet function over rounds.
struct Variant {
    std::string name;
    std::function<void(int)> packet;  // seal and open one packet numbered i
    // Starts far above any real time so the first round always replaces it.
    double bestSecs = 1e300;
};

void rawPacketCiphers(const std::vector<uint8_t>& payload, std::vector<uint8_t>& packet) {
    // Many short rounds: on a busy machine some of them run undisturbed.
    const int rounds = 25;
    const int perRound = 10'000;
    // Only the first few bytes are set, and the rest are zero. The all-zero IV serves only for
    // keying, because every packet sets its own IV through ivFor.
    uint8_t key[32] = {1, 2, 3}, iv[12] = {4}, zero[12] = {};
    uint8_t tag[12], expected[12];
    // Overwrites the first sizeof(int) bytes of iv with the packet number, so each of the 250,000
    // packets in a run gets a distinct IV.
    auto ivFor = [&](int i) { std::memcpy(iv, &i, sizeof(i)); };

    CryptoPP::GCM<CryptoPP::AES>::Encryption enc128, enc256;
    CryptoPP::GCM<CryptoPP::AES>::Decryption dec128, dec256;
    enc128.SetKeyWithIV(key, 16, zero, 12);
    dec128.SetKeyWithIV(key, 16, zero, 12);
    enc256.SetKeyWithIV(key, 32, zero, 12);
    dec256.SetKeyWithIV(key, 32, zero, 12);
    PacketGcm evpEnc128, evpDec128, evpEnc256, evpDec256;
    evpEnc128.setKey(PacketGcm::Seal, key, 16);
    evpDec128.setKey(PacketGcm::Open, key, 16);
    evpEnc256.setKey(PacketGcm::Seal, key, 32);
    evpDec256.setKey(PacketGcm::Open, key, 32);

    // Encrypts the payload to offset 18 with the first 6 packet bytes as authenticated data and a
    // 12-byte tag, then decrypts in place; a failed check aborts, so a broken cipher cannot
    // produce a figure.
    auto cryptoppGcm = [&](CryptoPP::AuthenticatedSymmetricCipher& enc, CryptoPP::AuthenticatedSymmetricCipher& dec) {
        return [&](int i) {
            ivFor(i);
            enc.EncryptAndAuthenticate(packet.data() + 18, tag, 12, iv, 12, packet.data(), 6, payload.data(),
                                       kPayload);
            if (!dec.DecryptAndVerify(packet.data() + 18, tag, 12, iv, 12, packet.data(), 6, packet.data() + 18,
                                      kPayload))
                std::abort();
        };
    };
    // The same seal-then-open through the EVP wrapper: seal reports success as a bool, and open
    // must return Result::Ok or the run aborts.
    auto evpGcm = [&](PacketGcm& enc, PacketGcm& dec) {
        return [&](int i) {
            ivFor(i);
            if (!enc.seal(iv, packet.data(), 6, payload.data(), packet.data() + 18, kPayload, tag, 12) ||
                dec.open(iv, packet.data(), 6, packet.data() + 18, packet.data() + 18, kPayload, tag, 12) !=
                    PacketGcm::Result::Ok)
                std::abort();
        };
    };
    // Computes a 12-byte GMAC: it resets the IV, declares 6 + kPayload bytes of authenticated data
    // and no message, then feeds header and payload separately.
    auto cryptoppMac = [&](CryptoPP::GCM_Base& gcm, uint8_t* out) {
        gcm.Resynchronize(iv, 12);
        gcm.SpecifyDataLengths(6 + kPayload, 0, 0);
        gcm.Update(packet.data(), 6);
        gcm.Update(payload.data(), kPayload);
        gcm.TruncatedFinal(out, 12);
    };
    // GMAC through EVP is GCM with all of header and payload as
    // authenticated data and an empty message; laid out contiguously here,
    // which only favours it.
    std::vector<uint8_t> macInput(6 + kPayload);
    std::memcpy(macInput.data() + 6, payload.data(), kPayload);
    // Each Crypto++ variant is pushed just before its EVP counterpart; the speedup loop below
    // relies on this even/odd pairing.
    std::vector<Variant> variants;
    variants.push_back({"cryptopp_aes128gcm", cryptoppGcm(enc128, dec128)});
    variants.push_back({"evp_aes128gcm", evpGcm(evpEnc128, evpDec128)});
    variants.push_back({"cryptopp_aes256gcm", cryptoppGcm(enc256, dec256)});
    variants.push_back({"evp_aes256gcm", evpGcm(evpEnc256, evpDec256)});
    variants.push_back({"cryptopp_gmac", [&](int i) {
                            ivFor(i);
                            // Both GCM objects were keyed with the same 256-bit key, so the tags
                            // from enc256 and dec256 must agree.
                            cryptoppMac(enc256, tag);
                            cryptoppMac(dec256, expected);
                            if (!CryptoPP::VerifyBufsEqual(tag, expected, 12)) std::abort();
                        }});
    variants.push_back({"evp_gmac", [&](int i) {
                            ivFor(i);
                            if (!evpEnc256.seal(iv, macInput.data(), macInput.size(), nullptr, nullptr, 0, tag, 12) ||
                                evpDec256.open(iv, macInput.data(), macInput.size(), nullptr, nullptr, 0, tag, 12) !=
                                    PacketGcm::Result::Ok)
                                std::abort();
                        }});
    // Rounds alternate through all variants, so a burst of outside load hits every variant in turn
    // rather than one variant's whole run.
    for (int round = 0; round < rounds; ++round) {
        for (Variant& v : variants) {
            auto start = Clock::now();
            // round * perRound + i numbers each packet once across all rounds, from 0 up to
            // 249,999.
            for (int i = 0; i < perRound; ++i) v.packet(round * perRound + i);
            v.bestSecs = std::min(v.bestSecs, seconds(start));
        }
    }
    for (size_t i = 0; i < variants.size(); ++i) {
        const Variant& v = variants[i];
        report(v.name.c_str(), double(perRound) * kDatagram, perRound, v.bestSecs);
        // Odd indices are EVP variants. Skipping "evp_" leaves the shared suffix, and the ratio is
        // the Crypto++ time over the EVP time, so 0.010 s against 0.005 s prints 2.00 x.
        if (i % 2 == 1)
            std::printf("evp_speedup_%s: %.2f x\n", v.name.c_str() + std::strlen("evp_"),
                        variants[i - 1].bestSecs / v.bestSecs);
    }
}

void cipherThroughput() {
    const int packets = 200'000;
    std::vector<uint8_t> payload(kPayload, 0x5A);
    // Room for a full sealed datagram; sealDataPacket is given 1500 as the capacity.
    std::vector<uint8_t> packet(1500);

    {
        std::vector<uint8_t> a(kDatagram), b(kDatagram);
        auto start = Clock::now();
        // Copies the payload in and out once per packet, with keep() after each copy so neither is
        // optimised away.
        for (int i = 0; i < packets; ++i) {
            std::memcpy(a.data(), payload.data(), kPayload);
            keep(a);
            std::memcpy(b.data(), a.data(), kPayload);
            keep(b);
        }
        report("baseline_memcpy", double(packets) * kDatagram, packets, seconds(start));
    }
    // The packet ciphers alone: seal then open of one datagram's payload
    // with its 6 header bytes as authenticated data, Crypto++ driven as the
    // connection state drives (GMAC) or drove it (AES-GCM) against OpenSSL's
    // EVP contexts, on the same buffers. The variants run in alternating
    // rounds and the best round of each counts, so that a machine shared
    // with other work penalises none.
    rawPacketCiphers(payload, packet);
    // Labels for cipher ids 0 to 4, looked up by the same index that goes into want.cipher.
    static const char* names[] = {"cipher0_aes128gcm", "cipher1_aes256gcm", "cipher2_none", "cipher3_gmac",
                                  "cipher4_blake2b"};
    for (uint32_t cipher = 0; cipher < 5; ++cipher) {
        // A fresh pair for each cipher, so every cipher starts from newly keyed states.
        Pair p;
        SecureCipherData want;
        want.cipher = cipher;
        auto start = Clock::now();
        for (int i = 0; i < packets; ++i) {
            // The returned length is the sealed datagram's size, and it is passed straight to
            // openDataPacket, which must give back exactly kPayload bytes or the run aborts.
            const int64_t n = sealDataPacket(*p.a, payload.data(), kPayload, packet.data(), 1500, "", 0, &want);
            uint64_t seq = 0;
            if (openDataPacket(*p.b, packet.data(), size_t(n), &seq, nullptr) != int64_t(kPayload)) std::abort();
        }
        report(names[cipher], double(packets) * kDatagram, packets, seconds(start));
    }
}

// Handshake IO that sends nothing: each datagram is queued on the shared wire, tagged with this
// side's peer, so the loop below can hand it to the right state.
struct Net : SecureHandshakeIO {
    NetAddress self, peer;
    std::deque<std::pair<NetAddress, std::vector<uint8_t>>>* wire = nullptr;
    SeededRandomPool rng;
    int64_t sendDatagram(const uint8_t* d, size_t n, const NetAddress&) override {
        wire->emplace_back(peer, std::vector<uint8_t>(d, d + n));
        return int64_t(n);
    }
    CryptoPP::RandomNumberGenerator& random() override { return rng; }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // Sorts a copy and indexes at floor(p * n), clamped to the last element; with 50 samples, p =
    // 0.95 picks index 47 and p = 0.5 picks index 25.
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Times each public-key step separately and prints the mean milliseconds over 50 runs.
void publicKeySteps() {
    SeededRandomPool rng;
    StaticPrivateKey sk;
    PublicKey pk;
    generateStaticKeyPair(sk, pk, rng);
    const int rounds = 50;
    uint8_t message[304] = {};
    Signature sig;
    SecArray<kPrivateKeySize> eph;
    PublicKey ephPub;

    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) generateEphemeralKeyPair(eph, ephPub, rng);
    std::printf("step_ephemeral_keygen: %.2f ms\n", seconds(start) * 1e3 / rounds);
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) signMessage(sig, sk, message, sizeof(message), rng);
    std::printf("step_sign: %.2f ms\n", seconds(start) * 1e3 / rounds);
    start = Clock::now();
    // The result is not checked; the loop verifies the signature produced by the last sign call
    // above.
    for (int i = 0; i < rounds; ++i) verifySignature(pk, sig, message, sizeof(message), rng);
    std::printf("step_verify_with_point_validation: %.2f ms\n", seconds(start) * 1e3 / rounds);
    start = Clock::now();
    // A connection state is built and initialised on each pass, so the figure covers construction,
    // the key agreement and the key schedule together.
    for (int i = 0; i < rounds; ++i) {
        EncryptedConnectionState s(EncryptedConnectionState::Client, 1, pk, 2, 31);
        ByteArray<kHashSize> hash;
        s.init(eph, ephPub, hash);
    }
    std::printf("step_ecdh_and_key_schedule: %.2f ms\n", seconds(start) * 1e3 / rounds);
}

void inMemoryHandshakes() {
    SeededRandomPool rng;
    StaticPrivateKey ck, sk;
    PublicKey cp, sp;
    generateStaticKeyPair(ck, cp, rng);
    generateStaticKeyPair(sk, sp, rng);
    const NetAddress ca(0x7F000001, 1, NetAddress::kHostOrder), sa(0x7F000001, 2, NetAddress::kHostOrder);
    std::deque<std::pair<NetAddress, std::vector<uint8_t>>> wire;
    Net cio, sio;
    cio.self = ca;
    cio.peer = sa;
    cio.wire = &wire;
    sio.self = sa;
    sio.peer = ca;
    sio.wire = &wire;
    // One server state serves all 50 handshakes, while each iteration creates a new client.
    SecureServerState server(sk, sp, MinCipherEncrypted);

    std::vector<double> times;
    double clientCpu = 0, serverCpu = 0;
    for (int i = 0; i < 50; ++i) {
        SecureClientState client(ck, cp, MinCipherEncrypted);
        auto start = Clock::now();
        // start spans the whole exchange, while t times each single step so client and server CPU
        // can be summed apart.
        auto t = Clock::now();
        client.sendHandshake(sa, 2, cio);
        clientCpu += seconds(t);
        // Replies are appended to the same deque, so draining it in order plays out the whole
        // exchange until neither side has anything more to send.
        while (!wire.empty()) {
            auto [to, bytes] = wire.front();
            wire.pop_front();
            t = Clock::now();
            if (to == sa) {
                server.recvHandshake(bytes[0], bytes.data(), bytes.size(), ca, sio);
                serverCpu += seconds(t);
            } else {
                client.recvHandshake(bytes[0], bytes.data(), bytes.size(), sa, cio);
                clientCpu += seconds(t);
            }
        }
        // A handshake that did not reach Connected aborts the run instead of reporting its time.
        if (client.connectionState() != SecureClientState::Connected) std::abort();
        times.push_back(seconds(start) * 1e3);
    }
    std::printf("handshake_in_memory_median: %.2f ms\n", percentile(times, 0.5));
    std::printf("handshake_in_memory_p95: %.2f ms\n", percentile(times, 0.95));
    // Mean per handshake over the 50 iterations.
    std::printf("handshake_client_cpu: %.2f ms\n", clientCpu * 1e3 / 50);
    std::printf("handshake_server_cpu: %.2f ms\n", serverCpu * 1e3 / 50);

    // Server cost of one ClientConnect: a cookie-less one is answered with a
    // cookie (no state, no public-key work); a cookie-checked one costs a
    // signature check, an ephemeral key and a signature.
    double cookieless = 0, checked = 0;
    const int rounds = 30;
    // Each round times the server twice: first on the client's opening datagram, then on the
    // client's reply to the server's answer. Everything else queued is discarded with clear().
    for (int i = 0; i < rounds; ++i) {
        SecureClientState client(ck, cp, MinCipherEncrypted);
        client.sendHandshake(sa, 2, cio);
        auto first = wire.front().second;
        wire.clear();
        auto t = Clock::now();
        server.recvHandshake(first[0], first.data(), first.size(), ca, sio);
        cookieless += seconds(t);
        auto verify = wire.front().second;
        wire.clear();
        client.recvHandshake(verify[0], verify.data(), verify.size(), sa, cio);
        auto second = wire.front().second;
        wire.clear();
        t = Clock::now();
        server.recvHandshake(second[0], second.data(), second.size(), ca, sio);
        checked += seconds(t);
        // Drops the server's final reply, so the next round starts with an empty wire.
        wire.clear();
    }
    std::printf("server_cookieless_client_connect: %.1f us\n", cookieless * 1e6 / rounds);
    std::printf("server_cookie_checked_client_connect: %.1f us\n", checked * 1e6 / rounds);
}


#ifdef TW_BENCH_SOCKETS
// Port 0 lets bind pick a free port; boundAddress then reports the one it chose.
const NetAddress kLoopbackAny(0x7F000001, 0, NetAddress::kHostOrder);

// Sends count datagrams from one socket to the other on loopback, reading
// as it goes so the receive buffer never overflows; packets/s received.
template <typename SendFn, typename RecvFn>
double pump(int count, SendFn&& sendOne, RecvFn&& recvOne) {
    // After sending, the loop drains whatever has arrived, then waits up to 2 s for stragglers.
    // That wait is counted in the rate, and lost packets lower it; for example, 100,000 packets
    // received in 0.5 s give 200,000 packets/s.
    int received = 0;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        sendOne();
        while (recvOne() > 0) ++received;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (received < count && Clock::now() < deadline) {
        if (recvOne() > 0) ++received;
    }
    return received / seconds(start);
}

void socketThroughput() {
    const int count = 100'000;
    std::vector<uint8_t> payload(kPayload, 0x5A);
    uint8_t buffer[1500];
    {
        // Plain sockets carrying kDatagram bytes per packet, the same size as a sealed datagram.
        QivSocket a, b;
        a.bind(kLoopbackAny);
        b.bind(kLoopbackAny);
        const NetAddress to = b.boundAddress();
        const double pps = pump(
            count, [&] { a.send(payload.data(), kDatagram, to); },
            [&] { return b.recv(buffer, nullptr, nullptr); });
        std::printf("socket_baseline_plain_pps: %.0f packets/s\n", pps);
    }
    std::string spriv, spub, cpriv, cpub;
    // The key pairs are generated once and reused for every cipher's connection.
    SecureSocket::generatePersistentKeys(spriv, spub);
    SecureSocket::generatePersistentKeys(cpriv, cpub);
    static const char* names[] = {"socket_cipher0_pps", "socket_cipher1_pps", "socket_cipher2_pps",
                                  "socket_cipher3_pps", "socket_cipher4_pps"};
    for (uint32_t cipher = 0; cipher < 5; ++cipher) {
        SecureSocket server, client;
        server.bind(kLoopbackAny);
        server.setEncryptedReceiver(spriv, spub, {}, MinCipherAny);
        client.restrictDestination(server.boundAddress());
        client.bind(kLoopbackAny);
        client.setEncryptedSender(cpriv, cpub, MinCipherAny);
        // Drives the handshake until the client leaves the disconnected state: each pass services
        // the client, then has each side poll for 5 ms and drain everything received.
        while (client.isSenderDisconnected()) {
            client.service(NetAddress());
            server.pollRecv(5);
            while (server.recv(buffer) != -1) {
            }
            client.pollRecv(5);
            while (client.recv(buffer) != -1) {
            }
        }
        NetAddress from;
        SecureSocket::CipherData data;
        data.cipher = cipher;
        // The server sends: its reply path takes the cipher as given.
        client.send(payload.data(), 1, "", MinCipherAny);
        while (server.recv(buffer, &from) <= 0) server.pollRecv(5);
        const double pps = pump(
            count, [&] { server.send(payload.data(), kPayload, from, data); },
            [&] { return client.recv(buffer); });
        std::printf("%s: %.0f packets/s\n", names[cipher], pps);
    }
}

// Measures full handshakes over loopback against one long-lived server, with a new client and a 1
// ms poll each pass, and prints the median and 95th percentile.
void loopbackHandshakes() {
    std::string spriv, spub, cpriv, cpub;
    SecureSocket::generatePersistentKeys(spriv, spub);
    SecureSocket::generatePersistentKeys(cpriv, cpub);
    SecureSocket server;
    server.bind(kLoopbackAny);
    server.setEncryptedReceiver(spriv, spub, {}, MinCipherEncrypted);
    uint8_t buffer[1500];
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        SecureSocket client;
        client.restrictDestination(server.boundAddress());
        client.bind(kLoopbackAny);
        client.setEncryptedSender(cpriv, cpub, MinCipherEncrypted);
        // The clock starts after the client is configured and stops once it is no longer
        // disconnected.
        auto start = Clock::now();
        while (client.isSenderDisconnected()) {
            client.service(NetAddress());
            server.pollRecv(1);
            while (server.recv(buffer) != -1) {
            }
            client.pollRecv(1);
            while (client.recv(buffer) != -1) {
            }
        }
        times.push_back(seconds(start) * 1e3);
    }
    std::printf("handshake_loopback_median: %.2f ms\n", percentile(times, 0.5));
    std::printf("handshake_loopback_p95: %.2f ms\n", percentile(times, 0.95));
}
#endif

} // namespace

int main() {
    // Reads the current debug settings and writes them back with only the channel mask changed, so
    // all other settings stay as they were.
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.channelMask = 0;  // connection lines would drown the figures
    q7::Debug::configure(settings);
    // The in-memory measurements run first, and the socket ones run only when the socket header
    // was found.
    cipherThroughput();
    publicKeySteps();
    inMemoryHandshakes();
#ifdef TW_BENCH_SOCKETS
    socketThroughput();
    loopbackHandshakes();
#endif
    return 0;
}
