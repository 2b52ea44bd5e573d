// Request methods for sending transfers once they exist: their state, the
// wait for their end, their scheduling, failing and deleting them; and the
// user data of transfers, manifests and tokens.
#include "apiclient/api.h"

#include "apiclient/jsontext.h"
#include "apiclient/sendrate.h"

namespace kz::tidewheel {

// Issues the requests on existing sending transfers and on object user data. Queries, waits,
// failing, deleting and user-data changes build a Command and return through sendCommand. Suspend,
// resume, priority and send-rate changes each have an Async form sent with sendAsyncCommand, which
// returns the request id, and a plain form that passes a lambda calling the Async form to
// waitForResult. Optional arguments are pointers, and a null one leaves its key out.
bool API::getTransfer(const std::string& transferId, const bool* getCompleteFlags, Response* response) {
    Command command("send.getTransfer", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    // getCompleteFlags is optional. Only a non-null pointer adds the key, and false is sent as
    // false.
    if (getCompleteFlags) writeKeyBool(command, "getCompleteFlags", *getCompleteFlags);
    return sendCommand(command.string(), response);
}

// All filters are optional. With all of them null the request carries only the method name.
bool API::getTransfers(const std::string* destinationId, const std::string* before, const std::string* after,
                       const uint32_t* limit, Response* response) {
    Command command("send.getTransfers", mAllowCompression);
    if (destinationId) writeKeyString(command, "destinationId", *destinationId);
    if (before) writeKeyString(command, "before", *before);
    if (after) writeKeyString(command, "after", *after);
    if (limit) writeKeyUint32(command, "limit", *limit);
    return sendCommand(command.string(), response);
}

// Unlike suspend or resume, this wait has no Async form. The call returns only when sendCommand
// does.
bool API::waitForTransfer(const std::string& transferId, Response* response) {
    Command command("send.waitForTransfer", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    return sendCommand(command.string(), response);
}

bool API::suspendTransferAsync(const std::string& transferId, uint64_t& requestId, Response* response) {
    Command command("send.suspendTransferAsync", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::suspendTransfer(const std::string& transferId, Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return suspendTransferAsync(transferId, id, r); },
                         response);
}

bool API::resumeTransferAsync(const std::string& transferId, uint64_t& requestId, Response* response) {
    Command command("send.resumeTransferAsync", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::resumeTransfer(const std::string& transferId, Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return resumeTransferAsync(transferId, id, r); },
                         response);
}

// requestId comes before the optional fields here, whereas the other Async forms take it after
// their arguments. The wrapper below passes the arguments in that order.
bool API::setTransferPriorityAsync(const std::string& transferId, uint64_t& requestId, const uint32_t* priority,
                                   const std::string* priorityLane, Response* response) {
    Command command("send.setTransferPriorityAsync", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    // With both pointers null, only the transfer id is sent.
    if (priority) writeKeyUint32(command, "priority", *priority);
    if (priorityLane) writeKeyString(command, "priorityLane", *priorityLane);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::setTransferPriority(const std::string& transferId, const uint32_t* priority,
                              const std::string* priorityLane, Response* response) {
    return waitForResult(
        [&](uint64_t& id, Response* r) { return setTransferPriorityAsync(transferId, id, priority, priorityLane, r); },
        response);
}

bool API::setTransferSendRateMaxAsync(const std::string& transferId, const SendRate& sendRateMax,
                                      uint64_t& requestId, Response* response) {
    Command command("send.setTransferSendRateMaxAsync", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    // No key-then-value helper is in scope in this file, so the finished check and the two writing
    // steps appear inline.
    if (!command.finished()) {
        jsontext::putKey(command, "sendRateMax");
        // The SendRate is written through its stream operator from sendrate.h, so its JSON shape
        // is defined there.
        command << sendRateMax;
    }
    return sendAsyncCommand(command.string(), requestId, response);
}

// The plain form wraps the Async form through waitForResult, like suspend and resume.
bool API::setTransferSendRateMax(const std::string& transferId, const SendRate& sendRateMax, Response* response) {
    return waitForResult(
        [&](uint64_t& id, Response* r) { return setTransferSendRateMaxAsync(transferId, sendRateMax, id, r); },
        response);
}

bool API::failTransfer(const std::string& transferId, const std::string* message, Response* response) {
    Command command("send.failTransfer", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    // message is optional. Without it, only the transfer id is sent.
    if (message) writeKeyString(command, "message", *message);
    return sendCommand(command.string(), response);
}

bool API::deleteTransfer(const std::string& transferId, Response* response) {
    Command command("send.deleteTransfer", mAllowCompression);
    writeKeyString(command, "transferId", transferId);
    return sendCommand(command.string(), response);
}

// id and key are always sent, but value is optional. A null pointer therefore sends the same keys
// as deleteObjectUserData, and the two requests differ only in their method name.
bool API::updateObjectUserData(const std::string& id, const std::string& key, const std::string* value,
                               Response* response) {
    Command command("send.updateObjectUserData", mAllowCompression);
    writeKeyString(command, "id", id);
    writeKeyString(command, "key", key);
    if (value) writeKeyString(command, "value", *value);
    return sendCommand(command.string(), response);
}

bool API::deleteObjectUserData(const std::string& id, const std::string& key, Response* response) {
    Command command("send.deleteObjectUserData", mAllowCompression);
    writeKeyString(command, "id", id);
    writeKeyString(command, "key", key);
    return sendCommand(command.string(), response);
}

} // namespace kz::tidewheel
