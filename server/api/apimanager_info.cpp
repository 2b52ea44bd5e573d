// Methods that describe the server: its information, licences, event log,
// and the diagnostic methods.

#include "server/api/apimanager.h"

namespace kz {

void APIManager::addInfoMethodHandlers(std::map<std::string, MethodHandler>&) {}

} // namespace kz
