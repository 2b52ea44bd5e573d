// Log pipeline throughput and memory.
//
// Lines per second from 1 and 8 threads through kz::logCallback (banner,
// queue, "audit log" writer, fputs + fflush per line), timed until the
// writer has written every line, to a tmpfs file and to /dev/null. The
// baseline is one thread doing fputs + fflush of the same lines directly.
// Then the heap held per 1,000,000 lines queued while the stream is blocked.

#include "server/runtime/auditlog.h"
#include "server/runtime/logoutput.h"

#include "arch/Time.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr long kLinesPerRun = 400000;

std::string lineText(long i) {
    return "transfer 8d1f0c2a block " + std::to_string(i) + " acknowledged by 127.0.0.1:4500\n";
}

double directLinesPerSec(const char* path) {
    FILE* stream = std::fopen(path, "w");
    if (!stream) return 0;
    const uint64_t start = kz::getTimeMicroseconds();
    for (long i = 0; i < kLinesPerRun; ++i) {
        std::string line = lineText(i);
        std::fputs(line.c_str(), stream);
        std::fflush(stream);
    }
    const uint64_t elapsed = kz::getTimeMicroseconds() - start;
    std::fclose(stream);
    return kLinesPerRun * 1e6 / static_cast<double>(elapsed);
}

double pipelineLinesPerSec(const char* path, int threads) {
    FILE* stream = std::fopen(path, "w");
    if (!stream) return 0;
    kz::audit::init(stream);
    const long perThread = kLinesPerRun / threads;
    const uint64_t start = kz::getTimeMicroseconds();
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([perThread] {
            for (long i = 0; i < perThread; ++i) {
                std::string line = lineText(i);
                kz::logCallback(nullptr, q7::Debug::INFO, line.c_str());
            }
        });
    }
    for (auto& poster : posters) poster.join();
    kz::audit::term(); // returns once every queued line is written
    const uint64_t elapsed = kz::getTimeMicroseconds() - start;
    return static_cast<double>(perThread * threads) * 1e6 / static_cast<double>(elapsed);
}

std::atomic<bool> sGateOpen{false};

ssize_t blockedWrite(void*, const char*, size_t size) {
    while (!sGateOpen.load()) sched_yield();
    return static_cast<ssize_t>(size);
}

double blockedMegabytesPerMillionLines() {
    cookie_io_functions_t functions{};
    functions.write = blockedWrite;
    FILE* stream = fopencookie(nullptr, "w", functions);
    if (!stream) return 0;
    kz::audit::init(stream);
    // The first line blocks the writer inside its write; every later line
    // stays queued.
    kz::logCallback(nullptr, q7::Debug::INFO, "first\n");
    const size_t before = mallinfo2().uordblks;
    constexpr long kLines = 1000000;
    for (long i = 0; i < kLines; ++i) {
        std::string line = lineText(i);
        kz::logCallback(nullptr, q7::Debug::INFO, line.c_str());
    }
    const size_t after = mallinfo2().uordblks;
    sGateOpen = true;
    kz::audit::term();
    return static_cast<double>(after - before) / (1024.0 * 1024.0);
}

} // namespace

int main() {
    const char* tmpfsPath = "/dev/shm/tw_log_bench.txt";
    std::printf("log_direct_fputs_tmpfs: %.0f lines/s\n", directLinesPerSec(tmpfsPath));
    std::printf("log_pipeline_1_thread_tmpfs: %.0f lines/s\n", pipelineLinesPerSec(tmpfsPath, 1));
    std::printf("log_pipeline_8_threads_tmpfs: %.0f lines/s\n", pipelineLinesPerSec(tmpfsPath, 8));
    unlink(tmpfsPath);
    std::printf("log_direct_fputs_devnull: %.0f lines/s\n", directLinesPerSec("/dev/null"));
    std::printf("log_pipeline_1_thread_devnull: %.0f lines/s\n", pipelineLinesPerSec("/dev/null", 1));
    std::printf("log_pipeline_8_threads_devnull: %.0f lines/s\n", pipelineLinesPerSec("/dev/null", 8));
    // The banner "MM-DD-YY HH:MM:SS - INFO: " adds 26 bytes to each text.
    std::printf("log_line_bytes: %zu bytes\n", lineText(500000).size() + 26);
    std::printf("log_queue_blocked_heap_per_1M_lines: %.1f MiB\n", blockedMegabytesPerMillionLines());
    return 0;
}
