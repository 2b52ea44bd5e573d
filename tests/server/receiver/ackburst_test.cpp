#include "server/receiver/ackburst.h"

#include "server/transfer/block.h"
#include "server/transport/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace kz {
namespace {

struct Sent {
    std::vector<std::vector<uint8_t>> datagrams;
    int failEvery = 0; // refuse every n-th send

    std::function<bool(const uint8_t*, size_t)> sender() {
        return [this](const uint8_t* data, size_t length) {
            datagrams.emplace_back(data, data + length);
            return failEvery == 0 || datagrams.size() % failEvery != 0;
        };
    }
    std::vector<size_t> sizes() const {
        std::vector<size_t> out;
        for (const auto& d : datagrams) out.push_back(d.size());
        return out;
    }
    // Every range of every datagram, in order, checked through the decoder.
    std::vector<std::pair<uint32_t, uint32_t>> ranges() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& d : datagrams) {
            BlockAck ack;
            EXPECT_EQ(decodeBlockAck(d.data(), d.size(), &ack), Decode_Ok);
            for (size_t i = 0; i < ack.rangeCount; ++i) out.emplace_back(ack.range(i).first, ack.range(i).last);
        }
        return out;
    }
};

std::vector<uint8_t> fileAckFixedPart() {
    AckFields f;
    f.type = AckPacket_FileBlocks;
    f.sessionId = 9;
    std::vector<uint8_t> out(64);
    out.resize(encodeAckFixedPart(out.data(), out.size(), f));
    return out;
}

// Ranges {2i, 2i} for i in [from, to): disjoint, never merging.
BlockRangeList rangesFrom(uint32_t from, uint32_t to) {
    BlockRangeList list;
    for (uint32_t i = from; i < to; ++i) list.addRange(2 * i, 2 * i);
    return list;
}

std::vector<uint32_t> levelsInLruOrder(const LRUBlockRangeList& list) {
    std::vector<uint32_t> levels;
    for (auto it = list.LRUBegin(); it != list.LRUEnd(); ++it) levels.push_back(it.level());
    return levels;
}

const size_t kLimit = 1200 - 18 - AckBurst_LimitMargin; // 1173

TEST(AckBurst, SplitsAtTheLimitAndMovesWrittenRangesUp) {
    LRUBlockRangeList list;
    list.mergeRangeList(rangesFrom(0, 250));
    const auto fixed = fileAckFixedPart();
    ASSERT_EQ(fixed.size(), 12u);
    Sent sent;
    const AckBurstResult r = sendAckBurst(list, fixed.data(), fixed.size(), kLimit, sent.sender());
    // The 146th range takes the datagram to 1180 >= 1173.
    EXPECT_EQ(sent.sizes(), (std::vector<size_t>{1180, 12 + 104 * 8}));
    EXPECT_EQ(r.rangesWritten, 250u);
    EXPECT_EQ(r.datagrams, 2u);
    const auto ranges = sent.ranges();
    ASSERT_EQ(ranges.size(), 250u);
    for (uint32_t i = 0; i < 250; ++i) EXPECT_EQ(ranges[i], std::make_pair(2 * i, 2 * i));
    // Same fixed part in every datagram.
    for (const auto& d : sent.datagrams) EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), d.begin()));
    EXPECT_EQ(levelsInLruOrder(list), std::vector<uint32_t>(250, 1));
}

TEST(AckBurst, NothingToAcknowledgeSendsTheFixedPart) {
    LRUBlockRangeList list;
    const auto fixed = fileAckFixedPart();
    Sent sent;
    const AckBurstResult r = sendAckBurst(list, fixed.data(), fixed.size(), kLimit, sent.sender());
    EXPECT_EQ(sent.datagrams, std::vector<std::vector<uint8_t>>{fixed});
    EXPECT_EQ(r.rangesWritten, 0u);
}

TEST(AckBurst, OldRangesOnlyInTheFirstDatagram) {
    struct Case {
        uint32_t fresh, old;
        std::vector<size_t> perDatagram; // ranges in each datagram
    } cases[] = {
        {10, 300, {146}},       // fresh ranges first, then old fill the first only
        {0, 300, {146}},        // old ranges alone: one datagram
        {200, 100, {146, 54}},  // the second datagram stops at the first old range
        {146, 100, {146}},      // a datagram that would start with an old range is not sent
        {3, 2, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fresh << " fresh, " << c.old << " old");
        LRUBlockRangeList list;
        list.assignFromRangeList(rangesFrom(1000, 1000 + c.old), 2);
        list.mergeRangeList(rangesFrom(0, c.fresh));
        const auto fixed = fileAckFixedPart();
        Sent sent;
        const AckBurstResult r = sendAckBurst(list, fixed.data(), fixed.size(), kLimit, sent.sender());
        std::vector<size_t> perDatagram;
        for (size_t s : sent.sizes()) perDatagram.push_back((s - 12) / 8);
        EXPECT_EQ(perDatagram, c.perDatagram);
        size_t total = 0;
        for (size_t n : c.perDatagram) total += n;
        EXPECT_EQ(r.rangesWritten, total);
        // Fresh ranges went first, oldest first.
        const auto ranges = sent.ranges();
        for (uint32_t i = 0; i < c.fresh && i < ranges.size(); ++i) EXPECT_EQ(ranges[i].first, 2 * i);
    }
}

TEST(AckBurst, AtMostOneHundredDatagramsAndFailuresDoNotStopIt) {
    LRUBlockRangeList list;
    list.mergeRangeList(rangesFrom(0, 100 * 146 + 500));
    const auto fixed = fileAckFixedPart();
    Sent sent;
    sent.failEvery = 3;
    const AckBurstResult r = sendAckBurst(list, fixed.data(), fixed.size(), kLimit, sent.sender());
    EXPECT_EQ(r.datagrams, 100u);
    EXPECT_EQ(r.datagramsFailed, 33u);
    EXPECT_EQ(r.rangesWritten, 100u * 146);
    // The written ranges moved to level 1; the rest wait at level 0, first.
    const auto levels = levelsInLruOrder(list);
    ASSERT_EQ(levels.size(), 100u * 146 + 500);
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 0u), 500);
    EXPECT_EQ(levels.front(), 0u);
}

TEST(AckBurst, ASmallLimitStillSendsOneRangePerDatagram) {
    // A fixed part of 16 bytes (cap) at a limit of 20: every range fills a
    // datagram of 24 bytes.
    LRUBlockRangeList list;
    list.mergeRangeList(rangesFrom(0, 3));
    AckFields f;
    f.type = AckPacket_FileBlocks;
    f.bandwidthCap = 0;
    std::vector<uint8_t> fixed(64);
    fixed.resize(encodeAckFixedPart(fixed.data(), fixed.size(), f));
    ASSERT_EQ(fixed.size(), 16u);
    Sent sent;
    sendAckBurst(list, fixed.data(), fixed.size(), 20, sent.sender());
    EXPECT_EQ(sent.sizes(), (std::vector<size_t>{24, 24, 24}));
}

} // namespace
} // namespace kz
