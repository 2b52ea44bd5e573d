// Shared download tokens and API tokens. Only the token record that the
// runtime reads exists so far; the registry itself is added by its owner.
#pragma once

#include <cstdint>
#include <string>

namespace kz {

class SharedTokenManager {
public:
    struct TokenInfo {
        std::string token;
        bool passwordProtected = false;
        // 0: no limit.
        uint32_t downloadLimit = 0;
        // Microseconds since the epoch; 0: no expiry.
        uint64_t expiryTime = 0;
    };
};

} // namespace kz
