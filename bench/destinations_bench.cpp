// The destination manager's bookkeeping at scale: 10 destinations of 10
// accounts on 2 connections, many small transfers (one account owns 100 of
// them, the others share the rest), real "sender" threads whose peers are
// UDP ports nobody answers, so the transfers stay queued and every figure
// is the manager's and the senders' own work. Needs root (accounts in a
// private /etc, as the tests make them).
//
//   bench_destinations_bench [transfers] [destinations for the save row]
//       defaults: 10000 transfers, 1000 destinations.
//
// Rows:
//   create           createTransfer, µs per call (mean, p99)
//   list             getTransfers of everything (a wrangler) and of the
//                    account with 100, µs per call (median)
//   save             serializeTransfers with every transfer changed, with
//                    1 % changed and with none, ms; baseline: a plain loop
//                    of PrivateJsonFile::save over as many documents of the
//                    same text
//   restore          a second manager's start on the saved state, ms
//   collect          garbageCollect walking every transfer (none finished),
//                    and removing every transfer once all have failed, ms
//   destinations     serializeDestinations with that many destinations, ms
//   contention       while a thread saves (1 % changed each round) and
//                    collects, against idle: how long taking the manager's
//                    mutex waits (median, p99, max µs; the longest wait is
//                    the longest time someone else held it), and a request's
//                    round trip through a connection's "sender" thread
//                    (median, p99 µs), which the thread answers once per
//                    send pass, so it stands for the pass length.
//
// Output: one "name: value unit" line per figure.
#include "bench/support/BenchSupport.h"
#include "bench/support/StoredTransfers.h"

#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifestmaker.h"
#include "server/runtime/atrest.h"
#include "server/runtime/id.h"
#include "server/runtime/privatejsonfile.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/eventlog.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/JsonWriter.h"
#include "arch/Mutex.h"

#include "tests/server/destinations/destinationmanager_testpeer.h"
#include "tests/support/EtcSandbox.h"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using kz::DestinationManager;
using Peer = kz::DestinationManagerTestPeer;
using UserPtr = boost::intrusive_ptr<kz::User>;
using tw::bench::Clock;
using tw::test::EtcSandbox;

// In createDestination, accounts 0 to 4 aim at sink 0 and accounts 5 to 9 at sink 1.
constexpr int kAccounts = 10;
// Account 0 owns transfers 0 to 99, so with at least 100 transfers its own list has 100 entries.
constexpr int kLightTransfers = 100;

double microsSince(Clock::time_point start) { return tw::bench::secondsSince(start) * 1e6; }

// The vector is taken by value, so sorting leaves the caller's samples alone. The index is
// fraction × size, capped at the last element: 200 values at 0.99 give index 198, and 20 values at
// 0.5 give index 10, the upper median.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    return values[at];
}

// Every figure, counts included, is printed with one decimal.
void figure(const char* name, double value, const char* unit) { std::printf("%s: %.1f %s\n", name, value, unit); }

using tw::bench::SinkPort;

// State shared by all steps: the temporary directory, the sandbox accounts and their logged-in
// users, the wrangler, two SinkPort objects whose ports the destinations aim at, the mutex handed
// to each RateBalancer, and a count of released manifests.
struct Bench {
    fs::path dir;
    std::vector<EtcSandbox::Account> accounts;
    std::vector<UserPtr> users;
    UserPtr wrangler;
    SinkPort sinks[2];
    kz::Mutex receiversMutex;
    // Incremented by the release callback of every manager startManager builds. The
    // garbage-collection step reads how much it changed.
    std::atomic<uint64_t> released{0};

    // Creates the user with no password and authenticates with an empty one. If that fails, the
    // benchmark exits.
    UserPtr login(const std::string& name, uint32_t uid) {
        UserPtr user = kz::User::createAsUserNoPassword(name, uid);
        if (!user->auth("")) {
            std::fprintf(stderr, "cannot log %s in\n", name.c_str());
            std::exit(1);
        }
        return user;
    }

    // Builds a manager with an empty RateBalancer that shares receiversMutex, then starts it on
    // stateDir. When startMs is given, it receives the time of start() alone in milliseconds. A
    // failed start is printed, but the manager is returned anyway.
    std::unique_ptr<DestinationManager> startManager(const fs::path& stateDir, double* startMs = nullptr) {
        auto manager = std::make_unique<DestinationManager>(kz::makeInstanceId(kz::InstanceTypeServer));
        auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
        balancer->setReceiverMutex(&receiversMutex);
        manager->setRateBalancer(balancer);
        manager->setReleaseManifestFn([this](const std::string&) { ++released; });
        const Clock::time_point start = Clock::now();
        const kz::Response started =
            manager->start("", "", kz::SecureSocket::MinCipher(0), stateDir, true, true, false, 0x7F000001u, {1},
                           kz::NetAddress(), true, [](const std::string&) { return kz::Response(); });
        if (startMs) *startMs = microsSince(start) / 1000;
        if (!started.success()) std::fprintf(stderr, "start: %s\n", started.message().c_str());
        return manager;
    }

    // Stops sends first, then stop() and clear(). It is called before each manager is destroyed.
    static void stopManager(DestinationManager& manager) {
        manager.stopSends();
        manager.stop();
        manager.clear();
    }

    // The destination is loopback at the chosen sink's port, with senderPort 0.
    DestinationManager::DestinationInfo destinationTo(int sink, bool exclusive) const {
        DestinationManager::DestinationInfo info;
        info.destinationAddressName = "127.0.0.1";
        info.destinationAddress = kz::NetAddress(INADDR_LOOPBACK, sinks[sink].port, kz::NetAddress::kHostOrder);
        info.senderPort = 0;
        info.exclusive = exclusive;
        return info;
    }

    // The account's index picks the sink and the new destination's owner. The rate passed is -1
    // KbitPerSec. On failure the benchmark exits; otherwise the new destination's id is returned.
    std::string createDestination(DestinationManager& manager, int account, bool exclusive) {
        const auto made = manager.createDestination(users[account], destinationTo(account < kAccounts / 2 ? 0 : 1, exclusive),
                                                    kz::tidewheel::SendRate(-1, kz::tidewheel::SendRate::KbitPerSec));
        if (!made.success()) {
            std::fprintf(stderr, "destination: %s\n", made.message().c_str());
            std::exit(1);
        }
        return made.value().destinationInfo.destinationId;
    }

    // Every manifest describes the same 3000-byte small.bin through users[0], whatever account
    // owns the transfer, and targets dir/recv. Only the transfer id differs between them.
    kz::ManifestMaker::TransferManifest manifestFor(const std::string& transferId) {
        const fs::path source = dir / "src" / "small.bin";
        kz::ManifestMaker maker;
        std::string error;
        if (!maker.addFileData({{source.string(), "small.bin", 3000, 1700000000000000ull, false, 0}}, users[0],
                               &error)) {
            std::fprintf(stderr, "manifest: %s\n", error.c_str());
            std::exit(1);
        }
        auto generated = maker.generateManifests((dir / "recv").string(), "nobody", "pw", "", "", "", 0, 0,
                                                 kz::Manifest::OverwriteAlways, 0, transferId, {}, "",
                                                 uint64_t(1) << 40);
        if (!generated.success()) {
            std::fprintf(stderr, "manifest: %s\n", generated.message().c_str());
            std::exit(1);
        }
        return generated.value();
    }
};

// How long taking the manager's mutex waits, sampled about every 200 µs
// until stop; and how long a request through the sender thread of one
// connection takes to be answered.
struct Probe {
    std::vector<double> lockWaitsUs;
    std::vector<double> roundTripsUs;
};

// Runs until stop is set. A locker thread takes and releases the manager's mutex about every 200
// µs and times each acquisition. Meanwhile the calling thread alternates the destination's maximum
// rate between 1e6 and 2e6 kbit/s and waits for each asynchronous request to be ready, timing the
// round trip.
Probe probe(DestinationManager& manager, const UserPtr& owner, const std::string& destinationId,
            const std::atomic<bool>& stop) {
    Probe result;
    // The test peer gives access to the manager's own mutex.
    kz::Mutex& mutex = Peer::mutex(manager);
    std::thread locker([&] {
        while (!stop.load()) {
            const Clock::time_point start = Clock::now();
            { std::lock_guard<kz::Mutex> lock(mutex); }
            // lockWaitsUs is written only by the locker thread and read after the join.
            result.lockWaitsUs.push_back(microsSince(start));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    float rate = 1e6f;
    while (!stop.load()) {
        // Alternating means no request asks for the rate that is already set.
        rate = rate == 1e6f ? 2e6f : 1e6f;
        const Clock::time_point start = Clock::now();
        const auto asked = manager.setDestinationSendRateMaxAsync(
            owner, destinationId, kz::tidewheel::SendRate(rate, kz::tidewheel::SendRate::KbitPerSec));
        // A refused request, or one without request data, is not timed, and the loop asks again at
        // once.
        if (!asked.success() || !asked.requestData()) continue;
        // Readiness is polled every 50 µs, so round trips can read up to about 50 µs long.
        while (!kz::RequestDataBase::isReady(asked.requestData()->getState()))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        result.roundTripsUs.push_back(microsSince(start));
    }
    locker.join();
    return result;
}

void reportProbe(const char* prefix, const Probe& probe) {
    const std::string p(prefix);
    figure((p + "_lock_wait_median").c_str(), percentile(probe.lockWaitsUs, 0.5), "us");
    figure((p + "_lock_wait_p99").c_str(), percentile(probe.lockWaitsUs, 0.99), "us");
    figure((p + "_lock_wait_max").c_str(),
           probe.lockWaitsUs.empty() ? 0 : *std::max_element(probe.lockWaitsUs.begin(), probe.lockWaitsUs.end()),
           "us");
    figure((p + "_sender_round_trip_median").c_str(), percentile(probe.roundTripsUs, 0.5), "us");
    figure((p + "_sender_round_trip_p99").c_str(), percentile(probe.roundTripsUs, 0.99), "us");
}

// Counts every entry in the directory, not only regular files.
size_t countFiles(const fs::path& dir) {
    size_t count = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it) ++count;
    return count;
}

} // namespace

int main(int argc, char** argv) {
    // atoi reads a non-numeric argument as 0.
    const int transfers = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int destinationsForSave = argc > 2 ? std::atoi(argv[2]) : 1000;
    // A non-empty reason means the sandbox could not be set up. The benchmark then prints
    // "skipped" and exits 0.
    const std::string reason = EtcSandbox::setUp();
    if (!reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 0;
    }
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    // A channel mask of 0 turns off every log channel, so no logging falls inside the timings.
    settings.channelMask = 0;
    q7::Debug::configure(settings);

    Bench bench;
    for (int i = 0; i < kAccounts; ++i)
        bench.accounts.push_back(EtcSandbox::addUser("twdb" + std::to_string(i), "bench-Pw-" + std::to_string(i)));
    const auto wranglerAccount = EtcSandbox::addUser("twdbwrangler", "bench-Pw-w");
    kz::initUser("", {}, {});
    kz::TriggerManager::init();
    // Failure to add the wrangler or to set the at-rest secret stops the benchmark with exit code
    // 1.
    if (!kz::addWranglerUser("twdbwrangler").success() || !kz::setAtRestSecret(kz::generateAtRestSecret())) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    kz::EventLog::init();
    kz::EventLog::get()->start();
    kz::User::allowDowngrade();
    for (const auto& account : bench.accounts)
        bench.users.push_back(bench.login(account.name, static_cast<uint32_t>(account.uid)));
    bench.wrangler = bench.login("twdbwrangler", static_cast<uint32_t>(wranglerAccount.uid));
    // The wrangler is the caller for the get_transfers_all row and for the per-transfer state
    // checks before garbage collection.
    bench.wrangler->setWrangler();

    char pattern[] = "/tmp/tw-destinations-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, so pattern then names the new directory.
    if (::mkdtemp(pattern) == nullptr) return 1;
    bench.dir = pattern;
    ::chmod(pattern, 0755);
    fs::create_directories(bench.dir / "src");
    // The 3000-byte file that every manifest refers to.
    tw::bench::writeWhole((bench.dir / "src" / "small.bin").string(), std::string(3000, 'x'));
    const fs::path state = bench.dir / "state";
    // A state directory as a server that saved once leaves it.
    fs::create_directories(state / "transfers");

    // ---- Creation and lists ----
    std::unique_ptr<DestinationManager> first = bench.startManager(state);
    // destinations[i] belongs to account i.
    std::vector<std::string> destinations;
    for (int i = 0; i < kAccounts; ++i) destinations.push_back(bench.createDestination(*first, i, false));
    {
        // The manager's containers are read under its own mutex, through the test peer.
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*first));
        figure("connections", double(Peer::connections(*first).size()), "count");
    }
    // Manifests are made first; only the manager's part is timed.
    std::vector<kz::TransferInfo> infos(transfers);
    std::vector<kz::ManifestMaker::TransferManifest> manifests(transfers);
    std::vector<int> owners(transfers);
    for (int i = 0; i < transfers; ++i) {
        // The first account owns the first 100; the rest go round the others.
        owners[i] = i < kLightTransfers ? 0 : 1 + (i % (kAccounts - 1));
        // Ids and manifests are prepared before the timed loop, so only createTransfer is timed.
        infos[i].transferId = first->newTransferId();
        infos[i].destinationId = destinations[owners[i]];
        infos[i].manifestId = "m" + std::to_string(i);
        infos[i].destinationPath = "/dst";
        manifests[i] = bench.manifestFor(infos[i].transferId);
    }
    std::vector<double> createUs;
    createUs.reserve(transfers);
    for (int i = 0; i < transfers; ++i) {
        const Clock::time_point start = Clock::now();
        // Each manifest is moved into the manager, which leaves the entries of manifests
        // moved-from.
        const auto created = first->createTransfer(bench.users[owners[i]], infos[i], std::move(manifests[i]), 1);
        createUs.push_back(microsSince(start));
        if (!created.success()) {
            std::fprintf(stderr, "createTransfer: %s\n", created.message().c_str());
            return 1;
        }
    }
    double sum = 0;
    for (double us : createUs) sum += us;
    figure("create_transfer_mean", sum / double(transfers), "us");
    figure("create_transfer_p99", percentile(createUs, 0.99), "us");

    // Runs fn the given number of times and returns the upper median in µs.
    auto medianOf = [](int rounds, const std::function<void()>& fn) {
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            const Clock::time_point start = Clock::now();
            fn();
            times.push_back(microsSince(start));
        }
        return percentile(times, 0.5);
    };
    size_t listed = 0;
    figure("get_transfers_all", medianOf(20, [&] { listed = first->getTransfers(bench.wrangler, {}).value().size(); }),
           "us");
    figure("get_transfers_all_count", double(listed), "count");
    figure("get_transfers_one_user", medianOf(200, [&] { listed = first->getTransfers(bench.users[0], {}).value().size(); }),
           "us");
    figure("get_transfers_one_user_count", double(listed), "count");

    // ---- Saving ----
    // Settled: every transfer queued, so no change is owed but the first save.
    {
        const Clock::time_point start = Clock::now();
        if (!first->serializeTransfers()) std::fprintf(stderr, "first save failed\n");
        figure("serialize_transfers_all_changed", microsSince(start) / 1000, "ms");
    }
    const size_t files = countFiles(state / "transfers");
    figure("transfer_files", double(files), "count");
    figure("serialize_transfers_none_changed", medianOf(5, [&] { first->serializeTransfers(); }) / 1000, "ms");
    // At least 1: 10,000 transfers give 100, and 50 give 1.
    const int onePercent = std::max(1, transfers / 100);
    // Touches index (i × 97 + round) % transfers. Round 0 with 10,000 transfers touches 0, 97, 194
    // and so on up to 9603, and each round shifts every index by one.
    auto changeOnePercent = [&](int round) {
        for (int i = 0; i < onePercent; ++i)
            (void)first->updateTransferUserData(bench.users[owners[(i * 97 + round) % transfers]],
                                                infos[(i * 97 + round) % transfers].transferId, "round",
                                                std::to_string(round));
    };
    {
        std::vector<double> times;
        // The changes are made outside the timed part, so only the save is measured.
        for (int round = 0; round < 5; ++round) {
            changeOnePercent(round);
            const Clock::time_point start = Clock::now();
            first->serializeTransfers();
            times.push_back(microsSince(start));
        }
        figure("serialize_transfers_1pct_changed", percentile(times, 0.5) / 1000, "ms");
    }
    // The baseline: the same text saved by a plain loop.
    {
        // The first transfer's saved file supplies the document text for the baseline.
        const std::string text = tw::bench::readWhole((state / "transfers" / (infos[0].transferId + ".json")).string());
        const fs::path plain = bench.dir / "plain";
        fs::create_directories(plain);
        auto saveLoop = [&](int count) {
            for (int i = 0; i < count; ++i) {
                q7::json::Writer writer;
                // RawValue inserts the text as it stands, so the loop builds no JSON of its own.
                writer.RawValue(text.data(), text.size(), rapidjson::kObjectType);
                (void)kz::PrivateJsonFile::save(plain / (std::to_string(i) + ".json"), writer);
            }
        };
        Clock::time_point start = Clock::now();
        // Writes as many files as there are transfers, for the all-changed comparison.
        saveLoop(transfers);
        figure("baseline_private_json_save_all", microsSince(start) / 1000, "ms");
        start = Clock::now();
        saveLoop(onePercent);
        figure("baseline_private_json_save_1pct", microsSince(start) / 1000, "ms");
        figure("transfer_file_size", double(text.size()), "bytes");
        fs::remove_all(plain);
    }

    // ---- Contention: idle, then while a thread saves and collects ----
    {
        std::atomic<bool> stop{false};
        // After 2 s, stop is set, which ends the idle probe.
        std::thread timer([&] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            stop = true;
        });
        const Probe idle = probe(*first, bench.users[0], destinations[0], stop);
        timer.join();
        reportProbe("idle", idle);

        // stop is cleared for the second probe. The busy thread starts at round 100, so its
        // changes pick other transfers and write other values than the five timed rounds did.
        stop = false;
        std::atomic<int> rounds{0};
        std::thread busy([&] {
            for (int round = 100; !stop.load(); ++round) {
                changeOnePercent(round);
                first->serializeTransfers();
                first->serializeDestinations();
                first->garbageCollect(0, false);
                ++rounds;
            }
        });
        std::thread timer2([&] {
            std::this_thread::sleep_for(std::chrono::seconds(4));
            stop = true;
        });
        const Probe loaded = probe(*first, bench.users[0], destinations[0], stop);
        timer2.join();
        // The busy thread checks stop only between rounds, so it finishes its current round before
        // the join returns.
        busy.join();
        reportProbe("saving", loaded);
        figure("saving_rounds", double(rounds.load()), "count");
    }

    // ---- Restoring ----
    first->serializeTransfers();
    // Both saves come before the stop, so the second manager restores everything.
    first->serializeDestinations();
    Bench::stopManager(*first);
    first.reset();
    double restoreMs = 0;
    // The second manager starts on the same state directory. Its start time is the restore figure.
    std::unique_ptr<DestinationManager> second = bench.startManager(state, &restoreMs);
    figure("restore_start", restoreMs, "ms");
    {
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*second));
        figure("restored_transfers", double(Peer::transfers(*second).size()), "count");
    }

    // ---- Garbage collection ----
    {
        const Clock::time_point start = Clock::now();
        // No transfer has finished, so this times the walk over every transfer.
        const auto removed = second->garbageCollect(0, false);
        figure("garbage_collect_none_finished", microsSince(start) / 1000, "ms");
        figure("garbage_collect_none_finished_removed", double(removed.first), "count");
    }
    {
        // failTransfer is asynchronous. All requests are issued first, and then each one is waited
        // for.
        std::vector<kz::AsyncResponse<std::string>> failing;
        failing.reserve(transfers);
        for (int i = 0; i < transfers; ++i)
            failing.push_back(second->failTransfer(bench.users[owners[i]], infos[i].transferId, "bench"));
        for (const auto& response : failing) {
            if (!response.success() || !response.requestData()) continue;
            while (!kz::RequestDataBase::isReady(response.requestData()->getState()))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The failure is final once the sender reports the transfer finished.
        for (int i = 0; i < transfers; ++i) {
            // Up to 10,000 tries of 200 µs each, about 2 s per transfer. It stops early once the
            // transfer is finished or the lookup fails.
            for (int tries = 0; tries < 10000; ++tries) {
                const auto got = second->getTransfer(bench.wrangler, infos[i].transferId, false);
                if (!got.success() || got.value().state.isFinished()) break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        // The change in this count shows how many manifests this collection released.
        const uint64_t releasedBefore = bench.released.load();
        const Clock::time_point start = Clock::now();
        const auto removed = second->garbageCollect(0, false);
        figure("garbage_collect_all_finished", microsSince(start) / 1000, "ms");
        figure("garbage_collect_all_finished_removed", double(removed.first), "count");
        figure("garbage_collect_released_references", double(bench.released.load() - releasedBefore), "count");
    }

    // ---- Destinations file ----
    {
        // Starts after the existing destinations and adds exclusive ones, spread over the accounts
        // in turn, up to destinationsForSave. The default of 1000 adds 990, and a value of 10 or
        // less adds none.
        for (int i = int(destinations.size()); i < destinationsForSave; ++i)
            (void)bench.createDestination(*second, i % kAccounts, true);
        {
            std::lock_guard<kz::Mutex> lock(Peer::mutex(*second));
            figure("destinations", double(Peer::destinations(*second).size()), "count");
            figure("destinations_connections", double(Peer::connections(*second).size()), "count");
        }
        figure("serialize_destinations", medianOf(5, [&] { second->serializeDestinations(); }) / 1000, "ms");
    }

    // Teardown runs in order: the manager is stopped and freed, the event log is stopped and
    // terminated, and the temporary directory is removed.
    Bench::stopManager(*second);
    second.reset();
    kz::EventLog::get()->stop();
    kz::EventLog::term();
    fs::remove_all(bench.dir);
    return 0;
}
