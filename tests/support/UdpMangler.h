// A UDP forwarder on loopback that can drop, duplicate, reorder or alter
// datagrams between one client and one server, for tests of protocols that
// must survive a lossy or hostile path.
//
// The client sends to frontAddress(); the forwarder passes each datagram on
// to the server from its own back socket, and the server's answers back to
// the client that last sent. A rule sees every datagram with its direction
// and decides what happens to it; it may change the bytes in place.
//
// Reordering: a datagram a rule holds back is sent right after the next
// datagram forwarded in the same direction, or once that direction has been
// quiet for a poll interval (so the last datagram of a burst is not stuck).
//
// Random faults: randomRule() drops, duplicates and holds back datagrams at
// given rates, both ways, from a seed. Each direction draws from its own
// generator, so the decisions for the n-th datagram of a direction depend
// only on the seed and n, never on how the two directions interleave. The
// seed is printed when the test that used it fails; TW_MANGLER_SEED=<seed>
// makes chooseSeed() give it again.
//
// Thread safety: the forwarder runs on its own thread; the rule is called on
// that thread only. setRule and the counters may be used from any thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tw::test {

class UdpMangler {
public:
    enum class Direction { ToServer, ToClient };
    // Hold: sent after the next datagram of its direction (reordering).
    enum class Action { Forward, Drop, Duplicate, Hold };
    using Rule = std::function<Action(Direction, std::vector<uint8_t>&)>;

    // Rates in [0, 1] of one direction; their sum must not exceed 1.
    struct Faults {
        double drop = 0;
        double duplicate = 0;
        double reorder = 0;
    };

    // Forwards to the server at ip:port (host order).
    UdpMangler(uint32_t serverIp, uint16_t serverPort);
    // Prints the random-fault seed when the current test has failed.
    ~UdpMangler();
    UdpMangler(const UdpMangler&) = delete;
    UdpMangler& operator=(const UdpMangler&) = delete;

    uint32_t frontIp() const { return 0x7F000001; }
    uint16_t frontPort() const { return mFrontPort; }
    void setRule(Rule rule);
    // Installs randomRule(seed, ...) and remembers the seed for the report.
    void setRandomFaults(uint64_t seed, const Faults& toServer, const Faults& toClient);
    std::optional<uint64_t> seed() const;

    // Datagrams seen, by direction, before any rule acted.
    size_t seen(Direction direction) const;
    // What the rules did, by direction.
    size_t dropped(Direction direction) const;
    size_t duplicated(Direction direction) const;
    size_t held(Direction direction) const;

    // A rule of seeded random faults (see above); usable on its own to
    // replay the decisions.
    static Rule randomRule(uint64_t seed, const Faults& toServer, const Faults& toClient);
    // TW_MANGLER_SEED when set, else a fresh random seed.
    static uint64_t chooseSeed();

private:
    struct Counters {
        std::atomic<size_t> seen{0};
        std::atomic<size_t> dropped{0};
        std::atomic<size_t> duplicated{0};
        std::atomic<size_t> held{0};
    };

    void run();
    Counters& counters(Direction direction) { return direction == Direction::ToServer ? mToServer : mToClient; }
    const Counters& counters(Direction direction) const {
        return direction == Direction::ToServer ? mToServer : mToClient;
    }
    void send(Direction direction, const std::vector<uint8_t>& datagram);
    void releaseHeld(Direction direction);

    int mFront = -1;
    int mBack = -1;
    uint16_t mFrontPort = 0;
    sockaddr_in mServer{};
    sockaddr_in mClient{};
    bool mHaveClient = false;
    std::atomic<bool> mStop{false};
    Counters mToServer;
    Counters mToClient;
    // Held-back datagrams by direction; forwarder thread only.
    std::deque<std::vector<uint8_t>> mHeldToServer;
    std::deque<std::vector<uint8_t>> mHeldToClient;
    mutable std::mutex mMutex;
    Rule mRule;
    std::optional<uint64_t> mSeed;
    std::thread mThread;
};

} // namespace tw::test
