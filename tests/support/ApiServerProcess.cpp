/*
 * Runs a tidewheel server, or another program, as a forked child whose standard output and error
 * are appended to a log file, and follows it through that log and waitpid. start() kills any
 * earlier child, builds the arguments with commandLine(), notes the log's current size so log()
 * returns only this run's text, and forks. waitReady() polls the log for the ready line and parses
 * the listening address into host and port. The waiting and stopping methods share mPid, which
 * drops to -1 once the child is reaped, so later calls do nothing.
 */
#include "tests/support/ApiServerProcess.h"

#include "tests/support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tw::test {

std::string tidewheelProgram() {
    return TW_TIDEWHEEL_PATH;
}

std::vector<std::string> ApiServerProcess::quietOptions() {
    return {"--disable-telemetry", "--debug-network-probe-address", "127.0.0.1", "--log-level", "6"};
}

std::vector<std::string> ApiServerProcess::commandLine(const std::vector<std::string>& options) const {
    if (!program.empty()) {
        std::vector<std::string> args{program};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
    std::vector<std::string> seams, server;
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string& option = options[i];
        // rfind with position 0 matches only at the start, so this is a prefix test for "--seam-".
        if (option.rfind("--seam-", 0) != 0) {
            server.push_back(option);
            continue;
        }
        seams.push_back(option);
        const bool takesValue =
            option == "--seam-hold-method" || option == "--seam-hold-ms" || option == "--seam-force-result";
        // For example {"--seam-hold-ms","500","--port","0"} gives seams {"--seam-hold-ms","500"}
        // and server {"--port","0"}; a value-taking seam at the very end is kept without a value.
        if (takesValue && i + 1 < options.size()) seams.push_back(options[++i]);
    }
    std::vector<std::string> args{seams.empty() ? tidewheelProgram() : testProgram("tidewheel_seams")};
    args.insert(args.end(), seams.begin(), seams.end());
    args.push_back("server");
    // A single-value option given twice is refused, so a default goes in
    // only where the caller did not name the option.
    const std::vector<std::string> quiet = quietOptions();
    for (size_t i = 0; i < quiet.size(); ++i) {
        const bool named = std::find(server.begin(), server.end(), quiet[i]) != server.end();
        // An entry takes a value when the next one does not begin with "--": "--log-level" pairs
        // with "6", while "--disable-telemetry" stands alone.
        const bool takesValue = i + 1 < quiet.size() && quiet[i + 1].rfind("--", 0) != 0;
        if (!named) {
            args.push_back(quiet[i]);
            if (takesValue) args.push_back(quiet[i + 1]);
        }
        // Skips the value whether or not the option was added, so it is never read as an option
        // name.
        if (takesValue) ++i;
    }
    args.insert(args.end(), server.begin(), server.end());
    return args;
}

bool ApiServerProcess::start(const std::vector<std::string>& options, const std::string& log,
                             const std::vector<int>& inherit) {
    kill();
    mLog = log;
    struct stat status {};
    // Taken before the child writes, so log() skips output that earlier runs appended to the same
    // file; a missing file starts at 0.
    mLogStart = ::stat(log.c_str(), &status) == 0 ? size_t(status.st_size) : 0;
    host.clear();
    port = 0;
    std::vector<std::string> args = commandLine(options);
    const std::string path = args.front();
    // Opened before fork so the child only has to call setns; an unopenable namespace fails start
    // without forking.
    const int nsFd = netns.empty() ? -1 : ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (!netns.empty() && nsFd < 0) return false;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
        if (nsFd >= 0) ::close(nsFd);
        return false;
    }
    mPid = ::fork();
    if (mPid == 0) {
        // Exit code 126 marks a failed namespace switch and 127 a failed execv, as waitExit() will
        // report them.
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // Clearing FD_CLOEXEC keeps these descriptors open across execv; the duplicates on 1 and 2
        // carry no close-on-exec flag either.
        for (const int fd : inherit) ::fcntl(fd, F_SETFD, 0);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out);
    if (nsFd >= 0) ::close(nsFd);
    // A failed fork leaves mPid at -1, so start returns false.
    return mPid > 0;
}

std::string ApiServerProcess::log() const {
    std::ifstream in(mLog, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    // Empty when the file is now shorter than mLogStart.
    return all.size() > mLogStart ? all.substr(mLogStart) : std::string();
}

bool ApiServerProcess::waitReady(int timeoutMs) {
    bool ended = false;
    const bool ready = waitFor(
        [&] {
            if (log().find("Server ready.") != std::string::npos) return true;
            int status = 0;
            if (mPid > 0 && ::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                ended = true;
            }
            return ended;
        },
        timeoutMs);
    // A child that printed the ready line and then exited still passes the wait, but its address
    // is not read.
    if (!ready || ended) return false;
    const std::string text = log();
    const std::string marker = "Listening for API connections on ";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    const size_t end = text.find_first_of("\r\n", at);
    const std::string address = text.substr(at + marker.size(), end - at - marker.size());
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = uint16_t(std::stoul(address.substr(colon + 1)));
    return true;
}

std::optional<int> ApiServerProcess::waitExit(int timeoutMs) {
    if (mPid <= 0) return std::nullopt;
    int status = 0;
    if (!waitFor([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, timeoutMs)) return std::nullopt;
    mPid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGTERM (15) yields 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

void ApiServerProcess::signal(int number) {
    if (mPid > 0) ::kill(mPid, number);
}

void ApiServerProcess::kill() {
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    mPid = -1;
}

int ApiServerProcess::threadsNamed(const std::string& name) const {
    if (mPid <= 0) return 0;
    const std::string dir = "/proc/" + std::to_string(mPid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (!tasks) return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(dir + "/" + entry->d_name + "/comm");
        std::string line;
        // Each task's comm file holds its thread name on one line, compared whole.
        if (std::getline(comm, line) && line == name) ++count;
    }
    ::closedir(tasks);
    return count;
}

} // namespace tw::test
