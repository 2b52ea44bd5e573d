// Users against real accounts: Linux-PAM with Debian's pam_unix, the
// password and group databases and per-thread credentials, in a private
// copy of /etc inside this process's own mount namespace (see EtcSandbox).
// The namespace and the accounts are set up by a global environment before
// any test starts a thread. Without root every test here skips.
//
// Non-root server cases re-run this binary as a fixture account (setpriv)
// with TW_USER_TEST_CHILD set; that child stays in the parent's namespace.
#include "server/runtime/audit.h"
#include "server/runtime/auditlog.h"
#include "server/runtime/logoutput.h"
#include "server/users/user.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using kz::User;
using tw::test::EtcSandbox;

std::string sSkipReason;
bool sChild = false;
EtcSandbox::Account sAlice, sBob, sAlias, sExpired, sEmpty;
gid_t sTeamGid = 0, sSuperGid = 0;

constexpr uint64_t kSecondUs = 1'000'000;
const char kAlicePassword[] = "alice-Pw-1x";
const char kBobPassword[] = "bob-Pw-2y";
const char kExpiredPassword[] = "exp-Pw-3z";

// Every syslog line of the code under test.
std::mutex sSyslogMutex;
std::vector<std::pair<int, std::string>> sSyslog;
void captureSyslog(int priority, const char* text) {
    std::lock_guard<std::mutex> lock(sSyslogMutex);
    sSyslog.emplace_back(priority, text);
}

class UserEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        sChild = std::getenv("TW_USER_TEST_CHILD") != nullptr;
        if (sChild) {
            kz::initUser("", {}, {});
            return;
        }
        sSkipReason = EtcSandbox::setUp();
        if (!sSkipReason.empty()) {
            // As root a failed set-up is a failure, not a skip.
            if (geteuid() == 0) FAIL() << sSkipReason;
            return;
        }
        sAlice = EtcSandbox::addUser("twalice", kAlicePassword);
        sBob = EtcSandbox::addUser("twbob", kBobPassword);
        EtcSandbox::AccountOptions alias;
        alias.alias = true;
        alias.aliasOf = sAlice.uid;
        sAlias = EtcSandbox::addUser("twalias", "alias-pw", alias);
        EtcSandbox::AccountOptions expired;
        expired.lastChange = "0";
        sExpired = EtcSandbox::addUser("twexpired", kExpiredPassword, expired);
        EtcSandbox::AccountOptions empty;
        empty.emptyPassword = true;
        sEmpty = EtcSandbox::addUser("twempty", "", empty);
        sTeamGid = EtcSandbox::addGroup("twteam", {"twalice"});
        sSuperGid = EtcSandbox::addGroup("twsupers", {"twbob"});
        kz::user_detail::setSyslogSink(captureSyslog);
        // The service file is written under umask 0: its mode must not
        // depend on the umask.
        const mode_t saved = umask(0);
        kz::initUser("", {"twnosuchsuperuser"}, {"twsupers"});
        umask(saved);
    }
};
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new UserEnvironment);

#define REQUIRE_NAMESPACE()                                               \
    do {                                                                  \
        if (sChild) GTEST_SKIP() << "runs in the parent only";             \
        if (!sSkipReason.empty() && geteuid() == 0) FAIL() << sSkipReason; \
        if (!sSkipReason.empty()) GTEST_SKIP() << sSkipReason;            \
    } while (0)

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "Uid:", "Gid:" or "Groups:" of a thread's status, after the tag.
std::string statusField(const std::string& statusPath, const std::string& tag) {
    std::istringstream lines(readText(statusPath));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, tag.size(), tag) == 0) {
            std::string rest = line.substr(tag.size());
            const size_t start = rest.find_first_not_of(" \t");
            const size_t end = rest.find_last_not_of(" \t");
            return start == std::string::npos ? "" : rest.substr(start, end - start + 1);
        }
    }
    return "";
}
std::string ids(uid_t real, uid_t effective) {
    // real, effective, saved, file-system
    return std::to_string(real) + "\t" + std::to_string(effective) + "\t" + std::to_string(real) + "\t" +
           std::to_string(effective);
}
std::string selfStatus(const std::string& tag) { return statusField("/proc/thread-self/status", tag); }

// All log and audit output of a block of code, in one file.
class LogCapture {
public:
    LogCapture() {
        q7::Debug::getConfiguration(&mSaved);
        FILE* stream = std::fopen((mDir / "log").c_str(), "a");
        kz::audit::init(stream);
        q7::Debug::Settings settings = mSaved;
        settings.outputCallback = kz::logCallback;
        settings.outputContext = nullptr;
        settings.channelMask = kz::logChannelMask(14);
        q7::Debug::configure(settings);
    }
    ~LogCapture() { finish(); }
    std::string finish() {
        if (!mDone) {
            kz::audit::term();
            q7::Debug::configure(mSaved);
            mDone = true;
        }
        return tw::test::readFile(mDir / "log");
    }

private:
    tw::test::TempDir mDir;
    q7::Debug::Settings mSaved;
    bool mDone = false;
};

TEST(UserSystem, ServiceFileIsWrittenOnceWithTheDebianIncludes) {
    REQUIRE_NAMESPACE();
    struct stat info {};
    ASSERT_EQ(stat("/etc/pam.d/tidewheel", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    const std::string expected =
        "session\t\trequisite\tpam_deny.so\npassword\trequisite\tpam_deny.so\n"
        "auth\t\tinclude\t\tcommon-auth\naccount\t\tinclude\t\tcommon-account\n";
    EXPECT_EQ(readText("/etc/pam.d/tidewheel"), expected);

    // An existing file is never rewritten.
    std::ofstream("/etc/pam.d/tidewheel", std::ios::trunc) << "custom\n";
    EXPECT_FALSE(kz::user_detail::writePamServiceFile("/etc/pam.d"));
    EXPECT_EQ(readText("/etc/pam.d/tidewheel"), "custom\n");
    std::ofstream("/etc/pam.d/tidewheel", std::ios::trunc) << expected;
}

TEST(UserSystem, ServiceFileTakesTheFirstIncludeThatExists) {
    REQUIRE_NAMESPACE();
    const std::string deny = "session\t\trequisite\tpam_deny.so\npassword\trequisite\tpam_deny.so\n";
    struct Case {
        std::vector<std::string> present;
        std::string expected; // empty: no file is left
    };
    const std::vector<Case> cases{
        {{"password-auth", "common-auth", "common-account"},
         deny + "auth\t\tinclude\t\tpassword-auth\naccount\t\tinclude\t\tpassword-auth\n"},
        {{"common-auth", "common-account", "sshd"},
         deny + "auth\t\tinclude\t\tcommon-auth\naccount\t\tinclude\t\tcommon-account\n"},
        {{"common-auth", "authorization"},
         deny + "auth\t\toptional\tpam_krb5.so use_kcminit\nauth\t\toptional\tpam_ntlm.so try_first_pass\n"
                "auth\t\trequired\tpam_opendirectory.so try_first_pass nullok\n"
                "account\t\trequired\tpam_opendirectory.so\n"},
        {{"common-account", "sshd"}, deny + "SSHD-CONTENT\n\tline two"},
        {{"common-auth"}, ""},
    };
    for (const Case& c : cases) {
        tw::test::TempDir dir;
        for (const auto& name : c.present) {
            dir.write(name, name == "sshd" ? "SSHD-CONTENT\n\tline two" : "x\n");
        }
        const bool written = kz::user_detail::writePamServiceFile(dir.path().string());
        EXPECT_EQ(written, !c.expected.empty()) << c.present.front();
        if (c.expected.empty()) {
            EXPECT_FALSE(boost::filesystem::exists(dir / "tidewheel"));
        } else {
            EXPECT_EQ(tw::test::readFile(dir / "tidewheel"), c.expected);
        }
    }
}

TEST(UserSystem, AHalfWrittenServiceFileIsRemoved) {
    REQUIRE_NAMESPACE();
    // One page of tmpfs holding a padded "sshd": its copy cannot fit.
    tw::test::TempDir dir;
    ASSERT_EQ(mount("tw-pam", dir.path().c_str(), "tmpfs", 0, "size=4k"), 0) << std::strerror(errno);
    {
        std::ofstream sshd((dir / "sshd").string());
        sshd << std::string(3000, '#') << "\n";
    }
    EXPECT_FALSE(kz::user_detail::writePamServiceFile(dir.path().string()));
    EXPECT_FALSE(boost::filesystem::exists(dir / "tidewheel"));
    umount(dir.path().c_str());
}

// Account × password × flags → result, on the root server. Failed pam_unix
// logins cost about 2 s each, so there are few of them.
TEST(UserSystem, PasswordAndPasswordlessLogins) {
    REQUIRE_NAMESPACE();
    const std::string expiredShadow = EtcSandbox::shadowLine("twexpired");
    struct Case {
        const char* label;
        boost::intrusive_ptr<User> user;
        std::string password;
        bool expected;
    };
    std::vector<Case> cases{
        {"right password", User::createAsUser("twalice"), kAlicePassword, true},
        {"wrong password", User::createAsUser("twbob"), "not-bob", false},
        {"empty password without NoPassword", User::createAsUser("twbob"), "", false},
        {"empty-password account", User::createAsUser("twempty"), "", false},
        {"expired account", User::createAsUser("twexpired"), kExpiredPassword, false},
        {"unknown name", User::createAsUser("twnobody"), "whatever", false},
        {"Safe local user on a root server", User::createAsLocalNoPasswordSafe(), "", false},
        {"no password, right uid", User::createAsUserNoPassword("twbob", sBob.uid), "", true},
        {"no password, wrong uid", User::createAsUserNoPassword("twbob", sAlice.uid), "", false},
        {"alias name of another uid", User::createAsUserNoPassword("twalias", sBob.uid), "", false},
        {"the server's own account", User::createAsLocalNoPassword({}), "", true},
    };
    LogCapture capture;
    for (Case& c : cases) {
        EXPECT_EQ(c.user->auth(c.password), c.expected) << c.label;
        EXPECT_EQ(c.user->isAuthed(), c.expected) << c.label;
    }
    const std::string log = capture.finish();

    // Ids and groups of the password login.
    const auto& alice = cases[0].user;
    EXPECT_EQ(alice->getUserId(), sAlice.uid);
    EXPECT_EQ(alice->getGroupId(), sAlice.gid);
    EXPECT_EQ(alice->groups(), (std::set<uint32_t>{sAlice.gid, sTeamGid}));
    EXPECT_FALSE(alice->hasPermissions(User::PermWranglerEligible));
    EXPECT_TRUE(cases.back().user->hasPermissions(User::PermWranglerEligible));
    // A second auth of an authenticated user fails.
    EXPECT_FALSE(alice->auth(kAlicePassword));

    // The expired password was refused and not renewed.
    EXPECT_EQ(EtcSandbox::shadowLine("twexpired"), expiredShadow);

    // Audit records: one per attempt, "auth" or "auth fail".
    EXPECT_NE(log.find("twalice(" + std::to_string(sAlice.uid) + ")] auth\n"), std::string::npos) << log;
    EXPECT_NE(log.find("twbob(" + std::to_string(sBob.uid) + ")] auth fail\n"), std::string::npos) << log;
    {
        std::lock_guard<std::mutex> lock(sSyslogMutex);
        bool failedLine = false;
        bool acctLine = false;
        for (const auto& [priority, text] : sSyslog) {
            if (text == "tidewheel auth failed for user twbob") {
                failedLine = true;
                EXPECT_EQ(priority, LOG_AUTH | LOG_WARNING);
            }
            if (text.rfind("pam_acct_mgmt: ", 0) == 0) acctLine = true;
            for (const char* secret : {kAlicePassword, kBobPassword, kExpiredPassword, "not-bob"}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
            }
        }
        EXPECT_TRUE(failedLine);
        EXPECT_TRUE(acctLine);
    }
    for (const char* secret : {kAlicePassword, kExpiredPassword, "not-bob"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// A restore authenticates the owners of many records in one lookup scope:
// owners that alternate keep their own ids and groups, refusals stay
// refusals when asked again, and every authentication writes its own audit
// record.
TEST(UserSystem, PasswordlessLoginsInOneLookupScope) {
    REQUIRE_NAMESPACE();
    struct Case {
        const char* name;
        uint32_t uid;
        bool expected;
        std::set<uint32_t> groups;
    };
    const std::vector<Case> cases{
        {"twalice", sAlice.uid, true, {sAlice.gid, sTeamGid}},
        {"twbob", sBob.uid, true, {sBob.gid, sSuperGid}},
        {"twbob", sAlice.uid, false, {}},
        {"twnobody", 4242, false, {}},
        {"twalias", sBob.uid, false, {}},
    };
    LogCapture capture;
    {
        kz::AccountLookupScope scope;
        for (int round = 0; round < 3; ++round) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
                const auto user = User::createAsUserNoPassword(c.name, c.uid);
                ASSERT_EQ(user->auth(""), c.expected);
                if (!c.expected) continue;
                EXPECT_EQ(user->getUserId(), c.uid);
                EXPECT_EQ(user->groups(), c.groups);
            }
        }
        // A password login in the scope still goes through PAM.
        EXPECT_FALSE(User::createAsUser("twbob")->auth("not-bob"));
        EXPECT_TRUE(User::createAsUser("twbob")->auth(kBobPassword));
        // Later tests expect PAM to see bob's next login.
        kz::UserCache::drop("twbob");
    }
    const std::string log = capture.finish();
    auto count = [&log](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("twalice(" + std::to_string(sAlice.uid) + ")] auth\n"), 3u) << log;
    EXPECT_EQ(count("twbob(" + std::to_string(sBob.uid) + ")] auth\n"), 4u) << log;
    EXPECT_EQ(count("] auth fail\n"), 10u) << log;
}

TEST(UserSystem, LoginsUseTheTidewheelServiceWhenItExists) {
    REQUIRE_NAMESPACE();
    const std::string saved = readText("/etc/pam.d/tidewheel");
    std::ofstream("/etc/pam.d/tidewheel", std::ios::trunc) << "auth\trequired\tpam_deny.so\n";
    EXPECT_FALSE(User::createAsUser("twbob")->auth(kBobPassword));
    std::ofstream("/etc/pam.d/tidewheel", std::ios::trunc) << saved;
    EXPECT_TRUE(User::createAsUser("twbob")->auth(kBobPassword));
}

TEST(UserSystem, CachedLoginsOnAFakeClock) {
    REQUIRE_NAMESPACE();
    // The login cache ages on this clock until the test ends, however it ends.
    struct CacheOnClock {
        tw::test::FakeClock clock{1000 * kSecondUs};
        CacheOnClock() { kz::user_detail::setCacheClock(&clock); }
        ~CacheOnClock() { kz::user_detail::setCacheClock(nullptr); }
    } cacheOnClock;
    tw::test::FakeClock& clock = cacheOnClock.clock;
    kz::UserCache::drop("");
    ASSERT_TRUE(User::createAsUser("twbob")->auth(kBobPassword));
    EXPECT_EQ(kz::UserCache::size(), 1u);

    // A changed password: the old one still works from the cache, without
    // PAM, up to exactly 600 s.
    EtcSandbox::setPassword("twbob", "bob-new-Pw");
    clock.setNowUs(1600 * kSecondUs);
    auto cached = User::createAsUser("twbob");
    EXPECT_TRUE(cached->auth(kBobPassword));
    EXPECT_EQ(cached->getGroupId(), sBob.gid);
    EXPECT_EQ(cached->groups(), (std::set<uint32_t>{sBob.gid, sSuperGid}));

    // Just after, the entry is stale: PAM refuses the old password and the
    // entry is gone; the new one goes through PAM and is stored.
    clock.setNowUs(1600 * kSecondUs + 1000);
    EXPECT_FALSE(User::createAsUser("twbob")->auth(kBobPassword));
    EXPECT_EQ(kz::UserCache::size(), 0u);
    EXPECT_TRUE(User::createAsUser("twbob")->auth("bob-new-Pw"));
    EXPECT_EQ(kz::UserCache::size(), 1u);

    // Logins that are never stored: password-less ones.
    ASSERT_TRUE(User::createAsUserNoPassword("twalice", sAlice.uid)->auth(""));
    EXPECT_EQ(kz::UserCache::size(), 1u);

    // Dropping one user, then everything.
    kz::UserCache::insert("someone", 1, "pw", {});
    kz::UserCache::drop("twbob");
    EXPECT_EQ(kz::UserCache::size(), 1u);
    kz::UserCache::drop("");
    EXPECT_EQ(kz::UserCache::size(), 0u);
    EtcSandbox::setPassword("twbob", kBobPassword);
}

// Concurrent logins of one account while its mapping keeps changing (which
// drops its cached entry): every login succeeds, through PAM or the cache,
// with one of the two roots resolved (run under tsan).
TEST(UserSystem, ConcurrentLoginsWhileMappingsChange) {
    REQUIRE_NAMESPACE();
    kz::UserCache::drop("");
    tw::test::TempDir dir;
    boost::filesystem::create_directories(dir / "one");
    boost::filesystem::create_directories(dir / "two");
    std::atomic<int> failures{0};
    auto setMapping = [&](int i) {
        kz::SandboxMapping mapping;
        mapping.userName = "twbob";
        mapping.sandboxRoots[""] = kz::SandboxMapping::Path((dir / (i % 2 ? "one" : "two")).string());
        std::string error;
        if (!kz::setSandboxMapping(mapping, &error)) failures.fetch_add(1);
    };
    setMapping(0);
    std::atomic<bool> stop{false};
    std::thread dropper([&] {
        for (int i = 1; !stop.load(); ++i) setMapping(i);
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto user = User::createAsUser("twbob");
                const bool ok = user->auth(kBobPassword) && user->sandboxRoots().size() == 1 &&
                                user->sandboxRoots().begin()->second.resolved;
                if (!ok) failures.fetch_add(1);
            }
        });
    }
    for (auto& client : clients) client.join();
    stop.store(true);
    dropper.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(kz::deleteSandboxMapping("twbob"));
}

// What a change of mappings drops from the cache, and what a cached login
// carries: the roots resolved at the login that stored it.
TEST(UserSystem, CachedLoginsAndSandboxMappings) {
    REQUIRE_NAMESPACE();
    kz::UserCache::drop("");
    tw::test::TempDir dir;
    boost::filesystem::create_directories(dir / "bob");
    kz::SandboxMapping bob;
    bob.userName = "twbob";
    bob.sandboxRoots[""] = kz::SandboxMapping::Path((dir / "bob").string());
    std::string error;
    ASSERT_TRUE(kz::setSandboxMapping(bob, &error)) << error;

    auto first = User::createAsUser("twbob");
    ASSERT_TRUE(first->auth(kBobPassword));
    ASSERT_TRUE(first->sandboxRoots().at("").resolved);
    EXPECT_EQ(kz::UserCache::size(), 1u);

    // A hit keeps the resolved roots, even after the directory went away.
    boost::filesystem::remove(dir / "bob");
    auto hit = User::createAsUser("twbob");
    ASSERT_TRUE(hit->auth(kBobPassword));
    EXPECT_TRUE(hit->sandboxRoots().at("").resolved);
    EXPECT_EQ(hit->sandboxRoots().at("").resolvedDir, first->sandboxRoots().at("").resolvedDir);

    // Another user's mapping, and deleting a mapping nobody has, drop
    // nothing; the user's own mapping drops its entry.
    kz::SandboxMapping carol;
    carol.userName = "twcarol-none";
    carol.sandboxRoots["x"] = kz::SandboxMapping::Path("/srv/x");
    ASSERT_TRUE(kz::setSandboxMapping(carol, &error)) << error;
    EXPECT_EQ(kz::UserCache::size(), 1u);
    EXPECT_FALSE(kz::deleteSandboxMapping("twnobody-without-mapping"));
    EXPECT_EQ(kz::UserCache::size(), 1u);
    ASSERT_TRUE(kz::setSandboxMapping(bob, &error)) << error;
    EXPECT_EQ(kz::UserCache::size(), 0u);

    // The login through PAM now finds the root missing: it still logs in,
    // but is not stored, and the root is unresolved.
    auto unresolved = User::createAsUser("twbob");
    ASSERT_TRUE(unresolved->auth(kBobPassword));
    EXPECT_FALSE(unresolved->sandboxRoots().at("").resolved);
    EXPECT_EQ(kz::UserCache::size(), 0u);

    // The default mapping drops every entry.
    ASSERT_TRUE(User::createAsUser("twalice")->auth(kAlicePassword));
    EXPECT_EQ(kz::UserCache::size(), 1u);
    kz::SandboxMapping defaults;
    defaults.sandboxRoots["extra"] = kz::SandboxMapping::Path("/srv/extra");
    ASSERT_TRUE(kz::setSandboxMapping(defaults, &error)) << error;
    EXPECT_EQ(kz::UserCache::size(), 0u);
    EXPECT_TRUE(kz::deleteSandboxMapping(""));
    EXPECT_TRUE(kz::deleteSandboxMapping("twbob"));
    EXPECT_TRUE(kz::deleteSandboxMapping("twcarol-none"));
}

// A token confined to a directory inside its owner's root: when that
// directory is swapped for a link to elsewhere after the token was made,
// the next token user finds its root outside and reaches nothing.
TEST(UserSystem, TokenRootSwappedForALinkIsOutside) {
    REQUIRE_NAMESPACE();
    tw::test::TempDir dir;
    boost::filesystem::create_directories(dir / "data" / "reports");
    kz::SandboxMapping owner;
    owner.userName = "twalice";
    owner.sandboxRoots["data"] = kz::SandboxMapping::Path((dir / "data").string());
    std::string error;
    ASSERT_TRUE(kz::setSandboxMapping(owner, &error)) << error;
    auto tokenUser = [&] {
        return User::createAsUserWithToken("twalice", sAlice.uid, {"tok", "s"}, {"data:/reports", true},
                                           kz::kDefaultUserPermissions);
    };
    auto before = tokenUser();
    ASSERT_TRUE(before->auth(""));
    EXPECT_TRUE(before->sandboxRoots().at("").resolved);

    boost::filesystem::remove(dir / "data" / "reports");
    boost::filesystem::create_directory_symlink("/etc", dir / "data" / "reports");
    auto after = tokenUser();
    ASSERT_TRUE(after->auth(""));
    std::string why;
    kz::SandboxPath path("/passwd");
    EXPECT_FALSE(after->sandboxPath(&path, &why, nullptr, User::MustExist, 1));
    EXPECT_EQ(why, "Input path data:/reports is located outside of the root directory.");
    EXPECT_TRUE(kz::deleteSandboxMapping("twalice"));
}

TEST(UserSystem, WranglerListsAndGrants) {
    REQUIRE_NAMESPACE();
    // The server's own account and the launch supergroup are undeletable.
    kz::WranglerMap users, groups;
    kz::getWranglers(&users, &groups);
    ASSERT_EQ(users.count(0), 1u);
    EXPECT_TRUE(users[0].superuser);
    ASSERT_EQ(groups.count(sSuperGid), 1u);
    EXPECT_TRUE(groups[sSuperGid].superuser);
    EXPECT_TRUE(kz::addWranglerUser("root").success());
    EXPECT_EQ(kz::deleteWranglerUser(0).message(), "Cannot remove wrangler permissions from a superuser.");
    EXPECT_EQ(kz::deleteWranglerGroup(sSuperGid).message(),
              "Cannot remove wrangler permissions from a superuser group.");

    struct Refusal {
        kz::Response response;
        const char* text;
    };
    for (const Refusal& r : {Refusal{kz::addWranglerUser("twnobody"), "No such user"},
                             Refusal{kz::addWranglerGroup("twnogroup"), "No such group"},
                             Refusal{kz::deleteWranglerUser(sBob.uid), "User is not a wrangler"},
                             Refusal{kz::deleteWranglerGroup(sTeamGid), "Group is not a wrangler"}}) {
        EXPECT_FALSE(r.response.success());
        EXPECT_EQ(r.response.message(), r.text);
        EXPECT_EQ(r.response.errorType(), kz::OperationFailed);
    }

    // Not eligible before being listed; eligible at the next login after.
    auto before = User::createAsUserNoPassword("twalice", sAlice.uid);
    ASSERT_TRUE(before->auth(""));
    EXPECT_FALSE(before->setWrangler());
    EXPECT_FALSE(before->setSuperUser());

    // Two names of one uid make one entry; deleting the uid drops both.
    ASSERT_TRUE(kz::addWranglerUser("twalice").success());
    ASSERT_TRUE(kz::addWranglerUser("twalias").success());
    kz::getWranglers(&users, nullptr);
    EXPECT_EQ(users[sAlice.uid].names, (std::set<std::string>{"twalice", "twalias"}));
    auto after = User::createAsUserNoPassword("twalias", sAlice.uid);
    ASSERT_TRUE(after->auth(""));
    EXPECT_TRUE(after->setWrangler());
    EXPECT_TRUE(after->isWrangler());
    EXPECT_FALSE(after->isSuperUser());
    EXPECT_FALSE(before->setWrangler()); // decided at its own login
    EXPECT_TRUE(kz::deleteWranglerUser(sAlice.uid).success());
    kz::getWranglers(&users, nullptr);
    EXPECT_EQ(users.count(sAlice.uid), 0u);

    // A wrangler group's member is eligible; a supergroup's member may
    // become superuser (and so wrangler) though no list names the account.
    ASSERT_TRUE(kz::addWranglerGroup("twteam").success());
    auto member = User::createAsUserNoPassword("twalice", sAlice.uid);
    ASSERT_TRUE(member->auth(""));
    EXPECT_TRUE(member->setWrangler());
    EXPECT_TRUE(kz::deleteWranglerGroup(sTeamGid).success());
    auto super = User::createAsUserNoPassword("twbob", sBob.uid);
    EXPECT_FALSE(super->setSuperUser()); // not authenticated
    ASSERT_TRUE(super->auth(""));
    EXPECT_TRUE(super->setSuperUser());
    EXPECT_TRUE(super->isWrangler());
    EXPECT_TRUE(super->hasPermissions(~0ull));

    // Token users: never superuser; wrangler only when the owner is eligible
    // and the token carries bit 60.
    auto token = User::createAsUserWithToken("twbob", sBob.uid, {"tok", "s"}, {}, User::PermWranglerEligible | 1);
    ASSERT_TRUE(token->auth(""));
    EXPECT_FALSE(token->setSuperUser());
    EXPECT_TRUE(token->setWrangler());
    auto plainToken = User::createAsUserWithToken("twbob", sBob.uid, {"tok", "t"}, {}, 1);
    ASSERT_TRUE(plainToken->auth(""));
    EXPECT_FALSE(plainToken->setWrangler());
    auto ineligibleOwner =
        User::createAsUserWithToken("twalice", sAlice.uid, {"tok", "u"}, {}, User::PermWranglerEligible);
    ASSERT_TRUE(ineligibleOwner->auth(""));
    EXPECT_FALSE(ineligibleOwner->setWrangler());
}

// Runs fn on a fresh thread and returns its result.
template <typename Fn>
auto onThread(Fn fn) {
    decltype(fn()) result{};
    std::thread thread([&] { result = fn(); });
    thread.join();
    return result;
}

boost::intrusive_ptr<User> authedNoPassword(const EtcSandbox::Account& account) {
    auto user = User::createAsUserNoPassword(account.name, account.uid);
    EXPECT_TRUE(user->auth(""));
    return user;
}

TEST(UserSystem, ThreadSwitchesChangeOnlyTheCallingThread) {
    REQUIRE_NAMESPACE();
    auto alice = authedNoPassword(sAlice);
    auto bob = authedNoPassword(sBob);
    const std::string serverGroups = selfStatus("Groups:");
    const std::string aliceGroups = std::to_string(sAlice.gid) + " " + std::to_string(sTeamGid);

    tw::test::TempDir dir;
    // root:root 0070: only group 0 may enter; the process holds group 0.
    const auto rootOnly = dir / "rootonly";
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0), 0);
    ASSERT_EQ(chmod(rootOnly.c_str(), 0070), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

    onThread([&] {
        EXPECT_FALSE(User::isDowngradedThread());
        EXPECT_FALSE(alice->downgradePrivilege()) << "never allowed";
        EXPECT_FALSE(User::upgradeThread());
        User::allowDowngrade();
        EXPECT_FALSE(User::isDowngradedThread());
        EXPECT_TRUE(User::upgradeThread()) << "already the server";

        EXPECT_TRUE(alice->downgradePrivilege());
        EXPECT_TRUE(User::isDowngradedThread());
        EXPECT_EQ(User::downgradedThreadUser(), "twalice");
        EXPECT_EQ(selfStatus("Uid:"), ids(0, sAlice.uid));
        EXPECT_EQ(selfStatus("Gid:"), ids(0, sAlice.gid));
        EXPECT_EQ(selfStatus("Groups:"), aliceGroups);

        // Another thread of the process (the main thread, which started
        // this one) keeps the server's identity.
        EXPECT_EQ(statusField("/proc/self/task/" + std::to_string(getpid()) + "/status", "Uid:"), ids(0, 0));

        // The operating system's checks apply to the user.
        const auto file = dir / "made-by-alice";
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        EXPECT_EQ(open((rootOnly / "x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_FALSE(User::createAsUser("twbob")->auth(kBobPassword)) << "no logins while running as a user";

        EXPECT_TRUE(alice->downgradePrivilege()) << "same user again";
        EXPECT_TRUE(bob->downgradePrivilege());
        EXPECT_EQ(User::downgradedThreadUser(), "twbob");
        EXPECT_EQ(selfStatus("Uid:"), ids(0, sBob.uid));
        EXPECT_EQ(selfStatus("Gid:"), ids(0, sBob.gid));
        EXPECT_EQ(selfStatus("Groups:"), std::to_string(sBob.gid) + " " + std::to_string(sSuperGid));

        EXPECT_TRUE(User::upgradeThread());
        EXPECT_TRUE(User::upgradeThread());
        EXPECT_EQ(User::downgradedThreadUser(), "");
        EXPECT_EQ(selfStatus("Uid:"), ids(0, 0));
        EXPECT_EQ(selfStatus("Gid:"), ids(0, 0));
        EXPECT_EQ(selfStatus("Groups:"), serverGroups);

        struct stat info {};
        EXPECT_EQ(stat((dir / "made-by-alice").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, sAlice.uid);
        EXPECT_EQ(info.st_gid, sAlice.gid);

        // A user that switched the thread before switches it again after the
        // server's identity or another user's came between.
        EXPECT_TRUE(alice->downgradePrivilege());
        EXPECT_EQ(selfStatus("Uid:"), ids(0, sAlice.uid));
        EXPECT_TRUE(bob->downgradePrivilege());
        EXPECT_TRUE(alice->downgradePrivilege());
        EXPECT_EQ(User::downgradedThreadUser(), "twalice");
        EXPECT_EQ(selfStatus("Uid:"), ids(0, sAlice.uid));
        EXPECT_EQ(selfStatus("Groups:"), aliceGroups);
        EXPECT_TRUE(User::upgradeThread());
        EXPECT_EQ(selfStatus("Uid:"), ids(0, 0));

        EXPECT_FALSE(User::createAsUser("twalice")->downgradePrivilege()) << "unauthenticated";
        return 0;
    });
}

// The raw calls through the seam: setresuid refuses every switch to a user.
long failingSetresuid(uid_t r, uid_t e, uid_t s) {
    if (e != 0) {
        errno = EPERM;
        return -1;
    }
    return syscall(SYS_setresuid, r, e, s);
}
long rawSetresgid(gid_t r, gid_t e, gid_t s) { return syscall(SYS_setresgid, r, e, s); }
long rawSetgroups(size_t n, const gid_t* g) { return syscall(SYS_setgroups, n, g); }

TEST(UserSystem, AFailedUidSwitchLeavesTheServerIdentity) {
    REQUIRE_NAMESPACE();
    auto alice = authedNoPassword(sAlice);
    const kz::user_detail::ThreadIdCalls failing{failingSetresuid, rawSetresgid, rawSetgroups};
    const std::string serverGroups = selfStatus("Groups:");
    kz::user_detail::setThreadIdCalls(&failing);
    onThread([&] {
        User::allowDowngrade();
        EXPECT_FALSE(alice->downgradePrivilege());
        EXPECT_EQ(User::downgradedThreadUser(), "");
        EXPECT_EQ(selfStatus("Uid:"), ids(0, 0));
        EXPECT_EQ(selfStatus("Gid:"), ids(0, 0));
        EXPECT_EQ(selfStatus("Groups:"), serverGroups);
        return 0;
    });
    kz::user_detail::setThreadIdCalls(nullptr);
}

// Run as the fixture account twalice: a server that is not root.
TEST(UserNonRootChild, OnlyTheOwnAccountAndNoSwitches) {
    if (!sChild) GTEST_SKIP() << "started by NonRootServer in a child";
    EXPECT_FALSE(kz::isRoot());
    EXPECT_EQ(kz::processUserName(), "twalice");
    auto own = User::createAsUser("twalice");
    EXPECT_TRUE(own->auth(kAlicePassword));
    EXPECT_TRUE(User::createAsLocalNoPasswordSafe()->auth(""));
    EXPECT_FALSE(User::createAsUserNoPassword("twbob", kz::processUserId() + 1)->auth(""));
    EXPECT_FALSE(User::createAsUser("twbob")->auth(kBobPassword));
    const std::string before = selfStatus("Uid:");
    User::allowDowngrade();
    EXPECT_TRUE(own->downgradePrivilege());
    EXPECT_TRUE(User::createAsUser("twnobody")->downgradePrivilege());
    EXPECT_TRUE(User::upgradeThread());
    EXPECT_EQ(selfStatus("Uid:"), before);
}

TEST(UserSystem, NonRootServer) {
    REQUIRE_NAMESPACE();
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    // The binary lives under the build tree; the fixture account must be
    // able to run it, so the test only runs when it can.
    const std::string uid = std::to_string(sAlice.uid);
    auto result = tw::test::runInChild([&] {
        setenv("TW_USER_TEST_CHILD", "1", 1);
        const std::string reuid = "--reuid=" + uid;
        const std::string regid = "--regid=" + std::to_string(sAlice.gid);
        execl("/usr/bin/setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--init-groups", self,
              "--gtest_filter=UserNonRootChild.*", static_cast<char*>(nullptr));
        return 127;
    }, 60000);
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

} // namespace
