#include "arch/SecArray.h"

#include "arch/Base64.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"

#include <cryptopp/misc.h>
#include <string.h>

namespace kz::byte_array_detail {

bool checkEqual(const uint8_t* a, const uint8_t* b, size_t n) {
    if (n == 0) return true;
    // Accumulates the XOR of every byte pair before testing it, so the time
    // does not tell where the first difference is.
    return CryptoPP::VerifyBufsEqual(a, b, n);
}

// explicit_bzero is never removed as a dead store, and keeping this call out
// of line stops the compiler from seeing that the memory dies right after.
void zeroMem(uint8_t* p, size_t n) {
    if (n != 0) ::explicit_bzero(p, n);
}

void checkBounds(size_t index, size_t size) {
    Q7_ASSERT(index < size);
}

void deserialize(q7::json::Writer& writer, const uint8_t* data, size_t n) {
    std::string text;
    q7::base64_encode(data, n, text);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void serialize(const q7::JsonNode& node, uint8_t* out, size_t n) {
    std::string text;
    node >> text;
    // Validation comes first: the decoder itself accepts any character.
    // A text of the wrong length fails in the decoder before it writes.
    if (text.empty() || !q7::base64_validate(text) || !q7::base64_decode(text, out, n)) {
        node.throwException("Cannot decode string.", q7::JsonNode::Runtime);
    }
}

} // namespace kz::byte_array_detail
