/*
 * Keeps the process-wide table of sandbox mappings keyed by user name, with the empty name as the
 * system default, and answers every query under one mutex. A user without an own entry gets a copy
 * of the default whose File root paths have %u, %d and %f expanded for that user name. A default
 * given at launch is pinned: setSandboxMapping keeps its unnamed root, deleteSandboxMapping
 * restores it, and listings may hide it. New mappings are checked before the lock is taken, so a
 * refused mapping changes nothing.
 */
#include "server/users/sandbox.h"

#include "arch/Debug.h"

#include <mutex>

namespace kz {

namespace {

// An empty name passes, which is how the unnamed root is accepted; only ASCII letters, digits, "-"
// and "_" are allowed.
bool validRootName(const std::string& name) {
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// A wildcard value that would move the root instead of naming one
// directory inside it: "@corp" turns /home/%u into /home/.
bool unsafeWildcardValue(const std::string& value) {
    return value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos;
}

// Compares every field, credentials and proxy settings included, so a default whose unnamed root
// differs from the launch root in any detail is refused.
bool sameRoot(const SandboxMapping::Path& a, const SandboxMapping::Path& b) {
    const auto& x = a.s3Bucket;
    const auto& y = b.s3Bucket;
    return a.type == b.type && a.path == b.path && a.fileNetShare.shareName == b.fileNetShare.shareName &&
           a.fileNetShare.userName == b.fileNetShare.userName && a.fileNetShare.password == b.fileNetShare.password &&
           x.scheme == y.scheme && x.bucketName == y.bucketName && x.region == y.region &&
           x.endpointOverride == y.endpointOverride && x.useVirtualAdressing == y.useVirtualAdressing &&
           x.accessKeyId == y.accessKeyId && x.secretKey == y.secretKey && x.sessionToken == y.sessionToken &&
           x.proxyScheme == y.proxyScheme && x.proxyHost == y.proxyHost && x.proxyPort == y.proxyPort &&
           x.proxyUserName == y.proxyUserName && x.proxyPassword == y.proxyPassword && x.verifySSL == y.verifySSL &&
           x.caPath == y.caPath && x.caFile == y.caFile;
}

// Returns false so that callers can return its result directly; the text is stored only when error
// is given.
bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

} // namespace

void SandboxManager::setDefaultSandbox(const std::string& directory) {
    if (directory.empty()) return;
    SandboxMapping& entry = mMappings[std::string()];
    entry.userName.clear();
    // Named roots of an earlier default are dropped as well, leaving exactly one unnamed root.
    entry.sandboxRoots.clear();
    entry.sandboxRoots.emplace(std::string(), SandboxMapping::Path(directory));
    mLaunchDefault = directory;
}

bool SandboxManager::isSystemSandboxed() const {
    std::lock_guard<Mutex> lock(mMutex);
    auto it = mMappings.find(std::string());
    return it != mMappings.end() && !it->second.sandboxRoots.empty();
}

// A user's own mapping is returned verbatim, without wildcard expansion. The lock is released
// before translation, which works only on the local copy. Without a default that has roots, the
// result carries just the user name and no roots.
SandboxMapping SandboxManager::userSandbox(const std::string& userName) const {
    SandboxMapping result;
    {
        std::lock_guard<Mutex> lock(mMutex);
        if (auto own = mMappings.find(userName); own != mMappings.end()) return own->second;
        auto def = mMappings.find(std::string());
        if (def == mMappings.end() || def->second.sandboxRoots.empty()) {
            result.userName = userName;
            return result;
        }
        result = def->second;
    }
    result.userName = userName;
    translateMappingWildcards(result);
    return result;
}

void SandboxManager::translateMappingWildcards(SandboxMapping& mapping) const {
    const std::string& full = mapping.userName;
    std::string user = full;
    std::string domain = "no_domain";
    // "@" is looked for before "\": "ann@corp" gives user "ann" and domain "corp", "CORP\ann"
    // gives domain "CORP" and user "ann", and "ann" gives domain "no_domain".
    if (size_t at = full.find('@'); at != std::string::npos) {
        user = full.substr(0, at);
        domain = full.substr(at + 1);
    } else if (size_t slash = full.find('\\'); slash != std::string::npos) {
        domain = full.substr(0, slash);
        user = full.substr(slash + 1);
    }

    for (auto& [name, root] : mapping.sandboxRoots) {
        if (root.type != SandboxMapping::Path::File) continue;
        const std::string& in = root.path;
        std::string out;
        bool unsafe = false;
        for (size_t i = 0; i < in.size(); ++i) {
            // A "%" in the last position has no following character and is copied unchanged.
            if (in[i] != '%' || i + 1 >= in.size()) {
                out += in[i];
                continue;
            }
            const std::string* value = nullptr;
            switch (in[i + 1]) {
                case 'u': value = &user; break;
                case 'd': value = &domain; break;
                case 'f': value = &full; break;
                case '%': out += '%'; ++i; continue;
                // For "%x", the "%" is emitted here and "x" is copied by the next iteration.
                default: out += '%'; continue; // the next character is processed normally
            }
            // One unsafe value condemns the whole root: the name "@corp" has an empty user part,
            // so "/home/%u" would become "/home/".
            unsafe = unsafe || unsafeWildcardValue(*value);
            out += *value;
            ++i;
        }
        if (unsafe) {
            Q7_WARNING("Sandbox root \"%s\" of user %s cannot be expanded safely for this user name; the root "
                       "reaches nothing.",
                       name.c_str(), full.c_str());
            root.path = kNoSuchSandboxPath;
        } else {
            root.path = std::move(out);
        }
    }
}

// Only the name and the roots are copied into out; a null out just tests whether an entry exists.
bool SandboxManager::getSandboxMapping(const std::string& userName, SandboxMapping* out) const {
    std::lock_guard<Mutex> lock(mMutex);
    auto it = mMappings.find(userName);
    if (it == mMappings.end()) return false;
    if (out) {
        out->userName = it->second.userName;
        out->sandboxRoots = it->second.sandboxRoots;
    }
    return true;
}

// The first failing root decides the error text. The path of an S3 root is optional, but when
// given it must pass the lexical check.
bool SandboxManager::setSandboxMapping(const SandboxMapping& mapping, std::string* error) {
    for (const auto& [name, root] : mapping.sandboxRoots) {
        if (!validRootName(name)) {
            return fail(error, "Cannot set sandbox mapping: sandbox name can only contain letters, numbers, - or _");
        }
        if (root.type == SandboxMapping::Path::File) {
            if (root.path.empty()) return fail(error, "Cannot set sandbox mapping: sandbox path cannot be empty.");
        } else if (root.type == SandboxMapping::Path::S3) {
            if (root.s3Bucket.bucketName.empty()) {
                return fail(error, "Cannot add sandbox mapping: S3 bucket name cannot be empty.");
            }
            if (root.s3Bucket.accessKeyId.empty() || root.s3Bucket.secretKey.empty()) {
                return fail(error, "Cannot add sandbox mapping: S3 credentials required.");
            }
            if (!root.path.empty() && !normaliseInsideRoot(root.path, nullptr)) {
                return fail(error, "Sandbox directory must be an absolute path.");
            }
        }
    }

    std::lock_guard<Mutex> lock(mMutex);
    // Without a launch default, or for a named user, the stored entry is replaced wholesale by the
    // given name and roots.
    if (mLaunchDefault.empty() || !mapping.userName.empty()) {
        SandboxMapping& entry = mMappings[mapping.userName];
        entry.userName = mapping.userName;
        entry.sandboxRoots = mapping.sandboxRoots;
        return true;
    }

    // The new default may leave out the unnamed root or repeat the launch root exactly; its named
    // roots are taken from the mapping, and the unnamed root is always reset to the launch root.
    const SandboxMapping::Path launchRoot(mLaunchDefault);
    if (auto unnamed = mapping.sandboxRoots.find(std::string());
        unnamed != mapping.sandboxRoots.end() && !sameRoot(unnamed->second, launchRoot)) {
        return fail(error,
                    "Cannot set sandbox mapping: default system sandbox cannot be changed since it was set at launch.");
    }
    SandboxMapping stored = mapping;
    stored.sandboxRoots[std::string()] = launchRoot;
    mMappings[std::string()] = std::move(stored);
    return true;
}

bool SandboxManager::deleteSandboxMapping(const std::string& userName) {
    std::lock_guard<Mutex> lock(mMutex);
    const bool erased = mMappings.erase(userName) > 0;
    // Deleting the default while a launch default exists re-creates it at once, so the result
    // tells whether an entry existed, not whether the default is gone. setDefaultSandbox takes no
    // lock itself, so it can run here with mMutex held.
    if (userName.empty() && !mLaunchDefault.empty()) setDefaultSandbox(mLaunchDefault);
    return erased;
}

void SandboxManager::getAllSandboxMappings(SandboxMappings* out, bool hideLaunchDefault) const {
    if (!out) return;
    std::lock_guard<Mutex> lock(mMutex);
    *out = mMappings;
    // Only the pinned unnamed root is hidden; the default entry disappears from the listing only
    // when it has no named roots left.
    if (!hideLaunchDefault || mLaunchDefault.empty()) return;
    if (auto def = out->find(std::string()); def != out->end()) {
        def->second.sandboxRoots.erase(std::string());
        if (def->second.sandboxRoots.empty()) out->erase(def);
    }
}

SandboxManager& sandboxManager() {
    // Built on first use (so no other static initialiser can find it
    // unbuilt) and never destroyed, so threads still running at exit do.
    static SandboxManager* sSandboxManager = new SandboxManager;
    return *sSandboxManager;
}

bool isSandboxed() {
    return sandboxManager().isSystemSandboxed();
}

bool getSandboxMapping(const std::string& userName, SandboxMapping* out) {
    return sandboxManager().getSandboxMapping(userName, out);
}

void getAllSandboxMappings(SandboxMappings* out, bool hideLaunchDefault) {
    sandboxManager().getAllSandboxMappings(out, hideLaunchDefault);
}

} // namespace kz
