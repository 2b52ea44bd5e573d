// The event log under load: pushes per second from 8 producer threads
// against a mutex-guarded std::deque drained by one consumer thread (the
// same events, the same hand-over), and the cost of emitting a full log of
// 1,048,576 "transferUpdated" events against writing the same objects
// straight into a JSON writer, with the process's peak resident size.
//
// Prints one figure per line: "name: value unit".
#include "bench/support/BenchSupport.h"
#include "server/transfer/eventlog.h"

#include "arch/JsonWriter.h"
#include "arch/Time.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// Eight producers each push kPushesEach events, so every rate below divides 800,000 by a time.
constexpr int kProducers = 8;
constexpr int kPushesEach = 100000; // 800,000 in all: below the list's limit
constexpr size_t kEmitEvents = kz::EventLog::kMaxEvents;

// Called once per push inside the timed loop, so building and init-ing the event counts toward
// both the event log's rate and the baseline's rate.
kz::EventLog::Event makeEvent(const std::string& id) {
    kz::EventLog::Event event("manifestCreated");
    event.addString("manifestId", id);
    event.init(nullptr);
    return event;
}

// The baseline hand-over: producers append under one mutex, one consumer
// swaps the whole deque out and keeps the events.
class DequeLog {
public:
    // mConsumer is declared last, so the thread started here runs only after the mutex, condition,
    // both deques and mDone are constructed; moving the member up would let run() touch
    // unconstructed members.
    DequeLog() : mConsumer([this] { run(); }) {}
    // finish() is idempotent through mDone, so the explicit call in main followed by this
    // destructor joins the consumer only once.
    ~DequeLog() { finish(); }

    // Notifying after the lock is released lets the woken consumer take the mutex without waiting
    // on this producer.
    void push(kz::EventLog::Event&& event) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(std::move(event));
        }
        mCondition.notify_one();
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // A second finish() returns here, so join() is never called on an already joined
            // thread.
            if (mDone) return;
            mDone = true;
        }
        mCondition.notify_one();
        mConsumer.join();
    }
    size_t kept() const { return mKept.size(); }

private:
    // Producers contend only for the swap: the consumer takes the whole queue in one step and
    // moves events into mKept outside the lock. done is read under the same lock as the swap, so
    // every push made before finish() set mDone is in the last batch, and the loop returns only
    // after that batch is kept.
    void run() {
        for (;;) {
            std::deque<kz::EventLog::Event> batch;
            bool done;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                // The predicate covers spurious wakeups and a notify sent before the consumer
                // first waits.
                mCondition.wait(lock, [this] { return mDone || !mQueue.empty(); });
                batch.swap(mQueue);
                done = mDone;
            }
            for (auto& event : batch) mKept.push_back(std::move(event));
            if (done) return;
        }
    }

    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<kz::EventLog::Event> mQueue;
    std::deque<kz::EventLog::Event> mKept;
    bool mDone = false;
    std::thread mConsumer;
};

// Each producer prebuilds its ids, raises ready, and spins on go. Main starts the timer only when
// all eight are ready, so the rate covers the pushes alone and not the consumer's draining.
// Example: 800,000 pushes in 0.4 s gives 2,000,000 events/s.
template <typename Push>
double pushesPerSecond(Push push) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kProducers; ++t) {
        threads.emplace_back([&, t] {
            // Ids are made before the clock starts: only the hand-over counts.
            std::vector<std::string> ids;
            ids.reserve(kPushesEach);
            for (int i = 0; i < kPushesEach; ++i) ids.push_back(std::to_string(t) + ":" + std::to_string(i));
            ++ready;
            // Busy-waiting releases all producers together, so threads created first get no head
            // start.
            while (!go.load()) {
            }
            for (const std::string& id : ids) push(makeEvent(id));
        });
    }
    while (ready.load() != kProducers) {
    }
    kz::Timer timer;
    go = true;
    for (auto& thread : threads) thread.join();
    return static_cast<double>(kProducers) * kPushesEach / timer.seconds();
}

// Fixed values make every transferUpdated call serialize identical transfer data.
kz::TransferState sampleState() {
    kz::TransferState state;
    state.times.requestTimeOfDay = 1'700'000'000'000'000ull;
    state.times.requestTime = 1'000;
    state.times.queueTime = 2'000;
    state.times.startTime = 3'000;
    state.times.validTimes = 7;
    state.queueState = kz::TransferQueued;
    state.progressState = kz::TransferSending;
    state.transferSendRate = 123456.75f;
    state.transferDataSendRate = 120000.5f;
    state.transferThroughputRate = 110000.25f;
    state.transferFileReadRate = 130000.0f;
    state.transferNetSendRate = 125000.0f;
    state.stats = {4096, 2048, 2000, 12, 1u << 20, 1u << 19, 4096, 2100, 2050};
    return state;
}

} // namespace

int main() {
    kz::initTime();

    {
        kz::EventLog::init();
        kz::EventLog::get()->start();
        // This timer also spans the id building and thread start inside pushesPerSecond, so the
        // until-listed figure is lower than the push rate even with no backlog.
        kz::Timer total;
        const double rate = pushesPerSecond([](kz::EventLog::Event&& e) { kz::EventLog::get()->pushEvent(std::move(e)); });
        kz::EventLog::get()->stop(); // returns once every push is in the list
        // Example: 800,000 events over 0.5 s total gives 1,600,000 events/s.
        const double drained = kProducers * double(kPushesEach) / total.seconds();
        kz::EventLog::term();
        std::printf("eventlog_push_8_threads: %.0f events/s\n", rate);
        std::printf("eventlog_push_8_threads_until_listed: %.0f events/s\n", drained);
    }
    {
        // Constructed before the timer, so starting the consumer thread is not counted.
        DequeLog baseline;
        kz::Timer total;
        const double rate = pushesPerSecond([&](kz::EventLog::Event&& e) { baseline.push(std::move(e)); });
        // Returns after the consumer has moved its final batch into mKept, matching stop() for the
        // event log.
        baseline.finish();
        const double drained = kProducers * double(kPushesEach) / total.seconds();
        std::printf("baseline_mutex_deque_push_8_threads: %.0f events/s\n", rate);
        std::printf("baseline_mutex_deque_push_8_threads_until_kept: %.0f events/s\n", drained);
    }

    const kz::TransferState state = sampleState();
    const double rssBefore = tw::bench::peakRssMb();
    kz::EventLog::init();
    kz::EventLog::get()->start();
    // Fills the list with kEmitEvents updates for the same transfer, destination and state.
    for (size_t i = 0; i < kEmitEvents; ++i) {
        kz::EventLog::get()->transferUpdated("00000000000000012000000000000001", "127.0.0.1:8886", state, nullptr);
    }
    // Every event is listed once the thread has been stopped; the marker
    // pushes out the oldest, so the list holds exactly the limit.
    kz::EventLog::get()->stop();
    const double rssListed = tw::bench::peakRssMb();
    {
        kz::Timer timer;
        q7::json::Writer writer;
        // The filter returns true for every event, so the whole list is written.
        kz::EventLog::get()->emit(
            writer, [](unsigned long, const std::string&, bool, const unsigned int&, kz::SharedTokenSessionId) {
                return true;
            },
            0);
        const double ms = timer.milliseconds();
        std::printf("eventlog_emit_1048576_transferUpdated: %.1f ms\n", ms);
        // strlen of the output divided by 1,048,576 gives MiB.
        std::printf("eventlog_emit_text: %.1f MiB\n", std::strlen(writer.string()) / 1048576.0);
    }
    const double rssEmitted = tw::bench::peakRssMb();
    kz::EventLog::term();
    std::printf("peak_rss_before_events: %.1f MiB\n", rssBefore);
    std::printf("peak_rss_with_1048576_transferUpdated: %.1f MiB\n", rssListed);
    std::printf("peak_rss_after_emit: %.1f MiB\n", rssEmitted);
    {
        // Baseline: the same objects written straight into the writer.
        kz::Timer timer;
        q7::json::Writer writer;
        writer.StartObject();
        writer.Key("eventLog");
        writer.StartArray();
        for (size_t i = 0; i < kEmitEvents; ++i) {
            writer.StartObject();
            writer.Key("_event");
            writer.String("transferUpdated");
            writer.Key("_timestamp");
            // Timestamps differ per object, as listed events would. 1,700,000,000,000,000 plus at
            // most 1,048,575 stays 16 digits, so every object has the same length.
            writer.Uint64(1'700'000'000'000'000ull + i);
            writer.Key("transferId");
            writer.String("00000000000000012000000000000001");
            writer.Key("destinationId");
            writer.String("127.0.0.1:8886");
            writer.Key("requestTime");
            writer.Uint64(state.times.requestTimeOfDay);
            writer.Key("queueTime");
            // The offsets follow sampleState: queueTime minus requestTime is 1,000, and startTime
            // minus requestTime is 2,000.
            writer.Uint64(state.times.requestTimeOfDay + 1000);
            writer.Key("startTime");
            writer.Uint64(state.times.requestTimeOfDay + 2000);
            writer.Key("queueState");
            writer.Int64(1);
            writer.Key("progressState");
            writer.Int64(1);
            writer.Key("priority");
            // priority and blockSize are not set in sampleState, so they carry TransferState's
            // defaults.
            writer.Uint64(state.priority);
            writer.Key("lastError");
            writer.String("");
            writer.Key("blockSize");
            writer.Uint64(state.blockSize);
            // counters and keys pair by index and both hold nine entries, matching the loop bound
            // of 9; rates and values likewise hold five.
            const uint64_t counters[] = {2000, 12, 2048, 4096, 1u << 19, 2050, 2100, 4096, 1u << 20};
            const char* keys[] = {"blocksAcked", "blocksRetransmitted", "blocksSent", "bytesRecv", "bytesSent",
                                  "packetsRecv", "packetsSent", "totalBlocks", "totalBytes"};
            for (int k = 0; k < 9; ++k) {
                writer.Key(keys[k]);
                writer.Uint64(counters[k]);
            }
            const char* rates[] = {"transferSendRate", "transferDataSendRate", "transferThroughputRate",
                                   "transferFileReadRate", "transferNetSendRate"};
            const float values[] = {state.transferSendRate, state.transferDataSendRate, state.transferThroughputRate,
                                    state.transferFileReadRate, state.transferNetSendRate};
            for (int k = 0; k < 5; ++k) {
                writer.Key(rates[k]);
                writer.Double(values[k]);
            }
            writer.EndObject();
        }
        writer.EndArray();
        writer.EndObject();
        const double ms = timer.milliseconds();
        std::printf("baseline_writer_only_1048576_objects: %.1f ms\n", ms);
        std::printf("baseline_writer_only_text: %.1f MiB\n", std::strlen(writer.string()) / 1048576.0);
    }

    // Pairs with initTime at the start of main.
    kz::termTime();
    return 0;
}
