// The product description that the server hands to telemetry when it opens a
// session: what is running and where it was built. Filled by the server
// command at start-up; the telemetry manager keeps only a reference, so it
// must outlive the manager.
#pragma once

#include <cstdint>
#include <string>

namespace kz {

struct ProductInfo {
    std::string product;
    std::string platform;
    // Not filled by this build: kept empty.
    std::string edition;
    uint32_t revision = 0;
    std::string architecture;
    // Seconds since the epoch.
    uint64_t buildTime = 0;
    // Named apart from glibc's major()/minor() device macros.
    uint32_t versionMajor = 0;
    uint32_t versionMinor = 0;
    uint32_t versionPatch = 0;

    // "major.minor.patch", as the session record carries it.
    std::string versionText() const {
        return std::to_string(versionMajor) + "." + std::to_string(versionMinor) + "." +
               std::to_string(versionPatch);
    }
};

} // namespace kz
