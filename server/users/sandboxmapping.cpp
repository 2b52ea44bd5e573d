/*
 * Converts sandbox mappings to and from JSON through the shared tidewheel::sandboxjson code, and
 * builds two derived forms on a private copy of the map. The redacted form has every credential
 * emptied. The stored form has each non-empty credential sealed by encryptAtRest. Reading the
 * stored form runs the plain reader first and then unseals credentials in place. All three
 * credential passes go through forEachSecret, which visits the S3 secret key, session token and
 * proxy password, and the file share password, of every root.
 */
#include "server/users/sandboxmapping.h"

#include "apiclient/sandboxmappingjson.h"
#include "server/runtime/atrest.h"

#include <cstring>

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
    // Only path reading takes a Side argument; the mapping and map readers are called without one.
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
    for (auto& [user, mapping] : mappings) {
        for (auto& [name, root] : mapping.sandboxRoots) {
            for (std::string* secret : {&root.s3Bucket.secretKey, &root.s3Bucket.sessionToken,
                                        &root.s3Bucket.proxyPassword, &root.fileNetShare.password}) {
                // A false result from fn stops the walk at once and leaves later credentials as
                // they are; the caller then sees false.
                if (!fn(*secret)) return false;
            }
        }
    }
    return true;
}

// Clear credentials are zeroed before their memory is given back.
void wipe(std::string& secret) {
    // The bytes are zeroed in place because clear() only resets the length and leaves the old
    // characters in the buffer.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

} // namespace

q7::json::Writer& writeRedactedSandboxMappings(q7::json::Writer& writer, const SandboxMappings& mappings) {
    // Works on a copy, so the caller's map keeps its credentials.
    SandboxMappings redacted = mappings;
    forEachSecret(redacted, [](std::string& secret) {
        wipe(secret);
        return true;
    });
    return writer << redacted;
}

bool writeStoredSandboxMappings(q7::json::Writer& writer, const SandboxMappings& mappings) {
    SandboxMappings sealed = mappings;
    bool ok = forEachSecret(sealed, [](std::string& secret) {
        // An empty credential stays empty, so an absent secret is never turned into sealed text.
        if (secret.empty()) return true;
        std::string text;
        if (!encryptAtRest(secret, text)) return false;
        wipe(secret);
        secret = std::move(text);
        return true;
    });
    // The writer gets nothing unless every credential was sealed.
    if (ok) writer << sealed;
    // After a failure some of the copy's credentials are still clear.
    forEachSecret(sealed, [](std::string& secret) {
        wipe(secret);
        return true;
    });
    return ok;
}

void readStoredSandboxMappings(const q7::JsonNode& node, SandboxMappings& mappings) {
    node >> mappings;
    forEachSecret(mappings, [](std::string& secret) {
        std::string plain;
        // A credential that does not unseal, such as one stored in clear, is left as read.
        if (!secret.empty() && decryptAtRest(secret, plain)) {
            wipe(secret);
            // assign copies into secret's own buffer, so plain can then be wiped separately.
            secret.assign(plain);
            wipe(plain);
        }
        return true;
    });
}

} // namespace kz
