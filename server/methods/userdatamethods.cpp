// Setting and deleting one user-data key of any object named by id: destination, transfer, manifest or token.

#include "server/methods/apimethods.h"

namespace kz::methods {

void addUserDataMethods(Handlers&) {}

} // namespace kz::methods
