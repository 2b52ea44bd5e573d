// Shell-style wildcard matching of the include and exclude patterns of file
// mappings.
//
// Only flags 0 is supported: '*' and '?' and bracket expressions all match
// '/', letters compare exactly, and the whole text must match the whole
// pattern. Any other flag bit is ignored. A '*' that crosses '/' lets one
// remembered star replace backtracking, so a match costs at most about
// (pattern length) x (text length) steps whatever the pattern: patterns come
// from API clients.
//
// Both functions are pure and may run on any thread. They allocate nothing,
// except a bit set for a pattern longer than 4 KiB with a '[' that never
// closes beyond its first 4 KiB.
#pragma once

#include <string>
#include <vector>

// 0 when the NUL-terminated text matches the NUL-terminated pattern, else 1.
extern "C" int wildmatch(const char* pattern, const char* text, unsigned int flags);

namespace kz {

// Whether a path is selected: not when any exclude pattern matches it; else
// when the include list is empty or any include pattern matches it. The path
// is read up to its first NUL byte.
bool pathmatch(const std::string& path, const std::vector<std::string>& includes,
               const std::vector<std::string>& excludes);

} // namespace kz
