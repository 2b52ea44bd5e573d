/*
 * Tests the sender's per-stream block bookkeeping, its checkpoint records and its manifest
 * encoding. WrittenBlockState is driven through blocksToSend passes. Dereferencing the iterator
 * only offers a block; advancing it records the send, which moves currBlock and puts the block in
 * flight under a time-stamped history entry. Acknowledgements, timed-out or forced releases, flush
 * requests and their confirmations then decide what a later pass replays. The checkpoint tests
 * write a SenderTransfer to JSON and read it into a fresh one built over the same 1000-block
 * memory stream, checking which texts are refused and what state a read restores.
 */
#include "server/sender/sendertransfer.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/transfer/datastream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace kz {

// The seam through which tests build a sub-transfer's checkpoint-relevant
// state without manifests: a memory stream stands in for the file stream.
struct SenderTransferTestAccess {
    // initStream takes the stream's size as the block total, at 256 bytes a block, and resets the
    // packet counters, so a memory stream gives a real block count without any manifest.
    static void attachFileStream(SenderTransfer& t, DataStream* stream) { t.mFileStreamData.initStream(stream); }
    static SenderTransfer::StreamData& fileStream(SenderTransfer& t) { return t.mFileStreamData; }
    static void setState(SenderTransfer& t, SenderTransfer::State state) { t.mState = state; }
    static void setError(SenderTransfer& t, const std::string& message) { t.mLastErrorMessage = message; }
    // Writes the settings a checkpoint read leaves alone or resets, so tests can make two
    // transfers match or differ on them.
    static void setSettings(SenderTransfer& t, uint32_t flags, uint32_t frequency, bool finalizeAcked,
                            uint64_t recvInstanceId, int writeManifestState) {
        t.mTransferFlags = flags;
        t.mCheckpointFrequencySeconds = frequency;
        t.mFinalizeAcked = finalizeAcked;
        t.mRecvInstanceId = recvInstanceId;
        t.mWriteManifestState = writeManifestState;
    }
    static uint32_t finalizeAcked(const SenderTransfer& t) { return t.mFinalizeAcked; }
};

} // namespace kz

namespace {

using kz::BlockRange;
using kz::BlockRangeList;
using kz::SenderTransfer;
using kz::SenderTransferTestAccess;
using Written = SenderTransfer::WrittenBlockState;

// Flattens the list into inclusive start/end pairs so whole range sets can be compared in one
// expectation.
std::vector<std::pair<uint32_t, uint32_t>> pairsOf(const BlockRangeList& list) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const BlockRange& r : list.getRanges()) out.emplace_back(r.startBlock, r.endBlock);
    return out;
}

// Takes up to max blocks of one pass; returns them with their replay flags.
std::vector<std::pair<uint32_t, bool>> take(Written::BlockIterator it, size_t max) {
    std::vector<std::pair<uint32_t, bool>> out;
    while (!it.done() && out.size() < max) {
        out.emplace_back(*it, it.isReplay());
        ++it;
    }
    return out;
}

::testing::AssertionResult invariantsHold(const Written& s) {
    if (s.ackedBlockCount() != s.ackedBlocks().calculateBlockCount())
        return ::testing::AssertionFailure() << "acked count " << s.ackedBlockCount();
    if (s.currBlock() > s.totalBlocks()) return ::testing::AssertionFailure() << "currBlock " << s.currBlock();
    for (const Written::HistoryEntry& entry : s.history())
        for (const BlockRange& r : entry.blocks.getRanges())
            for (uint64_t b = r.startBlock; b <= r.endBlock; ++b)
                if (!s.blocksInFlight().hasBlock(static_cast<uint32_t>(b)))
                    return ::testing::AssertionFailure() << "history block " << b << " not in flight";
    return ::testing::AssertionSuccess();
}

// clear(0) makes a stream with no blocks: the first pass is already done, every block counts as
// sent and acknowledged, and the set-all calls leave both lists empty.
TEST(WrittenBlockStateTest, EmptyStreamIsDoneAtOnceAndFullyAcknowledged) {
    Written s;
    s.clear(0);
    EXPECT_TRUE(s.blocksToSend(0, 100, false).done());
    EXPECT_TRUE(s.allBlocksSent());
    EXPECT_TRUE(s.areAllBlocksAcked());
    s.setAllBlocksAcked();
    s.setAllBlocksFlushed();
    EXPECT_TRUE(s.ackedBlocks().empty());
    EXPECT_TRUE(s.flushedBlocks().empty());
}

// A round trip of -1 means unknown. currBlock equals the offered block while it is dereferenced
// and moves one past it only on ++, so a block the caller drops is never counted.
TEST(WrittenBlockStateTest, FreshStateYieldsNewBlocksInOrderAndAdvancesCurrBlock) {
    Written s;
    s.clear(5);
    Written::BlockIterator it = s.blocksToSend(1000, -1, false);
    for (uint32_t b = 0; b < 5; ++b) {
        ASSERT_FALSE(it.done());
        EXPECT_EQ(b, *it);
        EXPECT_FALSE(it.isReplay());
        EXPECT_EQ(b, s.currBlock());
        ++it;
        EXPECT_EQ(b + 1, s.currBlock());
    }
    EXPECT_TRUE(it.done());
    EXPECT_TRUE(s.allBlocksSent());
    // The five sends, all made at time 1000, join into the single range 0-4.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 4}}), pairsOf(s.blocksInFlight()));
    // Everything is in flight: the next pass has nothing to send.
    EXPECT_TRUE(s.blocksToSend(2000, -1, false).done());
    EXPECT_TRUE(invariantsHold(s));
}

// Dereferencing alone leaves no trace: currBlock stays 0, nothing is in flight, and the next pass
// offers block 0 again.
TEST(WrittenBlockStateTest, UnconsumedBlockIsOfferedAgain) {
    Written s;
    s.clear(3);
    Written::BlockIterator it = s.blocksToSend(0, 100, false);
    EXPECT_EQ(0u, *it);
    // The caller found no room for it: nothing is recorded.
    EXPECT_EQ(0u, s.currBlock());
    EXPECT_TRUE(s.blocksInFlight().empty());
    EXPECT_EQ(0u, *s.blocksToSend(0, 100, false));
}

// One block sent at time 0 and never acknowledged; whether the pass at
// `now` replays it first depends on the timeout of that moment.
TEST(WrittenBlockStateTest, ReplayTimeoutsFollowRoundTripTailAndCap) {
    struct Case {
        const char* name;
        bool newBlocksRemain; // mid-stream (another block never sent) or at the tail
        double roundTripMs;
        bool shortWait;
        uint64_t now;
        bool replayed;
    };
    const Case cases[] = {
        // rtt 100 ms: base 150,000 µs.
        {"mid-stream, 7 s", true, 100, false, 7'000'000, true},
        {"mid-stream, at 5.15 s", true, 100, false, 5'150'000, false},
        {"mid-stream, just past 5.15 s", true, 100, false, 5'150'001, true},
        {"mid-stream, shortWait does not shorten", true, 100, true, 1'000'000, false},
        {"tail shortWait, at 0.65 s", false, 100, true, 650'000, false},
        {"tail shortWait, past 0.65 s", false, 100, true, 650'001, true},
        {"tail long, 1 s", false, 100, false, 1'000'000, false},
        {"tail long, at 1.65 s", false, 100, false, 1'650'000, false},
        {"tail long, past 1.65 s", false, 100, false, 1'650'001, true},
        // 1,400 ms gives 2,100,000 before the cap: the same base as 2,000 ms.
        {"cap 1400 ms, at 2.5 s", false, 1400, true, 2'500'000, false},
        {"cap 1400 ms, past 2.5 s", false, 1400, true, 2'500'001, true},
        {"cap 2000 ms, past 2.5 s", false, 2000, true, 2'500'001, true},
        // Unknown round trip counts as 2 s.
        {"unknown rtt, at 2.5 s", false, -1, true, 2'500'000, false},
        {"unknown rtt, past 2.5 s", false, -1, true, 2'500'001, true},
        // Rounding of a fractional round trip: 0.0004 ms → 0 µs.
        {"rtt rounds to 0, past 0.5 s", false, 0.0004, true, 500'001, true},
        {"rtt 0.0006 ms rounds to 1 µs", false, 0.0006, true, 500'001, false},
    };
    // clear(2) leaves block 1 unsent, so the second pass is mid-stream; clear(1) puts it at the
    // tail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Written s;
        s.clear(c.newBlocksRemain ? 2 : 1);
        // The first pass sends block 0 at time 0 and is left before block 1 is taken.
        Written::BlockIterator first = s.blocksToSend(0, c.roundTripMs, c.shortWait);
        ASSERT_EQ(0u, *first);
        ++first;
        Written::BlockIterator it = s.blocksToSend(c.now, c.roundTripMs, c.shortWait);
        if (c.replayed) {
            ASSERT_FALSE(it.done());
            EXPECT_EQ(0u, *it);
            EXPECT_TRUE(it.isReplay());
        } else if (c.newBlocksRemain) {
            ASSERT_FALSE(it.done());
            EXPECT_EQ(1u, *it);
            EXPECT_FALSE(it.isReplay());
        } else {
            EXPECT_TRUE(it.done());
        }
        EXPECT_TRUE(invariantsHold(s));
    }
}

// Mid-stream at rtt 100 ms the normal timeout would be 5,150,000, yet forceReplays releases the
// t=0 entry once now is strictly past 2,000,000. The released blocks come back first as replays in
// order, before new block 3.
TEST(WrittenBlockStateTest, ForceReplaysReleasesAfterTwoSecondsWhateverTheState) {
    Written s;
    s.clear(10);
    take(s.blocksToSend(0, 100, false), 3); // blocks 0..2 at t=0, new blocks remain
    s.forceReplays(2'000'000);
    EXPECT_EQ(3u, s.blocksInFlight().calculateBlockCount());
    s.forceReplays(2'000'001);
    EXPECT_TRUE(s.blocksInFlight().empty());
    EXPECT_TRUE(s.history().empty());
    const auto pass = take(s.blocksToSend(2'000'001, 100, false), 4);
    EXPECT_EQ((std::vector<std::pair<uint32_t, bool>>{{0, true}, {1, true}, {2, true}, {3, false}}), pass);
}

// Sends at 1,250,000 and 1,300,000 fall within 300,000 of the entry opened at 1,000,000 (the bound
// is inclusive) and join it. The send at 1,350,000 is 350,000 past it and opens a second entry.
TEST(WrittenBlockStateTest, SendsWithin300msShareOneHistoryEntry) {
    Written s;
    s.clear(100);
    s.markRangeSent(1'000'000, BlockRange(0, 0));
    s.markRangeSent(1'250'000, BlockRange(1, 1));
    s.markRangeSent(1'300'000, BlockRange(5, 6));
    ASSERT_EQ(1u, s.history().size());
    s.markRangeSent(1'350'000, BlockRange(7, 7));
    ASSERT_EQ(2u, s.history().size());
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {5, 6}}), pairsOf(s.history().front().blocks));
    EXPECT_EQ(1'350'000u, s.history().back().time);
    // The in-flight set merges ranges across entries: 5-6 from the first entry and 7 from the
    // second make 5-7.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {5, 7}}), pairsOf(s.blocksInFlight()));

    // Release walks from the oldest entry and stops at the first young one:
    // with new blocks remaining the timeout is 5,150,000 µs at rtt 100 ms.
    s.releaseRangesInFlight(1'000'000 + 5'150'001, 100'000, false, false);
    ASSERT_EQ(1u, s.history().size());
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{7, 7}}), pairsOf(s.blocksInFlight()));
    EXPECT_TRUE(invariantsHold(s));
}

// Of blocks 0-11 sent at t=0, only 3 and 10 stay unacknowledged. The forced release at 3 s frees
// both, and the acknowledged blocks are not offered again.
TEST(WrittenBlockStateTest, ReplayMergesAcknowledgedRunIntoInFlightRanges) {
    Written s;
    s.clear(20);
    take(s.blocksToSend(0, 100, false), 12); // 0..11 sent at t=0
    s.setBlockRangeAcked(BlockRange(0, 2));
    s.setBlockRangeAcked(BlockRange(4, 9));
    s.setBlockRangeAcked(BlockRange(11, 11));
    s.forceReplays(3'000'000); // 3 and 10 become replay candidates

    Written::BlockIterator it = s.blocksToSend(3'000'000, 100, false);
    ASSERT_EQ(3u, *it);
    EXPECT_TRUE(it.isReplay());
    ++it;
    EXPECT_EQ(10u, *it);
    EXPECT_TRUE(it.isReplay());
    // After block 3 is recorded, its in-flight range reaches over the acknowledged run 4-9. Block
    // 10 is still only dereferenced, so the range ends at 9 until ++ records it.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{3, 9}}), pairsOf(s.blocksInFlight()));
    ++it;
    // Replays are over: 11 is acknowledged; new blocks start at 12.
    EXPECT_EQ(12u, *it);
    EXPECT_FALSE(it.isReplay());
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{3, 10}}), pairsOf(s.blocksInFlight()));
    EXPECT_TRUE(invariantsHold(s));
}

// The sends at 0 and at 1 s are more than 300 ms apart, so they form two entries. At 6 s only the
// first is past 5,150,000 old, so 0 and 1 are replayed under a new entry at 6 s, which leaves two
// entries.
TEST(WrittenBlockStateTest, ReplaySkipsInFlightRunsAndStopsOnceNewBlocksBegin) {
    Written s;
    s.clear(10);
    take(s.blocksToSend(0, 100, false), 2);            // 0, 1 at t=0
    take(s.blocksToSend(1'000'000, 100, false), 2);    // 2, 3 at t=1 s
    take(s.blocksToSend(6'000'000, 100, false), 2);    // replays 0 and 1 at 6 s
    EXPECT_EQ(2u, s.history().size());
    // At 6.2 s: 2 and 3 time out; 0 and 1 are in flight again and skipped.
    const auto pass = take(s.blocksToSend(6'200'000, 100, false), 10);
    ASSERT_GE(pass.size(), 3u);
    EXPECT_EQ((std::pair<uint32_t, bool>{2, true}), pass[0]);
    EXPECT_EQ((std::pair<uint32_t, bool>{3, true}), pass[1]);
    EXPECT_EQ((std::pair<uint32_t, bool>{4, false}), pass[2]);
    // Once new blocks have begun, no replay appears later in the same pass.
    for (size_t i = 2; i < pass.size(); ++i) EXPECT_FALSE(pass[i].second);
}

// A flush request records the acknowledged set at the moment it is made: request 111 covers 0-9
// and request 222 covers 0-19. Blocks 20-29, acknowledged after both requests, are in neither.
TEST(WrittenBlockStateTest, CheckpointConfirmationAndRewind) {
    Written s;
    s.clear(100);
    s.setBlockRangeAcked(BlockRange(0, 9));
    s.setPendingFlush(111);
    s.setBlockRangeAcked(BlockRange(10, 19));
    // A newer request is kept beside the older one.
    s.setPendingFlush(222);
    s.setBlockRangeAcked(BlockRange(20, 29));

    // An unknown id is refused and leaves the flushed set empty and the requests pending.
    EXPECT_FALSE(s.setPendingFlushConfirmed(444)); // unknown
    EXPECT_TRUE(s.flushedBlocks().empty());
    EXPECT_TRUE(s.pendingFlush());
    EXPECT_TRUE(s.setPendingFlushConfirmed(222));
    EXPECT_FALSE(s.pendingFlush()); // the older request is settled with it
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 19}}), pairsOf(s.flushedBlocks()));
    EXPECT_FALSE(s.setPendingFlushConfirmed(111)); // older than the confirmed one
    EXPECT_FALSE(s.setPendingFlushConfirmed(222)); // nothing pending any more
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 19}}), pairsOf(s.flushedBlocks()));

    // Puts some blocks in flight so the rewind has in-flight and history state to clear.
    take(s.blocksToSend(0, 100, false), 5);
    ASSERT_FALSE(s.blocksInFlight().empty());
    // The rewind makes the flushed set 0-19 the acknowledged set, dropping 20-29 and bringing the
    // count to 20. It then empties the flushed set, the in-flight set and the history.
    s.rewindAckedBlocksToLastFlush();
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 19}}), pairsOf(s.ackedBlocks()));
    EXPECT_EQ(20u, s.ackedBlockCount());
    EXPECT_TRUE(s.flushedBlocks().empty());
    EXPECT_TRUE(s.blocksInFlight().empty());
    EXPECT_TRUE(s.history().empty());
    EXPECT_EQ(5u, s.currBlock()); // unchanged by the rewind

    // setAllBlocksFlushed settles the pending request too, so 333 can no longer be confirmed, and
    // marks every block 0-99 flushed.
    s.setPendingFlush(333);
    s.setAllBlocksFlushed();
    EXPECT_FALSE(s.pendingFlush());
    EXPECT_FALSE(s.setPendingFlushConfirmed(333));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 99}}), pairsOf(s.flushedBlocks()));
    s.setAllBlocksAcked();
    EXPECT_TRUE(s.areAllBlocksAcked());
    EXPECT_TRUE(invariantsHold(s));
}

// Blocks are 256 bytes: 256 bytes make one block, 257 make two, 1025 make five. initStream also
// resets packetsSent from 7 to 0.
TEST(WrittenBlockStateTest, StreamBlockCountRoundsUpOnlyForAPartialLastBlock) {
    struct Case {
        uint64_t bytes;
        uint32_t blocks;
    };
    for (const Case c : {Case{1, 1}, Case{255, 1}, Case{256, 1}, Case{257, 2}, Case{1024, 4}, Case{1025, 5}}) {
        SCOPED_TRACE(c.bytes);
        kz::MemoryStream stream;
        ASSERT_TRUE(stream.initFromString(std::string(c.bytes, 'x')));
        SenderTransfer::StreamData data;
        data.packetsSent = 7;
        data.initStream(&stream);
        EXPECT_EQ(0u, data.packetsSent);
        EXPECT_EQ(c.blocks, data.blockState().totalBlocks());
        // Exactly that many blocks are yielded, the last one included.
        const auto pass = take(data.blockState().blocksToSend(0, 100, false), 100);
        ASSERT_EQ(c.blocks, pass.size());
        EXPECT_EQ(c.blocks - 1, pass.back().first);
        EXPECT_TRUE(data.blockState().allBlocksSent());
    }
}

// A lossy, reordering link with delayed acknowledgements. Every block must
// end acknowledged; a pass never yields a block that is acknowledged or
// still in flight; a replay comes only after its entry timed out.
TEST(WrittenBlockStateTest, SeededLossyLinkSimulation) {
    constexpr uint32_t kBlocks = 10'000;
    constexpr double kRoundTripMs = 100;
    constexpr uint64_t kStep = 10'000; // one pass every 10 ms
    constexpr size_t kPerPass = 120;
    std::mt19937_64 rng(0x7ead5eed);
    std::uniform_real_distribution<double> unit(0, 1);
    // One-way flight of 20-120 ms plus an acknowledgement delay of up to 200 ms, so
    // acknowledgements arrive out of send order.
    std::uniform_int_distribution<uint64_t> flight(20'000, 120'000); // one-way, reorders
    std::uniform_int_distribution<uint64_t> ackDelay(0, 200'000);

    Written s;
    s.clear(kBlocks);
    using Event = std::pair<uint64_t, uint32_t>; // ack arrival time, block
    // Min-heap on arrival time, so the acknowledgements due by `now` come off the top first.
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> acks;
    std::vector<uint64_t> lastSent(kBlocks, 0);
    std::vector<bool> everSent(kBlocks, false);
    uint64_t replays = 0;

    // Starts at 1 s so a zero in lastSent never stands for a real send time.
    uint64_t now = 1'000'000;
    // 200,000 steps of 10 ms cap the run at 2,000 simulated seconds if blocks never all get
    // acknowledged.
    for (int step = 0; step < 200'000 && !s.areAllBlocksAcked(); ++step, now += kStep) {
        // Acknowledgements due by now are applied before the pass, as a receiver's replies would
        // be read before sending.
        while (!acks.empty() && acks.top().first <= now) {
            const uint32_t b = acks.top().second;
            acks.pop();
            s.setBlockRangeAcked(BlockRange(b, b));
        }
        const bool newRemain = !s.allBlocksSent();
        // Timeouts at rtt 100 ms: 5.15 s mid-stream, 1.65 s at the tail
        // (shortWait clear); an entry groups sends of up to 300 ms, so a
        // block may be released that much sooner after its own send.
        const uint64_t minAge = (newRemain ? 5'150'000 : 1'650'000) - 300'000;
        Written::BlockIterator it = s.blocksToSend(now, kRoundTripMs, false);
        for (size_t n = 0; n < kPerPass && !it.done(); ++n) {
            const uint32_t b = *it;
            ASSERT_LT(b, kBlocks);
            ASSERT_FALSE(s.ackedBlocks().hasBlock(b)) << b;
            ASSERT_FALSE(s.blocksInFlight().hasBlock(b)) << b;
            if (it.isReplay()) {
                ASSERT_TRUE(everSent[b]) << b;
                // A replay must come strictly later than minAge after the block's own last send.
                ASSERT_GT(now - lastSent[b], minAge) << b;
                ++replays;
            } else {
                ASSERT_FALSE(everSent[b]) << b;
                // A new block is always the one at currBlock, read before ++ moves it.
                ASSERT_EQ(b, s.currBlock());
            }
            everSent[b] = true;
            lastSent[b] = now;
            ++it;
            // About 5 % of the yielded blocks get no acknowledgement and come back only through a
            // replay.
            if (unit(rng) >= 0.05) acks.emplace(now + flight(rng) + ackDelay(rng), b);
        }
        ASSERT_TRUE(invariantsHold(s)) << "step " << step;
    }
    EXPECT_TRUE(s.areAllBlocksAcked());
    EXPECT_EQ(kBlocks, s.ackedBlockCount());
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, kBlocks - 1}}), pairsOf(s.ackedBlocks()));
    // About 5 % are lost once, and a few of their replays too.
    EXPECT_GT(replays, kBlocks * 3 / 100);
    EXPECT_LT(replays, kBlocks * 8 / 100);
}

// ---------------------------------------------------------------------------
// Checkpoints

constexpr uint64_t kStreamBytes = 1000 * 256; // 1000 blocks

// Streams the transfer through its JSON writer operator; the text serves both for key-order checks
// and for exact before/after comparisons.
std::string writeJson(const SenderTransfer& t) {
    q7::json::Writer writer;
    writer << t;
    return writer.string();
}

// Produces the text a BlockRangeList writes, used as the blocksFlushed value in hand-built
// records.
std::string flushedJson(const BlockRangeList& list) {
    q7::json::Writer writer;
    writer << list;
    return writer.string();
}

// Builds the same 1000-block file stream for every transfer. `stream` is declared first, so it is
// destroyed after the transfer that was given its address.
struct Fixture {
    Fixture() {
        EXPECT_TRUE(stream.initFromString(std::string(kStreamBytes, 'd')));
        SenderTransferTestAccess::attachFileStream(transfer, &stream);
    }
    kz::MemoryStream stream;
    SenderTransfer transfer;
};

// A sub-transfer that has sent some of its file stream and had a checkpoint
// confirmed.
void makeProgress(SenderTransfer& t) {
    SenderTransfer::StreamData& data = SenderTransferTestAccess::fileStream(t);
    Written& s = data.blockState();
    take(s.blocksToSend(0, 100, false), 600);
    s.setBlockRangeAcked(BlockRange(0, 199));
    s.setBlockRangeAcked(BlockRange(300, 349));
    s.setPendingFlush(4242);
    s.setBlockRangeAcked(BlockRange(350, 399));
    ASSERT_TRUE(s.setPendingFlushConfirmed(4242));
    data.resumeCount = 1;
    data.packetsSent = 2;
    data.packetsRecv = 3;
    data.bytesSent = 4;
    data.bytesRecv = 5;
    data.blocksSent = 6;
    data.blocksRetransmitted = 0xFFFFFFFFFFFFFFFFull;
    SenderTransferTestAccess::setState(t, SenderTransfer::State_WaitFinalizing);
    SenderTransferTestAccess::setError(t, "quote \" and line\nend");
    SenderTransferTestAccess::setSettings(t, 3, 60, true, 0x1234567890ull, SenderTransfer::WriteManifest_Resumed);
}

TEST(SenderTransferCheckpointTest, WritesKeysInOrderAndReadsBackToTheSameText) {
    Fixture a;
    makeProgress(a.transfer);
    const std::string first = writeJson(a.transfer);

    // Reads with exceptions off; the order of the keys is checked on the raw text, because the
    // parsed node does not keep it.
    q7::JsonReader reader(first, false);
    const q7::JsonNode& root = reader.document();
    ASSERT_EQ(q7::JsonNode::Mapping, root.type());
    // Key order as written (the node keeps members sorted, so look at text).
    const char* const keys[] = {"\"state\"",         "\"lastErrorMessage\"", "\"fileStream\"",
                                "\"resumeCount\"",   "\"packetsSent\"",      "\"packetsRecv\"",
                                "\"bytesSent\"",     "\"bytesRecv\"",        "\"blocksSent\"",
                                "\"blocksRetransmitted\"", "\"blockState\"", "\"blockCount\"",
                                "\"currBlock\"",     "\"blocksFlushed\"",    "\"fileErrorList\"",
                                "\"fileIndexList\"", "\"transferFlags\"",    "\"minCipher\"",
                                "\"checkpointFrequencySeconds\"", "\"finalizeAcked\"", "\"recvInstanceId\""};
    size_t at = 0;
    for (const char* key : keys) {
        const size_t found = first.find(key, at);
        ASSERT_NE(std::string::npos, found) << key << " after " << at << " in " << first;
        at = found;
    }
    EXPECT_EQ("init", root["state"].text()); // WaitFinalizing is not final
    EXPECT_EQ(0u, root["fileErrorList"].size());
    EXPECT_EQ(q7::JsonNode::Sequence, root["fileIndexList"].type());
    EXPECT_EQ(1000u, root["fileStream"]["blockState"]["blockCount"].uintValue());
    EXPECT_EQ(600u, root["fileStream"]["blockState"]["currBlock"].uintValue());
    EXPECT_EQ(2u, root["minCipher"].uintValue());
    EXPECT_TRUE(SenderTransfer::deserializeTest(root));
    // The record passes both the shape check and the fit check against a's own 1000-block stream.
    EXPECT_TRUE(a.transfer.checkpointFits(root));

    Fixture b;
    // Restores into a fresh transfer over an identical stream.
    root >> b.transfer;
    EXPECT_EQ(SenderTransfer::State_Init, b.transfer.getState());
    EXPECT_EQ("quote \" and line\nend", b.transfer.lastErrorMessage());
    const Written& restored = b.transfer.fileStreamData().blockState();
    // The flushed set is the restart point and becomes the acknowledged set.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 199}, {300, 349}}), pairsOf(restored.flushedBlocks()));
    EXPECT_EQ(pairsOf(restored.flushedBlocks()), pairsOf(restored.ackedBlocks()));
    // 200 blocks from 0-199 plus 50 from 300-349.
    EXPECT_EQ(250u, restored.ackedBlockCount());
    EXPECT_EQ(600u, restored.currBlock());
    EXPECT_TRUE(restored.blocksInFlight().empty());
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, b.transfer.fileStreamData().blocksRetransmitted);

    // b's own settings stay (they come from the rebuilt transfer), so set
    // them as a's before comparing the texts.
    SenderTransferTestAccess::setSettings(b.transfer, 3, 60, true, 0x1234567890ull,
                                          SenderTransfer::WriteManifest_Resumed);
    // With the settings aligned, writing b gives exactly a's text, so the restore keeps the state,
    // text, counters and block state as written.
    EXPECT_EQ(first, writeJson(b.transfer));

    // The first pass after the restore replays what was sent but not
    // flushed, then goes on with new blocks.
    Written& s = SenderTransferTestAccess::fileStream(b.transfer).blockState();
    // Blocks 200-299 and 350-599 were sent but not flushed, 100 + 250 = 350 replays, so pass[349]
    // is block 599. New blocks then resume at 600, the restored currBlock.
    const auto pass = take(s.blocksToSend(0, 100, false), 352);
    ASSERT_EQ(352u, pass.size());
    EXPECT_EQ((std::pair<uint32_t, bool>{200, true}), pass.front());
    EXPECT_EQ((std::pair<uint32_t, bool>{599, true}), pass[349]);
    EXPECT_EQ((std::pair<uint32_t, bool>{600, false}), pass[350]);
}

// Unlike WaitFinalizing, the error state is written as such and read back as State_Error.
TEST(SenderTransferCheckpointTest, RestoreResetsSessionStateAndIgnoresDerivedKeys) {
    Fixture a;
    makeProgress(a.transfer);
    SenderTransferTestAccess::setState(a.transfer, SenderTransfer::State_Error);
    const std::string text = writeJson(a.transfer);

    Fixture b;
    // b's settings differ from a's (flags 1, frequency 5, recvInstanceId 77, manifest state
    // Acknowledged), so what the read keeps and what it resets can be told apart.
    SenderTransferTestAccess::setSettings(b.transfer, 1, 5, false, 77, SenderTransfer::WriteManifest_Acknowledged);
    q7::JsonReader reader(text, false);
    reader.document() >> b.transfer;
    EXPECT_EQ(SenderTransfer::State_Error, b.transfer.getState());
    EXPECT_TRUE(b.transfer.hasError());
    // Stored flags, frequency and "finalizeAcked" have no effect...
    EXPECT_EQ(1u, b.transfer.transferFlags());
    EXPECT_EQ(5u, b.transfer.checkpointFrequencySeconds());
    EXPECT_EQ(0u, SenderTransferTestAccess::finalizeAcked(b.transfer));
    // ...and the next session starts afresh with the receiver.
    EXPECT_EQ(0u, b.transfer.recvInstanceId());
    EXPECT_EQ(SenderTransfer::WriteManifest_Initial, b.transfer.writeManifestState());
}

// Texts other than "complete" and "error" read as Init. Numbers in the enum's range are taken as
// the state itself, and 12 or -1 leave the state as it was.
TEST(SenderTransferCheckpointTest, StateReadingTable) {
    struct Case {
        const char* value;
        SenderTransfer::State expected;
    };
    const Case cases[] = {
        {"\"complete\"", SenderTransfer::State_Complete},
        {"\"error\"", SenderTransfer::State_Error},
        {"\"init\"", SenderTransfer::State_Init},
        {"\"sending\"", SenderTransfer::State_Init},
        {"3", SenderTransfer::State_SendingFiles},
        {"9", SenderTransfer::State_Error},
        {"12", SenderTransfer::State_Complete}, // out of range: unchanged
        {"-1", SenderTransfer::State_Complete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Fixture f;
        // Preset to Complete so that a read which leaves the state unchanged shows as Complete.
        SenderTransferTestAccess::setState(f.transfer, SenderTransfer::State_Complete);
        // The text has no fileErrorList, fileIndexList or settings keys, and the read still
        // succeeds with exceptions on.
        const std::string text = std::string(R"({"state": )") + c.value +
                                 R"(, "lastErrorMessage": "", "fileStream": {"resumeCount": 0, "packetsSent": 0,
            "packetsRecv": 0, "bytesSent": 0, "bytesRecv": 0, "blocksSent": 0, "blocksRetransmitted": 0,
            "blockState": {"blockCount": 1000, "currBlock": 0, "blocksFlushed": {"size": 0}}}})";
        q7::JsonReader reader(text, true);
        ASSERT_NO_THROW(reader.document() >> f.transfer);
        EXPECT_EQ(c.expected, f.transfer.getState());
    }
}

// Checkpoint texts with one thing changed from a valid one, for a file
// stream of 1000 blocks.
struct Variant {
    std::string state = "\"init\"";
    std::string message = "\"\"";
    std::string fileStream; // when set, replaces the whole stream object
    std::map<std::string, std::string> counters;
    std::string blockState; // when set, replaces the whole block-state object
    std::string blockCount = "1000";
    std::string currBlock = "600";
    std::string flushed;
};

// Each member ends in a comma, so every built object closes with an "extra": 0 member. The valid
// case therefore also shows that unknown keys are accepted.
std::string member(const std::string& key, const std::string& value) {
    return value == "-" ? std::string() : "\"" + key + "\": " + value + ", ";
}

std::string variantText(const Variant& v, const std::string& defaultFlushed) {
    std::string blockState = v.blockState;
    if (blockState.empty()) {
        blockState = "{" + member("blockCount", v.blockCount) + member("currBlock", v.currBlock) +
                     member("blocksFlushed", v.flushed.empty() ? defaultFlushed : v.flushed) + "\"extra\": 0}";
    }
    std::string stream = v.fileStream;
    if (stream.empty()) {
        stream = "{";
        // Counters default to 1 unless the variant gives another text.
        for (const char* key : {"resumeCount", "packetsSent", "packetsRecv", "bytesSent", "bytesRecv", "blocksSent",
                                "blocksRetransmitted"}) {
            auto it = v.counters.find(key);
            stream += member(key, it == v.counters.end() ? "1" : it->second);
        }
        stream += member("blockState", blockState) + "\"extra\": 0}";
    }
    return "{" + member("state", v.state) + member("lastErrorMessage", v.message) + member("fileStream", stream) +
           R"("fileErrorList": [], "fileIndexList": [], "transferFlags": 0, "minCipher": 2,
           "checkpointFrequencySeconds": 0, "finalizeAcked": false, "recvInstanceId": 0})";
}

// Each case is checked three ways: deserializeTest for shape alone, checkpointFits for shape plus
// a match with the 1000-block stream, and operator>>, which either refuses or restores. Neither
// test call may change the transfer, in either reader mode.
TEST(SenderTransferCheckpointTest, ValidationTableAndRefusedReadsChangeNothing) {
    BlockRangeList flushed;
    flushed.addRange(0, 99);
    // The default flushed set 0-99 fits the stream.
    const std::string goodFlushed = flushedJson(flushed);
    BlockRangeList reachingEnd;
    // Range 900-1000 names block 1000, one past the last index 999, so it reads well but does not
    // fit; range 999-999 does fit.
    reachingEnd.addRange(900, 1000);
    BlockRangeList lastBlock;
    lastBlock.addRange(999, 999);

    struct Case {
        const char* name;
        Variant v;
        bool valid;       // deserializeTest
        bool fits;        // checkpointFits: valid and matches the 1000-block stream
        bool readRefused; // operator>> reports and changes nothing
    };
    auto with = [](auto change) {
        Variant v;
        change(v);
        return v;
    };
    // Some shape failures are not refused by the read. A missing state or a state of 12 or -1
    // leaves the state as it was, as in the state table. Fitting needs a blockCount of exactly
    // 1000, a currBlock of at most 1000, and flushed blocks below 1000. The counter max is 2^64 -
    // 1, and 4294967296 is 2^32.
    const Case cases[] = {
        {"valid", Variant(), true, true, false},
        {"state missing", with([](Variant& v) { v.state = "-"; }), false, false, false},
        {"message missing", with([](Variant& v) { v.message = "-"; }), false, false, true},
        {"fileStream missing", with([](Variant& v) { v.fileStream = "-"; }), false, false, true},
        {"state 12", with([](Variant& v) { v.state = "12"; }), false, false, false},
        {"state -1", with([](Variant& v) { v.state = "-1"; }), false, false, false},
        {"state true", with([](Variant& v) { v.state = "true"; }), false, false, true},
        {"state 1.5", with([](Variant& v) { v.state = "1.5"; }), false, false, true},
        {"state null", with([](Variant& v) { v.state = "null"; }), false, false, true},
        {"state object", with([](Variant& v) { v.state = "{}"; }), false, false, true},
        {"state 9", with([](Variant& v) { v.state = "9"; }), true, true, false},
        {"state other text", with([](Variant& v) { v.state = "\"paused\""; }), true, true, false},
        {"message number", with([](Variant& v) { v.message = "5"; }), false, false, true},
        {"fileStream array", with([](Variant& v) { v.fileStream = "[]"; }), false, false, true},
        {"counter missing", with([](Variant& v) { v.counters["bytesRecv"] = "-"; }), false, false, true},
        {"counter negative", with([](Variant& v) { v.counters["packetsSent"] = "-1"; }), false, false, true},
        {"counter text", with([](Variant& v) { v.counters["blocksSent"] = "\"1\""; }), false, false, true},
        {"counter double", with([](Variant& v) { v.counters["resumeCount"] = "1.5"; }), false, false, true},
        {"counter max", with([](Variant& v) { v.counters["bytesSent"] = "18446744073709551615"; }), true, true, false},
        {"blockState missing", with([](Variant& v) { v.blockState = "-"; }), false, false, true},
        {"blockState text", with([](Variant& v) { v.blockState = "\"x\""; }), false, false, true},
        {"blockCount missing", with([](Variant& v) { v.blockCount = "-"; }), false, false, true},
        {"blockCount over 32 bits", with([](Variant& v) { v.blockCount = "4294967296"; }), false, false, true},
        {"currBlock negative", with([](Variant& v) { v.currBlock = "-1"; }), false, false, true},
        {"blocksFlushed missing", with([](Variant& v) { v.flushed = "-"; }), false, false, true},
        {"blocksFlushed bad", with([](Variant& v) { v.flushed = R"({"size": 2})"; }), false, false, true},
        {"blocksFlushed array", with([](Variant& v) { v.flushed = "[]"; }), false, false, true},
        // Records that read well but do not fit the rebuilt stream.
        {"blockCount smaller", with([](Variant& v) { v.blockCount = "999"; }), true, false, true},
        {"blockCount larger", with([](Variant& v) { v.blockCount = "1001"; }), true, false, true},
        {"currBlock beyond", with([](Variant& v) { v.currBlock = "1001"; }), true, false, true},
        {"currBlock at end", with([](Variant& v) { v.currBlock = "1000"; }), true, true, false},
        {"flushed reaching end", with([&](Variant& v) { v.flushed = flushedJson(reachingEnd); }), true, false, true},
        {"flushed last block", with([&](Variant& v) { v.flushed = flushedJson(lastBlock); }), true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = variantText(c.v, goodFlushed);
        Fixture f;
        makeProgress(f.transfer);
        const std::string before = writeJson(f.transfer);

        // Both reader modes must give the same test results and leave the transfer untouched.
        for (bool exceptions : {false, true}) {
            q7::JsonReader reader(exceptions);
            ASSERT_TRUE(reader.loadString(text, q7::JsonReader::Report)) << text;
            const q7::JsonNode& root = reader.document();
            EXPECT_EQ(c.valid, SenderTransfer::deserializeTest(root));
            EXPECT_EQ(c.fits, f.transfer.checkpointFits(root));
            EXPECT_EQ(before, writeJson(f.transfer)) << "a test changed the transfer";
        }
        // For shape-valid records the nested validators agree with the top-level ones: without a
        // count they check shape only, and with 1000 they also check the fit.
        if (c.valid) {
            q7::JsonReader reader(text, false);
            const q7::JsonNode& stream = reader.document()["fileStream"];
            EXPECT_TRUE(SenderTransfer::StreamData::deserializeTest(stream));
            EXPECT_TRUE(Written::deserializeTest(stream["blockState"]));
            EXPECT_EQ(c.fits, SenderTransfer::StreamData::deserializeTest(stream, 1000));
            EXPECT_EQ(c.fits, Written::deserializeTest(stream["blockState"], 1000));
        }
        // With exceptions on, a refused read throws and leaves the written text unchanged.
        if (c.readRefused) {
            q7::JsonReader reader(text, true);
            EXPECT_ANY_THROW(reader.document() >> f.transfer);
            EXPECT_EQ(before, writeJson(f.transfer));
            if (c.valid) {
                // Without exceptions the refusal of an unfitting record is
                // the same.
                q7::JsonReader quiet(text, false);
                quiet.document() >> f.transfer;
                EXPECT_EQ(before, writeJson(f.transfer));
            }
        } else if (c.fits) {
            q7::JsonReader reader(text, true);
            EXPECT_NO_THROW(reader.document() >> f.transfer);
            const Written& restored = f.transfer.fileStreamData().blockState();
            EXPECT_FALSE(restored.ackedBlocks().empty());
            EXPECT_EQ(pairsOf(restored.flushedBlocks()), pairsOf(restored.ackedBlocks()));
            EXPECT_EQ(restored.flushedBlocks().calculateBlockCount(), restored.ackedBlockCount());
        }
    }
}

// Each error is a JsonRuntimeError whose message begins with the given text. find == 0 checks that
// prefix. The block state keeps its 5 blocks, so a failed read leaves it unchanged.
TEST(SenderTransferCheckpointTest, NestedReadersReportNotAMappingAndMissingKeys) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"([1])", "not a mapping"},
        {R"({"blockCount": 1, "currBlock": 0})", "Required key not found: blocksFlushed"},
        {R"({"blockCount": "1", "currBlock": 0, "blocksFlushed": {"size": 0}})", "Failed to parse key: \"blockCount\": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        q7::JsonReader reader(c.text, true);
        Written s;
        s.clear(5);
        try {
            reader.document() >> s;
            ADD_FAILURE() << "no error";
        } catch (const q7::JsonRuntimeError& e) {
            EXPECT_EQ(0u, std::string(e.what()).find(c.message)) << e.what();
        }
        EXPECT_EQ(5u, s.totalBlocks());
    }
    // StreamData refuses a bare number as well.
    q7::JsonReader reader("7", true);
    SenderTransfer::StreamData data;
    EXPECT_THROW(reader.document() >> data, q7::JsonRuntimeError);
}

// With an empty flushed set and currBlock 3, nothing counts as acknowledged. Blocks 0-2 come back
// as replays, and block 3 is the first new one.
TEST(SenderTransferCheckpointTest, EmptyFlushedSetReplaysEverythingBelowCurrBlock) {
    Fixture f;
    Variant v;
    v.currBlock = "3";
    const std::string text = variantText(v, R"({"size": 0})");
    q7::JsonReader reader(text, true);
    reader.document() >> f.transfer;
    Written& s = SenderTransferTestAccess::fileStream(f.transfer).blockState();
    EXPECT_EQ(0u, s.ackedBlockCount());
    const auto pass = take(s.blocksToSend(0, 100, false), 4);
    EXPECT_EQ((std::vector<std::pair<uint32_t, bool>>{{0, true}, {1, true}, {2, true}, {3, false}}), pass);
}

// The manifest stream goes on the wire: whatever state earlier manifests left
// in the compressor of the thread, each one's bytes are its length then
// zlib's one-shot compression, as a peer decoding with uncompress expects.
TEST(SenderTransferManifestStreamTest, EachManifestEncodesAsItsLengthThenOneShotCompression) {
    std::mt19937 random(7);
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string repetitive;
    for (int i = 0; repetitive.size() < 3000000; ++i)
        repetitive += R"({"path": "dir/file)" + std::to_string(i % 977) + R"(.bin", "size": 4096},)";
    // Large before small and back, so that a reused state would show.
    const std::vector<std::string> texts{repetitive, "", R"({"files": []})", noise, "x", repetitive.substr(0, 70000),
                                         noise.substr(0, 1)};
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        SCOPED_TRACE(i);
        // compressBound gives room for the worst case; compress then shrinks expectedLength to the
        // bytes it wrote.
        uLongf expectedLength = compressBound(static_cast<uLong>(text.size()));
        std::vector<uint8_t> expected(expectedLength);
        ASSERT_EQ(Z_OK, compress(expected.data(), &expectedLength, reinterpret_cast<const Bytef*>(text.data()),
                                 static_cast<uLong>(text.size())));
        expected.resize(expectedLength);
        // Starts non-empty. The size check below shows the old bytes are replaced, not appended
        // to.
        std::vector<uint8_t> blob{1, 2, 3};
        ASSERT_TRUE(SenderTransfer::encodeManifestStream(text, &blob));
        ASSERT_EQ(expected.size() + 4, blob.size());
        // The 4-byte prefix is the uncompressed length, little-endian.
        const uint32_t length = uint32_t(blob[0]) | uint32_t(blob[1]) << 8 | uint32_t(blob[2]) << 16 |
                                uint32_t(blob[3]) << 24;
        EXPECT_EQ(text.size(), length);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), blob.begin() + 4));
    }
}

} // namespace
