/*
 * Checks the process-wide EventLog. init and term create and destroy the instance, and start and
 * stop run a background thread named "event log". Builders append events while the log is running,
 * and emit writes the kept events as a JSON document {"eventLog": [...]}. Every event passes
 * through a filter that sees its timestamp, name, whether it has a user, the user id and the token
 * session, and a limit caps how many are written. The fixture calls init before each test and term
 * after it. Tests that cycle the instance call term first and init again at the end so that
 * TearDown still finds one. Other tests cover ordering across threads, the cap of kMaxEvents, and
 * events lost around stop.
 */
#include "server/transfer/eventlog.h"

#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Time.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

using UserPtr = boost::intrusive_ptr<User>;

// The filter arguments are timestamp, event name, whether a user is attached, user id and token
// session, and this filter accepts every event.
const EventLog::Filter kAll = [](unsigned long, const std::string&, bool, const unsigned int&,
                                 SharedTokenSessionId) { return true; };

// Scans the comm file of every thread in /proc/self/task, skipping the "." and ".." entries.
bool threadNamedExists(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string comm_name;
        std::getline(comm, comm_name);
        if (comm_name == name) found = true;
    }
    closedir(dir);
    return found;
}

// One emitted document, parsed back.
struct Emitted {
    // The raw text is kept because the reader sorts keys, and the tests that check member order or
    // exact formatting need the text.
    std::string text;
    std::unique_ptr<q7::JsonReader> reader;

    const q7::JsonNode& events() const { return reader->document()["eventLog"]; }
    size_t size() const { return events().elements().size(); }
    const q7::JsonNode& operator[](size_t i) const { return events()[i]; }
};

// Every emit must yield a mapping with the single key "eventLog" whose value is a sequence. A
// limit of 0 writes every event that passes the filter.
Emitted emit(const EventLog::Filter& filter = kAll, unsigned limit = 0) {
    q7::json::Writer writer;
    EventLog::get()->emit(writer, filter, limit);
    Emitted out;
    out.text = writer.string();
    out.reader = std::make_unique<q7::JsonReader>(true);
    EXPECT_TRUE(out.reader->loadString(out.text, q7::JsonReader::Report)) << out.text;
    EXPECT_EQ(out.reader->document().type(), q7::JsonNode::Mapping);
    EXPECT_EQ(out.reader->document().size(), 1u);
    EXPECT_EQ(out.events().type(), q7::JsonNode::Sequence) << out.text;
    return out;
}

std::string str(const q7::JsonNode& node, const char* key) { return node[key].text(); }

UserPtr alice() { return User::createAsUserNoPassword("alice", 1000); }
UserPtr bob() { return User::createAsUserNoPassword("bob", 1001); }
// This user has the same uid as alice but carries a token session, so a filter can tell sessions
// apart.
UserPtr aliceToken(const std::string& session) {
    return User::createAsUserWithToken("alice", 1000, SharedTokenSessionId("ABCDEF.ABCD.ABCDEF", session),
                                       User::SandboxOverride(), kDefaultUserPermissions);
}

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override { EventLog::init(); }
    void TearDown() override { EventLog::term(); }
    EventLog& log() { return *EventLog::get(); }
};

TEST_F(EventLogTest, LifecycleAndWhatIsKept) {
    EXPECT_FALSE(log().isRunning());
    log().serverStarted(); // not running yet: dropped
    EXPECT_FALSE(log().stop());
    // With nothing recorded, emit writes exactly this empty array.
    EXPECT_STREQ(emit().text.c_str(), "{\n \"eventLog\": []\n}");

    const uint64_t before = getTimeMicrosecondsSinceEpoch();
    ASSERT_TRUE(log().start());
    EXPECT_TRUE(log().isRunning());
    // A second start while running returns false.
    EXPECT_FALSE(log().start());
    // The wait polls because the thread may not have taken its name yet.
    EXPECT_TRUE(tw::test::waitFor([] { return threadNamedExists("event log"); }));

    log().serverStarted();
    log().manifestCreated("m1", alice());
    log().serverStopped();
    // Events built before stop returns appear in the list afterwards.
    ASSERT_TRUE(log().stop());
    const uint64_t after = getTimeMicrosecondsSinceEpoch();
    EXPECT_FALSE(log().isRunning());
    EXPECT_FALSE(log().stop());
    EXPECT_TRUE(tw::test::waitFor([] { return !threadNamedExists("event log"); }));

    // Builders after stop leave the list as it is.
    log().manifestDeleted("m1", alice());
    log().destinationCreated("d", nullptr);

    const Emitted out = emit();
    ASSERT_EQ(out.size(), 3u) << out.text;
    EXPECT_EQ(str(out[0], "_event"), "serverStarted");
    // An event with no parameters holds only _event and _timestamp.
    EXPECT_EQ(out[0].size(), 2u);
    EXPECT_EQ(str(out[1], "_event"), "manifestCreated");
    EXPECT_EQ(str(out[1], "manifestId"), "m1");
    EXPECT_EQ(str(out[2], "_event"), "serverStopped");
    uint64_t last = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]["_timestamp"].scalarTag(), q7::JsonNode::UnsignedInteger);
        const uint64_t t = out[i]["_timestamp"].uintValue();
        // The monotonic clock on the wall-clock base of start; allow the
        // two clock reads of start a little slack.
        EXPECT_GE(t + 1000, before);
        EXPECT_LE(t, after + 1000);
        EXPECT_GE(t, last);
        last = t;
    }
    // The stop marker "event log no op" is never written.
    EXPECT_EQ(out.text.find("event log no op"), std::string::npos);
}

TEST_F(EventLogTest, FatalMisuseOfTheInstance) {
    struct Case {
        const char* name;
        std::function<void()> misuse;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"second init", [] { EventLog::init(); }, "nullptr == sEventLog"},
        {"get without one", [] { EventLog::term(); EventLog::get(); }, "nullptr != sEventLog"},
        {"term without one", [] { EventLog::term(); EventLog::term(); }, "nullptr != sEventLog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each misuse aborts, so it runs in a child. The abort message holds the failed condition,
        // written between "): " and ". ".
        auto result = tw::test::runInChild([&] {
            c.misuse();
            return 0;
        });
        ASSERT_TRUE(result.signalled()) << result.output;
        EXPECT_EQ(result.signal(), SIGABRT);
        EXPECT_NE(result.output.find(std::string("): ") + c.text + ". "), std::string::npos) << result.output;
    }
}

TEST_F(EventLogTest, EveryBuilderWritesItsParametersInOrder) {
    ASSERT_TRUE(log().start());
    TransferTimes times;
    // Times convert as requestTimeOfDay + (monotonic time - requestTime). queueTime gives 53000 -
    // 50000 = 3000 after requestTimeOfDay, which is the resumeTime checked below. The suspend time
    // uses the current clock, so it is bounded by the reads taken before and after the call.
    times.requestTimeOfDay = 1'700'000'000'000'000ull;
    times.requestTime = 50'000;
    times.queueTime = 53'000;
    times.validTimes = TransferTimes::Request | TransferTimes::Queue;

    const uint64_t beforeSuspend = getTimeMicroseconds();
    log().transferSuspended("t1", times, aliceToken("s1"));
    const uint64_t afterSuspend = getTimeMicroseconds();
    log().transferCreated("t1", "m1", "d1", alice(), 65535);
    log().transferResumed("t1", times, alice());
    log().transferDeleted("t1", bob());
    log().manifestCreated("m1", alice());
    // A null user is accepted.
    log().manifestDeleted("m1", nullptr);
    log().destinationCreated("d1", alice());
    // Quotes and a newline must be escaped in the JSON and come back unchanged when parsed.
    log().destinationDeleted("d1\"quoted\"\n", alice());
    log().stop();

    const Emitted out = emit();
    ASSERT_EQ(out.size(), 8u) << out.text;
    EXPECT_EQ(str(out[0], "_event"), "transferSuspended");
    const uint64_t suspend = out[0]["suspendTime"].uintValue();
    EXPECT_GE(suspend, times.requestTimeOfDay + (beforeSuspend - times.requestTime));
    EXPECT_LE(suspend, times.requestTimeOfDay + (afterSuspend - times.requestTime));
    EXPECT_EQ(str(out[1], "_event"), "transferCreated");
    EXPECT_EQ(out[1]["port"].scalarTag(), q7::JsonNode::UnsignedInteger);
    EXPECT_EQ(out[1]["port"].uintValue(), 65535u);
    EXPECT_EQ(str(out[2], "_event"), "transferResumed");
    EXPECT_EQ(out[2]["resumeTime"].uintValue(), times.requestTimeOfDay + 3'000);
    EXPECT_EQ(str(out[3], "transferId"), "t1");
    EXPECT_EQ(str(out[5], "_event"), "manifestDeleted");
    EXPECT_EQ(str(out[7], "destinationId"), "d1\"quoted\"\n");

    // Member order as written (the reader sorts keys, so look at the text).
    const std::vector<std::string> order = {"\"transferCreated\"", "\"_timestamp\"", "\"transferId\"",
                                            "\"manifestId\"", "\"destinationId\"", "\"port\""};
    size_t at = out.text.find("\"transferCreated\"");
    for (const std::string& key : order) {
        const size_t next = out.text.find(key, at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }
    // The event name comes straight after the _event key. `"_event": ` is 10 characters.
    EXPECT_EQ(out.text.find("\"transferCreated\""), out.text.find("\"_event\": \"transferCreated\"") + 10);
}

TEST_F(EventLogTest, TransferUpdatedCarriesTheSnapshot) {
    struct Case {
        uint32_t validTimes;
        std::vector<const char*> present;
    };
    // 15 turns on all four times.
    const std::vector<Case> cases = {
        {0, {}},
        {TransferTimes::Request, {"requestTime"}},
        {TransferTimes::Queue, {"queueTime"}},
        {TransferTimes::Request | TransferTimes::Start, {"requestTime", "startTime"}},
        {TransferTimes::End, {"endTime"}},
        {15, {"requestTime", "queueTime", "startTime", "endTime"}},
    };
    TransferState state;
    // The expected values follow requestTimeOfDay + (t - 7000): queue 100, start 300 and end 2000.
    state.times.requestTimeOfDay = 1'000'000'000'000'000ull;
    state.times.requestTime = 7'000;
    state.times.queueTime = 7'100;
    state.times.startTime = 7'300;
    state.times.endTime = 9'000;
    // An out-of-range enum value is written as a signed integer.
    state.queueState = static_cast<TransferQueueState>(-3);
    state.progressState = TransferError;
    // A priority above INT32_MAX is written as unsigned.
    state.priority = 4'000'000'000u;
    state.blockSize = 1400;
    state.lastError = "Disk \"full\"";
    state.transferSendRate = std::numeric_limits<float>::quiet_NaN();
    state.transferDataSendRate = 1.5f;
    state.transferThroughputRate = std::numeric_limits<float>::infinity();
    state.transferFileReadRate = -0.25f;
    state.transferNetSendRate = 0;
    // Read from the checks below, the order is totalBlocks, blocksSent, blocksAcked,
    // blocksRetransmitted, totalBytes, bytesSent, bytesRecv, packetsSent, packetsRecv.
    state.stats = {1, 2, 3, 4, 5, 6, 7, 8, ~0ull};

    ASSERT_TRUE(log().start());
    for (const Case& c : cases) {
        state.times.validTimes = c.validTimes;
        log().transferUpdated("t" + std::to_string(c.validTimes), "d", state, alice());
    }
    log().stop();
    const Emitted out = emit();
    ASSERT_EQ(out.size(), cases.size()) << out.text;

    const std::map<std::string, uint64_t> converted = {
        {"requestTime", 1'000'000'000'000'000ull},
        {"queueTime", 1'000'000'000'000'100ull},
        {"startTime", 1'000'000'000'000'300ull},
        {"endTime", 1'000'000'000'002'000ull},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].validTimes);
        const q7::JsonNode& e = out[i];
        // The two are _event and _timestamp, the 21 are fixed fields, and each valid time adds one
        // key.
        EXPECT_EQ(e.size(), 2 + 21 + cases[i].present.size());
        for (const auto& [key, value] : converted) {
            const bool expected = std::find_if(cases[i].present.begin(), cases[i].present.end(), [&](const char* k) {
                                      return key == k;
                                  }) != cases[i].present.end();
            ASSERT_EQ(e.find(key) != nullptr, expected) << key;
            if (expected) {
                EXPECT_EQ(e[key].uintValue(), value) << key;
            }
        }
        EXPECT_EQ(e["queueState"].scalarTag(), q7::JsonNode::Integer);
        EXPECT_EQ(e["queueState"].intValue(), -3);
        EXPECT_EQ(e["progressState"].intValue(), 3);
        EXPECT_EQ(e["priority"].scalarTag(), q7::JsonNode::UnsignedInteger);
        EXPECT_EQ(e["priority"].uintValue(), 4'000'000'000u);
        EXPECT_EQ(str(e, "lastError"), "Disk \"full\"");
        EXPECT_EQ(e["blockSize"].uintValue(), 1400u);
        EXPECT_EQ(e["blocksAcked"].uintValue(), 3u);
        EXPECT_EQ(e["blocksRetransmitted"].uintValue(), 4u);
        EXPECT_EQ(e["blocksSent"].uintValue(), 2u);
        EXPECT_EQ(e["bytesRecv"].uintValue(), 7u);
        EXPECT_EQ(e["bytesSent"].uintValue(), 6u);
        EXPECT_EQ(e["packetsRecv"].uintValue(), ~0ull);
        EXPECT_EQ(e["packetsSent"].uintValue(), 8u);
        EXPECT_EQ(e["totalBlocks"].uintValue(), 1u);
        EXPECT_EQ(e["totalBytes"].uintValue(), 5u);
        // Non-finite rates keep their key with null.
        EXPECT_TRUE(e["transferSendRate"].isNull());
        EXPECT_TRUE(e["transferThroughputRate"].isNull());
        EXPECT_DOUBLE_EQ(e["transferDataSendRate"].doubleValue(), 1.5);
        EXPECT_DOUBLE_EQ(e["transferFileReadRate"].doubleValue(), -0.25);
        EXPECT_DOUBLE_EQ(e["transferNetSendRate"].doubleValue(), 0.0);
    }
    // The raw text shows the negative value written as a bare number.
    EXPECT_NE(out.text.find("\"queueState\": -3,"), std::string::npos);

    // The 25 keys keep their order in the text.
    const std::vector<std::string> keys = {
        "transferId", "destinationId", "requestTime", "queueTime", "startTime", "endTime", "queueState",
        "progressState", "priority", "lastError", "blockSize", "blocksAcked", "blocksRetransmitted", "blocksSent",
        "bytesRecv", "bytesSent", "packetsRecv", "packetsSent", "totalBlocks", "totalBytes", "transferSendRate",
        "transferDataSendRate", "transferThroughputRate", "transferFileReadRate", "transferNetSendRate"};
    // The search starts at event t15 because it is the only one that carries all four times.
    size_t at = out.text.find("\"transferId\": \"t15\"");
    ASSERT_NE(at, std::string::npos);
    for (const std::string& key : keys) {
        const size_t next = out.text.find("\"" + key + "\"", at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }
}

TEST_F(EventLogTest, FilterSeesEachEventAndLimitCountsWrittenOnes) {
    ASSERT_TRUE(log().start());
    // Distinct timestamps, so that before and after can single events out.
    const std::vector<std::function<void()>> builders = {
        [&] { log().serverStarted(); },                       // 0: no user
        [&] { log().manifestCreated("m-alice", alice()); },   // 1
        [&] { log().manifestCreated("m-bob", bob()); },       // 2
        [&] { log().manifestCreated("m-tok1", aliceToken("s1")); }, // 3
        [&] { log().manifestCreated("m-tok2", aliceToken("s2")); }, // 4
        [&] { log().destinationCreated("d", alice()); },      // 5
        [&] { log().serverStopped(); },                       // 6
    };
    for (const auto& build : builders) {
        const uint64_t now = getTimeMicroseconds();
        // The loop waits for the clock to move so that each event gets its own timestamp.
        ASSERT_TRUE(tw::test::waitFor([now] { return getTimeMicroseconds() > now; }));
        build();
    }
    log().stop();

    const Emitted all = emit();
    ASSERT_EQ(all.size(), 7u);
    std::vector<uint64_t> ts;
    for (size_t i = 0; i < all.size(); ++i) ts.push_back(all[i]["_timestamp"].uintValue());

    // The getEventLog rule: wrangler, or same user id and, for a token
    // requester, the same token session; then name, before, after.
    struct Request {
        bool wrangler;
        uint32_t uid;
        SharedTokenSessionId session;
        std::string name;
        uint64_t before, after;
    };
    // Before and after are exclusive bounds, and 0 turns a bound off.
    auto filterFor = [](const Request& r) {
        return [r](unsigned long t, const std::string& name, bool hasUser, const unsigned int& uid,
                   SharedTokenSessionId session) {
            const bool owner =
                r.wrangler || (hasUser && uid == r.uid && (r.session.token.empty() || session == r.session));
            return owner && (r.name.empty() || r.name == name) && (r.before == 0 || r.before > t) &&
                   (r.after == 0 || r.after < t);
        };
    };
    struct Case {
        const char* what;
        Request request;
        unsigned limit;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"wrangler sees all", {true, 0, {}, "", 0, 0}, 0, {0, 1, 2, 3, 4, 5, 6}},
        {"owner alice", {false, 1000, {}, "", 0, 0}, 0, {1, 3, 4, 5}},
        {"token session s1", {false, 1000, {"ABCDEF.ABCD.ABCDEF", "s1"}, "", 0, 0}, 0, {3}},
        {"owner bob", {false, 1001, {}, "", 0, 0}, 0, {2}},
        {"by name", {true, 0, {}, "manifestCreated", 0, 0}, 0, {1, 2, 3, 4}},
        {"unknown name", {true, 0, {}, "nothing", 0, 0}, 0, {}},
        {"before", {true, 0, {}, "", ts[2], 0}, 0, {0, 1}},
        {"after", {true, 0, {}, "", 0, ts[4]}, 0, {5, 6}},
        {"window", {true, 0, {}, "", ts[5], ts[1]}, 0, {2, 3, 4}},
        {"limit 1", {true, 0, {}, "", 0, 0}, 1, {0}},
        {"limit 1 of owner", {false, 1000, {}, "", 0, 0}, 1, {1}},
        {"limit 2 of name", {true, 0, {}, "manifestCreated", 0, 0}, 2, {1, 2}},
        {"limit above count", {true, 0, {}, "", 0, 0}, 100, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Emitted out = emit(filterFor(c.request), c.limit);
        ASSERT_EQ(out.size(), c.expected.size()) << out.text;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(out[i]["_timestamp"].uintValue(), ts[c.expected[i]]);
            EXPECT_EQ(str(out[i], "_event"), str(all[c.expected[i]], "_event"));
        }
    }

    // The filter is shown the stop marker too, but it is never written: a
    // limit of 8 walks past the seven events to the marker and writes 7.
    std::vector<std::string> seen;
    // Three events have no user: serverStarted, serverStopped and the stop marker. Each of them
    // shows uid 0 and an empty session.
    unsigned userless = 0;
    const Emitted seven = emit(
        [&](unsigned long, const std::string& name, bool hasUser, const unsigned int& uid,
            SharedTokenSessionId session) {
            seen.push_back(name);
            if (!hasUser) {
                ++userless;
                EXPECT_EQ(uid, 0u);
                EXPECT_EQ(session, SharedTokenSessionId());
            }
            return true;
        },
        8);
    EXPECT_EQ(seven.size(), 7u);
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen.back(), "event log no op");
    EXPECT_EQ(userless, 3u);

    // An empty filter writes an empty array.
    EXPECT_EQ(emit(EventLog::Filter()).size(), 0u);
    EXPECT_EQ(emit([](unsigned long, const std::string&, bool, const unsigned int&, SharedTokenSessionId) {
                  return false;
              }).size(),
              0u);
}

TEST_F(EventLogTest, BuildersOnManyThreadsKeepTheirOwnOrder) {
    ASSERT_TRUE(log().start());
    // Each thread uses its own index as the uid, which lets the filter tell the producers apart.
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    // One thread emits while the producers run: producers never wait for it
    // and it always sees a consistent prefix.
    std::atomic<bool> producing{true};
    // The reader emits while the producers run, and each document it gets must parse.
    std::thread reader([&] {
        while (producing.load()) {
            q7::json::Writer writer;
            EventLog::get()->emit(writer, kAll, 0);
            q7::JsonReader parsed(false);
            EXPECT_TRUE(parsed.loadString(writer.string(), q7::JsonReader::Report));
        }
    });
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const UserPtr user = User::createAsUserNoPassword("u", static_cast<uint32_t>(t));
            for (int i = 0; i < kEach; ++i) {
                // Odd i builds manifestCreated and even i builds destinationCreated, and this is
                // checked below.
                if (i % 2) {
                    EventLog::get()->manifestCreated(std::to_string(i), user);
                } else {
                    EventLog::get()->destinationCreated(std::to_string(i), user);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    producing = false;
    reader.join();
    log().stop();

    const Emitted out = emit();
    ASSERT_EQ(out.size(), static_cast<size_t>(kThreads * kEach));
    auto idOf = [](const q7::JsonNode& e) {
        return std::stoi(str(e, "_event") == "manifestCreated" ? str(e, "manifestId") : str(e, "destinationId"));
    };
    // The JSON has no user id, but the filter sees it: each producer's
    // events appear in the order it built them, with rising timestamps.
    std::vector<int> expectedNext(kThreads, 0);
    std::vector<uint64_t> lastTs(kThreads, 0);
    size_t index = 0;
    int outOfOrder = 0;
    q7::json::Writer writer;
    // This second emit walks the same list in step with out, through a filter that writes nothing.
    // Every producer has a user, so only the stop marker lacks one.
    log().emit(
        writer,
        [&](unsigned long t, const std::string& name, bool hasUser, const unsigned int& uid, SharedTokenSessionId) {
            if (!hasUser) return false; // the stop marker
            const q7::JsonNode& e = out[index++];
            // Each event must match out at the same place, carry the next id for its uid, and have
            // a timestamp no lower than that producer's last one.
            if (name != str(e, "_event") || idOf(e) != expectedNext[uid] || t < lastTs[uid]) ++outOfOrder;
            if (name == "manifestCreated" && idOf(e) % 2 != 1) ++outOfOrder;
            lastTs[uid] = t;
            ++expectedNext[uid];
            return false;
        },
        0);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(index, out.size());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(expectedNext[t], kEach);
}

TEST_F(EventLogTest, KeepsTheNewestMillionDroppingTheOldest) {
    constexpr size_t kPushed = EventLog::kMaxEvents + 4; // 1,048,580
    // The four oldest are dropped, so the first kept event is "4" and the last is "1048579".
    ASSERT_EQ(EventLog::kMaxEvents, 1'048'576u);
    ASSERT_TRUE(log().start());
    for (size_t i = 0; i < kPushed; ++i) log().manifestCreated(std::to_string(i), nullptr);

    // Not stopped: the stop marker would take a place of its own. The first
    // event is the fifth pushed once the thread has taken every push.
    EXPECT_TRUE(tw::test::waitFor(
        [] {
            const Emitted first = emit(kAll, 1);
            return first.size() == 1 && str(first[0], "manifestId") == "4";
        },
        60000));

    q7::json::Writer writer;
    log().emit(writer, kAll, 0);
    const std::string text = writer.string();
    size_t count = 0;
    // Counts the written events by their _event keys.
    for (size_t at = text.find("\"_event\""); at != std::string::npos; at = text.find("\"_event\"", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, EventLog::kMaxEvents);
    // The document must end with the newest event.
    EXPECT_EQ(text.compare(text.rfind("\"manifestId\": "), std::string::npos, "\"manifestId\": \"1048579\"\n  }]\n}"), 0)
        << text.substr(text.size() - 100);
}

TEST_F(EventLogTest, NoEventQueuedBeforeStopIsLost) {
    // term runs first so that each cycle starts with a fresh instance, and init runs at the end so
    // that TearDown has one to destroy.
    EventLog::term();
    for (int cycle = 0; cycle < 300; ++cycle) {
        EventLog::init();
        ASSERT_TRUE(EventLog::get()->start());
        const int each = 1 + cycle % 7;
        std::thread other([each] {
            for (int i = 0; i < each; ++i) EventLog::get()->manifestCreated("x", nullptr);
        });
        for (int i = 0; i < each; ++i) EventLog::get()->destinationCreated("y", nullptr);
        other.join();
        EventLog::get()->serverStopped();
        ASSERT_TRUE(EventLog::get()->stop());
        const Emitted out = emit();
        // Each cycle expects each events from each of the two threads plus serverStopped, with
        // each between 1 and 7.
        ASSERT_EQ(out.size(), static_cast<size_t>(2 * each + 1)) << "cycle " << cycle << "\n" << out.text;
        EXPECT_EQ(str(out[out.size() - 1], "_event"), "serverStopped");
        EventLog::term();
    }
    EventLog::init();
}

TEST_F(EventLogTest, StopWhileProducersRunKeepsEveryEventQueuedBeforeIt) {
    // Producers keep pushing while stop runs, so the thread is often between
    // taking a batch and appending it when stop raises its flag. Every push
    // that returned before stop was called must be in the list afterwards.
    EventLog::term();
    constexpr int kThreads = 4;
    for (int cycle = 0; cycle < 40; ++cycle) {
        EventLog::init();
        ASSERT_TRUE(EventLog::get()->start());
        std::atomic<bool> stopEntered{false};
        std::atomic<int> running{0};
        std::vector<int> confirmed(kThreads, -1);
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&, t] {
                const UserPtr user = User::createAsUserNoPassword("u", static_cast<uint32_t>(t));
                ++running;
                for (int i = 0; i < 200'000 && !stopEntered.load(); ++i) {
                    EventLog::get()->manifestCreated(std::to_string(i), user);
                    // The flag is raised before stop is called. A push followed by a read of false
                    // therefore returned before stop, and it must be kept.
                    if (!stopEntered.load()) confirmed[t] = i;
                }
            });
        }
        ASSERT_TRUE(tw::test::waitFor([&] { return running.load() == kThreads; }));
        // Let the log fill a little so its thread is busy moving batches.
        ASSERT_TRUE(tw::test::waitFor([] { return emit(kAll, 2000).size() == 2000; }));
        stopEntered = true;
        ASSERT_TRUE(EventLog::get()->stop());
        for (auto& producer : producers) producer.join();

        std::vector<int> count(kThreads, 0);
        q7::json::Writer unused;
        EventLog::get()->emit(unused,
                              [&](unsigned long, const std::string&, bool hasUser, const unsigned int& uid,
                                  SharedTokenSessionId) {
                                  if (hasUser) ++count[uid];
                                  return false;
                              },
                              0);
        for (int t = 0; t < kThreads; ++t) {
            // Indices start at 0, so confirmed index i means i + 1 events must be kept.
            ASSERT_GT(count[t], confirmed[t]) << "cycle " << cycle << " producer " << t;
        }
        EventLog::term();
    }
    EventLog::init();
}

} // namespace
} // namespace kz
