#include "server/manifest/manifestmaker.h"

#include "server/runtime/atrest.h"

#include "arch/JsonNode.h"

namespace kz {

void operator>>(const q7::JsonNode& node, ManifestMaker::ManifestSet& set) {
    set.readManifest.clear();
    set.writeManifest.clear();
    if (node.type() != q7::JsonNode::Mapping) return;
    std::string readStored;
    std::string writeStored;
    node.requiredValue("readManifest", readStored);
    node.requiredValue("writeManifest", writeStored);
    // A text that does not decrypt (another secret, a damaged file) makes the
    // whole pair absent rather than half a transfer.
    std::string readText;
    std::string writeText;
    if (!decryptAtRest(readStored, readText) || !decryptAtRest(writeStored, writeText)) return;
    if (readText.empty() || writeText.empty()) return;
    set.readManifest = std::move(readText);
    set.writeManifest = std::move(writeText);
}

} // namespace kz
