// The names the server command accepts for its minimum transfer cipher and
// its minimum API TLS version, in the order the help texts list them. The
// start-up checks look values up here; the help texts are built from them.
#pragma once

#include "server/apitransport/apisecuritycontext.h"
#include "server/transport/secureconnection.h"

#include <array>

namespace tw::commands {

struct CipherName {
    const char* name;
    kz::SecureMinCipher value;
};

struct TlsName {
    const char* name;
    kz::APISecurityContext::MinSSLVersion value;
};

inline constexpr std::array<CipherName, 4> kCipherNames{{
    {"none", kz::MinCipherAny},
    {"unencrypted", kz::MinCipherAuthenticated},
    {"encrypted128", kz::MinCipherEncrypted},
    {"encrypted256", kz::MinCipherAES256},
}};

inline constexpr std::array<TlsName, 4> kTlsNames{{
    {"TLS1.3", kz::APISecurityContext::kTLS1_3},
    {"TLS1.2", kz::APISecurityContext::kTLS1_2},
    {"TLS1.1", kz::APISecurityContext::kTLS1_1},
    {"TLS1.0", kz::APISecurityContext::kTLS1_0},
}};

} // namespace tw::commands
