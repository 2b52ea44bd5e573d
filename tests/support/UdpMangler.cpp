/*
 * Relays UDP on loopback between one client and a server, with a background thread that applies a
 * rule to each datagram: forward, drop, duplicate or hold it back. The client sends to the front
 * socket. The thread passes those datagrams through the back socket to mServer, and sends the
 * server's replies to the last client address seen on the front socket. setRule or setRandomFaults
 * installs the rule under mMutex, which the thread also holds while it calls the rule. Held
 * datagrams go out when a later one in the same direction is sent, when more than kMaxHeld pile
 * up, or after 20 ms of quiet.
 */
#include "tests/support/UdpMangler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace tw::test {

namespace {

int bindLoopback(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // A sender's first pass arrives as one burst: with the default buffer the
    // kernel dropped more of it here than the faults a test asks for. Tests
    // run as root, so the limit can be passed; otherwise take what is allowed.
    const int buffer = 4 << 20;
    // The FORCE option ignores the system limit but needs privilege; when it fails, the plain
    // option is capped at the limit.
    for (const auto& [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
        if (setsockopt(fd, SOL_SOCKET, force, &buffer, sizeof buffer) != 0)
            (void)setsockopt(fd, SOL_SOCKET, plain, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

// Held datagrams beyond this many go out oldest first, so a long run of
// holds reorders without piling up.
constexpr size_t kMaxHeld = 8;

} // namespace

// The front socket faces the client, and mFrontPort is the port the client must send to. The back
// socket faces the server.
UdpMangler::UdpMangler(uint32_t serverIp, uint16_t serverPort) {
    mFront = bindLoopback(&mFrontPort);
    mBack = bindLoopback(nullptr);
    mServer.sin_family = AF_INET;
    mServer.sin_addr.s_addr = htonl(serverIp);
    mServer.sin_port = htons(serverPort);
    // The thread starts last, after every field that run reads has been set.
    mThread = std::thread([this] { run(); });
}

UdpMangler::~UdpMangler() {
    // mStop is checked once per poll round, so join waits at most about one 20 ms poll plus that
    // round's work.
    mStop = true;
    mThread.join();
    close(mFront);
    close(mBack);
    // Only setRandomFaults sets a seed, so a hand-written rule prints nothing.
    const std::optional<uint64_t> used = seed();
    if (used && ::testing::Test::HasFailure()) {
        std::fprintf(stderr, "UdpMangler: random faults seed %llu (TW_MANGLER_SEED=%llu repeats them)\n",
                     static_cast<unsigned long long>(*used), static_cast<unsigned long long>(*used));
    }
}

void UdpMangler::setRule(Rule rule) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRule = std::move(rule);
    mSeed.reset();
}

void UdpMangler::setRandomFaults(uint64_t seed, const Faults& toServer, const Faults& toClient) {
    // The rule is built outside the lock and swapped in under it, so the relay thread never calls
    // a rule that is half replaced.
    Rule rule = randomRule(seed, toServer, toClient);
    std::lock_guard<std::mutex> lock(mMutex);
    mRule = std::move(rule);
    mSeed = seed;
}

std::optional<uint64_t> UdpMangler::seed() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeed;
}

size_t UdpMangler::seen(Direction direction) const {
    return counters(direction).seen.load();
}
size_t UdpMangler::dropped(Direction direction) const {
    return counters(direction).dropped.load();
}
size_t UdpMangler::duplicated(Direction direction) const {
    return counters(direction).duplicated.load();
}
size_t UdpMangler::held(Direction direction) const {
    return counters(direction).held.load();
}

UdpMangler::Rule UdpMangler::randomRule(uint64_t seed, const Faults& toServer, const Faults& toClient) {
    struct State {
        std::mt19937_64 toServer;
        std::mt19937_64 toClient;
    };
    // Two streams from one seed (the second from the seed XOR a fixed odd
    // constant), so the two directions never make the same decisions.
    auto state = std::make_shared<State>();
    state->toServer.seed(seed);
    state->toClient.seed(seed ^ 0x9e3779b97f4a7c15ull);
    // Copies of the rule share one pair of generators through the shared state, and each datagram
    // takes one draw. With drop 0.1, duplicate 0.05 and reorder 0.2: u = 0.07 drops, 0.12
    // duplicates, 0.3 holds and 0.4 forwards.
    return [state, toServer, toClient](Direction direction, std::vector<uint8_t>&) {
        const bool up = direction == Direction::ToServer;
        const Faults& faults = up ? toServer : toClient;
        std::mt19937_64& random = up ? state->toServer : state->toClient;
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        if (u < faults.drop) return Action::Drop;
        if (u < faults.drop + faults.duplicate) return Action::Duplicate;
        if (u < faults.drop + faults.duplicate + faults.reorder) return Action::Hold;
        return Action::Forward;
    };
}

uint64_t UdpMangler::chooseSeed() {
    // The variable is read as decimal, and text that does not parse gives 0. When it is unset or
    // empty, two 32-bit draws are joined into one 64-bit seed.
    if (const char* text = std::getenv("TW_MANGLER_SEED"); text && *text)
        return std::strtoull(text, nullptr, 10);
    std::random_device device;
    return (uint64_t(device()) << 32) | device();
}

void UdpMangler::send(Direction direction, const std::vector<uint8_t>& datagram) {
    // Replies leave through the front socket, so the client sees them come from the port it sent
    // to.
    const int out = direction == Direction::ToServer ? mBack : mFront;
    const sockaddr_in& to = direction == Direction::ToServer ? mServer : mClient;
    sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

void UdpMangler::releaseHeld(Direction direction) {
    // Sends the held datagrams in the order they arrived.
    auto& held = direction == Direction::ToServer ? mHeldToServer : mHeldToClient;
    while (!held.empty()) {
        send(direction, held.front());
        held.pop_front();
    }
}

void UdpMangler::run() {
    std::vector<uint8_t> buffer(65536);
    while (!mStop) {
        pollfd fds[2] = {{mFront, POLLIN, 0}, {mBack, POLLIN, 0}};
        // A poll error counts as quiet too. Held datagrams to the client wait until a client
        // address is known.
        if (poll(fds, 2, 20) <= 0) {
            // Quiet: nothing follows what was held back.
            releaseHeld(Direction::ToServer);
            if (mHaveClient) releaseHeld(Direction::ToClient);
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            // Reads one datagram from each ready socket per round.
            const ssize_t n = recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            const Direction direction = i == 0 ? Direction::ToServer : Direction::ToClient;
            Counters& count = counters(direction);
            if (direction == Direction::ToServer) {
                // The client address is updated on every datagram, so a client that rebinds gets
                // later replies at its new port.
                mClient = from;
                mHaveClient = true;
                ++count.seen;
            } else {
                ++count.seen;
                // A server datagram that comes before any client datagram is counted but discarded
                // without calling the rule.
                if (!mHaveClient) continue;
            }
            std::vector<uint8_t> datagram(buffer.begin(), buffer.begin() + n);
            Action action = Action::Forward;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // The rule gets the datagram by reference and may change it before it is sent.
                if (mRule) action = mRule(direction, datagram);
            }
            switch (action) {
            case Action::Drop:
                ++count.dropped;
                break;
            case Action::Hold: {
                ++count.held;
                auto& held = direction == Direction::ToServer ? mHeldToServer : mHeldToClient;
                held.push_back(std::move(datagram));
                // For example, the ninth datagram held in a row sends out the oldest of the nine.
                if (held.size() > kMaxHeld) {
                    send(direction, held.front());
                    held.pop_front();
                }
                break;
            }
            case Action::Duplicate:
                ++count.duplicated;
                // Both copies go out before the held datagrams, so the held ones arrive after
                // them.
                send(direction, datagram);
                send(direction, datagram);
                releaseHeld(direction);
                break;
            case Action::Forward:
                send(direction, datagram);
                // Held datagrams follow the one just forwarded, which is what reorders them.
                releaseHeld(direction);
                break;
            }
        }
    }
}

} // namespace tw::test
