/*
 * Helpers the method handlers share: naming the caller, answering a request id, registering
 * request data, answering a refusal, a polling wait, running work as the caller, and deciding how
 * a download-token user reaches a manifest. runAsCaller queues its work on the connection's
 * request processor and then waits in blockUntil until the request data is ready. answerFailure
 * always returns false, so a handler can return its result directly.
 */
#include "server/methods/methodsupport.h"

#include "arch/JsonWriter.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

namespace kz::methods {

namespace {
// The client is checked (and sent a heartbeat) once this much waiting has
// added up since the last check.
constexpr uint32_t kAliveCheckMs = 1000;
// Work run as the caller is a few system calls; the wait looks this often.
constexpr uint32_t kCallerWorkPollMs = 1;
} // namespace

// The reference points into the connection's data, so it stays valid only as long as that data
// does.
const UserPtr& callerOf(APIManager& manager, const APIManager::InputParams& in) {
    return manager.connectionData(in).user;
}

void writeRequestId(APIManager::OutputParams& out, uint64_t requestId) {
    out.result.StartObject();
    out.result.Key("requestId");
    out.result.Uint64(requestId);
    out.result.EndObject();
}

uint64_t registerRequest(APIManager& manager, const APIManager::InputParams& in,
                         const boost::intrusive_ptr<RequestDataBase>& data,
                         const std::function<void(q7::json::Writer&)>& resultEmitter) {
    // The status emitter holds its own copy of data, and the registry keeps both emitters, so the
    // status can still be read after this call returns.
    return manager.connectionData(in).requests.insert(
        data, [&manager, data](q7::json::Writer& writer) { manager.emitStatus(data, writer); }, resultEmitter);
}

bool answerFailure(APIManager::OutputParams& out, const Response& response) {
    return answerFailure(out, response.message(), response.errorType());
}

bool answerFailure(APIManager::OutputParams& out, const std::string& message, ErrorType errorType) {
    out.message = message;
    out.errorType = errorType;
    return false;
}

bool blockUntil(const std::function<bool()>& done, const APIManager::IsAliveFn& isAlive, uint32_t pollMs,
                APIManager::OutputParams& out) {
    uint32_t sinceCheckMs = 0;
    for (;;) {
        if (done()) return true;
        // With pollMs 20, sinceCheckMs reaches 1000 after 50 sleeps, and the client is checked
        // then. A pollMs of 1000 or more checks on every pass. An empty isAlive is never called.
        if (sinceCheckMs >= kAliveCheckMs || pollMs >= kAliveCheckMs) {
            if (!isAlive.empty() && !isAlive())
                return answerFailure(out, "API connection unavailable.", APIConnectionUnavailable);
            sinceCheckMs = 0;
        }
        // done() is tested before the first sleep, so work that has already finished returns at
        // once.
        Clock::real().sleepMs(pollMs);
        sinceCheckMs += pollMs;
    }
}

bool runAsCaller(APIManager& manager, const APIManager::InputParams& in, APIManager::OutputParams& out,
                 const APIManager::IsAliveFn& isAlive, const std::function<Response()>& work, Response* answer) {
    APIManager::ConnectionData& connection = manager.connectionData(in);
    const UserPtr user = connection.user;
    const auto data = RequestData<Response>::create();
    // The lambda captures copies of user, work and data, because it may still run after this call
    // has returned.
    const bool queued = connection.requestProcessor.pushRequest(data, [user, work, data] {
        // A null user or a failed downgrade is stored as an OperationFailed answer. The request
        // itself still succeeds, so the waiter reads that answer instead of an error state.
        if (!user || !user->downgradePrivilege())
            data->value() = Response("Unable to impersonate user.", OperationFailed);
        else
            data->value() = work();
        return RequestHandlerResult::succeed();
    });
    if (!queued) return answerFailure(out, "Request cannot be processed: resource error.", ResourceUnavailable);
    if (!blockUntil([&data] { return RequestDataBase::isReady(data->getState()); }, isAlive, kCallerWorkPollMs, out))
        return false;
    *answer = data->value();
    return true;
}

bool checkTokenManifest(APIManager& manager, const UserPtr& user, const std::string& manifestId,
                        ManifestManager::ManifestPermission* permission) {
    auto grant = [permission](ManifestManager::ManifestPermission value) {
        if (permission) *permission = value;
        return true;
    };
    // A caller that is not a token user keeps the default permission.
    if (!user || !user->tokenUser()) return grant(ManifestManager::PermissionDefault);
    SharedTokenManager::TokenInfo info;
    const Response found = manager.sharedTokenManager().findToken(user, user->getTokenSessionId().token,
                                                                  SharedTokenManager::Download, info);
    // A token user whose token cannot be found falls back to the default permission.
    if (!found.success()) return grant(ManifestManager::PermissionDefault);
    if (info.hasManifest(manifestId)) return grant(ManifestManager::PermissionSharedToken);
    // Returns false without writing to permission.
    return false;
}

bool queueRequest(APIManager& manager, const APIManager::InputParams& in, APIManager::OutputParams& out,
                  const std::function<RequestHandlerResult()>& work, const char* message) {
    const boost::intrusive_ptr<RequestData<void>> data = RequestData<void>::create();
    APIManager* const owner = &manager;
    unsigned long id = 0;
    // On failure the method returns false and writes no request id.
    if (!manager.queueAsyncRequest(
            in, out, data, work, [owner, data](q7::json::Writer& writer) { owner->emitStatus(data, writer); },
            [owner, data](q7::json::Writer& writer) { owner->emitResultVoid(data, writer); }, &id))
        return false;
    writeRequestId(out, id);
    out.message = message;
    return true;
}

} // namespace kz::methods
