// The receive server's own state: local authentication, requests, sources
// and their bandwidth shares. The operations for other threads and the
// completed-transfer files are in receiveroperations.cpp.
#include "server/receiver/receiver.h"

#include "server/transport/ratebalancer.h"

#include <crypto++/misc.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace kz {

namespace {

// Equal bytes, in time that does not depend on where the texts differ.
bool sameBytes(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    const bool prefix = CryptoPP::VerifyBufsEqual(reinterpret_cast<const CryptoPP::byte*>(a.data()),
                                                  reinterpret_cast<const CryptoPP::byte*>(b.data()), n);
    return prefix & (a.size() == b.size());
}

} // namespace

Receiver::Receiver(ReceiverStaging* staging, DestinationManager* destinations, const Clock& clock)
    : mClock(&clock),
      mRPC(staging, destinations),
      mProcessor(RequestProcessor::kDowngrade),
      mSources(),
      mFileWriter(clock),
      mStaging(staging) {
    clear();
}

void Receiver::setRateBalancer(std::shared_ptr<RateBalancer> balancer) { mRateBalancer = std::move(balancer); }

bool Receiver::authLocal(const std::string& user, const std::string& token) const {
    if (!mLocalAuth.enabled) return false;
    // Both compared whatever the first gives, so the time tells nothing.
    const bool userMatches = sameBytes(user, mLocalAuth.userName);
    const bool tokenMatches = sameBytes(token, mLocalAuth.token);
    return userMatches & tokenMatches;
}

bool Receiver::processRequests(std::list<Request>* again) { return processRequestQueue(mRequests, again) != 2; }

void Receiver::updateActiveSources() {
    mActiveSources.erase(std::remove_if(mActiveSources.begin(), mActiveSources.end(),
                                        [](const ReceiverSource* source) { return source->activeTransferCount() == 0; }),
                         mActiveSources.end());
    if (mActiveSources.size() == mReportedActiveSources) return;
    if (mRateBalancer) mRateBalancer->receiverSourceCountChanged(this, mActiveSources.size());
    mReportedActiveSources = mActiveSources.size();
}

void Receiver::updateBandwidthLimits() {
    if (!mBandwidthLimit.active) return;
    const size_t n = std::min<size_t>(mActiveSources.size(), mBandwidthLimit.maxSources);
    const float share = n == 0 ? 0.0f : mBandwidthLimit.bytesPerSecond / static_cast<float>(n);
    for (size_t i = 0; i < mActiveSources.size(); ++i) mActiveSources[i]->setBandwidthCap(i < n ? share : 0.0f);
}

void Receiver::clear() {
    // Transfers first: each reports its end to its source.
    mDeletedTransfers.clear();
    mTransfers.clear();
    mActiveSources.clear();
    mSources.clear();
    mLiveSources.clear();
    std::lock_guard<Mutex> lock(mCompletedMutex);
    mCompletedTransfers.clear();
    mCompletedChanged = false;
    mRemovedRecords.clear();
}

} // namespace kz
