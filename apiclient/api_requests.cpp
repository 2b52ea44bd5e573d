// Request methods of the client: server information and shutdown, sandbox
// mappings and the wrangler list.
#include "apiclient/api.h"

#include "apiclient/jsontext.h"

namespace kz::tidewheel {

namespace {

// The key, then an object of one member per root, in the map's order.
template <typename Root, typename WriteRoot>
void writeKeyRoots(Command& command, const std::string& key, const std::map<std::string, Root>& roots,
                   WriteRoot writeRoot) {
    // Builds the general server requests: the licence and wrangler lists, shutdown, the external
    // address and per-user sandbox mappings. Requests without parameters go through
    // sendPlainRequest with only the method name. The others build a Command, add keys and send it
    // with sendCommand, except adding a wrangler, which also has an Async form wrapped by
    // waitForResult. The two setSandboxMapping overloads share writeKeyRoots and differ only in
    // how a single root is written. writeKeyRoots writes nothing once the command reports
    // finished.
    if (command.finished()) return;
    jsontext::putKey(command, key);
    command.StartObject();
    // std::map iterates in ascending key order. Roots inserted as "b" then "a" therefore come out
    // "a" first. An empty map still writes the key, followed by an empty object.
    for (const auto& [name, root] : roots) {
        jsontext::putKey(command, name);
        writeRoot(command, root);
    }
    command.EndObject();
}

} // namespace

bool API::getThirdPartyLicenses(Response* response) { return sendPlainRequest("getThirdPartyLicenses", response); }

bool API::setExternalAddress(const std::string& externalAddress, Response* response) {
    Command command("setExternalAddress", mAllowCompression);
    writeKeyString(command, "externalAddress", externalAddress);
    return sendCommand(command.string(), response);
}

bool API::terminate(Response* response) { return sendPlainRequest("terminate", response); }

bool API::getSandboxMappings(Response* response) { return sendPlainRequest("getSandboxMappings", response); }

bool API::setSandboxMapping(const std::string& userName, const std::map<std::string, std::string>& sandboxRoots,
                            Response* response) {
    Command command("setSandboxMapping", mAllowCompression);
    writeKeyString(command, "userName", userName);
    writeKeyRoots(command, "sandboxRoots", sandboxRoots,
                  [](Command& out, const std::string& path) { jsontext::putString(out, path); });
    return sendCommand(command.string(), response);
}

bool API::setSandboxMapping(const std::string& userName,
                            const std::map<std::string, SandboxMapping::Path>& sandboxRoots, Response* response) {
    Command command("setSandboxMapping", mAllowCompression);
    writeKeyString(command, "userName", userName);
    writeKeyRoots(command, "sandboxRoots", sandboxRoots,
                  [](Command& out, const SandboxMapping::Path& path) { out << path; });
    return sendCommand(command.string(), response);
}

bool API::deleteSandboxMapping(const std::string& userName, Response* response) {
    Command command("deleteSandboxMapping", mAllowCompression);
    writeKeyString(command, "userName", userName);
    return sendCommand(command.string(), response);
}

bool API::getWranglers(Response* response) { return sendPlainRequest("getWranglers", response); }

bool API::addWranglerAsync(const std::string& name, const bool* isGroup, uint64_t& requestId, Response* response) {
    Command command("addWranglerAsync", mAllowCompression);
    writeKeyString(command, "name", name);
    // isGroup is optional. With a null pointer the request carries only the name.
    if (isGroup) writeKeyBool(command, "isGroup", *isGroup);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::addWrangler(const std::string& name, const bool* isGroup, Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return addWranglerAsync(name, isGroup, id, r); }, response);
}

bool API::deleteWrangler(const std::string& id, const bool* isGroup, Response* response) {
    Command command("deleteWrangler", mAllowCompression);
    writeKeyString(command, "id", id);
    // As in the addition, a null isGroup leaves that key out and sends only the id.
    if (isGroup) writeKeyBool(command, "isGroup", *isGroup);
    return sendCommand(command.string(), response);
}

} // namespace kz::tidewheel
