// The client's request methods for the receiving side, as a caller other
// than the api commands uses them: the asynchronous forms on their own, the
// waiting forms with their result on the same connection, a refused request
// that asks for nothing more, and the synchronous delete.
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

// Adds nothing of its own; the tests run with ApiServingSuite's setup.
class ApiReceiverRequests : public tw::test::ApiServingSuite {};

using AsyncCall = std::function<bool(API&, uint64_t&, Response*)>;

// Each Async form sends exactly its one request, keys as given (an absent
// optional one left out), and hands back the acceptance's id.
TEST_F(ApiReceiverRequests, AsyncFormsSendOneRequestAndHandBackTheId) {
    // The id is the largest uint64_t, so the final check shows requestId receives it without
    // narrowing.
    const std::string acceptance =
        R"({"success": true, "message": "", "return": {"requestId": 18446744073709551615}})";
    // Pointers to true and to false both send getTransferInfo; only nullptr leaves it out, and
    // then the envelope has no parameters.
    const bool yes = true;
    const bool no = false;
    // call makes one asynchronous request and writes the acceptance's id through its reference.
    struct Case {
        const char* name;
        AsyncCall call;
        std::string expected;
    };
    // Request names do not always follow method names: the idle-port request is
    // getIdleReceiverPortAsync, with no recv. prefix. Quotes and backslashes in ids and keys go
    // out escaped, and an empty transfer id is sent as given.
    const std::vector<Case> cases = {
        {"sources", [](API& api, uint64_t& id, Response* r) { return api.recvGetSourcesAsync(id, r); },
         apiRequestEnvelope("recv.getSourcesAsync")},
        {"transfers, no info key",
         [](API& api, uint64_t& id, Response* r) { return api.recvGetTransfersAsync(nullptr, id, r); },
         apiRequestEnvelope("recv.getTransfersAsync")},
        {"transfers, info true",
         [&](API& api, uint64_t& id, Response* r) { return api.recvGetTransfersAsync(&yes, id, r); },
         apiRequestEnvelope("recv.getTransfersAsync", R"({"getTransferInfo":true})")},
        {"transfers, info false",
         [&](API& api, uint64_t& id, Response* r) { return api.recvGetTransfersAsync(&no, id, r); },
         apiRequestEnvelope("recv.getTransfersAsync", R"({"getTransferInfo":false})")},
        {"idle port", [](API& api, uint64_t& id, Response* r) { return api.recvGetIdlePortAsync(id, r); },
         apiRequestEnvelope("getIdleReceiverPortAsync")},
        {"suspend",
         [](API& api, uint64_t& id, Response* r) { return api.suspendRecvTransferAsync("T \"1\"", id, r); },
         apiRequestEnvelope("recv.suspendTransferAsync", R"({"transferId":"T \"1\""})")},
        {"resume", [](API& api, uint64_t& id, Response* r) { return api.resumeRecvTransferAsync("", id, r); },
         apiRequestEnvelope("recv.resumeTransferAsync", R"({"transferId":""})")},
        {"only authorized false",
         [](API& api, uint64_t& id, Response* r) { return api.recvAllowOnlyAuthorizedClientsAsync(false, id, r); },
         apiRequestEnvelope("recv.allowOnlyAuthorizedClientsAsync", R"({"onlyAuthorizedClientsAllowed":false})")},
        {"add key",
         [](API& api, uint64_t& id, Response* r) { return api.recvAddAuthorizedClientAsync("K\\+/=", id, r); },
         apiRequestEnvelope("recv.addAuthorizedClientAsync", R"({"clientPublicKey":"K\\+/="})")},
        {"remove key",
         [](API& api, uint64_t& id, Response* r) { return api.recvRemoveAuthorizedClientAsync("K", id, r); },
         apiRequestEnvelope("recv.removeAuthorizedClientAsync", R"({"clientPublicKey":"K"})")},
    };
    // Each case has its own scripted exchange with a single acceptance.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t requestId = 0;
        Response response;
        const std::vector<std::string> seen =
            sentBy({{acceptance}}, [&](API& api) { EXPECT_TRUE(c.call(api, requestId, &response)); });
        // Exactly one request: the asynchronous form does not ask for its result.
        EXPECT_EQ(seen, std::vector<std::string>{c.expected});
        EXPECT_EQ(requestId, 18446744073709551615ull);
    }
}

// The waiting forms: accepted, then the result of that id asked for on the
// same connection (heartbeats skipped) and kept in the record; refused,
// nothing more sent and the refusal kept.
TEST_F(ApiReceiverRequests, WaitingFormsAskForTheResultOnlyWhenAccepted) {
    // Id 41, which resultRequest names; a waiting form that used any other id would fail the
    // comparison.
    const std::string accepted = R"({"success": true, "message": "", "return": {"requestId": 41}})";
    // The same result serves every case, because the test checks only that the record keeps the
    // result's return value, not what that value means.
    const std::string result = R"({"success": true, "message": "", "return": {"idle_recv_port": 9001}})";
    // A refusal with success false; the waiting forms must stop after it.
    const std::string refusal =
        R"({"success": false, "message": "Permission denied.", "errorType": "PermissionDenied"})";
    const std::string resultRequest = apiRequestEnvelope("getRequestResult", R"({"requestId":41})");
    using Call = std::function<bool(API&, Response*)>;
    // first is the asynchronous request each waiting form sends before it asks for its result.
    struct Case {
        const char* name;
        Call call;
        std::string first;
    };
    const bool yes = true;
    const std::vector<Case> cases = {
        {"sources", [](API& api, Response* r) { return api.recvGetSources(r); },
         apiRequestEnvelope("recv.getSourcesAsync")},
        {"transfers", [&](API& api, Response* r) { return api.recvGetTransfers(&yes, r); },
         apiRequestEnvelope("recv.getTransfersAsync", R"({"getTransferInfo":true})")},
        {"idle port", [](API& api, Response* r) { return api.recvGetIdlePort(r); },
         apiRequestEnvelope("getIdleReceiverPortAsync")},
        {"suspend", [](API& api, Response* r) { return api.suspendRecvTransfer("T", r); },
         apiRequestEnvelope("recv.suspendTransferAsync", R"({"transferId":"T"})")},
        {"resume", [](API& api, Response* r) { return api.resumeRecvTransfer("T", r); },
         apiRequestEnvelope("recv.resumeTransferAsync", R"({"transferId":"T"})")},
        {"only authorized", [](API& api, Response* r) { return api.recvAllowOnlyAuthorizedClients(true, r); },
         apiRequestEnvelope("recv.allowOnlyAuthorizedClientsAsync", R"({"onlyAuthorizedClientsAllowed":true})")},
        {"add key", [](API& api, Response* r) { return api.recvAddAuthorizedClient("K", r); },
         apiRequestEnvelope("recv.addAuthorizedClientAsync", R"({"clientPublicKey":"K"})")},
        {"remove key", [](API& api, Response* r) { return api.recvRemoveAuthorizedClient("K", r); },
         apiRequestEnvelope("recv.removeAuthorizedClientAsync", R"({"clientPublicKey":"K"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response waited;
        // Two exchanges: the acceptance, then a heartbeat and the result, with the heartbeat
        // passed over.
        const std::vector<std::string> both = sentBy({{accepted}, {R"({"_heartbeat": true})", result}}, [&](API& api) {
            EXPECT_TRUE(c.call(api, &waited));
        });
        // The asynchronous request, then getRequestResult for 41, and nothing else.
        EXPECT_EQ(both, (std::vector<std::string>{c.first, resultRequest}));
        // 9001 appears only in the result reply, so this shows the record was filled from the
        // result and not from the acceptance.
        EXPECT_EQ(waited.returnValue["idle_recv_port"].uintValue(), 9001u);

        Response refused;
        // Only the refusal is scripted, and the call must return false.
        const std::vector<std::string> one =
            sentBy({{refusal}}, [&](API& api) { EXPECT_FALSE(c.call(api, &refused)); });
        // A single request: no result is asked for after a refusal.
        EXPECT_EQ(one, std::vector<std::string>{c.first});
        // The refusal's message is kept in the record.
        EXPECT_EQ(refused.message, "Permission denied.");
    }
}

// The delete is answered at once: its reply is the outcome, no result is
// asked for, success or not.
TEST_F(ApiReceiverRequests, DeleteIsOneSynchronousRequest) {
    // A single request carrying the transfer id, expected for both replies.
    const std::string request = apiRequestEnvelope("recv.deleteTransfer", R"({"transferId":"T1"})");
    // One successful reply and one failing reply; each must leave the same single request.
    for (const std::string& reply : {std::string(R"({"success": true, "message": "Transfer deleted."})"),
                                     std::string(R"({"success": false, "message": "Transfer still in use."})")}) {
        SCOPED_TRACE(reply);
        Response response;
        // Assigned inside the lambda; it starts false so the checks always read a defined value.
        bool succeeded = false;
        const std::vector<std::string> seen =
            sentBy({{reply}}, [&](API& api) { succeeded = api.deleteRecvTransfer("T1", &response); });
        // No getRequestResult follows, even on success: the reply itself is the outcome.
        EXPECT_EQ(seen, std::vector<std::string>{request});
        // The return value must agree with the record's success flag.
        EXPECT_EQ(succeeded, response.success);
        // Only the first reply contains "true", so this ties the outcome to the scripted success
        // field: true for the first reply, false for the second.
        EXPECT_EQ(succeeded, reply.find("true") != std::string::npos);
    }
}

} // namespace
