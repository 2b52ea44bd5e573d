// The audit records about users: logins and role grants, sandbox mappings,
// wranglers, API and download tokens, and the outcome of an operation a user
// asked for. Each record opens with the user: "[name(uid)]", for a token
// user "[<tokenLogName> -> name(uid)]", or "[<no user>]". Written as the
// records of server/runtime/audit.h are, under the same rules: nothing below
// log level 4, outside values escaped, tokens only by their log name.
//
// Thread safety: any thread, as for every audit record.
#pragma once

#include "server/runtime/audit.h"
#include "server/users/sandboxmapping.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <ostream>
#include <string>

namespace kz::audit {

using UserPtr = boost::intrusive_ptr<User>;

void auth(const UserPtr& user);
void superuser(const UserPtr& user);
void wrangler(const UserPtr& user);

// Writes only root names and root paths, never a credential.
void setSandboxMapping(const UserPtr& user, const SandboxMapping& mapping);
void deleteSandboxMapping(const UserPtr& user, const std::string& name);
void addWrangler(const UserPtr& user, const std::string& name, bool isGroup);
void deleteWrangler(const UserPtr& user, const std::string& name, bool isGroup);

void createAPIToken(const UserPtr& user, const SharedTokenManager::TokenInfo& info);
// For download and API tokens alike.
void deleteSharedToken(const UserPtr& user, const std::string& token);

void garbageCollect(const UserPtr& user);
void succeed(const std::string& operation, const UserPtr& user);
void fail(const std::string& operation, const UserPtr& user);

// Network shares are refused on this platform, so nothing emits this record.
void shareNetworkDrive(const std::string& name, const SandboxMapping::Path::FileNetShare& share, bool success,
                       const std::string& message);

// The pieces that records of the layers above share.
// "[name(uid)]", "[<tokenLogName> -> name(uid)]" or "[<no user>]".
void putUser(std::ostream& out, const UserPtr& user);
// "(<tokenLogName>[, limit=N][, expiry='<local time>'][, password])".
void putTokenInfo(std::ostream& out, const SharedTokenManager::TokenInfo& info);

} // namespace kz::audit
