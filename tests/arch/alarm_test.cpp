/*
 * Tests the alarm code at three levels. AlarmSchedule is driven directly with a hand-moved
 * microsecond clock through the Driver helper, which checks wait rounding, catch-up after late
 * callbacks, ids, cancellation, zero and maximal periods. AlarmManager is then run with its real
 * thread to check ordering, lateness, cancel-while-running, callbacks that call back into the
 * manager, and stop. The process-wide init/term functions can only be set up once per process, so
 * their tests run in child processes and look for the abort message.
 */
#include "arch/Alarm.h"
#include "arch/Time.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::AlarmManager;
using kz::AlarmSchedule;
using kz::INVALID_ALARM_ID;
using Step = AlarmSchedule::Step;

// Multiply a millisecond count by this to get the schedule's microsecond time, e.g. 100 * kMs is
// the 100 ms deadline.
constexpr uint64_t kMs = 1000; // microseconds

// Runs the schedule like the alarm thread would, with a clock that only
// moves when told: every due callback at `now` runs, then the wait (if any)
// is returned.
struct Driver {
    // Fresh schedule per Driver; each test feeds it explicit `now` values, so no real time passes.
    AlarmSchedule schedule;
    // Names appended by note() callbacks in the order they ran, for order checks.
    std::vector<std::string> fired;

    // The returned callback captures `this`, so the Driver must stay in place while the schedule
    // holds it.
    std::function<void()> note(const std::string& name) {
        return [this, name] { fired.push_back(name); };
    }

    // Runs everything due at nowUs; returns the wait that follows (-1 idle).
    int runDue(uint64_t nowUs) {
        // kDrop steps (cancelled records reaching their deadline) match none of the branches, so
        // the loop just asks again.
        for (;;) {
            Step step = schedule.next(nowUs);
            if (step.kind == Step::kIdle) return -1;
            if (step.kind == Step::kWait) return step.waitMs;
            if (step.kind == Step::kRun) step.record->callback();
        }
    }
};

// The wait must be rounded up to whole milliseconds: 10 ms set at 0 with now 9001 µs leaves 999
// µs, reported as 1 ms, not 0.
TEST(AlarmScheduleTest, WaitIsRoundedUpSoNothingFiresEarly) {
    struct Case {
        unsigned ms;
        uint64_t nowUs;
        int expectWaitMs; // 0 means due
    };
    const Case cases[] = {
        {1, 0, 1},          {1, 1, 1},          {1, 999, 1},  {1, 1000, 0},
        {10, 0, 10},        {10, 9001, 1},      {10, 10000, 0}, {10, 50000, 0},
        {100, 1, 100},      {100, 99999, 1},
    };
    for (const Case& c : cases) {
        AlarmSchedule schedule;
        // Base time 0, so the deadline is c.ms * kMs.
        schedule.addOneShot(c.ms, [] {}, 0);
        Step step = schedule.next(c.nowUs);
        if (c.expectWaitMs == 0) {
            EXPECT_EQ(step.kind, Step::kRun) << c.ms << " ms at " << c.nowUs;
        } else {
            ASSERT_EQ(step.kind, Step::kWait) << c.ms << " ms at " << c.nowUs;
            EXPECT_EQ(step.waitMs, c.expectWaitMs) << c.ms << " ms at " << c.nowUs;
            // Waking after exactly that wait is never before the deadline.
            EXPECT_GE(c.nowUs + static_cast<uint64_t>(step.waitMs) * kMs, step.deadlineUs);
        }
    }
}

// Deadlines of a periodic alarm stay on multiples of its period from the base, however late a
// firing is handled.
TEST(AlarmScheduleTest, LateCallbackCatchesUpOnMissedDeadlinesWithoutShiftingLaterOnes) {
    Driver d;
    d.schedule.addPeriodic(100, d.note("p"), 0);

    EXPECT_EQ(d.runDue(0), 100);
    // First firing at 100; its callback runs until 350.
    Step first = d.schedule.next(100 * kMs);
    ASSERT_EQ(first.kind, Step::kRun);
    // Handing out the run step already moves the record to its next deadline, before the callback
    // would run.
    EXPECT_EQ(first.deadlineUs, 100 * kMs);
    EXPECT_EQ(d.schedule.earliestDeadline(), 200 * kMs);

    // At 350 the deadlines 200 and 300 are due back to back, then 400 waits.
    std::vector<uint64_t> deadlines;
    // With now stuck at 350 ms, each kRun advances one period until the next deadline (400) lies
    // in the future.
    for (;;) {
        Step step = d.schedule.next(350 * kMs);
        if (step.kind != Step::kRun) {
            ASSERT_EQ(step.kind, Step::kWait);
            // 400 ms minus 350 ms leaves 50 ms.
            EXPECT_EQ(step.waitMs, 50);
            break;
        }
        deadlines.push_back(step.deadlineUs);
    }
    EXPECT_EQ(deadlines, (std::vector<uint64_t>{200 * kMs, 300 * kMs}));

    Step at400 = d.schedule.next(400 * kMs);
    EXPECT_EQ(at400.kind, Step::kRun);
    EXPECT_EQ(at400.deadlineUs, 400 * kMs);
    EXPECT_EQ(d.schedule.earliestDeadline(), 500 * kMs);
    // The single periodic record is rescheduled, never duplicated, through the catch-up.
    EXPECT_EQ(d.schedule.scheduledCount(), 1u);
}

// Equal deadlines keep insertion order: with base 7 and period 50 both are due at 57, 107, 157 and
// 207 ms, "a" first each time.
TEST(AlarmScheduleTest, TwoAlarmsSetTogetherBothFireEveryPeriodInOrderSet) {
    Driver d;
    d.schedule.addPeriodic(50, d.note("a"), 7);
    d.schedule.addPeriodic(50, d.note("b"), 7);
    for (uint64_t t = 57; t <= 207; t += 50) d.runDue(t * kMs);
    EXPECT_EQ(d.fired, (std::vector<std::string>{"a", "b", "a", "b", "a", "b", "a", "b"}));
}

// One-shots take no id, so the periodic ids stay 0, 1, 2 around one.
TEST(AlarmScheduleTest, IdsCountFromZeroForPeriodicAlarmsOnly) {
    AlarmSchedule schedule;
    EXPECT_EQ(schedule.addPeriodic(10, [] {}, 0), 0u);
    schedule.addOneShot(10, [] {}, 0);
    EXPECT_EQ(schedule.addPeriodic(10, [] {}, 0), 1u);
    EXPECT_EQ(schedule.addPeriodic(10, [] {}, 0), 2u);
}

TEST(AlarmScheduleTest, CancelledAlarmIsDroppedUncalledAtItsDeadlineAndNotRescheduled) {
    Driver d;
    uint32_t id = d.schedule.addPeriodic(10, d.note("p"), 0);
    d.runDue(10 * kMs);
    ASSERT_EQ(d.fired.size(), 1u);

    // Cancel only marks the id dead; the record keeps its place in the schedule.
    EXPECT_TRUE(d.schedule.cancel(id));
    EXPECT_FALSE(d.schedule.isLive(id));
    // The record waits for its deadline, then goes without being called.
    EXPECT_EQ(d.schedule.scheduledCount(), 1u);
    Step step = d.schedule.next(20 * kMs);
    EXPECT_EQ(step.kind, Step::kDrop);
    // The drop step hands the record back so the caller can free it outside the schedule.
    EXPECT_NE(step.owned, nullptr);
    EXPECT_EQ(d.schedule.scheduledCount(), 0u);
    // Nothing remains, so even a far later clock sees an idle schedule.
    EXPECT_EQ(d.runDue(1000 * kMs), -1);
    EXPECT_EQ(d.fired.size(), 1u);
}

TEST(AlarmScheduleTest, CancelRefusesIdsThatAreNotLive) {
    AlarmSchedule schedule;
    uint32_t id = schedule.addPeriodic(10, [] {}, 0);
    // Refused cases: the invalid id, an id never handed out, and one already cancelled.
    EXPECT_FALSE(schedule.cancel(INVALID_ALARM_ID));
    EXPECT_FALSE(schedule.cancel(id + 1)); // never issued
    EXPECT_TRUE(schedule.cancel(id));
    EXPECT_FALSE(schedule.cancel(id)); // twice
}

// One-shot records carry INVALID_ALARM_ID and are returned through `owned` on their only run.
TEST(AlarmScheduleTest, OneShotRunsOnceAndIsHandedBackForFreeing) {
    Driver d;
    d.schedule.addOneShot(5, d.note("once"), 0);
    Step step = d.schedule.next(5 * kMs);
    ASSERT_EQ(step.kind, Step::kRun);
    EXPECT_EQ(step.owned.get(), step.record);
    EXPECT_EQ(step.record->id, INVALID_ALARM_ID);
    EXPECT_EQ(d.schedule.next(1000 * kMs).kind, Step::kIdle);
}

// A zero period is stretched to 1 ms, so it cannot keep the schedule permanently due.
TEST(AlarmScheduleTest, ZeroPeriodRunsEveryMillisecondAndLetsOtherAlarmsFire) {
    Driver d;
    d.schedule.addPeriodic(0, d.note("zero"), 0);
    d.schedule.addPeriodic(50, d.note("fifty"), 0);
    EXPECT_EQ(AlarmSchedule::periodUs(0), 1 * kMs);

    // Advance the clock as the thread would: to each wait's end.
    uint64_t now = 0;
    size_t fiftyAt = 0;
    // The guard bounds the loop at 1000 steps if the 50 ms alarm were starved.
    for (int guard = 0; guard < 1000 && fiftyAt == 0; ++guard) {
        int wait = d.runDue(now);
        // A zero wait would mean the clock never advances and the loop spins.
        ASSERT_GT(wait, 0);
        for (size_t i = 0; i < d.fired.size(); ++i)
            if (d.fired[i] == "fifty") fiftyAt = i + 1;
        now += static_cast<uint64_t>(wait) * kMs;
    }
    ASSERT_NE(fiftyAt, 0u) << "the 50 ms alarm never ran";
    // 1 ms steps: 50 firings of the zero alarm come before (or with) the 50 ms one.
    EXPECT_EQ(std::count(d.fired.begin(), d.fired.end(), "zero"), 50);
}

// UINT_MAX ms is about 4.29e12 µs, which fits in uint64_t, and the wait in ms (about UINT_MAX)
// exceeds INT_MAX, so it is clamped to INT_MAX rather than wrapping negative.
TEST(AlarmScheduleTest, LongestPeriodNeitherOverflowsNorWaitsNegative) {
    AlarmSchedule schedule;
    EXPECT_EQ(AlarmSchedule::periodUs(UINT_MAX), uint64_t{UINT_MAX} * 1000u);
    schedule.addPeriodic(UINT_MAX, [] {}, 5);
    schedule.addOneShot(UINT_MAX, [] {}, 5);
    EXPECT_EQ(schedule.earliestDeadline(), 5 + uint64_t{UINT_MAX} * 1000u);
    Step step = schedule.next(5);
    ASSERT_EQ(step.kind, Step::kWait);
    EXPECT_EQ(step.waitMs, INT_MAX);
}

// ---- The manager with its real thread ----

// Blocks callers until opened.
class Gate {
public:
    // Opening is permanent; every current and later pass() returns at once.
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCond.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate covers an open() that came before pass() and spurious wakeups.
        mCond.wait(lock, [this] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = false;
};

using tw::test::threadNames;

TEST(AlarmManagerTest, StartsOneAlarmsThreadOnce) {
    AlarmManager manager;
    EXPECT_FALSE(manager.isRunning());
    ASSERT_TRUE(manager.start());
    // A second start on a running manager is refused.
    EXPECT_FALSE(manager.start());
    // The new thread names itself as it starts.
    EXPECT_TRUE(tw::test::waitFor([] {
        auto names = threadNames();
        return std::count(names.begin(), names.end(), "alarms") == 1;
    }));
    manager.stop();
    EXPECT_FALSE(manager.isRunning());
    // Stopping an already stopped manager does nothing.
    manager.stop(); // nothing to do
}

TEST(AlarmManagerTest, OneShotsFireInDeadlineOrderAndNeverEarly) {
    AlarmManager manager;
    ASSERT_TRUE(manager.start());
    std::mutex mutex;
    std::vector<unsigned> order;
    std::vector<uint64_t> elapsedUs;
    // Taken before any alarm is set, so each alarm's real deadline is at or after start + ms,
    // making the elapsed check a lower bound.
    const uint64_t start = kz::getTimeMicroseconds();
    // Set out of order, including a zero delay, to show firing follows deadlines, not insertion.
    for (unsigned ms : {30u, 10u, 20u, 0u}) {
        manager.setAlarm(ms, [&, ms] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(ms);
            elapsedUs.push_back(kz::getTimeMicroseconds() - start);
        });
    }
    ASSERT_TRUE(tw::test::waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 4;
    }));
    // Stopping first means the callbacks no longer write to order and elapsedUs while they are
    // read.
    manager.stop();
    EXPECT_EQ(order, (std::vector<unsigned>{0, 10, 20, 30}));
    for (size_t i = 0; i < order.size(); ++i) EXPECT_GE(elapsedUs[i], order[i] * kMs);
}

TEST(AlarmManagerTest, PeriodicFiringsAreNeverEarlyAgainstTheirDeadlines) {
    AlarmManager manager;
    ASSERT_TRUE(manager.start());
    std::atomic<int> count{0};
    std::atomic<bool> early{false};
    const uint64_t start = kz::getTimeMicroseconds();
    // The n-th call is due n * 3 ms after a base no earlier than start, so any call sooner than
    // that is early.
    uint32_t id = manager.setPeriodicAlarm(3, [&] {
        int n = ++count;
        if (kz::getTimeMicroseconds() - start < static_cast<uint64_t>(n) * 3 * kMs) early = true;
    });
    // A fresh manager hands out ids from 0, like the schedule.
    EXPECT_EQ(id, 0u);
    ASSERT_TRUE(tw::test::waitFor([&] { return count.load() >= 10; }));
    EXPECT_TRUE(manager.cancelPeriodicAlarm(id));
    EXPECT_FALSE(early.load());
}

TEST(AlarmManagerTest, CancelWaitsForTheRunningCallbackSoTheOwnerMayFreeItsObject) {
    AlarmManager manager;
    ASSERT_TRUE(manager.start());

    struct Owned {
        std::vector<int> touched;
        std::atomic<bool> finished{false};
    };
    // Heap object freed right after cancel returns, to show the callback is no longer using it.
    auto* owned = new Owned;
    std::atomic<bool> entered{false};
    std::atomic<bool> cancelling{false};
    std::atomic<int> calls{0};
    uint32_t id = manager.setPeriodicAlarm(1, [&, owned] {
        ++calls;
        // The callback holds here until the main thread is about to cancel, so the cancel surely
        // overlaps a running callback.
        entered = true;
        while (!cancelling.load()) std::this_thread::yield();
        // Keep using the object after the owner started cancelling.
        for (int i = 0; i < 20000; ++i) {
            owned->touched.push_back(i);
            if (i % 1000 == 0) std::this_thread::yield();
        }
        owned->finished = true;
    });
    ASSERT_TRUE(tw::test::waitFor([&] { return entered.load(); }));
    cancelling = true;
    // Must block until the running callback returns, or `finished` below could still be false.
    ASSERT_TRUE(manager.cancelPeriodicAlarm(id));
    EXPECT_TRUE(owned->finished.load());
    delete owned; // a callback still running would touch freed memory
    const int callsAtCancel = calls.load();

    // Never again: a later one-shot runs on the same thread after its deadline.
    std::atomic<bool> later{false};
    manager.setAlarm(20, [&] { later = true; });
    ASSERT_TRUE(tw::test::waitFor([&] { return later.load(); }));
    // The 20 ms one-shot runs on the alarm thread after any earlier due periodic firing, so an
    // unchanged count shows none came after the cancel.
    EXPECT_EQ(calls.load(), callsAtCancel);
    EXPECT_FALSE(manager.cancelPeriodicAlarm(id));
    EXPECT_FALSE(manager.cancelPeriodicAlarm(INVALID_ALARM_ID));
}

TEST(AlarmManagerTest, CallbackCancellingItsOwnAlarmGetsTrueAtOnceAndStops) {
    AlarmManager manager;
    ASSERT_TRUE(manager.start());
    std::atomic<uint32_t> id{INVALID_ALARM_ID};
    std::atomic<int> calls{0};
    std::atomic<int> cancelResult{-1};
    Gate armed;
    // The callback may run before setPeriodicAlarm's return value is stored in `id`; the gate
    // holds it until then.
    id = manager.setPeriodicAlarm(1, [&] {
        armed.pass();
        // Cancelling from inside its own callback must return true without waiting for itself,
        // which would deadlock on the alarm thread.
        if (++calls == 1) cancelResult = manager.cancelPeriodicAlarm(id.load()) ? 1 : 0;
    });
    armed.open();
    std::atomic<bool> later{false};
    ASSERT_TRUE(tw::test::waitFor([&] { return cancelResult.load() != -1; }));
    manager.setAlarm(20, [&] { later = true; });
    ASSERT_TRUE(tw::test::waitFor([&] { return later.load(); }));
    EXPECT_EQ(cancelResult.load(), 1);
    // The self-cancel takes effect at once: no second firing even with a 1 ms period.
    EXPECT_EQ(calls.load(), 1);
}

TEST(AlarmManagerTest, ZeroPeriodAlarmDoesNotStarveAFiftyMillisecondOne) {
    AlarmManager manager;
    ASSERT_TRUE(manager.start());
    std::atomic<int> zeroCalls{0};
    std::atomic<bool> fifty{false};
    // Same starvation check as the schedule test, with real time.
    uint32_t zero = manager.setPeriodicAlarm(0, [&] { ++zeroCalls; });
    uint32_t other = manager.setPeriodicAlarm(50, [&] { fifty = true; });
    ASSERT_TRUE(tw::test::waitFor([&] { return fifty.load(); }));
    EXPECT_GT(zeroCalls.load(), 0);
    EXPECT_TRUE(manager.cancelPeriodicAlarm(zero));
    EXPECT_TRUE(manager.cancelPeriodicAlarm(other));
}

TEST(AlarmManagerTest, StopFreesPendingAlarmsWithoutCallingThem) {
    // Each alarm callback holds a copy, so use_count shows how many records are still alive.
    auto token = std::make_shared<int>(0);
    std::atomic<int> calls{0};
    {
        AlarmManager manager;
        ASSERT_TRUE(manager.start());
        manager.setAlarm(60000, [token, &calls] { ++calls; });
        manager.setPeriodicAlarm(60000, [token, &calls] { ++calls; });
        uint32_t cancelled = manager.setPeriodicAlarm(60000, [token, &calls] { ++calls; });
        EXPECT_TRUE(manager.cancelPeriodicAlarm(cancelled));
        // One held here plus three callbacks: the cancelled record is still kept until its
        // deadline.
        EXPECT_EQ(token.use_count(), 4);
        manager.stop();
        // Stop freed all three records, the cancelled one included, and none was called.
        EXPECT_EQ(token.use_count(), 1);
        EXPECT_FALSE(manager.isRunning());
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(AlarmManagerTest, StopDuringACallbackEndsTheThreadWhenItReturns) {
    AlarmManager manager;
    ASSERT_TRUE(manager.start());
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    std::atomic<int> calls{0};
    Gate gate;
    // A one-shot, so that a stop flag set just after the gate opens cannot
    // let a second firing in; the pending alarm must be dropped.
    manager.setPeriodicAlarm(60000, [&] { ++calls; });
    manager.setAlarm(1, [&] {
        ++calls;
        entered = true;
        gate.pass();
        returned = true;
    });
    ASSERT_TRUE(tw::test::waitFor([&] { return entered.load(); }));
    // Stop runs on another thread because the callback is still blocked in the gate and stop must
    // wait for it to return.
    std::thread stopper([&] { manager.stop(); });
    gate.open();
    stopper.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(manager.isRunning());
}

TEST(AlarmManagerTest, CallbacksMaySetAndCancelOtherAlarms) {
    AlarmManager manager;
    ASSERT_TRUE(manager.start());
    std::atomic<bool> chained{false};
    std::atomic<uint32_t> victim{INVALID_ALARM_ID};
    std::atomic<int> victimCalls{0};
    std::atomic<int> cancelled{-1};
    victim = manager.setPeriodicAlarm(60000, [&] { ++victimCalls; });
    // Calls into the manager from the alarm thread: cancelling another alarm and setting a new one
    // must not deadlock.
    manager.setAlarm(1, [&] {
        cancelled = manager.cancelPeriodicAlarm(victim.load()) ? 1 : 0;
        manager.setAlarm(1, [&] { chained = true; });
    });
    ASSERT_TRUE(tw::test::waitFor([&] { return chained.load(); }));
    EXPECT_EQ(cancelled.load(), 1);
    EXPECT_EQ(victimCalls.load(), 0);
}

// The process-wide manager can be created only once per process, so these
// run in children.
TEST(AlarmProcessTest, ProcessManagerHandsOutIdsFromZeroAndRefusesASecondInit) {
    // Return codes 10 to 14 identify the failing step; 15 means the second init did not abort.
    auto result = tw::test::runInChild([] {
        if (!kz::initAlarm()) return 10;
        std::atomic<int> calls{0};
        uint32_t first = kz::setPeriodicAlarm(1, [&] { ++calls; });
        uint32_t second = kz::setPeriodicAlarm(60000, [] {});
        if (first != 0 || second != 1) return 11;
        if (!tw::test::waitFor([&] { return calls.load() >= 2; })) return 12;
        // Cancelling the same id twice: first true, then false.
        if (!kz::cancelPeriodicAlarm(first) || kz::cancelPeriodicAlarm(first)) return 13;
        std::atomic<bool> once{false};
        kz::setAlarm(1, [&] { once = true; });
        if (!tw::test::waitFor([&] { return once.load(); })) return 14;
        kz::termAlarm();
        kz::initAlarm(); // fatal
        return 15;
    });
    EXPECT_TRUE(result.signalled()) << result.output;
    EXPECT_EQ(result.signal(), SIGABRT) << result.output;
    // The text is the failing check's condition as printed by the abort.
    EXPECT_NE(result.output.find("nullptr == sAlarmManager"), std::string::npos) << result.output;
}

TEST(AlarmProcessTest, TermWithoutInitIsFatal) {
    // Terminating without init must abort rather than return 0.
    auto result = tw::test::runInChild([] {
        kz::termAlarm();
        return 0;
    });
    EXPECT_TRUE(result.signalled()) << result.output;
    EXPECT_NE(result.output.find("nullptr != sAlarmManager"), std::string::npos) << result.output;
}

} // namespace
