#include "tests/support/transfer/ReceiverServer.h"

#include "server/runtime/atrest.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/filemapper.h"
#include "server/users/user.h"

#include "arch/CrashLog.h"

#include <array>
#include <mutex>
#include <random>
#include <vector>

namespace tw::test {

ReceiverServer::~ReceiverServer() {
    stop();
}

bool ReceiverServer::start(const Options& options) {
    // Stopping first lets start be called on a running server; the old receiver is replaced.
    stop();
    mReceiver = std::make_unique<kz::Receiver>(&mStaging, &mDestinations);
    mBalancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{mReceiver.get()});
    // As the server wires it: the balancer's calls take these.
    mBalancer->setSenderMutex(&mSenderMutex);
    mBalancer->setReceiverMutex(&mReceiversMutex);
    mReceiver->setRateBalancer(mBalancer);
    if (options.maxPacketSize != 0) mReceiver->setMaxPacketSizeForTesting(options.maxPacketSize);
    std::array<uint8_t, 12> uid{};
    for (size_t i = 0; i < uid.size(); ++i) uid[i] = uint8_t(i + 1);
    mInstanceId = options.instanceId;
    if (mInstanceId == 0) {
        std::random_device random;
        // Two 32-bit draws fill 64 bits; OR 1 makes the id odd, so it is never 0, the value that
        // asks for a random one.
        mInstanceId = (uint64_t(random()) << 32 | random()) | 1;
    }
    const kz::NetAddress bind(0x7F000001u, options.port, kz::NetAddress::kHostOrder);
    if (!mReceiver->start(options.stateDir, uid, mInstanceId, true, bind, false, false, options.encryption,
                          kz::NetAddress(), options.localAuth, false, options.writeThreads, options.cacheBytes,
                          nullptr, &mStaging, nullptr, &mTokens, false)) {
        mReceiver->stop();
        return false;
    }
    // A bound port of 0 counts as a failed start.
    mPort = mReceiver->boundPort();
    return mPort != 0;
}

void ReceiverServer::stop() {
    // With no receiver only the pointers and port are cleared, so stop may be called repeatedly.
    if (mReceiver) mReceiver->stop();
    mReceiver.reset();
    mBalancer.reset();
    mPort = 0;
}

void ReceiverServer::initProcess(const char* name) {
    static std::once_flag once;
    // Only the first caller's name is used; later calls do nothing.
    std::call_once(once, [name] {
        q7::crashLog_initialize(name);
        kz::FileMapper::initMmapHandler();
        kz::initUser("", {}, {});
        kz::TriggerManager::init();
        kz::setAtRestSecret(kz::generateAtRestSecret());
    });
}

} // namespace tw::test
