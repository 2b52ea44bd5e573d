#include "server/manifest/wildmatch.h"

#include "tests/support/WildmatchReference.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* pattern;
    const char* text;
    int expected; // 0 match, 1 no match
};

TEST(Wildmatch, MatchesTheRulesTable) {
    const std::vector<Case> cases = {
        // Empty pattern and lone stars.
        {"", "", 0},
        {"", "a", 1},
        {"*", "", 0},
        {"*", "a/b/c", 0},
        {"***", "", 0},
        {"a*", "a", 0},
        {"*a", "", 1},
        // '*' and '?' cross '/' and '.'; '**' is one star.
        {"*.txt", "a.txt", 0},
        {"*.txt", "dir/sub/a.txt", 0},
        {"*.txt", ".txt", 0},
        {"*.txt", "a.txt.bak", 1},
        {"**/*.txt", "dir/a.txt", 0},
        {"**/*.txt", "a.txt", 1},
        {"a?c", "a/c", 0},
        {"a?c", "ac", 1},
        {"?", "", 1},
        {"a*c", "a/b/c", 0},
        {"a*b*c", "axbxbxc", 0},
        {"a*b*c", "axbxbx", 1},
        // Case matters.
        {"A*", "abc", 1},
        // Bracket expressions.
        {"[]x]", "]", 0},
        {"[]x]", "x", 0},
        {"[]x]", "y", 1},
        {"[!a-c]", "d", 0},
        {"[!a-c]", "/", 0},
        {"[!a-c]", "b", 1},
        {"[!a-c]", "", 1},
        {"[^a-c]", "b", 1},
        {"[^a-c]", "d", 0},
        {"[!]]", "]", 1},
        {"[!]]", "a", 0},
        {"[a-]", "-", 0},
        {"[a-]", "a", 0},
        {"[a-]", "b", 1},
        {"[-a]", "-", 0},
        {"[z-a]", "m", 0},
        {"[z-a]", "A", 1},
        {"[\\]]", "]", 0},
        {"[a-\\]]", "^", 0}, // escaped high end ']' (0x5d), swapped: ']'..'a'
        {"[a-\\]]", "b", 1},
        {"[/]", "/", 0},
        // Signed bytes: 0xE9 is -23, so a-0xE9 means -23..97.
        {"[a-\xE9]", "0", 0},
        {"[a-\xE9]", "\xFF", 0},
        {"[a-\xE9]", "b", 1},
        {"[a-\xE9]", "\x80", 1},
        {"[\x80-\xFF]", "\xE9", 0},
        {"[\x80-\xFF]", "a", 1},
        // Classes of the C locale: nothing above 127 belongs to one.
        {"[[:digit:]]", "7", 0},
        {"[[:digit:]]", "x", 1},
        {"[[:upper:]]", "Q", 0},
        {"[[:upper:]]", "q", 1},
        {"[[:alpha:]]", "\xE9", 1},
        {"[![:alpha:]]", "\xE9", 0},
        {"[[:xdigit:][:space:]]", " ", 0},
        {"[[:xdigit:][:space:]]", "F", 0},
        {"[[:xdigit:][:space:]]", "g", 1},
        // An unknown class name: '[' and ':' are members, the rest plain.
        {"[[:foo:]]", "f]", 0},
        {"[[:foo:]]", ":]", 0},
        {"[[:foo:]]", "[]", 0},
        {"[[:foo:]]", "x]", 1},
        // No closing ']': '[' is an ordinary character.
        {"x[ab", "x[ab", 0},
        {"x[ab", "xa", 1},
        {"[!]", "[!]", 0},
        // The first '[' never closes; the second opens ":alpha:".
        {"*[a[:alpha:]", "x[ap", 0},
        {"*[a[:alpha:]", "x[a[:alpha:]", 1},
        {"[", "", 1},
        // Backslash escapes; a lone one at the end matches nothing.
        {"\\*", "*", 0},
        {"\\*", "a", 1},
        {"\\?", "?", 0},
        {"\\[x]", "[x]", 0},
        {"\\\\", "\\", 0},
        {"abc\\", "abc\\", 1},
        {"abc\\", "abc", 1},
        {"*\\", "x\\", 1},
        // Bytes are not decoded.
        {"caf\xE9", "caf\xE9", 0},
        {"caf?", "caf\xE9", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildmatch(c.pattern, c.text, 0), c.expected) << "'" << c.pattern << "' vs '" << c.text << "'";
    }
}

// Every result must equal that of the plain backtracking rules, on random
// short patterns and texts over the characters that mean something to the
// matcher.
TEST(Wildmatch, AgreesWithFullBacktrackingOnRandomCases) {
    const std::vector<std::string> patternTokens = {
        "*", "*", "?", "[", "]", "!", "^", "-", "\\", ":", "a", "b", "/", "\xE9",
        "[:alpha:]", "[:digit:]", "[:foo:]", "1", "A"};
    const std::string textChars = "ab/-][:\\1A!*\xE9";
    std::mt19937 random(1604);
    tw::test::WildmatchReference reference;
    size_t matches = 0;
    size_t compared = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string pattern;
        const int tokens = static_cast<int>(random() % 9);
        for (int i = 0; i < tokens; ++i) pattern += patternTokens[random() % patternTokens.size()];
        std::string text;
        const int length = static_cast<int>(random() % 9);
        for (int i = 0; i < length; ++i) text += textChars[random() % textChars.size()];
        // Texts built from the pattern itself reach matches that random
        // texts rarely do.
        if (round % 3 == 0) {
            text.clear();
            for (char ch : pattern)
                if (ch != '*' && random() % 4 != 0) text += ch;
        }
        const int expected = reference.match(pattern, text);
        if (expected < 0) continue;
        ++compared;
        matches += expected == 0;
        ASSERT_EQ(wildmatch(pattern.c_str(), text.c_str(), 0), expected)
            << "'" << pattern << "' vs '" << text << "'";
    }
    // The generator must reach both answers often enough to mean something.
    EXPECT_GT(matches, compared / 20);
    EXPECT_GT(compared - matches, compared / 20);
}

// Full backtracking would need about 200^10 steps for these.
TEST(Wildmatch, ManyStarsAgainstALongTextFinish) {
    const std::string stars = "a*a*a*a*a*a*a*a*a*a*b";
    const std::string as(200, 'a');
    EXPECT_EQ(wildmatch(stars.c_str(), as.c_str(), 0), 1);
    EXPECT_EQ(wildmatch(stars.c_str(), (as + "b").c_str(), 0), 0);
    EXPECT_EQ(wildmatch(stars.c_str(), (as + "ba").c_str(), 0), 1);

    // Thousands of '[' that never close, walked again after every retry of
    // the star: each is ordinary text.
    std::string unclosed = "*";
    std::string text = "x";
    for (int i = 0; i < 3000; ++i) {
        unclosed += "[a";
        text += "[a";
    }
    unclosed += "\\]";
    EXPECT_EQ(wildmatch(unclosed.c_str(), (text + "]").c_str(), 0), 0);
    EXPECT_EQ(wildmatch(unclosed.c_str(), (text + "]x").c_str(), 0), 1);
}

TEST(Pathmatch, ExcludesFirstThenIncludes) {
    struct PathCase {
        const char* what;
        std::string path;
        std::vector<std::string> includes;
        std::vector<std::string> excludes;
        bool selected;
    };
    const std::vector<PathCase> cases = {
        {"no lists select everything", "/d/a.txt", {}, {}, true},
        {"no lists, empty path", "", {}, {}, true},
        {"no includes, not excluded", "/d/a.txt", {}, {"*.bak"}, true},
        {"no includes, excluded", "/d/a.bak", {}, {"*.bak"}, false},
        {"an exclude beats a matching include", "/d/a.txt", {"*.txt"}, {"/d/*"}, false},
        {"a later exclude still counts", "/d/a.txt", {"*"}, {"*.bak", "*a.txt"}, false},
        {"no include matches", "/d/a.txt", {"*.jpg", "*.png"}, {}, false},
        {"a later include matches", "/d/a.txt", {"*.jpg", "*.txt"}, {"*.bak"}, true},
        {"read up to the first NUL", std::string("/d/a.txt\0.bak", 13), {}, {"*.bak"}, true},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(kz::pathmatch(c.path, c.includes, c.excludes), c.selected) << c.what;
    }
}

} // namespace
