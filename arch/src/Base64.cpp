/*
 * Encodes bytes as base64 text, either in the standard alphabet with '=' padding or in a friendly
 * alphabet with '@' padding. Decodes standard text back into a buffer whose size must match the
 * decoded length exactly. Decoding looks characters up in a compile-time table built from the
 * standard alphabet only. Validation checks only the length and the character set. The compress
 * pair runs zlib compress before encoding, and validates, decodes and runs uncompress in reverse,
 * so the decompressing caller must know the original byte count.
 */
#include "arch/Base64.h"

#include <array>
#include <vector>
#include <zlib.h>

namespace q7 {
namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kFriendlyAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+";

// Built at compile time so that no thread can decode before it is ready.
// Every byte value has an entry: characters outside the alphabet decode as 0.
constexpr std::array<uint8_t, 256> makeReverseTable() {
    std::array<uint8_t, 256> table{};
    for (size_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kStandardAlphabet[i])] = static_cast<uint8_t>(i);
    return table;
}
constexpr std::array<uint8_t, 256> kReverse = makeReverseTable();

constexpr std::array<bool, 256> makeStandardCharacterTable() {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    }
    return table;
}
// A table rather than a chain of comparisons: on random text the branches
// mispredict, and validation runs over every stored secret we decrypt.
constexpr std::array<bool, 256> kStandardCharacter = makeStandardCharacterTable();

constexpr bool isStandardCharacter(unsigned char c) {
    return kStandardCharacter[c];
}

void encodeWith(const char* alphabet, char pad, const uint8_t* data, size_t n, std::string& out) {
    // The output length rounds up to whole four-character groups: n = 4 gives (4 + 2) / 3 * 4 = 8
    // characters.
    out.resize((n + 2) / 3 * 4);
    char* p = out.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes pack into 24 bits, which are read from the top as four 6-bit alphabet
        // indexes.
        uint32_t bits = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        *p++ = alphabet[(bits >> 18) & 63];
        *p++ = alphabet[(bits >> 12) & 63];
        *p++ = alphabet[(bits >> 6) & 63];
        *p++ = alphabet[bits & 63];
    }
    // One leftover byte gives two characters and two pads; two leftover bytes give three
    // characters and one pad. For example, n = 4 ends in "xx==" after the first full group.
    size_t rest = n - i;
    if (rest != 0) {
        uint32_t bits = uint32_t{data[i]} << 16;
        if (rest == 2) bits |= uint32_t{data[i + 1]} << 8;
        *p++ = alphabet[(bits >> 18) & 63];
        *p++ = alphabet[(bits >> 12) & 63];
        *p++ = rest == 2 ? alphabet[(bits >> 6) & 63] : pad;
        *p++ = pad;
    }
}

// The size a text of this length and padding decodes to; each "=" test
// stands on its own, so "=Q==" implies one byte.
size_t expectedSize(const uint8_t* text, size_t length) {
    // Short text decodes to nothing, and this return also keeps the length - 2 index below in
    // range.
    if (length < 4) return 0;
    // For example, length 8 ending in "==" gives 8 / 4 * 3 = 6, minus 2, so 4 bytes.
    size_t size = length / 4 * 3;
    if (text[length - 1] == '=') --size;
    if (text[length - 2] == '=') --size;
    return size;
}

const uint8_t* bytesOf(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

} // namespace

void base64_encode(const uint8_t* data, size_t n, std::string& out) {
    encodeWith(kStandardAlphabet, '=', data, n, out);
}

void base64_encode_friendly(const uint8_t* data, size_t n, std::string& out) {
    encodeWith(kFriendlyAlphabet, '@', data, n, out);
}

bool base64_decode(const uint8_t* text, size_t length, uint8_t* out, size_t outSize) {
    if (length % 4 != 0) return false;
    const size_t expected = expectedSize(text, length);
    // The caller's buffer must match exactly, not merely be large enough. Empty text expects 0, so
    // outSize 0 succeeds without writing.
    if (outSize != expected) return false;
    size_t pos = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t bits = (uint32_t{kReverse[text[i]]} << 18) | (uint32_t{kReverse[text[i + 1]]} << 12) |
                        (uint32_t{kReverse[text[i + 2]]} << 6) | kReverse[text[i + 3]];
        // The pos checks keep a padded last group from writing past expected; '=' looks up as 0
        // bits.
        if (pos < expected) out[pos++] = static_cast<uint8_t>(bits >> 16);
        if (pos < expected) out[pos++] = static_cast<uint8_t>(bits >> 8);
        if (pos < expected) out[pos++] = static_cast<uint8_t>(bits);
    }
    return true;
}

bool base64_decode(const std::string& text, uint8_t* out, size_t outSize) {
    return base64_decode(bytesOf(text), text.size(), out, outSize);
}

bool base64_decode(const std::string& text, std::string& out) {
    // The string is sized to the padding-derived length before decoding, so on failure it keeps
    // that size with unspecified contents.
    out.resize(base64_outputLen(text));
    return base64_decode(bytesOf(text), text.size(), reinterpret_cast<uint8_t*>(out.data()), out.size());
}

bool base64_validate(const std::string& text) {
    if (text.size() < 4 || text.size() % 4 != 0) return false;
    for (unsigned char c : text) {
        if (!isStandardCharacter(c)) return false;
    }
    return true;
}

size_t base64_outputLen(const std::string& text) {
    return expectedSize(bytesOf(text), text.size());
}

bool base64_compress(const uint8_t* data, size_t n, std::string& out) {
    // compressBound gives the worst-case size. compress then lowers compressedSize to the bytes it
    // actually produced, and only those are encoded.
    uLongf compressedSize = compressBound(static_cast<uLong>(n));
    std::vector<uint8_t> compressed(compressedSize);
    if (compress(compressed.data(), &compressedSize, data, static_cast<uLong>(n)) != Z_OK) return false;
    base64_encode(compressed.data(), compressedSize, out);
    return true;
}

bool base64_decompress(const std::string& text, uint8_t* out, size_t size) {
    if (!base64_validate(text)) return false;
    std::vector<uint8_t> compressed(base64_outputLen(text));
    if (!base64_decode(text, compressed.data(), compressed.size())) return false;
    // produced enters as the capacity and leaves as the count written. The result is true only
    // when the output fills the buffer exactly.
    uLongf produced = static_cast<uLongf>(size);
    if (uncompress(out, &produced, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK) return false;
    return produced == size;
}

} // namespace q7
