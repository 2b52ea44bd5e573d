/*
 * Tests the kz string helpers: a bounded copy that always terminates, a byte-to-syllable table,
 * seeded 32- and 64-bit string hashes, and a random lowercase string generator, including its use
 * from several threads at once. Tables of cases drive most checks, and the hash tests pin exact
 * values and the way a seed carries one string's hash into the next.
 */
#include "arch/Strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// True for the empty string too, since all_of over no elements holds.
bool allLowerCase(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The cases show that at most dstSize-1 characters are copied before the terminator, while the
// return value is always strlen(src). "hello" into 4 stores "hel" and returns 5.
TEST(SafeStrcpy, CopiesCutsAndAlwaysTerminates) {
    struct Case {
        const char* src;
        size_t dstSize;
        const char* stored;
    };
    const Case cases[] = {
        {"hello", 4, "hel"}, {"hello", 5, "hell"}, {"hello", 6, "hello"},
        {"hello", 16, "hello"}, {"hello", 1, ""}, {"", 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.dstSize));
        char buffer[32];
        // The 'X' fill reveals any write past the destination size.
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(kz::safeStrcpy(buffer, c.src, c.dstSize), std::strlen(c.src));
        EXPECT_STREQ(buffer, c.stored);
        // Nothing past the destination size is touched.
        for (size_t i = c.dstSize; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'X') << i;
    }
}

// With size 0 not even a terminator is written, yet the source length is still returned.
TEST(SafeStrcpy, ZeroSizedDestinationIsLeftAlone) {
    char buffer[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(kz::safeStrcpy(buffer, "hello", 0), 5u);
    EXPECT_EQ(std::string(buffer, 4), "XXXX");
    // A result >= the size is how callers detect a cut copy.
    EXPECT_GE(kz::safeStrcpy(buffer, "hello", sizeof buffer), sizeof buffer);
    EXPECT_LT(kz::safeStrcpy(buffer, "abc", sizeof buffer), sizeof buffer);
}

// Every byte maps to two or three capital letters, and all 256 results must differ.
TEST(ByteToBlabrable, TableMatchesTheTokenSpelling) {
    const std::pair<int, const char*> samples[] = {
        {0, "BA"},    {5, "BOO"},   {15, "COO"},  {16, "COW"},  {79, "LY"},   {105, "PY"},
        {127, "TI"},  {128, "TO"},  {160, "ZOW"}, {161, "THA"}, {175, "PHA"}, {207, "BRI"},
        {224, "FRU"}, {240, "SKA"}, {254, "STU"}, {255, "SLO"},
    };
    for (const auto& [byte, syllable] : samples) EXPECT_STREQ(kz::byteToBlabrable(static_cast<uint8_t>(byte)), syllable) << byte;

    std::set<std::string> seen;
    for (int b = 0; b < 256; ++b) {
        const std::string s = kz::byteToBlabrable(static_cast<uint8_t>(b));
        EXPECT_TRUE(s.size() == 2 || s.size() == 3) << b << " " << s;
        EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << s;
        seen.insert(s);
    }
    // Distinct syllables are what make a spelled token decodable.
    EXPECT_EQ(seen.size(), 256u);
}

// Exact values pin the algorithm and seed. The char overload must equal hashing a one-character
// string.
TEST(StringHash, KnownValues) {
    EXPECT_EQ(kz::stringHash32("abc", kz::kStringHash32Seed), 0x1A47E90Bu);
    EXPECT_EQ(kz::stringHash32("hello world", kz::kStringHash32Seed), 0xD58B3FA7u);
    // Sign extension: textbook FNV-1a would give 0x7A0B824E here.
    EXPECT_EQ(kz::stringHash32("\xFF", kz::kStringHash32Seed), 0xF9F3A14Eu);
    EXPECT_EQ(kz::stringHash32('\xFF', kz::kStringHash32Seed), 0xF9F3A14Eu);

    EXPECT_EQ(kz::stringHash64("abc", kz::kStringHash64Seed), 0xE71FA2190541574Bull);
    EXPECT_EQ(kz::stringHash64("\xFF", kz::kStringHash64Seed), 0x509C41B379FE466Eull);
    EXPECT_EQ(kz::stringHash64('\xFF', kz::kStringHash64Seed), 0x509C41B379FE466Eull);
}

TEST(StringHash, EmptyGivesSeedAndStringsChainThroughTheSeed) {
    // An empty string leaves the seed unchanged, and hashing "c" seeded with the hash of "ab"
    // equals hashing "abc", so the hash folds bytes one by one from the seed.
    EXPECT_EQ(kz::stringHash32("", 1234u), 1234u);
    EXPECT_EQ(kz::stringHash64("", 1234u), 1234u);
    EXPECT_EQ(kz::stringHash32("c", kz::stringHash32("ab", kz::kStringHash32Seed)),
              kz::stringHash32("abc", kz::kStringHash32Seed));
    EXPECT_EQ(kz::stringHash64("c", kz::stringHash64("ab", kz::kStringHash64Seed)),
              kz::stringHash64("abc", kz::kStringHash64Seed));
    // An embedded zero byte is hashed like any other byte.
    EXPECT_NE(kz::stringHash32(std::string("a\0b", 3), kz::kStringHash32Seed),
              kz::stringHash32("ab", kz::kStringHash32Seed));
}

TEST(RandomString, LengthAndAlphabet) {
    // Zero and negative lengths give an empty string.
    EXPECT_EQ(kz::randomString(0), "");
    EXPECT_EQ(kz::randomString(-1), "");
    EXPECT_EQ(kz::randomString(-1000), "");

    const std::string eight = kz::randomString(8);
    EXPECT_EQ(eight.size(), 8u);
    EXPECT_TRUE(allLowerCase(eight)) << eight;

    // Every letter turns up in a long string (missing one in 26,000 uniform
    // draws has probability around 26 * e^-1000); a and z bound the range.
    const std::string many = kz::randomString(26000);
    EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 26u);
    EXPECT_TRUE(allLowerCase(many));
    // Two independent 32-letter strings are equal with chance 26^-32.
    EXPECT_NE(kz::randomString(32), kz::randomString(32));
}

// Eight threads each draw 500 strings of 24 letters into their own set, so the containers are
// never shared; only the generator is.
TEST(RandomString, ConcurrentCallersGetValidStrings) {
    std::vector<std::thread> threads;
    std::vector<std::set<std::string>> results(8);
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 500; ++i) results[t].insert(kz::randomString(24));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& set : results) {
        for (const auto& s : set) {
            ASSERT_EQ(s.size(), 24u);
            ASSERT_TRUE(allLowerCase(s)) << s;
            all.insert(s);
        }
    }
    // A shared generator drawn without its lock can hand two threads the
    // same state; 4,000 strings of 24 letters never collide otherwise.
    EXPECT_EQ(all.size(), 8u * 500u);
}

} // namespace
