// The client's request methods for bandwidth limits, garbage collection,
// the event log, echo and pings, called with values that the api command
// line never produces: a negative ping count, rates without a JSON form,
// every optional argument left out, the widest numbers.
#include "apiclient/api.h"

#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/ScriptedApiServer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using kz::tidewheel::API;
using kz::tidewheel::Response;
using tw::test::ScriptedApiServer;

class ApiAdminRequests : public tw::test::ApiServingSuite {};

// Each case runs against its own scripted server, which answers one request with success and
// "done". The recorded requests must equal a vector holding only the case's expected envelope, so
// a method that sends a second request, or none, fails just as one with a wrong key does.
TEST_F(ApiAdminRequests, EachMethodSendsItsKeysAsGiven) {
    const bool yes = true;
    // NaN and infinity have no JSON number form, so the expected texts show both as null while the
    // key itself stays.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 0.1f is not exact in binary; widened to double it reads 0.10000000149011612, which is the
    // text the expected envelope holds, so the share goes out as the float's exact value rather
    // than a rounded 0.1.
    const float tenth = 0.1f;
    // The widest unsigned values must appear digit for digit in the expected texts: 4294967295 and
    // 18446744073709551615.
    const uint32_t widest32 = std::numeric_limits<uint32_t>::max();
    const uint64_t widest64 = std::numeric_limits<uint64_t>::max();
    // A pointer to an empty string still sends its key, with "" as the value; only a null pointer
    // leaves a key out.
    const std::string empty;
    // One request per case: the label for SCOPED_TRACE, a call that makes the request and passes
    // on its bool, and the whole envelope expected.
    struct Case {
        const char* name;
        std::function<bool(API&, Response*)> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"bandwidth, nothing given",
         [&](API& api, Response* r) {
             // With all seven optional pointers null the parameters are "{}": absent arguments are
             // left out, never sent as null.
             return api.updateBandwidthLimits(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, r);
         },
         tw::test::apiRequestEnvelope("updateBandwidthLimits", "{}")},
        // A rate without a JSON form still leaves a request the server can
        // read and refuse.
        {"bandwidth, rates without a JSON form",
         [&](API& api, Response* r) {
             // Only four of the seven pointers are set, and the expected text carries exactly four
             // keys; two of them are null because of nan and inf.
             return api.updateBandwidthLimits(nullptr, &nan, &widest32, nullptr, &yes, &inf, nullptr, r);
         },
         tw::test::apiRequestEnvelope("updateBandwidthLimits", R"({"incomingRateLimit":null,"incomingMaxConnections":4294967295,)"
                                           R"("outgoingLimitActive":true,"outgoingRateLimit":null})")},
        {"bandwidth, a tenth",
         [&](API& api, Response* r) {
             return api.updateBandwidthLimits(nullptr, nullptr, nullptr, &yes, nullptr, &tenth, &yes, r);
         },
         tw::test::apiRequestEnvelope("updateBandwidthLimits",
                  R"({"borrowOutgoing":true,"outgoingRateLimit":0.10000000149011612,"borrowIncoming":true})")},
        {"garbage collection without force",
         [&](API& api, Response* r) { return api.garbageCollect(nullptr, r); }, tw::test::apiRequestEnvelope("garbageCollect", "{}")},
        {"garbage collection settings, widest",
         [&](API& api, Response* r) { return api.updateGarbageCollectSettings(nullptr, &widest32, r); },
         tw::test::apiRequestEnvelope("updateGarbageCollectSettings", R"({"timeLimitSeconds":4294967295})")},
        {"event log, widest bounds and an empty name",
         [&](API& api, Response* r) { return api.getEventLog(&empty, &widest64, &widest64, nullptr, r); },
         tw::test::apiRequestEnvelope("getEventLog", R"({"eventName":"","before":18446744073709551615,"after":18446744073709551615})")},
        {"echo of an empty text",
         [&](API& api, Response* r) { return api.echo(&empty, r); }, tw::test::apiRequestEnvelope("echo", R"({"text":""})")},
        // The count goes out signed: a negative one is the server's to refuse.
        {"ping, negative count",
         [&](API& api, Response* r) {
             uint64_t id = 0;
             // -1 reaches the wire as pingCount -1, so the count is carried as a signed number and
             // not wrapped to a large unsigned one.
             return api.schedulePingAsync("d", -1, id, r);
         },
         tw::test::apiRequestEnvelope("send.schedulePingAsync", R"({"destinationId":"d","pingCount":-1})")},
        {"ping, widest count",
         [&](API& api, Response* r) {
             uint64_t id = 0;
             // INT32_MIN with an empty destination: both go out unchanged, -2147483648 in full and
             // "" as the destinationId.
             return api.schedulePingAsync("", std::numeric_limits<int32_t>::min(), id, r);
         },
         tw::test::apiRequestEnvelope("send.schedulePingAsync", R"({"destinationId":"","pingCount":-2147483648})")},
    };
    // A fresh server and client per case keep each recorded request list to that one case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedApiServer server({{R"({"success": true, "message": "done"})"}});
        {
            API api("TW", "TZ", false);
            api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
            Response response;
            // The call must report success and copy the scripted reply's message into the record.
            EXPECT_TRUE(c.call(api, &response));
            EXPECT_EQ(response.message, "done");
        }
        server.join();
        std::vector<std::string> seen;
        for (const std::string& request : server.requests()) seen.push_back(tw::test::compactJson(request));
        EXPECT_EQ(seen, std::vector<std::string>{c.expected});
    }
}

// The asynchronous form hands back the server's id; the waiting form asks
// for that id's result on the same connection and keeps the result.
TEST_F(ApiAdminRequests, SchedulePingFormsShareTheConnection) {
    // Three scripted exchanges: an acceptance with id 12, another with id 13, then a heartbeat
    // followed by the result for whatever request comes third.
    ScriptedApiServer server({{R"({"success": true, "message": "Ping scheduled.", "return": {"requestId": 12}})"},
                              {R"({"success": true, "message": "Ping scheduled.", "return": {"requestId": 13}})"},
                              {R"({"_heartbeat": true})",
                               R"({"success": true, "message": "", "return": {"pingCount": 4}})"}});
    {
        API api("TW", "TZ", false);
        api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
        uint64_t id = 0;
        Response accepted;
        EXPECT_TRUE(api.schedulePingAsync("d", 2, id, &accepted));
        EXPECT_EQ(id, 12u);
        Response result;
        // The waiting form sends its own asynchronous request, receives id 13, then asks for that
        // id's result and passes over the heartbeat.
        EXPECT_TRUE(api.schedulePing("d", 2, &result));
        // The record ends up with the result's return value, pingCount 4, not the acceptance's
        // requestId.
        EXPECT_EQ(result.returnValue["pingCount"].uintValue(), 4u);
    }
    server.join();
    std::vector<std::string> seen;
    for (const std::string& request : server.requests()) seen.push_back(tw::test::compactJson(request));
    // There must be exactly three requests, and the last one names 13: the waiting form asks about
    // its own acceptance, not the earlier id 12.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        tw::test::apiRequestEnvelope("send.schedulePingAsync", R"({"destinationId":"d","pingCount":2})"),
                        tw::test::apiRequestEnvelope("send.schedulePingAsync", R"({"destinationId":"d","pingCount":2})"),
                        tw::test::apiRequestEnvelope("getRequestResult", R"({"requestId":13})")}));
}

} // namespace
