#include "arch/Alarm.h"

#include "arch/Debug.h"
#include "arch/Time.h"

#include <climits>
#include <mutex>
#include <utility>

namespace kz {

uint64_t AlarmSchedule::periodUs(unsigned ms) {
    return static_cast<uint64_t>(ms == 0 ? 1u : ms) * 1000u;
}

void AlarmSchedule::addOneShot(unsigned ms, std::function<void()> callback, uint64_t nowUs) {
    auto record = std::make_unique<AlarmData>();
    record->callback = std::move(callback);
    mSchedule.emplace(nowUs + static_cast<uint64_t>(ms) * 1000u, std::move(record));
}

uint32_t AlarmSchedule::addPeriodic(unsigned ms, std::function<void()> callback, uint64_t nowUs) {
    auto record = std::make_unique<AlarmData>();
    record->periodic = true;
    record->period = periodUs(ms);
    record->callback = std::move(callback);
    record->id = mNextId++;
    mPeriodic[record->id] = record.get();
    const uint64_t deadline = nowUs + record->period;
    const uint32_t id = record->id;
    mSchedule.emplace(deadline, std::move(record));
    return id;
}

bool AlarmSchedule::cancel(uint32_t id) {
    auto found = mPeriodic.find(id);
    if (found == mPeriodic.end()) return false;
    // Clearing the periodic flag makes the record go like a one-shot whose
    // deadline frees it uncalled.
    found->second->periodic = false;
    found->second->cancelled = true;
    mPeriodic.erase(found);
    return true;
}

AlarmSchedule::Step AlarmSchedule::next(uint64_t nowUs) {
    Step step;
    if (mSchedule.empty()) return step;

    auto earliest = mSchedule.begin();
    const uint64_t deadline = earliest->first;
    step.deadlineUs = deadline;
    if (deadline > nowUs) {
        // Rounded up so that the wake-up never comes before the deadline; a
        // deadline beyond INT_MAX ms is approached in several waits.
        const uint64_t waitMs = (deadline - nowUs + 999) / 1000;
        step.kind = Step::kWait;
        step.waitMs = waitMs > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(waitMs);
        return step;
    }

    auto node = mSchedule.extract(earliest);
    AlarmData* record = node.mapped().get();
    step.record = record;
    if (record->periodic && !record->cancelled) {
        node.key() = deadline + record->period;
        mSchedule.insert(std::move(node));
    } else {
        step.owned = std::move(node.mapped());
    }
    step.kind = (record->cancelled || !record->callback) ? Step::kDrop : Step::kRun;
    return step;
}

uint64_t AlarmSchedule::earliestDeadline() const {
    return mSchedule.empty() ? UINT64_MAX : mSchedule.begin()->first;
}

std::multimap<uint64_t, std::unique_ptr<AlarmSchedule::AlarmData>> AlarmSchedule::takeAll() {
    mPeriodic.clear();
    return std::exchange(mSchedule, {});
}

namespace {
// The manager whose thread is the calling thread, so that a callback that
// cancels its own alarm is not made to wait for itself.
thread_local const AlarmManager* tAlarmThreadOwner = nullptr;
} // namespace

AlarmManager::AlarmManager() = default;

AlarmManager::~AlarmManager() {
    stop();
}

bool AlarmManager::start() {
    if (mThread.isValid()) return false;
    {
        std::lock_guard<Mutex> lock(mMutex);
        mStop = false;
    }
    return mThread.run([this] { return threadEntry(); }, "alarms", Thread::kJoinable);
}

void AlarmManager::stop() {
    if (!mThread.isValid()) return;
    {
        std::lock_guard<Mutex> lock(mMutex);
        mStop = true;
        mWake.notifyOne();
    }
    mThread.join();
    std::multimap<uint64_t, std::unique_ptr<AlarmSchedule::AlarmData>> pending;
    {
        std::lock_guard<Mutex> lock(mMutex);
        pending = mSchedule.takeAll();
    }
    // The records and their callbacks are freed here, outside the lock.
}

bool AlarmManager::isRunning() const {
    return mThread.isValid();
}

void AlarmManager::setAlarm(unsigned ms, const std::function<void()>& callback) {
    std::function<void()> copy = callback;
    const uint64_t now = getTimeMicroseconds();
    std::lock_guard<Mutex> lock(mMutex);
    mSchedule.addOneShot(ms, std::move(copy), now);
    mWake.notifyOne();
}

uint32_t AlarmManager::setPeriodicAlarm(unsigned ms, const std::function<void()>& callback) {
    std::function<void()> copy = callback;
    const uint64_t now = getTimeMicroseconds();
    std::lock_guard<Mutex> lock(mMutex);
    uint32_t id = mSchedule.addPeriodic(ms, std::move(copy), now);
    mWake.notifyOne();
    return id;
}

bool AlarmManager::cancelPeriodicAlarm(uint32_t id) {
    std::lock_guard<Mutex> lock(mMutex);
    if (!mSchedule.cancel(id)) return false;
    mWake.notifyOne();
    if (tAlarmThreadOwner == this) return true;
    while (mRunningId == id) mDone.wait(mMutex, -1);
    return true;
}

int AlarmManager::threadEntry() {
    tAlarmThreadOwner = this;
    std::unique_lock<Mutex> lock(mMutex);
    while (!mStop) {
        AlarmSchedule::Step step = mSchedule.next(getTimeMicroseconds());
        switch (step.kind) {
        case AlarmSchedule::Step::kIdle:
            mWake.wait(mMutex, -1);
            break;
        case AlarmSchedule::Step::kWait:
            // The wait's own clock may differ from the deadline's; the next
            // pass reads the monotonic time again and never fires early.
            mWake.wait(mMutex, step.waitMs);
            break;
        case AlarmSchedule::Step::kDrop:
            lock.unlock();
            step.owned.reset();
            lock.lock();
            break;
        case AlarmSchedule::Step::kRun:
            mRunningId = step.record->id;
            lock.unlock();
            // A periodic record stays owned by the schedule while its callback
            // runs: a cancellation leaves it there until its next deadline, and
            // only this thread or stop (after joining it) frees it.
            step.record->callback();
            step.owned.reset();
            lock.lock();
            mRunningId = INVALID_ALARM_ID;
            mDone.notifyAll();
            break;
        }
    }
    tAlarmThreadOwner = nullptr;
    return 0;
}

namespace {
AlarmManager* sAlarmManager = nullptr;
} // namespace

bool initAlarm() {
    Q7_ASSERT(nullptr == sAlarmManager);
    sAlarmManager = new AlarmManager();
    if (!sAlarmManager->start()) {
        delete sAlarmManager;
        sAlarmManager = nullptr;
        return false;
    }
    return true;
}

void termAlarm() {
    Q7_ASSERT(nullptr != sAlarmManager);
    sAlarmManager->stop();
}

void setAlarm(unsigned ms, const std::function<void()>& callback) {
    sAlarmManager->setAlarm(ms, callback);
}

uint32_t setPeriodicAlarm(unsigned ms, const std::function<void()>& callback) {
    return sAlarmManager->setPeriodicAlarm(ms, callback);
}

bool cancelPeriodicAlarm(uint32_t id) {
    return sAlarmManager->cancelPeriodicAlarm(id);
}

} // namespace kz
