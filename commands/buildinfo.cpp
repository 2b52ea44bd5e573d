/*
 * Turns the compiler's __DATE__ and __TIME__ texts into a build stamp in seconds and fills the
 * product description from it and the tw::build constants. timestampOf cuts the fixed-width texts
 * into numbers, counts days from the epoch with daysFromCivil and adds the seconds of the day, all
 * at compile time. The static_asserts recompute known instants, so a change to this arithmetic
 * that breaks any of them stops the build.
 */
#include "commands/buildinfo.h"

namespace {

constexpr uint64_t digit(char c) {
    // __DATE__ pads a one-digit day with a blank, so a blank reads as 0: for "May  1 2026",
    // date[4] is ' ' and date[5] is '1', giving day 1.
    return c == ' ' ? 0 : uint64_t(c - '0');
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Years are counted from March so that a leap day falls last. For 1970-01-01 the year becomes
    // 1969, era 4, yearOfEra 369, dayOfYear (153*10+2)/5 = 306, and dayOfEra 134685+92-3+306 =
    // 135080. Then 4*146097+135080-719468 gives 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = unsigned(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + int64_t(dayOfEra) - 719468;
}

constexpr unsigned monthOf(const char* date) {
    constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    for (unsigned m = 0; m < 12; ++m) {
        if (kMonths[3 * m] == date[0] && kMonths[3 * m + 1] == date[1] && kMonths[3 * m + 2] == date[2]) return m + 1;
    }
    // A month text that matches none of the twelve gives January.
    return 1;
}

// The compiler's date ("Mmm dd yyyy") and time ("hh:mm:ss") as seconds since
// the epoch; the build machine's clock is taken as UTC.
constexpr uint64_t timestampOf(const char* date, const char* time) {
    const unsigned month = monthOf(date);
    const unsigned day = unsigned(digit(date[4]) * 10 + digit(date[5]));
    const int64_t year = int64_t(digit(date[7]) * 1000 + digit(date[8]) * 100 + digit(date[9]) * 10 + digit(date[10]));
    const uint64_t seconds = (digit(time[0]) * 10 + digit(time[1])) * 3600 + (digit(time[3]) * 10 + digit(time[4])) * 60 +
                             digit(time[6]) * 10 + digit(time[7]);
    return uint64_t(daysFromCivil(year, month, day)) * 86400 + seconds;
}

// The three cases are the epoch itself, a date after February with a one-digit day, and a leap day
// at its last second.
static_assert(timestampOf("Jan  1 1970", "00:00:00") == 0);
static_assert(timestampOf("May  1 2026", "17:50:03") == 1777657803);
static_assert(timestampOf("Feb 29 2024", "23:59:59") == 1709251199);

} // namespace

namespace q7 {
const char* const BuildDate = __DATE__ " " __TIME__;
const uint64_t BuildTimestamp = timestampOf(__DATE__, __TIME__);
} // namespace q7

namespace tw::commands {

kz::ProductInfo serverProductInfo() {
    kz::ProductInfo info;
    info.product = "tidewheel";
    info.platform = "linux";
    info.revision = tw::build::kRevision;
    info.architecture = tw::build::kArchitecture;
    info.buildTime = q7::BuildTimestamp;
    info.versionMajor = tw::build::kVersionMajor;
    info.versionMinor = tw::build::kVersionMinor;
    info.versionPatch = tw::build::kVersionPatch;
    return info;
}

} // namespace tw::commands
