// The client's request methods for server information and shutdown,
// sandbox mappings and the wrangler list: each request exactly as sent
// (names, keys, their order and types, what is left out), and the waiting
// form of addWrangler on its one connection.

#include "apiclient/api.h"

#include "tests/apiclient/golden.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/ScriptedApiServer.h"

#include "tests/apiclient/apitypes_testing.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using kz::tidewheel::API;
using kz::tidewheel::Response;
using kz::tidewheel::SandboxMapping;
using tw::test::ScriptedApiServer;

// The one scripted reply for every case of the first test; its message "done" is checked against
// the Response to show the reply was read back into the record.
const std::string kOk = R"({"success": true, "message": "done", "errorType": "Success"})";
// A refusal; the waiting addWrangler must hand its message through unchanged and send nothing
// after it.
const std::string kRefused = R"({"success": false, "message": "Superuser privileges denied.", "errorType": "X"})";

// The shared S3 root sample with every field set, typed as the client's path; it fills the
// "bucket" entry of specRoots.
SandboxMapping::Path s3Root() { return tw::test::apitypes::s3RootSample<SandboxMapping::Path>(); }

class ApiRequests : public tw::test::ApiServingSuite {};

// One request method under test: call runs it on a connected API and returns its bool, and
// expected lists the compacted requests the server must have recorded, in order.
struct RequestCase {
    const char* name;
    std::function<bool(API&, Response*)> call;
    std::vector<std::string> expected;
};

TEST_F(ApiRequests, EachMethodSendsItsKeysInOrderAndNothingElse) {
    // Optional flags go by pointer: nullptr leaves the key out, while a pointer to false still
    // sends it, as the two deleteWrangler cases show.
    const bool yes = true;
    const bool no = false;
    SandboxMapping::Path data;
    data.path = "/srv/data";
    // std::map orders roots by name, so "bucket" comes before "data" whatever order the braces
    // give; the expected text is the shared golden kMapping.
    const std::map<std::string, SandboxMapping::Path> specRoots{{"data", data}, {"bucket", s3Root()}};
    // The client's own escaping: a quote, a backslash and a control byte in
    // a path reach the server as the same text.
    const std::map<std::string, std::string> pathRoots{{"b", "/y"}, {"a", "/x\"\\\x01"}};

    const std::vector<RequestCase> cases{
        {"getThirdPartyLicenses", [](API& api, Response* r) { return api.getThirdPartyLicenses(r); },
         {tw::test::apiRequestEnvelope("getThirdPartyLicenses")}},
        {"setExternalAddress", [](API& api, Response* r) { return api.setExternalAddress("", r); },
         {tw::test::apiRequestEnvelope("setExternalAddress", R"({"externalAddress": ""})")}},
        {"terminate", [](API& api, Response* r) { return api.terminate(r); }, {tw::test::apiRequestEnvelope("terminate")}},
        {"getSandboxMappings", [](API& api, Response* r) { return api.getSandboxMappings(r); },
         {tw::test::apiRequestEnvelope("getSandboxMappings")}},
        {"setSandboxMapping paths, in name order",
         [&](API& api, Response* r) { return api.setSandboxMapping("alice", pathRoots, r); },
         {tw::test::apiRequestEnvelope("setSandboxMapping",
                   R"({"userName": "alice", "sandboxRoots": {"a": "/x\"\\\u0001", "b": "/y"}})")}},
        {"setSandboxMapping no roots",
         [](API& api, Response* r) { return api.setSandboxMapping("", std::map<std::string, std::string>{}, r); },
         {tw::test::apiRequestEnvelope("setSandboxMapping", R"({"userName": "", "sandboxRoots": {}})")}},
        {"setSandboxMapping root specifications",
         [&](API& api, Response* r) { return api.setSandboxMapping("alice", specRoots, r); },
         {tw::test::apiRequestEnvelope("setSandboxMapping", tw::test::apitypes::kMapping)}},
        {"deleteSandboxMapping", [](API& api, Response* r) { return api.deleteSandboxMapping("bob", r); },
         {tw::test::apiRequestEnvelope("deleteSandboxMapping", R"({"userName": "bob"})")}},
        {"getWranglers", [](API& api, Response* r) { return api.getWranglers(r); }, {tw::test::apiRequestEnvelope("getWranglers")}},
        {"deleteWrangler without isGroup", [](API& api, Response* r) { return api.deleteWrangler("500", nullptr, r); },
         {tw::test::apiRequestEnvelope("deleteWrangler", R"({"id": "500"})")}},
        {"deleteWrangler isGroup false", [&](API& api, Response* r) { return api.deleteWrangler("500", &no, r); },
         {tw::test::apiRequestEnvelope("deleteWrangler", R"({"id": "500", "isGroup": false})")}},
        {"addWranglerAsync isGroup true",
         [&](API& api, Response* r) {
             // The id out-parameter is not checked here; kOk carries no return object.
             uint64_t id = 0;
             return api.addWranglerAsync("staff", &yes, id, r);
         },
         {tw::test::apiRequestEnvelope("addWranglerAsync", R"({"name": "staff", "isGroup": true})")}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, scripted with the single kOk reply, so each case's
        // recorded requests are its own.
        ScriptedApiServer server({{kOk}});
        {
            // The API lives in its own block so it is destroyed, and its connection closed, before
            // server.join() waits on the server.
            API api("TW", "TZ", false);
            api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
            Response response;
            EXPECT_TRUE(c.call(api, &response));
            EXPECT_EQ("done", response.message);
        }
        // Joining before reading requests() means every request the client sent has been recorded.
        server.join();
        std::vector<std::string> seen;
        // compactJson drops whitespace, so the text comparison tests only key names, their order,
        // values and types.
        for (const std::string& request : server.requests()) seen.push_back(tw::test::compactJson(request));
        // Comparing whole vectors also fails if the method sent a second request or none.
        EXPECT_EQ(c.expected, seen);
    }
}

// addWrangler sends addWranglerAsync, takes requestId 7 from the acceptance, then asks
// getRequestResult for 7 through the same API object.
TEST_F(ApiRequests, AddWranglerWaitsForItsResultOnTheSameConnection) {
    // The second scripted list puts two heartbeat messages before the result; the expected message
    // shows addWrangler passes over them and keeps waiting.
    ScriptedApiServer server({{R"({"success": true, "message": "Accepted.", "return": {"requestId": 7}})"},
                              {R"({"_heartbeat": true})", R"({"_heartbeat": true})",
                               R"({"success": true, "message": "Wrangler added.", "return": {"name": "alice"}})"}});
    // Declared outside the block so the record can still be checked after the API is destroyed.
    Response response;
    {
        API api("TW", "TZ", false);
        api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
        // A null isGroup leaves that key out of the addWranglerAsync request.
        EXPECT_TRUE(api.addWrangler("alice", nullptr, &response));
    }
    server.join();
    const std::vector<std::string> expected{tw::test::apiRequestEnvelope("addWranglerAsync", R"({"name": "alice"})"),
                                            tw::test::apiRequestEnvelope("getRequestResult", R"({"requestId": 7})")};
    std::vector<std::string> seen;
    for (const std::string& request : server.requests()) seen.push_back(tw::test::compactJson(request));
    EXPECT_EQ(expected, seen);
    // The caller sees the result, not the acceptance.
    EXPECT_EQ("Wrangler added.", response.message);
    // returnValue holds the final reply's return object, so name reads "alice", not anything from
    // the acceptance.
    EXPECT_EQ("alice", response.returnValue["name"].text());
}

// A refused request, and an accepted one that names no request to wait
// for, end the waiting form without asking for a result.
TEST_F(ApiRequests, AddWranglerAsksForNoResultWithoutAnId) {
    // Each reply with the message the caller must then see: the server's own for a refusal, the
    // client's "Reply has no requestId." when the return has only "id" or there is no return at
    // all.
    const struct {
        std::string reply;
        std::string message;
    } cases[] = {
        {kRefused, "Superuser privileges denied."},
        {R"({"success": true, "message": "Accepted.", "return": {"id": 7}})", "Reply has no requestId."},
        {R"({"success": true, "message": "Accepted."})", "Reply has no requestId."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedApiServer server({{c.reply}});
        Response response;
        {
            API api("TW", "TZ", false);
            api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
            EXPECT_FALSE(api.addWrangler("alice", nullptr, &response));
        }
        server.join();
        // Only addWranglerAsync was sent: no getRequestResult follows a refusal or a missing id.
        EXPECT_EQ(1u, server.requestCount());
        // Even for the two replies that said success true, the record ends unsuccessful because
        // there is no result to wait for.
        EXPECT_FALSE(response.success);
        EXPECT_EQ(c.message, response.message);
    }
}

} // namespace
