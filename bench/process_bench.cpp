// Start-and-wait cost of a child process with a large descriptor table:
// q7::Process (fork, descriptor clean-up, execv) against posix_spawn of the
// same program in the same run, and a fork that closes the descriptor table
// one descriptor at a time (what the clean-up would cost without
// close_range).
#include "arch/Process.h"

#include <chrono>
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kRuns = 300;
constexpr rlim_t kOpenFiles = 131072;

template <typename F>
double microsecondsPerRun(F&& run, int runs = kRuns) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) run();
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / runs;
}

} // namespace

int main() {
    rlimit limit{kOpenFiles, kOpenFiles};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // Without the privilege to raise the hard limit, use what is allowed.
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    std::printf("open_files_limit: %llu descriptors\n", static_cast<unsigned long long>(limit.rlim_cur));

    bool ok = true;
    double process = microsecondsPerRun([&] {
        q7::Process child;
        ok = child.start(std::vector<std::string>{"/bin/true"}, 0, {}) && ok;
        child.waitForCompletion();
        ok = child.getExitCode() == 0 && ok;
    });
    double spawn = microsecondsPerRun([&] {
        char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
        pid_t pid;
        ok = ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0 && ok;
        int status = 0;
        ::waitpid(pid, &status, 0);
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    });
    const int tableSize = ::getdtablesize();
    double closeEach = microsecondsPerRun(
        [&] {
            char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
            pid_t pid = ::fork();
            if (pid == 0) {
                for (int fd = tableSize - 1; fd >= 3; --fd) ::close(fd);
                ::execv("/bin/true", argv);
                ::_exit(255);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
        },
        kRuns / 10);
    if (!ok) {
        std::fprintf(stderr, "a child failed\n");
        return 1;
    }
    std::printf("process_start_wait: %.1f us\n", process);
    std::printf("posix_spawn_wait: %.1f us\n", spawn);
    std::printf("fork_close_each_wait: %.1f us\n", closeEach);
    std::printf("process_vs_posix_spawn: %.2f ratio\n", process / spawn);
    return 0;
}
