/*
 * Names request states for reporting and records the outcome of queued work, stamping the
 * completion time before the state is published.
 */
#include "server/runtime/response.h"

namespace kz {

const char* RequestDataBase::getStateString(State state) {
    switch (state) {
    case State_Init:
        return "init";
    case State_Pending:
        return "pending";
    case State_Complete:
        return "complete";
    case State_Error:
        return "error";
    }
    return "";
}

void RequestDataBase::setState(State state, const Clock& clock) {
    // Only complete and error stamp the time; init and pending leave any earlier stamp as it is.
    if (isReady(state)) mCompletionTime.store(clock.nowUs(), boost::memory_order_release);
    mState.store(state, boost::memory_order_release);
}

void RequestDataBase::setError(const std::string& error, ErrorType errorType, const Clock& clock) {
    mError = error;
    mErrorType = errorType;
    setState(State_Error, clock);
}

} // namespace kz
