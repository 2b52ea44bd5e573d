// Base64 decoding, validation and decompression of arbitrary text. The first
// two bytes choose the expected decompressed size; the rest is the text.
// Checks that nothing crashes or writes past its output, and that what
// decodes or decompresses survives a round trip.
#include "arch/Base64.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t expected = (size_t{data[0]} << 8) | data[1];
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    std::vector<uint8_t> out(expected);
    if (q7::base64_decompress(text, out.data(), out.size())) {
        if (!q7::base64_validate(text)) std::abort();
        std::string again;
        std::vector<uint8_t> back(expected);
        if (!q7::base64_compress(out.data(), out.size(), again)) std::abort();
        if (!q7::base64_decompress(again, back.data(), back.size()) || back != out) std::abort();
    }

    // Decoding into exactly the implied size never fails for a length that
    // is a multiple of 4, validated or not.
    std::string decoded;
    const bool ok = q7::base64_decode(text, decoded);
    if (ok != (text.size() % 4 == 0)) std::abort();
    if (decoded.size() != q7::base64_outputLen(text)) std::abort();
    std::vector<uint8_t> raw(decoded.size() + 1);
    if (q7::base64_decode(text, raw.data(), decoded.size() + 1)) std::abort();

    std::string encoded;
    q7::base64_encode(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size(), encoded);
    std::string roundTrip;
    if (!q7::base64_decode(encoded, roundTrip) || roundTrip != decoded) std::abort();
    if (!encoded.empty() && !q7::base64_validate(encoded)) std::abort();
    std::string friendly;
    q7::base64_encode_friendly(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size(), friendly);
    if (friendly.size() != encoded.size()) std::abort();
    return 0;
}
