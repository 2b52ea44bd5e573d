/*
 * Provides measurement and set-up helpers for transfer benchmarks. bufferlimits snapshots the
 * kernel socket-buffer limits into fixed buffers. It writes them back at exit or on a terminating
 * signal, so save must come before any set for restore to have values. Stateless readers parse
 * /proc for UDP error counters, per-thread CPU ticks, memory figures and load. Other helpers make
 * seeded pseudo-random files, compare results through cmp and diff, and create a work directory
 * that is a tmpfs mount or else a /dev/shm directory. The rest run a function in a forked child
 * and time the baselines: a shell command and a loopback UDP blast whose figures are printed as
 * "prefix_name: value unit".
 */
#include "bench/support/TransferBench.h"

#include "bench/support/BenchSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace tw::bench {

namespace bufferlimits {
namespace {

// Written back from a signal handler: plain buffers, no allocation.
struct Saved {
    const char* path;
    // The limit as saved text with its newline, ready to write back unchanged.
    char text[32];
    // Zero means nothing was saved, and restore skips that entry.
    size_t length;
};
Saved sSaved[2] = {{kRmemMax, {0}, 0}, {kWmemMax, {0}, 0}};
// Set once by save; it makes save run only once and restore a no-op before save.
bool sArmed = false;

void writeText(const char* path, const char* text, size_t length) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return;
    // The result is not checked here; set learns the outcome by reading the value back.
    if (::write(fd, text, length) < 0) {
    }
    ::close(fd);
}

// Only open, write and close run before the default action is restored and the signal re-raised,
// so the process still ends with that signal's status.
void onSignal(int signal) {
    restore();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

// Returns 0 when the file is missing or holds no number.
uint64_t read(const char* path) {
    std::ifstream in(path);
    uint64_t value = 0;
    in >> value;
    return value;
}

// 8388608 is written as "8388608\n"; the result is false when the kernel refused or capped the
// value.
bool set(const char* path, uint64_t value) {
    const std::string text = std::to_string(value) + "\n";
    writeText(path, text.data(), text.size());
    return read(path) == value;
}

void save() {
    if (sArmed) return;
    for (Saved& saved : sSaved) {
        // 32 bytes hold any 64-bit decimal (at most 20 digits) plus the newline.
        const int written = std::snprintf(saved.text, sizeof saved.text, "%llu\n",
                                          static_cast<unsigned long long>(read(saved.path)));
        saved.length = written > 0 ? size_t(written) : 0;
    }
    sArmed = true;
    std::atexit(restore);
    // A reader of the figures that goes away (a pipe into head) must not
    // leave the limits changed either.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, onSignal);
}

// May run several times (atexit, a signal, wancleanup::cleanUp); each run writes the same saved
// text.
void restore() {
    if (!sArmed) return;
    for (const Saved& saved : sSaved)
        if (saved.length) writeText(saved.path, saved.text, saved.length);
}

} // namespace bufferlimits

// /proc/net/snmp has two "Udp:" lines, names then values, paired here by position; the leading
// "Udp:" tokens pair with each other and match nothing. A missing file gives zeros.
UdpCounters udpCounters() {
    std::ifstream in("/proc/net/snmp");
    std::string header;
    std::string values;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        if (header.empty()) {
            header = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream names(header);
    std::istringstream numbers(values);
    std::string name;
    std::string number;
    UdpCounters counters;
    while (names >> name && numbers >> number) {
        if (name == "RcvbufErrors") counters.rcvbufErrors = std::strtoull(number.c_str(), nullptr, 10);
        if (name == "SndbufErrors") counters.sndbufErrors = std::strtoull(number.c_str(), nullptr, 10);
    }
    return counters;
}

std::map<int, ThreadTime> threadTimes() {
    return threadTimes(-1);
}

std::map<int, ThreadTime> threadTimes(int pid) {
    std::map<int, ThreadTime> threads;
    const std::string task = pid < 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task.c_str());
    if (!dir) return threads;
    while (dirent* entry = ::readdir(dir)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.') continue;
        const int tid = std::atoi(entry->d_name);
        std::ifstream in(task + "/" + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A thread name may contain spaces or ')', so the last ')' ends it.
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ThreadTime time;
        time.name = text.substr(open + 1, close - open - 1);
        std::replace(time.name.begin(), time.name.end(), ' ', '_');
        // After the name: state is field 3; utime and stime are 14 and 15.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        uint64_t utime = 0;
        uint64_t stime = 0;
        // i numbers the fields from 3 (state), so the 12th token after the name is field 14,
        // utime.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        time.ticks = utime + stime;
        threads[tid] = time;
    }
    ::closedir(dir);
    return threads;
}

std::map<std::string, double> threadSeconds(const std::map<int, ThreadTime>& before,
                                            const std::map<int, ThreadTime>& after) {
    const double tick = double(::sysconf(_SC_CLK_TCK));
    std::map<std::string, double> seconds;
    for (const auto& [tid, time] : after) {
        const auto old = before.find(tid);
        // A thread present in both readings under the same name counts its difference; a new or
        // renamed thread counts all its ticks, and min keeps the subtraction from wrapping. With
        // before 100 and after 350 at 100 ticks per second, that is 2.5 s.
        const uint64_t base = old != before.end() && old->second.name == time.name ? old->second.ticks : 0;
        // Threads sharing a name are summed under it.
        seconds[time.name] += double(time.ticks - std::min(time.ticks, base)) / tick;
    }
    return seconds;
}

namespace {
// A "Name:   N kB" line of /proc/<pid>/status, in MiB; 0 when absent.
double statusMb(int pid, const std::string& name) {
    // Values are in kB: "VmHWM:  204800 kB" gives 200; strtoull skips the blanks and stops at "
    // kB".
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return double(std::strtoull(line.c_str() + name.size(), nullptr, 10)) / 1024.0;
    return 0;
}
} // namespace

double peakRssMb(int pid) {
    return statusMb(pid, "VmHWM:");
}

double anonymousRssMb(int pid) {
    return statusMb(pid, "RssAnon:");
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    // Stays -1 when /proc/loadavg cannot be read.
    double load = -1;
    in >> load;
    return load;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool socketBuffers(uint16_t port, int* recv, int* send) {
    // Probes every descriptor number below 4096; getsockname fails on non-sockets, and the first
    // IPv4 datagram socket that matches wins.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.sin_family != AF_INET || (port != 0 && ntohs(address.sin_port) != port)) continue;
        int type = 0;
        length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
        length = sizeof *recv;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, recv, &length);
        length = sizeof *send;
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, send, &length);
        return true;
    }
    return false;
}

bool makeFile(const std::string& path, uint64_t size, uint64_t seed) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // At most 2^19 words (4 MiB) per chunk; size 100 gives 100/8+1 = 13 words, whose last chunk is
    // cut to 100 bytes.
    std::vector<uint64_t> buffer(std::min<uint64_t>(1u << 19, size / sizeof(uint64_t) + 1));
    uint64_t x = seed ^ size;
    // xorshift started from zero would stay zero forever.
    if (x == 0) x = 1;
    uint64_t left = size;
    while (left) {
        for (uint64_t& word : buffer) {
            // Shifts of 13, 7 and 17 give the 64-bit xorshift step, so the same seed and size
            // always give the same bytes.
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const uint64_t chunk = std::min<uint64_t>(left, buffer.size() * sizeof(uint64_t));
        if (std::fwrite(buffer.data(), 1, chunk, f) != chunk) {
            std::fclose(f);
            return false;
        }
        left -= chunk;
    }
    return std::fclose(f) == 0;
}

bool sameBytes(const std::string& a, const std::string& b) {
    // std::system returns 0 only when cmp exits 0, meaning the files are identical.
    return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

bool sameTree(const std::string& a, const std::string& b) {
    return std::system(("diff -rq '" + a + "' '" + b + "' >/dev/null").c_str()) == 0;
}

// Tries a private tmpfs under /tmp first; if mounting fails, it removes the empty directory and
// falls back to /dev/shm with mounted left false.
bool WorkDirectory::make(const char* tag) {
    std::string pattern = std::string("/tmp/") + tag + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) {
        if (::mount("twbench", name.data(), "tmpfs", 0, "mode=0755") == 0) {
            path = name.data();
            mounted = true;
            return true;
        }
        ::rmdir(name.data());
    }
    pattern = std::string("/dev/shm/") + tag + ".XXXXXX";
    name.assign(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) return false;
    ::chmod(name.data(), 0755);
    path = name.data();
    return true;
}

void WorkDirectory::remove() {
    if (path.empty()) return;
    if (mounted) {
        ::umount2(path.c_str(), MNT_DETACH);
        ::rmdir(path.c_str());
    } else {
        std::system(("rm -rf '" + path + "'").c_str());
    }
    path.clear();
}

bool WorkDirectory::isTmpfs() const {
    struct statfs info {};
    // Also true for the /dev/shm fallback when /dev/shm is itself a tmpfs.
    return ::statfs(path.c_str(), &info) == 0 && long(info.f_type) == long(TMPFS_MAGIC);
}

void print(const std::string& prefix, const char* name, double value, const char* unit) {
    std::printf("%s_%s: %.3f %s\n", prefix.c_str(), name, value, unit);
}

int runInChildProcess(const std::function<int()>& fn) {
    // Flushing before fork keeps buffered output from being printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int code = fn();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double timedCommand(const std::string& command) {
    const Clock::time_point start = Clock::now();
    // The time includes starting the shell.
    const int status = std::system(command.c_str());
    const double seconds = secondsSince(start);
    return status == 0 ? seconds : -1.0;
}

void udpBlast(const std::string& prefix, uint64_t bytes, size_t datagramSize) {
    // bytes 1e9 with 1000-byte datagrams gives 1e6 sends; at least one is always sent.
    const uint64_t count = std::max<uint64_t>(1, bytes / datagramSize);
    const int in = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 5242880;
    ::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001u);
    ::bind(in, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(in, reinterpret_cast<sockaddr*>(&address), &length);
    int granted = 0;
    length = sizeof granted;
    ::getsockopt(in, SOL_SOCKET, SO_RCVBUF, &granted, &length);

    std::atomic<bool> sent{false};
    uint64_t received = 0;
    Clock::time_point lastReceive = Clock::now();
    std::thread counter([&] {
        std::vector<char> buffer(2048);
        for (;;) {
            pollfd fd{in, POLLIN, 0};
            // Waits in 300 ms slices and stops at the first empty slice after sending ends, so the
            // join waits about 300 ms past the last arrival.
            if (::poll(&fd, 1, 300) != 1) {
                if (sent) break;
                continue;
            }
            while (::recv(in, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++received;
            // The delivered rate is measured from the send start to this last arrival.
            lastReceive = Clock::now();
        }
    });
    const UdpCounters udpBefore = udpCounters();
    std::vector<char> datagram(datagramSize, 'x');
    const Clock::time_point start = Clock::now();
    uint64_t sendFailures = 0;
    for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(datagram.data(), &i, sizeof i);
        if (::sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address) < 0)
            ++sendFailures;
    }
    const double sendSeconds = secondsSince(start);
    sent = true;
    counter.join();
    const UdpCounters udpAfter = udpCounters();
    const double seconds = std::chrono::duration<double>(lastReceive - start).count();
    ::close(in);
    ::close(out);
    print(prefix, "udp_blast_datagrams", double(count), "datagrams");
    print(prefix, "udp_blast_offered_rate", double(count * datagramSize) * 8.0 / sendSeconds / 1e9, "Gbit/s");
    print(prefix, "udp_blast_delivered_rate", double(received * datagramSize) * 8.0 / seconds / 1e9, "Gbit/s");
    // min keeps the loss at 0 rather than wrapping if more arrived than were counted as sent.
    print(prefix, "udp_blast_loss", 100.0 * double(count - std::min(count, received)) / double(count), "%");
    print(prefix, "udp_blast_send_failures", double(sendFailures), "datagrams");
    // The counters are system-wide, so other UDP traffic during the blast is included.
    print(prefix, "udp_blast_rcvbuf_errors", double(udpAfter.rcvbufErrors - udpBefore.rcvbufErrors), "datagrams");
    print(prefix, "udp_blast_rcvbuf_granted", double(granted), "B");
}

} // namespace tw::bench
