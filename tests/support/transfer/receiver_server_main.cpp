// The real receive server as a process of its own, for tests that kill it:
//   receiver_server <state dir> [port]
// Binds 127.0.0.1:port (0 or none: any free port) with a new random
// instance id, prints "port <n>" on a line of its own once it receives, and
// runs until standard input closes (then it writes its transfer records
// and stops) or it is killed. Accounts are the
// parent's: a child of a test in a private /etc sees the same one.
#include "tests/support/transfer/ReceiverServer.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <state dir> [port]\n", argv[0]);
        return 2;
    }
    ::umask(022);
    tw::test::ReceiverServer::initProcess("receiver_server");
    tw::test::ReceiverServer::Options options;
    options.stateDir = argv[1];
    if (argc > 2) options.port = static_cast<uint16_t>(std::atoi(argv[2]));
    tw::test::ReceiverServer server;
    if (!server.start(options)) {
        std::fprintf(stderr, "receiver did not start on port %u\n", options.port);
        return 2;
    }
    std::printf("port %u\n", server.port());
    std::fflush(stdout);
    // The reader of the port stops reading: later log lines must not block
    // or kill the receiver.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    server.receiver()->serializeTransfers();
    server.stop();
    return 0;
}
