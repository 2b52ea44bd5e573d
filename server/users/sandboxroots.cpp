/*
 * Turns a user's configured sandbox roots into resolved directories and maps user paths such as
 * "name:/dir/file" onto real locations inside them. setupSandboxRoots or sandboxOverrideRoots fill
 * a SandboxRoots map. tryResolveSandboxRoots then resolves each root once, to a canonical
 * directory or a normalised S3 prefix, and records a per-root error. resolveSandboxPath splits off
 * the root name, finds that resolved root and joins the rest to it. File roots are resolved
 * through the filesystem, with a canonical-path cache, and checked for containment; S3 roots are
 * handled lexically. An empty map means unsandboxed.
 */
#include "server/users/sandbox.h"

#include "arch/Debug.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <vector>

namespace kz {

namespace fs = boost::filesystem;

namespace {

// The kernel's own limit on links in one lookup; a chain of dangling links
// longer than this is refused instead of followed.
constexpr int kMaxDanglingLinks = 40;

// Walks root and candidate element by element. A differing element is
// accepted only when both prefixes so far are the same file (a bind mount
// of a directory reached under another name). A candidate that still holds
// ".." is outside: its text does not say where the kernel would take it
// (the resolutions in this file never leave one). Throws on a failed query.
bool insideRoot(const fs::path& root, const fs::path& candidate) {
    // This runs before the prefix walk because a ".." could still match element by element: root
    // /a with candidate /a/../etc would pass the loop below.
    for (const fs::path& element : candidate) {
        if (element.native() == "..") return false;
    }
    auto r = root.begin();
    auto c = candidate.begin();
    fs::path rootPrefix;
    fs::path candidatePrefix;
    for (;; ++r, ++c) {
        // The root ran out first, so every root element matched. For root /srv/data, candidate
        // /srv/data/x returns true here; candidate /srv returns false below when c runs out first.
        if (r == root.end()) return true;
        if (c == candidate.end()) return false;
        rootPrefix /= *r;
        candidatePrefix /= *c;
        // Names are compared first, so the filesystem is queried only where the texts differ.
        if (r->native() != c->native() && !fs::equivalent(rootPrefix, candidatePrefix)) return false;
    }
}

// p came from weakly_canonical: a canonical head and a tail whose first
// element does not exist when links are followed. When that element is a
// (dangling) symbolic link, stores it in *link and the elements after it in
// *rest and returns true.
bool findDanglingLink(const fs::path& p, fs::path* link, std::vector<fs::path>* rest) {
    std::vector<fs::path> after;
    // Walks from the full path up towards "/". For /a/link/x/y with /a/link dangling, y and x are
    // found missing, then /a/link is the link, giving rest [x, y].
    for (fs::path q = p; !q.empty() && q.has_relative_path(); q = q.parent_path()) {
        fs::file_status st = fs::symlink_status(q);
        if (st.type() == fs::file_not_found) {
            after.push_back(q.filename());
            continue;
        }
        // The first existing element that is not a link ends the search: the missing tail hangs
        // off a real directory.
        if (st.type() != fs::symlink_file) return false;
        *link = q;
        rest->assign(after.rbegin(), after.rend());
        return true;
    }
    return false;
}

// A path to be created: a dangling link as its first missing element would
// make the creation land wherever the link points, so its target is
// resolved in turn, up to the kernel's link limit. A ".." after a missing
// element (in the path or in a link's target) needs nothing here:
// kz::weakly_canonical resolves again what follows it, so an existing link
// there is followed before containment is checked.
fs::path resolveMayBeMissing(const fs::path& start, CanonicalCache& cache) {
    fs::path next = start;
    for (int links = 0;; ++links) {
        // Each round resolves the whole new path again, so links in the existing part of a target
        // are followed too.
        fs::path resolved = kz::weakly_canonical(next, &cache);
        fs::path link;
        std::vector<fs::path> rest;
        if (!findDanglingLink(resolved, &link, &rest)) return resolved;
        // links counts targets already substituted; the 41st dangling link found raises ELOOP
        // instead of being followed.
        if (links >= kMaxDanglingLinks) {
            throw fs::filesystem_error("kz::sandboxPath", start,
                                       boost::system::error_code(ELOOP, boost::system::system_category()));
        }
        fs::path target = fs::read_symlink(link);
        // A relative target is taken from the link's directory. For /r/out -> ../x with rest [f],
        // next becomes /r/../x/f, and the following weakly_canonical resolves its "..".
        next = target.has_root_directory() ? target : link.parent_path() / target;
        for (const fs::path& element : rest) next /= element;
    }
}

bool refuse(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

bool resolveUnsandboxed(SandboxPath* sp, std::string* error, SandboxPathCheck check) {
    const fs::path& userPath = sp->userPath;
    if (!userPath.has_root_directory() || !userPath.lexically_normal().has_root_directory()) {
        return refuse(error, "Path " + userPath.string() + " must be absolute.");
    }
    // Only MustExist queries the filesystem; otherwise the path passes through unresolved, links
    // included.
    if (check == MustExist) {
        boost::system::error_code ec;
        sp->status = fs::symlink_status(userPath, ec);
        // The error_code overload keeps a failed query from throwing; a status error and a missing
        // entry are both reported as absent.
        if (sp->status.type() == fs::status_error || sp->status.type() == fs::file_not_found) {
            return refuse(error, "No such file or directory: " + userPath.string() + ".");
        }
    }
    if (sandbox_detail::lastElementIsDot(userPath)) {
        fs::path parent = sandbox_detail::withoutLastDot(userPath);
        // A final "." names the directory itself and becomes a trailing slash: "/tmp/." gives
        // "/tmp/", while "/." stays "/".
        sp->resolvedPath = parent.native() == "/" ? parent : fs::path(parent.native() + "/");
    } else {
        sp->resolvedPath = userPath;
    }
    // A null sandboxRoot marks an unsandboxed result, which genericOutputString prints as a plain
    // path.
    sp->sandboxRoot = nullptr;
    return true;
}

bool resolveInFileRoot(const SandboxRoot& root, SandboxPath* sp, std::string* error, CanonicalCache& cache,
                       const fs::path& rest, SandboxPathCheck check, unsigned followLinks) {
    const std::string userText = sp->userPath.string();
    fs::path candidate;
    // pathCat drops the leading slashes of rest, so "/x" under /srv/data becomes /srv/data/x; only
    // a root name is refused.
    if (!pathCat(root.resolvedDir, rest, &candidate)) {
        return refuse(error, "Input path " + userText + " cannot contain a root path (e.g. drive letter).");
    }
    // A path that may not exist yet must still have any dangling link in its missing part
    // resolved, or creating it would follow the link.
    if (check == MayBeMissing) {
        candidate = resolveMayBeMissing(candidate, cache);
    } else {
        // symlink_status does not follow a link, so for a link the recorded status describes the
        // link itself.
        sp->status = fs::symlink_status(candidate);
        if (followLinks == 0 && sp->status.type() == fs::symlink_file) {
            candidate = kz::weakly_canonical(candidate, &cache);
        } else {
            candidate = kz::canonical(candidate, &cache);
        }
    }
    // A trailing separator or final "." in the user's text is carried over before the containment
    // check.
    applyTrailingSeparator(userText, candidate);
    // Containment is tested after resolution, so a link inside the root that points out of it is
    // refused.
    if (!insideRoot(root.resolvedDir, candidate)) {
        return refuse(error, "Input path " + userText + " is located outside of the root directory.");
    }
    if (!candidate.has_root_directory()) {
        return refuse(error, "Input path " + userText + " did not resolve to an absolute path.");
    }
    sp->resolvedPath = std::move(candidate);
    // sandboxRoot points at the spec inside the roots map, so it stays valid only while that entry
    // exists.
    sp->sandboxRoot = &root.spec;
    return true;
}

bool resolveInS3Root(const SandboxRoot& root, SandboxPath* sp, std::string* error, const fs::path& rest) {
    fs::path key;
    // S3 keys are checked lexically only; for example "/../x" climbs above the root and is
    // refused.
    if (!normaliseInsideRoot(rest.string(), &key)) {
        return refuse(error, "Input path " + sp->userPath.string() + " is located outside of the root directory.");
    }
    // An empty prefix leaves the key as it is; otherwise prefix /data and key /a/b give /data/a/b.
    if (!root.resolvedDir.empty() && !pathCat(root.resolvedDir, key, &key)) {
        return refuse(error, "Input path cannot contain a root path (e.g. drive letter).");
    }
    sp->resolvedPath = std::move(key);
    sp->sandboxRoot = &root.spec;
    return true;
}

} // namespace

SandboxRoots setupSandboxRoots(const std::string& userName) {
    SandboxRoots roots;
    // Only the specs are copied; tryResolveSandboxRoots does the resolving.
    for (const auto& [name, spec] : sandboxManager().userSandbox(userName).sandboxRoots) {
        roots[name].spec = spec;
    }
    return roots;
}

bool sandboxOverrideRoots(const std::string& userName, bool tokenUser, const std::string& path, bool sandboxed,
                          SandboxRoots* roots) {
    // An empty path yields an empty map, which resolveSandboxPath treats as no sandbox.
    roots->clear();
    if (path.empty()) return true;
    // Without a token user or without sandboxing, the path becomes the single unnamed File root as
    // given.
    if (!tokenUser || !sandboxed) {
        (*roots)[std::string()].spec = SandboxMapping::Path(path);
        return true;
    }

    const auto [rootName, rest] = splitRootPrefix(path);
    const SandboxMapping owner = sandboxManager().userSandbox(userName);
    if (auto found = owner.sandboxRoots.find(rootName); found != owner.sandboxRoots.end()) {
        fs::path joinedPath;
        // The rest is joined under the owner's root path: owner root "docs" at /srv/docs and path
        // "docs:/team" give /srv/docs/team.
        if (pathCat(fs::path(found->second.path), fs::path(rest), &joinedPath)) {
            SandboxRoot& root = (*roots)[std::string()];
            root.spec = found->second;
            root.spec.path = joinedPath.string();
            // The owner's directory may later be swapped for a link; the
            // token's root is checked against it when it is resolved.
            if (root.spec.type == SandboxMapping::Path::File) {
                root.containingRoot = found->second.path;
                root.overridePath = path;
            }
            return true;
        }
    }

    // For an unknown root name or an unjoinable rest, the single root gets kNoSuchSandboxPath
    // marked as resolved, and the false result reports the failure.
    SandboxRoot& nothing = (*roots)[std::string()];
    nothing.spec = SandboxMapping::Path(kNoSuchSandboxPath);
    nothing.resolvedDir = kNoSuchSandboxPath;
    nothing.resolved = true;
    return false;
}

int resolveSandboxDir(const std::string& name, SandboxRoot& root) {
    // Non-File roots are normalised lexically into a prefix; an empty path gives an empty prefix
    // and is accepted.
    if (root.spec.type != SandboxMapping::Path::File) {
        fs::path prefix;
        if (!normaliseInsideRoot(root.spec.path, &prefix)) {
            root.error = "Sandbox directory " + name + " must be an absolute path.";
            return SandboxInvalid;
        }
        root.resolvedDir = std::move(prefix);
        root.resolved = true;
        return SandboxResolved;
    }

    try {
        fs::path candidate = kz::canonical(root.spec.path, &root.canonicalCache);
        // Set only by sandboxOverrideRoots. The owner's root is canonicalised again at resolve
        // time, so the token's root is checked against where that root leads now.
        if (!root.containingRoot.empty()) {
            fs::path enclosing = kz::canonical(root.containingRoot, &root.canonicalCache);
            if (!insideRoot(enclosing, candidate)) {
                root.error = "Input path " + root.overridePath + " is located outside of the root directory.";
                return SandboxInvalid;
            }
        }
        if (!fs::is_directory(fs::status(candidate))) {
            root.error = "Sandbox path " + name + " must be a directory.";
            return SandboxInvalid;
        }
        root.resolvedDir = std::move(candidate);
        root.resolved = true;
        return SandboxResolved;
    } catch (const boost::system::system_error& e) {
        root.error = "Failed to resolve sandbox directory " + name + " :" + e.code().message();
    } catch (...) {
        root.error = "Failed to resolve sandbox directory " + name + ".";
    }
    return SandboxFileSystemError;
}

bool tryResolveSandboxRoots(SandboxRoots& roots, const std::function<bool()>& asUser,
                            const std::function<void()>& asServer) {
    bool all = true;
    for (auto& [name, root] : roots) {
        int r = resolveSandboxDir(name, root);
        // asUser is called only on a filesystem error. When it returns true, resolution is retried
        // once and asServer is called after the retry.
        if (r == SandboxFileSystemError && asUser && asUser()) {
            r = resolveSandboxDir(name, root);
            if (asServer) asServer();
        }
        if (r != SandboxResolved) {
            // The cache of a failed root is emptied, so its partial entries are not merged into
            // later path resolutions.
            root.canonicalCache.clear();
            all = false;
        }
    }
    return all;
}

const SandboxRoot* getResolvedSandboxDir(const SandboxRoots& roots, const std::string& name, std::string* error) {
    // Callers must use this only with a non-empty, sandboxed map.
    const bool isSandboxed = !roots.empty();
    Q7_ASSERT(isSandboxed);
    auto it = roots.find(name);
    if (it == roots.end()) {
        if (error) *error = "No such root path: " + name;
        return nullptr;
    }
    // A root that failed to resolve yields the error recorded by resolveSandboxDir.
    if (!it->second.resolved) {
        if (error) *error = it->second.error;
        return nullptr;
    }
    return &it->second;
}

void getSandboxRoots(const SandboxRoots& roots, std::vector<fs::path>* out) {
    if (!out) return;
    // The unnamed root is listed as "/", a named one as "name:/".
    for (const auto& entry : roots) out->emplace_back(entry.first.empty() ? "/" : entry.first + ":/");
}

bool getSandboxFromPath(const SandboxRoots& roots, const SandboxMapping::Path** out, const fs::path& path,
                        std::string* error) {
    if (roots.empty()) {
        if (out) *out = nullptr;
        return true;
    }
    // Only the name is looked up; whether that root resolved is not checked.
    const std::string name = splitRootPrefix(path.string()).first;
    auto it = roots.find(name);
    if (it == roots.end()) {
        if (error) *error = "No such root path: " + name;
        return false;
    }
    if (out) *out = &it->second.spec;
    return true;
}

bool resolveSandboxPath(const SandboxRoots& roots, SandboxPath* sp, std::string* error, CanonicalCache* cache,
                        SandboxPathCheck check, unsigned followLinks) {
    if (!sp || sp->userPath.empty()) return refuse(error, "Input path can not be empty.");
    if (roots.empty()) return resolveUnsandboxed(sp, error, check);

    const std::string userText = sp->userPath.string();
    const auto [name, restText] = splitRootPrefix(userText);
    const SandboxRoot* root = getResolvedSandboxDir(roots, name, error);
    if (!root) return false;

    CanonicalCache local;
    CanonicalCache& paths = cache ? *cache : local;
    // The root's cached entries are copied into the working cache; new entries go only to paths,
    // never back to the const root.
    for (const auto& entry : root->canonicalCache) paths.insert(entry);

    const fs::path rest(restText);
    // Checked on the part after the split, so "docs:/x" passes and "docs:x" is refused.
    if (!rest.has_root_directory() || !rest.lexically_normal().has_root_directory()) {
        return refuse(error, "Path " + userText + " must be absolute.");
    }

    switch (root->spec.type) {
        case SandboxMapping::Path::File:
            try {
                // Filesystem exceptions, including ELOOP from resolveMayBeMissing, become an error
                // message. S3 resolution does not touch the filesystem and needs no try.
                return resolveInFileRoot(*root, sp, error, paths, rest, check, followLinks);
            } catch (const boost::system::system_error& e) {
                Q7_ERROR("Sandbox resolution failed: %s", e.what());
                return refuse(error, "Failed to resolve path: " + e.code().message() + ": \"" + userText + "\"");
            } catch (const std::exception& e) {
                Q7_ERROR("Sandbox resolution failed: %s", e.what());
                return refuse(error, "Failed to resolve path: " + userText);
            }
        case SandboxMapping::Path::S3:
            return resolveInS3Root(*root, sp, error, rest);
    }
    // Reached only for a type value outside the enum.
    return refuse(error, "Failed to resolve path: " + userText + "; unknown path type.");
}

} // namespace kz
