// The tidewheel entry with the server command's test seams set first:
//   tidewheel_seams [seams] <tidewheel arguments>
// Seams, before the mode word:
//   --seam-no-encryption       the API manager is built without encryption
//   --seam-recv-no-encryption  receivers work in clear
//   --seam-hold-method NAME --seam-hold-ms MS
//                              NAME's handler holds its connection thread MS
//   --seam-force-result N      run's result is replaced by N once it returns
//   --seam-stop-before-run     SIGTERM is raised just before the API
//                              manager runs
//   --seam-report-fork-threads each fork prints "threads at fork: N" on
//                              standard error, N the threads of the process
//                              that forks
#include "commands/testseams.h"
#include "commands/tidewheelmain.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void reportThreadsAtFork() {
    int threads = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++threads;
        ::closedir(tasks);
    }
    char line[64];
    const int length = std::snprintf(line, sizeof line, "threads at fork: %d\n", threads);
    if (length > 0 && ::write(STDERR_FILENO, line, size_t(length)) < 0) return;
}

} // namespace

int main(int argc, char** argv) {
    tw::commands::ServerTestSeams& seams = tw::commands::serverTestSeams();
    std::vector<char*> rest{argv[0]};
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seam-no-encryption") {
            seams.encryptionAvailable = false;
        } else if (arg == "--seam-recv-no-encryption") {
            seams.receiversEncrypt = false;
        } else if (arg == "--seam-hold-method" && i + 1 < argc) {
            seams.holdMethod = argv[++i];
        } else if (arg == "--seam-hold-ms" && i + 1 < argc) {
            seams.holdMs = unsigned(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--seam-report-fork-threads") {
            ::pthread_atfork(&reportThreadsAtFork, nullptr, nullptr);
        } else if (arg == "--seam-stop-before-run") {
            seams.stopBeforeRun = true;
        } else if (arg == "--seam-force-result" && i + 1 < argc) {
            seams.forcedRunResult = int(std::strtol(argv[++i], nullptr, 10));
        } else {
            break;
        }
    }
    for (; i < argc; ++i) rest.push_back(argv[i]);
    rest.push_back(nullptr);
    return tw::commands::tidewheelMain(int(rest.size()) - 1, rest.data());
}
