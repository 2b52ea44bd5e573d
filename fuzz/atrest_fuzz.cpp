// Stored-text decryption of arbitrary input: the raw bytes as text, and the
// base64 of the bytes (which gets past validation to the header checks).
// Neither may crash or touch the output on failure. The bytes are also
// encrypted and must round-trip, and one changed byte (position chosen by
// the input) must make decryption fail.
#include "arch/Base64.h"
#include "server/runtime/atrest.h"

#include <cstdlib>
#include <string>

namespace {

void mustLeaveOutputAlone(const std::string& text) {
    std::string out = "untouched";
    if (!kz::decryptAtRest(text, out) && out != "untouched") std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    mustLeaveOutputAlone(raw);
    std::string encoded;
    q7::base64_encode(data, size, encoded);
    mustLeaveOutputAlone(encoded);

    std::string text;
    if (!kz::encryptAtRest(raw, text)) {
        if (size <= kz::kMaxAtRestPlaintextBytes) std::abort();
        return 0;
    }
    std::string back;
    if (!kz::decryptAtRest(text, back) || back != raw) std::abort();

    std::string stored;
    if (!q7::base64_decode(text, stored)) std::abort();
    const size_t at = size == 0 ? 0 : (size_t{data[0]} * 257 + (size > 1 ? data[1] : 0)) % stored.size();
    stored[at] = static_cast<char>(stored[at] ^ (size > 2 && data[2] != 0 ? data[2] : 1));
    std::string changed;
    q7::base64_encode(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), changed);
    std::string out = "untouched";
    if (kz::decryptAtRest(changed, out) || out != "untouched") std::abort();
    return 0;
}
