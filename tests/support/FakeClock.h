// A clock that tests move by hand: time stands still until the test
// advances it, and a component's sleep moves it on by the time slept instead
// of waiting, so a loop that polls until a deadline runs through at once.
//
// Thread safety: any thread may read, advance or sleep; the times are atomic.
// The sleep hook runs on the sleeping thread.
#pragma once

#include "arch/Clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace tw::test {

class FakeClock : public kz::Clock {
public:
    // Far from 0, so that "now minus an interval" does not wrap.
    static constexpr uint64_t kStartUs = 1'000'000'000;
    // 2024-01-01 00:00:00 UTC.
    static constexpr uint64_t kWallStartUs = 1'704'067'200'000'000;

    // The wall clock keeps the offset between the two starts: it moves with
    // the monotonic time.
    explicit FakeClock(uint64_t startUs = kStartUs, uint64_t wallStartUs = kWallStartUs)
        : mNowUs(startUs), mWallOffsetUs(wallStartUs - startUs) {}

    void setNowUs(uint64_t us) { mNowUs.store(us); }
    void advanceUs(uint64_t us) { mNowUs.fetch_add(us); }
    void advanceMs(uint64_t ms) { advanceUs(ms * 1000); }

    // Called by every sleep before time moves on (set it before the
    // component runs).
    void setSleepHook(std::function<void(uint32_t ms)> hook) { mSleepHook = std::move(hook); }
    unsigned sleeps() const { return mSleeps.load(); }

protected:
    uint64_t readNowUs() const override { return mNowUs.load(); }
    uint64_t readWallUs() const override { return mNowUs.load() + mWallOffsetUs; }
    void doSleepMs(uint32_t ms) const override {
        ++mSleeps;
        if (mSleepHook) mSleepHook(ms);
        mNowUs.fetch_add(uint64_t(ms) * 1000);
    }

private:
    // Mutable: a sleep, which is a const read of the clock for its caller,
    // moves the time on.
    mutable std::atomic<uint64_t> mNowUs;
    mutable std::atomic<unsigned> mSleeps{0};
    const uint64_t mWallOffsetUs;
    std::function<void(uint32_t ms)> mSleepHook;
};

} // namespace tw::test
