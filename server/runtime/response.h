// Result objects passed between the server's components, and the shared
// state of work queued to another thread.
//
// Response, Outcome<T>, AsyncResponse<T> and RequestHandlerResult are plain
// values owned by one thread at a time.
//
// RequestDataBase is shared between the thread that queued the work, the
// worker that runs it and the API connection that reports it; it is held only
// through boost::intrusive_ptr with an atomic count. After the work is queued
// only the worker writes the value, the error and the state. The state is
// stored with release ordering after everything else, so a reader that loads
// complete or error (acquire) may then read the value, error, error type and
// completion time.
#pragma once

#include "arch/Clock.h"

#include <boost/atomic.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <cstdint>
#include <string>
#include <utility>

namespace kz {

// Names are what the API reports; values are fixed.
enum ErrorType : int32_t {
    Success = 0,
    FileSystemError = 1,
    FileSystemOperationNotSupported = 2,
    InvalidParameter = 3,
    InvalidParameterFormat = 4,
    RequestNotFound = 5,
    APIConnectionUnavailable = 6,
    APIMethodNotFound = 7,
    APIMethodDeprecated = 8,
    ResourceUnavailable = 9,
    OperationFailed = 10,
    ProtocolError = 11,
    InvalidCredentials = 12,
    NotAuthenticated = 13,
    InsufficientPermissions = 14,
    ManifestNotFound = 15,
    DestinationNotFound = 16,
    ConnectionNotFound = 17,
    TransferNotFound = 18,
    SharedTokenNotFound = 19,
    SharedTokenExpired = 20,
};

class Response {
public:
    // A success: empty message, error type Success.
    Response() = default;
    // A failure with the given message and error type.
    Response(std::string message, ErrorType errorType)
        : mSuccess(false), mMessage(std::move(message)), mErrorType(errorType) {}
    virtual ~Response() = default;

    Response(const Response&) = default;
    Response(Response&&) = default;
    Response& operator=(const Response&) = default;
    Response& operator=(Response&&) = default;

    static Response fail(const std::string& message, ErrorType errorType) {
        return Response(message, errorType);
    }

    bool success() const { return mSuccess; }
    const std::string& message() const { return mMessage; }
    ErrorType errorType() const { return mErrorType; }

protected:
    bool mSuccess = true;
    std::string mMessage;
    ErrorType mErrorType = Success;
};

// A Response with a value that is meaningful only on success.
template <typename T>
class Outcome : public Response {
public:
    // A success with a default value.
    Outcome() = default;
    // A success carrying value.
    explicit Outcome(T value) : mValue(std::move(value)) {}
    // Hands on a result (usually a failure) of another operation: copies
    // success, message and error type; the value is default-constructed.
    Outcome(const Response& response) : Response(response), mValue() {}
    Outcome(Response&& response) : Response(std::move(response)), mValue() {}
    // A failure; the value is default-constructed.
    Outcome(std::string message, ErrorType errorType)
        : Response(std::move(message), errorType), mValue() {}
    ~Outcome() override = default;

    Outcome(const Outcome&) = default;
    Outcome(Outcome&&) = default;
    Outcome& operator=(const Outcome&) = default;
    Outcome& operator=(Outcome&&) = default;

    static Outcome fail(const std::string& message, ErrorType errorType) {
        return Outcome(message, errorType);
    }

    const T& value() const { return mValue; }
    T& value() { return mValue; }

protected:
    T mValue{};
};

// What a queued work function returns. A function that cannot do its work now
// fails with the run-again flag set; only a queue run with a retry list
// honours the flag, everywhere else it is recorded as a failure.
class RequestHandlerResult {
public:
    RequestHandlerResult() = default;
    RequestHandlerResult(Response response, bool runAgain)
        : mResponse(std::move(response)), mRunAgain(runAgain) {}

    static RequestHandlerResult succeed() { return RequestHandlerResult(); }
    static RequestHandlerResult fail(const std::string& message, ErrorType errorType) {
        return RequestHandlerResult(Response(message, errorType), false);
    }
    // A failure that asks to be run again later.
    static RequestHandlerResult runAgain(const std::string& message, ErrorType errorType) {
        return RequestHandlerResult(Response(message, errorType), true);
    }

    const Response& response() const { return mResponse; }
    bool success() const { return mResponse.success(); }
    bool shouldRunAgain() const { return mRunAgain; }

private:
    Response mResponse;
    bool mRunAgain = false;
};

class Request;

class RequestDataBase
    : public boost::intrusive_ref_counter<RequestDataBase, boost::thread_safe_counter> {
public:
    enum State : int32_t {
        State_Init = 0,     // created, not yet run
        State_Pending = 1,  // its work is running, or waits to run again
        State_Complete = 2, // the work succeeded; the typed result is valid
        State_Error = 3,    // the work failed; error and error type are valid
    };

    RequestDataBase() = default;
    virtual ~RequestDataBase() = default;
    RequestDataBase(const RequestDataBase&) = delete;
    RequestDataBase& operator=(const RequestDataBase&) = delete;

    static bool isReady(State state) { return state == State_Complete || state == State_Error; }
    static bool isError(State state) { return state == State_Error; }
    // "init", "pending", "complete" or "error"; only these four states are
    // valid arguments.
    static const char* getStateString(State state);

    State getState() const { return mState.load(boost::memory_order_acquire); }
    // Valid once the state is error.
    const std::string& getError() const { return mError; }
    ErrorType getErrorType() const { return mErrorType; }
    // Monotonic microseconds at which the state became complete or error;
    // 0 before.
    uint64_t getCompletionTime() const { return mCompletionTime.load(boost::memory_order_acquire); }

    // Complete and error first stamp the completion time, read from clock;
    // then the state is published.
    void setState(State state, const Clock& clock = Clock::real());
    void setError(const std::string& error, ErrorType errorType, const Clock& clock = Clock::real());

private:
    // A request checks that the data it is built with has not run yet.
    friend class Request;

    std::string mError;
    ErrorType mErrorType = Success;
    boost::atomic<uint64_t> mCompletionTime{0};
    boost::atomic<State> mState{State_Init};
};

// The typed result of queued work, written by the work function before it
// succeeds.
template <typename T>
class RequestData : public RequestDataBase {
public:
    RequestData() = default;
    ~RequestData() override = default;

    static boost::intrusive_ptr<RequestData> create() {
        return boost::intrusive_ptr<RequestData>(new RequestData());
    }

    const T& value() const { return mValue; }
    T& value() { return mValue; }

private:
    T mValue{};
};

template <>
class RequestData<void> : public RequestDataBase {
public:
    RequestData() = default;
    ~RequestData() override = default;

    static boost::intrusive_ptr<RequestData> create() {
        return boost::intrusive_ptr<RequestData>(new RequestData());
    }
};

// A Response that also carries the request data of queued work; null when
// nothing was queued (every failure before queuing). Copies share the data.
template <typename T>
class AsyncResponse : public Response {
public:
    using DataPtr = boost::intrusive_ptr<RequestData<T>>;

    // A success whose work is tracked by data.
    explicit AsyncResponse(DataPtr data) : mRequestData(std::move(data)) {}
    // Copies success, message and error type; no request data.
    AsyncResponse(const Response& response) : Response(response) {}
    AsyncResponse(Response&& response) : Response(std::move(response)) {}
    AsyncResponse(std::string message, ErrorType errorType)
        : Response(std::move(message), errorType) {}
    ~AsyncResponse() override = default;

    AsyncResponse(const AsyncResponse&) = default;
    AsyncResponse(AsyncResponse&&) = default;
    AsyncResponse& operator=(const AsyncResponse&) = default;
    AsyncResponse& operator=(AsyncResponse&&) = default;

    static AsyncResponse fail(const std::string& message, ErrorType errorType) {
        return AsyncResponse(message, errorType);
    }

    const DataPtr& requestData() const { return mRequestData; }

private:
    DataPtr mRequestData;
};

} // namespace kz
