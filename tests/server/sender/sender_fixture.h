// A sender on a fake clock with one destination and real transfer records
// queued in its lanes, for the tests of sessions, replies and the queue.
// Nothing runs a thread: the tests call the sender-thread functions
// themselves.
#pragma once

#include "server/sender/sender.h"
#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"
#include "server/transfer/eventlog.h"
#include "server/runtime/id.h"

#include "tests/server/sender/transferdata_fixture.h"

#include <memory>
#include <string>
#include <vector>

namespace tw::test {

class SenderFixture : public TransferRecordFixture {
protected:
    static constexpr uint16_t kSenderPort = 0;

    void SetUp() override {
        TransferRecordFixture::SetUp();
        kz::EventLog::init();
        ASSERT_TRUE(kz::EventLog::get()->start());
        mReceiverAddress = kz::NetAddress(0x7f000001, 40000, kz::NetAddress::kHostOrder);
        mSender = std::make_unique<kz::Sender>(kz::makeInstanceId(kz::InstanceTypeServer), "conn-1", mReceiverAddress,
                                               kz::NetAddress(0x7f000001, 0, kz::NetAddress::kHostOrder), nullptr,
                                               mBalancer, nullptr, nullptr, mClock);
        mSender->setNextSessionId(0);
        // The sender's own view of the fixture's destination, as adding it
        // through a request would build it.
        mSender->mDestinationData.emplace(kDestinationId, kz::Sender::DestinationData(mDestination, 0));
        mSender->mUserDestinations.emplace(kDestinationId, mDestination);
        mSender->rebuildLanes();
        mDestination->setDestinationPublicKeyValidated();
    }

    void TearDown() override {
        mSender.reset();
        kz::EventLog::get()->stop();
        kz::EventLog::term();
        TransferRecordFixture::TearDown();
    }

    // A record of n sub-transfers (one small file each) in a lane, with
    // its own id and request time.
    boost::intrusive_ptr<kz::TransferData> makeTransfer(size_t subTransfers, const std::string& lane = "normal",
                                                        uint32_t priority = 100) {
        std::vector<std::pair<std::string, size_t>> files;
        for (size_t i = 0; i < subTransfers; ++i) files.emplace_back("t" + std::to_string(mCount) + "/f" + std::to_string(i), 300);
        auto manifests = makeManifests(files, 300);
        kz::TransferInfo info = makeInfo();
        info.transferId = "transfer-" + std::to_string(mCount++);
        info.transferConfiguration.lane = lane;
        info.transferConfiguration.priority = priority;
        uint64_t fileCount = 0;
        for (const auto& set : manifests.sets) fileCount += countFiles(set.readManifest);
        auto sets = manifests.sets;
        auto completion = manifests.completion;
        auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion),
                                                                    kz::TransferFlag_FileData);
        auto created = mDestination->newTransfer(info, std::move(handler), fileCount, mUser, nullptr);
        EXPECT_TRUE(created.success()) << created.message();
        auto record = created.value();
        // Distinct request times keep the queue keys apart.
        mClock.advanceUs(1);
        record->setTime(mClock.nowUs(), kz::TransferTimes::Request);
        return record;
    }

    // Queued directly in its lane; the node the sender works with.
    kz::TransferDataNode* enqueue(const boost::intrusive_ptr<kz::TransferData>& record) {
        EXPECT_TRUE(mDestination->queueTransfer(record).success());
        auto node = mDestination->findQueuedTransfer(record);
        EXPECT_TRUE(node.success());
        record->setQueueState(kz::TransferQueued);
        ++mSender->mQueuedTransferCount;
        return node.value();
    }

    kz::NetAddress mReceiverAddress;
    std::shared_ptr<kz::RateBalancer> mBalancer;
    std::unique_ptr<kz::Sender> mSender;
    int mCount = 0;
};

} // namespace tw::test
