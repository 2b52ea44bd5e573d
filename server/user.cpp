#include "server/user.h"

namespace kz {

namespace {
// The byte that marks a thread as never allowed to switch identity; no user
// name is this single byte.
constexpr char kNeverAllowedMarker = static_cast<char>(0xFF);
} // namespace

thread_local std::string User::sThreadUser(1, kNeverAllowedMarker);

void User::allowDowngrade() { sThreadUser.clear(); }

std::string& User::downgradedThreadUser() { return sThreadUser; }

} // namespace kz
