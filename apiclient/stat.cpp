/*
 * Writes one directory entry as a JSON object with fixed members in a fixed order. Only the hash
 * is left out, and only when it is empty; the reader in response.cpp turns an absent hash back
 * into an empty one.
 */
#include "apiclient/stat.h"

#include "apiclient/jsontext.h"
#include "arch/JsonWriter.h"

namespace kz {

q7::json::Writer& operator<<(q7::json::Writer& writer, const Stat& entry) {
    using tidewheel::jsontext::putMember;
    writer.StartObject();
    putMember(writer, "name", entry.name);
    writer.Key("type");
    writer.Uint(entry.type);
    writer.Key("feature");
    writer.Uint(entry.feature);
    writer.Key("size");
    writer.Uint64(entry.size);
    writer.Key("mtime");
    writer.Int64(entry.mtime);
    writer.Key("mtimeus");
    writer.Uint64(entry.mtimeus);
    writer.Key("access");
    writer.Int(entry.access);
    if (!entry.hash.empty()) putMember(writer, "hash", entry.hash);
    writer.EndObject();
    return writer;
}

} // namespace kz
