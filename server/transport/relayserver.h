// The relay server: carries the datagrams of relay-mode sockets between a
// TCP connection and a UDP socket it owns on the client's behalf.
//
// Each accepted TCP connection is one tunnel. Its first 28 bytes are a
// RelayHello (see server/transport/qivsocket.h) that says where to bind the tunnel's
// UDP socket, which buffer sizes to ask for and, optionally, the one peer
// to connect it to. After that, frames read from TCP are sent as datagrams
// and datagrams received on UDP are framed back with their sender's address.
//
// The hello carries no credential: anyone who can reach the control port
// can open a tunnel and send datagrams from this host. Expose the port only
// to trusted servers and run the relay under an account of its own (port
// reuse is shared only among sockets of one effective user).
//
// Thread safety: run() accepts on the calling thread and never returns once
// it listens. Each tunnel runs on its own detached "relay" thread that owns
// its TCP and UDP sockets alone; the server's mutex guards only the list of
// live connections while one is linked or unlinked. A failure ends only its
// own tunnel.
#pragma once

#include "arch/Mutex.h"
#include "arch/NetAddress.h"
#include "arch/Socket.h"
#include "arch/Thread.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kz {

class RelayServer {
public:
    // Every accepted connection asks for this much TCP buffer each way, so
    // a tunnel can keep a long fat path busy.
    static constexpr unsigned kTcpBufferBytes = 5242880;
    static constexpr unsigned kKeepAliveIdleSeconds = 30;
    static constexpr unsigned kKeepAliveIntervalSeconds = 2;

    struct Connection {
        Connection* prev = nullptr;
        Connection* next = nullptr;
        Thread thread;
        TCPSocket socket;
        NetAddress peer;
        RelayServer* server = nullptr;
    };

    RelayServer() = default;
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // False when the listening socket cannot be set up (the system's reason
    // in `failure` when given); otherwise accepts for ever. The object must
    // outlive every tunnel, so it lives as long as the process.
    bool run(const NetAddress& listenAddress, std::string* failure = nullptr);

    // Live tunnels, for tests and diagnostics.
    size_t connectionCount();

private:
    static int staticConnectionThreadEntry(Connection* connection);
    void connectionThreadEntry(Connection* connection);
    bool handleControlEvent(TCPSocket& tcp, UDPSocket& udp);
    bool handleExternalEvent(TCPSocket& tcp, UDPSocket& udp);

    void link(Connection* connection);
    void unlink(Connection* connection);

    Mutex mMutex;
    Connection* mHead = nullptr;
    size_t mCount = 0;
};

} // namespace kz
