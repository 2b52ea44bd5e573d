// The connection test's steps against a scripted remote server, for the
// replies a real server of this version does not give: newer API versions,
// token logins, replies without the user object, keys of the wrong type,
// a peer that goes away in the middle.

#include "server/methods/connectionapitest.h"

#include "arch/JsonReader.h"
#include "server/runtime/id.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/ScriptedApiServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tw::test::ScriptedApiServer;

std::string ok(const std::string& returnJson) {
    return R"({"success": true, "message": "ok", "return": )" + returnJson + "}";
}
const std::string kRefused = R"({"success": false, "message": "No.", "errorType": "InvalidCredentials"})";

// The steps as the server's worker runs them, then the report.
struct Outcome {
    std::unique_ptr<ConnectionApiTest> test = std::make_unique<ConnectionApiTest>();
    std::shared_ptr<q7::JsonReader> reader = std::make_shared<q7::JsonReader>(false);
    const q7::JsonNode& report() const { return reader->document(); }
    const q7::JsonNode& step(const char* name) const { return report()[name]; }
};

Outcome run(ScriptedApiServer& server, const std::string& userName, const std::string& password,
        const std::string& token) {
    Outcome result;
    ConnectionApiTest& test = *result.test;
    test.mDestination.destinationAddress = tw::test::loopbackAddress("127.0.0.1", server.port());
    test.mUserName = userName;
    test.mPassword = password;
    test.mToken = token;
    try {
        if (test.gatherClientInfo() && test.testConnection() && test.gatherRemoteServerInfo()) test.testAuth();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "escaped: " << error.what();
    }
    q7::json::Writer writer;
    test.exportJSON(&writer);
    EXPECT_TRUE(result.reader->loadString(writer.string(), q7::JsonReader::Silent)) << writer.string();
    return result;
}

std::vector<std::string> parameterKeys(const std::string& request) {
    q7::JsonReader reader(false);
    reader.loadString(request, q7::JsonReader::Silent);
    std::vector<std::string> keys;
    for (const auto& [key, value] : reader.document()["parameters"].members()) keys.push_back(key);
    return keys;
}

class ConnectionApiTestSteps : public tw::test::ApiServingSuite {};

// A token login: the token and its password travel, the report names the
// token only by its log name, and a remote server above version 30 has its
// permissions shown as hexadecimal.
TEST_F(ConnectionApiTestSteps, TokenLoginIsReportedByTheTokensLogName) {
    const std::string token = "Sh4redT0kenSecret";
    ScriptedApiServer server({{ok(R"({"apiVersion": 42, "user": {"permissions": 255}, "receiver": {"receiverPort": 9}})")},
                              {ok(R"({"requestId": 3})")},
                              {ok("null")},
                              {kRefused},
                              {ok(R"({"user": {"superuser": true, "permissions": 4096}})")}});
    const Outcome r = run(server, "", "tokpw", token);
    EXPECT_EQ(r.step("credentials")["message"].text(), "Successful login with token " + kz::tokenLogName(token));
    EXPECT_TRUE(r.step("credentials")["sucess"].boolValue());
    EXPECT_EQ(r.step("credentials")["result"]["superuser"].text(), "yes");
    EXPECT_EQ(r.step("credentials")["result"]["permissions"].text(), "1000");
    EXPECT_EQ(r.test->mPermissions, 4096u);
    EXPECT_EQ(r.test->mRemoteInfo.receiverPort, 9);
    q7::json::Writer writer;
    r.test->exportJSON(&writer);
    EXPECT_EQ(std::string(writer.string()).find(token), std::string::npos);

    r.test->mApi.disconnect();
    server.join();
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(parameterKeys(requests[1]), (std::vector<std::string>{"password", "token"}));
    EXPECT_NE(requests[2].find("\"getRequestResult\""), std::string::npos);
    EXPECT_NE(requests[3].find("\"superuser\""), std::string::npos);
}

// What the credentials step shows after a login, by remote API version and
// by what the second server-information reply holds.
TEST_F(ConnectionApiTestSteps, CredentialsResultFollowsTheRemoteVersionAndReply) {
    struct Case {
        const char* name;
        int apiVersion;
        std::string secondReply;
        std::string superuser;
        const char* permissions; // null: no key
    };
    const std::vector<Case> cases = {
        {"version 30: superuser only", 30, ok(R"({"user": {"superuser": true, "permissions": 7}})"), "yes", nullptr},
        {"no user object, version 31: the first reading", 31, ok(R"({"apiVersion": 31})"), "no", "ff"},
        {"second reply refused: no result", 42, kRefused, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedApiServer server({{ok(R"({"apiVersion": )" + std::to_string(c.apiVersion) +
                                     R"(, "user": {"permissions": 255}})")},
                                  {ok(R"({"requestId": 0})")},
                                  {ok("null")},
                                  {ok("null")},
                                  {c.secondReply}});
        const Outcome r = run(server, "alice", "", "");
        const q7::JsonNode& credentials = r.step("credentials");
        EXPECT_TRUE(credentials["sucess"].boolValue());
        EXPECT_EQ(credentials["message"].text(), "Successful login with user: alice");
        if (c.superuser.empty()) {
            EXPECT_TRUE(credentials["result"].isNull());
            continue;
        }
        EXPECT_EQ(credentials["result"]["superuser"].text(), c.superuser);
        const q7::JsonNode* permissions = credentials["result"].find("permissions");
        if (c.permissions) {
            EXPECT_TRUE(permissions && permissions->text() == c.permissions);
        } else {
            EXPECT_EQ(permissions, nullptr);
        }
    }
}

// Failed steps end the run at that step; the later ones stay pending.
TEST_F(ConnectionApiTestSteps, AFailedStepKeepsTheLaterStepsPending) {
    const std::string info = ok(R"({"apiVersion": 15})");
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> script;
        std::string token;
        const char* failedStep;
        std::string message; // empty: any text but "pending"
    };
    const std::vector<Case> cases = {
        {"server information refused", {{kRefused}}, "", "serverInfo", "Could not get server info. Message: No."},
        {"a key of the wrong type", {{ok(R"({"apiVersion": "fifteen"})")}}, "", "serverInfo", ""},
        {"user login refused", {{info}, {kRefused}}, "", "credentials", "No."},
        {"login result refused", {{info}, {ok(R"({"requestId": 1})")}, {kRefused}}, "", "credentials", "No."},
        {"token refused", {{info}, {kRefused}}, "T", "credentials", "Failed No."},
        {"peer gone during the login", {{info}, {""}}, "", "credentials", "Failed to receive response."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedApiServer server(c.script);
        const Outcome r = run(server, "", "", c.token);
        EXPECT_TRUE(r.step("connectivity")["sucess"].boolValue());
        const q7::JsonNode& failed = r.step(c.failedStep);
        EXPECT_FALSE(failed["sucess"].boolValue());
        if (c.message.empty()) {
            EXPECT_NE(failed["message"].text(), "pending");
        } else {
            EXPECT_EQ(failed["message"].text(), c.message);
        }
        if (std::string(c.failedStep) == "serverInfo") {
            EXPECT_EQ(r.step("credentials")["message"].text(), "pending");
        }
        for (const char* step : {"ping", "upload", "download"}) EXPECT_EQ(r.step(step)["message"].text(), "pending");
    }
}

// Without a token or a user name the login is still tried, with empty
// texts, and the remote refusal is the step's message.
TEST_F(ConnectionApiTestSteps, NoCredentialsStillTryTheLogin) {
    ScriptedApiServer server({{ok(R"({"apiVersion": 15})")}, {kRefused}});
    const Outcome r = run(server, "", "", "");
    EXPECT_EQ(r.step("credentials")["message"].text(), "No.");
    r.test->mApi.disconnect();
    server.join();
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find(R"("userName": "")"), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find(R"("password": "")"), std::string::npos) << requests[1];
}

} // namespace
