#include "server/user.h"

namespace kz {

namespace {
// The byte that marks a thread as never allowed to switch identity; no user
// name is this single byte.
constexpr char kNeverAllowedMarker = static_cast<char>(0xFF);

// Wrangler (bit 61) and superuser (bit 63) are granted only by their own
// operations, never through a constructor's mask.
constexpr uint64_t kConstructorRoleMask = 0x5fffffffffffffffull;
} // namespace

thread_local std::string User::sThreadUser(1, kNeverAllowedMarker);

boost::intrusive_ptr<User> User::createAsUserNoPassword(const std::string& name, uint32_t uid) {
    return new User(name, NoPassword, uid, SandboxOverride(), SharedTokenSessionId(),
                    kDefaultUserPermissions);
}

boost::intrusive_ptr<User> User::createAsUserWithToken(const std::string& name, uint32_t uid,
                                                       const SharedTokenSessionId& sessionId,
                                                       const SandboxOverride& sandboxOverride,
                                                       uint64_t permissions) {
    return new User(name, NoPassword | Token, uid, sandboxOverride, sessionId, permissions);
}

User::User(const std::string& name, uint32_t flags, uint32_t uid, const SandboxOverride& /*sandboxOverride*/,
           const SharedTokenSessionId& sessionId, uint64_t permissions)
    : mUserName(name),
      mTokenSessionId(sessionId),
      mFlags(flags),
      mPermissions(permissions & kConstructorRoleMask),
      mUserId(uid) {}

void User::allowDowngrade() { sThreadUser.clear(); }

std::string& User::downgradedThreadUser() { return sThreadUser; }

} // namespace kz
