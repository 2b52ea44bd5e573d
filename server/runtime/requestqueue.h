// Units of queued work and the thread-safe queues that worker threads wait on.
//
// Thread safety: any thread may push to a queue. The queue's mutex is held
// only to splice list nodes, never while an item is handled. A queue run by
// processRequestQueue has one consumer, its owner thread; only a request
// processor's queue is shared by several consumers.
//
// Wake-ups: the consumer clears the wait event before it takes the lock, and
// a producer signals it after releasing the lock, so a push the consumer did
// not take in its current pass always leaves the event signalled and the
// consumer's next poll returns at once.
#pragma once

#include "arch/Event.h"
#include "arch/Mutex.h"
#include "arch/Time.h"
#include "server/runtime/response.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

namespace kz {

// A work function bound to the request data that reports its progress.
// Copies share the request data. A default-constructed request is a terminate
// request: the thread that takes it ends.
class Request {
public:
    using Function = std::function<RequestHandlerResult()>;

    Request() = default;
    // requestData must not be null and must not have run yet (a debug
    // assertion reports data that left the init state).
    Request(Function function, const boost::intrusive_ptr<RequestDataBase>& requestData);

    boost::intrusive_ptr<RequestDataBase> requestData() const { return mRequestData; }
    bool isTerminate() const { return !mRequestData; }
    void setError(const std::string& error, ErrorType errorType);

    // Runs the work and records its outcome in the request data (pending
    // while it runs, then complete or error). With runAgain, a failure that
    // asks to be run again sets *runAgain and leaves the state pending;
    // without it such a failure is recorded as an error. Exceptions of the
    // work function pass through. Returns whether the work succeeded.
    bool execute(bool* runAgain = nullptr);

private:
    Function mFunction;
    boost::intrusive_ptr<RequestDataBase> mRequestData;
};

// The locking and waking steps every queue's push and pop are made of.
class RequestQueueBase {
public:
    RequestQueueBase() = default;
    RequestQueueBase(const RequestQueueBase&) = delete;
    RequestQueueBase& operator=(const RequestQueueBase&) = delete;

    // The wait event lets an owner that sleeps in a socket poll be woken by
    // a push; without it pushes only wake condition waiters.
    bool createWaitEvent();
    void destroyWaitEvent();
    Event& waitEvent() { return mWaitEvent; }

    static constexpr size_t kWakeAll = ~size_t{0};

    void pushRequestStart();
    // Unlocks, wakes condition waiters (every one, or at most wake of them),
    // then signals the wait event. Waking after the unlock spares a woken
    // waiter from blocking at once on the mutex the pusher still holds (and
    // the pusher a second wake-up to release it). A pool whose workers each
    // take one item passes the number of items it added: waking every idle
    // worker for one item costs a context switch per worker per push.
    void pushRequestEnd(size_t wake = kWakeAll);

    // Clears the wait event, then locks.
    void waitAndPopStart();
    // Called with the lock held while the list is empty. start is the
    // monotonic time (microseconds) at which the caller began to wait.
    // ms == 0: false at once; ms < 0: waits without limit, then true;
    // ms > 0: false once ms have passed since start, else waits for the rest
    // and returns true. True means: test the list again.
    bool waitAndPopWait(int ms, uint64_t start);
    void waitAndPopEnd();

    Mutex& mutex() { return mMutex; }
    ConditionVariable& condition() { return mCondition; }

protected:
    Mutex mMutex;
    ConditionVariable mCondition;
    Event mWaitEvent;
};

template <typename T>
class RequestQueue : public RequestQueueBase {
public:
    // The node is built before the lock is taken, so the lock covers only a
    // constant-time splice.
    void pushRequest(const T& item) {
        std::list<T> node;
        node.push_back(item);
        append(node, false);
    }
    void pushRequest(T&& item) {
        std::list<T> node;
        node.push_back(std::move(item));
        append(node, false);
    }
    void pushFrontRequest(T&& item) {
        std::list<T> node;
        node.push_back(std::move(item));
        append(node, true);
    }

    // The consumer's whole take: waits (ms as in waitAndPopWait) while the
    // queue is empty, then moves every queued item to the back of out in one
    // splice. Returns whether anything was taken.
    bool waitAndPop(std::list<T>& out, int ms);

    // The queued items, front first; only under the queue's mutex.
    std::list<T>& list() { return mList; }

private:
    void append(std::list<T>& node, bool front) {
        pushRequestStart();
        mList.splice(front ? mList.begin() : mList.end(), node);
        pushRequestEnd();
    }

    std::list<T> mList;
};

// Runs everything queued for the owner thread in one pass, never waiting.
// Requests of retry, when given, run first, in their order; a request that
// asks to be run again is appended to retry for the next pass. A terminate
// request ends the pass; it and the requests after it are dropped unrun.
// Returns 0 when at least one request succeeded, 1 when none did (also for an
// empty queue), 2 when a terminate request was met.
int processRequestQueue(RequestQueue<Request>& queue, std::list<Request>* retry);

template <typename T>
bool RequestQueue<T>::waitAndPop(std::list<T>& out, int ms) {
    const uint64_t start = ms > 0 ? getTimeMicroseconds() : 0;
    waitAndPopStart();
    while (mList.empty()) {
        if (!waitAndPopWait(ms, start)) break;
    }
    const bool taken = !mList.empty();
    out.splice(out.end(), mList);
    waitAndPopEnd();
    return taken;
}

} // namespace kz
