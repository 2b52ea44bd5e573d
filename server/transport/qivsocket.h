// The transfer protocol's UDP endpoint, direct or carried over a TCP relay.
//
// A QivSocket moves whole datagrams of at most 1500 bytes without ever
// blocking. In direct mode it is a plain non-blocking UDP socket; in relay
// mode (setRelay before bind) every datagram travels as a frame over one
// TCP connection to a relay server, which owns a UDP socket on our behalf.
// The relay connection is brought up and kept up by the calls themselves:
// every pollRecv, send and recv takes one step of a small state machine, so
// the owner's ordinary polling loop also connects, reconnects and flushes.
//
// The relay wire format is defined here once for both ends, as plain
// functions without sockets so the relay server and the fuzzer share them:
// a 28-byte RelayHello opens a connection, then RelayFrames (12-byte header
// and up to 1500 bytes of datagram) flow both ways. IPv4 addresses and ports
// travel in network byte order, lengths and buffer sizes little-endian.
//
// Thread safety: a socket is driven by the one thread of its owner (a
// connection's sender thread or a receive port's receiver thread). The one
// exception is a send from one other thread (a discovery probe through
// SecureSocket::sendRaw): in relay mode the relay state, buffers and cursor
// are guarded by mRelayMutex for it, and a connection that such a send finds
// failed while the owner waits on it in pollRecv is only shut down, which
// wakes the owner, and dropped by the owner (no thread closes a descriptor
// another thread polls). sPacketTrace is written once at start-up before
// any socket is used and only read afterwards.
#pragma once

#include "arch/Clock.h"
#include "arch/NetAddress.h"
#include "arch/Socket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kz {

class Event;
class PortInbox;

// ---------------------------------------------------------------------------
// Relay wire format

constexpr size_t kRelayHelloSize = 28;
constexpr size_t kRelayFrameHeaderSize = 12;
constexpr size_t kRelayMaxDatagram = 1500;
// A whole frame: header plus the largest datagram.
constexpr size_t MAX_RELAY_PACKET = kRelayFrameHeaderSize + kRelayMaxDatagram;

enum RelayMessageType : uint8_t {
    RelayMessage_Hello = 0,
    RelayMessage_Frame = 1,
};

// The first message of a relay connection: where and how the relay binds
// the tunnel's UDP socket and, for a restricted client, its only peer.
struct RelayHello {
    uint32_t localNetIp = 0;      // network byte order
    uint16_t localNetPort = 0;    // network byte order; 0 lets the relay choose
    uint32_t recvBufferSize = 0;  // 0 leaves the system default
    uint32_t sendBufferSize = 0;
    uint32_t destNetIp = 0;       // 0 when unrestricted
    uint16_t destNetPort = 0;
};

// Header of one datagram in either direction. Client to relay the address
// is the destination (0 meaning the hello's destination); relay to client
// it is the datagram's sender.
struct RelayFrameHeader {
    uint8_t type = RelayMessage_Frame;
    uint32_t netIp = 0;
    uint16_t netPort = 0;
    uint16_t length = 0;
};

enum class RelayDecodeResult {
    Ok,
    Incomplete,  // fewer bytes than the fixed size
    BadType,     // first byte is not the expected message type
    TooLong,     // frame length above kRelayMaxDatagram
};

void encodeRelayHello(const RelayHello& hello, uint8_t out[kRelayHelloSize]);
// Only the type byte is checked; reserved bytes are ignored.
RelayDecodeResult decodeRelayHello(const uint8_t* data, size_t length, RelayHello* hello);

void encodeRelayFrameHeader(const RelayFrameHeader& header, uint8_t out[kRelayFrameHeaderSize]);
// Checks type and length; on anything but Ok *header holds what was read.
RelayDecodeResult decodeRelayFrameHeader(const uint8_t* data, size_t length,
                                         RelayFrameHeader* header);

// ---------------------------------------------------------------------------
// The socket

class QivSocket {
public:
    enum RelayState : int {
        RelayNotConnected = 0,
        RelayConnecting = 1,
        RelayConnected = 2,
    };

    // Result codes of send (recv uses -1 only); the secure layer adds -6..-10.
    enum ResultCode : int64_t {
        kResultSystemError = -1,
        kResultShortSend = -3,
        kResultTooLarge = -4,
        kResultNoDestination = -5,
    };

    static constexpr uint32_t kMinPacketSize = 500;
    static constexpr uint32_t kMaxPacketSize = 1500;
    static constexpr uint32_t kDefaultMaxPacketSize = 1200;
    // Every buffer handed to recv holds at least this much.
    static constexpr size_t kRecvBufferBytes = 1500;
    // A direct socket takes up to this many waiting datagrams from the
    // system in one call and hands them out one per recv: one system call
    // serves a burst instead of one per datagram. A receive port also asks
    // the system to coalesce datagrams that arrive back to back from one
    // sender (a sender's segmented send, see UDPSocket::sendBatch), so one
    // entry of the batch may hold a run of them, handed out one by one.
    static constexpr size_t kRecvBatch = 32;
    // Most datagrams a send batch holds before it must go out: as many as
    // one batch call takes, so that a full queue of full-sized datagrams
    // leaves in one or two segmented sends (each at most 64 KiB).
    static constexpr size_t kSendBatch = 64;
    // A relay connect still pending after this long is abandoned and retried.
    static constexpr uint64_t kRelayConnectTimeoutUs = 10'000'000;
    // Keep-alive of the relay connection, so a dead relay is noticed while
    // the owner only receives.
    static constexpr unsigned kRelayKeepAliveIdleSeconds = 10;
    static constexpr unsigned kRelayKeepAliveIntervalSeconds = 1;

    QivSocket();
    ~QivSocket();
    QivSocket(const QivSocket&) = delete;
    QivSocket& operator=(const QivSocket&) = delete;
    QivSocket(QivSocket&&) = delete;
    QivSocket& operator=(QivSocket&&) = delete;

    // Configuration: only before bind (a fatal assertion otherwise).
    void setRecvBufferSize(int size);
    void setSendBufferSize(int size);
    // An invalid address is ignored.
    void restrictDestination(const NetAddress& destination);
    // An invalid address is ignored and the socket stays direct.
    void setRelay(const NetAddress& relay);

    // Clamped to 500..1500; allowed at any time.
    void setMaxPacketSize(uint32_t size);
    static void setPacketTrace(bool on);

    // Direct mode: a bound, non-blocking UDP socket (connected when
    // restricted). Relay mode: prepares the TCP socket and starts the
    // connect; the connection need not be up when this returns.
    bool bind(const NetAddress& local);
    // Keeps the configuration (sizes, destination, relay), so a later bind
    // sets the socket up again the same way.
    void close();
    bool isBound() const { return mBound.load(std::memory_order_relaxed); }

    // The length sent, or a ResultCode (-1 with the system error left set;
    // in relay mode would-block while the relay is not connected or the
    // previous frame is still being written).
    int64_t send(const void* data, size_t length, const NetAddress& to);
    int64_t send(const void* data, size_t length);

    // A send batch (direct mode, the owner's thread only): between begin
    // and end, send queues each datagram instead of sending it, and the
    // queue leaves in one system call when it fills or the batch ends; every
    // queued datagram is still its own datagram on the wire, in order. A
    // datagram the system refuses for now (its buffer full) stays queued and
    // leaves before anything sent later; one refused for good is dropped, as
    // a failed send is. endSendBatch: 0 when every datagram went, otherwise
    // -1 with the system error left set of what keeps datagrams queued or,
    // failing that, of the first dropped one. In relay mode both do nothing
    // and sends go out at once.
    void beginSendBatch();
    int64_t endSendBatch();
    // Within a send batch: the buffer (kMaxPacketSize bytes) that the next
    // queued datagram will occupy, after making room in the queue as a send
    // would. A datagram built there and then sent is queued without being
    // copied. Null outside a batch, in relay mode, or while the system takes
    // nothing and the queue stays full. Valid until the next call on the
    // socket other than send.
    uint8_t* nextQueuedBuffer();
    // buffer holds at least kRecvBufferBytes. The datagram's length (also
    // stored through from and length when they are not null), 0 when no
    // datagram was delivered, -1 with the system error left set (would-block
    // when nothing is waiting).
    int64_t recv(void* buffer, NetAddress* from, uint32_t* length);
    // 1 something to receive, 4 error or hang-up, 8 nothing within the time
    // (an interrupted wait too), 16 the event was signalled.
    unsigned pollRecv(const Event& event, int timeoutMs);
    unsigned pollRecv(int timeoutMs);

    const NetAddress& boundAddress() const { return mBoundAddress; }
    const NetAddress& destinationAddress() const { return mDestination; }
    const NetAddress& relayAddress() const { return mRelayAddress; }
    bool useRelay() const { return mUseRelay; }
    uint32_t maxPacketSize() const { return mMaxPacketSize; }
    uint32_t sendOverhead() const { return 0; }
    // Granted sizes of a bound direct socket; otherwise the asked-for sizes.
    void bufferSizes(Socket::BufferSizes* sizes) const;

    static std::string errorString(int64_t code, int systemError);
    // The kind of datagram named in trace lines, told from its first byte:
    // "discover", "unencrypted", "encrypted", or "unknown" when empty.
    static const char* traceType(const void* data, size_t length);

    // The clock of the socket's deadlines (the relay connect; in a secure
    // socket also the handshake timers and the replay guard); tests
    // substitute one they can move. Set it before the socket is bound or
    // switched to encrypted mode. A wait in pollRecv is the kernel's and is
    // measured on the real clock.
    void setClockForTesting(const Clock& clock) { mClock = &clock; }
    RelayState relayStateForTesting() const { return mRelayState; }
    // Whether a send batch still leaves in segmented sends (true from each
    // bind until the system refuses them); tests of how the system takes a
    // batch datagram by datagram switch it off.
    bool sendOffloadForTesting() const { return mSendOffload; }
    void setSendOffloadForTesting(bool on) { mSendOffload = on; }

protected:
    const Clock& clock() const { return *mClock; }
    // send without the owner's send queue: for a datagram sent from another
    // thread (a discovery probe), which must not touch the queue.
    int64_t sendUnqueued(const void* data, size_t length, const NetAddress& to);

    // A restricted direct socket bound to a receive port of this process:
    // hands a datagram that is for that receive port over to it (see
    // portinbox.h). False when there is no such receive port (or the
    // datagram is too long), and the caller treats it as before.
    bool handOverToReceivePort(const void* data, size_t length, const NetAddress& from);
    // True once a datagram was handed over and the receive port still
    // takes them.
    bool sharesReceivePort() const { return !mSharedInbox.expired(); }

private:
    int64_t sendPacket(const void* data, size_t length, const NetAddress& to, bool queued);
    // Room for one more datagram at the back of the send queue: false when
    // the system takes nothing and the queue stays full.
    bool makeRoomInSendQueue();
    int64_t recvPacket(void* buffer, size_t capacity, NetAddress* from);
    int64_t recvQueued(void* buffer, size_t capacity, NetAddress* from);
    int64_t sendChecked(const void* data, size_t length, const NetAddress& to, bool queue);
    // Sends what is queued: 0 when all went, otherwise the system error
    // that keeps the rest queued for now.
    int flushSendQueue();
    bool hasQueued() const { return mRecvQueue && mRecvQueue->next < mRecvQueue->count; }
    unsigned pollWithInbox(const Event& event, int timeoutMs);
    void tracePacket(const void* data, size_t length, const NetAddress& peer, bool sent) const;
    uint64_t now() const { return mClock->nowUs(); }

    // Relay mode.
    bool relayBind(const NetAddress& local);
    bool rebindRelay();
    bool relayConnected();
    bool relayUp() const { return mRelayState == RelayConnected && !mRelayDropPending; }
    void dropRelayConnection();
    unsigned pollRelaySocket(std::unique_lock<std::recursive_mutex>& lock, unsigned events, const Event& event,
                             int timeoutMs, bool* dropped);
    int64_t relaySendPacket(const void* data, size_t length, const NetAddress& to);
    int64_t relayRecvPacket(void* buffer, size_t capacity, NetAddress* from);
    unsigned relayPollRecv(const Event& event, int timeoutMs);
    void relaySetSendData(const uint8_t* header, size_t headerLen, const void* data, size_t len);
    int64_t relaySendPendingData();
    int64_t relayRecvData(size_t count);

    // Datagrams a batch receive took from the system that recv has not yet
    // handed out (a direct socket's only; made at its first receive).
    struct RecvQueue {
        std::unique_ptr<uint8_t[]> storage;
        // Bytes of each slot: a coalesced receive needs room for a run.
        size_t slotBytes = 0;
        UDPSocket::Datagram slots[kRecvBatch];
        size_t next = 0;
        size_t count = 0;
        // Within slots[next], where the next datagram of a run starts.
        size_t offset = 0;
    };

    // Datagrams a send batch queued and the system has not yet taken, and
    // their bytes (a direct socket's only; made at its first batch).
    struct SendQueue {
        std::unique_ptr<uint8_t[]> storage;
        UDPSocket::Datagram slots[kSendBatch];
        size_t head = 0;
        size_t count = 0;
        // The system error of the first datagram dropped since the batch
        // began, 0 when none.
        int error = 0;
    };

    UDPSocket mSocket;
    std::unique_ptr<RecvQueue> mRecvQueue;
    std::unique_ptr<SendQueue> mSendQueue;
    bool mSendBatch = false;
    // Send batches go out in segmented sends until the system refuses them
    // on this socket; a receive port takes coalesced receives.
    bool mSendOffload = true;
    bool mRecvOffload = false;
    int mRecvBufferSize = 0;
    int mSendBufferSize = 0;
    NetAddress mBoundAddress;
    NetAddress mDestination;
    // An unrestricted direct socket (a receive port): the datagrams that
    // sending connections on its port hand over; read before the socket.
    std::shared_ptr<PortInbox> mInbox;
    // A restricted one: the inbox of the receive port it shares, once found.
    std::weak_ptr<PortInbox> mSharedInbox;
    uint32_t mMaxPacketSize = kDefaultMaxPacketSize;
    // Atomic because, in relay mode, a send from the other thread may drop
    // the connection (and with it the binding) while the owner asks.
    std::atomic<bool> mBound{false};
    bool mUseRelay = false;
    TCPSocket mRelaySocket;
    NetAddress mRelayAddress;
    std::unique_ptr<uint8_t[]> mRelayRecvBuffer;
    uint64_t mRelayRecvSize = 0;
    std::unique_ptr<uint8_t[]> mRelaySendBuffer;
    uint8_t* mRelaySendCurr = nullptr;
    uint64_t mRelaySendSize = 0;
    uint64_t mRelayConnectStart = 0;
    RelayState mRelayState = RelayNotConnected;
    // Relay mode: the discovery probe is sent from an API thread while the
    // owner's thread drives the socket, so every use of the relay connection
    // and its buffers holds this lock (never across a wait). Recursive
    // because a failure deep in a send drops and rebinds the connection.
    std::recursive_mutex mRelayMutex;
    // Under mRelayMutex. mRelayPolled: the owner waits on mRelaySocket with
    // the lock released, so no other thread may close or replace it.
    // mRelayDropPending: the connection failed meanwhile; it has been shut
    // down (waking the owner) and counts as down until the owner drops it.
    bool mRelayPolled = false;
    bool mRelayDropPending = false;

    const Clock* mClock = &Clock::real();

    // Atomic only so that tests may flip it; relaxed loads cost nothing.
    static std::atomic<bool> sPacketTrace;
};

} // namespace kz
