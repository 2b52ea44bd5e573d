/*
 * Keeps a bounded in-memory log of server events and writes it out as JSON. Builders assemble an
 * Event, stamp it with init and hand it to pushEvent, which only queues it. The thread started by
 * start drains the queue in batches into mEvents under mListMutex and drops the oldest entries
 * past kMaxEvents. stop ends that thread by queuing a marker event and joining once the thread has
 * taken it; the destructor calls stop itself. emit walks the list under the same mutex and passes
 * each event to the caller's filter.
 */
#include "server/transfer/eventlog.h"

#include "arch/Debug.h"
#include "arch/JsonWriter.h"
#include "arch/Time.h"

#include <cstring>
#include <optional>
#include <utility>

namespace kz {

namespace {

// The event stop queues behind everything else. The thread recognises it by
// this address, emit by its name.
const char kStopMarkerName[] = "event log no op";

// The time base taken by start: every timestamp of a run is the monotonic
// clock shifted by the same offset, so later changes of the wall clock do
// not reorder events.
std::atomic<uint64_t> sEpochBase{0};
std::atomic<uint64_t> sMonotonicBase{0};

bool isStopMarker(const EventLog::Event& event) {
    // Matches by text, so emit skips any event carrying the marker's name.
    return event.name != nullptr && std::strcmp(event.name, kStopMarkerName) == 0;
}

void writeString(q7::json::Writer& writer, const char* text, size_t length) {
    // The length is passed explicitly, so the whole string is written even if it holds zero bytes.
    writer.String(text, static_cast<rapidjson::SizeType>(length));
}

void writeEvent(q7::json::Writer& writer, const EventLog::Event& event) {
    writer.StartObject();
    // The fixed name and timestamp keys come first, then the parameters in the order they were
    // added.
    writer.Key("_event");
    // A null name is written as an empty string rather than null.
    writer.String(event.name ? event.name : "");
    writer.Key("_timestamp");
    writer.Uint64(event.timestamp);
    for (const EventLog::Param& param : event.params) {
        if (param.kind == EventLog::Param::Absent) continue;
        writer.Key(param.key);
        switch (param.kind) {
        case EventLog::Param::Bool:
            writer.Bool(param.value.b);
            break;
        case EventLog::Param::Int:
            writer.Int64(param.value.i);
            break;
        case EventLog::Param::UInt:
            writer.Uint64(param.value.u);
            break;
        case EventLog::Param::Double:
            // Non-finite values have no JSON form: the writer puts null, so
            // the key stays and the text stays valid.
            writer.Double(param.value.d);
            break;
        case EventLog::Param::String:
            writeString(writer, param.text.data(), param.text.size());
            break;
        // A kind outside the table still writes its key, with null as the value.
        default:
            writer.Null();
            break;
        }
    }
    writer.EndObject();
}

} // namespace

std::atomic<EventLog*> EventLog::sEventLog{nullptr};

void EventLog::Event::init(const boost::intrusive_ptr<User>& user) {
    // The monotonic clock is shifted onto the wall clock. With an epoch base of 1,000,000 and a
    // monotonic base of 500, a reading of 2,500 gives 1,002,000 microseconds. Before start both
    // bases are 0, so the raw monotonic reading is used.
    timestamp = getTimeMicroseconds() + sEpochBase.load(std::memory_order_relaxed) -
                sMonotonicBase.load(std::memory_order_relaxed);
    if (user) {
        hasUser = true;
        userId = user->getUserId();
        tokenSession = user->getTokenSessionId();
    }
}

EventLog::Param& EventLog::Event::add(const char* key, Param::Kind kind) {
    // The reference stays valid only until the next add, which may reallocate params, so each
    // caller sets the value at once.
    Param& p = params.emplace_back();
    p.key = key;
    p.kind = kind;
    return p;
}

void EventLog::Event::addAbsent(const char* key) {
    add(key, Param::Absent);
}

void EventLog::Event::addBool(const char* key, bool v) {
    add(key, Param::Bool).value.b = v;
}

void EventLog::Event::addInt(const char* key, int64_t v) {
    add(key, Param::Int).value.i = v;
}

void EventLog::Event::addUInt(const char* key, uint64_t v) {
    add(key, Param::UInt).value.u = v;
}

void EventLog::Event::addDouble(const char* key, double v) {
    add(key, Param::Double).value.d = v;
}

void EventLog::Event::addString(const char* key, const std::string& v) {
    add(key, Param::String).text = v;
}

void EventLog::init() {
    Q7_ASSERT(nullptr == sEventLog);
    sEventLog = new EventLog();
}

EventLog* EventLog::get() {
    Q7_ASSERT(nullptr != sEventLog);
    return sEventLog.load();
}

EventLog* EventLog::find() {
    return sEventLog.load();
}

void EventLog::term() {
    Q7_ASSERT(nullptr != sEventLog);
    // The pointer is cleared before the delete, so find returns null while the destructor stops
    // the thread.
    delete sEventLog.exchange(nullptr);
}

EventLog::EventLog() = default;

EventLog::~EventLog() {
    // Stopping first ends the thread and makes pushEvent drop events before the queue and list are
    // emptied.
    stop();
    std::list<Event> pending;
    mQueue.waitAndPop(pending, 0);
    std::lock_guard<Mutex> lock(mListMutex);
    mEvents.clear();
    mCount = 0;
}

bool EventLog::start() {
    if (mThread.isValid()) return false;
    // Both clocks are read back to back, so the pair fixes one offset for every timestamp of this
    // run.
    const uint64_t epoch = getTimeMicrosecondsSinceEpoch();
    const uint64_t monotonic = getTimeMicroseconds();
    sEpochBase.store(epoch, std::memory_order_relaxed);
    sMonotonicBase.store(monotonic, std::memory_order_relaxed);
    // Published before the thread runs, so events pushed by the time start
    // returns are kept.
    mRunning.store(true, std::memory_order_release);
    if (!mThread.run([this] { return threadEntry(); }, "event log", Thread::kJoinable)) {
        // Reset so pushEvent drops events again when no thread will drain them.
        mRunning.store(false, std::memory_order_release);
        Q7_ERROR("%s", "Failed to create event log thread.");
        return false;
    }
    return true;
}

bool EventLog::stop() {
    if (!mThread.isValid()) return false;
    {
        std::lock_guard<Mutex> lock(mListMutex);
        // The flag is set before the marker is queued, so whichever batch carries the marker finds
        // the flag set.
        mStopFlag = true;
    }
    Event marker(kStopMarkerName);
    marker.init(nullptr);
    mQueue.pushRequest(std::move(marker));
    mThread.join();
    mRunning.store(false, std::memory_order_release);
    return true;
}

void EventLog::pushEvent(Event&& event) {
    if (!isRunning()) return;
    mQueue.pushRequest(std::move(event));
}

int EventLog::threadEntry() {
    for (;;) {
        std::list<Event> batch;
        mQueue.waitAndPop(batch, -1);
        // The thread ends once the stop marker itself is in the list, not as
        // soon as it sees the flag: events queued before the marker may
        // still be waiting behind a batch taken before stop ran.
        bool markerTaken = false;
        for (const Event& event : batch) {
            // Compared by address with the marker's name array.
            if (event.name == kStopMarkerName) markerTaken = true;
        }
        const size_t taken = batch.size();
        std::list<Event> discard;
        bool stopping;
        {
            std::lock_guard<Mutex> lock(mListMutex);
            mEvents.splice(mEvents.end(), batch);
            mCount += taken;
            // The flag is read under the same lock that stop sets it under.
            stopping = mStopFlag;
            // Trims the list to the cap, oldest first. With 1,048,575 events held and a batch of
            // 3, mCount reaches 1,048,578, and the 2 oldest are moved to discard.
            while (mCount > kMaxEvents) {
                discard.splice(discard.end(), mEvents, mEvents.begin());
                --mCount;
            }
        }
        // Dropped events are destroyed without the list mutex.
        discard.clear();
        if (stopping && markerTaken) return 0;
    }
}

void EventLog::emit(q7::json::Writer& writer, Filter filter, unsigned int limit) {
    writer.StartObject();
    writer.Key("eventLog");
    writer.StartArray();
    {
        std::lock_guard<Mutex> lock(mListMutex);
        unsigned int written = 0;
        for (const Event& event : mEvents) {
            // An empty filter cannot be called, so it ends the walk and the array stays empty.
            if (!filter) break;
            if (!filter(event.timestamp, std::string(event.name ? event.name : ""), event.hasUser, event.userId, event.tokenSession))
                continue;
            if (isStopMarker(event)) continue;
            writeEvent(writer, event);
            // Only written events count toward the limit: with limit 2, the loop ends right after
            // the second event that passes the filter.
            if (limit != 0 && ++written >= limit) break;
        }
    }
    writer.EndArray();
    writer.EndObject();
}

void EventLog::serverStarted() {
    Event event("serverStarted");
    event.init(nullptr);
    pushEvent(std::move(event));
}

void EventLog::serverStopped() {
    Event event("serverStopped");
    event.init(nullptr);
    pushEvent(std::move(event));
}

void EventLog::transferCreated(const std::string& transferId, const std::string& manifestId,
                               const std::string& destinationId, const boost::intrusive_ptr<User>& user,
                               uint16_t port) {
    Event event("transferCreated");
    // Reserved for the four parameters added below.
    event.params.reserve(4);
    event.addString("transferId", transferId);
    event.addString("manifestId", manifestId);
    event.addString("destinationId", destinationId);
    event.addUInt("port", port);
    // init runs after the parameters are added, so the timestamp is taken just before queuing.
    event.init(user);
    pushEvent(std::move(event));
}

void EventLog::transferUpdated(const std::string& transferId, const std::string& destinationId,
                               const TransferState& state, const boost::intrusive_ptr<User>& user) {
    // A transfer's monotonic times are converted with its own pair of request
    // times, not with the log's base.
    const TransferTimes& times = state.times;
    const EpochTime epoch(times.requestTime, times.requestTimeOfDay);
    // Pairs each time's key with its epoch value when its validTimes bit is set, or with nothing
    // otherwise.
    auto time = [&](const char* key, uint64_t value, uint32_t bit) {
        return std::make_pair(key, (times.validTimes & bit) != 0 ? std::optional<uint64_t>(epoch(value))
                                                                  : std::optional<uint64_t>());
    };

    Event event("transferUpdated");
    // The exact count added below: 2 ids, 4 times, 5 state fields, 9 counters and 5 rates.
    event.params.reserve(25);
    event.addString("transferId", transferId);
    event.addString("destinationId", destinationId);
    for (const auto& [key, value] : {time("requestTime", times.requestTime, TransferTimes::Request),
                                     time("queueTime", times.queueTime, TransferTimes::Queue),
                                     time("startTime", times.startTime, TransferTimes::Start),
                                     time("endTime", times.endTime, TransferTimes::End)}) {
        if (value) {
            event.addUInt(key, *value);
        } else {
            // A time whose bit is clear becomes an Absent parameter, so its key is left out of the
            // JSON. If only Request and Queue are set, startTime and endTime do not appear.
            event.addAbsent(key);
        }
    }
    // The state enums are written as their integer values.
    event.addInt("queueState", static_cast<int32_t>(state.queueState));
    event.addInt("progressState", static_cast<int32_t>(state.progressState));
    event.addUInt("priority", state.priority);
    event.addString("lastError", state.lastError);
    event.addUInt("blockSize", state.blockSize);
    const TransferStats& stats = state.stats;
    event.addUInt("blocksAcked", stats.blocksAcked);
    event.addUInt("blocksRetransmitted", stats.blocksRetransmitted);
    event.addUInt("blocksSent", stats.blocksSent);
    event.addUInt("bytesRecv", stats.bytesRecv);
    event.addUInt("bytesSent", stats.bytesSent);
    event.addUInt("packetsRecv", stats.packetsRecv);
    event.addUInt("packetsSent", stats.packetsSent);
    event.addUInt("totalBlocks", stats.totalBlocks);
    event.addUInt("totalBytes", stats.totalBytes);
    event.addDouble("transferSendRate", state.transferSendRate);
    event.addDouble("transferDataSendRate", state.transferDataSendRate);
    event.addDouble("transferThroughputRate", state.transferThroughputRate);
    event.addDouble("transferFileReadRate", state.transferFileReadRate);
    event.addDouble("transferNetSendRate", state.transferNetSendRate);
    event.init(user);
    pushEvent(std::move(event));
}

void EventLog::transferDeleted(const std::string& transferId, const boost::intrusive_ptr<User>& user) {
    Event event("transferDeleted");
    event.addString("transferId", transferId);
    event.init(user);
    pushEvent(std::move(event));
}

void EventLog::transferResumed(const std::string& transferId, const TransferTimes& times,
                               const boost::intrusive_ptr<User>& user) {
    const EpochTime epoch(times.requestTime, times.requestTimeOfDay);
    Event event("transferResumed");
    event.params.reserve(2);
    event.addString("transferId", transferId);
    // The queue time is reported as the resume time, converted with the transfer's own request
    // times.
    event.addUInt("resumeTime", epoch(times.queueTime));
    event.init(user);
    pushEvent(std::move(event));
}

void EventLog::transferSuspended(const std::string& transferId, const TransferTimes& times,
                                 const boost::intrusive_ptr<User>& user) {
    const EpochTime epoch(times.requestTime, times.requestTimeOfDay);
    Event event("transferSuspended");
    event.params.reserve(2);
    event.addString("transferId", transferId);
    // The current monotonic time, converted with the transfer's request times like its other
    // times.
    event.addUInt("suspendTime", epoch(getTimeMicroseconds()));
    event.init(user);
    pushEvent(std::move(event));
}

namespace {
void pushIdEvent(EventLog& log, const char* name, const char* key, const std::string& id,
                 const boost::intrusive_ptr<User>& user) {
    // Shared by the four manifest and destination builders: one string parameter under key.
    EventLog::Event event(name);
    event.addString(key, id);
    event.init(user);
    log.pushEvent(std::move(event));
}
} // namespace

void EventLog::manifestCreated(const std::string& manifestId, const boost::intrusive_ptr<User>& user) {
    pushIdEvent(*this, "manifestCreated", "manifestId", manifestId, user);
}

void EventLog::manifestDeleted(const std::string& manifestId, const boost::intrusive_ptr<User>& user) {
    pushIdEvent(*this, "manifestDeleted", "manifestId", manifestId, user);
}

void EventLog::destinationCreated(const std::string& destinationId, const boost::intrusive_ptr<User>& user) {
    pushIdEvent(*this, "destinationCreated", "destinationId", destinationId, user);
}

void EventLog::destinationDeleted(const std::string& destinationId, const boost::intrusive_ptr<User>& user) {
    pushIdEvent(*this, "destinationDeleted", "destinationId", destinationId, user);
}

} // namespace kz
