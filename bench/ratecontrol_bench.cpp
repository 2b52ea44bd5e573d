// Send-rate control benchmarks.
//
// wan:       the real controller on a simulated 1 Gbit/s path for 180 s per
//            cell (algorithms 0-4 x RTT 1/20/100/300 ms x random loss
//            0/1/3/10 %, plus 5 and 7 % for algorithms 0 and 4 at 100 ms),
//            against a baseline in the same run: control disabled, sending at
//            exactly the bottleneck rate. The steady state is the last 60 s.
// cost:      the controller's calls and its reading of the system clock
//            (logging off and INFO on) against one 1200-byte loopback sendto.
// rebalance: one balancer rebalance over 10, 100 and 1,000 active senders of
//            distinct maxima.
//
// ramp:      the default algorithm alone on the 1 Gbit/s, 100 ms path
//            without loss and at 1 % loss: the time to 900 Mbit/s that its
//            steps allow (delivered, and the controller's target), to set
//            beside the one measured between processes.
// small:     200 small transfers one after another, as a sender and a
//            receiving source exchange them (the receive history and the
//            acknowledgement's packed count between them, lossless, in
//            simulated time): the rate before and after them, and after
//            the first 50 (many in a row).
// concurrent: 45 small transfers at once over one connection (112 MB),
//            lossless and unlimited, while the receive loop is busy for
//            400 ms of every second with the sessions that start and
//            complete: datagrams wait in the socket meanwhile and the bytes
//            written just before reach the source after it. The simulated
//            seconds to deliver them and the rate reached, with written bytes
//            counted from their write (as the receiver does) and, as the
//            baseline in the same run, from when the loop takes them in.
//
// The ramp figure is the start of the first whole simulated second that
// delivered at least 900 Mbit.
//
// Usage: bench_ratecontrol_bench [wan|ramp|small|concurrent|cost|rebalance|all] (default all)
//        bench_ratecontrol_bench trace ALGORITHM RTT_MS LOSS_PCT [SECONDS]
#include "tests/support/LinkSimulator.h"

#include "arch/Clock.h"
#include "arch/Debug.h"
#include "server/destinations/destinationmanager.h"
#include "server/transport/ratebalancer.h"
#include "server/receiver/receiver.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiver/receiversource.h"
#include "server/transport/protocol.h"
#include "server/sender/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using tw::test::LinkSimulator;
using Clock = std::chrono::steady_clock;

constexpr double kLinkBitsPerSec = 1e9;
constexpr double kLinkBytesPerSec = kLinkBitsPerSec / 8;
constexpr double kSeconds = 180;
constexpr size_t kSteadyFrom = 120;
constexpr uint64_t kSeed = 20261213;

void quietLog() {
    q7::Debug::Settings settings;
    q7::Debug::configure(settings);
}

void discard(void*, q7::Debug::Channel, const char*) {}

void infoLog() {
    q7::Debug::Settings settings;
    settings.channelMask = q7::Debug::INFO;
    settings.outputCallback = &discard;
    q7::Debug::configure(settings);
}

struct Cell {
    std::string ramp; // seconds to the first 1 s window at >= 90 %, or "not reached"
    // Seconds to the first 1 s window whose mean target rate is >= 90 % of
    // the bottleneck: the controller's own ramp, beside the one the
    // processes' stats give ("controller_time_to_900mbit").
    std::string targetRamp;
    double throughput = 0;
    double target = 0;
    double queueMeanMs = 0;
    double queueP99Ms = 0;
    double tailDropPct = 0;
    double worstSecondTailDropPct = 0;
};

Cell runCell(bool control, uint32_t algorithm, double rttMs, double lossPct) {
    LinkSimulator::Config config;
    config.linkBitsPerSec = kLinkBitsPerSec;
    config.rttMs = rttMs;
    config.lossPct = lossPct;
    config.seed = kSeed;
    config.algorithm = algorithm;
    config.controlEnabled = control;
    config.fixedRate = static_cast<float>(kLinkBytesPerSec);
    config.steadyFromSec = kSteadyFrom;
    LinkSimulator sim(config);
    sim.runFor(kSeconds);

    Cell cell;
    cell.ramp = "not reached";
    cell.targetRamp = "not reached";
    const auto& seconds = sim.perSecond();
    for (size_t i = 0; i < seconds.size(); ++i) {
        if (static_cast<double>(seconds[i].deliveredBytes) * 8 >= 0.9 * kLinkBitsPerSec) {
            cell.ramp = std::to_string(i);
            break;
        }
    }
    for (size_t i = 0; i < seconds.size(); ++i) {
        const auto& s = seconds[i];
        if (s.passes && s.rateSum / static_cast<double>(s.passes) * 8 >= 0.9 * kLinkBitsPerSec) {
            cell.targetRamp = std::to_string(i);
            break;
        }
    }
    double delivered = 0;
    double target = 0;
    uint64_t sent = 0;
    uint64_t dropped = 0;
    const size_t end = std::min<size_t>(seconds.size(), static_cast<size_t>(kSeconds));
    for (size_t i = kSteadyFrom; i < end; ++i) {
        const auto& s = seconds[i];
        delivered += static_cast<double>(s.deliveredBytes);
        target += s.passes ? s.rateSum / static_cast<double>(s.passes) : 0;
        sent += s.sentPackets;
        dropped += s.tailDrops;
        if (s.sentPackets)
            cell.worstSecondTailDropPct =
                std::max(cell.worstSecondTailDropPct,
                         100.0 * static_cast<double>(s.tailDrops) / static_cast<double>(s.sentPackets));
    }
    const double n = static_cast<double>(end - kSteadyFrom);
    cell.throughput = delivered / n / kLinkBytesPerSec;
    cell.target = target / n / kLinkBytesPerSec;
    cell.queueMeanMs = sim.meanQueueDelayMs();
    cell.queueP99Ms = sim.queueDelayPercentileMs(0.99);
    cell.tailDropPct = sent ? 100.0 * static_cast<double>(dropped) / static_cast<double>(sent) : 0;
    return cell;
}

void printCell(const std::string& name, const Cell& cell) {
    std::printf("%s_ramp90: %s%s\n", name.c_str(), cell.ramp.c_str(), cell.ramp == "not reached" ? "" : " s");
    std::printf("%s_target_ramp90: %s%s\n", name.c_str(), cell.targetRamp.c_str(),
                cell.targetRamp == "not reached" ? "" : " s");
    std::printf("%s_throughput: %.3f of bottleneck\n", name.c_str(), cell.throughput);
    std::printf("%s_target: %.3f of bottleneck\n", name.c_str(), cell.target);
    std::printf("%s_queue_mean: %.2f ms\n", name.c_str(), cell.queueMeanMs);
    std::printf("%s_queue_p99: %.2f ms\n", name.c_str(), cell.queueP99Ms);
    std::printf("%s_taildrop: %.3f %%\n", name.c_str(), cell.tailDropPct);
    std::printf("%s_taildrop_worst_second: %.3f %%\n", name.c_str(), cell.worstSecondTailDropPct);
    std::fflush(stdout);
}

std::string cellName(const char* who, double rttMs, double lossPct) {
    char name[96];
    std::snprintf(name, sizeof name, "wan_%s_rtt%g_loss%g", who, rttMs, lossPct);
    return name;
}

void wan() {
    quietLog();
    const double rtts[] = {1, 20, 100, 300};
    const double losses[] = {0, 1, 3, 10};
    for (double rtt : rtts)
        for (double loss : losses) printCell(cellName("baseline", rtt, loss), runCell(false, 0, rtt, loss));
    for (uint32_t algorithm = 0; algorithm <= 4; ++algorithm) {
        const std::string who = "alg" + std::to_string(algorithm);
        for (double rtt : rtts)
            for (double loss : losses) printCell(cellName(who.c_str(), rtt, loss), runCell(true, algorithm, rtt, loss));
    }
    for (double loss : {5.0, 7.0}) {
        printCell(cellName("baseline", 100, loss), runCell(false, 0, 100, loss));
        for (uint32_t algorithm : {0u, 4u}) {
            const std::string who = "alg" + std::to_string(algorithm);
            printCell(cellName(who.c_str(), 100, loss), runCell(true, algorithm, 100, loss));
        }
    }
}

void ramp() {
    quietLog();
    printCell(cellName("alg4", 100, 0), runCell(true, 4, 100, 0));
    printCell(cellName("alg4", 100, 1), runCell(true, 4, 100, 1));
}

// One sender and the receiving side's source of it on one simulated clock;
// datagrams arrive at once and nothing is lost.
class SmallTransfers {
public:
    SmallTransfers() : mSource(kz::NetAddress(0x7F000001, 4000, kz::NetAddress::kHostOrder), mClock) {
        mRate.setClock(mClock);
        mRate.setSendRate(1250000.0f);
        mRate.start(mClock.nowUs());
    }

    float rate() const { return mRate.sendRate(); }

    // A manifest answered at once, a progress check answered a second
    // later, the data block answered half a second later, and the client's
    // time to see the end and create the next transfer.
    void transfer() {
        send(340);
        ack();
        idle(2000000);
        send(8);
        idle(1000000);
        ack();
        send(1048);
        idle(500000);
        ack();
        idle(1000000);
    }

private:
    static constexpr uint64_t kPassUs = 10000;
    static constexpr uint32_t kWireOverhead = 28;

    void send(uint32_t bytes) {
        const uint64_t start = mClock.nowUs();
        const uint32_t stamp = uint32_t(start - mRate.mStartTime);
        mClock.advanceUs(100);
        mSource.bytesReceived(bytes + kWireOverhead, mClock.nowUs(), start);
        mSource.setAckTimeStamp(stamp, mClock.nowUs());
        mClock.setNowUs(start + kPassUs);
        mRate.bytesSent(start, start + kPassUs, bytes);
        mRate.updateSendRate(true);
        mSource.serviceBytesReceived(mClock.nowUs());
    }

    void ack() {
        kz::AckBlockHeader header;
        kz::packAckRecvRate(&header, mSource.ackRecvRate().bytes);
        mRate.ackRecv(mClock.nowUs(), mSource.ackTimeStamp(), kz::unpackAckRecvRate(header), -1.0f);
    }

    void idle(uint64_t us) {
        for (const uint64_t end = mClock.nowUs() + us; mClock.nowUs() < end;) {
            const uint64_t start = mClock.nowUs();
            mClock.advanceUs(kPassUs);
            mRate.bytesSent(start, start + kPassUs, 0);
            mRate.updateSendRate(false);
            mSource.serviceBytesReceived(mClock.nowUs());
        }
    }

    tw::test::FakeClock mClock;
    kz::RateController mRate;
    kz::ReceiverSource mSource;
};

void small() {
    quietLog();
    SmallTransfers link;
    link.transfer();
    const double before = double(link.rate()) * 8e-6;
    for (int i = 0; i < 50; ++i) link.transfer();
    const double after50 = double(link.rate()) * 8e-6;
    for (int i = 50; i < 200; ++i) link.transfer();
    const double after = double(link.rate()) * 8e-6;
    std::printf("many_in_a_row_rate_after_50: %.3f Mbit/s\n", after50);
    std::printf("many_in_a_row_rate_ratio_50: %.3f after/before\n", before > 0 ? after50 / before : 0.0);
    std::printf("small_transfers_rate_before: %.3f Mbit/s\n", before);
    std::printf("small_transfers_rate_after_200: %.3f Mbit/s\n", after);
    std::printf("small_transfers_rate_ratio: %.3f after/before\n", before > 0 ? after / before : 0.0);
    std::fflush(stdout);
}

// One connection carrying many small transfers at once, lossless and
// unlimited, whose receive loop is busy for kBusyUs of every second (the
// sessions that start and complete): datagrams wait in the socket meanwhile,
// the bytes written just before reach the source only after it, then the
// loop reads the waiting datagrams; each session acknowledges at most every
// 300 ms, so all of them answer right after a busy spell.
class ManyAtOnce {
public:
    explicit ManyAtOnce(bool countFromWrite)
        : mCountFromWrite(countFromWrite),
          mSource(kz::NetAddress(0x7F000001, 4000, kz::NetAddress::kHostOrder), mClock) {
        mRate.setClock(mClock);
        mRate.setSendRate(1250000.0f);
        mRate.start(mClock.nowUs());
    }

    // Simulated seconds until `total` bytes were written at the receiver.
    double deliver(uint64_t total) {
        const uint64_t begin = mClock.nowUs();
        while (mDelivered < total && mClock.nowUs() - begin < 600000000) pass();
        return double(mClock.nowUs() - begin) / 1e6;
    }

    float rate() const { return mRate.sendRate(); }
    uint32_t cuts() const { return mCuts; }

private:
    static constexpr uint64_t kPassUs = 10000;
    static constexpr uint64_t kBusyUs = 400000;
    static constexpr uint32_t kWireOverhead = 28;

    struct Datagrams {
        uint32_t stamp;
        uint64_t writtenAt;
        uint32_t bytes;
    };

    void pass() {
        const uint64_t start = mClock.nowUs();
        const uint32_t bytes = uint32_t(mRate.sendRate() * kPassUs / 1000000);
        mSocket.push_back(Datagrams{uint32_t(start - mRate.mStartTime), 0, bytes + kWireOverhead});
        mClock.setNowUs(start + kPassUs);
        mRate.bytesSent(start, start + kPassUs, bytes);
        const uint64_t now = mClock.nowUs();
        if ((now - mRate.mStartTime) % 1000000 < 1000000 - kBusyUs) receiveLoop(now);
        const float before = mRate.sendRate();
        mRate.updateSendRate(true);
        if (mRate.sendRate() < before) ++mCuts;
    }

    void receiveLoop(uint64_t now) {
        for (const Datagrams& d : mWritten) {
            const uint64_t at = mCountFromWrite ? d.writtenAt : now;
            mSource.bytesReceived(d.bytes, at, d.writtenAt - 50);
            mSource.setAckTimeStamp(d.stamp, at);
            mDelivered += d.bytes - kWireOverhead;
        }
        mWritten.clear();
        for (Datagrams& d : mSocket) {
            d.writtenAt = now + 100;
            mWritten.push_back(d);
        }
        mSocket.clear();
        mSource.serviceBytesReceived(now);
        if (now - mLastAck < 300000 || mSource.ackRecvRate().bytes == 0) return;
        mLastAck = now;
        kz::AckBlockHeader header;
        kz::packAckRecvRate(&header, mSource.ackRecvRate().bytes);
        mRate.ackRecv(now, mSource.ackTimeStamp(), kz::unpackAckRecvRate(header), -1.0f);
    }

    const bool mCountFromWrite;
    tw::test::FakeClock mClock;
    kz::RateController mRate;
    kz::ReceiverSource mSource;
    std::vector<Datagrams> mSocket;
    std::vector<Datagrams> mWritten;
    uint64_t mLastAck = 0;
    uint64_t mDelivered = 0;
    uint32_t mCuts = 0;
};

void concurrent() {
    quietLog();
    // 40 + 5 trees of small files, as the two servers of a busy pair
    // exchange them: 112 MB.
    constexpr uint64_t kTotal = 112000000;
    for (const bool fromWrite : {true, false}) {
        ManyAtOnce link(fromWrite);
        const double seconds = link.deliver(kTotal);
        const char* name = fromWrite ? "many_at_once" : "many_at_once_baseline_counted_at_takein";
        std::printf("%s_seconds_112mb: %.2f s\n", name, seconds);
        std::printf("%s_mbit: %.2f Mbit/s\n", name, kTotal * 8e-6 / seconds);
        std::printf("%s_rate_at_end: %.2f Mbit/s\n", name, double(link.rate()) * 8e-6);
        std::printf("%s_rate_cuts: %u cuts\n", name, link.cuts());
    }
    std::fflush(stdout);
}

// A clock for one thread, moved by the loop itself: plain loads and stores,
// so that the figures hold the controller's calls and its clock reads, not
// the atomic updates of the tests' shared fake clock.
class FakeClock : public kz::Clock {
public:
    uint64_t t = 100000000;

protected:
    uint64_t readNowUs() const override { return t; }
};

template <typename F>
double nsPerCall(uint64_t calls, F body) {
    const auto start = Clock::now();
    for (uint64_t i = 0; i < calls; ++i) body(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(calls);
}

// A controller past its start phase, sending at 10 MB/s.
void prime(kz::RateController& rc, FakeClock& clock) {
    rc.setClock(clock);
    rc.setSendRate(1e7f);
    rc.start(clock.t);
    rc.ackRecv(clock.t, 0, 1e7f, -1);
    rc.updateSendRate(true);
    for (int i = 0; i < 300; ++i) {
        rc.bytesSent(clock.t, clock.t + 1000, 100000);
        clock.t += 10000;
    }
}

void controllerCost(const char* mode) {
    const uint64_t calls = 2000000;
    {
        // A controller on the system clock: what a sender pays per reading.
        kz::RateController rc;
        uint64_t sum = 0;
        const double ns = nsPerCall(calls, [&](uint64_t) { sum += rc.now(); });
        if (sum == 0) std::printf("(clock at zero)\n");
        std::printf("controller_now_realclock_%s: %.1f ns\n", mode, ns);
    }
    {
        FakeClock clock;
        kz::RateController rc;
        prime(rc, clock);
        const double ns = nsPerCall(calls, [&](uint64_t) {
            rc.bytesSent(clock.t, clock.t + 1000, 12000);
            clock.t += 11000;
        });
        std::printf("controller_bytesSent_%s: %.1f ns\n", mode, ns);
    }
    {
        FakeClock clock;
        kz::RateController rc;
        prime(rc, clock);
        const double ns = nsPerCall(calls, [&](uint64_t i) {
            clock.t += 1000;
            rc.ackRecv(clock.t, static_cast<uint32_t>(clock.t - 30000 - rc.mStartTime), 9e6f + float(i % 7), -1);
        });
        std::printf("controller_ackRecv_%s: %.1f ns\n", mode, ns);
    }
    {
        FakeClock clock;
        kz::RateController rc;
        prime(rc, clock);
        rc.updateSendRate(true); // evaluates; the calls below, at the same moment, never do
        const double ns = nsPerCall(calls, [&](uint64_t) { rc.updateSendRate(true); });
        std::printf("controller_updateSendRate_noeval_%s: %.1f ns\n", mode, ns);
    }
    {
        // An evaluation every call: each is preceded by a pass and an
        // acknowledgement, whose cost is measured alone and subtracted.
        const uint64_t evals = 200000;
        auto run = [&](bool update) {
            FakeClock clock;
            kz::RateController rc;
            prime(rc, clock);
            return nsPerCall(evals, [&](uint64_t i) {
                rc.bytesSent(clock.t, clock.t + 1000, 8000000);
                clock.t += 801000;
                rc.ackRecv(clock.t, static_cast<uint32_t>(clock.t - 30000 - rc.mStartTime), 9e6f + float(i % 5), -1);
                if (update) rc.updateSendRate(true);
            });
        };
        const double with = run(true);
        const double without = run(false);
        std::printf("controller_updateSendRate_eval_%s: %.1f ns\n", mode, with - without);
    }
}

void sendtoCost() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("loopback socket");
        std::exit(1);
    }
    char payload[1200];
    std::memset(payload, 'r', sizeof payload);
    char sink[1500];
    const uint64_t calls = 200000;
    double total = 0;
    for (uint64_t done = 0; done < calls; done += 64) {
        const auto start = Clock::now();
        for (int i = 0; i < 64; ++i)
            (void)::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        // Drained untimed, so the receive buffer never overflows.
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(fd);
    std::printf("baseline_loopback_sendto_1200: %.1f ns\n", total / static_cast<double>(calls));
}

void cost() {
    sendtoCost();
    quietLog();
    controllerCost("logoff");
    infoLog();
    controllerCost("infoon");
    quietLog();
}

void rebalance() {
    quietLog();
    for (size_t count : {10u, 100u, 1000u}) {
        kz::ReceiverStaging staging;
        kz::DestinationManager rpcDestinations;
        kz::Receiver receiver(&staging, &rpcDestinations);
        kz::Mutex receiversMutex;
        auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{&receiver});
        balancer->setReceiverMutex(&receiversMutex);
        kz::DestinationManager destinations;
        destinations.setRateBalancer(balancer);
        std::vector<kz::Sender*> senders;
        double sum = 0;
        for (size_t i = 0; i < count; ++i) {
            auto sender = std::make_unique<kz::Sender>();
            const float maximum = 5000.0f + 997.0f * static_cast<float>(i);
            sum += maximum;
            sender->mRateController.setSendRateMax(maximum);
            sender->snapshotSender();
            senders.push_back(sender.get());
            (void)destinations.addConnection("c" + std::to_string(i), std::move(sender));
        }
        kz::RateBalancer::BandwidthParams params;
        params.outgoingRateLimited = true;
        params.outgoingRateLimit = static_cast<float>(sum / 2); // about half the senders satisfied
        balancer->setBandwidthParams(params, &destinations);
        for (kz::Sender* sender : senders) balancer->senderActivated(sender);
        auto drain = [&] {
            for (kz::Sender* sender : senders) processRequestQueue(sender->mRequestQueue, nullptr);
            processRequestQueue(receiver.mRequests, nullptr);
        };
        drain();
        const int rounds = count >= 1000 ? 200 : 2000;
        double total = 0;
        for (int r = 0; r < rounds; ++r) {
            const auto start = Clock::now();
            balancer->rebalance();
            total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            drain();
        }
        std::printf("rebalance_%zu_senders: %.2f us\n", count, total / rounds);
        std::fflush(stdout);
    }
}

void trace(uint32_t algorithm, double rttMs, double lossPct, double seconds) {
    quietLog();
    LinkSimulator::Config config;
    config.algorithm = algorithm;
    config.rttMs = rttMs;
    config.lossPct = lossPct;
    config.seed = kSeed;
    LinkSimulator sim(config);
    sim.runFor(seconds);
    for (size_t i = 0; i < sim.perSecond().size(); ++i) {
        const auto& s = sim.perSecond()[i];
        std::printf("second_%zu: target %.1f Mbit/s delivered %.1f Mbit/s sent %llu tail %llu random %llu\n", i,
                    s.passes ? s.rateSum / double(s.passes) * 8e-6 : 0.0, double(s.deliveredBytes) * 8e-6,
                    (unsigned long long)s.sentPackets, (unsigned long long)s.tailDrops,
                    (unsigned long long)s.randomDrops);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "all";
    if (what == "trace" && argc >= 5) {
        trace(std::atoi(argv[2]), std::atof(argv[3]), std::atof(argv[4]), argc > 5 ? std::atof(argv[5]) : 60);
        return 0;
    }
    if (what == "ramp" || what == "all") ramp();
    if (what == "small" || what == "all") small();
    if (what == "concurrent" || what == "all") concurrent();
    if (what == "cost" || what == "all") cost();
    if (what == "rebalance" || what == "all") rebalance();
    if (what == "wan" || what == "all") wan();
    return 0;
}
