// Staging directories on a real tree: creation below the root, refusal of
// names that leave it, the count of handles and removal once a marked
// directory is released. Users are real accounts in a private /etc.
#include "server/receiver/receiverstaging.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using kz::ReceiverStaging;
using tw::test::EtcSandbox;

// Non-empty when the private /etc could not be set up; SetUp then returns at once, leaving both
// users unset and the staging object uninitialised.
const std::string& sSkipReason = tw::test::EtcSandboxEnvironment::skipReason();
// Filled in by the environment callback below, which runs before any test; the tests build
// expected paths from each account's name and authenticate through its uid.
EtcSandbox::Account sAlice;
EtcSandbox::Account sBob;

// The accounts are added once the private /etc is up, before any test.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    sAlice = EtcSandbox::addUser("twstagealice", "Alice-Pw-1");
    sBob = EtcSandbox::addUser("twstagebob", "Bob-Pw-2");
    kz::initUser("", {}, {});
    return std::string();
}));

// Makes a user object for the account without a password, then authenticates it with an empty
// string. The check is an EXPECT, so a failed login is reported under the account's name, but the
// unauthenticated user is still returned and later staging calls see it as such.
boost::intrusive_ptr<kz::User> authed(const EtcSandbox::Account& account) {
    auto user = kz::User::createAsUserNoPassword(account.name, account.uid);
    EXPECT_TRUE(user->auth("")) << account.name;
    return user;
}

// True when any text contains the needle as a substring, so a log line with extra text around the
// message still matches.
bool contains(const std::vector<std::string>& texts, const std::string& needle) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

// Each test gets a new temporary base and a ReceiverStaging initialised on it, so the root starts
// empty and both users are authenticated afresh.
class Staging : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sSkipReason.empty()) return;
        alice = authed(sAlice);
        bob = authed(sBob);
        std::string error;
        ASSERT_TRUE(staging.init(base.path(), &error)) << error;
    }
    // The directory that init makes inside the base, as StagingInit shows through staging.root().
    fs::path root() const { return base / "incoming"; }

    // Declared before staging and the users, so it is destroyed after them and the temporary tree
    // outlives the staging object.
    tw::test::TempDir base;
    ReceiverStaging staging;
    boost::intrusive_ptr<kz::User> alice, bob;
};

// Uses no fixture and no accounts, so it runs even when the private /etc is unavailable.
TEST(StagingInit, EmptiesTheRootAndRefusesWhatItCannotMake) {
    tw::test::TempDir base;
    ReceiverStaging staging;
    std::string error;
    // An empty path fails both with an error text and with a null error pointer, which init
    // accepts.
    EXPECT_FALSE(staging.init(fs::path(), &error));
    EXPECT_EQ(error, "No receiver staging path provided.");
    EXPECT_FALSE(staging.init(fs::path(), nullptr));

    // A root left by an earlier run is emptied and made again.
    fs::create_directories(base / "incoming" / "someone" / "old");
    base.write("incoming/someone/old/file", "left over");
    ASSERT_TRUE(staging.init(base.path(), &error)) << error;
    EXPECT_TRUE(fs::is_directory(base / "incoming"));
    EXPECT_TRUE(fs::is_empty(base / "incoming"));
    EXPECT_EQ(staging.root(), base / "incoming");

    // The base must exist: one level is made, not its parents.
    ReceiverStaging missing;
    EXPECT_FALSE(missing.init(base / "no" / "such", &error));
    EXPECT_EQ(error, "Failed to create receiver staging directory: No such file or directory: \"" +
                         (base / "no" / "such" / "incoming").string());
}

TEST_F(Staging, MakesOneDirectoryPerUserAndName) {
    TW_REQUIRE_ETC_SANDBOX();
    std::string error;
    // The same name for two users gives each its own directory under its user name with a
    // different key, and a fresh handle counts one reference.
    auto a = staging.makeStagingPath("area", alice, &error);
    ASSERT_TRUE(a.valid()) << error;
    auto b = staging.makeStagingPath("area", bob, &error);
    ASSERT_TRUE(b.valid()) << error;
    EXPECT_EQ(a.path(), (root() / sAlice.name / "area").string());
    EXPECT_EQ(b.path(), (root() / sBob.name / "area").string());
    EXPECT_NE(a.key(), b.key());
    EXPECT_EQ(staging.references(a.path()), 1);

    // Made by the calling thread (the server here), mode 0777 less the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const fs::path& dir : {root() / sAlice.name, fs::path(a.path())}) {
        struct stat status {};
        ASSERT_EQ(::lstat(dir.c_str(), &status), 0) << dir;
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0777 & ~mask) << dir;
        EXPECT_EQ(status.st_uid, ::geteuid()) << dir;
    }

    // The pair is taken while registered, even without handles; the first
    // directory and what it holds stay.
    std::ofstream(fs::path(a.path()) / "data") << "kept";
    // Releasing the only handle drops the count to 0 but leaves the pair registered, so the second
    // make is refused and the file written before survives.
    a.reset();
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(staging.references((root() / sAlice.name / "area").string()), 0);
    auto again = staging.makeStagingPath("area", alice, &error);
    EXPECT_FALSE(again.valid());
    EXPECT_EQ(error, "Failed to create receiver staging directory: " + (root() / sAlice.name / "area").string() +
                         ": already in use.");
    EXPECT_EQ(tw::test::readFile(root() / sAlice.name / "area" / "data"), "kept");
}

TEST_F(Staging, RefusesBeforeTouchingTheDisk) {
    TW_REQUIRE_ETC_SANDBOX();
    auto stranger = kz::User::createAsUserNoPassword(sAlice.name, sAlice.uid); // not authenticated
    struct Case {
        std::string name;
        boost::intrusive_ptr<kz::User> user;
        std::string error;
    };
    // The first case fails on authentication, the others on the name: empty, dot names, parent
    // escapes, a slash, an absolute path, and an embedded NUL that the three-argument string
    // constructor keeps.
    const std::vector<Case> cases = {
        {"area", stranger, "Could not make staging directory non-authed user " + sAlice.name + "."},
        {"", alice, "Invalid staging name."},
        {".", alice, "Invalid staging name."},
        {"..", alice, "Invalid staging name."},
        {"../../etc", alice, "Invalid staging name."},
        {"a/b", alice, "Invalid staging name."},
        {"/abs", alice, "Invalid staging name."},
        {std::string("a\0b", 3), alice, "Invalid staging name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto handle = staging.makeStagingPath(c.name, c.user, &error);
        EXPECT_FALSE(handle.valid());
        EXPECT_EQ(handle.path(), "");
        EXPECT_EQ(error, c.error);
        // No error text is asked for: still refused.
        EXPECT_FALSE(staging.makeStagingPath(c.name, c.user).valid());
    }
    // No refused case created even the per-user directory.
    EXPECT_TRUE(fs::is_empty(root()));

    // The server's object: never initialised, so every request fails and
    // names only the user.
    ReceiverStaging server;
    std::string error;
    EXPECT_FALSE(server.makeStagingPath("area", alice, &error).valid());
    EXPECT_EQ(error, "Failed to create receiver staging directory: " + sAlice.name);
}

TEST_F(Staging, DirectoryTheCallerCannotMakeIsReported) {
    TW_REQUIRE_ETC_SANDBOX();
    // A thread running as alice may look into the root but not write there.
    fs::permissions(base.path(), fs::perms(0755));
    fs::permissions(root(), fs::perms(0755));
    std::string error;
    // Starts true, so if the downgrade fails, the ASSERT returns only from the lambda and the
    // EXPECT_FALSE below still fails the test.
    bool valid = true;
    std::thread worker([&] {
        kz::User::allowDowngrade();
        ASSERT_TRUE(alice->downgradePrivilege());
        valid = staging.makeStagingPath("area", alice, &error).valid();
        kz::User::upgradeThread();
    });
    worker.join();
    EXPECT_FALSE(valid);
    EXPECT_EQ(error, "Failed to create receiver staging directory: Permission denied: \"" +
                         (root() / sAlice.name).string());
    // A file where the staging directory belongs is no directory.
    fs::create_directories(root() / sBob.name);
    // An empty plain file occupies bob's staging name, so creating the directory fails with File
    // exists.
    base.write("incoming/" + sBob.name + "/area", "");
    EXPECT_FALSE(staging.makeStagingPath("area", bob, &error).valid());
    EXPECT_EQ(error, "Failed to create receiver staging directory: File exists: \"" +
                         (root() / sBob.name / "area").string());
}

TEST_F(Staging, MarkedDirectoryGoesWithItsLastHandle) {
    TW_REQUIRE_ETC_SANDBOX();
    std::string error;
    auto first = staging.makeStagingPath("busy", alice, &error);
    ASSERT_TRUE(first.valid()) << error;
    // getStagingPath finds the registered pair and adds a second reference to the same directory.
    auto second = staging.getStagingPath("busy", alice, &error);
    ASSERT_TRUE(second.valid()) << error;
    EXPECT_EQ(second.path(), first.path());
    EXPECT_EQ(staging.references(first.path()), 2);
    const fs::path dir = first.path();
    std::ofstream(dir / "file") << "x";

    // Lookups are by user and name.
    struct Case {
        std::string name;
        boost::intrusive_ptr<kz::User> user;
        std::string error;
    };
    // A wrong name, the right name under another user, and the right name with an unauthenticated
    // user each miss; delete reports the same text as get.
    const std::vector<Case> misses = {
        {"other", alice, "Could not access staging directory: not found."},
        {"busy", bob, "Could not access staging directory: not found."},
        {"busy", kz::User::createAsUserNoPassword(sAlice.name, sAlice.uid),
         "Could not access staging directory non-authed user " + sAlice.name + "."},
    };
    for (const Case& c : misses) {
        SCOPED_TRACE(c.name + "/" + c.user->getUserName());
        EXPECT_FALSE(staging.getStagingPath(c.name, c.user, &error).valid());
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(staging.deleteStagingPath(c.name, c.user, &error));
        EXPECT_EQ(error, c.error);
    }

    // Marked while referenced: only marked.
    ASSERT_TRUE(staging.deleteStagingPath("busy", alice, &error)) << error;
    EXPECT_TRUE(fs::exists(dir / "file"));
    first.reset();
    EXPECT_TRUE(fs::exists(dir / "file"));
    // A moved-from handle releases nothing; the moved-to one holds the last
    // reference.
    ReceiverStaging::StagingPath moved(std::move(second));
    EXPECT_FALSE(second.valid());
    { ReceiverStaging::StagingPath gone(std::move(second)); }
    EXPECT_TRUE(fs::exists(dir));
    // Releasing the last reference of a marked directory removes it with its file, while the
    // per-user directory above it stays.
    moved.reset();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(root() / sAlice.name));
    // Gone for good: the name is free again.
    EXPECT_TRUE(staging.makeStagingPath("busy", alice, &error).valid()) << error;

    // Unreferenced: removed at once.
    auto idle = staging.makeStagingPath("idle", alice, &error);
    idle.reset();
    ASSERT_TRUE(fs::exists(root() / sAlice.name / "idle"));
    ASSERT_TRUE(staging.deleteStagingPath("idle", alice, &error)) << error;
    EXPECT_FALSE(fs::exists(root() / sAlice.name / "idle"));
    EXPECT_FALSE(staging.deleteStagingPath("idle", alice, &error));
}

TEST_F(Staging, MoveAssignmentHandsTheOldReferenceToTheSource) {
    TW_REQUIRE_ETC_SANDBOX();
    auto one = staging.makeStagingPath("one", alice);
    auto two = staging.makeStagingPath("two", alice);
    ASSERT_TRUE(one.valid() && two.valid());
    const std::string onePath = one.path(), twoPath = two.path();
    ASSERT_TRUE(staging.deleteStagingPath("one", alice));
    {
        // source takes two's reference; the assignment below gives source one's directory and
        // gives one the directory source held.
        ReceiverStaging::StagingPath source = std::move(two);
        // The handles exchange: source holds "one", one holds "two".
        source = std::move(one);
        EXPECT_EQ(source.path(), onePath);
        EXPECT_EQ(one.path(), twoPath);
        EXPECT_TRUE(fs::exists(onePath));
    }
    // source (holding "one", marked) is gone: its directory with it.
    EXPECT_FALSE(fs::exists(onePath));
    // two's single reference now lives in the variable one.
    EXPECT_EQ(staging.references(twoPath), 1);
    ReceiverStaging::StagingPath& same = one;
    // Self move-assignment through a reference must leave the count at one, neither releasing nor
    // adding a reference.
    one = std::move(same);
    EXPECT_EQ(staging.references(twoPath), 1);
}

TEST_F(Staging, CountingMistakesAreLoggedAndChangeNothing) {
    TW_REQUIRE_ETC_SANDBOX();
    tw::test::DebugCapture capture;
    // Key 42 was never registered, so both the add and the remove are logged with the unregistered
    // message and nothing is counted.
    staging.addPathRef(42);
    staging.removePathRef(42);
    const std::vector<std::string> texts = capture.texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) {
                                return t.find("Staging directory object exists but is not registered.") !=
                                       std::string::npos;
                            }),
              2);
    auto handle = staging.makeStagingPath("area", alice);
    const uint64_t key = handle.key();
    const std::string path = handle.path();
    handle.reset();
    // The handle has already given back its reference, so this extra remove is logged as a
    // counting error and the count stays 0.
    staging.removePathRef(key);
    EXPECT_TRUE(contains(capture.texts(), "Staging directory ref counting error."));
    EXPECT_EQ(staging.references(path), 0);
}

TEST_F(Staging, HandlesMadeAndDroppedOnManyThreads) {
    TW_REQUIRE_ETC_SANDBOX();
    auto first = staging.makeStagingPath("shared", alice);
    ASSERT_TRUE(first.valid());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each make and drop 200 handles, one per loop pass, on the same registered
        // pair.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto handle = staging.getStagingPath("shared", alice);
                EXPECT_TRUE(handle.valid());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Every thread's handles are gone, so only first's reference remains.
    EXPECT_EQ(staging.references(first.path()), 1);
    // With first still held, delete only marks; dropping first then removes the directory.
    ASSERT_TRUE(staging.deleteStagingPath("shared", alice));
    const std::string path = first.path();
    first.reset();
    EXPECT_FALSE(fs::exists(path));
}

} // namespace
