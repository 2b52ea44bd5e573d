// Changing the caller's file space: make a directory, make a file, remove, move.
//
// Each handler passes the gate, reads its parameters and queues its work on
// the connection's "API requests" thread. The work runs there as the
// calling user (the thread keeps that identity afterwards; the next work
// switches as it needs), resolves every path inside the user's sandbox and
// acts on the local file system or on the S3 bucket of the root the path
// falls into. None of these takes the connection's cancellation flag: a
// change, once started, runs to its end.

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "server/methods/apimethods.h"
#include "server/methods/methodsupport.h"
#include "server/runtime/response.h"
#include "server/s3/s3filesystem.h"
#include "server/transfer/filelisting.h"
#include "server/users/sandbox.h"
#include "server/users/user.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <string>

namespace kz::methods {

namespace {

namespace fs = boost::filesystem;

using InputParams = APIManager::InputParams;
using OutputParams = APIManager::OutputParams;
using IsAliveFn = APIManager::IsAliveFn;

constexpr uint64_t kMakeDirPermission = 0x1;
constexpr uint64_t kMakeFilePermission = 0x1;
constexpr uint64_t kRemovePermission = 0x10;
constexpr uint64_t kMovePermission = 0x8;

// Links at the end of a sandboxed user's path are resolved like any other
// component, so every operation acts on what the link names inside the root.
constexpr unsigned kFollowFinalLink = 1;

const char kMakeDirFailure[] = "Unable to create directory: ";
const char kMakeFileFailure[] = "Unable to make file";

RequestHandlerResult impersonationFailed() {
    return RequestHandlerResult::fail("Unable to impersonate user.", OperationFailed);
}

// No canonical cache: a change resolves each path once, and what it changes
// would make any cached resolution stale.
bool resolve(const UserPtr& user, SandboxPath& path, std::string& reason, SandboxPathCheck check) {
    return user->sandboxPath(&path, &reason, nullptr, check, kFollowFinalLink);
}

bool isS3(const SandboxPath& path) {
    return path.sandboxRoot && path.sandboxRoot->type == SandboxMapping::Path::S3;
}

std::string userText(const SandboxPath& path) { return path.userPath.string(); }

RequestHandlerResult doMakeDir(const std::string& pathText, const UserPtr& user) {
    if (!user->downgradePrivilege()) return impersonationFailed();
    SandboxPath path{fs::path(pathText)};
    std::string reason;
    if (!resolve(user, path, reason, MayBeMissing))
        return RequestHandlerResult::fail(kMakeDirFailure + reason, FileSystemError);
    Q7_INFO("APIManager::doMakeDir : creating folder - path :- %s", userText(path).c_str());

    if (isS3(path)) {
        const Response made = s3file::mkdir(path);
        if (!made.success()) return RequestHandlerResult::fail(kMakeDirFailure + made.message(), made.errorType());
        return RequestHandlerResult::succeed();
    }

    boost::system::error_code ec;
    if (fs::is_directory(path.resolvedPath, ec))
        return RequestHandlerResult::fail("Unable to create directory: directory already exists.", FileSystemError);
    bool created = false;
    try {
        ec.clear();
        created = fs::create_directories(path.resolvedPath, ec);
    } catch (const std::exception&) {
        return RequestHandlerResult::fail(kMakeDirFailure + ("Failed to make directory: " + userText(path)),
                                          FileSystemError);
    }
    if (ec)
        return RequestHandlerResult::fail(
            kMakeDirFailure + ("Failed to make directory: " + ec.message() + ": \"" + userText(path) + "\""),
            FileSystemError);
    if (!created) return RequestHandlerResult::fail(kMakeDirFailure, FileSystemError);
    return RequestHandlerResult::succeed();
}

RequestHandlerResult doMakeFile(const std::string& pathText, uint64_t size, bool fillRandom, bool modifyExisting,
                                const UserPtr& user) {
    if (!user->downgradePrivilege()) return impersonationFailed();
    SandboxPath path{fs::path(pathText)};
    std::string reason;
    if (!resolve(user, path, reason, MayBeMissing))
        return RequestHandlerResult::fail(std::string(kMakeFileFailure) + ": " + reason, FileSystemError);
    Q7_INFO("APIManager::doMakeFile : creating file - path :- %s", userText(path).c_str());

    if (isS3(path))
        return RequestHandlerResult::fail(
            std::string(kMakeFileFailure) + ": file population is not supported on S3 storage",
            FileSystemOperationNotSupported);

    if (!makeFile(path.resolvedPath, size, fillRandom, modifyExisting, &reason))
        return RequestHandlerResult::fail(std::string(kMakeFileFailure) + ": " + reason, FileSystemError);
    return RequestHandlerResult::succeed();
}

RequestHandlerResult doRm(const std::string& pathText, const UserPtr& user) {
    if (!user->downgradePrivilege()) return impersonationFailed();
    SandboxPath path{fs::path(pathText)};
    std::string reason;
    if (!resolve(user, path, reason, MustExist)) return RequestHandlerResult::fail(reason, FileSystemError);
    Q7_INFO("APIManager::doRm : deleting file(s)/folder(s) - path :- %s", userText(path).c_str());

    if (isS3(path)) {
        const Response removed = s3file::rm(path);
        if (!removed.success()) return RequestHandlerResult::fail(removed.message(), removed.errorType());
        return RequestHandlerResult::succeed();
    }

    // Links inside the tree are removed, never followed.
    boost::system::error_code ec;
    const uintmax_t removed = fs::remove_all(path.resolvedPath, ec);
    if (ec)
        return RequestHandlerResult::fail("Unable to remove '" + userText(path) + "': " + ec.message() + ".",
                                          FileSystemError);
    if (removed == 0) return RequestHandlerResult::fail("Unable to remove: '" + pathText + "'", FileSystemError);
    return RequestHandlerResult::succeed();
}

RequestHandlerResult doMv(const std::string& pathText, const std::string& newPathText, const UserPtr& user) {
    if (!user->downgradePrivilege()) return impersonationFailed();
    SandboxPath source{fs::path(pathText)};
    SandboxPath destination{fs::path(newPathText)};
    std::string reason;
    if (!resolve(user, source, reason, MustExist))
        return RequestHandlerResult::fail(reason + " ('" + pathText + "')", InvalidParameter);
    if (!resolve(user, destination, reason, MayBeMissing))
        return RequestHandlerResult::fail(reason + " ('" + newPathText + "')", InvalidParameter);
    if (isS3(source) != isS3(destination))
        return RequestHandlerResult::fail("Cannot move files between different types of sandboxes",
                                          FileSystemOperationNotSupported);
    Q7_INFO("APIManager::doMv : Moving file(s)/folder(s) - original_path :- %s, new_path :- %s",
            userText(source).c_str(), userText(destination).c_str());

    if (isS3(source)) {
        // Roots point into the user's own record: one root, one address.
        // Two roots over one bucket still count as unrelated, since their
        // credentials and prefixes may differ.
        if (source.sandboxRoot != destination.sandboxRoot)
            return RequestHandlerResult::fail("Cannot move files between unrelated sandboxes",
                                              FileSystemOperationNotSupported);
        const Response moved = s3file::mv(source, destination);
        if (!moved.success()) return RequestHandlerResult::fail(moved.message(), moved.errorType());
        return RequestHandlerResult::succeed();
    }

    // Two File roots are not compared: the system decides whether a rename
    // between them works.
    boost::system::error_code ec;
    fs::rename(source.resolvedPath, destination.resolvedPath, ec);
    if (ec)
        return RequestHandlerResult::fail("Unable to move '" + userText(source) + "' to '" + userText(destination) +
                                              "': " + ec.message() + ".",
                                          FileSystemError);
    return RequestHandlerResult::succeed();
}

bool handleMakeDirAsync(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kMakeDirPermission)) return false;
    std::string path;
    in.parameters->requiredValue("path", path);
    // The user is bound now: a later login on this connection does not
    // change whose work this is.
    const UserPtr user = callerOf(manager, in);
    return queueRequest(manager, in, out, [path, user] { return doMakeDir(path, user); },
                       "Make directory requested.");
}

bool handleMakeFileAsync(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kMakeFilePermission)) return false;
    std::string path;
    uint64_t size = 0;
    bool fillRandom = false;
    bool modifyExisting = false;
    in.parameters->requiredValue("path", path);
    in.parameters->requiredValue("size", size);
    in.parameters->value("fillRandom", fillRandom);
    in.parameters->value("modifyExisting", modifyExisting);
    const UserPtr user = callerOf(manager, in);
    return queueRequest(
        manager, in, out,
        [path, size, fillRandom, modifyExisting, user] {
            return doMakeFile(path, size, fillRandom, modifyExisting, user);
        },
        "Make file requested.");
}

bool handleRmAsync(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kRemovePermission)) return false;
    std::string path;
    in.parameters->requiredValue("path", path);
    const UserPtr user = callerOf(manager, in);
    return queueRequest(manager, in, out, [path, user] { return doRm(path, user); }, "Remove path requested.");
}

bool handleMvAsync(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kMovePermission)) return false;
    std::string path, newPath;
    in.parameters->requiredValue("path", path);
    in.parameters->requiredValue("newPath", newPath);
    const UserPtr user = callerOf(manager, in);
    return queueRequest(manager, in, out, [path, newPath, user] { return doMv(path, newPath, user); },
                       "Move path requested.");
}

} // namespace

void addFileChangeMethods(Handlers& handlers) {
    handlers["mkdirAsync"] = handleMakeDirAsync;
    handlers["mkFileAsync"] = handleMakeFileAsync;
    handlers["rmAsync"] = handleRmAsync;
    handlers["mvAsync"] = handleMvAsync;
}

} // namespace kz::methods
