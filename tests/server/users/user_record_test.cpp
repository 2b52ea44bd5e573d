/*
 * Checks User records without touching the system: what each factory sets, how permission masks
 * are filtered and tested, how two users are matched, and how a sandbox override becomes a root.
 * The override cases register a global owner mapping through setSandboxMapping, so that test must
 * delete it before it ends. The last test drives the PAM conversation callback directly with built
 * message arrays and frees what it returns.
 */
#include "server/users/user.h"

#include <gtest/gtest.h>

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

using kz::User;

TEST(UserRecord, ConstructorNeverGrantsWranglerOrSuperuser) {
    auto user = User::createAsUserWithToken("owner", 1000, {"tok", "s1"}, {}, 0xffffffffffffffffull);
    // The requested all-ones mask comes back with bits 61 and 63 cleared (0xff…ff becomes
    // 0x5f…ff), so no token mask carries those two bits.
    EXPECT_EQ(user->getUserPermissions(), 0x5fffffffffffffffull);
    EXPECT_FALSE(user->isWrangler());
    EXPECT_FALSE(user->isSuperUser());
    EXPECT_TRUE(user->tokenUser());
    EXPECT_FALSE(user->isAuthed());
    EXPECT_FALSE(user->isSandboxed());

    auto plain = User::createAsUser("alice");
    EXPECT_EQ(plain->getUserPermissions(), kz::kDefaultUserPermissions);
    // Pins the default constant to a literal, so any change to kDefaultUserPermissions fails here
    // first.
    EXPECT_EQ(plain->getUserPermissions(), 0x40000003ffffffffull);
    EXPECT_EQ(plain->flags(), 0u);
    EXPECT_EQ(User::createAsUserNoPassword("bob", 7)->flags(), uint32_t(User::NoPassword));
    EXPECT_EQ(User::createAsLocalNoPasswordSafe()->flags(), uint32_t(User::NoPassword | User::Safe));
}

// auth() hands the user on through a reference of its own; a user that no
// reference held already would be deleted by its own auth(). So only the
// factories, which return that reference, make users.
TEST(UserRecord, OnlyTheFactoriesMakeUsers) {
    // The full constructor signature must stay non-public; only the factories build a User.
    EXPECT_FALSE((std::is_constructible_v<User, const std::string&, uint32_t, uint32_t, const User::SandboxOverride&,
                                          const kz::SharedTokenSessionId&, uint64_t>));
    EXPECT_FALSE(std::is_default_constructible_v<User>);
    EXPECT_FALSE(std::is_copy_constructible_v<User>);
    EXPECT_FALSE(std::is_move_constructible_v<User>);
}

TEST(UserRecord, PermissionTests) {
    auto user = User::createAsUserWithToken("owner", 1000, {"tok", "s1"}, {}, 0x5);
    struct Case {
        uint64_t mask;
        bool expected;
    };
    // hasPermissions is a subset test against 0x5 (bits 0 and 2): 0 and 0x1 pass, 0x7 needs bit 1
    // and fails, and 0x2 is bit 1 alone.
    for (const Case& c : {Case{0, true}, Case{0x1, true}, Case{0x5, true}, Case{0x7, false}, Case{0x2, false},
                          Case{User::PermReceive, false}}) {
        EXPECT_EQ(user->hasPermissions(c.mask), c.expected) << std::hex << c.mask;
    }
}

// A plain receiver compares uids, so owner/1000 matches token1 but not uid 1001. A token receiver
// compares sessions only: token1 matches token1Again despite a different name and uid, and fails
// against the plain user. The result depends on which side is asked.
TEST(UserRecord, MatchComparesTokenSessionsForTokenUsersAndUidsOtherwise) {
    auto plain = User::createAsUserNoPassword("owner", 1000);
    auto token1 = User::createAsUserWithToken("owner", 1000, {"tok", "s1"}, {}, 0);
    auto token1Again = User::createAsUserWithToken("other", 2000, {"tok", "s1"}, {}, 0);
    auto token2 = User::createAsUserWithToken("owner", 1000, {"tok", "s2"}, {}, 0);
    EXPECT_TRUE(plain->match(*token1));
    EXPECT_FALSE(plain->match(*User::createAsUserNoPassword("owner", 1001)));
    EXPECT_FALSE(token1->match(*token2));
    EXPECT_FALSE(token1->match(*plain));
    EXPECT_TRUE(token1->match(*token1Again));
}

// Before auth there are no groups, so even an empty set or one holding the user's own uid gives
// false.
TEST(UserRecord, GroupMembershipOfAnUnauthenticatedUserIsEmpty) {
    auto user = User::createAsUserNoPassword("owner", 1000);
    EXPECT_FALSE(user->checkGroupMembership(std::set<uint32_t>{}));
    EXPECT_FALSE(user->checkGroupMembership(std::set<uint32_t>{0, 1000}));
    EXPECT_FALSE(user->checkGroupMembership(kz::WranglerMap{{1000, {}}}));
}

TEST(UserRecord, PlainOverridesBecomeOneUnnamedFileRoot) {
    // A token with a plain directory, and the local connection given a
    // default directory: one unnamed unresolved File root there.
    auto token = User::createAsUserWithToken("owner", 1000, {"tok", "s1"}, {"/srv/share", false}, 0x3);
    auto local = User::createAsLocalNoPassword({"/srv/default", true});
    // The second member of the override only chooses confinement. A plain path in either case
    // becomes the unnamed File root, which stays unresolved until a login resolves it.
    for (auto [user, dir] : {std::pair{token, "/srv/share"}, std::pair{local, "/srv/default"}}) {
        ASSERT_EQ(user->sandboxRoots().size(), 1u);
        const auto& root = user->sandboxRoots().begin();
        EXPECT_EQ(root->first, "");
        EXPECT_EQ(root->second.spec.type, kz::SandboxMapping::Path::File);
        EXPECT_EQ(root->second.spec.path, dir);
        EXPECT_FALSE(root->second.resolved);
    }
    EXPECT_EQ(token->getUserPermissions(), 0x3u);
    // An empty directory gives no root, even with confinement asked for.
    EXPECT_FALSE(User::createAsUserWithToken("owner", 1000, {"tok", "s1"}, {"", true}, 0x3)->isSandboxed());
}

// "data:/reports" names the owner's root "data". This owner has no mapping, so the mask drops to 0
// and the single root is marked resolved at a fixed path that does not exist.
TEST(UserRecord, SandboxedOverrideWithoutTheOwnersRootConfinesToNothing) {
    auto user = User::createAsUserWithToken("nobody-with-roots", 1000, {"tok", "s1"}, {"data:/reports", true},
                                            kz::kDefaultUserPermissions);
    EXPECT_EQ(user->getUserPermissions(), 0u);
    ASSERT_EQ(user->sandboxRoots().size(), 1u);
    const auto& root = user->sandboxRoots().at("");
    EXPECT_TRUE(root.resolved);
    EXPECT_EQ(root.spec.path, "/_no_such_tidewheel_sandbox_");
    EXPECT_EQ(root.resolvedDir, "/_no_such_tidewheel_sandbox_");
    std::vector<boost::filesystem::path> roots;
    user->getSandboxRoots(&roots);
    // getSandboxRoots still yields "/" for this user, as the test pins.
    EXPECT_EQ(roots, std::vector<boost::filesystem::path>{"/"});
}

TEST(UserRecord, SandboxedOverrideLiesInsideTheOwnersRoot) {
    kz::SandboxMapping owner;
    owner.userName = "tw-owner-with-data";
    kz::SandboxMapping::Path data;
    data.type = kz::SandboxMapping::Path::S3;
    data.path = "/srv/data";
    data.s3Bucket.bucketName = "bkt";
    data.s3Bucket.accessKeyId = "AKID";
    data.s3Bucket.secretKey = "secret";
    owner.sandboxRoots["data"] = data;
    std::string error;
    // The mapping is process-wide and is removed again at the end of this test.
    ASSERT_TRUE(kz::setSandboxMapping(owner, &error)) << error;

    auto user = User::createAsUserWithToken(owner.userName, 1000, {"tok", "s1"}, {"data:/reports", true}, 0x7);
    EXPECT_EQ(user->getUserPermissions(), 0x7u);
    ASSERT_EQ(user->sandboxRoots().size(), 1u);
    const auto& root = user->sandboxRoots().at("");
    // The override's "/reports" is appended to the owner root's "/srv/data", and the S3 bucket
    // settings are copied along with it.
    EXPECT_EQ(root.spec.path, "/srv/data/reports");
    EXPECT_EQ(root.spec.type, kz::SandboxMapping::Path::S3);
    EXPECT_EQ(root.spec.s3Bucket.bucketName, "bkt");
    EXPECT_EQ(root.spec.s3Bucket.accessKeyId, "AKID");
    EXPECT_FALSE(root.resolved);

    // A root the owner does not have confines the token user to nothing.
    auto stray = User::createAsUserWithToken(owner.userName, 1000, {"tok", "s2"}, {"other:/x", true}, 0x7);
    EXPECT_EQ(stray->getUserPermissions(), 0u);
    EXPECT_EQ(stray->sandboxRoots().at("").resolvedDir, "/_no_such_tidewheel_sandbox_");
    EXPECT_TRUE(kz::deleteSandboxMapping(owner.userName));
}

TEST(UserRecord, OutputStringNamesTheBucketForS3Roots) {
    kz::SandboxMapping::Path s3;
    s3.type = kz::SandboxMapping::Path::S3;
    s3.s3Bucket.bucketName = "bkt";
    kz::SandboxPath path;
    path.resolvedPath = "/tenant/a/b";
    EXPECT_EQ(path.genericOutputString(), "/tenant/a/b");
    path.sandboxRoot = &s3;
    EXPECT_EQ(path.genericOutputString(), "s3://bkt/tenant/a/b");
}

// The conversation answers every message of a set: prompts with a copy of
// the password, texts with none; sets it cannot answer are errors.
TEST(PamConversation, AnswersEveryMessage) {
    char password[] = "s3cret";
    // count is passed apart from styles, so a case can claim more or fewer messages than are
    // built. out is reset first, so a refusal can be seen to leave it null.
    auto run = [&](std::vector<int> styles, void* appdata, int count, pam_response** out) {
        std::vector<pam_message> messages(styles.size());
        std::vector<const pam_message*> pointers;
        for (size_t i = 0; i < styles.size(); ++i) {
            messages[i].msg_style = styles[i];
            messages[i].msg = "msg";
            pointers.push_back(&messages[i]);
        }
        *out = nullptr;
        return kz::user_detail::pamConversation(count, pointers.data(), out, appdata);
    };
    // Each response string and then the array are released with free, as a PAM caller would.
    auto release = [](pam_response* responses, int count) {
        for (int i = 0; i < count; ++i) std::free(responses[i].resp);
        std::free(responses);
    };

    pam_response* out = nullptr;
    const std::vector<int> mixed{PAM_TEXT_INFO, PAM_PROMPT_ECHO_OFF, PAM_ERROR_MSG, PAM_PROMPT_ECHO_ON};
    ASSERT_EQ(run(mixed, password, 4, &out), PAM_SUCCESS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0].resp, nullptr);
    EXPECT_STREQ(out[1].resp, "s3cret");
    // The answer is a separate copy, not the caller's buffer, so freeing it leaves password
    // intact.
    EXPECT_NE(out[1].resp, password);
    EXPECT_EQ(out[2].resp, nullptr);
    EXPECT_STREQ(out[3].resp, "s3cret");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i].resp_retcode, 0);
    release(out, 4);

    struct Refused {
        std::vector<int> styles;
        void* appdata;
        int count;
        int expected;
    };
    // One message more than PAM_MAX_NUM_MSG.
    const std::vector<int> many(PAM_MAX_NUM_MSG + 1, PAM_TEXT_INFO);
    // Refusals cover a zero count, a negative count, too many messages, an unknown style (77) and
    // no password in appdata.
    for (const Refused& c : {Refused{{PAM_PROMPT_ECHO_OFF}, password, 0, PAM_CONV_ERR},
                             Refused{{PAM_PROMPT_ECHO_OFF}, password, -1, PAM_CONV_ERR},
                             Refused{many, password, PAM_MAX_NUM_MSG + 1, PAM_CONV_ERR},
                             Refused{{PAM_PROMPT_ECHO_OFF, 77}, password, 2, PAM_CONV_ERR},
                             Refused{{PAM_PROMPT_ECHO_OFF}, nullptr, 1, PAM_CONV_ERR}}) {
        EXPECT_EQ(run(c.styles, c.appdata, c.count, &out), c.expected) << c.count;
        EXPECT_EQ(out, nullptr);
    }
}

} // namespace
