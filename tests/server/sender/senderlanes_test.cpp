// How one pass's budget is split: destination caps, water filling over the
// destinations, then lane shares with their carries and the idle lane.
#include "server/sender/sender.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kz::Sender;
using Entry = Sender::DestinationData;

constexpr uint64_t kNow = 10'000'000'000;
constexpr uint32_t kPacket = 1'500;

// Destinations with their lanes, as the sender thread's tables hold them
// after a pass copied the destinations' state.
struct Split {
    std::map<std::string, Entry> destinations;
    std::vector<Sender::Lane> lanes;

    struct LaneSpec {
        float share;
        bool hasWork = true;
    };

    Entry& add(const std::string& id, std::vector<LaneSpec> laneSpecs, float rateMaxBps = -1,
               uint64_t lastLaneSendTime = kNow - 30'000'000) {
        Entry& entry = destinations.emplace(id, Entry(nullptr, lastLaneSendTime)).first->second;
        entry.passRateMaxBps = rateMaxBps;
        entry.passLaneCount = laneSpecs.size();
        specs[id] = std::move(laneSpecs);
        refresh();
        return entry;
    }

    // The lanes in map order, as rebuildLanes lays them out.
    void rebuild() {
        lanes.clear();
        for (auto& [id, entry] : destinations) {
            for (size_t n = 0; n < specs[id].size(); ++n) lanes.emplace_back(&entry, int32_t(n));
        }
        refresh();
    }

    void setWork(const std::string& id, size_t lane, bool hasWork) {
        specs[id][lane].hasWork = hasWork;
        refresh();
    }

    void refresh() {
        for (auto& [id, entry] : destinations) {
            bool queued = false;
            for (const LaneSpec& spec : specs[id]) queued = queued || spec.hasWork;
            entry.passHasQueued = queued;
            entry.passEligible = queued && !unvalidated.count(id);
        }
        for (Sender::Lane& lane : lanes) {
            for (auto& [id, entry] : destinations) {
                if (&entry != lane.destination) continue;
                lane.passShare = specs[id][size_t(lane.laneNumber)].share;
                lane.passHasWork = specs[id][size_t(lane.laneNumber)].hasWork;
            }
        }
    }

    void pass(uint32_t total, uint64_t now = kNow) { Sender::splitPassBytes(destinations, lanes, now, total, kPacket); }

    Sender::Lane& lane(const std::string& id, int number) {
        for (Sender::Lane& l : lanes) {
            if (l.destination == &destinations.at(id) && l.laneNumber == number) return l;
        }
        throw std::out_of_range(id);
    }

    std::map<std::string, std::vector<LaneSpec>> specs;
    std::set<std::string> unvalidated;
};

TEST(SenderLanes, DestinationsShareTheBudgetEvenlyUpToTheirCaps) {
    struct Dest {
        const char* id;
        float rateMaxBps;
        uint64_t sinceLastSendUs;
        bool validated;
        uint32_t expected;
    };
    struct Case {
        const char* name;
        uint32_t total;
        std::vector<Dest> dests;
    };
    const Case cases[] = {
        {"one uncapped destination takes everything", 20'000, {{"a", -1, 11'000, true, 20'000}}},
        {"three uncapped: 333 each, the last byte waits",
         1'000,
         {{"a", -1, 11'000, true, 333}, {"b", -1, 11'000, true, 333}, {"c", -1, 11'000, true, 333}}},
        // a may send 11 ms of 100 000 B/s; what it cannot take goes to b and c.
        {"a capped destination saturates, the others fill up",
         12'000,
         {{"a", 100'000, 11'000, true, 1'100}, {"b", -1, 11'000, true, 5'450}, {"c", -1, 11'000, true, 5'450}}},
        {"a destination idle for long is capped by the budget only",
         12'000,
         {{"a", 100'000, 100'000'000, true, 6'000}, {"b", -1, 11'000, true, 6'000}}},
        {"a destination whose key is not validated gets nothing",
         12'000,
         {{"a", -1, 11'000, false, 0}, {"b", -1, 11'000, true, 12'000}}},
        {"every destination capped: the rest waits",
         12'000,
         {{"a", 100'000, 11'000, true, 1'100}, {"b", 200'000, 11'000, true, 2'200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Split split;
        for (const Dest& d : c.dests) {
            split.add(d.id, {{1.0f}}, d.rateMaxBps, kNow - d.sinceLastSendUs);
            if (!d.validated) split.unvalidated.insert(d.id);
        }
        split.rebuild();
        split.pass(c.total);
        uint64_t given = 0;
        for (const Dest& d : c.dests) {
            EXPECT_EQ(split.destinations.at(d.id).bytesToSend, d.expected) << d.id;
            // A share below one packet is carried, not sent.
            if (d.expected >= kPacket) {
                EXPECT_EQ(split.lane(d.id, 0).bytesToSend, d.expected) << d.id;
            } else {
                EXPECT_EQ(split.lane(d.id, 0).bytesToSend, 0u) << d.id;
                EXPECT_EQ(split.lane(d.id, 0).carryBytes, d.validated ? d.expected : 0u) << d.id;
            }
            given += d.expected;
        }
        EXPECT_LE(given, c.total);
    }
}

TEST(SenderLanes, ASmallLaneSendsAWholePacketOutOfItsCarry) {
    // 0.75 / 0.25, 4000 bytes a pass, packets of 1500.
    Split split;
    split.add("d", {{0.75f}, {0.25f}});
    split.rebuild();
    Sender::Lane& big = split.lane("d", 0);
    Sender::Lane& small = split.lane("d", 1);

    split.pass(4'000);
    EXPECT_EQ(big.bytesToSend, 3'000u);
    EXPECT_EQ(small.bytesToSend, 0u);
    EXPECT_EQ(small.carryBytes, 1'000u);
    EXPECT_EQ(split.destinations.at("d").startLane, 0u);

    split.pass(4'000);
    EXPECT_EQ(big.bytesToSend, 3'000u);
    EXPECT_EQ(small.carryBytes, 2'000u);
    EXPECT_EQ(split.destinations.at("d").startLane, 1u);

    // The small lane goes first and takes its packet; the big lane's share
    // comes from the 2500 left (1875) plus the 625 nobody took.
    split.pass(4'000);
    EXPECT_EQ(small.bytesToSend, 1'500u);
    EXPECT_EQ(small.carryBytes, 0u);
    EXPECT_EQ(big.bytesToSend, 2'500u);
    EXPECT_EQ(split.destinations.at("d").startLane, 0u);
}

TEST(SenderLanes, TheIdleLaneSendsOnlyWhileNoOtherLaneHasWork) {
    Split split;
    split.add("d", {{1.0f, false}, {0.0f, true}});
    split.rebuild();
    split.pass(9'000);
    EXPECT_EQ(split.lane("d", 0).bytesToSend, 0u);
    EXPECT_EQ(split.lane("d", 1).bytesToSend, 9'000u);

    split.setWork("d", 0, true);
    split.pass(9'000);
    EXPECT_EQ(split.lane("d", 0).bytesToSend, 9'000u);
    EXPECT_EQ(split.lane("d", 1).bytesToSend, 0u);
}

TEST(SenderLanes, CarriesSurviveAnUnvalidatedKeyButNotAnEmptyQueue) {
    Split split;
    split.add("d", {{0.75f}, {0.25f}});
    split.rebuild();
    split.pass(4'000);
    ASSERT_EQ(split.lane("d", 1).carryBytes, 1'000u);

    // No bytes for a destination that may not send yet; its carry waits.
    split.unvalidated.insert("d");
    split.refresh();
    split.pass(4'000);
    EXPECT_EQ(split.lane("d", 0).bytesToSend, 0u);
    EXPECT_EQ(split.lane("d", 1).bytesToSend, 0u);
    EXPECT_EQ(split.lane("d", 1).carryBytes, 1'000u);

    // A lane whose queue ran empty loses its carry.
    split.unvalidated.clear();
    split.setWork("d", 1, false);
    split.pass(4'000);
    EXPECT_EQ(split.lane("d", 0).bytesToSend, 4'000u);
    EXPECT_EQ(split.lane("d", 1).carryBytes, 0u);
}

TEST(SenderLanes, TwoCarryGrantsInOnePassNeverPromiseMoreThanTheDestinationHas) {
    // Lane 0 computes its share from the whole pool before lanes 1 and 2
    // each take a packet out of their carries: 2000 + 1500 + 1500 would be
    // 5000 of 4000. The excess comes off lane 0.
    Split split;
    split.add("d", {{0.5f}, {0.25f}, {0.25f}});
    split.rebuild();
    split.lane("d", 1).carryBytes = 1'500;
    split.lane("d", 2).carryBytes = 1'500;
    split.pass(4'000);
    EXPECT_EQ(split.lane("d", 0).bytesToSend, 1'000u);
    EXPECT_EQ(split.lane("d", 1).bytesToSend, 1'500u);
    EXPECT_EQ(split.lane("d", 2).bytesToSend, 1'500u);

    // When lane 0's share is smaller than the excess, the next lanes give
    // up the rest and nothing wraps.
    split.lane("d", 1).carryBytes = 1'500;
    split.lane("d", 2).carryBytes = 1'500;
    split.pass(3'100);
    uint64_t sum = 0;
    for (int n = 0; n < 3; ++n) {
        EXPECT_LE(split.lane("d", n).bytesToSend, 3'100u) << n;
        sum += split.lane("d", n).bytesToSend;
    }
    EXPECT_LE(sum, 3'100u);
}

TEST(SenderLanes, EachDestinationSplitsItsOwnShareOverItsLanes) {
    Split split;
    split.add("a", {{0.7f}, {0.25f}, {0.05f}});
    split.add("b", {{1.0f}});
    split.rebuild();
    split.pass(40'000);
    EXPECT_EQ(split.destinations.at("a").bytesToSend, 20'000u);
    EXPECT_EQ(split.destinations.at("b").bytesToSend, 20'000u);
    // Shares in single precision: a byte or two may move between lanes, but
    // nothing is lost or invented.
    EXPECT_NEAR(split.lane("a", 0).bytesToSend, 14'000, 2);
    EXPECT_NEAR(split.lane("a", 1).bytesToSend, 5'000, 2);
    EXPECT_EQ(split.lane("a", 2).bytesToSend, 0u);
    EXPECT_NEAR(split.lane("a", 2).carryBytes, 1'000, 2);
    EXPECT_EQ(split.lane("a", 0).bytesToSend + split.lane("a", 1).bytesToSend + split.lane("a", 2).carryBytes,
              20'000u);
    EXPECT_EQ(split.lane("b", 0).bytesToSend, 20'000u);
}

} // namespace
