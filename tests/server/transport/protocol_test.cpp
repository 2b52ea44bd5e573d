/*
 * Unit tests for the wire helpers of protocol.h. They check the exact little-endian bytes of
 * SendHeader and AckBlockHeader, that decode refuses short or null input without touching its
 * target, and that the flag and delay setters leave neighbouring bits alone. The packed receive
 * rate is tested for rounding, choice of scale and saturation, and the transfer-complete checksum
 * helpers for their block-to-slot mapping. Fatal assertions run through runInChild and must end in
 * SIGABRT with the assertion text in the child's output. The text tables for commands and
 * acknowledgement errors come last.
 */
#include "server/transport/protocol.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kz {
namespace {

// Copies a raw header buffer into a vector so that gtest can compare and print it byte by byte.
std::vector<uint8_t> bytesOf(const uint8_t* data, size_t size) {
    return std::vector<uint8_t>(data, data + size);
}

// ---------------------------------------------------------------------------
// Header layouts

TEST(ProtocolHeaders, SendHeaderIsLittleEndianOnTheWire) {
    SendHeader header;
    header.setVersion(ProtocolVersion_Current);
    header.setPacketType(SendPacket_Files);
    header.setFlag(SendFlag_CheckpointRequest, true);
    header.setSessionId(0x1234);
    header.setTimestamp(0xA1B2C3D4);

    // Version 6, flags 0x09, session 0x1234 as 34 12 and timestamp 0xA1B2C3D4 as D4 C3 B2 A1:
    // every multi-byte field puts its low byte first.
    EXPECT_EQ(bytesOf(header.data(), SendHeader::kSize),
              (std::vector<uint8_t>{0x06, 0x09, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));

    // Read back from an odd offset of a longer datagram, as a receiver does.
    uint8_t datagram[1 + SendHeader::kSize + 4] = {0xEE};
    // Offset 1 puts the header at an odd address, and decode is given 12 bytes, more than kSize,
    // which it must accept.
    std::memcpy(datagram + 1, header.data(), SendHeader::kSize);
    SendHeader read;
    ASSERT_TRUE(SendHeader::decode(datagram + 1, sizeof datagram - 1, &read));
    EXPECT_EQ(read.version(), 6);
    EXPECT_EQ(read.packetType(), SendPacket_Files);
    EXPECT_TRUE(read.hasFlag(SendFlag_CheckpointRequest));
    EXPECT_EQ(read.sessionId(), 0x1234);
    EXPECT_EQ(read.timestamp(), 0xA1B2C3D4u);
}

TEST(ProtocolHeaders, AckBlockHeaderIsLittleEndianOnTheWire) {
    AckBlockHeader header;
    header.setVersion(ProtocolVersion_Previous);
    header.setAckType(AckPacket_FileBlocks);
    header.setFlag(AckFlag_CheckpointConfirm, true);
    header.setFlag(AckFlag_ResourcesAvailable, true);
    header.setSessionId(0xBEEF);
    header.setEchoedTimestamp(0x01020304);
    header.setDelayMs(5);
    packAckRecvRate(&header, 2097152);  // scale 1, mantissa 131,072

    // Word: 5 | 131072 << 11 = 0x10000005.
    EXPECT_EQ(bytesOf(header.data(), AckBlockHeader::kSize),
              (std::vector<uint8_t>{0x05, 0x9A, 0xEF, 0xBE, 0x04, 0x03, 0x02, 0x01, 0x05, 0x00,
                                    0x00, 0x10}));

    // Flags byte 0x9A carries rate scale 1 as 0x10 in bits 4-5; decoding must give back every
    // field, and an unset flag must read false.
    AckBlockHeader read;
    ASSERT_TRUE(AckBlockHeader::decode(header.data(), AckBlockHeader::kSize, &read));
    EXPECT_EQ(read.version(), 5);
    EXPECT_EQ(read.ackType(), AckPacket_FileBlocks);
    EXPECT_TRUE(read.hasFlag(AckFlag_CheckpointConfirm));
    EXPECT_FALSE(read.hasFlag(AckFlag_BandwidthCap));
    EXPECT_TRUE(read.hasFlag(AckFlag_ResourcesAvailable));
    EXPECT_EQ(read.sessionId(), 0xBEEF);
    EXPECT_EQ(read.echoedTimestamp(), 0x01020304u);
    EXPECT_EQ(read.delayMs(), 5u);
    EXPECT_EQ(read.rateScale(), 1u);
    EXPECT_EQ(read.rateMantissa(), 131072u);
}

TEST(ProtocolHeaders, ShortInputIsRefusedAndLeavesTheTargetAlone) {
    // Byte 0 is version 6 and byte 1 is 0x83, whose type bits read as AckPacket_TransferComplete;
    // SendHeader reads only the first kSize bytes of the same array.
    const uint8_t wire[AckBlockHeader::kSize] = {6, 0x83, 1, 0, 9, 9, 9, 9, 0, 0, 0, 0};

    SendHeader send;
    send.setVersion(0x55);
    // One byte short and a null pointer are both refused, and version stays 0x55, showing that a
    // failed decode writes nothing.
    EXPECT_FALSE(SendHeader::decode(wire, SendHeader::kSize - 1, &send));
    EXPECT_FALSE(SendHeader::decode(nullptr, 100, &send));
    EXPECT_EQ(send.version(), 0x55);
    EXPECT_TRUE(SendHeader::decode(wire, SendHeader::kSize, &send));
    EXPECT_EQ(send.version(), 6);

    AckBlockHeader ack;
    ack.setVersion(0x55);
    EXPECT_FALSE(AckBlockHeader::decode(wire, AckBlockHeader::kSize - 1, &ack));
    // A length of 0 is refused the same way.
    EXPECT_FALSE(AckBlockHeader::decode(wire, 0, &ack));
    EXPECT_EQ(ack.version(), 0x55);
    EXPECT_TRUE(AckBlockHeader::decode(wire, AckBlockHeader::kSize, &ack));
    EXPECT_EQ(ack.ackType(), AckPacket_TransferComplete);
}

// Flags bytes that callers build from the named masks, as they appear on the
// wire, and setters that must not disturb the neighbouring bits.
TEST(ProtocolHeaders, FlagsBytes) {
    SendHeader files;
    files.setPacketType(SendPacket_Files);
    files.setFlag(SendFlag_CheckpointRequest, true);
    EXPECT_EQ(files.flags(), 0x09);

    SendHeader manifest;
    manifest.setPacketType(SendPacket_Manifest);
    // Manifest with no flags gives 0x00; with Files plus the checkpoint request at 0x09, this
    // makes the checkpoint bit 0x08 and the Files type 0x01.
    EXPECT_EQ(manifest.flags(), 0x00);

    AckBlockHeader complete;
    complete.setAckType(AckPacket_TransferComplete);
    complete.setFlag(AckFlag_BandwidthCap, true);
    complete.setFlag(AckFlag_ResourcesAvailable, true);
    // 2097151 is the largest rate that packs at scale 0, so bits 4-5 stay clear and 0xC3 holds
    // only the type and the two flags.
    packAckRecvRate(&complete, 2097151);
    EXPECT_EQ(complete.flags(), 0xC3);

    // Changing the type keeps the other bits; clearing a flag clears only it.
    complete.setAckType(AckPacket_ManifestBlocks);
    // Going from TransferComplete to ManifestBlocks turns 0xC3 into 0xC1, so only the type bits
    // changed.
    EXPECT_EQ(complete.flags(), 0xC1);
    complete.setFlag(AckFlag_BandwidthCap, false);
    // Clearing the cap removes 0x40 and nothing else.
    EXPECT_EQ(complete.flags(), 0x81);
    files.setPacketType(SendPacket_WriteErrorAck);
    // 0x0F still holds the checkpoint bit 0x08 set earlier, and switching back to Manifest leaves
    // exactly 0x08.
    EXPECT_EQ(files.flags(), 0x0F);
    files.setPacketType(SendPacket_Manifest);
    EXPECT_EQ(files.flags(), 0x08);
}

TEST(ProtocolHeaders, DelayIsCappedAndKeepsTheRate) {
    AckBlockHeader header;
    // 1000000 fits scale 0 exactly, so any spill of the delay into the rate bits would show up as
    // a changed mantissa or scale.
    packAckRecvRate(&header, 1000000);
    for (uint32_t delay : {0u, 2046u, 2047u, 2048u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(delay);
        // The delay has bits 0-10 of the word; 2047 and larger values are stored as 2047 rather
        // than wrapping.
        header.setDelayMs(delay);
        EXPECT_EQ(header.delayMs(), delay < 2047 ? delay : 2047u);
        EXPECT_EQ(header.rateMantissa(), 1000000u);
        EXPECT_EQ(header.rateScale(), 0u);
    }
}

// ---------------------------------------------------------------------------
// Receive rate

TEST(ProtocolRate, PackAndUnpack) {
    struct Case {
        uint64_t count;
        unsigned scale;
        uint32_t mantissa;
    };
    // The 21-bit mantissa (at most 2097151) is multiplied by the scale's factor, and counts are
    // rounded to the nearest multiple. For example 33554424 / 16 = 2097151.5 rounds to 2097152,
    // which does not fit, so scale 2 is used: 33554424 / 128 = 262143.94 rounds to 262144.
    const Case cases[] = {
        {0, 0, 0},
        {1000000, 0, 1000000},
        {2097151, 0, 2097151},
        {2097152, 1, 131072},
        {2097159, 1, 131072},  // nearest multiple of 16 is below
        {2097160, 1, 131073},  // exactly halfway goes up
        {33554423, 1, 2097151},
        {33554424, 2, 262144},
        {268435391, 2, 2097151},
        {268435392, 3, 262144},
        {2147483135, 3, 2097151},
        // Beyond the packed form: the largest value, never a reset to 0.
        {2147483136, 3, 2097151},
        {uint64_t(1) << 40, 3, 2097151},
        {std::numeric_limits<uint64_t>::max() - 7, 3, 2097151},
        {std::numeric_limits<uint64_t>::max(), 3, 2097151},
    };
    // factor[s] is the count one mantissa unit stands for at scale s; unpack divides mantissa *
    // factor by 2.5, so 1000000 at scale 0 reads back as 400000.
    const unsigned factor[] = {1, 16, 128, 1024};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        AckBlockHeader header;
        packAckRecvRate(&header, c.count);
        EXPECT_EQ(header.rateScale(), c.scale);
        EXPECT_EQ(header.rateMantissa(), c.mantissa);
        EXPECT_FLOAT_EQ(unpackAckRecvRate(header),
                        float(double(c.mantissa) * factor[c.scale] / 2.5));
    }

    AckBlockHeader header;
    packAckRecvRate(&header, 1000000);
    EXPECT_EQ(unpackAckRecvRate(header), 400000.0f);
}

// Around every scale boundary the stored value is the nearest multiple of
// the scale's factor, and the scale is the smallest one that can hold it.
TEST(ProtocolRate, StoredValueIsNearestMultipleAroundEveryBound) {
    // Each bound is the largest count its scale still holds after rounding: 2097151 * 16 + 7 =
    // 33554423 rounds down to mantissa 2097151, and one more rounds up out of range.
    const uint64_t bounds[] = {2097151, 33554423, 268435391, 2147483135};
    const unsigned factor[] = {1, 16, 128, 1024};
    for (unsigned b = 0; b < 4; ++b) {
        // 6001 counts around each bound; bounds[0] - 3000 is still positive, so the unsigned loop
        // does not wrap.
        for (uint64_t count = bounds[b] - 3000; count <= bounds[b] + 3000; ++count) {
            AckBlockHeader header;
            packAckRecvRate(&header, count);
            const unsigned scale = header.rateScale();
            const unsigned expectedScale = count <= bounds[b] ? b : (b < 3 ? b + 1 : 3);
            ASSERT_EQ(scale, expectedScale) << count;
            // Above the last bound the mantissa stays at 2097151, so it no longer tracks count and
            // the rounding checks do not apply.
            if (count > bounds[3]) continue;  // saturated
            const int64_t stored = int64_t(header.rateMantissa()) * factor[scale];
            const int64_t diff = stored - int64_t(count);
            // For factor f the stored value must lie in (count - (f+1)/2, count + f/2]: with f =
            // 16 the difference runs from -7 to +8, so halfway rounds up, and with f = 1 it must
            // be 0.
            ASSERT_GT(diff, -int64_t(factor[scale] + 1) / 2) << count;
            ASSERT_LE(diff, int64_t(factor[scale]) / 2) << count;
        }
    }
}

// Packing writes flag bits 4-5 and bits 11-31 of the last word and nothing
// else: the type, the checkpoint, cap and resources flags, the delay and the
// other fields survive, and an earlier rate is fully replaced.
TEST(ProtocolRate, PackingTouchesOnlyTheRateBits) {
    const uint64_t counts[] = {0, 5, 2097152, 100000000, 2147483135, 1ull << 50};
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0xA5), uint8_t(0x5A)}) {
        for (uint64_t count : counts) {
            SCOPED_TRACE(testing::Message() << "fill " << int(fill) << " count " << count);
            AckBlockHeader before;
            // Filling every byte with a pattern sets bits that a careless pack could keep or
            // clear, including a stale rate.
            std::memset(before.bytes, fill, sizeof before.bytes);
            AckBlockHeader after = before;
            packAckRecvRate(&after, count);

            AckBlockHeader fresh;
            // A pack into a fresh header gives the reference scale and mantissa, so the old rate
            // bits must be replaced rather than merged.
            packAckRecvRate(&fresh, count);
            EXPECT_EQ(after.rateScale(), fresh.rateScale());
            EXPECT_EQ(after.rateMantissa(), fresh.rateMantissa());

            // Byte 0, the flags outside the rate scale mask, bytes 2-7 and the delay bits must all
            // be as they were before the pack.
            EXPECT_EQ(after.bytes[0], before.bytes[0]);
            EXPECT_EQ(after.flags() & ~AckFlag_RateScaleMask, before.flags() & ~AckFlag_RateScaleMask);
            EXPECT_EQ(0, std::memcmp(after.bytes + 2, before.bytes + 2, 6));
            EXPECT_EQ(after.delayAndRate() & AckDelay_Mask, before.delayAndRate() & AckDelay_Mask);
        }
    }
}

TEST(ProtocolRate, NullHeaderIsFatal) {
    // Running the call in a child process lets the assertion's abort end the child rather than the
    // test run; the captured output must name the failed condition.
    const auto child = tw::test::runInChild([] {
        packAckRecvRate(nullptr, 1);
        return 0;
    });
    ASSERT_TRUE(child.signalled()) << child.output;
    EXPECT_EQ(child.signal(), SIGABRT);
    EXPECT_NE(child.output.find("ASSERTION FAILED"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("NULL != header"), std::string::npos) << child.output;
}

// ---------------------------------------------------------------------------
// Transfer-complete checksum slots

TEST(ProtocolChecksums, CountsAndSlots) {
    struct Case {
        uint32_t blockCount;
        uint32_t checksums;
        uint32_t blocksPerChecksum;
        std::vector<std::pair<uint32_t, uint32_t>> blockToSlot;
    };
    // The checksum count is blockCount capped at 128. Blocks per checksum is blockCount / 128
    // rounded up, so 1000 blocks give 8 per slot, block 999 lands in slot 999 / 8 = 124, and slots
    // 125-127 go unused.
    const Case cases[] = {
        {0, 0, 0, {}},
        {1, 1, 1, {{0, 0}}},
        {100, 100, 1, {{0, 0}, {57, 57}, {99, 99}}},
        {128, 128, 1, {{127, 127}}},
        {129, 128, 2, {{1, 0}, {2, 1}, {128, 64}}},
        {1000, 128, 8, {{0, 0}, {7, 0}, {8, 1}, {999, 124}}},
        // blockCount + 127 would wrap in 32 bits.
        {4294967295u, 128, 33554432, {{33554431, 0}, {33554432, 1}, {4294967294u, 127}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockCount);
        EXPECT_EQ(ackTransferCompleteChecksumCount(c.blockCount), c.checksums);
        EXPECT_EQ(ackTransferCompleteBlocksPerChecksum(c.blockCount), c.blocksPerChecksum);
        for (const auto& [block, slot] : c.blockToSlot) {
            EXPECT_EQ(ackTransferCompleteChecksumIndex(block, c.blockCount), slot) << block;
        }
    }
}

// Every block of every stream size lands in a slot below the checksum count,
// slots grow by at most one from block to block, and the first block of each
// slot starts a run of blocksPerChecksum blocks.
TEST(ProtocolChecksums, EveryBlockHasAValidSlot) {
    // Counts 1 to 1200 cover streams below, at and well above 128 blocks, where blocks per
    // checksum grows from 1.
    for (uint32_t count = 1; count <= 1200; ++count) {
        const uint32_t checksums = ackTransferCompleteChecksumCount(count);
        const uint32_t perChecksum = ackTransferCompleteBlocksPerChecksum(count);
        uint32_t previous = 0;
        for (uint32_t block = 0; block < count; ++block) {
            const uint32_t slot = ackTransferCompleteChecksumIndex(block, count);
            ASSERT_LT(slot, checksums) << count << " " << block;
            // Unsigned subtraction: a slot lower than the previous one would wrap to a huge value
            // and fail here as well.
            ASSERT_LE(slot - previous, 1u) << count << " " << block;
            ASSERT_EQ(slot, block / perChecksum) << count << " " << block;
            previous = slot;
        }
        // The last block of each stream must also fall in a valid slot.
        ASSERT_EQ(ackTransferCompleteChecksumIndex(count - 1, count), (count - 1) / perChecksum);
    }
}

TEST(ProtocolChecksums, SlotOutsideTheChecksumsIsFatal) {
    // An empty stream has no slots: the assertion, not a division by zero.
    // A block far past the end of a 100-block stream has no slot either.
    for (const auto& [block, count] : {std::pair<uint32_t, uint32_t>{0, 0}, {5, 0}, {128, 100}}) {
        SCOPED_TRACE(testing::Message() << block << " of " << count);
        // C++17 lambdas cannot capture structured bindings, so the values are copied into
        // init-captures. A 100-block stream has 100 slots, so block 128 is out of range.
        const auto child = tw::test::runInChild([block = block, count = count] {
            return int(ackTransferCompleteChecksumIndex(block, count));
        });
        ASSERT_TRUE(child.signalled()) << child.output;
        EXPECT_EQ(child.signal(), SIGABRT);
        EXPECT_NE(child.output.find("index < ackTransferCompleteChecksumCount(blockCount)"),
                  std::string::npos)
            << child.output;
    }
}

// ---------------------------------------------------------------------------
// Texts

TEST(ProtocolTexts, Commands) {
    // Values 0 to 5 have names; 6, 7 and 255 show that any other value reads UNKNOWN.
    const std::pair<unsigned, const char*> cases[] = {
        {0, "PING"},    {1, "CLEANUP"}, {2, "SUSPEND"}, {3, "CANCEL"},   {4, "DELETE"},
        {5, "RESUME"},  {6, "UNKNOWN"}, {7, "UNKNOWN"}, {255, "UNKNOWN"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_STREQ(CommandToStr(SimpleCommand(value)), text) << value;
    }
}

TEST(ProtocolTexts, AckErrors) {
    // Indexed by error code 0 to 16; codes 10 to 13 have no text of their own and read as Unknown
    // error, as do the codes from 17 up checked below.
    const char* const known[] = {
        "Version error: unsupported protocol version",
        "Session error",
        "Internal error",
        "Version error: unsupported manifest protocol version",
        "Path error",
        "Authentication error: invalid credentials",
        "Authentication error: failed to impersonate user",
        "Resource error: couldn't allocate sufficient resources",
        "Validation error: destination file is incompatible",
        "Destination IO error",
        "Unknown error",
        "Unknown error",
        "Unknown error",
        "Unknown error",
        "Invalid manifest",
        "Remote command failed",
        "Transfer cannot be resumed",
    };
    for (unsigned code = 0; code < std::size(known); ++code) {
        EXPECT_STREQ(ackErrorToString(uint8_t(code)), known[code]) << code;
    }
    for (unsigned code : {17u, 100u, 200u, 255u}) {
        EXPECT_STREQ(ackErrorToString(uint8_t(code)), "Unknown error") << code;
    }
}

} // namespace
} // namespace kz
