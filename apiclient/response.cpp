#include "apiclient/response.h"

#include "arch/Debug.h"

#include <stdexcept>

namespace kz {

void operator>>(const q7::JsonNode& node, Stat& entry) {
    node.value("name", entry.name);
    node.value("type", entry.type);
    node.value("size", entry.size);
    node.value("mtime", entry.mtime);
    node.value("mtimeus", entry.mtimeus);
    node.value("access", entry.access);
    // A hash belongs to one listing only: never carried over from before.
    if (!node.value("hash", entry.hash)) entry.hash.clear();
}

} // namespace kz

namespace kz::tidewheel {

namespace {

void readStatus(const q7::JsonNode& node, Response& response) {
    node.requiredValue("success", response.success);
    node.value("errorType", response.errorType);
    node.requiredValue("message", response.message);
}

} // namespace

void operator>>(const q7::JsonNode& node, Response& response) {
    readStatus(node, response);
    // A deep copy: the reply's own tree goes away with its reader.
    response.returnValue = node["return"];
    response.tree.reset();
}

void takeReply(const std::shared_ptr<q7::JsonReader>& reader, Response& response) {
    const q7::JsonNode& document = reader->document();
    readStatus(document, response);
    const q7::JsonNode* value = document.type() == q7::JsonNode::Mapping ? document.find("return") : nullptr;
    if (!value) {
        response.returnValue = q7::JsonNode();
        response.tree.reset();
        return;
    }
    // The node was built by the reader and is not const; its children stay
    // in the reader's pool, which the record now keeps.
    response.returnValue = std::move(const_cast<q7::JsonNode&>(*value));
    response.tree = reader;
}

void operator>>(const q7::JsonNode& node, FileListing& listing) {
    node.value("path", listing.path);
    node.value("error", listing.error);
    node.value("files", listing.files);
    node.value("supportedHashType", listing.supportedHashTypes);
}

void reportReadError(const q7::JsonNode& node, const std::string& message) {
    Q7_ERROR("%s", message.c_str());
    if (node.useExceptions()) throw std::runtime_error(message);
}

} // namespace kz::tidewheel
