// The destination manager's ids, key hash, access rule, lifecycle and lock
// discipline, on real senders to a real receive server on 127.0.0.1.
#include "tests/server/destinations/destinations_fixture.h"

#include "server/runtime/id.h"
#include "server/transport/ratebalancer.h"
#include "tests/support/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tw::test::destinations {
namespace {

// Registered during static initialisation so that gtest runs the fixture's environment setup
// before any test in this binary; the variable exists only to force that call.
const auto* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(environment("destinationmanager_test", "twdm"));

// Empty subclass that gives these tests their own suite name over the shared fixture.
class DestinationManagerTest : public DestinationManagerFixture {};

// FNV-1a with each byte sign-extended, written out here so that the
// manager's key hash is checked against an independent reading.
uint64_t signedFnv(const std::string& text, uint64_t hash) {
    // Same loop as 64-bit FNV-1a except for the sign-extension on the next line.
    for (char c : text) {
        // A byte above 0x7F becomes negative as signed char and then sign-extends: 0xFF becomes
        // -1, then 0xFFFFFFFFFFFFFFFF, so the XOR flips all 64 bits instead of only the low 8.
        hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
        // 64-bit FNV prime.
        hash *= 1099511628211ull;
    }
    // An empty text returns the incoming hash unchanged, which the key-hash cases rely on.
    return hash;
}

// From the expected ids, each id is a 16-character prefix shared by all kinds, then one kind
// character (2 transfer, 3 destination, 4 connection), then a counter.
TEST_F(DestinationManagerTest, IdsCarryInstanceTagAndCounter) {
    ASSERT_TRUE(startManager().success());
    const UserPtr owner = plainUser(sOwner);
    // The first of each kind uses counter 0; only the tag tells them apart.
    const std::string transfer0 = mManager->newTransferId();
    const std::string destination0 = create(owner, toReceiver());
    const std::string connection0 = connectionOf(destination0);
    EXPECT_EQ("0123456789abcdef2000000000000000", transfer0);
    EXPECT_EQ("0123456789abcdef3000000000000000", destination0);
    EXPECT_EQ("0123456789abcdef4000000000000000", connection0);
    // The counter is per kind: creating a destination and connection did not consume a transfer
    // number, so the second transfer id ends in 1.
    EXPECT_EQ("0123456789abcdef2000000000000001", mManager->newTransferId());

    // Ids stay unique when threads take them at once.
    std::vector<std::vector<std::string>> taken(4);
    std::vector<std::thread> threads;
    for (auto& list : taken)
        threads.emplace_back([&list, this] {
            // Each thread appends only to its own list, so the vectors need no lock; only the
            // manager is shared.
            for (int i = 0; i < 500; ++i) list.push_back(mManager->newTransferId());
        });
    for (auto& thread : threads) thread.join();
    std::set<std::string> unique;
    for (const auto& list : taken) unique.insert(list.begin(), list.end());
    // 4 threads × 500 ids = 2000; any duplicate would make the set smaller.
    EXPECT_EQ(2000u, unique.size());
}

TEST_F(DestinationManagerTest, KeyHashCoversConnectionAndExpectedKeyWithSignedBytes) {
    ASSERT_TRUE(startManager().success());
    const UserPtr owner = plainUser(sOwner);
    // 64-bit FNV-1a offset basis; it is also the whole hash of an exclusive destination, as the
    // expectation below shows.
    constexpr uint64_t kSeed = 14695981039346656037ull;
    // Bytes above 0x7F hash differently when taken as signed.
    const std::string key = "cl\xc3\xa9-\xff";
    // Guards the test itself: if the key had no high bytes, signed and unsigned readings would
    // agree and a manager hashing unsigned bytes would still pass.
    ASSERT_NE(signedFnv(key, 1), [&] {
        uint64_t h = 1;
        // The unsigned reading, for comparison only.
        for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
        return h;
    }());

    struct Case {
        const char* name;
        bool authenticate;
        bool exclusive;
        std::string expectedKeyText;
    };
    // The public key is set in every case, so the first case shows it is left out of the hash
    // unless authenticateDestination is set, and the third shows exclusive leaves even the
    // connection id out.
    const std::vector<Case> cases = {
        {"no expected key", false, false, ""},
        {"expected key", true, false, key},
        {"exclusive ignores both", true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = toReceiver();
        info.authenticateDestination = c.authenticate;
        info.destinationPublicKey = key;
        info.exclusive = c.exclusive;
        const auto created = mManager->createDestination(owner, info, unlimited());
        ASSERT_TRUE(created.success()) << created.message();
        const std::string connectionId = created.value().connectionInfo.connectionId;
        // Chained: the connection id is hashed from the seed and that result seeds the key's hash.
        // With no expected key the empty text leaves the connection-id hash as the result.
        const uint64_t expected = c.exclusive ? kSeed : signedFnv(c.expectedKeyText, signedFnv(connectionId, kSeed));
        EXPECT_EQ(expected, created.value().destinationInfo.hash);
        // destinationKeys is manager state other threads touch; the peer hands out the member
        // itself.
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        const auto range =
            Peer::destinationKeys(*mManager).equal_range(DM::DestinationKey(expected, 1, sOwner.uid));
        // The record must be findable under the computed hash and the owner's uid, not just carry
        // the hash in its info.
        ASSERT_NE(range.first, range.second);
    }
}

TEST_F(DestinationManagerTest, AccessRuleTreatsRefusalAsAbsence) {
    ASSERT_TRUE(startManager().success());
    const UserPtr owner = plainUser(sOwner);
    const UserPtr sessionA = tokenUser(sOwner, "TOKEN", "session-a");
    const UserPtr sessionB = tokenUser(sOwner, "TOKEN", "session-b");
    const UserPtr otherTokenSameSession = tokenUser(sOwner, "OTHER", "session-a");
    const UserPtr tokenWrangler = tokenUser(sWrangler, "TOKEN", "session-w", true);
    const UserPtr other = plainUser(sOther);
    const UserPtr wrangler = wranglerUser();

    const std::string ownersId = create(owner, toReceiver());
    auto exclusive = toReceiver();
    exclusive.exclusive = true;
    const std::string sessionAsId = create(sessionA, exclusive);
    // Shaped like a destination id, with a counter this test never reaches, so it names nothing.
    const std::string unknownId = "0123456789abcdef3000000000000099";

    // Reached: true; refused with the not-found text otherwise.
    struct Case {
        const char* name;
        UserPtr user;
        bool reachesOwners;
        bool reachesSessionAs;
    };
    // A token user of the creating session reaches only the exclusive destination its session
    // made; the owner and wranglers reach both; other sessions, other tokens and other uids reach
    // neither.
    const std::vector<Case> cases = {
        {"wrangler", wrangler, true, true},
        {"token user that is a wrangler", tokenWrangler, true, true},
        {"owner", owner, true, true},
        {"token user of the creating session", sessionA, false, true},
        {"token user of another session", sessionB, false, false},
        {"another token, same session text", otherTokenSameSession, false, false},
        {"another uid", other, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every user tries both destinations, and the three calls below must agree on reach or
        // refusal.
        for (const auto& [id, reached] : {std::make_pair(ownersId, c.reachesOwners),
                                          std::make_pair(sessionAsId, c.reachesSessionAs)}) {
            const auto got = mManager->getDestination(c.user, id);
            const auto data = mManager->updateDestinationUserData(c.user, id, "k", "v");
            const auto ping = mManager->schedulePingAsync(c.user, id, 1);
            if (reached) {
                EXPECT_TRUE(got.success()) << got.message();
                EXPECT_TRUE(data.success()) << data.message();
                EXPECT_TRUE(ping.success()) << ping.message();
            } else {
                // Exactly what an unknown id gets.
                const auto unknown = mManager->getDestination(c.user, unknownId);
                // A refusal must be indistinguishable from an unknown id in both text and error
                // type, so it reveals nothing about whether the destination exists.
                EXPECT_EQ("Could not access destination '" + id + "': Destination not found.", got.message());
                EXPECT_EQ(unknown.errorType(), got.errorType());
                EXPECT_EQ(kz::DestinationNotFound, got.errorType());
                EXPECT_EQ(got.message(), data.message());
                EXPECT_EQ(got.message(), ping.message());
                // A refused ping carries no request data.
                EXPECT_FALSE(ping.requestData());
                // The later cases still need this destination, so the expected refusal here must
                // leave it in place.
                EXPECT_EQ(got.message(), mManager->deleteDestination(c.user, id).message());
            }
        }
    }
    // An unauthenticated user and a null pointer fail earlier, with NotAuthenticated rather than
    // not-found.
    for (const UserPtr& user : {unauthenticatedUser(sOwner), UserPtr()}) {
        EXPECT_EQ("User is not authorized.", mManager->getDestination(user, ownersId).message());
        EXPECT_EQ(kz::NotAuthenticated, mManager->deleteDestination(user, ownersId).errorType());
        EXPECT_EQ(kz::NotAuthenticated, mManager->createDestination(user, toReceiver(), unlimited()).errorType());
        EXPECT_EQ(kz::NotAuthenticated, mManager->setTransferDefaults(user, ownersId, {}).errorType());
    }
    // Both levels admit the same users.
    std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
    // checkAccess is locked-only, hence the lock above. For each of these users both access levels
    // must succeed together or fail together.
    for (const UserPtr& user : {owner, sessionB, wrangler})
        EXPECT_EQ(Peer::checkAccess(*mManager, user, sessionAsId, DM::Access_Delete).success(),
                  Peer::checkAccess(*mManager, user, sessionAsId, DM::Access_Other).success());
}

TEST_F(DestinationManagerTest, StartStoresDirectoriesOnlyWithAStateDirectory) {
    TempDir state;
    // start loads from the directories it sets, and a transfers directory
    // that does not exist is a failed load: give it empty ones.
    boost::filesystem::create_directories(state.path() / "destinations");
    boost::filesystem::create_directories(state.path() / "transfers");
    struct Case {
        const char* name;
        bool withStateDir;
        bool persistDestinations;
        bool persistTransfers;
    };
    const std::vector<Case> cases = {
        {"no state directory", false, true, true},
        {"both persisted", true, true, true},
        {"destinations only", true, true, false},
        {"transfers only", true, false, true},
    };
    // Each case stops and remakes the manager, so start runs on a fresh object with that case's
    // options alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stopManager();
        makeManager();
        StartOptions options;
        if (c.withStateDir) options.stateDir = state.path();
        options.persistDestinations = c.persistDestinations;
        options.persistTransfers = c.persistTransfers;
        ASSERT_TRUE(startManager(options).success());
        // A directory is set only when there is a state directory and its persist flag is on;
        // otherwise the path stays empty. For example, "transfers only" gives an empty
        // destinations path and state/transfers.
        EXPECT_EQ(c.withStateDir && c.persistDestinations ? state.path() / "destinations" : boost::filesystem::path(),
                  Peer::destinationsDir(*mManager));
        EXPECT_EQ(c.withStateDir && c.persistTransfers ? state.path() / "transfers" : boost::filesystem::path(),
                  Peer::transfersDir(*mManager));
    }
    // With nothing to do, these neither fail nor wait.
    mManager->resetSendRateLimit();
    mManager->stopSends();
    mManager->stop();
    mManager->clear();
}

TEST_F(DestinationManagerTest, MultiplexSupportFollowsTheSettings) {
    struct Case {
        bool disable;
        bool relay;
        bool relayMultiplex;
        bool expected;
    };
    const std::vector<Case> cases = {
        {false, false, false, true}, {false, true, true, true},   {false, true, false, false},
        {true, false, true, false},  {true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.disable) + std::to_string(c.relay) + std::to_string(c.relayMultiplex));
        stopManager();
        makeManager();
        StartOptions options;
        options.disablePortMultiplex = c.disable;
        if (c.relay) options.receiverRelay = loopback(40001);
        options.receiverRelayMultiplex = c.relayMultiplex;
        ASSERT_TRUE(startManager(options).success());
        EXPECT_EQ(c.expected, mManager->supportsMultiplex());
    }
}

TEST_F(DestinationManagerTest, ClearKeepsTransferRecordsAndEndsEverythingElse) {
    ASSERT_TRUE(startManager().success());
    const UserPtr owner = plainUser(sOwner);
    create(owner, toReceiver());
    create(plainUser(sOther), toReceiver());
    {
        // The record is put in directly under the lock, bypassing transfer creation, so the check
        // below sees only clear's effect.
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        kz::TransferInfo record;
        record.transferId = mManager->newTransferId();
        Peer::transfers(*mManager).emplace(record.transferId, record);
    }
    mManager->stopSends();
    mManager->stop();
    mManager->clear();
    std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
    EXPECT_TRUE(Peer::connections(*mManager).empty());
    EXPECT_TRUE(Peer::connectionIdsByAddress(*mManager).empty());
    EXPECT_TRUE(Peer::destinations(*mManager).empty());
    EXPECT_TRUE(Peer::destinationKeys(*mManager).empty());
    // The one transfer record outlives clear, while every destination, connection and their
    // indexes are gone.
    EXPECT_EQ(1u, Peer::transfers(*mManager).size());
}

// ---- Lock discipline ----

// The state letter of one of this process's threads ('S' while it waits
// for a lock).
char threadState(pid_t tid) {
    // Linux per-thread stat file; the state letter is the third field.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name sits in parentheses and may contain spaces or ')', so the last ')' is found
    // and the state is two characters after it.
    const auto close = line.rfind(')');
    // '?' when the file could not be read or the line ends too soon.
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A sender thread that needs mMutex while another thread removes or stops
// its sender must get it: the sender may only be joined once the lock is
// released. The sender thread waits on the lock (bounded, so a fault
// fails the test instead of hanging it) while `operation` runs on a thread
// of its own, which is made to queue for the lock first.
void expectSenderThreadGetsTheLock(DM& manager, kz::Sender& sender, const std::function<void()>& operation) {
    std::atomic<bool> waiting{false};
    std::atomic<bool> gotLock{false};
    std::atomic<pid_t> operationTid{0};
    // The test holds the mutex before anything starts, so the sender thread's probe and the
    // operation both have to wait.
    std::unique_lock<kz::Mutex> held(Peer::mutex(manager));
    sender.runOnSenderThread([&] {
        waiting = true;
        gotLock = waitFor(
            [&] {
                // Polls with try_lock, releasing at once, so the wait ends at waitFor's 10000
                // limit instead of blocking forever. If the operation joined the sender while
                // holding the lock, the probe times out, gotLock stays false and the join returns.
                if (!Peer::mutex(manager).try_lock()) return false;
                Peer::mutex(manager).unlock();
                return true;
            },
            10000);
    });
    // The probe must already be running before the operation starts, or the operation could finish
    // before the sender ever asked for the lock.
    ASSERT_TRUE(waitFor([&] { return waiting.load(); }));
    std::thread worker([&] {
        // Kernel thread id, which /proc needs; std::thread ids cannot be used there.
        operationTid = pid_t(::syscall(SYS_gettid));
        operation();
    });
    // 'S' means the worker is asleep, here blocked on the mutex the test still holds, so the
    // operation is queued ahead of any later attempt.
    EXPECT_TRUE(waitFor([&] { return operationTid != 0 && threadState(operationTid) == 'S'; }));
    // From here the operation and the sender thread's probe contend for the lock.
    held.unlock();
    worker.join();
    EXPECT_TRUE(gotLock) << "the sender was joined while mMutex was held";
}

TEST_F(DestinationManagerTest, DeletingTheLastDestinationJoinsItsSenderOutsideTheLock) {
    ASSERT_TRUE(startManager().success());
    const UserPtr owner = plainUser(sOwner);
    const std::string id = create(owner, toReceiver());
    kz::Sender* sender = nullptr;
    {
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        // Only a raw pointer is taken; the connection owns the sender, and the pointer is used
        // only before the operation runs.
        sender = Peer::destinations(*mManager).at(id).connection->sender.get();
    }
    expectSenderThreadGetsTheLock(*mManager, *sender, [&] {
        EXPECT_TRUE(mManager->deleteDestination(owner, id).success());
    });
    // Deleting the only destination also removes its connection.
    EXPECT_EQ(0u, connectionCount());
}

TEST_F(DestinationManagerTest, StopJoinsSendersOutsideTheLock) {
    ASSERT_TRUE(startManager().success());
    const std::string id = create(plainUser(sOwner), toReceiver());
    kz::Sender* sender = nullptr;
    {
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        sender = Peer::destinations(*mManager).at(id).connection->sender.get();
    }
    expectSenderThreadGetsTheLock(*mManager, *sender, [&] { mManager->stop(); });
    // stop must have ended the sender's thread, not only released the lock.
    EXPECT_FALSE(sender->running());
}


// ---- Concurrent use ----

TEST_F(DestinationManagerTest, ConcurrentUseKeepsTheRecordsInStep) {
    ASSERT_TRUE(startManager().success());
    const std::vector<UserPtr> users = {plainUser(sOwner), plainUser(sOther), tokenUser(sOwner, "TOKEN", "s1"),
                                        tokenUser(sOwner, "TOKEN", "s2"), wranglerUser()};
    std::vector<uint16_t> ports;
    for (int i = 0; i < 3; ++i) {
        // Each probe peer lives only for its iteration; its port number is kept to pin senders to
        // later.
        LoopbackPeer probe("127.0.0.1");
        ports.push_back(probe.address().port());
    }
    // API-like threads create, read, change and delete destinations over
    // a few connections while the balancer resets every sender's limit.
    std::atomic<bool> stopBalancer{false};
    // Default bandwidth parameters; the point is the repeated reset racing the API threads, not
    // the values.
    std::thread balancer([&] {
        while (!stopBalancer) {
            kz::RateBalancer::BandwidthParams params;
            std::string error;
            (void)mBalancer->setBandwidthParams(params, mManager.get(), &error);
            mManager->resetSendRateLimit();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // 8 threads over 5 users, so the first three users each get two threads.
            const UserPtr& user = users[size_t(t) % users.size()];
            for (int i = 0; i < 40; ++i) {
                // Every fourth iteration pins a port, cycling through the probes: i=0 uses
                // ports[0], i=4 ports[1], i=8 ports[2], i=12 ports[0] again. Other iterations pass
                // 0.
                auto info = to(mReceiver.port(), (i % 4 == 0) ? int32_t(ports[size_t(i / 4) % ports.size()]) : 0);
                // Every third destination is exclusive; i=0 is both pinned and exclusive.
                info.exclusive = (i % 3 == 0);
                auto created = mManager->createDestination(user, info, unlimited());
                if (!created.success()) continue; // a pinned port another thread holds
                const std::string id = created.value().destinationInfo.destinationId;
                (void)mManager->getDestinations(user, kz::APIFilter());
                (void)mManager->updateDestinationUserData(user, id, "k", std::to_string(i));
                (void)mManager->setDestinationSendRateMaxAsync(
                    user, id, kz::tidewheel::SendRate(100 + i, kz::tidewheel::SendRate::KbitPerSec));
                // Listing connections is only tried by wranglers.
                if (user->isWrangler()) (void)mManager->getConnections(user, kz::APIFilter());
                // Another thread may have reused and deleted it meanwhile.
                if (i % 2 == 0) (void)mManager->deleteDestination(user, id);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The balancer stops only after every worker has joined, so its resets overlap the whole run.
    stopBalancer = true;
    balancer.join();

    std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
    auto& destinations = Peer::destinations(*mManager);
    auto& connections = Peer::connections(*mManager);
    // Each destination has exactly one key entry and each connection exactly one address entry.
    EXPECT_EQ(destinations.size(), Peer::destinationKeys(*mManager).size());
    EXPECT_EQ(connections.size(), Peer::connectionIdsByAddress(*mManager).size());
    std::map<const DM::Connection*, uint64_t> uses;
    for (const auto& [id, destination] : destinations) {
        EXPECT_EQ(id, destination.info.destinationId);
        // Counts how many destinations point at each connection.
        ++uses[destination.connection];
    }
    for (const auto& [id, connection] : connections) {
        ASSERT_TRUE(connection.sender);
        // The stored count must match the real uses, and no connection may remain with zero
        // destinations.
        EXPECT_EQ(uses[&connection], connection.destinationCount) << id;
        EXPECT_NE(0u, connection.destinationCount) << id;
    }
}

} // namespace
} // namespace tw::test::destinations
