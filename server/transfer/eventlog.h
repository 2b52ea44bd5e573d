// The server's in-memory event log: server start and stop, manifests,
// destinations and transfers being created, changed, suspended, resumed and
// deleted. Each event has a wall-clock timestamp (microseconds since the
// epoch), a static name, typed parameters and, when a user caused it, the
// user's id and token session. Nothing is written to disk. The log sits
// with the transfer model because its records are built from users and
// transfer snapshots; the layers above (manifests, senders, destinations,
// the API) record their events here.
//
// Producers on any thread queue events without waiting for the log; the
// "event log" thread moves queued batches into a list that keeps the newest
// kMaxEvents; readers get the list as JSON through their own filter.
//
// Thread safety and lock order: builders and pushEvent take only the incoming
// queue's mutex, for one splice, so a running emit never slows them. The
// thread takes the queue's mutex and then, after releasing it, the list
// mutex; never both. emit holds the list mutex for its whole walk, filter
// calls included. init, start, stop and term are called by one thread (the
// server command).
#pragma once

#include "server/runtime/id.h"
#include "server/runtime/requestqueue.h"
#include "server/transfer/transferstate.h"
#include "server/users/user.h"

#include "arch/Mutex.h"
#include "arch/Thread.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace q7::json {
class Writer;
}

namespace kz {

class EventLog {
public:
    // What the sender asks for when it recomputes a transfer snapshot.
    enum Action : uint32_t {
        NoEvent = 0,
        // Also record "transferUpdated" when the snapshot changed.
        PostEvent = 1,
    };

    // The list keeps at most this many events, dropping the oldest.
    static constexpr size_t kMaxEvents = size_t{1} << 20;

    struct Param {
        enum Kind : uint8_t {
            Absent = 0, // nothing is written, not even the key
            Bool = 1,
            Int = 2,
            UInt = 3,
            Double = 4,
            String = 5,
        };

        // Static text, never copied or freed.
        const char* key = nullptr;
        Kind kind = Absent;
        union {
            bool b;
            int64_t i;
            uint64_t u;
            double d;
        } value{};
        std::string text;
    };

    struct Event {
        uint64_t timestamp = 0;
        // Static text, never copied.
        const char* name = nullptr;
        std::vector<Param> params;
        bool hasUser = false;
        uint32_t userId = 0;
        SharedTokenSessionId tokenSession;

        Event() = default;
        explicit Event(const char* eventName) : name(eventName) {}
        Event(Event&&) = default;
        Event& operator=(Event&&) = default;
        // Events are moved, never copied.
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;

        // Stamps the event with the current time on the log's time base and
        // records the user, when there is one.
        void init(const boost::intrusive_ptr<User>& user);

        void addAbsent(const char* key);
        void addBool(const char* key, bool v);
        void addInt(const char* key, int64_t v);
        void addUInt(const char* key, uint64_t v);
        void addDouble(const char* key, double v);
        void addString(const char* key, const std::string& v);

    private:
        // Appends a parameter of the given kind; the caller fills its value.
        Param& add(const char* key, Param::Kind kind);
    };

    // timestamp, name, has user, user id, token session.
    using Filter = std::function<bool(unsigned long, const std::string&, bool, const unsigned int&,
                                      SharedTokenSessionId)>;

    // Process-wide instance. A second init, or get/term without one, is a
    // fatal assertion.
    static void init();
    static EventLog* get();
    // The instance, or null outside init and term: for callers that may run
    // without one (an API manager made by a test).
    static EventLog* find();
    static void term();

    EventLog();
    // Stops the thread, then drops what is still queued and the list.
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Takes the time base and starts the "event log" thread. False when it
    // runs already or cannot be started.
    bool start();
    // Whether the thread was running. Queues the stop marker behind every
    // event queued so far and joins the thread, which ends once the marker
    // is in the list: nothing queued before stop is lost.
    bool stop();
    bool isRunning() const { return mRunning.load(std::memory_order_acquire); }

    // Queues the event while running; otherwise drops it silently.
    void pushEvent(Event&& event);

    // Writes {"eventLog": [...]}: the events the filter admits, oldest
    // first, at most limit of them (0: no limit). An empty filter writes an
    // empty array. The stop marker is shown to the filter but never written
    // or counted. A rate that is not a finite number is written as null.
    void emit(q7::json::Writer& writer, Filter filter, unsigned int limit);

    // Builders: each makes one event, stamps it with the user and queues it.
    void serverStarted();
    void serverStopped();
    void transferCreated(const std::string& transferId, const std::string& manifestId,
                         const std::string& destinationId, const boost::intrusive_ptr<User>& user, uint16_t port);
    void transferUpdated(const std::string& transferId, const std::string& destinationId, const TransferState& state,
                         const boost::intrusive_ptr<User>& user);
    void transferDeleted(const std::string& transferId, const boost::intrusive_ptr<User>& user);
    void transferResumed(const std::string& transferId, const TransferTimes& times,
                         const boost::intrusive_ptr<User>& user);
    void transferSuspended(const std::string& transferId, const TransferTimes& times,
                           const boost::intrusive_ptr<User>& user);
    void manifestCreated(const std::string& manifestId, const boost::intrusive_ptr<User>& user);
    void manifestDeleted(const std::string& manifestId, const boost::intrusive_ptr<User>& user);
    void destinationCreated(const std::string& destinationId, const boost::intrusive_ptr<User>& user);
    void destinationDeleted(const std::string& destinationId, const boost::intrusive_ptr<User>& user);

private:
    int threadEntry();

    static std::atomic<EventLog*> sEventLog;

    // Oldest first.
    std::list<Event> mEvents;
    size_t mCount = 0;
    // Guards mEvents, mCount and mStopFlag.
    Mutex mListMutex;
    Thread mThread;
    bool mStopFlag = false;
    std::atomic<bool> mRunning{false};
    RequestQueue<Event> mQueue;
};

} // namespace kz
