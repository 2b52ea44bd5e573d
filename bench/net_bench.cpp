// Loopback throughput of the socket layer against raw system calls in the
// same run: UDP datagrams per second (1,400-byte payloads, sent in batches
// that fit the receive buffer so nothing is dropped) and TCP MB/s. Both
// sides ask for the same buffer sizes; the sizes granted are printed.
//
// Usage: bench_net [datagrams] [tcp-megabytes]

#include "bench/support/BenchSupport.h"
#include "arch/Socket.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kDatagramBytes = 1400;
constexpr int kBatch = 32;
// Both sides request 4 MiB (4 << 20 = 4,194,304 bytes) for each buffer; the system may grant a
// different size, which is why the granted sizes are read back and printed.
constexpr unsigned kBufferBytes = 4u << 20;
// Each TCP send and receive moves 256 KiB (262,144 bytes), so the default 2,048 MiB stream takes
// 8,192 chunks.
constexpr size_t kTcpChunk = 256 << 10;
constexpr int kRepeats = 3;

using tw::bench::Clock;
using tw::bench::secondsSince;

kz::NetAddress loopback() {
    return kz::NetAddress(INADDR_LOOPBACK, 0, kz::NetAddress::kHostOrder);
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, kz::Socket::systemErrorMsg(0).c_str());
    std::exit(1);
}

struct UdpResult {
    double perSecond = 0;
    long lost = 0;
};

// One batch is sent, then received, so the receive buffer never overflows
// and the figure measures the calls rather than drops.
template <typename Send, typename Recv>
UdpResult runUdp(long datagrams, Send send, Recv recv) {
    std::vector<char> payload(kDatagramBytes, 'u');
    std::vector<char> buffer(65536);
    UdpResult result;
    const auto start = Clock::now();
    for (long done = 0; done < datagrams; done += kBatch) {
        for (int i = 0; i < kBatch; ++i) {
            // A short or failed send ends the program, so every batch that reaches the receive
            // loop was sent whole.
            if (send(payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) die("udp send");
        }
        for (int i = 0; i < kBatch; ++i) {
            // A receive fails when nothing arrives within a second. The rest of the batch,
            // counting this datagram, is then counted as lost; with i = 5, that is 27.
            if (!recv(buffer.data(), buffer.size())) {
                result.lost += kBatch - i;
                break;
            }
        }
    }
    // Only datagrams received count toward the rate. For example, 400,000 sent, none lost, in 0.5
    // s gives 800,000 datagrams/s.
    result.perSecond = static_cast<double>(datagrams - result.lost) / secondsSince(start);
    return result;
}

UdpResult udpLayer(long datagrams, kz::Socket::BufferSizes* granted) {
    kz::UDPSocket sender;
    kz::UDPSocket receiver;
    if (!sender.create(loopback()) || !receiver.create(loopback())) die("udp create");
    sender.setBufferSizes(kBufferBytes, kBufferBytes);
    receiver.setBufferSizes(kBufferBytes, kBufferBytes);
    // These are the receiver's sizes after the request; each repeat overwrites them.
    receiver.bufferSizes(granted);
    kz::NetAddress to;
    // The receiver was bound to port 0, so the port the system chose is read back here as the send
    // target.
    receiver.boundAddress(&to);
    return runUdp(
        datagrams, [&](const char* data, size_t length) { return sender.send(data, length, to); },
        [&](char* data, size_t length) {
            // Waits up to 1,000 ms, the same timeout the raw receive gives poll.
            if (receiver.poll(kz::Socket::kPollRead, 1000) != kz::Socket::kPollReadable) return false;
            kz::NetAddress from;
            return receiver.recv(data, length, &from) >= 0;
        });
}

int rawUdpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    // setsockopt takes an int, and 4,194,304 fits.
    const int size = static_cast<int>(kBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a port; getsockname then reads it back for the sender.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    return fd;
}

UdpResult udpRaw(long datagrams) {
    const int sender = rawUdpSocket();
    const int receiver = rawUdpSocket();
    sockaddr_in to{};
    socklen_t length = sizeof to;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length);
    const UdpResult result = runUdp(
        datagrams,
        [&](const char* data, size_t size) {
            return sendto(sender, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        },
        [&](char* data, size_t size) {
            pollfd entry{receiver, POLLRDNORM, 0};
            // poll returns 1 only when this single entry is readable. A timeout returns 0, which
            // counts as a failed receive.
            if (::poll(&entry, 1, 1000) != 1) return false;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            return recvfrom(receiver, data, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) >= 0;
        });
    close(sender);
    close(receiver);
    return result;
}

// MB/s of one stream of `bytes` from a sender thread to this thread.
template <typename SendAll, typename RecvAll>
double runTcp(size_t bytes, SendAll sendAll, RecvAll recvAll) {
    std::vector<char> out(kTcpChunk, 't');
    std::vector<char> in(kTcpChunk);
    const auto start = Clock::now();
    // The sender runs on its own thread so that this thread can drain the stream while it is
    // written. Both threads capture the buffers by reference, so join must come before they go out
    // of scope.
    std::thread sender([&] {
        for (size_t sent = 0; sent < bytes; sent += kTcpChunk) {
            if (!sendAll(out.data(), out.size())) die("tcp send");
        }
    });
    // Receives the same number of whole chunks the sender writes; recvAll must fill each chunk
    // completely.
    for (size_t received = 0; received < bytes; received += kTcpChunk) {
        if (!recvAll(in.data(), in.size())) die("tcp recv");
    }
    sender.join();
    // Decimal megabytes over the whole run, including thread start. For example, 2,147,483,648
    // bytes in 2 s gives 1,073.7 MB/s.
    return static_cast<double>(bytes) / 1e6 / secondsSince(start);
}

double tcpLayer(size_t bytes, kz::Socket::BufferSizes* granted) {
    kz::TCPSocket listener;
    kz::NetAddress address;
    // Listens on loopback port 0; boundAddress supplies the chosen port for the client's connect.
    if (!listener.create() || !listener.listen(loopback()) || !listener.boundAddress(&address)) die("listen");
    kz::TCPSocket client;
    if (!client.create()) die("create");
    // The client's sizes are requested before connecting, and the server's only after accept.
    client.setBufferSizes(kBufferBytes, kBufferBytes);
    // Connect completes against the listen queue, so it can run on this thread before accept is
    // called.
    if (!client.connect(address)) die("connect");
    kz::TCPSocket server = listener.accept(nullptr);
    if (!server.isValid()) die("accept");
    server.setBufferSizes(kBufferBytes, kBufferBytes);
    // Reports the accepted server side, which is the one that receives the stream.
    server.bufferSizes(granted);
    return runTcp(
        bytes, [&](const char* data, size_t length) { return client.sendAll(data, length); },
        [&](char* data, size_t length) { return server.recvAll(data, length); });
}

double tcpRaw(size_t bytes) {
    const int size = static_cast<int>(kBufferBytes);
    const int one = 1;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The backlog only needs to hold the single client connection made below.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
        die("listen");
    // Overwrites the port in address with the one the kernel assigned, so the client's connect
    // reaches this listener.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Both raw ends set TCP_NODELAY and the same buffer sizes before data flows.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) die("accept");
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const double result = runTcp(
        bytes,
        [&](const char* data, size_t left) {
            while (left > 0) {
                // MSG_NOSIGNAL makes a broken connection return an error instead of raising
                // SIGPIPE, so die can report it.
                const ssize_t n = send(client, data, left, MSG_NOSIGNAL);
                if (n < 0) return false;
                data += n;
                left -= static_cast<size_t>(n);
            }
            return true;
        },
        [&](char* data, size_t left) {
            while (left > 0) {
                const ssize_t n = recv(server, data, left, 0);
                // Zero means the peer closed before the chunk was complete, which is treated the
                // same as an error.
                if (n <= 0) return false;
                data += n;
                left -= static_cast<size_t>(n);
            }
            return true;
        });
    close(client);
    close(server);
    close(listener);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const long datagrams = argc > 1 ? std::atol(argv[1]) : 400000;
    // The second argument is in MiB (shifted by 20); the default of 2,048 gives 2,147,483,648
    // bytes.
    const size_t tcpBytes = (argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 2048) << 20;

    // Alternate the two so that neither profits from a warmer machine; keep
    // the best of each.
    kz::Socket::BufferSizes udpGranted;
    kz::Socket::BufferSizes tcpGranted;
    UdpResult udpBest;
    UdpResult udpRawBest;
    double tcpBest = 0;
    double tcpRawBest = 0;
    // Each repeat runs layer then raw for UDP, then for TCP, so the two alternate across the whole
    // run.
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        const UdpResult layer = udpLayer(datagrams, &udpGranted);
        const UdpResult raw = udpRaw(datagrams);
        // The whole result of the fastest run is kept, so the lost count printed belongs to that
        // same run.
        if (layer.perSecond > udpBest.perSecond) udpBest = layer;
        if (raw.perSecond > udpRawBest.perSecond) udpRawBest = raw;
        tcpBest = std::max(tcpBest, tcpLayer(tcpBytes, &tcpGranted));
        tcpRawBest = std::max(tcpRawBest, tcpRaw(tcpBytes));
    }

    std::printf("udp_requested_buffer: %u bytes\n", kBufferBytes);
    std::printf("udp_granted_recv_buffer: %u bytes\n", udpGranted.recvSize);
    std::printf("udp_granted_send_buffer: %u bytes\n", udpGranted.sendSize);
    std::printf("udp_datagrams_layer: %.0f datagrams/s\n", udpBest.perSecond);
    std::printf("udp_datagrams_raw: %.0f datagrams/s\n", udpRawBest.perSecond);
    // Above 1 means the socket layer outran the raw calls.
    std::printf("udp_layer_vs_raw: %.3f ratio\n", udpBest.perSecond / udpRawBest.perSecond);
    std::printf("udp_lost_layer: %ld datagrams\n", udpBest.lost);
    std::printf("udp_lost_raw: %ld datagrams\n", udpRawBest.lost);
    std::printf("tcp_granted_recv_buffer: %u bytes\n", tcpGranted.recvSize);
    std::printf("tcp_granted_send_buffer: %u bytes\n", tcpGranted.sendSize);
    std::printf("tcp_throughput_layer: %.1f MB/s\n", tcpBest);
    std::printf("tcp_throughput_raw: %.1f MB/s\n", tcpRawBest);
    std::printf("tcp_layer_vs_raw: %.3f ratio\n", tcpBest / tcpRawBest);
    return 0;
}
