// The mapping tokens of createManifest: how a token is split, which path is
// the target, what the size and access pieces set, and the tokens that stop
// the command before anything is sent.
#include "commands/filemappings.h"

#include "commands/commandlineerror.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kz::tidewheel::FileMappings;

// Only the fields the tests compare; flags, size and access default to 0 for plain entries.
struct Entry {
    std::string target;
    std::string src;
    uint16_t flags = 0;
    uint64_t size = 0;
    int32_t access = 0;
};

// Entries are compared in map iteration order, which is ordered by target path. The ASSERT on the
// size stops the loop before it can step past the end.
void expectEntries(const FileMappings& map, const std::vector<Entry>& expected, const std::string& what) {
    ASSERT_EQ(expected.size(), map.size()) << what;
    auto it = map.begin();
    for (const Entry& entry : expected) {
        EXPECT_EQ(entry.target, it->first.string()) << what;
        EXPECT_EQ(entry.src, it->second.src) << what;
        EXPECT_EQ(entry.flags, it->second.flags) << what;
        EXPECT_EQ(entry.size, it->second.size) << what;
        EXPECT_EQ(entry.access, it->second.access) << what;
        // None of these tokens sets include or exclude filters or a modification time.
        EXPECT_TRUE(it->second.include.empty() && it->second.exclude.empty() && it->second.mtimeus == 0) << what;
        ++it;
    }
}

constexpr MappingOrder kTarget = MappingOrder::TargetFirst;
constexpr MappingOrder kSource = MappingOrder::SourceFirst;

} // namespace

// Empty pieces are kept, so n delimiters always give n + 1 pieces, and the return value is that
// count.
TEST(SplitOnDelimiter, KeepsEveryPieceEmptyOnesIncluded) {
    const struct {
        std::string text;
        std::string delimiter;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a::", "::", {"a", ""}},
        {"", "::", {""}},
        {"", ":", {""}},
        {"a", ":", {"a"}},
        {"a:b:", ":", {"a", "b", ""}},
        {"::a", "::", {"", "a"}},
        {"a::b::::c", "::", {"a", "b", "", "c"}},
        // Three colons: the first two are the delimiter, the third stays.
        {"a:::b", "::", {"a", ":b"}},
        {"c:/a::/dst", "::", {"c:/a", "/dst"}},
    };
    for (const auto& c : cases) {
        // Preloading a stale element shows that the output vector is replaced, not appended to.
        std::vector<std::string> pieces{"left over"};
        EXPECT_EQ(c.pieces.size(), splitOnDelimiter(c.text, c.delimiter, pieces)) << c.text;
        EXPECT_EQ(c.pieces, pieces) << c.text;
    }
}

TEST(ParseFileMappings, TokensGiveTheirEntries) {
    const struct {
        const char* what;
        std::vector<std::string> tokens;
        MappingOrder order;
        std::string sourceSandbox;
        std::string destinationSandbox;
        std::vector<Entry> entries;
    } cases[] = {
        {"target first", {"/out/b.txt:/in/a.txt"}, kTarget, "", "", {{"/out/b.txt", "/in/a.txt"}}},
        {"source first names the same entry", {"/in/a.txt:/out/b.txt"}, kSource, "", "",
         {{"/out/b.txt", "/in/a.txt"}}},
        {"a lone source maps to its file name", {"/data/report.pdf"}, kSource, "", "",
         {{"report.pdf", "/data/report.pdf"}}},
        {"a directory with a trailing slash maps to \".\"", {"/data/dir/"}, kSource, "", "", {{".", "/data/dir/"}}},
        {"the root maps to itself", {"/"}, kSource, "", "", {{"/", "/"}}},
        {"a relative lone source", {"a.txt"}, kSource, "", "", {{"a.txt", "a.txt"}}},
        {"with \"::\" single colons stay in the paths", {"c:/a::/dst"}, kSource, "", "", {{"/dst", "c:/a"}}},
        {"\"::\" under target first", {"/d:x::/s:y::5"}, kTarget, "", "", {{"/d:x", "/s:y", 4, 5, 0}}},
        {"size and access", {"/dst:/src:1024:rw"}, kTarget, "", "", {{"/dst", "/src", 4, 1024, 6}}},
        {"access alone leaves the size 0", {"/dst:/src:x"}, kTarget, "", "", {{"/dst", "/src", 4, 0, 1}}},
        {"the last size wins", {"/dst:/src:12:34"}, kTarget, "", "", {{"/dst", "/src", 4, 34, 0}}},
        {"the last access wins", {"/dst:/src:rwx:r-x"}, kTarget, "", "", {{"/dst", "/src", 4, 0, 5}}},
        {"digits only are a size, never a mode", {"/dst:/src:0755"}, kTarget, "", "", {{"/dst", "/src", 4, 755, 0}}},
        {"a dash is an access of 0 that still marks the entry", {"/dst:/src:-"}, kTarget, "", "",
         {{"/dst", "/src", 4, 0, 0}}},
        {"a size beyond 32 bits", {"/dst:/src:2147483648"}, kTarget, "", "", {{"/dst", "/src", 4, 2147483648u, 0}}},
        {"the largest size", {"/dst:/src:9223372036854775807"}, kTarget, "", "",
         {{"/dst", "/src", 4, 9223372036854775807u, 0}}},
        {"leading zeros do not overflow", {"/dst:/src:000000000000000000000000012"}, kTarget, "", "",
         {{"/dst", "/src", 4, 12, 0}}},
        {"pieces under source first too", {"/src:/dst:7:w"}, kSource, "", "", {{"/dst", "/src", 4, 7, 2}}},
        {"an empty source is the server's to refuse", {"a::"}, kTarget, "", "", {{"a", ""}}},
        {"sandbox prefixes", {"/b:/a"}, kTarget, "home", "out", {{"out:/b", "home:/a"}}},
        {"a derived target gets the destination prefix", {"/data/r.pdf"}, kSource, "home", "out",
         {{"out:r.pdf", "home:/data/r.pdf"}}},
        {"the same source again: its pieces apply", {"/d:/s", "/d:/s:10:rw"}, kTarget, "", "",
         {{"/d", "/s", 4, 10, 6}}},
        {"entries in path order", {"/b/c:/1", "/a:/2", "/b:/3"}, kTarget, "", "",
         {{"/a", "/2"}, {"/b", "/3"}, {"/b/c", "/1"}}},
        {"UTF-8 and blanks stay as they are", {"/d\xC3\xA9 f:/s \"q\\"}, kTarget, "", "",
         {{"/d\xC3\xA9 f", "/s \"q\\"}}},
    };
    // A fresh map for each case, so entries from earlier cases cannot collide.
    for (const auto& c : cases) {
        FileMappings map;
        parseFileMappings(map, c.tokens, c.order, c.sourceSandbox, c.destinationSandbox);
        expectEntries(map, c.entries, c.what);
    }
}

TEST(ParseFileMappings, BadTokensStopWithStatusOne) {
    const struct {
        std::vector<std::string> tokens;
        MappingOrder order;
        std::string message;
    } cases[] = {
        {{"/data/report.pdf"}, kTarget, "No source specified: /data/report.pdf"},
        {{""}, kTarget, "No source specified: "},
        {{"a:b:"}, kTarget, "Empty token in mapping"},
        {{"a::b::::c"}, kTarget, "Empty token in mapping"},
        {{"a:b:5:"}, kSource, "Empty token in mapping"},
        {{"/dst:/src:9223372036854775808"}, kTarget, "Invalid size in mapping: 9223372036854775808"},
        {{"/dst:/src:99999999999999999999999"}, kTarget, "Invalid size in mapping: 99999999999999999999999"},
        // A second source for a target would travel under the first one's
        // name, or vanish.
        {{"/d:/a", "/d:/b:10"}, kTarget, "Duplicate target in mapping: /d"},
        {{"/x/f.txt", "/y/f.txt"}, kSource, "Duplicate target in mapping: f.txt"},
        // One path, written differently, is one target.
        {{"/d/e:/a", "/d//e:/b"}, kTarget, "Duplicate target in mapping: /d//e"},
    };
    for (const auto& c : cases) {
        FileMappings map;
        try {
            parseFileMappings(map, c.tokens, c.order, "", "");
            // Reaching this line means the bad token was accepted.
            ADD_FAILURE() << "accepted: " << c.tokens.back();
        } catch (const CommandLineError& e) {
            EXPECT_EQ(c.message, e.what());
            // Every rejected token carries exit status 1.
            EXPECT_EQ(1, e.status()) << c.message;
        }
    }
}

// The command parses "mappings" first and "fileMappings" into the same map:
// a target both name is one entry when the sources agree, an error when not.
TEST(ParseFileMappings, TwoCallsShareOneMap) {
    FileMappings map;
    // The first call adds /out/a with size 5 and no access.
    parseFileMappings(map, {"/out/a:/in/a:5"}, kTarget, "", "");
    // The same target with the same source merges: rw gives access 6 and the size 5 is kept. The
    // lone /in/b under source-first order gets target "b".
    parseFileMappings(map, {"/in/a:/out/a:rw", "/in/b"}, kSource, "", "");
    expectEntries(map, {{"/out/a", "/in/a", 4, 5, 6}, {"b", "/in/b"}}, "agreeing sources");

    // A different source for an existing target throws.
    EXPECT_THROW(parseFileMappings(map, {"/other:/out/a"}, kSource, "", ""), CommandLineError);
    // The existing entry keeps its original source after the error.
    EXPECT_EQ("/in/a", map.at("/out/a").src);
}
