// Arbitrary text through the destinations-file reader, as start-up reads
// it (exceptions on): each element of a sequence, or the text's one value.
//   - only the JSON library's two error types may leave the reader;
//   - a definition that reads is written and read back twice; the two
//     results must agree (the sealed token session is fresh every time, so
//     it is compared opened).
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "fuzz/FuzzJson.h"
#include "server/destinations/destinationsjson.h"
#include "server/runtime/atrest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Info = kz::DestinationManager::DestinationInfo;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// The written form with the session in clear, for comparisons only.
std::string comparable(const Info& info) {
    Info copy = info;
    copy.tokenUser = false;
    q7::json::Writer writer;
    writer << copy;
    std::string text = writer.string();
    if (info.tokenUser) text += "|" + info.tokenSessionId.token + "|" + info.tokenSessionId.session;
    return text;
}

std::string written(const Info& info) {
    q7::json::Writer writer;
    try {
        writer << info;
    } catch (const kz::SealFailure& error) {
        fail("a token session could not be sealed", error.what());
    }
    return writer.string();
}

Info readBack(const std::string& text) {
    q7::JsonReader reader(true);
    Info info;
    try {
        if (!reader.loadString(text, q7::JsonReader::Silent)) fail("written text does not parse", text);
        reader.document() >> info;
    } catch (const std::exception& error) {
        fail("written text does not read back", text + "\n" + error.what());
    }
    return info;
}

void checkElement(const q7::JsonNode& node) {
    kz::StoredDestination stored;
    try {
        kz::readStoredDestination(node, stored);
    } catch (const q7::JsonRuntimeError&) {
        return;
    } catch (const q7::JsonOutOfBoundsError&) {
        return;
    }
    // The first write settles what the form cannot hold (float rates, a
    // session of an ordinary user); from there a round trip changes nothing.
    const Info once = readBack(written(stored.info));
    const Info twice = readBack(written(once));
    if (comparable(once) != comparable(twice))
        fail("the definition does not read back the same", comparable(once) + "\n" + comparable(twice));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    (void)kz::setAtRestSecret(kz::generateAtRestSecret());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    q7::JsonReader reader(true);
    try {
        if (!reader.loadString(text, q7::JsonReader::Silent)) return 0;
    } catch (const std::exception&) {
        return 0;
    }
    const q7::JsonNode& document = reader.document();
    if (document.type() == q7::JsonNode::Sequence) {
        for (const q7::JsonNode* element : document.elements()) checkElement(*element);
    } else {
        checkElement(document);
    }
    return 0;
}
