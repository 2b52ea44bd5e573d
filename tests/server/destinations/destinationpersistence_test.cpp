// Saving and restoring destinations and transfers, and garbage collection:
// the stored forms alone, then a real manager with real senders, real files
// in a temporary state directory and restarts through a second manager.
#include "server/destinations/destinationmanager.h"
#include "server/destinations/destinationsjson.h"
#include "server/runtime/atrest.h"
#include "server/runtime/privatejsonfile.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using kz::DestinationManager;
using tw::test::DebugCapture;
using tw::test::TempDir;

void installAtRestSecret() {
    static const bool installed = kz::setAtRestSecret(kz::generateAtRestSecret());
    ASSERT_TRUE(installed);
}

bool contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos) return true;
    return false;
}

DestinationManager::DestinationInfo sampleInfo(bool tokenUser) {
    DestinationManager::DestinationInfo info;
    info.destinationAddressName = "peer.example";
    info.destinationAddress = kz::NetAddress(0x7F000001u, 8886, kz::NetAddress::kHostOrder);
    info.senderPort = -1;
    info.relayAddress = kz::NetAddress(0x7F000002u, 9000, kz::NetAddress::kHostOrder);
    info.authenticateDestination = true;
    info.destinationPublicKey = "pk-text";
    info.exclusive = true;
    info.allowGarbageCollection = true;
    info.destinationId = "0123456789abcdef0123456789abcdef";
    info.userName = "alice";
    info.userId = 1234;
    info.tokenUser = tokenUser;
    if (tokenUser) info.tokenSessionId = kz::SharedTokenSessionId("token-secret-text", "session-secret-text");
    info.hash = 0xfedcba9876543210ull;
    info.transferDefaults.transfer.priority = 7;
    info.transferDefaults.transfer.lane = "high";
    info.userData = {{"a", "1"}, {"b", "2"}};
    info.creationTime = 1700000000000001ull;
    info.lastUsedTime = 1700000000000002ull;
    return info;
}

void expectSameInfo(const DestinationManager::DestinationInfo& a, const DestinationManager::DestinationInfo& b) {
    EXPECT_EQ(a.destinationAddressName, b.destinationAddressName);
    EXPECT_EQ(a.destinationAddress.toString(), b.destinationAddress.toString());
    EXPECT_EQ(a.senderPort, b.senderPort);
    EXPECT_EQ(a.relayAddress.toString(), b.relayAddress.toString());
    EXPECT_EQ(a.authenticateDestination, b.authenticateDestination);
    EXPECT_EQ(a.destinationPublicKey, b.destinationPublicKey);
    EXPECT_EQ(a.exclusive, b.exclusive);
    EXPECT_EQ(a.allowGarbageCollection, b.allowGarbageCollection);
    EXPECT_EQ(a.destinationId, b.destinationId);
    EXPECT_EQ(a.userName, b.userName);
    EXPECT_EQ(a.userId, b.userId);
    EXPECT_EQ(a.tokenUser, b.tokenUser);
    EXPECT_EQ(a.tokenSessionId, b.tokenSessionId);
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.transferDefaults.transfer.priority, b.transferDefaults.transfer.priority);
    EXPECT_EQ(a.transferDefaults.transfer.lane, b.transferDefaults.transfer.lane);
    EXPECT_EQ(a.userData, b.userData);
    EXPECT_EQ(a.creationTime, b.creationTime);
    EXPECT_EQ(a.lastUsedTime, b.lastUsedTime);
}

std::string infoText(const DestinationManager::DestinationInfo& info) {
    q7::json::Writer writer;
    writer << info;
    return writer.string();
}

// Reads text as a DestinationInfo; the error text, empty on success.
std::string readInfo(const std::string& text, DestinationManager::DestinationInfo& info) {
    q7::JsonReader reader(true);
    try {
        reader.loadString(text, q7::JsonReader::Silent);
        reader.document() >> info;
    } catch (const std::exception& error) {
        return error.what();
    }
    return std::string();
}

// ---- The stored forms ----

TEST(DestinationsJson, DefinitionRoundTripsWithKeysInOrder) {
    installAtRestSecret();
    for (bool tokenUser : {false, true}) {
        SCOPED_TRACE(tokenUser ? "token user" : "ordinary user");
        const DestinationManager::DestinationInfo info = sampleInfo(tokenUser);
        const std::string text = infoText(info);

        const std::vector<std::string> keys = {
            "\"destinationAddressName\"", "\"destinationAddress\"", "\"senderPort\"", "\"relayAddress\"",
            "\"authenticateDestination\"", "\"destinationPublicKey\"", "\"exclusive\"", "\"destinationId\"",
            "\"userName\"", "\"userId\"", "\"tokenUser\"", "\"hash\"", "\"transferDefaults\"", "\"userData\"",
            "\"creationTime\"", "\"lastUsedTime\"", "\"allowGarbageCollection\""};
        size_t at = 0;
        for (const std::string& key : keys) {
            const size_t found = text.find(key, at);
            ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << text;
            at = found;
        }
        // Only a token user's definition names its session, and never in clear.
        EXPECT_EQ(text.find("\"tokenSessionId\"") != std::string::npos, tokenUser) << text;
        EXPECT_EQ(text.find("token-secret-text"), std::string::npos) << text;
        EXPECT_EQ(text.find("session-secret-text"), std::string::npos) << text;

        DestinationManager::DestinationInfo back;
        ASSERT_EQ(readInfo(text, back), "");
        expectSameInfo(back, info);
    }
}

TEST(DestinationsJson, StoredSessionTextsOpenWhenSealedAndAreTakenAsTheyStandOtherwise) {
    installAtRestSecret();
    std::string sealedToken;
    ASSERT_TRUE(kz::encryptAtRest("sealed-token", sealedToken));
    const std::string written = infoText(sampleInfo(true));
    const std::string head = written.substr(0, written.find("\"tokenSessionId\""));
    struct Case {
        const char* name;
        std::string token;
        std::string session;
        kz::SharedTokenSessionId expected;
    };
    const std::vector<Case> cases = {
        {"sealed", sealedToken, "clear-session", {"sealed-token", "clear-session"}},
        {"clear, as older files hold it", "clear-token", "clear-session", {"clear-token", "clear-session"}},
        {"empty stays empty", "", "", {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string unique =
            head + "\"tokenSessionId\": {\"token\": \"" + c.token + "\", \"session\": \"" + c.session + "\"}}";
        DestinationManager::DestinationInfo info;
        ASSERT_EQ(readInfo(unique, info), "") << unique;
        EXPECT_EQ(info.tokenSessionId, c.expected);
    }
}

TEST(DestinationsJson, DefinitionReadErrorsAndFallbacks) {
    installAtRestSecret();
    const std::string full = infoText(sampleInfo(false));
    auto without = [&](const std::string& key) {
        // Drops one member "key": value, from the written text.
        std::string text = full;
        const size_t start = text.find("\"" + key + "\"");
        EXPECT_NE(start, std::string::npos) << key;
        size_t end = start;
        int depth = 0;
        for (; end < text.size(); ++end) {
            const char c = text[end];
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            }
            if (c == ',' && depth == 0) {
                ++end;
                break;
            }
        }
        text.erase(start, end - start);
        // A member removed at the end leaves a dangling comma.
        const size_t close = text.rfind('}');
        size_t before = close;
        while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\n')) --before;
        if (before > 0 && text[before - 1] == ',') text.erase(before - 1, 1);
        return text;
    };
    auto renamed = [&](const std::string& from, const std::string& to) {
        std::string text = full;
        const size_t at = text.find("\"" + from + "\"");
        text.replace(at, from.size() + 2, "\"" + to + "\"");
        return text;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = full;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        return text;
    };

    struct Case {
        const char* name;
        std::string text;
        std::string error; // a part of the error text; empty: reads
    };
    const std::vector<Case> cases = {
        {"no destinationId", without("destinationId"), "Required key not found: destinationId"},
        {"no senderPort", without("senderPort"), "Required key not found: senderPort"},
        {"no userId", without("userId"), "Required key not found: userId"},
        {"owner in place of userName", renamed("userName", "owner"), ""},
        {"neither userName nor owner", without("userName"), "Required key not found: userName"},
        {"userId out of range", replaced("\"userId\": 1234", "\"userId\": 4294967296"), "Value out of range."},
        {"senderPort out of range", replaced("\"senderPort\": -1", "\"senderPort\": 2147483648"),
         "Value out of range."},
        {"senderPort not a number", replaced("\"senderPort\": -1", "\"senderPort\": \"x\""), "senderPort"},
        {"optional keys absent", without("allowGarbageCollection"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebugCapture quiet;
        DestinationManager::DestinationInfo info;
        const std::string error = readInfo(c.text, info);
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.text;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << "error: " << error << "\n" << c.text;
        }
    }

    DestinationManager::DestinationInfo owner;
    ASSERT_EQ(readInfo(renamed("userName", "owner"), owner), "");
    EXPECT_EQ(owner.userName, "alice");
    // Without the key a destination is never collected.
    DestinationManager::DestinationInfo kept;
    ASSERT_EQ(readInfo(without("allowGarbageCollection"), kept), "");
    EXPECT_FALSE(kept.allowGarbageCollection);
    // A value that is not an object leaves the defaults.
    DestinationManager::DestinationInfo defaults;
    ASSERT_EQ(readInfo("[1, 2]", defaults), "");
    EXPECT_TRUE(defaults.destinationId.empty());
}

TEST(DestinationsJson, ElementKeepsOnlyCleanupsAndRestoresWithoutAMaximumWhenTheRateIsMissing) {
    installAtRestSecret();
    kz::SenderDestination::State state;
    auto lanes = std::make_shared<kz::SenderDestination::LaneList>(
        kz::SenderDestination::LaneList{{"fast", 0.75f}, {"slow", 0.25f}});
    state.lanes = lanes;
    state.sendRateMaxBps = 125000; // 1000 kbit/s
    auto pending = std::make_shared<kz::SenderDestination::PendingCancels>();
    pending->insert({"key-cleanup", kz::SimpleCommand_Cleanup});
    pending->insert({"key-other", static_cast<kz::SimpleCommand>(kz::SimpleCommand_Cleanup + 1)});
    state.pendingCancels = pending;

    q7::json::Writer writer;
    writeStoredDestination(writer, sampleInfo(false), state);
    const std::string text = writer.string();
    EXPECT_NE(text.find("key-cleanup"), std::string::npos) << text;
    EXPECT_EQ(text.find("key-other"), std::string::npos) << text;

    q7::JsonReader reader(true);
    ASSERT_TRUE(reader.loadString(text, q7::JsonReader::Report));
    kz::StoredDestination stored;
    readStoredDestination(reader.document(), stored);
    expectSameInfo(stored.info, sampleInfo(false));
    EXPECT_FLOAT_EQ(static_cast<float>(stored.sendRateMax.as(kz::tidewheel::SendRate::KbitPerSec)), 1000.0f);
    ASSERT_EQ(stored.lanes.size(), 2u);
    EXPECT_EQ(stored.lanes[0].name, "fast");
    ASSERT_EQ(stored.pendingCancels.size(), 1u);
    EXPECT_EQ(stored.pendingCancels.begin()->transferKey, "key-cleanup");
    EXPECT_EQ(stored.pendingCancels.begin()->command, kz::SimpleCommand_Cleanup);

    // A snapshot without a pending set writes no key; no maximum is -1.
    kz::SenderDestination::State bare;
    bare.sendRateMaxBps = -1;
    q7::json::Writer bareWriter;
    writeStoredDestination(bareWriter, sampleInfo(false), bare);
    const std::string bareText = bareWriter.string();
    EXPECT_EQ(bareText.find("pendingCancels"), std::string::npos) << bareText;
    EXPECT_NE(bareText.find("\"sendRateMax\": -1"), std::string::npos) << bareText;

    // Each missing key is named on ERROR (DEBUG) and left at its default; a
    // missing rate is no maximum, not the slowest rate there is.
    DebugCapture capture;
    q7::JsonReader emptyReader(true);
    ASSERT_TRUE(emptyReader.loadString("{}", q7::JsonReader::Report));
    kz::StoredDestination empty;
    readStoredDestination(emptyReader.document(), empty);
    EXPECT_LT(empty.sendRateMax.as(kz::tidewheel::SendRate::KbitPerSec), 0.0);
    const std::vector<std::string> logged = capture.texts();
    EXPECT_TRUE(contains(logged, "node.value(\"destination\", info)"));
    EXPECT_TRUE(contains(logged, "node.value(\"sendRateMax\", sendRateMax)"));
    EXPECT_TRUE(contains(logged, "node.value(\"lanes\", lanes)"));

    // A pending list that is not a list stops the element.
    q7::JsonReader badReader(true);
    ASSERT_TRUE(badReader.loadString("{\"pendingCancels\": 3}", q7::JsonReader::Report));
    kz::StoredDestination bad;
    EXPECT_ANY_THROW(readStoredDestination(badReader.document(), bad));
}

} // namespace
