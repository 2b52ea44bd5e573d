// Scanning real trees as a real, sandboxed user: the test runs in a private
// copy of /etc inside its own mount namespace (see EtcSandbox), set up before
// any thread exists.
#include "server/manifest/manifestmaker.h"
#include "server/transfer/objectlisting.h"
#include "server/users/user.h"
#include "arch/Strings.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kz {
namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;
using Type = SandboxMapping::Path::Type;
using Mapping = ManifestMaker::FileMapping;

// Set once by the environment callback; its uid and gid are handed everything makeTree creates.
EtcSandbox::Account sScanner;
// Each makeTree call replaces it, releasing the directory object of the previous test.
std::unique_ptr<tw::test::TempDir> sDir;

// The accounts are added once the private /etc is up, before any test.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    // Must run once the private /etc is up so the account exists only there.
    sScanner = EtcSandbox::addUser("twscanner", "scan-Pw-1");
    initUser("", {}, {});
    return std::string();
}));

// The explicit chmod means the test's umask does not decide the mode; a.txt's 0755 is what gives
// its rows flags 1 where 0644 files give 0.
void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path.string()) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The fixture tree, under <temp>/root (the user's only root):
//   tree/  a.txt (0755), .hidden, .hdir/h.txt, x.qivpart_1, data.qivbak_old/in.txt,
//          empty.bin, emptydir/, excluded/only.tmp, sub/b.txt, fifo,
//          linkfile -> a.txt, linkdir -> sub, linkfifo -> fifo, dangling -> nowhere
//   out/   ok.txt, outfile -> <temp>/secret.txt
//   outd/  outdir -> <temp>/outside (holds f.txt)
//   loop/  sub/f.txt, sub/up -> ..
//   locked/ (root, 0700) with inside.txt
//   empty/
//   fifo
// Everything but locked/ belongs to the user.
fs::path makeTree() {
    sDir = std::make_unique<tw::test::TempDir>();
    const fs::path t = sDir->path();
    const fs::path r = t / "root";
    // outside sits next to root, not in it, so links into it lead out of the user's only root.
    for (const char* d : {"root", "root/tree", "root/tree/.hdir", "root/tree/data.qivbak_old", "root/tree/emptydir",
                          "root/tree/excluded", "root/tree/sub", "root/out", "root/outd", "root/loop", "root/loop/sub",
                          "root/locked", "root/empty", "outside"}) {
        fs::create_directories(t / d);
    }
    writeFile(r / "tree/a.txt", "hello", 0755);
    writeFile(r / "tree/.hidden", "h");
    writeFile(r / "tree/.hdir/h.txt", "h");
    writeFile(r / "tree/x.qivpart_1", "part");
    writeFile(r / "tree/data.qivbak_old/in.txt", "bak");
    writeFile(r / "tree/empty.bin", "");
    writeFile(r / "tree/excluded/only.tmp", "tmp");
    writeFile(r / "tree/sub/b.txt", "bb");
    // FIFOs, both inside tree and directly in root, to check that they are left out or refused.
    EXPECT_EQ(mkfifo((r / "tree/fifo").c_str(), 0644), 0);
    EXPECT_EQ(mkfifo((r / "fifo").c_str(), 0644), 0);
    fs::create_symlink("a.txt", r / "tree/linkfile");
    fs::create_symlink("sub", r / "tree/linkdir");
    fs::create_symlink("fifo", r / "tree/linkfifo");
    // Left dangling, to show such a link never appears whatever the link option.
    fs::create_symlink("nowhere", r / "tree/dangling");
    writeFile(r / "out/ok.txt", "ok");
    writeFile(t / "secret.txt", "secret");
    writeFile(t / "outside/f.txt", "f");
    // Absolute targets outside root: one to a file, one to a directory.
    fs::create_symlink(t / "secret.txt", r / "out/outfile");
    fs::create_symlink(t / "outside", r / "outd/outdir");
    writeFile(r / "loop/sub/f.txt", "f");
    // up points back at sub's parent, so following links would enter loop/sub again and again.
    fs::create_symlink("..", r / "loop/sub/up");
    writeFile(r / "locked/inside.txt", "x");
    // Hand everything to the user, then lock one directory away.
    for (fs::recursive_directory_iterator it(t), end; it != end; ++it) {
        EXPECT_EQ(lchown(it->path().c_str(), sScanner.uid, sScanner.gid), 0) << it->path();
    }
    // The top directory is not listed by the iterator, so it is chowned separately.
    EXPECT_EQ(chown(t.c_str(), sScanner.uid, sScanner.gid), 0);
    // Owned by root with mode 0700, the scanner running as the user gets Permission denied when it
    // tries to list it.
    EXPECT_EQ(chown((r / "locked").c_str(), 0, 0), 0);
    EXPECT_EQ(chmod((r / "locked").c_str(), 0700), 0);
    return r;
}

// Installs the global sandbox mapping for the scanner, a file root at root and a bucket under
// "s3", then returns an authenticated user object.
boost::intrusive_ptr<User> sandboxedScanner(const fs::path& root) {
    SandboxMapping mapping;
    mapping.userName = "twscanner";
    mapping.sandboxRoots[""] = SandboxMapping::Path(root.string());
    SandboxMapping::Path bucket;
    bucket.type = SandboxMapping::Path::S3;
    bucket.path = "/prefix";
    bucket.s3Bucket.bucketName = "bucket";
    bucket.s3Bucket.accessKeyId = "id";
    bucket.s3Bucket.secretKey = "secret";
    mapping.sandboxRoots["s3"] = bucket;
    std::string error;
    EXPECT_TRUE(setSandboxMapping(mapping, &error)) << error;
    auto user = User::createAsUserNoPassword("twscanner", sScanner.uid);
    EXPECT_TRUE(user->auth(""));
    return user;
}

struct ScanResult {
    bool ok = false;
    std::string error;
    std::vector<ManifestMaker::FileData> entries;
    uint32_t threadUid = 0;
};

// Scans on a thread running as the user, like an API worker does.
ScanResult scan(const boost::intrusive_ptr<User>& user, const std::vector<Mapping>& mappings, unsigned links,
                unsigned flags) {
    ScanResult result;
    // The scan runs on its own thread that drops to the user, so the main thread stays at its own
    // identity.
    std::thread thread([&] {
        User::allowDowngrade();
        // If the switch fails nothing is scanned, and the error text says so instead of a scan
        // error.
        if (!user->downgradePrivilege()) {
            result.error = "downgrade failed";
            return;
        }
        // Taken after the switch, so the tests can check that the scan really ran as the user.
        result.threadUid = geteuid();
        ManifestMaker maker;
        result.ok = maker.addFileMappings(mappings, user, links, flags, &result.error);
        // File entries first, then S3 ones.
        for (Type type : {Type::File, Type::S3}) {
            for (const auto& f : maker.getFiles(type)) result.entries.push_back(f);
        }
        // Restores the thread before it ends, after the maker has been read.
        User::upgradeThread();
    });
    thread.join();
    return result;
}

using Row = std::tuple<std::string, std::string, uint64_t, bool, uint32_t>;
// A set makes the comparison independent of the order the scan produced; each row is source,
// destination, size, empty-directory mark and flags.
std::set<Row> rows(const std::vector<ManifestMaker::FileData>& entries) {
    std::set<Row> out;
    for (const auto& f : entries) out.emplace(f.src, f.dest, f.size, f.emptyDir, f.flags);
    return out;
}

TEST(ManifestScan, WalksATreeAsTheUserWithLinkAndErrorOptions) {
    TW_REQUIRE_ETC_SANDBOX();
    const fs::path root = makeTree();
    auto user = sandboxedScanner(root);
    // The fourth argument excludes *.tmp, so excluded/ keeps no file and shows up as an empty
    // directory row.
    const std::vector<Mapping> tree = {Mapping("/tree", "dst", {}, {"*.tmp"})};

    // What every link option gives for the tree: hidden names, part files,
    // the backup directory, FIFOs and dangling links never appear.
    const std::set<Row> withoutLinks = {
        {"/tree/a.txt", "dst/a.txt", 5, false, 1},
        {"/tree/empty.bin", "dst/empty.bin", 0, false, 0},
        {"/tree/emptydir", "dst/emptydir", 0, true, 0},
        {"/tree/excluded", "dst/excluded", 0, true, 0},
        {"/tree/sub/b.txt", "dst/sub/b.txt", 2, false, 0},
    };
    // Following links adds the file link and the directory link's contents; linkfifo and dangling
    // still stay out.
    std::set<Row> withLinks = withoutLinks;
    withLinks.insert({"/tree/linkfile", "dst/linkfile", 5, false, 1});
    withLinks.insert({"/tree/linkdir/b.txt", "dst/linkdir/b.txt", 2, false, 0});

    // 0x10 is the option the failure cases below use to skip errors; here nothing fails, so both
    // must give the same rows.
    for (unsigned flags : {0u, 0x10u}) {
        for (unsigned links : {0u, 1u}) {
            SCOPED_TRACE("links " + std::to_string(links) + " flags " + std::to_string(flags));
            const ScanResult got = scan(user, tree, links, flags);
            ASSERT_TRUE(got.ok) << got.error;
            EXPECT_EQ(got.threadUid, sScanner.uid);
            EXPECT_EQ(rows(got.entries), links ? withLinks : withoutLinks);
            // A directory's files come before the entries below it.
            size_t lastTop = 0, firstBelow = got.entries.size();
            for (size_t i = 0; i < got.entries.size(); ++i) {
                const std::string& dest = got.entries[i].dest;
                const bool top = std::count(dest.begin(), dest.end(), '/') == 1 && !got.entries[i].emptyDir;
                if (top) lastTop = i;
                if (!top && firstBelow == got.entries.size()) firstBelow = i;
            }
            EXPECT_LT(lastTop, firstBelow);
        }
    }

    // Include patterns also decide which directories are entered.
    const ScanResult txt = scan(user, {Mapping("/tree", "d", {"*.txt"}, {})}, 1, 0);
    ASSERT_TRUE(txt.ok) << txt.error;
    // sub/b.txt lies below a directory that does not match.
    EXPECT_EQ(rows(txt.entries), (std::set<Row>{{"/tree/a.txt", "d/a.txt", 5, false, 1}}));
}

TEST(ManifestScan, SourcesAndFailures) {
    TW_REQUIRE_ETC_SANDBOX();
    const fs::path root = makeTree();
    auto user = sandboxedScanner(root);

    // The resolver's own refusal of a link leading out of the root.
    std::string outText;
    {
        // The expected error text is taken from sandboxPath itself, run as the user on its own
        // thread like the scan, so the case below compares against the exact wording.
        SandboxPath probe(fs::path("/out/outfile"));
        std::thread([&] {
            User::allowDowngrade();
            user->downgradePrivilege();
            EXPECT_FALSE(user->sandboxPath(&probe, &outText, nullptr, MustExist, 1));
            User::upgradeThread();
        }).join();
    }
    ASSERT_FALSE(outText.empty());
    std::string missingText;
    {
        SandboxPath probe(fs::path("/missing"));
        // This probe runs on the main thread without switching identity; only its message is kept.
        EXPECT_FALSE(user->sandboxPath(&probe, &missingText, nullptr, MustExist, 1));
    }

    // Built from strerror so the expected text matches the platform's wording for ELOOP.
    const std::string loopText =
        std::string("Failed to iterate over directory: ") + std::strerror(ELOOP) + ": \"/loop/sub/up\"";
    const std::string lockedText = "Failed to iterate over directory: Permission denied: \"/locked\"";
    struct Case {
        const char* what;
        std::vector<Mapping> mappings;
        unsigned links;
        unsigned flags;
        std::string error; // empty: success
        std::set<Row> entries;
    };
    // The cases show that 0x10 skips a refused file link or a missing source, but not a loop, an
    // unreadable directory or a directory link leading out.
    const std::vector<Case> cases = {
        {"link out of the root", {Mapping("/out", "o")}, 1, 0, outText, {}},
        {"link out of the root, skipped", {Mapping("/out", "o")}, 1, 0x10, "",
         {{"/out/ok.txt", "o/ok.txt", 2, false, 0}}},
        {"link out of the root, not followed", {Mapping("/out", "o")}, 0, 0, "",
         {{"/out/ok.txt", "o/ok.txt", 2, false, 0}}},
        // Its files are refused one by one (and skipped), but the directory
        // left empty cannot be recorded either.
        {"directory link out of the root, skipping errors", {Mapping("/outd", "o")}, 1, 0x10,
         "Input path /outd/outdir is located outside of the root directory.", {}},
        {"directory link out of the root, not followed", {Mapping("/outd", "o")}, 0, 0, "",
         {{"/outd", "o", 0, true, 0}}},
        {"link to an ancestor", {Mapping("/loop", "l")}, 1, 0, loopText, {}},
        {"link to an ancestor, skipping errors", {Mapping("/loop", "l")}, 1, 0x10, loopText, {}},
        {"link to an ancestor, not followed", {Mapping("/loop", "l")}, 0, 0, "",
         {{"/loop/sub/f.txt", "l/sub/f.txt", 1, false, 0}}},
        {"another owner's 0700 directory", {Mapping("/locked", "x")}, 1, 0, lockedText, {}},
        {"another owner's 0700 directory, skipping errors", {Mapping("/locked", "x")}, 1, 0x10, lockedText, {}},
        {"missing source", {Mapping("/missing", "m"), Mapping("/empty", "e")}, 1, 0, missingText, {}},
        {"missing source skipped", {Mapping("/missing", "m"), Mapping("/empty", "e")}, 1, 0x10, "",
         {{"/empty", "e", 0, true, 0}}},
        {"empty directory, destination with a slash", {Mapping("/empty", "a/b/")}, 1, 0, "",
         {{"/empty", "a/b", 0, true, 0}}},
        {"a hidden file named directly", {Mapping("/tree/.hidden", "h")}, 1, 0, "", {{"/tree/.hidden", "h", 1, false, 0}}},
        {"a file link as the source, not followed", {Mapping("/tree/linkfile", "f")}, 0, 0, "", {}},
        {"a FIFO as the source", {Mapping("/fifo", "f")}, 1, 0, "File type is not allowed: \"/fifo\"", {}},
        {"two mappings to one destination", {Mapping("/tree/a.txt", "same"), Mapping("/out/ok.txt", "same")}, 1, 0,
         "Manifest collision 'same': " + std::to_string(stringHash64("same", 0xcbf29ce484222325ull)) + "=same",
         {}},
        {"a file and an empty directory to one destination", {Mapping("/tree/a.txt", "same"), Mapping("/empty", "same")},
         1, 0, "Manifest collision 'same': " + std::to_string(stringHash64("same", 0xcbf29ce484222325ull)) + "=same",
         {}},
    };
    // Each case gets a fresh maker on a fresh thread, so earlier cases leave no entries behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScanResult got = scan(user, c.mappings, c.links, c.flags);
        // Success is expected exactly when no error text is given; entries are only compared for
        // successful scans.
        EXPECT_EQ(got.ok, c.error.empty());
        EXPECT_EQ(got.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(rows(got.entries), c.entries);
        }
    }
}

TEST(ManifestScan, UnsandboxedUserSeesAbsolutePaths) {
    TW_REQUIRE_ETC_SANDBOX();
    const fs::path root = makeTree();
    // A user without a sandbox, so sources are plain absolute paths and the destination only takes
    // the part below the mapped directory.
    auto user = User::createAsLocalNoPassword({});
    ASSERT_TRUE(user->auth(""));
    ManifestMaker maker;
    std::string error;
    ASSERT_TRUE(maker.addFileMappings({Mapping((root / "tree/sub").string(), "s")}, user, 1, 0, &error)) << error;
    EXPECT_EQ(rows(maker.getFiles(Type::File)),
              (std::set<Row>{{(root / "tree/sub/b.txt").string(), "s/b.txt", 2, false, 0}}));
    // Only b.txt, 2 bytes, is in the manifest.
    EXPECT_EQ(maker.calculateSize(), 2u);

    // Explicit records go where their source's root says, unchecked.
    ASSERT_TRUE(maker.addFileData({{"/nowhere/x", "rec", 3, 0, false, 0}}, user, &error)) << error;
    EXPECT_EQ(maker.fileCount(Type::File), 2u);
    // A second record aimed at the same destination is refused, as scanned entries are.
    EXPECT_FALSE(maker.addFileData({{"/nowhere/y", "rec", 3, 0, false, 0}}, user, &error));
    EXPECT_EQ(error.rfind("Manifest collision 'rec': ", 0), 0u) << error;
}

// ---- S3 through an in-memory listing ----------------------------------------

struct Object {
    std::string name;
    uint64_t size;
    uint64_t ms;
};

// Serves a given list of objects; unlike the first file's listing, its source and modification
// times come from the caller.
class MemoryListing : public s3file::RecursiveFileIteratorImpl {
public:
    MemoryListing(std::string source, std::vector<Object> objects)
        : mSource(std::move(source)), mObjects(std::move(objects)) {}
    Response begin() override { return Response(); }
    Response next() override {
        ++mAt;
        return Response();
    }
    bool isDone() const override { return mAt >= mObjects.size(); }
    bool isRecursive() const override { return true; }
    std::string name() const override { return isDone() ? "" : mObjects[mAt].name; }
    uint64_t size() const override { return isDone() ? 0 : mObjects[mAt].size; }
    uint64_t modifedTimeMsSinceEpoch() const override { return isDone() ? 0 : mObjects[mAt].ms; }
    std::string getSourceName() const override { return mSource; }

private:
    std::string mSource;
    std::vector<Object> mObjects;
    size_t mAt = 0;
};

// Read by the factory at each call, so a case sets it before its scan and the listing receives its
// own copy.
std::vector<Object> sListing;
// The path is ignored, so every S3 source lists the same objects under the prefix "src/".
Outcome<s3file::RecursiveFileIterator> memoryFactory(const SandboxPath&) {
    return Outcome<s3file::RecursiveFileIterator>(
        s3file::RecursiveFileIterator(std::make_unique<MemoryListing>("src/", sListing)));
}

TEST(ManifestScan, S3ListingsBecomeEntries) {
    TW_REQUIRE_ETC_SANDBOX();
    const fs::path root = makeTree();
    auto user = sandboxedScanner(root);
    // The patterns would exclude everything, yet the cases below still list every object, so they
    // have no effect on an S3 source.
    const std::vector<Mapping> mapping = {Mapping("s3:/src", "t", {"*.none"}, {"*"})};

    // Without object storage the listing cannot start.
    s3file::RecursiveFileIterator::setFactory(nullptr);
    const ScanResult none = scan(user, mapping, 1, 0);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "Failed to access file: Object storage is not available.: \"s3:/src\"");

    s3file::RecursiveFileIterator::setFactory(memoryFactory);
    struct Case {
        const char* what;
        std::vector<Object> objects;
        std::set<Row> entries;
    };
    const std::vector<Case> cases = {
        {"a directory marker with a child", {{"src/d/", 0, 0}, {"src/d/x", 4, 2}},
         {{"s3:/src/d/x", "t/d/x", 4, false, 0}}},
        {"an empty directory marker", {{"src/e/", 0, 0}}, {{"s3:/src/e", "t/e", 0, true, 0}}},
        {"names through . or .. are left out",
         {{"src/a/../x", 1, 0}, {"src/./y", 1, 0}, {"src/a/..", 1, 0}, {"src/ok", 1, 0}},
         {{"s3:/src/ok", "t/ok", 1, false, 0}}},
        {"hidden and part-file names, patterns ignored", {{"src/.h", 1, 0}, {"src/z.qivpart_1", 2, 0}},
         {{"s3:/src/.h", "t/.h", 1, false, 0}, {"s3:/src/z.qivpart_1", "t/z.qivpart_1", 2, false, 0}}},
        {"a file and an empty directory of one name", {{"src/n", 1, 0}, {"src/n/", 0, 0}},
         {{"s3:/src/n", "t/n", 1, false, 0}, {"s3:/src/n", "t/n", 0, true, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must be set before the scan, since the factory copies it when the listing starts.
        sListing = c.objects;
        const ScanResult got = scan(user, mapping, 1, 0);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(rows(got.entries), c.entries);
        for (const auto& f : got.entries) {
            if (f.dest == "t/d/x") {
                // The listing reports 2 for this object and the entry holds 2000.
                EXPECT_EQ(f.mtime, 2000u);
            }
        }
    }
    // Reset so the fake listing does not reach later tests.
    s3file::RecursiveFileIterator::setFactory(nullptr);
}

} // namespace
} // namespace kz
