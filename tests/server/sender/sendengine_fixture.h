// What the end-to-end tests of a real send engine share: the event log the
// engine reports ended transfers to, a real receive server, and the
// engine and forwarder each test makes, torn down in the order that lets
// the engine's thread end before the receiver and the log go.
#pragma once

#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sender.h"
#include "server/transfer/eventlog.h"

#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace tw::test {

class SendEngineFixture : public ReceiverServerFixture {
protected:
    void SetUp() override {
        // Ended transfers are reported as events.
        kz::EventLog::init();
        ASSERT_TRUE(kz::EventLog::get()->start());
        ReceiverServerFixture::SetUp();
    }

    void TearDown() override {
        if (mEngine) mEngine->stop();
        mEngine.reset();
        mMangler.reset();
        ReceiverServerFixture::TearDown();
        kz::EventLog::get()->stop();
        kz::EventLog::term();
    }

    // Creates a file transfer of these manifests on the engine (it starts
    // suspended), from a saved record when one is given, and queues it.
    void queueFileTransfer(const kz::TransferInfo& info, const kz::ManifestMaker::TransferManifest& manifests,
                           uint64_t fileCount, const q7::JsonNode* saved = nullptr) {
        auto sets = manifests.sets;
        auto completion = manifests.completion;
        auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion),
                                                                    kz::TransferFlag_FileData);
        const auto created = mEngine->createTransfer(info, std::move(handler), mSender, fileCount, saved);
        ASSERT_TRUE(created.success()) << created.message();
        auto queued = mEngine->requestRescheduleTransfer(info.destinationId, info.transferId, false);
        ASSERT_TRUE(queued.success()) << queued.message();
    }

    std::unique_ptr<UdpMangler> mMangler;
    std::unique_ptr<kz::Sender> mEngine;
};

} // namespace tw::test
