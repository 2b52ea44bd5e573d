#pragma once

// What several method groups share: answering with a manager's refusal, the
// blocking wait of the waiting methods, and how a caller may reach a
// manifest.

#include "server/api/apimanager.h"
#include "server/manifest/manifestmanager.h"
#include "server/runtime/response.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kz::methods {

using UserPtr = boost::intrusive_ptr<User>;

// The connection's authenticated user (empty before a login).
const UserPtr& callerOf(APIManager& manager, const APIManager::InputParams& in);

// The answer of a method that answers a request id: {"requestId": id}.
void writeRequestId(APIManager::OutputParams& out, uint64_t requestId);

// Registers request data that a manager call queued elsewhere (on a
// sender's thread) with the connection's request registry, so that the
// client can fetch its status (emitStatus) and its result (resultEmitter);
// answers the request id.
uint64_t registerRequest(APIManager& manager, const APIManager::InputParams& in,
                         const boost::intrusive_ptr<RequestDataBase>& data,
                         const std::function<void(q7::json::Writer&)>& resultEmitter);

// Queues work on the connection's "API requests" thread and answers
// {"requestId": id} with message: the request's status is written by
// emitStatus and, once it completed, its value by emitResult under
// resultKey. False (out carries the refusal) when it cannot be queued.
template <typename T>
bool queueRequest(APIManager& manager, const APIManager::InputParams& in, APIManager::OutputParams& out,
                  const boost::intrusive_ptr<RequestData<T>>& data, const std::function<RequestHandlerResult()>& work,
                  const std::string& resultKey, const char* message) {
    APIManager* const owner = &manager;
    unsigned long id = 0;
    if (!manager.queueAsyncRequest(
            in, out, data, work, [owner, data](q7::json::Writer& writer) { owner->emitStatus(data, writer); },
            [owner, data, resultKey](q7::json::Writer& writer) { owner->emitResult(data, writer, resultKey); }, &id))
        return false;
    writeRequestId(out, id);
    out.message = message;
    return true;
}
// The same for work without a value: its result is the bare null.
bool queueRequest(APIManager& manager, const APIManager::InputParams& in, APIManager::OutputParams& out,
                  const std::function<RequestHandlerResult()>& work, const char* message);

// Sets out's message and error type from a refused response; false, so a
// handler can return it.
bool answerFailure(APIManager::OutputParams& out, const Response& response);
bool answerFailure(APIManager::OutputParams& out, const std::string& message, ErrorType errorType);

// The blocking wait of a waiting method on the "api conn" thread: true once
// done() holds, checked first and then every pollMs; about once a second of
// waiting the client is checked (isAlive sends the heartbeat), and a client
// gone ends the wait with APIConnectionUnavailable "API connection
// unavailable." in out and false. The work waited for is not withdrawn.
bool blockUntil(const std::function<bool()>& done, const APIManager::IsAliveFn& isAlive, uint32_t pollMs,
                APIManager::OutputParams& out);

// Runs work on the connection's "API requests" thread acting as the caller
// and waits for it here, as blockUntil does. The "api conn" thread runs as
// the server, so a path checked there would be checked with the server's
// rights: the caller could learn what lies in directories it may not read,
// and link or share what it could not reach itself. work runs with copies
// only (it may outlive this call when the client goes) and gives its
// answer; true once it ran, with that answer in *answer; false (out carries
// the refusal) when it could not be queued or the client went meanwhile.
bool runAsCaller(APIManager& manager, const APIManager::InputParams& in, APIManager::OutputParams& out,
                 const APIManager::IsAliveFn& isAlive, const std::function<Response()>& work, Response* answer);

// How the caller may reach a manifest. Not a token user: 0, true. A token
// user whose own download token names this manifest: 1, true; names
// another manifest: false (permission untouched). A token user without its
// token: 0, true (it then reaches only its own session's manifests).
// permission may be null.
bool checkTokenManifest(APIManager& manager, const UserPtr& user, const std::string& manifestId,
                        ManifestManager::ManifestPermission* permission);

} // namespace kz::methods
