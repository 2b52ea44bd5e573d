/*
 * Converts the garbage-collect settings to and from a JSON object with the keys intervalSeconds
 * and timeLimitSeconds. The reader fills local copies and then stores both fields, and only the
 * interval is given bounds.
 */
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/api/apimanager.h"

namespace kz {

void writeGarbageCollectSettings(q7::json::Writer& writer, const APIManager::GarbageCollectSettings& settings) {
    writer.StartObject();
    writer.Key("intervalSeconds");
    // Both fields are written as unsigned JSON integers, so the reader's unsigned reads accept
    // them unchanged.
    writer.Uint(settings.intervalSeconds);
    writer.Key("timeLimitSeconds");
    writer.Uint(settings.timeLimitSeconds);
    writer.EndObject();
}

void readGarbageCollectSettings(const q7::JsonNode& node, APIManager::GarbageCollectSettings& settings) {
    // Read into copies so that a refused interval leaves the settings whole.
    uint32_t interval = settings.intervalSeconds;
    uint32_t timeLimit = settings.timeLimitSeconds;
    // The interval read is bounded by APIManager's minimum and maximum interval constants.
    node.value<unsigned int>("intervalSeconds", interval,
                             q7::JsonNode::Bounds<unsigned int>(APIManager::kMinGarbageCollectIntervalSeconds,
                                                                APIManager::kMaxGarbageCollectIntervalSeconds));
    // The time limit has no bounds here, so any unsigned value is stored.
    node.value<unsigned int>("timeLimitSeconds", timeLimit);
    settings.intervalSeconds = interval;
    settings.timeLimitSeconds = timeLimit;
}

} // namespace kz
