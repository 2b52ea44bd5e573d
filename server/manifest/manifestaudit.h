// The audit records that describe manifests: a download token made for a
// manifest, a send transfer created from one, and a receive transfer that
// starts writing the files its manifest names. Each lists the manifest's
// files with their sizes. Written as the records of server/runtime/audit.h
// are, under the same rules: nothing below log level 4, outside values
// escaped, tokens only by their log name.
//
// Thread safety: any thread, as for every audit record.
#pragma once

#include "server/manifest/manifestmanager.h"
#include "server/users/useraudit.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <string>

namespace kz {

class Manifest;

namespace audit {

using ManifestDataPtr = boost::intrusive_ptr<ManifestManager::ManifestData>;

void createSharedToken(const UserPtr& user, const SharedTokenManager::TokenInfo& info,
                       const ManifestDataPtr& manifest);

void sendTransferCreated(const UserPtr& user, const std::string& transferId, const ManifestDataPtr& manifest);

void recvTransferStarted(const Manifest& manifest);

} // namespace audit
} // namespace kz
