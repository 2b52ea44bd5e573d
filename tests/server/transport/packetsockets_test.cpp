// Every datagram at its size limit through a real pair of plain sockets on
// 127.0.0.1: the socket accepts it and it arrives byte for byte.
#include "server/receiver/ackburst.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocket.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/Time.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace kz {
namespace {

using Bytes = std::vector<uint8_t>;
using tw::test::waitFor;

// The port is 0 for both sockets of a pair; where each one actually ended up is read back through
// boundAddress() rather than assumed.
NetAddress loopback() { return NetAddress((127u << 24) | 1, 0, NetAddress::kHostOrder); }

// Session id and timestamp are fixed, so two datagrams of the same type get the same header bytes
// and only the packet type varies between calls.
SendHeader header(SendPacketType type) {
    SendHeader h;
    h.setVersion(ProtocolVersion_Current);
    h.setPacketType(type);
    h.setSessionId(0x4242);
    h.setTimestamp(0x01020304);
    return h;
}

// The largest datagram of each kind the encoders build for a limit.
std::vector<std::pair<std::string, Bytes>> largestDatagrams(size_t p, size_t o) {
    // Every encoder below is held to this limit, which packetLimit derives from the packet size p
    // and the socket's send overhead o.
    const size_t limit = packetLimit(p, o);
    std::vector<std::pair<std::string, Bytes>> out;
    // 1600 bytes is more than the largest p used here (1500), so the limit, not the buffer
    // capacity, decides where each encoder stops.
    uint8_t buf[1600];
    // Copies the first n bytes of buf into out so buf can be reused by the next encoder; an
    // encoder that returns 0 has refused, and the expectation fails under its name.
    auto add = [&](const std::string& name, size_t n) {
        EXPECT_GT(n, 0u) << name;
        out.emplace_back(name, Bytes(buf, buf + n));
    };
    Bytes block(1500);
    // uint8_t(i * 31 + 7) wraps modulo 256 into a varying pattern, so a shifted or shortened block
    // would not compare equal after the round trip.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 31 + 7);

    // A file packet of one entry whose block size fills the limit exactly,
    // and one of 256-byte entries.
    const uint32_t fullBlock = uint32_t(limit - FilePacket_EntriesOffset - BlockEntry_HeaderSize);
    // n is not advanced by the next call, so the 256-byte loop starts again from this header-only
    // length and overwrites the full entry that add has already copied out.
    size_t n = encodeHeaderOnlyPacket(buf, sizeof buf, header(SendPacket_Files));
    add("file packet, one full entry",
        appendBlockEntry(buf, sizeof buf, limit, n, 0, block.data(), fullBlock));
    // Appends 256-byte entries numbered 0, 1, 2, ... until appendBlockEntry refuses with 0; n
    // keeps the last length it accepted.
    for (uint32_t b = 0;; ++b) {
        const size_t next = appendBlockEntry(buf, sizeof buf, limit, n, b, block.data(), 256);
        if (next == 0) break;
        n = next;
    }
    add("file packet, 256-byte entries", n);
    n = encodeManifestPacketStart(buf, sizeof buf, header(SendPacket_Manifest), 100000);
    // The same filling loop for a manifest packet, with entries of ManifestStream_BlockSize bytes.
    for (uint32_t b = 0;; ++b) {
        const size_t next = appendBlockEntry(buf, sizeof buf, limit, n, b, block.data(), ManifestStream_BlockSize);
        if (next == 0) break;
        n = next;
    }
    add("manifest packet", n);
    // 3000 bytes is longer than any limit here, so both text-carrying encoders must shorten the
    // text; sendAll expects the read error and the error reply to come out exactly p bytes long.
    const std::string text(3000, 'e');
    add("read error", encodeReadErrorPacket(buf, sizeof buf, limit, header(SendPacket_ReadError), 8, 1, text.data(),
                                            text.size()));
    // 400 indexes are more than one datagram takes; taken receives how many went in, and later
    // encoders reuse it as scratch without it ever being checked.
    std::vector<uint64_t> indexes(400, 0x0102030405060708ull);
    size_t taken = 0;
    add("write-error acknowledgement",
        encodeWriteErrorAckPacket(buf, sizeof buf, limit, header(SendPacket_WriteErrorAck), indexes.data(),
                                  indexes.size(), &taken));
    add("command", encodeCommandPacket(buf, sizeof buf, header(SendPacket_Command), SimpleCommand_Cancel,
                                       std::string(100, 'd'), {std::string(144, 'k')}, &taken));

    add("error reply", encodeErrorReply(buf, sizeof buf, limit, 6, 1, AckError_Internal, 0, text.data(),
                                        text.size(), AckFileIndex_WholeTransfer, 7));
    add("read-error acknowledgement",
        encodeReadErrorAck(buf, sizeof buf, limit, 6, 1, 7, indexes.data(), indexes.size(), &taken));
    // Only the first three bytes are 9; the other nine are zero.
    const uint8_t uid[12] = {9, 9, 9};
    add("command response", encodeCommandResponse(buf, sizeof buf, uid, 7, SimpleCommand_Cancel,
                                                  std::string(100, 'd'), {std::string(128, 'k')}, &taken));
    add("receiver command",
        encodeReceiverCommand(buf, sizeof buf, uid, 7, SimpleCommand_Delete, std::string(231, 'i')));

    // The transfer-complete acknowledgement with 128 checksums and a cap is
    // 529 bytes whatever the socket takes; it fits every limit from 529 up.
    if (limit >= 529) {
        std::vector<uint32_t> digests(128, 0xDEADBEEF);
        AckFields tc;
        tc.bandwidthCap = 0;
        add("transfer-complete acknowledgement",
            encodeTransferCompleteAck(buf, sizeof buf, tc, true, digests.data(), digests.size()));
    }

    // An acknowledgement burst with a cap and a checkpoint confirmation:
    // its first datagram is the fullest.
    AckFields f;
    f.type = AckPacket_FileBlocks;
    f.bandwidthCap = 1e6f;
    f.confirmCheckpoint = true;
    uint8_t fixed[64];
    // Encodes the fixed part of an acknowledgement for f into the 64-byte buffer and returns its
    // length, which is passed to sendAckBurst along with the ranges.
    const size_t fixedLength = encodeAckFixedPart(fixed, sizeof fixed, f);
    LRUBlockRangeList ranges;
    BlockRangeList list;
    // A gap follows each range, so the 400 ranges cannot merge into fewer.
    for (uint32_t i = 0; i < 400; ++i) list.addRange(3 * i, 3 * i + 1);
    ranges.mergeRangeList(list);
    Bytes first;
    // The burst limit is the encoder limit less AckBurst_LimitMargin; the callback keeps a copy of
    // the first datagram only and returns true for every one.
    sendAckBurst(ranges, fixed, fixedLength, limit - AckBurst_LimitMargin, [&](const uint8_t* d, size_t len) {
        if (first.empty()) first.assign(d, d + len);
        return true;
    });
    out.emplace_back("acknowledgement burst datagram", first);
    return out;
}

// Gives both sockets packet size p and binds them on loopback, then sends each datagram from
// largestDatagrams one at a time and checks that it arrives unchanged.
void sendAll(size_t p) {
    QivSocket sender, receiver;
    sender.setMaxPacketSize(uint32_t(p));
    receiver.setMaxPacketSize(uint32_t(p));
    ASSERT_TRUE(sender.bind(loopback()));
    ASSERT_TRUE(receiver.bind(loopback()));
    // The encoder limit comes from the sender's own overhead, so the datagrams are the largest
    // this socket is meant to carry.
    for (const auto& [name, datagram] : largestDatagrams(p, sender.sendOverhead())) {
        SCOPED_TRACE(name);
        EXPECT_LE(datagram.size(), p);
        if (name == "file packet, one full entry" || name == "read error" || name == "error reply") {
            EXPECT_EQ(datagram.size(), p);
        }
        // send must report the whole datagram written; a shorter count would mean the socket cut
        // or refused a datagram that the encoders built within the limit.
        ASSERT_EQ(sender.send(datagram.data(), datagram.size(), receiver.boundAddress()), int64_t(datagram.size()));
        // recv takes no length, so the buffer is sized to kRecvBufferBytes.
        Bytes got(QivSocket::kRecvBufferBytes);
        int64_t n = -1;
        // Polls for up to 5000 until recv returns a positive count, kept in n; only one datagram
        // is in flight at a time, so it is the one just sent.
        ASSERT_TRUE(waitFor([&] { return (n = receiver.recv(got.data(), nullptr, nullptr)) > 0; }, 5000));
        got.resize(size_t(n));
        EXPECT_EQ(got, datagram);
    }
}

TEST(PacketSockets, LargestDatagramsAt500) { sendAll(500); }
TEST(PacketSockets, LargestDatagramsAt1500) { sendAll(1500); }

// Only the sender's packet size is set; the receiver keeps its default.
TEST(PacketSockets, FullTransferCompleteAcknowledgementAt1500) {
    // 128 checksums and a cap: 529 bytes, the longest reply of its kind.
    QivSocket sender, receiver;
    sender.setMaxPacketSize(1500);
    ASSERT_TRUE(sender.bind(loopback()));
    ASSERT_TRUE(receiver.bind(loopback()));
    std::vector<uint32_t> digests(128, 0xDEADBEEF);
    AckFields f;
    f.bandwidthCap = 0;
    // 600 bytes leaves room above the expected 529.
    uint8_t buf[600];
    const size_t n = encodeTransferCompleteAck(buf, sizeof buf, f, true, digests.data(), digests.size());
    ASSERT_EQ(n, 529u);
    EXPECT_EQ(sender.send(buf, n, receiver.boundAddress()), 529);
    Bytes got(QivSocket::kRecvBufferBytes);
    int64_t r = -1;
    ASSERT_TRUE(waitFor([&] { return (r = receiver.recv(got.data(), nullptr, nullptr)) > 0; }, 5000));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + r), Bytes(buf, buf + n));
}


// An encrypting pair: client (sender side) and server (receive port).
struct SecurePair {
    // Filled by generatePersistentKeys in the constructor; serverPub is also the key the client
    // passes to send.
    std::string serverPriv, serverPub, clientPriv, clientPub;
    SecureSocket server, client;

    // The server binds first because the client's destination is restricted to the server's bound
    // address.
    SecurePair() {
        EXPECT_TRUE(SecureSocket::generatePersistentKeys(serverPriv, serverPub));
        EXPECT_TRUE(SecureSocket::generatePersistentKeys(clientPriv, clientPub));
        EXPECT_TRUE(server.bind(loopback()));
        EXPECT_TRUE(server.setEncryptedReceiver(serverPriv, serverPub, {}, MinCipherEncrypted));
        client.restrictDestination(server.boundAddress());
        EXPECT_TRUE(client.bind(loopback()));
        EXPECT_TRUE(client.setEncryptedSender(clientPriv, clientPub, MinCipherEncrypted));
    }

    // Drives the handshake: each round lets the client service its destination and then drains and
    // discards what each side received. It succeeds once the client no longer reports itself
    // disconnected as a sender, and returns false if 10000 passes without that.
    bool connect() {
        uint8_t buffer[1500];
        return waitFor(
            [&] {
                client.service(client.destinationAddress());
                server.pollRecv(5);
                while (server.recv(buffer) != -1) {
                }
                client.pollRecv(5);
                while (client.recv(buffer) != -1) {
                }
                return !client.isSenderDisconnected();
            },
            10000);
    }
};

// The next payload of a secure socket (handshake traffic yields 0).
Bytes receivePayload(SecureSocket& socket, NetAddress* from, SecureSocket::CipherData* cipher) {
    // Retries recv, polling 5 between tries; if the wait runs out, an empty vector is returned,
    // which fails the caller's comparison with the non-empty datagram.
    uint8_t buffer[1500];
    int64_t n = -1;
    std::string peerKey;
    waitFor(
        [&] {
            // from and cipher are filled here, and the caller uses them to address its reply.
            n = socket.recv(buffer, from, nullptr, &peerKey, cipher);
            if (n > 0) return true;
            socket.pollRecv(5);
            return false;
        },
        5000);
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes();
}

TEST(PacketSockets, LargestDatagramsEncryptedAt1200) {
    SecurePair pair;
    ASSERT_TRUE(pair.connect());
    // Checking the 1200-byte packet size and 18-byte overhead first ties the later
    // largestDatagrams(1200, 18) to what the connected client really has.
    ASSERT_EQ(pair.client.maxPacketSize(), 1200u);
    ASSERT_EQ(pair.client.sendOverhead(), 18u);
    NetAddress clientAddress;
    SecureSocket::CipherData cipher;
    for (const auto& [name, datagram] : largestDatagrams(1200, 18)) {
        SCOPED_TRACE(name);
        // Sender to receiver ...
        ASSERT_EQ(pair.client.send(datagram.data(), datagram.size(), pair.serverPub, MinCipherEncrypted),
                  int64_t(datagram.size() + 18));
        EXPECT_EQ(receivePayload(pair.server, &clientAddress, &cipher), datagram);
        // ... and back, with the cipher of the packet it answers.
        ASSERT_EQ(pair.server.send(datagram.data(), datagram.size(), clientAddress, cipher),
                  int64_t(datagram.size() + 18));
        NetAddress from;
        SecureSocket::CipherData back;
        // The reply travels back to the client and must also arrive byte for byte.
        EXPECT_EQ(receivePayload(pair.client, &from, &back), datagram);
    }
}

} // namespace
} // namespace kz
