// Arbitrary text through the transfer description readers, on the root and
// on every node below it, in both error modes:
//   - exceptions off: nothing may leave a reader;
//   - exceptions on: only the JSON library's two error types may leave;
//   - whatever a reader accepted with exceptions on is written, and that text
//     must read back and write again to the same tree (the sealed transfer
//     user name is compared as a name, its sealed text being fresh each time).
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "fuzz/FuzzJson.h"
#include "server/transfer/transferinfo.h"
#include "server/transfer/transferstate.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// The tree in sorted member order without the sealed name.
std::string canonical(const std::string& text) {
    q7::JsonReader reader(false);
    if (!reader.loadString(text, q7::JsonReader::Silent)) fail("written text does not parse", text);
    const q7::JsonNode& root = reader.document();
    q7::json::Writer writer;
    if (root.type() == q7::JsonNode::Mapping) {
        writer.StartObject();
        for (const auto& [key, child] : root.members()) {
            if (key == "transferUserName") continue;
            writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
            writer.write(*child);
        }
        writer.EndObject();
    } else {
        writer.write(root);
    }
    return writer.string();
}

template <typename T>
std::string writeRecord(const T& record) {
    q7::json::Writer writer;
    writer << record;
    return writer.string();
}

template <typename T>
bool readStrict(const q7::JsonNode& node, T& record) {
    try {
        node >> record;
        return true;
    } catch (const q7::JsonRuntimeError&) {
    } catch (const q7::JsonOutOfBoundsError&) {
    }
    return false;
}

// An infinite lane rate (a double beyond the float range) has no JSON form:
// the writer puts null, which reads back as 0. Such lists are not compared.
bool finite(const std::vector<kz::PriorityLane>& lanes) {
    for (const kz::PriorityLane& lane : lanes)
        if (!std::isfinite(lane.rate)) return false;
    return true;
}
template <typename T>
bool finite(const T&) {
    return true;
}

template <typename T>
void check(const q7::JsonNode& lax, const q7::JsonNode* strict) {
    T record{};
    try {
        lax >> record;
    } catch (const std::exception& error) {
        fail("reader threw with exceptions off", error.what());
    }
    if (!strict) return;
    T accepted{};
    if (!readStrict(*strict, accepted) || !finite(accepted)) return;
    const std::string first = writeRecord(accepted);
    q7::JsonReader reader(true);
    T again{};
    if (!reader.loadString(first, q7::JsonReader::Silent) || !readStrict(reader.document(), again))
        fail("written record does not read back", first);
    const std::string second = writeRecord(again);
    if (canonical(first) != canonical(second)) fail("unstable record", first + "\n---\n" + second);
    if constexpr (std::is_same_v<T, kz::TransferInfo>) {
        if (accepted.transferUserName != again.transferUserName) fail("sealed name changed", first);
    }
}

void checkNode(const q7::JsonNode& lax, const q7::JsonNode* strict) {
    check<kz::TransferTimes>(lax, strict);
    check<kz::ManifestConfiguration>(lax, strict);
    check<kz::TransferConfiguration>(lax, strict);
    check<kz::TransferDefaults>(lax, strict);
    check<std::vector<kz::PriorityLane>>(lax, strict);
    check<kz::TransferInfo>(lax, strict);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Every record nests less deeply than this.
    tw::fuzz::forEachNodeInBothModes(text, 4, checkNode);
    return 0;
}
