// The methods that describe the server: "getServerInfo" for each kind of
// caller and request version, the licence notices, "getEventLog" with its
// filter, "echo" and "sleep"; and the result writer of "recv.getSourcesAsync"
// on sources of a receiver.
#include "server/api/apimanager.h"

#include "apiclient/licenseinfo.h"
#include "arch/Alarm.h"
#include "arch/Environment.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/receiver/receiversource.h"
#include "server/receiver/receivertransfer.h"
#include "server/runtime/atrest.h"
#include "server/runtime/id.h"
#include "server/transfer/eventlog.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"
#include "tests/server/api/apiconnsupport.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cctype>
#include <thread>

namespace kz {

// Adds sources to a receiver the way its packet dispatch does.
class ReceiverTestAccess {
public:
    // Dereferences what findOrCreateSource returns without a check, so a caller relies on that
    // result being set.
    static ReceiverSource& addSource(Receiver& receiver, const NetAddress& address) {
        return *receiver.findOrCreateSource(address);
    }
};

} // namespace kz

namespace {

using kz::APIManager;
using kz::EventLog;
using kz::User;

// The password of the sandbox account added below. LoggedInClientsOverLoopback logs in with it as
// the client checked by password, beside the one that logs in with the local key.
const char kPlainPassword[] = "info-Plain-pw1";
// 24 lower-case hex digits, as the server makes it.
const char kLocalKey[] = "00112233445566778899aabb";

// No event log or trigger service unless a test makes one: the manager
// reports what it finds.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    // Adds the password account that LoggedInClientsOverLoopback logs in as. It exists in the
    // sandbox, which is why the tests that reach accounts begin with TW_REQUIRE_ETC_SANDBOX.
    tw::test::EtcSandbox::addUser("twinfoplain", kPlainPassword);
    kz::initUser("", {}, {});
    return std::string();
}));

// A manager whose state a test sets the way a run would leave it, with the
// handlers callable in-process.
class InfoManager : public APIManager {
public:
    // The second argument is the instance id that getServerInfo reports as serverId:
    // ServerInfoValuesComeFromTheManagersState compares that key with instanceIdToString(0x1234).
    InfoManager() : APIManager(EncryptionAvailable, 0x1234) {}
    // The balancer made by setBandwidth holds a pointer to mSenderMutex. That member of this class
    // is destroyed before the base's members, so resetting here drops the manager's hold on the
    // balancer while the mutex still exists.
    ~InfoManager() override {
        if (mRateBalancer) mRateBalancer.reset();
    }

    using APIManager::handleEcho;
    using APIManager::handleGetEventLog;
    using APIManager::handleGetServerInfo;
    using APIManager::handleGetThirdPartyLicenses;
    using APIManager::handleSleep;

    // Gives mutable access to the run parameters. A test can set serverName, revision, stateDir or
    // disableApiTokens between calls and see them in the next getServerInfo answer.
    APIParams& runParams() { return mParams; }
    void setServerUID(const kz::ServerUID& uid) { mServerUID = uid; }
    void setLocalAuthKey(const std::string& key) { mLocalAuthKey = key; }
    // Takes the mutex that guards the manager's encryption state. It also turns on
    // onlyAuthorizedClientsAllowed, so afterwards getServerInfo shows both the key text and
    // receiver.onlyAuthorizedClientsAllowed as true.
    void setPublicKey(const std::string& key) {
        std::lock_guard<kz::Mutex> lock(mEncryptionStateMutex);
        mEncryptionState.publicKey = key;
        mEncryptionState.onlyAuthorizedClientsAllowed = true;
    }
    // The first call makes the balancer over the manager's receivers and wires in the sender and
    // receiver mutexes before any limits are set; later calls reuse it. The result is
    // setBandwidthParams's own, so a test can assert that the limits were accepted.
    bool setBandwidth(const kz::RateBalancer::BandwidthParams& params) {
        if (!mRateBalancer) {
            mRateBalancer = std::make_shared<kz::RateBalancer>(mReceivers);
            mRateBalancer->setSenderMutex(&mSenderMutex);
            mRateBalancer->setReceiverMutex(&mReceiversMutex);
        }
        return mRateBalancer->setBandwidthParams(params, nullptr);
    }

private:
    // Exists only to give the balancer a sender mutex; the destructor keeps it alive for as long
    // as the manager holds the balancer.
    kz::Mutex mSenderMutex;
};

// One in-process call: the connection's record, the request's version and
// parameters as the dispatcher reads them (readers throw).
struct Call {
    // The defaults describe an anonymous request at version 15 with an empty parameter object. A
    // parameter text that fails to load becomes a test failure rather than an exception; only the
    // handlers' own reads throw.
    explicit Call(boost::intrusive_ptr<User> user = nullptr, uint32_t apiVersion = 15,
                  const std::string& parameters = "{}")
        : reader(true) {
        data.user = std::move(user);
        EXPECT_TRUE(reader.loadString(parameters, q7::JsonReader::Report));
        // in.connectionData and in.parameters point at this object's own data and reader. A Call
        // must therefore not be copied or moved: the copy's pointers would still lead to the
        // original.
        in.connectionData = &data;
        in.apiVersion = apiVersion;
        in.parameters = &reader.document();
    }
    // The text the handler wrote to its result writer. It is empty when nothing was written, as
    // with echo without a text and with refused calls.
    std::string result() const { return out.result.string(); }

    APIManager::ConnectionData data;
    q7::JsonReader reader;
    APIManager::InputParams in;
    APIManager::OutputParams out;
};

// Every key of the text in document order as a dotted path (the keys of
// objects inside arrays under the array's path): the order the client sees,
// which a parsed node, kept in key order, cannot show. Empty, with a
// failure, when the text is not JSON.
class KeyPaths {
public:
    // Keeps a reference to the text, not a copy, so the text must outlive the scanner. keyPaths
    // meets this by scanning a temporary within one expression.
    explicit KeyPaths(const std::string& text) : mText(text) {}
    // Succeeds only when a single value spans the whole text, surrounding whitespace aside. On any
    // failure the paths gathered so far are dropped and an empty vector is returned.
    std::vector<std::string> scan() {
        skipSpace();
        if (!value("") || (skipSpace(), mPos != mText.size())) {
            ADD_FAILURE() << "not JSON at " << mPos << ": " << mText;
            return {};
        }
        return mPaths;
    }

private:
    void skipSpace() {
        while (mPos < mText.size() && std::isspace(static_cast<unsigned char>(mText[mPos]))) ++mPos;
    }
    // Skips whitespace before the expected character, so any token may follow spaces or newlines.
    // On a mismatch the position stays at that character, so the caller can try another.
    bool take(char c) {
        skipSpace();
        if (mPos >= mText.size() || mText[mPos] != c) return false;
        ++mPos;
        return true;
    }
    // A backslash and the character after it are both copied, so escapes stay as written: the key
    // a\"b is recorded with its backslash. The scan fails if the text ends before a closing quote.
    bool string(std::string* out) {
        if (!take('"')) return false;
        while (mPos < mText.size() && mText[mPos] != '"') {
            if (mText[mPos] == '\\') out->push_back(mText[mPos++]);
            if (mPos < mText.size()) out->push_back(mText[mPos++]);
        }
        return take('"');
    }
    // Each object key is recorded with the prefix, and its value is scanned with "key." appended.
    // Array elements reuse the prefix unchanged, so {"a":[{"b":1},{"b":2}]} gives a, a.b, a.b: one
    // path per element, repeats kept.
    bool value(const std::string& prefix) {
        skipSpace();
        if (mPos >= mText.size()) return false;
        if (take('{')) {
            if (take('}')) return true;
            do {
                std::string key;
                if (!string(&key) || !take(':')) return false;
                mPaths.push_back(prefix + key);
                if (!value(prefix + key + ".")) return false;
            } while (take(','));
            return take('}');
        }
        if (take('[')) {
            if (take(']')) return true;
            do {
                if (!value(prefix)) return false;
            } while (take(','));
            return take(']');
        }
        // Anything else is a string or a bare token such as a number, true or null, read up to a
        // comma, a closing bracket or whitespace. An empty token, as at a stray comma, fails the
        // scan.
        std::string ignored;
        if (mText[mPos] == '"') return string(&ignored);
        const size_t start = mPos;
        while (mPos < mText.size() && std::string(",}] \n\t\r").find(mText[mPos]) == std::string::npos) ++mPos;
        return mPos > start;
    }

    const std::string& mText;
    size_t mPos = 0;
    std::vector<std::string> mPaths;
};

std::vector<std::string> keyPaths(const std::string& json) { return KeyPaths(json).scan(); }

// The paths directly below prefix ("" for the top level).
std::vector<std::string> keysBelow(const std::vector<std::string>& paths, const std::string& prefix) {
    // The match is textual and keeps input order and repeats. With prefix "configuration.", the
    // path configuration.garbageCollect gives garbageCollect, but
    // configuration.garbageCollect.intervalSeconds is skipped because a dot remains after the
    // prefix.
    std::vector<std::string> keys;
    for (const std::string& path : paths) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = path.substr(prefix.size());
        if (rest.find('.') == std::string::npos) keys.push_back(rest);
    }
    return keys;
}

// A local account without a password, authenticated with an empty one and then raised to superuser
// if asked. Any failed step gives nullptr, so a caller asserts once on the result.
boost::intrusive_ptr<User> processUser(bool superuser) {
    auto user = User::createAsLocalNoPassword({});
    if (!user->auth("")) return nullptr;
    if (superuser && !user->setSuperUser()) return nullptr;
    return user;
}

// Uses the process's own account name and id, so events made by this user carry the same owner id
// as processUser's. Permissions are the defaults unless given; the result is nullptr when auth
// fails.
boost::intrusive_ptr<User> tokenUser(const std::string& token, const std::string& session,
                                     uint64_t permissions = kz::kDefaultUserPermissions) {
    auto user = User::createAsUserWithToken(kz::processUserName(), kz::processUserId(),
                                            kz::SharedTokenSessionId(token, session), {}, permissions);
    return user->auth("") ? user : nullptr;
}

class APIInfoTest : public tw::test::ApiServingSuite {
protected:

    // The returned node lives inside reader, so reader must outlive every use of it. A load
    // failure is recorded as a test failure, and the document is returned either way.
    static const q7::JsonNode& parse(q7::JsonReader& reader, const std::string& text) {
        EXPECT_TRUE(reader.loadString(text, q7::JsonReader::Report)) << text;
        return reader.document();
    }
};

// The keys getServerInfo writes before the caller-dependent ones, in written order; kTopKeysAfter
// holds those written after.
const std::vector<std::string> kTopKeysBefore = {
    "hostName", "serverName", "serverExternalAddress", "serverPlatform", "serverUid", "serverId", "serverTime",
    "multiplexAvailable", "apiVersion", "version", "revision", "apiControlPort", "allowRemoteControl",
    "eventLogAvailable", "sharedTokensAvailable", "APITokensAvailable"};
const std::vector<std::string> kTopKeysAfter = {"bandwidthLimits", "certificateValidation", "encryptionAvailable",
                                                "publicKey", "minCipher", "receiver"};

// Builds the expected top-level order: the 16 leading keys, sandboxed if asked, authRequired
// always, then user and configuration if asked, then the 6 trailing keys. For example,
// topKeys(false, true, false) yields 16 + authRequired + user + 6 = 24 keys.
std::vector<std::string> topKeys(bool sandboxed, bool user, bool configuration) {
    std::vector<std::string> keys = kTopKeysBefore;
    if (sandboxed) keys.push_back("sandboxed");
    keys.push_back("authRequired");
    if (user) keys.push_back("user");
    if (configuration) keys.push_back("configuration");
    keys.insert(keys.end(), kTopKeysAfter.begin(), kTopKeysAfter.end());
    return keys;
}

TEST_F(APIInfoTest, ServerInfoKeysFollowTheCallerAndTheRequestVersion) {
    TW_REQUIRE_ETC_SANDBOX();
    const auto plain = processUser(false);
    const auto superuser = processUser(true);
    ASSERT_TRUE(plain && superuser);
    ASSERT_FALSE(plain->isSuperUser());
    // Made with createAsUser and never authenticated. It gets no user object, like a call with no
    // user at all.
    const auto notLoggedIn = User::createAsUser(kz::processUserName());

    struct Case {
        const char* who;
        boost::intrusive_ptr<User> user;
        uint32_t apiVersion;
        bool hasUser;
        bool hasConfiguration;
    };
    // The versions sit on both sides of each boundary: 18 and 19 for the spelling of the name key,
    // 24 and 25 for sandboxed, which topKeys is given as apiVersion <= 24. Only the superuser gets
    // configuration.
    const std::vector<Case> cases = {
        {"nobody, v15", nullptr, 15, false, false},
        {"not logged in, v42", notLoggedIn, 42, false, false},
        {"plain, v15", plain, 15, true, false},
        {"plain, v18", plain, 18, true, false},
        {"plain, v19", plain, 19, true, false},
        {"superuser, v24", superuser, 24, true, true},
        {"superuser, v25", superuser, 25, true, true},
        {"superuser, v42", superuser, 42, true, true},
    };
    InfoManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        Call call(c.user, c.apiVersion);
        ASSERT_TRUE(manager.handleGetServerInfo(call.in, call.out));
        EXPECT_EQ(call.out.message, "Server info read.");
        EXPECT_EQ(call.out.errorType, kz::Success);
        const std::vector<std::string> paths = keyPaths(call.result());
        // Whole ordered lists are compared, so a key that is added, dropped or moved in the writer
        // fails here, not just a missing one.
        EXPECT_EQ(keysBelow(paths, ""), topKeys(c.apiVersion <= 24, c.hasUser, c.hasConfiguration));
        if (c.hasUser) {
            // At version 18 and below the name key is spelled username, from 19 on userName. The
            // rest of the user object keeps the same order.
            const char* nameKey = c.apiVersion <= 18 ? "username" : "userName";
            EXPECT_EQ(keysBelow(paths, "user."),
                      (std::vector<std::string>{"authed", "token", "tokenSession", nameKey, "userId", "sandboxed",
                                                "permissions", "superuser", "wrangler"}));
        }
        if (c.hasConfiguration) {
            EXPECT_EQ(keysBelow(paths, "configuration."),
                      (std::vector<std::string>{"persistentStateDir", "triggersAvailable", "triggersDir",
                                                "garbageCollect", "cloudFileCache"}));
            EXPECT_EQ(keysBelow(paths, "configuration.garbageCollect."),
                      (std::vector<std::string>{"intervalSeconds", "timeLimitSeconds"}));
            EXPECT_EQ(keysBelow(paths, "configuration.cloudFileCache."),
                      (std::vector<std::string>{"maximumSize", "highWatermark"}));
        }
        // bandwidthLimits and receiver are checked for every caller, including one with no user,
        // so these objects never depend on who asks.
        EXPECT_EQ(keysBelow(paths, "bandwidthLimits."),
                  (std::vector<std::string>{"incomingLimitActive", "incomingRateLimit", "incomingMaxConnections",
                                            "outgoingLimitActive", "outgoingRateLimit", "borrowIncoming",
                                            "borrowOutgoing"}));
        EXPECT_EQ(keysBelow(paths, "receiver."),
                  (std::vector<std::string>{"receiverIP", "receiverPort", "receiverPorts", "relayIP", "relayPort",
                                            "socketSendBufferSize", "socketRecvBufferSize", "encryptionEnabled",
                                            "onlyAuthorizedClientsAllowed", "authRequired"}));
    }
}

TEST_F(APIInfoTest, ServerInfoValuesComeFromTheManagersState) {
    TW_REQUIRE_ETC_SANDBOX();
    const auto superuser = processUser(true);
    ASSERT_TRUE(superuser);
    InfoManager manager;

    // Nothing configured: the values the server does not have are null, no
    // trigger service runs and there is no relay.
    {
        // A fresh manager, before any setter runs, shows the defaults a run starts with.
        Call call(superuser, 42);
        ASSERT_TRUE(manager.handleGetServerInfo(call.in, call.out));
        q7::JsonReader reader(false);
        const q7::JsonNode& info = parse(reader, call.result());
        EXPECT_TRUE(info["serverExternalAddress"].isNull());
        EXPECT_TRUE(info["publicKey"].isNull());
        EXPECT_EQ(info["serverPlatform"].text(), "linux");
        EXPECT_EQ(info["apiVersion"].uintValue(), 42u);
        EXPECT_EQ(info["version"].text(), "2.9.5");
        EXPECT_EQ(info["serverId"].text(), kz::instanceIdToString(0x1234));
        EXPECT_EQ(info["hostName"].text(), q7::hostname());
        EXPECT_TRUE(info["authRequired"].boolValue());
        EXPECT_TRUE(info["encryptionAvailable"].boolValue());
        EXPECT_TRUE(info["sharedTokensAvailable"].boolValue());
        EXPECT_TRUE(info["APITokensAvailable"].boolValue());
        EXPECT_FALSE(info["eventLogAvailable"].boolValue());
        EXPECT_FALSE(info["configuration"]["triggersAvailable"].boolValue());
        EXPECT_EQ(info["configuration"]["garbageCollect"]["intervalSeconds"].uintValue(), 3600u);
        EXPECT_TRUE(info["receiver"]["relayIP"].isNull());
        EXPECT_TRUE(info["receiver"]["relayPort"].isNull());
        EXPECT_EQ(info["receiver"]["receiverPorts"].size(), 1u);
        EXPECT_FALSE(info["receiver"]["onlyAuthorizedClientsAllowed"].boolValue());
        EXPECT_FALSE(info["bandwidthLimits"]["incomingLimitActive"].boolValue());
        EXPECT_TRUE(info["bandwidthLimits"]["incomingRateLimit"].isNull());
        EXPECT_TRUE(info["bandwidthLimits"]["outgoingRateLimit"].isNull());
        // With nothing configured, incomingMaxConnections is 4294967295, the largest 32-bit
        // unsigned value, while both rate limits are null.
        EXPECT_EQ(info["bandwidthLimits"]["incomingMaxConnections"].uintValue(), 4294967295u);
        // The user object of an account that did not log in with its key.
        EXPECT_TRUE(info["user"]["token"].isNull());
        EXPECT_TRUE(info["user"]["tokenSession"].isNull());
        EXPECT_EQ(info["user"]["userName"].text(), kz::processUserName());
        EXPECT_EQ(info["user"]["userId"].text(), q7::userIdToString(kz::processUserId()));
        EXPECT_TRUE(info["user"]["superuser"].boolValue());
        EXPECT_TRUE(info["user"]["wrangler"].boolValue());
        // The key must be absent, not merely null, for an account that did not log in by key.
        EXPECT_FALSE(info["user"].find("localAuthKey") != nullptr);
    }

    kz::ServerUID uid{};
    // Byte i becomes 0xa0 + i. The expected serverUid below, a0a1…ab, is those bytes in lower-case
    // hex: 24 digits, so the uid holds 12 bytes.
    for (size_t i = 0; i < uid.size(); ++i) uid[i] = static_cast<unsigned char>(0xa0 + i);
    manager.setServerUID(uid);
    manager.setExternalAddress("transfer.example.net");
    manager.setPublicKey("PUBLIC-KEY-TEXT");
    manager.runParams().serverName = "north";
    manager.runParams().revision = 4711;
    manager.runParams().stateDir = "/var/lib/tidewheel";
    manager.runParams().disableApiTokens = true;
    kz::RateBalancer::BandwidthParams limits;
    limits.incomingRateLimited = true;
    limits.incomingRateLimit = 125000;  // bytes/s: 1000 kbit/s
    limits.incomingConnectionLimit = 3;
    limits.outgoingRateLimited = true;
    limits.outgoingRateLimit = 250000;
    limits.borrowOutgoing = true;
    // Must succeed before the read, since a rejected parameter set would leave the limits at their
    // defaults and the comparisons below would fail for the wrong reason.
    ASSERT_TRUE(manager.setBandwidth(limits));
    Call call(superuser, 42);
    ASSERT_TRUE(manager.handleGetServerInfo(call.in, call.out));
    q7::JsonReader reader(false);
    const q7::JsonNode& info = parse(reader, call.result());
    EXPECT_EQ(info["serverUid"].text(), "a0a1a2a3a4a5a6a7a8a9aaab");
    EXPECT_EQ(info["serverExternalAddress"].text(), "transfer.example.net");
    EXPECT_EQ(info["publicKey"].text(), "PUBLIC-KEY-TEXT");
    EXPECT_EQ(info["serverName"].text(), "north");
    EXPECT_EQ(info["revision"].uintValue(), 4711u);
    EXPECT_FALSE(info["APITokensAvailable"].boolValue());
    EXPECT_EQ(info["configuration"]["persistentStateDir"].text(), "/var/lib/tidewheel");
    EXPECT_TRUE(info["receiver"]["onlyAuthorizedClientsAllowed"].boolValue());
    const q7::JsonNode& bandwidth = info["bandwidthLimits"];
    EXPECT_TRUE(bandwidth["incomingLimitActive"].boolValue());
    // 125000 bytes/s × 8 / 1000 = 1000, so the limits are written in kbit/s. The outgoing 250000
    // bytes/s gives 2000 the same way.
    EXPECT_EQ(bandwidth["incomingRateLimit"].doubleValue(), 1000.0);
    EXPECT_EQ(bandwidth["incomingMaxConnections"].uintValue(), 3u);
    EXPECT_TRUE(bandwidth["outgoingLimitActive"].boolValue());
    EXPECT_EQ(bandwidth["outgoingRateLimit"].doubleValue(), 2000.0);
    // Stays false because only borrowOutgoing was set in the limits.
    EXPECT_FALSE(bandwidth["borrowIncoming"].boolValue());
    EXPECT_TRUE(bandwidth["borrowOutgoing"].boolValue());
}

TEST_F(APIInfoTest, OnlyTheLocallyLoggedInSuperuserIsToldTheLocalKey) {
    TW_REQUIRE_ETC_SANDBOX();
    const auto plain = processUser(false);
    const auto superuser = processUser(true);
    ASSERT_TRUE(plain && superuser);
    InfoManager manager;
    manager.setLocalAuthKey("LOCAL-KEY-0123");
    struct Case {
        const char* who;
        boost::intrusive_ptr<User> user;
        bool localAuth;
        bool told;
    };
    // The key is shown only when the connection logged in by key and the user is a superuser; each
    // of the other two cases lacks one of the two.
    const Case cases[] = {
        {"superuser by key", superuser, true, true},
        {"superuser by password", superuser, false, false},
        {"plain user by key", plain, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        Call call(c.user, 42);
        // localAuth belongs to the connection, not the user, so the same superuser object serves
        // for both the key and the password case.
        call.data.localAuth = c.localAuth;
        ASSERT_TRUE(manager.handleGetServerInfo(call.in, call.out));
        const std::vector<std::string> userKeys = keysBelow(keyPaths(call.result()), "user.");
        const bool hasKey = std::find(userKeys.begin(), userKeys.end(), "localAuthKey") != userKeys.end();
        EXPECT_EQ(hasKey, c.told);
        if (c.told) {
            // Right after the user id, before the roles.
            ASSERT_EQ(userKeys.size(), 10u);
            EXPECT_EQ(userKeys[5], "localAuthKey");
            q7::JsonReader reader(false);
            EXPECT_EQ(parse(reader, call.result())["user"]["localAuthKey"].text(), "LOCAL-KEY-0123");
        } else {
            // The whole text is searched, so the key text cannot appear under any other key
            // either.
            EXPECT_EQ(call.result().find("LOCAL-KEY-0123"), std::string::npos);
        }
    }
}

TEST_F(APIInfoTest, ATokenUserIsShownByItsTokenNotItsAccount) {
    TW_REQUIRE_ETC_SANDBOX();
    const auto user = tokenUser("TOKEN-1", "SESSION-1");
    ASSERT_TRUE(user);
    InfoManager manager;
    for (const uint32_t version : {15u, 42u}) {
        SCOPED_TRACE(version);
        Call call(user, version);
        // The connection is marked as logged in by key, yet the key is withheld because the token
        // user is not a superuser.
        call.data.localAuth = true;
        ASSERT_TRUE(manager.handleGetServerInfo(call.in, call.out));
        q7::JsonReader reader(false);
        const q7::JsonNode& shown = parse(reader, call.result())["user"];
        EXPECT_TRUE(shown["authed"].boolValue());
        EXPECT_EQ(shown["token"].text(), "TOKEN-1");
        EXPECT_EQ(shown["tokenSession"].text(), "SESSION-1");
        EXPECT_TRUE(shown[version <= 18 ? "username" : "userName"].isNull());
        // userId shows the token itself, while the name key is null.
        EXPECT_EQ(shown["userId"].text(), "TOKEN-1");
        EXPECT_FALSE(shown["superuser"].boolValue());
        EXPECT_FALSE(shown.find("localAuthKey") != nullptr);
        // There is no configuration object, since only a superuser gets one.
        EXPECT_EQ(call.result().find("\"configuration\""), std::string::npos);
    }
}

// The byte-order sorted names, and one line each text must hold: the map is
// the notice itself, never a stand-in.
TEST_F(APIInfoTest, TheLicenceNoticesAreTheElevenComponentsInNameOrder) {
    // The names are in byte order, as a map iterates them: upper case compares before lower case,
    // and Win32-OpenSSH precedes Zlib.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Amazon Web Services (AWS)", "This product includes software developed by\nAmazon Technologies, Inc"},
        {"Boost", "Boost Software License - Version 1.0 - August 17th, 2003"},
        {"Crypto++", "Copyright (C) 1995-2013 by Wei Dai"},
        {"Date", "Copyright (c) 2015 Howard Hinnant"},
        {"JSON", "The Software shall be used for Good, not Evil."},
        {"Libnatpmp", "Thomas BERNARD"},
        {"MiniUPnPc", "Thomas BERNARD"},
        {"OpenSSL", "The OpenSSL Project Authors"},
        {"RapidJSON", "Milo Yip"},
        {"Win32-OpenSSH", "Copyright (c) 2015 Microsoft Corp."},
        {"Zlib", "Jean-loup Gailly and Mark Adler"},
    };
    // The sizes are asserted first so that the parallel walk of the map below cannot run past its
    // end.
    ASSERT_EQ(kz::gLicenseInfo.size(), expected.size());
    auto it = kz::gLicenseInfo.begin();
    for (const auto& [name, line] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(it->first, name);
        // Only one line of each notice is searched; a notice may hold any further text around it.
        EXPECT_NE(it->second.find(line), std::string::npos);
        ++it;
    }
    // The two that carry the Apache licence carry all of it.
    for (const char* name : {"Amazon Web Services (AWS)", "OpenSSL"}) {
        const std::string& text = kz::gLicenseInfo.at(name);
        EXPECT_NE(text.find("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"), std::string::npos);
        EXPECT_NE(text.find("END OF TERMS AND CONDITIONS"), std::string::npos);
    }
    // Each BSD-style notice keeps its disclaimer.
    for (const char* name : {"Libnatpmp", "MiniUPnPc", "Win32-OpenSSH"})
        EXPECT_NE(kz::gLicenseInfo.at(name).find("EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE."),
                  std::string::npos)
            << name;

    InfoManager manager;
    Call call;
    // Needs no sandbox and no user, and leaves the message empty.
    ASSERT_TRUE(manager.handleGetThirdPartyLicenses(call.in, call.out));
    EXPECT_EQ(call.out.message, "");
    const std::vector<std::string> paths = keyPaths(call.result());
    EXPECT_EQ(keysBelow(paths, ""), std::vector<std::string>{"licenses"});
    std::vector<std::string> names;
    for (const auto& entry : expected) names.push_back(entry.first);
    // The licence keys reach the client in the same name order as the map.
    EXPECT_EQ(keysBelow(paths, "licenses."), names);
    q7::JsonReader reader(false);
    const q7::JsonNode& licenses = parse(reader, call.result())["licenses"];
    // Each notice is compared whole after the writer's escaping and the reader's unescaping, so no
    // text is lost on the way.
    for (const auto& [name, text] : kz::gLicenseInfo) EXPECT_EQ(licenses[name].text(), text) << name;
}

TEST_F(APIInfoTest, EchoAnswersItsTextAsTheWholeResult) {
    TW_REQUIRE_ETC_SANDBOX();
    // With permissions 0x20000000 the echo call is allowed; 0x3 is refused below with
    // InsufficientPermissions.
    const auto user = tokenUser("T", "S", 0x20000000);
    const auto withoutEcho = tokenUser("T", "S", 0x3);
    ASSERT_TRUE(user && withoutEcho);
    InfoManager manager;
    struct Case {
        const char* parameters;
        std::string result;
    };
    const Case cases[] = {
        {R"({"text": "abc"})", "\"abc\""},
        {R"({"text": ""})", "\"\""},
        {R"({"text": "quote \" and \u00e9"})", "\"quote \\\" and \xc3\xa9\""},
        {"{}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        Call call(user, 42, c.parameters);
        ASSERT_TRUE(manager.handleEcho(call.in, call.out));
        EXPECT_EQ(call.out.message, "Echo.");
        EXPECT_EQ(call.result(), c.result);
    }

    Call refused(withoutEcho, 42, R"({"text": "abc"})");
    EXPECT_FALSE(manager.handleEcho(refused.in, refused.out));
    EXPECT_EQ(refused.out.errorType, kz::InsufficientPermissions);
    EXPECT_EQ(refused.result(), "");
    Call nobody(nullptr, 42, R"({"text": "abc"})");
    // Without any user the error is NotAuthenticated rather than InsufficientPermissions.
    EXPECT_FALSE(manager.handleEcho(nobody.in, nobody.out));
    EXPECT_EQ(nobody.out.errorType, kz::NotAuthenticated);

    // A text given as another kind is a format error of the key.
    Call number(user, 42, R"({"text": 5})");
    // The reader throws out of the handler instead of setting an error; the dispatcher turns this
    // into InvalidParameterFormat, as LoggedInClientsOverLoopback shows. rfind with position 0
    // checks only that the message starts with the given prefix.
    try {
        manager.handleEcho(number.in, number.out);
        ADD_FAILURE() << "a number was read as the text";
    } catch (const q7::JsonRuntimeError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Failed to parse key: \"text\": ", 0), 0u) << error.what();
    }
}

TEST_F(APIInfoTest, SleepIsForSuperusersAndReadsAnUnsigned16BitDuration) {
    TW_REQUIRE_ETC_SANDBOX();
    const auto superuser = processUser(true);
    const auto plain = processUser(false);
    ASSERT_TRUE(superuser && plain);
    InfoManager manager;

    // Both a zero and a short sleep succeed with an empty message and no result.
    for (const char* parameters : {R"({"milliseconds": 0})", R"({"milliseconds": 20})"}) {
        SCOPED_TRACE(parameters);
        Call call(superuser, 42, parameters);
        EXPECT_TRUE(manager.handleSleep(call.in, call.out));
        EXPECT_EQ(call.out.message, "");
        EXPECT_EQ(call.result(), "");
    }

    struct Refusal {
        const char* parameters;
        bool outOfBounds;  // else a format error
        std::string text;
    };
    // 65536 is one past 65535, the largest 16-bit unsigned value, and -1 is below zero; both fail
    // as out of range. A missing key and a string value are format errors, compared by prefix
    // since the reader appends detail.
    const Refusal refusals[] = {
        {R"({"milliseconds": 65536})", true, "Failed to store value: value out of range."},
        {R"({"milliseconds": -1})", true, "Failed to store value: value out of range."},
        {"{}", false, "Required key not found: milliseconds"},
        {R"({"milliseconds": "10"})", false, "Failed to parse key: \"milliseconds\": "},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.parameters);
        Call call(superuser, 42, r.parameters);
        try {
            manager.handleSleep(call.in, call.out);
            ADD_FAILURE() << "read without an error";
        } catch (const q7::JsonOutOfBoundsError& error) {
            EXPECT_TRUE(r.outOfBounds);
            EXPECT_EQ(error.what(), r.text);
        } catch (const q7::JsonRuntimeError& error) {
            EXPECT_FALSE(r.outOfBounds);
            EXPECT_EQ(std::string(error.what()).rfind(r.text, 0), 0u) << error.what();
        }
    }

    // A plain user is refused by return value and message, not by an exception.
    Call call(plain, 42, R"({"milliseconds": 0})");
    EXPECT_FALSE(manager.handleSleep(call.in, call.out));
    EXPECT_EQ(call.out.message, "You must have super user permission to use this method.");
    EXPECT_EQ(call.out.errorType, kz::InsufficientPermissions);
}

TEST_F(APIInfoTest, TheEventFilterShowsEachCallerOnlyItsOwnEvents) {
    TW_REQUIRE_ETC_SANDBOX();
    const uint32_t self = kz::processUserId();
    const uint32_t other = self + 1;
    const auto owner = processUser(false);
    // The superuser holds the wrangler role too.
    const auto wrangler = processUser(true);
    const auto token = tokenUser("TOKEN", "SESSION");
    ASSERT_TRUE(owner && wrangler && token);
    ASSERT_TRUE(wrangler->isWrangler());

    // A default session id stands for an event made without any token.
    const kz::SharedTokenSessionId none;
    const kz::SharedTokenSessionId own("TOKEN", "SESSION");
    const kz::SharedTokenSessionId otherSession("TOKEN", "OTHER");
    const kz::SharedTokenSessionId otherToken("OTHER", "SESSION");
    struct Case {
        const char* what;
        APIManager::EventFilter filter;
        unsigned long t;
        std::string name;
        bool hasOwner;
        uint32_t ownerId;
        kz::SharedTokenSessionId session;
        bool shown;
    };
    // A zero time bound means no bound; otherwise the third field keeps only t below it and the
    // fourth only t above it, both strictly, so t 100 with a bound of 100 is hidden. An empty name
    // matches every event. A token caller sees only its own token and session; the account sees
    // its token events too; the wrangler sees everything, ownerless events included; no user sees
    // nothing.
    const std::vector<Case> cases = {
        {"own event", {owner, "", 0, 0}, 100, "transferCreated", true, self, none, true},
        {"own event made through a token", {owner, "", 0, 0}, 100, "transferCreated", true, self, own, true},
        {"another user's event", {owner, "", 0, 0}, 100, "transferCreated", true, other, none, false},
        {"an event without owner", {owner, "", 0, 0}, 100, "serverStarted", false, 0, none, false},
        {"wrangler, another user's", {wrangler, "", 0, 0}, 100, "transferCreated", true, other, none, true},
        {"wrangler, without owner", {wrangler, "", 0, 0}, 100, "serverStarted", false, 0, none, true},
        {"token, its own session", {token, "", 0, 0}, 100, "manifestCreated", true, self, own, true},
        {"token, another session", {token, "", 0, 0}, 100, "manifestCreated", true, self, otherSession, false},
        {"token, another token", {token, "", 0, 0}, 100, "manifestCreated", true, self, otherToken, false},
        {"token, the account's own", {token, "", 0, 0}, 100, "manifestCreated", true, self, none, false},
        {"name matches", {wrangler, "serverStarted", 0, 0}, 100, "serverStarted", false, 0, none, true},
        {"name differs", {wrangler, "serverStopped", 0, 0}, 100, "serverStarted", false, 0, none, false},
        {"before: earlier", {wrangler, "", 101, 0}, 100, "serverStarted", false, 0, none, true},
        {"before: equal", {wrangler, "", 100, 0}, 100, "serverStarted", false, 0, none, false},
        {"after: later", {wrangler, "", 0, 99}, 100, "serverStarted", false, 0, none, true},
        {"after: equal", {wrangler, "", 0, 100}, 100, "serverStarted", false, 0, none, false},
        {"between", {wrangler, "", 101, 99}, 100, "serverStarted", false, 0, none, true},
        {"no user", {nullptr, "", 0, 0}, 100, "serverStarted", false, 0, none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.filter(c.t, c.name, c.hasOwner, c.ownerId, c.session), c.shown);
    }
}

// The event log's walk runs on the connection's worker; the handler waits
// for it and copies its text.
TEST_F(APIInfoTest, TheEventLogIsReadOnTheConnectionsWorker) {
    TW_REQUIRE_ETC_SANDBOX();
    const auto superuser = processUser(true);
    const auto plain = processUser(false);
    const auto token = tokenUser("TOKEN", "SESSION");
    const auto otherToken = tokenUser("TOKEN", "ELSEWHERE");
    ASSERT_TRUE(superuser && plain && token && otherToken);
    InfoManager manager;

    // Without an event log the walk fails and the caller is told so.
    {
        Call call(superuser, 42);
        ASSERT_TRUE(call.data.requestProcessor.start(1, "API requests"));
        EXPECT_FALSE(manager.handleGetEventLog(call.in, call.out, [] { return true; }));
        EXPECT_EQ(call.out.message, "Failed to retrieve event log.");
        EXPECT_EQ(call.out.errorType, kz::OperationFailed);
        EXPECT_EQ(call.result(), "");
        call.data.requestProcessor.stop();
    }

    // Started only now, after the failing read above, so that block sees no event log at all.
    EventLog::init();
    EventLog* log = EventLog::get();
    ASSERT_TRUE(log->start());
    log->serverStarted();
    log->manifestCreated("m-plain", plain);
    log->manifestCreated("m-token", token);
    log->manifestCreated("m-elsewhere", otherToken);
    log->destinationCreated("d-plain", plain);
    // Counts every event with an accept-all filter and no limit.
    const auto everything = [&] {
        q7::json::Writer writer;
        log->emit(writer, [](unsigned long, const std::string&, bool, const unsigned int&, kz::SharedTokenSessionId) {
            return true;
        }, 0);
        q7::JsonReader reader(false);
        return parse(reader, writer.string())["eventLog"].size();
    };
    // Polled because the events just posted may not show at once; it waits up to 10000 for all
    // five.
    ASSERT_TRUE(tw::test::waitFor([&] { return everything() == 5; }, 10000));

    const auto ids = [&](const std::string& text) {
        q7::JsonReader reader(false);
        std::vector<std::string> found;
        const q7::JsonNode& events = parse(reader, text)["eventLog"];
        for (size_t i = 0; i < events.size(); ++i) {
            const q7::JsonNode& event = events[i];
            // One id per event: its name plus its manifestId or destinationId, empty after the
            // colon for serverStarted.
            found.push_back(event["_event"].text() + ":" +
                            (event.find("manifestId") != nullptr ? event["manifestId"].text()
                             : event.find("destinationId") != nullptr ? event["destinationId"].text()
                                                          : std::string()));
        }
        return found;
    };
    struct Case {
        const char* who;
        boost::intrusive_ptr<User> user;
        std::string parameters;
        std::vector<std::string> events;
    };
    // The plain user and the token share one account: their events differ
    // only by token session.
    const std::vector<Case> cases = {
        {"wrangler", superuser, "{}",
         {"serverStarted:", "manifestCreated:m-plain", "manifestCreated:m-token", "manifestCreated:m-elsewhere",
          "destinationCreated:d-plain"}},
        {"wrangler, limit 2", superuser, R"({"limit": 2})", {"serverStarted:", "manifestCreated:m-plain"}},
        {"wrangler, by name", superuser, R"({"eventName": "destinationCreated"})", {"destinationCreated:d-plain"}},
        {"account", plain, "{}",
         {"manifestCreated:m-plain", "manifestCreated:m-token", "manifestCreated:m-elsewhere",
          "destinationCreated:d-plain"}},
        {"token", token, "{}", {"manifestCreated:m-token"}},
        {"token, limit 1", token, R"({"limit": 1})", {"manifestCreated:m-token"}},
        {"after everything", superuser, R"({"after": 18446744073709551615})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        Call call(c.user, 42, c.parameters);
        // Each call starts its own single worker, onto which the handler queues the walk of the
        // log.
        ASSERT_TRUE(call.data.requestProcessor.start(1, "API requests"));
        int aliveChecks = 0;
        // The alive check always says yes; it only counts how often it is asked.
        ASSERT_TRUE(manager.handleGetEventLog(call.in, call.out, [&] { return ++aliveChecks > 0; }));
        EXPECT_EQ(call.out.message, "Event log read.");
        EXPECT_EQ(ids(call.result()), c.events);
        call.data.requestProcessor.stop();
    }

    // Without a running worker the work cannot be queued.
    {
        // No worker was started, so queueing fails with ResourceUnavailable before the log is
        // touched.
        Call call(superuser, 42);
        EXPECT_FALSE(manager.handleGetEventLog(call.in, call.out, [] { return true; }));
        EXPECT_EQ(call.out.message, "Request cannot be processed: resource error.");
        EXPECT_EQ(call.out.errorType, kz::ResourceUnavailable);
        EXPECT_EQ(call.result(), "");
    }
    // A client that went away while the worker was busy ends the wait.
    {
        Call call(superuser, 42);
        ASSERT_TRUE(call.data.requestProcessor.start(1, "API requests"));
        std::atomic<bool> release{false};
        // This request holds the only worker until release is set, so the event log work waits
        // behind it and the handler asks the alive check, which reports the client gone.
        ASSERT_TRUE(call.data.requestProcessor.pushRequest(kz::RequestData<void>::create(), [&] {
            while (!release.load()) kz::threadSleepMs(5);
            return kz::RequestHandlerResult::succeed();
        }));
        EXPECT_FALSE(manager.handleGetEventLog(call.in, call.out, [] { return false; }));
        EXPECT_EQ(call.out.message, "API connection unavailable.");
        EXPECT_EQ(call.out.errorType, kz::APIConnectionUnavailable);
        EXPECT_EQ(call.result(), "");
        // Set before stop, so the busy request returns and the worker can end.
        release = true;
        call.data.requestProcessor.stop();
    }
    // Permission and parameters are checked before anything is queued.
    {
        const auto withoutEvents = tokenUser("T", "S", 0x3);
        // No worker runs here, so InsufficientPermissions rather than ResourceUnavailable shows
        // that the permission check comes before queueing; the empty name below likewise throws
        // without a worker.
        Call call(withoutEvents, 42);
        EXPECT_FALSE(manager.handleGetEventLog(call.in, call.out, [] { return true; }));
        EXPECT_EQ(call.out.errorType, kz::InsufficientPermissions);
        Call empty(superuser, 42, R"({"eventName": ""})");
        try {
            manager.handleGetEventLog(empty.in, empty.out, [] { return true; });
            ADD_FAILURE() << "an empty event name was read";
        } catch (const q7::JsonOutOfBoundsError& error) {
            EXPECT_STREQ(error.what(), "String must not be empty.");
        }
    }

    // With the log running the server says so.
    Call info(nullptr, 42);
    ASSERT_TRUE(manager.handleGetServerInfo(info.in, info.out));
    q7::JsonReader reader(false);
    EXPECT_TRUE(parse(reader, info.result())["eventLogAvailable"].boolValue());
    // Stopped and terminated so that no event log runs after this test.
    log->stop();
    EventLog::term();
}

// Over loopback, through the dispatcher: the open methods answer without a
// login, the others refuse.
TEST_F(APIInfoTest, TheOpenMethodsAnswerAClientThatHasNotLoggedIn) {
    InfoManager manager;
    APIManager::SSLCertParams params;
    params.allowGenerate = true;
    uint16_t port = 0;
    // Port 0 lets the system choose; listenOn writes the chosen port back, and apiControlPort is
    // compared with it below.
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
    // run blocks until shutdown, so it gets its own thread; the listener is moved into the server
    // there.
    std::thread runner(
        [&] { static_cast<kz::APIServer&>(manager).run(params, std::move(listener), kz::TCPSocket(), {}); });

    tw::test::EchoClient client;
    ASSERT_TRUE(client.connect(tw::test::loopbackAddress("127.0.0.1", port)));
    std::string response;
    ASSERT_TRUE(client.exchange(R"({"request": "getServerInfo", "apiVersion": 42})", &response));
    const std::vector<std::string> paths = keyPaths(response);
    // The dispatcher wraps the handler's result in this envelope. Under return are the keys of
    // version 42 for no user: no sandboxed, no user, no configuration.
    EXPECT_EQ(keysBelow(paths, ""), (std::vector<std::string>{"success", "errorType", "message", "return"}));
    EXPECT_EQ(keysBelow(paths, "return."), topKeys(false, false, false));
    {
        q7::JsonReader reader(false);
        const q7::JsonNode& root = parse(reader, response);
        EXPECT_EQ(root["message"].text(), "Server info read.");
        EXPECT_EQ(root["return"]["apiControlPort"].uintValue(), port);
        EXPECT_FALSE(root["return"]["allowRemoteControl"].boolValue());
        // The key material made at run start gives the certificate text.
        EXPECT_EQ(root["return"]["certificateValidation"].text().rfind("Server certificate will expire in ", 0), 0u);
    }

    ASSERT_TRUE(client.exchange(R"({"request": "getThirdPartyLicenses"})", &response));
    // Eleven notices reach a client that never logged in.
    EXPECT_EQ(keysBelow(keyPaths(response), "return.licenses.").size(), 11u);

    for (const char* name : {"echo", "sleep", "getEventLog"}) {
        SCOPED_TRACE(name);
        // Sent without parameters; each is refused as not authenticated, not for its missing
        // parameters.
        ASSERT_TRUE(client.exchange(std::string(R"({"request": ")") + name + R"("})", &response));
        q7::JsonReader reader(false);
        EXPECT_EQ(parse(reader, response)["errorType"].text(), "NotAuthenticated");
    }
    // The client is closed and the server shut down before the runner is joined; joining first
    // would wait on run forever.
    client.close();
    manager.shutdown();
    runner.join();
    EXPECT_TRUE(manager.waitForTermination(20000));
}

// Logged in for real, through the dispatcher: the local key's login sees
// its key, a PAM user does not; parameter errors reach the client with the
// reader's text.
TEST_F(APIInfoTest, LoggedInClientsOverLoopback) {
    TW_REQUIRE_ETC_SANDBOX();
    using tw::test::Answer;
    tw::test::ConnTestManager manager;
    // The local key is set before the server starts, so the first login can use it.
    manager.setLocalKey(kz::processUserName(), kLocalKey);
    tw::test::ManagerServer server(manager);
    tw::test::ApiClient local, plain;
    ASSERT_TRUE(local.connect(server.address()));
    ASSERT_TRUE(plain.connect(server.address()));
    ASSERT_TRUE(local.login(kz::processUserName(), kLocalKey).success);
    // Raises the local login to superuser, which is why its answer below carries configuration.
    ASSERT_TRUE(local.call("superuser").success);
    ASSERT_TRUE(plain.login("twinfoplain", kPlainPassword).success);

    const Answer localInfo = local.call("getServerInfo");
    ASSERT_TRUE(localInfo.success) << localInfo.text;
    // The name key is spelled username, which the first test expects only for request versions up
    // to 18.
    EXPECT_EQ(localInfo.returned()["user"]["username"].text(), kz::processUserName());
    EXPECT_EQ(localInfo.returned()["user"]["localAuthKey"].text(), kLocalKey);
    EXPECT_NE(localInfo.returned().find("configuration"), nullptr);
    const Answer plainInfo = plain.call("getServerInfo");
    ASSERT_TRUE(plainInfo.success) << plainInfo.text;
    EXPECT_EQ(plainInfo.returned()["user"]["username"].text(), "twinfoplain");
    EXPECT_EQ(plainInfo.text.find(kLocalKey), std::string::npos);
    EXPECT_EQ(plainInfo.returned().find("configuration"), nullptr);

    struct Case {
        const char* who;
        tw::test::ApiClient* client;
        const char* method;
        std::string parameters;
        bool success;
        std::string errorType;
        std::string message;
    };
    // Reader errors reach the client with "Failed to read parameters: " in front: format errors as
    // InvalidParameterFormat, out-of-range and empty-string errors as InvalidParameter. Empty
    // parameters send none, so echo succeeds without a result and sleep lacks its key. getEventLog
    // fails because no event log runs here.
    const std::vector<Case> cases = {
        {"plain", &plain, "echo", R"({"text":"abc"})", true, "Success", "Echo."},
        {"plain", &plain, "echo", "", true, "Success", "Echo."},
        {"plain", &plain, "echo", R"({"text":null})", false, "InvalidParameterFormat",
         "Failed to read parameters: Failed to parse key: \"text\": "},
        {"plain", &plain, "sleep", R"({"milliseconds":0})", false, "InsufficientPermissions",
         "You must have super user permission to use this method."},
        {"local", &local, "sleep", R"({"milliseconds":0})", true, "Success", ""},
        {"local", &local, "sleep", R"({"milliseconds":65536})", false, "InvalidParameter",
         "Failed to read parameters: Failed to store value: value out of range."},
        {"local", &local, "sleep", "", false, "InvalidParameterFormat",
         "Failed to read parameters: Required key not found: milliseconds"},
        {"local", &local, "getEventLog", R"({"eventName":""})", false, "InvalidParameter",
         "Failed to read parameters: String must not be empty."},
        {"local", &local, "getEventLog", "", false, "OperationFailed", "Failed to retrieve event log."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " " + c.method + " " + c.parameters);
        const Answer answer = c.client->call(c.method, c.parameters);
        ASSERT_TRUE(answer.received);
        EXPECT_EQ(answer.success, c.success) << answer.text;
        EXPECT_EQ(answer.errorType, c.errorType);
        // A prefix check, since a parse error's message continues after its key.
        EXPECT_EQ(answer.message.rfind(c.message, 0), 0u) << answer.message;
        if (!c.success) {
            // A failing call carries no return value.
            EXPECT_FALSE(answer.hasReturn());
        }
    }
    // The echoed text is the whole result; without one there is none.
    const Answer echoed = plain.call("echo", R"({"text":"abc"})");
    EXPECT_EQ(echoed.returned().text(), "abc");
    EXPECT_FALSE(plain.call("echo").hasReturn());
}

// The sources of a receiver as "recv.getSourcesAsync" reports them.
TEST_F(APIInfoTest, SourceStatesAreWrittenWithTheirCountsRateAndSession) {
    ASSERT_TRUE(kz::setAtRestSecret(kz::generateAtRestSecret()));
    tw::test::FakeClock clock;
    kz::ReceiverStaging staging;
    kz::DestinationManager destinations;
    kz::Receiver receiver(&staging, &destinations, clock);
    InfoManager manager;

    const auto emitted = [&] {
        // Queues the request on the receiver; processRequests then runs it on this thread, so it
        // is complete before emitResult writes it under "sources".
        const kz::AsyncResponse<std::vector<kz::Receiver::SourceState>> response = receiver.requestSources();
        EXPECT_TRUE(response.requestData());
        std::list<kz::Request> again;
        receiver.processRequests(&again);
        EXPECT_EQ(response.requestData()->getState(), kz::RequestDataBase::State_Complete);
        q7::json::Writer writer;
        manager.emitResult(response.requestData(), writer, "sources");
        return std::string(writer.string());
    };
    // With no sources the array is empty, so the only path is "sources" itself.
    EXPECT_EQ(keyPaths(emitted()), std::vector<std::string>{"sources"});
    {
        q7::JsonReader reader(false);
        EXPECT_EQ(parse(reader, emitted())["sources"].size(), 0u);
    }

    using State = kz::ReceiverTransfer::State;
    kz::ReceiverSource& source = kz::ReceiverTestAccess::addSource(
        receiver, kz::NetAddress((127u << 24) | 2, 4000, kz::NetAddress::kHostOrder));
    // Two actives give an active count of 2 and one Error an error count of 1. The expected
    // counts, 2 + 4 + 1 + 1, sum to eight, so one of the nine added states is in none of the four
    // counts.
    for (const State state : {State::State_Active, State::State_Active, State::State_Inactive, State::State_Suspended,
                              State::State_Cancelled, State::State_Deleted, State::State_Error,
                              State::State_Complete, State::State_Preempted})
        source.transferAdded(state);
    // 1,000,000 bytes in the first second: 400,000 bytes/s over the window.
    const uint64_t start = clock.nowUs();
    clock.advanceUs(1'000'000);
    source.bytesReceived(1'000'000, clock.nowUs(), start);

    const std::string text = emitted();
    EXPECT_EQ(keyPaths(text),
              (std::vector<std::string>{"sources", "sources.sourceIP", "sources.sourcePort",
                                        "sources.activeTransferCount", "sources.inactiveTransferCount",
                                        "sources.errorTransferCount", "sources.completeTransferCount",
                                        "sources.aveRecvRate", "sources.aveRecvRateWindow", "sources.encryptionEnabled",
                                        "sources.encryptedConnectionState", "sources.destinationPublicKey"}));
    q7::JsonReader reader(false);
    const q7::JsonNode& sources = parse(reader, text)["sources"];
    ASSERT_EQ(sources.size(), 1u);
    const q7::JsonNode& shown = sources[0];
    EXPECT_EQ(shown["sourceIP"].text(), "127.0.0.2");
    EXPECT_EQ(shown["sourcePort"].uintValue(), 4000u);
    EXPECT_EQ(shown["activeTransferCount"].uintValue(), 2u);
    EXPECT_EQ(shown["inactiveTransferCount"].uintValue(), 4u);
    EXPECT_EQ(shown["errorTransferCount"].uintValue(), 1u);
    EXPECT_EQ(shown["completeTransferCount"].uintValue(), 1u);
    // 3200 is 400,000 bytes/s × 8 / 1000; 1,000,000 bytes at that rate take 2.5 s.
    EXPECT_EQ(shown["aveRecvRate"].doubleValue(), 3200.0);  // kbit/s
    EXPECT_EQ(shown["aveRecvRateWindow"].doubleValue(), 2500.0);
    EXPECT_FALSE(shown["encryptionEnabled"].boolValue());
    // No encryption was set up, so the state reads disconnected and the destination key is null.
    EXPECT_EQ(shown["encryptedConnectionState"].text(), "disconnected");
    EXPECT_TRUE(shown["destinationPublicKey"].isNull());
}

} // namespace
