// The start both WAN benchmarks share, before any thread: root, the private
// /etc with the run's account, and a work directory that account can read,
// handed to the clean-up for a signal. Header-only, as only the benchmarks
// that link the test fixtures may use it.
#pragma once

#include "bench/support/TransferBench.h"
#include "bench/support/WanCleanUp.h"
#include "tests/support/EtcSandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace tw::bench {

// Makes *wanScript absolute and gives it to the clean-up. Prints
// "skipped: <why>" and returns false where the benchmark cannot run.
inline bool startWanRun(std::string* wanScript, const char* userName, const char* password, const char* workTag,
                        tw::test::EtcSandbox::Account* account, WorkDirectory* work) {
    if (::geteuid() != 0) {
        std::printf("skipped: needs root\n");
        return false;
    }
    *wanScript = std::filesystem::absolute(*wanScript).lexically_normal().string();
    wancleanup::setWanScript(*wanScript);
    const std::string reason = tw::test::EtcSandbox::setUp();
    if (!reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return false;
    }
    *account = tw::test::EtcSandbox::addUser(userName, password);
    if (!work->make(workTag)) {
        std::printf("skipped: no directory for the files\n");
        return false;
    }
    if (work->mounted) wancleanup::setMountedRoot(work->path);
    ::chmod(work->path.c_str(), 0755);
    std::printf("work_directory_tmpfs: %d bool\n", work->isTmpfs() ? 1 : 0);
    return true;
}

} // namespace tw::bench
