/*
 * Tests the transfer state record. It checks how the progress and queue values map to a state name
 * and to the processing and finished flags, which fields equality compares and how it compares
 * rates, and how combineTransferStats adds one set of counters into another.
 */
#include "server/transfer/transferstate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using kz::TransferProgressState;
using kz::TransferQueueState;
using kz::TransferState;
using kz::TransferStats;

// The name is decided by progress first, then by queue, and the two flags follow the same order.
TEST(TransferStateTest, NamesProcessingAndFinishedFollowProgressThenQueueState) {
    struct Case {
        uint32_t progress;
        uint32_t queue;
        const char* name;
        bool processing;
        bool finished;
    };
    // Progress 2 and 3 name the state and finish it whatever the queue. Otherwise queue 2 means
    // suspended and not processing, and progress 0 or 1 with queue 0 or 1 gives pending, resuming
    // or sending while processing. For the out-of-range progress, processing still follows the
    // queue and finished is false.
    const Case cases[] = {
        {0, 0, "pending", true, false},
        {0, 1, "pending", true, false},
        {0, 2, "suspended", false, false},
        {1, 0, "resuming", true, false},
        {1, 1, "sending", true, false},
        {1, 2, "suspended", false, false},
        {2, 0, "complete", false, true},
        {2, 1, "complete", false, true},
        {2, 2, "complete", false, true},
        {3, 0, "error", false, true},
        {3, 1, "error", false, true},
        {3, 2, "error", false, true},
        // A progress value outside the enumeration names no known state.
        {4, 1, "error", true, false},
        {0xffffffff, 2, "error", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "progress " << c.progress << " queue " << c.queue);
        TransferState state;
        // Raw values are cast in, including ones outside the enumerations.
        state.progressState = static_cast<TransferProgressState>(c.progress);
        state.queueState = static_cast<TransferQueueState>(c.queue);
        EXPECT_EQ(c.name, state.getStateString());
        EXPECT_EQ(c.processing, state.isProcessing());
        EXPECT_EQ(c.finished, state.isFinished());
    }

    // A default-constructed state is pending and processing.
    const TransferState fresh;
    EXPECT_EQ("pending", fresh.getStateString());
    EXPECT_TRUE(fresh.isProcessing());
    EXPECT_FALSE(fresh.isFinished());
}

// Every field set to a value no default has, so that a comparison that
// skips a field or compares one with another shows up.
TransferState fullState() {
    TransferState state;
    state.snapshotTime = 11;
    state.times = {101, 102, 103, 104, 105, 15};
    state.queueState = kz::TransferQueued;
    state.progressState = kz::TransferSending;
    state.blockSize = 1024;
    state.priority = 7;
    state.lane = "bulk";
    state.sendRateMax = 125000.5f;
    state.checkpointFrequencySeconds = 30;
    state.lastError = "disk full";
    state.transferSendRate = 1.5f;
    state.transferDataSendRate = 2.5f;
    state.transferThroughputRate = 3.5f;
    state.transferFileReadRate = 4.5f;
    state.transferNetSendRate = 5.5f;
    // Nine distinct counter values, so no two fields compare equal by chance.
    state.stats = {21, 22, 23, 24, 25, 26, 27, 28, 29};
    // File flags are set even though equality ignores them, as the next test shows.
    state.transferFileFlags = {0x10, 0};
    return state;
}

TEST(TransferStateTest, EqualityIgnoresSnapshotTimeAndFileFlagsOnly) {
    const TransferState base = fullState();
    TransferState later = base;
    later.snapshotTime = 999;
    // snapshotTime and transferFileFlags both differ, yet the states must still compare equal.
    later.transferFileFlags = {1, 2, 3};
    EXPECT_TRUE(base == later);
    EXPECT_FALSE(base != later);

    using Change = std::function<void(TransferState&)>;
    // Each entry changes a single field of a copy, and every such change must break equality.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"requestTimeOfDay", [](TransferState& s) { s.times.requestTimeOfDay++; }},
        {"requestTime", [](TransferState& s) { s.times.requestTime++; }},
        {"queueTime", [](TransferState& s) { s.times.queueTime++; }},
        {"startTime", [](TransferState& s) { s.times.startTime++; }},
        {"endTime", [](TransferState& s) { s.times.endTime++; }},
        {"validTimes", [](TransferState& s) { s.times.validTimes = 7; }},
        {"queueState", [](TransferState& s) { s.queueState = kz::TransferNotQueued; }},
        {"progressState", [](TransferState& s) { s.progressState = kz::TransferComplete; }},
        {"blockSize", [](TransferState& s) { s.blockSize = 256; }},
        {"priority", [](TransferState& s) { s.priority = 8; }},
        {"lane", [](TransferState& s) { s.lane = "bulk2"; }},
        {"sendRateMax", [](TransferState& s) { s.sendRateMax = -1; }},
        {"checkpointFrequencySeconds", [](TransferState& s) { s.checkpointFrequencySeconds = 0; }},
        {"lastError", [](TransferState& s) { s.lastError.clear(); }},
        {"transferSendRate", [](TransferState& s) { s.transferSendRate = 1.25f; }},
        {"transferDataSendRate", [](TransferState& s) { s.transferDataSendRate = 0; }},
        {"transferThroughputRate", [](TransferState& s) { s.transferThroughputRate = 0; }},
        {"transferFileReadRate", [](TransferState& s) { s.transferFileReadRate = 0; }},
        {"transferNetSendRate", [](TransferState& s) { s.transferNetSendRate = 0; }},
        {"totalBlocks", [](TransferState& s) { s.stats.totalBlocks++; }},
        {"blocksSent", [](TransferState& s) { s.stats.blocksSent++; }},
        {"blocksAcked", [](TransferState& s) { s.stats.blocksAcked++; }},
        {"blocksRetransmitted", [](TransferState& s) { s.stats.blocksRetransmitted++; }},
        {"totalBytes", [](TransferState& s) { s.stats.totalBytes++; }},
        {"bytesSent", [](TransferState& s) { s.stats.bytesSent++; }},
        {"bytesRecv", [](TransferState& s) { s.stats.bytesRecv++; }},
        {"packetsSent", [](TransferState& s) { s.stats.packetsSent++; }},
        {"packetsRecv", [](TransferState& s) { s.stats.packetsRecv++; }},
    };
    for (const auto& [field, change] : changes) {
        SCOPED_TRACE(field);
        TransferState other = base;
        change(other);
        EXPECT_FALSE(base == other);
        EXPECT_TRUE(base != other);
        // Checked from both sides, so a comparison that reads only one operand's fields shows.
        EXPECT_FALSE(other == base);
    }
}

TEST(TransferStateTest, RatesCompareAsFloats) {
    TransferState a = fullState();
    TransferState b = a;
    a.transferSendRate = 0.0f;
    // Float comparison treats 0 and -0 as equal, which a byte-by-byte comparison would not.
    b.transferSendRate = -0.0f;
    EXPECT_TRUE(a == b);

    // A rate that is not a number never equals itself: such a snapshot
    // always counts as changed.
    a.transferNetSendRate = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(a == a);
}

TEST(TransferStatsTest, CombineAddsEachCounterToItsOwnWrappingAround) {
    // Distinct powers of ten show a counter added into the wrong field.
    TransferStats total = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    const TransferStats more = {2, 20, 200, 2000, 20000, 200000, 2000000, 20000000, 200000000};
    // Each field gains its own counterpart: 1 + 2 = 3, 10 + 20 = 30, and so on up to 300000000.
    kz::combineTransferStats(&total, more);
    const TransferStats expected = {3, 30, 300, 3000, 30000, 300000, 3000000, 30000000, 300000000};
    EXPECT_TRUE(total == expected);

    const uint64_t max = std::numeric_limits<uint64_t>::max();
    TransferStats nearFull = {max, max, max, max, max, max, max, max, max};
    // Adding 2 to the maximum wraps to 1, since unsigned 64-bit addition is modulo 2^64.
    kz::combineTransferStats(&nearFull, {2, 3, 4, 5, 6, 7, 8, 9, 10});
    const TransferStats wrapped = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_TRUE(nearFull == wrapped);

    // A null total is passed; the test only needs the call to return.
    kz::combineTransferStats(nullptr, more);

    // Changing only the last counter checks that TransferStats equality covers it too.
    TransferStats other = expected;
    other.packetsRecv = 0;
    EXPECT_FALSE(other == expected);
}

} // namespace
