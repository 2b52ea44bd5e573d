/*
 * Tests the result types that handlers return and the request data shared with queued work. An
 * Outcome carries a Response's success, message and error type next to a value. The value is
 * default-built when the outcome is built from a Response, and a failure can be moved on into an
 * Outcome of another type. An AsyncResponse holds request data only when built from it.
 * RequestData is shared through intrusive_ptr and records its state, error and completion time.
 */
#include "server/runtime/response.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace kz {
namespace {

TEST(Response, OutcomeHandsOnAnotherOperationsResult) {
    struct Case {
        Response from;
        bool success;
        std::string message;
        ErrorType errorType;
    };
    const std::vector<Case> cases = {
        {Response(), true, "", Success},
        {Response::fail("no access", InsufficientPermissions), false, "no access", InsufficientPermissions},
        {Response("gone", TransferNotFound), false, "gone", TransferNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Built from a Response alone, the value is default-constructed, so it is "" here even for
        // success.
        Outcome<std::string> outcome{Response(c.from)};
        EXPECT_EQ(outcome.success(), c.success);
        EXPECT_EQ(outcome.message(), c.message);
        EXPECT_EQ(outcome.errorType(), c.errorType);
        EXPECT_EQ(outcome.value(), "");

        // A failure passed on again, to an outcome of another type.
        Outcome<unsigned int> again{std::move(outcome)};
        EXPECT_EQ(again.success(), c.success);
        EXPECT_EQ(again.message(), c.message);
        EXPECT_EQ(again.errorType(), c.errorType);
        EXPECT_EQ(again.value(), 0u);
    }
}

TEST(Response, FailuresAndSuccessesBuiltDirectly) {
    const Outcome<unsigned int> failed = Outcome<unsigned int>::fail("bad port", InvalidParameter);
    EXPECT_FALSE(failed.success());
    EXPECT_EQ(failed.message(), "bad port");
    EXPECT_EQ(failed.errorType(), InvalidParameter);

    const Outcome<std::vector<bool>> generic = Outcome<std::vector<bool>>::fail("x", OperationFailed);
    EXPECT_FALSE(generic.success());
    EXPECT_EQ(generic.errorType(), OperationFailed);

    // Built from a value, the Outcome is a success with an empty message and error type Success.
    const Outcome<unsigned short> port(static_cast<unsigned short>(4433));
    EXPECT_TRUE(port.success());
    EXPECT_TRUE(port.message().empty());
    EXPECT_EQ(port.errorType(), Success);
    EXPECT_EQ(port.value(), 4433);

    const RequestHandlerResult ok = RequestHandlerResult::succeed();
    EXPECT_TRUE(ok.success());
    EXPECT_FALSE(ok.shouldRunAgain());
    EXPECT_EQ(ok.response().errorType(), Success);
    const RequestHandlerResult bad = RequestHandlerResult::fail("disk full", FileSystemError);
    EXPECT_FALSE(bad.success());
    EXPECT_FALSE(bad.shouldRunAgain());
    EXPECT_EQ(bad.response().message(), "disk full");
    EXPECT_EQ(bad.response().errorType(), FileSystemError);
}

// Built from a Response, an AsyncResponse never holds data, whether it succeeded or failed. Built
// from data, it counts as success, and copies share the same object.
TEST(Response, AsyncResponseCarriesDataOnlyWhenWorkWasQueued) {
    for (const Response& from : {Response(), Response::fail("busy", ResourceUnavailable)}) {
        const AsyncResponse<std::string> response{Response(from)};
        EXPECT_EQ(response.success(), from.success());
        EXPECT_EQ(response.message(), from.message());
        EXPECT_FALSE(response.requestData());
    }

    const auto data = RequestData<bool>::create();
    const AsyncResponse<bool> queued(data);
    const AsyncResponse<bool> copy = queued;
    EXPECT_TRUE(queued.success());
    EXPECT_EQ(queued.requestData().get(), data.get());
    EXPECT_EQ(copy.requestData().get(), data.get());
}

// Counts destructions, to show that the last reference, wherever it is
// held, deletes the derived object through the base.
class CountedData : public RequestData<std::string> {
public:
    explicit CountedData(std::atomic<int>* destroyed) : mDestroyed(destroyed) {}
    // mDestroyed is not owned, so the counter must outlive the object.
    ~CountedData() override { ++*mDestroyed; }

private:
    std::atomic<int>* mDestroyed;
};

TEST(Response, RequestDataLivesWhileAnyHolderRemains) {
    std::atomic<int> destroyed{0};
    boost::intrusive_ptr<RequestDataBase> heldByQueue;
    {
        boost::intrusive_ptr<RequestData<std::string>> data(new CountedData(&destroyed));
        AsyncResponse<std::string> response(data);
        heldByQueue = response.requestData();
        data->value() = "result";
    }
    // data and response are gone, but the base-typed pointer still keeps the object alive along
    // with the value written through it.
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(static_cast<RequestData<std::string>*>(heldByQueue.get())->value(), "result");
    heldByQueue.reset();
    // Dropping the last base-typed reference runs the derived destructor exactly once.
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Response, StatesAndCompletionTime) {
    const auto data = RequestData<void>::create();
    EXPECT_EQ(data->getState(), RequestDataBase::State_Init);
    EXPECT_EQ(data->getCompletionTime(), 0u);
    EXPECT_TRUE(data->getError().empty());

    data->setState(RequestDataBase::State_Pending);
    EXPECT_EQ(data->getState(), RequestDataBase::State_Pending);
    EXPECT_EQ(data->getCompletionTime(), 0u);

    // Entering Complete stamps the completion time. Moving back to Pending keeps the stamp rather
    // than clearing it.
    data->setState(RequestDataBase::State_Complete);
    EXPECT_NE(data->getCompletionTime(), 0u);
    const uint64_t completed = data->getCompletionTime();
    data->setState(RequestDataBase::State_Pending);
    EXPECT_EQ(data->getCompletionTime(), completed);

    const auto failed = RequestData<void>::create();
    // setError sets the error text and type, moves the data to State_Error and stamps the
    // completion time.
    failed->setError("x", OperationFailed);
    EXPECT_EQ(failed->getState(), RequestDataBase::State_Error);
    EXPECT_EQ(failed->getError(), "x");
    EXPECT_EQ(failed->getErrorType(), OperationFailed);
    EXPECT_EQ(static_cast<int>(failed->getErrorType()), 10);
    EXPECT_NE(failed->getCompletionTime(), 0u);
}

TEST(Response, StateNamesAndClasses) {
    struct Case {
        int state;
        const char* name;
        bool ready;
        bool error;
    };
    const Case cases[] = {
        {0, "init", false, false},
        {1, "pending", false, false},
        {2, "complete", true, false},
        {3, "error", true, true},
    };
    // States 0–3 are init, pending, complete and error. Complete and error count as ready, and
    // only error counts as an error.
    for (const Case& c : cases) {
        const auto state = static_cast<RequestDataBase::State>(c.state);
        EXPECT_STREQ(RequestDataBase::getStateString(state), c.name);
        EXPECT_EQ(RequestDataBase::isReady(state), c.ready) << c.name;
        EXPECT_EQ(RequestDataBase::isError(state), c.error) << c.name;
    }
}

} // namespace
} // namespace kz
