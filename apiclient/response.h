// What the API client takes from a server's replies: the reply record, a
// file listing with its entries, and the error report of the client's own
// readers.
//
// Replies are read with exceptions off: a reader's problems are logged on
// ERROR and reading goes on, so a record holds what could be read. Plain
// values owned by the caller; a reader fills a fresh or a used record.
#pragma once

#include "apiclient/stat.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"

#include <memory>
#include <string>
#include <vector>

namespace kz {

// "name", "type", "size", "mtime", "mtimeus", "access", "hash", each
// optional and keeping its member when absent, except that an absent "hash"
// empties the hash. "feature" is not read.
void operator>>(const q7::JsonNode& node, Stat& entry);

} // namespace kz

namespace kz::tidewheel {

// The client's parsed reply; distinct from the server's kz::Response.
struct Response {
    bool success = false;
    std::string message;
    std::string errorType; // a kz::ErrorType name, kept as text
    // "return"; Undefined when none. A record filled by takeReply leaves the
    // value's members in the parsed reply that `tree` keeps alive; a copy of
    // the record, or of the value, owns all of its own.
    q7::JsonNode returnValue;
    std::shared_ptr<const q7::JsonReader> tree;
};

struct FileListing {
    std::string path;
    std::string error;
    std::vector<kz::Stat> files;
    std::vector<std::string> supportedHashTypes;
};

// "success" and "message" required, "errorType" optional, "return" copied.
void operator>>(const q7::JsonNode& node, Response& response);
// The same fields from a parsed reply, whose "return" is taken over rather
// than copied: a large reply then exists as one tree, not two. The reader
// must not be used for anything else afterwards.
void takeReply(const std::shared_ptr<q7::JsonReader>& reader, Response& response);
// "path" and "error" optional; "files" replaces the entries; the hash kinds
// come from "supportedHashType", singular as servers write it.
void operator>>(const q7::JsonNode& node, FileListing& listing);

// Logs the message on ERROR and, when the node uses exceptions, throws it as
// a plain std::runtime_error (not one of the JSON error types).
void reportReadError(const q7::JsonNode& node, const std::string& message);

} // namespace kz::tidewheel
