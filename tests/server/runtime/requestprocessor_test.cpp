#include "server/runtime/requestprocessor.h"

#include "arch/LogPrefix.h"
#include "server/users/user.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kz {
namespace {

// Gates that hold worker threads inside a request until the test opens them,
// one at a time, plus a log of what ran, in order.
class Stage {
public:
    // A request that blocks its worker until gate number `gate` is opened.
    // before, when given, runs on the worker first.
    Request gateRequest(int gate, std::function<void()> before = {}) {
        return Request(
            [this, gate, before] {
                if (before) before();
                std::unique_lock<std::mutex> lock(mMutex);
                ++mWaiting;
                mChanged.notify_all();
                mChanged.wait(lock, [&] { return mOpened.count(gate) != 0; });
                --mWaiting;
                return RequestHandlerResult::succeed();
            },
            RequestData<void>::create());
    }
    Request record(const std::string& name) {
        auto data = RequestData<void>::create();
        mData.push_back(data);
        return Request(
            [this, name] {
                std::lock_guard<std::mutex> lock(mMutex);
                mRan.push_back(name);
                mChanged.notify_all();
                return RequestHandlerResult::succeed();
            },
            data);
    }
    // Waits until n workers sit at gates.
    bool waitForWaiting(int n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mWaiting == n; });
    }
    bool waitForRan(size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mRan.size() >= n; });
    }
    void open(int gate) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpened.insert(gate);
        mChanged.notify_all();
    }
    std::vector<std::string> ran() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRan;
    }
    // Requests made by record() that never left the init state.
    size_t unrun() const {
        size_t n = 0;
        for (const auto& d : mData) n += d->getState() == RequestDataBase::State_Init;
        return n;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mWaiting = 0;
    std::set<int> mOpened;
    std::vector<std::string> mRan;
    std::vector<boost::intrusive_ptr<RequestDataBase>> mData;
};

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True once the thread sleeps in the kernel (state S). A thread that calls
// stop() sleeps only in its join once the workers are held at gates.
bool isSleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Runs processor.stop() on its own thread and returns once that thread is
// blocked waiting for the workers: the terminate requests are queued then.
class Stopper {
public:
    explicit Stopper(RequestProcessor& processor) {
        mThread.run(
            [this, &processor] {
                mTid.store(currentTid());
                processor.stop();
                return 0;
            },
            "stopper");
    }
    bool waitUntilStopping() {
        return tw::test::waitFor([&] { return mTid.load() != 0 && isSleeping(mTid.load()); });
    }
    void join() { mThread.join(); }

private:
    std::atomic<pid_t> mTid{0};
    Thread mThread;
};

std::vector<std::string> threadsNamed(const std::string& name) {
    std::vector<std::string> found;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) found.push_back(entry.path().filename().string());
    }
    return found;
}

TEST(RequestProcessor, OneThreadPoolRunsInQueueOrderAndFrontPushesFirst) {
    RequestProcessor processor(RequestProcessor::kNoDowngrade);
    ASSERT_TRUE(processor.start(1, "serializer"));
    Stage stage;

    ASSERT_TRUE(processor.pushRequest(stage.record("A")));
    ASSERT_TRUE(processor.pushRequest(stage.record("B")));
    ASSERT_TRUE(processor.pushRequest(stage.record("C")));
    ASSERT_TRUE(stage.waitForRan(3));
    EXPECT_EQ(stage.ran(), (std::vector<std::string>{"A", "B", "C"}));

    ASSERT_TRUE(processor.pushRequest(stage.gateRequest(0)));
    ASSERT_TRUE(stage.waitForWaiting(1));
    ASSERT_TRUE(processor.pushRequest(stage.record("a")));
    ASSERT_TRUE(processor.pushRequest(stage.record("b")));
    ASSERT_TRUE(processor.pushRequest(stage.record("c")));
    ASSERT_TRUE(processor.pushFrontRequest(stage.record("d")));
    stage.open(0);
    ASSERT_TRUE(stage.waitForRan(7));
    EXPECT_EQ(stage.ran(), (std::vector<std::string>{"A", "B", "C", "d", "a", "b", "c"}));
    processor.stop();
}

TEST(RequestProcessor, SeveralThreadsTakeTheNewestRequestFirst) {
    RequestProcessor processor(RequestProcessor::kNoDowngrade);
    ASSERT_TRUE(processor.start(4, "recv proc"));
    Stage stage;
    for (int gate = 0; gate < 4; ++gate) ASSERT_TRUE(processor.pushRequest(stage.gateRequest(gate)));
    ASSERT_TRUE(stage.waitForWaiting(4));

    ASSERT_TRUE(processor.pushRequest(stage.record("A")));
    ASSERT_TRUE(processor.pushRequest(stage.record("B")));
    ASSERT_TRUE(processor.pushRequest(stage.record("C")));
    // One worker free: it alone drains the queue, newest first.
    stage.open(0);
    ASSERT_TRUE(stage.waitForRan(3));
    EXPECT_EQ(stage.ran(), (std::vector<std::string>{"C", "B", "A"}));
    for (int gate = 1; gate < 4; ++gate) stage.open(gate);
    processor.stop();
}

TEST(RequestProcessor, StopDropsWhatAOneThreadPoolHasNotTaken) {
    RequestProcessor processor(RequestProcessor::kNoDowngrade);
    ASSERT_TRUE(processor.start(1, "API requests"));
    Stage stage;
    ASSERT_TRUE(processor.pushRequest(stage.gateRequest(0)));
    ASSERT_TRUE(stage.waitForWaiting(1));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(processor.pushRequest(stage.record(std::to_string(i))));

    Stopper stopper(processor);
    ASSERT_TRUE(stopper.waitUntilStopping());
    stage.open(0);
    stopper.join();
    EXPECT_FALSE(processor.isRunning());
    EXPECT_TRUE(stage.ran().empty());
    EXPECT_EQ(stage.unrun(), 10u);
}

// Once the queue is closed nothing starts that had not started: neither
// what a one-thread pool took in its batch nor what waits in the queue. The
// request that runs finishes; the others are dropped unrun on the worker,
// where their work would have run, and new pushes are refused.
TEST(RequestProcessor, ClosingTheQueueStartsNothingMore) {
    RequestProcessor processor(RequestProcessor::kNoDowngrade);
    ASSERT_TRUE(processor.start(1, "API requests"));
    Stage stage;
    ASSERT_TRUE(processor.pushRequest(stage.gateRequest(0)));
    ASSERT_TRUE(stage.waitForWaiting(1));
    // Taken together once gate 0 opens: the records wait in the batch.
    ASSERT_TRUE(processor.pushRequest(stage.gateRequest(1)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(processor.pushRequest(stage.record("batch" + std::to_string(i))));
    stage.open(0);
    ASSERT_TRUE(stage.waitForWaiting(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(processor.pushRequest(stage.record("queued" + std::to_string(i))));

    // Where the last copy of a dropped request's work goes.
    std::atomic<pid_t> droppedOn{0};
    {
        const auto witness = std::shared_ptr<void>(nullptr, [&droppedOn](void*) { droppedOn.store(currentTid()); });
        ASSERT_TRUE(processor.pushRequest(
            Request([witness] { return RequestHandlerResult::succeed(); }, RequestData<void>::create())));
    }
    processor.closeQueue();
    EXPECT_FALSE(processor.pushRequest(stage.record("late")));
    stage.open(1);
    processor.stop();
    EXPECT_TRUE(stage.ran().empty());
    EXPECT_EQ(stage.unrun(), 7u);
    EXPECT_NE(droppedOn.load(), 0);
    EXPECT_NE(droppedOn.load(), currentTid());

    // Started again, it runs what it is given.
    ASSERT_TRUE(processor.start(1, "API requests"));
    ASSERT_TRUE(processor.pushRequest(stage.record("again")));
    EXPECT_TRUE(stage.waitForRan(1));
    processor.stop();
}

TEST(RequestProcessor, StopLetsSeveralThreadsFinishEverythingQueued) {
    RequestProcessor processor(RequestProcessor::kNoDowngrade);
    ASSERT_TRUE(processor.start(4, "S3 comm"));
    Stage stage;
    for (int gate = 0; gate < 4; ++gate) ASSERT_TRUE(processor.pushRequest(stage.gateRequest(gate)));
    ASSERT_TRUE(stage.waitForWaiting(4));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(processor.pushRequest(stage.record(std::to_string(i))));

    Stopper stopper(processor);
    ASSERT_TRUE(stopper.waitUntilStopping());
    // Pushes are still accepted while stop waits, and run ahead of the
    // terminate requests too.
    ASSERT_TRUE(processor.pushRequest(stage.record("late")));
    for (int gate = 0; gate < 4; ++gate) stage.open(gate);
    stopper.join();
    EXPECT_EQ(stage.ran().size(), 11u);
    EXPECT_EQ(stage.unrun(), 0u);
    EXPECT_FALSE(processor.isRunning());
}

TEST(RequestProcessor, PushesAreRefusedWhenNotStarted) {
    RequestProcessor processor(RequestProcessor::kNoDowngrade);
    Stage stage;
    EXPECT_FALSE(processor.isRunning());
    EXPECT_FALSE(processor.pushRequest(stage.record("before start")));

    ASSERT_TRUE(processor.start(2, "recv RPC"));
    EXPECT_TRUE(processor.isRunning());
    processor.stop();
    EXPECT_FALSE(processor.isRunning());

    auto data = RequestData<void>::create();
    EXPECT_FALSE(processor.pushRequest(data, [] { return RequestHandlerResult::succeed(); }));
    EXPECT_FALSE(processor.pushFrontRequest(stage.record("front")));
    std::list<Request> list;
    list.push_back(stage.record("listed"));
    EXPECT_FALSE(processor.pushRequests(list));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(stage.unrun(), 3u);
    processor.stop(); // a second stop does nothing

    // A stopped processor starts again.
    ASSERT_TRUE(processor.start(1, "recv RPC"));
    ASSERT_TRUE(processor.pushRequests(list));
    EXPECT_TRUE(list.empty());
    ASSERT_TRUE(stage.waitForRan(1));
    EXPECT_EQ(stage.ran(), std::vector<std::string>{"listed"});
}

// Requests pushed together into a pool of idle workers each reach a worker
// of their own at once: each request here waits until all of its batch run
// side by side, which never happens if a push wakes fewer workers than it
// added requests. Batches smaller than the pool, through a latch too.
TEST(RequestProcessor, APushOfSeveralRequestsWakesAWorkerForEach) {
    RequestProcessor processor(RequestProcessor::kNoDowngrade);
    ASSERT_TRUE(processor.start(4, "wakes"));
    for (const size_t count : {size_t{2}, size_t{3}}) {
        for (const bool viaLatch : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (viaLatch ? " via latch" : " in one push"));
            std::mutex mutex;
            std::condition_variable changed;
            size_t inside = 0;
            size_t done = 0;
            auto together = [&] {
                std::unique_lock<std::mutex> lock(mutex);
                ++inside;
                changed.notify_all();
                const bool met =
                    changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= count; });
                ++done;
                changed.notify_all();
                return met ? RequestHandlerResult::succeed() : RequestHandlerResult::fail("alone", OperationFailed);
            };
            std::vector<boost::intrusive_ptr<RequestDataBase>> data;
            std::list<Request> batch;
            for (size_t i = 0; i < count; ++i) {
                data.push_back(RequestData<void>::create());
                batch.emplace_back(together, data.back());
            }
            if (viaLatch) {
                auto latch = processor.newLatch(1);
                for (Request& request : batch) ASSERT_TRUE(processor.pushRequest(std::move(request), latch));
                ASSERT_TRUE(processor.decrementLatch(latch));
            } else {
                ASSERT_TRUE(processor.pushRequests(batch));
            }
            {
                std::unique_lock<std::mutex> lock(mutex);
                ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return done == count; }));
            }
            for (const auto& d : data) {
                ASSERT_TRUE(tw::test::waitFor([&] { return RequestDataBase::isReady(d->getState()); }));
                EXPECT_EQ(RequestDataBase::State_Complete, d->getState()) << d->getError();
            }
        }
    }
    processor.stop();
}

TEST(RequestProcessor, LatchHoldsRequestsUntilItsCountIsReached) {
    RequestProcessor processor(RequestProcessor::kNoDowngrade);
    ASSERT_TRUE(processor.start(1, "S3 comm"));
    Stage stage;

    EXPECT_FALSE(processor.newLatch(0));
    ASSERT_TRUE(processor.pushRequest(stage.record("unlatched"), processor.newLatch(0)));
    ASSERT_TRUE(stage.waitForRan(1));

    auto latch = processor.newLatch(2);
    ASSERT_TRUE(latch);
    ASSERT_TRUE(processor.pushRequest(stage.record("back"), latch));
    ASSERT_TRUE(processor.pushFrontRequest(stage.record("front"), latch));
    EXPECT_TRUE(processor.decrementLatch(latch));
    // A one-thread pool runs in queue order, so had the latch let anything
    // go, it would have run before this marker.
    ASSERT_TRUE(processor.pushRequest(stage.record("marker")));
    ASSERT_TRUE(stage.waitForRan(2));
    EXPECT_EQ(stage.ran(), (std::vector<std::string>{"unlatched", "marker"}));

    EXPECT_TRUE(processor.decrementLatch(latch));
    ASSERT_TRUE(stage.waitForRan(4));
    EXPECT_EQ(stage.ran(), (std::vector<std::string>{"unlatched", "marker", "front", "back"}));
    EXPECT_FALSE(processor.decrementLatch(latch));
    EXPECT_FALSE(processor.decrementLatch(nullptr));

    // Once released the latch passes requests straight on.
    ASSERT_TRUE(processor.pushRequest(stage.record("after"), latch));
    ASSERT_TRUE(stage.waitForRan(5));
    processor.stop();
}

TEST(RequestProcessor, DeletedLatchHandsOverOrDropsItsRequests) {
    RequestProcessor processor(RequestProcessor::kNoDowngrade);
    ASSERT_TRUE(processor.start(1, "S3 comm"));
    Stage stage;

    auto kept = processor.newLatch(3);
    ASSERT_TRUE(processor.pushRequest(stage.record("k1"), kept));
    ASSERT_TRUE(processor.pushRequest(stage.record("k2"), kept));
    std::list<Request> out;
    out.push_back(stage.record("already there"));
    EXPECT_TRUE(processor.deleteLatch(kept, &out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(processor.decrementLatch(kept));

    auto dropped = processor.newLatch(1);
    ASSERT_TRUE(processor.pushRequest(stage.record("d1"), dropped));
    EXPECT_TRUE(processor.deleteLatch(dropped));
    EXPECT_FALSE(processor.deleteLatch(nullptr));
    EXPECT_EQ(stage.unrun(), 4u);

    ASSERT_TRUE(processor.pushRequest(stage.record("later"), dropped));
    ASSERT_TRUE(processor.pushRequests(out));
    ASSERT_TRUE(stage.waitForRan(4));
    EXPECT_EQ(stage.ran(), (std::vector<std::string>{"later", "already there", "k1", "k2"}));
    processor.stop();
    // d1 was destroyed with the latch's list and never ran.
    EXPECT_EQ(stage.unrun(), 1u);
}

TEST(RequestProcessor, WorkersCarryNameIndexPrefixAndIdentityMarker) {
    struct Seen {
        uint64_t index;
        std::string prefix;
        std::string identity;
    };
    for (const auto status : {RequestProcessor::kDowngrade, RequestProcessor::kNoDowngrade}) {
        SCOPED_TRACE(status);
        RequestProcessor processor(status);
        {
            LogPrefix prefix("[conn 7]");
            ASSERT_TRUE(processor.start(3, "recv writer"));
        }

        // Each worker reports, then stays at its gate, so three reports
        // come from three different workers.
        Stage stage;
        std::mutex seenMutex;
        std::vector<Seen> seen;
        for (int gate = 0; gate < 3; ++gate) {
            ASSERT_TRUE(processor.pushRequest(stage.gateRequest(gate, [&] {
                std::lock_guard<std::mutex> lock(seenMutex);
                seen.push_back({RequestProcessor::getThreadIndex(), logGetPrefix(), User::downgradedThreadUser()});
            })));
        }
        ASSERT_TRUE(stage.waitForWaiting(3));
        // Each worker names itself before it takes its first request.
        EXPECT_EQ(threadsNamed("recv writer").size(), 3u);
        for (int gate = 0; gate < 3; ++gate) stage.open(gate);
        processor.stop();
        // The kernel drops a joined thread's task entry a moment after the
        // join returns.
        EXPECT_TRUE(tw::test::waitFor([] { return threadsNamed("recv writer").empty(); }));

        ASSERT_EQ(seen.size(), 3u);
        std::set<uint64_t> indexes;
        for (const Seen& s : seen) {
            indexes.insert(s.index);
            EXPECT_EQ(s.prefix, "[conn 7]");
            EXPECT_EQ(s.identity, status == RequestProcessor::kDowngrade ? std::string() : std::string(1, '\xFF'));
        }
        EXPECT_EQ(indexes, (std::set<uint64_t>{0, 1, 2}));
    }
    EXPECT_EQ(RequestProcessor::getThreadIndex(), ~uint64_t{0});
    EXPECT_EQ(User::downgradedThreadUser(), std::string(1, '\xFF'));
}

TEST(RequestProcessor, FailuresAreRecordedNotRetried) {
    RequestProcessor processor(RequestProcessor::kDowngrade);
    ASSERT_TRUE(processor.start(2, "recv lifetime"));
    int calls = 0;
    auto data = RequestData<void>::create();
    ASSERT_TRUE(processor.pushRequest(data, [&] {
        ++calls;
        return RequestHandlerResult::runAgain("not now", ResourceUnavailable);
    }));
    ASSERT_TRUE(tw::test::waitFor([&] { return RequestDataBase::isReady(data->getState()); }));
    processor.stop();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(data->getState(), RequestDataBase::State_Error);
    EXPECT_EQ(data->getError(), "not now");
    EXPECT_EQ(data->getErrorType(), ResourceUnavailable);
}

TEST(RequestProcessor, StartFailureLeavesThePoolStopped) {
    const auto child = tw::test::runInChild([] {
        // A stack larger than the address space makes every new thread fail.
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, size_t{1} << 47);
        pthread_setattr_default_np(&attributes);
        RequestProcessor processor(RequestProcessor::kNoDowngrade);
        if (processor.start(2, "recv proc")) return 1;
        if (processor.isRunning()) return 2;
        if (processor.pushRequest(Request([] { return RequestHandlerResult::succeed(); },
                                          RequestData<void>::create())))
            return 3;
        return 0;
    });
    ASSERT_TRUE(child.exited()) << child.output;
    EXPECT_EQ(child.exitCode(), 0) << child.output;
}

TEST(RequestProcessor, StartingWrongIsFatal) {
    struct Case {
        const char* name;
        bool twice;
        unsigned threads;
        const char* text;
    };
    for (const Case& c : {Case{"no threads", false, 0, "threadCount > 0"},
                          Case{"twice", true, 1, "!mThreadsStarted"}}) {
        SCOPED_TRACE(c.name);
        const auto child = tw::test::runInChild([&] {
            q7::Debug::Settings settings;
            settings.outputFile = stdout;
            settings.channelMask = 0x7f;
            q7::Debug::configure(settings);
            RequestProcessor processor(RequestProcessor::kNoDowngrade);
            if (c.twice) processor.start(1, "twice");
            processor.start(c.threads, "bad");
            return 0;
        });
        EXPECT_TRUE(child.signalled()) << child.output;
        EXPECT_NE(child.output.find(c.text), std::string::npos) << child.output;
    }
}

} // namespace
} // namespace kz
