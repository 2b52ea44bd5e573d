// Every datagram at its size limit through a real pair of plain sockets on
// 127.0.0.1: the socket accepts it and it arrives byte for byte.
#include "server/receiver/ackburst.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocket.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kz {
namespace {

using Bytes = std::vector<uint8_t>;
using tw::test::waitFor;

NetAddress loopback() { return NetAddress((127u << 24) | 1, 0, NetAddress::kHostOrder); }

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
    const size_t limit = packetLimit(p, o);
    std::vector<std::pair<std::string, Bytes>> out;
    uint8_t buf[1600];
    auto add = [&](const std::string& name, size_t n) {
        EXPECT_GT(n, 0u) << name;
        out.emplace_back(name, Bytes(buf, buf + n));
    };
    Bytes block(1500);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 31 + 7);

    // A file packet of one entry whose block size fills the limit exactly,
    // and one of 256-byte entries.
    const uint32_t fullBlock = uint32_t(limit - FilePacket_EntriesOffset - BlockEntry_HeaderSize);
    size_t n = encodeHeaderOnlyPacket(buf, sizeof buf, header(SendPacket_Files));
    add("file packet, one full entry",
        appendBlockEntry(buf, sizeof buf, limit, n, 0, block.data(), fullBlock));
    for (uint32_t b = 0;; ++b) {
        const size_t next = appendBlockEntry(buf, sizeof buf, limit, n, b, block.data(), 256);
        if (next == 0) break;
        n = next;
    }
    add("file packet, 256-byte entries", n);
    n = encodeManifestPacketStart(buf, sizeof buf, header(SendPacket_Manifest), 100000);
    for (uint32_t b = 0;; ++b) {
        const size_t next = appendBlockEntry(buf, sizeof buf, limit, n, b, block.data(), ManifestStream_BlockSize);
        if (next == 0) break;
        n = next;
    }
    add("manifest packet", n);
    const std::string text(3000, 'e');
    add("read error", encodeReadErrorPacket(buf, sizeof buf, limit, header(SendPacket_ReadError), 8, 1, text.data(),
                                            text.size()));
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
    const uint8_t uid[12] = {9, 9, 9};
    add("command response", encodeCommandResponse(buf, sizeof buf, uid, 7, SimpleCommand_Cancel,
                                                  std::string(100, 'd'), {std::string(128, 'k')}, &taken));
    add("receiver command",
        encodeReceiverCommand(buf, sizeof buf, uid, 7, SimpleCommand_Delete, std::string(231, 'i')));

    // An acknowledgement burst with a cap and a checkpoint confirmation:
    // its first datagram is the fullest.
    AckFields f;
    f.type = AckPacket_FileBlocks;
    f.bandwidthCap = 1e6f;
    f.confirmCheckpoint = true;
    uint8_t fixed[64];
    const size_t fixedLength = encodeAckFixedPart(fixed, sizeof fixed, f);
    LRUBlockRangeList ranges;
    BlockRangeList list;
    for (uint32_t i = 0; i < 400; ++i) list.addRange(3 * i, 3 * i + 1);
    ranges.mergeRangeList(list);
    Bytes first;
    sendAckBurst(ranges, fixed, fixedLength, limit - AckBurst_LimitMargin, [&](const uint8_t* d, size_t len) {
        if (first.empty()) first.assign(d, d + len);
        return true;
    });
    out.emplace_back("acknowledgement burst datagram", first);
    return out;
}

void sendAll(size_t p) {
    QivSocket sender, receiver;
    sender.setMaxPacketSize(uint32_t(p));
    receiver.setMaxPacketSize(uint32_t(p));
    ASSERT_TRUE(sender.bind(loopback()));
    ASSERT_TRUE(receiver.bind(loopback()));
    for (const auto& [name, datagram] : largestDatagrams(p, sender.sendOverhead())) {
        SCOPED_TRACE(name);
        EXPECT_LE(datagram.size(), p);
        if (name == "file packet, one full entry" || name == "read error" || name == "error reply") {
            EXPECT_EQ(datagram.size(), p);
        }
        ASSERT_EQ(sender.send(datagram.data(), datagram.size(), receiver.boundAddress()), int64_t(datagram.size()));
        Bytes got(QivSocket::kRecvBufferBytes);
        int64_t n = -1;
        ASSERT_TRUE(waitFor([&] { return (n = receiver.recv(got.data(), nullptr, nullptr)) > 0; }, 5000));
        got.resize(size_t(n));
        EXPECT_EQ(got, datagram);
    }
}

TEST(PacketSockets, LargestDatagramsAt500) { sendAll(500); }
TEST(PacketSockets, LargestDatagramsAt1500) { sendAll(1500); }

TEST(PacketSockets, FullTransferCompleteAcknowledgementAt1500) {
    // 128 checksums and a cap: 529 bytes, the longest reply of its kind.
    QivSocket sender, receiver;
    sender.setMaxPacketSize(1500);
    ASSERT_TRUE(sender.bind(loopback()));
    ASSERT_TRUE(receiver.bind(loopback()));
    std::vector<uint32_t> digests(128, 0xDEADBEEF);
    AckFields f;
    f.bandwidthCap = 0;
    uint8_t buf[600];
    const size_t n = encodeTransferCompleteAck(buf, sizeof buf, f, true, digests.data(), digests.size());
    ASSERT_EQ(n, 529u);
    EXPECT_EQ(sender.send(buf, n, receiver.boundAddress()), 529);
    Bytes got(QivSocket::kRecvBufferBytes);
    int64_t r = -1;
    ASSERT_TRUE(waitFor([&] { return (r = receiver.recv(got.data(), nullptr, nullptr)) > 0; }, 5000));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + r), Bytes(buf, buf + n));
}

} // namespace
} // namespace kz
