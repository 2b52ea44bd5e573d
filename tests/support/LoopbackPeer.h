// A plain UDP socket on a loopback address that plays the other end of a
// connection in tests: it sends crafted datagrams and reads what arrives.
#pragma once

#include "arch/NetAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace tw::test {

class LoopbackPeer {
public:
    using Bytes = std::vector<uint8_t>;

    // Binds ip (a 127.0.0.0/8 address) on a free port.
    explicit LoopbackPeer(const char* ip = "127.0.0.1") {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        EXPECT_EQ(::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mAddress = kz::NetAddress(a, sizeof a);
    }
    ~LoopbackPeer() { ::close(mFd); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    void sendTo(const kz::NetAddress& to, const Bytes& bytes) {
        ASSERT_EQ(::sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.sockAddr()),
                           to.sockAddrLen()),
                  ssize_t(bytes.size()));
    }
    // The next datagram within a second, or nothing.
    Bytes receive() {
        timeval tv{1, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buffer[1500];
        const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes();
    }
    // Every datagram already here (on loopback a sender's datagrams are
    // here when its send returns), without waiting for more.
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        uint8_t buffer[1500];
        for (;;) {
            const ssize_t n = ::recv(mFd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buffer, buffer + n);
        }
        return out;
    }
    const kz::NetAddress& address() const { return mAddress; }

private:
    int mFd = -1;
    kz::NetAddress mAddress;
};

} // namespace tw::test
