// A data rate as the API, the command line and the stored records exchange
// it: one number in kilobits per second (1 kbit = 1000 bits).
//
// By convention of its users a negative rate means "no maximum"; the type
// gives negative values no meaning of its own. Its JSON form is a plain
// number in kilobits per second.
//
// A plain value: copied freely, no locking.
#pragma once

#include <cstdint>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz::tidewheel {

class SendRate {
public:
    enum unit : uint32_t {
        KbitPerSec = 0,
        BytesPerSec = 1,
        MbitPerSec = 2,
        GbitPerSec = 3,
    };

    SendRate() = default;
    // A unit outside the enumeration gives 0.
    SendRate(double value, unit valueUnit);

    // A unit outside the enumeration leaves the rate unchanged.
    void set(double value, unit valueUnit);
    // A unit outside the enumeration gives 0.
    double as(unit valueUnit) const;
    static double convert(double value, unit from, unit to);

    // Plain double comparisons: with NaN only != holds.
    bool operator<(const SendRate& other) const { return mKbps < other.mKbps; }
    bool operator>(const SendRate& other) const { return mKbps > other.mKbps; }
    bool operator<=(const SendRate& other) const { return mKbps <= other.mKbps; }
    bool operator>=(const SendRate& other) const { return mKbps >= other.mKbps; }
    bool operator==(const SendRate& other) const { return mKbps == other.mKbps; }
    bool operator!=(const SendRate& other) const { return mKbps != other.mKbps; }

    SendRate operator*(double factor) const;
    SendRate& operator*=(double factor);

    double mKbps = 0.0;
};

// Writes the rate in kbit/s as one JSON number (1000.0). A rate that is not
// finite cannot be a JSON number; it is written as -1.0, "no maximum",
// which is what an infinite rate means to every user of the type.
q7::json::Writer& operator<<(q7::json::Writer& writer, const SendRate& rate);

// Reads kbit/s through a 32-bit float, so a rate read back has float
// precision. Integers are numbers too. A boolean, string or null is reported
// through the node and leaves the rate unchanged; a mapping, sequence or
// undefined node leaves it unchanged without a report.
void operator>>(const q7::JsonNode& node, SendRate& rate);

} // namespace kz::tidewheel
