// The API client's sandbox mapping records: one user's named sandbox roots,
// each a local directory (File root) or a location in an S3 bucket with
// everything needed to reach it (S3 root).
//
// JSON form, the same on client and server:
//   path value   a File root without share name is a bare string; a File
//                root with a share name is {"type": "File", "shareName",
//                "userName", "password", "path"}; an S3 root is an object of
//                all eighteen members (see sandboxmappingjson.h).
//   mapping      {"userName": ..., "sandboxRoots": {name: path...} | false}
//   map form     {userName: {name: path...} | false, ...}
// Credentials are held and written in clear text: carrying them to the
// server (over TLS) is the point of the setSandboxMapping request.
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

namespace kz::tidewheel {

struct SandboxMapping {
    struct Path {
        enum Type : int32_t {
            File = 0,
            S3 = 1,
        };

        struct S3Bucket {
            std::string bucketName;
            std::string region;
            std::string endpointOverride;
            std::string scheme;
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
            bool useVirtualAdressing = true;
        };

        struct FileNetShare {
            std::string shareName;
            std::string userName;
            std::string password;
        };

        Type type = File;
        std::string path;
        S3Bucket s3Bucket;
        FileNetShare fileNetShare;
    };

    std::string userName;
    std::map<std::string, Path> sandboxRoots;
};

using SandboxMappings = std::map<std::string, SandboxMapping>;

q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMapping::Path& path);
q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMapping& mapping);
// Keyed by each record's userName, not by the key it is held under.
q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMappings& mappings);

// The readers report their own errors with reportReadError (a plain
// std::runtime_error when the node uses exceptions) and the JSON library's
// errors through the node; with exceptions off they return at the first
// error, leaving the target as far as it was filled.
void operator>>(const q7::JsonNode& node, SandboxMapping::Path& path);
void operator>>(const q7::JsonNode& node, SandboxMapping& mapping);
void operator>>(const q7::JsonNode& node, SandboxMappings& mappings);

} // namespace kz::tidewheel
