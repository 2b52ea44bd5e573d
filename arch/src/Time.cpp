/*
 * Time utilities built on CLOCK_MONOTONIC and the wall clock, with local and UTC conversions and
 * string formatting and parsing. Timer measures from its last reset, and StopWatch adds up the
 * time between start/stop pairs. ProfilingScope logs a Timer reading when it is destroyed.
 * ProfilingScope and ProfilingEnabledScope share two file statics: an on/off flag that
 * ProfilingEnabledScope sets and later restores, and a nesting depth that enabled scopes raise on
 * construction and lower on destruction to indent their output.
 */
#include "arch/Time.h"

#include "arch/Debug.h"

#include <chrono>
#include <clocale>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>
#include <sys/time.h>

// The parser's own C-locale tables: the standard library's time_get of this
// toolchain ignores AM/PM, which would silently read "01:30 PM" as 01:30.
#define ONLY_C_LOCALE 1
#include <date/date.h>

namespace kz {
namespace {

bool sProfilingOn = false;
// Counts the enabled ProfilingScope objects currently alive; the innermost one sees the largest
// value.
int sProfilingDepth = 0;

double monotonicMicrosecondsDouble() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Kept as a double so the sub-microsecond part of tv_nsec survives for Timer and StopWatch.
    return static_cast<double>(ts.tv_sec) * 1000000.0 + static_cast<double>(ts.tv_nsec) / 1000.0;
}

bool isLeapYear(int year) {
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12; stringToDateTime checks month().ok() before calling.
int daysInMonth(int year, unsigned month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && isLeapYear(year)) return 29;
    return kDays[month - 1];
}

} // namespace

void initTime() {}
void termTime() {}

uint64_t getTimeMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Integer division drops the sub-microsecond part, unlike the double reader above.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t getTimeMicrosecondsSinceEpoch() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

tm* getLocalTime(tm* out, const long* t) {
    // A null t means the current time; the long is converted to time_t first.
    time_t value = t ? static_cast<time_t>(*t) : ::time(nullptr);
    return localtime_r(&value, out);
}

tm* getUTCTime(tm* out, const long* t) {
    time_t value = t ? static_cast<time_t>(*t) : ::time(nullptr);
    return gmtime_r(&value, out);
}

time_t mkUTCTime(tm* time) {
    // timegm reads the fields as UTC rather than local time, and it normalises out-of-range fields
    // in place.
    return timegm(time);
}

// Both clocks are read back to back, so the two bases describe nearly the same moment.
EpochTime::EpochTime() : mMonotonicBase(getTimeMicroseconds()), mEpochBase(getTimeMicrosecondsSinceEpoch()) {}

EpochTime::EpochTime(unsigned long monotonicBase, unsigned long epochBase)
    : mMonotonicBase(monotonicBase), mEpochBase(epochBase) {}

Timer::Timer() : mStartUs(0) {
    reset();
}

void Timer::reset() {
    mStartUs = monotonicMicrosecondsDouble();
}

double Timer::microseconds() const {
    return monotonicMicrosecondsDouble() - mStartUs;
}

double Timer::milliseconds() const {
    return microseconds() * 0.001;
}

double Timer::seconds() const {
    return microseconds() * 1e-6;
}

StopWatch::StopWatch() {
    reset();
}

void StopWatch::reset() {
    mStartUs = 0;
    mTotalUs = 0;
    mRunning = false;
}

void StopWatch::start() {
    if (mRunning) Q7_WARNING("Attempted to start StopWatch that is already started.");
    mStartUs = monotonicMicrosecondsDouble();
    mRunning = true;
}

void StopWatch::stop() {
    if (!mRunning) Q7_WARNING("Attempted to stop StopWatch that is already stopped.");
    // Each stop adds one interval to the total, and reset is the only thing that clears it.
    mTotalUs += monotonicMicrosecondsDouble() - mStartUs;
    mRunning = false;
}

double StopWatch::microseconds() const {
    // Only closed intervals count; time since a start that has not been stopped yet is not
    // included.
    return mTotalUs;
}

double StopWatch::milliseconds() const {
    return mTotalUs * 0.001;
}

double StopWatch::seconds() const {
    return mTotalUs * 1e-6;
}

ProfilingScope::ProfilingScope(const std::string& format, EnablePolicy policy, Units units)
    : mFormat(format), mPolicy(policy), mUnits(units) {
    // The depth is counted only when this scope is enabled, and the destructor checks enabled()
    // again before lowering it.
    if (enabled()) ++sProfilingDepth;
}

bool ProfilingScope::enabled() const {
    return mPolicy == kAlways || sProfilingOn;
}

ProfilingScope::~ProfilingScope() {
    if (!enabled()) return;
    double elapsed = 0.0;
    switch (mUnits) {
    case kSeconds: elapsed = mTimer.seconds(); break;
    case kMilliseconds: elapsed = mTimer.milliseconds(); break;
    case kMicroseconds: elapsed = mTimer.microseconds(); break;
    default: break;
    }
    std::string marker;
    // Depth 1 gives ">" and depth 3 gives "-->", so nested scopes print indented under their
    // parents.
    if (sProfilingDepth >= 2) marker.assign(static_cast<size_t>(sProfilingDepth - 1), '-');
    marker += '>';
    if (q7::Debug::isChannelEnabled(q7::Debug::INFO)) {
        // The caller's format receives elapsed, a double, as its one argument after the marker is
        // prepended.
        std::string format = marker + mFormat;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        q7::Debug::internal::OutputSelector<2>::output(q7::Debug::INFO, __FILE__, __LINE__, nullptr,
                                                       nullptr, format.c_str(), elapsed);
#pragma GCC diagnostic pop
    }
    --sProfilingDepth;
}

// The previous flag is saved and restored by the destructor, so nested scopes unwind to the outer
// setting.
ProfilingEnabledScope::ProfilingEnabledScope(ProfilingEnabledStatus status) : mSaved(sProfilingOn ? 1 : 0) {
    sProfilingOn = status == kEnable;
}

ProfilingEnabledScope::~ProfilingEnabledScope() {
    sProfilingOn = mSaved != 0;
}

std::string utcFileStamp(uint64_t wallUs) {
    const time_t seconds = static_cast<time_t>(wallUs / 1000000);
    tm broken{};
    gmtime_r(&seconds, &broken);
    char text[32];
    // The pattern always yields 16 characters, which fit the 32-byte buffer.
    const size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &broken);
    return std::string(text, length);
}

std::string dateTimeToString(tm& time, const char* format) {
    // The C global locale's name is reused as a C++ locale; a name the C++ library cannot build
    // falls back to the classic locale. A null format gives an empty pattern and an empty string.
    const char* name = std::setlocale(LC_ALL, nullptr);
    std::locale locale;
    try {
        locale = std::locale(name ? name : "C");
    } catch (const std::runtime_error&) {
        locale = std::locale::classic();
    }
    std::ostringstream out;
    out.imbue(locale);
    const auto& facet = std::use_facet<std::time_put<char>>(locale);
    std::string pattern(format ? format : "");
    facet.put(std::ostreambuf_iterator<char>(out), out, ' ', &time, pattern.data(),
              pattern.data() + pattern.size());
    return out.str();
}

// Returns how many characters of text were read, or 0 on any failure. out receives the UTC
// broken-down time with any parsed %z offset subtracted, so 13:30 with offset +0100 gives tm_hour
// 12.
long stringToDateTime(tm* out, const char* format, const std::string& text) {
    if (!out || !format) return 0;
    std::istringstream in(text);
    date::fields<std::chrono::seconds> fields;
    std::chrono::minutes offset{0};
    date::from_stream(in, format, fields, static_cast<std::string*>(nullptr), &offset);
    if (in.fail()) return 0;

    const date::year_month_day& ymd = fields.ymd;
    if (!ymd.year().ok() || !ymd.month().ok()) return 0;
    int year = static_cast<int>(ymd.year());
    unsigned month = static_cast<unsigned>(ymd.month());
    unsigned day = static_cast<unsigned>(ymd.day());
    // Rejects days the month does not have, such as the 31st of a 30-day month or 29 February
    // outside a leap year.
    if (day < 1 || static_cast<int>(day) > daysInMonth(year, month)) return 0;
    auto hours = fields.tod.hours().count();
    auto minutes = fields.tod.minutes().count();
    auto seconds = fields.tod.seconds().count();
    // A seconds value of 60 is rejected, so leap seconds do not parse.
    if (hours > 23 || minutes >= 60 || seconds >= 60) return 0;

    auto when = date::sys_days(ymd) + fields.tod.to_duration() - offset;
    auto secondsSinceEpoch = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();

    long consumed;
    // Once the end of the stream is reached tellg reports failure, so the whole text is counted as
    // read.
    if (in.eof()) {
        consumed = static_cast<long>(text.size());
    } else {
        std::streamoff position = in.tellg();
        consumed = position < 0 ? static_cast<long>(text.size()) : static_cast<long>(position);
    }

    time_t t = static_cast<time_t>(secondsSinceEpoch);
    tm result{};
    if (!gmtime_r(&t, &result)) return 0;
    // Leaves daylight saving undecided, so a later mktime works it out itself.
    result.tm_isdst = -1;
    *out = result;
    return consumed;
}

} // namespace kz
