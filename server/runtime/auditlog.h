// The one writer of the process's log stream: the "audit log" thread takes
// finished lines from a queue and writes each unchanged, in queue order,
// flushing after every line so the log is complete up to the last line
// written when the process is killed or crashes.
//
// Thread safety: any thread may post at any time; a post takes the queue's
// mutex only to splice one prepared node, and never waits for the stream.
// init and term may run while other threads post: the current writer is
// published through an atomic pointer, posters hold a shared lock only for
// their push, and a replaced writer is stopped and destroyed after it has
// been unpublished. A line posted during the switch may be written or
// dropped. The instance operations (start, stop, close) are called by one
// thread at a time, except stopBeforeCrash, which may race one of them.
// drain may be called from any thread but the writer's, at any time.
#pragma once

#include "server/runtime/requestqueue.h"

#include "arch/Thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <pthread.h>
#include <string>

namespace kz {

// The line that ends the writer thread (20 characters, no line end). Log
// lines and audit records carry a banner and a line end, so they never equal
// it.
extern const char kAuditLogExitLine[];

class AuditLog {
public:
    // Terminates any existing writer as term does (its queued lines go to its
    // own stream first), then starts a new writer on stream.
    static void init(FILE* stream);
    static AuditLog* get();
    // Destroys the current writer, if any, after it wrote out its queue.
    static void term();
    // Stops the current writer, if any, writing out its queue first; keeps
    // the object.
    static bool flush();

    explicit AuditLog(FILE* stream);
    // stop, then close, then discards lines posted after the stop.
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // Starts the joinable "audit log" thread; false when it runs already or
    // cannot be started.
    bool start();
    bool isRunning() const;
    // Queues a copy of line; never fails, never waits except for the
    // queue's mutex.
    void post(const std::string& line);
    // Waits at most waitMs until every line this thread (or any thread it
    // synchronised with) posted before the call has been written, so that
    // text the caller then writes to the same file comes after them. True
    // when they were; false at once on the writer thread or when the writer
    // does not run, and false when the writer stopped first or the time ran
    // out.
    bool drain(int waitMs);
    // Queues the exit line behind everything queued so far and joins the
    // thread. False when the thread was not running or another stop had
    // already claimed it (a second call returns false without blocking).
    bool stop();
    // The bounded stop of the crash path: returns at once on the writer
    // thread; tries the queue's mutex for at most lockWaitMs; splices in the
    // exit line prepared at construction (no allocation); waits at most
    // writerWaitMs for the writer to reach it, without joining. True when
    // every line queued before it was written.
    bool stopBeforeCrash(int lockWaitMs, int writerWaitMs);
    // True once the writer took the exit line: its thread has ended or is
    // ending, so joining it (stop) returns at once.
    bool exitReached() const { return mExitReached.load(); }
    // Closes the stream unless it is standard output or standard error, and
    // forgets it.
    void close();

    // The pending lines; exposed so tests can hold its mutex.
    RequestQueue<std::string>& queue() { return mQueue; }

private:
    int threadEntry();
    bool onWriterThread() const;
    // Splices the prepared exit line in; the caller holds the queue's mutex.
    void appendExitLineLocked();
    // Wakes the drain calls waiting, if any; on the writer thread.
    void wakeDrainers();

    FILE* mStream;
    RequestQueue<std::string> mQueue;
    Thread mThread;
    // Built before any crash can need it, so the crash path never allocates.
    std::list<std::string> mExitNode;
    std::atomic<bool> mStopClaimed{false};
    std::atomic<bool> mThreadLive{false};
    std::atomic<bool> mExitReached{false};
    std::atomic<pthread_t> mWriterThread{};
    // Lines queued, counted under the queue's mutex so that the count is a
    // position in the queue; lines the writer has taken past (written, or
    // dropped without a stream). drain waits for the second to reach what
    // the first was when it started.
    std::atomic<uint64_t> mPosted{0};
    std::atomic<uint64_t> mWritten{0};
    // drain's sleep. The writer takes the mutex only when a drain waits.
    std::atomic<int> mDrainWaiters{0};
    std::mutex mDrainMutex;
    std::condition_variable mDrainCondition;
};

namespace audit {
// Same as AuditLog::init.
void init(FILE* stream);
// Same as AuditLog::term.
void term();
// The crash log's pre-crash callback: writes out what is queued and stops
// the writer, keeping the object. Bounded, so that a crash on the writer
// thread, or while the queue's mutex is held, or with a stream that no
// longer drains, cannot hang the crash report. Takes no lock besides a
// bounded attempt at the queue's mutex.
void stop();
// Queues line on the current writer; dropped silently when there is none.
void post(const std::string& line);
// AuditLog::drain on the current writer; true at once when there is none.
bool drain(int waitMs);
} // namespace audit

} // namespace kz
