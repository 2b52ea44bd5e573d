/*
 * Checks SendRate, a rate held as kilobits per second in mKbps, through unit conversion, setting,
 * comparison, and JSON writing and reading. The static convert and the member as() must agree on
 * every case, and set with an unknown unit is ignored. Writing gives the kilobit value as a
 * double, with non-finite values written as -1.0. Reading stores the number through float
 * precision, and input of the wrong JSON kind leaves the rate as it was.
 */
#include "apiclient/sendrate.h"
#include "tests/apiclient/apitypes_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kz::tidewheel::SendRate;
using namespace tw::test::apitypes;

constexpr auto kKbit = SendRate::KbitPerSec;
constexpr auto kBytes = SendRate::BytesPerSec;
constexpr auto kMbit = SendRate::MbitPerSec;
constexpr auto kGbit = SendRate::GbitPerSec;
// A unit value the conversions treat as unknown, as the zero results in ConvertsBetweenUnits show.
const auto kBogus = static_cast<SendRate::unit>(7);

TEST(SendRateTest, ConvertsBetweenUnits) {
    struct Case {
        double value;
        SendRate::unit from;
        SendRate::unit to;
        double expected;
    };
    // Factors are decimal, and bits divide by eight to give bytes. So 144 kbit/s is 144 * 1000 / 8
    // = 18000 bytes/s, and 1 Gbit/s is 1e9 / 8 = 125000000 bytes/s. An unknown unit on either side
    // gives 0, not the input.
    const Case cases[] = {
        {144, kKbit, kBytes, 18000},
        {18000, kBytes, kKbit, 144},
        {1000, kBytes, kKbit, 8},
        {1, kGbit, kBytes, 125000000},
        {2.5, kGbit, kKbit, 2500000},
        {3, kMbit, kKbit, 3000},
        {1500, kKbit, kMbit, 1.5},
        {4000000, kKbit, kGbit, 4},
        {-1, kKbit, kBytes, -125},
        {5, kBogus, kKbit, 0},
        {5, kKbit, kBogus, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " from " << c.from << " to " << c.to);
        EXPECT_DOUBLE_EQ(c.expected, SendRate::convert(c.value, c.from, c.to));
        EXPECT_DOUBLE_EQ(c.expected, SendRate(c.value, c.from).as(c.to));
    }
}

TEST(SendRateTest, UnknownUnitLeavesRateUnchangedOnSet) {
    SendRate rate(12, kKbit);
    // The unknown unit leaves mKbps at 12. A known unit then converts, with 3 Mbit/s stored as
    // 3000 kbit/s.
    rate.set(5, kBogus);
    EXPECT_EQ(12, rate.mKbps);
    rate.set(3, kMbit);
    EXPECT_EQ(3000, rate.mKbps);
}

TEST(SendRateTest, ComparesAsDoublesWithNaNUnordered) {
    SendRate none(-1, kKbit);
    SendRate zero(0, kKbit);
    SendRate fast(1, kGbit);
    EXPECT_TRUE(none < zero);
    EXPECT_TRUE(none < fast);
    EXPECT_TRUE(fast >= zero);
    EXPECT_TRUE(zero <= zero);
    EXPECT_TRUE(SendRate(1000, kMbit) == fast);

    // With NaN, every ordered comparison and == are false while != is true. This requires each
    // operator to compare the raw doubles itself; >= written as !(a < b), for instance, would give
    // true here.
    SendRate nan(std::nan(""), kKbit);
    EXPECT_FALSE(nan < zero);
    EXPECT_FALSE(nan > zero);
    EXPECT_FALSE(nan <= zero);
    EXPECT_FALSE(nan >= zero);
    EXPECT_FALSE(nan == nan);
    EXPECT_TRUE(nan != nan);
}

TEST(SendRateTest, WritesKilobitsAsDoubleAndNonFiniteAsNoMaximum) {
    struct Case {
        double kbps;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Finite values always carry a fractional part ("1000.0"). Infinities and NaN collapse to
    // -1.0, the same text as an explicit -1.
    const Case cases[] = {
        {1000, "1000.0"},
        {-1, "-1.0"},
        {0.5, "0.5"},
        {144, "144.0"},
        {inf, "-1.0"},
        {-inf, "-1.0"},
        {std::nan(""), "-1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kbps);
        EXPECT_EQ(c.text, written(SendRate(c.kbps, kKbit)));
    }
    // Inside a document: the member has a value, and the document parses.
    q7::json::Writer writer;
    writer.StartObject();
    writer.Key("maxRate");
    writer << SendRate(inf, kKbit);
    writer.EndObject();
    EXPECT_EQ("-1.0\n", python(writer.string(), "print(float(doc['maxRate']))"));
}

TEST(SendRateTest, ReadsThroughFloatPrecision) {
    struct Case {
        const char* json;
        double kbps;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The value goes through float. So 1234567.891 becomes 1234567.875, and 16777217 becomes
    // 16777216 because floats step by 2 at that size. 1e39 exceeds the float range and becomes an
    // infinity of the same sign.
    const Case cases[] = {
        {"1000.0", 1000},
        {"1234567.891", 1234567.875},
        {"-1.0", -1},
        {"0.1", static_cast<double>(0.1f)},
        // Integers are numbers too, with the same float step.
        {"1000", 1000},
        {"16777217", 16777216},
        {"-3", -3},
        {"18446744073709551615", 18446744073709551616.0},
        // Beyond the float range: infinity, without undefined behaviour.
        {"1e39", inf},
        {"-1e39", -inf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Every row must behave the same with and without exceptions, and leave no error lines.
        for (bool exceptions : {true, false}) {
            SendRate rate(7, kKbit);
            Outcome outcome = runReader(c.json, exceptions, [&](const q7::JsonNode& node) { node >> rate; });
            EXPECT_EQ(Thrown::Nothing, outcome.thrown);
            EXPECT_TRUE(outcome.errorLines.empty());
            EXPECT_EQ(c.kbps, rate.mKbps);
        }
    }
}

TEST(SendRateTest, ReadErrorsLeaveRateUnchanged) {
    auto unchanged = [](const SendRate& rate) { EXPECT_EQ(7, rate.mKbps); };
    // Bool, string and null are rejected with JSON errors, while objects and arrays are passed
    // over with no error at all. In every row the rate keeps its starting 7.
    runErrorTable<SendRate>(
        {
            {"true", Thrown::JsonRuntime, "Failed to store value: unexpected Bool type.",
             {"Failed to store value: unexpected Bool type."}, unchanged},
            {"\"100\"", Thrown::JsonRuntime, "Failed to store value: unexpected String type.",
             {"Failed to store value: unexpected String type."}, unchanged},
            {"null", Thrown::JsonRuntime, "Cannot store NULL type.", {"Cannot store NULL type."}, unchanged},
            // Containers are silently not a rate.
            {"{\"kbps\": 5.0}", Thrown::Nothing, "", {}, unchanged},
            {"[5.0]", Thrown::Nothing, "", {}, unchanged},
        },
        [] { return SendRate(7, kKbit); });
}

TEST(SendRateTest, RoundTripsThroughText) {
    // Each value is exact in a float, so the float step on reading cannot change it, and exact
    // equality holds.
    for (double kbps : {0.0, -1.0, 144.0, 1e6, 2.5e6, 0.125}) {
        SCOPED_TRACE(kbps);
        q7::JsonReader reader(written(SendRate(kbps, kKbit)), false);
        SendRate back;
        reader.document() >> back;
        EXPECT_EQ(kbps, back.mKbps);
    }
}

} // namespace
