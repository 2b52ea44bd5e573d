// The JSON forms of the transfer description records. Writers put keys in a
// fixed order (the files are read by people as well); readers look keys up
// by name, so the order never matters to them.
#include "apiclient/jsontext.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/runtime/atrest.h"
#include "server/transfer/transferinfo.h"
#include "server/transfer/transferstate.h"

#include <cstdint>

namespace kz {

using tidewheel::jsontext::putKey;
using tidewheel::jsontext::putMember;
using tidewheel::jsontext::putString;

namespace {

bool isObject(const q7::JsonNode& node) {
    return node.type() == q7::JsonNode::Mapping;
}

// A lane rate is written as a double. Anything else is reported by the
// float access itself; an integer still gives its value so that a hand-made
// file with "normal": 1 means what it says, any other scalar gives 0.
float laneRate(const q7::JsonNode& node) {
    const float rate = node.asFloat();
    switch (node.scalarTag()) {
    case q7::JsonNode::Double: return rate;
    case q7::JsonNode::Integer: return static_cast<float>(node.intValue());
    case q7::JsonNode::UnsignedInteger: return static_cast<float>(node.uintValue());
    default: return 0;
    }
}

} // namespace

q7::json::Writer& operator<<(q7::json::Writer& writer, const TransferTimes& times) {
    writer.StartObject();
    writer.Key("requestTimeOfDay");
    writer.Uint64(times.requestTimeOfDay);
    writer.Key("requestTime");
    writer.Uint64(times.requestTime);
    writer.Key("queueTime");
    writer.Uint64(times.queueTime);
    writer.Key("startTime");
    writer.Uint64(times.startTime);
    writer.Key("endTime");
    writer.Uint64(times.endTime);
    writer.Key("validTimes");
    writer.Uint(times.validTimes);
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, TransferTimes& times) {
    times = TransferTimes();
    if (!isObject(node)) return;
    node.value("requestTimeOfDay", times.requestTimeOfDay);
    node.value("requestTime", times.requestTime);
    node.value("queueTime", times.queueTime);
    node.value("startTime", times.startTime);
    node.value("endTime", times.endTime);
    node.value("validTimes", times.validTimes);
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const ManifestConfiguration& config) {
    writer.StartObject();
    writer.Key("readWriteFlags");
    writer.Uint(config.readWriteFlags);
    writer.Key("overwriteMode");
    writer.Uint(config.overwriteMode);
    writer.Key("fileTimeResolutionMicroseconds");
    writer.Uint64(config.fileTimeResolutionMicroseconds);
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, ManifestConfiguration& config) {
    config = ManifestConfiguration();
    if (!isObject(node)) return;
    node.value("readWriteFlags", config.readWriteFlags);
    node.value("overwriteMode", config.overwriteMode);
    node.value("fileTimeResolutionMicroseconds", config.fileTimeResolutionMicroseconds);
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const TransferConfiguration& config) {
    writer.StartObject();
    writer.Key("checkpointFrequencySeconds");
    writer.Uint(config.checkpointFrequencySeconds);
    writer.Key("priority");
    writer.Uint(config.priority);
    putMember(writer, "lane", config.lane);
    writer.Key("sendRateMax");
    writer << config.sendRateMax;
    writer.Key("minCipher");
    writer.Uint(config.minCipher);
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, TransferConfiguration& config) {
    config = TransferConfiguration();
    if (!isObject(node)) return;
    // Older files count milliseconds; when they do, the seconds key is not
    // looked at. Widened so that rounding up cannot overflow.
    int32_t milliseconds = 0;
    if (node.value("checkpointFrequencyMs", milliseconds)) {
        const int64_t ms = milliseconds < 0 ? 0 : milliseconds;
        config.checkpointFrequencySeconds = static_cast<uint32_t>((ms + 999) / 1000);
    } else {
        node.value("checkpointFrequencySeconds", config.checkpointFrequencySeconds);
    }
    node.value("priority", config.priority);
    node.value("lane", config.lane);
    node.value("sendRateMax", config.sendRateMax);
    node.value("minCipher", config.minCipher);
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const TransferDefaults& defaults) {
    writer.StartObject();
    writer.Key("manifest");
    writer << defaults.manifest;
    writer.Key("transfer");
    writer << defaults.transfer;
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, TransferDefaults& defaults) {
    defaults = TransferDefaults();
    if (!isObject(node)) return;
    node.value("manifest", defaults.manifest);
    node.value("transfer", defaults.transfer);
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const std::vector<PriorityLane>& lanes) {
    writer.StartObject();
    for (const PriorityLane& lane : lanes) {
        putKey(writer, lane.name);
        writer.Double(static_cast<double>(lane.rate));
    }
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, std::vector<PriorityLane>& lanes) {
    lanes.clear();
    if (!isObject(node)) return;
    // Members come in byte-wise key order; the sender orders lanes itself
    // when it installs them.
    for (const auto& [name, child] : node.members()) {
        if (!child->isScalar()) continue;
        lanes.push_back(PriorityLane{name, laneRate(*child)});
    }
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const TransferInfo& info) {
    writer.StartObject();
    putMember(writer, "transferId", info.transferId);
    putMember(writer, "destinationId", info.destinationId);
    putMember(writer, "manifestId", info.manifestId);
    putMember(writer, "destinationPath", info.destinationPath);
    writer.Key("manifestConfiguration");
    writer << info.manifestConfiguration;
    writer.Key("transferConfiguration");
    writer << info.transferConfiguration;
    putMember(writer, "userName", info.userName);
    writer.Key("userId");
    writer.Uint(info.userId);
    writer.Key("tokenSessionId");
    writer << info.tokenSessionId;
    writer.Key("timeout");
    writer.Uint64(info.timeout);
    // The name is sealed even when empty; a name that cannot be sealed is
    // never written in clear.
    std::string sealed;
    if (encryptAtRest(info.transferUserName, sealed)) putMember(writer, "transferUserName", sealed);
    if (!info.userData.empty()) {
        writer.Key("userData");
        writer.StartObject();
        for (const auto& [key, value] : info.userData) {
            putKey(writer, key);
            putString(writer, value);
        }
        writer.EndObject();
    }
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, TransferInfo& info) {
    info = TransferInfo();
    node.requiredValue("transferId", info.transferId);
    node.requiredValue("destinationId", info.destinationId);
    node.requiredValue("manifestId", info.manifestId);
    node.requiredValue("destinationPath", info.destinationPath);
    node.requiredValue("manifestConfiguration", info.manifestConfiguration);
    node.requiredValue("transferConfiguration", info.transferConfiguration);
    if (!node.value("userName", info.userName) && !node.value("owner", info.userName))
        node.throwException("Required key not found: userName", q7::JsonNode::Runtime);
    node.requiredValue("userId", info.userId);
    node.requiredValue("tokenSessionId", info.tokenSessionId);
    node.value("timeout", info.timeout);
    // Absent when sealing failed on writing: the record still reads back,
    // with the name empty as after a failed unsealing.
    std::string sealed;
    if (node.value("transferUserName", sealed)) {
        std::string name;
        if (decryptAtRest(sealed, name)) info.transferUserName = std::move(name);
    }
    node.value("userData", info.userData);
}

} // namespace kz
