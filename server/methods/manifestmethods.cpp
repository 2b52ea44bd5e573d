// Manifests: create one from file mappings and follow its scan, read it and its files, list and delete manifests.

#include "server/methods/manifestmethods.h"

#include "apiclient/filesrcdata.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/api/apijsonforms.h"
#include "server/methods/apimethods.h"
#include "server/methods/methodsupport.h"
#include "server/runtime/requestqueue.h"
#include "server/transfer/eventlog.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kz::methods {

namespace {

using ManifestDataPtr = ManifestManager::ManifestDataPtr;
using InputParams = APIManager::InputParams;
using OutputParams = APIManager::OutputParams;
using IsAliveFn = APIManager::IsAliveFn;

// A wait for a scan looks at the manifest this often, so that it answers
// within a few milliseconds of the scan's end; the client is still checked,
// and sent its heartbeat, about once a second of waiting.
constexpr uint32_t kManifestPollMs = 20;

// Entry flags of an explicit "mappings" record.
constexpr uint32_t kEntryDrive = 1;
constexpr uint32_t kEntryEmptyDir = 2;
constexpr uint32_t kEntryFile = 4;
constexpr uint32_t kEntrySymlink = 8;
// Access bits of an explicit record: only the executable bit means anything
// to a manifest; read and write bits are refused rather than ignored.
constexpr int32_t kAccessExecute = 1;
constexpr int32_t kAccessWrite = 2;
constexpr int32_t kAccessRead = 4;

const q7::JsonNode::Bounds<std::string> kNotEmpty(true);

const char kNoTokenAccess[] = "Could not access manifest.";

void putText(q7::json::Writer& writer, const char* key, const std::string& text) {
    writer.Key(key);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

bool endsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

// Turns the "mappings" records, taken in their keys' path order, into scan
// mappings and explicit entries; false with out answered on the first
// invalid record.
bool addMappingRecords(const std::map<std::string, tidewheel::FileSrcData>& records,
                       std::vector<ManifestMaker::FileMapping>& mappings, std::vector<ManifestMaker::FileData>& files,
                       OutputParams& out) {
    // The members arrive in byte order; destinations are ordered as paths,
    // element by element, so "a/b" comes before "a-b" and "a.b". Stable, so
    // two keys naming one path keep their byte order.
    std::vector<const std::pair<const std::string, tidewheel::FileSrcData>*> ordered;
    ordered.reserve(records.size());
    for (const auto& entry : records) ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        return boost::filesystem::path(a->first) < boost::filesystem::path(b->first);
    });

    for (const auto* entry : ordered) {
        const std::string& destination = entry->first;
        const tidewheel::FileSrcData& record = entry->second;
        const uint32_t flags = record.flags;
        if (flags == 0) {
            mappings.emplace_back(record.src, destination, record.include, record.exclude);
            continue;
        }
        if (record.src.empty())
            return answerFailure(out, "Invalid path: cannot provide empty source path.", InvalidParameter);
        if (destination.empty())
            return answerFailure(out, "Invalid path: cannot provide empty destination path.", InvalidParameter);
        if (flags & (kEntryDrive | kEntrySymlink))
            return answerFailure(out, "Invalid flags: cannot specify drive or symlink type.", InvalidParameter);
        if (record.access & (kAccessWrite | kAccessRead))
            return answerFailure(out, "Invalid access: `r` and `w` are not supported.", InvalidParameter);
        if ((flags & kEntryFile) && endsWithSlash(record.src))
            return answerFailure(out, "Invalid path: cannot provide source file with trailing slash.",
                                 InvalidParameter);
        if ((flags & kEntryFile) && endsWithSlash(destination))
            return answerFailure(out, "Invalid path: cannot provide destination file with trailing slash.",
                                 InvalidParameter);

        ManifestMaker::FileData file;
        file.src = record.src;
        file.dest = destination;
        file.mtime = record.mtimeus;
        if (flags & kEntryEmptyDir) {
            if (record.size != 0)
                return answerFailure(out, "Invalid path: cannot provide directory with non-zero size.",
                                     InvalidParameter);
            file.emptyDir = true;
        } else {
            file.size = record.size;
            file.flags = (record.access & kAccessExecute) ? 1 : 0;
        }
        files.push_back(std::move(file));
    }
    return true;
}

// Reads "manifestId" and decides how the caller reaches it; false with out
// answered when its download token names another manifest.
bool readManifestAccess(APIManager& manager, const InputParams& in, OutputParams& out, std::string& id,
                        ManifestManager::ManifestPermission& permission) {
    in.parameters->requiredValue("manifestId", id, kNotEmpty);
    permission = ManifestManager::PermissionDefault;
    if (!checkTokenManifest(manager, callerOf(manager, in), id, &permission))
        return answerFailure(out, kNoTokenAccess, ManifestNotFound);
    return true;
}

// The scan of a new manifest, queued on the connection's worker. A worker
// that stops because its connection ended drops what it has not yet taken,
// and a dropped scan would leave the manifest pending for ever, and every
// wait for it with it. A client that hangs up right after the answer is the
// ordinary case (every api command does), so a scan that was never taken
// runs when the last copy of its queued request goes, on whichever thread
// lets it go.
class ScanUnlessTaken {
public:
    explicit ScanUnlessTaken(Request scan) : mScan(std::move(scan)) {}
    ScanUnlessTaken(const ScanUnlessTaken&) = delete;
    ScanUnlessTaken& operator=(const ScanUnlessTaken&) = delete;
    ~ScanUnlessTaken() {
        if (mTaken.exchange(true)) return;
        try {
            mScan.execute();
        } catch (...) {
            // The manifest records its own failure; nothing may leave here.
        }
    }

    // The queued request's work: the scan, once.
    RequestHandlerResult run() {
        if (mTaken.exchange(true)) return RequestHandlerResult::succeed();
        if (mScan.execute()) return RequestHandlerResult::succeed();
        const boost::intrusive_ptr<RequestDataBase> data = mScan.requestData();
        return RequestHandlerResult::fail(data->getError(), data->getErrorType());
    }
    // For a scan that must not run at all.
    void cancel() { mTaken.store(true); }

private:
    Request mScan;
    std::atomic<bool> mTaken{false};
};

bool handleSendCreateManifest(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x20)) return false;
    APIManager::ConnectionData& connection = manager.connectionData(in);
    const UserPtr user = connection.user;

    std::vector<ManifestMaker::FileMapping> mappings;
    std::vector<ManifestMaker::FileData> files;

    // A std::map keeps the sources in ascending byte order.
    std::map<std::string, std::string> fileMappings;
    if (in.parameters->value("fileMappings", fileMappings))
        for (const auto& [source, destination] : fileMappings) mappings.emplace_back(source, destination);

    std::map<std::string, tidewheel::FileSrcData> records;
    if (in.parameters->value("mappings", records) && !addMappingRecords(records, mappings, files, out)) return false;

    if (mappings.empty() && files.empty())
        return answerFailure(out, "Parameter error: no files specified.", InvalidParameterFormat);

    uint32_t symlinkOptions = 1;
    in.parameters->value("symlinkOptions", symlinkOptions);
    uint32_t manifestFlags = 0;
    in.parameters->value("manifestFlags", manifestFlags);

    ManifestManager& manifests = manager.manifestManager();
    std::string manifestId;
    Request scan;
    const Response created =
        manifests.createManifest(user, mappings, files, symlinkOptions, &manifestId, manifestFlags, &scan);
    if (!created.success()) return answerFailure(out, created);

    ManifestDataPtr data;
    const Response found = manifests.getManifest(user, manifestId, data, ManifestManager::PermissionDefault);
    if (!found.success()) return answerFailure(out, found);

    const auto pending = std::make_shared<ScanUnlessTaken>(std::move(scan));
    if (!connection.requestProcessor.pushRequest(
            Request([pending]() { return pending->run(); }, RequestData<void>::create()))) {
        // No id reaches the client, and a scan that never runs would leave
        // the manifest pending for ever: take it back out of the store.
        pending->cancel();
        manifests.deleteManifest(user, manifestId);
        return answerFailure(out, "Request cannot be processed: resource error.", ResourceUnavailable);
    }

    writeManifestData(out.result, *data, user, manager.manifestManager().userDataOf(data));
    out.message = "Manifest requested.";
    if (EventLog* log = EventLog::find()) log->manifestCreated(manifestId, user);
    return true;
}

bool handleSendGetManifest(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x40)) return false;
    std::string id;
    ManifestManager::ManifestPermission permission;
    if (!readManifestAccess(manager, in, out, id, permission)) return false;
    const UserPtr user = callerOf(manager, in);
    ManifestDataPtr data;
    const Response found = manager.manifestManager().getManifest(user, id, data, permission);
    if (!found.success()) return answerFailure(out, found);
    writeManifestData(out.result, *data, user, manager.manifestManager().userDataOf(data));
    out.message = "Manifest state read.";
    return true;
}

bool handleSendGetManifests(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x40)) return false;
    uint32_t limit = 0;
    in.parameters->value("limit", limit);
    std::string before, after;
    // Read one after the other: the first bad key decides the answer.
    bool bounded = in.parameters->value("before", before, kNotEmpty);
    bounded = in.parameters->value("after", after, kNotEmpty) || bounded;

    const UserPtr user = callerOf(manager, in);
    std::vector<std::string> ids;
    ManifestManager::ManifestPermission permission = ManifestManager::PermissionDefault;
    bool fromToken = false;
    if (user && user->tokenUser()) {
        // A download-token user lists exactly the manifest its token names.
        SharedTokenManager::TokenInfo token;
        if (manager.sharedTokenManager()
                .findToken(user, user->getTokenSessionId().token, SharedTokenManager::Download, token)
                .success()) {
            fromToken = true;
            permission = ManifestManager::PermissionSharedToken;
            if (!token.manifestId.empty()) ids.push_back(token.manifestId);
        }
    }
    if (!fromToken) {
        const Response listed = manager.manifestManager().getManifestIds(user, ids);
        if (!listed.success()) return answerFailure(out, listed);
    }
    if (bounded) std::sort(ids.begin(), ids.end());

    q7::json::Writer& writer = out.result;
    writer.StartArray();
    uint32_t written = 0;
    for (const std::string& id : ids) {
        if (limit != 0 && written >= limit) break;
        ManifestDataPtr data;
        if (!manager.manifestManager().getManifest(user, id, data, permission).success()) continue;
        if (!manifestPredicate(*data, before, after)) continue;
        writeManifestData(writer, *data, user, manager.manifestManager().userDataOf(data));
        ++written;
    }
    writer.EndArray();
    out.message = "Manifests read.";
    return true;
}

bool handleSendGetManifestFiles(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x40)) return false;
    std::string id;
    in.parameters->requiredValue("manifestId", id, kNotEmpty);
    uint64_t limit = 0;
    in.parameters->value("limit", limit);
    const UserPtr user = callerOf(manager, in);
    ManifestManager::ManifestPermission permission = ManifestManager::PermissionDefault;
    if (!checkTokenManifest(manager, user, id, &permission))
        return answerFailure(out, kNoTokenAccess, ManifestNotFound);
    ManifestDataPtr manifest;
    const Response found = manager.manifestManager().getManifest(user, id, manifest, permission);
    if (!found.success()) return answerFailure(out, found);

    const ManifestManager::ManifestData::Data* data = manifest->data();
    if (!data || data->state != ManifestManager::ManifestData::Complete)
        return answerFailure(out, "Manifest " + id + " has not been successfully processed.",
                             InvalidParameterFormat);

    q7::json::Writer& writer = out.result;
    writer.StartObject();
    putText(writer, "manifestId", id);
    writer.Key("fileMappings");
    writer.StartArray();
    uint64_t written = 0;
    for (const SandboxMapping::Path::Type type : {SandboxMapping::Path::File, SandboxMapping::Path::S3}) {
        for (const ManifestMaker::FileData& file : data->maker.getFiles(type)) {
            if (limit != 0 && written >= limit) break;
            writer.StartObject();
            putText(writer, "srcPath", file.src);
            putText(writer, "destPath", file.dest);
            writer.Key("fileSize");
            writer.Uint64(file.size);
            writer.Key("modificationTime");
            writer.Uint64(file.mtime);
            writer.Key("isEmptyDir");
            writer.Bool(file.emptyDir);
            writer.Key("executable");
            writer.Bool((file.flags & 1) != 0);
            writer.EndObject();
            ++written;
        }
    }
    writer.EndArray();
    writer.EndObject();
    out.message = "Manifest files read.";
    return true;
}

bool handleSendDeleteManifest(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, 0x100)) return false;
    std::string id;
    in.parameters->requiredValue("manifestId", id, kNotEmpty);
    const UserPtr user = callerOf(manager, in);
    // The owner's own reach only: a download token lends its manifest for
    // reading, never for deleting.
    const Response deleted = manager.manifestManager().deleteManifest(user, id);
    if (!deleted.success()) return answerFailure(out, deleted);
    out.message = "Manifest deleted.";
    if (EventLog* log = EventLog::find()) log->manifestDeleted(id, user);
    return true;
}

bool handleSendWaitForManifest(APIManager& manager, const InputParams& in, OutputParams& out,
                               const IsAliveFn& isAlive) {
    if (!manager.checkAuthed(in, out, 0x40)) return false;
    std::string id;
    ManifestManager::ManifestPermission permission;
    if (!readManifestAccess(manager, in, out, id, permission)) return false;
    const UserPtr user = callerOf(manager, in);
    ManifestManager& manifests = manager.manifestManager();

    ManifestDataPtr data;
    const Response found = manifests.getManifest(user, id, data, permission);
    if (!found.success()) return answerFailure(out, found);

    // Each look fetches the record again, so a manifest deleted meanwhile
    // ends the wait with the store's answer instead of a stale copy.
    std::optional<Response> refused;
    bool first = true;
    const auto finished = [&]() {
        if (!first) {
            const Response again = manifests.getManifest(user, id, data, permission);
            if (!again.success()) {
                refused = again;
                return true;
            }
        }
        first = false;
        return data->isFinished();
    };
    if (!blockUntil(finished, isAlive, kManifestPollMs, out)) return false;
    if (refused) return answerFailure(out, *refused);
    writeManifestData(out.result, *data, user, manager.manifestManager().userDataOf(data));
    return true;
}

} // namespace

bool manifestPredicate(const ManifestManager::ManifestData& manifest, const std::string& before,
                       const std::string& after) {
    const std::string& id = manifest.manifestId();
    return (before.empty() || id < before) && (after.empty() || id > after);
}

void addManifestMethods(Handlers& handlers) {
    handlers["send.createManifest"] = handleSendCreateManifest;
    handlers["send.getManifest"] = handleSendGetManifest;
    handlers["send.getManifests"] = handleSendGetManifests;
    handlers["send.getManifestFiles"] = handleSendGetManifestFiles;
    handlers["send.deleteManifest"] = handleSendDeleteManifest;
    handlers["send.waitForManifest"] = handleSendWaitForManifest;
}

} // namespace kz::methods
