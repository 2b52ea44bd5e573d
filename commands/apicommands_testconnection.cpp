// api commands: The connection test of one of the server's destinations.
#include "commands/clientapicommand.h"

#include "arch/Environment.h"
#include "commands/commandlineerror.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

namespace po = boost::program_options;

namespace {

constexpr const char* kTransferPasswordVariable = "TIDEWHEEL_TRANSFER_PASSWORD";
constexpr const char* kTokenPasswordVariable = "TIDEWHEEL_TOKEN_PASSWORD";

// The remote user's password: from the environment when the variable is set
// (even empty), else asked on the terminal without echo. Stops the command
// before anything is connected when the terminal cannot answer.
std::string destinationPassword(const std::string& userName) {
    std::string password;
    if (q7::envValue(kTransferPasswordVariable, &password)) return password;
    const std::string prompt = "Enter destination password for \"" + userName + "\": ";
    const char* answer = ::getpass(prompt.c_str());
    // Without a terminal getpass reads standard input instead and hands back
    // an empty text once that has ended: no answer at all, which must not go
    // out as an empty password.
    if (!answer || (*answer == '\0' && std::feof(stdin)))
        throw CommandLineError(
            std::string("Cannot read the password from the terminal; set ") + kTransferPasswordVariable + ".", 1);
    return answer;
}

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

    std::optional<std::string> userName;
    std::optional<std::string> token;
    std::optional<std::string> password;
    if (values.count("userName")) {
        userName = values["userName"].as<std::string>();
        password = destinationPassword(*userName);
    }
    if (values.count("token")) token = values["token"].as<std::string>();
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
        return api.testConnection(destinationId, userName ? &*userName : nullptr, token ? &*token : nullptr,
                                  password ? &*password : nullptr, nullptr, response);
    });
}
