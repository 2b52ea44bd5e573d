// Logging in over the API: PAM users in a private /etc, the connection
// handed over at start-up, the server's local key from the local host, and
// what a login in progress or a failed one leaves behind.
#include "server/api/apimanager.h"

#include "arch/Alarm.h"
#include "arch/Debug.h"
#include "arch/Environment.h"
#include "server/runtime/audit.h"
#include "server/runtime/auditlog.h"
#include "server/runtime/id.h"
#include "server/runtime/logoutput.h"
#include "server/users/user.h"
#include "tests/server/api/apiconnsupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace {

using kz::APIManager;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::ConnTestManager;
using tw::test::ManagerServer;

const char kPlainPassword[] = "auth-Plain-pw1";
const char kSuperPassword[] = "auth-Super-pw2";
// 24 lower-case hex digits, as the server makes it.
const char kLocalKey[] = "0123456789abcdef01234567";

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::plainAndSuperUserEnvironment("twauthplain", kPlainPassword, "twauthsuper", kSuperPassword));

class APIAuthTest : public tw::test::ApiServingSuite {};

std::string authParams(const std::string& name, const std::string& password) {
    return R"({"userName":")" + name + R"(","password":")" + password + "\"}";
}
std::string idParam(uint64_t id) { return "{\"requestId\":" + std::to_string(id) + "}"; }

// Who the connection is, as the record says.
struct Who {
    std::string user;  // empty: none
    bool authed = false;
    bool localAuth = false;
};
Who who(ApiClient& client) {
    const Answer answer = client.call("test.connection");
    Who result;
    if (!answer.success) return result;
    const q7::JsonNode& r = answer.returned();
    result.user = r["user"].isNull() ? "" : r["user"].text();
    result.authed = r["authed"].boolValue();
    result.localAuth = r["localAuth"].boolValue();
    return result;
}

TEST_F(APIAuthTest, PamUsersLogInAndWrongPasswordsDoNot) {
    TW_REQUIRE_ETC_SANDBOX();
    ConnTestManager manager;
    ManagerServer server(manager);
    struct Case {
        const char* name;
        const char* password;
        bool loggedIn;
        bool superuser;
    };
    for (const Case& c : {Case{"twauthplain", kPlainPassword, true, false},
                          Case{"twauthsuper", kSuperPassword, true, true},
                          Case{"twauthplain", kSuperPassword, false, false},
                          Case{"twauthplain", "", false, false},
                          Case{"twnosuchuser", "x", false, false}}) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.password);
        ApiClient client;
        ASSERT_TRUE(client.connect(server.address()));
        const Answer queued = client.call("authAsync", authParams(c.name, c.password));
        ASSERT_TRUE(queued.success) << queued.text;
        EXPECT_EQ(queued.message, "Auth requested.");
        EXPECT_EQ(queued.requestId(), 0u);
        const Answer result = client.call("getRequestResult", idParam(0));
        if (c.loggedIn) {
            EXPECT_TRUE(result.success) << result.text;
            EXPECT_EQ(result.returned().type(), q7::JsonNode::ScalarValue);
            EXPECT_TRUE(result.returned().isNull());
        } else {
            EXPECT_FALSE(result.success);
            EXPECT_EQ(result.errorType, "InvalidCredentials");
            EXPECT_EQ(result.message, "User name and/or password invalid.");
        }
        // From the next command on the connection is the user.
        const Who now = who(client);
        EXPECT_EQ(now.authed, c.loggedIn);
        EXPECT_EQ(now.user, c.loggedIn ? c.name : "");
        EXPECT_FALSE(now.localAuth);
        const Answer raised = client.call("superuser");
        if (!c.loggedIn) {
            EXPECT_EQ(raised.errorType, "NotAuthenticated");
        } else if (c.superuser) {
            EXPECT_TRUE(raised.success) << raised.text;
        } else {
            EXPECT_EQ(raised.message, "Superuser privileges denied.");
        }
    }
}

// A login waits on the connection's worker; while it is queued a second one
// is refused, and after it finished the next command clears the way.
TEST_F(APIAuthTest, ASecondLoginWhileOneIsPendingIsRefused) {
    TW_REQUIRE_ETC_SANDBOX();
    ConnTestManager manager;
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));
    // Holds the worker, so the login stays queued for as long as needed.
    ASSERT_TRUE(client.call("test.queue", R"({"block":true})").success);
    const Answer first = client.call("authAsync", authParams("twauthplain", kPlainPassword));
    ASSERT_TRUE(first.success);
    EXPECT_EQ(first.requestId(), 1u);
    const Answer second = client.call("authAsync", authParams("twauthsuper", kSuperPassword));
    EXPECT_FALSE(second.success);
    EXPECT_EQ(second.errorType, "OperationFailed");
    EXPECT_EQ(second.message, "Auth already in progress.");
    // Not logged in while the login waits.
    EXPECT_EQ(client.call("wrangler").errorType, "NotAuthenticated");
    const Answer status = client.call("getRequestStatus", idParam(1));
    EXPECT_EQ(status.returned()["status"].text(), "init");

    manager.release();
    EXPECT_TRUE(client.call("getRequestResult", idParam(1)).success);
    EXPECT_EQ(who(client).user, "twauthplain");
    const Answer again = client.call("authAsync", authParams("twauthsuper", kSuperPassword));
    EXPECT_TRUE(again.success) << again.text;
    EXPECT_TRUE(client.call("getRequestResult", idParam(again.requestId())).success);
    EXPECT_EQ(who(client).user, "twauthsuper");
}

// "authAsync" logs the connection out at once, whatever comes of it; bad
// parameters too leave it logged out.
TEST_F(APIAuthTest, ANewLoginLogsOutFirst) {
    TW_REQUIRE_ETC_SANDBOX();
    ConnTestManager manager;
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));
    ASSERT_TRUE(client.login("twauthplain", kPlainPassword).success);
    ASSERT_TRUE(who(client).authed);

    ASSERT_TRUE(client.call("test.queue", R"({"block":true})").success);
    const Answer queued = client.call("authAsync", authParams("twauthplain", "wrong"));
    ASSERT_TRUE(queued.success);
    EXPECT_FALSE(who(client).authed);
    EXPECT_EQ(client.call("wrangler").message, "You have not authenticated yet.");
    manager.release();
    EXPECT_EQ(client.call("getRequestResult", idParam(queued.requestId())).errorType, "InvalidCredentials");
    EXPECT_FALSE(who(client).authed);

    struct Case {
        const char* parameters;
        const char* message;
    };
    for (const Case& c : {Case{R"({"password":"x"})", "Required key not found: userName"},
                          Case{R"({"userName":"twauthplain"})", "Required key not found: password"},
                          Case{"", "Required key not found: userName"}}) {
        SCOPED_TRACE(c.parameters);
        ASSERT_TRUE(client.login("twauthplain", kPlainPassword).success);
        const Answer bad = client.call("authAsync", c.parameters);
        EXPECT_FALSE(bad.success);
        EXPECT_EQ(bad.errorType, "InvalidParameterFormat");
        EXPECT_NE(bad.message.find(c.message), std::string::npos) << bad.message;
        EXPECT_FALSE(who(client).authed);
    }
}

// A login by token: the token's checks answer at once, the session is made
// or checked, and the logged-in user is the token's owner with the token's
// mask. A refused login leaves the connection logged out.
TEST_F(APIAuthTest, TokenLoginsCheckTokenPasswordAndSession) {
    TW_REQUIRE_ETC_SANDBOX();
    ConnTestManager manager;
    ManagerServer server(manager);
    kz::SharedTokenManager& tokens = manager.sharedTokenManager();
    uint32_t ownerId = 0;
    ASSERT_TRUE(q7::getUserIdFromName("twauthplain", &ownerId));
    auto add = [&](kz::SharedTokenManager::TokenType type, const std::string& password,
                   const kz::SharedTokenSessionId& ownerSession = {}) {
        kz::SharedTokenManager::TokenInfo info;
        info.type = type;
        info.token = type == kz::SharedTokenManager::Download ? kz::newSharedDownloadToken() : kz::newSharedAPIToken();
        info.owner = "twauthplain";
        info.ownerUserId = ownerId;
        info.ownerTokenSessionId = ownerSession;
        info.permissions = type == kz::SharedTokenManager::Download ? kz::SharedTokenManager::kDownloadTokenPermissions
                                                                     : 2;
        info.manifestId = type == kz::SharedTokenManager::Download ? "m" : "";
        EXPECT_TRUE(tokens.addToken(info, password).success());
        return info.token;
    };
    const std::string download = add(kz::SharedTokenManager::Download, "");
    const std::string protectedDownload = add(kz::SharedTokenManager::Download, "tok-pw");
    const std::string api = add(kz::SharedTokenManager::API, "");
    const std::string apiMadeByTokenUser = add(kz::SharedTokenManager::API, "", {api, "0123456789"});
    const std::string orphan = add(kz::SharedTokenManager::API, "", {kz::newSharedAPIToken(), "0123456789"});
    const std::string& apiSession = kz::SharedTokenManager::APITokenSession();

    auto tokenParams = [](const std::string& token, const std::string& more = "") {
        return "{\"token\":\"" + token + "\"" + more + "}";
    };
    // Logs in and reports what the connection became.
    auto login = [&](const std::string& parameters, Answer& status) {
        auto client = std::make_unique<ApiClient>();
        EXPECT_TRUE(client->connect(server.address()));
        const Answer queued = client->call("authAsync", parameters);
        status = queued;
        if (!queued.success) return client;
        status = client->call("getRequestResult", idParam(queued.returned()["requestId"].uintValue()));
        return client;
    };

    // Accepted logins; the session is new for a download token without one.
    std::string downloadSession;
    {
        Answer status;
        auto client = login(tokenParams(download), status);
        ASSERT_TRUE(status.success) << status.text;
        const Answer connection = client->call("test.connection");
        const q7::JsonNode& r = connection.returned();
        EXPECT_EQ(r["user"].text(), "twauthplain");
        EXPECT_TRUE(r["authed"].boolValue());
        EXPECT_EQ(r["permissions"].uintValue(), kz::SharedTokenManager::kDownloadTokenPermissions);
        downloadSession = r["tokenSession"].text();
        EXPECT_TRUE(tokens.validateSession(download, downloadSession));
    }
    struct Good {
        std::string parameters;
        std::string session; // empty: a new one, other than downloadSession
    };
    for (const Good& c : {Good{tokenParams(download), ""},
                          Good{tokenParams(download, ",\"tokenSession\":\"" + downloadSession + "\""), downloadSession},
                          Good{tokenParams(protectedDownload, R"(,"password":"tok-pw")"), ""},
                          Good{tokenParams(api), apiSession},
                          Good{tokenParams(api, ",\"tokenSession\":\"" + apiSession + "\""), apiSession},
                          Good{tokenParams(apiMadeByTokenUser), apiSession}}) {
        SCOPED_TRACE(c.parameters);
        Answer status;
        auto client = login(c.parameters, status);
        ASSERT_TRUE(status.success) << status.text;
        const Answer connection = client->call("test.connection");
        const std::string session = connection.returned()["tokenSession"].text();
        if (c.session.empty()) {
            EXPECT_NE(session, downloadSession);
            EXPECT_FALSE(session.empty());
        } else {
            EXPECT_EQ(session, c.session);
        }
    }

    // Refused logins, answered by "authAsync" itself.
    struct Bad {
        std::string parameters;
        const char* message;
        const char* errorType;
    };
    const std::vector<Bad> bad = {
        {tokenParams(""), "String must not be empty.", "InvalidParameter"},
        {tokenParams(download, R"(,"userName":"twauthplain","password":"x")"),
         "Cannot auth with both a user name and shared token.", "InvalidParameter"},
        {tokenParams(download, R"(,"password":"tok-pw")"), "Incorrect token password.", "InvalidCredentials"},
        {tokenParams(protectedDownload), "Incorrect token password.", "InvalidCredentials"},
        {tokenParams(protectedDownload, R"(,"password":"wrong")"), "Incorrect token password.", "InvalidCredentials"},
        {tokenParams(kz::newSharedDownloadToken()), "Token not found.", nullptr},
        {tokenParams(download, R"(,"tokenSession":"not-a-session")"),
         "Failed to auth using token: invalid token session provided.", "OperationFailed"},
        {tokenParams(api, R"(,"tokenSession":"1234567890x")"),
         "Failed to auth using token: invalid token session provided.", "OperationFailed"},
        {tokenParams(api, ",\"tokenSession\":\"" + downloadSession + "\""),
         "Failed to auth using token: invalid token session provided.", "OperationFailed"},
        {tokenParams(orphan), "Invalid owner token: ", nullptr},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.parameters);
        ApiClient client;
        ASSERT_TRUE(client.connect(server.address()));
        ASSERT_TRUE(client.login("twauthplain", kPlainPassword).success);
        const Answer answer = client.call("authAsync", c.parameters);
        EXPECT_FALSE(answer.success);
        EXPECT_NE(answer.message.find(c.message), std::string::npos) << answer.message;
        if (c.errorType) {
            EXPECT_EQ(answer.errorType, c.errorType);
        }
        // The earlier login is gone whatever the outcome.
        EXPECT_FALSE(who(client).authed);
        EXPECT_EQ(who(client).user, "");
    }
}

// A token kind switched off is refused before anything else is looked at,
// even a user name beside the token.
TEST_F(APIAuthTest, SwitchedOffTokenKindsAreRefusedFirst) {
    TW_REQUIRE_ETC_SANDBOX();
    struct Case {
        bool noShared, noApi;
        std::string token;
        const char* message; // null: the kind is accepted (token unknown)
    };
    const std::vector<Case> cases = {
        {true, false, kz::newSharedDownloadToken(), "Server does not support shared tokens."},
        {false, true, kz::newSharedAPIToken(), "Server does not support API tokens."},
        {true, false, kz::newSharedAPIToken(), nullptr},
        {false, true, kz::newSharedDownloadToken(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        ConnTestManager manager;
        manager.disableTokens(c.noShared, c.noApi);
        ManagerServer server(manager);
        ApiClient client;
        ASSERT_TRUE(client.connect(server.address()));
        const Answer withName = client.call(
            "authAsync", "{\"token\":\"" + c.token + R"(","userName":"twauthplain","password":"x"})");
        const Answer alone = client.call("authAsync", "{\"token\":\"" + c.token + "\"}");
        if (c.message) {
            for (const Answer* answer : {&withName, &alone}) {
                EXPECT_EQ(answer->message, c.message);
                EXPECT_EQ(answer->errorType, "OperationFailed");
            }
        } else {
            EXPECT_EQ(withName.message, "Cannot auth with both a user name and shared token.");
            EXPECT_NE(alone.message.find("Token not found."), std::string::npos) << alone.message;
        }
    }
}

// The connection handed over at start-up is the server's own account from
// its first command; an accepted connection from the same host is not.
TEST_F(APIAuthTest, OnlyThePreEstablishedConnectionStartsLoggedIn) {
    TW_REQUIRE_ETC_SANDBOX();
    ConnTestManager manager;
    tw::test::TcpPair pair = tw::test::tcpPair();
    ManagerServer server(manager, std::move(pair.accepted));
    ApiClient handed;
    ASSERT_TRUE(handed.adopt(std::move(pair.connected), false));
    const Who self = who(handed);
    EXPECT_TRUE(self.authed);
    EXPECT_TRUE(self.localAuth);
    EXPECT_EQ(self.user, kz::processUserName());
    const Answer raised = handed.call("superuser");
    EXPECT_TRUE(raised.success) << raised.text;

    ApiClient local;
    ASSERT_TRUE(local.connect(server.address()));
    EXPECT_FALSE(who(local).authed);
    const Answer refused = local.call("superuser");
    EXPECT_EQ(refused.errorType, "NotAuthenticated");
    EXPECT_EQ(refused.message, "You have not authenticated yet.");
}

// The local key logs in as the server's account only from 127.0.0.1 and
// only whole; anything else is an ordinary password for PAM.
TEST_F(APIAuthTest, TheLocalKeyWorksOnlyFromTheLocalHost) {
    TW_REQUIRE_ETC_SANDBOX();
    const std::string self = kz::processUserName();
    std::string wrongLastByte = kLocalKey;
    wrongLastByte.back() = '8';
    struct Case {
        const char* source;  // null: 127.0.0.1, plain
        std::string name;
        std::string key;
        bool loggedIn;
    };
    const std::vector<Case> cases = {
        {nullptr, self, kLocalKey, true},
        {"127.0.0.2", self, kLocalKey, false},
        {nullptr, self, wrongLastByte, false},
        {nullptr, self, std::string(kLocalKey) + "0", false},
        {nullptr, self, std::string(kLocalKey).substr(0, 23), false},
        {nullptr, self, "", false},
        {nullptr, "twauthplain", kLocalKey, false},
    };
    ConnTestManager manager;
    manager.setLocalKey(self, kLocalKey);
    ManagerServer server(manager, kz::TCPSocket(), "127.0.0.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source ? c.source : "127.0.0.1") + " " + c.name + " " + c.key);
        ApiClient client;
        ASSERT_TRUE(client.connect(server.address(), c.source));
        const Answer result = client.login(c.name, c.key);
        EXPECT_EQ(result.success, c.loggedIn) << result.text;
        if (!c.loggedIn) {
            EXPECT_EQ(result.message, "User name and/or password invalid.");
        }
        const Who now = who(client);
        EXPECT_EQ(now.authed, c.loggedIn);
        EXPECT_EQ(now.localAuth, c.loggedIn);
        if (c.loggedIn) {
            EXPECT_EQ(now.user, self);
            EXPECT_TRUE(client.call("superuser").success);
            // Logging in again as someone else drops the local flag.
            ASSERT_TRUE(client.login("twauthplain", kPlainPassword).success);
            EXPECT_FALSE(who(client).localAuth);
        }
    }
}

// Without a local key nothing logs in without a password.
TEST_F(APIAuthTest, AnEmptyLocalKeyIsNoKey) {
    TW_REQUIRE_ETC_SANDBOX();
    ConnTestManager manager;
    manager.setLocalKey(kz::processUserName(), "");
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));
    EXPECT_EQ(client.login(kz::processUserName(), "").message, "User name and/or password invalid.");
    EXPECT_FALSE(who(client).authed);
}

// A login lifts the connection out of the count of connections that have
// not logged in (which bounds them, and gives each a time to log in) as soon
// as it succeeded, before the client's next request.
TEST_F(APIAuthTest, ALoginLeavesTheUnauthenticatedCount) {
    TW_REQUIRE_ETC_SANDBOX();
    ConnTestManager manager;
    manager.setMaxUnauthenticatedConnections(1);
    ManagerServer server(manager);
    ApiClient first;
    ASSERT_TRUE(first.connect(server.address()));
    ASSERT_TRUE(first.call("test.connection").success);
    EXPECT_EQ(manager.unauthenticatedCount(), 1u);

    // At the bound, a new connection takes the place of the one that has
    // not logged in.
    kz::TCPSocket pushing = tw::test::rawClient(server.address());
    EXPECT_FALSE(first.receive().received);  // the close, nothing sent
    pushing.close();
    ASSERT_TRUE(tw::test::waitFor([&] { return manager.unauthenticatedCount() == 0u; }));

    ApiClient loggedIn;
    ASSERT_TRUE(loggedIn.connect(server.address()));
    ASSERT_TRUE(loggedIn.login("twauthplain", kPlainPassword).success);
    EXPECT_EQ(manager.unauthenticatedCount(), 0u);
    // Adopted before the next command.
    ASSERT_TRUE(who(loggedIn).authed);
    ApiClient second;
    ASSERT_TRUE(second.connect(server.address()));
    EXPECT_TRUE(second.call("test.connection").success);
    EXPECT_EQ(manager.unauthenticatedCount(), 1u);
    // A failed login leaves the count alone.
    EXPECT_FALSE(second.login("twauthplain", "wrong").success);
    EXPECT_FALSE(who(second).authed);
    EXPECT_EQ(manager.unauthenticatedCount(), 1u);
    // The logged-in connection is never the one that makes room.
    kz::TCPSocket another = tw::test::rawClient(server.address());
    EXPECT_FALSE(second.receive().received);
    EXPECT_TRUE(loggedIn.call("test.connection").success);
}

// The audit log of one session: the connection's start and end, the
// gate's refusals, a failed login (recorded by the login itself and by the
// request), a granted and a refused role.
TEST_F(APIAuthTest, ASessionLeavesItsAuditLines) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir dir;
    q7::Debug::Settings saved;
    q7::Debug::getConfiguration(&saved);
    kz::logSetChannels(4);
    FILE* stream = std::fopen((dir / "audit").c_str(), "a");
    ASSERT_NE(stream, nullptr);
    kz::audit::init(stream);
    {
        ConnTestManager manager;
        ManagerServer server(manager);
        ApiClient client;
        ASSERT_TRUE(client.connect(server.address()));
        EXPECT_EQ(client.call("wrangler").errorType, "NotAuthenticated");
        EXPECT_FALSE(client.login("twauthplain", "wrong").success);
        ASSERT_TRUE(client.login("twauthplain", kPlainPassword).success);
        EXPECT_EQ(client.call("getWranglers").errorType, "InsufficientPermissions");
        EXPECT_EQ(client.call("superuser").errorType, "InsufficientPermissions");
        ApiClient super;
        ASSERT_TRUE(super.connect(server.address()));
        ASSERT_TRUE(super.login("twauthsuper", kSuperPassword).success);
        EXPECT_TRUE(super.call("superuser").success);
        EXPECT_TRUE(super.call("wrangler").success);
        client.close();
        super.close();
        ASSERT_TRUE(server.stop());
    }
    kz::audit::term();
    q7::Debug::configure(saved);

    std::vector<std::string> lines;
    std::istringstream text(tw::test::readFile(dir / "audit"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    auto count = [&](const std::string& ending) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
        });
    };
    EXPECT_EQ(count("] connecting"), 2);
    EXPECT_EQ(count("] disconnecting"), 2);
    EXPECT_EQ(count("Not authenticated fail"), 1);
    EXPECT_EQ(count("API access with insufficient permission fail"), 1);
    // One from the login itself, one from the request that asked for it.
    EXPECT_EQ(count("] auth fail"), 2);
    EXPECT_EQ(count("] superuser fail"), 1);
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    EXPECT_EQ(all.find("wrong"), std::string::npos);
    EXPECT_EQ(all.find(kPlainPassword), std::string::npos);
    EXPECT_NE(all.find("twauthplain"), std::string::npos) << all;
    EXPECT_NE(all.find("twauthsuper"), std::string::npos) << all;
}

} // namespace
