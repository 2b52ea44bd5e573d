// API connections as clients meet them over loopback: the connection
// record's worker and its end, the permission gate for every method and
// for users of chosen masks, asynchronous requests with their ids, status,
// results, pruning and the wait for a result, the WebSocket origin check
// and the "on." triggers.
#include "server/api/apimanager.h"

#include "arch/Alarm.h"
#include "server/runtime/triggermanager.h"
#include "server/users/user.h"
#include "tests/server/api/apiconnsupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <set>

namespace {

using kz::APIManager;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::ConnTestManager;
using tw::test::ManagerServer;

const char kPlainPassword[] = "conn-Plain-pw1";
const char kSuperPassword[] = "conn-Super-pw2";

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::plainAndSuperUserEnvironment("twconnplain", kPlainPassword, "twconnsuper", kSuperPassword));

class APIConnectionsTest : public tw::test::ApiServingSuite {};

const std::string kNotAuthed = "You have not authenticated yet.";
const std::string kNotSuper = "You must have super user permission to use this method.";
const std::string kNotEnough = "You don't have enough permission to use this method.";
const std::string kNoRequest = "No request with specified ID. The ID has expired, or has never been issued.";

std::string idParam(uint64_t id) { return "{\"requestId\":" + std::to_string(id) + "}"; }

// Every method of the table as a client that is not logged in, a plain PAM
// user and a superuser finds the gate. The superuser calls only the methods
// whose answer cannot change the server (those not built yet and this
// group's own), so the table stays safe as more methods are built.
TEST_F(APIConnectionsTest, EveryMethodMeetsTheGateByWhoCalls) {
    TW_REQUIRE_ETC_SANDBOX();
    ConnTestManager manager;
    ManagerServer server(manager);
    ApiClient nobody, plain, super;
    ASSERT_TRUE(nobody.connect(server.address()));
    ASSERT_TRUE(plain.connect(server.address()));
    ASSERT_TRUE(super.connect(server.address()));
    ASSERT_TRUE(plain.login("twconnplain", kPlainPassword).success);
    ASSERT_TRUE(super.login("twconnsuper", kSuperPassword).success);
    const Answer raised = super.call("superuser");
    ASSERT_TRUE(raised.success) << raised.text;

    const std::vector<std::string> notBuilt = APIManager::notImplementedMethodNames();
    const std::set<std::string> safeForSuperuser = {"getRequestStatus", "getRequestResult", "superuser", "wrangler"};
    for (const APIManager::MethodEntry& entry : APIManager::methodTable()) {
        const std::string name = entry.name;
        // A login attempt would log the caller out; it has its own tests.
        if (name == "authAsync") continue;
        SCOPED_TRACE(name);
        const bool open = entry.access == APIManager::MethodAccess::Open;
        const bool superOnly = entry.access == APIManager::MethodAccess::Mask &&
                               (entry.permissions & APIManager::kSuperUserOnly) != 0;

        const Answer anonymous = nobody.call(name);
        ASSERT_TRUE(anonymous.received);
        if (open) {
            EXPECT_FALSE(tw::test::isGateRefusal(anonymous)) << anonymous.text;
        } else {
            EXPECT_EQ(anonymous.errorType, "NotAuthenticated");
            EXPECT_EQ(anonymous.message, kNotAuthed);
        }

        const Answer user = plain.call(name);
        ASSERT_TRUE(user.received);
        if (superOnly) {
            EXPECT_EQ(user.errorType, "InsufficientPermissions");
            EXPECT_EQ(user.message, kNotSuper);
        } else {
            EXPECT_FALSE(tw::test::isGateRefusal(user)) << user.text;
        }

        if (std::find(notBuilt.begin(), notBuilt.end(), name) != notBuilt.end() || safeForSuperuser.count(name)) {
            const Answer superuser = super.call(name);
            ASSERT_TRUE(superuser.received);
            EXPECT_FALSE(tw::test::isGateRefusal(superuser)) << superuser.text;
        }
    }
    // The role switches as the plain user and the superuser see them.
    for (const char* role : {"superuser", "wrangler"}) {
        SCOPED_TRACE(role);
        const Answer denied = plain.call(role);
        EXPECT_EQ(denied.errorType, "InsufficientPermissions");
        EXPECT_EQ(denied.message, std::string(role) == "superuser" ? "Superuser privileges denied."
                                                                  : "Wranger privileges denied.");
        const Answer granted = super.call(role);
        EXPECT_TRUE(granted.success);
        EXPECT_EQ(granted.message, "");
        EXPECT_FALSE(granted.hasReturn());
    }
}

// In-process users of chosen masks: every bit of the mask is needed, and
// the superuser text is given only when bit 63 is asked for.
TEST_F(APIConnectionsTest, UsersOfChosenMasksPassOnlyWithEveryBit) {
    ConnTestManager manager;
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));
    const std::vector<std::string> notBuilt = APIManager::notImplementedMethodNames();
    struct Case {
        uint64_t mask;
        const char* method;  // one the table gates with a plain mask
        std::string refusal; // empty: passes
    };
    const std::vector<Case> cases = {
        {0x2, "lsAsync", ""},                  // needs 0x2
        {0x2, "mkdirAsync", kNotEnough},       // needs 0x1
        {0x2, "getWranglers", kNotSuper},      // superuser only
        {0x3, "mkdirAsync", ""},
        {0x3, "rmAsync", kNotEnough},          // needs 0x10
        {0x100000000, "updateSyncFolder", ""}, // a bit above 32
        {0xffffffff, "updateSyncFolder", kNotEnough},
        {0, "send.updateObjectUserData", ""},  // by object kind: not refused up front
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.mask));
        ASSERT_TRUE(client.call("test.setUser", "{\"mask\":" + std::to_string(c.mask) + "}").success);
        const bool built = std::find(notBuilt.begin(), notBuilt.end(), c.method) == notBuilt.end();
        if (c.refusal.empty() && built) continue;
        const Answer answer = client.call(c.method);
        if (c.refusal.empty()) {
            EXPECT_FALSE(tw::test::isGateRefusal(answer)) << answer.text;
        } else {
            EXPECT_EQ(answer.message, c.refusal);
            EXPECT_EQ(answer.errorType, "InsufficientPermissions");
        }
    }
}

// The role switches for in-process users: a token user never becomes a
// superuser; bit 60 lets a user become a wrangler, and asking again keeps it.
TEST_F(APIConnectionsTest, RoleSwitchesFollowTheUsersBits) {
    ConnTestManager manager;
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));
    const std::string eligible = std::to_string(kz::User::PermWranglerEligible | 0x2);
    ASSERT_TRUE(client.call("test.setUser", "{\"mask\":" + eligible + "}").success);
    const Answer superuser = client.call("superuser");
    EXPECT_EQ(superuser.errorType, "InsufficientPermissions");
    EXPECT_EQ(superuser.message, "Superuser privileges denied.");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Answer wrangler = client.call("wrangler");
        EXPECT_TRUE(wrangler.success) << wrangler.text;
        const Answer who = client.call("test.connection");
        EXPECT_EQ(who.returned()["permissions"].uintValue(), kz::User::PermWrangler | kz::User::PermWranglerEligible | 0x2);
    }
    ASSERT_TRUE(client.call("test.setUser", R"({"mask":2})").success);
    const Answer denied = client.call("wrangler");
    EXPECT_EQ(denied.errorType, "InsufficientPermissions");
    EXPECT_EQ(denied.message, "Wranger privileges denied.");
}

// The gate's debug line names the user and both masks, and is written only
// for a connection that has a user.
TEST_F(APIConnectionsTest, TheGateDebugLineOnlyWithAUser) {
    APIManager manager(APIManager::EncryptionAvailable, 1);
    auto user = kz::User::createAsUserWithToken(kz::processUserName(), kz::processUserId(),
                                                kz::SharedTokenSessionId("T", "S"), {}, 0x2);
    ASSERT_TRUE(user->auth(""));
    for (const bool withUser : {false, true}) {
        SCOPED_TRACE(withUser);
        tw::test::DebugCapture capture(0xffffffff);
        APIManager::ConnectionData data;
        if (withUser) data.user = user;
        APIManager::InputParams in;
        in.connectionData = &data;
        APIManager::OutputParams out;
        EXPECT_FALSE(manager.checkAuthed(in, out, 0x1));
        const std::string line = "APIManager::checkAuthed start -- UserName :- [" + kz::processUserName() +
                                 "], userId :- [" + std::to_string(kz::processUserId()) +
                                 "] userPermission :- [2 ] requiredPermission :- [1 ]";
        EXPECT_EQ(tw::test::countContaining(capture, "APIManager::checkAuthed start"), withUser ? 1u : 0u);
        if (withUser) {
            EXPECT_EQ(tw::test::countContaining(capture, line), 1u);
        }
    }
}

// Ids count from 0 on each connection and mean nothing on another; status
// and result report the request's own outcome.
TEST_F(APIConnectionsTest, RequestIdsArePerConnection) {
    ConnTestManager manager;
    ManagerServer server(manager);
    ApiClient first, second;
    ASSERT_TRUE(first.connect(server.address()));
    ASSERT_TRUE(second.connect(server.address()));

    for (uint64_t expected = 0; expected < 3; ++expected) {
        const Answer queued = first.call("test.queue", expected == 1 ? R"({"fail":true})" : "{}");
        ASSERT_TRUE(queued.success) << queued.text;
        EXPECT_EQ(queued.requestId(), expected);
        EXPECT_EQ(queued.message, "Test requested.");
    }
    const Answer other = second.call("test.queue", R"({"wait":true})");
    EXPECT_EQ(other.requestId(), 0u);

    // Results: done, the work's own failure, done.
    const Answer result0 = first.call("getRequestResult", idParam(0));
    EXPECT_TRUE(result0.success) << result0.text;
    EXPECT_EQ(result0.returned()["text"].text(), "done");
    const Answer result1 = first.call("getRequestResult", idParam(1));
    EXPECT_FALSE(result1.success);
    EXPECT_EQ(result1.message, "test work failed");
    EXPECT_EQ(result1.errorType, "FileSystemError");

    // Without "requestId" the status of id 0 is asked for.
    const Answer status = first.call("getRequestStatus");
    ASSERT_TRUE(status.success) << status.text;
    EXPECT_EQ(status.returned()["status"].text(), "complete");
    EXPECT_FALSE(status.returned()["processing"].boolValue());
    const Answer failedStatus = first.call("getRequestStatus", idParam(1));
    EXPECT_EQ(failedStatus.returned()["status"].text(), "error");
    EXPECT_EQ(failedStatus.returned()["errorMessage"].text(), "test work failed");

    // The first connection's id 2 is not the second's.
    for (const char* method : {"getRequestStatus", "getRequestResult"}) {
        SCOPED_TRACE(method);
        const Answer missing = second.call(method, idParam(2));
        EXPECT_FALSE(missing.success);
        EXPECT_EQ(missing.errorType, "RequestNotFound");
        EXPECT_EQ(missing.message, kNoRequest);
    }
}

// A client that sends anything while it waits for a result is gone as far
// as the wait is concerned; the work itself goes on.
TEST_F(APIConnectionsTest, AClientByteDuringTheWaitEndsItButNotTheWork) {
    ConnTestManager manager;
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));
    const Answer queued = client.call("test.queue", R"({"block":true})");
    ASSERT_TRUE(queued.success);
    ASSERT_TRUE(tw::test::waitFor([&] { return manager.started.load() == 1; }));

    const Answer pending = client.call("getRequestStatus", idParam(queued.requestId()));
    EXPECT_EQ(pending.returned()["status"].text(), "pending");
    EXPECT_TRUE(pending.returned()["processing"].boolValue());

    ASSERT_TRUE(client.send(tw::test::requestText("getRequestResult", idParam(queued.requestId()))));
    // The first heartbeat shows the wait is on; then a byte of the next
    // request arrives while the server still waits.
    int heartbeats = 0;
    std::string heartbeat;
    ASSERT_EQ(client.socket().recv(&heartbeat, nullptr), kz::APISocket::Ok);
    EXPECT_EQ(heartbeat, kz::tidewheel::kHeartbeatMessage);
    ASSERT_TRUE(client.send(tw::test::requestText("getRequestStatus", idParam(queued.requestId()))));
    const Answer gone = client.receive(&heartbeats);
    EXPECT_FALSE(gone.success);
    EXPECT_EQ(gone.errorType, "APIConnectionUnavailable");
    EXPECT_EQ(gone.message, "API connection unavailable.");
    // The request that came in is served next, and the work is still there.
    const Answer still = client.receive();
    EXPECT_EQ(still.returned()["status"].text(), "pending");

    manager.release();
    const Answer done = client.call("getRequestResult", idParam(queued.requestId()));
    EXPECT_TRUE(done.success) << done.text;
}

// Finished requests go 30 s after completion or after the last look at
// them, whichever is later; pending ones stay. Time is the registry's fake.
TEST_F(APIConnectionsTest, FinishedRequestsArePrunedThirtySecondsAfterTheLastLook) {
    tw::test::FakeClock clock(kz::Clock::real().nowUs());
    ConnTestManager manager;
    manager.setRequestClock(&clock);
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));

    const uint64_t fetched = client.call("test.queue", R"({"wait":true})").requestId();
    const uint64_t neverFetched = client.call("test.queue", R"({"wait":true})").requestId();
    const uint64_t pending = client.call("test.queue", R"({"block":true})").requestId();
    ASSERT_EQ(pending, 2u);
    // Until the worker takes it, the blocked request is not yet pending.
    ASSERT_TRUE(tw::test::waitFor([&] { return manager.started.load() == 3; }));

    clock.advanceUs(25'000'000);
    ASSERT_TRUE(client.call("getRequestResult", idParam(fetched)).success);
    clock.advanceUs(15'000'000);  // 40 s after completion, 15 s after the fetch
    ASSERT_TRUE(client.call("test.prune").success);
    EXPECT_EQ(client.call("getRequestStatus", idParam(neverFetched)).errorType, "RequestNotFound");
    clock.advanceUs(14'000'000);  // 29 s after the fetch
    ASSERT_TRUE(client.call("test.prune").success);
    EXPECT_TRUE(client.call("getRequestStatus", idParam(fetched)).success);
    clock.advanceUs(31'000'000);  // 31 s after that look
    ASSERT_TRUE(client.call("test.prune").success);
    EXPECT_EQ(client.call("getRequestStatus", idParam(fetched)).errorType, "RequestNotFound");
    const Answer stillPending = client.call("getRequestStatus", idParam(pending));
    EXPECT_EQ(stillPending.returned()["status"].text(), "pending");
    manager.release();
}

// A connection brings its own "API requests" thread and takes it along;
// work still running when the client goes sees the cancellation flag
// before the thread is joined, and nothing queued behind it starts after
// it: neither work the worker took with it in one batch nor work queued
// later. Each is run to its end or dropped, never started for a client
// that has gone.
TEST_F(APIConnectionsTest, TheRecordsWorkerEndsWithTheConnection) {
    const int before = tw::test::threadsNamed("API requests");
    ConnTestManager manager;
    ManagerServer server(manager);
    {
        ApiClient client;
        ASSERT_TRUE(client.connect(server.address()));
        ASSERT_TRUE(client.call("test.connection").success);
        // A new thread names itself, so the name may come a moment later.
        EXPECT_TRUE(tw::test::waitFor([&] { return tw::test::threadsNamed("API requests") == before + 1; }));
        ASSERT_TRUE(client.call("test.queue", R"({"block":true})").success);
        ASSERT_TRUE(tw::test::waitFor([&] { return manager.started.load() == 1; }));
        // Both queued while the worker is held: it takes them together once
        // released, so the second waits in the worker's hands.
        ASSERT_TRUE(client.call("test.queue", R"({"watchTerminate":true})").success);
        ASSERT_TRUE(client.call("test.queue", "{}").success);
        manager.release();
        ASSERT_TRUE(tw::test::waitFor([&] { return manager.started.load() == 2; }));
        // Queued behind the running work.
        ASSERT_TRUE(client.call("test.queue", "{}").success);
        client.close();
    }
    EXPECT_TRUE(tw::test::waitFor([&] { return tw::test::threadsNamed("API requests") == before; }, 15000));
    EXPECT_TRUE(manager.sawTerminate.load());
    EXPECT_EQ(manager.started.load(), 2);
    EXPECT_EQ(manager.finished.load(), 2);
}

// A connection counts until its record, with the work its worker runs, is
// gone: the end of the connection threads is the end of their work too.
TEST_F(APIConnectionsTest, TheWaitForConnectionsCoversTheirWorkers) {
    ConnTestManager manager;
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));
    ASSERT_TRUE(client.call("test.queue", R"({"block":true})").success);
    ASSERT_TRUE(tw::test::waitFor([&] { return manager.started.load() == 1; }));
    client.close();
    std::thread releaser([&] {
        kz::Clock::real().sleepMs(500);
        manager.release();
    });
    EXPECT_TRUE(server.stop());
    EXPECT_EQ(manager.finished.load(), 1);
    releaser.join();
}

// Work that the connection's worker no longer takes is refused, and a
// login refused that way leaves nothing pending.
TEST_F(APIConnectionsTest, WorkTheWorkerCannotTakeIsRefused) {
    ConnTestManager manager;
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));
    ASSERT_TRUE(client.call("test.stopWorker").success);
    for (const char* method : {"test.queue", "authAsync"}) {
        SCOPED_TRACE(method);
        const Answer refused = client.call(method, R"({"userName":"nobody","password":"x"})");
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.errorType, "ResourceUnavailable");
        EXPECT_EQ(refused.message, "Request cannot be processed: resource error.");
    }
    // No login stays in progress, and no id was used up.
    EXPECT_EQ(client.call("authAsync", R"({"userName":"nobody","password":"x"})").errorType, "ResourceUnavailable");
    EXPECT_EQ(client.call("getRequestStatus").errorType, "RequestNotFound");
}

// A client that closes its socket while it waits for a result ends the
// wait, and with it the connection, whose record then cancels the work.
TEST_F(APIConnectionsTest, AClientThatLeavesDuringTheWaitEndsIt) {
    ConnTestManager manager;
    ManagerServer server(manager);
    ApiClient client;
    ASSERT_TRUE(client.connect(server.address()));
    const Answer queued = client.call("test.queue", R"({"watchTerminate":true})");
    ASSERT_TRUE(queued.success);
    ASSERT_TRUE(client.send(tw::test::requestText("getRequestResult", idParam(queued.requestId()))));
    ASSERT_TRUE(tw::test::waitFor([&] { return manager.started.load() == 1; }));
    client.close();
    EXPECT_TRUE(tw::test::waitFor([&] { return manager.sawTerminate.load(); }, 15000));
    EXPECT_TRUE(tw::test::waitFor([&] { return manager.connectionCount() == 0; }, 15000));
}

// The origin's host must be the keyword or end in "." and the keyword; a
// text that is no origin is refused unless the keyword is empty.
TEST_F(APIConnectionsTest, WebsocketOriginsByHost) {
    struct Case {
        const char* keyword;
        const char* origin;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"example.com", "https://example.com", true},
        {"example.com", "http://example.com:8080", true},
        {"example.com", "https://app.example.com", true},
        {"example.com", "https://EXAMPLE.com", true},
        {"Example.COM", "https://example.com", true},
        {"example.com", "https://example.com.evil.net", false},
        {"example.com", "https://evilexample.com", false},
        {"example.com", "https://example.com@evil.net", false},
        {"example.com", "https://evil.net/example.com", false},
        {"example.com", "https://evil.net?example.com", false},
        {"example.com", "https://example.com:", false},
        {"example.com", "https://example.com:80x", false},
        {"example.com", "example.com", false},
        {"example.com", "null", false},
        {"example.com", "", false},
        {"example.com", "https://", false},
        {"localhost", "http://localhost:3000", true},
        {"localhost", "file://", false},
        {"::1", "http://[::1]:8080", false},
        {"[::1]", "http://[::1]:8080", true},
        {"", "null", true},
        {"", "", true},
        {"", "https://anything.net", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " / " + c.origin);
        EXPECT_EQ(APIManager::websocketOriginAllowed(c.origin, c.keyword), c.allowed);
    }
}

// Over the wire: a refused origin is told with close 1008 "origin not
// allowed" after the upgrade, then the connection ends; an accepted one is
// served.
TEST_F(APIConnectionsTest, ARefusedWebsocketOriginIsToldAndEndsTheConnection) {
    struct Case {
        const char* keyword;
        const char* origin;
        bool served;
    };
    for (const Case& c : {Case{"example.com", "https://example.com.evil.net", false},
                          Case{"example.com", "https://www.example.com", true},
                          Case{"localhost", "null", false}, Case{"", "null", true}}) {
        SCOPED_TRACE(std::string(c.keyword) + " / " + c.origin);
        ConnTestManager manager;
        manager.setOriginKeyword(c.keyword);
        ManagerServer server(manager);
        kz::TCPSocket socket = tw::test::rawClient(server.address());
        ASSERT_TRUE(tw::test::upgradeToWebsocket(socket, c.origin));
        if (!c.served) {
            tw::test::ServerMessage close;
            ASSERT_TRUE(tw::test::readServerMessage(socket, &close));
            ASSERT_EQ(close.frames.size(), 1u);
            EXPECT_EQ(close.frames[0].first, 0x88);
            EXPECT_EQ(close.payload, std::string("\x03\xf0" "origin not allowed", 20));
            EXPECT_TRUE(tw::test::peerClosed(socket));
            continue;
        }
        ASSERT_TRUE(tw::test::sendClientFrame(socket, 1, tw::test::requestText("getRequestStatus")));
        uint8_t opcode = 0;
        std::string payload;
        ASSERT_TRUE(tw::test::readServerFrame(socket, &opcode, &payload));
        EXPECT_EQ(tw::test::parseAnswer(payload).errorType, "RequestNotFound") << payload;
    }
}

// A browser's library sees why: the close code and reason of the refusal
// instead of an abnormal close without one.
TEST_F(APIConnectionsTest, ABrowserWithARefusedOriginGetsTheCloseCodeAndReason) {
    ConnTestManager manager;
    manager.setOriginKeyword("example.com");
    ManagerServer server(manager);
    tw::test::TempDir dir;
    const auto script = dir.write("refused.py", R"PY(
import asyncio
import sys

import websockets


async def main():
    uri = "ws://127.0.0.1:%s/" % sys.argv[1]
    async with websockets.connect(uri, origin="https://example.com.evil.net", ping_interval=None,
                                  open_timeout=10, close_timeout=10) as ws:
        print("opened")
        try:
            await asyncio.wait_for(ws.recv(), 10)
        except websockets.exceptions.ConnectionClosed as closed:
            print("closed", closed.rcvd.code if closed.rcvd else None, closed.rcvd.reason if closed.rcvd else None)


asyncio.run(main())
)PY");
    std::string output;
    const int code = tw::test::runShell(std::string(tw::test::systemPython()) + " " + script.string() + " " +
                                            std::to_string(server.address().port()),
                                        &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "opened\nclosed 1008 origin not allowed\n");
}

// Secrets are blanked at any depth, other values kept.
TEST_F(APIConnectionsTest, TriggerTextsBlankSecretsAtAnyDepth) {
    q7::JsonReader reader(false);
    ASSERT_TRUE(reader.loadString(
        R"({"request":"x","parameters":{"password":"p1","token":"tok","list":[{"secretKey":"s","n":1},)"
        R"("keep"],"deep":{"sessionToken":{"a":1},"proxyPassword":7,"localAuthKey":"k","user":"u"}}})",
        q7::JsonReader::Report));
    q7::json::Writer writer;
    APIManager::writeRedacted(writer, reader.document());
    q7::JsonReader back(false);
    ASSERT_TRUE(back.loadString(writer.string(), q7::JsonReader::Report));
    const q7::JsonNode& p = back.document()["parameters"];
    EXPECT_EQ(p["password"].text(), "");
    EXPECT_EQ(p["token"].text(), "tok");
    EXPECT_EQ(p["list"][0ul]["secretKey"].text(), "");
    EXPECT_EQ(p["list"][0ul]["n"].uintValue(), 1u);
    EXPECT_EQ(p["list"][1ul].text(), "keep");
    EXPECT_EQ(p["deep"]["sessionToken"].text(), "");
    EXPECT_EQ(p["deep"]["proxyPassword"].text(), "");
    EXPECT_EQ(p["deep"]["localAuthKey"].text(), "");
    EXPECT_EQ(p["deep"]["user"].text(), "u");
    for (const char* secret : {"p1", "\"s\"", "\"k\"", "7"})
        EXPECT_EQ(std::string(writer.string()).find(secret), std::string::npos) << secret;
}

// With API triggers allowed, every command raises "on." + its name with
// the request, the outcome, the message and the result, secrets blanked and
// each text on one line; without them nothing is raised.
TEST_F(APIConnectionsTest, CommandsRaiseOnTriggersOnlyWhenAllowed) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::TempDir temp;
    const boost::filesystem::path triggers = temp.path() / "triggers";
    const boost::filesystem::path out = temp.path() / "out";
    boost::filesystem::create_directories(triggers);
    boost::filesystem::create_directories(out);
    for (const char* name : {"on.authAsync", "on.getRequestResult"}) {
        const std::string script = "#!/bin/sh\n"
                                   "d='" + out.string() + "'/$(basename \"$0\")\n"
                                   "mkdir \"$d.tmp\"\n"
                                   "echo $# > \"$d.tmp/argc\"\n"
                                   "i=1\n"
                                   "for a in \"$@\"; do printf '%s' \"$a\" > \"$d.tmp/arg$i\"; i=$((i+1)); done\n"
                                   "mv \"$d.tmp\" \"$d\"\n";
        temp.write(std::string("triggers/") + name, script, 0755);
    }

    // Not allowed: a collecting service sees nothing of the API.
    kz::TriggerManager::init();
    ASSERT_TRUE(kz::TriggerManager::get()->startCollecting());
    {
        ConnTestManager manager;
        ManagerServer server(manager);
        ApiClient client;
        ASSERT_TRUE(client.connect(server.address()));
        EXPECT_TRUE(client.call("getRequestStatus").received);
        // Only the run's own "launch" may be there.
        for (const auto& trigger : kz::TriggerManager::get()->takeQueuedTriggers())
            EXPECT_EQ(trigger->name(), "launch");
    }
    kz::TriggerManager::term();

    kz::TriggerManager::init();
    ASSERT_TRUE(kz::TriggerManager::get()->start(triggers, true, false));
    {
        ConnTestManager manager;
        ManagerServer server(manager);
        ApiClient client;
        ASSERT_TRUE(client.connect(server.address()));
        const Answer queued = client.call(
            "authAsync", std::string(R"({"userName":"twconnplain","password":")") + kPlainPassword +
                             R"(","extra":{"list":[{"secretKey":"hidden-key"}]}})");
        ASSERT_TRUE(queued.success) << queued.text;
        const Answer failed = client.call("getRequestResult", idParam(7));
        EXPECT_EQ(failed.errorType, "RequestNotFound");
    }
    auto arg = [&](const char* trigger, int index) {
        return tw::test::readFile(out / trigger / ("arg" + std::to_string(index)));
    };
    ASSERT_TRUE(tw::test::waitFor([&] { return boost::filesystem::exists(out / "on.authAsync"); }, 30000));
    ASSERT_TRUE(tw::test::waitFor([&] { return boost::filesystem::exists(out / "on.getRequestResult"); }, 30000));
    kz::TriggerManager::get()->stop();
    kz::TriggerManager::term();

    EXPECT_EQ(tw::test::readFile(out / "on.authAsync" / "argc"), "4\n");
    const std::string request = arg("on.authAsync", 1);
    EXPECT_EQ(request.find('\n'), std::string::npos);
    EXPECT_EQ(request.find(kPlainPassword), std::string::npos);
    EXPECT_EQ(request.find("hidden-key"), std::string::npos);
    EXPECT_NE(request.find(R"("password": "")"), std::string::npos) << request;
    EXPECT_NE(request.find(R"("secretKey": "")"), std::string::npos) << request;
    EXPECT_NE(request.find(R"("userName": "twconnplain")"), std::string::npos) << request;
    EXPECT_NE(request.find(R"("request": "authAsync")"), std::string::npos) << request;
    EXPECT_EQ(arg("on.authAsync", 2), "success");
    EXPECT_EQ(arg("on.authAsync", 3), "Auth requested.");
    EXPECT_EQ(arg("on.authAsync", 4).find('\n'), std::string::npos);
    EXPECT_NE(arg("on.authAsync", 4).find(R"("requestId": 0)"), std::string::npos) << arg("on.authAsync", 4);

    EXPECT_EQ(arg("on.getRequestResult", 2), "error");
    EXPECT_EQ(arg("on.getRequestResult", 3), kNoRequest);
    // An empty result is an empty argument, which the shell drops.
    EXPECT_EQ(tw::test::readFile(out / "on.getRequestResult" / "argc"), "3\n");
}

} // namespace
