// Reading, listing, waiting for and steering sending transfers through the
// API, against a real server. The transfers here go to a receive port where
// nothing answers, so they stay unfinished until a test changes them; the
// road to a real receiver is transferroad_test.cpp.

#include "tests/server/methods/transfersupport.h"

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::TempDir;

// Registered at namespace scope, so gtest runs this environment's setup before the first test; the
// pointer is kept only so that the call is made.
const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twtm"));

// Used as a transfer id, and in ListFilters as a destination id, that no test creates; the tests
// expect the server to answer it as not found.
const char kUnknownId[] = "00000000000000000000000000000abc";

// One server for the suite, with one destination of the owner's towards a
// port where nothing listens and a small tree to send.
class TransferMethodsTest : public tw::test::ApiServingSuite {
protected:
    // Both shared members go back to null, so a repeated run of the suite makes SetUp build a new
    // server and tree. The server is released before the tree it sends from, and both before the
    // base class's teardown runs.
    static void TearDownTestSuite() {
        sServer.reset();
        sTree.reset();
        tw::test::ApiServingSuite::TearDownTestSuite();
    }

    void SetUp() override {
        // This comes before the early return so that it applies to every test, not only to the
        // first one, which builds the server.
        TW_REQUIRE_ETC_SANDBOX();
        // SetUp runs before each test, but the server, tree, destination and manifest are made
        // only once. Later tests share them, so transfers left by earlier tests are still on the
        // server and in the owner's lists.
        if (sServer) return;
        sServer = std::make_unique<MethodServer>();
        ASSERT_TRUE(sServer->start());
        sTree = std::make_unique<TempDir>();
        openToAll(sTree->path());
        // The tree has two files, one of 3000 and one of 70000 bytes, with the second in a
        // subdirectory.
        writeTree(sTree->path() / "src", {{"a.bin", 3000}, {"sub/b.bin", 70000}});
        auto owner = sServer->connect(Role::Owner);
        ASSERT_TRUE(owner);
        sDestinationId = createDestination(*owner, "127.0.0.3", freeUdpPort());
        sManifestId = createManifest(*owner, (sTree->path() / "src").string(), "/tmp/twtm-nowhere");
        // Both ids are checked only after both creation calls have been made.
        ASSERT_FALSE(sDestinationId.empty());
        ASSERT_FALSE(sManifestId.empty());
    }

    // A new unfinished transfer of the owner's.
    static std::string newTransfer(ApiClient& owner, const std::string& extra = "") {
        // The extra text goes to createTransferId with the other parameters, for example
        // "priority":40,"priorityLane":"low" in SuspendWaitChangeAndResume.
        return createTransferId(owner, sDestinationId, sManifestId, extra);
    }

    // These members are static inline, so all tests in the suite share them through SetUp.
    static inline std::unique_ptr<MethodServer> sServer;
    static inline std::unique_ptr<TempDir> sTree;
    static inline std::string sDestinationId;
    static inline std::string sManifestId;
};

// Builds the parameter object by joining text, with the id inserted as given. For example,
// withId("x", R"("priority":5)") gives {"transferId":"x","priority":5}, and an empty second
// argument gives {"transferId":"x"}.
std::string withId(const std::string& id, const std::string& more = "") {
    return R"({"transferId":")" + id + "\"" + (more.empty() ? "" : "," + more) + "}";
}

struct MethodCase {
    const char* method;
    // This is either empty or a comma-free fragment that withId places after the transferId
    // member.
    const char* more; // further parameters besides "transferId"
};

// Every method that names a transfer, with parameters that pass the reader.
const std::vector<MethodCase>& transferMethods() {
    // Built once, on the first call, and then shared by each later caller.
    static const std::vector<MethodCase> cases = {
        {"send.getTransfer", ""},
        {"send.waitForTransfer", ""},
        {"send.suspendTransferAsync", ""},
        {"send.resumeTransferAsync", ""},
        {"send.setTransferPriorityAsync", R"("priority":5)"},
        {"send.setTransferSendRateMaxAsync", R"("sendRateMax":800)"},
        {"send.failTransfer", R"("message":"stop")"},
        {"send.deleteTransfer", ""},
    };
    return cases;
}

TEST_F(TransferMethodsTest, GateAndUnknownTransferPerRole) {
    // Each method is tried with each role on a new connection. An unauthenticated caller is
    // stopped before any lookup; every other role reaches the lookup and gets not found for the
    // unknown id.
    for (const MethodCase& c : transferMethods()) {
        for (const Role role : allRoles()) {
            SCOPED_TRACE(std::string(c.method) + " as " + roleName(role));
            auto client = sServer->connect(role);
            ASSERT_TRUE(client);
            const Answer answer = client->call(c.method, withId(kUnknownId, c.more));
            ASSERT_TRUE(answer.received);
            EXPECT_FALSE(answer.success);
            if (role == Role::Unauthenticated)
                EXPECT_EQ(failureOf(answer), std::string("NotAuthenticated: ") + kNotAuthenticated);
            else
                EXPECT_EQ(failureOf(answer), transferNotFound(kUnknownId));
        }
    }
    // The list takes no transfer id, so it is checked on its own: it is refused only for the
    // unauthenticated caller and succeeds for every other role.
    for (const Role role : allRoles()) {
        SCOPED_TRACE(std::string("send.getTransfers as ") + roleName(role));
        auto client = sServer->connect(role);
        ASSERT_TRUE(client);
        const Answer answer = client->call("send.getTransfers");
        if (role == Role::Unauthenticated) {
            EXPECT_EQ(failureOf(answer), std::string("NotAuthenticated: ") + kNotAuthenticated);
        } else {
            EXPECT_TRUE(answer.success) << answer.text;
            EXPECT_EQ(answer.message, "Transfers read.");
        }
    }
}

// The owner, the wrangler and the superuser reach the owner's transfer;
// another user is answered as if it did not exist, and does not see it in
// its list.
TEST_F(TransferMethodsTest, OnlyTheOwnerAndWranglersReachATransfer) {
    auto owner = sServer->connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string id = newTransfer(*owner);
    ASSERT_FALSE(id.empty());

    // Role::Unauthenticated is left out, because the loop checks who reaches the transfer, not the
    // login gate.
    for (const Role role : {Role::Owner, Role::Wrangler, Role::Superuser, Role::Other}) {
        SCOPED_TRACE(roleName(role));
        auto client = sServer->connect(role);
        ASSERT_TRUE(client);
        const bool reaches = role != Role::Other;
        const Answer read = getTransfer(*client, id);
        if (reaches) {
            ASSERT_TRUE(read.success) << read.text;
            EXPECT_EQ(read.message, "Transfer state read.");
            EXPECT_EQ(read.returned()["transferId"].text(), id);
            EXPECT_EQ(read.returned()["owner"].text(), sAccounts.owner.name);
        } else {
            EXPECT_EQ(failureOf(read), transferNotFound(id));
        }
        const Answer list = client->call("send.getTransfers");
        ASSERT_TRUE(list.success) << list.text;
        bool listed = false;
        // The list is scanned by id, because transfers from earlier tests may be in it as well.
        for (const q7::JsonNode* entry : list.returned().elements())
            listed = listed || (*entry)["transferId"].text() == id;
        EXPECT_EQ(listed, reaches) << list.text;

        // A change by a caller who does not reach the transfer is refused
        // the same way; by one who does, accepted.
        const Answer priority = client->call("send.setTransferPriorityAsync", withId(id, R"("priority":7)"));
        if (reaches) {
            EXPECT_TRUE(priority.success) << priority.text;
        } else {
            EXPECT_EQ(failureOf(priority), transferNotFound(id));
        }
        // Every deletion must fail, so that the transfer still exists for the next role. Roles
        // that reach it get a refusal for a queued transfer; the other user gets not found.
        const Answer deleted = client->call("send.deleteTransfer", withId(id));
        EXPECT_FALSE(deleted.success);
        if (!reaches) {
            EXPECT_EQ(failureOf(deleted), transferNotFound(id));
        }
    }
}

// Each malformed request is answered by the reader, before the transfer is
// looked up (the transfer id given is unknown, which would answer
// otherwise), and changes nothing.
TEST_F(TransferMethodsTest, MalformedRequestsAreRefusedByTheReader) {
    auto owner = sServer->connect(Role::Owner);
    ASSERT_TRUE(owner);
    // A real, known id lets some rows pass the id check, so a row that got past the reader could
    // change this transfer; the snapshot below catches that.
    const std::string id = newTransfer(*owner);
    ASSERT_FALSE(id.empty());
    const Answer before = getTransfer(*owner, id);
    ASSERT_TRUE(before.success);

    const std::string missingId =
        "InvalidParameterFormat: Failed to read parameters: Required key not found: transferId";
    const std::string emptyText = "InvalidParameter: Failed to read parameters: String must not be empty.";
    // Each row gives the method, the raw parameter text and the expected "errorType: message".
    struct Row {
        const char* method;
        std::string parameters;
        std::string expected; // errorType: message; a text ending in '*' is a prefix
    };
    // A JSON member with no braces, so rows can add further keys after it.
    const std::string known = R"("transferId":")" + id + "\"";
    const std::vector<Row> rows = {
        {"send.getTransfer", "{}", missingId},
        {"send.getTransfer", R"({"transferId":""})", emptyText},
        {"send.getTransfer", R"({"transferId":5})",
         "InvalidParameterFormat: Failed to read parameters: Failed to parse key: \"transferId\": *"},
        {"send.getTransfer", "{" + known + R"(,"getCompleteFlags":"yes"})",
         "InvalidParameterFormat: Failed to read parameters: Failed to parse key: \"getCompleteFlags\": *"},
        {"send.getTransfers", R"({"destinationId":""})", emptyText},
        {"send.getTransfers", R"({"before":""})", emptyText},
        {"send.getTransfers", R"({"after":""})", emptyText},
        {"send.getTransfers", R"({"limit":"one"})",
         "InvalidParameterFormat: Failed to read parameters: Failed to parse key: \"limit\": *"},
        {"send.waitForTransfer", "{}", missingId},
        {"send.waitForTransfer", R"({"transferId":""})", emptyText},
        {"send.suspendTransferAsync", "{}", missingId},
        {"send.suspendTransferAsync", R"({"transferId":""})", emptyText},
        {"send.resumeTransferAsync", "{}", missingId},
        {"send.resumeTransferAsync", R"({"transferId":""})", emptyText},
        {"send.setTransferPriorityAsync", R"({"priority":3})", missingId},
        {"send.setTransferPriorityAsync", "{" + known + R"(,"priority":3,"priorityLane":""})", emptyText},
        {"send.setTransferPriorityAsync", "{" + known + R"(,"priority":"top"})",
         "InvalidParameterFormat: Failed to read parameters: Failed to parse key: \"priority\": *"},
        {"send.setTransferSendRateMaxAsync", R"({"sendRateMax":100})", missingId},
        // The rate is required: refused before the manager is asked about
        // the (unknown) transfer.
        {"send.setTransferSendRateMaxAsync", withId(kUnknownId),
         "InvalidParameterFormat: Failed to read parameters: Required key not found: sendRateMax"},
        {"send.setTransferSendRateMaxAsync", "{" + known + R"(,"sendRateMax":"fast"})",
         "InvalidParameterFormat: Failed to read parameters: Failed to parse key: \"sendRateMax\": *"},
        {"send.failTransfer", "{}", missingId},
        {"send.failTransfer", R"({"transferId":""})", emptyText},
        {"send.failTransfer", "{" + known + R"(,"message":7})",
         "InvalidParameterFormat: Failed to read parameters: Failed to parse key: \"message\": *"},
        {"send.deleteTransfer", "{}", missingId},
        {"send.deleteTransfer", R"({"transferId":""})", emptyText},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        const Answer answer = owner->call(row.method, row.parameters);
        ASSERT_TRUE(answer.received);
        EXPECT_FALSE(answer.success);
        // A row ending in '*' is checked as a prefix. The '*' is removed, and rfind(prefix, 0) ==
        // 0 holds only when the failure text starts with it, so any parser detail after "Failed to
        // parse key: \"transferId\": " still matches.
        if (row.expected.back() == '*') {
            EXPECT_EQ(failureOf(answer).rfind(row.expected.substr(0, row.expected.size() - 1), 0), 0u)
                << failureOf(answer);
        } else {
            EXPECT_EQ(failureOf(answer), row.expected);
        }
    }
    // Only the fields that the malformed rows could have touched are compared. For sendRateMax,
    // only whether it is null is compared.
    const Answer after = getTransfer(*owner, id);
    ASSERT_TRUE(after.success);
    for (const char* key : {"status", "priorityLane", "errorMessage"})
        EXPECT_EQ(after.returned()[key].text(), before.returned()[key].text()) << key;
    EXPECT_EQ(after.returned()["priority"].uintValue(), before.returned()["priority"].uintValue());
    EXPECT_EQ(after.returned()["sendRateMax"].isNull(), before.returned()["sendRateMax"].isNull());
}

// Suspend, the wait that answers at once for a suspended transfer, the
// changes of priority, lane and rate, resume, and the request results.
TEST_F(TransferMethodsTest, SuspendWaitChangeAndResume) {
    auto owner = sServer->connect(Role::Owner);
    ASSERT_TRUE(owner);
    // The starting values, priority 40 and lane "low", make each partial change below visible.
    const std::string id = newTransfer(*owner, R"("priority":40,"priorityLane":"low")");
    ASSERT_FALSE(id.empty());
    // A fresh transfer counts as processing, which the wait below is expected to see turn false.
    ASSERT_TRUE(getTransfer(*owner, id).returned()["processing"].boolValue());

    const Answer suspend = owner->call("send.suspendTransferAsync", withId(id));
    ASSERT_TRUE(suspend.success) << suspend.text;
    EXPECT_EQ(suspend.message, "Transfer unschedule requested.");
    // The asynchronous call answers only with a request. requestResult fetches that request's
    // outcome, which names the transfer.
    const Answer suspended = requestResult(*owner, suspend);
    ASSERT_TRUE(suspended.success) << suspended.text;
    EXPECT_EQ(suspended.returned()["transferId"].text(), id);
    // The same request id can also be looked up through the generic status method.
    const Answer status =
        owner->call("getRequestStatus", "{\"requestId\":" + std::to_string(suspend.requestId()) + "}");
    EXPECT_TRUE(status.success) << status.text;

    // For a suspended transfer the wait answers at once with "Transfer finished.", even though the
    // transfer did not complete.
    const Answer wait = owner->call("send.waitForTransfer", withId(id));
    ASSERT_TRUE(wait.success) << wait.text;
    EXPECT_EQ(wait.message, "Transfer finished.");
    EXPECT_EQ(statusOf(wait), "suspended");
    EXPECT_FALSE(wait.returned()["processing"].boolValue());

    // Only the lane: the priority stays.
    const Answer lane = owner->call("send.setTransferPriorityAsync", withId(id, R"("priorityLane":"high")"));
    ASSERT_TRUE(lane.success) << lane.text;
    EXPECT_EQ(lane.message, "Transfer priority change requested.");
    EXPECT_TRUE(requestResult(*owner, lane).success);
    Answer read = getTransfer(*owner, id);
    EXPECT_EQ(read.returned()["priorityLane"].text(), "high") << read.text;
    EXPECT_EQ(read.returned()["priority"].uintValue(), 40u) << read.text;
    // Only the priority: the lane stays.
    const Answer priority = owner->call("send.setTransferPriorityAsync", withId(id, R"("priority":9)"));
    ASSERT_TRUE(priority.success) << priority.text;
    EXPECT_TRUE(requestResult(*owner, priority).success);
    read = getTransfer(*owner, id);
    EXPECT_EQ(read.returned()["priorityLane"].text(), "high") << read.text;
    EXPECT_EQ(read.returned()["priority"].uintValue(), 9u) << read.text;

    const Answer rate = owner->call("send.setTransferSendRateMaxAsync", withId(id, R"("sendRateMax":800)"));
    ASSERT_TRUE(rate.success) << rate.text;
    EXPECT_EQ(rate.message, "Transfer max send rate change requested.");
    const Answer rateResult = requestResult(*owner, rate);
    ASSERT_TRUE(rateResult.success) << rateResult.text;
    // Both the request result and a later read report the new rate as 800.
    EXPECT_DOUBLE_EQ(rateResult.returned()["sendRateMax"].doubleValue(), 800.0) << rateResult.text;
    read = getTransfer(*owner, id);
    EXPECT_DOUBLE_EQ(read.returned()["sendRateMax"].doubleValue(), 800.0) << read.text;

    const Answer resume = owner->call("send.resumeTransferAsync", withId(id));
    ASSERT_TRUE(resume.success) << resume.text;
    EXPECT_EQ(resume.message, "Transfer resume requested.");
    const Answer resumed = requestResult(*owner, resume);
    ASSERT_TRUE(resumed.success) << resumed.text;
    EXPECT_EQ(resumed.returned()["transferId"].text(), id);
    // Resuming is asynchronous, so the read is repeated until processing is true again, instead of
    // being checked once.
    read = pollCall(*owner, "send.getTransfer", withId(id),
                    [](const Answer& a) { return a.success && a.returned()["processing"].boolValue(); });
    EXPECT_TRUE(read.returned()["processing"].boolValue()) << read.text;
    EXPECT_NE(statusOf(read), "suspended");
}

// A transfer still queued cannot be deleted; once failed (or suspended) it
// can, and is then gone. Failing answers before the sender acts.
TEST_F(TransferMethodsTest, FailThenDeleteAndDeleteAfterSuspend) {
    auto owner = sServer->connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string failed = newTransfer(*owner);
    const std::string suspended = newTransfer(*owner);
    ASSERT_FALSE(failed.empty());
    ASSERT_FALSE(suspended.empty());

    // A queued transfer cannot be deleted, and it is still readable after the refusal.
    const Answer refused = owner->call("send.deleteTransfer", withId(failed));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, "Transfer still in use.") << refused.text;
    EXPECT_TRUE(getTransfer(*owner, failed).success);

    const Answer fail = owner->call("send.failTransfer", withId(failed, R"("message":"stopped by the test")"));
    ASSERT_TRUE(fail.success) << fail.text;
    EXPECT_EQ(fail.message, "Requested that the transfer fail.");
    // The fail call returns either no value or a null one.
    EXPECT_FALSE(fail.hasReturn() && !fail.returned().isNull()) << fail.text;
    // The call is accepted before the sender acts on it, so the test waits for the "error" status.
    // The error message keeps the text given to the call.
    const Answer errored = awaitStatus(*owner, failed, "error");
    ASSERT_EQ(statusOf(errored), "error") << errored.text;
    EXPECT_FALSE(errored.returned()["processing"].boolValue());
    EXPECT_NE(errored.returned()["errorMessage"].text().find("stopped by the test"), std::string::npos)
        << errored.text;
    // A finished transfer ends a wait at once.
    const Answer wait = owner->call("send.waitForTransfer", withId(failed));
    ASSERT_TRUE(wait.success) << wait.text;
    EXPECT_EQ(statusOf(wait), "error");

    // Saved by now (each change queues the save of transfers); the
    // deletion's save removes the file.
    const boost::filesystem::path saved = sServer->stateDir() / "transfers" / (failed + ".json");
    // Saves are queued, so the file's appearance and later its removal are polled with eventually,
    // not checked once.
    EXPECT_TRUE(eventually([&] { return boost::filesystem::exists(saved); }));
    const Answer deleted = owner->call("send.deleteTransfer", withId(failed));
    ASSERT_TRUE(deleted.success) << deleted.text;
    EXPECT_EQ(deleted.message, "Transfer deleted.");
    EXPECT_TRUE(eventually([&] { return !boost::filesystem::exists(saved); }));
    EXPECT_EQ(failureOf(getTransfer(*owner, failed)), transferNotFound(failed));
    // A second deletion finds nothing, and it is answered the same way as an unknown id.
    EXPECT_EQ(failureOf(owner->call("send.deleteTransfer", withId(failed))), transferNotFound(failed));

    const Answer suspend = owner->call("send.suspendTransferAsync", withId(suspended));
    ASSERT_TRUE(suspend.success) << suspend.text;
    // The suspension's result is fetched before the deletion, so the deletion finds the transfer
    // already suspended.
    ASSERT_TRUE(requestResult(*owner, suspend).success);
    const Answer deletedSuspended = owner->call("send.deleteTransfer", withId(suspended));
    ASSERT_TRUE(deletedSuspended.success) << deletedSuspended.text;
    EXPECT_EQ(failureOf(getTransfer(*owner, suspended)), transferNotFound(suspended));
}

// The list's filter: a destination, a limit, and ids strictly between
// "after" and "before".
TEST_F(TransferMethodsTest, ListFilters) {
    auto owner = sServer->connect(Role::Owner);
    ASSERT_TRUE(owner);
    // A second destination, also pointing at a port where nothing answers, gives a transfer that a
    // destination filter must leave out.
    const std::string otherDestination = createDestination(*owner, "127.0.0.3", freeUdpPort());
    ASSERT_FALSE(otherDestination.empty());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(newTransfer(*owner));
    const std::string elsewhere = createTransferId(*owner, otherDestination, sManifestId);
    ASSERT_FALSE(elsewhere.empty());
    // The ids are sorted as strings, because the before and after filters are checked against that
    // order.
    std::sort(ids.begin(), ids.end());

    auto listed = [&owner](const std::string& parameters) {
        const Answer answer = owner->call("send.getTransfers", parameters);
        EXPECT_TRUE(answer.success) << answer.text;
        std::vector<std::string> out;
        if (answer.success)
            for (const q7::JsonNode* entry : answer.returned().elements()) out.push_back((*entry)["transferId"].text());
        return out;
    };
    EXPECT_EQ(listed(R"({"destinationId":")" + otherDestination + "\"}"), std::vector<std::string>{elsewhere});
    const std::vector<std::string> ofFirst = listed(R"({"destinationId":")" + sDestinationId + "\"}");
    EXPECT_EQ(std::count(ofFirst.begin(), ofFirst.end(), elsewhere), 0);
    for (const std::string& id : ids) EXPECT_EQ(std::count(ofFirst.begin(), ofFirst.end(), id), 1) << id;

    // Transfers from earlier tests are also listed, so the test checks only that the one answer
    // sorts below ids[2], not which transfer it is.
    const std::vector<std::string> one = listed(R"({"limit":1,"before":")" + ids[2] + "\"}");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_LT(one[0], ids[2]);
    // Both bounds are exclusive. Getting exactly ids[1] holds only if none of the owner's other
    // transfers, including elsewhere, has an id that sorts between ids[0] and ids[2].
    const std::vector<std::string> between =
        listed(R"({"after":")" + ids[0] + R"(","before":")" + ids[2] + "\"}");
    EXPECT_EQ(between, std::vector<std::string>{ids[1]});
    // A destination the caller does not reach is refused, not listed empty.
    const Answer unknown = owner->call("send.getTransfers", R"({"destinationId":")" + std::string(kUnknownId) + "\"}");
    EXPECT_EQ(failureOf(unknown), "DestinationNotFound: Could not access destination '" + std::string(kUnknownId) +
                                      "': Destination not found.");
}

// A wait on an unfinished transfer keeps the client alive with heartbeats
// and ends with "suspended" once another client suspends the transfer; a
// client that goes away while waiting leaves the server and the transfer
// as they were.
TEST_F(TransferMethodsTest, WaitEndsWhenSuspendedAndSurvivesAClientLeaving) {
    auto owner = sServer->connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string id = newTransfer(*owner);
    ASSERT_FALSE(id.empty());

    // The wait uses its own connection, because it holds that connection until it ends; the
    // suspend has to come over another one.
    auto waiter = sServer->connect(Role::Owner);
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(waiter->send(tw::test::requestText("send.waitForTransfer", withId(id))));
    std::atomic<int> heartbeats{0};
    std::atomic<bool> done{false};
    Answer waited;
    // receive blocks until the final answer and counts the heartbeats that come before it. done
    // lets the main thread see whether the wait ended early.
    std::thread reader([&] {
        waited = waiter->receive(&heartbeats);
        done = true;
    });
    // Suspend only once the wait has been seen polling (a heartbeat has
    // come), so that it is the poll that notices the change.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (heartbeats == 0 && !done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the wait had already ended, the suspend below would not be the thing that ended it.
    EXPECT_FALSE(done.load()) << waited.text;
    // The reader thread is joined only after this call, so its answer comes from the wait noticing
    // the suspension.
    const Answer suspend = owner->call("send.suspendTransferAsync", withId(id));
    ASSERT_TRUE(suspend.success) << suspend.text;
    reader.join();
    ASSERT_TRUE(waited.success) << waited.text;
    EXPECT_EQ(waited.message, "Transfer finished.");
    EXPECT_EQ(statusOf(waited), "suspended");
    EXPECT_GE(heartbeats, 1);

    // Waiting again after resume, then leaving.
    const Answer resume = owner->call("send.resumeTransferAsync", withId(id));
    ASSERT_TRUE(resume.success) << resume.text;
    ASSERT_TRUE(requestResult(*owner, resume).success);
    {
        auto leaver = sServer->connect(Role::Owner);
        ASSERT_TRUE(leaver);
        ASSERT_TRUE(leaver->send(tw::test::requestText("send.waitForTransfer", withId(id))));
        // The pause gives the server time to take up the wait before the client closes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        leaver->close();
    }
    const Answer still = getTransfer(*owner, id);
    ASSERT_TRUE(still.success) << still.text;
    // The transfer is still processing, so a client that leaves while waiting does not suspend or
    // fail it.
    EXPECT_TRUE(still.returned()["processing"].boolValue()) << still.text;
    // A new connection still works, which shows the server kept serving after the client left.
    auto fresh = sServer->connect(Role::Owner);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(getTransfer(*fresh, id).success);
}

} // namespace
