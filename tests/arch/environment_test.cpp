/*
 * Checks the q7 environment helpers against the live system: variable lookup through a swapped-in
 * environ array, user, home and host queries compared with the passwd database and gethostname, id
 * and group lookups by name, home and temporary directories, and the open-files limit. A global
 * gtest environment builds a private /etc before any test runs, and the test that adds accounts
 * calls REQUIRE_PRIVATE_ETC first so it fails or skips when that set-up did not work. Process-wide
 * state that a test changes (HOME, environ) is put back before the test ends, and limit and
 * user-id changes are made only inside a child process.
 */
#include "arch/Environment.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// The POSIX process environment array; FakeEnvironment repoints it, so anything reading environ
// sees the fake entries until that object goes out of scope.
extern char** environ;

namespace {

using tw::test::EtcSandbox;

// Accounts made here go into a private copy of /etc (see EtcSandbox),
// entered before any test can start a thread; why it failed, if it did.
std::string sEtcSkipReason;
// Its SetUp runs once before the first test; a non-empty sEtcSkipReason afterwards marks the
// sandbox as unusable.
class PrivateEtc : public ::testing::Environment {
public:
    void SetUp() override { sEtcSkipReason = EtcSandbox::setUp(); }
};
// Registering during static initialization makes gtest run PrivateEtc::SetUp before any test;
// gtest takes ownership of the object, and the pointer is kept only so the call can sit at
// namespace scope.
const auto* const sPrivateEtc = ::testing::AddGlobalTestEnvironment(new PrivateEtc);

// As root a failed set-up is a failure, not a skip.
#define REQUIRE_PRIVATE_ETC()                                                     \
    do {                                                                          \
        if (!sEtcSkipReason.empty() && geteuid() == 0) FAIL() << sEtcSkipReason;  \
        if (!sEtcSkipReason.empty()) GTEST_SKIP() << sEtcSkipReason;              \
    } while (0)

// Swaps in a hand-made environment for the length of a scope.
class FakeEnvironment {
public:
    // Readers of environ find its end by a null pointer, so one is appended; an empty vector
    // becomes an environment with no variables at all.
    explicit FakeEnvironment(std::vector<const char*> entries) : mEntries(std::move(entries)) {
        mEntries.push_back(nullptr);
        // The real array is saved before the swap so the destructor can put it back.
        mSaved = environ;
        // environ points straight into mEntries' buffer, so the vector must not grow after this;
        // the strings themselves are not copied and must outlive the object, as the literals used
        // here do.
        environ = const_cast<char**>(mEntries.data());
    }
    // Restores the saved array on scope exit, including when an assertion leaves the test early.
    ~FakeEnvironment() { environ = mSaved; }

private:
    std::vector<const char*> mEntries;
    char** mSaved;
};

TEST(Environment, EnvValueMatchesWholeNamesOnly) {
    struct Case {
        std::vector<const char*> environment;
        bool found;
        const char* value;
    };
    // Each row lists the entries, whether envValue should find PATH, and the value it should
    // report; the first row shows that a longer name starting with PATH is not a match.
    const Case cases[] = {
        {{"PATHX=/wrong", "PATH=/usr/bin"}, true, "/usr/bin"},
        {{"PATH", "PATH=/after"}, true, "/after"},       // entry without "=" skipped
        {{"PATH=", "PATH=second"}, true, ""},            // first match wins, empty value
        {{"PAT=/short", "XPATH=/x"}, false, ""},
        {{"OTHER=1", "", "PATH=/hidden"}, false, ""},    // an empty entry ends the search
        {{}, false, ""},
    };
    for (const auto& c : cases) {
        FakeEnvironment environment(c.environment);
        // A sentinel shows that a miss leaves the output string unwritten.
        std::string value = "untouched";
        EXPECT_EQ(c.found, q7::envValue("PATH", &value));
        if (c.found) EXPECT_EQ(c.value, value);
        else EXPECT_EQ("untouched", value);
    }
    // The loop's FakeEnvironment objects are already destroyed, so this one swaps in over the real
    // environment.
    FakeEnvironment environment({"PATH=/usr/bin"});
    // A null output pointer gives false even though PATH is present.
    EXPECT_FALSE(q7::envValue("PATH", nullptr));
}

TEST(Environment, UserAndHostFromTheSystemDatabases) {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(entry->pw_name, q7::username());
    EXPECT_EQ(entry->pw_dir, q7::homeDirectory());
    // Application support is expected to be the home directory itself, and Downloads a child of
    // it.
    EXPECT_EQ(q7::homeDirectory(), q7::applicationSupportDirectory());
    EXPECT_EQ((boost::filesystem::path(entry->pw_dir) / "Downloads").string(), q7::userDownloadsDirectory());

    // HOME is never consulted.
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    // The bogus value must not reach the result; HOME is restored straight after so later tests
    // see the original.
    setenv("HOME", "/nonexistent-home", 1);
    EXPECT_EQ(entry->pw_dir, q7::homeDirectory());
    setenv("HOME", savedHome.c_str(), 1);

    // Zero-filled so the name is null-terminated for the comparison.
    char host[512] = {0};
    gethostname(host, sizeof host);
    EXPECT_EQ(host, q7::hostname());

    // Sentinel that must be overwritten with the real uid.
    uint32_t uid = 12345;
    EXPECT_TRUE(q7::getProcessUserId(&uid));
    EXPECT_EQ(getuid(), uid);
    // A null out-pointer still reports success.
    EXPECT_TRUE(q7::getProcessUserId(nullptr));
    // Admin is expected to mean exactly real uid 0.
    EXPECT_EQ(getuid() == 0, q7::isUserAdmin());
}

TEST(Environment, LookupsByName) {
    uint32_t id = 777;
    EXPECT_TRUE(q7::getUserIdFromName("root", &id));
    EXPECT_EQ(0u, id);
    EXPECT_TRUE(q7::getUserIdFromName("nobody", &id));
    // nobody's uid differs between systems, so it is read from the passwd database rather than
    // hard-coded.
    EXPECT_EQ(getpwnam("nobody")->pw_uid, id);
    EXPECT_TRUE(q7::getUserIdFromName("root", nullptr));
    EXPECT_FALSE(q7::getUserIdFromName("no-such-user-tw", &id));

    EXPECT_TRUE(q7::getGroupIdFromName("root", &id));
    EXPECT_EQ(0u, id);
    EXPECT_FALSE(q7::getGroupIdFromName("no-such-group-tw", &id));

    std::set<uint32_t> groups{999999};
    EXPECT_TRUE(q7::getGroups("root", &groups));
    EXPECT_EQ(1u, groups.count(0)) << "the primary group is included";
    EXPECT_EQ(0u, groups.count(999999)) << "the set is cleared first";
    // A null set is allowed and still succeeds for a known user.
    EXPECT_TRUE(q7::getGroups("nobody", nullptr));
    EXPECT_FALSE(q7::getGroups("no-such-user-tw", &groups));

    EXPECT_EQ("0", q7::userIdToString(0));
    // The largest uint32_t prints as an unsigned number, not as -1.
    EXPECT_EQ("4294967295", q7::userIdToString(4294967295u));
}

// A user in more groups than the first lookup has room for, made in the
// private copy of /etc: the machine's group file never sees them.
TEST(Environment, GetGroupsBeyondTheFirstBuffer) {
    REQUIRE_PRIVATE_ETC();
    static int run = 0;  // names stay unique under --gtest_repeat
    const std::string user = "twgrp" + std::to_string(getpid()) + "r" + std::to_string(run++);
    EtcSandbox::addUser(user, "unused-Pw");
    // 80 groups each listing the user as a member, plus the primary group that addUser gives it,
    // make the 81 expected below.
    for (int i = 1; i <= 80; ++i) EtcSandbox::addGroup(user + "g" + std::to_string(i), {user});
    std::set<uint32_t> groups;
    EXPECT_TRUE(q7::getGroups(user, &groups));
    EXPECT_EQ(81u, groups.size()) << "80 extra groups and the primary group";
    for (const char* file : {"passwd", "group"}) {
        // Prefixing both the file text and the name with a newline matches the user only at the
        // start of a line, including the very first line.
        EXPECT_EQ(("\n" + EtcSandbox::hostEtcFile(file)).find("\n" + user), std::string::npos) << file;
    }
}

TEST(Environment, HomeSubDirectoryAndTempPath) {
    // Works under the real home directory and removes what it made.
    const std::string name = ".tw-test-" + std::to_string(getpid()) + "/nested";
    // The nested name needs its parent created as well.
    std::string created = q7::createHomeSubDirectory(name);
    ASSERT_FALSE(created.empty());
    EXPECT_TRUE(boost::filesystem::is_directory(created));
    EXPECT_EQ(created, q7::createHomeSubDirectory(name)) << "an existing directory is success";

    const std::string fileName = ".tw-test-" + std::to_string(getpid()) + "/plain";
    {
        std::string path = (boost::filesystem::path(q7::homeDirectory()) / fileName).string();
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fclose(f);
        EXPECT_EQ(path, q7::createHomeSubDirectory(fileName)) << "an existing plain file counts too";
    }
    // Removes the per-pid test directory and everything under it, both the nested directory and
    // the plain file.
    boost::filesystem::remove_all(boost::filesystem::path(q7::homeDirectory()) / (".tw-test-" + std::to_string(getpid())));

    // The result must be a new, empty directory whose leaf is the prefix plus six more characters
    // (4 + 6 = 10) and whose permission bits, once the type bits are masked off with 0777, are
    // 0700.
    std::string tmp = q7::createTempPath("job-");
    ASSERT_FALSE(tmp.empty());
    boost::filesystem::path tmpPath(tmp);
    EXPECT_TRUE(boost::filesystem::is_directory(tmpPath));
    EXPECT_TRUE(boost::filesystem::is_empty(tmpPath));
    std::string leaf = tmpPath.filename().string();
    EXPECT_EQ(0u, leaf.find("job-"));
    EXPECT_EQ(10u, leaf.size());
    struct stat status {};
    stat(tmp.c_str(), &status);
    EXPECT_EQ(0700u, status.st_mode & 0777);
    boost::filesystem::remove(tmpPath);

    // The setter stores the string as given, and it reads back unchanged even though no such file
    // exists.
    q7::setExecutablePath("/opt/tw/tidewheel");
    EXPECT_EQ("/opt/tw/tidewheel", q7::executablePath());
}

TEST(Environment, OpenFilesLimit) {
    // Each case sets soft and hard limits in a child and expects configureOpenFilesToMax to return
    // 0 and raise the soft limit to the hard one, leaving the hard limit as it was.
    struct Case {
        rlim_t soft, hard;
        int expected;
        rlim_t afterSoft, afterHard;
    };
    // As an unprivileged process (raising the hard limit is refused).
    const Case cases[] = {
        {1024, 65536, 0, 65536, 65536},
        {200000, 200000, 0, 200000, 200000},
        {1024, 131072, 0, 131072, 131072},
        {1024, 4096, 0, 4096, 4096},
        {1024, 20000, 0, 20000, 20000},
    };
    rlimit current{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &current));
    int run = 0;
    for (const auto& c : cases) {
        // Without the right to raise limits, only cases within ours can run.
        if (c.hard > current.rlim_max) continue;
        ++run;
        // Runs in a child so the changed limits and dropped user id never reach the test process;
        // the child reports through its printed output, and exit codes 100 and 101 mark set-up
        // failures rather than results.
        auto result = tw::test::runInChild([&] {
            rlimit limit{c.soft, c.hard};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 100;
            // As root the hard limit could be raised, so the child becomes nobody first to match
            // the unprivileged expectations.
            if (getuid() == 0) {
                const passwd* nobody = getpwnam("nobody");
                if (!nobody || setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) return 101;
            }
            int rc = q7::configureOpenFilesToMax();
            rlimit after{};
            getrlimit(RLIMIT_NOFILE, &after);
            printf("%d %llu %llu", rc, static_cast<unsigned long long>(after.rlim_cur),
                   static_cast<unsigned long long>(after.rlim_max));
            return 0;
        });
        ASSERT_TRUE(result.exited());
        ASSERT_EQ(0, result.exitCode()) << "child set-up failed";
        int rc = 0;
        unsigned long long soft = 0, hard = 0;
        // All three numbers must parse; otherwise the raw output is shown.
        ASSERT_EQ(3, sscanf(result.output.c_str(), "%d %llu %llu", &rc, &soft, &hard)) << result.output;
        EXPECT_EQ(c.expected, rc) << c.soft << "/" << c.hard;
        EXPECT_EQ(c.afterSoft, soft);
        EXPECT_EQ(c.afterHard, hard);
    }
    // Guards against every case being skipped because the current hard limit is below all of them.
    EXPECT_GT(run, 0);
}

} // namespace
