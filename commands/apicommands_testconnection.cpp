// api commands: The connection test of one of the server's destinations.
#include "commands/clientapicommand.h"

#include "arch/Environment.h"
#include "commands/optionvalues.h"

#include <iostream>
#include <optional>

namespace po = boost::program_options;

namespace {

constexpr const char* kTokenPasswordVariable = "TIDEWHEEL_TOKEN_PASSWORD";

} // namespace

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
    std::optional<std::string> password;
    if (userName) password = destinationPassword(*userName);
    // A token's own password, when no remote user is named: the option's
    // value travels only here, and the environment keeps it off the command
    // line.
    if (token && !userName) {
        if (values.count("password")) {
            password = values["password"].as<std::string>();
            std::cerr << "Warning: a password given on the command line can be read by other local users; set "
                      << kTokenPasswordVariable << " instead." << std::endl;
        } else {
            std::string fromEnvironment;
            if (q7::envValue(kTokenPasswordVariable, &fromEnvironment)) password = std::move(fromEnvironment);
        }
    }

    return exchange("testConnection", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.testConnection(destinationId, tw::commands::orNull(userName), tw::commands::orNull(token),
                                  tw::commands::orNull(password), nullptr, response);
    });
}
