// api commands: shared tokens: creation, query, change and deletion.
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

// manifestId is the only required option; the two limits are unsigned 32-bit, and the password and
// description are free text, all of them optional.
ClientAPICommand::Options ClientAPICommand::createSharedTokenOptions() const {
    Options options = commandOptions("Creates a shared token that can be used for easy downloads of a manifest.");
    options.add_options()
        ("manifestId", po::value<std::string>()->required(), help::kManifestId)
        ("downloadLimit", tw::commands::unsignedValue<uint32_t>(nullptr),
         "Number of times a transfer can be initiated with the shared token.")
        ("timeLimitSeconds", tw::commands::unsignedValue<uint32_t>(nullptr), help::kTimeLimitSeconds)
        ("password", po::value<std::string>(), help::kPassword)
        ("description", po::value<std::string>(), help::kDescription);
    return options;
}

// The reply, printed whole, is the one place the caller learns the new
// token's text. The token's password (from the environment unless given on
// the command line) goes nowhere but into the request.
bool ClientAPICommand::createSharedToken(const Args& args) const {
    const po::variables_map values = parseCommand(args, createSharedTokenOptions());
    const std::string manifestId = values["manifestId"].as<std::string>();
    const std::optional<uint32_t> downloadLimit = given<uint32_t>(values, "downloadLimit");
    const std::optional<uint32_t> timeLimitSeconds = given<uint32_t>(values, "timeLimitSeconds");
    // Unlike the other optionals, the password is read by tokenPassword from the whole
    // variables_map rather than by given; its result then goes through orNull like the rest.
    const std::optional<std::string> password = tokenPassword(values);
    const std::optional<std::string> description = given<std::string>(values, "description");
    return exchange("createSharedToken", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // The arguments follow the API call's order, not the order of the options: the password
        // comes right after manifestId, so a new field must go where the API expects it.
        return api.createSharedToken(manifestId, orNull(password), orNull(downloadLimit), orNull(timeLimitSeconds),
                                     orNull(description), response);
    });
}

ClientAPICommand::Options ClientAPICommand::getSharedTokenOptions() const {
    Options options = commandOptions("Returns a structure describing the current state of a shared token.");
    options.add_options()("token", po::value<std::string>()->required(), help::kToken);
    return options;
}

bool ClientAPICommand::getSharedToken(const Args& args) const {
    // The variables_map here is a temporary; as returns a reference into it, but the copy into
    // token completes before the temporary is destroyed at the end of the full expression.
    const std::string token = parseCommand(args, getSharedTokenOptions())["token"].as<std::string>();
    return exchange("getSharedToken", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getSharedToken(token, response);
    });
}

// limit is the only option and is optional; when it is left out the request carries no limit.
ClientAPICommand::Options ClientAPICommand::getSharedTokensOptions() const {
    Options options =
        commandOptions("Returns a list of structures describing the current state of all shared tokens.");
    options.add_options()("limit", tw::commands::unsignedValue<uint32_t>(nullptr),
                          "The maximum number of results to retrieve.");
    return options;
}

bool ClientAPICommand::getSharedTokens(const Args& args) const {
    // As in getSharedToken, the map is a temporary, but given returns an optional held by value,
    // so limit keeps its own copy after the map is gone.
    const std::optional<uint32_t> limit = given<uint32_t>(parseCommand(args, getSharedTokensOptions()), "limit");
    return exchange("getSharedTokens", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getSharedTokens(orNull(limit), response);
    });
}

ClientAPICommand::Options ClientAPICommand::deleteSharedTokenOptions() const {
    // token is the only option and is required; nothing here checks for active transfers before
    // the request is sent.
    Options options = commandOptions(
        "Deletes a shared token. A shared token may be deleted at any time, even if there are active transfers "
        "using the token.");
    options.add_options()("token", po::value<std::string>()->required(), help::kToken);
    return options;
}

bool ClientAPICommand::deleteSharedToken(const Args& args) const {
    const std::string token = parseCommand(args, deleteSharedTokenOptions())["token"].as<std::string>();
    return exchange("deleteSharedToken", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.deleteSharedToken(token, response);
    });
}

ClientAPICommand::Options ClientAPICommand::updateSharedTokenOptions() const {
    Options options = commandOptions("Updates a shared token.");
    options.add_options()
        ("token", po::value<std::string>()->required(), help::kToken)
        ("timeLimitSeconds", tw::commands::unsignedValue<uint32_t>(nullptr), help::kTimeLimitSeconds)
        ("description", po::value<std::string>(), help::kDescription);
    return options;
}

bool ClientAPICommand::updateSharedToken(const Args& args) const {
    // Only timeLimitSeconds and description can be changed through this command, because the
    // option set has no downloadLimit or password; each of the two left out stays an empty
    // optional.
    const po::variables_map values = parseCommand(args, updateSharedTokenOptions());
    const std::string token = values["token"].as<std::string>();
    const std::optional<uint32_t> timeLimitSeconds = given<uint32_t>(values, "timeLimitSeconds");
    const std::optional<std::string> description = given<std::string>(values, "description");
    return exchange("updateSharedToken", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.updateSharedToken(token, orNull(timeLimitSeconds), orNull(description), response);
    });
}
