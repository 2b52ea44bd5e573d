/*
 * Unit tests for the fixed-size byte arrays kz::ByteArray and kz::SecArray: their layout, how
 * SecArray zeroes and wipes its bytes, copying, comparison and ordering, the abort on an
 * out-of-range index, and JSON round trips as padded Base64 strings. The JSON tests write through
 * q7::json::Writer and read back through q7::JsonReader. Each reading case runs twice, once with
 * the reader logging errors and once with it throwing q7::JsonRuntimeError. The abort tests run in
 * a child process, so the fatal assertion does not end this test program.
 */
#include "arch/SecArray.h"

#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <new>
#include <set>
#include <vector>

namespace {

// Each array is exactly its N bytes, with no padding or extra member, even for an odd N such as
// 133.
static_assert(sizeof(kz::ByteArray<32>) == 32);
static_assert(sizeof(kz::SecArray<133>) == 133);
// size() is usable in a constant expression, so it is a static constexpr count, not a stored
// field.
static_assert(kz::SecArray<64>::size() == 64);

// Builds an array with every byte set to value; it works for both array types because it uses only
// size() and operator[].
template <typename Array>
Array filled(uint8_t value) {
    Array a;
    for (size_t i = 0; i < a.size(); ++i) a[i] = value;
    return a;
}

// Checks the bytes in raw storage around the object's lifetime: zero right after construction, and
// zero again after the destructor runs.
TEST(SecArray, ZeroedOnConstructionAndWipedOnDestruction) {
    // The storage is first filled with 0xAA, so a constructor that left the bytes as they were
    // would fail the zero check that follows.
    alignas(kz::SecArray<32>) unsigned char storage[sizeof(kz::SecArray<32>)];
    std::memset(storage, 0xAA, sizeof storage);

    auto* secret = new (storage) kz::SecArray<32>();
    for (size_t i = 0; i < secret->size(); ++i) ASSERT_EQ((*secret)[i], 0) << i;

    for (size_t i = 0; i < secret->size(); ++i) (*secret)[i] = static_cast<uint8_t>(0x80 + i);
    // The copy is taken before the destructor runs, so the final check shows that wiping the
    // source does not touch a copy's bytes.
    kz::SecArray<32> copy(*secret);
    // Calling the destructor explicitly ends the object but leaves storage alive and readable;
    // placement new means nothing else would run it.
    secret->~SecArray();
    // The storage outlives the object, so the wipe is visible here.
    for (unsigned char b : storage) ASSERT_EQ(b, 0);
    // The copy kept its own bytes.
    EXPECT_EQ(copy[31], 0x80 + 31);
}

// Copy construction and assignment give independent arrays: changing the copy afterwards leaves
// the source as it was.
TEST(SecArray, CopyAndAssignmentCopyEveryByte) {
    kz::SecArray<16> a = filled<kz::SecArray<16>>(7);
    a[15] = 9;
    kz::SecArray<16> b;
    // a differs only in its last byte (9 instead of 7), so the equality check covers every byte up
    // to the end.
    b = a;
    EXPECT_TRUE(b == a);
    b[0] = 1;
    EXPECT_EQ(a[0], 7);
    // ByteArray is checked both through its own operator== and through raw memcmp over data(), so
    // both views agree.
    kz::ByteArray<16> c = filled<kz::ByteArray<16>>(3);
    kz::ByteArray<16> d(c);
    EXPECT_TRUE(c == d);
    EXPECT_EQ(std::memcmp(c.data(), d.data(), 16), 0);
}

// Shared checks of ==, !=, <, >, <= and use as a std::set key, run for several array types and
// sizes.
template <typename Array>
void checkEqualityAndOrder() {
    const Array base = filled<Array>(0x40);
    EXPECT_TRUE(base == filled<Array>(0x40));
    EXPECT_FALSE(base != filled<Array>(0x40));
    // A difference anywhere, including the very last byte, is seen.
    for (size_t at : {size_t{0}, Array::size() / 2, Array::size() - 1}) {
        // For ByteArray<1>, size()/2 and size()-1 are both 0, so all three positions test the
        // single byte.
        Array other = base;
        other[at] = 0x41;
        EXPECT_FALSE(base == other) << at;
        EXPECT_TRUE(base != other) << at;
        // other has 0x41 where base has 0x40, so base must sort first.
        EXPECT_TRUE(base < other) << at;
    }
    // Unsigned byte order: 0x80 sorts after 0x7F, and the first byte decides.
    Array high = base, low = base;
    high[0] = 0x80;
    low[0] = 0x7F;
    // For a one-byte array the last byte is the first byte; the guard keeps the 0x7F in low[0]
    // from being overwritten with 0xFF.
    if (Array::size() > 1) low[Array::size() - 1] = 0xFF;
    // low is bigger at its last byte (0xFF against 0x40), but its first byte 0x7F is smaller than
    // 0x80, so it still sorts first: the comparison is lexicographic.
    EXPECT_TRUE(low < high);
    EXPECT_TRUE(high > low);
    EXPECT_TRUE(base <= base);

    // The two copies of base collapse into one entry, leaving 3 keys ordered base (0x40...), low
    // (0x7F...), high (0x80...).
    std::set<Array> keys{high, low, base, base};
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_TRUE(*keys.begin() == base);
    EXPECT_TRUE(*keys.rbegin() == high);
}

// The sizes cover both types, an odd length (133) and the smallest length (1).
TEST(ByteArrays, EqualityAndOrdering) {
    checkEqualityAndOrder<kz::ByteArray<32>>();
    checkEqualityAndOrder<kz::SecArray<32>>();
    checkEqualityAndOrder<kz::SecArray<133>>();
    checkEqualityAndOrder<kz::ByteArray<1>>();
}

TEST(ByteArrays, CheckEqualOverRawBuffers) {
    const uint8_t a[4] = {1, 2, 3, 4};
    const uint8_t b[4] = {1, 2, 3, 5};
    // The raw helper compares only the first n bytes: the two buffers differ at index 3, so n = 3
    // is equal and n = 4 is not.
    EXPECT_TRUE(kz::byte_array_detail::checkEqual(a, b, 3));
    EXPECT_FALSE(kz::byte_array_detail::checkEqual(a, b, 4));
    // A zero length compares nothing and counts as equal.
    EXPECT_TRUE(kz::byte_array_detail::checkEqual(a, b, 0));
}

// Each bad access must abort the process with SIGABRT and print the assertion text. A valid last
// index must pass.
TEST(ByteArrays, IndexOutsideTheArrayStopsTheProcess) {
    struct Case {
        const char* name;
        std::function<void()> access;
    };
    // The second case shows that the const operator[] is checked as well. The third case shows
    // that checkBounds(0, 0) fails: index 0 is not below size 0.
    const Case cases[] = {
        // Indexes come through volatiles: with constants the compiler warns
        // about the out-of-range access that the assertion prevents.
        {"SecArray one past the end", [] { volatile size_t i = 4; kz::SecArray<4> a; (void)a[i]; }},
        {"const ByteArray far out", [] { volatile size_t i = size_t{1} << 40; const kz::ByteArray<32> a; (void)a[i]; }},
        {"checkBounds directly", [] { kz::byte_array_detail::checkBounds(0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // runInChild runs the lambda in a separate process, so the abort ends only that child, and
        // its output is captured for the checks below.
        auto result = tw::test::runInChild([&] {
            c.access();
            return 0;
        });
        ASSERT_TRUE(result.signalled()) << result.output;
        EXPECT_EQ(result.signal(), SIGABRT);
        // The assertion message is matched in two pieces, leaving out the line number in between,
        // so the checks survive edits to SecArray.cpp.
        EXPECT_NE(result.output.find("ASSERTION FAILED (SecArray.cpp, line "), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("): index < size. \n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Debug: Aborting due to error"), std::string::npos) << result.output;
    }
    // The last valid index is fine.
    kz::SecArray<4> a;
    a[3] = 1;
    // Index 3 with size 4 is the largest index that passes, since the check is index < size.
    kz::byte_array_detail::checkBounds(3, 4);
    EXPECT_EQ(a[3], 1);
}

// Runs one write callback on a fresh writer and returns the JSON text it produced.
std::string written(const std::function<void(q7::json::Writer&)>& write) {
    q7::json::Writer writer;
    write(writer);
    return writer.string();
}

// Byte arrays are written as one JSON string of standard padded Base64 and read back unchanged,
// both on their own and as object members.
TEST(ByteArrayJson, WrittenAsPaddedBase64String) {
    kz::SecArray<32> key;
    kz::SecArray<64> secret;
    kz::ByteArray<133> publicKey;
    for (size_t i = 0; i < 133; ++i) {
        if (i < 32) key[i] = static_cast<uint8_t>(i);
        if (i < 64) secret[i] = static_cast<uint8_t>(0xFF - i);
        publicKey[i] = static_cast<uint8_t>(i * 3);
    }
    const std::string keyText = written([&](q7::json::Writer& w) { w << key; });
    // The expected literal is the whole encoding of the bytes written into key above, quotes
    // included.
    EXPECT_EQ(keyText, "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"");
    // 64 bytes need ceil(64/3) = 22 groups of 4 characters, 88 in all, plus the two quotes.
    EXPECT_EQ(written([&](q7::json::Writer& w) { w << secret; }).size(), 88u + 2);
    const std::string publicText = written([&](q7::json::Writer& w) { w << publicKey; });
    // 133 bytes need ceil(133/3) = 45 groups, 180 characters, plus two quotes; the last group
    // carries padding.
    EXPECT_EQ(publicText.size(), 180u + 2);
    EXPECT_EQ(publicText.back(), '"');

    // As a member of an object, and read back byte for byte.
    const std::string document = written([&](q7::json::Writer& w) {
        w.StartObject();
        w.Key("key");
        w << key;
        w.Key("publicKey");
        w << publicKey;
        w.EndObject();
    });
    // The second argument turns exceptions on, so any decoding failure here would throw and fail
    // the test.
    q7::JsonReader reader(document, true);
    kz::SecArray<32> keyBack;
    kz::ByteArray<133> publicBack;
    reader.document()["key"] >> keyBack;
    reader.document()["publicKey"] >> publicBack;
    EXPECT_TRUE(keyBack == key);
    EXPECT_TRUE(publicBack == publicKey);
}

// Reading into ByteArray<16> accepts only a string whose Base64 decodes to exactly 16 bytes;
// anything else is reported.
TEST(ByteArrayJson, RefusesAnythingButBase64OfExactlyN) {
    const std::string thirtyTwo = written([](q7::json::Writer& w) { w << kz::ByteArray<32>(); });
    struct Case {
        std::string json;
        std::vector<std::string> logged;
    };
    // A 16-byte value takes 24 Base64 characters (five full groups and one group of two characters
    // with "=="). Shorter text, longer decodings and characters outside the alphabet are all
    // refused.
    const Case cases[] = {
        {thirtyTwo, {"Cannot decode string.\n"}},  // 32 bytes into 16
        {"\"\"", {"Cannot decode string.\n"}},
        {"\"AAAAAAAAAAAAAAAAAAAAAA=\"", {"Cannot decode string.\n"}},    // 23 characters
        {"\"AAAAAAAAAAAAAAAAAAAA_A==\"", {"Cannot decode string.\n"}},  // outside the alphabet
        {"\"AAAAAAAAAAAAAAAAAAAAAA==\"", {}},                             // exactly 16 bytes
        {"7", {"Failed to store value: unexpected UnsignedInteger type.\n", "Cannot decode string.\n"}},
        {"null", {"Cannot store NULL type.\n", "Cannot decode string.\n"}},
        {"[\"AAAAAAAAAAAAAAAAAAAAAA==\"]",
         {"Cannot store a sequence into a scalar type.\n", "Cannot decode string.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Exceptions off: logged on ERROR, and the array is not filled.
        {
            tw::test::DebugCapture capture;
            q7::JsonReader reader(c.json, false);
            kz::ByteArray<16> out;
            // A sentinel in the first byte shows whether a failed read left the array as it was; a
            // successful read of the all-"A" text writes zeros over it.
            out[0] = 0x5A;
            reader.document() >> out;
            std::vector<std::string> errors;
            for (const auto& entry : capture.entries()) {
                if (entry.channel == q7::Debug::ERROR) errors.push_back(entry.text);
            }
            EXPECT_EQ(errors, c.logged);
            // 0 after success, because the accepted text decodes to zero bytes; the untouched 0x5A
            // after any failure.
            EXPECT_EQ(out[0], c.logged.empty() ? 0 : 0x5A);
        }
        // Exceptions on: the first failure is thrown as a runtime error.
        {
            tw::test::DebugCapture capture;
            q7::JsonReader reader(c.json, true);
            kz::SecArray<16> out;
            if (c.logged.empty()) {
                EXPECT_NO_THROW(reader.document() >> out);
            } else {
                try {
                    reader.document() >> out;
                    ADD_FAILURE() << "no exception";
                } catch (const q7::JsonRuntimeError& error) {
                    // Only the first logged message is thrown. what() carries no trailing newline,
                    // so one is added before comparing with the logged form.
                    EXPECT_EQ(std::string(error.what()) + "\n", c.logged.front());
                }
            }
        }
    }
}

// A byte array read as a required member, as an optional member with bad content, and as the
// element type of a vector and a set.
TEST(ByteArrayJson, ReadsAsMembersAndElements) {
    const std::string document =
        "{\"cookie\": \"AQIDBA==\", \"bad\": \"AQID\", \"list\": [\"AQIDBA==\", \"BQYHCA==\"]}";
    tw::test::DebugCapture capture;
    q7::JsonReader reader(document, true);
    kz::ByteArray<4> cookie;
    // The member's text is four characters of Base64 padded with "==", which decodes to the 4
    // bytes a ByteArray<4> needs.
    EXPECT_TRUE(reader.document().requiredValue("cookie", cookie));
    EXPECT_EQ(cookie[3], 4);
    try {
        kz::ByteArray<4> bad;
        // "AQID" is a single group without padding, so it decodes to at most 3 bytes, which is too
        // short for 4. With exceptions on, value() throws and adds the key name to the message.
        reader.document().value("bad", bad);
        ADD_FAILURE() << "no exception";
    } catch (const q7::JsonRuntimeError& error) {
        EXPECT_STREQ(error.what(), "Failed to parse key: \"bad\": Cannot decode string.");
    }
    std::vector<kz::SecArray<4>> list;
    // Each list element is decoded separately into its own SecArray<4>.
    reader.document()["list"] >> list;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1][0], 5);
    std::set<kz::ByteArray<4>> keys;
    // Reading the same list into a set uses ByteArray ordering; the two elements differ, so both
    // are kept.
    reader.document()["list"] >> keys;
    EXPECT_EQ(keys.size(), 2u);
}

} // namespace
