// The receiving side: incoming sources and transfers, their control, and the keys allowed to send.
//
// A receiver's transfer tables and its socket's settings belong to its
// receive thread, so every operation is queued onto that thread and waited
// for here. The wait never holds the receivers-list mutex: a receive thread
// may take that mutex itself (through the rate balancer) and would then never
// answer. The list is fixed while the server runs, so a copy taken under the
// mutex stays valid.
//
// Suspend, resume and delete act only on a transfer the caller sees in
// "recv.getTransfersAsync" (a wrangler every one, anyone else its own
// user's); the receiver decides that on its own thread, and any other id is
// answered as an unknown one, so that knowing an id lends no control over
// another user's transfer.

#include "server/methods/apimethods.h"
#include "server/methods/methodsupport.h"

#include "arch/Clock.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "arch/Mutex.h"
#include "server/receiver/receiver.h"
#include "server/users/user.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kz::methods {

namespace {

using InputParams = APIManager::InputParams;
using OutputParams = APIManager::OutputParams;
using IsAliveFn = APIManager::IsAliveFn;
using StopFlag = APIManager::ConnectionData::TerminateFlag;
using SourceList = std::vector<Receiver::SourceState>;
using TransferList = std::vector<ReceiverTransfer::TransferState>;

constexpr uint64_t kReadSources = 0x2000000;
constexpr uint64_t kReadTransfers = 0x4000000;
constexpr uint64_t kControlTransfers = 0x8000;
constexpr uint64_t kDeleteTransfers = 0x10000;

// A receive thread answers within one burst of its loop; the waiting thread
// looks this often.
constexpr uint32_t kReceiverPollMs = 1;
// A receive thread waits on its socket and its queue at once, so it answers
// within one pass of its loop, well under a second even while it receives
// at full rate. One that has not answered in this time is stuck, or
// stopped and will never run what is queued: the caller gets an error
// rather than waiting with it for ever.
constexpr uint32_t kReceiverAnswerLimitMs = 10000;
// The client is checked (and sent a heartbeat) this often while a waiting
// method waits.
constexpr uint64_t kAliveCheckUs = 1000000;

// Key and switch changes walk the receivers one after the other; taken for
// the whole walk, it keeps two changes from interleaving, so every receiver
// sees them in the same order and the saved state matches the last one.
// Taken before the receivers-list mutex; no receive thread takes it.
Mutex sKeyChangeMutex;

std::vector<Receiver*> receiversOf(APIManager& manager) {
    std::lock_guard<Mutex> lock(manager.receiversMutex());
    return manager.receivers();
}

// The outcome of work queued on a receive thread, once it ran; the queued
// work's own refusal when nothing was queued. gone() ends the wait when the
// connection goes (a stopped receiver never runs what is still queued);
// time runs on the connection's clock.
template <typename T>
Response awaitReceiver(const AsyncResponse<T>& queued, const Receiver& receiver, const Clock& clock,
                       const std::function<bool()>& gone) {
    if (!queued.success() || !queued.requestData()) return queued;
    const boost::intrusive_ptr<RequestData<T>>& data = queued.requestData();
    const uint64_t deadlineUs = clock.nowUs() + uint64_t{kReceiverAnswerLimitMs} * 1000;
    while (!RequestDataBase::isReady(data->getState())) {
        if (gone()) return Response("API connection unavailable.", APIConnectionUnavailable);
        if (clock.nowUs() >= deadlineUs)
            return Response("The Receiver receiving at port " + std::to_string(receiver.boundPort()) +
                                " did not answer within " + std::to_string(kReceiverAnswerLimitMs / 1000) +
                                " seconds.",
                            OperationFailed);
        clock.sleepMs(kReceiverPollMs);
    }
    if (RequestDataBase::isError(data->getState())) return Response(data->getError(), data->getErrorType());
    return Response();
}

// What the waits of work on the connection's "API requests" thread go by:
// the connection's cancellation flag, which ends them, and its clock.
struct Waits {
    const StopFlag* stop;
    const Clock* clock;
    bool stopped() const { return stop->load(); }
};

template <typename T>
Response awaitReceiver(const AsyncResponse<T>& queued, const Receiver& receiver, const Waits& waits) {
    return awaitReceiver(queued, receiver, *waits.clock, [&waits] { return waits.stopped(); });
}

RequestHandlerResult failWith(const Response& response) { return RequestHandlerResult(response, false); }

// ---- Work functions, on the connection's "API requests" thread ----

RequestHandlerResult doGetSources(APIManager& manager, const Waits& stop, SourceList* sources) {
    sources->clear();
    const std::vector<Receiver*> receivers = receiversOf(manager);
    // Every receiver is asked at once; their answers are joined in list
    // order.
    std::vector<AsyncResponse<SourceList>> asked;
    asked.reserve(receivers.size());
    for (Receiver* receiver : receivers) asked.push_back(receiver->requestSources());
    for (size_t i = 0; i < receivers.size(); ++i) {
        const Response answered = awaitReceiver(asked[i], *receivers[i], stop);
        if (stop.stopped()) return failWith(answered);
        if (!answered.success()) {
            Q7_INFO("Failed to get sources from the Receiver receiving at Port -> %u ",
                    static_cast<unsigned>(receivers[i]->boundPort()));
            continue;
        }
        const SourceList& found = asked[i].requestData()->value();
        sources->insert(sources->end(), found.begin(), found.end());
    }
    return RequestHandlerResult::succeed();
}

RequestHandlerResult doGetTransfers(APIManager& manager, const Waits& stop, const UserPtr& user,
                                    bool getTransferInfo, TransferList* transfers) {
    transfers->clear();
    const std::vector<Receiver*> receivers = receiversOf(manager);
    std::vector<AsyncResponse<TransferList>> asked;
    asked.reserve(receivers.size());
    for (Receiver* receiver : receivers) asked.push_back(receiver->requestTransfers(user, getTransferInfo));
    for (size_t i = 0; i < receivers.size(); ++i) {
        const Response answered = awaitReceiver(asked[i], *receivers[i], stop);
        if (stop.stopped()) return failWith(answered);
        if (!answered.success()) {
            Q7_INFO("Failed to get transfers from the Receiver receiving at Port -> %u ",
                    static_cast<unsigned>(receivers[i]->boundPort()));
            continue;
        }
        const TransferList& found = asked[i].requestData()->value();
        transfers->insert(transfers->end(), found.begin(), found.end());
    }
    return RequestHandlerResult::succeed();
}

// Suspend or resume: the first receiver that has the transfer (for this
// user) decides; otherwise the last receiver's refusal stands.
RequestHandlerResult steerRecvTransfer(APIManager& manager, const Waits& stop, const UserPtr& user,
                                       const std::string& transferId, bool suspend, std::string* result) {
    Response outcome(suspend ? "could not find the transfer to be suspended."
                             : "could not find the transfer to be resumed.",
                     OperationFailed);
    for (Receiver* receiver : receiversOf(manager)) {
        const AsyncResponse<std::string> asked = suspend ? receiver->requestSuspendTransfer(user, transferId)
                                                         : receiver->requestResumeTransfer(user, transferId);
        outcome = awaitReceiver(asked, *receiver, stop);
        if (stop.stopped()) break;
        if (outcome.success()) {
            *result = transferId;
            break;
        }
    }
    return failWith(outcome);
}

RequestHandlerResult doSuspendRecvTransfer(APIManager& manager, const Waits& stop, const UserPtr& user,
                                           const std::string& transferId, std::string* result) {
    return steerRecvTransfer(manager, stop, user, transferId, true, result);
}

RequestHandlerResult doResumeRecvTransfer(APIManager& manager, const Waits& stop, const UserPtr& user,
                                          const std::string& transferId, std::string* result) {
    return steerRecvTransfer(manager, stop, user, transferId, false, result);
}

// Add or remove a key on every receiver in list order. The first refusal
// ends the walk: receivers before it keep the change until the server
// restarts, later ones are not asked, and nothing is saved.
RequestHandlerResult changeAuthorizedClient(APIManager& manager, const Waits& stop, const std::string& key,
                                            bool add, std::vector<std::string>* keys) {
    keys->clear();
    std::lock_guard<Mutex> walk(sKeyChangeMutex);
    for (Receiver* receiver : receiversOf(manager)) {
        const AsyncResponse<std::string> asked =
            add ? receiver->requestAddAuthorizedClient(key) : receiver->requestRemoveAuthorizedClient(key);
        const Response answered = awaitReceiver(asked, *receiver, stop);
        if (!answered.success()) {
            if (add)
                Q7_INFO("Failed to Add authorized client to the Receiver receiving at Port -> %u ",
                        static_cast<unsigned>(receiver->boundPort()));
            else
                Q7_INFO("Failed to remove authorized client from the Receiver receiving at Port -> %u ",
                        static_cast<unsigned>(receiver->boundPort()));
            return failWith(answered);
        }
        const std::string& held = asked.requestData()->value();
        if (!held.empty()) keys->push_back(held);
    }
    // Under the list mutex, which comes before the encryption state's.
    std::lock_guard<Mutex> lock(manager.receiversMutex());
    manager.authorizedClientChanged(add, key);
    return RequestHandlerResult::succeed();
}

RequestHandlerResult doAddAuthorizedClient(APIManager& manager, const Waits& stop,
                                           const std::string& clientPublicKey, std::vector<std::string>* keys) {
    return changeAuthorizedClient(manager, stop, clientPublicKey, true, keys);
}

RequestHandlerResult doRemoveAuthorizedClient(APIManager& manager, const Waits& stop,
                                              const std::string& clientPublicKey, std::vector<std::string>* keys) {
    return changeAuthorizedClient(manager, stop, clientPublicKey, false, keys);
}

RequestHandlerResult doAllowOnlyAuthorizedClients(APIManager& manager, const Waits& stop, bool onlyAuthorized,
                                                  std::vector<bool>* states) {
    states->clear();
    std::lock_guard<Mutex> walk(sKeyChangeMutex);
    for (Receiver* receiver : receiversOf(manager)) {
        const AsyncResponse<bool> asked = receiver->requestAllowOnlyAuthorizedClients(onlyAuthorized);
        const Response answered = awaitReceiver(asked, *receiver, stop);
        if (!answered.success()) {
            Q7_INFO("Failed to enabled Allow Only Authorized Clients to the Receiver receiving at Port -> %u ",
                    static_cast<unsigned>(receiver->boundPort()));
            return failWith(answered);
        }
        states->push_back(asked.requestData()->value());
    }
    std::lock_guard<Mutex> lock(manager.receiversMutex());
    manager.allowOnlyAuthorizedClientsPolicyChanged(onlyAuthorized);
    return RequestHandlerResult::succeed();
}

// ---- Handlers, on the "api conn" thread ----

// Queues work whose result is request data of type T under key, and answers
// the request id with message.
template <typename T, typename Work>
bool queueReceiveWork(APIManager& manager, const InputParams& in, OutputParams& out, const char* key, Work work,
                      const char* message) {
    const boost::intrusive_ptr<RequestData<T>> data = RequestData<T>::create();
    APIManager* const owner = &manager;
    APIManager::ConnectionData& connection = manager.connectionData(in);
    const Waits waits{&connection.terminateFlag, &connection.requests.clock()};
    return queueRequest<T>(
        manager, in, out, data, [owner, waits, data, work] { return work(*owner, waits, &data->value()); }, key,
        message);
}

std::string readTransferId(const InputParams& in) {
    std::string transferId;
    in.parameters->requiredValue("transferId", transferId);
    return transferId;
}

bool handleRecvGetSourcesAsync(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kReadSources)) return false;
    return queueReceiveWork<SourceList>(
        manager, in, out, "sources",
        [](APIManager& owner, const Waits& stop, SourceList* sources) {
            return doGetSources(owner, stop, sources);
        },
        "Sources requested.");
}

bool handleRecvGetTransfersAsync(APIManager& manager, const InputParams& in, OutputParams& out, const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kReadTransfers)) return false;
    bool getTransferInfo = false;
    in.parameters->value("getTransferInfo", getTransferInfo);
    const UserPtr user = callerOf(manager, in);
    return queueReceiveWork<TransferList>(
        manager, in, out, "transfers",
        [user, getTransferInfo](APIManager& owner, const Waits& stop, TransferList* transfers) {
            return doGetTransfers(owner, stop, user, getTransferInfo, transfers);
        },
        "Transfers requested.");
}

bool handleRecvSuspendTransferAsync(APIManager& manager, const InputParams& in, OutputParams& out,
                                    const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kControlTransfers)) return false;
    const std::string transferId = readTransferId(in);
    const UserPtr user = callerOf(manager, in);
    Q7_INFO("handleRecvSuspendTransferAsync :- request to suspend an incoming (receiver transfer) with transferId "
            ":- %s from a userName :- %s",
            transferId.c_str(), user->getUserName().c_str());
    return queueReceiveWork<std::string>(
        manager, in, out, "transferId",
        [user, transferId](APIManager& owner, const Waits& stop, std::string* result) {
            return doSuspendRecvTransfer(owner, stop, user, transferId, result);
        },
        "RecvTransfer unschedule requested.");
}

bool handleRecvResumeTransferAsync(APIManager& manager, const InputParams& in, OutputParams& out,
                                   const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, kControlTransfers)) return false;
    const std::string transferId = readTransferId(in);
    const UserPtr user = callerOf(manager, in);
    Q7_INFO("handleRecvResumeTransferAsync :- request to resume an incoming (receiver transfer) with transferId "
            ":- %s from a userName :- %s",
            transferId.c_str(), user->getUserName().c_str());
    return queueReceiveWork<std::string>(
        manager, in, out, "transferId",
        [user, transferId](APIManager& owner, const Waits& stop, std::string* result) {
            return doResumeRecvTransfer(owner, stop, user, transferId, result);
        },
        "RecvTransfer reschedule requested.");
}

// Answers at once, on the "api conn" thread: each receiver in turn until one
// deleted the transfer; otherwise the last receiver's refusal.
bool handleRecvDeleteTransfer(APIManager& manager, const InputParams& in, OutputParams& out,
                              const IsAliveFn& isAlive) {
    if (!manager.checkAuthed(in, out, kDeleteTransfers)) return false;
    const std::string transferId = readTransferId(in);
    const UserPtr user = callerOf(manager, in);
    const Clock& clock = manager.connectionData(in).requests.clock();
    Response outcome("Could not access transfer '" + transferId + "': Transfer not found.", TransferNotFound);
    for (Receiver* receiver : receiversOf(manager)) {
        const AsyncResponse<bool> asked = receiver->requestDeleteTransfer(user, transferId);
        if (!asked.success() || !asked.requestData()) {
            outcome = asked;
            continue;
        }
        // About once a second of waiting the client is checked (isAlive
        // sends the heartbeat).
        uint64_t lastCheckUs = clock.nowUs();
        const auto gone = [&] {
            if (clock.nowUs() - lastCheckUs < kAliveCheckUs) return false;
            lastCheckUs = clock.nowUs();
            return !isAlive.empty() && !isAlive();
        };
        const Response answered = awaitReceiver(asked, *receiver, clock, gone);
        if (answered.errorType() == APIConnectionUnavailable) return answerFailure(out, answered);
        if (answered.success()) {
            out.message = "Transfer deleted.";
            return true;
        }
        outcome = answered;
    }
    return answerFailure(out, outcome);
}

bool handleRecvAddAuthorizedClientAsync(APIManager& manager, const InputParams& in, OutputParams& out,
                                        const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    std::string key;
    in.parameters->requiredValue("clientPublicKey", key);
    return queueReceiveWork<std::vector<std::string>>(
        manager, in, out, "clientPublicKey",
        [key](APIManager& owner, const Waits& stop, std::vector<std::string>* keys) {
            return doAddAuthorizedClient(owner, stop, key, keys);
        },
        "Add authorized client requested.");
}

bool handleRecvRemoveAuthorizedClientAsync(APIManager& manager, const InputParams& in, OutputParams& out,
                                           const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    std::string key;
    in.parameters->requiredValue("clientPublicKey", key);
    return queueReceiveWork<std::vector<std::string>>(
        manager, in, out, "clientPublicKey",
        [key](APIManager& owner, const Waits& stop, std::vector<std::string>* keys) {
            return doRemoveAuthorizedClient(owner, stop, key, keys);
        },
        "Remove authorized client requested.");
}

bool handleRecvAllowOnlyAuthorizedClientsAsync(APIManager& manager, const InputParams& in, OutputParams& out,
                                               const IsAliveFn&) {
    if (!manager.checkAuthed(in, out, APIManager::kSuperUserOnly)) return false;
    bool onlyAuthorized = false;
    in.parameters->requiredValue("onlyAuthorizedClientsAllowed", onlyAuthorized);
    return queueReceiveWork<std::vector<bool>>(
        manager, in, out, "onlyAuthorizedClientsAllowed",
        [onlyAuthorized](APIManager& owner, const Waits& stop, std::vector<bool>* states) {
            return doAllowOnlyAuthorizedClients(owner, stop, onlyAuthorized, states);
        },
        "Only authorized connections change requested.");
}

} // namespace

void addReceiveMethods(Handlers& handlers) {
    handlers["recv.getSourcesAsync"] = handleRecvGetSourcesAsync;
    handlers["recv.getTransfersAsync"] = handleRecvGetTransfersAsync;
    handlers["recv.suspendTransferAsync"] = handleRecvSuspendTransferAsync;
    handlers["recv.resumeTransferAsync"] = handleRecvResumeTransferAsync;
    handlers["recv.deleteTransfer"] = handleRecvDeleteTransfer;
    handlers["recv.addAuthorizedClientAsync"] = handleRecvAddAuthorizedClientAsync;
    handlers["recv.removeAuthorizedClientAsync"] = handleRecvRemoveAuthorizedClientAsync;
    handlers["recv.allowOnlyAuthorizedClientsAsync"] = handleRecvAllowOnlyAuthorizedClientsAsync;
}

} // namespace kz::methods
