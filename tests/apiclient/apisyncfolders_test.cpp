// The client's sync-folder request methods, as a caller other than the api
// commands uses them: every string key sent even when empty, each optional
// key only when given, a negative direction with its sign, and the request
// without parameters that drops every link.

#include "apiclient/api.h"

#include "tests/server/api/apiservertestsupport.h"
#include "tests/apiclient/sentrequests.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using kz::tidewheel::API;
using kz::tidewheel::Response;
using tw::test::apiRequestEnvelope;
using tw::test::sentBy;

// Serves through the shared ApiServingSuite and adds nothing of its own.
class ApiSyncFolderRequests : public tw::test::ApiServingSuite {};

TEST_F(ApiSyncFolderRequests, KeysInTheirOrderOptionalOnesOnlyWhenGiven) {
    const bool yes = true;
    const bool no = false;
    // The smallest 32-bit direction, expected as -2147483648 with its sign kept.
    const int32_t lowest = std::numeric_limits<int32_t>::min();
    const int32_t minusOne = -1;
    // The largest 64-bit expiry, expected written in full as 18446744073709551615.
    const uint64_t latest = std::numeric_limits<uint64_t>::max();
    // The quote inside is expected escaped as \" in the request text.
    const std::string description = "to \"B\"";
    // expected is the one compacted request the call must send.
    struct Case {
        const char* name;
        std::function<bool(API&, Response*)> call;
        std::string expected;
    };
    // The reset case expects an envelope with no parameters at all.
    const std::vector<Case> cases = {
        {"register: empty texts still sent, no pull or sync",
         [](API& api, Response* r) {
             // Empty strings still produce their keys and an expiry of 0 is sent; the two null
             // pointers, pull and sync, are left out.
             return api.registerSyncFolder("", "", "/l", "U", "", "bob", "/r", "", 0, nullptr, nullptr, r);
         },
         apiRequestEnvelope("registerSyncFolder",
                            R"({"localUserId": "", "localUser": "", "localPath": "/l", "remoteUid": "U",
                                "remoteUserId": "", "remoteUser": "bob", "remotePath": "/r", "description": "",
                                "expiryTime": 0})")},
        {"register: everything",
         [&](API& api, Response* r) {
             // Pointers to false and to true both send their key, so whether a flag appears
             // depends on the pointer, not on its value.
             return api.registerSyncFolder("1000", "alice", "/l", "U", "2000", "bob", "/r", description, latest, &no,
                                           &yes, r);
         },
         apiRequestEnvelope("registerSyncFolder",
                            R"({"localUserId": "1000", "localUser": "alice", "localPath": "/l", "remoteUid": "U",
                                "remoteUserId": "2000", "remoteUser": "bob", "remotePath": "/r",
                                "description": "to \"B\"", "expiryTime": 18446744073709551615, "pull": false,
                                "sync": true})")},
        {"unregister without sync",
         [](API& api, Response* r) { return api.unregisterSyncFolder("", "/l", "U", "", "", nullptr, r); },
         apiRequestEnvelope("unregisterSyncFolder",
                            R"({"localUserId": "", "localPath": "/l", "remoteUid": "U", "remoteUserId": "",
                                "remotePath": ""})")},
        {"unregister with sync false",
         [&](API& api, Response* r) { return api.unregisterSyncFolder("1", "/l", "U", "2", "/r", &no, r); },
         apiRequestEnvelope("unregisterSyncFolder",
                            R"({"localUserId": "1", "localPath": "/l", "remoteUid": "U", "remoteUserId": "2",
                                "remotePath": "/r", "sync": false})")},
        {"validate with nothing optional",
         [](API& api, Response* r) {
             // With all three flag pointers null only the five string keys go out.
             return api.validateSyncFolder("", "/l", "U", "2", "/r", nullptr, nullptr, nullptr, r);
         },
         apiRequestEnvelope("validateSyncFolder",
                            R"({"localUserId": "", "localPath": "/l", "remoteUid": "U", "remoteUserId": "2",
                                "remotePath": "/r"})")},
        {"validate: checkUserWatch false is sent",
         [&](API& api, Response* r) {
             // Pull true, sync false, checkUserWatch false: every given flag is sent, false
             // included, in that fixed order.
             return api.validateSyncFolder("", "/l", "U", "2", "/r", &yes, &no, &no, r);
         },
         apiRequestEnvelope("validateSyncFolder",
                            R"({"localUserId": "", "localPath": "/l", "remoteUid": "U", "remoteUserId": "2",
                                "remotePath": "/r", "pull": true, "sync": false, "checkUserWatch": false})")},
        {"update: the lowest direction keeps its sign, every key",
         [&](API& api, Response* r) {
             // Every optional key at once, expected in the order pull, sync, newDirection,
             // newDescription, newExpiryTime.
             return api.updateSyncFolder("1", "/l", "U", "2", "/r", &no, &no, &lowest, &description, &latest, r);
         },
         apiRequestEnvelope("updateSyncFolder",
                            R"({"localUserId": "1", "localPath": "/l", "remoteUid": "U", "remoteUserId": "2",
                                "remotePath": "/r", "pull": false, "sync": false, "newDirection": -2147483648,
                                "newDescription": "to \"B\"", "newExpiryTime": 18446744073709551615})")},
        {"update: a direction alone",
         [&](API& api, Response* r) {
             // A direction of -1 alone: the other four optional keys are absent.
             return api.updateSyncFolder("", "/l", "U", "2", "/r", nullptr, nullptr, &minusOne, nullptr, nullptr, r);
         },
         apiRequestEnvelope("updateSyncFolder",
                            R"({"localUserId": "", "localPath": "/l", "remoteUid": "U", "remoteUserId": "2",
                                "remotePath": "/r", "newDirection": -1})")},
        {"update: nothing to change",
         [](API& api, Response* r) {
             // All strings empty and nothing optional: the five string keys still go out, each
             // empty.
             return api.updateSyncFolder("", "", "", "", "", nullptr, nullptr, nullptr, nullptr, nullptr, r);
         },
         apiRequestEnvelope("updateSyncFolder",
                            R"({"localUserId": "", "localPath": "", "remoteUid": "", "remoteUserId": "",
                                "remotePath": ""})")},
        {"reset: empty parameters", [](API& api, Response* r) { return api.resetSyncFolder(r); },
         apiRequestEnvelope("resetSyncFolder")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response response;
        // sentBy scripts one success reply, runs the call on a connected API and returns the
        // requests the server recorded, compacted.
        const std::vector<std::string> seen = sentBy({{R"({"success": true, "message": "done"})"}},
                                                     [&](API& api) { EXPECT_TRUE(c.call(api, &response)); });
        // Exactly one request, matching the expected text.
        EXPECT_EQ(seen, std::vector<std::string>{c.expected});
        // The reply's success reaches the record.
        EXPECT_TRUE(response.success);
    }
}

} // namespace
