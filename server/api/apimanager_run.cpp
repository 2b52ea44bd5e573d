// The server's run: start-up in a fixed order, serving, and shutdown.

#include "server/api/apimanager.h"

namespace kz {

int APIManager::run(const APIParams&, const RecvParams&, TCPSocket&&, TCPSocket&&) {
    return 1;
}

void APIManager::addRunMethodHandlers(std::map<std::string, MethodHandler>&) {}

} // namespace kz
