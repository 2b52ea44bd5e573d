// The registry of one API connection's asynchronous requests: ids handed to
// the client, the request data to report, and the emitters that write a
// request's status and result as JSON. Finished requests are pruned once
// nobody has looked at them for a while.
//
// Thread safety: insert, emitStatus and emitResult run on the connection's
// thread, schedulePrune on the "alarms" thread, prune on the connection's
// "API requests" processor, and request data changes state on whichever
// thread runs the work. The mutex guards the map only; emitters are called
// after it is released, on copies, with the data kept alive by a copied
// reference, so an emitter may run while its entry is being pruned.
//
// Lifecycle: the owner calls stop() (no further prune is queued) before it
// stops the processor, and only then destroys the manager.
#pragma once

#include "arch/Alarm.h"
#include "arch/Clock.h"
#include "arch/Mutex.h"
#include "server/runtime/response.h"

#include <atomic>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace q7::json {
class Writer;
}

namespace kz {

class RequestProcessor;

class RequestManager {
public:
    using Emitter = std::function<void(q7::json::Writer&)>;

    // How often a prune is queued, and how long a finished request stays
    // after its completion or its last query, whichever is later.
    static constexpr unsigned kPruneIntervalMs = 5000;
    static constexpr uint64_t kExpiryUs = 30000000;

    struct EmitResult {
        enum Status : int { kDone = 0, kPending = 1, kFailed = 2, kNotFound = 3 };
        int status = kDone;
        std::string message;
        ErrorType errorType = Success;
    };

    // clock: the monotonic time of queries and prunes; injectable so that
    // expiry can be tested without waiting. Completion times come from the
    // request data (RequestDataBase::setState), stamped on the same base.
    explicit RequestManager(const Clock& clock = Clock::real());
    ~RequestManager();
    RequestManager(const RequestManager&) = delete;
    RequestManager& operator=(const RequestManager&) = delete;

    // The clock given at construction; the connection's waits time
    // themselves by it too.
    const Clock& clock() const { return *mClock; }

    // Arms the periodic prune on processor (not owned); null arms nothing.
    void start(RequestProcessor* processor);
    // Cancels the prune alarm, waiting for a running callback.
    void stop();

    // Ids count from 0 per manager.
    uint64_t insert(const boost::intrusive_ptr<RequestDataBase>& data, const Emitter& statusEmitter,
                    const Emitter& resultEmitter);
    // 0 when found (the status emitter, if set, wrote into writer); 1 for an
    // id that is not registered.
    int emitStatus(uint64_t id, q7::json::Writer& writer);
    EmitResult emitResult(uint64_t id, q7::json::Writer& writer);

    // Queues prune() at the front of the processor's queue.
    void schedulePrune();
    // Removes every finished entry whose later of completion and last query
    // lies more than kExpiryUs before now. A reference time after now (a
    // query that came in while the prune ran) is not expired; unfinished
    // entries are never removed.
    void prune();
    void prune(uint64_t nowUs);

private:
    struct ServerRequest {
        uint64_t id = 0;
        bool accessed = false;
        uint64_t accessedTime = 0;
        Emitter statusEmitter;
        Emitter resultEmitter;
        boost::intrusive_ptr<RequestDataBase> requestData;
    };

    // Marks the entry queried and copies what the caller needs outside the
    // lock. False when the id is not registered.
    bool touch(uint64_t id, ServerRequest& copy);

    const Clock* mClock;
    RequestProcessor* mProcessor = nullptr;
    std::atomic<uint64_t> mNextId{0};
    std::map<uint64_t, ServerRequest> mRequests;
    Mutex mMutex;
    uint32_t mPruneAlarm = INVALID_ALARM_ID;
};

} // namespace kz
