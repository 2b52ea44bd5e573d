#include "tests/support/UdpMangler.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tw::test {

namespace {

int bindLoopback(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

} // namespace

UdpMangler::UdpMangler(uint32_t serverIp, uint16_t serverPort) {
    mFront = bindLoopback(&mFrontPort);
    mBack = bindLoopback(nullptr);
    mServer.sin_family = AF_INET;
    mServer.sin_addr.s_addr = htonl(serverIp);
    mServer.sin_port = htons(serverPort);
    mThread = std::thread([this] { run(); });
}

UdpMangler::~UdpMangler() {
    mStop = true;
    mThread.join();
    close(mFront);
    close(mBack);
}

void UdpMangler::setRule(Rule rule) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRule = std::move(rule);
}

size_t UdpMangler::seen(Direction direction) const {
    return direction == Direction::ToServer ? mSeenToServer.load() : mSeenToClient.load();
}

void UdpMangler::run() {
    std::vector<uint8_t> buffer(65536);
    while (!mStop) {
        pollfd fds[2] = {{mFront, POLLIN, 0}, {mBack, POLLIN, 0}};
        if (poll(fds, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            const Direction direction = i == 0 ? Direction::ToServer : Direction::ToClient;
            if (direction == Direction::ToServer) {
                mClient = from;
                mHaveClient = true;
                ++mSeenToServer;
            } else {
                ++mSeenToClient;
                if (!mHaveClient) continue;
            }
            std::vector<uint8_t> datagram(buffer.begin(), buffer.begin() + n);
            Action action = Action::Forward;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mRule) action = mRule(direction, datagram);
            }
            if (action == Action::Drop) continue;
            const int out = direction == Direction::ToServer ? mBack : mFront;
            const sockaddr_in& to = direction == Direction::ToServer ? mServer : mClient;
            for (int copies = action == Action::Duplicate ? 2 : 1; copies > 0; --copies)
                sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }
}

} // namespace tw::test
