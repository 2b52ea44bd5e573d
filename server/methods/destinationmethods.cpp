// Destinations and connections: create, read, list and delete destinations; read connections and change their parameters, send rate, priority lanes, transfer defaults and pings.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addDestinationMethods(Handlers&) {}

} // namespace kz::methods
