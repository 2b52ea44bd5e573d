// Staging areas of the receiver: scratch directories below one staging root,
// <root>/<user name>/<staging name>, that a receiving transfer writes into
// instead of the user's own sandbox.
//
// A manifest that names a staging area asks for its directory while it is
// parsed (makeStagingPath) and keeps the returned handle for its life; every
// handle holds one reference. deleteStagingPath marks a directory; a marked
// directory is removed, with everything in it, once no handle refers to it.
// An unmarked entry stays registered (and its name taken) without handles.
//
// The root is set only by init. The server builds its staging object empty
// and never calls init, so every request for a staging area is refused.
//
// Layering: the manifest library sits below the receiver's, holds handles
// and calls makeStagingPath, so everything a handle and makeStagingPath use
// is inline here; init, getStagingPath and deleteStagingPath, which only the
// receiver calls, are in receiverstaging.cpp.
//
// Thread safety: mMutex guards the entries and every count. Directories are
// created before it is taken and removed after it is released, so no
// file-system work runs under the lock. A handle belongs to one owner.
#pragma once

#include "arch/Debug.h"
#include "arch/Strings.h"
#include "server/users/user.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kz {

class ReceiverStaging {
public:
    // One registered directory.
    struct PathInfo {
        std::string mName;
        boost::intrusive_ptr<User> mUser;
        std::string mPath;
        int32_t mRefCount = 0;
        bool mDeleteWhenReleased = false;
    };

    // A move-only reference on one staging directory. An empty handle (of a
    // refused request, or moved from) refers to nothing and releases nothing.
    class StagingPath {
    public:
        StagingPath() = default;
        // Counts itself in at owner (when there is one).
        StagingPath(uint64_t key, std::string name, boost::intrusive_ptr<User> user, std::string path,
                    ReceiverStaging* owner)
            : mName(std::move(name)), mUser(std::move(user)), mPath(std::move(path)), mKey(key), mOwner(owner) {
            if (mOwner) mOwner->addPathRef(mKey);
        }
        StagingPath(const StagingPath&) = delete;
        StagingPath& operator=(const StagingPath&) = delete;
        StagingPath(StagingPath&& other) noexcept { swap(other); }
        // The reference this handle held goes with other, and is released
        // when other is destroyed.
        StagingPath& operator=(StagingPath&& other) noexcept {
            if (this != &other) swap(other);
            return *this;
        }
        ~StagingPath() {
            if (mOwner) mOwner->removePathRef(mKey);
        }

        bool valid() const { return mOwner != nullptr; }
        explicit operator bool() const { return valid(); }
        const std::string& path() const { return mPath; }
        const std::string& name() const { return mName; }
        const boost::intrusive_ptr<User>& user() const { return mUser; }
        uint64_t key() const { return mKey; }
        // Releases the reference now; the handle is empty afterwards.
        void reset() {
            StagingPath released(std::move(*this));
        }

    private:
        friend class ReceiverStaging;
        struct Adopt {};
        // Takes over a count already made for it (makeStagingPath registers
        // the entry with its first reference in one step).
        StagingPath(Adopt, uint64_t key, std::string name, boost::intrusive_ptr<User> user, std::string path,
                    ReceiverStaging* owner)
            : mName(std::move(name)), mUser(std::move(user)), mPath(std::move(path)), mKey(key), mOwner(owner) {}

        void swap(StagingPath& other) noexcept {
            std::swap(mName, other.mName);
            std::swap(mUser, other.mUser);
            std::swap(mPath, other.mPath);
            std::swap(mKey, other.mKey);
            std::swap(mOwner, other.mOwner);
        }

        std::string mName;
        boost::intrusive_ptr<User> mUser;
        std::string mPath;
        uint64_t mKey = 0;
        ReceiverStaging* mOwner = nullptr;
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
                                std::string* error = nullptr) {
        Q7_ASSERT(user);
        auto fail = [error](const std::string& text) {
            if (error) *error = text;
            return StagingPath();
        };
        if (!user->isAuthed())
            return fail("Could not make staging directory non-authed user " + user->getUserName() + ".");
        if (user->getUserName().empty()) return fail("Could not make staging directory for user with no username.");
        // The name comes from the sender: it must not climb out of, or reach
        // below, the user's directory. User names are held to the same rule.
        if (!plainElement(name) || !plainElement(user->getUserName())) return fail("Invalid staging name.");
        const boost::filesystem::path userDir = mRoot / user->getUserName();
        const boost::filesystem::path stagingDir = userDir / name;
        if (!isDirectory(mRoot)) return fail("Failed to create receiver staging directory: " + userDir.string());
        std::string reason;
        if (!makeDirectory(userDir, &reason) || !makeDirectory(stagingDir, &reason)) return fail(reason);

        const uint64_t key = makePathKey(name, user);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto [entry, inserted] = mPaths.try_emplace(key);
            if (!inserted)
                return fail("Failed to create receiver staging directory: " + stagingDir.string() +
                            ": already in use.");
            entry->second = PathInfo{name, user, stagingDir.string(), 1, false};
        }
        return StagingPath(StagingPath::Adopt{}, key, name, user, stagingDir.string(), this);
    }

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

    void addPathRef(uint64_t key) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mPaths.find(key);
        if (found == mPaths.end()) {
            Q7_ERROR("Staging directory object exists but is not registered.");
            return;
        }
        ++found->second.mRefCount;
    }

    void removePathRef(uint64_t key) {
        std::string removed;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto found = mPaths.find(key);
            if (found == mPaths.end()) {
                Q7_ERROR("Staging directory object exists but is not registered.");
                return;
            }
            PathInfo& info = found->second;
            if (info.mRefCount == 0) {
                Q7_ERROR("Staging directory ref counting error.");
                return;
            }
            if (--info.mRefCount == 0 && info.mDeleteWhenReleased) {
                removed = info.mPath;
                mPaths.erase(found);
            }
        }
        if (!removed.empty()) removeTree(removed);
    }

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
    static bool plainElement(const std::string& name) {
        return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
               name.find('\0') == std::string::npos;
    }

    // A directory itself, not a link to one: a link planted in the staging
    // tree must not redirect a transfer.
    static bool isDirectory(const boost::filesystem::path& path) {
        struct stat status {};
        return !path.empty() && ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }

    // One level, mode 0777 less the umask, as the calling thread's identity.
    static bool makeDirectory(const boost::filesystem::path& path, std::string* reason) {
        if (isDirectory(path)) return true;
        int error = 0;
        if (::mkdir(path.c_str(), 0777) != 0) error = errno;
        if (isDirectory(path)) return true;
        if (error == 0) error = ENOTDIR;
        *reason = "Failed to create receiver staging directory: " + std::string(std::strerror(error)) + ": \"" +
                  path.string();
        return false;
    }

    static void removeTree(const std::string& path) {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }

    boost::filesystem::path mRoot;
    std::map<uint64_t, PathInfo> mPaths;
    mutable std::mutex mMutex;
};

} // namespace kz
