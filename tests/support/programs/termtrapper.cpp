// Ignores SIGTERM, says "ready" on standard output once it does, then waits
// to be killed. Used to check that a stop by force escalates to SIGKILL.
#include <csignal>
#include <cstdio>
#include <unistd.h>

int main() {
    std::signal(SIGTERM, SIG_IGN);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
}
