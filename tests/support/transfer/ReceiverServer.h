// A real receive server wired as the server wires it: a kz::Receiver with
// its staging, destination manager and shared tokens, and a rate balancer
// whose calls take the sender and receiver mutexes. Used in the test
// process by ReceiverServerFixture and as a process of its own by the
// receiver_server program, for tests that kill the receiver.
//
// Thread safety: none; one thread starts and stops it.
#pragma once

#include "server/destinations/destinationmanager.h"
#include "server/receiver/receiver.h"
#include "server/receiver/receiverstaging.h"
#include "server/transport/ratebalancer.h"
#include "server/users/sharedtokenmanager.h"

#include "arch/Mutex.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tw::test {

class ReceiverServer {
public:
    struct Options {
        // Records and pending part files go here; empty: nothing persisted.
        boost::filesystem::path stateDir;
        // 0: a random one, so that every start is a new instance.
        uint64_t instanceId = 0;
        // The address bound is 127.0.0.1:port (0: any free port).
        uint16_t port = 0;
        kz::Receiver::LocalAuthParams localAuth;
        kz::Receiver::EncryptionParams encryption;
        uint32_t writeThreads = 4;
        uint64_t cacheBytes = 16u << 20;
        // The largest datagram the receiver sends; 0: the socket's default.
        uint32_t maxPacketSize = 0;
    };

    ReceiverServer() = default;
    // Stops.
    ~ReceiverServer();
    ReceiverServer(const ReceiverServer&) = delete;
    ReceiverServer& operator=(const ReceiverServer&) = delete;

    // Starts a new receiver (a running one is stopped first); false when it
    // would not start.
    bool start(const Options& options);
    void stop();

    kz::Receiver* receiver() { return mReceiver.get(); }
    uint16_t port() const { return mPort; }
    uint64_t instanceId() const { return mInstanceId; }
    kz::SharedTokenManager& tokens() { return mTokens; }
    // The balancer the receiver reports its sources to, and the destination
    // manager lent to it as the senders' side.
    std::shared_ptr<kz::RateBalancer>& balancer() { return mBalancer; }
    kz::DestinationManager& destinations() { return mDestinations; }

    // Process-wide set-up a receiver needs once (crash log, file mapper
    // signal handler, users, trigger service, at-rest secret); idempotent.
    // Call before other threads exist when the process has just started.
    static void initProcess(const char* name);

private:
    kz::ReceiverStaging mStaging;
    kz::DestinationManager mDestinations;
    kz::SharedTokenManager mTokens;
    kz::Mutex mSenderMutex;
    kz::Mutex mReceiversMutex;
    std::shared_ptr<kz::RateBalancer> mBalancer;
    std::unique_ptr<kz::Receiver> mReceiver;
    uint16_t mPort = 0;
    uint64_t mInstanceId = 0;
};

} // namespace tw::test
