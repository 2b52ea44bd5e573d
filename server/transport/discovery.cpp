/*
 * Matches discovery datagrams to the callers waiting for them, and answers hello datagrams. A
 * caller registers an id, through expectDiscoverPacket or the first poll of doRecvDiscoverPacket,
 * sends a probe carrying it, then polls until processDiscoverPacket records the address that a
 * matching probe came from. Hellos are collected per sender and echoed back in batches by
 * broadcastReply, at most once per reply interval. mIds and mReplies are shared between the
 * receive path and the callers and are touched only under mMutex.
 */
#include "server/transport/discovery.h"

#include "server/transport/qivsocketsecure.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace kz {

namespace {

const char kHelloMarker[17] = "\x7FTideWheel Hello";
const char kReplyMarker[17] = "\x7FTideWheel Here!";

// Locks for a scope; the mutex is never held across a send or a sleep.
class Lock {
public:
    explicit Lock(Mutex& mutex) : mMutex(mutex) { mMutex.lock(); }
    ~Lock() { mMutex.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mutex& mMutex;
};

} // namespace

DiscoveryManager::DiscoveryManager(const Clock& clock) : mClock(&clock) {
    mLastReplyUs.store(now());
}

// Magic then id, each written little-endian over 8 bytes, so the probe reads back the same
// whatever the host byte order.
void DiscoveryManager::buildProbe(uint64_t id, uint8_t out[kProbeSize]) {
    for (int i = 0; i < 8; ++i) {
        out[i] = uint8_t(kProbeMagic >> (8 * i));
        out[8 + i] = uint8_t(id >> (8 * i));
    }
}

void DiscoveryManager::buildHello(const ByteArray<16>& value, uint8_t out[kHelloSize]) {
    std::memcpy(out, kHelloMarker, 16);
    std::memcpy(out + 16, value.data(), 16);
}

Response DiscoveryManager::doSendDiscoverPacket(uint64_t id, const NetAddress& to, SecureSocket& socket,
                                                bool* sent) const {
    uint8_t probe[kProbeSize];
    buildProbe(id, probe);
    const int64_t result = socket.sendRaw(probe, sizeof(probe), to);
    if (sent) *sent = result >= 0;
    if (result < 0) return Response::fail("Failed to send discovery packet", OperationFailed);
    return Response();
}

Response DiscoveryManager::doRecvDiscoverPacket(uint64_t id, uint64_t startUs, uint64_t timeoutUs,
                                                NetAddress* address) {
    // A probe is recorded only for an id already in mIds, so registering here on the first pass
    // cannot catch a probe that arrived before it.
    for (;;) {
        {
            Lock lock(mMutex);
            auto it = mIds.find(id);
            if (it == mIds.end()) {
                mIds.emplace(id, NetAddress());
            } else if (it->second.isValid()) {
                if (address) *address = it->second;
                return Response();
            } else if (now() - startUs > timeoutUs) {
                mIds.erase(it);
                char text[96];
                std::snprintf(text, sizeof(text), "Discover id not received within %.2f seconds",
                              double(timeoutUs) / 1e6);
                return Response::fail(text, OperationFailed);
            }
        }
        // Sleeps without the lock, so processDiscoverPacket can record the address meanwhile.
        mClock->sleepMs(kPollMs);
    }
}

void DiscoveryManager::expectDiscoverPacket(uint64_t id) {
    Lock lock(mMutex);
    mIds.emplace(id, NetAddress());
}

void DiscoveryManager::forgetDiscoverPacket(uint64_t id) {
    Lock lock(mMutex);
    mIds.erase(id);
}

void DiscoveryManager::processDiscoverPacket(const NetAddress& from, const uint8_t* data, int64_t length,
                                             uint32_t flags) {
    if (!data) return;
    if (length == int64_t(kProbeSize) && (flags & AcceptProbes)) {
        uint64_t magic = 0;
        uint64_t id = 0;
        for (int i = 0; i < 8; ++i) {
            magic |= uint64_t(data[i]) << (8 * i);
            id |= uint64_t(data[8 + i]) << (8 * i);
        }
        if (magic != kProbeMagic) return;
        Lock lock(mMutex);
        auto it = mIds.find(id);
        // Probes for unregistered ids are dropped; a later probe for the same id overwrites the
        // address.
        if (it != mIds.end()) it->second = from;
        return;
    }
    if (length == int64_t(kHelloSize) && (flags & AcceptHellos) && std::memcmp(data, kHelloMarker, 16) == 0) {
        ByteArray<16> value;
        std::memcpy(value.data(), data + 16, 16);
        Lock lock(mMutex);
        auto it = mReplies.find(from);
        // A known sender's value is replaced even when the map is full; new senders beyond
        // kMaxHellosPerPass are dropped until broadcastReply empties the map.
        if (it != mReplies.end())
            it->second = value;
        else if (mReplies.size() < kMaxHellosPerPass)
            mReplies.emplace(from, value);
    }
}

void DiscoveryManager::broadcastReply(SecureSocket& socket) {
    // The constructor stores the current time, so the first reply waits a full interval.
    if (now() - mLastReplyUs.load() <= kReplyIntervalUs) return;
    std::map<NetAddress, ByteArray<16>> pending;
    {
        Lock lock(mMutex);
        // Swapping empties the shared map under the lock, and the sends below run without it.
        pending.swap(mReplies);
    }
    if (pending.empty()) return;
    uint8_t reply[kHelloSize];
    std::memcpy(reply, kReplyMarker, 16);
    for (const auto& [address, value] : pending) {
        std::memcpy(reply + 16, value.data(), 16);
        socket.sendRaw(reply, sizeof(reply), address);
    }
    // Only reached when something was sent, so an empty pass leaves the next call free to send at
    // once.
    mLastReplyUs.store(now());
}

} // namespace kz
