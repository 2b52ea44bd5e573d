/*
 * Keeps the server's manifests in memory, keyed by id, with a multimap from owner user id to id
 * and token session, and persists them under the state directory. createManifest registers a
 * pending record and can hand back a request whose work, processManifestRequest, fills the
 * record's maker and then publishes its final state. Lookups pass through privFindChecked and
 * checkAccess under the one mutex. Reference counts decide what garbageCollect may drop and what
 * serializeData saves. serializeData writes a JSON file per dirty manifest plus a manifests.json
 * list, and loadPersistentStateData rebuilds the whole store from that list.
 */
#include "server/manifest/manifestmanager.h"

#include "arch/Debug.h"
#include "arch/Environment.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Time.h"
#include "server/runtime/atrest.h"
#include "server/runtime/requestqueue.h"
#include "server/users/user.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <mutex>

namespace kz {

namespace {

const char* const kUnauthorized = "User is not authorized.";

// Used for every request whose user is null or not authenticated, before any lookup is made.
Response notAuthorized() { return Response::fail(kUnauthorized, NotAuthenticated); }

// A missing id and a manifest the user may not access both produce this same message and error
// type.
Response notFound(const std::string& id) {
    return Response::fail("Could not access manifest '" + id + "': Manifest not found.", ManifestNotFound);
}

// A null user pointer counts as not authed, so callers that check this first can dereference the
// user afterwards.
bool authed(const boost::intrusive_ptr<User>& user) { return user && user->isAuthed(); }

// Files are spread over subdirectories named by the id's first two characters: id "abcdef" goes
// under "ab". An id of two or fewer characters names its own subdirectory, so "a" gives "a".
std::string subdirectoryName(const std::string& id) { return id.size() > 2 ? id.substr(0, 2) : id; }

// For example, directory "/s/manifests" and id "abcdef" give "/s/manifests/ab/abcdef.json";
// serializeData and loadManifestMakerData both build paths here, so they always agree.
boost::filesystem::path manifestFilePath(const boost::filesystem::path& directory, const std::string& id) {
    return directory / subdirectoryName(id) / (id + ".json");
}

// The owner's token and session are bearer credentials: in the file they
// are sealed; empty texts stay empty.
std::string sealed(const std::string& text) {
    // An empty token or session is written as an empty string rather than being encrypted.
    if (text.empty()) return text;
    std::string out;
    // If encryption fails, the field is written as an empty string and the clear text never
    // reaches the file.
    if (!encryptAtRest(text, out)) return std::string();
    return out;
}

// A value that opens as a sealed text is one; anything else was written in
// clear by an older server.
std::string unsealed(const std::string& text) {
    if (text.empty()) return text;
    std::string out;
    // A value that fails to decrypt is taken to be clear text and is returned unchanged.
    if (decryptAtRest(text, out)) return out;
    return text;
}

// The length is passed explicitly, so the whole std::string is written even if it contains NUL
// bytes.
void writeString(q7::json::Writer& writer, const char* key, const std::string& value) {
    writer.Key(key);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// Writes one entry of the manifests.json list: owner, sealed credentials, id, user data and
// totals. The scan result itself goes into the manifest's own file.
void writeRecord(q7::json::Writer& writer, const ManifestManager::ManifestData& data) {
    writer.StartObject();
    writeString(writer, "userName", data.userName());
    writer.Key("ownerUserId");
    writer.Uint(data.userId());
    writer.Key("tokenSession");
    writer.StartObject();
    writeString(writer, "token", sealed(data.tokenSession().token));
    writeString(writer, "session", sealed(data.tokenSession().session));
    writer.EndObject();
    writeString(writer, "manifestId", data.manifestId());
    writer.Key("userData");
    writer.StartObject();
    for (const auto& [key, value] : data.userData()) writeString(writer, key.c_str(), value);
    writer.EndObject();
    writer.Key("state");
    // The state is always written as Complete, because serializeData lists only manifests in that
    // state.
    writer.Uint(ManifestManager::ManifestData::Complete);
    writer.Key("totalSize");
    writer.Uint64(data.totalSize());
    writer.Key("totalFiles");
    writer.Uint64(data.totalFiles());
    writer.EndObject();
}

} // namespace

// ---------------------------------------------------------------------------
// ManifestData

ManifestManager::ManifestData::ManifestData(const std::string& userName, uint32_t userId,
                                            const SharedTokenSessionId& tokenSession,
                                            const std::string& manifestId, uint64_t now)
    : mUserName(userName), mUserId(userId), mTokenSession(tokenSession), mManifestId(manifestId), mLastAccess(now) {}

// Maps each State to its lowercase name; any other stored value falls through to "unknown".
const char* ManifestManager::ManifestData::getStateString(State state) {
    switch (state) {
    case Pending:
        return "pending";
    case Complete:
        return "complete";
    case Error:
        return "error";
    }
    return "unknown";
}

void ManifestManager::ManifestData::setData(std::unique_ptr<Data> data) {
    // A null result publishes Pending, and data() then returns null.
    const State published = data ? data->state : Pending;
    mData = std::move(data);
    // The release store comes after mData is installed, so a reader that sees a finished state
    // through the acquire load in state() also sees the result and any totals set before this
    // call.
    mState.store(published, boost::memory_order_release);
}

// ---------------------------------------------------------------------------
// ManifestManager

ManifestManager::ManifestManager(uint64_t instanceId, const Clock& clock)
    : mInstanceId(instanceId), mClock(&clock) {}

ManifestManager::~ManifestManager() = default;

// Times are in microseconds from the injected clock, which lets tests control last-access times
// and garbage-collection age.
uint64_t ManifestManager::now() const { return mClock->nowUs(); }

Response ManifestManager::init(const boost::filesystem::path& stateDirectory) {
    // With an empty path, mStateDirectory stays empty, so serializeData returns true without
    // writing anything.
    if (stateDirectory.empty()) return Response();
    mStateDirectory = stateDirectory / "manifests";
    const PrivateJsonFile::Status status = loadPersistentStateData(mStateDirectory);
    // A missing list is the normal first start and is not logged. Other load errors are only
    // logged, and the store keeps whatever the load installed.
    if (status != PrivateJsonFile::Success && status != PrivateJsonFile::FileNotFound)
        Q7_ERROR("Failed to load manifests: %s", PrivateJsonFile::errorToString(status));
    return Response();
}

bool ManifestManager::privAddManifest(const ManifestDataPtr& data) {
    // A duplicate id is rejected before the owner map is touched, so the two maps stay in step.
    if (!mManifests.emplace(data->manifestId(), data).second) return false;
    mOwners.emplace(data->userId(), std::make_pair(data->manifestId(), data->tokenSession()));
    return true;
}

void ManifestManager::privRemoveOwnerEntry(const std::string& id, const boost::intrusive_ptr<User>* user) {
    // With a user, only that user's owner entries are searched. With null, every entry is
    // searched, for callers that may not be the owner.
    auto range = user ? mOwners.equal_range((*user)->getUserId())
                      : std::make_pair(mOwners.begin(), mOwners.end());
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.first == id) {
            // Only the first entry whose id matches is erased; the loop returns straight after, so
            // the iterator is never used once it is invalid.
            mOwners.erase(it);
            return;
        }
    }
}

// Each change bumps the version, so serializeData can tell whether anything changed while it was
// writing.
void ManifestManager::privMarkDirty(ManifestData& data) {
    data.mDirty = true;
    ++data.mVersion;
}

void ManifestManager::privAddReference(ManifestData& data) {
    // Going from zero references to one adds the manifest to what serializeData lists, which only
    // includes referenced manifests. That change needs a save even though the content is
    // unchanged.
    if (data.mReferences == 0) privMarkDirty(data);
    ++data.mReferences;
    data.mLastAccess = now();
}

Response ManifestManager::privRemoveReference(const std::string& id) {
    auto it = mManifests.find(id);
    if (it == mManifests.end()) return notFound(id);
    ManifestData& data = *it->second;
    // Removing a reference from a manifest that has none is a successful no-op; the count never
    // goes below zero.
    if (data.mReferences == 0) return Response();
    --data.mReferences;
    data.mLastAccess = now();
    // Dropping to zero takes the manifest out of the next saved list, so it is marked for saving.
    if (data.mReferences == 0) privMarkDirty(data);
    return Response();
}

Response ManifestManager::createManifest(const boost::intrusive_ptr<User>& user,
                                         const std::vector<ManifestMaker::FileMapping>& mappings,
                                         const std::vector<ManifestMaker::FileData>& fileData,
                                         uint32_t symlinkOptions, std::string* outId, uint32_t manifestFlags,
                                         Request* request) {
    if (!authed(user)) return notAuthorized();
    // fetch_add returns the previous value, so the first manifest uses counter 0. Together with
    // the instance id, this keeps ids distinct across server instances.
    const uint64_t counter = mIdCounter.fetch_add(1);
    const std::string id = makeUID(UIDTagManifest, mInstanceId, counter, UIDFlagsNone);
    ManifestDataPtr data(new ManifestData(user->getUserName(), user->getUserId(), user->getTokenSessionId(), id, now()));
    {
        std::lock_guard<Mutex> lock(mMutex);
        // The new record is freed when data goes out of scope, and no id or request is handed out.
        if (!privAddManifest(data)) return Response::fail("Failed to create manifest.", OperationFailed);
    }
    if (outId) *outId = id;
    if (request) {
        // The lambda holds copies of the user, the inputs and the record, so they stay alive until
        // the request runs. It also captures this, so the manager must outlive the request.
        boost::intrusive_ptr<User> owner = user;
        *request = Request(
            [this, owner, mappings, fileData, symlinkOptions, data, manifestFlags]() {
                Response result =
                    processManifestRequest(owner, mappings, fileData, symlinkOptions, data, manifestFlags);
                if (result.success()) return RequestHandlerResult::succeed();
                return RequestHandlerResult::fail(result.message(), result.errorType());
            },
            RequestData<void>::create());
    }
    return Response();
}

Response ManifestManager::processManifestRequest(const boost::intrusive_ptr<User>& user,
                                                 const std::vector<ManifestMaker::FileMapping>& mappings,
                                                 const std::vector<ManifestMaker::FileData>& fileData,
                                                 uint32_t symlinkOptions, const ManifestDataPtr& data,
                                                 uint32_t manifestFlags) {
    auto result = std::make_unique<ManifestData::Data>();
    std::string error;
    bool failed = true;
    // A failed privilege downgrade is reported as "Could not impersonate user.", and nothing is
    // scanned.
    if (!user || !user->downgradePrivilege()) {
        error = "Could not impersonate user.";
    } else if (mappings.empty() && fileData.empty()) {
        error = "No files provided.";
    } else if (result->maker.addFileMappings(mappings, user, symlinkOptions, manifestFlags, &error) &&
               result->maker.addFileData(fileData, user, &error)) {
        failed = false;
        // Totals are set before setData publishes the state, so readers that wait for a finished
        // state see them.
        data->setTotalSize(result->maker.calculateSize());
        // The file count covers File and S3 path entries only; entries of other path kinds are not
        // counted.
        data->setTotalFiles(result->maker.fileCount(SandboxMapping::Path::File) +
                            result->maker.fileCount(SandboxMapping::Path::S3));
    }
    // The worker goes back to the server's identity for its next request.
    User::upgradeThread();
    // Both outcomes install a result and publish a finished state, so the manifest never stays
    // Pending after its scan has run.
    if (failed) {
        result->state = ManifestData::Error;
        result->error = error;
        data->setData(std::move(result));
        return Response::fail(error, OperationFailed);
    }
    result->state = ManifestData::Complete;
    data->setData(std::move(result));
    return Response();
}

Response ManifestManager::checkAccess(const boost::intrusive_ptr<User>& user, const ManifestDataPtr& data,
                                      ManifestPermission permission) {
    // Wranglers may access every manifest. An owner who is not a token user may access their own.
    // A token user needs either the owner's token session or PermissionSharedToken.
    if (user->isWrangler()) return Response();
    if (user->getUserId() == data->userId()) {
        if (permission == PermissionSharedToken || !user->tokenUser()) return Response();
        if (user->getTokenSessionId() == data->tokenSession()) return Response();
    }
    return notFound(data->manifestId());
}

Response ManifestManager::privFindChecked(const boost::intrusive_ptr<User>& user, const std::string& id,
                                          ManifestPermission permission, ManifestDataPtr& out) {
    auto it = mManifests.find(id);
    if (it == mManifests.end()) return notFound(id);
    Response access = checkAccess(user, it->second, permission);
    if (!access.success()) return access;
    out = it->second;
    return Response();
}

Response ManifestManager::getManifest(const boost::intrusive_ptr<User>& user, const std::string& id,
                                      ManifestDataPtr& out, ManifestPermission permission) {
    if (!authed(user)) return notAuthorized();
    // out is cleared before the lookup, so on any failure the caller holds no manifest.
    out.reset();
    std::lock_guard<Mutex> lock(mMutex);
    return privFindChecked(user, id, permission, out);
}

Response ManifestManager::getManifestAddRef(const boost::intrusive_ptr<User>& user, const std::string& id,
                                            ManifestDataPtr& out, ManifestPermission permission) {
    if (!authed(user)) return notAuthorized();
    out.reset();
    std::lock_guard<Mutex> lock(mMutex);
    Response found = privFindChecked(user, id, permission, out);
    // The reference is added under the same lock as the lookup, so garbageCollect cannot remove
    // the manifest in between.
    if (found.success()) privAddReference(*out);
    return found;
}

Response ManifestManager::addReference(const std::string& id) {
    std::lock_guard<Mutex> lock(mMutex);
    auto it = mManifests.find(id);
    if (it == mManifests.end()) return notFound(id);
    privAddReference(*it->second);
    return Response();
}

Response ManifestManager::removeReference(const std::string& id) {
    std::lock_guard<Mutex> lock(mMutex);
    return privRemoveReference(id);
}

Response ManifestManager::deleteManifest(const boost::intrusive_ptr<User>& user, const std::string& id) {
    if (!authed(user)) return notAuthorized();
    ManifestDataPtr released;
    {
        std::lock_guard<Mutex> lock(mMutex);
        Response found = privFindChecked(user, id, PermissionDefault, released);
        if (!found.success()) return found;
        // A wrangler may delete another user's manifest, so the owner entry is searched across all
        // users. Everyone else searches only their own entries.
        privRemoveOwnerEntry(id, user->isWrangler() ? nullptr : &user);
        // released still holds the record here, so its destruction happens after the lock is
        // dropped.
        mManifests.erase(id);
    }
    return Response();
}

std::map<std::string, std::string> ManifestManager::userDataOf(const ManifestDataPtr& data) {
    std::lock_guard<Mutex> lock(mMutex);
    // Returns a copy taken under the lock, because updateUserData and deleteUserData change the
    // map under that same lock.
    return data->mUserData;
}

Response ManifestManager::updateUserData(const boost::intrusive_ptr<User>& user, const std::string& id,
                                         const std::string& key, const std::string& value, ManifestDataPtr& out) {
    if (!authed(user)) return notAuthorized();
    std::lock_guard<Mutex> lock(mMutex);
    ManifestDataPtr data;
    Response found = privFindChecked(user, id, PermissionDefault, data);
    if (!found.success()) return found;
    // An existing key is overwritten and a new key is inserted; either way the manifest is marked
    // dirty.
    data->mUserData[key] = value;
    privMarkDirty(*data);
    out = data;
    return Response();
}

Response ManifestManager::deleteUserData(const boost::intrusive_ptr<User>& user, const std::string& id,
                                         const std::string& key, ManifestDataPtr& out) {
    if (!authed(user)) return notAuthorized();
    std::lock_guard<Mutex> lock(mMutex);
    ManifestDataPtr data;
    Response found = privFindChecked(user, id, PermissionDefault, data);
    if (!found.success()) return found;
    // Erasing a key that is not present still marks the manifest dirty and succeeds.
    data->mUserData.erase(key);
    privMarkDirty(*data);
    out = data;
    return Response();
}

Response ManifestManager::getManifestIds(const boost::intrusive_ptr<User>& user, std::vector<std::string>& out) {
    if (!authed(user)) return notAuthorized();
    std::lock_guard<Mutex> lock(mMutex);
    // Ids are appended to out, which is not cleared first. Wranglers see every owner entry; other
    // users see only their own.
    auto range = user->isWrangler() ? std::make_pair(mOwners.begin(), mOwners.end())
                                    : mOwners.equal_range(user->getUserId());
    for (auto it = range.first; it != range.second; ++it) {
        // A token user is shown only the manifests created under their own token session.
        if (user->tokenUser() && it->second.second != user->getTokenSessionId()) continue;
        out.push_back(it->second.first);
    }
    return Response();
}

bool ManifestManager::garbageCollect(uint32_t ageSeconds, bool force) {
    std::vector<ManifestDataPtr> selected;
    {
        std::lock_guard<Mutex> lock(mMutex);
        const uint64_t current = now();
        // Converts seconds to the clock's microseconds: for example, ageSeconds 60 gives 60000000.
        const uint64_t age = static_cast<uint64_t>(ageSeconds) * 1000000u;
        for (const auto& [id, data] : mManifests) {
            // Pending or referenced manifests are never collected, even when force is set.
            if (data->isProcessing() || data->mReferences != 0) continue;
            // A last access after the clock reading (taken under this lock,
            // so only by a clock that is not monotonic) counts as fresh.
            if (force || (current > data->mLastAccess && current - data->mLastAccess > age)) selected.push_back(data);
        }
        for (const ManifestDataPtr& data : selected) {
            // Searches all owners, because the collected manifest may belong to any user.
            privRemoveOwnerEntry(data->manifestId(), nullptr);
            mManifests.erase(data->manifestId());
        }
    }
    const bool any = !selected.empty();
    // Clearing here drops the store's last pointers outside the lock, so manifests are destroyed
    // without holding the mutex.
    selected.clear();
    return any;
}

bool ManifestManager::serializeData() {
    if (mStateDirectory.empty()) return true;

    // A snapshot per dirty manifest: its maker is serialized under the lock, and the version it
    // had at that moment is recorded.
    struct Document {
        std::string id;
        ManifestDataPtr data;
        uint64_t version = 0;
        std::unique_ptr<q7::json::Writer> writer;
    };
    std::vector<Document> documents;
    std::set<std::string> listed;
    q7::json::Writer list;
    list.StartObject();
    list.Key("manifests");
    list.StartArray();
    {
        std::lock_guard<Mutex> lock(mMutex);
        for (const auto& [id, data] : mManifests) {
            // Only complete manifests with at least one reference are saved. Every one of them
            // goes into the list, but only dirty ones get their maker file rewritten.
            if (data->state() != ManifestData::Complete || data->mReferences == 0) continue;
            if (data->mDirty) {
                Document document{id, data, data->mVersion, std::make_unique<q7::json::Writer>()};
                *document.writer << data->data()->maker;
                documents.push_back(std::move(document));
            }
            writeRecord(list, *data);
            listed.insert(id);
        }
    }
    list.EndArray();
    list.EndObject();

    // When nothing is dirty and the saved set of ids is unchanged, no file is written.
    if (documents.empty() && listed == mSavedIds) return true;

    for (Document& document : documents) {
        boost::system::error_code ignored;
        // An error creating the subdirectory is ignored here, because the save that follows
        // reports the failure.
        boost::filesystem::create_directory(mStateDirectory / subdirectoryName(document.id), ignored);
        if (PrivateJsonFile::save(manifestFilePath(mStateDirectory, document.id), *document.writer) !=
            PrivateJsonFile::Success)
            return false;
    }
    // The list is saved after the maker files it names.
    if (PrivateJsonFile::save(mStateDirectory / "manifests.json", list) != PrivateJsonFile::Success) return false;
    {
        // A mark goes only once both files hold the manifest as it stands
        // (its user data lives in the list); a change made while writing
        // asks for another write.
        std::lock_guard<Mutex> lock(mMutex);
        for (const Document& document : documents) {
            // If the version moved on while the files were written, the mark stays set and the
            // manifest is written again next time.
            if (document.data->mVersion == document.version) document.data->mDirty = false;
        }
    }

    // Maker files of manifests that were saved before but are no longer listed are deleted, with
    // errors ignored.
    for (const std::string& id : mSavedIds) {
        if (listed.count(id) != 0) continue;
        boost::system::error_code ignored;
        boost::filesystem::remove(manifestFilePath(mStateDirectory, id), ignored);
    }
    mSavedIds = std::move(listed);
    documents.clear();
    return true;
}

PrivateJsonFile::Status ManifestManager::loadManifestMakerData(const boost::filesystem::path& directory,
                                                               const std::string& id, ManifestMaker* maker) {
    try {
        q7::JsonReader reader(true);
        const PrivateJsonFile::Status status = PrivateJsonFile::load(manifestFilePath(directory, id), reader);
        if (status != PrivateJsonFile::Success) return status;
        reader.document() >> *maker;
        return PrivateJsonFile::Success;
    } catch (const boost::system::system_error&) {
        return PrivateJsonFile::FileIOError;
    } catch (...) {
        return PrivateJsonFile::InvalidData;
    }
}

PrivateJsonFile::Status ManifestManager::loadPersistentStateData(const boost::filesystem::path& directory) {
    boost::system::error_code error;
    boost::filesystem::create_directories(directory, error);
    // A directory that cannot be made is reported as FileNotFound, which init treats as a normal
    // start and does not log.
    if (!boost::filesystem::is_directory(directory, error) || error) return PrivateJsonFile::FileNotFound;

    q7::JsonReader reader(true);
    PrivateJsonFile::Status status = PrivateJsonFile::load(directory / "manifests.json", reader);
    if (status != PrivateJsonFile::Success) return status;

    const q7::JsonNode& root = reader.document();
    const q7::JsonNode* records = root.find("manifests");
    if (!records || records->type() != q7::JsonNode::Sequence) return PrivateJsonFile::InvalidData;

    std::map<std::string, ManifestDataPtr> loaded;
    std::set<std::string> savedIds;
    PrivateJsonFile::Status result = PrivateJsonFile::Success;
    for (const q7::JsonNode* record : records->elements()) {
        std::string id;
        try {
            record->value("manifestId", id);
            std::string userName;
            record->requiredValue("userName", userName);
            uint32_t userId = 0;
            // Records without ownerUserId are resolved from the user name. If that lookup fails,
            // the owner id becomes 0.
            if (!record->value("ownerUserId", userId)) {
                userId = 0;
                if (!q7::getUserIdFromName(userName, &userId)) userId = 0;
            }
            SharedTokenSessionId session;
            if (const q7::JsonNode* node = record->find("tokenSession")) {
                *node >> session;
                session.token = unsealed(session.token);
                session.session = unsealed(session.session);
            }
            record->requiredValue("manifestId", id);
            std::map<std::string, std::string> userData;
            if (const q7::JsonNode* node = record->find("userData")) {
                if (node->type() != q7::JsonNode::Mapping)
                    node->throwException("Failed to parse key: \"userData\"", q7::JsonNode::Runtime);
                for (const auto& [key, value] : node->members()) *value >> userData[key];
            }
            uint32_t state = 0;
            uint64_t totalSize = 0;
            uint64_t totalFiles = 0;
            record->requiredValue("state", state);
            record->requiredValue("totalSize", totalSize);
            record->requiredValue("totalFiles", totalFiles);
            // Records in any state other than Complete are skipped without marking the load as
            // failed.
            if (state != ManifestData::Complete) continue;

            // The last access is set to the load time, so loaded manifests start ageing from the
            // start of the server.
            ManifestDataPtr data(new ManifestData(userName, userId, session, id, now()));
            data->mUserData = std::move(userData);
            auto scan = std::make_unique<ManifestData::Data>();
            const PrivateJsonFile::Status makerStatus = loadManifestMakerData(directory, id, &scan->maker);
            if (makerStatus != PrivateJsonFile::Success) {
                Q7_ERROR("Failed to load manifest %s: %s", id.c_str(), PrivateJsonFile::errorToString(makerStatus));
                result = PrivateJsonFile::InvalidData;
                continue;
            }
            scan->state = ManifestData::Complete;
            data->setTotalSize(totalSize);
            data->setTotalFiles(totalFiles);
            data->setData(std::move(scan));
            // The record is not dirty, because it matches what is on disk.
            data->mDirty = false;
            if (!loaded.emplace(id, data).second) {
                Q7_ERROR("Failed to load manifest %s: listed twice", id.c_str());
                result = PrivateJsonFile::InvalidData;
                continue;
            }
            savedIds.insert(id);
        } catch (const std::exception& e) {
            Q7_ERROR("Failed to load manifest %s: %s", id.empty() ? "(no id)" : id.c_str(), e.what());
            result = PrivateJsonFile::InvalidData;
        }
    }

    std::vector<ManifestDataPtr> released;
    {
        std::lock_guard<Mutex> lock(mMutex);
        // The previous manifests are moved into released, so they are destroyed after the lock is
        // dropped.
        for (auto& [id, data] : mManifests) released.push_back(data);
        mManifests.clear();
        mOwners.clear();
        // The store is replaced wholesale. Ids are unique in loaded, so every add succeeds.
        for (const auto& [id, data] : loaded) privAddManifest(data);
    }
    // Only ids that loaded successfully count as saved. serializeData later deletes the files of
    // any of these that are no longer listed.
    mSavedIds = std::move(savedIds);
    return result;
}

} // namespace kz
