// The file-change methods ("mkdirAsync", "mkFileAsync", "rmAsync",
// "mvAsync") against a real server: the work runs as the calling account,
// so what it creates belongs to that account and what the account may not
// touch stays as it was. In the first suite the accounts have no sandbox
// and give absolute local paths; in the second the owner is confined to two
// File roots and two S3 roots on moto.

#include "tests/server/methods/methodserver.h"
#include "tests/server/methods/sandboxfixture.h"
#include "tests/server/methods/transfersupport.h"
#include "tests/support/MotoServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;

using namespace tw::test::methods;
using tw::test::Answer;
using tw::test::ApiClient;
using tw::test::TempDir;

// The environment is registered while static objects are initialised, so gtest owns it and sets it
// up before any suite here runs; the pointer is kept only so the call can sit at namespace scope.
const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twfc"));

// Queues the change and fetches its result once it has run.
Answer change(ApiClient& client, const std::string& method, const std::string& parameters) {
    // A method that is refused before queueing answers failure at once; the non-fatal failure is
    // recorded and that answer is returned as it is, so the caller's own checks still see its
    // text.
    const Answer queued = client.call(method, parameters);
    if (!queued.success) {
        ADD_FAILURE() << method << " " << parameters << " was not queued: " << queued.text;
        return queued;
    }
    // The work is awaited here, so when change returns, anything it made or removed is already on
    // disk and the caller can inspect it.
    return requestResult(client, queued);
}

// The path goes through quoted, so characters in a temporary directory's name cannot break the
// JSON parameters.
std::string pathParameter(const fs::path& path) { return R"({"path":)" + quoted(path.string()) + "}"; }

// Builds the two-key parameters that mvAsync reads: "path" for the source and "newPath" for the
// destination.
std::string moveParameters(const std::string& from, const std::string& to) {
    return R"({"path":)" + quoted(from) + R"(,"newPath":)" + quoted(to) + "}";
}

// lstat, not stat: a final symbolic link is described itself, so an owner or inode check on a link
// never follows it to its target.
struct stat statOf(const fs::path& path) {
    // Zeroed first, so when lstat fails the recorded failure comes with an all-zero result rather
    // than indeterminate fields.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
    return status;
}

// Returns the system's own text for an error number, so expected messages match the platform's
// wording instead of a fixed string.
std::string systemText(int error) { return std::strerror(error); }

// The test process writes the file and then hands it to the given account; a gid of -1 leaves the
// group as it is.
void writeFile(const fs::path& path, const std::string& content, uid_t owner) {
    std::ofstream(path.string(), std::ios::binary) << content;
    // ASSERT in a void helper only leaves the helper on failure; the calling test continues but
    // its later checks will usually fail too.
    ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
}

// create_directories may make several levels, but only the last one is chowned and chmodded;
// intermediate directories keep the test process's owner and default mode, so callers chown each
// level themselves when ownership matters.
void makeDir(const fs::path& path, uid_t owner, mode_t mode = 0755) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The clients' process-wide set-up, once for both suites of this file: the
// alarm thread may be started only once per process. It lives until the
// process ends.
class ChangeSuite : public tw::test::ApiServingSuite {
protected:
    static void SetUpTestSuite() {
        // The comma expression runs the base set-up once and yields true; a function-local static
        // is initialised only once per process, so a second suite calling this does not start the
        // alarm thread again.
        static const bool sReady = (ApiServingSuite::SetUpTestSuite(), true);
        (void)sReady;
    }
    // Empty on purpose, matching the comment above: nothing set up once per process is torn down
    // per suite.
    static void TearDownTestSuite() {}
};

class FileChangeTest : public ChangeSuite {
protected:
    // Runs once before the first test of this suite. Each early exit leaves sServer null, and
    // SetUp's check on it then fails every test instead of running them against no server.
    static void SetUpTestSuite() {
        ChangeSuite::SetUpTestSuite();
        if (!tw::test::EtcSandboxEnvironment::skipReason().empty()) return;
        sServer = std::make_unique<MethodServer>();
        // A server that fails to start is dropped, so sServer is either null or running.
        if (!sServer->start()) sServer.reset();
    }
    // Stops the server only if it started; stop's 0 is the expected clean exit.
    static void TearDownTestSuite() {
        if (sServer) {
            EXPECT_EQ(sServer->stop(), 0);
        }
        sServer.reset();
        ChangeSuite::TearDownTestSuite();
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        ASSERT_TRUE(sServer);
        // The owner's playground, and beside it a directory of root's that
        // the owner may read but not change.
        openToAll(mDir.path());
        mHome = mDir.path() / "home";
        makeDir(mHome, sAccounts.owner.uid);
        mLocked = mDir.path() / "locked";
        // Owned by uid 0 with mode 0755: the owner can enter and list it but cannot create, rename
        // or remove entries in it, which gives the EACCES refusals below.
        makeDir(mLocked, 0);
        mOwner = sServer->connect(Role::Owner);
        ASSERT_TRUE(mOwner);
    }

    // Shared by every test of the suite and reset in TearDownTestSuite; each test only opens its
    // own client connection.
    static inline std::unique_ptr<MethodServer> sServer;
    TempDir mDir;
    fs::path mHome, mLocked;
    std::unique_ptr<ApiClient> mOwner;
};

// Each method answers its own message with a request id, and its result is
// the bare null.
TEST_F(FileChangeTest, EachMethodAnswersARequestIdAndANullResult) {
    // Two files of the owner's, one for the move row and one for the remove row, so both rows have
    // something to act on.
    writeFile(mHome / "moved", "m", sAccounts.owner.uid);
    writeFile(mHome / "gone", "g", sAccounts.owner.uid);
    // One row per method: its name, its parameters, and the text its queueing answer must carry.
    struct Row {
        const char* method;
        std::string parameters;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"mkdirAsync", pathParameter(mHome / "dir"), "Make directory requested."},
        {"mkFileAsync", R"({"path":)" + quoted((mHome / "file").string()) + R"(,"size":3})", "Make file requested."},
        {"rmAsync", pathParameter(mHome / "gone"), "Remove path requested."},
        {"mvAsync", moveParameters((mHome / "moved").string(), (mHome / "there").string()), "Move path requested."},
    };
    // Rows run in order and each result is awaited before the next call, so the disk checks after
    // the loop see every change finished.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        const Answer queued = mOwner->call(row.method, row.parameters);
        ASSERT_TRUE(queued.success) << queued.text;
        EXPECT_EQ(queued.message, row.message);
        // Only the shape of requestId is checked; its value is what requestResult uses to fetch
        // the outcome.
        EXPECT_TRUE(queued.returned()["requestId"].isScalar()) << queued.text;
        const Answer result = requestResult(*mOwner, queued);
        ASSERT_TRUE(result.success) << result.text;
        EXPECT_TRUE(result.returned().isNull()) << result.text;
    }
    EXPECT_TRUE(fs::is_directory(mHome / "dir"));
    // mkFileAsync was given size 3 without fillRandom, so the file must be exactly 3 bytes long.
    EXPECT_EQ(fs::file_size(mHome / "file"), 3u);
    EXPECT_FALSE(fs::exists(mHome / "gone"));
    EXPECT_FALSE(fs::exists(mHome / "moved"));
    EXPECT_EQ(tw::test::readFile(mHome / "there"), "m");
}

// What the work creates belongs to the caller, missing parents included.
TEST_F(FileChangeTest, CreatedEntriesBelongToTheCaller) {
    // The test makes and chowns "a"; "b" and "c" are made by the server, so their owner shows
    // whose rights the work ran with.
    makeDir(mHome / "a", sAccounts.owner.uid);
    const Answer made = change(*mOwner, "mkdirAsync", pathParameter(mHome / "a/b/c"));
    ASSERT_TRUE(made.success) << made.text;
    // Both levels made by the single mkdirAsync call are checked, not only the last one.
    for (const fs::path& dir : {mHome / "a/b", mHome / "a/b/c"}) {
        SCOPED_TRACE(dir.string());
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_EQ(statOf(dir).st_uid, sAccounts.owner.uid);
    }
    const Answer file = change(*mOwner, "mkFileAsync",
                               R"({"path":)" + quoted((mHome / "a/b/c/f").string()) + R"(,"size":10})");
    ASSERT_TRUE(file.success) << file.text;
    EXPECT_EQ(statOf(mHome / "a/b/c/f").st_uid, sAccounts.owner.uid);

    // Another account works as itself: the owner's directory is closed to it.
    auto other = sServer->connect(Role::Other);
    ASSERT_TRUE(other);
    const fs::path refused = mHome / "a/b/c/other";
    const Answer denied = change(*other, "mkdirAsync", pathParameter(refused));
    // The refusal names the full requested path, and the system's EACCES text comes from the
    // failed mkdir.
    EXPECT_EQ(failureOf(denied), "FileSystemError: Unable to create directory: Failed to make directory: " +
                                     systemText(EACCES) + ": \"" + refused.string() + "\"");
    // Nothing is created at the refused path, partial levels included.
    EXPECT_FALSE(fs::exists(refused));
}

// Each row is one path and the full failure text it must give, from the method's prefix followed
// by its reason.
TEST_F(FileChangeTest, MakeDirectoryRefusals) {
    // An existing directory gives the method's own "already exists" text, while an existing plain
    // file gives the system's EEXIST text.
    makeDir(mHome / "exists", sAccounts.owner.uid);
    writeFile(mHome / "plain", "x", sAccounts.owner.uid);
    const std::string prefix = "FileSystemError: Unable to create directory: ";
    struct Row {
        std::string path;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {(mHome / "exists").string(), prefix + "directory already exists."},
        // A trailing separator names the same directory.
        {(mHome / "exists").string() + "/", prefix + "directory already exists."},
        {(mHome / "plain").string(),
         prefix + "Failed to make directory: " + systemText(EEXIST) + ": \"" + (mHome / "plain").string() + "\""},
        {(mLocked / "new").string(),
         prefix + "Failed to make directory: " + systemText(EACCES) + ": \"" + (mLocked / "new").string() + "\""},
        {(mLocked / "new/deeper").string(), prefix + "Failed to make directory: " + systemText(EACCES) + ": \"" +
                                                (mLocked / "new/deeper").string() + "\""},
        {"relative/dir", prefix + "Path relative/dir must be absolute."},
        {"", prefix + "Input path can not be empty."},
    };
    // Rows run in order against the same home; none of them may create anything, which the checks
    // after the loop confirm.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const Answer answer = change(*mOwner, "mkdirAsync", R"({"path":)" + quoted(row.path) + "}");
        EXPECT_EQ(failureOf(answer), row.expected);
    }
    // Both locked rows, the one-level and the two-level path, must have left the root-owned
    // directory empty.
    EXPECT_TRUE(fs::is_empty(mLocked));
    EXPECT_TRUE(fs::is_regular_file(mHome / "plain"));
}

// Sizes, random fill, and an existing file kept or rewritten.
TEST_F(FileChangeTest, MakeFileSizesAndExistingFiles) {
    // Three cases: empty random, 5000 random bytes, and 5000 bytes without fillRandom.
    struct Row {
        const char* name;
        uint64_t size;
        bool fillRandom;
    };
    // The rows are listed in the braced list itself, which lives through the whole loop.
    for (const Row& row : {Row{"empty-random", 0, true}, Row{"random", 5000, true}, Row{"zeros", 5000, false}}) {
        SCOPED_TRACE(row.name);
        const fs::path path = mHome / row.name;
        const Answer made =
            change(*mOwner, "mkFileAsync",
                   R"({"path":)" + quoted(path.string()) + R"(,"size":)" + std::to_string(row.size) +
                       R"(,"fillRandom":)" + (row.fillRandom ? "true" : "false") + "}");
        ASSERT_TRUE(made.success) << made.text;
        const std::string content = tw::test::readFile(path);
        EXPECT_EQ(content.size(), row.size);
        // find_first_not_of on an empty string returns npos, so a zero-size file counts as all
        // zero.
        const bool allZero = content.find_first_not_of('\0') == std::string::npos;
        // 5000 random bytes that are all zero would be a broken fill.
        EXPECT_EQ(allZero, !row.fillRandom || row.size == 0);
    }
    // Every chunk is filled, the short last one too.
    const std::string random = tw::test::readFile(mHome / "random");
    // 5000 is 4096 plus 904; substr(4096) keeps the last 904 bytes, and at least one of them must
    // be non-zero.
    EXPECT_NE(random.substr(4096).find_first_not_of('\0'), std::string::npos);

    // Checks that an existing file stays untouched unless modifyExisting is given.
    const fs::path existing = mHome / "existing";
    writeFile(existing, "hello world", sAccounts.owner.uid);
    // Moved well into the past, so a rewrite cannot keep the time by chance.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    // Sets both the access time and the modification time of the file itself to the same fixed
    // second; the last argument 0 means a link would be followed.
    ASSERT_EQ(::utimensat(AT_FDCWD, existing.c_str(), past, 0), 0);
    const struct stat before = statOf(existing);

    // Without modifyExisting the request, even with size 3 and fillRandom, must leave the file as
    // it is.
    const Answer kept = change(*mOwner, "mkFileAsync",
                               R"({"path":)" + quoted(existing.string()) + R"(,"size":3,"fillRandom":true})");
    ASSERT_TRUE(kept.success) << kept.text;
    const struct stat unchanged = statOf(existing);
    // Same inode and the same modification time down to the nanosecond: the file was neither
    // replaced nor rewritten.
    EXPECT_EQ(unchanged.st_ino, before.st_ino);
    EXPECT_EQ(unchanged.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(unchanged.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(tw::test::readFile(existing), "hello world");

    // With modifyExisting and no fillRandom, the file is cut to 3 bytes and those bytes are zero.
    const Answer rewritten = change(*mOwner, "mkFileAsync",
                                    R"({"path":)" + quoted(existing.string()) + R"(,"size":3,"modifyExisting":true})");
    ASSERT_TRUE(rewritten.success) << rewritten.text;
    EXPECT_EQ(tw::test::readFile(existing), std::string(3, '\0'));
    // The inode stays the same, so the file was rewritten in place rather than replaced by a new
    // one; the changed time shows it was written.
    EXPECT_EQ(statOf(existing).st_ino, before.st_ino);
    EXPECT_NE(statOf(existing).st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// A '*' in an expected text splits it into a prefix the failure must start with and a tail it must
// end with; the middle is the file service's own text and is not compared.
TEST_F(FileChangeTest, MakeFileRefusals) {
    const std::string prefix = "FileSystemError: Unable to make file: ";
    struct Row {
        std::string path;
        std::string expected;
    };
    // The file service's text carries the system's text at its end.
    const std::vector<Row> rows = {
        {(mLocked / "f").string(), prefix + "*" + systemText(EACCES)},
        {(mHome / "missing/f").string(), prefix + "*" + systemText(ENOENT)},
        {"relative", prefix + "Path relative must be absolute."},
        {"", prefix + "Input path can not be empty."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string failure =
            failureOf(change(*mOwner, "mkFileAsync", R"({"path":)" + quoted(row.path) + R"(,"size":1})"));
        // Rows without '*' must match exactly.
        const size_t star = row.expected.find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(failure, row.expected);
        } else {
            const std::string tail = row.expected.substr(star + 1);
            // rfind with a start position of 0 can only match at position 0, so a result of 0
            // means the failure starts with the prefix.
            EXPECT_EQ(failure.rfind(row.expected.substr(0, star), 0), 0u) << failure;
            // The size test comes first so compare is never given a start position before the
            // text's beginning.
            EXPECT_TRUE(failure.size() >= tail.size() && failure.compare(failure.size() - tail.size(), tail.size(), tail) == 0)
                << failure;
        }
    }
    EXPECT_TRUE(fs::is_empty(mLocked));
    // The missing parent stays missing.
    EXPECT_FALSE(fs::exists(mHome / "missing"));
}

// A tree goes whole; a link inside it goes as a link, its target stays.
TEST_F(FileChangeTest, RemoveTakesTheWholeTreeButNotWhatLinksPointTo) {
    // A directory outside the tree that a link inside the tree will point at; its file must
    // survive the removal.
    const fs::path outside = mDir.path() / "outside";
    makeDir(outside, sAccounts.owner.uid);
    writeFile(outside / "keep", "keep", sAccounts.owner.uid);
    const fs::path tree = mHome / "tree";
    // create_directories makes tree and tree/a as the test process, and only tree/a/b is chowned,
    // so the next two calls chown the upper levels; create_directories does nothing on a directory
    // that already exists.
    makeDir(tree / "a/b", sAccounts.owner.uid);
    makeDir(tree / "a", sAccounts.owner.uid);
    makeDir(tree, sAccounts.owner.uid);
    writeFile(tree / "top", "t", sAccounts.owner.uid);
    writeFile(tree / "a/b/deep", "d", sAccounts.owner.uid);
    // The link sits beside b inside a, so the removal reaches it while walking the tree.
    fs::create_symlink(outside, tree / "a/link");
    // lchown changes the link itself rather than its target, so the whole tree, links included, is
    // the owner's.
    ASSERT_EQ(::lchown((tree / "a/link").c_str(), sAccounts.owner.uid, static_cast<gid_t>(-1)), 0);

    const Answer removed = change(*mOwner, "rmAsync", pathParameter(tree));
    ASSERT_TRUE(removed.success) << removed.text;
    // symlink_status does not follow links, so this checks that the tree entry itself is gone, not
    // merely whatever it pointed to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(tw::test::readFile(outside / "keep"), "keep");

    // Without a sandbox a final link is taken as given: the link goes, not
    // its target.
    fs::create_symlink(outside, mHome / "link");
    const Answer unlinked = change(*mOwner, "rmAsync", pathParameter(mHome / "link"));
    ASSERT_TRUE(unlinked.success) << unlinked.text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(mHome / "link")));
    EXPECT_EQ(tw::test::readFile(outside / "keep"), "keep");
}

// Each row is a path rmAsync must refuse, and the exact text it must give.
TEST_F(FileChangeTest, RemoveRefusals) {
    // The file is the owner's, but its directory is root's: removing an entry needs write access
    // to the directory, so the removal fails with EACCES and the file stays.
    writeFile(mLocked / "held", "h", sAccounts.owner.uid);
    struct Row {
        std::string path;
        std::string expected;
    };
    const std::string missing = (mHome / "missing").string();
    const std::vector<Row> rows = {
        // The resolver's reason alone.
        {missing, "FileSystemError: No such file or directory: " + missing + "."},
        {"relative", "FileSystemError: Path relative must be absolute."},
        {"", "FileSystemError: Input path can not be empty."},
        {(mLocked / "held").string(),
         "FileSystemError: Unable to remove '" + (mLocked / "held").string() + "': " + systemText(EACCES) + "."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // The expected texts here carry no "Unable to remove" prefix for resolver failures; only
        // the failed removal itself adds one.
        EXPECT_EQ(failureOf(change(*mOwner, "rmAsync", R"({"path":)" + quoted(row.path) + "}")), row.expected);
    }
    EXPECT_EQ(tw::test::readFile(mLocked / "held"), "h");
}

// First two working moves, one of a file and one of a directory with its contents, and then the
// refusals.
TEST_F(FileChangeTest, MoveRenamesAndRefusals) {
    writeFile(mHome / "source", "payload", sAccounts.owner.uid);
    makeDir(mHome / "dir/inner", sAccounts.owner.uid);
    const Answer file = change(*mOwner, "mvAsync",
                               moveParameters((mHome / "source").string(), (mHome / "renamed").string()));
    ASSERT_TRUE(file.success) << file.text;
    EXPECT_EQ(tw::test::readFile(mHome / "renamed"), "payload");
    EXPECT_FALSE(fs::exists(mHome / "source"));
    const Answer dir =
        change(*mOwner, "mvAsync", moveParameters((mHome / "dir").string(), (mHome / "moveddir").string()));
    ASSERT_TRUE(dir.success) << dir.text;
    // The inner directory arrives with its parent, so the directory moved as a whole.
    EXPECT_TRUE(fs::is_directory(mHome / "moveddir/inner"));

    const std::string renamed = (mHome / "renamed").string();
    const std::string missing = (mHome / "missing").string();
    const std::string locked = (mLocked / "x").string();
    struct Row {
        std::string from, to;
        std::string expected;
    };
    // Failures to resolve a path are typed InvalidParameter and end with the offending path in
    // brackets; the refusal of the move itself is a FileSystemError.
    const std::vector<Row> rows = {
        {missing, renamed, "InvalidParameter: No such file or directory: " + missing + ". ('" + missing + "')"},
        {"", renamed, "InvalidParameter: Input path can not be empty. ('')"},
        {renamed, "relative/x", "InvalidParameter: Path relative/x must be absolute. ('relative/x')"},
        {renamed, locked,
         "FileSystemError: Unable to move '" + renamed + "' to '" + locked + "': " + systemText(EACCES) + "."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.from + " -> " + row.to);
        EXPECT_EQ(failureOf(change(*mOwner, "mvAsync", moveParameters(row.from, row.to))), row.expected);
    }
    // After all refusals the earlier renamed file is still in place with its content.
    EXPECT_EQ(tw::test::readFile(mHome / "renamed"), "payload");
    EXPECT_TRUE(fs::is_empty(mLocked));
}

// An API token lends its owner's rights inside the token's folder only:
// the token user names paths from that folder's top, and every way out of
// it is refused with the resolver's reason, changing nothing outside.
TEST_F(FileChangeTest, ApiTokenUserStaysInsideItsFolder) {
    // The token's folder, with a canary beside it in home and a link inside it that leads back up
    // to home.
    const fs::path folder = mHome / "tok";
    makeDir(folder, sAccounts.owner.uid);
    writeFile(mHome / "canary", "canary", sAccounts.owner.uid);
    fs::create_symlink(mHome, folder / "up");
    // permissions 27 is 0x1B, which sets the 0x1, 0x8 and 0x10 bits that PermissionGate's comment
    // names for making, moving and removing.
    const Answer token = mOwner->call(
        "createAPIToken", R"({"permissions":27,"path":)" + quoted(folder.string()) + "}");
    ASSERT_TRUE(token.success) << token.text;
    // The token user connects with the token text alone; its paths are then read from the folder's
    // top.
    auto user = sServer->connectWithToken(token.returned()["token"].text());
    ASSERT_TRUE(user);

    // "/inside" resolves under the folder, not at the file system's root.
    const Answer made = change(*user, "mkdirAsync", R"({"path":"/inside"})");
    ASSERT_TRUE(made.success) << made.text;
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    // Work done through the token is owned by the token's owner, not by some other account.
    EXPECT_EQ(statOf(folder / "inside").st_uid, sAccounts.owner.uid);

    struct Row {
        const char* method;
        std::string parameters;
        std::string expected;
    };
    // The shared tail of every "outside of the root" reason below.
    const std::string outside = " is located outside of the root directory.";
    const std::vector<Row> rows = {
        {"mkdirAsync", R"({"path":"/../escaped"})",
         "FileSystemError: Unable to create directory: Input path /../escaped" + outside},
        {"mkdirAsync", R"({"path":"/up/escaped"})",
         "FileSystemError: Unable to create directory: Input path /up/escaped" + outside},
        {"mkFileAsync", R"({"path":"/up/canary","size":0,"modifyExisting":true})",
         "FileSystemError: Unable to make file: Input path /up/canary" + outside},
        {"rmAsync", R"({"path":"/up/canary"})", "FileSystemError: Input path /up/canary" + outside},
        {"rmAsync", R"({"path":"/up"})", "FileSystemError: Input path /up" + outside},
        {"mvAsync", R"({"path":"/up/canary","newPath":"/stolen"})",
         "InvalidParameter: Input path /up/canary" + outside + " ('/up/canary')"},
        {"mvAsync", R"({"path":"/inside","newPath":"/../escaped"})",
         "InvalidParameter: Input path /../escaped" + outside + " ('/../escaped')"},
    };
    // Every escape, whether by ".." or through the link, must be refused before any change.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        EXPECT_EQ(failureOf(change(*user, row.method, row.parameters)), row.expected);
    }
    EXPECT_EQ(tw::test::readFile(mHome / "canary"), "canary");
    std::vector<std::string> entries;
    // directory_iterator gives no fixed order, so the names are sorted before comparing.
    for (const fs::directory_entry& entry : fs::directory_iterator(mHome))
        entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    // Only the canary and the token folder remain: no escape made or moved anything into home.
    EXPECT_EQ(entries, (std::vector<std::string>{"canary", "tok"}));
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_FALSE(fs::exists(folder / "stolen"));
}

// Making needs 0x1, moving 0x8, removing 0x10: neither token role holds
// them (a download token lends reading and sending, the API token here
// only listing).
TEST_F(FileChangeTest, PermissionGate) {
    // Sets up the callers that expectGate tries; the test stops here if they cannot be prepared.
    ASSERT_TRUE(sServer->prepareTokenRoles());
    // One expected outcome per caller that expectGate tries, in the order it uses them: four pass
    // the gate, one is not authenticated and two lack the permission.
    const std::vector<Gate> gate = {Gate::Passes,           Gate::Passes,          Gate::Passes,
                                    Gate::Passes,           Gate::NotAuthenticated, Gate::LacksPermission,
                                    Gate::LacksPermission};
    // Paths that resolve nowhere: a caller let through changes nothing.
    expectGate(*sServer, "mkdirAsync", R"({"path":""})", gate);
    expectGate(*sServer, "mkFileAsync", R"({"path":"","size":1})", gate);
    expectGate(*sServer, "rmAsync", R"({"path":""})", gate);
    expectGate(*sServer, "mvAsync", R"({"path":"","newPath":""})", gate);
}

// Refused by the parameter reader before anything is queued: nothing on
// disk changes.
TEST_F(FileChangeTest, MalformedRequestsChangeNothing) {
    // The one file that must still be there, unchanged, after every malformed request.
    writeFile(mHome / "keep", "keep", sAccounts.owner.uid);
    const std::string keep = quoted((mHome / "keep").string());
    const std::string fresh = quoted((mHome / "fresh").string());
    // Two texts from the parameter reader: a required key that is absent, and a key present with a
    // value of the wrong type.
    const std::string missing = "InvalidParameterFormat: Failed to read parameters: Required key not found: ";
    const std::string parse = "InvalidParameterFormat: Failed to read parameters: Failed to parse key: ";
    struct Row {
        const char* method;
        std::string parameters;
        std::string expected; // a text ending in '*' is a prefix
    };
    const std::vector<Row> rows = {
        {"mkdirAsync", "{}", missing + "path"},
        {"mkdirAsync", R"({"path":5})", parse + "\"path\": *"},
        {"mkdirAsync", R"({"path":["/x"]})", parse + "\"path\": *"},
        {"mkFileAsync", R"({"size":1})", missing + "path"},
        {"mkFileAsync", R"({"path":)" + fresh + "}", missing + "size"},
        {"mkFileAsync", R"({"path":)" + fresh + R"(,"size":"big"})", parse + "\"size\": *"},
        {"mkFileAsync", R"({"path":)" + fresh + R"(,"size":-1})",
         "InvalidParameter: Failed to read parameters: Failed to store value: value out of range."},
        {"mkFileAsync", R"({"path":)" + fresh + R"(,"size":1,"fillRandom":"yes"})", parse + "\"fillRandom\": *"},
        {"mkFileAsync", R"({"path":)" + keep + R"(,"size":1,"modifyExisting":"true"})", parse + "\"modifyExisting\": *"},
        {"rmAsync", "{}", missing + "path"},
        {"rmAsync", R"({"path":null})", parse + "\"path\": *"},
        {"mvAsync", R"({"newPath":)" + fresh + "}", missing + "path"},
        {"mvAsync", R"({"path":)" + keep + "}", missing + "newPath"},
        {"mvAsync", R"({"path":)" + keep + R"(,"newPath":{}})", parse + "\"newPath\": *"},
    };
    // mOwner->call is used directly, not change: these requests are refused when received, so
    // there is no result to fetch.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        const Answer answer = mOwner->call(row.method, row.parameters);
        ASSERT_TRUE(answer.received);
        EXPECT_FALSE(answer.success);
        // A trailing '*' marks a prefix match, because the reader appends its own detail after the
        // key name.
        if (row.expected.back() == '*') {
            EXPECT_EQ(failureOf(answer).rfind(row.expected.substr(0, row.expected.size() - 1), 0), 0u)
                << failureOf(answer);
        } else {
            EXPECT_EQ(failureOf(answer), row.expected);
        }
    }
    EXPECT_EQ(tw::test::readFile(mHome / "keep"), "keep");
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(mHome))
        entries.push_back(entry.path().filename().string());
    // Only one entry is expected, so the unsorted listing is enough; "fresh" was never made.
    EXPECT_EQ(entries, std::vector<std::string>{"keep"});
}

// ---- A sandboxed user: two File roots ("data", "more") and two S3 roots
// ("s3", "s3b") on moto ----

namespace sandboxed {

// Sorted names of a directory's direct entries, so listings compare independent of the file
// system's order.
std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

class SandboxedChangeTest : public ChangeSuite {
protected:
    // Every step must succeed before the next: moto, then the sandbox fixture built on it, then
    // the server given the sandbox's state. Any early return leaves sServer null, which SetUp
    // reports.
    static void SetUpTestSuite() {
        ChangeSuite::SetUpTestSuite();
        if (!tw::test::EtcSandboxEnvironment::skipReason().empty()) return;
        sMoto = std::make_unique<tw::test::MotoServer>();
        if (!sMoto->ok()) return;
        // The sandbox is set up for the owner account with two bucket names; bucketA and bucketB
        // below come from this fixture.
        sSandbox = std::make_unique<SandboxFixture>(*sMoto, sAccounts.owner, "twfc-a", "twfc-b");
        if (!sSandbox->setUp()) return;
        // The canary's folder is the user's own here: a path that escaped
        // its root could then really change it, not merely be stopped by
        // the folder's mode.
        sSandbox->giveToUser(sSandbox->outside());
        MethodServer::Options options;
        options.extraServerState = sSandbox->serverState();
        sServer = std::make_unique<MethodServer>();
        // As in the first suite, a server that fails to start is dropped.
        if (!sServer->start(options)) sServer.reset();
    }
    // Torn down in the reverse order of set-up: the server before the sandbox it uses, and the
    // sandbox before moto.
    static void TearDownTestSuite() {
        if (sServer) {
            EXPECT_EQ(sServer->stop(), 0);
        }
        sServer.reset();
        sSandbox.reset();
        sMoto.reset();
        ChangeSuite::TearDownTestSuite();
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        // sServer is made only after the sandbox set-up succeeded, so passing this check also
        // means box() has a fixture to return.
        ASSERT_TRUE(sServer) << "the sandboxed server did not start";
        // Each test starts from empty roots (but for the link that leads out).
        for (const fs::path& root : {box().data(), box().more()})
            for (const std::string& name : entriesOf(root))
                if (!(root == box().data() && name == "l")) fs::remove_all(root / name);
        // Empties both buckets page by page, since one list_objects_v2 page does not have to hold
        // every key; the script's exit status must be 0.
        ASSERT_EQ(sMoto->python("for b in [" + tw::test::pyStr(box().bucketA()) + ", " +
                                tw::test::pyStr(box().bucketB()) +
                                "]:\n"
                                "    for page in s3.get_paginator('list_objects_v2').paginate(Bucket=b):\n"
                                "        for o in page.get('Contents', []):\n"
                                "            s3.delete_object(Bucket=b, Key=o['Key'])"),
                  0);
        mOwner = sServer->connect(Role::Owner);
        ASSERT_TRUE(mOwner);
    }

    static const SandboxFixture& box() { return *sSandbox; }
    // On a listing failure, records a non-fatal failure and returns an empty list, so the test's
    // own comparisons still run.
    static std::vector<std::string> keys(const std::string& bucket) {
        const auto listed = sMoto->listKeys(bucket);
        EXPECT_TRUE(listed) << "cannot list " << bucket;
        return listed.value_or(std::vector<std::string>{});
    }

    // All three are shared by the suite's tests and live until TearDownTestSuite.
    static inline std::unique_ptr<tw::test::MotoServer> sMoto;
    static inline std::unique_ptr<SandboxFixture> sSandbox;
    static inline std::unique_ptr<MethodServer> sServer;
    std::unique_ptr<ApiClient> mOwner;
};

// Every way out of the sandbox, through every path of every method: the
// resolver's reason in the method's own message and type, and nothing
// changes inside or outside the roots.
TEST_F(SandboxedChangeTest, PathEscapesAreRefusedWithTheResolversReason) {
    const fs::path data = box().data();
    const fs::path source = data / "escape-source";
    // A real source inside data, so moves to an escaping destination are refused only because of
    // the destination.
    writeFile(source, "source", sAccounts.owner.uid);
    const std::vector<std::string> dataBefore = entriesOf(data);
    // The canary outside the roots is described before any request, so its inode and time can be
    // compared afterwards.
    const struct stat canaryBefore = statOf(box().secret());

    const std::string outside = " is located outside of the root directory.";
    // reason: where the path may be missing (what is made, the move's
    // destination); existing: where it must exist (what is removed, the
    // move's source), when that differs.
    struct Escape {
        std::string path;
        std::string reason;
        std::string existing;
    };
    // Worked example: "data:/a/../../x" climbs out of the root when it is made, but for a removal
    // "a" is missing, so resolution stops at it with the "Failed to resolve path" text.
    const std::vector<Escape> escapes = {
        {"data:../x", "Path data:../x must be absolute.", ""},
        // A ".." through a missing element: either it climbs out, or the
        // missing element ends the resolution of a path that must exist.
        {"data:/a/../../x", "Input path data:/a/../../x" + outside,
         "Failed to resolve path: No such file or directory: \"data:/a/../../x\""},
        {"/x", "No such root path: ", ""},
        {"nosuch:/x", "No such root path: nosuch", ""},
        {"", "Input path can not be empty.", ""},
        {"data:/l/secret", "Input path data:/l/secret" + outside, ""},
        {"data:/l", "Input path data:/l" + outside, ""},
        {"data:/new/../l/secret", "Input path data:/new/../l/secret" + outside,
         "Failed to resolve path: No such file or directory: \"data:/new/../l/secret\""},
    };
    // Each path goes through every method, in both roles a move allows: five requests for every
    // escape.
    for (const Escape& escape : escapes) {
        SCOPED_TRACE("path \"" + escape.path + "\"");
        const std::string path = quoted(escape.path);
        EXPECT_EQ(failureOf(change(*mOwner, "mkdirAsync", R"({"path":)" + path + "}")),
                  "FileSystemError: Unable to create directory: " + escape.reason);
        // modifyExisting is true, so an escape that did reach the canary could really rewrite it,
        // and any change would show.
        EXPECT_EQ(failureOf(change(*mOwner, "mkFileAsync",
                                   R"({"path":)" + path + R"(,"size":0,"modifyExisting":true})")),
                  "FileSystemError: Unable to make file: " + escape.reason);
        // Removal and a move's source use the must-exist reason when there is one, otherwise the
        // same reason as making.
        const std::string& existing = escape.existing.empty() ? escape.reason : escape.existing;
        EXPECT_EQ(failureOf(change(*mOwner, "rmAsync", R"({"path":)" + path + "}")), "FileSystemError: " + existing);
        // The destination is a harmless path inside data, so only the source can cause the
        // refusal.
        EXPECT_EQ(failureOf(change(*mOwner, "mvAsync", R"({"path":)" + path + R"(,"newPath":"data:/moved"})")),
                  "InvalidParameter: " + existing + " ('" + escape.path + "')");
        // The source is the real file written above, so the destination alone decides the outcome.
        EXPECT_EQ(failureOf(change(*mOwner, "mvAsync",
                                   R"({"path":"data:/escape-source","newPath":)" + path + "}")),
                  "InvalidParameter: " + escape.reason + " ('" + escape.path + "')");
    }
    // Content, inode and nanoseconds of the modification time are all checked, so neither a
    // rewrite nor a replacement of the canary goes unseen.
    EXPECT_EQ(tw::test::readFile(box().secret()), "canary\n");
    const struct stat canaryAfter = statOf(box().secret());
    EXPECT_EQ(canaryAfter.st_ino, canaryBefore.st_ino);
    EXPECT_EQ(canaryAfter.st_mtim.tv_nsec, canaryBefore.st_mtim.tv_nsec);
    EXPECT_EQ(entriesOf(box().outside()), std::vector<std::string>{"secret"});
    // data holds exactly what it held before the loop: the source, the link and nothing new.
    EXPECT_EQ(entriesOf(data), dataBefore);
    EXPECT_EQ(tw::test::readFile(source), "source");
    EXPECT_TRUE(fs::is_empty(box().more()));
}

// Work inside the File roots: made as the user, moved between the two
// roots (one file system: the rename works), removed whole.
TEST_F(SandboxedChangeTest, ChangesInsideFileRoots) {
    // Makes two missing levels at once, as in the first suite, but through the data root's name.
    const Answer made = change(*mOwner, "mkdirAsync", R"({"path":"data:/tree/a/b"})");
    ASSERT_TRUE(made.success) << made.text;
    EXPECT_EQ(statOf(box().data() / "tree/a/b").st_uid, sAccounts.owner.uid);
    const Answer file = change(*mOwner, "mkFileAsync", R"({"path":"data:/tree/a/f","size":5000,"fillRandom":true})");
    ASSERT_TRUE(file.success) << file.text;
    EXPECT_EQ(statOf(box().data() / "tree/a/f").st_uid, sAccounts.owner.uid);
    EXPECT_EQ(fs::file_size(box().data() / "tree/a/f"), 5000u);
    const std::string content = tw::test::readFile(box().data() / "tree/a/f");

    // A move from data to more: both are File roots, so the file is renamed across them.
    const Answer moved = change(*mOwner, "mvAsync", R"({"path":"data:/tree/a/f","newPath":"more:/f"})");
    ASSERT_TRUE(moved.success) << moved.text;
    EXPECT_FALSE(fs::exists(box().data() / "tree/a/f"));
    // Compared with == inside EXPECT_TRUE, so a mismatch reports no dump of 5000 random bytes.
    EXPECT_TRUE(tw::test::readFile(box().more() / "f") == content);

    const Answer removed = change(*mOwner, "rmAsync", R"({"path":"data:/tree"})");
    ASSERT_TRUE(removed.success) << removed.text;
    EXPECT_FALSE(fs::exists(box().data() / "tree"));
    // Removing the tree leaves data's own link "l" in place.
    EXPECT_TRUE(fs::is_symlink(box().data() / "l"));
}

// A sandboxed user's final link is resolved like every other element: a
// removal through it takes what it points to inside the root (kept as it
// is: the link itself stays, dangling).
TEST_F(SandboxedChangeTest, RemoveThroughAFinalLinkTakesItsTargetInsideTheRoot) {
    // A directory with one file, reached through a link in data that is chowned with lchown to the
    // user.
    const fs::path target = box().data() / "target";
    makeDir(target, sAccounts.owner.uid);
    writeFile(target / "inner", "i", sAccounts.owner.uid);
    fs::create_symlink(target, box().data() / "to-target");
    ASSERT_EQ(::lchown((box().data() / "to-target").c_str(), sAccounts.owner.uid, static_cast<gid_t>(-1)), 0);

    // The link to a directory is that directory.
    EXPECT_EQ(failureOf(change(*mOwner, "mkdirAsync", R"({"path":"data:/to-target"})")),
              "FileSystemError: Unable to create directory: directory already exists.");

    // Resolution follows the final link to its target inside the root, so the removal takes the
    // target directory.
    const Answer removed = change(*mOwner, "rmAsync", R"({"path":"data:/to-target"})");
    ASSERT_TRUE(removed.success) << removed.text;
    EXPECT_FALSE(fs::exists(target));
    // is_symlink reads the link itself without following it, so it is true even while the link
    // dangles.
    EXPECT_TRUE(fs::is_symlink(box().data() / "to-target"));
}

TEST_F(SandboxedChangeTest, ChangesInsideOneBucket) {
    const std::string bucket = box().bucketA();
    // Three keys: two under the "tree/" prefix that acts as a directory, and one beside it.
    ASSERT_TRUE(sMoto->putObject(bucket, "tree/a", "A"));
    ASSERT_TRUE(sMoto->putObject(bucket, "tree/b/c", "C"));
    ASSERT_TRUE(sMoto->putObject(bucket, "beside", "B"));

    const Answer made = change(*mOwner, "mkdirAsync", R"({"path":"s3:/dir"})");
    ASSERT_TRUE(made.success) << made.text;
    // A directory in a bucket is one key ending in "/".
    EXPECT_EQ(keys(bucket), (std::vector<std::string>{"beside", "dir/", "tree/a", "tree/b/c"}));
    // The service's own text follows the method's, so it stands twice.
    EXPECT_EQ(failureOf(change(*mOwner, "mkdirAsync", R"({"path":"s3:/dir"})")),
              "FileSystemError: Unable to create directory: Unable to create directory: directory already exists.");

    // Files are not populated in a bucket: nothing is made.
    EXPECT_EQ(failureOf(change(*mOwner, "mkFileAsync", R"({"path":"s3:/made","size":5000,"fillRandom":true})")),
              "FileSystemOperationNotSupported: Unable to make file: file population is not supported on S3 storage");
    // The refusal also holds for size 0, so nothing is made in the bucket either way.
    EXPECT_EQ(failureOf(change(*mOwner, "mkFileAsync", R"({"path":"s3:/made","size":0})")),
              "FileSystemOperationNotSupported: Unable to make file: file population is not supported on S3 storage");

    // The service's refusal passes through with its own type.
    EXPECT_EQ(failureOf(change(*mOwner, "mvAsync", R"({"path":"s3:/tree","newPath":"s3:/tree/inner"})")),
              "FileSystemOperationNotSupported: Cannot move a directory into itself.");
    // The move renames every key under the prefix, and "beside" stays as it was.
    const Answer moved = change(*mOwner, "mvAsync", R"({"path":"s3:/tree","newPath":"s3:/moved"})");
    ASSERT_TRUE(moved.success) << moved.text;
    EXPECT_EQ(keys(bucket), (std::vector<std::string>{"beside", "dir/", "moved/a", "moved/b/c"}));
    // The object's content moves with its key; "?" marks a failed read.
    EXPECT_EQ(sMoto->readObject(bucket, "moved/b/c").value_or("?"), "C");

    const Answer removed = change(*mOwner, "rmAsync", R"({"path":"s3:/moved"})");
    ASSERT_TRUE(removed.success) << removed.text;
    // The service's own answer for a missing path, unchanged.
    EXPECT_EQ(failureOf(change(*mOwner, "rmAsync", R"({"path":"s3:/moved"})")),
              "FileSystemError: No such file or directory: \"s3:/moved\"");
    // Removing "s3:/dir" takes its "dir/" key and leaves only "beside".
    const Answer dir = change(*mOwner, "rmAsync", R"({"path":"s3:/dir"})");
    ASSERT_TRUE(dir.success) << dir.text;
    EXPECT_EQ(keys(bucket), std::vector<std::string>{"beside"});
    // The other bucket was never touched by any of this work.
    EXPECT_TRUE(keys(box().bucketB()).empty());
}

// Moves stay within one kind of storage, and within one S3 root: the
// source stays, nothing arrives.
TEST_F(SandboxedChangeTest, MovesAcrossStoragesAreRefused) {
    writeFile(box().data() / "local", "L", sAccounts.owner.uid);
    ASSERT_TRUE(sMoto->putObject(box().bucketA(), "remote", "R"));
    // Two refusal texts: between File and S3 storage, and between two S3 roots.
    const std::string types = "FileSystemOperationNotSupported: Cannot move files between different types of sandboxes";
    const std::string unrelated = "FileSystemOperationNotSupported: Cannot move files between unrelated sandboxes";
    struct Row {
        const char* from;
        const char* to;
        // A reference is safe here: types and unrelated outlive the loop, and the rows are built
        // in its braced list.
        const std::string& expected;
    };
    // Worked through: data to s3, s3 to data and s3 to more cross storage kinds; s3 to s3b stays
    // on S3 but crosses roots.
    for (const Row& row : {Row{"data:/local", "s3:/local", types}, Row{"s3:/remote", "data:/remote", types},
                           Row{"s3:/remote", "more:/remote", types}, Row{"s3:/remote", "s3b:/remote", unrelated}}) {
        SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
        EXPECT_EQ(failureOf(change(*mOwner, "mvAsync", moveParameters(row.from, row.to))), row.expected);
    }
    EXPECT_EQ(tw::test::readFile(box().data() / "local"), "L");
    EXPECT_FALSE(fs::exists(box().data() / "remote"));
    EXPECT_TRUE(fs::is_empty(box().more()));
    // Each source is still where it was, and nothing reached any destination.
    EXPECT_EQ(keys(box().bucketA()), std::vector<std::string>{"remote"});
    EXPECT_TRUE(keys(box().bucketB()).empty());
}

// An API token over a folder inside one root: the token user reaches that
// folder as its one unnamed root, and neither the rest of the root nor the
// owner's other roots.
TEST_F(SandboxedChangeTest, ApiTokenUserStaysInsideItsFolder) {
    // The token is given over data:/tok, so the token user's single root is that folder, and the
    // link "up" leads back to data.
    const fs::path folder = box().data() / "tok";
    makeDir(folder, sAccounts.owner.uid);
    writeFile(box().data() / "canary", "canary", sAccounts.owner.uid);
    fs::create_symlink(box().data(), folder / "up");
    const Answer token = mOwner->call("createAPIToken", R"({"permissions":27,"path":"data:/tok"})");
    ASSERT_TRUE(token.success) << token.text;
    auto user = sServer->connectWithToken(token.returned()["token"].text());
    ASSERT_TRUE(user);

    // "/inside" lands in data/tok, as the token's folder is its root.
    const Answer made = change(*user, "mkdirAsync", R"({"path":"/inside"})");
    ASSERT_TRUE(made.success) << made.text;
    EXPECT_TRUE(fs::is_directory(folder / "inside"));

    const std::string outside = " is located outside of the root directory.";
    struct Row {
        const char* method;
        std::string parameters;
        std::string expected;
    };
    // Named roots such as data, more and s3 do not exist for the token user, so the refusal is "No
    // such root path".
    const std::vector<Row> rows = {
        {"mkdirAsync", R"({"path":"/../escaped"})",
         "FileSystemError: Unable to create directory: Input path /../escaped" + outside},
        {"mkdirAsync", R"({"path":"/up/escaped"})",
         "FileSystemError: Unable to create directory: Input path /up/escaped" + outside},
        {"mkdirAsync", R"({"path":"data:/escaped"})",
         "FileSystemError: Unable to create directory: No such root path: data"},
        {"mkFileAsync", R"({"path":"more:/escaped","size":1})",
         "FileSystemError: Unable to make file: No such root path: more"},
        {"rmAsync", R"({"path":"/up/canary"})", "FileSystemError: Input path /up/canary" + outside},
        {"mvAsync", R"({"path":"/inside","newPath":"/up/moved"})",
         "InvalidParameter: Input path /up/moved" + outside + " ('/up/moved')"},
        {"mvAsync", R"({"path":"/inside","newPath":"s3:/moved"})",
         "InvalidParameter: No such root path: s3 ('s3:/moved')"},
    };
    // Every row must fail and change nothing inside or outside the folder.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters);
        EXPECT_EQ(failureOf(change(*user, row.method, row.parameters)), row.expected);
    }
    EXPECT_EQ(tw::test::readFile(box().data() / "canary"), "canary");
    // data holds only the canary, its link and the token folder; "inside" is under tok.
    EXPECT_EQ(entriesOf(box().data()), (std::vector<std::string>{"canary", "l", "tok"}));
    EXPECT_TRUE(fs::is_empty(box().more()));
    // The token's attempt at s3 left the owner's bucket empty.
    EXPECT_TRUE(keys(box().bucketA()).empty());
}

} // namespace sandboxed

} // namespace
