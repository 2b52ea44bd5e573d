// What the destination manager's tests share: real accounts in a private
// /etc (an owner, another user, a wrangler), users built from them as the
// API builds them (plain, wrangler, token users of a session), a real
// receive server on 127.0.0.1 to send to, and a manager wired as the server
// wires it (its own rate balancer, started with chosen settings), torn down
// in the server's shutdown order.
//
// A test file registers the environment once:
//   const auto* const sEnv = ::testing::AddGlobalTestEnvironment(
//       tw::test::destinations::environment("destinations_test", "twd"));
#pragma once

#include "server/destinations/destinationmanager.h"
#include "server/runtime/atrest.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/eventlog.h"
#include "server/transfer/filemapper.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include "arch/CrashLog.h"
#include "arch/Mutex.h"
#include "arch/NetAddress.h"

#include "tests/server/destinations/destinationmanager_testpeer.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/transfer/ReceiverServer.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace tw::test::destinations {

struct Account {
    std::string name;
    uint32_t uid = 0;
};

inline Account sOwner, sOther, sWrangler;

using UserPtr = boost::intrusive_ptr<kz::User>;
using Peer = kz::DestinationManagerTestPeer;
using DM = kz::DestinationManager;

// The process set-up: crash log, accounts <prefix>owner, <prefix>other and
// <prefix>wrangler (a wrangler), users, triggers, the file mapper's signal
// handler and an at-rest secret.
inline ::testing::Environment* environment(const char* crashLogName, const char* prefix) {
    return new EtcSandboxEnvironment([crashLogName] { q7::crashLog_initialize(crashLogName); },
                                     [prefix] {
                                         auto add = [prefix](const char* role) {
                                             const std::string name = std::string(prefix) + role;
                                             const auto account = EtcSandbox::addUser(name, name + "-Pw-9");
                                             return Account{name, static_cast<uint32_t>(account.uid)};
                                         };
                                         sOwner = add("owner");
                                         sOther = add("other");
                                         sWrangler = add("wrangler");
                                         kz::initUser("", {}, {});
                                         ::umask(022);
                                         kz::FileMapper::initMmapHandler();
                                         kz::TriggerManager::init();
                                         if (!kz::addWranglerUser(sWrangler.name).success())
                                             return std::string("cannot add the wrangler");
                                         if (!kz::setAtRestSecret(kz::generateAtRestSecret()))
                                             return std::string("no at-rest secret");
                                         return std::string();
                                     });
}

// Logged in without a password, as restored records and tests log in.
inline UserPtr plainUser(const Account& a) {
    UserPtr user = kz::User::createAsUserNoPassword(a.name, a.uid);
    EXPECT_TRUE(user->auth("")) << a.name;
    return user;
}

inline UserPtr wranglerUser() {
    UserPtr user = plainUser(sWrangler);
    EXPECT_TRUE(user->setWrangler());
    return user;
}

// A user of a's account logged in with a token in one token session.
inline UserPtr tokenUser(const Account& a, const std::string& token, const std::string& session,
                         bool wrangler = false) {
    UserPtr user = kz::User::createAsUserWithToken(
        a.name, a.uid, kz::SharedTokenSessionId(token, session), {},
        wrangler ? uint64_t(kz::User::PermWranglerEligible) : uint64_t(0));
    EXPECT_TRUE(user->auth("")) << a.name;
    if (wrangler) {
        EXPECT_TRUE(user->setWrangler());
    }
    return user;
}

// Known, never logged in.
inline UserPtr unauthenticatedUser(const Account& a) {
    return kz::User::createAsUserNoPassword(a.name, a.uid);
}

inline kz::NetAddress loopback(uint16_t port, uint32_t ip = 0x7F000001u) {
    return kz::NetAddress(ip, port, kz::NetAddress::kHostOrder);
}

class DestinationManagerFixture : public ::testing::Test {
protected:
    static constexpr uint64_t kInstance = 0x0123456789abcdefull;

    // The settings start() is given; the defaults are those of a server
    // with one receiver (the fixture's) and no state directory.
    struct StartOptions {
        boost::filesystem::path stateDir;
        bool persistDestinations = true;
        bool persistTransfers = true;
        bool disablePortMultiplex = false;
        uint32_t sendBindAddress = 0;
        // Empty: the fixture receiver's port.
        std::vector<uint16_t> receivePorts;
        kz::NetAddress receiverRelay;
        bool receiverRelayMultiplex = true;
    };

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        kz::EventLog::init();
        ASSERT_TRUE(kz::EventLog::get()->start());
        mEventLogStarted = true;
        ReceiverServer::Options options;
        ASSERT_TRUE(mReceiver.start(options));
        makeManager();
    }

    void TearDown() override {
        stopManager();
        mReceiver.stop();
        if (mEventLogStarted) {
            kz::EventLog::get()->stop();
            kz::EventLog::term();
        }
    }

    // A new, unstarted manager with its own balancer.
    void makeManager() {
        mBalancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
        mBalancer->setReceiverMutex(&mReceiversMutex);
        mManager = std::make_unique<DM>(kInstance, nullptr, nullptr);
        mManager->setRateBalancer(mBalancer);
    }

    kz::Response startManager() { return startManager(StartOptions()); }
    kz::Response startManager(const StartOptions& options) {
        const std::vector<uint16_t> ports =
            options.receivePorts.empty() ? std::vector<uint16_t>{mReceiver.port()} : options.receivePorts;
        return mManager->start("", "", kz::SecureSocket::MinCipher(0), options.stateDir, options.persistDestinations,
                               options.persistTransfers, options.disablePortMultiplex, options.sendBindAddress,
                               ports, options.receiverRelay, options.receiverRelayMultiplex,
                               [](const std::string&) { return kz::Response(); });
    }

    // The server's shutdown order.
    void stopManager() {
        if (!mManager) return;
        mManager->stopSends();
        mManager->stop();
        mManager->clear();
        mManager.reset();
    }

    // A direct destination to the fixture's receiver (or another port).
    DM::DestinationInfo toReceiver(int32_t senderPort = 0) const { return to(mReceiver.port(), senderPort); }
    static DM::DestinationInfo to(uint16_t port, int32_t senderPort = 0, uint32_t ip = 0x7F000001u) {
        DM::DestinationInfo info;
        info.destinationAddressName = loopback(port, ip).ipString();
        info.destinationAddress = loopback(port, ip);
        info.senderPort = senderPort;
        return info;
    }

    static kz::tidewheel::SendRate unlimited() {
        return kz::tidewheel::SendRate(-1.0, kz::tidewheel::SendRate::KbitPerSec);
    }

    // Creates a destination and fails the test when it cannot.
    std::string create(const UserPtr& user, const DM::DestinationInfo& info) {
        auto created = mManager->createDestination(user, info, unlimited());
        EXPECT_TRUE(created.success()) << created.message();
        return created.value().destinationInfo.destinationId;
    }

    size_t connectionCount() {
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        return Peer::connections(*mManager).size();
    }
    uint64_t destinationCountOf(const std::string& destinationId) {
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        return Peer::destinations(*mManager).at(destinationId).connection->destinationCount;
    }
    std::string connectionOf(const std::string& destinationId) {
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        return Peer::destinations(*mManager).at(destinationId).connection->sender->connectionId();
    }

    ReceiverServer mReceiver;
    kz::Mutex mReceiversMutex;
    std::shared_ptr<kz::RateBalancer> mBalancer;
    std::unique_ptr<DM> mManager;
    bool mEventLogStarted = false;
};

} // namespace tw::test::destinations
