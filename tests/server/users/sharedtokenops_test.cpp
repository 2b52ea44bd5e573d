// The token operations with real users: who may see and change which token,
// every refusal with its error type (and nothing changed by it), download
// counting, API-token folders in a real sandbox and the shared-folder index,
// removal callbacks and garbage collection on the test clock.
#include "server/manifest/manifestmanager.h"
#include "server/runtime/requestqueue.h"
#include "server/users/sharedtokenmanager.h"

#include "server/users/syncfoldermanager.h"
#include "tests/server/users/sharedtoken_accounts.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using kz::SharedTokenManager;
using kz::SharedTokenSessionId;
using TokenInfo = SharedTokenManager::TokenInfo;
using tw::test::FakeClock;
using namespace tw::test::tokens;

// Registers a process-wide gtest environment that prepares the accounts inside an etc sandbox
// before any test runs. The pointer is never read; the initializer exists only to run the
// registration. Every fixture's SetUp also calls TW_REQUIRE_ETC_SANDBOX.
const auto* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] { return setUpAccounts("twtko"); }));

// Microseconds in one day (86,400 s × 1,000,000). The fake clock advances in microseconds and
// expiryTime is stored in microseconds, while time limits are given in seconds.
constexpr uint64_t kDayUs = 86'400'000'000ull;

// Everything a refusal must leave alone, as the wrangler sees it.
std::string snapshot(SharedTokenManager& manager) {
    // Reads every token as the wrangler, because the wrangler can see all users' tokens. Each
    // field that a refusal could alter is written into one text line per token, so comparing two
    // snapshots shows any change, including to downloadCount or userData.
    const UserPtr wrangler = wranglerUser();
    std::vector<std::string> ids;
    EXPECT_TRUE(manager.getTokens(wrangler, ids).success());
    std::string text;
    for (const std::string& id : ids) {
        TokenInfo info;
        for (auto type : {SharedTokenManager::Download, SharedTokenManager::API}) {
            // A token is found only under its own type, as the "other kind" refusal shows. So each
            // id yields exactly one line, and the lookup under the other type is skipped.
            if (!manager.findToken(wrangler, id, type, info).success()) continue;
            text += id + "|" + std::to_string(info.type) + "|" + info.owner + "|" + info.manifestId + "|" +
                    std::to_string(info.downloadCount) + "|" + std::to_string(info.expiryTime) + "|" +
                    info.description + "|" + info.sharedFolder + "|";
            for (const auto& [k, v] : info.userData) text += k + "=" + v + ",";
            text += "\n";
        }
    }
    return text;
}

// Each test gets a fresh FakeClock and a manager bound to it. The two callbacks record every side
// effect of removal into calls as "release:<manifest>" and "sync:<token>", so a test can check
// which effects happened and in what order.
class TokenOps : public ::testing::Test {
protected:
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        // Default parameters and no load callback, so the registry starts empty and no reference
        // is taken for loaded tokens.
        ASSERT_TRUE(manager.init({}, nullptr).success());
        // API tokens have no manifest, so their removal shows up here as "release:" with an empty
        // id.
        manager.setReleaseManifestFn([this](const std::string& id) { calls.push_back("release:" + id); });
        manager.setDeleteSyncFolderFn([this](const std::string& token) { calls.push_back("sync:" + token); });
        owner = plainUser(sOwner);
    }

    // An empty password makes the token open. A limit of 0 means unlimited downloads, and a
    // timeLimit of 0 (in seconds) means it never expires. A failed add is reported through EXPECT
    // and returns a default TokenInfo, so the test carries on.
    TokenInfo addDownload(const UserPtr& user, const std::string& manifest, uint32_t limit = 0,
                          uint32_t timeLimit = 0) {
        TokenInfo out;
        const kz::Response added = manager.addDownloadToken(user, "", manifest, limit, timeLimit, "d", out);
        EXPECT_TRUE(added.success()) << added.message();
        return out;
    }

    // The default asks for every permission bit. The stored mask is then cut down to the creator's
    // own mask (see APITokenFoldersAndTheSharedFolderIndex), and the time limit is 0.
    TokenInfo addApi(const UserPtr& user, const std::string& path, uint64_t permissions = ~0ull) {
        TokenInfo out;
        const kz::Response added = manager.addAPIToken(user, "", path, 0, "a", permissions, out);
        EXPECT_TRUE(added.success()) << added.message();
        return out;
    }

    // Declared before manager on purpose: members are constructed in declaration order, and
    // manager is built with a reference to clock.
    FakeClock clock;
    SharedTokenManager manager{clock};
    std::vector<std::string> calls;
    UserPtr owner;
};

TEST_F(TokenOps, AccessRuleForEveryKindOfCaller) {
    const TokenInfo download = addDownload(owner, "m1");
    const TokenInfo api = addApi(owner, "data:/shared");
    // Two login sessions of the same download token. The rule below tells them apart for tokens
    // that one of them created.
    const std::string session1 = "session-one", session2 = "session-two";
    const UserPtr holder1 = tokenUser(sOwner, download.token, session1);
    const UserPtr holder2 = tokenUser(sOwner, download.token, session2);
    // A download token made by the holder's own login session.
    const TokenInfo byHolder = addDownload(holder1, "m1");
    // A token created by a token login records the creating token and session as its owner
    // session. This id is what lets holder1, but not holder2, manage byHolder.
    ASSERT_EQ(byHolder.ownerTokenSessionId, SharedTokenSessionId(download.token, session1));
    // An API-token login uses the fixed APITokenSession and carries the API token's permissions.
    const UserPtr apiUser = tokenUser(sOwner, api.token, SharedTokenManager::APITokenSession(), api.permissions);

    using SM = SharedTokenManager;
    // A table of who may do what. Every case is checked both for success and, when refused, for
    // the exact refusal.
    struct Case {
        const char* label;
        UserPtr user;
        const TokenInfo* token;
        SM::AccessType access;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"wrangler, another's download token", wranglerUser(), &download, SM::Manage, true},
        {"wrangler, another's API token", wranglerUser(), &api, SM::Manage, true},
        {"owner", owner, &download, SM::Manage, true},
        {"owner, API token", owner, &api, SM::Manage, true},
        {"owner, a token made by its token login", owner, &byHolder, SM::Manage, true},
        {"other uid", plainUser(sOther), &download, SM::View, false},
        {"other uid, API token", plainUser(sOther), &api, SM::Manage, false},
        {"holder views its download token", holder1, &download, SM::View, true},
        {"holder may not manage it", holder1, &download, SM::Manage, false},
        {"another session views it too", holder2, &download, SM::View, true},
        {"holder's session manages what it made", holder1, &byHolder, SM::Manage, true},
        {"another session of that token does not", holder2, &byHolder, SM::Manage, false},
        {"another session may not even view it", holder2, &byHolder, SM::View, false},
        {"API token user, its own API token", apiUser, &api, SM::Manage, false},
        {"API token user, the owner's download token", apiUser, &download, SM::View, false},
    };
    // A refusal never reveals the token. It carries the same error type and message as a token
    // that does not exist (compare the "missing token" case in the next test).
    for (const Case& c : cases) {
        const kz::Response result = manager.checkAccess(c.user, *c.token, c.access);
        EXPECT_EQ(result.success(), c.allowed) << c.label;
        if (!c.allowed) {
            EXPECT_EQ(result.errorType(), kz::SharedTokenNotFound) << c.label;
            EXPECT_EQ(result.message(), "Could not access token '" + c.token->token + "': Token not found.")
                << c.label;
        }
    }

    // The same rule through the operations: the holder reads its token but
    // neither updates nor deletes it and does not list it; its own session
    // lists, updates and deletes what it made, a second session cannot.
    TokenInfo out;
    EXPECT_TRUE(manager.findToken(holder1, download.token, SM::Download, out).success());
    const std::string newDescription = "x";
    EXPECT_EQ(manager.updateToken(holder1, download.token, SM::Download, nullptr, &newDescription).errorType(),
              kz::SharedTokenNotFound);
    EXPECT_EQ(manager.removeToken(holder1, download.token, SM::Download, nullptr).errorType(),
              kz::SharedTokenNotFound);
    // Pre-filled with "kept" to show that getTokens appends to the vector instead of replacing its
    // contents.
    std::vector<std::string> listed{"kept"};
    ASSERT_TRUE(manager.getTokens(holder1, listed).success());
    // holder1 lists only the token its own session made, not the download token it logged in with.
    EXPECT_EQ(listed, (std::vector<std::string>{"kept", byHolder.token}));
    listed.clear();
    ASSERT_TRUE(manager.getTokens(holder2, listed).success());
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(manager.removeToken(holder2, byHolder.token, SM::Download, nullptr).errorType(),
              kz::SharedTokenNotFound);
    EXPECT_TRUE(manager.updateToken(holder1, byHolder.token, SM::Download, nullptr, &newDescription).success());
    ASSERT_TRUE(manager.findToken(holder1, byHolder.token, SM::Download, out).success());
    EXPECT_EQ(out.description, "x");
    std::string manifest;
    // The removed token's manifest id is handed back through the pointer. The owner test later
    // passes nullptr where the id is not needed.
    EXPECT_TRUE(manager.removeToken(holder1, byHolder.token, SM::Download, &manifest).success());
    EXPECT_EQ(manifest, "m1");

    // The wrangler lists and reads every token of every user; the owner
    // lists its own, in order of registration; the other user none.
    const TokenInfo othersToken = addDownload(plainUser(sOther), "m9");
    listed.clear();
    ASSERT_TRUE(manager.getTokens(wranglerUser(), listed).success());
    std::vector<std::string> expected = {download.token, api.token};
    // The wrangler's list is ordered by owner uid, then by registration. For example, if
    // sOther.uid is below sOwner.uid the expected list is {othersToken, download, api}; otherwise
    // othersToken comes last.
    if (sOther.uid < sOwner.uid)
        expected.insert(expected.begin(), othersToken.token);
    else
        expected.push_back(othersToken.token);
    EXPECT_EQ(listed, expected);
    // Download tokens are looked up as Download and the API token as API, since a lookup under the
    // wrong type fails.
    for (const TokenInfo* t : {&download, &othersToken})
        EXPECT_TRUE(manager.findToken(wranglerUser(), t->token, SM::Download, out).success());
    EXPECT_TRUE(manager.findToken(wranglerUser(), api.token, SM::API, out).success());
    listed.clear();
    ASSERT_TRUE(manager.getTokens(owner, listed).success());
    EXPECT_EQ(listed, (std::vector<std::string>{download.token, api.token}));
}

TEST_F(TokenOps, EveryRefusalHasItsMessageAndChangesNothing) {
    // download allows one download, and expiring has a 10-second time limit.
    const TokenInfo download = addDownload(owner, "m1", 1);
    const TokenInfo expiring = addDownload(owner, "m2", 0, 10);
    const TokenInfo api = addApi(owner, "data:/shared");
    // Registers a copy of download under a fixed token text with the password "pw". This gives a
    // locked token that can be validated by name. It is part of the baseline snapshot taken below.
    ASSERT_TRUE(manager.addToken([&] {
        TokenInfo locked = download;
        locked.token = "LOCKED.TOKEN.FORTESTS";
        return locked;
    }(), "pw").success());
    const UserPtr holder = tokenUser(sOwner, download.token, "s");
    // Taken before the snapshot, so the used-up count of 1 is part of the baseline that every
    // refusal must preserve.
    ASSERT_TRUE(manager.startManifestDownload(holder, "m1").success()); // the limit of 1 is used up
    // 11 s passes the 10 s limit of expiring.
    clock.advanceUs(11'000'000);                                         // "expiring" has expired
    const UserPtr expiredHolder = tokenUser(sOwner, expiring.token, "s");
    const UserPtr apiUser = tokenUser(sOwner, api.token, SharedTokenManager::APITokenSession(), api.permissions);
    // Created without logging in, so every operation must refuse it as not authenticated.
    const UserPtr notAuthed = kz::User::createAsUserNoPassword(sOwner.name, sOwner.uid);
    // A token login holding only permission bit 0x40, which is too little to grant a download
    // token.
    const UserPtr poor = tokenUser(sOwner, download.token, "s", 0x40);

    // Default-constructed registries whose init flags, as the cases below show, turn off download
    // tokens and API tokens respectively.
    SharedTokenManager noDownloads, noApi;
    ASSERT_TRUE(noDownloads.init({"", true, false}, nullptr).success());
    ASSERT_TRUE(noApi.init({"", false, true}, nullptr).success());

    const std::string before = snapshot(manager);
    using SM = SharedTokenManager;
    const std::string notFound = "Could not access token 'NO.SUCH.TOKEN': Token not found.";
    struct Case {
        const char* label;
        std::function<kz::Response(TokenInfo&)> op;
        std::string message;
        kz::ErrorType type;
    };
    // Unsigned because updateToken takes the new time limit through a pointer to unsigned. Passing
    // it for a missing token must still fail with not-found.
    const unsigned limit = 5;
    const std::vector<Case> cases = {
        {"null user", [&](TokenInfo& o) { return manager.findToken(nullptr, download.token, SM::Download, o); },
         "User is not authorized.", kz::NotAuthenticated},
        {"user that never logged in",
         [&](TokenInfo& o) { return manager.addDownloadToken(notAuthed, "", "m", 0, 0, "", o); },
         "User is not authorized.", kz::NotAuthenticated},
        {"counting for a user without a token",
         [&](TokenInfo&) { return manager.startManifestDownload(owner, "m1"); }, "User is not authorized.",
         kz::NotAuthenticated},
        {"missing token", [&](TokenInfo& o) { return manager.findToken(owner, "NO.SUCH.TOKEN", SM::Download, o); },
         notFound, kz::SharedTokenNotFound},
        {"other kind", [&](TokenInfo& o) { return manager.findToken(owner, download.token, SM::API, o); },
         "Could not access token '" + download.token + "': Token not found.", kz::SharedTokenNotFound},
        {"other uid", [&](TokenInfo& o) { return manager.findToken(plainUser(sOther), api.token, SM::API, o); },
         "Could not access token '" + api.token + "': Token not found.", kz::SharedTokenNotFound},
        {"update of a missing token",
         [&](TokenInfo&) { return manager.updateToken(owner, "NO.SUCH.TOKEN", SM::Download, &limit, nullptr); },
         notFound, kz::SharedTokenNotFound},
        {"user data of another's token",
         [&](TokenInfo& o) { return manager.updateUserData(plainUser(sOther), api.token, SM::API, "k", "v", o); },
         "Could not access token '" + api.token + "': Token not found.", kz::SharedTokenNotFound},
        {"removal as the other kind",
         [&](TokenInfo&) { return manager.removeToken(owner, api.token, SM::Download, nullptr); },
         "Could not access token '" + api.token + "': Token not found.", kz::SharedTokenNotFound},
        {"missing owner token",
         [&](TokenInfo& o) { return manager.findOwnerToken(SharedTokenSessionId("NO.SUCH.TOKEN", "s"), o); },
         notFound, kz::SharedTokenNotFound},
        {"counting on a vanished login token",
         [&](TokenInfo&) {
             // A token login whose token text was never registered.
             return manager.startManifestDownload(tokenUser(sOwner, "NO.SUCH.TOKEN", "s"), "m1");
         },
         notFound, kz::SharedTokenNotFound},
        {"validating an expired token",
         [&](TokenInfo& o) { return manager.findAndValidateToken(expiring.token, "", o); }, "Token has expired.",
         kz::SharedTokenExpired},
        {"owner token expired",
         [&](TokenInfo& o) { return manager.findOwnerToken(SharedTokenSessionId(expiring.token, "s"), o); },
         "Token has expired.", kz::SharedTokenExpired},
        {"counting on an expired token",
         [&](TokenInfo&) { return manager.startManifestDownload(expiredHolder, "m2"); }, "Token has expired.",
         kz::SharedTokenExpired},
        {"password for an open token",
         [&](TokenInfo& o) { return manager.findAndValidateToken(download.token, "pw", o); },
         "Incorrect token password.", kz::InvalidCredentials},
        {"no password for a locked token",
         [&](TokenInfo& o) { return manager.findAndValidateToken("LOCKED.TOKEN.FORTESTS", "", o); },
         "Incorrect token password.", kz::InvalidCredentials},
        {"download tokens switched off",
         [&](TokenInfo& o) { return noDownloads.addDownloadToken(owner, "", "m", 0, 0, "", o); },
         "This type of token is not supported by server.", kz::OperationFailed},
        {"API tokens switched off",
         [&](TokenInfo& o) { return noApi.addAPIToken(owner, "", "data:/shared", 0, "", 1, o); },
         "This type of token is not supported by server.", kz::OperationFailed},
        {"too few permissions for a download token",
         [&](TokenInfo& o) { return manager.addDownloadToken(poor, "", "m1", 0, 0, "", o); },
         "User does not have sufficient permissions to grant a download token.", kz::InsufficientPermissions},
        {"API token by a token user",
         [&](TokenInfo& o) { return manager.addAPIToken(holder, "", "data:/shared", 0, "", 1, o); },
         "Operation not supported by token users.", kz::InsufficientPermissions},
        {"a token already registered",
         [&](TokenInfo&) { return manager.addToken(download, ""); }, "Failed to add token.", kz::OperationFailed},
        {"counting with an API token",
         [&](TokenInfo&) { return manager.startManifestDownload(apiUser, ""); },
         "Operation requires a download token.", kz::OperationFailed},
        {"counting for another manifest", [&](TokenInfo&) { return manager.startManifestDownload(holder, "m2"); },
         "Token cannot access manifest.", kz::ManifestNotFound},
        {"counting beyond the limit", [&](TokenInfo&) { return manager.startManifestDownload(holder, "m1"); },
         "Token download limit reached.", kz::OperationFailed},
    };
    // The owner field of out is filled with a sentinel so each case also proves that a failed
    // operation writes nothing into its output.
    for (const Case& c : cases) {
        TokenInfo out;
        out.owner = "untouched";
        const kz::Response result = c.op(out);
        EXPECT_FALSE(result.success()) << c.label;
        EXPECT_EQ(result.message(), c.message) << c.label;
        EXPECT_EQ(result.errorType(), c.type) << c.label;
        EXPECT_EQ(out.owner, "untouched") << c.label;
    }

    // A folder the sandbox cannot resolve: the resolver's reason follows.
    TokenInfo out;
    out.owner = "untouched";
    // "data:/absent" cannot be resolved in the owner's sandbox. The message starts with a fixed
    // prefix (rfind at 0 is a starts-with test) followed by the resolver's own, non-empty reason.
    const kz::Response missingFolder = manager.addAPIToken(owner, "", "data:/absent", 0, "", 1, out);
    EXPECT_EQ(missingFolder.errorType(), kz::OperationFailed);
    EXPECT_EQ(missingFolder.message().rfind("Failed to add token: ", 0), 0u) << missingFolder.message();
    EXPECT_GT(missingFolder.message().size(), std::string("Failed to add token: ").size());
    EXPECT_EQ(out.owner, "untouched");

    // No token changed, and no release or sync callback ran, across every refusal above.
    EXPECT_EQ(snapshot(manager), before);
    EXPECT_TRUE(calls.empty());
}

TEST_F(TokenOps, DownloadCountingAgainstTheLimit) {
    const TokenInfo two = addDownload(owner, "m", 2);
    const TokenInfo unlimited = addDownload(owner, "m", 0);
    const UserPtr holder = tokenUser(sOwner, two.token, "s");
    const UserPtr free = tokenUser(sOwner, unlimited.token, "s");
    // Reads the stored count as the owner, independently of the token login that changes it.
    const auto count = [&](const std::string& token) {
        TokenInfo out;
        EXPECT_TRUE(manager.findToken(owner, token, SharedTokenManager::Download, out).success());
        return out.downloadCount;
    };
    struct Step {
        const UserPtr* user;
        bool start;
        bool ok;
        uint32_t after;
    };
    // Traced against the limit of 2: a failed download at 0 stays at 0; two starts give 1 and 2;
    // the third start is refused and the count stays 2; a failure gives one back (1); a start then
    // succeeds again (2).
    const std::vector<Step> steps = {
        {&holder, false, true, 0}, // a failure at 0 stays 0
        {&holder, true, true, 1},  {&holder, true, true, 2},
        {&holder, true, false, 2}, // the third start is refused
        {&holder, false, true, 1}, {&holder, true, true, 2},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const kz::Response r =
            s.start ? manager.startManifestDownload(*s.user, "m") : manager.failManifestDownload(*s.user, "m");
        EXPECT_EQ(r.success(), s.ok) << "step " << i << ": " << r.message();
        EXPECT_EQ(count(two.token), s.after) << "step " << i;
    }
    // A limit of 0 never refuses, so all 50 starts succeed and each one counts.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(manager.startManifestDownload(free, "m").success());
    EXPECT_EQ(count(unlimited.token), 50u);
    // A large negative delta stops at 0.
    ASSERT_TRUE(manager.updateDownloadCount(free, "m", -1000).success());
    EXPECT_EQ(count(unlimited.token), 0u);
}

TEST_F(TokenOps, APITokenFoldersAndTheSharedFolderIndex) {
    // "data:/shared" for the owner resolves under sOwnerBase, so the stored sharedFolder is this
    // absolute path.
    const std::string shared = (sOwnerBase / "shared").string();
    const std::string sub = (sOwnerBase / "shared" / "sub").string();
    // isSharedFolder is static, so it reads an index that is not held inside this test's manager.
    // It is checked before this test registers anything.
    ASSERT_FALSE(SharedTokenManager::isSharedFolder(shared));
    const TokenInfo first = addApi(owner, "data:/shared", ~0ull);
    EXPECT_EQ(first.type, SharedTokenManager::API);
    EXPECT_EQ(first.path, "data:/shared");
    EXPECT_EQ(first.sharedFolder, shared);
    EXPECT_TRUE(first.sandboxed);
    EXPECT_TRUE(first.manifestId.empty());
    // The request, the creator's own mask and never the two role bits.
    EXPECT_EQ(first.permissions, owner->getUserPermissions() & 0x5fffffffffffffffull);
    EXPECT_TRUE(kz::isSharedAPIToken(first.token)) << first.token;
    const TokenInfo narrow = addApi(owner, "data:/shared", 0xA000000000000041ull);
    EXPECT_EQ(narrow.permissions, 0x41ull & owner->getUserPermissions());

    // A user without sandbox roots shares an absolute folder.
    const TokenInfo plain = addApi(plainUser(sPlain), sub);
    EXPECT_FALSE(plain.sandboxed);
    EXPECT_EQ(plain.sharedFolder, sub);

    EXPECT_TRUE(SharedTokenManager::isSharedFolder(shared));
    // The index matches exact strings: a trailing slash or the parent directory does not count as
    // shared.
    EXPECT_FALSE(SharedTokenManager::isSharedFolder(shared + "/"));
    EXPECT_FALSE(SharedTokenManager::isSharedFolder(sOwnerBase.string()));
    EXPECT_TRUE(SharedTokenManager::isSharedFolder(sub));

    // Two tokens share one folder: it stays shared until both are gone.
    ASSERT_TRUE(manager.removeToken(owner, first.token, SharedTokenManager::API, nullptr).success());
    // Removing an API token calls release with an empty id first, then deletes the sync folders
    // registered under its token text.
    EXPECT_EQ(calls, (std::vector<std::string>{"release:", "sync:" + first.token}));
    EXPECT_TRUE(SharedTokenManager::isSharedFolder(shared));
    // The wrangler can remove another user's token. With the second and last token on the folder
    // gone, the folder leaves the index.
    ASSERT_TRUE(manager.removeToken(wranglerUser(), narrow.token, SharedTokenManager::API, nullptr).success());
    EXPECT_FALSE(SharedTokenManager::isSharedFolder(shared));
    ASSERT_TRUE(manager.removeToken(plainUser(sPlain), plain.token, SharedTokenManager::API, nullptr).success());
    EXPECT_FALSE(SharedTokenManager::isSharedFolder(sub));

    // A download token's removal releases its manifest once, and nothing else.
    calls.clear();
    const TokenInfo download = addDownload(owner, "m7");
    EXPECT_TRUE(kz::isSharedDownloadToken(download.token)) << download.token;
    // A download token gets this fixed mask, not the full mask an API token request with all bits
    // would get.
    EXPECT_EQ(download.permissions, 0x3801fe40ull);
    ASSERT_TRUE(manager.removeToken(owner, download.token, SharedTokenManager::Download, nullptr).success());
    // calls was cleared above, so this shows that a download token's removal triggers only the
    // manifest release, with no sync-folder deletion.
    EXPECT_EQ(calls, (std::vector<std::string>{"release:m7"}));

    // The owner token of an API-token login gives its folder.
    const TokenInfo again = addApi(owner, "data:/second");
    TokenInfo out;
    out.owner = "kept";
    // Looked up by a session id built from the API token and an arbitrary session text. The lookup
    // fills the folder fields but leaves owner as it was.
    ASSERT_TRUE(manager.findOwnerToken(SharedTokenSessionId(again.token, "any"), out).success());
    EXPECT_EQ(out.path, "data:/second");
    EXPECT_TRUE(out.sandboxed);
    EXPECT_EQ(out.owner, "kept");
}

TEST_F(TokenOps, ExpiryUpdatesAndGarbageCollection) {
    const TokenInfo never = addDownload(owner, "m0", 0, 0);
    const TokenInfo day = addDownload(owner, "m1", 0, 86400);
    const TokenInfo hour = addApi(owner, "data:/shared");
    const unsigned oneHour = 3600;
    // Sets hour's limit to 3600 s. The null description pointer leaves the description out of the
    // update. hour now expires one hour after its creation.
    ASSERT_TRUE(manager.updateToken(owner, hour.token, SharedTokenManager::API, &oneHour, nullptr).success());
    EXPECT_EQ(never.expiryTime, 0u);
    // expiryTime is creationTime plus the limit in microseconds: 86,400 s gives creationTime +
    // kDayUs. A limit of 0 stores 0, meaning never.
    EXPECT_EQ(day.expiryTime, day.creationTime + kDayUs);

    // Two days on: "day" has expired; raising its limit from creation makes
    // it valid again, a limit of 0 makes it never expire.
    clock.advanceUs(2 * kDayUs);
    TokenInfo out;
    EXPECT_EQ(manager.findAndValidateToken(day.token, "", out).errorType(), kz::SharedTokenExpired);
    const unsigned threeDays = 3 * 86400;
    // The new limit is counted from creation, not from now. creation + 3 days lies one day after
    // the current time, so the token validates again.
    ASSERT_TRUE(manager.updateToken(owner, day.token, SharedTokenManager::Download, &threeDays, nullptr).success());
    ASSERT_TRUE(manager.findAndValidateToken(day.token, "", out).success());
    EXPECT_EQ(out.expiryTime, day.creationTime + 3 * kDayUs);
    // Expired tokens are still read, listed, changed and removable.
    TokenInfo data;
    // hour expired long ago, yet its user data can still be set. Deleting a key that is not there
    // also succeeds.
    ASSERT_TRUE(manager.updateUserData(owner, hour.token, SharedTokenManager::API, "k", "v", data).success());
    EXPECT_EQ(data.userData.at("k"), "v");
    ASSERT_TRUE(manager.deleteUserData(owner, hour.token, SharedTokenManager::API, "absent", data).success());
    ASSERT_TRUE(manager.deleteUserData(owner, hour.token, SharedTokenManager::API, "k", data).success());
    EXPECT_TRUE(data.userData.empty());

    // "hour" expired two days ago: kept until 30 days have passed.
    clock.advanceUs(27 * kDayUs); // 29 days after its expiry
    // Now 29 days after creation, so hour expired just under 29 days ago. It is kept, and no
    // callback runs.
    manager.garbageCollect();
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(manager.findToken(owner, hour.token, SharedTokenManager::API, out).success());
    clock.advanceUs(2 * kDayUs); // 31 days
    // At 31 days after creation hour is removed. Collection returns true and fires the same
    // release-then-sync callbacks as an explicit removal.
    EXPECT_TRUE(manager.garbageCollect());
    EXPECT_EQ(calls, (std::vector<std::string>{"release:", "sync:" + hour.token}));
    EXPECT_EQ(manager.findToken(owner, hour.token, SharedTokenManager::API, out).errorType(),
              kz::SharedTokenNotFound);
    std::vector<std::string> listed;
    ASSERT_TRUE(manager.getTokens(owner, listed).success());
    // day expired at creation + 3 days, only 28 days ago, so it is still within the grace period
    // and listed.
    EXPECT_EQ(listed, (std::vector<std::string>{never.token, day.token}));
    // hour was the only token left on that folder, so collection also removed the folder from the
    // shared index.
    EXPECT_FALSE(SharedTokenManager::isSharedFolder((sOwnerBase / "shared").string()));

    // Years on, the token without expiry is still there and valid.
    clock.advanceUs(3650 * kDayUs);
    calls.clear();
    manager.garbageCollect();
    EXPECT_EQ(calls, (std::vector<std::string>{"release:m1"}));
    EXPECT_TRUE(manager.findAndValidateToken(never.token, "", out).success());
}

// The real sync-folder registry as the delete-sync-folder callback: an API
// token's sync folders (registered under its text) go with the token, on
// removal and on collection; other keys' folders stay.
TEST_F(TokenOps, RemovedAPITokensTakeTheirSyncFoldersAlong) {
    // The sync registry runs on the same fake clock as the token manager.
    kz::SyncFolderManager sync(clock);
    ASSERT_TRUE(sync.init({}).success());
    // Replaces the fixture's recording callback, so calls stays unused in this test.
    manager.setDeleteSyncFolderFn([&](const std::string& token) { sync.removeSyncFolderByLocalUser(token); });
    const TokenInfo removed = addApi(owner, "data:/shared");
    TokenInfo collected;
    // collected gets a 60-second time limit, so garbage collection will remove it later.
    ASSERT_TRUE(manager.addAPIToken(owner, "", "data:/second", 60, "", 1, collected).success());
    const std::string shared = (sOwnerBase / "shared").string();
    const std::string second = (sOwnerBase / "second").string();
    std::string error;
    // Registers three folders. Two are keyed by token text and one by the owner's uid as text. The
    // removed token and the uid key share the same folder.
    for (const auto& [key, path] : std::vector<std::pair<std::string, std::string>>{
             {removed.token, shared}, {collected.token, second}, {std::to_string(sOwner.uid), shared}}) {
        ASSERT_TRUE(sync.addSyncFolder(key, path, sOwner.name, "srv", "77", "bob", "/remote", "", 0, true, false,
                                       error))
            << error;
    }
    ASSERT_EQ(sync.syncFoldersCount(), 3u);

    ASSERT_TRUE(manager.removeToken(owner, removed.token, SharedTokenManager::API, nullptr).success());
    EXPECT_EQ(sync.syncFoldersCount(), 2u);
    // The folder of removed is still watched because the uid's registration on the same path
    // remains.
    EXPECT_TRUE(kz::SyncFolderManager::isWatchedFolder(shared)); // the uid's folder is still watched
    // 31 days after collected's 60-second expiry, which is past the grace period.
    clock.advanceUs(31 * kDayUs + 60'000'000);
    EXPECT_TRUE(manager.garbageCollect());
    EXPECT_EQ(sync.syncFoldersCount(), 1u);
    EXPECT_FALSE(kz::SyncFolderManager::isWatchedFolder(second));
    // Removes the last registration. Success shows that the uid's folder survived both token
    // removals, and the removal leaves no watched folder behind.
    EXPECT_TRUE(sync.removeSyncFolderByLocalUser(std::to_string(sOwner.uid)));
}

// One derivation costs about half a second, so the protected cases share
// two tokens.
TEST_F(TokenOps, ProtectedTokens) {
    TokenInfo first, second;
    // The same password for both tokens, so the salt and hash comparisons below test the per-token
    // values rather than the input.
    ASSERT_TRUE(manager.addDownloadToken(owner, "Pa55 word", "m", 0, 60, "", first).success());
    ASSERT_TRUE(manager.addAPIToken(owner, "Pa55 word", "data:/shared", 0, "", 1, second).success());
    EXPECT_TRUE(first.passwordProtected);
    // Newly created tokens record hash method 0.
    EXPECT_EQ(first.passwordHashMethod, 0u);
    EXPECT_FALSE(first.passwordSalt == second.passwordSalt);
    EXPECT_FALSE(first.passwordHash == second.passwordHash);

    TokenInfo out;
    EXPECT_TRUE(manager.findAndValidateToken(second.token, "Pa55 word", out).success());
    EXPECT_EQ(out.token, second.token);
    clock.advanceUs(61'000'000);
    // Expired: the password is still judged first.
    EXPECT_EQ(manager.findAndValidateToken(first.token, "pa55 word", out).message(), "Incorrect token password.");
    EXPECT_EQ(manager.findAndValidateToken(first.token, "Pa55 word", out).message(), "Token has expired.");
}

// The real manifest store's reference functions as the registry's callbacks:
// a download token keeps its manifest from collection, a registry loading the
// token file adds one reference per download token, and each removal
// releases exactly one.
TEST_F(TokenOps, DownloadTokensHoldTheirManifestInTheRealStore) {
    kz::ManifestManager store(0x0123456789abcdefull);
    kz::User::allowDowngrade();
    kz::ManifestMaker::FileData file;
    file.src = "/a";
    file.dest = "/dest/a";
    file.size = 10;
    file.mtime = 1700000000000000ull;
    file.flags = 3;
    std::string id;
    kz::Request request;
    // Creates a one-file manifest and hands back a request. The test runs that request itself
    // before using the manifest id.
    ASSERT_TRUE(store.createManifest(owner, {}, {file}, 1, &id, 0, &request).success());
    request.execute();
    // Skips empty ids, since removing an API token reports an empty manifest.
    auto release = [&store](const std::string& manifest) {
        if (!manifest.empty()) {
            EXPECT_TRUE(store.removeReference(manifest).success()) << manifest;
        }
    };

    tw::test::TempDir dir;
    SharedTokenManager::SharedTokenManagerParams params;
    // Both registries use this directory, so the second one loads the token that the first one
    // saved.
    params.persistentStateDir = dir.path().string();
    SharedTokenManager first;
    ASSERT_TRUE(first.init(params, nullptr).success());
    first.setReleaseManifestFn(release);
    // The reference the token's creator takes for it.
    ASSERT_TRUE(store.addReference(id).success());
    TokenInfo token;
    ASSERT_TRUE(first.addDownloadToken(owner, "", id, 0, 0, "d", token).success());
    // Writes the token to the directory. This must happen before the second registry's init, or
    // that registry would load nothing.
    ASSERT_TRUE(first.serializeData());

    // A second registry on the same file takes its own reference.
    SharedTokenManager second;
    // init calls this for each loaded download token's manifest. The store thus counts a second
    // reference, held by the loaded copy.
    ASSERT_TRUE(second.init(params, [&store](const std::string& manifest) {
        EXPECT_TRUE(store.addReference(manifest).success()) << manifest;
    }).success());
    second.setReleaseManifestFn(release);

    std::string removed;
    // The first removal gives back the creator's reference. The loaded copy's reference still
    // keeps the manifest from collection.
    ASSERT_TRUE(first.removeToken(owner, token.token, SharedTokenManager::Download, &removed).success());
    EXPECT_EQ(removed, id);
    EXPECT_FALSE(store.garbageCollect(0, true)) << "the loaded token still holds the manifest";
    ASSERT_TRUE(second.removeToken(owner, token.token, SharedTokenManager::Download, &removed).success());
    // The second removal drops the last reference, so store collection removes the manifest and
    // getManifest then fails.
    EXPECT_TRUE(store.garbageCollect(0, true)) << "no token holds it any more";
    kz::ManifestManager::ManifestDataPtr gone;
    EXPECT_FALSE(store.getManifest(owner, id, gone, kz::ManifestManager::PermissionDefault).success());
}

} // namespace
