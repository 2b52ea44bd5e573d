// The server's own state files, the save jobs, garbage collection over
// every store, the two periodic alarms and the three state methods.
#include "tests/server/api/apistatesupport.h"

#include "arch/Alarm.h"
#include "arch/Clock.h"
#include "arch/JsonWriter.h"
#include "server/runtime/atrest.h"
#include "server/runtime/auditlog.h"
#include "server/runtime/logoutput.h"
#include "server/runtime/id.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/sandbox.h"
#include "server/users/sandboxmapping.h"
#include "tests/support/EtcSandboxTest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

namespace {

using kz::APIManager;
using kz::PrivateJsonFile;
using kz::ReceiverTestAccess;
using tw::test::StateManager;
namespace fs = boost::filesystem;

// Microseconds per second, used to back-date completed records against the wall clock, which is
// read in microseconds.
constexpr uint64_t kSecondUs = 1'000'000;

// The users set-up runs inside a private /etc, so that nothing it writes
// reaches the machine's own.
const auto* const sEtc = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment(
    [] {
        // Ignoring SIGPIPE means a write to a closed socket in the API tests returns an error
        // instead of ending the test process.
        signal(SIGPIPE, SIG_IGN);
        // Gives the process one at-rest secret before any test runs; the state files are saved and
        // loaded under whatever secret is set here.
        kz::setAtRestSecret(kz::generateAtRestSecret());
    },
    [] {
        // Threads only once the private /etc is in place.
        kz::initUser("", {}, {});
        kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
        kz::initAlarm();
        // The callback's return value is a string; this one returns an empty one.
        return std::string();
    }));

std::string text(const fs::path& path) { return tw::test::readFile(path); }

// Returns the permission bits, including setuid, setgid and sticky, or 0 when stat fails, so a
// missing file never compares equal to 0600.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// On a failed lookup the expectation records the name and the function still returns 0, so the
// calling test goes on.
uint32_t uidOf(const std::string& name) {
    uint32_t uid = 0;
    EXPECT_TRUE(q7::getUserIdFromName(name, &uid)) << name;
    return uid;
}

uint32_t gidOf(const std::string& name) {
    uint32_t gid = 0;
    EXPECT_TRUE(q7::getGroupIdFromName(name, &gid)) << name;
    return gid;
}

// Sandbox mappings and wrangler lists are process-wide: every test leaves
// them as it found them.
class APIStateTest : public ::testing::Test {
protected:
    // Each test of this fixture and of APIStateMethodsTest runs only inside the private /etc
    // sandbox.
    void SetUp() override { TW_REQUIRE_ETC_SANDBOX(); }
    // Removes every mapping, not only the ones a test added, and the two wranglers some tests add;
    // the results are ignored because most tests add neither wrangler.
    void TearDown() override {
        kz::SandboxMappings all;
        kz::getAllSandboxMappings(&all, false);
        for (const auto& entry : all) kz::deleteSandboxMapping(entry.first);
        kz::deleteWranglerUser(uidOf("nobody"));
        kz::deleteWranglerGroup(gidOf("nogroup"));
    }

    // Both state files live in the fixture's temporary directory, which every StateManager here is
    // given as its state directory.
    fs::path serverStateFile() const { return dir / "server_state.json"; }
    fs::path encryptionStateFile() const { return dir / "encryption_state.json"; }

    // A fresh directory for each test, so no test sees another's state files.
    tw::test::TempDir dir;
};

// An S3 root whose secretKey is the value the first test searches for in the saved file.
kz::SandboxMapping::Path s3Root(const std::string& bucket, const std::string& secret) {
    kz::SandboxMapping::Path root;
    root.type = kz::SandboxMapping::Path::S3;
    root.s3Bucket.bucketName = bucket;
    root.s3Bucket.region = "eu-west-1";
    root.s3Bucket.accessKeyId = "AKIDSTATETEST";
    root.s3Bucket.secretKey = secret;
    return root;
}

kz::SandboxMapping mapping(const std::string& user, std::map<std::string, kz::SandboxMapping::Path> roots) {
    kz::SandboxMapping result;
    result.userName = user;
    result.sandboxRoots = std::move(roots);
    return result;
}

// ASSERT_TRUE inside a void helper only returns from the helper on failure; the calling test
// records the failure and keeps running.
void setMapping(const kz::SandboxMapping& value) {
    std::string error;
    ASSERT_TRUE(kz::setSandboxMapping(value, &error)) << error;
}

TEST_F(APIStateTest, ServerStateIsWrittenInKeyOrderAndEverySettingComesBack) {
    const std::string secret = "state-secret-Key-0123456789";
    // Kept outside the block so the stored UID can be compared after the first manager is gone.
    kz::ServerUID uid{};
    {
        // Scoped so the first manager is destroyed before the second one loads, as across a
        // restart.
        StateManager first(dir.path());
        // Each test that touches the bandwidth limits calls this before rateBalancer().
        first.makeRateBalancer();
        first.serverUID() = uid = kz::newServerUID();
        setMapping(mapping("twstate-user", {{"files", kz::SandboxMapping::Path("/srv/files")},
                                            {"cloud", s3Root("bucket-one", secret)}}));
        // Only the outgoing limit and the connection limit are set; the incoming rate stays
        // unlimited, which the check after reloading relies on.
        kz::RateBalancer::BandwidthParams limits;
        limits.outgoingRateLimited = true;
        limits.outgoingRateLimit = 1000000;
        limits.incomingConnectionLimit = 7;
        std::string error;
        ASSERT_TRUE(first.rateBalancer().setBandwidthParams(limits, nullptr, &error)) << error;
        // The braces hold the interval first, then the time limit, matching intervalSeconds and
        // timeLimitSeconds in the saved JSON.
        first.updateGarbageCollectSettings({600, 7200});
        ASSERT_TRUE(kz::addWranglerUser("nobody").success());
        ASSERT_TRUE(kz::addWranglerGroup("nogroup").success());
        // Set through this method, the address counts as set by the API, so it is written and
        // later read back as such.
        first.setExternalAddress("transfer.example.net");

        ASSERT_EQ(first.saveServerState(), PrivateJsonFile::Success);
    }
    EXPECT_EQ(modeOf(serverStateFile()), 0600u);
    // The seven top-level keys come out in this fixed order, not alphabetically, and the same
    // order returns after a reload and a second save.
    EXPECT_EQ(tw::test::pythonTopKeys(serverStateFile()),
              "serverUID,sandboxMappings,bandwidthLimits,garbageCollect,wranglerUsers,wranglerGroups,externalAddress");
    const std::string written = text(serverStateFile());
    // The S3 secret key is not in the file in clear, yet it loads back unchanged below, so it is
    // stored in some other form.
    EXPECT_EQ(written.find(secret), std::string::npos) << "a credential was stored in clear";
    EXPECT_NE(written.find("\"serverUID\": \"" + kz::serverUIDToString(uid) + "\""), std::string::npos);
    // The configured superusers (here the process's own account) are set up
    // at every start and so not stored.
    EXPECT_NE(written.find("\"wranglerUsers\": [\"nobody\"]"), std::string::npos) << written;
    EXPECT_NE(written.find("\"wranglerGroups\": [\"nogroup\"]"), std::string::npos) << written;

    // A restart: what lives in the process is gone, the file brings it back.
    kz::deleteSandboxMapping("twstate-user");
    ASSERT_TRUE(kz::deleteWranglerUser(uidOf("nobody")).success());
    ASSERT_TRUE(kz::deleteWranglerGroup(gidOf("nogroup")).success());

    StateManager second(dir.path());
    second.makeRateBalancer();
    ASSERT_EQ(second.loadServerState(), PrivateJsonFile::Success);
    EXPECT_EQ(second.serverUID(), uid);
    kz::SandboxMapping loaded;
    ASSERT_TRUE(kz::getSandboxMapping("twstate-user", &loaded));
    ASSERT_EQ(loaded.sandboxRoots.size(), 2u);
    EXPECT_EQ(loaded.sandboxRoots["files"].path, "/srv/files");
    EXPECT_EQ(loaded.sandboxRoots["cloud"].s3Bucket.secretKey, secret);
    EXPECT_EQ(loaded.sandboxRoots["cloud"].s3Bucket.bucketName, "bucket-one");
    const kz::RateBalancer::BandwidthParams limits = second.rateBalancer().getBandwidthParams();
    EXPECT_TRUE(limits.outgoingRateLimited);
    // An exact float comparison works because 1000000 is exactly representable as a float.
    EXPECT_EQ(limits.outgoingRateLimit, 1000000.0f);
    // Never set before the save, so it loads as not limited.
    EXPECT_FALSE(limits.incomingRateLimited);
    EXPECT_EQ(limits.incomingConnectionLimit, 7u);
    EXPECT_EQ(second.garbageCollectSettings(), (APIManager::GarbageCollectSettings{600, 7200}));
    kz::WranglerMap users, groups;
    kz::getWranglers(&users, &groups);
    ASSERT_EQ(users.count(uidOf("nobody")), 1u);
    EXPECT_EQ(users[uidOf("nobody")].names, std::set<std::string>{"nobody"});
    EXPECT_EQ(groups.count(gidOf("nogroup")), 1u);
    EXPECT_EQ(second.getExternalAddress(), "transfer.example.net");
    EXPECT_TRUE(second.externalAddressSetByApi());

    // Written again from the loaded state, the file says the same.
    second.serverUID() = kz::newServerUID();
    ASSERT_EQ(second.loadServerState(), PrivateJsonFile::Success);
    ASSERT_EQ(second.saveServerState(), PrivateJsonFile::Success);
    EXPECT_EQ(tw::test::pythonTopKeys(serverStateFile()),
              "serverUID,sandboxMappings,bandwidthLimits,garbageCollect,wranglerUsers,wranglerGroups,externalAddress");
    EXPECT_NE(text(serverStateFile()).find(kz::serverUIDToString(uid)), std::string::npos);
}

TEST_F(APIStateTest, WhatStartUpGaveIsNotStored) {
    StateManager manager(dir.path());
    manager.makeRateBalancer();
    // Limits from the command line, then locked; the address from the
    // option, not through the API.
    kz::RateBalancer::BandwidthParams limits;
    // These stand in for limits given at start-up; once locked they are neither saved nor replaced
    // by a load.
    limits.incomingRateLimited = true;
    limits.incomingRateLimit = 500000;
    ASSERT_TRUE(manager.rateBalancer().setBandwidthParams(limits, nullptr));
    manager.rateBalancer().lockChanges();
    // An address from the start-up option does not count as set by the API, so it is not written.
    manager.setStartupExternalAddress("from.option.example");

    ASSERT_EQ(manager.saveServerState(), PrivateJsonFile::Success);
    // Only serverUID and garbageCollect are written; garbageCollect appears even at its defaults
    // of 3600 and 172800 seconds.
    EXPECT_EQ(tw::test::pythonTopKeys(serverStateFile()), "serverUID,garbageCollect");
    // Also pins the layout: nested keys indented by two spaces and the closing brace by one.
    EXPECT_NE(text(serverStateFile()).find("\"garbageCollect\": {\n  \"intervalSeconds\": 3600,\n  "
                                           "\"timeLimitSeconds\": 172800\n }"),
              std::string::npos)
        << text(serverStateFile());

    // Unlocked limits at their defaults are not written either.
    StateManager unlocked(dir.path());
    unlocked.makeRateBalancer();
    ASSERT_EQ(unlocked.saveServerState(), PrivateJsonFile::Success);
    EXPECT_EQ(tw::test::pythonTopKeys(serverStateFile()), "serverUID,garbageCollect");

    // Locked limits are not read back from a file either.
    kz::RateBalancer::BandwidthParams stored;
    stored.outgoingRateLimited = true;
    stored.outgoingRateLimit = 900000;
    // The unlocked balancer takes an outgoing limit of 900000, which its save then writes to the
    // file.
    ASSERT_TRUE(unlocked.rateBalancer().setBandwidthParams(stored, nullptr));
    ASSERT_EQ(unlocked.saveServerState(), PrivateJsonFile::Success);
    // The manager with locked limits loads that file but keeps its own values: outgoing stays off
    // and incoming stays at 500000.
    ASSERT_EQ(manager.loadServerState(), PrivateJsonFile::Success);
    EXPECT_FALSE(manager.rateBalancer().getBandwidthParams().outgoingRateLimited);
    EXPECT_EQ(manager.rateBalancer().getBandwidthParams().incomingRateLimit, 500000.0f);
}

TEST_F(APIStateTest, EncryptionStateKeyOrderRoundTripAndTheChangedFlag) {
    std::string privateKey, publicKey;
    // A real key pair, because loading checks the private key; see the "key underivable" case in
    // LoadStatuses.
    ASSERT_TRUE(kz::SecureSocket::generatePersistentKeys(privateKey, publicKey));
    const std::string atRest = kz::generateAtRestSecret();
    {
        StateManager first(dir.path());
        APIManager::PersistentEncryptionState state;
        state.privateKey = privateKey;
        state.publicKey = publicKey;
        state.atRestPrivateKey = atRest;
        // Given out of order; the file lists them sorted and the loaded set compares equal.
        state.authorizedClients = {"key-b", "key-a"};
        state.onlyAuthorizedClientsAllowed = true;
        first.setEncryptionState(state);
        ASSERT_EQ(first.saveEncryptionState(), PrivateJsonFile::Success);
    }
    EXPECT_EQ(modeOf(encryptionStateFile()), 0600u);
    // publicKey is not among the written keys, yet the load returns it, so it is derived again
    // from privateKey.
    EXPECT_EQ(tw::test::pythonTopKeys(encryptionStateFile()),
              "privateKey,atRestPrivateKey,authorizedClients,onlyAuthorizedClientsAllowed");
    EXPECT_NE(text(encryptionStateFile()).find("\"authorizedClients\": [\"key-a\", \"key-b\"]"), std::string::npos)
        << text(encryptionStateFile());

    StateManager second(dir.path());
    // The serializer must be running for the queued saves below; drainSerializer waits until they
    // are done.
    second.startSerializer();
    ASSERT_EQ(second.loadEncryptionState(), PrivateJsonFile::Success);
    APIManager::PersistentEncryptionState loaded = second.encryptionState();
    EXPECT_EQ(loaded.privateKey, privateKey);
    EXPECT_EQ(loaded.publicKey, publicKey);
    EXPECT_EQ(loaded.atRestPrivateKey, atRest);
    EXPECT_EQ(loaded.authorizedClients, (std::set<std::string>{"key-a", "key-b"}));
    EXPECT_TRUE(loaded.onlyAuthorizedClientsAllowed);
    // A state that was just loaded is not marked changed.
    EXPECT_FALSE(loaded.changed);

    // Unchanged since the load: a save writes nothing.
    fs::remove(encryptionStateFile());
    // With the flag clear, a save reports Success without writing, so the removed file stays
    // absent.
    EXPECT_EQ(second.saveEncryptionState(), PrivateJsonFile::Success);
    EXPECT_FALSE(fs::exists(encryptionStateFile()));

    // A change queues the save; the flag stays set, so every later save
    // writes the file again.
    second.authorizedClientChanged(true, "key-c");
    second.authorizedClientChanged(false, "key-a");
    ASSERT_TRUE(second.drainSerializer());
    EXPECT_NE(text(encryptionStateFile()).find("[\"key-b\", \"key-c\"]"), std::string::npos)
        << text(encryptionStateFile());
    fs::remove(encryptionStateFile());
    // After a change the flag stays set, so a direct save writes the file again even though the
    // queued save already ran.
    EXPECT_EQ(second.saveEncryptionState(), PrivateJsonFile::Success);
    EXPECT_TRUE(fs::exists(encryptionStateFile()));

    // A policy change queues a save in the same way and also updates the state held in memory.
    second.allowOnlyAuthorizedClientsPolicyChanged(false);
    ASSERT_TRUE(second.drainSerializer());
    EXPECT_NE(text(encryptionStateFile()).find("\"onlyAuthorizedClientsAllowed\": false"), std::string::npos);
    EXPECT_FALSE(second.encryptionState().onlyAuthorizedClientsAllowed);
}

// Each state file's load status for what may lie in the state directory.
TEST_F(APIStateTest, LoadStatuses) {
    std::string privateKey, publicKey;
    ASSERT_TRUE(kz::SecureSocket::generatePersistentKeys(privateKey, publicKey));
    // A valid 24-hex-digit UID; the cases below with 23 digits or a non-hex character must fail.
    const std::string uid = "\"serverUID\": \"0123456789abcdef01234567\"";
    const std::string key = "\"privateKey\": \"" + privateKey + "\"";
    struct Case {
        const char* name;
        bool serverState; // else the encryption state
        // When content is empty no file is created, so that case covers a missing file.
        std::string content; // empty: no file
        int mode;
        bool otherOwner;
        PrivateJsonFile::Status status;
    };
    // Permission problems give InvalidPermissions even with valid content; 0644 and another owner
    // each fail on their own. For garbageCollect an interval of 59 is rejected, while 60 is
    // accepted elsewhere.
    const Case cases[] = {
        {"server: missing", true, "", 0600, false, PrivateJsonFile::FileNotFound},
        {"server: valid", true, "{" + uid + "}", 0600, false, PrivateJsonFile::Success},
        {"server: 0644", true, "{" + uid + "}", 0644, false, PrivateJsonFile::InvalidPermissions},
        {"server: other owner", true, "{" + uid + "}", 0600, true, PrivateJsonFile::InvalidPermissions},
        {"server: bad JSON", true, "{" + uid, 0600, false, PrivateJsonFile::InvalidData},
        {"server: not an object", true, "[1, 2]", 0600, false, PrivateJsonFile::InvalidData},
        {"server: no serverUID", true, "{\"externalAddress\": \"a\"}", 0600, false, PrivateJsonFile::InvalidData},
        {"server: serverUID a number", true, "{\"serverUID\": 5}", 0600, false, PrivateJsonFile::InvalidData},
        {"server: serverUID 23 digits", true, "{\"serverUID\": \"0123456789abcdef0123456\"}", 0600, false,
         PrivateJsonFile::InvalidData},
        {"server: serverUID not hex", true, "{\"serverUID\": \"0123456789abcdef0123456x\"}", 0600, false,
         PrivateJsonFile::InvalidData},
        {"server: interval 59", true, "{" + uid + ", \"garbageCollect\": {\"intervalSeconds\": 59}}", 0600, false,
         PrivateJsonFile::InvalidData},
        {"server: time limit text", true, "{" + uid + ", \"garbageCollect\": {\"timeLimitSeconds\": \"1\"}}", 0600,
         false, PrivateJsonFile::InvalidData},
        {"server: wranglers not a list", true, "{" + uid + ", \"wranglerUsers\": \"nobody\"}", 0600, false,
         PrivateJsonFile::InvalidData},
        {"server: address a number", true, "{" + uid + ", \"externalAddress\": 5}", 0600, false,
         PrivateJsonFile::InvalidData},
        {"server: mappings a number", true, "{" + uid + ", \"sandboxMappings\": 5}", 0600, false,
         PrivateJsonFile::InvalidData},
        {"encryption: missing", false, "", 0600, false, PrivateJsonFile::FileNotFound},
        {"encryption: valid", false, "{" + key + "}", 0600, false, PrivateJsonFile::Success},
        {"encryption: 0644", false, "{" + key + "}", 0644, false, PrivateJsonFile::InvalidPermissions},
        {"encryption: other owner", false, "{" + key + "}", 0600, true, PrivateJsonFile::InvalidPermissions},
        {"encryption: bad JSON", false, "{" + key, 0600, false, PrivateJsonFile::InvalidData},
        {"encryption: no private key", false, "{\"atRestPrivateKey\": \"x\"}", 0600, false,
         PrivateJsonFile::InvalidData},
        {"encryption: key underivable", false, "{\"privateKey\": \"not a key\"}", 0600, false,
         PrivateJsonFile::InvalidData},
        {"encryption: key a number", false, "{\"privateKey\": 5}", 0600, false, PrivateJsonFile::InvalidData},
        {"encryption: clients a text", false, "{" + key + ", \"authorizedClients\": \"k\"}", 0600, false,
         PrivateJsonFile::InvalidData},
        {"encryption: client a number", false, "{" + key + ", \"authorizedClients\": [1]}", 0600, false,
         PrivateJsonFile::InvalidData},
        {"encryption: policy a text", false, "{" + key + ", \"onlyAuthorizedClientsAllowed\": \"yes\"}", 0600,
         false, PrivateJsonFile::InvalidData},
        {"encryption: at-rest key a number", false, "{" + key + ", \"atRestPrivateKey\": 5}", 0600, false,
         PrivateJsonFile::InvalidData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so no file from an earlier case is read.
        tw::test::TempDir stateDir;
        const fs::path file = stateDir / (c.serverState ? "server_state.json" : "encryption_state.json");
        if (!c.content.empty()) {
            stateDir.write(file.filename().string(), c.content, c.mode);
            // The explicit chmod sets the mode exactly, whatever write did with it.
            ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
            if (c.otherOwner) {
                // A gid of -1 leaves the group as it is; only the owner changes.
                ASSERT_EQ(chown(file.c_str(), uidOf("nobody"), static_cast<gid_t>(-1)), 0);
            }
        }
        StateManager manager(stateDir.path());
        tw::test::DebugCapture capture;
        const PrivateJsonFile::Status status =
            c.serverState ? manager.loadServerState() : manager.loadEncryptionState();
        EXPECT_EQ(status, c.status);
        // Nothing of the key file reaches the log, whatever is wrong with it.
        for (const std::string& line : capture.texts())
            EXPECT_EQ(line.find(privateKey.substr(0, 24)), std::string::npos) << line;
        // A failed encryption load leaves the state marked changed and without a private key.
        if (!c.serverState && status != PrivateJsonFile::Success) {
            EXPECT_TRUE(manager.encryptionState().changed);
            EXPECT_TRUE(manager.encryptionState().privateKey.empty());
        }
    }

    // Without a state directory nothing is read or written.
    StateManager none{fs::path()};
    none.setStateDir("");
    EXPECT_EQ(none.loadServerState(), PrivateJsonFile::FileNotFound);
    EXPECT_EQ(none.saveServerState(), PrivateJsonFile::FileNotFound);
    EXPECT_EQ(none.loadEncryptionState(), PrivateJsonFile::FileNotFound);
    EXPECT_EQ(none.saveEncryptionState(), PrivateJsonFile::FileNotFound);
}

// The alarm period is in milliseconds (3600 seconds shows as 3600000), and 4294967 seconds is the
// most that fits in 32 bits; a larger stored interval loads as 4294967 instead of failing.
TEST_F(APIStateTest, AStoredIntervalBeyondTheAlarmsRangeIsClamped) {
    const struct {
        const char* stored;
        APIManager::GarbageCollectSettings loaded;
    } cases[] = {
        {"{\"intervalSeconds\": 60, \"timeLimitSeconds\": 0}", {60, 0}},
        {"{\"intervalSeconds\": 4294967}", {4294967, 172800}},
        {"{\"intervalSeconds\": 4294968, \"timeLimitSeconds\": 5}", {4294967, 5}},
        {"{\"intervalSeconds\": 4294967295}", {4294967, 172800}},
        {"{\"timeLimitSeconds\": 4294967295}", {3600, 4294967295u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The same file is rewritten for each case and read by a fresh manager.
        dir.write("server_state.json",
                  std::string("{\"serverUID\": \"0123456789abcdef01234567\", \"garbageCollect\": ") + c.stored + "}",
                  0600);
        chmod(serverStateFile().c_str(), 0600);
        StateManager manager(dir.path());
        ASSERT_EQ(manager.loadServerState(), PrivateJsonFile::Success);
        EXPECT_EQ(manager.garbageCollectSettings(), c.loaded);
    }
}

TEST_F(APIStateTest, StoredRootsOnlyAddToMappingsGivenAtStartUp) {
    // What an earlier run stored.
    {
        StateManager earlier(dir.path());
        // same matches what this run is given, clash differs from it, and extra is only stored.
        setMapping(mapping("twstate-merge", {{"same", kz::SandboxMapping::Path("/srv/same")},
                                             {"clash", kz::SandboxMapping::Path("/stored/clash")},
                                             {"extra", kz::SandboxMapping::Path("/stored/extra")}}));
        setMapping(mapping("twstate-new", {{"cloud", s3Root("bucket-new", "new-secret")}}));
        // The empty user name is the system user's mapping, as the expected log text says.
        setMapping(mapping("", {{"pub", kz::SandboxMapping::Path("/stored/pub")}}));
        ASSERT_EQ(earlier.saveServerState(), PrivateJsonFile::Success);
    }
    // Clearing every mapping stands for the restart between the earlier run and this one.
    kz::SandboxMappings all;
    kz::getAllSandboxMappings(&all, false);
    for (const auto& entry : all) kz::deleteSandboxMapping(entry.first);

    // This run's mappings, as the command line gave them.
    setMapping(mapping("twstate-merge", {{"same", kz::SandboxMapping::Path("/srv/same")},
                                         {"clash", kz::SandboxMapping::Path("/given/clash")}}));
    setMapping(mapping("", {{"pub", kz::SandboxMapping::Path("/given/pub")}}));

    StateManager manager(dir.path());
    tw::test::DebugCapture capture;
    ASSERT_EQ(manager.loadServerState(), PrivateJsonFile::Success);

    kz::SandboxMapping merged;
    ASSERT_TRUE(kz::getSandboxMapping("twstate-merge", &merged));
    // The merge keeps this run's roots and adds only names it lacks: same and clash stay as given,
    // and extra comes from the file.
    ASSERT_EQ(merged.sandboxRoots.size(), 3u);
    EXPECT_EQ(merged.sandboxRoots["same"].path, "/srv/same");
    EXPECT_EQ(merged.sandboxRoots["clash"].path, "/given/clash");
    EXPECT_EQ(merged.sandboxRoots["extra"].path, "/stored/extra");
    kz::SandboxMapping added;
    ASSERT_TRUE(kz::getSandboxMapping("twstate-new", &added));
    // A user with no mapping at start-up gets the stored one whole, including its S3 secret.
    EXPECT_EQ(added.sandboxRoots["cloud"].s3Bucket.secretKey, "new-secret");
    kz::SandboxMapping system;
    ASSERT_TRUE(kz::getSandboxMapping("", &system));
    EXPECT_EQ(system.sandboxRoots.size(), 1u);
    EXPECT_EQ(system.sandboxRoots["pub"].path, "/given/pub");

    std::vector<std::string> ignored;
    for (const auto& entry : capture.entries())
        if (entry.text.find("ignoring sandbox mapping") != std::string::npos) ignored.push_back(entry.text);
    // Only conflicting roots are logged; same, whose path matches, is not. The system user's
    // message is expected first.
    ASSERT_EQ(ignored.size(), 2u);
    EXPECT_NE(ignored[0].find("Loading server state: ignoring sandbox mapping \"pub\" for system user since a "
                              "mapping already exists."),
              std::string::npos)
        << ignored[0];
    EXPECT_NE(ignored[1].find("Loading server state: ignoring sandbox mapping \"clash\" for user twstate-merge "
                              "since a mapping already exists."),
              std::string::npos)
        << ignored[1];
}

TEST_F(APIStateTest, GarbageCollectionCollectsAndSavesEveryReceiver) {
    StateManager manager(dir.path());
    // A one-hour time limit, so records back-dated two hours are collected and fresh ones are
    // kept.
    manager.updateGarbageCollectSettings({3600, 3600});
    kz::Receiver& first = manager.receiver(0);
    // A second store, to show that collection covers every receiver and not only the first.
    kz::Receiver& second = manager.addReceiver();
    const uint64_t now = kz::Clock::real().wallUs();
    ReceiverTestAccess::complete(first, tw::test::receivedRecord("first-fresh", now));
    ReceiverTestAccess::complete(first, tw::test::receivedRecord("first-old", now - 7200 * kSecondUs));
    ReceiverTestAccess::complete(second, tw::test::receivedRecord("second-fresh", now));
    ReceiverTestAccess::complete(second, tw::test::receivedRecord("second-old", now - 7200 * kSecondUs));
    // Each completed record is written as recvtransfers/<id>.json; the old ones must exist before
    // collection.
    ASSERT_TRUE(manager.serializeRecvTransfers().success());
    const fs::path records = dir / "recvtransfers";
    ASSERT_TRUE(fs::exists(records / "second-old.json"));

    // Collection saves at once, so the files of the removed records are gone without a separate
    // save.
    EXPECT_TRUE(manager.garbageCollect(false).success());
    EXPECT_EQ(ReceiverTestAccess::completedIds(first), std::set<std::string>{"first-fresh"});
    EXPECT_EQ(ReceiverTestAccess::completedIds(second), std::set<std::string>{"second-fresh"});
    // Saved at once: a restart does not bring them back.
    EXPECT_FALSE(fs::exists(records / "first-old.json"));
    EXPECT_FALSE(fs::exists(records / "second-old.json"));
    EXPECT_TRUE(fs::exists(records / "first-fresh.json"));
    EXPECT_TRUE(fs::exists(records / "second-fresh.json"));
}

TEST_F(APIStateTest, SavesOfOneStoreFromSeveralThreadsAllSucceed) {
    StateManager manager(dir.path());
    std::string privateKey, publicKey;
    ASSERT_TRUE(kz::SecureSocket::generatePersistentKeys(privateKey, publicKey));
    APIManager::PersistentEncryptionState state;
    state.privateKey = privateKey;
    state.publicKey = publicKey;
    manager.setEncryptionState(state);
    manager.startSerializer();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads with 40 rounds each save both files. Thread 0 also changes the address, thread
    // 1 adds clients, thread 2 collects, and thread 3 only saves.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (manager.saveServerState() != PrivateJsonFile::Success) ++failures;
                if (manager.saveEncryptionState() != PrivateJsonFile::Success) ++failures;
                if (t == 0) manager.setExternalAddress("host-" + std::to_string(i));
                if (t == 1) manager.authorizedClientChanged(true, "client-" + std::to_string(i));
                if (t == 2) manager.garbageCollect(true);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Drains the saves the changes queued before the final checks.
    ASSERT_TRUE(manager.drainSerializer());
    EXPECT_EQ(failures.load(), 0);
    // The last save of each file holds the last state.
    ASSERT_EQ(manager.saveServerState(), PrivateJsonFile::Success);
    EXPECT_NE(text(serverStateFile()).find("\"externalAddress\": \"host-39\""), std::string::npos);
    EXPECT_NE(text(encryptionStateFile()).find("client-39"), std::string::npos);
    // No temporary file named after either state file is left behind.
    EXPECT_FALSE(fs::exists(dir / "server_state.json.tmp"));
    EXPECT_FALSE(fs::exists(dir / "encryption_state.json.tmp"));
}

TEST_F(APIStateTest, EachAlarmIsArmedOnceAndCancelledOnce) {
    StateManager manager(dir.path());
    tw::test::DebugCapture capture;
    manager.startSerialization();
    manager.startGarbageCollection();
    const uint32_t serialization = manager.serializationAlarm();
    const uint32_t collection = manager.garbageCollectAlarm();
    // Maps each live alarm id to its period in milliseconds: 120000 for the periodic save and
    // 3600000 for collection at the default 3600-second interval.
    EXPECT_EQ(manager.recorder.live(), (std::map<uint32_t, unsigned>{{serialization, 120000}, {collection, 3600000}}));

    // A second start arms nothing and says so.
    manager.startSerialization();
    manager.startGarbageCollection();
    // Still two alarms in all; the second start of each only logs a failed check.
    EXPECT_EQ(manager.recorder.armedCount(), 2u);
    EXPECT_EQ(manager.serializationAlarm(), serialization);

    manager.stopSerialization();
    manager.stopGarbageCollection();
    EXPECT_TRUE(manager.recorder.live().empty());
    EXPECT_EQ(manager.serializationAlarm(), kz::INVALID_ALARM_ID);
    EXPECT_EQ(manager.garbageCollectAlarm(), kz::INVALID_ALARM_ID);
    // Stopping again cancels nothing and logs a failed check for each alarm.
    manager.stopSerialization();
    manager.stopGarbageCollection();

    std::vector<std::string> checks;
    for (const auto& entry : capture.entries())
        if (entry.channel == q7::Debug::ERROR_DEBUG) checks.push_back(entry.text);
    // The four failed checks come in call order: both starts, then both stops.
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_NE(checks[0].find("mSerializationAlarm == INVALID_ALARM_ID"), std::string::npos) << checks[0];
    EXPECT_NE(checks[1].find("mGarbageCollectAlarm == INVALID_ALARM_ID"), std::string::npos) << checks[1];
    EXPECT_NE(checks[2].find("mSerializationAlarm != INVALID_ALARM_ID"), std::string::npos) << checks[2];
    EXPECT_NE(checks[3].find("mGarbageCollectAlarm != INVALID_ALARM_ID"), std::string::npos) << checks[3];
}

TEST_F(APIStateTest, AlarmFiringsRunTheirWorkOnTheSerializer) {
    StateManager manager(dir.path());
    manager.startSerializer();
    manager.updateGarbageCollectSettings({3600, 3600});
    manager.startSerialization();
    manager.startGarbageCollection();
    const uint64_t now = kz::Clock::real().wallUs();
    kz::Receiver& receiver = manager.receiver(0);
    ReceiverTestAccess::complete(receiver, tw::test::receivedRecord("fresh", now));
    ReceiverTestAccess::complete(receiver, tw::test::receivedRecord("old", now - 7200 * kSecondUs));
    const fs::path records = dir / "recvtransfers";

    // The 120-second save writes the received transfers.
    manager.recorder.fire(manager.serializationAlarm());
    ASSERT_TRUE(manager.drainSerializer());
    EXPECT_TRUE(fs::exists(records / "fresh.json"));
    EXPECT_TRUE(fs::exists(records / "old.json"));

    // The collection alarm removes the old record and saves the change.
    manager.recorder.fire(manager.garbageCollectAlarm());
    ASSERT_TRUE(manager.drainSerializer());
    EXPECT_EQ(ReceiverTestAccess::completedIds(receiver), std::set<std::string>{"fresh"});
    EXPECT_FALSE(fs::exists(records / "old.json"));

    manager.stopSerialization();
    manager.stopGarbageCollection();
}

TEST_F(APIStateTest, SettingsChangesReArmOnlyForANewInterval) {
    StateManager manager(dir.path());
    manager.startSerializer();
    // Before start-up has armed the alarm, a change arms nothing.
    manager.updateGarbageCollectSettings({120, 172800});
    EXPECT_EQ(manager.garbageCollectAlarm(), kz::INVALID_ALARM_ID);
    EXPECT_EQ(manager.recorder.armedCount(), 0u);

    manager.startGarbageCollection();
    const uint32_t armed = manager.garbageCollectAlarm();
    // The stored 120-second interval becomes a 120000-millisecond period.
    EXPECT_EQ(manager.recorder.live(), (std::map<uint32_t, unsigned>{{armed, 120000}}));

    // The same settings: nothing happens.
    manager.updateGarbageCollectSettings({120, 172800});
    EXPECT_EQ(manager.recorder.armedCount(), 1u);

    // A new time limit alone collects at once but keeps the alarm.
    const uint64_t now = kz::Clock::real().wallUs();
    kz::Receiver& receiver = manager.receiver(0);
    ReceiverTestAccess::complete(receiver, tw::test::receivedRecord("hour-old", now - 3600 * kSecondUs));
    // A 60-second limit makes the hour-old record too old, and it is collected inside this call
    // with no drain; the alarm is kept.
    manager.updateGarbageCollectSettings({120, 60});
    EXPECT_TRUE(ReceiverTestAccess::completedIds(receiver).empty());
    EXPECT_EQ(manager.garbageCollectAlarm(), armed);
    EXPECT_EQ(manager.recorder.armedCount(), 1u);

    // A new interval re-arms with the new period; the settings are saved.
    manager.updateGarbageCollectSettings({60, 60});
    EXPECT_NE(manager.garbageCollectAlarm(), armed);
    // The old alarm is cancelled as the new one is armed: only one is live, with a period of 60000
    // milliseconds.
    EXPECT_EQ(manager.recorder.live(), (std::map<uint32_t, unsigned>{{manager.garbageCollectAlarm(), 60000}}));
    ASSERT_TRUE(manager.drainSerializer());
    // The new settings reach the file through the queued save.
    EXPECT_NE(text(serverStateFile()).find("\"intervalSeconds\": 60,"), std::string::npos);
    manager.stopGarbageCollection();
}

// The three methods over a real API connection.
class APIStateMethodsTest : public APIStateTest {
protected:
    void SetUp() override {
        APIStateTest::SetUp();
        // Stops here when the base set-up skipped the test or failed, so no server is started
        // outside the sandbox.
        if (IsSkipped() || HasFatalFailure()) return;
        manager = std::make_unique<StateManager>(dir.path());
        // A superuser from the local account and a plain user for nobody; test.login picks which
        // one the connection uses.
        manager->superUser = kz::User::createAsLocalNoPassword({});
        ASSERT_TRUE(manager->superUser->auth(""));
        ASSERT_TRUE(manager->superUser->setSuperUser());
        manager->plainUser = kz::User::createAsUserNoPassword("nobody", uidOf("nobody"));
        ASSERT_TRUE(manager->plainUser->auth(""));
        manager->startSerializer();
        // serve returns the port to connect to on the loopback address.
        const uint16_t port = manager->serve();
        ASSERT_TRUE(client.connect(tw::test::loopbackAddress("127.0.0.1", port)));
        // Every test starts logged in as the superuser.
        login(true);
    }
    // The client closes first, then the server stops, and only then does the base TearDown clear
    // mappings and wranglers.
    void TearDown() override {
        client.close();
        if (manager) manager->stopServing();
        manager.reset();
        APIStateTest::TearDown();
    }
    void login(bool super) {
        ASSERT_TRUE(call("test.login", std::string("{\"super\": ") + (super ? "true" : "false") + "}").success);
    }
    // Builds the request by joining strings without escaping; an empty parameters string leaves
    // the parameters key out entirely.
    tw::test::Envelope call(const std::string& method, const std::string& parameters = "") {
        std::string request = "{\"request\": \"" + method + "\"";
        if (!parameters.empty()) request += ", \"parameters\": " + parameters;
        request += "}";
        std::string response;
        EXPECT_TRUE(client.exchange(request, &response)) << method;
        tw::test::Envelope envelope = tw::test::parseEnvelope(response);
        EXPECT_TRUE(envelope.parsed) << response;
        return envelope;
    }

    std::unique_ptr<StateManager> manager;
    tw::test::EchoClient client;
};

TEST_F(APIStateMethodsTest, UpdateGarbageCollectSettingsReadsItsParameters) {
    const struct {
        const char* parameters;
        const char* errorType; // empty: success
        std::string message;
        APIManager::GarbageCollectSettings after;
    } cases[] = {
        {"{\"intervalSeconds\": 59}", "InvalidParameter", "Failed to read parameters: Value out of range.",
         {3600, 172800}},
        {"{\"intervalSeconds\": 4294968}", "InvalidParameter", "Failed to read parameters: Value out of range.",
         {3600, 172800}},
        {"{\"intervalSeconds\": null}", "InvalidParameterFormat",
         "Failed to read parameters: Failed to parse key: \"intervalSeconds\": Cannot store NULL type.",
         {3600, 172800}},
        {"{\"intervalSeconds\": \"\"}", "InvalidParameterFormat",
         "Failed to read parameters: Failed to parse key: \"intervalSeconds\": Failed to store value: unexpected "
         "String type.",
         {3600, 172800}},
        {"{\"timeLimitSeconds\": \"ten\"}", "InvalidParameterFormat",
         "Failed to read parameters: Failed to parse key: \"timeLimitSeconds\": Failed to store value: unexpected "
         "String type.",
         {3600, 172800}},
        {"{\"timeLimitSeconds\": -1}", "InvalidParameter", "Failed to read parameters: Failed to store value: value out of range.",
         {3600, 172800}},
        {"{\"timeLimitSeconds\": 70000}", "", "Garbage collect settings updated.", {3600, 70000}},
        {"{\"intervalSeconds\": 4294967}", "", "Garbage collect settings updated.", {4294967, 70000}},
        {"{\"intervalSeconds\": 60, \"timeLimitSeconds\": 0}", "", "Garbage collect settings updated.", {60, 0}},
        {"{}", "", "Garbage collect settings updated.", {60, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        const tw::test::Envelope answer = call("updateGarbageCollectSettings", c.parameters);
        EXPECT_EQ(answer.success, std::string(c.errorType).empty());
        if (!answer.success) {
            EXPECT_EQ(answer.errorType, c.errorType);
        }
        EXPECT_EQ(answer.message, c.message);
        EXPECT_EQ(manager->garbageCollectSettings(), c.after);
        if (answer.success) {
            q7::JsonReader reader(false);
            ASSERT_TRUE(reader.loadString(answer.raw, q7::JsonReader::Report)) << answer.raw;
            const q7::JsonNode& value = reader.document()["return"];
            // A successful answer returns exactly the two settings now in force.
            EXPECT_EQ(value.size(), 2u) << answer.raw;
            EXPECT_EQ(value["intervalSeconds"].uintValue(), c.after.intervalSeconds);
            EXPECT_EQ(value["timeLimitSeconds"].uintValue(), c.after.timeLimitSeconds);
        }
    }
    ASSERT_TRUE(manager->drainSerializer());
    // After the drain, the file holds the last time limit, 0.
    EXPECT_NE(text(serverStateFile()).find("\"timeLimitSeconds\": 0"), std::string::npos);
}

TEST_F(APIStateMethodsTest, GarbageCollectAnswersWithoutAValue) {
    const uint64_t now = kz::Clock::real().wallUs();
    kz::Receiver& receiver = manager->receiver(0);
    // 400000 seconds is past the default limit of 172800, so only this record is collected.
    ReceiverTestAccess::complete(receiver, tw::test::receivedRecord("ancient", now - 400000 * kSecondUs));
    ReceiverTestAccess::complete(receiver, tw::test::receivedRecord("recent", now));

    tw::test::Envelope answer = call("garbageCollect");
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(answer.message, "Garbage collection performed.");
    EXPECT_FALSE(answer.hasReturn) << answer.raw;
    EXPECT_EQ(ReceiverTestAccess::completedIds(receiver), std::set<std::string>{"recent"});

    // force is accepted as a boolean and rejected as a string.
    answer = call("garbageCollect", "{\"force\": true}");
    EXPECT_TRUE(answer.success);
    answer = call("garbageCollect", "{\"force\": \"yes\"}");
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.errorType, "InvalidParameterFormat");
    EXPECT_EQ(answer.message,
              "Failed to read parameters: Failed to parse key: \"force\": Failed to store value: unexpected String "
              "type.");
}

TEST_F(APIStateMethodsTest, SetExternalAddressStoresWhatItIsGivenEvenNothing) {
    // Set at start-up, then replaced by the API; from then on the address is written, even when it
    // is empty.
    manager->setStartupExternalAddress("from.option.example");
    const struct {
        const char* parameters;
        const char* stored;
    } cases[] = {
        {"{\"externalAddress\": \"transfer.example.org\"}", "\"externalAddress\": \"transfer.example.org\""},
        {"", "\"externalAddress\": \"\""},
        {"{\"externalAddress\": \"\"}", "\"externalAddress\": \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        const tw::test::Envelope answer = call("setExternalAddress", c.parameters);
        EXPECT_TRUE(answer.success);
        EXPECT_TRUE(answer.message.empty()) << answer.message;
        EXPECT_FALSE(answer.hasReturn) << answer.raw;
        ASSERT_TRUE(manager->drainSerializer());
        EXPECT_NE(text(serverStateFile()).find(c.stored), std::string::npos) << text(serverStateFile());
    }
    const tw::test::Envelope wrongKind = call("setExternalAddress", "{\"externalAddress\": 5}");
    EXPECT_FALSE(wrongKind.success);
    EXPECT_EQ(wrongKind.errorType, "InvalidParameterFormat");
    EXPECT_EQ(wrongKind.message,
              "Failed to read parameters: Failed to parse key: \"externalAddress\": Failed to store value: "
              "unexpected UnsignedInteger type.");
}

TEST_F(APIStateMethodsTest, TheSettingsAndCollectionMethodsAreAudited) {
    // The debug configuration is saved here and restored after the calls, so the channel change
    // does not outlive this test.
    q7::Debug::Settings saved;
    q7::Debug::getConfiguration(&saved);
    kz::logSetChannels(4);
    FILE* stream = std::fopen((dir / "audit.log").c_str(), "a");
    ASSERT_NE(stream, nullptr);
    // Audit records go to the file opened in append mode until term.
    kz::audit::init(stream);
    EXPECT_TRUE(call("garbageCollect").success);
    EXPECT_TRUE(call("updateGarbageCollectSettings", "{\"timeLimitSeconds\": 70000}").success);
    kz::audit::term();
    q7::Debug::configure(saved);

    const std::string log = text(dir / "audit.log");
    // Each audit line starts with the user as [name(uid)].
    const std::string user = "[" + manager->superUser->getUserName() + "(" +
                             std::to_string(manager->superUser->getUserId()) + ")]";
    EXPECT_NE(log.find(user + " initiated garbage collection\n"), std::string::npos) << log;
    EXPECT_NE(log.find(user + " updateGarbageCollectSettings successful\n"), std::string::npos) << log;
}

TEST_F(APIStateMethodsTest, OnlyASuperuserMayCallThem) {
    login(false);
    for (const char* method : {"garbageCollect", "updateGarbageCollectSettings", "setExternalAddress"}) {
        SCOPED_TRACE(method);
        // One set of parameters for all three methods; the permission check rejects each call, and
        // no setting changes.
        const tw::test::Envelope answer = call(method, "{\"intervalSeconds\": 60, \"externalAddress\": \"x\"}");
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.errorType, "InsufficientPermissions");
        EXPECT_EQ(answer.message, "You must have super user permission to use this method.");
    }
    EXPECT_EQ(manager->garbageCollectSettings(), (APIManager::GarbageCollectSettings{3600, 172800}));
    EXPECT_FALSE(manager->externalAddressSetByApi());
    ASSERT_TRUE(manager->drainSerializer());
    // Nothing was saved, so even after the drain no server state file exists.
    EXPECT_FALSE(fs::exists(serverStateFile()));
}

} // namespace
