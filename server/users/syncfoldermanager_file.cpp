// The registry's state file, "syncfolder_state.json":
//   {"watchFolder": {<user key>: {<local path>: <record>, ...}, ...}}
// with user keys and paths in ascending byte order of their clear text.
// A user key that is not a decimal uid is a token text: it is sealed with
// kz::encryptAtRest as member name and as the record's "userId".

#include "server/users/syncfoldermanager.h"

#include "arch/Time.h"
#include "server/runtime/privatejsonfile.h"

#include "server/runtime/atrest.h"
#include "server/runtime/id.h"

#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kz {

using tidewheel::SyncFolderInfo;

namespace {

// The decimal text of a 32-bit uid as the server writes it: no sign, no
// leading zero. Such keys name no secret and stay clear.
bool isDecimalUid(const std::string& key) {
    if (key.empty() || key.size() > 10) return false;
    if (key.size() > 1 && key[0] == '0') return false;
    uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= 0xffffffffULL;
}

bool staysClear(const std::string& key) { return key.empty() || isDecimalUid(key); }

// The stored form of a user key. A key that cannot be sealed fails the
// save: it is never written in clear.
std::string storedKey(const std::string& key) {
    if (staysClear(key)) return key;
    std::string sealed;
    if (!encryptAtRest(key, sealed)) throw std::runtime_error("Cannot seal a user key");
    return sealed;
}

// The user key of a stored text: clear uids as they are, sealed texts
// opened, and token texts of older files taken in clear (clearRead is then
// set so that the next save seals them). Anything else is no key this
// registry wrote; the message names no key, since it might be a token.
std::string openedKey(const q7::JsonNode& node, const std::string& stored, bool& clearRead) {
    if (staysClear(stored)) return stored;
    std::string key;
    if (decryptAtRest(stored, key)) return key;
    if (isSharedAPIToken(stored) || isSharedDownloadToken(stored)) {
        clearRead = true;
        return stored;
    }
    node.throwException("A user key is neither a user id nor a stored token.", q7::JsonNode::Runtime);
    throw q7::JsonRuntimeError("A user key is neither a user id nor a stored token.");
}

void putKey(q7::json::Writer& writer, const std::string& key) {
    writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
}

void requireMapping(const q7::JsonNode& node) {
    if (node.type() == q7::JsonNode::Mapping) return;
    node.throwException("Cannot store non-mapping value into a mapping type.", q7::JsonNode::Runtime);
    throw q7::JsonRuntimeError("Cannot store non-mapping value into a mapping type.");
}

// The parse is silent: a duplicate member name would otherwise be logged,
// and member names here may be token texts of an older file.
static_assert(SyncFolderManager::InvalidData == uint32_t(PrivateJsonFile::InvalidData) &&
              SyncFolderManager::FileNotFound == uint32_t(PrivateJsonFile::FileNotFound));

SyncFolderManager::Status loadPrivate(const boost::filesystem::path& path, q7::JsonReader& reader) {
    return static_cast<SyncFolderManager::Status>(PrivateJsonFile::load(path, reader, true));
}

bool savePrivate(const boost::filesystem::path& path, const q7::json::Writer& writer) {
    return PrivateJsonFile::save(path, writer) == PrivateJsonFile::Success;
}

} // namespace

const char* SyncFolderManager::errorToString(Status status) {
    return PrivateJsonFile::errorToString(static_cast<PrivateJsonFile::Status>(status));
}

Response SyncFolderManager::init(const SyncFolderManagerParams& params) {
    mStateDir = params.persistentStateDir;
    const Status status = loadPersistentStateData();
    if (status != Success) {
        Q7_ERROR("Failed to load sync folders: %s", errorToString(status));
        if (status == FileIOError || status == InvalidPermissions || status == InvalidData) moveStateFileAside();
    }
    return Response();
}

// An unreadable file is kept for its owner to repair instead of being
// replaced by whatever was read of it at the next save.
bool SyncFolderManager::moveStateFileAside() {
    const boost::filesystem::path path = boost::filesystem::path(mStateDir) / kStateFileName;
    // Nothing there (the directory itself cannot be read): nothing to keep.
    boost::system::error_code statError;
    const auto type = boost::filesystem::symlink_status(path, statError).type();
    if (type == boost::filesystem::file_not_found || type == boost::filesystem::status_error) return true;
    const std::string base = path.string() + ".unloaded-" + utcFileStamp(mClock.wallUs());
    std::string error;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        boost::system::error_code ec;
        if (boost::filesystem::symlink_status(aside, ec).type() != boost::filesystem::file_not_found) continue;
        if (safeRenameFile(path, aside, error)) {
            Q7_ERROR("Sync folder state file moved aside as %s", aside.c_str());
            return true;
        }
        break;
    }
    Q7_ERROR("Sync folder state file could not be moved aside: %s", error.c_str());
    std::lock_guard<Mutex> lock(mMutex);
    mKeepUnreadFile = true;
    return false;
}

bool SyncFolderManager::readDocumentLocked(const q7::JsonNode& root) {
    const q7::JsonNode* top = root.type() == q7::JsonNode::Mapping ? root.find("watchFolder") : nullptr;
    if (top == nullptr) {
        root.throwException("Required key not found: watchFolder", q7::JsonNode::Runtime);
        throw q7::JsonRuntimeError("Required key not found: watchFolder");
    }
    requireMapping(*top);

    bool clearRead = false;
    for (const auto& [storedUser, pathsNode] : top->members()) {
        const std::string userKey = openedKey(*top, storedUser, clearRead);
        requireMapping(*pathsNode);
        auto& paths = mFolders[userKey];
        for (const auto& [path, recordNode] : pathsNode->members()) {
            SyncFolderInfo& record = paths[path];
            *recordNode >> record;
            record.userId = openedKey(*recordNode, record.userId, clearRead);
        }
    }
    return clearRead;
}

SyncFolderManager::Status SyncFolderManager::loadPersistentStateData() {
    if (mStateDir.empty()) return Success;
    try {
        q7::JsonReader reader(true);
        const Status status = loadPrivate(boost::filesystem::path(mStateDir) / kStateFileName, reader);
        if (status != Success) return status;

        std::vector<std::pair<std::string, std::string>> marks;
        {
            std::lock_guard<Mutex> lock(mMutex);
            mFolders.clear();
            const bool clearRead = readDocumentLocked(reader.document());
            mDirty = false;
            // Token texts found in clear leave the disk at the next save.
            if (clearRead) markChangedLocked();
            for (const auto& [user, paths] : mFolders)
                for (const auto& [path, record] : paths) marks.emplace_back(path, user);
        }
        std::lock_guard<Mutex> lock(sWatchedFoldersMutex);
        sWatchedFolders.clear();
        for (auto& [path, user] : marks) sWatchedFolders.emplace(std::move(path), std::move(user));
        return Success;
    } catch (const boost::filesystem::filesystem_error&) {
        return FileIOError;
    } catch (...) {
        return InvalidData;
    }
}

bool SyncFolderManager::serializeData() {
    if (mStateDir.empty()) return true;
    std::lock_guard<Mutex> saveLock(mSaveMutex);
    {
        std::lock_guard<Mutex> lock(mMutex);
        if (!mDirty) return true;
        if (mKeepUnreadFile) return false;
    }

    boost::system::error_code ec;
    boost::filesystem::create_directories(mStateDir, ec);
    if (!boost::filesystem::is_directory(mStateDir, ec)) {
        Q7_ERROR("%s", "Sync folder could not be serialized: Cannot create directory");
        return false;
    }

    // One hold for the copy and the change count: a change made while the
    // copy is written and saved moves the count, and then mDirty stays set.
    // Sealing the keys happens outside the lock.
    Folders snapshot;
    uint64_t changes = 0;
    {
        std::lock_guard<Mutex> lock(mMutex);
        snapshot = mFolders;
        changes = mChanges;
    }

    bool saved = false;
    try {
        q7::json::Writer writer;
        writer.StartObject();
        writer.Key("watchFolder");
        writer.StartObject();
        for (auto& [user, paths] : snapshot) {
            putKey(writer, storedKey(user));
            writer.StartObject();
            for (auto& [path, record] : paths) {
                putKey(writer, path);
                record.userId = storedKey(record.userId);
                writer << record;
            }
            writer.EndObject();
        }
        writer.EndObject();
        writer.EndObject();
        saved = savePrivate(boost::filesystem::path(mStateDir) / kStateFileName, writer);
    } catch (const std::exception& error) {
        Q7_ERROR("Sync folder could not be serialized: %s", error.what());
        return false;
    }

    std::lock_guard<Mutex> lock(mMutex);
    if (!saved) {
        mDirty = true;
        return false;
    }
    if (mChanges == changes) mDirty = false;
    return true;
}

} // namespace kz
