// Transfer creation: a finished manifest and a destination become a sending transfer.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addTransferCreationMethods(Handlers&) {}

} // namespace kz::methods
