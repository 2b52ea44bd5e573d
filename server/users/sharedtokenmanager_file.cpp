// tokens.json: start-up, loading and saving.
//
// The file holds bearer credentials, so the session key, every token text
// and both members of each owner session are stored sealed (encryptAtRest);
// a clear value of the right shape, as older files hold, is still read and
// is sealed by the next save. A file that fails to load is moved aside
// before anything can be saved over it, so one bad element costs nothing
// but a restart by hand.
#include "server/users/sharedtokenmanager.h"

#include "arch/Time.h"
#include "server/runtime/privatejsonfile.h"

#include "server/runtime/atrest.h"

#include "arch/Base64.h"
#include "arch/Debug.h"
#include "arch/Environment.h"
#include "arch/File.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace kz {

namespace {

// The state file's name inside the tokens directory that init derives from the configured state
// directory.
const char kFileName[] = "tokens.json";

// A sealed value that cannot be accepted: the load stops with status 4.
struct BadStoredValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// loadPrivate and loadStatusToString convert statuses by number, so the two enums must agree; this
// checks the not-found and invalid-data values.
static_assert(SharedTokenManager::LoadInvalidData == uint32_t(PrivateJsonFile::InvalidData) &&
              SharedTokenManager::LoadFileNotFound == uint32_t(PrivateJsonFile::FileNotFound));

SharedTokenManager::LoadStatus loadPrivate(const boost::filesystem::path& path, q7::JsonReader& reader) {
    return static_cast<SharedTokenManager::LoadStatus>(PrivateJsonFile::load(path, reader));
}

bool savePrivate(const boost::filesystem::path& path, const q7::json::Writer& writer) {
    return PrivateJsonFile::save(path, writer) == PrivateJsonFile::Success;
}

// A session key text is 44 base64 characters that decode to exactly 32 bytes, the size of
// mSessionKey.
bool isSessionKeyText(const std::string& text) {
    return text.size() == 44 && q7::base64_validate(text) && q7::base64_outputLen(text) == 32;
}

bool isTokenText(const std::string& text) { return isSharedDownloadToken(text) || isSharedAPIToken(text); }

// Accepts the fixed API-token session, or 56 base64 characters decoding to 42 bytes: the 10 random
// bytes and 32-byte HMAC that createSession produces.
bool isSessionText(const std::string& text) {
    return text == SharedTokenManager::APITokenSession() ||
           (text.size() == 56 && q7::base64_validate(text) && q7::base64_outputLen(text) == 42);
}

// A stored secret: the plaintext of a sealed value, or a clear value of the
// expected shape (noted in clearSeen so the next save seals it). Empty
// stays empty.
std::string unseal(const std::string& stored, bool (*wellFormed)(const std::string&), const char* what,
                   bool& clearSeen) {
    // Decryption is tried first; only when it fails is the text accepted as a clear value of the
    // right shape, and clearSeen is set so the load marks the registry changed. Any other text
    // throws, which the load reports as LoadInvalidData.
    if (stored.empty()) return stored;
    std::string plain;
    if (decryptAtRest(stored, plain)) return plain;
    if (wellFormed(stored)) {
        clearSeen = true;
        return stored;
    }
    throw BadStoredValue(std::string("Cannot read sealed value of ") + what + ".");
}

// Seals a secret for the file; empty stays empty.
bool seal(const std::string& plain, std::string& stored) {
    // Empty stays empty, so a record with no owner session writes empty strings and reads them
    // back as empty.
    if (plain.empty()) {
        stored.clear();
        return true;
    }
    return encryptAtRest(plain, stored);
}

// Passes the explicit length, so a value is written whole even if it holds NUL bytes.
void putString(q7::json::Writer& writer, const char* key, const std::string& value) {
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

template <typename T>
T required(const q7::JsonNode& node, const char* key) {
    T value{};
    node.requiredValue(key, value);
    return value;
}

// Download permissions are always reset to the fixed set, and API permissions are masked, so
// whatever the file holds, no token comes back with more. A type other than Download or API reads
// neither branch and is then skipped by the callers' type checks.
void readToken(const q7::JsonNode& node, SharedTokenManager::TokenInfo& record, bool& clearSeen) {
    uint32_t type = 0;
    node.value("type", type);
    record.type = static_cast<SharedTokenManager::TokenType>(type);
    record.token = unseal(required<std::string>(node, "token"), isTokenText, "token", clearSeen);
    record.owner = required<std::string>(node, "owner");
    // A file without ownerUserId gets the id looked up from the owner's name, or 0 when the lookup
    // fails.
    if (!node.value("ownerUserId", record.ownerUserId)) {
        uint32_t uid = 0;
        record.ownerUserId = q7::getUserIdFromName(record.owner, &uid) ? uid : 0;
    }
    if (const q7::JsonNode* owner = node.find("ownerTokenSessionId")) {
        *owner >> record.ownerTokenSessionId;
        record.ownerTokenSessionId.token =
            unseal(record.ownerTokenSessionId.token, isTokenText, "owner token", clearSeen);
        record.ownerTokenSessionId.session =
            unseal(record.ownerTokenSessionId.session, isSessionText, "owner session", clearSeen);
    }
    node.requiredValue("passwordProtected", record.passwordProtected);
    // The hash fields are read only for protected tokens, the same condition writeToken writes
    // them under.
    if (record.passwordProtected) {
        node.requiredValue("passwordHash", record.passwordHash);
        node.requiredValue("passwordSalt", record.passwordSalt);
        node.requiredValue("passwordHashMethod", record.passwordHashMethod);
    }
    if (record.type == SharedTokenManager::Download) {
        node.requiredValue("manifestId", record.manifestId);
        node.requiredValue("downloadCount", record.downloadCount);
        node.requiredValue("downloadLimit", record.downloadLimit);
        record.permissions = SharedTokenManager::kDownloadTokenPermissions;
    } else if (record.type == SharedTokenManager::API) {
        uint64_t permissions = 0;
        node.requiredValue("permissions", permissions);
        record.permissions = permissions & SharedTokenManager::kAPITokenPermissionMask;
        node.requiredValue("path", record.path);
        node.requiredValue("sandboxed", record.sandboxed);
        // Optional, so a file that lacks it still loads, just with an empty sharedFolder.
        node.value("sharedFolder", record.sharedFolder);
    }
    node.requiredValue("expiryTime", record.expiryTime);
    node.requiredValue("description", record.description);
    node.value("userData", record.userData);
    node.requiredValue("creationTime", record.creationTime);
}

// All three secrets are sealed before anything is written. A sealing failure returns false with no
// half-written object, and serializeData then saves nothing.
bool writeToken(q7::json::Writer& writer, const SharedTokenManager::TokenInfo& record) {
    std::string sealedToken, sealedOwnerToken, sealedOwnerSession;
    if (!seal(record.token, sealedToken) || !seal(record.ownerTokenSessionId.token, sealedOwnerToken) ||
        !seal(record.ownerTokenSessionId.session, sealedOwnerSession))
        return false;
    writer.StartObject();
    writer.Key("type");
    writer.Uint(record.type);
    putString(writer, "token", sealedToken);
    putString(writer, "owner", record.owner);
    writer.Key("ownerUserId");
    writer.Uint(record.ownerUserId);
    // Always written, even empty, so every saved record has the object readToken looks for.
    writer.Key("ownerTokenSessionId");
    writer.StartObject();
    putString(writer, "token", sealedOwnerToken);
    putString(writer, "session", sealedOwnerSession);
    writer.EndObject();
    writer.Key("passwordProtected");
    writer.Bool(record.passwordProtected);
    if (record.passwordProtected) {
        writer.Key("passwordHash");
        writer << record.passwordHash;
        writer.Key("passwordSalt");
        writer << record.passwordSalt;
        writer.Key("passwordHashMethod");
        writer.Uint(record.passwordHashMethod);
    }
    if (record.type == SharedTokenManager::Download) {
        putString(writer, "manifestId", record.manifestId);
        writer.Key("downloadCount");
        writer.Uint(record.downloadCount);
        writer.Key("downloadLimit");
        writer.Uint(record.downloadLimit);
    } else {
        writer.Key("permissions");
        writer.Uint64(record.permissions);
        putString(writer, "path", record.path);
        writer.Key("sandboxed");
        writer.Bool(record.sandboxed);
        // Kept so that listings still mark the folder after a restart.
        putString(writer, "sharedFolder", record.sharedFolder);
    }
    writer.Key("expiryTime");
    writer.Uint64(record.expiryTime);
    putString(writer, "description", record.description);
    writer.Key("userData");
    writer.StartObject();
    for (const auto& [key, value] : record.userData) putString(writer, key.c_str(), value);
    writer.EndObject();
    writer.Key("creationTime");
    writer.Uint64(record.creationTime);
    writer.EndObject();
    return true;
}

// Used by init to decide whether the loaded or initial session key must be replaced by a freshly
// drawn one.
bool allZero(const SecArray<32>& key) { return key == SecArray<32>(); }

} // namespace

const char* SharedTokenManager::loadStatusToString(LoadStatus status) {
    return PrivateJsonFile::errorToString(static_cast<PrivateJsonFile::Status>(status));
}

Response SharedTokenManager::init(const SharedTokenManagerParams& params, const ManifestFn& addReference) {
    mStateDir = params.persistentStateDir;
    mDisableSharedTokens = params.disableSharedTokens;
    mDisableAPITokens = params.disableAPITokens;
    // No token can exist: nothing is read, drawn or ever written.
    if (mDisableSharedTokens && mDisableAPITokens) return Response();
    // With no state directory, only a key is drawn. mStateDir stays empty, so serializeData
    // returns true without ever writing.
    if (params.persistentStateDir.empty()) {
        drawSessionKey();
        return Response();
    }
    const boost::filesystem::path directory = boost::filesystem::path(params.persistentStateDir) / "tokens";
    const LoadStatus status = loadPersistentStateData(directory, addReference);
    // A missing file is a normal first start. Any other failure moves the file aside, so a later
    // save cannot overwrite tokens that failed to load.
    if (status != LoadSuccess && status != LoadFileNotFound) {
        Q7_ERROR("Failed to load shared tokens: %s", loadStatusToString(status));
        moveUnloadedFileAside(directory / kFileName);
    }
    // An all-zero key would let anyone forge sessions: never use or keep
    // one. A file that held one gets the fresh key at the next save.
    if (allZero(mSessionKey)) {
        drawSessionKey();
        // Only after a successful load is the registry marked changed, so the replacement key
        // reaches the file at the next save.
        if (status == LoadSuccess) {
            std::lock_guard<Mutex> lock(mMutex);
            markChanged();
        }
    }
    // Switched to the tokens subdirectory only after loading; from here on, serializeData writes
    // "<state dir>/tokens/tokens.json".
    mStateDir = directory.string();
    return Response();
}

void SharedTokenManager::moveUnloadedFileAside(const boost::filesystem::path& file) const {
    boost::system::error_code error;
    // symlink_status also counts a dangling link as present. The new name adds a UTC stamp from
    // mClock. A failed rename is only logged and the file stays where it is.
    if (!boost::filesystem::exists(boost::filesystem::symlink_status(file, error))) return;
    boost::filesystem::path aside = file;
    aside += ".unloaded-" + utcFileStamp(mClock.wallUs());
    boost::filesystem::rename(file, aside, error);
    if (error) {
        Q7_ERROR("Failed to move unloaded shared tokens %s aside: %s", file.c_str(), error.message().c_str());
        return;
    }
    Q7_ERROR("Unloaded shared tokens kept as %s", aside.c_str());
}

SharedTokenManager::LoadStatus SharedTokenManager::loadPersistentStateData(const boost::filesystem::path& directory,
                                                                           const ManifestFn& addReference) {
    boost::system::error_code error;
    // Errors from creating the directory are judged only by whether it exists afterwards.
    boost::filesystem::create_directories(directory, error);
    const boost::filesystem::file_status dirStatus = boost::filesystem::status(directory, error);
    if (error || !boost::filesystem::exists(dirStatus)) return LoadFileNotFound;

    q7::JsonReader reader(true);
    const LoadStatus loaded = loadPrivate(directory / kFileName, reader);
    if (loaded != LoadSuccess) return loaded;

    bool clearSeen = false;
    try {
        const q7::JsonNode& root = reader.document();
        // unseal checks the shape only of clear text, so the decoded plaintext is checked again
        // before it becomes the key.
        const std::string keyText = unseal(required<std::string>(root, "sessionKey"), isSessionKeyText,
                                           "session key", clearSeen);
        SecArray<32> key;
        if (!q7::base64_decode(keyText, key.data(), key.size()) || !isSessionKeyText(keyText))
            throw BadStoredValue("Cannot decode session key.");
        // The key is set before the token arrays are examined, so a load that fails later still
        // leaves this key in place, and init does not replace it.
        mSessionKey = key;

        const q7::JsonNode* tokens = root.find("tokens");
        // "tokens" must be an array; "apitokens" may be absent, but if present it must be an array
        // too.
        if (tokens == nullptr || tokens->type() != q7::JsonNode::Sequence) return LoadInvalidData;
        const q7::JsonNode* apiTokens = root.find("apitokens");
        if (apiTokens != nullptr && apiTokens->type() != q7::JsonNode::Sequence) return LoadInvalidData;

        std::lock_guard<Mutex> lock(mMutex);
        // The table is emptied first, so a load replaces the registry instead of merging into it.
        // A disabled kind is not loaded at all, and a later save writes only what the table holds.
        privDropAll();
        if (!mDisableSharedTokens) {
            for (const q7::JsonNode* element : tokens->elements()) {
                TokenInfo record;
                readToken(*element, record, clearSeen);
                // addReference runs only for download tokens the table accepted, and it runs with
                // mMutex held.
                if (record.type == Download && privAddToken(record, false) && addReference)
                    addReference(record.manifestId);
            }
        }
        if (!mDisableAPITokens && apiTokens != nullptr) {
            for (const q7::JsonNode* element : apiTokens->elements()) {
                TokenInfo record;
                readToken(*element, record, clearSeen);
                // Records of another type in the API array are skipped.
                if (record.type == API) privAddToken(record, false);
            }
        }
        // Clear secrets from an older file are sealed by the next save.
        mDirty = false;
        // The adds above did not mark the registry, so it starts clean unless clear secrets were
        // read.
        if (clearSeen) markChanged();
        return LoadSuccess;
    } catch (const boost::filesystem::filesystem_error&) {
        return LoadFileIOError;
    } catch (const std::system_error&) {
        return LoadFileIOError;
    } catch (...) {
        return LoadInvalidData;
    }
}

bool SharedTokenManager::serializeData() {
    if (mStateDir.empty()) return true;
    std::vector<TokenInfo> snapshot;
    uint64_t snapshotCount = 0;
    {
        // One hold: the file shows one consistent state of the registry.
        std::lock_guard<Mutex> lock(mMutex);
        // Nothing changed since the last good save, so there is no write.
        if (!mDirty) return true;
        snapshot.reserve(mTokens.size());
        for (const auto& entry : mTokens) snapshot.push_back(entry.second);
        snapshotCount = mChangeCount;
    }

    bool ok = true;
    q7::json::Writer writer;
    {
        std::string keyText, sealedKey;
        // The key is read without the lock because init sets it before other threads run. Its
        // clear base64 copy is overwritten once it has been sealed.
        q7::base64_encode(mSessionKey.data(), mSessionKey.size(), keyText);
        ok = seal(keyText, sealedKey);
        std::fill(keyText.begin(), keyText.end(), '\0');
        writer.StartObject();
        putString(writer, "sessionKey", sealedKey);
    }
    for (TokenType kind : {Download, API}) {
        writer.Key(kind == Download ? "tokens" : "apitokens");
        writer.StartArray();
        for (const TokenInfo& record : snapshot) {
            if (ok && record.type == kind) ok = writeToken(writer, record);
        }
        writer.EndArray();
    }
    writer.EndObject();
    if (ok) ok = savePrivate(boost::filesystem::path(mStateDir) / kFileName, writer);

    std::lock_guard<Mutex> lock(mMutex);
    // A failure keeps the registry marked for the next attempt. Success clears the mark only if no
    // change came in during the write: with snapshotCount 5 and a token added meanwhile (count 6),
    // mDirty stays true.
    if (!ok)
        mDirty = true;
    else if (mChangeCount == snapshotCount)
        mDirty = false;
    return ok;
}

} // namespace kz
