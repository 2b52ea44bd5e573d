/*
 * Tests the balancer that divides an outgoing and an incoming bandwidth pool among active senders
 * and receivers. The World fixture wires receivers, a balancer over them and a destination manager
 * that owns the senders. Balancer calls only queue requests, so World::set drains every sender and
 * receiver queue before the test reads the sender limit and receiver limit that result. The tests
 * cover the share arithmetic through computeShares, reactions to activation and source-count
 * changes, validation and locking, fatal missing mutexes, the JSON form of the parameters, and a
 * multithreaded run that checks lock ordering does not deadlock.
 */
#include "server/transport/ratebalancer.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/destinations/destinationmanager.h"
#include "tests/server/destinations/destinationmanager_testpeer.h"
#include "server/receiver/receiver.h"
#include "server/receiver/receiverstaging.h"
#include "server/sender/sender.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

using Params = RateBalancer::BandwidthParams;
using Limit = Receiver::BandwidthLimit;

// The largest uint32_t, used as the connection limit that means no limit; the default Params
// writes it as 4294967295 in JSON.
constexpr uint32_t kNoConnectionLimit = 0xFFFFFFFF;

// A balancer over its receivers, with a destination manager that owns the
// senders; the queues stand in for the sender and receive threads.
class World {
public:
    // Receivers share one staging area and one RPC destination manager. The balancer sees them
    // only through raw pointers, and mReceivers keeps ownership. Each sender gets its maximum and
    // a snapshot, then moves into the destination manager under the name "c<i>". The raw pointer
    // stays in senders for reading limits.
    World(size_t receiverCount, const std::vector<float>& senderMaxima) {
        for (size_t i = 0; i < receiverCount; ++i)
            mReceivers.push_back(std::make_unique<Receiver>(&mStaging, &mRpcDestinations));
        std::vector<Receiver*> pointers;
        for (auto& receiver : mReceivers) pointers.push_back(receiver.get());
        balancer = std::make_shared<RateBalancer>(pointers);
        // No sender mutex is set here, yet set() succeeds, while a balancer without one aborts
        // (see MissingMutexesAreFatal). So attaching the balancer to the destination manager on
        // the next line is what supplies it.
        balancer->setReceiverMutex(&receiversMutex);
        destinations.setRateBalancer(balancer);
        for (size_t i = 0; i < senderMaxima.size(); ++i) {
            auto sender = std::make_unique<Sender>();
            sender->mRateController.setSendRateMax(senderMaxima[i]);
            // The balancer works from the snapshot, so a later setSendRateMax counts only after
            // another snapshotSender (see ActiveSendersAndSourceCount).
            sender->snapshotSender();
            senders.push_back(sender.get());
            (void)destinations.addConnection("c" + std::to_string(i), std::move(sender));
        }
    }

    // Only senders reported active share the outgoing pool; a sender that is never activated keeps
    // its limit at -1.
    void activateAll() {
        for (Sender* sender : senders) balancer->senderActivated(sender);
    }
    // Senders' queues run first, then the receivers'. Until this runs, no limit the balancer
    // computed has reached mSendRateLimit or mBandwidthLimit.
    void runQueues() {
        for (Sender* sender : senders) processRequestQueue(sender->mRequestQueue, nullptr);
        for (auto& receiver : mReceivers) processRequestQueue(receiver->mRequests, nullptr);
    }
    // The queues are drained even when the parameters are refused, so a refusal can be checked for
    // leaving the earlier limits in place.
    bool set(const Params& params, std::string* error = nullptr) {
        const bool ok = balancer->setBandwidthParams(params, &destinations, error);
        runQueues();
        return ok;
    }
    // Reads -1 for a sender that was never told a limit or whose limit was cleared.
    float senderLimit(size_t i) const { return senders[i]->mRateController.mSendRateLimit; }
    const Limit& receiverLimit(size_t i) const { return mReceivers[i]->mBandwidthLimit; }
    Receiver& receiver(size_t i) { return *mReceivers[i]; }

    Mutex receiversMutex;
    DestinationManager destinations;
    std::shared_ptr<RateBalancer> balancer;
    std::vector<Sender*> senders;

private:
    // What the receivers' RPC components keep; never used here.
    ReceiverStaging mStaging;
    DestinationManager mRpcDestinations;
    std::vector<std::unique_ptr<Receiver>> mReceivers;
};

// A negative rate turns its flag off, and so does NaN, because NaN >= 0 is false. For example,
// limits(-1, 100000, 10) gives outgoing off, incoming 100000 bytes/s and at most 10 sources.
Params limits(float outgoing, float incoming, uint32_t connections = kNoConnectionLimit) {
    Params p;
    p.outgoingRateLimited = outgoing >= 0;
    p.outgoingRateLimit = outgoing;
    p.incomingRateLimited = incoming >= 0;
    p.incomingRateLimit = incoming;
    p.incomingConnectionLimit = connections;
    return p;
}

// All three fields are compared; the rate uses EXPECT_FLOAT_EQ, so it tolerates a few ULPs of
// rounding.
void expectLimit(const Limit& expected, const Limit& actual) {
    EXPECT_EQ(expected.active, actual.active);
    EXPECT_FLOAT_EQ(expected.bytesPerSecond, actual.bytesPerSecond);
    EXPECT_EQ(expected.maxSources, actual.maxSources);
}

// The expected figures trace as follows. For outgoing, each source of any receiver takes 7800 off
// the pool before the split: (1e6 - 4*7800)/2 = 484400. For incoming, each active sender takes
// 7800 and the rest floors at 3000: 100000 - 3*7800 = 76600. Max sources are the incoming rate
// over 3000, rounded down and capped by the connection limit: 284400/3000 gives 94.
TEST(RateBalancerShares, LimitsReachSendersAndReceivers) {
    const float big = 2.5e9f;
    const Limit none{false, -1.0f, kNoConnectionLimit};
    struct Case {
        const char* name;
        Params params;
        std::vector<float> maxima;
        uint64_t sources;
        size_t receivers;
        std::vector<float> senderLimits; // -1: never told
        Limit receiverLimit;
    };
    // Borrowing incoming lets the senders use both pools: (100000 + 50000)/2 = 75000 each. The
    // receiver is left at the 3000 floor with one source.
    Params borrowIn = limits(100000, 50000);
    borrowIn.borrowIncoming = true;
    // The senders take only their maxima of 100000 and 200000. The 700000 left of the outgoing
    // pool joins the incoming pool: 100000 - 2*7800 + 700000 = 784400, and 784400/3000 rounds down
    // to 261 sources.
    Params borrowOut = limits(1e6f, 100000);
    borrowOut.borrowOutgoing = true;
    // The incoming flag is on with no rate, so the receiver is limited by its 7 connections only.
    Params incomingNoRate = limits(-1, -1, 7);
    incomingNoRate.incomingRateLimited = true;
    // The "too small" rows reserve one source's 7800 before the split: (20000 - 7800)/10 = 1220
    // per sender. With no senders, 20000/7800 rounds down to 2 sources.
    const Case cases[] = {
        {"water-filling against the senders' maxima", limits(1e6f, -1), {big, 100000}, 0, 1, {900000, 100000}, none},
        {"too small for everyone: one source, 1220 each", limits(20000, -1), std::vector<float>(10, big), 0, 1,
         std::vector<float>(10, 1220), {true, -1, 1}},
        {"incoming only, no sender", limits(-1, 100000, 10), {}, 0, 2, {}, {true, 100000, 10}},
        {"incoming only, 3 senders", limits(-1, 100000, 10), {big, big, big}, 0, 2, {-1, -1, -1},
         {true, 76600, 10}},
        {"incoming too small for 3 senders", limits(-1, 18000), {big, big, big}, 0, 1, {-1, -1, -1}, {true, 3000, 1}},
        {"borrowed incoming limit", borrowIn, {big, big}, 0, 1, {75000, 75000}, {true, 3000, 1}},
        {"borrowed outgoing leftover", borrowOut, {100000, 200000}, 0, 1, {100000, 200000}, {true, 784400, 261}},
        {"no senders, sources do not fit", limits(20000, -1), {}, 5, 1, {}, {true, -1, 2}},
        {"room after the sources' reserve", limits(1e6f, 300000), {big, big}, 4, 1, {484400, 484400},
         {true, 284400, 94}},
        {"both too small", limits(20000, 50000), std::vector<float>(10, big), 0, 1, std::vector<float>(10, 1220),
         {true, 3000, 1}},
        {"incoming on without a rate", incomingNoRate, {big}, 0, 2, {-1}, {true, -1, 7}},
        {"no limits", Params(), {big, big}, 3, 2, {-1, -1}, none},
        {"no receivers", limits(1e6f, 100000), {big, big}, 0, 0, {-1, -1}, none},
        {"largest float limits", limits(3.4e38f, 3.4e38f), {big}, 0, 1, {big}, {true, 3.4e38f, kNoConnectionLimit}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world(c.receivers, c.maxima);
        world.activateAll();
        // Only cases that have at least one receiver use a nonzero source count, so receiver(0)
        // always exists here; the count is charged to that one receiver.
        if (c.sources) world.balancer->receiverSourceCountChanged(&world.receiver(0), c.sources);
        std::string error;
        ASSERT_TRUE(world.set(c.params, &error)) << error;
        // The -1 entries check that the sender was never told a limit, not that it was told -1.
        for (size_t i = 0; i < c.maxima.size(); ++i) EXPECT_FLOAT_EQ(c.senderLimits[i], world.senderLimit(i)) << i;
        for (size_t i = 0; i < c.receivers; ++i) expectLimit(c.receiverLimit, world.receiverLimit(i));
    }
}

TEST(RateBalancerShares, PlainArithmeticMatchesTheWorkedSplits) {
    // The arguments are the parameters, each sender's maximum and the total source count. Incoming
    // is off here, so no receiver limit is produced.
    const auto shares = RateBalancer::computeShares(limits(1e6f, -1), {2.5e9f, 100000}, 0);
    EXPECT_TRUE(shares.sendersTold);
    EXPECT_EQ((std::vector<float>{900000, 100000}), shares.senderLimits);
    EXPECT_FALSE(shares.receiverTold);

    // A sender whose state could not be read counts with demand 0.
    const auto zero = RateBalancer::computeShares(limits(300000, -1), {0, 2.5e9f, 2.5e9f}, 0);
    EXPECT_EQ((std::vector<float>{0, 150000, 150000}), zero.senderLimits);

    // Distinct maxima: the smallest are satisfied first and the rest share
    // what they leave.
    // 200,000 each; the two smallest leave 340,000 to the other three.
    const auto fill = RateBalancer::computeShares(limits(1e6f, -1), {10000, 50000, 400000, 2e6f, 3e6f}, 0);
    const float third = 200000 + 340000.0f / 3;
    const std::vector<float> expected{10000, 50000, third, third, third};
    ASSERT_EQ(expected.size(), fill.senderLimits.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(expected[i], fill.senderLimits[i]) << i;
    // A third round: the smaller maximum of 300,000 leaves its excess.
    const auto again = RateBalancer::computeShares(limits(1e6f, -1), {10000, 50000, 300000, 2e6f, 3e6f}, 0);
    // The equal share is 200000. The two smallest leave 340000, so the other three get 313333
    // each. That exceeds the 300000 maximum, so that sender is capped, and (1e6 - 10000 - 50000 -
    // 300000)/2 = 320000 goes to each of the last two.
    EXPECT_FLOAT_EQ(300000, again.senderLimits[2]);
    EXPECT_FLOAT_EQ(320000, again.senderLimits[3]);
    EXPECT_FLOAT_EQ(320000, again.senderLimits[4]);
}

TEST(RateBalancerChanges, SwitchingLimitsOffClearsThem) {
    World world(2, {2.5e9f, 2.5e9f});
    world.activateAll();
    ASSERT_TRUE(world.set(limits(1e6f, 100000)));
    EXPECT_EQ(500000.0f, world.senderLimit(0));
    // Two active senders take 2*7800 from the incoming pool, leaving 84400. That allows 84400/3000
    // = 28 sources.
    expectLimit({true, 100000 - 2 * 7800, 28}, world.receiverLimit(1));

    // Outgoing off: every sender drops its limit; incoming off: every
    // receiver is told so.
    ASSERT_TRUE(world.set(Params()));
    EXPECT_EQ(-1.0f, world.senderLimit(0));
    EXPECT_EQ(-1.0f, world.senderLimit(1));
    for (size_t i = 0; i < 2; ++i) expectLimit({false, -1, kNoConnectionLimit}, world.receiverLimit(i));

    // With neither limit on, a rebalance sends nothing.
    world.balancer->rebalance();
    // set() has already drained the queues, so any entry here could only come from this rebalance.
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(world.receiver(i).mRequests.list().empty());
    EXPECT_TRUE(world.senders[0]->mRequestQueue.list().empty());
}

TEST(RateBalancerChanges, BurstsOfLimitsLeaveTheNewestInForce) {
    // Limits are queued at the front of the receiver's queue; when several
    // wait, the newest must still be the one that stays.
    World world(1, {});
    // There are no senders, so the incoming limit stays whole. 200000/3000 rounds down to 66
    // sources, and the three sources leave the rate untouched.
    world.balancer->receiverSourceCountChanged(&world.receiver(0), 3);
    world.balancer->setBandwidthParams(limits(-1, 100000), &world.destinations);
    world.balancer->setBandwidthParams(limits(-1, 200000), &world.destinations);
    world.runQueues();
    expectLimit({true, 200000, 66}, world.receiverLimit(0));

    // One call that switches incoming off ({no limit}) and leaves an outgoing
    // limit too small for the three sources' reserve ({limit, -1, 2}).
    world.balancer->setBandwidthParams(limits(-1, 100000), &world.destinations);
    world.balancer->setBandwidthParams(limits(20000, -1), &world.destinations);
    world.runQueues();
    // If the older request had run last, the receiver would hold the 100000 limit from the first
    // call instead.
    expectLimit({true, -1, 2}, world.receiverLimit(0));
}

TEST(RateBalancerChanges, SourceCountsOfSeveralReceiversAdd) {
    // Each receiver reports its own count; the reserve for the sources
    // follows their sum, and a report of one never replaces another's.
    World world(2, {2.5e9f});
    // The limits are set before any sender is active, so the sender's limit reaches it only when
    // it is activated and the queues run.
    ASSERT_TRUE(world.set(limits(1e6f, 100000)));
    world.activateAll();
    world.runQueues();
    EXPECT_EQ(1e6f, world.senderLimit(0));

    struct Step {
        size_t receiver;
        uint64_t count;
        float senderLimit; // the outgoing pool less 7800 per source of all receivers
        bool rebalanced;
    };
    const Step steps[] = {
        {0, 3, 1e6f - 3 * 7800, true},
        {1, 2, 1e6f - 5 * 7800, true},
        {1, 2, 1e6f - 5 * 7800, false}, // unchanged: nothing queued
        {0, 1, 1e6f - 3 * 7800, true},
        {1, 0, 1e6f - 1 * 7800, true},
        {0, 0, 1e6f, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "receiver " << step.receiver << " reports " << step.count);
        world.balancer->receiverSourceCountChanged(&world.receiver(step.receiver), step.count);
        // Every receiver is told the same limit.
        EXPECT_EQ(step.rebalanced, !world.receiver(0).mRequests.list().empty());
        EXPECT_EQ(step.rebalanced, !world.receiver(1).mRequests.list().empty());
        world.runQueues();
        EXPECT_EQ(step.senderLimit, world.senderLimit(0));
    }
}

TEST(RateBalancerChanges, ActiveSendersAndSourceCount) {
    World world(1, {2.5e9f, 2.5e9f});
    ASSERT_TRUE(world.set(limits(1e6f, 100000)));
    // Activating twice keeps one entry: the one sender gets the whole pool.
    world.balancer->senderActivated(world.senders[0]);
    // A second activation of the same sender must not count it twice; otherwise the pool would be
    // split into 500000 halves.
    world.balancer->senderActivated(world.senders[0]);
    world.runQueues();
    EXPECT_EQ(1e6f, world.senderLimit(0));
    world.balancer->senderActivated(world.senders[1]);
    world.runQueues();
    EXPECT_EQ(500000.0f, world.senderLimit(1));
    // Only sender 1 is checked after the deactivation: it gets the whole pool back.
    world.balancer->senderDeactivated(world.senders[0]);
    world.runQueues();
    EXPECT_EQ(1e6f, world.senderLimit(1));

    // An unchanged source count does not rebalance; a changed one does.
    world.balancer->receiverSourceCountChanged(&world.receiver(0), 0);
    EXPECT_TRUE(world.receiver(0).mRequests.list().empty());
    world.balancer->receiverSourceCountChanged(&world.receiver(0), 3);
    EXPECT_FALSE(world.receiver(0).mRequests.list().empty());
    world.runQueues();
    // The single receiver's three sources take 3*7800 from the 1e6 pool, leaving 976600.
    EXPECT_EQ(1e6f - 3 * 7800, world.senderLimit(1));

    // A sender's new maximum counts at the next rebalance.
    world.senders[1]->mRateController.setSendRateMax(50000);
    world.senders[1]->snapshotSender();
    world.balancer->rebalance();
    world.runQueues();
    // The 50000 maximum is below the 1e6 pool, so the sender's limit is its maximum.
    EXPECT_EQ(50000.0f, world.senderLimit(1));
}

TEST(RateBalancerValidation, LimitsAreCheckedBeforeAnythingChanges) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Params params;
        const char* error; // null: accepted
        float storedIncoming;
        float storedOutgoing;
    };
    // The flag is off, but the stored rate is still checked: 5000 bytes/s is refused.
    Params flagOff = limits(-1, -1);
    flagOff.outgoingRateLimit = 5000;
    // Messages show kbit/s, that is bytes/s * 8 / 1000. So 10000 appears as 80, and the minimum of
    // 144 equals 18000 bytes/s, the smallest accepted value. When both rates are too small, the
    // incoming one is reported.
    const Case cases[] = {
        {"incoming too small", limits(-1, 10000),
         "Incoming rate limit 80.000000 is too small; must be at least 144.000000", 0, 0},
        {"both too small: incoming first", limits(5000, 10000),
         "Incoming rate limit 80.000000 is too small; must be at least 144.000000", 0, 0},
        {"zero", limits(-1, 0), "Incoming rate limit 0.000000 is too small; must be at least 144.000000", 0, 0},
        {"flag off", flagOff, "Outgoing rate limit 40.000000 is too small; must be at least 144.000000", 0, 0},
        {"negative becomes -1", limits(-5, -1), nullptr, -1, -1},
        {"smallest accepted", limits(18000, 18000), nullptr, 18000, 18000},
        {"not a number is none", limits(nan, nan), nullptr, -1, -1},
        {"infinite is none", limits(inf, inf), nullptr, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world(1, {});
        // A valid baseline of 100000 lets a refused call be shown to leave the stored incoming
        // rate unchanged.
        ASSERT_TRUE(world.set(limits(100000, 100000)));
        std::string error;
        // A negative, NaN or infinite rate is accepted and stored as -1, meaning no rate.
        EXPECT_EQ(c.error == nullptr, world.set(c.params, &error));
        if (c.error) {
            EXPECT_EQ(c.error, error);
            EXPECT_EQ(100000.0f, world.balancer->getBandwidthParams().incomingRateLimit);
        } else {
            EXPECT_EQ(c.storedIncoming, world.balancer->getBandwidthParams().incomingRateLimit);
            EXPECT_EQ(c.storedOutgoing, world.balancer->getBandwidthParams().outgoingRateLimit);
        }
        // Without an error string the refusal is silent.
        if (c.error) {
            // With no error string given, the call must still return false.
            EXPECT_FALSE(world.balancer->setBandwidthParams(c.params, &world.destinations));
        }
    }
}

TEST(RateBalancerValidation, LockedLimitsRefuseChanges) {
    World world(1, {});
    ASSERT_TRUE(world.set(limits(100000, -1)));
    EXPECT_FALSE(world.balancer->changesLocked());
    world.balancer->lockChanges();
    EXPECT_TRUE(world.balancer->changesLocked());
    std::string error;
    EXPECT_FALSE(world.set(limits(200000, -1), &error));
    EXPECT_EQ("Bandwidth limit locked from further changes.", error);
    // Validation runs before the lock check: a too-small rate reports its size error, not the lock
    // message.
    EXPECT_FALSE(world.set(limits(1000, -1), &error));
    EXPECT_EQ("Outgoing rate limit 8.000000 is too small; must be at least 144.000000", error);
    EXPECT_EQ(100000.0f, world.balancer->getBandwidthParams().outgoingRateLimit);
}

// Each case runs in a child process that must die by a signal, with its output naming the missing
// mutex member. The return 0 is reached only if nothing aborts.
TEST(RateBalancerValidation, MissingMutexesAreFatal) {
    struct Case {
        const char* name;
        bool senderMutex;
        bool receiverMutex;
        bool rebalance;
        const char* named;
    };
    const Case cases[] = {
        {"set without sender mutex", false, true, false, "mSenderMutex"},
        {"set without receiver mutex", true, false, false, "mReceiverMutex"},
        {"rebalance without sender mutex", false, true, true, "mSenderMutex"},
        {"rebalance without receiver mutex", true, false, true, "mReceiverMutex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = tw::test::runInChild([&] {
            ReceiverStaging staging;
            DestinationManager destinations;
            Receiver receiver(&staging, &destinations);
            Mutex mutex;
            RateBalancer balancer({&receiver});
            if (c.senderMutex) balancer.setSenderMutex(&mutex);
            if (c.receiverMutex) balancer.setReceiverMutex(&mutex);
            if (c.rebalance)
                balancer.rebalance();
            else
                balancer.setBandwidthParams(limits(100000, -1), nullptr);
            return 0;
        });
        EXPECT_TRUE(result.signalled()) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(c.named)) << result.output;
    }
}

std::string toJson(const Params& params) {
    q7::json::Writer writer;
    writer << params;
    return writer.string();
}

TEST(RateBalancerJson, WritesAllSevenKeysInOrderAndReadsThemBack) {
    EXPECT_EQ("{\n"
              " \"outgoingRateLimited\": false,\n"
              " \"outgoingRateLimit\": -1.0,\n"
              " \"incomingRateLimited\": false,\n"
              " \"incomingRateLimit\": -1.0,\n"
              " \"incomingConnectionLimit\": 4294967295,\n"
              " \"borrowIncoming\": false,\n"
              " \"borrowOutgoing\": false\n"
              "}",
              toJson(Params()));

    Params p = limits(125000, 62500.5f, 12);
    p.borrowIncoming = true;
    p.borrowOutgoing = true;
    q7::JsonReader reader(toJson(p), true);
    // The target starts with values unlike p's, so equal JSON shows every field was read.
    Params back = limits(1, 1, 1);
    reader.document() >> back;
    EXPECT_EQ(toJson(p), toJson(back));
    EXPECT_EQ(62500.5f, back.incomingRateLimit);

    q7::JsonReader empty("{}", true);
    // The target still holds p's values, but reading "{}" yields the defaults. A missing key
    // resets its field instead of keeping the old value.
    empty.document() >> back;
    EXPECT_EQ(toJson(Params()), toJson(back));

    q7::JsonReader one("{\"incomingRateLimit\": 20000.0}", true);
    one.document() >> back;
    EXPECT_EQ(20000.0f, back.incomingRateLimit);
    // The flag is not derived from the rate: it stays at its default of false.
    EXPECT_FALSE(back.incomingRateLimited);
}

TEST(RateBalancerJson, AValueOfTheWrongKindNamesItsKey) {
    tw::test::DebugCapture quiet;
    const std::pair<const char*, const char*> cases[] = {
        {"{\"borrowOutgoing\": \"yes\"}", "borrowOutgoing"},
        {"{\"outgoingRateLimited\": [true]}", "outgoingRateLimited"},
        {"{\"incomingConnectionLimit\": \"many\"}", "incomingConnectionLimit"},
    };
    for (const auto& [text, key] : cases) {
        SCOPED_TRACE(text);
        q7::JsonReader reader(text, true);
        Params p;
        try {
            reader.document() >> p;
            ADD_FAILURE() << "no error";
        } catch (const q7::JsonRuntimeError& error) {
            // Only the key name is required to appear in the exception text.
            EXPECT_NE(std::string::npos, std::string(error.what()).find(key)) << error.what();
        }
    }
}

// Five threads run for about one second each. They call every balancer operation while other
// threads take the destination manager's mutex and the receivers-list mutex on their own, as the
// sender and receive threads do. A lock-order cycle would hang the run.
TEST(RateBalancerLocks, EveryOperationRunsAlongsideHoldersOfEachOuterMutex) {
    World world(2, {2.5e9f, 1e6f, 400000, 2.5e9f});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    auto loop = [&](auto body) {
        // body is copied into the thread because the lambda passed to loop is a temporary that is
        // destroyed before the thread finishes.
        return std::thread([&, body] {
            for (unsigned i = 0; !stop.load() && std::chrono::steady_clock::now() < deadline; ++i) body(i);
            ++finished;
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(loop([&](unsigned i) {
        // The loop index varies the parameters: outgoing is off every third pass and incoming is
        // on for odd passes. Borrowing incoming comes every fifth pass and borrowing outgoing
        // every seventh.
        Params p = limits(i % 3 == 0 ? -1 : 1e6f, i % 2 ? 200000 : -1, 5);
        p.borrowIncoming = i % 5 == 0;
        p.borrowOutgoing = i % 7 == 0;
        world.balancer->setBandwidthParams(p, &world.destinations);
    }));
    threads.push_back(loop([&](unsigned i) {
        // Activation alternates with deactivation and cycles over the four senders, so the active
        // set keeps changing under rebalance.
        Sender* sender = world.senders[i % world.senders.size()];
        if (i % 2)
            world.balancer->senderActivated(sender);
        else
            world.balancer->senderDeactivated(sender);
        world.balancer->rebalance();
    }));
    threads.push_back(loop([&](unsigned i) {
        world.balancer->receiverSourceCountChanged(&world.receiver(i % 2), i % 4);
        (void)world.balancer->getBandwidthParams();
        (void)world.balancer->changesLocked();
    }));
    // The senders' thread: takes the destination manager's mutex on its own,
    // resets the limits and runs the queued requests.
    threads.push_back(loop([&](unsigned) {
        { std::lock_guard<Mutex> lock(DestinationManagerTestPeer::mutex(world.destinations)); }
        world.destinations.resetSendRateLimit();
        for (Sender* sender : world.senders) {
            processRequestQueue(sender->mRequestQueue, nullptr);
            // A new snapshot each pass changes the state the balancer reads at its next rebalance.
            sender->snapshotSender();
        }
    }));
    // The receivers' threads: the receivers-list mutex on its own, then the
    // queued limits.
    threads.push_back(loop([&](unsigned) {
        { std::lock_guard<Mutex> lock(world.receiversMutex); }
        for (size_t r = 0; r < 2; ++r) processRequestQueue(world.receiver(r).mRequests, nullptr);
    }));
    // finished counts threads that left their loop, so a deadlock shows up as a timeout here
    // rather than as a hung join.
    const bool done = tw::test::waitFor([&] { return finished.load() == static_cast<int>(threads.size()); }, 60000);
    if (!done) {
        // A deadlock: report and end the process rather than hang in join.
        std::fprintf(stderr, "balancer lock test deadlocked\n");
        std::abort();
    }
    for (auto& thread : threads) thread.join();
    // Threads may have queued requests after the last drain; running them after the join checks
    // that they still apply.
    world.runQueues();
    SUCCEED();
}

} // namespace
} // namespace kz
