// Suspending, resuming, failing and deleting transfers between a real send
// engine, owned by a destination manager, and a real receive server writing
// as a real PAM account, through a forwarder that reads the file packets:
// from the sending side and from the receiving side.
#include "arch/CrashLog.h"
#include "server/destinations/destinationmanager.h"
#include "tests/server/destinations/destinationmanager_testpeer.h"
#include "server/receiver/createfilestask.h"
#include "server/runtime/atrest.h"
#include "server/transfer/eventlog.h"
#include "server/runtime/triggermanager.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sender.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"
#include "server/transport/protocol.h"

#include "tests/server/destinations/adoptedrecords.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::NetAddress;
using kz::Sender;
using tw::test::EtcSandbox;
using tw::test::UdpMangler;

constexpr const char* kPassword = "Ctl-Plane-Pw-1";
EtcSandbox::Account sAccount;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::transferTestEnvironment("controlplane_test", "twctlp", kPassword, &sAccount));

constexpr uint32_t kFileBlockSize = 256;

class ControlPlane : public tw::test::ReceiverServerFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    void SetUp() override {
        kz::EventLog::init();
        ASSERT_TRUE(kz::EventLog::get()->start());
        ReceiverServerFixture::SetUp();
        if (HasFatalFailure()) return;
        mMangler = std::make_unique<UdpMangler>(0x7F000001u, mPort);
        mMangler->setRule([this](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
            if (direction == UdpMangler::Direction::ToServer) recordBlocks(datagram);
            return UdpMangler::Action::Forward;
        });
        const NetAddress front = loopback(mMangler->frontIp(), mMangler->frontPort());
        auto engine = std::make_unique<Sender>(kz::makeInstanceId(kz::InstanceTypeServer), "conn-ctl", front,
                                               loopback(0x7F000001u), nullptr, mServer.balancer(), nullptr,
                                               &mManager);
        mEngine = mManager.addConnection("conn-ctl", std::move(engine));
        ASSERT_TRUE(mEngine->run(Sender::EncryptionParams(), NetAddress()).success());
        {
            std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
            ASSERT_TRUE(mEngine->addDestination(kDestination, -1, "", {}).success());
        }
        // Registered in the manager too, so that a deletion the receiver
        // asks for finds the transfer's record.
        tw::test::adoptDestination(mManager, "conn-ctl", kDestination);
    }

    void TearDown() override {
        // Never while holding the manager's mutex: the sender thread may
        // take it.
        if (mEngine) mEngine->stop();
        mMangler.reset();
        ReceiverServerFixture::TearDown();
        kz::EventLog::get()->stop();
        kz::EventLog::term();
    }

    // A fixed rate, so that a transfer of a few MiB lasts a few seconds.
    void limitRate(float bytesPerSecond) {
        Sender::SenderParams params;
        params.rateControlEnabled = false;
        params.sendRateMax = bytesPerSecond;
        params.sendRate = bytesPerSecond;
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
        ASSERT_TRUE(mEngine->requestUpdateParams(params).success());
    }

    void startTransfer(const std::string& transferId, const kz::ManifestMaker::TransferManifest& manifests,
                       uint64_t fileCount) {
        kz::TransferInfo info;
        info.transferId = transferId;
        info.destinationId = kDestination;
        info.manifestId = "m-" + transferId;
        info.destinationPath = dst().string();
        info.transferConfiguration.lane = "normal";
        info.transferConfiguration.checkpointFrequencySeconds = 1;
        auto sets = manifests.sets;
        auto completion = manifests.completion;
        auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion),
                                                                    kz::TransferFlag_FileData);
        tw::test::adoptTransfer(mManager, info);
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
        ASSERT_TRUE(mEngine->createTransfer(info, std::move(handler), mSender, fileCount, nullptr).success());
        auto queued = mEngine->requestRescheduleTransfer(kDestination, transferId, false);
        ASSERT_TRUE(queued.success()) << queued.message();
    }

    kz::TransferState state(const std::string& transferId) {
        kz::TransferState out;
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
        mEngine->getTransferState(kDestination, transferId, &out, false);
        return out;
    }

    bool known(const std::string& transferId) {
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
        return mEngine->findTransfer(kDestination, transferId).success();
    }

    boost::intrusive_ptr<kz::TransferData> sending(const std::string& transferId) {
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
        return mEngine->findTransfer(kDestination, transferId).value();
    }

    // -1 for a transfer the sender no longer holds.
    int queueStateOf(const std::string& transferId) {
        const auto transfer = sending(transferId);
        return transfer ? int(transfer->queueState()) : -1;
    }

    template <typename T>
    static bool completes(const kz::AsyncResponse<T>& response) {
        if (!response.success() || !response.requestData()) return false;
        return tw::test::waitFor(
                   [&] { return kz::RequestDataBase::isReady(response.requestData()->getState()); }, 30000) &&
               response.requestData()->getState() == kz::RequestDataBase::State_Complete;
    }

    void suspend(const std::string& transferId) {
        kz::AsyncResponse<std::string> response("", kz::OperationFailed);
        {
            std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
            response = mEngine->requestUnscheduleTransfer(kDestination, transferId);
        }
        ASSERT_TRUE(completes(response)) << response.message();
    }

    void resume(const std::string& transferId) {
        kz::AsyncResponse<std::string> response("", kz::OperationFailed);
        {
            std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
            response = mEngine->requestRescheduleTransfer(kDestination, transferId, true);
        }
        ASSERT_TRUE(completes(response)) << response.message();
    }

    // Runs a receive-side operation on the receive thread.
    kz::Response onReceiver(std::function<kz::Response()> work) {
        auto data = kz::RequestData<void>::create();
        mReceiver->mRequests.pushRequest(kz::Request(
            [work]() { return kz::RequestHandlerResult(work(), false); }, data));
        EXPECT_TRUE(tw::test::waitFor([&] { return kz::RequestDataBase::isReady(data->getState()); }, 10000));
        if (data->getState() == kz::RequestDataBase::State_Error) {
            return kz::Response(data->getError(), data->getErrorType());
        }
        return kz::Response();
    }

    uint32_t waitEnded(const std::string& transferId) {
        uint32_t progress = 0;
        tw::test::waitFor(
            [&] {
                progress = state(transferId).progressState;
                return progress >= 2;
            },
            120000);
        return progress;
    }

    // Regular files under dst/ (part files included).
    std::vector<std::string> filesUnderDst() const {
        std::vector<std::string> found;
        boost::system::error_code code;
        for (boost::filesystem::recursive_directory_iterator it(dst(), code), end; !code && it != end;
             it.increment(code)) {
            if (boost::filesystem::is_regular_file(it->path(), code)) found.push_back(it->path().string());
        }
        return found;
    }

    // The file blocks the forwarder saw going to the receiver since
    // recording began, for single-file transfers of mStreamSize bytes.
    void recordBlocks(const std::vector<uint8_t>& datagram) {
        if (!mRecording.load() || datagram.size() <= 8 || (datagram[1] & 0x07) != kz::SendPacket_Files) return;
        kz::BlockEntryReader reader(datagram.data() + 8, datagram.size() - 8, 0, mStreamSize, kFileBlockSize);
        std::lock_guard<std::mutex> lock(mBlocksMutex);
        for (;;) {
            uint32_t block = 0;
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            if (reader.next(&block, &data, &length) != kz::BlockEntryReader::Entry) break;
            mSentBlocks.insert(block);
        }
    }

    static constexpr const char* kDestination = "dest-ctl";
    kz::DestinationManager mManager;
    Sender* mEngine = nullptr;
    std::unique_ptr<UdpMangler> mMangler;
    std::atomic<bool> mRecording{false};
    uint64_t mStreamSize = 0;
    std::mutex mBlocksMutex;
    std::set<uint32_t> mSentBlocks;
};

TEST_F(ControlPlane, SuspendAndResumeSendNothingAcknowledgedAgain) {
    tw::test::DebugCapture capture(0x7f);
    const uint64_t size = 6u << 20;
    mStreamSize = size;
    limitRate(1'000'000);
    const std::vector<Entry> entries = {{"big", size}};
    const std::string id = "c0ffee0000000000000000000000a001";
    startTransfer(id, makeTransfer(entries, true, id), 1);
    ASSERT_TRUE(tw::test::waitFor([&] { return state(id).stats.blocksAcked > 2000; }, 60000));

    suspend(id);
    auto transfer = sending(id);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(queueStateOf(id), kz::TransferNotQueued);
    EXPECT_NE(state(id).progressState, kz::TransferComplete);
    // Unqueued: the sender thread leaves its sub-transfer alone.
    const kz::BlockRangeList acked = transfer->transfers()[0]->fileStreamData().blockState().ackedBlocks();
    ASSERT_FALSE(acked.empty());
    mRecording = true;

    resume(id);
    ASSERT_EQ(waitEnded(id), 2u) << state(id).lastError;
    expectReceived(entries);
    {
        std::lock_guard<std::mutex> lock(mBlocksMutex);
        ASSERT_FALSE(mSentBlocks.empty());
        size_t again = 0;
        for (uint32_t block : mSentBlocks) again += acked.hasBlock(block) ? 1 : 0;
        EXPECT_EQ(again, 0u) << "blocks acknowledged before the suspension were sent again";
    }
    const auto texts = capture.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("Resuming transfer.") != std::string::npos; }));
    // The capture goes before the fixture's teardown: nothing may log into
    // it any more.
    mEngine->stop();
    mServer.stop();
    mReceiver = nullptr;
}

TEST_F(ControlPlane, SuspendAndResumeWithinASecondStillEndIntact) {
    // Slow enough that the transfer still runs when the once-a-second
    // snapshot first shows its progress, now that its data starts at once.
    limitRate(1'000'000);
    const std::vector<Entry> entries = {{"a", 3u << 20}, {"b", 70000}, {"dir", 0, true}};
    const std::string id = "c0ffee0000000000000000000000a002";
    startTransfer(id, makeTransfer(entries, true, id), 3);
    ASSERT_TRUE(tw::test::waitFor([&] { return state(id).stats.blocksAcked > 100; }, 60000));
    for (int i = 0; i < 3; ++i) {
        suspend(id);
        resume(id);
    }
    ASSERT_EQ(waitEnded(id), 2u) << state(id).lastError;
    expectReceived(entries);
    ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(id).empty(); }, 20000));
}

TEST_F(ControlPlane, FailingARunningTransferRemovesItsPartFilesAndRecord) {
    limitRate(2'000'000);
    const std::vector<Entry> entries = {{"big", 8u << 20}, {"small", 1000}};
    const std::string id = "c0ffee0000000000000000000000a003";
    startTransfer(id, makeTransfer(entries, true, id), 2);
    ASSERT_TRUE(tw::test::waitFor([&] { return state(id).stats.blocksAcked > 1000; }, 60000));
    ASSERT_FALSE(pendingRecords().empty()) << "part files are registered while they are written";

    kz::AsyncResponse<std::string> failed("", kz::OperationFailed);
    {
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
        failed = mEngine->requestFailTransfer(kDestination, id, "by test");
    }
    ASSERT_TRUE(completes(failed)) << failed.message();
    EXPECT_EQ(state(id).progressState, kz::TransferError);
    EXPECT_EQ(state(id).lastError, "Transfer failed: by test");
    // CANCEL at once, CLEANUP in the next command rounds.
    EXPECT_TRUE(tw::test::waitFor([&] { return filesUnderDst().empty() && pendingRecords().empty(); }, 30000))
        << "left: " << pendingRecords() << " and " << filesUnderDst().size() << " files";
    EXPECT_FALSE(boost::filesystem::exists(dst() / "big"));
    EXPECT_FALSE(boost::filesystem::exists(dst() / "small"));
}

TEST_F(ControlPlane, DeletingAStartedSuspendedAndACompletedTransfer) {
    limitRate(2'000'000);
    // Started, suspended, then deleted: CLEANUP and DELETE.
    const std::vector<Entry> big = {{"big", 8u << 20}};
    const std::string started = "c0ffee0000000000000000000000a004";
    startTransfer(started, makeTransfer(big, true, started), 1);
    ASSERT_TRUE(tw::test::waitFor([&] { return state(started).stats.blocksAcked > 1000; }, 60000));
    suspend(started);
    {
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
        auto deleted = mEngine->deleteTransfer(kDestination, started, false, 0, 0);
        ASSERT_TRUE(deleted.success()) << deleted.message();
        EXPECT_TRUE(deleted.value());
    }
    EXPECT_FALSE(known(started));
    EXPECT_TRUE(tw::test::waitFor([&] { return filesUnderDst().empty() && pendingRecords().empty(); }, 30000))
        << "left: " << pendingRecords() << " and " << filesUnderDst().size() << " files";

    // Completed, then deleted: DELETE; the receiver drops its record.
    limitRate(50'000'000);
    const std::vector<Entry> small = {{"done/one", 5000}, {"done/two", 300}};
    const std::string complete = "c0ffee0000000000000000000000a005";
    startTransfer(complete, makeTransfer(small, true, complete), 2);
    ASSERT_EQ(waitEnded(complete), 2u) << state(complete).lastError;
    ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(complete).empty(); }, 20000));
    {
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
        ASSERT_TRUE(mEngine->deleteTransfer(kDestination, complete, false, 0, 0).success());
    }
    EXPECT_FALSE(known(complete));
    EXPECT_TRUE(tw::test::waitFor(
        [&] {
            (void)recordCount(); // writes the records, deleting removed ones' files
            return !boost::filesystem::exists(stateDir() / "recvtransfers" / (complete + ".json"));
        },
        20000))
        << "the receiver's record file is still there";
}

TEST_F(ControlPlane, ReceiveSideSuspendResumeAndDelete) {
    limitRate(2'000'000);
    const std::vector<Entry> entries = {{"big", 8u << 20}};
    const std::string id = "c0ffee0000000000000000000000a006";
    startTransfer(id, makeTransfer(entries, true, id), 1);
    ASSERT_TRUE(tw::test::waitFor([&] { return state(id).stats.blocksAcked > 1000; }, 60000));

    // The receiver asks; the sender suspends.
    ASSERT_TRUE(onReceiver([&] { return mReceiver->doSuspendTransfer(id).response(); }).success());
    ASSERT_TRUE(tw::test::waitFor([&] { return queueStateOf(id) == kz::TransferNotQueued; }, 20000));
    EXPECT_NE(state(id).progressState, kz::TransferError);

    // ... and resumes.
    ASSERT_TRUE(onReceiver([&] { return mReceiver->doResumeTransfer(id).response(); }).success());
    ASSERT_TRUE(tw::test::waitFor([&] { return queueStateOf(id) == kz::TransferQueued; }, 20000));
    const uint64_t acked = state(id).stats.blocksAcked;
    ASSERT_TRUE(tw::test::waitFor([&] { return state(id).stats.blocksAcked > acked + 500; }, 60000));

    // A DELETE while it runs is refused by the sender; suspended first, the
    // record goes on both sides.
    ASSERT_TRUE(onReceiver([&] { return mReceiver->doSuspendTransfer(id).response(); }).success());
    ASSERT_TRUE(tw::test::waitFor([&] { return queueStateOf(id) == kz::TransferNotQueued; }, 20000));
    ASSERT_TRUE(onReceiver([&] { return mReceiver->deleteTransfer(id); }).success());
    EXPECT_TRUE(tw::test::waitFor([&] { return !known(id); }, 20000)) << "the sender kept the record";
}

// A DELETE from the receiver while the transfer runs ends it at the sender
// with the receiver's reason: the sender stops sending, and no new session
// brings the transfer back at the receiver.
TEST_F(ControlPlane, ReceiveSideDeleteOfARunningTransferEndsItAtTheSender) {
    limitRate(2'000'000);
    const std::vector<Entry> entries = {{"big", 8u << 20}};
    const std::string id = "c0ffee0000000000000000000000a007";
    startTransfer(id, makeTransfer(entries, true, id), 1);
    ASSERT_TRUE(tw::test::waitFor([&] { return state(id).stats.blocksAcked > 1000; }, 60000));
    ASSERT_TRUE(onReceiver([&] { return mReceiver->deleteTransfer(id); }).success());
    ASSERT_EQ(waitEnded(id), uint32_t(kz::TransferError)) << state(id).lastError;
    EXPECT_EQ(state(id).lastError, "Transfer failed: deleted by the receiver.");
    EXPECT_TRUE(known(id)) << "the record stays, with its reason";
    ASSERT_TRUE(tw::test::waitFor([&] { return queueStateOf(id) == kz::TransferNotQueued; }, 20000));
    std::vector<kz::ReceiverTransfer::TransferState> receiving;
    ASSERT_TRUE(onReceiver([&] {
                    mReceiver->getActiveTransfers(&receiving);
                    return kz::Response();
                }).success());
    for (const auto& transfer : receiving)
        EXPECT_NE(id, transfer.info ? transfer.info->transferId : std::string()) << "received again";
    EXPECT_FALSE(boost::filesystem::exists(dst() / "big")) << "completed all the same";
}

// A CLEANUP that reaches the receiver while "create files" still makes the
// part files of 10,000 files: the transfer is cancelled first and cleaned up
// once the task has ended, so no part file and no record is left behind.
// The task is held half-way until the receiver has confirmed the CLEANUP;
// cleaning up at once would let it make the other half afterwards.
TEST_F(ControlPlane, FailingWhileTenThousandFilesAreCreatedLeavesNothing) {
    struct LiftGate {
        ~LiftGate() { kz::CreateFilesTask::setActionLimitForAllTasks(-1); }
    } lift;
    kz::CreateFilesTask::setActionLimitForAllTasks(5000);
    limitRate(20'000'000);
    std::vector<Entry> entries;
    for (int i = 0; i < 10000; ++i) entries.push_back({"many/d" + std::to_string(i % 50) + "/f" + std::to_string(i), 100});
    const std::string id = "c0ffee0000000000000000000000a008";
    startTransfer(id, makeTransfer(entries, true, id), entries.size());
    ASSERT_TRUE(tw::test::waitFor([&] { return filesUnderDst().size() >= 5000; }, 120000));
    ASSERT_FALSE(pendingRecords().empty());

    kz::AsyncResponse<std::string> failed("", kz::OperationFailed);
    {
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
        failed = mEngine->requestFailTransfer(kDestination, id, "while creating");
    }
    ASSERT_TRUE(completes(failed)) << failed.message();
    // The part files made so far and their record are removed ...
    ASSERT_TRUE(tw::test::waitFor([&] { return filesUnderDst().empty() && pendingRecords().empty(); }, 60000))
        << "left: " << pendingRecords() << " and " << filesUnderDst().size() << " files";
    // ... and the sender drops the CLEANUP once the receiver's answer names
    // the token (seen in a snapshot taken after that), so no later round
    // would sweep again.
    const uint64_t cleaned = kz::Clock::real().nowUs();
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            kz::SenderDestination::State destination;
            std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
            if (!mEngine->getDestinationState(kDestination, &destination).success() ||
                destination.snapshotTime <= cleaned)
                return false;
            return !destination.pendingCancels ||
                   std::none_of(destination.pendingCancels->begin(), destination.pendingCancels->end(),
                                [](const auto& entry) { return entry.command == kz::SimpleCommand_Cleanup; });
        },
        30000));
    // Let a task that was not stopped go on: it would make the other half.
    kz::CreateFilesTask::setActionLimitForAllTasks(-1);
    EXPECT_FALSE(tw::test::waitFor([&] { return !filesUnderDst().empty(); }, 3000))
        << filesUnderDst().size() << " part files made after the cleanup";
    EXPECT_TRUE(pendingRecords().empty());
}

// The same CLEANUP, but the receiver stops while the cleanup still waits for
// the cancelled task to end. The sender had its CLEANUP confirmed and never
// sends it again, so the stop itself must remove the part files and their
// record once the task has ended. The task is held at its very end (after
// the abort) until the receive thread is gone and its port free.
TEST_F(ControlPlane, ACleanupStillWaitingForItsTaskRunsWhenTheReceiverStops) {
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = true;
        int waiting = 0;
        void release() {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
            changed.notify_all();
        }
        ~Hold() {
            kz::CreateFilesTask::setActionLimitForAllTasks(-1);
            release();
            kz::CreateFilesTask::setEndHookForAllTasks({});
        }
    } hold;
    kz::CreateFilesTask::setEndHookForAllTasks([&hold] {
        std::unique_lock<std::mutex> lock(hold.mutex);
        ++hold.waiting;
        hold.changed.notify_all();
        hold.changed.wait(lock, [&] { return !hold.held; });
    });
    kz::CreateFilesTask::setActionLimitForAllTasks(500);
    limitRate(20'000'000);
    std::vector<Entry> entries;
    for (int i = 0; i < 1000; ++i) entries.push_back({"stop/d" + std::to_string(i % 20) + "/f" + std::to_string(i), 100});
    const std::string id = "c0ffee0000000000000000000000a009";
    startTransfer(id, makeTransfer(entries, true, id), entries.size());
    ASSERT_TRUE(tw::test::waitFor([&] { return filesUnderDst().size() >= 500; }, 120000));
    ASSERT_FALSE(pendingRecords().empty());

    kz::AsyncResponse<std::string> failed("", kz::OperationFailed);
    {
        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
        failed = mEngine->requestFailTransfer(kDestination, id, "before a stop");
    }
    ASSERT_TRUE(completes(failed)) << failed.message();
    // The cancelled task reaches its end and is held there ...
    {
        std::unique_lock<std::mutex> lock(hold.mutex);
        ASSERT_TRUE(hold.changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold.waiting > 0; }));
    }
    // ... while the receiver confirms the CLEANUP, which the sender drops
    // (seen in a snapshot taken after that).
    const uint64_t aborted = kz::Clock::real().nowUs();
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            kz::SenderDestination::State destination;
            std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
            if (!mEngine->getDestinationState(kDestination, &destination).success() ||
                destination.snapshotTime <= aborted)
                return false;
            return !destination.pendingCancels ||
                   std::none_of(destination.pendingCancels->begin(), destination.pendingCancels->end(),
                                [](const auto& entry) { return entry.command == kz::SimpleCommand_Cleanup; });
        },
        30000));
    ASSERT_FALSE(filesUnderDst().empty()) << "the cleanup did not wait for the task";
    ASSERT_FALSE(pendingRecords().empty());

    kz::Receiver* receiver = mReceiver;
    std::thread stopper([receiver] { receiver->stop(); });
    // The receive thread has ended once its socket is closed and the port
    // can be bound again; only then may the task end.
    const bool portFree = tw::test::waitFor(
        [&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(mPort);
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return bound;
        },
        30000);
    hold.release();
    stopper.join();
    ASSERT_TRUE(portFree);
    EXPECT_TRUE(filesUnderDst().empty()) << filesUnderDst().size() << " part files left after the stop";
    EXPECT_TRUE(pendingRecords().empty()) << "left: " << pendingRecords();
}

// API threads suspend, fail and delete transfers under the manager's mutex
// while the sender thread sends them; for the thread sanitizer.
TEST_F(ControlPlane, ApiThreadsFailAndDeleteWhileTheSenderRuns) {
    limitRate(20'000'000);
    constexpr int kThreads = 3;
    constexpr int kPerThread = 6;
    std::vector<std::thread> threads;
    std::atomic<int> deleted{0};
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> ids;
        std::vector<kz::ManifestMaker::TransferManifest> manifests;
        for (int i = 0; i < kPerThread; ++i) {
            char id[33];
            std::snprintf(id, sizeof id, "c0ffee00000000000000000000b%02d%03d", t, i);
            ids.push_back(id);
            const std::vector<Entry> entries = {{"api/" + ids.back() + "/f", uint64_t(200000 + i * 1000)}};
            manifests.push_back(makeTransfer(entries, true, id));
        }
        for (int i = 0; i < kPerThread; ++i) startTransfer(ids[i], manifests[i], 1);
        threads.emplace_back([&, ids, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string& id = ids[i];
                if ((i + t) % 3 == 0) {
                    std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
                    (void)mEngine->requestFailTransfer(kDestination, id, "api");
                } else if ((i + t) % 3 == 1) {
                    std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
                    (void)mEngine->requestUnscheduleTransfer(kDestination, id);
                }
            }
            // Delete each once it is off the queue: failed ones, suspended
            // ones (failing them as it goes) and finished ones.
            for (const std::string& id : ids) {
                tw::test::waitFor(
                    [&] {
                        std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
                        auto outcome = mEngine->deleteTransfer(kDestination, id, false, 0, 0);
                        if (outcome.success()) ++deleted;
                        return outcome.success();
                    },
                    120000);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(deleted.load(), kThreads * kPerThread);
    std::lock_guard<kz::Mutex> lock(kz::DestinationManagerTestPeer::mutex(mManager));
    EXPECT_EQ(mEngine->getDestinationTransferCount(kDestination).value(), 0u);
}

} // namespace
