// One local folder that a local user registered for pairing with folders on
// other servers: a watch folder (any number of remote folders connected to
// it) or a sync folder (exactly one remote folder, two-way).
//
// JSON form (the sync-folder state file):
//   {"type", "userId", "username", "localPath",
//    "watchFolders": {"<decimal key>": remote folder, ...},
//    "syncFolder": remote folder}
// remote folder:
//   {"direction", "uid", "userId", "username", "path", "description",
//    "expiryTime"}
// Every member is required; unknown members are ignored.
//
// Plain values, no locking.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz::tidewheel {

struct SyncFolderInfo {
    struct RemoteFolder {
        int32_t direction = 0; // 0 pull, 1 push, 2 two-way; others kept as is
        std::string uid;       // the remote server's UID
        std::string userId;
        std::string username;
        std::string path;
        std::string description;
        uint64_t expiryTime = 0; // wall-clock microseconds; 0 never expires

        // String hash of uid + userId + path joined without separator.
        // Stored state files are keyed by it: it must never change.
        uint64_t hash() const;
        // Same direction and same hash; names, description and expiry are
        // not compared.
        bool operator==(const RemoteFolder& other) const;
        bool hasExpired() const;
        // Expired once nowUs is strictly past a non-zero expiryTime.
        bool hasExpired(uint64_t nowUs) const;
    };

    using RemoteFolders = std::unordered_map<uint64_t, RemoteFolder>;

    int32_t type = 0; // 0 watch folder, 1 sync folder; others kept as is
    std::string userId;
    std::string username;
    std::string localPath;
    RemoteFolders watchFolders;
    RemoteFolder syncFolder;
};

q7::json::Writer& operator<<(q7::json::Writer& writer, const SyncFolderInfo::RemoteFolder& folder);
q7::json::Writer& operator<<(q7::json::Writer& writer, const SyncFolderInfo& info);

void operator>>(const q7::JsonNode& node, SyncFolderInfo::RemoteFolder& folder);
// Member names are decimal keys read as strtoull reads them (blanks, a sign,
// digits up to the first non-digit; "-1" wraps). A later name giving the
// same number replaces the earlier one. A name without a number, or beyond
// 64 bits, is an error: thrown as a JsonRuntimeError "stoull" (which the
// record reader reports as "Failed to parse key: "watchFolders": stoull")
// when the node uses exceptions, else logged with that text and the member
// skipped.
void operator>>(const q7::JsonNode& node, SyncFolderInfo::RemoteFolders& folders);
void operator>>(const q7::JsonNode& node, SyncFolderInfo& info);

} // namespace kz::tidewheel
