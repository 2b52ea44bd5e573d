// The sync-folder registry: refusals by the type of the existing record and
// the request's flags, the direction rule, removal with its watched marks,
// collection on a test clock, the state file in a real private state
// directory (member order read back by Python's json, user keys sealed),
// a restart as a new process, older files with token keys in clear, files
// that cannot be read, and many threads at once.
#include "server/users/syncfoldermanager.h"
#include "tests/support/SyncFolderDump.h"

#include "server/runtime/atrest.h"
#include "server/runtime/id.h"

#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kz {
// Copies the registry's folder map while holding the same mutex the registry uses, so each test
// compares a consistent snapshot rather than a map that another thread is changing.
struct SyncFolderManagerTestAccess {
    static SyncFolderManager::Folders folders(SyncFolderManager& m) {
        std::lock_guard<Mutex> lock(m.mMutex);
        return m.mFolders;
    }
    // Counts the marks that one user holds on one path in the registry's static watched-folder
    // table. The table is static and shared by every registry in the process, so it is read under
    // its own static mutex. equal_range covers every entry for the path, and only entries whose
    // value is this user are counted.
    static size_t watchedPairs(const std::string& path, const std::string& user) {
        std::lock_guard<Mutex> lock(SyncFolderManager::sWatchedFoldersMutex);
        auto [first, last] = SyncFolderManager::sWatchedFolders.equal_range(path);
        return static_cast<size_t>(std::count_if(first, last, [&](const auto& pair) { return pair.second == user; }));
    }
};
} // namespace kz

namespace {

namespace fs = boost::filesystem;
using kz::SyncFolderManager;
using kz::SyncFolderManagerTestAccess;
using kz::tidewheel::SyncFolderInfo;
using tw::test::DebugCapture;
using tw::test::FakeClock;
using tw::test::TempDir;

// Names the environment variable that hands the state directory to the child process of the
// restart test.
constexpr const char* kRestartEnv = "TW_SYNCFOLDER_RESTART_DIR";

// Serialises a folder map to text, so that two maps can be compared with one EXPECT_EQ and a
// mismatch prints readably.
std::string dump(const SyncFolderManager::Folders& folders) { return tw::test::dumpSyncFolders(folders); }

// Reads the current state file of a directory as raw text.
std::string stateText(const TempDir& dir) { return tw::test::readFile(dir / SyncFolderManager::kStateFileName); }

// A registry on its own state directory and test clock.
struct Registry {
    // init is called right after construction with the given directory, so the registry loads
    // whatever state file is already there before any test touches it.
    explicit Registry(const fs::path& dir, const FakeClock& clock) : manager(clock) {
        SyncFolderManager::SyncFolderManagerParams params;
        params.persistentStateDir = dir.string();
        manager.init(params);
    }
    // Tests reach this member directly; Registry exists only to pair a directory and a clock with
    // a loaded manager.
    SyncFolderManager manager;
};

// Adds a remote watch folder (sync flag false). The remote is user id "77" at "/remote/in" with
// description "watching". pull picks its direction: true stores 0 and false stores 1, as the type
// test's expected direction shows. expiry 0 is used as "no expiry" by the collection test.
bool addWatch(SyncFolderManager& m, const std::string& user, const std::string& path, const std::string& uid,
              bool pull, std::string& error, const std::string& remoteUser = "bob", uint64_t expiry = 0) {
    return m.addSyncFolder(user, path, "alice", uid, "77", remoteUser, "/remote/in", "watching", expiry, pull, false,
                           error);
}

// Adds a two-way sync folder (sync flag true, pull false) with remote "/remote/both"; the stored
// direction is then 2.
bool addSync(SyncFolderManager& m, const std::string& user, const std::string& path, const std::string& uid,
             std::string& error, uint64_t expiry = 0) {
    return m.addSyncFolder(user, path, "alice", uid, "77", "bob", "/remote/both", "syncing", expiry, false, true,
                           error);
}

// ---- Refusals by the existing record's type ---------------------------

// A state file holding one record of each type for user "1000": a watch
// folder at /watch, a sync folder at /sync and a record of an unknown type
// 2 at /other. The remote folders are those the helpers above add with
// uid "srv-old".
std::string threeTypesFile() {
    // A real registry writes the file, so its layout matches what the registry reads back; only
    // the type of /other is then edited in the text.
    SyncFolderManager source;
    TempDir dir;
    SyncFolderManager::SyncFolderManagerParams params{dir.path().string()};
    source.init(params);
    std::string error;
    EXPECT_TRUE(addWatch(source, "1000", "/watch", "srv-old", true, error));
    EXPECT_TRUE(addSync(source, "1000", "/sync", "srv-old", error));
    // This adds a watch folder like /watch; its type is rewritten to 2 below.
    EXPECT_TRUE(addWatch(source, "1000", "/other", "srv-old", true, error));
    EXPECT_TRUE(source.serializeData());
    std::string text = stateText(dir);
    // Type 2 for /other: the registry never makes one, but keeps it.
    const size_t other = text.find("\"/other\"");
    // The search starts at the "/other" key and takes the first "type": 0 after it. This lands on
    // that record's own type because type is the first member of each record, as the member-order
    // test checks.
    const size_t type = text.find("\"type\": 0", other);
    EXPECT_NE(type, std::string::npos);
    // 9 is the length of the text "type": 0 including its quotes, so exactly that member is
    // replaced.
    text.replace(type, 9, "\"type\": 2");
    // Clears the marks this registry left in the static watched table, so the fixture's registry
    // is the only holder of marks for these paths.
    source.resetSyncFolders();
    return text;
}

// Each test starts from a registry loaded from the three-type file, with a snapshot of its map
// taken for comparison after refused calls.
class SyncFolderTypes : public ::testing::Test {
protected:
    void SetUp() override {
        // Mode 0600 matters: a file with wider permissions is refused on load with
        // InvalidPermissions, as the unreadable-files test shows.
        dir.write(SyncFolderManager::kStateFileName, threeTypesFile(), 0600);
        registry = std::make_unique<Registry>(dir.path(), clock);
        // syncFoldersCount counts records across all users; here the three records of user "1000".
        ASSERT_EQ(registry->manager.syncFoldersCount(), 3u);
        // Refused calls must leave the map exactly as loaded; this text is what they are compared
        // against.
        before = dump(SyncFolderManagerTestAccess::folders(registry->manager));
    }
    SyncFolderManager& m() { return registry->manager; }

    TempDir dir;
    FakeClock clock;
    std::unique_ptr<Registry> registry;
    std::string before;
};

// One table covers the add rule. A new path takes any request. An existing watch folder (type 0)
// takes only non-sync adds. An existing sync folder (type 1) refuses every add. The unknown type 2
// takes non-sync adds into its watch folders, but a sync add is refused with the sync-folder
// message.
TEST_F(SyncFolderTypes, AddingByExistingTypeSyncAndPull) {
    struct Case {
        const char* path;
        bool sync;
        bool pull;
        const char* refusal; // nullptr: accepted
    };
    const Case cases[] = {
        {"/new", false, false, nullptr},
        {"/new", false, true, nullptr},
        {"/new", true, false, nullptr},
        {"/new", true, true, nullptr},
        {"/watch", false, false, nullptr},
        {"/watch", false, true, nullptr},
        {"/watch", true, false, "Cannot add remote sync folder to an existing watch folder."},
        {"/watch", true, true, "Cannot add remote sync folder to an existing watch folder."},
        {"/sync", false, false, "Cannot add remote watch folder to an existing sync folder."},
        {"/sync", false, true, "Cannot add remote watch folder to an existing sync folder."},
        {"/sync", true, false, "Cannot add remote sync folder to an existing sync folder."},
        {"/sync", true, true, "Cannot add remote sync folder to an existing sync folder."},
        {"/other", false, false, nullptr},
        {"/other", false, true, nullptr},
        {"/other", true, false, "Cannot add remote sync folder to an existing sync folder."},
        {"/other", true, true, "Cannot add remote sync folder to an existing sync folder."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.sync ? " sync" : "") + (c.pull ? " pull" : ""));
        // Calling SetUp again rewrites the file and replaces the registry, so each case starts
        // from the three loaded records. On the first case gtest has already run SetUp once.
        SetUp();
        // A sentinel: an accepted add must not write to error, and a refusal must overwrite it
        // with its message.
        std::string error = "untouched";
        const bool added = m().addSyncFolder("1000", c.path, "alice", "srv-new", "88", "carol", "/remote/new", "d",
                                             0, c.pull, c.sync, error);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(added);
            EXPECT_EQ(error, "untouched");
            const auto folders = SyncFolderManagerTestAccess::folders(m());
            const SyncFolderInfo& record = folders.at("1000").at(c.path);
            SyncFolderInfo::RemoteFolder expected;
            expected.uid = "srv-new";
            expected.userId = "88";
            expected.path = "/remote/new";
            // Worked example: sync true gives 2; sync false with pull true gives 0; with both
            // false it gives 1.
            expected.direction = c.sync ? 2 : (c.pull ? 0 : 1);
            // Only a sync add on a path with no record creates a sync record (type 1). Every other
            // accepted case adds a remote folder to an existing or new record's watchFolders map.
            if (std::string(c.path) == "/new" && c.sync) {
                EXPECT_EQ(record.type, 1);
                EXPECT_TRUE(record.syncFolder == expected);
                EXPECT_TRUE(record.watchFolders.empty());
            } else {
                // Remote folders are keyed by their hash(). The equality check below passes
                // although expected leaves username and description unset, so the test relies on
                // == not comparing those two; username is checked on its own.
                ASSERT_EQ(record.watchFolders.count(expected.hash()), 1u);
                EXPECT_TRUE(record.watchFolders.at(expected.hash()) == expected);
                EXPECT_EQ(record.watchFolders.at(expected.hash()).username, "carol");
            }
            // The record's own fields come from the local side of the request: the user key, the
            // name "alice" and the local path.
            EXPECT_EQ(record.userId, "1000");
            EXPECT_EQ(record.username, "alice");
            EXPECT_EQ(record.localPath, c.path);
        } else {
            EXPECT_FALSE(added);
            EXPECT_EQ(error, c.refusal);
            EXPECT_EQ(dump(SyncFolderManagerTestAccess::folders(m())), before);
        }
    }
}

// Find and remove refuse a request whose sync flag does not match the existing record's type. Each
// refusal has its own message and leaves both the map and the path's watched mark unchanged. The
// pull flag does not change the outcome, so both values are tried.
TEST_F(SyncFolderTypes, RemovingAndValidatingByExistingTypeSyncAndPull) {
    struct Case {
        const char* path;
        bool sync;
        const char* removeRefusal;
        const char* findRefusal;
    };
    const Case cases[] = {
        {"/watch", true, "Cannot remove remote sync folder from an existing watch folder.",
         "Cannot validate remote sync folder from an existing watch folder."},
        {"/sync", false, "Cannot remove remote watch folder from an existing sync folder.",
         "Cannot validate remote watch folder from an existing sync folder."},
    };
    for (const Case& c : cases) {
        for (bool pull : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (pull ? " pull" : ""));
            SetUp();
            std::string error = "untouched";
            // The arguments after the remote path are pull, sync and checkUserWatch.
            // checkUserWatch is set here so that a refusal, not a direction mismatch, decides the
            // result.
            EXPECT_FALSE(m().findSyncFolder("1000", c.path, "srv-old", "77", "/remote/in", pull, c.sync, true, error));
            EXPECT_EQ(error, c.findRefusal);
            error = "untouched";
            EXPECT_FALSE(m().removeSyncFolder("1000", c.path, "srv-old", "77", "/remote/in", c.sync, error));
            EXPECT_EQ(error, c.removeRefusal);
            EXPECT_EQ(dump(SyncFolderManagerTestAccess::folders(m())), before);
            EXPECT_TRUE(SyncFolderManager::isWatchedFolder(c.path));
        }
    }

    // A record of another type is neither a watch folder nor a sync folder:
    // nothing refuses; with sync set the whole record goes.
    SetUp();
    // Type 2 is neither kind, so no type refusal applies. The srv-old remote of /other was added
    // with pull, so pull true finds it even without checkUserWatch.
    std::string error = "untouched";
    EXPECT_TRUE(m().findSyncFolder("1000", "/other", "srv-old", "77", "/remote/in", true, false, false, error));
    // With sync set, the remote named does not matter: "x", "y" and "z" match nothing, yet the
    // whole record is removed and the count drops from 3 to 2.
    EXPECT_TRUE(m().removeSyncFolder("1000", "/other", "x", "y", "z", true, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(m().syncFoldersCount(), 2u);
}

// garbageCollect is false right after the load, so a type-2 record is neither collected nor
// counted as an unsaved change.
TEST_F(SyncFolderTypes, UnknownTypeIsKeptAndNotCollected) {
    EXPECT_FALSE(m().garbageCollect());
    std::string error;
    // A change elsewhere makes the registry save; the type-2 record goes
    // back as it was read.
    EXPECT_TRUE(addWatch(m(), "1001", "/x", "srv", true, error));
    // The save writes every record, including the type-2 one as it was read; the reload shows it
    // with its type and its one remote folder.
    ASSERT_TRUE(m().serializeData());
    Registry reloaded(dir.path(), clock);
    const auto folders = SyncFolderManagerTestAccess::folders(reloaded.manager);
    EXPECT_EQ(folders.at("1000").at("/other").type, 2);
    EXPECT_EQ(folders.at("1000").at("/other").watchFolders.size(), 1u);
}

// A second add of the same remote (same uid, user id "77" and path "/remote/in") is refused even
// though direction, description, expiry and remote user name all differ. The message names the
// user name stored first, "bob", not the new one.
TEST(SyncFolderManager, ConnectingTheSameRemoteTwiceNamesTheFirstUser) {
    FakeClock clock;
    SyncFolderManager m(clock);
    std::string error;
    ASSERT_TRUE(addWatch(m, "1000", "/in", "srv", true, error, "bob"));
    const std::string before = dump(SyncFolderManagerTestAccess::folders(m));
    // Another direction, description and remote user name: the same remote
    // endpoint, user id and path all the same.
    EXPECT_FALSE(m.addSyncFolder("1000", "/in", "alice", "srv", "77", "mallory", "/remote/in", "other", 5, false,
                                 false, error));
    EXPECT_EQ(error, "Remote folder has already connected to this watch folder on user: bob");
    EXPECT_EQ(dump(SyncFolderManagerTestAccess::folders(m)), before);
    // resetSyncFolders clears the static watched marks as well as the map, so a registry made
    // without a state directory leaves nothing behind for later tests.
    m.resetSyncFolders();
}

// ---- Directions ----------------------------------------------------------

TEST(SyncFolderManager, DirectionRuleForFindAndUpdate) {
    // The remote added here has direction 0 (pull). Without checkUserWatch, the request's pull
    // flag must match that direction. With checkUserWatch set, direction is not compared, but uid,
    // user id and path still are.
    FakeClock clock;
    SyncFolderManager m(clock);
    std::string error;
    ASSERT_TRUE(addWatch(m, "1000", "/in", "srv", true, error)); // direction 0

    struct Find {
        bool pull;
        bool checkUserWatch;
        bool found;
    };
    for (const Find& f : {Find{true, false, true}, Find{false, false, false}, Find{false, true, true},
                          Find{true, true, true}}) {
        EXPECT_EQ(m.findSyncFolder("1000", "/in", "srv", "77", "/remote/in", f.pull, false, f.checkUserWatch, error),
                  f.found)
            << f.pull << f.checkUserWatch;
    }
    // The remote user id is part of the match: "78" finds nothing even with checkUserWatch set.
    EXPECT_FALSE(m.findSyncFolder("1000", "/in", "srv", "78", "/remote/in", true, false, true, error));

    error = "untouched";
    const int32_t push = 1;
    const std::string description = "now pushing";
    // updateSyncFolder finds the remote folder with the same pull rule as find. pull false does
    // not match the stored direction 0, so nothing is updated and the error names the failed
    // lookup.
    EXPECT_FALSE(m.updateSyncFolder("1000", "/in", "srv", "77", "/remote/in", false, false, error, &push));
    EXPECT_EQ(error, "Cannot find the matching sync folder to update.");
    error = "untouched";
    // The optional pointers are the new direction and the new description; a null pointer, or one
    // left off, keeps the stored value.
    EXPECT_TRUE(m.updateSyncFolder("1000", "/in", "srv", "77", "/remote/in", true, false, error, &push, &description));
    EXPECT_EQ(error, "untouched");
    // Now it must be named with pull not set.
    EXPECT_FALSE(m.updateSyncFolder("1000", "/in", "srv", "77", "/remote/in", true, false, error));
    EXPECT_TRUE(m.findSyncFolder("1000", "/in", "srv", "77", "/remote/in", false, false, false, error));
    const auto folders = SyncFolderManagerTestAccess::folders(m);
    // The record holds one remote folder, so begin() is that folder.
    const auto& remote = folders.at("1000").at("/in").watchFolders.begin()->second;
    EXPECT_EQ(remote.direction, 1);
    EXPECT_EQ(remote.description, "now pushing");
    m.resetSyncFolders();
}

// A sync folder is matched by its remote uid, user id and path alone. Pull and checkUserWatch are
// ignored, and its direction stays 2 even when an update asks for pull.
TEST(SyncFolderManager, SyncFolderIsNamedByItsRemoteAndStaysTwoWay) {
    FakeClock clock;
    SyncFolderManager m(clock);
    std::string error;
    ASSERT_TRUE(addSync(m, "1000", "/both", "srv", error));
    // The remote folder of addSync is ("srv", "77", "/remote/both").
    EXPECT_TRUE(m.findSyncFolder("1000", "/both", "srv", "77", "/remote/both", false, true, false, error));
    EXPECT_TRUE(m.findSyncFolder("1000", "/both", "srv", "77", "/remote/both", true, true, true, error));
    EXPECT_FALSE(m.findSyncFolder("1000", "/both", "srv", "77", "/remote/other", false, true, true, error));

    const int32_t pull = 0;
    const uint64_t expiry = 123;
    EXPECT_FALSE(m.updateSyncFolder("1000", "/both", "srv", "77", "/remote/other", false, true, error, &pull));
    // The optional pointers are direction, description and expiry time. The direction pointer is
    // given but has no effect on a sync folder. The expiry pointer is applied: 123 is read back
    // below.
    EXPECT_TRUE(m.updateSyncFolder("1000", "/both", "srv", "77", "/remote/both", false, true, error, &pull, nullptr,
                                   &expiry));
    const auto folders = SyncFolderManagerTestAccess::folders(m);
    EXPECT_EQ(folders.at("1000").at("/both").syncFolder.direction, 2);
    EXPECT_EQ(folders.at("1000").at("/both").syncFolder.expiryTime, 123u);
    m.resetSyncFolders();
}

// ---- Removal and the watched marks -------------------------------------

TEST(SyncFolderManager, RemovalDropsRecordsUsersAndOneMarkEach) {
    FakeClock clock;
    SyncFolderManager m(clock);
    std::string error;
    ASSERT_TRUE(addWatch(m, "1000", "/shared", "a", true, error));
    ASSERT_TRUE(addWatch(m, "1000", "/shared", "b", false, error));
    ASSERT_TRUE(addWatch(m, "1001", "/shared", "a", true, error));
    ASSERT_TRUE(addSync(m, "1000", "/both", "a", error));
    // Marks are matched on the exact path text: the same path with a trailing slash is not
    // watched.
    EXPECT_TRUE(SyncFolderManager::isWatchedFolder("/shared"));
    EXPECT_FALSE(SyncFolderManager::isWatchedFolder("/shared/"));

    // Nothing registered under these: success, nothing changes.
    error = "untouched";
    // Each call names something absent: an unknown uid, an unknown path, an unknown user. Removal
    // then reports success and changes nothing, error included.
    EXPECT_TRUE(m.removeSyncFolder("1000", "/shared", "zzz", "77", "/remote/in", false, error));
    EXPECT_TRUE(m.removeSyncFolder("1000", "/nowhere", "a", "77", "/remote/in", false, error));
    EXPECT_TRUE(m.removeSyncFolder("4242", "/shared", "a", "77", "/remote/in", false, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(m.syncFoldersCount(), 3u);

    // One of two remote folders: the record stays.
    EXPECT_TRUE(m.removeSyncFolder("1000", "/shared", "a", "77", "/remote/in", false, error));
    // One mark per user and path, not one per remote folder: user 1000 still holds one mark while
    // remote "b" remains.
    EXPECT_EQ(SyncFolderManagerTestAccess::watchedPairs("/shared", "1000"), 1u);
    // The last one (direction is not compared): the record and its mark go,
    // user 1001's mark keeps the path watched.
    EXPECT_TRUE(m.removeSyncFolder("1000", "/shared", "b", "77", "/remote/in", false, error));
    // The call passes no pull flag, yet remote "b" (direction 1) is removed, so direction plays no
    // part in removal.
    EXPECT_EQ(SyncFolderManagerTestAccess::watchedPairs("/shared", "1000"), 0u);
    EXPECT_TRUE(SyncFolderManager::isWatchedFolder("/shared"));
    EXPECT_TRUE(m.removeSyncFolder("1001", "/shared", "a", "77", "/remote/in", false, error));
    EXPECT_FALSE(SyncFolderManager::isWatchedFolder("/shared"));
    // When a user's last record goes, the user's key goes from the map too.
    EXPECT_EQ(SyncFolderManagerTestAccess::folders(m).count("1001"), 0u);

    // A sync folder goes whole, whatever remote the request names.
    EXPECT_TRUE(m.removeSyncFolder("1000", "/both", "any", "uid", "/at/all", true, error));
    EXPECT_FALSE(SyncFolderManager::isWatchedFolder("/both"));
    // With user 1000's last record gone the whole map is empty; no empty user keys remain.
    EXPECT_TRUE(SyncFolderManagerTestAccess::folders(m).empty());
    EXPECT_EQ(error, "untouched");
}

// Removal by key drops every record under the key and its marks. A path another user has marked
// stays watched, and repeated or unknown keys still return true.
TEST(SyncFolderManager, TokenRemovalDropsEveryRecordAndMarkOfItsKey) {
    FakeClock clock;
    SyncFolderManager m(clock);
    // Shared API tokens are accepted as user keys in place of decimal ids.
    const std::string token = kz::newSharedAPIToken();
    std::string error;
    ASSERT_TRUE(addWatch(m, token, "/t/one", "a", true, error));
    ASSERT_TRUE(addSync(m, token, "/t/two", "a", error));
    ASSERT_TRUE(addWatch(m, "1000", "/t/one", "a", true, error));

    EXPECT_TRUE(m.removeSyncFolderByLocalUser(token));
    EXPECT_TRUE(m.removeSyncFolderByLocalUser(token));
    EXPECT_TRUE(m.removeSyncFolderByLocalUser("no such key"));
    EXPECT_EQ(m.syncFoldersCount(), 1u);
    EXPECT_EQ(SyncFolderManagerTestAccess::watchedPairs("/t/one", token), 0u);
    EXPECT_TRUE(SyncFolderManager::isWatchedFolder("/t/one"));
    EXPECT_FALSE(SyncFolderManager::isWatchedFolder("/t/two"));

    // Reset clears the remaining record of user 1000 and its mark on /t/one, so nothing is left
    // watched.
    m.resetSyncFolders();
    EXPECT_EQ(m.syncFoldersCount(), 0u);
    EXPECT_FALSE(SyncFolderManager::isWatchedFolder("/t/one"));
}

// ---- Collection -----------------------------------------------------------

TEST(SyncFolderManager, CollectionOnTheTestClock) {
    FakeClock clock;
    TempDir dir;
    Registry r(dir.path(), clock);
    SyncFolderManager& m = r.manager;
    const uint64_t now = clock.wallUs();
    std::string error;
    ASSERT_TRUE(addSync(m, "1000", "/expiring", "a", error, now + 10));
    ASSERT_TRUE(addSync(m, "1000", "/forever", "a", error, 0));
    // This expiry is on a remote watch folder; collection leaves the record and its mark in place,
    // as checked below.
    ASSERT_TRUE(addWatch(m, "1001", "/watch", "a", true, error, "bob", now + 1)); // expires, but stays
    ASSERT_TRUE(m.serializeData());

    // Worked example: expiry is now + 10, and at exactly now + 10 nothing is collected. At now +
    // 11 the sync folder goes.
    clock.advanceUs(10); // exactly the expiry time: not expired yet
    // Right after a successful save there is nothing unsaved, so false shows nothing was
    // collected.
    EXPECT_FALSE(m.garbageCollect());
    EXPECT_EQ(m.syncFoldersCount(), 3u);

    clock.advanceUs(1);
    EXPECT_TRUE(m.garbageCollect());
    EXPECT_EQ(m.syncFoldersCount(), 2u);
    // The collected folder is unmarked at once; the watch folder whose one
    // remote folder expired stays, marked.
    EXPECT_FALSE(SyncFolderManager::isWatchedFolder("/expiring"));
    EXPECT_TRUE(SyncFolderManager::isWatchedFolder("/watch"));
    // Still unsaved: true again until a save succeeds.
    EXPECT_TRUE(m.garbageCollect());
    ASSERT_TRUE(m.serializeData());
    EXPECT_FALSE(m.garbageCollect());

    // The reloaded registry reads the file saved after the collection, so the expired folder is
    // absent from disk too.
    Registry reloaded(dir.path(), clock);
    EXPECT_EQ(SyncFolderManagerTestAccess::folders(reloaded.manager).at("1000").count("/expiring"), 0u);
    // The reloaded registry put marks in the static table on load; reset clears them for later
    // tests.
    reloaded.manager.resetSyncFolders();
}

// ---- The state file --------------------------------------------------------

// Member order of the file as Python's json reads it: one line per object,
// its path and its member names in file order.
std::string pythonMemberOrder(const fs::path& file) {
    // object_pairs_hook=list turns every JSON object into a list of (key, value) pairs in file
    // order. walk then prints one line per object: the object's path, a colon and its keys. Paths
    // join keys with '/', so a local path key such as "/a" yields "//a".
    const std::string script =
        "import json,sys\n"
        "def walk(p, v):\n"
        "    if isinstance(v, list):\n"
        "        keys = [k for k, _ in v]\n"
        "        print(p + ':' + ','.join(keys))\n"
        "        for k, c in v: walk(p + '/' + k, c)\n"
        "walk('', json.load(open(sys.argv[1]), object_pairs_hook=list))\n";
    TempDir scratch;
    const fs::path py = scratch.write("order.py", script);
    const std::string command = tw::test::pythonCommand() + " " + py.string() + " " + file.string();
    FILE* pipe = popen(command.c_str(), "r");
    // A marker string in place of output makes every later line lookup fail visibly instead of
    // crashing.
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    // A non-zero exit status is appended to the output, so a failing script shows up in the
    // compared text.
    if (status != 0) out += "exit " + std::to_string(status);
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string lineFor(const std::vector<std::string>& all, const std::string& prefix) {
    for (const auto& line : all)
        if (line.rfind(prefix + ":", 0) == 0) return line.substr(prefix.size() + 1);
    return "<none>";
}

TEST(SyncFolderFile, PrivateFileMemberOrderAndSealedTokenKeys) {
    FakeClock clock;
    TempDir dir;
    // Neither directory level exists yet; the save creates both.
    const fs::path stateDir = dir / "state" / "deeper";
    Registry r(stateDir, clock);
    SyncFolderManager& m = r.manager;
    const std::string tokenA = kz::newSharedAPIToken();
    const std::string tokenB = kz::newSharedDownloadToken();
    std::string error;
    ASSERT_TRUE(addWatch(m, "1000", "/b", "a", true, error));
    ASSERT_TRUE(addWatch(m, "1000", "/a", "a", true, error));
    ASSERT_TRUE(addSync(m, "999", "/z", "a", error));
    ASSERT_TRUE(addWatch(m, tokenA, "/tok", "a", false, error));
    ASSERT_TRUE(addWatch(m, tokenB, "/tok", "b", false, error));
    ASSERT_TRUE(m.serializeData());

    const fs::path file = stateDir / SyncFolderManager::kStateFileName;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the permission bits are compared; the file is private to its owner, the mode the loader
    // requires.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No temporary file is left beside the state file after a successful save.
    EXPECT_FALSE(fs::exists(stateDir / "syncfolder_state.json.tmp"));

    const std::string text = tw::test::readFile(file);
    // Neither token may appear anywhere in the file as clear text, whether as a key or as a
    // record's userId.
    EXPECT_EQ(text.find(tokenA), std::string::npos);
    EXPECT_EQ(text.find(tokenB), std::string::npos);

    const auto order = lines(pythonMemberOrder(file));
    // The root object holds a single member, the map of users.
    EXPECT_EQ(lineFor(order, ""), "watchFolder");
    // User keys in ascending order of their clear text: "1000" < "999" <
    // the token texts (upper-case letters), the tokens written sealed.
    const auto users = lineFor(order, "/watchFolder");
    std::vector<std::string> names;
    std::stringstream split(users);
    for (std::string name; std::getline(split, name, ',');) names.push_back(name);
    ASSERT_EQ(names.size(), 4u) << users;
    EXPECT_EQ(names[0], "1000");
    EXPECT_EQ(names[1], "999");
    std::string opened[2];
    // Each sealed key must open with decryptAtRest. The opened texts are in ascending order and
    // are exactly the two tokens.
    ASSERT_TRUE(kz::decryptAtRest(names[2], opened[0]));
    ASSERT_TRUE(kz::decryptAtRest(names[3], opened[1]));
    EXPECT_LT(opened[0], opened[1]);
    EXPECT_EQ(std::set<std::string>(opened, opened + 2), (std::set<std::string>{tokenA, tokenB}));

    EXPECT_EQ(lineFor(order, "/watchFolder/1000"), "/a,/b");
    // Member order inside a record. Both watchFolders and syncFolder are present here even though
    // the record is a watch folder.
    EXPECT_EQ(lineFor(order, "/watchFolder/1000//a"), "type,userId,username,localPath,watchFolders,syncFolder");
    // Fields in member order: direction 0, uid "a", user id "77", user name "bob", path,
    // description, expiry 0. The key written for this remote folder is this hash in decimal.
    const SyncFolderInfo::RemoteFolder remote{0, "a", "77", "bob", "/remote/in", "watching", 0};
    EXPECT_EQ(lineFor(order, "/watchFolder/1000//a/watchFolders"), std::to_string(remote.hash()));
    EXPECT_EQ(lineFor(order, "/watchFolder/1000//a/watchFolders/" + std::to_string(remote.hash())),
              "direction,uid,userId,username,path,description,expiryTime");
    EXPECT_EQ(lineFor(order, "/watchFolder/999//z/syncFolder"),
              "direction,uid,userId,username,path,description,expiryTime");

    // The records' own "userId" of a token key is sealed too.
    Registry reloaded(stateDir, clock);
    EXPECT_EQ(dump(SyncFolderManagerTestAccess::folders(reloaded.manager)),
              dump(SyncFolderManagerTestAccess::folders(m)));
    reloaded.manager.resetSyncFolders();
}

TEST(SyncFolderFile, OlderFileWithClearTokenKeysIsReadAndSealedAtNextSave) {
    FakeClock clock;
    TempDir dir;
    const std::string token = kz::newSharedAPIToken();
    // An older file: the token is written in clear both as the user key and as the record's
    // userId. The record is a type-1 sync folder with direction 2.
    const std::string record = std::string("{\"type\": 1, \"userId\": \"") + token +
                               "\", \"username\": \"tok\", \"localPath\": \"/old\", \"watchFolders\": {},"
                               " \"syncFolder\": {\"direction\": 2, \"uid\": \"s\", \"userId\": \"u\","
                               " \"username\": \"n\", \"path\": \"/p\", \"description\": \"\", \"expiryTime\": 0}}";
    dir.write(SyncFolderManager::kStateFileName,
              std::string("{\"watchFolder\": {\"") + token + "\": {\"/old\": " + record + "}}}", 0600);

    // Captures every log line written while the file is loaded and saved, so none can be shown to
    // contain the token.
    DebugCapture capture(0xff);
    {
        Registry r(dir.path(), clock);
        std::string error;
        // The clear-keyed record is loaded under the clear token and marks its path watched.
        EXPECT_TRUE(r.manager.findSyncFolder(token, "/old", "s", "u", "/p", false, true, false, error));
        EXPECT_TRUE(SyncFolderManager::isWatchedFolder("/old"));
        // Nothing else changed, yet the clear token is written out sealed.
        EXPECT_TRUE(r.manager.garbageCollect());
        ASSERT_TRUE(r.manager.serializeData());
    }
    EXPECT_EQ(stateText(dir).find(token), std::string::npos);
    Registry again(dir.path(), clock);
    const auto folders = SyncFolderManagerTestAccess::folders(again.manager);
    ASSERT_EQ(folders.count(token), 1u);
    EXPECT_EQ(folders.at(token).at("/old").userId, token);
    // A file whose keys are already sealed loads with nothing unsaved.
    EXPECT_FALSE(again.manager.garbageCollect());
    for (const auto& line : capture.texts()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    again.manager.resetSyncFolders();
}

// Each unreadable file is logged with its status. Any file that exists but cannot be loaded is
// renamed aside, and a missing file is only logged. The registry then runs on with what it read,
// and its next save writes a new file.
TEST(SyncFolderFile, UnreadableFilesAreLoggedAndMovedAsideOnce) {
    struct Case {
        const char* name;
        std::string content; // empty: no file
        int mode;
        SyncFolderManager::Status status;
        // For "broken record" the count is 1: the partly read /x record remains in memory after
        // the error.
        uint32_t kept = 0; // records read before the error, which the server runs on with
    };
    const std::string good = "{\"watchFolder\": {}}";
    const Case cases[] = {
        {"missing", "", 0600, SyncFolderManager::FileNotFound},
        {"world readable", good, 0644, SyncFolderManager::InvalidPermissions},
        {"no watchFolder", "{\"watchFolders\": {}}", 0600, SyncFolderManager::InvalidData},
        {"root is an array", "[1]", 0600, SyncFolderManager::InvalidData},
        {"watchFolder is an array", "{\"watchFolder\": []}", 0600, SyncFolderManager::InvalidData},
        {"user level not an object", "{\"watchFolder\": {\"1000\": 3}}", 0600, SyncFolderManager::InvalidData},
        {"key neither uid nor token", "{\"watchFolder\": {\"alice\": {}}}", 0600, SyncFolderManager::InvalidData},
        {"key not decimal", "{\"watchFolder\": {\"0100\": {}}}", 0600, SyncFolderManager::InvalidData},
        {"broken record", "{\"watchFolder\": {\"1000\": {\"/x\": {\"type\": 0}}}}", 0600,
         SyncFolderManager::InvalidData, 1},
        {"not JSON", "{\"watchFolder\": ", 0600, SyncFolderManager::InvalidData},
        {"duplicate member", "{\"watchFolder\": {}, \"watchFolder\": {}}", 0600, SyncFolderManager::InvalidData},
    };
    // A new clock, directory and registry per case, so no file or aside name carries over between
    // cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        TempDir dir;
        // An empty content means no file at all, the FileNotFound case.
        if (!c.content.empty()) dir.write(SyncFolderManager::kStateFileName, c.content, c.mode);
        SyncFolderManager m(clock);
        {
            DebugCapture capture(0x08);
            // DebugCapture is opened before init, so the load's log lines are all captured.
            m.init(SyncFolderManager::SyncFolderManagerParams{dir.path().string()});
            const auto texts = capture.texts();
            const std::string failed =
                std::string("Failed to load sync folders: ") + SyncFolderManager::errorToString(c.status);
            const auto at = std::find_if(texts.begin(), texts.end(),
                                         [&](const std::string& t) { return t.find(failed) != std::string::npos; });
            ASSERT_NE(at, texts.end()) << ::testing::PrintToString(texts);
            const std::string aside = (dir / "syncfolder_state.json.unloaded-20240101T000000Z").string();
            // A missing file is only reported: no second log line follows and nothing is renamed.
            if (c.status == SyncFolderManager::FileNotFound) {
                EXPECT_EQ(at + 1, texts.end());
            } else {
                ASSERT_NE(at + 1, texts.end());
                // The line after the failure names the aside path. That file holds the original
                // bytes unchanged, and the state file is gone.
                EXPECT_NE(at[1].find("Sync folder state file moved aside as " + aside), std::string::npos) << at[1];
                EXPECT_EQ(tw::test::readFile(aside), c.content);
                EXPECT_FALSE(fs::exists(dir / SyncFolderManager::kStateFileName));
            }
        }
        // The next save writes a fresh file and leaves the one moved aside.
        std::string error;
        // The save after the failed load writes a fresh state file; the aside file is not touched.
        ASSERT_TRUE(addWatch(m, "1000", "/fresh", "a", true, error));
        ASSERT_TRUE(m.serializeData());
        // Loading again reads the fresh file: the records kept from the failed load plus "/fresh".
        EXPECT_EQ(m.loadPersistentStateData(), SyncFolderManager::Success);
        EXPECT_EQ(m.syncFoldersCount(), c.kept + 1);
        m.resetSyncFolders();
    }
}

// When the aside name is already taken, the registry appends "-2" rather than overwriting the
// earlier file.
TEST(SyncFolderFile, AsideNameIsNeverReused) {
    FakeClock clock;
    TempDir dir;
    dir.write("syncfolder_state.json.unloaded-20240101T000000Z", "earlier", 0600);
    dir.write(SyncFolderManager::kStateFileName, "garbage", 0600);
    SyncFolderManager m(clock);
    m.init(SyncFolderManager::SyncFolderManagerParams{dir.path().string()});
    EXPECT_EQ(tw::test::readFile(dir / "syncfolder_state.json.unloaded-20240101T000000Z"), "earlier");
    EXPECT_EQ(tw::test::readFile(dir / "syncfolder_state.json.unloaded-20240101T000000Z-2"), "garbage");
}

// Without a state directory, the registry keeps its state in memory only. Saving and loading
// succeed without touching disk or logging anything.
TEST(SyncFolderFile, NoStateDirectoryAndUncreatableDirectory) {
    FakeClock clock;
    {
        DebugCapture capture(0xff);
        SyncFolderManager m(clock);
        m.init(SyncFolderManager::SyncFolderManagerParams{});
        std::string error;
        ASSERT_TRUE(addWatch(m, "1000", "/nowhere", "a", true, error));
        EXPECT_TRUE(m.serializeData());
        // Without a directory, loading returns Success and keeps the record added in memory.
        EXPECT_EQ(m.loadPersistentStateData(), SyncFolderManager::Success);
        EXPECT_EQ(m.syncFoldersCount(), 1u);
        EXPECT_TRUE(capture.texts().empty());
        m.resetSyncFolders();
    }

    TempDir dir;
    // A regular file where a directory is needed makes creating the state directory fail.
    const fs::path blocker = dir.write("blocker", "a file, not a directory", 0600);
    SyncFolderManager m(clock);
    m.init(SyncFolderManager::SyncFolderManagerParams{(blocker / "state").string()});
    std::string error;
    ASSERT_TRUE(addWatch(m, "1000", "/x", "a", true, error));
    DebugCapture capture(0x08);
    EXPECT_FALSE(m.serializeData());
    // The failure is logged once, with the reason "Cannot create directory".
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Sync folder could not be serialized: Cannot create directory\n"});
    // A failed save leaves the change unsaved, so garbageCollect still reports true.
    EXPECT_TRUE(m.garbageCollect()); // the change is still unsaved
    m.resetSyncFolders();
}

// ---- Restart as a new process ---------------------------------------------

// Run only as the child of RestartInANewProcess: loads the directory named
// by the environment and prints what a fresh process sees.
TEST(SyncFolderRestartChild, LoadAndPrint) {
    // An ordinary run has no variable set and skips, so this test passes on its own without doing
    // anything.
    const char* dir = std::getenv(kRestartEnv);
    if (dir == nullptr) GTEST_SKIP() << "run by SyncFolderFile.RestartInANewProcess";
    // No clock is passed here, so this registry uses its default clock.
    SyncFolderManager m;
    m.init(SyncFolderManager::SyncFolderManagerParams{dir});
    // Marks are queried after the load, so they show what the load itself rebuilt from the file.
    std::string out = dump(SyncFolderManagerTestAccess::folders(m));
    for (const char* path : {"/a", "/b", "/tok", "/gone"})
        out += std::string("watched ") + path + "=" + (SyncFolderManager::isWatchedFolder(path) ? "1" : "0") + "\n";
    // The markers let the parent cut this text out from gtest's own output; the flush makes it
    // reach the pipe before the process exits.
    std::printf("BEGIN\n%sEND\n", out.c_str());
    std::fflush(stdout);
}

// A parent writes a state file, then a new process running this binary loads it. The child's
// printed map and marks must match what the parent had just before its reset.
TEST(SyncFolderFile, RestartInANewProcess) {
    FakeClock clock;
    TempDir dir;
    std::string expected;
    {
        Registry r(dir.path(), clock);
        SyncFolderManager& m = r.manager;
        const std::string token = kz::newSharedAPIToken();
        std::string error;
        ASSERT_TRUE(addWatch(m, "1000", "/a", "a", true, error, "bob", 99));
        // A remote user name containing a quote and a newline, so the text must survive JSON
        // escaping and the reload unchanged.
        ASSERT_TRUE(addWatch(m, "1000", "/a", "b", false, error, "b\xc3\xa9\"b\n"));
        ASSERT_TRUE(addSync(m, "1001", "/b", "a", error, 1234567));
        ASSERT_TRUE(addWatch(m, token, "/tok", "a", true, error));
        ASSERT_TRUE(addWatch(m, "1000", "/gone", "a", true, error));
        // /gone is added and then removed before the save. The child must see it unwatched, since
        // marks come only from records in the file.
        ASSERT_TRUE(m.removeSyncFolder("1000", "/gone", "a", "77", "/remote/in", false, error));
        ASSERT_TRUE(m.serializeData());
        expected = dump(SyncFolderManagerTestAccess::folders(m));
        // Clears this process's static marks; the child starts with none of its own and builds its
        // marks from the file.
        m.resetSyncFolders();
    }
    // One line per path the child queries, in the child's order: only /gone is unwatched.
    expected += "watched /a=1\nwatched /b=1\nwatched /tok=1\nwatched /gone=0\n";

    char self[4096];
    // readlink does not null-terminate its result, so one byte is held back for the terminator
    // added below.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    const std::string dirText = dir.path().string();
    const auto result = tw::test::runInChild([&] {
        setenv(kRestartEnv, dirText.c_str(), 1);
        // The child runs only the child test. The return of 127 is reached only if execl itself
        // fails.
        execl(self, self, "--gtest_filter=SyncFolderRestartChild.*", static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_TRUE(result.exited()) << result.output;
    ASSERT_EQ(result.exitCode(), 0) << result.output;
    const size_t begin = result.output.find("BEGIN\n");
    const size_t end = result.output.find("END\n");
    ASSERT_NE(begin, std::string::npos) << result.output;
    ASSERT_NE(end, std::string::npos) << result.output;
    // 6 is the length of "BEGIN\n", so the compared text starts right after that marker and ends
    // before "END\n".
    EXPECT_EQ(result.output.substr(begin + 6, end - begin - 6), expected);
}

// ---- Many threads ------------------------------------------------------------

TEST(SyncFolderManager, ConcurrentChangesSavesCollectionAndListings) {
    // Four workers change the registry at once while one thread collects and saves and another
    // reads the static marks. The run passes when the file finally holds exactly the in-memory
    // state.
    FakeClock clock;
    TempDir dir;
    Registry r(dir.path(), clock);
    SyncFolderManager& m = r.manager;
    // Sync folders added below expire 1000 µs from the start. Worker 1 advances the clock 400 µs
    // every 50 iterations, so from its third advance (1200 µs) they can be collected mid-run.
    const uint64_t soon = clock.wallUs() + 1000;

    // The serializer keeps working until this reaches zero; each worker decrements it once, on
    // finishing.
    std::atomic<int> workersLeft{4};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            const std::string user = std::to_string(2000 + w);
            // Worker 0 uses a shared API token as its key, so sealed keys are saved while other
            // threads change the map.
            const std::string token = w == 0 ? kz::newSharedAPIToken() : user;
            std::string error;
            for (int i = 0; i < 1500; ++i) {
                // i % 17 and i % 5 reuse the same paths and uids, so adds, updates, finds and
                // removals keep meeting the same records.
                const std::string path = "/w" + std::to_string(w) + "/" + std::to_string(i % 17);
                const std::string uid = "srv" + std::to_string(i % 5);
                switch (i % 6) {
                // i % 2 alternates the pull flag, so remote folders are added with both
                // directions.
                case 0: m.addSyncFolder(token, path, "u", uid, "1", "r", "/p", "", 0, i % 2, false, error); break;
                // The path with an "s" suffix holds a sync folder, apart from the watch folder at
                // the plain path, since a sync add on a watch folder is refused.
                case 1: m.addSyncFolder(token, path + "s", "u", uid, "1", "r", "/p", "", soon, false, true, error); break;
                case 2: m.removeSyncFolder(token, path, uid, "1", "/p", false, error); break;
                case 3: {
                    const std::string d = "d" + std::to_string(i);
                    m.updateSyncFolder(token, path, uid, "1", "/p", true, false, error, nullptr, &d);
                    break;
                }
                case 4: m.findSyncFolder(token, path, uid, "1", "/p", true, false, true, error); break;
                case 5:
                    // The key is dropped only once every 60 iterations, so records have time to
                    // build up between removals.
                    if (i % 60 == 5) m.removeSyncFolderByLocalUser(token);
                    break;
                }
                if (w == 1 && i % 50 == 0) clock.advanceUs(400);
            }
            --workersLeft;
        });
    }
    threads.emplace_back([&] {
        // The serializer: it goes on until every worker is done, then saves
        // once more, as the shutdown does.
        while (workersLeft.load() > 0) {
            m.garbageCollect();
            m.serializeData();
        }
        // A last collection and save after every worker has finished, so the file holds the final
        // state.
        m.garbageCollect();
        m.serializeData();
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            SyncFolderManager::isWatchedFolder("/w1/3");
            SyncFolderManager::isWatchedFolder("/w2/5s");
        }
    });
    // Every thread but the last is joined first: the four workers and the serializer. The reader
    // is stopped only after that.
    for (size_t t = 0; t + 1 < threads.size(); ++t) threads[t].join();
    stop = true;
    threads.back().join();

    // Whatever the interleaving, the file holds exactly the final state:
    // no change made during a save was dropped.
    EXPECT_FALSE(m.garbageCollect());
    // A separate registry loading the same directory shows what the file holds. It is reset after
    // the comparison so its marks do not remain in the static table.
    SyncFolderManager fresh(clock);
    fresh.init(SyncFolderManager::SyncFolderManagerParams{dir.path().string()});
    EXPECT_EQ(dump(SyncFolderManagerTestAccess::folders(fresh)), dump(SyncFolderManagerTestAccess::folders(m)));
    fresh.resetSyncFolders();
}

// Bursts of changes while the serializer spins: the last change of a burst
// usually lands while an earlier one is being saved, and must not be taken
// as saved with it.
TEST(SyncFolderManager, ChangeDuringASaveIsKept) {
    FakeClock clock;
    TempDir dir;
    Registry r(dir.path(), clock);
    SyncFolderManager& m = r.manager;
    std::atomic<bool> stop{false};
    // Saves back to back without pause, so most changes below land while a save is already under
    // way.
    std::thread serializer([&] {
        while (!stop.load()) m.serializeData();
    });
    std::string error;
    for (int round = 0; round < 100; ++round) {
        const std::string path = "/round" + std::to_string(round);
        // Every round uses a new path, so each round's file differs visibly from the round before.
        ASSERT_TRUE(addWatch(m, "1000", path, "first", true, error));
        for (int change = 0; change < 300; ++change) {
            const std::string description = std::to_string(change);
            // 300 description updates on one remote folder. The one that lands during a save must
            // still count as unsaved after that save ends.
            ASSERT_TRUE(m.updateSyncFolder("1000", path, "first", "77", "/remote/in", true, false, error, nullptr,
                                           &description));
        }
        // Idle again: every change saved, as far as the registry knows; the
        // file must then hold them all.
        ASSERT_TRUE(tw::test::waitFor([&] { return !m.garbageCollect(); }));
        SyncFolderManager fresh(clock);
        fresh.init(SyncFolderManager::SyncFolderManagerParams{dir.path().string()});
        ASSERT_EQ(dump(SyncFolderManagerTestAccess::folders(fresh)), dump(SyncFolderManagerTestAccess::folders(m)))
            << "round " << round;
    }
    // The serializer stops only after all rounds are checked, so every comparison above ran with
    // saves still going.
    stop = true;
    serializer.join();
}

} // namespace
