/*
 * Runs the service loop on its own joinable thread. startService resets both flags under the
 * mutex, stores the steps and then starts body, which reads the steps without a lock. body runs
 * init once, then alternates a clock-measured wait with update. stopService and interrupt set
 * their flag under the same mutex and notify the condition, so a waiting body wakes at once.
 * stopService then joins, so term has run on the service thread before it returns.
 */
#include "server/runtime/timedservicethread.h"

#include <mutex>
#include <utility>

namespace kz {

TimedServiceThread::~TimedServiceThread() {
    // Joins the service thread before the mutex, condition and steps that body uses are destroyed.
    stopService();
}

bool TimedServiceThread::startService(const std::string& name, int32_t intervalMs, DelayStep init,
                                      DelayStep update, TermStep term) {
    // Refusing a second start keeps the steps from being replaced under a running body.
    if (mThread.isValid() || !update) return false;
    {
        std::lock_guard<Mutex> lock(mMutex);
        mTerminate = false;
        mInterrupt = false;
    }
    mIntervalMs = intervalMs;
    mInit = std::move(init);
    mUpdate = std::move(update);
    mTerm = std::move(term);
    return mThread.run([this] { return body(); }, name, Thread::kJoinable);
}

bool TimedServiceThread::stopService() {
    if (!mThread.isValid()) return false;
    {
        std::lock_guard<Mutex> lock(mMutex);
        mTerminate = true;
        mCondition.notifyAll();
    }
    return mThread.join();
}

void TimedServiceThread::interrupt() {
    if (!mThread.isValid()) return;
    std::lock_guard<Mutex> lock(mMutex);
    mInterrupt = true;
    mCondition.notifyAll();
}

bool TimedServiceThread::terminating() {
    std::lock_guard<Mutex> lock(mMutex);
    return mTerminate;
}

int TimedServiceThread::body() {
    int64_t delayMs = mIntervalMs;
    if (mInit) {
        const int32_t first = mInit();
        if (first < 0) return 0;
        delayMs = first;
    }
    for (;;) {
        const uint64_t startUs = mClock->nowUs();
        const uint64_t delayUs = uint64_t(delayMs) * 1000;
        // The flags are looked at once even for a delay of 0: an update that
        // keeps answering 0 would otherwise never see a stop, and stopService
        // would wait for ever.
        bool first = true;
        for (;;) {
            // The clock is read again after every wake-up, so an early wake only waits for what
            // remains: with a 250 ms delay and a wake at 100.4 ms, it waits 149 ms and then checks
            // again.
            const uint64_t elapsedUs = mClock->nowUs() - startUs;
            if (!first && elapsedUs >= delayUs) break;
            first = false;
            bool terminate = false;
            bool interrupted = false;
            {
                std::lock_guard<Mutex> lock(mMutex);
                if (!mTerminate && !mInterrupt && elapsedUs < delayUs) {
                    // Whole milliseconds, rounded down: with less than one
                    // left the loop checks again without waiting.
                    const uint64_t remainingMs = (delayUs - elapsedUs) / 1000;
                    if (remainingMs > 0) mCondition.wait(mMutex, int(remainingMs));
                }
                terminate = mTerminate;
                interrupted = mInterrupt;
                // Clearing the flag here makes several interrupts during one wait cause a single
                // early update.
                mInterrupt = false;
            }
            if (terminate) {
                if (mTerm) mTerm();
                return 0;
            }
            if (interrupted) break;
        }
        const int32_t next = mUpdate();
        // A negative answer from update ends the thread without running term.
        if (next < 0) return 0;
        delayMs = next;
    }
}

} // namespace kz
