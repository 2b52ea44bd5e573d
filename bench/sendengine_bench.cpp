// The send engine end to end: a real sender connection (its "sender" thread,
// budget, lanes and queue) sending to a real receive server over
// 127.0.0.1, both ends on a private tmpfs, the receiver writing as a PAM
// fixture account in a private /etc (needs root).
//
//   bench_sendengine_bench [small files] [big MiB] [concurrent MiB each] [large buffer limit]
//                          [big rates] [round trip ms] [loss %] [link Mbit/s] [minimum cipher]
//       defaults: 100000 files of 1-64 KiB, 2048 MiB, 512 MiB, 8388608 B,
//       "0,1,2,4", 0 ms, 0 %, 0 (no limit), -1 (in clear); 0 skips that row. The big rates are the big
//       rows' fixed rates in Gbit/s, 0 meaning rate control on (one rate
//       profiles well).
//
// A round trip or loss above 0 puts a path between the two sides: a third
// process forwards every datagram after half the round trip, dropping each
// one (either way, acknowledgements too) with the given chance from a fixed
// seed; with a link rate, each direction is also a bottleneck of that rate
// whose queue holds the larger of the round trip and 20 ms (a datagram
// that would wait longer is dropped). Its CPU counts in neither side, so the rows show what a long lossy
// link costs the sender (resends, fragmented acknowledgements) without a
// WAN. The row names then end in _rtt<ms>_loss<%>[_link<rate>mbit].
// A minimum cipher of 0 or more runs both sides encrypted, the sender
// asking for at least that cipher; the row names then end in _cipher<n>.
//
// Each run has two processes of its own, forked from this one: the
// receiver, and the sender with its transfers, so CPU time and peak RSS
// are per side. Rows:
//   small   one transfer of many files of 1-64 KiB (fixed seed): files/s,
//           MB/s, seconds to the manifest accepted by the receiver;
//           baseline cp -r.
//   lanes   four transfers at once, "high", "normal" and "low" to one
//           destination and "normal" to a second, unlimited and at a fixed
//           rate: total Gbit/s, each lane's part of the first destination's
//           bytes while all four send (the shares are 0.7/0.25/0.05).
//   big     one file with rate control on, then off at 1, 2 and 4 Gbit/s:
//           Gbit/s, packets/s, "sender" thread CPU per packet; baselines cp
//           and a plain UDP blast.
// Every row also gives the data phase as the receiver sees it (first file
// opened to the last data set complete) with its rate, and the blocks the
// receiver got twice or turned away. The receiver has the write cache of a
// server with one receive port.
// Every row runs with the kernel's rmem_max/wmem_max as found and again at
// the large limit (both restored at the end, also on a signal), with the
// buffers each socket was granted.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "bench/support/TransferBench.h"

#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifestmaker.h"
#include "server/runtime/id.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sender.h"
#include "server/sender/sendertransfer.h"
#include "server/transfer/eventlog.h"
#include "server/transfer/transferinfo.h"
#include "server/transfer/transferstate.h"
#include "server/transport/ratebalancer.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/user.h"

#include "arch/Debug.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/transfer/ReceiverServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tw::bench::print;
using tw::test::EtcSandbox;
namespace limits = tw::bench::bufferlimits;

constexpr const char* kPassword = "Send-Bench-Pw-1";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr size_t kBlastDatagram = 1200;
// The server's default file-write cache (max-file-write-cache-size).
constexpr uint64_t kServerWriteCacheBytes = 4294967296ull;

EtcSandbox::Account sAccount;
std::string sRoot;

uint64_t monotonicUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1'000'000u + uint64_t(now.tv_nsec) / 1000u;
}

bool readAll(int fd, void* data, size_t length) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (length) {
        const ssize_t got = ::read(fd, bytes, length);
        if (got <= 0) return false;
        bytes += got;
        length -= size_t(got);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length) {
        const ssize_t put = ::write(fd, bytes, length);
        if (put <= 0) return false;
        bytes += put;
        length -= size_t(put);
    }
    return true;
}

// ---- one run's description -------------------------------------------------------

struct TransferPlan {
    std::string source; // a directory; every entry under it is sent
    std::string lane = "normal";
    std::string destination = "dest-a";
};

struct RunPlan {
    std::string prefix;
    std::vector<TransferPlan> transfers;
    // Rate control off at this many bytes per second; 0 leaves it on.
    double fixedRate = 0;
    uint64_t timeoutSeconds = 1800;
};

// The path between the two sides; nothing in between when both are 0.
double sRoundTripMs = 0;
double sLossPercent = 0;
double sLinkMbit = 0;
// Below 0: both sides in clear.
int sMinCipher = -1;
struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};
// Made before any fork or thread.
KeyPair sReceiverKeys;
KeyPair sSenderKeys;

// ---- the receiving side ------------------------------------------------------------

std::mutex sLogMutex;
uint64_t sManifestAcceptedUs = 0;
uint64_t sProblemLines = 0;
// The data phase as the receiver sees it: from the first file it opens for
// writing to the last "Transfer complete" of a data set. The start-up
// before it (manifest exchange) runs on once-a-second polls and is the same
// at any rate, so the data phase is the figure a rate change moves.
uint64_t sFirstFileOpenedUs = 0;
uint64_t sLastDataCompleteUs = 0;
uint64_t sRepeatedBlocks = 0;
uint64_t sIgnoredBlocks = 0;

void captureReceiverLog(void*, q7::Debug::Channel channel, const char* text) {
    std::lock_guard<std::mutex> lock(sLogMutex);
    // TW_BENCH_LOG=1 shows every line of the receiver with its monotonic
    // time in milliseconds.
    static const bool show = std::getenv("TW_BENCH_LOG") != nullptr;
    if (show) std::fprintf(stderr, "receiver %.3f: %s\n", double(monotonicUs()) / 1000.0, text);
    if (channel == q7::Debug::INFO || channel == q7::Debug::INFO_DEBUG) {
        if (sManifestAcceptedUs == 0 && std::strstr(text, "Manifest (regular) complete"))
            sManifestAcceptedUs = monotonicUs();
        if (sFirstFileOpenedUs == 0 && std::strstr(text, "Opening file")) sFirstFileOpenedUs = monotonicUs();
        // "Transfer complete: N repeated blocks. M ignored blocks." once per
        // data set: blocks that came twice, and blocks turned away (a full
        // write cache) that the sender had to send again.
        if (const char* done = std::strstr(text, "Transfer complete: ")) {
            unsigned long repeated = 0;
            unsigned long ignored = 0;
            if (std::sscanf(done, "Transfer complete: %lu repeated blocks. %lu ignored blocks.", &repeated,
                            &ignored) == 2) {
                sRepeatedBlocks += repeated;
                sIgnoredBlocks += ignored;
                sLastDataCompleteUs = monotonicUs();
            }
        }
        return;
    }
    if (sProblemLines++ < 10) std::fprintf(stderr, "receiver log: %s\n", text);
}

void captureSenderLog(void*, q7::Debug::Channel channel, const char* text) {
    static const bool show = std::getenv("TW_BENCH_LOG") != nullptr;
    if (show) std::fprintf(stderr, "sender %.3f: %s\n", double(monotonicUs()) / 1000.0, text);
    if (channel == q7::Debug::INFO || channel == q7::Debug::INFO_DEBUG) return;
    static std::atomic<int> shown{0};
    if (shown++ < 10) std::fprintf(stderr, "sender log: %s\n", text);
}

void quietLog(q7::Debug::OutputCallback callback) {
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.channelMask = q7::Debug::INFO | q7::Debug::INFO_DEBUG | q7::Debug::ERROR | q7::Debug::WARNING |
                           q7::Debug::FATAL;
    settings.outputFile = nullptr;
    settings.outputCallback = callback;
    q7::Debug::configure(settings);
}

// A "Vm…:" or "Rss…:" figure of /proc/self/status in MiB.
double statusMb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, length, key) == 0) return double(std::strtoull(line.c_str() + length, nullptr, 10)) / 1024.0;
    return 0;
}
// Peak resident memory, file pages included: a sender maps the files it
// reads, so its peak counts the mapped file pages too.
double vmHwmMb() { return statusMb("VmHWM:"); }
// Resident memory that is not file pages.
double rssAnonMb() { return statusMb("RssAnon:"); }

// The receiver process: reports its port on portFd, then reads from
// controlFd the sender's start time and, at the end, the bytes moved; the
// pipe's end ends the run.
int receiverSide(const std::string& prefix, int portFd, int controlFd, const std::string& stateDir) {
    quietLog(captureReceiverLog);
    tw::test::ReceiverServer server;
    tw::test::ReceiverServer::Options options;
    options.stateDir = stateDir;
    // The write cache a server with one receive port has by default: the
    // test fixture's small cache fills within one receive cycle at these
    // rates and turns blocks away that the sender must then resend.
    options.cacheBytes = kServerWriteCacheBytes;
    if (sMinCipher >= 0) {
        options.encryption.encrypted = true;
        options.encryption.minCipher = kz::MinCipherAny;
        options.encryption.privateKey = sReceiverKeys.privateKey;
        options.encryption.publicKey = sReceiverKeys.publicKey;
    }
    if (!server.start(options)) {
        std::fprintf(stderr, "receiver did not start\n");
        return 1;
    }
    const uint16_t port = server.port();
    if (!writeAll(portFd, &port, sizeof port)) return 1;
    ::close(portFd);

    uint64_t startUs = 0;
    if (!readAll(controlFd, &startUs, sizeof startUs)) return 1;
    const auto before = tw::bench::threadTimes();
    const double cpuBefore = tw::bench::processCpuSeconds();
    const tw::bench::UdpCounters udpBefore = tw::bench::udpCounters();
    uint64_t bytes = 0;
    const bool ended = readAll(controlFd, &bytes, sizeof bytes);
    const auto after = tw::bench::threadTimes();
    const double cpu = tw::bench::processCpuSeconds() - cpuBefore;
    const tw::bench::UdpCounters udpAfter = tw::bench::udpCounters();
    int recvBuffer = 0;
    int sendBuffer = 0;
    const bool buffers = tw::bench::socketBuffers(port, &recvBuffer, &sendBuffer);
    server.stop();
    if (!ended) return 1;

    const double gib = std::max(1.0, double(bytes)) / kGiB;
    print(prefix, "receiver_cpu", cpu / gib, "s/GiB");
    for (const auto& [name, seconds] : tw::bench::threadSeconds(before, after))
        if (seconds > 0.005 * gib) std::printf("%s_receiver_thread_%s: %.3f s/GiB\n", prefix.c_str(), name.c_str(), seconds / gib);
    print(prefix, "receiver_peak_rss", vmHwmMb(), "MiB");
    print(prefix, "receiver_rcvbuf_errors", double(udpAfter.rcvbufErrors - udpBefore.rcvbufErrors), "datagrams");
    if (buffers) {
        print(prefix, "receiver_socket_rcvbuf_granted", double(recvBuffer), "B");
        print(prefix, "receiver_socket_sndbuf_granted", double(sendBuffer), "B");
    }
    {
        std::lock_guard<std::mutex> lock(sLogMutex);
        if (sManifestAcceptedUs > startUs)
            print(prefix, "seconds_to_accepted_manifest", double(sManifestAcceptedUs - startUs) / 1e6, "s");
        if (sFirstFileOpenedUs > startUs && sLastDataCompleteUs > sFirstFileOpenedUs) {
            const double seconds = double(sLastDataCompleteUs - sFirstFileOpenedUs) / 1e6;
            print(prefix, "seconds_to_first_file_data", double(sFirstFileOpenedUs - startUs) / 1e6, "s");
            print(prefix, "data_phase_seconds", seconds, "s");
            print(prefix, "data_phase_rate", double(bytes) * 8.0 / seconds / 1e9, "Gbit/s");
        }
        print(prefix, "receiver_repeated_blocks", double(sRepeatedBlocks), "blocks");
        print(prefix, "receiver_ignored_blocks", double(sIgnoredBlocks), "blocks");
    }
    std::fflush(stdout);
    return ended ? 0 : 1;
}

// ---- the sending side ----------------------------------------------------------------

struct Built {
    kz::TransferInfo info;
    kz::ManifestMaker::TransferManifest manifests;
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// Manifests for every entry under plan.source, into dst.
bool buildTransfer(const TransferPlan& plan, const std::string& dst, int index,
                   const boost::intrusive_ptr<kz::User>& user, Built* out) {
    std::vector<kz::ManifestMaker::FileData> records;
    const boost::filesystem::path root(plan.source);
    for (boost::filesystem::recursive_directory_iterator it(root), end; it != end; ++it) {
        const boost::filesystem::path& path = it->path();
        const std::string relative = boost::filesystem::relative(path, root).string();
        const bool dir = boost::filesystem::is_directory(path);
        const uint64_t size = dir ? 0 : boost::filesystem::file_size(path);
        records.push_back({path.string(), relative, size, 1700000000000000ull, dir, 0});
        if (!dir) {
            ++out->files;
            out->bytes += size;
        }
    }
    kz::ManifestMaker maker;
    std::string error;
    if (!maker.addFileData(records, user, &error)) {
        std::fprintf(stderr, "manifest: %s\n", error.c_str());
        return false;
    }
    char transferId[33];
    std::snprintf(transferId, sizeof transferId, "5e9d0e9b0e9c0e9d0e9e0e9f0ea0%04x", index & 0xFFFF);
    auto generated = maker.generateManifests(dst, sAccount.name, kPassword, "", "", "", 4, 0,
                                             kz::Manifest::OverwriteAlways, 0, transferId, {}, "",
                                             uint64_t(0xFFFFFFFF) * 256);
    if (!generated.success()) {
        std::fprintf(stderr, "manifests: %s\n", generated.message().c_str());
        return false;
    }
    out->manifests = generated.value();
    out->info.transferId = transferId;
    out->info.destinationId = plan.destination;
    out->info.manifestId = std::string("m-") + transferId;
    out->info.destinationPath = dst;
    out->info.transferConfiguration.lane = plan.lane;
    return true;
}

int senderSide(const RunPlan& run, uint16_t port, int controlFd, const std::string& dstRoot) {
    quietLog(captureSenderLog);
    kz::User::allowDowngrade();
    kz::User::upgradeThread();
    boost::intrusive_ptr<kz::User> user = kz::User::createAsLocalNoPassword({});
    if (!user || !user->auth("")) {
        std::fprintf(stderr, "no local sending user\n");
        return 1;
    }
    kz::EventLog::init();
    kz::EventLog::get()->start();

    std::vector<Built> transfers(run.transfers.size());
    for (size_t i = 0; i < run.transfers.size(); ++i) {
        const std::string dst = dstRoot + "/t" + std::to_string(i);
        boost::filesystem::create_directories(dst);
        if (::chown(dst.c_str(), sAccount.uid, sAccount.gid) != 0) return 1;
        if (!buildTransfer(run.transfers[i], dst, int(i), user, &transfers[i])) return 1;
    }

    // The balancer as the server wires it on a sending-only server: the
    // destination manager lends it its mutex.
    auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
    kz::DestinationManager destinationManager;
    kz::Mutex receiversMutex;
    balancer->setReceiverMutex(&receiversMutex);
    destinationManager.setRateBalancer(balancer);
    const kz::NetAddress receiver(0x7F000001u, port, kz::NetAddress::kHostOrder);
    kz::Sender sender(kz::makeInstanceId(kz::InstanceTypeServer), "bench", receiver,
                      kz::NetAddress(0x7F000001u, 0, kz::NetAddress::kHostOrder), nullptr, balancer, nullptr,
                      nullptr);
    kz::Sender::EncryptionParams encryption;
    if (sMinCipher >= 0) {
        encryption.encrypt = true;
        encryption.minCipher = kz::SecureMinCipher(sMinCipher);
        encryption.privateKey = sSenderKeys.privateKey;
        encryption.publicKey = sSenderKeys.publicKey;
    }
    const kz::Response ran = sender.run(encryption, kz::NetAddress());
    if (!ran.success()) {
        std::fprintf(stderr, "sender run: %s\n", ran.message().c_str());
        return 1;
    }
    if (run.fixedRate > 0) {
        kz::Sender::SenderParams params;
        params.rateControlEnabled = false;
        params.sendRateMax = float(run.fixedRate);
        params.sendRate = float(run.fixedRate);
        auto updated = sender.requestUpdateParams(params);
        if (!updated.success()) {
            std::fprintf(stderr, "params: %s\n", updated.message().c_str());
            return 1;
        }
    }
    std::vector<std::string> destinations;
    for (const TransferPlan& plan : run.transfers)
        if (std::find(destinations.begin(), destinations.end(), plan.destination) == destinations.end())
            destinations.push_back(plan.destination);
    for (const std::string& destination : destinations)
        if (!sender.addDestination(destination, -1, "", {}).success()) return 1;

    const uint64_t startUs = monotonicUs();
    if (std::getenv("TW_BENCH_LOG")) std::fprintf(stderr, "sender %.3f: queueing\n", double(startUs) / 1000.0);
    if (!writeAll(controlFd, &startUs, sizeof startUs)) return 1;
    const auto before = tw::bench::threadTimes();
    const double cpuBefore = tw::bench::processCpuSeconds();
    const tw::bench::Clock::time_point start = tw::bench::Clock::now();
    for (Built& built : transfers) {
        auto sets = built.manifests.sets;
        auto completion = built.manifests.completion;
        auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion),
                                                                kz::TransferFlag_FileData);
        const auto created = sender.createTransfer(built.info, std::move(handler), user, built.files, nullptr);
        auto queued = sender.requestRescheduleTransfer(built.info.destinationId, built.info.transferId, false);
        if (!created.success() || !queued.success()) {
            std::fprintf(stderr, "transfer: %s %s\n", created.message().c_str(), queued.message().c_str());
            return 1;
        }
    }

    // Poll the snapshots: the end of every transfer, and the window in
    // which all of them send file data (for the lane shares).
    std::vector<kz::TransferState> states(transfers.size());
    std::vector<kz::TransferState> windowStart;
    std::vector<kz::TransferState> windowEnd;
    bool allDone = false;
    double peakAnon = 0;
    // The round-trip time the sender measures sets how long it waits before
    // it resends a block that was lost (the largest seen while sending).
    float roundTripMs = -1;
    while (!allDone && tw::bench::secondsSince(start) < double(run.timeoutSeconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peakAnon = std::max(peakAnon, rssAnonMb());
        kz::Sender::SenderState senderState;
        if (sender.getSenderState(&senderState).success())
            roundTripMs = std::max(roundTripMs, senderState.roundTripTimeMs);
        allDone = true;
        bool allSending = true;
        bool anyDone = false;
        for (size_t i = 0; i < transfers.size(); ++i) {
            sender.getTransferState(transfers[i].info.destinationId, transfers[i].info.transferId, &states[i], false);
            allDone = allDone && states[i].isFinished();
            anyDone = anyDone || states[i].isFinished();
            allSending = allSending && states[i].stats.bytesSent > (1u << 20);
        }
        if (transfers.size() > 1) {
            if (allSending && !anyDone && windowStart.empty()) windowStart = states;
            if (!windowStart.empty() && !anyDone) windowEnd = states;
        }
    }
    const double seconds = tw::bench::secondsSince(start);
    const auto after = tw::bench::threadTimes();
    const double cpu = tw::bench::processCpuSeconds() - cpuBefore;
    int recvBuffer = 0;
    int sendBuffer = 0;
    const bool buffers = tw::bench::socketBuffers(0, &recvBuffer, &sendBuffer);
    sender.stop();
    kz::EventLog::get()->stop();

    uint64_t bytes = 0;
    uint64_t files = 0;
    kz::TransferStats total;
    bool complete = allDone;
    for (size_t i = 0; i < transfers.size(); ++i) {
        bytes += transfers[i].bytes;
        files += transfers[i].files;
        kz::combineTransferStats(&total, states[i].stats);
        if (states[i].progressState != kz::TransferComplete) {
            complete = false;
            std::fprintf(stderr, "%s: transfer %zu in state %u: %s\n", run.prefix.c_str(), i,
                         unsigned(states[i].progressState), states[i].lastError.c_str());
        }
    }
    bool identical = complete;
    for (size_t i = 0; identical && i < transfers.size(); ++i)
        identical = tw::bench::sameTree(run.transfers[i].source, dstRoot + "/t" + std::to_string(i));
    // Tell the receiver the run is over and how many bytes it moved.
    writeAll(controlFd, &bytes, sizeof bytes);
    ::close(controlFd);

    const std::string& p = run.prefix;
    const double gib = std::max(1.0, double(bytes)) / kGiB;
    const auto threads = tw::bench::threadSeconds(before, after);
    const double senderThread = threads.count("sender") ? threads.at("sender") : 0.0;
    print(p, "complete_and_identical", identical ? 1.0 : 0.0, "bool");
    print(p, "offered_rate", run.fixedRate * 8.0 / 1e9, "Gbit/s (0 = rate control on)");
    print(p, "files", double(files), "files");
    print(p, "bytes", double(bytes) / (1024.0 * 1024.0), "MiB");
    print(p, "seconds", seconds, "s");
    print(p, "file_data_rate", double(bytes) * 8.0 / seconds / 1e9, "Gbit/s");
    print(p, "megabytes_per_second", double(bytes) / seconds / 1e6, "MB/s");
    print(p, "files_per_second", double(files) / seconds, "files/s");
    print(p, "packets_per_second", double(total.packetsSent) / seconds, "packets/s");
    print(p, "packets_sent", double(total.packetsSent), "packets");
    print(p, "blocks_retransmitted_percent",
          total.blocksSent ? 100.0 * double(total.blocksRetransmitted) / double(total.blocksSent) : 0.0, "%");
    print(p, "sender_thread_cpu_per_packet",
          total.packetsSent ? senderThread * 1e6 / double(total.packetsSent) : 0.0, "us/packet");
    print(p, "sender_thread_cpu", senderThread / gib, "s/GiB");
    print(p, "sender_cpu", cpu / gib, "s/GiB");
    print(p, "sender_round_trip_max", double(roundTripMs), "ms");
    print(p, "sender_peak_rss", vmHwmMb(), "MiB (mapped file pages included)");
    print(p, "sender_peak_rss_anonymous", peakAnon, "MiB (sampled every 50 ms)");
    if (buffers) {
        print(p, "sender_socket_rcvbuf_granted", double(recvBuffer), "B");
        print(p, "sender_socket_sndbuf_granted", double(sendBuffer), "B");
    }
    if (!windowStart.empty() && !windowEnd.empty()) {
        // Bytes per lane of the first destination while all four sent, and
        // the split between the destinations.
        std::map<std::string, double> lanes;
        std::map<std::string, double> perDestination;
        double firstDestination = 0;
        for (size_t i = 0; i < transfers.size(); ++i) {
            const double sent = double(windowEnd[i].stats.bytesSent - windowStart[i].stats.bytesSent);
            perDestination[run.transfers[i].destination] += sent;
            if (run.transfers[i].destination != run.transfers[0].destination) continue;
            lanes[run.transfers[i].lane] += sent;
            firstDestination += sent;
        }
        const double window = double(windowEnd[0].snapshotTime - windowStart[0].snapshotTime) / 1e6;
        print(p, "shares_window", window, "s");
        for (const auto& [lane, sent] : lanes)
            std::printf("%s_lane_%s_fraction: %.3f of %s\n", p.c_str(), lane.c_str(),
                        firstDestination > 0 ? sent / firstDestination : 0.0, run.transfers[0].destination.c_str());
        for (const auto& [destination, sent] : perDestination)
            std::printf("%s_destination_%s_rate: %.3f Gbit/s\n", p.c_str(), destination.c_str(),
                        window > 0 ? sent * 8.0 / window / 1e9 : 0.0);
    }
    std::fflush(stdout);
    return identical ? 0 : 1;
}

// ---- the emulated path ---------------------------------------------------------------

// One direction of the path: datagrams waiting for their time, oldest first.
struct PathQueue {
    struct Held {
        uint64_t dueUs;
        uint16_t length;
    };
    static constexpr size_t kSlots = 32768;
    static constexpr size_t kSlotBytes = 2048;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSlots * kSlotBytes);
    std::vector<Held> held = std::vector<Held>(kSlots);
    size_t head = 0;
    size_t count = 0;
    // When the bottleneck is free again, in microseconds (times 1000 for
    // the fraction).
    uint64_t linkFreeNs = 0;
    uint64_t dropped = 0;
    uint64_t overflowed = 0;
};

int udpSocketOn(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int buffer = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// The path process: the sender talks to the front socket, the receiver to
// the back one. Runs until SIGTERM; reports its front port on portFd.
int pathSide(uint16_t serverPort, int portFd) {
    const int front = udpSocketOn(0);
    const int back = udpSocketOn(0);
    if (front < 0 || back < 0) return 1;
    const uint16_t port = boundPort(front);
    if (!writeAll(portFd, &port, sizeof port)) return 1;
    ::close(portFd);
    static volatile sig_atomic_t stop = 0;
    ::signal(SIGTERM, [](int) { stop = 1; });

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(serverPort);
    sockaddr_in client{};
    bool haveClient = false;
    const uint64_t delayUs = uint64_t(sRoundTripMs * 500.0);
    const uint64_t lossBelow = uint64_t(sLossPercent / 100.0 * double(UINT64_MAX));
    // Wire time per byte (IP and UDP headers counted) and the queue's depth.
    const double nsPerByte = sLinkMbit > 0 ? 8000.0 / sLinkMbit : 0;
    const uint64_t queueNs = uint64_t(std::max(sRoundTripMs, 20.0) * 1e6);
    uint64_t seeds[2] = {0x9E3779B97F4A7C15ull, 0xD1B54A32D192ED03ull};
    PathQueue queues[2]; // 0: to the receiver, 1: to the sender

    constexpr size_t kBatch = 64;
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_in from[kBatch];
    std::vector<uint8_t> scratch(kBatch * PathQueue::kSlotBytes);

    auto drain = [&](int fd, int direction, uint64_t now) {
        PathQueue& queue = queues[direction];
        for (;;) {
            for (size_t i = 0; i < kBatch; ++i) {
                vectors[i] = {scratch.data() + i * PathQueue::kSlotBytes, PathQueue::kSlotBytes};
                messages[i].msg_hdr = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &from[i];
                messages[i].msg_hdr.msg_namelen = sizeof from[i];
            }
            const int got = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
            if (got <= 0) return;
            for (int i = 0; i < got; ++i) {
                if (direction == 0) {
                    client = from[i];
                    haveClient = true;
                }
                uint64_t& x = seeds[direction];
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                if (x < lossBelow) {
                    ++queue.dropped;
                    continue;
                }
                uint64_t dueUs = now + delayUs;
                if (nsPerByte > 0) {
                    const uint64_t nowNs = now * 1000;
                    const uint64_t startNs = std::max(nowNs, queue.linkFreeNs);
                    if (startNs - nowNs > queueNs) {
                        ++queue.overflowed;
                        continue;
                    }
                    queue.linkFreeNs = startNs + uint64_t(double(messages[i].msg_len + 28) * nsPerByte);
                    dueUs = queue.linkFreeNs / 1000 + delayUs;
                }
                if (queue.count == PathQueue::kSlots) {
                    ++queue.overflowed;
                    continue;
                }
                const size_t slot = (queue.head + queue.count) % PathQueue::kSlots;
                std::memcpy(queue.bytes.data() + slot * PathQueue::kSlotBytes,
                            scratch.data() + size_t(i) * PathQueue::kSlotBytes, messages[i].msg_len);
                queue.held[slot] = {dueUs, uint16_t(messages[i].msg_len)};
                ++queue.count;
            }
            if (size_t(got) < kBatch) return;
        }
    };
    auto release = [&](int fd, int direction, uint64_t now) {
        PathQueue& queue = queues[direction];
        if (direction == 1 && !haveClient) return;
        while (queue.count > 0 && queue.held[queue.head].dueUs <= now) {
            size_t n = 0;
            while (n < kBatch && n < queue.count) {
                const size_t slot = (queue.head + n) % PathQueue::kSlots;
                if (queue.held[slot].dueUs > now) break;
                vectors[n] = {queue.bytes.data() + slot * PathQueue::kSlotBytes, queue.held[slot].length};
                messages[n].msg_hdr = {};
                messages[n].msg_hdr.msg_iov = &vectors[n];
                messages[n].msg_hdr.msg_iovlen = 1;
                messages[n].msg_hdr.msg_name = direction == 0 ? &server : &client;
                messages[n].msg_hdr.msg_namelen = sizeof server;
                ++n;
            }
            const int sent = ::sendmmsg(fd, messages, unsigned(n), 0);
            // A full buffer on loopback: the datagrams are lost, as on a link.
            const size_t gone = sent > 0 ? size_t(sent) : n;
            queue.head = (queue.head + gone) % PathQueue::kSlots;
            queue.count -= gone;
        }
    };

    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    while (!stop) {
        uint64_t now = monotonicUs();
        uint64_t nextDue = now + 100000;
        for (const PathQueue& queue : queues)
            if (queue.count > 0) nextDue = std::min(nextDue, queue.held[queue.head].dueUs);
        timespec wait{};
        if (nextDue > now) wait.tv_nsec = long(nextDue - now) * 1000;
        const int ready = ::ppoll(fds, 2, &wait, nullptr);
        if (ready < 0 && errno != EINTR) return 1;
        now = monotonicUs();
        drain(front, 0, now);
        drain(back, 1, now);
        release(back, 0, now);
        release(front, 1, now);
    }
    std::fprintf(stderr,
                 "path: dropped %" PRIu64 "/%" PRIu64 " (to receiver/to sender), overflowed %" PRIu64 "/%" PRIu64 "\n",
                 queues[0].dropped, queues[1].dropped, queues[0].overflowed, queues[1].overflowed);
    return 0;
}

// Starts the path process in front of the receiver's port; its pid and
// front port, or pid -1.
std::pair<pid_t, uint16_t> startPath(uint16_t serverPort) {
    int portPipe[2];
    if (::pipe(portPipe) != 0) return {-1, 0};
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(portPipe[0]);
        ::_exit(pathSide(serverPort, portPipe[1]));
    }
    ::close(portPipe[1]);
    uint16_t port = 0;
    const bool started = pid > 0 && readAll(portPipe[0], &port, sizeof port);
    ::close(portPipe[0]);
    if (!started) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return {-1, 0};
    }
    return {pid, port};
}

// One run: a receiver process and a sender process.
bool runOnce(const RunPlan& run, int index) {
    const std::string dst = sRoot + "/dst" + std::to_string(index);
    const std::string state = sRoot + "/state" + std::to_string(index);
    boost::filesystem::create_directories(dst);
    boost::filesystem::create_directories(state + "/recvtransfers");
    int portPipe[2];
    int controlPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(controlPipe) != 0) return false;
    std::fflush(stdout);
    const pid_t receiver = ::fork();
    if (receiver == 0) {
        ::close(portPipe[0]);
        ::close(controlPipe[1]);
        const int code = receiverSide(run.prefix, portPipe[1], controlPipe[0], state);
        std::fflush(stdout);
        ::_exit(code);
    }
    ::close(portPipe[1]);
    ::close(controlPipe[0]);
    uint16_t port = 0;
    const bool started = readAll(portPipe[0], &port, sizeof port);
    ::close(portPipe[0]);
    int senderCode = 1;
    pid_t path = 0;
    if (started && (sRoundTripMs > 0 || sLossPercent > 0 || sLinkMbit > 0)) {
        const auto [pathPid, frontPort] = startPath(port);
        path = pathPid;
        port = frontPort;
    }
    if (started && path >= 0) {
        senderCode = tw::bench::runInChildProcess([&] { return senderSide(run, port, controlPipe[1], dst); });
    }
    if (path > 0) {
        ::kill(path, SIGTERM);
        ::waitpid(path, nullptr, 0);
    }
    ::close(controlPipe[1]);
    int status = 0;
    ::waitpid(receiver, &status, 0);
    boost::filesystem::remove_all(dst);
    boost::filesystem::remove_all(state);
    return started && senderCode == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- source data and baselines -----------------------------------------------------

bool makeSmallFiles(const std::string& root, uint64_t count, uint64_t* bytes) {
    uint64_t x = 0x243F6A8885A308D3ull;
    *bytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const uint64_t size = 1024 + x % (63 * 1024 + 1);
        const std::string dir = root + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0) boost::filesystem::create_directories(dir);
        if (!tw::bench::makeFile(dir + "/f" + std::to_string(i), size, x)) return false;
        *bytes += size;
    }
    return true;
}

void cpBaseline(const std::string& name, const std::string& source, uint64_t bytes, uint64_t files) {
    const std::string copy = sRoot + "/cp-copy";
    const double seconds = tw::bench::timedCommand("cp -r '" + source + "' '" + copy + "'");
    boost::filesystem::remove_all(copy);
    if (seconds < 0) {
        std::printf("%s_cp_failed: 1 bool\n", name.c_str());
        return;
    }
    print(name, "cp_seconds", seconds, "s");
    print(name, "cp_rate", double(bytes) * 8.0 / seconds / 1e9, "Gbit/s");
    if (files > 1) print(name, "cp_files_per_second", double(files) / seconds, "files/s");
}

} // namespace

int main(int argc, char** argv) {
    const uint64_t smallCount = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const uint64_t bigMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
    const uint64_t eachMiB = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 512;
    const uint64_t largeLimit = std::max<uint64_t>(5242880, argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 8388608);
    std::vector<int> bigRates;
    {
        std::istringstream list(argc > 5 ? argv[5] : "0,1,2,4");
        for (std::string rate; std::getline(list, rate, ',');)
            if (!rate.empty()) bigRates.push_back(std::atoi(rate.c_str()));
    }
    sRoundTripMs = argc > 6 ? std::atof(argv[6]) : 0;
    sLossPercent = argc > 7 ? std::atof(argv[7]) : 0;
    sLinkMbit = argc > 8 ? std::atof(argv[8]) : 0;
    sMinCipher = argc > 9 ? std::atoi(argv[9]) : -1;
    std::string pathSuffix;
    if (sRoundTripMs > 0 || sLossPercent > 0 || sLinkMbit > 0) {
        char text[96];
        std::snprintf(text, sizeof text, "_rtt%g_loss%g", sRoundTripMs, sLossPercent);
        if (sLinkMbit > 0)
            std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "_link%gmbit", sLinkMbit);
        pathSuffix = text;
    }
    if (sMinCipher >= 0) {
        pathSuffix += "_cipher" + std::to_string(sMinCipher);
        for (KeyPair* keys : {&sReceiverKeys, &sSenderKeys})
            if (!kz::SecureSocket::generatePersistentKeys(keys->privateKey, keys->publicKey)) {
                std::printf("skipped: no key pair\n");
                return 0;
            }
    }

    // Before any thread: the private /etc and mount namespace.
    const std::string reason = EtcSandbox::setUp();
    if (!reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 0;
    }
    tw::bench::WorkDirectory work;
    if (!work.make("twsendbench")) {
        std::printf("skipped: no directory for the files\n");
        return 0;
    }
    sRoot = work.path;
    std::printf("work_directory_tmpfs: %d bool\n", work.isTmpfs() ? 1 : 0);

    quietLog(captureSenderLog);
    tw::test::ReceiverServer::initProcess("sendengine_bench");
    sAccount = EtcSandbox::addUser("twsbench", kPassword);

    // Source data, made once.
    const std::string small = sRoot + "/small";
    const std::string big = sRoot + "/big";
    std::vector<std::string> each;
    uint64_t smallBytes = 0;
    if (smallCount && !makeSmallFiles(small, smallCount, &smallBytes)) {
        std::printf("skipped: cannot write the small files\n");
        work.remove();
        return 0;
    }
    if (bigMiB && (!boost::filesystem::create_directories(big) ||
                   !tw::bench::makeFile(big + "/file", bigMiB << 20))) {
        std::printf("skipped: cannot write the big file\n");
        work.remove();
        return 0;
    }
    for (int i = 0; eachMiB && i < 4; ++i) {
        each.push_back(sRoot + "/each" + std::to_string(i));
        boost::filesystem::create_directories(each.back());
        if (!tw::bench::makeFile(each.back() + "/file", eachMiB << 20, 0x51 + uint64_t(i))) {
            std::printf("skipped: cannot write the concurrent files\n");
            work.remove();
            return 0;
        }
    }
    if (smallCount) cpBaseline("small", small, smallBytes, smallCount);
    if (bigMiB) cpBaseline("big", big, bigMiB << 20, 1);

    limits::save();
    const uint64_t foundRmem = limits::read(limits::kRmemMax);
    const uint64_t foundWmem = limits::read(limits::kWmemMax);
    std::printf("found_rmem_max: %" PRIu64 " B\nfound_wmem_max: %" PRIu64 " B\n", foundRmem, foundWmem);
    struct Pass {
        std::string name;
        uint64_t rmem;
        uint64_t wmem;
    };
    std::vector<Pass> passes = {{"found", foundRmem, foundWmem}};
    if (largeLimit > foundRmem || largeLimit > foundWmem)
        passes.push_back({"large", std::max(foundRmem, largeLimit), std::max(foundWmem, largeLimit)});

    int failures = 0;
    int index = 0;
    for (const Pass& pass : passes) {
        if (!limits::set(limits::kRmemMax, pass.rmem) || !limits::set(limits::kWmemMax, pass.wmem)) {
            std::printf("%s_limits_set_failed: 1 bool\n", pass.name.c_str());
            continue;
        }
        print(pass.name, "rmem_max", double(pass.rmem), "B");
        print(pass.name, "wmem_max", double(pass.wmem), "B");
        if (bigMiB) tw::bench::udpBlast(pass.name, bigMiB << 20, kBlastDatagram);

        std::vector<RunPlan> runs;
        if (smallCount) runs.push_back({pass.name + "_small", {{small}}, 0});
        if (eachMiB) {
            std::vector<TransferPlan> four = {{each[0], "high", "dest-a"},
                                              {each[1], "normal", "dest-a"},
                                              {each[2], "low", "dest-a"},
                                              {each[3], "normal", "dest-b"}};
            runs.push_back({pass.name + "_lanes_unlimited", four, 0});
            runs.push_back({pass.name + "_lanes_fixed_400mbit", four, 50e6});
        }
        if (bigMiB) {
            for (const int gbit : bigRates) {
                if (gbit <= 0)
                    runs.push_back({pass.name + "_big_ratecontrol" + pathSuffix, {{big}}, 0});
                else
                    runs.push_back({pass.name + "_big_fixed_" + std::to_string(gbit) + "gbit" + pathSuffix, {{big}},
                                    gbit * 125e6});
            }
        }
        for (const RunPlan& run : runs)
            if (!runOnce(run, index++)) {
                ++failures;
                std::printf("%s_failed: 1 bool\n", run.prefix.c_str());
            }
    }
    limits::restore();
    std::printf("rmem_max_restored: %" PRIu64 " B\n", limits::read(limits::kRmemMax));
    std::printf("wmem_max_restored: %" PRIu64 " B\n", limits::read(limits::kWmemMax));
    std::printf("failed_runs: %d runs\n", failures);
    work.remove();
    return failures == 0 ? 0 : 1;
}
