/*
 * Wraps IPv4 sockets on POSIX calls. Socket owns one descriptor, keeps it close-on-exec and tracks
 * its non-blocking mode. TCPSocket adds connecting (optionally cancellable through an Event),
 * listening, accepting and whole-buffer send and receive loops. UDPSocket adds single and batched
 * datagram I/O, with segmented sends (UDP_SEGMENT) and coalesced receives (UDP_GRO). Failures are
 * left in errno; systemErrorToError and setLastError translate between errno and Socket::Error,
 * and the poll helpers map poll results onto Socket's poll codes. Two atomic hooks let tests
 * replace the buffer-size setsockopt and the sendmmsg call.
 */
#include "arch/Socket.h"

#include "arch/Debug.h"
#include "arch/Event.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace kz {

namespace {

// How far the buffer-size search may stop short of the largest accepted
// size, and how many tries it may spend getting there.
constexpr uint64_t kBufferSearchSlack = 2048;
// Bounds the search in setOneBufferSize so that a system accepting ever larger sizes cannot keep
// it probing.
constexpr int kBufferSearchRounds = 32;
// Every probe is rounded up to a multiple of this: a midpoint of 3000 is tried as 3072.
constexpr uint64_t kBufferSearchGranule = 1024;

// Passed to listen as the queue of pending connections; the system may cap it lower.
constexpr int kListenBacklog = 4096;
// Unanswered keep-alive probes allowed before the connection is dropped.
constexpr int kKeepAliveProbes = 10;

// Null means the real call is used; the ForTesting setters below swap these.
std::atomic<SocketOptionCall> sBufferOptionCall{nullptr};
std::atomic<SendBatchCall> sSendBatchCall{nullptr};

// Limits of one segmented send: the system's count of segments (older
// kernels take 64) and the largest IPv4 UDP payload.
constexpr size_t kMaxSegments = 64;
// 65535 minus the 20-byte IPv4 header and the 8-byte UDP header, giving 65507.
constexpr size_t kMaxSegmentedBytes = 65535 - 20 - 8;

// MSG_DONTWAIT makes a full send buffer end the batch with EAGAIN instead of blocking, even on a
// blocking socket.
int callSendBatch(int fd, mmsghdr* messages, unsigned count) {
    const SendBatchCall call = sSendBatchCall.load(std::memory_order_acquire);
    return call != nullptr ? call(fd, messages, count, MSG_DONTWAIT)
                           : ::sendmmsg(fd, messages, count, MSG_DONTWAIT);
}

// The messages in order, repeating while interrupted or taken in part: how
// many were taken; *refused set, with errno telling why, when the next one
// was refused.
size_t sendMessages(int fd, mmsghdr* messages, size_t count, bool* refused) {
    *refused = false;
    // The system stops at the first message it refuses and reports the
    // ones before it; the refusal's errno comes from asking again.
    size_t done = 0;
    // Each retry resumes at the first message not yet taken. Example: of 5 messages, a first call
    // takes 3 and a second fails with EAGAIN, so 3 is returned with *refused set.
    while (done < count) {
        const int sent = callSendBatch(fd, messages + done, static_cast<unsigned>(count - done));
        if (sent < 0) {
            if (errno == EINTR) continue;
            *refused = true;
            break;
        }
        // A call that takes nothing and reports no error would otherwise repeat forever.
        if (sent == 0) break;
        done += static_cast<size_t>(sent);
    }
    return done;
}

// A segmented send refused because of the segmentation itself rather than
// the datagrams: the system or the device cannot do it here.
bool refusesSegmentation(int systemError) {
    return systemError == EINVAL || systemError == EIO || systemError == ENOPROTOOPT ||
           systemError == EOPNOTSUPP;
}

// Two missing addresses count as the same destination: both datagrams go to the connected peer.
bool sameDestination(const NetAddress& a, const NetAddress& b) {
    return a.isValid() ? b.isValid() && a == b : !b.isValid();
}

// Uses the test hook when one is set, else setsockopt.
int setBufferOption(int fd, int name, int value) {
    SocketOptionCall call = sBufferOptionCall.load(std::memory_order_acquire);
    if (!call) call = &::setsockopt;
    return call(fd, SOL_SOCKET, name, &value, sizeof value);
}

// setsockopt takes an int; larger wishes are capped by the system anyway.
int clampToInt(uint64_t value) {
    // Example: 3,000,000,000 is passed as INT_MAX.
    return value > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

bool setIntOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Only normal-data readiness is requested; poll reports error and hang-up bits whether asked or
// not.
short interestEvents(unsigned events) {
    short result = 0;
    if (events & Socket::kPollRead) result |= POLLRDNORM;
    if (events & Socket::kPollWrite) result |= POLLWRNORM;
    return result;
}

// Only EINTR is reported as an interruption; any other poll failure is reported as a timeout, with
// errno left as poll set it.
unsigned failedPollResult() {
    return Socket::systemErrorToError(errno) == Socket::kErrorInterrupted ? Socket::kPollInterrupted
                                                                          : Socket::kPollTimeout;
}

// One buffer: the wanted size, or when the system refuses it the largest
// size it accepts, searched between half the current size (the system
// reports twice what was set) and the wanted size.
bool setOneBufferSize(int fd, int name, unsigned wanted) {
    // The fast path: the wanted size as asked, capped to INT_MAX.
    if (setBufferOption(fd, name, clampToInt(wanted)) == 0) return true;

    int current = 0;
    socklen_t length = sizeof current;
    // The current size is the search's lower end; a negative reading cannot be used and fails.
    if (::getsockopt(fd, SOL_SOCKET, name, &current, &length) != 0 || current < 0) return false;

    // Example: a reported 425984 gives lower 212992 and a wish of 8388608 gives upper 8388608;
    // each accepted probe raises lower, each refused one lowers upper, until the gap is at most
    // 2048 bytes or 32 rounds are spent.
    uint64_t lower = static_cast<uint64_t>(current) / 2;
    uint64_t upper = wanted;
    for (int round = 0; round < kBufferSearchRounds && upper > lower + kBufferSearchSlack; ++round) {
        uint64_t middle = lower + (upper - lower) / 2;
        middle = (middle + kBufferSearchGranule - 1) / kBufferSearchGranule * kBufferSearchGranule;
        if (setBufferOption(fd, name, clampToInt(middle)) == 0)
            lower = middle;
        else
            upper = middle;
    }
    // Ends on the last accepted size, or on half the reported size when no probe was accepted.
    return setBufferOption(fd, name, clampToInt(lower)) == 0;
}

} // namespace

// Returns the previous hook so that a test can put it back.
SendBatchCall setSendBatchCallForTesting(SendBatchCall call) {
    return sSendBatchCall.exchange(call, std::memory_order_acq_rel);
}

// Returns the previous hook so that a test can put it back.
SocketOptionCall setBufferOptionCallForTesting(SocketOptionCall call) {
    return sBufferOptionCall.exchange(call, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Errors

int Socket::getLastSystemError() {
    return errno;
}

// EINVAL, EFAULT and ENOTSOCK all become kErrorInvalid, and any code not listed becomes
// kErrorOther, so the mapping cannot always be reversed.
Socket::Error Socket::systemErrorToError(int systemError) {
    switch (systemError) {
    case EINTR: return kErrorInterrupted;
    case EBADF: return kErrorBadDescriptor;
    case EACCES: return kErrorAccessDenied;
    case EAGAIN: return kErrorWouldBlock;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return kErrorWouldBlock;
#endif
    case EINPROGRESS: return kErrorInProgress;
    case EALREADY: return kErrorAlready;
    case EADDRINUSE: return kErrorAddressInUse;
    case EADDRNOTAVAIL: return kErrorAddressNotAvailable;
    case ENETDOWN: return kErrorNetworkDown;
    case ENETUNREACH: return kErrorNetworkUnreachable;
    case ENETRESET: return kErrorNetworkReset;
    case ECONNABORTED: return kErrorConnectionAborted;
    case ECONNRESET: return kErrorConnectionReset;
    case ENOBUFS: return kErrorNoBuffers;
    case EISCONN: return kErrorIsConnected;
    case ENOTCONN: return kErrorNotConnected;
    case ETIMEDOUT: return kErrorTimedOut;
    case ECONNREFUSED: return kErrorConnectionRefused;
    case EHOSTDOWN: return kErrorHostDown;
    case EHOSTUNREACH: return kErrorHostUnreachable;
    case EINVAL:
    case EFAULT:
    case ENOTSOCK: return kErrorInvalid;
    default: return kErrorOther;
    }
}

// The table is indexed by the Error value, so its order has to follow the enum's; the last two
// entries both give EINVAL.
void Socket::setLastError(Error error) {
    static const int kSystemErrors[] = {
        0,           EINTR,      EBADF,       EACCES,     EAGAIN,       EINPROGRESS,
        EALREADY,    EADDRINUSE, EADDRNOTAVAIL, ENETDOWN, ENETUNREACH,  ENETRESET,
        ECONNABORTED, ECONNRESET, ENOBUFS,    EISCONN,    ENOTCONN,     ETIMEDOUT,
        ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH, EINVAL,    EINVAL,
    };
    const int index = static_cast<int>(error);
    // Values of zero or below and values above kErrorOther leave errno unchanged.
    if (index <= 0 || index > kErrorOther) return;
    errno = kSystemErrors[index];
}

std::string Socket::systemErrorMsg(int systemError) {
    return q7::platformErrorString(systemError);
}

// ---------------------------------------------------------------------------
// Socket

Socket::~Socket() {
    close();
}

// The moved-from socket keeps -1, so its destructor and close do nothing.
Socket::Socket(Socket&& other) noexcept : mFd(other.mFd), mNonBlocking(other.mNonBlocking) {
    other.mFd = -1;
    other.mNonBlocking = false;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check close() would shut the descriptor that is about to be kept.
    if (this == &other) return *this;
    close();
    mFd = other.mFd;
    mNonBlocking = other.mNonBlocking;
    other.mFd = -1;
    other.mNonBlocking = false;
    return *this;
}

void Socket::setSocket(int fd) {
    // Adopted descriptors (inherited listeners) may lack the flag; our own
    // are created with it already.
    const int flags = ::fcntl(fd, F_GETFD);
    // A failed F_GETFD leaves the flags as found and still adopts the descriptor.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    mFd = fd;
    mNonBlocking = false;
}

bool Socket::setNonBlocking(bool nonBlocking) {
    if (mFd == -1) {
        setLastError(kErrorInvalid);
        return false;
    }
    // Skips the system calls when the tracked mode already matches; this relies on mNonBlocking
    // following every mode change made through this class.
    if (nonBlocking == mNonBlocking) return true;
    const int flags = ::fcntl(mFd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(mFd, F_SETFL, wanted) < 0) return false;
    mNonBlocking = nonBlocking;
    return true;
}

// A size of zero leaves that buffer as the system has it; the result is false if either one fails.
bool Socket::setBufferSizes(unsigned recvSize, unsigned sendSize) const {
    bool ok = true;
    // A failed receive buffer does not stop the send buffer from being set.
    if (recvSize != 0 && !setOneBufferSize(mFd, SO_RCVBUF, recvSize)) ok = false;
    if (sendSize != 0 && !setOneBufferSize(mFd, SO_SNDBUF, sendSize)) ok = false;
    return ok;
}

// A null sizes returns true without asking the system. Values are stored as the system reports
// them, which setOneBufferSize treats as twice the size set.
bool Socket::bufferSizes(BufferSizes* sizes) const {
    if (!sizes) return true;
    int recvSize = 0;
    int sendSize = 0;
    socklen_t length = sizeof recvSize;
    if (::getsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &recvSize, &length) != 0) return false;
    length = sizeof sendSize;
    if (::getsockopt(mFd, SOL_SOCKET, SO_SNDBUF, &sendSize, &length) != 0) return false;
    sizes->recvSize = static_cast<uint32_t>(recvSize);
    sizes->sendSize = static_cast<uint32_t>(sendSize);
    return true;
}

// The buffer is a sockaddr_in, so only IPv4 names fit; a null address only tests the call.
bool Socket::boundAddress(NetAddress* address) const {
    sockaddr_in buffer{};
    socklen_t length = sizeof buffer;
    if (::getsockname(mFd, reinterpret_cast<sockaddr*>(&buffer), &length) != 0) return false;
    if (address) *address = NetAddress(buffer, length);
    return true;
}

bool Socket::peerAddress(NetAddress* address) const {
    sockaddr_in buffer{};
    socklen_t length = sizeof buffer;
    if (::getpeername(mFd, reinterpret_cast<sockaddr*>(&buffer), &length) != 0) return false;
    if (address) *address = NetAddress(buffer, length);
    return true;
}

// The result of close is not checked; the descriptor is forgotten either way.
void Socket::close() {
    if (mFd != -1) {
        ::close(mFd);
        mFd = -1;
    }
    mNonBlocking = false;
}

// Any negative timeout waits without limit.
unsigned Socket::poll(unsigned events, int timeoutMs) const {
    pollfd entry{};
    entry.fd = mFd;
    entry.events = interestEvents(events);
    const int rc = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc == 0) return kPollTimeout;
    if (rc > 0) return fromPollRevents(entry.revents);
    return failedPollResult();
}

unsigned Socket::poll(unsigned events, const Event& event, int timeoutMs) const {
    if (!event.isValid()) return poll(events, timeoutMs);
    pollfd entries[2] = {};
    entries[0].fd = mFd;
    entries[0].events = interestEvents(events);
    entries[1].fd = event.readHandle();
    entries[1].events = POLLRDNORM;
    const int rc = ::poll(entries, 2, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc == 0) return kPollTimeout;
    if (rc > 0) {
        // The event wins: a cancelled waiter must not go on working just
        // because its socket happened to be ready too.
        if (entries[1].revents != 0) return kPollEvent;
        return fromPollRevents(entries[0].revents);
    }
    return failedPollResult();
}

// Read and write bits take priority: POLLRDNORM together with POLLHUP reads as readable. Only
// error, hang-up or invalid bits without either become kPollError.
unsigned fromPollRevents(short revents) {
    if (revents == 0) return Socket::kPollTimeout;
    const bool readable = (revents & POLLRDNORM) != 0;
    const bool writable = (revents & POLLWRNORM) != 0;
    if (readable && writable) return Socket::kPollReadWrite;
    if (readable) return Socket::kPollReadable;
    if (writable) return Socket::kPollWritable;
    return Socket::kPollError;
}

// Both sockets share one poll; each side is mapped on its own, so a side that had nothing happen
// reports kPollTimeout, and a failed poll gives both sides the same code.
std::pair<unsigned, unsigned> pollSockets(const Socket& a, unsigned eventsA, const Socket& b,
                                          unsigned eventsB, int timeoutMs) {
    pollfd entries[2] = {};
    entries[0].fd = a.systemHandle();
    entries[0].events = interestEvents(eventsA);
    entries[1].fd = b.systemHandle();
    entries[1].events = interestEvents(eventsB);
    const int rc = ::poll(entries, 2, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc == 0) return {Socket::kPollTimeout, Socket::kPollTimeout};
    if (rc > 0) return {fromPollRevents(entries[0].revents), fromPollRevents(entries[1].revents)};
    const unsigned failed = failedPollResult();
    return {failed, failed};
}

// ---------------------------------------------------------------------------
// TCPSocket

bool TCPSocket::create() {
    // A socket already holding a descriptor is refused instead of leaking it.
    if (isValid()) {
        setLastError(kErrorInvalid);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    setTcpSocket(fd);
    return true;
}

// Adopts an existing descriptor, such as an inherited listener. Only the socket file type is
// checked, and on failure the descriptor stays with the caller.
bool TCPSocket::create(int fd) {
    if (isValid()) {
        setLastError(kErrorInvalid);
        return false;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) return false;
    if (!S_ISSOCK(status.st_mode)) {
        errno = ENOTSOCK;
        return false;
    }
    setTcpSocket(fd);
    return true;
}

// A failure to set TCP_NODELAY is ignored; the socket is still adopted.
void TCPSocket::setTcpSocket(int fd) {
    // Latency over packet count: API replies and relay frames are small.
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setSocket(fd);
}

// Enabling sets the probe count, idle time and interval before turning keep-alive on, stopping at
// the first failure. Disabling only clears SO_KEEPALIVE and leaves the timings set.
bool TCPSocket::setKeepAlive(bool enable, unsigned idleSeconds, unsigned intervalSeconds) const {
    if (!enable) return setIntOption(mFd, SOL_SOCKET, SO_KEEPALIVE, 0);
    return setIntOption(mFd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes) &&
           setIntOption(mFd, IPPROTO_TCP, TCP_KEEPIDLE, clampToInt(idleSeconds)) &&
           setIntOption(mFd, IPPROTO_TCP, TCP_KEEPINTVL, clampToInt(intervalSeconds)) &&
           setIntOption(mFd, SOL_SOCKET, SO_KEEPALIVE, 1);
}

bool TCPSocket::hasKeepAlive() const {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(mFd, SOL_SOCKET, SO_KEEPALIVE, &value, &length) != 0) return false;
    return value != 0;
}

// Example: 2500 ms becomes 2 s and 500000 µs; 0 means receives wait without limit.
bool TCPSocket::setRecvTimeout(unsigned ms) const {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(ms / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

bool TCPSocket::recvTimeout(unsigned* ms) const {
    timeval timeout{};
    socklen_t length = sizeof timeout;
    if (::getsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) != 0) return false;
    // Sub-millisecond parts are dropped.
    if (ms) *ms = static_cast<unsigned>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
    return true;
}

// Follows the socket's mode: in non-blocking mode this returns false with errno EINPROGRESS while
// the connection is still being made.
bool TCPSocket::connect(const NetAddress& address) const {
    if (!address.isValid()) {
        setLastError(kErrorInvalid);
        return false;
    }
    return ::connect(mFd, reinterpret_cast<const sockaddr*>(&address.sockAddr()), address.sockAddrLen()) == 0;
}

// Connects without blocking and waits until the attempt ends or the event is signalled, then
// restores the mode it found; failWith keeps the failing error in errno after the mode is
// restored.
bool TCPSocket::connect(const NetAddress& address, const Event& event) {
    if (!address.isValid()) {
        setLastError(kErrorInvalid);
        return false;
    }
    const bool wasNonBlocking = mNonBlocking;
    if (!setNonBlocking(true)) return false;

    // Restores the mode found while keeping the reason for a failure.
    auto failWith = [this, wasNonBlocking](int systemError) {
        setNonBlocking(wasNonBlocking);
        errno = systemError;
        return false;
    };

    // An immediate success happens, for example, on loopback.
    if (::connect(mFd, reinterpret_cast<const sockaddr*>(&address.sockAddr()), address.sockAddrLen()) == 0)
        return setNonBlocking(wasNonBlocking);
    if (systemErrorToError(errno) != kErrorInProgress) return failWith(errno);

    // Waits with no timeout; only the event or the end of the attempt stops it, and an interrupted
    // wait is retried.
    for (;;) {
        const unsigned result = poll(kPollWrite, event, -1);
        if (result == kPollInterrupted) continue;
        // A refused connection may raise only error bits, so kPollError also goes on to read
        // SO_ERROR rather than failing blind.
        if (result == kPollWritable || result == kPollReadWrite || result == kPollError) {
            // Writable only says the attempt ended; the pending socket error
            // says whether it succeeded.
            int pending = 0;
            socklen_t length = sizeof pending;
            if (::getsockopt(mFd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
            if (pending == 0 && result != kPollError) return setNonBlocking(wasNonBlocking);
            return failWith(pending != 0 ? pending : errno);
        }
        // Cancelled through the event, or the wait itself failed.
        return failWith(errno);
    }
}

bool TCPSocket::listen(const NetAddress& address) const {
    if (!address.isValid()) {
        setLastError(kErrorInvalid);
        return false;
    }
    // Lets a listener rebind a port whose old connections are still lingering; a failure to set it
    // is ignored.
    setIntOption(mFd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(mFd, reinterpret_cast<const sockaddr*>(&address.sockAddr()), address.sockAddrLen()) != 0)
        return false;
    return ::listen(mFd, kListenBacklog) == 0;
}

// On failure the returned socket holds no descriptor and errno tells why. The address length is
// reset before every retry because accept4 overwrites it.
TCPSocket TCPSocket::accept(NetAddress* peer) const {
    TCPSocket result;
    sockaddr_in buffer{};
    socklen_t length;
    int fd;
    do {
        length = sizeof buffer;
        fd = ::accept4(mFd, reinterpret_cast<sockaddr*>(&buffer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return result;
    result.setTcpSocket(fd);
    if (peer) *peer = NetAddress(buffer, length);
    return result;
}

bool TCPSocket::shutdown(ShutdownMode mode) const {
    return ::shutdown(mFd, static_cast<int>(mode)) == 0;
}

// MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE.
ssize_t TCPSocket::send(const void* data, size_t length) const {
    return ::send(mFd, data, length, MSG_NOSIGNAL);
}

// Neither recv nor send retries on EINTR; recvAll and sendAll do.
ssize_t TCPSocket::recv(void* buffer, size_t length) const {
    return ::recv(mFd, buffer, length, 0);
}

ssize_t TCPSocket::peek(void* buffer, size_t length) const {
    return ::recv(mFd, buffer, length, MSG_PEEK);
}

// Loops over partial writes. On a non-blocking socket EAGAIN ends it with false, and how many
// bytes already went is not reported.
bool TCPSocket::sendAll(const void* data, size_t length) const {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t sent = send(next, length);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        next += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool TCPSocket::recvAll(void* buffer, size_t length) const {
    char* next = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t received = recv(next, length);
        if (received < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The peer closed the connection before length bytes arrived.
        if (received == 0) return false;
        next += received;
        length -= static_cast<size_t>(received);
    }
    return true;
}

// ---------------------------------------------------------------------------
// UDPSocket

bool UDPSocket::create(const NetAddress& bindAddress) {
    // Refuses both a socket already open and a missing bind address.
    if (isValid() || !bindAddress.isValid()) {
        setLastError(kErrorInvalid);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Several receivers of one user may share a port. A socket that lets the
    // kernel pick its port shares only from after the bind: with the option
    // set before it, the pick may land on a port that another of this
    // user's sockets shares, and the two would split each other's datagrams.
    const bool picked = bindAddress.port() == 0;
    if (!picked) setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    setSocket(fd);
    // close() may change errno, so the bind's error is saved around it.
    if (::bind(mFd, reinterpret_cast<const sockaddr*>(&bindAddress.sockAddr()), bindAddress.sockAddrLen()) != 0) {
        const int error = errno;
        close();
        errno = error;
        return false;
    }
    // Set only after the port has been picked, for the reason given above.
    if (picked) setIntOption(mFd, SOL_SOCKET, SO_REUSEPORT, 1);
    return true;
}

// Connecting a UDP socket fixes where sends without an address go and makes the system drop
// datagrams from any other peer.
bool UDPSocket::restrictDestination(const NetAddress& address) const {
    if (!address.isValid()) {
        setLastError(kErrorInvalid);
        return false;
    }
    return ::connect(mFd, reinterpret_cast<const sockaddr*>(&address.sockAddr()), address.sockAddrLen()) == 0;
}

bool UDPSocket::setBroadcast() const {
    return setIntOption(mFd, SOL_SOCKET, SO_BROADCAST, 1);
}

ssize_t UDPSocket::send(const void* data, size_t length) const {
    ssize_t sent;
    do {
        sent = ::send(mFd, data, length, 0);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

// An invalid address falls back to the socket's connected destination.
ssize_t UDPSocket::send(const void* data, size_t length, const NetAddress& to) const {
    if (!to.isValid()) return send(data, length);
    ssize_t sent;
    do {
        sent = ::sendto(mFd, data, length, 0, reinterpret_cast<const sockaddr*>(&to.sockAddr()), to.sockAddrLen());
    } while (sent < 0 && errno == EINTR);
    return sent;
}

ssize_t UDPSocket::recv(void* buffer, size_t length, NetAddress* from) const {
    sockaddr_in address{};
    socklen_t addressLength;
    ssize_t received;
    do {
        addressLength = sizeof address;
        received = ::recvfrom(mFd, buffer, length, 0, reinterpret_cast<sockaddr*>(&address), &addressLength);
    } while (received < 0 && errno == EINTR);
    // On failure *from is set to an empty address, never to stale data.
    if (from) *from = received >= 0 ? NetAddress(address, addressLength) : NetAddress();
    return received;
}

// Reads up to kMaxBatch datagrams without blocking; if nothing is queued, recvmmsg returns -1 with
// EAGAIN and no entry is touched.
int UDPSocket::recvBatch(Datagram* datagrams, size_t count) const {
    if (count > kMaxBatch) count = kMaxBatch;
    if (count == 0) return 0;
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    sockaddr_in addresses[kMaxBatch];
    // Room for the segment size of a coalesced receive.
    union Control {
        // Room for one int, the segment size that UDP_GRO attaches to a coalesced datagram.
        char bytes[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    };
    Control controls[kMaxBatch];
    for (size_t i = 0; i < count; ++i) {
        vectors[i].iov_base = datagrams[i].data;
        vectors[i].iov_len = datagrams[i].capacity;
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_name = &addresses[i];
        messages[i].msg_hdr.msg_namelen = sizeof addresses[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i].bytes;
        messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        messages[i].msg_len = 0;
    }
    int received;
    do {
        received = ::recvmmsg(mFd, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (received < 0 && errno == EINTR);
    // A result of -1 skips the loop, leaving every entry as it was.
    for (int i = 0; i < received; ++i) {
        // The system reports the whole length of a cut datagram only with
        // MSG_TRUNC; without it msg_len is what was stored, as recv reports.
        datagrams[i].length = messages[i].msg_len;
        datagrams[i].address = NetAddress(addresses[i], messages[i].msg_hdr.msg_namelen);
        datagrams[i].segmentSize = 0;
        for (cmsghdr* control = CMSG_FIRSTHDR(&messages[i].msg_hdr); control != nullptr;
             control = CMSG_NXTHDR(&messages[i].msg_hdr, control)) {
            // A coalesced datagram holds several sent ones of segmentSize bytes each, with only
            // the last shorter: length 4000 with segmentSize 1400 means 1400, 1400 and 1200.
            if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
            int segmentSize = 0;
            std::memcpy(&segmentSize, CMSG_DATA(control), sizeof segmentSize);
            if (segmentSize > 0) datagrams[i].segmentSize = static_cast<size_t>(segmentSize);
        }
    }
    return received;
}

// One message per datagram; an entry without a valid address goes to the connected destination.
// Returns how many were taken, and -1 only when the first was refused; a later refusal shows only
// as a shorter count.
int UDPSocket::sendBatch(const Datagram* datagrams, size_t count) const {
    if (count > kMaxBatch) count = kMaxBatch;
    if (count == 0) return 0;
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    for (size_t i = 0; i < count; ++i) {
        vectors[i].iov_base = datagrams[i].data;
        vectors[i].iov_len = datagrams[i].length;
        messages[i].msg_hdr = msghdr{};
        if (datagrams[i].address.isValid()) {
            messages[i].msg_hdr.msg_name =
                const_cast<sockaddr_in*>(&datagrams[i].address.sockAddr());
            messages[i].msg_hdr.msg_namelen = datagrams[i].address.sockAddrLen();
        }
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_len = 0;
    }
    bool refused = false;
    const size_t done = sendMessages(mFd, messages, count, &refused);
    return refused && done == 0 ? -1 : static_cast<int>(done);
}

// When *segmentOffload is true, runs of equal-length datagrams to one destination are sent as
// single UDP_SEGMENT messages; the call can turn *segmentOffload off for later calls.
int UDPSocket::sendBatch(const Datagram* datagrams, size_t count, bool* segmentOffload) const {
    if (segmentOffload == nullptr || !*segmentOffload) return sendBatch(datagrams, count);
    if (count > kMaxBatch) count = kMaxBatch;
    if (count == 0) return 0;
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    union Control {
        char bytes[CMSG_SPACE(sizeof(uint16_t))];
        cmsghdr align;
    };
    Control controls[kMaxBatch];
    // The first datagram of each message, and count behind the last.
    size_t firsts[kMaxBatch + 1];
    size_t messageCount = 0;
    for (size_t i = 0; i < count;) {
        const Datagram& first = datagrams[i];
        size_t end = i + 1;
        size_t bytes = first.length;
        // A run: one address, one length, only its last datagram shorter.
        // An empty datagram has no segment size and goes alone.
        while (first.length > 0 && end < count && end - i < kMaxSegments) {
            const Datagram& next = datagrams[end];
            if (next.length == 0 || next.length > first.length || bytes + next.length > kMaxSegmentedBytes ||
                !sameDestination(next.address, first.address))
                break;
            bytes += next.length;
            ++end;
            if (next.length < first.length) break;
        }
        // vectors share the datagram index, so each message points at a contiguous slice starting
        // at vectors[i].
        for (size_t k = i; k < end; ++k) {
            vectors[k].iov_base = datagrams[k].data;
            vectors[k].iov_len = datagrams[k].length;
        }
        mmsghdr& message = messages[messageCount];
        message.msg_hdr = msghdr{};
        message.msg_len = 0;
        if (first.address.isValid()) {
            message.msg_hdr.msg_name = const_cast<sockaddr_in*>(&first.address.sockAddr());
            message.msg_hdr.msg_namelen = first.address.sockAddrLen();
        }
        message.msg_hdr.msg_iov = &vectors[i];
        message.msg_hdr.msg_iovlen = end - i;
        // A message with one datagram gets no control data and goes as a plain datagram.
        if (end - i > 1) {
            Control& control = controls[messageCount];
            message.msg_hdr.msg_control = control.bytes;
            message.msg_hdr.msg_controllen = sizeof control.bytes;
            cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // The run's common length; it fits in 16 bits because a run never exceeds 65507 bytes.
            const auto segmentSize = static_cast<uint16_t>(first.length);
            std::memcpy(CMSG_DATA(header), &segmentSize, sizeof segmentSize);
        }
        firsts[messageCount++] = i;
        i = end;
    }
    firsts[messageCount] = count;

    bool refused = false;
    const size_t doneMessages = sendMessages(mFd, messages, messageCount, &refused);
    // Converts messages taken into datagrams taken: with firsts {0, 4, 5} and one message taken, 4
    // datagrams went.
    const size_t done = firsts[doneMessages];
    if (!refused) return static_cast<int>(done);
    const int error = errno;
    // A refusal means doneMessages is below messageCount, so firsts[doneMessages + 1] exists; a
    // gap above 1 means the refused message held a run.
    const bool segmented = firsts[doneMessages + 1] - done > 1;
    // A segmented send the system refuses as such leaves as single
    // datagrams, so the datagrams themselves meet the system's own answer:
    // for good when the system cannot segment here, only this once when
    // the run did not fit (a single datagram that does not fit is refused
    // alone, as without segmentation).
    if (segmented && (refusesSegmentation(error) || error == EMSGSIZE)) {
        // EMSGSIZE blames only this run's size, so offload stays on for later calls; the other
        // errors turn it off.
        if (error != EMSGSIZE) *segmentOffload = false;
        // The rest, from the refused run on, goes one datagram per message.
        const int rest = sendBatch(datagrams + done, count - done);
        // If the fallback refuses its first datagram, only the datagrams taken before it are
        // counted.
        if (rest < 0) return done == 0 ? -1 : static_cast<int>(done);
        return static_cast<int>(done) + rest;
    }
    errno = error;
    return done == 0 ? -1 : static_cast<int>(done);
}

// With this on, recvBatch may return coalesced datagrams with segmentSize set.
bool UDPSocket::setReceiveOffload(bool on) const {
    return setIntOption(mFd, SOL_UDP, UDP_GRO, on ? 1 : 0);
}

// ---------------------------------------------------------------------------

bool NetAddress::isLocalAddress(unsigned ipHostOrder) {
    // Binding to the address with port 0 works only when the address belongs to this host, and any
    // bind failure reads as not local; the probe socket closes when it leaves scope.
    UDPSocket probe;
    return probe.create(NetAddress(ipHostOrder, 0, kHostOrder));
}

} // namespace kz
