// A relay server as a child process: relayserver <listen-address> <port>.
// Logs INFO, WARNING and ERROR on standard output; runs until killed
// (SIGTERM). Exits with 7 when it cannot listen, 1 on bad arguments.
#include "arch/Debug.h"
#include "arch/NetAddress.h"
#include "server/transport/relayserver.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <listen-address> <port>\n", argv[0]);
        return 1;
    }
    const long port = std::strtol(argv[2], nullptr, 10);
    kz::NetAddress address;
    std::string error;
    if (port < 0 || port > 65535 ||
        !kz::lookupNetAddressByName(argv[1], static_cast<unsigned short>(port), &address, &error,
                                    kz::kNetAddressStream)) {
        std::fprintf(stderr, "bad listen address %s:%s %s\n", argv[1], argv[2], error.c_str());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.outputFile = stdout;
    settings.channelMask = q7::Debug::INFO | q7::Debug::WARNING | q7::Debug::ERROR;
    q7::Debug::configure(settings);

    static kz::RelayServer server;
    return server.run(address) ? 0 : 7;
}
