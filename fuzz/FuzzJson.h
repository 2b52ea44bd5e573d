// Helpers shared by the fuzz targets that read JSON records.
#pragma once

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"

#include <string>

namespace tw::fuzz {

// Fuzz inputs are malformed on purpose: no debug channel may print.
inline void silenceDebugOutput() {
    q7::Debug::Settings settings;
    settings.channelMask = 0;
    settings.outputFile = nullptr;
    q7::Debug::configure(settings);
}

// Walks the two trees of one text (one per error mode) in step, calling
// check(lax, strict) on every node down to maxDepth. strict is null when the
// text only loads without exceptions (a repeated member name).
template <typename Check>
void walkBothModes(const q7::JsonNode& lax, const q7::JsonNode* strict, int depth, int maxDepth, Check& check) {
    check(lax, strict);
    if (depth >= maxDepth) return;
    for (size_t i = 0; i < lax.elements().size(); ++i)
        walkBothModes(*lax.elements()[i], strict ? strict->elements()[i] : nullptr, depth + 1, maxDepth, check);
    for (const auto& [key, child] : lax.members())
        walkBothModes(*child, strict ? strict->members().at(key) : nullptr, depth + 1, maxDepth, check);
}

// Reads text in both error modes and walks every node to maxDepth; a text
// that is no JSON is skipped.
template <typename Check>
void forEachNodeInBothModes(const std::string& text, int maxDepth, Check check) {
    q7::JsonReader lax(false);
    if (!lax.loadString(text, q7::JsonReader::Silent)) return;
    q7::JsonReader strict(true);
    bool strictLoaded = false;
    try {
        strictLoaded = strict.loadString(text, q7::JsonReader::Silent);
    } catch (const q7::JsonRuntimeError&) {
        // A repeated member name: refused with exceptions, last one wins
        // without.
    }
    walkBothModes(lax.document(), strictLoaded ? &strict.document() : nullptr, 0, maxDepth, check);
}

} // namespace tw::fuzz
