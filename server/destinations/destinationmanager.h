// The sending side's registry of destinations, connections and transfers.
//
// Only its first pieces exist so far: its mutex, the connections with their
// senders, its part in bandwidth balancing, and the deletion of transfer
// records that a sender's thread asks for. Destinations, transfers and
// persistence are added here as the manager is built.
//
// It never waits for a sender thread (to stop, or to run a request) while
// it holds mMutex: a sender thread takes mMutex itself.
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

    // Registers a connection's sender (not yet running) and lends it mMutex
    // and deleteTransfer, which its thread uses when the receiver asks for a
    // deletion. Returns the sender, now owned here. Takes mMutex.
    Sender* addConnection(const std::string& connectionId, std::unique_ptr<Sender> sender);

    // Deletes the record of a transfer, wherever it is registered, through
    // its sender's deleteTransfer (which refuses a queued transfer with
    // "Transfer still in use."). Takes mMutex: the sender thread calls it
    // holding no lock, and nothing here waits for a sender thread.
    Outcome<bool> deleteTransfer(const std::string& transferId);

    Mutex mMutex;
    std::shared_ptr<RateBalancer> mRateBalancer;
    std::map<std::string, Connection> mConnById;
};

} // namespace kz
