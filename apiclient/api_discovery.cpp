// Client requests: the connection test of a destination and the discovery
// packets by which two servers learn how datagrams of one reach the other.
#include "apiclient/api.h"

#include "apiclient/filesrcdata.h"
#include "apiclient/jsontext.h"

#include <cmath>

namespace kz::tidewheel {

bool API::testConnection(const std::string& destinationId, const std::string* userName, const std::string* token,
                         const std::string* password, const std::map<std::string, std::string>* userData,
                         Response* response) {
    Command command("send.testConnection", mAllowCompression);
    writeKeyString(command, "destinationId", destinationId);
    if (userName) writeKeyString(command, "userName", *userName);
    if (token) writeKeyString(command, "token", *token);
    if (password) writeKeyString(command, "password", *password);
    if (userData && !command.finished()) {
        jsontext::putKey(command, "userData");
        command << *userData;
    }
    return sendCommand(command.string(), response);
}

bool API::recvDiscoverPacketAsync(float timeoutSeconds, uint64_t& requestId, Response* response) {
    // JSON has no form for NaN or infinity: a request carrying one could
    // only be refused by the server as unreadable, so it is not sent.
    if (!std::isfinite(timeoutSeconds)) {
        if (response) {
            *response = Response();
            response->message = "The discovery time-out must be a finite number of seconds.";
            response->errorType = "InvalidParameter";
        }
        return false;
    }
    Command command("recvDiscoverPacketAsync", mAllowCompression);
    writeKeyFloat(command, "timeoutSeconds", timeoutSeconds);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::sendDiscoverPacketAsync(uint64_t discoverId, const std::string& destinationAddress, uint64_t& requestId,
                                  const uint16_t* destinationPort, Response* response) {
    Command command("sendDiscoverPacketAsync", mAllowCompression);
    writeKeyUint64(command, "discoverId", discoverId);
    writeKeyString(command, "destinationAddress", destinationAddress);
    if (destinationPort) writeKeyUint32(command, "destinationPort", *destinationPort);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::sendDiscoverPacket(uint64_t discoverId, const std::string& destinationAddress,
                             const uint16_t* destinationPort, Response* response) {
    return waitForResult(
        [&](uint64_t& requestId, Response* reply) {
            return sendDiscoverPacketAsync(discoverId, destinationAddress, requestId, destinationPort, reply);
        },
        response);
}

} // namespace kz::tidewheel
