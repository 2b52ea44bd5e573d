/*
 * Records what a WAN benchmark has to undo and undoes it at exit or on a terminating signal. That
 * covers the WAN script's "up" state, forked children and a mounted work root. Paths go into fixed
 * arrays and child pids into fixed atomic slots, so the signal handler touches no allocated
 * memory. arm registers cleanUp with atexit and installs onSignal. cleanUp kills and reaps
 * remembered children, runs the script's "down" and restores the buffer limits; the handler also
 * unmounts and removes the work root.
 */
#include "bench/support/WanCleanUp.h"

#include "bench/support/TransferBench.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tw::bench::wancleanup {
namespace {

// Written before the handlers are armed, read from them: fixed storage only.
char sWanScript[4096] = {0};
char sMountedRoot[4096] = {0};
std::atomic<bool> sWanUp{false};
// Up to 64 children are tracked; rememberChild drops a pid silently when every slot is taken.
constexpr int kMaxChildren = 64;
std::atomic<pid_t> sChildren[kMaxChildren];

void onSignal(int signal) {
    cleanUp();
    if (sMountedRoot[0] != '\0') {
        ::umount2(sMountedRoot, MNT_DETACH);
        ::rmdir(sMountedRoot);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

void setWanScript(const std::string& path) { std::snprintf(sWanScript, sizeof sWanScript, "%s", path.c_str()); }

void setMountedRoot(const std::string& path) {
    std::snprintf(sMountedRoot, sizeof sMountedRoot, "%s", path.c_str());
}

void rememberChild(pid_t pid) {
    for (auto& slot : sChildren) {
        pid_t empty = 0;
        // The compare-exchange claims the first zero slot, so concurrent callers never share one.
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void forgetChild(pid_t pid) {
    for (auto& slot : sChildren) {
        pid_t expected = pid;
        // Clears only the first slot holding pid.
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

bool wanUp(unsigned rateMbit, unsigned rttMs, const std::string& loss, bool quiet) {
    // Rate 100, rtt 40 and loss "0.1" give: bash '<script>' up 100 40 0.1.
    const std::string command = "bash '" + std::string(sWanScript) + "' up " + std::to_string(rateMbit) + " " +
                                std::to_string(rttMs) + " " + loss + (quiet ? " >/dev/null" : "");
    // Set first: a signal during the script still takes down what it made.
    sWanUp = true;
    // Flushed so this process's buffered output appears before the script's.
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) {
        // Takes down whatever the failed script already set up.
        wanDownNow();
        return false;
    }
    return true;
}

void wanDownNow() {
    // The exchange makes teardown run at most once per up, even when reached from both a signal
    // and atexit.
    if (!sWanUp.exchange(false) || sWanScript[0] == '\0') return;
    std::fflush(stdout);
    // fork and execl with /dev/null as standard output run the script's "down" without
    // std::system.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execl("/bin/bash", "bash", sWanScript, "down", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
}

void cleanUp() {
    for (auto& slot : sChildren) {
        // exchange clears each slot, so a later cleanUp does not kill the same pid again.
        const pid_t pid = slot.exchange(0);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    wanDownNow();
    bufferlimits::restore();
}

void arm() {
    std::atexit(cleanUp);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, onSignal);
}

} // namespace tw::bench::wancleanup
