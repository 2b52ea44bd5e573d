#include "server/runtime/requestmanager.h"

#include "arch/Debug.h"
#include "server/runtime/requestprocessor.h"

#include <mutex>
#include <utility>

namespace kz {

namespace {
const char kNotFoundMessage[] = "No request with specified ID. The ID has expired, or has never been issued.";
const char kPendingMessage[] = "Request is still being processed.";
} // namespace

RequestManager::RequestManager(const Clock& clock) : mClock(&clock) {}

RequestManager::~RequestManager() = default;

void RequestManager::start(RequestProcessor* processor) {
    mProcessor = processor;
    if (!processor) return;
    mPruneAlarm = setPeriodicAlarm(kPruneIntervalMs, [this] { schedulePrune(); });
}

void RequestManager::stop() {
    if (mPruneAlarm == INVALID_ALARM_ID) return;
    cancelPeriodicAlarm(mPruneAlarm);
    mPruneAlarm = INVALID_ALARM_ID;
}

uint64_t RequestManager::insert(const boost::intrusive_ptr<RequestDataBase>& data, const Emitter& statusEmitter,
                                const Emitter& resultEmitter) {
    // Every lookup and prune reads the entry's state.
    Q7_ASSERT(data);
    const uint64_t id = mNextId.fetch_add(1);
    ServerRequest entry;
    entry.id = id;
    entry.statusEmitter = statusEmitter;
    entry.resultEmitter = resultEmitter;
    entry.requestData = data;
    std::lock_guard<Mutex> lock(mMutex);
    mRequests.emplace(id, std::move(entry));
    return id;
}

bool RequestManager::touch(uint64_t id, ServerRequest& copy) {
    std::lock_guard<Mutex> lock(mMutex);
    const auto it = mRequests.find(id);
    if (it == mRequests.end()) return false;
    it->second.accessed = true;
    it->second.accessedTime = mClock->nowUs();
    copy = it->second;
    return true;
}

int RequestManager::emitStatus(uint64_t id, q7::json::Writer& writer) {
    ServerRequest entry;
    if (!touch(id, entry)) return 1;
    if (entry.statusEmitter) entry.statusEmitter(writer);
    return 0;
}

RequestManager::EmitResult RequestManager::emitResult(uint64_t id, q7::json::Writer& writer) {
    EmitResult result;
    ServerRequest entry;
    if (!touch(id, entry)) {
        result.status = EmitResult::kNotFound;
        result.message = kNotFoundMessage;
        result.errorType = RequestNotFound;
        return result;
    }
    // The acquire load makes the value, error and error type written
    // before the state visible here.
    const RequestDataBase::State state = entry.requestData->getState();
    if (!RequestDataBase::isReady(state)) {
        result.status = EmitResult::kPending;
        result.message = kPendingMessage;
        result.errorType = OperationFailed;
    } else if (RequestDataBase::isError(state)) {
        result.status = EmitResult::kFailed;
        result.message = entry.requestData->getError();
        result.errorType = entry.requestData->getErrorType();
    } else {
        result.status = EmitResult::kDone;
        if (entry.resultEmitter) entry.resultEmitter(writer);
    }
    return result;
}

void RequestManager::schedulePrune() {
    if (!mProcessor) return;
    // Pruning walks the map under the mutex; it runs on the processor, never
    // on the alarms thread, so that other alarms are not held up.
    mProcessor->pushFrontRequest(RequestData<void>::create(), [this] {
        prune();
        return RequestHandlerResult::succeed();
    });
}

void RequestManager::prune() { prune(mClock->nowUs()); }

void RequestManager::prune(uint64_t nowUs) {
    std::map<uint64_t, ServerRequest> removed;
    {
        std::lock_guard<Mutex> lock(mMutex);
        for (auto it = mRequests.begin(); it != mRequests.end();) {
            const RequestDataBase& data = *it->second.requestData;
            if (!RequestDataBase::isReady(data.getState())) {
                ++it;
                continue;
            }
            // The later of completion and last query: a client that polled
            // while the work ran still has the full time to fetch the result.
            uint64_t reference = data.getCompletionTime();
            if (it->second.accessed && it->second.accessedTime > reference) reference = it->second.accessedTime;
            if (reference < nowUs && nowUs - reference > kExpiryUs) {
                auto next = std::next(it);
                removed.insert(mRequests.extract(it));
                it = next;
            } else {
                ++it;
            }
        }
    }
    // Emitters and data references are released outside the lock: their
    // destructors may do arbitrary work.
}

} // namespace kz
