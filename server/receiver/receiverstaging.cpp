/*
 * Keeps per-user staging directories under base/incoming and counts the handles open on each. init
 * empties and recreates the root. makeStagingPath creates root/user/name and registers it under
 * makePathKey with one reference, and getStagingPath adds a reference to a registered entry.
 * deleteStagingPath and removePathRef remove the tree once it is both marked for deletion and
 * unreferenced. The entry map is guarded by mMutex, and removeTree runs after the lock is
 * released.
 */
#include "server/receiver/receiverstaging.h"

#include "arch/Debug.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kz {

namespace {

const char kAccessNotFound[] = "Could not access staging directory: not found.";
const char kAccessDenied[] = "Could not access staging directory.";

std::string nonAuthed(const boost::intrusive_ptr<User>& user) {
    return "Could not access staging directory non-authed user " + user->getUserName() + ".";
}

// Accepts only a single path component. "a/b", ".." and "" are refused, while "..x" passes because
// only the exact names "." and ".." are excluded.
bool plainElement(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A directory itself, not a link to one: a link planted in the staging
// tree must not redirect a transfer.
bool isDirectory(const boost::filesystem::path& path) {
    struct stat status {};
    return !path.empty() && ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// One level, mode 0777 less the umask, as the calling thread's identity.
bool makeDirectory(const boost::filesystem::path& path, std::string* reason) {
    // Checking both before and after mkdir lets a directory that another thread created in between
    // count as success, since then mkdir fails with EEXIST but the second check passes.
    if (isDirectory(path)) return true;
    int error = 0;
    if (::mkdir(path.c_str(), 0777) != 0) error = errno;
    if (isDirectory(path)) return true;
    // mkdir reported success yet the path is not a real directory, for example because it was
    // replaced by a link, so there is no errno to quote.
    if (error == 0) error = ENOTDIR;
    *reason = "Failed to create receiver staging directory: " + std::string(std::strerror(error)) + ": \"" +
              path.string();
    return false;
}

// The failure path of a call with an optional error text: fail(text) fills
// the text when the caller asked for it and gives Result's empty value
// (false, an empty path).
template <typename Result>
auto failWith(std::string* error) {
    // The lambda keeps only the pointer, so a null error drops the text and the caller sees just
    // the empty result.
    return [error](const std::string& text) {
        if (error) *error = text;
        return Result();
    };
}

// Failures are swallowed; callers that care check the path afterwards, as init does.
void removeTree(const std::string& path) {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
}

} // namespace

bool ReceiverStaging::init(const boost::filesystem::path& base, std::string* error) {
    const auto fail = failWith<bool>(error);
    if (base.empty()) return fail("No receiver staging path provided.");
    const boost::filesystem::path candidate = base / "incoming";
    // Leftovers from an earlier run are removed first. symlink_status then confirms nothing
    // remains, which also catches a dangling link that a plain exists check would miss.
    removeTree(candidate.string());
    boost::system::error_code ignored;
    if (boost::filesystem::symlink_status(candidate, ignored).type() != boost::filesystem::file_not_found)
        return fail("Failed to clear receiver staging directory: " + candidate.string());
    std::string reason;
    if (!makeDirectory(candidate, &reason)) return fail(reason);
    // mRoot is set only on success; a failed init leaves it unchanged.
    mRoot = candidate;
    return true;
}

ReceiverStaging::StagingPath ReceiverStaging::makeStagingPath(const std::string& name,
                                                              const boost::intrusive_ptr<User>& user,
                                                              std::string* error) {
    Q7_ASSERT(user);
    const auto fail = failWith<ReceiverStaging::StagingPath>(error);
    if (!user->isAuthed())
        return fail("Could not make staging directory non-authed user " + user->getUserName() + ".");
    if (user->getUserName().empty()) return fail("Could not make staging directory for user with no username.");
    // The name comes from the sender: it must not climb out of, or reach
    // below, the user's directory. User names are held to the same rule.
    if (!plainElement(name) || !plainElement(user->getUserName())) return fail("Invalid staging name.");
    const boost::filesystem::path userDir = mRoot / user->getUserName();
    const boost::filesystem::path stagingDir = userDir / name;
    // The root itself must still be a real directory before anything is created beneath it.
    if (!isDirectory(mRoot)) return fail("Failed to create receiver staging directory: " + userDir.string());
    std::string reason;
    if (!makeDirectory(userDir, &reason) || !makeDirectory(stagingDir, &reason)) return fail(reason);

    const uint64_t key = makePathKey(name, user);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // try_emplace refuses a second make for a key that is already registered, whatever its
        // reference count, until a delete erases it.
        auto [entry, inserted] = mPaths.try_emplace(key);
        if (!inserted)
            return fail("Failed to create receiver staging directory: " + stagingDir.string() + ": already in use.");
        // The entry starts with one reference, which belongs to the handle returned below, and no
        // pending deletion.
        entry->second = PathInfo{name, user, stagingDir.string(), 1, false};
    }
    return adoptPath(key, name, user, stagingDir.string());
}

ReceiverStaging::StagingPath ReceiverStaging::getStagingPath(const std::string& name,
                                                             const boost::intrusive_ptr<User>& user,
                                                             std::string* error) {
    Q7_ASSERT(user);
    const auto fail = failWith<ReceiverStaging::StagingPath>(error);
    if (!user->isAuthed()) return fail(nonAuthed(user));
    const uint64_t key = makePathKey(name, user);
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mPaths.find(key);
        if (found == mPaths.end()) return fail(kAccessNotFound);
        PathInfo& info = found->second;
        // A key match alone is not enough: the stored name and user name must match too, so two
        // name/user pairs that produce the same key cannot reach each other's directory.
        if (info.mUser->getUserName() != user->getUserName() || info.mName != name) return fail(kAccessDenied);
        // Counted here, under the same lock as the lookup, so that a delete
        // in between cannot remove the directory under the new handle.
        ++info.mRefCount;
        path = info.mPath;
    }
    return adoptPath(key, name, user, path);
}

bool ReceiverStaging::deleteStagingPath(const std::string& name, const boost::intrusive_ptr<User>& user,
                                        std::string* error) {
    Q7_ASSERT(user);
    const auto fail = failWith<bool>(error);
    if (!user->isAuthed()) return fail(nonAuthed(user));
    const uint64_t key = makePathKey(name, user);
    std::string removed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mPaths.find(key);
        if (found == mPaths.end()) return fail(kAccessNotFound);
        PathInfo& info = found->second;
        if (info.mUser->getUserName() != user->getUserName() || info.mName != name) return fail(kAccessDenied);
        // With references still open, the flag defers removal to the last removePathRef; the call
        // still returns true.
        info.mDeleteWhenReleased = true;
        if (info.mRefCount == 0) {
            removed = info.mPath;
            mPaths.erase(found);
        }
    }
    // The recursive removal runs after the lock is released, so other lookups are not held up by
    // filesystem work.
    if (!removed.empty()) removeTree(removed);
    return true;
}

void ReceiverStaging::addPathRef(uint64_t key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mPaths.find(key);
    if (found == mPaths.end()) {
        Q7_ERROR("Staging directory object exists but is not registered.");
        return;
    }
    ++found->second.mRefCount;
}

void ReceiverStaging::removePathRef(uint64_t key) {
    std::string removed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mPaths.find(key);
        if (found == mPaths.end()) {
            Q7_ERROR("Staging directory object exists but is not registered.");
            return;
        }
        PathInfo& info = found->second;
        // Guards against decrementing below zero, which would wrap the unsigned count.
        if (info.mRefCount == 0) {
            Q7_ERROR("Staging directory ref counting error.");
            return;
        }
        // An entry whose count reaches zero without a pending delete stays registered, so
        // getStagingPath can still hand it out again.
        if (--info.mRefCount == 0 && info.mDeleteWhenReleased) {
            removed = info.mPath;
            mPaths.erase(found);
        }
    }
    if (!removed.empty()) removeTree(removed);
}

} // namespace kz
