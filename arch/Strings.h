// Small string functions: a bounded copy that always terminates, the
// byte-to-syllable table that token texts are spelled from, the string hashes
// used for table keys and stored identifiers, and random lower-case strings.
//
// Thread safety: all functions may be called from any thread; randomString
// serialises its shared generator internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kz {

// Copies at most dstSize - 1 characters of src and always terminates dst when
// dstSize is not 0 (dst is untouched when it is). Returns strlen(src), so a
// result >= dstSize tells the caller the copy was cut.
size_t safeStrcpy(char* dst, const char* src, size_t dstSize);

// The byte's syllable (two or three upper-case letters); static text.
const char* byteToBlabrable(uint8_t byte);

// FNV-1a style steps, except that each char is sign-extended before the XOR,
// so bytes 0x80-0xFF hash differently from textbook FNV-1a. Stored and
// exchanged hash values depend on exactly this form: do not "fix" it.
// Callers seed with the FNV offset bases below and chain strings by passing
// one result as the next seed.
constexpr uint32_t kStringHash32Seed = 2166136261u;
constexpr uint64_t kStringHash64Seed = 14695981039346656037ull;

uint32_t stringHash32(char c, uint32_t hash);
uint32_t stringHash32(const std::string& s, uint32_t seed);
uint64_t stringHash64(char c, uint64_t hash);
uint64_t stringHash64(const std::string& s, uint64_t seed);

// length letters drawn uniformly from a to z; "" for length <= 0. The
// generator is a process-wide mt19937 seeded once: NOT suitable for secrets,
// ids or tokens (those take operating-system random bytes).
std::string randomString(int length);

} // namespace kz
