// api commands: The connection test of one of the server's destinations.
#include "commands/clientapicommand.h"

#include "commands/optionvalues.h"

#include <optional>

namespace po = boost::program_options;

// Only destinationId is required; userName and token are optional, and testConnection uses them to
// decide where any password comes from.
ClientAPICommand::Options ClientAPICommand::testConnectionOptions() const {
    Options options = commandOptions("Run test connection to a specified destination.");
    options.add_options()
        ("destinationId", po::value<std::string>()->required(),
         "A destination ID. Destination IDs are returned from createDestination, and used in other methods to "
         "refer to a specific destination.")
        ("userName", po::value<std::string>(), "A user name.")
        ("token", po::value<std::string>(),
         "A shared token or API token. Tokens are return from createSharedToken() or createAPIToken().")
        ("password", po::value<std::string>(), "Optional password required for validating a shared or API token.");
    return options;
}

bool ClientAPICommand::testConnection(const Args& args) const {
    const po::variables_map values = parseCommand(args, testConnectionOptions());
    const std::string destinationId = values["destinationId"].as<std::string>();

    const std::optional<std::string> userName = tw::commands::given<std::string>(values, "userName");
    const std::optional<std::string> token = tw::commands::given<std::string>(values, "token");
    // password starts empty and at most one source fills it: with userName it comes from
    // destinationPassword for that user, with only a token it comes from tokenPassword, and with
    // neither it stays empty.
    std::optional<std::string> password;
    if (userName) password = destinationPassword(*userName);
    // A token's own password, when no remote user is named.
    if (token && !userName) password = tokenPassword(values);

    return exchange("testConnection", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // A token is forwarded even when userName is also given; in that case the password sent is
        // the destination's, not the token's.
        return api.testConnection(destinationId, tw::commands::orNull(userName), tw::commands::orNull(token),
                                  tw::commands::orNull(password), nullptr, response);
    });
}
