// The client's transfer request methods where a caller other than the api
// commands may go: optional keys left out that the commands always send,
// rates given in other units, and the asynchronous forms on their own.

#include "apiclient/api.h"
#include "apiclient/sendrate.h"

#include "tests/server/api/apiservertestsupport.h"
#include "tests/apiclient/sentrequests.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using kz::tidewheel::API;
using kz::tidewheel::Response;
using kz::tidewheel::SendRate;
using tw::test::sentBy;

// Serves through the shared ApiServingSuite and adds nothing of its own.
class ApiTransferRequests : public tw::test::ApiServingSuite {};

TEST_F(ApiTransferRequests, OptionalKeysAndRatesAsTheCallerGivesThem) {
    // A success reply with no return object; only the sent requests are checked with it.
    const std::string ok = R"({"success": true, "message": "done"})";
    struct Case {
        const char* name;
        // The id out-parameter lets the asynchronous forms be called; this test does not read it.
        std::function<bool(API&, uint64_t&, Response*)> call;
        std::string expected;
    };
    // The getTransfer case passes a null flag pointer and expects only transferId.
    const std::vector<Case> cases = {
        {"getTransfer without the flags: no key",
         [](API& api, uint64_t&, Response* r) { return api.getTransfer("T", nullptr, r); },
         tw::test::apiRequestEnvelope("send.getTransfer", R"({"transferId":"T"})")},
        // A rate travels in kilobits per second whatever unit made it.
        {"send rate from bytes per second",
         [](API& api, uint64_t& id, Response* r) {
             // 1000 bytes per second is 8000 bits per second, so 8.0 in kilobits per second.
             return api.setTransferSendRateMaxAsync("T", SendRate(1000, SendRate::BytesPerSec), id, r);
         },
         tw::test::apiRequestEnvelope("send.setTransferSendRateMaxAsync", R"({"transferId":"T","sendRateMax":8.0})")},
        {"send rate from megabits per second",
         [](API& api, uint64_t& id, Response* r) {
             // 2.5 megabits per second times 1000 is 2500.0 kilobits per second.
             return api.setTransferSendRateMaxAsync("T", SendRate(2.5, SendRate::MbitPerSec), id, r);
         },
         tw::test::apiRequestEnvelope("send.setTransferSendRateMaxAsync",
                                      R"({"transferId":"T","sendRateMax":2500.0})")},
        {"priority lane alone",
         [](API& api, uint64_t& id, Response* r) {
             // With the priority pointer null only the lane is sent, as priorityLane.
             const std::string lane = "bulk";
             return api.setTransferPriorityAsync("T", id, nullptr, &lane, r);
         },
         tw::test::apiRequestEnvelope("send.setTransferPriorityAsync", R"({"transferId":"T","priorityLane":"bulk"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t requestId = 0;
        Response response;
        const std::vector<std::string> seen =
            sentBy({{ok}}, [&](API& api) { EXPECT_TRUE(c.call(api, requestId, &response)); });
        EXPECT_EQ(seen, std::vector<std::string>{c.expected});
    }
}

// The asynchronous forms send their one request and hand back the id the
// acceptance carries; nothing more goes out.
TEST_F(ApiTransferRequests, AsyncFormsHandBackTheRequestId) {
    // The largest 64-bit requestId, so the id must come back without loss.
    const std::string acceptance = R"({"success": true, "message": "", "return": {"requestId": 18446744073709551615}})";
    const std::vector<std::pair<const char*, std::function<bool(API&, uint64_t&, Response*)>>> calls = {
        {"send.suspendTransferAsync",
         [](API& api, uint64_t& id, Response* r) { return api.suspendTransferAsync("T", id, r); }},
        {"send.resumeTransferAsync",
         [](API& api, uint64_t& id, Response* r) { return api.resumeTransferAsync("T", id, r); }},
        {"send.setTransferPriorityAsync",
         [](API& api, uint64_t& id, Response* r) {
             return api.setTransferPriorityAsync("T", id, nullptr, nullptr, r);
         }},
        {"send.setTransferSendRateMaxAsync",
         [](API& api, uint64_t& id, Response* r) {
             // A rate of -1; only the request name and the returned id are checked for this call.
             return api.setTransferSendRateMaxAsync("T", SendRate(-1, SendRate::KbitPerSec), id, r);
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        uint64_t requestId = 0;
        Response response;
        const std::vector<std::string> seen =
            sentBy({{acceptance}}, [&](API& api) { EXPECT_TRUE(call(api, requestId, &response)); });
        // Exactly one request: the asynchronous form does not go on to ask for a result.
        ASSERT_EQ(seen.size(), 1u);
        // The compacted request must begin with its request key and this method's name.
        EXPECT_EQ(seen[0].find(std::string(R"({"request":")") + name + "\""), 0u) << seen[0];
        // The id handed back equals the acceptance's requestId.
        EXPECT_EQ(requestId, 18446744073709551615ull);
    }
}

} // namespace
