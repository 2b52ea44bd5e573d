// Canonical absolute paths (symbolic links resolved, "." and ".." removed)
// with a cache of resolved paths and prefixes, so that resolving many paths
// under one directory costs one file-system query per new prefix instead of
// one per element.
//
// Every cache entry maps a path to its own canonical form: a directory or
// file to itself, a symbolic link to the canonical form of its target. The
// cache never notices later changes of the file system; it lives as long as
// its owner.
//
// Thread safety: a cache takes no lock; its owner keeps it to one thread at
// a time. The functions keep no other state.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

namespace kz {

// The standard string hash of the path's native text: paths spelt
// differently (a doubled separator) are different keys.
struct CanonicalHash {
    size_t operator()(const boost::filesystem::path& p) const noexcept {
        return std::hash<std::string>()(p.native());
    }
};

// Keys compare by the same native text that is hashed. Path equality would
// compare element by element and make "a//b" equal to "a/b" while their
// hashes differ, which an unordered map does not allow.
struct CanonicalEqual {
    bool operator()(const boost::filesystem::path& a, const boost::filesystem::path& b) const noexcept {
        return a.native() == b.native();
    }
};

using CanonicalCache =
    std::unordered_map<boost::filesystem::path, boost::filesystem::path, CanonicalHash, CanonicalEqual>;

// p must exist. A null cache means a fresh cache for this call only.
// Failures are thrown as boost::filesystem::filesystem_error.
boost::filesystem::path canonical(const boost::filesystem::path& p, CanonicalCache* cache = nullptr);
// The longest leading part of p that exists is made canonical; the rest is
// appended as text (lexically normalised when it holds "." or ".."). A
// normalised result is resolved again until it no longer changes: once a
// ".." has removed a missing element, what followed may exist and be or
// hold a symbolic link. So the result is a canonical head followed by
// missing elements (the first of them does not exist) without "..".
boost::filesystem::path weakly_canonical(const boost::filesystem::path& p, CanonicalCache* cache = nullptr);

namespace internal {

// With a null ec these throw; otherwise they set ec and return an empty
// path on failure. A relative p is taken against base (itself made absolute
// against the current directory) or, with an empty base, the current
// directory.
boost::filesystem::path canonical(const boost::filesystem::path& p, const boost::filesystem::path& base,
                                  boost::system::error_code* ec, CanonicalCache& cache);
boost::filesystem::path weakly_canonical(const boost::filesystem::path& p, boost::system::error_code* ec,
                                         CanonicalCache& cache);

// value != 0: throws filesystem_error(operation, p, value as a system error)
// when ec is null, else stores the code in ec; returns true. value 0: clears
// ec and returns false.
bool error(int value, const boost::filesystem::path& p, boost::system::error_code* ec, const char* operation);

} // namespace internal
} // namespace kz
