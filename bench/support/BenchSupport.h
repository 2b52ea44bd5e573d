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
double msSince(Clock::time_point start);
// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> values);
// One figure line: "<name>: <value with one decimal> <unit>".
void figure(const char* name, double value, const char* unit);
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
