// Request methods for the receiving side: the senders connected to it, the
// transfers it receives and their control, an idle receive port, and the
// keys of the senders it accepts.
#include "apiclient/api.h"

namespace kz::tidewheel {

// Issues the receiver-side requests, most of them in two forms. The Async form builds a Command,
// sends it with sendAsyncCommand and returns the request's id through requestId. The plain form
// passes a lambda that calls the Async form to waitForResult, which supplies the id and Response
// the lambda's parameters receive. The lambdas capture the arguments by reference, so the Async
// form reads the plain form's own parameters. Deleting a transfer has only the synchronous
// sendCommand form.
bool API::recvGetSourcesAsync(uint64_t& requestId, Response* response) {
    Command command("recv.getSourcesAsync", mAllowCompression);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::recvGetSources(Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return recvGetSourcesAsync(id, r); }, response);
}

// getTransferInfo is optional. A null pointer omits the key, while a non-null one sends its value,
// false included.
bool API::recvGetTransfersAsync(const bool* getTransferInfo, uint64_t& requestId, Response* response) {
    Command command("recv.getTransfersAsync", mAllowCompression);
    if (getTransferInfo) writeKeyBool(command, "getTransferInfo", *getTransferInfo);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::recvGetTransfers(const bool* getTransferInfo, Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return recvGetTransfersAsync(getTransferInfo, id, r); },
                         response);
}

// The wire name has no "recv." prefix, unlike the other requests in this group, and it is sent
// exactly as written. Renaming it changes what the server receives.
bool API::recvGetIdlePortAsync(uint64_t& requestId, Response* response) {
    Command command("getIdleReceiverPortAsync", mAllowCompression);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::recvGetIdlePort(Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return recvGetIdlePortAsync(id, r); }, response);
}

// transferId is taken by value here and in the resume pair, so each Async call builds its Command
// from its own copy.
bool API::suspendRecvTransferAsync(std::string transferId, uint64_t& requestId, Response* response) {
    Command command("recv.suspendTransferAsync", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::suspendRecvTransfer(std::string transferId, Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return suspendRecvTransferAsync(transferId, id, r); },
                         response);
}

bool API::resumeRecvTransferAsync(std::string transferId, uint64_t& requestId, Response* response) {
    Command command("recv.resumeTransferAsync", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::resumeRecvTransfer(std::string transferId, Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return resumeRecvTransferAsync(transferId, id, r); },
                         response);
}

// Deletion has no Async counterpart. It goes straight through sendCommand and returns with the
// response.
bool API::deleteRecvTransfer(std::string transferId, Response* response) {
    Command command("recv.deleteTransfer", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    return sendCommand(command.string(), response);
}

// The flag is a plain bool rather than an optional pointer, so the key is always sent, whether
// true or false.
bool API::recvAllowOnlyAuthorizedClientsAsync(bool onlyAuthorizedClientsAllowed, uint64_t& requestId,
                                              Response* response) {
    Command command("recv.allowOnlyAuthorizedClientsAsync", mAllowCompression);
    writeKeyBool(command, "onlyAuthorizedClientsAllowed", onlyAuthorizedClientsAllowed);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::recvAllowOnlyAuthorizedClients(bool onlyAuthorizedClientsAllowed, Response* response) {
    return waitForResult(
        [&](uint64_t& id, Response* r) {
            return recvAllowOnlyAuthorizedClientsAsync(onlyAuthorizedClientsAllowed, id, r);
        },
        response);
}

// The public key is written as an ordinary string value. The add and remove requests carry the
// same key and differ only in their method name.
bool API::recvAddAuthorizedClientAsync(const std::string& clientPublicKey, uint64_t& requestId,
                                       Response* response) {
    Command command("recv.addAuthorizedClientAsync", mAllowCompression);
    writeKeyString(command, "clientPublicKey", clientPublicKey);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::recvAddAuthorizedClient(const std::string& clientPublicKey, Response* response) {
    return waitForResult(
        [&](uint64_t& id, Response* r) { return recvAddAuthorizedClientAsync(clientPublicKey, id, r); }, response);
}

// Same shape as the add request above. Only the method name tells the server to drop the key
// instead of adding it.
bool API::recvRemoveAuthorizedClientAsync(const std::string& clientPublicKey, uint64_t& requestId,
                                          Response* response) {
    Command command("recv.removeAuthorizedClientAsync", mAllowCompression);
    writeKeyString(command, "clientPublicKey", clientPublicKey);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::recvRemoveAuthorizedClient(const std::string& clientPublicKey, Response* response) {
    return waitForResult(
        [&](uint64_t& id, Response* r) { return recvRemoveAuthorizedClientAsync(clientPublicKey, id, r); }, response);
}

} // namespace kz::tidewheel
