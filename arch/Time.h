// Clocks and time conversions.
//
// Two clocks are kept apart: deadlines, time-outs and intervals use
// monotonic microseconds (getTimeMicroseconds), which never jump; stored and
// reported times are wall-clock microseconds since the Unix epoch. An
// EpochTime taken once converts every monotonic time of one record by the
// same offset.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kz {

// Start-up and shut-down hooks of the time functions; they hold no state.
void initTime();
void termTime();

uint64_t getTimeMicroseconds();
uint64_t getTimeMicrosecondsSinceEpoch();

tm* getLocalTime(tm* out, const long* t);
tm* getUTCTime(tm* out, const long* t);
time_t mkUTCTime(tm* time);

class EpochTime {
public:
    // Reads the monotonic clock, then the wall clock.
    EpochTime();
    EpochTime(unsigned long monotonicBase, unsigned long epochBase);

    // Unsigned 64-bit arithmetic that wraps; all times of one record shift
    // by the same amount.
    uint64_t toEpochTime(unsigned long t) const { return t + mEpochBase - mMonotonicBase; }
    uint64_t operator()(unsigned long t) const { return toEpochTime(t); }
    uint64_t fromEpochTime(unsigned long e) const { return e + mMonotonicBase - mEpochBase; }

    uint64_t monotonicBase() const { return mMonotonicBase; }
    uint64_t epochBase() const { return mEpochBase; }

private:
    uint64_t mMonotonicBase;
    uint64_t mEpochBase;
};

class Timer {
public:
    Timer();
    void reset();
    double seconds() const;
    double milliseconds() const;
    double microseconds() const;

private:
    double mStartUs;
};

// Accumulates time between start and stop. Not thread-safe.
class StopWatch {
public:
    StopWatch();
    void reset();
    void start();
    void stop();
    double seconds() const;
    double milliseconds() const;
    double microseconds() const;

private:
    double mStartUs;
    double mTotalUs;
    bool mRunning;
};

// Logs the time spent in a scope on INFO when it ends. The profiling switch
// and nesting depth are process-wide and unlocked: scopes are used from one
// thread at a time.
class ProfilingScope {
public:
    enum EnablePolicy : int32_t { kAlways = 0, kWhenProfiling = 1 };
    enum Units : int32_t { kSeconds = 0, kMilliseconds = 1, kMicroseconds = 2 };

    // format: a printf format with one floating-point conversion.
    ProfilingScope(const std::string& format, EnablePolicy policy, Units units);
    ~ProfilingScope();
    bool enabled() const;

    ProfilingScope(const ProfilingScope&) = delete;
    ProfilingScope& operator=(const ProfilingScope&) = delete;

private:
    Timer mTimer;
    std::string mFormat;
    EnablePolicy mPolicy;
    Units mUnits;
};

// Switches profiling on (status 0) or off (any other) for its lifetime.
class ProfilingEnabledScope {
public:
    enum ProfilingEnabledStatus : int32_t { kEnable = 0, kDisable = 1 };
    explicit ProfilingEnabledScope(ProfilingEnabledStatus status);
    ~ProfilingEnabledScope();

    ProfilingEnabledScope(const ProfilingEnabledScope&) = delete;
    ProfilingEnabledScope& operator=(const ProfilingEnabledScope&) = delete;

private:
    int mSaved;
};

// A wall-clock time (microseconds since the epoch) as UTC "%Y%m%dT%H%M%SZ",
// the stamp in the names of state files kept aside.
std::string utcFileStamp(uint64_t wallUs);

// strftime-style formatting through the current C locale's time-put facet.
std::string dateTimeToString(tm& time, const char* format);
// Parses text with a strftime-style format (12-hour clock, %z offsets), checks
// the date, and stores its broken-down UTC time. Returns the number of
// characters consumed, or 0 (out unchanged) when parsing or a check fails.
long stringToDateTime(tm* out, const char* format, const std::string& text);

} // namespace kz
