// Help texts of options that several api commands share, so that every
// command describes them alike.
#pragma once

#include <boost/program_options.hpp>

#include <string>

namespace tw::commands::optionhelp {

inline constexpr const char* kTransferId =
    "A transfer ID. Transfer IDs are returned from createTransfer(), and used in other methods to refer to a specific "
    "transfer.";
inline constexpr const char* kManifestId =
    "A manifest ID. Manifest IDs are returned from createManifest(), and used in other methods to refer to a "
    "specific manifest.";
inline constexpr const char* kAsync =
    "A switch that enables asynchronous mode. If enabled, a command will return a RequestId. Use getRequestStatus() "
    "and getRequestResult() to monitor the status of a request.";
inline constexpr const char* kToken =
    "A shared token or API token. Tokens are return from createSharedToken() or createAPIToken().";
inline constexpr const char* kTimeLimitSeconds =
    "Number of seconds from now before the shared or API token is no longer valid.";
inline constexpr const char* kPassword = "Optional password required for validating a shared or API token.";
inline constexpr const char* kDescription = "Optional description of the shared or API token.";

// The required transferId option of the commands that act on one transfer.
inline void addTransferId(boost::program_options::options_description& options) {
    options.add_options()("transferId", boost::program_options::value<std::string>()->required(), kTransferId);
}

// The async switch of the commands that may hand back the acceptance
// instead of waiting for the result.
inline void addAsync(boost::program_options::options_description& options) {
    options.add_options()("async", boost::program_options::bool_switch(), kAsync);
}

} // namespace tw::commands::optionhelp
