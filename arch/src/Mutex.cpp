/*
 * Wraps pthread primitives as a Mutex and a ConditionVariable that times its waits on
 * CLOCK_MONOTONIC, which is not moved by changes to the wall clock. CountdownLatch combines the
 * two: countDown lowers a count under the mutex and wakes every waiter when the count reaches
 * zero. Moving either primitive first initializes a fresh handle and then swaps it with the
 * source.
 */
#include "arch/Mutex.h"

#include "arch/Time.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>

namespace kz {

Mutex::Mutex() {
    pthread_mutex_init(&mMutex, nullptr);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mMutex);
}

Mutex::Mutex(Mutex&& other) noexcept {
    pthread_mutex_init(&mMutex, nullptr);
    std::swap(mMutex, other.mMutex);
}

Mutex& Mutex::operator=(Mutex&& other) noexcept {
    if (this != &other) std::swap(mMutex, other.mMutex);
    return *this;
}

// The Access argument is ignored, so every lock is exclusive.
void Mutex::lock(Access) {
    pthread_mutex_lock(&mMutex);
}

bool Mutex::try_lock(Access) {
    return pthread_mutex_trylock(&mMutex) == 0;
}

void Mutex::unlock() {
    pthread_mutex_unlock(&mMutex);
}

namespace {
void initMonotonicCondition(pthread_cond_t* cond) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attributes);
    pthread_condattr_destroy(&attributes);
}
} // namespace

ConditionVariable::ConditionVariable() {
    initMonotonicCondition(&mCond);
}

ConditionVariable::~ConditionVariable() {
    pthread_cond_destroy(&mCond);
}

ConditionVariable::ConditionVariable(ConditionVariable&& other) noexcept {
    initMonotonicCondition(&mCond);
    std::swap(mCond, other.mCond);
}

ConditionVariable& ConditionVariable::operator=(ConditionVariable&& other) noexcept {
    if (this != &other) std::swap(mCond, other.mCond);
    return *this;
}

// A wait of 0 returns at once without releasing the mutex, and a negative wait blocks until
// signalled. A timeout counts as success; false means some other pthread error. For 1500 ms the
// deadline gains 1 s and 500000000 ns, and a nanosecond sum of 1e9 or more carries into seconds.
bool ConditionVariable::wait(Mutex& mutex, int ms) {
    if (ms == 0) return true;
    if (ms < 0) return pthread_cond_wait(&mCond, mutex.native()) == 0;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    int rc = pthread_cond_timedwait(&mCond, mutex.native(), &deadline);
    return rc == 0 || rc == ETIMEDOUT;
}

void ConditionVariable::notifyOne() {
    pthread_cond_signal(&mCond);
}

void ConditionVariable::notifyAll() {
    pthread_cond_broadcast(&mCond);
}

CountdownLatch::CountdownLatch(unsigned count) : mCount(count) {}

void CountdownLatch::reset(unsigned count) {
    std::lock_guard<Mutex> lock(mMutex);
    // Waiters are woken only when the count goes from nonzero to zero.
    bool released = mCount != 0 && count == 0;
    mCount = count;
    if (released) mCondition.notifyAll();
}

void CountdownLatch::countDown(unsigned n) {
    std::lock_guard<Mutex> lock(mMutex);
    if (mCount == 0) return;
    // Counting down by more than what is left clamps the count to zero instead of wrapping the
    // unsigned value.
    if (n >= mCount) {
        mCount = 0;
        mCondition.notifyAll();
    } else {
        mCount -= n;
    }
}

// Returns the count still left, which is 0 once released. A negative ms waits without limit and 0
// only reads the count.
unsigned CountdownLatch::wait(int ms) {
    std::lock_guard<Mutex> lock(mMutex);
    if (ms < 0) {
        while (mCount != 0) mCondition.wait(mMutex, -1);
        return 0;
    }
    if (ms == 0) return mCount;
    const uint64_t start = getTimeMicroseconds();
    const uint64_t limitUs = static_cast<uint64_t>(ms) * 1000u;
    while (mCount != 0) {
        uint64_t elapsed = getTimeMicroseconds() - start;
        if (elapsed >= limitUs) break;
        // The remaining time is rounded up, so 1500 us left becomes a 2 ms wait. A 0 there would
        // return at once and spin.
        uint64_t remainingMs = (limitUs - elapsed + 999) / 1000;
        mCondition.wait(mMutex, static_cast<int>(remainingMs));
    }
    return mCount;
}

} // namespace kz
