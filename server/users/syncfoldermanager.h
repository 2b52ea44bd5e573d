// Sync folders: so far only the set of registered watch folders, which
// listings consult to mark a watched directory. The registry of sync-folder
// records, which fills that set, is added by its owner.
//
// Thread safety: the set has one process-wide lock, held for one lookup or
// one change.
#pragma once

#include <string>

namespace kz {

class SyncFolderManager {
public:
    // True when exactly this local path text is a registered watch folder.
    static bool isWatchedFolder(const std::string& localPath);

    // The set's changes; until the sync-folder registry exists, tests fill it.
    static void addWatchedFolder(const std::string& localPath);
    static void removeWatchedFolder(const std::string& localPath);
};

} // namespace kz
