// Changing the caller's file space: make a directory, make a file, remove, move.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addFileChangeMethods(Handlers&) {}

} // namespace kz::methods
