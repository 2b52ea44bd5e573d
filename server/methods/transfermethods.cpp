// Transfer queries and control: read, list and wait for transfers; suspend, resume, reprioritise, rate-limit, fail and delete them.
//
// The handlers are thin: the destination manager checks the caller, finds
// the record and applies the access rule; the changes themselves happen
// later on the transfer's "sender" thread, so the asynchronous methods
// answer with a request id before the change is made.

#include "server/methods/apimethods.h"
#include "server/methods/methodsupport.h"

#include "apiclient/sendrate.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/api/apijsonforms.h"
#include "server/destinations/destinationmanager.h"
#include "server/destinations/transferoutput.h"

#include <string>

namespace kz::methods {

namespace {

using InputParams = APIManager::InputParams;
using OutputParams = APIManager::OutputParams;
using IsAliveFn = APIManager::IsAliveFn;

constexpr uint64_t kReadTransfers = 0x4000;
constexpr uint64_t kControlTransfers = 0x8000;
constexpr uint64_t kDeleteTransfers = 0x10000;
// A wait looks at the transfer this often, so that it answers within a few
// milliseconds of the transfer's end (a look is one locked copy of the
// transfer's state); the client is still checked, and sent its heartbeat,
// about once a second of waiting.
constexpr uint32_t kWaitForTransferPollMs = 20;

const q7::JsonNode::Bounds<std::string> kNotEmpty{true};

std::string readTransferId(const InputParams& in) {
    std::string transferId;
    in.parameters->requiredValue("transferId", transferId, kNotEmpty);
    return transferId;
}

// Registers the sender's request with the connection's registry and writes
// its id, then queues the save of transfers: the save reaches the sender's
// queue after the change, so it writes the changed transfer.
template <typename T>
bool answerRequestId(APIManager& manager, const InputParams& in, OutputParams& out, const AsyncResponse<T>& response,
                     const std::function<void(q7::json::Writer&)>& resultEmitter, const char* message) {
    if (!response.success()) return answerFailure(out, response);
    writeRequestId(out, registerRequest(manager, in, response.requestData(), resultEmitter));
    manager.queueSave(&APIManager::serializeTransfers);
    out.message = message;
    return true;
}

// The result emitter of a request whose result is the transfer id.
std::function<void(q7::json::Writer&)> transferIdResult(APIManager& manager,
                                                        const AsyncResponse<std::string>& response) {
    const boost::intrusive_ptr<RequestData<std::string>> data = response.requestData();
    return [&manager, data](q7::json::Writer& writer) { manager.emitResult<std::string>(data, writer, "transferId"); };
}

bool handleSendGetTransfer(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kReadTransfers)) return false;
    const std::string transferId = readTransferId(in);
    bool completeFlags = false;
    in.parameters->value("getCompleteFlags", completeFlags);
    const UserPtr& user = callerOf(manager, in);
    const Outcome<TransferOutput> found = manager.destinationManager().getTransfer(user, transferId, completeFlags);
    if (!found.success()) return answerFailure(out, found);
    writeTransferOutput(out.result, found.value(), user);
    out.message = "Transfer state read.";
    return true;
}

bool handleSendGetTransfers(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kReadTransfers)) return false;
    APIFilter filter;
    in.parameters->value("destinationId", filter.destinationId, kNotEmpty);
    uint32_t limit = 0;
    in.parameters->value("limit", limit);
    filter.limit = limit;
    in.parameters->value("before", filter.before, kNotEmpty);
    in.parameters->value("after", filter.after, kNotEmpty);
    const UserPtr& user = callerOf(manager, in);
    const Outcome<std::vector<TransferOutput>> found = manager.destinationManager().getTransfers(user, filter);
    if (!found.success()) return answerFailure(out, found);
    out.result.StartArray();
    for (const TransferOutput& transfer : found.value()) writeTransferOutput(out.result, transfer, user);
    out.result.EndArray();
    out.message = "Transfers read.";
    return true;
}

bool handleSendWaitForTransfer(APIManager& manager, const InputParams& in, OutputParams& out,
                               const IsAliveFn& isAlive) {
    if (!manager.checkAuthed(in, out, kReadTransfers)) return false;
    const std::string transferId = readTransferId(in);
    const UserPtr& user = callerOf(manager, in);
    DestinationManager& destinations = manager.destinationManager();
    Outcome<TransferOutput> found = destinations.getTransfer(user, transferId, false);
    if (!found.success()) return answerFailure(out, found);
    // Each look fetches the transfer again: a failure (the transfer deleted
    // meanwhile) ends the wait with that failure.
    const bool ended = blockUntil(
        [&] {
            found = destinations.getTransfer(user, transferId, false);
            return !found.success() || !found.value().state.isProcessing();
        },
        isAlive, kWaitForTransferPollMs, out);
    if (!ended) return false;
    if (!found.success()) return answerFailure(out, found);
    writeTransferOutput(out.result, found.value(), user);
    manager.queueSave(&APIManager::serializeTransfers);
    manager.queueSave(&APIManager::serializeDestinations);
    out.message = "Transfer finished.";
    return true;
}

bool handleSendSuspendTransferAsync(APIManager& manager, const InputParams& in, OutputParams& out,
                                    const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kControlTransfers)) return false;
    const std::string transferId = readTransferId(in);
    const AsyncResponse<std::string> response =
        manager.destinationManager().suspendTransferAsync(callerOf(manager, in), transferId);
    return answerRequestId(manager, in, out, response, transferIdResult(manager, response),
                           "Transfer unschedule requested.");
}

bool handleSendResumeTransferAsync(APIManager& manager, const InputParams& in, OutputParams& out,
                                   const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kControlTransfers)) return false;
    const std::string transferId = readTransferId(in);
    const AsyncResponse<std::string> response =
        manager.destinationManager().resumeTransferAsync(callerOf(manager, in), transferId);
    return answerRequestId(manager, in, out, response, transferIdResult(manager, response),
                           "Transfer resume requested.");
}

bool handleSendSetTransferPriorityAsync(APIManager& manager, const InputParams& in, OutputParams& out,
                                        const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kControlTransfers)) return false;
    const std::string transferId = readTransferId(in);
    uint32_t priority = 100;
    const bool hasPriority = in.parameters->value("priority", priority);
    std::string lane;
    const bool hasLane = in.parameters->value("priorityLane", lane, kNotEmpty);
    const AsyncResponse<std::string> response = manager.destinationManager().setTransferPriorityAsync(
        callerOf(manager, in), transferId, hasPriority, priority, hasLane, lane);
    return answerRequestId(manager, in, out, response, transferIdResult(manager, response),
                           "Transfer priority change requested.");
}

bool handleSendSetTransferSendRateMaxAsync(APIManager& manager, const InputParams& in, OutputParams& out,
                                           const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kControlTransfers)) return false;
    const std::string transferId = readTransferId(in);
    tidewheel::SendRate rate;
    in.parameters->requiredValue("sendRateMax", rate);
    const AsyncResponse<float> response =
        manager.destinationManager().setTransferSendRateMaxAsync(callerOf(manager, in), transferId, rate);
    const boost::intrusive_ptr<RequestData<float>> data = response.requestData();
    return answerRequestId(
        manager, in, out, response,
        [&manager, data](q7::json::Writer& writer) { manager.emitSendRateResult(data, writer, "sendRateMax"); },
        "Transfer max send rate change requested.");
}

bool handleSendFailTransfer(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kControlTransfers)) return false;
    const std::string transferId = readTransferId(in);
    std::string message;
    in.parameters->value("message", message);
    // Whether the transfer can still be failed is decided on the sender's
    // thread; the caller learns only that the request was accepted.
    const AsyncResponse<std::string> response =
        manager.destinationManager().failTransfer(callerOf(manager, in), transferId, message);
    if (!response.success()) return answerFailure(out, response);
    manager.queueSave(&APIManager::serializeTransfers);
    manager.queueSave(&APIManager::serializeDestinations);
    out.message = "Requested that the transfer fail.";
    return true;
}

bool handleSendDeleteTransfer(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kDeleteTransfers)) return false;
    const std::string transferId = readTransferId(in);
    const Response deleted = manager.destinationManager().deleteTransfer(callerOf(manager, in), transferId);
    if (!deleted.success()) return answerFailure(out, deleted);
    // The deletion gave the manifest's reference back, so manifests are
    // saved too.
    manager.queueSave(&APIManager::serializeManifests);
    manager.queueSave(&APIManager::serializeTransfers);
    manager.queueSave(&APIManager::serializeDestinations);
    out.message = "Transfer deleted.";
    return true;
}

} // namespace

void addTransferMethods(Handlers& handlers) {
    handlers["send.getTransfer"] = handleSendGetTransfer;
    handlers["send.getTransfers"] = handleSendGetTransfers;
    handlers["send.waitForTransfer"] = handleSendWaitForTransfer;
    handlers["send.suspendTransferAsync"] = handleSendSuspendTransferAsync;
    handlers["send.resumeTransferAsync"] = handleSendResumeTransferAsync;
    handlers["send.setTransferPriorityAsync"] = handleSendSetTransferPriorityAsync;
    handlers["send.setTransferSendRateMaxAsync"] = handleSendSetTransferSendRateMaxAsync;
    handlers["send.failTransfer"] = handleSendFailTransfer;
    handlers["send.deleteTransfer"] = handleSendDeleteTransfer;
}

} // namespace kz::methods
