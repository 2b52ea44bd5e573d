// Every field of every sync-folder record as text, map keys sorted, each
// text prefixed with its length so that no two registries print alike: what
// two registries must agree on after a save and a load.
#pragma once

#include "server/users/syncfoldermanager.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

namespace tw::test {

inline std::string dumpSyncFolders(const kz::SyncFolderManager::Folders& folders) {
    using RemoteFolder = kz::tidewheel::SyncFolderInfo::RemoteFolder;
    std::ostringstream out;
    auto remote = [&](const RemoteFolder& r) {
        out << "[" << r.direction << "|" << r.uid.size() << ":" << r.uid << "|" << r.userId.size() << ":" << r.userId
            << "|" << r.username.size() << ":" << r.username << "|" << r.path.size() << ":" << r.path << "|"
            << r.description.size() << ":" << r.description << "|" << r.expiryTime << "]";
    };
    for (const auto& [user, paths] : folders) {
        out << "user " << user.size() << ":" << user << "\n";
        for (const auto& [path, record] : paths) {
            out << " " << path.size() << ":" << path << " " << record.type << " " << record.userId.size() << ":"
                << record.userId << "|" << record.username.size() << ":" << record.username << "|"
                << record.localPath.size() << ":" << record.localPath;
            remote(record.syncFolder);
            const std::map<uint64_t, RemoteFolder> sorted(record.watchFolders.begin(), record.watchFolders.end());
            for (const auto& [key, folder] : sorted) {
                out << " " << key << "=";
                remote(folder);
            }
            out << "\n";
        }
    }
    return out.str();
}

} // namespace tw::test
