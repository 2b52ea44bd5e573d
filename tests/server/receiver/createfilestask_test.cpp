// The file-creation task on real trees, run as a real account of a private
// /etc: the overwrite modes against every kind of existing destination, with
// and without part files, fresh and resumed; the failure texts; faults under
// preallocation; the latch and its abort on a test clock; suspension; and
// the receive-side triggers with both input formats.
#include "server/receiver/createfilestask.h"

#include "server/manifest/manifest.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/receiver/receiverlifetimemanager.h"
#include "server/runtime/triggermanager.h"
#include "server/users/user.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/ManifestText.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include "arch/Base64.h"
#include "arch/CrashLog.h"
#include "arch/Debug.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kz {
namespace {

namespace fs = boost::filesystem;
using RetVal = DataStream::RetVal;
using tw::test::EtcSandbox;
using tw::test::TempDir;

// Filled in once by the global setup before any test runs; Tree::own hands files to its uid and
// gid, and the tests compare owners against its uid.
EtcSandbox::Account sMaker;

// Global setup, run once: crash logging first, then the sandbox account, the user layer, a umask
// of 022 and a trigger manager that collects triggers, so a test can read what a task raised
// through takeQueuedTriggers. The umask sets the modes the tests expect: 0666 & ~022 gives 0644
// for a plain file, 0777 & ~022 gives 0755 for a directory or an executable.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment(
    [] { q7::crashLog_initialize("createfilestask_test"); },
    [] {
        sMaker = EtcSandbox::addUser("twmaker", "make-Pw-1");
        initUser("", {}, {});
        ::umask(022);
        TriggerManager::init();
        TriggerManager::get()->startCollecting();
        return std::string();
    }));

// Every data file in most tests has this size; the resume ranges used below ({1, 2}, {0, 3}) lie
// inside it, and in a two-file set whose first file has this size, block 4 falls in the second
// file.
constexpr uint64_t kSize = 1000;  // blocks 0 to 3
// The receiver instance a TaskRun gives its task by default; manifestText writes it as "bi" in
// resumed manifests, so the acked ranges count only when task and manifest agree.
constexpr uint64_t kInstance = 7;
// Transfer id: written as "id", named in the part directory ".qivpart_" + kId and the backup
// suffix ".qivbak_" + kId, and the first argument of every trigger.
const std::string kId = "t1";

using tw::test::blockList;
using tw::test::quoted;

// A test's description of one manifest, turned into JSON text by manifestText; the defaults give a
// fresh, single-set transfer with overwrite mode 3 and no part files.
struct Spec {
    std::vector<fs::path> files;
    std::vector<uint64_t> sizes;
    std::vector<fs::path> emptyFiles;
    std::vector<fs::path> emptyDirs;
    // One flag word per entry in file-index order (data files, then empty files, then empty
    // directories); bit 1 marks a file executable.
    std::vector<uint32_t> fileFlags;
    uint32_t flags = 0;
    uint32_t overwrite = 3;
    bool partFiles = false;
    // Written as "ss"; a value above 1 makes the manifest one sub-transfer of several.
    uint32_t setSize = 1;
    // The set's stream size ("s", the files' sizes when not given) and the
    // first file's start offset ("o").
    std::optional<uint64_t> setBytes;
    uint64_t offset = 0;
    std::string cancelToken;
    std::string userData;         // a JSON object, or empty
    // Written as "by" only when resumed is set, for example {1, 2} for one range of blocks 1 to 2;
    // "bn" is always written empty.
    std::vector<uint32_t> acked;  // initial ranges of receiver kInstance, as start/end words
    bool resumed = false;
    std::vector<uint64_t> mtimes;
};

// The required keys are always written and each optional key only when its field is non-empty; "s"
// defaults to the sum of the sizes, so sizes {1000, 200} give "s":1200 unless setBytes is set.
std::string manifestText(const Spec& spec) {
    // Each path goes through quoted and the results are joined by commas inside brackets.
    auto list = [](const std::vector<fs::path>& paths) {
        std::string out = "[";
        for (size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + quoted(paths[i].string());
        return out + "]";
    };
    // Generic, so it serves the 64-bit sizes and mtimes and the 32-bit file flags alike.
    auto numbers = [](const auto& values) {
        std::string out = "[";
        for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
        return out + "]";
    };
    uint64_t size = 0;
    for (uint64_t s : spec.sizes) size += s;
    // Fixed "u", "p" and "i" values; the task runs as the User passed to initNoChecks, not as
    // these.
    std::string text = "{\"v\":3,\"g\":" + std::to_string(spec.flags) + ",\"id\":" + quoted(kId) +
                       ",\"u\":\"someone\",\"p\":\"secret\",\"i\":0,\"ss\":" + std::to_string(spec.setSize) +
                       ",\"s\":" + std::to_string(spec.setBytes.value_or(size)) +
                       ",\"o\":" + std::to_string(spec.offset) + ",\"fp\":" + list(spec.files) +
                       ",\"fs\":" + numbers(spec.sizes) + ",\"ow\":" + std::to_string(spec.overwrite) +
                       ",\"pf\":" + (spec.partFiles ? "1" : "0");
    if (!spec.mtimes.empty()) text += ",\"mt\":" + numbers(spec.mtimes);
    if (!spec.emptyFiles.empty()) text += ",\"ef\":" + list(spec.emptyFiles);
    if (!spec.emptyDirs.empty()) text += ",\"ed\":" + list(spec.emptyDirs);
    if (!spec.fileFlags.empty()) text += ",\"ff\":" + numbers(spec.fileFlags);
    if (!spec.cancelToken.empty()) text += ",\"ct\":" + quoted(spec.cancelToken);
    // Inserted as raw text, so userData must already be a JSON object.
    if (!spec.userData.empty()) text += ",\"ud\":" + spec.userData;
    // The resume keys go in together: the instance, the acked ranges and an empty "bn" list.
    if (spec.resumed)
        text += ",\"bi\":" + std::to_string(kInstance) + ",\"by\":" + blockList(spec.acked) + ",\"bn\":" + blockList({});
    return text + "}";
}

// The account with no password, authenticated with an empty one; UserIdentityRequired skips the
// auth call and the task then refuses to run.
boost::intrusive_ptr<User> makerUser() {
    auto user = User::createAsUserNoPassword("twmaker", sMaker.uid);
    EXPECT_TRUE(user->auth(""));
    return user;
}

// A directory the account owns, below a temporary directory it may enter.
class Tree {
public:
    // The temporary directory is opened to 0755 so the account can pass through it; the root "d"
    // itself belongs to the account.
    Tree() {
        fs::permissions(mTemp.path(), fs::perms(0755));
        mRoot = mTemp / "d";
        fs::create_directory(mRoot);
        own(mRoot);
    }
    const fs::path& root() const { return mRoot; }
    // Only joins the path; nothing is created.
    fs::path operator/(const std::string& name) const { return mRoot / name; }
    // Writes as root, then hands the file to the account.
    fs::path write(const std::string& name, const std::string& content) const {
        // create_directories runs as root and only the immediate parent and the file are handed
        // over, so deeper intermediate directories stay root's; the overwrite test owns "sub"
        // itself before writing into it.
        const fs::path path = mRoot / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << content;
        own(path.parent_path());
        own(path);
        return path;
    }
    // lchown, so a symbolic link is handed over as a link and its target is left alone (the
    // "missing" case in FailureTexts).
    static void own(const fs::path& path) { EXPECT_EQ(0, ::lchown(path.c_str(), sMaker.uid, sMaker.gid)); }

private:
    TempDir mTemp;
    fs::path mRoot;
};

// Left at its defaults when lstat fails, so exists false is the only sign of a missing path.
struct Stat {
    bool exists = false;
    uid_t uid = 0;
    mode_t mode = 0;
    bool dir = false;
};

// lstat reports a link as itself; the mask keeps the permission and special bits, so a regular
// file's 0100644 becomes 0644.
Stat statOf(const fs::path& path) {
    struct stat st {};
    Stat out;
    if (::lstat(path.c_str(), &st) != 0) return out;
    out.exists = true;
    out.uid = st.st_uid;
    out.mode = st.st_mode & 07777;
    out.dir = S_ISDIR(st.st_mode);
    return out;
}

// Runs a task to its end: waits for the creation steps, unlatches, joins.
struct TaskRun {
    // initNoChecks returns 0 on success and the message says why otherwise; members are built in
    // declaration order, so sync exists before the task that takes its address and outlives it on
    // destruction.
    explicit TaskRun(const Spec& spec, const Clock& clock = Clock::real(), uint64_t instance = kInstance)
        : task(&sync, nullptr, clock) {
        EXPECT_EQ(0u, manifest.initNoChecks(manifestText(spec), makerUser())) << manifest.lastErrorMessage();
        task.setReceiverInstanceId(instance);
    }
    // Earlier queued triggers are dropped first, so triggers holds only this run's; the unlatch
    // must come before join, since a task left waiting on its latch keeps sleeping in slices until
    // it is aborted (see AbortWhileWaitingForTheLatch).
    RetVal run() {
        TriggerManager::get()->takeQueuedTriggers();
        EXPECT_TRUE(task.start(&manifest, nullptr));
        task.unlatchTransfer();
        task.join();
        triggers = TriggerManager::get()->takeQueuedTriggers();
        return task.lastError();
    }
    Manifest manifest;
    CreateFilesSyncManager sync;
    CreateFilesTask task;
    std::vector<std::unique_ptr<Trigger>> triggers;
};

// ---- Overwrite modes x existing destination x part files x resume ----

enum Existing { None, SameSize, OtherSize, Empty, Directory, OldBackup };
// Indexed by the enum value, so the names must stay in the enum's order.
const char* existingName(Existing e) {
    static const char* names[] = {"none", "same size", "other size", "empty", "directory", "existing backup"};
    return names[e];
}

// contentOf returns these marks for a directory or a missing path, so one string comparison covers
// every destination kind.
const std::string kDirMark = "<dir>";
const std::string kNoneMark = "<none>";

struct Expected {
    DataStream::Error code = DataStream::Success;
    std::string message;
    std::string destination;  // content, kDirMark or kNoneMark
    std::string backup;
    // Checked against the part file; the part directory is expected to exist exactly when this is
    // set.
    bool partLeft = false;   // the part file still exists
    bool created = false;    // the destination is a file this task made
};

// The expected end state for one combination of mode, destination, part files and resume. For
// example, mode 1 fresh over a same-size file matches no branch, so the result is success with the
// old 'o' content left in place and no file created; mode 2 over a directory moves the directory
// aside, so the backup path holds kDirMark.
Expected expectedOutcome(uint32_t mode, Existing existing, bool partFiles, bool resumed) {
    const std::string zeros(kSize, '\0');
    const std::string old(kSize, 'o');
    // What the destination holds before the task runs, and what a mode 2 backup receives.
    std::string original = kNoneMark;
    switch (existing) {
    case None: break;
    case SameSize: case OldBackup: original = old; break;
    case OtherSize: original = std::string(10, 'x'); break;
    case Empty: original = ""; break;
    case Directory: original = kDirMark; break;
    }
    Expected e;
    e.destination = original;
    // A backup written by the test stays "older" in every mode; mode 2 does not replace an
    // existing backup.
    e.backup = existing == OldBackup ? "older" : kNoneMark;
    auto fail = [&e](DataStream::Error code, const std::string& message) {
        e.code = code;
        e.message = message;
    };
    // errnoString builds the expected texts, so they match the platform's wording.
    const std::string exists = q7::errnoString(EEXIST);
    const std::string isDir = q7::errnoString(EISDIR);
    if (!partFiles) {
        // A resumed file is opened in place only at the full kSize bytes; any other existing
        // entry, or none, is refused in every mode.
        if (resumed) {
            // Opened in place or refused; never replaced or moved aside.
            if (existing != SameSize && existing != OldBackup) fail(DataStream::FileChanged, "File has unexpected size.");
            return e;
        }
        // A file made here holds kSize zero bytes from preallocation and is owned by the account.
        auto fresh = [&] {
            e.destination = zeros;
            e.created = true;
        };
        switch (mode) {
        case 0:
            // Mode 0 creates exclusively: even an empty file or a directory gives EEXIST.
            if (existing == None) fresh(); else fail(DataStream::FileIOError, "Failed to create file: " + exists);
            break;
        case 1:
            // Mode 1 reuses an empty file, refuses one of another size and keeps a same-size file
            // as it is.
            if (existing == None || existing == Empty) fresh();
            else if (existing == OtherSize) fail(DataStream::FileChanged, "File has unexpected size.");
            else if (existing == Directory) fail(DataStream::FileIOError, "Failed to create file: " + isDir);
            break;
        case 2:
            // Mode 2 always writes the new file; an existing entry goes to the backup path unless
            // a backup is already there.
            fresh();
            if (existing != None && existing != OldBackup) e.backup = original;
            break;
        case 3:
            // Mode 3 replaces files of any size but not a directory.
            if (existing == Directory) fail(DataStream::FileIOError, "Failed to create file: " + isDir);
            else fresh();
            break;
        }
        return e;
    }
    // A resumed part file was written by the test with 'p' bytes; a fresh one holds preallocated
    // zeros.
    const std::string data = resumed ? std::string(kSize, 'p') : zeros;
    auto moved = [&] {
        e.destination = data;
        // Ownership and mode are checked only for a file this task made, not for one the test
        // wrote.
        e.created = !resumed;
    };
    switch (mode) {
    case 0:
        // Any existing entry blocks the move in mode 0; the part file and its directory stay.
        if (existing == None) moved();
        else { fail(DataStream::FileIOError, "Failed to move part file: " + exists); e.partLeft = true; }
        break;
    case 2:
        // The move replaces the destination, moving an existing one to the backup path as in the
        // in-place mode 2.
        moved();
        if (existing != None && existing != OldBackup) e.backup = original;
        break;
    case 3:
        // A directory blocks the move; files of any size are replaced.
        if (existing == Directory) { fail(DataStream::FileIOError, "Failed to move part file: " + isDir); e.partLeft = true; }
        else moved();
        break;
    }
    return e;
}

// Reads a file's bytes, or returns a mark for a directory or a missing path.
std::string contentOf(const fs::path& path) {
    const Stat st = statOf(path);
    if (!st.exists) return kNoneMark;
    if (st.dir) return kDirMark;
    return tw::test::readFile(path);
}

// 84 runs: modes 0, 2 and 3 take all 24 combinations of destination, part files and resume, and
// mode 1 takes its 12 without part files.
TEST(CreateFilesTask, OverwriteModesAgainstExistingDestinations) {
    TW_REQUIRE_ETC_SANDBOX();
    for (uint32_t mode = 0; mode <= 3; ++mode) {
        for (Existing existing : {None, SameSize, OtherSize, Empty, Directory, OldBackup}) {
            for (bool partFiles : {false, true}) {
                if (partFiles && mode == 1) continue;  // refused by the manifest
                for (bool resumed : {false, true}) {
                    SCOPED_TRACE("mode " + std::to_string(mode) + ", " + existingName(existing) +
                                 (partFiles ? ", part files" : "") + (resumed ? ", resumed" : ", fresh"));
                    Tree tree;
                    const fs::path dest = tree / "sub" / "f";
                    // The backup sits beside the destination; the part file sits in a ".qivpart_"
                    // directory in the destination's directory.
                    const fs::path backup = fs::path(dest.string() + ".qivbak_" + kId);
                    const fs::path partDir = tree / "sub" / (".qivpart_" + kId);
                    const fs::path part = partDir / "f";
                    // The parent is made and handed over first, so every case starts with "sub"
                    // owned by the account.
                    fs::create_directories(dest.parent_path());
                    Tree::own(dest.parent_path());
                    switch (existing) {
                    case None: break;
                    case SameSize: tree.write("sub/f", std::string(kSize, 'o')); break;
                    case OtherSize: tree.write("sub/f", std::string(10, 'x')); break;
                    case Empty: tree.write("sub/f", ""); break;
                    case Directory: fs::create_directory(dest); Tree::own(dest); break;
                    case OldBackup:
                        tree.write("sub/f", std::string(kSize, 'o'));
                        tree.write("sub/f.qivbak_" + kId, "older");
                        break;
                    }
                    // The part file is given its full size, so a successful move shows 'p' bytes
                    // at the destination.
                    if (partFiles && resumed) tree.write("sub/.qivpart_" + kId + "/f", std::string(kSize, 'p'));

                    Spec spec;
                    spec.files = {dest};
                    spec.sizes = {kSize};
                    spec.overwrite = mode;
                    spec.partFiles = partFiles;
                    spec.resumed = resumed;
                    // One range of blocks 1 to 2, inside the single file, so a resumed file counts
                    // as holding received data and is opened in place rather than made afresh.
                    spec.acked = {1, 2};
                    TaskRun run(spec);
                    const RetVal status = run.run();
                    const Expected e = expectedOutcome(mode, existing, partFiles, resumed);
                    EXPECT_EQ(e.code, status.code) << status.message;
                    EXPECT_EQ(e.message, status.message);
                    // A failure names file 0 and sets the completed count to kFailed; a success
                    // completes every action.
                    if (e.code != DataStream::Success) {
                        EXPECT_EQ(0u, status.fileIndex);
                        EXPECT_EQ(CreateFilesTask::kFailed, run.task.completedCount());
                    } else {
                        EXPECT_EQ(static_cast<int64_t>(run.task.actionCount()), run.task.completedCount());
                    }
                    EXPECT_EQ(e.destination, contentOf(dest));
                    EXPECT_EQ(e.backup, contentOf(backup));
                    EXPECT_EQ(e.partLeft, statOf(part).exists);
                    if (partFiles) {
                        // The part directory goes with its last part file in
                        // every mode; it stays only while a part file is left.
                        const bool dirKept = e.partLeft;
                        EXPECT_EQ(dirKept, statOf(partDir).exists);
                        if (dirKept) {
                            EXPECT_EQ(sMaker.uid, statOf(partDir).uid);
                            EXPECT_EQ(0755u, statOf(partDir).mode);
                        }
                    }
                    // Made by the task as the account, with 0666 less the umask.
                    if (e.created) {
                        EXPECT_EQ(sMaker.uid, statOf(dest).uid);
                        EXPECT_EQ(0644u, statOf(dest).mode);
                    }
                }
            }
        }
    }
}

// A resumed manifest whose ranges belong to another receiver instance takes
// the flushed list (empty here): the file is made afresh.
TEST(CreateFilesTask, ResumeRangesOfAnotherReceiverDoNotHoldTheFile) {
    TW_REQUIRE_ETC_SANDBOX();
    Tree tree;
    const fs::path dest = tree.write("f", std::string(10, 'x'));
    Spec spec;
    spec.files = {dest};
    spec.sizes = {kSize};
    spec.resumed = true;
    spec.acked = {0, 3};
    // The next instance id no longer matches the manifest's "bi", so the 10-byte file is replaced
    // by kSize zeros although the manifest is resumed.
    TaskRun run(spec, Clock::real(), kInstance + 1);
    EXPECT_EQ(DataStream::Success, run.run().code);
    EXPECT_EQ(std::string(kSize, '\0'), tw::test::readFile(dest));

    // Only files holding a received block stay in place: with block 4 (in
    // the second file only) received, the first file is made afresh and the
    // missing second one refused; with block 0, the first file (now of the
    // right size) is kept and the second made afresh.
    Tree other;
    // Two files of 1000 and 200 bytes in one set; which file holds the acked block decides which
    // one may be kept.
    Spec two;
    two.files = {other / "a", other / "b"};
    two.sizes = {kSize, 200};
    two.resumed = true;
    // Block 4 lies in "b": "a" is rewritten with zeros even at the right size, and the missing "b"
    // is refused with file index 1.
    two.acked = {4, 4};
    other.write("a", std::string(kSize, 'a'));
    TaskRun second(two);
    const RetVal refused = second.run();
    EXPECT_EQ(DataStream::FileChanged, refused.code);
    EXPECT_EQ("File has unexpected size.", refused.message);
    EXPECT_EQ(1u, refused.fileIndex);
    EXPECT_EQ(std::string(kSize, '\0'), tw::test::readFile(other / "a"));
    // "a" is restored and block 0 marked received, so "a" is kept; "b" holds no received block, so
    // its 5 bytes are replaced by 200 zeros.
    other.write("a", std::string(kSize, 'a'));
    two.acked = {0, 0};
    other.write("b", "short");
    TaskRun third(two);
    EXPECT_EQ(DataStream::Success, third.run().code);
    EXPECT_EQ(std::string(kSize, 'a'), tw::test::readFile(other / "a"));
    EXPECT_EQ(std::string(200, '\0'), tw::test::readFile(other / "b"));
}

// ---- Failures ----------------------------------------------------------

TEST(CreateFilesTask, FailureTexts) {
    TW_REQUIRE_ETC_SANDBOX();
    struct Case {
        const char* name;
        std::function<void(Tree&, Spec&)> setUp;
        DataStream::Error code;
        std::string message;
        uint64_t index;
    };
    // Each case starts from one kSize data file "f" in a fresh tree and edits the tree and spec;
    // index is the file index the failure must name.
    const std::vector<Case> cases = {
        {"part file of another size",
         [](Tree& t, Spec& s) {
             s.partFiles = true;
             // Five bytes where kSize are expected.
             t.write(".qivpart_" + kId + "/f", "short");
         },
         DataStream::FileChanged, "Part file has unexpected size.", 0},
        {"resumed part file missing",
         [](Tree&, Spec& s) {
             // Resumed with part files but no part file on disk: the same text as a part file of
             // the wrong size.
             s.partFiles = true;
             s.resumed = true;
             s.acked = {0, 0};
         },
         DataStream::FileChanged, "Part file has unexpected size.", 0},
        {"parent is a file",
         [](Tree& t, Spec& s) {
             t.write("plain", "x");
             s.files = {t / "plain" / "f"};
         },
         DataStream::FileIOError, "Failed to create file: " + q7::errnoString(ENOTDIR), 0},
        {"part directory under a file",
         [](Tree& t, Spec& s) {
             t.write("plain", "x");
             s.files = {t / "plain" / "f"};
             s.partFiles = true;
         },
         DataStream::FileIOError, "Failed to create directory: " + std::string(strerror(ENOTDIR)), 0},
        {"missing directory chain under a file",
         [](Tree& t, Spec& s) {
             t.write("plain", "x");
             s.files = {t / "missing" / "f"};
             // "missing" is a link to a plain file, so the directory chain cannot be made through
             // it.
             fs::create_symlink(t / "plain", t / "missing");
             Tree::own(t / "missing");
         },
         DataStream::FileIOError, "Failed to create file: " + q7::errnoString(ENOTDIR), 0},
        {"directory the user may not write",
         [](Tree& t, Spec& s) {
             // Made by root and never handed over, so the account cannot create anything in it.
             fs::create_directory(t / "locked");
             s.files = {t / "locked" / "f"};
         },
         DataStream::FileIOError, "Failed to create file: " + q7::errnoString(EACCES), 0},
        {"backup in a directory the user may not write",
         [](Tree& t, Spec& s) {
             fs::create_directory(t / "locked");
             // Mode 2 must move the existing file aside, which needs write access to the
             // directory.
             std::ofstream((t / "locked" / "f").string()) << "x";
             s.files = {t / "locked" / "f"};
             s.overwrite = 2;
         },
         DataStream::FileIOError, "Failed to backup existing file: " + q7::errnoString(EACCES), 0},
        {"empty directory over a file",
         [](Tree& t, Spec& s) {
             t.write("notdir", "x");
             // The directory entry has file index 1, after the single data file.
             s.emptyDirs = {t / "notdir"};
         },
         DataStream::FileIOError, "Failed to create directory: path already exists as non-directory", 1},
        {"non-empty file where an empty file goes, mode 0",
         [](Tree& t, Spec& s) {
             t.write("e", "x");
             s.emptyFiles = {t / "e"};
             // A non-empty file where an empty one goes is refused in mode 0 by size, not as an
             // existing file.
             s.overwrite = 0;
         },
         DataStream::FileChanged, "File has unexpected size.", 1},
        {"second data file fails",
         [](Tree& t, Spec& s) {
             t.write("g", "x");
             s.files.push_back(t / "g");
             s.sizes.push_back(10);
             // File 0 is made first; the existing "g" then fails under mode 0 with index 1.
             s.overwrite = 0;
         },
         DataStream::FileIOError, "Failed to create file: " + q7::errnoString(EEXIST), 1},
    };
    // Any trigger a failed task raises must be the start trigger.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        Spec spec;
        spec.files = {tree / "f"};
        spec.sizes = {kSize};
        c.setUp(tree, spec);
        TaskRun run(spec);
        const RetVal status = run.run();
        EXPECT_EQ(c.code, status.code);
        EXPECT_EQ(c.message, status.message);
        EXPECT_EQ(c.index, status.fileIndex);
        EXPECT_EQ(CreateFilesTask::kFailed, run.task.completedCount());
        // A failed task raises no completion trigger.
        for (const auto& trigger : run.triggers) EXPECT_EQ("recv.transferStarted", trigger->name());
    }
}

// With continue-on-error (manifest flag 0x100) a file that cannot be made is
// marked in the stream (0x40 for code 8, 0x80 for code 7), its error kept
// under its index, and the task goes on; a marked part file is not moved.
TEST(CreateFilesTask, ContinueOnErrorMarksTheFileAndGoesOn) {
    TW_REQUIRE_ETC_SANDBOX();
    for (bool partFiles : {false, true}) {
        SCOPED_TRACE(partFiles ? "part files" : "in place");
        Tree tree;
        Spec spec;
        spec.files = {tree / "a", tree / "b", tree / "c"};
        spec.sizes = {kSize, kSize, kSize};
        spec.emptyDirs = {tree / "notdir"};
        // Continue-on-error; the expected marks per failure code are in the comment above the
        // test.
        spec.flags = 0x100;
        spec.partFiles = partFiles;
        // Mode 3 with part files, so only the short part file fails; mode 0 in place, so only the
        // existing "b" fails.
        spec.overwrite = partFiles ? 3 : 0;
        if (partFiles) {
            tree.write(".qivpart_" + kId + "/b", "short");  // code 7
        } else {
            tree.write("b", "x");  // code 8
        }
        tree.write("notdir", "x");
        Manifest manifest;
        ASSERT_EQ(0u, manifest.initNoChecks(manifestText(spec), makerUser()));
        // The task is driven through ReceiverFileManager here: markFilesTransferred releases the
        // latch and finish waits for the task.
        ReceiverFileWriter writer;
        CreateFilesSyncManager sync;
        ReceiverFileManager stream(ReceiverTransferId(), &writer, &sync, nullptr, nullptr);
        ASSERT_EQ(DataStream::Success, stream.setManifest(&manifest).code);
        EXPECT_TRUE(stream.markFilesTransferred());
        EXPECT_EQ(DataStream::Success, stream.finish().code);
        EXPECT_EQ(static_cast<int64_t>(stream.createFilesTask()->actionCount()),
                  stream.createFilesTask()->completedCount());
        EXPECT_EQ(kSize, fs::file_size(tree / "a"));
        EXPECT_EQ(kSize, fs::file_size(tree / "c"));
        // The error list and write errors are read under the stream's mutex.
        std::lock_guard<Mutex> lock(stream.mutex());
        // Indexed by file index: "b" is 1 and "notdir" is 3, after the three data files.
        EXPECT_EQ(partFiles ? 0x80 : 0x40, stream.fileErrorList()[1]);
        EXPECT_EQ(0x40, stream.fileErrorList()[3]);
        ASSERT_EQ(2u, stream.writeErrors().size());
        EXPECT_EQ(1u, stream.writeErrors().at(1).status.fileIndex);
        EXPECT_EQ(partFiles ? "Part file has unexpected size." : "Failed to create file: " + q7::errnoString(EEXIST),
                  stream.writeErrors().at(1).status.message);
        EXPECT_EQ("Failed to create directory: path already exists as non-directory",
                  stream.writeErrors().at(3).status.message);
        // The marked part file keeps its content and nothing is moved to "b".
        if (partFiles) {
            EXPECT_EQ("short", tw::test::readFile(tree / (".qivpart_" + kId) / "b"));
            EXPECT_FALSE(fs::exists(tree / "b"));
        } else {
            EXPECT_EQ("x", tw::test::readFile(tree / "b"));
        }
    }
}

// A user that cannot be taken on: code 6, nothing made.
TEST(CreateFilesTask, UserIdentityRequired) {
    TW_REQUIRE_ETC_SANDBOX();
    Tree tree;
    Spec spec;
    spec.files = {tree / "f"};
    spec.sizes = {kSize};
    Manifest manifest;
    // The user is never authenticated, so the task refuses before touching the tree; no unlatch is
    // needed before join.
    ASSERT_EQ(0u, manifest.initNoChecks(manifestText(spec), User::createAsUserNoPassword("twmaker", sMaker.uid)));
    CreateFilesSyncManager sync;
    CreateFilesTask task(&sync, nullptr);
    ASSERT_TRUE(task.start(&manifest, nullptr));
    task.join();
    EXPECT_EQ(DataStream::NoUserPermissions, task.lastError().code);
    EXPECT_EQ(CreateFilesTask::kFailed, task.completedCount());
    EXPECT_FALSE(fs::exists(tree / "f"));
}

// Empty files accept an existing empty file under mode 0; an executable flag
// gives mode 0777 less the umask; a missing directory chain is made.
TEST(CreateFilesTask, EmptyFilesDirectoriesAndRights) {
    TW_REQUIRE_ETC_SANDBOX();
    Tree tree;
    tree.write("e0", "");
    Spec spec;
    spec.files = {tree / "x" / "y" / "exe", tree / "plain"};
    spec.sizes = {kSize, 1};
    // Five flags for two data files, two empty files and one directory; only the first marks its
    // file executable.
    spec.fileFlags = {1, 0, 0, 0, 0};
    // "e0" already exists empty, which mode 0 accepts; "e1" needs a new directory.
    spec.emptyFiles = {tree / "e0", tree / "new" / "e1"};
    spec.emptyDirs = {tree / "dir" / "deeper"};
    spec.overwrite = 0;
    TaskRun run(spec);
    ASSERT_EQ(DataStream::Success, run.run().code);
    EXPECT_EQ(0755u, statOf(spec.files[0]).mode);
    EXPECT_EQ(0644u, statOf(spec.files[1]).mode);
    EXPECT_EQ(1u, fs::file_size(spec.files[1]));
    EXPECT_EQ(0u, fs::file_size(spec.emptyFiles[0]));
    EXPECT_EQ(0u, fs::file_size(spec.emptyFiles[1]));
    // Directories the task makes on the way, and the files in them, also belong to the account.
    for (const fs::path& path : {spec.files[0], spec.files[0].parent_path(), spec.emptyFiles[1],
                                 spec.emptyDirs[0], spec.emptyDirs[0].parent_path()})
        EXPECT_EQ(sMaker.uid, statOf(path).uid) << path;
    EXPECT_TRUE(statOf(spec.emptyDirs[0]).dir);
    EXPECT_EQ(0755u, statOf(spec.emptyDirs[0]).mode);
}

// With flag 0x80 a destination newer than the source stays and the part
// file goes; a part file moved by an earlier attempt counts as moved.
TEST(CreateFilesTask, KeptNewerDestinationAndAlreadyMovedPartFile) {
    TW_REQUIRE_ETC_SANDBOX();
    {
        Tree tree;
        const fs::path dest = tree.write("f", "newer");
        Spec spec;
        spec.files = {dest};
        spec.sizes = {kSize};
        spec.partFiles = true;
        spec.flags = 0x80;
        // An mtime far older than the file the test just wrote, so the destination counts as newer
        // and stays.
        spec.mtimes = {1000000};  // 1970: older than the file just written
        TaskRun run(spec);
        EXPECT_EQ(DataStream::Success, run.run().code);
        EXPECT_EQ("newer", tw::test::readFile(dest));
        EXPECT_FALSE(fs::exists(tree / (".qivpart_" + kId) / "f"));
    }
    {
        Tree tree;
        Spec spec;
        spec.files = {tree / "f"};
        spec.sizes = {kSize};
        spec.partFiles = true;
        spec.overwrite = 0;
        Manifest manifest;
        ASSERT_EQ(0u, manifest.initNoChecks(manifestText(spec), makerUser()));
        CreateFilesSyncManager sync;
        CreateFilesTask task(&sync, nullptr);
        ASSERT_TRUE(task.start(&manifest, nullptr));
        // One completed action means the part file is made and the task waits on its latch.
        ASSERT_TRUE(tw::test::waitFor([&] { return task.completedCount() == 1; }));
        // An earlier attempt moved it.
        fs::rename(tree / (".qivpart_" + kId) / "f", tree / "f");
        task.unlatchTransfer();
        task.join();
        EXPECT_EQ(DataStream::Success, task.lastError().code);
        EXPECT_EQ(kSize, fs::file_size(tree / "f"));
    }
}

// Preallocation: fallocate unsupported falls back to ftruncate; when both
// fail the file is removed, except an existing file reopened under mode 1.
TEST(CreateFilesTask, PreallocationFaults) {
    TW_REQUIRE_ETC_SANDBOX();
    struct Case {
        int fallocateErrno;
        int ftruncateErrno;
        bool partFiles;
        bool existingEmpty;  // mode 1 over an existing empty file
        bool fails;
    };
    // Rows with a ftruncate errno of 0 show the fallback succeeding; the others make both calls
    // fail.
    const std::vector<Case> cases = {
        {EOPNOTSUPP, 0, false, false, false}, {EOPNOTSUPP, 0, true, false, false},
        {EIO, EIO, false, false, true},       {ENOSPC, ENOSPC, false, false, true},
        {ENOSPC, ENOSPC, true, false, true},  {EIO, EIO, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strerror(c.fallocateErrno)) + (c.partFiles ? ", part file" : "") +
                     (c.existingEmpty ? ", existing empty file" : ""));
        Tree tree;
        if (c.existingEmpty) tree.write("f", "");
        Spec spec;
        spec.files = {tree / "f"};
        spec.sizes = {kSize};
        spec.partFiles = c.partFiles;
        // Mode 1 reopens the existing empty file; the other rows create the file under mode 3.
        spec.overwrite = c.existingEmpty ? 1 : 3;
        TaskRun run(spec);
        // Set after the task is built and cleared right after its run, since the faults are shared
        // by every later task.
        CreateFilesTask::setPreallocateFaults(c.fallocateErrno, c.ftruncateErrno);
        const RetVal status = run.run();
        CreateFilesTask::setPreallocateFaults(0, 0);
        const fs::path written = c.partFiles ? tree / (".qivpart_" + kId) / "f" : tree / "f";
        if (!c.fails) {
            EXPECT_EQ(DataStream::Success, status.code) << status.message;
            EXPECT_EQ(kSize, fs::file_size(tree / "f"));
            continue;
        }
        EXPECT_EQ(DataStream::FileIOError, status.code);
        // The message carries ftruncate's errno, the last call that failed.
        EXPECT_EQ("Failed to preallocate file: " + q7::errnoString(c.ftruncateErrno), status.message);
        // Only the reopened existing file survives a failed preallocation.
        EXPECT_EQ(c.existingEmpty, fs::exists(written));
    }
}

// ---- Latch, suspension and abort ---------------------------------------

// The latch is waited for in 300 ms slices of the task's clock; an abort
// seen at the end of a slice ends the task with code 2, whether it waits to
// move part files or to raise the completion trigger.
TEST(CreateFilesTask, AbortWhileWaitingForTheLatch) {
    TW_REQUIRE_ETC_SANDBOX();
    for (bool partFiles : {true, false}) {
        SCOPED_TRACE(partFiles ? "part files" : "trigger only");
        Tree tree;
        Spec spec;
        spec.files = {tree / "f"};
        spec.sizes = {kSize};
        spec.partFiles = partFiles;
        // On this fake clock each latch sleep goes through the hook instead of waiting.
        tw::test::FakeClock clock;
        TaskRun run(spec, clock);
        std::atomic<unsigned> slices{0};
        std::atomic<uint64_t> sliceMs{0};
        CreateFilesTask* task = &run.task;
        // Records each slice's length and aborts in the third; exactly three slices show the abort
        // is seen at the end of that slice.
        clock.setSleepHook([&, task](uint32_t ms) {
            sliceMs = ms;
            if (++slices == 3) task->abort();
        });
        TriggerManager::get()->takeQueuedTriggers();
        // Started without an unlatch, so the task can only end through the abort.
        ASSERT_TRUE(run.task.start(&run.manifest, nullptr));
        run.task.join();
        EXPECT_EQ(3u, slices.load());
        EXPECT_EQ(CreateFilesTask::kLatchSliceMs, sliceMs.load());
        EXPECT_EQ(DataStream::Aborted, run.task.lastError().code);
        EXPECT_EQ(CreateFilesTask::kFailed, run.task.completedCount());
        // The part file stays where it is; no completion trigger.
        EXPECT_EQ(partFiles, fs::exists(tree / (".qivpart_" + kId) / "f"));
        auto triggers = TriggerManager::get()->takeQueuedTriggers();
        ASSERT_EQ(1u, triggers.size());
        EXPECT_EQ("recv.transferStarted", triggers[0]->name());
    }
}

// A task suspended before it starts creates nothing; an abort ends it.
// Resumed instead, it runs to the end.
TEST(CreateFilesTask, SuspendResumeAbort) {
    TW_REQUIRE_ETC_SANDBOX();
    for (bool abort : {true, false}) {
        Tree tree;
        Spec spec;
        spec.files = {tree / "f"};
        spec.sizes = {kSize};
        TaskRun run(spec);
        // Suspended before start, so the abort finds nothing created.
        run.task.suspend();
        ASSERT_TRUE(run.task.start(&run.manifest, nullptr));
        if (abort) {
            run.task.abort();
            run.task.join();
            EXPECT_EQ(DataStream::Aborted, run.task.lastError().code);
            EXPECT_FALSE(fs::exists(tree / "f"));
        } else {
            // Resume alone is not enough to finish: the latch must still be released before join
            // returns.
            run.task.resume();
            run.task.unlatchTransfer();
            run.task.join();
            EXPECT_EQ(DataStream::Success, run.task.lastError().code);
            EXPECT_TRUE(fs::exists(tree / "f"));
        }
    }
    // Join and unlatch on a task never started return at once.
    CreateFilesSyncManager sync;
    // Never started, so these calls have no task to wait for.
    CreateFilesTask idle(&sync, nullptr);
    idle.unlatchTransfer();
    idle.join();
}

// The sync manager hands out one mutex per transfer id and forgets it with
// its last user.
TEST(CreateFilesTask, SyncManagerCountsUsers) {
    CreateFilesSyncManager sync;
    // The same name gives the same mutex and counts a second user.
    Mutex& first = sync.getTransferOpLock("a");
    Mutex& again = sync.getTransferOpLock("a");
    EXPECT_EQ(&first, &again);
    EXPECT_NE(&first, &sync.getTransferOpLock("b"));
    sync.relinquishTransferOpLock("a");
    sync.relinquishTransferOpLock("b");
    // An unknown name is ignored; "b" is gone and "a" still has one user, so one entry remains.
    sync.relinquishTransferOpLock("unknown");
    EXPECT_EQ(1u, sync.size());
    sync.relinquishTransferOpLock("a");
    EXPECT_EQ(0u, sync.size());
}

// A file larger than a set travels in shares, one per set, and the sets of
// one transfer may run in any order. The first to come creates the file under
// the overwrite mode; the others open it in place and keep what is already
// written there. After a restart (a new receive server knows nothing of the
// earlier sets) "always overwrite" still keeps a file of the exact size, and
// "never overwrite" refuses rather than write into a file it cannot tell
// from the user's.
TEST(CreateFilesTask, TheSetsOfASplitFileWriteIntoOneFile) {
    TW_REQUIRE_ETC_SANDBOX();
    constexpr uint64_t kWhole = 3000;
    struct Row {
        uint32_t mode;
        bool laterSetFirst;
        // The expected refusal text when the late set runs after the restart, or null when it
        // succeeds.
        const char* refusalAfterRestart;  // null: the shares are kept
    };
    const std::string exists = "Failed to create file: " + q7::errnoString(EEXIST);
    const Row rows[] = {
        {0, false, exists.c_str()}, {0, true, exists.c_str()}, {1, false, nullptr},
        {1, true, nullptr},         {3, false, nullptr},       {3, true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("mode " + std::to_string(row.mode) + (row.laterSetFirst ? ", later share first" : ""));
        Tree tree;
        const fs::path big = tree / "big";
        Spec first;
        first.files = {big};
        first.sizes = {kWhole};
        first.overwrite = row.mode;
        // Two sets share the 3000-byte file: the first covers bytes 0 to 2000, the second, from
        // offset 2000, bytes 2000 to 3000.
        first.setSize = 2;
        first.setBytes = 2000;
        Spec second = first;
        second.setBytes = 1000;
        second.offset = 2000;
        const Spec& early = row.laterSetFirst ? second : first;
        const Spec& late = row.laterSetFirst ? first : second;

        CreateFilesSyncManager sync;
        // Each set runs as its own task on the given sync manager, all the way to join.
        auto runSet = [&](CreateFilesSyncManager& manager, const Spec& spec) {
            Manifest manifest;
            EXPECT_EQ(0u, manifest.initNoChecks(manifestText(spec), makerUser())) << manifest.lastErrorMessage();
            CreateFilesTask task(&manager, nullptr);
            EXPECT_TRUE(task.start(&manifest, nullptr));
            task.unlatchTransfer();
            task.join();
            return task.lastError();
        };
        // The early set's share arrives before the late set starts.
        const uint64_t begin = early.offset;
        // For the second set first, begin is 2000 and end 3000; otherwise begin 0 and end 2000.
        const uint64_t end = early.offset + (row.laterSetFirst ? 1000 : 2000);
        ASSERT_EQ(DataStream::Success, runSet(sync, early).code);
        std::string expected(kWhole, '\0');
        {
            // Writes 'e' over the early share's bytes as received data would, and marks the same
            // bytes in the expected content.
            std::fstream out(big.string(), std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(std::streamoff(begin));
            out << std::string(end - begin, 'e');
            std::fill(expected.begin() + std::ptrdiff_t(begin), expected.begin() + std::ptrdiff_t(end), 'e');
        }
        // The late set runs on the same sync manager and must open the file in place, keeping the
        // 'e' bytes.
        const RetVal late1 = runSet(sync, late);
        EXPECT_EQ(DataStream::Success, late1.code) << late1.message;
        EXPECT_TRUE(tw::test::readFile(big) == expected) << "the early share is kept";

        // A fresh sync manager knows of no earlier set, as after a restart.
        CreateFilesSyncManager restarted;
        const RetVal late2 = runSet(restarted, late);
        // Only mode 0 refuses, with EEXIST; modes 1 and 3 keep the exact-size file.
        if (row.refusalAfterRestart) {
            EXPECT_EQ(DataStream::FileIOError, late2.code);
            EXPECT_EQ(row.refusalAfterRestart, late2.message);
        } else {
            EXPECT_EQ(DataStream::Success, late2.code) << late2.message;
        }
        EXPECT_TRUE(tw::test::readFile(big) == expected) << "the early share is kept after a restart";

        // The transfer's final sub-transfer forgets its shared files.
        EXPECT_EQ(1u, sync.createdTransferCount());
        // A completion sub-transfer for the same file carries no bytes and clears the shared
        // record.
        Spec completion = first;
        completion.flags = Manifest::Flag_Completion;
        completion.setBytes = 0;
        ASSERT_EQ(DataStream::Success, runSet(sync, completion).code);
        EXPECT_EQ(0u, sync.createdTransferCount());
    }
}

// Part files with a cancel token are registered with the lifetime manager
// (in memory here) before they are made, and forgotten once moved.
TEST(CreateFilesTask, PartFilesAreRegistered) {
    TW_REQUIRE_ETC_SANDBOX();
    Tree tree;
    Spec spec;
    spec.files = {tree / "f"};
    spec.sizes = {kSize};
    spec.partFiles = true;
    spec.cancelToken = "Tok_1";
    ReceiverLifetimeManager lifetime;
    // Initialized with an empty path and true, kept in memory as the comment above the test says.
    ASSERT_TRUE(lifetime.init("", true).success());
    ASSERT_TRUE(lifetime.start());
    Manifest manifest;
    ASSERT_EQ(0u, manifest.initNoChecks(manifestText(spec), makerUser()));
    CreateFilesSyncManager sync;
    CreateFilesTask task(&sync, &lifetime);
    ASSERT_TRUE(task.start(&manifest, nullptr));
    // The part file is made and the task waits on its latch, so it is not yet moved.
    ASSERT_TRUE(tw::test::waitFor([&] { return task.completedCount() == 1; }));
    // Not yet moved: a cleanup removes the registered part file.
    auto cleanup = lifetime.cleanupPendingFiles("Tok_1");
    ASSERT_TRUE(cleanup);
    ASSERT_TRUE(tw::test::waitFor([&] { return RequestDataBase::isReady(cleanup->getState()); }));
    EXPECT_FALSE(fs::exists(tree / (".qivpart_" + kId) / "f"));
    // The task still waits on its latch; abort ends it before join, and the lifetime manager is
    // stopped last.
    task.abort();
    task.join();
    lifetime.stop();
}

// ---- Triggers ----------------------------------------------------------

std::vector<std::string> argsOf(const Trigger& trigger) {
    return trigger.getArgs();
}

TEST(CreateFilesTask, TriggersCarryArgumentsAndBothInputs) {
    TW_REQUIRE_ETC_SANDBOX();
    for (bool token : {false, true}) {
        SCOPED_TRACE(token ? "token user" : "account user");
        Tree tree;
        Spec spec;
        // A name with a space checks the quoting in both trigger inputs.
        spec.files = {tree / "a", tree / "b c"};
        spec.sizes = {300, 20};
        spec.emptyFiles = {tree / "e"};
        spec.emptyDirs = {tree / "d"};
        // The keys are given as k, a and appear as a, k in the expected text.
        spec.userData = token ? "{\"k\":\"v\",\"a\":\"1\"}" : "";
        // Only the token case is resumed, with no acked ranges.
        spec.resumed = token;
        spec.acked = {};
        boost::intrusive_ptr<User> user =
            token ? User::createAsUserWithToken("twmaker", sMaker.uid, SharedTokenSessionId("tok-9", "sess"), {}, 0)
                  : makerUser();
        if (token) {
            ASSERT_TRUE(user->auth(""));
        }
        Manifest manifest;
        ASSERT_EQ(0u, manifest.initNoChecks(manifestText(spec), user)) << manifest.lastErrorMessage();
        CreateFilesSyncManager sync;
        CreateFilesTask task(&sync, nullptr);
        EXPECT_TRUE(task.triggersEnabled());
        TriggerManager::get()->takeQueuedTriggers();
        ASSERT_TRUE(task.start(&manifest, nullptr));
        // Four entries complete before the latch; the fifth action is the trigger step, which
        // waits for the unlatch.
        ASSERT_TRUE(tw::test::waitFor([&] { return task.completedCount() == 4; }));
        EXPECT_EQ(5u, task.actionCount());
        // Nothing completes before the latch.
        auto early = TriggerManager::get()->takeQueuedTriggers();
        // Only the start trigger is queued before the latch.
        ASSERT_EQ(1u, early.size());
        task.unlatchTransfer();
        task.join();
        ASSERT_EQ(DataStream::Success, task.lastError().code) << task.lastError().message;
        EXPECT_EQ(5, task.completedCount());
        auto later = TriggerManager::get()->takeQueuedTriggers();
        ASSERT_EQ(2u, later.size());

        const std::string a = (tree / "a").string(), b = (tree / "b c").string(), e = (tree / "e").string(),
                          d = (tree / "d").string();
        const std::string paths = "[" + quoted(a) + ", " + quoted(b) + ", " + quoted(e) + ", " + quoted(d) + "]";
        // The user data as the trigger writes it; "{}" when the manifest has none.
        const std::string userData = token ? "{\n  \"a\": \"1\",\n  \"k\": \"v\"\n }" : "{}";
        EXPECT_EQ("recv.transferStarted", early[0]->name());
        EXPECT_EQ((std::vector<std::string>{kId, "twmaker"}), argsOf(*early[0]));
        EXPECT_EQ("{\n \"inputFiles\": " + paths + ",\n \"outputFiles\": " + paths + ",\n \"userData\": " + userData +
                      ",\n \"resumed\": " + (token ? "true" : "false") + "\n}",
                  early[0]->getInputStream());

        // The third argument is the token's id for a token user and empty for an account user.
        const std::vector<std::string> args = {kId, "twmaker", token ? "tok-9" : ""};
        EXPECT_EQ("recv.transferComplete", later[0]->name());
        EXPECT_EQ(args, argsOf(*later[0]));
        std::string listing;
        // One line per entry: the quoted input path, a tab and the quoted output path, both the
        // same path here.
        for (const std::string& p : {a, b, e, d}) listing += quoted(p) + "\t" + quoted(p) + "\n";
        EXPECT_EQ(listing, later[0]->getInputStream());
        EXPECT_EQ("recv.transferComplete.json", later[1]->name());
        EXPECT_EQ(args, argsOf(*later[1]));
        EXPECT_EQ("{\n \"inputFiles\": " + paths + ",\n \"outputFiles\": " + paths + ",\n \"userData\": " + userData +
                      "\n}",
                  later[1]->getInputStream());
    }
}

// Which sub-transfers raise which events: a completion event raises no
// start event but both completion events; a non-final sub-transfer raises
// no completion event and still counts the step; a manifest that stores
// nothing still raises them once unlatched.
TEST(CreateFilesTask, TriggersBySubTransferKind) {
    TW_REQUIRE_ETC_SANDBOX();
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t setSize;
        std::vector<std::string> events;
    };
    // Flag 0x10 marks a completion event, flag 0x1 a manifest that stores no data; setSize 2 makes
    // the manifest one piece of a larger set.
    const std::vector<Case> cases = {
        {"completion event", 0x10, 2, {"recv.transferComplete", "recv.transferComplete.json"}},
        {"non-final piece", 0, 2, {"recv.transferStarted"}},
        {"no data stored", 0x1, 1, {"recv.transferStarted", "recv.transferComplete", "recv.transferComplete.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        Spec spec;
        spec.flags = c.flags;
        spec.setSize = c.setSize;
        // A completion manifest gets only an empty directory, which must not be made.
        if (c.flags & 0x10) {
            spec.emptyDirs = {tree / "d"};
        } else {
            spec.files = {tree / "f"};
            spec.sizes = {kSize};
        }
        TaskRun run(spec);
        ASSERT_EQ(DataStream::Success, run.run().code);
        EXPECT_EQ(static_cast<int64_t>(run.task.actionCount()), run.task.completedCount());
        std::vector<std::string> names;
        for (const auto& trigger : run.triggers) names.push_back(trigger->name());
        EXPECT_EQ(c.events, names);
        // A completion event and a manifest without data create nothing.
        if (c.flags) {
            EXPECT_FALSE(fs::exists(tree / "f") || fs::exists(tree / "d"));
        }
    }
}

// A trigger service not running when the task is made: no events and no
// trigger step (in a child, so that the service stays up for the others).
TEST(CreateFilesTask, NoTriggersWhenTheServiceIsNotRunning) {
    TW_REQUIRE_ETC_SANDBOX();
    // Stopping the trigger service is kept to a child process; each return value names the first
    // check that failed, and 0 means all passed.
    const tw::test::ChildResult child = tw::test::runInChild([] {
        TriggerManager::get()->stop();
        Tree tree;
        Spec spec;
        spec.files = {tree / "f"};
        spec.sizes = {kSize};
        TaskRun run(spec);
        if (run.task.triggersEnabled()) return 1;
        if (run.run().code != DataStream::Success) return 2;
        // Without a trigger step the single file is the only action.
        if (run.task.actionCount() != 1 || run.task.completedCount() != 1) return 3;
        return run.triggers.empty() ? 0 : 4;
    });
    EXPECT_EQ(0, child.exitCode()) << child.output;
}

} // namespace
} // namespace kz
