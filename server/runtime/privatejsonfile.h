// A private JSON state file: read only when it is a regular file of mode
// 0600 owned by the process's user, written through a private temporary
// file renamed over it.
//
// Thread safety: nothing here holds state; every function may run on any
// thread. Two saves of one path must not overlap, since both write the same
// temporary file: each owner saves a given path from one thread at a time.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>

namespace q7 {
class JsonReader;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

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
    // report errors by exception for this and later loads. A silent load
    // logs nothing of the text: for files whose member names are secrets.
    static Status load(const boost::filesystem::path& path, q7::JsonReader& reader, bool silent = false);
    // Writes the writer's text exactly as it stands. The only log lines of
    // this class are the two ERROR lines of a failed write or rename.
    static Status save(const boost::filesystem::path& path, const q7::json::Writer& writer);
    static const char* errorToString(Status status);
};

} // namespace kz
