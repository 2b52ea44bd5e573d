// The sender destination: rate clamping, the send-interval ring and the
// average send rate, connection errors, the pending commands, the lane
// lists, and the snapshots other threads copy.
#include "server/sender/senderdestination.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::PriorityLane;
using kz::SenderDestination;
using Dest = boost::intrusive_ptr<SenderDestination>;
using LaneList = SenderDestination::LaneList;
using State = SenderDestination::State;

// One fake clock shared by every destination made here, so a time set in one place holds for every
// later creation, connection error and snapshot until it is set again.
tw::test::FakeClock gClock{0};

// The default rate of -1 stays -1 under the clamp shown in ClampSendRate. An empty command list
// gives a destination with no pending commands.
Dest makeDestination(SenderDestination::PendingCancels pending = {}, float rate = -1) {
    return SenderDestination::create("dest-1", rate, "key text", pending, gClock);
}

// Copies each installed lane's name and rate into a plain LaneList, so installed lanes can be
// compared through describe like any other list.
LaneList installedLanes(const SenderDestination& dest) {
    LaneList out;
    for (const auto& lane : dest.lanes()) out.push_back(PriorityLane{lane.name, lane.rate});
    return out;
}

// Builds "name:rate " for each lane. std::to_string prints six decimals, so {"high", 0.7f} becomes
// "high:0.700000 ". Two rates that differ only past the sixth decimal therefore compare equal.
std::string describe(const LaneList& lanes) {
    std::string out;
    for (const auto& lane : lanes) out += lane.name + ":" + std::to_string(lane.rate) + " ";
    return out;
}

// Fills a fresh State through the getter's out-parameter. The lane and command lists inside it are
// shared pointers, so the returned copy points at the published lists; pointer comparisons
// elsewhere rely on this.
State snapshot(SenderDestination& dest) {
    State state;
    dest.getStateSnapshot(&state);
    return state;
}

// The cases show the clamp's three regions. Any negative rate becomes -1. Anything from 0 up to
// 3000 is raised to 3000. Anything above 3000 is kept as given.
TEST(SenderDestinationTest, ClampSendRate) {
    const struct {
        float in;
        float out;
    } cases[] = {
        {-0.5f, -1.0f}, {-1.0f, -1.0f}, {-1e9f, -1.0f}, {0.0f, 3000.0f},
        {2999.9f, 3000.0f}, {3000.0f, 3000.0f}, {1e9f, 1e9f},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, SenderDestination::clampSendRateBps(c.in)) << c.in;

    // The rate passed at creation goes through the same clamp, so 10 reads back as 3000. The
    // setter clamps as well, turning -7 into -1.
    Dest dest = makeDestination({}, 10);
    EXPECT_EQ(3000.0f, dest->sendRateMaxBps());
    dest->setSendRateMaxBps(-7);
    EXPECT_EQ(-1.0f, dest->sendRateMaxBps());
}

TEST(SenderDestinationTest, NewDestinationHasDefaultLanesAndFirstSnapshot) {
    // The time set here becomes both the creation time and the time of the first snapshot.
    gClock.setNowUs(123456789);
    SenderDestination::PendingCancels pending{{"t1", kz::SimpleCommand_Cleanup}};
    Dest dest = makeDestination(pending, 5000);
    EXPECT_EQ("dest-1", dest->destinationId());
    EXPECT_EQ("key text", dest->destinationPublicKey());
    EXPECT_FALSE(dest->destinationPublicKeyValidated());
    EXPECT_EQ(123456789u, dest->creationTime());

    // Default lanes in lane-number order. Their rates sum to 1, and the idle lane comes last with
    // rate 0.
    const LaneList expected{{"high", 0.7f}, {"normal", 0.25f}, {"low", 0.05f}, {"idle", 0.0f}};
    EXPECT_EQ(describe(expected), describe(installedLanes(*dest)));

    // A snapshot is readable right after creation, before any snapshotDestination call, and
    // carries the pending command passed to create.
    State state = snapshot(*dest);
    EXPECT_EQ(dest->creationTime(), state.snapshotTime);
    EXPECT_EQ(0u, state.queuedTransferCount);
    EXPECT_EQ(0.0f, state.sendRateAveBps);
    EXPECT_EQ(5000.0f, state.sendRateMaxBps);
    EXPECT_EQ(SenderDestination::None, state.connectionError);
    EXPECT_EQ(0u, state.flags);
    ASSERT_TRUE(state.lanes);
    EXPECT_EQ(describe(expected), describe(*state.lanes));
    ASSERT_TRUE(state.pendingCancels);
    EXPECT_EQ(1u, state.pendingCancels->size());

    // Lane numbers are positions in the installed order. Lookup is case-sensitive, so "Normal"
    // gives -1, as do the empty string and unknown names.
    const struct {
        const char* name;
        int number;
    } lookups[] = {{"high", 0}, {"normal", 1}, {"low", 2}, {"idle", 3}, {"Normal", -1}, {"", -1}, {"zzz", -1}};
    for (const auto& l : lookups) EXPECT_EQ(l.number, dest->laneNameToNumber(l.name)) << l.name;
}

// Index 3 is the last of the four default lanes; index 4 is one past the end.
TEST(SenderDestinationTest, GetLaneOutOfRangeIsFatal) {
    Dest dest = makeDestination();
    EXPECT_EQ("idle", dest->getLane(3).name);
    // The report goes to the log output, not stderr; the abort is what counts.
    EXPECT_DEATH(dest->getLane(4), "");
}

TEST(SenderDestinationTest, AddBytesSentMergesCutsAndRecords) {
    Dest dest = makeDestination();
    dest->setConnectionError(SenderDestination::NoCompatibleCiphers);

    // Same-start entries merge. Bytes add up (10+5+1 = 16) and the end becomes the latest one
    // seen: max(2000, 3000, 2500) = 3000.
    dest->addBytesSent(1000, 2000, 10);
    dest->addBytesSent(1000, 3000, 5); // same start: one entry, later end
    dest->addBytesSent(1000, 2500, 1); // an earlier end never shortens it
    ASSERT_EQ(1u, dest->sentBytes().size());
    EXPECT_EQ(3000u, dest->sentBytes().back().endTime);
    EXPECT_EQ(16u, dest->sentBytes().back().bytes);

    // A start of 2200 lies inside 1000–3000, so the older entry's end is cut to 2200 and a new
    // entry holding only its own 7 bytes is appended.
    dest->addBytesSent(2200, 4000, 7); // begins inside: the first is cut
    ASSERT_EQ(2u, dest->sentBytes().size());
    EXPECT_EQ(2200u, dest->sentBytes().front().endTime);
    EXPECT_EQ(7u, dest->sentBytes().back().bytes);

    // A start of 5000 lies after 4000, so the second entry keeps its end and a third entry is
    // appended.
    dest->addBytesSent(5000, 6000, 1); // begins after: the previous one stays
    EXPECT_EQ(4000u, dest->sentBytes()[1].endTime);

    // updateRates extends the newest entry only when the given start matches its start (5000). A
    // start of 4999 matches nothing, so the end stays 6500.
    dest->updateRates(5000, 6500);
    EXPECT_EQ(6500u, dest->sentBytes().back().endTime);
    dest->updateRates(4999, 9999); // not the newest interval's start
    EXPECT_EQ(6500u, dest->sentBytes().back().endTime);

    // Publishes at 7000. lastSendTime is the newest entry's start (5000), not its end (6500), and
    // flags reads 1 after sending alone.
    dest->snapshotDestination(7000);
    State state = snapshot(*dest);
    EXPECT_EQ(SenderDestination::None, state.connectionError);
    EXPECT_EQ(5000u, state.lastSendTime);
    EXPECT_EQ(1u, state.flags);
}

// 2010 pushes of non-overlapping intervals into a ring of 2009 drop only the first. The front is
// therefore the second push: start 9000100, 2 bytes.
TEST(SenderDestinationTest, RingKeepsNewest2009Intervals) {
    Dest dest = makeDestination();
    for (uint64_t i = 0; i < 2010; ++i) dest->addBytesSent(9000000 + i * 100, 9000000 + i * 100 + 100, i + 1);
    const auto& ring = dest->sentBytes();
    ASSERT_EQ(2009u, ring.size());
    EXPECT_EQ(9000100u, ring.front().startTime);
    EXPECT_EQ(2u, ring.front().bytes);
    EXPECT_EQ(2010u, ring.back().bytes);

    // All 2010 lie within two seconds; only the kept ones count, from the
    // start of the oldest kept one.
    const uint64_t now = 9000000 + 2010 * 100;
    // Bytes 1..2010 sum to 2010·2011/2 = 2021055; the dropped first entry takes away 1 byte. The
    // divisor runs from the oldest kept start 9000100 to now 9201000, which is 200900 µs, or
    // 0.2009 s.
    const double kept = 2010.0 * 2011.0 / 2.0 - 1.0;
    EXPECT_FLOAT_EQ(static_cast<float>(kept / ((now - 9000100) / 1e6)),
                    SenderDestination::calcSendRateAveBps(ring, now));
}

TEST(SenderDestinationTest, AverageSendRate) {
    using Entry = SenderDestination::SentBytes;
    // The window reaching 8000000 when now is 10000000 makes it two seconds long. A straddling
    // entry 7M–9M counts only its 8M–9M half: 500 bytes over 2 s is 250. Otherwise the divisor
    // runs from the oldest counted start to now, so 9.5M–9.6M gives 1000 / 0.5 s = 2000. The walk
    // goes from newest to oldest and stops at the first entry outside the window.
    const struct {
        const char* what;
        std::vector<Entry> entries; // oldest first
        uint64_t now;
        float expected;
    } cases[] = {
        {"empty", {}, 10000000, 0},
        {"straddles the edge: half counts", {{7000000, 9000000, 1000}}, 10000000, 250},
        {"inside the window", {{9500000, 9600000, 1000}}, 10000000, 2000},
        {"two inside", {{8500000, 9000000, 1000}, {9000000, 9500000, 1000}}, 10000000, 2000 / 1.5f},
        {"newest too old", {{1000000, 7000000, 1000}}, 10000000, 0},
        {"an old newest entry ends the walk", {{9000000, 9500000, 1000}, {1000000, 2000000, 1000}}, 10000000, 0},
        {"old entries before the window are not counted",
         {{1000000, 2000000, 5000}, {9000000, 9500000, 1000}}, 10000000, 1000},
        {"ends exactly at the edge", {{7000000, 8000000, 1000}}, 10000000, 0},
        {"no bytes", {{9500000, 9600000, 0}}, 10000000, 0},
        {"no time since the window start", {{10000000, 10000000, 100}}, 10000000, 0},
    };
    for (const auto& c : cases) {
        // A fresh ring of the real capacity for each case, so entries never leak between cases.
        SenderDestination::SentBytesRing ring(SenderDestination::kSentBytesCapacity);
        for (const auto& e : c.entries) ring.push_back(e);
        const float rate = SenderDestination::calcSendRateAveBps(ring, c.now);
        // An entry starting exactly at now gives a zero-length span. The result must then be 0,
        // not infinity or NaN.
        EXPECT_TRUE(std::isfinite(rate)) << c.what;
        EXPECT_FLOAT_EQ(c.expected, rate) << c.what;
    }
}

// None maps to the empty string; every other error has its own message.
TEST(SenderDestinationTest, ConnectionErrorTexts) {
    const struct {
        SenderDestination::ConnectionError error;
        const char* text;
    } cases[] = {
        {SenderDestination::None, ""},
        {SenderDestination::IncompatibleProtocolVersion, "Connection error: incompatible protocol version"},
        {SenderDestination::IncompatibleEncryptionSettings, "Connection error: incompatible encryption settings"},
        {SenderDestination::PublicKeyRejected, "Connection error: server public key rejected by destination"},
        {SenderDestination::UnexpectedPublicKey, "Connection error: destination has unexpected public key"},
        {SenderDestination::NoCompatibleCiphers, "Connection error: no compatible encryption ciphers"},
        {SenderDestination::ClientToClient, "Connection error: cannot transfer data between two clients"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.text, SenderDestination::connectionErrorToString(c.error));
}

TEST(SenderDestinationTest, ConnectionErrorIsPublishedAndCleared) {
    // Created at 500, error set at 777. Setting an error publishes a snapshot at once, without
    // calling snapshotDestination, so the snapshot time is 777.
    gClock.setNowUs(500);
    Dest dest = makeDestination();
    gClock.setNowUs(777);
    dest->setConnectionError(SenderDestination::UnexpectedPublicKey);
    State state = snapshot(*dest);
    EXPECT_EQ(777u, state.snapshotTime); // published at once
    std::string type = "x", message = "x";
    EXPECT_TRUE(SenderDestination::lastStateError(state, &type, &message));
    EXPECT_EQ("connection error", type);
    EXPECT_EQ("Connection error: destination has unexpected public key", message);
    // Null outputs are accepted, and the result is still reported.
    EXPECT_TRUE(SenderDestination::lastStateError(state, nullptr, nullptr));

    // A ping reply marks the key validated and sets lastRecvTime, but the connection error
    // survives it. Flags reads 2 after a reply alone.
    dest->pingRecved(800); // a ping reply alone leaves the error
    dest->snapshotDestination(801);
    state = snapshot(*dest);
    EXPECT_EQ(SenderDestination::UnexpectedPublicKey, state.connectionError);
    EXPECT_TRUE(dest->destinationPublicKeyValidated());
    EXPECT_EQ(800u, state.lastRecvTime);
    EXPECT_EQ(2u, state.flags);

    // Received bytes do clear the error at the next snapshot. lastStateError then returns false
    // and empties both strings.
    dest->bytesRecved(900);
    dest->snapshotDestination(901);
    state = snapshot(*dest);
    EXPECT_FALSE(SenderDestination::lastStateError(state, &type, &message));
    EXPECT_EQ("", type);
    EXPECT_EQ("", message);
    EXPECT_EQ(900u, state.lastRecvTime);

    // An error set before bytes are sent is cleared by that sending at the next snapshot. Flags
    // reads 3 once both sending and receiving have been seen.
    dest->setConnectionError(SenderDestination::PublicKeyRejected);
    dest->addBytesSent(1000, 1100, 1);
    dest->snapshotDestination(1200);
    state = snapshot(*dest);
    EXPECT_FALSE(SenderDestination::lastStateError(state, &type, &message));
    EXPECT_EQ("", message);
    EXPECT_EQ(3u, state.flags);
}

// The first command for a key wins: Cancel then Delete for "k" keeps Cancel.
TEST(SenderDestinationTest, PendingCommandsKeepTheFirstPerKey) {
    Dest dest = makeDestination();
    dest->cancelTransfer("k", kz::SimpleCommand_Cancel);
    dest->cancelTransfer("k", kz::SimpleCommand_Delete);
    ASSERT_EQ(1u, dest->pendingCancels().size());
    EXPECT_EQ(kz::SimpleCommand_Cancel, dest->pendingCancels().begin()->command);

    // An empty key is ignored both when adding and when completing.
    dest->cancelTransfer(""); // an empty key adds nothing
    dest->cancelTransferComplete("");
    EXPECT_EQ(1u, dest->pendingCancels().size());

    // The count below shows that a command-less cancelTransfer records Cleanup. The pending
    // commands are then k and c as Cancel, a as Cleanup, b as Suspend and d as Delete.
    dest->cancelTransfer("a");
    dest->suspendTransfer("b");
    dest->cancelTransfer("c", kz::SimpleCommand_Cancel);
    dest->cancelTransfer("d", kz::SimpleCommand_Delete);
    EXPECT_EQ(2u, dest->pendingCancelsCount(kz::SimpleCommand_Cancel));
    EXPECT_EQ(1u, dest->pendingCancelsCount(kz::SimpleCommand_Cleanup));
    EXPECT_EQ(1u, dest->pendingCancelsCount(kz::SimpleCommand_Suspend));
    EXPECT_EQ(1u, dest->pendingCancelsCount(kz::SimpleCommand_Delete));
    EXPECT_EQ(0u, dest->pendingCancelsCount(kz::SimpleCommand_Ping));

    // Completing "a" removes it, and an unknown key changes nothing. Clearing Cancel then removes
    // k and c, leaving b and d.
    dest->cancelTransferComplete("a");
    dest->cancelTransferComplete("nope");
    EXPECT_EQ(0u, dest->pendingCancelsCount(kz::SimpleCommand_Cleanup));
    dest->clearPendingCancels(kz::SimpleCommand_Cancel);
    std::string keys;
    for (const auto& p : dest->pendingCancels()) keys += p.transferKey;
    EXPECT_EQ("bd", keys);
}

TEST(SenderDestinationTest, SnapshotsAreCopyOnWrite) {
    Dest dest = makeDestination({{"x", kz::SimpleCommand_Cancel}, {"y", kz::SimpleCommand_Cleanup}});
    dest->snapshotDestination(10);
    State before = snapshot(*dest);

    // With nothing changed, publishing again reuses the previous command list object.
    dest->snapshotDestination(11); // nothing changed: the same copy is shared
    EXPECT_EQ(before.pendingCancels.get(), snapshot(*dest).pendingCancels.get());

    // Commands and lanes change here, but readers keep seeing the old lists until the next
    // snapshotDestination.
    dest->clearPendingCancels(kz::SimpleCommand_Cancel);
    ASSERT_TRUE(dest->setLanes({{"only", 1.0f}}, nullptr).success());
    State unpublished = snapshot(*dest); // changes show with the next snapshot only
    EXPECT_EQ(2u, unpublished.pendingCancels->size());

    dest->snapshotDestination(12);
    State after = snapshot(*dest);
    EXPECT_EQ(1u, after.pendingCancels->size());
    EXPECT_EQ("y", after.pendingCancels->begin()->transferKey);
    ASSERT_EQ(1u, after.lanes->size());

    // The copy taken earlier keeps its lanes and commands.
    EXPECT_EQ(2u, before.pendingCancels->size());
    // The earlier copy still holds the four default lanes, because publishing installs new lists
    // rather than editing shared ones.
    EXPECT_EQ(4u, before.lanes->size());
    EXPECT_EQ("high", (*before.lanes)[0].name);

    // A repeated command for a present key still drops the copy; contents stay.
    dest->cancelTransfer("y", kz::SimpleCommand_Delete);
    // Re-adding a command for the present key "y" leaves Cleanup in place, yet the published list
    // is still a new object.
    dest->snapshotDestination(13);
    State again = snapshot(*dest);
    EXPECT_NE(after.pendingCancels.get(), again.pendingCancels.get());
    EXPECT_EQ(kz::SimpleCommand_Cleanup, again.pendingCancels->begin()->command);
}

// Lanes are sorted by rate, highest first, keeping the given order for equal rates and putting the
// zero-rate lane last. Per-lane checks then run in that order: empty name, second zero-rate lane,
// negative rate. Only after them come the sum check, then uniqueness. This is why a duplicate name
// with a bad sum reports the sum, and a single zero-rate lane fails on the sum.
TEST(SenderDestinationTest, SetLanesValidatesAndSorts) {
    const char* kRequired = "At least one priority lane is required.";
    const char* kEmptyName = "Priority lane names must not be empty.";
    const char* kNegative = "Priority lanes must have non-negative rates.";
    const char* kIdle = "At most one idle priority lane can be provided.";
    const char* kSum = "Priority lane rates must sum to 1.";
    const char* kUnique = "Priority lane names must be unique.";
    const struct {
        const char* what;
        LaneList lanes;
        const char* error; // null: accepted
        LaneList installed;
    } cases[] = {
        {"empty", {}, kRequired, {}},
        {"equal rates keep their order", {{"a", 0.5f}, {"b", 0.5f}}, nullptr, {{"a", 0.5f}, {"b", 0.5f}}},
        {"equal rates keep their order (reversed)", {{"b", 0.5f}, {"a", 0.5f}}, nullptr, {{"b", 0.5f}, {"a", 0.5f}}},
        {"sorted highest first", {{"b", 0.2f}, {"a", 0.8f}}, nullptr, {{"a", 0.8f}, {"b", 0.2f}}},
        {"idle goes last", {{"idle", 0.0f}, {"x", 0.3f}, {"y", 0.7f}}, nullptr,
         {{"y", 0.7f}, {"x", 0.3f}, {"idle", 0.0f}}},
        {"single lane", {{"one", 1.0f}}, nullptr, {{"one", 1.0f}}},
        {"single idle lane", {{"one", 0.0f}}, kSum, {}},
        {"thirds within tolerance", {{"a", 0.3333334f}, {"b", 0.3333333f}, {"c", 0.3333333f}}, nullptr,
         {{"a", 0.3333334f}, {"b", 0.3333333f}, {"c", 0.3333333f}}},
        {"sum short by 0.00002", {{"a", 0.5f}, {"b", 0.49998f}}, kSum, {}},
        {"sum over", {{"a", 0.5f}, {"b", 0.6f}}, kSum, {}},
        {"two idle lanes", {{"a", 0.0f}, {"b", 0.0f}, {"c", 1.0f}}, kIdle, {}},
        {"negative rate though the sum is 1", {{"a", -0.1f}, {"b", 1.1f}}, kNegative, {}},
        {"empty name before a bad sum", {{"", 0.5f}, {"b", 0.2f}}, kEmptyName, {}},
        {"empty name with a good sum", {{"a", 0.5f}, {"", 0.5f}}, kEmptyName, {}},
        // Lanes are examined highest rate first, so a negative lane, sorted
        // last, is reported only after every other lane has passed.
        {"negative lane seen after an empty-named higher lane", {{"neg", -0.5f}, {"", 1.5f}}, kEmptyName, {}},
        {"idle twice reported before negative", {{"n", -1.0f}, {"a", 0.0f}, {"b", 0.0f}, {"c", 2.0f}}, kIdle, {}},
        {"duplicate names", {{"a", 0.5f}, {"a", 0.5f}}, kUnique, {}},
        {"duplicate names with a bad sum", {{"a", 0.5f}, {"a", 0.6f}}, kSum, {}},
        {"NaN rate", {{"a", 1.0f}, {"b", std::nanf("")}}, kSum, {}},
        {"infinite rate", {{"a", INFINITY}}, kSum, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dest dest = makeDestination();
        const LaneList defaults = installedLanes(*dest);
        // The marker is a distinct list placed in the out pointer, so the failure branch can see
        // that setLanes left it untouched.
        auto marker = std::make_shared<const LaneList>(LaneList{{"marker", 1.0f}});
        std::shared_ptr<const LaneList> applied = marker;
        kz::Response response = dest->setLanes(c.lanes, &applied);
        // On failure nothing changes: installed lanes, name lookup and the next published lanes
        // all stay at the defaults.
        if (c.error) {
            EXPECT_FALSE(response.success());
            EXPECT_EQ(c.error, response.message());
            EXPECT_EQ(kz::OperationFailed, response.errorType());
            EXPECT_EQ(marker, applied); // left as it was
            EXPECT_EQ(describe(defaults), describe(installedLanes(*dest)));
            EXPECT_EQ(1, dest->laneNameToNumber("normal"));
            dest->snapshotDestination(1);
            EXPECT_EQ(describe(defaults), describe(*snapshot(*dest).lanes));
        } else {
            EXPECT_TRUE(response.success()) << response.message();
            EXPECT_EQ("", response.message());
            // On success the out pointer receives the sorted installed list, and names map to
            // their new positions. Default names such as "normal" no longer resolve.
            EXPECT_EQ(describe(c.installed), describe(installedLanes(*dest)));
            ASSERT_TRUE(applied);
            EXPECT_EQ(describe(c.installed), describe(*applied));
            for (size_t i = 0; i < c.installed.size(); ++i)
                EXPECT_EQ(static_cast<int>(i), dest->laneNameToNumber(c.installed[i].name));
            EXPECT_EQ(-1, dest->laneNameToNumber("normal"));
            dest->snapshotDestination(1);
            // Compares pointers: the snapshot publishes the very list object handed back through
            // applied, not a copy of it.
            EXPECT_EQ(applied.get(), snapshot(*dest).lanes.get()); // the very list published
        }
    }
}

TEST(SenderDestinationTest, SetLanesAcceptsNullApplied) {
    Dest dest = makeDestination();
    // A null out pointer is accepted and sorting still applies, so y (0.75) becomes lane 0.
    EXPECT_TRUE(dest->setLanes({{"z", 0.25f}, {"y", 0.75f}}, nullptr).success());
    EXPECT_EQ(0, dest->laneNameToNumber("y"));
    EXPECT_EQ(1, dest->laneNameToNumber("z"));
}

// Readers on other threads copy snapshots while the sender thread changes
// the lanes and commands and publishes; every copy must be self-consistent.
// Meant for the thread sanitizer as much as for the checks.
TEST(SenderDestinationTest, ConcurrentSnapshotReaders) {
    // Created at time 0, so the first snapshot has time 0. That is why the command-count check
    // below needs snapshotTime >= 1.
    gClock.setNowUs(0);
    Dest dest = makeDestination();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    std::atomic<int> failures{0};
    // Three reader threads run against the single writer loop below.
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            uint64_t lastTime = 0;
            // At least one read each, however late the thread starts.
            do {
                State state;
                dest->getStateSnapshot(&state);
                float sum = 0;
                // Both alternating lane sets sum to 1, so a copy mixing lanes from two generations
                // would fail this check.
                for (const auto& lane : *state.lanes) sum += lane.rate;
                // Generation g publishes g commands, all CANCEL, and a time of g.
                if (std::fabs(sum - 1.0f) > 0.00001f) ++failures;
                // Within one reader, published times must never go backward.
                if (state.snapshotTime < lastTime) ++failures;
                // Generation g clears when (g-1) % 5 == 0 and otherwise adds one Cancel key, so it
                // publishes (g-1) % 5 commands. For example g=1 gives 0, g=3 gives 2 and g=6 gives
                // 0 again.
                if (state.snapshotTime >= 1 && state.pendingCancels->size() != (state.snapshotTime - 1) % 5) ++failures;
                lastTime = state.snapshotTime;
                ++reads;
            } while (!done.load());
        });
    }
    // Each generation changes the commands and the lanes, then publishes with time g, which the
    // readers' checks depend on.
    for (uint64_t g = 1; g <= 3000; ++g) {
        if ((g - 1) % 5 == 0) dest->clearPendingCancels(kz::SimpleCommand_Cancel);
        else dest->cancelTransfer("key" + std::to_string(g), kz::SimpleCommand_Cancel);
        LaneList lanes = g % 2 ? LaneList{{"a", 0.5f}, {"b", 0.5f}} : LaneList{{"c", 0.25f}, {"d", 0.75f}};
        ASSERT_TRUE(dest->setLanes(lanes, nullptr).success());
        dest->snapshotDestination(g);
    }
    // Set only after the writer finishes. Because each reader's loop checks the flag at the
    // bottom, every reader reads at least once, which gives the lower bound of 3 reads.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_GE(reads.load(), 3u);
}

} // namespace
