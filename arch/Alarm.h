// Timed callbacks on one process-wide "alarms" thread: one-shot alarms and
// periodic alarms with a period in milliseconds.
//
// Callbacks must be short (they hand heavy work to a request processor) and
// must let no exception escape: the alarm thread catches none. They run one
// at a time, without the manager's lock held, so a callback may set or cancel
// alarms. An owner cancels its periodic alarm before destroying what the
// callback touches: the cancellation waits for a running callback of that
// alarm to return.
//
// Thread safety: AlarmManager's public members may be called from any thread.
// AlarmSchedule is plain data with no lock and no clock; the manager guards it
// with its mutex and feeds it the monotonic time.
#pragma once

#include "arch/Mutex.h"
#include "arch/Thread.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace kz {

// The id that means "no alarm"; owners hold it while none is armed.
constexpr uint32_t INVALID_ALARM_ID = 0xFFFFFFFFu;

// The scheduling decision alone: which alarm is due at a given time, how long
// to wait for the next one, and where a periodic alarm goes next. Times are
// monotonic microseconds supplied by the caller.
class AlarmSchedule {
public:
    struct AlarmData {
        bool periodic = false;
        bool cancelled = false;
        uint64_t period = 0; // microseconds between firings; 0 for one-shot
        std::function<void()> callback;
        uint32_t id = INVALID_ALARM_ID;
    };

    // Microseconds between firings of a periodic alarm of ms milliseconds,
    // computed in 64 bits. A 0 ms period would keep the alarm due for ever
    // and starve every other alarm, so it runs every millisecond instead.
    static uint64_t periodUs(unsigned ms);

    AlarmSchedule() = default;
    AlarmSchedule(const AlarmSchedule&) = delete;
    AlarmSchedule& operator=(const AlarmSchedule&) = delete;

    // One-shot alarm due at nowUs + ms * 1000.
    void addOneShot(unsigned ms, std::function<void()> callback, uint64_t nowUs);
    // Periodic alarm first due at nowUs + periodUs(ms); returns its id (the
    // first is 0, then 1, ...).
    uint32_t addPeriodic(unsigned ms, std::function<void()> callback, uint64_t nowUs);

    // Marks a live periodic alarm cancelled and forgets its id; false for an
    // id that is not live. The record stays scheduled, uncalled, until its
    // deadline comes round.
    bool cancel(uint32_t id);
    bool isLive(uint32_t id) const { return mPeriodic.count(id) != 0; }

    struct Step {
        enum Kind {
            kIdle, // nothing scheduled: wait until woken
            kWait, // the earliest deadline is waitMs (rounded up) away
            kRun,  // record is due: run its callback
            kDrop, // a cancelled or empty record came due: free it uncalled
        };
        Kind kind = kIdle;
        int waitMs = 0;
        uint64_t deadlineUs = 0;
        AlarmData* record = nullptr;
        // Set when the step took the record out of the schedule for good
        // (one-shot or cancelled); the caller frees it once it is done with
        // it, outside its lock.
        std::unique_ptr<AlarmData> owned;
    };

    // Takes the next decision at nowUs. A due periodic record is scheduled
    // again at its previous deadline + period before it is handed out, so a
    // late firing does not shift the later ones.
    Step next(uint64_t nowUs);

    // The earliest deadline, or UINT64_MAX when nothing is scheduled.
    uint64_t earliestDeadline() const;
    size_t scheduledCount() const { return mSchedule.size(); }
    size_t periodicCount() const { return mPeriodic.size(); }

    // Removes every record (uncalled) and returns them, so the caller can free
    // them outside its lock.
    std::multimap<uint64_t, std::unique_ptr<AlarmData>> takeAll();

private:
    uint32_t mNextId = 0;
    std::map<uint32_t, AlarmData*> mPeriodic;
    // Owns every record; equal deadlines keep their insertion order.
    std::multimap<uint64_t, std::unique_ptr<AlarmData>> mSchedule;
};

class AlarmManager {
public:
    AlarmManager();
    // Stops the thread first when it runs.
    ~AlarmManager();
    AlarmManager(const AlarmManager&) = delete;
    AlarmManager& operator=(const AlarmManager&) = delete;

    // Starts the joinable "alarms" thread; false when it already runs or the
    // system refuses.
    bool start();
    // Ends the thread (after a running callback returns) and frees every
    // pending alarm without calling it. Nothing when the thread is not running.
    void stop();
    bool isRunning() const;

    void setAlarm(unsigned ms, const std::function<void()>& callback);
    uint32_t setPeriodicAlarm(unsigned ms, const std::function<void()>& callback);
    // False when id is not a live periodic alarm. Otherwise the alarm never
    // fires again and, when its callback runs on another thread's behalf right
    // now, the call returns after that callback has returned. A callback that
    // cancels its own alarm gets true at once.
    bool cancelPeriodicAlarm(uint32_t id);

private:
    int threadEntry();

    Thread mThread;
    mutable Mutex mMutex;
    ConditionVariable mWake;
    bool mStop = false;
    AlarmSchedule mSchedule;
    uint32_t mRunningId = INVALID_ALARM_ID;
    ConditionVariable mDone;
};

// The process-wide manager. initAlarm creates it and starts its thread; a
// second call is a fatal assertion. On failure to start the thread the
// manager is destroyed and the result is false. termAlarm stops it; the
// object stays allocated until the process ends.
bool initAlarm();
void termAlarm();
// These work on the manager of a successful initAlarm.
void setAlarm(unsigned ms, const std::function<void()>& callback);
uint32_t setPeriodicAlarm(unsigned ms, const std::function<void()>& callback);
bool cancelPeriodicAlarm(uint32_t id);

} // namespace kz
