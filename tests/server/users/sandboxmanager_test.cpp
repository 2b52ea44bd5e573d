// The registry of sandbox mappings: which mapping applies to a user, the
// wildcards of the default, validation, and the launch default.
#include "server/users/sandbox.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using kz::SandboxManager;
using kz::SandboxMapping;

// Builds a mapping for one user from name/path pairs; each path becomes a file root through Path's
// string constructor, and since emplace keeps the first entry, a repeated root name is dropped.
SandboxMapping mapping(const std::string& user, std::initializer_list<std::pair<const char*, const char*>> roots) {
    SandboxMapping m;
    m.userName = user;
    for (auto& [name, path] : roots) m.sandboxRoots.emplace(name, SandboxMapping::Path(path));
    return m;
}

// Each field may be passed empty, so the validation table can leave out one required S3 setting at
// a time.
SandboxMapping::Path s3Root(const char* bucket, const char* key, const char* secret, const char* path) {
    SandboxMapping::Path p;
    p.type = SandboxMapping::Path::S3;
    p.s3Bucket.bucketName = bucket;
    p.s3Bucket.accessKeyId = key;
    p.s3Bucket.secretKey = secret;
    p.path = path;
    return p;
}

std::string unnamedPath(const SandboxMapping& m) {
    auto it = m.sandboxRoots.find("");
    return it == m.sandboxRoots.end() ? "<none>" : it->second.path;
}

TEST(SandboxManager, DefaultWildcardsExpandPerUser) {
    struct Case {
        const char* pattern;
        const char* user;
        const char* expanded;
    } cases[] = {
        {"/home/%u", "alice@corp", "/home/alice"},
        {"/home/%u", "CORP\\bob", "/home/bob"},
        {"/data/%d/%u", "CORP\\bob", "/data/CORP/bob"},
        {"/data/%d/%u", "alice@corp", "/data/corp/alice"},
        {"/data/%d/%u", "carol", "/data/no_domain/carol"},
        {"/data/%f", "alice@corp", "/data/alice@corp"},
        {"/x/%%u", "carol", "/x/%u"},
        {"/x/100%", "carol", "/x/100%"},
        {"/x/%a%u", "carol", "/x/%acarol"}, // unknown escape copied, next char processed
        {"/x/%%%u", "carol", "/x/%carol"},
        {"/x/%", "carol", "/x/%"},
        {"/x/%%%", "carol", "/x/%%"},
        // A value that would move the root makes it reach nothing.
        {"/home/%u", "@corp", kz::kNoSuchSandboxPath},
        {"/home/%u", "..", kz::kNoSuchSandboxPath},
        {"/home/%u", ".", kz::kNoSuchSandboxPath},
        {"/home/%u", "a/b", kz::kNoSuchSandboxPath},
        {"/home/%d/x", "bob@", kz::kNoSuchSandboxPath},
        {"/home/%d/x", "../..\\bob", kz::kNoSuchSandboxPath},
        {"/home/%u", "bob@", "/home/bob"},  // the empty domain is not used
    };
    // A fresh manager for each case, so no case sees a mapping left by the one before.
    for (const Case& c : cases) {
        SandboxManager manager;
        SandboxMapping def = mapping("", {{"", c.pattern}});
        ASSERT_TRUE(manager.setSandboxMapping(def, nullptr));
        // The capture starts just before the lookup, so only messages from userSandbox count; one
        // is expected exactly when expansion gave kNoSuchSandboxPath. For example, "/home/%u" for
        // ".." yields kNoSuchSandboxPath with a message, while "bob@" yields "/home/bob" with
        // none.
        tw::test::DebugCapture capture;
        SandboxMapping got = manager.userSandbox(c.user);
        // The result carries the name that was asked for, even though it came from the default
        // stored under "".
        EXPECT_EQ(got.userName, c.user);
        EXPECT_EQ(unnamedPath(got), c.expanded) << c.pattern << " for " << c.user;
        const bool warned = !capture.texts().empty();
        EXPECT_EQ(warned, std::string(c.expanded) == kz::kNoSuchSandboxPath) << c.pattern << " for " << c.user;
    }
}

// The default holds a file root and an S3 root, both using %u; only the file root is expanded,
// giving "/home/carol", while the S3 prefix stays "/%u".
TEST(SandboxManager, WildcardsTouchOnlyFileRoots) {
    SandboxManager manager;
    SandboxMapping def = mapping("", {{"", "/home/%u"}});
    def.sandboxRoots.emplace("s3", s3Root("b", "k", "s", "/%u"));
    ASSERT_TRUE(manager.setSandboxMapping(def, nullptr));
    SandboxMapping got = manager.userSandbox("carol");
    EXPECT_EQ(got.sandboxRoots.at("").path, "/home/carol");
    EXPECT_EQ(got.sandboxRoots.at("s3").path, "/%u");
}

// The user's own stored mapping is used as stored; otherwise the default is used with wildcards
// expanded. A manager with nothing stored returns an empty mapping that still carries the user's
// name.
TEST(SandboxManager, WhichMappingAppliesToAUser) {
    SandboxManager manager;
    EXPECT_FALSE(manager.isSystemSandboxed());
    SandboxMapping none = manager.userSandbox("carol");
    EXPECT_EQ(none.userName, "carol");
    EXPECT_TRUE(none.sandboxRoots.empty());

    ASSERT_TRUE(manager.setSandboxMapping(mapping("", {{"", "/home/%u"}}), nullptr));
    ASSERT_TRUE(manager.setSandboxMapping(mapping("dave", {{"data", "/srv/%u"}}), nullptr));
    // A mapping with no roots is still a stored entry, so it shadows the default for "free".
    ASSERT_TRUE(manager.setSandboxMapping(mapping("free", {}), nullptr));
    EXPECT_TRUE(manager.isSystemSandboxed());

    // Own mapping verbatim, wildcards included.
    SandboxMapping dave = manager.userSandbox("dave");
    ASSERT_EQ(dave.sandboxRoots.size(), 1u);
    EXPECT_EQ(dave.sandboxRoots.at("data").path, "/srv/%u");
    // A stored mapping without roots exempts its user from the default.
    EXPECT_TRUE(manager.userSandbox("free").sandboxRoots.empty());
    EXPECT_EQ(unnamedPath(manager.userSandbox("carol")), "/home/carol");

    // A default without roots sandboxes nobody.
    ASSERT_TRUE(manager.setSandboxMapping(mapping("", {}), nullptr));
    EXPECT_FALSE(manager.isSystemSandboxed());
    EXPECT_TRUE(manager.userSandbox("carol").sandboxRoots.empty());
}

// getSandboxMapping reads exact stored entries only. Storing a user again replaces the whole
// mapping, so the roots "a" and "b" are gone rather than merged with "c".
TEST(SandboxManager, GetSetDeleteExactEntries) {
    SandboxManager manager;
    SandboxMapping out;
    // On an empty manager, both the lookup and the delete report false.
    EXPECT_FALSE(manager.getSandboxMapping("dave", &out));
    EXPECT_FALSE(manager.deleteSandboxMapping("dave"));

    ASSERT_TRUE(manager.setSandboxMapping(mapping("dave", {{"a", "/a"}, {"b", "/b"}}), nullptr));
    ASSERT_TRUE(manager.setSandboxMapping(mapping("dave", {{"c", "/c"}}), nullptr)); // replaces the roots
    ASSERT_TRUE(manager.getSandboxMapping("dave", &out));
    EXPECT_EQ(out.userName, "dave");
    ASSERT_EQ(out.sandboxRoots.size(), 1u);
    EXPECT_EQ(out.sandboxRoots.at("c").path, "/c");
    // No default, no wildcards for getSandboxMapping.
    ASSERT_TRUE(manager.setSandboxMapping(mapping("", {{"", "/home/%u"}}), nullptr));
    // Carol has no entry of her own; userSandbox would give her the default, but getSandboxMapping
    // returns false.
    EXPECT_FALSE(manager.getSandboxMapping("carol", &out));

    EXPECT_TRUE(manager.deleteSandboxMapping("dave"));
    EXPECT_FALSE(manager.getSandboxMapping("dave", &out));
    // Once dave's entry is deleted, he falls back to the default, expanded with his name.
    EXPECT_EQ(unnamedPath(manager.userSandbox("dave")), "/home/dave");
}

// Each case stores one root for "dave" and checks three things: the returned flag, the error text,
// and that a refused mapping leaves nothing stored.
TEST(SandboxManager, ValidationRefusesBadRootsAndChangesNothing) {
    auto file = [](const char* path) { return SandboxMapping::Path(path); };
    struct Case {
        const char* rootName;
        SandboxMapping::Path root;
        const char* error; // null: accepted
    } cases[] = {
        {"a b", file("/x"), "Cannot set sandbox mapping: sandbox name can only contain letters, numbers, - or _"},
        {"a:b", file("/x"), "Cannot set sandbox mapping: sandbox name can only contain letters, numbers, - or _"},
        {"", file("/x"), nullptr},
        {"Az09-_", file("/x"), nullptr},
        {"f", file(""), "Cannot set sandbox mapping: sandbox path cannot be empty."},
        {"f", file("relative/is/not/checked"), nullptr},
        {"s", s3Root("", "k", "s", ""), "Cannot add sandbox mapping: S3 bucket name cannot be empty."},
        {"s", s3Root("b", "", "s", ""), "Cannot add sandbox mapping: S3 credentials required."},
        {"s", s3Root("b", "k", "", ""), "Cannot add sandbox mapping: S3 credentials required."},
        {"s", s3Root("b", "k", "s", "a/b"), "Sandbox directory must be an absolute path."},
        {"s", s3Root("b", "k", "s", "/a/../../b"), "Sandbox directory must be an absolute path."},
        {"s", s3Root("b", "k", "s", "/../x"), "Sandbox directory must be an absolute path."},
        {"s", s3Root("b", "k", "s", "//host/x"), "Sandbox directory must be an absolute path."},
        {"s", s3Root("b", "k", "s", ""), nullptr},
        {"s", s3Root("b", "k", "s", "/tenant/"), nullptr},
    };
    for (const Case& c : cases) {
        SandboxManager manager;
        SandboxMapping m;
        m.userName = "dave";
        m.sandboxRoots.emplace(c.rootName, c.root);
        // Seeded so the check below can show that an accepted mapping leaves the error string
        // unwritten.
        std::string error = "untouched";
        const bool ok = manager.setSandboxMapping(m, &error);
        EXPECT_EQ(ok, c.error == nullptr) << c.rootName << " " << c.root.path;
        EXPECT_EQ(error, c.error ? c.error : "untouched");
        // Passing a null output makes getSandboxMapping only report whether the entry exists.
        EXPECT_EQ(manager.getSandboxMapping("dave", nullptr), ok);
    }
    // The first failure in root-name order wins.
    SandboxManager manager;
    // Both roots are bad: "b" has an empty path and "a b" an illegal name. In root-name order "a
    // b" comes first, so its name error is reported rather than the empty-path one.
    SandboxMapping m = mapping("dave", {{"b", ""}, {"a b", "/x"}});
    std::string error;
    EXPECT_FALSE(manager.setSandboxMapping(m, &error));
    EXPECT_EQ(error, "Cannot set sandbox mapping: sandbox name can only contain letters, numbers, - or _");
}

// setDefaultSandbox gives the default an unnamed root at launch. Later defaults may add named
// roots, but may restate the unnamed root only if it is equal field by field.
TEST(SandboxManager, LaunchDefaultStaysAndComesBack) {
    SandboxManager manager;
    // An empty launch path leaves the manager unsandboxed.
    manager.setDefaultSandbox(""); // no effect
    EXPECT_FALSE(manager.isSystemSandboxed());
    manager.setDefaultSandbox("/srv/default");
    EXPECT_TRUE(manager.isSystemSandboxed());

    // Only named roots may be added; the unnamed root stays the launch one.
    ASSERT_TRUE(manager.setSandboxMapping(mapping("", {{"extra", "/srv/extra"}}), nullptr));
    SandboxMapping def;
    // Read back under the empty user name, the default holds the launch root merged with the added
    // named root.
    ASSERT_TRUE(manager.getSandboxMapping("", &def));
    ASSERT_EQ(def.sandboxRoots.size(), 2u);
    EXPECT_EQ(def.sandboxRoots.at("").path, "/srv/default");
    EXPECT_EQ(def.sandboxRoots.at("extra").path, "/srv/extra");

    std::string error;
    EXPECT_FALSE(manager.setSandboxMapping(mapping("", {{"", "/srv/other"}}), &error));
    EXPECT_EQ(error,
              "Cannot set sandbox mapping: default system sandbox cannot be changed since it was set at launch.");
    // Equal member by member is accepted.
    EXPECT_TRUE(manager.setSandboxMapping(mapping("", {{"", "/srv/default"}, {"x", "/x"}}), nullptr));
    // Same path as the launch root, but verifySSL is set false, so the field-by-field comparison
    // refuses the mapping.
    SandboxMapping sameButShared = mapping("", {{"", "/srv/default"}});
    sameButShared.sandboxRoots.at("").s3Bucket.verifySSL = false;
    EXPECT_FALSE(manager.setSandboxMapping(sameButShared, nullptr));

    // Hidden for the state file, shown to the API.
    kz::SandboxMappings all;
    // With the flag true, the launch root is left out of the listing; with false it is included.
    manager.getAllSandboxMappings(&all, true);
    ASSERT_EQ(all.count(""), 1u);
    EXPECT_EQ(all.at("").sandboxRoots.count(""), 0u);
    EXPECT_EQ(all.at("").sandboxRoots.count("x"), 1u);
    manager.getAllSandboxMappings(&all, false);
    EXPECT_EQ(all.at("").sandboxRoots.count(""), 1u);
    // A null output is accepted; the call has no effect the test can see.
    manager.getAllSandboxMappings(nullptr, false);

    // Deleting the default restores the single launch root.
    EXPECT_TRUE(manager.deleteSandboxMapping(""));
    ASSERT_TRUE(manager.getSandboxMapping("", &def));
    ASSERT_EQ(def.sandboxRoots.size(), 1u);
    EXPECT_EQ(def.sandboxRoots.at("").path, "/srv/default");
    manager.getAllSandboxMappings(&all, true);
    // When the default holds nothing but the launch root, the flagged listing drops the default
    // entry entirely instead of listing it empty.
    EXPECT_EQ(all.count(""), 0u); // only the launch root: omitted
}

// The launch default only stands in for users without a mapping of their own; dave's own unnamed
// root replaces it.
TEST(SandboxManager, OtherUsersAreNotAffectedByTheLaunchDefault) {
    SandboxManager manager;
    manager.setDefaultSandbox("/srv/default");
    ASSERT_TRUE(manager.setSandboxMapping(mapping("dave", {{"", "/srv/dave"}}), nullptr));
    EXPECT_EQ(unnamedPath(manager.userSandbox("dave")), "/srv/dave");
    EXPECT_EQ(unnamedPath(manager.userSandbox("erin")), "/srv/default");
}

// The free functions read the process-wide manager.
TEST(SandboxFreeFunctions, ReadTheProcessWideManager) {
    // sandboxManager() returns the same object on each call, and the free functions read it. The
    // test deletes what it added so the shared manager is unsandboxed for later tests.
    kz::SandboxManager& manager = kz::sandboxManager();
    EXPECT_EQ(&manager, &kz::sandboxManager());
    EXPECT_FALSE(kz::isSandboxed());
    ASSERT_TRUE(manager.setSandboxMapping(mapping("gina", {{"", "/srv/gina"}}), nullptr));
    ASSERT_TRUE(manager.setSandboxMapping(mapping("", {{"", "/home/%u"}}), nullptr));
    EXPECT_TRUE(kz::isSandboxed());
    SandboxMapping out;
    EXPECT_TRUE(kz::getSandboxMapping("gina", &out));
    EXPECT_EQ(unnamedPath(out), "/srv/gina");
    EXPECT_FALSE(kz::getSandboxMapping("hank", &out));
    kz::SandboxMappings all;
    kz::getAllSandboxMappings(&all, false);
    // Two entries: gina's and the default.
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(manager.deleteSandboxMapping("gina"));
    EXPECT_TRUE(manager.deleteSandboxMapping(""));
    EXPECT_FALSE(kz::isSandboxed());
}

// Readers and writers at once; run under tsan.
TEST(SandboxManager, ConcurrentChangesAndLookups) {
    // All writers store the same default, so every lookup has one right answer while other threads
    // write. Each thread's own user keeps the verbatim "/srv/%u"; a user without an entry, such as
    // "otheru2" for thread 2, gets "/home/otheru2".
    SandboxManager manager;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&manager, t] {
            const std::string user = "u" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                manager.setSandboxMapping(mapping(user, {{"", "/srv/%u"}}), nullptr);
                manager.setSandboxMapping(mapping("", {{"", "/home/%u"}}), nullptr);
                EXPECT_EQ(unnamedPath(manager.userSandbox(user)), "/srv/%u");
                EXPECT_EQ(unnamedPath(manager.userSandbox("other" + user)), "/home/other" + user);
                kz::SandboxMappings all;
                manager.getAllSandboxMappings(&all, true);
                manager.isSystemSandboxed();
            }
        });
    }
    for (auto& t : threads) t.join();
}

} // namespace
