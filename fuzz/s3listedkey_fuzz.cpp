// Decoding of keys as an S3 listing gives them with URL encoding, on
// arbitrary bytes. Checks that the decoder never reads past its input or
// grows the text, and that encoding any text the way the service does
// ("%XX" for every byte outside the unreserved set) decodes back to it.
#include "server/s3/s3client.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = kz::s3::decodeListedKey(text);
    if (decoded.size() > text.size()) std::abort();
    for (bool keepSlash : {false, true}) {
        if (kz::s3::decodeListedKey(kz::s3::uriEncode(text, keepSlash)) != text) std::abort();
    }
    return 0;
}
