/*
 * Converts sync-folder records to and from the JSON of the sync-folder state file and gives remote
 * folders an identity hash and an expiry test. The writers emit every member, with remote folders
 * nested inside the record writer, and the readers mirror them by requiring each member by name,
 * so member order in the text does not matter. Watch-folder map keys travel as decimal strings and
 * are parsed back into 64-bit numbers.
 */
#include "apiclient/syncfolderinfo.h"

#include "apiclient/jsontext.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "arch/Strings.h"
#include "arch/Time.h"

#include <stdexcept>

namespace kz::tidewheel {

using jsontext::putKey;
using jsontext::putMember;

uint64_t SyncFolderInfo::RemoteFolder::hash() const {
    // Each stringHash64 call takes the previous result as its seed, so the order uid, userId, path
    // is part of the value; reordering these calls would change every stored key.
    uint64_t h = kz::kStringHash64Seed;
    h = kz::stringHash64(uid, h);
    h = kz::stringHash64(userId, h);
    return kz::stringHash64(path, h);
}

bool SyncFolderInfo::RemoteFolder::operator==(const RemoteFolder& other) const {
    // Direction is tested first, so the three hashes are computed only when directions match.
    return direction == other.direction && hash() == other.hash();
}

bool SyncFolderInfo::RemoteFolder::hasExpired() const {
    return hasExpired(kz::getTimeMicrosecondsSinceEpoch());
}

bool SyncFolderInfo::RemoteFolder::hasExpired(uint64_t nowUs) const {
    // Example: with expiryTime 100, nowUs 100 is not expired and nowUs 101 is; expiryTime 0 never
    // expires, whatever nowUs is.
    return expiryTime != 0 && expiryTime < nowUs;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const SyncFolderInfo::RemoteFolder& folder) {
    writer.StartObject();
    writer.Key("direction");
    writer.Int(folder.direction);
    putMember(writer, "uid", folder.uid);
    putMember(writer, "userId", folder.userId);
    putMember(writer, "username", folder.username);
    putMember(writer, "path", folder.path);
    putMember(writer, "description", folder.description);
    writer.Key("expiryTime");
    writer.Uint64(folder.expiryTime);
    writer.EndObject();
    return writer;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const SyncFolderInfo& info) {
    writer.StartObject();
    writer.Key("type");
    writer.Int(info.type);
    putMember(writer, "userId", info.userId);
    putMember(writer, "username", info.username);
    putMember(writer, "localPath", info.localPath);
    writer.Key("watchFolders");
    writer.StartObject();
    // JSON member names are strings, so each numeric key is written in decimal; the unordered map
    // gives no fixed member order between writes.
    for (const auto& [key, folder] : info.watchFolders) {
        putKey(writer, std::to_string(key));
        writer << folder;
    }
    writer.EndObject();
    writer.Key("syncFolder");
    writer << info.syncFolder;
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, SyncFolderInfo::RemoteFolder& folder) {
    node.requiredValue("direction", folder.direction);
    node.requiredValue("uid", folder.uid);
    node.requiredValue("userId", folder.userId);
    node.requiredValue("username", folder.username);
    node.requiredValue("path", folder.path);
    node.requiredValue("description", folder.description);
    node.requiredValue("expiryTime", folder.expiryTime);
}

void operator>>(const q7::JsonNode& node, SyncFolderInfo::RemoteFolders& folders) {
    if (node.type() != q7::JsonNode::Mapping) {
        node.throwException("Cannot store non-mapping value into a mapping type.", q7::JsonNode::Runtime);
        // Reached only when throwException does not throw; folders is left as it was.
        return;
    }
    // Cleared so that the result holds only this node's members, not earlier content.
    folders.clear();
    for (const auto& [name, child] : node.members()) {
        SyncFolderInfo::RemoteFolder folder;
        *child >> folder;
        uint64_t key = 0;
        try {
            // Example: "42" gives 42, while "x" makes stoull throw.
            key = std::stoull(name, nullptr, 10);
        } catch (const std::exception& error) {
            if (node.useExceptions()) {
                // One of the JSON error kinds, so a direct caller sees a
                // documented type; the record reader's keyed report turns it
                // into "Failed to parse key: "watchFolders": stoull" and logs
                // that.
                throw q7::JsonRuntimeError(error.what());
            }
            // Without exceptions nothing may leave the reader: log the text
            // the keyed report would give and leave this member out.
            node.throwException(std::string("Failed to parse key: \"watchFolders\": ") + error.what(),
                                q7::JsonNode::Runtime);
            // The parsed folder is dropped and not inserted.
            continue;
        }
        // A later name with the same number wins, for example "7" then "07", both of which give 7.
        folders.insert_or_assign(key, std::move(folder));
    }
}

void operator>>(const q7::JsonNode& node, SyncFolderInfo& info) {
    node.requiredValue("type", info.type);
    node.requiredValue("userId", info.userId);
    node.requiredValue("username", info.username);
    node.requiredValue("localPath", info.localPath);
    node.requiredValue("watchFolders", info.watchFolders);
    node.requiredValue("syncFolder", info.syncFolder);
}

} // namespace kz::tidewheel
