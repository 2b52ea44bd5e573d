// Password decryption of arbitrary input. The first two bytes give the
// lengths of a password (0-31 bytes) and a key text (0-79 bytes, so some
// exceed the 64-byte limit) taken from the front of the rest; what remains
// is the data. Decryption of the data must not crash or touch its output on
// failure; encryption of it must round-trip, and changing one byte must make
// decryption fail. Key texts over 64 bytes must always be refused.
#include "arch/PasswordEncrypt.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t passwordLength = data[0] % 32;
    size_t keyLength = data[1] % 80;
    data += 2;
    size -= 2;
    passwordLength = std::min(passwordLength, size);
    const std::string password(reinterpret_cast<const char*>(data), passwordLength);
    data += passwordLength;
    size -= passwordLength;
    keyLength = std::min(keyLength, size);
    const std::string key(reinterpret_cast<const char*>(data), keyLength);
    data += keyLength;
    size -= keyLength;

    const std::vector<unsigned char> marker = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'};
    std::vector<unsigned char> out = marker;
    const bool opened = kz::decryptWithPassword(&out, data, size, password, key);
    if (!opened && out != marker) std::abort();
    if (opened && (key.size() > 64 || out.size() != size - 16)) std::abort();

    std::vector<unsigned char> sealed;
    const bool sealedOk = kz::encryptWithPassword(&sealed, data, size, password, key);
    if (sealedOk != (size > 0 && key.size() <= 64)) std::abort();
    if (!sealedOk) return 0;
    if (sealed.size() != size + 16) std::abort();
    std::vector<unsigned char> back;
    if (!kz::decryptWithPassword(&back, sealed.data(), sealed.size(), password, key)) std::abort();
    if (back != std::vector<unsigned char>(data, data + size)) std::abort();

    sealed[(size_t{data[0]} * 131) % sealed.size()] ^= 0x20;
    out = marker;
    if (kz::decryptWithPassword(&out, sealed.data(), sealed.size(), password, key) || out != marker) std::abort();
    return 0;
}
