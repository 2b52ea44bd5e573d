// The datagram socket in direct mode, and in relay mode against a scripted
// fake relay (a plain TCP listener in the test that reads and writes exact
// bytes).
#include "server/transport/qivsocket.h"

#include "arch/Event.h"
#include "arch/Socket.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>
#include <utility>
#include <vector>

namespace kz {
namespace {

using tw::test::DebugCapture;
using tw::test::FakeClock;
using tw::test::waitFor;
using Bytes = std::vector<uint8_t>;

NetAddress loopback(unsigned short port = 0, unsigned lastByte = 1) {
    return NetAddress((127u << 24) | lastByte, port, NetAddress::kHostOrder);
}

NetAddress anyAddress() {
    return NetAddress(0, 0, NetAddress::kHostOrder);
}

// A plain UDP socket on 127.0.0.1 with a system-chosen port.
struct Peer {
    UDPSocket socket;
    NetAddress address;
    Peer() {
        EXPECT_TRUE(socket.create(loopback()));
        EXPECT_TRUE(socket.setNonBlocking(true));
        EXPECT_TRUE(socket.boundAddress(&address));
    }
    // The next datagram, waiting up to 5 s; empty with from invalid when none.
    Bytes receive(NetAddress* from = nullptr) {
        Bytes buffer(65536);
        ssize_t got = -1;
        waitFor([&] { return (got = socket.recv(buffer.data(), buffer.size(), from)) >= 0; }, 5000);
        buffer.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return buffer;
    }
};

Bytes pattern(size_t length, uint8_t first) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
    return bytes;
}

bool anyContains(const std::vector<std::string>& texts, const std::string& needle) {
    for (const auto& text : texts)
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Direct mode

TEST(QivSocketDirect, MaxPacketSizeIsClampedAndEnforced) {
    QivSocket fresh;
    EXPECT_EQ(1200u, fresh.maxPacketSize());
    EXPECT_EQ(0u, fresh.sendOverhead());

    const struct {
        uint32_t asked, expected;
    } cases[] = {{100, 500}, {499, 500}, {500, 500}, {1500, 1500}, {1501, 1500}, {9000, 1500}, {0, 500}};
    for (const auto& c : cases) {
        QivSocket socket;
        socket.setMaxPacketSize(c.asked);
        EXPECT_EQ(c.expected, socket.maxPacketSize()) << c.asked;
    }

    // 1201 bytes are refused and nothing leaves: the marker sent next is the
    // first datagram to arrive.
    Peer peer;
    QivSocket socket;
    ASSERT_TRUE(socket.bind(loopback()));
    const Bytes tooLong = pattern(1201, 1);
    const Bytes marker = pattern(1200, 2);
    EXPECT_EQ(-4, socket.send(tooLong.data(), tooLong.size(), peer.address));
    EXPECT_EQ(1200, socket.send(marker.data(), marker.size(), peer.address));
    NetAddress from;
    EXPECT_EQ(marker, peer.receive(&from));
    EXPECT_EQ(socket.boundAddress(), from);
}

TEST(QivSocketDirect, DestinationChecks) {
    Peer destination;
    Peer other;
    QivSocket restricted;
    restricted.restrictDestination(destination.address);
    restricted.restrictDestination(NetAddress()); // ignored
    ASSERT_TRUE(restricted.bind(loopback()));
    EXPECT_EQ(destination.address, restricted.destinationAddress());

    const Bytes toOther = pattern(10, 1);
    const Bytes addressed = pattern(11, 2);
    const Bytes plain = pattern(12, 3);
    EXPECT_EQ(-5, restricted.send(toOther.data(), toOther.size(), other.address));
    EXPECT_EQ(11, restricted.send(addressed.data(), addressed.size(), destination.address));
    EXPECT_EQ(12, restricted.send(plain.data(), plain.size()));
    NetAddress from;
    EXPECT_EQ(addressed, destination.receive(&from));
    EXPECT_EQ(restricted.boundAddress(), from);
    EXPECT_EQ(plain, destination.receive());

    // Nothing reached the other peer: a marker sent to it now comes first.
    UDPSocket raw;
    ASSERT_TRUE(raw.create(loopback()));
    ASSERT_EQ(3, raw.send("mrk", 3, other.address));
    EXPECT_EQ(Bytes({'m', 'r', 'k'}), other.receive());

    QivSocket unrestricted;
    ASSERT_TRUE(unrestricted.bind(loopback()));
    EXPECT_EQ(-5, unrestricted.send(plain.data(), plain.size()));
    EXPECT_EQ(-5, unrestricted.send(plain.data(), plain.size(), NetAddress()));
}

TEST(QivSocketDirect, ReceiveCutsAt1500AndReportsTheSender) {
    QivSocket socket;
    ASSERT_TRUE(socket.bind(loopback()));
    uint8_t buffer[1500];
    NetAddress from;
    uint32_t length = 0;
    errno = 0;
    EXPECT_EQ(-1, socket.recv(buffer, &from, &length));
    EXPECT_EQ(Socket::kErrorWouldBlock, Socket::systemErrorToError(errno));
    EXPECT_EQ(Socket::kPollTimeout, socket.pollRecv(0));

    Peer peer;
    const Bytes big = pattern(2000, 9);
    ASSERT_EQ(2000, peer.socket.send(big.data(), big.size(), socket.boundAddress()));
    ASSERT_TRUE(waitFor([&] { return socket.pollRecv(0) == Socket::kPollReadable; }));
    EXPECT_EQ(1500, socket.recv(buffer, &from, &length));
    EXPECT_EQ(1500u, length);
    EXPECT_EQ(peer.address, from);
    EXPECT_EQ(0, std::memcmp(big.data(), buffer, 1500));
}

// A burst from several senders is taken from the system in one batch and
// handed out one datagram per recv, each with its own sender and bytes;
// the socket stays readable until the last is handed out, and a close
// drops what was taken but not handed out.
TEST(QivSocketDirect, ABurstOfSeveralSendersComesOutOneDatagramEach) {
    QivSocket socket;
    ASSERT_TRUE(socket.bind(loopback()));
    Peer first;
    Peer second;
    struct Sent {
        Peer* peer;
        Bytes bytes;
    };
    std::vector<Sent> sent;
    for (size_t i = 0; i < QivSocket::kRecvBatch + 5; ++i)
        sent.push_back({i % 3 == 1 ? &second : &first, pattern(i % 4 == 0 ? 1200 : 40 + i, uint8_t(i))});
    sent[3].bytes.clear();
    for (const Sent& s : sent)
        ASSERT_EQ(ssize_t(s.bytes.size()), s.peer->socket.send(s.bytes.data(), s.bytes.size(), socket.boundAddress()));

    uint8_t buffer[1500];
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(waitFor([&] { return socket.pollRecv(0) == Socket::kPollReadable; })) << i;
        NetAddress from;
        uint32_t length = 99;
        // An empty datagram is taken and counts as nothing delivered.
        EXPECT_EQ(int64_t(sent[i].bytes.size()), socket.recv(buffer, &from, &length)) << i;
        if (!sent[i].bytes.empty()) {
            EXPECT_EQ(sent[i].peer->address, from) << i;
            EXPECT_EQ(sent[i].bytes.size(), length) << i;
            EXPECT_EQ(0, std::memcmp(sent[i].bytes.data(), buffer, sent[i].bytes.size())) << i;
        }
    }
    EXPECT_EQ(Socket::kPollTimeout, socket.pollRecv(0));
    errno = 0;
    EXPECT_EQ(-1, socket.recv(buffer, nullptr, nullptr));
    EXPECT_EQ(Socket::kErrorWouldBlock, Socket::systemErrorToError(errno));

    for (int i = 0; i < 3; ++i) ASSERT_EQ(1, first.socket.send("x", 1, socket.boundAddress()));
    ASSERT_TRUE(waitFor([&] { return socket.pollRecv(0) == Socket::kPollReadable; }));
    ASSERT_EQ(1, socket.recv(buffer, nullptr, nullptr));
    socket.close();
    ASSERT_TRUE(socket.bind(loopback()));
    EXPECT_EQ(Socket::kPollTimeout, socket.pollRecv(0));
    EXPECT_EQ(-1, socket.recv(buffer, nullptr, nullptr));
}

// The system's answers to the batch sends, one step per call: take the
// first `take` datagrams (all when negative), or with take 0 refuse with
// `error`. Past the script every call is the system's own.
struct BatchStep {
    int take;
    int error;
};
std::vector<BatchStep> sBatchScript;
size_t sBatchStep = 0;

int scriptedSendBatch(int fd, mmsghdr* messages, unsigned count, int flags) {
    if (sBatchStep >= sBatchScript.size()) return ::sendmmsg(fd, messages, count, flags);
    const BatchStep step = sBatchScript[sBatchStep++];
    if (step.take == 0) {
        errno = step.error;
        return -1;
    }
    const unsigned taken = step.take < 0 ? count : std::min(count, unsigned(step.take));
    return ::sendmmsg(fd, messages, taken, flags);
}

struct ScriptedSendBatch {
    explicit ScriptedSendBatch(std::vector<BatchStep> steps) {
        sBatchScript = std::move(steps);
        sBatchStep = 0;
        mSaved = setSendBatchCallForTesting(scriptedSendBatch);
    }
    ~ScriptedSendBatch() { setSendBatchCallForTesting(mSaved); }
    SendBatchCall mSaved;
};

// A send batch that the system takes only in part keeps the rest, in order,
// ahead of anything sent later; a datagram refused for good is dropped
// alone; a queue the system takes nothing of refuses the next send. The
// datagrams leave one by one here, as they do once the system refuses
// segmented sends, so that the script takes them one at a time.
TEST(QivSocketDirect, SendBatchesThatTheSystemTakesInPart) {
    QivSocket socket;
    ASSERT_TRUE(socket.bind(loopback()));
    socket.setSendOffloadForTesting(false);
    Peer peer;
    ASSERT_TRUE(peer.socket.setNonBlocking(true));
    const auto text = [](char group, int i) { return std::string(1, group) + std::to_string(i); };
    const auto sendText = [&](const std::string& t) { return socket.send(t.data(), t.size(), peer.address); };
    const auto expectArrived = [&](const std::vector<std::string>& wanted) {
        for (const std::string& t : wanted) {
            const Bytes got = peer.receive();
            EXPECT_EQ(t, std::string(got.begin(), got.end()));
        }
        char extra[64];
        EXPECT_EQ(-1, peer.socket.recv(extra, sizeof extra, nullptr));
    };

    {
        // Two taken, then the buffer is full: the other three wait.
        ScriptedSendBatch script({{2, 0}, {0, EAGAIN}});
        socket.beginSendBatch();
        for (int i = 0; i < 5; ++i) EXPECT_EQ(2, sendText(text('a', i)));
        errno = 0;
        EXPECT_EQ(QivSocket::kResultSystemError, socket.endSendBatch());
        EXPECT_EQ(EAGAIN, errno);
    }
    expectArrived({"a0", "a1"});
    // The next send goes after them.
    EXPECT_EQ(2, sendText("b0"));
    expectArrived({"a2", "a3", "a4", "b0"});

    {
        // One taken, the next refused for good, the rest taken.
        ScriptedSendBatch script({{1, 0}, {0, ECONNREFUSED}});
        socket.beginSendBatch();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(2, sendText(text('c', i)));
        errno = 0;
        EXPECT_EQ(QivSocket::kResultSystemError, socket.endSendBatch());
        EXPECT_EQ(ECONNREFUSED, errno);
    }
    expectArrived({"c0", "c2", "c3"});

    {
        // A full queue the system takes nothing of: the next send is
        // refused as a full buffer refuses it, and nothing is lost.
        ScriptedSendBatch script({{0, EAGAIN}});
        socket.beginSendBatch();
        for (size_t i = 0; i < QivSocket::kSendBatch; ++i) EXPECT_EQ(2, sendText(text('d', int(i % 10))));
        errno = 0;
        EXPECT_EQ(QivSocket::kResultSystemError, sendText("e0"));
        EXPECT_EQ(Socket::kErrorWouldBlock, Socket::systemErrorToError(errno));
        EXPECT_EQ(2, sendText("e1"));
        EXPECT_EQ(0, socket.endSendBatch());
    }
    std::vector<std::string> wanted;
    for (size_t i = 0; i < QivSocket::kSendBatch; ++i) wanted.push_back(text('d', int(i % 10)));
    wanted.push_back("e1");
    expectArrived(wanted);

    // A batch on a closed socket sends nothing and says so.
    socket.beginSendBatch();
    EXPECT_EQ(2, sendText("f0"));
    socket.close();
    EXPECT_EQ(0, socket.endSendBatch());
}

// Datagrams built in the queue's own buffer leave as sent, in order with
// copied ones, also when a partial flush moved the waiting ones to the
// front; a buffer taken but not sent sends nothing; there is no buffer
// outside a batch or while the system takes nothing of a full queue.
TEST(QivSocketDirect, DatagramsBuiltInTheSendQueue) {
    QivSocket socket;
    ASSERT_TRUE(socket.bind(loopback()));
    socket.setSendOffloadForTesting(false);
    Peer peer;
    ASSERT_TRUE(peer.socket.setNonBlocking(true));
    EXPECT_EQ(nullptr, socket.nextQueuedBuffer());
    const auto text = [](int i) { return "t" + std::to_string(i); };
    std::vector<std::string> wanted;
    {
        // The first flush takes a third of the queue, the rest waits.
        ScriptedSendBatch script({{int(QivSocket::kSendBatch / 3), 0}, {0, EAGAIN}});
        socket.beginSendBatch();
        for (int i = 0; i < int(QivSocket::kSendBatch) + 5; ++i) {
            const std::string t = text(i);
            if (i % 3 == 1) {
                ASSERT_EQ(int64_t(t.size()), socket.send(t.data(), t.size(), peer.address));
            } else {
                uint8_t* buffer = socket.nextQueuedBuffer();
                ASSERT_NE(nullptr, buffer) << i;
                if (i % 7 == 0) {
                    // Taken and abandoned: the next datagram takes its place.
                    std::memcpy(buffer, "zz", 2);
                    buffer = socket.nextQueuedBuffer();
                }
                std::memcpy(buffer, t.data(), t.size());
                ASSERT_EQ(int64_t(t.size()), socket.send(buffer, t.size(), peer.address));
            }
            wanted.push_back(t);
        }
        (void)socket.endSendBatch();
    }
    {
        // A full queue the system takes nothing of has no buffer to give.
        ScriptedSendBatch script({{0, EAGAIN}});
        socket.beginSendBatch();
        for (size_t i = 0; i < QivSocket::kSendBatch; ++i) {
            uint8_t* buffer = socket.nextQueuedBuffer();
            ASSERT_NE(nullptr, buffer) << i;
            const std::string t = "u" + std::to_string(i);
            std::memcpy(buffer, t.data(), t.size());
            ASSERT_EQ(int64_t(t.size()), socket.send(buffer, t.size(), peer.address));
            wanted.push_back(t);
        }
        EXPECT_EQ(nullptr, socket.nextQueuedBuffer());
        EXPECT_EQ(0, socket.endSendBatch());
    }
    EXPECT_EQ(nullptr, socket.nextQueuedBuffer());
    for (const std::string& t : wanted) {
        const Bytes got = peer.receive();
        ASSERT_EQ(t, std::string(got.begin(), got.end()));
    }
    char extra[64];
    EXPECT_EQ(-1, peer.socket.recv(extra, sizeof extra, nullptr));
}

// A receive port hands out the datagrams of a segmented send one by one,
// each as sent, the shorter last one of a run included, and datagrams of a
// second sender in between keep their own address.
TEST(QivSocketDirect, SegmentedSendsReachAReceivePortAsSingleDatagrams) {
    QivSocket port;
    ASSERT_TRUE(port.bind(loopback()));
    QivSocket sender;
    sender.restrictDestination(port.boundAddress());
    ASSERT_TRUE(sender.bind(loopback()));
    Peer other;

    std::vector<Bytes> sent;
    for (size_t i = 0; i < 7; ++i) sent.push_back(pattern(1200, uint8_t(i)));
    sent.push_back(pattern(300, 99));   // the shorter last of the run
    sent.push_back(pattern(1200, 50));  // a run of its own
    sent.push_back(pattern(1200, 51));
    sender.beginSendBatch();
    for (const Bytes& bytes : sent) ASSERT_EQ(int64_t(bytes.size()), sender.send(bytes.data(), bytes.size()));
    ASSERT_EQ(0, sender.endSendBatch());
    EXPECT_TRUE(sender.sendOffloadForTesting());
    const Bytes between = pattern(80, 7);
    ASSERT_EQ(ssize_t(between.size()), other.socket.send(between.data(), between.size(), port.boundAddress()));

    std::vector<std::pair<Bytes, NetAddress>> got;
    uint8_t buffer[QivSocket::kRecvBufferBytes];
    while (got.size() < sent.size() + 1) {
        ASSERT_TRUE(waitFor([&] { return port.pollRecv(0) == Socket::kPollReadable; })) << got.size();
        NetAddress from;
        uint32_t length = 0;
        const int64_t received = port.recv(buffer, &from, &length);
        ASSERT_GT(received, 0);
        EXPECT_EQ(uint32_t(received), length);
        got.emplace_back(Bytes(buffer, buffer + received), from);
    }
    std::vector<Bytes> fromSender;
    for (const auto& [bytes, from] : got) {
        if (from == other.address) {
            EXPECT_EQ(between, bytes);
        } else {
            EXPECT_EQ(sender.boundAddress().port(), from.port());
            fromSender.push_back(bytes);
        }
    }
    EXPECT_EQ(sent, fromSender);
    EXPECT_EQ(Socket::kPollTimeout, port.pollRecv(0));
}

// The system's refusals of a segmented send, and a seam that refuses
// every segmented message with one error while passing single datagrams.
// A pending error of the socket is reported once; the others are the
// system's answer to every segmented send.
int sSegmentRefusal = 0;
int sSegmentRefusalsLeft = 0;
size_t sSegmentedSeen = 0;

int refusingSegmentedSend(int fd, mmsghdr* messages, unsigned count, int flags) {
    for (unsigned i = 0; i < count; ++i) {
        if (messages[i].msg_hdr.msg_controllen == 0) continue;
        ++sSegmentedSeen;
        if (sSegmentRefusalsLeft == 0) break;
        if (i == 0) {
            if (sSegmentRefusalsLeft > 0) --sSegmentRefusalsLeft;
            errno = sSegmentRefusal;
            return -1;
        }
        return ::sendmmsg(fd, messages, i, flags);
    }
    return ::sendmmsg(fd, messages, count, flags);
}

// A segmented send the system cannot do (EINVAL, EIO, ENOPROTOOPT) leaves
// as single datagrams and the socket sends single datagrams from then on;
// one whose run did not fit (EMSGSIZE) goes singly only that once; a full
// buffer keeps the run queued whole; a pending error of the socket drops
// only the first datagram, as it does without segmentation.
TEST(QivSocketDirect, SegmentedSendsRefusedByTheSystem) {
    const struct {
        int error;
        int refusals;  // -1: every segmented send
        bool offloadAfter;
        int64_t batchResult;
        std::vector<std::string> arrived;  // of "r0".."r4" and the later "s0", "s1"
    } cases[] = {
        {EINVAL, -1, false, 0, {"r0", "r1", "r2", "r3", "r4", "s0", "s1"}},
        {EIO, -1, false, 0, {"r0", "r1", "r2", "r3", "r4", "s0", "s1"}},
        {ENOPROTOOPT, -1, false, 0, {"r0", "r1", "r2", "r3", "r4", "s0", "s1"}},
        {EMSGSIZE, -1, true, 0, {"r0", "r1", "r2", "r3", "r4", "s0", "s1"}},
        {ECONNREFUSED, 1, true, QivSocket::kResultSystemError, {"r1", "r2", "r3", "r4", "s0", "s1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        QivSocket socket;
        ASSERT_TRUE(socket.bind(loopback()));
        Peer peer;
        sSegmentRefusal = c.error;
        sSegmentRefusalsLeft = c.refusals;
        sSegmentedSeen = 0;
        const SendBatchCall saved = setSendBatchCallForTesting(refusingSegmentedSend);
        socket.beginSendBatch();
        for (int i = 0; i < 5; ++i) {
            const std::string text = "r" + std::to_string(i);
            EXPECT_EQ(2, socket.send(text.data(), text.size(), peer.address));
        }
        errno = 0;
        EXPECT_EQ(c.batchResult, socket.endSendBatch());
        if (c.batchResult < 0) {
            EXPECT_EQ(c.error, errno);
        }
        EXPECT_EQ(c.offloadAfter, socket.sendOffloadForTesting());
        const size_t seenBefore = sSegmentedSeen;
        // The next batch: segmented again only where the refusal was not
        // for good (and refused again by the seam, so still delivered).
        socket.beginSendBatch();
        EXPECT_EQ(2, socket.send("s0", 2, peer.address));
        EXPECT_EQ(2, socket.send("s1", 2, peer.address));
        (void)socket.endSendBatch();
        setSendBatchCallForTesting(saved);
        EXPECT_EQ(c.offloadAfter, sSegmentedSeen > seenBefore);
        for (const std::string& wanted : c.arrived) {
            const Bytes got = peer.receive();
            EXPECT_EQ(wanted, std::string(got.begin(), got.end()));
        }
        // Loopback delivers during the send: anything more is there now.
        char extra[16];
        EXPECT_EQ(-1, peer.socket.recv(extra, sizeof extra, nullptr));
    }

    // A full buffer: the run stays queued whole and leaves, in order, with
    // the next flush.
    QivSocket socket;
    ASSERT_TRUE(socket.bind(loopback()));
    Peer peer;
    sSegmentRefusal = EAGAIN;
    sSegmentRefusalsLeft = -1;
    const SendBatchCall saved = setSendBatchCallForTesting(refusingSegmentedSend);
    socket.beginSendBatch();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(2, socket.send(("q" + std::to_string(i)).data(), 2, peer.address));
    errno = 0;
    EXPECT_EQ(QivSocket::kResultSystemError, socket.endSendBatch());
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_TRUE(socket.sendOffloadForTesting());
    setSendBatchCallForTesting(saved);
    EXPECT_EQ(2, socket.send("q3", 2, peer.address));
    for (int i = 0; i < 4; ++i) {
        const Bytes got = peer.receive();
        EXPECT_EQ("q" + std::to_string(i), std::string(got.begin(), got.end()));
    }
}

TEST(QivSocketDirect, ErrorTexts) {
    const struct {
        int64_t code;
        std::string text;
    } cases[] = {
        {0, ""},
        {1200, ""},
        {-1, Socket::systemErrorMsg(ECONNREFUSED)},
        {-2, "Unknown error"},
        {-3, "Failed to send complete datagram."},
        {-4, "Packet was too large to send in a datagram."},
        {-5, "No destination specified."},
        {-9, "Unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, QivSocket::errorString(c.code, ECONNREFUSED)) << c.code;
    EXPECT_NE(QivSocket::errorString(-1, ECONNREFUSED), QivSocket::errorString(-1, EMSGSIZE));
}

TEST(QivSocketDirect, PacketTrace) {
    const struct {
        Bytes data;
        const char* type;
    } cases[] = {
        {{0x7F, 0}, "discover"}, {{0x01, 0}, "unencrypted"}, {{0x7D}, "unencrypted"},
        {{0x7E, 1}, "encrypted"}, {{0x80}, "encrypted"},     {{0x81, 2}, "encrypted"},
        {{0xFF}, "encrypted"},   {{}, "unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.type, QivSocket::traceType(c.data.data(), c.data.size()));

    Peer destination;
    QivSocket sender;
    sender.restrictDestination(destination.address);
    ASSERT_TRUE(sender.bind(loopback()));
    QivSocket receiver;
    ASSERT_TRUE(receiver.bind(loopback()));

    DebugCapture capture(q7::Debug::INFO_DEBUG);
    const uint8_t probe[3] = {0x7F, 1, 2};
    ASSERT_EQ(3, sender.send(probe, sizeof probe));
    EXPECT_TRUE(capture.texts().empty()) << "no trace while switched off";

    QivSocket::setPacketTrace(true);
    ASSERT_EQ(3, sender.send(probe, sizeof probe));
    const uint8_t data[5] = {0x81, 0, 0, 0, 0};
    ASSERT_EQ(5, destination.socket.send(data, sizeof data, receiver.boundAddress()));
    uint8_t buffer[1500];
    ASSERT_TRUE(waitFor([&] { return receiver.recv(buffer, nullptr, nullptr) > 0; }));
    QivSocket::setPacketTrace(false);

    const auto texts = capture.texts();
    const std::string sentLine = "TRACE: Packet sent on socket [" + sender.boundAddress().toString() +
                                 " restricted to " + destination.address.toString() +
                                 "]: type [discover] size [3] to [" + destination.address.toString() + "]";
    const std::string rcvdLine = "TRACE: Packet rcvd on socket [" + receiver.boundAddress().toString() +
                                 "]: type [encrypted] size [5] from [" + destination.address.toString() + "]";
    EXPECT_TRUE(anyContains(texts, sentLine)) << sentLine;
    EXPECT_TRUE(anyContains(texts, rcvdLine)) << rcvdLine;
}

TEST(QivSocketDirect, BindLogsGrantedSizesAndCloseKeepsConfiguration) {
    Peer destination;
    Peer other;
    QivSocket socket;
    EXPECT_FALSE(socket.bind(NetAddress()));
    EXPECT_FALSE(socket.isBound());
    socket.setRecvBufferSize(229376);
    socket.setSendBufferSize(65536);
    socket.restrictDestination(destination.address);

    Socket::BufferSizes sizes;
    socket.bufferSizes(&sizes);
    EXPECT_EQ(229376u, sizes.recvSize) << "unbound: the asked-for sizes";
    EXPECT_EQ(65536u, sizes.sendSize);

    {
        DebugCapture capture(q7::Debug::INFO_DEBUG);
        ASSERT_TRUE(socket.bind(loopback()));
        socket.bufferSizes(&sizes);
        const std::string line = "Created UDP socket: recv buffer " + std::to_string(sizes.recvSize) +
                                 " bytes [asked for 229376]; send buffer " + std::to_string(sizes.sendSize) +
                                 " bytes [asked for 65536]";
        EXPECT_TRUE(anyContains(capture.texts(), line)) << line;
    }
    EXPECT_NE(0, socket.boundAddress().port()) << "the port the system assigned";
    EXPECT_TRUE(socket.isBound());

    socket.setMaxPacketSize(800);
    socket.close();
    EXPECT_FALSE(socket.isBound());
    EXPECT_EQ(destination.address, socket.destinationAddress());
    EXPECT_EQ(800u, socket.maxPacketSize());

    // Bound again it is still restricted to the same peer.
    ASSERT_TRUE(socket.bind(loopback()));
    const Bytes data = pattern(20, 4);
    EXPECT_EQ(-5, socket.send(data.data(), data.size(), other.address));
    EXPECT_EQ(20, socket.send(data.data(), data.size()));
    EXPECT_EQ(data, destination.receive());
}

// A receive port (no destination) takes its port for itself: refused while
// any socket holds it, one that shares ports as this user's other sockets
// do included; a sending connection of this process then sends from it.
TEST(QivSocketDirect, AReceivePortIsRefusedWhileItsPortIsHeldAndSharedOnceBound) {
    const uint16_t port = tw::test::freePort(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    const struct {
        const char* what;
        NetAddress held;
        NetAddress asked;
    } cases[] = {
        {"same address", loopback(port), loopback(port)},
        {"the wildcard over a held address", loopback(port), NetAddress(0, port, NetAddress::kHostOrder)},
        {"an address under the held wildcard", NetAddress(0, port, NetAddress::kHostOrder), loopback(port)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UDPSocket sharer;
        ASSERT_TRUE(sharer.create(c.held));
        QivSocket receivePort;
        errno = 0;
        EXPECT_FALSE(receivePort.bind(c.asked));
        EXPECT_EQ(EADDRINUSE, errno);
        EXPECT_FALSE(receivePort.isBound());
    }

    Peer destination;
    QivSocket receivePort;
    ASSERT_TRUE(receivePort.bind(loopback(port)));
    EXPECT_EQ(port, receivePort.boundAddress().port());
    QivSocket second;
    EXPECT_FALSE(second.bind(loopback(port)));
    QivSocket sending;
    sending.restrictDestination(destination.address);
    ASSERT_TRUE(sending.bind(loopback(port)));
    const Bytes data = pattern(20, 9);
    EXPECT_EQ(20, sending.send(data.data(), data.size()));
    NetAddress from;
    EXPECT_EQ(data, destination.receive(&from));
    EXPECT_EQ(port, from.port());
}

std::atomic<int> sSignals{0};
void countSignal(int) {
    sSignals.fetch_add(1);
}

TEST(QivSocketDirect, PollRecvResults) {
    QivSocket socket;
    ASSERT_TRUE(socket.bind(loopback()));
    Event event;
    ASSERT_TRUE(event.construct());
    EXPECT_EQ(Socket::kPollTimeout, socket.pollRecv(event, 0));
    event.signal();
    EXPECT_EQ(Socket::kPollEvent, socket.pollRecv(event, 5000));
    event.clear();

    Peer peer;
    ASSERT_EQ(1, peer.socket.send("x", 1, socket.boundAddress()));
    EXPECT_EQ(Socket::kPollReadable, socket.pollRecv(event, 5000));

    // A signal that interrupts the wait is reported as nothing received.
    uint8_t buffer[1500];
    ASSERT_EQ(1, socket.recv(buffer, nullptr, nullptr));
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &saved));
    sSignals = 0;
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done.load()) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const unsigned result = socket.pollRecv(event, 30000);
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(Socket::kPollTimeout, result);
    EXPECT_GT(sSignals.load(), 0);
}

// ---------------------------------------------------------------------------
// Relay mode against a scripted relay

int openSocketCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::strncmp(target, "socket:", 7) == 0) ++count;
    }
    closedir(dir);
    return count;
}

// A listener that plays the relay server byte by byte.
struct FakeRelay {
    TCPSocket listener;
    NetAddress address;
    TCPSocket connection;

    FakeRelay() {
        EXPECT_TRUE(listener.create());
        EXPECT_TRUE(listener.listen(loopback()));
        EXPECT_TRUE(listener.boundAddress(&address));
        EXPECT_TRUE(listener.setNonBlocking(true));
    }

    // Accepts the client's next connection and reads its hello, stepping the
    // client (which only makes progress when called) until it arrives.
    Bytes acceptHello(QivSocket& client) {
        connection = TCPSocket();
        EXPECT_TRUE(waitFor([&] {
            client.pollRecv(0);
            connection = listener.accept(nullptr);
            return connection.isValid();
        }));
        EXPECT_TRUE(connection.setNonBlocking(true));
        Bytes hello;
        EXPECT_TRUE(waitFor([&] {
            client.pollRecv(0);
            uint8_t buffer[64];
            const ssize_t n = connection.recv(buffer, kRelayHelloSize - hello.size());
            if (n > 0) hello.insert(hello.end(), buffer, buffer + n);
            return hello.size() == kRelayHelloSize;
        }));
        return hello;
    }

    // Reads exactly n bytes of what the client sent, waiting up to 5 s.
    Bytes read(size_t n) {
        Bytes bytes;
        waitFor([&] {
            uint8_t buffer[4096];
            const ssize_t got = connection.recv(buffer, std::min(sizeof buffer, n - bytes.size()));
            if (got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
            return bytes.size() == n;
        }, 5000);
        return bytes;
    }

    void write(const Bytes& bytes) { EXPECT_TRUE(connection.sendAll(bytes.data(), bytes.size())); }

    // True once the client has closed its end.
    bool clientClosed() {
        uint8_t byte;
        return waitFor([&] { return connection.recv(&byte, 1) == 0; }, 5000);
    }
};

Bytes frame(uint8_t type, const NetAddress& address, uint16_t length, const Bytes& data) {
    RelayFrameHeader header;
    header.type = type;
    header.netIp = address.isValid() ? address.netIpAddress() : 0;
    header.netPort = address.isValid() ? address.netPort() : 0;
    header.length = length;
    Bytes bytes(kRelayFrameHeaderSize);
    encodeRelayFrameHeader(header, bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// A relay-mode client bound to 0.0.0.0:0, connected to the fake relay.
struct RelayClientFixture : ::testing::Test {
    FakeRelay relay;
    QivSocket client;
    uint8_t buffer[1500];

    void connect(const NetAddress& destination = NetAddress()) {
        client.restrictDestination(destination);
        client.setRelay(relay.address);
        ASSERT_TRUE(client.bind(anyAddress()));
        relay.acceptHello(client);
    }

    // The client's next receive result that is not would-block.
    int64_t receive(NetAddress* from = nullptr) {
        int64_t result = -1;
        waitFor([&] {
            errno = 0;
            result = client.recv(buffer, from, nullptr);
            return result >= 0 || Socket::systemErrorToError(errno) != Socket::kErrorWouldBlock;
        }, 5000);
        return result;
    }
};

TEST_F(RelayClientFixture, HelloAndFrameBytes) {
    const NetAddress destination(0x7F000007, 8886, NetAddress::kHostOrder);
    client.restrictDestination(destination);
    client.setRecvBufferSize(4 << 20);
    client.setSendBufferSize(2 << 20);

    DebugCapture capture(q7::Debug::INFO);
    client.setRelay(relay.address);
    EXPECT_TRUE(client.useRelay());
    EXPECT_EQ(relay.address, client.relayAddress());
    const int socketsBefore = openSocketCount();
    ASSERT_TRUE(client.bind(anyAddress()));
    EXPECT_TRUE(client.isBound());
    EXPECT_EQ(socketsBefore + 1, openSocketCount()) << "only the TCP socket, no UDP socket";
    EXPECT_EQ(anyAddress(), client.boundAddress());

    const Bytes hello = relay.acceptHello(client);
    const Bytes expectedHello = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x20, 0x00,
                                 0x7F, 0x00, 0x00, 0x07, 0x22, 0xB6, 0x00, 0x00};
    EXPECT_EQ(expectedHello, hello);
    ASSERT_EQ(QivSocket::RelayConnected, client.relayStateForTesting());

    const Bytes datagram = pattern(1200, 5);
    EXPECT_EQ(1200, client.send(datagram.data(), datagram.size()));
    Bytes expectedFrame = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB0, 0x04};
    expectedFrame.insert(expectedFrame.end(), datagram.begin(), datagram.end());
    EXPECT_EQ(expectedFrame, relay.read(expectedFrame.size()));

    // Sent to the destination by address: still frame address 0.
    EXPECT_EQ(3, client.send("abc", 3, destination));
    EXPECT_EQ(frame(1, NetAddress(), 3, {'a', 'b', 'c'}), relay.read(15));

    Socket::BufferSizes sizes;
    client.bufferSizes(&sizes);
    EXPECT_EQ(4u << 20, sizes.recvSize) << "relay mode reports the asked-for sizes";
    EXPECT_EQ(2u << 20, sizes.sendSize);

    const auto texts = capture.texts();
    EXPECT_TRUE(anyContains(texts, "Relay server set to: " + relay.address.toString()));
    EXPECT_TRUE(anyContains(texts, "Relay server connected: recv buffer "));
    EXPECT_TRUE(anyContains(texts, "bytes [asked for 4194304]; send buffer "));
    EXPECT_TRUE(anyContains(texts, "bytes [asked for 2097152]"));
}

TEST_F(RelayClientFixture, UnrestrictedClientFramesTheDestination) {
    connect();
    const NetAddress to(0x0A000001, 4000, NetAddress::kHostOrder);
    EXPECT_EQ(2, client.send("hi", 2, to));
    EXPECT_EQ(frame(1, to, 2, {'h', 'i'}), relay.read(14));
    const Bytes expected = {0x01, 0, 0, 0, 0x0A, 0x00, 0x00, 0x01, 0x0F, 0xA0, 0x02, 0x00, 'h', 'i'};
    EXPECT_EQ(expected, frame(1, to, 2, {'h', 'i'}));
    EXPECT_EQ(-5, client.send("hi", 2));
}

TEST_F(RelayClientFixture, FrameInPiecesAndFramesBackToBack) {
    connect();
    const NetAddress sender(0x7F000009, 4000, NetAddress::kHostOrder);
    const Bytes datagram = pattern(1200, 3);
    const Bytes whole = frame(1, sender, 1200, datagram);

    // Header and half the datagram: would-block until the rest is there.
    relay.write(Bytes(whole.begin(), whole.begin() + 12));
    ASSERT_TRUE(waitFor([&] { return client.pollRecv(0) == Socket::kPollReadable; }));
    errno = 0;
    EXPECT_EQ(-1, client.recv(buffer, nullptr, nullptr));
    EXPECT_EQ(Socket::kErrorWouldBlock, Socket::systemErrorToError(errno));
    relay.write(Bytes(whole.begin() + 12, whole.begin() + 612));
    ASSERT_TRUE(waitFor([&] { return client.pollRecv(0) == Socket::kPollReadable; }));
    errno = 0;
    EXPECT_EQ(-1, client.recv(buffer, nullptr, nullptr));
    EXPECT_EQ(Socket::kErrorWouldBlock, Socket::systemErrorToError(errno));
    relay.write(Bytes(whole.begin() + 612, whole.end()));
    NetAddress from;
    uint32_t length = 0;
    int64_t result = -1;
    ASSERT_TRUE(waitFor([&] { return (result = client.recv(buffer, &from, &length)) >= 0; }));
    EXPECT_EQ(1200, result);
    EXPECT_EQ(1200u, length);
    EXPECT_EQ(sender, from);
    EXPECT_EQ(0, std::memcmp(datagram.data(), buffer, 1200));

    // Two frames in one write come out one per call, and an empty frame
    // between them is a result of 0 that keeps the connection.
    Bytes two = frame(1, sender, 4, {1, 2, 3, 4});
    const Bytes empty = frame(1, sender, 0, {});
    const Bytes second = frame(1, loopback(77), 2, {9, 8});
    two.insert(two.end(), empty.begin(), empty.end());
    two.insert(two.end(), second.begin(), second.end());
    relay.write(two);
    EXPECT_EQ(4, receive(&from));
    EXPECT_EQ(sender, from);
    EXPECT_EQ(0, receive());
    EXPECT_EQ(2, receive(&from));
    EXPECT_EQ(loopback(77), from);
    EXPECT_EQ(9, buffer[0]);
    EXPECT_EQ(QivSocket::RelayConnected, client.relayStateForTesting());
}

TEST_F(RelayClientFixture, BadFrameDropsTheConnectionAndReconnects) {
    const struct {
        uint8_t type;
        uint16_t length;
    } cases[] = {{2, 4}, {0, 4}, {1, 1501}, {1, 0xFFFF}};
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " length " << c.length);
        DebugCapture capture(q7::Debug::ERROR);
        relay.write(frame(c.type, loopback(5), c.length, {1, 2, 3, 4}));
        EXPECT_EQ(0, receive());
        EXPECT_TRUE(anyContains(capture.texts(), "Relay server: bad packet."));
        EXPECT_FALSE(client.isBound());
        EXPECT_TRUE(relay.clientClosed());
        // The next step connects again with a new hello.
        EXPECT_EQ(kRelayHelloSize, relay.acceptHello(client).size());
        EXPECT_EQ(QivSocket::RelayConnected, client.relayStateForTesting());
    }
}

TEST_F(RelayClientFixture, RelayClosingMakesTheClientReconnect) {
    connect();
    const Bytes datagram = {1, 2, 3};
    relay.connection.close();
    EXPECT_EQ(0, receive());
    EXPECT_FALSE(client.isBound());
    const Bytes hello = relay.acceptHello(client);
    EXPECT_EQ(0, hello[0]);
    ASSERT_TRUE(client.bind(anyAddress()));
    EXPECT_EQ(3, client.send(datagram.data(), datagram.size(), loopback(9)));
    EXPECT_EQ(frame(1, loopback(9), 3, datagram), relay.read(15));
}

// The relay stops reading: sends succeed while frames fit, then report
// would-block; every send that succeeded reaches the relay exactly once and
// in order, including the frame that was only partly written when the
// socket filled up.
TEST_F(RelayClientFixture, FullSendBufferKeepsTheStreamWholeAndInOrder) {
    client.setSendBufferSize(4096);
    connect();
    ASSERT_TRUE(relay.connection.setBufferSizes(4096, 0));

    const NetAddress to = loopback(9000);
    auto datagram = [](uint32_t seq) {
        Bytes bytes = pattern(1000, static_cast<uint8_t>(seq));
        std::memcpy(bytes.data(), &seq, sizeof seq);
        return bytes;
    };
    uint32_t accepted = 0;
    int wouldBlocks = 0;
    for (; accepted < 100000; ++accepted) {
        const Bytes d = datagram(accepted);
        errno = 0;
        const int64_t result = client.send(d.data(), d.size(), to);
        if (result < 0) {
            EXPECT_EQ(-1, result);
            EXPECT_EQ(Socket::kErrorWouldBlock, Socket::systemErrorToError(errno));
            ++wouldBlocks;
            break;
        }
        ASSERT_EQ(1000, result);
    }
    ASSERT_EQ(1, wouldBlocks) << "the relay's buffers never filled";
    ASSERT_GT(accepted, 0u);

    // Now the relay reads again while the client sends 50 more, retrying
    // each refused one. A frame left pending goes out with the next send,
    // so sentinel datagrams follow until every real frame has arrived.
    const uint32_t total = accepted + 50;
    const uint32_t sentinel = 0xFFFFFFFF;
    const size_t frameSize = kRelayFrameHeaderSize + 1000;
    Bytes stream;
    uint32_t next = accepted;
    ASSERT_TRUE(waitFor([&] {
        uint8_t chunk[65536];
        const ssize_t got = relay.connection.recv(chunk, sizeof chunk);
        if (got > 0) stream.insert(stream.end(), chunk, chunk + got);
        const Bytes d = datagram(next < total ? next : sentinel);
        if (client.send(d.data(), d.size(), to) == 1000 && next < total) ++next;
        return stream.size() >= total * frameSize;
    }, 20000));
    for (uint32_t seq = 0; seq < total; ++seq) {
        const Bytes expected = frame(1, to, 1000, datagram(seq));
        ASSERT_EQ(0, std::memcmp(expected.data(), stream.data() + seq * frameSize, frameSize)) << "frame " << seq;
    }
    const Bytes sentinelFrame = frame(1, to, 1000, datagram(sentinel));
    for (size_t offset = total * frameSize; offset < stream.size(); offset += frameSize) {
        const size_t n = std::min(frameSize, stream.size() - offset);
        ASSERT_EQ(0, std::memcmp(sentinelFrame.data(), stream.data() + offset, n)) << "after the last frame";
    }
}

// A relay whose accept queue is full: a connect to it stays pending.
struct SilentRelay {
    int listenFd = -1;
    NetAddress address;
    std::vector<TCPSocket> fillers;

    // Fills the accept queue; a probe that stays pending shows it is full.
    void start() {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listenFd, 0);
        sockaddr_in sin = loopback().sockAddr();
        ASSERT_EQ(0, ::bind(listenFd, reinterpret_cast<sockaddr*>(&sin), sizeof sin));
        ASSERT_EQ(0, ::listen(listenFd, 0));
        socklen_t length = sizeof sin;
        ASSERT_EQ(0, ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sin), &length));
        address = NetAddress(sin, length);
        bool full = false;
        for (int i = 0; i < 8 && !full; ++i) {
            TCPSocket probe;
            ASSERT_TRUE(probe.create());
            ASSERT_TRUE(probe.setNonBlocking(true));
            probe.connect(address);
            full = probe.poll(Socket::kPollWrite, 300) == Socket::kPollTimeout;
            fillers.push_back(std::move(probe));
        }
        ASSERT_TRUE(full) << "could not fill the accept queue";
    }
    ~SilentRelay() {
        if (listenFd >= 0) ::close(listenFd);
    }
};

// A relay whose accept queue is full never completes the connect; the
// attempt is abandoned only after more than 10 s on the socket's clock.
TEST_F(RelayClientFixture, SilentRelayIsAbandonedAfterTenSeconds) {
    SilentRelay silentRelay;
    ASSERT_NO_FATAL_FAILURE(silentRelay.start());
    const NetAddress silent = silentRelay.address;

    FakeClock clock(1'000'000);
    QivSocket socket;
    socket.setClockForTesting(clock);
    socket.setRelay(silent);
    ASSERT_TRUE(socket.bind(anyAddress()));
    EXPECT_EQ(QivSocket::RelayConnecting, socket.relayStateForTesting());

    errno = 0;
    EXPECT_EQ(-1, socket.send("x", 1, loopback(9)));
    EXPECT_EQ(Socket::kErrorWouldBlock, Socket::systemErrorToError(errno));
    errno = 0;
    EXPECT_EQ(-1, socket.recv(buffer, nullptr, nullptr));
    EXPECT_EQ(Socket::kErrorWouldBlock, Socket::systemErrorToError(errno));

    clock.advanceUs(10'000'000); // exactly 10 s: not yet
    EXPECT_EQ(Socket::kPollTimeout, socket.pollRecv(0));
    EXPECT_EQ(QivSocket::RelayConnecting, socket.relayStateForTesting());
    EXPECT_TRUE(socket.isBound());

    clock.advanceUs(1); // more than 10 s: dropped
    EXPECT_EQ(Socket::kPollTimeout, socket.pollRecv(0));
    EXPECT_EQ(QivSocket::RelayNotConnected, socket.relayStateForTesting());
    EXPECT_FALSE(socket.isBound());

    // The next call starts a new attempt with a fresh start time.
    EXPECT_EQ(Socket::kPollTimeout, socket.pollRecv(0));
    EXPECT_EQ(QivSocket::RelayConnecting, socket.relayStateForTesting());
    clock.advanceUs(9'000'000);
    EXPECT_EQ(Socket::kPollTimeout, socket.pollRecv(0));
    EXPECT_EQ(QivSocket::RelayConnecting, socket.relayStateForTesting());

    // A bounded wait on a silent relay ends by time or by the event.
    Event event;
    ASSERT_TRUE(event.construct());
    EXPECT_EQ(Socket::kPollTimeout, socket.pollRecv(event, 20));
    event.signal();
    EXPECT_EQ(Socket::kPollEvent, socket.pollRecv(event, 5000));
}

// The system call that thread tid of this process is blocked in and its
// second argument; (-1, 0) while it runs.
std::pair<long, unsigned long> blockedSyscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first;
    std::string second;
    if (!(in >> number >> first >> second)) return {-1, 0};
    return {number, std::stoul(second, nullptr, 16)};
}

// A discovery probe, sent from another thread (SecureSocket::sendRaw is this
// send), takes the state machine's step that finds the pending connect timed
// out, while the owner waits in pollRecv on that very connection. The probe
// must not close the descriptor under the owner's poll (ThreadSanitizer
// reports Socket::close against Socket::poll; the kernel would let the
// owner sleep on in a poll of a socket nobody holds any more, and hand its
// number to the next socket). The owner is woken instead, drops the
// connection itself and starts the next connect at once, reading the clock
// for its start.
TEST_F(RelayClientFixture, ConnectTimingOutInAProbeWhileTheOwnerPolls) {
    SilentRelay silentRelay;
    ASSERT_NO_FATAL_FAILURE(silentRelay.start());

    // Counts the reads that the owner's thread makes.
    struct OwnerClock : FakeClock {
        OwnerClock() : FakeClock(1'000'000) {}
        uint64_t readNowUs() const override {
            if (static_cast<pid_t>(::syscall(SYS_gettid)) == ownerTid.load()) ++ownerReads;
            return FakeClock::readNowUs();
        }
        std::atomic<pid_t> ownerTid{0};
        mutable std::atomic<int> ownerReads{0};
    };
    OwnerClock clock;
    std::atomic<pid_t>& ownerTid = clock.ownerTid;
    std::atomic<int>& ownerClockReads = clock.ownerReads;
    QivSocket socket;
    socket.setClockForTesting(clock);
    socket.setRelay(silentRelay.address);
    ASSERT_TRUE(socket.bind(anyAddress()));
    Event event;
    ASSERT_TRUE(event.construct());

    std::atomic<unsigned> ownerResult{0};
    std::thread owner([&] {
        ownerTid = static_cast<pid_t>(::syscall(SYS_gettid));
        ownerResult = socket.pollRecv(event, 60000);
    });
    // The owner waits on the connect together with the event: a poll of two
    // descriptors.
    const bool polling = waitFor([&] {
        if (ownerTid.load() == 0) return false;
        const auto [number, count] = blockedSyscall(ownerTid.load());
        return (number == SYS_poll || number == SYS_ppoll) && count == 2;
    });
    EXPECT_TRUE(polling);
    if (polling) {
        const int readsBefore = ownerClockReads.load();
        clock.advanceUs(QivSocket::kRelayConnectTimeoutUs + 1);
        errno = 0;
        EXPECT_EQ(-1, socket.send("x", 1, loopback(9)));
        EXPECT_EQ(Socket::kErrorWouldBlock, Socket::systemErrorToError(errno));
        EXPECT_TRUE(waitFor([&] { return ownerClockReads.load() > readsBefore; }, 10000))
            << "the owner slept on in its poll of the dropped connection";
    }
    event.signal();
    owner.join();
    EXPECT_EQ(Socket::kPollEvent, ownerResult.load());
}

TEST_F(RelayClientFixture, RefusedRelayWaitsForTheEvent) {
    // A port where nobody listens refuses every connect; an unbounded wait
    // still ends when the event is signalled.
    NetAddress closed;
    {
        TCPSocket listener;
        ASSERT_TRUE(listener.create());
        ASSERT_TRUE(listener.listen(loopback()));
        ASSERT_TRUE(listener.boundAddress(&closed));
    }
    QivSocket socket;
    socket.setRelay(closed);
    ASSERT_TRUE(socket.bind(anyAddress()));
    Event event;
    ASSERT_TRUE(event.construct());
    event.signal();
    EXPECT_EQ(Socket::kPollEvent, socket.pollRecv(event, -1));
    EXPECT_NE(QivSocket::RelayConnected, socket.relayStateForTesting());
}

// ---------------------------------------------------------------------------
// Wire format

TEST(RelayWireFormat, HelloAndFrameHeaderRoundTrip) {
    RelayHello hello;
    hello.localNetIp = htonl(0x0A000002);
    hello.localNetPort = htons(8886);
    hello.recvBufferSize = 229376;
    hello.sendBufferSize = 5242880;
    hello.destNetIp = htonl(0xC0000207);
    hello.destNetPort = htons(8886);
    uint8_t bytes[kRelayHelloSize];
    encodeRelayHello(hello, bytes);
    const Bytes expected = {0x00, 0, 0, 0, 0x0A, 0, 0, 0x02, 0x22, 0xB6, 0, 0, 0x00, 0x80, 0x03, 0x00,
                            0x00, 0x00, 0x50, 0x00, 0xC0, 0x00, 0x02, 0x07, 0x22, 0xB6, 0, 0};
    EXPECT_EQ(expected, Bytes(bytes, bytes + sizeof bytes));
    RelayHello decoded;
    ASSERT_EQ(RelayDecodeResult::Ok, decodeRelayHello(bytes, sizeof bytes, &decoded));
    EXPECT_EQ(hello.localNetIp, decoded.localNetIp);
    EXPECT_EQ(hello.localNetPort, decoded.localNetPort);
    EXPECT_EQ(hello.recvBufferSize, decoded.recvBufferSize);
    EXPECT_EQ(hello.sendBufferSize, decoded.sendBufferSize);
    EXPECT_EQ(hello.destNetIp, decoded.destNetIp);
    EXPECT_EQ(hello.destNetPort, decoded.destNetPort);
    EXPECT_EQ(RelayDecodeResult::Incomplete, decodeRelayHello(bytes, 27, &decoded));
    bytes[0] = 1;
    EXPECT_EQ(RelayDecodeResult::BadType, decodeRelayHello(bytes, sizeof bytes, &decoded));

    const struct {
        Bytes header;
        RelayDecodeResult result;
        uint16_t length;
    } cases[] = {
        {{1, 0, 0, 0, 127, 0, 0, 1, 0x22, 0xB6, 0xDC, 0x05}, RelayDecodeResult::Ok, 1500},
        {{1, 0, 0, 0, 127, 0, 0, 1, 0x22, 0xB6, 0xDD, 0x05}, RelayDecodeResult::TooLong, 1501},
        {{1, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0}, RelayDecodeResult::Ok, 0},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, RelayDecodeResult::BadType, 1},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, RelayDecodeResult::Incomplete, 0},
    };
    for (const auto& c : cases) {
        RelayFrameHeader header;
        EXPECT_EQ(c.result, decodeRelayFrameHeader(c.header.data(), c.header.size(), &header));
        if (c.result != RelayDecodeResult::Incomplete) {
            EXPECT_EQ(c.length, header.length);
        }
    }
    RelayFrameHeader header;
    ASSERT_EQ(RelayDecodeResult::Ok, decodeRelayFrameHeader(cases[0].header.data(), 12, &header));
    EXPECT_EQ(NetAddress(0x7F000001, 8886, NetAddress::kHostOrder),
              NetAddress(header.netIp, header.netPort, NetAddress::kNetworkOrder));
}

} // namespace
} // namespace kz
