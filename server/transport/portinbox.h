// The hand-over of datagrams between two sockets of this process that share
// one local port: a receive port and a sending connection bound to it.
//
// A sending connection may send from a receive port (its socket bound to
// that port beside the receiver's, and connected to its one peer). The
// system hands an arriving datagram to the socket that matches it most
// closely, so everything the peer sends from the address this connection
// sends to reaches the connection's socket, not the receiver's. When the
// peer's own sender sends from that address too (two servers that both
// send from their receive ports to each other), its handshakes and data
// are for our receiver; the connection's socket hands them over through
// the receive port's inbox, and the receiver reads them as if they had
// arrived on its own socket.
//
// Thread safety: an inbox is filled by sending threads and drained by the
// receive port's one thread, under its mutex; the registry has its own
// mutex. An inbox lives as long as the receive port's socket holds it (and
// a sender that is handing a datagram over).
#pragma once

#include "arch/Event.h"
#include "arch/NetAddress.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace kz {

class PortInbox {
public:
    // Datagrams waiting beyond this are dropped, as a full socket buffer
    // drops them.
    static constexpr size_t kMaxDatagrams = 4096;

    PortInbox();
    PortInbox(const PortInbox&) = delete;
    PortInbox& operator=(const PortInbox&) = delete;

    // The receive port's inbox bound to `local`, registered until the
    // returned pointer is given back to close; null when the wake-up event
    // cannot be made.
    static std::shared_ptr<PortInbox> open(const NetAddress& local);
    static void close(const std::shared_ptr<PortInbox>& inbox);
    // The inbox of the receive port that a socket bound to `local` shares:
    // same port, and the same address or either one the wildcard.
    static std::shared_ptr<PortInbox> find(const NetAddress& local);

    // False when the datagram was dropped (too long or the inbox full).
    bool push(const void* data, size_t length, const NetAddress& from);
    // The oldest datagram into buffer (cut to capacity); 0 when none waits.
    size_t pop(void* buffer, size_t capacity, NetAddress* from);
    bool empty() const;
    // Readable while datagrams wait: for a poll set beside the socket.
    int wakeHandle() const { return mWake.readHandle(); }

private:
    struct Datagram {
        NetAddress from;
        std::vector<uint8_t> bytes;
    };

    NetAddress mLocal;
    mutable std::mutex mMutex;
    std::deque<Datagram> mDatagrams;
    // The queue's length, read without the lock: a receive port checks its
    // inbox before every datagram, and it is almost always empty.
    std::atomic<size_t> mQueued{0};
    Event mWake;
};

} // namespace kz
