/*
 * Builds User records through factory functions that each pick the flags, uid and permission mask,
 * and answers permission, group and same-principal questions on them. Every factory goes through
 * the private constructor, which clears the wrangler and superuser bits of the given mask, takes a
 * serial from one process-wide atomic counter and applies the sandbox override. The process
 * identity is one function-local static, read by isRoot, processUserName, processUserId and the
 * two local factories.
 */
#include "server/users/user.h"
#include "server/users/user_internal.h"

#include <atomic>

namespace kz {

namespace {
// Wrangler (bit 61) and superuser (bit 63) are granted only by their own
// operations, never through a constructor's mask.
constexpr uint64_t kConstructorRoleMask = 0x5fffffffffffffffull;

// The counter starts at 1, so no serial is ever 0. Relaxed order is enough because only the
// uniqueness of each fetch_add result matters.
uint64_t nextUserSerial() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

namespace user_detail {
// Built on first call, which C++11 makes thread-safe; initUser fills the fields before other
// threads read them.
ProcessIdentity& processIdentity() {
    static ProcessIdentity identity;
    return identity;
}
} // namespace user_detail

bool isRoot() { return user_detail::processIdentity().isRoot; }
std::string processUserName() { return user_detail::processIdentity().userName; }
uint32_t processUserId() { return user_detail::processIdentity().userId; }

boost::intrusive_ptr<User> User::createAsUser(const std::string& name) {
    return new User(name, 0, 0, SandboxOverride(), SharedTokenSessionId(), kDefaultUserPermissions);
}

boost::intrusive_ptr<User> User::createAsUserNoPassword(const std::string& name, uint32_t uid) {
    return new User(name, NoPassword, uid, SandboxOverride(), SharedTokenSessionId(), kDefaultUserPermissions);
}

boost::intrusive_ptr<User> User::createAsUserWithToken(const std::string& name, uint32_t uid,
                                                       const SharedTokenSessionId& sessionId,
                                                       const SandboxOverride& sandboxOverride,
                                                       uint64_t permissions) {
    // Token users carry both NoPassword and Token; the permissions they bring still pass the
    // constructor mask.
    return new User(name, NoPassword | Token, uid, sandboxOverride, sessionId, permissions);
}

boost::intrusive_ptr<User> User::createAsLocalNoPasswordSafe() {
    const auto& identity = user_detail::processIdentity();
    return new User(identity.userName, NoPassword | Safe, identity.userId, SandboxOverride(), SharedTokenSessionId(),
                    kDefaultUserPermissions);
}

boost::intrusive_ptr<User> User::createAsLocalNoPassword(const SandboxOverride& sandboxOverride) {
    const auto& identity = user_detail::processIdentity();
    return new User(identity.userName, NoPassword, identity.userId, sandboxOverride, SharedTokenSessionId(),
                    kDefaultUserPermissions);
}

// The mask keeps every bit but 61 and 63. For example, 0xffffffffffffffff becomes
// 0x5fffffffffffffff, keeping the eligible and receive roles, while kDefaultUserPermissions passes
// unchanged.
User::User(const std::string& name, uint32_t flags, uint32_t uid, const SandboxOverride& sandboxOverride,
           const SharedTokenSessionId& sessionId, uint64_t permissions)
    : mUserName(name),
      mTokenSessionId(sessionId),
      mFlags(flags),
      mPermissions(permissions & kConstructorRoleMask),
      mUserId(uid),
      mSerial(nextUserSerial()) {
    applySandboxOverride(sandboxOverride);
}

// A zero mask is always true. With permissions 0x4000000000000001, the mask PermReceive|1 passes
// and the mask 3 fails.
bool User::hasPermissions(uint64_t mask) const {
    if (isSuperUser()) return true;
    return (mPermissions & mask) == mask;
}

// Any one shared id is enough; an empty set answers false.
bool User::checkGroupMembership(const std::set<uint32_t>& ids) const {
    for (uint32_t id : ids) {
        if (mGroups.count(id) != 0) return true;
    }
    return false;
}

bool User::checkGroupMembership(const WranglerMap& ids) const {
    for (const auto& entry : ids) {
        if (mGroups.count(entry.first) != 0) return true;
    }
    return false;
}

bool User::match(const User& other) const {
    // For a token user only the session ids are compared, whatever the other's uid; otherwise only
    // the uids are compared.
    if (tokenUser()) return mTokenSessionId == other.mTokenSessionId;
    return mUserId == other.mUserId;
}

} // namespace kz
