// Pending part files on a real tree: records under "incoming" or entries in
// memory, cleanups that delete as the transfer's owner (a real account in a
// private /etc), busy files (a bind mount over the part file, in the test's
// own mount namespace) retried on the test clock, and callers on many
// threads.
#include "server/receiver/receiverlifetimemanager.h"

#include "arch/File.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/transfer/filesystem.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using kz::ReceiverLifetimeManager;
using tw::test::EtcSandbox;
using tw::test::FakeClock;

// Non-empty when the private /etc could not be set up; `SetUp` then returns at once, so `alice`
// and `unauthed` stay null in that case.
const std::string& sSkipReason = tw::test::EtcSandboxEnvironment::skipReason();
// Filled by the environment's setup lambda before any test runs; tests use its name, uid and gid
// to set and check ownership.
EtcSandbox::Account sAlice;

// The accounts are added once the private /etc is up, before any test.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    // The account is added inside the private /etc, so it exists only while the sandbox
    // environment is up.
    sAlice = EtcSandbox::addUser("twlifealice", "Alice-Pw-3");
    kz::initUser("", {}, {});
    return std::string();
}));

// The outcome of one queued operation, once its thread has run it.
kz::Response outcome(const ReceiverLifetimeManager::Queued& queued) {
    // A null `Queued` means the manager refused the call, as it does for invalid keys or when not
    // started. It is turned into a failure here instead of being dereferenced.
    if (!queued) return kz::Response("nothing queued", kz::OperationFailed);
    // Polls the queued operation's state until the manager thread has finished it, or gives up
    // after `waitFor`'s limit.
    const bool ready = tw::test::waitFor([&] { return kz::RequestDataBase::isReady(queued->getState()); });
    if (!ready) return kz::Response("not run in time", kz::OperationFailed);
    // Carries the operation's own message and error type, so tests can compare them exactly, e.g.
    // "Failed to load file." with `OperationFailed`.
    if (kz::RequestDataBase::isError(queued->getState()))
        return kz::Response(queued->getError(), queued->getErrorType());
    // A default-constructed `Response` is the success case.
    return kz::Response();
}

// Fields of one JSON record as found on disk. When `present` is false the file was not there and
// every other field keeps its default.
struct Record {
    bool present = false;
    std::vector<std::string> files;
    bool hasUser = false;
    std::string userName;
    uint64_t userId = 0;
    uint64_t time = 0;
    // Permission bits only (`st_mode & 07777`), so a record written with 0600 reads back as
    // exactly 0600.
    unsigned mode = 0;
};

// Uses `lstat` first, so a missing file returns `present == false` without parsing, and a symlink
// is not followed for the mode check.
Record readRecord(const fs::path& path) {
    Record out;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return out;
    out.present = true;
    out.mode = status.st_mode & 07777;
    q7::JsonReader reader(tw::test::readFile(path), false);
    const q7::JsonNode& root = reader.document();
    for (const q7::JsonNode* file : root["files"].elements()) out.files.push_back(file->text());
    // True if either key exists, so a record carrying only `userId` still counts as having an
    // owner.
    out.hasUser = root.find("userName") != nullptr || root.find("userId") != nullptr;
    out.userName = root["userName"].text();
    out.userId = root["userId"].uintValue();
    out.time = root["time"].uintValue();
    return out;
}

// A part file (and its part directory) owned by owner.
fs::path makePartFile(const fs::path& dir, const std::string& name, uid_t owner, gid_t group) {
    // Both the part directory and the file are chowned, so the account may remove the file and,
    // when the parent allows it, the emptied directory. `EXPECT` lets the test go on and report
    // later failures.
    fs::create_directories(dir);
    EXPECT_EQ(::chown(dir.c_str(), owner, group), 0);
    const fs::path path = dir / name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is chowned.
    std::ofstream(path.string()) << "part data";
    EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
    return path;
}

class Lifetime : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sSkipReason.empty()) return;
        // The account must reach its part files below the temporary tree.
        fs::permissions(base.path(), fs::perms(0755));
        // Both handles are the same account. Only `alice` is authenticated, and records registered
        // through `unauthed` are written without an owner, as the tests check.
        alice = kz::User::createAsUserNoPassword(sAlice.name, sAlice.uid);
        ASSERT_TRUE(alice->auth(""));
        unauthed = kz::User::createAsUserNoPassword(sAlice.name, sAlice.uid);
    }
    // Also runs after tests that call `stop` themselves, so `stop` is then called a second time on
    // the same manager.
    void TearDown() override { manager.stop(); }

    // Starts with a data directory (or in memory with an empty one).
    void begin(const fs::path& dataDir, bool cleanupAtStop = false) {
        // `init` must come before `start`. An empty `dataDir` keeps registrations in memory, and
        // `cleanupAtStop` decides whether `stop` deletes what is still registered.
        const kz::Response init = manager.init(dataDir, cleanupAtStop);
        ASSERT_TRUE(init.success()) << init.message();
        ASSERT_TRUE(manager.start());
    }
    fs::path incoming() const { return base / "data" / "incoming"; }

    tw::test::TempDir base;
    FakeClock clock;
    // Declared after `clock`, so the fake clock is constructed first and outlives the manager,
    // which keeps a reference to it for its time and sleeps.
    ReceiverLifetimeManager manager{clock};
    boost::intrusive_ptr<kz::User> alice, unauthed;
};

TEST_F(Lifetime, RecordsListNewestFirstWithTheirOwner) {
    TW_REQUIRE_ETC_SANDBOX();
    begin(base / "data");
    EXPECT_TRUE(fs::is_directory(incoming()));
    // The thread names itself once it runs, which may be just after begin.
    EXPECT_TRUE(tw::test::waitFor([] {
        const std::vector<std::string> threads = tw::test::threadNames();
        return std::find(threads.begin(), threads.end(), "recv lifetime") != threads.end();
    }));

    // Records store wall time in microseconds, taken when the operation runs; the clock does not
    // move before then, so this value is expected exactly.
    const uint64_t firstTime = clock.wallUs();
    ASSERT_TRUE(outcome(manager.addPendingFiles("ab12", alice, "t1", {"/d/.qivpart_t1/a", "/d/.qivpart_t1/b"}))
                    .success());
    // The first two characters of the key name the subdirectory: "ab12" is stored as
    // incoming/ab/ab12.json.
    Record record = readRecord(incoming() / "ab" / "ab12.json");
    ASSERT_TRUE(record.present);
    EXPECT_EQ(record.mode, 0600u);
    EXPECT_EQ(record.files, (std::vector<std::string>{"/d/.qivpart_t1/a", "/d/.qivpart_t1/b"}));
    EXPECT_EQ(record.userName, sAlice.name);
    EXPECT_EQ(record.userId, sAlice.uid);
    EXPECT_EQ(record.time, firstTime);

    // A second registration: its paths first, its time, and no owner when
    // its user is not authenticated.
    clock.advanceMs(1500);
    ASSERT_TRUE(outcome(manager.addPendingFiles("ab12", unauthed, "t1", {"/d/.qivpart_t1/c"})).success());
    record = readRecord(incoming() / "ab" / "ab12.json");
    // The new paths are prepended to the old ones, and the owner is dropped because `unauthed` is
    // not authenticated.
    EXPECT_EQ(record.files, (std::vector<std::string>{"/d/.qivpart_t1/c", "/d/.qivpart_t1/a", "/d/.qivpart_t1/b"}));
    EXPECT_FALSE(record.hasUser);
    // 1500 ms on the fake clock adds 1,500,000 µs to the stored time.
    EXPECT_EQ(record.time, firstTime + 1'500'000);
    // No temporary file is left behind after the record is rewritten.
    EXPECT_FALSE(fs::exists(incoming() / "ab" / "ab12.json.tmp"));

    // A one-character key names its own subdirectory.
    ASSERT_TRUE(outcome(manager.addPendingFiles("x", nullptr, "t2", {"/d/y"})).success());
    // With only one character, the key itself names the subdirectory: incoming/x/x.json.
    EXPECT_TRUE(readRecord(incoming() / "x" / "x.json").present);

    // Completion removes only the record; a second one has nothing to remove.
    ASSERT_TRUE(outcome(manager.completePendingFiles("ab12")).success());
    EXPECT_FALSE(fs::exists(incoming() / "ab" / "ab12.json"));
    EXPECT_TRUE(fs::is_directory(incoming() / "ab"));
    const kz::Response again = outcome(manager.completePendingFiles("ab12"));
    // The record is already gone, so the second completion fails on the removal.
    EXPECT_EQ(again.message(), "Failed to remove file.");
    EXPECT_EQ(again.errorType(), kz::OperationFailed);
}

TEST_F(Lifetime, KeysThatAreNoTokenAreRefusedBeforeTheDisk) {
    TW_REQUIRE_ETC_SANDBOX();
    begin(base / "data");
    // Each key is empty, contains a character outside letters, digits, `_`, `+` and `@` (the
    // string with `\0` keeps its embedded NUL through the length argument), or is 65 characters
    // long, one over the limit.
    const std::vector<std::string> refused = {
        "", "..", "a/b", "../../../etc/passwd", "a.b", "a b", std::string("ab\0c", 4), "\xc3\xa9t\xc3\xa9",
        std::string(65, 'k'), "a-b",
    };
    for (const std::string& key : refused) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(ReceiverLifetimeManager::isValidKey(key));
        // A null return means nothing was queued, so no path built from a bad key ever reaches the
        // disk.
        EXPECT_EQ(manager.addPendingFiles(key, alice, "t", {"/d/f"}), nullptr);
        EXPECT_EQ(manager.completePendingFiles(key), nullptr);
        EXPECT_EQ(manager.cleanupPendingFiles(key), nullptr);
    }
    // The whole alphabet, at the longest length.
    const std::string longest = std::string("AZaz09_+@") + std::string(55, 'q');
    ASSERT_EQ(longest.size(), 64u);
    ASSERT_TRUE(outcome(manager.addPendingFiles(longest, alice, "t", {"/d/f"})).success());
    // The record lands under incoming/AZ, named after the first two characters.
    EXPECT_TRUE(readRecord(incoming() / "AZ" / (longest + ".json")).present);
    // Nothing else was written.
    unsigned entries = 0;
    for (auto it = fs::recursive_directory_iterator(incoming()); it != fs::recursive_directory_iterator(); ++it)
        ++entries;
    // Exactly two entries: the AZ directory and the one record in it.
    EXPECT_EQ(entries, 2u);
}

TEST_F(Lifetime, CleanupDeletesAsTheRecordedOwner) {
    TW_REQUIRE_ETC_SANDBOX();
    begin(base / "data");
    // The destination directory is the account's: it may remove the part
    // directories in it.
    const fs::path dest = base / "dest";
    fs::create_directories(dest);
    // The account owns `dest`, so running as the account it may remove the part directories
    // created inside it.
    ASSERT_EQ(::chown(dest.c_str(), sAlice.uid, sAlice.gid), 0);
    const fs::path emptied = dest / ".qivpart_t1";
    const fs::path busyDir = dest / "sub" / ".qivpart_t1";
    // `emptied` holds only `a`, so it is empty once `a` is deleted. `busyDir` also holds `other`,
    // which is never registered and so keeps that directory in place.
    const fs::path a = makePartFile(emptied, "a", sAlice.uid, sAlice.gid);
    const fs::path b = makePartFile(busyDir, "b", sAlice.uid, sAlice.gid);
    const fs::path other = makePartFile(busyDir, "other", sAlice.uid, sAlice.gid);
    // A file in a directory only root may change: alice cannot delete it.
    const fs::path guarded = makePartFile(dest / "root-only", "g", 0, 0);
    // The list includes "gone", a path that was never created; its absence does not make the
    // cleanup fail either.
    ASSERT_TRUE(outcome(manager.addPendingFiles("tok1", alice, "t1",
                                                {a.string(), b.string(), guarded.string(), (dest / "gone").string()}))
                    .success());
    ASSERT_TRUE(outcome(manager.cleanupPendingFiles("tok1")).success());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(emptied)); // emptied part directory removed
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(other)); // the part directory still holds it
    EXPECT_TRUE(fs::exists(guarded));
    // The record of a finished cleanup is removed, from the "to" subdirectory.
    EXPECT_FALSE(fs::exists(incoming() / "to" / "tok1.json"));
    // The thread is the server again: a record without owner deletes as it.
    ASSERT_TRUE(outcome(manager.addPendingFiles("tok2", unauthed, "t2", {guarded.string()})).success());
    ASSERT_TRUE(outcome(manager.cleanupPendingFiles("tok2")).success());
    EXPECT_FALSE(fs::exists(guarded));
}

TEST_F(Lifetime, RecordsThatCannotBeReadAreKept) {
    TW_REQUIRE_ETC_SANDBOX();
    begin(base / "data");
    // Each malformed record below names this file in some form; it must still hold its text at the
    // end.
    const fs::path victim = base.write("victim", "keep me");
    auto writeRecord = [&](const std::string& key, const std::string& text, int mode) {
        fs::create_directories(incoming() / key.substr(0, 2));
        const fs::path path = incoming() / key.substr(0, 2) / (key + ".json");
        std::ofstream(path.string()) << text;
        fs::permissions(path, fs::perms(mode));
        return path;
    };
    const std::string files = "[\"" + victim.string() + "\"]";
    struct Case {
        std::string key;
        std::string text;
        int mode;
    };
    // Each case breaks one expectation of a record: `files` given as a string or as numbers,
    // `files` missing, a non-number `userId`, a non-string `userName`, truncated JSON, or a mode
    // readable by others (0644).
    const std::vector<Case> cases = {
        {"str1", "{\"files\": \"" + victim.string() + "\", \"time\": 1}", 0600},
        {"num1", "{\"files\": [1, 2], \"time\": 1}", 0600},
        {"nof1", "{\"time\": 1}", 0600},
        {"uid1", "{\"files\": " + files + ", \"userName\": \"x\", \"userId\": \"zero\", \"time\": 1}", 0600},
        {"nam1", "{\"files\": " + files + ", \"userName\": 5, \"userId\": 0, \"time\": 1}", 0600},
        {"bad1", "{\"files\": ", 0600},
        {"pub1", "{\"files\": " + files + ", \"time\": 1}", 0644},
    };
    // Silences debug output while the rejected records are logged.
    tw::test::DebugCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const fs::path record = writeRecord(c.key, c.text, c.mode);
        // Every case gives "Failed to load file." and leaves the record file in place.
        const kz::Response result = outcome(manager.cleanupPendingFiles(c.key));
        EXPECT_EQ(result.message(), "Failed to load file.");
        EXPECT_EQ(result.errorType(), kz::OperationFailed);
        EXPECT_TRUE(fs::exists(record));
    }
    // A key with no record at all gives the same message.
    EXPECT_EQ(outcome(manager.cleanupPendingFiles("none")).message(), "Failed to load file.");
    EXPECT_EQ(tw::test::readFile(victim), "keep me");
}

TEST_F(Lifetime, InMemoryRegistrationsAndTheCleanupAtStop) {
    TW_REQUIRE_ETC_SANDBOX();
    // Empty data directory: registrations stay in memory, and `stop` removes what is still
    // registered.
    begin(fs::path(), true);
    const fs::path dir = base / "dest" / ".qivpart_t9";
    const fs::path a = makePartFile(dir, "a", sAlice.uid, sAlice.gid);
    const fs::path b = makePartFile(dir, "b", sAlice.uid, sAlice.gid);
    const fs::path c = makePartFile(dir, "c", sAlice.uid, sAlice.gid);
    const fs::path guarded = makePartFile(base / "dest" / "root-only", "g", 0, 0);

    // In memory, an unknown key gives "No such file list." rather than the load failure seen with
    // records on disk.
    EXPECT_EQ(outcome(manager.cleanupPendingFiles("mem1")).message(), "No such file list.");
    // The second registration's user (alice) deletes both calls' files.
    ASSERT_TRUE(outcome(manager.addPendingFiles("mem1", nullptr, "t9", {guarded.string()})).success());
    // The later authenticated registration sets the owner for the whole key. `guarded` therefore
    // survives, because the cleanup deletes as `alice`.
    ASSERT_TRUE(outcome(manager.addPendingFiles("mem1", alice, "t9", {a.string()})).success());
    ASSERT_TRUE(outcome(manager.cleanupPendingFiles("mem1")).success());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(guarded));
    // A cleanup forgets the key, so a repeat finds nothing.
    EXPECT_EQ(outcome(manager.cleanupPendingFiles("mem1")).message(), "No such file list.");
    // Completed registrations are forgotten without touching the files.
    ASSERT_TRUE(outcome(manager.addPendingFiles("mem2", alice, "t9", {b.string()})).success());
    ASSERT_TRUE(outcome(manager.completePendingFiles("mem2")).success());
    EXPECT_EQ(outcome(manager.cleanupPendingFiles("mem2")).message(), "No such file list.");
    EXPECT_TRUE(fs::exists(b));
    // In-memory mode never creates the data directory.
    EXPECT_FALSE(fs::exists(base / "data"));

    // What is still registered at stop is removed then.
    ASSERT_TRUE(outcome(manager.addPendingFiles("mem3", alice, "t9", {c.string()})).success());
    // `mem4` has no owner, so at `stop` its file is deleted with the process's rights, just as
    // `mem3`'s is deleted as `alice`.
    ASSERT_TRUE(outcome(manager.addPendingFiles("mem4", nullptr, "t9", {guarded.string()})).success());
    tw::test::DebugCapture capture;
    manager.stop();
    EXPECT_FALSE(fs::exists(c));
    EXPECT_FALSE(fs::exists(guarded));
    EXPECT_TRUE(fs::exists(b));
    const std::vector<std::string> texts = capture.texts();
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& t) {
                               return t.find("Removing all incomplete part files.") != std::string::npos;
                           }),
              texts.end());
}

TEST_F(Lifetime, WithADataDirectoryStopRemovesNothing) {
    TW_REQUIRE_ETC_SANDBOX();
    // `cleanupAtStop` is set, yet with records on disk `stop` deletes nothing.
    begin(base / "data", true);
    const fs::path part = makePartFile(base / "dest" / ".qivpart_t3", "a", sAlice.uid, sAlice.gid);
    ASSERT_TRUE(outcome(manager.addPendingFiles("keep1", alice, "t3", {part.string()})).success());
    manager.stop();
    EXPECT_TRUE(fs::exists(part));
    // The record survives the stop for a cleanup after a restart.
    ReceiverLifetimeManager restarted(clock);
    ASSERT_TRUE(restarted.init(base / "data", false).success());
    ASSERT_TRUE(restarted.start());
    ASSERT_TRUE(outcome(restarted.cleanupPendingFiles("keep1")).success());
    EXPECT_FALSE(fs::exists(part));
}

TEST(LifetimeInit, DirectoryThatCannotBeMade) {
    tw::test::TempDir base;
    const fs::path file = base.write("plain", "not a directory");
    // Default-constructed, without the fake clock; `init` fails because a regular file sits where
    // the data directory should be.
    ReceiverLifetimeManager manager;
    const kz::Response result = manager.init(file, false);
    EXPECT_FALSE(result.success());
    EXPECT_EQ(result.message(), "Failed to create directory " + (file / "incoming").string());
    EXPECT_EQ(result.errorType(), kz::OperationFailed);
    // Not started: nothing is queued.
    EXPECT_EQ(manager.cleanupPendingFiles("abc"), nullptr);
}

// A part file that is a mount point cannot be unlinked (EBUSY) until it is
// unmounted.
class BusyPartFile {
public:
    BusyPartFile(const fs::path& file, const fs::path& cover) : mFile(file) {
        // A bind mount of `cover` over the part file makes unlinking it fail with EBUSY.
        // `mounted()` tells whether the mount succeeded.
        mMounted = ::mount(cover.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BusyPartFile() { release(); }
    bool mounted() const { return mMounted; }
    void release() {
        // `exchange` ensures the unmount runs once, whether it comes from the sleep hook on the
        // manager thread or from the destructor. `MNT_DETACH` unmounts lazily.
        if (mMounted.exchange(false)) ::umount2(mFile.c_str(), MNT_DETACH);
    }

private:
    fs::path mFile;
    std::atomic<bool> mMounted{false};
};

TEST_F(Lifetime, BusyFilesAreRetriedOnTheClock) {
    TW_REQUIRE_ETC_SANDBOX();
    begin(base / "data");
    const fs::path cover = base.write("cover", "");
    // The part files are root's and are registered without an owner, so only the bind mounts make
    // the deletions fail.
    const fs::path stuck = makePartFile(base / "dest" / ".qivpart_b1", "stuck", 0, 0);
    const fs::path freed = makePartFile(base / "dest" / ".qivpart_b1", "freed", 0, 0);
    const fs::path after = makePartFile(base / "dest" / ".qivpart_b1", "after", 0, 0);
    BusyPartFile stuckMount(stuck, cover);
    BusyPartFile freedMount(freed, cover);
    ASSERT_TRUE(stuckMount.mounted() && freedMount.mounted());
    // Confirms the precondition directly: deleting a mounted file fails with EBUSY before the
    // manager ever tries.
    ASSERT_FALSE(kz::deleteFile(stuck));
    ASSERT_EQ(errno, EBUSY);

    // "freed" is let go at its third retry; "stuck" never is.
    std::vector<uint32_t> sleeps;
    std::atomic<int> freedAt{0};
    // Called on each fake-clock sleep. At the 23rd sleep (20 for "stuck" plus 3 for "freed"), the
    // "freed" mount is released, so the next attempt on "freed" succeeds.
    clock.setSleepHook([&](uint32_t ms) {
        sleeps.push_back(ms);
        if (sleeps.size() == 20 + 3) {
            freedMount.release();
            freedAt = static_cast<int>(sleeps.size());
        }
    });
    tw::test::DebugCapture capture;
    ASSERT_TRUE(outcome(manager.addPendingFiles("busy1", nullptr, "b1",
                                                {stuck.string(), freed.string(), after.string()}))
                    .success());
    ASSERT_TRUE(outcome(manager.cleanupPendingFiles("busy1")).success());
    // 20 retries for "stuck", then 3 for "freed", each 5 s.
    EXPECT_EQ(sleeps, std::vector<uint32_t>(23, 5000u));
    EXPECT_EQ(freedAt.load(), 23);
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_FALSE(fs::exists(freed));
    EXPECT_FALSE(fs::exists(after));
    const std::vector<std::string> texts = capture.texts();
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [&](const std::string& t) {
                               // Error code 16 is EBUSY on Linux, logged after "stuck"'s retries
                               // run out.
                               return t.find("Failed to cleanup file " + stuck.string() + " Error Code : 16") !=
                                      std::string::npos;
                           }),
              texts.end());
    // Still holding "stuck": its part directory stays.
    EXPECT_TRUE(fs::is_directory(base / "dest" / ".qivpart_b1"));
}

// Callers on many threads; each key's operations run in the order queued.
TEST_F(Lifetime, CallersOnManyThreads) {
    TW_REQUIRE_ETC_SANDBOX();
    begin(base / "data");
    // 4 threads × 25 keys, with each key owning one part file under dest/t<thread>/.qivpart_x.
    constexpr int kThreads = 4, kKeys = 25;
    std::vector<std::vector<fs::path>> parts(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            parts[t].push_back(makePartFile(base / "dest" / ("t" + std::to_string(t)) / ".qivpart_x",
                                            "f" + std::to_string(k), sAlice.uid, sAlice.gid));
    // Only each thread's last operation is awaited. The checks below rely on the earlier
    // operations having run by then.
    std::vector<ReceiverLifetimeManager::Queued> last(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                // Keys are distinct across threads, e.g. "k2x13" for thread 2, key 13.
                const std::string key = "k" + std::to_string(t) + "x" + std::to_string(k);
                manager.addPendingFiles(key, alice, "x", {parts[t][k].string()});
                // Even keys complete (files stay), odd ones are cleaned up.
                last[t] = k % 2 == 0 ? manager.completePendingFiles(key) : manager.cleanupPendingFiles(key);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& queued : last) ASSERT_TRUE(outcome(queued).success());
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            const std::string key = "k" + std::to_string(t) + "x" + std::to_string(k);
            // Files of even keys remain (completed) and files of odd keys are gone (cleaned up).
            EXPECT_EQ(fs::exists(parts[t][k]), k % 2 == 0) << key;
            // Neither completion nor cleanup leaves a record behind for any key.
            EXPECT_FALSE(fs::exists(ReceiverLifetimeManager::recordPath(incoming(), key))) << key;
        }
    }
}

} // namespace
