// The server's sandbox mapping records: one user's named sandbox roots. The
// sandbox manager keeps one mapping per user name and hands out copies; the
// object-storage service builds its S3 clients from an S3Bucket.
//
// The JSON form is the client's (apiclient/sandboxmapping.h), written and
// read by the same code, with two extra refusals when reading: a File
// object with a non-empty "shareName", and one with a "userName" or
// "password" member without a share name. So the server takes a File root
// only as a bare string or as {"type": "File", "path", ["shareName": ""]}.
//
// The plain writers put every credential into the text as it is; they serve
// the setSandboxMapping round trip. State files and API results use the
// stored and redacted forms below instead.
//
// Plain values, no locking.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

struct SandboxMapping {
    struct Path {
        enum Type : int32_t {
            File = 0,
            S3 = 1,
        };

        struct FileNetShare {
            std::string shareName;
            std::string userName;
            std::string password;
        };

        struct S3Bucket {
            std::string scheme;
            std::string bucketName;
            std::string region;
            std::string endpointOverride;
            bool useVirtualAdressing = true;
            std::string accessKeyId;
            std::string secretKey;
            std::string sessionToken;
            std::string proxyScheme;
            std::string proxyHost;
            uint16_t proxyPort = 0;
            std::string proxyUserName;
            std::string proxyPassword;
            bool verifySSL = true;
            std::string caPath;
            std::string caFile;
        };

        Path() = default;
        // A File root at the given local directory.
        explicit Path(const std::string& localPath) : path(localPath) {}
        Path(const Path&) = default;
        Path(Path&&) = default;
        Path& operator=(const Path&) = default;
        Path& operator=(Path&&) = default;

        Type type = File;
        FileNetShare fileNetShare;
        std::string path;
        S3Bucket s3Bucket;
    };

    SandboxMapping() = default;
    SandboxMapping(const SandboxMapping&) = default;
    SandboxMapping(SandboxMapping&&) = default;
    SandboxMapping& operator=(const SandboxMapping&) = default;
    SandboxMapping& operator=(SandboxMapping&&) = default;

    std::string userName;
    std::map<std::string, Path> sandboxRoots;
};

using SandboxMappings = std::map<std::string, SandboxMapping>;

q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMapping::Path& path);
q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMapping& mapping);
q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMappings& mappings);

void operator>>(const q7::JsonNode& node, SandboxMapping::Path& path);
void operator>>(const q7::JsonNode& node, SandboxMapping& mapping);
void operator>>(const q7::JsonNode& node, SandboxMappings& mappings);

// Logs the message on ERROR and, when the node uses exceptions, throws it as
// a plain std::runtime_error.
void reportReadError(const q7::JsonNode& node, const std::string& message);

// The map form for the getSandboxMappings result: every member is kept so
// clients parse it as usual, but the credentials (secretKey, sessionToken,
// proxyPassword, a share password) are written as empty strings.
q7::json::Writer& writeRedactedSandboxMappings(q7::json::Writer& writer, const SandboxMappings& mappings);

// The map form for server_state.json, with every non-empty credential
// sealed by kz::encryptAtRest. When one cannot be sealed nothing is written
// and the result is false: the caller fails the save rather than put clear
// text into the file.
bool writeStoredSandboxMappings(q7::json::Writer& writer, const SandboxMappings& mappings);

// Reads the map form of server_state.json with the plain reader, then
// replaces every credential that unseals by its plain text. Any other value
// is kept as it is, so files written before credentials were sealed still
// load. Only state files are read this way; API requests never unseal.
void readStoredSandboxMappings(const q7::JsonNode& node, SandboxMappings& mappings);

} // namespace kz
