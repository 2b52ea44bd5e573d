// The per-address source of a receive server on the test clock: the rate
// history (how written bytes are spread over it, the 2.5 s average), the
// echoed time stamp, counts by transfer state, the error-reply throttles,
// sender commands (with CLEANUP through a real pending-files manager) and
// the command responses and ping replies over a real loopback socket pair.
#include "server/receiver/receiversource.h"

#include "server/receiver/receiverlifetimemanager.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/Time.h"

#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using kz::NetAddress;
using kz::ReceiverSource;
using kz::SecureSocket;
using tw::test::FakeClock;

constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kMs = 1'000;

// The states of a receiving transfer, by value.
enum : uint32_t {
    kInactive = 0,
    kActive = 1,
    kError = 2,
    kComplete = 3,
    kPreempted = 4,
    kSuspended = 5,
    kCancelled = 6,
    kDeleted = 7,
};

const NetAddress kLoopback(0x7F000001, 0, NetAddress::kHostOrder);
const std::array<uint8_t, 12> kServerUid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr uint64_t kInstanceId = 0x1122334455667788ull;

// The history as the diagnostic dump shows it: the open interval, then the
// closed ones newest first.
std::string dump(const ReceiverSource& source) {
    ::testing::internal::CaptureStdout();
    source.printRecvRates();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}
std::string pendingLine(uint64_t bytes, uint64_t start) {
    return "pending: " + std::to_string(bytes) + " " + std::to_string(start) + "\n";
}
std::string intervalLine(uint64_t bytes, uint64_t start, uint64_t end) {
    return std::to_string(bytes) + " [" + std::to_string(start) + "-" + std::to_string(end) + "]\n";
}

// A command body: the command byte, then the strings, each NUL-terminated.
std::vector<uint8_t> body(kz::SimpleCommand command, const std::vector<std::string>& strings) {
    std::vector<uint8_t> out{uint8_t(command)};
    for (const std::string& s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    return out;
}

class Source : public ::testing::Test {
protected:
    uint64_t t0() const { return FakeClock::kStartUs; }
    uint64_t now() const { return clock.nowUs(); }

    void command(ReceiverSource& s, kz::SimpleCommand cmd, const std::vector<std::string>& strings,
                 kz::ReceiverLifetimeManager* lifetime = nullptr) {
        const std::vector<uint8_t> b = body(cmd, strings);
        s.setCommandReceived(b.data(), b.size(), lifetime);
    }

    FakeClock clock;
    ReceiverSource source{NetAddress(0x7F000002, 7000, NetAddress::kHostOrder), clock};
};

// --- Rate history ------------------------------------------------------------

TEST(SourceRate, RateIsBytesOverTheFixedWindowOnceMoreThanATenthOfThreeSecondsIsCovered) {
    struct Case {
        uint64_t bytes, micros;
        float rate;
    };
    const std::vector<Case> cases = {
        {0, 2'500'000, 0},       {1'000'000, 300'000, 0},  {1, 300'001, 0.4f},
        {1'000'000, 1'000'000, 400'000}, // not bytes / micros: the window is fixed
        {2'500'000, 2'500'000, 1'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " B in " + std::to_string(c.micros) + " us");
        const ReceiverSource::Rate rate(c.bytes, c.micros);
        EXPECT_EQ(rate.bytes, c.bytes);
        EXPECT_EQ(rate.micros, c.micros);
        EXPECT_FLOAT_EQ(rate.rate, c.rate);
    }
}

TEST_F(Source, TheOpenIntervalClosesOnlyWhenOlderThanTenMilliseconds) {
    EXPECT_EQ(dump(source), pendingLine(0, t0()));
    clock.advanceUs(10 * kMs);
    source.serviceBytesReceived(now());
    EXPECT_EQ(dump(source), pendingLine(0, t0()));
    clock.advanceUs(1);
    source.serviceBytesReceived(now());
    EXPECT_EQ(dump(source), pendingLine(0, now()) + intervalLine(0, t0(), now()));
}

TEST_F(Source, WrittenBytesAreSpreadOverTheTimeTheyTook) {
    // A source with no bytes at all: a zero rate over the time it covers.
    clock.advanceUs(kSecond);
    source.serviceBytesReceived(now());
    ReceiverSource::Rate rate = source.aveRecvRate();
    EXPECT_EQ(rate.bytes, 0u);
    EXPECT_EQ(rate.micros, kSecond);
    EXPECT_EQ(rate.rate, 0.0f);

    // 1500 bytes over 30 ms; the open interval began 10 ms ago and the
    // newest closed one covers the 20 ms before it: 500 and 1000.
    ReceiverSource fresh(NetAddress(0x7F000002, 7001, NetAddress::kHostOrder), clock);
    const uint64_t start = now();
    clock.advanceUs(20 * kMs);
    fresh.serviceBytesReceived(now());
    clock.advanceUs(10 * kMs);
    fresh.bytesReceived(1500, now(), now() - 30 * kMs);
    EXPECT_EQ(dump(fresh), pendingLine(500, start + 20 * kMs) + intervalLine(1000, start, start + 20 * kMs));
    rate = fresh.aveRecvRate();
    EXPECT_EQ(rate.bytes, 1500u);
    EXPECT_EQ(rate.micros, 30 * kMs);
    EXPECT_EQ(rate.rate, 0.0f); // too short a window to tell
}

TEST_F(Source, SpreadingTable) {
    // History: [t0, t0+20ms] and [t0+20ms, t0+40ms] closed, the open interval
    // from t0+40ms, now t0+45ms.
    struct Case {
        const char* name;
        uint64_t bytes;
        int64_t sinceFromNowUs; // since = now - this
        uint64_t open, newer, older;
    };
    const std::vector<Case> cases = {
        // 30 B/ms: 150 to the open 5 ms, 600 to the newer interval it wholly
        // covers, 150 to the 5 ms of the older one after since.
        {"since inside the older interval", 900, 30 * int64_t(kMs), 150, 600, 150},
        // 100 B/ms: 500 to the open 5 ms, 500 to the newer interval's last
        // 5 ms; the one byte the rounding left lands in the open interval
        // once an interval lies wholly before since.
        {"rounding remainder", 1001, 10 * int64_t(kMs), 501, 500, 0},
        // 1 B/ms over 1.045 s: 5 + 20 + 20; the bytes older than the
        // history are dropped.
        {"since before the history", 1045, 1'045 * int64_t(kMs), 5, 20, 20},
        // No span: everything in the open interval.
        {"since is now", 100, 0, 100, 0, 0},
        {"since after now", 100, -5 * int64_t(kMs), 100, 0, 0},
        {"no bytes", 0, 30 * int64_t(kMs), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.setNowUs(t0());
        ReceiverSource s(NetAddress(0x7F000002, 7002, NetAddress::kHostOrder), clock);
        clock.advanceUs(20 * kMs);
        s.serviceBytesReceived(now());
        clock.advanceUs(20 * kMs);
        s.serviceBytesReceived(now());
        clock.advanceUs(5 * kMs);
        s.bytesReceived(c.bytes, now(), uint64_t(int64_t(now()) - c.sinceFromNowUs));
        EXPECT_EQ(dump(s), pendingLine(c.open, t0() + 40 * kMs) + intervalLine(c.newer, t0() + 20 * kMs, t0() + 40 * kMs) +
                               intervalLine(c.older, t0(), t0() + 20 * kMs));
    }
}

TEST_F(Source, WritingClosesAStaleOpenIntervalFirst) {
    // Bytes written for the whole first second land in the interval that the
    // write closed: the window is the fixed 2.5 s even with less history.
    clock.advanceUs(kSecond);
    source.bytesReceived(1'000'000, now(), t0());
    EXPECT_EQ(dump(source), pendingLine(0, now()) + intervalLine(1'000'000, t0(), now()));
    const ReceiverSource::Rate rate = source.aveRecvRate();
    EXPECT_EQ(rate.bytes, 1'000'000u);
    EXPECT_EQ(rate.micros, kSecond);
    EXPECT_FLOAT_EQ(rate.rate, 400'000);
}

TEST_F(Source, TheAverageTakesAPartOfTheIntervalThatCrossesTheWindow) {
    struct Case {
        uint64_t bytes;    // of the first second's interval
        uint64_t expected; // its part inside the window
    };
    // Half of the interval lies inside the window: halves round away from
    // zero.
    for (const Case& c : std::vector<Case>{{1000, 500}, {1, 1}, {3, 2}, {0, 0}}) {
        SCOPED_TRACE(c.bytes);
        clock.setNowUs(t0());
        ReceiverSource s(NetAddress(0x7F000002, 7003, NetAddress::kHostOrder), clock);
        // Written over the first millisecond and held by the open interval,
        // which the service a second later closes: all of it lies in
        // [t0, t0 + 1 s].
        clock.advanceUs(kMs);
        s.bytesReceived(c.bytes, now(), now() - kMs);
        clock.setNowUs(t0() + kSecond);
        s.serviceBytesReceived(now());
        clock.advanceUs(2 * kSecond);
        s.serviceBytesReceived(now());
        ReceiverSource::Rate rate = s.aveRecvRate();
        EXPECT_EQ(rate.bytes, c.expected);
        EXPECT_EQ(rate.micros, 2'500'000u);
        // Past the window the first interval no longer counts.
        clock.advanceUs(500 * kMs + 1);
        rate = s.aveRecvRate();
        EXPECT_EQ(rate.bytes, 0u);
        EXPECT_EQ(rate.micros, 2'500'000u);
    }
}

TEST_F(Source, WithoutServiceForTwoAndAHalfSecondsTheRateIsZero) {
    clock.advanceUs(kSecond);
    source.bytesReceived(1'000'000, now(), t0());
    clock.advanceUs(kSecond);
    ReceiverSource::Rate rate = source.aveRecvRate();
    EXPECT_EQ(rate.bytes, 1'000'000u);
    EXPECT_EQ(rate.micros, 2 * kSecond);
    EXPECT_FLOAT_EQ(rate.rate, 400'000);
    // No loop of the receive server for more than the window.
    clock.advanceUs(1'500'000 + 1);
    rate = source.aveRecvRate();
    EXPECT_EQ(rate.bytes, 0u);
    EXPECT_EQ(rate.micros, 0u);
    EXPECT_EQ(rate.rate, 0.0f);
}

TEST_F(Source, TheHistoryKeepsItsNewestFiveHundredIntervals) {
    // Interval k (from 1) spans [t0 + 11(k-1) ms, t0 + 11k ms] and gets
    // 11000 k bytes.
    for (uint64_t k = 1; k <= 501; ++k) {
        clock.advanceUs(11 * kMs);
        source.bytesReceived(k * 11'000, now(), now() - 11 * kMs);
    }
    const std::string text = dump(source);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 1u + ReceiverSource::kHistorySize);
    // The oldest kept interval is the second one; the first was overwritten.
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(last, intervalLine(22'000, t0() + 11 * kMs, t0() + 22 * kMs));
    EXPECT_EQ(text.find(intervalLine(11'000, t0(), t0() + 11 * kMs)), std::string::npos);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), pendingLine(0, now()));
    // 2.5 s of 11 ms intervals: the window holds 227 whole ones and a part.
    const ReceiverSource::Rate rate = source.aveRecvRate();
    EXPECT_EQ(rate.micros, 2'500'000u);
    EXPECT_GT(rate.bytes, 0u);
}

// --- Echo time stamp -----------------------------------------------------------

TEST_F(Source, AnOlderStampIsIgnoredUnlessTheStoredOneIsStale) {
    struct Step {
        const char* name;
        uint64_t advanceUs;
        uint32_t stamp;
        bool tentative;
        uint32_t expected;
    };
    const uint32_t far = 100 + 16'777'214; // the largest step forward
    const std::vector<Step> steps = {
        // A fresh source has no stamp worth keeping.
        {"first", 0, 100, false, 100},
        {"older", 1, 50, false, 100},
        {"equal", 1, 100, false, 100},
        {"newest step forward", 1, far, false, far},
        {"one past reads as older", 1, far + 16'777'215, false, far},
        {"tentative while one is fresh", 1, far + 5, true, far},
        // Exactly 20 s after the last store: still fresh.
        {"20 s after the last store", 20 * kSecond - 2, 7, false, far},
        {"more than 20 s: the older stamp is taken", 1, 7, false, 7},
        {"stale again", 20 * kSecond + 1, 0xFFFFFFF0u, false, 0xFFFFFFF0u},
        // Stamps wrap: 0x10 is 0x20 after 0xFFFFFFF0.
        {"past the wrap is newer", 1, 0x10, false, 0x10},
        {"tentative after 20 s", 20 * kSecond + 1, 3, true, 3},
        {"tentative right after", 1, 4, true, 3},
    };
    clock.advanceUs(5 * kSecond);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        clock.advanceUs(s.advanceUs);
        if (s.tentative) {
            source.setTentativeAckTimeStamp(s.stamp, now());
        } else {
            source.setAckTimeStamp(s.stamp, now());
        }
        EXPECT_EQ(source.ackTimeStamp(), s.expected);
    }
}

TEST_F(Source, ATentativeStampClosesTheOpenIntervalFirst) {
    clock.advanceUs(kSecond);
    source.setTentativeAckTimeStamp(9, now());
    EXPECT_EQ(source.ackTimeStamp(), 9u);
    EXPECT_EQ(dump(source), pendingLine(0, now()) + intervalLine(0, t0(), now()));
}

// --- Counts and throttles ------------------------------------------------------

TEST_F(Source, CountsByState) {
    struct Counts {
        uint32_t active, inactive, error, complete;
    };
    auto expect = [&](Counts c) {
        EXPECT_EQ(source.activeTransferCount(), c.active);
        EXPECT_EQ(source.inactiveTransferCount(), c.inactive);
        EXPECT_EQ(source.errorTransferCount(), c.error);
        EXPECT_EQ(source.completeTransferCount(), c.complete);
    };
    const std::vector<std::pair<uint32_t, Counts>> added = {
        {kInactive, {0, 1, 0, 0}}, {kActive, {1, 0, 0, 0}},   {kError, {0, 0, 1, 0}},
        {kComplete, {0, 0, 0, 1}}, {kPreempted, {0, 0, 0, 0}}, {kSuspended, {0, 1, 0, 0}},
        {kCancelled, {0, 1, 0, 0}}, {kDeleted, {0, 1, 0, 0}},
    };
    for (const auto& [state, c] : added) {
        SCOPED_TRACE(state);
        source.transferAdded(state);
        expect(c);
        source.transferRemoved(state);
        expect({0, 0, 0, 0});
    }
    // A transfer's life: created inactive, active, suspended, active,
    // complete, destroyed.
    source.transferAdded(kInactive);
    source.transferAdded(kInactive);
    source.transferStateChanged(kInactive, kActive);
    expect({1, 1, 0, 0});
    source.transferStateChanged(kActive, kSuspended);
    expect({0, 2, 0, 0});
    source.transferStateChanged(kSuspended, kActive);
    source.transferStateChanged(kActive, kComplete);
    source.transferStateChanged(kInactive, kError);
    expect({0, 0, 1, 1});
    // A state change within one count keeps it.
    source.transferStateChanged(kError, kError);
    expect({0, 0, 1, 1});
    source.transferRemoved(kComplete);
    source.transferRemoved(kError);
    expect({0, 0, 0, 0});
}

TEST_F(Source, UnknownSessionRepliesAtMostOncePerSecondPerSession) {
    struct Step {
        uint64_t advanceUs;
        uint16_t session;
        bool clearFirst;
        bool expected;
    };
    const std::vector<Step> steps = {
        {0, 5, false, true},
        {0, 5, false, false},
        {0, 6, false, true}, // another session has its own throttle
        {kSecond, 5, false, false},
        {1, 5, false, true},
        {1, 5, false, false},
        {1, 5, true, true}, // a transfer made for the session forgets it
        {1, 6, false, true},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        clock.advanceUs(steps[i].advanceUs);
        if (steps[i].clearFirst) source.clearUnknownSessionError(steps[i].session);
        EXPECT_EQ(source.unknownSessionError(steps[i].session), steps[i].expected);
    }
}

TEST_F(Source, VersionErrorsAtMostOncePerSecond) {
    // The source is made as if one went out a second before it.
    EXPECT_FALSE(source.shouldSendVersionError(now()));
    EXPECT_TRUE(source.shouldSendVersionError(now() + 1));
    EXPECT_FALSE(source.shouldSendVersionError(now() + 1 + kSecond));
    EXPECT_TRUE(source.shouldSendVersionError(now() + 2 + kSecond));
    EXPECT_FALSE(source.shouldSendVersionError(now() + 3 + kSecond));
}

// --- Sender commands -----------------------------------------------------------

TEST_F(Source, CommandBodies) {
    using Pending = std::map<std::string, kz::SimpleCommand>;
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        Pending pending;
        std::map<std::string, std::set<std::string>> acks; // key -> ids
        kz::SimpleCommand ackCommand;
    };
    auto raw = [](const std::string& bytes) { return std::vector<uint8_t>(bytes.begin(), bytes.end()); };
    const std::vector<Case> cases = {
        {"empty body", {}, {}, {}, kz::SimpleCommand_Ping},
        {"ping", {0}, {}, {}, kz::SimpleCommand_Ping},
        {"ping with strings", body(kz::SimpleCommand_Ping, {"d", "a"}), {}, {}, kz::SimpleCommand_Ping},
        {"cancel", body(kz::SimpleCommand_Cancel, {"d", "b", "a"}),
         {{"a", kz::SimpleCommand_Cancel}, {"b", kz::SimpleCommand_Cancel}}, {{"d", {"a", "b"}}},
         kz::SimpleCommand_Cancel},
        {"suspend", body(kz::SimpleCommand_Suspend, {"d", "a"}), {{"a", kz::SimpleCommand_Suspend}},
         {{"d", {"a"}}}, kz::SimpleCommand_Suspend},
        {"delete", body(kz::SimpleCommand_Delete, {"d", "a"}), {{"a", kz::SimpleCommand_Delete}}, {{"d", {"a"}}},
         kz::SimpleCommand_Delete},
        // Resumes and unknown codes are only acknowledged.
        {"resume", body(kz::SimpleCommand_Resume, {"d", "a"}), {}, {{"d", {"a"}}}, kz::SimpleCommand_Resume},
        {"unknown code", body(kz::SimpleCommand(9), {"d", "a"}), {}, {{"d", {"a"}}}, kz::SimpleCommand(9)},
        {"an empty first string", body(kz::SimpleCommand_Suspend, {"", "d", "a"}),
         {{"a", kz::SimpleCommand_Suspend}}, {{"d", {"a"}}}, kz::SimpleCommand_Suspend},
        // Later strings are transfer keys, empty ones too.
        {"empty id", body(kz::SimpleCommand_Suspend, {"d", "", "a"}),
         {{"", kz::SimpleCommand_Suspend}, {"a", kz::SimpleCommand_Suspend}}, {{"d", {"", "a"}}},
         kz::SimpleCommand_Suspend},
        {"bytes after the last NUL", raw(std::string("\x02" "d\0a\0bc", 7)), {{"a", kz::SimpleCommand_Suspend}},
         {{"d", {"a"}}}, kz::SimpleCommand_Suspend},
        {"key only", body(kz::SimpleCommand_Cancel, {"d"}), {}, {}, kz::SimpleCommand_Ping},
        {"key without its NUL", raw("\x03" "d"), {}, {}, kz::SimpleCommand_Ping},
        {"only empty strings", body(kz::SimpleCommand_Cancel, {"", "", ""}), {}, {}, kz::SimpleCommand_Ping},
        {"a repeated id", body(kz::SimpleCommand_Cancel, {"d", "a", "a"}), {{"a", kz::SimpleCommand_Cancel}},
         {{"d", {"a"}}}, kz::SimpleCommand_Cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverSource s(NetAddress(0x7F000002, 7004, NetAddress::kHostOrder), clock);
        EXPECT_FALSE(s.commandReceived());
        s.setCommandReceived(c.body.data(), c.body.size(), nullptr);
        EXPECT_TRUE(s.commandReceived());
        EXPECT_EQ(s.pendingCommands(), c.pending);
        ASSERT_EQ(s.cancelCommands().size(), c.acks.size());
        for (const auto& [key, ids] : c.acks) {
            const auto it = s.cancelCommands().find(key);
            ASSERT_NE(it, s.cancelCommands().end()) << key;
            EXPECT_EQ(it->second.transferIds, ids);
            EXPECT_EQ(it->second.command, c.ackCommand);
        }
    }
}

TEST_F(Source, ALaterCommandJoinsTheUnacknowledgedEntryOfItsKey) {
    command(source, kz::SimpleCommand_Cancel, {"d", "a", "b"});
    command(source, kz::SimpleCommand_Suspend, {"d", "c"});
    command(source, kz::SimpleCommand_Delete, {"e", "x"});
    // Each transfer gets its own command ...
    EXPECT_EQ(source.pendingCommands(), (std::map<std::string, kz::SimpleCommand>{{"a", kz::SimpleCommand_Cancel},
                                                                                 {"b", kz::SimpleCommand_Cancel},
                                                                                 {"c", kz::SimpleCommand_Suspend},
                                                                                 {"x", kz::SimpleCommand_Delete}}));
    // ... but the acknowledgement of d carries the command it began with.
    ASSERT_EQ(source.cancelCommands().size(), 2u);
    const ReceiverSource::CancelCommand& d = source.cancelCommands().at("d");
    EXPECT_EQ(d.command, kz::SimpleCommand_Cancel);
    EXPECT_EQ(d.transferIds, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(source.cancelCommands().at("e").command, kz::SimpleCommand_Delete);
    // A later command for the same transfer replaces the earlier one.
    command(source, kz::SimpleCommand_Delete, {"d", "a"});
    EXPECT_EQ(source.pendingCommands().at("a"), kz::SimpleCommand_Delete);
    EXPECT_EQ(source.cancelCommands().at("d").command, kz::SimpleCommand_Cancel);
}

TEST_F(Source, CleanupRemovesThePendingPartFilesOfEachTransferKey) {
    tw::test::TempDir dir;
    kz::ReceiverLifetimeManager lifetime(clock);
    ASSERT_TRUE(lifetime.init(fs::path(), false).success());
    ASSERT_TRUE(lifetime.start());
    auto makeFile = [&](const std::string& name) {
        const fs::path path = dir.path() / name;
        std::ofstream(path.string()) << "part";
        return path;
    };
    auto done = [](const kz::ReceiverLifetimeManager::Queued& queued) {
        return queued && tw::test::waitFor([&] { return kz::RequestDataBase::isReady(queued->getState()); });
    };
    const fs::path first = makeFile("first"), second = makeFile("second"), keyed = makeFile("keyed");
    ASSERT_TRUE(done(lifetime.addPendingFiles("tokA", nullptr, "t1", {first.string()})));
    ASSERT_TRUE(done(lifetime.addPendingFiles("tokB", nullptr, "t2", {second.string()})));
    // Files registered under the destination key itself must survive: the
    // key names the sender's destination, not a transfer.
    ASSERT_TRUE(done(lifetime.addPendingFiles("dest1", nullptr, "t3", {keyed.string()})));

    command(source, kz::SimpleCommand_Cleanup, {"dest1", "tokA", "tokB"}, &lifetime);
    EXPECT_TRUE(tw::test::waitFor([&] { return !fs::exists(first) && !fs::exists(second); }));
    // The one worker runs in order: once this is done, any cleanup of the
    // key would have run too.
    ASSERT_TRUE(done(lifetime.completePendingFiles("tokZ")));
    EXPECT_TRUE(fs::exists(keyed));
    // A cleanup is no command for the receiving transfers, only acknowledged.
    EXPECT_TRUE(source.pendingCommands().empty());
    EXPECT_EQ(source.cancelCommands().at("dest1").command, kz::SimpleCommand_Cleanup);
    EXPECT_EQ(source.cancelCommands().at("dest1").transferIds, (std::set<std::string>{"tokA", "tokB"}));
    lifetime.stop();
}

// The tokens of handled CLEANUPs are what lets a late manifest of such a
// transfer be refused: only CLEANUP tokens count, a repeat renews one, and
// old ones are forgotten by age and, beyond the table's size, oldest first.
TEST_F(Source, CleanupTokensAreRememberedForFiveMinutesFromTheirLatestRepeat) {
    command(source, kz::SimpleCommand_Cleanup, {"dest1", "tokA", "tokB"});
    command(source, kz::SimpleCommand_Cancel, {"dest1", "xfer"});
    EXPECT_TRUE(source.cleanedUp("tokA"));
    EXPECT_TRUE(source.cleanedUp("tokB"));
    EXPECT_FALSE(source.cleanedUp("dest1")) << "the destination key names no transfer";
    EXPECT_FALSE(source.cleanedUp("xfer"));
    EXPECT_FALSE(source.cleanedUp(""));

    clock.advanceUs(200'000'000);
    command(source, kz::SimpleCommand_Cleanup, {"dest1", "tokA"});
    clock.advanceUs(100'000'000);
    EXPECT_TRUE(source.cleanedUp("tokB")) << "exactly five minutes";
    clock.advanceUs(1);
    EXPECT_FALSE(source.cleanedUp("tokB"));
    EXPECT_TRUE(source.cleanedUp("tokA")) << "renewed by its repeat";

    for (size_t i = 0; i < ReceiverSource::kCleanedUpTokens; ++i) {
        clock.advanceUs(1);
        command(source, kz::SimpleCommand_Cleanup, {"dest1", "many" + std::to_string(i)});
    }
    EXPECT_FALSE(source.cleanedUp("tokA")) << "the oldest goes when the table is full";
    EXPECT_TRUE(source.cleanedUp("many0"));
    EXPECT_TRUE(source.cleanedUp("many" + std::to_string(ReceiverSource::kCleanedUpTokens - 1)));
}

// --- Command responses over a socket --------------------------------------------

// The receiver's socket and a stand-in for the sender's, both on loopback;
// the source is the sender's address.
class Responses : public Source {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.bind(kLoopback));
        ASSERT_TRUE(sender.bind(kLoopback));
        peer = std::make_unique<ReceiverSource>(sender.boundAddress(), clock);
    }

    // Every datagram the sender got, waiting a little for the first one
    // only when one is expected.
    std::vector<std::vector<uint8_t>> received(bool expectOne) {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buffer[1500];
        if (expectOne) sender.pollRecv(5000);
        for (;;) {
            NetAddress from;
            const int64_t n = sender.recv(buffer, &from);
            if (n < 0) break;
            EXPECT_EQ(from, receiver.boundAddress());
            out.emplace_back(buffer, buffer + n);
        }
        return out;
    }
    // Nothing in flight: a loopback datagram, once sent, is queued at once.
    void expectNothing() { EXPECT_TRUE(received(false).empty()); }

    // One response: its command byte and the strings after it.
    struct Reply {
        size_t length = 0;
        kz::SimpleCommand command = kz::SimpleCommand_Ping;
        std::vector<std::string> strings;
    };
    Reply respond() {
        peer->sendCommandResponse(now(), kServerUid, kInstanceId, receiver);
        const auto datagrams = received(true);
        EXPECT_EQ(datagrams.size(), 1u);
        if (datagrams.size() != 1) return {};
        return decode(datagrams[0]);
    }
    static Reply decode(const std::vector<uint8_t>& d) {
        Reply r;
        r.length = d.size();
        EXPECT_GE(d.size(), kz::CommandResponse_Size);
        EXPECT_LE(d.size(), kz::CommandPacket_BufferSize);
        if (d.size() < kz::CommandResponse_Size) return r;
        // Version 6, a command response with resources available, session 0.
        EXPECT_EQ(d[0], 6);
        EXPECT_EQ(d[1], 0x84);
        EXPECT_EQ(d[2], 0);
        EXPECT_EQ(d[3], 0);
        kz::CommandResponse decoded;
        EXPECT_EQ(kz::decodeCommandResponse(d.data(), d.size(), &decoded), kz::Decode_Ok);
        EXPECT_EQ(std::vector<uint8_t>(decoded.serverUid, decoded.serverUid + 12),
                  std::vector<uint8_t>(kServerUid.begin(), kServerUid.end()));
        EXPECT_EQ(decoded.instanceId, kInstanceId);
        r.command = decoded.command;
        r.strings = kz::splitNulStrings(decoded.tail, decoded.tailLength);
        // Every string is terminated.
        if (decoded.tailLength > 0) {
            EXPECT_EQ(decoded.tail[decoded.tailLength - 1], 0);
        }
        return r;
    }

    SecureSocket receiver, sender;
    std::unique_ptr<ReceiverSource> peer;
    // Takes cleanups and does nothing with them: it never runs.
    kz::ReceiverLifetimeManager idleLifetime{clock};
};

TEST_F(Responses, APingGetsOne25ByteReplyAtMostOncePerSecond) {
    // Nothing received: nothing due.
    EXPECT_EQ(peer->msUntilNextPingResponse(now()), -1);
    peer->sendCommandResponse(now(), kServerUid, kInstanceId, receiver);
    expectNothing();

    clock.advanceUs(1);
    command(*peer, kz::SimpleCommand_Ping, {});
    command(*peer, kz::SimpleCommand_Ping, {});
    EXPECT_EQ(peer->msUntilNextPingResponse(now()), 0);
    // Two pings before the reply: one reply answers both.
    const Reply reply = respond();
    EXPECT_EQ(reply.length, 25u);
    EXPECT_EQ(reply.command, kz::SimpleCommand_Ping);
    EXPECT_FALSE(peer->commandReceived());
    EXPECT_EQ(peer->msUntilNextPingResponse(now()), -1);
    peer->sendCommandResponse(now(), kServerUid, kInstanceId, receiver);
    expectNothing();

    // A ping within the second after a reply waits for the second to pass.
    const uint64_t replied = now();
    clock.advanceUs(500 * kMs);
    command(*peer, kz::SimpleCommand_Ping, {});
    EXPECT_EQ(peer->msUntilNextPingResponse(now()), 500);
    EXPECT_EQ(peer->msUntilNextPingResponse(replied), 1000);
    EXPECT_EQ(peer->msUntilNextPingResponse(replied + 999'001), 1);
    peer->sendCommandResponse(replied + kSecond, kServerUid, kInstanceId, receiver);
    expectNothing();
    EXPECT_TRUE(peer->commandReceived());
    clock.setNowUs(replied + kSecond + 1);
    EXPECT_EQ(peer->msUntilNextPingResponse(now()), 0);
    EXPECT_EQ(respond().length, 25u);
}

TEST_F(Responses, TheAcknowledgementCarriesTheFirstCommandOfItsKeyWithEveryId) {
    clock.advanceUs(kSecond);
    command(*peer, kz::SimpleCommand_Cancel, {"d", "a", "b"});
    command(*peer, kz::SimpleCommand_Suspend, {"d", "c"});
    command(*peer, kz::SimpleCommand_Cleanup, {"e", "tok"}, &idleLifetime);
    // The smallest key first, one key per response.
    Reply reply = respond();
    EXPECT_EQ(reply.command, kz::SimpleCommand_Cancel);
    EXPECT_EQ(reply.strings, (std::vector<std::string>{"d", "a", "b", "c"}));
    EXPECT_EQ(reply.length, 25u + 8u);
    EXPECT_EQ(peer->cancelCommands().count("d"), 0u);
    // The other key needs another command packet from the sender.
    clock.advanceUs(kSecond + 1);
    peer->sendCommandResponse(now(), kServerUid, kInstanceId, receiver);
    expectNothing();
    command(*peer, kz::SimpleCommand_Ping, {});
    reply = respond();
    EXPECT_EQ(reply.command, kz::SimpleCommand_Cleanup);
    EXPECT_EQ(reply.strings, (std::vector<std::string>{"e", "tok"}));
    EXPECT_TRUE(peer->cancelCommands().empty());
    // Once all is acknowledged a command packet gets the ping reply.
    clock.advanceUs(kSecond + 1);
    command(*peer, kz::SimpleCommand_Ping, {});
    EXPECT_EQ(respond().length, 25u);
}

TEST_F(Responses, IdsThatDoNotFitAreKeptForLaterResponses) {
    // 30 ids of 20 characters under a one-character key: 25 + 2 bytes, then
    // 21 per id while the id and its NUL end before byte 256: 10 per reply.
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i) {
        char id[21];
        std::snprintf(id, sizeof id, "transfer-%011d", 29 - i); // sent in reverse order
        ids.push_back(id);
    }
    std::vector<std::string> strings{"d"};
    strings.insert(strings.end(), ids.begin(), ids.end());
    command(*peer, kz::SimpleCommand_Delete, strings);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());

    std::vector<std::string> acknowledged;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        clock.advanceUs(kSecond + 1);
        if (round > 0) command(*peer, kz::SimpleCommand_Ping, {});
        const Reply reply = respond();
        EXPECT_EQ(reply.command, kz::SimpleCommand_Delete);
        EXPECT_EQ(reply.length, 25u + 2u + 10u * 21u);
        ASSERT_EQ(reply.strings.size(), 11u);
        EXPECT_EQ(reply.strings[0], "d");
        acknowledged.insert(acknowledged.end(), reply.strings.begin() + 1, reply.strings.end());
        EXPECT_EQ(peer->cancelCommands().size(), round < 2 ? 1u : 0u);
    }
    // In byte-wise order, each once.
    EXPECT_EQ(acknowledged, sorted);
}

TEST_F(Responses, TheLongestKeyAndIdThatFit) {
    struct Case {
        size_t keyLength, idLength;
        bool fits;
    };
    // The key and the id, each with its NUL, end before byte 256: key + id
    // at most 228.
    for (const Case& c : std::vector<Case>{{200, 28, true}, {200, 29, false}, {228, 0, true}, {229, 1, false}}) {
        SCOPED_TRACE(std::to_string(c.keyLength) + "+" + std::to_string(c.idLength));
        ReceiverSource s(sender.boundAddress(), clock);
        const std::string key(c.keyLength, 'k'), id(c.idLength, 'i');
        command(s, kz::SimpleCommand_Cancel, {key, id});
        // A source may answer once a second has passed since it was made.
        clock.advanceUs(1);
        s.sendCommandResponse(now(), kServerUid, kInstanceId, receiver);
        const auto datagrams = received(true);
        ASSERT_EQ(datagrams.size(), 1u);
        const Reply reply = decode(datagrams[0]);
        if (c.fits) {
            EXPECT_EQ(reply.command, kz::SimpleCommand_Cancel);
            EXPECT_EQ(reply.strings, (std::vector<std::string>{key, id}));
            EXPECT_EQ(reply.length, 25 + c.keyLength + 1 + c.idLength + 1);
            EXPECT_TRUE(s.cancelCommands().empty());
        } else {
            // Nothing acknowledged: command byte 0, and the entry stays.
            EXPECT_EQ(reply.command, kz::SimpleCommand_Ping);
            EXPECT_EQ(s.cancelCommands().size(), 1u);
        }
        EXPECT_FALSE(s.commandReceived());
    }
}

TEST_F(Responses, AReceiverCommandAboutOneTransfer) {
    tw::test::DebugCapture capture;
    clock.advanceUs(kSecond);
    command(*peer, kz::SimpleCommand_Ping, {});
    const std::string id = "0123456789abcdef0123456789abcdef";
    peer->sendCommandResponse(now(), kServerUid, kInstanceId, receiver, kz::SimpleCommand_Suspend, id);
    auto datagrams = received(true);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].size(), 25u + id.size());
    kz::CommandResponse decoded;
    ASSERT_EQ(kz::decodeCommandResponse(datagrams[0].data(), datagrams[0].size(), &decoded), kz::Decode_Ok);
    EXPECT_EQ(decoded.command, kz::SimpleCommand_Suspend);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.tail), decoded.tailLength), id);
    EXPECT_EQ(decoded.instanceId, kInstanceId);
    bool logged = false;
    for (const std::string& text : capture.texts())
        logged = logged || text.find("Receiver :- Sending command [SUSPEND] to sender " +
                                     sender.boundAddress().toString()) != std::string::npos;
    EXPECT_TRUE(logged);
    // The ping that was waiting is still due, and answered now.
    EXPECT_TRUE(peer->commandReceived());
    EXPECT_EQ(respond().length, 25u);

    // The longest id that fits the 256-byte buffer; one more is not sent.
    peer->sendCommandResponse(now(), kServerUid, kInstanceId, receiver, kz::SimpleCommand_Delete,
                              std::string(231, 'x'));
    datagrams = received(true);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].size(), 256u);
    peer->sendCommandResponse(now(), kServerUid, kInstanceId, receiver, kz::SimpleCommand_Delete,
                              std::string(232, 'x'));
    expectNothing();
}

TEST_F(Responses, ASendFailureIsReportedAndTheResponseCountsAsSent) {
    tw::test::DebugCapture capture;
    SecureSocket closed; // never bound
    clock.advanceUs(kSecond + 1);
    command(*peer, kz::SimpleCommand_Cancel, {"d", "a"});
    peer->sendCommandResponse(now(), kServerUid, kInstanceId, closed);
    EXPECT_FALSE(peer->commandReceived());
    EXPECT_EQ(peer->msUntilNextPingResponse(now()), -1);
    command(*peer, kz::SimpleCommand_Ping, {});
    EXPECT_EQ(peer->msUntilNextPingResponse(now()), 1000);
    // The acknowledged ids went with the lost datagram: the sender sends its
    // command again until it sees them acknowledged.
    EXPECT_TRUE(peer->cancelCommands().empty());
    bool reported = false;
    for (const auto& entry : capture.entries())
        reported = reported || (entry.channel == q7::Debug::ERROR_DEBUG &&
                                entry.text.find("Failed to send ping packet: ") != std::string::npos);
    EXPECT_TRUE(reported);

    capture.clear();
    peer->sendCommandResponse(now(), kServerUid, kInstanceId, closed, kz::SimpleCommand_Delete, "t1");
    reported = false;
    for (const auto& entry : capture.entries())
        reported = reported || (entry.channel == q7::Debug::ERROR_DEBUG &&
                                entry.text.find("Failed to send simple command packet: ") != std::string::npos);
    EXPECT_TRUE(reported);
    expectNothing();
}

} // namespace
