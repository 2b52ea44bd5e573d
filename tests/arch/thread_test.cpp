/*
 * Tests kz::Thread through run, join, detach, exit values, moves and system-visible names, then
 * kz::Mutex, ConditionVariable, CountdownLatch and Event. Threads coordinate with the test through
 * atomics, and waitFor polls until a condition holds. Thread names are read back from /proc, and
 * inheritance of the event's descriptor is checked through an executed shell.
 */
#include "arch/Event.h"
#include "arch/Mutex.h"
#include "arch/Thread.h"
#include "arch/Time.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tw::test::waitFor;

// Reads the kernel's name for one thread of this process. It gives an empty string if the task
// entry cannot be read.
std::string threadComm(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Starts a thread that reports its own name, then waits until released so
// the name can be read from /proc while it runs.
std::string nameSeenBy(const std::string& requested) {
    // The thread publishes its kernel thread id and then spins until released, so its /proc entry
    // exists while the name is read. Releasing before the read could let the entry vanish.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> release{false};
    kz::Thread thread;
    EXPECT_TRUE(thread.run(
        [&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            while (!release) kz::threadSleepMs(1);
            return 0;
        },
        requested));
    EXPECT_TRUE(waitFor([&] { return tid.load() != 0; }));
    std::string name = threadComm(tid);
    release = true;
    EXPECT_TRUE(thread.join());
    return name;
}

// exitThread(7) ends the thread with 7 without returning. result is preset to 12345 to show that
// join writes it. After join the thread is no longer valid.
TEST(Thread, ExitValuesReachJoin) {
    struct Case {
        std::function<int()> fn;
        int expected;
    };
    const Case cases[] = {
        {[] { return -5; }, -5},
        {[] { return 0; }, 0},
        {[]() -> int { kz::exitThread(7); }, 7},
    };
    for (const auto& c : cases) {
        kz::Thread thread;
        ASSERT_TRUE(thread.run(c.fn, "exitval"));
        EXPECT_TRUE(thread.isValid());
        int result = 12345;
        EXPECT_TRUE(thread.join(&result));
        EXPECT_EQ(c.expected, result);
        EXPECT_FALSE(thread.isValid());
    }
}

// Join is refused for a thread never run, for a second join and for a detached thread.
TEST(Thread, JoinRefusals) {
    kz::Thread never;
    EXPECT_FALSE(never.join());

    kz::Thread twice;
    ASSERT_TRUE(twice.run([] { return 1; }, "twice"));
    EXPECT_TRUE(twice.join());
    EXPECT_FALSE(twice.join());

    std::atomic<bool> done{false};
    kz::Thread detached;
    ASSERT_TRUE(detached.run(
        [&] {
            done = true;
            return 0;
        },
        "detached", kz::Thread::kDetached));
    EXPECT_TRUE(detached.isDetached());
    EXPECT_FALSE(detached.join());
    EXPECT_TRUE(detached.isValid()) << "a detached thread stays valid until destroyed";
    // Waiting keeps the detached thread from writing `done` after this stack frame is gone.
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
}

TEST(Thread, RunRefusesEmptyFunctionAndRunningThread) {
    kz::Thread thread;
    // An empty function is refused and leaves the thread invalid.
    EXPECT_FALSE(thread.run(std::function<int()>(), "empty"));
    EXPECT_FALSE(thread.isValid());

    std::atomic<bool> release{false};
    std::atomic<int> starts{0};
    auto fn = [&] {
        ++starts;
        while (!release) kz::threadSleepMs(1);
        return 0;
    };
    ASSERT_TRUE(thread.run(fn, "busy"));
    // A second run while the first is still going returns false without starting fn, so starts
    // stays 1.
    EXPECT_FALSE(thread.run(fn, "busy2"));
    release = true;
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(1, starts.load());
}

TEST(Thread, NamesAreVisibleToTheSystem) {
    // A new thread starts with its creator's name, so the refused cases must show this thread's
    // current name.
    std::string inherited = threadComm(static_cast<pid_t>(syscall(SYS_gettid)));
    EXPECT_EQ("recv writer", nameSeenBy("recv writer"));
    EXPECT_EQ("fifteen_chars__", nameSeenBy("fifteen_chars__"));
    // Linux refuses names of 16 or more bytes; the thread keeps the
    // inherited name, as it does with an empty one.
    EXPECT_EQ(inherited, nameSeenBy("sixteen_chars___"));
    EXPECT_EQ(inherited, nameSeenBy(""));
}

// The moved-from thread is invalid, and the exit value 3 is joined through the new owner.
TEST(Thread, MoveTransfersOwnership) {
    kz::Thread a;
    ASSERT_TRUE(a.run([] { return 3; }, "moved"));
    kz::Thread b(std::move(a));
    EXPECT_FALSE(a.isValid());
    int result = 0;
    EXPECT_TRUE(b.join(&result));
    EXPECT_EQ(3, result);
}

// While this thread holds the lock, try_lock from another thread must fail instead of waiting.
TEST(Mutex, TryLockNeverBlocks) {
    kz::Mutex mutex;
    EXPECT_TRUE(mutex.try_lock(kz::Mutex::kExclusive));
    std::atomic<int> other{-1};
    kz::Thread thread;
    ASSERT_TRUE(thread.run(
        [&] {
            other = mutex.try_lock(kz::Mutex::kExclusive) ? 1 : 0;
            return 0;
        },
        "trylock"));
    thread.join();
    EXPECT_EQ(0, other.load());
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// Four threads of 20000 locked increments must total exactly 80000. lock_guard works because
// kz::Mutex has lock and unlock.
TEST(Mutex, SerialisesIncrements) {
    kz::Mutex mutex;
    long counter = 0;
    kz::Thread threads[4];
    for (auto& thread : threads) {
        ASSERT_TRUE(thread.run(
            [&] {
                for (int i = 0; i < 20000; ++i) {
                    std::lock_guard<kz::Mutex> lock(mutex);
                    ++counter;
                }
                return 0;
            },
            "inc"));
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(80000, counter);
}

// A zero wait returns true at once, with the mutex held again on return.
TEST(ConditionVariable, ZeroWaitReturnsAtOnceHoldingTheMutex) {
    kz::Mutex mutex;
    kz::ConditionVariable cv;
    mutex.lock();
    EXPECT_TRUE(cv.wait(mutex, 0));
    // Still held: another thread cannot take it.
    std::atomic<int> other{-1};
    kz::Thread thread;
    thread.run(
        [&] {
            other = mutex.try_lock() ? 1 : 0;
            return 0;
        },
        "probe");
    thread.join();
    EXPECT_EQ(0, other.load());
    mutex.unlock();
}

// A timed-out wait still returns true. 1500 ms must take at least 1,400,000 microseconds.
TEST(ConditionVariable, TimeoutCountsAsWakeUpAndIsNotEarly) {
    kz::Mutex mutex;
    kz::ConditionVariable cv;
    std::lock_guard<kz::Mutex> lock(mutex);
    uint64_t start = kz::getTimeMicroseconds();
    EXPECT_TRUE(cv.wait(mutex, 1500));
    // Only a lower bound: a wait may end early without notification in
    // theory, but a time-out must not be cut short by the deadline maths.
    EXPECT_GE(kz::getTimeMicroseconds() - start, 1400000u);
}

// ready is set under the mutex and checked in a loop, so a notify sent before the waiter sleeps,
// or a wake-up without notification, cannot lose the change.
TEST(ConditionVariable, NotifyWakesWaiter) {
    kz::Mutex mutex;
    kz::ConditionVariable cv;
    bool ready = false;
    kz::Thread waiter;
    std::atomic<bool> woke{false};
    ASSERT_TRUE(waiter.run(
        [&] {
            std::lock_guard<kz::Mutex> lock(mutex);
            while (!ready) cv.wait(mutex, -1);
            woke = true;
            return 0;
        },
        "waiter"));
    {
        std::lock_guard<kz::Mutex> lock(mutex);
        ready = true;
        cv.notifyAll();
    }
    waiter.join();
    EXPECT_TRUE(woke.load());
}

// countDown stops at zero, and wait(0) returns the remaining count at once: 3 minus 10 gives 0,
// not a wrap-around.
TEST(CountdownLatch, CountDownTable) {
    struct Case {
        unsigned initial;
        unsigned n;
        unsigned expected;
    };
    const Case cases[] = {
        {3, 0, 3}, {3, 1, 2}, {3, 3, 0}, {3, 10, 0}, {0, 1, 0}, {0, 0, 0},
    };
    for (const auto& c : cases) {
        kz::CountdownLatch latch(c.initial);
        latch.countDown(c.n);
        EXPECT_EQ(c.expected, latch.wait(0)) << c.initial << " - " << c.n;
    }
}

TEST(CountdownLatch, ReleasesWaitersAtZero) {
    kz::CountdownLatch latch(3);
    std::atomic<int> released{0};
    kz::Thread waiters[3];
    for (auto& waiter : waiters) {
        ASSERT_TRUE(waiter.run(
            [&] {
                if (latch.wait(-1) == 0) ++released;
                return 0;
            },
            "latchwait"));
    }
    // 3-1 leaves 2, then a count of 10 stops at zero, releasing all three waiters, each with a
    // wait result of 0.
    latch.countDown(1);
    latch.countDown(10);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(3, released.load());

    kz::CountdownLatch reset(2);
    kz::Thread resetWaiter;
    std::atomic<unsigned> seen{99};
    resetWaiter.run(
        [&] {
            seen = reset.wait(-1);
            return 0;
        },
        "resetwait");
    // clear drops the count to zero, so the waiter returns 0 whether it was already waiting or
    // starts after.
    reset.clear();
    resetWaiter.join();
    EXPECT_EQ(0u, seen.load());
}

// The count never reaches zero, so the bounded wait lasts at least its 200 ms and returns the
// remaining 2.
TEST(CountdownLatch, BoundedWaitReturnsRemainingCount) {
    kz::CountdownLatch latch(2);
    uint64_t start = kz::getTimeMicroseconds();
    EXPECT_EQ(2u, latch.wait(200));
    EXPECT_GE(kz::getTimeMicroseconds() - start, 200000u);
}

// Until construct, signal and clear do nothing and wait fails. Once built, the event stays
// signalled until cleared.
TEST(Event, SignalClearAndWait) {
    kz::Event event;
    EXPECT_FALSE(event.isValid());
    event.signal(); // invalid: nothing happens
    event.clear();
    EXPECT_FALSE(event.wait(0));

    ASSERT_TRUE(event.construct());
    EXPECT_TRUE(event.isValid());
    EXPECT_FALSE(event.wait(0));
    event.signal();
    event.signal();
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(0)) << "wait does not consume the signal";
    event.clear();
    EXPECT_FALSE(event.wait(0)) << "one clear undoes any number of signals";

    // Many signals without a reader never block the signaller.
    for (int i = 0; i < 200000; ++i) event.signal();
    EXPECT_TRUE(event.wait(0));
    event.clear();
    EXPECT_FALSE(event.wait(0));

    event.destroy();
    EXPECT_FALSE(event.isValid());
}

TEST(Event, WakesWaiterFromAnotherThread) {
    kz::Event event;
    ASSERT_TRUE(event.construct());
    kz::Thread signaller;
    signaller.run(
        [&] {
            kz::threadSleepMs(20);
            event.signal();
            return 0;
        },
        "signaller");
    EXPECT_TRUE(event.wait(-1));
    signaller.join();
}

TEST(Event, MoveLeavesSourceInvalid) {
    kz::Event a;
    ASSERT_TRUE(a.construct());
    a.signal();
    kz::Event b(std::move(a));
    EXPECT_FALSE(a.isValid());
    EXPECT_TRUE(b.wait(0));
    kz::Event c;
    ASSERT_TRUE(c.construct());
    c = std::move(b);
    EXPECT_TRUE(c.wait(0));
}

// readlink shows a pipe descriptor as "pipe:[inode]". The child makes its stdout the pipe, and the
// shell it executes lists its own descriptors, so the event's name appearing there would mean it
// survived exec.
TEST(Event, PipeIsNotInheritedByExecutedChild) {
    kz::Event event;
    ASSERT_TRUE(event.construct());
    struct stat status {};
    ASSERT_EQ(0, fstat(event.readHandle(), &status));
    const std::string pipeName = "pipe:[" + std::to_string(status.st_ino) + "]";

    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        // List the executed shell's own descriptors with their targets.
        execl("/bin/sh", "sh", "-c", "for f in /proc/$$/fd/*; do readlink $f; done", (char*)nullptr);
        // Reached only if exec fails.
        _exit(127);
    }
    // The parent closes its write end first, or the read loop would never see end of file.
    close(out[1]);
    std::string listing;
    char buffer[1024];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) listing.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_FALSE(listing.empty()) << "the child should list its own descriptors";
    EXPECT_EQ(std::string::npos, listing.find(pipeName)) << listing;
}

} // namespace

namespace {

TEST(Thread, DestroyingAnUnjoinedThreadReportsDebugAssertion) {
    // The system thread is deliberately left behind, so this runs in a
    // child process that reports what it captured.
    auto result = tw::test::runInChild([] {
        tw::test::DebugCapture capture;
        {
            kz::Thread thread;
            if (!thread.run([] { return 0; }, "unjoined")) return 1;
        }
        for (const auto& entry : capture.entries())
            printf("%d|%s", static_cast<int>(entry.channel), entry.text.c_str());
        return 0;
    });
    ASSERT_TRUE(result.exited());
    EXPECT_EQ(0u, result.output.find("32|ASSERTION FAILED (Thread.cpp, line ")) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("): isDetached() || !isValid(). \n")) << result.output;
}

} // namespace
