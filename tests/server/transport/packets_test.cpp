/*
 * Checks the protocol encoders and decoders in three ways: against golden bytes written from the
 * layouts, against a packet limit from packetLimit, and against malformed input. Sender packets
 * start with the 8-byte header built by header(), whose session 0x0102 and timestamp 0x11223344
 * appear little-endian as 02 01 and 44 33 22 11; receiver replies have fixed parts of their own.
 * Encoders that fill a packet report through taken how many items fit, so callers loop over the
 * rest; several return 0 when they can write nothing. Decoders return a DecodeStatus and fill a
 * struct. hex, concat and ascii build the bytes they are handed.
 */
#include "server/transport/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kz {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time and skips spaces between pairs; because i moves by two, spaces
// may only sit between pairs.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// No NUL is added, so the result stands for an unterminated string.
Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every byte of the default session and timestamp differs, so the byte order shows in the golden
// bytes.
SendHeader header(SendPacketType type, uint16_t session = 0x0102, uint32_t timestamp = 0x11223344) {
    SendHeader h;
    h.setVersion(ProtocolVersion_Current);
    h.setPacketType(type);
    h.setSessionId(session);
    h.setTimestamp(timestamp);
    return h;
}

// ---------------------------------------------------------------------------
// Golden bytes, sender to receiver (written from the layouts)

TEST(PacketGolden, SenderPackets) {
    uint8_t buf[1500];

    // Manifest packet with a checkpoint request: stream of 300 bytes, its
    // last block (1) holds 300 - 256 = 44 bytes.
    SendHeader h = header(SendPacket_Manifest);
    // The flag is carried in the second header byte together with the type: 08 here, where the
    // read-error, write-error and command packets below show 06, 07 and 04.
    h.setFlag(SendFlag_CheckpointRequest, true);
    // The manifest start is the 8-byte header plus the 32-bit stream size, with 300 written as 2C
    // 01 00 00.
    size_t n = encodeManifestPacketStart(buf, sizeof buf, h, 300);
    ASSERT_EQ(n, 12u);
    Bytes data(44, 0xAB);
    // Block 1 starts at byte 256 of the 300-byte stream, which leaves 44 bytes.
    EXPECT_EQ(blockEntryDataLength(1, 300, ManifestStream_BlockSize), 44u);
    // An entry is the 32-bit block number followed by the data, so 60 - 12 = 4 + 44; 1182 is the
    // limit the packet must stay within and n is the length so far.
    n = appendBlockEntry(buf, sizeof buf, 1182, n, 1, data.data(), 44);
    ASSERT_EQ(n, 12u + 4 + 44);
    EXPECT_EQ(Bytes(buf, buf + n),
              concat(hex("06 08 02 01 44 33 22 11  2C 01 00 00  01 00 00 00"), data));

    // Read error: code 8, file 0x0102030405060708, "bad" (L = 15).
    n = encodeReadErrorPacket(buf, sizeof buf, 1182, header(SendPacket_ReadError), 8, 0x0102030405060708ull,
                              "bad", 3);
    // After the header come L = 15 (code 4 + file index 8 + text 3), the code, the file index
    // little-endian and the text, with no NUL.
    EXPECT_EQ(Bytes(buf, buf + n),
              hex("06 06 02 01 44 33 22 11  0F 00 00 00  08 00 00 00  08 07 06 05 04 03 02 01  62 61 64"));

    // Write-error acknowledgement of files 1 and 0x100000000.
    const uint64_t idx[] = {1, 0x100000000ull};
    size_t taken = 0;
    // L = 16 for two 64-bit indexes; both fit, so taken is 2.
    n = encodeWriteErrorAckPacket(buf, sizeof buf, 1182, header(SendPacket_WriteErrorAck), idx, 2, &taken);
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(Bytes(buf, buf + n), hex("06 07 02 01 44 33 22 11  10 00 00 00  01 00 00 00 00 00 00 00"
                                       "  00 00 00 00 01 00 00 00"));

    // CLEANUP of token "tok" at destination "d1": 8 + 1 + 3 + 4 = 16 bytes,
    // session 0.
    n = encodeCommandPacket(buf, sizeof buf, header(SendPacket_Command, 0, 0xA0B0C0D0), SimpleCommand_Cleanup,
                            "d1", {"tok"}, &taken);
    // The command byte 01 comes first, then the destination and the key, each NUL-terminated.
    EXPECT_EQ(Bytes(buf, buf + n), hex("06 04 00 00 D0 C0 B0 A0  01  64 31 00  74 6F 6B 00"));

    // Ping and the other header-only packets.
    n = encodeHeaderOnlyPacket(buf, sizeof buf, header(SendPacket_Command, 0, 5));
    // A command packet with no body, the header alone, is what the decoder reads as a ping.
    EXPECT_EQ(Bytes(buf, buf + n), hex("06 04 00 00 05 00 00 00"));
}

// ---------------------------------------------------------------------------
// Golden bytes, receiver to sender

TEST(PacketGolden, Replies) {
    uint8_t buf[1500];

    // File acknowledgement, all options: 500 us delay -> 1 ms; 0x200000
    // bytes -> scale 1, mantissa 0x20000; cap 1000.0f; checkpoint
    // 0xCAFEBABE; one range 5-9.
    AckFields f;
    f.version = 6;
    f.type = AckPacket_FileBlocks;
    f.sessionId = 0x0102;
    f.echoedTimestamp = 0x11223344;
    f.elapsedMicros = 500;
    f.recvByteCount = 0x200000;
    f.resourcesAvailable = true;
    f.bandwidthCap = 1000.0f;
    f.confirmCheckpoint = true;
    f.checkpointId = 0xCAFEBABE;
    size_t n = encodeAckFixedPart(buf, sizeof buf, f);
    // A range is its first and last block, written as two 32-bit values.
    n = appendAckRange(buf, sizeof buf, n, 5, 9);
    // Bytes 8-11 carry the delay and the byte count as described above; the cap's float bits
    // follow little-endian (1000.0f = 0x447A0000), then the checkpoint and the range.
    EXPECT_EQ(Bytes(buf, buf + n), hex("06 DA 02 01 44 33 22 11 01 00 00 10  00 00 7A 44  BE BA FE CA"
                                       "  05 00 00 00 09 00 00 00"));

    // Manifest acknowledgement of version 5: no cap even with one set;
    // resources always available; the instance id.
    AckFields m;
    m.version = 5;
    m.type = AckPacket_ManifestBlocks;
    m.sessionId = 7;
    m.echoedTimestamp = 1;
    m.bandwidthCap = 0;
    m.resourcesAvailable = false;
    m.instanceId = 0x8877665544332211ull;
    // Version 5 writes no cap even though bandwidthCap is 0, which version 6 would count as a cap;
    // the type byte still shows 81 with resources unset, and the instance id follows the 12-byte
    // fixed part.
    n = encodeAckFixedPart(buf, sizeof buf, m);
    EXPECT_EQ(Bytes(buf, buf + n), hex("05 81 07 00 01 00 00 00 00 00 00 00  11 22 33 44 55 66 77 88"));

    // Transfer-complete with two checksums.
    AckFields t;
    t.sessionId = 3;
    const uint32_t digests[] = {0x01020304, 0xAABBCCDD};
    // After the 12-byte fixed part come a 00 byte for the checksums and each digest as 32 bits
    // little-endian; t keeps version 6 by default, as the first byte shows.
    n = encodeTransferCompleteAck(buf, sizeof buf, t, true, digests, 2);
    EXPECT_EQ(Bytes(buf, buf + n),
              hex("06 83 03 00 00 00 00 00 00 00 00 00  00  04 03 02 01  DD CC BB AA"));

    // Working reply, 70,000 of 140,000 -> 32767 / 65535.
    n = encodeWorkingReply(buf, sizeof buf, 6, 0x0102, 3, 70000, 140000);
    EXPECT_EQ(Bytes(buf, buf + n), hex("06 85 02 01 03 00 FF 7F FF FF"));

    // Error reply: destination I/O error for file 2 only, text "abc".
    n = encodeErrorReply(buf, sizeof buf, 1182, 6, 0x0102, AckError_DestinationIO, AckErrorFlag_FileWriteError,
                         "abc", 3, 2, 0x8877665544332211ull);
    EXPECT_EQ(Bytes(buf, buf + n), hex("06 80 02 01 09 02 03 00  02 00 00 00 00 00 00 00"
                                       "  11 22 33 44 55 66 77 88  61 62 63"));

    // Read-error acknowledgement of file 4.
    const uint64_t idx[] = {4};
    size_t taken = 0;
    // The same 24-byte form with an all-ones file index, flag 04 and length 8, for one 64-bit
    // index placed after the instance id.
    n = encodeReadErrorAck(buf, sizeof buf, 1182, 6, 0x0102, 0x8877665544332211ull, idx, 1, &taken);
    EXPECT_EQ(Bytes(buf, buf + n), hex("06 80 02 01 02 04 08 00  FF FF FF FF FF FF FF FF"
                                       "  11 22 33 44 55 66 77 88  04 00 00 00 00 00 00 00"));

    const uint8_t uid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Every command response starts with type 84, two zero bytes, the 12-byte uid and the 8-byte
    // instance id: 24 bytes.
    const Bytes head = hex("06 84 00 00  01 02 03 04 05 06 07 08 09 0A 0B 0C  11 22 33 44 55 66 77 88");

    // Acknowledgement of the sender's CANCEL of "id" at "d1".
    n = encodeCommandResponse(buf, sizeof buf, uid, 0x8877665544332211ull, SimpleCommand_Cancel, "d1", {"id"},
                              &taken);
    // Command 03, then the destination and each key, each NUL-terminated.
    EXPECT_EQ(Bytes(buf, buf + n), concat(head, hex("03  64 31 00  69 64 00")));
    // Ping reply: 25 bytes.
    n = encodeCommandResponse(buf, sizeof buf, uid, 0x8877665544332211ull, SimpleCommand_Ping, "", {}, &taken);
    EXPECT_EQ(Bytes(buf, buf + n), concat(head, hex("00")));
    // The receiver asks to suspend transfer "xyz": 25 + 3 bytes, no NUL.
    n = encodeReceiverCommand(buf, sizeof buf, uid, 0x8877665544332211ull, SimpleCommand_Suspend, "xyz");
    // The receiver's own command carries its id bare after the command byte.
    EXPECT_EQ(Bytes(buf, buf + n), concat(head, hex("02 78 79 7A")));
}

// ---------------------------------------------------------------------------
// Sizes at the socket's limit

// Entries appended while the next whole one fits, as the sender fills a
// packet.
size_t fillPacket(uint8_t* buf, size_t limit, size_t start, uint32_t blockSize, uint32_t* entries) {
    std::vector<uint8_t> block(blockSize, 0x5A);
    size_t length = start;
    *entries = 0;
    for (uint32_t b = 0;; ++b) {
        // The buffer is 1500 bytes but limit decides: appendBlockEntry returns 0 when the next
        // whole entry would pass the limit, which ends the loop with the last length.
        const size_t next = appendBlockEntry(buf, 1500, limit, length, b, block.data(), blockSize);
        if (next == 0) return length;
        length = next;
        ++*entries;
    }
}

TEST(PacketLimits, BlockPacketsFillToTheLimit) {
    // Each case gives a datagram size and overhead for packetLimit, then the number of entries
    // that fit and the packet's length. For 1200/18 the limit is 1182, and 8 + 4 × (4 + 256) =
    // 1048, while a fifth entry would make 1308. The manifest start adds 4, giving 1052. A
    // 1488-byte block fills 1500 exactly, while 1489 fits none and leaves only the 8-byte header.
    struct Case {
        size_t p, o;
        bool manifest;
        uint32_t blockSize, entries;
        size_t bytes;
    } cases[] = {
        {1200, 18, false, 256, 4, 1048}, {1200, 18, false, 1024, 1, 1036}, {1200, 18, true, 256, 4, 1052},
        {1500, 0, false, 256, 5, 1308},  {500, 0, false, 256, 1, 268},      {500, 18, true, 256, 1, 272},
        {1500, 0, false, 1488, 1, 1500}, {1500, 0, false, 1489, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p << "/" << c.o << " block " << c.blockSize);
        uint8_t buf[1500];
        const size_t limit = packetLimit(c.p, c.o);
        // Manifest packets start with 12 bytes (the header plus stream size 1), file packets with
        // the 8-byte header.
        size_t start = c.manifest ? encodeManifestPacketStart(buf, sizeof buf, header(SendPacket_Manifest), 1)
                                  : encodeHeaderOnlyPacket(buf, sizeof buf, header(SendPacket_Files));
        uint32_t entries = 0;
        EXPECT_EQ(fillPacket(buf, limit, start, c.blockSize, &entries), c.bytes);
        EXPECT_EQ(entries, c.entries);
        // The count computed without encoding must match the count the filling reached.
        EXPECT_EQ(blockEntriesPerPacket(limit, start, c.blockSize), c.entries);
    }
}

TEST(PacketLimits, WriteErrorAcknowledgementsSplitAtTheLimit) {
    std::vector<uint64_t> indexes(300);
    for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
    uint8_t buf[1500];
    std::vector<size_t> perPacket;
    for (size_t done = 0; done < indexes.size();) {
        size_t taken = 0;
        // Each packet holds the header and L, 12 bytes, then as many 8-byte indexes as stay within
        // 1182: (1182 - 12) / 8 = 146, so 300 indexes go out as 146, 146 and 8.
        const size_t n = encodeWriteErrorAckPacket(buf, sizeof buf, packetLimit(1200, 18),
                                                   header(SendPacket_WriteErrorAck), indexes.data() + done,
                                                   indexes.size() - done, &taken);
        ASSERT_GT(n, 0u);
        EXPECT_LE(n, 1182u);
        std::vector<uint64_t> decoded;
        uint32_t l = 0;
        // Decoding each packet gives back exactly the slice it took.
        ASSERT_EQ(decodeWriteErrorAckPacket(buf, n, &l, &decoded), Decode_Ok);
        EXPECT_EQ(decoded, std::vector<uint64_t>(indexes.begin() + done, indexes.begin() + done + taken));
        perPacket.push_back(taken);
        done += taken;
    }
    EXPECT_EQ(perPacket, (std::vector<size_t>{146, 146, 8}));
    // (1500 - 12) / 8 = 186 indexes fit a 1500-byte limit.
    EXPECT_EQ(writeErrorAckIndexesPerPacket(1500), 186u);
}

TEST(PacketLimits, TextsAreCutToTheLimit) {
    const std::string text(2000, 'x');
    uint8_t buf[1500];
    struct Case {
        size_t p, o, readErrorBytes, errorReplyBytes, readErrorAckIndexes;
    } cases[] = {{1200, 18, 1182, 1182, 144}, {1500, 0, 1500, 1500, 184}, {500, 0, 500, 500, 59}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p);
        const size_t limit = packetLimit(c.p, c.o);
        // The 2000-byte text is cut so the packet ends at the limit; 24 bytes are header, L, code
        // and file index, and the rest is text.
        size_t n = encodeReadErrorPacket(buf, sizeof buf, limit, header(SendPacket_ReadError), 8, 0, text.data(),
                                         text.size());
        EXPECT_EQ(n, c.readErrorBytes);
        ReadErrorPacket rp;
        ASSERT_EQ(decodeReadErrorPacket(buf, n, &rp), Decode_Ok);
        EXPECT_EQ(rp.messageLength, n - 24);
        EXPECT_EQ(rp.lengthField, n - 12); // L counts only what was sent

        // Error replies also have 24 fixed bytes, so their text is cut to limit - 24.
        n = encodeErrorReply(buf, sizeof buf, limit, 6, 1, AckError_Internal, 0, text.data(), text.size(),
                             AckFileIndex_WholeTransfer, 9);
        EXPECT_EQ(n, c.errorReplyBytes);
        ErrorReply er;
        ASSERT_EQ(decodeErrorReply(buf, n, &er), Decode_Ok);
        EXPECT_EQ(er.textLength, n - 24);

        // (limit - 24) / 8 rounded down: 144 for 1182, 184 for 1500, 59 for 500.
        EXPECT_EQ(readErrorAckIndexesPerDatagram(limit), c.readErrorAckIndexes);
    }
    // A 300-byte text carries L = 300 and is 324 bytes.
    EXPECT_EQ(encodeErrorReply(buf, sizeof buf, 1182, 6, 1, 2, 0, text.data(), 300, 0, 0), 324u);
}

TEST(PacketLimits, ReadErrorAcknowledgementsSplit) {
    std::vector<uint64_t> indexes(368);
    for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = 1000 + i;
    // At 1500, 184 indexes fill 24 + 1472 = 1496 bytes, and a 185th goes alone in a 32-byte
    // datagram; at 1182, 144 fill 1176, and 300 leave 12, giving 24 + 96 = 120.
    struct Case {
        size_t count, limit;
        std::vector<size_t> datagramBytes;
    } cases[] = {{368, 1500, {1496, 1496}}, {185, 1500, {1496, 32}}, {300, 1182, {1176, 1176, 120}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        uint8_t buf[1500];
        std::vector<size_t> sizes;
        std::vector<uint64_t> all;
        for (size_t done = 0; done < c.count;) {
            size_t taken = 0;
            const size_t n =
                encodeReadErrorAck(buf, sizeof buf, c.limit, 6, 1, 2, indexes.data() + done, c.count - done, &taken);
            ASSERT_GT(taken, 0u);
            sizes.push_back(n);
            ErrorReply er;
            ASSERT_EQ(decodeErrorReply(buf, n, &er), Decode_Ok);
            all.insert(all.end(), er.indexes.begin(), er.indexes.end());
            done += taken;
        }
        EXPECT_EQ(sizes, c.datagramBytes);
        EXPECT_EQ(all, std::vector<uint64_t>(indexes.begin(), indexes.begin() + c.count));
    }
    size_t taken = 7;
    uint8_t buf[64];
    // With no indexes nothing is written, and taken is reset from 7 to 0.
    EXPECT_EQ(encodeReadErrorAck(buf, sizeof buf, 1500, 6, 1, 2, indexes.data(), 0, &taken), 0u);
    EXPECT_EQ(taken, 0u);
}

// ---------------------------------------------------------------------------
// Command packets and command responses stay within 255 bytes

TEST(CommandPackets, NeverPast255Bytes) {
    uint8_t buf[300];
    // Filled with 0xEE so that any byte written past the packet shows.
    std::memset(buf, 0xEE, sizeof buf);
    size_t taken = 0;
    // 8 + 1 + (100 + 1) + (145 + 1) = 256: the first key does not fit.
    EXPECT_EQ(encodeCommandPacket(buf, sizeof buf, header(SendPacket_Command, 0), SimpleCommand_Cancel,
                                  std::string(100, 'd'), {std::string(145, 'k')}, &taken),
              0u);
    EXPECT_EQ(taken, 0u);
    // One byte less: exactly 255 bytes, nothing written past them.
    size_t n = encodeCommandPacket(buf, sizeof buf, header(SendPacket_Command, 0), SimpleCommand_Cancel,
                                   std::string(100, 'd'), {std::string(144, 'k'), "x"}, &taken);
    EXPECT_EQ(n, 255u);
    EXPECT_EQ(taken, 1u); // "x" stays pending
    for (size_t i = 255; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << i;
    CommandPacket cp;
    ASSERT_EQ(decodeCommandPacket(buf, n, &cp), Decode_Ok);
    EXPECT_EQ(cp.command, SimpleCommand_Cancel);
    EXPECT_EQ(cp.destinationId, std::string(100, 'd'));
    EXPECT_EQ(cp.keys, std::vector<std::string>{std::string(144, 'k')});

    // Several keys: appended while they fit, in order.
    std::vector<std::string> keys(40, "0123456789");
    // Each key takes 11 bytes with its NUL and "dest" takes 5, after 9 bytes of header and
    // command: (255 - 14) / 11 = 21 keys, 245 bytes.
    n = encodeCommandPacket(buf, sizeof buf, header(SendPacket_Command, 0), SimpleCommand_Delete, "dest", keys,
                            &taken);
    EXPECT_EQ(taken, (255u - 9 - 5) / 11);
    EXPECT_EQ(n, 9 + 5 + 11 * taken);
    // An id that would exceed the buffer on its own is refused.
    EXPECT_EQ(encodeCommandPacket(buf, sizeof buf, header(SendPacket_Command, 0), SimpleCommand_Delete,
                                  std::string(300, 'd'), {"k"}, &taken),
              0u);
}

TEST(CommandPackets, ResponsesAndReceiverCommandsStayWithinTheBuffer) {
    const uint8_t uid[12] = {};
    uint8_t buf[300];
    std::memset(buf, 0xEE, sizeof buf);
    size_t taken = 0;
    // The 24-byte head, the command byte, the 101-byte destination and the 129-byte key make 255;
    // "x" would pass that and is left.
    size_t n = encodeCommandResponse(buf, sizeof buf, uid, 1, SimpleCommand_Cancel, std::string(100, 'd'),
                                     {std::string(128, 'k'), "x"}, &taken);
    EXPECT_EQ(n, 255u);
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(buf[255], 0xEE);
    // No key fits: a bare reply naming PING.
    n = encodeCommandResponse(buf, sizeof buf, uid, 1, SimpleCommand_Cancel, std::string(100, 'd'),
                              {std::string(200, 'k')}, &taken);
    // 24 + 1 + 101 + 201 = 327 is past 255, which leaves the 25-byte bare form.
    EXPECT_EQ(n, 25u);
    EXPECT_EQ(buf[24], SimpleCommand_Ping);
    EXPECT_EQ(taken, 0u);

    // Receiver-started commands: 231 bytes of id fill 256; 232 are refused.
    EXPECT_EQ(encodeReceiverCommand(buf, sizeof buf, uid, 1, SimpleCommand_Delete, std::string(231, 'i')), 256u);
    EXPECT_EQ(encodeReceiverCommand(buf, sizeof buf, uid, 1, SimpleCommand_Delete, std::string(232, 'i')), 0u);
    // An empty id is refused as well.
    EXPECT_EQ(encodeReceiverCommand(buf, sizeof buf, uid, 1, SimpleCommand_Delete, ""), 0u);
}

// ---------------------------------------------------------------------------
// Reply fields

TEST(ReplyFields, DelayRounding) {
    struct {
        uint64_t micros;
        uint32_t ms;
    } cases[] = {{0, 0},       {399, 0},       {499, 0},       {500, 1},
                 {1499, 1},    {2045499, 2045}, {2045500, 2047}, {~uint64_t(0), 2047}};
    // Microseconds round to the nearest millisecond, half up: 499 gives 0 and 500 gives 1. A value
    // that rounds to more than 2045 gives 2047, as the largest input does.
    for (const auto& c : cases) EXPECT_EQ(ackDelayMs(c.micros), c.ms) << c.micros;
}

TEST(ReplyFields, WorkingProgress) {
    struct {
        uint64_t n, d;
        uint16_t wn, wd;
    } cases[] = {{70000, 140000, 32767, 65535}, {10, 100, 10, 100}, {5, 0, 0, 0},
                 {65534, 65534, 65534, 65534},  {0, 65535, 0, 65535}, {140000, 140000, 65535, 65535}};
    for (const auto& c : cases) {
        uint16_t n, d;
        // Pairs within 16 bits pass unchanged, and a zero denominator gives 0/0. Otherwise the
        // denominator becomes 65535 and the numerator scales down: 70,000 of 140,000 gives 32767,
        // and a whole 140,000 gives 65535.
        workingProgress(c.n, c.d, &n, &d);
        EXPECT_EQ(n, c.wn) << c.n << "/" << c.d;
        EXPECT_EQ(d, c.wd) << c.n << "/" << c.d;
    }
}

TEST(ReplyFields, FixedPartSizes) {
    struct Case {
        uint8_t version;
        AckPacketType type;
        float cap;
        bool confirm;
        size_t bytes;
    } cases[] = {
        {6, AckPacket_FileBlocks, -1, false, 12},       {6, AckPacket_FileBlocks, 0, false, 16},
        {6, AckPacket_FileBlocks, -1, true, 16},        {6, AckPacket_FileBlocks, 5e6f, true, 20},
        {5, AckPacket_FileBlocks, 5e6f, true, 16},      {6, AckPacket_ManifestBlocks, 0, false, 24},
        {5, AckPacket_ManifestBlocks, 0, false, 20},    {6, AckPacket_ManifestBlocks, -1, true, 20},
        {6, AckPacket_TransferComplete, 1, true, 16},
    };
    // The fixed part is 12 bytes. A cap adds 4 only from version 6 and only when it is not
    // negative, so -1 means none and 0 is a cap. A confirmed checkpoint adds 4 to file
    // acknowledgements but not to manifest or transfer-complete ones. Manifest acknowledgements
    // add the 8-byte instance id.
    for (const Case& c : cases) {
        AckFields f;
        f.version = c.version;
        f.type = c.type;
        f.bandwidthCap = c.cap;
        f.confirmCheckpoint = c.confirm;
        uint8_t buf[64];
        const size_t n = encodeAckFixedPart(buf, sizeof buf, f);
        EXPECT_EQ(n, c.bytes) << int(c.version) << " type " << c.type << " cap " << c.cap;
        if (c.type != AckPacket_TransferComplete) {
            BlockAck ack;
            ASSERT_EQ(decodeBlockAck(buf, n, &ack), Decode_Ok);
            EXPECT_EQ(ack.rangeCount, 0u);
            // The decoder sees a cap exactly where the encoder wrote one.
            EXPECT_EQ(ack.hasCap, c.version > 5 && c.cap >= 0);
            if (ack.hasCap) {
                EXPECT_EQ(ack.bandwidthCap, c.cap);
            }
        }
    }
    AckFields f;
    f.type = AckPacket_FileBlocks;
    f.resourcesAvailable = false;
    uint8_t buf[64];
    encodeAckFixedPart(buf, sizeof buf, f);
    // File acknowledgements clear the resources flag when asked; the manifest case in Replies
    // shows it set regardless.
    EXPECT_EQ(buf[1] & AckFlag_ResourcesAvailable, 0);
    f.type = AckPacket_Working;
    // Working replies are refused here; they have their own encoder.
    EXPECT_EQ(encodeAckFixedPart(buf, sizeof buf, f), 0u);
}

TEST(ReplyFields, TransferCompleteChecksums) {
    // 1000 blocks: 128 groups of 8; without cap 12 + 1 + 512 = 525 bytes.
    ASSERT_EQ(ackTransferCompleteChecksumCount(1000), 128u);
    std::vector<uint32_t> digests(128);
    for (size_t i = 0; i < digests.size(); ++i) digests[i] = uint32_t(i * 0x01010101u);
    uint8_t buf[600];
    AckFields f;
    size_t n = encodeTransferCompleteAck(buf, sizeof buf, f, true, digests.data(), digests.size());
    EXPECT_EQ(n, 525u);
    TransferCompleteAck ack;
    ASSERT_EQ(decodeTransferCompleteAck(buf, n, &ack), Decode_Ok);
    EXPECT_TRUE(ack.hasChecksums);
    EXPECT_EQ(ack.digests, digests);
    // With a cap, the most: 529.
    f.bandwidthCap = 1;
    EXPECT_EQ(encodeTransferCompleteAck(buf, sizeof buf, f, true, digests.data(), digests.size()), 529u);
    // Without checksums 12 or 16; more than 128 digests refused.
    EXPECT_EQ(encodeTransferCompleteAck(buf, sizeof buf, f, false, nullptr, 0), 16u);
    std::vector<uint32_t> tooMany(129);
    EXPECT_EQ(encodeTransferCompleteAck(buf, sizeof buf, f, true, tooMany.data(), tooMany.size()), 0u);
}

// ---------------------------------------------------------------------------
// Decoding what senders send

TEST(PacketDecode, BlockEntriesAgainstTheStream) {
    // Stream of 600 bytes in 256-byte blocks: blocks 0, 1 full, 2 of 88.
    uint8_t buf[1500];
    std::vector<uint8_t> full(256, 1), tail(88, 2);
    size_t n = encodeHeaderOnlyPacket(buf, sizeof buf, header(SendPacket_Files));
    // Block 2 goes first: entries need not be in order, and the reader returns them as written.
    n = appendBlockEntry(buf, sizeof buf, 1500, n, 2, tail.data(), 88);
    n = appendBlockEntry(buf, sizeof buf, 1500, n, 0, full.data(), 256);
    // The reader takes each entry's length from its block number, stream size 600 and block size
    // 256, so block 2 carries 600 - 512 = 88 bytes.
    BlockEntryReader reader(buf, n, FilePacket_EntriesOffset, 600, 256);
    uint32_t block = 0, length = 0;
    const uint8_t* data = nullptr;
    ASSERT_EQ(reader.next(&block, &data, &length), BlockEntryReader::Entry);
    EXPECT_EQ(block, 2u);
    EXPECT_EQ(Bytes(data, data + length), tail);
    ASSERT_EQ(reader.next(&block, &data, &length), BlockEntryReader::Entry);
    EXPECT_EQ(block, 0u);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(reader.next(&block, &data, &length), BlockEntryReader::End);

    // A stream that is an exact multiple ends with a full entry; size 1 has
    // one entry of one byte; an empty file packet is valid.
    EXPECT_EQ(blockEntryDataLength(1, 512, 256), 256u);
    // Block 2 of a 512-byte stream starts at the end and so carries nothing.
    EXPECT_EQ(blockEntryDataLength(2, 512, 256), 0u);
    EXPECT_EQ(blockEntryDataLength(0, 1, 256), 1u);
    // Block 0xFFFFFFFF starts at (2^32 - 1)^2 = 2^64 - 2^33 + 1, which leaves 2^33 - 2 bytes of
    // the 2^64 - 1 byte stream; that is more than one block, so the full 0xFFFFFFFF comes back.
    EXPECT_EQ(blockEntryDataLength(0xFFFFFFFF, ~uint64_t(0), 0xFFFFFFFF), 0xFFFFFFFFu);
    // Just the 8-byte header: no entries, so End comes at once.
    BlockEntryReader empty(buf, 8, FilePacket_EntriesOffset, 600, 256);
    EXPECT_EQ(empty.next(&block, &data, &length), BlockEntryReader::End);
}

TEST(PacketDecode, MalformedBlockEntries) {
    // Stream of 600 bytes, 256-byte blocks.
    struct Case {
        const char* name;
        Bytes body;
        BlockEntryReader::Status status;
        uint32_t badBlock, needed, available;
    } cases[] = {
        {"one byte for a block number", hex("00"), BlockEntryReader::BadFormat, 0, 0, 0},
        {"three bytes", hex("00 00 00"), BlockEntryReader::BadFormat, 0, 0, 0},
        {"block past the end", hex("03 00 00 00"), BlockEntryReader::InvalidBlock, 3, 0, 0},
        {"huge block", hex("FF FF FF FF"), BlockEntryReader::InvalidBlock, 0xFFFFFFFF, 0, 0},
        {"tail block one byte short", concat(hex("02 00 00 00"), Bytes(87, 0)), BlockEntryReader::ShortEntry, 0,
         88, 87},
        {"full block with no data", hex("00 00 00 00"), BlockEntryReader::ShortEntry, 0, 256, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A header with type byte 01 goes before each body; blocks 0 to 2 exist in a 600-byte
        // stream.
        Bytes packet = concat(hex("06 01 00 00 00 00 00 00"), c.body);
        BlockEntryReader reader(packet.data(), packet.size(), FilePacket_EntriesOffset, 600, 256);
        uint32_t block, length;
        const uint8_t* data;
        EXPECT_EQ(reader.next(&block, &data, &length), c.status);
        // badBlock reports the block number that failed; needed and available report the bytes the
        // entry wanted and the bytes it had.
        if (c.status == BlockEntryReader::InvalidBlock) {
            EXPECT_EQ(reader.badBlock(), c.badBlock);
        }
        if (c.status == BlockEntryReader::ShortEntry) {
            EXPECT_EQ(reader.needed(), c.needed);
            EXPECT_EQ(reader.available(), c.available);
        }
    }
}

TEST(PacketDecode, MalformedManifestAndErrorPackets) {
    uint32_t size = 0;
    for (size_t len = 0; len < 12; ++len) {
        Bytes p(len, 0);
        // Under 12 bytes the size field is missing.
        EXPECT_EQ(decodeManifestPacketSize(p.data(), p.size(), &size), Decode_TooShort) << len;
    }
    Bytes m = hex("06 00 01 00 00 00 00 00  00 00 00 00");
    // A stream size of 0 is refused.
    EXPECT_EQ(decodeManifestPacketSize(m.data(), m.size(), &size), Decode_BadValue);
    EXPECT_EQ(size, 0u);
    m[8] = 1;
    EXPECT_EQ(decodeManifestPacketSize(m.data(), m.size(), &size), Decode_Ok);

    // Read errors: the body must be exactly L + 4 bytes with L >= 12.
    const Bytes head = hex("06 06 01 00 00 00 00 00");
    // Builds a read-error packet: the header, L little-endian, then bodyAfterL filler bytes.
    auto readError = [&](uint32_t l, size_t bodyAfterL) {
        Bytes p = head;
        p.push_back(uint8_t(l));
        p.push_back(uint8_t(l >> 8));
        p.push_back(uint8_t(l >> 16));
        p.push_back(uint8_t(l >> 24));
        p.resize(p.size() + bodyAfterL, 'm');
        return p;
    };
    ReadErrorPacket rp;
    for (size_t len = 0; len < 12; ++len) {
        Bytes p(len, 6);
        EXPECT_EQ(decodeReadErrorPacket(p.data(), p.size(), &rp), Decode_TooShort) << len;
    }
    // An L below 12 cannot hold the code and the file index, so it is refused even when the body
    // matches it.
    for (uint32_t l = 0; l < 12; ++l) {
        Bytes p = readError(l, l);
        EXPECT_EQ(decodeReadErrorPacket(p.data(), p.size(), &rp), Decode_LengthMismatch) << l;
    }
    for (size_t body : {13, 15}) { // L off by one either way
        Bytes p = readError(14, body);
        EXPECT_EQ(decodeReadErrorPacket(p.data(), p.size(), &rp), Decode_LengthMismatch) << body;
        // The L read from the packet is reported even when the length does not match.
        EXPECT_EQ(rp.lengthField, 14u);
    }
    // An L near 2^32 with 12 bytes after it is a mismatch too.
    Bytes p = readError(0xFFFFFFFF, 12);
    EXPECT_EQ(decodeReadErrorPacket(p.data(), p.size(), &rp), Decode_LengthMismatch);
    // L = 12 holds the code and file index only: an empty message.
    p = readError(12, 12);
    EXPECT_EQ(decodeReadErrorPacket(p.data(), p.size(), &rp), Decode_Ok);
    EXPECT_EQ(rp.messageLength, 0u);
    p = readError(14, 14);
    ASSERT_EQ(decodeReadErrorPacket(p.data(), p.size(), &rp), Decode_Ok);
    // L = 14 leaves 2 bytes of message after the code and file index.
    EXPECT_EQ(rp.messageLength, 2u);

    // Write-error acknowledgements: exactly L + 4, whole indexes.
    std::vector<uint64_t> indexes;
    uint32_t l = 0;
    // L must equal the bytes after it and be a multiple of 8: 0 and 8 pass, 7 and 12 fail, and so
    // do bodies one byte off.
    struct {
        uint32_t l;
        size_t body;
        DecodeStatus status;
    } wcases[] = {{0, 0, Decode_Ok},  {8, 8, Decode_Ok},    {8, 7, Decode_LengthMismatch},
                  {8, 9, Decode_LengthMismatch}, {7, 7, Decode_LengthMismatch}, {12, 12, Decode_LengthMismatch}};
    for (const auto& c : wcases) {
        Bytes w = readError(c.l, c.body);
        // Byte 1 set to 07 makes the packet a write-error acknowledgement, reusing the same layout
        // of header, L and body.
        w[1] = 7;
        EXPECT_EQ(decodeWriteErrorAckPacket(w.data(), w.size(), &l, &indexes), c.status) << c.l << "/" << c.body;
    }
    for (size_t len = 0; len < 12; ++len) {
        Bytes w(len, 0);
        EXPECT_EQ(decodeWriteErrorAckPacket(w.data(), w.size(), &l, &indexes), Decode_TooShort);
    }
}

TEST(PacketDecode, CommandBodies) {
    // After the 8-byte header an empty body is a ping; otherwise comes the command byte, then
    // NUL-terminated strings. An unterminated id leaves the destination empty, an unterminated key
    // is dropped, and 04 00 00 has an empty destination and one empty key.
    struct Case {
        const char* name;
        Bytes body;
        bool ping;
        std::string dest;
        std::vector<std::string> keys;
    } cases[] = {
        {"empty body is a ping", {}, true, "", {}},
        {"command byte alone", hex("03"), false, "", {}},
        {"unterminated id", concat(hex("03"), ascii("abc")), false, "", {}},
        {"unterminated key ignored", concat(hex("03"), ascii(std::string("d\0k1\0k2", 7))), false, "d", {"k1"}},
        {"empty strings", hex("04 00 00"), false, "", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = concat(hex("06 04 00 00 00 00 00 00"), c.body);
        CommandPacket cp;
        ASSERT_EQ(decodeCommandPacket(p.data(), p.size(), &cp), Decode_Ok);
        EXPECT_EQ(cp.ping, c.ping);
        EXPECT_EQ(cp.destinationId, c.dest);
        EXPECT_EQ(cp.keys, c.keys);
    }
    CommandPacket cp;
    // Fewer than 8 bytes lack a whole header.
    for (size_t len = 0; len < 8; ++len) {
        Bytes p(len, 0);
        EXPECT_EQ(decodeCommandPacket(p.data(), p.size(), &cp), Decode_TooShort);
    }
}

// ---------------------------------------------------------------------------
// Decoding what receivers send

TEST(ReplyDecode, MalformedReplies) {
    // Block acknowledgements: fixed part, then whole 8-byte ranges only.
    struct Case {
        const char* name;
        Bytes bytes;
        DecodeStatus status;
    } cases[] = {
        {"empty", {}, Decode_TooShort},
        {"header short", hex("06 82 00 00 00 00 00 00 00 00 00"), Decode_TooShort},
        {"file ack alone", hex("06 82 00 00 00 00 00 00 00 00 00 00"), Decode_Ok},
        {"odd tail 1", hex("06 82 00 00 00 00 00 00 00 00 00 00 01"), Decode_LengthMismatch},
        {"odd tail 7", hex("06 82 00 00 00 00 00 00 00 00 00 00 01 00 00 00 02 00 00"), Decode_LengthMismatch},
        {"range plus 4", hex("06 82 00 00 00 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00"),
         Decode_LengthMismatch},
        {"cap missing", hex("06 C2 00 00 00 00 00 00 00 00 00 00 00 00"), Decode_TooShort},
        {"checkpoint missing", hex("06 8A 00 00 00 00 00 00 00 00 00 00 01 02 03"), Decode_TooShort},
        {"instance id short", hex("06 81 00 00 00 00 00 00 00 00 00 00 01 02 03 04 05 06 07"), Decode_TooShort},
        {"not a block ack", hex("06 83 00 00 00 00 00 00 00 00 00 00"), Decode_BadValue},
    };
    // A block acknowledgement is its 12-byte fixed part, then the optional fields its type byte
    // calls for, then whole 8-byte ranges. C2, 8A and 81 each call for an optional field that is
    // cut short here, and 83 is a transfer-complete type.
    for (const Case& c : cases) {
        BlockAck ack;
        EXPECT_EQ(decodeBlockAck(c.bytes.data(), c.bytes.size(), &ack), c.status) << c.name;
    }
    // Type 8A carries the 4-byte checkpoint 4, then one range from 1 to 2.
    Bytes ok = hex("06 8A 00 00 00 00 00 00 00 00 00 00  04 00 00 00  01 00 00 00 02 00 00 00");
    BlockAck ack;
    ASSERT_EQ(decodeBlockAck(ok.data(), ok.size(), &ack), Decode_Ok);
    EXPECT_TRUE(ack.hasCheckpoint);
    EXPECT_EQ(ack.checkpointId, 4u);
    ASSERT_EQ(ack.rangeCount, 1u);
    EXPECT_EQ(ack.range(0).first, 1u);
    EXPECT_EQ(ack.range(0).last, 2u);

    // Transfer-complete: digests whole and at most 128.
    TransferCompleteAck tc;
    // 12 fixed bytes and the checksum byte, then 3 bytes that are not a whole digest.
    Bytes t = hex("06 83 00 00 00 00 00 00 00 00 00 00  00  01 02 03");
    EXPECT_EQ(decodeTransferCompleteAck(t.data(), t.size(), &tc), Decode_LengthMismatch);
    t = hex("06 83 00 00 00 00 00 00 00 00 00 00  00");
    ASSERT_EQ(decodeTransferCompleteAck(t.data(), t.size(), &tc), Decode_Ok);
    // The checksum byte alone gives hasChecksums with no digests.
    EXPECT_TRUE(tc.hasChecksums);
    EXPECT_TRUE(tc.digests.empty());
    // 129 digests are over the most of 128.
    t.resize(13 + 4 * 129);
    EXPECT_EQ(decodeTransferCompleteAck(t.data(), t.size(), &tc), Decode_LengthMismatch);

    // Working replies: 10 bytes.
    WorkingReply w;
    Bytes wr = hex("06 85 01 00 00 00 01 00 02");
    // Nine bytes, one short of a working reply.
    EXPECT_EQ(decodeWorkingReply(wr.data(), wr.size(), &w), Decode_TooShort);

    // Error replies: exactly 24 + L; read-error indexes whole.
    ErrorReply er;
    Bytes e = hex("06 80 01 00 02 00 03 00  FF FF FF FF FF FF FF FF  00 00 00 00 00 00 00 00  61 62");
    // L is 3 but only two text bytes follow; the L read is still reported.
    EXPECT_EQ(decodeErrorReply(e.data(), e.size(), &er), Decode_LengthMismatch);
    EXPECT_EQ(er.textLength, 3u);
    e.push_back(0x63);
    // With the third byte, 24 + 3 = 27 matches.
    EXPECT_EQ(decodeErrorReply(e.data(), e.size(), &er), Decode_Ok);
    e.push_back(0x64);
    // A fourth byte is one too many.
    EXPECT_EQ(decodeErrorReply(e.data(), e.size(), &er), Decode_LengthMismatch);
    // Flag 04 makes the tail a list of 64-bit indexes, and 4 bytes are not one.
    e = hex("06 80 01 00 02 04 04 00  FF FF FF FF FF FF FF FF  00 00 00 00 00 00 00 00  01 00 00 00");
    EXPECT_EQ(decodeErrorReply(e.data(), e.size(), &er), Decode_LengthMismatch);
    Bytes shortE(23, 0);
    EXPECT_EQ(decodeErrorReply(shortE.data(), shortE.size(), &er), Decode_TooShort);

    // Command responses: 24 bytes is a CLEANUP acknowledgement; the tail of
    // a receiver's command is the id without NUL.
    CommandResponse cr;
    Bytes c(23, 0);
    EXPECT_EQ(decodeCommandResponse(c.data(), c.size(), &cr), Decode_TooShort);
    c.resize(24);
    ASSERT_EQ(decodeCommandResponse(c.data(), c.size(), &cr), Decode_Ok);
    // 24 bytes with no command byte are read as a CLEANUP acknowledgement.
    EXPECT_TRUE(cr.cleanupAck);
    c = concat(Bytes(24, 0), concat(hex("04"), ascii("t1")));
    ASSERT_EQ(decodeCommandResponse(c.data(), c.size(), &cr), Decode_Ok);
    EXPECT_EQ(cr.command, SimpleCommand_Delete);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cr.tail), cr.tailLength), "t1");
    // The tail has no NUL, so splitting it into NUL-terminated strings finds none.
    EXPECT_TRUE(splitNulStrings(cr.tail, cr.tailLength).empty());
}

} // namespace
} // namespace kz
