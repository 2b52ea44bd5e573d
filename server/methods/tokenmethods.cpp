// The shared download-token and API-token methods: create, read, list, update and delete.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addTokenMethods(Handlers&) {}

} // namespace kz::methods
