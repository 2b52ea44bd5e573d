#include "apiclient/sendrate.h"

#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"

#include <cmath>
#include <limits>

namespace kz::tidewheel {

namespace {

// The nearest float, rounded as the hardware does. Beyond the float range the
// plain conversion is undefined behaviour, so overflow is decided here: from
// half a unit in the last place above the largest float on, round-to-nearest
// gives infinity.
double throughFloat(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kOverflow = kMax + 0x1p103;
    if (std::isfinite(value) && std::fabs(value) > kMax) {
        double limit = std::fabs(value) >= kOverflow ? std::numeric_limits<double>::infinity() : kMax;
        return value < 0 ? -limit : limit;
    }
    return static_cast<double>(static_cast<float>(value));
}

} // namespace

SendRate::SendRate(double value, unit valueUnit) {
    set(value, valueUnit);
}

void SendRate::set(double value, unit valueUnit) {
    switch (valueUnit) {
    case KbitPerSec: mKbps = value; break;
    case BytesPerSec: mKbps = value * 8 / 1000; break;
    case MbitPerSec: mKbps = value * 1000; break;
    case GbitPerSec: mKbps = value * 1000 * 1000; break;
    default: break;
    }
}

double SendRate::as(unit valueUnit) const {
    switch (valueUnit) {
    case KbitPerSec: return mKbps;
    // Multiply first, then scale: the order fixes the rounding of stored
    // byte rates.
    case BytesPerSec: return 1000 * mKbps * 0.125;
    case MbitPerSec: return mKbps / 1000;
    case GbitPerSec: return mKbps / 1000000;
    default: return 0;
    }
}

double SendRate::convert(double value, unit from, unit to) {
    return SendRate(value, from).as(to);
}

SendRate SendRate::operator*(double factor) const {
    return SendRate(mKbps * factor, KbitPerSec);
}

SendRate& SendRate::operator*=(double factor) {
    mKbps *= factor;
    return *this;
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const SendRate& rate) {
    double kbps = rate.as(SendRate::KbitPerSec);
    writer.Double(std::isfinite(kbps) ? kbps : -1.0);
    return writer;
}

void operator>>(const q7::JsonNode& node, SendRate& rate) {
    if (!node.isScalar()) return;
    switch (node.scalarTag()) {
    case q7::JsonNode::Double:
        rate.set(throughFloat(node.doubleValue()), SendRate::KbitPerSec);
        break;
    case q7::JsonNode::Integer:
        // Every 64-bit integer is inside the float range: converted directly,
        // rounded once.
        rate.set(static_cast<float>(node.intValue()), SendRate::KbitPerSec);
        break;
    case q7::JsonNode::UnsignedInteger:
        rate.set(static_cast<float>(node.uintValue()), SendRate::KbitPerSec);
        break;
    default: {
        // The float conversion reports null, booleans and strings with the
        // usual texts; its result is not used.
        float ignored = 0;
        node >> ignored;
        break;
    }
    }
}

} // namespace kz::tidewheel
