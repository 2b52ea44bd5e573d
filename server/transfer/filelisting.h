// What API clients see of the server's local disks: the status of one path,
// the entries of a directory, the roots a user may browse, the total size
// of a tree, and files of a given size made on request. Listings travel as
// kz::FileListing, whose JSON form (and that of kz::Stat) is what the client
// reads.
//
// The caller has already resolved every path inside the user's sandbox and,
// when the server runs as root, switched the calling thread to the user's
// identity, so the operating system's access checks apply to the user. The
// listing does not hold entries against the sandbox again: a link leading
// out of it is listed with its target's details (every use of such a target
// is refused by the sandbox resolution itself).
//
// Error texts: every std::string* may be null; a failure then reports only
// by its result.
//
// Thread safety: nothing here holds state. The cancel flag is set by
// another thread and read after each entry; the shared-folder and
// watch-folder sets take their own locks for one lookup.
#pragma once

#include "apiclient/stat.h"
#include "arch/Canonical.h"

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace q7::json {
class Writer;
}

namespace kz {

class User;
struct SandboxPath;

// One listing, a plain value owned by the request that fills it.
struct FileListing {
    std::string path;            // user-visible directory whose entries are listed
    std::vector<Stat> files;     // in the order they were found
    uint32_t supportedHashType = 0; // kz::FileHashType mask of the listed storage
    std::string error;
    // The form the client asked for: exactly "binary" selects the compact
    // "filelist" text; anything else the "files" array.
    std::string resultAs;
};

// "path", "supportedHashType" (the mask's names), "error" (always), then
// "files" or "filelist". The compact form is the base64 of one line per
// entry, "name|type|feature|size|mtime|mtimeus|access|hash\n", names not
// escaped (clients split on the separators and take the hash as the rest).
q7::json::Writer& operator<<(q7::json::Writer& writer, const FileListing& listing);

// The status of one resolved path, following links: name, type (2 directory
// with its feature bits, 4 regular file with its size), times and access.
bool file_stat(const SandboxPath& path, Stat& stat, std::string* error = nullptr);

// A regular file, or a directory with statOnly: the parent as the listing's
// path and the path's own entry. A directory: its entries, without part
// files and kept previous versions; pipes, sockets and devices left out,
// as are entries whose status cannot be read. hashTypes (kz::FileHashType)
// asks for md5 or s3 hashes of regular files. user and cache are the
// request's; the path is not resolved again. A cancelled listing keeps the
// entries found so far.
bool ls(const SandboxPath& path, bool statOnly, const boost::intrusive_ptr<User>& user, CanonicalCache& cache,
        std::atomic<bool>& cancel, uint32_t hashTypes, FileListing& listing, std::string* error = nullptr);

// Replaces the listing's files by one entry per root of the user (type 8
// added), or by the system root for a user without a sandbox. The path is
// not set.
bool lsRoots(boost::intrusive_ptr<User>& user, FileListing& listing, std::string* error = nullptr);

// The bytes of the regular files at or below the path. Links to files count
// by their target; links to directories are not entered. A missing path or
// another kind of file totals 0. total is written only on success, and
// replaces what it held.
bool du(const SandboxPath& path, std::atomic<bool>& cancel, uint64_t& total, std::string* error = nullptr);

// Makes a file of exactly size bytes: zeros, or a Mersenne-twister stream
// seeded from the system's random source. Without modifyExisting an
// existing path (a link included) is left as it is and counts as success.
bool makeFile(const boost::filesystem::path& path, uint64_t size, bool fillRandom, bool modifyExisting,
              std::string* error = nullptr);

} // namespace kz
