// Ids and token texts come back from clients, peers and state files: the
// token-shape checks, the server UID reader and the token-session reader
// must accept any bytes without crashing, agree with the texts made here,
// and round-trip what they accept.
#include "server/runtime/id.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "fuzz/FuzzJson.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// A second, plain reading of the token shape: split on the separator.
bool plainTokenShape(const std::string& text, char separator) {
    size_t groups[3] = {0, 0, 0};
    int group = 0;
    for (char c : text) {
        if (c == separator) {
            if (++group > 2) return false;
        } else if (!isUpper(c)) {
            return false;
        } else {
            ++groups[group];
        }
    }
    return group == 2 && groups[0] >= 6 && groups[0] <= 9 && groups[1] >= 4 && groups[1] <= 6 &&
           groups[2] >= 6 && groups[2] <= 9;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const bool download = kz::isSharedDownloadToken(text);
    const bool api = kz::isSharedAPIToken(text);
    check(download == plainTokenShape(text, '.'));
    check(api == plainTokenShape(text, '-'));
    check(!(download && api));

    kz::ServerUID uid{};
    if (kz::serverUIDFromString(text, &uid)) {
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        check(kz::serverUIDToString(uid) == lower);
    }

    const bool uidText = kz::isUID(text);
    const kz::UIDTag tag = kz::getUIDTag(text);
    check(static_cast<uint32_t>(tag) <= 6);
    if (uidText) check(text.size() == 32);

    q7::JsonReader reader(true);
    try {
        reader.loadString(text, q7::JsonReader::Silent);
        kz::SharedTokenSessionId id;
        reader.document() >> id;
        q7::json::Writer writer;
        writer << id;
        q7::JsonReader again(true);
        check(again.loadString(writer.string(), q7::JsonReader::Silent));
        kz::SharedTokenSessionId back;
        again.document() >> back;
        check(back == id);
    } catch (const q7::JsonRuntimeError&) {
    } catch (const q7::JsonOutOfBoundsError&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
