// A named service thread that runs an init step once, then an update step
// again and again at intervals the steps choose, and a term step when it is
// stopped. interrupt() makes the pending update run at once.
//
// Steps answer the delay in milliseconds before the next update; a negative
// answer ends the thread without running term (a failed init or update has
// already cleaned up after itself, or has nothing to clean up).
//
// Thread safety: startService and the destructor belong to the owner;
// stopService, interrupt and terminating may be called from any thread. The
// two flags are read and written only under the mutex. The steps run on the
// service thread only, so the state they touch needs no lock of its own.
#pragma once

#include "arch/Clock.h"
#include "arch/Mutex.h"
#include "arch/Thread.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kz {

class TimedServiceThread {
public:
    using DelayStep = std::function<int32_t()>;
    using TermStep = std::function<void()>;

    // The clock measures how much of a delay has passed; a substitute must
    // outlive the service. The waits themselves are condition waits of at
    // most the remaining time, re-checked against the clock on every wake-up.
    explicit TimedServiceThread(const Clock& clock = Clock::real()) : mClock(&clock) {}
    // Stops the service.
    ~TimedServiceThread();
    TimedServiceThread(const TimedServiceThread&) = delete;
    TimedServiceThread& operator=(const TimedServiceThread&) = delete;

    // False when the thread already runs, when update is empty, or when the
    // thread cannot start. init and term may be empty; without init the
    // first delay is intervalMs.
    bool startService(const std::string& name, int32_t intervalMs, DelayStep init, DelayStep update,
                      TermStep term);
    // Sets terminate, wakes the thread and joins it (term runs on the
    // thread when it was waiting). False without a started thread.
    bool stopService();
    // Runs the pending update at once; the next delay counts from its end.
    void interrupt();
    // Whether stopService has been called; long steps poll it to give up.
    bool terminating();

private:
    int body();

    const Clock* mClock;
    Thread mThread;
    Mutex mMutex;
    ConditionVariable mCondition;
    bool mTerminate = false;
    bool mInterrupt = false;

    // Set before the thread starts and read only by it.
    int32_t mIntervalMs = 0;
    DelayStep mInit;
    DelayStep mUpdate;
    TermStep mTerm;
};

} // namespace kz
