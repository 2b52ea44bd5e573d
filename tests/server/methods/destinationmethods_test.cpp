// Destination and connection methods against real servers: who may call
// them, what a malformed request answers (and that it changes nothing), the
// trigger and save of a created destination, and the results of the
// asynchronous changes.

#include "tests/server/methods/methodserver.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/Time.h"

#include <boost/filesystem.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;

// Registering the environment in a static initializer makes gtest set it up before the first test
// and tear it down after the last. The pointer is held only so that the call runs at load time;
// what "twds" selects is up to accountsEnvironment.
const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twds"));

// A missing file reads as an empty string, so the waits below can poll for a save before the
// server has written the file at all. A present but empty file gives the same result, and callers
// treat both as "not there yet".
std::string fileText(const fs::path& path) { return fs::exists(path) ? tw::test::readFile(path) : std::string(); }

// Splits on newlines with getline. A last line without a newline is still returned, and a trailing
// newline adds no empty entry, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> fileLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(fileText(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Parameters of a destination on 127.0.0.1, where nothing answers; the port
// tells destinations of one test apart.
std::string destinationAt(uint16_t port, const std::string& more = "") {
    std::string text = R"({"destinationAddress":"127.0.0.1","destinationPort":)" + std::to_string(port);
    if (!more.empty()) text += "," + more;
    return text + "}";
}

// The id is pasted in without escaping. For example, idParams("destinationId", "ab",
// "\"pingCount\":0") gives {"destinationId":"ab","pingCount":0}.
std::string idParams(const std::string& key, const std::string& id, const std::string& more = "") {
    std::string text = "{\"" + key + "\":\"" + id + "\"";
    if (!more.empty()) text += "," + more;
    return text + "}";
}

// Tests compare whole messages against this with EXPECT_EQ, so the text must match the server's
// answer character for character.
std::string notFound(const std::string& id) {
    return "Could not access destination '" + id + "': Destination not found.";
}

// The result of an asynchronous request of this connection.
Answer resultOf(ApiClient& client, const Answer& queued) {
    // The request id goes in as a JSON number. The client must be the same connection that queued
    // the request, which is why callers pass the owner or the superuser to match.
    return client.call("getRequestResult", "{\"requestId\":" + std::to_string(queued.requestId()) + "}");
}

// A server whose "send.destinationCreated" trigger appends "argc:args" to
// a file.
class TriggeredServer {
public:
    bool start() {
        const fs::path triggers = mServer.dir() / "triggers";
        fs::create_directories(triggers);
        const fs::path program = triggers / "send.destinationCreated";
        // The std::ofstream is a temporary, so it is flushed and closed at the end of this
        // statement, before the permissions are set. The log path is single-quoted inside the
        // script.
        std::ofstream(program.string()) << "#!/bin/sh\necho \"$#:$*\" >> '" << createdLog().string() << "'\n";
        // Mode 0755 sets the execute bits. Without them the server could not run the file as a
        // program.
        fs::permissions(program, fs::perms(0755));
        MethodServer::Options options;
        options.extra = {"--trigger-dir", triggers.string()};
        return mServer.start(options);
    }
    MethodServer& server() { return mServer; }
    fs::path createdLog() const { return mServer.dir() / "created.txt"; }
    std::vector<std::string> created() const { return fileLines(createdLog()); }
    // Polls for up to 30000 ms until the log has at least count lines. Extra lines do not fail the
    // wait, so callers that need an exact number check created().size() afterwards.
    bool waitCreated(size_t count) const {
        return tw::test::waitFor([&] { return created().size() >= count; }, 30000);
    }
    // The saved destinations live under the state directory, not under the server directory that
    // holds the trigger log.
    fs::path destinationsFile() const { return mServer.stateDir() / "destinations" / "destinations.json"; }

private:
    MethodServer mServer;
};

class DestinationMethodsTest : public tw::test::ApiServingSuite {};

// The same request twice by the same user: one destination, announced and
// answered the same way both times, and saved.
TEST_F(DestinationMethodsTest, CreatingTwiceGivesOneDestinationAndTwoTriggers) {
    TW_REQUIRE_ETC_SANDBOX();
    TriggeredServer triggered;
    ASSERT_TRUE(triggered.start());
    MethodServer& server = triggered.server();
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(owner);
    // Nothing listens on this port. Passing the same port twice makes the second request identical
    // to the first.
    const uint16_t port = freeUdpPort();

    // permanent:false is used in both calls so that the two requests match exactly.
    const Answer first = owner->call("send.createDestination", destinationAt(port, R"("permanent":false)"));
    ASSERT_TRUE(first.success) << first.text;
    const std::string id = first.returned()["destinationId"].text();
    // Every destination id the tests meet is checked or assumed to be 32 characters long.
    ASSERT_EQ(id.size(), 32u) << first.text;
    EXPECT_EQ(first.message, "Destination " + id + " registered.");
    EXPECT_EQ(first.returned()["destinationAddress"].text(), "127.0.0.1");
    EXPECT_EQ(first.returned()["destinationPort"].uintValue(), port);
    EXPECT_FALSE(first.returned()["permanent"].boolValue());
    // No relay given and none configured: direct.
    EXPECT_TRUE(first.returned()["relayIP"].isNull()) << first.text;

    // Identical parameters from the same user give back the first destination's id and the same
    // "registered" message, not a second destination.
    const Answer second = owner->call("send.createDestination", destinationAt(port, R"("permanent":false)"));
    ASSERT_TRUE(second.success) << second.text;
    EXPECT_EQ(second.returned()["destinationId"].text(), id);
    EXPECT_EQ(second.message, first.message);

    // Two lines are expected: the trigger runs for the repeated request as well, even though no
    // new destination is made.
    ASSERT_TRUE(triggered.waitCreated(2)) << server.log();
    const std::string senderAddress = first.returned()["senderIP"].text() + ":" +
                                      std::to_string(first.returned()["senderPort"].uintValue());
    const std::string expected = "3:" + id + " 127.0.0.1:" + std::to_string(port) + " " + senderAddress;
    // Both lines are the same text, so the order of the two trigger runs does not matter to this
    // check.
    EXPECT_EQ(triggered.created(), std::vector<std::string>({expected, expected}));

    const Answer read = owner->call("send.getDestination", idParams("destinationId", id));
    ASSERT_TRUE(read.success) << read.text;
    EXPECT_EQ(read.message, "Destination state read.");
    EXPECT_EQ(read.returned()["destinationId"].text(), id);
    // The read reports the same connection that the creation answered, which ties the destination
    // to that connection.
    EXPECT_EQ(read.returned()["connectionId"].text(), first.returned()["connectionId"].text());

    const Answer list = owner->call("send.getDestinations");
    ASSERT_TRUE(list.success) << list.text;
    EXPECT_EQ(list.message, "Destinations enumerated.");
    // Each test starts its own server, so a count of one shows that the repeated request added
    // nothing.
    ASSERT_EQ(list.returned().size(), 1u) << list.text;
    EXPECT_EQ(list.returned()[0ul]["destinationId"].text(), id);

    // The save queued by the creation.
    EXPECT_TRUE(tw::test::waitFor(
        [&] { return fileText(triggered.destinationsFile()).find(id) != std::string::npos; }, 30000));
    // stop() returns the server's exit status, and 0 is a clean shutdown.
    EXPECT_EQ(server.stop(), 0);
}

// Without "senderPort" a client older than version 16 asks for the
// automatic port (-1), a newer one for any free port (0); the request's
// choice is what the saved destination keeps.
TEST_F(DestinationMethodsTest, TheDefaultSenderPortFollowsTheRequestVersion) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(owner);

    struct Case {
        const char* apiVersion; // null: the key is left out
        const char* senderPort; // null: the key is left out
        int expected;
    };
    // Reading each case as version / port → saved value: none/none → -1 (no version counts as
    // older than 16), 15/none → -1, 16/none → 0, 42/none → 0. An explicit port wins over the
    // version: 15/"0" → 0 and 16/"-1" → -1.
    const std::vector<Case> cases = {
        {nullptr, nullptr, -1}, {"15", nullptr, -1}, {"16", nullptr, 0},
        {"42", nullptr, 0},     {"15", "0", 0},      {"16", "-1", -1},
    };
    std::vector<std::pair<std::string, int>> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.apiVersion ? c.apiVersion : "none") + " / " +
                     (c.senderPort ? c.senderPort : "none"));
        // When the port is left out, this string is empty and destinationAt adds no comma, so the
        // parameters stay valid JSON.
        const std::string port = c.senderPort ? std::string("\"senderPort\":") + c.senderPort : std::string();
        const std::string parameters = destinationAt(freeUdpPort(), port);
        // The request envelope is built by hand, not through call(), so that apiVersion can be set
        // or left out. For version 16 with no port it reads
        // {"request":"send.createDestination","apiVersion":16,"parameters":{...}}.
        std::string request = R"({"request":"send.createDestination",)";
        if (c.apiVersion) request += std::string("\"apiVersion\":") + c.apiVersion + ",";
        request += "\"parameters\":" + parameters + "}";
        ASSERT_TRUE(owner->send(request));
        const Answer answer = owner->receive();
        ASSERT_TRUE(answer.success) << answer.text;
        // Each created id is paired with the sender port that the saved file must show for it.
        made.emplace_back(answer.returned()["destinationId"].text(), c.expected);
    }

    const fs::path file = server.stateDir() / "destinations" / "destinations.json";
    // Saves happen after the answers, so the test waits until every created id appears in the file
    // text before parsing it.
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            const std::string text = fileText(file);
            for (const auto& entry : made)
                if (text.find(entry.first) == std::string::npos) return false;
            return true;
        },
        30000));
    q7::JsonReader reader(false);
    ASSERT_TRUE(reader.loadString(fileText(file), q7::JsonReader::Silent)) << fileText(file);
    std::map<std::string, int> saved;
    // Walks the whole document and records every mapping that has both destinationId and
    // senderPort, so the check does not depend on how deep the entries sit. If one id appears
    // twice, the later mapping wins.
    std::function<void(const q7::JsonNode&)> walk = [&](const q7::JsonNode& node) {
        if (node.type() == q7::JsonNode::Mapping) {
            const q7::JsonNode* id = node.find("destinationId");
            const q7::JsonNode* port = node.find("senderPort");
            if (id && port) saved[id->text()] = static_cast<int>(port->intValue());
            for (const auto& member : node.members()) walk(*member.second);
        } else if (node.type() == q7::JsonNode::Sequence) {
            for (const q7::JsonNode* element : node.elements()) walk(*element);
        }
    };
    walk(reader.document());
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        // A count of one shows the destination was saved together with a senderPort, and the next
        // line compares that value.
        ASSERT_EQ(saved.count(made[i].first), 1u) << fileText(file);
        EXPECT_EQ(saved[made[i].first], made[i].second);
    }
    EXPECT_EQ(server.stop(), 0);
}

// Each method × each role; then, for one owner's destination, which callers
// reach it: the owner and the wrangler do, anyone else hears "not found".
TEST_F(DestinationMethodsTest, PermissionsAndWhoReachesADestination) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const Answer created = owner->call("send.createDestination", destinationAt(freeUdpPort()));
    ASSERT_TRUE(created.success) << created.text;
    const std::string id = created.returned()["destinationId"].text();
    const std::string connectionId = created.returned()["connectionId"].text();

    // Each gate vector holds one expected outcome per caller role, in the order expectGate checks
    // them. anyUser lets the first four through and the last is refused as not authenticated.
    // superOnly lets only the first through.
    const std::vector<Gate> anyUser = {Gate::Passes, Gate::Passes, Gate::Passes, Gate::Passes,
                                       Gate::NotAuthenticated};
    const std::vector<Gate> superOnly = {Gate::Passes, Gate::NeedsSuperuser, Gate::NeedsSuperuser,
                                         Gate::NeedsSuperuser, Gate::NotAuthenticated};
    const std::string byId = idParams("destinationId", id);
    struct Row {
        const char* method;
        std::string parameters;
        std::vector<Gate> gate;
    };
    const std::vector<Row> rows = {
        {"send.createDestination", destinationAt(freeUdpPort()), anyUser},
        {"send.getDestination", byId, anyUser},
        {"send.getDestinations", "", anyUser},
        {"send.getConnection", idParams("connectionId", connectionId), superOnly},
        {"send.getConnections", "", superOnly},
        {"send.updateConnectionParamsAsync", idParams("connectionId", connectionId), superOnly},
        {"send.setSendRateMaxAsync", idParams("destinationId", id, R"("sendRateMax":-1)"), anyUser},
        {"send.setPriorityLanesAsync", idParams("destinationId", id, R"("priorityLanes":{"normal":1})"), anyUser},
        {"send.updateTransferDefaults", byId, anyUser},
        {"send.schedulePingAsync", idParams("destinationId", id, R"("pingCount":0)"), anyUser},
        // Last: it takes the destination away.
        {"send.deleteDestination", idParams("destinationId", "0123456789abcdef0123456789abcdef"), anyUser},
    };
    // Every row goes through expectGate with its own parameters. Passing rows such as
    // createDestination may therefore leave extra destinations behind.
    for (const Row& row : rows) expectGate(server, row.method, row.parameters, row.gate);

    auto other = server.connect(Role::Other);
    auto wrangler = server.connect(Role::Wrangler);
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(other && wrangler && super);
    struct Reach {
        const char* method;
        std::string parameters;
    };
    const std::vector<Reach> reaches = {
        {"send.getDestination", byId},
        {"send.setSendRateMaxAsync", idParams("destinationId", id, R"("sendRateMax":1000)")},
        {"send.setPriorityLanesAsync", idParams("destinationId", id, R"("priorityLanes":{"normal":1})")},
        {"send.updateTransferDefaults", idParams("destinationId", id, R"("priority":7)")},
        {"send.schedulePingAsync", idParams("destinationId", id, R"("pingCount":0)")},
        {"send.deleteDestination", byId},
    };
    // The other user gets exactly the message and error type it would get for an id that does not
    // exist.
    for (const Reach& reach : reaches) {
        SCOPED_TRACE(reach.method);
        const Answer refused = other->call(reach.method, reach.parameters);
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.message, notFound(id));
        EXPECT_EQ(refused.errorType, "DestinationNotFound");
        // The wrangler is not asked to delete here. The destination must survive this loop so that
        // the later owner read can show the other user's refused delete had no effect.
        if (std::string(reach.method) == "send.deleteDestination") continue;
        const Answer reached = wrangler->call(reach.method, reach.parameters);
        EXPECT_TRUE(reached.success) << reached.text;
    }
    // Lists: each user sees its own; the wrangler everyone's.
    const Answer otherList = other->call("send.getDestinations");
    ASSERT_TRUE(otherList.success) << otherList.text;
    EXPECT_EQ(otherList.text.find(id), std::string::npos) << otherList.text;
    const Answer wranglerList = wrangler->call("send.getDestinations");
    ASSERT_TRUE(wranglerList.success) << wranglerList.text;
    EXPECT_NE(wranglerList.text.find(id), std::string::npos);
    // The wrangler's list includes destinations beyond this one, some of them made by the passing
    // rows above. That makes the limit:1 call below a real cap.
    ASSERT_GT(wranglerList.returned().size(), 1u) << wranglerList.text;
    const Answer limited = wrangler->call("send.getDestinations", R"({"limit":1})");
    ASSERT_TRUE(limited.success) << limited.text;
    EXPECT_EQ(limited.returned().size(), 1u) << limited.text;
    // The superuser reads connections by id and in the list.
    const Answer connection = super->call("send.getConnection", idParams("connectionId", connectionId));
    ASSERT_TRUE(connection.success) << connection.text;
    EXPECT_EQ(connection.message, "Connection state read.");
    EXPECT_EQ(connection.returned()["connectionId"].text(), connectionId);
    const Answer connections = super->call("send.getConnections", R"({"limit":1})");
    ASSERT_TRUE(connections.success) << connections.text;
    EXPECT_EQ(connections.message, "Connections enumerated.");
    EXPECT_EQ(connections.returned().size(), 1u) << connections.text;
    // An id that no connection has gives its own fixed text and the ConnectionNotFound type.
    const Answer unknown = super->call("send.getConnection", idParams("connectionId", "nope"));
    EXPECT_EQ(unknown.message, "Could not access connection 'nope': Connection not found.");
    EXPECT_EQ(unknown.errorType, "ConnectionNotFound");

    // The other user's refused delete left it in place; the wrangler's
    // takes it away.
    EXPECT_TRUE(owner->call("send.getDestination", byId).success);
    const Answer deleted = wrangler->call("send.deleteDestination", byId);
    EXPECT_TRUE(deleted.success) << deleted.text;
    // After the wrangler's delete, even the owner gets the not-found text.
    EXPECT_EQ(owner->call("send.getDestination", byId).message, notFound(id));
    EXPECT_EQ(server.stop(), 0);
}

// What the creation keys become: the server's default relay unless the
// request names another or none, the pinned key shown only when the
// destination is authenticated, and a destination that is not permanent
// goes with the next forced garbage collection while a permanent one stays.
TEST_F(DestinationMethodsTest, CreationKeysShapeTheDestination) {
    TW_REQUIRE_ETC_SANDBOX();
    // Nothing listens on the default relay port. The test only checks what the creation answer
    // reports.
    const uint16_t defaultRelayPort = freeUdpPort();
    MethodServer server;
    MethodServer::Options options;
    // Sets a default relay for every destination created without relay keys.
    options.extra = {"--send-default-relay-host", "127.0.0.1", "--send-default-relay-port", std::to_string(defaultRelayPort)};
    ASSERT_TRUE(server.start(options));
    auto owner = server.connect(Role::Owner);
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(owner && super);
    const Answer info = owner->call("getServerInfo");
    ASSERT_TRUE(info.success) << info.text;
    // The server's own public key serves as a well-formed destination key for the pinning cases.
    const std::string key = info.returned()["publicKey"].text();
    ASSERT_FALSE(key.empty()) << info.text;

    struct Case {
        std::string more;
        const char* relayIP; // null: sent directly
        uint16_t relayPort;
        bool pinned;
    };
    const uint16_t otherRelayPort = freeUdpPort();
    // Tracing the cases in order: no keys → the default relay at defaultRelayPort. relayAddress ""
    // → direct, relayIP null. A named relay → that address and otherRelayPort. A key plus
    // authenticateDestination → the key is pinned. A key alone → permittedDestinationPublicKey
    // stays null.
    const std::vector<Case> cases = {
        {"", "127.0.0.1", defaultRelayPort, false},
        {R"("relayAddress":"")", nullptr, 0, false},
        {R"("relayAddress":"127.0.0.1","relayPort":)" + std::to_string(otherRelayPort), "127.0.0.1", otherRelayPort,
         false},
        {R"("relayAddress":"","destinationPublicKey":")" + key + R"(","authenticateDestination":true)", nullptr, 0,
         true},
        {R"("relayAddress":"","destinationPublicKey":")" + key + "\"", nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more);
        const Answer created = owner->call("send.createDestination", destinationAt(freeUdpPort(), c.more));
        ASSERT_TRUE(created.success) << created.text;
        const q7::JsonNode& destination = created.returned();
        if (c.relayIP) {
            EXPECT_EQ(destination["relayIP"].text(), c.relayIP) << created.text;
            EXPECT_EQ(destination["relayPort"].uintValue(), c.relayPort) << created.text;
        } else {
            EXPECT_TRUE(destination["relayIP"].isNull()) << created.text;
        }
        if (c.pinned)
            EXPECT_EQ(destination["permittedDestinationPublicKey"].text(), key) << created.text;
        else
            EXPECT_TRUE(destination["permittedDestinationPublicKey"].isNull()) << created.text;
    }

    // "kept" sends no permanent key and "passing" sends permanent:false. After a forced collection
    // the first stays and the second is gone. Both go direct so that no relay setting is involved.
    const Answer kept = owner->call("send.createDestination", destinationAt(freeUdpPort(), R"("relayAddress":"")"));
    const Answer passing = owner->call("send.createDestination",
                                       destinationAt(freeUdpPort(), R"("relayAddress":"","permanent":false)"));
    ASSERT_TRUE(kept.success && passing.success) << kept.text << passing.text;
    const std::string keptId = kept.returned()["destinationId"].text();
    const std::string passingId = passing.returned()["destinationId"].text();
    // force:true is sent by the superuser.
    const Answer collected = super->call("garbageCollect", R"({"force":true})");
    ASSERT_TRUE(collected.success) << collected.text;
    EXPECT_TRUE(owner->call("send.getDestination", idParams("destinationId", keptId)).success);
    EXPECT_EQ(owner->call("send.getDestination", idParams("destinationId", passingId)).message, notFound(passingId));
    EXPECT_EQ(server.stop(), 0);
}

// Several connections of one user at once: the same request always finds
// the one destination, each connection's own destination is its own, and
// deletions from all of them leave only the shared one.
TEST_F(DestinationMethodsTest, ConcurrentClientsShareOneDestinationPerRequest) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    // With 4 clients and 5 rounds, 20 shared-destination answers are expected, all with one id.
    constexpr int kClients = 4;
    constexpr int kRounds = 5;
    std::vector<std::unique_ptr<ApiClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(server.connect(Role::Owner));
        ASSERT_TRUE(clients.back());
    }
    const uint16_t sharedPort = freeUdpPort();
    std::vector<uint16_t> ownPorts;
    for (int i = 0; i < kClients; ++i) ownPorts.push_back(freeUdpPort());

    // Each thread writes only its own element of outcomes. The main thread reads them only after
    // join(), so no lock is needed.
    struct Outcome {
        std::vector<std::string> sharedIds;
        std::string ownId;
        std::string failure;
    };
    std::vector<Outcome> outcomes(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // Everything is captured by reference except i, which is copied so that each thread keeps
        // its own index.
        threads.emplace_back([&, i] {
            ApiClient& client = *clients[i];
            Outcome& outcome = outcomes[i];
            for (int round = 0; round < kRounds; ++round) {
                const Answer shared = client.call("send.createDestination", destinationAt(sharedPort));
                // When a shared request fails, the rest of that round is skipped. If this happens
                // in round 0, the own destination is never made, ownId stays empty, and the final
                // delete records a second failure.
                if (!shared.success) {
                    outcome.failure += shared.text + ";";
                    continue;
                }
                outcome.sharedIds.push_back(shared.returned()["destinationId"].text());
                if (round == 0) {
                    // Only in the first round does each client create the destination on its own
                    // port, which gives four destinations that differ from the shared one.
                    const Answer own = client.call("send.createDestination", destinationAt(ownPorts[i]));
                    if (own.success)
                        outcome.ownId = own.returned()["destinationId"].text();
                    else
                        outcome.failure += own.text + ";";
                }
                // The list is requested while the other threads are creating, so listing runs
                // alongside creation.
                if (!client.call("send.getDestinations").success) outcome.failure += "list failed;";
            }
            // Each client deletes only its own destination, so the shared one must survive all
            // four deletions.
            const Answer deleted = client.call("send.deleteDestination", idParams("destinationId", outcome.ownId));
            if (!deleted.success) outcome.failure += deleted.text;
        });
    }
    for (std::thread& thread : threads) thread.join();

    // If thread 0 saw no shared id, the empty string fails the size check instead of indexing an
    // empty vector.
    const std::string sharedId = outcomes[0].sharedIds.empty() ? std::string() : outcomes[0].sharedIds[0];
    ASSERT_EQ(sharedId.size(), 32u);
    std::set<std::string> ownIds;
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.failure, "");
        // Every thread must have seen sharedId in all kRounds rounds, so every concurrent request
        // found the same destination.
        EXPECT_EQ(outcome.sharedIds, std::vector<std::string>(kRounds, sharedId));
        ownIds.insert(outcome.ownId);
    }
    // Four distinct own ids, none of them equal to sharedId, shows that each connection's
    // destination was separate.
    EXPECT_EQ(ownIds.size(), size_t(kClients));
    EXPECT_EQ(ownIds.count(sharedId), 0u);
    const Answer list = clients[0]->call("send.getDestinations");
    ASSERT_TRUE(list.success) << list.text;
    // After all deletions, only the shared destination is left in the owner's list.
    ASSERT_EQ(list.returned().size(), 1u) << list.text;
    EXPECT_EQ(list.returned()[0ul]["destinationId"].text(), sharedId);
    EXPECT_EQ(server.stop(), 0);
}

// Deleting: the owner's own destination goes, with an event-log entry and
// a save; a second delete finds nothing.
TEST_F(DestinationMethodsTest, DeletingRemovesTheDestinationLogsAndSaves) {
    TW_REQUIRE_ETC_SANDBOX();
    TriggeredServer triggered;
    ASSERT_TRUE(triggered.start());
    MethodServer& server = triggered.server();
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const Answer created = owner->call("send.createDestination", destinationAt(freeUdpPort()));
    ASSERT_TRUE(created.success) << created.text;
    const std::string id = created.returned()["destinationId"].text();
    // The test waits for the creation's save before deleting. That way the later absence from the
    // file comes from the delete's save, not from a save that was never written.
    ASSERT_TRUE(tw::test::waitFor(
        [&] { return fileText(triggered.destinationsFile()).find(id) != std::string::npos; }, 30000));

    const Answer deleted = owner->call("send.deleteDestination", idParams("destinationId", id));
    ASSERT_TRUE(deleted.success) << deleted.text;
    EXPECT_EQ(deleted.message, "Destination " + id + " deleted.");
    // A successful delete answers with a message only and no returned value.
    EXPECT_FALSE(deleted.hasReturn()) << deleted.text;

    // A second delete of the same id fails with the not-found text.
    const Answer again = owner->call("send.deleteDestination", idParams("destinationId", id));
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.message, notFound(id));
    const Answer read = owner->call("send.getDestination", idParams("destinationId", id));
    EXPECT_EQ(read.message, notFound(id));

    // The event log takes its entries on a thread of its own.
    std::string events;
    EXPECT_TRUE(tw::test::waitFor(
        [&] {
            events = owner->call("getEventLog", R"({"eventName":"destinationDeleted"})").text;
            return events.find(id) != std::string::npos;
        },
        30000))
        << events;
    // The delete also queues a save, and the id disappears from the file once that save is
    // written.
    EXPECT_TRUE(tw::test::waitFor(
        [&] { return fileText(triggered.destinationsFile()).find(id) == std::string::npos; }, 30000))
        << fileText(triggered.destinationsFile());
    EXPECT_EQ(server.stop(), 0);
}

// Every malformed request answers the exact reader or check text and
// changes nothing: no destination, no save, no trigger, no event, the
// existing destination's defaults untouched.
TEST_F(DestinationMethodsTest, MalformedRequestsAnswerExactlyAndChangeNothing) {
    TW_REQUIRE_ETC_SANDBOX();
    TriggeredServer triggered;
    ASSERT_TRUE(triggered.start());
    MethodServer& server = triggered.server();
    auto owner = server.connect(Role::Owner);
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(owner && super);
    const Answer created = owner->call("send.createDestination", destinationAt(freeUdpPort()));
    ASSERT_TRUE(created.success) << created.text;
    const std::string id = created.returned()["destinationId"].text();
    const std::string connectionId = created.returned()["connectionId"].text();
    // The creation's trigger and save are awaited before the snapshots are taken. Their late
    // writes could otherwise look like changes made by the refused requests.
    ASSERT_TRUE(triggered.waitCreated(1));
    ASSERT_TRUE(tw::test::waitFor(
        [&] { return fileText(triggered.destinationsFile()).find(id) != std::string::npos; }, 30000));
    const std::string savedBefore = fileText(triggered.destinationsFile());
    // Kept so that the transferDefaults part of the destination can be compared after all the
    // refused requests.
    const Answer before = owner->call("send.getDestination", idParams("destinationId", id));
    ASSERT_TRUE(before.success);
    // The event log is read as the superuser, and a failed read is reported but still returned.
    auto eventLog = [&] {
        const Answer events = super->call("getEventLog");
        EXPECT_TRUE(events.success) << events.text;
        return events;
    };
    // The log takes its entries in order on a thread of its own: once the
    // creation's entry is there, so is everything before it.
    ASSERT_TRUE(tw::test::waitFor([&] { return eventLog().text.find(id) != std::string::npos; }, 30000));
    // The number of entries counted here is the baseline that the final check adds one to.
    const uint64_t eventsBefore = eventLog().returned()["eventLog"].size();

    const std::string read = "Failed to read parameters: ";
    const std::string missing = read + "Required key not found: ";
    // "Value out of range." is the answer for a value the key can hold but the check refuses, such
    // as port 0 or sendRateMax -1.
    const std::string range = read + "Value out of range.";
    // A number the key's type cannot hold at all.
    const std::string overflow = read + "Failed to store value: value out of range.";
    // The id as a bare JSON member, to be placed inside the braces the rows build.
    const std::string byId = "\"destinationId\":\"" + id + "\"";
    struct Row {
        const char* method;
        std::string parameters;
        std::string message;
        const char* type;
    };
    // The overflow rows use 65536 = 2^16 and 4294967296 = 2^32 for numeric keys, and -1 for limit.
    // The .invalid names use a top-level domain reserved never to resolve, so their rows fail at
    // the lookup. An empty expected message accepts any non-empty text.
    const std::vector<Row> rows = {
        // send.createDestination, keys in their order.
        {"send.createDestination", "{}", missing + "destinationAddress", "InvalidParameterFormat"},
        {"send.createDestination", R"({"destinationAddress":5})",
         read + "Failed to parse key: \"destinationAddress\": ", "InvalidParameterFormat"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","destinationPort":0})", range,
         "InvalidParameter"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","destinationPort":65536})", overflow,
         "InvalidParameter"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","destinationPort":"x"})",
         read + "Failed to parse key: \"destinationPort\": ", "InvalidParameterFormat"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","sendRateMax":-1})", range,
         "InvalidParameter"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","destinationPublicKey":"not a key"})",
         "Invalid destination public key.", "InvalidParameter"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","authenticateDestination":true})",
         "The destination's public key is required to authenticate the destination.", "InvalidParameter"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","authenticateDestination":"yes"})",
         read + "Failed to parse key: \"authenticateDestination\": ", "InvalidParameterFormat"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","senderPort":-2})", range,
         "InvalidParameter"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","relayPort":0})", range,
         "InvalidParameter"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","exclusive":"x"})",
         read + "Failed to parse key: \"exclusive\": ", "InvalidParameterFormat"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","permanent":"no"})",
         read + "Failed to parse key: \"permanent\": ", "InvalidParameterFormat"},
        {"send.createDestination", R"({"destinationAddress":"127.0.0.1","relayAddress":"twds-none.invalid"})",
         "Failed to lookup relay server: ", "OperationFailed"},
        {"send.createDestination", R"({"destinationAddress":"twds-none.invalid"})", "", "OperationFailed"},
        // The first failing key decides; the key checks run before later
        // keys are read, and every key before any lookup.
        {"send.createDestination", R"({"destinationPort":0})", missing + "destinationAddress",
         "InvalidParameterFormat"},
        {"send.createDestination",
         R"({"destinationAddress":"127.0.0.1","destinationPublicKey":"bad","authenticateDestination":"x"})",
         "Invalid destination public key.", "InvalidParameter"},
        {"send.createDestination",
         R"({"destinationAddress":"127.0.0.1","authenticateDestination":true,"senderPort":-5})",
         "The destination's public key is required to authenticate the destination.", "InvalidParameter"},
        {"send.createDestination", R"({"destinationAddress":"twds-none.invalid","relayPort":0})", range,
         "InvalidParameter"},
        {"send.createDestination",
         R"({"destinationAddress":"127.0.0.1","relayAddress":"twds-none.invalid","permanent":"x"})",
         read + "Failed to parse key: \"permanent\": ", "InvalidParameterFormat"},
        // The others.
        {"send.getDestination", "{}", missing + "destinationId", "InvalidParameterFormat"},
        {"send.getDestination", R"({"destinationId":7})", read + "Failed to parse key: \"destinationId\": ",
         "InvalidParameterFormat"},
        {"send.getDestinations", R"({"limit":"all"})", read + "Failed to parse key: \"limit\": ",
         "InvalidParameterFormat"},
        {"send.deleteDestination", "{}", missing + "destinationId", "InvalidParameterFormat"},
        {"send.deleteDestination", R"({"destinationId":[]})", read + "Failed to parse key: \"destinationId\": ",
         "InvalidParameterFormat"},
        {"send.getConnection", "{}", missing + "connectionId", "InvalidParameterFormat"},
        {"send.getConnections", R"({"limit":-1})", overflow, "InvalidParameter"},
        {"send.updateConnectionParamsAsync", "{}", missing + "connectionId", "InvalidParameterFormat"},
        {"send.updateConnectionParamsAsync", R"({"connectionId":")" + connectionId + R"(","sendRate":-1})", range,
         "InvalidParameter"},
        {"send.updateConnectionParamsAsync",
         R"({"connectionId":")" + connectionId + R"(","rateControlEnabled":"on"})",
         read + "Failed to parse key: \"rateControlEnabled\": ", "InvalidParameterFormat"},
        {"send.setSendRateMaxAsync", "{" + byId + "}", missing + "sendRateMax", "InvalidParameterFormat"},
        {"send.setSendRateMaxAsync", "{" + byId + R"(,"sendRateMax":"fast"})",
         read + "Failed to parse key: \"sendRateMax\": ", "InvalidParameterFormat"},
        {"send.setSendRateMaxAsync", R"({"sendRateMax":1})", missing + "destinationId", "InvalidParameterFormat"},
        {"send.setPriorityLanesAsync", "{" + byId + "}", missing + "priorityLanes", "InvalidParameterFormat"},
        {"send.setPriorityLanesAsync", "{" + byId + R"(,"priorityLanes":{}})", "No priority lanes provided.",
         "InvalidParameter"},
        {"send.setPriorityLanesAsync", "{" + byId + R"(,"priorityLanes":[0.5,0.5]})",
         read + "Failed to parse key: \"priorityLanes\": ", "InvalidParameterFormat"},
        {"send.setPriorityLanesAsync", "{" + byId + R"(,"priorityLanes":{"high":"most"}})",
         read + "Failed to parse key: \"priorityLanes\": ", "InvalidParameterFormat"},
        {"send.updateTransferDefaults", "{}", missing + "destinationId", "InvalidParameterFormat"},
        {"send.updateTransferDefaults", "{" + byId + R"(,"transferFlags":32})", range, "InvalidParameter"},
        {"send.updateTransferDefaults", "{" + byId + R"(,"overwriteMode":6})", range, "InvalidParameter"},
        {"send.updateTransferDefaults", "{" + byId + R"(,"minCipher":4})", range, "InvalidParameter"},
        {"send.updateTransferDefaults", "{" + byId + R"(,"priority":7,"minCipher":4})", range, "InvalidParameter"},
        {"send.updateTransferDefaults", "{" + byId + R"(,"priorityLane":3})",
         read + "Failed to parse key: \"priorityLane\": ", "InvalidParameterFormat"},
        {"send.updateTransferDefaults", "{" + byId + R"(,"checkpointFrequencySeconds":4294967296})", overflow,
         "InvalidParameter"},
        {"send.schedulePingAsync", "{" + byId + "}", missing + "pingCount", "InvalidParameterFormat"},
        {"send.schedulePingAsync", "{" + byId + R"(,"pingCount":"x"})",
         read + "Failed to parse key: \"pingCount\": ", "InvalidParameterFormat"},
    };
    // Every row is sent as the superuser so that no permission check is involved, and only
    // parameter handling can fail.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        const Answer answer = super->call(row.method, row.parameters);
        // received is asserted first: a request that got no answer would fail all the other checks
        // for the wrong reason.
        ASSERT_TRUE(answer.received);
        EXPECT_FALSE(answer.success) << answer.text;
        EXPECT_EQ(answer.errorType, row.type) << answer.text;
        EXPECT_FALSE(answer.hasReturn()) << answer.text;
        // A text ending in ": " is a prefix followed by a reason that
        // belongs to the reader or the resolver.
        if (row.message.empty() || row.message.back() == ' ') {
            // rfind(prefix, 0) == 0 is a starts-with test. The size check below then requires some
            // reason text after the prefix.
            EXPECT_EQ(answer.message.rfind(row.message, 0), 0u) << answer.text;
            EXPECT_GT(answer.message.size(), row.message.size()) << answer.text;
        } else {
            EXPECT_EQ(answer.message, row.message);
        }
    }

    // Nothing changed.
    const Answer list = super->call("send.getDestinations");
    ASSERT_TRUE(list.success);
    // Apart from the first destination, none of the refused creations left one behind.
    EXPECT_EQ(list.returned().size(), 1u) << list.text;
    const Answer after = owner->call("send.getDestination", idParams("destinationId", id));
    ASSERT_TRUE(after.success);
    // Compares the raw answer text from the "transferDefaults" key to the end, so everything after
    // that key must be byte-identical to the earlier read.
    EXPECT_EQ(after.text.substr(after.text.find("\"transferDefaults\"")),
              before.text.substr(before.text.find("\"transferDefaults\"")));
    // The saved file is unchanged byte for byte since before the refused requests.
    EXPECT_EQ(fileText(triggered.destinationsFile()), savedBefore);
    // A trigger or event of a refused request would have been queued before
    // those of this creation.
    const Answer last = owner->call("send.createDestination", destinationAt(freeUdpPort()));
    ASSERT_TRUE(last.success) << last.text;
    const std::string lastId = last.returned()["destinationId"].text();
    ASSERT_TRUE(triggered.waitCreated(2));
    // Exactly two lines: the first creation and this one. Any trigger from a refused request would
    // have added a third line before this one.
    EXPECT_EQ(triggered.created().size(), 2u);
    Answer events;
    // events is assigned inside the lambda, so after the wait it holds the log read that contained
    // lastId.
    ASSERT_TRUE(tw::test::waitFor([&] { return (events = eventLog()).text.find(lastId) != std::string::npos; }, 30000));
    // Exactly one new entry, the one for this creation, since the baseline was taken.
    EXPECT_EQ(events.returned()["eventLog"].size(), eventsBefore + 1) << events.text;
    EXPECT_EQ(server.stop(), 0);
}

// The asynchronous changes answer a request id whose result is fetched on
// the same connection: the applied rate in kbit/s (null for none), the
// lane list, the ping count, the connection id; a lane list the sender
// refuses shows as the request's failure.
TEST_F(DestinationMethodsTest, AsynchronousChangesReportTheirResults) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    auto owner = server.connect(Role::Owner);
    auto super = server.connect(Role::Superuser);
    ASSERT_TRUE(owner && super);
    const Answer created = owner->call("send.createDestination", destinationAt(freeUdpPort()));
    ASSERT_TRUE(created.success) << created.text;
    const std::string id = created.returned()["destinationId"].text();
    const std::string connectionId = created.returned()["connectionId"].text();

    const Answer limited =
        owner->call("send.setSendRateMaxAsync", idParams("destinationId", id, R"("sendRateMax":800)"));
    ASSERT_TRUE(limited.success) << limited.text;
    EXPECT_EQ(limited.message, "Destination max send rate change requested.");
    // The change is only queued by the call. Its applied value comes from getRequestResult on the
    // same owner connection.
    const Answer limitedResult = resultOf(*owner, limited);
    ASSERT_TRUE(limitedResult.success) << limitedResult.text;
    EXPECT_DOUBLE_EQ(limitedResult.returned()["sendRateMax"].doubleValue(), 800.0) << limitedResult.text;
    // sendRateMax -1 asks for no limit, and the result shows this as null rather than a number.
    const Answer unlimited =
        owner->call("send.setSendRateMaxAsync", idParams("destinationId", id, R"("sendRateMax":-1)"));
    ASSERT_TRUE(unlimited.success) << unlimited.text;
    const Answer unlimitedResult = resultOf(*owner, unlimited);
    ASSERT_TRUE(unlimitedResult.success) << unlimitedResult.text;
    EXPECT_TRUE(unlimitedResult.returned()["sendRateMax"].isNull()) << unlimitedResult.text;

    const Answer lanes = owner->call("send.setPriorityLanesAsync",
                                     idParams("destinationId", id, R"("priorityLanes":{"normal":0.25,"high":0.75})"));
    ASSERT_TRUE(lanes.success) << lanes.text;
    EXPECT_EQ(lanes.message, "Priority lane change requested.");
    const Answer lanesResult = resultOf(*owner, lanes);
    ASSERT_TRUE(lanesResult.success) << lanesResult.text;
    const q7::JsonNode& laneList = lanesResult.returned()["priorityLanes"];
    EXPECT_DOUBLE_EQ(laneList["high"].doubleValue(), 0.75) << lanesResult.text;
    EXPECT_DOUBLE_EQ(laneList["normal"].doubleValue(), 0.25) << lanesResult.text;
    // The destination shows a list once its sender has taken a snapshot
    // after the change.
    auto lanesShown = [&](uint64_t afterUs) {
        const Answer read = owner->call("send.getDestination", idParams("destinationId", id));
        EXPECT_TRUE(read.success) << read.text;
        if (read.returned()["snapshotTime"].uintValue() <= afterUs) return std::string();
        return std::to_string(read.returned()["priorityLanes"]["high"].doubleValue());
    };
    std::string shown;
    // With afterUs 0 any snapshot counts, so this waits until some snapshot shows the applied high
    // lane of 0.75.
    EXPECT_TRUE(tw::test::waitFor([&] { return !(shown = lanesShown(0)).empty() && shown == "0.750000"; }, 30000))
        << shown;

    const Answer badLanes = owner->call("send.setPriorityLanesAsync",
                                        idParams("destinationId", id, R"("priorityLanes":{"a":0.5,"b":0.2})"));
    ASSERT_TRUE(badLanes.success) << badLanes.text;
    // The refused lane list is still accepted as a request with an id. The refusal only shows when
    // the result is fetched.
    ASSERT_TRUE(badLanes.returned().find("requestId")) << badLanes.text;
    const Answer badLanesResult = resultOf(*owner, badLanes);
    EXPECT_FALSE(badLanesResult.success) << badLanesResult.text;
    EXPECT_FALSE(badLanesResult.message.empty()) << badLanesResult.text;
    // The refused list did not replace the applied one.
    const uint64_t refusedUs = kz::getTimeMicrosecondsSinceEpoch();
    EXPECT_TRUE(tw::test::waitFor([&] { return !(shown = lanesShown(refusedUs)).empty(); }, 30000));
    EXPECT_EQ(shown, "0.750000");

    const Answer ping = owner->call("send.schedulePingAsync", idParams("destinationId", id, R"("pingCount":3)"));
    ASSERT_TRUE(ping.success) << ping.text;
    EXPECT_EQ(ping.message, "Ping scheduled.");
    const Answer pingResult = resultOf(*owner, ping);
    ASSERT_TRUE(pingResult.success) << pingResult.text;
    EXPECT_EQ(pingResult.returned()["pingCount"].uintValue(), 3u) << pingResult.text;

    const Answer update = super->call("send.updateConnectionParamsAsync",
                                      idParams("connectionId", connectionId, R"("sendRateMax":8000,"sendRateMin":80)"));
    ASSERT_TRUE(update.success) << update.text;
    EXPECT_EQ(update.message, "Connection parameters update requested.");
    // The result is fetched on the superuser's connection, because that connection queued the
    // update.
    const Answer updateResult = resultOf(*super, update);
    ASSERT_TRUE(updateResult.success) << updateResult.text;
    EXPECT_TRUE(updateResult.returned().find("connectionId")) << updateResult.text;
    const Answer connection = super->call("send.getConnection", idParams("connectionId", connectionId));
    ASSERT_TRUE(connection.success) << connection.text;
    // The new minimum and maximum rates show up on the connection read back by id.
    EXPECT_DOUBLE_EQ(connection.returned()["sendRateMax"].doubleValue(), 8000.0) << connection.text;
    EXPECT_DOUBLE_EQ(connection.returned()["sendRateMin"].doubleValue(), 80.0) << connection.text;

    // A refused manager call makes no request: the answer comes at once.
    const std::string unknownId = "0123456789abcdef0123456789abcdef";
    const Answer unknown =
        owner->call("send.schedulePingAsync", idParams("destinationId", unknownId, R"("pingCount":1)"));
    EXPECT_FALSE(unknown.success);
    EXPECT_EQ(unknown.message, notFound(unknownId));
    // A refused call carries no return value, so there is no requestId to fetch.
    EXPECT_FALSE(unknown.hasReturn()) << unknown.text;
    EXPECT_EQ(server.stop(), 0);
}

// Transfer defaults: only an id changes nothing and succeeds for any id;
// each key present replaces its field and leaves the others.
TEST_F(DestinationMethodsTest, TransferDefaultsReplaceOnlyTheFieldsGiven) {
    TW_REQUIRE_ETC_SANDBOX();
    MethodServer server;
    ASSERT_TRUE(server.start());
    auto owner = server.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const Answer created = owner->call("send.createDestination", destinationAt(freeUdpPort()));
    ASSERT_TRUE(created.success) << created.text;
    const std::string id = created.returned()["destinationId"].text();
    auto defaults = [&] {
        const Answer read = owner->call("send.getDestination", idParams("destinationId", id));
        EXPECT_TRUE(read.success) << read.text;
        return read;
    };

    const std::string unknownId = "0123456789abcdef0123456789abcdef";
    // With only an id there is nothing to change, so the call succeeds and gives the usual message
    // even for an id no destination has.
    const Answer onlyId = owner->call("send.updateTransferDefaults", idParams("destinationId", unknownId));
    EXPECT_TRUE(onlyId.success) << onlyId.text;
    EXPECT_EQ(onlyId.message, "Transfer defaults updated.");
    // As soon as one field is given, the destination must exist, and the unknown id gets the
    // not-found text.
    const Answer unknown =
        owner->call("send.updateTransferDefaults", idParams("destinationId", unknownId, R"("priority":1)"));
    EXPECT_FALSE(unknown.success);
    EXPECT_EQ(unknown.message, notFound(unknownId));

    const Answer original = defaults();
    const Answer resolution = owner->call("send.updateTransferDefaults",
                                          idParams("destinationId", id, R"("fileTimeResolutionMicroseconds":2000000)"));
    ASSERT_TRUE(resolution.success) << resolution.text;
    EXPECT_EQ(resolution.message, "Transfer defaults updated.");
    EXPECT_FALSE(resolution.hasReturn()) << resolution.text;
    const Answer afterResolution = defaults();
    // was and now refer into the two answers, which stay alive as locals for the rest of the test.
    const q7::JsonNode& was = original.returned()["transferDefaults"];
    const q7::JsonNode& now = afterResolution.returned()["transferDefaults"];
    // Only fileTimeResolutionMicroseconds changed. Each of the other fields equals its value
    // before the update.
    EXPECT_EQ(now["fileTimeResolutionMicroseconds"].uintValue(), 2000000u) << afterResolution.text;
    EXPECT_EQ(now["transferFlags"].uintValue(), was["transferFlags"].uintValue());
    EXPECT_EQ(now["overwriteMode"].uintValue(), was["overwriteMode"].uintValue());
    EXPECT_EQ(now["priority"].uintValue(), was["priority"].uintValue());
    EXPECT_EQ(now["minCipher"].uintValue(), was["minCipher"].uintValue());
    EXPECT_EQ(now["priorityLane"].text(), was["priorityLane"].text());

    // Every field is given at once, including sendRateMax -1. The lane name "bulk" is checked only
    // by searching the raw answer text.
    const Answer all = owner->call(
        "send.updateTransferDefaults",
        idParams("destinationId", id,
                 R"("transferFlags":31,"overwriteMode":5,"checkpointFrequencySeconds":30,"priority":7,)"
                 R"("priorityLane":"bulk","sendRateMax":-1,"minCipher":3)"));
    ASSERT_TRUE(all.success) << all.text;
    const Answer afterAll = defaults();
    const q7::JsonNode& set = afterAll.returned()["transferDefaults"];
    EXPECT_EQ(set["transferFlags"].uintValue(), 31u) << afterAll.text;
    EXPECT_EQ(set["overwriteMode"].uintValue(), 5u);
    // fileTimeResolutionMicroseconds is not in this request, so it keeps the 2000000 from the
    // earlier update.
    EXPECT_EQ(set["fileTimeResolutionMicroseconds"].uintValue(), 2000000u);
    EXPECT_EQ(set["checkpointFrequencySeconds"].uintValue(), 30u);
    EXPECT_EQ(set["priority"].uintValue(), 7u);
    EXPECT_EQ(set["minCipher"].uintValue(), 3u);
    EXPECT_NE(afterAll.text.find("\"bulk\""), std::string::npos) << afterAll.text;
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
