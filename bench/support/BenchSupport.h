// Helpers shared by the benchmark programs: wall-clock seconds, peak memory,
// measuring in a fresh child process, whole-file reads and writes, timed
// shell baselines.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tw::bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);
// Peak resident memory of this process so far, in MiB.
double peakRssMb();
// Runs fn in a forked child, so that its peak memory is its own, and
// returns the numbers it reported.
std::vector<double> inChild(const std::function<std::vector<double>()>& fn);
std::string readWhole(const std::string& path);
// Runs a shell command (a baseline such as cp) and returns its wall-clock
// seconds; a failing command is reported on stderr.
double timedShell(const std::string& command);
void writeWhole(const std::string& path, const std::string& text);

} // namespace tw::bench
