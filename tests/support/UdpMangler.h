// A UDP forwarder on loopback that can drop, duplicate or alter datagrams
// between one client and one server, for tests of protocols that must
// survive a lossy or hostile path.
//
// The client sends to frontAddress(); the forwarder passes each datagram on
// to the server from its own back socket, and the server's answers back to
// the client that last sent. A rule sees every datagram with its direction
// and decides what happens to it; it may change the bytes in place.
//
// Thread safety: the forwarder runs on its own thread; the rule is called on
// that thread only. setRule and the counters may be used from any thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tw::test {

class UdpMangler {
public:
    enum class Direction { ToServer, ToClient };
    enum class Action { Forward, Drop, Duplicate };
    using Rule = std::function<Action(Direction, std::vector<uint8_t>&)>;

    // Forwards to the server at ip:port (host order).
    UdpMangler(uint32_t serverIp, uint16_t serverPort);
    ~UdpMangler();
    UdpMangler(const UdpMangler&) = delete;
    UdpMangler& operator=(const UdpMangler&) = delete;

    uint32_t frontIp() const { return 0x7F000001; }
    uint16_t frontPort() const { return mFrontPort; }
    void setRule(Rule rule);
    // Datagrams seen, by direction, before any rule acted.
    size_t seen(Direction direction) const;

private:
    void run();

    int mFront = -1;
    int mBack = -1;
    uint16_t mFrontPort = 0;
    sockaddr_in mServer{};
    sockaddr_in mClient{};
    bool mHaveClient = false;
    std::atomic<bool> mStop{false};
    std::atomic<size_t> mSeenToServer{0};
    std::atomic<size_t> mSeenToClient{0};
    mutable std::mutex mMutex;
    Rule mRule;
    std::thread mThread;
};

} // namespace tw::test
