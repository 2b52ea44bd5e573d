// The client's file-system requests: each asynchronous form's exact text
// (keys in order, optional keys left out, "resultAs" which no command
// sends), and the waiting forms: the asynchronous request, then the result
// of the id it was given, and nothing more once the request is refused.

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
using tw::test::sentBy;

// Adds nothing of its own; the tests use ApiServingSuite's setup as it stands.
class ApiFileSystemRequests : public tw::test::ApiServingSuite {};

// The id is the largest uint64_t, so the check below would catch any narrowing of the id on its
// way into requestId.
const std::string kAccepted =
    R"({"success": true, "message": "Request accepted.", "return": {"requestId": 18446744073709551615}})";

// Every request the scripted server saw while call ran, compacted.
TEST_F(ApiFileSystemRequests, AsyncFormsSendTheirKeysInOrderAndHandBackTheId) {
    // Pointers to these fill the optional hash and result-form keys; passing nullptr instead
    // leaves the key out of the request.
    const std::string md5 = "md5";
    const std::string binary = "binary";
    // A pointer to false still sends its key, as statOnly, fillRandom and modifyExisting set to
    // false show in the expected texts; only nullptr drops a key.
    const bool yes = true;
    const bool no = false;
    // Texts go out as given: quotes, backslash, a line end, non-ASCII.
    const std::string odd = "/d/a \"b\" \\ c\nd caf\xc3\xa9";
    // call makes one asynchronous request, writes the acceptance's id through the reference and
    // puts the reply in the record.
    struct Case {
        const char* name;
        std::function<bool(API&, uint64_t&, Response*)> call;
        std::string expected;
    };
    // Each method with optional keys gets one variant with none, one with all and one with a
    // single key, so each key's presence is tied to its own argument.
    const std::vector<Case> cases = {
        {"duAsync", [&](API& api, uint64_t& id, Response* r) { return api.duAsync(odd, id, r); },
         apiRequestEnvelope("duAsync", R"({"path": "/d/a \"b\" \\ c\nd caf)" "\xc3\xa9" R"("})")},
        {"lsAsync: the flag always, nothing optional",
         [](API& api, uint64_t& id, Response* r) { return api.lsAsync("/d", false, id, nullptr, r, nullptr); },
         apiRequestEnvelope("lsAsync", R"({"path": "/d", "directory": false})")},
        {"lsAsync: every key",
         [&](API& api, uint64_t& id, Response* r) { return api.lsAsync("/d", true, id, &md5, r, &binary); },
         apiRequestEnvelope("lsAsync",
                            R"({"path": "/d", "directory": true, "calculateHashType": "md5",
                                "resultAs": "binary"})")},
        {"lsAsync: result form alone",
         [&](API& api, uint64_t& id, Response* r) { return api.lsAsync("", false, id, nullptr, r, &binary); },
         apiRequestEnvelope("lsAsync", R"({"path": "", "directory": false, "resultAs": "binary"})")},
        {"lsListAsync: the paths in order, nothing optional",
         [&](API& api, uint64_t& id, Response* r) {
             // The list goes out in the given order with its duplicate kept: it is neither sorted
             // nor made unique.
             return api.lsListAsync({"/b", "/a", "/b", odd}, id, nullptr, nullptr, r);
         },
         apiRequestEnvelope("lsListAsync",
                            R"({"pathList": ["/b", "/a", "/b", "/d/a \"b\" \\ c\nd caf)" "\xc3\xa9" R"("]})")},
        {"lsListAsync: every key",
         [&](API& api, uint64_t& id, Response* r) { return api.lsListAsync({"/a"}, id, &no, &md5, r); },
         apiRequestEnvelope("lsListAsync",
                            R"({"pathList": ["/a"], "statOnly": false, "calculateHashType": "md5"})")},
        // The server judges an empty list; the request stays well formed.
        {"lsListAsync: no paths",
         [&](API& api, uint64_t& id, Response* r) { return api.lsListAsync({}, id, &yes, nullptr, r); },
         apiRequestEnvelope("lsListAsync", R"({"pathList": [], "statOnly": true})")},
        {"lsRootsAsync", [](API& api, uint64_t& id, Response* r) { return api.lsRootsAsync(id, r); },
         apiRequestEnvelope("lsRootsAsync")},
        {"mkdirAsync", [](API& api, uint64_t& id, Response* r) { return api.mkdirAsync("/n", id, r); },
         apiRequestEnvelope("mkdirAsync", R"({"path": "/n"})")},
        {"mkFileAsync: size alone",
         [](API& api, uint64_t& id, Response* r) { return api.mkFileAsync("/f", 0, id, nullptr, nullptr, r); },
         apiRequestEnvelope("mkFileAsync", R"({"path": "/f", "size": 0})")},
        {"mkFileAsync: every key, the largest size",
         [&](API& api, uint64_t& id, Response* r) {
             // 18446744073709551615 is the largest uint64_t, and the expected text holds it in
             // full.
             return api.mkFileAsync("/f", 18446744073709551615ull, id, &no, &yes, r);
         },
         apiRequestEnvelope("mkFileAsync",
                            R"({"path": "/f", "size": 18446744073709551615, "fillRandom": false,
                                "modifyExisting": true})")},
        {"mkFileAsync: overwrite alone",
         [&](API& api, uint64_t& id, Response* r) { return api.mkFileAsync("/f", 7, id, nullptr, &no, r); },
         apiRequestEnvelope("mkFileAsync", R"({"path": "/f", "size": 7, "modifyExisting": false})")},
        {"rmAsync", [](API& api, uint64_t& id, Response* r) { return api.rmAsync("/gone", id, r); },
         apiRequestEnvelope("rmAsync", R"({"path": "/gone"})")},
        {"mvAsync", [](API& api, uint64_t& id, Response* r) { return api.mvAsync("/a", "/b", id, r); },
         apiRequestEnvelope("mvAsync", R"({"path": "/a", "newPath": "/b"})")},
    };
    // Each case gets its own scripted exchange, so a request from one case cannot show up in
    // another case's record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t requestId = 0;
        Response response;
        const std::vector<std::string> seen =
            sentBy({{kAccepted}}, [&](API& api) { EXPECT_TRUE(c.call(api, requestId, &response)); });
        // Exactly one request: an asynchronous form never goes on to ask for its result.
        EXPECT_EQ(seen, std::vector<std::string>{c.expected});
        // The full-width id from kAccepted must arrive unchanged.
        EXPECT_EQ(requestId, 18446744073709551615ull);
        // Even the asynchronous forms copy the acceptance's message into the record.
        EXPECT_EQ(response.message, "Request accepted.");
    }
}

// Each waiting form: its asynchronous request, then "getRequestResult" for
// the id the acceptance named; the record ends up holding the result. A
// refusal of the asynchronous request ends there, its reply in the record.
TEST_F(ApiFileSystemRequests, WaitingFormsAskForTheResultOfTheirOwnRequestOnly) {
    // An acceptance with id 42, which each waiting form must send back in its getRequestResult.
    const std::string accepted = R"({"success": true, "message": "", "return": {"requestId": 42}})";
    const std::string heartbeat = R"({"_heartbeat": true})";
    // The return value is a bare number, not an object, so the final checks show the record keeps
    // whatever the result carries.
    const std::string result = R"({"success": true, "message": "Request complete.", "return": 4096})";
    // A refusal of the asynchronous request itself, with an error type the record must keep.
    const std::string refused =
        R"({"success": false, "message": "Unable to retrieve file system listing: no such path", )"
        R"("errorType": "FileSystemError"})";
    // Written by hand with 42; each waiting form must build this same request from the acceptance
    // it receives.
    const std::string resultRequest = apiRequestEnvelope("getRequestResult", R"({"requestId": 42})");
    const bool yes = true;
    const std::string md5 = "md5";
    // first is the asynchronous request each waiting form starts with; when a second request
    // follows, the checks below expect resultRequest.
    struct Case {
        const char* name;
        std::function<bool(API&, Response*)> call;
        std::string first;
    };
    // ls passes nullptr as its last argument, so its expected request has no resultAs key; lsRoots
    // sends no parameters at all.
    const std::vector<Case> cases = {
        {"du", [](API& api, Response* r) { return api.du("/d", r); },
         apiRequestEnvelope("duAsync", R"({"path": "/d"})")},
        {"ls", [&](API& api, Response* r) { return api.ls("/d", true, &md5, r, nullptr); },
         apiRequestEnvelope("lsAsync", R"({"path": "/d", "directory": true, "calculateHashType": "md5"})")},
        {"lsList", [&](API& api, Response* r) { return api.lsList({"/a", "/b"}, &yes, nullptr, r); },
         apiRequestEnvelope("lsListAsync", R"({"pathList": ["/a", "/b"], "statOnly": true})")},
        {"lsRoots", [](API& api, Response* r) { return api.lsRoots(r); }, apiRequestEnvelope("lsRootsAsync")},
        {"mkdir", [](API& api, Response* r) { return api.mkdir("/n", r); },
         apiRequestEnvelope("mkdirAsync", R"({"path": "/n"})")},
        {"mkFile", [&](API& api, Response* r) { return api.mkFile("/f", 10, &yes, nullptr, r); },
         apiRequestEnvelope("mkFileAsync", R"({"path": "/f", "size": 10, "fillRandom": true})")},
        {"rm", [](API& api, Response* r) { return api.rm("/gone", r); },
         apiRequestEnvelope("rmAsync", R"({"path": "/gone"})")},
        {"mv", [](API& api, Response* r) { return api.mv("/a", "/b", r); },
         apiRequestEnvelope("mvAsync", R"({"path": "/a", "newPath": "/b"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response response;
        // Two exchanges: the acceptance, then a heartbeat before the result, which the waiting
        // form must pass over.
        std::vector<std::string> seen =
            sentBy({{accepted}, {heartbeat, result}}, [&](API& api) { EXPECT_TRUE(c.call(api, &response)); });
        // The asynchronous request and then the result request for 42, in that order and nothing
        // else.
        EXPECT_EQ(seen, (std::vector<std::string>{c.first, resultRequest}));
        EXPECT_EQ(response.message, "Request complete.");
        // The record holds the result's reply, not the acceptance's empty message.
        EXPECT_EQ(response.returnValue.uintValue(), 4096u);

        Response refusal;
        // Only the refusal is scripted, and the call must return false.
        seen = sentBy({{refused}}, [&](API& api) { EXPECT_FALSE(c.call(api, &refusal)); });
        // One request only: no getRequestResult follows a refusal.
        EXPECT_EQ(seen, std::vector<std::string>{c.first});
        EXPECT_EQ(refusal.message, "Unable to retrieve file system listing: no such path");
        // Both the message and the errorType come from the refusal.
        EXPECT_EQ(refusal.errorType, "FileSystemError");
    }
}

} // namespace
