#include "arch/Canonical.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;

// root/t/{x,y,file}, root/r/{link -> root/t, rel -> ../t, chain -> rel,
// dangling -> missing, loopA <-> loopB}.
class CanonicalTree : public ::testing::Test {
protected:
    void SetUp() override {
        mRoot = fs::canonical(mDir.path());
        fs::create_directories(mRoot / "t/x");
        fs::create_directories(mRoot / "t/y");
        fs::create_directories(mRoot / "r");
        mDir.write("t/file", "data");
        fs::create_symlink(mRoot / "t", mRoot / "r/link");
        fs::create_symlink("../t", mRoot / "r/rel");
        fs::create_symlink("rel", mRoot / "r/chain");
        fs::create_symlink("missing", mRoot / "r/dangling");
        fs::create_symlink("loopB", mRoot / "r/loopA");
        fs::create_symlink("loopA", mRoot / "r/loopB");
    }

    // Either the path or the error value (0 for success).
    struct Outcome {
        fs::path path;
        int error = 0;
        bool operator==(const Outcome& other) const { return path == other.path && error == other.error; }
    };

    template <typename F>
    static Outcome outcome(F&& f) {
        try {
            return {f(), 0};
        } catch (const fs::filesystem_error& e) {
            return {fs::path(), e.code().value()};
        }
    }

    tw::test::TempDir mDir;
    fs::path mRoot;
};

// Restores the working directory on destruction.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : mSaved(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(mSaved); }

private:
    fs::path mSaved;
};

TEST_F(CanonicalTree, TableAgreesWithAndWithoutCache) {
    struct Case {
        bool weak;
        std::string input;    // "@" stands for the root
        std::string expected; // "@"-relative, or empty when it fails
        int error;
    };
    const Case cases[] = {
        {false, "@/t/x", "@/t/x", 0},
        {false, "@/r/link/x", "@/t/x", 0},
        {false, "@/r/link", "@/t", 0},
        {false, "@/r/rel/y", "@/t/y", 0},
        {false, "@/r/chain/x", "@/t/x", 0},
        {false, "@/r/chain/../r/link/file", "@/t/file", 0},
        {false, "@/r/link/x/../../r", "@/r", 0},
        {false, "@/r/./link/x/.", "@/t/x", 0},
        {false, "@//r//link///y", "@/t/y", 0},
        {false, "/..", "/", 0},
        {false, "/../..", "/", 0},
        {false, "t/../r/link/x", "@/t/x", 0},
        {false, "@/t/missing", "", ENOENT},
        {false, "@/r/link/missing", "", ENOENT},
        {false, "@/r/dangling", "", ENOENT},
        {false, "@/r/loopA", "", ELOOP},
        {false, "@/t/file/x", "", ENOENT},
        {true, "@/t/x", "@/t/x", 0},
        {true, "@/r/link/y", "@/t/y", 0},
        {true, "@/t/missing/a", "@/t/missing/a", 0},
        {true, "@/r/link/missing", "@/t/missing", 0},
        {true, "@/r/chain/missing/../y", "@/t/y", 0},
        {true, "@/r/dangling", "@/r/dangling", 0},
        {true, "@/r/dangling/x", "@/r/dangling/x", 0},
        {true, "r/link/new", "@/t/new", 0},
        {true, "no/such/../thing", "no/thing", 0},
        {true, "@/t/file/x", "@/t/file/x", 0},
        {true, "@/r/loopA/x", "", 1},
        // A ".." that removes a missing element: what follows it is resolved
        // as an existing path again, links included.
        {true, "@/t/missing/../../r/link/x", "@/t/x", 0},
        {true, "@/t/missing/../../r/link/new", "@/t/new", 0},
        {true, "@/t/missing/../../r/chain/new/../y", "@/t/y", 0},
        {true, "@/r/dangling/../link/y", "@/t/y", 0},
        {true, "no/../r/link", "@/t", 0},
        {true, "@/t/missing/../../r/loopA/x", "", 1},
        {true, "@/t/missing/../new/", "@/t/new/.", 0},
    };
    auto expand = [&](const std::string& text) {
        if (!text.empty() && text[0] == '@') return fs::path(mRoot.string() + text.substr(1));
        return fs::path(text);
    };
    auto resolve = [](const Case& c, const fs::path& input, kz::CanonicalCache* cache) {
        return outcome([&] { return c.weak ? kz::weakly_canonical(input, cache) : kz::canonical(input, cache); });
    };

    ScopedCwd cwd(mRoot);
    kz::CanonicalCache shared;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            const fs::path input = expand(c.input);
            const Outcome expected{c.error ? fs::path() : expand(c.expected), c.error};
            kz::CanonicalCache fresh;
            EXPECT_EQ(resolve(c, input, nullptr), expected) << c.input;
            EXPECT_EQ(resolve(c, input, &fresh), expected) << c.input;
            EXPECT_EQ(resolve(c, input, &shared), expected) << c.input << " (shared cache, pass " << pass << ")";
        }
    }
}

// After a path through a link, the link's entry must hold the link's own
// canonical form, not the whole path that was being resolved.
TEST_F(CanonicalTree, LinkEntryIsTheTargetNotThePath) {
    kz::CanonicalCache cache;
    EXPECT_EQ(kz::canonical(mRoot / "r/link/x", &cache), mRoot / "t/x");
    EXPECT_EQ(kz::canonical(mRoot / "r/link/y", &cache), mRoot / "t/y");
    EXPECT_EQ(kz::canonical(mRoot / "r/link/x", &cache), mRoot / "t/x");
    EXPECT_EQ(kz::canonical(mRoot / "r/chain/y", &cache), mRoot / "t/y");

    // Every entry is a path mapped to its own canonical form.
    for (const auto& [key, value] : cache) {
        EXPECT_EQ(fs::canonical(key), value) << key;
    }
    EXPECT_EQ(cache.at(mRoot / "r/link"), mRoot / "t");
    EXPECT_EQ(cache.at(mRoot / "r/chain"), mRoot / "t");
    EXPECT_EQ(cache.at(mRoot / "r/rel"), mRoot / "t");
}

// canonical() shares its cache with weakly_canonical(): a path resolved
// weakly (a missing tail, a dangling link kept as text) must still fail
// when it is later required to exist.
TEST_F(CanonicalTree, WeakResultIsNoProofOfExistence) {
    kz::CanonicalCache cache;
    for (const char* name : {"r/link/missing", "r/dangling", "t/x/new", "t/missing/../x", "r/dangling/../link"}) {
        EXPECT_EQ(kz::weakly_canonical(mRoot / name, &cache), kz::weakly_canonical(mRoot / name)) << name;
        EXPECT_THROW(kz::canonical(mRoot / name, &cache), fs::filesystem_error) << name;
    }
}

// Keys are told apart by their text, as they are hashed: "a//b" and "a/b"
// are two keys. Were they equal keys with different hashes, whether a
// spelling found the plain form's entry would depend on the bucket it fell
// into.
TEST_F(CanonicalTree, EverySpellingIsItsOwnKey) {
    const fs::path plain = mRoot / "t/x";
    // Doubled separators anywhere but at the start (where "//" would name a
    // network root).
    std::vector<fs::path> spellings;
    const std::string text = plain.string();
    std::vector<size_t> separators;
    for (size_t at = text.find('/', 1); at != std::string::npos; at = text.find('/', at + 1)) separators.push_back(at);
    for (size_t at : separators) {
        for (size_t extra = 1; extra <= 60; ++extra) {
            spellings.emplace_back(text.substr(0, at) + std::string(extra, '/') + text.substr(at));
        }
    }
    ASSERT_GE(spellings.size(), 180u);

    kz::CanonicalCache cache;
    ASSERT_EQ(kz::canonical(plain, &cache), plain);
    // The first lookup of each spelling asks the file system, which adds
    // exactly its own entry (every prefix is known already); the second is
    // answered by that entry.
    for (int round = 0; round < 2; ++round) {
        for (const fs::path& spelling : spellings) {
            const size_t before = cache.size();
            EXPECT_EQ(kz::canonical(spelling, &cache), plain) << spelling;
            EXPECT_EQ(cache.size(), before + (round == 0 ? 1 : 0)) << spelling << " round " << round;
        }
    }
    for (const fs::path& spelling : spellings) EXPECT_EQ(cache.count(spelling), 1u) << spelling;
    EXPECT_EQ(cache.count(plain), 1u);
}

TEST_F(CanonicalTree, CacheAnswersWithoutQueryingAgain) {
    kz::CanonicalCache cache;
    const fs::path strong = mRoot / "r/link/x";
    const fs::path weak = mRoot / "r/chain/y";
    EXPECT_EQ(kz::canonical(strong, &cache), mRoot / "t/x");
    EXPECT_EQ(kz::weakly_canonical(weak, &cache), mRoot / "t/y");

    fs::remove_all(mRoot / "r");
    fs::remove_all(mRoot / "t");

    EXPECT_EQ(kz::canonical(strong, &cache), mRoot / "t/x");
    EXPECT_EQ(kz::weakly_canonical(weak, &cache), mRoot / "t/y");
    EXPECT_THROW(kz::canonical(strong), fs::filesystem_error);
    EXPECT_EQ(kz::weakly_canonical(weak), weak);
}

TEST_F(CanonicalTree, ErrorsNameTheOperationAndPath) {
    try {
        kz::canonical(mRoot / "t/missing");
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), mRoot / "t/missing");
        EXPECT_NE(std::string(e.what()).find("boost::filesystem::canonical"), std::string::npos) << e.what();
    }
    try {
        kz::weakly_canonical(mRoot / "r/loopA/x");
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("boost::filesystem::weakly_canonical"), std::string::npos)
            << e.what();
    }

    // The error-code forms return an empty path instead of throwing.
    kz::CanonicalCache cache;
    boost::system::error_code ec;
    EXPECT_TRUE(kz::internal::canonical(mRoot / "t/missing", fs::path(), &ec, cache).empty());
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_EQ(kz::internal::canonical("x", mRoot / "t", &ec, cache), mRoot / "t/x");
    EXPECT_FALSE(ec);
    {
        ScopedCwd cwd(mRoot);
        EXPECT_EQ(kz::internal::canonical("link/y", "r", &ec, cache), mRoot / "t/y");
        EXPECT_FALSE(ec);
    }
    EXPECT_TRUE(kz::internal::weakly_canonical(mRoot / "r/loopB/z", &ec, cache).empty());
    EXPECT_TRUE(ec);

    EXPECT_FALSE(kz::internal::error(0, "p", &ec, "op"));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(kz::internal::error(EACCES, "p", &ec, "op"));
    EXPECT_EQ(ec.value(), EACCES);
    EXPECT_THROW(kz::internal::error(EACCES, "p", nullptr, "op"), fs::filesystem_error);
    EXPECT_FALSE(kz::internal::error(0, "p", nullptr, "op"));
}

} // namespace
