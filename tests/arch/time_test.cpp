/*
 * Exercises the time utilities: the monotonic and wall-clock readers, the EpochTime converter
 * between them, the real and fake Clock, broken-down UTC and local time, StopWatch accumulation
 * and its misuse warnings, ProfilingScope logging gated by a scoped switch, and date text parsing
 * and formatting. Checks that read real time are bounded by tolerances rather than exact values.
 * The fake clock moves only through advanceUs, setNowUs or sleepMs, so its values can be compared
 * exactly. DebugCapture collects diagnostic output so that warnings and profiling lines can be
 * matched as text.
 */
#include "arch/Time.h"
#include "arch/Clock.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using tw::test::DebugCapture;

TEST(Clocks, MonotonicNeverDecreasesAndEpochIsSane) {
    uint64_t last = kz::getTimeMicroseconds();
    // Ten thousand back-to-back reads; ASSERT_GE stops the test at the first reading that goes
    // backwards.
    for (int i = 0; i < 10000; ++i) {
        uint64_t now = kz::getTimeMicroseconds();
        ASSERT_GE(now, last);
        last = now;
    }
    // After 2024-01-01 00:00:00 UTC and before 2100.
    uint64_t epoch = kz::getTimeMicrosecondsSinceEpoch();
    EXPECT_GT(epoch, 1704067200000000ull);
    EXPECT_LT(epoch, 4102444800000000ull);
    // Seconds since the epoch must agree with time() to within two seconds.
    EXPECT_NEAR(static_cast<double>(epoch) / 1e6, static_cast<double>(::time(nullptr)), 2.0);
}

TEST(Clocks, EpochTimeConvertsBothWays) {
    const uint64_t e = 1704067200000000ull;
    // Pairs monotonic 5,000,000 µs with epoch e, so monotonic 8,000,000 is 3,000,000 µs past the
    // base and converts to e + 3,000,000.
    kz::EpochTime converter(5000000, e);
    EXPECT_EQ(e + 3000000, converter.toEpochTime(8000000));
    // The call operator gives the same result as toEpochTime.
    EXPECT_EQ(e + 3000000, converter(8000000));
    EXPECT_EQ(8000000u, converter.fromEpochTime(e + 3000000));
    // Unsigned arithmetic wraps: a time before the base still round-trips.
    EXPECT_EQ(1000000u, converter.fromEpochTime(converter.toEpochTime(1000000)));

    // A default-constructed converter is anchored at the current time, which is why it lands
    // within one second of the epoch clock.
    kz::EpochTime now;
    EXPECT_NEAR(static_cast<double>(now(kz::getTimeMicroseconds())),
                static_cast<double>(kz::getTimeMicrosecondsSinceEpoch()), 1e6);
}

// Components read time through a clock: the real one must be the system's
// monotonic and wall clocks (not swapped), and the test clock must move only
// when told, its sleep moving time on instead of waiting.
TEST(Clocks, RealAndTestClocks) {
    const kz::Clock& real = kz::Clock::real();
    EXPECT_TRUE(real.isReal());
    const uint64_t before = kz::getTimeMicroseconds();
    // nowUs is read between two getTimeMicroseconds calls, so it must fall between them if it uses
    // the same monotonic source.
    const uint64_t monotonic = real.nowUs();
    EXPECT_GE(monotonic, before);
    EXPECT_LE(monotonic, kz::getTimeMicroseconds());
    EXPECT_NEAR(static_cast<double>(real.wallUs()), static_cast<double>(kz::getTimeMicrosecondsSinceEpoch()), 1e6);
    const uint64_t sleepStart = kz::getTimeMicroseconds();
    real.sleepMs(2);
    // A 2 ms sleep must take at least 2000 µs.
    EXPECT_GE(kz::getTimeMicroseconds() - sleepStart, 2000u);

    tw::test::FakeClock fake;
    const kz::Clock& clock = fake;
    EXPECT_FALSE(clock.isReal());
    // The fake clock starts at fixed monotonic and wall values, so later readings can be compared
    // exactly.
    EXPECT_EQ(clock.nowUs(), tw::test::FakeClock::kStartUs);
    EXPECT_EQ(clock.wallUs(), tw::test::FakeClock::kWallStartUs);
    fake.advanceUs(1500);
    EXPECT_EQ(clock.nowUs(), tw::test::FakeClock::kStartUs + 1500);
    // advanceUs moves the monotonic and wall readings by the same 1500 µs.
    EXPECT_EQ(clock.wallUs(), tw::test::FakeClock::kWallStartUs + 1500);

    uint64_t seenAt = 0;
    // The hook receives the requested milliseconds and records what the clock read while the hook
    // ran.
    fake.setSleepHook([&](uint32_t ms) {
        EXPECT_EQ(ms, 3'600'000u);
        seenAt = clock.nowUs();
    });
    clock.sleepMs(3'600'000);  // an hour: a real sleep would outlast the test's time-out
    EXPECT_EQ(seenAt, tw::test::FakeClock::kStartUs + 1500);  // the hook runs before time moves
    // After the hook, sleepMs adds 3,600,000 ms × 1000 = 3,600,000,000 µs.
    EXPECT_EQ(clock.nowUs(), tw::test::FakeClock::kStartUs + 1500 + 3'600'000'000ull);
    EXPECT_EQ(fake.sleeps(), 1u);
    // setNowUs sets an absolute monotonic value rather than an offset.
    fake.setNowUs(7);
    EXPECT_EQ(clock.nowUs(), 7u);
}

TEST(Clocks, BrokenDownTimes) {
    const long t = 1709200800; // 2024-02-29 10:00:00 UTC
    tm utc{};
    ASSERT_NE(nullptr, kz::getUTCTime(&utc, &t));
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 1 mean 2024 and February.
    EXPECT_EQ(124, utc.tm_year);
    EXPECT_EQ(1, utc.tm_mon);
    EXPECT_EQ(29, utc.tm_mday);
    EXPECT_EQ(10, utc.tm_hour);
    // mkUTCTime turns the broken-down UTC time back into the same second count.
    EXPECT_EQ(t, kz::mkUTCTime(&utc));

    tm local{};
    // With a null time pointer, the call fills in the current local time, as the comparison with
    // localtime_r of time() shows.
    ASSERT_NE(nullptr, kz::getLocalTime(&local, nullptr));
    time_t now = ::time(nullptr);
    tm expected{};
    localtime_r(&now, &expected);
    // Only the year and the day of the year are compared, so a clock tick between the two reads
    // does not matter.
    EXPECT_EQ(expected.tm_year, local.tm_year);
    EXPECT_EQ(expected.tm_yday, local.tm_yday);
}

TEST(StopWatch, AccumulatesAndWarnsOnMisuse) {
    DebugCapture capture;
    kz::StopWatch watch;
    watch.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    watch.stop();
    watch.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    watch.stop();
    // The two start/stop pairs together cover at least 2 + 3 = 5 ms.
    EXPECT_GE(watch.milliseconds(), 5.0);
    EXPECT_TRUE(capture.texts().empty());

    double before = watch.microseconds();
    watch.stop(); // adds the time since the last start again
    // The extra stop adds the time since the second start again, which is at least 3 ms, or 3000
    // µs.
    EXPECT_GE(watch.microseconds(), before + 3000.0);
    watch.start();
    watch.start();
    // The warnings arrive in call order. Only the second start warns, because the stray stop did
    // not leave the watch running.
    EXPECT_EQ((std::vector<std::string>{"Attempted to stop StopWatch that is already stopped.\n",
                                        "Attempted to start StopWatch that is already started.\n"}),
              capture.texts());
}

TEST(ProfilingScope, LogsOnlyWhenEnabledWithDepthMarkers) {
    DebugCapture capture;
    {
        // kWhenProfiling while profiling is off gives a disabled scope, and it logs nothing when
        // it ends.
        kz::ProfilingScope quiet("quiet %f", kz::ProfilingScope::kWhenProfiling, kz::ProfilingScope::kSeconds);
        EXPECT_FALSE(quiet.enabled());
    }
    EXPECT_TRUE(capture.texts().empty());

    {
        // Profiling stays enabled only while this object lives.
        kz::ProfilingEnabledScope on(kz::ProfilingEnabledScope::kEnable);
        kz::ProfilingScope outer("outer %.0f", kz::ProfilingScope::kWhenProfiling, kz::ProfilingScope::kMilliseconds);
        {
            // kAlways logs whether or not profiling is enabled.
            kz::ProfilingScope inner("inner %.0f", kz::ProfilingScope::kAlways, kz::ProfilingScope::kMicroseconds);
            {
                // Profiling is switched off for this inner block only, so the kWhenProfiling scope
                // in it stays silent.
                kz::ProfilingEnabledScope off(kz::ProfilingEnabledScope::kDisable);
                kz::ProfilingScope skipped("skipped %f", kz::ProfilingScope::kWhenProfiling,
                                           kz::ProfilingScope::kSeconds);
            }
        }
    }
    // Inner ends before outer, so its line comes first. Each line is prefixed with one dash per
    // extra nesting level before the ">".
    auto texts = capture.texts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ(0u, texts[0].find("->inner ")) << texts[0];
    EXPECT_EQ(0u, texts[1].find(">outer ")) << texts[1];

    // The switch is restored: nothing logs after the enabled scope ended.
    capture.clear();
    {
        kz::ProfilingScope quiet("quiet %f", kz::ProfilingScope::kWhenProfiling, kz::ProfilingScope::kSeconds);
    }
    EXPECT_TRUE(capture.texts().empty());
}

TEST(DateText, StringToDateTimeTable) {
    struct Case {
        const char* format;
        std::string text;
        long consumed;
        int year, mon, mday, hour, min, sec;
    };
    // The table shows that 29 February is accepted only in leap years (2024, 2000, but not 2023 or
    // 1900). Day 31 of April, month 13, hour 24 and a format with no year all fail. Trailing text
    // stops parsing at 10 characters. %p turns 01:30 PM into 13:30. A %z offset of +0200 is
    // subtracted, taking 12:00 to 10:00 and rolling 01:00 on 1 January back to 23:00 on 31
    // December of 2023.
    const Case cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2024-02-29 10:00:00", 19, 124, 1, 29, 10, 0, 0},
        {"%Y-%m-%d %H:%M:%S", "2023-02-29 10:00:00", 0, 0, 0, 0, 0, 0, 0},
        {"%Y-%m-%d %H:%M:%S", "1900-02-29 10:00:00", 0, 0, 0, 0, 0, 0, 0},
        {"%Y-%m-%d %H:%M:%S", "2000-02-29 23:59:59", 19, 100, 1, 29, 23, 59, 59},
        {"%Y-%m-%d %H:%M:%S", "2024-04-31 10:00:00", 0, 0, 0, 0, 0, 0, 0},
        {"%Y-%m-%d %H:%M:%S", "2024-13-01 10:00:00", 0, 0, 0, 0, 0, 0, 0},
        {"%Y-%m-%d %H:%M:%S", "2024-01-01 24:00:00", 0, 0, 0, 0, 0, 0, 0},
        {"%Y-%m-%d %H:%M:%S", "not a date", 0, 0, 0, 0, 0, 0, 0},
        {"%m/%d", "02/03", 0, 0, 0, 0, 0, 0, 0}, // no year
        {"%Y-%m-%d", "2024-03-05 trailing", 10, 124, 2, 5, 0, 0, 0},
        {"%Y-%m-%d %I:%M %p", "2024-03-05 01:30 PM", 19, 124, 2, 5, 13, 30, 0},
        {"%Y-%m-%dT%H:%M:%S%z", "2024-03-05T12:00:00+0200", 24, 124, 2, 5, 10, 0, 0},
        {"%Y-%m-%dT%H:%M:%S%z", "2024-01-01T01:00:00+0200", 24, 123, 11, 31, 23, 0, 0},
    };
    for (const auto& c : cases) {
        tm out{};
        // A sentinel of -1 shows that a failed parse leaves the output untouched.
        out.tm_year = -1;
        long consumed = kz::stringToDateTime(&out, c.format, c.text);
        EXPECT_EQ(c.consumed, consumed) << c.text;
        if (c.consumed == 0) {
            EXPECT_EQ(-1, out.tm_year) << "unchanged on failure: " << c.text;
            continue;
        }
        EXPECT_EQ(c.year, out.tm_year) << c.text;
        EXPECT_EQ(c.mon, out.tm_mon) << c.text;
        EXPECT_EQ(c.mday, out.tm_mday) << c.text;
        EXPECT_EQ(c.hour, out.tm_hour) << c.text;
        EXPECT_EQ(c.min, out.tm_min) << c.text;
        EXPECT_EQ(c.sec, out.tm_sec) << c.text;
        // A successful parse always sets tm_isdst to -1.
        EXPECT_EQ(-1, out.tm_isdst);
    }
}

TEST(DateText, DateTimeToString) {
    tm t{};
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 10;
    // tm_wday is set by hand because %a formats from it.
    t.tm_wday = 4;
    EXPECT_EQ("2024-02-29 10:00:00", kz::dateTimeToString(t, "%Y-%m-%d %H:%M:%S"));
    EXPECT_EQ("Thu Feb", kz::dateTimeToString(t, "%a %b"));
    // An empty format gives an empty string.
    EXPECT_EQ("", kz::dateTimeToString(t, ""));
}

} // namespace
