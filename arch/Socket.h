// IPv4 TCP and UDP sockets.
//
// kz::Socket owns one descriptor (created close-on-exec atomically, since
// another thread may fork at any moment) and polls it, optionally together
// with a kz::Event so that a thread blocked on a socket can be woken or
// cancelled from another thread. kz::TCPSocket and kz::UDPSocket add the
// stream and datagram operations and no data.
//
// Failures are reported the system way: a bool or a negative count, the
// reason left in the calling thread's errno. Socket::Error classifies it
// where a caller must tell cases apart (interrupted, would block, ...).
//
// Thread safety: no member takes a lock; one thread uses a socket at a
// time, except that another thread may shutdown() a connection or signal
// the event a thread waits on, which is how waiting threads are cancelled.
#pragma once

#include "arch/NetAddress.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>

namespace kz {

class Event;

class Socket {
public:
    // Portable error codes; the numbers are part of the interface.
    enum Error : int {
        kErrorNone = 0,
        kErrorInterrupted = 1,          // EINTR
        kErrorBadDescriptor = 2,        // EBADF
        kErrorAccessDenied = 3,         // EACCES
        kErrorWouldBlock = 4,           // EAGAIN / EWOULDBLOCK
        kErrorInProgress = 5,           // EINPROGRESS
        kErrorAlready = 6,              // EALREADY
        kErrorAddressInUse = 7,         // EADDRINUSE
        kErrorAddressNotAvailable = 8,  // EADDRNOTAVAIL
        kErrorNetworkDown = 9,          // ENETDOWN
        kErrorNetworkUnreachable = 10,  // ENETUNREACH
        kErrorNetworkReset = 11,        // ENETRESET
        kErrorConnectionAborted = 12,   // ECONNABORTED
        kErrorConnectionReset = 13,     // ECONNRESET
        kErrorNoBuffers = 14,           // ENOBUFS
        kErrorIsConnected = 15,         // EISCONN
        kErrorNotConnected = 16,        // ENOTCONN
        kErrorTimedOut = 17,            // ETIMEDOUT
        kErrorConnectionRefused = 18,   // ECONNREFUSED
        kErrorHostDown = 19,            // EHOSTDOWN
        kErrorHostUnreachable = 20,     // EHOSTUNREACH
        kErrorInvalid = 21,             // EINVAL, EFAULT, ENOTSOCK; also set by this layer
        kErrorOther = 22,               // anything else, 0 included
    };

    // Interest bits for poll().
    enum PollInterest : unsigned {
        kPollRead = 1,
        kPollWrite = 2,
    };

    // Poll result codes.
    enum PollResult : unsigned {
        kPollReadable = 1,      // includes a peer that closed its side
        kPollWritable = 2,
        kPollReadWrite = 3,
        kPollError = 4,         // error, hang-up or invalid descriptor only
        kPollTimeout = 8,       // also when the wait itself failed
        kPollInterrupted = 12,  // a signal arrived before anything happened
        kPollEvent = 16,        // the event was signalled (wins over the socket)
    };

    // As the system reports them; on Linux twice the sizes that were set.
    struct BufferSizes {
        uint32_t recvSize = 0;
        uint32_t sendSize = 0;
    };

    // Start-up and shut-down hooks of the layer; nothing to do on Linux.
    static bool init() { return true; }
    static bool term() { return true; }

    static int getLastSystemError();
    static Error systemErrorToError(int systemError);
    // 0 leaves errno unchanged; values above 22 change nothing.
    static void setLastError(Error error);
    // "(Error code 0x%x) " and the system's text; 0 means the current errno.
    static std::string systemErrorMsg(int systemError);

    Socket() = default;
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Adopts a descriptor on an empty object: marks it close-on-exec when it
    // is not yet and resets the non-blocking flag.
    void setSocket(int fd);
    int systemHandle() const { return mFd; }
    bool isValid() const { return mFd != -1; }

    bool setNonBlocking(bool nonBlocking);
    bool isNonBlocking() const { return mNonBlocking; }

    // 0 leaves that buffer unchanged. A size the system refuses is replaced
    // by the largest size it accepts (within 2048 bytes, at most 32 tries).
    bool setBufferSizes(unsigned recvSize, unsigned sendSize) const;
    bool bufferSizes(BufferSizes* sizes) const;

    bool boundAddress(NetAddress* address) const;
    bool peerAddress(NetAddress* address) const;

    void close();

    // events: kPollRead | kPollWrite. timeoutMs 0 only looks, negative waits
    // without limit. An interrupted wait is reported, never repeated.
    unsigned poll(unsigned events, int timeoutMs) const;
    unsigned poll(unsigned events, const Event& event, int timeoutMs) const;

protected:
    int mFd = -1;
    bool mNonBlocking = false;
};

class TCPSocket : public Socket {
public:
    enum ShutdownMode : int {
        kShutdownReceive = 0,
        kShutdownSend = 1,
        kShutdownBoth = 2,
    };

    TCPSocket() = default;

    bool create();
    // Adopts a socket received from elsewhere (an inherited listener).
    bool create(int fd);
    // Switches Nagle's algorithm off, then adopts the descriptor.
    void setTcpSocket(int fd);

    // Enabling asks for 10 probes, the idle time and the interval, then
    // switches keep-alive on; stops at the first option refused.
    bool setKeepAlive(bool enable, unsigned idleSeconds, unsigned intervalSeconds) const;
    bool hasKeepAlive() const;
    bool setRecvTimeout(unsigned ms) const;
    bool recvTimeout(unsigned* ms) const;

    // One system connect; on a non-blocking socket false with error 5 while
    // the connection is being made.
    bool connect(const NetAddress& address) const;
    // A connect that another thread cancels by signalling the event; true
    // only when the connection was made. Restores the blocking mode found.
    bool connect(const NetAddress& address, const Event& event);
    bool listen(const NetAddress& address) const;
    // Repeats while interrupted; an empty socket on failure.
    TCPSocket accept(NetAddress* peer) const;
    bool shutdown(ShutdownMode mode) const;

    // One system call each; send never raises SIGPIPE. recv gives 0 when
    // the peer closed.
    ssize_t send(const void* data, size_t length) const;
    ssize_t recv(void* buffer, size_t length) const;
    ssize_t peek(void* buffer, size_t length) const;
    // Exactly length bytes, repeating after interruptions; recvAll fails
    // when the peer closes first.
    bool sendAll(const void* data, size_t length) const;
    bool recvAll(void* buffer, size_t length) const;
};

class UDPSocket : public Socket {
public:
    UDPSocket() = default;

    // Port reuse on, bound to the address; on failure no socket is held.
    bool create(const NetAddress& bindAddress);
    // Connects to one peer so that plain send() can be used.
    bool restrictDestination(const NetAddress& address) const;
    bool setBroadcast() const;

    // All three repeat while interrupted. A datagram longer than the buffer
    // is cut to the buffer's size without notice.
    ssize_t send(const void* data, size_t length) const;
    // An invalid destination sends on the connected peer instead.
    ssize_t send(const void* data, size_t length, const NetAddress& to) const;
    ssize_t recv(void* buffer, size_t length, NetAddress* from) const;

    // One datagram of a batch call: data and capacity (receive) or length
    // (send) are the caller's; a receive fills in length and address, a
    // send takes address (invalid: the connected peer).
    struct Datagram {
        void* data = nullptr;
        size_t capacity = 0;
        size_t length = 0;
        NetAddress address;
        // A receive on a socket with receive offload on: when not 0, data
        // holds several datagrams of one sender that arrived back to back,
        // each this long but the last, which may be shorter.
        size_t segmentSize = 0;
    };
    // Most datagrams one batch call handles; larger counts are cut to it.
    static constexpr size_t kMaxBatch = 64;
    // Every datagram waiting, up to count, in one system call: how many
    // were received (at least 1), or -1 with errno set (would-block when
    // none is waiting). A datagram longer than its buffer is cut as recv
    // cuts it.
    int recvBatch(Datagram* datagrams, size_t count) const;
    // The datagrams in order, each its own datagram on the wire, in one
    // system call where the system takes them all: how many were taken
    // from the front (fewer than count when the next one failed, errno
    // then telling why), or -1 with errno set when not even the first was.
    int sendBatch(const Datagram* datagrams, size_t count) const;
    // As above, but while *segmentOffload is true, consecutive datagrams to
    // one address of one length (the last of them may be shorter) leave in
    // one segmented send: the system cuts them apart again, so the wire
    // carries the same datagrams in the same order, for a fraction of the
    // cost per datagram. A segmented send goes whole or not at all. When the
    // system refuses segmentation (no checksum offload on the way, an older
    // system, segments that do not fit the path), *segmentOffload becomes
    // false and the datagrams go one by one from then on.
    int sendBatch(const Datagram* datagrams, size_t count, bool* segmentOffload) const;
    // Asks the system to coalesce datagrams that arrive back to back from
    // one sender into one receive (see Datagram::segmentSize); every
    // receive buffer must then hold kMaxCoalesced bytes, or datagrams are
    // cut. False when the system does not offer it.
    bool setReceiveOffload(bool on) const;
    // The most bytes one coalesced receive holds.
    static constexpr size_t kMaxCoalesced = 65536;
};

// The system's returned poll events of one descriptor as a poll result code.
unsigned fromPollRevents(short revents);

// Waits on two sockets at once: (result for a, result for b).
std::pair<unsigned, unsigned> pollSockets(const Socket& a, unsigned eventsA, const Socket& b,
                                          unsigned eventsB, int timeoutMs);

// Test seam around the call that sets SO_RCVBUF and SO_SNDBUF. Linux caps an
// oversize request instead of refusing it, so the fallback search can only
// be exercised by substituting this call. Null restores the system call;
// the previous call is returned.
using SocketOptionCall = int (*)(int fd, int level, int name, const void* value, socklen_t length);
SocketOptionCall setBufferOptionCallForTesting(SocketOptionCall call);

// Test seam around the system call of UDPSocket::sendBatch (sendmmsg's
// signature), so that a batch the system takes only in part, or refuses
// for now, can be made at will. Null restores the system call; the previous
// call is returned.
using SendBatchCall = int (*)(int fd, ::mmsghdr* messages, unsigned count, int flags);
SendBatchCall setSendBatchCallForTesting(SendBatchCall call);

} // namespace kz
