// Resolving user paths inside sandbox roots on a real directory tree: links,
// "..", missing entries, bind mounts, S3 prefixes, and the resolution of the
// roots themselves.
#include "server/users/sandbox.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace fs = boost::filesystem;

namespace {

using kz::MayBeMissing;
using kz::MustExist;
using kz::SandboxMapping;
using kz::SandboxRoots;

void touch(const fs::path& p) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The resolved path, or "ERR:" and the error text.
std::string resolve(const SandboxRoots& roots, const std::string& userPath, kz::SandboxPathCheck check,
                    unsigned followLinks, kz::CanonicalCache* cache = nullptr) {
    kz::SandboxPath sp{fs::path(userPath)};
    std::string error;
    if (!kz::resolveSandboxPath(roots, &sp, &error, cache, check, followLinks)) return "ERR:" + error;
    return sp.resolvedPath.string();
}

SandboxMapping::Path s3Root(const std::string& prefix) {
    SandboxMapping::Path p;
    p.type = SandboxMapping::Path::S3;
    p.s3Bucket.bucketName = "bucket";
    p.s3Bucket.accessKeyId = "key";
    p.s3Bucket.secretKey = "secret";
    p.path = prefix;
    return p;
}

// @ stands for the canonical temporary directory:
//   @/u1              the unnamed root
//     a/b             file
//     a/dir/          directory
//     etc -> /etc, out -> @/outside/secret, outdir -> @/outside
//     dangling_in -> nothere, dangling_out -> @/outside/new
//     chain0 -> chain1 -> ... -> chain4 -> end (missing)
//     loop1 <-> loop2
//   @/outside/secret  file outside every root
//   @/realhome/u2, @/realhome/u3/f; @/home -> realhome; root "home2" at
//     @/home/u2 (its parent is a link), u2/peer -> ../u3
class SandboxPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(dir.path());
        const fs::path u1 = base / "u1";
        fs::create_directories(u1 / "a" / "dir");
        touch(u1 / "a" / "b");
        fs::create_directories(base / "outside");
        touch(base / "outside" / "secret");
        fs::create_symlink("/etc", u1 / "etc");
        fs::create_symlink(base / "outside" / "secret", u1 / "out");
        fs::create_symlink(base / "outside", u1 / "outdir");
        fs::create_symlink("nothere", u1 / "dangling_in");
        fs::create_symlink(base / "outside" / "new", u1 / "dangling_out");
        for (int i = 0; i < 4; ++i) {
            fs::create_symlink("chain" + std::to_string(i + 1), u1 / ("chain" + std::to_string(i)));
        }
        fs::create_symlink("end", u1 / "chain4");
        fs::create_symlink("loop2", u1 / "loop1");
        fs::create_symlink("loop1", u1 / "loop2");

        fs::create_directories(base / "realhome" / "u2");
        fs::create_directories(base / "realhome" / "u3");
        touch(base / "realhome" / "u3" / "f");
        fs::create_symlink("realhome", base / "home");
        fs::create_symlink("../u3", base / "realhome" / "u2" / "peer");

        roots[""].spec = SandboxMapping::Path((base / "u1").string());
        roots["home2"].spec = SandboxMapping::Path((base / "home" / "u2").string());
        roots["s3"].spec = s3Root("/tenant");
        roots["s3top"].spec = s3Root("");
        ASSERT_TRUE(kz::tryResolveSandboxRoots(roots));
    }

    std::string expand(const std::string& text) const { return replaceAll(text, "@", base.string()); }

    tw::test::TempDir dir;
    fs::path base;
    SandboxRoots roots;
};

TEST_F(SandboxPathTest, UserPathByCheckAndLinkMode) {
    const std::string outside = " is located outside of the root directory.";
    struct Case {
        const char* path;
        kz::SandboxPathCheck check;
        unsigned follow;
        std::string expected;
    } cases[] = {
        {"/a/b", MustExist, 1, "@/u1/a/b"},
        {"/a/b", MayBeMissing, 1, "@/u1/a/b"},
        {"/a/dir/", MustExist, 1, "@/u1/a/dir/"},
        {"/a/dir", MustExist, 1, "@/u1/a/dir"},
        {"/a/dir/.", MustExist, 1, "@/u1/a/dir"},
        {"/a/./dir/../b", MustExist, 1, "@/u1/a/b"},
        {"/", MustExist, 1, "@/u1/"},
        {"/new/file", MayBeMissing, 1, "@/u1/new/file"},
        {"/new/dir/", MayBeMissing, 1, "@/u1/new/dir/"},
        {"/new/file", MustExist, 1, "ERR:Failed to resolve path: No such file or directory: \"/new/file\""},
        // Climbing out through "..".
        {"/missing/../../x", MayBeMissing, 1, "ERR:Input path /missing/../../x" + outside},
        {"/a/../../x", MayBeMissing, 1, "ERR:Input path /a/../../x" + outside},
        {"/../u1/a/b", MustExist, 1, "@/u1/a/b"}, // climbs out and back in: the result is what counts
        // Links leading out.
        {"/etc/passwd", MustExist, 1, "ERR:Input path /etc/passwd" + outside},
        {"/etc/passwd", MustExist, 0, "ERR:Input path /etc/passwd" + outside},
        {"/out", MustExist, 1, "ERR:Input path /out" + outside},
        {"/out", MustExist, 0, "ERR:Input path /out" + outside},
        {"/outdir/created", MayBeMissing, 1, "ERR:Input path /outdir/created" + outside},
        // Dangling links: followed only to their own location under MustExist
        // without link following; a path to create goes where they point.
        {"/dangling_in", MustExist, 0, "@/u1/dangling_in"},
        {"/dangling_in", MustExist, 1, "ERR:Failed to resolve path: No such file or directory: \"/dangling_in\""},
        {"/dangling_in", MayBeMissing, 1, "@/u1/nothere"},
        {"/dangling_out", MustExist, 0, "@/u1/dangling_out"},
        {"/dangling_out", MustExist, 1, "ERR:Failed to resolve path: No such file or directory: \"/dangling_out\""},
        {"/dangling_out", MayBeMissing, 1, "ERR:Input path /dangling_out" + outside},
        {"/dangling_out", MayBeMissing, 0, "ERR:Input path /dangling_out" + outside},
        {"/chain0", MayBeMissing, 1, "@/u1/end"},
        {"/loop1", MustExist, 1,
         "ERR:Failed to resolve path: Too many levels of symbolic links: \"/loop1\""},
        // weakly_canonical reports a loop in the existing part as error 1.
        {"/loop1", MayBeMissing, 1, "ERR:Failed to resolve path: Operation not permitted: \"/loop1\""},
        // Texts that name no usable root or path.
        {"//host/x", MustExist, 1, "ERR:Input path //host/x cannot contain a root path (e.g. drive letter)."},
        {"other:/x", MustExist, 1, "ERR:No such root path: other"},
        {"a/b", MustExist, 1, "ERR:Path a/b must be absolute."},
        {"home2:x", MustExist, 1, "ERR:Path home2:x must be absolute."},
        {"", MustExist, 1, "ERR:Input path can not be empty."},
        // A root whose parent is a link; its link to the sibling directory
        // must not be taken for a path inside it.
        {"home2:/peer/f", MustExist, 1, "ERR:Input path home2:/peer/f" + outside},
        {"home2:/peer/g", MayBeMissing, 1, "ERR:Input path home2:/peer/g" + outside},
        {"home2:/own", MayBeMissing, 1, "@/realhome/u2/own"},
        // S3 prefixes: lexical only.
        {"s3:/a/b", MustExist, 1, "/tenant/a/b"},
        {"s3:/a/b/", MustExist, 1, "/tenant/a/b/"},
        {"s3:/", MustExist, 1, "/tenant"},
        {"s3:/../x", MayBeMissing, 1, "ERR:Input path s3:/../x" + outside},
        {"s3:/a/../../b", MustExist, 1, "ERR:Input path s3:/a/../../b" + outside},
        {"s3top:/a/./b", MustExist, 1, "/a/b"},
        {"s3top://host/x", MustExist, 1, "ERR:Input path s3top://host/x" + outside},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve(roots, c.path, c.check, c.follow), expand(c.expected))
            << c.path << " check " << c.check << " follow " << c.follow;
    }
}

TEST_F(SandboxPathTest, SuccessSetsRootAndStatusFailureKeepsTheOutput) {
    kz::SandboxPath sp{fs::path("/dangling_in")};
    ASSERT_TRUE(kz::resolveSandboxPath(roots, &sp, nullptr, nullptr, MustExist, 0));
    EXPECT_EQ(sp.sandboxRoot, &roots.at("").spec);
    EXPECT_EQ(sp.status.type(), fs::symlink_file);
    EXPECT_EQ(sp.genericOutputString(), (base / "u1" / "dangling_in").string());

    kz::SandboxPath s3{fs::path("s3:/a/b")};
    ASSERT_TRUE(kz::resolveSandboxPath(roots, &s3, nullptr, nullptr, MustExist, 1));
    EXPECT_EQ(s3.sandboxRoot, &roots.at("s3").spec);
    EXPECT_EQ(s3.genericOutputString(), "s3://bucket/tenant/a/b");

    kz::SandboxPath refused{fs::path("/out")};
    std::string error;
    EXPECT_FALSE(kz::resolveSandboxPath(roots, &refused, &error, nullptr, MustExist, 1));
    EXPECT_TRUE(refused.resolvedPath.empty());
    EXPECT_EQ(refused.sandboxRoot, nullptr);
    EXPECT_EQ(refused.status.type(), fs::symlink_file); // read before the refusal
    EXPECT_EQ(refused.userPath.string(), "/out");
}

TEST_F(SandboxPathTest, FailuresAreLoggedWithTheSystemText) {
    tw::test::DebugCapture capture;
    EXPECT_EQ(resolve(roots, "/new/file", MustExist, 1).rfind("ERR:Failed to resolve path: ", 0), 0u);
    auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("Sandbox resolution failed: "), std::string::npos) << texts[0];
}

// A shared cache over many calls must give the answers a fresh one gives,
// including after a missing path was asked for and later created.
TEST_F(SandboxPathTest, SharedCacheGivesTheSameAnswers) {
    kz::CanonicalCache cache;
    for (const char* p : {"/a/b", "/dangling_in", "home2:/own", "home2:/peer/f", "/etc/passwd", "/a/dir/"}) {
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(resolve(roots, p, MayBeMissing, 1, &cache), resolve(roots, p, MayBeMissing, 1)) << p;
            EXPECT_EQ(resolve(roots, p, MustExist, 1, &cache), resolve(roots, p, MustExist, 1)) << p;
        }
    }
    EXPECT_EQ(resolve(roots, "/later", MayBeMissing, 1, &cache), base.string() + "/u1/later");
    EXPECT_EQ(resolve(roots, "/later", MustExist, 1, &cache).rfind("ERR:", 0), 0u);
    touch(base / "u1" / "later");
    EXPECT_EQ(resolve(roots, "/later", MustExist, 1, &cache), base.string() + "/u1/later");
}

TEST(SandboxPathUnsandboxed, PathsMustBeAbsoluteAndAreNotResolved) {
    tw::test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_symlink(base / "nowhere", base / "dangling");
    fs::create_directories(base / "d");
    const SandboxRoots none;
    struct Case {
        std::string path;
        kz::SandboxPathCheck check;
        std::string expected;
    } cases[] = {
        {"rel/x", MustExist, "ERR:Path rel/x must be absolute."},
        {"rel/x", MayBeMissing, "ERR:Path rel/x must be absolute."},
        {"/no/such/x", MustExist, "ERR:No such file or directory: /no/such/x."},
        {"/no/such/x", MayBeMissing, "/no/such/x"},
        {"/no/../such/./x", MayBeMissing, "/no/../such/./x"},
        {base.string() + "/dangling", MustExist, base.string() + "/dangling"},
        {base.string() + "/d/", MustExist, base.string() + "/d/"},
        {base.string() + "/d/.", MustExist, base.string() + "/d/"},
        {"/.", MustExist, "/"},
        {"/", MustExist, "/"},
        {"", MustExist, "ERR:Input path can not be empty."},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(none, c.path, c.check, 1), c.expected) << c.path;

    kz::SandboxPath sp{base / "dangling"};
    ASSERT_TRUE(kz::resolveSandboxPath(none, &sp, nullptr, nullptr, MustExist, 1));
    EXPECT_EQ(sp.sandboxRoot, nullptr);
    EXPECT_EQ(sp.status.type(), fs::symlink_file);
    EXPECT_FALSE(kz::resolveSandboxPath(none, nullptr, nullptr, nullptr, MustExist, 1));
}

TEST(SandboxRoots, ResolutionCodesAndTexts) {
    tw::test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "real");
    fs::create_symlink("real", base / "viaLink");
    touch(base / "file");
    struct Case {
        SandboxMapping::Path spec;
        int code;
        std::string resolvedDir; // or the error text
    } cases[] = {
        {SandboxMapping::Path((base / "viaLink").string()), 0, (base / "real").string()},
        {SandboxMapping::Path((base / "real/../real/.").string()), 0, (base / "real").string()},
        {SandboxMapping::Path((base / "file").string()), 1, "Sandbox path r must be a directory."},
        {SandboxMapping::Path((base / "missing").string()), 2,
         "Failed to resolve sandbox directory r :No such file or directory"},
        {s3Root(""), 0, ""},
        {s3Root("/a/./b/"), 0, "/a/b/"},
        {s3Root("a/b"), 1, "Sandbox directory r must be an absolute path."},
        {s3Root("/a/../../b"), 1, "Sandbox directory r must be an absolute path."},
    };
    for (const Case& c : cases) {
        kz::SandboxRoot root;
        root.spec = c.spec;
        const int code = kz::resolveSandboxDir("r", root);
        EXPECT_EQ(code, c.code) << c.spec.path;
        EXPECT_EQ(root.resolved, c.code == 0) << c.spec.path;
        EXPECT_EQ(c.code == 0 ? root.resolvedDir.string() : root.error, c.resolvedDir) << c.spec.path;
    }
}

TEST(SandboxRoots, ListingLookupAndUnresolvedRoots) {
    tw::test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "d");
    SandboxRoots roots;
    roots["data"].spec = SandboxMapping::Path((base / "d").string());
    roots[""].spec = SandboxMapping::Path((base / "d").string());
    roots["gone"].spec = SandboxMapping::Path((base / "gone").string());

    int asUserCalls = 0;
    int asServerCalls = 0;
    // Not root here or refused: the retry does not happen and nothing is
    // switched back.
    EXPECT_FALSE(kz::tryResolveSandboxRoots(
        roots, [&] { ++asUserCalls; return false; }, [&] { ++asServerCalls; }));
    EXPECT_EQ(asUserCalls, 1); // once, for the root that failed with a file-system error
    EXPECT_EQ(asServerCalls, 0);
    EXPECT_TRUE(roots.at("gone").canonicalCache.empty());
    EXPECT_FALSE(roots.at("data").canonicalCache.empty());

    std::vector<fs::path> listed{"keep"};
    kz::getSandboxRoots(roots, &listed);
    EXPECT_EQ(listed, (std::vector<fs::path>{"keep", "/", "data:/", "gone:/"}));

    std::string error;
    EXPECT_EQ(kz::getResolvedSandboxDir(roots, "x", &error), nullptr);
    EXPECT_EQ(error, "No such root path: x");
    EXPECT_EQ(kz::getResolvedSandboxDir(roots, "gone", &error), nullptr);
    EXPECT_EQ(error, "Failed to resolve sandbox directory gone :No such file or directory");
    EXPECT_EQ(kz::getResolvedSandboxDir(roots, "data", &error), &roots.at("data"));

    // A path in an unresolved root fails with the root's own text; the
    // root need not be resolved to be named.
    EXPECT_EQ(resolve(roots, "gone:/x", MayBeMissing, 1),
              "ERR:Failed to resolve sandbox directory gone :No such file or directory");
    const SandboxMapping::Path* spec = nullptr;
    EXPECT_TRUE(kz::getSandboxFromPath(roots, &spec, "gone:/x", &error));
    EXPECT_EQ(spec, &roots.at("gone").spec);
    EXPECT_TRUE(kz::getSandboxFromPath(roots, &spec, "/x", &error));
    EXPECT_EQ(spec, &roots.at("").spec);
    EXPECT_FALSE(kz::getSandboxFromPath(roots, &spec, "nope:/x", &error));
    EXPECT_EQ(error, "No such root path: nope");
    EXPECT_TRUE(kz::getSandboxFromPath(SandboxRoots(), &spec, "nope:/x", &error));
    EXPECT_EQ(spec, nullptr);

    // The retry runs between the two switches when the switch succeeds.
    fs::create_directories(base / "gone");
    asUserCalls = asServerCalls = 0;
    EXPECT_TRUE(kz::tryResolveSandboxRoots(
        roots, [&] { ++asUserCalls; return true; }, [&] { ++asServerCalls; }));
    EXPECT_EQ(asUserCalls, 0); // resolved at the first try now
    EXPECT_EQ(resolve(roots, "gone:/x", MayBeMissing, 1), (base / "gone" / "x").string());
    SandboxRoots none;
    EXPECT_TRUE(kz::tryResolveSandboxRoots(none));
}

// Roots forced at creation: a token confined to a directory inside one of
// its owner's roots, and what happens when that cannot be set up.
TEST(SandboxOverride, RootsForcedAtCreation) {
    tw::test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "owner" / "reports");
    fs::create_directories(base / "elsewhere");

    SandboxMapping owner;
    owner.userName = "sandbox-test-owner";
    owner.sandboxRoots["data"] = SandboxMapping::Path((base / "owner").string());
    owner.sandboxRoots["s3"] = s3Root("/tenant");
    ASSERT_TRUE(kz::sandboxManager().setSandboxMapping(owner, nullptr));

    SandboxRoots roots;
    EXPECT_TRUE(kz::sandboxOverrideRoots(owner.userName, true, "", true, &roots));
    EXPECT_TRUE(roots.empty());

    EXPECT_TRUE(kz::sandboxOverrideRoots(owner.userName, true, "data:/reports", true, &roots));
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots.at("").spec.path, (base / "owner" / "reports").string());
    EXPECT_FALSE(roots.at("").resolved);
    ASSERT_TRUE(kz::tryResolveSandboxRoots(roots));
    EXPECT_EQ(roots.at("").resolvedDir, base / "owner" / "reports");

    EXPECT_TRUE(kz::sandboxOverrideRoots(owner.userName, true, "s3:/team", true, &roots));
    EXPECT_EQ(roots.at("").spec.type, SandboxMapping::Path::S3);
    EXPECT_EQ(roots.at("").spec.s3Bucket.secretKey, "secret");
    EXPECT_EQ(roots.at("").spec.path, "/tenant/team");

    // Not sandboxed, or not a token: a plain local directory.
    for (bool token : {true, false}) {
        EXPECT_TRUE(kz::sandboxOverrideRoots(owner.userName, token, "/srv/share", !token, &roots));
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots.at("").spec.path, "/srv/share");
        EXPECT_EQ(roots.at("").spec.type, SandboxMapping::Path::File);
    }

    // A root the owner lacks, or a rest with a root name: confined to nothing.
    for (const char* path : {"nope:/x", "data://host/x"}) {
        EXPECT_FALSE(kz::sandboxOverrideRoots(owner.userName, true, path, true, &roots)) << path;
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots.at("").spec.path, kz::kNoSuchSandboxPath);
        EXPECT_EQ(roots.at("").resolvedDir.string(), kz::kNoSuchSandboxPath);
        EXPECT_TRUE(roots.at("").resolved);
    }

    // The token's directory swapped for a link leading out of the owner's
    // root after the token was made: a new login of the token user refuses it.
    fs::remove(base / "owner" / "reports");
    fs::create_symlink(base / "elsewhere", base / "owner" / "reports");
    EXPECT_TRUE(kz::sandboxOverrideRoots(owner.userName, true, "data:/reports", true, &roots));
    EXPECT_FALSE(kz::tryResolveSandboxRoots(roots));
    EXPECT_EQ(roots.at("").error, "Input path data:/reports is located outside of the root directory.");
    EXPECT_EQ(resolve(roots, "/x", MayBeMissing, 1),
              "ERR:Input path data:/reports is located outside of the root directory.");

    EXPECT_TRUE(kz::sandboxManager().deleteSandboxMapping(owner.userName));
}

bool isRootUser() {
    return ::geteuid() == 0;
}

// A bind mount of a directory inside the root, reached under another name at
// the same depth, is still inside; a different directory there is not.
// Needs a private mount namespace, so it runs in a child.
TEST(SandboxPathMounts, BindMountOfTheRootUnderAnotherName) {
    if (!isRootUser()) GTEST_SKIP() << "needs root for a private mount namespace";
    tw::test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    auto result = tw::test::runInChild([&]() -> int {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        fs::create_directories(base / "root" / "sub");
        fs::create_directories(base / "bind");
        fs::create_directories(base / "other");
        int fd = ::open((base / "root" / "sub" / "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return 12;
        ::close(fd);
        if (::mount((base / "root").c_str(), (base / "bind").c_str(), nullptr, MS_BIND, nullptr) != 0) return 13;
        fs::create_symlink(base / "bind" / "sub", base / "root" / "viaBind");
        fs::create_symlink(base / "other", base / "root" / "viaOther");

        SandboxRoots roots;
        roots[""].spec = SandboxMapping::Path((base / "root").string());
        if (!kz::tryResolveSandboxRoots(roots)) return 14;
        const std::string bound = resolve(roots, "/viaBind/f", MustExist, 1);
        const std::string other = resolve(roots, "/viaOther/f", MayBeMissing, 1);
        std::printf("bound=%s\nother=%s\n", bound.c_str(), other.c_str());
        if (bound != (base / "bind" / "sub" / "f").string()) return 1;
        if (other != "ERR:Input path /viaOther/f is located outside of the root directory.") return 2;
        return 0;
    });
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

constexpr uid_t kUser = 65534;

bool dropDacCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~drop;
    data[0].permitted &= ~drop;
    data[0].inheritable &= ~drop;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A directory that the server's identity cannot search (a share that maps
// root to nobody) resolves on the retry with the user's identity, and the
// thread is the server again afterwards.
TEST(SandboxRootsRetry, ResolvesWithTheUsersIdentity) {
    if (!isRootUser()) GTEST_SKIP() << "needs root to drop capabilities and switch identity";
    tw::test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    auto result = tw::test::runInChild([&]() -> int {
        fs::permissions(base, fs::perms(0755));
        fs::create_directories(base / "share" / "dir");
        if (::chown((base / "share").c_str(), kUser, kUser) != 0) return 10;
        fs::permissions(base / "share", fs::perms(0700));
        // The child has a single thread, so the raw calls below change the
        // identity the resolution runs with.
        if (!dropDacCapabilities()) return 11;

        SandboxRoots roots;
        roots["s"].spec = SandboxMapping::Path((base / "share" / "dir").string());
        if (kz::tryResolveSandboxRoots(roots)) return 1;
        std::printf("without retry: %s\n", roots.at("s").error.c_str());
        if (roots.at("s").error != "Failed to resolve sandbox directory s :Permission denied") return 2;

        uid_t during = 0;
        std::function<bool()> asUser = [] { return ::syscall(SYS_setresuid, -1, kUser, -1) == 0; };
        std::function<void()> asServer = [&] {
            during = ::geteuid();
            ::syscall(SYS_setresuid, -1, 0, -1);
        };
        if (!kz::tryResolveSandboxRoots(roots, asUser, asServer)) return 3;
        if (during != kUser || ::geteuid() != 0) return 4;
        if (roots.at("s").resolvedDir != base / "share" / "dir") return 5;
        return 0;
    });
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

// A path to be created may hold a missing element followed by "..": what
// follows the ".." must be resolved as a real path, links included, or a
// link there leads out unseen. The tree, under a root directory R with a
// directory X outside it:
//   R/a/b (file), R/a/dir/, R/in -> a (a link that stays inside),
//   R/l -> X, R/l2 -> new/../l (dangling for the kernel: R/new is missing),
//   X/secret (file), X/sub/.
void makeEscapeTree(const fs::path& r, const fs::path& x) {
    fs::create_directories(r / "a" / "dir");
    touch(r / "a" / "b");
    fs::create_symlink("a", r / "in");
    fs::create_symlink(x, r / "l");
    fs::create_symlink("new/../l", r / "l2");
    fs::create_directories(x / "sub");
    touch(x / "secret");
}

// expected: "@..." the path under R, "OUT" refused as outside, "ENOENT"
// refused as missing. Neither "new" nor "x" exist.
struct EscapeCase {
    const char* path;
    kz::SandboxPathCheck check;
    const char* expected;
};
const EscapeCase kEscapeCases[] = {
    // The missing element and its ".." vanish; the link after them is
    // followed out.
    {"/new/../l/secret", MayBeMissing, "OUT"},
    {"/new/../l/sub/newfile", MayBeMissing, "OUT"},
    {"/a/x/../../l/sub/", MayBeMissing, "OUT"},
    {"/new/../l", MayBeMissing, "OUT"},
    {"/new/../l/", MayBeMissing, "OUT"},
    {"/a/x/y/../../../l/secret", MayBeMissing, "OUT"},
    {"/new/./../l/sub/../secret", MayBeMissing, "OUT"},
    {"/a/dir/new/../../../l/sub/x", MayBeMissing, "OUT"},
    // A dangling link whose target holds the same pattern.
    {"/l2/secret", MayBeMissing, "OUT"},
    {"/l2/sub/newfile", MayBeMissing, "OUT"},
    // ".." that stays inside resolves as before; a link met after it is
    // followed like any other.
    {"/new/../a/b", MayBeMissing, "@/a/b"},
    {"/new/../a/dir/", MayBeMissing, "@/a/dir/"},
    {"/a/x/../dir/newfile", MayBeMissing, "@/a/dir/newfile"},
    {"/new/../newer/file", MayBeMissing, "@/newer/file"},
    {"/new/../in/b", MayBeMissing, "@/a/b"},
    {"/new/../in/new/../dir/f", MayBeMissing, "@/a/dir/f"},
    {"/new/../../x", MayBeMissing, "OUT"},
    // MustExist never gets past the missing element.
    {"/new/../l/secret", MustExist, "ENOENT"},
    {"/a/x/../../a/b", MustExist, "ENOENT"},
};

// Resolves every case in the root named rootName (its paths prefixed with
// "rootName:" unless it is the unnamed root), whose directory is r. Every
// mismatch as one line; empty when all agree.
std::string escapeMismatches(const SandboxRoots& roots, const std::string& rootName, const fs::path& r) {
    std::string mismatches;
    kz::CanonicalCache shared; // one cache over the whole table, as a listing would pass
    for (const EscapeCase& c : kEscapeCases) {
        const std::string userPath = (rootName.empty() ? "" : rootName + ":") + c.path;
        const std::string expected = c.expected;
        std::string want;
        if (expected == "OUT") {
            want = "ERR:Input path " + userPath + " is located outside of the root directory.";
        } else if (expected == "ENOENT") {
            want = "ERR:Failed to resolve path: No such file or directory: \"" + userPath + "\"";
        } else {
            want = replaceAll(expected, "@", r.string());
        }
        for (kz::CanonicalCache* cache : {static_cast<kz::CanonicalCache*>(nullptr), &shared}) {
            const std::string got = resolve(roots, userPath, c.check, 1, cache);
            if (got != want) {
                mismatches += userPath + " check " + std::to_string(c.check) + (cache ? " (shared cache)" : "") +
                              ": got " + got + ", want " + want + "\n";
            }
        }
    }
    return mismatches;
}

TEST(SandboxPathEscape, MissingElementThenDotDotInFileRoots) {
    tw::test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    makeEscapeTree(base / "root", base / "outside");
    SandboxRoots roots;
    roots[""].spec = SandboxMapping::Path((base / "root").string());
    roots["named"].spec = SandboxMapping::Path((base / "root").string());
    ASSERT_TRUE(kz::tryResolveSandboxRoots(roots));
    for (const std::string name : {"", "named"}) {
        const std::string mismatches = escapeMismatches(roots, name, base / "root");
        EXPECT_TRUE(mismatches.empty()) << mismatches;
    }
}

// A token confined to a folder of its owner's root must not reach the
// owner's other folders either.
TEST(SandboxPathEscape, MissingElementThenDotDotInTokenRoots) {
    tw::test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    makeEscapeTree(base / "owner" / "share", base / "owner" / "private");
    SandboxMapping owner;
    owner.userName = "sandbox-escape-owner";
    owner.sandboxRoots["data"] = SandboxMapping::Path((base / "owner").string());
    ASSERT_TRUE(kz::sandboxManager().setSandboxMapping(owner, nullptr));
    SandboxRoots roots;
    ASSERT_TRUE(kz::sandboxOverrideRoots(owner.userName, true, "data:/share", true, &roots));
    ASSERT_TRUE(kz::tryResolveSandboxRoots(roots));
    const std::string mismatches = escapeMismatches(roots, "", base / "owner" / "share");
    EXPECT_TRUE(mismatches.empty()) << mismatches;
    EXPECT_TRUE(kz::sandboxManager().deleteSandboxMapping(owner.userName));
}

// A server that is not root cannot lean on the system's access checks: its
// identity reaches whatever the link reaches. Run as nobody in a child when
// the test runs as root.
TEST(SandboxPathEscape, MissingElementThenDotDotOnANonRootServer) {
    tw::test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::permissions(base, fs::perms(0755));
    makeEscapeTree(base / "root", base / "outside");
    auto check = [&]() -> int {
        SandboxRoots roots;
        roots[""].spec = SandboxMapping::Path((base / "root").string());
        if (!kz::tryResolveSandboxRoots(roots)) return 2;
        const std::string mismatches = escapeMismatches(roots, "", base / "root");
        std::printf("%s", mismatches.c_str());
        return mismatches.empty() ? 0 : 1;
    };
    if (!isRootUser()) {
        EXPECT_EQ(check(), 0);
        return;
    }
    auto result = tw::test::runInChild([&]() -> int {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0) {
            return 10;
        }
        return check();
    });
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

} // namespace
