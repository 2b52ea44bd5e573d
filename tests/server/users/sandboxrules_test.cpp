// The text rules that every sandbox resolution shares: root-prefix split,
// lexical check, trailing separator, and joining paths.
#include "server/users/sandbox.h"

#include <gtest/gtest.h>

namespace fs = boost::filesystem;

namespace {

TEST(SplitRootPrefix, NamesTheRootBeforeTheFirstColon) {
    struct Case {
        const char* text;
        const char* name;
        const char* rest;
    } cases[] = {
        {"data:/x/y", "data", "/x/y"},
        {"/x/y", "", "/x/y"},
        {":/x", "", ""}, // a colon first: both parts empty
        {"C:/x", "C", "/x"},
        {"a-b_9:/x", "a-b_9", "/x"},
        {"a b:/x", "", "a b:/x"},     // a blank before the colon
        {"/x:/y", "", "/x:/y"},       // "/" ends the scan
        {"data:", "data", ""},
        {"data", "", "data"},         // no colon
        {"", "", ""},
        {"d:a:/x", "d", "a:/x"},      // only the first colon counts
    };
    for (const Case& c : cases) {
        auto [name, rest] = kz::splitRootPrefix(c.text);
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
    }
}

// Accepted texts come back lexically normalised: "." names drop, ".." removes the name before it
// and repeated slashes collapse, while a trailing slash survives only when the text ends in one,
// so "/a/b/../" gives "/a/" but "/a/b/.." gives "/a".
TEST(NormaliseInsideRoot, AcceptsAbsolutePathsThatStayInside) {
    struct Case {
        const char* text;
        const char* normal;
    } cases[] = {
        {"", ""},
        {"/", "/"},
        {"/a/./b/", "/a/b/"},
        {"/a/b/.", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/../b", "/b"},
        {"/a//b", "/a/b"},
        {"///a", "/a"},      // three slashes are a root directory, not a root name
        {"/.", "/"},
        {"/a/..", "/"},
        {"/a/b/../", "/a/"},
    };
    for (const Case& c : cases) {
        // Starts non-empty so the check proves a success overwrites it, even with the empty result
        // of the empty text.
        fs::path out("untouched");
        EXPECT_TRUE(kz::normaliseInsideRoot(c.text, &out)) << c.text;
        EXPECT_EQ(out.string(), c.normal) << c.text;
    }
}

// Refused: text not starting with a single "/" (relative text, or "//host/x" and "//", which name
// a root), and any ".." with no name left to remove, as the second ".." in "/a/../../b".
TEST(NormaliseInsideRoot, RefusesRelativeRootNamesAndClimbing) {
    for (const char* text : {"a/b", ".", "..", "a", "//host/x", "//", "/../x", "/a/../../b", "/..", "/x/../..",
                             "/a/../../"}) {
        fs::path out("untouched");
        EXPECT_FALSE(kz::normaliseInsideRoot(text, &out)) << text;
        EXPECT_EQ(out.string(), "untouched") << text;
    }
}

// The slash follows the text, not the path: "/a/dir/" adds one to "/srv/a/dir" and "/a/dir" strips
// one from "/srv/a/dir/", a final "." name is replaced like a separator, and the root "/" always
// keeps its one slash.
TEST(ApplyTrailingSeparator, KeepsOneSlashExactlyWhenTheTextHadOne) {
    struct Case {
        const char* text;
        const char* path;
        const char* result;
    } cases[] = {
        {"/a/dir/", "/srv/a/dir", "/srv/a/dir/"},
        {"/a/dir/", "/srv/a/dir/", "/srv/a/dir/"},   // not doubled
        {"/a/dir/", "/srv/a/dir/.", "/srv/a/dir/"},
        {"/a/dir", "/srv/a/dir/.", "/srv/a/dir"},
        {"/a/dir", "/srv/a/dir/", "/srv/a/dir"},
        {"/a/dir", "/srv/a/dir", "/srv/a/dir"},
        {"/", "/", "/"},
        {"/x", "/", "/"},
        {"/x", "/.", "/"},
        {"/x/", "/.", "/"},
    };
    for (const Case& c : cases) {
        fs::path p(c.path);
        kz::applyTrailingSeparator(c.text, p);
        EXPECT_EQ(p.string(), c.result) << c.text << " on " << c.path;
    }
    // Only a name that is exactly "." counts, not one that merely starts
    // with "." and a NUL byte.
    const std::string nulName("/a/.\0x", 6);
    // The path keeps all six bytes, so its last name is the three bytes ".", NUL, "x".
    fs::path p(nulName);
    kz::applyTrailingSeparator("/a/x", p);
    EXPECT_EQ(p.native(), nulName);
    fs::path normal;
    // Normalising treats that name as ordinary too and leaves the text as it was.
    ASSERT_TRUE(kz::normaliseInsideRoot(nulName, &normal));
    EXPECT_EQ(normal.native(), nulName);
}

// Joining puts exactly one "/" between the parts, dropping the second part's leading slashes
// ("///a" joins as "a"); a second part with a root name is refused unless the base is empty, when
// it is returned as given.
TEST(PathCat, JoinsWithOneSeparatorAndRefusesRootNames) {
    struct Case {
        const char* base;
        const char* second;
        bool ok;
        const char* result;
    } cases[] = {
        {"/data", "/a/b", true, "/data/a/b"},
        {"/data/", "a", true, "/data/a"},
        {"/data", "/", true, "/data"},
        {"/data", "///a", true, "/data/a"},
        {"/data", "a/./b/", true, "/data/a/./b/"}, // no normalisation
        {"", "/a", true, "/a"},                    // empty base keeps the leading "/"
        {"/data", "", true, "/data"},
        {"", "", true, ""},
        {"/data", "//host/x", false, "untouched"},
        {"", "//host/x", true, "//host/x"},        // an empty base is checked before the root name
    };
    for (const Case& c : cases) {
        fs::path out("untouched");
        EXPECT_EQ(kz::pathCat(fs::path(c.base), fs::path(c.second), &out), c.ok) << c.base << " + " << c.second;
        EXPECT_EQ(out.string(), c.result) << c.base << " + " << c.second;
    }
    // The output pointer may be left out by a caller that wants only the verdict.
    EXPECT_TRUE(kz::pathCat(fs::path("/a"), fs::path("b")));
}

// Joining a SandboxPath appends the same relative text to both its user path and its resolved path
// and copies the base's sandbox root pointer and file status.
TEST(SandboxPathCat, ExtendsBothPathsAndKeepsRootAndStatus) {
    kz::SandboxMapping::Path spec("/srv/u1");
    kz::SandboxPath dir(fs::path("data:/reports"));
    dir.resolvedPath = "/srv/u1/reports";
    dir.sandboxRoot = &spec;
    dir.status = fs::file_status(fs::directory_file, fs::owner_all);

    kz::SandboxPath entry;
    ASSERT_TRUE(kz::pathCat(dir, "q1/x.csv", &entry));
    EXPECT_EQ(entry.userPath.string(), "data:/reports/q1/x.csv");
    EXPECT_EQ(entry.resolvedPath.string(), "/srv/u1/reports/q1/x.csv");
    EXPECT_EQ(entry.sandboxRoot, &spec);
    EXPECT_EQ(entry.status.type(), fs::directory_file);

    kz::SandboxPath untouched(fs::path("keep"));
    // On refusal neither path of the output is written.
    EXPECT_FALSE(kz::pathCat(dir, "//host/x", &untouched));
    EXPECT_EQ(untouched.userPath.string(), "keep");
    EXPECT_TRUE(untouched.resolvedPath.empty());
}

TEST(SandboxPath, StartsUnresolvedWithUnknownStatusAndPrintsS3Keys) {
    kz::SandboxPath sp(fs::path("/a"));
    EXPECT_EQ(sp.userPath.string(), "/a");
    EXPECT_TRUE(sp.resolvedPath.empty());
    EXPECT_EQ(sp.sandboxRoot, nullptr);
    // 10 and 0xFFFF are boost's type_unknown and perms_not_known, the status of a path not yet
    // looked at.
    EXPECT_EQ(static_cast<int>(sp.status.type()), 10);
    EXPECT_EQ(static_cast<int>(sp.status.permissions()), 0xFFFF);

    sp.resolvedPath = "/srv/a";
    // Without a sandbox root the output string is just the resolved path.
    EXPECT_EQ(sp.genericOutputString(), "/srv/a");

    kz::SandboxMapping::Path s3;
    s3.type = kz::SandboxMapping::Path::S3;
    s3.s3Bucket.bucketName = "bucket";
    sp.sandboxRoot = &s3;
    sp.resolvedPath = "/tenant/a/b";
    EXPECT_EQ(sp.genericOutputString(), "s3://bucket/tenant/a/b");
}

} // namespace
