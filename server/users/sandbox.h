// Sandboxes: which directories and S3 prefixes a user may reach, under which
// root names, and how a path that a user gives is resolved inside them.
//
// - The path rules (splitRootPrefix, normaliseInsideRoot,
//   applyTrailingSeparator) are plain text functions on Boost.Filesystem v3
//   paths; v3 gives a trailing "/" the file name ".", which the trailing
//   separator rule relies on.
// - kz::SandboxManager is the one process-wide registry of mappings, keyed by
//   user name; the empty name holds the system default.
// - A user's roots (SandboxRoots) are resolved once at authentication and
//   only read afterwards; kz::User keeps them and forwards its sandbox
//   members to the functions below.
//
// Thread safety: the manager guards its mappings with its own mutex, held
// briefly and never while the user cache or the file system is touched.
// Roots and SandboxPath values carry no lock: roots are changed only on the
// authenticating thread before the user is shared; a canonical cache passed
// to a resolution belongs to its caller's thread.
#pragma once

#include "arch/Canonical.h"
#include "arch/Mutex.h"
#include "server/users/sandboxmapping.h"

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kz {

class User;

// A File root at this path reaches nothing: it is given to users that must
// stay sandboxed although their intended root could not be set up.
extern const char kNoSuchSandboxPath[];

// ---- Path rules --------------------------------------------------------

// (root name, rest). "data:/x/y" -> ("data", "/x/y"); ":/x" -> ("", "");
// a text with any character other than a letter, digit, "-" or "_" before
// its first ":", or without ":", names the unnamed root with the whole text.
std::pair<std::string, std::string> splitRootPrefix(const std::string& text);

// The lexical check: an empty text passes with an empty result; otherwise
// the lexically normal form must be absolute, without a root name, and keep
// no ".." element. Nothing on disk is consulted.
bool normaliseInsideRoot(const std::string& text, boost::filesystem::path* out);

// Keeps exactly one trailing "/" on path when text ends with "/", none
// otherwise; "/" stays "/".
void applyTrailingSeparator(const std::string& text, boost::filesystem::path& path);

// Joins base and the part of second after its leading separators, with one
// "/" between them. An empty base gives second, an empty second gives base.
// False, out untouched, when second has a root name (//host/...).
bool pathCat(const boost::filesystem::path& base, const boost::filesystem::path& second,
             boost::filesystem::path* out = nullptr);

namespace sandbox_detail {
// The last element is "." (the path ends with "/" or "/.").
bool lastElementIsDot(const boost::filesystem::path& path);
// The path without that "." and the separators before it; "/" stays "/".
boost::filesystem::path withoutLastDot(const boost::filesystem::path& path);
} // namespace sandbox_detail

// ---- Resolved paths ----------------------------------------------------

// The existence check of a resolution.
enum SandboxPathCheck : uint32_t {
    MustExist = 0,    // the entry must exist; its link status is read
    MayBeMissing = 1, // a path to be created
};

// A path as a user wrote it and what it resolved to: the canonical local
// path (File root), the given absolute path (user not sandboxed) or the
// object key beginning with "/" (S3 root). Plain value.
struct SandboxPath {
    SandboxPath() = default;
    explicit SandboxPath(const boost::filesystem::path& path) : userPath(path) {}

    // "s3://" + bucket + key for an S3 root, else the resolved path.
    std::string genericOutputString() const;

    boost::filesystem::path userPath;
    boost::filesystem::path resolvedPath;
    // The description of the root the path lies in; null for a user without roots.
    // Points into the user's record, which must outlive this value.
    const SandboxMapping::Path* sandboxRoot = nullptr;
    // Link status of the resolved entry, when the resolution read it.
    boost::filesystem::file_status status{boost::filesystem::type_unknown, boost::filesystem::perms_not_known};
};

// Extends a resolved path by a relative one: relative is appended to both
// userPath and resolvedPath; root and status are copied. False, out
// untouched, when either append fails.
bool pathCat(const SandboxPath& source, const boost::filesystem::path& relative, SandboxPath* out);

// ---- A user's roots ----------------------------------------------------

struct SandboxRoot {
    SandboxMapping::Path spec;
    boost::filesystem::path resolvedDir; // canonical directory or S3 prefix
    bool resolved = false;
    std::string error;                   // last resolution failure
    CanonicalCache canonicalCache;       // resolutions made under this root
    // A token's root inside one of its owner's File roots: the owner root's
    // directory, which the resolved root must stay inside, and the token's
    // path as given (for the refusal text). Empty for every other root.
    std::string containingRoot;
    std::string overridePath;
};

// Root name -> root; "" is the unnamed root. Empty: not sandboxed.
using SandboxRoots = std::map<std::string, SandboxRoot>;

// Results of resolveSandboxDir.
enum SandboxResolveResult : int {
    SandboxResolved = 0,
    SandboxInvalid = 1,
    SandboxFileSystemError = 2, // worth a retry with the user's identity
};

// The roots of the mapping that applies to userName, none resolved.
SandboxRoots setupSandboxRoots(const std::string& userName);

// The roots forced on a user at creation. Token users: an empty path gives
// none (the owner's ordinary mapping applies later); sandboxed false gives
// one unnamed File root at path; sandboxed true looks the root named in path
// up in the owner's mapping and confines the user to path inside it. Other
// users: one unnamed File root at a non-empty path. Returns false when the
// override named no usable root: roots then hold the single unnamed root at
// kNoSuchSandboxPath, already resolved, and the caller clears the user's
// permissions.
bool sandboxOverrideRoots(const std::string& userName, bool tokenUser, const std::string& path, bool sandboxed,
                          SandboxRoots* roots);

// Resolves one root; name is used only in error texts. A failure leaves
// resolved and resolvedDir as they were and sets error.
int resolveSandboxDir(const std::string& name, SandboxRoot& root);

// Resolves every root; true when there are none or all resolved. A root that
// fails with SandboxFileSystemError is tried once more between asUser and
// asServer when asUser is given and returns true (the caller passes it only
// when the process runs as root; it switches the calling thread to the
// user's identity, asServer switches back).
bool tryResolveSandboxRoots(SandboxRoots& roots, const std::function<bool()>& asUser = {},
                            const std::function<void()>& asServer = {});

// The resolved root of that name, or null with its error text or
// "No such root path: " + name. roots must not be empty.
const SandboxRoot* getResolvedSandboxDir(const SandboxRoots& roots, const std::string& name, std::string* error);

// Appends "name:/" per root in name order, "/" for the unnamed root.
void getSandboxRoots(const SandboxRoots& roots, std::vector<boost::filesystem::path>* out);

// Which root a user-visible path names. No roots: *out = null, true.
bool getSandboxFromPath(const SandboxRoots& roots, const SandboxMapping::Path** out,
                        const boost::filesystem::path& path, std::string* error);

// Resolves sp->userPath inside roots (or, without roots, checks it is
// absolute). Success sets resolvedPath and sandboxRoot; failure sets error.
// status is written whenever the link status was read. followLinks non-zero
// resolves a final symbolic link. Run it on a thread that already has the
// user's identity.
bool resolveSandboxPath(const SandboxRoots& roots, SandboxPath* sp, std::string* error, CanonicalCache* cache,
                        SandboxPathCheck check, unsigned followLinks);

// ---- Sandbox manager ---------------------------------------------------

class SandboxManager {
public:
    // Makes the default entry exactly one unnamed File root at directory and
    // remembers it as the launch default; no effect for an empty text. Takes
    // no lock: it runs at start-up and inside deleteSandboxMapping.
    void setDefaultSandbox(const std::string& directory);
    bool isSystemSandboxed() const;
    // The user's own mapping verbatim, else the default with wildcards
    // expanded for the user, else a mapping without roots.
    SandboxMapping userSandbox(const std::string& userName) const;
    // %u user part, %d domain, %f full name, %% a "%" in the paths of File
    // roots. A File root whose value would move it (empty, ".", ".." or
    // holding "/") is set to kNoSuchSandboxPath.
    void translateMappingWildcards(SandboxMapping& mapping) const;
    bool getSandboxMapping(const std::string& userName, SandboxMapping* out) const;
    bool setSandboxMapping(const SandboxMapping& mapping, std::string* error);
    bool deleteSandboxMapping(const std::string& userName);
    void getAllSandboxMappings(SandboxMappings* out, bool hideLaunchDefault) const;

private:
    mutable Mutex mMutex;
    SandboxMappings mMappings;
    std::string mLaunchDefault;
};

// The process-wide manager.
SandboxManager& sandboxManager();

// Read-only views of the process-wide manager. Changes go through
// kz::setSandboxMapping and kz::deleteSandboxMapping of the user cache, which
// call the manager's members and then drop the cached logins the change
// makes stale.
bool isSandboxed();
bool getSandboxMapping(const std::string& userName, SandboxMapping* out);
void getAllSandboxMappings(SandboxMappings* out, bool hideLaunchDefault);

} // namespace kz
