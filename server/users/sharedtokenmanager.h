// Shared download tokens and API tokens. So far: the token record that the
// runtime reads, and the set of folders that download tokens share, which
// listings consult to mark a shared directory. The registry that keeps the
// tokens themselves, and fills that set from them, is added by its owner.
//
// Thread safety: the shared-folder set has one process-wide lock, held for
// one lookup or one change.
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

    // True when a download token shares exactly this local path text.
    static bool isSharedFolder(const std::string& localPath);

    // The set's changes; until the token registry exists, tests fill it.
    static void addSharedFolder(const std::string& localPath);
    static void removeSharedFolder(const std::string& localPath);
};

} // namespace kz
