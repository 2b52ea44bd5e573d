#include "server/receiver/receiverstaging.h"

namespace kz {

namespace {

const char kAccessNotFound[] = "Could not access staging directory: not found.";
const char kAccessDenied[] = "Could not access staging directory.";

std::string nonAuthed(const boost::intrusive_ptr<User>& user) {
    return "Could not access staging directory non-authed user " + user->getUserName() + ".";
}

} // namespace

bool ReceiverStaging::init(const boost::filesystem::path& base, std::string* error) {
    auto fail = [error](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    if (base.empty()) return fail("No receiver staging path provided.");
    const boost::filesystem::path candidate = base / "incoming";
    removeTree(candidate.string());
    boost::system::error_code ignored;
    if (boost::filesystem::symlink_status(candidate, ignored).type() != boost::filesystem::file_not_found)
        return fail("Failed to clear receiver staging directory: " + candidate.string());
    int failure = 0;
    if (::mkdir(candidate.c_str(), 0777) != 0) failure = errno;
    if (!isDirectory(candidate)) {
        if (failure == 0) failure = ENOTDIR;
        return fail("Failed to create receiver staging directory: " + std::string(std::strerror(failure)) + ": \"" +
                    candidate.string());
    }
    mRoot = candidate;
    return true;
}

ReceiverStaging::StagingPath ReceiverStaging::getStagingPath(const std::string& name,
                                                             const boost::intrusive_ptr<User>& user,
                                                             std::string* error) {
    Q7_ASSERT(user);
    auto fail = [error](const std::string& text) {
        if (error) *error = text;
        return StagingPath();
    };
    if (!user->isAuthed()) return fail(nonAuthed(user));
    const uint64_t key = makePathKey(name, user);
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mPaths.find(key);
        if (found == mPaths.end()) return fail(kAccessNotFound);
        PathInfo& info = found->second;
        if (info.mUser->getUserName() != user->getUserName() || info.mName != name) return fail(kAccessDenied);
        // Counted here, under the same lock as the lookup, so that a delete
        // in between cannot remove the directory under the new handle.
        ++info.mRefCount;
        path = info.mPath;
    }
    return StagingPath(StagingPath::Adopt{}, key, name, user, path, this);
}

bool ReceiverStaging::deleteStagingPath(const std::string& name, const boost::intrusive_ptr<User>& user,
                                        std::string* error) {
    Q7_ASSERT(user);
    auto fail = [error](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    if (!user->isAuthed()) return fail(nonAuthed(user));
    const uint64_t key = makePathKey(name, user);
    std::string removed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mPaths.find(key);
        if (found == mPaths.end()) return fail(kAccessNotFound);
        PathInfo& info = found->second;
        if (info.mUser->getUserName() != user->getUserName() || info.mName != name) return fail(kAccessDenied);
        info.mDeleteWhenReleased = true;
        if (info.mRefCount == 0) {
            removed = info.mPath;
            mPaths.erase(found);
        }
    }
    if (!removed.empty()) removeTree(removed);
    return true;
}

} // namespace kz
