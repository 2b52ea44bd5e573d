// Staging areas of the receiver: a named directory per user that takes the
// data of incoming transfers instead of their destinations.
//
// Only the part the manifest reader needs exists so far: a handle that
// holds one reference on a staging directory, and makeStagingPath, which
// creates or joins one below a base directory. Header-only, because the
// manifest library sits below the receiver's and must not link it.
//
// Thread safety: makeStagingPath and the release of a handle take the
// staging service's mutex; a handle itself belongs to one owner.
#pragma once

#include "server/users/user.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kz {

class ReceiverStaging {
public:
    // A move-only reference on one staging directory. An empty handle holds
    // nothing; destroying or replacing a valid one drops its reference.
    class StagingPath {
    public:
        StagingPath() = default;
        StagingPath(std::string path, std::shared_ptr<void> reference)
            : mPath(std::move(path)), mReference(std::move(reference)) {}
        StagingPath(const StagingPath&) = delete;
        StagingPath& operator=(const StagingPath&) = delete;
        StagingPath(StagingPath&& other) noexcept
            : mPath(std::move(other.mPath)), mReference(std::move(other.mReference)) {
            other.mPath.clear();
        }
        StagingPath& operator=(StagingPath&& other) noexcept {
            if (this != &other) {
                mPath = std::move(other.mPath);
                mReference = std::move(other.mReference);
                other.mPath.clear();
            }
            return *this;
        }

        bool valid() const { return mReference != nullptr; }
        explicit operator bool() const { return valid(); }
        const std::string& path() const { return mPath; }
        void reset() {
            mReference.reset();
            mPath.clear();
        }

    private:
        std::string mPath;
        std::shared_ptr<void> mReference;
    };

    // baseDir: an existing directory under which staging directories are
    // made as <baseDir>/<user name>/<staging name>.
    explicit ReceiverStaging(std::string baseDir) : mState(std::make_shared<State>()) {
        mState->baseDir = std::move(baseDir);
    }
    virtual ~ReceiverStaging() = default;
    ReceiverStaging(const ReceiverStaging&) = delete;
    ReceiverStaging& operator=(const ReceiverStaging&) = delete;

    // Creates or joins the user's staging directory of that name. Refuses
    // (empty handle, reason in *error) an unauthenticated user, an empty
    // name, a name that is not one plain path element, and a directory that
    // cannot be made.
    virtual StagingPath makeStagingPath(const std::string& name, const boost::intrusive_ptr<User>& user,
                                        std::string* error) {
        auto fail = [&](const std::string& text) {
            if (error) *error = text;
            return StagingPath();
        };
        if (!user || !user->isAuthed()) return fail("Failed to create staging area: user is not authenticated.");
        if (name.empty()) return fail("Failed to create staging area: empty staging name.");
        if (!plainElement(name) || !plainElement(user->getUserName()))
            return fail("Failed to create staging area: invalid staging name.");
        const std::string userDir = mState->baseDir + "/" + user->getUserName();
        const std::string dir = userDir + "/" + name;
        std::lock_guard<std::mutex> lock(mState->mutex);
        for (const std::string& d : {userDir, dir}) {
            if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
                return fail("Failed to create staging area: " + std::string(std::strerror(errno)) + ".");
        }
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return fail("Failed to create staging area: not a directory.");
        ++mState->references[dir];
        std::weak_ptr<State> weak = mState;
        std::shared_ptr<void> reference(new std::string(dir), [weak](std::string* held) {
            if (auto state = weak.lock()) {
                std::lock_guard<std::mutex> guard(state->mutex);
                auto it = state->references.find(*held);
                if (it != state->references.end() && --it->second == 0) state->references.erase(it);
            }
            delete held;
        });
        return StagingPath(dir, std::move(reference));
    }

    // References held on the directory (for tests and monitoring).
    unsigned references(const std::string& dir) const {
        std::lock_guard<std::mutex> lock(mState->mutex);
        auto it = mState->references.find(dir);
        return it == mState->references.end() ? 0 : it->second;
    }

private:
    struct State {
        std::string baseDir;
        mutable std::mutex mutex;
        std::map<std::string, unsigned> references;
    };

    static bool plainElement(const std::string& name) {
        return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
               name.find('\0') == std::string::npos;
    }

    std::shared_ptr<State> mState;
};

} // namespace kz
