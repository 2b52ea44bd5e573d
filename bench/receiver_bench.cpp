// One file sent over loopback UDP by the sub-transfer driver to a real
// receive server writing as a real PAM account (a private /etc in this
// process's own mount namespace; needs root), both ends on a private tmpfs.
//
//   bench_receiver_bench [MiB] [rmem_max bytes for the second pass] [cache MiB]
//       defaults: 256 MiB (a full run uses 2048), 8388608, 16 MiB (the
//       receiver's write cache, as the end-to-end tests give it)
//
// Each pass (the machine's rmem_max, then the larger one, restored at the
// end) runs the transfer unlimited and at a sweep of offered budgets per
// 10 ms tick; a budgeted run sends at most 15 seconds' worth of its offered
// rate, so a low rate does not take minutes. Each run is a child process of
// its own, so that its peak RSS and thread times are its own.
//
// Figures per run: file-data Gbit/s, CPU seconds per GiB for the sending
// thread, the receiving side and each receiving thread by name, peak RSS,
// UDP RcvbufErrors during the run, the receiver socket's granted buffers,
// sent, retransmitted, repeated and ignored blocks (the last two from the
// receiver's acknowledgement log line). Baselines: "cp" tmpfs to tmpfs and,
// per pass, a plain blast of 1,048-byte datagrams to a counting receiver.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "bench/support/TransferBench.h"
#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifestmaker.h"
#include "server/receiver/receiver.h"
#include "server/receiver/receiverstaging.h"
#include "server/runtime/atrest.h"
#include "server/runtime/triggermanager.h"
#include "server/sender/sendertransfer.h"
#include "server/transfer/filemapper.h"
#include "server/transfer/transferstate.h"
#include "server/transport/ratebalancer.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/Mutex.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/transfer/SubTransferDriver.h"

#include <boost/filesystem.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using tw::bench::Clock;
using tw::bench::secondsSince;
using tw::test::EtcSandbox;
using tw::bench::print;
using tw::bench::ThreadTime;
using tw::bench::threadTimes;
namespace limits = tw::bench::bufferlimits;

namespace {

constexpr const char* kPassword = "Recv-Bench-Pw-1";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr uint32_t kTickMs = 10;
constexpr size_t kBlastDatagram = 1048;
uint64_t sCacheBytes = 16u << 20;

EtcSandbox::Account sAccount;
fs::path sRoot;

// --- the receiver's acknowledgement log line -----------------------------------

std::mutex sLogMutex;
std::string sLastAckLine;
std::string sCompleteLine;
uint64_t sLogLines = 0;
uint64_t sProblemLines = 0;

void captureLog(void*, q7::Debug::Channel channel, const char* text) {
    std::lock_guard<std::mutex> lock(sLogMutex);
    ++sLogLines;
    // TW_BENCH_LOG=1 shows every captured line on stderr.
    static const bool show = std::getenv("TW_BENCH_LOG") != nullptr;
    if (show) std::fprintf(stderr, "log: %s\n", text);
    if (channel == q7::Debug::INFO_DEBUG || channel == q7::Debug::INFO) {
        if (std::strstr(text, "Send ack;")) sLastAckLine = text;
        if (std::strstr(text, "Transfer complete:")) sCompleteLine = text;
        return;
    }
    if (sProblemLines++ < 10) std::fprintf(stderr, "log: %s\n", text);
}

uint64_t numberBefore(const std::string& text, const char* label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return 0;
    size_t start = at;
    while (start > 0 && text[start - 1] == ' ') --start;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    return std::strtoull(text.c_str() + start, nullptr, 10);
}

// --- one transfer ---------------------------------------------------------------

// Runs in a child process: a receiver wired as the server wires it, one
// sub-transfer of `size` bytes at `budget` bytes per tick.
int runTransfer(const std::string& prefix, const fs::path& source, uint64_t size, uint32_t budget, int run) {
    const fs::path dst = sRoot / ("dst" + std::to_string(run));
    const fs::path state = sRoot / ("state" + std::to_string(run));
    fs::create_directories(dst);
    if (::chown(dst.c_str(), sAccount.uid, sAccount.gid) != 0) return 1;

    kz::User::allowDowngrade();
    kz::User::upgradeThread();
    boost::intrusive_ptr<kz::User> sender = kz::User::createAsLocalNoPassword({});
    if (!sender || !sender->auth("")) {
        std::fprintf(stderr, "no local sending user\n");
        return 1;
    }

    kz::ReceiverStaging staging;
    kz::DestinationManager destinations;
    kz::SharedTokenManager tokens;
    kz::Mutex senderMutex;
    kz::Mutex receiversMutex;
    auto receiver = std::make_unique<kz::Receiver>(&staging, &destinations);
    auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{receiver.get()});
    balancer->setSenderMutex(&senderMutex);
    balancer->setReceiverMutex(&receiversMutex);
    receiver->setRateBalancer(balancer);
    std::array<uint8_t, 12> uid{};
    for (size_t i = 0; i < uid.size(); ++i) uid[i] = uint8_t(i + 1);
    const kz::NetAddress local(0x7F000001u, 0, kz::NetAddress::kHostOrder);
    if (!receiver->start(state.string(), uid, 0x0123456789ABCDEFull, true, local, false, false,
                         kz::Receiver::EncryptionParams(), kz::NetAddress(), {}, false, 4, sCacheBytes, nullptr,
                         &staging, nullptr, &tokens, false)) {
        std::fprintf(stderr, "receiver did not start\n");
        return 1;
    }
    const uint16_t port = receiver->boundPort();

    kz::ManifestMaker maker;
    std::string error;
    std::vector<kz::ManifestMaker::FileData> records{
        {source.string(), "file", size, 1700000000000000ull, false, 0}};
    if (!maker.addFileData(records, sender, &error)) {
        std::fprintf(stderr, "manifest: %s\n", error.c_str());
        return 1;
    }
    char transferId[33];
    std::snprintf(transferId, sizeof transferId, "0123456789abcdef0123456789ab%04x", run & 0xFFFF);
    auto generated = maker.generateManifests(dst.string(), sAccount.name, kPassword, "", "", "", 0, 0,
                                             kz::Manifest::OverwriteAlways, 0, transferId, {}, "",
                                             uint64_t(0xFFFFFFFF) * 256);
    if (!generated.success() || generated.value().sets.size() != 1) {
        std::fprintf(stderr, "manifests: %s\n", generated.message().c_str());
        return 1;
    }

    kz::FileMapper mapper{kz::FileMapper::Read, 512};
    kz::SenderTransfer transfer(&mapper, nullptr, generated.value().sets[0], kz::TransferFlag_FileData, 1,
                                kz::MinCipherAny, sender);
    if (transfer.hasError()) {
        std::fprintf(stderr, "sub-transfer: %s\n", transfer.lastErrorMessage().c_str());
        return 1;
    }
    tw::test::SubTransferDriver::Options options;
    options.budget = budget;
    options.tickMs = kTickMs;
    tw::test::SubTransferDriver driver(transfer, kz::NetAddress(0x7F000001u, port, kz::NetAddress::kHostOrder),
                                       kz::Clock::real(), options);

    const int mainTid = ::getpid();
    const std::map<int, ThreadTime> before = threadTimes();
    const std::string processName = before.count(mainTid) ? before.at(mainTid).name : "";
    const double cpuBefore = tw::bench::processCpuSeconds();
    const tw::bench::UdpCounters udpBefore = tw::bench::udpCounters();
    const Clock::time_point start = Clock::now();
    if (!driver.start()) {
        std::fprintf(stderr, "driver did not start\n");
        return 1;
    }
    // Generous: a stall shows as a failed run, not as a hang.
    const double offered = budget == UINT32_MAX ? 0.0 : double(budget) * 1000.0 / kTickMs;
    const int timeoutMs = int(std::min(3.6e6, 120000.0 + (offered > 0 ? 3000.0 * double(size) / offered : 0.0)));
    const bool finished = driver.waitFinished(timeoutMs);
    const double seconds = secondsSince(start);
    const std::map<int, ThreadTime> after = threadTimes();
    const double cpuAfter = tw::bench::processCpuSeconds();
    const tw::bench::UdpCounters udpAfter = tw::bench::udpCounters();
    int recvBuffer = 0;
    int sendBuffer = 0;
    const bool buffers = tw::bench::socketBuffers(port, &recvBuffer, &sendBuffer);
    const tw::test::SubTransferDriver::Stats driverStats = driver.stats();
    const bool complete = finished && transfer.getState() == kz::SenderTransfer::State_Complete;
    driver.stop();
    receiver->stop();

    const double tick = double(::sysconf(_SC_CLK_TCK));
    double senderSeconds = 0;
    double mainSeconds = 0;
    std::map<std::string, double> receiverThreads;
    for (const auto& [tid, time] : after) {
        const auto old = before.find(tid);
        const uint64_t base = old != before.end() && old->second.name == time.name ? old->second.ticks : 0;
        const double delta = double(time.ticks - std::min(time.ticks, base)) / tick;
        if (tid == mainTid) mainSeconds += delta;
        // The driver's thread is the only one that keeps the process's
        // name; the receiver names its threads.
        else if (time.name == processName) senderSeconds += delta;
        else receiverThreads[time.name] += delta;
    }
    // Threads that ended during the run (the file-creation task) count for
    // the receiving side.
    double receiverSeconds = (cpuAfter - cpuBefore) - senderSeconds - mainSeconds;
    if (receiverSeconds < 0) receiverSeconds = 0;

    kz::TransferStats stats;
    transfer.getStats(&stats, kz::SenderTransfer::StatsStream_Files);
    std::string ackLine;
    bool completeLine = false;
    uint64_t logLines = 0;
    {
        std::lock_guard<std::mutex> lock(sLogMutex);
        // The receiver's closing line has the transfer's totals; without it
        // (a stalled run) the last acknowledgement's.
        completeLine = !sCompleteLine.empty();
        ackLine = completeLine ? sCompleteLine : sLastAckLine;
        logLines = sLogLines;
    }
    const bool identical = complete && tw::bench::sameBytes(source.string(), (dst / "file").string());
    const double gib = double(size) / kGiB;

    print(prefix, "file_bytes", double(size) / (1024.0 * 1024.0), "MiB");
    print(prefix, "offered_rate", offered * 8.0 / 1e9, "Gbit/s (0 = unlimited)");
    print(prefix, "complete_and_identical", complete && identical ? 1.0 : 0.0, "bool");
    if (!complete) std::fprintf(stderr, "%s: state %d, %s\n", prefix.c_str(), int(transfer.getState()),
                                transfer.lastErrorMessage().c_str());
    print(prefix, "seconds", seconds, "s");
    print(prefix, "file_data_rate", double(size) * 8.0 / seconds / 1e9, "Gbit/s");
    print(prefix, "cpu_sender_thread", senderSeconds / gib, "s/GiB");
    print(prefix, "cpu_receiver_side", receiverSeconds / gib, "s/GiB");
    for (const auto& [name, value] : receiverThreads) {
        if (value <= 0) continue;
        std::printf("%s_cpu_receiver_thread_%s: %.3f s/GiB\n", prefix.c_str(), name.c_str(), value / gib);
    }
    print(prefix, "peak_rss", tw::bench::peakRssMb(), "MiB");
    print(prefix, "rcvbuf_errors", double(udpAfter.rcvbufErrors - udpBefore.rcvbufErrors), "datagrams");
    print(prefix, "sndbuf_errors", double(udpAfter.sndbufErrors - udpBefore.sndbufErrors), "datagrams");
    if (buffers) {
        print(prefix, "receiver_socket_rcvbuf_granted", double(recvBuffer), "B");
        print(prefix, "receiver_socket_sndbuf_granted", double(sendBuffer), "B");
    }
    print(prefix, "blocks_total", double(stats.totalBlocks), "blocks");
    print(prefix, "blocks_sent", double(stats.blocksSent), "blocks");
    print(prefix, "blocks_retransmitted", double(stats.blocksRetransmitted), "blocks");
    print(prefix, "packets_sent", double(stats.packetsSent), "packets");
    print(prefix, "sessions", double(driverStats.sessions), "sessions");
    print(prefix, "acks_processed", double(driverStats.acksProcessed), "acks");
    print(prefix, "acks_ignored", double(driverStats.acksIgnored), "acks");
    print(prefix, "receiver_repeated_blocks", double(numberBefore(ackLine, completeLine ? "repeated blocks" : "repeated blks")), "blocks");
    print(prefix, "receiver_ignored_blocks", double(numberBefore(ackLine, completeLine ? "ignored blocks" : "ignored blks")), "blocks");
    print(prefix, "receiver_counts_from_closing_line", completeLine ? 1.0 : 0.0, "bool");
    print(prefix, "log_lines", double(logLines), "lines");
    std::fflush(stdout);
    fs::remove_all(dst);
    fs::remove_all(state);
    return complete && identical ? 0 : 1;
}

// --- baselines ---------------------------------------------------------------------

void cpBaseline(const fs::path& source, uint64_t size) {
    const fs::path copy = sRoot / "cp-copy";
    const double seconds = tw::bench::timedCommand("cp '" + source.string() + "' '" + copy.string() + "'");
    fs::remove(copy);
    if (seconds < 0) {
        std::printf("cp_failed: 1 bool\n");
        return;
    }
    std::printf("cp_tmpfs_to_tmpfs: %.3f Gbit/s\n", double(size) * 8.0 / seconds / 1e9);
}

} // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const uint64_t largeRmem = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8388608;
    const uint64_t size = std::max<uint64_t>(1, mib) << 20;
    if (argc > 3) sCacheBytes = std::max<uint64_t>(1, std::strtoull(argv[3], nullptr, 10)) << 20;

    // Before any thread: the private /etc and mount namespace.
    const std::string reason = EtcSandbox::setUp();
    if (!reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 0;
    }
    // A tmpfs of our own, seen only in this namespace; /dev/shm when the
    // mount is refused.
    tw::bench::WorkDirectory work;
    if (!work.make("twrecvbench")) {
        std::printf("skipped: no directory for the files\n");
        return 0;
    }
    sRoot = work.path;
    std::printf("work_directory_private_mount: %d bool\n", work.mounted ? 1 : 0);
    std::printf("receiver_write_cache: %" PRIu64 " MiB\n", sCacheBytes >> 20);
    std::printf("work_directory_tmpfs: %d bool\n", work.isTmpfs() ? 1 : 0);

    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.channelMask = q7::Debug::INFO | q7::Debug::INFO_DEBUG | q7::Debug::ERROR | q7::Debug::WARNING | q7::Debug::FATAL;
    settings.outputFile = nullptr;
    settings.outputCallback = captureLog;
    q7::Debug::configure(settings);

    sAccount = EtcSandbox::addUser("twrbench", kPassword);
    kz::initUser("", {}, {});
    ::umask(022);
    kz::TriggerManager::init();
    if (!kz::setAtRestSecret(kz::generateAtRestSecret())) {
        std::printf("skipped: no at-rest secret\n");
        return 0;
    }

    const fs::path source = sRoot / "src";
    fs::create_directories(source);
    const fs::path full = source / "full";
    if (!tw::bench::makeFile(full.string(), size)) {
        std::printf("skipped: cannot write %" PRIu64 " bytes under %s\n", size, sRoot.c_str());
        return 0;
    }
    cpBaseline(full, size);

    limits::save();
    const uint64_t defaultRmem = limits::read(limits::kRmemMax);

    // Offered bytes per 10 ms tick; the last is unlimited.
    const std::vector<uint32_t> budgets = {256u << 10, 1u << 20, 4u << 20, 16u << 20, UINT32_MAX};
    std::vector<uint64_t> passes = {defaultRmem};
    if (largeRmem > defaultRmem) passes.push_back(largeRmem);
    int failures = 0;
    int run = 0;
    for (const uint64_t rmem : passes) {
        if (!limits::set(limits::kRmemMax, rmem)) {
            std::printf("rmem_max_set_failed: %" PRIu64 " B\n", rmem);
            continue;
        }
        const std::string pass = "rmem" + std::to_string(rmem >> 10) + "k";
        std::printf("%s_rmem_max: %" PRIu64 " B\n", pass.c_str(), rmem);
        tw::bench::udpBlast(pass, size, kBlastDatagram);
        for (const uint32_t budget : budgets) {
            const bool unlimited = budget == UINT32_MAX;
            const std::string prefix = pass + "_" + (unlimited ? std::string("unlimited")
                                                               : "budget" + std::to_string(budget >> 10) + "k");
            uint64_t runSize = size;
            if (!unlimited) runSize = std::min<uint64_t>(size, uint64_t(budget) * (1000 / kTickMs) * 15);
            fs::path file = full;
            if (runSize != size) {
                file = source / ("part" + std::to_string(run));
                if (!tw::bench::makeFile(file.string(), runSize)) {
                    ++failures;
                    continue;
                }
            }
            ++run;
            if (tw::bench::runInChildProcess([&] { return runTransfer(prefix, file, runSize, budget, run); }) != 0) ++failures;
            if (file != full) fs::remove(file);
        }
    }
    limits::restore();
    std::printf("rmem_max_restored: %" PRIu64 " B\n", limits::read(limits::kRmemMax));
    std::printf("failed_runs: %d runs\n", failures);
    fs::remove_all(source);
    work.remove();
    return failures == 0 ? 0 : 1;
}
