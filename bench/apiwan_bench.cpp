// What a user measures on the emulated WAN: two `tidewheel server`
// processes with their default settings, the sender in twA and the
// receiver in twB, driven only through `tidewheel api` commands run on the
// sending host (each a process of its own, as in a script). Needs root.
//
// One command (builds, runs, always takes the WAN down afterwards):
//   bench/apiwan.sh [options]
// or, once built:
//   bench_apiwan_bench [--wan PATH] [--tidewheel PATH] [--mib 4096]
//       [--rate-mbit 1000] [--rtt-ms 100] [--loss 1]
//       [--rows idle,first,second,low,idle_after] [--idle-seconds 15]
//       [--low-rate-mbit 10,50,200] [--low-seconds 15] [--first-cipher 0]
//       [--second-cipher 2]
//       [--buffer-limit B] [--log-dir PATH]
//
// Rows, in this order, on one pair of servers and one destination:
// - idle: the destination made, nothing sent; CPU per second of either
//   server over --idle-seconds.
// - first: the file (--mib MiB, pseudo-random) to a fresh directory, the
//   destination's first transfer (the rate controller starts low), with
//   createTransfer --minCipher --first-cipher (0: in clear).
// - second: the same file again to another directory through the same
//   destination with createTransfer --minCipher --second-cipher (2:
//   AES-GCM, also what createTransfer picks without the option).
// - low: the destination's connection set to a fixed rate (rate control
//   off) and the file sent once more; once data flows, for each rate of
//   --low-rate-mbit in turn (rows wan_fixed<rate>), CPU per second of either
//   server over --low-seconds, the datagrams the receiving host took in, the
//   receiver's CPU per datagram and the wake-ups (voluntary context
//   switches) per second of every thread: what a transfer costs per second
//   whatever its rate. The first rate is measured a second time while a
//   `tidewheel api waitForTransfer` waits for the transfer (row
//   wan_fixed<rate>_waiting). The transfer is then failed and deleted.
// - idle_after: as idle, after the transfers.
// For first and second: from the start of createTransfer until both
// waitForTransfer has answered "complete" and the file is at its final name
// with all its bytes; the rate over that time, and the CPU of each whole
// server process (utime + stime of /proc/PID/stat, which keeps the time of
// threads that have ended) in seconds per GiB and per second, beside the
// CPU of every thread alive at the end (/proc/PID/task) and their sum.
//
// The kernel's socket-buffer limits are left as found (a user's machine)
// unless --buffer-limit raises them for the run; either way they are
// printed. --tidewheel runs another build of the servers (say, an older one
// to compare with); the api commands are always that same program.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "bench/support/TransferBench.h"
#include "bench/support/WanBenchStart.h"
#include "bench/support/WanCleanUp.h"

#include "tests/support/ApiServerProcess.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
namespace limits = tw::bench::bufferlimits;
namespace wancleanup = tw::bench::wancleanup;
using tw::bench::print;
using tw::test::ApiServerProcess;
using tw::test::EtcSandbox;

constexpr const char* kPassword = "Api-Wan-Bench-Pw-5";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr uint16_t kPort = 8886;

struct Options {
    std::string wan = "../shared/bench/wan";
    std::string program; // empty: this build's tidewheel
    uint64_t mib = 4096;
    uint32_t rateMbit = 1000;
    uint32_t rttMs = 100;
    std::string loss = "1";
    std::vector<std::string> rows = {"idle", "first", "second", "low", "idle_after"};
    double idleSeconds = 15;
    std::vector<double> lowRatesMbit = {10, 50, 200};
    double lowSeconds = 15;
    // createTransfer --minCipher of either transfer: 0 lets the sender send
    // in clear, 2 asks for AES-GCM (also what a transfer gets without the
    // option).
    uint32_t firstCipher = 0;
    uint32_t secondCipher = 2;
    uint64_t bufferLimit = 0; // 0: the limits as found
    std::string logDir;
};

EtcSandbox::Account sAccount;
std::string sProgram;

// ---- /proc ------------------------------------------------------------------------

// utime + stime of a whole process in seconds: the kernel adds the time of
// every thread that has ended, which /proc/PID/task no longer lists.
double processSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::strtoull(field.c_str(), nullptr, 10);
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

// Voluntary context switches (the thread slept and was woken) per thread
// name, summed over threads of the same name.
std::map<std::string, uint64_t> wakeups(pid_t pid) {
    std::map<std::string, uint64_t> counts;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task.c_str());
    if (dir == nullptr) return counts;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(task + "/" + entry->d_name + "/status");
        std::string line, name;
        uint64_t switches = 0;
        while (std::getline(in, line)) {
            if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                switches = std::strtoull(line.c_str() + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
        }
        std::replace(name.begin(), name.end(), ' ', '_');
        counts[name] += switches;
    }
    ::closedir(dir);
    return counts;
}

// Datagrams the network namespace of pid has taken in (Udp InDatagrams).
uint64_t datagramsIn(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/snmp");
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (!header) {
            header = true;
            continue;
        }
        std::istringstream fields(line.substr(5));
        uint64_t value = 0;
        fields >> value;
        return value;
    }
    return 0;
}

// ---- Servers and commands -----------------------------------------------------------

struct Side {
    const char* name; // "sender", "receiver"
    const char* ns;
    const char* host;
    ApiServerProcess process;
};

// One reading of a server: the whole process's and every thread's CPU and
// every thread's wake-ups.
struct Reading {
    double processCpu = 0;
    std::map<int, tw::bench::ThreadTime> threads;
    std::map<std::string, uint64_t> wakes;
};

Reading read(const Side& side) {
    Reading r;
    r.processCpu = processSeconds(side.process.pid());
    r.threads = tw::bench::threadTimes(side.process.pid());
    r.wakes = wakeups(side.process.pid());
    return r;
}

// `tidewheel api` as the bench account (password in the environment), run on
// the host of a namespace against that host's server (by default the
// sending one): the command's standard output; *ok whether it ended with 0.
// Starts `tidewheel api` with args as the bench account (password in the
// environment) on the host of a namespace against that host's server; its
// standard output and error go to out. The child's pid, or -1.
pid_t spawnApi(const std::vector<std::string>& args, int out, const char* ns, const char* host) {
    std::vector<std::string> argv = {sProgram, "api", "--host", host, "--api-control-port",
                                     std::to_string(kPort), "--user", sAccount.name};
    // The connection's parameters are a superuser's (the bench account is
    // one of the servers' superusers).
    if (!args.empty() && args.front() == "updateConnectionParams") argv.push_back("--superuser");
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int nsFd = ::open(("/run/netns/" + std::string(ns)).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        // Standard error too: a refusal is then printed with the answer.
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        std::vector<char*> raw;
        for (std::string& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    return pid;
}

// `tidewheel api` run to its end, by default on the sending host: the
// command's output; *ok whether it ended with 0.
std::string api(const std::vector<std::string>& args, bool* ok, const char* ns = "twA",
                const char* host = "10.77.0.1") {
    int out[2];
    *ok = false;
    if (::pipe2(out, O_CLOEXEC) != 0) return std::string();
    const pid_t pid = spawnApi(args, out[1], ns, host);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; pid > 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(out[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return text;
}

// A member of the command's JSON answer as text (numbers and booleans
// written out); empty when absent. The answer follows any warning the
// command wrote first.
std::string member(const std::string& out, const char* key) {
    const size_t begin = out.find("\n{");
    rapidjson::Document document;
    document.Parse(out.c_str() + (out.rfind('{', 0) == 0 || begin == std::string::npos ? 0 : begin + 1));
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(key)) return std::string();
    const rapidjson::Value& value = document[key];
    if (value.IsString()) return value.GetString();
    if (value.IsInt64()) return std::to_string(value.GetInt64());
    if (value.IsUint64()) return std::to_string(value.GetUint64());
    if (value.IsBool()) return value.GetBool() ? "true" : "false";
    return std::string();
}

std::string apiMember(const std::vector<std::string>& args, const char* key) {
    bool ok = false;
    const std::string out = api(args, &ok);
    const std::string value = member(out, key);
    if (value.empty()) std::fprintf(stderr, "%s: %s\n", args.front().c_str(), out.c_str());
    return value;
}

bool startServer(Side* side, const std::string& dir) {
    side->process.program = sProgram;
    side->process.netns = side->ns;
    const std::string state = dir + "/" + side->name;
    fs::create_directories(state);
    // The defaults a user gets, on the namespace's own address.
    const std::vector<std::string> options = {"server",      "--api-host",  side->host,
                                              "--api-port",  std::to_string(kPort),
                                              "--recv-host", side->host,
                                              "--recv-port", std::to_string(kPort),
                                              "--persistent-state-dir", state,
                                              "--superuser", sAccount.name};
    if (!side->process.start(options, dir + "/" + side->name + ".log") || !side->process.waitReady()) {
        std::fprintf(stderr, "the %s did not start (%s/%s.log)\n", side->name, dir.c_str(), side->name);
        return false;
    }
    wancleanup::rememberChild(side->process.pid());
    return true;
}

// An empty directory the bench account may write to.
bool freshTarget(const std::string& path) {
    fs::remove_all(path);
    fs::create_directories(path);
    return ::chown(path.c_str(), sAccount.uid, sAccount.gid) == 0;
}

uint64_t fileSize(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? uint64_t(status.st_size) : 0;
}

void printLoad(const std::string& prefix) { print(prefix, "loadavg_1min", tw::bench::loadAverage(), "load"); }

// CPU of either side over a window: the whole process and every thread, per
// GiB (gib > 0) or per second of the window; with wakes, each thread's
// wake-ups per second.
void printWindow(const std::string& prefix, const Side& side, const Reading& before, const Reading& after,
                 double seconds, double gib, bool wakes) {
    const std::string s = side.name;
    const double whole = after.processCpu - before.processCpu;
    const auto threads = tw::bench::threadSeconds(before.threads, after.threads);
    double sum = 0;
    for (const auto& [name, value] : threads) sum += std::max(0.0, value);
    if (gib > 0) {
        print(prefix, ("cpu_" + s + "_process").c_str(), whole / gib, "s/GiB");
        print(prefix, ("cpu_" + s + "_threads_total").c_str(), sum / gib, "s/GiB");
    }
    print(prefix, ("cpu_" + s + "_process_per_second").c_str(), whole / seconds, "s/s");
    // Threads that ended within the window count in the process only.
    print(prefix, ("cpu_" + s + "_ended_threads").c_str(), std::max(0.0, whole - sum), "s");
    for (const auto& [name, value] : threads) {
        if (value <= 0) continue;
        if (gib > 0)
            print(prefix, ("cpu_" + s + "_" + name).c_str(), value / gib, "s/GiB");
        else
            print(prefix, ("cpu_" + s + "_" + name).c_str(), value / seconds, "s/s");
    }
    if (!wakes) return;
    uint64_t total = 0;
    for (const auto& [name, count] : after.wakes) {
        const auto found = before.wakes.find(name);
        const uint64_t earlier = found == before.wakes.end() ? 0 : found->second;
        if (count <= earlier) continue;
        total += count - earlier;
        print(prefix, ("wakeups_" + s + "_" + name).c_str(), double(count - earlier) / seconds, "1/s");
    }
    print(prefix, ("wakeups_" + s + "_total").c_str(), double(total) / seconds, "1/s");
}

// Both servers over seconds with nothing sent.
void idleRow(const std::string& prefix, Side& sender, Side& receiver, double seconds) {
    printLoad(prefix);
    const Reading s0 = read(sender), r0 = read(receiver);
    const auto start = tw::bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = tw::bench::secondsSince(start);
    printWindow(prefix, sender, s0, read(sender), elapsed, 0, true);
    printWindow(prefix, receiver, r0, read(receiver), elapsed, 0, true);
}

std::string makeManifest(const std::string& file) {
    const std::string manifest = apiMember({"createManifest", "--mappings", "file.bin::" + file}, "manifestId");
    if (manifest.empty()) return manifest;
    return apiMember({"waitForManifest", "--manifestId", manifest}, "status") == "complete" ? manifest
                                                                                           : std::string();
}

// One transfer of file to target through the destination, timed from the
// start of createTransfer until waitForTransfer answered "complete" and the
// file is at its final name with all its bytes.
bool transferRow(const std::string& prefix, Side& sender, Side& receiver, const std::string& destination,
                 const std::string& file, const std::string& target, uint64_t bytes, int minCipher) {
    printLoad(prefix);
    if (!freshTarget(target)) return false;
    const std::string manifest = makeManifest(file);
    if (manifest.empty()) return false;
    const std::string placed = target + "/file.bin";
    const Reading s0 = read(sender), r0 = read(receiver);
    const uint64_t datagrams0 = datagramsIn(receiver.process.pid());
    const auto start = tw::bench::Clock::now();
    std::vector<std::string> create = {"createTransfer", "--destinationId", destination, "--manifestId",
                                       manifest,         "--userName",      sAccount.name,
                                       "--destinationPath", target};
    if (minCipher >= 0) {
        create.push_back("--minCipher");
        create.push_back(std::to_string(minCipher));
    }
    const std::string transfer = apiMember(create, "transferId");
    if (transfer.empty()) return false;
    // The file at its final name, watched beside the waiting command.
    std::atomic<bool> stop{false};
    double placedAt = -1;
    std::thread watcher([&] {
        while (!stop && fileSize(placed) != bytes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!stop) placedAt = tw::bench::secondsSince(start);
    });
    const std::string status = apiMember({"waitForTransfer", "--transferId", transfer}, "status");
    const double answeredAt = tw::bench::secondsSince(start);
    tw::test::waitFor([&] { return placedAt >= 0 || fileSize(placed) == bytes; }, 60000);
    stop = true;
    watcher.join();
    const double seconds = std::max(answeredAt, placedAt);
    const Reading s1 = read(sender), r1 = read(receiver);
    const uint64_t datagrams1 = datagramsIn(receiver.process.pid());
    if (status != "complete" || placedAt < 0) {
        std::fprintf(stderr, "%s: the transfer ended %s, file %s\n", prefix.c_str(), status.c_str(),
                     placedAt < 0 ? "not in place" : "in place");
        std::printf("%s_result: failed\n", prefix.c_str());
        return false;
    }
    const double gib = double(bytes) / kGiB;
    print(prefix, "seconds", seconds, "s");
    print(prefix, "rate", double(bytes) * 8.0 / seconds / 1e6, "Mbit/s");
    print(prefix, "wait_answered_after", answeredAt, "s");
    print(prefix, "file_in_place_after", placedAt, "s");
    print(prefix, "datagrams_received", double(datagrams1 - datagrams0), "datagrams");
    printWindow(prefix, sender, s0, s1, seconds, gib, false);
    printWindow(prefix, receiver, r0, r1, seconds, gib, false);
    // The weakest cipher the transfer allowed, as the sender keeps it (the
    // sender picks the cheapest the receiver offers: 0 allows sending in
    // clear, 2 asks for AES-GCM).
    bool ok = false;
    const std::string info = api({"getTransfer", "--transferId", transfer}, &ok);
    const size_t cipherAt = info.find("\"minCipher\":");
    if (cipherAt != std::string::npos)
        print(prefix, "min_cipher", std::atof(info.c_str() + cipherAt + std::strlen("\"minCipher\":")), "");
    const bool same = tw::bench::sameBytes(file, placed);
    print(prefix, "identical", same ? 1 : 0, "bool");
    api({"deleteManifest", "--manifestId", manifest}, &ok);
    return same;
}

// The destination's connection at a fixed rate, the file sent once more;
// once data flows, both servers over seconds at each of the rates in turn
// (rows prefix + rate). The transfer is deleted afterwards.
bool lowRateRow(const std::string& prefix, Side& sender, Side& receiver, const std::string& destination,
                const std::string& connection, const std::string& file, const std::string& target,
                const std::vector<double>& ratesMbit, double seconds) {
    bool ok = false;
    const auto setRate = [&](double rateMbit) {
        const std::string updated =
            api({"updateConnectionParams", "--connectionId", connection, "--rateControlEnabled", "false",
                 "--sendRate", std::to_string(uint64_t(rateMbit * 1000))},
                &ok);
        if (!ok) std::fprintf(stderr, "%s: updateConnectionParams failed: %s\n", prefix.c_str(), updated.c_str());
        return ok;
    };
    if (!setRate(ratesMbit.front()) || !freshTarget(target)) return false;
    const std::string manifest = makeManifest(file);
    if (manifest.empty()) return false;
    const std::string transfer = apiMember({"createTransfer", "--destinationId", destination, "--manifestId",
                                            manifest, "--userName", sAccount.name, "--destinationPath", target},
                                           "transferId");
    if (transfer.empty()) return false;
    // Data flows once the receiving host takes in datagrams steadily.
    const uint64_t startCount = datagramsIn(receiver.process.pid());
    if (!tw::test::waitFor([&] { return datagramsIn(receiver.process.pid()) > startCount + 1000; }, 120000)) {
        std::fprintf(stderr, "%s: no data flowed\n", prefix.c_str());
        return false;
    }
    bool measured = true;
    // The first rate is measured twice: the second time while a user waits
    // for the transfer with waitForTransfer, to show what a waiting API
    // client costs the sending server.
    for (size_t k = 0; k <= ratesMbit.size(); ++k) {
        const bool waiting = k == 1;
        const double rateMbit = ratesMbit[k == 0 ? 0 : k - 1];
        char rateText[32];
        std::snprintf(rateText, sizeof rateText, "%g", rateMbit);
        const std::string row = prefix + rateText + (waiting ? "_waiting" : "");
        if (k > 1 && !setRate(rateMbit)) {
            measured = false;
            break;
        }
        pid_t waiter = -1;
        if (waiting) {
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            waiter = spawnApi({"waitForTransfer", "--transferId", transfer}, null, "twA", "10.77.0.1");
            if (null >= 0) ::close(null);
        }
        // The window starts two seconds after the rate is set.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        printLoad(row);
        print(row, "send_rate", rateMbit, "Mbit/s");
        const Reading s0 = read(sender), r0 = read(receiver);
        const uint64_t datagrams0 = datagramsIn(receiver.process.pid());
        const auto start = tw::bench::Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double elapsed = tw::bench::secondsSince(start);
        const Reading s1 = read(sender), r1 = read(receiver);
        const uint64_t datagrams = datagramsIn(receiver.process.pid()) - datagrams0;
        print(row, "datagrams_per_second", double(datagrams) / elapsed, "1/s");
        printWindow(row, sender, s0, s1, elapsed, 0, true);
        printWindow(row, receiver, r0, r1, elapsed, 0, true);
        if (datagrams > 0)
            print(row, "cpu_receiver_per_datagram", (r1.processCpu - r0.processCpu) / double(datagrams) * 1e6, "us");
        if (waiter > 0) {
            // Its connection closed, the server ends the wait within a second.
            ::kill(waiter, SIGTERM);
            ::waitpid(waiter, nullptr, 0);
        }
    }
    // An active transfer cannot be deleted: failed first, then deleted
    // once it has stopped.
    const std::string failed = api({"failTransfer", "--transferId", transfer, "--message", "bench row ended"}, &ok);
    if (!ok) std::fprintf(stderr, "%s: failTransfer: %s\n", prefix.c_str(), failed.c_str());
    if (!tw::test::waitFor(
            [&] {
                bool deleted = false;
                api({"deleteTransfer", "--transferId", transfer}, &deleted);
                return deleted;
            },
            30000))
        std::fprintf(stderr, "%s: the transfer could not be deleted\n", prefix.c_str());
    api({"deleteManifest", "--manifestId", manifest}, &ok);
    // Back to the controller for whatever runs next.
    api({"updateConnectionParams", "--connectionId", connection, "--rateControlEnabled", "true"}, &ok);
    fs::remove_all(target);
    return measured;
}

bool wanted(const Options& options, const char* row) {
    return std::find(options.rows.begin(), options.rows.end(), row) != options.rows.end();
}

int run(const Options& options, const std::string& root) {
    const std::string dir = root + "/run";
    const std::string source = root + "/src";
    fs::create_directories(source);
    ::chmod(source.c_str(), 0755);
    const std::string file = source + "/file.bin";
    const uint64_t bytes = options.mib << 20;
    if (!tw::bench::makeFile(file, bytes)) return 1;
    ::chmod(file.c_str(), 0644);
    print("wan", "link_rate", options.rateMbit, "Mbit/s");
    print("wan", "link_rtt", options.rttMs, "ms");
    print("wan", "link_loss", std::atof(options.loss.c_str()), "%");
    print("wan", "file", double(options.mib), "MiB");
    if (!wancleanup::wanUp(options.rateMbit, options.rttMs, options.loss, true)) {
        std::printf("wan_result: failed (the link did not come up)\n");
        return 1;
    }
    ::setenv("TIDEWHEEL_API_PASSWORD", kPassword, 1);
    ::setenv("TIDEWHEEL_TRANSFER_PASSWORD", kPassword, 1);
    Side sender{"sender", "twA", "10.77.0.1", {}};
    Side receiver{"receiver", "twB", "10.77.0.2", {}};
    if (!startServer(&receiver, dir) || !startServer(&sender, dir)) return 1;
    // The receiver's key, asked of it on its own host.
    bool ok = false;
    const std::string info = api({"getServerInfo"}, &ok, "twB", "10.77.0.2");
    const std::string key = member(info, "publicKey");
    if (key.empty()) std::fprintf(stderr, "getServerInfo: %s\n", info.c_str());
    const std::string created =
        key.empty() ? std::string()
                    : api({"createDestination", "--destinationAddress", "10.77.0.2", "--destinationPort",
                           std::to_string(kPort), "--destinationPublicKey", key, "--authenticateDestination", "true"},
                          &ok);
    const std::string destination = member(created, "destinationId");
    const std::string connection = member(created, "connectionId");
    if (destination.empty() || connection.empty()) {
        std::fprintf(stderr, "no destination: %s\n", created.c_str());
        std::printf("wan_result: failed (no destination)\n");
        return 1;
    }
    int failures = 0;
    // Settle: the servers' start-up work and the destination's first
    // exchanges are not what an idle server costs.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (wanted(options, "idle")) idleRow("wan_idle", sender, receiver, options.idleSeconds);
    const char* runs[2] = {"first", "second"};
    for (int k = 0; k < 2; ++k) {
        if (!wanted(options, runs[k])) continue;
        const std::string target = dir + "/dst-" + runs[k];
        if (!transferRow(std::string("wan_") + runs[k], sender, receiver, destination, file, target, bytes,
                         int(k == 0 ? options.firstCipher : options.secondCipher)))
            ++failures;
        fs::remove_all(target);
    }
    if (wanted(options, "low") &&
        !lowRateRow("wan_fixed", sender, receiver, destination, connection, file, dir + "/dst-low",
                    options.lowRatesMbit, options.lowSeconds))
        ++failures;
    if (wanted(options, "idle_after")) idleRow("wan_idle_after", sender, receiver, options.idleSeconds);
    const pid_t pids[2] = {sender.process.pid(), receiver.process.pid()};
    sender.process.signal(SIGTERM);
    receiver.process.signal(SIGTERM);
    sender.process.waitExit();
    receiver.process.waitExit();
    for (const pid_t pid : pids) wancleanup::forgetChild(pid);
    if (!options.logDir.empty()) {
        fs::create_directories(options.logDir);
        for (const char* side : {"sender", "receiver"}) {
            std::ifstream from(dir + "/" + side + ".log", std::ios::binary);
            std::ofstream to(options.logDir + "/" + side + ".log", std::ios::binary | std::ios::trunc);
            to << from.rdbuf();
        }
    }
    wancleanup::wanDownNow();
    return failures;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (key == "--wan") {
            options->wan = value;
        } else if (key == "--tidewheel") {
            options->program = value;
        } else if (key == "--mib") {
            options->mib = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "--rate-mbit") {
            options->rateMbit = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "--rtt-ms") {
            options->rttMs = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "--loss") {
            options->loss = value;
        } else if (key == "--rows") {
            options->rows = splitList(value);
        } else if (key == "--idle-seconds") {
            options->idleSeconds = std::strtod(value.c_str(), nullptr);
        } else if (key == "--low-rate-mbit") {
            options->lowRatesMbit.clear();
            for (const std::string& rate : splitList(value)) options->lowRatesMbit.push_back(std::strtod(rate.c_str(), nullptr));
        } else if (key == "--low-seconds") {
            options->lowSeconds = std::strtod(value.c_str(), nullptr);
        } else if (key == "--first-cipher") {
            options->firstCipher = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "--second-cipher") {
            options->secondCipher = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "--buffer-limit") {
            options->bufferLimit = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "--log-dir") {
            options->logDir = value;
        } else {
            return false;
        }
    }
    return options->mib > 0 && options->idleSeconds > 0 && options->lowSeconds > 0 &&
           !options->lowRatesMbit.empty() &&
           std::all_of(options->lowRatesMbit.begin(), options->lowRatesMbit.end(), [](double r) { return r > 0; });
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s [--wan PATH] [--tidewheel PATH] [--mib N] [--rate-mbit N] [--rtt-ms N] [--loss P] "
                     "[--rows idle,first,second,low,idle_after] [--idle-seconds S] [--low-rate-mbit N,...] "
                     "[--low-seconds S] [--first-cipher N] [--second-cipher N] [--buffer-limit B] [--log-dir PATH]\n",
                     argv[0]);
        return 2;
    }
    sProgram = options.program.empty() ? tw::test::tidewheelProgram()
                                       : fs::absolute(options.program).lexically_normal().string();
    std::printf("program: %s\n", sProgram.c_str());
    tw::bench::WorkDirectory work;
    if (!tw::bench::startWanRun(&options.wan, "twapiwan", kPassword, "twapiwan", &sAccount, &work)) return 0;
    limits::save();
    wancleanup::arm();
    if (options.bufferLimit > 0) {
        limits::set(limits::kRmemMax, std::max(limits::read(limits::kRmemMax), options.bufferLimit));
        limits::set(limits::kWmemMax, std::max(limits::read(limits::kWmemMax), options.bufferLimit));
    }
    std::printf("rmem_max: %" PRIu64 " B\nwmem_max: %" PRIu64 " B\n", limits::read(limits::kRmemMax),
                limits::read(limits::kWmemMax));
    printLoad("start");
    const int failures = run(options, work.path);
    printLoad("end");
    wancleanup::cleanUp();
    std::printf("failed_rows: %d rows\n", failures);
    work.remove();
    return failures == 0 ? 0 : 1;
}
