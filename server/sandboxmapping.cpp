/*
 * Connects the sandbox mapping types to the q7 JSON writer and reader by forwarding each stream
 * operator to the tidewheel::sandboxjson functions; paths are read as the server side. It also
 * writes mappings with every credential string blanked. This works on a copy, so the caller's
 * mappings keep their secrets.
 */
#include "server/sandboxmapping.h"

#include "apiclient/sandboxmappingjson.h"

namespace kz {

using tidewheel::sandboxjson::Side;

q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMapping::Path& path) {
    tidewheel::sandboxjson::writePath(writer, path);
    return writer;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMapping& mapping) {
    tidewheel::sandboxjson::writeMapping(writer, mapping);
    return writer;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMappings& mappings) {
    tidewheel::sandboxjson::writeMapForm(writer, mappings);
    return writer;
}

void operator>>(const q7::JsonNode& node, SandboxMapping::Path& path) {
    tidewheel::sandboxjson::readPath<Side::Server>(node, path);
}

void operator>>(const q7::JsonNode& node, SandboxMapping& mapping) {
    tidewheel::sandboxjson::readMapping(node, mapping);
}

void operator>>(const q7::JsonNode& node, SandboxMappings& mappings) {
    tidewheel::sandboxjson::readMapForm(node, mappings);
}

void reportReadError(const q7::JsonNode& node, const std::string& message) {
    tidewheel::reportReadError(node, message);
}

namespace {

// Applies fn to every credential string of every root.
template <typename Fn>
bool forEachSecret(SandboxMappings& mappings, Fn fn) {
    // Four strings per root: the S3 secret key, session token and proxy password, and the
    // file-share password. The walk stops at the first call of fn that returns false and answers
    // false.
    for (auto& [user, mapping] : mappings) {
        for (auto& [name, root] : mapping.sandboxRoots) {
            for (std::string* secret : {&root.s3Bucket.secretKey, &root.s3Bucket.sessionToken,
                                        &root.s3Bucket.proxyPassword, &root.fileNetShare.password}) {
                if (!fn(*secret)) return false;
            }
        }
    }
    return true;
}

} // namespace

q7::json::Writer& writeRedactedSandboxMappings(q7::json::Writer& writer, const SandboxMappings& mappings) {
    // A copy, so the mappings the caller holds keep their secrets; the fields are cleared, not
    // removed.
    SandboxMappings redacted = mappings;
    forEachSecret(redacted, [](std::string& secret) {
        secret.clear();
        return true;
    });
    return writer << redacted;
}

} // namespace kz
