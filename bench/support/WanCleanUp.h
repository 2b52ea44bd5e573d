// What a benchmark on the emulated WAN must undo on every way out (normal
// end, exit(), SIGINT/SIGTERM/SIGHUP/SIGPIPE): the child processes it
// started, the link the WAN script brought up, the kernel's socket-buffer
// limits, and the run's tmpfs. Kept in fixed storage, as a signal handler
// reads it.
#pragma once

#include <sys/types.h>

#include <string>

namespace tw::bench::wancleanup {

// The WAN script whose "down" takes the link away.
void setWanScript(const std::string& path);
// The run's tmpfs: unmounted and removed on a signal.
void setMountedRoot(const std::string& path);

// Children killed (SIGKILL) and reaped by cleanUp(); at most 64 at once.
void rememberChild(pid_t pid);
void forgetChild(pid_t pid);

// Runs the WAN script's "up RATE RTT LOSS" (its output to /dev/null when
// quiet); on a failure the link is taken down again and false returned.
bool wanUp(unsigned rateMbit, unsigned rttMs, const std::string& loss, bool quiet);
// Takes the link down now, if it is up.
void wanDownNow();

// Kills the remembered children, takes the link down and restores the
// socket-buffer limits.
void cleanUp();
// cleanUp() at exit, and on the signals above (which also remove the
// tmpfs and then end the process as the signal would).
void arm();

} // namespace tw::bench::wancleanup
