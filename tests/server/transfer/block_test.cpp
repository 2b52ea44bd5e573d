/*
 * Checks two parts of the block layer against independent references. BlockRangeList holds
 * ascending, inclusive block ranges that neither overlap nor touch. Its tests drive addRange,
 * removeRange and lookups through makeList and pairsOf, check the ordering with keepsInvariant
 * after each change, and compare random operations with a plain set of blocks. Its JSON form, a
 * size plus a base64 text of zlib-compressed little-endian pairs, is round-tripped through toJson
 * and fromJson, read and written by Python scripts through runPython, and fed broken or hostile
 * objects. BlockStreamHash is compared with a bitwise CRC-32C, Crypto++ and a Python CRC, and its
 * digest is shown to ignore block order.
 */
#include "server/transfer/block.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/TestSupport.h"

#include <cryptopp/crc.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kz {
namespace {

// The highest block number; cases at this edge show that neighbour tests and counts do not wrap to
// 0.
constexpr uint32_t kMax = UINT32_MAX;

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// Builds the list through addRange, so a before-list is merged like any added range.
BlockRangeList makeList(const Pairs& pairs) {
    BlockRangeList list;
    for (const auto& [start, end] : pairs) list.addRange(start, end);
    return list;
}

// Flattens the list into start and end pairs, so whole lists compare with EXPECT_EQ.
Pairs pairsOf(const BlockRangeList& list) {
    Pairs out;
    for (const BlockRange& r : list.getRanges()) out.emplace_back(r.startBlock, r.endBlock);
    return out;
}

// Writes pairs as [start,end] for failure traces; {{0,9},{20,29}} gives [0,9][20,29].
std::string describe(const Pairs& pairs) {
    std::ostringstream out;
    for (const auto& [start, end] : pairs) out << "[" << start << "," << end << "]";
    return out.str();
}

// Ascending, start <= end, neighbours neither overlapping nor touching.
::testing::AssertionResult keepsInvariant(const BlockRangeList& list) {
    const auto& ranges = list.getRanges();
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].startBlock > ranges[i].endBlock)
            return ::testing::AssertionFailure() << "reversed range at " << i << " in " << describe(pairsOf(list));
        // The end plus one is taken in 64 bits, because for an end of 4294967295 a 32-bit sum
        // would wrap to 0 and pass. With [0,3] then [4,6], 3 + 1 >= 4 reports touching ranges;
        // [0,3] then [5,6] passes.
        if (i > 0 && uint64_t{ranges[i - 1].endBlock} + 1 >= ranges[i].startBlock)
            return ::testing::AssertionFailure() << "touching ranges at " << i << " in " << describe(pairsOf(list));
    }
    return ::testing::AssertionSuccess();
}

// Returns the writer's text; when result is given, it also receives serialize's return value.
std::string toJson(const BlockRangeList& list, bool* result = nullptr) {
    q7::json::Writer writer;
    const bool ok = list.serialize(writer);
    if (result) *result = ok;
    return writer.string();
}

// Parses text (which must be valid JSON) and deserializes its root.
bool fromJson(const std::string& text, BlockRangeList& list) {
    // Exceptions are off, so a refused object comes back as false from deserialize rather than as
    // a thrown error.
    q7::JsonReader reader(false);
    EXPECT_TRUE(reader.loadString(text, q7::JsonReader::Report)) << text;
    return list.deserialize(reader.document());
}

// The text of the list member, or an empty string when the object has none.
std::string listText(const std::string& json) {
    q7::JsonReader reader(json, false);
    const q7::JsonNode* list = reader.document().find("list");
    return list ? list->text() : std::string();
}

// Runs a Python script over an input text and returns what it printed.
std::string runPython(const tw::test::TempDir& dir, const std::string& script, const std::string& input) {
    const auto scriptPath = dir.write("oracle.py", script);
    const auto inputPath = dir.write("oracle.in", input);
    const auto outputPath = dir / "oracle.out";
    // The shell feeds the input file to the script and sends its output to a file. A non-zero exit
    // status fails the test, and whatever was written is still returned.
    const std::string command = tw::test::pythonCommand() + " " + scriptPath.string() + " < " + inputPath.string() + " > " + outputPath.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return tw::test::readFile(outputPath);
}

// ---------------------------------------------------------------------------
// Range operations

TEST(BlockRangeList, AddRangeMergesAndCountsNewBlocks) {
    struct Case {
        Pairs before;
        std::pair<uint32_t, uint32_t> add;
        Pairs after;
        uint32_t added;
    };
    // added is the number of blocks newly held. For [0,3],[5,6],[8,9],[30,31] plus [2,20]: six of
    // the 19 blocks from 2 to 20 (2, 3, 5, 6, 8, 9) were already held, giving 13, and the first
    // three ranges merge into [0,20]. An addition touching a neighbour merges with it, as [0,9]
    // with [10,19]; one that leaves a gap does not, as [0,8] beside [10,19].
    const std::vector<Case> cases = {
        {{}, {5, 9}, {{5, 9}}, 5},
        {{{0, 9}}, {10, 19}, {{0, 19}}, 10},
        {{{0, 19}}, {0, 19}, {{0, 19}}, 0},
        {{{0, 19}}, {3, 4}, {{0, 19}}, 0},
        {{{0, 3}, {7, 9}}, {4, 6}, {{0, 9}}, 3},
        {{{0, 3}, {7, 9}}, {5, 5}, {{0, 3}, {5, 5}, {7, 9}}, 1},
        {{{0, 3}, {5, 6}, {8, 9}, {30, 31}}, {2, 20}, {{0, 20}, {30, 31}}, 13},
        {{{10, 19}}, {0, 8}, {{0, 8}, {10, 19}}, 9},
        {{{10, 19}}, {0, 9}, {{0, 19}}, 10},
        {{{10, 19}}, {5, 25}, {{5, 25}}, 11},
        {{{0, 1}, {10, 11}}, {20, 20}, {{0, 1}, {10, 11}, {20, 20}}, 1},
        // Growing the last of several ranges, overlapping its end.
        {{{0, 3}, {7, 9}}, {8, 12}, {{0, 3}, {7, 12}}, 3},
        {{{0, 3}, {7, 9}}, {9, 9}, {{0, 3}, {7, 9}}, 0},
        // The edges of the block numbers: "touching" is computed without
        // wrapping past 4294967295.
        {{}, {0, 0}, {{0, 0}}, 1},
        {{{kMax, kMax}}, {5, 5}, {{5, 5}, {kMax, kMax}}, 1},
        {{{kMax, kMax}}, {0, 0}, {{0, 0}, {kMax, kMax}}, 1},
        {{{0, kMax - 1}}, {kMax, kMax}, {{0, kMax}}, 1},
        {{{kMax - 1, kMax}}, {kMax - 3, kMax - 2}, {{kMax - 3, kMax}}, 2},
        {{{0, 0}, {kMax, kMax}}, {1, kMax - 1}, {{0, kMax}}, kMax - 1},
        {{{kMax - 1, kMax - 1}}, {kMax, kMax}, {{kMax - 1, kMax}}, 1},
        {{{0, 0}, {kMax - 1, kMax - 1}}, {kMax, kMax}, {{0, 0}, {kMax - 1, kMax}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.before) + " + " + describe({c.add}));
        BlockRangeList list = makeList(c.before);
        // Each before-list must already be in merged form; otherwise the case would test something
        // other than what it states.
        ASSERT_EQ(pairsOf(list), c.before);
        EXPECT_EQ(list.addRange(c.add.first, c.add.second), c.added);
        EXPECT_EQ(pairsOf(list), c.after);
        EXPECT_TRUE(keepsInvariant(list));
    }
}

TEST(BlockRangeList, RemoveRangeSplitsTrimsAndErases) {
    struct Case {
        Pairs before;
        std::pair<uint32_t, uint32_t> remove;
        Pairs after;
    };
    // A removal inside a range splits it, one at an edge trims it, and one covering whole ranges
    // erases them. A removal over a gap or an empty list changes nothing. The kMax cases split and
    // trim the whole number space.
    const std::vector<Case> cases = {
        {{{0, 9}}, {4, 5}, {{0, 3}, {6, 9}}},
        {{{0, 9}}, {0, 9}, {}},
        {{{0, 9}, {12, 14}, {18, 30}}, {5, 20}, {{0, 4}, {21, 30}}},
        {{{0, 9}, {20, 29}}, {12, 15}, {{0, 9}, {20, 29}}},
        {{{0, 9}, {20, 29}}, {30, 40}, {{0, 9}, {20, 29}}},
        {{}, {0, 5}, {}},
        {{{0, 9}}, {0, 0}, {{1, 9}}},
        {{{0, 9}}, {9, 9}, {{0, 8}}},
        {{{0, 9}}, {9, 15}, {{0, 8}}},
        {{{5, 9}}, {0, 5}, {{6, 9}}},
        {{{0, 3}, {5, 6}, {8, 9}}, {0, 9}, {}},
        {{{0, 3}, {5, 6}, {8, 9}}, {4, 7}, {{0, 3}, {8, 9}}},
        {{{0, 3}, {5, 6}, {8, 12}}, {2, 9}, {{0, 1}, {10, 12}}},
        {{{0, kMax}}, {0, 0}, {{1, kMax}}},
        {{{0, kMax}}, {kMax, kMax}, {{0, kMax - 1}}},
        {{{0, kMax}}, {1, kMax - 1}, {{0, 0}, {kMax, kMax}}},
        {{{0, kMax}}, {0, kMax}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.before) + " - " + describe({c.remove}));
        BlockRangeList list = makeList(c.before);
        // removeRange takes a BlockRange, unlike addRange's two numbers, so a reversed removal
        // would trip BlockRange's own assertion.
        list.removeRange(BlockRange(c.remove.first, c.remove.second));
        EXPECT_EQ(pairsOf(list), c.after);
        EXPECT_TRUE(keepsInvariant(list));
    }
}

TEST(BlockRangeList, LookupsAndCounts) {
    const BlockRangeList empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.calculateBlockCount(), 0u);
    // On an empty list no block is held, and the next missing block is the block asked about.
    for (uint32_t block : {0u, 5u, kMax - 1, kMax}) {
        EXPECT_FALSE(empty.hasBlock(block));
        EXPECT_EQ(empty.nextMissingBlock(block), block);
    }

    struct Case {
        Pairs ranges;
        uint32_t block;
        bool held;
        uint32_t nextMissing;
    };
    // For a held block, nextMissing is one past the end of its range, as 10 for block 5 in [0,9];
    // for an unheld block it is the block itself. A range ending at kMax yields kMax even though
    // kMax is held, since no larger number exists.
    const std::vector<Case> cases = {
        {{{0, 9}}, 5, true, 10},
        {{{0, 9}}, 10, false, 10},
        {{{0, 3}, {7, 9}}, 5, false, 5},
        {{{0, 3}, {7, 9}}, 3, true, 4},
        {{{0, 3}, {7, 9}}, 7, true, 10},
        {{{2, 3}}, 0, false, 0},
        {{{0, kMax - 1}}, 17, true, kMax},
        {{{kMax - 4, kMax}}, kMax - 2, true, kMax},
        {{{kMax - 4, kMax}}, kMax, true, kMax},
        {{{0, kMax}}, 0, true, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.ranges) + " @" + std::to_string(c.block));
        const BlockRangeList list = makeList(c.ranges);
        EXPECT_EQ(list.hasBlock(c.block), c.held);
        EXPECT_EQ(list.findBlockRange(c.block, nullptr), c.held);
        // Preset to [1,1], so a miss can be seen to leave the out-value untouched; findBlockRange
        // also accepts a null out pointer.
        BlockRange found(1, 1);
        EXPECT_EQ(list.findBlockRange(c.block, &found), c.held);
        if (c.held) {
            EXPECT_LE(found.startBlock, c.block);
            EXPECT_GE(found.endBlock, c.block);
        } else {
            EXPECT_EQ(found, BlockRange(1, 1)); // untouched
        }
        EXPECT_EQ(list.nextMissingBlock(c.block), c.nextMissing);
    }

    // Counts wrap modulo 2^32, like every block count.
    EXPECT_EQ(makeList({{0, 9}, {20, 29}}).calculateBlockCount(), 20u);
    // [0, kMax - 1] holds 4294967295 blocks, which still fits. [0, kMax] holds 2^32 blocks and
    // wraps to 0, the same count as an empty list, so a count of 0 does not by itself mean the
    // list is empty.
    EXPECT_EQ(makeList({{0, kMax - 1}}).calculateBlockCount(), kMax);
    EXPECT_EQ(makeList({{0, kMax}}).calculateBlockCount(), 0u);
}

TEST(BlockRangeList, ClearSwapAndPrint) {
    BlockRangeList a = makeList({{0, 9}, {20, 29}});
    BlockRangeList b = makeList({{5, 5}});
    // swap exchanges the contents of the two lists.
    a.swap(b);
    EXPECT_EQ(pairsOf(a), (Pairs{{5, 5}}));
    EXPECT_EQ(pairsOf(b), (Pairs{{0, 9}, {20, 29}}));

    // printRanges writes to standard output, so it runs in a child whose output is captured. Each
    // range prints as [start-end], followed by a newline, and an empty list prints only the
    // newline.
    const auto printed = tw::test::runInChild([&] {
        printRanges(b);
        printRanges(BlockRangeList());
        return 0;
    });
    EXPECT_EQ(printed.output, "[0-9][20-29]\n\n");

    // clearElements empties the list but keeps its storage; clear also releases it, leaving a
    // capacity of 0.
    const size_t capacity = b.getRanges().capacity();
    b.clearElements();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.getRanges().capacity(), capacity);
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.getRanges().capacity(), 0u);
}

TEST(BlockRangeList, ReversedRangeIsAFatalAssertion) {
    // Constructing a range with its start above its end trips an assertion that ends the process,
    // so it runs in a child. The child must die by a signal with the assertion's condition in its
    // output.
    const auto result = tw::test::runInChild([] {
        const BlockRange range(5, 4);
        return static_cast<int>(range.startBlock);
    });
    EXPECT_TRUE(result.signalled()) << result.output;
    EXPECT_NE(result.output.find("startBlock <= endBlock"), std::string::npos) << result.output;
}

// Random additions and removals against a plain set of blocks, over the
// lowest blocks and over the blocks ending at 4294967295; the invariant and
// every answer are checked after each step.
TEST(BlockRangeList, RandomOperationsMatchASetOfBlocks) {
    // The second base is kMax - kSpan, so its window ends exactly at 4294967295 and the top edge
    // is exercised.
    constexpr uint32_t kSpan = 2000;
    for (const uint32_t base : {0u, kMax - kSpan}) {
        SCOPED_TRACE("base " + std::to_string(base));
        // The seed depends only on the base, so a failing step repeats on every run.
        std::mt19937 gen(base + 7);
        auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
        BlockRangeList list;
        std::set<uint32_t> model;
        for (int step = 0; step < 4000; ++step) {
            const uint32_t a = pick(kSpan + 1);
            // Spans are mostly short, but one pick in ten is up to 399 blocks long, which merges
            // or removes across many ranges at once.
            const uint32_t length = pick(10) == 0 ? pick(400) : pick(12);
            // Clamped to kSpan, so base + b never passes kMax in the top window.
            const uint32_t b = std::min(a + length, kSpan);
            const uint32_t op = pick(10);
            // A pick of 0 to 5 adds, 6 to 8 removes, and 9 clears the list only one time in
            // twenty.
            if (op < 6) {
                uint32_t fresh = 0;
                // Counts the blocks the model did not already have; addRange must return the same
                // number.
                for (uint32_t x = a; x <= b; ++x) fresh += model.insert(base + x).second ? 1 : 0;
                ASSERT_EQ(list.addRange(base + a, base + b), fresh) << "step " << step;
            } else if (op < 9) {
                for (uint32_t x = a; x <= b; ++x) model.erase(base + x);
                list.removeRange(BlockRange(base + a, base + b));
            } else if (pick(20) == 0) {
                list.clearElements();
                model.clear();
            }
            ASSERT_TRUE(keepsInvariant(list)) << "step " << step;

            std::vector<uint32_t> held;
            for (const BlockRange& r : list.getRanges())
                for (uint64_t x = r.startBlock; x <= r.endBlock; ++x) held.push_back(static_cast<uint32_t>(x));
            ASSERT_EQ(held, std::vector<uint32_t>(model.begin(), model.end())) << "step " << step;
            ASSERT_EQ(list.calculateBlockCount(), model.size());

            for (int q = 0; q < 8; ++q) {
                const uint32_t x = base + pick(kSpan + 1);
                const bool inModel = model.count(x) != 0;
                ASSERT_EQ(list.hasBlock(x), inModel) << x;
                uint32_t missing = x;
                while (missing != kMax && model.count(missing)) ++missing;
                ASSERT_EQ(list.nextMissingBlock(x), missing) << x;
            }
            // Every 400 steps the list must also survive a JSON round trip.
            if (step % 400 == 0) {
                BlockRangeList copy;
                ASSERT_TRUE(fromJson(toJson(list), copy));
                ASSERT_EQ(pairsOf(copy), pairsOf(list));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// JSON form

TEST(BlockRangeListJson, WritesSizeAndCompressedRanges) {
    bool ok = false;
    // An empty list writes an object with only a size of 0 and no list member.
    const std::string empty = toJson(BlockRangeList(), &ok);
    EXPECT_TRUE(ok);
    {
        q7::JsonReader reader(empty, false);
        const q7::JsonNode& root = reader.document();
        ASSERT_EQ(root.type(), q7::JsonNode::Mapping) << empty;
        EXPECT_EQ(root.size(), 1u) << empty;
        ASSERT_NE(root.find("size"), nullptr);
        EXPECT_EQ(root.find("size")->uintValue(), 0u);
    }

    const std::string two = toJson(makeList({{0, 9}, {20, 29}}), &ok);
    EXPECT_TRUE(ok);
    q7::JsonReader reader(two, false);
    const q7::JsonNode& root = reader.document();
    EXPECT_EQ(root.size(), 2u) << two;
    EXPECT_EQ(root["size"].uintValue(), 2u);
    // The text for two ranges is pinned, so any change to the byte layout or the compression shows
    // up here.
    EXPECT_EQ(root["list"].text(), "eJxjYGBg4ARiESCWBWIAAZAAOw==");

    // The stream operator writes the same object.
    q7::json::Writer writer;
    writer << makeList({{0, 9}, {20, 29}});
    // operator<< must give exactly the text that serialize gives.
    EXPECT_EQ(std::string(writer.string()), two);
}

TEST(BlockRangeListJson, RoundTripsSmallAndLargeLists) {
    std::mt19937 gen(99);
    for (const size_t count : {size_t{1}, size_t{2}, size_t{1000}, size_t{100000}}) {
        SCOPED_TRACE(count);
        BlockRangeList list;
        uint64_t next = 0;
        for (size_t i = 0; i < count; ++i) {
            // Each start is at least two past the previous end, so one block stays missing between
            // ranges and addRange merges nothing: after an end of 9, next is 10 and start is at
            // least 11. Each end is at most 70 past the previous one, so 100000 ranges stay far
            // below 2^32 and the casts lose nothing.
            const uint64_t start = next + 1 + gen() % 50;
            const uint64_t end = start + gen() % 20;
            list.addRange(static_cast<uint32_t>(start), static_cast<uint32_t>(end));
            next = end + 1;
        }
        ASSERT_EQ(list.getRanges().size(), count);
        // The target starts non-empty, so the test also shows that deserialize replaces earlier
        // contents.
        BlockRangeList back = makeList({{1, 2}});
        ASSERT_TRUE(fromJson(toJson(list), back));
        EXPECT_EQ(back.getRanges(), list.getRanges());
    }

    // Ranges reaching the last number read back as they were written.
    const BlockRangeList top = makeList({{0, 0}, {kMax - 5, kMax}});
    BlockRangeList back;
    ASSERT_TRUE(fromJson(toJson(top), back));
    EXPECT_EQ(pairsOf(back), pairsOf(top));
}

// Python's zlib and base64 read what we write and write what we read.
TEST(BlockRangeListJson, AgreesWithPythonZlibBothWays) {
    tw::test::TempDir dir;
    std::mt19937 gen(5);
    BlockRangeList list;
    for (int i = 0; i < 3000; ++i) {
        const uint32_t start = gen() % 1000000;
        // Random ranges may overlap and merge, so the expected pairs are taken from the list
        // afterwards rather than from the additions.
        list.addRange(start, start + gen() % 30);
    }
    // A range reaching kMax puts the largest value into the packed words.
    list.addRange(kMax - 2, kMax);
    std::string expected;
    for (const BlockRange& r : list.getRanges())
        expected += std::to_string(r.startBlock) + " " + std::to_string(r.endBlock) + "\n";

    // Reads the list text as base64 of a zlib stream of little-endian 32-bit start and end pairs,
    // and prints one pair per line.
    const std::string decode = R"(
import base64, struct, sys, zlib
raw = zlib.decompress(base64.b64decode(sys.stdin.read().strip(), validate=True))
for i in range(0, len(raw), 8):
    print(*struct.unpack('<II', raw[i:i + 8]))
)";
    EXPECT_EQ(runPython(dir, decode, listText(toJson(list))), expected);

    const std::string encode = R"(
import base64, struct, sys, zlib
pairs = [tuple(map(int, line.split())) for line in sys.stdin if line.strip()]
raw = b''.join(struct.pack('<II', s, e) for s, e in pairs)
print('{"size": %d, "list": "%s"}' % (len(pairs), base64.b64encode(zlib.compress(raw)).decode()))
)";
    // Builds a whole JSON object from the same pairs, which must deserialize to the same ranges.
    const std::string json = runPython(dir, encode, expected);
    BlockRangeList back;
    ASSERT_TRUE(fromJson(json, back)) << json;
    EXPECT_EQ(back.getRanges(), list.getRanges());
    // The same zlib at the same level: the texts are identical.
    EXPECT_EQ(listText(json), listText(toJson(list)));
}

TEST(BlockRangeListJson, ReadsMissingAndZeroSizeAsEmpty) {
    // A missing or zero size reads as an empty list and succeeds, whatever list holds; other
    // members are ignored.
    for (const std::string text : {R"({})", R"({"size": 0})", R"({"size": 0, "list": 5})", R"({"other": 1})"}) {
        SCOPED_TRACE(text);
        BlockRangeList list = makeList({{1, 2}});
        EXPECT_TRUE(fromJson(text, list));
        EXPECT_TRUE(list.empty());
    }
}

// Each of these fails and leaves a list that held ranges empty; none may
// crash or allocate what the text cannot hold.
TEST(BlockRangeListJson, RefusesBrokenAndHostileObjects) {
    // Two ranges packed as 16 bytes, so a size of 2 is the only size that matches this text.
    const std::string sixteenBytes = listText(toJson(makeList({{0, 9}, {20, 29}})));
    struct Case {
        std::string name;
        std::string json;
    };
    // The size must be a non-negative integer equal to the number of decoded pairs, and the list
    // text must be valid base64 of a whole zlib stream. Roots that are not objects are refused as
    // well.
    const std::vector<Case> cases = {
        {"size without list", R"({"size": 2})"},
        {"empty list", R"({"size": 2, "list": ""})"},
        {"size larger than decoded", R"({"size": 3, "list": ")" + sixteenBytes + R"("})"},
        {"size smaller than decoded", R"({"size": 1, "list": ")" + sixteenBytes + R"("})"},
        {"not base64", R"({"size": 2, "list": "eJxj*GBg4ARiESCWBWIAAZAAOw=="})"},
        {"length not a multiple of 4", R"({"size": 2, "list": "eJxjYGBg4ARiESCWBWIAAZAAOw="})"},
        {"base64 but no zlib stream", R"({"size": 2, "list": "AAAAAAAAAAAAAAAAAAAAAAAA"})"},
        {"damaged stream", R"({"size": 2, "list": "eJxjYGBg4ARiESCXBWIAAZAAOw=="})"},
        {"size as text", R"({"size": "2", "list": ")" + sixteenBytes + R"("})"},
        {"negative size", R"({"size": -2, "list": ")" + sixteenBytes + R"("})"},
        {"fractional size", R"({"size": 2.0, "list": ")" + sixteenBytes + R"("})"},
        {"list as number", R"({"size": 2, "list": 7})"},
        {"list as array", R"({"size": 2, "list": []})"},
        {"not an object", R"([1, 2])"},
        {"number", R"(5)"},
        // Far more ranges than the text can decompress to: refused before
        // the vector is sized (under AddressSanitizer an attempt would abort).
        {"oversized size", R"({"size": 1000000000000, "list": ")" + sixteenBytes + R"("})"},
        {"huge size", R"({"size": 18446744073709551615, "list": ")" + sixteenBytes + R"("})"},
    };
    // Silences the error logs that the refused objects produce.
    tw::test::DebugCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockRangeList list = makeList({{1, 2}, {7, 9}});
        EXPECT_FALSE(fromJson(c.json, list)) << c.json;
        // A refused object leaves the list empty, not holding its old ranges.
        EXPECT_TRUE(list.empty());
    }
}

// An announced "size" far beyond what the text can hold is refused before
// the vector is sized: a peer's manifest must not make us reserve (and zero)
// memory it never sends. The allocation would succeed here, so the memory
// the process touched shows whether it was made.
TEST(BlockRangeListJson, OversizedSizeAllocatesNothing) {
    const std::string text = listText(toJson(makeList({{0, 9}, {20, 29}})));
    // Measured in a child, so the peak resident size reflects only this one attempt.
    const auto result = tw::test::runInChild([&] {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        BlockRangeList list;
        // 240 MB of ranges announced for a 28-character text.
        if (fromJson(R"({"size": 30000000, "list": ")" + text + R"("})", list)) return 10;
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is the peak resident size in kilobytes. The child exits 0 if it grew by under
        // 50 MB, 10 if the object was accepted, and 11 if it grew more.
        const long grownKb = after.ru_maxrss - before.ru_maxrss;
        std::printf("grew %ld kB\n", grownKb);
        return grownKb < 50 * 1024 ? 0 : 11;
    });
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

// Lists that decode but break the invariant come from peers: a reversed
// range would reach the range assertion later and an unsorted one makes
// lookups miss held blocks.
TEST(BlockRangeListJson, RefusesRangesThatBreakTheInvariant) {
    tw::test::TempDir dir;
    // Packs every number as a little-endian 32-bit word, with size set to half the word count, so
    // lists the writer would never produce can be encoded.
    const std::string encode = R"(
import base64, struct, sys, zlib
for line in sys.stdin:
    words = list(map(int, line.split()))
    raw = struct.pack('<%dI' % len(words), *words)
    print('{"size": %d, "list": "%s"}' % (len(words) // 2, base64.b64encode(zlib.compress(raw)).decode()))
)";
    const std::vector<std::pair<std::string, bool>> lists = {
        {"0 9 20 29", true},
        {"0 0 4294967295 4294967295", true},
        {"9 0", false},                    // start > end
        {"20 29 0 9", false},              // descending
        {"0 9 10 19", false},              // touching
        {"0 9 5 19", false},               // overlapping
        {"0 9 9 19", false},               // sharing a block
        {"0 4294967295 0 0", false},       // after the whole range
        {"5 5 4294967295 3", false},       // reversed at the top
    };
    std::string input;
    for (const auto& entry : lists) input += entry.first + "\n";
    // The script prints one object per input line in the same order, so each getline pairs with
    // its entry.
    std::istringstream objects(runPython(dir, encode, input));
    for (const auto& [words, valid] : lists) {
        SCOPED_TRACE(words);
        std::string json;
        ASSERT_TRUE(std::getline(objects, json));
        // Starts non-empty: a refused list must leave it empty, and an accepted one must hold
        // exactly the decoded pairs.
        BlockRangeList list = makeList({{100, 200}});
        EXPECT_EQ(fromJson(json, list), valid) << json;
        if (!valid) {
            EXPECT_TRUE(list.empty());
            continue;
        }
        std::istringstream numbers(words);
        Pairs expected;
        uint32_t start, end;
        while (numbers >> start >> end) expected.emplace_back(start, end);
        EXPECT_EQ(pairsOf(list), expected);
    }
}

TEST(BlockRangeListJson, StreamOperatorReportsThroughTheNode) {
    {
        // Exceptions off: logged on ERROR, the read goes on.
        tw::test::DebugCapture capture;
        // With exceptions off, operator>> logs the failure on ERROR, empties the list and returns
        // normally.
        q7::JsonReader reader(R"({"size": 2})", false);
        BlockRangeList list = makeList({{1, 2}});
        reader.document() >> list;
        EXPECT_TRUE(list.empty());
        const auto texts = capture.texts();
        bool found = false;
        for (const std::string& text : texts) found |= text.find("Could not deserialize block range list.") != std::string::npos;
        EXPECT_TRUE(found);
    }
    {
        tw::test::DebugCapture quiet;
        // With exceptions on, the same failure is thrown as a JsonRuntimeError carrying the
        // message.
        q7::JsonReader reader(R"({"size": 2})", true);
        BlockRangeList list;
        try {
            reader.document() >> list;
            ADD_FAILURE() << "no exception";
        } catch (const q7::JsonRuntimeError& error) {
            EXPECT_STREQ(error.what(), "Could not deserialize block range list.");
        }
    }
    {
        // A key of the wrong kind is reported by the reader of that key.
        tw::test::DebugCapture quiet;
        q7::JsonReader reader(R"({"size": "many", "list": "AAAA"})", true);
        BlockRangeList list;
        try {
            reader.document() >> list;
            ADD_FAILURE() << "no exception";
        } catch (const q7::JsonRuntimeError& error) {
            // rfind at position 0 checks that the message starts with the key reader's prefix.
            EXPECT_EQ(std::string(error.what()).rfind("Failed to parse key: \"size\": ", 0), 0u) << error.what();
        }
    }
    {
        // A valid object reads through operator>> just as it does through deserialize.
        q7::JsonReader reader(toJson(makeList({{3, 4}})), true);
        BlockRangeList list;
        reader.document() >> list;
        EXPECT_EQ(pairsOf(list), (Pairs{{3, 4}}));
    }
}

// ---------------------------------------------------------------------------
// Block stream hash

// update() hashes the block number's 4 bytes then the data as one checksum,
// so a "block number" made of the first four bytes of a vector checks the
// plain CRC-32C of the whole vector.
uint32_t crcOf(const std::vector<uint8_t>& bytes) {
    // Reassembles the first four bytes as a little-endian number, so the number's bytes hashed by
    // update are the vector's own; "1234" gives 0x34333231. The vector needs at least four bytes.
    const uint32_t block = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    BlockStreamHash hash;
    hash.update(block, bytes.data() + 4, static_cast<uint32_t>(bytes.size() - 4));
    // After a single update, sum and XOR are equal: both start from zero and each takes the one
    // block's CRC.
    EXPECT_EQ(hash.crcSum, hash.crcXor);
    return hash.crcSum;
}

TEST(BlockStreamHash, UsesTheCrc32cOfRfc3720) {
    std::vector<uint8_t> ascending(32), descending(32);
    for (uint8_t i = 0; i < 32; ++i) {
        ascending[i] = i;
        descending[i] = static_cast<uint8_t>(31 - i);
    }
    const std::string digits = "123456789";
    EXPECT_EQ(crcOf(std::vector<uint8_t>(digits.begin(), digits.end())), 0xE3069283u);
    EXPECT_EQ(crcOf(std::vector<uint8_t>(32, 0x00)), 0x8A9136AAu);
    EXPECT_EQ(crcOf(std::vector<uint8_t>(32, 0xFF)), 0x62A8AB43u);
    EXPECT_EQ(crcOf(ascending), 0x46DD794Eu);
    EXPECT_EQ(crcOf(descending), 0x113FDB5Cu);

    const BlockStreamHash none;
    EXPECT_EQ(none.digest(), 0x8C28B28Au); // eight zero bytes

    BlockStreamHash hash;
    // Block 7 and "abc" form one CRC over seven bytes. Sum and XOR both equal it, and digest is
    // the CRC-32C of the two words.
    hash.update(7, reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(hash.crcSum, 0xF0F44629u);
    EXPECT_EQ(hash.crcXor, 0xF0F44629u);
    EXPECT_EQ(hash.digest(), 0xBE882896u);
    EXPECT_EQ(hash.digest(), 0xBE882896u); // digest keeps the state
}

// Bitwise CRC-32C (reflected polynomial 0x82F63B78), the slow reference.
uint32_t bitwiseCrc32c(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only after a 1 bit is shifted out, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Blocks and longer data are checksummed in stretches that
// are joined afterwards: every length around the stretch boundaries, from
// any alignment, gives the plain CRC-32C.
TEST(BlockStreamHash, LongBlocksFromAnyAlignmentAgreeWithABitwiseCrc32c) {
    std::mt19937 gen(5);
    std::vector<uint8_t> bytes(4100);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(gen());
    std::vector<size_t> lengths;
    // Every length from 4 to 1600, plus a few longer ones; crcOf hashes the four-byte number and
    // then length - 4 data bytes.
    for (size_t length = 4; length <= 1600; ++length) lengths.push_back(length);
    for (size_t length : {2303u, 2304u, 2305u, 3000u, 4096u}) lengths.push_back(length);
    for (size_t length : lengths) {
        // The offset only picks which of the random bytes form the block; the copy has its own
        // storage.
        const size_t offset = gen() % 4;
        const std::vector<uint8_t> block(bytes.begin() + long(offset), bytes.begin() + long(offset + length));
        ASSERT_EQ(crcOf(block), bitwiseCrc32c(block.data(), block.size())) << length << " at " << offset;
    }
}

// A bitwise CRC-32C in Python checks the per-block values, their sum and
// XOR, and the digest over both words, on blocks whose sum and XOR differ.
TEST(BlockStreamHash, AgreesWithAPythonCrc32c) {
    tw::test::TempDir dir;
    std::mt19937 gen(17);
    BlockStreamHash hash;
    std::string input;
    for (int i = 0; i < 40; ++i) {
        // The first two blocks are fixed: block 0 with no data, covering an empty update, and
        // block kMax - 1, a number near the top.
        const uint32_t block = i < 2 ? (i == 0 ? 0u : kMax - 1) : static_cast<uint32_t>(gen());
        std::vector<uint8_t> data(i == 0 ? 0 : 1 + gen() % 256);
        for (auto& byte : data) byte = static_cast<uint8_t>(gen());
        hash.update(block, data.data(), static_cast<uint32_t>(data.size()));
        input += std::to_string(block) + " ";
        for (uint8_t byte : data) {
            // Data goes to Python as lowercase hex, which bytes.fromhex reads; a block with no
            // data has no hex word.
            static const char digits[] = "0123456789abcdef";
            input += digits[byte >> 4];
            input += digits[byte & 15];
        }
        input += "\n";
    }
    const std::string script = R"(
import struct, sys
def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF
total, xor = 0, 0
for line in sys.stdin:
    parts = line.split()
    c = crc32c(struct.pack('<I', int(parts[0])) + bytes.fromhex(parts[1] if len(parts) > 1 else ''))
    total = (total + c) & 0xFFFFFFFF
    xor ^= c
print(total, xor, crc32c(struct.pack('<II', total, xor)))
)";
    std::istringstream answer(runPython(dir, script, input));
    uint32_t sum = 0, exclusive = 0, digest = 0;
    ASSERT_TRUE(answer >> sum >> exclusive >> digest);
    // Sum and XOR must differ; otherwise the test could not tell the two words apart.
    EXPECT_NE(sum, exclusive);
    EXPECT_EQ(hash.crcSum, sum);
    EXPECT_EQ(hash.crcXor, exclusive);
    EXPECT_EQ(hash.digest(), digest);
}

// Blocks at every start address within a word and of lengths around the
// word size: the checksum reads its input in words where it can, and a
// block of the stream sits at any offset of a packet.
TEST(BlockStreamHash, AgreesWithCryptoppCrc32cAtAnyAlignmentAndLength) {
    std::mt19937 gen(29);
    std::vector<uint8_t> buffer(1100);
    for (auto& byte : buffer) byte = static_cast<uint8_t>(gen());
    for (const size_t length : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 255u, 256u, 1024u}) {
        // Offsets 0 to 7 into one buffer start the data at every address within an eight-byte
        // word.
        for (size_t offset = 0; offset < 8; ++offset) {
            const uint32_t block = static_cast<uint32_t>(gen());
            const uint8_t* data = buffer.data() + offset;
            CryptoPP::CRC32C reference;
            const uint8_t number[4] = {uint8_t(block), uint8_t(block >> 8), uint8_t(block >> 16), uint8_t(block >> 24)};
            // Crypto++ gets the number as four little-endian bytes and then the data, the same
            // bytes that update hashes.
            reference.Update(number, sizeof number);
            reference.Update(data, length);
            uint8_t out[4];
            reference.Final(out);
            // The four bytes from Final are read little-endian to compare with crcSum.
            const uint32_t expected = uint32_t{out[0]} | uint32_t{out[1]} << 8 | uint32_t{out[2]} << 16 |
                                      uint32_t{out[3]} << 24;
            BlockStreamHash hash;
            hash.update(block, data, static_cast<uint32_t>(length));
            EXPECT_EQ(hash.crcSum, expected) << "length " << length << " offset " << offset;
        }
    }
}

TEST(BlockStreamHash, DigestIgnoresOrderButNotContent) {
    std::mt19937 gen(3);
    std::vector<std::vector<uint8_t>> blocks(64);
    for (auto& block : blocks) {
        block.resize(1 + gen() % 256);
        for (auto& byte : block) byte = static_cast<uint8_t>(gen());
    }
    // Hashes the blocks in the given order, each under its own index as its block number.
    auto hashOf = [&](const std::vector<uint32_t>& order) {
        BlockStreamHash hash;
        for (uint32_t n : order) hash.update(n, blocks[n].data(), static_cast<uint32_t>(blocks[n].size()));
        return hash.digest();
    };
    std::vector<uint32_t> order(blocks.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const uint32_t inOrder = hashOf(order);
    for (int round = 0; round < 5; ++round) {
        // Sum and XOR do not depend on order, so any shuffle gives the same digest.
        std::shuffle(order.begin(), order.end(), gen);
        EXPECT_EQ(hashOf(order), inOrder);
    }

    // The same data under other block numbers is another stream.
    std::swap(blocks[3], blocks[4]);
    std::sort(order.begin(), order.end());
    EXPECT_NE(hashOf(order), inOrder);
    std::swap(blocks[3], blocks[4]);
    EXPECT_EQ(hashOf(order), inOrder);

    // A block hashed twice changes the digest; so does a missing one.
    order.push_back(10);
    // Block 10 hashed a second time changes sum and XOR. Popping it and then block 63 leaves one
    // block missing, which changes them too.
    EXPECT_NE(hashOf(order), inOrder);
    order.pop_back();
    order.pop_back();
    EXPECT_NE(hashOf(order), inOrder);
}

} // namespace
} // namespace kz
