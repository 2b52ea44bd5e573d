// The receive side's statistics record: made without an address, given its
// uid by the receive server, counting the transfers it is told of.
#include "server/receiver/receivertelemetry.h"

#include "arch/Strings.h"

#include <gtest/gtest.h>

namespace {

TEST(ReceiverTelemetry, OneRecordWithoutAnAddressCountsStartsCompletionsAndFailures) {
    kz::ReceiverTelemetry telemetry;
    EXPECT_EQ(telemetry.record().uid(), kz::stringHash32(kz::NetAddress().toString(), kz::kStringHash32Seed));
    // The receive server's start: the hash of its bound address text.
    const uint32_t bound = kz::stringHash32("127.0.0.1:5001", kz::kStringHash32Seed);
    telemetry.setUid(bound);
    telemetry.startTransfer();
    telemetry.startTransfer();
    telemetry.startTransfer();
    telemetry.completeTransfer();
    telemetry.failTransfer();
    telemetry.update();
    const kz::SenderTelemetry& record = telemetry.record();
    EXPECT_EQ(record.uid(), bound);
    EXPECT_EQ(record.transfersStarted(), 3u);
    EXPECT_EQ(record.transfersCompleted(), 1u);
    EXPECT_EQ(record.transfersFailed(), 1u);
    // The receive side never queues or suspends into it.
    EXPECT_EQ(record.transfersQueued(), 0u);
    EXPECT_EQ(record.transfersSuspended(), 0u);
}

} // namespace
