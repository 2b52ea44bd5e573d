#include "server/manifest/wildmatch.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace {

using Byte = unsigned char;

struct CharClass {
    const char* name;
    size_t length;
    int (*test)(int);
};

const CharClass kClasses[] = {
    {"alnum", 5, isalnum}, {"alpha", 5, isalpha}, {"blank", 5, isblank}, {"cntrl", 5, iscntrl},
    {"digit", 5, isdigit}, {"graph", 5, isgraph}, {"lower", 5, islower}, {"print", 5, isprint},
    {"punct", 5, ispunct}, {"space", 5, isspace}, {"upper", 5, isupper}, {"xdigit", 6, isxdigit},
};

// The class named at name (just after "[:") when a known name is followed by
// ":]"; *end is then just after the "]".
const CharClass* classAt(const Byte* name, const Byte** end) {
    for (const CharClass& cls : kClasses) {
        if (std::strncmp(reinterpret_cast<const char*>(name), cls.name, cls.length) == 0 &&
            name[cls.length] == ':' && name[cls.length + 1] == ']') {
            *end = name + cls.length + 2;
            return &cls;
        }
    }
    return nullptr;
}

bool inClass(const CharClass& cls, Byte c) {
    // The classes of the C locale, whatever locale the process runs in:
    // no byte above 127 is in any class.
    return c < 0x80 && cls.test(c) != 0;
}

// The bracket expression whose '[' is at open, tested against c. False when
// it has no closing ']' (the '[' is then an ordinary character); else *end
// is just after the ']' and *matched tells whether c is selected.
bool bracket(const Byte* open, Byte c, const Byte** end, bool* matched) {
    const Byte* p = open + 1;
    bool negate = false;
    if (*p == '!' || *p == '^') {
        negate = true;
        ++p;
    }
    // Ranges compare bytes as signed chars: 0x80..0xFF sort below 0.
    const int value = static_cast<signed char>(c);
    bool found = false;
    for (bool first = true;; first = false) {
        if (*p == 0) return false;
        if (*p == ']' && !first) break;
        if (*p == '[' && p[1] == ':') {
            const Byte* after = nullptr;
            if (const CharClass* cls = classAt(p + 2, &after)) {
                found = found || inClass(*cls, c);
                p = after;
            } else {
                // Not a class: '[' and ':' are two plain members.
                found = found || c == '[' || c == ':';
                p += 2;
            }
            continue;
        }
        if (*p == '\\' && *++p == 0) return false;
        int low = static_cast<signed char>(*p++);
        if (*p == '-' && p[1] != ']' && p[1] != 0) {
            ++p;
            if (*p == '\\' && *++p == 0) return false;
            int high = static_cast<signed char>(*p++);
            if (high < low) std::swap(low, high);
            found = found || (low <= value && value <= high);
        } else {
            found = found || value == low;
        }
    }
    *end = p + 1;
    *matched = found != negate;
    return true;
}

// Positions of '[' already found to have no closing ']'. Such a '[' is
// plain text, but learning that means scanning to the end of the pattern;
// the walk after a star passes the same positions again for every retried
// start, so each is scanned once per call instead. The first kSpan bytes of
// the pattern are covered on the stack, set up only when the first such '['
// turns up; longer patterns with one beyond them get a bit set on the heap,
// and if that cannot be had they are simply scanned again.
class UnclosedBrackets {
public:
    explicit UnclosedBrackets(const Byte* pattern) : mPattern(pattern) {}
    ~UnclosedBrackets() { delete[] mFar; }
    UnclosedBrackets(const UnclosedBrackets&) = delete;
    UnclosedBrackets& operator=(const UnclosedBrackets&) = delete;

    bool contains(size_t position) const {
        if (position < kSpan) return mNearReady && test(mNear, position);
        return mFar && test(mFar, position - kSpan);
    }
    void add(size_t position) {
        if (position < kSpan) {
            if (!mNearReady) {
                std::memset(mNear, 0, sizeof mNear);
                mNearReady = true;
            }
            set(mNear, position);
            return;
        }
        if (!mFar && !mFarFailed) {
            const size_t words = (std::strlen(reinterpret_cast<const char*>(mPattern)) - kSpan) / 64 + 1;
            mFar = new (std::nothrow) uint64_t[words]();
            mFarFailed = mFar == nullptr;
        }
        if (mFar) set(mFar, position - kSpan);
    }

private:
    static constexpr size_t kSpan = 4096;
    static bool test(const uint64_t* bits, size_t i) { return ((bits[i / 64] >> (i % 64)) & 1) != 0; }
    static void set(uint64_t* bits, size_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }

    const Byte* mPattern;
    bool mNearReady = false;
    bool mFarFailed = false;
    uint64_t* mFar = nullptr;
    uint64_t mNear[kSpan / 64];
};

// Every element other than '*' matches exactly one character, and '*'
// matches any run, '/' included. So once the walk passes a star, an earlier
// star never needs to take more characters: if the rest cannot match with
// this star's earliest fitting start, the earlier star's later starts cannot
// help either. Remembering the last star and retrying it one character
// further gives exactly the results of full backtracking in at most
// (pattern length) x (text length) element steps.
int match(const Byte* pattern, const Byte* text) {
    const Byte* p = pattern;
    const Byte* t = text;
    const Byte* starPattern = nullptr;
    const Byte* starText = nullptr;
    UnclosedBrackets unclosed(pattern);
    for (;;) {
        const Byte pc = *p;
        if (pc == '*') {
            do {
                ++p;
            } while (*p == '*');
            if (*p == 0) return 0;
            // What follows a star needs at least one character.
            if (*t == 0) return 1;
            starPattern = p;
            starText = t;
            continue;
        }

        bool ok = false;
        const Byte* next = p + 1;
        if (pc == 0) {
            if (*t == 0) return 0;
        } else if (*t == 0) {
            ok = false;
        } else if (pc == '?') {
            ok = true;
        } else if (pc == '\\') {
            // A lone backslash at the end of the pattern matches nothing.
            ok = p[1] != 0 && p[1] == *t;
            next = p + 2;
        } else if (pc == '[' && !unclosed.contains(static_cast<size_t>(p - pattern))) {
            const Byte* end = nullptr;
            bool matched = false;
            if (bracket(p, *t, &end, &matched)) {
                ok = matched;
                next = end;
            } else {
                unclosed.add(static_cast<size_t>(p - pattern));
                ok = *t == '[';
            }
        } else {
            ok = pc == *t;
        }
        if (ok) {
            p = next;
            ++t;
            continue;
        }

        if (!starPattern) return 1;
        ++starText;
        if (*starText == 0) return 1;
        p = starPattern;
        t = starText;
    }
}

} // namespace

extern "C" int wildmatch(const char* pattern, const char* text, unsigned int /*flags*/) {
    return match(reinterpret_cast<const Byte*>(pattern), reinterpret_cast<const Byte*>(text));
}

namespace kz {

bool pathmatch(const std::string& path, const std::vector<std::string>& includes,
               const std::vector<std::string>& excludes) {
    for (const std::string& pattern : excludes)
        if (wildmatch(pattern.c_str(), path.c_str(), 0) == 0) return false;
    if (includes.empty()) return true;
    for (const std::string& pattern : includes)
        if (wildmatch(pattern.c_str(), path.c_str(), 0) == 0) return true;
    return false;
}

} // namespace kz
