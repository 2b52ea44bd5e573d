// The API server's hooks as the API manager answers them. The connection
// record, its login and the API triggers grow here as those parts of the
// manager are built; until then a connection starts unauthenticated.

#include "server/api/apimanager.h"

#include "arch/JsonNode.h"

namespace kz {


std::unique_ptr<APIServer::ConnectionData> APIManager::handleOnConnect(ConnectionType, const NetAddress&) {
    return std::make_unique<ConnectionData>();
}

bool APIManager::handleOnWebsocketConnect(APIServer::ConnectionData* data, const NetAddress&, const std::string&) {
    return data != nullptr;
}

void APIManager::handleOnDisconnect(APIServer::ConnectionData*, const NetAddress&) {}

void APIManager::handleOnOutputSetup(const InputParams& in, OutputParams& out) {
    auto* data = dynamic_cast<ConnectionData*>(in.connectionData);
    if (!data) return;
    // A finished login is adopted here, on the connection's own thread, so
    // the user never changes while a handler of this connection runs.
    if (data->authRequest && RequestDataBase::isReady(data->authRequest->getState())) {
        if (data->pendingUser && data->pendingUser->isAuthed()) data->user = data->pendingUser;
        data->authRequest.reset();
        data->pendingUser.reset();
    }
    if (data->user && !data->authRequest && data->user->tokenUser()) out.result.setTokenUserFlag(1);
}

void APIManager::handleOnCommandComplete(const std::string&, bool, const q7::JsonNode&, const OutputParams&) {}

} // namespace kz
