// A pool of named worker threads running requests from one shared queue,
// with countdown latches that hold requests back until other work is done.
//
// Order: a one-thread pool takes the whole queue at once and runs it front
// first, so its requests run in queue order and a front push overtakes
// everything not yet taken. A pool of several threads takes one request at a
// time from the back (newest first); callers that need an order use a
// one-thread pool or latches. stop() therefore ends a one-thread pool after
// the batch it holds, while a larger pool runs everything queued first.
//
// Thread safety: any thread may push and create, decrement or delete latches.
// start() and stop() belong to the owner. Lock order: a processor's latch
// mutex before its queue mutex; pushes release the latch mutex before taking
// the queue mutex. Workers hold the queue lock only while taking requests.
#pragma once

#include "arch/Mutex.h"
#include "arch/Thread.h"
#include "server/runtime/requestqueue.h"

#include <atomic>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace kz {

class RequestProcessor {
public:
    enum DowngradeStatus : int32_t {
        kDowngrade = 0,   // workers may take on a request user's identity
        kNoDowngrade = 1, // workers keep the server's identity
    };

    // Requests held back until count decrements have happened. The code that
    // creates a latch keeps it alive; pushes take no reference.
    class LatchData : public boost::intrusive_ref_counter<LatchData, boost::thread_safe_counter> {
    public:
        explicit LatchData(unsigned count) : mCount(count) {}

    private:
        friend class RequestProcessor;
        // Both only under the processor's latch mutex. A count of 0 passes
        // requests straight to the queue.
        unsigned mCount;
        std::list<Request> mHeld;
    };
    using Latch = boost::intrusive_ptr<LatchData>;

    explicit RequestProcessor(DowngradeStatus downgradeStatus);
    ~RequestProcessor();
    RequestProcessor(const RequestProcessor&) = delete;
    RequestProcessor& operator=(const RequestProcessor&) = delete;

    // Starts threadCount workers, all named name, with the caller's log
    // prefix. threadCount 0 or a second start is fatal. When a worker cannot
    // be started the pool is stopped again and the result is false.
    bool start(unsigned threadCount, const std::string& name);
    bool isRunning() const { return mThreadsStarted.load(std::memory_order_acquire); }
    // Queues one terminate request per worker at the front, joins the
    // workers and drops whatever is still queued. Pushes are accepted while
    // it waits and may be run or dropped.
    void stop();
    // From now on no request starts that has not started already: a request
    // a worker runs finishes, every other one (queued, or taken in a batch
    // but not begun) is dropped unrun by the workers, on their own threads,
    // and pushes are refused. For an owner that goes away: whatever work
    // may see of the owner's end (a flag set after this call) it sees only
    // in work already running, never at the start of new work. stop() joins
    // the workers afterwards; start() opens the queue again.
    void closeQueue();

    // False, dropping the request, when the processor is not started. With a
    // latch whose count is not 0 the request is held by the latch instead of
    // queued.
    bool pushRequest(const Request& request, const Latch& latch = Latch());
    bool pushRequest(Request&& request, const Latch& latch = Latch());
    bool pushRequest(const boost::intrusive_ptr<RequestDataBase>& requestData, Request::Function function,
                     const Latch& latch = Latch());
    bool pushFrontRequest(const Request& request, const Latch& latch = Latch());
    bool pushFrontRequest(Request&& request, const Latch& latch = Latch());
    bool pushFrontRequest(const boost::intrusive_ptr<RequestDataBase>& requestData, Request::Function function,
                          const Latch& latch = Latch());
    // Moves the whole list to the back of the queue in one splice; false,
    // leaving the list unchanged, when not started.
    bool pushRequests(std::list<Request>& requests);

    // Null for a count of 0.
    Latch newLatch(unsigned count);
    // False for a null latch or one already at 0. The decrement that reaches
    // 0 moves every held request to the back of the queue, in the order they
    // are held. Does not check that the processor is started.
    bool decrementLatch(const Latch& latch);
    // Sets the count to 0 (later pushes go straight to the queue, later
    // decrements do nothing) and moves the held requests to the back of out,
    // or drops them unrun without out. False for a null latch.
    bool deleteLatch(const Latch& latch, std::list<Request>* out = nullptr);

    // The calling worker's index in its pool; all bits set on any thread
    // that is not a worker.
    static uint64_t getThreadIndex();

private:
    bool push(Request&& request, const Latch& latch, bool front);
    // Appends (or prepends) under the queue lock and wakes the workers;
    // refuses once stop() has emptied the queue for good.
    bool enqueue(std::list<Request>& requests, bool front);
    // How many waiting workers a push of added requests wakes.
    size_t wakeFor(size_t added) const;
    int workerMain(const std::string& logPrefix, unsigned threadCount, unsigned index);

    RequestQueue<Request> mQueue;
    std::vector<Thread> mThreads;
    // The pool's size for pushes on any thread (mThreads is start/stop's).
    std::atomic<size_t> mWorkerCount{0};
    const bool mDowngrade;
    // Written by start/stop, read by pushes on any thread.
    std::atomic<bool> mThreadsStarted{false};
    // Set by closeQueue(); read by workers before each request and by pushes.
    std::atomic<bool> mClosed{false};
    // Set by stop() under the queue lock once it has drained the queue, so a
    // push that raced past the started check is refused instead of left in
    // an idle processor.
    bool mAcceptingQueue = false;
    Mutex mLatchMutex;
};

} // namespace kz
