// The one way a component reads the time and waits.
//
// A timed component holds a const Clock* (or takes a const Clock&), by
// default Clock::real(): the system's monotonic clock (getTimeMicroseconds),
// its wall clock (getTimeMicrosecondsSinceEpoch) and threadSleepMs. Tests
// hand it a clock of their own (tests/support/FakeClock.h) and move time by
// hand, so time-outs, expiry and resends are driven without waiting.
//
// Cost: reading the real clock is a pointer comparison and a direct call;
// only a substituted clock pays a virtual call. The rate controller reads it
// on every packet pass, so keep it that way.
//
// Ownership: a component never owns its clock; a substituted clock must
// outlive every component that holds it. The real clock lives for the whole
// process. Thread safety: the real clock may be read from any thread; a
// substitute says its own rule (the test clock is atomic).
#pragma once

#include "arch/Time.h"

#include <cstdint>

namespace kz {

class Clock {
public:
    // The system's clocks; the default of every timed component.
    static const Clock& real() { return sReal; }

    virtual ~Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // Monotonic microseconds (the base of getTimeMicroseconds): deadlines,
    // time-outs and intervals.
    uint64_t nowUs() const { return isReal() ? getTimeMicroseconds() : readNowUs(); }
    // Wall-clock microseconds since the Unix epoch: stored and reported times.
    uint64_t wallUs() const { return isReal() ? getTimeMicrosecondsSinceEpoch() : readWallUs(); }
    // Waits ms milliseconds where a component polls for a condition.
    void sleepMs(uint32_t ms) const {
        if (isReal()) {
            realSleepMs(ms);
        } else {
            doSleepMs(ms);
        }
    }

    bool isReal() const { return this == &sReal; }

protected:
    constexpr Clock() = default;

    // A substitute overrides these; the defaults are the system's clocks.
    virtual uint64_t readNowUs() const;
    virtual uint64_t readWallUs() const;
    virtual void doSleepMs(uint32_t ms) const;

private:
    static void realSleepMs(uint32_t ms);

    static const Clock sReal;
};

} // namespace kz
