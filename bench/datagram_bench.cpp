// Loopback throughput of the transfer socket, direct and through the relay,
// against a plain UDP pair and a plain TCP stream in the same run.
//
// One thread per socket, 1200-byte datagrams, each run bounded in time:
//   udp_plain      two kz::UDPSocket (baseline)
//   qiv_direct     QivSocket to QivSocket
//   relay_send     relay-mode sender -> relay -> direct receiver
//   relay_recv     direct sender -> relay -> relay-mode receiver
//   tcp_plain      1212-byte writes over one TCP connection (the relay leg)
// Each datagram run is done flat out, then paced at 100,000 datagrams/s.
// Sizes are the owners': sender-like 229,376 recv / 5,242,880 send,
// receiver-like the reverse, relay TCP 5,242,880 each way.
//
// Usage: bench_datagram [seconds-per-run] [--raise-sysctls]
//   --raise-sysctls sets net.core.rmem_max and wmem_max to 5,242,880 (when
//   lower) for the run and restores them on exit.

#include "arch/Debug.h"
#include "arch/Event.h"
#include "arch/Socket.h"
#include "arch/Thread.h"
#include "server/transport/qivsocket.h"
#include "server/transport/relayserver.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kz::NetAddress;
using kz::QivSocket;

// Every benchmark datagram is this size. The receiver counts only datagrams of exactly this
// length, and report() turns rates into Mbit/s with it: 100,000 datagrams/s × 1200 × 8 / 1e6 = 960
// Mbit/s.
constexpr size_t kDatagramBytes = 1200;
// Sender-like sizes are a small receive buffer and a large send buffer. The receiver-like pair
// below is the reverse.
constexpr int kSenderRecvBytes = 229376;
constexpr int kSenderSendBytes = 5242880;
constexpr int kReceiverRecvBytes = 5242880;
constexpr int kReceiverSendBytes = 229376;
// Asked for in both directions on both ends of the plain TCP pair.
constexpr unsigned kRelayTcpBytes = 5242880;
// The target rate of the second run of each datagram pair. runDatagrams makes datagram n due at
// start + n / this rate, so the 100,000th is due one second in.
constexpr double kPacedPerSecond = 100000.0;
// raiseSysctls writes this only over a limit that is lower than it, and leaves a larger limit
// untouched.
constexpr long kRaisedMax = 5242880;

// The length of each timed run in seconds. main replaces it with any positive number given on the
// command line, and runDatagrams and plainTcp both take their deadlines from it.
double gSeconds = 5.0;

// Port 0 lets the system choose a free port when the address is bound.
NetAddress loopback(unsigned short port = 0) {
    return NetAddress(0x7F000001, port, NetAddress::kHostOrder);
}

// Whole values print as integers, so counts and byte sizes carry no decimals: 229376.0 prints as
// 229376, and 12.5 prints as 12.5000.
void figure(const std::string& name, double value, const char* unit) {
    // The round trip through long long gives back the same value only when the value has no
    // fractional part.
    if (value == static_cast<double>(static_cast<long long>(value)))
        std::printf("%s: %lld %s\n", name.c_str(), static_cast<long long>(value), unit);
    else
        std::printf("%s: %.4f %s\n", name.c_str(), value, unit);
    // Each line is flushed at once, so figures already printed are not lost when a later step
    // leaves through std::exit or _Exit.
    std::fflush(stdout);
}

// --- sysctls --------------------------------------------------------------

const char* const kSysctls[2] = {"/proc/sys/net/core/rmem_max", "/proc/sys/net/core/wmem_max"};
// -1 means there is nothing to restore. raiseSysctls stores the old value here only when it went
// on to write a new one.
long gSavedSysctls[2] = {-1, -1};

// When the file cannot be opened, the stream is failed before extraction, value keeps its -1, and
// the caller sees -1.
long readSysctl(const char* path) {
    std::ifstream in(path);
    long value = -1;
    in >> value;
    return value;
}

// A file that cannot be opened for writing (for instance without root) leaves the stream failed,
// so the function returns false.
bool writeSysctl(const char* path, long value) {
    std::ofstream out(path);
    out << value << "\n";
    out.flush();
    return static_cast<bool>(out);
}

// Each slot is cleared after it is written back. A second call, such as the atexit call after
// main's own call, therefore writes nothing.
void restoreSysctls() {
    for (int i = 0; i < 2; ++i) {
        if (gSavedSysctls[i] >= 0) writeSysctl(kSysctls[i], gSavedSysctls[i]);
        gSavedSysctls[i] = -1;
    }
}

// The SIGINT and SIGTERM handler. It puts the limits back and leaves through _Exit, which does not
// run atexit handlers again.
void restoreAndExit(int) {
    restoreSysctls();
    std::_Exit(1);
}

// The exit and signal hooks are installed before any write, so a limit that gets raised is put
// back however the process ends: by returning, by std::exit, or by one of the two signals.
void raiseSysctls() {
    std::atexit(restoreSysctls);
    std::signal(SIGINT, restoreAndExit);
    std::signal(SIGTERM, restoreAndExit);
    for (int i = 0; i < 2; ++i) {
        const long current = readSysctl(kSysctls[i]);
        // A limit that is already large enough is not recorded, so it is never rewritten on exit.
        if (current >= kRaisedMax) continue;
        gSavedSysctls[i] = current;
        // On a failed write the slot is cleared again, so restoreSysctls never writes back a value
        // that was not changed.
        if (!writeSysctl(kSysctls[i], kRaisedMax)) {
            std::fprintf(stderr, "cannot raise %s (needs root)\n", kSysctls[i]);
            gSavedSysctls[i] = -1;
        }
    }
}

// --- CPU time -------------------------------------------------------------

double threadCpuUs() {
    // RUSAGE_THREAD covers only the calling thread. Each worker thread therefore measures its own
    // user plus system time, in microseconds.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 +
           usage.ru_stime.tv_usec;
}

// CPU time of every "relay" thread of this process, in microseconds.
double relayThreadsCpuUs() {
    double total = 0;
    // Times in /proc stat are in clock ticks. Dividing by _SC_CLK_TCK converts them: 250 ticks at
    // 100 ticks/s is 2.5 s, or 2,500,000 µs.
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    // If the task directory cannot be read, the result is 0, and every relay CPU figure comes out
    // as zero.
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        // Threads are picked by their comm name, so only threads named exactly "relay" are
        // counted.
        if (name != "relay") continue;
        std::ifstream stat(base + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The name in stat sits in parentheses and may contain spaces or ')', so parsing starts
        // after the last ')'. close + 2 skips that parenthesis and the following space, which
        // lands on field 3.
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        // Counting from field 3, fields 14 and 15 are utime and stime in ticks. The loop stops
        // after field 15 or at the end of the text.
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) total += std::stod(field) * 1e6 / ticksPerSecond;
    }
    closedir(dir);
    return total;
}

// --- log capture (granted sizes that only the log reports) ----------------

std::mutex gLogMutex;
// Every line the debug output hands to captureLog, kept for the whole process. gLogMutex guards it
// because other threads may log while the main thread reads it.
std::vector<std::string> gLog;

// main installs this as the debug output callback in place of file output. The first two arguments
// are ignored.
void captureLog(void*, q7::Debug::Channel, const char* text) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.emplace_back(text);
}

// Returns a copy, so the caller can scan it without holding the lock while other threads keep
// logging.
std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLog;
}

// --- one datagram run ------------------------------------------------------

struct Endpoint {
    // Returns the length, or a negative value (would-block or an error).
    std::function<int64_t(const uint8_t*, size_t)> send;
    // 1 a benchmark datagram received, 2 another one (left over from
    // setting up), 0 nothing within the wait.
    std::function<int(uint8_t*)> receive;
};

// Rates are per second of the sender's own running time. Sender and relay CPU are per offered
// datagram, and receiver CPU is per delivered datagram.
struct RunResult {
    double offeredPerSecond = 0;
    double deliveredPerSecond = 0;
    double lossPercent = 0;
    // The number of send calls that did not take the whole datagram. Each one is followed by a 20
    // µs sleep.
    long wouldBlocks = 0;
    double senderCpuUsPerDatagram = 0;
    double receiverCpuUsPerDatagram = 0;
    double relayCpuUsPerDatagram = 0;
};

// Tags each run's datagrams, so that one accepted at the end of a run but
// written out only with the next run's first send is not counted twice.
uint32_t gRunId = 0;

// Runs one timed transfer. A receiver thread counts the datagrams that carry this run's id, while
// a sender thread sends until gSeconds have passed: flat out when pacedPerSecond is 0, otherwise
// on a fixed schedule. The receiver keeps draining until 300 ms of quiet after the sender
// finishes, so datagrams still in flight are counted. Callers pass the same two Endpoints to the
// flat run and to the paced run.
RunResult runDatagrams(Endpoint& sender, Endpoint& receiver, double pacedPerSecond) {
    const uint32_t runId = ++gRunId;
    std::atomic<bool> senderDone{false};
    std::atomic<long> offered{0};
    // delivered, wouldBlocks and the two CPU times are plain variables. Each is written by one
    // thread only and read only after both joins.
    long delivered = 0;
    long wouldBlocks = 0;
    double senderCpu = 0;
    double receiverCpu = 0;
    // Relay threads outlive single runs, so their CPU time is taken as a before-and-after
    // difference.
    const double relayCpuBefore = relayThreadsCpuUs();

    std::thread receiverThread([&] {
        const double cpuStart = threadCpuUs();
        uint8_t buffer[1500];
        auto quietSince = Clock::now();
        for (;;) {
            const int got = receiver.receive(buffer);
            if (got > 0) {
                // A datagram counts only when the result is 1 and bytes 12 to 15 hold this run's
                // id. This leaves out set-up datagrams and stragglers from the previous run.
                if (got == 1 && std::memcmp(buffer + 12, &runId, sizeof runId) == 0) ++delivered;
                // Any datagram, counted or not, restarts the quiet window.
                quietSince = Clock::now();
                continue;
            }
            // Stop once the sender is done and nothing came for 300 ms.
            if (senderDone.load() && Clock::now() - quietSince > std::chrono::milliseconds(300)) break;
            // While the sender is still running, the quiet mark is held at the present, so the 300
            // ms window opens only after senderDone is set.
            if (!senderDone.load()) quietSince = Clock::now();
        }
        receiverCpu = threadCpuUs() - cpuStart;
    });

    // start is taken before the sender thread exists, so the deadline and every due time share one
    // origin.
    const auto start = Clock::now();
    double sendSeconds = 0;
    std::thread senderThread([&] {
        const double cpuStart = threadCpuUs();
        // The send count is copied in at offset 4 and the run id at offset 12. The rest of the
        // bytes keep this fill value.
        std::vector<uint8_t> payload(kDatagramBytes, 0x05);  // a plain packet's first byte
        std::memcpy(payload.data() + 12, &runId, sizeof runId);
        const auto deadline = start + std::chrono::duration<double>(gSeconds);
        long sent = 0;
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            if (pacedPerSecond > 0) {
                // Datagram number sent is due at start + sent / rate; at 100,000/s, number 250 is
                // due 2.5 ms in. A wait longer than 50 µs is slept, a shorter one is spun, and
                // continue then rechecks the deadline.
                const auto due = start + std::chrono::duration<double>(sent / pacedPerSecond);
                if (now < due) {
                    if (due - now > std::chrono::microseconds(50)) std::this_thread::sleep_until(due);
                    continue;
                }
            }
            std::memcpy(payload.data() + 4, &sent, sizeof sent);
            const int64_t result = sender.send(payload.data(), payload.size());
            // Only a send that returns the full length counts and advances sent. Any other result
            // is retried after 20 µs with the same send count in the payload.
            if (result == static_cast<int64_t>(payload.size())) {
                ++sent;
                continue;
            }
            ++wouldBlocks;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        // Measured when the send loop ends. This duration is the denominator of both the offered
        // and the delivered rate.
        sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        offered = sent;
        senderCpu = threadCpuUs() - cpuStart;
        // Set last, after the figures are stored, so the receiver's quiet window starts only once
        // the sender has finished.
        senderDone = true;
    });
    // The sender ends at its deadline. The receiver then ends after 300 ms with nothing arriving.
    senderThread.join();
    receiverThread.join();

    RunResult result;
    const long offeredCount = offered.load();
    result.offeredPerSecond = offeredCount / sendSeconds;
    result.deliveredPerSecond = delivered / sendSeconds;
    // Loss is measured against offered datagrams: 500,000 offered and 490,000 delivered gives 2 %.
    result.lossPercent = offeredCount ? 100.0 * static_cast<double>(offeredCount - delivered) / offeredCount : 0;
    result.wouldBlocks = wouldBlocks;
    result.senderCpuUsPerDatagram = offeredCount ? senderCpu / offeredCount : 0;
    result.receiverCpuUsPerDatagram = delivered ? receiverCpu / delivered : 0;
    // The relay threads' CPU time over this run, divided by the offered datagrams.
    result.relayCpuUsPerDatagram = offeredCount ? (relayThreadsCpuUs() - relayCpuBefore) / offeredCount : 0;
    return result;
}

// The flat run is reported in full. From the paced run only the offered rate and the loss are
// printed, and relay CPU is printed only when relayed is set.
void report(const std::string& name, const RunResult& flat, const RunResult& paced, bool relayed) {
    figure(name + "_offered", flat.offeredPerSecond, "datagrams/s");
    figure(name + "_delivered", flat.deliveredPerSecond, "datagrams/s");
    figure(name + "_delivered_mbit", flat.deliveredPerSecond * kDatagramBytes * 8 / 1e6, "Mbit/s");
    figure(name + "_loss", flat.lossPercent, "%");
    figure(name + "_would_blocks", static_cast<double>(flat.wouldBlocks), "count");
    figure(name + "_sender_cpu", flat.senderCpuUsPerDatagram, "us/datagram");
    figure(name + "_receiver_cpu", flat.receiverCpuUsPerDatagram, "us/datagram");
    if (relayed) figure(name + "_relay_cpu", flat.relayCpuUsPerDatagram, "us/datagram");
    figure(name + "_paced_offered", paced.offeredPerSecond, "datagrams/s");
    figure(name + "_paced_loss", paced.lossPercent, "%");
}

void printSizes(const std::string& name, const kz::Socket::BufferSizes& asked,
                const kz::Socket::BufferSizes& granted) {
    figure(name + "_recv_asked", asked.recvSize, "bytes");
    figure(name + "_recv_granted", granted.recvSize, "bytes");
    figure(name + "_send_asked", asked.sendSize, "bytes");
    figure(name + "_send_granted", granted.sendSize, "bytes");
}

// The granted sizes a log line reports ("... recv buffer %d bytes [asked
// for %d]; send buffer %d bytes [asked for %d]").
kz::Socket::BufferSizes printLoggedSizes(const std::string& name, const char* marker) {
    // Scans from the newest line, so the latest matching connection's sizes are the ones reported.
    const std::vector<std::string> lines = logLines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string& line = *it;
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        // The search for "recv buffer " starts at the marker, which ties the sizes to the marker's
        // own line.
        const char* sizes = std::strstr(line.c_str() + at, "recv buffer ");
        int recv = 0, askedRecv = 0, send = 0, askedSend = 0;
        // All four numbers must parse. A line with the marker in another format is passed over,
        // and older lines are tried.
        if (sizes && std::sscanf(sizes, "recv buffer %d bytes [asked for %d]; send buffer %d bytes [asked for %d]",
                                 &recv, &askedRecv, &send, &askedSend) == 4) {
            kz::Socket::BufferSizes asked{static_cast<uint32_t>(askedRecv), static_cast<uint32_t>(askedSend)};
            kz::Socket::BufferSizes granted{static_cast<uint32_t>(recv), static_cast<uint32_t>(send)};
            printSizes(name, asked, granted);
            return granted;
        }
    }
    // When no line matches, nothing is printed and zeroed sizes are returned.
    return {};
}

Endpoint qivSender(QivSocket& socket) {
    // The lambda holds a reference, so the socket must outlive every use of this Endpoint. The run
    // functions keep both on their own stack.
    return {[&socket](const uint8_t* data, size_t length) { return socket.send(data, length); }, nullptr};
}

Endpoint qivReceiver(QivSocket& socket) {
    return {nullptr, [&socket](uint8_t* buffer) {
                // A positive length yields 1 for exactly kDatagramBytes and 2 for anything else,
                // such as the one-byte "w" set-up datagrams. Otherwise the call waits up to 20 ms
                // for data before returning 0, so the receive loop does not spin.
                const int64_t n = socket.recv(buffer, nullptr, nullptr);
                if (n > 0) return n == static_cast<int64_t>(kDatagramBytes) ? 1 : 2;
                socket.pollRecv(20);
                return 0;
            }};
}

// Each run function calls this or configureReceiver before it binds the socket.
void configureSender(QivSocket& socket) {
    socket.setRecvBufferSize(kSenderRecvBytes);
    socket.setSendBufferSize(kSenderSendBytes);
}

void configureReceiver(QivSocket& socket) {
    socket.setRecvBufferSize(kReceiverRecvBytes);
    socket.setSendBufferSize(kReceiverSendBytes);
}

// Steps a relay-mode socket until its relay connection is up.
void connectThroughRelay(QivSocket& socket) {
    // Each pollRecv call gives the socket up to 100 ms to make progress, for up to 10 s in all.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (socket.relayStateForTesting() != QivSocket::RelayConnected && Clock::now() < deadline)
        socket.pollRecv(100);
    if (socket.relayStateForTesting() != QivSocket::RelayConnected) {
        std::fprintf(stderr, "relay connection did not come up\n");
        // std::exit runs the atexit handler, so raised limits are restored even here.
        std::exit(1);
    }
}

// Binds a probe socket to port 0 and returns the port the system assigned. For TCP the probe also
// listens before the address is read.
unsigned short freePort(bool udp) {
    NetAddress bound;
    if (udp) {
        kz::UDPSocket probe;
        probe.create(loopback());
        probe.boundAddress(&bound);
    } else {
        kz::TCPSocket probe;
        probe.create();
        probe.listen(loopback());
        probe.boundAddress(&bound);
    }
    return bound.port();
}

// --- the runs --------------------------------------------------------------

void plainUdp() {
    kz::UDPSocket sender, receiver;
    // Either failed create ends the benchmark. std::exit still runs the atexit restore.
    if (!sender.create(loopback()) || !receiver.create(loopback())) std::exit(1);
    // With non-blocking sockets, a full buffer shows up as a would-block in runDatagrams instead
    // of stalling the sender thread.
    sender.setNonBlocking(true);
    receiver.setNonBlocking(true);
    sender.setBufferSizes(kSenderRecvBytes, kSenderSendBytes);
    receiver.setBufferSizes(kReceiverRecvBytes, kReceiverSendBytes);
    // One BufferSizes is reused. Each bufferSizes call refills it before the matching printSizes.
    kz::Socket::BufferSizes granted;
    sender.bufferSizes(&granted);
    printSizes("udp_plain_sender", {kSenderRecvBytes, kSenderSendBytes}, granted);
    receiver.bufferSizes(&granted);
    printSizes("udp_plain_receiver", {kReceiverRecvBytes, kReceiverSendBytes}, granted);
    NetAddress to;
    // The receiver bound port 0, so its real address is read back to serve as the destination.
    receiver.boundAddress(&to);
    Endpoint send{[&](const uint8_t* data, size_t length) { return static_cast<int64_t>(sender.send(data, length, to)); },
                  nullptr};
    // Follows the same 1/2/0 convention and 20 ms wait as qivReceiver, so the baseline counts
    // datagrams in the same way.
    Endpoint recv{nullptr, [&](uint8_t* buffer) {
                      const ssize_t n = receiver.recv(buffer, 1500, nullptr);
                      if (n > 0) return n == static_cast<ssize_t>(kDatagramBytes) ? 1 : 2;
                      receiver.poll(kz::Socket::kPollRead, 20);
                      return 0;
                  }};
    // The flat run goes first, then the paced run on the same sockets. Run ids keep leftovers from
    // the flat run out of the paced count.
    const RunResult flat = runDatagrams(send, recv, 0);
    const RunResult paced = runDatagrams(send, recv, kPacedPerSecond);
    report("udp_plain", flat, paced, false);
}

void qivDirect() {
    QivSocket receiver;
    configureReceiver(receiver);
    // The receiver is bound first, so its address exists when the sender is restricted to it.
    receiver.bind(loopback());
    QivSocket sender;
    configureSender(sender);
    sender.restrictDestination(receiver.boundAddress());
    sender.bind(loopback());
    kz::Socket::BufferSizes granted;
    sender.bufferSizes(&granted);
    printSizes("qiv_direct_sender", {kSenderRecvBytes, kSenderSendBytes}, granted);
    receiver.bufferSizes(&granted);
    printSizes("qiv_direct_receiver", {kReceiverRecvBytes, kReceiverSendBytes}, granted);
    Endpoint send = qivSender(sender);
    Endpoint recv = qivReceiver(receiver);
    const RunResult flat = runDatagrams(send, recv, 0);
    const RunResult paced = runDatagrams(send, recv, kPacedPerSecond);
    report("qiv_direct", flat, paced, false);
}

void relaySend(const NetAddress& relay) {
    QivSocket receiver;
    configureReceiver(receiver);
    receiver.bind(loopback());
    QivSocket sender;
    configureSender(sender);
    sender.restrictDestination(receiver.boundAddress());
    sender.setRelay(relay);
    // Unlike the other senders, this one binds to address 0 and port 0 instead of loopback.
    sender.bind(NetAddress(0, 0, NetAddress::kHostOrder));
    connectThroughRelay(sender);
    // The first datagram proves the tunnel is up before timing starts.
    uint8_t buffer[1500];
    // Sends one-byte "w" datagrams until one arrives, waiting up to 10 ms per try. After 10 s
    // without one, the run goes on anyway.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        sender.send("w", 1);
        receiver.pollRecv(10);
        if (receiver.recv(buffer, nullptr, nullptr) > 0) break;
    }
    // Drains any further "w" datagrams already queued, so the first timed run starts with an empty
    // queue.
    while (receiver.recv(buffer, nullptr, nullptr) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The client's TCP buffer sizes appear only in this log line, so they are read from the
    // captured log.
    printLoggedSizes("relay_send_client_tcp", "Relay server connected:");
    kz::Socket::BufferSizes granted;
    receiver.bufferSizes(&granted);
    printSizes("relay_send_receiver", {kReceiverRecvBytes, kReceiverSendBytes}, granted);
    Endpoint send = qivSender(sender);
    Endpoint recv = qivReceiver(receiver);
    const RunResult flat = runDatagrams(send, recv, 0);
    const RunResult paced = runDatagrams(send, recv, kPacedPerSecond);
    report("relay_send", flat, paced, true);
}

void relayRecv(const NetAddress& relay) {
    // The relay-mode receiver's port is fixed before binding, so the sender can be aimed at that
    // loopback port.
    const NetAddress port = loopback(freePort(true));
    QivSocket receiver;
    configureReceiver(receiver);
    receiver.setRelay(relay);
    receiver.bind(port);
    connectThroughRelay(receiver);
    QivSocket sender;
    configureSender(sender);
    sender.restrictDestination(port);
    sender.bind(loopback());
    uint8_t buffer[1500];
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        sender.send("w", 1);
        receiver.pollRecv(10);
        if (receiver.recv(buffer, nullptr, nullptr) > 0) break;
    }
    // Keeps reading while a 50 ms poll reports data and recv does not fail. It stops at the first
    // quiet 50 ms.
    while (receiver.pollRecv(50) == kz::Socket::kPollReadable && receiver.recv(buffer, nullptr, nullptr) >= 0) {
    }
    printLoggedSizes("relay_recv_client_tcp", "Relay server connected:");
    // A second scan, this time for the tunnel's UDP side.
    printLoggedSizes("relay_recv_tunnel_udp", "UDP outgoing");
    kz::Socket::BufferSizes granted;
    sender.bufferSizes(&granted);
    printSizes("relay_recv_sender", {kSenderRecvBytes, kSenderSendBytes}, granted);
    Endpoint send = qivSender(sender);
    Endpoint recv = qivReceiver(receiver);
    const RunResult flat = runDatagrams(send, recv, 0);
    const RunResult paced = runDatagrams(send, recv, kPacedPerSecond);
    report("relay_recv", flat, paced, true);
}

// Measures a single TCP connection with writes the size of one relay frame (header plus 1200
// bytes). The main thread writes while a reader thread counts bytes until end of stream.
void plainTcp() {
    kz::TCPSocket listener;
    listener.create();
    listener.listen(loopback());
    NetAddress address;
    listener.boundAddress(&address);
    kz::TCPSocket client;
    client.create();
    // The client's sizes are set before connect; the server's are set after accept.
    client.setBufferSizes(kRelayTcpBytes, kRelayTcpBytes);
    client.connect(address);
    kz::TCPSocket server = listener.accept(nullptr);
    server.setBufferSizes(kRelayTcpBytes, kRelayTcpBytes);
    kz::Socket::BufferSizes granted;
    server.bufferSizes(&granted);
    printSizes("tcp_plain", {kRelayTcpBytes, kRelayTcpBytes}, granted);

    long long received = 0;
    double receiverCpu = 0;
    std::thread reader([&] {
        const double cpuStart = threadCpuUs();
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            // Reads in 64 KiB blocks. A return of 0, end of stream after the client shuts down, or
            // an error ends the loop.
            const ssize_t n = server.recv(buffer.data(), buffer.size());
            if (n <= 0) break;
            received += n;
        }
        receiverCpu = threadCpuUs() - cpuStart;
    });
    const size_t writeBytes = kz::kRelayFrameHeaderSize + kDatagramBytes;
    std::vector<uint8_t> chunk(writeBytes, 1);
    const double cpuStart = threadCpuUs();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(gSeconds);
    long writes = 0;
    while (Clock::now() < deadline) {
        // A failed write ends the timed loop early. main ignores SIGPIPE, so a closed connection
        // returns a failure instead of killing the process.
        if (!client.sendAll(chunk.data(), chunk.size())) break;
        ++writes;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double senderCpu = threadCpuUs() - cpuStart;
    // Shutting down the sending side gives the reader end of stream, which lets join return.
    client.shutdown(kz::TCPSocket::kShutdownSend);
    reader.join();
    figure("tcp_plain_writes", writes / seconds, "writes/s");
    figure("tcp_plain_payload_mbit", writes / seconds * kDatagramBytes * 8 / 1e6, "Mbit/s");
    figure("tcp_plain_sender_cpu", writes ? senderCpu / writes : 0, "us/write");
    figure("tcp_plain_receiver_cpu", writes ? receiverCpu / writes : 0, "us/write");
    // Prints 1 only if every byte written was read: 1000 writes of 1212 bytes must total 1,212,000
    // received.
    figure("tcp_plain_received_whole", received == static_cast<long long>(writes * writeBytes) ? 1 : 0, "bool");
}

} // namespace

int main(int argc, char** argv) {
    bool raise = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--raise-sysctls") == 0)
            raise = true;
        else
            gSeconds = std::atof(argv[i]) > 0 ? std::atof(argv[i]) : gSeconds;
    }
    // With SIGPIPE ignored, writes to a closed socket return errors instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Limits are raised before any socket is created, so every size request in the runs sees them.
    if (raise) raiseSysctls();

    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    // Log output goes only to captureLog, and only the INFO and ERROR channels are kept.
    // printLoggedSizes relies on the lines those channels carry.
    settings.outputFile = nullptr;
    settings.outputCallback = captureLog;
    settings.channelMask = q7::Debug::INFO | q7::Debug::ERROR;
    q7::Debug::configure(settings);

    // Printed after any raise, so the figures show the limits in force for the runs.
    figure("net_core_rmem_max", static_cast<double>(readSysctl(kSysctls[0])), "bytes");
    figure("net_core_wmem_max", static_cast<double>(readSysctl(kSysctls[1])), "bytes");

    // The relay runs in this process, as it does for the tests.
    const NetAddress relay = loopback(freePort(false));
    // The relay server and its thread object are never freed. They last until the process ends,
    // like the detached accept thread.
    auto* server = new kz::RelayServer;
    auto* acceptThread = new kz::Thread;
    acceptThread->run([server, relay] { return server->run(relay) ? 0 : 1; }, "relay accept", kz::Thread::kDetached);
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        bool up = false;
        // Retries a TCP connect to the relay's port until it succeeds, which shows the accept
        // thread is listening, or until 10 s have passed.
        while (!up && Clock::now() < deadline) {
            kz::TCPSocket probe;
            up = probe.create() && probe.connect(relay);
        }
        // Returning from main still runs the atexit restore.
        if (!up) return 1;
    }
    plainUdp();
    qivDirect();
    relaySend(relay);
    {
        // The receiving side's window bounds one tunnel's rate on a long
        // path: about half the reported buffer is window (the rest is
        // bookkeeping), delivered once per round trip.
        const auto granted = printLoggedSizes("relay_server_tcp", "Server connection established:");
        // A granted receive size of 5,242,880 gives 2,621,440 × 8 / 0.1 / 1e6 ≈ 209.7 Mbit/s.
        figure("relay_tcp_window_rate_at_100ms_rtt", granted.recvSize / 2.0 * 8 / 0.1 / 1e6, "Mbit/s");
    }
    relayRecv(relay);
    plainTcp();
    // Restored explicitly here. The atexit call that follows finds nothing saved.
    restoreSysctls();
    return 0;
}
