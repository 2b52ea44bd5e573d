#include "server/runtime/igdp.h"

#include "arch/Debug.h"
#include "arch/Time.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>

namespace kz {

// natpmp_t and natpmpresp_t are anonymous typedefs that cannot be declared
// ahead in the header.
struct IGDP::NatPmpHandle {
    natpmp_t handle;
};
struct IGDP::NatPmpResponse {
    natpmpresp_t response;
};

namespace {

// How long UPnP discovery listens for gateways' answers.
constexpr int kDiscoveryMs = 2000;
// Routers rarely sit more than one hop away; two leaves room for a bridge.
constexpr unsigned char kMulticastTtl = 2;
constexpr uint32_t kNatPmpLifetimeS = 3600;

double msSince(uint64_t startUs) {
    return double(getTimeMicroseconds() - startUs) / 1000.0;
}

} // namespace

IGDP::~IGDP() {
    mService.stopService();
    // The service has run term unless it never started; running it again
    // only finds everything released.
    term();
}

bool IGDP::startServiceThread(const std::string& localAddress, uint16_t internalPort, uint16_t externalPort) {
    mLocalAddress = localAddress;
    mInternalPort = internalPort;
    mExternalPort = externalPort;
    // The mapping is added at once after a gateway is found, so a receiver
    // is reachable from its start instead of five minutes later.
    const bool started = mService.startService(
        "igdp", 0, [this] { return init() ? 0 : -1; },
        [this] {
            update();
            return mUpdateIntervalMs;
        },
        [this] { term(); });
    if (!started) Q7_ERROR("Failed to start IGDP service thread");
    return started;
}

bool IGDP::init() {
    if (initUPnP()) {
        mMode = Mode_UPnP;
        return true;
    }
    if (initNatPmp()) {
        mMode = Mode_NatPmp;
        return true;
    }
    Q7_WARNING("Failed to initialize NAT traversal.");
    term();
    return false;
}

bool IGDP::initUPnP() {
    Q7_INFO_DEBUG("(UPnP) init.");
    int error = 0;
    uint64_t startUs = getTimeMicroseconds();
    mDevList = upnpDiscover(kDiscoveryMs, mLocalAddress.c_str(), nullptr, 0, 0, kMulticastTtl, &error);
    Q7_INFO_DEBUG("(UPnP) IGD discover took %.1f ms; error=%d.", msSince(startUs), error);
    if (!mDevList) {
        Q7_INFO_DEBUG("(UPnP) no devices found.");
        return false;
    }
    mUrls = new UPNPUrls();
    mData = new IGDdatas();
    std::memset(mLanAddress, 0, sizeof mLanAddress);
    startUs = getTimeMicroseconds();
    const int result = UPNP_GetValidIGD(mDevList, mUrls, mData, mLanAddress, int(sizeof mLanAddress));
    Q7_INFO_DEBUG("(UPnP) get valid IGD took %.1f ms; result=%d.", msSince(startUs), result);
    // 2 (an IGD that is not connected) and 3 (some other UPnP device) could
    // not open a port to the outside.
    if (result != 1) return false;
    Q7_INFO_DEBUG("(UPnP) ready.");
    return true;
}

bool IGDP::initNatPmp() {
    Q7_INFO_DEBUG("(NAT-PMP) init.");
    mNatPmp = new NatPmpHandle();
    natpmp_t* handle = &mNatPmp->handle;
    int result = initnatpmp(handle, 0, 0);
    if (result < 0) {
        Q7_INFO_DEBUG("(NAT-PMP) could not init; result=%d.", result);
        return false;
    }
    // The library's socket is not close-on-exec; children of the server
    // must not inherit it.
    const int flags = fcntl(handle->s, F_GETFD);
    if (flags >= 0) fcntl(handle->s, F_SETFD, flags | FD_CLOEXEC);

    result = sendpublicaddressrequest(handle);
    if (result < 0) {
        Q7_INFO_DEBUG("(NAT-PMP) send public address request; result=%d", result);
        return false;
    }
    mNatPmpResponse = new NatPmpResponse();
    // The library doubles its retry delay after each unanswered try; a
    // gateway that has not answered by the time the delay reaches 2 s is
    // taken to speak no NAT-PMP.
    for (;;) {
        timeval timeout{};
        getnatpmprequesttimeout(handle, &timeout);
        if (timeout.tv_sec > 1 || mService.terminating()) {
            result = NATPMP_TRYAGAIN;
            break;
        }
        long waitMs = long(timeout.tv_sec) * 1000 + long(timeout.tv_usec) / 1000;
        if (waitMs < 0) waitMs = 0; // the retry is already due
        pollfd pfd{handle->s, POLLRDNORM, 0};
        const int polled = poll(&pfd, 1, int(waitMs));
        if (polled < 0) return false;
        if (polled > 0 && pfd.revents != POLLRDNORM) return false;
        result = readnatpmpresponseorretry(handle, &mNatPmpResponse->response);
        if (result == NATPMP_TRYAGAIN) continue;
        if (result < 0) break;
        Q7_INFO_DEBUG("(NAT-PMP) ready.");
        return true;
    }
    Q7_INFO_DEBUG("(NAT-PMP) result=%d.", result);
    return false;
}

void IGDP::update() {
    if (mMode == Mode_UPnP && mUrls && mData) {
        bool ok = false;
        char externalAddress[40] = {};
        const int addressResult =
            UPNP_GetExternalIPAddress(mUrls->controlURL, mData->first.servicetype, externalAddress);
        if (addressResult != 0) {
            Q7_INFO_DEBUG("(UPnP) get external address result=%d", addressResult);
        } else {
            const std::string external = std::to_string(mExternalPort);
            const std::string internal = std::to_string(mInternalPort);
            // No remote host and no lease duration: a mapping for every
            // sender without expiry, deleted by term.
            const int addResult =
                UPNP_AddPortMapping(mUrls->controlURL, mData->first.servicetype, external.c_str(),
                                    internal.c_str(), mLanAddress, "tidewheel", "UDP", nullptr, nullptr);
            if (addResult == 0) {
                mUPnPMapped = true;
                ok = true;
                Q7_INFO_DEBUG("(UPnP) UDP port mapping updated.");
            } else {
                Q7_INFO_DEBUG("(UPnP) add port mapping result=%d", addResult);
            }
        }
        if (!ok) Q7_WARNING("Failed to update UPnP. Will try again.");
    } else if (mMode == Mode_NatPmp && mNatPmp) {
        // The answer is not read: the next update renews the mapping anyway,
        // long before its lifetime ends.
        const int result = sendnewportmappingrequest(&mNatPmp->handle, NATPMP_PROTOCOL_UDP, mInternalPort,
                                                     mExternalPort, kNatPmpLifetimeS);
        if (result < 0) {
            Q7_INFO_DEBUG("(NAT-PMP) request new port mapping result=%d.", result);
            Q7_WARNING("Failed to update NAT-PMP. Will try again.");
        } else {
            Q7_INFO_DEBUG("(NAT-PMP) UDP port mapping updated.");
        }
    }
}

void IGDP::term() {
    if (mUPnPMapped) {
        if (mUrls && mData) {
            const std::string external = std::to_string(mExternalPort);
            UPNP_DeletePortMapping(mUrls->controlURL, mData->first.servicetype, external.c_str(), "UDP", nullptr);
        }
        mUPnPMapped = false;
    }
    if (mUrls) {
        FreeUPNPUrls(mUrls);
        delete mUrls;
        mUrls = nullptr;
    }
    if (mDevList) {
        freeUPNPDevlist(mDevList);
        mDevList = nullptr;
    }
    delete mData;
    mData = nullptr;
    if (mNatPmp) {
        closenatpmp(&mNatPmp->handle);
        delete mNatPmp;
        mNatPmp = nullptr;
    }
    delete mNatPmpResponse;
    mNatPmpResponse = nullptr;
}

} // namespace kz
