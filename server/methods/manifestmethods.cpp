// Manifests: create one from file mappings and follow its scan, read it and its files, list and delete manifests.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addManifestMethods(Handlers&) {}

} // namespace kz::methods
