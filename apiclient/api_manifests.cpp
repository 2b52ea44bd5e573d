// Request methods of the client: manifest creation, query, wait and
// deletion. All are synchronous on the wire.
#include "apiclient/api.h"

#include "apiclient/jsontext.h"

namespace kz::tidewheel {

namespace {

// Builds the JSON text of each manifest request and sends it with sendCommand, which fills the
// caller's Response and returns whether the call succeeded. Every request starts from a Command
// named after the server method and carries the client's mAllowCompression setting. Optional
// arguments come as pointers, and a null pointer leaves its key out of the request. The two
// createManifest overloads share one template builder and differ only in the key that holds the
// mapping: "mappings" for FileMappings and "fileMappings" for a plain string map.
template <typename Map>
std::string createManifestRequest(bool compressResponse, const char* key, const Map& map,
                                  const uint32_t* symlinkOptions, const uint32_t* manifestFlags) {
    Command command("send.createManifest", compressResponse);
    jsontext::putKey(command, key);
    // The map is written through the Command's stream operator for its type, so one template
    // serves both mapping types. The flags are appended after it, so their keys come after the
    // mapping in the text.
    command << map;
    if (symlinkOptions) writeKeyUint32(command, "symlinkOptions", *symlinkOptions);
    if (manifestFlags) writeKeyUint32(command, "manifestFlags", *manifestFlags);
    return command.string();
}

} // namespace

bool API::createManifest(const FileMappings& mappings, const uint32_t* symlinkOptions, Response* response,
                         const uint32_t* manifestFlags) {
    return sendCommand(createManifestRequest(mAllowCompression, "mappings", mappings, symlinkOptions, manifestFlags),
                       response);
}

bool API::createManifest(const std::map<std::string, std::string>& fileMappings, const uint32_t* symlinkOptions,
                         Response* response, const uint32_t* manifestFlags) {
    return sendCommand(
        createManifestRequest(mAllowCompression, "fileMappings", fileMappings, symlinkOptions, manifestFlags),
        response);
}

// getManifest, deleteManifest and waitForManifest all send the same single manifestId key, and
// only the method name tells them apart.
bool API::getManifest(const std::string& manifestId, Response* response) {
    Command command("send.getManifest", mAllowCompression);
    writeKeyString(command, "manifestId", manifestId);
    return sendCommand(command.string(), response);
}

// All three paging arguments are optional. With all of them null the request holds only the method
// name.
bool API::getManifests(const std::string* before, const std::string* after, const uint32_t* limit,
                       Response* response) {
    Command command("send.getManifests", mAllowCompression);
    if (before) writeKeyString(command, "before", *before);
    if (after) writeKeyString(command, "after", *after);
    if (limit) writeKeyUint32(command, "limit", *limit);
    return sendCommand(command.string(), response);
}

bool API::getManifestFiles(const std::string& manifestId, const uint64_t* limit, Response* response) {
    Command command("send.getManifestFiles", mAllowCompression);
    writeKeyString(command, "manifestId", manifestId);
    if (limit) writeKeyUint64(command, "limit", *limit);
    return sendCommand(command.string(), response);
}

bool API::deleteManifest(const std::string& manifestId, Response* response) {
    Command command("send.deleteManifest", mAllowCompression);
    writeKeyString(command, "manifestId", manifestId);
    return sendCommand(command.string(), response);
}

bool API::waitForManifest(const std::string& manifestId, Response* response) {
    Command command("send.waitForManifest", mAllowCompression);
    writeKeyString(command, "manifestId", manifestId);
    return sendCommand(command.string(), response);
}

} // namespace kz::tidewheel
