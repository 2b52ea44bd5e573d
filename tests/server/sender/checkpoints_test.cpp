// Checkpoints while the receiver's flushes are slow: the sender keeps a few
// outstanding checkpoint requests, so that a confirmation arriving after the
// next request went out still counts; the write cache confirms one
// transfer's checkpoints in request order whatever order its lines are
// written in; and end to end, a real sender thread to a real receive server
// whose flushes take longer than the checkpoint interval still gets a
// checkpoint confirmed and saved in the transfer record.
#include "server/receiver/receiver.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sender.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"
#include "server/transfer/eventlog.h"

#include "tests/server/sender/sendengine_fixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include "arch/JsonWriter.h"
#include "arch/Mutex.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kz {

// The receive server's write cache, to slow its flushes down.
class ReceiverTestAccess {
public:
    static ReceiverFileWriter& fileWriter(Receiver& receiver) { return receiver.mFileWriter; }
};

} // namespace kz

namespace {

using kz::BlockRange;
using kz::NetAddress;
using kz::Sender;
using tw::test::EtcSandbox;
using tw::test::UdpMangler;
using Written = kz::SenderTransfer::WrittenBlockState;
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

Ranges pairsOf(const kz::BlockRangeList& list) {
    Ranges out;
    for (const BlockRange& r : list.getRanges()) out.emplace_back(r.startBlock, r.endBlock);
    return out;
}

// ---- The sender's bookkeeping ------------------------------------------------

// One step of a case: acknowledge blocks 0..arg, send a request with id
// arg, receive a confirmation of id arg (and expect its result), or one of
// the operations that cancel what is outstanding.
struct Step {
    enum Op { Ack, Request, Confirm, ClearInFlight, Rewind, AllFlushed } op;
    uint32_t arg = 0;
    bool expected = false; // Confirm only
};

Step ack(uint32_t last) { return {Step::Ack, last}; }
Step request(uint32_t id) { return {Step::Request, id}; }
Step confirm(uint32_t id, bool expected) { return {Step::Confirm, id, expected}; }

TEST(CheckpointRequests, OutstandingRequestsAndWhichConfirmationCounts) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Ranges flushed;     // afterwards
        size_t outstanding; // requests still awaiting a confirmation
        Ranges acked = {};  // afterwards, when not empty
    };
    const Case cases[] = {
        {"the first confirmed, then the second: each its own snapshot",
         {ack(9), request(1), ack(19), request(2), ack(29), confirm(1, true)},
         {{0, 9}},
         1},
        {"then the second as well",
         {ack(9), request(1), ack(19), request(2), ack(29), confirm(1, true), confirm(2, true)},
         {{0, 19}},
         0},
        {"the newer confirmed first settles the older; its late confirmation changes nothing",
         {ack(9), request(1), ack(19), request(2), confirm(2, true), confirm(1, false)},
         {{0, 19}},
         0},
        {"an unknown id changes nothing",
         {ack(9), request(1), confirm(7, false)},
         {},
         1},
        {"the same confirmation repeated counts once",
         {ack(9), request(1), ack(19), request(2), confirm(1, true), ack(29), confirm(1, false)},
         {{0, 9}},
         1},
        {"a fifth request drops the first",
         {ack(0), request(1), ack(1), request(2), ack(2), request(3), ack(3), request(4), ack(4), request(5),
          confirm(1, false), confirm(2, true)},
         {{0, 1}},
         3},
        {"confirming the newest settles every older request",
         {ack(0), request(1), ack(1), request(2), ack(2), request(3), ack(3), request(4), ack(4), request(5),
          confirm(5, true), confirm(2, false)},
         {{0, 4}},
         0},
        // Timestamps wrap: a smaller id can be the newer request.
        {"ids across the wrap are told apart by request order",
         {ack(9), request(0xFFFFFFF0u), ack(19), request(0x10), confirm(0x10, true), confirm(0xFFFFFFF0u, false)},
         {{0, 19}},
         0},
        {"a request repeating an outstanding id keeps the first snapshot",
         {ack(9), request(1), ack(19), request(1), confirm(1, true)},
         {{0, 9}},
         0},
        {"clearing the in-flight data cancels every request",
         {ack(9), request(1), confirm(1, true), ack(19), request(2), ack(29), request(3), {Step::ClearInFlight},
          confirm(2, false), confirm(3, false)},
         {{0, 9}},
         0},
        {"a rewind cancels every request",
         {ack(9), request(1), confirm(1, true), ack(19), request(2), ack(29), request(3), {Step::Rewind},
          confirm(2, false), confirm(3, false)},
         {},
         0,
         {{0, 9}}},
        {"all blocks flushed cancels every request",
         {ack(9), request(1), ack(19), request(2), {Step::AllFlushed}, confirm(1, false), confirm(2, false)},
         {{0, 99}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Written s;
        s.clear(100);
        uint32_t newest = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            switch (step.op) {
            case Step::Ack:
                s.setBlockRangeAcked(BlockRange(0, step.arg));
                break;
            case Step::Request:
                s.setPendingFlush(step.arg);
                newest = step.arg;
                EXPECT_EQ(newest, s.pendingFlushTimestamp()) << "step " << i;
                break;
            case Step::Confirm:
                EXPECT_EQ(step.expected, s.setPendingFlushConfirmed(step.arg)) << "step " << i << " id " << step.arg;
                break;
            case Step::ClearInFlight:
                s.clearInFlightData();
                break;
            case Step::Rewind:
                s.rewindAckedBlocksToLastFlush();
                break;
            case Step::AllFlushed:
                s.setAllBlocksFlushed();
                break;
            }
        }
        EXPECT_EQ(c.flushed, pairsOf(s.flushedBlocks()));
        EXPECT_EQ(c.outstanding, s.pendingFlushCount());
        EXPECT_EQ(c.outstanding != 0, s.pendingFlush());
        EXPECT_EQ(c.outstanding != 0 ? newest : 0u, s.pendingFlushTimestamp());
        if (!c.acked.empty()) {
            EXPECT_EQ(c.acked, pairsOf(s.ackedBlocks()));
            EXPECT_EQ(s.ackedBlocks().calculateBlockCount(), s.ackedBlockCount());
        }
    }
}

// ---- The receiver's write cache ----------------------------------------------

// Holds the writes of one line (by offset) until released.
class LineHold {
public:
    explicit LineHold(uint64_t offset) : mOffset(offset) {}
    void enter(uint64_t offset) {
        if (offset != mOffset) return;
        std::unique_lock<std::mutex> lock(mMutex);
        mHeld = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mReleased; });
    }
    bool held() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeld;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    const uint64_t mOffset;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mHeld = false;
    bool mReleased = false;
};

// Two overlapping checkpoints of one transfer whose lines are written out of
// order (the older one's line is held while the newer one's is written):
// the newer cannot complete before the older, and once both have, the id
// left to confirm is the newer one, even when its raw value is smaller.
TEST(CheckpointFlushes, OverlappingCheckpointsOfOneTransferEndOnTheNewest) {
    kz::FileMapper::initMmapHandler();
    kz::FileMapper::setDefaultWriteDriver(kz::MappedFile::Raw);
    constexpr uint64_t kLine = kz::ReceiverFileWriter::kLineSize;
    tw::test::TempDir dir;
    const boost::filesystem::path path = dir.write("f", std::string(2 * kLine, 'x'));
    const uint64_t key = std::hash<std::string>()(path.string());
    LineHold hold(0);
    kz::ReceiverFileWriter writer;
    writer.setLineWriteHook([&hold](uint64_t, uint64_t, uint64_t offset) { hold.enter(offset); });
    // Lets a held writer thread go before the writer stops its threads,
    // whichever way the test ends.
    struct ReleaseAtEnd {
        LineHold& hold;
        ~ReleaseAtEnd() { hold.release(); }
    } releaseAtEnd{hold};
    // Two writer threads: one held, one free to write the newer line.
    writer.init(2, 4 * kLine);
    ASSERT_EQ(kz::DataStream::Success, writer.start().code);
    auto instance = writer.newWriter(
        1, nullptr, kz::ReceiverTransferId(NetAddress(0x7f000001u, 4000, NetAddress::kHostOrder), 7000, 1), nullptr);
    auto write = [&](uint64_t offset, const std::string& bytes) {
        return writer
            .queueWrite(instance, 0, path, key, 2 * kLine, offset, bytes.size(),
                        reinterpret_cast<const unsigned char*>(bytes.data()))
            .code;
    };
    kz::Mutex mutex;
    unsigned reportCount = 0, flushed = 0;
    auto values = [&] {
        std::lock_guard<kz::Mutex> lock(mutex);
        return std::make_pair(reportCount, flushed);
    };

    constexpr uint32_t kOlder = 0xFFFFFFF0u, kNewer = 0x10;
    ASSERT_EQ(kz::DataStream::Success, write(0, "old"));
    writer.asyncFlushFiles(1, kOlder, &mutex, &reportCount, &flushed);
    writer.processQueuedWrites();
    ASSERT_TRUE(tw::test::waitFor([&] { return hold.held(); }));
    ASSERT_EQ(kz::DataStream::Success, write(kLine, "new"));
    writer.asyncFlushFiles(1, kNewer, &mutex, &reportCount, &flushed);
    // The newer line is written while the older one is still held.
    ASSERT_TRUE(tw::test::waitFor([&] {
        writer.processQueuedWrites();
        writer.finalizeWrites();
        return instance->pendingLines() == 1;
    }));
    for (int cycle = 0; cycle < 5; ++cycle) {
        writer.processQueuedWrites();
        writer.finalizeWrites();
    }
    EXPECT_EQ(std::make_pair(0u, 0u), values()) << "nothing complete while an older line is unwritten";
    EXPECT_EQ(2u, writer.pendingCheckpoints());

    hold.release();
    ASSERT_TRUE(tw::test::waitFor([&] {
        writer.processQueuedWrites();
        writer.finalizeWrites();
        return writer.pendingCheckpoints() == 0;
    }));
    EXPECT_EQ(std::make_pair(5u, kNewer), values());
    ASSERT_EQ(kz::DataStream::Success, writer.finishWrites(instance).code);
    writer.releaseWriter(instance);
}

// ---- End to end ----------------------------------------------------------------

constexpr const char* kPassword = "Ckpt-Pw-1";
EtcSandbox::Account sAccount;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::transferTestEnvironment("checkpoints_test", "twckpt", kPassword, &sAccount));

NetAddress loopback(uint32_t host, uint16_t port = 0) { return NetAddress(host, port, NetAddress::kHostOrder); }

class SlowFlushEndToEnd : public tw::test::SendEngineFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    // A sender on 127.0.0.1 sending at a fixed rate through a forwarder (no
    // faults) in front of the receiver.
    void startEngine(float bytesPerSecond) {
        mMangler = std::make_unique<UdpMangler>(0x7F000001u, mPort);
        const NetAddress front = loopback(mMangler->frontIp(), mMangler->frontPort());
        mEngine = std::make_unique<Sender>(kz::makeInstanceId(kz::InstanceTypeServer), "conn-ckpt", front,
                                           loopback(0x7F000001u), nullptr, mServer.balancer(), nullptr, nullptr);
        ASSERT_TRUE(mEngine->run(Sender::EncryptionParams(), NetAddress()).success());
        ASSERT_TRUE(mEngine->addDestination(kDestination, -1, "", {}).success());
        Sender::SenderParams params;
        params.rateControlEnabled = false;
        params.sendRateMax = bytesPerSecond;
        params.sendRate = bytesPerSecond;
        auto updated = mEngine->requestUpdateParams(params);
        ASSERT_TRUE(updated.success()) << updated.message();
    }

    kz::TransferState state(const std::string& transferId) {
        kz::TransferState out;
        mEngine->getTransferState(kDestination, transferId, &out, false);
        return out;
    }

    // The file stream's block state in the record as the engine saves it
    // now: how many ranges "blocksFlushed" holds, "currBlock" and
    // "blockCount".
    struct Saved {
        uint64_t flushed = 0;
        uint64_t currBlock = 0;
        uint64_t blockCount = 0;
    };
    Saved savedBlockState(const kz::TransferInfo& info) {
        q7::json::Writer writer;
        kz::CountdownLatch latch(1);
        EXPECT_TRUE(mEngine->requestMarkTransferChanged(kDestination, info.transferId).success());
        EXPECT_TRUE(mEngine->requestSerializeTransfer(info, &writer, &latch).success());
        EXPECT_EQ(latch.wait(10000), 0u);
        rapidjson::Document record;
        record.Parse(writer.string());
        if (record.HasParseError() || !record.IsObject()) {
            ADD_FAILURE() << "not a record: " << writer.string();
            return {};
        }
        const auto& blockState = record["transfers"][0]["fileStream"]["blockState"];
        return {blockState["blocksFlushed"]["size"].GetUint64(), blockState["currBlock"].GetUint64(),
                blockState["blockCount"].GetUint64()};
    }

    static constexpr const char* kDestination = "dest-ckpt";
};

// Every flush of the receiver takes 1.5 s while a checkpoint is requested
// every second, so each confirmation arrives after the next request went
// out. The record still gets a confirmed checkpoint long before the end,
// and the file arrives intact.
TEST_F(SlowFlushEndToEnd, ACheckpointIsConfirmedWhenFlushesOutlastTheInterval) {
    kz::ReceiverTestAccess::fileWriter(*mReceiver).setFlushDelayMs(1500);
    constexpr uint64_t kSize = 24u << 20;
    startEngine(2'000'000); // about 12 s for the file
    const std::vector<Entry> entries = {{"slow/big", kSize}};
    const std::string transferId = "0123456789abcdef0123456789abcd60";
    const auto manifests = makeTransfer(entries, true, transferId);
    kz::TransferInfo info;
    info.transferId = transferId;
    info.destinationId = kDestination;
    info.manifestId = "m-" + transferId;
    info.destinationPath = dst().string();
    info.transferConfiguration.lane = "normal";
    info.transferConfiguration.checkpointFrequencySeconds = 1;
    ASSERT_NO_FATAL_FAILURE(queueFileTransfer(info, manifests, entries.size()));

    // Watched while the transfer runs: once it ends every block counts as
    // flushed, which would prove nothing. Each look writes the record, so
    // look a few times a second only.
    Saved saved;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (state(transferId).progressState >= 2) break;
        saved = savedBlockState(info);
        if (saved.flushed > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const kz::TransferState now = state(transferId);
    EXPECT_GT(saved.flushed, 0u) << "no checkpoint confirmed while the transfer ran (" << now.stats.bytesSent
                                 << " bytes sent, progress " << now.progressState << ")";
    // In the tail, with only resends going out, requests are rarer than
    // flushes and even a replaced request could be confirmed: the point is
    // a checkpoint while new blocks still go out.
    EXPECT_LT(saved.currBlock, saved.blockCount) << "first confirmed only once every block was sent";

    ASSERT_TRUE(tw::test::waitFor([&] { return state(transferId).progressState >= 2; }, 120000));
    EXPECT_EQ(2u, state(transferId).progressState) << state(transferId).lastError;
    expectReceived(entries);
}

} // namespace
