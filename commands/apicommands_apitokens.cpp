// api commands: API tokens: creation and change. Reading, listing and
// deleting them have request methods in the client but no command.
#include "commands/clientapicommand.h"

#include "commands/optionvalues.h"
#include "commands/optionhelp.h"

#include <cstdint>
#include <optional>
#include <string>

namespace po = boost::program_options;
namespace help = tw::commands::optionhelp;

using tw::commands::given;
using tw::commands::orNull;

// None of the five options is required, so the command also runs with no option at all; each
// left-out one stays an empty optional.
ClientAPICommand::Options ClientAPICommand::createAPITokenOptions() const {
    Options options = commandOptions(
        "Creates an API token that can be used for file transfers as an inferior login method other than regular "
        "user/password login.");
    // Both numeric options use unsignedValue with fixed widths: 32 bits for the time limit and 64
    // for the permission mask.
    options.add_options()
        ("path", po::value<std::string>(), "A path used for scoping a desired filesystem view of an API token.")
        ("timeLimitSeconds", tw::commands::unsignedValue<uint32_t>(nullptr), help::kTimeLimitSeconds)
        ("password", po::value<std::string>(), help::kPassword)
        ("description", po::value<std::string>(), help::kDescription)
        // A mask of 64 permission bits: the high ones are sent whole.
        ("permissions", tw::commands::unsignedValue<uint64_t>(nullptr),
         "Defines API permission when authenticating with this token.");
    return options;
}

bool ClientAPICommand::createAPIToken(const Args& args) const {
    const po::variables_map values = parseCommand(args, createAPITokenOptions());
    const std::optional<std::string> path = given<std::string>(values, "path");
    const std::optional<uint32_t> timeLimitSeconds = given<uint32_t>(values, "timeLimitSeconds");
    // Only the password is read through tokenPassword instead of given; the other four options are
    // plain reads.
    const std::optional<std::string> password = tokenPassword(values);
    const std::optional<std::string> description = given<std::string>(values, "description");
    const std::optional<uint64_t> permissions = given<uint64_t>(values, "permissions");
    // The command returns exchange's result, and the lambda only forwards the result of the API
    // call.
    return exchange("createAPIToken", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // The arguments follow the API's order, not the option list: path, password, time limit,
        // description, permissions.
        return api.createAPIToken(orNull(path), orNull(password), orNull(timeLimitSeconds), orNull(description),
                                  orNull(permissions), response);
    });
}

ClientAPICommand::Options ClientAPICommand::updateAPITokenOptions() const {
    Options options = commandOptions("Updates an API token.");
    // Only the time limit and the description can be changed; path, password and permissions have
    // no option here.
    options.add_options()
        ("token", po::value<std::string>()->required(), help::kToken)
        ("timeLimitSeconds", tw::commands::unsignedValue<uint32_t>(nullptr), help::kTimeLimitSeconds)
        ("description", po::value<std::string>(), help::kDescription);
    return options;
}

bool ClientAPICommand::updateAPIToken(const Args& args) const {
    const po::variables_map values = parseCommand(args, updateAPITokenOptions());
    // as<> throws boost::bad_any_cast on an empty entry, so this direct read depends on 'token'
    // staying required in updateAPITokenOptions.
    const std::string token = values["token"].as<std::string>();
    const std::optional<uint32_t> timeLimitSeconds = given<uint32_t>(values, "timeLimitSeconds");
    const std::optional<std::string> description = given<std::string>(values, "description");
    return exchange("updateAPIToken", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.updateAPIToken(token, orNull(timeLimitSeconds), orNull(description), response);
    });
}
