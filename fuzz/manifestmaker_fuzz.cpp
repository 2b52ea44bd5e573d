// Arbitrary text through the readers of the manifest maker's stored forms
// (its entries and a manifest pair), in both error modes:
//   - exceptions off: nothing may leave a reader;
//   - exceptions on: only the JSON library's two error types may leave;
//   - entries that were accepted are written and must read back to the same
//     entries, and written again to the same text.
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/manifest/manifestmaker.h"

#include "fuzz/FuzzJson.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using kz::ManifestMaker;
using Type = kz::SandboxMapping::Path::Type;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

std::string written(const ManifestMaker& maker) {
    q7::json::Writer writer;
    writer << maker;
    return writer.string();
}

bool sameEntries(const ManifestMaker& a, const ManifestMaker& b) {
    for (Type type : {Type::File, Type::S3}) {
        const auto& x = a.getFiles(type);
        const auto& y = b.getFiles(type);
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
            if (x[i].src != y[i].src || x[i].dest != y[i].dest || x[i].size != y[i].size ||
                x[i].mtime != y[i].mtime || x[i].emptyDir != y[i].emptyDir || x[i].flags != y[i].flags) {
                return false;
            }
        }
    }
    return true;
}

void readBoth(const std::string& text, bool exceptions) {
    q7::JsonReader reader(exceptions);
    try {
        if (!reader.loadString(text, q7::JsonReader::Silent)) return;
    } catch (const q7::JsonRuntimeError&) {
        // A repeated member name is refused this way with exceptions on.
        if (!exceptions) fail("exception with exceptions off", text);
        return;
    }
    ManifestMaker maker;
    bool accepted = false;
    try {
        reader.document() >> maker;
        accepted = true;
    } catch (const q7::JsonRuntimeError&) {
        if (!exceptions) fail("exception with exceptions off", text);
    } catch (const q7::JsonOutOfBoundsError&) {
        if (!exceptions) fail("exception with exceptions off", text);
    }
    try {
        ManifestMaker::ManifestSet set;
        reader.document() >> set;
        if (set.readManifest.empty() != set.writeManifest.empty()) fail("half a pair", text);
    } catch (const q7::JsonRuntimeError&) {
        if (!exceptions) fail("exception with exceptions off", text);
    } catch (const q7::JsonOutOfBoundsError&) {
        if (!exceptions) fail("exception with exceptions off", text);
    }
    if (!accepted || !exceptions) return;
    const std::string first = written(maker);
    q7::JsonReader again(first, true);
    ManifestMaker back;
    again.document() >> back;
    if (!sameEntries(maker, back)) fail("entries changed on the way back", first);
    if (written(back) != first) fail("written text changed", first);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool sQuiet = (tw::fuzz::silenceDebugOutput(), true);
    (void)sQuiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    readBoth(text, false);
    readBoth(text, true);
    return 0;
}
