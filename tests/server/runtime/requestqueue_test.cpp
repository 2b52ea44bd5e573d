/*
 * Tests the request-handling path from a single Request up to a queue shared between threads.
 * Request::execute runs one handler, sets the request data to Pending while it runs, then records
 * success, error or a run-again. processRequestQueue takes the whole queue in one pass, runs any
 * retry list first, and returns 0 if any request succeeded, 1 if none did and 2 when it meets a
 * terminate request. The later tests cover the queue on its own: front pushes, the optional wait
 * event, timed waits under the queue mutex, and pushes from many producer threads.
 */
#include "server/runtime/requestqueue.h"

#include "arch/Thread.h"
#include "arch/Time.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kz {
namespace {

using State = RequestDataBase::State;

// Builds requests that record their name in a shared log when they run.
class Recorder {
public:
    // Keeps each request's data in mData, so its state can still be read after the queue has
    // dropped the request; the handler captures this, so the Recorder must outlive every request
    // it made.
    Request make(const std::string& name, RequestHandlerResult result = RequestHandlerResult::succeed()) {
        auto data = RequestData<void>::create();
        mData.push_back(data);
        return Request(
            [this, name, result] {
                mRan.push_back(name);
                return result;
            },
            data);
    }
    // Counts only requests built through make, in creation order; at() throws on an index past the
    // end.
    State state(size_t index) const { return mData.at(index)->getState(); }
    const std::vector<std::string>& ran() const { return mRan; }

private:
    std::vector<std::string> mRan;
    std::vector<boost::intrusive_ptr<RequestDataBase>> mData;
};

// A zero timeout makes poll return at once, so this only checks whether the read handle is
// readable now and never blocks.
bool isSignalled(const Event& event) {
    pollfd fd{event.readHandle(), POLLRDNORM, 0};
    return ::poll(&fd, 1, 0) == 1;
}

// For each case, the test checks the return value, the run-again flag, the state the handler saw,
// the final state, the error fields and the completion time.
TEST(RequestQueue, ExecuteRecordsTheOutcome) {
    struct Case {
        const char* name;
        RequestHandlerResult result;
        bool withFlag;
        bool expectSuccess;
        bool expectRunAgain;
        State expectState;
    };
    // Without a flag to report it, a run-again result cannot be retried, so it ends in State_Error
    // like a failure.
    const Case cases[] = {
        {"success", RequestHandlerResult::succeed(), true, true, false, RequestDataBase::State_Complete},
        {"failure", RequestHandlerResult::fail("no", FileSystemError), true, false, false, RequestDataBase::State_Error},
        {"run again with flag", RequestHandlerResult::runAgain("later", ResourceUnavailable), true, false, true,
         RequestDataBase::State_Pending},
        {"run again without flag", RequestHandlerResult::runAgain("later", ResourceUnavailable), false, false,
         false, RequestDataBase::State_Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = RequestData<void>::create();
        State seenWhileRunning = RequestDataBase::State_Init;
        Request request(
            [&] {
                seenWhileRunning = data->getState();
                return c.result;
            },
            data);
        bool runAgain = true; // execute must reset it
        const bool ok = request.execute(c.withFlag ? &runAgain : nullptr);
        EXPECT_EQ(ok, c.expectSuccess);
        if (c.withFlag) {
            EXPECT_EQ(runAgain, c.expectRunAgain);
        }
        // The handler sees Pending, so execute must set Pending before it calls the handler.
        EXPECT_EQ(seenWhileRunning, RequestDataBase::State_Pending);
        EXPECT_EQ(data->getState(), c.expectState);
        if (c.expectState == RequestDataBase::State_Error) {
            EXPECT_EQ(data->getError(), c.result.response().message());
            EXPECT_EQ(data->getErrorType(), c.result.response().errorType());
        }
        // The completion time is nonzero exactly for ready states (Complete, Error); a run-again
        // with a flag stays Pending with time 0.
        EXPECT_EQ(data->getCompletionTime() != 0, RequestDataBase::isReady(c.expectState));
    }
}

// An exception passes out of execute with no state recorded, so the data is left Pending, not
// Error. An empty Function throws std::bad_function_call.
TEST(RequestQueue, ExecuteLetsExceptionsThrough) {
    auto data = RequestData<void>::create();
    Request request([]() -> RequestHandlerResult { throw std::runtime_error("boom"); }, data);
    EXPECT_THROW(request.execute(), std::runtime_error);
    EXPECT_EQ(data->getState(), RequestDataBase::State_Pending);

    Request noFunction(Request::Function(), RequestData<void>::create());
    EXPECT_THROW(noFunction.execute(), std::bad_function_call);
}

// Data that is not in State_Init yields exactly one ERROR_DEBUG entry naming the failed condition,
// yet the Request is still built and is not a terminate request.
TEST(RequestQueue, RequestOnDataThatAlreadyRanIsReportedAndBuilt) {
    tw::test::DebugCapture capture;
    auto data = RequestData<void>::create();
    data->setState(RequestDataBase::State_Complete);
    Request request([] { return RequestHandlerResult::succeed(); }, data);
    EXPECT_FALSE(request.isTerminate());
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].channel, q7::Debug::ERROR_DEBUG);
    EXPECT_NE(entries[0].text.find(
                  "requestData->mState.load(boost::memory_order_relaxed) == RequestDataBase::State_Init"),
              std::string::npos)
        << entries[0].text;

    capture.clear();
    Request fresh([] { return RequestHandlerResult::succeed(); }, RequestData<void>::create());
    EXPECT_TRUE(capture.entries().empty());
    // A default-built Request is the terminate marker and carries no request data.
    EXPECT_TRUE(Request().isTerminate());
    EXPECT_FALSE(Request().requestData());
}

TEST(RequestQueue, ProcessEmptyQueueRunsNothing) {
    RequestQueue<Request> queue;
    std::list<Request> retry;
    // With nothing run, nothing succeeded, so the result is 1, whether or not a retry list is
    // given.
    EXPECT_EQ(processRequestQueue(queue, &retry), 1);
    EXPECT_EQ(processRequestQueue(queue, nullptr), 1);
}

TEST(RequestQueue, ProcessStopsAtTerminate) {
    RequestQueue<Request> queue;
    Recorder rec;
    queue.pushRequest(rec.make("first"));
    queue.pushRequest(Request());
    queue.pushRequest(rec.make("third"));
    // The terminate request ends the pass with 2. "third" was already taken from the queue, so it
    // never runs and is dropped.
    EXPECT_EQ(processRequestQueue(queue, nullptr), 2);
    EXPECT_EQ(rec.ran(), std::vector<std::string>{"first"});
    EXPECT_EQ(rec.state(0), RequestDataBase::State_Complete);
    // Index 1 is "third", since the terminate request was not made by rec; it stays Init because
    // it never ran.
    EXPECT_EQ(rec.state(1), RequestDataBase::State_Init);
    // The pass took the whole queue: nothing is left for the next one.
    EXPECT_EQ(processRequestQueue(queue, nullptr), 1);
    EXPECT_EQ(rec.ran().size(), 1u);
}

TEST(RequestQueue, ProcessResultWhenNothingSucceeds) {
    RequestQueue<Request> queue;
    Recorder rec;
    queue.pushRequest(rec.make("a", RequestHandlerResult::fail("no", OperationFailed)));
    queue.pushRequest(rec.make("b", RequestHandlerResult::fail("no", OperationFailed)));
    // Only failures in the pass give 1. One success among failures in the same pass gives 0.
    EXPECT_EQ(processRequestQueue(queue, nullptr), 1);
    queue.pushRequest(rec.make("c", RequestHandlerResult::fail("no", OperationFailed)));
    queue.pushRequest(rec.make("d"));
    EXPECT_EQ(processRequestQueue(queue, nullptr), 0);
    EXPECT_EQ(rec.ran(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(RequestQueue, RunAgainRequestsGoAheadOfNewerOnes) {
    RequestQueue<Request> queue;
    std::list<Request> retry;
    std::vector<std::string> ran;
    int attemptsLeft = 2;
    auto stubborn = RequestData<void>::create();
    queue.pushRequest(Request(
        [&] {
            ran.push_back("stubborn");
            // With post-decrement the handler asks to run again while attemptsLeft is 2 and then
            // 1, and succeeds on the third call.
            if (attemptsLeft-- > 0) return RequestHandlerResult::runAgain("not yet", ResourceUnavailable);
            return RequestHandlerResult::succeed();
        },
        stubborn));

    // The first pass only produces a run-again, with no success, so it returns 1 and moves the
    // request to retry, still Pending.
    EXPECT_EQ(processRequestQueue(queue, &retry), 1);
    EXPECT_EQ(retry.size(), 1u);
    EXPECT_EQ(stubborn->getState(), RequestDataBase::State_Pending);

    queue.pushRequest(Request(
        [&] {
            ran.push_back("newer");
            return RequestHandlerResult::succeed();
        },
        RequestData<void>::create()));
    // The retried request runs before "newer" and asks again, while "newer" succeeds, so the
    // result is 0 and retry still holds one request.
    EXPECT_EQ(processRequestQueue(queue, &retry), 0);
    EXPECT_EQ(retry.size(), 1u);
    EXPECT_EQ(stubborn->getState(), RequestDataBase::State_Pending);

    // On its third run the request succeeds, so it leaves the retry list and becomes Complete.
    EXPECT_EQ(processRequestQueue(queue, &retry), 0);
    EXPECT_TRUE(retry.empty());
    EXPECT_EQ(stubborn->getState(), RequestDataBase::State_Complete);
    EXPECT_EQ(ran, (std::vector<std::string>{"stubborn", "stubborn", "newer", "stubborn"}));
}

TEST(RequestQueue, FrontPushRunsFirst) {
    RequestQueue<Request> queue;
    Recorder rec;
    queue.pushRequest(rec.make("A"));
    // pushFrontRequest puts B ahead of A, which was already queued.
    queue.pushFrontRequest(rec.make("B"));
    queue.pushRequest(rec.make("C"));
    EXPECT_EQ(processRequestQueue(queue, nullptr), 0);
    EXPECT_EQ(rec.ran(), (std::vector<std::string>{"B", "A", "C"}));
}

TEST(RequestQueue, WaitEventFollowsPushesAndTakes) {
    RequestQueue<std::string> queue;
    // Without an event a push only wakes condition waiters.
    queue.pushRequest(std::string("no event"));

    // "no event" was pushed before the event existed, so the new event starts unsignalled even
    // though the queue is not empty.
    ASSERT_TRUE(queue.createWaitEvent());
    EXPECT_FALSE(isSignalled(queue.waitEvent()));
    queue.pushRequest(std::string("a"));
    EXPECT_TRUE(isSignalled(queue.waitEvent()));

    std::list<std::string> taken;
    // A zero timeout takes everything queued, in push order, and returns true. Taking clears the
    // event, and a call on an empty queue returns false.
    EXPECT_TRUE(queue.waitAndPop(taken, 0));
    EXPECT_EQ(taken, (std::list<std::string>{"no event", "a"}));
    EXPECT_FALSE(isSignalled(queue.waitEvent()));
    EXPECT_FALSE(queue.waitAndPop(taken, 0));

    queue.destroyWaitEvent();
    EXPECT_FALSE(queue.waitEvent().isValid());
    // After destroyWaitEvent, pushes still reach waitAndPop through the condition.
    queue.pushRequest(std::string("after"));
    EXPECT_TRUE(queue.waitAndPop(taken, 0));
}

// The limit is given in milliseconds and the start time in microseconds; the mutex must be held
// around these calls.
TEST(RequestQueue, WaitLimits) {
    RequestQueue<int> queue;
    queue.mutex().lock();
    const uint64_t now = getTimeMicroseconds();
    EXPECT_FALSE(queue.waitAndPopWait(0, now));
    // The limit already passed: no wait at all.
    EXPECT_FALSE(queue.waitAndPopWait(250, now - 300000));
    // Part of the limit is left: waits for the rest and asks to be called
    // again; the caller's loop then ends once the whole limit has passed.
    const uint64_t start = now - 100000;
    EXPECT_TRUE(queue.waitAndPopWait(250, start));
    int calls = 1;
    while (queue.waitAndPopWait(250, start)) ++calls;
    // The loop ends only after 250 ms (250000 µs) have passed since start.
    EXPECT_GE(getTimeMicroseconds() - start, 250000u);
    // A small call count shows each call really waits instead of returning at once.
    EXPECT_LT(calls, 1000);
    queue.mutex().unlock();
}

TEST(RequestQueue, UnlimitedWaitEndsWithAPushFromAnotherThread) {
    RequestQueue<int> queue;
    Thread producer;
    ASSERT_TRUE(producer.run(
        [&] {
            queue.pushRequest(7);
            return 0;
        },
        "producer"));
    std::list<int> taken;
    while (taken.empty()) queue.waitAndPop(taken, -1);
    EXPECT_EQ(taken, std::list<int>{7});
    producer.join();
}

// 8 producers each push 5000 items tagged with their own index. Odd indices are pushed as
// temporaries and even ones as named values, to use both push forms.
TEST(RequestQueue, ManyProducersLoseNothingAndKeepEachOrder) {
    constexpr int kProducers = 8;
    constexpr int kItems = 5000;
    RequestQueue<std::pair<int, int>> queue;
    ASSERT_TRUE(queue.createWaitEvent());
    std::vector<Thread> producers(kProducers);
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_TRUE(producers[p].run(
            [&queue, p] {
                for (int i = 0; i < kItems; ++i) {
                    if (i % 2) {
                        queue.pushRequest(std::make_pair(p, i));
                    } else {
                        const std::pair<int, int> item(p, i);
                        queue.pushRequest(item);
                    }
                }
                return 0;
            },
            "producer"));
    }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (received < kProducers * kItems) {
        // Sleep in a poll on the event, as sender and receiver threads do.
        pollfd fd{queue.waitEvent().readHandle(), POLLRDNORM, 0};
        // With a 10-second timeout, a result below 1 means the items stayed queued while the event
        // was never signalled.
        ASSERT_GE(::poll(&fd, 1, 10000), 1) << "a push left the event unsignalled";
        std::list<std::pair<int, int>> taken;
        queue.waitAndPop(taken, 0);
        for (const auto& [producer, index] : taken) {
            // Each producer's indices must arrive as 0, 1, 2 … with no gaps; one take may mix
            // items from several producers.
            ASSERT_EQ(index, next[producer]);
            ++next[producer];
            ++received;
        }
    }
    // Producers are joined only after all 40000 items have been received.
    for (Thread& t : producers) t.join();
}

} // namespace
} // namespace kz
