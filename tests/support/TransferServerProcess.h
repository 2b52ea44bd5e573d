// One transfer_server test program as a child process: commands written to
// its standard input, one answer line read back for each, its log lines
// appended to a file.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

class TransferServerProcess {
public:
    TransferServerProcess() = default;
    ~TransferServerProcess() { kill(); }
    TransferServerProcess(const TransferServerProcess&) = delete;
    TransferServerProcess& operator=(const TransferServerProcess&) = delete;

    // Starts the program on config, inside the named network namespace when
    // one is given, and waits (up to 60 s) for its "port" line; false when
    // it does not come.
    bool start(const boost::filesystem::path& config, const boost::filesystem::path& log,
               const std::string& netns = std::string());
    // The answer to one command; empty when none came within 60 s.
    std::string ask(const std::string& command);
    // SIGKILL and reap; nothing is saved.
    void kill();
    // SIGTERM; true when the server exited 0 within 60 s.
    bool terminate();
    // Closes standard input, which shuts the server down in order, and
    // waits for it; true when it exited 0 in time.
    bool finish(int timeoutMs);
    // The end of the server's log, for the report of a failure.
    std::string tail() const;

    pid_t pid() const { return mPid; }
    // Its peak resident memory so far, in MiB (VmHWM); 0 when not running.
    double peakRssMb() const;

    uint16_t port = 0;

private:
    std::optional<std::string> line(int timeoutMs);
    void closeAll();

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mPending;
    boost::filesystem::path mLog;
};

// One transfer of the test server's "list" answer: "ok" followed by
// destination/transfer/progress/acked/blocks words.
struct Listed {
    std::string destinationId, transferId;
    unsigned progress = 0;
    unsigned long long acked = 0, blocks = 0;
};

std::vector<Listed> parseList(const std::string& answer);

} // namespace tw::test
