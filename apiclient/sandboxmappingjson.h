// The one implementation of the sandbox mapping JSON form, shared by the
// client records (kz::tidewheel::SandboxMapping) and the server records
// (kz::SandboxMapping). Both record types have the same field names, so the
// text cannot drift apart between the two sides; only the server's extra
// checks on File objects are switched by the Side parameter.
//
// S3 object members, in the order written:
//   type, scheme, bucketName, region, endpointOverride, accessKeyId,
//   secretKey, sessionToken, proxyScheme, proxyHost, proxyPort,
//   proxyUserName, proxyPassword, verifySSL, caPath, caFile, path,
//   useVirtualAdressing
// On reading, "type", "bucketName", "accessKeyId" and "secretKey" are
// required ("path" too for a File object); everything else is optional with
// the record's defaults.
#pragma once

#include "apiclient/jsontext.h"
#include "apiclient/response.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"

#include <map>
#include <string>

namespace kz::tidewheel::sandboxjson {

// Chosen at compile time and used only by readPath; the writers are the same for both sides.
enum class Side {
    Client,
    // The server refuses network-share settings on File roots.
    Server,
};

// Texts handed to reportReadError, which logs each one and throws it when the node uses
// exceptions.
constexpr const char* kNotString = "Invalid path specification: path names must be strings.";
constexpr const char* kUnknownFormat = "Invalid path specification: unknown path format.";
constexpr const char* kUnknownType = "Invalid path specification: unknown path type.";
constexpr const char* kShareCredentials =
    "Invalid path specification: network share credentials only supported on Windows.";
constexpr const char* kShareUser =
    "Invalid path specification: userName and password only permitted with a share name.";
constexpr const char* kRootsMissing = "Required key not found: sandboxRoots";
constexpr const char* kRootsEmpty = "Key must not be an empty mapping: sandboxRoots";
constexpr const char* kRootsKind = "Key must be a mapping or false: sandboxRoots";
constexpr const char* kMapKind = "Invalid sandbox mappings specification: must by a mapping.";
constexpr const char* kMapEntryEmpty = "Sandbox mapping cannot be empty.";
constexpr const char* kMapEntryKind = "Sandbox mapping be a mapping or false.";

// A File root with no share name becomes a bare string, so any userName or password it holds is
// not written. A File root with a share name becomes a five-member object. Any other type is
// written as the full S3 object.
template <typename Path>
void writePath(q7::json::Writer& writer, const Path& path) {
    using jsontext::putMember;
    if (path.type == Path::File) {
        if (path.fileNetShare.shareName.empty()) {
            jsontext::putString(writer, path.path);
            return;
        }
        writer.StartObject();
        putMember(writer, "type", "File");
        putMember(writer, "shareName", path.fileNetShare.shareName);
        putMember(writer, "userName", path.fileNetShare.userName);
        putMember(writer, "password", path.fileNetShare.password);
        putMember(writer, "path", path.path);
        writer.EndObject();
        return;
    }
    const auto& s3 = path.s3Bucket;
    writer.StartObject();
    putMember(writer, "type", "S3");
    putMember(writer, "scheme", s3.scheme);
    putMember(writer, "bucketName", s3.bucketName);
    putMember(writer, "region", s3.region);
    putMember(writer, "endpointOverride", s3.endpointOverride);
    putMember(writer, "accessKeyId", s3.accessKeyId);
    putMember(writer, "secretKey", s3.secretKey);
    putMember(writer, "sessionToken", s3.sessionToken);
    putMember(writer, "proxyScheme", s3.proxyScheme);
    putMember(writer, "proxyHost", s3.proxyHost);
    // The three members that are not text are written with the writer's own number and boolean
    // calls.
    writer.Key("proxyPort");
    writer.Uint(s3.proxyPort);
    putMember(writer, "proxyUserName", s3.proxyUserName);
    putMember(writer, "proxyPassword", s3.proxyPassword);
    writer.Key("verifySSL");
    writer.Bool(s3.verifySSL);
    putMember(writer, "caPath", s3.caPath);
    putMember(writer, "caFile", s3.caFile);
    putMember(writer, "path", path.path);
    writer.Key("useVirtualAdressing");
    writer.Bool(s3.useVirtualAdressing);
    writer.EndObject();
}

// An empty roots map is written as false, which both readers accept as "no roots". An object with
// no members would be refused by them as empty.
template <typename Roots>
void writeRoots(q7::json::Writer& writer, const Roots& roots) {
    if (roots.empty()) {
        writer.Bool(false);
        return;
    }
    writer.StartObject();
    // Names come out in the map's key order.
    for (const auto& [name, path] : roots) {
        jsontext::putKey(writer, name);
        writePath(writer, path);
    }
    writer.EndObject();
}

// Writes sandboxRoots even when the map is empty (as false), because readMapping requires the key.
template <typename Mapping>
void writeMapping(q7::json::Writer& writer, const Mapping& mapping) {
    writer.StartObject();
    jsontext::putMember(writer, "userName", mapping.userName);
    writer.Key("sandboxRoots");
    writeRoots(writer, mapping.sandboxRoots);
    writer.EndObject();
}

// Each member is keyed by the record's own userName and holds only its roots, so the key a record
// is held under is not written.
template <typename Mapping>
void writeMapForm(q7::json::Writer& writer, const std::map<std::string, Mapping>& mappings) {
    writer.StartObject();
    for (const auto& entry : mappings) {
        jsontext::putKey(writer, entry.second.userName);
        writeRoots(writer, entry.second.sandboxRoots);
    }
    writer.EndObject();
}

// Holds only for a boolean false scalar. Integer 0, true, null or an empty string do not count.
inline bool isFalse(const q7::JsonNode& node) {
    return node.isScalar() && node.scalarTag() == q7::JsonNode::Bool && !node.boolValue();
}

// Stops at the first error; see the header of each record for what the
// target holds then.
template <Side side, typename Path>
void readPath(const q7::JsonNode& node, Path& path) {
    // A bare string is a File root with only its path. The client resets the whole record first,
    // so no earlier S3 or share settings survive. The server builds the record from the text.
    if (node.isScalar()) {
        if (node.scalarTag() == q7::JsonNode::String) {
            if constexpr (side == Side::Server) {
                path = Path(node.text());
            } else {
                path = Path();
                path.path = node.text();
            }
        } else {
            // Any scalar that is not a string is reported, and the path is left as it was.
            reportReadError(node, kNotString);
        }
        return;
    }
    // Sequences and any other node that is neither scalar nor mapping.
    if (node.type() != q7::JsonNode::Mapping) {
        reportReadError(node, kUnknownFormat);
        return;
    }
    std::string type;
    // requiredValue returns false when the member is absent or unreadable; the path is still
    // unchanged at this point.
    if (!node.requiredValue("type", type)) return;
    if (type == "S3") {
        path.type = Path::S3;
        // Resetting the S3 settings makes absent optional members take the record's defaults
        // (verifySSL and useVirtualAdressing true, proxyPort 0) instead of values from an earlier
        // read.
        path.s3Bucket = typename Path::S3Bucket();
        auto& s3 = path.s3Bucket;
        // Returning here leaves the type set to S3 with the bucket only partly filled.
        if (!node.requiredValue("bucketName", s3.bucketName)) return;
        if (!node.requiredValue("accessKeyId", s3.accessKeyId)) return;
        if (!node.requiredValue("secretKey", s3.secretKey)) return;
        node.value("sessionToken", s3.sessionToken);
        node.value("scheme", s3.scheme);
        node.value("region", s3.region);
        node.value("endpointOverride", s3.endpointOverride);
        node.value("proxyScheme", s3.proxyScheme);
        node.value("proxyHost", s3.proxyHost);
        node.value("proxyPort", s3.proxyPort);
        node.value("proxyUserName", s3.proxyUserName);
        node.value("proxyPassword", s3.proxyPassword);
        node.value("verifySSL", s3.verifySSL);
        node.value("caPath", s3.caPath);
        node.value("caFile", s3.caFile);
        node.value("path", path.path);
        node.value("useVirtualAdressing", s3.useVirtualAdressing);
        return;
    }
    if (type == "File") {
        path.type = Path::File;
        // In the object form, path is required for File but optional for S3.
        if (!node.requiredValue("path", path.path)) return;
        auto& share = path.fileNetShare;
        node.value("shareName", share.shareName);
        node.value("userName", share.userName);
        node.value("password", share.password);
        // The server accepts only File objects without a share. A non-empty shareName is refused.
        // Without one, a userName or password member is refused whenever it is present. Example:
        // {"type":"File","path":"/d","userName":""} passes on the client but is refused on the
        // server. The fields are already read when the error is reported.
        if constexpr (side == Side::Server) {
            if (!share.shareName.empty()) {
                reportReadError(node, kShareCredentials);
            } else if (node.find("userName") || node.find("password")) {
                // Even empty ones: share credentials make no sense without a
                // share, and a client sending them has misunderstood the form.
                reportReadError(node, kShareUser);
            }
        }
        return;
    }
    // Any other type text, including case variants such as "s3", is refused.
    reportReadError(node, kUnknownType);
}

template <typename Mapping>
void readMapping(const q7::JsonNode& node, Mapping& mapping) {
    // Starting from a fresh record means that after an error the target holds only what was read
    // before it.
    mapping = Mapping();
    if (!node.requiredValue("userName", mapping.userName)) return;
    const q7::JsonNode* roots = node.find("sandboxRoots");
    if (!roots) {
        reportReadError(node, kRootsMissing);
    } else if (roots->type() == q7::JsonNode::Mapping) {
        *roots >> mapping.sandboxRoots;
        // An empty object is read and then refused. false is the only way to say "no roots", and
        // it leaves the map empty.
        if (mapping.sandboxRoots.empty()) reportReadError(node, kRootsEmpty);
    } else if (!isFalse(*roots)) {
        // Anything other than an object or false, such as true or a string, is refused; the
        // userName already read stays.
        reportReadError(node, kRootsKind);
    }
}

// Each member's key becomes both the map key and the record's userName; its value is an object of
// roots, or false for none. The map is cleared first and an error ends the loop. For example, with
// {"a":false,"b":{},"c":false}, "a" is kept, "b" is refused and "c" is never read.
template <typename Mapping>
void readMapForm(const q7::JsonNode& node, std::map<std::string, Mapping>& mappings) {
    mappings.clear();
    if (node.type() != q7::JsonNode::Mapping) {
        reportReadError(node, kMapKind);
        return;
    }
    for (const auto& [userName, value] : node.members()) {
        Mapping mapping;
        mapping.userName = userName;
        if (value->type() == q7::JsonNode::Mapping) {
            *value >> mapping.sandboxRoots;
            if (mapping.sandboxRoots.empty()) {
                // The error is reported against the whole map node, not against the failing
                // member.
                reportReadError(node, kMapEntryEmpty);
                return;
            }
        } else if (!isFalse(*value)) {
            reportReadError(node, kMapEntryKind);
            return;
        }
        mappings.emplace(userName, std::move(mapping));
    }
}

} // namespace kz::tidewheel::sandboxjson
