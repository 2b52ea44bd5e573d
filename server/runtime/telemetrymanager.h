// Usage telemetry: small typed entries from any thread, packed into binary
// packets of at most 1,199 bytes, kept in a ring of 16 finished packets and
// handed to a telemetry transport by the thread "telemetry".
//
// Wire formats (all numbers little-endian):
//   entry:  u64 timestamp (µs since the epoch), u32 id, u16 0, u16 payload
//           length, then per value a type code byte and its payload;
//   packet: u16 format (2), u16 length of what follows, then whole entries.
//
// The transport used by the server is a TCP connection to the configured
// host and port. After connecting it sends one session record, then each
// packet exactly as it is (a packet is self-delimiting through its length
// field). The session record:
//   offset 0   4 bytes  "TWTS"
//   offset 4   u16      record version: 1
//   offset 6   u16      length of the rest of the record (from offset 8)
//   offset 8   u8       instance flag (1 when the instance type is 0)
//   offset 9   u64      the manager's start time, µs since the epoch
//   offset 17  seven texts, each a u16 length then its bytes: server UID
//              text, product, platform, build revision, architecture,
//              build time, version.
// The collector never writes: anything readable on the connection (data or
// end of stream), an error or a hang-up means the connection is lost. There
// is no built-in endpoint: an empty host never connects, and packets are
// dropped as they are when the collector is unreachable.
//
// Thread safety: producers on any thread only push entries into the queue
// (logTelemetry, queueEntry). Encoding, the ring, its indexes and the
// transport belong to the thread "telemetry"; while that thread does not run,
// one other thread may drive processTelemetry, commitAssembledTelemetry,
// nextPacket, popPacket and handOverPackets instead. get() is a plain read:
// no producer may run while term() runs.
#pragma once

#include "arch/Alarm.h"
#include "arch/Clock.h"
#include "arch/Socket.h"
#include "arch/Thread.h"
#include "server/runtime/id.h"
#include "server/runtime/productinfo.h"
#include "server/runtime/requestqueue.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace kz {

// What the manager needs of a telemetry transport. Used by the thread
// "telemetry" only.
class TelemetryTransport {
public:
    virtual ~TelemetryTransport() = default;
    virtual bool isConnected() const = 0;
    virtual bool connect(const std::string& host, uint16_t port, unsigned timeoutMs) = 0;
    virtual bool openSession(const std::string& serverUid, bool instanceFlag, uint64_t startTimeUs,
                             const ProductInfo& productInfo) = 0;
    // Looks without waiting: true when the connection was closed or failed.
    virtual bool isClosed() = 0;
    virtual bool send(const uint8_t* data, size_t length) = 0;
    virtual void disconnect() = 0;
};

// The TCP transport described at the top of this file.
class TcpTelemetryTransport : public TelemetryTransport {
public:
    // A collector that stops reading must not hold the thread "telemetry"
    // (and with it the server's stop) for ever: sends give up after this.
    static constexpr unsigned kSendTimeoutMs = 15000;

    bool isConnected() const override { return mSocket.isValid(); }
    bool connect(const std::string& host, uint16_t port, unsigned timeoutMs) override;
    bool openSession(const std::string& serverUid, bool instanceFlag, uint64_t startTimeUs,
                     const ProductInfo& productInfo) override;
    bool isClosed() override;
    bool send(const uint8_t* data, size_t length) override;
    void disconnect() override { mSocket.close(); }

    // The session record's bytes; empty when a text is longer than 65,535
    // bytes.
    static std::string sessionRecord(const std::string& serverUid, bool instanceFlag, uint64_t startTimeUs,
                                     const ProductInfo& productInfo);

private:
    TCPSocket mSocket;
};

class TelemetryManager {
public:
    // Control entries of the manager itself; they carry no values.
    static constexpr uint32_t kFlushId = 0x7fa7f973u;
    static constexpr uint32_t kStopId = 0x4cb020dfu;

    static constexpr size_t kBufferSize = 1200;
    static constexpr size_t kRingSize = 16;
    static constexpr uint16_t kPacketFormat = 2;
    static constexpr size_t kEntryHeaderSize = 16;
    static constexpr size_t kPacketHeaderSize = 4;
    // An entry longer than this cannot fit even into an empty packet.
    static constexpr size_t kMaxEntrySize = 1195;
    // A packet longer than this has no room left for the smallest entry.
    static constexpr size_t kClosePacketAbove = 1183;
    static constexpr uint64_t kMaxPacketAgeUs = 1'799'999'999;
    static constexpr unsigned kFlushPeriodMs = 900'000;
    static constexpr unsigned kConnectTimeoutMs = 15'000;
    // A lost or refused connection is tried again at most this often.
    static constexpr uint64_t kReconnectIntervalUs = 300'000'000;
    static constexpr size_t kMaxStringSize = 65535;

    enum ValueType : uint8_t {
        kNone = 0,
        kBool = 1,
        kInt8 = 2,
        kUInt8 = 3,
        kInt16 = 4,
        kUInt16 = 5,
        kInt32 = 6,
        kUInt32 = 7,
        kInt64 = 8,
        kUInt64 = 9,
        kFloat = 10,
        kDouble = 11,
        kEmptyString = 12,
        kAsciiString = 13,
        kShortString = 14,
        kString = 15,
    };

    struct Value {
        uint8_t type = kNone;
        // The integer, float or double, by its bits in the low bytes.
        uint64_t number = 0;
        std::string text;
    };

    struct Entry {
        uint64_t timestamp = 0;
        uint32_t id = 0;
        std::vector<Value> values;
    };

    struct Buffer {
        uint8_t data[kBufferSize];
        uint64_t length = 0;
        bool overflow = false;

        // Appends unless overflowed or length + n reaches kBufferSize; then
        // marks overflow and appends nothing.
        bool pushData(const void* bytes, size_t n) {
            if (overflow || length + n >= kBufferSize) {
                overflow = true;
                return false;
            }
            if (n != 0) std::memcpy(data + length, bytes, n);
            length += n;
            return true;
        }
        void clear() {
            length = 0;
            overflow = false;
        }
    };

    struct Packet {
        const uint8_t* data = nullptr;
        size_t length = 0;
    };

    // Creates the singleton; a second init is a fatal assertion. The product
    // description and the clock must outlive the manager. instanceType 0
    // sets the instance flag.
    static void init(const std::string& host, uint16_t port, const ProductInfo& productInfo, int instanceType,
                     const Clock& clock = Clock::real());
    static TelemetryManager* get() { return sManager; }
    // Destroys the singleton (stopping it first); fatal without one.
    static void term();

    ~TelemetryManager();
    TelemetryManager(const TelemetryManager&) = delete;
    TelemetryManager& operator=(const TelemetryManager&) = delete;

    // Stores the UID's text, arms the flush alarm (the process's alarm
    // manager must run) and starts the thread. False when it already runs or
    // the thread cannot start.
    bool start(const ServerUID& serverUid);
    bool isRunning() const { return mThread.isValid(); }
    // Cancels the flush alarm, queues a stop entry and waits for the thread,
    // which hands over what is finished first.
    void stop();

    // Each entry travels in its own packet after its batch.
    void setImmediate(bool immediate) { mImmediate.store(immediate, std::memory_order_relaxed); }
    bool isImmediate() const { return mImmediate.load(std::memory_order_relaxed); }

    const Clock& clock() const { return mClock; }
    uint64_t startTimeUs() const { return mStartTimeUs; }
    const std::string& host() const { return mHost; }
    uint16_t port() const { return mPort; }
    bool instanceFlag() const { return mInstanceFlag; }
    uint32_t flushAlarmId() const { return mFlushAlarmId; }

    // Any thread.
    void queueEntry(Entry&& entry) { mQueue.pushRequest(std::move(entry)); }

    // The telemetry thread's steps (see the thread-safety rule above).
    void processTelemetry(const Entry& entry);
    // flushMode 0 closes the open packet after this entry; 1 keeps it open
    // while it may take more.
    void commitAssembledTelemetry(uint64_t timestamp, int flushMode);
    bool nextPacket(Packet* packet) const;
    void popPacket();
    // Sends every finished packet when connected and drops it either way.
    void handOverPackets();
    int finishedCount() const { return mFinishedCount; }
    bool packetOpen() const { return mPacketOpen; }

    // The transport in use (tests look at its state).
    TelemetryTransport& transport() { return *mTransport; }

private:
    TelemetryManager(const std::string& host, uint16_t port, const ProductInfo& productInfo, int instanceType,
                     const Clock& clock);

    int threadMain();
    bool ensureConnected();
    // Encodes one value into the entry buffer; false when the entry must be
    // ignored (its message already logged).
    bool encodeValue(uint32_t id, const Value& value);

    static TelemetryManager* sManager;

    const std::string mHost;
    const uint16_t mPort;
    const bool mInstanceFlag;
    std::string mServerUid;
    const Clock& mClock;
    const uint64_t mStartTimeUs;
    const ProductInfo& mProductInfo;
    Thread mThread;
    uint32_t mFlushAlarmId = INVALID_ALARM_ID;
    RequestQueue<Entry> mQueue;
    unsigned mReadIndex = 0;
    unsigned mWriteIndex = 0;
    bool mPacketOpen = false;
    uint64_t mOpenTime = 0;
    int mFinishedCount = 0;
    std::unique_ptr<Buffer[]> mRing;
    Buffer mEntryBuffer;
    std::atomic<bool> mImmediate{false};
    uint64_t mLastConnectionAttempt;
    std::unique_ptr<TelemetryTransport> mTransport;
};

namespace telemetry {

// The value of one logTelemetry argument, typed by the argument's type.
template <typename T>
TelemetryManager::Value makeValue(const T& arg) {
    using V = TelemetryManager::Value;
    using D = std::decay_t<T>;
    V value;
    if constexpr (std::is_same_v<D, bool>) {
        value.type = TelemetryManager::kBool;
        value.number = arg ? 1 : 0;
    } else if constexpr (std::is_integral_v<D>) {
        static_assert(sizeof(D) <= 8);
        constexpr int log2 = sizeof(D) == 1 ? 0 : sizeof(D) == 2 ? 1 : sizeof(D) == 4 ? 2 : 3;
        value.type = uint8_t(TelemetryManager::kInt8 + 2 * log2 + (std::is_signed_v<D> ? 0 : 1));
        value.number = uint64_t(arg);
    } else if constexpr (std::is_same_v<D, float>) {
        value.type = TelemetryManager::kFloat;
        uint32_t bits;
        std::memcpy(&bits, &arg, 4);
        value.number = bits;
    } else if constexpr (std::is_same_v<D, double>) {
        value.type = TelemetryManager::kDouble;
        std::memcpy(&value.number, &arg, 8);
    } else {
        value.type = TelemetryManager::kString;
        value.text = std::string(arg);
    }
    return value;
}

// Queues an entry stamped with the current epoch time, one value per
// argument in order; nothing when there is no manager. Any thread.
template <typename... Args>
void logTelemetry(uint32_t id, const Args&... args) {
    TelemetryManager* manager = TelemetryManager::get();
    if (manager == nullptr) return;
    TelemetryManager::Entry entry;
    entry.timestamp = manager->clock().wallUs();
    entry.id = id;
    entry.values.reserve(sizeof...(Args));
    (entry.values.push_back(makeValue(args)), ...);
    manager->queueEntry(std::move(entry));
}

} // namespace telemetry

} // namespace kz
