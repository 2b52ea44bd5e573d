#include "server/runtime/igdp.h"

#include "arch/Debug.h"

namespace kz {

IGDP::~IGDP() = default;

bool IGDP::startServiceThread(const std::string& localAddress, uint16_t internalPort, uint16_t externalPort) {
    mLocalAddress = localAddress;
    mInternalPort = internalPort;
    mExternalPort = externalPort;
    // The outcome of a gateway that answers neither protocol: nothing is
    // mapped and the receiver goes on without.
    Q7_WARNING("Failed to initialize NAT traversal.");
    return false;
}

} // namespace kz
