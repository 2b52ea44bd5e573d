// Transfers between real processes: two transfer_server programs, one
// sending and one receiving, each a process of its own, over an emulated
// WAN and over loopback, beside the tools a user would compare
// them with, measured in the same run. Needs root.
//
// One command runs everything (installs iperf3 and openssh-server when
// missing, builds, runs, always takes the WAN down afterwards):
//   bench/transferprocesses.sh [options]
// or, once built, the program itself:
//   bench_transferprocesses_bench [--wan PATH] [--only wan|loopback]
//       [--wan-mib 512] [--rate-mbit 1000] [--rtt-ms 100] [--losses 0,1]
//       [--loopback-mib 2048] [--files 10000] [--tree-max-kib 32]
//       [--tree-rate-mbit 1000] [--tree-controller-rows 1]
//       [--onefile-runs 5]
//       [--rows plain,cipher2,...] [--second 1] [--baselines 1] [--log-dir PATH]
//       [--sender-txqueuelen N] [--wan-fixed-rate-mbit N] [--emulator-realtime 0|1]
//       [--write-cache-mib 256]
//       [--buffer-limit 16777216]
//
// WAN (PATH is ../shared/bench/wan; sender in twA, receiver in twB), for
// each loss: rows plain and minimum ciphers 2, 3, 0, 1, and cipher 0 with
// 1500-byte datagrams; per row the whole and the 10-90 % goodput, the time
// to 900 Mbit/s ("never" when not reached), retransmitted blocks, CPU
// seconds per GiB of every thread of either process, peak RSS, the socket
// buffers granted, and the ceiling the datagram format and the rate
// controller allow on this link, the rate controller's cuts by reason
// (from the sending server's log), the blocks the receiver got twice, and
// the datagrams the two hosts' kernels dropped (the sending tunnel's queue,
// UDP buffers). Unless --second 0, every WAN row then sends the file again
// to a new target through the same destination (prefix_second): a later
// transfer starts from the rate the first reached. --rows picks WAN rows by
// name; --log-dir keeps the servers' logs of every row (the loopback tree's
// and the one-file row's too). The receiver's write cache is
// --write-cache-mib. On a loaded machine the user-space emulator
// can be descheduled long enough for the sending tunnel's queue (500
// datagrams) to overflow: --emulator-realtime 1 runs it under SCHED_FIFO;
// --sender-txqueuelen and --wan-fixed-rate-mbit help tell such drops from
// the path's. Beside them (unless --baselines 0) iperf3 -C bbr and -C cubic
// (memory to memory, capped at 120 s) and scp to a private sshd in twB.
// Loopback: a file on tmpfs (plain and cipher 0) against cp and scp, and a
// tree of small files of 0-32 KiB (fixed seed) against cp -r and scp -r,
// also at a fixed rate with the rate controller off (rate 0 leaves that row
// out; --tree-controller-rows 0 runs only that row).
// Tree rows add the create command's time (manifests made, transfer
// created) and the time from it to the first block sent (from the sender's
// once-a-second counts) and received (the receiver's, looked at every
// 20 ms).
// One small file through the API as a user drives it (loopback, --onefile-
// runs times, 0 leaves the row out): two `tidewheel server` processes, and
// `tidewheel api` commands from createTransfer to the end of waitForTransfer
// (each command a process of its own, as in a script), beside scp of the
// same 1 KiB file.
//
// The kernel's rmem_max/wmem_max are raised to the buffer limit for the run
// and written back at the end, on a signal too; the WAN is taken down and
// every child (servers, sshd, iperf3) killed likewise. The 1-minute load
// average is printed before every row: the machine may be shared.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "bench/support/TransferBench.h"
#include "bench/support/WanBenchStart.h"
#include "bench/support/WanCleanUp.h"

#include "server/runtime/atrest.h"
#include "server/transport/qivsocketsecure.h"

#include "tests/support/ApiServerProcess.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
namespace limits = tw::bench::bufferlimits;
namespace wancleanup = tw::bench::wancleanup;
using tw::bench::print;
using tw::test::EtcSandbox;

constexpr const char* kPassword = "Proc-Bench-Pw-3";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Bytes of IPv4 and UDP headers around every datagram on the link.
constexpr uint32_t kIpUdpHeaders = 28;
constexpr uint32_t kBlockSize = 256;
constexpr uint32_t kBlockEntryHeader = 4;
constexpr uint32_t kFilePacketHeader = 8;

struct Options {
    std::string wan = "../shared/bench/wan";
    std::string only;
    uint64_t wanMiB = 512;
    uint32_t rateMbit = 1000;
    uint32_t rttMs = 100;
    std::vector<std::string> losses = {"0", "1"};
    uint64_t loopbackMiB = 2048;
    uint64_t files = 10000;
    uint64_t treeMaxKiB = 32;
    double treeRateMbit = 1000;
    bool treeControllerRows = true;
    uint64_t bufferLimit = 16u << 20;
    uint32_t oneFileRuns = 5;
    // WAN rows to run (empty: all) and whether each row also measures a
    // second transfer to the destination the first one used.
    std::vector<std::string> wanRows;
    bool secondTransfer = true;
    // The WAN's iperf3 and scp rows (0 leaves them out while looking at
    // our own rows).
    bool wanBaselines = true;
    // Above 0: the queue length of the sending host's link device (the
    // emulator's tunnel, 500 datagrams unless set), to tell bursts that
    // overflow that queue from losses on the path.
    uint32_t senderTxQueue = 0;
    // Above 0: the WAN rows send at this fixed rate with the rate controller
    // off, to compare what the receiver reports with what was sent.
    double wanFixedRateMbit = 0;
    // The WAN emulator under a real-time scheduling policy, so that on a
    // loaded machine its reads keep up with the bursts the sending host's
    // device queue holds (a user-space emulator descheduled for a few
    // milliseconds drops what a network card would have sent).
    bool emulatorRealtime = false;
    // Where the servers' logs of the WAN rows are kept (empty: not kept).
    std::string logDir;
};

EtcSandbox::Account sAccount;
struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};
KeyPair sReceiverKeys;
KeyPair sSenderKeys;
std::string sRoot;
// The receiving server's file-write cache.
uint64_t sWriteCacheMiB = 256;

// A shell command after our own lines have left.
int shell(const std::string& command) {
    std::fflush(stdout);
    return std::system(command.c_str());
}

double timedShell(const std::string& command) {
    std::fflush(stdout);
    return tw::bench::timedCommand(command);
}

bool wanUp(const Options& options, const std::string& loss) {
    return wancleanup::wanUp(options.rateMbit, options.rttMs, loss, false);
}

// ---- Children ---------------------------------------------------------------------

// A program as a child, optionally in a network namespace (/run/netns/NAME)
// and nothing else changed: it shares this process's private /etc and
// tmpfs. Its standard input is a pipe held open (closing it ends a server
// cleanly); its standard output is kept line by line, its standard error
// optionally goes to a file.
class Child {
public:
    ~Child() { kill(); }

    bool start(const std::vector<std::string>& args, const std::string& netns, const std::string& logFile = "") {
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const std::string nsPath = "/run/netns/" + netns;
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return false;
        const int log = logFile.empty() ? -1 : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        mPid = ::fork();
        if (mPid == 0) {
            if (!netns.empty()) {
                const int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
            }
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            if (log >= 0) ::dup2(log, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (log >= 0) ::close(log);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (mPid < 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            return false;
        }
        wancleanup::rememberChild(mPid);
        mStdin = toChild[1];
        const int out = fromChild[0];
        mReader = std::thread([this, out] {
            std::string pending;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(out, buffer, sizeof buffer);
                if (n <= 0) break;
                pending.append(buffer, size_t(n));
                for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mLines.push_back(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            ::close(out);
            mEnded = true;
        });
        return true;
    }

    pid_t pid() const { return mPid; }

    // Writes one command and returns the next line the server answers
    // (*from moves past it); empty when none came in timeoutMs.
    std::string ask(const std::string& command, size_t* from, int timeoutMs = 60000) {
        const std::string text = command + "\n";
        if (mStdin < 0 || ::write(mStdin, text.data(), text.size()) != ssize_t(text.size())) return std::string();
        return waitLine("", from, timeoutMs).value_or(std::string());
    }

    // The first line from *from on that starts with prefix, waiting up to
    // timeoutMs; *from moves past it.
    std::optional<std::string> waitLine(const std::string& prefix, size_t* from, int timeoutMs) {
        std::optional<std::string> found;
        tw::test::waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mMutex);
                for (; *from < mLines.size(); ++*from) {
                    if (mLines[*from].rfind(prefix, 0) == 0) {
                        found = mLines[(*from)++];
                        return true;
                    }
                }
                return mEnded.load();
            },
            timeoutMs);
        return found;
    }

    std::string tail() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string out;
        for (size_t i = mLines.size() > 20 ? mLines.size() - 20 : 0; i < mLines.size(); ++i)
            out += "  " + mLines[i] + "\n";
        return out;
    }

    // Closes standard input and waits for the program to end by itself;
    // kills it after timeoutMs.
    bool finish(int timeoutMs) {
        if (mStdin >= 0) ::close(mStdin);
        mStdin = -1;
        int status = 0;
        bool ended = mPid <= 0;
        if (!ended) ended = tw::test::waitFor([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, timeoutMs);
        if (ended && mPid > 0) {
            wancleanup::forgetChild(mPid);
            mPid = -1;
        }
        kill();
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void kill() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
            wancleanup::forgetChild(mPid);
        }
        mPid = -1;
        if (mStdin >= 0) ::close(mStdin);
        mStdin = -1;
        if (mReader.joinable()) mReader.join();
    }

private:
    pid_t mPid = -1;
    int mStdin = -1;
    std::thread mReader;
    std::mutex mMutex;
    std::vector<std::string> mLines;
    std::atomic<bool> mEnded{false};
};

// ---- Files ------------------------------------------------------------------------

// The servers read only private config files.
bool writeConfig(const std::string& path, const rapidjson::Document& document) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, buffer.GetString(), buffer.GetSize()) == ssize_t(buffer.GetSize());
    ::close(fd);
    return written;
}

void setString(rapidjson::Document& d, const char* key, const std::string& value) {
    d.AddMember(rapidjson::Value(key, d.GetAllocator()), rapidjson::Value(value.c_str(), d.GetAllocator()),
                d.GetAllocator());
}

template <typename T>
void setValue(rapidjson::Document& d, const char* key, T value) {
    d.AddMember(rapidjson::Value(key, d.GetAllocator()), rapidjson::Value(value), d.GetAllocator());
}

// count files of 0-maxKiB KiB in 50 directories, from a fixed seed; their
// total bytes.
uint64_t makeSmallTree(const std::string& root, uint64_t count, uint64_t maxKiB) {
    std::mt19937_64 random(20261214);
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const std::string dir = root + "/d" + std::to_string(i % 50);
        fs::create_directories(dir);
        const uint64_t size = random() % (maxKiB * 1024 + 1);
        if (!tw::bench::makeFile(dir + "/f" + std::to_string(i), size, i + 1)) return 0;
        total += size;
    }
    return total;
}

// An empty directory the receiving account may write to.
bool freshTarget(const std::string& path) {
    fs::remove_all(path);
    fs::create_directories(path);
    return ::chown(path.c_str(), sAccount.uid, sAccount.gid) == 0;
}

std::string randomHex(size_t bytes) {
    std::random_device random;
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned byte = random() & 0xFF;
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

void printLoad(const std::string& prefix) {
    print(prefix, "loadavg_1min", tw::bench::loadAverage(), "load");
}

void printText(const std::string& prefix, const char* name, const std::string& value, const char* unit) {
    std::printf("%s_%s: %s %s\n", prefix.c_str(), name, value.c_str(), unit);
}

// ---- One transfer between two servers ---------------------------------------------

struct Link {
    std::string senderNs;   // empty: this namespace
    std::string receiverNs;
    std::string senderHost;
    std::string receiverHost;
    double rateMbit = 0; // 0: no link rate to compare with
    // Above 0: the sending connection runs at this rate with its rate
    // controller off, so that the row measures the servers' own costs.
    double fixedRateMbit = 0;
};

struct Row {
    std::string name;
    int minCipher = -1; // -1: both sides in clear
    uint32_t maxPacketSize = 0;
};

struct Sample {
    double seconds;
    uint64_t acked;
    uint64_t blocks;
    uint64_t sent;
    uint64_t retransmitted;
    uint64_t bytes;
    double rate; // the controller's, bytes/s
    double rttMs;
};

struct ServerStats {
    std::map<std::string, std::string> header; // "ceiling", "buffers" lines
    std::vector<Sample> samples;
    // The receiving side's: when each transfer first held file blocks
    // (monotonic microseconds, the clock of tw::bench::Clock).
    std::map<std::string, uint64_t> firstDataUs;
};

// The stats file from byte from on: the figures of the transfer created
// when the file had that size.
ServerStats readStats(const std::string& path, uint64_t from) {
    ServerStats stats;
    std::ifstream in(path);
    in.seekg(std::streamoff(from));
    std::string line;
    // After an earlier transfer, its last sample may still follow: the
    // new transfer's samples come after its "ceiling" line.
    bool own = from == 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "sample") {
            if (!own) continue;
            Sample s{};
            uint64_t us = 0;
            unsigned state = 0;
            if (words >> us >> s.acked >> s.blocks >> s.sent >> s.retransmitted >> s.bytes >> s.rate >> s.rttMs >>
                state) {
                s.seconds = double(us) / 1e6;
                stats.samples.push_back(s);
            }
        } else if (kind == "firstData") {
            std::string transferId;
            unsigned long long us = 0;
            if (words >> transferId >> us) stats.firstDataUs[transferId] = us;
        } else if (!kind.empty()) {
            stats.header[kind] = line;
            own = own || kind == "ceiling";
        }
    }
    return stats;
}

// The number after word in a line of "word value" pairs; -1 when absent.
double field(const std::string& line, const std::string& word) {
    std::istringstream words(line);
    std::string w;
    while (words >> w)
        if (w == word) {
            double value = -1;
            words >> value;
            return value;
        }
    return -1;
}

// When the acknowledged fraction first reached fraction, interpolated
// between samples; negative when never.
double timeAt(const std::vector<Sample>& samples, double fraction) {
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        if (s.blocks == 0) continue;
        const double f = double(s.acked) / double(s.blocks);
        if (f < fraction) continue;
        if (i == 0 || samples[i - 1].blocks == 0) return s.seconds;
        const Sample& p = samples[i - 1];
        const double pf = double(p.acked) / double(p.blocks);
        if (f <= pf) return s.seconds;
        return p.seconds + (s.seconds - p.seconds) * (fraction - pf) / (f - pf);
    }
    return -1;
}

// CPU seconds per GiB of every thread of one side between two readings, and
// of the whole side.
void printCpu(const std::string& prefix, const char* side, const std::map<int, tw::bench::ThreadTime>& before,
              const std::map<int, tw::bench::ThreadTime>& after, double gib) {
    const auto seconds = tw::bench::threadSeconds(before, after);
    double total = 0;
    for (const auto& [name, value] : seconds) {
        if (value <= 0) continue;
        total += value;
        print(prefix, (std::string("cpu_") + side + "_" + name).c_str(), value / gib, "s/GiB");
    }
    print(prefix, (std::string("cpu_") + side + "_total").c_str(), total / gib, "s/GiB");
}

// The figures of one transfer from its servers' stats: goodput, the ramp,
// retransmissions, the socket buffers and the datagram format's ceiling.
// firstDataSeconds: from the create command's start to the receiver's first
// file blocks (negative when unknown).
void printTransfer(const std::string& prefix, const Link& link, const ServerStats& stats, const ServerStats& rstats,
                   uint64_t bytes, uint64_t files, double createSeconds, double firstDataSeconds) {
    const std::vector<Sample>& samples = stats.samples;
    if (!samples.empty()) {
        const Sample& last = samples.back();
        const double seconds = last.seconds;
        print(prefix, "seconds", seconds, "s");
        print(prefix, "goodput", double(bytes) * 8.0 / seconds / 1e6, "Mbit/s");
        if (files > 1) print(prefix, "files_per_second", double(files) / seconds, "files/s");
        // From the create command to the first block sent: the manifests
        // made, the transfer created, its manifest accepted by the receiver.
        // The sender's count of blocks sent changes once a second, so this
        // is the first sample after it, up to a second late; the receiver's
        // first file blocks, looked at every 20 ms, tell it to within that.
        print(prefix, "create_seconds", createSeconds, "s");
        for (const Sample& s : samples)
            if (s.sent > 0) {
                print(prefix, "time_to_first_block_sent", createSeconds + s.seconds, "s");
                // The rate once data flows, without the start's exchanges.
                if (files > 1 && seconds > s.seconds && firstDataSeconds < 0)
                    print(prefix, "files_per_second_from_first_block", double(files) / (seconds - s.seconds),
                          "files/s");
                break;
            }
        if (firstDataSeconds >= 0) {
            print(prefix, "time_to_first_block_received", firstDataSeconds, "s");
            if (files > 1 && createSeconds + seconds > firstDataSeconds)
                print(prefix, "files_per_second_from_first_block",
                      double(files) / (createSeconds + seconds - firstDataSeconds), "files/s");
        }
        print(prefix, "mb_per_second", double(bytes) / seconds / 1e6, "MB/s");
        const double t10 = timeAt(samples, 0.1);
        const double t90 = timeAt(samples, 0.9);
        if (t10 >= 0 && t90 > t10) print(prefix, "goodput_10_90", 0.8 * double(bytes) * 8.0 / (t90 - t10) / 1e6, "Mbit/s");
        // Goodput over the last second, from the acknowledgements: they
        // come in bursts, so a shorter window overstates it.
        double firstAt900 = -1;
        double peak = 0;
        double peakControllerRate = 0;
        double controllerAt900 = -1;
        size_t j = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            peakControllerRate = std::max(peakControllerRate, samples[i].rate);
            if (controllerAt900 < 0 && samples[i].rate * 8.0 >= 900e6) controllerAt900 = samples[i].seconds;
            while (j + 1 < i && samples[i].seconds - samples[j + 1].seconds >= 1.0) ++j;
            if (samples[i].seconds - samples[j].seconds < 1.0 || samples[i].blocks == 0) continue;
            const double ackedBytes =
                double(samples[i].acked - std::min(samples[i].acked, samples[j].acked)) / double(samples[i].blocks) *
                double(bytes);
            const double rate = ackedBytes * 8.0 / (samples[i].seconds - samples[j].seconds) / 1e6;
            peak = std::max(peak, rate);
            if (firstAt900 < 0 && rate >= 900) firstAt900 = samples[i].seconds;
        }
        print(prefix, "peak_goodput_1s", peak, "Mbit/s");
        if (firstAt900 >= 0) {
            print(prefix, "time_to_900mbit", firstAt900, "s");
        } else {
            printText(prefix, "time_to_900mbit", "never", "s");
        }
        print(prefix, "controller_peak_rate", peakControllerRate * 8.0 / 1e6, "Mbit/s");
        // When the controller itself first allowed 900 Mbit/s.
        if (controllerAt900 >= 0) {
            print(prefix, "controller_time_to_900mbit", controllerAt900, "s");
            // The same from the first block sent: what the controller's
            // steps took, without the exchanges before the data.
            // (Left out when the rate was there before the data: a later
            // transfer starts from the rate the earlier one reached.)
            for (const Sample& s : samples)
                if (s.sent > 0) {
                    if (controllerAt900 >= s.seconds)
                        print(prefix, "controller_time_to_900mbit_from_first_block", controllerAt900 - s.seconds,
                              "s");
                    break;
                }
        } else {
            printText(prefix, "controller_time_to_900mbit", "never", "s");
        }
        print(prefix, "blocks", double(last.blocks), "blocks");
        print(prefix, "blocks_sent", double(last.sent), "blocks");
        print(prefix, "blocks_retransmitted", double(last.retransmitted), "blocks");
        print(prefix, "retransmitted_share", last.sent ? 100.0 * double(last.retransmitted) / double(last.sent) : 0,
              "%");
        double rtt = -1;
        for (const Sample& s : samples) rtt = s.rttMs > 0 ? s.rttMs : rtt;
        print(prefix, "round_trip", rtt, "ms");
    }
    const auto buffers = [&](const ServerStats& s, const char* side, const char* line) {
        const auto found = s.header.find(line);
        if (found == s.header.end()) return;
        print(prefix, (std::string("buffer_") + side + "_recv").c_str(), field(found->second, "recv"), "B");
        print(prefix, (std::string("buffer_") + side + "_send").c_str(), field(found->second, "send"), "B");
    };
    buffers(stats, "sender", "buffers");
    buffers(rstats, "receiver", "receiverBuffers");
    // What the datagram format allows: file bytes per datagram against the
    // bytes the link carries for it.
    const auto ceiling = stats.header.find("ceiling");
    if (ceiling != stats.header.end()) {
        const double packet = field(ceiling->second, "maxPacketSize");
        const double overhead = field(ceiling->second, "overhead");
        const double entries = field(ceiling->second, "entries");
        const double data = field(ceiling->second, "dataBytes");
        const double wire = kFilePacketHeader + entries * (kBlockSize + kBlockEntryHeader) + overhead + kIpUdpHeaders;
        print(prefix, "max_packet_size", packet, "B");
        print(prefix, "blocks_per_datagram", entries, "blocks");
        print(prefix, "datagram_on_link", wire, "B");
        print(prefix, "format_efficiency", 100.0 * data / wire, "%");
        if (link.rateMbit > 0) print(prefix, "ceiling_goodput", link.rateMbit * data / wire, "Mbit/s");
        print(prefix, "controller_rate_max", field(ceiling->second, "rateMax") * 8.0 / 1e6, "Mbit/s");
    }
}

// Bytes in a file so far; 0 when it does not exist yet.
uint64_t fileSize(const std::string& path) {
    boost::system::error_code error;
    const uint64_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// The rate controller's cuts during one transfer, from the sending server's
// log (from byte from on): every rate change downwards counted by its
// reason ("recv slow", "no acks" while acknowledgements stayed away, ...),
// with the mean share each reason took off, and the restarts of the
// controller (a receiver restarted, a minute without a cap).
void printCuts(const std::string& prefix, const std::string& log, uint64_t from) {
    std::ifstream in(log);
    in.seekg(std::streamoff(from));
    struct Cuts {
        int count = 0;
        double dropSum = 0;
    };
    std::map<std::string, Cuts> cuts;
    int increases = 0;
    int restarts = 0;
    constexpr const char* kChange = "Rate change (Mbit): ";
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Bandwidth cap timeout") != std::string::npos ||
            line.find("Destination server restarted") != std::string::npos) {
            ++restarts;
            continue;
        }
        const size_t change = line.find(kChange);
        const size_t arrow = line.find("->", change);
        if (change == std::string::npos || arrow == std::string::npos) continue;
        const size_t reasonStart = change + std::strlen(kChange);
        const size_t reasonEnd = line.rfind(": ", arrow);
        if (reasonEnd == std::string::npos || reasonEnd < reasonStart) continue;
        const double before = std::atof(line.c_str() + reasonEnd + 2);
        const double after = std::atof(line.c_str() + arrow + 2);
        if (after >= before) {
            ++increases;
            continue;
        }
        std::string reason = line.substr(reasonStart, reasonEnd - reasonStart);
        if (reason.rfind("no acks", 0) == 0) reason = "no acks";
        std::replace(reason.begin(), reason.end(), ' ', '_');
        Cuts& c = cuts[reason];
        ++c.count;
        if (before > 0) c.dropSum += 100.0 * (before - after) / before;
    }
    print(prefix, "rate_increases", increases, "steps");
    print(prefix, "controller_restarts", restarts, "restarts");
    int total = 0;
    for (const auto& [reason, c] : cuts) {
        total += c.count;
        print(prefix, ("cuts_" + reason).c_str(), c.count, "cuts");
        print(prefix, ("cut_" + reason + "_mean_drop").c_str(), c.dropSum / c.count, "%");
    }
    print(prefix, "cuts", total, "cuts");
}

// Drops the kernels of the WAN's two hosts counted on the way: datagrams the
// sender's tunnel device dropped (its queue full), and the UDP receive and
// send buffer errors of either host. Read before and after a transfer; the
// emulator's own random and queue drops are not among them.
struct WanDrops {
    uint64_t senderTunDropped = 0;
    uint64_t senderSndbufErrors = 0;
    uint64_t receiverRcvbufErrors = 0;
    uint64_t receiverTunDropped = 0;
};

WanDrops readWanDrops() {
    WanDrops drops;
    const char* command =
        "ip netns exec twA cat /sys/class/net/twa/statistics/tx_dropped 2>/dev/null || echo 0;"
        "ip netns exec twA awk '/^Udp:/{n++} n==2&&/^Udp:/{print $7; exit}' /proc/net/snmp 2>/dev/null || echo 0;"
        "ip netns exec twB awk '/^Udp:/{n++} n==2&&/^Udp:/{print $6; exit}' /proc/net/snmp 2>/dev/null || echo 0;"
        "ip netns exec twB cat /sys/class/net/twb/statistics/rx_dropped 2>/dev/null || echo 0";
    std::fflush(stdout);
    FILE* pipe = ::popen(command, "r");
    if (!pipe) return drops;
    unsigned long long a = 0, b = 0, c = 0, d = 0;
    if (std::fscanf(pipe, "%llu %llu %llu %llu", &a, &b, &c, &d) == 4) drops = WanDrops{a, b, c, d};
    ::pclose(pipe);
    return drops;
}

void printWanDrops(const std::string& prefix, const WanDrops& before, const WanDrops& after) {
    print(prefix, "drops_sender_tun", double(after.senderTunDropped - before.senderTunDropped), "datagrams");
    print(prefix, "drops_sender_sndbuf", double(after.senderSndbufErrors - before.senderSndbufErrors), "datagrams");
    print(prefix, "drops_receiver_rcvbuf", double(after.receiverRcvbufErrors - before.receiverRcvbufErrors),
          "datagrams");
    print(prefix, "drops_receiver_tun", double(after.receiverTunDropped - before.receiverTunDropped), "datagrams");
}

// Blocks that reached the receiver more than once during one transfer (a
// retransmission of a block that was not lost), from the receiving server's
// log from byte from on; -1 when it does not say.
double repeatedBlocks(const std::string& log, uint64_t from) {
    std::ifstream in(log);
    in.seekg(std::streamoff(from));
    constexpr const char* kComplete = "Transfer complete: ";
    std::string line;
    double repeated = -1;
    while (std::getline(in, line)) {
        const size_t at = line.find(kComplete);
        if (at != std::string::npos && line.find(" repeated blocks", at) != std::string::npos)
            repeated = std::max(repeated, 0.0) + std::atof(line.c_str() + at + std::strlen(kComplete));
    }
    return repeated;
}

// Sends the tree under source (one file or many) to a fresh target, then,
// when transfers is 2, the same tree again to another fresh target through
// the same destination: the second starts from the rate the first reached
// (its rows are named prefix_second). False when a transfer failed or a
// copy differs. With logDir the servers' logs are kept there.
bool runTransfer(const std::string& prefix, const Row& row, const Link& link, const std::string& source,
                 uint64_t bytes, uint64_t files, int transfers = 1, const std::string& logDir = "") {
    printLoad(prefix);
    const std::string dir = sRoot + "/run-" + prefix;
    fs::remove_all(dir);
    fs::create_directories(dir + "/sstate");
    fs::create_directories(dir + "/rstate");
    const std::string receiverStats = dir + "/receiver.stats";
    const std::string senderStats = dir + "/sender.stats";
    const std::string senderLog = dir + "/sender.log";

    // Each server's key pair in 0600 files of its own.
    const auto keyFile = [&](const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return std::string();
        const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        return written ? path : std::string();
    };
    const auto serverConfig = [&](rapidjson::Document& config, const std::string& side, const std::string& host,
                                  const KeyPair& keys) {
        setString(config, "stateDir", dir + "/" + side + "state");
        setString(config, "host", host);
        setValue(config, "port", 0u);
        setString(config, "atRestSecret", kz::generateAtRestSecret());
        setString(config, "user", sAccount.name);
        setString(config, "password", kPassword);
        setValue(config, "encrypt", row.minCipher >= 0);
        if (row.minCipher >= 0) {
            setString(config, "privateKeyFile", keyFile(side + ".private.key", keys.privateKey));
            setString(config, "publicKeyFile", keyFile(side + ".public.key", keys.publicKey));
        }
    };

    rapidjson::Document rconfig(rapidjson::kObjectType);
    serverConfig(rconfig, "r", link.receiverHost, sReceiverKeys);
    setString(rconfig, "statsFile", receiverStats);
    // How often the receiver looks for its transfers' first file blocks.
    setValue(rconfig, "statsIntervalMs", 20u);
    // The test program's 16 MiB write cache makes a receiver refuse new
    // blocks whenever its writers lag by a tenth of a second at 1 Gbit/s;
    // the server's default ("max-file-write-cache-size") is 4 GiB, which a
    // receiver starved on a shared machine may fill with anonymous memory.
    setValue(rconfig, "writeCacheBytes", sWriteCacheMiB << 20);
    if (row.minCipher >= 0) {
        // Any cipher its clients offer, clients by key.
        setValue(rconfig, "minCipher", 0u);
        setValue(rconfig, "authorizedOnly", true);
        rapidjson::Value clients(rapidjson::kArrayType);
        clients.PushBack(rapidjson::Value(sSenderKeys.publicKey.c_str(), rconfig.GetAllocator()),
                         rconfig.GetAllocator());
        rconfig.AddMember("authorizedClients", clients, rconfig.GetAllocator());
    }
    if (!writeConfig(dir + "/receiver.json", rconfig)) return false;
    Child receiver;
    size_t receiverLine = 0;
    if (!receiver.start({tw::test::testProgram("transfer_server"), dir + "/receiver.json"}, link.receiverNs,
                        dir + "/receiver.log"))
        return false;
    const auto portLine = receiver.waitLine("port ", &receiverLine, 30000);
    if (!portLine) {
        std::fprintf(stderr, "%s: the receiver did not start (%s/receiver.log)\n", prefix.c_str(), dir.c_str());
        return false;
    }
    const unsigned port = unsigned(std::stoul(portLine->substr(5)));

    rapidjson::Document sconfig(rapidjson::kObjectType);
    serverConfig(sconfig, "s", link.senderHost, sSenderKeys);
    setString(sconfig, "statsFile", senderStats);
    setValue(sconfig, "statsIntervalMs", 50u);
    if (row.maxPacketSize) setValue(sconfig, "maxPacketSize", row.maxPacketSize);
    if (row.minCipher >= 0) {
        setValue(sconfig, "transferMinCipher", row.minCipher);
        setString(sconfig, "destinationPublicKeyFile", dir + "/r.public.key");
    }
    if (!writeConfig(dir + "/sender.json", sconfig)) return false;
    Child sender;
    size_t senderLine = 0;
    if (!sender.start({tw::test::testProgram("transfer_server"), dir + "/sender.json"}, link.senderNs, senderLog) ||
        !sender.waitLine("port ", &senderLine, 120000)) {
        std::fprintf(stderr, "%s: the sender did not start (%s/sender.log)\n", prefix.c_str(), dir.c_str());
        return false;
    }
    const std::string destination =
        sender.ask("destination " + link.receiverHost + " " + std::to_string(port), &senderLine);
    std::string fixed = "ok";
    if (link.fixedRateMbit > 0 && destination.rfind("ok ", 0) == 0)
        fixed = sender.ask(
            "fixrate " + destination.substr(3) + " " + std::to_string(uint64_t(link.fixedRateMbit * 1000)),
            &senderLine);
    if (fixed != "ok") {
        std::fprintf(stderr, "%s: fixrate: %s (%s/sender.log)\n", prefix.c_str(), fixed.c_str(), dir.c_str());
        return false;
    }

    std::vector<std::string> names;
    std::vector<std::string> targets;
    std::vector<bool> sameCopies;
    bool ok = true;
    for (int k = 0; k < transfers && ok; ++k) {
        const std::string name = k == 0 ? prefix : prefix + "_second";
        const std::string target = dir + (k == 0 ? "/dst" : "/dst" + std::to_string(k + 1));
        if (k > 0) printLoad(name);
        if (!freshTarget(target)) return false;
        // This transfer's samples and log lines follow what is there now.
        const uint64_t statsFrom = fileSize(senderStats);
        const uint64_t logFrom = fileSize(senderLog);
        const uint64_t receiverLogFrom = fileSize(dir + "/receiver.log");
        const bool onWan = link.senderNs == "twA";
        const WanDrops dropsBefore = onWan ? readWanDrops() : WanDrops();
        const auto senderBefore = tw::bench::threadTimes(sender.pid());
        const auto receiverBefore = tw::bench::threadTimes(receiver.pid());
        // The create command makes the manifests and creates the transfer;
        // its samples count from its end.
        const auto createStart = tw::bench::Clock::now();
        const std::string created =
            destination.rfind("ok ", 0) == 0
                ? sender.ask("create " + destination.substr(3) + " " + source + " " + target, &senderLine)
                : destination;
        const double createSeconds = tw::bench::secondsSince(createStart);
        if (created.rfind("ok ", 0) != 0) {
            std::fprintf(stderr, "%s: %s (%s/sender.log)\n", name.c_str(), created.c_str(), dir.c_str());
            ok = false;
            break;
        }
        const std::string transferId = created.substr(3);
        // Generous: at 1 % loss a slow row may take minutes.
        std::optional<std::string> ended;
        tw::test::waitFor(
            [&] {
                std::istringstream state(sender.ask("state " + transferId, &senderLine));
                std::string answer, manifestId, error;
                unsigned progress = 0, queue = 0;
                unsigned long long acked = 0, blocks = 0;
                if (!(state >> answer >> progress >> queue >> acked >> blocks >> manifestId) || answer != "ok")
                    return true;
                if (progress != 2 && progress != 3) return false;
                std::getline(state, error);
                ended = "ended progress " + std::to_string(progress) + " error" + error;
                return true;
            },
            1800000);
        // Read while both still run: peak memory and every thread's CPU.
        const double senderRss = tw::bench::peakRssMb(sender.pid());
        const double receiverRss = tw::bench::peakRssMb(receiver.pid());
        const double senderAnon = tw::bench::anonymousRssMb(sender.pid());
        const double receiverAnon = tw::bench::anonymousRssMb(receiver.pid());
        const auto senderThreads = tw::bench::threadTimes(sender.pid());
        const auto receiverThreads = tw::bench::threadTimes(receiver.pid());
        if (!ended || *ended != "ended progress 2 error ") {
            std::fprintf(stderr, "%s: %s (%s/sender.log)\n", name.c_str(), ended ? ended->c_str() : "(no end)",
                         dir.c_str());
            printText(name, "result", "failed", "");
            ok = false;
            break;
        }
        names.push_back(name);
        targets.push_back(target);
        if (k + 1 < transfers) {
            // The receiver has reported the copy complete; compared and
            // removed now, so that the run's tmpfs holds one copy at a time.
            sameCopies.push_back(tw::bench::sameTree(source, target));
            fs::remove_all(target);
        }
        const ServerStats receiverFigures = readStats(receiverStats, 0);
        const auto firstData = receiverFigures.firstDataUs.find(transferId);
        const double firstDataSeconds =
            firstData == receiverFigures.firstDataUs.end()
                ? -1.0
                : (double(firstData->second) -
                   double(std::chrono::duration_cast<std::chrono::microseconds>(createStart.time_since_epoch())
                              .count())) / 1e6;
        printTransfer(name, link, readStats(senderStats, statsFrom), receiverFigures, bytes, files, createSeconds,
                      firstDataSeconds);
        const double gib = double(bytes) / kGiB;
        printCpu(name, "sender", senderBefore, senderThreads, gib);
        printCpu(name, "receiver", receiverBefore, receiverThreads, gib);
        print(name, "peak_rss_sender", senderRss, "MiB");
        print(name, "peak_rss_receiver", receiverRss, "MiB");
        // The peak counts the mapped pages of the files (tmpfs); the heap's
        // share at the end of the transfer:
        print(name, "rss_anonymous_sender_at_end", senderAnon, "MiB");
        print(name, "rss_anonymous_receiver_at_end", receiverAnon, "MiB");
        printCuts(name, senderLog, logFrom);
        if (onWan) printWanDrops(name, dropsBefore, readWanDrops());
        print(name, "blocks_repeated_at_receiver", repeatedBlocks(dir + "/receiver.log", receiverLogFrom), "blocks");
    }
    const bool senderClean = sender.finish(60000);
    const bool receiverClean = receiver.finish(60000);
    for (size_t k = 0; k < names.size(); ++k) {
        const bool same = k < sameCopies.size() ? sameCopies[k] : tw::bench::sameTree(source, targets[k]);
        print(names[k], "identical", same ? 1 : 0, "bool");
        print(names[k], "drivers_stopped_cleanly", senderClean && receiverClean ? 1 : 0, "bool");
        ok = ok && same;
    }
    if (!logDir.empty()) {
        fs::create_directories(logDir);
        for (const char* side : {"sender", "receiver"}) {
            std::ifstream from(dir + "/" + side + ".log", std::ios::binary);
            std::ofstream to(logDir + "/" + prefix + "." + side + ".log", std::ios::binary | std::ios::trunc);
            to << from.rdbuf();
        }
    }
    fs::remove_all(dir);
    return ok;
}

// ---- Baselines --------------------------------------------------------------------

bool haveTool(const char* path) {
    return ::access(path, X_OK) == 0;
}

// A private sshd: its own host key, authorized key, configuration and
// port, in the run's directory; never the machine's configuration.
class PrivateSshd {
public:
    bool start(const std::string& netns, const std::string& address, uint16_t port) {
        mDir = sRoot + "/sshd-" + (netns.empty() ? std::string("lo") : netns);
        mAddress = address;
        mPort = port;
        mNetns = netns;
        // New keys for every start (the WAN's sshd starts once per loss).
        fs::remove_all(mDir);
        fs::create_directories(mDir);
        ::chmod(mDir.c_str(), 0700);
        const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -f ";
        if (shell(keygen + mDir + "/host_key < /dev/null") != 0) return false;
        if (shell(keygen + mDir + "/client_key < /dev/null") != 0) return false;
        fs::copy_file(mDir + "/client_key.pub", mDir + "/authorized_keys");
        std::ofstream config(mDir + "/sshd_config");
        config << "Port " << port << "\nListenAddress " << address << "\nHostKey " << mDir
               << "/host_key\nAuthorizedKeysFile " << mDir
               << "/authorized_keys\nPidFile none\nUsePAM no\nPermitRootLogin prohibit-password\n"
                  "PasswordAuthentication no\nKbdInteractiveAuthentication no\nStrictModes no\n"
                  "Subsystem sftp internal-sftp\nLogLevel ERROR\n";
        config.close();
        // The privilege-separation directory sshd insists on; made only when
        // missing and removed again.
        if (!fs::exists("/run/sshd")) {
            fs::create_directories("/run/sshd");
            ::chmod("/run/sshd", 0755);
            mMadeRunDir = true;
        }
        if (!mChild.start({"/usr/sbin/sshd", "-D", "-e", "-f", mDir + "/sshd_config"}, netns, mDir + "/log"))
            return false;
        // Ready once it accepts a connection.
        return tw::test::waitFor([&] { return shell(ssh("true") + " 2>/dev/null") == 0; }, 20000);
    }

    ~PrivateSshd() {
        mChild.kill();
        if (mMadeRunDir) fs::remove_all("/run/sshd");
        if (!mDir.empty()) fs::remove_all(mDir);
    }

    std::string sshOptions() const {
        return "-F /dev/null -i " + mDir +
               "/client_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
               "-o LogLevel=ERROR";
    }
    std::string inNs(const std::string& ns) const { return ns.empty() ? "" : "ip netns exec " + ns + " "; }
    // The client runs in the peer namespace of the WAN, or here on loopback.
    std::string clientNs() const { return mNetns.empty() ? "" : "twA"; }
    std::string ssh(const std::string& command) const {
        return inNs(clientNs()) + "ssh " + sshOptions() + " -p " + std::to_string(mPort) + " root@" + mAddress +
               " " + command;
    }
    std::string scp(const std::string& from, const std::string& to, bool recursive) const {
        return inNs(clientNs()) + "scp -q " + (recursive ? "-r " : "") + sshOptions() + " -P " +
               std::to_string(mPort) + " '" + from + "' 'root@" + mAddress + ":" + to + "'";
    }

private:
    Child mChild;
    std::string mDir;
    std::string mAddress;
    std::string mNetns;
    uint16_t mPort = 0;
    bool mMadeRunDir = false;
};

void scpBaseline(const std::string& prefix, const PrivateSshd& sshd, const std::string& source, uint64_t bytes,
                 uint64_t files) {
    printLoad(prefix);
    const std::string target = sRoot + "/scp-" + prefix;
    fs::remove_all(target);
    const bool tree = files > 1;
    if (tree) fs::create_directories(target);
    const double seconds =
        timedShell("timeout 600 " + sshd.scp(source, tree ? target + "/" : target, tree));
    if (seconds <= 0) {
        printText(prefix, "result", "failed", "");
    } else {
        const bool same = tree ? tw::bench::sameTree(source, target + "/" + fs::path(source).filename().string())
                               : tw::bench::sameBytes(source, target);
        print(prefix, "identical", same ? 1 : 0, "bool");
        print(prefix, "seconds", seconds, "s");
        print(prefix, "goodput", double(bytes) * 8.0 / seconds / 1e6, "Mbit/s");
        print(prefix, "mb_per_second", double(bytes) / seconds / 1e6, "MB/s");
        if (tree) print(prefix, "files_per_second", double(files) / seconds, "files/s");
    }
    fs::remove_all(target);
}

void cpBaseline(const std::string& prefix, const std::string& source, uint64_t bytes, uint64_t files) {
    printLoad(prefix);
    const std::string target = sRoot + "/cp-" + prefix;
    fs::remove_all(target);
    const double seconds = timedShell("cp -r '" + source + "' '" + target + "'");
    if (seconds <= 0) {
        printText(prefix, "result", "failed", "");
    } else {
        print(prefix, "seconds", seconds, "s");
        print(prefix, "mb_per_second", double(bytes) / seconds / 1e6, "MB/s");
        if (files > 1) print(prefix, "files_per_second", double(files) / seconds, "files/s");
    }
    fs::remove_all(target);
}

// iperf3 memory to memory over the WAN, capped at 120 s (cubic at 1 % loss
// moves about 2 Mbit/s): the receiver's figure; a run cut short has no
// trustworthy summary, so its figure is the mean of its one-second
// intervals as the sender saw them.
void iperfBaseline(const std::string& prefix, const std::string& congestion, uint64_t bytes) {
    printLoad(prefix);
    const uint16_t port = 5281;
    Child server;
    const std::string log = sRoot + "/iperf3-server.log";
    if (!server.start({"/usr/bin/iperf3", "-s", "-1", "-B", "10.77.0.2", "-p", std::to_string(port)}, "twB", log)) {
        printText(prefix, "result", "failed", "");
        return;
    }
    // Ready once it listens.
    tw::test::waitFor(
        [&] {
            return shell("ip netns exec twB ss -ltn 2>/dev/null | grep -q ':" + std::to_string(port) + " '") == 0;
        },
        10000);
    const std::string output = sRoot + "/iperf3-client.out";
    const std::string command = "timeout -s INT 120 ip netns exec twA iperf3 -c 10.77.0.2 -p " + std::to_string(port) +
                                " -C " + congestion + " -n " + std::to_string(bytes) + " -i 1 --forceflush -f m > " + output + " 2>&1";
    const tw::bench::Clock::time_point start = tw::bench::Clock::now();
    shell(command);
    const double seconds = tw::bench::secondsSince(start);
    const bool capped = seconds >= 119;
    server.kill();
    std::ifstream in(output);
    std::string line;
    double receiver = -1, intervalSum = 0;
    int intervals = 0;
    while (std::getline(in, line)) {
        const size_t unit = line.find(" Mbits/sec");
        if (unit == std::string::npos) continue;
        size_t begin = line.rfind(' ', unit - 1);
        const double value = std::atof(line.substr(begin + 1, unit - begin - 1).c_str());
        if (line.find("receiver") != std::string::npos) {
            receiver = value;
        } else if (line.find("sender") == std::string::npos) {
            intervalSum += value;
            ++intervals;
        }
    }
    const double goodput = capped ? (intervals ? intervalSum / intervals : -1) : receiver;
    if (goodput < 0) {
        printText(prefix, "result", "failed", "");
        return;
    }
    print(prefix, "seconds", seconds, "s");
    print(prefix, "goodput", goodput, "Mbit/s");
    print(prefix, "capped", capped ? 1 : 0, "bool");
}

// ---- One small file through the API -------------------------------------------------

// `tidewheel api` against the server on port, as the bench account (its
// password in the environment): the command's standard output, *ok whether it
// ended with 0.
std::string apiCommand(uint16_t port, const std::vector<std::string>& args, bool* ok) {
    std::string command = "'" + tw::test::tidewheelProgram() + "' api --host 127.0.0.1 --api-control-port " +
                          std::to_string(port) + " --user " + sAccount.name;
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " 2>/dev/null";
    std::fflush(stdout);
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *ok = false;
        return out;
    }
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    *ok = ::pclose(pipe) == 0;
    return out;
}

// The text member key of the command's JSON answer; empty when absent.
std::string apiText(const std::string& json, const char* key) {
    rapidjson::Document document;
    document.Parse(json.c_str());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(key) || !document[key].IsString())
        return std::string();
    return document[key].GetString();
}

// One 1 KiB file from A to B through `tidewheel api`, runs times, each to a
// fresh directory: the seconds from the start of createTransfer to the end of
// waitForTransfer, each run's and their median. False when a run failed.
// With logDir the servers' logs are kept there.
bool runApiOneFile(const std::string& prefix, uint32_t runs, const std::string& file, const std::string& logDir) {
    printLoad(prefix);
    const std::string dir = sRoot + "/run-" + prefix;
    fs::remove_all(dir);
    fs::create_directories(dir + "/A");
    fs::create_directories(dir + "/B");
    ::setenv("TIDEWHEEL_API_PASSWORD", kPassword, 1);
    ::setenv("TIDEWHEEL_TRANSFER_PASSWORD", kPassword, 1);
    tw::test::ApiServerProcess serverA;
    tw::test::ApiServerProcess serverB;
    const uint16_t receivePort = tw::test::freePort(SOCK_DGRAM);
    const auto serverOptions = [&](const std::string& side, uint16_t recvPort) {
        return std::vector<std::string>{"--api-host",  "127.0.0.1", "--api-port", std::to_string(tw::test::freePort(SOCK_STREAM)),
                                        "--recv-host", "127.0.0.1", "--recv-port", std::to_string(recvPort),
                                        "--persistent-state-dir", dir + "/" + side, "--superuser", sAccount.name};
    };
    if (!serverB.start(serverOptions("B", receivePort), dir + "/B.log") || !serverB.waitReady() ||
        !serverA.start(serverOptions("A", tw::test::freePort(SOCK_DGRAM)), dir + "/A.log") || !serverA.waitReady()) {
        std::fprintf(stderr, "%s: the servers did not start (%s)\n", prefix.c_str(), dir.c_str());
        printText(prefix, "result", "failed", "");
        return false;
    }
    bool ok = false;
    const std::string key = apiText(apiCommand(serverB.port, {"getServerInfo"}, &ok), "publicKey");
    const std::string destination =
        apiText(apiCommand(serverA.port,
                           {"createDestination", "--destinationAddress", "127.0.0.1", "--destinationPort",
                            std::to_string(receivePort), "--destinationPublicKey", key,
                            "--authenticateDestination", "true"},
                           &ok),
                "destinationId");
    if (key.empty() || destination.empty()) {
        std::fprintf(stderr, "%s: no destination (%s)\n", prefix.c_str(), dir.c_str());
        printText(prefix, "result", "failed", "");
        return false;
    }
    std::vector<double> seconds;
    for (uint32_t run = 0; run < runs; ++run) {
        const std::string target = dir + "/dst" + std::to_string(run);
        if (!freshTarget(target)) return false;
        const std::string manifest =
            apiText(apiCommand(serverA.port, {"createManifest", "--mappings", "one.bin::" + file}, &ok), "manifestId");
        const std::string scanned =
            manifest.empty() ? std::string() : apiText(apiCommand(serverA.port, {"waitForManifest", "--manifestId", manifest}, &ok), "status");
        if (scanned != "complete") {
            std::fprintf(stderr, "%s: the manifest ended %s (%s)\n", prefix.c_str(), scanned.c_str(), dir.c_str());
            printText(prefix, "result", "failed", "");
            return false;
        }
        const auto start = tw::bench::Clock::now();
        const std::string transfer =
            apiText(apiCommand(serverA.port,
                               {"createTransfer", "--destinationId", destination, "--manifestId", manifest,
                                "--userName", sAccount.name, "--destinationPath", target},
                               &ok),
                    "transferId");
        const std::string status =
            transfer.empty() ? std::string()
                             : apiText(apiCommand(serverA.port, {"waitForTransfer", "--transferId", transfer}, &ok),
                                       "status");
        const double elapsed = tw::bench::secondsSince(start);
        if (status != "complete" || !tw::bench::sameBytes(file, target + "/one.bin")) {
            std::fprintf(stderr, "%s: the transfer ended %s (%s)\n", prefix.c_str(), status.c_str(), dir.c_str());
            printText(prefix, "result", "failed", "");
            return false;
        }
        seconds.push_back(elapsed);
        print(prefix, ("seconds_run" + std::to_string(run)).c_str(), elapsed, "s");
    }
    serverA.signal(SIGTERM);
    serverB.signal(SIGTERM);
    serverA.waitExit();
    serverB.waitExit();
    if (!logDir.empty()) {
        fs::create_directories(logDir);
        for (const char* side : {"A", "B"}) {
            std::ifstream from(dir + "/" + side + ".log", std::ios::binary);
            std::ofstream to(logDir + "/" + prefix + "." + side + ".log", std::ios::binary | std::ios::trunc);
            to << from.rdbuf();
        }
    }
    std::sort(seconds.begin(), seconds.end());
    if (!seconds.empty()) print(prefix, "seconds_median", seconds[seconds.size() / 2], "s");
    return true;
}

// ---- The runs -----------------------------------------------------------------------

std::vector<Row> wanRows() {
    return {{"plain", -1, 0},  {"cipher2", 2, 0}, {"cipher3", 3, 0},
            {"cipher0", 0, 0}, {"cipher1", 1, 0}, {"cipher0_packet1500", 0, 1500}};
}

int runWan(const Options& options) {
    if (!haveTool("/usr/sbin/ip") && !haveTool("/sbin/ip") && !haveTool("/bin/ip")) {
        std::printf("wan_skipped: 1 bool (no ip)\n");
        return 0;
    }
    if (!fs::exists(options.wan)) {
        std::printf("wan_skipped: 1 bool (no %s)\n", options.wan.c_str());
        return 0;
    }
    const std::string source = sRoot + "/wan-src";
    const std::string file = source + "/file.bin";
    fs::create_directories(source);
    const uint64_t bytes = options.wanMiB << 20;
    if (!tw::bench::makeFile(file, bytes)) return 1;
    const Link link{"twA", "twB", "10.77.0.1", "10.77.0.2", double(options.rateMbit), options.wanFixedRateMbit};
    int failures = 0;
    for (const std::string& loss : options.losses) {
        const std::string base = "wan" + loss;
        if (!wanUp(options, loss)) {
            std::printf("%s_skipped: 1 bool (the link did not come up)\n", base.c_str());
            ++failures;
            continue;
        }
        if (options.emulatorRealtime && shell("chrt -f -p 10 \"$(cat /run/tw-wan/pid)\"") != 0)
            std::printf("%s_emulator_realtime_not_set: 1 bool\n", base.c_str());
        if (options.senderTxQueue > 0 &&
            shell("ip -n twA link set twa txqueuelen " + std::to_string(options.senderTxQueue)) != 0)
            std::printf("%s_txqueuelen_not_set: 1 bool\n", base.c_str());
        shell("ip -n twA link show twa | sed -n 1p; ip netns exec twA tc qdisc show dev twa");
        print(base, "link_rate", options.rateMbit, "Mbit/s");
        print(base, "link_rtt", options.rttMs, "ms");
        print(base, "link_loss", std::atof(loss.c_str()), "%");
        for (const Row& row : wanRows()) {
            if (!options.wanRows.empty() &&
                std::find(options.wanRows.begin(), options.wanRows.end(), row.name) == options.wanRows.end())
                continue;
            if (!runTransfer(base + "_" + row.name, row, link, source, bytes, 1, options.secondTransfer ? 2 : 1,
                             options.logDir))
                ++failures;
        }
        if (!options.wanBaselines) {
            std::printf("%s_baselines_skipped: 1 bool (--baselines 0)\n", base.c_str());
        } else if (haveTool("/usr/bin/iperf3")) {
            iperfBaseline(base + "_iperf3_bbr", "bbr", bytes);
            iperfBaseline(base + "_iperf3_cubic", "cubic", bytes);
        } else {
            std::printf("%s_iperf3_skipped: 1 bool (no iperf3: scripts/install-deps.sh --bench)\n", base.c_str());
        }
        if (!options.wanBaselines) {
        } else if (haveTool("/usr/sbin/sshd")) {
            PrivateSshd sshd;
            if (sshd.start("twB", "10.77.0.2", 2222)) {
                scpBaseline(base + "_scp", sshd, file, bytes, 1);
            } else {
                std::printf("%s_scp_skipped: 1 bool (the private sshd did not answer)\n", base.c_str());
            }
        } else {
            std::printf("%s_scp_skipped: 1 bool (no sshd: scripts/install-deps.sh --bench)\n", base.c_str());
        }
        wancleanup::wanDownNow();
    }
    fs::remove_all(source);
    return failures;
}

int runLoopback(const Options& options) {
    int failures = 0;
    const Link link{"", "", "127.0.0.1", "127.0.0.1", 0};
    std::unique_ptr<PrivateSshd> sshd;
    if (haveTool("/usr/sbin/sshd")) {
        sshd = std::make_unique<PrivateSshd>();
        if (!sshd->start("", "127.0.0.1", 2223)) {
            std::printf("loopback_scp_skipped: 1 bool (the private sshd did not answer)\n");
            sshd.reset();
        }
    } else {
        std::printf("loopback_scp_skipped: 1 bool (no sshd: scripts/install-deps.sh --bench)\n");
    }
    if (options.loopbackMiB) {
        const std::string source = sRoot + "/lo-src";
        const std::string file = source + "/file.bin";
        fs::create_directories(source);
        const uint64_t bytes = options.loopbackMiB << 20;
        if (!tw::bench::makeFile(file, bytes)) return failures + 1;
        for (const Row& row : {Row{"plain", -1, 0}, Row{"cipher0", 0, 0}})
            if (!runTransfer("loopback_file_" + row.name, row, link, source, bytes, 1)) ++failures;
        cpBaseline("loopback_file_cp", file, bytes, 1);
        if (sshd) scpBaseline("loopback_file_scp", *sshd, file, bytes, 1);
        fs::remove_all(source);
    }
    if (options.oneFileRuns) {
        const std::string source = sRoot + "/lo-one";
        const std::string file = source + "/one.bin";
        fs::create_directories(source);
        if (!tw::bench::makeFile(file, 1024)) return failures + 1;
        ::chmod(source.c_str(), 0755);
        ::chmod(file.c_str(), 0644);
        if (!runApiOneFile("loopback_onefile_api", options.oneFileRuns, file, options.logDir)) ++failures;
        if (sshd) scpBaseline("loopback_onefile_scp", *sshd, file, 1024, 1);
        fs::remove_all(source);
    }
    if (options.files) {
        const std::string source = sRoot + "/lo-tree/small";
        const uint64_t bytes = makeSmallTree(source, options.files, options.treeMaxKiB);
        print("loopback_tree", "files", double(options.files), "files");
        print("loopback_tree", "bytes", double(bytes), "B");
        if (options.treeControllerRows)
            for (const Row& row : {Row{"plain", -1, 0}, Row{"cipher0", 0, 0}})
                if (!runTransfer("loopback_tree_" + row.name, row, link, source, bytes, options.files, 1,
                                 options.logDir))
                    ++failures;
        // The per-file costs without the rate controller's ramp from its
        // start rate, which dominates a first transfer of a small tree.
        if (options.treeRateMbit > 0) {
            Link fixed = link;
            fixed.fixedRateMbit = options.treeRateMbit;
            print("loopback_tree_fixed", "rate", options.treeRateMbit, "Mbit/s");
            if (!runTransfer("loopback_tree_fixed_plain", Row{"plain", -1, 0}, fixed, source, bytes, options.files, 1,
                             options.logDir))
                ++failures;
        }
        cpBaseline("loopback_tree_cp", source, bytes, options.files);
        if (sshd) scpBaseline("loopback_tree_scp", *sshd, source, bytes, options.files);
        fs::remove_all(fs::path(source).parent_path());
    }
    return failures;
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (key == "--wan") {
            options->wan = value;
        } else if (key == "--only") {
            if (value != "wan" && value != "loopback") return false;
            options->only = value;
        } else if (key == "--wan-mib") {
            options->wanMiB = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "--rate-mbit") {
            options->rateMbit = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "--rtt-ms") {
            options->rttMs = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "--losses") {
            options->losses.clear();
            std::istringstream list(value);
            for (std::string loss; std::getline(list, loss, ',');)
                if (!loss.empty()) options->losses.push_back(loss);
        } else if (key == "--loopback-mib") {
            options->loopbackMiB = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "--files") {
            options->files = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "--tree-max-kib") {
            options->treeMaxKiB = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "--tree-rate-mbit") {
            options->treeRateMbit = std::strtod(value.c_str(), nullptr);
        } else if (key == "--tree-controller-rows") {
            options->treeControllerRows = value != "0";
        } else if (key == "--onefile-runs") {
            options->oneFileRuns = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "--rows") {
            options->wanRows.clear();
            std::istringstream list(value);
            for (std::string name; std::getline(list, name, ',');)
                if (!name.empty()) options->wanRows.push_back(name);
        } else if (key == "--second") {
            options->secondTransfer = value != "0";
        } else if (key == "--write-cache-mib") {
            sWriteCacheMiB = std::max<uint64_t>(16, std::strtoull(value.c_str(), nullptr, 10));
        } else if (key == "--emulator-realtime") {
            options->emulatorRealtime = value != "0";
        } else if (key == "--wan-fixed-rate-mbit") {
            options->wanFixedRateMbit = std::strtod(value.c_str(), nullptr);
        } else if (key == "--sender-txqueuelen") {
            options->senderTxQueue = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "--baselines") {
            options->wanBaselines = value != "0";
        } else if (key == "--log-dir") {
            options->logDir = value;
        } else if (key == "--buffer-limit") {
            options->bufferLimit = std::strtoull(value.c_str(), nullptr, 10);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: %s [--wan PATH] [--only wan|loopback] [--wan-mib N] [--rate-mbit N] "
                             "[--rtt-ms N] [--losses 0,1] [--loopback-mib N] [--files N] [--tree-max-kib N] "
                             "[--tree-rate-mbit N] [--tree-controller-rows 0|1] [--onefile-runs N] [--rows plain,cipher2,...] "
                             "[--second 0|1] [--baselines 0|1] [--sender-txqueuelen N] [--wan-fixed-rate-mbit N] [--emulator-realtime 0|1] [--write-cache-mib 256] [--log-dir PATH] [--buffer-limit B]\n",
                     argv[0]);
        return 2;
    }
    tw::bench::WorkDirectory work;
    if (!tw::bench::startWanRun(&options.wan, "twpbench", kPassword, "twprocbench", &sAccount, &work)) return 0;
    sRoot = work.path;
    for (KeyPair* keys : {&sReceiverKeys, &sSenderKeys})
        if (!kz::SecureSocket::generatePersistentKeys(keys->privateKey, keys->publicKey)) {
            std::printf("skipped: no key pair\n");
            work.remove();
            return 0;
        }

    limits::save();
    wancleanup::arm();
    const uint64_t foundRmem = limits::read(limits::kRmemMax);
    const uint64_t foundWmem = limits::read(limits::kWmemMax);
    std::printf("found_rmem_max: %" PRIu64 " B\nfound_wmem_max: %" PRIu64 " B\n", foundRmem, foundWmem);
    // The sender asks for a 5 MiB send buffer: the limits must allow it.
    const uint64_t limit = std::max<uint64_t>(options.bufferLimit, 5u << 20);
    const bool limitsSet = limits::set(limits::kRmemMax, std::max(foundRmem, limit)) &&
                           limits::set(limits::kWmemMax, std::max(foundWmem, limit));
    std::printf("rmem_max: %" PRIu64 " B\nwmem_max: %" PRIu64 " B\nlimits_at_least_5mib: %d bool\n",
                limits::read(limits::kRmemMax), limits::read(limits::kWmemMax),
                limitsSet && limits::read(limits::kWmemMax) >= (5u << 20) ? 1 : 0);
    printLoad("start");

    int failures = 0;
    if (options.only != "loopback") failures += runWan(options);
    if (options.only != "wan") failures += runLoopback(options);

    printLoad("end");
    wancleanup::cleanUp();
    std::printf("rmem_max_restored: %" PRIu64 " B\n", limits::read(limits::kRmemMax));
    std::printf("wmem_max_restored: %" PRIu64 " B\n", limits::read(limits::kWmemMax));
    std::printf("failed_rows: %d rows\n", failures);
    work.remove();
    return failures == 0 ? 0 : 1;
}
