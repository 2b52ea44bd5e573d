#include "apiclient/filesrcdata.h"

#include "apiclient/jsontext.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"

namespace kz::tidewheel {

using jsontext::putKey;
using jsontext::putString;

q7::json::Writer& operator<<(q7::json::Writer& writer, TransferFlags value) {
    writer.Uint(value);
    return writer;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, OverwriteMode value) {
    writer.Uint(value);
    return writer;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, MinCipher value) {
    writer.Uint(value);
    return writer;
}

uint32_t rwxToAccess(const std::string& text) {
    uint32_t access = 0;
    for (char c : text) {
        if (c == 'r') access |= 4;
        else if (c == 'w') access |= 2;
        else if (c == 'x') access |= 1;
    }
    return access;
}

namespace {

void writeList(q7::json::Writer& writer, const char* key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    writer.Key(key);
    writer.StartArray();
    for (const std::string& item : list) putString(writer, item);
    writer.EndArray();
}

// "access" of the request form: null is 0, an integer gives its low 32
// bits, a text its permission letters.
void readAccess(const q7::JsonNode& node, const q7::JsonNode& value, int32_t& access) {
    if (value.isScalar()) {
        switch (value.scalarTag()) {
        case q7::JsonNode::Null: access = 0; return;
        case q7::JsonNode::Integer:
        case q7::JsonNode::UnsignedInteger: access = static_cast<int32_t>(static_cast<uint32_t>(value.uintValue())); return;
        case q7::JsonNode::String: access = static_cast<int32_t>(rwxToAccess(value.text())); return;
        default: break;
        }
    }
    node.throwException("Expected int or string", q7::JsonNode::Runtime);
}

} // namespace

q7::json::Writer& operator<<(q7::json::Writer& writer, const FileSrcData& record) {
    if (record.flags == 0 && record.include.empty() && record.exclude.empty()) {
        putString(writer, record.src);
        return writer;
    }
    writer.StartObject();
    jsontext::putMember(writer, "src", record.src);
    writeList(writer, "include", record.include);
    writeList(writer, "exclude", record.exclude);
    if (record.flags != 0) {
        writer.Key("flags");
        writer.Uint(record.flags);
        writer.Key("size");
        writer.Uint64(record.size);
        writer.Key("access");
        writer.Int(record.access);
        writer.Key("mtimeus");
        writer.Uint64(record.mtimeus);
    }
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, FileSrcData& record) {
    record = FileSrcData();
    if (node.isScalar() && node.scalarTag() == q7::JsonNode::String) {
        record.src = node.text();
        return;
    }
    if (node.value("srcPath", record.src)) {
        // An entry of a manifest's file list: explicit only with a size.
        if (!node.value("fileSize", record.size)) return;
        bool emptyDir = false;
        node.value("isEmptyDir", emptyDir);
        record.flags = emptyDir ? 2 : 4;
        bool executable = false;
        node.value("executable", executable);
        record.access = executable ? 1 : 0;
        node.value("modificationTime", record.mtimeus);
        return;
    }
    if (!node.requiredValue("src", record.src)) return;
    node.value("include", record.include);
    node.value("exclude", record.exclude);
    if (!node.value("size", record.size)) return;
    if (!node.value("flags", record.flags)) record.flags = 4;
    node.value("mtimeus", record.mtimeus);
    if (const q7::JsonNode* access = node.find("access")) readAccess(node, *access, record.access);
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const std::map<std::string, std::string>& map) {
    writer.StartObject();
    for (const auto& [key, value] : map) {
        putKey(writer, key);
        putString(writer, value);
    }
    writer.EndObject();
    return writer;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const FileMappings& map) {
    writer.StartObject();
    for (const auto& [path, record] : map) {
        putKey(writer, path.string());
        writer << record;
    }
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, FileMappings& map) {
    map.clear();
    if (node.type() != q7::JsonNode::Mapping) return;
    for (const auto& [key, child] : node.members()) {
        FileSrcData record;
        *child >> record;
        // Members come in byte order, which is nearly always the paths'
        // element order too: hinting at the end makes a large request cost
        // one or two path comparisons per entry instead of a tree walk.
        // Like emplace, it keeps the first of two keys that name one path.
        map.emplace_hint(map.end(), boost::filesystem::path(key), std::move(record));
    }
}

} // namespace kz::tidewheel
