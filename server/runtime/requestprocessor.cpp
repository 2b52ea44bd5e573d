#include "server/runtime/requestprocessor.h"

#include "arch/Debug.h"
#include "arch/LogPrefix.h"
#include "server/runtime/threadidentity.h"

#include <mutex>
#include <utility>

namespace kz {

namespace {
thread_local uint64_t sThreadIndex = ~uint64_t{0};
} // namespace

RequestProcessor::RequestProcessor(DowngradeStatus downgradeStatus)
    : mDowngrade(downgradeStatus == kDowngrade) {}

RequestProcessor::~RequestProcessor() { stop(); }

bool RequestProcessor::start(unsigned threadCount, const std::string& name) {
    Q7_ASSERT(threadCount > 0);
    Q7_ASSERT(!mThreadsStarted);

    const std::string logPrefix = logGetPrefix();
    mThreads.resize(threadCount);
    mWorkerCount.store(threadCount, std::memory_order_relaxed);
    {
        std::lock_guard<Mutex> lock(mQueue.mutex());
        mAcceptingQueue = true;
    }
    mClosed.store(false);
    mThreadsStarted.store(true, std::memory_order_release);

    for (unsigned index = 0; index < threadCount; ++index) {
        const bool started = mThreads[index].run(
            [this, logPrefix, threadCount, index] { return workerMain(logPrefix, threadCount, index); }, name,
            Thread::kJoinable);
        if (!started) {
            stop();
            return false;
        }
    }
    return true;
}

void RequestProcessor::stop() {
    if (!mThreadsStarted.load(std::memory_order_acquire)) return;

    // At the front: a one-thread pool ends after the batch it holds, while
    // the workers of a larger pool, taking from the back, reach them last.
    std::list<Request> terminate(mThreads.size());
    enqueue(terminate, true);

    for (Thread& thread : mThreads) {
        if (thread.isValid()) thread.join();
    }

    std::list<Request> dropped;
    {
        std::lock_guard<Mutex> lock(mQueue.mutex());
        dropped.splice(dropped.end(), mQueue.list());
        mAcceptingQueue = false;
    }
    dropped.clear();
    mThreads.clear();
    mThreadsStarted.store(false, std::memory_order_release);
}

void RequestProcessor::closeQueue() { mClosed.store(true); }

bool RequestProcessor::enqueue(std::list<Request>& requests, bool front) {
    const size_t added = requests.size();
    mQueue.pushRequestStart();
    const bool accepted = mAcceptingQueue;
    if (accepted) mQueue.list().splice(front ? mQueue.list().begin() : mQueue.list().end(), requests);
    mQueue.pushRequestEnd(accepted ? wakeFor(added) : 0);
    return accepted;
}

bool RequestProcessor::push(Request&& request, const Latch& latch, bool front) {
    if (!mThreadsStarted.load(std::memory_order_acquire) || mClosed.load()) return false;

    // The list node is built before any lock is taken.
    std::list<Request> node;
    node.push_back(std::move(request));
    if (latch) {
        std::unique_lock<Mutex> lock(mLatchMutex);
        if (latch->mCount != 0) {
            latch->mHeld.splice(front ? latch->mHeld.begin() : latch->mHeld.end(), node);
            return true;
        }
    }
    // A push that loses the race with stop() is dropped, as a push to an
    // idle processor is.
    return enqueue(node, front);
}

bool RequestProcessor::pushRequest(const Request& request, const Latch& latch) {
    return push(Request(request), latch, false);
}

bool RequestProcessor::pushRequest(Request&& request, const Latch& latch) {
    return push(std::move(request), latch, false);
}

bool RequestProcessor::pushRequest(const boost::intrusive_ptr<RequestDataBase>& requestData,
                                   Request::Function function, const Latch& latch) {
    return push(Request(std::move(function), requestData), latch, false);
}

bool RequestProcessor::pushFrontRequest(const Request& request, const Latch& latch) {
    return push(Request(request), latch, true);
}

bool RequestProcessor::pushFrontRequest(Request&& request, const Latch& latch) {
    return push(std::move(request), latch, true);
}

bool RequestProcessor::pushFrontRequest(const boost::intrusive_ptr<RequestDataBase>& requestData,
                                        Request::Function function, const Latch& latch) {
    return push(Request(std::move(function), requestData), latch, true);
}

bool RequestProcessor::pushRequests(std::list<Request>& requests) {
    if (!mThreadsStarted.load(std::memory_order_acquire) || mClosed.load()) return false;
    std::list<Request> taken;
    taken.splice(taken.end(), requests);
    if (enqueue(taken, false)) return true;
    requests.splice(requests.end(), taken);
    return false;
}

RequestProcessor::Latch RequestProcessor::newLatch(unsigned count) {
    if (count == 0) return Latch();
    return Latch(new LatchData(count));
}

bool RequestProcessor::decrementLatch(const Latch& latch) {
    if (!latch) return false;
    std::lock_guard<Mutex> lock(mLatchMutex);
    if (latch->mCount == 0) return false;
    if (--latch->mCount == 0) {
        // Still under the latch mutex, so a push that sees the count at 0
        // queues behind the released requests.
        const size_t added = latch->mHeld.size();
        mQueue.pushRequestStart();
        mQueue.list().splice(mQueue.list().end(), latch->mHeld);
        mQueue.pushRequestEnd(wakeFor(added));
    }
    return true;
}

bool RequestProcessor::deleteLatch(const Latch& latch, std::list<Request>* out) {
    if (!latch) return false;
    std::list<Request> held;
    {
        std::lock_guard<Mutex> lock(mLatchMutex);
        latch->mCount = 0;
        held.splice(held.end(), latch->mHeld);
    }
    if (out) out->splice(out->end(), held);
    return true;
}

size_t RequestProcessor::wakeFor(size_t added) const {
    // A worker of a larger pool takes one request per pass, one of a
    // one-thread pool everything queued: one wake per request added, never
    // more than there are workers.
    const size_t workers = mWorkerCount.load(std::memory_order_relaxed);
    if (workers <= 1) return added == 0 ? 0 : 1;
    return added >= workers ? RequestQueueBase::kWakeAll : added;
}

uint64_t RequestProcessor::getThreadIndex() { return sThreadIndex; }

int RequestProcessor::workerMain(const std::string& logPrefix, unsigned threadCount, unsigned index) {
    LogPrefix prefix(logPrefix);
    if (mDowngrade) ThreadIdentity::allowSwitch();
    sThreadIndex = index;

    std::list<Request> batch;
    for (;;) {
        mQueue.waitAndPopStart();
        while (mQueue.list().empty()) mQueue.waitAndPopWait(-1, 0);
        if (threadCount == 1) {
            batch.splice(batch.end(), mQueue.list());
        } else {
            // Newest first: stop()'s terminate requests, at the front, are
            // then taken only after everything queued before them.
            batch.splice(batch.end(), mQueue.list(), std::prev(mQueue.list().end()));
        }
        mQueue.waitAndPopEnd();

        for (auto it = batch.begin(); it != batch.end(); ++it) {
            if (it->isTerminate()) {
                batch.clear();
                return 0;
            }
            // Closed: left unrun, and dropped with the batch on this thread,
            // where the work would have run.
            if (mClosed.load()) continue;
            it->execute();
        }
        batch.clear();
    }
}

} // namespace kz
