// Saving and restoring destinations and transfers, and garbage collection:
// the stored forms alone, then a real manager with real senders, real files
// in a temporary state directory and restarts through a second manager.
#include "server/destinations/destinationmanager.h"
#include "server/destinations/destinationsjson.h"
#include "server/manifest/manifestmaker.h"
#include "server/manifest/manifestmanager.h"
#include "server/receiver/receiver.h"
#include "server/runtime/atrest.h"
#include "server/runtime/privatejsonfile.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/eventlog.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"

#include "tests/server/destinations/destinationmanager_testpeer.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using kz::DestinationManager;
using kz::DestinationManagerTestPeer;
using tw::test::DebugCapture;
using tw::test::TempDir;

// Installs one at-rest secret for the whole process. The function-local static is initialised only
// on the first call, so every later test reuses the same secret and only re-checks the cached
// result. Sealed session texts written by one manager can therefore be opened by the next manager
// in the same test.
void installAtRestSecret() {
    static const bool installed = kz::setAtRestSecret(kz::generateAtRestSecret());
    ASSERT_TRUE(installed);
}

// Matches substrings, not whole lines: true as soon as any text contains part, and false for an
// empty list. The log and error checks below use it to match a known prefix inside a longer line.
bool contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos) return true;
    return false;
}

// Gives every field a distinct value that differs from its default, so a write or read that drops,
// swaps or resets any member fails the comparison. Only the token-user form gets a session id,
// because the writer emits tokenSessionId only for token users.
DestinationManager::DestinationInfo sampleInfo(bool tokenUser) {
    DestinationManager::DestinationInfo info;
    info.destinationAddressName = "peer.example";
    info.destinationAddress = kz::NetAddress(0x7F000001u, 8886, kz::NetAddress::kHostOrder);
    // The written text then holds "\"senderPort\": -1". The out-of-range and busy-port cases below
    // search for exactly that text and replace it.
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

// The key hash is left out when a destination came back over a new
// connection: the hash is made from the connection's id.
void expectSameInfo(const DestinationManager::DestinationInfo& a, const DestinationManager::DestinationInfo& b,
                    bool sameConnection = true) {
    // Addresses are compared through toString, so a restored address only has to print the same as
    // the original.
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
    if (sameConnection) {
        EXPECT_EQ(a.hash, b.hash);
    }
    EXPECT_EQ(a.transferDefaults.transfer.priority, b.transferDefaults.transfer.priority);
    EXPECT_EQ(a.transferDefaults.transfer.lane, b.transferDefaults.transfer.lane);
    EXPECT_EQ(a.userData, b.userData);
    EXPECT_EQ(a.creationTime, b.creationTime);
    EXPECT_EQ(a.lastUsedTime, b.lastUsedTime);
}

// Goes through the same operator<< that the manager uses for a definition. The returned text is
// the input for the key-order, sealing and read-error checks.
std::string infoText(const DestinationManager::DestinationInfo& info) {
    q7::json::Writer writer;
    writer << info;
    return writer.string();
}

// Reads text as a DestinationInfo; the error text, empty on success.
std::string readInfo(const std::string& text, DestinationManager::DestinationInfo& info) {
    // Errors from parsing and from operator>> both arrive as exceptions. Catching them here lets
    // each case compare only a part of the message text instead of crashing the test.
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
    // Each assertion runs once for an ordinary user and once for a token user, because only the
    // second writes a session member.
    for (bool tokenUser : {false, true}) {
        SCOPED_TRACE(tokenUser ? "token user" : "ordinary user");
        const DestinationManager::DestinationInfo info = sampleInfo(tokenUser);
        const std::string text = infoText(info);

        // The keys are listed in the order the writer must emit them. The surrounding quotes keep
        // "destinationAddress" from matching inside "destinationAddressName".
        const std::vector<std::string> keys = {
            "\"destinationAddressName\"", "\"destinationAddress\"", "\"senderPort\"", "\"relayAddress\"",
            "\"authenticateDestination\"", "\"destinationPublicKey\"", "\"exclusive\"", "\"destinationId\"",
            "\"userName\"", "\"userId\"", "\"tokenUser\"", "\"hash\"", "\"transferDefaults\"", "\"userData\"",
            "\"creationTime\"", "\"lastUsedTime\"", "\"allowGarbageCollection\""};
        size_t at = 0;
        for (const std::string& key : keys) {
            // Each search starts where the previous key was found. Take a text where senderPort
            // came before destinationAddress: the search for senderPort would start past it,
            // return npos and fail.
            const size_t found = text.find(key, at);
            ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << text;
            at = found;
        }
        // Only a token user's definition names its session, and never in clear.
        EXPECT_EQ(text.find("\"tokenSessionId\"") != std::string::npos, tokenUser) << text;
        EXPECT_EQ(text.find("token-secret-text"), std::string::npos) << text;
        EXPECT_EQ(text.find("session-secret-text"), std::string::npos) << text;

        DestinationManager::DestinationInfo back;
        // An empty string is readInfo's success value. Any other result is the message of the
        // exception the read threw.
        ASSERT_EQ(readInfo(text, back), "");
        // The default sameConnection compares the hash as well, since nothing here changed the
        // connection.
        expectSameInfo(back, info);
    }
}

TEST(DestinationsJson, StoredSessionTextsOpenWhenSealedAndAreTakenAsTheyStandOtherwise) {
    installAtRestSecret();
    std::string sealedToken;
    // The sealed form comes from the same at-rest secret the reader uses. That is why the "sealed"
    // case expects it to open back to "sealed-token".
    ASSERT_TRUE(kz::encryptAtRest("sealed-token", sealedToken));
    const std::string written = infoText(sampleInfo(true));
    // Cuts the written text just before the session member. Each case then appends its own session
    // object followed by the outer closing brace. This relies on tokenSessionId being the last
    // member a token user's definition writes, since everything from it on is dropped.
    const std::string head = written.substr(0, written.find("\"tokenSessionId\""));
    struct Case {
        const char* name;
        std::string token;
        std::string session;
        kz::SharedTokenSessionId expected;
    };
    // The token of the first case is sealed and its session is not, so a single read shows the
    // reader handling each text on its own terms.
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
    // Scans from the key to the end of its value. The depth count makes commas inside a nested
    // value, such as the one between "a" and "b" in userData, not end the member. A comma at depth
    // 0 is taken with the member. A closing brace at depth 0 means the member was last, and the
    // scan stops before that brace.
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
        // Removes the key, its value and its comma. Whitespace after that comma stays, which the
        // reader accepts.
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
        // The length plus two covers the key and both of its quotes, so only the key text changes
        // and its value stays.
        text.replace(at, from.size() + 2, "\"" + to + "\"");
        return text;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = full;
        // Matches exact written text, including the space after the colon. The expectation flags a
        // case whose pattern the writer does not produce.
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
    // 4294967296 is 2^32, one more than the largest 32-bit unsigned value. 2147483648 is 2^31, one
    // more than the largest 32-bit signed value. The reader must reject both instead of cutting
    // them down.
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
        // The capture is held while each case reads. Its entries are not checked in this loop.
        DebugCapture quiet;
        DestinationManager::DestinationInfo info;
        const std::string error = readInfo(c.text, info);
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.text;
        } else {
            // Only the listed part has to appear. The full message may carry more context around
            // it.
            EXPECT_NE(error.find(c.error), std::string::npos) << "error: " << error << "\n" << c.text;
        }
    }

    DestinationManager::DestinationInfo owner;
    // A definition that names "owner" instead of "userName" still fills userName with the stored
    // name.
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
    // Bytes per second: 125000 × 8 = 1,000,000 bits per second, which is the 1000 kbit/s that the
    // read-back check expects.
    state.sendRateMaxBps = 125000; // 1000 kbit/s
    auto pending = std::make_shared<kz::SenderDestination::PendingCancels>();
    // Of the two pending entries, only the one whose command is SimpleCommand_Cleanup should reach
    // the text. The other command value is there to be filtered out.
    pending->insert({"key-cleanup", kz::SimpleCommand_Cleanup});
    pending->insert({"key-other", static_cast<kz::SimpleCommand>(kz::SimpleCommand_Cleanup + 1)});
    state.pendingCancels = pending;

    q7::json::Writer writer;
    // Writes the definition together with the sender's snapshot, meaning its rate, lanes and
    // pending cancels, as one destinations-file element.
    writeStoredDestination(writer, sampleInfo(false), state);
    const std::string text = writer.string();
    EXPECT_NE(text.find("key-cleanup"), std::string::npos) << text;
    EXPECT_EQ(text.find("key-other"), std::string::npos) << text;

    q7::JsonReader reader(true);
    ASSERT_TRUE(reader.loadString(text, q7::JsonReader::Report));
    kz::StoredDestination stored;
    readStoredDestination(reader.document(), stored);
    expectSameInfo(stored.info, sampleInfo(false));
    // The stored rate is compared in kbit/s, so this also checks the unit conversion: 125000 B/s
    // reads back as 1000 kbit/s.
    EXPECT_FLOAT_EQ(static_cast<float>(stored.sendRateMax.as(kz::tidewheel::SendRate::KbitPerSec)), 1000.0f);
    ASSERT_EQ(stored.lanes.size(), 2u);
    // Lanes come back in the order they were written, so the first one is still "fast".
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
    // A negative rate means no maximum. A reader that defaulted to zero would instead throttle the
    // destination to nothing.
    EXPECT_LT(empty.sendRateMax.as(kz::tidewheel::SendRate::KbitPerSec), 0.0);
    const std::vector<std::string> logged = capture.texts();
    // The ERROR text names the failing read call, so each missing key is checked through its call
    // expression.
    EXPECT_TRUE(contains(logged, "node.value(\"destination\", info)"));
    EXPECT_TRUE(contains(logged, "node.value(\"sendRateMax\", sendRateMax)"));
    EXPECT_TRUE(contains(logged, "node.value(\"lanes\", lanes)"));

    // A pending list that is not a list stops the element.
    q7::JsonReader badReader(true);
    ASSERT_TRUE(badReader.loadString("{\"pendingCancels\": 3}", q7::JsonReader::Report));
    kz::StoredDestination bad;
    // A pendingCancels value of the wrong type throws out of the element, unlike a missing key,
    // which is only logged and left at its default.
    EXPECT_ANY_THROW(readStoredDestination(badReader.document(), bad));
}

// ---- A real manager over a state directory ----

// A UDP port on 127.0.0.1 that nobody reads: the senders' peer. Nothing
// answers, so transfers stay queued and nothing reaches the network beyond
// loopback.
class SinkPort {
public:
    // Binds to port 0 on loopback, since the zero-initialised sin_port asks the kernel for a free
    // port, then reads the chosen port back with getsockname. On failure the test is marked
    // failed, but the object still exists with port 0.
    SinkPort() {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no sink port";
        // getsockname returns the port in network byte order, so it is converted before use.
        mPort = ntohs(address.sin_port);
    }
    // The socket stays bound for the object's whole life, which keeps the port taken while any
    // sender points at it.
    ~SinkPort() {
        if (mFd >= 0) ::close(mFd);
    }
    // Copying is deleted because two copies would close the same descriptor twice.
    SinkPort(const SinkPort&) = delete;
    SinkPort& operator=(const SinkPort&) = delete;
    uint16_t port() const { return mPort; }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

// True only when the request was accepted, carries request data, and that data reaches a ready
// state within waitFor's limit. Without request data the check short-circuits and nothing waits.
template <typename T>
bool ready(const kz::AsyncResponse<T>& response) {
    return response.success() && response.requestData() &&
           tw::test::waitFor([&] { return kz::RequestDataBase::isReady(response.requestData()->getState()); });
}

// The process's own account, authenticated without a password as the
// restored records are.
boost::intrusive_ptr<kz::User> PersistenceTestOwner() {
    // Uses the effective uid's account. If no entry is found the test fails, and an empty name is
    // passed on.
    const passwd* entry = ::getpwuid(::geteuid());
    EXPECT_NE(entry, nullptr);
    auto user = kz::User::createAsUserNoPassword(entry ? entry->pw_name : "", ::geteuid());
    // A user created without a password must authenticate with an empty one, as the restored
    // records do.
    EXPECT_TRUE(user->auth(""));
    return user;
}

// The suite sets the user layer up as root: in the private /etc.
const auto* const sPrivateEtc = tw::test::addPrivateEtcEnvironment();

// Each test gets a fresh temporary directory, sink port and in-memory manifest store. Every
// manager it starts is owned by mManagers and shut down in TearDown, so a test that stops early
// still leaves no senders running.
class PersistenceTest : public ::testing::Test {
protected:
    // Any port but the senders' own: the automatic port choice refuses a
    // local peer the receive port.
    static constexpr uint16_t kReceivePort = 1;

    // Runs once for the whole suite. The key pair made here is kept in statics, so every manager,
    // including one restarted within a test, starts with the same keys.
    static void SetUpTestSuite() {
        kz::initUser("", {}, {});
        kz::TriggerManager::init();
        // Before any thread: making a key touches the crypto library's
        // shared curve objects.
        if (sPrivateKey.empty()) {
            ASSERT_TRUE(kz::SecureSocket::generatePersistentKeys(sPrivateKey, sPublicKey));
        }
    }

    // Sets up the event log and manifest store before any manager exists. The state directory is
    // only named here, not created, so the "no file" and "no directory" cases start from nothing.
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        installAtRestSecret();
        kz::EventLog::init();
        ASSERT_TRUE(kz::EventLog::get()->start());
        mStateDir = mDir / "state";
        // Making manifests and transfers takes on the owner's identity for
        // the file work, on this thread.
        kz::User::allowDowngrade();
        // The manifest store the server hands the manager; kept in memory
        // across the restarts here, so its counts show every reference.
        mStore = std::make_unique<kz::ManifestManager>(kz::makeInstanceId(kz::InstanceTypeServer));
        ASSERT_TRUE(mStore->init(fs::path()).success());
    }

    // Managers are shut down before the manifest data and the store are released. Their release
    // callback calls mStore->removeReference, so resetting the store first would leave that
    // callback pointing at nothing. upgradeThread undoes the allowDowngrade made in SetUp.
    void TearDown() override {
        for (auto& manager : mManagers) shutDown(*manager);
        mManagers.clear();
        mManifests.clear();
        mStore.reset();
        kz::User::upgradeThread();
        kz::EventLog::get()->stop();
        kz::EventLog::term();
    }

    static boost::intrusive_ptr<kz::User> owner() { return PersistenceTestOwner(); }

    // A manager started on the state directory, as a server starts it.
    DestinationManager& startManager(bool persistDestinations = true, bool persistTransfers = true) {
        return startManagerAt(mStateDir, persistDestinations, persistTransfers);
    }

    // Unless startLoads is set, the manager is started without a state
    // directory and then given the directories start would set, so that the
    // test runs the loaders itself (load below) and sees each one's result.
    DestinationManager& startManagerAt(const fs::path& stateDir, bool persistDestinations, bool persistTransfers,
                                       bool startLoads = false, kz::Response* result = nullptr) {
        // Each manager gets a new instance id, so a restart is a separate instance reading the
        // same files.
        auto manager = std::make_unique<DestinationManager>(kz::makeInstanceId(kz::InstanceTypeServer));
        // The balancer has no receivers but shares the fixture's receiver mutex, which it is given
        // before the manager uses it.
        auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
        balancer->setReceiverMutex(&mReceiversMutex);
        manager->setRateBalancer(balancer);
        // The release callback and the add-reference callback given to start both act on the
        // fixture's store. This is how the tests count manifest references across restarts.
        manager->setReleaseManifestFn([this](const std::string& id) { (void)mStore->removeReference(id); });
        // The state directory is passed to start only when startLoads is set. Otherwise an empty
        // path is passed, so start loads nothing, and the directories are set afterwards.
        const kz::Response started =
            manager->start(sPublicKey, sPrivateKey, kz::SecureSocket::MinCipher(0), startLoads ? stateDir : fs::path(),
                           persistDestinations, persistTransfers, false, 0, {kReceivePort}, kz::NetAddress(), true,
                           [this](const std::string& id) { return mStore->addReference(id); });
        // When the caller asks for the result, it checks success itself, which lets a test capture
        // the log lines of a loading start.
        if (result) *result = started;
        else EXPECT_TRUE(started.success()) << started.message();
        // A kind that is not persisted gets an empty directory, so its loaders and savers have
        // nowhere to read or write.
        if (!startLoads && !stateDir.empty()) {
            DestinationManagerTestPeer::setStateDirectories(*manager,
                                                            persistDestinations ? stateDir / "destinations" : fs::path(),
                                                            persistTransfers ? stateDir / "transfers" : fs::path());
        }
        // The vector holds unique_ptrs, so the returned reference stays valid while the vector
        // grows. It is invalid after stopManager or TearDown.
        mManagers.push_back(std::move(manager));
        return *mManagers.back();
    }

    // What start loads, in its order.
    void load(DestinationManager& manager, bool* destinations = nullptr, bool* transfers = nullptr) {
        // Destinations load before transfers because a transfer is restored onto its destination.
        // With no destinations loaded, each transfer fails with "Destination not found".
        const bool loadedDestinations = manager.deserializeDestinations();
        if (destinations) *destinations = loadedDestinations;
        const bool loadedTransfers =
            manager.deserializeTransfers([this](const std::string& id) { return mStore->addReference(id); });
        if (transfers) *transfers = loadedTransfers;
    }

    // The shutdown order of a server: sends stop, saves, senders stop,
    // records go.
    static void shutDown(DestinationManager& manager) {
        manager.stopSends();
        manager.stop();
        manager.clear();
    }

    // Shuts the manager down, then destroys it by erasing it from mManagers, so TearDown does not
    // shut it down a second time. Any reference the caller held is dangling afterwards.
    void stopManager(DestinationManager& manager) {
        shutDown(manager);
        for (auto it = mManagers.begin(); it != mManagers.end(); ++it) {
            if (it->get() != &manager) continue;
            mManagers.erase(it);
            return;
        }
    }

    // Points the destination at the sink port, so its sender starts but is never answered. The
    // exclusive and collectable flags let tests make destinations that stay distinct or that
    // garbage collection may take.
    DestinationManager::DestinationInfo peerInfo(bool exclusive = false, bool collectable = false) const {
        DestinationManager::DestinationInfo info;
        info.destinationAddressName = "127.0.0.1";
        info.destinationAddress = kz::NetAddress(INADDR_LOOPBACK, mSink.port(), kz::NetAddress::kHostOrder);
        info.senderPort = -1;
        info.exclusive = exclusive;
        info.allowGarbageCollection = collectable;
        return info;
    }

    std::string createDestination(DestinationManager& manager, const DestinationManager::DestinationInfo& info,
                                  double rateKbps = -1.0) {
        // With no rate given, -1 kbit/s is passed. The restart test reads a negative
        // sendRateMaxBps back for such a destination, meaning no maximum.
        const auto created = manager.createDestination(
            owner(), info, kz::tidewheel::SendRate(rateKbps, kz::tidewheel::SendRate::KbitPerSec));
        EXPECT_TRUE(created.success()) << created.message();
        return created.value().destinationInfo.destinationId;
    }

    // Copies the map while holding the manager's mutex, so the copy is consistent even while
    // senders change destinations.
    static std::map<std::string, DestinationManager::Destination> destinations(DestinationManager& manager) {
        std::lock_guard<kz::Mutex> lock(DestinationManagerTestPeer::mutex(manager));
        return DestinationManagerTestPeer::destinations(manager);
    }

    fs::path destinationsFile() const { return mStateDir / "destinations" / "destinations.json"; }

    // The copies of an unloaded destinations file.
    std::vector<fs::path> unloadedCopies() const {
        std::vector<fs::path> copies;
        if (!fs::exists(mStateDir / "destinations")) return copies;
        for (const auto& entry : fs::directory_iterator(mStateDir / "destinations"))
            if (entry.path().filename().string().find("destinations.json.unloaded-") == 0)
                copies.push_back(entry.path());
        return copies;
    }

    static inline std::string sPrivateKey;
    static inline std::string sPublicKey;

    // ---- Transfers ----

    // A stored manifest holding the one reference that a creating caller
    // takes for its transfer.
    std::string storedManifest() {
        std::string id;
        EXPECT_TRUE(mStore->createManifest(owner(), {}, {}, 0, &id, 0, nullptr).success());
        kz::ManifestManager::ManifestDataPtr data;
        EXPECT_TRUE(mStore->getManifestAddRef(owner(), id, data, kz::ManifestManager::PermissionDefault).success());
        mManifests[id] = data;
        return id;
    }

    // at throws for an id that storedManifest did not make, so counts are read only for manifests
    // this fixture created.
    uint32_t references(const std::string& manifestId) { return mManifests.at(manifestId)->references(); }

    kz::ManifestMaker::TransferManifest manifestsOf(const std::string& transferId) {
        // Each transfer gets its own 3000-byte source file named after its id. The size given to
        // addFileData matches what was written.
        const std::string name = "src/" + transferId + ".bin";
        fs::create_directories(mDir / "src");
        mDir.write(name, std::string(3000, 'x'));
        kz::ManifestMaker maker;
        std::string error;
        EXPECT_TRUE(maker.addFileData({{(mDir / name).string(), "f.bin", 3000, 1700000000000000ull, false, 0}},
                                      owner(), &error))
            << error;
        auto generated = maker.generateManifests((mDir / "recv").string(), "nobody", "pw", "", "", "", 0, 0,
                                                 kz::Manifest::OverwriteAlways, 0, transferId, {}, "",
                                                 uint64_t(1) << 40);
        EXPECT_TRUE(generated.success()) << generated.message();
        return generated.value();
    }

    // A transfer of one small file; it stays queued, since nobody answers.
    std::string sendTransfer(DestinationManager& manager, const std::string& destinationId,
                             const std::map<std::string, std::string>& userData = {}) {
        kz::TransferInfo info;
        // The id comes from the manager before creation, because the same id also names the source
        // file and goes into the generated manifests.
        info.transferId = manager.newTransferId();
        info.destinationId = destinationId;
        info.manifestId = storedManifest();
        info.destinationPath = "/dst";
        info.userData = userData;
        const auto created = manager.createTransfer(owner(), info, manifestsOf(info.transferId), 1);
        EXPECT_TRUE(created.success()) << created.message();
        return info.transferId;
    }

    kz::TransferOutput transfer(DestinationManager& manager, const std::string& transferId) {
        const auto got = manager.getTransfer(owner(), transferId, false);
        EXPECT_TRUE(got.success()) << got.message();
        return got.value();
    }

    // Fails the transfer as a user would, and waits until it has ended.
    void failTransfer(DestinationManager& manager, const std::string& transferId, const std::string& text) {
        ASSERT_TRUE(ready(manager.failTransfer(owner(), transferId, text)));
        ASSERT_TRUE(tw::test::waitFor([&] { return transfer(manager, transferId).state.isFinished(); }));
    }

    // One file per transfer, named after its id, in the transfers directory.
    fs::path transferFile(const std::string& transferId) const {
        return mStateDir / "transfers" / (transferId + ".json");
    }

    // Keeps only ERROR-channel text, so DEBUG lines such as missing-key notes do not satisfy an
    // expected error.
    static std::vector<std::string> errorLines(const DebugCapture& capture) {
        std::vector<std::string> errors;
        for (const auto& entry : capture.entries())
            if (entry.channel == q7::Debug::ERROR) errors.push_back(entry.text);
        return errors;
    }

    // Members are destroyed in reverse order, so mManagers would go before mStore even without
    // TearDown. mSink lives as long as the test, which keeps its port bound throughout.
    TempDir mDir;
    fs::path mStateDir;
    SinkPort mSink;
    kz::Mutex mReceiversMutex;
    std::unique_ptr<kz::ManifestManager> mStore;
    std::map<std::string, kz::ManifestManager::ManifestDataPtr> mManifests;
    std::vector<std::unique_ptr<DestinationManager>> mManagers;
};

// A free function, so it uses PersistenceTestOwner instead of the fixture's owner. It is true only
// for exactly two lanes whose first one has the given name, which a freshly made destination does
// not have.
bool hasLanes(DestinationManager& manager, const std::string& destinationId, const std::string& firstLane) {
    const auto got = manager.getDestination(PersistenceTestOwner(), destinationId);
    if (!got.success()) return false;
    const auto& lanes = got.value().destinationState.lanes;
    return lanes && lanes->size() == 2 && (*lanes)[0].name == firstLane;
}

TEST_F(PersistenceTest, DestinationsComeBackAfterARestartWithTheirIdsLanesAndRates) {
    DestinationManager& first = startManager();
    auto info = peerInfo(false, true);
    info.userData = {{"colour", "blue"}};
    // 800 kbit/s is 800 × 1000 / 8 = 100000 bytes per second, the value checked after the restart.
    const std::string shared = createDestination(first, info, 800.0);
    const std::string exclusive = createDestination(first, peerInfo(true, false));
    ASSERT_NE(shared, exclusive);
    const std::vector<kz::PriorityLane> lanes = {{"bulk", 0.5f}, {"urgent", 0.5f}};
    ASSERT_TRUE(ready(first.setPriorityLanesAsync(owner(), shared, lanes)));
    // The file holds what the sender last published.
    ASSERT_TRUE(tw::test::waitFor([&] { return hasLanes(first, shared, "bulk"); }));
    ASSERT_TRUE(first.serializeDestinations());

    struct stat status {};
    ASSERT_EQ(::stat(destinationsFile().c_str(), &status), 0);
    // Only the mode bits are compared: the destinations file must be readable and writable by its
    // owner alone.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The snapshot is taken before stopManager destroys the first manager.
    const auto before = destinations(first);
    stopManager(first);

    // Started on the same state directory without loading, so the load call below returns the
    // loader's own result.
    DestinationManager& second = startManager();
    DebugCapture capture;
    bool loaded = false;
    load(second, &loaded);
    EXPECT_TRUE(loaded);
    const auto after = destinations(second);
    ASSERT_EQ(after.size(), 2u);
    for (const auto& [id, destination] : before) {
        SCOPED_TRACE(id);
        ASSERT_EQ(after.count(id), 1u);
        // The hash is left out of the comparison because the restored destination sits on a new
        // connection.
        expectSameInfo(after.at(id).info, destination.info, false);
    }
    // Lanes and rate are the sender's: they come back through it.
    ASSERT_TRUE(tw::test::waitFor([&] { return hasLanes(second, shared, "bulk"); })) << "lanes not restored";
    const auto restored = second.getDestination(owner(), shared);
    ASSERT_TRUE(restored.success());
    EXPECT_FLOAT_EQ(restored.value().destinationState.sendRateMaxBps, 100000.0f);
    const auto other = second.getDestination(owner(), exclusive);
    ASSERT_TRUE(other.success());
    // Created without a rate, so it comes back with a negative maximum, meaning none.
    EXPECT_LT(other.value().destinationState.sendRateMaxBps, 0.0f);
    // Everything loaded: no copy of the file kept.
    EXPECT_TRUE(unloadedCopies().empty());
    EXPECT_FALSE(contains(capture.texts(), "Not every destination was loaded"));
}

TEST_F(PersistenceTest, DestinationsFileFailuresAreReportedAndTheFileIsKeptAside) {
    // A good element, written by a real manager, to build the files from.
    DestinationManager& writer = startManager();
    const std::string goodId = createDestination(writer, peerInfo(false, true));
    ASSERT_TRUE(writer.serializeDestinations());
    const std::string written = tw::test::readFile(destinationsFile());
    stopManager(writer);
    // The saved file is a list holding one element. The text between its first '{' and last '}' is
    // that element without the brackets.
    const size_t open = written.find('{');
    const size_t close = written.rfind('}');
    ASSERT_NE(open, std::string::npos);
    const std::string good = written.substr(open, close - open + 1);

    // A second good element under another id, and one whose sender port
    // cannot be had (the sink's own, already bound).
    // Exclusive, so that it is not the same destination as the first.
    auto withId = [&](const std::string& id, bool exclusive = true) {
        std::string element = good;
        const size_t at = element.find(goodId);
        element.replace(at, goodId.size(), id);
        const size_t flag = element.find("\"exclusive\": false");
        if (exclusive) element.replace(flag, std::string("\"exclusive\": false").size(), "\"exclusive\": true");
        return element;
    };
    const std::string laterId = "00000000000000000000000000000abc";
    // kReceivePort is the receive port passed to start, so a sender asking for it fails with the
    // receiver-port message the case expects.
    std::string busyPort = withId("00000000000000000000000000000def");
    {
        const size_t at = busyPort.find("\"senderPort\": -1");
        ASSERT_NE(at, std::string::npos);
        busyPort.replace(at, std::string("\"senderPort\": -1").size(),
                         "\"senderPort\": " + std::to_string(kReceivePort));
    }
    std::string noId = good;
    {
        // Removes the id member through its following comma. This relies on the id value
        // containing no comma.
        const size_t at = noId.find("\"destinationId\"");
        const size_t end = noId.find(',', at);
        noId.erase(at, end - at + 1);
    }
    std::string noLanes = good;
    {
        // Cuts from the lanes key through the first closing brace after it and one more character.
        // This depends on the written layout, and the case using it expects the element to read
        // with lanes missing.
        const size_t at = noLanes.find("\"lanes\"");
        const size_t end = noLanes.find('}', at);
        noLanes.erase(at, end - at + 2);
    }

    struct Case {
        const char* name;
        std::string text; // empty: no file
        int mode;
        bool result;
        std::vector<std::string> loaded;
        std::string line; // expected start of an ERROR line; empty: no ERROR line at all
        bool keptAside;
        std::string detail = std::string(); // also in that line
    };
    // An unreadable element stops the whole load, but elements before it stay loaded. A
    // destination that cannot be made is skipped and later ones still load. Both, along with the
    // identical-destination case, keep the file aside.
    const std::vector<Case> cases = {
        {"no file", "", 0600, false, {}, "", false},
        {"not private", "[" + good + "]", 0644, false, {}, "Failed to load destinations file: invalid permissions",
         true},
        {"not JSON", "[{\"destination\": ", 0600, false, {},
         "Failed to load destinations file: data is incomplete or cannot be parsed", true},
        {"not an array", good, 0600, false, {}, "Failed to load destinations file: not a sequence.", true},
        {"an element that cannot be read stops the load", "[" + good + ", " + noId + ", " + withId(laterId) + "]",
         0600, false, {goodId}, "Failed to parse destinations file: ", true, "Required key not found: destinationId."},
        {"a destination that cannot be made is skipped",
         "[" + good + ", " + busyPort + ", " + withId(laterId) + "]", 0600, true, {goodId, laterId},
         "Failed to create destination: Sender port already in use as the receiver port.", true},
        {"an identical destination is taken again, not made under its own id",
         "[" + good + ", " + withId(laterId, false) + "]", 0600, true, {goodId}, "Not every destination was loaded",
         true},
        {"a missing key is a default, not a failure", "[" + noLanes + "]", 0600, true, {goodId}, "", false},
        {"an empty list", "[]", 0600, true, {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty state directory, so no file or kept copy from an earlier
        // case remains.
        fs::remove_all(mStateDir);
        if (!c.text.empty()) {
            fs::create_directories(destinationsFile().parent_path());
            {
                std::ofstream out(destinationsFile().string());
                out << c.text;
            }
            // The mode is set after writing, because the stream creates the file with a mode that
            // depends on the umask.
            ASSERT_EQ(::chmod(destinationsFile().c_str(), c.mode), 0);
        }
        DestinationManager& manager = startManager();
        DebugCapture capture;
        // Starts at the opposite of the expected result, so the check can pass only if load
        // actually wrote the flag.
        bool loaded = !c.result;
        load(manager, &loaded);
        EXPECT_EQ(loaded, c.result);
        std::vector<std::string> ids;
        for (const auto& entry : destinations(manager)) ids.push_back(entry.first);
        std::vector<std::string> expected = c.loaded;
        // The map yields its ids sorted, so the expected ids are sorted before comparing.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected);

        std::vector<std::string> errors;
        for (const auto& entry : capture.entries())
            if (entry.channel == q7::Debug::ERROR) errors.push_back(entry.text);
        if (c.line.empty()) {
            // The streamed message is evaluated only when the expectation fails, so front() is
            // never called on an empty list.
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            bool found = false;
            for (const std::string& error : errors)
                if (error.find(c.line) != std::string::npos && error.find(c.detail) != std::string::npos) found = true;
            EXPECT_TRUE(found) << (errors.empty() ? "no ERROR line" : errors.back());
        }

        const auto copies = unloadedCopies();
        // Exactly one copy exists when the file was kept aside. It must have mode 0600 and the
        // file's original bytes, and its name must appear in an ERROR line.
        ASSERT_EQ(copies.size(), c.keptAside ? 1u : 0u);
        if (c.keptAside) {
            struct stat status {};
            ASSERT_EQ(::stat(copies.front().c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0600u);
            EXPECT_EQ(tw::test::readFile(copies.front()), c.text);
            EXPECT_TRUE(contains(errors, copies.front().filename().string()));
        }
        // c.name is a const char*, so it is wrapped in a std::string to compare text instead of
        // pointers.
        if (c.name == std::string("a missing key is a default, not a failure")) {
            EXPECT_TRUE(contains(capture.texts(), "node.value(\"lanes\", lanes)"));
        }
        // Each case's manager is stopped before the next starts, which releases its senders and
        // ports.
        stopManager(manager);
    }
}

TEST_F(PersistenceTest, AFailedDestinationsSaveIsLogged) {
    DestinationManager& manager = startManager();
    createDestination(manager, peerInfo());
    // The directory cannot be made: a file stands in its place.
    fs::create_directories(mStateDir);
    mDir.write("state/destinations", "in the way");
    DebugCapture capture;
    // The save fails because the directory cannot be created, and the failure is logged.
    EXPECT_FALSE(manager.serializeDestinations());
    EXPECT_TRUE(contains(capture.texts(), "Failed to save destinations file: "));
}

TEST_F(PersistenceTest, WithoutPersistenceNothingIsReadOrWritten) {
    // A file that would load, to show that it is not read.
    DestinationManager& writer = startManager();
    createDestination(writer, peerInfo());
    ASSERT_TRUE(writer.serializeDestinations());
    stopManager(writer);
    const std::string before = tw::test::readFile(destinationsFile());

    struct Case {
        const char* name;
        bool destinations;
        bool transfers;
        fs::path stateDir;
    };
    // One case turns both kinds of persistence off over a real state directory. The other turns
    // both on but gives no directory. Neither may touch the files.
    for (const Case& c : {Case{"neither kind persisted", false, false, mStateDir},
                          Case{"no state directory", true, true, fs::path()}}) {
        SCOPED_TRACE(c.name);
        DestinationManager& manager = startManagerAt(c.stateDir, c.destinations, c.transfers);
        bool loaded = false;
        load(manager, &loaded);
        EXPECT_TRUE(loaded);
        EXPECT_TRUE(destinations(manager).empty());
        // Exclusive, so this destination is new and not matched to the one the writer saved.
        createDestination(manager, peerInfo(true));
        EXPECT_TRUE(manager.serializeDestinations());
        EXPECT_TRUE(manager.serializeTransfers());
        // The old file is unchanged byte for byte, so it was neither read into this manager nor
        // overwritten.
        EXPECT_EQ(tw::test::readFile(destinationsFile()), before);
        EXPECT_FALSE(fs::exists(mStateDir / "transfers"));
        stopManager(manager);
    }
}

TEST_F(PersistenceTest, TwoThreadsSavingAtOnceAlwaysLeaveFilesThatParse) {
    DestinationManager& manager = startManager();
    std::vector<std::string> transfers;
    // Five exclusive destinations, each with one transfer. User data of 200 to 1000 bytes makes
    // the files differ in size.
    for (int i = 0; i < 5; ++i) {
        auto info = peerInfo(true);
        info.userData = {{"n", std::string(200 * (i + 1), 'x')}};
        transfers.push_back(sendTransfer(manager, createDestination(manager, info)));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failedSaves{0};
    std::atomic<int> unreadable{0};
    // Both stores, as the serializer and an API garbage collection save them.
    auto saver = [&] {
        for (int i = 0; i < 200; ++i) {
            if (!manager.serializeDestinations()) ++failedSaves;
            if (!manager.serializeTransfers()) ++failedSaves;
        }
    };
    // Every transfer changes all the time, so that its file is rewritten.
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i)
            for (const std::string& id : transfers)
                (void)manager.updateTransferUserData(owner(), id, "round", std::to_string(i));
    });
    // A missing file counts as readable, since a transfer file may not exist yet. With elements
    // set to 0 the file must be a transfer's mapping. Otherwise it must be a sequence of exactly
    // that many destinations.
    auto parses = [](const fs::path& file, size_t elements) {
        q7::JsonReader json(true);
        const auto status = kz::PrivateJsonFile::load(file, json, true);
        if (status == kz::PrivateJsonFile::FileNotFound) return true;
        if (status != kz::PrivateJsonFile::Success) return false;
        return elements == 0 ? json.document().type() == q7::JsonNode::Mapping
                             : json.document().type() == q7::JsonNode::Sequence &&
                                   json.document().elements().size() == elements;
    };
    // Reads every file continuously while the two savers and the changer run. Any file seen partly
    // written or with the wrong element count is counted as unreadable.
    std::thread reader([&] {
        while (!stop.load()) {
            if (!parses(destinationsFile(), 5)) ++unreadable;
            for (const std::string& id : transfers)
                if (!parses(transferFile(id), 0)) ++unreadable;
        }
    });
    {
        DebugCapture quiet;
        // Both savers run the same 200 rounds at once. Stop is set only after both have joined, so
        // the changer and the reader run for the whole saving period.
        std::thread a(saver), b(saver);
        a.join();
        b.join();
    }
    stop = true;
    changer.join();
    reader.join();
    EXPECT_EQ(failedSaves.load(), 0);
    EXPECT_EQ(unreadable.load(), 0);
}

TEST_F(PersistenceTest, TransfersComeBackAfterARestartQueuedAgainWithOneNewManifestReference) {
    DestinationManager& first = startManager();
    const std::string destination = createDestination(first, peerInfo());
    const std::string queued = sendTransfer(first, destination, {{"label", "one"}});
    const std::string suspended = sendTransfer(first, destination);
    const std::string failed = sendTransfer(first, destination);
    // Suspending goes through the sender, and ready waits until it has run.
    ASSERT_TRUE(ready(first.suspendTransferAsync(owner(), suspended)));
    failTransfer(first, failed, "bad");
    ASSERT_TRUE(first.serializeTransfers());
    ASSERT_TRUE(first.serializeDestinations());
    // An error without a text, as an older server could leave one.
    {
        std::string text = tw::test::readFile(transferFile(failed));
        const std::string message = "Transfer failed: bad";
        size_t at;
        while ((at = text.find(message)) != std::string::npos) text.replace(at, message.size(), "");
        std::ofstream out(transferFile(failed).string(), std::ios::trunc);
        out << text;
    }
    for (const std::string& id : {queued, suspended, failed}) {
        struct stat status {};
        ASSERT_EQ(::stat(transferFile(id).c_str(), &status), 0) << id;
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    std::map<std::string, kz::TransferInfo> before;
    for (const std::string& id : {queued, suspended, failed}) before[id] = transfer(first, id).info;
    // Counts are taken while the first manager still holds its references, so each restored
    // transfer must add exactly one.
    std::map<std::string, uint32_t> referencesBefore;
    for (const auto& [id, info] : before) referencesBefore[id] = references(info.manifestId);
    stopManager(first);

    // Here start itself loads, as a restarted server's does: destinations
    // first, then the transfers on their connections.
    DebugCapture capture;
    kz::Response started;
    DestinationManager& second = startManagerAt(mStateDir, true, true, true, &started);
    EXPECT_TRUE(started.success()) << started.message();
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(errorLines(capture).empty()) << errorLines(capture).front();
    // A full, clean load keeps no unloaded copy of the destinations file.
    for (const auto& entry : fs::directory_iterator(mStateDir / "destinations"))
        EXPECT_EQ(entry.path().filename().string().find(".unloaded-"), std::string::npos) << entry.path();
    for (const auto& [id, info] : before) {
        SCOPED_TRACE(id);
        const kz::TransferOutput restored = transfer(second, id);
        EXPECT_EQ(restored.info.destinationId, destination);
        EXPECT_EQ(restored.info.manifestId, info.manifestId);
        EXPECT_EQ(restored.info.userData, info.userData);
        // Exactly one new reference per transfer: the restore took one and the first manager's
        // reference was not released by its shutdown.
        EXPECT_EQ(references(info.manifestId), referencesBefore[id] + 1);
    }
    // Unfinished transfers are sent again, the one a user suspended too; an
    // error without a text comes back as an error, not sent again.
    for (const std::string& id : {queued, suspended}) {
        // Queued again means any queue state other than TransferNotQueued. The suspended transfer
        // must reach that state too.
        EXPECT_TRUE(tw::test::waitFor([&] { return transfer(second, id).state.queueState != kz::TransferNotQueued; }))
            << id;
    }
    const kz::TransferState ended = transfer(second, failed).state;
    EXPECT_EQ(ended.progressState, kz::TransferError);
    EXPECT_EQ(ended.queueState, kz::TransferNotQueued);
}

TEST_F(PersistenceTest, TransferFilesThatCannotBeRestoredAreReportedAndLeftAsTheyAre) {
    DestinationManager& writer = startManager();
    const std::string destination = createDestination(writer, peerInfo());
    const std::string good = sendTransfer(writer, destination);
    const std::string manifestId = transfer(writer, good).info.manifestId;
    ASSERT_TRUE(writer.serializeTransfers());
    ASSERT_TRUE(writer.serializeDestinations());
    stopManager(writer);
    const std::string document = tw::test::readFile(transferFile(good));
    const fs::path saved = mDir / "saved";
    // copy_directory creates only the directory itself, not its contents. That is why the
    // subdirectories and both files are copied one by one next.
    fs::copy_directory(mStateDir, saved);
    fs::create_directories(saved / "transfers");
    fs::create_directories(saved / "destinations");
    fs::copy_file(transferFile(good), saved / "transfers" / (good + ".json"));
    fs::copy_file(destinationsFile(), saved / "destinations" / "destinations.json");

    // The last occurrence: the document's own keys follow the description's.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = document;
        const size_t at = text.rfind(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    // Built from the process's own account name, so the edit below swaps in a name that cannot
    // authenticate.
    const std::string ownerName = std::string("\"userName\": \"") + self->pw_name + "\"";

    const std::string ownerId = "\"userId\": " + std::to_string(::geteuid());

    struct Case {
        const char* name;
        std::string file;
        std::string text; // a directory when it starts with '/'
        int mode;
        std::string failure; // after "Transfer could not be restored: "
        // Defaults to the effective uid. The foreign-owner case sets another uid so only ownership
        // makes the file invalid.
        uid_t owner = ::geteuid();
    };
    // A file whose name ends in ".json.tmp" is read like the others here and fails parsing. A
    // directory, a readable file and a foreign owner all fail the permission check. An empty list
    // fails the format check.
    const std::vector<Case> cases = {
        {"a left-over temporary file", good + ".json.tmp", "{\"transferInfo\": ", 0600,
         "data is incomplete or cannot be parsed"},
        {"a file others may read", "loose.json", document, 0644, "invalid permissions"},
        {"a file of another owner", "foreign.json", document, 0600, "invalid permissions", 65534},
        {"a directory", "nested.json", "/", 0700, "invalid permissions"},
        {"not an object", "list.json", "[]", 0600, "invalid file format"},
        {"a user that cannot log in", "gone.json",
         edited(ownerName, "\"userName\": \"twx-no-such-user\""), 0600, "user cannot be authed"},
        {"a required key missing", "partial.json", edited("\"completionManifest\"", "\"completionManifestX\""),
         0600, "Required key not found: completionManifest"},
        {"a value that cannot be converted", "typed.json", edited(ownerId, "\"userId\": \"many\""), 0600,
         "Failed to parse key: \"userId\": Failed to store value: unexpected String type."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mStateDir);
        fs::create_directories(mStateDir / "transfers");
        fs::create_directories(mStateDir / "destinations");
        fs::copy_file(saved / "destinations" / "destinations.json", destinationsFile());
        fs::copy_file(saved / "transfers" / (good + ".json"), transferFile(good));
        const fs::path stray = mStateDir / "transfers" / c.file;
        if (c.text == "/") {
            fs::create_directories(stray);
        } else {
            std::ofstream out(stray.string());
            out << c.text;
        }
        ASSERT_EQ(::chmod(stray.c_str(), c.mode), 0);
        // Changing the owner to another uid needs privilege. The other cases set the effective uid
        // again, which keeps them owned by the process.
        ASSERT_EQ(::chown(stray.c_str(), c.owner, ::getegid()), 0);
        const uint32_t referencesBefore = references(manifestId);

        DestinationManager& manager = startManager();
        DebugCapture capture;
        bool transfersLoaded = true;
        load(manager, nullptr, &transfersLoaded);
        // A single bad file makes the transfer load return false, even though the good transfer
        // still restores.
        EXPECT_FALSE(transfersLoaded);
        const std::string line =
            "One or more transfers could not be restored: Transfer could not be restored: " + c.failure;
        const auto errors = errorLines(capture);
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [&](const std::string& error) { return error.find(line) == 0; }))
            << line << "\n" << (errors.empty() ? std::string("no ERROR line") : errors.back());
        // The others restore, with one new reference; the stray file stays
        // as it was.
        EXPECT_EQ(transfer(manager, good).info.transferId, good);
        // The good transfer takes exactly one reference and the stray takes none.
        EXPECT_EQ(references(manifestId), referencesBefore + 1);
        if (c.text == "/") {
            EXPECT_TRUE(fs::is_directory(stray));
        } else {
            EXPECT_EQ(tw::test::readFile(stray), c.text);
        }
        stopManager(manager);
    }

    // Transfers saved without their destinations: each fails on its
    // destination and its file stays.
    {
        SCOPED_TRACE("destinations not persisted");
        fs::remove_all(mStateDir);
        fs::create_directories(mStateDir / "transfers");
        fs::copy_file(saved / "transfers" / (good + ".json"), transferFile(good));
        // Destinations are not persisted, so none load. The saved transfer then has no destination
        // to be restored onto.
        DestinationManager& manager = startManager(false, true);
        const uint32_t referencesBefore = references(manifestId);
        DebugCapture capture;
        bool transfersLoaded = true;
        load(manager, nullptr, &transfersLoaded);
        EXPECT_FALSE(transfersLoaded);
        EXPECT_EQ(references(manifestId), referencesBefore) << "a failed restore takes no reference";
        EXPECT_TRUE(contains(errorLines(capture), "Transfer could not be restored: Could not access destination '" +
                                                      destination + "': Destination not found."));
        EXPECT_EQ(tw::test::readFile(transferFile(good)), document);
        stopManager(manager);
    }
    // No transfers directory yet: false, and nothing logged; an empty one
    // restores nothing and succeeds.
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "empty directory" : "no directory");
        fs::remove_all(mStateDir);
        if (present) fs::create_directories(mStateDir / "transfers");
        DestinationManager& manager = startManager();
        DebugCapture capture;
        // Starts at the opposite of the expected result, so the check proves that load wrote it.
        bool transfersLoaded = !present;
        load(manager, nullptr, &transfersLoaded);
        EXPECT_EQ(transfersLoaded, present);
        EXPECT_TRUE(errorLines(capture).empty()) << errorLines(capture).front();
        stopManager(manager);
    }
}

// Enough files that they are read ahead on several threads: the restore
// still takes them in directory order (the ERROR line names the last
// failure in that order), a file whose owner cannot log in is reported as
// such even when its manifests cannot be read either, and the good file
// restores among them.
TEST_F(PersistenceTest, ManyTransferFilesAreRestoredInDirectoryOrder) {
    DestinationManager& writer = startManager();
    const std::string destination = createDestination(writer, peerInfo());
    const std::string good = sendTransfer(writer, destination);
    const std::string manifestId = transfer(writer, good).info.manifestId;
    ASSERT_TRUE(writer.serializeTransfers());
    ASSERT_TRUE(writer.serializeDestinations());
    stopManager(writer);
    const std::string document = tw::test::readFile(transferFile(good));
    // An empty text starts from the saved document. Replacing the last occurrence reaches the
    // document's own keys, which follow the description's.
    auto edited = [&document](std::string text, const std::string& from, const std::string& to) {
        if (text.empty()) text = document;
        const size_t at = text.rfind(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    const std::string ownerName = std::string("\"userName\": \"") + self->pw_name + "\"";
    const std::string noOwner = edited("", ownerName, "\"userName\": \"twx-no-such-user\"");

    struct Kind {
        std::string text;
        std::string failure;
    };
    // The five kinds cycle over the 150 files: file i gets kind i % 5, so stray-7 gets the third
    // kind, the owner that cannot log in.
    const std::vector<Kind> kinds = {
        {"{\"transferInfo\": ", "data is incomplete or cannot be parsed"},
        {"[]", "invalid file format"},
        {noOwner, "user cannot be authed"},
        {edited(noOwner, "\"manifests\": [", "\"manifests\": 5, \"unread\": ["), "user cannot be authed"},
        {edited("", "\"completionManifest\"", "\"completionManifestX\""),
         "Required key not found: completionManifest"},
    };
    std::map<std::string, const Kind*> strays;
    for (int i = 0; i < 150; ++i) {
        const Kind& kind = kinds[size_t(i) % kinds.size()];
        const std::string name = "stray-" + std::to_string(i) + ".json";
        const fs::path path = mStateDir / "transfers" / name;
        // The temporary stream is flushed and closed at the end of this statement, before its mode
        // is set.
        std::ofstream(path.string()) << kind.text;
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        strays[name] = &kind;
    }
    std::string lastFailure;
    // Walks the directory in the same order the restore uses. The last stray found sets the
    // expected failure, and the good file is skipped because it is not in strays.
    for (const auto& entry : fs::directory_iterator(mStateDir / "transfers")) {
        const auto found = strays.find(entry.path().filename().string());
        if (found != strays.end()) lastFailure = found->second->failure;
    }
    const uint32_t referencesBefore = references(manifestId);

    DestinationManager& manager = startManager();
    DebugCapture capture;
    bool transfersLoaded = true;
    load(manager, nullptr, &transfersLoaded);
    EXPECT_FALSE(transfersLoaded);
    const std::string line =
        "One or more transfers could not be restored: Transfer could not be restored: " + lastFailure;
    EXPECT_TRUE(contains(errorLines(capture), line)) << line;
    EXPECT_EQ(transfer(manager, good).info.transferId, good);
    // Among 150 failing files the good transfer still restores with exactly one new reference.
    EXPECT_EQ(references(manifestId), referencesBefore + 1);
    for (const auto& [name, kind] : strays)
        EXPECT_EQ(tw::test::readFile(mStateDir / "transfers" / name), kind->text) << name;
    stopManager(manager);
}

TEST_F(PersistenceTest, AnUnchangedTransferKeepsItsFileAndAUserDataChangeRewritesIt) {
    DestinationManager& manager = startManager();
    const std::string destination = createDestination(manager, peerInfo());
    const std::string id = sendTransfer(manager, destination);
    // Settled: the transfer has its queue state, so no change is still owed.
    ASSERT_TRUE(tw::test::waitFor([&] { return transfer(manager, id).state.queueState == kz::TransferQueued; }));
    ASSERT_TRUE(manager.serializeTransfers());
    ASSERT_TRUE(manager.serializeTransfers());
    // The baseline is taken after two saves of the settled transfer.
    struct stat first {};
    ASSERT_EQ(::stat(transferFile(id).c_str(), &first), 0);

    ASSERT_TRUE(manager.serializeTransfers());
    struct stat second {};
    ASSERT_EQ(::stat(transferFile(id).c_str(), &second), 0);
    // The same inode and modification time show that a save of an unchanged transfer neither
    // replaced nor rewrote its file.
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

    ASSERT_TRUE(manager.updateTransferUserData(owner(), id, "note", "changed").success());
    ASSERT_TRUE(manager.serializeTransfers());
    struct stat third {};
    ASSERT_EQ(::stat(transferFile(id).c_str(), &third), 0);
    // A new inode shows that a changed document is written to a new file that replaces the old
    // one, not edited in place.
    EXPECT_NE(third.st_ino, first.st_ino);
    EXPECT_NE(tw::test::readFile(transferFile(id)).find("changed"), std::string::npos);
}

// A document the sender wrote but the disk refused has its changed mark
// cleared already: without marking it again its file would never be
// written, and a restart would lose the transfer.
TEST_F(PersistenceTest, ATransferWhoseFileWasNotWrittenIsWrittenAtTheNextSave) {
    struct Case {
        const char* name;
        std::function<void()> breakDisk;
        std::function<void()> mendDisk;
        std::string failure;
    };
    // The current limit is saved so that mendDisk can restore it exactly.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::vector<Case> cases = {
        {"the file cannot grow",
         [&] {
             // A write beyond the limit fails with EFBIG instead of
             // killing the process.
             ::signal(SIGXFSZ, SIG_IGN);
             rlimit tiny = saved;
             // 64 bytes, so writing this transfer's document fails.
             tiny.rlim_cur = 64;
             ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
         },
         [&] { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0); }, "file i/o error"},
        {"the directory cannot be made",
         [&] {
             fs::remove_all(mStateDir / "transfers");
             mDir.write("state/transfers", "in the way");
         },
         [&] { fs::remove(mStateDir / "transfers"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mStateDir);
        fs::create_directories(mStateDir);
        DestinationManager& manager = startManager();
        const std::string destination = createDestination(manager, peerInfo());
        const std::string id = sendTransfer(manager, destination);
        // Settled, so that nothing but the failed save can mark it changed.
        ASSERT_TRUE(tw::test::waitFor([&] { return transfer(manager, id).state.queueState == kz::TransferQueued; }));
        {
            DebugCapture capture;
            c.breakDisk();
            const bool written = manager.serializeTransfers();
            // The limit is restored right after the failed save and before any expectation, so
            // later writes in the test, including the next save, are not limited. An ASSERT inside
            // a lambda returns only from that lambda.
            c.mendDisk();
            EXPECT_FALSE(written);
            EXPECT_TRUE(contains(errorLines(capture), "One or more transfers could not be serialized: " + c.failure));
        }
        // No file at all is left, not even a partial one.
        EXPECT_FALSE(fs::exists(transferFile(id)));
        // The next save writes the file, so the failed save must have marked the transfer changed
        // again.
        ASSERT_TRUE(manager.serializeTransfers());
        ASSERT_TRUE(fs::exists(transferFile(id)));
        q7::JsonReader reader(true);
        EXPECT_EQ(kz::PrivateJsonFile::load(transferFile(id), reader), kz::PrivateJsonFile::Success);
        stopManager(manager);
    }
}

TEST_F(PersistenceTest, GarbageCollectionAtAgeZeroTakesFinishedTransfersAndIdleDestinations) {
    struct Case {
        const char* name;
        uint32_t maxAgeSeconds;
        bool ignoreAge;
        uint64_t transfers;
        uint64_t destinations;
    };
    // Age 0 and an ignored age both collect the finished transfer and the idle collectable
    // destination. An hour's age limit collects nothing, since both were just made.
    for (const Case& c : {Case{"age limit 0", 0, false, 1, 1}, Case{"age ignored", 3600, true, 1, 1},
                          Case{"not old enough", 3600, false, 0, 0}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mStateDir);
        DestinationManager& manager = startManager();
        // Only the exclusive, collectable destination may go. The permanent one still has an
        // unfinished transfer and does not allow collection.
        const std::string collectable = createDestination(manager, peerInfo(true, true));
        const std::string permanent = createDestination(manager, peerInfo(false, false));
        const std::string finished = sendTransfer(manager, collectable);
        const std::string running = sendTransfer(manager, permanent);
        failTransfer(manager, finished, "stopped by the test");
        ASSERT_TRUE(manager.serializeTransfers());
        const std::string manifest = transfer(manager, finished).info.manifestId;
        const uint32_t referencesBefore = references(manifest);

        // The pair counts the transfers removed first and the destinations removed second.
        const auto removed = manager.garbageCollect(c.maxAgeSeconds, c.ignoreAge);
        EXPECT_EQ(removed.first, c.transfers);
        EXPECT_EQ(removed.second, c.destinations);
        const auto left = destinations(manager);
        EXPECT_EQ(left.count(collectable), c.destinations == 0 ? 1u : 0u);
        EXPECT_EQ(left.count(permanent), 1u);
        EXPECT_TRUE(manager.getTransfer(owner(), running, false).success());
        EXPECT_EQ(manager.getTransfer(owner(), finished, false).success(), c.transfers == 0);
        // The reference goes back once; the file goes at the next save.
        EXPECT_EQ(references(manifest), referencesBefore - c.transfers);
        ASSERT_TRUE(manager.serializeTransfers());
        // Collection does not remove the file itself. It goes at the next save, and the unfinished
        // transfer's file stays.
        EXPECT_EQ(fs::exists(transferFile(finished)), c.transfers == 0);
        EXPECT_TRUE(fs::exists(transferFile(running)));
        stopManager(manager);
    }
}

// A removed transfer's file goes at the next save; an id whose file could
// not be removed, or never existed, stays pending and is tried again.
TEST_F(PersistenceTest, RemovedTransfersLoseTheirFilesAtTheNextSave) {
    struct Case {
        const char* name;
        bool saved;       // the transfer had a file before it was removed
        bool blocked;     // a directory stands where its file would be
        bool staysPending;
    };
    for (const Case& c : {Case{"saved", true, false, false}, Case{"never saved", false, false, true},
                          Case{"cannot be removed", false, true, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mStateDir);
        DestinationManager& manager = startManager();
        const std::string id = sendTransfer(manager, createDestination(manager, peerInfo()));
        if (c.saved) {
            ASSERT_TRUE(manager.serializeTransfers());
            ASSERT_TRUE(fs::exists(transferFile(id)));
        }
        // A directory at the file's path is made before the transfer is deleted, so its removal at
        // the save fails.
        if (c.blocked) fs::create_directories(transferFile(id));
        failTransfer(manager, id, "done");
        ASSERT_TRUE(manager.deleteTransfer(owner(), id).success());
        // Reads the pending set under the manager's mutex, which the saver also changes.
        auto pending = [&] {
            std::lock_guard<kz::Mutex> lock(DestinationManagerTestPeer::mutex(manager));
            return DestinationManagerTestPeer::pendingTransferFileRemovals(manager).count(id) == 1;
        };
        // Deleting the transfer only records its id. No file is removed yet.
        EXPECT_TRUE(pending());
        EXPECT_TRUE(manager.serializeTransfers());
        EXPECT_EQ(pending(), c.staysPending);
        // In no case does a regular file remain at the path. A directory remains only where one
        // was made.
        EXPECT_FALSE(fs::is_regular_file(transferFile(id)));
        EXPECT_EQ(fs::is_directory(transferFile(id)), c.blocked);
        if (c.blocked) {
            // Once the way is clear the id goes.
            fs::remove(transferFile(id));
            // With a file in place of the directory, removeOldTransferFiles deletes it and clears
            // the pending id.
            mDir.write("state/transfers/" + id + ".json", "{}", 0600);
            manager.removeOldTransferFiles();
            EXPECT_FALSE(pending());
            EXPECT_FALSE(fs::exists(transferFile(id)));
        }
        stopManager(manager);
    }
}

// A stopped sender answers the saving requests it will never run, so a
// save after the senders stopped returns (a hang here ends in the test's
// time-out) and leaves the last saved files as they were.
TEST_F(PersistenceTest, SavingAfterTheSendersStoppedReturnsAndKeepsTheFiles) {
    DestinationManager& manager = startManager();
    const std::string id = sendTransfer(manager, createDestination(manager, peerInfo()));
    ASSERT_TRUE(manager.serializeTransfers());
    const std::string saved = tw::test::readFile(transferFile(id));
    // This change comes after the last save and before the senders stop, so only a running sender
    // could still write it out.
    ASSERT_TRUE(manager.updateTransferUserData(owner(), id, "late", "change").success());
    manager.stopSends();
    manager.stop();
    // The save returns true even though the stopped senders do not write the late change, so the
    // file keeps the last saved text.
    EXPECT_TRUE(manager.serializeTransfers());
    EXPECT_EQ(tw::test::readFile(transferFile(id)), saved);
}

} // namespace
