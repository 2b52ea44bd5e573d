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

Response DestinationManager::deleteTransfer(const std::string& transferId) {
    std::lock_guard<Mutex> lock(mMutex);
    for (auto& entry : mConnById) {
        if (!entry.second.sender) continue;
        for (auto& destination : entry.second.sender->mUserDestinations) {
            const auto found = destination.second->getTransfer(transferId);
            if (!found.success()) continue;
            if (found.value()->queueState(std::memory_order_acquire) != TransferNotQueued) {
                return Response("Transfer still in use.", OperationFailed);
            }
            (void)destination.second->deleteTransfer(transferId);
            return Response();
        }
    }
    return Response("Transfer not found.", OperationFailed);
}

} // namespace kz
