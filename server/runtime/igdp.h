// Gateway port mapping for a receive port: opens the receiver's UDP port on
// the local Internet gateway so that senders outside the NAT can reach it,
// by UPnP IGD or, when no UPnP gateway answers, by NAT-PMP, and keeps the
// mapping alive from the "igdp" service thread with an update every five
// minutes.
//
// A UPnP mapping is added without expiry and deleted when the object is
// destroyed. A NAT-PMP mapping is asked for with a lifetime of 3600 s and
// renewed by every update; it is not withdrawn, it lapses. Gateway failures
// are only logged: a receiver works without a mapping, so its start never
// depends on the outcome.
//
// Thread safety: the owning receive server's thread starts and destroys it.
// The gateway state is touched only by the steps, which run on the service
// thread, so it needs no lock.
#pragma once

#include "server/runtime/timedservicethread.h"

#include <atomic>
#include <cstdint>
#include <string>

struct UPNPDev;
struct UPNPUrls;
struct IGDdatas;

namespace kz {

class IGDP {
public:
    // What is set up on the gateway.
    enum Mode : int32_t {
        Mode_None = 0,
        Mode_UPnP = 1,
        Mode_NatPmp = 2,
    };

    static constexpr int32_t kUpdateIntervalMs = 300'000;

    IGDP() = default;
    // Stops the service; a UPnP mapping it made is deleted.
    ~IGDP();
    IGDP(const IGDP&) = delete;
    IGDP& operator=(const IGDP&) = delete;

    // localAddress: the dotted IPv4 address the receive socket is bound to,
    // the interface on which to look for the gateway. Starts the "igdp"
    // service, whose first update (adding the mapping) runs as soon as a
    // gateway is found. Answers whether the service started; when it could
    // not, "Failed to start IGDP service thread" is logged on ERROR.
    bool startServiceThread(const std::string& localAddress, uint16_t internalPort, uint16_t externalPort);

    // Tests shorten the five minutes between updates; set before the start.
    void setUpdateIntervalMs(int32_t ms) { mUpdateIntervalMs = ms; }
    // Tests run the next update at once through it.
    TimedServiceThread& service() { return mService; }

    // Written by the service thread during the init step.
    Mode mode() const { return mMode.load(); }
    const std::string& localAddress() const { return mLocalAddress; }
    uint16_t internalPort() const { return mInternalPort; }
    uint16_t externalPort() const { return mExternalPort; }

private:
    struct NatPmpHandle;
    struct NatPmpResponse;

    // The steps, on the service thread. init answers whether a gateway was
    // found; after a failure everything is released again.
    bool init();
    bool initUPnP();
    bool initNatPmp();
    void update();
    // Deletes a UPnP mapping and frees every library record; safe to run
    // more than once.
    void term();

    std::atomic<Mode> mMode{Mode_None};
    std::string mLocalAddress;
    uint16_t mInternalPort = 0;
    uint16_t mExternalPort = 0;
    TimedServiceThread mService;
    int32_t mUpdateIntervalMs = kUpdateIntervalMs;

    char mLanAddress[64] = {};
    UPNPDev* mDevList = nullptr;
    UPNPUrls* mUrls = nullptr;
    IGDdatas* mData = nullptr;
    bool mUPnPMapped = false;
    NatPmpHandle* mNatPmp = nullptr;
    NatPmpResponse* mNatPmpResponse = nullptr;
};

} // namespace kz
