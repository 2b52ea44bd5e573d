// What a transfer is asked to be: its ids and destination, the two groups of
// per-transfer settings (also kept per destination as its defaults), the
// priority lanes of a destination, and the JSON forms in which the transfer
// record file and the destinations file keep them.
//
// Plain values without locks, copied freely; their owners (the transfer
// record, the destination manager) guard them.
//
// JSON readers reset the record to its defaults and then read key by key:
// an absent optional key keeps its default, an absent required key is
// reported as "Required key not found: " and the key, a value that cannot
// be stored as "Failed to parse key: " with the key in double quotes (a
// number out of its field's range keeps the converter's own text, as every
// keyed read does). Reports are logged on ERROR and thrown only when the
// node uses exceptions; then the first report ends the read, leaving the
// keys before it set. Unknown keys are ignored.
#pragma once

#include "apiclient/sendrate.h"
#include "server/runtime/id.h"
#include "server/transfer/transferstate.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kz {

// The settings that go into the transfer's manifests.
struct ManifestConfiguration {
    // Transfer flags, 0 to 31: 1 reads on the destination, 2 writes, 4 keeps
    // modification times, 8 leaves a newer destination file alone, 16 skips
    // files with errors (their bytes travel as zeros and the transfer goes on).
    uint32_t readWriteFlags = 3;
    // What happens to an existing destination file, 0 to 5: 2 overwrite only
    // one of the same size or an empty one, without temporary storage;
    // 3 never; 4 always; 5 always, keeping the previous version.
    uint32_t overwriteMode = 4;
    // Resolution to which file times are compared.
    uint64_t fileTimeResolutionMicroseconds = 0;
};

// The settings of the sending side.
struct TransferConfiguration {
    // 0 disables checkpoints.
    uint32_t checkpointFrequencySeconds = 120;
    uint32_t priority = 100;
    std::string lane = "normal";
    // Negative means unlimited.
    tidewheel::SendRate sendRateMax{-1.0, tidewheel::SendRate::KbitPerSec};
    // A kz::SecureSocket::MinCipher value: 0 any, 1 authenticated at least,
    // 2 encrypting only, 3 AES-256-GCM only.
    uint32_t minCipher = 2;
    // The transfer's own log file, opened by the destination manager when the
    // user data asks for one. Copies share the handle without owning it: the
    // transfer record that takes it over closes it. Never in the JSON form.
    std::FILE* transferLogFile = nullptr;
};

// What a destination applies to new transfers.
struct TransferDefaults {
    ManifestConfiguration manifest;
    TransferConfiguration transfer;
};

// One lane of a destination.
struct PriorityLane {
    // Unique within the destination.
    std::string name;
    // The lane's share of the destination's send rate; the shares of a
    // destination's lanes sum to 1 (the sender checks).
    float rate = 0;
};

struct TransferInfo {
    std::string transferId;
    std::string destinationId;
    std::string manifestId;
    std::string destinationPath;
    // Time limit in microseconds; 0 for none.
    uint64_t timeout = 0;
    ManifestConfiguration manifestConfiguration;
    TransferConfiguration transferConfiguration;
    // The owning user.
    std::string userName;
    uint32_t userId = 0;
    // The owner's token session when the owner is a token user.
    SharedTokenSessionId tokenSessionId;
    // The user name given with a transfer made through a shared download
    // token. Written to JSON only sealed with the at-rest encryption.
    std::string transferUserName;
    std::map<std::string, std::string> userData;
};

// {"readWriteFlags", "overwriteMode", "fileTimeResolutionMicroseconds"}.
q7::json::Writer& operator<<(q7::json::Writer& writer, const ManifestConfiguration& config);
// All keys optional; a node that is not an object leaves the defaults.
void operator>>(const q7::JsonNode& node, ManifestConfiguration& config);

// {"checkpointFrequencySeconds", "priority", "lane", "sendRateMax" (kbit/s,
// -1 unlimited), "minCipher"}; the log file is left out.
q7::json::Writer& operator<<(q7::json::Writer& writer, const TransferConfiguration& config);
// All keys optional; a node that is not an object leaves the defaults; the
// log file always reads back empty. The older "checkpointFrequencyMs"
// (signed milliseconds) wins over "checkpointFrequencySeconds": rounded up
// to whole seconds, a negative value giving 0.
void operator>>(const q7::JsonNode& node, TransferConfiguration& config);

// {"manifest", "transfer"}.
q7::json::Writer& operator<<(q7::json::Writer& writer, const TransferDefaults& defaults);
// Both optional; an error inside either is reported under its key.
void operator>>(const q7::JsonNode& node, TransferDefaults& defaults);

// One member per lane in the list's order: the name and the rate as a
// double.
q7::json::Writer& operator<<(q7::json::Writer& writer, const std::vector<PriorityLane>& lanes);
// Empties the list, then appends a lane for every member of an object whose
// value is a scalar, so the list comes back sorted by name. Containers are
// skipped. A rate that is not a floating-point number is reported on
// ERROR (DEBUG) and gives its value when it is an integer, else 0.
void operator>>(const q7::JsonNode& node, std::vector<PriorityLane>& lanes);

// The transfer description object. "transferUserName" holds the sealed name
// and is left out when sealing fails; "userData" only when there is any.
q7::json::Writer& operator<<(q7::json::Writer& writer, const TransferInfo& info);
// "transferId", "destinationId", "manifestId", "destinationPath",
// "manifestConfiguration", "transferConfiguration", "userId" and
// "tokenSessionId" are required; "userName" falls back to the older "owner".
// A "transferUserName" that is absent or does not unseal leaves the name
// empty without a report, so a record whose sealing failed still reads back.
void operator>>(const q7::JsonNode& node, TransferInfo& info);

} // namespace kz
