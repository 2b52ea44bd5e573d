// Listing the caller's file space: one path, a batch of paths, the roots, and disk usage.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addFileListingMethods(Handlers&) {}

} // namespace kz::methods
