// The send engine's thread: set-up and its failures, the request batches
// and the terminate request, the snapshots while idle, the hold after a
// connection error and the round-trip time; then end to end, a real sender
// thread sending real trees through a lossy forwarder to a real receive
// server writing as a real PAM account.
#include "arch/CrashLog.h"
#include "server/runtime/atrest.h"
#include "server/runtime/triggermanager.h"
#include "server/s3/filemanager.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sender.h"
#include "server/sender/transferdata.h"
#include "server/transfer/eventlog.h"
#include "server/transport/ratebalancer.h"

#include "tests/server/sender/sendengine_fixture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include "arch/JsonReader.h"
#include "server/runtime/privatejsonfile.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using kz::NetAddress;
using kz::Sender;
using tw::test::EtcSandbox;
using tw::test::UdpMangler;

constexpr const char* kPassword = "Send-Eng-Pw-1";
EtcSandbox::Account sAccount;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::transferTestEnvironment("sendengine_test", "twseng", kPassword, &sAccount));

NetAddress loopback(uint16_t port) { return NetAddress(0x7f000001u, port, NetAddress::kHostOrder); }

// Waits for a condition, at most a few seconds.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

struct SenderWorld {
    std::shared_ptr<kz::RateBalancer> balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});

    std::unique_ptr<Sender> make(const NetAddress& bind = loopback(0), const kz::Clock& clock = kz::Clock::real()) {
        return std::make_unique<Sender>(0x1234, "conn-1", loopback(9), bind, nullptr, balancer, nullptr, nullptr,
                                        clock);
    }
};

// A UDP port held without SO_REUSEPORT, so nobody else can bind it.
class HeldPort {
public:
    HeldPort() {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(mFd); }
    uint16_t port() const { return mPort; }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

TEST(SendEngineThread, AFailedRunReleasesWhatItSetUpAndALaterRunWorks) {
    SenderWorld world;
    HeldPort held;
    struct Case {
        const char* name;
        bool encrypt;
        uint16_t port;
        std::string messagePrefix;
    };
    const Case cases[] = {
        {"encryption is refused, not ignored", true, 0, "Failed to setup security parameters."},
        {"the bind address is taken", false, held.port(), "Failed to create socket: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = world.make(loopback(c.port));
        Sender::EncryptionParams params;
        params.encrypt = c.encrypt;
        const kz::Response response = sender->run(params, NetAddress());
        EXPECT_FALSE(response.success());
        EXPECT_EQ(response.message().substr(0, c.messagePrefix.size()), c.messagePrefix) << response.message();
        EXPECT_EQ(response.errorType(), kz::ErrorType::OperationFailed);
        EXPECT_FALSE(sender->running());
        EXPECT_FALSE(sender->mSocket.isBound());
        EXPECT_FALSE(sender->mRequestQueue.waitEvent().isValid());

        // The same sender, asked again with what works.
        sender->mBindAddress = loopback(0);
        const kz::Response again = sender->run(Sender::EncryptionParams(), NetAddress());
        ASSERT_TRUE(again.success()) << again.message();
        EXPECT_TRUE(sender->running());
        EXPECT_NE(sender->senderAddr().port(), 0);
        sender->stop();
        EXPECT_FALSE(sender->running());
        EXPECT_FALSE(sender->mSocket.isBound());
    }
}

TEST(SendEngineThread, TheTerminateRequestEndsTheLoopAndWhatFollowsItNeverRuns) {
    SenderWorld world;
    auto sender = world.make();
    std::vector<std::string> ran;
    auto push = [&](const std::string& name) {
        auto data = kz::RequestData<void>::create();
        sender->mRequestQueue.pushRequest(kz::Request(
            [&ran, name] {
                ran.push_back(name);
                return kz::RequestHandlerResult::succeed();
            },
            data));
    };
    // One batch: the thread finds all of it at its first wake-up.
    push("before-1");
    push("before-2");
    sender->mRequestQueue.pushRequest(kz::Request());
    push("after");
    ASSERT_TRUE(sender->run(Sender::EncryptionParams(), NetAddress()).success());
    sender->stop();
    EXPECT_EQ(ran, (std::vector<std::string>{"before-1", "before-2"}));
}

TEST(SendEngineThread, AnIdleSenderTakesOneSnapshotASecond) {
    SenderWorld world;
    auto sender = world.make();
    auto snapshotTime = [&] {
        Sender::SenderState state;
        sender->getSenderState(&state);
        return state.snapshotTime;
    };
    ASSERT_TRUE(sender->run(Sender::EncryptionParams(), NetAddress()).success());
    // run takes one; the first pass another at once; then one a second.
    const uint64_t atRun = snapshotTime();
    uint64_t firstPass = 0;
    ASSERT_TRUE(eventually([&] { return (firstPass = snapshotTime()) != atRun; }));
    uint64_t next = 0;
    ASSERT_TRUE(eventually([&] { return (next = snapshotTime()) != firstPass; }));
    EXPECT_GT(next - firstPass, 1'000'000u);
    sender->stop();
}

TEST(SendEngineThread, ASuccessfulRequestIsFollowedByASnapshot) {
    SenderWorld world;
    auto sender = world.make();
    // No periodic snapshot after the first pass's: what shows comes from
    // the request.
    sender->mProgressInterval = 3'600'000'000ull;
    ASSERT_TRUE(sender->run(Sender::EncryptionParams(), NetAddress()).success());
    auto data = kz::RequestData<void>::create();
    sender->mRequestQueue.pushRequest(kz::Request(
        [&] {
            sender->mRateController.setSendRateMax(123456.0f);
            return kz::RequestHandlerResult::succeed();
        },
        data));
    EXPECT_TRUE(eventually([&] {
        Sender::SenderState state;
        sender->getSenderState(&state);
        return state.sendRateMax == 123456.0f;
    }));
    sender->stop();
}

TEST(SendEngineThread, SendingPausesFiveSecondsAfterAConnectionError) {
    tw::test::FakeClock clock;
    SenderWorld world;
    auto sender = world.make(loopback(0), clock);
    ASSERT_TRUE(sender->mSocket.bind(loopback(0)));

    // Nothing queued: nothing to send, error or not.
    EXPECT_FALSE(sender->canSend());
    sender->mQueuedTransferCount = 1;
    EXPECT_TRUE(sender->canSend());

    sender->mConnectionError = kz::SenderDestination::NoCompatibleCiphers;
    sender->mConnectionErrorTime = clock.nowUs();
    EXPECT_FALSE(sender->canSend());
    clock.advanceUs(5'000'000);
    EXPECT_FALSE(sender->canSend());
    EXPECT_EQ(sender->mConnectionError, kz::SenderDestination::NoCompatibleCiphers);
    clock.advanceUs(1);
    EXPECT_TRUE(sender->canSend());
    EXPECT_EQ(sender->mConnectionError, kz::SenderDestination::None);
    sender->mSocket.close();
}

TEST(SendEngineThread, RoundTripTimeIsTheMeanOfTheSamplesOrMinusOne) {
    SenderWorld world;
    auto sender = world.make();
    EXPECT_EQ(sender->roundTripTimeMs(), -1.0f);
    sender->snapshotSender();
    Sender::SenderState state;
    sender->getSenderState(&state);
    EXPECT_EQ(state.roundTripTimeMs, -1.0f);

    sender->mRoundTripSamples.push_back({1, 2'000});
    sender->mRoundTripSamples.push_back({2, 4'000});
    EXPECT_FLOAT_EQ(sender->roundTripTimeMs(), 3.0f);
    // The ring keeps the last 12.
    for (uint32_t i = 0; i < 12; ++i) sender->mRoundTripSamples.push_back({10 + i, 10'000});
    EXPECT_FLOAT_EQ(sender->roundTripTimeMs(), 10.0f);
}


// ---- End to end: a real sender thread to a real receive server ----

class SendEngineEndToEnd : public tw::test::SendEngineFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    // The sender on 127.0.0.1, sending through a lossy forwarder in front of
    // the receiver.
    void startEngine(const UdpMangler::Faults& faults) {
        mMangler = std::make_unique<UdpMangler>(0x7F000001u, mPort);
        mMangler->setRandomFaults(UdpMangler::chooseSeed(), faults, faults);
        const NetAddress front = loopback(mMangler->frontIp(), mMangler->frontPort());
        mEngine = std::make_unique<Sender>(kz::makeInstanceId(kz::InstanceTypeServer), "conn-e2e", front,
                                           loopback(0x7F000001u), nullptr, mServer.balancer(), nullptr, nullptr);
        ASSERT_TRUE(mEngine->run(Sender::EncryptionParams(), NetAddress()).success());
        ASSERT_TRUE(mEngine->addDestination(kDestination, -1, "", {}).success());
    }

    kz::TransferInfo transferInfo(const std::string& transferId, const std::string& lane = "normal",
                                  const std::string& destination = kDestination) {
        kz::TransferInfo info;
        info.transferId = transferId;
        info.destinationId = destination;
        info.manifestId = "m-" + transferId;
        info.destinationPath = dst().string();
        info.transferConfiguration.lane = lane;
        info.transferConfiguration.checkpointFrequencySeconds = 1;
        return info;
    }

    // Creates the transfer (it starts suspended), from a saved record when
    // one is given, and queues it.
    void startTransfer(const kz::TransferInfo& info, const kz::ManifestMaker::TransferManifest& manifests,
                       uint64_t fileCount, const q7::JsonNode* saved = nullptr) {
        queueFileTransfer(info, manifests, fileCount, saved);
    }

    void startTransfer(const std::string& transferId, const kz::ManifestMaker::TransferManifest& manifests,
                       uint64_t fileCount, const std::string& lane = "normal",
                       const std::string& destination = kDestination) {
        startTransfer(transferInfo(transferId, lane, destination), manifests, fileCount);
    }

    // Every "transferUpdated" event of the transfer, oldest first, as parsed
    // JSON objects.
    std::vector<rapidjson::Document> updatedEvents(const std::string& transferId) {
        kz::EventLog::get()->stop();
        q7::json::Writer writer;
        kz::EventLog::get()->emit(
            writer,
            [](unsigned long, const std::string& name, bool, const unsigned int&, kz::SharedTokenSessionId) {
                return name == "transferUpdated";
            },
            0);
        EXPECT_TRUE(kz::EventLog::get()->start());
        rapidjson::Document all;
        all.Parse(writer.string());
        std::vector<rapidjson::Document> out;
        if (all.HasParseError() || !all.IsObject() || !all.HasMember("eventLog") || !all["eventLog"].IsArray()) {
            ADD_FAILURE() << "not an event list: " << writer.string();
            return out;
        }
        for (const auto& event : all["eventLog"].GetArray()) {
            if (!event.IsObject() || !event.HasMember("transferId") || !event["transferId"].IsString() ||
                std::string(event["transferId"].GetString()) != transferId)
                continue;
            rapidjson::Document copy;
            copy.CopyFrom(event, copy.GetAllocator());
            out.push_back(std::move(copy));
        }
        return out;
    }

    kz::TransferState state(const std::string& transferId, const std::string& destination = kDestination) {
        kz::TransferState out;
        mEngine->getTransferState(destination, transferId, &out, false);
        return out;
    }

    // Waits until the transfer ended; its progress state.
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

    static constexpr const char* kDestination = "dest-e2e";
};

TEST_F(SendEngineEndToEnd, TreesArriveByteIdenticalThroughLoss) {
    startEngine(UdpMangler::Faults{0.03, 0.02, 0.03});
    const std::vector<Entry> entries = {{"empty", 0},  {"one", 1},          {"a/b257", 257},
                                        {"dir", 0, true}, {"big", (1u << 20) + 1}};
    const std::string transferId = "0123456789abcdef0123456789abcd21";
    const auto manifests = makeTransfer(entries, true, transferId);
    startTransfer(transferId, manifests, entries.size());
    EXPECT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
    const kz::TransferState ended = state(transferId);
    EXPECT_TRUE(ended.times.validTimes & kz::TransferTimes::End);
    expectReceived(entries);
    // The receiver recorded the whole transfer as complete.
    ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 20000));
    expectCompletedRecord(transferId);
    // The end was announced: the last "transferUpdated" of the transfer says
    // complete and carries its end time.
    const auto events = updatedEvents(transferId);
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last["progressState"].GetInt(), 2);
    ASSERT_TRUE(last.HasMember("endTime"));
    EXPECT_GT(last["endTime"].GetUint64(), 0u);
    EXPECT_EQ(last["bytesSent"].GetUint64(), ended.stats.bytesSent);
}

// Many small files, empty files and empty directories in nested folders,
// through loss: every one arrives and the receiver records the transfer.
TEST_F(SendEngineEndToEnd, SmallFilesAndEmptyDirectoriesArriveThroughLoss) {
    startEngine(UdpMangler::Faults{0.03, 0.02, 0.03});
    std::vector<Entry> entries;
    for (int i = 0; i < 500; ++i)
        entries.push_back({"d" + std::to_string(i % 10) + "/e" + std::to_string(i % 3) + "/s" + std::to_string(i),
                           uint64_t(i % 7 == 0 ? 0 : 1 + (i * 997) % 4096)});
    for (int i = 0; i < 5; ++i) entries.push_back({"empty" + std::to_string(i) + "/inner", 0, true});
    const std::string transferId = "0123456789abcdef0123456789abcd22";
    const auto manifests = makeTransfer(entries, true, transferId);
    startTransfer(transferId, manifests, entries.size());
    EXPECT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
    expectReceived(entries);
    ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 20000));
    expectCompletedRecord(transferId);
}

// The first transfer-complete packet of every session is lost: the
// receiver repeats its acknowledgement, the engine answers with the packet
// again, and the receiver still records the transfer.
TEST_F(SendEngineEndToEnd, LostFinalPacketsStillGiveTheReceiverItsRecord) {
    startEngine(UdpMangler::Faults{0, 0, 0});
    auto dropped = std::make_shared<std::set<uint16_t>>();
    auto drops = std::make_shared<std::atomic<int>>(0);
    mMangler->setRule([dropped, drops](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
        if (direction != UdpMangler::Direction::ToServer || datagram.size() < 4 ||
            (datagram[1] & 0x07) != kz::SendPacket_TransferComplete)
            return UdpMangler::Action::Forward;
        const uint16_t session = uint16_t(datagram[2] | (datagram[3] << 8));
        if (!dropped->insert(session).second) return UdpMangler::Action::Forward;
        ++*drops;
        return UdpMangler::Action::Drop;
    });
    const std::vector<Entry> entries = {{"f", 70000}, {"g", 3}};
    const std::string transferId = "0123456789abcdef0123456789abcd23";
    const auto manifests = makeTransfer(entries, true, transferId);
    startTransfer(transferId, manifests, entries.size());
    EXPECT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
    expectReceived(entries);
    ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 30000))
        << "no record after " << drops->load() << " dropped final packets";
    expectCompletedRecord(transferId);
    EXPECT_GE(drops->load(), 1);
}

// Skip-errors with part files, a source that cannot be read, and empty
// files ahead of the data files in the scan: the completion manifest
// lists data files first, so each file's result must follow the file.
// Exactly the unreadable file is reported and left out; every other file
// is placed with its own bytes.
TEST_F(SendEngineEndToEnd, SkippedFileResultsFollowTheirFiles) {
    startEngine(UdpMangler::Faults{0, 0, 0});
    const std::vector<Entry> entries = {{"t/a-empty", 0}, {"t/b-gone", 5000}, {"t/c-empty", 0}, {"t/d-good", 7000},
                                        {"t/e-good", 300}};
    const std::string transferId = "0123456789abcdef0123456789abcd24";
    const auto manifests = makeTransfer(entries, true, transferId, kz::Manifest::OverwriteAlways, 4 | 0x100);
    ASSERT_FALSE(manifests.completion.writeManifest.empty());
    auto handler = std::make_unique<kz::FileSubTransferHandler>(
        std::vector<kz::ManifestMaker::ManifestSet>(manifests.sets), kz::ManifestMaker::ManifestSet(manifests.completion),
        kz::TransferFlag_FileData | kz::TransferFlag_SkipFileErrors);
    const auto created = mEngine->createTransfer(transferInfo(transferId), std::move(handler), mSender,
                                                 entries.size(), nullptr);
    ASSERT_TRUE(created.success()) << created.message();
    // Unreadable from here on.
    fs::remove(src() / "t/b-gone");
    ASSERT_TRUE(mEngine->requestRescheduleTransfer(kDestination, transferId, false).success());
    EXPECT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;

    // The receiver's record names exactly the unreadable file as failed.
    ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 20000));
    const std::string text = expectCompletedRecord(transferId);
    rapidjson::Document stored;
    stored.Parse(text.c_str());
    ASSERT_FALSE(stored.HasParseError());
    const auto& paths = stored["filePaths"];
    const auto& words = stored["fileErrors"];
    ASSERT_EQ(paths.Size(), entries.size());
    ASSERT_EQ(words.Size(), entries.size());
    std::vector<std::string> reported;
    for (rapidjson::SizeType i = 0; i < paths.Size(); ++i)
        if (words[i].GetUint() & kz::FileManager::FileErrorMask) reported.push_back(paths[i].GetString());
    EXPECT_EQ(reported, std::vector<std::string>{"t/b-gone"}) << text;

    // The failed file is not put in place; the others are, byte-identical.
    EXPECT_FALSE(fs::exists(dst() / "t/b-gone"));
    for (const Entry& e : entries) {
        if (e.name == "t/b-gone") continue;
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(fs::is_regular_file(dst() / e.name));
        EXPECT_TRUE(readFile(dst() / e.name) == contentOf(e.name, e.size));
    }
}

TEST_F(SendEngineEndToEnd, LanesShareAFixedRateByTheirShares) {
    startEngine(UdpMangler::Faults{0, 0, 0});
    Sender::SenderParams params;
    params.rateControlEnabled = false;
    params.sendRateMax = 2'000'000;
    params.sendRate = 2'000'000;
    auto updated = mEngine->requestUpdateParams(params);
    ASSERT_TRUE(updated.success()) << updated.message();

    const char* lanes[] = {"high", "normal", "low"};
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const std::string id = "0123456789abcdef0123456789abcd3" + std::to_string(i);
        ids.push_back(id);
        const std::vector<Entry> entries = {{std::string(lanes[i]) + "/big", 12u << 20}};
        startTransfer(id, makeTransfer(entries, false, id), 1, lanes[i]);
    }
    // Two snapshots two seconds apart, once all three send file data (a
    // transfer whose manifest is still being accepted sends almost nothing,
    // which would skew the shares). Each lane may send at most its share of
    // the rate (plus a second's worth for a pass that found it idle), and
    // the bytes follow the shares within wide margins.
    kz::TransferState first[3];
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            bool all = true;
            for (int i = 0; i < 3; ++i) all = (first[i] = state(ids[i])).stats.bytesSent > (64u << 10) && all;
            return all;
        },
        60000));
    kz::TransferState later[3];
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            bool all = true;
            for (int i = 0; i < 3; ++i)
                all = (later[i] = state(ids[i])).snapshotTime >= first[i].snapshotTime + 2'000'000 && all;
            return all;
        },
        60000));
    const double shares[] = {0.70, 0.25, 0.05};
    double sent[3];
    for (int i = 0; i < 3; ++i) {
        sent[i] = double(later[i].stats.bytesSent - first[i].stats.bytesSent);
        const double seconds = double(later[i].snapshotTime - first[i].snapshotTime) / 1e6;
        EXPECT_LE(sent[i], shares[i] * 2'000'000 * (seconds + 1.0)) << lanes[i] << " over " << seconds << " s";
    }
    const double total = sent[0] + sent[1] + sent[2];
    ASSERT_GT(total, 0.0);
    // The low lane's share of a pass (about 1,100 bytes) is less than a
    // packet: it sends one packet whenever its carry has grown to one, and
    // what the carry held beyond that packet is dropped, so it sends well
    // under its 5% (about 2%). The other lanes follow their shares.
    const double low[] = {0.6, 0.15, 0.008};
    const double high[] = {0.85, 0.35, 0.08};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(sent[i] / total, low[i]) << lanes[i] << ": " << sent[0] << " " << sent[1] << " " << sent[2];
        EXPECT_LE(sent[i] / total, high[i]) << lanes[i] << ": " << sent[0] << " " << sent[1] << " " << sent[2];
    }
}

// A sender stops half way; its record, saved the way the destination
// manager saves it and read back, is restored into a new sender, which
// resumes from the checkpoint rather than from the start, and the file ends
// byte-identical.
TEST_F(SendEngineEndToEnd, ASavedRecordResumesInANewSender) {
    constexpr uint64_t kSize = 24u << 20;
    constexpr double kRate = 4'000'000; // bytes per second: about 6 s for the file
    auto fixRate = [this] {
        Sender::SenderParams params;
        params.rateControlEnabled = false;
        params.sendRateMax = float(kRate);
        params.sendRate = float(kRate);
        auto updated = mEngine->requestUpdateParams(params);
        ASSERT_TRUE(updated.success()) << updated.message();
    };
    startEngine(UdpMangler::Faults{0.01, 0.01, 0.01});
    fixRate();
    const std::vector<Entry> entries = {{"resumed/big", kSize}, {"resumed/small", 3000}};
    const std::string transferId = "0123456789abcdef0123456789abcd50";
    const auto manifests = makeTransfer(entries, true, transferId);
    kz::TransferInfo info = transferInfo(transferId);
    // A checkpoint is requested every two seconds; a confirmation that
    // arrives after the next request went out still counts, so a flush
    // slower than the interval (under a sanitizer) only delays it.
    info.transferConfiguration.checkpointFrequencySeconds = 2;
    startTransfer(info, manifests, entries.size());

    // Once a third of the file went out and the record holds a checkpoint
    // the receiver confirmed (its data set's "blocksFlushed" is not empty),
    // save the record; the file is not finished by then.
    ASSERT_TRUE(tw::test::waitFor([&] { return state(transferId).stats.bytesSent > kSize / 3; }, 60000));
    std::unique_ptr<q7::json::Writer> writer;
    for (int attempt = 0;; ++attempt) {
        writer = std::make_unique<q7::json::Writer>();
        kz::CountdownLatch latch(1);
        // Each pass writes the record again, changed or not.
        ASSERT_TRUE(mEngine->requestMarkTransferChanged(kDestination, transferId).success());
        ASSERT_TRUE(mEngine->requestSerializeTransfer(info, writer.get(), &latch).success());
        ASSERT_EQ(latch.wait(10000), 0u);
        rapidjson::Document record;
        record.Parse(writer->string());
        ASSERT_FALSE(record.HasParseError());
        const auto& flushed = record["transfers"][0]["fileStream"]["blockState"]["blocksFlushed"];
        if (flushed["size"].GetUint64() > 0) break;
        ASSERT_LT(state(transferId).stats.bytesSent, kSize * 9 / 10) << "no checkpoint was confirmed";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const boost::filesystem::path path = mDir.path() / "sender" / "transfers" / (transferId + ".json");
    boost::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(kz::PrivateJsonFile::save(path, *writer), kz::PrivateJsonFile::Success);
    const kz::TransferState state0 = state(transferId);
    mEngine->stop();
    mEngine.reset();

    q7::JsonReader reader(true);
    ASSERT_EQ(kz::PrivateJsonFile::load(path, reader), kz::PrivateJsonFile::Success);
    startEngine(UdpMangler::Faults{0.01, 0.01, 0.01});
    fixRate();
    // Which file blocks the new sender sends (all file packets of this
    // transfer: the small manifests travel in their own packet type).
    const kz::TransferState saved = state0;
    const uint32_t blockSize = saved.blockSize;
    const uint64_t totalBlocks = saved.stats.totalBlocks;
    const uint64_t lastLength = saved.stats.totalBytes - (totalBlocks - 1) * blockSize;
    auto sentBlocks = std::make_shared<std::set<uint32_t>>();
    auto sentMutex = std::make_shared<std::mutex>();
    mMangler->setRule([=](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
        if (direction != UdpMangler::Direction::ToServer || datagram.size() <= kz::FilePacket_EntriesOffset ||
            (datagram[1] & 0x07) != kz::SendPacket_Files)
            return UdpMangler::Action::Forward;
        std::lock_guard<std::mutex> lock(*sentMutex);
        for (size_t pos = kz::FilePacket_EntriesOffset; pos + kz::BlockEntry_HeaderSize <= datagram.size();) {
            const uint32_t block = uint32_t(datagram[pos]) | (uint32_t(datagram[pos + 1]) << 8) |
                                   (uint32_t(datagram[pos + 2]) << 16) | (uint32_t(datagram[pos + 3]) << 24);
            sentBlocks->insert(block);
            pos += kz::BlockEntry_HeaderSize + (block + 1 == totalBlocks ? lastLength : blockSize);
        }
        return UdpMangler::Action::Forward;
    });
    startTransfer(info, manifests, entries.size(), &reader.document());
    EXPECT_EQ(waitEnded(transferId), 2u) << state(transferId).lastError;
    expectReceived(entries);
    ASSERT_TRUE(tw::test::waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 30000));
    expectCompletedRecord(transferId);
    // The new sender sent only what the checkpoint did not cover (a
    // checkpoint is at most a couple of seconds old, so it covers at least a
    // tenth of the file here), not the whole file again.
    std::lock_guard<std::mutex> lock(*sentMutex);
    ASSERT_GT(totalBlocks, 0u);
    EXPECT_LT(sentBlocks->size(), totalBlocks * 9 / 10) << "first run sent " << saved.stats.blocksSent << " blocks";
    EXPECT_FALSE(sentBlocks->empty());
    EXPECT_LT(*sentBlocks->rbegin(), totalBlocks);
}

TEST_F(SendEngineEndToEnd, CappedDestinationsStayUnderTheirCaps) {
    startEngine(UdpMangler::Faults{0, 0, 0});
    // Two more destinations on the same connection, each capped.
    constexpr float kCap = 50'000; // bytes per second
    const std::string destinations[] = {"dest-a", "dest-b"};
    std::string ids[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(mEngine->addDestination(destinations[i], kCap, "", {}).success());
        ids[i] = "0123456789abcdef0123456789abcd4" + std::to_string(i);
        const std::vector<Entry> entries = {{destinations[i] + "/big", 4u << 20}};
        startTransfer(ids[i], makeTransfer(entries, false, ids[i]), 1, "normal", destinations[i]);
    }
    // A destination that had not sent for a while may first send what its
    // cap earned meanwhile; after that it sends at most its cap. Compare two
    // snapshots two seconds apart, once both are under way.
    kz::TransferState first[2];
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            for (int i = 0; i < 2; ++i) first[i] = state(ids[i], destinations[i]);
            return first[0].stats.bytesSent > 0 && first[1].stats.bytesSent > 0;
        },
        30000));
    kz::TransferState later[2];
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            for (int i = 0; i < 2; ++i) later[i] = state(ids[i], destinations[i]);
            return later[0].snapshotTime >= first[0].snapshotTime + 2'000'000 &&
                   later[1].snapshotTime >= first[1].snapshotTime + 2'000'000;
        },
        30000));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(destinations[i]);
        const double seconds = double(later[i].snapshotTime - first[i].snapshotTime) / 1e6;
        const double sent = double(later[i].stats.bytesSent - first[i].stats.bytesSent);
        // One more second of the cap for a pass that found the destination
        // idle since just before the first snapshot.
        EXPECT_LE(sent, kCap * (seconds + 1.0)) << seconds << " s";
        EXPECT_NE(later[i].progressState, kz::TransferComplete);
    }
}

} // namespace
