// The client's shared-token and API-token requests, each exactly as sent:
// the keys in their fixed order whatever order the caller's values come
// in, the keys not given left out, 64-bit permissions sent whole. The three
// API-token requests that no command sends are only reached from here.

#include "apiclient/api.h"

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
using tw::test::apiRequestEnvelope;

// Serves through the shared ApiServingSuite and adds nothing of its own.
class ApiTokenRequests : public tw::test::ApiServingSuite {};

// The requests a call sent, compacted; the reply record as it came back.
std::vector<std::string> sentBy(const std::string& reply, const std::function<bool(API&, Response*)>& call,
                                bool& success, Response& response) {
    // The callback tw::test::sentBy takes returns nothing, so the method's bool is stored in
    // success for the caller to check beside the record.
    return tw::test::sentBy({{reply}}, [&](API& api) { success = call(api, &response); });
}

TEST_F(ApiTokenRequests, EachMethodSendsItsKeysInOrderAndNothingElse) {
    // Holds a quote and a backslash; the expected texts have them as \" and \\.
    const std::string password = "p\"w\\1";
    const std::string description = "for ops";
    // The space in the path goes out unchanged.
    const std::string path = "/srv/share dir";
    // A pointer to 0 sends the value 0, as downloadLimit, timeLimitSeconds or limit, while nullptr
    // drops the key.
    const uint32_t zero = 0;
    // The largest 32-bit limit, expected as 4294967295.
    const uint32_t limit = 4294967295u;
    const uint32_t seconds = 3600;
    // The largest 64-bit value, expected digit for digit as 18446744073709551615, so the
    // permissions reach the request whole.
    const uint64_t permissions = 18446744073709551615ull;
    const uint64_t listing = 2;
    struct Case {
        const char* name;
        std::function<bool(API&, Response*)> call;
        std::string expected;
    };
    // Shared-token request names carry the "send." prefix and API-token ones do not; each expected
    // text fixes the key order.
    const std::vector<Case> cases{
        {"createSharedToken, manifest alone",
         [](API& api, Response* r) { return api.createSharedToken("m1", nullptr, nullptr, nullptr, nullptr, r); },
         apiRequestEnvelope("send.createSharedToken", R"({"manifestId": "m1"})")},
        {"createSharedToken, every key: the password before the limits",
         [&](API& api, Response* r) {
             // The caller passes password, download limit, time limit and description; the
             // expected keys run manifestId, password, downloadLimit, timeLimitSeconds,
             // description.
             return api.createSharedToken("m1", &password, &zero, &seconds, &description, r);
         },
         apiRequestEnvelope("send.createSharedToken",
                            R"({"manifestId": "m1", "password": "p\"w\\1", "downloadLimit": 0,
                                "timeLimitSeconds": 3600, "description": "for ops"})")},
        {"createSharedToken, description without a password",
         [&](API& api, Response* r) { return api.createSharedToken("m1", nullptr, nullptr, nullptr, &description, r); },
         apiRequestEnvelope("send.createSharedToken",
                            R"({"manifestId": "m1", "description": "for ops"})")},
        {"getSharedToken", [](API& api, Response* r) { return api.getSharedToken("S1", r); },
         apiRequestEnvelope("send.getSharedToken", R"({"token": "S1"})")},
        {"getSharedTokens, no limit: empty parameters",
         [](API& api, Response* r) { return api.getSharedTokens(nullptr, r); },
         apiRequestEnvelope("send.getSharedTokens")},
        {"getSharedTokens, largest limit", [&](API& api, Response* r) { return api.getSharedTokens(&limit, r); },
         apiRequestEnvelope("send.getSharedTokens", R"({"limit": 4294967295})")},
        {"deleteSharedToken", [](API& api, Response* r) { return api.deleteSharedToken("S1", r); },
         apiRequestEnvelope("send.deleteSharedToken", R"({"token": "S1"})")},
        {"updateSharedToken, token alone",
         [](API& api, Response* r) { return api.updateSharedToken("S1", nullptr, nullptr, r); },
         apiRequestEnvelope("send.updateSharedToken", R"({"token": "S1"})")},
        {"updateSharedToken, both changes",
         [&](API& api, Response* r) { return api.updateSharedToken("S1", &zero, &description, r); },
         apiRequestEnvelope("send.updateSharedToken",
                            R"({"token": "S1", "timeLimitSeconds": 0, "description": "for ops"})")},
        {"createAPIToken, nothing: empty parameters",
         [](API& api, Response* r) { return api.createAPIToken(nullptr, nullptr, nullptr, nullptr, nullptr, r); },
         apiRequestEnvelope("createAPIToken")},
        {"createAPIToken, every key, 64-bit permissions whole",
         [&](API& api, Response* r) {
             // Every createAPIToken key, expected in the order path, password, timeLimitSeconds,
             // description, permissions.
             return api.createAPIToken(&path, &password, &seconds, &description, &permissions, r);
         },
         apiRequestEnvelope("createAPIToken",
                            R"({"path": "/srv/share dir", "password": "p\"w\\1", "timeLimitSeconds": 3600,
                                "description": "for ops", "permissions": 18446744073709551615})")},
        {"createAPIToken, path and permissions",
         [&](API& api, Response* r) { return api.createAPIToken(&path, nullptr, nullptr, nullptr, &listing, r); },
         apiRequestEnvelope("createAPIToken", R"({"path": "/srv/share dir", "permissions": 2})")},
        {"getAPIToken", [](API& api, Response* r) { return api.getAPIToken("A1", r); },
         apiRequestEnvelope("getAPIToken", R"({"token": "A1"})")},
        {"getAPITokens, no limit: empty parameters",
         [](API& api, Response* r) { return api.getAPITokens(nullptr, r); }, apiRequestEnvelope("getAPITokens")},
        {"getAPITokens, a limit of 0", [&](API& api, Response* r) { return api.getAPITokens(&zero, r); },
         apiRequestEnvelope("getAPITokens", R"({"limit": 0})")},
        {"deleteAPIToken", [](API& api, Response* r) { return api.deleteAPIToken("A1", r); },
         apiRequestEnvelope("deleteAPIToken", R"({"token": "A1"})")},
        {"updateAPIToken, token alone",
         [](API& api, Response* r) { return api.updateAPIToken("A1", nullptr, nullptr, r); },
         apiRequestEnvelope("updateAPIToken", R"({"token": "A1"})")},
        {"updateAPIToken, description alone",
         [&](API& api, Response* r) { return api.updateAPIToken("A1", nullptr, &description, r); },
         apiRequestEnvelope("updateAPIToken", R"({"token": "A1", "description": "for ops"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts false so a pass shows the method itself returned true.
        bool success = false;
        Response response;
        const std::vector<std::string> seen =
            sentBy(R"({"success": true, "message": "done", "errorType": "Success"})", c.call, success, response);
        EXPECT_TRUE(success);
        EXPECT_EQ("done", response.message);
        EXPECT_EQ(std::vector<std::string>{c.expected}, seen);
    }
}

// A refusal is an ordinary reply: false, with the server's message, and
// nothing more is sent.
TEST_F(ApiTokenRequests, ARefusalComesBackInTheRecord) {
    // Starts true so a false can come only from the call.
    bool success = true;
    Response response;
    const std::vector<std::string> seen = sentBy(
        R"({"success": false, "message": "Server does not support api tokens.", "errorType": "OperationFailed"})",
        [](API& api, Response* r) { return api.deleteAPIToken("A1", r); }, success, response);
    // The method's return follows the reply's success.
    EXPECT_FALSE(success);
    EXPECT_FALSE(response.success);
    EXPECT_EQ("Server does not support api tokens.", response.message);
    // Only the one deleteAPIToken request went out after the refusal.
    EXPECT_EQ(std::vector<std::string>{apiRequestEnvelope("deleteAPIToken", R"({"token": "A1"})")}, seen);
}

} // namespace
