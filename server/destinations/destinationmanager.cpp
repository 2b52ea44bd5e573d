#include "server/destinations/destinationmanager.h"

#include "server/sender/transferdata.h"
#include "server/transport/ratebalancer.h"

#include <mutex>

namespace kz {

void DestinationManager::setRateBalancer(std::shared_ptr<RateBalancer>& balancer) {
    mRateBalancer = balancer;
    mRateBalancer->setSenderMutex(&mMutex);
    mRateBalancer->setSendRateLimitReset([](DestinationManager& manager) { manager.resetSendRateLimit(); });
}

void DestinationManager::resetSendRateLimit() {
    std::lock_guard<Mutex> lock(mMutex);
    for (auto& entry : mConnById)
        if (entry.second.sender) (void)entry.second.sender->requestSetSendRateLimit(-1);
}

Sender* DestinationManager::addConnection(const std::string& connectionId, std::unique_ptr<Sender> sender) {
    Sender* added = sender.get();
    added->setDestinationManagerCalls(&mMutex,
                                      [this](const std::string& transferId) { return deleteTransfer(transferId); });
    // A sender replaced here is stopped after the mutex is released.
    std::unique_ptr<Sender> previous;
    std::lock_guard<Mutex> lock(mMutex);
    Connection& connection = mConnById[connectionId];
    previous = std::move(connection.sender);
    connection.sender = std::move(sender);
    return added;
}

Outcome<bool> DestinationManager::deleteTransfer(const std::string& transferId) {
    std::lock_guard<Mutex> lock(mMutex);
    for (auto& entry : mConnById) {
        Sender* sender = entry.second.sender.get();
        if (!sender) continue;
        for (auto& destination : sender->mUserDestinations) {
            if (!destination.second->getTransfer(transferId).success()) continue;
            return sender->deleteTransfer(destination.first, transferId, false, 0, 0);
        }
    }
    return Outcome<bool>::fail("Transfer not found.", OperationFailed);
}

} // namespace kz
