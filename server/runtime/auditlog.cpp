#include "server/runtime/auditlog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sched.h>

namespace kz {

const char kAuditLogExitLine[] = "===exit audit log===";

namespace {

constexpr size_t kExitLineLength = sizeof kAuditLogExitLine - 1;

// Bounds of the pre-crash stop. The crash report waits for at most this long;
// a writer that cannot drain in that time is given up on.
constexpr int kCrashLockWaitMs = 1000;
constexpr int kCrashWriterWaitMs = 5000;

bool isExitLine(const std::string& line) {
    return line.size() == kExitLineLength &&
           std::memcmp(line.data(), kAuditLogExitLine, kExitLineLength) == 0;
}

// Monotonic milliseconds through clock_gettime, which is safe in a signal
// handler.
int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pauseBriefly() {
    timespec pause{0, 200000}; // 0.2 ms
    nanosleep(&pause, nullptr);
}

// Writers are replaced under the exclusive side; posters hold the shared
// side only while they push. Writers are preferred, so that a steady stream
// of posters cannot hold off init or term.
class PublishLock {
public:
    PublishLock() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&mLock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~PublishLock() { pthread_rwlock_destroy(&mLock); }
    void lockShared() { pthread_rwlock_rdlock(&mLock); }
    void lockExclusive() { pthread_rwlock_wrlock(&mLock); }
    void unlock() { pthread_rwlock_unlock(&mLock); }

private:
    pthread_rwlock_t mLock;
};

PublishLock sPublishLock;
std::atomic<AuditLog*> sAuditLog{nullptr};
// Serialises init and term with each other; never taken by posters.
std::mutex sLifecycleMutex;

AuditLog* exchangeWriter(AuditLog* writer) {
    sPublishLock.lockExclusive();
    AuditLog* previous = sAuditLog.exchange(writer, std::memory_order_acq_rel);
    sPublishLock.unlock();
    return previous;
}

void termLocked() {
    // Once unpublished, no poster can still be inside the old writer: each
    // poster holds the shared side for the whole of its push.
    delete exchangeWriter(nullptr);
}

} // namespace

void AuditLog::init(FILE* stream) {
    std::lock_guard<std::mutex> lifecycle(sLifecycleMutex);
    termLocked();
    exchangeWriter(new AuditLog(stream));
}

AuditLog* AuditLog::get() {
    return sAuditLog.load(std::memory_order_acquire);
}

void AuditLog::term() {
    std::lock_guard<std::mutex> lifecycle(sLifecycleMutex);
    termLocked();
}

bool AuditLog::flush() {
    AuditLog* writer = get();
    return writer ? writer->stop() : false;
}

AuditLog::AuditLog(FILE* stream) : mStream(stream) {
    start();
}

AuditLog::~AuditLog() {
    stop();
    close();
    std::list<std::string> discarded;
    mQueue.waitAndPopStart();
    discarded.splice(discarded.end(), mQueue.list());
    mQueue.waitAndPopEnd();
}

bool AuditLog::start() {
    if (mThread.isValid()) return false;
    mStopClaimed.store(false);
    mExitReached.store(false);
    if (mExitNode.empty()) mExitNode.emplace_back(kAuditLogExitLine);
    if (!mThread.run([this] { return threadEntry(); }, "audit log", Thread::kJoinable)) return false;
    mThreadLive.store(true);
    return true;
}

bool AuditLog::isRunning() const {
    return mThread.isValid();
}

void AuditLog::post(const std::string& line) {
    std::list<std::string> node;
    node.push_back(line);
    mQueue.pushRequestStart();
    mQueue.list().splice(mQueue.list().end(), node);
    mPosted.fetch_add(1);
    mQueue.pushRequestEnd();
}

bool AuditLog::drain(int waitMs) {
    if (!mThreadLive.load() || onWriterThread()) return false;
    // Every post that happened before this call counted itself in mPosted
    // under the queue's mutex, so its line lies within the first target
    // lines of the queue.
    const uint64_t target = mPosted.load();
    if (mWritten.load() >= target) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> lock(mDrainMutex);
    // Raised before the count is read again under the mutex: the writer
    // raises the count before it looks for waiters, so one of the two sees
    // the other (both sequentially consistent).
    mDrainWaiters.fetch_add(1);
    const bool drained = mDrainCondition.wait_until(lock, deadline, [&] {
        return mWritten.load() >= target || mExitReached.load();
    }) && mWritten.load() >= target;
    mDrainWaiters.fetch_sub(1);
    return drained;
}

void AuditLog::wakeDrainers() {
    if (mDrainWaiters.load() == 0) return;
    // Taking the mutex orders the wake-up after a waiter's test of the
    // count: a waiter is either before its test or asleep.
    { std::lock_guard<std::mutex> lock(mDrainMutex); }
    mDrainCondition.notify_all();
}

void AuditLog::appendExitLineLocked() {
    std::list<std::string>& pending = mQueue.list();
    if (!mExitNode.empty()) pending.splice(pending.end(), mExitNode);
}

bool AuditLog::stop() {
    if (!mThread.isValid() || onWriterThread()) return false;
    const bool claimed = !mStopClaimed.exchange(true);
    if (claimed) {
        mQueue.pushRequestStart();
        appendExitLineLocked();
        mQueue.pushRequestEnd();
    }
    // After a bounded stop the thread was never joined; joining here
    // completes it without queuing a second exit line.
    mThread.join();
    mThreadLive.store(false);
    return claimed;
}

bool AuditLog::stopBeforeCrash(int lockWaitMs, int writerWaitMs) {
    if (!mThreadLive.load() || onWriterThread()) return false;
    if (mStopClaimed.exchange(true)) return false;

    Mutex& mutex = mQueue.mutex();
    const int64_t lockDeadline = monotonicMs() + lockWaitMs;
    bool locked = mutex.try_lock();
    while (!locked && monotonicMs() < lockDeadline) {
        pauseBriefly();
        locked = mutex.try_lock();
    }
    if (!locked) return false;
    appendExitLineLocked();
    mQueue.condition().notifyAll();
    mutex.unlock();

    const int64_t writerDeadline = monotonicMs() + writerWaitMs;
    while (!mExitReached.load()) {
        if (monotonicMs() >= writerDeadline) return false;
        pauseBriefly();
    }
    return true;
}

void AuditLog::close() {
    if (!mStream) return;
    const int fd = fileno(mStream);
    if (fd != 1 && fd != 2) std::fclose(mStream);
    mStream = nullptr;
}

bool AuditLog::onWriterThread() const {
    return mThreadLive.load() && pthread_equal(mWriterThread.load(), pthread_self());
}

int AuditLog::threadEntry() {
    mWriterThread.store(pthread_self());
    std::list<std::string> batch;
    for (;;) {
        mQueue.waitAndPop(batch, -1);
        for (const std::string& line : batch) {
            if (isExitLine(line)) {
                mExitReached.store(true);
                wakeDrainers();
                batch.clear();
                return 0;
            }
            if (mStream) {
                std::fputs(line.c_str(), mStream);
                std::fflush(mStream);
            }
            mWritten.fetch_add(1);
            wakeDrainers();
        }
        batch.clear();
    }
}

namespace audit {

void init(FILE* stream) {
    AuditLog::init(stream);
}

void term() {
    AuditLog::term();
}

void stop() {
    // Deliberately lock-free towards init and term: this runs in the crash
    // handler of whatever thread failed, which may hold any lock.
    if (AuditLog* writer = AuditLog::get()) writer->stopBeforeCrash(kCrashLockWaitMs, kCrashWriterWaitMs);
}

void post(const std::string& line) {
    sPublishLock.lockShared();
    if (AuditLog* writer = sAuditLog.load(std::memory_order_acquire)) writer->post(line);
    sPublishLock.unlock();
}

bool drain(int waitMs) {
    // The shared side keeps the writer from being destroyed under the wait,
    // and holds off init and term for at most waitMs.
    sPublishLock.lockShared();
    AuditLog* writer = sAuditLog.load(std::memory_order_acquire);
    const bool drained = writer ? writer->drain(waitMs) : true;
    sPublishLock.unlock();
    return drained;
}

} // namespace audit

} // namespace kz
