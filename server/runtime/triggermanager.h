// The trigger service: named server events ("recv.transferComplete", ...)
// handed to the administrator's trigger programs, with their command-line
// arguments and a text for their standard input.
//
// Producers on any thread make a Trigger, fill it and give it to
// queueTrigger, which takes ownership; a trigger queued while the service is
// not running is destroyed at once, so producers never check first.
//
// start() forks one trigger process (a copy of the server, no new program
// image) and starts the thread "triggers", which writes each queued trigger
// as one record (server/runtime/triggerrecord.h) to the trigger process's
// standard input. The trigger process runs the programs one at a time,
// through "/bin/sh -c" in the trigger directory, in queue order.
//
// The texts in a trigger come from peers and API clients, so queueTrigger
// refuses what could leave the trigger directory or split a record: program
// names other than letters, digits, ".", "_" and "-" (and "." and ".."),
// headers longer than the trigger process's line buffer, inputs longer than
// the eight length digits can say; line ends and zero bytes in arguments
// become blanks. Log lines name the directory and the event only: arguments
// may hold tokens and request texts.
//
// startCollecting() runs the service without a trigger process instead and
// keeps every queued trigger until takeQueuedTriggers() hands them over
// (tests read what a component raised).
//
// Thread safety: init, term, start, startCollecting and stop belong to one
// thread (the server command, or a test). isRunning, apiTriggersAllowed,
// queueTrigger and takeQueuedTriggers may be called from any thread; the
// queue has its own mutex, held only to splice. The trigger process object
// belongs to "triggers" while that thread runs and to stop after it ended.
#pragma once

#include "arch/Event.h"
#include "arch/Process.h"
#include "arch/Thread.h"
#include "server/runtime/requestqueue.h"

#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace kz {

// One event: the program's name, its arguments in order and the bytes for
// its standard input (empty for none). Owned by whoever holds it.
class Trigger {
public:
    explicit Trigger(std::string name) : mName(std::move(name)) {}

    const std::string& name() const { return mName; }
    const std::vector<std::string>& getArgs() const { return mArgs; }
    void pushArg(const std::string& text) { mArgs.push_back(text); }
    void setInputStream(const std::string& text) { mInput = text; }
    const std::string& getInputStream() const { return mInput; }

private:
    // queueTrigger blanks line ends in the arguments in place.
    friend class TriggerManager;

    std::string mName;
    std::vector<std::string> mArgs;
    std::string mInput;
};

// A new trigger of that event name, without arguments or input.
Trigger* makeTrigger(const std::string& name);

// Appends each value as one argument, in order: texts as they are, numbers
// in decimal. Nothing for a null trigger.
template <typename... T>
void triggerPushArgs(Trigger* trigger, const T&... values) {
    if (!trigger) return;
    auto push = [trigger](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, char>) {
            trigger->pushArg(boost::lexical_cast<std::string>(+value));
        } else {
            trigger->pushArg(std::string(value));
        }
    };
    (push(values), ...);
}

class TriggerManager {
public:
    // The process-wide service: init before get, term at the end. A second
    // init, or get and term without one, is a fatal assertion.
    static void init();
    static TriggerManager* get();
    // The service, or null outside init and term: for callers that may run
    // without one (an API manager made by a test).
    static TriggerManager* find();
    static void term();

    // Forks the trigger process working in directory and starts "triggers".
    // Succeeds once, only from the state after init and only with a
    // non-empty directory; a stopped service cannot be started again.
    bool start(const boost::filesystem::path& directory, bool allowApiTriggers, bool logTriggers);
    // Forks the trigger process ahead of start, which then adopts it (with
    // the same directory and log flag): a server forks it before any other
    // thread of the process runs, since a fork copies only the forking
    // thread and a lock held by another would stay held in the copy. Logs
    // nothing (the log may not be set up yet); false when it failed, and
    // start then fails too.
    bool forkProcess(const boost::filesystem::path& directory, bool logTriggers);
    // Runs the service without a trigger process: queued triggers are kept
    // for takeQueuedTriggers. False when it was started before, or stopped.
    bool startCollecting();
    // Whether the API manager raises "on." triggers (the start flag).
    bool apiTriggersAllowed() const { return mApiTriggersAllowed.load(); }
    // True while started and not stopped, and the trigger process has not
    // been found dead.
    bool isRunning() const;
    // Takes ownership: queued while running and fit to send, else destroyed
    // (an unfit trigger with an ERROR line naming the event). Never blocks on
    // the trigger process.
    void queueTrigger(Trigger* trigger);
    // Ends the service for good. Everything queued before is sent; the pipe
    // is then closed so the trigger process runs what it received and ends.
    // A trigger process that holds stop past the bound (a program that never
    // ends) is terminated, and what it had not run yet is lost.
    void stop();
    // The bound on stop's waits; 10 s unless a test sets it.
    void setStopBoundMs(unsigned ms) { mStopBoundMs = ms; }

    // 1 after init, 2 while running, 0 after stop; the trigger process's exit
    // code when "triggers" found it dead.
    int32_t state() const { return mState.load(); }

    // Every trigger queued so far, oldest first; the queue is left empty.
    std::vector<std::unique_ptr<Trigger>> takeQueuedTriggers();

    TriggerManager(const TriggerManager&) = delete;
    TriggerManager& operator=(const TriggerManager&) = delete;

private:
    enum State : int32_t { Stopped = 0, Initialised = 1, Running = 2 };

    TriggerManager() = default;
    ~TriggerManager();

    int queueLoop();
    // Writes all of text to the trigger process unless stop gives up first.
    bool writeToProcess(int fd, const char* text, size_t length);
    void markThreadDone();

    std::atomic<bool> mApiTriggersAllowed{false};
    std::atomic<bool> mLogTriggers{false};
    std::atomic<bool> mStarted{false};
    std::atomic<int32_t> mState{Initialised};
    std::atomic<unsigned> mStopBoundMs{10000};
    q7::Process mProcess;
    RequestQueue<Trigger*> mQueue;
    Thread mThread;
    // Signalled by stop when "triggers" is still writing at the bound.
    Event mGiveUp;
    std::mutex mDoneMutex;
    std::condition_variable mDoneCondition;
    bool mThreadDone = false;
};

} // namespace kz

namespace q7 {

// The command line of a trigger: the name and each argument quoted by
// quoteCommandLineArg, separated by one blank (none before the first
// argument when the quoted name is empty). An empty argument quotes to
// nothing, so the program sees it vanish and the later ones move forward.
std::string createCommandLine(const std::string& name, const std::vector<std::string>& args);

} // namespace q7
