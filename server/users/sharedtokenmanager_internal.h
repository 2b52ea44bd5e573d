// What the token registry's source files share and nothing else uses.
#pragma once

#include "arch/SecArray.h"

#include <cstdint>
#include <string>

namespace kz::shared_token_detail {

// Method 0, the only one: PBKDF2-HMAC-SHA-256, 1,000,000 iterations, 32 bytes.
// False for another method or when the derivation throws.
bool hashTokenPassword(const std::string& password, uint32_t method, const SecArray<32>& salt, SecArray<32>& hash);

} // namespace kz::shared_token_detail
