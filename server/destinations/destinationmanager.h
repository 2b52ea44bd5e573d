// The sending side's registry of destinations, connections and transfers.
//
// Only its first pieces exist so far: its mutex, the connections with their
// senders, and its part in bandwidth balancing. Destinations, transfers and
// persistence are added here as the manager is built.
//
// Thread safety: mMutex guards mConnById. Lock order: the rate balancer's
// mutex, then mMutex. The balancer takes mMutex (lent to it as its sender
// mutex) under its own mutex, alone, and calls resetSendRateLimit under its
// own mutex too; mMutex is never held together with the receivers-list
// mutex, and nothing that holds mMutex calls into the balancer.
#pragma once

#include "arch/Mutex.h"
#include "server/sender/sender.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kz {

class RateBalancer;

class DestinationManager {
public:
    struct Connection {
        std::unique_ptr<Sender> sender;
        uint64_t destinationCount = 0;
    };

    DestinationManager() = default;
    DestinationManager(const DestinationManager&) = delete;
    DestinationManager& operator=(const DestinationManager&) = delete;

    // Keeps the shared balancer and lends it mMutex as its sender mutex.
    void setRateBalancer(std::shared_ptr<RateBalancer>& balancer);

    // Under mMutex, asks every connection's sender to drop its rate limit;
    // the responses are not awaited. The caller must not hold mMutex.
    void resetSendRateLimit();

    // Drops the record of a transfer that is not on a queue, wherever it
    // is registered. Takes mMutex: a sender thread calls it holding no lock.
    Response deleteTransfer(const std::string& transferId);

    Mutex mMutex;
    std::shared_ptr<RateBalancer> mRateBalancer;
    std::map<std::string, Connection> mConnById;
};

} // namespace kz
