#include "arch/SecArray.h"

#include "arch/Debug.h"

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

} // namespace kz::byte_array_detail
