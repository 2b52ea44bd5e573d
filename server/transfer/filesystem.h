// Local file services shared by listings and state files: the hash types a
// listing can report, and the private JSON state files every persistent
// record of the server goes through.
//
// Thread safety: nothing here holds state; every function may run on any
// thread. Two saves of one path must not overlap, since both write the same
// temporary file: each owner saves a given path from one thread at a time.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace q7 {
class JsonReader;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

// Hash types as bits of a mask, their names, and the hash text in which a
// hash travels: the name, ":" and the lower-case hexadecimal digest.
class FileHashType {
public:
    enum Type : uint32_t {
        MD5 = 2,
        SHA1 = 4, // named for listings of object storage; never computed locally
        S3 = 8,   // the entity tag of a multipart upload in this server's part size
    };

    // Names compare without regard to ASCII case; unknown names add nothing.
    static uint32_t stringsToHashType(const std::vector<std::string>& names);
    // The names of the mask's bits, always in the order md5, sha1, s3.
    static std::vector<std::string> hashTypeToStrings(uint32_t mask);
    // A type that is not exactly one known bit gives an empty name, so the
    // result then starts with ":".
    static std::string prefixHash(uint32_t type, const std::string& hash);
};

// A JSON state file that only the server's user may read or write. A save
// writes "<path>.tmp" and renames it over the path, so a reader sees either
// the old document or the new one, never a mix. The data is not synced
// before the rename: periodic saves would all pay for it, and only an
// operating-system crash or power loss can expose the gap.
class PrivateJsonFile {
public:
    enum Status : uint32_t {
        Success = 0,
        FileNotFound = 1,
        FileIOError = 2,
        InvalidPermissions = 3, // not a private file, or the temporary file could not be made
        InvalidData = 4,        // unparsable on load; an incomplete document on save
    };

    // On Success the reader holds the document. The reader is switched to
    // report errors by exception for this and later loads.
    static Status load(const boost::filesystem::path& path, q7::JsonReader& reader);
    // Writes the writer's text exactly as it stands. The only log lines of
    // this class are the two ERROR lines of a failed write or rename.
    static Status save(const boost::filesystem::path& path, const q7::json::Writer& writer);
    static const char* errorToString(Status status);
};

} // namespace kz
