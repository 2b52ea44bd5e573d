// Stored addresses come back from state files and API requests as JSON.
// Whatever the text, reading must not crash; an address it yields must be
// written and read back unchanged; and addresses built from arbitrary
// socket-address bytes must keep the order a strict weak ordering that
// agrees with equality and hashing, since addresses key maps.
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/NetAddress.h"
#include "fuzz/FuzzJson.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

kz::NetAddress fromBytes(const uint8_t* data, size_t size) {
    sockaddr_in raw;
    std::memset(&raw, 0, sizeof raw);
    if (size == 0) return kz::NetAddress();
    const unsigned length = data[0] % 2 == 0 ? sizeof raw : data[0];
    std::memcpy(&raw, data + 1, size - 1 < sizeof raw ? size - 1 : sizeof raw);
    return kz::NetAddress(raw, length);
}

void checkPair(const kz::NetAddress& a, const kz::NetAddress& b) {
    check(!(a < a));
    check(!(a < b && b < a));
    if (a == b) {
        check(!(a < b) && !(b < a));
        check(a.hash() == b.hash());
        check(a.toString() == b.toString());
    }
    // Equivalent in the order means equal, or both invalid.
    if (!(a < b) && !(b < a)) check(a == b || (!a.isValid() && !b.isValid()));
    if (!a.isValid()) check(a.toString() == "<unknown>" && a.ipString() == "<unknown>");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    q7::JsonReader reader(false);
    reader.loadString(text, q7::JsonReader::Silent);
    kz::NetAddress parsed = kz::NetAddress(1, 1, kz::NetAddress::kHostOrder);
    reader.document() >> parsed;

    q7::json::Writer writer;
    writer << parsed;
    q7::JsonReader again(false);
    check(again.loadString(writer.string(), q7::JsonReader::Silent));
    kz::NetAddress back;
    again.document() >> back;
    check(back.isValid() == parsed.isValid());
    if (parsed.isValid()) check(back == parsed && back.hash() == parsed.hash());

    const size_t half = size / 2;
    const kz::NetAddress first = fromBytes(data, half);
    const kz::NetAddress second = fromBytes(data + half, size - half);
    checkPair(first, second);
    checkPair(second, first);
    checkPair(first, parsed);
    checkPair(parsed, second);
    return 0;
}
