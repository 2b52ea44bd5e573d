/*
 * Tests RequestManager, which gives each inserted request an id counted per manager. The manager
 * keeps the request data with an optional status emitter and result emitter. emitStatus returns 0
 * for a known id and 1 for an unknown one, writing the status emitter's output if any. emitResult
 * returns a status with message and error type: 0 complete, 1 still running, 2 failed, 3 unknown.
 * prune drops finished entries idle for more than thirty seconds. After start with a processor,
 * prunes also run from an alarm or at the queue's front. A FakeClock drives the timing cases.
 */
#include "server/runtime/requestmanager.h"

#include "arch/Alarm.h"
#include "arch/JsonWriter.h"
#include "server/runtime/requestprocessor.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace kz {
namespace {

using tw::test::FakeClock;

constexpr uint64_t kSecondUs = 1000000;
// The message emitResult reports for an id the manager does not know.
const char kNotFound[] = "No request with specified ID. The ID has expired, or has never been issued.";

class AlarmEnvironment : public ::testing::Environment {
public:
    // Alarms are set up once for the whole test program. The manager's periodic prune uses them.
    void SetUp() override { ASSERT_TRUE(initAlarm()); }
    void TearDown() override { termAlarm(); }
};
// The pointer is held only so registration happens at static initialization; gtest owns the
// environment.
const auto* const kAlarms = ::testing::AddGlobalTestEnvironment(new AlarmEnvironment);

RequestManager::Emitter writeText(const std::string& text) {
    // Writes a JSON string, so the emitted text is quoted: "the result" becomes "\"the result\"".
    return [text](q7::json::Writer& writer) { writer.String(text.c_str()); };
}

// Request data in the given state; a finished one completed at clock's now.
boost::intrusive_ptr<RequestDataBase> dataIn(RequestDataBase::State state,
                                             const std::string& error = std::string(),
                                             ErrorType errorType = Success, const Clock& clock = Clock::real()) {
    auto data = RequestData<void>::create();
    // Error state goes through setError with its message and type; Init is left untouched. Other
    // states are set with the given clock, which the prune test reads the completion time from.
    if (state == RequestDataBase::State_Error) {
        data->setError(error, errorType, clock);
    } else if (state != RequestDataBase::State_Init) {
        data->setState(state, clock);
    }
    return data;
}

TEST(RequestManager, IdsCountFromZeroPerConnection) {
    RequestManager first;
    RequestManager second;
    EXPECT_EQ(first.insert(dataIn(RequestDataBase::State_Init), {}, {}), 0u);
    EXPECT_EQ(first.insert(dataIn(RequestDataBase::State_Init), {}, {}), 1u);
    EXPECT_EQ(second.insert(dataIn(RequestDataBase::State_Init), {}, {}), 0u);

    // Ids are per connection: another connection's id is unknown here.
    q7::json::Writer writer;
    // id 1 was issued only by first, so second reports 1 (unknown) and first reports 0.
    EXPECT_EQ(second.emitStatus(1, writer), 1);
    EXPECT_EQ(first.emitStatus(1, writer), 0);
}

TEST(RequestManager, EmitResultFollowsTheRequestState) {
    struct Case {
        const char* name;
        std::optional<RequestDataBase::State> state; // none: id never issued
        int status;
        std::string message;
        ErrorType errorType;
        std::string text; // what the result emitter wrote
    };
    const Case cases[] = {
        {"never issued", std::nullopt, 3, kNotFound, RequestNotFound, ""},
        {"queued", RequestDataBase::State_Init, 1, "Request is still being processed.", OperationFailed, ""},
        {"running", RequestDataBase::State_Pending, 1, "Request is still being processed.", OperationFailed, ""},
        {"failed", RequestDataBase::State_Error, 2, "Disk quota exceeded.", FileSystemError, ""},
        {"complete", RequestDataBase::State_Complete, 0, "", Success, "\"the result\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestManager manager;
        // A fresh manager has issued no ids, so 7 is unknown unless a case inserts data.
        uint64_t id = 7;
        // Every inserted case has the same result emitter, but only the complete one writes; the
        // others leave the writer empty.
        if (c.state) id = manager.insert(dataIn(*c.state, c.message, c.errorType), {}, writeText("the result"));
        q7::json::Writer writer;
        const RequestManager::EmitResult result = manager.emitResult(id, writer);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.errorType, c.errorType);
        EXPECT_EQ(std::string(writer.string()), c.text);
    }

    // A complete request without a result emitter writes nothing.
    RequestManager manager;
    const uint64_t id = manager.insert(dataIn(RequestDataBase::State_Complete), {}, {});
    q7::json::Writer writer;
    // Complete with no result emitter: status 0 and nothing written.
    EXPECT_EQ(manager.emitResult(id, writer).status, 0);
    EXPECT_STREQ(writer.string(), "");
}

TEST(RequestManager, EmitStatusCallsTheStatusEmitterWhenSet) {
    RequestManager manager;
    const uint64_t withEmitter =
        manager.insert(dataIn(RequestDataBase::State_Pending), writeText("status"), writeText("result"));
    const uint64_t without = manager.insert(dataIn(RequestDataBase::State_Pending), {}, writeText("result"));

    q7::json::Writer writer;
    // A known id returns 0 whether or not it has a status emitter; the unknown id 99 returns 1.
    EXPECT_EQ(manager.emitStatus(withEmitter, writer), 0);
    EXPECT_STREQ(writer.string(), "\"status\"");

    q7::json::Writer empty;
    EXPECT_EQ(manager.emitStatus(without, empty), 0);
    EXPECT_STREQ(empty.string(), "");
    EXPECT_EQ(manager.emitStatus(99, empty), 1);
}

TEST(RequestManager, PruneKeepsFinishedRequestsForThirtySecondsAfterTheirLastUse) {
    struct Case {
        const char* name;
        RequestDataBase::State state;
        std::optional<int64_t> queriedAtS; // seconds after completion
        int64_t pruneAtS;                  // seconds after completion
        bool kept;
    };
    // Kept while prune time minus the later of completion and last query is at most 30 s. For
    // example, queried at 269 and pruned at 300 gives 31 s, so the entry is dropped. A query 40 s
    // before completion leaves completion as the reference. Unfinished requests are never dropped,
    // however old.
    const Case cases[] = {
        {"finished 10 s ago", RequestDataBase::State_Complete, std::nullopt, 10, true},
        {"finished exactly 30 s ago", RequestDataBase::State_Complete, std::nullopt, 30, true},
        {"finished 31 s ago", RequestDataBase::State_Error, std::nullopt, 31, false},
        {"finished 5 min ago, queried 20 s ago", RequestDataBase::State_Complete, 280, 300, true},
        {"finished 5 min ago, queried 31 s ago", RequestDataBase::State_Complete, 269, 300, false},
        // Polled while running, fetched late: measured from the completion.
        {"polled 40 s before completion", RequestDataBase::State_Complete, -40, 20, true},
        {"polled 40 s before completion, 31 s after it", RequestDataBase::State_Complete, -40, 31, false},
        // A query that arrives after the prune took its time.
        {"queried after the prune's now", RequestDataBase::State_Complete, 100, 50, true},
        {"still queued", RequestDataBase::State_Init, std::nullopt, 100000, true},
        {"still running, polled long ago", RequestDataBase::State_Pending, 0, 100000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        RequestManager manager(clock);
        auto data = dataIn(c.state, "failed", OperationFailed, clock);
        // Times in the table are measured from base: the completion time for a ready state, the
        // clock's now otherwise.
        const uint64_t base = RequestDataBase::isReady(c.state) ? data->getCompletionTime() : clock.nowUs();
        const uint64_t id = manager.insert(data, {}, {});
        q7::json::Writer writer;
        if (c.queriedAtS) {
            // A negative offset becomes a huge unsigned number, and the addition wraps. So -40
            // gives base minus 40,000,000 µs.
            clock.setNowUs(base + static_cast<uint64_t>(*c.queriedAtS * static_cast<int64_t>(kSecondUs)));
            manager.emitStatus(id, writer);
        }
        // prune gets its now as an argument; it does not read the clock.
        manager.prune(base + static_cast<uint64_t>(c.pruneAtS) * kSecondUs);
        if (c.kept) {
            // Two references: the local data and the manager's entry.
            EXPECT_EQ(data->use_count(), 2);
            EXPECT_EQ(manager.emitStatus(id, writer), 0);
        } else {
            // The entry's reference went with it.
            EXPECT_EQ(data->use_count(), 1);
            // Once pruned, the id is unknown, so emitResult reports 3.
            EXPECT_EQ(manager.emitResult(id, writer).status, 3);
        }
    }
}

TEST(RequestManager, ResultPolledWhileAWorkerCompletesIt) {
    RequestProcessor processor(RequestProcessor::kDowngrade);
    ASSERT_TRUE(processor.start(1, "API requests"));
    RequestManager manager;
    manager.start(&processor);

    std::mutex mutex;
    std::condition_variable polled;
    bool firstPollDone = false;
    auto data = RequestData<std::string>::create();
    RequestData<std::string>* typed = data.get();
    // The worker waits until the first poll is done, so that poll surely sees the request still
    // running (status 1).
    ASSERT_TRUE(processor.pushRequest(data, [&, typed] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            polled.wait(lock, [&] { return firstPollDone; });
        }
        // The result is written on the worker while the test thread polls; the last poll must see
        // all 4099 characters.
        typed->value() = std::string(4096, 'x') + "end";
        return RequestHandlerResult::succeed();
    }));
    const uint64_t id = manager.insert(data, {}, [typed](q7::json::Writer& writer) {
        writer.String(typed->value().c_str());
    });
    // The manager and the processor keep the request alive; typed stays usable while the manager
    // holds its entry.
    data.reset();

    q7::json::Writer first;
    EXPECT_EQ(manager.emitResult(id, first).status, 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        firstPollDone = true;
    }
    polled.notify_all();

    RequestManager::EmitResult result;
    std::string text;
    // Polls until the status leaves 1, keeping the last result and text.
    ASSERT_TRUE(tw::test::waitFor([&] {
        q7::json::Writer writer;
        result = manager.emitResult(id, writer);
        text = writer.string();
        return result.status != 1;
    }));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(text, "\"" + std::string(4096, 'x') + "end\"");

    // The manager is stopped before the processor it was started on.
    manager.stop();
    processor.stop();
}

TEST(RequestManager, ScheduledPruneRunsAtTheFrontOfTheProcessor) {
    FakeClock clock;
    RequestProcessor processor(RequestProcessor::kDowngrade);
    ASSERT_TRUE(processor.start(1, "API requests"));
    RequestManager manager(clock);
    manager.start(&processor);
    const uint64_t id = manager.insert(dataIn(RequestDataBase::State_Complete, "", Success, clock), {}, {});
    // An hour later the completed entry is far past the 30 s limit.
    clock.advanceUs(3600 * kSecondUs);

    // Hold the worker, queue a probe behind it, then ask for a prune: the
    // prune must overtake the probe.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    ASSERT_TRUE(processor.pushRequest(RequestData<void>::create(), [&] {
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return RequestHandlerResult::succeed();
    }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits until the only worker holds the first request, so the probe stays queued behind
        // it.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
    }
    std::atomic<int> probeSaw{-1};
    auto probe = RequestData<void>::create();
    ASSERT_TRUE(processor.pushRequest(probe, [&] {
        q7::json::Writer writer;
        probeSaw = manager.emitStatus(id, writer);
        return RequestHandlerResult::succeed();
    }));
    // The prune goes to the front of the queue, ahead of the probe. When the worker is released,
    // the prune runs first and the probe finds the id gone (1). The -1 start value would show the
    // probe never ran.
    manager.schedulePrune();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(tw::test::waitFor([&] { return RequestDataBase::isReady(probe->getState()); }));
    EXPECT_EQ(probeSaw.load(), 1);

    manager.stop();
    processor.stop();
}

TEST(RequestManager, AlarmPrunesEveryFewSecondsUntilStopped) {
    FakeClock clock;
    RequestProcessor processor(RequestProcessor::kDowngrade);
    ASSERT_TRUE(processor.start(1, "API requests"));
    RequestManager manager(clock);
    manager.start(&processor);
    auto data = dataIn(RequestDataBase::State_Complete, "", Success, clock);
    manager.insert(data, {}, {});
    // No explicit prune here; only the alarm can drop the entry, which is an hour past its limit.
    clock.advanceUs(3600 * kSecondUs);

    // The first prune is due 5 s after start.
    EXPECT_TRUE(tw::test::waitFor([&] { return data->use_count() == 1; }, 20000));
    manager.stop();
    // A second stop follows the first; the test passes only if it returns.
    manager.stop();
    processor.stop();
}

TEST(RequestManager, WithoutProcessorNothingIsArmedOrQueued) {
    RequestManager manager;
    // With no processor, neither the alarm nor schedulePrune does anything, so the entry survives.
    // The two references are the local one and the manager's.
    manager.start(nullptr);
    auto data = dataIn(RequestDataBase::State_Complete);
    manager.insert(data, {}, {});
    manager.schedulePrune();
    manager.stop();
    EXPECT_EQ(data->use_count(), 2);
}

} // namespace
} // namespace kz
