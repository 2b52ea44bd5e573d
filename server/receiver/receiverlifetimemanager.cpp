/*
 * Keeps, per transfer key, the part files a receiving transfer registered, so that they can be
 * deleted later. Without a data directory they sit in an in-memory map; with one, each key has a
 * JSON record at incoming/<first two characters>/<key>.json. The public calls check the key and
 * push a closure onto a single-worker request processor. The do* methods run inside those closures
 * on that worker, so registrations, completions and cleanups take effect in queue order. init must
 * come before start. stop may queue a cleanup of every in-memory registration, and waits for the
 * worker to take it before ending the thread.
 */
#include "server/receiver/receiverlifetimemanager.h"

#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Thread.h"
#include "server/transfer/filesystem.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace kz {

namespace {

// Failure texts handed back by the worker operations through RequestHandlerResult::fail.
const char kFailedToWrite[] = "Failed to write file.";
const char kFailedToRemove[] = "Failed to remove file.";
const char kFailedToLoad[] = "Failed to load file.";
const char kNoSuchList[] = "No such file list.";

// The paths of a record's "files", which must be an array of strings; any
// other shape throws (the reader raises errors).
std::vector<std::string> recordFiles(const q7::JsonNode& root) {
    std::vector<std::string> files;
    root.requiredValue("files", files);
    // Checks the raw nodes after requiredValue has filled the vector, so an array holding numbers
    // or nested values is refused rather than accepted in converted form.
    for (const q7::JsonNode* element : root["files"].elements()) {
        if (element->type() != q7::JsonNode::ScalarValue || element->scalarTag() != q7::JsonNode::String)
            root.throwException("Failed to parse key: \"files\": not an array of strings.", q7::JsonNode::Runtime);
    }
    return files;
}

} // namespace

ReceiverLifetimeManager::ReceiverLifetimeManager(const Clock& clock)
    : mClock(clock), mProcessor(RequestProcessor::kDowngrade) {}

// Ends the worker thread, and runs the optional in-memory cleanup, before the members go away;
// queued closures capture this.
ReceiverLifetimeManager::~ReceiverLifetimeManager() {
    stop();
}

bool ReceiverLifetimeManager::isValidKey(const std::string& key) {
    // Example: "ab_12" passes, while "", a 65-character key, "a/b" and "a.b" fail. The alphabet
    // has no '/' or '.', so recordPath cannot point outside the record directory.
    if (key.empty() || key.size() > kMaxKeyLength) return false;
    for (const char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '+' || c == '@';
        if (!ok) return false;
    }
    return true;
}

boost::filesystem::path ReceiverLifetimeManager::recordPath(const boost::filesystem::path& incomingDir,
                                                             const std::string& key) {
    // Example: key "abc" gives <incomingDir>/ab/abc.json. A one-character key "x" gives
    // <incomingDir>/x/x.json, since substr stops at the key's end.
    return incomingDir / key.substr(0, 2) / (key + ".json");
}

Response ReceiverLifetimeManager::init(const boost::filesystem::path& dataDir, bool cleanupAtStop) {
    // An empty mIncomingDir is what every do* method tests to choose memory mode over records.
    if (dataDir.empty()) {
        mCleanupAtStop = cleanupAtStop;
        return Response();
    }
    const boost::filesystem::path incoming = dataDir / "incoming";
    bool exists = false;
    try {
        boost::filesystem::create_directories(incoming);
        // Checking exists as well covers a create_directories that returns without the directory
        // being there; any exception also counts as not existing.
        exists = boost::filesystem::exists(incoming);
    } catch (const std::exception&) {
        exists = false;
    }
    if (!exists) return Response("Failed to create directory " + incoming.string(), OperationFailed);
    mIncomingDir = incoming;
    // With records on disk cleanupAtStop is ignored: records outlive a restart, and
    // doCleanupAllFiles does nothing in this mode.
    mCleanupAtStop = false;
    return Response();
}

bool ReceiverLifetimeManager::start() {
    // A single worker thread, so queued operations run one at a time in the order pushed.
    return mProcessor.start(1, "recv lifetime");
}

void ReceiverLifetimeManager::stop(const Queued& finishFirst) {
    // The one worker takes the whole queue at once and the stop below
    // finishes what it has taken: once it took finishFirst, everything
    // queued before it runs too.
    if (finishFirst && mProcessor.isRunning()) {
        while (finishFirst->getState() == RequestDataBase::State_Init) threadSleepMs(10);
    }
    // Only in memory mode can this cleanup do anything; the queued doCleanupAllFiles returns at
    // once when records are on disk.
    if (mCleanupAtStop && mProcessor.isRunning()) {
        auto data = RequestData<void>::create();
        if (mProcessor.pushRequest(data, [this] { return doCleanupAllFiles(); })) {
            // The stop below drops whatever the worker has not taken yet:
            // wait until it has taken the cleanup.
            while (data->getState() == RequestDataBase::State_Init) threadSleepMs(10);
        }
    }
    mProcessor.stop();
}

ReceiverLifetimeManager::Queued ReceiverLifetimeManager::addPendingFiles(const std::string& key,
                                                                        const boost::intrusive_ptr<User>& user,
                                                                        const std::string& transferId,
                                                                        std::vector<std::string>&& files) {
    // A refused key queues nothing and returns null, which callers cannot tell apart from a failed
    // push.
    if (!isValidKey(key)) return nullptr;
    auto data = RequestData<std::vector<std::string>>::create();
    data->value() = std::move(files);
    // The files stay in the request data, which the processor keeps with the request. The closure
    // reaches them through this raw pointer instead of copying the vector.
    RequestData<std::vector<std::string>>* held = data.get();
    const bool queued = mProcessor.pushRequest(data, [this, key, user, transferId, held] {
        return doAddPendingFiles(key, user, transferId, held->value());
    });
    return queued ? Queued(data) : nullptr;
}

ReceiverLifetimeManager::Queued ReceiverLifetimeManager::completePendingFiles(const std::string& key) {
    return queue(&ReceiverLifetimeManager::doCompletePendingFiles, key);
}

ReceiverLifetimeManager::Queued ReceiverLifetimeManager::cleanupPendingFiles(const std::string& key) {
    return queue(&ReceiverLifetimeManager::doCleanupPendingFiles, key);
}

ReceiverLifetimeManager::Queued ReceiverLifetimeManager::queue(
    RequestHandlerResult (ReceiverLifetimeManager::*work)(const std::string&), const std::string& key) {
    if (!isValidKey(key)) return nullptr;
    auto data = RequestData<void>::create();
    // The member pointer lets the two key-only operations share the key check and the queueing.
    const bool queued = mProcessor.pushRequest(data, [this, work, key] { return (this->*work)(key); });
    return queued ? Queued(data) : nullptr;
}

RequestHandlerResult ReceiverLifetimeManager::doAddPendingFiles(const std::string& key,
                                                                const boost::intrusive_ptr<User>& user,
                                                                const std::string& transferId,
                                                                const std::vector<std::string>& files) {
    const uint64_t now = mClock.wallUs();
    // Memory mode appends to an existing entry and replaces its user and time with the latest
    // ones. transferId is set only when the entry is first created.
    if (mIncomingDir.empty()) {
        auto found = mPendingFiles.find(key);
        if (found != mPendingFiles.end()) {
            PendingFilesData& entry = found->second;
            entry.paths.insert(entry.paths.end(), files.begin(), files.end());
            entry.user = user;
            entry.registeredTime = now;
        } else {
            mPendingFiles.emplace(key, PendingFilesData{files, user, transferId, now});
        }
        return RequestHandlerResult::succeed();
    }

    const boost::filesystem::path record = recordPath(mIncomingDir, key);
    // A failure shows when the record is saved.
    boost::system::error_code ignored;
    // Parent directories are created up front, so a first registration for a new two-character
    // prefix can be saved.
    boost::filesystem::create_directories(record.parent_path(), ignored);

    std::vector<std::string> kept;
    q7::JsonReader reader(true);
    // A load failure, such as no record yet, leaves kept empty, so the record then holds only the
    // new files.
    if (PrivateJsonFile::load(record, reader) == PrivateJsonFile::Success) {
        try {
            kept = recordFiles(reader.document());
        } catch (const std::exception&) {
            kept.clear(); // a malformed record counts as empty
        }
    }

    q7::json::Writer writer;
    writer.StartObject();
    writer.Key("files");
    writer.StartArray();
    // New files come first, then the kept ones, with no deduplication. Example: a record ["a"]
    // plus ["b"] is saved as ["b","a"].
    for (const std::string& path : files) writer.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
    for (const std::string& path : kept) writer.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
    writer.EndArray();
    // The owner is written only for an authenticated user. Without one, a later cleanup deletes
    // without switching identity.
    if (user && user->isAuthed()) {
        writer.Key("userName");
        writer.String(user->getUserName().c_str(), static_cast<rapidjson::SizeType>(user->getUserName().size()));
        writer.Key("userId");
        writer.Uint(user->getUserId());
    }
    writer.Key("time");
    writer.Uint64(now);
    writer.EndObject();
    // Failing to save is the only failure this operation reports.
    if (PrivateJsonFile::save(record, writer) != PrivateJsonFile::Success)
        return RequestHandlerResult::fail(kFailedToWrite, OperationFailed);
    return RequestHandlerResult::succeed();
}

RequestHandlerResult ReceiverLifetimeManager::doCompletePendingFiles(const std::string& key) {
    if (mIncomingDir.empty()) {
        // Erasing an unknown key does nothing and still succeeds.
        mPendingFiles.erase(key);
        return RequestHandlerResult::succeed();
    }
    if (!deleteFile(recordPath(mIncomingDir, key))) return RequestHandlerResult::fail(kFailedToRemove, OperationFailed);
    return RequestHandlerResult::succeed();
}

RequestHandlerResult ReceiverLifetimeManager::doCleanupPendingFiles(const std::string& key) {
    if (mIncomingDir.empty()) {
        auto found = mPendingFiles.find(key);
        // In memory mode an unknown key is a failure, unlike completion.
        if (found == mPendingFiles.end()) return RequestHandlerResult::fail(kNoSuchList, OperationFailed);
        // The entry is taken out of the map before any file is touched.
        const PendingFilesData entry = std::move(found->second);
        mPendingFiles.erase(found);
        removeFiles(entry.paths, entry.user);
        return RequestHandlerResult::succeed();
    }

    const boost::filesystem::path record = recordPath(mIncomingDir, key);
    q7::JsonReader reader(true);
    if (PrivateJsonFile::load(record, reader) != PrivateJsonFile::Success)
        return RequestHandlerResult::fail(kFailedToLoad, OperationFailed);
    std::vector<std::string> files;
    std::string userName;
    uint32_t userId = 0;
    bool haveName = false;
    bool haveId = false;
    try {
        const q7::JsonNode& root = reader.document();
        files = recordFiles(root);
        haveName = root.value("userName", userName);
        haveId = root.value("userId", userId);
    } catch (const std::exception&) {
        return RequestHandlerResult::fail(kFailedToLoad, OperationFailed);
    }

    // A record without an owner (written for a transfer whose user was not
    // authenticated) is cleaned up with the server's own identity.
    boost::intrusive_ptr<User> user;
    // The owner is rebuilt from the stored name and id so that removeFiles can switch to that
    // user.
    if (haveName && haveId && !userName.empty()) {
        user = User::createAsUserNoPassword(userName, userId);
        user->auth("");
    }
    // The record is removed first and its result ignored; the listed files are removed either way.
    deleteFile(record);
    removeFiles(files, user);
    return RequestHandlerResult::succeed();
}

RequestHandlerResult ReceiverLifetimeManager::doCleanupAllFiles() {
    // With records on disk nothing is removed, so records and their files wait for a CLEANUP after
    // restart.
    if (!mIncomingDir.empty()) return RequestHandlerResult::succeed();
    Q7_INFO_DEBUG("%s", "Removing all incomplete part files.");
    while (!mPendingFiles.empty()) {
        // Takes the first entry each round until the map is empty, erasing it before its files are
        // removed.
        auto first = mPendingFiles.begin();
        const PendingFilesData entry = std::move(first->second);
        mPendingFiles.erase(first);
        removeFiles(entry.paths, entry.user);
    }
    return RequestHandlerResult::succeed();
}

void ReceiverLifetimeManager::removeFiles(const std::vector<std::string>& paths,
                                          const boost::intrusive_ptr<User>& user) {
    // When the switch fails the files are still removed, as the server.
    if (user) user->downgradePrivilege();
    for (const std::string& path : paths) removeFile(path);
    // Called with or without a user, returning the thread to its normal privileges after the
    // deletions.
    User::upgradeThread();
}

void ReceiverLifetimeManager::removeFile(const std::string& path) {
    bool deleted = deleteFile(path);
    // errno is read right after the failed delete, before any other call can overwrite it.
    int error = deleted ? 0 : errno;
    // A busy file (a mount point, a file another system holds) may be freed
    // soon: try again for up to kBusyRetries * kBusyRetryMs.
    for (unsigned retry = 0; !deleted && error == EBUSY && retry < kBusyRetries; ++retry) {
        mClock.sleepMs(kBusyRetryMs);
        deleted = deleteFile(path);
        error = deleted ? 0 : errno;
    }
    if (!deleted) Q7_INFO_DEBUG("Failed to cleanup file %s Error Code : %ul", path.c_str(), unsigned(error));

    const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
    // Only a parent whose name contains ".qivpart_" is considered for removal, so ordinary
    // directories holding part files are left alone.
    if (parent.filename().string().find(".qivpart_") != std::string::npos) {
        struct stat status {};
        // Only an empty part directory goes; one still holding files stays.
        if (fileStat(parent, &status) == 0 && S_ISDIR(status.st_mode)) deleteDirectory(parent);
    }
}

} // namespace kz
