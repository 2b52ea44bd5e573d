// How receiving transfers end on a real receive server, sent to by a
// sub-transfer driver from 127.0.0.1.
//
// Deleted on the receiving side while its writes are stalled: the blocks it
// acknowledged but had not written yet must still reach the file. The
// sending side here never hears the delete (as when the command is lost),
// so its session is refused, it starts a new one that resumes from every
// acknowledged block, and the file is moved into place from what the
// receiver holds.
//
// Given up by the sender, which says so with a CLEANUP of the transfer's
// cancel token: the receiving transfer ends in error at once rather than
// showing as receiving at its last percentage.
#include "server/receiver/receiver.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/transport/protocol.h"

#include "tests/support/TestSupport.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kz {

class ReceiverTestAccess {
public:
    static ReceiverFileWriter& fileWriter(Receiver& receiver) { return receiver.mFileWriter; }
    static size_t deletedTransfers(Receiver& receiver) { return receiver.mDeletedTransfers.size(); }
    // The cancel token of the first receiving transfer of the id.
    static std::string cancelToken(Receiver& receiver, const std::string& transferId) {
        for (auto& [id, transfer] : receiver.mTransfers)
            if (transfer->transferId() == transferId) return transfer->cancelToken();
        return std::string();
    }
};

} // namespace kz

namespace {

using tw::test::EtcSandbox;
using tw::test::SubTransferDriver;
using tw::test::waitFor;

constexpr const char* kPassword = "Recv-Del-Pw-4";
EtcSandbox::Account sAccount;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::transferTestEnvironment("receivingends_test", "twrdw", kPassword, &sAccount));

// Holds every line write on its writer thread until released.
class WriteGate {
public:
    void hold(uint64_t) {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mHeld;
        mReleased.wait(lock, [this] { return mOpen; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mReleased.notify_all();
    }
    int held() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeld;
    }

private:
    std::mutex mMutex;
    std::condition_variable mReleased;
    bool mOpen = false;
    int mHeld = 0;
};

class ReceivingEnds : public tw::test::ReceiverServerFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    // Runs work on the receive thread and waits for it.
    void onReceiveThread(std::function<void()> work) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto data = kz::RequestData<void>::create();
        mReceiver->mRequests.pushRequest(kz::Request(
            [work, done] {
                work();
                *done = true;
                return kz::RequestHandlerResult::succeed();
            },
            data));
        EXPECT_TRUE(waitFor([&] { return done->load(); }, 10000));
    }

    // The transfer as its owner sees it; status 99 when not listed.
    kz::ReceiverTransfer::TransferState listed(const std::string& transferId) {
        const auto owner = kz::User::createAsUserNoPassword(sAccount.name, sAccount.uid);
        const auto response = mReceiver->requestTransfers(owner, true);
        kz::ReceiverTransfer::TransferState out;
        out.status = 99;
        if (!response.requestData() ||
            !waitFor([&] { return kz::RequestDataBase::isReady(response.requestData()->getState()); }, 10000))
            return out;
        for (const auto& state : response.requestData()->value())
            if (state.info && state.info->transferId == transferId) out = state;
        return out;
    }

    std::unique_ptr<SubTransferDriver> startSending(const std::string& transferId, const std::vector<Entry>& entries) {
        SubTransferDriver::Transfer transfer;
        transfer.fileMapper = &mMapper;
        transfer.manifests = makeTransfer(entries, true, transferId);
        transfer.user = mSender;
        SubTransferDriver::Options options;
        options.firstSession = 1;
        // About 1.6 MB/s: the transfer still runs when the test acts.
        options.budget = 16 * 1024;
        auto driver =
            std::make_unique<SubTransferDriver>(std::move(transfer), loopback(0x7F000001u, mPort), kz::Clock::real(), options);
        EXPECT_TRUE(driver->start());
        return driver;
    }

    void TearDown() override {
        mGate.open();
        ReceiverServerFixture::TearDown();
    }

    WriteGate mGate;
};

TEST_F(ReceivingEnds, ADeleteWritesTheBlocksItAcknowledged) {
    kz::ReceiverFileWriter& writer = kz::ReceiverTestAccess::fileWriter(*mReceiver);
    writer.setLineWriteHook([this](uint64_t, uint64_t, uint64_t offset) { mGate.hold(offset); });

    const std::vector<Entry> entries = {{"big", 6u << 20}};
    const std::string id = "de1e7e0000000000000000000000b001";
    const std::unique_ptr<SubTransferDriver> sending = startSending(id, entries);
    SubTransferDriver& driver = *sending;

    // Lines held by the writers, and acknowledgements processed since: the
    // sender counts blocks as delivered that are not on disk.
    ASSERT_TRUE(waitFor([&] { return mGate.held() > 0; }, 60000));
    const uint64_t acks = driver.stats().acksProcessed;
    ASSERT_TRUE(waitFor([&] { return driver.stats().acksProcessed >= acks + 2; }, 60000));

    const boost::intrusive_ptr<kz::User> owner = kz::User::createAsUserNoPassword(sAccount.name, sAccount.uid);
    const kz::AsyncResponse<bool> deleted = mReceiver->requestDeleteTransfer(owner, id);
    ASSERT_TRUE(deleted.success()) << deleted.message();
    ASSERT_TRUE(waitFor([&] { return kz::RequestDataBase::isReady(deleted.requestData()->getState()); }, 10000));
    ASSERT_EQ(kz::RequestDataBase::State_Complete, deleted.requestData()->getState())
        << deleted.requestData()->getError();
    mGate.open();

    ASSERT_TRUE(driver.waitFinished(300000));
    ASSERT_EQ(kz::SenderTransfer::State_Complete, driver.state()) << driver.lastErrorMessage();
    EXPECT_GE(driver.stats().sessions, 2u) << "the sender never started again";
    driver.stop();
    const std::string received = readFile(dst() / "big");
    const std::string sent = contentOf("big", entries[0].size);
    ASSERT_EQ(sent.size(), received.size());
    size_t differing = 0;
    for (size_t i = 0; i < sent.size(); ++i) differing += sent[i] != received[i];
    EXPECT_EQ(0u, differing) << "bytes of acknowledged blocks never written";
    // Nothing of the deleted session is kept once its lines are written.
    EXPECT_TRUE(waitFor(
        [&] {
            auto left = std::make_shared<std::atomic<size_t>>(1);
            auto data = kz::RequestData<void>::create();
            kz::Receiver* receiver = mReceiver;
            mReceiver->mRequests.pushRequest(kz::Request(
                [left, receiver] {
                    *left = kz::ReceiverTestAccess::deletedTransfers(*receiver);
                    return kz::RequestHandlerResult::succeed();
                },
                data));
            waitFor([&] { return kz::RequestDataBase::isReady(data->getState()); }, 10000);
            return left->load() == 0;
        },
        10000));
}

TEST_F(ReceivingEnds, ACleanupFromTheSenderEndsTheReceivingTransfer) {
    const std::string id = "de1e7e0000000000000000000000b002";
    const std::unique_ptr<SubTransferDriver> driver = startSending(id, {{"big", 6u << 20}});
    ASSERT_TRUE(waitFor([&] {
        const auto state = listed(id);
        return state.status == 1 && state.progress > 0;
    }, 60000));
    // The sender fails the transfer: it sends nothing more for it but the
    // CLEANUP of its cancel token, from its own address.
    driver->stop();
    std::string token;
    onReceiveThread([&] { token = kz::ReceiverTestAccess::cancelToken(*mReceiver, id); });
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(1u, listed(id).status);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001u);
    to.sin_port = htons(mPort);
    kz::SendHeader header;
    header.setVersion(kz::ProtocolVersion_Current);
    header.setPacketType(kz::SendPacket_Command);
    std::vector<uint8_t> packet(kz::CommandPacket_BufferSize);
    size_t taken = 0;
    packet.resize(kz::encodeCommandPacket(packet.data(), packet.size(), header, kz::SimpleCommand_Cleanup, "dest",
                                          {token}, &taken));
    ASSERT_EQ(1u, taken);
    EXPECT_EQ(ssize_t(packet.size()),
              ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
    ::close(fd);

    kz::ReceiverTransfer::TransferState state;
    EXPECT_TRUE(waitFor([&] {
        state = listed(id);
        return state.status != 1;
    }, 10000)) << "still receiving after the sender's CLEANUP";
    EXPECT_STREQ("error", kz::ReceiverTransfer::statusToString(state.status));
    EXPECT_EQ("transfer cancelled by the sender", state.lastErrorMsg);
}

} // namespace
