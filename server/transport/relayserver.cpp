/*
 * Runs the relay's accept loop and one tunnel per accepted TCP connection. run() listens, tunes
 * each accepted socket, links a heap-allocated Connection into the server's list and starts a
 * detached thread on it. That thread reads the hello, sets up the tunnel's UDP socket and then
 * waits on both sockets. It passes TCP frames to UDP through handleControlEvent and UDP datagrams
 * back to TCP through handleExternalEvent. When the tunnel ends, its own thread closes the TCP
 * socket, unlinks the Connection and deletes it, so the connection list under mMutex is the only
 * state that threads share.
 */
#include "server/transport/relayserver.h"

#include "arch/Debug.h"
#include "server/transport/qivsocket.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace kz {

bool RelayServer::run(const NetAddress& listenAddress, std::string* failure) {
    Q7_INFO("Listening for server connections on %s\n", listenAddress.toString().c_str());

    TCPSocket listener;
    if (!listener.create() || !listener.listen(listenAddress)) {
        // errno is copied before logging, since the log call may overwrite it; the one copy feeds
        // both the log text and failure.
        const int error = errno;
        Q7_ERROR("Failed to create listening socket: %s\n", Socket::systemErrorMsg(error).c_str());
        if (failure != nullptr) *failure = std::strerror(error);
        return false;
    }

    for (;;) {
        NetAddress peer;
        TCPSocket socket = listener.accept(&peer);
        // A failed accept only skips that attempt; the loop has no exit, so run() returns only
        // when the listener cannot be set up.
        if (!socket.isValid()) continue;

        socket.setBufferSizes(kTcpBufferBytes, kTcpBufferBytes);
        socket.setKeepAlive(true, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds);
        Socket::BufferSizes granted;
        // The granted sizes are read now, while this thread still owns the socket; after the move
        // and the thread start, the socket belongs to the tunnel.
        socket.bufferSizes(&granted);

        // Once its thread starts, the tunnel owns this object and frees it itself; on a failed
        // start it is unlinked and freed below, still under the lock.
        auto* connection = new Connection;
        connection->socket = std::move(socket);
        connection->peer = peer;
        connection->server = this;

        bool started;
        {
            // Held across the start so that a tunnel that ends at once cannot
            // free its Connection (and Thread) before run() has returned.
            std::lock_guard<Mutex> lock(mMutex);
            link(connection);
            started = connection->thread.run([connection] { return staticConnectionThreadEntry(connection); },
                                             "relay", Thread::kDetached);
            if (!started) {
                // Unlinking before delete keeps mHead and mCount consistent, and the lock is still
                // held, so no tunnel thread that is ending can see the list in between.
                unlink(connection);
                delete connection;
            }
        }
        if (started) {
            Q7_INFO("Server connection established: TCP recv buffer %d bytes [asked for %d]; send buffer %d "
                    "bytes [asked for %d]\n",
                    static_cast<int>(granted.recvSize), static_cast<int>(kTcpBufferBytes),
                    static_cast<int>(granted.sendSize), static_cast<int>(kTcpBufferBytes));
        } else {
            Q7_ERROR("Failed to create thread.\n");
        }
    }
}

size_t RelayServer::connectionCount() {
    std::lock_guard<Mutex> lock(mMutex);
    // Read under the lock because tunnel threads change mCount when they end.
    return mCount;
}

// Pushes onto the head of the doubly linked list in constant time; the caller must hold mMutex.
void RelayServer::link(Connection* connection) {
    connection->prev = nullptr;
    connection->next = mHead;
    if (mHead) mHead->prev = connection;
    mHead = connection;
    ++mCount;
}

// Removes the entry from any position in constant time; an entry with no prev is the head. The
// caller holds mMutex and passes a linked entry, or mCount drifts.
void RelayServer::unlink(Connection* connection) {
    if (connection->prev)
        connection->prev->next = connection->next;
    else
        mHead = connection->next;
    if (connection->next) connection->next->prev = connection->prev;
    connection->prev = connection->next = nullptr;
    --mCount;
}

int RelayServer::staticConnectionThreadEntry(Connection* connection) {
    RelayServer* server = connection->server;
    server->connectionThreadEntry(connection);
    // The socket is closed before the lock is taken, so a slow close holds up neither accepts nor
    // other tunnels' exits; taking mMutex also waits until run() has left its start block.
    connection->socket.close();
    std::lock_guard<Mutex> lock(server->mMutex);
    server->unlink(connection);
    delete connection;
    return 0;
}

void RelayServer::connectionThreadEntry(Connection* connection) {
    TCPSocket& tcp = connection->socket;

    // The hello is a fixed-size block read in full; a short read or a failed decode ends the
    // tunnel before any UDP socket exists.
    uint8_t helloBytes[kRelayHelloSize];
    if (!tcp.recvAll(helloBytes, sizeof helloBytes)) {
        Q7_ERROR("Failed to receive handshake packet. Closing control port connection.\n");
        return;
    }
    RelayHello hello;
    if (decodeRelayHello(helloBytes, sizeof helloBytes, &hello) != RelayDecodeResult::Ok) {
        Q7_ERROR("Incorrect handshake packet received. Closing control port connection.\n");
        return;
    }

    UDPSocket udp;
    // Hello addresses and ports arrive in network byte order and are used as such. Any failure in
    // this UDP setup returns without a log line and closes the tunnel.
    const NetAddress local(hello.localNetIp, hello.localNetPort, NetAddress::kNetworkOrder);
    if (!udp.create(local)) return;
    if (!udp.setBufferSizes(hello.recvBufferSize, hello.sendBufferSize)) return;
    if (!udp.setNonBlocking(true)) return;
    NetAddress destination;
    // A zero destination leaves the UDP socket unrestricted; only a nonzero one is applied with
    // restrictDestination.
    if (hello.destNetIp != 0) {
        destination = NetAddress(hello.destNetIp, hello.destNetPort, NetAddress::kNetworkOrder);
        if (!udp.restrictDestination(destination)) return;
    }

    // The addresses and buffer sizes are queried and formatted only when the info channel is on.
    if (q7::Debug::isChannelEnabled(q7::Debug::INFO)) {
        NetAddress bound;
        udp.boundAddress(&bound);
        const std::string toDestination =
            destination.isValid() ? " -> UDP [" + destination.toString() + "]" : std::string();
        Q7_INFO("Connection established: tunnel TCP [%s] <-> UDP [%s]%s\n", connection->peer.toString().c_str(),
                bound.toString().c_str(), toDestination.c_str());
        Socket::BufferSizes granted;
        udp.bufferSizes(&granted);
        Q7_INFO("    UDP outgoing recv buffer %d bytes [asked for %d]; send buffer %d bytes [asked for %d]\n",
                static_cast<int>(granted.recvSize), static_cast<int>(hello.recvBufferSize),
                static_cast<int>(granted.sendSize), static_cast<int>(hello.sendBufferSize));
    }

    for (;;) {
        // A timeout of -1 waits without limit; an interruption on either socket restarts the wait
        // before anything is read.
        const auto [tcpReady, udpReady] = pollSockets(tcp, Socket::kPollRead, udp, Socket::kPollRead, -1);
        if (tcpReady == Socket::kPollInterrupted || udpReady == Socket::kPollInterrupted) continue;

        // Readable TCP carries one control message; any TCP state other than readable or timeout,
        // such as an error or hang-up, ends the tunnel. Both sockets can be served in the same
        // pass.
        if (tcpReady == Socket::kPollReadable) {
            if (!handleControlEvent(tcp, udp)) break;
        } else if (tcpReady != Socket::kPollTimeout) {
            break;
        }

        // An error report alone (an ICMP refusal for the connected peer) is
        // taken off the socket by the receive, which fails and is ignored;
        // left pending it would wake every wait at once, for ever.
        if (udpReady == Socket::kPollReadable || udpReady == Socket::kPollError) {
            if (!handleExternalEvent(tcp, udp)) {
                Q7_WARNING("Shutting down due to TCP send error/disconnect.\n");
                Q7_INFO("Closing relay connection.\n");
                return;
            }
        }
    }
    Q7_WARNING("Shutting down due to TCP recv error/disconnect.\n");
    Q7_INFO("Closing relay connection.\n");
}

bool RelayServer::handleControlEvent(TCPSocket& tcp, UDPSocket& udp) {
    uint8_t header[kRelayFrameHeaderSize];
    // Only the type byte is read first, so a hello and a frame are told apart before deciding how
    // many more bytes to take.
    if (!tcp.recvAll(header, 1)) return false;

    if (header[0] == RelayMessage_Hello) {
        // Only the type byte is taken; a confused client disturbs nobody but
        // its own tunnel.
        Q7_ERROR("Handshake message received after the connection was established.\n");
        return true;
    }
    if (header[0] != RelayMessage_Frame) {
        Q7_ERROR("Unknown message type %u\n", static_cast<unsigned>(header[0]));
        return false;
    }

    if (!tcp.recvAll(header + 1, kRelayFrameHeaderSize - 1)) {
        Q7_ERROR("Failed to recv.\n");
        return false;
    }
    RelayFrameHeader frame;
    // The decoder refuses a frame whose length is too big, so the read into datagram below stays
    // within its kRelayMaxDatagram bytes.
    if (decodeRelayFrameHeader(header, sizeof header, &frame) != RelayDecodeResult::Ok) {
        Q7_ERROR("Protocol error: data packet too big.\n");
        return false;
    }
    uint8_t datagram[kRelayMaxDatagram];
    if (frame.length > 0 && !tcp.recvAll(datagram, frame.length)) {
        Q7_ERROR("Failed to recv.\n");
        return false;
    }
    // A datagram that cannot be sent is lost, as it would be on the network.
    if (frame.netIp == 0) {
        // A zero address takes the send without an address; any other goes to the address and port
        // the frame names, both in network order. A zero-length frame still sends an empty
        // datagram.
        udp.send(datagram, frame.length);
    } else {
        udp.send(datagram, frame.length, NetAddress(frame.netIp, frame.netPort, NetAddress::kNetworkOrder));
    }
    return true;
}

bool RelayServer::handleExternalEvent(TCPSocket& tcp, UDPSocket& udp) {
    uint8_t frame[MAX_RELAY_PACKET];
    NetAddress from;
    // The datagram lands just past the header's room, so the header is encoded in place and header
    // and payload leave in a single sendAll.
    const ssize_t received = udp.recv(frame + kRelayFrameHeaderSize, kRelayMaxDatagram, &from);
    // A failed receive, including one that only clears a pending error, keeps the tunnel open;
    // only a failed TCP send returns false.
    if (received < 0) return true;

    RelayFrameHeader header;
    header.netIp = from.netIpAddress();
    header.netPort = from.netPort();
    // The frame's length field carries the received byte count.
    header.length = static_cast<uint16_t>(received);
    encodeRelayFrameHeader(header, frame);
    return tcp.sendAll(frame, kRelayFrameHeaderSize + static_cast<size_t>(received));
}

} // namespace kz
