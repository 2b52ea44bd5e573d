// Pieces shared by the benchmarks that move files between a real sender and
// a real receiver on loopback: the kernel's socket-buffer limits (changed
// for a pass and always restored), UDP error counters, per-thread CPU time,
// the buffers a socket was granted, test files, a private tmpfs, and the
// baselines (cp and a plain UDP blast).
//
// Everything here is for one process at a time; nothing is thread-safe
// except the reads of /proc.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tw::bench {

// ---- net.core.rmem_max / wmem_max -----------------------------------------
// save() remembers both limits once and arranges that they are written back
// at exit and on SIGINT/SIGTERM; restore() writes them back now.
namespace bufferlimits {
inline constexpr const char* kRmemMax = "/proc/sys/net/core/rmem_max";
inline constexpr const char* kWmemMax = "/proc/sys/net/core/wmem_max";
void save();
void restore();
uint64_t read(const char* path);
// True when the limit reads back as value afterwards.
bool set(const char* path, uint64_t value);
} // namespace bufferlimits

// ---- /proc readings --------------------------------------------------------
struct UdpCounters {
    uint64_t rcvbufErrors = 0;
    uint64_t sndbufErrors = 0;
};
UdpCounters udpCounters();

struct ThreadTime {
    std::string name; // blanks replaced by '_'
    uint64_t ticks = 0; // user + system clock ticks
};
// Every thread of this process by thread id.
std::map<int, ThreadTime> threadTimes();
// Every thread of another process (a child) by thread id.
std::map<int, ThreadTime> threadTimes(int pid);
// Peak resident memory (VmHWM) of a live process, in MiB; 0 when unknown.
double peakRssMb(int pid);
// Resident anonymous memory (RssAnon) of a live process now, in MiB.
double anonymousRssMb(int pid);
// The 1-minute load average, from /proc/loadavg.
double loadAverage();
// Seconds of CPU per thread name between two readings; threads that
// changed name count as new.
std::map<std::string, double> threadSeconds(const std::map<int, ThreadTime>& before,
                                            const std::map<int, ThreadTime>& after);
// User + system CPU seconds of this process so far.
double processCpuSeconds();
// The granted buffers of this process's UDP socket bound to port (0: the
// first UDP socket found).
bool socketBuffers(uint16_t port, int* recv, int* send);

// ---- files ----------------------------------------------------------------------
// A file of size pseudo-random bytes (xorshift from seed ^ size).
bool makeFile(const std::string& path, uint64_t size, uint64_t seed = 0x9E3779B97F4A7C15ull);
// cmp -s for files, diff -r for trees.
bool sameBytes(const std::string& a, const std::string& b);
bool sameTree(const std::string& a, const std::string& b);

// A directory for the run's files: a tmpfs mounted in this process's own
// mount namespace (needs root and a private namespace), or one under
// /dev/shm when the mount is refused. remove() unmounts and deletes it.
struct WorkDirectory {
    std::string path;
    bool mounted = false;
    bool make(const char* tag);
    void remove();
    bool isTmpfs() const;
};

// ---- output and children ---------------------------------------------------------
// "prefix_name: value unit" on standard output.
void print(const std::string& prefix, const char* name, double value, const char* unit);
// Runs fn in a forked child; its exit code, or 128 + the signal.
int runInChildProcess(const std::function<int()>& fn);

// ---- baselines --------------------------------------------------------------------
// Wall-clock seconds of a shell command; a negative value when it failed.
double timedCommand(const std::string& command);
// Datagrams of datagramSize bytes (bytes in all) as fast as one thread sends
// them to a thread that counts them, on a socket asking for a 5 MiB receive
// buffer: offered and delivered rate, loss and the buffer granted.
void udpBlast(const std::string& prefix, uint64_t bytes, size_t datagramSize);

} // namespace tw::bench
