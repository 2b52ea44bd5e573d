// Byte arrays read from arbitrary JSON. Whatever the reader makes of the
// input, reading it into arrays of the sizes the transport uses must not
// crash or write past the array; what reads successfully must write back
// as the same bytes.
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/SecArray.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// Output would flood the fuzzer's log; the reports are not under test here.
struct Quiet {
    Quiet() {
        q7::Debug::Settings settings;
        q7::Debug::getConfiguration(&settings);
        settings.outputFile = nullptr;
        settings.outputCallback = nullptr;
        settings.channelMask = 0;
        q7::Debug::configure(settings);
    }
};

template <typename Array>
void readAndRewrite(const q7::JsonNode& node) {
    Array array;
    try {
        node >> array;
    } catch (const q7::JsonRuntimeError&) {
        return;
    }
    q7::json::Writer writer;
    writer << array;
    q7::JsonReader again(writer.string(), true);
    Array back;
    again.document() >> back;
    if (!(back == array)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Quiet quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Also wrap the input as a JSON string so most runs reach the decoder.
    for (bool wrap : {false, true}) {
        q7::JsonReader reader(true);
        try {
            if (!reader.loadString(wrap ? "\"" + text + "\"" : text, q7::JsonReader::Report)) continue;
        } catch (const std::exception&) {
            continue;
        }
        const q7::JsonNode& root = reader.document();
        readAndRewrite<kz::SecArray<32>>(root);
        readAndRewrite<kz::ByteArray<4>>(root);
        readAndRewrite<kz::SecArray<66>>(root);
        readAndRewrite<kz::ByteArray<133>>(root);
    }
    return 0;
}
