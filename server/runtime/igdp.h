// Gateway port mapping for a receive port: opens the receiver's UDP port on
// the local Internet gateway so that senders outside the NAT can reach it,
// and withdraws the mapping when the object is destroyed.
//
// So far no gateway protocol is built in: starting the service maps nothing
// and says so once. A receiver works without a mapping, so the receiver's
// start never depends on the outcome.
//
// Thread safety: the owning receive server's thread starts and destroys it.
#pragma once

#include <cstdint>
#include <string>

namespace kz {

class IGDP {
public:
    // What is set up on the gateway.
    enum Mode : int32_t {
        Mode_None = 0,
        Mode_UPnP = 1,
        Mode_NatPmp = 2,
    };

    IGDP() = default;
    // Stops the service; a mapping it made is withdrawn.
    ~IGDP();
    IGDP(const IGDP&) = delete;
    IGDP& operator=(const IGDP&) = delete;

    // localAddress: the dotted IPv4 address the receive socket is bound to,
    // the interface on which to look for the gateway. Answers whether the
    // service runs; without a gateway protocol it runs nothing, logs
    // "Failed to initialize NAT traversal." on the WARNING channel and
    // answers false.
    bool startServiceThread(const std::string& localAddress, uint16_t internalPort, uint16_t externalPort);

    Mode mode() const { return mMode; }
    const std::string& localAddress() const { return mLocalAddress; }
    uint16_t internalPort() const { return mInternalPort; }
    uint16_t externalPort() const { return mExternalPort; }

private:
    Mode mMode = Mode_None;
    std::string mLocalAddress;
    uint16_t mInternalPort = 0;
    uint16_t mExternalPort = 0;
};

} // namespace kz
