// The connection usage record as far as it counts.
#include "server/runtime/telemetry.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using kz::NetAddress;
using kz::SenderTelemetry;

// FNV-1a, 32 bits, written out here so the test does not lean on the
// hash the code uses.
uint32_t fnv1a(const std::string& text) {
    uint32_t hash = 0x811c9dc5u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

TEST(SenderTelemetry, UidIsTheHashOfTheAddressTextUntilSet) {
    ASSERT_EQ(fnv1a("a"), 0xe40c292cu); // the published test vector
    const NetAddress peer(0x7F000001, 4433, NetAddress::kHostOrder);
    SenderTelemetry record(peer);
    EXPECT_EQ(record.uid(), fnv1a("127.0.0.1:4433"));
    EXPECT_EQ(SenderTelemetry(NetAddress()).uid(), fnv1a("<unknown>"));
    // A fresh record has nothing to report.
    EXPECT_FALSE(record.dirty());
    record.setUid(7);
    EXPECT_EQ(record.uid(), 7u);
}

TEST(SenderTelemetry, CountsByOperation) {
    struct Counts {
        uint64_t queued, started, completed, failed, suspended;
        bool operator==(const Counts&) const = default;
    };
    using Op = std::function<void(SenderTelemetry&)>;
    const Op queue = [](SenderTelemetry& t) { t.addTransferStart(); };
    const Op start = [](SenderTelemetry& t) { t.startTransfer(); };
    const Op complete = [](SenderTelemetry& t) { t.completeTransfer(); };
    const Op fail = [](SenderTelemetry& t) { t.failTransfer(); };
    const Op suspend = [](SenderTelemetry& t) { t.suspendTransfer(); };
    const Op resume = [](SenderTelemetry& t) { t.resumeTransfer(); };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        Counts expected;
    };
    const std::vector<Case> cases = {
        {"one of each", {queue, start, complete, fail}, {1, 1, 1, 1, 0}},
        {"counts add up", {start, start, start, complete, fail, fail}, {0, 3, 1, 2, 0}},
        {"suspended counts those suspended now", {suspend, suspend, resume}, {0, 0, 0, 0, 1}},
        // A transfer suspended before a restart and resumed after it: the
        // count stays at 0 instead of wrapping.
        {"resume without suspend", {resume, suspend}, {0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderTelemetry record(NetAddress(0x7F000001, 1, NetAddress::kHostOrder));
        for (const Op& op : c.ops) op(record);
        record.update(); // sends nothing and keeps the counts
        const Counts got{record.transfersQueued(), record.transfersStarted(), record.transfersCompleted(),
                         record.transfersFailed(), record.transfersSuspended()};
        EXPECT_TRUE(got == c.expected) << got.queued << ' ' << got.started << ' ' << got.completed << ' '
                                       << got.failed << ' ' << got.suspended;
        EXPECT_TRUE(record.dirty());
    }
}

} // namespace
