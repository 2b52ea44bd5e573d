// The audit records: one free function per audited event. Each formats one
// log line on the calling thread (the AUDIT banner with the thread's log
// prefix, a short English body, a line end) and posts it straight to the
// audit log writer, bypassing the log callback.
//
// Records are written only while the AUDIT channel is enabled (log level 4
// and above) and a writer exists; otherwise a call formats nothing.
//
// What reaches the log is made safe first: a token is never written in
// clear, only as its tokenLogName; and every control byte (0x00-0x1F, 0x7F)
// of a value that comes from outside (names, paths, messages, ids) is
// written as "\x" and two lower-case hex digits, so a client-chosen name
// cannot end a record early or forge another line.
//
// Thread safety: any thread; no lock besides the writer's queue, so records
// of one thread keep their order.
#pragma once

#include "server/manifest/manifestmanager.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <string>

namespace kz {

class Manifest;

namespace audit {

using UserPtr = boost::intrusive_ptr<User>;
using ManifestDataPtr = boost::intrusive_ptr<ManifestManager::ManifestData>;

// API connections; context comes from the connection thread's prefix.
void connect();
void websocketConnect();
void disconnect();

void auth(const UserPtr& user);
void superuser(const UserPtr& user);
void wrangler(const UserPtr& user);

// Writes only root names and root paths, never a credential.
void setSandboxMapping(const UserPtr& user, const SandboxMapping& mapping);
void deleteSandboxMapping(const UserPtr& user, const std::string& name);
void addWrangler(const UserPtr& user, const std::string& name, bool isGroup);
void deleteWrangler(const UserPtr& user, const std::string& name, bool isGroup);

void createSharedToken(const UserPtr& user, const SharedTokenManager::TokenInfo& info,
                       const ManifestDataPtr& manifest);
void createAPIToken(const UserPtr& user, const SharedTokenManager::TokenInfo& info);
// For download and API tokens alike.
void deleteSharedToken(const UserPtr& user, const std::string& token);

void sendTransferCreated(const UserPtr& user, const std::string& transferId, const ManifestDataPtr& manifest);
void sendTransferComplete();
void sendTransferError(const std::string& message);

void recvTransferStarted(const Manifest& manifest);
void recvTransferComplete();
void recvTransferError(const std::string& message);

void garbageCollect(const UserPtr& user);
void succeed(const std::string& operation, const UserPtr& user);
void fail(const std::string& operation, const UserPtr& user);

// Network shares are refused on this platform, so nothing emits this record.
void shareNetworkDrive(const std::string& name, const SandboxMapping::Path::FileNetShare& share, bool success,
                       const std::string& message);

} // namespace audit
} // namespace kz
