// Arbitrary text through the receiving-transfer record reader, in both
// error modes:
//   - exceptions off: nothing may leave the reader;
//   - exceptions on: only the JSON library's two error types may leave;
//   - a record read with exceptions on is written in the API form, which
//     must read back and write again to the same text, and in the stored
//     form, which must read back to that same record (its sealed values are
//     fresh every time, so only what they open to is compared).
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "fuzz/FuzzJson.h"
#include "server/receiver/receivertransfer.h"
#include "server/runtime/atrest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Info = kz::ReceiverTransfer::TransferInfo;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

std::string clearText(const Info& info) {
    q7::json::Writer writer;
    writer << info;
    return writer.string();
}

std::string storedText(const Info& info) {
    q7::json::Writer writer;
    kz::writeStoredTransferInfo(writer, info);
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    q7::JsonReader lax(false);
    if (!lax.loadString(text, q7::JsonReader::Silent)) return 0;
    Info laxInfo;
    lax.document() >> laxInfo;

    q7::JsonReader strict(true);
    Info info;
    try {
        if (!strict.loadString(text, q7::JsonReader::Silent)) return 0;
        strict.document() >> info;
    } catch (const q7::JsonRuntimeError&) {
        return 0;
    } catch (const q7::JsonOutOfBoundsError&) {
        return 0;
    }

    const std::string clear = clearText(info);
    const std::string again = clearText(readBack(clear));
    if (again != clear) fail("the API form does not write back the same", clear + "\n" + again);
    const std::string fromStored = clearText(readBack(storedText(info)));
    if (fromStored != clear) fail("the stored form does not read back the same", clear + "\n" + fromStored);
    return 0;
}
