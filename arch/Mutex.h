// The program's one lock type, a condition variable with a millisecond
// time-out, and a countdown latch.
//
// Thread safety: every operation may be called from any thread. The mutex is
// not recursive: a thread that locks a mutex it holds blocks for ever. It
// meets the standard Lockable requirements, so std::lock_guard and
// std::unique_lock hold it for a scope.
#pragma once

#include <pthread.h>

namespace kz {

class Mutex {
public:
    // Every caller passes kExclusive; the lock is always exclusive.
    enum Access : int { kExclusive = 1 };

    Mutex();
    ~Mutex();
    // Moving exchanges the underlying objects; only while neither is locked.
    Mutex(Mutex&& other) noexcept;
    Mutex& operator=(Mutex&& other) noexcept;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock(Access access = kExclusive);
    bool try_lock(Access access = kExclusive);
    void unlock();

    pthread_mutex_t* native() { return &mMutex; }

private:
    pthread_mutex_t mMutex;
};

// Timed waits are measured on the monotonic clock, so a wall clock stepped
// back (or forward) neither stalls nor shortens a time-out.
class ConditionVariable {
public:
    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(ConditionVariable&& other) noexcept;
    ConditionVariable& operator=(ConditionVariable&& other) noexcept;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // The caller holds mutex. ms == 0 returns true at once without waiting;
    // ms < 0 waits until notified; ms > 0 waits until notified or the time
    // is up. A time-out counts as a wake-up (true); false only on another
    // system error. Wake-ups may be spurious: callers re-test in a loop.
    bool wait(Mutex& mutex, int ms);
    void notifyOne();
    void notifyAll();

private:
    pthread_cond_t mCond;
};

// Releases its waiters when the count reaches zero. The count is read and
// written only under the latch's mutex.
class CountdownLatch {
public:
    explicit CountdownLatch(unsigned count);

    void reset(unsigned count);
    void clear() { reset(0); }
    void countDown(unsigned n);
    // The count when the wait ends (0 means released). ms < 0 waits until
    // released, 0 returns the count at once.
    unsigned wait(int ms);

private:
    Mutex mMutex;
    ConditionVariable mCondition;
    unsigned mCount;
};

} // namespace kz
