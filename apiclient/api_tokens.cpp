// Request methods of the client: shared (download) tokens and API tokens.
// All are synchronous on the wire. The shared-token requests carry the
// "send." prefix of the sending side; the API-token ones do not.
#include "apiclient/api.h"

namespace kz::tidewheel {

namespace {

// Builds the shared-token and API-token requests and sends each one synchronously with
// sendCommand. Three local builders return the finished request text for the shapes both families
// share: a single token key, an optional limit, and a token with an optional time limit and
// description. Each family passes its own method name, so the same builder yields, for example,
// "send.getSharedToken" or "getAPIToken". Creation differs between the two families and is written
// out in each create method. Optional arguments are pointers, and a null one leaves its key out of
// the request.
std::string tokenRequest(const char* name, bool compressResponse, const std::string& token) {
    Command command(name, compressResponse);
    writeKeyString(command, "token", token);
    return command.string();
}

std::string limitRequest(const char* name, bool compressResponse, const uint32_t* limit) {
    Command command(name, compressResponse);
    // With limit null the request holds only the method name and the compression setting.
    if (limit) writeKeyUint32(command, "limit", *limit);
    return command.string();
}

std::string updateRequest(const char* name, bool compressResponse, const std::string& token,
                          const uint32_t* timeLimitSeconds, const std::string* description) {
    Command command(name, compressResponse);
    writeKeyString(command, "token", token);
    // Both fields are optional, so an update that gives neither sends only the token.
    if (timeLimitSeconds) writeKeyUint32(command, "timeLimitSeconds", *timeLimitSeconds);
    if (description) writeKeyString(command, "description", *description);
    return command.string();
}

} // namespace

// manifestId is the only required key. Password, download limit, time limit and description follow
// in that order when they are given.
bool API::createSharedToken(const std::string& manifestId, const std::string* password,
                            const uint32_t* downloadLimit, const uint32_t* timeLimitSeconds,
                            const std::string* description, Response* response) {
    Command command("send.createSharedToken", mAllowCompression);
    writeKeyString(command, "manifestId", manifestId);
    if (password) writeKeyString(command, "password", *password);
    if (downloadLimit) writeKeyUint32(command, "downloadLimit", *downloadLimit);
    if (timeLimitSeconds) writeKeyUint32(command, "timeLimitSeconds", *timeLimitSeconds);
    if (description) writeKeyString(command, "description", *description);
    return sendCommand(command.string(), response);
}

bool API::getSharedToken(const std::string& token, Response* response) {
    return sendCommand(tokenRequest("send.getSharedToken", mAllowCompression, token), response);
}

// The shared and API token lists use the same limit builder, so both omit the key the same way
// when limit is null.
bool API::getSharedTokens(const uint32_t* limit, Response* response) {
    return sendCommand(limitRequest("send.getSharedTokens", mAllowCompression, limit), response);
}

bool API::deleteSharedToken(const std::string& token, Response* response) {
    return sendCommand(tokenRequest("send.deleteSharedToken", mAllowCompression, token), response);
}

bool API::updateSharedToken(const std::string& token, const uint32_t* timeLimitSeconds,
                            const std::string* description, Response* response) {
    return sendCommand(
        updateRequest("send.updateSharedToken", mAllowCompression, token, timeLimitSeconds, description), response);
}

// Every argument is optional, so with all of them null the request carries only the method name.
// permissions is written as an unsigned 64-bit number.
bool API::createAPIToken(const std::string* path, const std::string* password, const uint32_t* timeLimitSeconds,
                         const std::string* description, const uint64_t* permissions, Response* response) {
    Command command("createAPIToken", mAllowCompression);
    if (path) writeKeyString(command, "path", *path);
    if (password) writeKeyString(command, "password", *password);
    if (timeLimitSeconds) writeKeyUint32(command, "timeLimitSeconds", *timeLimitSeconds);
    if (description) writeKeyString(command, "description", *description);
    if (permissions) writeKeyUint64(command, "permissions", *permissions);
    return sendCommand(command.string(), response);
}

bool API::getAPIToken(const std::string& token, Response* response) {
    return sendCommand(tokenRequest("getAPIToken", mAllowCompression, token), response);
}

bool API::getAPITokens(const uint32_t* limit, Response* response) {
    return sendCommand(limitRequest("getAPITokens", mAllowCompression, limit), response);
}

// Deletion reuses the single-token builder used for the query; only the method name differs.
bool API::deleteAPIToken(const std::string& token, Response* response) {
    return sendCommand(tokenRequest("deleteAPIToken", mAllowCompression, token), response);
}

bool API::updateAPIToken(const std::string& token, const uint32_t* timeLimitSeconds, const std::string* description,
                         Response* response) {
    return sendCommand(updateRequest("updateAPIToken", mAllowCompression, token, timeLimitSeconds, description),
                       response);
}

} // namespace kz::tidewheel
