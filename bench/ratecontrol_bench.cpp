// Send-rate control benchmarks.
//
// Usage: bench_ratecontrol [wan|cost|trace ALGORITHM RTT_MS LOSS_PCT [SECONDS]]
#include "tests/support/LinkSimulator.h"

#include "arch/Debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void trace(uint32_t algorithm, double rttMs, double lossPct, double seconds) {
    tw::test::LinkSimulator::Config config;
    config.algorithm = algorithm;
    config.rttMs = rttMs;
    config.lossPct = lossPct;
    tw::test::LinkSimulator sim(config);
    sim.runFor(seconds);
    for (size_t i = 0; i < sim.perSecond().size(); ++i) {
        const auto& s = sim.perSecond()[i];
        std::printf("second %zu: target %.1f Mbit/s delivered %.1f Mbit/s sent %llu tail %llu random %llu\n", i,
                    s.passes ? s.rateSum / double(s.passes) * 8e-6 : 0.0, double(s.deliveredBytes) * 8e-6,
                    (unsigned long long)s.sentPackets, (unsigned long long)s.tailDrops,
                    (unsigned long long)s.randomDrops);
    }
}

} // namespace

int main(int argc, char** argv) {
    q7::Debug::Settings quiet;
    q7::Debug::configure(quiet);
    if (argc >= 5 && std::strcmp(argv[1], "trace") == 0) {
        trace(std::atoi(argv[2]), std::atof(argv[3]), std::atof(argv[4]), argc > 5 ? std::atof(argv[5]) : 60);
        return 0;
    }
    return 0;
}
