// The user record's side of the sandbox: the override given at creation and
// the members through which the sandbox manager's mappings, root resolution
// and path resolution reach a user.
//
// GAP: the sandbox manager, root resolution and path resolution live in
// server/sandbox.h, which is not on main yet. Until it is, every member
// below that needs it fails closed: a sandboxed token override confines the
// user to nothing, no mapping is applied, unresolved roots stay unresolved
// and sandboxPath refuses every path.
#include "server/user.h"
#include "server/user_internal.h"

namespace kz {

namespace {
const char* const kSandboxUnavailable = "Sandbox resolution is not available.";
} // namespace

namespace user_detail {
void installDefaultSandbox(const std::string& /*directory*/) {}
} // namespace user_detail

void User::applySandboxOverride(const SandboxOverride& sandboxOverride) {
    if (sandboxOverride.path.empty()) return;
    if (tokenUser() && sandboxOverride.sandboxed) {
        // The owner's root cannot be looked up yet.
        confineToNothing();
        return;
    }
    mSandboxRoots[""].spec = SandboxMapping::Path(sandboxOverride.path);
}

void User::setupSandboxMapping() { mSandboxRoots.clear(); }

int User::resolveSandboxDir(const std::string& /*name*/, SandboxRoot& root) {
    if (root.resolved) return 0;
    root.error = kSandboxUnavailable;
    return 1;
}

bool User::tryResolveSandboxMapping() {
    bool all = true;
    for (auto& [name, root] : mSandboxRoots) {
        if (resolveSandboxDir(name, root) != 0) {
            root.canonicalCache.clear();
            all = false;
        }
    }
    return all;
}

const User::SandboxRoot* User::getResolvedSandboxDir(const std::string& name, std::string* error) const {
    auto found = mSandboxRoots.find(name);
    if (found == mSandboxRoots.end()) {
        if (error) *error = "No such root path: " + name;
        return nullptr;
    }
    if (!found->second.resolved) {
        if (error) *error = found->second.error;
        return nullptr;
    }
    return &found->second;
}

void User::getSandboxRoots(std::vector<boost::filesystem::path>* out) const {
    if (out == nullptr) return;
    for (const auto& entry : mSandboxRoots) out->emplace_back(entry.first.empty() ? "/" : entry.first + ":/");
}

bool User::getSandboxFromPath(const SandboxMapping::Path** out, const boost::filesystem::path& /*path*/,
                              std::string* error) const {
    if (!isSandboxed()) {
        if (out) *out = nullptr;
        return true;
    }
    if (error) *error = kSandboxUnavailable;
    return false;
}

bool User::sandboxPath(SandboxPath* sandboxPath, std::string* error, CanonicalCache* /*cache*/,
                       SandboxPathCheck /*check*/, unsigned /*followLinks*/) const {
    if (sandboxPath == nullptr || sandboxPath->userPath.empty()) {
        if (error) *error = "Input path can not be empty.";
        return false;
    }
    if (error) *error = kSandboxUnavailable;
    return false;
}

bool setSandboxMapping(const SandboxMapping& /*mapping*/, std::string* error) {
    if (error) *error = kSandboxUnavailable;
    return false;
}

bool deleteSandboxMapping(const std::string& /*userName*/) { return false; }

} // namespace kz
