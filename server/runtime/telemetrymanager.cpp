/*
 * Implements the TCP telemetry transport and the manager that turns queued entries into packets.
 * After init and start, producers push entries into the queue, and the thread "telemetry" takes
 * them off in batches. Each entry is encoded into mEntryBuffer by processTelemetry and
 * encodeValue, then copied into the open packet of the ring by commitAssembledTelemetry. After
 * every batch, handOverPackets sends the finished packets from mReadIndex onwards. mFinishedCount,
 * mWriteIndex, mReadIndex and mPacketOpen tie the ring together, and stop and then term must come
 * last.
 */
#include "server/runtime/telemetrymanager.h"

#include "arch/Debug.h"
#include "arch/NetAddress.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <utility>

namespace kz {

namespace {

// Writes the low `bytes` bytes of value, least significant first; 0x0102 with bytes 2 gives 02 01.
void putLe(uint8_t* out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(value >> (8 * i));
}

void appendLe(std::string& out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(char(uint8_t(value >> (8 * i))));
}

// Payload bytes of the fixed-size value types, indexed by type code.
constexpr size_t kFixedPayload[12] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

} // namespace

// ---- TCP transport ---------------------------------------------------------

std::string TcpTelemetryTransport::sessionRecord(const std::string& serverUid, bool instanceFlag,
                                                 uint64_t startTimeUs, const ProductInfo& productInfo) {
    // The record carries every field as text: the numbers in decimal, the
    // version as "major.minor.patch".
    const std::string revision = std::to_string(productInfo.revision);
    const std::string buildTime = std::to_string(productInfo.buildTime);
    const std::string version = productInfo.versionText();
    // Field order of the session record; the loop below writes them in this order.
    const std::string* texts[] = {&serverUid,   &productInfo.product,      &productInfo.platform, &revision,
                                  &productInfo.architecture, &buildTime, &version};
    std::string rest;
    // Offset 8 of the record; rest holds everything from here, so its size is the u16 written at
    // offset 6.
    rest.push_back(char(instanceFlag ? 1 : 0));
    appendLe(rest, startTimeUs, 8);
    for (const std::string* text : texts) {
        // An empty result tells openSession not to send anything.
        if (text->size() > 65535) return {};
        appendLe(rest, text->size(), 2);
        rest += *text;
    }
    // With all seven texts empty, rest is 1 + 8 + 7 * 2 = 23 bytes.
    if (rest.size() > 65535) return {};
    std::string record = "TWTS";
    appendLe(record, 1, 2);
    appendLe(record, rest.size(), 2);
    return record + rest;
}

bool TcpTelemetryTransport::connect(const std::string& host, uint16_t port, unsigned timeoutMs) {
    // Drops any earlier connection, so a failed attempt leaves the transport unconnected.
    disconnect();
    if (host.empty()) return false;
    NetAddress address;
    if (!lookupNetAddressByName(host, port, &address, nullptr, kNetAddressStream)) return false;
    TCPSocket socket;
    // Non-blocking, so that the connect below can be bounded by timeoutMs.
    if (!socket.create() || !socket.setNonBlocking(true)) return false;
    if (!socket.connect(address)) {
        // EINPROGRESS means the connect is still pending; any other error fails at once.
        if (Socket::getLastSystemError() != EINPROGRESS) return false;
        if ((socket.poll(Socket::kPollWrite, int(timeoutMs)) & Socket::kPollWritable) == 0) return false;
        int error = 0;
        socklen_t length = sizeof(error);
        // SO_ERROR holds the outcome of the pending connect once the socket is writable.
        if (getsockopt(socket.systemHandle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    // Blocking again, so that sendAll waits for the collector, but no longer than SO_SNDTIMEO
    // allows; 15000 ms becomes 15 s and 0 µs.
    if (!socket.setNonBlocking(false)) return false;
    const timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    if (setsockopt(socket.systemHandle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) return false;
    // The transport keeps the socket only when every step above has succeeded.
    mSocket = std::move(socket);
    return true;
}

bool TcpTelemetryTransport::openSession(const std::string& serverUid, bool instanceFlag, uint64_t startTimeUs,
                                        const ProductInfo& productInfo) {
    const std::string record = sessionRecord(serverUid, instanceFlag, startTimeUs, productInfo);
    return !record.empty() && send(reinterpret_cast<const uint8_t*>(record.data()), record.size());
}

bool TcpTelemetryTransport::isClosed() {
    if (!mSocket.isValid()) return true;
    // Checked without waiting. Writable alone is the normal state, and any readable result counts
    // as lost, since the collector never writes.
    const unsigned result = mSocket.poll(Socket::kPollRead, 0);
    return result == Socket::kPollReadable || result == Socket::kPollReadWrite || result == Socket::kPollError;
}

bool TcpTelemetryTransport::send(const uint8_t* data, size_t length) {
    if (!mSocket.isValid()) return false;
    // A packet cut short would leave the collector reading the next one out
    // of step: after a failed send the connection is given up.
    if (mSocket.sendAll(data, length)) return true;
    mSocket.close();
    return false;
}

// ---- Manager ---------------------------------------------------------------

TelemetryManager* TelemetryManager::sManager = nullptr;

void TelemetryManager::init(const std::string& host, uint16_t port, const ProductInfo& productInfo,
                            int instanceType, const Clock& clock) {
    Q7_ASSERT(nullptr == sManager);
    sManager = new TelemetryManager(host, port, productInfo, instanceType, clock);
}

void TelemetryManager::term() {
    Q7_ASSERT(nullptr != sManager);
    // mThread.join inside stop runs before sManager is cleared.
    TelemetryManager* manager = sManager;
    delete manager;
    sManager = nullptr;
}

TelemetryManager::TelemetryManager(const std::string& host, uint16_t port, const ProductInfo& productInfo,
                                   int instanceType, const Clock& clock)
    : mHost(host),
      mPort(port),
      mInstanceFlag(instanceType == 0),
      mClock(clock),
      mStartTimeUs(clock.wallUs()),
      mProductInfo(productInfo),
      mRing(new Buffer[kRingSize]),
      // So that the first hand-over may try at once. Unsigned arithmetic: a
      // wrap below zero comes back in the difference.
      mLastConnectionAttempt(clock.nowUs() - (kReconnectIntervalUs + 1)),
      mTransport(std::make_unique<TcpTelemetryTransport>()) {}

TelemetryManager::~TelemetryManager() {
    // Stops the thread first, so nothing uses the transport while it is being closed.
    stop();
    mTransport->disconnect();
}

bool TelemetryManager::start(const ServerUID& serverUid) {
    if (isRunning()) return false;
    // Set before the thread starts, because ensureConnected puts it into the session record.
    mServerUid = serverUIDToString(serverUid);
    // Every 15 minutes a flush entry, stamped with wall time, lets a partly filled packet close by
    // age even when no entries arrive.
    mFlushAlarmId = setPeriodicAlarm(kFlushPeriodMs, [this] { queueEntry(Entry{mClock.wallUs(), kFlushId, {}}); });
    if (!mThread.run([this] { return threadMain(); }, "telemetry")) {
        Q7_ERROR("%s", "Failed to create telemetry manager thread.");
        // Without the thread nothing would drain the flush entries, so the alarm goes too.
        cancelPeriodicAlarm(mFlushAlarmId);
        mFlushAlarmId = INVALID_ALARM_ID;
        return false;
    }
    return true;
}

void TelemetryManager::stop() {
    if (!isRunning()) return;
    if (mFlushAlarmId != INVALID_ALARM_ID) {
        cancelPeriodicAlarm(mFlushAlarmId);
        mFlushAlarmId = INVALID_ALARM_ID;
    }
    // The thread handles the entries queued before this one, hands over the finished packets, then
    // exits.
    queueEntry(Entry{mClock.wallUs(), kStopId, {}});
    mThread.join();
}

int TelemetryManager::threadMain() {
    std::list<Entry> batch;
    for (;;) {
        mQueue.waitAndPop(batch, -1);
        bool stopped = false;
        for (const Entry& entry : batch) {
            processTelemetry(entry);
            // The stop entry is processed first, which closes the open packet so that the
            // hand-over below sends it.
            if (entry.id == kStopId) {
                // Whatever followed the stop entry is dropped.
                stopped = true;
                break;
            }
        }
        batch.clear();
        // Runs after every batch, so in immediate mode the single-entry packets of a batch go out
        // together.
        handOverPackets();
        if (stopped) return 0;
    }
}

bool TelemetryManager::encodeValue(uint32_t id, const Value& value) {
    Buffer& out = mEntryBuffer;
    uint8_t type = value.type;
    // The string code in value.type is only a marker; the actual code is chosen from the text.
    if (type >= kEmptyString && type <= kString) {
        const std::string& text = value.text;
        bool ascii = true;
        for (unsigned char c : text) {
            if (c >= 0x80) {
                ascii = false;
                break;
            }
        }
        if (text.empty()) {
            const uint8_t code = kEmptyString;
            out.pushData(&code, 1);
        } else if (ascii) {
            const uint8_t code = kAsciiString;
            out.pushData(&code, 1);
            out.pushData(text.data(), text.size() - 1);
            const uint8_t last = uint8_t(text.back()) | 0x80;
            out.pushData(&last, 1);
        } else if (text.size() <= 255) {
            const uint8_t head[2] = {kShortString, uint8_t(text.size())};
            out.pushData(head, 2);
            out.pushData(text.data(), text.size());
        } else if (text.size() <= kMaxStringSize) {
            uint8_t head[3] = {kString, 0, 0};
            putLe(head + 1, text.size(), 2);
            out.pushData(head, 3);
            out.pushData(text.data(), text.size());
        } else {
            Q7_ERROR("Telemetry entry %ucontains a string more than 65535 characters long - ignoring.", id);
            return false;
        }
        return true;
    }
    uint8_t bytes[9] = {type};
    size_t n = 1;
    // Fixed types take kFixedPayload bytes from the low end of number; a kInt32 of -1 gives four
    // 0xff bytes.
    if (type < 12) {
        putLe(bytes + 1, value.number, kFixedPayload[type]);
        n += kFixedPayload[type];
    }
    out.pushData(bytes, n);
    return true;
}

void TelemetryManager::processTelemetry(const Entry& entry) {
    mEntryBuffer.clear();
    // In immediate mode each entry closes its packet at once.
    const int flushMode = isImmediate() ? 0 : 1;
    if (entry.id == kStopId) {
        commitAssembledTelemetry(entry.timestamp, 0);
        return;
    }
    if (entry.id == kFlushId) {
        // In normal mode an empty commit closes the open packet only when it is older than
        // kMaxPacketAgeUs or full.
        commitAssembledTelemetry(entry.timestamp, flushMode);
        return;
    }
    // Bytes 12 and 13 stay zero; bytes 14 and 15 get the payload length once every value is in.
    uint8_t header[kEntryHeaderSize] = {};
    putLe(header, entry.timestamp, 8);
    putLe(header + 8, entry.id, 4);
    mEntryBuffer.pushData(header, sizeof(header));
    for (const Value& value : entry.values) {
        // Checked before each value, so an overflowed buffer never grows further.
        if (mEntryBuffer.overflow) {
            Q7_ERROR("Telemetry entry %utoo big - ignoring.", entry.id);
            mEntryBuffer.clear();
            return;
        }
        if (!encodeValue(entry.id, value)) {
            mEntryBuffer.clear();
            return;
        }
    }
    if (mEntryBuffer.overflow) {
        Q7_ERROR("Telemetry entry %utoo big - ignoring.", entry.id);
        mEntryBuffer.clear();
        return;
    }
    // A single bool value makes a payload of 2 and an entry of 18 bytes.
    putLe(mEntryBuffer.data + 14, mEntryBuffer.length - kEntryHeaderSize, 2);
    commitAssembledTelemetry(entry.timestamp, flushMode);
}

void TelemetryManager::commitAssembledTelemetry(uint64_t timestamp, int flushMode) {
    const size_t c = mEntryBuffer.length;
    // A packet holds at most 1199 bytes, since pushData refuses to reach 1200. Minus the 4-byte
    // header, that leaves 1195 for an entry.
    if (c > kMaxEntrySize) {
        Q7_ERROR("%s", "Discarding telemetry entry since it's too big.");
        mEntryBuffer.clear();
        return;
    }
    // With all 16 slots finished, mWriteIndex equals mReadIndex, and writing would overwrite an
    // unsent packet, so the entry is dropped.
    if (mFinishedCount > int(kRingSize) - 1) {
        mEntryBuffer.clear();
        return;
    }
    Buffer& packet = mRing[mWriteIndex];
    // A packet is only opened for a real entry, so control entries never create empty packets.
    if (c != 0 && !mPacketOpen) {
        packet.clear();
        uint8_t header[kPacketHeaderSize] = {};
        putLe(header, kPacketFormat, 2);
        packet.pushData(header, sizeof(header));
        mPacketOpen = true;
        mOpenTime = timestamp;
    }
    bool fitted = true;
    if (mPacketOpen) {
        // Wall-clock timestamps may go backwards, so the age is the absolute difference.
        const uint64_t age = timestamp > mOpenTime ? timestamp - mOpenTime : mOpenTime - timestamp;
        const bool tooOld = age > kMaxPacketAgeUs;
        if (c != 0) {
            fitted = packet.pushData(mEntryBuffer.data, c);
            // The length field counts the bytes after the header; a failed push leaves it
            // unchanged.
            putLe(packet.data + 2, packet.length - kPacketHeaderSize, 2);
        }
        if (packet.length > kPacketHeaderSize &&
            (flushMode == 0 || tooOld || !fitted || packet.length > kClosePacketAbove)) {
            ++mFinishedCount;
            mWriteIndex = (mWriteIndex + 1) % kRingSize;
            mPacketOpen = false;
        }
    }
    // The entry that did not fit starts the next packet.
    if (!fitted) commitAssembledTelemetry(timestamp, flushMode);
    mEntryBuffer.clear();
}

bool TelemetryManager::nextPacket(Packet* packet) const {
    if (mFinishedCount <= 0) return false;
    // data points into the ring slot and stays valid until the slot is written again after
    // popPacket.
    const Buffer& buffer = mRing[mReadIndex];
    packet->data = buffer.data;
    packet->length = size_t(buffer.length);
    return true;
}

void TelemetryManager::popPacket() {
    if (mFinishedCount - 1 < 0) {
        Q7_ERROR("%s", "Telemetry: available buffer sync error.");
        return;
    }
    mReadIndex = (mReadIndex + 1) % kRingSize;
    --mFinishedCount;
}

bool TelemetryManager::ensureConnected() {
    const uint64_t now = mClock.nowUs();
    if (!mTransport->isConnected()) {
        // Unsigned difference: a refused or lost connection is retried only 300 s after the last
        // attempt or successful check.
        if (now - mLastConnectionAttempt < kReconnectIntervalUs) return false;
        mLastConnectionAttempt = now;
        if (!mTransport->connect(mHost, mPort, kConnectTimeoutMs)) return false;
        // The session record has to come before any packet.
        if (!mTransport->openSession(mServerUid, mInstanceFlag, mStartTimeUs, mProductInfo)) {
            mTransport->disconnect();
            return false;
        }
    }
    // Checked on every call, even right after connecting, because a hang-up shows up only here.
    if (mTransport->isClosed()) {
        mTransport->disconnect();
        return false;
    }
    // Marks a good check, so after a loss the next reconnect waits the full interval from here.
    mLastConnectionAttempt = now;
    return true;
}

void TelemetryManager::handOverPackets() {
    Packet packet;
    while (nextPacket(&packet)) {
        if (ensureConnected()) mTransport->send(packet.data, packet.length);
        // Each packet is popped whether or not it was sent. After a failed send, the remaining
        // packets of the batch are dropped, since the reconnect interval has not passed.
        popPacket();
    }
}

} // namespace kz
