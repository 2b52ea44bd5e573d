// The stored forms of destinations: the JSON object of a destination's
// definition, and one element of destinations.json (the definition with
// the sender's lanes, maximum rate and pending cleanups of the destination).
//
// A token user's token and token session are bearer credentials: both are
// written sealed with the at-rest encryption and unsealed when read. A value
// that does not unseal is taken as it stands, so files written before the
// texts were sealed still load; the next save seals them.
//
// Thread safety: plain functions over the caller's objects; the at-rest
// secret must be installed before any of them runs.
#pragma once

#include "apiclient/sendrate.h"
#include "server/destinations/destinationmanager.h"
#include "server/sender/senderdestination.h"
#include "server/transfer/transferinfo.h"

#include <stdexcept>
#include <vector>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

// Thrown by the writer when a credential cannot be sealed: nothing of that
// destination may reach the file in clear.
struct SealFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Keys in a fixed order; "tokenSessionId" (sealed) only for a token user.
q7::json::Writer& operator<<(q7::json::Writer& writer, const DestinationManager::DestinationInfo& info);
// Starts from a default record; a node that is not an object leaves it so.
// A missing required key or a value of the wrong kind is reported through
// the node (thrown when it uses exceptions). "owner" stands in for a
// missing "userName".
void operator>>(const q7::JsonNode& node, DestinationManager::DestinationInfo& info);

// One element of destinations.json as read back.
struct StoredDestination {
    DestinationManager::DestinationInfo info;
    std::vector<PriorityLane> lanes;
    // A file without a rate restores the destination without a maximum,
    // which is where every new destination starts.
    tidewheel::SendRate sendRateMax{-1.0, tidewheel::SendRate::KbitPerSec};
    SenderDestination::PendingCancels pendingCancels;
};

// {"destination", "lanes", "sendRateMax" (kbit/s), "pendingCancels" (the
// keys of the pending CLEANUP commands, only when the snapshot has a set)}.
void writeStoredDestination(q7::json::Writer& writer, const DestinationManager::DestinationInfo& info,
                            const SenderDestination::State& state);
// A missing "destination", "sendRateMax" or "lanes" is reported on
// ERROR (DEBUG) and leaves its default; a value that cannot be read is
// reported through the node (thrown when it uses exceptions).
void readStoredDestination(const q7::JsonNode& node, StoredDestination& out);

} // namespace kz
