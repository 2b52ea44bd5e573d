/*
 * Tests BitRanges, a fixed-size bit set filled by ranges and searched for the next set or clear
 * bit. The runs helper walks a set by alternating findFirstSet and findFirstZero, each returning
 * the set's size when nothing is found. Cases cover word and set edges, merging of touching
 * ranges, a random comparison against a vector of bools, and abort checks for out-of-range calls
 * run in child processes.
 */
#include "arch/BitRanges.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Line = kz::BitRanges<65536>;

// Filled runs [start, end) found by walking the set as the write cache does.
template <size_t N>
std::vector<std::pair<size_t, size_t>> runs(const kz::BitRanges<N>& bits) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t pos = 0;
    // Alternates searches: findFirstSet gives a run's start, findFirstZero from there gives its
    // end, which is the next search position; N from findFirstSet ends the walk.
    while (pos < N) {
        const size_t start = bits.findFirstSet(pos);
        if (start == N) break;
        const size_t end = bits.findFirstZero(start);
        out.emplace_back(start, end);
        pos = end;
    }
    return out;
}

TEST(BitRanges, OccupiesExactlyItsWords) {
    // 65536 bits in 1024 64-bit words is 8192 bytes, so the type holds no other data.
    EXPECT_EQ(sizeof(Line), 8192u);
    EXPECT_EQ(Line::kWordCount, 1024u);
}

// Ranges around word edges and the set's ends, each on a fresh set.
TEST(BitRanges, RangesAtWordAndSetEdges) {
    struct Case {
        size_t start, size;
        size_t firstZeroFrom0;
    };
    // firstZeroFrom0 is 0 when the range starts after bit 0, else its size; {0, 65536} fills all,
    // so the search returns the size 65536.
    const std::vector<Case> cases = {
        {0, 1, 1},         {0, 64, 64},        {0, 65, 65},         {63, 1, 0},
        {63, 2, 0},        {64, 64, 0},        {1, 126, 0},         {65535, 1, 0},
        {65472, 64, 0},    {0, 65536, 65536},  {100, 0, 0},         {65530, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.size));
        // On the heap because each set is 8192 bytes.
        auto bits = std::make_unique<Line>();
        bits->setRange(c.start, c.size);
        EXPECT_EQ(bits->findFirstZero(0), c.firstZeroFrom0);
        if (c.size == 0) {
            EXPECT_TRUE(runs(*bits).empty());
            continue;
        }
        EXPECT_EQ(runs(*bits), (std::vector<std::pair<size_t, size_t>>{{c.start, c.start + c.size}}));
        if (c.start > 0) {
            EXPECT_FALSE(bits->test(c.start - 1));
        }
        EXPECT_TRUE(bits->test(c.start));
        EXPECT_TRUE(bits->test(c.start + c.size - 1));
        if (c.start + c.size < 65536) {
            EXPECT_FALSE(bits->test(c.start + c.size));
        }
    }
}

TEST(BitRanges, TwoPiecesOfALineAreTwoRunsAndAGapStaysClear) {
    auto bits = std::make_unique<Line>();
    bits->setRange(0, 100);
    bits->setRange(200, 100);
    EXPECT_EQ(runs(*bits), (std::vector<std::pair<size_t, size_t>>{{0, 100}, {200, 300}}));
    EXPECT_EQ(bits->findFirstZero(0), 100u);
    // A search that starts on a clear bit returns that bit.
    EXPECT_EQ(bits->findFirstZero(150), 150u);
    EXPECT_EQ(bits->findFirstZero(250), 300u);
    // Touching pieces merge into one run.
    bits->setRange(100, 100);
    EXPECT_EQ(runs(*bits), (std::vector<std::pair<size_t, size_t>>{{0, 300}}));
    bits->clear();
    EXPECT_TRUE(runs(*bits).empty());
    EXPECT_EQ(bits->findFirstZero(0), 0u);
}

// Random overlapping ranges against a plain vector of bools; a small set so
// that ranges often cross words and reach both ends.
TEST(BitRanges, MatchesAPlainModelOverRandomRanges) {
    constexpr size_t N = 512;
    // A fresh seed each run, recorded in the trace so a failure can be replayed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 200; ++round) {
        kz::BitRanges<N> bits;
        std::vector<bool> model(N, false);
        const int pieces = std::uniform_int_distribution<int>(0, 12)(random);
        for (int p = 0; p < pieces; ++p) {
            const size_t start = std::uniform_int_distribution<size_t>(0, N - 1)(random);
            // Bounded by N - start so every range stays inside the set; a size of 0 is possible.
            const size_t size = std::uniform_int_distribution<size_t>(0, N - start)(random);
            bits.setRange(start, size);
            for (size_t i = start; i < start + size; ++i) model[i] = true;
        }
        for (size_t i = 0; i < N; ++i) {
            ASSERT_EQ(bits.test(i), model[i]) << i;
            size_t zero = i;
            while (zero < N && model[zero]) ++zero;
            ASSERT_EQ(bits.findFirstZero(i), zero) << i;
            size_t set = i;
            while (set < N && !model[set]) ++set;
            ASSERT_EQ(bits.findFirstSet(i), set) << i;
        }
    }
}

TEST(BitRanges, OutOfRangeCallsAreFatal) {
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string text;
    };
    // 65530 + 7 = 65537 exceeds the size; a search may return 65536 but may not start there.
    const std::vector<Case> cases = {
        {"range past the end", [] { Line().setRange(65530, 7); }, "start + size <= Size"},
        {"zero search at the end", [] { Line().findFirstZero(65536); }, "index < Size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run in a child so the expected abort does not end the test process.
        const tw::test::ChildResult result = tw::test::runInChild([&] {
            c.call();
            return 0;
        });
        EXPECT_TRUE(result.signalled()) << result.output;
        EXPECT_EQ(result.signal(), SIGABRT) << result.output;
        EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
    }
}

} // namespace
