// Setting and deleting one user-data key of any object named by id: destination, transfer, manifest or token.

#include "arch/JsonNode.h"
#include "server/api/apijsonforms.h"
#include "server/methods/apimethods.h"
#include "server/methods/methodsupport.h"
#include "server/runtime/id.h"
#include "server/users/sharedtokenmanager.h"

#include <string>

namespace kz::methods {

namespace {

using InputParams = APIManager::InputParams;
using OutputParams = APIManager::OutputParams;
using IsAliveFn = APIManager::IsAliveFn;

const q7::JsonNode::Bounds<std::string> kNotEmpty(true);

enum class Kind { Destination, Transfer, Manifest, DownloadToken, ApiToken };

// The kind of object an id names, and the permission bit that guards
// changing that kind elsewhere too. False with out answered for a form no
// object has; that answer needs no login.
bool kindOf(const std::string& id, Kind& kind, uint64_t& bit, OutputParams& out) {
    // Checked in this order: a token text is never 32 letters and digits,
    // but the UID test must win should the forms ever meet.
    if (isUID(id)) {
        switch (getUIDTag(id)) {
        case UIDTagDestination: kind = Kind::Destination; bit = 0x800; return true;
        case UIDTagTransfer: kind = Kind::Transfer; bit = 0x8000; return true;
        case UIDTagManifest: kind = Kind::Manifest; bit = 0x80; return true;
        default: return answerFailure(out, "Unsupported id type.", InvalidParameter);
        }
    }
    if (isSharedDownloadToken(id)) {
        kind = Kind::DownloadToken;
        bit = 0x80000;
        return true;
    }
    if (isSharedAPIToken(id)) {
        kind = Kind::ApiToken;
        bit = 0x800000;
        return true;
    }
    return answerFailure(out, "Unknown id type.", InvalidParameter);
}

// Sets the key (value given) or deletes it (value null) through the
// object's owner, queues the owner's save and writes the changed object.
bool changeUserData(APIManager& manager, const InputParams& in, OutputParams& out, const std::string& id,
                    const std::string& key, const std::string* value) {
    Kind kind = Kind::Destination;
    uint64_t bit = 0;
    if (!kindOf(id, kind, bit, out)) return false;
    if (!manager.checkAuthed(in, out, bit)) return false;
    const UserPtr user = callerOf(manager, in);

    switch (kind) {
    case Kind::Destination: {
        DestinationManager& destinations = manager.destinationManager();
        const Outcome<DestinationManager::DestinationState> changed =
            value ? destinations.updateDestinationUserData(user, id, key, *value)
                  : destinations.deleteDestinationUserData(user, id, key);
        if (!changed.success()) return answerFailure(out, changed);
        (void)manager.queueSave(&APIManager::serializeDestinations);
        writeDestinationState(out.result, changed.value(), user);
        return true;
    }
    case Kind::Transfer: {
        DestinationManager& destinations = manager.destinationManager();
        const Outcome<TransferOutput> changed = value ? destinations.updateTransferUserData(user, id, key, *value)
                                                      : destinations.deleteTransferUserData(user, id, key);
        if (!changed.success()) return answerFailure(out, changed);
        (void)manager.queueSave(&APIManager::serializeTransfers);
        writeTransferOutput(out.result, changed.value(), user);
        return true;
    }
    case Kind::Manifest: {
        ManifestManager& manifests = manager.manifestManager();
        ManifestManager::ManifestDataPtr changed;
        const Response result = value ? manifests.updateUserData(user, id, key, *value, changed)
                                      : manifests.deleteUserData(user, id, key, changed);
        if (!result.success()) return answerFailure(out, result);
        (void)manager.queueSave(&APIManager::serializeManifests);
        writeManifestData(out.result, *changed, user);
        return true;
    }
    case Kind::DownloadToken:
    case Kind::ApiToken: {
        // The token switches are not consulted: user data of a token
        // that exists stays changeable like any other object's.
        const SharedTokenManager::TokenType type =
            kind == Kind::DownloadToken ? SharedTokenManager::Download : SharedTokenManager::API;
        SharedTokenManager& tokens = manager.sharedTokenManager();
        SharedTokenManager::TokenInfo changed;
        const Response result = value ? tokens.updateUserData(user, id, type, key, *value, changed)
                                      : tokens.deleteUserData(user, id, type, key, changed);
        if (!result.success()) return answerFailure(out, result);
        (void)manager.queueSave(&APIManager::serializeSharedTokens);
        writeTokenInfo(out.result, changed, user);
        return true;
    }
    }
    return false;
}

// The parameters come before the gate: the id's form decides which
// permission applies.
bool handleSendUpdateObjectUserData(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    std::string id, key, value;
    in.parameters->requiredValue("id", id, kNotEmpty);
    in.parameters->requiredValue("key", key);
    in.parameters->value("value", value);
    if (!changeUserData(manager, in, out, id, key, &value)) return false;
    out.message = "Meta data updated.";
    return true;
}

bool handleSendDeleteObjectUserData(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    std::string id, key;
    in.parameters->requiredValue("id", id, kNotEmpty);
    in.parameters->requiredValue("key", key);
    if (!changeUserData(manager, in, out, id, key, nullptr)) return false;
    out.message = "Meta data deleted.";
    return true;
}

} // namespace

void addUserDataMethods(Handlers& handlers) {
    handlers["send.updateObjectUserData"] = handleSendUpdateObjectUserData;
    handlers["send.deleteObjectUserData"] = handleSendDeleteObjectUserData;
}

} // namespace kz::methods
