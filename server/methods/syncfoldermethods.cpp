// Links between a local folder and a folder on a remote server: register, update, unregister, validate, reset.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addSyncFolderMethods(Handlers&) {}

} // namespace kz::methods
