// Values that manifest and transfer requests carry: the transfer settings,
// access bits from an "rwx" text, the file-source record of a manifest
// request and the two map forms in which a request names its files.
//
// Plain values, no locking.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz::tidewheel {

// 32-bit settings sent as plain numbers. The client names no values and
// writes whatever number it is given; which values a server accepts is the
// server's concern.
//   TransferFlags: 1 reads, 2 writes, 4 preserve modification time,
//                  8 do not overwrite a newer destination file.
//   OverwriteMode: 2 same size or empty only, 3 never, 4 always,
//                  5 always, keeping the previous version.
//   MinCipher:     0 any, 1 authenticated, 2 encrypting, 3 AES-256-GCM only.
enum TransferFlags : uint32_t {};
enum OverwriteMode : uint32_t {};
enum MinCipher : uint32_t {};

q7::json::Writer& operator<<(q7::json::Writer& writer, TransferFlags value);
q7::json::Writer& operator<<(q7::json::Writer& writer, OverwriteMode value);
q7::json::Writer& operator<<(q7::json::Writer& writer, MinCipher value);

// Access bits from permission letters: r 4, w 2, x 1; every other character
// (upper case included) is skipped.
uint32_t rwxToAccess(const std::string& text);

// One source of a manifest: a path to scan (flags 0) with include and
// exclude patterns, or an explicit entry whose flags is a file-type bit
// (2 empty directory, 4 regular file) with its size, time and access.
struct FileSrcData {
    std::string src;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    uint16_t flags = 0;
    uint64_t size = 0;
    uint64_t mtimeus = 0;
    int32_t access = 0;
};

// A scan source without patterns is a bare string; a scan source with
// patterns an object {"src", ["include"], ["exclude"]}; an explicit entry
// adds "flags", "size", "access" and "mtimeus".
q7::json::Writer& operator<<(q7::json::Writer& writer, const FileSrcData& record);
// Accepts the bare string, the listing form ("srcPath", "fileSize",
// "isEmptyDir", "executable", "modificationTime") and the request form
// ("src" required; "flags", "mtimeus" and "access" only beside "size").
void operator>>(const q7::JsonNode& node, FileSrcData& record);

using FileMappings = std::map<boost::filesystem::path, FileSrcData>;

// A JSON object of string values in ascending byte order of the keys.
q7::json::Writer& operator<<(q7::json::Writer& writer, const std::map<std::string, std::string>& map);
// A JSON object keyed by the destination path's text.
q7::json::Writer& operator<<(q7::json::Writer& writer, const FileMappings& map);
// Replaces the map's content. Keys naming one path (a//b and a/b) keep the
// member that sorts first; a node that is not a mapping leaves the map
// empty.
void operator>>(const q7::JsonNode& node, FileMappings& map);

} // namespace kz::tidewheel
