// The connection test, discovery probes and the idle receive ports.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addConnectionTestMethods(Handlers&) {}

} // namespace kz::methods
