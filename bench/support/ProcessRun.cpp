#include "bench/support/ProcessRun.h"

#include "bench/support/BenchSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw::bench {

ProcessOutcome timedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& outPath, const std::string& netns) {
    ProcessOutcome outcome;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int nsFd = netns.empty() ? -1 : ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        if (out < 0 || null < 0) ::_exit(126);
        ::dup2(out, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (nsFd >= 0) ::close(nsFd);
    if (pid < 0) return outcome;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return outcome;
    outcome.ms = msSince(start);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.maxRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    struct stat info{};
    if (::stat(outPath.c_str(), &info) == 0) outcome.outBytes = static_cast<uint64_t>(info.st_size);
    return outcome;
}

} // namespace tw::bench
