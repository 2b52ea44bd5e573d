// Base64 in the standard alphabet, a file-name-safe "friendly" variant for
// names, and compressed base64 text (a zlib stream, then base64) used for
// stored block-range lists.
//
// Decoding does not validate: a character outside the standard alphabet
// counts as 0, and "=" counts as 0 wherever it stands. Code that decodes text
// from outside calls base64_validate first (base64_decompress does).
//
// Thread safety: every function is free of shared state (the reverse table is
// a compile-time constant) and may run on any number of threads at once.
// Failures are reported only through the bool results; nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace q7 {

// out becomes the padded standard encoding of the n bytes (4 * ceil(n / 3)
// characters; nothing for n == 0).
void base64_encode(const uint8_t* data, size_t n, std::string& out);

// The same with "_" for 62, "+" for 63 and "@" as the pad character. Its
// texts serve as names (manifest identifiers); there is no decoder.
void base64_encode_friendly(const uint8_t* data, size_t n, std::string& out);

// Decodes length characters into exactly outSize bytes. False, with nothing
// written, when length is not a multiple of 4 or outSize is not the size the
// text's padding implies.
bool base64_decode(const uint8_t* text, size_t length, uint8_t* out, size_t outSize);
bool base64_decode(const std::string& text, uint8_t* out, size_t outSize);
// out is resized to base64_outputLen(text) and the text decoded into it.
bool base64_decode(const std::string& text, std::string& out);

// At least 4 characters, a multiple of 4, and only A-Z, a-z, 0-9, "+", "/"
// and "=" (at any position).
bool base64_validate(const std::string& text);

// The decoded size the text implies: 0 below 4 characters, else
// length / 4 * 3, less one for a final "=" and one more for a "=" before it.
size_t base64_outputLen(const std::string& text);

// The base64 of zlib's one-shot compress of the data at the default level.
// False, with out unchanged, when zlib fails.
bool base64_compress(const uint8_t* data, size_t n, std::string& out);

// The inverse of base64_compress for exactly size bytes: false for text that
// is not valid base64, a stream zlib refuses, or a stream that holds more or
// fewer than size bytes.
bool base64_decompress(const std::string& text, uint8_t* out, size_t size);

} // namespace q7
