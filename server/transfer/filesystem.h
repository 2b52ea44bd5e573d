// Local file services shared by listings and state files: the hash types a
// listing can report; the private JSON state files every persistent record
// of the server goes through come in with privatejsonfile.h.
//
// Thread safety: nothing here holds state; every function may run on any
// thread.
#pragma once

#include "server/runtime/privatejsonfile.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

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

} // namespace kz
