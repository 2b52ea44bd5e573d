/*
 * Builds the single telemetry record with a default NetAddress.
 */
#include "server/receiver/receivertelemetry.h"

#include "arch/NetAddress.h"

namespace kz {

ReceiverTelemetry::ReceiverTelemetry() : mRecord(NetAddress()) {}

} // namespace kz
