// The client's manifest requests: both forms of createManifest with the
// keys no command sends (the string map, "manifestFlags"), and the optional
// keys of the query methods, each request exactly as sent.

#include "apiclient/api.h"

#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/ScriptedApiServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using kz::tidewheel::API;
using kz::tidewheel::FileMappings;
using kz::tidewheel::FileSrcData;
using kz::tidewheel::Response;
using tw::test::apiRequestEnvelope;
using tw::test::ScriptedApiServer;

// A success reply that also carries an errorType; the tests check only its message.
const std::string kOk = R"({"success": true, "message": "done", "errorType": "Success"})";

class ApiManifestRequests : public tw::test::ApiServingSuite {};

// The shape shared by the cases: a label, a call making one request, and the compacted envelope
// that request must match.
struct RequestCase {
    const char* name;
    std::function<bool(API&, Response*)> call;
    std::string expected;
};

TEST_F(ApiManifestRequests, EachMethodSendsItsKeysInOrderAndNothingElse) {
    // Zero is a real value here: when a pointer to it is given, the expected texts send
    // symlinkOptions 0 or manifestFlags 0.
    const uint32_t zero = 0;
    const uint32_t flags = 3;
    // 5000000000 is beyond the uint32_t range, so the expected limit shows that getManifestFiles
    // carries it in 64 bits.
    const uint64_t big = 5000000000;
    const uint32_t limit = 7;
    // The embedded quote must come out escaped in the expected text.
    const std::string before = "m\"1";
    const std::string after = "m2";
    // Every field but mtimeus is set on this entry, and the expected text shows it as a full
    // object with mtimeus 0.
    FileSrcData explicitEntry;
    explicitEntry.src = "/src";
    explicitEntry.flags = 4;
    explicitEntry.size = 1024;
    explicitEntry.access = 5;
    // "/b" holds only a source path and is expected as the bare string "/a"; "/a/z" is expected as
    // an object and comes first, in the map's key order.
    const FileMappings mappings{{"/b", FileSrcData{"/a", {}, {}, 0, 0, 0, 0}}, {"/a/z", explicitEntry}};
    // Source path to target path, sent in ascending byte order of the sources.
    const std::map<std::string, std::string> fileMappings{{"/z", "/t1"}, {"/a\\b", "/t2"}};

    // Pointers to zero send their keys and null pointers drop them; getManifests with all three
    // pointers null expects the envelope built from the name alone, with no parameters.
    const std::vector<RequestCase> cases{
        {"createManifest map form, every key",
         [&](API& api, Response* r) { return api.createManifest(mappings, &zero, r, &flags); },
         apiRequestEnvelope("send.createManifest",
                            R"({"mappings": {"/a/z": {"src": "/src", "flags": 4, "size": 1024, "access": 5,
                                                      "mtimeus": 0}, "/b": "/a"},
                                "symlinkOptions": 0, "manifestFlags": 3})")},
        {"createManifest map form, manifest flags without symbolic-link options",
         [&](API& api, Response* r) { return api.createManifest(FileMappings{}, nullptr, r, &flags); },
         apiRequestEnvelope("send.createManifest", R"({"mappings": {}, "manifestFlags": 3})")},
        {"createManifest string form",
         [&](API& api, Response* r) { return api.createManifest(fileMappings, nullptr, r, nullptr); },
         apiRequestEnvelope("send.createManifest", R"({"fileMappings": {"/a\\b": "/t2", "/z": "/t1"}})")},
        {"createManifest string form, every key",
         [&](API& api, Response* r) { return api.createManifest(fileMappings, &flags, r, &zero); },
         apiRequestEnvelope("send.createManifest",
                            R"({"fileMappings": {"/a\\b": "/t2", "/z": "/t1"}, "symlinkOptions": 3,
                                "manifestFlags": 0})")},
        {"getManifest", [](API& api, Response* r) { return api.getManifest("", r); },
         apiRequestEnvelope("send.getManifest", R"({"manifestId": ""})")},
        {"getManifests nothing", [](API& api, Response* r) { return api.getManifests(nullptr, nullptr, nullptr, r); },
         apiRequestEnvelope("send.getManifests")},
        {"getManifests everything", [&](API& api, Response* r) { return api.getManifests(&before, &after, &limit, r); },
         apiRequestEnvelope("send.getManifests", R"({"before": "m\"1", "after": "m2", "limit": 7})")},
        {"getManifests after alone", [&](API& api, Response* r) { return api.getManifests(nullptr, &after, nullptr, r); },
         apiRequestEnvelope("send.getManifests", R"({"after": "m2"})")},
        {"getManifestFiles 64-bit limit", [&](API& api, Response* r) { return api.getManifestFiles("m", &big, r); },
         apiRequestEnvelope("send.getManifestFiles", R"({"manifestId": "m", "limit": 5000000000})")},
        {"getManifestFiles no limit", [](API& api, Response* r) { return api.getManifestFiles("m", nullptr, r); },
         apiRequestEnvelope("send.getManifestFiles", R"({"manifestId": "m"})")},
        {"deleteManifest", [](API& api, Response* r) { return api.deleteManifest("m", r); },
         apiRequestEnvelope("send.deleteManifest", R"({"manifestId": "m"})")},
        {"waitForManifest", [](API& api, Response* r) { return api.waitForManifest("m", r); },
         apiRequestEnvelope("send.waitForManifest", R"({"manifestId": "m"})")},
    };
    // Each case runs against its own server, which has kOk as its single reply.
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedApiServer server({{kOk}});
        {
            API api("TW", "TZ", false);
            api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
            Response response;
            // Each method here takes its one reply as the outcome, so success and the message come
            // straight from kOk.
            EXPECT_TRUE(c.call(api, &response));
            EXPECT_EQ("done", response.message);
        }
        server.join();
        std::vector<std::string> seen;
        for (const std::string& request : server.requests()) seen.push_back(tw::test::compactJson(request));
        // Exactly one request per method; comparing the strings also checks escaping and number
        // width against the expected text.
        EXPECT_EQ(std::vector<std::string>{c.expected}, seen);
    }
}

} // namespace
