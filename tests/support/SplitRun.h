// A program run with its standard output and standard error kept apart,
// standard error on a terminal of its own when asked: output meant for a
// person (progress lines) is written only to a terminal.
#pragma once

#include <string>
#include <vector>

namespace tw::test {

struct SplitRun {
    std::string out;
    std::string err;
    // The exit status; -1 when the program could not be started or did not
    // exit normally.
    int status = -1;
};

// Runs argv with standard output on a pipe and standard error on a new
// pseudo-terminal (raw, so that what arrives is what was written) or on a
// pipe of its own; reads both until the program has closed them.
SplitRun runWithStderrOn(const std::vector<std::string>& argv, bool terminal);

} // namespace tw::test
