#include "server/users/syncfoldermanager.h"

#include "arch/Mutex.h"

#include <mutex>
#include <set>

namespace kz {

namespace {

struct WatchedFolders {
    Mutex mutex;
    std::set<std::string> paths;
};

WatchedFolders& watchedFolders() {
    static WatchedFolders folders;
    return folders;
}

} // namespace

bool SyncFolderManager::isWatchedFolder(const std::string& localPath) {
    WatchedFolders& folders = watchedFolders();
    std::lock_guard<Mutex> lock(folders.mutex);
    return folders.paths.count(localPath) != 0;
}

void SyncFolderManager::addWatchedFolder(const std::string& localPath) {
    WatchedFolders& folders = watchedFolders();
    std::lock_guard<Mutex> lock(folders.mutex);
    folders.paths.insert(localPath);
}

void SyncFolderManager::removeWatchedFolder(const std::string& localPath) {
    WatchedFolders& folders = watchedFolders();
    std::lock_guard<Mutex> lock(folders.mutex);
    folders.paths.erase(localPath);
}

} // namespace kz
