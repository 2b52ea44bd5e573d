// One program run as a whole process and measured: wall time from fork to
// the reaped exit, its exit status, peak memory and output size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::bench {

struct ProcessOutcome {
    // -1 when the program could not be started or reaped.
    double ms = -1;
    // The exit status, or 128 plus the signal that ended it.
    int status = -1;
    double maxRssMb = 0;
    uint64_t outBytes = 0;
};

// Forks, once, the small process that runs every later timedRun of this
// program. The kernel's peak-memory figure for a child includes what its
// parent held when it forked (the high-water mark outlives exec), so a
// benchmark that has grown would make each program it runs look as large
// as itself. Call it early, while this process is still small (after any
// namespace set-up the programs must share). Without it, timedRun forks
// from this process.
void startLauncher();

// Runs argv with extra environment entries ("NAME=value"), standard output
// into outPath (standard error to /dev/null), in the network namespace
// netns when one is named.
ProcessOutcome timedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& outPath, const std::string& netns = "");

} // namespace tw::bench
