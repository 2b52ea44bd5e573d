// The service thread's order of steps: which steps run, how often, and when
// stopService and interrupt take effect. Delays are either long enough never
// to pass during a test (the test drives the thread with interrupt and
// stopService) or measured on a fake clock.
#include "server/runtime/timedservicethread.h"

#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

namespace {

using kz::TimedServiceThread;

constexpr int32_t kHourMs = 3'600'000;
const char* const kName = "tst-service";

// Counts of the steps the service ran.
struct Steps {
    std::atomic<int> inits{0};
    std::atomic<int> updates{0};
    std::atomic<int> terms{0};
};

bool threadRunning(const std::string& name) {
    for (const std::string& n : tw::test::threadNames())
        if (n == name) return true;
    return false;
}

// Whether the thread of that name is blocked (state S, in its condition
// wait): it has finished what it was doing and waits for time to pass.
bool threadBlocked(const std::string& name) {
    namespace fs = boost::filesystem;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::ifstream(entry.path() / "comm") >> comm;
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream((entry.path() / "stat").string()), stat);
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
    }
    return false;
}

TEST(TimedServiceThread, StartRefusalsAndCallsWithoutThread) {
    TimedServiceThread service;
    EXPECT_FALSE(service.stopService()); // nothing started
    service.interrupt();                 // no effect, no crash
    EXPECT_FALSE(service.terminating());
    EXPECT_FALSE(service.startService(kName, 0, nullptr, nullptr, nullptr)); // update is required
    EXPECT_FALSE(threadRunning(kName));

    Steps steps;
    ASSERT_TRUE(service.startService(kName, kHourMs, nullptr, [&] { return ++steps.updates, kHourMs; }, nullptr));
    EXPECT_TRUE(tw::test::waitFor([&] { return threadRunning(kName); }));
    EXPECT_FALSE(service.startService(kName, 0, nullptr, [] { return 0; }, nullptr)); // already runs
    EXPECT_TRUE(service.stopService());
    EXPECT_FALSE(service.stopService()); // joined already
    EXPECT_EQ(steps.updates.load(), 0);
}

TEST(TimedServiceThread, NegativeAnswersEndTheThreadWithoutTerm) {
    struct Case {
        const char* name;
        bool withInit;
        int32_t initAnswer;
        int updatesBeforeEnd; // updates answering 0 before one answers -5
        int expectedUpdates;
    };
    const Case cases[] = {
        {"init answers -1: no update at all", true, -1, 0, 0},
        {"update answers 0 four times, then -5", true, 0, 4, 5},
        {"without init: updates answering 0, then -5", false, 0, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Steps steps;
        std::atomic<bool> ended{false};
        TimedServiceThread service;
        TimedServiceThread::DelayStep init;
        if (c.withInit) init = [&] { return ++steps.inits, c.initAnswer; };
        ASSERT_TRUE(service.startService(
            kName, 1, init,
            [&] {
                const int n = ++steps.updates;
                if (n <= c.updatesBeforeEnd) return 0;
                ended = true;
                return -5;
            },
            [&] { ++steps.terms; }));
        if (c.withInit && c.initAnswer < 0) {
            ASSERT_TRUE(tw::test::waitFor([&] { return !threadRunning(kName); }));
        } else {
            ASSERT_TRUE(tw::test::waitFor([&] { return ended.load(); }));
            ASSERT_TRUE(tw::test::waitFor([&] { return !threadRunning(kName); }));
        }
        // The thread has ended by itself: stopService only joins it.
        EXPECT_TRUE(service.stopService());
        EXPECT_EQ(steps.inits.load(), c.withInit ? 1 : 0);
        EXPECT_EQ(steps.updates.load(), c.expectedUpdates);
        EXPECT_EQ(steps.terms.load(), 0);
    }
}

TEST(TimedServiceThread, StopDuringADelayRunsTermOnceAndJoins) {
    Steps steps;
    {
        TimedServiceThread service;
        ASSERT_TRUE(service.startService(
            kName, 0, [&] { return ++steps.inits, kHourMs; }, [&] { return ++steps.updates, kHourMs; },
            [&] { ++steps.terms; }));
        ASSERT_TRUE(tw::test::waitFor([&] { return steps.inits.load() == 1 && threadBlocked(kName); }));
        EXPECT_TRUE(service.stopService());
        // Joined: the thread is gone and term ran on it, once.
        EXPECT_FALSE(threadRunning(kName));
        EXPECT_EQ(steps.terms.load(), 1);
        EXPECT_EQ(steps.updates.load(), 0);
    } // the destructor's stopService finds nothing to stop
    EXPECT_EQ(steps.terms.load(), 1);
}

TEST(TimedServiceThread, DestructorStopsARunningService) {
    Steps steps;
    {
        TimedServiceThread service;
        ASSERT_TRUE(service.startService(kName, kHourMs, nullptr, [&] { return ++steps.updates, kHourMs; },
                                         [&] { ++steps.terms; }));
        ASSERT_TRUE(tw::test::waitFor([&] { return threadBlocked(kName); }));
    }
    EXPECT_FALSE(threadRunning(kName));
    EXPECT_EQ(steps.terms.load(), 1);
}

// An update that always answers 0 never waits; a stop must still end it.
TEST(TimedServiceThread, StopEndsAServiceThatNeverWaits) {
    Steps steps;
    TimedServiceThread service;
    ASSERT_TRUE(service.startService(kName, 0, nullptr, [&] { return ++steps.updates, 0; }, [&] { ++steps.terms; }));
    ASSERT_TRUE(tw::test::waitFor([&] { return steps.updates.load() > 100; }));
    EXPECT_TRUE(service.stopService());
    EXPECT_EQ(steps.terms.load(), 1);
}

// The next delay counts from the end of the update that an interrupt ran:
// the first update takes ten minutes on the fake clock and answers five, so
// the service must then wait instead of updating again at once.
TEST(TimedServiceThread, InterruptRunsTheUpdateAtOnceAndTheNextDelayCountsFromItsEnd) {
    tw::test::FakeClock clock;
    Steps steps;
    TimedServiceThread service(clock);
    ASSERT_TRUE(service.startService(
        kName, kHourMs, nullptr,
        [&] {
            if (++steps.updates == 1) clock.advanceMs(600'000);
            return 300'000;
        },
        [&] { ++steps.terms; }));
    // Without init the interval given is the first delay.
    ASSERT_TRUE(tw::test::waitFor([&] { return threadBlocked(kName); }));
    EXPECT_EQ(steps.updates.load(), 0);

    service.interrupt();
    ASSERT_TRUE(tw::test::waitFor([&] { return steps.updates.load() >= 1 && threadBlocked(kName); }));
    EXPECT_EQ(steps.updates.load(), 1);

    // Each further interrupt runs exactly one more update.
    for (int expected = 2; expected <= 4; ++expected) {
        service.interrupt();
        ASSERT_TRUE(tw::test::waitFor([&] { return steps.updates.load() >= expected && threadBlocked(kName); }));
        EXPECT_EQ(steps.updates.load(), expected);
    }
    EXPECT_TRUE(service.stopService());
    EXPECT_EQ(steps.terms.load(), 1);
}

// An interrupt that arrives before the thread waits is not lost: the first
// update runs at once although init asked for an hour.
TEST(TimedServiceThread, InterruptBeforeTheWaitIsKept) {
    Steps steps;
    std::atomic<bool> release{false};
    TimedServiceThread service;
    ASSERT_TRUE(service.startService(
        kName, 0,
        [&] {
            tw::test::waitFor([&] { return release.load(); });
            return kHourMs;
        },
        [&] { return ++steps.updates, kHourMs; }, nullptr));
    service.interrupt(); // while init still runs
    release = true;
    ASSERT_TRUE(tw::test::waitFor([&] { return steps.updates.load() == 1; }));
    EXPECT_TRUE(service.stopService());
}

// A long step polls terminating() and gives up early; the stop then joins a
// thread that ended by the step's negative answer, without term.
TEST(TimedServiceThread, LongStepSeesTerminating) {
    Steps steps;
    std::atomic<bool> inInit{false};
    TimedServiceThread service;
    ASSERT_TRUE(service.startService(
        kName, 0,
        [&] {
            inInit = true;
            const bool stopped = tw::test::waitFor([&] { return service.terminating(); }, 60'000);
            return stopped ? -1 : 0;
        },
        [&] { return ++steps.updates, kHourMs; }, [&] { ++steps.terms; }));
    ASSERT_TRUE(tw::test::waitFor([&] { return inInit.load(); }));
    EXPECT_TRUE(service.stopService());
    EXPECT_EQ(steps.updates.load(), 0);
    EXPECT_EQ(steps.terms.load(), 0);
}

} // namespace
