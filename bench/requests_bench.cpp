// Throughput of empty requests through request processors of one and four
// threads, fed by one and eight producers, against a plain
// std::mutex + std::condition_variable queue of std::function doing the same
// work in the same run; and the cost per push of a queue's wait event.
//
// Prints one figure per line: "name: value unit".
#include "arch/Time.h"
#include "server/runtime/requestprocessor.h"
#include "server/runtime/requestqueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRequestsPerRun = 400000;

// The plain queue: consumers take one item at a time, FIFO.
class PlainPool {
public:
    explicit PlainPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) mThreads.emplace_back([this] { run(); });
    }
    ~PlainPool() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mCondition.notify_all();
        for (auto& t : mThreads) t.join();
    }
    void push(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mItems.push_back(std::move(fn));
        }
        mCondition.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mCondition.wait(lock, [&] { return mStop || !mItems.empty(); });
                if (mItems.empty()) return;
                fn = std::move(mItems.front());
                mItems.pop_front();
            }
            fn();
        }
    }

    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<std::function<void()>> mItems;
    bool mStop = false;
    std::vector<std::thread> mThreads;
};

template <typename Push>
double measure(unsigned producers, std::atomic<int>& done, Push push) {
    done.store(0);
    const uint64_t start = kz::getTimeMicroseconds();
    std::vector<std::thread> threads;
    const int perProducer = kRequestsPerRun / static_cast<int>(producers);
    for (unsigned p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < perProducer; ++i) push();
        });
    }
    for (auto& t : threads) t.join();
    const int total = perProducer * static_cast<int>(producers);
    while (done.load(std::memory_order_acquire) < total) std::this_thread::yield();
    const double seconds = static_cast<double>(kz::getTimeMicroseconds() - start) / 1e6;
    return total / seconds;
}

void benchPools() {
    for (unsigned workers : {1u, 4u}) {
        for (unsigned producers : {1u, 8u}) {
            std::atomic<int> done{0};
            double processorRate;
            {
                kz::RequestProcessor processor(kz::RequestProcessor::kNoDowngrade);
                processor.start(workers, "bench");
                processorRate = measure(producers, done, [&] {
                    processor.pushRequest(kz::RequestData<void>::create(), [&done] {
                        done.fetch_add(1, std::memory_order_release);
                        return kz::RequestHandlerResult::succeed();
                    });
                });
                processor.stop();
            }
            double plainRate;
            {
                PlainPool pool(workers);
                plainRate = measure(producers, done, [&] {
                    pool.push([&done] { done.fetch_add(1, std::memory_order_release); });
                });
            }
            std::printf("request_processor_%ut_%up: %.0f requests/s\n", workers, producers, processorRate);
            std::printf("baseline_mutex_cv_%ut_%up: %.0f requests/s\n", workers, producers, plainRate);
        }
    }
}

// How long stop() takes when eight producers are still pushing: a pool of
// several threads runs every request queued before its terminate requests,
// including those pushed while it waits; a one-thread pool drops what it has
// not taken.
void benchStopUnderLoad() {
    constexpr unsigned kProducers = 8;
    constexpr int kPerProducer = 50000;
    for (unsigned workers : {1u, 4u}) {
        std::atomic<int> ran{0};
        std::atomic<int> accepted{0};
        kz::RequestProcessor processor(kz::RequestProcessor::kNoDowngrade);
        processor.start(workers, "bench");
        std::atomic<int> started{0};
        std::vector<std::thread> producers;
        for (unsigned p = 0; p < kProducers; ++p) {
            producers.emplace_back([&] {
                started.fetch_add(1);
                for (int i = 0; i < kPerProducer; ++i) {
                    const bool ok = processor.pushRequest(kz::RequestData<void>::create(), [&ran] {
                        ran.fetch_add(1, std::memory_order_relaxed);
                        return kz::RequestHandlerResult::succeed();
                    });
                    if (!ok) break;
                    accepted.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        while (started.load() < static_cast<int>(kProducers)) std::this_thread::yield();
        const uint64_t start = kz::getTimeMicroseconds();
        processor.stop();
        const double ms = static_cast<double>(kz::getTimeMicroseconds() - start) / 1000.0;
        for (auto& t : producers) t.join();
        std::printf("stop_%ut_while_%up_push: %.1f ms\n", workers, kProducers, ms);
        std::printf("stop_%ut_requests_run: %d requests\n", workers, ran.load());
        std::printf("stop_%ut_requests_accepted: %d requests\n", workers, accepted.load());
    }
}

// Pushes into a queue drained now and then by the pushing thread itself, so
// the figure is the push path alone.
double nsPerPush(bool withEvent) {
    constexpr int kPushes = 2000000;
    constexpr int kDrainEvery = 64;
    kz::RequestQueue<int> queue;
    if (withEvent) queue.createWaitEvent();
    std::list<int> taken;
    const uint64_t start = kz::getTimeMicroseconds();
    for (int i = 0; i < kPushes; ++i) {
        queue.pushRequest(i);
        if (i % kDrainEvery == kDrainEvery - 1) {
            queue.waitAndPop(taken, 0);
            taken.clear();
        }
    }
    const uint64_t elapsedUs = kz::getTimeMicroseconds() - start;
    return static_cast<double>(elapsedUs) * 1000.0 / kPushes;
}

} // namespace

int main() {
    benchPools();
    benchStopUnderLoad();
    const double without = nsPerPush(false);
    const double with = nsPerPush(true);
    std::printf("queue_push_without_wait_event: %.1f ns\n", without);
    std::printf("queue_push_with_wait_event: %.1f ns\n", with);
    std::printf("wait_event_cost_per_push: %.1f ns\n", with - without);
    return 0;
}
