// WebSocket on the API port: the upgrade handshake and close payloads as
// texts; the frame reader and writer over a socketpair against a raw framer
// written here (for frames no library sends); and Debian's python3-websockets
// client against a loopback server that upgrades and echoes the way the API
// socket does.
#include "server/apitransport/websocket.h"

#include "tests/support/FdFrameIO.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace kz::websocket;

namespace {

// 131072 bytes, the largest frame payload or reassembled message the reader accepts and the
// largest single frame the writer emits.
constexpr size_t kLimit = 131072;
// Looked for in captured debug output. The cases below expect it only when an over-limit length
// was refused and the close could be written.
constexpr char kOverLimitLine[] = "Websocket received packet size over limit.";

using tw::test::FdFrameIO;

// Bytes from memory; every write is recorded, and refused when asked.
class ScriptedIO : public FrameIO {
public:
    // writesFail makes every writeAll fail, so tests can see how the reader and writer react when
    // no answer can be sent.
    explicit ScriptedIO(std::string input, bool writesFail = false)
        : mInput(std::move(input)), mWritesFail(writesFail) {}

    // Fails without consuming anything when fewer than length bytes remain, so a truncated frame
    // reads like end of stream. mOffset never exceeds the input size, so the subtraction cannot
    // wrap.
    bool readExact(void* buffer, size_t length) override {
        if (length > mInput.size() - mOffset) return false;
        std::memcpy(buffer, mInput.data() + mOffset, length);
        mOffset += length;
        return true;
    }
    // Accepted bytes are appended to written, so a test can check that nothing was answered.
    bool writeAll(const void* data, size_t length) override {
        if (mWritesFail) return false;
        written.append(static_cast<const char*>(data), length);
        return true;
    }

    std::string written;

private:
    std::string mInput;
    size_t mOffset = 0;
    bool mWritesFail;
};

// Code in network byte order, then the reason. For example, 1001 = 3 * 256 + 233 gives bytes 0x03
// 0xe9.
std::string closePayload(uint16_t code, const std::string& reason) {
    return std::string{char(code >> 8), char(code & 0xff)} + reason;
}

// The close payloads the server is expected to send for each refusal; code and reason must match
// byte for byte.
const std::string kClose1001 = closePayload(1001, "Websocket closed by server");
const std::string kClose1002 = closePayload(1002, "Protocol error found by server");
const std::string kClose1003 = closePayload(1003, "Frame type not supported by server");
const std::string kClose1009 = closePayload(1009, "Packet size is too big to be processed by server");

// A client frame in the shortest length form, masked unless asked otherwise.
std::string clientFrame(uint8_t first, const std::string& payload, bool masked = true) {
    const uint8_t maskBit = masked ? 0x80 : 0x00;
    std::string frame(1, char(first));
    const uint64_t n = payload.size();
    // The RFC 6455 length forms, all big-endian: up to 125 fits the 7-bit field, 126 is followed
    // by a 16-bit length, and 127 by a 64-bit length. For example, 131072 becomes 127 followed by
    // 00 00 00 00 00 02 00 00.
    if (n <= 125) {
        frame += char(maskBit | n);
    } else if (n <= 65535) {
        frame += char(maskBit | 126);
        frame += char(n >> 8);
        frame += char(n & 0xff);
    } else {
        frame += char(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += char((n >> shift) & 0xff);
    }
    // Unmasked client frames are built on purpose, to show the reader accepts them too.
    if (!masked) return frame + payload;
    // A fixed mask keeps frames reproducible; payload byte i is XORed with mask[i % 4].
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += char(uint8_t(payload[i]) ^ mask[i % 4]);
    return frame;
}

// A masked frame header announcing a 64-bit length, without any payload.
std::string header64(uint8_t first, uint64_t length) {
    // Announces lengths no payload could back, such as 2^63 or 2^64-1, so the reader must refuse
    // on the header alone without waiting for data.
    std::string frame{char(first), char(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) frame += char((length >> shift) & 0xff);
    // Only the four mask bytes follow the length.
    return frame + std::string("\x01\x02\x03\x04", 4);
}

// Reads exactly n bytes within the deadline; false at end of stream or on
// time-out.
bool readBytes(int fd, size_t n, std::string& out, int timeoutMs = 10000) {
    // Each recv is preceded by a poll, so a peer that stops writing ends the read after timeoutMs
    // instead of blocking forever. EINTR retries.
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

struct ServerFrame {
    uint8_t first = 0;
    // 2, 4 or 10, depending on which length form the server chose.
    size_t headerBytes = 0;
    std::string payload;
};

// One frame as the server wrote it (never masked).
bool readServerFrame(int fd, ServerFrame& frame) {
    std::string bytes;
    if (!readBytes(fd, 2, bytes)) return false;
    frame.first = uint8_t(bytes[0]);
    // A server frame with the mask bit set counts as failure, which ends the caller's read loop.
    if (uint8_t(bytes[1]) & 0x80) return false;
    uint64_t length = uint8_t(bytes[1]);
    frame.headerBytes = 2;
    if (length >= 126) {
        const size_t extra = length == 126 ? 2 : 8;
        if (!readBytes(fd, extra, bytes)) return false;
        length = 0;
        for (char c : bytes) length = (length << 8) | uint8_t(c);
        frame.headerBytes += extra;
    }
    // Lengths above twice the limit count as failure, bounding the buffer a broken header could
    // request.
    if (length > 2 * kLimit) return false;
    return readBytes(fd, size_t(length), frame.payload);
}

// What the server side of a socketpair did with the bytes a client wrote:
// the result of every recvMessage (each message echoed with its frame type;
// the loop ends at 1 or 6) and the frames it wrote.
struct Exchange {
    std::vector<int> results;
    std::vector<ServerFrame> frames;
    std::vector<std::string> log;
};

// The writer and server threads run together because a large input can fill the socket buffer
// while the server is busy writing its echo. The main thread drains server frames until
// readServerFrame fails, which happens at end of stream once the server has closed.
Exchange exchange(const std::string& clientBytes) {
    Exchange out;
    // Captures ERROR-level debug lines for the whole exchange.
    tw::test::DebugCapture capture(q7::Debug::ERROR);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair";
        return out;
    }
    const int client = fds[0];
    const int server = fds[1];

    std::thread serverThread([&] {
        FdFrameIO io(server);
        for (;;) {
            std::string payload;
            // 99 is a sentinel that would show up in an echoed frame if recvMessage left frameType
            // untouched.
            uint32_t frameType = 99;
            const int result = recvMessage(io, &payload, &frameType);
            out.results.push_back(result);
            // 0 is a complete message, echoed with its own type. 8 is a ping that recvMessage
            // already answered, so the loop reads on. Any other result ends the loop, and a failed
            // echo is recorded as -1.
            if (result == 0) {
                if (sendFrame(io, payload.data(), payload.size(), frameType) != 0) out.results.push_back(-1);
            } else if (result != 8) {
                break;
            }
        }
        // Closing (not only shutting down) frees what the server left unread,
        // so a writer blocked on a full buffer fails instead of hanging.
        ::close(server);
    });
    // Shutting down the write side lets the server see end of stream after the last byte, which
    // yields result 1 when nothing else stopped it first.
    std::thread writer([&] {
        FdFrameIO io(client);
        io.writeAll(clientBytes.data(), clientBytes.size());
        ::shutdown(client, SHUT_WR);
    });

    ServerFrame frame;
    while (readServerFrame(client, frame)) out.frames.push_back(frame);
    writer.join();
    serverThread.join();
    ::close(client);
    // Read before capture goes out of scope at return.
    out.log = capture.texts();
    return out;
}

// Substring match, since captured lines may carry text around the message.
bool logged(const std::vector<std::string>& texts, const std::string& line) {
    for (const auto& text : texts)
        if (text.find(line) != std::string::npos) return true;
    return false;
}

// ---------------------------------------------------------------------------
// The handshake.

const std::string kRfcRequest = "T /chat HTTP/1.1\r\n"
                                 "Host: server.example.com\r\n"
                                 "Upgrade: websocket\r\n"
                                 "Connection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Origin: http://example.com\r\n"
                                 "Sec-WebSocket-Protocol: chat, superchat\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "\r\n";

// The outputs start as "x" to show each one is overwritten; the user agent becomes empty when the
// request has no such header.
TEST(WebsocketHandshake, AnswersTheRfcExampleKeyWithTheExactReply) {
    std::string reply, version = "x", origin = "x", userAgent = "x";
    ASSERT_TRUE(parseHandshake(kRfcRequest, reply, &version, &origin, &userAgent));
    EXPECT_EQ(reply, "HTTP/1.1 101 Switching Protocols\r\n"
                     "Upgrade: websocket\r\n"
                     "Connection: Upgrade\r\n"
                     "Sec-Websocket-Version: 13\r\n"
                     "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_EQ(version, "13");
    EXPECT_EQ(origin, "http://example.com");
    EXPECT_EQ(userAgent, "");

    // The outputs are optional.
    std::string again;
    // Only the request and reply are required; the three outputs default to absent.
    EXPECT_TRUE(parseHandshake(kRfcRequest, again));
    EXPECT_EQ(again, reply);
}

// Names are matched in any case, and a tab and spaces after the colon are skipped. The accept
// value depends only on the key's value, so it matches the RFC example.
TEST(WebsocketHandshake, MatchesNamesInAnyCaseAndTakesValuesAsWritten) {
    const std::string request = "T / HTTP/1.1\r\n"
                                "UPGRADE: WEBSOCKET\r\n"
                                "connection: UPGRADE\r\n"
                                "sEC-wEBsOCKET-kEY:\t dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "ORIGIN:   HTTP://Example.COM\r\n"
                                "User-Agent:  Mozilla/5.0 Test  \r\n"
                                "SEC-WEBSOCKET-VERSION: 8 \r\n"
                                "\r\n";
    std::string reply, version, origin, userAgent;
    ASSERT_TRUE(parseHandshake(request, reply, &version, &origin, &userAgent));
    EXPECT_NE(reply.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"), std::string::npos);
    // Leading white space goes, trailing white space stays; the version is
    // not checked.
    EXPECT_EQ(version, "8 ");
    EXPECT_EQ(origin, "HTTP://Example.COM");
    EXPECT_EQ(userAgent, "Mozilla/5.0 Test  ");
}

// Each case drops or alters one required part. A refused request must also clear reply, which
// starts as "stale" to catch leftovers.
TEST(WebsocketHandshake, RefusesIncompleteOrForeignRequests) {
    const std::string upgrade = "Upgrade: websocket\r\n";
    const std::string connection = "Connection: Upgrade\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string origin = "Origin: http://example.com\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string line = "T / HTTP/1.1\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    // A Connection value listing keep-alive beside Upgrade is refused, even though the same token
    // alone in upper case is accepted above.
    const Case cases[] = {
        {"keep-alive, Upgrade", line + upgrade + "Connection: keep-alive, Upgrade\r\n" + key + origin + version + "\r\n"},
        {"no key", line + upgrade + connection + origin + version + "\r\n"},
        {"no origin", line + upgrade + connection + key + version + "\r\n"},
        {"no version", line + upgrade + connection + key + origin + "\r\n"},
        {"no upgrade", line + connection + key + origin + version + "\r\n"},
        {"other upgrade", line + "Upgrade: h2c\r\n" + connection + key + origin + version + "\r\n"},
        // Names inside the request line, inside another header's value or
        // behind the header block are not headers.
        {"origin in the request line",
         "T /origin:trusted.example HTTP/1.1\r\n" + upgrade + connection + key + version + "\r\n"},
        {"origin inside a value", line + upgrade + connection + key + version + "Referer: x origin: y\r\n\r\n"},
        {"origin behind the headers", line + upgrade + connection + key + version + "\r\n" + origin},
        {"key in the request line",
         "T /sec-websocket-key:abc HTTP/1.1\r\n" + upgrade + connection + origin + version + "\r\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        std::string reply = "stale";
        EXPECT_FALSE(parseHandshake(c.request, reply)) << c.name;
        EXPECT_EQ(reply, "") << c.name;
    }
}

// Only a real Origin header line sets origin; the same name in the request path or inside another
// header's value is ignored. version is skipped with nullptr.
TEST(WebsocketHandshake, OriginInTheRequestLineDoesNotSetTheOrigin) {
    const std::string request = "T /origin:trusted.example HTTP/1.1\r\n"
                                "Upgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "X-Note: origin: trusted.example\r\n"
                                "Origin: https://attacker.example\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "\r\n";
    std::string reply, origin;
    ASSERT_TRUE(parseHandshake(request, reply, nullptr, &origin));
    EXPECT_EQ(origin, "https://attacker.example");
}

// 1009 is 3 * 256 + 241, giving 0x03 0xf1. A 200-byte reason is cut to 123 bytes so the packet is
// 125 bytes, the largest control payload; a 123-byte reason fits exactly.
TEST(WebsocketClosePacket, CarriesTheCodeInNetworkOrderAndAtMost125Bytes) {
    EXPECT_EQ(makeClosePacket(1001, "bye"), std::string("\x03\xe9" "bye", 5));
    EXPECT_EQ(makeClosePacket(0xfffe, ""), std::string("\xff\xfe", 2));
    const std::string reason(200, 'r');
    const std::string packet = makeClosePacket(1009, reason);
    EXPECT_EQ(packet.size(), 125u);
    EXPECT_EQ(packet, std::string("\x03\xf1", 2) + reason.substr(0, 123));
    EXPECT_EQ(makeClosePacket(1000, std::string(123, 'a')).size(), 125u);
}

// decodePayload unmasks in place. The loop over lengths 0 to 33 covers every remainder mod 4 and
// mod 8 across several full blocks.
TEST(WebsocketDecodePayload, UnmasksTheRfcExample) {
    uint8_t bytes[] = {0x7f, 0x9f, 0x4d, 0x51, 0x58};
    decodePayload(bytes, sizeof(bytes), FrameMask{{0x37, 0xfa, 0x21, 0x3d}});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), sizeof(bytes)), "Hello");

    // Every length around the word-sized steps, against byte i ^ mask[i % 4].
    const FrameMask mask{{0x01, 0x80, 0xfe, 0x5a}};
    for (size_t length = 0; length <= 33; ++length) {
        std::vector<uint8_t> data(length), expected(length);
        for (size_t i = 0; i < length; ++i) {
            data[i] = uint8_t(i * 37 + 11);
            expected[i] = uint8_t(data[i] ^ mask.bytes[i % 4]);
        }
        decodePayload(data.data(), data.size(), mask);
        EXPECT_EQ(data, expected) << length;
    }
}

// ---------------------------------------------------------------------------
// Reading and writing frames over a socketpair.

TEST(WebsocketFrames, ReadsMessagesAndAnswersOrRefusesFrames) {
    // big is exactly the limit; two halves reach the limit across fragments.
    const std::string big(kLimit, 'b');
    const std::string half(kLimit / 2, 'h');
    struct Expected {
        uint8_t first;
        std::string payload;
    };
    // Among the cases, a data message with no bytes produces no 0 result and no echo, while an
    // empty ping still gets an empty pong. Length overflow is covered too: "Hel" is 3 bytes, and 3
    // + (2^64 - 1) would wrap to 2 in 64-bit arithmetic, yet the expected answer is still close
    // 1009.
    struct Case {
        const char* name;
        std::string input;
        std::vector<int> results;
        std::vector<Expected> frames;
        // Whether the over-limit error line must appear in the log.
        bool overLimitLogged = false;
    };
    // Each results list holds recvMessage's returns in order. For example, a ping then a text
    // gives 8 after the 0x8a pong, 0 for the echoed 0x81 frame, and 1 at end of stream. Refusals
    // write one close frame 0x88: 1003 for unknown or stray opcodes, 1002 for a control or new
    // data frame inside a fragmented message, 1009 over the limit, and 1001 in answer to a client
    // close.
    const Case cases[] = {
        {"masked text of the RFC example", std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11), {0, 1},
         {{0x81, "Hello"}}},
        {"unmasked binary", clientFrame(0x82, std::string("\x00\xff\x10", 3), false), {0, 1},
         {{0x82, std::string("\x00\xff\x10", 3)}}},
        {"text over a first frame and two continuations",
         clientFrame(0x01, "Hel") + clientFrame(0x00, "lo ", false) + clientFrame(0x80, "world"), {0, 1},
         {{0x81, "Hello world"}}},
        {"binary over fragments", clientFrame(0x02, "ab") + clientFrame(0x80, "cd"), {0, 1}, {{0x82, "abcd"}}},
        {"ping answered, then a message", clientFrame(0x89, "x") + clientFrame(0x81, "after"), {8, 0, 1},
         {{0x8a, "x"}, {0x81, "after"}}},
        {"two messages", clientFrame(0x81, "one") + clientFrame(0x82, "two"), {0, 0, 1},
         {{0x81, "one"}, {0x82, "two"}}},
        {"opcode 3", clientFrame(0x83, "abc"), {6}, {{0x88, kClose1003}}},
        {"continuation without a first frame", clientFrame(0x80, "abc"), {6}, {{0x88, kClose1003}}},
        {"pong from the client", clientFrame(0x8a, "abc"), {6}, {{0x88, kClose1003}}},
        {"ping between fragments", clientFrame(0x01, "Hel") + clientFrame(0x89, "x"), {6}, {{0x88, kClose1002}}},
        {"text between fragments", clientFrame(0x01, "Hel") + clientFrame(0x81, "lo"), {6}, {{0x88, kClose1002}}},
        {"close between fragments", clientFrame(0x01, "Hel") + clientFrame(0x88, "\x03\xe8"), {6},
         {{0x88, kClose1002}}},
        {"client close", clientFrame(0x88, "\x03\xe8"), {6}, {{0x88, kClose1001}}},
        // Empty frames: an empty ping is a keep-alive and gets an empty
        // pong; empty fragments are allowed; a data message needs a byte.
        {"zero-length text", clientFrame(0x81, ""), {1}, {}},
        {"zero-length binary, unmasked", clientFrame(0x82, "", false), {1}, {}},
        {"zero-length text in the 16-bit form", std::string("\x81\xfe\x00\x00\x01\x02\x03\x04", 8), {1}, {}},
        {"zero-length ping, then a message", clientFrame(0x89, "") + clientFrame(0x81, "after"), {8, 0, 1},
         {{0x8a, ""}, {0x81, "after"}}},
        {"zero-length unmasked ping", clientFrame(0x89, "", false) + clientFrame(0x89, "", false), {8, 8, 1},
         {{0x8a, ""}, {0x8a, ""}}},
        {"zero-length close", clientFrame(0x88, ""), {6}, {{0x88, kClose1001}}},
        {"zero-length pong from the client", clientFrame(0x8a, ""), {6}, {{0x88, kClose1003}}},
        {"zero-length final fragment", clientFrame(0x01, "a") + clientFrame(0x80, ""), {0, 1}, {{0x81, "a"}}},
        {"zero-length first and middle fragments",
         clientFrame(0x01, "") + clientFrame(0x00, "") + clientFrame(0x00, "ab") + clientFrame(0x00, "") +
             clientFrame(0x80, "c"),
         {0, 1}, {{0x81, "abc"}}},
        {"fragments that are all empty", clientFrame(0x02, "") + clientFrame(0x00, "") + clientFrame(0x80, ""), {1},
         {}},
        {"ping between empty fragments", clientFrame(0x01, "") + clientFrame(0x89, ""), {6}, {{0x88, kClose1002}}},
        {"truncated header", "\x81", {1}, {}},
        {"truncated length", std::string("\x81\xfe\x01", 3), {1}, {}},
        {"truncated mask", std::string("\x81\x85\x37\xfa", 4), {1}, {}},
        {"truncated payload", clientFrame(0x81, "hello").substr(0, 8), {1}, {}},
        {"131,072 bytes in one frame", clientFrame(0x82, big), {0, 1}, {{0x82, big}}},
        {"131,073 bytes in one frame", clientFrame(0x82, big + "x"), {6}, {{0x88, kClose1009}}, true},
        {"131,072 bytes over fragments", clientFrame(0x01, half) + clientFrame(0x80, half), {0, 1},
         {{0x81, half + half}}},
        {"131,073 bytes over fragments", clientFrame(0x01, half) + clientFrame(0x80, half + "x"), {6},
         {{0x88, kClose1009}}, true},
        {"length 2^63 after a fragment", clientFrame(0x01, "Hel") + header64(0x80, uint64_t(1) << 63), {6},
         {{0x88, kClose1009}}, true},
        {"length 2^64-1 after a fragment", clientFrame(0x01, "Hel") + header64(0x80, ~uint64_t(0)), {6},
         {{0x88, kClose1009}}, true},
        {"length 2^64-1 first", header64(0x81, ~uint64_t(0)), {6}, {{0x88, kClose1009}}, true},
    };
    // Each case uses a fresh socketpair. Payloads are compared with EXPECT_TRUE so a 131072-byte
    // mismatch is not printed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange got = exchange(c.input);
        EXPECT_EQ(got.results, c.results);
        ASSERT_EQ(got.frames.size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(got.frames[i].first, c.frames[i].first) << i;
            EXPECT_TRUE(got.frames[i].payload == c.frames[i].payload) << i;
        }
        EXPECT_EQ(logged(got.log, kOverLimitLine), c.overLimitLogged);
    }
}

using Writer = int (*)(FrameIO&, const char*, size_t, uint32_t);

// The exact bytes the writer (sendFrame unless given) writes.
std::string wireOf(const std::string& payload, uint32_t frameType, int* result, Writer writer = sendFrame) {
    // The writer runs on its own thread and closes its end, so the reader collects until end of
    // stream. A 10-second poll time-out stops collection if the writer never finishes.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread sender([&] {
        FdFrameIO io(fds[1]);
        *result = writer(io, payload.data(), payload.size(), frameType);
        ::close(fds[1]);
    });
    std::string wire, chunk;
    char buffer[65536];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(fds[0], buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        wire.append(buffer, size_t(n));
    }
    sender.join();
    ::close(fds[0]);
    return wire;
}

// Frame types map to first bytes: 0 is text 0x81, 1 is binary 0x82, 2 is pong 0x8a, 3 is close
// 0x88, and 4 is a final continuation 0x80. The lengths 125/126 and 65535/65536 sit on the edges
// of the length forms.
TEST(WebsocketFrames, WritesOneUnmaskedFrameInTheShortestLengthForm) {
    struct Case {
        size_t length;
        uint32_t frameType;
        std::string header;
    };
    const Case cases[] = {
        {1, 0, std::string("\x81\x01", 2)},
        {125, 1, std::string("\x82\x7d", 2)},
        {126, 2, std::string("\x8a\x7e\x00\x7e", 4)},
        {65535, 3, std::string("\x88\x7e\xff\xff", 4)},
        {65536, 4, std::string("\x80\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
        {kLimit, 0, std::string("\x81\x7f\x00\x00\x00\x00\x00\x02\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        int result = -1;
        const std::string wire = wireOf(std::string(c.length, 'p'), c.frameType, &result);
        EXPECT_EQ(result, 0) << c.length;
        ASSERT_EQ(wire.size(), c.header.size() + c.length) << c.length;
        EXPECT_EQ(wire.substr(0, c.header.size()), c.header) << c.length;
        EXPECT_EQ(wire.find_first_not_of('p', c.header.size()), std::string::npos) << c.length;
    }
    // Only a control frame may be empty (the pong to an empty ping); no
    // frame may exceed the limit.
    for (uint32_t frameType : {2u, 3u}) {
        int result = -1;
        // An empty pong or close is just the first byte followed by a zero length.
        const std::string empty = {char(frameType == 2 ? 0x8a : 0x88), 0};
        EXPECT_EQ(wireOf("", frameType, &result), empty) << frameType;
        EXPECT_EQ(result, 0) << frameType;
    }
    struct Refused {
        size_t length;
        uint32_t frameType;
    };
    // Refused: empty text, binary or continuation frames, and any frame over the limit including a
    // pong. Each gives result 1 with nothing written.
    for (const Refused& c : {Refused{0, 0}, Refused{0, 1}, Refused{0, 4}, Refused{kLimit + 1, 0},
                             Refused{kLimit + 1, 2}}) {
        int result = -1;
        EXPECT_EQ(wireOf(std::string(c.length, 'p'), c.frameType, &result), "") << c.length << " " << c.frameType;
        EXPECT_EQ(result, 1) << c.length << " " << c.frameType;
    }
}

// A message longer than one frame leaves as one fragmented message: a text
// or binary first frame without FIN, continuation frames, FIN on the last,
// none of them above the limit; the frames carry the bytes in order.
TEST(WebsocketFrames, WritesLongMessagesAsOneFragmentedMessage) {
    struct Frame {
        uint8_t first;
        size_t length;
    };
    struct Case {
        size_t length;
        uint32_t frameType;
        std::vector<Frame> frames;
    };
    // For 300000 bytes: 300000 - 2 * 131072 = 37856 bytes go in the final frame, after two full
    // frames, the first with opcode 0x01 and the middle one 0x00.
    const Case cases[] = {
        {1, 0, {{0x81, 1}}},
        {kLimit, 1, {{0x82, kLimit}}},
        {kLimit + 1, 0, {{0x01, kLimit}, {0x80, 1}}},
        {2 * kLimit, 1, {{0x02, kLimit}, {0x80, kLimit}}},
        {300000, 0, {{0x01, kLimit}, {0x00, kLimit}, {0x80, 300000 - 2 * kLimit}}},
        // Control frames are never fragmented: a pong stays one frame.
        {125, 2, {{0x8a, 125}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string payload(c.length, '\0');
        // Bytes i * 7 % 251 vary along the payload, so a dropped or reordered chunk changes
        // joined.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 % 251);
        int result = -1;
        const std::string wire = wireOf(payload, c.frameType, &result, sendMessage);
        EXPECT_EQ(result, 0);
        std::string joined;
        size_t at = 0;
        // Walks the wire frame by frame, decoding each length form, and then requires the wire to
        // end exactly after the last listed frame.
        for (size_t i = 0; i < c.frames.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_LE(at + 2, wire.size());
            EXPECT_EQ(uint8_t(wire[at]), c.frames[i].first);
            const uint8_t shortLength = uint8_t(wire[at + 1]);
            const size_t extra = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
            ASSERT_LE(at + 2 + extra, wire.size());
            size_t length = shortLength;
            if (extra) {
                length = 0;
                for (size_t k = 0; k < extra; ++k) length = (length << 8) | uint8_t(wire[at + 2 + k]);
            }
            EXPECT_EQ(length, c.frames[i].length);
            at += 2 + extra;
            ASSERT_LE(at + length, wire.size());
            joined += wire.substr(at, length);
            at += length;
        }
        EXPECT_EQ(at, wire.size());
        EXPECT_TRUE(joined == payload);
    }
    struct Refused {
        size_t length;
        uint32_t frameType;
    };
    // sendMessage refuses an empty message and control frames over the limit instead of
    // fragmenting them.
    for (const Refused& c : {Refused{0, 0}, Refused{kLimit + 1, 2}, Refused{kLimit + 1, 3}}) {
        int result = -1;
        EXPECT_EQ(wireOf(std::string(c.length, 'p'), c.frameType, &result, sendMessage), "") << c.length;
        EXPECT_EQ(result, 1) << c.length;
    }
    // A frame that cannot be written stops the message.
    ScriptedIO io("", true);
    const std::string big(3 * kLimit, 'x');
    // With writes refused, sendMessage reports 1 for a message that would take three frames.
    EXPECT_EQ(sendMessage(io, big.data(), big.size(), 0), 1);
}

// With every write refused, the answer the reader would send (a close or a pong) fails, and
// recvMessage returns 1 instead of 6 or 8.
TEST(WebsocketFrames, AnswersThatCannotBeWrittenEndTheConnection) {
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        {"unsupported opcode", clientFrame(0x83, "a")},
        {"client close", clientFrame(0x88, "\x03\xe8")},
        {"ping between fragments", clientFrame(0x01, "a") + clientFrame(0x89, "x")},
        {"ping", clientFrame(0x89, "x")},
        {"over the limit", header64(0x82, kLimit + 1)},
    };
    for (const auto& c : cases) {
        tw::test::DebugCapture capture(q7::Debug::ERROR);
        ScriptedIO io(c.input, /*writesFail=*/true);
        std::string payload;
        uint32_t frameType = 0;
        EXPECT_EQ(recvMessage(io, &payload, &frameType), 1) << c.name;
        // The over-limit line tells that the client was told.
        EXPECT_FALSE(logged(capture.texts(), kOverLimitLine)) << c.name;
    }
    ScriptedIO io("", true);
    EXPECT_EQ(sendFrame(io, "x", 1, 0), 1);
}

// Null outputs discard the first message but still consume it, so the next call returns the second
// one as binary, type 1. Nothing is written back.
TEST(WebsocketFrames, AMessageReadWithoutOutputsIsDropped) {
    ScriptedIO io(clientFrame(0x81, "first") + clientFrame(0x82, "second"));
    EXPECT_EQ(recvMessage(io, nullptr, nullptr), 0);
    std::string payload;
    uint32_t frameType = 0;
    EXPECT_EQ(recvMessage(io, &payload, &frameType), 0);
    EXPECT_EQ(payload, "second");
    EXPECT_EQ(frameType, 1u);
    EXPECT_EQ(io.written, "");
}

// ---------------------------------------------------------------------------
// The real client.

// A loopback TCP server doing what the API socket does with a connection:
// two bytes "GE", one read of the rest of the request, the handshake, the
// reply, then every message echoed until recvMessage gives 1 or 6.
class EchoServer {
public:
    // One client connection's record. upgraded is set only after the 101 reply was written.
    struct Connection {
        bool upgraded = false;
        std::string version, origin, userAgent;
        std::vector<int> results;
    };

    // Binds loopback port 0 and reads back the port the kernel chose. On failure the thread is
    // never started, so the destructor's joinable check skips the join.
    EchoServer() {
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (mListener < 0 || ::bind(mListener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(mListener, 16) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "listen on loopback";
            return;
        }
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { acceptLoop(); });
    }

    ~EchoServer() {
        // mStop is checked between 50 ms polls, so the join waits at most one poll plus any
        // connection still being served.
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mListener >= 0) ::close(mListener);
    }

    uint16_t port() const { return mPort; }

    // Returns a copy taken under the lock, since the accept thread appends concurrently.
    std::vector<Connection> connections() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mConnections;
    }

private:
    void acceptLoop() {
        while (!mStop) {
            pollfd p{mListener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Connections are served one at a time on the accept thread, so they are recorded in
            // the order the client opened them.
            Connection connection = serve(fd);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            std::lock_guard<std::mutex> lock(mMutex);
            mConnections.push_back(connection);
        }
    }

    static Connection serve(int fd) {
        Connection connection;
        FdFrameIO io(fd);
        char magic[2];
        // The two bytes must be "GE" and the rest must start with 'T', so only a request beginning
        // "GET" is handled.
        if (!io.readExact(magic, 2) || std::string(magic, 2) != "GE") return connection;
        char request[4096];
        const ssize_t n = ::recv(fd, request, sizeof(request), 0);
        // A read that fills all 4096 bytes is refused as a possibly cut request.
        if (n < 1 || size_t(n) == sizeof(request) || request[0] != 'T') return connection;
        std::string reply;
        if (!parseHandshake(std::string(request, size_t(n)), reply, &connection.version, &connection.origin,
                            &connection.userAgent) ||
            !io.writeAll(reply.data(), reply.size()))
            return connection;
        connection.upgraded = true;
        for (;;) {
            std::string payload;
            uint32_t frameType = 0;
            const int result = recvMessage(io, &payload, &frameType);
            connection.results.push_back(result);
            // Same loop as the socketpair server, except that a failed echo simply stops the loop.
            if (result == 0) {
                if (sendFrame(io, payload.data(), payload.size(), frameType) != 0) break;
            } else if (result != 8) {
                break;
            }
        }
        return connection;
    }

    int mListener = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::mutex mMutex;
    std::vector<Connection> mConnections;
};

// The client opens four connections in turn. The first runs echo checks and the client's own
// fragments. The second sends a 131073-byte message that must close with 1009 instead of being
// echoed. The third sends an empty final fragment and an empty ping and must stay open. The fourth
// has no origin and must fail the handshake.
const char kClientScript[] = R"PY(
import asyncio
import sys

import websockets
from websockets.frames import OP_CONT, OP_TEXT

uri = "ws://127.0.0.1:%s/api" % sys.argv[1]
origin = "http://localhost"


def connect(**kwargs):
    return websockets.connect(uri, ping_interval=None, max_size=None, open_timeout=10, close_timeout=10, **kwargs)


async def main():
    async with connect(origin=origin) as ws:
        await ws.send("hello")
        print("text", await ws.recv())
        await ws.send(b"\x00\x01\xff")
        reply = await ws.recv()
        print("binary", type(reply).__name__, reply.hex())
        big = "a" * 131072
        await ws.send(big)
        reply = await ws.recv()
        print("limit", len(reply), reply == big)
        # The client's own framer, with a final fragment that carries data.
        await ws.write_frame(False, OP_TEXT, b"frag")
        await ws.write_frame(False, OP_CONT, b"ment")
        await ws.write_frame(True, OP_CONT, b"ed")
        print("fragments", await ws.recv())
        pong = await ws.ping(b"x")
        await asyncio.wait_for(pong, 10)
        print("pong")
        await ws.close()
        print("close", ws.close_code, ws.close_reason)

    async with connect(origin=origin) as ws:
        await ws.send("a" * 131073)
        try:
            await asyncio.wait_for(ws.recv(), 10)
            print("oversize echoed")
        except websockets.exceptions.ConnectionClosed:
            pass
        print("oversize", ws.close_code, ws.close_reason)

    # The library ends a fragmented message with an empty frame; keep-alive
    # pings of many clients carry nothing.
    async with connect(origin=origin) as ws:
        await ws.send(["frag", "ment", "ed"])
        print("empty final fragment", await asyncio.wait_for(ws.recv(), 10))
        pong = await ws.ping(b"")
        await asyncio.wait_for(pong, 10)
        print("empty pong")
        await ws.send("still open")
        print("after", await asyncio.wait_for(ws.recv(), 10))

    try:
        async with connect() as ws:
            print("no origin accepted")
    except Exception as error:
        print("no origin refused")


asyncio.run(main())
)PY";

// stderr is merged into stdout, so a Python traceback appears in the failure message; a failed
// popen gives status -1.
std::string runClient(uint16_t port) {
    tw::test::TempDir dir;
    const auto script = dir.write("client.py", kClientScript);
    const std::string command = "/usr/bin/python3 " + script.string() + " " + std::to_string(port) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char chunk[4096];
    while (pipe && fgets(chunk, sizeof(chunk), pipe)) output += chunk;
    const int status = pipe ? ::pclose(pipe) : -1;
    EXPECT_EQ(status, 0) << output;
    return output;
}

TEST(WebsocketClient, PythonWebsocketsTalksToTheEchoServer) {
    EchoServer server;
    const std::string output = runClient(server.port());
    EXPECT_EQ(output, "text hello\n"
                      "binary bytes 0001ff\n"
                      "limit 131072 True\n"
                      "fragments fragmented\n"
                      "pong\n"
                      "close 1001 Websocket closed by server\n"
                      "oversize 1009 Packet size is too big to be processed by server\n"
                      "empty final fragment fragmented\n"
                      "empty pong\n"
                      "after still open\n"
                      "no origin refused\n");

    // The last connection may be recorded only after the client exits, so the test polls until all
    // four are there.
    ASSERT_TRUE(tw::test::waitFor([&] { return server.connections().size() == 4; }));
    const auto connections = server.connections();
    EXPECT_TRUE(connections[0].upgraded);
    EXPECT_EQ(connections[0].version, "13");
    EXPECT_EQ(connections[0].origin, "http://localhost");
    EXPECT_NE(connections[0].userAgent.find("websockets"), std::string::npos) << connections[0].userAgent;
    // Four 0 results for text, binary, the limit-sized message and the three-frame message, then 8
    // for the ping and 6 at the client's close.
    EXPECT_EQ(connections[0].results, (std::vector<int>{0, 0, 0, 0, 8, 6}));
    EXPECT_TRUE(connections[1].upgraded);
    EXPECT_EQ(connections[1].results, (std::vector<int>{6}));
    // The third connection echoes the fragmented message, answers the empty ping with 8, echoes
    // "still open", then ends with 6.
    EXPECT_EQ(connections[2].results, (std::vector<int>{0, 8, 0, 6}));
    // Without an Origin header the handshake is refused, so that connection is never upgraded.
    EXPECT_FALSE(connections[3].upgraded);
}

} // namespace
