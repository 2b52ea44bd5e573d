#include "server/runtime/requestqueue.h"

#include "arch/Debug.h"
#include "arch/Time.h"

#include <utility>

namespace kz {

Request::Request(Function function, const boost::intrusive_ptr<RequestDataBase>& requestData)
    : mFunction(std::move(function)), mRequestData(requestData) {
    // A null pointer is caught by the smart pointer's own assertion.
    Q7_DEBUG_ASSERT(requestData->mState.load(boost::memory_order_relaxed) == RequestDataBase::State_Init);
}

void Request::setError(const std::string& error, ErrorType errorType) {
    mRequestData->setError(error, errorType);
}

bool Request::execute(bool* runAgain) {
    if (runAgain) *runAgain = false;
    mRequestData->setState(RequestDataBase::State_Pending);
    const RequestHandlerResult result = mFunction();
    if (result.success()) {
        mRequestData->setState(RequestDataBase::State_Complete);
        return true;
    }
    if (result.shouldRunAgain() && runAgain) {
        *runAgain = true;
        return false;
    }
    mRequestData->setError(result.response().message(), result.response().errorType());
    return false;
}

bool RequestQueueBase::createWaitEvent() { return mWaitEvent.construct(); }

void RequestQueueBase::destroyWaitEvent() { mWaitEvent.destroy(); }

void RequestQueueBase::pushRequestStart() { mMutex.lock(); }

void RequestQueueBase::pushRequestEnd(size_t wake) {
    mMutex.unlock();
    // A waiter tests the list under the mutex before it waits, so one that
    // has not begun to wait by now finds the new items itself.
    if (wake == kWakeAll) {
        mCondition.notifyAll();
    } else {
        for (size_t i = 0; i < wake; ++i) mCondition.notifyOne();
    }
    // After the unlock, so that a consumer that cleared the event and then
    // missed this push under the lock still finds the event signalled.
    if (mWaitEvent.isValid()) mWaitEvent.signal();
}

void RequestQueueBase::waitAndPopStart() {
    if (mWaitEvent.isValid()) mWaitEvent.clear();
    mMutex.lock();
}

bool RequestQueueBase::waitAndPopWait(int ms, uint64_t start) {
    if (ms == 0) return false;
    if (ms < 0) {
        mCondition.wait(mMutex, -1);
        return true;
    }
    const uint64_t limitUs = static_cast<uint64_t>(ms) * 1000;
    const uint64_t now = getTimeMicroseconds();
    const uint64_t elapsedUs = now > start ? now - start : 0;
    if (elapsedUs >= limitUs) return false;
    const int remainingMs = ms - static_cast<int>(elapsedUs / 1000);
    mCondition.wait(mMutex, remainingMs);
    return true;
}

void RequestQueueBase::waitAndPopEnd() { mMutex.unlock(); }

int processRequestQueue(RequestQueue<Request>& queue, std::list<Request>* retry) {
    std::list<Request> pass;
    if (retry) pass.splice(pass.end(), *retry);

    queue.waitAndPopStart();
    pass.splice(pass.end(), queue.list());
    queue.waitAndPopEnd();

    int result = 1;
    for (Request& request : pass) {
        if (request.isTerminate()) {
            result = 2;
            break;
        }
        if (retry) {
            bool runAgain = false;
            if (request.execute(&runAgain)) {
                result = 0;
            } else if (runAgain) {
                retry->push_back(request);
            }
        } else if (request.execute()) {
            result = 0;
        }
    }
    return result;
}

} // namespace kz
