// Everything that shares the destination manager at once, for the thread
// sanitizer and for deadlocks: API-like threads creating, listing, changing
// and deleting destinations and transfers, a saving thread, garbage
// collection, bandwidth changes through the real rate balancer, real
// senders finishing transfers at a real receive server, deletions the
// receiver starts, and a shutdown in the middle of it all. A watchdog ends
// the process with every thread's stack when nothing moves for a while, so
// that a deadlock shows where each thread waits instead of ending in the
// test's time-out.
//
// TW_STRESS_MS sets how long the threads run (default 3000 ms; the shutdown
// comes halfway, once the senders have finished a transfer, so a slow
// machine runs longer); TW_STRESS_WATCHDOG_S the watchdog's limit (default
// 30 s).
#include "server/destinations/destinationmanager.h"
#include "server/destinations/transferoutput.h"
#include "server/manifest/manifestmanager.h"
#include "server/runtime/id.h"
#include "server/runtime/privatejsonfile.h"
#include "server/transfer/eventlog.h"
#include "server/transport/qivsocketsecure.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include "arch/Clock.h"
#include "arch/Debug.h"
#include "arch/JsonReader.h"
#include "arch/Mutex.h"
#include "tests/server/destinations/destinationmanager_testpeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using kz::DestinationManager;
using tw::test::EtcSandbox;
using UserPtr = boost::intrusive_ptr<kz::User>;
namespace fs = boost::filesystem;

constexpr const char* kPassword = "Dest-Stress-Pw-3";
EtcSandbox::Account sAccount;

tw::test::SendingAccounts sAccounts;
using Login = tw::test::SendingAccounts::Login;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(tw::test::sendingTestEnvironment(
    "destinationstress_test", "twdsrecv", kPassword, &sAccount, "twds", &sAccounts));

uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

// Writes everything it can about where each thread of this process stands
// to stderr: gdb's backtraces when gdb is there, else what /proc tells
// (name, kernel wait channel, kernel stack).
void dumpAllThreads() {
    std::fflush(stdout);
    std::fflush(stderr);
    // gdb runs as a child and attaches to its parent: allowed explicitly
    // where the kernel restricts tracing to descendants.
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(::getpid());
    std::vector<std::string> args = {"gdb", "-batch", "-nx", "-p", pid, "-ex", "info threads", "-ex",
                                     "thread apply all bt"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // gdb's own output goes where the test's errors go.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "gdb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;

    std::fprintf(stderr, "watchdog: gdb unavailable; threads from /proc:\n");
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::fprintf(stderr, "--- thread %s %s wchan=%s\n", entry->d_name, tw::test::readFile(dir + "/comm").c_str(),
                     tw::test::readFile(dir + "/wchan").c_str());
        std::fprintf(stderr, "%s", tw::test::readFile(dir + "/stack").c_str());
    }
    ::closedir(tasks);
}

// Ends the process with every thread's stack when the shared progress
// counter has not moved for the limit. A deadlocked test cannot fail
// through its own threads, which are the ones stuck.
class Watchdog {
public:
    Watchdog(const std::atomic<uint64_t>& progress, uint64_t limitMs)
        : mProgress(progress), mLimitMs(limitMs), mThread([this] { run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        mThread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void run() {
        const kz::Clock& clock = kz::Clock::real();
        uint64_t seen = mProgress.load();
        uint64_t movedUs = clock.nowUs();
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStop) {
            mWake.wait_for(lock, std::chrono::milliseconds(100));
            if (mStop) return;
            const uint64_t now = clock.nowUs();
            const uint64_t value = mProgress.load();
            if (value != seen) {
                seen = value;
                movedUs = now;
                continue;
            }
            if (now - movedUs < mLimitMs * 1000) continue;
            std::fprintf(stderr, "watchdog: no progress for %llu ms (counter at %llu); every thread's stack:\n",
                         static_cast<unsigned long long>(mLimitMs), static_cast<unsigned long long>(value));
            dumpAllThreads();
            std::fprintf(stderr, "watchdog: failing the test\n");
            std::fflush(stderr);
            ::_exit(3);
        }
    }

    const std::atomic<uint64_t>& mProgress;
    const uint64_t mLimitMs;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStop = false;
    std::thread mThread;
};

// Waits until stop is set or the time has passed; the threads' pace, not a
// wait for a condition.
class StopFlag {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mSet = true;
        }
        mWake.notify_all();
    }
    bool isSet() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSet;
    }
    // True when stopped.
    bool pause(uint32_t ms) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mSet; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mSet = false;
};

TEST(DestinationStressWatchdog, AStallEndsTheProcessWithEveryThreadsStack) {
    const tw::test::ChildResult result = tw::test::runInChild(
        [] {
            std::atomic<uint64_t> progress{0};
            std::mutex held;
            std::unique_lock<std::mutex> first(held);
            // A thread that waits for ever on a lock this one keeps.
            std::thread stuck([&] { std::lock_guard<std::mutex> never(held); });
            Watchdog watchdog(progress, 300);
            stuck.join();
            return 0;
        },
        60000);
    EXPECT_TRUE(result.exited() && WEXITSTATUS(result.status) == 3) << result.output;
    EXPECT_NE(result.output.find("watchdog: no progress for 300 ms"), std::string::npos) << result.output;
    // The stuck thread's stack names the lock it waits on.
    EXPECT_NE(result.output.find("lock"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("watchdog: failing the test"), std::string::npos) << result.output;
}

class DestinationStress : public tw::test::ReceiverServerFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    void SetUp() override {
        // As in a server: a peer gone from a socket or pipe is an error
        // result, not the end of the process.
        mSavedPipeHandler = ::signal(SIGPIPE, SIG_IGN);
        kz::EventLog::init();
        ASSERT_TRUE(kz::EventLog::get()->start());
        ReceiverServerFixture::SetUp();
        if (HasFatalFailure()) return;
        kz::Receiver::EncryptionParams encryption;
        encryption.encrypted = true;
        encryption.minCipher = kz::MinCipherAny;
        encryption.privateKey = sAccounts.receiverKeys.privateKey;
        encryption.publicKey = sAccounts.receiverKeys.publicKey;
        startReceiver({}, encryption);
        mStore = std::make_unique<kz::ManifestManager>(kInstance);
        ASSERT_TRUE(mStore->init(fs::path()).success());

        // The real balancer, told about the real receiver as a server's is.
        mBalancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{mReceiver});
        mBalancer->setReceiverMutex(&mReceiversMutex);
        // An empty state, as a server that saved once has it.
        fs::create_directories(managerState() / "transfers");
        mManager = std::make_unique<DestinationManager>(kInstance);
        mManager->setRateBalancer(mBalancer);
        mManager->setReleaseManifestFn([this](const std::string& id) { (void)mStore->removeReference(id); });
        const auto started = mManager->start(
            sAccounts.senderKeys.publicKey, sAccounts.senderKeys.privateKey, kz::SecureSocket::MinCipher(0),
            managerState(), true, true, false, 0x7F000001u, {mPort}, kz::NetAddress(), true,
            [this](const std::string& id) { return mStore->addReference(id); });
        ASSERT_TRUE(started.success()) << started.message();
    }

    void TearDown() override {
        if (mManager) {
            mManager->stopSends();
            mManager->stop();
            mManager->clear();
            mManager.reset();
        }
        mBalancer.reset();
        ReceiverServerFixture::TearDown();
        mStore.reset();
        kz::EventLog::get()->stop();
        kz::EventLog::term();
        ::signal(SIGPIPE, mSavedPipeHandler);
    }

    fs::path managerState() const { return mDir.path() / "managerstate"; }

    UserPtr plainUser(const Login& account) { return tw::test::authedUser(account); }

    UserPtr wranglerUser() {
        UserPtr user = plainUser(sAccounts.wrangler);
        EXPECT_TRUE(user->setWrangler());
        return user;
    }

    UserPtr tokenUser(const Login& account, const std::string& token, const std::string& session) {
        UserPtr user =
            kz::User::createAsUserWithToken(account.name, account.uid, kz::SharedTokenSessionId(token, session), {}, 0);
        EXPECT_TRUE(user->auth("")) << account.name;
        return user;
    }

    // The receiver; another loopback address is a peer of its own, and so a
    // connection of its own, where nothing answers.
    kz::DestinationManager::DestinationInfo toReceiver(bool exclusive, bool collectable,
                                                       uint32_t host = 0x7F000001u) const {
        kz::DestinationManager::DestinationInfo info;
        info.destinationAddress = loopback(host, mPort);
        info.destinationAddressName = info.destinationAddress.ipString();
        info.senderPort = 0;
        info.exclusive = exclusive;
        info.allowGarbageCollection = collectable;
        return info;
    }

    // A transfer made ready before the threads start: only the manager is
    // shared while they run.
    struct Planned {
        kz::TransferInfo info;
        kz::ManifestMaker::TransferManifest manifests;
    };

    // A stored manifest holding the one reference that a creating caller
    // takes for its transfer.
    std::string storedManifest(const UserPtr& user) {
        std::string id;
        EXPECT_TRUE(mStore->createManifest(user, {}, {}, 0, &id, 0, nullptr).success());
        kz::ManifestManager::ManifestDataPtr data;
        EXPECT_TRUE(mStore->getManifestAddRef(user, id, data, kz::ManifestManager::PermissionDefault).success());
        mManifests[id] = data;
        return id;
    }

    uint32_t references(const std::string& manifestId) { return mManifests.at(manifestId)->references(); }

    // Pushes a deletion onto the receiver's thread, as a peer's DELETE
    // arrives there; the receiver then asks the transfer's sender to
    // delete it, and the sender thread calls into the manager.
    bool deleteOnReceiver(const std::string& transferId) {
        auto data = kz::RequestData<void>::create();
        kz::Receiver* receiver = mReceiver;
        mReceiver->mRequests.pushRequest(kz::Request(
            [receiver, transferId]() { return kz::RequestHandlerResult(receiver->deleteTransfer(transferId), false); },
            data));
        return tw::test::waitFor([&] { return kz::RequestDataBase::isReady(data->getState()); }, 20000) &&
               data->getState() == kz::RequestDataBase::State_Complete;
    }

    const uint64_t kInstance = kz::makeInstanceId(kz::InstanceTypeServer);
    sighandler_t mSavedPipeHandler = SIG_DFL;
    kz::Mutex mReceiversMutex;
    std::shared_ptr<kz::RateBalancer> mBalancer;
    std::unique_ptr<kz::ManifestManager> mStore;
    std::map<std::string, kz::ManifestManager::ManifestDataPtr> mManifests;
    std::unique_ptr<DestinationManager> mManager;
};

TEST_F(DestinationStress, EverythingAtOnceWithAShutdownHalfway) {
    const uint64_t runMs = envNumber("TW_STRESS_MS", 3000);
    const uint64_t watchdogMs = envNumber("TW_STRESS_WATCHDOG_S", 30) * 1000;
    constexpr int kApiThreads = 8;
    constexpr int kPlannedPerThread = 10;

    // Two plain accounts and two token sessions of one uid.
    const std::vector<UserPtr> users = {plainUser(sAccounts.owner), plainUser(sAccounts.other),
    tokenUser(sAccounts.owner, "tok-a", "sess-1"),
                                        tokenUser(sAccounts.owner, "tok-a", "sess-2")};
    const UserPtr wrangler = wranglerUser();
    // One transfer sent to its end first: the connection to the receiver
    // is up before the threads start, so that transfers finish while they
    // run.
    {
        kz::User::allowDowngrade();
        const auto made = mManager->createDestination(users[0], toReceiver(false, true),
                                                      kz::tidewheel::SendRate(-1, kz::tidewheel::SendRate::KbitPerSec));
        ASSERT_TRUE(made.success()) << made.message();
        kz::TransferInfo info;
        info.transferId = mManager->newTransferId();
        info.destinationId = made.value().destinationInfo.destinationId;
        info.manifestId = storedManifest(users[0]);
        ASSERT_TRUE(
            mManager->createTransfer(users[0], info, makeTransfer({{"stress/warm-up", 1000}}, false, info.transferId), 1)
                .success());
        ASSERT_TRUE(tw::test::waitFor(
            [&] { return mManager->getTransfer(wrangler, info.transferId, false).value().state.isFinished(); }, 60000));
        ASSERT_TRUE(mManager->deleteTransfer(users[0], info.transferId).success());
    }
    std::vector<std::vector<Planned>> plans(kApiThreads);
    for (int t = 0; t < kApiThreads; ++t) {
        for (int i = 0; i < kPlannedPerThread; ++i) {
            Planned plan;
            plan.info.transferId = mManager->newTransferId();
            plan.info.manifestId = storedManifest(users[0]);
            plan.info.userData = {{"thread", std::to_string(t)}};
            const std::string name = "stress/" + std::to_string(t) + "-" + std::to_string(i);
            plan.manifests = makeTransfer({{name, 1000u + 500u * unsigned(i)}}, false, plan.info.transferId);
            plans[t].push_back(std::move(plan));
        }
    }

    // Every transfer the manager accepted, for the threads that delete.
    struct Created {
        std::string transferId;
        UserPtr user;
    };
    std::mutex createdMutex;
    std::vector<Created> created;
    auto pickCreated = [&](std::mt19937& random, Created& out) {
        std::lock_guard<std::mutex> lock(createdMutex);
        if (created.empty()) return false;
        out = created[random() % created.size()];
        return true;
    };

    // The senders' and the manager's lines would fill the test's output;
    // errors are kept and shown at the end.
    tw::test::DebugCapture capture(q7::Debug::ERROR | q7::Debug::FATAL);
    std::atomic<uint64_t> progress{0};
    std::atomic<uint64_t> creations{0}, finishes{0}, apiDeletions{0}, receiverRequests{0}, receiverDeletions{0}, saves{0},
        collectedTransfers{0}, collectedDestinations{0}, rateChanges{0};
    StopFlag stop;
    Watchdog watchdog(progress, watchdogMs);

    std::vector<std::thread> threads;
    for (int t = 0; t < kApiThreads; ++t) {
        threads.emplace_back([&, t] {
            // Creating a transfer opens its files as the user.
            kz::User::allowDowngrade();
            std::mt19937 random(1000u + unsigned(t));
            const UserPtr& user = users[t % users.size()];
            std::string destination;
            size_t next = 0;
            // Paced a little: a client waits for each answer.
            for (int round = 0; !stop.pause(5); ++round, ++progress) {
                // A shared destination, made again when a shutdown or a
                // collection took it.
                if (destination.empty() || !mManager->getDestination(user, destination).success()) {
                    const auto made = mManager->createDestination(
                        user, toReceiver(false, true), kz::tidewheel::SendRate(-1, kz::tidewheel::SendRate::KbitPerSec));
                    destination = made.success() ? made.value().destinationInfo.destinationId : std::string();
                }
                if (next < plans[t].size() && !destination.empty()) {
                    Planned& plan = plans[t][next];
                    plan.info.destinationId = destination;
                    kz::ManifestMaker::TransferManifest copy = plan.manifests;
                    kz::TransferInfo info = plan.info;
                    if (mManager->createTransfer(user, info, std::move(copy), 1).success()) {
                        ++next;
                        ++creations;
                        std::lock_guard<std::mutex> lock(createdMutex);
                        created.push_back({info.transferId, user});
                    }
                }
                kz::APIFilter filter;
                filter.limit = round % 3;
                (void)mManager->getTransfers(user, filter);
                (void)mManager->getDestinations(user, filter);
                (void)mManager->getConnections(wrangler, kz::APIFilter());

                Created some;
                if (pickCreated(random, some)) {
                    const std::string& id = some.transferId;
                    switch (round % 6) {
                    case 0:
                        (void)mManager->updateTransferUserData(some.user, id, "round", std::to_string(round));
                        break;
                    case 1:
                        (void)mManager->setTransferPriorityAsync(some.user, id, true, random() % 100, false, "");
                        break;
                    case 2:
                        (void)mManager->setTransferSendRateMaxAsync(
                            some.user, id, kz::tidewheel::SendRate(double(4000 + random() % 4000),
                                                                   kz::tidewheel::SendRate::KbitPerSec));
                        break;
                    case 3: {
                        // A resume is refused until the suspension has
                        // reached the sender thread.
                        const auto suspended = mManager->suspendTransferAsync(some.user, id);
                        if (suspended.success() && suspended.requestData())
                            (void)tw::test::waitFor(
                                [&] { return kz::RequestDataBase::isReady(suspended.requestData()->getState()); },
                                10000);
                        (void)mManager->resumeTransferAsync(some.user, id);
                        break;
                    }
                    case 4:
                        (void)mManager->deleteTransferUserData(some.user, id, "round");
                        break;
                    default: {
                        const auto got = mManager->getTransfer(some.user, id, true);
                        if (got.success() && got.value().state.isFinished() &&
                            mManager->deleteTransfer(some.user, id).success())
                            ++apiDeletions;
                    }
                    }
                }
                if (!destination.empty() && round % 20 == 0)
                    (void)mManager->setDestinationSendRateMaxAsync(
                        user, destination,
                        kz::tidewheel::SendRate(double(8000 + random() % 8000), kz::tidewheel::SendRate::KbitPerSec));
                // A connection of its own, made and dropped again: its
                // sender is retired under the lock and joined outside it.
                if (round % 5 == 0) {
                    const auto made = mManager->createDestination(
                        user, toReceiver(true, true, 0x7F00000Au + uint32_t(t)),
                        kz::tidewheel::SendRate(-1, kz::tidewheel::SendRate::KbitPerSec));
                    if (made.success() && round % 10 == 0)
                        (void)mManager->deleteDestination(user, made.value().destinationInfo.destinationId);
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.pause(40)) {
            if (mManager->serializeTransfers()) ++saves;
            (void)mManager->serializeDestinations();
            ++progress;
        }
    });
    threads.emplace_back([&] {
        while (!stop.pause(40)) {
            // Age 0: every finished transfer goes, so most finishes show here.
            const auto removed = mManager->garbageCollect(0, false);
            collectedTransfers += removed.first;
            collectedDestinations += removed.second;
            ++progress;
        }
    });
    threads.emplace_back([&] {
        for (int round = 0; !stop.pause(150); ++round) {
            kz::RateBalancer::BandwidthParams params;
            params.outgoingRateLimited = round % 2 == 0;
            params.outgoingRateLimit = float(2000000 + 500000 * (round % 5));
            params.incomingRateLimited = round % 3 == 0;
            params.incomingRateLimit = 4000000.0f;
            std::string error;
            if (mBalancer->setBandwidthParams(params, mManager.get(), &error)) ++rateChanges;
            ++progress;
        }
    });
    threads.emplace_back([&] {
        std::mt19937 random(7);
        while (!stop.pause(10)) {
            Created some;
            if (pickCreated(random, some)) {
                const auto got = mManager->getTransfer(wrangler, some.transferId, false);
                if (got.success() && got.value().state.isFinished()) ++finishes;
                // Finished or not: the sender thread takes the manager's
                // mutex for it either way, and a queued one is refused.
                if (got.success() && deleteOnReceiver(some.transferId)) {
                    ++receiverRequests;
                    if (!mManager->getTransfer(wrangler, some.transferId, false).success()) ++receiverDeletions;
                }
            }
            ++progress;
        }
    });

    // Halfway, and once senders have finished some transfers, the server's
    // shutdown order while everything else goes on.
    stop.pause(uint32_t(runMs / 2));
    const auto finished = [&] {
        return finishes.load() + apiDeletions.load() + receiverDeletions.load() + collectedTransfers.load();
    };
    (void)tw::test::waitFor([&] { return finished() >= 1; }, 120000);
    mManager->stopSends();
    (void)mManager->serializeTransfers();
    (void)mManager->serializeDestinations();
    mManager->stop();
    mManager->clear();
    ++progress;
    StopFlag halfway;
    halfway.pause(uint32_t(runMs - runMs / 2));
    stop.set();
    for (std::thread& thread : threads) thread.join();
    mManager->stopSends();
    mManager->stop();

    std::printf("created: %llu finished seen: %llu deleted by the API: %llu receiver requests: %llu deletions: %llu "
                "collected transfers: %llu destinations: %llu saves: %llu rate changes: %llu\n",
                (unsigned long long)creations.load(), (unsigned long long)finishes.load(),
                (unsigned long long)apiDeletions.load(), (unsigned long long)receiverRequests.load(),
                (unsigned long long)receiverDeletions.load(),
                (unsigned long long)collectedTransfers.load(), (unsigned long long)collectedDestinations.load(),
                (unsigned long long)saves.load(), (unsigned long long)rateChanges.load());
    std::map<std::string, int> errors;
    for (const auto& entry : capture.entries()) ++errors[entry.text.substr(0, 80)];
    for (const auto& [text, count] : errors) std::printf("error x%d: %s\n", count, text.c_str());
    EXPECT_GT(creations.load(), 0u);
    // Senders finished transfers while everything else went on.
    EXPECT_GE(finished(), 1u);
    EXPECT_GT(collectedDestinations.load(), 0u);
    EXPECT_GT(receiverRequests.load(), 0u);
    EXPECT_GT(saves.load(), 0u);
    EXPECT_GT(rateChanges.load(), 0u);

    // The records stayed in step: one index entry per transfer record, and
    // a reference held exactly by the transfers that still have one.
    using Peer = kz::DestinationManagerTestPeer;
    {
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        const auto& records = Peer::transfers(*mManager);
        const auto& index = Peer::userTransfers(*mManager);
        EXPECT_EQ(index.size(), records.size());
        for (const auto& [uid, entry] : index) {
            const auto record = records.find(entry.first);
            ASSERT_NE(record, records.end()) << entry.first;
            EXPECT_EQ(record->second.userId, uid);
        }
        // A plan never accepted still holds its caller's reference.
        for (const auto& plan : plans) {
            for (const Planned& p : plan) {
                const bool accepted = std::any_of(created.begin(), created.end(), [&](const Created& c) {
                    return c.transferId == p.info.transferId;
                });
                const bool kept = !accepted || records.count(p.info.transferId) == 1;
                EXPECT_EQ(references(p.info.manifestId), kept ? 1u : 0u) << p.info.transferId;
            }
        }
    }
    // Whatever the saves left behind parses.
    for (const auto& entry : fs::directory_iterator(managerState() / "transfers")) {
        q7::JsonReader reader(true);
        EXPECT_EQ(kz::PrivateJsonFile::load(entry.path(), reader), kz::PrivateJsonFile::Success) << entry.path();
    }
    q7::JsonReader reader(true);
    EXPECT_EQ(kz::PrivateJsonFile::load(managerState() / "destinations" / "destinations.json", reader),
              kz::PrivateJsonFile::Success);
}

} // namespace
