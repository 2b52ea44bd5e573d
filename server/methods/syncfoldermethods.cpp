// Links between a local folder and a folder on a remote server: register, update, unregister, validate, reset.

#include "server/methods/apimethods.h"

#include "arch/JsonNode.h"
#include "server/methods/methodsupport.h"
#include "server/users/sandbox.h"
#include "server/users/syncfoldermanager.h"
#include "server/users/user.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kz::methods {

namespace {

using In = APIManager::InputParams;
using Out = APIManager::OutputParams;
using IsAlive = APIManager::IsAliveFn;

constexpr uint64_t kRegisterSyncFolderPermission = 0x40000000;
constexpr uint64_t kUpdateSyncFolderPermission = 0x100000000;
constexpr uint64_t kUnregisterSyncFolderPermission = 0x200000000;
constexpr uint64_t kValidateSyncFolderPermission = 0x80000000;

// The four texts that name one link, read first by every link method.
struct LinkKeys {
    std::string localPath;
    std::string remoteUid;
    std::string remoteUserId;
    std::string remotePath;
};

// Reads the keys in field order, each with a non-empty bound, so every later step works on four
// non-empty texts.
LinkKeys readLinkKeys(const In& in) {
    LinkKeys keys;
    const q7::JsonNode::Bounds<std::string> notEmpty(true);
    in.parameters->requiredValue("localPath", keys.localPath, notEmpty);
    in.parameters->requiredValue("remoteUid", keys.remoteUid, notEmpty);
    in.parameters->requiredValue("remoteUserId", keys.remoteUserId, notEmpty);
    in.parameters->requiredValue("remotePath", keys.remotePath, notEmpty);
    return keys;
}

// The caller's side of a link: the registry's user key and the resolved
// local path.
struct LocalSide {
    std::string userKey;
    std::string path;
    // The path lies in an S3 root: nothing is linked there.
    bool inS3Root = false;
};

// Resolves the caller's "localPath" inside its sandbox, acting as the
// caller, so that a path the caller cannot reach is refused the same
// whether or not something lies there; false (out carries the refusal) when
// it lies outside, does not exist or cannot be reached.
bool resolveLocalSide(APIManager& manager, const In& in, Out& out, const IsAlive& isAlive,
                      const std::string& localPath, LocalSide* side) {
    // The lambda captures the user, a copy of the path and a shared result holder by value, so it
    // holds no reference into this frame while runAsCaller runs it.
    const UserPtr user = callerOf(manager, in);
    const auto resolved = std::make_shared<LocalSide>();
    Response answer;
    // A false return means out already carries the refusal, so it is passed up as it is.
    if (!runAsCaller(
            manager, in, out, isAlive,
            [user, localPath, resolved] {
                SandboxPath path{boost::filesystem::path(localPath)};
                std::string reason;
                // The reason text is dropped: every failure here gives the one message, which
                // keeps the refusal the same whatever the cause.
                if (!user->sandboxPath(&path, &reason, nullptr, User::MustExist, 1))
                    return Response("Local folder path is invalid.", OperationFailed);
                // A path with no sandbox root, or whose root type is File, counts as outside an S3
                // root.
                resolved->inS3Root = path.sandboxRoot && path.sandboxRoot->type != SandboxMapping::Path::File;
                resolved->path = path.genericOutputString();
                return Response();
            },
            &answer))
        return false;
    // side is written only after both the run and the answer succeed, so on any false return the
    // caller's LocalSide is left untouched.
    if (!answer.success()) return answerFailure(out, answer);
    *side = *resolved;
    // A token user's links belong to its token, so that they go when the
    // token goes.
    side->userKey = user->tokenUser() ? user->getTokenSessionId().token : std::to_string(user->getUserId());
    return true;
}

} // namespace

// Registers a link between the caller's resolved local folder and a remote folder. remoteUser,
// description and expiryTime are required but carry no non-empty bound. pull defaults to true and
// sync to false when absent. The stored user name is the caller's own, while the registry key
// comes from resolveLocalSide.
bool handleRegisterSyncFolder(APIManager& manager, const In& in, Out& out, const IsAlive& isAlive) {
    if (!manager.checkAuthed(in, out, kRegisterSyncFolderPermission)) return false;
    const LinkKeys keys = readLinkKeys(in);
    std::string remoteUser;
    std::string description;
    uint64_t expiryTime = 0;
    bool pull = true;
    bool sync = false;
    in.parameters->requiredValue("remoteUser", remoteUser);
    in.parameters->requiredValue("description", description);
    in.parameters->requiredValue("expiryTime", expiryTime);
    in.parameters->value("pull", pull);
    in.parameters->value("sync", sync);

    const UserPtr& user = callerOf(manager, in);
    LocalSide local;
    if (!resolveLocalSide(manager, in, out, isAlive, keys.localPath, &local)) return false;
    // A path in an S3 root skips the registry but still answers success and queues a save.
    if (!local.inS3Root) {
        std::string error;
        if (!manager.syncFolderManager().addSyncFolder(local.userKey, local.path, user->getUserName(), keys.remoteUid,
                                                        keys.remoteUserId, remoteUser, keys.remotePath, description,
                                                        expiryTime, pull, sync, error))
            return answerFailure(out, "Unable to register this sync folder: " + error, OperationFailed);
    }
    // The save is queued only after the registry call succeeded; a failed add returns before it.
    manager.queueSave(&APIManager::serializeSyncFolders);
    return true;
}

// Changes an existing link, found by its four keys. pull and sync are always passed, with their
// defaults when absent. The new direction, description and expiry are passed only when given, and
// as null otherwise.
bool handleUpdateSyncFolder(APIManager& manager, const In& in, Out& out, const IsAlive& isAlive) {
    if (!manager.checkAuthed(in, out, kUpdateSyncFolderPermission)) return false;
    const LinkKeys keys = readLinkKeys(in);
    bool pull = true;
    bool sync = false;
    int32_t newDirection = 0;
    std::string newDescription;
    uint64_t newExpiryTime = 0;
    in.parameters->value("pull", pull);
    in.parameters->value("sync", sync);
    // value reports whether the key was present, and that flag, not the value, decides between a
    // pointer and null below.
    const bool hasDirection = in.parameters->value("newDirection", newDirection);
    const bool hasDescription = in.parameters->value("newDescription", newDescription);
    const bool hasExpiryTime = in.parameters->value("newExpiryTime", newExpiryTime);

    LocalSide local;
    if (!resolveLocalSide(manager, in, out, isAlive, keys.localPath, &local)) return false;
    if (!local.inS3Root) {
        std::string error;
        if (!manager.syncFolderManager().updateSyncFolder(
                local.userKey, local.path, keys.remoteUid, keys.remoteUserId, keys.remotePath, pull, sync, error,
                hasDirection ? &newDirection : nullptr, hasDescription ? &newDescription : nullptr,
                hasExpiryTime ? &newExpiryTime : nullptr))
            return answerFailure(out, "Unable to update sync folder: " + error, OperationFailed);
    }
    manager.queueSave(&APIManager::serializeSyncFolders);
    return true;
}

// Removes the link named by the four keys. sync defaults to false and is passed on to the registry
// along with them.
bool handleUnregisterSyncFolder(APIManager& manager, const In& in, Out& out, const IsAlive& isAlive) {
    if (!manager.checkAuthed(in, out, kUnregisterSyncFolderPermission)) return false;
    const LinkKeys keys = readLinkKeys(in);
    bool sync = false;
    in.parameters->value("sync", sync);

    LocalSide local;
    if (!resolveLocalSide(manager, in, out, isAlive, keys.localPath, &local)) return false;
    if (!local.inS3Root) {
        std::string error;
        if (!manager.syncFolderManager().removeSyncFolder(local.userKey, local.path, keys.remoteUid,
                                                           keys.remoteUserId, keys.remotePath, sync, error))
            return answerFailure(out, "Unable to unregister sync folder: " + error, OperationFailed);
    }
    manager.queueSave(&APIManager::serializeSyncFolders);
    return true;
}

// Looks the link up without changing anything, so no save is queued. A path in an S3 root answers
// success without a lookup.
bool handleValidateSyncFolder(APIManager& manager, const In& in, Out& out, const IsAlive& isAlive) {
    if (!manager.checkAuthed(in, out, kValidateSyncFolderPermission)) return false;
    const LinkKeys keys = readLinkKeys(in);
    bool sync = false;
    bool pull = true;
    bool checkUserWatch = false;
    in.parameters->value("sync", sync);
    in.parameters->value("pull", pull);
    in.parameters->value("checkUserWatch", checkUserWatch);

    LocalSide local;
    if (!resolveLocalSide(manager, in, out, isAlive, keys.localPath, &local)) return false;
    if (local.inS3Root) return true;

    std::string error;
    const bool found = manager.syncFolderManager().findSyncFolder(
        local.userKey, local.path, keys.remoteUid, keys.remoteUserId, keys.remotePath, pull, sync, checkUserWatch,
        error);
    // In the plain check, success means the link exists. For example, when it is not found, the
    // registry's error text is appended to the failure message.
    if (!checkUserWatch) {
        if (found) return true;
        return answerFailure(out, "Failed to validate sync folder: " + error, OperationFailed);
    }
    // Asked whether the remote user may still watch this folder: a link
    // that exists is the refusal.
    if (found) return answerFailure(out, "Remote user has already watched this folder.", OperationFailed);
    // Not found with an empty error text means no link and nothing else went wrong, so the remote
    // user may still watch; a non-empty error is still a failure.
    if (error.empty()) return true;
    return answerFailure(out, "Failed to validate sync folder: " + error, OperationFailed);
}

// Limited to the superuser and ignores isAlive. It reads no parameters and queues a save after
// calling resetSyncFolders.
bool handleResetSyncFolder(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    manager.syncFolderManager().resetSyncFolders();
    manager.queueSave(&APIManager::serializeSyncFolders);
    return true;
}

// Binds the five method names to their handlers; an existing entry under the same name is
// replaced.
void addSyncFolderMethods(Handlers& handlers) {
    handlers["registerSyncFolder"] = handleRegisterSyncFolder;
    handlers["updateSyncFolder"] = handleUpdateSyncFolder;
    handlers["unregisterSyncFolder"] = handleUnregisterSyncFolder;
    handlers["validateSyncFolder"] = handleValidateSyncFolder;
    handlers["resetSyncFolder"] = handleResetSyncFolder;
}

} // namespace kz::methods
