// One directory entry as reported to API clients. A plain value shared by
// the client, which reads it from listings, and the server, which fills and
// writes it.
#pragma once

#include <cstdint>
#include <string>

namespace q7::json {
class Writer;
}

namespace kz {

struct Stat {
    // Bits of type.
    static constexpr uint16_t kTypeLink = 1;
    static constexpr uint16_t kTypeDirectory = 2;
    static constexpr uint16_t kTypeFile = 4;
    static constexpr uint16_t kTypeDrive = 8; // a root of the user's sandbox

    std::string name;
    std::string hash; // file hash text, empty when none
    uint16_t type = 0;
    uint16_t feature = 0;
    int32_t access = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    uint64_t mtimeus = 0; // mtime in microseconds: never a fraction of a second
};

// One object: "name", "type", "feature", "size", "mtime", "mtimeus",
// "access", and "hash" only when there is one.
q7::json::Writer& operator<<(q7::json::Writer& writer, const Stat& entry);

} // namespace kz
