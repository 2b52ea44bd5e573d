// A plain recursive glob matcher written straight from the matching rules
// (flags 0), used as the oracle for wildmatch: every '*' retries the rest of
// the pattern from each later start, with no shortcut. Exponential on
// purpose; a step budget lets random and fuzzed cases give up instead of
// running for ever.
//
// Choices where the rules leave room, shared with the real matcher: a class
// is '[:' + one of the twelve names + ':]'; any other '[:' is the two members
// '[' and ':'; a range's high end may be '[' (no class is read there); a '-'
// followed by the end of the pattern is a member.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <utility>

namespace tw::test {

class WildmatchReference {
public:
    explicit WildmatchReference(size_t budget = 1000000) : mBudget(budget) {}

    // 0 match, 1 no match, -1 when the step budget ran out.
    int match(const std::string& pattern, const std::string& text) {
        mSteps = 0;
        mPattern = pattern.c_str();
        mText = text.c_str();
        int r = walk(0, 0);
        return mSteps > mBudget ? -1 : r;
    }

private:
    // Byte i of the pattern or text, 0 past the end (both are C strings).
    unsigned char pat(size_t i) const { return static_cast<unsigned char>(mPattern[i]); }
    unsigned char txt(size_t i) const { return static_cast<unsigned char>(mText[i]); }

    static bool classMember(const std::string& name, unsigned char c) {
        if (c > 127) return false;
        if (name == "alnum") return std::isalnum(c);
        if (name == "alpha") return std::isalpha(c);
        if (name == "blank") return std::isblank(c);
        if (name == "cntrl") return std::iscntrl(c);
        if (name == "digit") return std::isdigit(c);
        if (name == "graph") return std::isgraph(c);
        if (name == "lower") return std::islower(c);
        if (name == "print") return std::isprint(c);
        if (name == "punct") return std::ispunct(c);
        if (name == "space") return std::isspace(c);
        if (name == "upper") return std::isupper(c);
        return std::isxdigit(c);
    }

    static bool knownClass(const std::string& name) {
        for (const char* n : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print",
                              "punct", "space", "upper", "xdigit"})
            if (name == n) return true;
        return false;
    }

    // Bracket at pattern index i against c. Returns -1 when there is no
    // closing ']', else 0/1 for "c selected", with *after the index after ']'.
    int bracketAt(size_t i, unsigned char c, size_t* after) const {
        size_t k = i + 1;
        bool negated = false;
        if (pat(k) == '!' || pat(k) == '^') {
            negated = true;
            ++k;
        }
        bool in = false;
        bool first = true;
        while (true) {
            if (pat(k) == 0) return -1;
            if (pat(k) == ']' && !first) break;
            first = false;
            if (pat(k) == '[' && pat(k + 1) == ':') {
                size_t e = k + 2;
                std::string name;
                while (pat(e) != 0 && pat(e) != ':') name += static_cast<char>(pat(e++));
                if (pat(e) == ':' && pat(e + 1) == ']' && knownClass(name)) {
                    if (classMember(name, c)) in = true;
                    k = e + 2;
                } else {
                    if (c == '[' || c == ':') in = true;
                    k += 2;
                }
                continue;
            }
            unsigned char lo = pat(k);
            if (lo == '\\') {
                lo = pat(++k);
                if (lo == 0) return -1;
            }
            ++k;
            if (pat(k) == '-' && pat(k + 1) != ']' && pat(k + 1) != 0) {
                unsigned char hi = pat(k + 1);
                k += 2;
                if (hi == '\\') {
                    hi = pat(k);
                    if (hi == 0) return -1;
                    ++k;
                }
                signed char a = static_cast<signed char>(lo), b = static_cast<signed char>(hi);
                if (b < a) std::swap(a, b);
                signed char v = static_cast<signed char>(c);
                if (a <= v && v <= b) in = true;
            } else if (lo == c) {
                in = true;
            }
        }
        *after = k + 1;
        return in != negated ? 1 : 0;
    }

    int walk(size_t p, size_t t) {
        if (++mSteps > mBudget) return 1;
        while (true) {
            const unsigned char pc = pat(p);
            if (pc == 0) return txt(t) == 0 ? 0 : 1;
            if (pc == '?') {
                if (txt(t) == 0) return 1;
                ++p, ++t;
                continue;
            }
            if (pc == '*') {
                while (pat(p) == '*') ++p;
                if (pat(p) == 0) return 0;
                if (txt(t) == 0) return 1;
                for (size_t start = t; txt(start) != 0; ++start) {
                    if (walk(p, start) == 0) return 0;
                    if (mSteps > mBudget) return 1;
                }
                return 1;
            }
            if (pc == '[') {
                if (txt(t) == 0) return 1;
                size_t after = 0;
                const int r = bracketAt(p, txt(t), &after);
                if (r < 0) {
                    if (txt(t) != '[') return 1;
                    ++p, ++t;
                } else {
                    if (r == 0) return 1;
                    p = after, ++t;
                }
                continue;
            }
            if (pc == '\\') {
                if (pat(p + 1) == 0) return 1;
                if (txt(t) != pat(p + 1)) return 1;
                p += 2, ++t;
                continue;
            }
            if (txt(t) != pc) return 1;
            ++p, ++t;
        }
    }

    size_t mBudget;
    size_t mSteps = 0;
    const char* mPattern = "";
    const char* mText = "";
};

} // namespace tw::test
