#include "server/destinations/destinationmanager.h"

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

} // namespace kz
