#include "server/transfer/block.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kz {

// Reaches the node pool, which has no public face.
struct LRUBlockRangeListTestAccess {
    static size_t freeCount(const LRUBlockRangeList& list) { return list.mFreeNodes.size(); }
    static std::vector<size_t> blockSizes(const LRUBlockRangeList& list) {
        std::vector<size_t> sizes;
        for (const auto& block : list.mNodeBlocks) sizes.push_back(block.count);
        return sizes;
    }
    static size_t allocated(const LRUBlockRangeList& list) {
        size_t total = 0;
        for (size_t size : blockSizes(list)) total += size;
        return total;
    }
    static const void* poolBack(const LRUBlockRangeList& list) {
        return list.mFreeNodes.empty() ? nullptr : &list.mFreeNodes.back().range;
    }
    static void reserveFreeNodes(LRUBlockRangeList& list, size_t count) { list.reserveFreeNodes(count); }
};

namespace {

using Access = LRUBlockRangeListTestAccess;
constexpr uint32_t kMax = UINT32_MAX;

// One range as the LRU walk shows it: its blocks, the identity of its node
// (the address of the node's range) and its level.
struct Entry {
    BlockRange range;
    const void* node;
    uint32_t level;
};

std::string describe(const std::vector<Entry>& entries) {
    std::ostringstream out;
    for (const Entry& e : entries)
        out << "[" << e.range.startBlock << "," << e.range.endBlock << "]@" << e.level << "#" << e.node << " ";
    return out.str();
}

std::vector<Entry> lruOrder(const LRUBlockRangeList& list) {
    std::vector<Entry> out;
    for (auto it = list.LRUBegin(); it != list.LRUEnd(); ++it) out.push_back({*it, &*it, it.level()});
    return out;
}

const void* nodeOf(const LRUBlockRangeList& list, size_t index) { return &list.getRanges()[index].lruNode->range; }

std::vector<BlockRange> rangesOf(const LRUBlockRangeList& list) {
    return std::vector<BlockRange>(list.getRanges().begin(), list.getRanges().end());
}

BlockRangeList plainList(const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    BlockRangeList list;
    for (const auto& [start, end] : pairs) list.addRange(start, end);
    return list;
}

// Both orders describe the same ranges, each node sits where its level says,
// and every allocated node is either in use or in the pool.
::testing::AssertionResult consistent(const LRUBlockRangeList& list) {
    const auto& ranges = list.getRanges();
    const std::vector<Entry> order = lruOrder(list);
    if (order.size() != ranges.size())
        return ::testing::AssertionFailure() << order.size() << " nodes in the levels for " << ranges.size() << " ranges";
    for (size_t i = 1; i < order.size(); ++i)
        if (order[i].level < order[i - 1].level) return ::testing::AssertionFailure() << "levels out of order";
    std::set<const void*> walked;
    for (const Entry& e : order) {
        if (e.level > 2) return ::testing::AssertionFailure() << "level " << e.level;
        walked.insert(e.node);
    }
    if (walked.size() != order.size()) return ::testing::AssertionFailure() << "a node visited twice";
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].startBlock > ranges[i].endBlock) return ::testing::AssertionFailure() << "reversed range";
        if (i > 0 && uint64_t{ranges[i - 1].endBlock} + 1 >= ranges[i].startBlock)
            return ::testing::AssertionFailure() << "touching ranges at " << i;
        const auto* node = ranges[i].lruNode;
        if (!node || !walked.count(&node->range)) return ::testing::AssertionFailure() << "range " << i << " has no node";
        if (!(node->range == static_cast<const BlockRange&>(ranges[i])))
            return ::testing::AssertionFailure() << "node copy differs at " << i;
    }
    if (Access::freeCount(list) + ranges.size() != Access::allocated(list))
        return ::testing::AssertionFailure() << "pool " << Access::freeCount(list) << " + used " << ranges.size()
                                             << " != allocated " << Access::allocated(list);
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The expected result of adding ranges, computed from the rules rather than
// the steps: the added and held ranges are grouped into maximal runs; a run
// keeps the node of its leading range, a held range that is carried over
// untouched keeps its level and place, a run into which anything was merged
// sits at level 0 (in place when its node was there, else appended in block
// order, like a new node). For the bulk merge the leader is the range with
// the smallest start (held ranges first on ties); for a single addRange it
// is the first held range of the run.
std::vector<Entry> expectedAfterAdding(const std::vector<Entry>& before, const std::vector<BlockRange>& added,
                                       bool firstHeldLeads) {
    struct Item {
        BlockRange range;
        const void* node; // null for an added range
    };
    std::vector<Item> items;
    std::vector<Entry> held = before;
    std::sort(held.begin(), held.end(), [](const Entry& a, const Entry& b) { return a.range.startBlock < b.range.startBlock; });
    for (const Entry& e : held) items.push_back({e.range, e.node});
    for (const BlockRange& r : added) items.push_back({r, nullptr});
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.range.startBlock < b.range.startBlock; });

    struct Run {
        BlockRange range;
        const void* leader;
        const void* firstHeld;
        bool merged;
    };
    std::vector<Run> runs;
    for (const Item& item : items) {
        if (!runs.empty() && item.range.startBlock <= uint64_t{runs.back().range.endBlock} + 1) {
            Run& run = runs.back();
            run.range.endBlock = std::max(run.range.endBlock, item.range.endBlock);
            run.merged = true;
            if (!run.firstHeld) run.firstHeld = item.node;
        } else {
            runs.push_back({item.range, item.node, item.node, false});
        }
    }
    for (Run& run : runs)
        if (firstHeldLeads) run.leader = run.firstHeld;

    auto levelOf = [&](const void* node) {
        for (const Entry& e : before)
            if (e.node == node) return e.level;
        return 0u;
    };
    auto runLedBy = [&](const void* node) -> const Run* {
        for (const Run& run : runs)
            if (run.leader == node) return &run;
        return nullptr;
    };

    std::vector<Entry> expected;
    for (uint32_t level = 0; level < 3; ++level) {
        for (const Entry& e : before) {
            if (e.level != level) continue;
            const Run* run = runLedBy(e.node);
            if (!run) continue; // merged into another run: back to the pool
            if (run->merged && level != 0) continue;
            expected.push_back({run->range, e.node, level});
        }
        if (level == 0)
            for (const Run& run : runs)
                if (!run.leader || (run.merged && levelOf(run.leader) != 0))
                    expected.push_back({run.range, run.leader, 0});
    }
    return expected;
}

std::vector<Entry> expectedAfterTouch(std::vector<Entry> order) {
    if (order.empty()) return order;
    Entry head = order.front();
    order.erase(order.begin());
    head.level = std::min(head.level + 1, 2u);
    auto end = std::find_if(order.begin(), order.end(), [&](const Entry& e) { return e.level > head.level; });
    order.insert(end, head);
    return order;
}

// Expected entries with a null node stand for a new node: one that was not
// in use before.
::testing::AssertionResult sameOrder(const std::vector<Entry>& actual, const std::vector<Entry>& expected,
                                     const std::vector<Entry>& before) {
    std::set<const void*> old;
    for (const Entry& e : before) old.insert(e.node);
    bool same = actual.size() == expected.size();
    for (size_t i = 0; same && i < actual.size(); ++i) {
        same = actual[i].range == expected[i].range && actual[i].level == expected[i].level &&
               (expected[i].node ? actual[i].node == expected[i].node : !old.count(actual[i].node));
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\n  actual:   " << describe(actual) << "\n  expected: " << describe(expected)
                                         << "\n  before:   " << describe(before);
}

// ---------------------------------------------------------------------------

TEST(LRUBlockRangeList, BridgingAddKeepsTheFirstNodeAndPoolsTheAbsorbed) {
    LRUBlockRangeList list;
    EXPECT_EQ(list.addRange(0, 9), 10u);
    EXPECT_EQ(list.addRange(20, 29), 10u);
    const void* first = nodeOf(list, 0);
    const void* second = nodeOf(list, 1);
    EXPECT_EQ(Access::blockSizes(list), std::vector<size_t>{512});
    EXPECT_EQ(Access::freeCount(list), 510u);

    EXPECT_EQ(list.addRange(10, 19), 10u);
    ASSERT_EQ(list.getRanges().size(), 1u);
    EXPECT_EQ(static_cast<const BlockRange&>(list.getRanges()[0]), BlockRange(0, 29));
    EXPECT_EQ(nodeOf(list, 0), first);
    // [20, 29]'s node went to the back of the pool; [10, 19] never took one.
    EXPECT_EQ(Access::freeCount(list), 511u);
    EXPECT_EQ(Access::poolBack(list), second);
    EXPECT_TRUE(consistent(list));

    // A freed node is reused only after the rest of the pool (first in,
    // first out), and the pool never shrinks.
    for (uint32_t i = 0; i < 510; ++i) list.addRange(100 + 2 * i, 100 + 2 * i);
    EXPECT_EQ(Access::freeCount(list), 1u);
    list.addRange(5000, 5000);
    EXPECT_EQ(nodeOf(list, list.getRanges().size() - 1), second);
    list.addRange(6000, 6000);
    EXPECT_EQ(Access::blockSizes(list), (std::vector<size_t>{512, 512}));
    EXPECT_TRUE(consistent(list));
}

TEST(LRUBlockRangeList, TouchingTheHeadDemotesOneLevelAndRotatesLevelTwo) {
    LRUBlockRangeList list;
    EXPECT_EQ(list.LRUBegin(), list.LRUEnd());
    list.touchLRUHead(); // nothing to touch
    EXPECT_EQ(list.LRUBegin(), list.LRUEnd());

    list.addRange(0, 0);   // A
    list.addRange(10, 10); // B
    list.addRange(20, 20); // C
    const void* a = nodeOf(list, 0);
    const void* b = nodeOf(list, 1);
    const void* c = nodeOf(list, 2);
    auto order = [&] {
        std::vector<std::pair<const void*, uint32_t>> out;
        for (const Entry& e : lruOrder(list)) out.emplace_back(e.node, e.level);
        return out;
    };
    using O = std::vector<std::pair<const void*, uint32_t>>;
    EXPECT_EQ(order(), (O{{a, 0}, {b, 0}, {c, 0}}));
    list.touchLRUHead();
    EXPECT_EQ(order(), (O{{b, 0}, {c, 0}, {a, 1}}));
    list.touchLRUHead();
    list.touchLRUHead();
    EXPECT_EQ(order(), (O{{a, 1}, {b, 1}, {c, 1}}));
    list.touchLRUHead();
    EXPECT_EQ(order(), (O{{b, 1}, {c, 1}, {a, 2}}));
    list.touchLRUHead();
    list.touchLRUHead();
    EXPECT_EQ(order(), (O{{a, 2}, {b, 2}, {c, 2}}));
    list.touchLRUHead();
    EXPECT_EQ(order(), (O{{b, 2}, {c, 2}, {a, 2}}));
    list.touchLRUHead();
    EXPECT_EQ(order(), (O{{c, 2}, {a, 2}, {b, 2}}));

    // Blocks added to a range at level 2 move it to the back of level 0;
    // blocks it already holds do the same.
    EXPECT_EQ(list.addRange(1, 2), 2u);
    EXPECT_EQ(order(), (O{{a, 0}, {c, 2}, {b, 2}}));
    EXPECT_EQ(list.addRange(10, 10), 0u);
    EXPECT_EQ(order(), (O{{a, 0}, {b, 0}, {c, 2}}));

    // An iterator at the end stays there.
    auto it = list.LRUEnd();
    ++it;
    EXPECT_EQ(it, list.LRUEnd());
    EXPECT_EQ(it.level(), 2u);
    EXPECT_TRUE(consistent(list));
}

TEST(LRUBlockRangeList, IterationSkipsEmptyLevels) {
    LRUBlockRangeList list;
    list.assignFromRangeList(plainList({{0, 1}, {5, 6}}), 1);
    EXPECT_EQ(list.LRUBegin().level(), 1u);
    list.addRange(10, 10);
    list.touchLRUHead(); // [10,10] joins level 1 at the back
    list.touchLRUHead(); // [0,1] to level 2
    std::vector<Entry> order = lruOrder(list);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].range, BlockRange(5, 6));
    EXPECT_EQ(order[0].level, 1u);
    EXPECT_EQ(order[1].range, BlockRange(10, 10));
    EXPECT_EQ(order[1].level, 1u);
    EXPECT_EQ(order[2].range, BlockRange(0, 1));
    EXPECT_EQ(order[2].level, 2u);
    EXPECT_EQ(list.LRUBegin()->startBlock, 5u);
}

TEST(LRUBlockRangeList, MergeRangeListCases) {
    {
        // Into one range from a higher level: the node is kept and moves to
        // the back of level 0.
        LRUBlockRangeList list;
        list.assignFromRangeList(plainList({{0, 4}}), 2);
        const void* node = nodeOf(list, 0);
        list.addRange(100, 100);
        list.mergeRangeList(plainList({{5, 9}}));
        const std::vector<Entry> order = lruOrder(list);
        ASSERT_EQ(order.size(), 2u);
        EXPECT_EQ(order[1].range, BlockRange(0, 9));
        EXPECT_EQ(order[1].node, node);
        EXPECT_EQ(order[1].level, 0u);
    }
    {
        LRUBlockRangeList list;
        list.addRange(0, 9);
        list.mergeRangeList(plainList({{20, 29}, {40, 49}}));
        EXPECT_EQ(rangesOf(list), (std::vector<BlockRange>{{0, 9}, {20, 29}, {40, 49}}));
        EXPECT_TRUE(consistent(list));
    }
    {
        LRUBlockRangeList list;
        list.assignFromRangeList(plainList({{0, 1}, {5, 5}, {10, 11}}), 1);
        const void* n0 = nodeOf(list, 0);
        const void* n5 = nodeOf(list, 1);
        const void* n10 = nodeOf(list, 2);
        list.mergeRangeList(plainList({{3, 4}, {6, 7}}));
        EXPECT_EQ(rangesOf(list), (std::vector<BlockRange>{{0, 1}, {3, 7}, {10, 11}}));
        // [3, 4] leads its run: a new node at level 0; [5, 5]'s node is freed.
        const std::vector<Entry> order = lruOrder(list);
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order[0].range, BlockRange(3, 7));
        EXPECT_EQ(order[0].level, 0u);
        EXPECT_NE(order[0].node, n5);
        EXPECT_EQ(order[1].node, n0);
        EXPECT_EQ(order[2].node, n10);
        EXPECT_EQ(Access::poolBack(list), n5);
        EXPECT_TRUE(consistent(list));
    }
    {
        // Nothing to merge, into an empty list, and one range.
        LRUBlockRangeList list;
        list.mergeRangeList(BlockRangeList());
        EXPECT_TRUE(list.empty());
        list.mergeRangeList(plainList({{0, 0}, {kMax, kMax}}));
        EXPECT_EQ(rangesOf(list), (std::vector<BlockRange>{{0, 0}, {kMax, kMax}}));
        list.mergeRangeList(plainList({{1, kMax - 1}}));
        EXPECT_EQ(rangesOf(list), (std::vector<BlockRange>{{0, kMax}}));
        EXPECT_TRUE(consistent(list));
    }
}

TEST(LRUBlockRangeList, AssignPutsEveryRangeAtTheLevelAndAddMovesItUp) {
    LRUBlockRangeList list;
    list.addRange(500, 600);
    list.assignFromRangeList(plainList({{0, 9}, {20, 29}, {40, 49}}), 2);
    std::vector<Entry> order = lruOrder(list);
    ASSERT_EQ(order.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(order[i].level, 2u);
        EXPECT_EQ(order[i].range, static_cast<const BlockRange&>(list.getRanges()[i]));
    }
    list.addRange(30, 30);
    order = lruOrder(list);
    EXPECT_EQ(order[0].range, BlockRange(20, 30));
    EXPECT_EQ(order[0].level, 0u);
    EXPECT_FALSE(list.hasBlock(31));
    EXPECT_TRUE(list.hasBlock(30));
    EXPECT_TRUE(consistent(list));
}

TEST(LRUBlockRangeList, PoolGrowsInWholeBlocksAndClearReleasesEverything) {
    LRUBlockRangeList list;
    Access::reserveFreeNodes(list, 1000);
    EXPECT_EQ(Access::blockSizes(list), std::vector<size_t>{1024});
    Access::reserveFreeNodes(list, 1000);
    EXPECT_EQ(Access::blockSizes(list), std::vector<size_t>{1024});
    Access::reserveFreeNodes(list, 1025);
    EXPECT_EQ(Access::blockSizes(list), (std::vector<size_t>{1024, 512}));

    // A bulk merge reserves its nodes up front.
    LRUBlockRangeList bulk;
    BlockRangeList many;
    for (uint32_t i = 0; i < 1500; ++i) many.addRange(3 * i, 3 * i);
    bulk.mergeRangeList(many);
    EXPECT_EQ(Access::blockSizes(bulk), std::vector<size_t>{1536});
    EXPECT_TRUE(consistent(bulk));

    bulk.clear();
    EXPECT_TRUE(bulk.empty());
    EXPECT_EQ(bulk.LRUBegin(), bulk.LRUEnd());
    EXPECT_TRUE(Access::blockSizes(bulk).empty());
    EXPECT_EQ(Access::freeCount(bulk), 0u);
    EXPECT_EQ(bulk.getRanges().capacity(), 0u);
    bulk.addRange(1, 1);
    EXPECT_EQ(Access::blockSizes(bulk), std::vector<size_t>{512});
    EXPECT_TRUE(consistent(bulk));

    const auto printed = tw::test::runInChild([&] {
        printRanges(bulk);
        return 0;
    });
    EXPECT_EQ(printed.output, "[1-1]\n");
}

// Random scripts: every merge, add and touch is checked against the rules
// (ranges, LRU order, levels, node identities, pool), and the ranges against
// a plain block-range list given the same additions.
TEST(LRUBlockRangeList, RandomScriptsFollowTheRules) {
    for (const uint32_t base : {0u, kMax - 3000}) {
        SCOPED_TRACE("base " + std::to_string(base));
        std::mt19937 gen(base + 11);
        auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
        LRUBlockRangeList list;
        BlockRangeList reference;
        for (int step = 0; step < 3000; ++step) {
            const std::vector<Entry> before = lruOrder(list);
            const uint32_t op = pick(20);
            if (op < 9) {
                static const uint32_t counts[] = {0, 1, 2, 3, 5, 8, 40};
                const uint32_t k = counts[pick(7)];
                // Often near the end (data arriving in order), else anywhere.
                const uint32_t low = pick(3) == 0 || list.empty() ? 0 : list.getRanges().back().startBlock - base;
                BlockRangeList incoming;
                for (uint32_t i = 0; i < k; ++i) {
                    const uint32_t start = low + pick(3001 - low);
                    incoming.addRange(base + start, base + std::min(start + pick(6), 3000u));
                }
                list.mergeRangeList(incoming);
                for (const BlockRange& r : incoming.getRanges()) reference.addRange(r);
                const std::vector<BlockRange> added(incoming.getRanges().begin(), incoming.getRanges().end());
                ASSERT_TRUE(sameOrder(lruOrder(list), expectedAfterAdding(before, added, added.size() == 1 && !before.empty()), before))
                    << "merge at step " << step;
            } else if (op < 12) {
                const uint32_t start = pick(3001);
                const BlockRange range(base + start, base + std::min(start + pick(20), 3000u));
                EXPECT_EQ(list.addRange(range), reference.addRange(range));
                ASSERT_TRUE(sameOrder(lruOrder(list), expectedAfterAdding(before, {range}, true), before))
                    << "add at step " << step;
            } else if (op < 19) {
                list.touchLRUHead();
                ASSERT_TRUE(sameOrder(lruOrder(list), expectedAfterTouch(before), before)) << "touch at step " << step;
            } else if (pick(10) == 0) {
                BlockRangeList fresh;
                for (int i = 0; i < 10; ++i) fresh.addRange(base + 300 * i, base + 300 * i + pick(50));
                const uint32_t level = pick(3);
                list.assignFromRangeList(fresh, level);
                reference = fresh;
                for (const Entry& e : lruOrder(list)) ASSERT_EQ(e.level, level);
            }
            ASSERT_TRUE(consistent(list)) << "step " << step;
            ASSERT_EQ(rangesOf(list), reference.getRanges()) << "step " << step;
            for (int q = 0; q < 4; ++q) {
                const uint32_t x = base + pick(3001);
                ASSERT_EQ(list.hasBlock(x), reference.hasBlock(x));
            }
        }
    }
}

} // namespace
} // namespace kz
