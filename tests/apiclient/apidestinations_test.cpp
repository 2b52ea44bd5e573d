// The client's priority-lane requests: lanes in name order, shares as the
// widened float, an empty set, the waiting form's two exchanges, and a share
// with no JSON form refused before anything is sent.

#include "apiclient/api.h"

#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/ScriptedApiServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using kz::tidewheel::API;
using kz::tidewheel::Response;
using tw::test::apiRequestEnvelope;
using tw::test::ScriptedApiServer;

const std::string kAccepted = R"({"success": true, "message": "Accepted.", "return": {"requestId": 5}})";

class ApiDestinations : public tw::test::ApiServingSuite {};

std::vector<std::string> compacted(ScriptedApiServer& server) {
    std::vector<std::string> seen;
    for (const std::string& request : server.requests()) seen.push_back(tw::test::compactJson(request));
    return seen;
}

TEST_F(ApiDestinations, PriorityLanesGoOutInNameOrderWithWidenedShares) {
    const struct {
        const char* label;
        std::map<std::string, float> lanes;
        std::string parameters;
    } cases[] = {
        // Given b before a; the map, and so the request, holds a first.
        {"two lanes", {{"b", 0.25f}, {"a", 0.75f}},
         R"({"destinationId":"d1","priorityLanes":{"a":0.75,"b":0.25}})"},
        {"no lanes", {}, R"({"destinationId":"d1","priorityLanes":{}})"},
        {"float shares", {{"x", 0.1f}, {"y", 1.0f}, {"z", -0.0f}},
         R"({"destinationId":"d1","priorityLanes":{"x":0.10000000149011612,"y":1.0,"z":-0.0}})"},
        // Names are texts like any other: escaped, and byte-ordered.
        {"names to escape", {{"la\"ne", 0.5f}, {"Z", 0.5f}, {"\xc3\xa9t\xc3\xa9", 0.5f}},
         "{\"destinationId\":\"d1\",\"priorityLanes\":{\"Z\":0.5,\"la\\\"ne\":0.5,\"\xc3\xa9t\xc3\xa9\":0.5}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedApiServer server({{kAccepted}});
        uint64_t requestId = 0;
        Response response;
        {
            API api("TW", "TZ", false);
            api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
            EXPECT_TRUE(api.setPriorityLanesAsync("d1", c.lanes, requestId, &response));
        }
        server.join();
        EXPECT_EQ(5u, requestId);
        EXPECT_EQ(std::vector<std::string>{apiRequestEnvelope("send.setPriorityLanesAsync", c.parameters)},
                  compacted(server));
    }
}

TEST_F(ApiDestinations, SetPriorityLanesWaitsForItsResultOnTheSameConnection) {
    ScriptedApiServer server({{kAccepted},
                              {R"({"_heartbeat": true})",
                               R"({"success": true, "message": "Lanes set.", "return": {"priorityLanes": {"a": 1.0}}})"}});
    Response response;
    {
        API api("TW", "TZ", false);
        api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
        EXPECT_TRUE(api.setPriorityLanes("d1", {{"a", 1.0f}}, &response));
    }
    server.join();
    const std::vector<std::string> expected{
        apiRequestEnvelope("send.setPriorityLanesAsync", R"({"destinationId":"d1","priorityLanes":{"a":1.0}})"),
        apiRequestEnvelope("getRequestResult", R"({"requestId":5})")};
    EXPECT_EQ(expected, compacted(server));
    EXPECT_EQ("Lanes set.", response.message);
}

// NaN or infinity in any lane: nothing at all reaches the server, and the
// record names the lane. A server that hears nothing answers nothing, so a
// request that was sent would show in the record.
TEST_F(ApiDestinations, ANonFiniteShareSendsNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::map<std::string, float> lanes;
        const char* lane;
        bool waiting;
    } cases[] = {
        {{{"a", 0.5f}, {"b", nan}}, "b", false},
        {{{"a", inf}, {"b", 0.5f}}, "a", false},
        {{{"slow", -inf}}, "slow", true},
        {{{"a", 0.5f}, {"c", nan}}, "c", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lane);
        ScriptedApiServer server({{kAccepted}, {kAccepted}});
        Response response;
        response.success = true;
        response.message = "stale";
        uint64_t requestId = 77;
        {
            API api("TW", "TZ", false);
            api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
            if (c.waiting) {
                EXPECT_FALSE(api.setPriorityLanes("d1", c.lanes, &response));
            } else {
                EXPECT_FALSE(api.setPriorityLanesAsync("d1", c.lanes, requestId, &response));
            }
            // The connection is still usable afterwards.
            EXPECT_TRUE(api.checkConnection());
        }
        server.join();
        EXPECT_EQ(0u, server.requestCount());
        EXPECT_EQ(77u, requestId);
        EXPECT_FALSE(response.success);
        EXPECT_EQ(std::string("Invalid priority lane share: ") + c.lane, response.message);
    }
    // Without a record to fill.
    ScriptedApiServer server({});
    {
        API api("TW", "TZ", false);
        api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
        uint64_t requestId = 0;
        EXPECT_FALSE(api.setPriorityLanesAsync("d1", {{"a", nan}}, requestId, nullptr));
    }
    server.join();
    EXPECT_EQ(0u, server.requestCount());
}

} // namespace
