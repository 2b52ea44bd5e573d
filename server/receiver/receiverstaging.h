// Staging areas of the receiver: scratch directories below one staging root,
// <root>/<user name>/<staging name>, that a receiving transfer writes into
// instead of the user's own sandbox.
//
// A manifest that names a staging area asks for its directory while it is
// parsed (makeStagingPath, through StagingService) and keeps the returned
// handle for its life; every handle holds one reference. deleteStagingPath
// marks a directory; a marked directory is removed, with everything in it,
// once no handle refers to it. An unmarked entry stays registered (and its
// name taken) without handles.
//
// The root is set only by init. The server builds its staging object empty
// and never calls init, so every request for a staging area is refused.
//
// Thread safety: mMutex guards the entries and every count. Directories are
// created before it is taken and removed after it is released, so no
// file-system work runs under the lock. A handle belongs to one owner.
#pragma once

#include "arch/Strings.h"
#include "server/manifest/stagingservice.h"
#include "server/users/user.h"

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kz {

class ReceiverStaging : public StagingService {
public:
    // One registered directory.
    struct PathInfo {
        std::string mName;
        boost::intrusive_ptr<User> mUser;
        std::string mPath;
        int32_t mRefCount = 0;
        bool mDeleteWhenReleased = false;
    };

    ReceiverStaging() = default;
    // Frees the entries; removes no directory. Handles must not outlive it.
    ~ReceiverStaging() = default;
    ReceiverStaging(const ReceiverStaging&) = delete;
    ReceiverStaging& operator=(const ReceiverStaging&) = delete;

    // Empties and recreates <base>/incoming and makes it the root.
    bool init(const boost::filesystem::path& base, std::string* error = nullptr);

    // Creates the user's staging directory of that name and registers it
    // with its first handle; an empty handle and the reason in *error when
    // the user is not authenticated, the name is not one plain path element,
    // there is no root, a directory cannot be made, or the user and name are
    // registered already.
    StagingPath makeStagingPath(const std::string& name, const boost::intrusive_ptr<User>& user,
                                std::string* error = nullptr) override;

    // Another handle on a registered directory of that user and name.
    StagingPath getStagingPath(const std::string& name, const boost::intrusive_ptr<User>& user,
                               std::string* error = nullptr);
    // Marks the directory for removal; removes it at once when no handle
    // refers to it. False when there is no such registration.
    bool deleteStagingPath(const std::string& name, const boost::intrusive_ptr<User>& user,
                           std::string* error = nullptr);

    // FNV-1a 64 over the user name, then the staging name. Different pairs
    // may share a key: lookups by name compare both names too.
    uint64_t makePathKey(const std::string& name, const boost::intrusive_ptr<User>& user) const {
        return stringHash64(name, stringHash64(user->getUserName(), 0xcbf29ce484222325ull));
    }

    // A key that is not registered, or a count that would drop below 0, is
    // logged and changes nothing.
    void addPathRef(uint64_t key) override;
    void removePathRef(uint64_t key) override;

    // The handles held on the directory at path (0 when none is registered
    // there): for tests and monitoring.
    int32_t references(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [key, info] : mPaths)
            if (info.mPath == path) return info.mRefCount;
        return 0;
    }

    const boost::filesystem::path& root() const { return mRoot; }

private:
    boost::filesystem::path mRoot;
    std::map<uint64_t, PathInfo> mPaths;
    mutable std::mutex mMutex;
};

} // namespace kz
