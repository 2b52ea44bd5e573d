// api commands: Request status and result, server information, sandbox mappings and wranglers.
#include "commands/clientapicommand.h"

#include "arch/JsonReader.h"
#include "commands/commandlineerror.h"
#include "commands/optionvalues.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace po = boost::program_options;

namespace {

// Shared by getRequestStatus and getRequestResult, which take the ids that the async command forms
// obtain.
constexpr const char* kRequestIdHelp =
    "A request ID. Request IDs are returned for asynchronous commands. Provide a request ID to getRequestStatus() "
    "and getRequestResult() to monitor the status of a request. See How To Use A Request ID.";
// kUserNameHelp serves both setSandboxMapping and deleteSandboxMapping, and kIsGroupHelp serves
// both wrangler commands that take isGroup.
constexpr const char* kUserNameHelp = "A user name.";
constexpr const char* kIsGroupHelp = "Does the name represent a user name or a group name.";

// The roots of setSandboxMapping: a JSON object whose every member is a
// string (root name -> path). Every defect is the same command-line error,
// raised before anything is connected.
std::map<std::string, std::string> readSandboxRoots(const std::string& text) {
    // std::map keeps the roots sorted by name, whatever order the JSON object gave them in.
    std::map<std::string, std::string> roots;
    try {
        q7::JsonReader reader(true);
        // A load failure becomes the same CommandLineError, with code 1, as the other defects
        // below.
        if (!reader.loadString(text, q7::JsonReader::Silent)) throw CommandLineError("Invalid sandbox roots.", 1);
        // Throws for a root that is not a mapping and a member that is not
        // a string; the JSON layer logs its own reason first.
        reader.document() >> roots;
    } catch (const CommandLineError&) {
        // Rethrown unchanged so the catch below does not wrap this function's own error a second
        // time.
        throw;
    } catch (const std::exception&) {
        // Any other std::exception, such as the conversion failing on a non-string member, becomes
        // the same message. Exceptions not derived from std::exception pass through.
        throw CommandLineError("Invalid sandbox roots.", 1);
    }
    // For '{"home":"/data","scratch":"/tmp"}' this yields two entries, home -> /data and scratch
    // -> /tmp. '{"home":5}' fails at the conversion and ends in the second handler.
    return roots;
}

} // namespace

// --- Request status and result ---

ClientAPICommand::Options ClientAPICommand::getRequestStatusOptions() const {
    Options options = commandOptions(
        "Returns the status for an asynchronous request, identified by its RequestId. When an asynchronous request "
        "is complete, its result is available to getRequestResult.");
    // requestId is unsigned 64-bit, the same type the async commands fill in before calling
    // waitUntilStarted.
    options.add_options()("requestId", tw::commands::unsignedValue<uint64_t>(nullptr)->required(), kRequestIdHelp);
    return options;
}

bool ClientAPICommand::getRequestStatus(const Args& args) const {
    const uint64_t requestId = parseCommand(args, getRequestStatusOptions())["requestId"].as<uint64_t>();
    // The id is captured by value as a plain 64-bit copy, whereas the other lambdas here capture
    // strings by reference.
    return exchange("getRequestStatus", [requestId](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getRequestStatus(requestId, response);
    });
}

ClientAPICommand::Options ClientAPICommand::getRequestResultOptions() const {
    Options options = commandOptions(
        "Returns the result for an asynchronous request, identified by its RequestId. This blocks until the result "
        "is available. If a request fails, this will yield no result. Use getRequestStatus to determine the cause "
        "of the failure.");
    // Same option as getRequestStatus; both must keep the uint64_t type that the as<uint64_t>()
    // reads expect.
    options.add_options()("requestId", tw::commands::unsignedValue<uint64_t>(nullptr)->required(), kRequestIdHelp);
    return options;
}

bool ClientAPICommand::getRequestResult(const Args& args) const {
    const uint64_t requestId = parseCommand(args, getRequestResultOptions())["requestId"].as<uint64_t>();
    // Forwarded as is. The caption says this blocks until the result exists, and no timeout is set
    // from this side.
    return exchange("getRequestResult", [requestId](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getRequestResult(requestId, response);
    });
}

// --- Server information and external address ---

ClientAPICommand::Options ClientAPICommand::getServerInfoOptions() const {
    // No options beyond what commandOptions sets up.
    return commandOptions("Returns information about the connected server, including its name and API version.");
}

// Takes no options: whatever follows the name is not looked at.
bool ClientAPICommand::getServerInfo(const Args&) const {
    // Captures nothing; the Args are unnamed, so no argument can be read.
    return exchange("getServerInfo", [](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getServerInfo(response);
    });
}

ClientAPICommand::Options ClientAPICommand::getThirdPartyLicensesOptions() const {
    // Like getServerInfo, a bare option set with nothing added.
    return commandOptions("Returns the licenses for third-party software components used by Up:TideWheel.");
}

// Takes no options: whatever follows the name is not looked at.
bool ClientAPICommand::getThirdPartyLicenses(const Args&) const {
    return exchange("getThirdPartyLicenses", [](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getThirdPartyLicenses(response);
    });
}

ClientAPICommand::Options ClientAPICommand::setExternalAddressOptions() const {
    Options options = commandOptions(
        "Sets the server's external address.It can be either a full qualified domain name or IP address.");
    options.add_options()("externalAddress", po::value<std::string>()->required(),
                          "A string represents the server's domain name or external IP address.");
    return options;
}

// The address is sent as given: the server judges its form.
bool ClientAPICommand::setExternalAddress(const Args& args) const {
    // The address is the only input, read straight from the temporary parse result.
    const std::string address = parseCommand(args, setExternalAddressOptions())["externalAddress"].as<std::string>();
    // Captures only the address, by reference; the local stays valid for the whole exchange call.
    return exchange("setExternalAddress", [&address](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.setExternalAddress(address, response);
    });
}

// --- Sandbox mappings ---

ClientAPICommand::Options ClientAPICommand::getSandboxMappingsOptions() const {
    // Nothing is added to the option set, and the superuser rule in the caption is not checked on
    // this side.
    return commandOptions(
        "Gets the sandbox mappings for all users. Sandbox mappings can only be accessed by a superuser.");
}

// Takes no options: whatever follows the name is not looked at.
bool ClientAPICommand::getSandboxMappings(const Args&) const {
    return exchange("getSandboxMappings", [](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getSandboxMappings(response);
    });
}

ClientAPICommand::Options ClientAPICommand::setSandboxMappingOptions() const {
    Options options = commandOptions(
        "Sets the sandbox mappings for a user. Sandbox mappings can only be accessed by a superuser.");
    // Both options are required. sandboxRoots arrives as one argument, so the JSON object must be
    // quoted as a single shell word, for example --sandboxRoots '{"home":"/data"}'.
    options.add_options()("userName", po::value<std::string>()->required(), kUserNameHelp)(
        "sandboxRoots", po::value<std::string>()->required(),
        "A JSON string containing a dictionary that maps from sandbox root names to paths.");
    return options;
}

bool ClientAPICommand::setSandboxMapping(const Args& args) const {
    const po::variables_map values = parseCommand(args, setSandboxMappingOptions());
    const std::string userName = values["userName"].as<std::string>();
    // readSandboxRoots runs before exchange, so malformed JSON stops the command with no API call
    // made.
    const std::map<std::string, std::string> roots = readSandboxRoots(values["sandboxRoots"].as<std::string>());
    return exchange("setSandboxMapping", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // setSandboxMapping receives the parsed map, not the raw JSON text.
        return api.setSandboxMapping(userName, roots, response);
    });
}

ClientAPICommand::Options ClientAPICommand::deleteSandboxMappingOptions() const {
    Options options = commandOptions(
        "Deletes the sandbox mappings for a user. Sandbox mappings can only be accessed by a superuser.");
    options.add_options()("userName", po::value<std::string>()->required(), kUserNameHelp);
    return options;
}

bool ClientAPICommand::deleteSandboxMapping(const Args& args) const {
    // The single required name is read straight from the temporary parse result.
    const std::string userName = parseCommand(args, deleteSandboxMappingOptions())["userName"].as<std::string>();
    return exchange("deleteSandboxMapping", [&userName](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.deleteSandboxMapping(userName, response);
    });
}

// --- Wranglers ---

ClientAPICommand::Options ClientAPICommand::addWranglerOptions() const {
    Options options = commandOptions("Gives a user or a group wrangler permissions.");
    // isGroup is optional with no default, so an omitted flag is passed as null through orNull
    // rather than as false.
    options.add_options()("name", po::value<std::string>()->required(), "A user name or group name.")(
        "isGroup", po::value<bool>(), kIsGroupHelp);
    return options;
}

// Always waits for the result: the command has no async switch.
bool ClientAPICommand::addWrangler(const Args& args) const {
    const po::variables_map values = parseCommand(args, addWranglerOptions());
    const std::string name = values["name"].as<std::string>();
    const std::optional<bool> isGroup = tw::commands::given<bool>(values, "isGroup");
    return exchange("addWrangler", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.addWrangler(name, tw::commands::orNull(isGroup), response);
    });
}

ClientAPICommand::Options ClientAPICommand::deleteWranglerOptions() const {
    Options options = commandOptions("Delete wrangler permissions from a user or a group.");
    // deleteWrangler takes an id where addWrangler takes a name; both share the same optional
    // isGroup flag.
    options.add_options()("id", po::value<std::string>()->required(), "User ID or group ID.")(
        "isGroup", po::value<bool>(), kIsGroupHelp);
    return options;
}

bool ClientAPICommand::deleteWrangler(const Args& args) const {
    const po::variables_map values = parseCommand(args, deleteWranglerOptions());
    const std::string id = values["id"].as<std::string>();
    const std::optional<bool> isGroup = tw::commands::given<bool>(values, "isGroup");
    return exchange("deleteWrangler", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // Only the id and the possibly-null isGroup are forwarded; the id's format is not checked
        // here.
        return api.deleteWrangler(id, tw::commands::orNull(isGroup), response);
    });
}

ClientAPICommand::Options ClientAPICommand::getWranglersOptions() const {
    return commandOptions("Gets the list of wrangler user and groups.");
}

// Takes no options: whatever follows the name is not looked at.
bool ClientAPICommand::getWranglers(const Args&) const {
    return exchange("getWranglers", [](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getWranglers(response);
    });
}
