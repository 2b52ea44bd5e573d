#include "server/users/sharedtokenmanager.h"

#include "arch/Mutex.h"

#include <mutex>
#include <set>

namespace kz {

namespace {

struct SharedFolders {
    Mutex mutex;
    std::set<std::string> paths;
};

SharedFolders& sharedFolders() {
    static SharedFolders folders;
    return folders;
}

} // namespace

bool SharedTokenManager::isSharedFolder(const std::string& localPath) {
    SharedFolders& folders = sharedFolders();
    std::lock_guard<Mutex> lock(folders.mutex);
    return folders.paths.count(localPath) != 0;
}

void SharedTokenManager::addSharedFolder(const std::string& localPath) {
    SharedFolders& folders = sharedFolders();
    std::lock_guard<Mutex> lock(folders.mutex);
    folders.paths.insert(localPath);
}

void SharedTokenManager::removeSharedFolder(const std::string& localPath) {
    SharedFolders& folders = sharedFolders();
    std::lock_guard<Mutex> lock(folders.mutex);
    folders.paths.erase(localPath);
}

} // namespace kz
