// Transfer queries and control: read, list and wait for transfers; suspend, resume, reprioritise, rate-limit, fail and delete them.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addTransferMethods(Handlers&) {}

} // namespace kz::methods
