// The scripted receiver as a process of its own, for tests that kill it:
//   scripted_receiver [port]
// Binds 127.0.0.1:port (0: any free port), prints "port <n>" on a line of
// its own once it receives, and runs until standard input closes or it is
// killed. Files are written with the server's own identity.
#include "tests/support/transfer/ScriptedReceiver.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    tw::test::ScriptedReceiver::initProcess();
    tw::test::ScriptedReceiver::Options options;
    if (argc > 1) options.port = static_cast<uint16_t>(std::atoi(argv[1]));
    tw::test::ScriptedReceiver receiver(options);
    if (!receiver.start()) {
        std::fprintf(stderr, "cannot bind port %u\n", options.port);
        return 2;
    }
    std::printf("port %u\n", receiver.port());
    std::fflush(stdout);
    // The reader of the port stops reading: later log lines must not block
    // or kill the receiver.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    receiver.stop();
    return 0;
}
