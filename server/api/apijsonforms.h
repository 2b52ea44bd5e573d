// The JSON objects the API answers for sending transfers, manifests, tokens,
// sender connections and destinations, and the small forms they embed (user
// data, priority lanes, the encrypted-connection pair). Every method that
// returns one of these objects writes it here, so keys, their order and the
// conditions under which a value is null are the same everywhere; the
// calling handler decides where the object stands in its answer.
//
// Who asks matters: an owned object read by a token user shows an empty
// "owner" (the writer's token-user flag, set for the request when the
// connection's user is a token user) and only that user's own token session;
// an ordinary user sees the owner's name and the creating token session.
//
// Units: rates are kept in bytes per second and written in kbit/s as
// value * 8 / 1000 in single precision; times are wall-clock microseconds
// since the epoch, converted from the records' monotonic times; a rate or
// round trip that is not a finite number is written as null.
//
// Thread safety: plain functions over the caller's copies of the records;
// they take no lock and never fail.
#pragma once

#include "arch/Time.h"
#include "server/destinations/destinationmanager.h"
#include "server/destinations/transferoutput.h"
#include "server/manifest/manifestmanager.h"
#include "server/runtime/id.h"
#include "server/transfer/transferinfo.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/sharedtokenmanager.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace q7::json {
class Writer;
}

namespace kz {

class User;

// The (token, token session) pair of an owned object as user may see it:
// unchanged for an ordinary user; for a token user only its own pair, any
// other pair giving two empty texts. user must not be null.
SharedTokenSessionId visibleOwnerTokenSession(const SharedTokenSessionId& tokenSessionId,
                                              const boost::intrusive_ptr<User>& user);

// {"key": "value", ...} in byte-wise key order; {} when empty.
void writeUserData(q7::json::Writer& writer, const std::map<std::string, std::string>& userData);

// A sending transfer. Its times are converted with the transfer's own
// request time pair.
void writeTransferOutput(q7::json::Writer& writer, const TransferOutput& transfer,
                         const boost::intrusive_ptr<User>& user);

// A stored manifest; one still being built has no totals yet. The first
// form reads the manifest's user data as it stands, for a caller that keeps
// the store from changing it meanwhile (or owns the only reference); the
// second writes the given copy (ManifestManager::userDataOf) instead.
void writeManifestData(q7::json::Writer& writer, const ManifestManager::ManifestData& manifest,
                       const boost::intrusive_ptr<User>& user);
void writeManifestData(q7::json::Writer& writer, const ManifestManager::ManifestData& manifest,
                       const boost::intrusive_ptr<User>& user, const std::map<std::string, std::string>& userData);

// A shared download token or an API token.
void writeTokenInfo(q7::json::Writer& writer, const SharedTokenManager::TokenInfo& token,
                    const boost::intrusive_ptr<User>& user);

// "encryptedConnectionState" and "destinationPublicKey", written into the
// object that is open.
void writeEncryptedConnectionState(q7::json::Writer& writer, const SecureSocket::SecureConnectionDetails& details);

// A sender connection. The first form takes the time pair "now"; the second
// converts with the given pair.
void writeConnectionState(q7::json::Writer& writer, const DestinationManager::ConnectionState& connection);
void writeConnectionState(q7::json::Writer& writer, const DestinationManager::ConnectionState& connection,
                          const EpochTime& now);

// {"lane": share, ...} in the list's order. A null list (a destination that
// has never been snapshotted) writes {}.
void writePriorityLanes(q7::json::Writer& writer, const std::shared_ptr<const std::vector<PriorityLane>>& lanes);

// A destination with its connection. The first form takes the time pair
// "now"; the second converts with the given pair.
void writeDestinationState(q7::json::Writer& writer, const DestinationManager::DestinationState& destination,
                           const boost::intrusive_ptr<User>& user);
void writeDestinationState(q7::json::Writer& writer, const DestinationManager::DestinationState& destination,
                           const boost::intrusive_ptr<User>& user, const EpochTime& now);

} // namespace kz
