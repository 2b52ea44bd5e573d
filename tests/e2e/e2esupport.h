// Running the real tidewheel executable as a child: one command to its end
// (stdout, stderr, status apart), a server kept running (ApiServerProcess
// with its program set), and network namespaces made for one test.
#pragma once

#include "tests/support/ApiServerProcess.h"

#include <string>
#include <vector>

namespace tw::e2e {

// The tidewheel executable of this build.
std::string tidewheelPath();
// The same entry with test seams (tests/support/programs/tidewheel_seams).
std::string seamsPath();

// Options every test server gets unless the test is about them: nothing
// sent to a telemetry collector, and the network wait's probe aimed at
// loopback so it passes at once.
std::vector<std::string> quietServerOptions();

struct RunOptions {
    // "NAME=value" entries added to the child's environment.
    std::vector<std::string> env;
    int timeoutMs = 60000;
    // Network namespace (/var/run/netns/NAME) to run in; empty: this one.
    std::string netns;
    // The child's umask; -1: inherited.
    int umask = -1;
    // Written to the child's standard input, which is then closed.
    std::string input;
    // The program; empty: tidewheelPath().
    std::string program;
};

struct RunResult {
    std::string out;
    std::string err;
    // The exit code (0..255), 128 + the signal for a death by signal, -1
    // when the time ran out (the child was killed).
    int status = -1;
};

// Runs program with args (the arguments after the program name) and waits
// for its end, bounded by options.timeoutMs.
RunResult run(const std::vector<std::string>& args, const RunOptions& options = {});

// A server of the real executable: `tidewheel server <options>`, its log
// (standard output and error) appended to log.
bool startServer(test::ApiServerProcess& process, const std::vector<std::string>& options, const std::string& log,
                 const std::vector<int>& inherit = {});

// A network namespace that lives as long as the object: only lo (up) in it.
class NetNamespace {
public:
    explicit NetNamespace(const std::string& prefix);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;
    bool ok() const { return mOk; }
    const std::string& name() const { return mName; }
    // Runs a shell command inside the namespace; its exit status.
    int exec(const std::string& command) const;

private:
    std::string mName;
    bool mOk = false;
};

} // namespace tw::e2e
