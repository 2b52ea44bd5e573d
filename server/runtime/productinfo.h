// The product description that the server hands to telemetry when it opens a
// session: what is running and where it was built. Filled by the server
// command at start-up; the telemetry manager keeps only a reference, so it
// must outlive the manager.
#pragma once

#include <string>

namespace kz {

struct ProductInfo {
    std::string product;
    std::string platform;
    std::string buildRevision;
    std::string architecture;
    std::string buildTime;
    std::string version;
};

} // namespace kz
