// The receiving side: incoming sources and transfers, their control, and the keys allowed to send.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addReceiveMethods(Handlers&) {}

} // namespace kz::methods
