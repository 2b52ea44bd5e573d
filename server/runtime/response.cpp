#include "server/runtime/response.h"

#include "arch/Time.h"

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

void RequestDataBase::setState(State state) {
    if (isReady(state)) mCompletionTime.store(getTimeMicroseconds(), boost::memory_order_release);
    mState.store(state, boost::memory_order_release);
}

void RequestDataBase::setError(const std::string& error, ErrorType errorType) {
    mError = error;
    mErrorType = errorType;
    setState(State_Error);
}

} // namespace kz
