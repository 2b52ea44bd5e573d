// The connection record, its asynchronous requests and the request methods.

#include "server/api/apimanager.h"

#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"

#include <algorithm>

namespace kz {

namespace {

// The wait for a result looks again after 1 ms, then twice as long each time
// up to 100 ms: most queued work (a login above all, which every client
// command starts with) ends within a few milliseconds and is answered at
// once, while a long request is still looked at only ten times a second.
constexpr uint32_t kResultFirstPollMs = 1;
constexpr uint32_t kResultPollMs = 100;
// The client is checked (and sent a heartbeat) once this much sleeping has
// added up since the last check.
constexpr uint32_t kResultAliveCheckMs = 1000;

constexpr char kNoSuchRequest[] = "No request with specified ID. The ID has expired, or has never been issued.";

} // namespace

APIManager::ConnectionData::ConnectionData(const Clock& requestClock) : requests(requestClock) {}

APIManager::ConnectionData::~ConnectionData() {
    // The queue closes before the flag is set: work still running for this
    // connection watches the flag and stops at its next step, and once it
    // has, its worker must start nothing more (else the next queued work
    // would start for a client that is gone, and meet the flag half-way).
    // So a request either runs to its end or is dropped unrun. The alarm
    // must not queue a prune onto a processor that is going; the processor
    // finishes the request it runs and drops the rest. The registry and the
    // users go with the members afterwards.
    requestProcessor.closeQueue();
    terminateFlag.store(true);
    requests.stop();
    requestProcessor.stop();
}

bool APIManager::queueAsyncRequest(const InputParams& in, OutputParams& out,
                                   const boost::intrusive_ptr<RequestDataBase>& data,
                                   const std::function<RequestHandlerResult()>& work,
                                   const std::function<void(q7::json::Writer&)>& statusEmitter,
                                   const std::function<void(q7::json::Writer&)>& resultEmitter,
                                   unsigned long* requestId) {
    ConnectionData& connection = connectionData(in);
    if (!data || !work || !connection.requestProcessor.pushRequest(data, work)) {
        out.message = "Request cannot be processed: resource error.";
        out.errorType = ResourceUnavailable;
        return false;
    }
    const uint64_t id = connection.requests.insert(data, statusEmitter, resultEmitter);
    if (requestId) *requestId = id;
    return true;
}

bool APIManager::handleGetRequestStatus(const InputParams& in, OutputParams& out, const IsAliveFn&) {
    unsigned long id = 0;
    in.parameters->value("requestId", id);
    if (connectionData(in).requests.emitStatus(id, out.result) != 0) {
        out.message = kNoSuchRequest;
        out.errorType = RequestNotFound;
        return false;
    }
    return true;
}

bool APIManager::handleGetRequestResult(const InputParams& in, OutputParams& out, const IsAliveFn& isAlive) {
    unsigned long id = 0;
    in.parameters->value("requestId", id);
    RequestManager& requests = connectionData(in).requests;
    uint32_t sleptMs = 0;
    uint32_t pollMs = kResultFirstPollMs;
    for (;;) {
        const RequestManager::EmitResult result = requests.emitResult(id, out.result);
        if (result.status == RequestManager::EmitResult::kDone) return true;
        if (result.status != RequestManager::EmitResult::kPending) {
            out.message = result.message;
            out.errorType = result.errorType;
            return false;
        }
        if (sleptMs > kResultAliveCheckMs) {
            // The work goes on; only this wait ends.
            if (!isAlive.empty() && !isAlive()) {
                out.message = "API connection unavailable.";
                out.errorType = APIConnectionUnavailable;
                return false;
            }
            sleptMs = 0;
        }
        Clock::real().sleepMs(pollMs);
        sleptMs += pollMs;
        pollMs = std::min(pollMs * 2, kResultPollMs);
    }
}

void APIManager::addConnectionMethodHandlers(std::map<std::string, MethodHandler>& handlers) {
    handlers["getRequestStatus"] = [](APIManager& m, const InputParams& in, OutputParams& out,
                                      const IsAliveFn& isAlive) { return m.handleGetRequestStatus(in, out, isAlive); };
    handlers["getRequestResult"] = [](APIManager& m, const InputParams& in, OutputParams& out,
                                      const IsAliveFn& isAlive) { return m.handleGetRequestResult(in, out, isAlive); };
    handlers["authAsync"] = [](APIManager& m, const InputParams& in, OutputParams& out, const IsAliveFn& isAlive) {
        return m.handleAuthAsync(in, out, isAlive);
    };
    handlers["superuser"] = [](APIManager& m, const InputParams& in, OutputParams& out, const IsAliveFn& isAlive) {
        return m.handleSuperuser(in, out, isAlive);
    };
    handlers["wrangler"] = [](APIManager& m, const InputParams& in, OutputParams& out, const IsAliveFn& isAlive) {
        return m.handleWrangler(in, out, isAlive);
    };
}

} // namespace kz
