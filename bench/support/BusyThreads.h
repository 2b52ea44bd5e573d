// How many threads of one name are busy in a process, sampled from /proc
// while a benchmark runs. A pool thread waiting for work sleeps on a futex;
// one that runs a request is on the CPU or waits in poll/send/recv. For the
// object-storage pool ("S3 comm") the busy count is the number of requests
// in flight: ranged GETs while a sender downloads, parts and objects while
// a receiver uploads.
//
// One sampling thread of its own; the figures are read after stop().
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tw::bench {

class BusyThreads {
public:
    // pid 0: this process.
    BusyThreads(pid_t pid, std::string name, int intervalMs = 20)
        : mDir(pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task"),
          mName(std::move(name)), mIntervalMs(intervalMs), mThread([this] { run(); }) {}
    ~BusyThreads() { stop(); }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

    void stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }

    uint32_t max() const { return mMax; }
    // Mean over every sample, idle ones included.
    double mean() const { return mSamples ? double(mBusySum) / double(mSamples) : 0.0; }
    // Mean over the samples in which at least one thread was busy.
    double meanWhileBusy() const { return mBusySamples ? double(mBusySum) / double(mBusySamples) : 0.0; }
    // Threads of the name seen at most in one sample (the pool's size).
    uint32_t threads() const { return mThreads; }
    // The most busy threads seen in each whole second since construction.
    const std::vector<uint32_t>& maxBySecond() const { return mBySecond; }

private:
    static std::string firstLine(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    }

    void sample() {
        DIR* dir = ::opendir(mDir.c_str());
        if (!dir) return;
        uint32_t busy = 0, named = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string task = mDir + "/" + entry->d_name;
            if (firstLine(task + "/comm") != mName) continue;
            ++named;
            // wchan is empty (or "0") while the thread is on the CPU.
            const std::string wchan = firstLine(task + "/wchan");
            if (wchan.find("futex") == std::string::npos) ++busy;
        }
        ::closedir(dir);
        if (named == 0) return; // the pool has not started (or has ended)
        ++mSamples;
        mBusySum += busy;
        if (busy > 0) ++mBusySamples;
        mMax = std::max(mMax, busy);
        mThreads = std::max(mThreads, named);
        const auto second = static_cast<size_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - mStart).count());
        if (mBySecond.size() <= second) mBySecond.resize(second + 1, 0);
        mBySecond[second] = std::max(mBySecond[second], busy);
    }

    void run() {
        while (!mStop) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(mIntervalMs));
        }
    }

    const std::string mDir;
    const std::string mName;
    const int mIntervalMs;
    std::atomic<bool> mStop{false};
    uint64_t mSamples = 0, mBusySamples = 0, mBusySum = 0;
    uint32_t mMax = 0, mThreads = 0;
    std::vector<uint32_t> mBySecond;
    const std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
    std::thread mThread; // last: starts once the members above exist
};

} // namespace tw::bench
