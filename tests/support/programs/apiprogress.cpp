// Runs one request through the API client with its progress line on, so
// that a test can look at standard error under a terminal and without one.
//
//   apiprogress <port> <command> [receive time-out ms]
//
// Connects to 127.0.0.1:<port> (plain), sends the request <command> with no
// parameters, and prints "success: true|false" and the reply's message on
// standard output. Exit status 0 on success, 8 on a refused request, 2 on a
// transport failure (its text on standard error), 1 on bad arguments.
#include "apiclient/api.h"
#include "server/apitransport/apisecuritycontext.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: apiprogress <port> <command> [receive time-out ms]\n");
        return 1;
    }
    const auto port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string command = argv[2];
    const auto timeoutMs = static_cast<uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 15000);

    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    int status = 0;
    try {
        kz::tidewheel::API api("TW", "TZ", false);
        api.connect("127.0.0.1", port, timeoutMs, 0, 0, "");
        api.setProgress(command);
        kz::tidewheel::Response reply;
        const bool success = api.sendCommand(kz::tidewheel::API::makeRawCommand(command, "", false), &reply);
        std::printf("success: %s\nmessage: %s\n", success ? "true" : "false", reply.message.c_str());
        status = success ? 0 : 8;
    } catch (const kz::tidewheel::APIError& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        status = 2;
    }
    std::fflush(stdout);
    kz::APISecurityContext::term();
    return status;
}
