/*
 * Runs the transfer_server test program as a forked child, optionally inside a named network
 * namespace, and talks to it over two pipes. Commands go to its standard input, answer lines come
 * back from its standard output, and its standard error is appended to the log file. start must
 * succeed first: it reads the first line, which must be "port N", and keeps that port. ask writes
 * one command and reads one line through line(), which buffers partial reads in mPending. kill,
 * terminate and finish each end the child in a different way and reset the pipes through closeAll.
 */
#include "tests/support/TransferServerProcess.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tw::test {

bool TransferServerProcess::start(const boost::filesystem::path& config, const boost::filesystem::path& log,
                                  const std::string& netns) {
    // The namespace is opened before the fork, so a missing namespace yields false in the parent
    // before any child exists.
    const int nsFd = netns.empty() ? -1 : ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (!netns.empty() && nsFd < 0) return false;
    int toChild[2], fromChild[2];
    // Both pipes are close-on-exec; the dup2 copies onto standard input and output lose that flag,
    // so the exec'd server keeps only descriptors 0, 1 and 2 from them.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        if (nsFd >= 0) ::close(nsFd);
        return false;
    }
    mLog = log;
    const std::string program = testProgram("transfer_server");
    mPid = ::fork();
    if (mPid == 0) {
        // Exit code 126 here and 127 after a failed exec tell the two failures apart; the parent
        // sees either one only as a missing port line.
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        // If the log cannot be opened, standard error stays the one inherited from the test.
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        ::execl(program.c_str(), program.c_str(), config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The parent closes the child's pipe ends so that reading mOut reaches end-of-file once the
    // child exits, instead of waiting out the timeout.
    if (nsFd >= 0) ::close(nsFd);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    mIn = toChild[1];
    mOut = fromChild[0];
    // For example "port 40123" gives substr(5) "40123" and port 40123. On failure the child keeps
    // running until kill or the destructor reaps it.
    const auto first = line(60000);
    if (!first || first->rfind("port ", 0) != 0) return false;
    port = uint16_t(std::stoul(first->substr(5)));
    return true;
}

std::string TransferServerProcess::ask(const std::string& command) {
    const std::string text = command + "\n";
    // A closed mIn or a short write returns the same empty string as a timeout.
    if (mIn < 0 || ::write(mIn, text.data(), text.size()) != ssize_t(text.size())) return std::string();
    return line(60000).value_or(std::string());
}

void TransferServerProcess::kill() {
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    mPid = -1;
    closeAll();
}

bool TransferServerProcess::terminate() {
    if (mPid <= 0) return false;
    ::kill(mPid, SIGTERM);
    int status = 0;
    // On timeout mPid stays set, so the destructor can still SIGKILL and reap the child.
    const bool ended = waitFor([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, 60000);
    if (!ended) return false;
    mPid = -1;
    closeAll();
    // A server ended by a signal or a nonzero exit has been reaped, but the result is false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool TransferServerProcess::finish(int timeoutMs) {
    if (mIn >= 0) ::close(mIn);
    mIn = -1;
    int status = 0;
    // With no child running, status stays 0, which reads as a clean exit, so the result is true.
    const bool ended = mPid <= 0 || waitFor([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, timeoutMs);
    if (ended) mPid = -1;
    closeAll();
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double TransferServerProcess::peakRssMb() const {
    if (mPid <= 0) return 0;
    // A line such as "VmHWM:   20480 kB" gives 20480 / 1024 = 20 MiB; atof skips the blanks before
    // the number.
    std::ifstream status("/proc/" + std::to_string(mPid) + "/status");
    for (std::string text; std::getline(status, text);)
        if (text.rfind("VmHWM:", 0) == 0) return std::atof(text.c_str() + 6) / 1024.0;
    return 0;
}

std::string TransferServerProcess::tail() const {
    const std::string all = readFile(mLog);
    // Keeps only the last 4000 bytes of the log, or the whole log when it is shorter.
    return mLog.filename().string() + ":\n" + all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
}

// Lines already buffered are returned before any poll. The timeout applies to each poll, so the
// total wait can be longer. On end-of-file or error it returns nullopt, and any unfinished text
// stays in mPending.
std::optional<std::string> TransferServerProcess::line(int timeoutMs) {
    for (;;) {
        const size_t end = mPending.find('\n');
        if (end != std::string::npos) {
            std::string out = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            return out;
        }
        pollfd fd{mOut, POLLIN, 0};
        if (mOut < 0 || ::poll(&fd, 1, timeoutMs) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::read(mOut, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        mPending.append(buffer, size_t(n));
    }
}

void TransferServerProcess::closeAll() {
    if (mIn >= 0) ::close(mIn);
    if (mOut >= 0) ::close(mOut);
    mIn = mOut = -1;
    mPending.clear();
}

// The first word (the status) is skipped. A word such as "d1/t7/50/1024/4096" has its slashes
// turned into spaces and is read field by field; missing fields keep their defaults.
std::vector<Listed> parseList(const std::string& answer) {
    std::vector<Listed> out;
    std::istringstream in(answer);
    std::string word;
    in >> word;
    while (in >> word) {
        Listed entry;
        std::replace(word.begin(), word.end(), '/', ' ');
        std::istringstream fields(word);
        fields >> entry.destinationId >> entry.transferId >> entry.progress >> entry.acked >> entry.blocks;
        out.push_back(entry);
    }
    return out;
}

} // namespace tw::test
