// One tidewheel server as a child process: started with its options, its
// log (standard output and error) appended to a file that the test reads,
// stopped by a signal or by the server itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

class ApiServerProcess {
public:
    ApiServerProcess() = default;
    ~ApiServerProcess() { kill(); }
    ApiServerProcess(const ApiServerProcess&) = delete;
    ApiServerProcess& operator=(const ApiServerProcess&) = delete;

    // Starts the program with the options; log is appended to (made 0600).
    // The descriptors in inherit stay open in the child under their
    // numbers. False when it could not be started.
    //
    // With program empty this runs `tidewheel server <options>`, with
    // quietOptions() first where options do not name them. Options that
    // begin with "--seam-" (with the values of those that take one) are the
    // test seams of the tidewheel_seams program: when there are any, that
    // program runs instead, with the seams before the mode word.
    // With program set, it runs program with options exactly as given.
    bool start(const std::vector<std::string>& options, const std::string& log,
               const std::vector<int>& inherit = {});
    // Waits (up to timeoutMs) until this start's log says "Server ready.",
    // then reads the listening address ("<ip>:<port>") into host and port.
    // False when the process ended first or the time ran out.
    bool waitReady(int timeoutMs = 60000);
    // The exit status once the process ended within the time; a signal's
    // death is 128 + its number.
    std::optional<int> waitExit(int timeoutMs = 60000);
    // Sends a signal (SIGTERM by default) without waiting.
    void signal(int number);
    // SIGKILL and reap.
    void kill();
    bool running() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    // What this start wrote to the log so far.
    std::string log() const;
    // Threads of the process whose name is exactly name.
    int threadsNamed(const std::string& name) const;

    // The server options every test server runs with unless the test names
    // them itself: no telemetry, the network wait's probe aimed at loopback
    // (it passes at once, even in a namespace with only lo) and a log
    // verbose enough for the lines tests look for.
    static std::vector<std::string> quietOptions();
    // The command line start() runs for these options (the program first).
    std::vector<std::string> commandLine(const std::vector<std::string>& options) const;

    std::string host;
    uint16_t port = 0;
    // The network namespace (/var/run/netns/NAME) the next start runs in;
    // empty: this process's.
    std::string netns;
    // The program the next start runs; empty: tidewheel's server command.
    std::string program;

private:
    pid_t mPid = -1;
    std::string mLog;
    size_t mLogStart = 0;
};

// The tidewheel executable of this build.
std::string tidewheelProgram();

} // namespace tw::test
