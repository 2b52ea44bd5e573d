// Telemetry costs: logTelemetry per call on 1 and 8 producer threads while
// the thread "telemetry" consumes (no collector: packets are dropped)
// against a mutex-guarded std::deque push drained by one consumer; entries
// encoded per second on the consuming side and the allocations each costs
// there; and the usage-statistics calls a sender makes, per call.
//
// Prints one figure per line: "name: value unit".
#include "bench/support/BenchSupport.h"
#include "server/runtime/telemetry.h"
#include "server/runtime/telemetrymanager.h"

#include "arch/Alarm.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<uint64_t> sAllocations{0};
}

void* operator new(size_t size) {
    sAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using kz::TelemetryManager;
using tw::bench::secondsSince;

constexpr int kCallsEach = 400000;
constexpr int kStatCalls = 1'000'000;

// The baseline hand-over: producers append under one mutex, one consumer
// swaps the whole deque out and drops the entries.
class DequeQueue {
public:
    DequeQueue() : mConsumer([this] { run(); }) {}
    ~DequeQueue() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDone = true;
        }
        mCondition.notify_one();
        mConsumer.join();
    }
    void push(TelemetryManager::Entry&& entry) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(std::move(entry));
        }
        mCondition.notify_one();
    }

private:
    void run() {
        std::deque<TelemetryManager::Entry> taken;
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mCondition.wait(lock, [this] { return mDone || !mQueue.empty(); });
            taken.swap(mQueue);
            const bool done = mDone;
            lock.unlock();
            taken.clear();
            lock.lock();
            if (done && mQueue.empty()) return;
        }
    }
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<TelemetryManager::Entry> mQueue;
    bool mDone = false;
    std::thread mConsumer;
};

// Nanoseconds per call with threads producers each making kCallsEach calls.
template <typename Fn>
double nsPerCall(int threads, Fn fn) {
    std::vector<std::thread> producers;
    const auto start = tw::bench::Clock::now();
    for (int t = 0; t < threads; ++t)
        producers.emplace_back([&fn, t] {
            for (int i = 0; i < kCallsEach; ++i) fn(uint32_t(t), uint32_t(i));
        });
    for (std::thread& p : producers) p.join();
    return secondsSince(start) * 1e9 / (double(threads) * kCallsEach);
}

} // namespace

int main() {
    if (!kz::initAlarm()) return 1;
    static const kz::ProductInfo info{"TideWheel", "Linux", "", 0, "x86_64", 0, 0, 0, 0};

    TelemetryManager::init("", 0, info, 0);
    TelemetryManager::get()->start(kz::ServerUID{});
    for (int threads : {1, 8}) {
        const double ns = nsPerCall(threads, [](uint32_t t, uint32_t i) { kz::telemetry::logTelemetry(0x100u, t, i); });
        std::printf("logTelemetry_%dthreads: %.1f ns/call\n", threads, ns);
        DequeQueue baseline;
        const double base = nsPerCall(threads, [&baseline](uint32_t t, uint32_t i) {
            TelemetryManager::Entry entry;
            entry.timestamp = kz::Clock::real().wallUs();
            entry.id = 0x100u;
            entry.values.reserve(2);
            entry.values.push_back(kz::telemetry::makeValue(t));
            entry.values.push_back(kz::telemetry::makeValue(i));
            baseline.push(std::move(entry));
        });
        std::printf("deque_push_%dthreads: %.1f ns/call\n", threads, base);
    }
    TelemetryManager::term();

    // Encoding alone, on this thread: a manager without its thread.
    TelemetryManager::init("", 0, info, 0);
    TelemetryManager& manager = *TelemetryManager::get();
    const TelemetryManager::Entry entry{1'700'000'000'000'000ull, 0x100u,
                                        {kz::telemetry::makeValue(uint32_t(7)), kz::telemetry::makeValue(uint64_t(9)),
                                         kz::telemetry::makeValue(1.5f), kz::telemetry::makeValue(std::string("abc"))}};
    constexpr int kEntries = 2'000'000;
    const uint64_t allocationsBefore = sAllocations.load();
    const auto start = tw::bench::Clock::now();
    for (int i = 0; i < kEntries; ++i) {
        manager.processTelemetry(entry);
        if (manager.finishedCount() != 0) manager.popPacket();
    }
    const double seconds = secondsSince(start);
    const uint64_t allocations = sAllocations.load() - allocationsBefore;
    std::printf("entries_encoded: %.0f entries/s\n", kEntries / seconds);
    std::printf("encode_allocations: %.3f allocations/entry\n", double(allocations) / kEntries);
    TelemetryManager::term();

    // The usage statistics, without a manager (what a sender pays when
    // telemetry is off) and with one whose thread does not run.
    kz::SenderTelemetry stats(kz::NetAddress(0x7F000001, 4433, kz::NetAddress::kHostOrder));
    const auto timeIt = [](const char* name, auto fn, int calls = kStatCalls) {
        const auto begin = tw::bench::Clock::now();
        for (int i = 0; i < calls; ++i) fn(i);
        std::printf("%s: %.1f ns/call\n", name, secondsSince(begin) * 1e9 / calls);
    };
    timeIt("stats_completeTransfer", [&](int) { stats.completeTransfer(); });
    timeIt("stats_updateRTT", [&](int i) { stats.updateRTT(float(i % 100)); });
    timeIt("stats_updateTransferStats", [&](int i) { stats.updateTransferStats(uint64_t(i) * 1000, uint64_t(i) * 900, 1'000'000); });
    timeIt("stats_addTransferOrigin_text", [&](int) { stats.addTransferOrigin(std::string("2")); });
    timeIt("stats_update_not_due", [&](int) { stats.update(); });
    // Each report queues ten entries, which stay queued here: few calls.
    TelemetryManager::init("", 0, info, 0);
    timeIt(
        "stats_sendTelemetry_queued",
        [&](int i) {
            stats.completeTransfer();
            stats.sendTelemetry(uint64_t(i));
        },
        20000);
    TelemetryManager::term();
    kz::termAlarm();
    return 0;
}
