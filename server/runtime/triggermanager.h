// The trigger service: named server events ("recv.transferComplete", ...)
// handed to the administrator's trigger programs, with their command-line
// arguments and a text for their standard input.
//
// Producers on any thread make a Trigger, fill it and give it to
// queueTrigger, which takes ownership; a trigger queued while the service is
// not running is destroyed at once, so producers never check first.
//
// So far the service only collects: startCollecting() runs it without a
// trigger process and keeps every queued trigger until takeQueuedTriggers()
// hands them over (tests read what a component raised). Running the
// programs comes with the trigger process and its "triggers" thread.
//
// Thread safety: init, term, startCollecting and stop belong to one thread
// (the server command, or a test). isRunning, queueTrigger and
// takeQueuedTriggers may be called from any thread; the queue has its own
// mutex, held only to splice.
#pragma once

#include "server/runtime/requestqueue.h"

#include <boost/lexical_cast.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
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
    static void term();

    // Runs the service without a trigger process: queued triggers are kept
    // for takeQueuedTriggers. False when it was started before, or stopped.
    bool startCollecting();
    // True while started and not stopped.
    bool isRunning() const;
    // Takes ownership: queued while running, else destroyed.
    void queueTrigger(Trigger* trigger);
    // Ends the service for good; triggers still queued are destroyed.
    void stop();

    // Every trigger queued so far, oldest first; the queue is left empty.
    std::vector<std::unique_ptr<Trigger>> takeQueuedTriggers();

    TriggerManager(const TriggerManager&) = delete;
    TriggerManager& operator=(const TriggerManager&) = delete;

private:
    enum State : int32_t { Stopped = 0, Initialised = 1, Running = 2 };

    TriggerManager() = default;
    ~TriggerManager();

    std::atomic<bool> mStarted{false};
    std::atomic<int32_t> mState{Initialised};
    RequestQueue<Trigger*> mQueue;
};

} // namespace kz
