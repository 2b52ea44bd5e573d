#include "server/transport/qivsocket.h"

#include "server/transport/portinbox.h"

#include "arch/Debug.h"
#include "arch/Event.h"
#include "arch/Thread.h"
#include "arch/Time.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kz {

// ---------------------------------------------------------------------------
// Relay wire format

namespace {

void putLe32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

void putLe16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t getLe32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

uint16_t getLe16(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

// Network-order values are kept exactly as the socket address holds them,
// so they are copied byte for byte.
void putRaw32(uint8_t* out, uint32_t value) {
    std::memcpy(out, &value, 4);
}

void putRaw16(uint8_t* out, uint16_t value) {
    std::memcpy(out, &value, 2);
}

uint32_t getRaw32(const uint8_t* in) {
    uint32_t value;
    std::memcpy(&value, in, 4);
    return value;
}

uint16_t getRaw16(const uint8_t* in) {
    uint16_t value;
    std::memcpy(&value, in, 2);
    return value;
}

} // namespace

void encodeRelayHello(const RelayHello& hello, uint8_t out[kRelayHelloSize]) {
    std::memset(out, 0, kRelayHelloSize);
    out[0] = RelayMessage_Hello;
    putRaw32(out + 4, hello.localNetIp);
    putRaw16(out + 8, hello.localNetPort);
    putLe32(out + 12, hello.recvBufferSize);
    putLe32(out + 16, hello.sendBufferSize);
    putRaw32(out + 20, hello.destNetIp);
    putRaw16(out + 24, hello.destNetPort);
}

RelayDecodeResult decodeRelayHello(const uint8_t* data, size_t length, RelayHello* hello) {
    if (!data || length < kRelayHelloSize) return RelayDecodeResult::Incomplete;
    if (data[0] != RelayMessage_Hello) return RelayDecodeResult::BadType;
    if (hello) {
        hello->localNetIp = getRaw32(data + 4);
        hello->localNetPort = getRaw16(data + 8);
        hello->recvBufferSize = getLe32(data + 12);
        hello->sendBufferSize = getLe32(data + 16);
        hello->destNetIp = getRaw32(data + 20);
        hello->destNetPort = getRaw16(data + 24);
    }
    return RelayDecodeResult::Ok;
}

void encodeRelayFrameHeader(const RelayFrameHeader& header, uint8_t out[kRelayFrameHeaderSize]) {
    std::memset(out, 0, kRelayFrameHeaderSize);
    out[0] = header.type;
    putRaw32(out + 4, header.netIp);
    putRaw16(out + 8, header.netPort);
    putLe16(out + 10, header.length);
}

RelayDecodeResult decodeRelayFrameHeader(const uint8_t* data, size_t length,
                                         RelayFrameHeader* header) {
    if (!data || length < kRelayFrameHeaderSize) return RelayDecodeResult::Incomplete;
    RelayFrameHeader read;
    read.type = data[0];
    read.netIp = getRaw32(data + 4);
    read.netPort = getRaw16(data + 8);
    read.length = getLe16(data + 10);
    if (header) *header = read;
    if (read.type != RelayMessage_Frame) return RelayDecodeResult::BadType;
    if (read.length > kRelayMaxDatagram) return RelayDecodeResult::TooLong;
    return RelayDecodeResult::Ok;
}

// ---------------------------------------------------------------------------
// Direct mode and what both modes share

std::atomic<bool> QivSocket::sPacketTrace{false};

namespace {

// Keeps the caller's system error across clean-up calls that may change it.
class SavedErrno {
public:
    SavedErrno() : mErrno(errno) {}
    ~SavedErrno() { errno = mErrno; }
    SavedErrno(const SavedErrno&) = delete;
    SavedErrno& operator=(const SavedErrno&) = delete;

private:
    int mErrno;
};

bool isWouldBlock(int systemError) {
    return Socket::systemErrorToError(systemError) == Socket::kErrorWouldBlock;
}

bool isInterrupted(int systemError) {
    return Socket::systemErrorToError(systemError) == Socket::kErrorInterrupted;
}

// A receive port's socket is bound before port sharing is switched on: the
// bind then fails while any other socket holds the port, a receive port of
// another server of this user (whose sockets could share it) included,
// instead of binding beside it and splitting its datagrams. The sending
// connections of this process that send from the port join it afterwards.
bool claimPort(UDPSocket* socket, const NetAddress& local) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.sockAddr()), local.sockAddrLen()) != 0) {
        SavedErrno saved;
        ::close(fd);
        return false;
    }
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    socket->setSocket(fd);
    return true;
}

// True when the event is signalled within timeoutMs.
bool waitForEvent(const Event& event, int timeoutMs) {
    pollfd entry{};
    entry.fd = event.readHandle();
    entry.events = POLLIN;
    return ::poll(&entry, 1, timeoutMs) > 0 && (entry.revents & POLLIN) != 0;
}

} // namespace

QivSocket::QivSocket() = default;

QivSocket::~QivSocket() {
    close();
}

void QivSocket::setRecvBufferSize(int size) {
    Q7_ASSERT(!mBound);
    Q7_ASSERT(size >= 0);
    mRecvBufferSize = size;
}

void QivSocket::setSendBufferSize(int size) {
    Q7_ASSERT(!mBound);
    Q7_ASSERT(size >= 0);
    mSendBufferSize = size;
}

void QivSocket::restrictDestination(const NetAddress& destination) {
    Q7_ASSERT(!mBound);
    if (!destination.isValid()) return;
    mDestination = destination;
}

void QivSocket::setRelay(const NetAddress& relay) {
    Q7_ASSERT(!mBound);
    if (!relay.isValid()) return;
    mUseRelay = true;
    mRelayAddress = relay;
    // Allocated once here so that no datagram ever allocates.
    mRelayRecvBuffer.reset(new uint8_t[MAX_RELAY_PACKET]);
    mRelaySendBuffer.reset(new uint8_t[MAX_RELAY_PACKET]);
    mRelayRecvSize = 0;
    mRelaySendCurr = nullptr;
    mRelaySendSize = 0;
    Q7_INFO("Relay server set to: %s\n", relay.toString().c_str());
}

void QivSocket::setMaxPacketSize(uint32_t size) {
    mMaxPacketSize = std::clamp(size, kMinPacketSize, kMaxPacketSize);
}

void QivSocket::setPacketTrace(bool on) {
    sPacketTrace.store(on, std::memory_order_relaxed);
}

bool QivSocket::bind(const NetAddress& local) {
    if (!local.isValid()) return false;

    if (mUseRelay) {
        std::lock_guard<std::recursive_mutex> lock(mRelayMutex);
        if (!relayBind(local)) return false;
        mBound = true;
        return true;
    }

    UDPSocket socket;
    if (!(mDestination.isValid() ? socket.create(local) : claimPort(&socket, local))) return false;
    if (!socket.setNonBlocking(true)) return false;
    // The sizes are a wish: the system caps them at its limits, and a socket
    // with smaller buffers still works.
    socket.setBufferSizes(static_cast<unsigned>(mRecvBufferSize),
                          static_cast<unsigned>(mSendBufferSize));
    if (mDestination.isValid() && !socket.restrictDestination(mDestination)) return false;

    // Only a receive port takes data in bulk; its peers' segmented sends
    // then reach it whole instead of being cut apart on the way in.
    mRecvOffload = !mDestination.isValid() && socket.setReceiveOffload(true);
    mSendOffload = true;

    mSocket = std::move(socket);
    mSocket.boundAddress(&mBoundAddress);
    // A receive port takes what the sending connections on its port hand
    // over; a socket works without (nothing is then handed over).
    if (!mDestination.isValid()) mInbox = PortInbox::open(mBoundAddress);
    if (q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG)) {
        Socket::BufferSizes actual;
        mSocket.bufferSizes(&actual);
        Q7_INFO_DEBUG(
            "Created UDP socket: recv buffer %d bytes [asked for %d]; send buffer %d bytes [asked for %d]\n",
            static_cast<int>(actual.recvSize), mRecvBufferSize, static_cast<int>(actual.sendSize),
            mSendBufferSize);
    }
    mBound = true;
    return true;
}

void QivSocket::close() {
    std::lock_guard<std::recursive_mutex> lock(mRelayMutex);
    PortInbox::close(mInbox);
    mInbox.reset();
    mSharedInbox.reset();
    // What the closed socket received or had yet to send goes with it.
    if (mRecvQueue) mRecvQueue->next = mRecvQueue->count = mRecvQueue->offset = 0;
    if (mSendQueue) mSendQueue->head = mSendQueue->count = 0;
    mSendBatch = false;
    mSocket.close();
    mRelaySocket.close();
    mRelayDropPending = false;
    mRelayRecvSize = 0;
    mRelayState = RelayNotConnected;
    mRelaySendCurr = nullptr;
    mRelaySendSize = 0;
    mBound = false;
}

int64_t QivSocket::send(const void* data, size_t length) {
    return send(data, length, NetAddress());
}

int64_t QivSocket::send(const void* data, size_t length, const NetAddress& to) {
    // Nothing overtakes what a batch left queued. Its refusals were the
    // batch's to report; this send reports its own.
    if (mSendQueue && mSendQueue->count > 0 && !mSendBatch) {
        (void)flushSendQueue();
        mSendQueue->error = 0;
    }
    return sendChecked(data, length, to, mSendBatch);
}

int64_t QivSocket::sendUnqueued(const void* data, size_t length, const NetAddress& to) {
    return sendChecked(data, length, to, false);
}

int64_t QivSocket::sendChecked(const void* data, size_t length, const NetAddress& to, bool queue) {
    NetAddress target;
    if (mDestination.isValid()) {
        // A restricted socket sends over its connected socket (or with frame
        // address 0), whatever valid address names the same peer.
        if (to.isValid() && to != mDestination) return kResultNoDestination;
    } else {
        if (!to.isValid()) return kResultNoDestination;
        target = to;
    }
    if (length > mMaxPacketSize) return kResultTooLarge;

    const int64_t sent = sendPacket(data, length, target, queue);
    if (sent < 0) return kResultSystemError;
    if (sPacketTrace.load(std::memory_order_relaxed) && sent > 0) {
        SavedErrno saved;
        tracePacket(data, length, mDestination.isValid() ? mDestination : target, true);
    }
    if (static_cast<uint64_t>(sent) != length) return kResultShortSend;
    return sent;
}

int64_t QivSocket::sendPacket(const void* data, size_t length, const NetAddress& to, bool queued) {
    if (mUseRelay) {
        std::lock_guard<std::recursive_mutex> lock(mRelayMutex);
        return relaySendPacket(data, length, to);
    }
    if (!queued) return mSocket.send(data, length, to);
    if (!makeRoomInSendQueue()) {
        // The system takes nothing for now: refused as a full buffer
        // refuses a single send.
        Socket::setLastError(Socket::kErrorWouldBlock);
        return -1;
    }
    SendQueue& queue = *mSendQueue;
    UDPSocket::Datagram& slot = queue.slots[queue.head + queue.count];
    // A datagram built in place (nextQueuedBuffer) is already there.
    if (slot.data != data) std::memcpy(slot.data, data, length);
    slot.length = length;
    slot.address = to;
    ++queue.count;
    return static_cast<int64_t>(length);
}

bool QivSocket::makeRoomInSendQueue() {
    SendQueue& queue = *mSendQueue;
    if (queue.head + queue.count < kSendBatch) return true;
    (void)flushSendQueue();
    if (queue.count == kSendBatch) return false;
    // What is left moves to the front so the queue can grow behind it.
    for (size_t i = 0; i < queue.count; ++i) {
        UDPSocket::Datagram& front = queue.slots[i];
        const UDPSocket::Datagram& waiting = queue.slots[queue.head + i];
        std::memcpy(front.data, waiting.data, waiting.length);
        front.length = waiting.length;
        front.address = waiting.address;
    }
    queue.head = 0;
    return true;
}

uint8_t* QivSocket::nextQueuedBuffer() {
    if (!mSendBatch || mUseRelay || !mSendQueue || !makeRoomInSendQueue()) return nullptr;
    return static_cast<uint8_t*>(mSendQueue->slots[mSendQueue->head + mSendQueue->count].data);
}

void QivSocket::beginSendBatch() {
    if (mUseRelay || !mSocket.isValid()) return;
    if (!mSendQueue) {
        mSendQueue = std::make_unique<SendQueue>();
        mSendQueue->storage.reset(new uint8_t[kSendBatch * kMaxPacketSize]);
        for (size_t i = 0; i < kSendBatch; ++i) {
            mSendQueue->slots[i].data = mSendQueue->storage.get() + i * kMaxPacketSize;
            mSendQueue->slots[i].capacity = kMaxPacketSize;
        }
    }
    mSendBatch = true;
}

int64_t QivSocket::endSendBatch() {
    mSendBatch = false;
    if (!mSendQueue) return 0;
    // Datagrams left queued report why; otherwise a datagram dropped on
    // the way does.
    int error = mSendQueue->count > 0 ? flushSendQueue() : 0;
    if (error == 0) error = mSendQueue->error;
    mSendQueue->error = 0;
    if (error == 0) return 0;
    errno = error;
    return kResultSystemError;
}

int QivSocket::flushSendQueue() {
    SendQueue& queue = *mSendQueue;
    while (queue.count > 0) {
        const int sent = mSocket.sendBatch(queue.slots + queue.head, queue.count, &mSendOffload);
        const int systemError = errno != 0 ? errno : EIO;
        const size_t taken = sent > 0 ? static_cast<size_t>(sent) : 0;
        queue.head += taken;
        queue.count -= taken;
        if (queue.count == 0) break;
        const Socket::Error error = Socket::systemErrorToError(systemError);
        // A full buffer passes: the rest waits for the next flush.
        if (error == Socket::kErrorWouldBlock || error == Socket::kErrorNoBuffers) return systemError;
        // Refused for good (or a pending error of the socket reported on
        // it): that datagram is lost, as its own send would have been.
        if (queue.error == 0) queue.error = systemError;
        ++queue.head;
        --queue.count;
    }
    queue.head = 0;
    return 0;
}

int64_t QivSocket::recv(void* buffer, NetAddress* from, uint32_t* length) {
    NetAddress sender;
    const int64_t received = recvPacket(buffer, kRecvBufferBytes, &sender);
    if (received > 0) {
        if (sPacketTrace.load(std::memory_order_relaxed)) {
            tracePacket(buffer, static_cast<size_t>(received), sender, false);
        }
        if (from) *from = sender;
        if (length) *length = static_cast<uint32_t>(received);
        return received;
    }
    return received == 0 ? 0 : -1;
}

int64_t QivSocket::recvPacket(void* buffer, size_t capacity, NetAddress* from) {
    if (mUseRelay) {
        std::lock_guard<std::recursive_mutex> lock(mRelayMutex);
        return relayRecvPacket(buffer, capacity, from);
    }
    if (mInbox) {
        const size_t handed = mInbox->pop(buffer, capacity, from);
        if (handed > 0) return static_cast<int64_t>(handed);
    }
    return recvQueued(buffer, capacity, from);
}

int64_t QivSocket::recvQueued(void* buffer, size_t capacity, NetAddress* from) {
    const size_t slotBytes = mRecvOffload ? UDPSocket::kMaxCoalesced : kRecvBufferBytes;
    if (!mRecvQueue || mRecvQueue->slotBytes != slotBytes) {
        // Coalesced slots are large but mostly untouched when datagrams
        // arrive one by one: only the pages written become resident.
        mRecvQueue = std::make_unique<RecvQueue>();
        mRecvQueue->storage.reset(new uint8_t[kRecvBatch * slotBytes]);
        mRecvQueue->slotBytes = slotBytes;
        for (size_t i = 0; i < kRecvBatch; ++i) {
            mRecvQueue->slots[i].data = mRecvQueue->storage.get() + i * slotBytes;
            mRecvQueue->slots[i].capacity = slotBytes;
        }
    }
    RecvQueue& queue = *mRecvQueue;
    if (queue.next == queue.count) {
        queue.next = queue.count = queue.offset = 0;
        const int received = mSocket.recvBatch(queue.slots, kRecvBatch);
        if (received < 0) {
            if (from) *from = NetAddress();
            return -1;
        }
        queue.count = static_cast<size_t>(received);
    }
    const UDPSocket::Datagram& entry = queue.slots[queue.next];
    // One datagram of the entry: all of it, or the next segment of a run.
    size_t datagramLength = entry.length - queue.offset;
    if (entry.segmentSize > 0 && datagramLength > entry.segmentSize) datagramLength = entry.segmentSize;
    const uint8_t* datagram = static_cast<const uint8_t*>(entry.data) + queue.offset;
    queue.offset += datagramLength;
    if (queue.offset >= entry.length) {
        ++queue.next;
        queue.offset = 0;
    }
    const size_t length = std::min(datagramLength, capacity);
    if (length > 0) std::memcpy(buffer, datagram, length);
    if (from) *from = entry.address;
    return static_cast<int64_t>(length);
}

bool QivSocket::handOverToReceivePort(const void* data, size_t length, const NetAddress& from) {
    if (mUseRelay || !mDestination.isValid() || !mBound) return false;
    std::shared_ptr<PortInbox> inbox = mSharedInbox.lock();
    if (!inbox) {
        inbox = PortInbox::find(mBoundAddress);
        if (!inbox) return false;
        mSharedInbox = inbox;
    }
    // A full inbox drops it, as a full socket buffer would.
    (void)inbox->push(data, length, from);
    return true;
}

unsigned QivSocket::pollWithInbox(const Event& event, int timeoutMs) {
    if (!mInbox->empty() || hasQueued()) return Socket::kPollReadable;
    // As the socket's own poll with an event: the event wins.
    pollfd entries[3] = {};
    entries[0].fd = mSocket.systemHandle();
    entries[0].events = POLLRDNORM;
    entries[1].fd = mInbox->wakeHandle();
    entries[1].events = POLLRDNORM;
    nfds_t count = 2;
    if (event.isValid()) {
        entries[2].fd = event.readHandle();
        entries[2].events = POLLRDNORM;
        count = 3;
    }
    const int ready = ::poll(entries, count, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready < 0) return isInterrupted(errno) ? Socket::kPollInterrupted : Socket::kPollTimeout;
    if (ready == 0) return Socket::kPollTimeout;
    if (count == 3 && entries[2].revents != 0) return Socket::kPollEvent;
    if (entries[1].revents != 0) return Socket::kPollReadable;
    return fromPollRevents(entries[0].revents);
}

unsigned QivSocket::pollRecv(int timeoutMs) {
    return pollRecv(Event(), timeoutMs);
}

unsigned QivSocket::pollRecv(const Event& event, int timeoutMs) {
    // Datagrams already taken from the system are waiting too.
    if (!mUseRelay && hasQueued()) return Socket::kPollReadable;
    const unsigned result = mUseRelay ? relayPollRecv(event, timeoutMs)
                            : mInbox  ? pollWithInbox(event, timeoutMs)
                                      : mSocket.poll(Socket::kPollRead, event, timeoutMs);
    return result == Socket::kPollInterrupted ? Socket::kPollTimeout : result;
}

void QivSocket::bufferSizes(Socket::BufferSizes* sizes) const {
    if (!sizes) return;
    if (!mUseRelay && mSocket.isValid() && mSocket.bufferSizes(sizes)) return;
    sizes->recvSize = static_cast<uint32_t>(mRecvBufferSize);
    sizes->sendSize = static_cast<uint32_t>(mSendBufferSize);
}

std::string QivSocket::errorString(int64_t code, int systemError) {
    if (code >= 0) return std::string();
    switch (code) {
    case kResultSystemError: return Socket::systemErrorMsg(systemError);
    case kResultShortSend: return "Failed to send complete datagram.";
    case kResultTooLarge: return "Packet was too large to send in a datagram.";
    case kResultNoDestination: return "No destination specified.";
    default: return "Unknown error";
    }
}

const char* QivSocket::traceType(const void* data, size_t length) {
    if (length == 0 || !data) return "unknown";
    const uint8_t first = *static_cast<const uint8_t*>(data);
    if (first == 0x7F) return "discover";     // LAN discovery
    if (first < 0x7E) return "unencrypted";   // a plain packet starts with its protocol version
    return "encrypted";                       // the secure layer: 0x7E and 0x80 up
}

void QivSocket::tracePacket(const void* data, size_t length, const NetAddress& peer, bool sent) const {
    if (!q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG)) return;
    std::string socketText = mBoundAddress.toString();
    if (mDestination.isValid()) {
        socketText += " restricted to ";
        socketText += mDestination.toString();
    }
    Q7_INFO_DEBUG("TRACE: Packet %s on socket [%s]: type [%s] size [%u] %s [%s]\n", sent ? "sent" : "rcvd",
                  socketText.c_str(), traceType(data, length), static_cast<unsigned>(length),
                  sent ? "to" : "from", peer.toString().c_str());
}

// ---------------------------------------------------------------------------
// Relay mode

bool QivSocket::relayBind(const NetAddress& local) {
    mBoundAddress = local;
    if (!rebindRelay()) return false;
    relayConnected();
    return true;
}

bool QivSocket::rebindRelay() {
    if (mRelaySocket.isValid()) return true;
    Q7_DEBUG_ASSERT(RelayNotConnected == mRelayState);
    TCPSocket socket;
    if (!socket.create()) return false;
    if (!socket.setBufferSizes(static_cast<unsigned>(mRecvBufferSize),
                               static_cast<unsigned>(mSendBufferSize)))
        return false;
    if (!socket.setNonBlocking(true)) return false;
    if (!socket.setKeepAlive(true, kRelayKeepAliveIdleSeconds, kRelayKeepAliveIntervalSeconds)) return false;
    mRelaySocket = std::move(socket);
    return true;
}

void QivSocket::dropRelayConnection() {
    SavedErrno saved;
    if (mRelayPolled) {
        // The owner waits on this socket with the lock released: closing it
        // here would pull the descriptor from under its poll (and hand the
        // number to the next socket). A shutdown wakes the owner, which
        // drops the connection itself when it takes the lock again.
        if (!mRelayDropPending) {
            mRelayDropPending = true;
            mRelaySocket.shutdown(TCPSocket::kShutdownBoth);
        }
        return;
    }
    close();
    rebindRelay();
}

bool QivSocket::relayConnected() {
    if (mRelayDropPending) {
        if (mRelayPolled) return false; // the owner drops it when it wakes
        dropRelayConnection();
    }
    if (mRelayState == RelayNotConnected) {
        if (!rebindRelay()) return false;
        if (mRelaySocket.connect(mRelayAddress)) {
            mRelayState = RelayConnecting;
        } else {
            const Socket::Error error = Socket::systemErrorToError(errno);
            if (error != Socket::kErrorWouldBlock && error != Socket::kErrorInProgress) {
                dropRelayConnection();
                return false;
            }
            mRelayState = RelayConnecting;
        }
        mRelayConnectStart = now();
    }

    if (mRelayState == RelayConnecting) {
        const unsigned ready = mRelaySocket.poll(Socket::kPollWrite, 0);
        if (ready == Socket::kPollWritable) {
            Socket::BufferSizes actual;
            mRelaySocket.bufferSizes(&actual);
            RelayHello hello;
            hello.localNetIp = mBoundAddress.netIpAddress();
            hello.localNetPort = mBoundAddress.netPort();
            hello.recvBufferSize = static_cast<uint32_t>(mRecvBufferSize);
            hello.sendBufferSize = static_cast<uint32_t>(mSendBufferSize);
            if (mDestination.isValid()) {
                hello.destNetIp = mDestination.netIpAddress();
                hello.destNetPort = mDestination.netPort();
            }
            uint8_t bytes[kRelayHelloSize];
            encodeRelayHello(hello, bytes);
            relaySetSendData(bytes, sizeof bytes, nullptr, 0);
            mRelayState = RelayConnected;
            // A hello the socket takes only in part stays pending and is
            // finished before the first frame.
            relaySendPendingData();
            if (relayUp()) {
                Q7_INFO("Relay server connected: recv buffer %d bytes [asked for %d]; send buffer %d "
                        "bytes [asked for %d]\n",
                        static_cast<int>(actual.recvSize), mRecvBufferSize,
                        static_cast<int>(actual.sendSize), mSendBufferSize);
            }
        } else if (ready == Socket::kPollTimeout) {
            if (now() - mRelayConnectStart > kRelayConnectTimeoutUs) dropRelayConnection();
        } else if (ready != Socket::kPollInterrupted) {
            // Refused, reset or otherwise failed while connecting.
            dropRelayConnection();
        }
    }
    return relayUp();
}

void QivSocket::relaySetSendData(const uint8_t* header, size_t headerLen, const void* data, size_t len) {
    Q7_ASSERT(headerLen + len <= MAX_RELAY_PACKET);
    Q7_DEBUG_ASSERT(0 == mRelaySendSize && nullptr == mRelaySendCurr);
    std::memcpy(mRelaySendBuffer.get(), header, headerLen);
    if (len > 0) std::memcpy(mRelaySendBuffer.get() + headerLen, data, len);
    mRelaySendCurr = mRelaySendBuffer.get();
    mRelaySendSize = headerLen + len;
}

int64_t QivSocket::relaySendPendingData() {
    while (mRelaySendSize > 0) {
        const ssize_t sent = mRelaySocket.send(mRelaySendCurr, mRelaySendSize);
        if (sent > 0) {
            mRelaySendCurr += sent;
            mRelaySendSize -= static_cast<uint64_t>(sent);
            continue;
        }
        if (sent < 0 && isInterrupted(errno)) continue;
        if (sent < 0 && isWouldBlock(errno)) return -1;
        // The frame is lost with the connection.
        if (sent == 0) errno = ECONNRESET;
        dropRelayConnection();
        return -1;
    }
    mRelaySendCurr = nullptr;
    return 0;
}

int64_t QivSocket::relaySendPacket(const void* data, size_t length, const NetAddress& to) {
    if (!relayConnected()) {
        Socket::setLastError(Socket::kErrorWouldBlock);
        return -1;
    }
    // One frame at a time: a new datagram is refused (would-block) until the
    // previous one is completely written, which is the owner's back-pressure.
    if (mRelaySendSize > 0) {
        const int64_t pending = relaySendPendingData();
        if (pending < 0) return pending;
    }

    RelayFrameHeader header;
    if (to.isValid()) {
        header.netIp = to.netIpAddress();
        header.netPort = to.netPort();
    }
    header.length = static_cast<uint16_t>(length);
    uint8_t headerBytes[kRelayFrameHeaderSize];
    encodeRelayFrameHeader(header, headerBytes);
    relaySetSendData(headerBytes, sizeof headerBytes, data, length);

    // Once the frame is in the send buffer it will go out whole, so it
    // counts as sent even when the socket took only part of it: reporting a
    // failure would make the caller send it again, a duplicate on the wire.
    if (relaySendPendingData() < 0 && !relayUp()) return -1;
    return static_cast<int64_t>(length);
}

int64_t QivSocket::relayRecvData(size_t count) {
    uint8_t* buffer = mRelayRecvBuffer.get();
    while (mRelayRecvSize < count) {
        const ssize_t received = mRelaySocket.recv(buffer + mRelayRecvSize, count - mRelayRecvSize);
        if (received > 0) {
            mRelayRecvSize += static_cast<uint64_t>(received);
            continue;
        }
        if (received == 0) {
            dropRelayConnection();
            return 0;
        }
        if (isInterrupted(errno)) continue;
        if (isWouldBlock(errno)) return -1;
        dropRelayConnection();
        return -1;
    }
    return static_cast<int64_t>(count);
}

int64_t QivSocket::relayRecvPacket(void* buffer, size_t capacity, NetAddress* from) {
    if (!relayConnected()) {
        Socket::setLastError(Socket::kErrorWouldBlock);
        return -1;
    }
    int64_t result = relayRecvData(kRelayFrameHeaderSize);
    if (result <= 0) return result;

    RelayFrameHeader header;
    if (decodeRelayFrameHeader(mRelayRecvBuffer.get(), kRelayFrameHeaderSize, &header) !=
        RelayDecodeResult::Ok) {
        Q7_ERROR("Relay server: bad packet.\n");
        dropRelayConnection();
        return 0;
    }
    result = relayRecvData(kRelayFrameHeaderSize + header.length);
    if (result <= 0) return result;

    const size_t copied = std::min<size_t>(capacity, header.length);
    if (copied > 0) std::memcpy(buffer, mRelayRecvBuffer.get() + kRelayFrameHeaderSize, copied);
    if (from) *from = NetAddress(header.netIp, header.netPort, NetAddress::kNetworkOrder);
    mRelayRecvSize = 0;
    return static_cast<int64_t>(copied);
}

unsigned QivSocket::relayPollRecv(const Event& event, int timeoutMs) {
    std::unique_lock<std::recursive_mutex> lock(mRelayMutex);
    int remainingMs = timeoutMs;
    if (timeoutMs != 0 && mRelayState != RelayConnected) {
        // Bring the connection up first, waiting on the connect (or, with no
        // connect under way, on the event alone) in between steps.
        const uint64_t startUs = Clock::real().nowUs();
        for (;;) {
            int waitMs = 1000;
            if (timeoutMs > 0) {
                const bool connected = relayConnected();
                const uint64_t afterMs = (Clock::real().nowUs() - startUs) / 1000;
                if (connected) {
                    remainingMs = afterMs >= static_cast<uint64_t>(timeoutMs)
                                      ? 0
                                      : timeoutMs - static_cast<int>(afterMs);
                    break;
                }
                if (afterMs >= static_cast<uint64_t>(timeoutMs)) return Socket::kPollTimeout;
                waitMs = timeoutMs - static_cast<int>(afterMs);
            } else if (relayConnected()) {
                break;
            }
            if (mRelayState == RelayConnecting) {
                if (pollRelaySocket(lock, Socket::kPollWrite, event, waitMs, nullptr) == Socket::kPollEvent)
                    return Socket::kPollEvent;
                continue;
            }
            // Not connected: the socket is not waited on, so another thread
            // may start the next connect meanwhile.
            lock.unlock();
            if (event.isValid()) {
                if (waitForEvent(event, waitMs)) return Socket::kPollEvent;
            } else {
                threadSleepMs(static_cast<unsigned>(waitMs));
            }
            lock.lock();
        }
    }

    if (!relayConnected()) return Socket::kPollTimeout;
    bool dropped = false;
    const unsigned result = pollRelaySocket(lock, Socket::kPollRead, event, remainingMs, &dropped);
    if (result == Socket::kPollEvent) return result;
    if (dropped) return Socket::kPollTimeout;
    if (result == Socket::kPollError) {
        dropRelayConnection();
        return Socket::kPollTimeout;
    }
    return result;
}

// Waits on the relay socket with the lock released and takes it again.
// Meanwhile other threads leave the socket open (dropRelayConnection only
// shuts it down and marks it), so the descriptor polled is this socket's
// throughout; a connection marked meanwhile is dropped here, *dropped set.
unsigned QivSocket::pollRelaySocket(std::unique_lock<std::recursive_mutex>& lock, unsigned events,
                                    const Event& event, int timeoutMs, bool* dropped) {
    mRelayPolled = true;
    lock.unlock();
    const unsigned result = mRelaySocket.poll(events, event, timeoutMs);
    lock.lock();
    mRelayPolled = false;
    if (mRelayDropPending) {
        dropRelayConnection();
        if (dropped) *dropped = true;
    }
    return result;
}

} // namespace kz
