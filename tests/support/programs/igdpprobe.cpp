// Runs one kz::IGDP as a receiver would, for tests that put it in a network
// namespace of their own (the NAT-PMP library finds the gateway in the
// process's routing table, so it must run inside the namespace).
//
//   igdpprobe LOCAL_ADDRESS INTERNAL_PORT EXTERNAL_PORT [UPDATE_INTERVAL_MS]
//
// Every log message is printed as "log\t<channel number>\t<text>". Commands,
// one per line on standard input, each answered with one line:
//   interrupt  runs the next update at once          -> "interrupted"
//   mode       the IGDP's mode                        -> "mode\t<n>"
//   threads    how many threads are named "igdp"      -> "threads\t<n>"
//   quit (or end of input) destroys the IGDP          -> "done"
#include "server/runtime/igdp.h"

#include "arch/Debug.h"

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::mutex sOutputMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(sOutputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void logCallback(void*, q7::Debug::Channel channel, const char* text) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    say("log\t" + std::to_string(unsigned(channel)) + "\t" + line);
}

int igdpThreads() {
    namespace fs = boost::filesystem;
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::ifstream(entry.path() / "comm") >> comm;
        if (comm == "igdp") ++count;
    }
    return count;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s LOCAL_ADDRESS INTERNAL_PORT EXTERNAL_PORT [UPDATE_INTERVAL_MS]\n", argv[0]);
        return 2;
    }
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.outputCallback = &logCallback;
    settings.outputContext = nullptr;
    settings.outputFile = nullptr;
    settings.channelMask = 0x7f;
    q7::Debug::configure(settings);

    auto igdp = std::make_unique<kz::IGDP>();
    if (argc > 4) igdp->setUpdateIntervalMs(int32_t(std::atoi(argv[4])));
    const bool started =
        igdp->startServiceThread(argv[1], uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])));
    say(std::string("started\t") + (started ? "1" : "0"));

    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        const std::string command(line);
        if (command == "interrupt") {
            igdp->service().interrupt();
            say("interrupted");
        } else if (command == "mode") {
            say("mode\t" + std::to_string(int(igdp->mode())));
        } else if (command == "threads") {
            say("threads\t" + std::to_string(igdpThreads()));
        } else if (command == "quit") {
            break;
        }
    }
    igdp.reset();
    say("done");
    return 0;
}
