// Listing the caller's file space: one path, a batch of paths, the roots, and disk usage.
//
// The handlers run on the connection's "api conn" thread and only read
// parameters and queue the work; the work runs on the connection's "API
// requests" thread with the calling user's identity, so the operating
// system's access checks apply to that user. Each path goes through the
// user's sandbox; the root it falls into decides between the local disk and
// a bucket. Long listings and sums watch the connection's terminate flag, so
// they end soon after the client has gone.

#include "server/methods/apimethods.h"

#include "arch/Canonical.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/methods/methodsupport.h"
#include "server/s3/s3filesystem.h"
#include "server/transfer/filelisting.h"
#include "server/transfer/filesystem.h"
#include "server/users/sandbox.h"
#include "server/users/user.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kz::methods {

namespace {

using In = APIManager::InputParams;
using Out = APIManager::OutputParams;
using IsAlive = APIManager::IsAliveFn;
using UserPtr = boost::intrusive_ptr<User>;
using PathList = std::shared_ptr<const std::vector<std::string>>;

constexpr uint64_t kListingPermission = 0x2;
const char kListingFailed[] = "Unable to retrieve file system listing: ";

// The hash types each storage can give in a listing.
constexpr uint32_t kLocalHashTypes = FileHashType::MD5 | FileHashType::S3;
constexpr uint32_t kS3HashTypes = FileHashType::S3;

// The line a handler writes on entry at the most verbose level. Only with a
// user: an unauthenticated connection has none, and the gate answers it.
void logHandlerStart(APIManager& manager, const In& in, const char* handler) {
    if (!q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG)) return;
    const UserPtr& user = manager.connectionData(in).user;
    if (!user) return;
    Q7_INFO_DEBUG("APIManager::%s start -- UserName :- [%s], userId :- [%s] userPermission :- [%lu ]", handler,
                  user->getUserName().c_str(), std::to_string(user->getUserId()).c_str(),
                  static_cast<unsigned long>(user->getUserPermissions()));
}

bool isS3Path(const SandboxPath& path) {
    return path.sandboxRoot && path.sandboxRoot->type == SandboxMapping::Path::S3;
}

// Resolves a user's path text inside the sandbox: it must exist, and a
// final link is resolved like every other element.
bool resolveExisting(const User& user, const std::string& text, CanonicalCache& cache, SandboxPath* path,
                     std::string* reason) {
    *path = SandboxPath(boost::filesystem::path(text));
    return user.sandboxPath(path, reason, &cache, MustExist, 1);
}

// Lists one resolved path into the listing; the failure's message (without
// the common prefix) and type otherwise.
Response listResolved(const SandboxPath& path, bool statOnly, uint32_t hashBits, const UserPtr& user,
                      CanonicalCache& cache, std::atomic<bool>& cancel, FileListing& listing) {
    if (isS3Path(path)) {
        listing.supportedHashType = kS3HashTypes;
        return s3file::ls(path, statOnly, hashBits, cancel, &listing);
    }
    listing.supportedHashType = kLocalHashTypes;
    std::string reason;
    if (!ls(path, statOnly, user, cache, cancel, hashBits, listing, &reason))
        return Response::fail(reason, FileSystemError);
    return Response();
}

uint32_t hashBitsOf(const std::string& hashTypeName) { return FileHashType::stringsToHashType({hashTypeName}); }

RequestHandlerResult impersonationFailed() {
    return RequestHandlerResult::fail("Unable to impersonate user.", OperationFailed);
}

} // namespace

// ---- Work, on the connection's "API requests" thread ----

RequestHandlerResult doLs(APIManager&, const std::string& pathText, bool statOnly, const std::string& hashTypeName,
                          const UserPtr& user, std::atomic<bool>& terminateFlag, FileListing* listing) {
    // The thread keeps this identity afterwards: the next work on it
    // switches as it needs.
    if (!user->downgradePrivilege()) return impersonationFailed();
    const uint32_t hashBits = hashBitsOf(hashTypeName);
    CanonicalCache cache;
    SandboxPath path;
    std::string reason;
    if (!resolveExisting(*user, pathText, cache, &path, &reason)) {
        listing->error = reason;
        return RequestHandlerResult::fail(kListingFailed + reason, FileSystemError);
    }
    const Response listed = listResolved(path, statOnly, hashBits, user, cache, terminateFlag, *listing);
    if (!listed.success()) {
        listing->error = listed.message();
        return RequestHandlerResult::fail(kListingFailed + listed.message(), listed.errorType());
    }
    return RequestHandlerResult::succeed();
}

RequestHandlerResult doLsList(APIManager&, const PathList& paths, bool statOnly, const std::string& hashTypeName,
                              const UserPtr& user, std::atomic<bool>& terminateFlag,
                              std::vector<FileListing>* listings) {
    if (!user->downgradePrivilege()) return impersonationFailed();
    const uint32_t hashBits = hashBitsOf(hashTypeName);
    // One cache for the whole batch: a link shared by many paths is
    // resolved once.
    CanonicalCache cache;
    for (size_t i = 0; i < paths->size() && i < listings->size(); ++i) {
        FileListing& listing = (*listings)[i];
        SandboxPath path;
        std::string reason;
        Response listed;
        if (!resolveExisting(*user, (*paths)[i], cache, &path, &reason))
            listed = Response::fail(reason, FileSystemError);
        else
            listed = listResolved(path, statOnly, hashBits, user, cache, terminateFlag, listing);
        if (!listed.success()) {
            // A failed path carries its error alone; the client tells the
            // paths apart by position.
            listing = FileListing();
            listing.error = kListingFailed + listed.message();
        }
    }
    return RequestHandlerResult::succeed();
}

RequestHandlerResult doLsRoots(APIManager&, UserPtr user, FileListing* listing) {
    if (!user->downgradePrivilege()) return impersonationFailed();
    std::string reason;
    if (!lsRoots(user, *listing, &reason)) return RequestHandlerResult::fail(kListingFailed + reason, FileSystemError);
    return RequestHandlerResult::succeed();
}

RequestHandlerResult doDu(APIManager&, const std::string& pathText, const UserPtr& user,
                          std::atomic<bool>& terminateFlag, uint64_t* size) {
    if (!user->downgradePrivilege()) return impersonationFailed();
    CanonicalCache cache;
    SandboxPath path;
    std::string reason;
    if (!resolveExisting(*user, pathText, cache, &path, &reason))
        return RequestHandlerResult::fail(kListingFailed + reason, FileSystemError);
    if (isS3Path(path)) {
        const Response summed = s3file::du(path, terminateFlag, size);
        if (!summed.success()) return RequestHandlerResult::fail(kListingFailed + summed.message(), summed.errorType());
        return RequestHandlerResult::succeed();
    }
    if (!du(path, terminateFlag, *size, &reason))
        return RequestHandlerResult::fail(kListingFailed + reason, FileSystemError);
    return RequestHandlerResult::succeed();
}

// ---- Handlers, on the connection's "api conn" thread ----

bool handleLsAsync(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    logHandlerStart(manager, in, "handleLsAsync");
    if (!manager.checkAuthed(in, out, kListingPermission)) return false;
    const q7::JsonNode& params = *in.parameters;
    std::string pathText;
    bool statOnly = false;
    std::string hashTypeName;
    std::string resultAs;
    params.requiredValue("path", pathText);
    // "directory" is the older name of "statOnly", read only without it.
    if (!params.value("statOnly", statOnly)) params.value("directory", statOnly);
    params.value("calculateHashType", hashTypeName);
    params.value("resultAs", resultAs);

    APIManager::ConnectionData& connection = manager.connectionData(in);
    auto data = RequestData<FileListing>::create();
    data->value().resultAs = resultAs;
    APIManager* const owner = &manager;
    const UserPtr user = connection.user;
    std::atomic<bool>* const terminateFlag = &connection.terminateFlag;
    return queueRequest<FileListing>(
        manager, in, out, data,
        [owner, pathText, statOnly, hashTypeName, user, terminateFlag, data] {
            return doLs(*owner, pathText, statOnly, hashTypeName, user, *terminateFlag, &data->value());
        },
        "ls", "File system listing requested.");
}

bool handleLsListAsync(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    logHandlerStart(manager, in, "handleLsListAsync");
    if (!manager.checkAuthed(in, out, kListingPermission)) return false;
    const q7::JsonNode& params = *in.parameters;
    const q7::JsonNode* pathList = params.find("pathList");
    if (!pathList) return answerFailure(out, "Missing path parameter.", InvalidParameter);
    if (pathList->type() != q7::JsonNode::Sequence) return answerFailure(out, "Path is not a list.", InvalidParameter);
    if (pathList->elements().empty()) return answerFailure(out, "Path cannot be an empty list.", InvalidParameter);
    auto paths = std::make_shared<std::vector<std::string>>();
    params.requiredValue("pathList", *paths);
    bool statOnly = true;
    std::string hashTypeName;
    params.value("statOnly", statOnly);
    params.value("calculateHashType", hashTypeName);

    APIManager::ConnectionData& connection = manager.connectionData(in);
    auto data = RequestData<std::vector<FileListing>>::create();
    data->value().resize(paths->size());
    APIManager* const owner = &manager;
    const UserPtr user = connection.user;
    std::atomic<bool>* const terminateFlag = &connection.terminateFlag;
    const PathList shared = paths;
    return queueRequest<std::vector<FileListing>>(
        manager, in, out, data,
        [owner, shared, statOnly, hashTypeName, user, terminateFlag, data] {
            return doLsList(*owner, shared, statOnly, hashTypeName, user, *terminateFlag, &data->value());
        },
        "lsList", "File system batch listing requested.");
}

bool handleLsRootsAsync(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    logHandlerStart(manager, in, "handleLsRootsAsync");
    if (!manager.checkAuthed(in, out, kListingPermission)) return false;
    auto data = RequestData<FileListing>::create();
    APIManager* const owner = &manager;
    const UserPtr user = manager.connectionData(in).user;
    return queueRequest<FileListing>(
        manager, in, out, data, [owner, user, data] { return doLsRoots(*owner, user, &data->value()); }, "lsRoots",
        "File system listing requested.");
}

bool handleDuAsync(APIManager& manager, const In& in, Out& out, const IsAlive&) {
    if (!manager.checkAuthed(in, out, kListingPermission)) return false;
    std::string pathText;
    in.parameters->requiredValue("path", pathText);

    APIManager::ConnectionData& connection = manager.connectionData(in);
    auto data = RequestData<unsigned long>::create();
    data->value() = 0;
    APIManager* const owner = &manager;
    const UserPtr user = connection.user;
    std::atomic<bool>* const terminateFlag = &connection.terminateFlag;
    return queueRequest<unsigned long>(
        manager, in, out, data,
        [owner, pathText, user, terminateFlag, data] {
            uint64_t size = 0;
            const RequestHandlerResult result = doDu(*owner, pathText, user, *terminateFlag, &size);
            if (result.success()) data->value() = size;
            return result;
        },
        "du", "Disk usage requested.");
}

void addFileListingMethods(Handlers& handlers) {
    handlers["lsAsync"] = handleLsAsync;
    handlers["lsListAsync"] = handleLsListAsync;
    handlers["lsRootsAsync"] = handleLsRootsAsync;
    handlers["duAsync"] = handleDuAsync;
}

} // namespace kz::methods
