/*
 * Tests the base64 functions: encoding in the standard and "friendly" alphabets, decoding into a
 * fixed buffer or a string, validation, output-length calculation, and compress/decompress, which
 * pairs zlib compression with base64 text. The helpers pre-fill output strings so that results are
 * shown to replace, not append to, earlier content. The tables pin down edge cases, such as pad
 * handling, characters outside the alphabet and exact output sizes, and a threaded test runs
 * decoders concurrently.
 */
#include "arch/Base64.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string encode(const std::vector<uint8_t>& data) {
    // Pre-filled so a result appended to existing content would fail the comparisons.
    std::string out = "stale";
    q7::base64_encode(data.data(), data.size(), out);
    return out;
}

std::string encodeFriendly(const std::vector<uint8_t>& data) {
    std::string out = "stale";
    q7::base64_encode_friendly(data.data(), data.size(), out);
    return out;
}

// Seeded, so each length gets a reproducible byte pattern.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    return data;
}

TEST(Base64Encode, KnownTextsInBothAlphabets) {
    struct Case {
        std::vector<uint8_t> data;
        const char* standard;
        const char* friendly;
    };
    const Case cases[] = {
        {{}, "", ""},
        {bytes("a"), "YQ==", "YQ@@"},
        {bytes("ab"), "YWI=", "YWI@"},
        {bytes("abc"), "YWJj", "YWJj"},
        {bytes("abcd"), "YWJjZA==", "YWJjZA@@"},
        {{0xFB, 0xFF}, "+/8=", "_+8@"},
        {{0xFB, 0xEF, 0xBE}, "++++", "____"},
        {{0xFF, 0xFF, 0xFF}, "////", "++++"},
        {{0x00, 0x00, 0x00}, "AAAA", "AAAA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.data), c.standard);
        EXPECT_EQ(encodeFriendly(c.data), c.friendly);
    }
}

TEST(Base64Encode, FriendlyDiffersOnlyInItsTwoLettersAndPad) {
    for (size_t n = 0; n < 70; ++n) {
        const auto data = randomBytes(n, static_cast<uint32_t>(n));
        std::string expected = encode(data);
        // The friendly alphabet maps '+' to '_', '/' to '+' and '=' to '@'; every other character
        // is unchanged.
        for (char& c : expected) c = c == '+' ? '_' : c == '/' ? '+' : c == '=' ? '@' : c;
        ASSERT_EQ(encodeFriendly(data), expected) << n;
        // Four characters per started 3-byte group, e.g. n = 4 gives (4 + 2) / 3 * 4 = 8.
        ASSERT_EQ(expected.size(), (n + 2) / 3 * 4);
    }
}

TEST(Base64Decode, SizesAndResults) {
    struct Case {
        std::string text;
        size_t outSize;
        bool ok;
        std::vector<uint8_t> expected;
    };
    // outSize must equal the decoded length exactly: "YQ==" holds 1 byte, so 0 and 2 both fail, as
    // do texts not a multiple of 4 long.
    const Case cases[] = {
        {"YQ==", 1, true, bytes("a")},
        {"YQ==", 2, false, {}},
        {"YQ==", 0, false, {}},
        {"YWI=", 2, true, bytes("ab")},
        {"YWJj", 3, true, bytes("abc")},
        {"YWJj", 2, false, {}},
        {"YWJjZA==", 4, true, bytes("abcd")},
        {"YQ=", 1, false, {}},
        {"YQ=", 0, false, {}},
        {"YWJjY", 3, false, {}},
        {"", 0, true, {}},
        {"+/8=", 2, true, {0xFB, 0xFF}},
        // Each pad test stands on its own: "=" first counts as 0 too.
        {"=Q==", 1, true, {0x01}},
        // Not validated: characters outside the alphabet count as 0.
        {"AA_A", 3, true, {0x00, 0x00, 0x00}},
        {"Y_Q=", 2, true, {0x60, 0x04}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " into " + std::to_string(c.outSize));
        // Four guard bytes of 0xAA past outSize catch writes beyond the requested size.
        std::vector<uint8_t> out(c.outSize + 4, 0xAA);
        EXPECT_EQ(q7::base64_decode(c.text, out.data(), c.outSize), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(c.outSize)), c.expected);
        }
        // Exactly outSize bytes are written, and none at all on failure.
        const size_t untouchedFrom = c.ok ? c.outSize : 0;
        // Failure must leave the whole buffer untouched, not just the tail.
        for (size_t i = untouchedFrom; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << i;
    }
}

TEST(Base64Decode, IntoStringResizesToTheImpliedLength) {
    std::string out = "previous content";
    // The string is resized to the decoded length, replacing the previous content.
    EXPECT_TRUE(q7::base64_decode(std::string("YWJjZA=="), out));
    EXPECT_EQ(out, "abcd");
    EXPECT_TRUE(q7::base64_decode(std::string(""), out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(q7::base64_decode(std::string("YWJjZ"), out));
}

TEST(Base64Decode, RoundTripsEveryLengthAndByteValue) {
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    for (size_t n = 0; n <= all.size(); ++n) {
        const std::vector<uint8_t> data(all.begin(), all.begin() + static_cast<long>(n));
        const std::string text = encode(data);
        // Output length must match the input length for every n from 0 to 256, covering all three
        // pad cases.
        ASSERT_EQ(q7::base64_outputLen(text), n);
        // Empty text is not valid, so only n = 0 fails validation.
        ASSERT_EQ(q7::base64_validate(text), n > 0);
        std::vector<uint8_t> back(n);
        ASSERT_TRUE(q7::base64_decode(text, back.data(), back.size())) << n;
        ASSERT_EQ(back, data) << n;
    }
}

// Validation is stricter than decoding: "Y_Q=" decodes but fails here, and friendly text such as
// "YQ@@" is rejected.
TEST(Base64Validate, AlphabetLengthAndPadding) {
    const std::pair<std::string, bool> cases[] = {
        {"YQ==", true},      {"=Q==", true},     {"====", true},      {"YWJjZA==", true},
        {"+/+/", true},      {"", false},        {"YQ=", false},      {"YWJjZ", false},
        {"Y_Q=", false},     {"YQ@@", false},    {"YW J", false},     {"YWJ\n", false},
        {"YWJ-", false},     {"YWJ\xC3", false}, {std::string("YW\0J", 4), false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(q7::base64_validate(text), valid) << text;
}

TEST(Base64OutputLen, FollowsLengthAndPadding) {
    // Only trailing pads count and the length is taken in whole groups of 4: "Q=A=" is 3 - 1 = 2,
    // "=Q==" is 3 - 2 = 1, "YWJjZ" is 5 / 4 * 3 = 3, "YQ=" is 0.
    const std::pair<std::string, size_t> cases[] = {
        {"", 0}, {"Y", 0}, {"YQ=", 0}, {"YQ==", 1}, {"YWI=", 2}, {"YWJj", 3}, {"=Q==", 1}, {"Q=A=", 2},
        {"YWJjZA==", 4}, {"YWJjZ", 3},
    };
    for (const auto& [text, length] : cases) EXPECT_EQ(q7::base64_outputLen(text), length) << text;
}

TEST(Base64Compress, KnownTextAndExactSize) {
    std::string text;
    ASSERT_TRUE(q7::base64_compress(bytes("abc").data(), 3, text));
    EXPECT_EQ(text, "eJxLTEoGAAJNASc=");

    uint8_t out[8] = {};
    // Decompression takes the exact uncompressed size from the caller, here 3.
    EXPECT_TRUE(q7::base64_decompress(text, out, 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "abc");
    // The caller must know the exact size: a stream that holds more or fewer
    // bytes is refused.
    EXPECT_FALSE(q7::base64_decompress(text, out, 2));
    EXPECT_FALSE(q7::base64_decompress(text, out, 4));
    EXPECT_FALSE(q7::base64_decompress(text, out, 0));
}

TEST(Base64Compress, RoundTrips) {
    std::vector<std::vector<uint8_t>> inputs;
    inputs.push_back({});
    inputs.push_back(randomBytes(1000, 1));
    // Mostly zero bytes, so the compressed text is much shorter than a plain encoding.
    std::vector<uint8_t> ranges;  // compressible, like a block-range list
    for (uint32_t i = 0; i < 200000; ++i) ranges.push_back(static_cast<uint8_t>(i % 7 == 0 ? i : 0));
    inputs.push_back(ranges);
    for (const auto& data : inputs) {
        std::string text = "stale";
        ASSERT_TRUE(q7::base64_compress(data.data(), data.size(), text));
        EXPECT_EQ(text.substr(0, 2), "eJ");
        EXPECT_TRUE(q7::base64_validate(text));
        std::vector<uint8_t> back(data.size());
        ASSERT_TRUE(q7::base64_decompress(text, back.data(), back.size())) << data.size();
        EXPECT_EQ(back, data);
    }
}

TEST(Base64Compress, DecompressRefusesBadInput) {
    std::string good;
    const auto data = randomBytes(300, 7);
    ASSERT_TRUE(q7::base64_compress(data.data(), data.size(), good));

    std::string corrupted = good;
    // Swaps one middle character between 'A' and 'B', keeping the text valid base64 so the failure
    // must come from the stream check.
    corrupted[good.size() / 2] = corrupted[good.size() / 2] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        "",                                  // too short to be base64
        "eJxLTEoGAAJNASc",                   // not a multiple of 4
        "eJxL*EoGAAJNASc=",                  // outside the alphabet
        "YWJj",                              // valid base64, not a zlib stream
        good.substr(0, good.size() / 2 / 4 * 4),  // truncated stream
        corrupted,                           // checksum or data error
    };
    std::vector<uint8_t> out(data.size());
    for (const auto& text : cases) EXPECT_FALSE(q7::base64_decompress(text, out.data(), out.size())) << text;
}

TEST(Base64Decode, ConcurrentDecodersAgree) {
    const auto data = randomBytes(4096, 99);
    const std::string text = encode(data);
    std::string compressed;
    ASSERT_TRUE(q7::base64_compress(data.data(), data.size(), compressed));
    std::vector<std::thread> threads;
    // One counter per thread avoids any shared write between threads.
    std::vector<int> failures(8, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> out(data.size());
            for (int i = 0; i < 200; ++i) {
                if (!q7::base64_decode(text, out.data(), out.size()) || out != data) ++failures[t];
                if (!q7::base64_decompress(compressed, out.data(), out.size()) || out != data) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

} // namespace
