// Server administration: the wrangler registry, users' sandbox mappings and the bandwidth limits.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addAdministrationMethods(Handlers&) {}

} // namespace kz::methods
