#pragma once

// What the manifest methods share with the rest of the method library.

#include "server/manifest/manifestmanager.h"

#include <string>

namespace kz::methods {

// Whether a manifest falls within a listing's bounds: before empty or the
// id strictly less than before, and after empty or the id strictly greater
// than after, comparing bytes (a shorter id first on an equal prefix).
bool manifestPredicate(const ManifestManager::ManifestData& manifest, const std::string& before,
                       const std::string& after);

} // namespace kz::methods
