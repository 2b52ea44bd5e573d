// The telemetry manager: entries and packets byte for byte, the packing and
// ring rules driven entry by entry on the test thread, and the real thread
// and TCP transport against a collector on 127.0.0.1 that decodes on its own
// (tests/support/telemetry_decoder.py).
#include "server/runtime/telemetrymanager.h"

#include "arch/Alarm.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TelemetryCollector.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::TelemetryManager;
using Entry = TelemetryManager::Entry;
using Value = TelemetryManager::Value;
using tw::test::FakeClock;
using tw::test::TelemetryCollector;
using kz::telemetry::makeValue;

// Renders bytes as lowercase hex, two characters per byte, so a packet of n bytes becomes a string
// of length 2n; finishedLengths depends on this when it halves the string length. The
// three-character buffer holds two digits and snprintf's terminating null.
std::string hex(const uint8_t* data, size_t n) {
    std::string out;
    char buffer[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buffer, sizeof(buffer), "%02x", data[i]);
        out += buffer;
    }
    return out;
}

// Reads the characters as unsigned bytes, so bytes above 0x7f print as their own value: "\xc3"
// gives "c3", not a sign-extended form.
std::string hexOf(const std::string& text) { return hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

Value stringValue(const std::string& text) { return makeValue(text); }

// Sets only the type code. This reaches codes that makeValue has no overload for, such as 0 and
// the reserved 20, and both are expected to encode as the code byte alone.
Value rawValue(uint8_t type) {
    Value v;
    v.type = type;
    return v;
}

// A function-local static, so every init gets a reference to the same ProductInfo. Its fields come
// back hex-encoded in the collector's session line, where the last three numbers appear as
// "1.2.3".
const kz::ProductInfo& product() {
    static const kz::ProductInfo info{"TideWheel", "Linux", "", 1234, "x86_64", 1767225600, 1, 2, 3};
    return info;
}

// Each byte is 0xa0 plus its index, so the string form is predictable; the session test checks it
// as "a0a1a2a3a4a5a6a7a8a9aaab".
kz::ServerUID testUid() {
    kz::ServerUID uid;
    for (size_t i = 0; i < uid.size(); ++i) uid[i] = uint8_t(0xa0 + i);
    return uid;
}

// The process's alarm manager, which start() needs, once per process.
void ensureAlarms() {
    // The static runs initAlarm only on the first call, and later calls reuse its result. A
    // failing ASSERT here returns only from this helper, not from the calling test.
    static const bool started = kz::initAlarm();
    ASSERT_TRUE(started);
}

// A manager for one test, without its thread unless the test starts it.
class TelemetryManagerTest : public ::testing::Test {
protected:
    // term is called only when a manager exists, because term without one fails its check
    // (SingletonLifecycle sees "nullptr != sManager"). Tests that already called term leave
    // nothing to do here.
    void TearDown() override {
        if (TelemetryManager::get() != nullptr) TelemetryManager::term();
    }

    // Passes the fixture's FakeClock, so entry timestamps, packet age and reconnect timing all
    // follow mClock.advanceUs. With immediate true each entry becomes its own packet, and with
    // false entries share an open packet.
    TelemetryManager& make(const std::string& host = "", uint16_t port = 0, bool immediate = true) {
        TelemetryManager::init(host, port, product(), 0, mClock);
        TelemetryManager* manager = TelemetryManager::get();
        manager->setImmediate(immediate);
        return *manager;
    }

    // Every finished packet in hex, oldest first, leaving them in the ring.
    static std::vector<std::string> finished(TelemetryManager& manager) {
        // nextPacket copies out the oldest packet without removing it, and popPacket then releases
        // its slot. The loop ends when nextPacket reports none, so after the call finishedCount is
        // 0.
        std::vector<std::string> packets;
        TelemetryManager::Packet packet;
        while (manager.nextPacket(&packet)) {
            packets.push_back(hex(packet.data, packet.length));
            manager.popPacket();
        }
        return packets;
    }

    static std::vector<size_t> finishedLengths(TelemetryManager& manager) {
        std::vector<size_t> lengths;
        for (const std::string& p : finished(manager)) lengths.push_back(p.size() / 2);
        return lengths;
    }

    // Shared by make and the tests: advancing it ages packets and moves toward the reconnect
    // interval.
    FakeClock mClock;
};

// The timestamp 0x0102030405060708 and id 0x11223344 as header bytes.
const std::string kHeadPrefix = "0807060504030201" "44332211" "0000";

// Each value goes alone into an immediate-mode manager, so it comes out as exactly one packet. The
// expected bytes are "0200", the body length low byte first, the entry header, and the payload.
// For uint32 5 the payload is "0705000000" (5 bytes), the body is 16 + 5 = 21, and the header is
// "02001500".
TEST_F(TelemetryManagerTest, EncodesEachValueTypeByteForByte) {
    TelemetryManager& manager = make();
    // 299 'a' followed by one byte above 0x7f makes the string non-ASCII. Its 300 bytes are
    // 0x012c, so it encodes as code 0f and then "2c01".
    const std::string nonAscii300 = std::string(299, 'a') + "\xc3";
    // 255 and 256 bytes sit on either side of the one-byte length: 255 gives code 0e with length
    // ff, and 256 gives code 0f with the two-byte length "0001".
    const std::string nonAscii255 = "\x80" + std::string(254, 'b');
    const std::string nonAscii256 = "\x80" + std::string(255, 'b');
    struct Case {
        const char* what;
        Value value;
        std::string payload; // code byte and payload, hex
    };
    // ASCII strings carry no length; the high bit is set on their last byte instead. "abc" ends in
    // 0x63 | 0x80 = e3, "A" is c1, and 400 'z' is 399 z followed by fa. The empty string is code
    // 0c alone.
    const std::vector<Case> cases = {
        {"none", rawValue(0), "00"},
        {"bool", makeValue(true), "0101"},
        {"int8", makeValue(int8_t(-2)), "02fe"},
        {"uint8", makeValue(uint8_t(200)), "03c8"},
        {"int16", makeValue(int16_t(-2)), "04feff"},
        {"uint16", makeValue(uint16_t(0x1234)), "053412"},
        {"int32", makeValue(int32_t(-2)), "06feffffff"},
        {"uint32", makeValue(uint32_t(5)), "0705000000"},
        {"int64", makeValue(int64_t(-2)), "08feffffffffffffff"},
        {"uint64", makeValue(uint64_t(0x0102030405060708ull)), "090807060504030201"},
        {"float", makeValue(1.5f), "0a0000c03f"},
        {"double", makeValue(1.5), "0b000000000000f83f"},
        {"empty string", stringValue(""), "0c"},
        {"ASCII string", stringValue("abc"), "0d6162e3"},
        {"one ASCII byte", stringValue("A"), "0dc1"},
        {"long ASCII string takes no length", stringValue(std::string(400, 'z')),
         "0d" + hexOf(std::string(399, 'z')) + "fa"},
        {"non-ASCII up to 255 bytes", stringValue(nonAscii255), "0eff" + hexOf(nonAscii255)},
        {"non-ASCII of 256 bytes", stringValue(nonAscii256), "0f0001" + hexOf(nonAscii256)},
        {"non-ASCII of 300 bytes", stringValue(nonAscii300), "0f2c01" + hexOf(nonAscii300)},
        {"reserved code", rawValue(20), "14"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // processTelemetry runs synchronously on the test thread. The timestamp and id are the
        // ones spelled out in kHeadPrefix.
        manager.processTelemetry(Entry{0x0102030405060708ull, 0x11223344u, {c.value}});
        const std::vector<std::string> packets = finished(manager);
        ASSERT_EQ(packets.size(), 1u);
        const size_t payload = c.payload.size() / 2;
        char lengths[16];
        // Payload byte count as four hex digits, low byte first: "0705000000" is 5 bytes, giving
        // "0500".
        std::snprintf(lengths, sizeof(lengths), "%02x%02x", unsigned(payload & 0xff), unsigned(payload >> 8));
        // Body is the 16-byte entry header plus the payload.
        const size_t body = 16 + payload;
        char header[16];
        std::snprintf(header, sizeof(header), "0200%02x%02x", unsigned(body & 0xff), unsigned(body >> 8));
        EXPECT_EQ(packets[0], std::string(header) + kHeadPrefix + lengths + c.payload);
    }
}

TEST_F(TelemetryManagerTest, TheExampleEntryIsTwentyOneBytesInItsPacket) {
    TelemetryManager& manager = make();
    manager.processTelemetry(Entry{0x0102030405060708ull, 1, {makeValue(uint32_t(5))}});
    const std::vector<std::string> packets = finished(manager);
    ASSERT_EQ(packets.size(), 1u);
    // 8-byte timestamp, 4-byte id, "0000", 2-byte payload length, code 07 and 4 value bytes make
    // 21, which the header records as "1500".
    EXPECT_EQ(packets[0], "02001500" "0807060504030201" "01000000" "0000" "0500" "07" "05000000");
}

TEST_F(TelemetryManagerTest, EntrySizeLimits) {
    tw::test::DebugCapture capture;
    // Not immediate, so the first entry stays in an open packet; the test checks that refused
    // entries leave it untouched.
    TelemetryManager& manager = make("", 0, false);
    // A small entry opens a packet that the refused ones must leave alone.
    manager.processTelemetry(Entry{1, 7, {makeValue(uint32_t(1))}});
    ASSERT_TRUE(manager.packetOpen());
    // One non-ASCII string: 16 header bytes + code + 2 length bytes + n.
    const auto entryOf = [](size_t total) {
        // The string is total - 19 bytes, so the entry is exactly total bytes: for 1196 that is 16
        // + 3 + 1177.
        return Entry{2, 8, {stringValue("\x80" + std::string(total - 16 - 3 - 1, 'x'))}};
    };
    // 1,196 and 1,199 bytes are refused, while 1,195 below is accepted.
    manager.processTelemetry(entryOf(1196));
    manager.processTelemetry(entryOf(1199));
    // Two 701-byte strings make 16 + 2 × 704 = 1,424 bytes, which is over the limit only once the
    // last value is added.
    manager.processTelemetry(Entry{2, 9, {stringValue("\x80" + std::string(700, 'x')), stringValue("\x80" + std::string(700, 'x'))}});
    // 16 + 3 + 1301 = 1,320 bytes already exceeds the limit before the uint32 is added.
    manager.processTelemetry(Entry{2, 10, {stringValue("\x80" + std::string(1300, 'x')), makeValue(uint32_t(1))}});
    // 70,001 bytes cannot fit a two-byte length (at most 65,535), which gets its own message.
    manager.processTelemetry(Entry{2, 11, {stringValue("\x80" + std::string(70000, 'x'))}});
    EXPECT_EQ(manager.finishedCount(), 0);
    EXPECT_TRUE(manager.packetOpen());
    // 1,195 bytes still travel, alone: the open packet closes first, and
    // the new one is full at once.
    manager.processTelemetry(entryOf(1195));
    // 4 + 21 = 25 for the packet that was open, then 4 + 1195 = 1,199 for the new entry alone.
    EXPECT_EQ(finishedLengths(manager), (std::vector<size_t>{4 + 21, 1199}));
    EXPECT_FALSE(manager.packetOpen());

    std::vector<std::string> errors;
    // Only ERROR-channel messages are kept. Each refused entry logs once, in order, and each
    // expected text is matched with find, so surrounding text may differ.
    for (const auto& e : capture.entries())
        if (e.channel == q7::Debug::ERROR) errors.push_back(e.text);
    const std::vector<std::string> expected = {
        "Discarding telemetry entry since it's too big.",                                     // 1,196
        "Discarding telemetry entry since it's too big.",                                     // 1,199
        "Telemetry entry 9too big - ignoring.",  // full after its last value
        "Telemetry entry 10too big - ignoring.", // full before its second value
        "Telemetry entry 11contains a string more than 65535 characters long - ignoring.",
    };
    ASSERT_EQ(errors.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(errors[i].find(expected[i]), std::string::npos) << errors[i];
}

TEST_F(TelemetryManagerTest, PacketsCloseWhenFullOldFlushedOrStopped) {
    // Timestamps are in microseconds.
    const uint64_t t0 = 1'700'000'000'000'000ull;
    const uint64_t maxAge = TelemetryManager::kMaxPacketAgeUs;
    const Entry small{t0, 1, {makeValue(uint32_t(1))}}; // 21 bytes
    // Takes the entry by value and returns a copy with only the timestamp changed.
    const auto at = [](Entry e, uint64_t t) {
        e.timestamp = t;
        return e;
    };
    const Entry u8{t0, 2, {makeValue(uint8_t(1))}}; // 18 bytes
    // The flush and stop markers use reserved ids and carry no values.
    const Entry flush{0, TelemetryManager::kFlushId, {}};
    const Entry stop{0, TelemetryManager::kStopId, {}};
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::vector<size_t> closed; // lengths of the finished packets
        bool open;                  // a packet is still being filled
    };
    std::vector<Entry> fiftySix(56, small);
    std::vector<Entry> fiftySeven(57, small);
    std::vector<Entry> over1183 = fiftySix;
    // 56 × 21 = 1,176 fills a packet of 1,180; a 57th entry would make 1,197, so it opens a new
    // packet instead. The 18-byte u8 brings the body to 1,194 and joins, and being over 1,183 it
    // closes the packet at 1,198.
    over1183.push_back(u8);
    // Age is measured between entry timestamps: exactly kMaxPacketAgeUs keeps the packet open, one
    // more microsecond closes it, and an entry that much older also closes it. A late entry joins
    // before closing: 4 + 2 × 21 = 46.
    const std::vector<Case> cases = {
        {"one entry stays open", {small}, {}, true},
        {"a flush leaves a young packet open", {small, at(flush, t0 + maxAge)}, {}, true},
        {"a flush closes an old packet", {small, at(flush, t0 + maxAge + 1)}, {25}, false},
        {"a late entry joins the old packet and closes it", {small, at(small, t0 + maxAge + 1)}, {46}, false},
        {"age counts both ways", {small, at(small, t0 - maxAge - 1)}, {46}, false},
        {"56 entries fit and stay open", fiftySix, {}, true},
        {"the 57th starts the next packet", fiftySeven, {1180}, true},
        {"more than 1,183 bytes closes", over1183, {1198}, false},
        {"stop closes", {small, small, stop}, {46}, false},
        {"flush or stop without a packet closes nothing", {flush, stop}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TelemetryManager& manager = make("", 0, false);
        for (const Entry& e : c.entries) manager.processTelemetry(e);
        EXPECT_EQ(manager.packetOpen(), c.open);
        EXPECT_EQ(finishedLengths(manager), c.closed);
        // Each case builds a fresh manager, and term here lets the next make call init again; a
        // second init while one exists fails.
        TelemetryManager::term();
    }
}

// Entries without values are 16 bytes, 20 with the packet header. The ring holds 16 finished
// packets, so the 17th is dropped and nothing is logged.
TEST_F(TelemetryManagerTest, ImmediateModeAndTheRingOfSixteen) {
    tw::test::DebugCapture capture;
    TelemetryManager& manager = make();
    // In immediate mode every entry is a packet; a flush closes nothing more.
    for (uint32_t id = 1; id <= 17; ++id) {
        manager.processTelemetry(Entry{100, id, {}});
        manager.processTelemetry(Entry{100, TelemetryManager::kFlushId, {}});
    }
    // The 17th found 16 packets waiting and was dropped without a word.
    EXPECT_EQ(manager.finishedCount(), 16);
    EXPECT_FALSE(manager.packetOpen());
    TelemetryManager::Packet packet;
    ASSERT_TRUE(manager.nextPacket(&packet));
    // Timestamp 100 is 0x64 and id 1, both low byte first.
    EXPECT_EQ(hex(packet.data, packet.length), "02001000" "6400000000000000" "01000000" "00000000");
    manager.popPacket();
    // Popping one packet freed a slot, so id 18 is kept.
    manager.processTelemetry(Entry{100, 18, {}});
    EXPECT_EQ(manager.finishedCount(), 16);
    std::vector<uint32_t> ids;
    while (manager.nextPacket(&packet)) {
        ASSERT_EQ(packet.length, 20u);
        // Offset 12 skips the 4-byte packet header and the 8-byte timestamp, landing on the low
        // byte of the id.
        ids.push_back(uint32_t(packet.data[12]));
        manager.popPacket();
    }
    // 1 was popped and 17 was dropped.
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18}));
    EXPECT_TRUE(capture.entries().empty());
    // One pop too many is reported, and the count stays at 0.
    manager.popPacket();
    EXPECT_EQ(manager.finishedCount(), 0);
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_NE(capture.entries()[0].text.find("Telemetry: available buffer sync error."), std::string::npos);
}

TEST_F(TelemetryManagerTest, SingletonLifecycle) {
    EXPECT_EQ(TelemetryManager::get(), nullptr);
    // Without a manager producers do nothing.
    kz::telemetry::logTelemetry(1u, uint32_t(5));
    TelemetryManager& manager = make();
    EXPECT_EQ(TelemetryManager::get(), &manager);
    EXPECT_TRUE(manager.instanceFlag());
    // The start time comes from the clock passed to init.
    EXPECT_EQ(manager.startTimeUs(), FakeClock::kWallStartUs);
    EXPECT_FALSE(manager.isRunning());
    EXPECT_EQ(manager.flushAlarmId(), kz::INVALID_ALARM_ID);
    TelemetryManager::term();
    EXPECT_EQ(TelemetryManager::get(), nullptr);

    // With 1 instead of 0 as the fourth argument instanceFlag is false.
    TelemetryManager::init("", 0, product(), 1);
    EXPECT_FALSE(TelemetryManager::get()->instanceFlag());
    TelemetryManager::term();

    // Run in a child process so that the failing check can only end the child; the test requires
    // that it does not exit cleanly and that the check text appears in its output.
    const auto twice = tw::test::runInChild([] {
        TelemetryManager::init("", 0, product(), 0);
        TelemetryManager::init("", 0, product(), 0);
        return 0;
    });
    EXPECT_FALSE(twice.exited() && twice.exitCode() == 0) << twice.output;
    EXPECT_NE(twice.output.find("nullptr == sManager"), std::string::npos) << twice.output;
    const auto termWithout = tw::test::runInChild([] {
        TelemetryManager::term();
        return 0;
    });
    EXPECT_FALSE(termWithout.exited() && termWithout.exitCode() == 0);
    EXPECT_NE(termWithout.output.find("nullptr != sManager"), std::string::npos) << termWithout.output;
}

// ---- Against a collector ----------------------------------------------------

std::vector<uint32_t> idsOf(const std::vector<TelemetryCollector::Entry>& entries) {
    // Ids in the order the collector received them.
    std::vector<uint32_t> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
}

TEST_F(TelemetryManagerTest, TheThreadSendsASessionThenThePackets) {
    ensureAlarms();
    TelemetryCollector collector;
    TelemetryManager& manager = make("127.0.0.1", collector.port(), true);
    // start succeeds once; a second call while the thread runs returns false and starts nothing.
    ASSERT_TRUE(manager.start(testUid()));
    EXPECT_FALSE(manager.start(testUid()));
    EXPECT_TRUE(manager.isRunning());
    EXPECT_NE(manager.flushAlarmId(), kz::INVALID_ALARM_ID);
    // The thread names itself once it runs.
    EXPECT_TRUE(tw::test::waitFor([] {
        const std::vector<std::string> names = tw::test::threadNames();
        return std::count(names.begin(), names.end(), "telemetry") == 1;
    }));

    // The collector reports each value by type code: uint32 7, uint64 9, float 10, ASCII string
    // 13, non-ASCII string 14, int16 4, bool 1, double 11.
    kz::telemetry::logTelemetry(0x01020304u, uint32_t(5), uint64_t(1) << 40, 2.5f, std::string("abc"),
                                std::string("\xc3\xa9t\xc3\xa9"), int16_t(-3), true, 0.25);
    ASSERT_TRUE(collector.waitForCount("entry", 1));
    // The second entry's timestamp is the wall start plus these 7 microseconds.
    mClock.advanceUs(7);
    kz::telemetry::logTelemetry(0x05060708u);
    ASSERT_TRUE(collector.waitForCount("entry", 2));
    // stop clears the running state and the flush alarm.
    manager.stop();
    EXPECT_FALSE(manager.isRunning());
    EXPECT_EQ(manager.flushAlarmId(), kz::INVALID_ALARM_ID);

    const std::vector<std::string> sessions = collector.linesStarting("session");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0], "session 1 1 1 " + std::to_string(FakeClock::kWallStartUs) + " " +
                               hexOf(kz::serverUIDToString(testUid())) + " " + hexOf("TideWheel") + " " +
                               hexOf("Linux") + " " + hexOf("1234") + " " + hexOf("x86_64") + " " +
                               hexOf("1767225600") + " " + hexOf("1.2.3"));
    EXPECT_EQ(kz::serverUIDToString(testUid()), "a0a1a2a3a4a5a6a7a8a9aaab");
    // Immediate mode: one packet per entry.
    EXPECT_EQ(collector.linesStarting("packet").size(), 2u);
    EXPECT_TRUE(collector.linesStarting("error").empty());
    const auto entries = collector.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].timestamp, FakeClock::kWallStartUs);
    EXPECT_EQ(entries[0].id, 0x01020304u);
    const std::vector<std::pair<int, std::string>> values = {
        {7, "5"}, {9, "1099511627776"}, {10, "2.5"}, {13, hexOf("abc")},
        {14, hexOf("\xc3\xa9t\xc3\xa9")}, {4, "-3"}, {1, "1"}, {11, "0.25"}};
    EXPECT_EQ(entries[0].values, values);
    EXPECT_EQ(entries[1].timestamp, FakeClock::kWallStartUs + 7);
    EXPECT_TRUE(entries[1].values.empty());
}

TEST_F(TelemetryManagerTest, OutsideImmediateModeEntriesShareAPacketUntilStop) {
    ensureAlarms();
    TelemetryCollector collector;
    TelemetryManager& manager = make("127.0.0.1", collector.port(), false);
    ASSERT_TRUE(manager.start(testUid()));
    // Five entries of 21 bytes with the 4-byte header match the 109 in the line below. The packet
    // leaves only when stop closes it.
    for (uint32_t i = 1; i <= 5; ++i) kz::telemetry::logTelemetry(i, i);
    manager.stop();
    ASSERT_TRUE(collector.waitForCount("entry", 5));
    EXPECT_EQ(collector.linesStarting("packet"), (std::vector<std::string>{"packet 1 2 109 5"}));
}

TEST_F(TelemetryManagerTest, EntriesAfterAStopInTheSameBatchAreLost) {
    ensureAlarms();
    TelemetryCollector collector;
    TelemetryManager& manager = make("127.0.0.1", collector.port(), false);
    // Queued before the thread runs, so the thread takes all in one batch.
    kz::telemetry::logTelemetry(1u);
    // Queued before start, so the thread takes entries 1, the stop and 2 in one batch; entry 2,
    // after the stop, never reaches the collector.
    manager.queueEntry(Entry{mClock.wallUs(), TelemetryManager::kStopId, {}});
    kz::telemetry::logTelemetry(2u);
    ASSERT_TRUE(manager.start(testUid()));
    ASSERT_TRUE(collector.waitForCount("entry", 1));
    manager.stop();
    TelemetryManager::term();
    ASSERT_TRUE(collector.waitFor("closed 1"));
    EXPECT_EQ(idsOf(collector.entries()), (std::vector<uint32_t>{1}));
}

TEST_F(TelemetryManagerTest, AnUnreachableCollectorIsTriedOncePerFiveMinutes) {
    // The port is bound but not listening, so the first connect is refused.
    TelemetryCollector collector({"--defer-listen"});
    TelemetryManager& manager = make("127.0.0.1", collector.port(), true);
    const auto send = [&](uint32_t id) {
        manager.processTelemetry(Entry{mClock.wallUs(), id, {}});
        // handOverPackets runs on the test thread, and afterwards the ring is empty whether the
        // packet was sent or dropped.
        manager.handOverPackets();
        EXPECT_EQ(manager.finishedCount(), 0); // handed over or dropped
    };
    send(1); // refused: the port is bound but not listening
    EXPECT_FALSE(manager.transport().isConnected());
    collector.command("listen");
    ASSERT_TRUE(collector.waitFor("listening"));
    // One microsecond short of the 300,000,000 µs between attempts.
    mClock.advanceUs(299'999'999);
    send(2); // too soon for another attempt: dropped without trying
    EXPECT_FALSE(manager.transport().isConnected());
    mClock.advanceUs(1);
    send(3);
    EXPECT_TRUE(manager.transport().isConnected());
    ASSERT_TRUE(collector.waitForCount("entry", 1));
    EXPECT_EQ(collector.linesStarting("accept").size(), 1u);
    EXPECT_EQ(idsOf(collector.entries()), (std::vector<uint32_t>{3}));
}

TEST_F(TelemetryManagerTest, ACollectorThatWritesCountsAsClosed) {
    TelemetryCollector collector;
    TelemetryManager& manager = make("127.0.0.1", collector.port(), true);
    const auto send = [&](uint32_t id) {
        manager.processTelemetry(Entry{mClock.wallUs(), id, {}});
        manager.handOverPackets();
    };
    send(1);
    ASSERT_TRUE(collector.waitForCount("entry", 1)) << ::testing::PrintToString(collector.lines());
    // Makes the collector write a byte; at the next hand-over the manager finds data waiting and
    // treats the connection as closed.
    collector.command("poke 1");
    ASSERT_TRUE(collector.waitFor("poked 1"));
    mClock.advanceUs(1'000'000);
    send(2); // the byte waiting on the connection: disconnected, dropped
    EXPECT_FALSE(manager.transport().isConnected());
    ASSERT_TRUE(collector.waitFor("closed 1"));
    // The last good check was at the first hand-over.
    mClock.advanceUs(298'999'999);
    send(3);
    EXPECT_FALSE(manager.transport().isConnected());
    mClock.advanceUs(1);
    send(4);
    ASSERT_TRUE(collector.waitForCount("entry", 2));
    const auto entries = collector.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].conn, 1);
    EXPECT_EQ(entries[0].id, 1u);
    EXPECT_EQ(entries[1].conn, 2);
    EXPECT_EQ(entries[1].id, 4u);
    // Each new connection begins with its own session line.
    EXPECT_EQ(collector.linesStarting("session").size(), 2u);
}

TEST_F(TelemetryManagerTest, AnEmptyHostNeverConnects) {
    // With an empty host no attempt ever connects, even after a full interval, and each packet
    // still leaves the ring.
    TelemetryManager& manager = make("", 4000, true);
    for (uint32_t id = 1; id <= 3; ++id) {
        manager.processTelemetry(Entry{1, id, {}});
        manager.handOverPackets();
        mClock.advanceUs(TelemetryManager::kReconnectIntervalUs);
        EXPECT_FALSE(manager.transport().isConnected());
        EXPECT_EQ(manager.finishedCount(), 0);
    }
}

TEST_F(TelemetryManagerTest, ProducersOnEightThreads) {
    ensureAlarms();
    TelemetryCollector collector;
    TelemetryManager& manager = make("127.0.0.1", collector.port(), false);
    ASSERT_TRUE(manager.start(testUid()));
    constexpr uint32_t kThreads = 8;
    // 640 entries of 26 bytes fill 15 packets even in one batch, so none
    // is dropped.
    constexpr uint32_t kPerThread = 80;
    std::vector<std::thread> producers;
    for (uint32_t t = 0; t < kThreads; ++t)
        producers.emplace_back([t] {
            // Each entry holds two uint32 values, 16 + 5 + 5 = 26 bytes; the first is the producer
            // index and the second its sequence number.
            for (uint32_t i = 0; i < kPerThread; ++i) kz::telemetry::logTelemetry(0x100u + t, t, i);
        });
    for (std::thread& p : producers) p.join();
    manager.stop();
    ASSERT_TRUE(collector.waitForCount("entry", kThreads * kPerThread));
    // Entries from different producers may interleave, so order is checked per producer with its
    // own expected next number.
    std::map<uint32_t, uint32_t> next;
    for (const auto& e : collector.entries()) {
        ASSERT_EQ(e.values.size(), 2u);
        const uint32_t t = uint32_t(std::stoul(e.values[0].second));
        EXPECT_EQ(e.id, 0x100u + t);
        // Each producer's entries keep their order.
        EXPECT_EQ(std::stoul(e.values[1].second), next[t]++);
    }
    EXPECT_EQ(next.size(), size_t(kThreads));
    EXPECT_TRUE(collector.linesStarting("error").empty());
}

} // namespace
