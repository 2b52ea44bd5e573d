// The shared download-token and API-token methods: create, read, list, update and delete.

#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/api/apijsonforms.h"
#include "server/manifest/manifestaudit.h"
#include "server/methods/apimethods.h"
#include "server/methods/methodsupport.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include <memory>
#include <string>
#include <vector>

namespace kz::methods {

namespace {

using InputParams = APIManager::InputParams;
using OutputParams = APIManager::OutputParams;
using IsAliveFn = APIManager::IsAliveFn;
using TokenInfo = SharedTokenManager::TokenInfo;
using TokenType = SharedTokenManager::TokenType;

// One shared non-empty bound, applied to the token text, manifestId, password and the API token
// path.
const q7::JsonNode::Bounds<std::string> kNotEmpty(true);

// The permission bits of each operation, per kind.
struct KindBits {
    uint64_t create, read, update, remove;
};
// Per-kind permission bits, one for each operation; admit passes the chosen bit to checkAuthed.
constexpr KindBits kDownloadBits{0x20000, 0x40000, 0x80000, 0x100000};
constexpr KindBits kApiBits{0x200000, 0x400000, 0x800000, 0x1000000};

// Every kind other than Download gets the API bits.
const KindBits& bitsOf(TokenType type) { return type == SharedTokenManager::Download ? kDownloadBits : kApiBits; }

// Gate, then the kind's switch: a switched-off kind answers the same to
// every method of that kind, before any parameter is looked at.
bool admit(APIManager& manager, const InputParams& in, OutputParams& out, uint64_t bits, TokenType type) {
    // The permission check comes before the kind's switch, so a caller without the bit gets the
    // auth refusal even when that kind is switched off.
    if (!manager.checkAuthed(in, out, bits)) return false;
    if (type == SharedTokenManager::Download && manager.params().disableSharedTokens)
        return answerFailure(out, "Server does not support shared tokens.", OperationFailed);
    if (type == SharedTokenManager::API && manager.params().disableApiTokens)
        return answerFailure(out, "Server does not support api tokens.", OperationFailed);
    return true;
}

// Creates a download token for a complete manifest. It takes a manifest reference first, holds it
// in a guard while it checks the manifest's state and reads the optional keys, and hands it to the
// token only once addDownloadToken succeeds.
bool handleSendCreateSharedToken(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!admit(manager, in, out, kDownloadBits.create, SharedTokenManager::Download)) return false;
    std::string manifestId;
    in.parameters->requiredValue("manifestId", manifestId, kNotEmpty);

    const UserPtr user = callerOf(manager, in);
    ManifestManager& manifests = manager.manifestManager();
    ManifestManager::ManifestDataPtr manifest;
    const Response referenced =
        manifests.getManifestAddRef(user, manifestId, manifest, ManifestManager::PermissionDefault);
    // When the reference is not taken, this returns before any guard exists, so nothing is given
    // back.
    if (!referenced.success()) return answerFailure(out, referenced);

    // From here the reference is ours: it passes to the token on success and
    // goes back on every other way out, including a parameter error thrown
    // by a reader below.
    struct Reference {
        ManifestManager& manifests;
        // id refers to the local manifestId declared above. Locals are destroyed in reverse order,
        // so the guard's destructor runs while manifestId still lives.
        const std::string& id;
        bool kept = false;
        ~Reference() {
            // The result of giving the reference back is ignored: the handler's answer has already
            // been decided.
            if (!kept) (void)manifests.removeReference(id);
        }
    } reference{manifests, manifestId};

    // An incomplete manifest returns here, and the guard gives its reference back.
    if (manifest->state() != ManifestManager::ManifestData::Complete)
        return answerFailure(out, "Manifest " + manifestId + " has not been successfully processed.",
                             OperationFailed);

    uint32_t downloadLimit = 0;
    // Both limits stay 0 when absent, and that 0 is passed to addDownloadToken as it is.
    in.parameters->value("downloadLimit", downloadLimit);
    uint32_t timeLimitSeconds = 0;
    in.parameters->value("timeLimitSeconds", timeLimitSeconds);
    std::string password;
    // An absent password leaves the text empty. A present but empty one fails the bound.
    in.parameters->value("password", password, kNotEmpty);
    std::string description;
    in.parameters->value("description", description);

    TokenInfo info;
    const Response added = manager.sharedTokenManager().addDownloadToken(user, password, manifestId, downloadLimit,
                                                                          timeLimitSeconds, description, info);
    if (!added.success()) return answerFailure(out, added);
    // Set only after the add succeeded. From here the destructor keeps the reference, since the
    // token now holds it.
    reference.kept = true;

    (void)manager.queueSave(&APIManager::serializeManifests);
    (void)manager.queueSave(&APIManager::serializeSharedTokens);
    writeTokenInfo(out.result, info, user);
    out.message = "Shared token created successfully.";
    // Audited last, after the answer and the saves are in place.
    audit::createSharedToken(user, info, manifest);
    return true;
}

// Creates an API token, optionally on a folder path. Everything the lambda needs is copied into
// it, and the result comes back through the shared TokenInfo.
bool handleCreateAPIToken(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn& isAlive) {
    if (!admit(manager, in, out, kApiBits.create, SharedTokenManager::API)) return false;
    std::string path;
    in.parameters->value("path", path, kNotEmpty);
    // The listing permission unless asked otherwise.
    uint64_t permissions = 2;
    in.parameters->value("permissions", permissions);
    uint32_t timeLimitSeconds = 0;
    in.parameters->value("timeLimitSeconds", timeLimitSeconds);
    std::string password;
    in.parameters->value("password", password, kNotEmpty);
    std::string description;
    in.parameters->value("description", description);

    const UserPtr user = callerOf(manager, in);
    const auto created = std::make_shared<TokenInfo>();
    SharedTokenManager* const tokens = &manager.sharedTokenManager();
    // The token manager limits the mask to the creator's own, without the
    // superuser and wrangler bits. It checks the shared folder, so it runs
    // as the creator: a folder the creator cannot reach is refused the same
    // whether or not it exists, and is never shared.
    Response added;
    // A false return means out already carries the refusal from running as the caller.
    if (!runAsCaller(
            manager, in, out, isAlive,
            [tokens, user, password, path, timeLimitSeconds, description, permissions, created] {
                return tokens->addAPIToken(user, password, path, timeLimitSeconds, description, permissions,
                                           *created);
            },
            &added))
        return false;
    if (!added.success()) return answerFailure(out, added);
    // The reference stays valid because created is still held in this frame.
    const TokenInfo& info = *created;

    (void)manager.queueSave(&APIManager::serializeSharedTokens);
    writeTokenInfo(out.result, info, user);
    out.message = "Upload token created successfully.";
    audit::createAPIToken(user, info);
    return true;
}

// Reads one token of the given kind. Read and list share the kind's read bit.
bool getToken(APIManager& manager, const InputParams& in, OutputParams& out, TokenType type) {
    if (!admit(manager, in, out, bitsOf(type).read, type)) return false;
    std::string token;
    in.parameters->requiredValue("token", token, kNotEmpty);
    const UserPtr user = callerOf(manager, in);
    TokenInfo info;
    // The lookup names the kind, so a token text of the other kind is not found here.
    const Response found = manager.sharedTokenManager().findToken(user, token, type, info);
    if (!found.success()) return answerFailure(out, found);
    writeTokenInfo(out.result, info, user);
    out.message = type == SharedTokenManager::Download ? "Shared token state read." : "API token state read.";
    return true;
}

// Lists the caller's tokens of one kind, with limit 0 meaning no cap. For example, with limit 2
// and texts [a of the other kind, b, c, d], a is skipped, b and c are written, and the loop breaks
// at d.
bool getTokens(APIManager& manager, const InputParams& in, OutputParams& out, TokenType type) {
    if (!admit(manager, in, out, bitsOf(type).read, type)) return false;
    uint32_t limit = 0;
    in.parameters->value("limit", limit);
    const UserPtr user = callerOf(manager, in);
    SharedTokenManager& tokens = manager.sharedTokenManager();
    std::vector<std::string> texts;
    const Response listed = tokens.getTokens(user, texts);
    // A listing failure returns before StartArray, so the result never holds a half-written array.
    if (!listed.success()) return answerFailure(out, listed);

    q7::json::Writer& writer = out.result;
    // The array is written even when no token matches, and so comes back empty.
    writer.StartArray();
    uint32_t written = 0;
    for (const std::string& text : texts) {
        if (limit != 0 && written >= limit) break;
        // The other kind, a token out of reach or one removed meanwhile:
        // not listed, and not counted.
        TokenInfo info;
        if (!tokens.findToken(user, text, type, info).success()) continue;
        writeTokenInfo(writer, info, user);
        ++written;
    }
    writer.EndArray();
    out.message = type == SharedTokenManager::Download ? "Shared tokens read." : "API tokens read.";
    return true;
}

// Changes a token's time limit or description. An absent key is passed as null, and the kind is
// passed on to updateToken.
bool updateToken(APIManager& manager, const InputParams& in, OutputParams& out, TokenType type) {
    if (!admit(manager, in, out, bitsOf(type).update, type)) return false;
    std::string token;
    in.parameters->requiredValue("token", token, kNotEmpty);
    // Only the keys given change the token.
    unsigned int seconds = 0;
    const bool hasLimit = in.parameters->value("timeLimitSeconds", seconds);
    std::string description;
    const bool hasDescription = in.parameters->value("description", description);
    const Response updated =
        manager.sharedTokenManager().updateToken(callerOf(manager, in), token, type, hasLimit ? &seconds : nullptr,
                                                 hasDescription ? &description : nullptr);
    if (!updated.success()) return answerFailure(out, updated);
    // A shortened expiry is a revocation: saved now, so a crash cannot
    // bring the old expiry back.
    (void)manager.queueSave(&APIManager::serializeSharedTokens);
    out.message = type == SharedTokenManager::Download ? "Shared token updated." : "API token updated.";
    return true;
}

// Removes a token of the given kind, and audits a failure under a name chosen by kind. A success
// is audited through deleteSharedToken for both kinds.
bool deleteToken(APIManager& manager, const InputParams& in, OutputParams& out, TokenType type) {
    if (!admit(manager, in, out, bitsOf(type).remove, type)) return false;
    std::string token;
    in.parameters->requiredValue("token", token, kNotEmpty);
    const UserPtr user = callerOf(manager, in);
    std::string manifestId;
    const Response removed = manager.sharedTokenManager().removeToken(user, token, type, &manifestId);
    if (!removed.success()) {
        audit::fail(type == SharedTokenManager::Download ? "deleteSharedToken" : "deleteAPIToken", user);
        return answerFailure(out, removed);
    }
    // Each kind queues the saves for the stores its removal touched, as the comments below state.
    if (type == SharedTokenManager::Download) {
        // The token's manifest reference was given back.
        (void)manager.queueSave(&APIManager::serializeManifests);
        (void)manager.queueSave(&APIManager::serializeSharedTokens);
    } else {
        // The token's sync folders went with it.
        (void)manager.queueSave(&APIManager::serializeSharedTokens);
        (void)manager.queueSave(&APIManager::serializeSyncFolders);
    }
    out.message = type == SharedTokenManager::Download ? "Shared token deleted." : "API token deleted.";
    audit::deleteSharedToken(user, token);
    return true;
}

// Each wrapper fixes the kind for the shared helpers and ignores isAlive.
bool handleSendGetSharedToken(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    return getToken(manager, in, out, SharedTokenManager::Download);
}
bool handleSendGetSharedTokens(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    return getTokens(manager, in, out, SharedTokenManager::Download);
}
bool handleSendUpdateSharedToken(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    return updateToken(manager, in, out, SharedTokenManager::Download);
}
bool handleSendDeleteSharedToken(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    return deleteToken(manager, in, out, SharedTokenManager::Download);
}
bool handleGetAPIToken(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    return getToken(manager, in, out, SharedTokenManager::API);
}
bool handleGetAPITokens(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    return getTokens(manager, in, out, SharedTokenManager::API);
}
bool handleUpdateAPIToken(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    return updateToken(manager, in, out, SharedTokenManager::API);
}
bool handleDeleteAPIToken(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    return deleteToken(manager, in, out, SharedTokenManager::API);
}

} // namespace

// Binds the ten method names; the download-token names carry the "send." prefix and the API-token
// names do not.
void addTokenMethods(Handlers& handlers) {
    handlers["send.createSharedToken"] = handleSendCreateSharedToken;
    handlers["send.getSharedToken"] = handleSendGetSharedToken;
    handlers["send.getSharedTokens"] = handleSendGetSharedTokens;
    handlers["send.updateSharedToken"] = handleSendUpdateSharedToken;
    handlers["send.deleteSharedToken"] = handleSendDeleteSharedToken;
    handlers["createAPIToken"] = handleCreateAPIToken;
    handlers["getAPIToken"] = handleGetAPIToken;
    handlers["getAPITokens"] = handleGetAPITokens;
    handlers["updateAPIToken"] = handleUpdateAPIToken;
    handlers["deleteAPIToken"] = handleDeleteAPIToken;
}

} // namespace kz::methods
