// A transfer deleted on the receiving side while its writes are stalled, on
// a real receive server: the blocks it acknowledged but had not written yet
// must still reach the file. The sending side here never hears the delete
// (as when the command is lost), so its session is refused, it starts a new
// one that resumes from every acknowledged block, and the file is moved into
// place from what the receiver holds.
#include "server/receiver/receiver.h"
#include "server/receiver/receiverfilewriter.h"

#include "tests/support/TestSupport.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kz {

class ReceiverTestAccess {
public:
    static ReceiverFileWriter& fileWriter(Receiver& receiver) { return receiver.mFileWriter; }
    static size_t deletedTransfers(Receiver& receiver) { return receiver.mDeletedTransfers.size(); }
};

} // namespace kz

namespace {

using tw::test::EtcSandbox;
using tw::test::SubTransferDriver;
using tw::test::waitFor;

constexpr const char* kPassword = "Recv-Del-Pw-4";
EtcSandbox::Account sAccount;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::transferTestEnvironment("receiverdeletewrites_test", "twrdw", kPassword, &sAccount));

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

class ReceiverDeleteWrites : public tw::test::ReceiverServerFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    void TearDown() override {
        mGate.open();
        ReceiverServerFixture::TearDown();
    }

    WriteGate mGate;
};

TEST_F(ReceiverDeleteWrites, ADeleteWritesTheBlocksItAcknowledged) {
    kz::ReceiverFileWriter& writer = kz::ReceiverTestAccess::fileWriter(*mReceiver);
    writer.setLineWriteHook([this](uint64_t, uint64_t, uint64_t offset) { mGate.hold(offset); });

    const std::vector<Entry> entries = {{"big", 6u << 20}};
    const std::string id = "de1e7e0000000000000000000000b001";
    SubTransferDriver::Transfer transfer;
    transfer.fileMapper = &mMapper;
    transfer.manifests = makeTransfer(entries, true, id);
    transfer.user = mSender;
    SubTransferDriver::Options options;
    options.firstSession = 1;
    // About 1.6 MB/s: the delete comes while blocks are still arriving.
    options.budget = 16 * 1024;
    SubTransferDriver driver(std::move(transfer), loopback(0x7F000001u, mPort), kz::Clock::real(), options);
    ASSERT_TRUE(driver.start());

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

} // namespace
