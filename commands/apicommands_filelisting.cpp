// api commands: the file space the server reaches for the user: disk usage and listings.
#include "commands/clientapicommand.h"

#include "commands/optionhelp.h"
#include "commands/optionvalues.h"

#include <optional>
#include <string>
#include <vector>

namespace po = boost::program_options;

using kz::tidewheel::API;
using kz::tidewheel::Response;
using tw::commands::given;
using tw::commands::optionhelp::addAsync;
using tw::commands::orNull;

namespace {

constexpr char kListingCaption[] = "Returns a list of remote files, as visible to the connected server.";
constexpr char kPathHelp[] = "The remote path to list on the connected server.";
constexpr char kHashHelp[] = "A string specifying the file hash method to be used in listing.";
constexpr char kDirectoryHelp[] = "List directories themselves, not their contents.";

} // namespace

ClientAPICommand::Options ClientAPICommand::duOptions() const {
    Options options =
        commandOptions("Returns the disk usage, in bytes, of a remote path, as visible to the connected server.");
    options.add_options()("path", po::value<std::string>()->required(), kPathHelp);
    addAsync(options);
    return options;
}

// With async the printed reply is the acceptance, which holds the request
// id, printed once the server has begun the request (it drops what it has
// not begun when the connection ends); without async, the request's result
// on the same connection.
bool ClientAPICommand::du(const Args& args) const {
    const po::variables_map values = parseCommand(args, duOptions());
    const std::string path = values["path"].as<std::string>();
    const bool async = values["async"].as<bool>();
    return exchange("du", [&](API& api, Response* response) {
        if (!async) return api.du(path, response);
        uint64_t requestId = 0;
        return api.duAsync(path, requestId, response) && api.waitUntilStarted(requestId, response);
    });
}

ClientAPICommand::Options ClientAPICommand::lsOptions() const {
    Options options = commandOptions(kListingCaption);
    options.add_options()
        ("path", po::value<std::string>()->required(), kPathHelp)
        ("directory", po::bool_switch(), kDirectoryHelp)
        ("calculateHashType", po::value<std::string>(), kHashHelp);
    addAsync(options);
    return options;
}

// A switch always has a value, so "directory" is always sent; "resultAs"
// never is: the printed listing is always the readable form.
bool ClientAPICommand::ls(const Args& args) const {
    const po::variables_map values = parseCommand(args, lsOptions());
    const std::string path = values["path"].as<std::string>();
    const bool async = values["async"].as<bool>();
    const bool directory = values["directory"].as<bool>();
    const std::optional<std::string> hashType = given<std::string>(values, "calculateHashType");
    return exchange("ls", [&](API& api, Response* response) {
        if (!async) return api.ls(path, directory, orNull(hashType), response, nullptr);
        uint64_t requestId = 0;
        return api.lsAsync(path, directory, requestId, orNull(hashType), response, nullptr) &&
               api.waitUntilStarted(requestId, response);
    });
}

ClientAPICommand::Options ClientAPICommand::lsListOptions() const {
    Options options = commandOptions(
        "Returns a list of file stats listings, as visible to the connected server (as a batch version of \"ls\").");
    options.add_options()
        ("pathList", po::value<std::vector<std::string>>()->multitoken()->required(),
         "A list of multiple remote pathes to list on the connected server.")
        ("statOnly", po::bool_switch(), kDirectoryHelp)
        ("calculateHashType", po::value<std::string>(), kHashHelp);
    addAsync(options);
    return options;
}

// The paths of every --pathList add up in command-line order. The switch
// always has a value, so "statOnly" is always sent, false unless given,
// although the server's own default is true.
bool ClientAPICommand::lsList(const Args& args) const {
    const po::variables_map values = parseCommand(args, lsListOptions());
    const std::vector<std::string> pathList = values["pathList"].as<std::vector<std::string>>();
    const bool async = values["async"].as<bool>();
    const bool statOnly = values["statOnly"].as<bool>();
    const std::optional<std::string> hashType = given<std::string>(values, "calculateHashType");
    return exchange("lsList", [&](API& api, Response* response) {
        if (!async) return api.lsList(pathList, &statOnly, orNull(hashType), response);
        uint64_t requestId = 0;
        return api.lsListAsync(pathList, requestId, &statOnly, orNull(hashType), response) &&
               api.waitUntilStarted(requestId, response);
    });
}

ClientAPICommand::Options ClientAPICommand::lsRootsOptions() const {
    Options options = commandOptions(kListingCaption);
    addAsync(options);
    return options;
}

bool ClientAPICommand::lsRoots(const Args& args) const {
    const bool async = parseCommand(args, lsRootsOptions())["async"].as<bool>();
    return exchange("lsRoots", [&](API& api, Response* response) {
        if (!async) return api.lsRoots(response);
        uint64_t requestId = 0;
        return api.lsRootsAsync(requestId, response) && api.waitUntilStarted(requestId, response);
    });
}
