// Staging areas as a manifest sees them: a service that makes a user's named
// scratch directory and hands out counted handles on it.
//
// A manifest that names a staging area asks for its directory while it is
// parsed (makeStagingPath) and keeps the returned handle for its life. The
// registry of directories belongs to the receiver (kz::ReceiverStaging, the
// one implementation); manifests sit below the receiver and reach it only
// through this interface, once per parse and once per handle counted in or
// out.
//
// Thread safety: a handle belongs to one owner; the service counts under its
// own lock and must outlive every handle it gave out.
#pragma once

#include "server/users/user.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace kz {

class StagingService {
public:
    // A move-only reference on one staging directory. An empty handle (of a
    // refused request, or moved from) refers to nothing and releases nothing.
    class StagingPath {
    public:
        StagingPath() = default;
        // Counts itself in at owner (when there is one).
        StagingPath(uint64_t key, std::string name, boost::intrusive_ptr<User> user, std::string path,
                    StagingService* owner)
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
        friend class StagingService;
        struct Adopt {};
        StagingPath(Adopt, uint64_t key, std::string name, boost::intrusive_ptr<User> user, std::string path,
                    StagingService* owner)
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
        StagingService* mOwner = nullptr;
    };

    virtual ~StagingService() = default;

    // Creates the user's staging directory of that name and registers it
    // with its first handle; an empty handle and the reason in *error when
    // the request is refused.
    virtual StagingPath makeStagingPath(const std::string& name, const boost::intrusive_ptr<User>& user,
                                        std::string* error = nullptr) = 0;

    // Count one handle on the entry of key in or out.
    virtual void addPathRef(uint64_t key) = 0;
    virtual void removePathRef(uint64_t key) = 0;

protected:
    // A handle that takes over a count already made for it, for a service
    // that registers an entry together with its first reference in one step.
    StagingPath adoptPath(uint64_t key, std::string name, boost::intrusive_ptr<User> user, std::string path) {
        return StagingPath(StagingPath::Adopt{}, key, std::move(name), std::move(user), std::move(path), this);
    }
};

} // namespace kz
