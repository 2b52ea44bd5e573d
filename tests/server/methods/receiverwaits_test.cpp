// The waits of the receive-side methods for a receive thread, on an
// in-process manager whose one receiver is never started: nothing runs what
// is queued for it, as with a receive thread that is stuck.
#include "server/api/apimanager.h"
#include "server/methods/apimethods.h"
#include "tests/server/api/apiconnsupport.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::ConnTestManager;
using tw::test::ManagerServer;

// The test user of "test.setUser" logs in as the process's own account,
// which needs the users' set-up.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::plainAndSuperUserEnvironment("twrwplain", "rw-Plain-pw1", "twrwsuper", "rw-Super-pw2"));

class ReceiverWaitsTest : public tw::test::ApiServingSuite {
protected:
    static void SetUpTestSuite() {
        ApiServingSuite::SetUpTestSuite();
        ASSERT_TRUE(kz::installApiMethods());
    }
};

std::string idParam(uint64_t id) { return "{\"requestId\":" + std::to_string(id) + "}"; }

// A receive thread that never answers (here one never started, so nothing
// runs its queue) holds up neither the queued receive methods nor the
// delete, which waits on the connection's own thread: each wait ends after
// its bound, with an error naming the receiver, or, for the listing, that
// receiver left out. Time is the connection's fake clock.
TEST_F(ReceiverWaitsTest, AReceiverThatNeverAnswersEndsTheWait) {
    tw::test::FakeClock clock(kz::Clock::real().nowUs());
    ConnTestManager manager;
    manager.setRequestClock(&clock);
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));
    // Reading and steering receiving transfers, and deleting them.
    ASSERT_TRUE(client.call("test.setUser", R"({"mask":67207168})").success);
    const std::string notAnswering = "The Receiver receiving at port 0 did not answer within 10 seconds.";

    for (const char* method : {"recv.suspendTransferAsync", "recv.resumeTransferAsync"}) {
        SCOPED_TRACE(method);
        const Answer queued = client.call(method, R"({"transferId":"T1"})");
        ASSERT_TRUE(queued.success) << queued.text;
        const Answer result = client.call("getRequestResult", idParam(queued.requestId()));
        EXPECT_FALSE(result.success) << result.text;
        EXPECT_EQ(result.message, notAnswering);
        EXPECT_EQ(result.errorType, "OperationFailed");
    }
    const Answer listing = client.call("recv.getTransfersAsync");
    ASSERT_TRUE(listing.success) << listing.text;
    const Answer listed = client.call("getRequestResult", idParam(listing.requestId()));
    ASSERT_TRUE(listed.success) << listed.text;
    EXPECT_EQ(listed.returned()["transfers"].size(), 0u) << listed.text;

    const Answer deleted = client.call("recv.deleteTransfer", R"({"transferId":"T1"})");
    EXPECT_FALSE(deleted.success) << deleted.text;
    EXPECT_EQ(deleted.message, notAnswering);
    EXPECT_EQ(deleted.errorType, "OperationFailed");
}

} // namespace
