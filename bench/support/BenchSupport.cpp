/*
 * Implements the shared benchmark helpers with a steady clock for timing, std::system for shell
 * baselines and getrusage for peak memory. inChild forks, runs the function in the child and gets
 * its numbers back as newline-separated text over a pipe, which the parent reads to end of file
 * and parses after reaping the child. The remaining helpers are plain whole-file stream reads and
 * writes and one-line figure printing.
 */
#include "bench/support/BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw::bench {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double msSince(Clock::time_point start) {
    return secondsSince(start) * 1e3;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Sorted {1,2,3,4} gives index 4/2 = 2, so the result is 3, the upper of the two middle
    // values.
    return values[values.size() / 2];
}

void figure(const char* name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name, value, unit);
}

double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is counted in KiB, so 204800 becomes 200.0 MiB.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::vector<double> inChild(const std::function<std::vector<double>()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    // The child closes its copy of the read end, writes each value on its own line and leaves
    // through _exit, so no atexit handlers or inherited stdio buffers run a second time.
    if (pid == 0) {
        close(fds[0]);
        std::vector<double> values = fn();
        std::string text;
        for (double v : values) text += std::to_string(v) + "\n";
        ssize_t ignored = write(fds[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    // The parent must close its write end, or read would never see end of file while that
    // descriptor stays open.
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<double> values;
    // std::to_string keeps six decimals, so a value such as 0.0000004 comes back as 0; parsing
    // stops at the first token that isn't a number.
    std::istringstream in(text);
    double v;
    while (in >> v) values.push_back(v);
    return values;
}

double timedShell(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return secondsSince(start);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeWhole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

} // namespace tw::bench
