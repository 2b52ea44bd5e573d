/*
 * Tests of the kz socket wrappers against real loopback sockets. They cover the mapping between
 * errno and Socket error codes, the result codes of poll and pollSockets (including an Event that
 * can end a wait), cancellable connects, TCP and UDP setup and transfers, batched and segmented
 * UDP sends, and buffer sizing. Helpers read socket state straight from the descriptor with fcntl
 * and getsockopt, or from /proc, so the tests do not rely only on the wrappers' own reports. Fatal
 * signals are tested in child processes. Two tests swap a system call for a recording or refusing
 * hook through the ForTesting setters, and set it back afterwards.
 */
#include "arch/Socket.h"

#include "arch/Event.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using kz::NetAddress;
using kz::Socket;
using kz::TCPSocket;
using kz::UDPSocket;

namespace {

NetAddress loopback(unsigned short port = 0, unsigned lastByte = 1) {
    return NetAddress((127u << 24) | lastByte, port, NetAddress::kHostOrder);
}

// A descriptor that fcntl cannot query, such as a closed one, counts as not close-on-exec.
bool hasCloseOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool hasNonBlockFlag(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// F_GETFD fails on a descriptor that is not open, which tells whether a wrapper closed it.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// Reads an integer socket option straight from the kernel; it returns -1 when the option cannot be
// read.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
    return value;
}

// A listener on 127.0.0.1 with a port chosen by the system.
struct Listener {
    // Listens on loopback port 0, then reads back the port the system picked into address, so
    // clients can connect to it.
    TCPSocket socket;
    NetAddress address;
    Listener() {
        EXPECT_TRUE(socket.create());
        EXPECT_TRUE(socket.listen(loopback()));
        EXPECT_TRUE(socket.boundAddress(&address));
    }
};

// Both ends of one loopback connection.
struct Connection {
    Listener listener;
    TCPSocket client;
    TCPSocket server;
    // The client's connect completes through the listen queue before accept runs, so both ends run
    // on this one thread.
    Connection() {
        EXPECT_TRUE(client.create());
        EXPECT_TRUE(client.connect(listener.address));
        server = listener.socket.accept(nullptr);
        EXPECT_TRUE(server.isValid());
    }
};

// A port nobody listens on: bound (so nobody else gets it) but not listening.
struct ClosedPort {
    // Bound with the raw system call and never listening, so any connect to its address is
    // refused; this socket also keeps another process from taking the port.
    TCPSocket holder;
    NetAddress address;
    ClosedPort() {
        EXPECT_TRUE(holder.create());
        EXPECT_EQ(bind(holder.systemHandle(), reinterpret_cast<const sockaddr*>(&loopback().sockAddr()),
                       sizeof(sockaddr_in)),
                  0);
        EXPECT_TRUE(holder.boundAddress(&address));
    }
};

// --- Errors --------------------------------------------------------------

TEST(SocketErrorTest, SystemErrorsMapBothWays) {
    // Each entry pairs an errno with the Socket error code it maps to, and the errno that
    // setLastError gives back for that code.
    struct Case {
        int systemError;
        int code;
        int setBack; // errno that setLastError(code) produces
    };
    // Several errnos share one code: EWOULDBLOCK maps to 4 like EAGAIN, and 4 gives back EAGAIN;
    // EFAULT and ENOTSOCK map to 21 with EINVAL; 0, ENOENT and EPIPE fall into the catch-all 22,
    // which also gives back EINVAL.
    const Case cases[] = {
        {EINTR, 1, EINTR},           {EBADF, 2, EBADF},
        {EACCES, 3, EACCES},         {EAGAIN, 4, EAGAIN},
        {EWOULDBLOCK, 4, EAGAIN},    {EINPROGRESS, 5, EINPROGRESS},
        {EALREADY, 6, EALREADY},     {EADDRINUSE, 7, EADDRINUSE},
        {EADDRNOTAVAIL, 8, EADDRNOTAVAIL}, {ENETDOWN, 9, ENETDOWN},
        {ENETUNREACH, 10, ENETUNREACH}, {ENETRESET, 11, ENETRESET},
        {ECONNABORTED, 12, ECONNABORTED}, {ECONNRESET, 13, ECONNRESET},
        {ENOBUFS, 14, ENOBUFS},      {EISCONN, 15, EISCONN},
        {ENOTCONN, 16, ENOTCONN},    {ETIMEDOUT, 17, ETIMEDOUT},
        {ECONNREFUSED, 18, ECONNREFUSED}, {EHOSTDOWN, 19, EHOSTDOWN},
        {EHOSTUNREACH, 20, EHOSTUNREACH}, {EINVAL, 21, EINVAL},
        {EFAULT, 21, EINVAL},        {ENOTSOCK, 21, EINVAL},
        {0, 22, EINVAL},             {ENOENT, 22, EINVAL},
        {EPIPE, 22, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.systemError);
        EXPECT_EQ(Socket::systemErrorToError(c.systemError), c.code);
        // errno is set to ENOENT first, so the check sees a value that setLastError really wrote.
        errno = ENOENT;
        Socket::setLastError(static_cast<Socket::Error>(c.code));
        EXPECT_EQ(Socket::getLastSystemError(), c.setBack);
    }
    // 0 and anything outside the table leave the system error alone.
    for (int code : {0, 23, 1000, -1}) {
        SCOPED_TRACE(code);
        errno = ENOENT;
        Socket::setLastError(static_cast<Socket::Error>(code));
        EXPECT_EQ(errno, ENOENT);
    }
}

TEST(SocketErrorTest, MessagesCarryTheNumberAndTheSystemText) {
    // The number is printed in hex: on Linux ECONNREFUSED is 111, shown as 0x6f.
    EXPECT_EQ(Socket::systemErrorMsg(ECONNREFUSED), std::string("(Error code 0x6f) ") + std::strerror(ECONNREFUSED));
    errno = EAGAIN;
    // A system error of 0 means that the current errno is used, here EAGAIN (11, shown as 0xb).
    EXPECT_EQ(Socket::systemErrorMsg(0), std::string("(Error code 0xb) ") + std::strerror(EAGAIN));
}

// --- Polling -------------------------------------------------------------

TEST(SocketPollTest, ReturnedEventsBecomeResultCodes) {
    // Result codes as used in these tests: 1 readable, 2 writable, 3 both, 4 error, 8 nothing
    // ready; 12 and 16 appear later for an interrupted wait and a signalled event.
    struct Case {
        short revents;
        unsigned result;
    };
    // Hangup or error is reported only when no normal read or write readiness comes with it;
    // POLLIN or POLLPRI without POLLRDNORM count as an error.
    const Case cases[] = {
        {0, 8},
        {POLLRDNORM, 1},
        {POLLWRNORM, 2},
        {POLLRDNORM | POLLWRNORM, 3},
        {POLLRDNORM | POLLHUP, 1},
        {POLLWRNORM | POLLERR | POLLHUP, 2},
        {POLLERR, 4},
        {POLLHUP, 4},
        {POLLNVAL, 4},
        {POLLIN, 4}, // data flags other than the normal ones
        {POLLPRI, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revents);
        EXPECT_EQ(kz::fromPollRevents(c.revents), c.result);
    }
}

TEST(SocketPollTest, ReadinessOfAConnection) {
    Connection connection;
    // A fresh connection has nothing to read, so a zero timeout gives 8 at once, while the send
    // buffer is free, so writing gives 2.
    EXPECT_EQ(connection.server.poll(Socket::kPollRead, 0), 8u);
    EXPECT_EQ(connection.server.poll(Socket::kPollWrite, 0), 2u);
    EXPECT_EQ(connection.server.poll(Socket::kPollRead | Socket::kPollWrite, 0), 2u);

    ASSERT_TRUE(connection.client.sendAll("x", 1));
    // The 5000 timeout lets the wait last until the byte has crossed the loopback link.
    EXPECT_EQ(connection.server.poll(Socket::kPollRead, 5000), 1u);
    EXPECT_EQ(connection.server.poll(Socket::kPollRead | Socket::kPollWrite, 0), 3u);
    // Unknown interest bits are ignored.
    EXPECT_EQ(connection.server.poll(Socket::kPollRead | 4u | 8u, 0), 1u);

    // pollSockets returns one result per socket, in argument order: the server has the byte, the
    // client has nothing to read.
    const auto both = kz::pollSockets(connection.server, Socket::kPollRead, connection.client, Socket::kPollRead, 0);
    EXPECT_EQ(both, std::make_pair(1u, 8u));
    // The same socket may be passed twice; each slot gets its own result.
    const auto none = kz::pollSockets(connection.client, Socket::kPollRead, connection.client, Socket::kPollRead, 0);
    EXPECT_EQ(none, std::make_pair(8u, 8u));
}

// After the peer sends two bytes and closes, the socket stays readable: first with data, then with
// the end of the stream.
TEST(SocketPollTest, PeerClosedIsReadableThenEndOfStream) {
    Connection connection;
    ASSERT_TRUE(connection.client.sendAll("ab", 2));
    connection.client.close();

    EXPECT_EQ(connection.server.poll(Socket::kPollRead, 5000), 1u);
    char buffer[8];
    // peek returns the waiting bytes without consuming them, so the socket still polls readable
    // afterwards.
    EXPECT_EQ(connection.server.peek(buffer, sizeof buffer), 2);
    EXPECT_EQ(connection.server.poll(Socket::kPollRead, 0), 1u);
    // recvAll needs 3 bytes but only 2 come before the end, so it fails; the 2 bytes are consumed
    // anyway.
    EXPECT_FALSE(connection.server.recvAll(buffer, 3)); // two bytes, then the end
    EXPECT_EQ(connection.server.poll(Socket::kPollRead, 0), 1u);
    // A plain recv at the end of the stream returns 0, not -1.
    EXPECT_EQ(connection.server.recv(buffer, sizeof buffer), 0);
    // Asking for zero bytes succeeds even though the stream has ended.
    EXPECT_TRUE(connection.server.recvAll(buffer, 0));
}

TEST(SocketPollTest, SignalledEventWinsOverAReadableSocket) {
    Connection connection;
    ASSERT_TRUE(connection.client.sendAll("x", 1));
    ASSERT_EQ(connection.server.poll(Socket::kPollRead, 5000), 1u);

    kz::Event event;
    ASSERT_TRUE(event.construct());
    // With the event not signalled, the poll gives the socket's own result, 1 for the server and 8
    // for the client.
    EXPECT_EQ(connection.server.poll(Socket::kPollRead, event, 0), 1u);
    EXPECT_EQ(connection.client.poll(Socket::kPollRead, event, 0), 8u);
    event.signal();
    // Once signalled, the event's code 16 is returned even though the socket has data to read.
    EXPECT_EQ(connection.server.poll(Socket::kPollRead, event, 0), 16u);
    // Level-triggered: polling does not consume the event.
    EXPECT_EQ(connection.server.poll(Socket::kPollRead, event, -1), 16u);
    EXPECT_EQ(connection.client.poll(Socket::kPollRead, event, 0), 16u);
    event.clear();
    EXPECT_EQ(connection.server.poll(Socket::kPollRead, event, 0), 1u);

    // An event without a descriptor is no event at all.
    const kz::Event empty;
    // An Event never given a descriptor by construct() is left out of the poll, so only the socket
    // decides the result.
    EXPECT_EQ(connection.server.poll(Socket::kPollRead, empty, 0), 1u);
    EXPECT_EQ(connection.client.poll(Socket::kPollRead, empty, 0), 8u);
}

TEST(SocketPollTest, AnotherThreadWakesAWaitWithoutLimit) {
    // The signal may come before or after the thread starts waiting; because the event stays
    // signalled, the wait returns 16 either way.
    Connection connection;
    kz::Event event;
    ASSERT_TRUE(event.construct());
    std::atomic<unsigned> result{0};
    std::thread waiter([&] { result = connection.server.poll(Socket::kPollRead, event, -1); });
    event.signal();
    waiter.join();
    EXPECT_EQ(result.load(), 16u);
}

// Does nothing: its only job is to make the blocked system call fail with EINTR instead of the
// process being stopped.
void ignoreSignal(int) {}

// Sends SIGUSR1 to the waiting thread until its wait returns, so the signal
// certainly lands while it is blocked.
template <typename Wait>
unsigned interruptedResult(Wait wait) {
    // Installs the handler without SA_RESTART, so the interrupted poll returns EINTR instead of
    // being restarted by the system; the old action is saved and put back at the end.
    struct sigaction action{};
    action.sa_handler = &ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART
    struct sigaction saved{};
    sigaction(SIGUSR1, &action, &saved);

    std::atomic<bool> done{false};
    std::atomic<unsigned> result{0};
    std::thread waiter([&] {
        result = wait();
        done = true;
    });
    // waitFor calls this repeatedly; each call sends another signal until the waiter reports done,
    // so a signal that came before the thread blocked is followed by more.
    const bool returned = tw::test::waitFor([&] {
        if (!done) pthread_kill(waiter.native_handle(), SIGUSR1);
        return done.load();
    });
    waiter.join();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_TRUE(returned);
    return result;
}

TEST(SocketPollTest, InterruptedWaitsReturnTwelve) {
    Connection connection;
    kz::Event event;
    ASSERT_TRUE(event.construct());
    EXPECT_EQ(interruptedResult([&] { return connection.server.poll(Socket::kPollRead, -1); }), 12u);
    EXPECT_EQ(interruptedResult([&] { return connection.server.poll(Socket::kPollRead, event, -1); }), 12u);
    EXPECT_EQ(interruptedResult([&] {
                  const auto pair = kz::pollSockets(connection.server, Socket::kPollRead, connection.client,
                                                    Socket::kPollRead, -1);
                  // Both results must be the interrupted code; if they differ, 0 is returned and
                  // the check for 12 fails.
                  return pair.first == pair.second ? pair.first : 0u;
              }),
              12u);
}

// Whether the thread sleeps in the kernel (state S in its stat line).
bool threadSleeping(pid_t tid) {
    // The stat line reads "pid (name) state ..." and the name may contain spaces or ')', so the
    // last ')' is found and the state is read two characters after it. For "12 (worker) S 1 ...",
    // that character is 'S'.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Runs a blocking call on a thread, interrupts it three times while it
// sleeps, then lets it finish with `release`. The calls that repeat after
// an interruption must still succeed.
std::atomic<int> sSignalsHandled{0};
// Only counts in an atomic, so the test thread can see that each signal was handled.
void countSignal(int) {
    sSignalsHandled.fetch_add(1);
}

// Returns the call's result. The check at the end catches a call that returned false before
// release, which means it stopped on an interruption instead of retrying.
bool succeedsDespiteSignals(const std::function<bool()>& call, const std::function<void()>& release) {
    struct sigaction action{};
    action.sa_handler = &countSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the wrapper under test must repeat the interrupted call itself.
    action.sa_flags = 0;
    struct sigaction saved{};
    sigaction(SIGUSR1, &action, &saved);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool result = false;
    std::thread worker([&] {
        // The kernel thread id is needed to find this thread's entry under /proc/self/task.
        tid = gettid();
        result = call();
        done = true;
    });
    for (int round = 0; round < 3; ++round) {
        // Waits until the worker sleeps in the kernel, which by then should be the blocking call,
        // or until it has already finished.
        EXPECT_TRUE(tw::test::waitFor([&] { return done || (tid != 0 && threadSleeping(tid)); }));
        if (done) break;
        // The count before sending is kept, so the wait below sees this signal's handler, not an
        // earlier one.
        const int handled = sSignalsHandled.load();
        pthread_kill(worker.native_handle(), SIGUSR1);
        // The handler must have run before the next sleep can count.
        EXPECT_TRUE(tw::test::waitFor([&] { return sSignalsHandled.load() > handled; }));
    }
    // Supplies what the call waits for; without it, join would block forever.
    release();
    worker.join();
    sigaction(SIGUSR1, &saved, nullptr);
    // A call that finished only because release supplied its input counts as a success.
    EXPECT_FALSE(done && !result) << "the call gave up after an interruption";
    return result;
}

TEST(SocketPollTest, TransfersAreRepeatedAfterInterruptions) {
    {
        SCOPED_TRACE("recvAll");
        Connection connection;
        char buffer[4];
        // recvAll blocks for 4 bytes; each signal interrupts the receive, and the 4 bytes come
        // only from release.
        EXPECT_TRUE(succeedsDespiteSignals([&] { return connection.server.recvAll(buffer, sizeof buffer); },
                                           [&] { connection.client.sendAll("abcd", 4); }));
    }
    {
        SCOPED_TRACE("accept");
        Listener listener;
        TCPSocket client;
        ASSERT_TRUE(client.create());
        // accept blocks until the connect in release arrives.
        EXPECT_TRUE(succeedsDespiteSignals([&] { return listener.socket.accept(nullptr).isValid(); },
                                           [&] { client.connect(listener.address); }));
    }
    {
        SCOPED_TRACE("UDP recv");
        UDPSocket receiver;
        UDPSocket sender;
        ASSERT_TRUE(receiver.create(loopback()));
        ASSERT_TRUE(sender.create(loopback()));
        NetAddress to;
        ASSERT_TRUE(receiver.boundAddress(&to));
        char buffer[8];
        // The UDP receive must end with the whole 3-byte datagram that release sends.
        EXPECT_TRUE(succeedsDespiteSignals([&] { return receiver.recv(buffer, sizeof buffer, nullptr) == 3; },
                                           [&] { sender.send("abc", 3, to); }));
    }
}

// --- Cancellable connect -------------------------------------------------

// Whether /proc/net/tcp shows a socket on the local port still sending its
// connection request (state SYN_SENT).
bool connectPending(unsigned short localPort) {
    // The first line is a header and is skipped. Each row gives the local address as hex
    // "IP:PORT", then the remote address and a hex state; "02" is SYN_SENT. Port 40000 appears as
    // 9C40. Only the IPv4 table is read.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The port field is parsed as hexadecimal before it is compared with localPort.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == localPort && state == "02") return true;
    }
    return false;
}

// A listener whose accept queue is full: further connection requests are
// dropped, so a connect to it stays pending until cancelled.
struct FullListener {
    int fd = -1;
    NetAddress address;
    std::vector<TCPSocket> fillers;
    FullListener() {
        // A raw descriptor is used here because the test needs a listen backlog of 0, set by the
        // listen call below.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&loopback().sockAddr()), sizeof(sockaddr_in)), 0);
        EXPECT_EQ(::listen(fd, 0), 0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        // The port the system picked is read back so clients can connect to it.
        address = NetAddress(bound, length);
        // Queue one connection (non-blocking, whether or not it completes).
        fillers.emplace_back();
        fillers.back().create();
        fillers.back().setNonBlocking(true);
        fillers.back().connect(address);
    }
    // Only the raw listening descriptor is closed here; the fillers are TCPSocket objects in the
    // vector.
    ~FullListener() { close(fd); }
};

// Holds a connect pending against the full listener, signals the cancel event, and checks that
// connect fails and that the socket's blocking mode matches what it was before.
void cancelPendingConnect(bool startNonBlocking) {
    FullListener listener;
    // Wait until the filler occupies the queue (connected), or is itself
    // held pending where the system queues nothing at all.
    TCPSocket& filler = listener.fillers[0];
    NetAddress fillerLocal;
    ASSERT_TRUE(filler.boundAddress(&fillerLocal));
    // 2 means the filler's connect completed and it holds the queue slot; otherwise it must at
    // least be seen in SYN_SENT.
    ASSERT_TRUE(tw::test::waitFor([&] {
        return filler.poll(Socket::kPollWrite, 0) == 2u || connectPending(fillerLocal.port());
    }));

    TCPSocket socket;
    ASSERT_TRUE(socket.create());
    // The socket is bound to a picked port before connecting, so its local port is known and can
    // be found in /proc/net/tcp while the connect is pending.
    ASSERT_EQ(bind(socket.systemHandle(), reinterpret_cast<const sockaddr*>(&loopback().sockAddr()),
                   sizeof(sockaddr_in)),
              0);
    NetAddress local;
    ASSERT_TRUE(socket.boundAddress(&local));
    ASSERT_TRUE(socket.setNonBlocking(startNonBlocking));

    kz::Event cancel;
    ASSERT_TRUE(cancel.construct());
    // Starts true, so the false checked below can only come from the cancelled connect.
    bool connected = true;
    std::thread connector([&] {
        connected = socket.connect(listener.address, cancel);
    });
    // The cancel is signalled whether or not the pending state was seen, so the connector thread
    // always returns and can be joined.
    const bool pending = tw::test::waitFor([&] { return connectPending(local.port()); }, 10000);
    cancel.signal();
    connector.join();

    EXPECT_TRUE(pending) << "the connect was never held pending";
    EXPECT_FALSE(connected);
    EXPECT_EQ(socket.isNonBlocking(), startNonBlocking);
    EXPECT_EQ(hasNonBlockFlag(socket.systemHandle()), startNonBlocking);
}

TEST(SocketConnectTest, CancelledWhileHeldPendingRestoresTheMode) {
    {
        SCOPED_TRACE("blocking");
        cancelPendingConnect(false);
    }
    {
        SCOPED_TRACE("non-blocking");
        cancelPendingConnect(true);
    }
}

TEST(SocketConnectTest, ConnectsAndReportsRefusalAndInvalidAddresses) {
    kz::Event event;
    ASSERT_TRUE(event.construct());

    Listener listener;
    TCPSocket socket;
    ASSERT_TRUE(socket.create());
    // The event-aware connect succeeds on a blocking socket and leaves it blocking, both in the
    // wrapper's flag and on the descriptor.
    ASSERT_TRUE(socket.connect(listener.address, event));
    EXPECT_FALSE(socket.isNonBlocking());
    EXPECT_FALSE(hasNonBlockFlag(socket.systemHandle()));
    NetAddress peer;
    ASSERT_TRUE(socket.peerAddress(&peer));
    EXPECT_EQ(peer, listener.address);

    // A refused connection must not pass for a made one.
    ClosedPort closed;
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking);
        TCPSocket refused;
        ASSERT_TRUE(refused.create());
        ASSERT_TRUE(refused.setNonBlocking(nonBlocking));
        errno = 0;
        // 18 is the code that ECONNREFUSED maps to. The refused connect must give that error and
        // keep the mode in both blocking and non-blocking starts.
        EXPECT_FALSE(refused.connect(closed.address, event));
        EXPECT_EQ(Socket::systemErrorToError(Socket::getLastSystemError()), 18);
        EXPECT_EQ(refused.isNonBlocking(), nonBlocking);
        EXPECT_EQ(hasNonBlockFlag(refused.systemHandle()), nonBlocking);
    }

    TCPSocket plain;
    ASSERT_TRUE(plain.create());
    // The connect without an event reports the refusal with the same code.
    EXPECT_FALSE(plain.connect(closed.address));
    EXPECT_EQ(Socket::systemErrorToError(Socket::getLastSystemError()), 18);

    // A default NetAddress and one built from an all-zero sockaddr_in are both invalid. connect
    // with and without an event and listen all fail with EINVAL, and the socket stays blocking.
    for (const NetAddress& bad : {NetAddress(), NetAddress(sockaddr_in{}, sizeof(sockaddr_in))}) {
        TCPSocket socket2;
        ASSERT_TRUE(socket2.create());
        errno = 0;
        EXPECT_FALSE(socket2.connect(bad, event));
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_FALSE(socket2.connect(bad));
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_FALSE(socket2.listen(bad));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(socket2.isNonBlocking());
    }
}

TEST(SocketConnectTest, NonBlockingConnectReportsInProgress) {
    Listener listener;
    TCPSocket socket;
    ASSERT_TRUE(socket.create());
    ASSERT_TRUE(socket.setNonBlocking(true));
    // On loopback the connect may complete at once. Only when it does not must it report 5
    // (EINPROGRESS) and then become writable.
    if (!socket.connect(listener.address)) {
        EXPECT_EQ(Socket::systemErrorToError(Socket::getLastSystemError()), 5);
        EXPECT_EQ(socket.poll(Socket::kPollWrite, 10000), 2u);
    }
    NetAddress peer;
    EXPECT_TRUE(socket.peerAddress(&peer));
    EXPECT_EQ(peer, listener.address);
}

// --- TCP sockets ---------------------------------------------------------

TEST(TcpSocketTest, CreateAcceptAndAdoptSetUpDescriptors) {
    TCPSocket socket;
    EXPECT_FALSE(socket.isValid());
    EXPECT_EQ(socket.systemHandle(), -1);
    ASSERT_TRUE(socket.create());
    const int fd = socket.systemHandle();
    // create sets close-on-exec and turns on TCP_NODELAY (reads back as 1).
    EXPECT_TRUE(hasCloseOnExec(fd));
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);

    // A second create is refused and keeps the held socket.
    errno = 0;
    // A second create on a socket that already holds a descriptor fails with EINVAL and keeps the
    // old descriptor open and held.
    EXPECT_FALSE(socket.create());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(socket.systemHandle(), fd);
    EXPECT_TRUE(isOpen(fd));
    const int copy = dup(fd);
    // Adopting another descriptor is refused in the same way; the duplicate stays the caller's to
    // close.
    EXPECT_FALSE(socket.create(copy));
    EXPECT_EQ(socket.systemHandle(), fd);
    close(copy);

    // Accepted connections: close-on-exec, no delay, blocking.
    Listener listener;
    ASSERT_TRUE(socket.connect(listener.address));
    NetAddress peer;
    TCPSocket accepted = listener.socket.accept(&peer);
    ASSERT_TRUE(accepted.isValid());
    EXPECT_TRUE(hasCloseOnExec(accepted.systemHandle()));
    EXPECT_EQ(intOption(accepted.systemHandle(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_FALSE(accepted.isNonBlocking());
    NetAddress clientLocal;
    ASSERT_TRUE(socket.boundAddress(&clientLocal));
    // The peer address reported by accept is the client socket's own local address.
    EXPECT_EQ(peer, clientLocal);

    // Adopting an inherited socket that lacks close-on-exec.
    const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(raw, 0);
    ASSERT_FALSE(hasCloseOnExec(raw));
    TCPSocket adopted;
    // Adopting a socket that lacks close-on-exec sets that flag and TCP_NODELAY on it, and keeps
    // the same descriptor number.
    ASSERT_TRUE(adopted.create(raw));
    EXPECT_EQ(adopted.systemHandle(), raw);
    EXPECT_TRUE(hasCloseOnExec(raw));
    EXPECT_EQ(intOption(raw, IPPROTO_TCP, TCP_NODELAY), 1);

    // A regular file is not taken.
    tw::test::TempDir dir;
    const int file = open(dir.write("plain", "x").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    TCPSocket notSocket;
    // A descriptor that is not a socket is refused and left open, so the caller still owns it.
    EXPECT_FALSE(notSocket.create(file));
    EXPECT_FALSE(notSocket.isValid());
    EXPECT_TRUE(isOpen(file));
    close(file);
    // A closed descriptor is refused as well, and the object stays empty.
    EXPECT_FALSE(notSocket.create(file)); // closed descriptor
    EXPECT_FALSE(notSocket.isValid());
}

TEST(TcpSocketTest, AcceptFailureGivesAnEmptySocket) {
    TCPSocket notListening;
    ASSERT_TRUE(notListening.create());
    NetAddress peer = loopback(7);
    // Accept on a socket that is not listening fails with EINVAL (code 21) and leaves peer
    // untouched; port 7 is only a marker to compare against.
    TCPSocket result = notListening.accept(&peer);
    EXPECT_FALSE(result.isValid());
    EXPECT_EQ(Socket::systemErrorToError(Socket::getLastSystemError()), 21);
    EXPECT_EQ(peer, loopback(7));
}

TEST(TcpSocketTest, MovesHandTheDescriptorOver) {
    TCPSocket first;
    ASSERT_TRUE(first.create());
    ASSERT_TRUE(first.setNonBlocking(true));
    const int firstFd = first.systemHandle();

    // The move carries both the descriptor and the non-blocking flag; the source ends up empty and
    // blocking.
    TCPSocket second(std::move(first));
    EXPECT_FALSE(first.isValid());
    EXPECT_FALSE(first.isNonBlocking());
    EXPECT_EQ(second.systemHandle(), firstFd);
    EXPECT_TRUE(second.isNonBlocking());

    TCPSocket third;
    ASSERT_TRUE(third.create());
    const int thirdFd = third.systemHandle();
    // Move assignment closes the target's own descriptor before taking the source's.
    third = std::move(second);
    EXPECT_EQ(third.systemHandle(), firstFd);
    EXPECT_TRUE(third.isNonBlocking());
    EXPECT_FALSE(isOpen(thirdFd)); // the target's own descriptor was closed

    TCPSocket& alias = third;
    // Self-move assignment must keep the descriptor and leave it open.
    third = std::move(alias);
    EXPECT_EQ(third.systemHandle(), firstFd);
    EXPECT_TRUE(isOpen(firstFd));

    third.close();
    EXPECT_FALSE(third.isValid());
    EXPECT_FALSE(third.isNonBlocking());
    EXPECT_FALSE(isOpen(firstFd));
    // A second close on an empty socket must have no effect.
    third.close();
}

TEST(TcpSocketTest, NonBlockingModeFollowsTheFlag) {
    TCPSocket empty;
    errno = 0;
    // Setting the mode on an empty socket fails with EINVAL and leaves the flag unset.
    EXPECT_FALSE(empty.setNonBlocking(true));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(empty.isNonBlocking());

    Connection connection;
    ASSERT_TRUE(connection.server.setNonBlocking(true));
    EXPECT_TRUE(connection.server.isNonBlocking());
    EXPECT_TRUE(hasNonBlockFlag(connection.server.systemHandle()));
    char buffer[4];
    // With no data waiting, a non-blocking recv returns -1 with code 4, the would-block code,
    // instead of waiting.
    EXPECT_EQ(connection.server.recv(buffer, sizeof buffer), -1);
    EXPECT_EQ(Socket::systemErrorToError(Socket::getLastSystemError()), 4);
    // recvAll fails with the same code rather than waiting for the missing bytes.
    EXPECT_FALSE(connection.server.recvAll(buffer, sizeof buffer));
    EXPECT_EQ(Socket::systemErrorToError(Socket::getLastSystemError()), 4);

    ASSERT_TRUE(connection.server.setNonBlocking(false));
    EXPECT_FALSE(hasNonBlockFlag(connection.server.systemHandle()));
}

TEST(TcpSocketTest, LargeTransfersArriveWhole) {
    Connection connection;
    // 8 MiB (8 << 20 = 8388608 bytes). The pattern adds i >> 12, so a block of 4096 bytes that
    // arrived in the wrong place would change the bytes and fail the comparison.
    std::vector<unsigned char> sent(8 << 20);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
    std::vector<unsigned char> received(sent.size());
    bool receivedAll = false;
    // The receiver runs on its own thread because sendAll can block until the other end drains
    // what it has sent.
    std::thread reader([&] { receivedAll = connection.server.recvAll(received.data(), received.size()); });
    EXPECT_TRUE(connection.client.sendAll(sent.data(), sent.size()));
    reader.join();
    EXPECT_TRUE(receivedAll);
    EXPECT_TRUE(sent == received);
    // A zero-length sendAll succeeds without touching the null pointer.
    EXPECT_TRUE(connection.client.sendAll(nullptr, 0));
}

TEST(TcpSocketTest, ShutdownFromAnotherThreadEndsABlockedReceive) {
    Connection connection;
    std::atomic<ssize_t> result{-2};
    std::thread reader([&] {
        char buffer[16];
        result = connection.server.recv(buffer, sizeof buffer);
    });
    // Shutting down before the reader blocks also ends its receive at once.
    EXPECT_TRUE(connection.server.shutdown(TCPSocket::kShutdownBoth));
    reader.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(TcpSocketTest, SendingToAClosedPeerRaisesNoSignal) {
    // In a child: with the signal raised the whole test program would die.
    const tw::test::ChildResult result = tw::test::runInChild([] {
        // The default action for SIGPIPE ends the process, so a send that raised the signal would
        // make the child die by signal instead of exiting.
        signal(SIGPIPE, SIG_DFL);
        Connection connection;
        connection.server.close();
        const char data[4096] = {};
        // The first sends may still go out; once the peer's reset arrives
        // they fail, with the signal suppressed.
        const bool failed = tw::test::waitFor([&] { return connection.client.send(data, sizeof data) < 0; });
        // The child exits with 0 only if a send failed and a further sendAll also fails, with
        // neither raising the signal.
        return failed && !connection.client.sendAll(data, sizeof data) ? 0 : 1;
    });
    EXPECT_TRUE(result.exited()) << "signal " << result.signal();
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

TEST(TcpSocketTest, KeepAliveAndReceiveTimeoutOptions) {
    TCPSocket socket;
    ASSERT_TRUE(socket.create());
    const int fd = socket.systemHandle();
    EXPECT_FALSE(socket.hasKeepAlive());

    // The wrapper sets idle 300 and interval 2 from its arguments; the probe count reads back as
    // 10 whatever the arguments.
    ASSERT_TRUE(socket.setKeepAlive(true, 300, 2));
    EXPECT_TRUE(socket.hasKeepAlive());
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 10);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 300);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    ASSERT_TRUE(socket.setKeepAlive(false, 0, 0));
    EXPECT_FALSE(socket.hasKeepAlive());

    // An idle time the system refuses stops before keep-alive is switched on.
    EXPECT_FALSE(socket.setKeepAlive(true, 0, 2));
    EXPECT_FALSE(socket.hasKeepAlive());

    TCPSocket empty;
    EXPECT_FALSE(empty.hasKeepAlive());
    unsigned ms = 77;
    // An empty socket has no timeout to read; the failed call leaves ms at its old value of 77.
    EXPECT_FALSE(empty.recvTimeout(&ms));
    EXPECT_EQ(ms, 77u);

    // Multiples of 10 ms: the system keeps the time in clock ticks.
    for (unsigned wanted : {1500u, 20u, 0u}) {
        SCOPED_TRACE(wanted);
        ASSERT_TRUE(socket.setRecvTimeout(wanted));
        ASSERT_TRUE(socket.recvTimeout(&ms));
        // Each value is a multiple of 10 ms, so it reads back unchanged; 0 sets and reads back as
        // no timeout.
        EXPECT_EQ(ms, wanted);
    }

    Connection connection;
    ASSERT_TRUE(connection.server.setRecvTimeout(20));
    char buffer[4];
    // No data arrives within 20 ms, so recvAll fails with the would-block code 4 instead of
    // waiting forever.
    EXPECT_FALSE(connection.server.recvAll(buffer, sizeof buffer));
    EXPECT_EQ(Socket::systemErrorToError(Socket::getLastSystemError()), 4);
}

// --- UDP sockets ---------------------------------------------------------

TEST(UdpSocketTest, CreateSharesPortsAndLeavesNothingOnFailure) {
    // Both a fixed port and one the kernel picked can be shared.
    UDPSocket picked;
    ASSERT_TRUE(picked.create(loopback()));
    EXPECT_TRUE(hasCloseOnExec(picked.systemHandle()));
    // Each UDP socket is created with SO_REUSEPORT, so another socket can bind the same port.
    EXPECT_EQ(intOption(picked.systemHandle(), SOL_SOCKET, SO_REUSEPORT), 1);
    NetAddress pickedBound;
    ASSERT_TRUE(picked.boundAddress(&pickedBound));
    EXPECT_NE(pickedBound.port(), 0);
    UDPSocket sharer;
    // A second socket binds the port the kernel picked for the first one.
    EXPECT_TRUE(sharer.create(pickedBound));

    // freePort supplies a UDP port that was free when asked; 0 means none was found.
    const uint16_t port = tw::test::freePort(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    UDPSocket first;
    ASSERT_TRUE(first.create(loopback(port)));
    EXPECT_EQ(intOption(first.systemHandle(), SOL_SOCKET, SO_REUSEPORT), 1);
    NetAddress bound;
    ASSERT_TRUE(first.boundAddress(&bound));
    EXPECT_EQ(bound.port(), port);

    UDPSocket second;
    EXPECT_TRUE(second.create(bound));

    errno = 0;
    // Calling create again on a socket that is already open fails with EINVAL.
    EXPECT_FALSE(first.create(loopback()));
    EXPECT_EQ(errno, EINVAL);

    UDPSocket invalid;
    errno = 0;
    // An invalid address fails with EINVAL before any socket is kept, so the object stays empty.
    EXPECT_FALSE(invalid.create(NetAddress()));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(invalid.isValid());

    // A port held without port sharing cannot be bound: the object stays empty.
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&loopback().sockAddr()), sizeof(sockaddr_in)), 0);
    sockaddr_in held{};
    socklen_t length = sizeof held;
    getsockname(holder, reinterpret_cast<sockaddr*>(&held), &length);
    UDPSocket refused;
    // The holder bound the port without SO_REUSEPORT, so bind fails with EADDRINUSE (code 7) and
    // the failed create keeps no socket.
    EXPECT_FALSE(refused.create(NetAddress(held, length)));
    EXPECT_EQ(Socket::systemErrorToError(Socket::getLastSystemError()), 7);
    EXPECT_FALSE(refused.isValid());
    close(holder);
}

// The kernel's pick of a free port must never be a port that another socket
// of this user shares: the two would split each other's datagrams. In a
// network namespace of its own whose automatic range is one port, which a
// sharing socket holds, there is then no port to pick.
TEST(UdpSocketTest, APickedPortIsNeverOneThatAnotherSocketShares) {
    // Creating a network namespace needs root; without it the test is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    const tw::test::ChildResult result = tw::test::runInChild([] {
        // The return codes 10 to 13 mark which setup step failed, so the parent's check shows
        // where things went wrong.
        if (::unshare(CLONE_NEWNET) != 0) return 10;
        if (std::system("ip link set lo up") != 0) return 11;
        {
            std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
            // The automatic port range becomes the single port 40000, which the holder then takes
            // with sharing on.
            range << "40000 40000";
            if (!range.flush()) return 12;
        }
        UDPSocket holder;
        if (!holder.create(loopback(40000))) return 13;
        UDPSocket picked;
        // The create may fail, since no port is left to pick; if it succeeds, the picked port must
        // not be 40000. The printf puts the port into the captured output.
        if (picked.create(loopback())) {
            NetAddress bound;
            picked.boundAddress(&bound);
            std::printf("picked port %u\n", unsigned(bound.port()));
            return bound.port() == 40000 ? 1 : 0;
        }
        return 0;
    });
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

TEST(UdpSocketTest, DatagramsCarryTheirSenderAndGoToTheConnectedPeer) {
    UDPSocket a;
    UDPSocket b;
    ASSERT_TRUE(a.create(loopback()));
    ASSERT_TRUE(b.create(loopback(0, 2)));
    NetAddress aAddress;
    NetAddress bAddress;
    ASSERT_TRUE(a.boundAddress(&aAddress));
    ASSERT_TRUE(b.boundAddress(&bAddress));
    EXPECT_EQ(bAddress.ipString(), "127.0.0.2");

    EXPECT_EQ(a.send("hello", 5, bAddress), 5);
    char buffer[64];
    NetAddress from;
    ASSERT_EQ(b.poll(Socket::kPollRead, 5000), 1u);
    EXPECT_EQ(b.recv(buffer, sizeof buffer, &from), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // The sender address from recv is a's bound address.
    EXPECT_EQ(from, aAddress);

    // Connected: the plain send and a send with an invalid address both go
    // to the peer.
    errno = 0;
    // Restricting to an invalid address fails with EINVAL and leaves the socket unconnected.
    EXPECT_FALSE(b.restrictDestination(NetAddress()));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(b.restrictDestination(aAddress));
    EXPECT_EQ(b.send("one", 3), 3);
    // Once connected, a send with an invalid address still goes to the connected peer.
    EXPECT_EQ(b.send("two", 3, NetAddress()), 3);
    for (const char* wanted : {"one", "two"}) {
        ASSERT_EQ(a.poll(Socket::kPollRead, 5000), 1u);
        EXPECT_EQ(a.recv(buffer, sizeof buffer, nullptr), 3);
        EXPECT_EQ(std::string(buffer, 3), wanted);
    }

    // An unconnected socket has nowhere to send without an address.
    EXPECT_EQ(a.send("x", 1, NetAddress()), -1);

    // A datagram longer than the buffer is cut without notice.
    EXPECT_EQ(a.send("0123456789", 10, bAddress), 10);
    ASSERT_EQ(b.poll(Socket::kPollRead, 5000), 1u);
    // recv returns only the 4 bytes that fit; the other 6 are dropped with the datagram.
    EXPECT_EQ(b.recv(buffer, 4, &from), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // 8 shows that nothing of the cut datagram remains to be read.
    EXPECT_EQ(b.poll(Socket::kPollRead, 0), 8u);

    EXPECT_TRUE(a.setBroadcast());
    EXPECT_EQ(intOption(a.systemHandle(), SOL_SOCKET, SO_BROADCAST), 1);

    ASSERT_TRUE(b.setNonBlocking(true));
    // from is set to a valid address first, so the check below shows that a failed recv clears it.
    from = aAddress;
    EXPECT_EQ(b.recv(buffer, sizeof buffer, &from), -1);
    EXPECT_EQ(Socket::systemErrorToError(Socket::getLastSystemError()), 4);
    EXPECT_FALSE(from.isValid());
}

// A batch sends each datagram as its own, stops at the first the system
// refuses (reporting the ones before it, errno telling why), and a batch
// receive gives each datagram its own sender, length and cut.
TEST(UdpSocketTest, BatchesKeepDatagramsApartAndReportAPartialSend) {
    UDPSocket a;
    UDPSocket b;
    UDPSocket c;
    ASSERT_TRUE(a.create(loopback()));
    ASSERT_TRUE(b.create(loopback(0, 2)));
    ASSERT_TRUE(c.create(loopback()));
    NetAddress aAddress, bAddress, cAddress;
    ASSERT_TRUE(a.boundAddress(&aAddress));
    ASSERT_TRUE(b.boundAddress(&bAddress));
    ASSERT_TRUE(c.boundAddress(&cAddress));

    // The third is longer than any datagram can be: the first two go, the
    // third and the fourth do not.
    std::vector<char> tooLong(70000, 'x');
    char one[] = "one";
    char two[] = "second";
    char four[] = "four";
    UDPSocket::Datagram out[4];
    out[0].data = one;
    out[0].length = 3;
    out[0].address = bAddress;
    out[1].data = two;
    out[1].length = 6;
    out[1].address = bAddress;
    out[2].data = tooLong.data();
    out[2].length = tooLong.size();
    out[2].address = bAddress;
    out[3].data = four;
    out[3].length = 4;
    out[3].address = bAddress;
    errno = 0;
    // 2 counts the datagrams sent before the refused one; the fourth is not tried.
    EXPECT_EQ(a.sendBatch(out, 4), 2);
    EXPECT_EQ(errno, EMSGSIZE);
    // Not even the first: -1.
    EXPECT_EQ(a.sendBatch(out + 2, 2), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(a.sendBatch(out + 3, 1), 1);
    // A second sender in between, and an empty datagram.
    EXPECT_EQ(c.send("from c", 6, bAddress), 6);
    // An empty datagram is still a datagram and is received with length 0.
    EXPECT_EQ(c.send("", 0, bAddress), 0);
    EXPECT_EQ(a.send("0123456789", 10, bAddress), 10);

    struct Wanted {
        std::string text;
        NetAddress from;
    };
    // The 10-byte datagram goes into an 8-byte buffer, so only its first 8 bytes are kept.
    const std::vector<Wanted> wanted = {{"one", aAddress},    {"second", aAddress}, {"four", aAddress},
                                        {"from c", cAddress}, {"", cAddress},       {"01234567", aAddress}};
    // Eight buffers of 8 bytes each; capacity tells recvBatch how much each may take.
    std::vector<std::vector<char>> buffers(8, std::vector<char>(8));
    UDPSocket::Datagram in[8];
    for (size_t i = 0; i < 8; ++i) {
        in[i].data = buffers[i].data();
        in[i].capacity = buffers[i].size();
    }
    size_t got = 0;
    ASSERT_TRUE(b.setNonBlocking(true));
    // A batch receive may return fewer datagrams than are waiting, so it runs until all six are
    // in, each call filling the slots after the ones already used.
    while (got < wanted.size()) {
        ASSERT_EQ(b.poll(Socket::kPollRead, 5000), 1u) << got;
        const int received = b.recvBatch(in + got, 8 - got);
        ASSERT_GT(received, 0);
        got += size_t(received);
    }
    ASSERT_EQ(got, wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
        // length is the stored length after the cut, not the datagram's length on the wire.
        EXPECT_EQ(std::string(buffers[i].data(), in[i].length), wanted[i].text) << i;
        EXPECT_EQ(in[i].address, wanted[i].from) << i;
    }
    errno = 0;
    // With nothing left on the non-blocking socket, recvBatch returns -1 with the would-block
    // code.
    EXPECT_EQ(b.recvBatch(in, 8), -1);
    EXPECT_EQ(Socket::systemErrorToError(errno), Socket::kErrorWouldBlock);
}

// What a segmented batch handed the system: per message, its datagram
// count and segment size (0 when not segmented).
struct SeenMessage {
    size_t datagrams;
    unsigned segmentSize;
};
// Filled by recordingSendBatch and cleared before each use; it is global because the hook is a
// plain function pointer and cannot capture.
std::vector<SeenMessage> sSeenMessages;

// Calls the real sendmmsg, then for each message it reports as sent records how many buffers it
// had and the value of its UDP_SEGMENT control message, if any.
int recordingSendBatch(int fd, mmsghdr* messages, unsigned count, int flags) {
    const int sent = ::sendmmsg(fd, messages, count, flags);
    for (int i = 0; i < sent; ++i) {
        unsigned segmentSize = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
            // Only the UDP_SEGMENT control message matters; any other control message is skipped.
            if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_SEGMENT) continue;
            uint16_t size = 0;
            // The segment size is a 16-bit value; memcpy reads it without assuming the control
            // data is aligned.
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            segmentSize = size;
        }
        sSeenMessages.push_back({messages[i].msg_hdr.msg_iovlen, segmentSize});
    }
    return sent;
}

// A segmented batch groups consecutive datagrams of one address and one
// length (only a run's last may be shorter; an empty one goes alone), and
// the wire still carries every datagram as sent, in order: a plain
// receiver gets them one by one; a receiver with receive offload gets a
// run in one receive with its segment size.
TEST(UdpSocketTest, SegmentedBatchesCarryTheSameDatagrams) {
    UDPSocket a;
    UDPSocket plain;
    UDPSocket coalescing;
    ASSERT_TRUE(a.create(loopback()));
    ASSERT_TRUE(plain.create(loopback()));
    ASSERT_TRUE(coalescing.create(loopback()));
    ASSERT_TRUE(plain.setNonBlocking(true));
    ASSERT_TRUE(coalescing.setNonBlocking(true));
    // The test needs receive offload on the receiving socket; if the system cannot turn it on, the
    // test is skipped.
    if (!coalescing.setReceiveOffload(true)) GTEST_SKIP() << "no UDP receive offload on this system";
    NetAddress aAddress, plainAddress, coalescingAddress;
    ASSERT_TRUE(a.boundAddress(&aAddress));
    ASSERT_TRUE(plain.boundAddress(&plainAddress));
    ASSERT_TRUE(coalescing.boundAddress(&coalescingAddress));

    struct Out {
        size_t length;
        bool toCoalescing;
    };
    // Runs: 3 x 1200 and a shorter 700 | 1200 alone (a run ends at its
    // shorter datagram) | empty | 2 x 1200 to the other address | 1300
    // (longer: a new run) and 1300.
    const std::vector<Out> outs = {{1200, false}, {1200, false}, {1200, false}, {700, false}, {1200, false},
                                   {0, false},    {1200, true},  {1200, true},  {1300, true}, {1300, true}};
    std::vector<std::vector<char>> payloads;
    std::vector<UDPSocket::Datagram> batch(outs.size());
    for (size_t i = 0; i < outs.size(); ++i) {
        payloads.emplace_back(outs[i].length);
        // Each payload starts at its own offset in the pattern (i * 31), so a datagram delivered
        // in the wrong place fails the comparison.
        for (size_t k = 0; k < outs[i].length; ++k) payloads[i][k] = char(i * 31 + k);
        batch[i].data = payloads[i].data();
        batch[i].length = outs[i].length;
        batch[i].address = outs[i].toCoalescing ? coalescingAddress : plainAddress;
    }

    sSeenMessages.clear();
    // The recording hook is installed only for this one call and set back right after it, before
    // any ASSERT could leave the test with the hook still in place.
    const kz::SendBatchCall saved = kz::setSendBatchCallForTesting(recordingSendBatch);
    bool offload = true;
    // offload is passed in as true and comes back false when the system does not support
    // segmentation; the test is then skipped.
    const int sent = a.sendBatch(batch.data(), batch.size(), &offload);
    kz::setSendBatchCallForTesting(saved);
    if (!offload) GTEST_SKIP() << "no UDP segmentation offload on this system";
    ASSERT_EQ(sent, int(outs.size()));
    // Expected messages: three 1200-byte datagrams plus the shorter 700 as one run; the next 1200
    // alone, unsegmented (segment size 0); the empty datagram alone; two 1200s to the other
    // address; then two 1300s, a new run because they are longer.
    const std::vector<std::pair<size_t, unsigned>> wantedMessages = {{4, 1200}, {1, 0}, {1, 0}, {2, 1200}, {2, 1300}};
    ASSERT_EQ(sSeenMessages.size(), wantedMessages.size());
    for (size_t i = 0; i < wantedMessages.size(); ++i) {
        EXPECT_EQ(sSeenMessages[i].datagrams, wantedMessages[i].first) << i;
        EXPECT_EQ(sSeenMessages[i].segmentSize, wantedMessages[i].second) << i;
    }

    // The plain receiver: each datagram of its own, as sent.
    std::vector<char> buffer(70000);
    // The first six datagrams went to the plain receiver; each comes out as its own receive with
    // its original length and bytes.
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_EQ(plain.poll(Socket::kPollRead, 5000), 1u) << i;
        NetAddress from;
        const ssize_t got = plain.recv(buffer.data(), buffer.size(), &from);
        ASSERT_EQ(got, ssize_t(outs[i].length)) << i;
        // The empty datagram has no bytes to compare.
        if (outs[i].length > 0) {
            EXPECT_EQ(0, std::memcmp(buffer.data(), payloads[i].data(), outs[i].length)) << i;
        }
        EXPECT_EQ(from, aAddress);
    }
    // After the six, nothing remains: the non-blocking receive returns -1.
    EXPECT_EQ(plain.recv(buffer.data(), buffer.size(), nullptr), -1);

    // The coalescing receiver: each run in one receive.
    std::vector<std::vector<char>> slots(4, std::vector<char>(UDPSocket::kMaxCoalesced));
    UDPSocket::Datagram in[4];
    for (size_t i = 0; i < 4; ++i) {
        in[i].data = slots[i].data();
        in[i].capacity = slots[i].size();
    }
    std::vector<UDPSocket::Datagram> got;
    // The two runs may arrive over more than one batch receive, so the loop collects until it has
    // both.
    while (got.size() < 2) {
        ASSERT_EQ(coalescing.poll(Socket::kPollRead, 5000), 1u);
        const size_t base = got.size();
        const int received = coalescing.recvBatch(in + base, 4 - base);
        ASSERT_GT(received, 0);
        for (int i = 0; i < received; ++i) got.push_back(in[base + size_t(i)]);
    }
    ASSERT_EQ(got.size(), 2u);
    // 2400 = 2 × 1200 and 2600 = 2 × 1300, with the segment size telling where each datagram ends
    // inside the coalesced buffer.
    EXPECT_EQ(got[0].length, 2400u);
    EXPECT_EQ(got[0].segmentSize, 1200u);
    EXPECT_EQ(got[1].length, 2600u);
    EXPECT_EQ(got[1].segmentSize, 1300u);
    EXPECT_EQ(0, std::memcmp(slots[0].data(), payloads[6].data(), 1200));
    EXPECT_EQ(0, std::memcmp(slots[0].data() + 1200, payloads[7].data(), 1200));
    EXPECT_EQ(0, std::memcmp(slots[1].data(), payloads[8].data(), 1300));
    EXPECT_EQ(0, std::memcmp(slots[1].data() + 1300, payloads[9].data(), 1300));
    EXPECT_EQ(got[0].address, aAddress);
}

// --- Buffer sizes --------------------------------------------------------

TEST(SocketBufferTest, SizesAreSetAndReadBack) {
    UDPSocket socket;
    ASSERT_TRUE(socket.create(loopback()));
    Socket::BufferSizes before;
    ASSERT_TRUE(socket.bufferSizes(&before));
    // A size of 0 means "leave this buffer alone", so both read back as before.
    EXPECT_TRUE(socket.setBufferSizes(0, 0));
    Socket::BufferSizes after;
    ASSERT_TRUE(socket.bufferSizes(&after));
    EXPECT_EQ(after.recvSize, before.recvSize);
    EXPECT_EQ(after.sendSize, before.sendSize);

    // Linux reports twice the size that was set.
    ASSERT_TRUE(socket.setBufferSizes(40960, 0));
    ASSERT_TRUE(socket.bufferSizes(&after));
    // 40960 set reads back as 81920. The send size, given as 0, is unchanged.
    EXPECT_EQ(after.recvSize, 2u * 40960u);
    EXPECT_EQ(after.sendSize, before.sendSize);
    ASSERT_TRUE(socket.setBufferSizes(0, 36864));
    ASSERT_TRUE(socket.bufferSizes(&after));
    EXPECT_EQ(after.recvSize, 2u * 40960u);
    EXPECT_EQ(after.sendSize, 2u * 36864u);

    // A null output pointer is accepted and the call still reports success.
    EXPECT_TRUE(socket.bufferSizes(nullptr));
    UDPSocket empty;
    EXPECT_FALSE(empty.bufferSizes(&after));
}

// Stands in for the system call: refuses sizes above a limit per buffer and
// records what it accepted, as a system that refuses instead of capping.
struct FakeBufferOption {
    // The state is static so the captureless call() can reach it through the plain function
    // pointer the hook needs. Each new FakeBufferOption resets it.
    static inline int recvLimit = 0;
    static inline int sendLimit = 0;
    static inline int recvAccepted = -1;
    static inline int sendAccepted = -1;
    static inline int recvCalls = 0;
    static inline int sendCalls = 0;

    static int call(int, int level, int name, const void* value, socklen_t length) {
        // Anything other than an int option at SOL_SOCKET level is refused with EINVAL.
        if (level != SOL_SOCKET || length != sizeof(int)) {
            errno = EINVAL;
            return -1;
        }
        const int size = *static_cast<const int*>(value);
        const bool receive = name == SO_RCVBUF;
        (receive ? recvCalls : sendCalls)++;
        // Sizes above the limit for that buffer are refused with ENOBUFS, and each call is
        // counted, refused or not.
        if (size > (receive ? recvLimit : sendLimit)) {
            errno = ENOBUFS;
            return -1;
        }
        (receive ? recvAccepted : sendAccepted) = size;
        return 0;
    }

    FakeBufferOption(int recv, int send) {
        recvLimit = recv;
        sendLimit = send;
        recvAccepted = sendAccepted = -1;
        recvCalls = sendCalls = 0;
        // Every buffer-size setting now goes through call() until the destructor sets the hook
        // back to nullptr.
        kz::setBufferOptionCallForTesting(&FakeBufferOption::call);
    }
    ~FakeBufferOption() { kz::setBufferOptionCallForTesting(nullptr); }
};

TEST(SocketBufferTest, RefusedSizeFallsBackToTheLargestAccepted) {
    UDPSocket socket;
    ASSERT_TRUE(socket.create(loopback()));
    Socket::BufferSizes current;
    ASSERT_TRUE(socket.bufferSizes(&current));
    // The search starts from half the reported size, the size last set.
    const int recvFloor = static_cast<int>(current.recvSize / 2);
    const int sendFloor = static_cast<int>(current.sendSize / 2);

    struct Case {
        const char* name;
        unsigned wanted;
        int limitAboveFloor;
    };
    // Each limit is the floor plus a gap. The largest accepted size must lie within 2048 below the
    // limit, whether the gap is wide, the wish is 0xffffffff, or the gap is 1 or 0.
    const Case cases[] = {
        {"wide gap", 64u << 20, 300001},
        {"largest wish", 0xffffffffu, 5000},
        {"just above the floor", 8u << 20, 1},
        {"at the floor", 8u << 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBufferOption fake(recvFloor + c.limitAboveFloor, sendFloor + c.limitAboveFloor);
        EXPECT_TRUE(socket.setBufferSizes(c.wanted, c.wanted));
        EXPECT_LE(fake.recvAccepted, fake.recvLimit);
        EXPECT_GT(fake.recvAccepted, fake.recvLimit - 2048);
        EXPECT_LE(fake.sendAccepted, fake.sendLimit);
        EXPECT_GT(fake.sendAccepted, fake.sendLimit - 2048);
        // The first try, at most 32 rounds, the final setting.
        EXPECT_LE(fake.recvCalls, 34);
        EXPECT_LE(fake.sendCalls, 34);
    }

    {
        SCOPED_TRACE("accepted at once");
        FakeBufferOption fake(1 << 20, 1 << 20);
        // A size within the limit is set with one call; the send size 0 makes no call at all.
        EXPECT_TRUE(socket.setBufferSizes(100000, 0));
        EXPECT_EQ(fake.recvAccepted, 100000);
        EXPECT_EQ(fake.recvCalls, 1);
        EXPECT_EQ(fake.sendCalls, 0);
    }
    {
        SCOPED_TRACE("receive refused below the floor, send still set");
        // With the receive limit one below the floor, no receive size is accepted and the call
        // fails, but the send size is still set on its own.
        FakeBufferOption fake(recvFloor - 1, 1 << 20);
        EXPECT_FALSE(socket.setBufferSizes(4u << 20, 65536));
        EXPECT_EQ(fake.recvAccepted, -1);
        EXPECT_EQ(fake.sendAccepted, 65536);
    }
}

} // namespace
