/*
 * Connects the client's SandboxMapping records to the JSON form shared with the server. Each
 * writer and reader forwards to the sandboxjson template of the same level, so the text matches
 * the server's. Paths are read with Side::Client, which skips the server's network-share checks.
 */
#include "apiclient/sandboxmapping.h"

#include "apiclient/sandboxmappingjson.h"

namespace kz::tidewheel {

using sandboxjson::Side;

q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMapping::Path& path) {
    sandboxjson::writePath(writer, path);
    return writer;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMapping& mapping) {
    sandboxjson::writeMapping(writer, mapping);
    return writer;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const SandboxMappings& mappings) {
    sandboxjson::writeMapForm(writer, mappings);
    return writer;
}

void operator>>(const q7::JsonNode& node, SandboxMapping::Path& path) {
    sandboxjson::readPath<Side::Client>(node, path);
}

void operator>>(const q7::JsonNode& node, SandboxMapping& mapping) {
    sandboxjson::readMapping(node, mapping);
}

void operator>>(const q7::JsonNode& node, SandboxMappings& mappings) {
    sandboxjson::readMapForm(node, mappings);
}

} // namespace kz::tidewheel
