// Help texts of the options that the shared-token and API-token commands
// have in common, so that both families describe them alike.
#pragma once

namespace tw::commands::tokenhelp {

inline constexpr const char* kToken =
    "A shared token or API token. Tokens are return from createSharedToken() or createAPIToken().";
inline constexpr const char* kTimeLimitSeconds =
    "Number of seconds from now before the shared or API token is no longer valid.";
inline constexpr const char* kPassword = "Optional password required for validating a shared or API token.";
inline constexpr const char* kDescription = "Optional description of the shared or API token.";

} // namespace tw::commands::tokenhelp
