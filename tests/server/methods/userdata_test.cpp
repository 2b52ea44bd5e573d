// Object user data against a real server: one key set or deleted on a
// destination, a sending transfer, a manifest, a download token or an API
// token, told apart by the id's form; the permission of each kind, the
// owner's save and the changed object returned.

#include "tests/server/methods/transfersupport.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twud"));

// One object of each kind, all the owner's.
struct Objects {
    std::string destination, transfer, manifest, downloadToken, apiToken;
};

// Makes a destination and a transfer over the token roles' manifest (the
// server's token roles prepared).
bool makeObjects(const MethodServer& server, Objects& objects) {
    auto owner = server.connect(Role::Owner);
    if (!owner) return false;
    objects.destination = createDestination(*owner, "127.0.0.3", freeUdpPort());
    if (objects.destination.empty()) return false;
    objects.transfer = createTransferId(*owner, objects.destination, server.tokenManifest());
    objects.manifest = server.tokenManifest();
    objects.downloadToken = server.downloadToken();
    objects.apiToken = server.apiToken();
    return !objects.transfer.empty();
}

struct Kind {
    const char* name;
    std::string id;
    // The key of the id in the object's JSON form, and how to read it.
    const char* idKey;
    const char* getMethod;
    const char* getKey;
};

std::vector<Kind> kindsOf(const Objects& objects) {
    return {
        {"destination", objects.destination, "destinationId", "send.getDestination", "destinationId"},
        {"transfer", objects.transfer, "transferId", "send.getTransfer", "transferId"},
        {"manifest", objects.manifest, "manifestId", "send.getManifest", "manifestId"},
        {"download token", objects.downloadToken, "token", "send.getSharedToken", "token"},
        {"API token", objects.apiToken, "token", "getAPIToken", "token"},
    };
}

std::string setParams(const std::string& id, const std::string& key, const std::string* value) {
    std::string text = R"({"id":")" + id + R"(","key":")" + key + "\"";
    if (value) text += R"(,"value":")" + *value + "\"";
    return text + "}";
}

// The object's user data as (key, value) pairs in the order written.
using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs userDataOf(const q7::JsonNode& object) {
    Pairs pairs;
    for (const auto& [key, value] : object["userData"].members()) pairs.emplace_back(key, value->text());
    return pairs;
}

// Whether some file under the directory holds the text.
// A state file is written to "<name>.tmp" and then renamed over the old one:
// only the renamed file counts as saved.
bool anyFileHolds(const boost::filesystem::path& dir, const std::string& text) {
    boost::system::error_code error;
    for (boost::filesystem::recursive_directory_iterator it(dir, error), end; it != end; it.increment(error)) {
        if (error) return false;
        if (it->path().extension() == ".tmp") continue;
        if (boost::filesystem::is_regular_file(it->path()) && readAll(it->path()).find(text) != std::string::npos)
            return true;
    }
    return false;
}

class UserDataTest : public SharedServerSuite<UserDataTest> {
public:
    static bool prepare(MethodServer& server) { return server.prepareTokenRoles() && makeObjects(server, sObjects); }

protected:
    static Objects sObjects;
};
Objects UserDataTest::sObjects;

TEST_F(UserDataTest, EveryKindSetsReplacesKeepsEmptyValuesAndDeletesSavedAndReturned) {
    // A server of its own: it is killed and started again at the end.
    MethodServer own;
    ASSERT_TRUE(own.start());
    ASSERT_TRUE(own.prepareTokenRoles());
    Objects objects;
    ASSERT_TRUE(makeObjects(own, objects));
    auto owner = own.connect(Role::Owner);
    ASSERT_TRUE(owner);

    const std::string one = "1", two = "2", x = "x", v = "v";
    struct Step {
        const char* what;
        const char* method;
        std::string key;
        const std::string* value;
        Pairs expected;
    };
    const std::vector<Step> steps = {
        {"set", "send.updateObjectUserData", "b", &one, {{"b", "1"}}},
        {"set again keeps the last value", "send.updateObjectUserData", "b", &two, {{"b", "2"}}},
        {"keys in ascending order", "send.updateObjectUserData", "a", &x, {{"a", "x"}, {"b", "2"}}},
        // Without "value" the key holds an empty value; it stays.
        {"empty value", "send.updateObjectUserData", "e", nullptr, {{"a", "x"}, {"b", "2"}, {"e", ""}}},
        {"empty key", "send.updateObjectUserData", "", &v, {{"", "v"}, {"a", "x"}, {"b", "2"}, {"e", ""}}},
        {"delete of a missing key", "send.deleteObjectUserData", "missing", nullptr,
         {{"", "v"}, {"a", "x"}, {"b", "2"}, {"e", ""}}},
        {"delete", "send.deleteObjectUserData", "b", nullptr, {{"", "v"}, {"a", "x"}, {"e", ""}}},
    };
    for (const Kind& kind : kindsOf(objects)) {
        SCOPED_TRACE(kind.name);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            const Answer answer = owner->call(step.method, setParams(kind.id, step.key, step.value));
            ASSERT_TRUE(answer.success) << answer.text;
            EXPECT_EQ(answer.message, std::string(step.method) == "send.updateObjectUserData" ? "Meta data updated."
                                                                                             : "Meta data deleted.");
            // The changed object in its usual form.
            EXPECT_EQ(answer.returned()[kind.idKey].text(), kind.id) << answer.text;
            EXPECT_EQ(userDataOf(answer.returned()), step.expected) << answer.text;
        }
        const Answer read = owner->call(kind.getMethod, std::string("{\"") + kind.getKey + "\":\"" + kind.id + "\"}");
        ASSERT_TRUE(read.success) << read.text;
        EXPECT_EQ(userDataOf(read.returned()), steps.back().expected) << read.text;

        // The owner's state is saved without waiting for shutdown.
        // One marker per kind: the two token kinds share their id key and
        // their file, so a marker made from those would be seen at once.
        std::string marker = std::string("twud-saved-") + kind.name;
        std::replace(marker.begin(), marker.end(), ' ', '-');
        ASSERT_TRUE(owner->call("send.updateObjectUserData", setParams(kind.id, "saved", &marker)).success);
        EXPECT_TRUE(eventually([&] { return anyFileHolds(own.stateDir(), marker); })) << marker;
    }

    // Killed, nothing saved on the way out: every kind comes back with its
    // user data.
    own.kill9();
    ASSERT_TRUE(own.restart());
    owner = own.connect(Role::Owner);
    ASSERT_TRUE(owner);
    for (const Kind& kind : kindsOf(objects)) {
        SCOPED_TRACE(kind.name);
        const Answer read = owner->call(kind.getMethod, std::string("{\"") + kind.getKey + "\":\"" + kind.id + "\"}");
        ASSERT_TRUE(read.success) << read.text;
        const Pairs pairs = userDataOf(read.returned());
        EXPECT_EQ(pairs.size(), 4u) << read.text;
        EXPECT_NE(std::find_if(pairs.begin(), pairs.end(), [](const auto& pair) { return pair.first == "saved"; }),
                  pairs.end())
            << read.text;
    }
    EXPECT_EQ(own.stop(), 0);
}

TEST_F(UserDataTest, TheIdsFormDecidesBeforeAnyLogin) {
    auto anonymous = server().connect(Role::Unauthenticated);
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(anonymous && owner);
    const std::string tokensBefore = readAll(server().stateDir() / "tokens" / "tokens.json");
    const std::string read = "Failed to read parameters: ";
    const std::string unsupported = "InvalidParameter: Unsupported id type.";
    const std::string unknown = "InvalidParameter: Unknown id type.";
    // 32 letters or digits with the tag at character 16.
    auto uid = [](char tag) { return std::string("0123456789abcdef") + tag + "000000000000000"; };
    struct Row {
        std::string parameters;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {R"({"key":"k"})", "InvalidParameterFormat: " + read + "Required key not found: id"},
        {R"({"id":"","key":"k"})", "InvalidParameter: " + read + "String must not be empty."},
        {R"({"id":5,"key":"k"})", "InvalidParameterFormat: " + read + "Failed to parse key: \"id\": "},
        {R"({"id":")" + uid('3') + "\"}", "InvalidParameterFormat: " + read + "Required key not found: key"},
        {R"({"id":")" + uid('3') + R"(","key":"k","value":5})",
         "InvalidParameterFormat: " + read + "Failed to parse key: \"value\": "},
        {setParams(uid('0'), "k", nullptr), unsupported},
        {setParams(uid('4'), "k", nullptr), unsupported},
        {setParams(uid('5'), "k", nullptr), unsupported},
        {setParams(uid('6'), "k", nullptr), unsupported},
        // A tag that is no digit reads as 0.
        {setParams(uid('z'), "k", nullptr), unsupported},
        {setParams(uid('3').substr(1), "k", nullptr), unknown},
        {setParams(uid('3') + "0", "k", nullptr), unknown},
        {setParams("nonsense", "k", nullptr), unknown},
        {setParams(uid('3').replace(0, 1, "-"), "k", nullptr), unknown},
        // Token forms are upper case.
        {setParams("abcdefg.abcd.abcdefg", "k", nullptr), unknown},
        // Forms that are known go on to the gate.
        {setParams(uid('3'), "k", nullptr), "NotAuthenticated: " + std::string(kNotAuthenticated)},
        {setParams(uid('2'), "k", nullptr), "NotAuthenticated: " + std::string(kNotAuthenticated)},
        {setParams(uid('1'), "k", nullptr), "NotAuthenticated: " + std::string(kNotAuthenticated)},
        {setParams("ABCDEFG.ABCD.ABCDEFG", "k", nullptr), "NotAuthenticated: " + std::string(kNotAuthenticated)},
        {setParams("ABCDEFG-ABCD-ABCDEFG", "k", nullptr), "NotAuthenticated: " + std::string(kNotAuthenticated)},
    };
    for (const char* method : {"send.updateObjectUserData", "send.deleteObjectUserData"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(method) + " " + row.parameters);
            // "value" is not read by the deletion.
            if (std::string(method) == "send.deleteObjectUserData" &&
                row.parameters.find("\"value\"") != std::string::npos)
                continue;
            const Answer answer = anonymous->call(method, row.parameters);
            ASSERT_TRUE(answer.received);
            EXPECT_FALSE(answer.success);
            EXPECT_EQ(failureOf(answer).rfind(row.failure, 0), 0u) << answer.text;
            // A logged-in caller gets the same answer for a form no object has.
            if (row.failure == unsupported || row.failure == unknown) {
                EXPECT_EQ(failureOf(owner->call(method, row.parameters)), row.failure);
            }
        }
    }
    // Nothing changed on any object.
    for (const Kind& kind : kindsOf(sObjects)) {
        const Answer object = owner->call(kind.getMethod, std::string("{\"") + kind.getKey + "\":\"" + kind.id + "\"}");
        ASSERT_TRUE(object.success) << object.text;
        EXPECT_TRUE(userDataOf(object.returned()).empty()) << kind.name << ": " << object.text;
    }
    EXPECT_EQ(readAll(server().stateDir() / "tokens" / "tokens.json"), tokensBefore);
}

TEST_F(UserDataTest, EachKindNeedsItsOwnBitAndOnlyTheOwnersReach) {
    const Gate P = Gate::Passes, N = Gate::NotAuthenticated, L = Gate::LacksPermission;
    struct Row {
        std::string id;
        const char* kind;
        // superuser, wrangler, owner, other, unauthenticated, download token,
        // API token (mask 2: none of the kinds' bits).
        std::vector<Gate> gates;
    };
    // A download token's fixed mask holds the destination and transfer
    // bits, not the manifest or token ones.
    const std::vector<Row> rows = {
        {sObjects.destination, "destination", {P, P, P, P, N, P, L}},
        {sObjects.transfer, "transfer", {P, P, P, P, N, P, L}},
        {sObjects.manifest, "manifest", {P, P, P, P, N, L, L}},
        {sObjects.downloadToken, "download token", {P, P, P, P, N, L, L}},
        {sObjects.apiToken, "API token", {P, P, P, P, N, L, L}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        expectGate(server(), "send.deleteObjectUserData", setParams(row.id, "gate", nullptr), row.gates);
        const std::string value = "g";
        expectGate(server(), "send.updateObjectUserData", setParams(row.id, "gate", &value), row.gates);
    }

    // Another user passes the gate and meets the owner's not-found answer;
    // nothing of the owner's changes.
    auto other = server().connect(Role::Other);
    auto owner = server().connect(Role::Owner);
    ASSERT_TRUE(other && owner);
    const std::vector<std::pair<std::string, std::string>> notFound = {
        {sObjects.destination,
         "DestinationNotFound: Could not access destination '" + sObjects.destination + "': Destination not found."},
        {sObjects.transfer, transferNotFound(sObjects.transfer)},
        {sObjects.manifest,
         "ManifestNotFound: Could not access manifest '" + sObjects.manifest + "': Manifest not found."},
        {sObjects.downloadToken,
         "SharedTokenNotFound: Could not access token '" + sObjects.downloadToken + "': Token not found."},
        {sObjects.apiToken,
         "SharedTokenNotFound: Could not access token '" + sObjects.apiToken + "': Token not found."},
    };
    const std::string value = "theirs";
    for (const auto& [id, failure] : notFound) {
        SCOPED_TRACE(id);
        EXPECT_EQ(failureOf(other->call("send.updateObjectUserData", setParams(id, "other", &value))), failure);
        EXPECT_EQ(failureOf(other->call("send.deleteObjectUserData", setParams(id, "gate", nullptr))), failure);
    }
    // A transfer id this server never made: the gate first, then not found.
    const std::string stranger = std::string("0123456789abcdef") + "2" + "000000000000000";
    EXPECT_EQ(failureOf(owner->call("send.updateObjectUserData", setParams(stranger, "k", &value))),
              transferNotFound(stranger));
    auto apiUser = server().connect(Role::ApiToken);
    ASSERT_TRUE(apiUser);
    EXPECT_EQ(failureOf(apiUser->call("send.updateObjectUserData", setParams(stranger, "k", &value))),
              "InsufficientPermissions: " + std::string(kLacksPermission));

    for (const Kind& kind : kindsOf(sObjects)) {
        SCOPED_TRACE(kind.name);
        const Answer object = owner->call(kind.getMethod, std::string("{\"") + kind.getKey + "\":\"" + kind.id + "\"}");
        ASSERT_TRUE(object.success) << object.text;
        for (const auto& [key, held] : userDataOf(object.returned())) EXPECT_NE(key, "other") << object.text;
        // Clean up what the passing roles set.
        EXPECT_TRUE(owner->call("send.deleteObjectUserData", setParams(kind.id, "gate", nullptr)).success);
    }
}

// User data needs no token switch: a kind that is on keeps its user data
// changeable, and one switched off answers as the token manager does (it
// holds no such tokens then), never with the token methods' refusal.
TEST_F(UserDataTest, TokenUserDataFollowsTheTokenManagerNotTheSwitches) {
    MethodServer own;
    ASSERT_TRUE(own.start());
    ASSERT_TRUE(own.prepareTokenRoles());
    const std::string download = own.downloadToken();
    const std::string api = own.apiToken();
    ASSERT_EQ(own.stop(), 0);
    MethodServer::Options options;
    options.extra = {"--api-disable-shared-tokens"};
    ASSERT_TRUE(own.start(options));
    auto owner = own.connect(Role::Owner);
    ASSERT_TRUE(owner);
    const std::string value = "on";
    const Answer set = owner->call("send.updateObjectUserData", setParams(api, "k", &value));
    ASSERT_TRUE(set.success) << set.text;
    EXPECT_EQ(userDataOf(set.returned()), (Pairs{{"k", "on"}}));
    const Answer deleted = owner->call("send.deleteObjectUserData", setParams(api, "k", nullptr));
    ASSERT_TRUE(deleted.success) << deleted.text;
    EXPECT_TRUE(userDataOf(deleted.returned()).empty());

    const std::string notFound = "SharedTokenNotFound: Could not access token '" + download + "': Token not found.";
    EXPECT_EQ(failureOf(owner->call("send.updateObjectUserData", setParams(download, "k", &value))), notFound);
    EXPECT_EQ(failureOf(owner->call("send.deleteObjectUserData", setParams(download, "k", nullptr))), notFound);
    EXPECT_EQ(failureOf(owner->call("send.getSharedToken", R"({"token":")" + download + "\"}")),
              "OperationFailed: Server does not support shared tokens.");
    EXPECT_EQ(own.stop(), 0);
}

} // namespace
