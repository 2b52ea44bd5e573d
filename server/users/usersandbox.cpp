// The user record's side of the sandbox: the members through which the
// sandbox manager's mappings, root resolution and path resolution reach a
// user. The work itself is in server/users/sandbox.h.
#include "server/users/sandbox.h"
#include "server/users/user.h"
#include "server/users/user_internal.h"

namespace kz {

namespace user_detail {
void installDefaultSandbox(const std::string& directory) { sandboxManager().setDefaultSandbox(directory); }
} // namespace user_detail

void User::applySandboxOverride(const SandboxOverride& sandboxOverride) {
    if (!sandboxOverrideRoots(mUserName, tokenUser(), sandboxOverride.path, sandboxOverride.sandboxed,
                              &mSandboxRoots)) {
        // Confined to nothing: the single root reaches no file.
        mPermissions = 0;
    }
}

void User::setupSandboxMapping() { mSandboxRoots = setupSandboxRoots(mUserName); }

int User::resolveSandboxDir(const std::string& name, SandboxRoot& root) { return kz::resolveSandboxDir(name, root); }

bool User::tryResolveSandboxMapping() {
    if (!isRoot()) return tryResolveSandboxRoots(mSandboxRoots);
    // A directory the server's identity cannot inspect (a share that maps
    // root to nobody) is tried again with the user's own identity.
    return tryResolveSandboxRoots(
        mSandboxRoots, [this] { return downgradePrivilege(); }, [] { upgradeThread(); });
}

const User::SandboxRoot* User::getResolvedSandboxDir(const std::string& name, std::string* error) const {
    return kz::getResolvedSandboxDir(mSandboxRoots, name, error);
}

void User::getSandboxRoots(std::vector<boost::filesystem::path>* out) const { kz::getSandboxRoots(mSandboxRoots, out); }

bool User::getSandboxFromPath(const SandboxMapping::Path** out, const boost::filesystem::path& path,
                              std::string* error) const {
    return kz::getSandboxFromPath(mSandboxRoots, out, path, error);
}

bool User::sandboxPath(SandboxPath* sp, std::string* error, CanonicalCache* cache, SandboxPathCheck check,
                       unsigned followLinks) const {
    return resolveSandboxPath(mSandboxRoots, sp, error, cache, check, followLinks);
}

bool setSandboxMapping(const SandboxMapping& mapping, std::string* error) {
    if (!sandboxManager().setSandboxMapping(mapping, error)) return false;
    UserCache::drop(mapping.userName);
    return true;
}

bool deleteSandboxMapping(const std::string& userName) {
    if (!sandboxManager().deleteSandboxMapping(userName)) return false;
    UserCache::drop(userName);
    return true;
}

} // namespace kz
