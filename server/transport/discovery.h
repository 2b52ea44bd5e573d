// LAN discovery on the transfer sockets: a server learns under which
// address another server's datagrams reach it (probes carrying a 64-bit id),
// and receive ports answer presence queries (hellos) from any program.
//
// All three datagrams begin with 0x7F, which the secure socket passes
// through unencrypted:
//   probe  16 bytes: 7F 69 1B FA BA F2 95 E0, then the id (little-endian)
//   hello  32 bytes: 0x7F "TideWheel Hello", then 16 bytes of the sender's
//   reply  32 bytes: 0x7F "TideWheel Here!", then the hello's 16 bytes
//
// Thread safety: receive threads, sending-connection threads and API
// request threads call one manager at once. mMutex guards both tables and is
// never held while sending or sleeping; the last reply time is atomic.
#pragma once

// First, for its sanitizer note on Crypto++.
#include "server/transport/secureconnection.h"

#include "arch/Clock.h"
#include "arch/Mutex.h"
#include "arch/NetAddress.h"
#include "arch/SecArray.h"
#include "server/runtime/response.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>

namespace kz {

class SecureSocket;

class DiscoveryManager {
public:
    enum Flags : uint32_t {
        AcceptProbes = 1,  // 16-byte probes
        AcceptHellos = 2,  // 32-byte hellos
    };
    static constexpr uint64_t kProbeMagic = 0xE095F2BAFA1B697Full;
    static constexpr size_t kProbeSize = 16;
    static constexpr size_t kHelloSize = 32;
    static constexpr uint64_t kReplyIntervalUs = 1'999'999;
    static constexpr uint32_t kPollMs = 100;
    // Addresses taken per reply pass; more wait for the next pass.
    static constexpr size_t kMaxHellosPerPass = 1024;

    // The wait for a probe polls on clock: its time-out is read from the
    // clock's monotonic time and it sleeps through the clock.
    explicit DiscoveryManager(const Clock& clock = Clock::real());
    DiscoveryManager(const DiscoveryManager&) = delete;
    DiscoveryManager& operator=(const DiscoveryManager&) = delete;

    Response doSendDiscoverPacket(uint64_t id, const NetAddress& to, SecureSocket& socket, bool* sent) const;
    Response doRecvDiscoverPacket(uint64_t id, uint64_t startUs, uint64_t timeoutUs, NetAddress* address);
    void processDiscoverPacket(const NetAddress& from, const uint8_t* data, int64_t length, uint32_t flags);
    // Awaits id from now on, before its wait first runs: the API hands the
    // id to its client before the queued wait starts, and a probe sent on
    // that answer may arrive in between. Probes for ids nobody awaits stay
    // ignored. forgetDiscoverPacket drops an id whose wait will never run.
    void expectDiscoverPacket(uint64_t id);
    void forgetDiscoverPacket(uint64_t id);
    void broadcastReply(SecureSocket& socket);

    static void buildProbe(uint64_t id, uint8_t out[kProbeSize]);
    static void buildHello(const ByteArray<16>& value, uint8_t out[kHelloSize]);

private:
    uint64_t now() const { return mClock->nowUs(); }

    std::unordered_map<uint64_t, NetAddress> mIds;
    std::map<NetAddress, ByteArray<16>> mReplies;
    std::atomic<uint64_t> mLastReplyUs;
    mutable Mutex mMutex;
    const Clock* mClock;
};

} // namespace kz
