/*
 * Tests APISocket's framing over loopback TCP, plain or TLS: a packet is a two-character magic,
 * eight hex digits of length and the payload, and a compressed packet's payload is eight hex
 * digits of uncompressed size followed by a zlib stream. Helpers build text that compresses well,
 * seeded random bytes that do not, zlib streams and hand-made compressed packets with any size
 * claim. SetUpTestSuite creates the one server security context every test shares, so it runs
 * before any connect. Several tests read peak resident memory from /proc to show that a size a
 * peer announces is not allocated before its bytes arrive.
 */
#include "server/apitransport/apisocket.h"

#include "arch/Debug.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <zlib.h>

namespace {

using kz::APISecurityContext;
using kz::APISocket;
using tw::test::DebugCapture;
using tw::test::ShellChild;
using tw::test::TempDir;

// Repeats a 27-character JSON record and cuts the result to exactly length bytes, so the last
// record may be partial; the repetition is what lets zlib shrink it.
std::string repeated(size_t length) {
    std::string text;
    text.reserve(length);
    while (text.size() < length) text += "{\"name\":\"value\",\"n\":12345},";
    text.resize(length);
    return text;
}

// Fills each byte from the low bits of a Mersenne Twister with a fixed seed, so runs are
// reproducible and the bytes barely compress.
std::string randomBytes(size_t length, unsigned seed = 7) {
    std::mt19937 engine(seed);
    std::string text(length, '\0');
    for (auto& c : text) c = static_cast<char>(engine());
    return text;
}

// Sizes the buffer with compressBound, the worst case, then shrinks it to the length compress
// writes back; a failed compress is recorded as a test failure but the buffer is still returned.
std::string zlibStream(const std::string& text) {
    uLongf length = compressBound(text.size());
    std::string out(length, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
                       text.size()),
              Z_OK);
    out.resize(length);
    return out;
}

// The precision in "%8.8llx" pads with zeros to eight lowercase hex digits, e.g. 3000 becomes
// "00000bb8", matching the packet length field.
std::string hex8(uint64_t value) {
    char text[16];
    snprintf(text, sizeof text, "%8.8llx", static_cast<unsigned long long>(value));
    return text;
}

// A compressed native packet with whatever uncompressed size it claims.
std::string tzPacket(const std::string& stream, uint64_t claimedSize) {
    // The outer length counts the eight-digit size prefix plus the stream, e.g. a 20-byte stream
    // claiming 3001 gives "TZ0000001c00000bb9" followed by the stream.
    const std::string payload = hex8(claimedSize) + stream;
    return "TZ" + hex8(payload.size()) + payload;
}

// Starts a new peak: the kernel resets VmHWM to the current resident size.
void resetPeakRss() {
    // Must be called before the baseline read, so a later peak measures only what the code under
    // test allocates.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Returns the VmHWM figure in kB; std::stol skips the padding and stops at " kB". Gives -1 if the
// line is absent.
long peakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Fixture holding the server context shared by every test in the suite.
class APISocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // OpenSSL writes with plain write(); a closed peer must not kill us.
        signal(SIGPIPE, SIG_IGN);
        // TLS setup runs once, before any context exists, and the server key and certificate are
        // generated only once for all tests.
        APISecurityContext::init(APISecurityContext::kTLS1_2);
        sServer = APISecurityContext::create(APISecurityContext::kServer);
        ASSERT_TRUE(sServer);
        ASSERT_TRUE(sServer->generateKeyAndCert());
    }
    static void TearDownTestSuite() {
        // The context is released before term so it is not freed after the security library is
        // shut down.
        sServer.reset();
        APISecurityContext::term();
    }

    struct Connected {
        APISocket server;
        APISocket client;
    };

    // Two API sockets over one loopback connection, both established. TLS
    // is forced on both ends when secure, else the choice is left to the
    // peer addresses.
    static std::unique_ptr<Connected> connect(bool secure, const char* listenIp = "127.0.0.1",
                                              const char* sourceIp = nullptr,
                                              boost::intrusive_ptr<APISecurityContext> client = nullptr) {
        // A fresh client context per connection unless the caller supplies one with its own verify
        // store.
        if (!client) client = APISecurityContext::create(APISecurityContext::kClient);
        auto pair = tw::test::tcpPair(listenIp, sourceIp);
        auto connected = std::make_unique<Connected>();
        EXPECT_TRUE(connected->server.setConnection(std::move(pair.accepted), sServer, secure));
        EXPECT_TRUE(connected->client.setConnection(std::move(pair.connected), client, secure));
        bool serverOk = false;
        // Establish runs on both ends at once because a TLS handshake on one end waits for the
        // other; running them in turn on one thread would block.
        std::thread serverSide([&] { serverOk = connected->server.establish("TW", "TZ", APISocket::NoVerify); });
        const bool clientOk = connected->client.establish("TW", "TZ", APISocket::NoVerify);
        serverSide.join();
        EXPECT_TRUE(serverOk);
        EXPECT_TRUE(clientOk);
        // Returned even when an expectation failed, so the caller's checks still run and report.
        return connected;
    }

    // Shared by all tests; holds the certificate that clients compare against in the TLS checks.
    static boost::intrusive_ptr<APISecurityContext> sServer;
};

boost::intrusive_ptr<APISecurityContext> APISocketTest::sServer;

// Runs each parameterised test once plain (false) and once with TLS forced (true).
class APISocketBothModes : public APISocketTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, APISocketBothModes, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Tls" : "Plain"; });

TEST_P(APISocketBothModes, PacketsRoundTripInBothDirectionsWithCompressionOnlyWhereItPays) {
    struct Case {
        std::string payload;
        bool askCompression;
        bool arrivesCompressed;
    };
    // Sizes just below and at 2048 bracket the compression threshold; random data asked to
    // compress must still arrive uncompressed because zlib would make it longer.
    const std::vector<Case> cases = {
        {"x", true, false},
        {repeated(2047), true, false},            // below the threshold
        {repeated(2048), true, true},             // from the threshold on
        {repeated(2048), false, false},           // not asked
        {randomBytes(4096), false, false},        // header write plus a second write
        {randomBytes(300000), true, false},       // zlib would not make it shorter
        {repeated(3 << 20), true, true},
        {randomBytes(5 << 20, 3), false, false},  // larger than the first read buffer
    };
    auto connected = connect(GetParam());
    EXPECT_EQ(connected->server.isSecured(), GetParam());
    // Each case is sent both ways, since either end may send compressed or large packets.
    for (const bool fromClient : {true, false}) {
        APISocket& sender = fromClient ? connected->client : connected->server;
        APISocket& receiver = fromClient ? connected->server : connected->client;
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "size " << c.payload.size() << " fromClient " << fromClient);
            APISocket::RecvResult sent = APISocket::Closed;
            // Sending runs on its own thread: megabyte payloads fill the socket buffers, and send
            // would block until recv drains them.
            std::thread writer([&] {
                APISocket::Option option;
                option.compress = c.askCompression;
                sent = sender.send(c.payload, option);
            });
            std::string got;
            APISocket::Option option;
            // Preset to Close so the check below proves recv overwrote it with Text.
            option.frameType = APISocket::Close;
            EXPECT_EQ(receiver.recv(&got, &option), APISocket::Ok);
            writer.join();
            EXPECT_EQ(sent, APISocket::Ok);
            EXPECT_TRUE(got == c.payload);
            // recv reports through option.compress whether the packet came compressed, not whether
            // the sender asked.
            EXPECT_EQ(option.compress, c.arrivesCompressed);
            EXPECT_EQ(option.frameType, APISocket::Text);
        }
    }
    // A packet read without an output text is dropped; the next one is whole.
    std::thread writer([&] {
        connected->client.send("first", {});
        connected->client.send("second", {});
    });
    // recv with no output text still consumes the whole packet, so the next recv starts at
    // "second".
    EXPECT_EQ(connected->server.recv(), APISocket::Ok);
    std::string got;
    EXPECT_EQ(connected->server.recv(&got), APISocket::Ok);
    writer.join();
    EXPECT_EQ(got, "second");
    // An empty payload is refused before anything is written.
    EXPECT_EQ(connected->client.send("", {}), APISocket::EmptyPayload);
}

// Reads the client's bytes through a raw TCP socket to check the wire format exactly, not only
// what recv makes of it.
TEST_F(APISocketTest, CompressedPacketCarriesTheZlibStreamBehindTheUncompressedSize) {
    auto pair = tw::test::tcpPair();
    APISocket client;
    // No security context and TLS not forced, so the loopback connection stays plain and the raw
    // peer can read the bytes.
    ASSERT_TRUE(client.setConnection(std::move(pair.connected), nullptr, false));
    ASSERT_TRUE(client.establish("TW", "TZ", APISocket::NoVerify));
    kz::TCPSocket& peer = pair.accepted;

    struct Case {
        std::string payload;
        std::string magic;
        std::string body;  // what must follow the length field
    };
    const std::string text = repeated(2048);
    const std::string noisy = randomBytes(3000);
    // The first body expects the size prefix "00000800", 2048 in hex, then the same stream
    // compress() makes; 2047 bytes stay below the threshold, and random bytes fall back to TW
    // because compressing would not shorten them.
    const std::vector<Case> cases = {
        {text, "TZ", "00000800" + zlibStream(text)},
        {repeated(2047), "TW", repeated(2047)},
        {noisy, "TW", noisy},
    };
    for (const auto& c : cases) {
        APISocket::Option option;
        option.compress = true;
        ASSERT_EQ(client.send(c.payload, option), APISocket::Ok);
        char header[10];
        ASSERT_TRUE(peer.recvAll(header, sizeof header));
        EXPECT_EQ(std::string(header, 2), c.magic);
        EXPECT_EQ(std::string(header + 2, 8), hex8(c.body.size()));
        std::string body(c.body.size(), '\0');
        ASSERT_TRUE(peer.recvAll(body.data(), body.size()));
        EXPECT_TRUE(body == c.body);
    }
}

// What a peer writes, and what recv makes of it. The peer's end is shut
// down after writing, so a short packet ends in a failed read.
struct FramingCase {
    // Label shown in the trace for a failing case.
    const char* name;
    std::string bytes;
    // Result recv must return; payload and compressed are checked only when it is Ok.
    APISocket::RecvResult expected;
    std::string payload = {};
    bool compressed = false;
};

// Cases cover length parsing, early closes, every check on the compressed size claim, the payload
// cap and HTTP upgrade requests that start like a websocket handshake.
std::vector<FramingCase> framingCases() {
    const std::string text = repeated(3000);
    const std::string stream = zlibStream(text);
    const uint64_t cap = APISocket::kDefaultMaxPayload;
    // A cap's worth of zero bytes compresses to a short stream, so a small packet can honestly
    // claim exactly the cap or one byte more.
    const std::string zeros(cap, '\0');
    const std::string zeroStream = zlibStream(zeros);
    const std::string smallStream = zlibStream("abc");
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Origin: http://x\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // UpperCaseLength shows the length is read case-insensitively: 0000000A is 10, the length of
    // "helloworld".
    return {
        {"UpperCaseLength", "TW0000000Ahelloworld", APISocket::Ok, "helloworld"},
        {"ZeroLength", "TW00000000", APISocket::EmptyPayload},
        {"NonHexLength", "TW0000000gx", APISocket::InvalidHeader},
        {"UnknownMagic", "XY00000001a", APISocket::InvalidHeader},
        {"PeerClosesMidPayload", "TW00000005abc", APISocket::Closed},
        {"PeerClosesMidLength", "TW0000", APISocket::Closed},
        {"PeerClosesAtOnce", "", APISocket::Closed},
        {"Compressed", "TZ" + hex8(stream.size() + 8) + "00000BB8" + stream, APISocket::Ok, text, true},
        {"CompressedShorterThanSizePrefix", "TZ00000004abcd", APISocket::InvalidHeader},
        {"CompressedNonHexSize", "TZ" + hex8(stream.size() + 8) + "00000bbz" + stream, APISocket::InvalidHeader},
        {"CompressedSizeTooLarge", tzPacket(stream, 3001), APISocket::InvalidHeader},
        {"CompressedSizeTooSmall", tzPacket(stream, 2999), APISocket::InvalidHeader},
        {"CompressedNotZlib", tzPacket("not a zlib stream", 17), APISocket::InvalidHeader},
        // A peer may not make the server hold what it never sends.
        {"LengthBeyondCap", "TWffffffff0123456789", APISocket::MaxPayload},
        {"CompressedSizeBeyondCap", tzPacket(zeroStream, cap + 1), APISocket::MaxPayload},
        {"CompressedSizeBeyondZlib", tzPacket(smallStream, 1032 * smallStream.size() + 1025), APISocket::InvalidHeader},
        {"CompressedSizeAtCap", tzPacket(zeroStream, cap), APISocket::Ok, zeros, true},
        // Upgrade requests that no handshake accepts.
        {"UpgradeWithoutKey", request, APISocket::Closed},
        {"UpgradeNotGet", "GEXT / HTTP/1.1\r\n\r\n", APISocket::Closed},
        {"UpgradeLargerThanOneRead", "GET / HTTP/1.1\r\n" + std::string(4096, 'a'), APISocket::Closed},
    };
}

// Each case gets a fresh connection because a failed read leaves the stream at an unknown
// position.
TEST_P(APISocketBothModes, RecvResultsForWhatThePeerWrites) {
    const auto cases = framingCases();
    for (const bool serverReads : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (serverReads ? " server reads" : " client reads"));
            auto connected = connect(GetParam());
            APISocket& reader = serverReads ? connected->server : connected->client;
            APISocket& peer = serverReads ? connected->client : connected->server;
            std::thread writer([&] {
                // Nothing is written for the empty case, so the reader sees only the shutdown.
                if (!c.bytes.empty()) peer.rawSend(c.bytes.data(), c.bytes.size());
                peer.shutdownConnection();
            });
            std::string got;
            APISocket::Option option;
            EXPECT_EQ(reader.recv(&got, &option), c.expected);
            // Closing our end frees a writer still blocked on a full buffer.
            reader.closeConnection();
            writer.join();
            if (c.expected == APISocket::Ok) {
                EXPECT_TRUE(got == c.payload) << got.size();
                EXPECT_EQ(option.compress, c.compressed);
            }
            // No case, including the upgrade requests, may switch the reader into websocket mode.
            EXPECT_FALSE(reader.isWebsocket());
        }
    }
}

// With the cap removed, a 0xffffffff length passes the limit check, so only growing the buffer
// with arriving bytes keeps memory low.
TEST_F(APISocketTest, UnlimitedSideGrowsItsBufferWithWhatArrives) {
    auto connected = connect(false);
    connected->server.setMaxPayload(APISocket::kUnlimitedPayload);
    resetPeakRss();
    const long before = peakRssKb();
    std::thread writer([&] {
        const std::string bytes = "TWffffffff0123456789";
        connected->client.rawSend(bytes.data(), bytes.size());
        connected->client.shutdownConnection();
    });
    // The peer sends ten of the announced bytes and shuts down, so the read ends Closed instead of
    // waiting.
    EXPECT_EQ(connected->server.recv(), APISocket::Closed);
    writer.join();
    // Four gibibytes announced, ten bytes sent: the peak stays far below.
    EXPECT_LT(peakRssKb() - before, 256 * 1024);
}

// The claimed size passes the cap but not the zlib bound, and must be refused before a buffer of
// that size is made.
TEST_F(APISocketTest, SizeClaimBeyondWhatZlibCanReachIsRefusedUnallocated) {
    auto connected = connect(false);
    // Under the cap, but far more than 20 bytes of zlib can expand to.
    const std::string packet = tzPacket(zlibStream("abc"), 60u << 20);
    resetPeakRss();
    const long before = peakRssKb();
    std::thread writer([&] { connected->client.rawSend(packet.data(), packet.size()); });
    EXPECT_EQ(connected->server.recv(), APISocket::InvalidHeader);
    writer.join();
    // 16 * 1024 kB is 16 MiB, well below the 60 MiB a pre-sized buffer would take.
    EXPECT_LT(peakRssKb() - before, 16 * 1024);
}

#ifndef TW_SANITIZED_BUILD
TEST_F(APISocketTest, AllocationFailureEndsTheReadNotTheProcess) {
    // Runs in a child so the address-space limit below cannot affect the rest of the test process.
    const auto result = tw::test::runInChild([] {
        auto connected = connect(false);
        connected->server.setMaxPayload(APISocket::kUnlimitedPayload);
        // Enough stream bytes for a 4 GiB claim to pass the zlib bound; the
        // address space left cannot hold the text.
        const std::string packet = tzPacket(std::string(4200000, 'x'), 0xfffffff0ull);
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::ifstream statm("/proc/self/statm");
        long pages = 0;
        statm >> pages;
        // The limit is the current size in pages, counted as 4096 bytes each, plus 1 GiB, which
        // leaves room to run but not for a 4 GiB text.
        limit.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (1ull << 30);
        setrlimit(RLIMIT_AS, &limit);
        std::thread writer([&] {
            connected->client.rawSend(packet.data(), packet.size());
            connected->client.shutdownConnection();
        });
        const auto got = connected->server.recv();
        // Closing frees the writer if it is still blocked on a full buffer.
        connected->server.closeConnection();
        writer.join();
        // Any other result exits as 10 plus its value, so the exit code names what recv returned.
        return got == APISocket::InvalidHeader ? 0 : 10 + static_cast<int>(got);
    });
    ASSERT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}
#endif

TEST_F(APISocketTest, TlsIsChosenByPeerAddressUnlessForced) {
    struct Case {
        const char* listenIp;
        const char* sourceIp;
        bool force;
        bool secured;
    };
    const Case cases[] = {
        {"127.0.0.1", nullptr, false, false},
        {"127.0.0.1", nullptr, true, true},
        {"127.0.0.2", "127.0.0.2", false, true},
        {"127.0.0.3", "127.0.0.3", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.listenIp << " force " << c.force);
        auto connected = connect(c.force, c.listenIp, c.sourceIp);
        EXPECT_EQ(connected->server.isSecured(), c.secured);
        EXPECT_EQ(connected->client.isSecured(), c.secured);
        EXPECT_EQ(connected->server.address().ipString(), c.sourceIp ? c.sourceIp : "127.0.0.1");
        std::string pem;
        EXPECT_TRUE(connected->client.getPeerCertificate(&pem));
        // A plain connection yields an empty PEM, though getPeerCertificate still returns true.
        EXPECT_EQ(pem, c.secured ? sServer->publicKeyCert() : "");
        std::thread writer([&] { connected->client.send("{\"ping\":1}", {}); });
        std::string got;
        EXPECT_EQ(connected->server.recv(&got), APISocket::Ok);
        writer.join();
        EXPECT_EQ(got, "{\"ping\":1}");
    }
}

// A default-constructed socket and one created but never connected both have no peer and are
// refused.
TEST_F(APISocketTest, SetConnectionRefusesASocketWithoutPeer) {
    APISocket socket;
    kz::TCPSocket closed;
    EXPECT_FALSE(socket.setConnection(std::move(closed), sServer, false));
    kz::TCPSocket unconnected;
    ASSERT_TRUE(unconnected.create());
    const int fd = unconnected.systemHandle();
    EXPECT_FALSE(socket.setConnection(std::move(unconnected), sServer, false));
    // The fd is unchanged after a refused move, so the caller still owns the socket.
    EXPECT_EQ(unconnected.systemHandle(), fd);  // left with the caller
    EXPECT_FALSE(socket.isValid());
}

TEST_F(APISocketTest, SendingOnATlsConnectionBeforeEstablishIsFatal) {
    // Runs in a child because the early send is expected to end the process with a signal and a
    // message.
    const auto result = tw::test::runInChild([] {
        auto pair = tw::test::tcpPair();
        APISocket socket;
        socket.setConnection(std::move(pair.accepted), sServer, true);
        socket.send("early", {});
        return 0;
    });
    EXPECT_TRUE(result.signalled()) << result.output;
    EXPECT_NE(result.output.find("Establish() must be called before send or recv."), std::string::npos)
        << result.output;
}

// Each bad magic fails with the generic error text and logs exactly one message; a success then
// resets the error to empty.
TEST_F(APISocketTest, EstablishRefusesMagicsThatAreNotTwoCharacters) {
    auto pair = tw::test::tcpPair();
    APISocket socket;
    ASSERT_TRUE(socket.setConnection(std::move(pair.accepted), sServer, false));
    DebugCapture capture;
    std::string error;
    EXPECT_FALSE(socket.establish("TWX", "TZ", APISocket::NoVerify, &error));
    EXPECT_FALSE(socket.establish("TW", "T", APISocket::NoVerify, &error));
    EXPECT_EQ(error, "Failed to establish secure connection.");
    EXPECT_EQ(capture.texts().size(), 2u);
    for (const auto& text : capture.texts()) EXPECT_NE(text.find("Invalid header magic number"), std::string::npos);
    EXPECT_TRUE(socket.establish("AB", "CD", APISocket::NoVerify, &error));
    EXPECT_EQ(error, "");
    // The magics given are the ones used.
    std::thread writer([&] {
        APISocket::Option option;
        option.compress = true;
        // 5000 repeated bytes are above the threshold, so the header must carry the compressed
        // magic "CD".
        socket.send(repeated(5000), option);
    });
    char header[10];
    ASSERT_TRUE(pair.connected.recvAll(header, sizeof header));
    writer.join();
    EXPECT_EQ(std::string(header, 2), "CD");
}

TEST_F(APISocketTest, ClientVerifiesTheServerAgainstItsStore) {
    TempDir dir;
    // Makes an unrelated self-signed certificate with the openssl tool, for a store that cannot
    // vouch for the server.
    ASSERT_EQ(tw::test::runShell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -days 2 -keyout " +
                                 (dir / "other.key").string() + " -out " + (dir / "other.crt").string()),
              0);
    struct Case {
        std::string store;
        APISocket::VerifyMode mode;
        bool ok;
        std::string error;
    };
    // The store holding the server's own certificate verifies it; another certificate or an empty
    // store fails under VerifyPeer; NoVerify succeeds whatever the store holds.
    const std::vector<Case> cases = {
        {sServer->publicKeyCert(), APISocket::VerifyPeer, true, ""},
        {tw::test::readFile(dir / "other.crt"), APISocket::VerifyPeer, false,
         "Certificate verification failed: server identity not recognized.[Error No: 18]"},
        {"", APISocket::VerifyPeer, false,
         "Certificate verification failed: server identity not recognized.[Error No: 18]"},
        {tw::test::readFile(dir / "other.crt"), APISocket::NoVerify, true, ""},
    };
    for (const auto& c : cases) {
        auto clientContext = APISecurityContext::create(APISecurityContext::kClient);
        ASSERT_TRUE(clientContext->setVerifyCertStore(c.store));
        auto pair = tw::test::tcpPair();
        APISocket server;
        APISocket client;
        ASSERT_TRUE(server.setConnection(std::move(pair.accepted), sServer, true));
        ASSERT_TRUE(client.setConnection(std::move(pair.connected), clientContext, true));
        std::thread serverSide([&] { server.establish("TW", "TZ", APISocket::NoVerify); });
        // Preset so the check shows establish writes the error, empty on success.
        std::string error = "unchanged";
        EXPECT_EQ(client.establish("TW", "TZ", c.mode, &error), c.ok);
        // Closing the client releases the server thread, whose handshake may still be waiting
        // after the client gives up.
        client.closeConnection();
        serverSide.join();
        EXPECT_EQ(error, c.error);
    }
}

TEST_P(APISocketBothModes, CancelConnectionWakesARecvBlockedOnAnotherThread) {
    auto connected = connect(GetParam());
    std::atomic<bool> entered{false};
    std::atomic<int> result{-1};
    // The flag is set just before recv, so the wait below shows only that the thread has started,
    // not that recv is already blocked.
    std::thread reader([&] {
        entered = true;
        result = connected->server.recv();
    });
    ASSERT_TRUE(tw::test::waitFor([&] { return entered.load(); }));
    EXPECT_TRUE(connected->server.cancelConnection());
    reader.join();
    EXPECT_EQ(result.load(), APISocket::Closed);
    connected->server.closeConnection();
    // cancelConnection returns true while the connection is open and false once it has been
    // closed.
    EXPECT_FALSE(connected->server.cancelConnection());
}

TEST_P(APISocketBothModes, ReceiveTimeOutEndsABlockedRecv) {
    auto connected = connect(GetParam());
    // Nothing is ever sent, so each recv can end only by its receive timeout, which is reported as
    // Closed.
    ASSERT_TRUE(connected->server.setTimeouts(50));
    EXPECT_EQ(connected->server.recv(), APISocket::Closed);
    ASSERT_TRUE(connected->client.setTimeouts(50, 1, 30));
    EXPECT_EQ(connected->client.recv(), APISocket::Closed);
}

TEST_P(APISocketBothModes, CheckConnectionSeesThePeerLeave) {
    auto connected = connect(GetParam());
    // A connected peer with nothing pending counts as live.
    EXPECT_TRUE(connected->server.checkConnection());
    std::thread writer([&] { connected->client.send("pending", {}); });
    writer.join();
    // Waits until the packet is readable, so the next check sees pending data, not an idle socket.
    ASSERT_TRUE(tw::test::waitFor([&] { return connected->server.poll(kz::Socket::kPollRead, 0) & 1; }));
    EXPECT_TRUE(connected->server.checkConnection());  // data waiting is a live peer
    std::string got;
    EXPECT_EQ(connected->server.recv(&got), APISocket::Ok);
    connected->client.closeConnection();
    // A plain close is seen directly; under TLS the close alert must first be consumed by recv.
    if (!GetParam()) {
        EXPECT_TRUE(tw::test::waitFor([&] { return !connected->server.checkConnection(); }));
    } else {
        // The TLS close alert is a readable byte until recv consumes it.
        EXPECT_EQ(connected->server.recv(), APISocket::Closed);
        EXPECT_FALSE(connected->server.checkConnection());
    }
    // After close, the connection state, TLS flag and peer address are all cleared.
    connected->server.closeConnection();
    EXPECT_FALSE(connected->server.checkConnection());
    EXPECT_FALSE(connected->server.isSecured());
    EXPECT_FALSE(connected->server.address().isValid());
}

TEST_F(APISocketTest, PythonTlsClientFromASecondLoopbackAddress) {
    uint16_t port = 0;
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.2", &port);
    const std::string script =
        "import socket, ssl, sys\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
        "ctx.check_hostname = False\n"
        "ctx.verify_mode = ssl.CERT_NONE\n"
        "raw = socket.create_connection(('127.0.0.2', int(sys.argv[1])), source_address=('127.0.0.2', 0))\n"
        "s = ctx.wrap_socket(raw)\n"
        "body = b'{\"method\":\"hello\"}'\n"
        "s.sendall(b'TW%08x' % len(body) + body)\n"
        "def exact(n):\n"
        "    d = b''\n"
        "    while len(d) < n:\n"
        "        c = s.recv(n - len(d))\n"
        "        if not c: raise SystemExit('closed')\n"
        "        d += c\n"
        "    return d\n"
        "h = exact(10)\n"
        "print(h[:2].decode(), exact(int(h[2:], 16)).decode(), s.version())\n";
    TempDir dir;
    const auto path = dir.write("client.py", script);
    ShellChild python(std::string(tw::test::systemPython()) + " " + path.string() + " " + std::to_string(port));
    // Waits up to 20 seconds for the script to connect and prints its output if it never does.
    ASSERT_EQ(listener.poll(kz::Socket::kPollRead, 20000), kz::Socket::kPollReadable) << python.output();
    APISocket server;
    ASSERT_TRUE(server.setConnection(listener.accept(nullptr), sServer, false));
    // Reported secured before establish, since TLS was chosen from the peer address when the
    // connection was set.
    EXPECT_TRUE(server.isSecured());
    ASSERT_TRUE(server.establish("TW", "TZ", APISocket::NoVerify));
    std::string got;
    ASSERT_EQ(server.recv(&got), APISocket::Ok);
    EXPECT_EQ(got, "{\"method\":\"hello\"}");
    ASSERT_EQ(server.send("{\"reply\":true}", {}), APISocket::Ok);
    EXPECT_EQ(python.finish(), 0) << python.output();
    // The script prints the magic, the reply body and the TLS version it negotiated.
    EXPECT_EQ(python.output(), "TW {\"reply\":true} TLSv1.3\n");
}

} // namespace
