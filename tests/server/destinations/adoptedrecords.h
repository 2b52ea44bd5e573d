// For the send engine's tests, which build a sender and its destinations by
// hand and register the sender with DestinationManager::addConnection:
// registers those destinations and their transfers in the manager as if it
// had made them, so that a deletion the receiver asks for goes the real way,
// through the transfer's record.
#pragma once

#include "server/destinations/destinationmanager.h"
#include "server/transfer/transferinfo.h"

#include "tests/server/destinations/destinationmanager_testpeer.h"

#include <mutex>
#include <string>
#include <utility>

namespace tw::test {

// A destination that the sender of the hand-registered connection already
// holds. Takes the manager's mutex.
inline void adoptDestination(kz::DestinationManager& manager, const std::string& connectionId,
                             const std::string& destinationId) {
    using Peer = kz::DestinationManagerTestPeer;
    std::lock_guard<kz::Mutex> lock(Peer::mutex(manager));
    kz::DestinationManager::Connection& connection = Peer::connections(manager).at(connectionId);
    kz::DestinationManager::Destination destination;
    destination.info.destinationId = destinationId;
    destination.connection = &connection;
    ++connection.destinationCount;
    Peer::destinations(manager).emplace(destinationId, destination);
    Peer::destinationKeys(manager).emplace(kz::DestinationManager::DestinationKey(0, 1, 0),
                                           kz::DestinationManager::DestinationIdAndToken{destinationId, {}});
}

// The record of a transfer that the test created on the sender itself; as
// in the manager, a transfer id already recorded keeps its first record.
// Takes the manager's mutex.
inline void adoptTransfer(kz::DestinationManager& manager, const kz::TransferInfo& info) {
    using Peer = kz::DestinationManagerTestPeer;
    std::lock_guard<kz::Mutex> lock(Peer::mutex(manager));
    if (!Peer::transfers(manager).emplace(info.transferId, info).second) return;
    Peer::userTransfers(manager).emplace(info.userId, std::make_pair(info.transferId, info.tokenSessionId));
}

// The same for a transfer known by its ids only.
inline void adoptTransfer(kz::DestinationManager& manager, const std::string& destinationId,
                          const std::string& transferId) {
    kz::TransferInfo info;
    info.transferId = transferId;
    info.destinationId = destinationId;
    adoptTransfer(manager, info);
}

} // namespace tw::test
