// The licence notices of the outside components, by component name. The
// server answers "getThirdPartyLicenses" with it and the client prints the
// same map, so both sides read this one definition.
#pragma once

#include <map>
#include <string>

namespace kz {

// Sorted by name (byte order); constructed before main, never changed.
extern const std::map<std::string, std::string> gLicenseInfo;

} // namespace kz
